// The host link's receive side: the listener the host sends its requests to,
// the receive statechart that reads each message in place into the message
// store and acknowledges it with one byte, the receive thread (or the step
// loop) that drives it, the silence watchdog, and the dispatch of one stored
// message per step-loop pass to the handler of its host client.
//
// The store is one buffer in which every message (header and payload) lies
// contiguously, in arrival order, as a ring: a new message goes behind the
// newest one, or at the buffer's start when it does not fit before the end,
// and only into space that no unhandled message occupies. A message gets its
// place once its header is in, so its payload is read straight into it; a
// message that has no room, or no free entry in the message list, waits on
// the connection (the host's writes back up) until the dispatcher has freed
// enough. A message is acknowledged only after its last byte and once it is
// stored. A broken connection, a header that cannot be right, a host that
// stops mid-message, or one whose message is not whole within the silence
// bound from its header drops the link and the partial message; the listener
// stays open, so the host can connect again at any time. Every wait is cut
// into short slices, so that stopping the receive thread wakes it at once.
#include "XeloHostRequest.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sched.h>

#include "XeloBytes.h"
#include "XeloComm.h"
#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloHostLink.h"
#include "XeloPrint.h"
#include "plat/clock.h"

int32_t XeloHostRecvType = 1;
int (*XeloHostRequestSource)(void) = nullptr;
HandlerData* handlerDataList[XELO_HOST_CLIENTS] = {};

