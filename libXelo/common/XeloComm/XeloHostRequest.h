// The host link's receive side: the TCP listener the host sends its requests
// to, the statechart that reads each message into the message store and
// acknowledges it, and the dispatch of one stored message per step-loop pass
// to the handler of its host client.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

enum {
    XELO_HOST_CLIENTS = 6,                   // host clients 0 to 5
    XELO_HOST_HEADER_LENGTH = 8,             // HostRequestHeader
    XELO_HOST_MSG_BUFFER = 131073,           // the message store: 128 KiB and one byte
    XELO_HOST_MSG_MAX_PAYLOAD = 131065,      // the store less one header
    XELO_HOST_REQ_SLOTS = 16384,             // entries of the message list
    XELO_HOST_RECV_ACCEPT_MS = 60000,        // wait for the host's connection
    XELO_HOST_RECV_DATA_WAIT_MS = 7000,      // a receive thread's wait for data
    XELO_HOST_SILENCE_US = 7000000,          // the silence watchdog
    XELO_HOST_SYS_RESET = 13,                // system commands the receive side looks at
    XELO_HOST_SYS_DISCONNECT = 14,
};

// The header of every message from the host (wire format, little-endian).
struct HostRequestHeader {
    int32_t hostClient;  // 0 system control, 1 parameters, 2 snapshots, 3 probe control, 4 return signals, 5 blobs
    int32_t length;      // payload bytes behind the header
};
static_assert(sizeof(HostRequestHeader) == 8 && offsetof(HostRequestHeader, length) == 4, "HostRequestHeader");

// A host client's handler: its data pointer, the payload (in place in the
// message store, not aligned) and the payload's length; it must read nothing
// past length bytes. 0 on success, anything else on failure.
typedef int (*XeloHostRequestHandler)(void* data, const uint8_t* payload, int32_t length);

// One host client's handler record.
struct HandlerData {
    int32_t hostClient;
    XeloHostRequestHandler handler;
    void* data;
};
// The handler records indexed by host client; null until XeloHostRequest_SetBuffers.
extern HandlerData* handlerDataList[XELO_HOST_CLIENTS];

// The message list: one pointer per stored message (null when free). The
// receive side owns writeSlot and appended, the dispatcher readSlot and handled.
struct VeHostReqIf {
    std::atomic<uint8_t*>* table;  // XELO_HOST_REQ_SLOTS entries
    int32_t readSlot;              // oldest message not yet handled
    int32_t writeSlot;             // next free entry
    int32_t capacity;
    std::atomic<uint32_t> appended;  // messages stored
    std::atomic<uint32_t> handled;   // messages handled
};

// Settings of the receive side, in the order start-up fills them.
struct XeloHostRequestSettings {
    int32_t protocolKind;    // XeloHostRecvType: 1 TCP, 2 no link
    int32_t threadLocation;  // 1 receive thread, 0 the step loop reads the link
    int32_t threadPriority;  // 12 in simulation, 11 in real time
    int32_t autoRun;         // XeloAutoRunMode: do not wait for the host
    int32_t timeoutExt;      // XELO_DEBUG: longer waits, no silence watchdog
    uint8_t* loopStarted;    // the registry entry's loop-started byte
    uint32_t cpuMhz;         // time-stamp counter ticks per microsecond
};
extern int32_t XeloHostRecvType;

// ---- Dispatch ----

// Creates the receive side: the message store, the listener and (thread
// location 1) the receive thread. 0; 12 no memory, 22 thread location above
// 1, 32 receive interface not created, 10 thread not started or listening
// failed, 4 port not known in time, or the receive side's error code.
int XeloHostRequest_Init(const XeloHostRequestSettings* settings);
// Installs the six handler records (reading the registered data pointers now).
void XeloHostRequest_SetBuffers(void);
// Registers the handler and data of a host client (null handler: the default,
// which logs and drops). Takes effect at once. 0, or 22 for a client outside 0 to 5.
int XeloHostRequest_RegisterHandler(int hostClient, XeloHostRequestHandler handler, void* data);
// Waits for the host's receive connection (not with the do-not-wait flag).
// 1 when the host connected (also when it has left again since: that is a
// disconnect), or when told not to wait; else 0.
int XeloHostRequest_FinishInit(void);
// Hands the oldest stored message to its client's handler (reading the link
// first when the step loop reads it); *out = -1 when out is given. 0 one
// message handled (or the receive side's error), 11 none waiting, 14 not
// initialised, 22 invalid client, 4 no handler (the message is removed).
int XeloHostRequest_Handle(int ignored, int* out);
// A source of host requests that stands in for the host link (tests): when
// set, XeloHostRequest_Handle returns its result instead of dispatching.
extern int (*XeloHostRequestSource)(void);
// 1 when a stored message waits, else 0.
int XeloHostRequest_IsPending(void);
// The listening port, 0 until known.
uint16_t XeloGetHostRequestPort(void);
// Stops the receive thread (10 s, 300 s with XELO_DEBUG), closes the link and
// frees the receive side; a thread that does not end in time keeps its memory.
void XeloHostRequest_Close(void);

// ---- Receive interface ----

// Creates the receive interface for protocol kind (1 TCP, 2 no link) and the
// message list. 1 created, 0 failed (also when it exists already).
int XeloHostRecv_Init(int32_t protocolKind, VeHostReqIf* list, uint8_t* loopStarted);
// Writes the receive fields of the connection record and starts listening.
// 0, 2 without an interface, 3 unknown protocol, or the statechart's error.
int XeloFromHost_Init(int fromLoop, int32_t cpuMhz, int watchdogOff, uint8_t* loopStarted);
// One request event of the statechart, then the coupling of the send side to
// connection changes; *out = -1 when out is given. 0 or the statechart's
// error code; 2 without an interface, 3 unknown protocol.
int XeloFromHost_Request(int ignored, int* out);
// Waits for the host's connection (step loop: one poll up to the accept
// time-out; thread: 100 ms steps up to it). 1 when the link is connected or
// a connection was accepted since the last wait (the first: since the
// listener was opened), else 0.
int XeloFromHost_Connect(void);
// When the step loop reads the link, makes later polls never wait.
void XeloFromHost_TimeoutReset(void);
// The statechart's error code; its text (at most 1025 characters with the
// NUL) into text when not null. 0 without an interface.
int XeloFromHost_LastErr(char* text);
// The listening port (0 until known), -1 without TCP.
int XeloFromHost_Port(void);
// Stops the statechart: closes the link and the listener, frees the list's table.
void XeloFromHost_Close(void);
// Opens the link in the calling thread and starts the receive thread
// (round-robin at priority). The thread's id, or -1.
long RecvThread_Start(int priority, int32_t cpuMhz, int watchdogOff, uint8_t* loopStarted);
// Asks the receive thread to stop, waits up to seconds for it, then closes
// the statechart. The exited flag: 1 (also at once when none runs), 0 when
// the thread did not end in time (nothing is closed then).
int RecvThread_Stop(int seconds);
// Drops the connection record and frees the interface.
void XeloHostRecv_Close(void);
