// The record the host link's two sides share: the connection state of the
// receive link (host to target) and of the send link (target to host), and
// the flags by which each side tells the other that its link came or went.
#pragma once
#include <atomic>
#include <cstdint>

struct TargetRequestEntry;

// A connection step or entry of the send side: XeloToHost_Request.
typedef int (*HostLinkSendStepFn)(int row, int location, int ignored, int* out, TargetRequestEntry* entry);

// One per process, created by TargetComm_Init. Every flag has one writer
// side, except recvClosed and sendConnectRequest (set by the receive side,
// cleared by the send side). Flags are single bytes without a lock.
//
// The receive side numbers its connections (recvAccepts) and records the
// number of each one it closes (recvClosedConn); a send link belongs to the
// receive connection that was up when it was accepted, or to the next one
// when none was up or a host was waiting on the receive port (whose
// connection the receive side takes only once it has seen the one that is
// up end), and only that connection's close drops it. So a connection that
// comes and goes (a stray one, a host that only connects its receive link,
// one dropped for its silence) never drops the send link of the host that
// comes next.
struct HostLinkConnection {
    std::atomic<uint8_t> recvFromLoop;        // 1: the step loop reads the receive link
    std::atomic<uint8_t> recvConnected;       // the receive link has a connection
    std::atomic<uint8_t> recvChanged;         // the receive link's state changed (cleared by XeloFromHost_Request)
    std::atomic<uint8_t> sendFromLoop;        // 1: the calling thread serves the send link
    std::atomic<uint8_t> sendConnected;       // the send link has a connection
    std::atomic<uint8_t> sendChanged;         // the send link's state changed (cleared when reported)
    std::atomic<uint8_t> resetReceived;       // a reset command (13) arrived: the receive thread stops
    std::atomic<uint8_t> recvClosed;          // the receive side closed its link (cleared by the send side)
    std::atomic<uint8_t> sendConnectRequest;  // asks the send side to accept the host's send connection
    std::atomic<int32_t>* sendWakeCounter;    // the send thread's posted-work count, raised to wake it
    std::atomic<uint8_t> sendNotice;          // tells the send thread to run one connection step
    HostLinkSendStepFn sendStepFn;            // the send side's request function (calling-thread send side)
    int32_t sendAcceptTimeout;                // ms: 15000, 300000 with XELO_DEBUG
    std::atomic<int32_t> recvAcceptTimeout;   // ms: 60000; 0 once connected when the step loop reads
    int32_t recvDataWait;                     // ms: 7000
    std::atomic<uint32_t> framesLost;         // frames the send side could not deliver (link down, time-out)
    std::atomic<uint32_t> recvAccepts;        // connections the receive side accepted (the host came, maybe went)
    std::atomic<uint32_t> recvClosedConn;     // the number (by recvAccepts) of the receive connection closed last
    std::atomic<int> recvListenSock;          // the receive side's listening socket (above 0 while it listens)
    std::atomic<uint32_t> sendAccepts;        // the hosts' send links the send side took (or saw come and go)
    std::atomic<uint32_t> recvPeerAddress;    // the IPv4 address (network order) of the receive connection
                                              // accepted last, written before recvAccepts counts it; 0 unknown
    std::atomic<uint32_t> sendRefused;        // connections on the send port closed as no host's send link
    std::atomic<uint32_t> sendNoticesRaised;  // notices raised (each with its wake-up of the send thread)
};

// Asks the send thread for one connection step: counts the notice, sets
// sendNotice and wakes the thread. Every notice is raised through here, so
// that the thread tells a wake-up of notices that came together from one
// that nothing explains.
void XeloHostLinkNotice(HostLinkConnection* link);

// The process's shared connection record into *out, created zero-filled on
// first use; every call counts one more user. 0, 22 for a null out, or 12
// when the record cannot be allocated.
int TargetComm_Init(HostLinkConnection** out);
// Drops one user; the last frees the record. Nothing when there is none.
void TargetComm_Close(void);