namespace {

#define TAG_FILE "HostRequest"

const char* Tag() { return global_print_level <= 3 ? TAG_FILE : ""; }

#define PRINT_AT(level, prefix, ...)                                                   \
    do {                                                                               \
        if (global_print_level <= (level)) XeloPrintDebug(prefix, Tag(), __VA_ARGS__); \
    } while (0)
#define INFO(level, ...) PRINT_AT(level, XELO_PREFIX_INFO, __VA_ARGS__)
#define WARN(...) PRINT_AT(4, XELO_PREFIX_WARNING, __VA_ARGS__)
#define ERR(...) PRINT_AT(4, XELO_PREFIX_ERROR, __VA_ARGS__)

// Top states, and the sub-states of RECEIVE and CONNECTION.
enum { RCV_RECEIVE = 0, RCV_IDLE = 1, RCV_CONNECTION = 2, RCV_LISTEN = 3, RCV_FINAL = 4 };
enum { RCV_DATA = 0, RCV_HEADER = 1, RCV_RECEIVE_NONE = 2 };
enum { RCV_CONNECT = 0, RCV_SYNC = 1, RCV_CONNECTION_NONE = 2 };

enum { kWaitSliceMs = 100, kErrorTextSize = 1025 };

// The receive statechart's context.
struct TcpRecvContext {
    uint8_t buffer[XELO_HOST_MSG_BUFFER];  // the message store
    char address[33];                      // "0.0.0.0"
    char port[34];                         // "0" until the system chose the port
    int32_t remaining;                     // payload bytes of the current message still to read
    int32_t writePos;                      // end of the newest message (offset in buffer)
    int32_t bufferEnd;                     // XELO_HOST_MSG_BUFFER
    uint32_t available;                    // bytes available for this event
    int32_t readable;                      // bytes found readable by the last socket test
    uint8_t messageComplete;               // the previous message is complete (starts at 1)
    uint8_t headerReceived;                // a header was read in this event
    uint8_t listening;
    uint8_t connected;
    uint8_t stop;                          // set by a reset command (13)
    int listenSock;
    int sock;
    uint8_t watchdogOff;
    uint8_t watchdogArmed;
    uint8_t* loopStarted;
    int32_t cpuMhz;
    double silenceUs;
    uint64_t lastDataCycles;
    uint64_t nowCycles;
    uint64_t messageStartCycles;           // when the first byte of the current message's header was read
    uint8_t messageUnderWay;               // a header byte is in, the message is not complete yet
    int32_t errorCode;                     // 0 none; a recorded error stops the chart's work
    char errorText[kErrorTextSize];
    int16_t headerLength;                  // 8
    uint8_t* current;                      // the current message, once placed
    int32_t currentClient;                 // its header, as read
    int32_t currentLength;
    int32_t lastPiece;                     // length of the last piece of payload read
    uint8_t headerBytes[XELO_HOST_HEADER_LENGTH];  // the header as its bytes come in
    int32_t headerHave;                    // header bytes in so far
    uint8_t fromLoop;                      // the step loop drives the chart
    uint8_t waitingForRoom;                // the current message has no place yet
    uint8_t progress;                      // the last event read, accepted or dropped something
    VeHostReqIf* list;
    HostLinkConnection* connection;
    const std::atomic<uint8_t>* stopRequest;  // the receive thread's stop request
    int32_t state;
    int32_t receiveSub;
    int32_t receiveHistory;
    int32_t connectionSub;
};

// The receive interface (one per process).
struct HostRecvInterface {
    int32_t protocol;
    VeHostReqIf* list;
    TcpRecvContext ctx;
    std::atomic<uint8_t> stopRequest;
    uint8_t* loopStarted;
    HostLinkConnection* connection;
    std::atomic<uint8_t> exited;  // 1 while no receive thread runs
    uint32_t acceptsWaited;       // the receive link's accepts when the last wait for the host ended
};

// The dispatch record (one per process).
struct HostRequestDispatch {
    uint8_t debug;           // XELO_DEBUG
    uint8_t doNotWait;       // auto-run
    int32_t threadLocation;  // 0 step loop, 1 receive thread
    VeHostReqIf list;
};

HostRecvInterface* gRecv = nullptr;
HostRequestDispatch* gDispatch = nullptr;

int DropRequest(void* data, const uint8_t* payload, int32_t length);

// The six handler records; a client without a handler of its own drops its requests.
HandlerData sysData{0, DropRequest, &sysData};
HandlerData paramData{1, DropRequest, &paramData};
HandlerData snapData{2, DropRequest, &snapData};
HandlerData probeData{3, DropRequest, &probeData};
HandlerData sigData{4, DropRequest, &sigData};
HandlerData blobsData{5, DropRequest, &blobsData};
HandlerData* const kRecords[XELO_HOST_CLIENTS] = {&sysData, &paramData, &snapData, &probeData, &sigData, &blobsData};

// The default handler: the request is dropped with a warning.
int DropRequest(void* data, const uint8_t*, int32_t length) {
    const HandlerData* record = static_cast<const HandlerData*>(data);
    WARN("handleReq: client %d has no handler, request of %d bytes dropped.", record ? record->hostClient : -1,
         length);
    return 0;
}

int LoopHasStarted(const uint8_t* loopStarted) {
    return loopStarted != nullptr &&
           std::atomic_ref<uint8_t>(*const_cast<uint8_t*>(loopStarted)).load(std::memory_order_acquire) != 0;
}

// ---- Statechart ---------------------------------------------------------------------------

// Records an error that stops the chart's work (until a new connection, when
// the step loop drives it).
void SetError(TcpRecvContext* c, int32_t code, const char* text) {
    c->errorCode = code;
    snprintf(c->errorText, sizeof c->errorText, "%s", text);
}

// Copies the connected flag into the record, marking the change.
void UpdateChanged(TcpRecvContext* c) {
    HostLinkConnection* link = c->connection;
    if (link->recvChanged.load() == 0 && link->recvConnected.load() != c->connected) link->recvChanged.store(1);
    link->recvConnected.store(c->connected);
}

// Forgets the message being read: its space is free again and the next
// connection starts with a header.
void DiscardCurrent(TcpRecvContext* c) {
    if (c->current != nullptr) c->writePos = int32_t(c->current - c->buffer);
    c->current = nullptr;
    c->remaining = 0;
    c->headerReceived = 0;
    c->messageComplete = 1;
    c->receiveHistory = RCV_RECEIVE_NONE;
    c->available = 0;
    c->readable = 0;
    c->headerHave = 0;
    c->waitingForRoom = 0;
    c->messageUnderWay = 0;
}

// Ends the connection (closing the socket unless a helper already did),
// discards a partial message and tells the send side which connection
// closed: only the send link accepted for it is dropped.
void DropLink(TcpRecvContext* c, bool closeSocket) {
    if (closeSocket && c->sock > 0) XeloTerminateReceive(c->sock);
    c->sock = 0;
    c->connected = 0;
    DiscardCurrent(c);
    c->progress = 1;
    UpdateChanged(c);
    HostLinkConnection* link = c->connection;
    link->recvClosedConn.store(link->recvAccepts.load(), std::memory_order_release);
    link->recvClosed.store(1);
}

// Waits up to timeoutMs for sock (lengthWanted: the readable byte count of a
// connection; else whether the listener has a connection waiting), in slices
// so that a stop request (or, for the step loop, the stop flag) ends it early.
int TcpRecvWait(TcpRecvContext* c, int sock, int timeoutMs, bool lengthWanted) {
    if (timeoutMs <= 0) return lengthWanted ? XeloRecvAvailLen(sock) : ReceiveAvail(sock, 0);
    const uint64_t limit = uint64_t(timeoutMs) * 1000000u;
    const uint64_t t0 = PlatNowNs();
    for (;;) {
        const uint64_t elapsed = PlatNowNs() - t0;
        // Time is up: one last look, since a thread held off past the bound
        // after an empty slice finds there what came in meanwhile.
        if (elapsed >= limit) return lengthWanted ? XeloRecvAvailLen(sock) : ReceiveAvail(sock, 0);
        uint64_t leftMs = (limit - elapsed + 999999u) / 1000000u;
        const int slice = leftMs < uint64_t(kWaitSliceMs) ? int(leftMs) : int(kWaitSliceMs);
        const int r = lengthWanted ? XeloRecvAvailLenWait(sock, slice) : ReceiveAvail(sock, slice);
        if (r != 0) return r;
        if (c->stopRequest != nullptr && c->stopRequest->load(std::memory_order_acquire)) return 0;
        if (c->fromLoop && TestStop()) return 0;
    }
}

// LISTEN's entry: the listening socket on a port the system picks.
void TcpRecvListenHost(TcpRecvContext* c) {
    if (c->errorCode != 0) return;
    snprintf(c->port, sizeof c->port, "0");
    char where[64];
    snprintf(where, sizeof where, "%s:0", c->address);
    int s = XeloListen(where, c->port);
    if (s < 0) {
        SetError(c, 5, "Initialize socket failed.");
        snprintf(c->port, sizeof c->port, "0");
        return;
    }
    c->listenSock = s;
    c->listening = 1;
    c->connection->recvListenSock.store(s);
}

// Leaving IDLE: how many bytes the connection has (or whether a host waits
// to connect), the peer's close and the silence watchdog.
void TcpRecvTestSocket(TcpRecvContext* c) {
    HostLinkConnection* link = c->connection;
    c->readable = 0;
    if (!c->listening) {
        SetError(c, 14, "Internal error: cannot test socket when listen not done yet");
        return;
    }
    if (c->errorCode != 0 && c->connected) DropLink(c, true);
    int r;
    // A message waiting for room needs no more bytes: the test does not wait
    // then. An armed watchdog ends the wait when the silence, or the time
    // since the header of a message under way, reaches its limit.
    int dataWait = link->recvDataWait;
    if (c->connected && c->watchdogArmed && c->cpuMhz > 0) {
        const uint64_t now = ClockCycles();
        double leftUs = double(XELO_HOST_SILENCE_US) - double(now - c->lastDataCycles) / double(c->cpuMhz);
        if (c->messageUnderWay) {
            const double messageLeftUs =
                double(XELO_HOST_SILENCE_US) - double(now - c->messageStartCycles) / double(c->cpuMhz);
            if (messageLeftUs < leftUs) leftUs = messageLeftUs;
        }
        const int leftMs = leftUs <= 0.0 ? 0 : int(leftUs / 1000.0) + 1;
        if (leftMs < dataWait) dataWait = leftMs;
    }
    if (c->connected)
        r = (c->fromLoop || c->waitingForRoom) ? XeloRecvAvailLen(c->sock) : TcpRecvWait(c, c->sock, dataWait, true);
    else
        r = TcpRecvWait(c, c->listenSock, link->recvAcceptTimeout.load(), false);
    if (r == 0 && c->connected && c->watchdogArmed) {
        c->nowCycles = ClockCycles();
        c->silenceUs = c->cpuMhz > 0 ? double(c->nowCycles - c->lastDataCycles) / double(c->cpuMhz) : 0.0;
        // Data that came before this reading of the clock is no silence: one
        // last look (this thread may have been held off after the first).
        if (c->silenceUs > double(XELO_HOST_SILENCE_US)) r = XeloRecvAvailLen(c->sock);
    }
    if (r > 0) {
        if (c->watchdogOff == 0 && LoopHasStarted(c->loopStarted)) c->watchdogArmed = 1;
        if (c->watchdogArmed) c->lastDataCycles = ClockCycles();
        c->readable = r;
    } else if (r < 0) {
        if (c->connected)
            DropLink(c, true);  // the peer closed
        else
            SetError(c, 5, "Error waiting for a connection.");
    } else if (c->connected && c->watchdogArmed && c->silenceUs > double(XELO_HOST_SILENCE_US)) {
        WARN("RECV: no data from host for %.1f s, connection closed", c->silenceUs / 1e6);
        DropLink(c, true);
    }
    // A message must arrive whole within the silence bound from its header:
    // a host that sends a byte now and then holds the link no longer than
    // one that sends nothing. The time a message waits for room in the store
    // is the target's, and does not count.
    if (c->connected && c->watchdogArmed && c->messageUnderWay) {
        if (c->waitingForRoom) c->messageStartCycles = ClockCycles();
        const double ageUs =
            c->cpuMhz > 0 ? double(ClockCycles() - c->messageStartCycles) / double(c->cpuMhz) : 0.0;
        if (ageUs > double(XELO_HOST_SILENCE_US)) {
            WARN("RECV: request from host not complete %.1f s after its header, connection closed", ageUs / 1e6);
            DropLink(c, true);
        }
    }
    UpdateChanged(c);
}

// CONNECT's entry: accepts the waiting host.
void TcpRecvAcceptConnection(TcpRecvContext* c) {
    if (c->connected) {
        SetError(c, 14, "Internal error: cannot connect when already connected");
        return;
    }
    if (!c->listening) {
        SetError(c, 14, "Internal error: cannot connect when not listening");
        return;
    }
    if (c->readable > 0) {
        const int s = XeloAcceptNC(c->listenSock, 0);
        if (s > 0) {
            c->sock = s;
            c->connected = 1;
            c->errorCode = 0;
            c->errorText[0] = '\0';
            DiscardCurrent(c);
            c->progress = 1;
            if (c->watchdogArmed) c->lastDataCycles = ClockCycles();
            c->connection->recvPeerAddress.store(XeloPeerAddress(s), std::memory_order_release);
            c->connection->recvAccepts.fetch_add(1);
        } else if (s == -1) {
            ERR("Error accepting connection.");
        }
        c->readable = 0;
    }
    UpdateChanged(c);
}

// SYNC's entry: this event may use what the socket test found.
void GetNbSyncBytes(TcpRecvContext* c) { c->available = c->readable > 0 ? uint32_t(c->readable) : 0u; }

// 1 when the message list has no free entry.
bool ListFull(const TcpRecvContext* c) {
    const VeHostReqIf* l = c->list;
    return l->appended.load(std::memory_order_relaxed) - l->handled.load(std::memory_order_acquire) >=
           uint32_t(l->capacity);
}

// HEADER's entry: reads the next header once the list has a free entry. Its
// bytes are taken as they come (so that a host that closes after part of a
// header is seen), and it counts as received when all 8 are in; a header that
// cannot be right closes the link.
void TcpReceiveHeader(TcpRecvContext* c) {
    c->headerReceived = 0;
    c->messageComplete = 0;
    if (c->errorCode != 0 || c->available == 0) return;
    if (c->headerHave == 0 && ListFull(c)) return;  // back-pressure: the host waits
    uint32_t n = uint32_t(c->headerLength - c->headerHave);
    if (n > c->available) n = c->available;
    if (XeloReceive(c->sock, int(n), c->headerBytes + c->headerHave) != int(n)) {
        ERR("Error receiving %d bytes of data", int(n));
        DropLink(c, false);  // the helper closed the socket
        return;
    }
    c->progress = 1;
    if (c->headerHave == 0) {
        c->messageUnderWay = 1;
        c->messageStartCycles = ClockCycles();
    }
    c->headerHave += int32_t(n);
    c->available -= n;
    c->readable -= int32_t(n);
    if (c->headerHave < c->headerLength) return;
    c->headerHave = 0;
    const int32_t client = XeloGetI32(c->headerBytes, 0);
    const int32_t length = XeloGetI32(c->headerBytes, 4);
    if (client < 0 || client >= XELO_HOST_CLIENTS || length < 0 || length > XELO_HOST_MSG_MAX_PAYLOAD) {
        ERR("RECV: invalid request header (host client %d, length %d): request refused, connection to host closed",
            client, length);
        DropLink(c, true);
        return;
    }
    c->currentClient = client;
    c->currentLength = length;
    c->current = nullptr;
    c->remaining = length;
    c->lastPiece = 0;
    c->headerReceived = 1;
}

// Finds room for the current message, header and payload in one stretch, and
// writes its header there. false while no unhandled-free stretch is large enough.
bool PlaceMessage(TcpRecvContext* c) {
    const VeHostReqIf* l = c->list;
    const int32_t total = c->headerLength + c->currentLength;
    const uint32_t appended = l->appended.load(std::memory_order_relaxed);
    // The oldest unhandled message; the dispatcher may finish it meanwhile
    // (its entry is then empty and the count has moved on).
    uint32_t handled;
    const uint8_t* oldestMsg = nullptr;
    for (;;) {
        handled = l->handled.load(std::memory_order_acquire);
        if (handled == appended) break;
        oldestMsg = l->table[handled % uint32_t(l->capacity)].load(std::memory_order_acquire);
        if (oldestMsg != nullptr) break;
    }
    int32_t pos;
    if (handled == appended) {
        pos = 0;  // nothing unhandled: the whole buffer is free
    } else {
        const int32_t oldest = int32_t(oldestMsg - c->buffer);
        assert(oldest >= 0 && oldest < c->bufferEnd);
        const int32_t w = c->writePos;
        if (w > oldest) {  // free: behind the newest message, and in front of the oldest
            if (c->bufferEnd - w >= total)
                pos = w;
            else if (oldest >= total)
                pos = 0;
            else
                return false;
        } else if (w < oldest) {  // wrapped: free between the newest and the oldest
            if (oldest - w >= total)
                pos = w;
            else
                return false;
        } else {
            return false;  // full
        }
    }
    assert(pos >= 0 && total <= c->bufferEnd - pos);
    if (pos < 0 || total > c->bufferEnd - pos) return false;
    uint8_t* m = c->buffer + pos;
    XeloPutI32(m, 0, c->currentClient);
    XeloPutI32(m, 4, c->currentLength);
    c->current = m;
    c->writePos = pos + c->headerLength;
    return true;
}

// Stores the completed message in the list.
void AppendMessage(TcpRecvContext* c) {
    VeHostReqIf* l = c->list;
    l->table[l->writeSlot].store(c->current, std::memory_order_release);
    l->writeSlot = (l->writeSlot + 1) % l->capacity;
    l->appended.fetch_add(1, std::memory_order_release);
    c->current = nullptr;
}

// DATA's entry: reads what is there of the payload; after the last byte
// acknowledges and stores the message.
void TcpReceiveData(TcpRecvContext* c) {
    if (c->errorCode != 0 || !c->connected) return;
    if (c->current == nullptr) {
        c->waitingForRoom = !PlaceMessage(c);
        if (c->waitingForRoom) return;  // back-pressure: the host waits
    }
    if (c->remaining > 0) {
        const uint32_t piece32 = uint32_t(c->remaining) < c->available ? uint32_t(c->remaining) : c->available;
        const int32_t piece = int32_t(piece32);
        if (piece == 0) return;
        if (XeloReceive(c->sock, piece, c->buffer + c->writePos) != piece) {
            ERR("Error receiving %d bytes of data", piece);
            DropLink(c, false);
            return;
        }
        c->progress = 1;
        c->writePos += piece;
        c->remaining -= piece;
        c->available -= piece32;
        c->readable -= piece;
        c->lastPiece = piece;
        if (c->remaining > 0) return;
    }
    // Complete: acknowledge, then store.
    c->messageComplete = 1;
    c->messageUnderWay = 0;
    c->progress = 1;
    const uint8_t ack = uint8_t(c->lastPiece);
    const int sent = XeloSend(c->sock, 1, &ack);
    if (sent != 1) {
        ERR("Error sending ack");
        DropLink(c, sent != -1);  // XeloSend closed the socket on -1
        return;
    }
    const int32_t client = c->currentClient;
    const int code = (client == 0 && c->currentLength >= 3) ? c->current[c->headerLength + 2] : -1;
    if (code == XELO_HOST_SYS_RESET) {
        c->stop = 1;
        c->connection->resetReceived.store(1);
    }
    AppendMessage(c);
    if (code == XELO_HOST_SYS_DISCONNECT) DropLink(c, true);
}

void RtsExit_RECEIVE(TcpRecvContext* c) {
    c->receiveHistory = c->receiveSub;
    c->receiveSub = RCV_RECEIVE_NONE;
}

void RtsExit_CONNECTION(TcpRecvContext* c) { c->connectionSub = RCV_CONNECTION_NONE; }

void RtsEnter_IDLE(TcpRecvContext* c) { c->state = RCV_IDLE; }

void RtsExit_IDLE(TcpRecvContext* c) { TcpRecvTestSocket(c); }

void RtsEnter_HEADER(TcpRecvContext* c) {
    c->receiveSub = RCV_HEADER;
    TcpReceiveHeader(c);
}

void RtsEnter_DATA(TcpRecvContext* c) {
    c->receiveSub = RCV_DATA;
    TcpReceiveData(c);
}

void RtsEnter_RECEIVE(TcpRecvContext* c) { c->state = RCV_RECEIVE; }

// Enters RECEIVE at its history: DATA continues a message, HEADER retries one.
void RtsHistory_RECEIVE(TcpRecvContext* c) {
    RtsEnter_RECEIVE(c);
    if (c->receiveHistory == RCV_DATA)
        RtsEnter_DATA(c);
    else
        RtsEnter_HEADER(c);
}

// RECEIVE's default entry: HEADER, a new message.
void RtsDefault_RECEIVE(TcpRecvContext* c) {
    RtsEnter_RECEIVE(c);
    RtsEnter_HEADER(c);
}

void RtsEnter_CONNECT(TcpRecvContext* c) {
    c->connectionSub = RCV_CONNECT;
    TcpRecvAcceptConnection(c);
}

void RtsEnter_SYNC(TcpRecvContext* c) {
    c->connectionSub = RCV_SYNC;
    GetNbSyncBytes(c);
}

void RtsEnter_CONNECTION(TcpRecvContext* c) { c->state = RCV_CONNECTION; }

// CONNECTION's default entry: SYNC when connected, CONNECT otherwise.
void RtsDefault_CONNECTION(TcpRecvContext* c) {
    RtsEnter_CONNECTION(c);
    if (c->connected)
        RtsEnter_SYNC(c);
    else
        RtsEnter_CONNECT(c);
}

void RtsEnter_LISTEN(TcpRecvContext* c) {
    c->state = RCV_LISTEN;
    TcpRecvListenHost(c);
}

// Repeats the first rule that matches until one rests.
void RtsRunToCompletion(TcpRecvContext* c) {
    for (;;) {
        switch (c->state) {
            case RCV_RECEIVE:
                if (c->receiveSub == RCV_DATA) {
                    RtsExit_RECEIVE(c);
                    if (c->stop) {
                        c->state = RCV_FINAL;
                        return;
                    }
                    RtsEnter_IDLE(c);
                    continue;
                }
                if (c->receiveSub == RCV_HEADER) {
                    if (c->headerReceived) {
                        RtsEnter_DATA(c);
                        continue;
                    }
                    RtsExit_RECEIVE(c);
                    RtsEnter_IDLE(c);
                    continue;
                }
                return;
            case RCV_CONNECTION:
                if (c->connectionSub == RCV_CONNECT) {
                    RtsExit_CONNECTION(c);
                    RtsEnter_IDLE(c);
                    continue;
                }
                if (c->connectionSub == RCV_SYNC) {
                    RtsExit_CONNECTION(c);
                    if (c->messageComplete)
                        RtsDefault_RECEIVE(c);
                    else
                        RtsHistory_RECEIVE(c);
                    continue;
                }
                return;
            case RCV_LISTEN:
                if (c->listening) {
                    RtsEnter_IDLE(c);
                    continue;
                }
                c->state = RCV_FINAL;
                return;
            default:
                return;
        }
    }
}

// Sets the chart to its initial state.
void TcpRecv(TcpRecvContext* c) {
    c->state = RCV_FINAL;
    c->receiveSub = RCV_RECEIVE_NONE;
    c->receiveHistory = RCV_RECEIVE_NONE;
    c->connectionSub = RCV_CONNECTION_NONE;
}

void TcpRecvInit(TcpRecvContext* c, VeHostReqIf* list, HostLinkConnection* link, int32_t cpuMhz, int watchdogOff,
                 uint8_t* loopStarted) {
    snprintf(c->address, sizeof c->address, "0.0.0.0");
    snprintf(c->port, sizeof c->port, "0");
    c->remaining = 0;
    c->writePos = 0;
    c->bufferEnd = XELO_HOST_MSG_BUFFER;
    c->available = 0;
    c->readable = 0;
    c->messageComplete = 1;
    c->headerReceived = 0;
    c->listening = 0;
    c->connected = 0;
    c->stop = 0;
    c->listenSock = -1;
    c->sock = 0;
    c->watchdogOff = uint8_t(watchdogOff != 0);
    c->watchdogArmed = 0;
    c->loopStarted = loopStarted;
    c->cpuMhz = cpuMhz;
    c->silenceUs = 0.0;
    c->lastDataCycles = 0;
    c->nowCycles = 0;
    c->errorCode = 0;
    c->errorText[0] = '\0';
    c->headerLength = XELO_HOST_HEADER_LENGTH;
    c->current = nullptr;
    c->headerHave = 0;
    c->messageUnderWay = 0;
    c->list = list;
    c->connection = link;
    TcpRecv(c);
    if (list->table == nullptr) {
        list->table = new (std::nothrow) std::atomic<uint8_t*>[XELO_HOST_REQ_SLOTS];
        if (list->table == nullptr) {
            char text[80];
            snprintf(text, sizeof text, "Could not allocate %d bytes of memory.",
                     int(sizeof(std::atomic<uint8_t*>) * XELO_HOST_REQ_SLOTS));
            SetError(c, 12, text);
            return;
        }
        for (int i = 0; i < XELO_HOST_REQ_SLOTS; ++i) list->table[i].store(nullptr, std::memory_order_relaxed);
    }
    list->capacity = XELO_HOST_REQ_SLOTS;
    list->readSlot = 0;
    list->writeSlot = 0;
    list->appended.store(0);
    list->handled.store(0);
    if (XeloStartup() != 0) SetError(c, 5, "Could not initialize IP");
}

// Leaves the initial state for LISTEN.
void TcpRecvStart(TcpRecvContext* c) {
    if (c->state != RCV_FINAL || c->errorCode != 0) return;
    RtsEnter_LISTEN(c);
    RtsRunToCompletion(c);
}

// The request event: only in IDLE. At most one header and the payload bytes
// there now are read, and at most one message completed.
void GetTcpRequest(TcpRecvContext* c) {
    if (c->state != RCV_IDLE) return;
    RtsExit_IDLE(c);
    RtsDefault_CONNECTION(c);
    RtsRunToCompletion(c);
}

void TcpRecvStop(TcpRecvContext* c) {
    if (c->sock > 0) XeloTerminateReceive(c->sock);
    c->sock = 0;
    c->connected = 0;
    if (c->connection != nullptr) c->connection->recvListenSock.store(-1);
    if (c->listenSock > 0) XeloTerminateReceive(c->listenSock);
    c->listenSock = -1;
    c->listening = 0;
    c->state = RCV_FINAL;
    if (c->connection != nullptr) UpdateChanged(c);
    if (c->list != nullptr) {
        delete[] c->list->table;
        c->list->table = nullptr;
    }
    c->current = nullptr;
}

// ---- Receive thread -----------------------------------------------------------------------

void* HostRecvThread(void* arg) {
    HostRecvInterface* r = static_cast<HostRecvInterface*>(arg);
    INFO(3, "Recv Thread started");
    int err = 0;
    while (!r->stopRequest.load(std::memory_order_acquire) && !r->connection->resetReceived.load()) {
        r->ctx.progress = 0;
        err = XeloFromHost_Request(0, nullptr);
        if (err != 0) break;
        if (!r->ctx.progress) PlatSleepMs(1);  // waiting for room or for the rest of a header
    }
    if (err != 0) ERR("Recv Thread exit, err %d : %s", err, r->ctx.errorText);
    r->exited.store(1, std::memory_order_release);  // the last touch of the interface
    return nullptr;
}

// Frees the receive side's records once nothing runs on them.
void FreeAll(void) {
    XeloHostRecv_Close();
    delete gDispatch;
    gDispatch = nullptr;
}

}  // namespace

// ---- Receive interface --------------------------------------------------------------------

int XeloHostRecv_Init(int32_t protocolKind, VeHostReqIf* list, uint8_t* loopStarted) {
    if (gRecv != nullptr || list == nullptr) return 0;
    if (protocolKind != 1 && protocolKind != 2) {
        ERR("XeloHostRecv_Init: Protocol type %d not supported.", protocolKind);
        return 0;
    }
    HostRecvInterface* r = new (std::nothrow) HostRecvInterface{};
    if (r == nullptr) {
        ERR("XeloHostRecv_Init: error allocating %d bytes of memory", int(sizeof(HostRecvInterface)));
        return 0;
    }
    if (TargetComm_Init(&r->connection) != 0) {
        ERR("XeloHostRecv_Init: error initializing target comm recv");
        delete r;
        return 0;
    }
    r->protocol = protocolKind;
    r->list = list;
    r->loopStarted = loopStarted;
    r->exited.store(1);
    r->ctx.stopRequest = &r->stopRequest;
    r->ctx.listenSock = -1;
    gRecv = r;
    return 1;
}

int XeloFromHost_Init(int fromLoop, int32_t cpuMhz, int watchdogOff, uint8_t* loopStarted) {
    if (gRecv == nullptr) return 2;
    HostLinkConnection* link = gRecv->connection;
    link->recvFromLoop.store(uint8_t(fromLoop != 0));
    link->recvAcceptTimeout.store(XELO_HOST_RECV_ACCEPT_MS);
    link->recvDataWait = XELO_HOST_RECV_DATA_WAIT_MS;
    if (gRecv->protocol == 2) return 0;
    if (gRecv->protocol != 1) {
        ERR("XeloFromHost_Init: Protocol type %d not supported.", gRecv->protocol);
        return 3;
    }
    TcpRecvContext* c = &gRecv->ctx;
    TcpRecvInit(c, gRecv->list, link, cpuMhz, watchdogOff, loopStarted);
    c->fromLoop = uint8_t(fromLoop != 0);
    TcpRecvStart(c);
    return c->errorCode;
}

int XeloFromHost_Request(int, int* out) {
    if (out != nullptr) *out = -1;
    if (gRecv == nullptr) return 2;
    if (gRecv->protocol == 2) return 0;
    if (gRecv->protocol != 1) return 3;
    TcpRecvContext* c = &gRecv->ctx;
    GetTcpRequest(c);

    // Couple the send side to the receive link's changes.
    HostLinkConnection* link = gRecv->connection;
    if (link->recvChanged.load() != 0) {
        link->recvChanged.store(0);
        const uint8_t recvUp = link->recvConnected.load();
        const uint8_t sendUp = link->sendConnected.load();
        const uint8_t closed = link->recvClosed.load();
        // A closed receive link drops the send link; one that is up asks the
        // send side to accept the host's send connection (also while the drop
        // of the old one is still pending), whenever the host comes: during
        // start-up's wait for the host too, so that a host that comes back
        // after an earlier one left is served like the first.
        if ((!recvUp && sendUp && closed) || (recvUp && (!sendUp || closed))) {
            link->sendConnectRequest.store(recvUp);
            if (link->sendFromLoop.load()) {
                if (link->sendStepFn != nullptr) link->sendStepFn(0, 0, 0, nullptr, nullptr);
            } else {
                XeloHostLinkNotice(link);
            }
        }
        INFO(4, "%s", recvUp ? "RECV: connection to host established" : "RECV: connection to host closed");
    }
    return c->errorCode;
}

// A host that connected since the last wait (the first: since the listener
// was opened) counts even when it has left again by now: its going is a
// disconnect like any other, and the next host is accepted.
int XeloFromHost_Connect(void) {
    if (gRecv == nullptr) return 0;
    if (gRecv->protocol == 2) return 1;
    HostLinkConnection* link = gRecv->connection;
    const uint32_t base = gRecv->acceptsWaited;
    auto came = [link, base] { return link->recvConnected.load() != 0 || link->recvAccepts.load() != base; };
    if (!came()) {
        if (link->recvFromLoop.load()) {
            XeloFromHost_Request(0, nullptr);  // the poll waits up to the accept time-out
        } else {
            const uint64_t limit = uint64_t(link->recvAcceptTimeout.load()) * 1000000u;
            const uint64_t t0 = PlatNowNs();
            while (!came() && PlatNowNs() - t0 < limit && !TestStop()) PlatSleepMs(100);
        }
    }
    const int result = came() ? 1 : 0;
    gRecv->acceptsWaited = link->recvAccepts.load();
    return result;
}

void XeloFromHost_TimeoutReset(void) {
    if (gRecv != nullptr && gRecv->connection->recvFromLoop.load()) gRecv->connection->recvAcceptTimeout.store(0);
}

int XeloFromHost_LastErr(char* text) {
    if (gRecv == nullptr) return 0;
    if (text != nullptr) snprintf(text, kErrorTextSize, "%s", gRecv->ctx.errorText);
    return gRecv->ctx.errorCode;
}

int XeloFromHost_Port(void) {
    if (gRecv == nullptr || gRecv->protocol == 2) return -1;
    if (gRecv->protocol != 1) {
        ERR("XeloFromHost_Port: Protocol type %d not supported.", gRecv->protocol);
        return -1;
    }
    return atoi(gRecv->ctx.port);
}

void XeloFromHost_Close(void) {
    if (gRecv == nullptr || gRecv->protocol != 1) return;
    TcpRecvStop(&gRecv->ctx);
}

long RecvThread_Start(int priority, int32_t cpuMhz, int watchdogOff, uint8_t* loopStarted) {
    if (gRecv == nullptr) return -1;
    if (XeloFromHost_Init(0, cpuMhz, watchdogOff, loopStarted) != 0) return -1;
    gRecv->stopRequest.store(0);
    gRecv->exited.store(0);
    pthread_t t = VeBeginThread2(HostRecvThread, gRecv, 16000, priority, SCHED_RR);
    if (t == VE_THREAD_FAILED) {
        const int why = errno;
        gRecv->exited.store(1);
        // why it failed, before the caller's own line: a refused scheduling is the common case
        ERR("Recv Thread: round-robin scheduling at priority %d not given: %s%s", priority, strerror(why),
            why == EPERM ? " (real-time scheduling needs root or CAP_SYS_NICE)" : "");
        return -1;
    }
    return long(t);
}

int RecvThread_Stop(int seconds) {
    if (gRecv == nullptr || gRecv->exited.load(std::memory_order_acquire)) return 1;
    gRecv->stopRequest.store(1, std::memory_order_release);
    const uint64_t limit = uint64_t(seconds > 0 ? seconds : 0) * 1000000000u;
    const uint64_t t0 = PlatNowNs();
    while (!gRecv->exited.load(std::memory_order_acquire) && PlatNowNs() - t0 < limit) PlatSleepMs(10);
    if (!gRecv->exited.load(std::memory_order_acquire)) return 0;
    XeloFromHost_Close();
    return 1;
}

void XeloHostRecv_Close(void) {
    if (gRecv == nullptr) return;
    TargetComm_Close();
    delete gRecv;
    gRecv = nullptr;
}

// ---- Dispatch -----------------------------------------------------------------------------

int XeloHostRequest_Init(const XeloHostRequestSettings* settings) {
    if (settings == nullptr) return 22;
    if (gDispatch != nullptr) {
        ERR("host request: already initialised");
        return 16;
    }
    gDispatch = new (std::nothrow) HostRequestDispatch{};
    if (gDispatch == nullptr) {
        ERR("Error allocating %d bytes of memory", int(sizeof(HostRequestDispatch)));
        return 12;
    }
    if (settings->threadLocation < 0 || settings->threadLocation > 1) {
        ERR("host request: invalid thread location");
        FreeAll();
        return 22;
    }
    if (XeloHostRecv_Init(settings->protocolKind, &gDispatch->list, settings->loopStarted) != 1) {
        ERR("host request: receive interface not created");
        FreeAll();
        return 32;
    }
    gDispatch->debug = uint8_t(settings->timeoutExt != 0);
    gDispatch->doNotWait = uint8_t(settings->autoRun != 0);
    gDispatch->threadLocation = settings->threadLocation;
    INFO(3, "Requests from host will be received from %s", settings->threadLocation ? "thread" : "main");

    // XELO_DEBUG is the watchdog-off byte: with it the silence watchdog never fires.
    if (settings->threadLocation == 0) {
        int r = XeloFromHost_Init(1, int32_t(settings->cpuMhz), gDispatch->debug, settings->loopStarted);
        if (r != 0) {
            XeloFromHost_Close();
            FreeAll();
            return r;
        }
        return 0;
    }
    if (RecvThread_Start(settings->threadPriority, int32_t(settings->cpuMhz), gDispatch->debug,
                         settings->loopStarted) == -1) {
        ERR("Error starting Recv Thread");
        XeloFromHost_Close();
        FreeAll();
        return 10;
    }
    if (settings->protocolKind != 1) return 0;
    const uint64_t limit = uint64_t(gDispatch->debug ? 60000 : 5000) * 1000000u;
    const uint64_t t0 = PlatNowNs();
    for (;;) {
        if (XeloFromHost_Port() > 0) {
            char text[kErrorTextSize];
            int err = XeloFromHost_LastErr(text);
            if (err == 0) return 0;
            ERR("Recv Host error %d : %s", err, text);
            XeloHostRequest_Close();
            return 10;
        }
        if (PlatNowNs() - t0 >= limit) break;
        PlatSleepMs(10);
    }
    ERR("Timed out waiting for Recv Host Port.");
    XeloHostRequest_Close();
    return 4;
}

void XeloHostRequest_SetBuffers(void) {
    for (int i = 0; i < XELO_HOST_CLIENTS; ++i) handlerDataList[i] = kRecords[i];
}

int XeloHostRequest_RegisterHandler(int hostClient, XeloHostRequestHandler handler, void* data) {
    if (hostClient < 0 || hostClient >= XELO_HOST_CLIENTS) return 22;
    HandlerData* record = kRecords[hostClient];
    if (handler == nullptr) {
        record->handler = DropRequest;
        record->data = record;
    } else {
        record->handler = handler;
        record->data = data;
    }
    return 0;
}

int XeloHostRequest_FinishInit(void) {
    if (gDispatch == nullptr) return 0;
    if (gDispatch->doNotWait) {
        XeloFromHost_TimeoutReset();
        return 1;
    }
    int connected = XeloFromHost_Connect();
    XeloFromHost_TimeoutReset();
    return connected;
}

int XeloHostRequest_Handle(int, int* out) {
    if (out != nullptr) *out = -1;
    if (XeloHostRequestSource != nullptr) return XeloHostRequestSource();
    if (gDispatch == nullptr) return 14;
    int linkResult = 0;
    if (gDispatch->threadLocation == 0) linkResult = XeloFromHost_Request(0, nullptr);
    VeHostReqIf* l = &gDispatch->list;
    if (l->table == nullptr) return linkResult != 0 ? linkResult : 11;
    uint8_t* msg = l->table[l->readSlot].load(std::memory_order_acquire);
    if (msg == nullptr) return linkResult != 0 ? linkResult : 11;

    const int32_t client = XeloGetI32(msg, 0);
    const int32_t length = XeloGetI32(msg, 4);
    int result = 0;
    if (client < 0 || client >= XELO_HOST_CLIENTS) {
        ERR("handleReq: received invalid client id %d.", client);
        result = 22;
    } else if (handlerDataList[client] == nullptr || handlerDataList[client]->handler == nullptr) {
        ERR("handleReq: client %d handler not initialized. Please report error.", client);
        result = 4;
    } else {
        HandlerData* h = handlerDataList[client];
        if (h->handler(h->data, msg + XELO_HOST_HEADER_LENGTH, length) != 0)
            INFO(2, "handleReq: client %d : interpreting function failed.", client);
    }
    // The message's space is free from now on; one that could not be handled
    // is removed too, so that the messages behind it are still handled.
    l->table[l->readSlot].store(nullptr, std::memory_order_relaxed);
    l->readSlot = (l->readSlot + 1) % l->capacity;
    l->handled.fetch_add(1, std::memory_order_release);
    return linkResult != 0 ? linkResult : result;
}

int XeloHostRequest_IsPending(void) {
    if (gDispatch == nullptr || gDispatch->list.table == nullptr) return 0;
    return gDispatch->list.table[gDispatch->list.readSlot].load(std::memory_order_acquire) != nullptr ? 1 : 0;
}

uint16_t XeloGetHostRequestPort(void) {
    const int port = XeloFromHost_Port();
    return port > 0 ? uint16_t(port) : 0;
}

void XeloHostRequest_Close(void) {
    if (gDispatch == nullptr) return;
    if (gDispatch->threadLocation == 1 && gRecv != nullptr) {
        if (RecvThread_Stop(gDispatch->debug ? 300 : 10) == 0) {
            ERR("Recv Thread did not stop in time: its memory stays allocated");
            return;
        }
    }
    XeloFromHost_Close();
    FreeAll();
}
