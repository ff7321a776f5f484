// The host link's send side: the second listener the host connects to for
// frames, the send statechart, the send thread that performs the entries the
// target-request engine queues (or the calling thread, which performs each at
// once), and the file requests behind MAT-files, data to file and the log.
//
// A frame is gathered into one buffer and written with one call; the next is
// written only after the host's one-byte acknowledgement of the last, which
// is awaited for a bounded time: a host that does not answer in time, or a
// broken connection, drops the send link, so that a late byte can never pass
// for the next frame's acknowledgement. A frame that finds the link down is
// counted as lost and the loss is reported. The statechart is run by one
// thread at a time (a lock), and nothing is printed while the lock is held:
// a print may run the target-request engine, which may call back in here.
//
// When the send thread serves both destinations, its waits for the host (the
// accept of the send link, up to 15 s, and each acknowledgement, up to 3 s)
// are cut into short slices, and between them, with the lock released, it
// performs the file entries that the host's frames do not hold: a host that
// keeps the thread waiting (a receive link only, half-open, silent, slow)
// never holds a group's MAT-file back. Frames to the host wait as before.
//
// Paths the host gives for files are used as given, absolute ones included;
// a relative one is taken from the working directory announced to the host
// (command 29); a path with a ".." component or a control character is
// refused (XeloHostNameRefusal, the check of every name from the host);
// missing directories are made without changing the process's working
// directory. Only regular files are opened (or made), and never with a wait:
// a FIFO, a device, one of the machine's shared memories (the registry's
// emptying would kill every program that maps it) or a file of the kernel
// (a process's memory under /proc) is refused with an error message, before
// anything is opened, made or emptied, and the run goes on; so is one of the
// target's own files (its log, its dump, the snapshots it names itself) and
// any file open here now, by whatever name or link it is reached (a file's
// own writer, the log's and the snapshot service's, is let through for its
// own next write). Every write, seek, flush and close is checked: the first
// failure is reported, the file is closed and the buffer's prefix keeps
// XELO_FILE_HANDLE_FAILED until its next open, so that its owner can tell the
// host the file was not written whole.
// What the file holds up to the failure stays when it is readable: a file
// appended to (the system log) as it is, a MAT-file cut to its whole columns
// with its header's column count set to them; any other is removed. A
// MAT-file's count is also set after each frame (CountWrittenColumns), so a
// program that is killed leaves a file that loads. A file that another
// program removes or cuts while it is written here is told of by a warning
// line after its "Close file done".
#include "XeloHostSend.h"

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "XeloClientServer.h"
#include "XeloComm.h"
#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloHostLink.h"
#include "XeloMatFile.h"
#include "XeloPrint.h"
#include "XeloSystemCtrl.h"
#include "plat/clock.h"

static_assert(sizeof(ClientDataPrefix) == XELO_SEND_PREFIX, "entries count their offsets behind the data prefix");

namespace {

#define TAG_FILE "XeloHostSendIf"

const char* Tag() { return global_print_level <= 3 ? TAG_FILE : ""; }

#define PRINT_AT(level, prefix, ...)                                                   \
    do {                                                                               \
        if (global_print_level <= (level)) XeloPrintDebug(prefix, Tag(), __VA_ARGS__); \
    } while (0)
#define INFO(level, ...) PRINT_AT(level, XELO_PREFIX_INFO, __VA_ARGS__)
#define ERR(...) PRINT_AT(4, XELO_PREFIX_ERROR, __VA_ARGS__)
#define WARN(...) PRINT_AT(4, XELO_PREFIX_WARNING, __VA_ARGS__)

enum { SND_IDLE = 0, SND_CONNECTION = 1, SND_SEND = 2, SND_LISTEN = 3, SND_FINAL = 4 };
enum { SND_CONNECT = 0, SND_CONNECTION_NONE = 1 };
enum { kErrorTextSize = 1025, kNotes = 16, kNoteSize = 200, kWaitSliceMs = 100, kMaxFrame = 64 * 1024 * 1024 };
constexpr int kServeSliceMs = 10;  // a slice of a wait between which the send thread performs file entries
enum { kFileSlots = 255 };

enum { kHeldCandidates = 8 };  // connections that wait their turn as the host's send link
constexpr int kWaitingLookMs = 100;  // how often the send port is looked at while the host's link is up

// A connection on the send port that may be the host's send link.
struct SendCandidate {
    int sock;
    uint32_t pair;     // the receive connection it belongs to
    uint32_t address;  // where it comes from, in network order
};

// A message to print once the statechart's lock is released.
struct SendNote {
    const char* prefix;
    char text[kNoteSize];
};

// The send statechart's context.
struct TcpSendContext {
    char address[33];  // "0.0.0.0"
    char port[34];     // "0" until the system chose the port
    uint8_t listening;
    uint8_t connected;
    uint8_t stop;  // never set
    int listenSock;
    int sock;
    int32_t errorCode;
    char errorText[kErrorTextSize];
    HostLinkConnection* connection;
    const uint8_t* data;  // the frame to send
    int32_t length;
    uint8_t waitAck;
    int32_t state;
    int32_t connectionSub;
    int32_t ackTimeoutMs;      // the bound of the wait for the host's acknowledgement
    uint8_t acceptNoWait;      // the calling thread serves the link after start-up: accepting never waits
    std::atomic<uint8_t> startUpWait;  // start-up waits for the host's send link (not just for a receive link's)
    uint32_t pairedRecvConn;   // the receive connection (its number) this send link belongs to
    uint8_t confirmed;         // the host has acknowledged a frame on this link
    uint64_t waitingLookNs;    // when the send port was last looked at while the host's link was up
    SendCandidate held[kHeldCandidates];  // behind the link on trial, oldest first
    int32_t heldCount;
    uint8_t eofSkipped;        // a connection at its end was closed while its receive link was up
    std::atomic<uint8_t> hostWaited;  // start-up's wait for the host is over (not set in auto-run, which waits for none)
    std::atomic<uint8_t> lookAfterStartUp;  // start-up took a connection at its end for its host's while
                                            // its receive link looked up: look for the host's after it
    uint32_t eofSkippedConn;   // that receive link (its number)
    uint8_t everConnected;     // the link was up once
    uint8_t downNoted;         // the loss of frames since the link went down was reported
    uint32_t lostAtDown;       // frames lost before that
    const std::atomic<uint8_t>* stopRequest;  // the send thread's
    void (*betweenSlices)(void);  // run between the slices of a wait (the send thread's file entries), or null
    SendNote notes[kNotes];
    int32_t noteCount;
};

// The send interface (one per process).
struct HostSendInterface {
    int32_t hostLocation;  // 0 calling thread, 1 send thread
    int32_t fileLocation;
    int32_t protocol;
    TcpSendContext ctx;
    std::atomic<uint8_t> stopRequest;
    std::atomic<uint8_t> exited;      // 1 while no send thread runs
    std::atomic<int32_t> threadInit;  // the thread's destinations: 0 pending, 1 open, -1 failed
    SendLocation* locations[2];       // [calling thread, send thread] (the engine's records)
    HostLinkConnection* connection;
    uint16_t* sendPort;
    uint32_t acceptsWaited;  // the send link's accepts when the last wait for the host ended
    uint32_t noticesServed;  // notices the send thread's wake-ups have served (of sendNoticesRaised)
    const TargetRequestEntry* performing;  // the host entry the send thread performs, or null
    uint8_t debug;
    char workDir[XELO_SEND_FILE_PATH];
    pthread_mutex_t lock;       // the statechart
    pthread_mutex_t namesLock;  // the file-name lists
};

// Files opened by file requests; a data prefix holds (generation << 8) | (slot + 1).
struct OpenFile {
    FILE* file;
    uint32_t generation;
    uint8_t append;                  // opened for appending: kept when a write fails
    int32_t matHeaderBytes;          // a MAT-file: its header's bytes and a column's (0 otherwise)
    int32_t matColumnBytes;
    int64_t written;                 // the furthest byte the target's writes reached (files written from their start)
    int64_t cutTo;                   // -1, or the size another program cut the file to, seen before a request
    int64_t cutReached;              // the bytes that had reached the file then
    char path[XELO_SEND_FILE_PATH];  // as opened, for the removal of a failed file
};

HostSendInterface* gSend = nullptr;
OpenFile gFiles[kFileSlots];
thread_local bool tInSendThread = false;

void InitLock(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    const bool inherit =
        pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 && pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (!inherit) pthread_mutex_init(m, nullptr);
}

void PutLE32(uint8_t* p, int32_t v) {
    const uint32_t u = uint32_t(v);
    p[0] = uint8_t(u);
    p[1] = uint8_t(u >> 8);
    p[2] = uint8_t(u >> 16);
    p[3] = uint8_t(u >> 24);
}

// ---- Deferred messages --------------------------------------------------------------------

void Note(TcpSendContext* c, const char* prefix, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Note(TcpSendContext* c, const char* prefix, const char* format, ...) {
    if (c->noteCount >= kNotes) return;
    SendNote* n = &c->notes[c->noteCount++];
    n->prefix = prefix;
    va_list ap;
    va_start(ap, format);
    vsnprintf(n->text, sizeof n->text, format, ap);
    va_end(ap);
}

// Takes the notes out of the context (under the lock).
int32_t TakeNotes(TcpSendContext* c, SendNote* out) {
    const int32_t n = c->noteCount;
    for (int32_t i = 0; i < n; ++i) out[i] = c->notes[i];
    c->noteCount = 0;
    return n;
}

void PrintNotes(const SendNote* notes, int32_t n) {
    for (int32_t i = 0; i < n; ++i) XeloPrintDebug(notes[i].prefix, Tag(), "%s", notes[i].text);
}

// ---- Statechart ---------------------------------------------------------------------------

void SetError(TcpSendContext* c, int32_t code, const char* text) {
    c->errorCode = code;
    snprintf(c->errorText, sizeof c->errorText, "%s", text);
}

// Copies the connected flag into the record, marking the change.
void UpdateSendChanged(TcpSendContext* c) {
    HostLinkConnection* link = c->connection;
    if (link->sendChanged.load() == 0 && link->sendConnected.load() != c->connected) link->sendChanged.store(1);
    link->sendConnected.store(c->connected);
}

// Ends the send link after a failure (closing the socket unless a helper did;
// the send thread's file entries go on while the host takes its time).
void DropSendLink(TcpSendContext* c, bool closeSocket) {
    if (closeSocket && c->sock > 0) XeloTerminateReceiveServing(c->sock, c->betweenSlices);
    c->sock = 0;
    c->connected = 0;
    UpdateSendChanged(c);
}

// Counts a frame that did not reach the host; the first of a down period is reported.
void FrameLost(TcpSendContext* c) {
    const uint32_t lost = c->connection->framesLost.fetch_add(1) + 1;
    if (!c->downNoted && c->everConnected) {
        c->downNoted = 1;
        c->lostAtDown = lost - 1;
        Note(c, XELO_PREFIX_WARNING, "SEND: link to host is down, frames to the host are lost until it is back");
    }
}

// The send thread's stop request, or the program's stop flag.
bool StopAsked(const TcpSendContext* c) {
    return (c->stopRequest && c->stopRequest->load(std::memory_order_acquire)) || TestStop();
}

// A receive connection is up: the last one accepted has not been closed.
bool RecvLinkUp(const HostLinkConnection* link) {
    const uint32_t closed = link->recvClosedConn.load(std::memory_order_acquire);
    return link->recvAccepts.load(std::memory_order_acquire) != closed;
}

// The receive connection (its number) that a send link accepted now belongs
// to. A host connects its receive link first: it is the one that is up, or,
// when none is or a host waits on the receive port (the one up has ended
// without the receive side having seen it yet, or is another host's), the
// next one the receive side accepts.
uint32_t RecvConnOfNewSendLink(const HostLinkConnection* link) {
    for (int tries = 0;; ++tries) {
        const uint32_t before = link->recvAccepts.load(std::memory_order_acquire);
        const int listener = link->recvListenSock.load();
        const bool waiting = listener > 0 && ReceiveAvail(listener, 0) > 0;
        const uint32_t closed = link->recvClosedConn.load(std::memory_order_acquire);
        const uint32_t accepts = link->recvAccepts.load(std::memory_order_acquire);
        if (accepts != before && tries < 3) continue;  // the receive side accepted meanwhile: look again
        return accepts != closed && !waiting ? accepts : accepts + 1;
    }
}

// The receive connection this send link belongs to has been closed.
bool PairedRecvLinkClosed(const TcpSendContext* c) {
    return int32_t(c->connection->recvClosedConn.load(std::memory_order_acquire) - c->pairedRecvConn) >= 0;
}

// Waits up to timeoutMs for sock to be readable, in slices; a stop request or
// the stop flag ends the wait early when stoppable. 1 readable, 0 not, -1 error.
// The slices are short when something is served between them.
int SlicedWait(const TcpSendContext* c, int sock, int timeoutMs, bool stoppable) {
    if (timeoutMs <= 0) return ReceiveAvail(sock, 0);
    const uint64_t limit = uint64_t(timeoutMs) * 1000000u;
    const uint64_t slice = uint64_t(c->betweenSlices != nullptr ? kServeSliceMs : int(kWaitSliceMs));
    const uint64_t t0 = PlatNowNs();
    for (;;) {
        const uint64_t elapsed = PlatNowNs() - t0;
        // Time is up: one last look, since a thread held off past the bound
        // after an empty slice finds there what came in meanwhile.
        if (elapsed >= limit) return ReceiveAvail(sock, 0);
        const uint64_t leftMs = (limit - elapsed + 999999u) / 1000000u;
        const int r = ReceiveAvail(sock, int(leftMs < slice ? leftMs : slice));
        if (r != 0) return r;
        if (c->betweenSlices != nullptr) c->betweenSlices();
        if (stoppable && StopAsked(c)) return 0;
    }
}

bool TakeHeld(TcpSendContext* c, const uint32_t* pair, SendCandidate* out);

// Entering IDLE (and before every request event): the close of the receive
// connection this link belongs to drops the send link (an earlier one's, a
// stray's, is no concern of it); the socket stays open until the next accept
// replaces it. The connections held behind it for that receive link are closed.
void TcpSendRecvSync(TcpSendContext* c) {
    HostLinkConnection* link = c->connection;
    if (c->connected && PairedRecvLinkClosed(c)) {
        const uint32_t gone = c->pairedRecvConn;
        SendCandidate none;
        if (c->heldCount > 0) TakeHeld(c, &gone, &none);  // finds none: that receive link has closed
        c->connected = 0;
        if (link->sendChanged.load() == 0 && link->sendConnected.load() != 0) link->sendChanged.store(1);
        link->sendConnected.store(c->connected);
    }
    link->recvClosed.store(0);
}

void TcpSendListenHost(TcpSendContext* c) {
    snprintf(c->port, sizeof c->port, "0");
    char where[64];
    snprintf(where, sizeof where, "%s:0", c->address);
    const int s = XeloListen(where, c->port);
    if (s < 0) {
        SetError(c, 5, "Initialize socket failed.");
        snprintf(c->port, sizeof c->port, "0");
        return;
    }
    c->listenSock = s;
    c->listening = 1;
}

// The dotted text of an IPv4 address in network order.
void AddressText(uint32_t address, char* out, size_t size) {
    uint8_t b[4];
    memcpy(b, &address, sizeof b);
    snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// Installs sock as the host's send link, belonging to receive connection pair.
void TakeLink(TcpSendContext* c, int sock, uint32_t pair) {
    HostLinkConnection* link = c->connection;
    link->sendAccepts.fetch_add(1);
    link->sendConnectRequest.store(0);
    if (c->sock > 0) XeloTerminateReceiveServing(c->sock, c->betweenSlices);  // the dropped link's socket
    c->sock = sock;
    c->connected = 1;
    c->confirmed = 0;
    c->everConnected = 1;
    c->pairedRecvConn = pair;
    c->errorCode = 0;
    c->errorText[0] = '\0';
    if (c->downNoted) {
        Note(c, XELO_PREFIX_WARNING, "SEND: %u frames to the host were lost while the link was down",
             c->connection->framesLost.load() - c->lostAtDown);
        c->downNoted = 0;
    }
}

// Closes a connection on the send port that is no host's send link.
void Refuse(TcpSendContext* c, int sock, uint32_t address, const char* why) {
    char from[20];
    AddressText(address, from, sizeof from);
    XeloDiscardConnection(sock);
    c->connection->sendRefused.fetch_add(1);
    Note(c, XELO_PREFIX_WARNING, "SEND: connection from %s on the send port closed: %s", from, why);
}

// Keeps a connection that may be the host's send link behind the one on
// trial; it is tried only when that one has failed. One held while the
// host's link is up (a second console on the host's address, a stray) may
// wait there for the whole session: it is said once, as it comes.
void HoldCandidate(TcpSendContext* c, int sock, uint32_t pair, uint32_t address) {
    if (c->heldCount >= kHeldCandidates) {
        Refuse(c, sock, address, "too many connections from the host's address wait to be tried");
        return;
    }
    c->held[c->heldCount++] = SendCandidate{sock, pair, address};
    if (c->connected) {
        char from[20];
        AddressText(address, from, sizeof from);
        Note(c, XELO_PREFIX_WARNING, "SEND: a connection from %s waits: the host's send link is up", from);
    }
}

// Closes the held connections: the host's send link has acknowledged a frame.
void RefuseHeld(TcpSendContext* c) {
    for (int32_t i = 0; i < c->heldCount; ++i)
        Refuse(c, c->held[i].sock, c->held[i].address, "the host's send link is another");
    c->heldCount = 0;
}

// Takes out the oldest held connection that may still be the host's send
// link (of receive connection *pair, when given): silent and open, its
// receive link not closed, from the address of that link. Those that can no
// longer be it are closed; the others stay held.
bool TakeHeld(TcpSendContext* c, const uint32_t* pair, SendCandidate* out) {
    HostLinkConnection* link = c->connection;
    int32_t kept = 0;
    bool found = false;
    for (int32_t i = 0; i < c->heldCount; ++i) {
        const SendCandidate k = c->held[i];
        const int readable = XeloRecvAvailLen(k.sock);
        const bool closedPair = int32_t(link->recvClosedConn.load(std::memory_order_acquire) - k.pair) >= 0;
        const uint32_t host = k.pair == link->recvAccepts.load(std::memory_order_acquire)
                                  ? link->recvPeerAddress.load(std::memory_order_acquire)
                                  : 0;
        if (readable != 0) {
            Refuse(c, k.sock, k.address, readable > 0 ? "it sent bytes before a frame" : "it closed before a frame");
        } else if (closedPair) {
            Refuse(c, k.sock, k.address, "the receive link it came with has closed");
        } else if (host != 0 && k.address != host) {
            Refuse(c, k.sock, k.address, "it comes from another address than the host's receive link");
        } else if (!found && (pair == nullptr || *pair == k.pair)) {
            *out = k;
            found = true;
        } else {
            c->held[kept++] = k;
        }
    }
    c->heldCount = kept;
    return found;
}

enum { kNoneTaken = 0, kLinkTaken = 1, kCameAndWent = 2, kAcceptFailed = -1 };

// Accepts every connection waiting on the send port. A host sends nothing on
// its send link before a frame and connects it from the address of its
// receive link: a connection that has sent bytes, or comes from another
// address, is closed. One already at its end is a host's that came and went
// when its receive link is gone too, or before start-up has waited for the
// host (whose wait it ends; a receive side served by the step loop sees the
// receive link's end only later): it counts as the host's. Otherwise, while
// that receive link is up, it is no concern of it. A silent one from the
// host's address cannot be told from the host's own before a frame: those
// are tried in the order they came (held ones first). Without a link, the
// first is taken on trial; the later ones, and all while a link is on trial,
// are held behind it. None gives way to a later one until it has failed its
// trial (sent bytes, closed, or left a frame unacknowledged within the
// acknowledgement's bound), so a stray made right behind the host's own link
// never takes it; one made before costs the host the wait for that bound.
int TakeWaiting(TcpSendContext* c) {
    HostLinkConnection* link = c->connection;
    int result = kNoneTaken;
    SendCandidate first{0, 0, 0};
    if (!c->connected) TakeHeld(c, nullptr, &first);
    while (ReceiveAvail(c->listenSock, 0) > 0) {
        const int s = XeloAcceptNC(c->listenSock, 0);
        if (s <= 0) {
            if (s == -1) Note(c, XELO_PREFIX_ERROR, "Error accepting connection.");
            result = kAcceptFailed;
            break;
        }
        const uint32_t pair = RecvConnOfNewSendLink(link);
        const uint32_t address = XeloPeerAddress(s);
        // The host's address is known once its receive link is accepted.
        const uint32_t host = pair == link->recvAccepts.load(std::memory_order_acquire)
                                  ? link->recvPeerAddress.load(std::memory_order_acquire)
                                  : 0;
        const int readable = XeloRecvAvailLen(s);
        if (readable < 0) {
            XeloDiscardConnection(s);
            const bool gone =
                !RecvLinkUp(link) || int32_t(link->recvClosedConn.load(std::memory_order_acquire) - pair) >= 0;
            if (gone || !c->hostWaited.load()) {
                // Its receive link still looks up: should it be a host's
                // that stays, its own send link is looked for after start-up.
                if (!gone) c->lookAfterStartUp.store(1);
                link->sendAccepts.fetch_add(1);
                if (result == kNoneTaken) result = kCameAndWent;
            } else {
                link->sendRefused.fetch_add(1);
                c->eofSkipped = 1;
                c->eofSkippedConn = pair;
            }
            continue;
        }
        if (readable > 0) {
            Refuse(c, s, address, "it sent bytes before a frame");
            continue;
        }
        if (host != 0 && address != host) {
            char expected[20];
            AddressText(host, expected, sizeof expected);
            char why[64];
            snprintf(why, sizeof why, "the host's receive link comes from %s", expected);
            Refuse(c, s, address, why);
            continue;
        }
        if (c->connected || first.sock > 0)
            HoldCandidate(c, s, pair, address);
        else
            first = SendCandidate{s, pair, address};
    }
    if (first.sock <= 0) return result;
    TakeLink(c, first.sock, first.pair);
    return kLinkTaken;
}

// CONNECT's entry: accepts the host's send connection when asked to. Unless
// start-up waits for the host, the request came from a receive link that
// came up: the wait ends when no receive link is up any more (its host went
// without connecting this link), so that a connection that comes and goes
// does not hold the send thread, and the next host's receive link asks again.
// Connections that are no host's send link are closed and the wait goes on
// within its bound.
void TcpSendAcceptConnection(TcpSendContext* c) {
    HostLinkConnection* link = c->connection;
    if (c->connected) {
        SetError(c, 14, "Internal error: cannot connect when already connected");
        return;
    }
    if (!c->listening) {
        SetError(c, 14, "Internal error: cannot connect when not listening");
        return;
    }
    if (!link->sendConnectRequest.load()) return;
    // After start-up, a calling thread never waits for the host: the request
    // stays until a connection is there.
    if (!c->acceptNoWait) link->sendConnectRequest.store(0);
    int waitMs = c->acceptNoWait ? 0 : link->sendAcceptTimeout;
    const int slice = c->betweenSlices != nullptr ? kServeSliceMs : int(kWaitSliceMs);
    c->eofSkipped = 0;
    // A connection held behind a link that failed its trial is tried first.
    if (c->heldCount > 0 && TakeWaiting(c) == kLinkTaken) {
        UpdateSendChanged(c);
        return;
    }
    const uint64_t t0 = PlatNowNs();
    for (;;) {
        const uint64_t spentMs = (PlatNowNs() - t0) / 1000000u;
        const int leftMs = spentMs >= uint64_t(waitMs) ? 0 : int(uint64_t(waitMs) - spentMs);
        const int pending = SlicedWait(c, c->listenSock, leftMs < slice ? leftMs : slice, true);
        if (pending < 0) break;
        if (pending == 0) {
            // A connection at its end skipped while its receive link was up,
            // whose receive link the receive side has seen close since: a
            // host that came and went.
            if (c->eofSkipped && int32_t(link->recvClosedConn.load(std::memory_order_acquire) - c->eofSkippedConn) >= 0) {
                c->eofSkipped = 0;
                link->sendAccepts.fetch_add(1);
                if (c->startUpWait.load()) break;
            }
            if (leftMs <= slice || StopAsked(c) || (!c->startUpWait.load() && !RecvLinkUp(link))) break;
            continue;
        }
        const int taken = TakeWaiting(c);
        if (taken == kLinkTaken || taken == kAcceptFailed) break;
        // A host that came and went: during start-up it has come; after it,
        // the next host's receive link asks again.
        if (taken == kCameAndWent && (c->startUpWait.load() || !RecvLinkUp(link))) waitMs = 0;
    }
    UpdateSendChanged(c);
}

// A link no frame has been acknowledged on may be a stray's that came from
// the host's address: one that has sent bytes or closed is dropped, and the
// next that may be the host's (held, or waiting on the send port) takes its
// place; those that came meanwhile are held behind it.
void CheckUnconfirmedLink(TcpSendContext* c) {
    if (XeloRecvAvailLen(c->sock) != 0) {
        char from[20];
        AddressText(XeloPeerAddress(c->sock), from, sizeof from);
        c->connection->sendRefused.fetch_add(1);
        Note(c, XELO_PREFIX_WARNING, "SEND: connection from %s on the send port closed: it sent bytes or closed "
             "before a frame", from);
        XeloDiscardConnection(c->sock);
        DropSendLink(c, false);
    }
    if ((!c->connected && c->heldCount > 0) || ReceiveAvail(c->listenSock, 0) > 0) TakeWaiting(c);
    UpdateSendChanged(c);
}

// The link on trial has left its first frame unacknowledged within the
// bound. When another connection that may be the host's send link, of the
// same receive link, is there (held, or waiting on the send port), the link
// on trial was a stray's: it is closed and the other takes its place at
// once, the link staying up for the host, and the frame is sent again on it.
// It reaches no host twice: a host has one send link for its receive link,
// so of the two at most one is a host's. False when there is none.
bool GiveWayToTheNext(TcpSendContext* c) {
    if (StopAsked(c) || PairedRecvLinkClosed(c)) return false;
    if (ReceiveAvail(c->listenSock, 0) > 0) TakeWaiting(c);  // holds what came meanwhile
    const uint32_t pair = c->pairedRecvConn;
    SendCandidate next;
    if (!c->connected || !TakeHeld(c, &pair, &next)) return false;
    char why[160];
    snprintf(why, sizeof why, "it did not acknowledge a frame within %d ms; the frame is sent again on the next "
             "connection from the host's address", c->ackTimeoutMs);
    Refuse(c, c->sock, XeloPeerAddress(c->sock), why);
    c->sock = 0;
    TakeLink(c, next.sock, next.pair);
    return true;
}

// After a link that never acknowledged a frame was dropped, while its receive
// link is up, the host's own send link is looked for again (a stray's from
// the host's address had been taken for it).
void LookAgainForTheHost(TcpSendContext* c, bool wasConfirmed) {
    HostLinkConnection* link = c->connection;
    if (wasConfirmed || StopAsked(c) || PairedRecvLinkClosed(c) || !RecvLinkUp(link)) return;
    link->sendConnectRequest.store(1);
    if (!link->sendFromLoop.load()) XeloHostLinkNotice(link);
}

// Waits for the host's acknowledgement of the frame just written; the
// first confirms the link as the host's, and closes those held behind it.
// True when the frame is to be sent again: the link on trial gave way.
bool TcpSendRecvAck(TcpSendContext* c, bool mayGiveWay) {
    const bool wasConfirmed = c->confirmed != 0;
    const int r = SlicedWait(c, c->sock, c->ackTimeoutMs, false);
    if (r > 0) {
        uint8_t ack = 0;
        if (XeloReceive(c->sock, 1, &ack) == 1) {
            c->confirmed = 1;
            if (!wasConfirmed) RefuseHeld(c);
            return false;
        }
        Note(c, XELO_PREFIX_ERROR, "SEND: connection closed by host while waiting for acknowledgement");
        DropSendLink(c, false);  // the helper closed the socket
    } else if (r < 0) {
        Note(c, XELO_PREFIX_ERROR, "SEND: connection to host failed while waiting for acknowledgement");
        DropSendLink(c, true);
    } else {
        if (!wasConfirmed && mayGiveWay && GiveWayToTheNext(c)) return true;
        Note(c, XELO_PREFIX_WARNING, "SEND: no acknowledgement from host within %d ms, link to host dropped",
             c->ackTimeoutMs);
        DropSendLink(c, true);
    }
    FrameLost(c);
    LookAgainForTheHost(c, wasConfirmed);
    return false;
}

// SEND's entry: writes the frame in one call and waits for its acknowledgement.
// While the host's link is up, the connections that came on the send port
// are looked at as frames go out (at most every kWaitingLookMs): one that may
// be the host's is held behind the link, and said, the others are closed.
// Left in the port's queue, one would wait unseen for the whole session.
void LookAtWaiting(TcpSendContext* c) {
    const uint64_t now = PlatNowNs();
    if (now - c->waitingLookNs < uint64_t(kWaitingLookMs) * 1000000u) return;
    c->waitingLookNs = now;
    if (ReceiveAvail(c->listenSock, 0) > 0) TakeWaiting(c);
}

void TcpSendData(TcpSendContext* c) {
    if (c->length <= 0 || c->data == nullptr) return;
    if (c->errorCode == 0 && c->connected && !c->confirmed && !PairedRecvLinkClosed(c)) {
        CheckUnconfirmedLink(c);
        if (!c->connected) LookAgainForTheHost(c, false);
    } else if (c->errorCode == 0 && c->connected) {
        LookAtWaiting(c);
    }
    if (c->errorCode != 0 || !c->connected || PairedRecvLinkClosed(c)) {
        FrameLost(c);
        return;
    }
    const int r = XeloSend(c->sock, c->length, c->data);
    if (r != c->length) {
        Note(c, XELO_PREFIX_ERROR, "Error sending %d bytes of data", c->length);
        DropSendLink(c, r != -1);  // XeloSend closed the socket on -1
        FrameLost(c);
        LookAgainForTheHost(c, c->confirmed != 0);
        return;
    }
    // A frame a stray's trial did not acknowledge goes out again on the
    // link that took its place (each time on another connection).
    for (int tries = 0; c->waitAck && TcpSendRecvAck(c, tries < kHeldCandidates); ++tries) {
        const int again = XeloSend(c->sock, c->length, c->data);
        if (again != c->length) {
            Note(c, XELO_PREFIX_ERROR, "Error sending %d bytes of data", c->length);
            DropSendLink(c, again != -1);
            FrameLost(c);
            LookAgainForTheHost(c, false);
            return;
        }
    }
}

void RtsEnter_IDLE(TcpSendContext* c) {
    c->state = SND_IDLE;
    TcpSendRecvSync(c);
}

void RtsEnter_SEND(TcpSendContext* c) {
    c->state = SND_SEND;
    TcpSendData(c);
}

void RtsEnter_CONNECT(TcpSendContext* c) {
    c->connectionSub = SND_CONNECT;
    TcpSendAcceptConnection(c);
}

void RtsExit_CONNECTION(TcpSendContext* c) { c->connectionSub = SND_CONNECTION_NONE; }

void RtsEnter_CONNECTION(TcpSendContext* c) { c->state = SND_CONNECTION; }

void RtsEnter_LISTEN(TcpSendContext* c) {
    c->state = SND_LISTEN;
    TcpSendListenHost(c);
}

// CONNECTION's default entry: SEND when connected, CONNECT otherwise.
void RtsDefault_CONNECTION(TcpSendContext* c) {
    RtsEnter_CONNECTION(c);
    if (c->connected) {
        RtsExit_CONNECTION(c);
        RtsEnter_SEND(c);
    } else {
        RtsEnter_CONNECT(c);
    }
}

void RtsRunToCompletion(TcpSendContext* c) {
    for (;;) {
        switch (c->state) {
            case SND_CONNECTION:
                if (c->connectionSub == SND_CONNECT) {
                    RtsExit_CONNECTION(c);
                    // A frame goes on to SEND: sent when the accept just
                    // succeeded, counted as lost otherwise.
                    if (c->length > 0)
                        RtsEnter_SEND(c);
                    else
                        RtsEnter_IDLE(c);
                    continue;
                }
                return;
            case SND_SEND:
                if (c->stop) {
                    c->state = SND_FINAL;
                    return;
                }
                RtsEnter_IDLE(c);
                continue;
            case SND_LISTEN:
                if (c->listening) {
                    RtsEnter_IDLE(c);
                    continue;
                }
                c->state = SND_FINAL;
                return;
            default:
                return;
        }
    }
}

void TcpSend(TcpSendContext* c) {
    c->state = SND_FINAL;
    c->connectionSub = SND_CONNECTION_NONE;
}

void TcpSendInit(TcpSendContext* c, HostLinkConnection* link) {
    snprintf(c->address, sizeof c->address, "0.0.0.0");
    snprintf(c->port, sizeof c->port, "0");
    c->listening = 0;
    c->connected = 0;
    c->stop = 0;
    c->listenSock = -1;
    c->sock = 0;
    c->errorCode = 0;
    c->errorText[0] = '\0';
    c->connection = link;
    c->data = nullptr;
    c->length = 0;
    c->waitAck = 0;
    TcpSend(c);
    if (XeloStartup() != 0) SetError(c, 5, "Could not initialize IP");
}

void TcpSendStart(TcpSendContext* c) {
    if (c->state != SND_FINAL || c->errorCode != 0) return;
    RtsEnter_LISTEN(c);
    RtsRunToCompletion(c);
}

// The request event: only in IDLE. With data, one frame.
void SendTcpRequest(TcpSendContext* c, const uint8_t* data, int32_t length, bool waitAck) {
    c->data = data;
    c->length = length;
    c->waitAck = uint8_t(waitAck);
    if (c->state == SND_IDLE) {
        TcpSendRecvSync(c);
        RtsDefault_CONNECTION(c);
        RtsRunToCompletion(c);
    } else if (length > 0) {
        FrameLost(c);
    }
    c->data = nullptr;
    c->length = 0;
}

void TcpSendStop(TcpSendContext* c) {
    for (int32_t i = 0; i < c->heldCount; ++i) XeloDiscardConnection(c->held[i].sock);
    c->heldCount = 0;
    if (c->sock > 0) XeloTerminateReceive(c->sock);
    c->sock = 0;
    c->connected = 0;
    if (c->listenSock > 0) XeloTerminateReceive(c->listenSock);
    c->listenSock = -1;
    c->listening = 0;
    c->state = SND_FINAL;
    if (c->connection != nullptr) UpdateSendChanged(c);
}

// ---- Entries ------------------------------------------------------------------------------

// The data buffer an entry names at a location, or null.
uint8_t* EntryBuffer(const SendLocation* loc, const TargetRequestEntry* e) {
    if (e->client >= XELO_SEND_CLIENTS || e->buffer > 1 || e->segments > XELO_SEND_MAX_SEGMENTS) return nullptr;
    return loc->dataBuffer[e->client][e->buffer];
}

// 1 when every stretch of the entry has a non-negative offset and length.
bool StretchesValid(const TargetRequestEntry* e, bool withHeader) {
    for (int i = 0; i < e->segments; ++i)
        if (e->segment[i].offset < 0 || e->segment[i].length < 0) return false;
    if (withHeader && e->host.headerPresent &&
        (e->host.headerOffset < 0 || e->host.headerLength < 35 || e->host.headerLength > kMaxFrame))
        return false;
    return true;
}

// The release rule and the hand-back of the entry. An entry performed ahead
// of its turn keeps its place (busy) until its turn comes.
void FinishEntry(uint8_t* buffer, TargetRequestEntry* e) {
    if (e->release == 1 && buffer != nullptr) {
        ClientDataPrefix* prefix = reinterpret_cast<ClientDataPrefix*>(buffer);
        std::atomic_ref<int32_t>(prefix->releasedCount).fetch_add(1, std::memory_order_release);
    }
    if (!e->early) e->busy.store(0, std::memory_order_release);
}

SendLocation* LocationAt(int location) {
    if (gSend == nullptr || location < 0 || location > 1) return nullptr;
    return gSend->locations[location];
}

// ---- Files --------------------------------------------------------------------------------

OpenFile* OpenFileOf(uint32_t handle) {
    const uint32_t slot = (handle & 0xFFu);
    if (slot == 0 || slot > kFileSlots) return nullptr;
    OpenFile* f = &gFiles[slot - 1];
    return (f->file != nullptr && f->generation == (handle >> 8)) ? f : nullptr;
}

FILE* FileOf(uint32_t handle) {
    const OpenFile* f = OpenFileOf(handle);
    return f != nullptr ? f->file : nullptr;
}

void ForgetFile(uint32_t handle) {
    const uint32_t slot = (handle & 0xFFu);
    if (FileOf(handle) == nullptr) return;
    gFiles[slot - 1].file = nullptr;
    XeloOwnFile_Closed(int(slot - 1));
}

// A handle for file, or 0 when every slot is in use.
uint32_t KeepFile(FILE* file, const char* path, bool append, const TargetRequestEntry* e) {
    for (uint32_t i = 0; i < kFileSlots; ++i) {
        if (gFiles[i].file != nullptr) continue;
        gFiles[i].file = file;
        gFiles[i].generation = (gFiles[i].generation + 1) & 0xFFFFFFu;
        gFiles[i].append = append ? 1 : 0;
        const bool mat = !append && e->file.matHeaderBytes >= XELO_MAT_FIXED_HEADER && e->file.matColumnBytes > 0;
        gFiles[i].matHeaderBytes = mat ? e->file.matHeaderBytes : 0;
        gFiles[i].matColumnBytes = mat ? e->file.matColumnBytes : 0;
        gFiles[i].written = 0;
        gFiles[i].cutTo = -1;
        gFiles[i].cutReached = 0;
        snprintf(gFiles[i].path, sizeof gFiles[i].path, "%s", path);
        XeloOwnFile_Opened(int(i), fileno(file));
        return (gFiles[i].generation << 8) | (i + 1);
    }
    return 0;
}

// Cuts the MAT-file on fd to its header and the columns written in full and
// sets its header's column count to them, in place (neither needs room on a
// full disk). The columns kept, or -1 when the file cannot be made readable
// (not even its header is whole, or the file refuses the change).
int32_t KeepWholeColumns(int fd, const OpenFile* of) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < of->matHeaderBytes) return -1;
    const int64_t columns = (int64_t(st.st_size) - of->matHeaderBytes) / of->matColumnBytes;
    if (columns > INT32_MAX) return -1;
    uint8_t count[4];
    const uint32_t n = uint32_t(columns);
    for (int i = 0; i < 4; ++i) count[i] = uint8_t(n >> (8 * i));  // little-endian, as the header is written
    if (ftruncate(fd, off_t(of->matHeaderBytes + columns * of->matColumnBytes)) != 0 ||
        pwrite(fd, count, sizeof count, offsetof(XeloMatHeader, columns)) != ssize_t(sizeof count))
        return -1;
    return int32_t(columns);
}

// After a frame's last piece: passes what stdio holds of the MAT-file to the
// file and sets its header's column count, in place, to the whole columns in
// front of the write position, so that a program killed from here on leaves
// a file that loads with every frame written so far (the close still writes
// the final count). Run by whichever thread writes the file. A kill can
// still fall between a frame's first bytes reaching the file and this
// rewrite: for a frame that fits stdio's buffer (a block of the file system,
// 4 KiB) the window is the write of the frame and the 4-byte write of the
// count, two system calls here; a larger frame's first bytes go out as the
// buffer fills, so the window opens with them and ends here after its last
// piece, which the engine hands over in the same pass for a frame of up to
// 10 pieces of 1400 bytes and in a later pass (the next step) for a longer
// one. A file cut in that window holds bytes past its count, which readers
// refuse: tools/matfile_trim.py cuts it back to its counted columns.
// 0, or the errno of the flush, the position or the write that failed.
int CountWrittenColumns(FILE* f, const OpenFile* of) {
    if (fflush(f) != 0) return errno;
    const off_t at = ftello(f);
    if (at < 0) return errno;
    if (at <= of->matHeaderBytes) return 0;  // the header itself (at the open, or rewritten at the close)
    const int64_t columns = (int64_t(at) - of->matHeaderBytes) / of->matColumnBytes;
    if (columns > INT32_MAX) return EFBIG;
    uint8_t count[4];
    PutLE32(count, int32_t(columns));
    errno = 0;
    if (pwrite(fileno(f), count, sizeof count, offsetof(XeloMatHeader, columns)) != ssize_t(sizeof count))
        return errno != 0 ? errno : EIO;
    return 0;
}

// Ends an open file (its slot already forgotten) after what failed with err:
// closes it (unless closed already did: kept is then a duplicate of its
// descriptor taken before the close, or -1), keeps what it holds when it is
// appended to or whole columns of a MAT-file, removes it otherwise, and
// reports the failure and what became of the file.
void EndFailedFile(const OpenFile* of, FILE* f, const char* what, int err, bool closed, int kept = -1) {
    int32_t columns = -1;
    if (of->matColumnBytes > 0) {
        // The bytes on the disk decide: what stdio still held is lost. The
        // file is reached through its own descriptor, never by its name again.
        const int fd = closed ? kept : dup(fileno(f));
        if (!closed) fclose(f);
        columns = KeepWholeColumns(fd, of);
        if (fd >= 0 && close(fd) != 0) columns = -1;
    } else if (!closed) {
        fclose(f);
    } else if (kept >= 0) {
        close(kept);
    }
    if (of->append) {
        ERR("%s file failed (%s): %s; what it holds is kept, nothing more is written to it", what, of->path,
            strerror(err));
    } else if (columns >= 0) {
        ERR("%s file failed (%s): %s; the file is closed with the %d columns written in full, nothing more is "
            "written to it",
            what, of->path, strerror(err), int(columns));
    } else {
        const bool removed = unlink(of->path) == 0 || errno == ENOENT;
        ERR("%s file failed (%s): %s; %s", what, of->path, strerror(err),
            removed ? "the file is removed" : "the file could not be removed");
    }
}

// Ends the prefix's open file after its operation what failed with err (see
// EndFailedFile) and marks the prefix failed. The file is forgotten before
// the report, which may itself be meant for this file (the system log).
void FileFailed(ClientDataPrefix* prefix, const char* what, int err, bool closed = false, int kept = -1) {
    const uint32_t slot = prefix->fileHandle & 0xFFu;
    assert(FileOf(prefix->fileHandle) != nullptr);
    const OpenFile of = gFiles[slot - 1];
    ForgetFile(prefix->fileHandle);
    prefix->fileHandle = XELO_FILE_HANDLE_FAILED;
    EndFailedFile(&of, of.file, what, err, closed, kept);
}

// A duplicate of the MAT-file's descriptor, taken before a close that may
// fail (EndFailedFile then keeps its whole columns through it); -1 for
// another file.
int KeepDescriptor(const OpenFile* of) { return of->matColumnBytes > 0 ? dup(fileno(of->file)) : -1; }

// Another program may cut a file the target writes (truncate it) while it is
// open: the target's next writes then land past a hole. Before each request
// on a file written from its start, its size is held against the bytes that
// reached it (the descriptor's offset); the first cut seen is kept for the
// close. (A cut in the instant between this look and a write can pass unseen.)
void NoteCut(OpenFile* of) {
    if (of->append || of->cutTo >= 0) return;
    const int fd = fileno(of->file);
    const off_t reached = lseek(fd, 0, SEEK_CUR);
    struct stat st;
    if (reached > 0 && fstat(fd, &st) == 0 && st.st_size < reached) {
        of->cutTo = int64_t(st.st_size);
        of->cutReached = int64_t(reached);
    }
}

// Notes how far the target's writes have reached the file.
void NoteWritten(OpenFile* of) {
    const long at = ftell(of->file);
    if (at > of->written) of->written = at;
}

// At the close of a file written from its start (all it was given on its
// way): why it does not hold what the target wrote, as the text of a warning
// line into out; false when it does. Removed: no name is left to it (its
// directory may be gone too). Cut: a cut was seen on the way, or its size is
// below what the target wrote.
bool LostAtClose(OpenFile* of, const char* shown, char* out, size_t size) {
    if (of->append) return false;
    NoteCut(of);
    struct stat st;
    if (fstat(fileno(of->file), &st) != 0) return false;
    if (st.st_nlink == 0) {
        snprintf(out, size, "The file (%s) was removed while the target wrote it: nothing of it is left", shown);
        return true;
    }
    if (of->cutTo < 0 && int64_t(st.st_size) < of->written) {
        of->cutTo = int64_t(st.st_size);
        of->cutReached = of->written;
    }
    if (of->cutTo < 0) return false;
    snprintf(out, size,
             "The file (%s) was cut by another program while the target wrote it (to %lld bytes, when it held "
             "%lld): it does not hold what was written",
             shown, (long long)of->cutTo, (long long)of->cutReached);
    return true;
}

// Makes every missing directory on the way to the file, shortest first. 0, or the errno.
int MakeParentDirectories(char* path) {
    for (char* p = path + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        struct stat st;
        int err = 0;
        if (stat(path, &st) != 0) {
            if (mkdir(path, 0777) != 0 && errno != EEXIST) err = errno;
        } else if (!S_ISDIR(st.st_mode)) {
            err = ENOTDIR;
        }
        *p = '/';
        if (err != 0) return err;
    }
    return 0;
}

// Opens the file named in the prefix; 0 opened, -1 refused or failed (reported).
int OpenRequestedFile(int location, ClientDataPrefix* prefix, const TargetRequestEntry* e) {
    const size_t n = strnlen(prefix->filePath, sizeof prefix->filePath);
    if (n == 0 || n >= sizeof prefix->filePath) {
        ERR("Open file refused: no file name given");
        return -1;
    }
    char given[sizeof prefix->filePath];
    memcpy(given, prefix->filePath, n + 1);
    char shown[sizeof given];
    if (const char* why = XeloHostNameRefusal(given, shown, sizeof shown)) {
        ERR("Open file refused (%s): %s", shown, why);
        return -1;
    }
    char path[XELO_SEND_FILE_PATH];
    int w = (given[0] == '/' || gSend->workDir[0] == '\0')
                ? snprintf(path, sizeof path, "%s", given)
                : snprintf(path, sizeof path, "%s/%s", gSend->workDir, given);
    if (w < 0 || size_t(w) >= sizeof path) {
        ERR("Open file refused (%s): path too long", given);
        return -1;
    }
    // refused before anything is made on its way (a directory in the shared memories)
    if (const char* why = XeloFileWriteRefusal(path)) {
        ERR("Open file refused (%s): %s", given, why);
        return -1;
    }
    const int err = MakeParentDirectories(path);
    if (err != 0) {
        ERR("Open file failed (%s): cannot make its directory: %s", given, strerror(err));
        return -1;
    }
    const bool append = e->file.mode == XELO_FILE_MODE_APPEND;
    FILE* f = nullptr;
    const char* refused = nullptr;
    const int opened =
        XeloOpenRegularFile(path, append ? XELO_OPEN_APPEND : XELO_OPEN_WRITE, &f, &refused, int(e->client));
    if (opened == XELO_OPEN_REFUSED) {
        ERR("Open file refused (%s): %s", given, refused);
        return -1;
    }
    if (opened != 0) {
        ERR("Open file failed (%s): %s", given, strerror(errno));
        return -1;
    }
    const uint32_t handle = KeepFile(f, path, append, e);
    if (handle == 0) {
        fclose(f);
        ERR("Open file failed (%s): too many open files", given);
        return -1;
    }
    if (FILE* old = FileOf(prefix->fileHandle)) {  // a file still open on this buffer
        fclose(old);
        ForgetFile(prefix->fileHandle);
    }
    prefix->fileHandle = handle;
    HSI_SaveFileName(location, path, prefix->announcedValue, e->file.mode == XELO_FILE_MODE_APPEND ? 'a' : 'b');
    if (e->messageLevel >= global_print_level) XeloPrintDebug(XELO_PREFIX_INFO, Tag(), "Open file done (%s)", given);
    return 0;
}

// ---- Send thread --------------------------------------------------------------------------

// Performs the entry at the read index of q (the index moves on first: the
// file entries behind it may be served while it waits for the host). An
// entry performed ahead of its turn is only handed back.
void PerformNext(TargetRequestQueue* q) {
    q->takenCount.fetch_add(1, std::memory_order_acq_rel);
    TargetRequestEntry* e = &q->entries[q->readIndex];
    q->readIndex = (q->readIndex + 1) % q->capacity;
    if (e->early) {
        e->early = 0;
        e->busy.store(0, std::memory_order_release);
    } else if (e->destination == XELO_DEST_HOST) {
        gSend->performing = e;
        XeloToHost_Request(0, XELO_LOCATION_THREAD, 0, nullptr, e);
        gSend->performing = nullptr;
    } else {
        XeloToFile_Request(0, XELO_LOCATION_THREAD, 0, nullptr, e);
    }
}

bool QueueHasWork(const TargetRequestQueue* q) {
    return q != nullptr && q->postedCount.load(std::memory_order_acquire) != q->takenCount.load();
}

// Performs, while the send thread waits for the host, the file entries that
// no host entry holds: those in their turn at the head of a queue (each with
// its wake-up), then those behind a host entry, ahead of their turn, in their
// order. A client's file entries behind one of its host entries (or behind
// the host entry under way) wait: a print's text is released by its log
// entry, and its frame has not gone yet.
void ServeFilesAhead(HostSendInterface* s) {
    SendLocation* loc = s->locations[XELO_LOCATION_THREAD];
    bool held[XELO_SEND_CLIENTS] = {};
    auto client = [](const TargetRequestEntry* e) { return e->client < XELO_SEND_CLIENTS ? e->client : 0; };
    if (s->performing != nullptr) held[client(s->performing)] = true;
    for (int p = 1; p >= 0; --p) {
        TargetRequestQueue* q = loc->queue[p];
        if (q == nullptr) continue;
        while (QueueHasWork(q)) {
            const TargetRequestEntry* head = &q->entries[q->readIndex];
            if (head->destination == XELO_DEST_HOST || held[client(head)]) break;
            PerformNext(q);
            loc->takenWake.fetch_add(1, std::memory_order_relaxed);
        }
        const int32_t waiting = q->postedCount.load(std::memory_order_acquire) - q->takenCount.load();
        for (int32_t i = 0; i < waiting && i < q->capacity; ++i) {
            TargetRequestEntry* e = &q->entries[(q->readIndex + i) % q->capacity];
            if (e->destination == XELO_DEST_HOST) {
                held[client(e)] = true;
                continue;
            }
            if (held[client(e)] || e->early || !e->busy.load(std::memory_order_acquire)) continue;
            e->early = 1;
            XeloToFile_Request(0, XELO_LOCATION_THREAD, 0, nullptr, e);
        }
    }
}

// The send thread's pause between two slices of a wait for the host.
void ServeFilesBetweenSlices() {
    HostSendInterface* s = gSend;
    if (s == nullptr || !tInSendThread) return;
    pthread_mutex_unlock(&s->lock);
    ServeFilesAhead(s);
    pthread_mutex_lock(&s->lock);
}

void* HostSendThread(void* arg) {
    HostSendInterface* s = static_cast<HostSendInterface*>(arg);
    tInSendThread = true;
    INFO(3, "Send Thread started");
    bool ok = true;
    if (s->hostLocation == XELO_LOCATION_THREAD && XeloToHost_Init(0) != 0) ok = false;
    if (ok && s->fileLocation == XELO_LOCATION_THREAD && XeloToFile_Init() != 0) ok = false;
    s->threadInit.store(ok ? 1 : -1, std::memory_order_release);
    if (ok) XeloHostSend_Loop(0);
    s->exited.store(1, std::memory_order_release);  // the last touch of the interface
    return nullptr;
}

}  // namespace

// ---- Locations and queues -----------------------------------------------------------------

TargetRequestQueue* XeloHostSend_NewQueue(int32_t capacity) {
    if (capacity < 1) return nullptr;
    TargetRequestQueue* q = new (std::nothrow) TargetRequestQueue{};
    if (q == nullptr) return nullptr;
    q->entries = new (std::nothrow) TargetRequestEntry[capacity]{};
    if (q->entries == nullptr) {
        delete q;
        return nullptr;
    }
    q->capacity = capacity;
    return q;
}

void XeloHostSend_FreeQueue(TargetRequestQueue* queue) {
    if (queue == nullptr) return;
    delete[] queue->entries;
    delete queue;
}

SendLocation* XeloHostSend_NewLocation(int callingThread, int32_t capacity) {
    SendLocation* loc = new (std::nothrow) SendLocation{};
    if (loc == nullptr) return nullptr;
    loc->callingThread = uint8_t(callingThread != 0);
    for (int p = 0; p < 2; ++p) {
        loc->queue[p] = XeloHostSend_NewQueue(callingThread ? XELO_SEND_QUEUE_CALLER : capacity);
        if (loc->queue[p] == nullptr) {
            XeloHostSend_FreeLocation(loc);
            return nullptr;
        }
    }
    return loc;
}

void XeloHostSend_FreeLocation(SendLocation* location) {
    if (location == nullptr) return;
    XeloHostSend_FreeQueue(location->queue[0]);
    XeloHostSend_FreeQueue(location->queue[1]);
    free(location->localFrame);
    free(location->fileNames);
    delete location;
}

// ---- Interface ----------------------------------------------------------------------------

int XeloHostSend_Init(const XeloHostSendSettings* settings) {
    if (gSend != nullptr || settings == nullptr || settings->threadLocation == nullptr ||
        settings->locations == nullptr)
        return 0;
    const int32_t hostLoc = settings->threadLocation[0];
    const int32_t fileLoc = settings->threadLocation[1];
    if (hostLoc < 0 || hostLoc > 1 || fileLoc < 0 || fileLoc > 1 || settings->locations[hostLoc] == nullptr ||
        settings->locations[fileLoc] == nullptr)
        return 0;
    HostSendInterface* s = new (std::nothrow) HostSendInterface{};
    if (s == nullptr) {
        ERR("XeloHostSend_Init: error allocating %d bytes of memory", int(sizeof(HostSendInterface)));
        return 0;
    }
    s->hostLocation = hostLoc;
    s->fileLocation = fileLoc;
    s->protocol = settings->protocolKind;
    s->locations[0] = settings->locations[0];
    s->locations[1] = settings->locations[1];
    s->sendPort = settings->sendPort;
    s->debug = uint8_t(settings->timeoutExt != 0);
    s->exited.store(1);
    s->ctx.listenSock = -1;
    s->ctx.stopRequest = &s->stopRequest;
    s->ctx.ackTimeoutMs = s->debug ? XELO_SEND_ACK_TIMEOUT_EXT_MS : XELO_SEND_ACK_TIMEOUT_MS;
    if (hostLoc == XELO_LOCATION_THREAD && fileLoc == XELO_LOCATION_THREAD) s->ctx.betweenSlices = ServeFilesBetweenSlices;
    InitLock(&s->lock);
    InitLock(&s->namesLock);
    if (getcwd(s->workDir, sizeof s->workDir) == nullptr) s->workDir[0] = '\0';
    if (TargetComm_Init(&s->connection) != 0) {
        ERR("XeloHostSend_Init: error initializing target comm send");
        pthread_mutex_destroy(&s->lock);
        pthread_mutex_destroy(&s->namesLock);
        delete s;
        return 0;
    }
    HostLinkConnection* link = s->connection;
    if (hostLoc == XELO_LOCATION_CALLER) {
        link->sendFromLoop.store(1);
        link->sendStepFn = XeloToHost_Request;
        link->sendWakeCounter = nullptr;
    } else {
        link->sendFromLoop.store(0);
        link->sendStepFn = nullptr;
        link->sendWakeCounter = &settings->locations[XELO_LOCATION_THREAD]->postedWake;
    }
    link->sendAcceptTimeout = s->debug ? 300000 : 15000;
    gSend = s;

    SendLocation* hostLocation = settings->locations[hostLoc];
    if (hostLocation->localFrame == nullptr) {
        hostLocation->localFrame = static_cast<uint8_t*>(malloc(XELO_SEND_LOCAL_FRAME));
        if (hostLocation->localFrame == nullptr) {
            ERR("XeloHostSend_Init: error allocating %d bytes of memory", int(XELO_SEND_LOCAL_FRAME));
            XeloHostSend_Close();
            return 0;
        }
        hostLocation->localFrameSize = XELO_SEND_LOCAL_FRAME;
    }
    if ((hostLoc == XELO_LOCATION_CALLER && XeloToHost_Init(0) != 0) ||
        (fileLoc == XELO_LOCATION_CALLER && XeloToFile_Init() != 0)) {
        XeloToHost_Close();
        XeloHostSend_Close();
        return 0;
    }
    return 1;
}

void XeloHostSend_Close(void) {
    HostSendInterface* s = gSend;
    if (s == nullptr) return;
    if (!s->exited.load(std::memory_order_acquire)) {
        ERR("XeloHostSend_Close: the send thread still runs, its memory stays allocated");
        return;
    }
    pthread_mutex_lock(&s->lock);
    TcpSendStop(&s->ctx);
    pthread_mutex_unlock(&s->lock);
    for (int i = 0; i < 2; ++i) {
        SendLocation* loc = s->locations[i];
        if (loc == nullptr) continue;
        free(loc->localFrame);
        loc->localFrame = nullptr;
        loc->localFrameSize = 0;
    }
    TargetComm_Close();
    pthread_mutex_destroy(&s->lock);
    pthread_mutex_destroy(&s->namesLock);
    delete s;
    gSend = nullptr;
}

int XeloToHost_Init(int) {
    HostSendInterface* s = gSend;
    if (s == nullptr || s->connection == nullptr) return 22;
    if (s->protocol == 2) return 0;
    if (s->protocol != 1) {
        ERR("XeloToHost_Init: Protocol type %d not supported.", s->protocol);
        return 3;
    }
    pthread_mutex_lock(&s->lock);
    TcpSendInit(&s->ctx, s->connection);
    TcpSendStart(&s->ctx);
    const int err = s->ctx.errorCode;
    const int port = atoi(s->ctx.port);
    pthread_mutex_unlock(&s->lock);
    if (err != 0) return err;
    if (s->sendPort != nullptr) std::atomic_ref<uint16_t>(*s->sendPort).store(uint16_t(port), std::memory_order_release);
    if (s->hostLocation == XELO_LOCATION_CALLER) s->locations[XELO_LOCATION_CALLER]->sendDone = IsTcpSendDone;
    return 0;
}

int XeloToFile_Init(void) { return gSend != nullptr ? 0 : 12; }

int XeloToHost_Connect(void) {
    HostSendInterface* s = gSend;
    if (s == nullptr) return 0;
    if (s->protocol == 2) return 1;
    HostLinkConnection* link = s->connection;
    // A host that connected since the last wait (the first: since the link
    // was opened) counts even when it has left again by now: its going is a
    // disconnect, and the send side accepts the next host's connection when
    // that host's receive link comes up.
    const uint32_t base = s->acceptsWaited;
    auto came = [link, base] { return link->sendConnected.load() != 0 || link->sendAccepts.load() != base; };
    s->ctx.startUpWait.store(1);  // not under the lock: the send thread may hold it, waiting to accept
    if (link->sendFromLoop.load()) {
        if (!came()) {
            link->sendConnectRequest.store(1);
            XeloToHost_Request(0, XELO_LOCATION_CALLER, 0, nullptr, nullptr);
        }
        pthread_mutex_lock(&s->lock);
        s->ctx.acceptNoWait = 1;
        pthread_mutex_unlock(&s->lock);
    } else if (!came()) {
        link->sendConnectRequest.store(1);
        XeloHostLinkNotice(link);
        const uint64_t limit = uint64_t(link->sendAcceptTimeout) * 1000000u;
        const uint64_t t0 = PlatNowNs();
        while (!came() && PlatNowNs() - t0 < limit && !TestStop()) PlatSleepMs(100);
    }
    const int result = came() ? 1 : 0;
    s->acceptsWaited = link->sendAccepts.load();
    s->ctx.startUpWait.store(0);
    s->ctx.hostWaited.store(1);
    if (s->ctx.lookAfterStartUp.exchange(0) && RecvLinkUp(link) && !link->sendConnected.load()) {
        link->sendConnectRequest.store(1);
        if (!link->sendFromLoop.load()) XeloHostLinkNotice(link);
    }
    return result;
}

int XeloToHost_Request(int, int location, int, int* out, TargetRequestEntry* entry) {
    if (out != nullptr) *out = -1;
    HostSendInterface* s = gSend;
    if (s == nullptr) return 2;
    SendLocation* loc = LocationAt(location);
    if (s->protocol == 2) {  // no link: nothing is sent
        if (entry != nullptr && entry->busy.load(std::memory_order_acquire))
            FinishEntry(loc ? EntryBuffer(loc, entry) : nullptr, entry);
        return 0;
    }
    if (s->protocol != 1) return 3;
    if (entry != nullptr && loc == nullptr) return 22;

    pthread_mutex_lock(&s->lock);
    TcpSendContext* c = &s->ctx;
    int result = 0;
    if (entry == nullptr) {
        SendTcpRequest(c, nullptr, 0, false);  // a connection step
    } else if (entry->busy.load(std::memory_order_acquire)) {
        uint8_t* buffer = EntryBuffer(loc, entry);
        if (buffer == nullptr || !StretchesValid(entry, true)) {
            Note(c, XELO_PREFIX_ERROR, "XeloToHost_Request: entry of client %d names no data", int(entry->client));
            FinishEntry(nullptr, entry);
            result = 22;
        } else {
            uint8_t* base = buffer + XELO_SEND_PREFIX;
            const TargetRequestHostFields& h = entry->host;
            int64_t needed = h.headerPresent ? h.headerLength : 0;
            for (int i = 0; i < entry->segments; ++i) needed += entry->segment[i].length;
            int64_t size = needed > h.totalLength ? needed : h.totalLength;
            bool ready = true;
            if (size > kMaxFrame) {
                Note(c, XELO_PREFIX_ERROR, "XeloToHost_Request: frame of %lld bytes refused", (long long)size);
                FinishEntry(buffer, entry);
                result = 22;
                ready = false;
            } else if (size > loc->localFrameSize) {
                uint8_t* grown = static_cast<uint8_t*>(realloc(loc->localFrame, size_t(size)));
                if (grown == nullptr) {
                    if (XeloStdoutEnabled())
                        printf("XeloToHost_Request: error allocating %d bytes of memory\n", int(size));
                    result = 12;  // the entry stays busy
                    ready = false;
                } else {
                    if (XeloStdoutEnabled())
                        printf("please report: local buf resize %d -> %d\n", int(loc->localFrameSize), int(size));
                    loc->localFrame = grown;
                    loc->localFrameSize = int32_t(size);
                }
            }
            if (ready) {
                uint8_t* header = h.headerPresent ? base + h.headerOffset : nullptr;
                if (header != nullptr) {
                    PutLE32(header + 4, h.frameCounter);
                    header[8] = h.lastPiece;
                    PutLE32(header + 31, h.totalLength);
                }
                if (header != nullptr && entry->segments == 0) {
                    SendTcpRequest(c, header, h.headerLength, true);
                } else {
                    int32_t at = 0;
                    if (header != nullptr) {
                        memcpy(loc->localFrame, header, size_t(h.headerLength));
                        at = h.headerLength;
                    }
                    for (int i = 0; i < entry->segments; ++i) {
                        memcpy(loc->localFrame + at, base + entry->segment[i].offset, size_t(entry->segment[i].length));
                        at += entry->segment[i].length;
                    }
                    SendTcpRequest(c, loc->localFrame, at, true);
                }
                FinishEntry(buffer, entry);
            }
        }
    }
    // Report a change of the send link.
    HostLinkConnection* link = s->connection;
    bool announce = false;
    if (link->sendChanged.load()) {
        announce = c->connected != 0;
        link->sendChanged.store(0);
        Note(c, XELO_PREFIX_INFO, "%s", announce ? "SEND: connection to host established" : "SEND: connection to host closed");
    }
    if (result == 0) result = c->errorCode;
    SendNote notes[kNotes];
    const int32_t n = TakeNotes(c, notes);
    pthread_mutex_unlock(&s->lock);

    if (announce) XeloSendPathNotification(s->workDir);
    PrintNotes(notes, n);
    return result;
}

int XeloToFile_Request(int, int location, int, int* out, TargetRequestEntry* entry) {
    if (out != nullptr) *out = -1;
    if (gSend == nullptr) return 2;
    if (entry == nullptr || !entry->busy.load(std::memory_order_acquire)) return 0;
    SendLocation* loc = LocationAt(location);
    uint8_t* buffer = loc ? EntryBuffer(loc, entry) : nullptr;
    if (buffer == nullptr || !StretchesValid(entry, false)) {
        ERR("XeloToFile_Request: entry of client %d names no data", int(entry->client));
        FinishEntry(nullptr, entry);
        return 0;
    }
    ClientDataPrefix* prefix = reinterpret_cast<ClientDataPrefix*>(buffer);
    const uint8_t* base = buffer + XELO_SEND_PREFIX;
    OpenFile* of = OpenFileOf(prefix->fileHandle);
    FILE* f = of != nullptr ? of->file : nullptr;
    if (of != nullptr && entry->file.command != XELO_FILE_OPEN) NoteCut(of);
    switch (entry->file.command) {
        case XELO_FILE_OPEN:
            if (OpenRequestedFile(location, prefix, entry) != 0) {
                if (FILE* old = FileOf(prefix->fileHandle)) {  // the writes that follow must not reach it
                    fclose(old);
                    ForgetFile(prefix->fileHandle);
                }
                prefix->fileHandle = XELO_FILE_HANDLE_FAILED;
            }
            break;
        case XELO_FILE_WRITE:
            if (f == nullptr) break;
            for (int i = 0; i < entry->segments && of != nullptr; ++i) {
                const size_t n = size_t(entry->segment[i].length);
                if (n > 0 && fwrite(base + entry->segment[i].offset, 1, n, f) != n) {
                    FileFailed(prefix, "Write to", errno);
                    of = nullptr;
                }
            }
            if (of != nullptr) NoteWritten(of);
            // a MAT-file's frame ends with the piece that releases its buffer
            if (of != nullptr && entry->release == 1 && of->matColumnBytes > 0)
                if (const int err = CountWrittenColumns(f, of); err != 0) FileFailed(prefix, "Write to", err);
            break;
        case XELO_FILE_SEEK:
            if (f != nullptr) {
                const int origin = entry->file.seekOrigin;
                if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END)
                    FileFailed(prefix, "Seek in", EINVAL);
                else if (fseek(f, entry->file.seekOffset, origin) != 0)
                    FileFailed(prefix, "Seek in", errno);
            }
            break;
        case XELO_FILE_FLUSH:
            if (f != nullptr && fflush(f) != 0) FileFailed(prefix, "Flush of", errno);
            break;
        case XELO_FILE_CLOSE:
            if (f != nullptr) {
                // What stdio still holds is written here: on a full disk
                // this is where a small file fails.
                if (fflush(f) != 0) {
                    FileFailed(prefix, "Close of", errno);
                    break;
                }
                char shown[sizeof prefix->filePath];
                XeloShownText(prefix->filePath, shown, sizeof shown);
                char lost[sizeof shown + 160];
                const bool wasLost = LostAtClose(of, shown, lost, sizeof lost);
                const int kept = KeepDescriptor(of);
                if (fclose(f) != 0) {
                    FileFailed(prefix, "Close of", errno, true, kept);
                    break;
                }
                if (kept >= 0) close(kept);
                ForgetFile(prefix->fileHandle);
                prefix->fileHandle = 0;
                if (entry->messageLevel >= global_print_level)
                    XeloPrintDebug(XELO_PREFIX_INFO, Tag(), "Close file done (%s)", shown);
                if (wasLost) WARN("%s", lost);
            }
            break;
        default:
            ERR("XeloToFile_Request: unknown file command %d", entry->file.command);
            break;
    }
    FinishEntry(buffer, entry);
    return 0;
}

void XeloToHost_Close(void) {
    HostSendInterface* s = gSend;
    if (s == nullptr || s->protocol != 1) return;
    pthread_mutex_lock(&s->lock);
    TcpSendStop(&s->ctx);
    pthread_mutex_unlock(&s->lock);
}

void XeloToFile_Close(void) {
    HostSendInterface* s = gSend;
    if (s == nullptr) return;
    for (int i = 0; i < kFileSlots; ++i) {
        FILE* f = gFiles[i].file;
        if (f == nullptr) continue;
        const OpenFile of = gFiles[i];
        gFiles[i].file = nullptr;
        XeloOwnFile_Closed(i);
        if (fflush(f) != 0) {
            EndFailedFile(&of, f, "Close of", errno, false);
            continue;
        }
        const int kept = KeepDescriptor(&of);
        if (fclose(f) != 0) {
            EndFailedFile(&of, nullptr, "Close of", errno, true, kept);
        } else if (kept >= 0) {
            close(kept);
        }
    }
    pthread_mutex_lock(&s->namesLock);
    for (int i = 0; i < 2; ++i) {
        SendLocation* loc = s->locations[i];
        if (loc == nullptr) continue;
        free(loc->fileNames);
        loc->fileNames = nullptr;
        loc->fileNameCapacity = 0;
        loc->fileNameCount = 0;
        loc->fileNamesDropped = 0;
    }
    pthread_mutex_unlock(&s->namesLock);
}

int XeloToHost_LastErr(char* text) {
    HostSendInterface* s = gSend;
    if (s == nullptr) return 0;
    pthread_mutex_lock(&s->lock);
    if (text != nullptr) snprintf(text, kErrorTextSize, "%s", s->ctx.errorText);
    const int err = s->ctx.errorCode;
    pthread_mutex_unlock(&s->lock);
    return err;
}

int XeloToHost_GetTcpPort(void) {
    HostSendInterface* s = gSend;
    if (s == nullptr) return -1;
    pthread_mutex_lock(&s->lock);
    const int port = atoi(s->ctx.port);
    pthread_mutex_unlock(&s->lock);
    return port;
}

uint32_t XeloToHost_LostFrames(void) {
    return (gSend != nullptr && gSend->connection != nullptr) ? gSend->connection->framesLost.load() : 0;
}

// ---- Names from the host ------------------------------------------------------------------

const char* XeloHostNameRefusal(const char* name, char* shown, size_t size) {
    auto control = [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; };
    const char* why = nullptr;
    for (const char* p = name; *p; ++p)
        if (control(*p)) why = "a control character is not allowed in a name";
    for (const char* p = name; *p && why == nullptr;) {
        const char* end = strchr(p, '/');
        const size_t n = end ? size_t(end - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') why = "'..' is not allowed in a path";
        if (!end) break;
        p = end + 1;
    }
    if (shown != nullptr) XeloShownText(name, shown, size);
    return why;
}

// ---- Send thread --------------------------------------------------------------------------

long SendThread_Start(int priority) {
    HostSendInterface* s = gSend;
    if (s == nullptr || s->locations[XELO_LOCATION_THREAD] == nullptr) return -1;
    int policy = SCHED_OTHER;
    struct sched_param param;
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) policy = SCHED_OTHER;
    s->stopRequest.store(0);
    s->threadInit.store(0);
    s->exited.store(0);
    pthread_t t = VeBeginThread2(HostSendThread, s, 16000, priority, policy);
    if (t == VE_THREAD_FAILED) {
        s->exited.store(1);
        return -1;
    }
    // The thread opens its destinations; the port is known once it has.
    const uint64_t limit = uint64_t(s->debug ? 60000 : 5000) * 1000000u;
    const uint64_t t0 = PlatNowNs();
    while (s->threadInit.load(std::memory_order_acquire) == 0 && PlatNowNs() - t0 < limit) PlatSleepMs(1);
    if (s->threadInit.load(std::memory_order_acquire) != 1) return -1;
    return long(t);
}

int SendThread_Stop(int seconds) {
    HostSendInterface* s = gSend;
    if (s == nullptr || s->exited.load(std::memory_order_acquire)) return 1;
    s->stopRequest.store(1, std::memory_order_release);
    s->locations[XELO_LOCATION_THREAD]->postedWake.fetch_add(1, std::memory_order_release);
    const uint64_t limit = uint64_t(seconds > 0 ? seconds : 0) * 1000000000u;
    const uint64_t t0 = PlatNowNs();
    while (!s->exited.load(std::memory_order_acquire) && PlatNowNs() - t0 < limit) PlatSleepMs(10);
    if (!s->exited.load(std::memory_order_acquire)) {
        ERR("Send Thread did not stop in time: its memory stays allocated");
        return 0;
    }
    if (s->hostLocation == XELO_LOCATION_THREAD) XeloToHost_Close();
    if (s->fileLocation == XELO_LOCATION_THREAD) XeloToFile_Close();
    return 1;
}

int XeloHostSend_InSendThread(void) { return tInSendThread ? 1 : 0; }

int IsTcpSendDone(void) { return 1; }

int XeloHostSend_Loop(int) {
    HostSendInterface* s = gSend;
    if (s == nullptr) return 0;
    SendLocation* loc = s->locations[XELO_LOCATION_THREAD];
    HostLinkConnection* link = s->connection;
    const bool servesHost = s->hostLocation == XELO_LOCATION_THREAD;
    for (;;) {
        // (The wake-ups of file entries served during a wait may be taken
        // before they are counted.)
        while (int32_t(loc->postedWake.load(std::memory_order_acquire) -
                       loc->takenWake.load(std::memory_order_relaxed)) <= 0)
            PlatSleepMs(1);
        loc->takenWake.fetch_add(1, std::memory_order_relaxed);

        if (s->stopRequest.load(std::memory_order_acquire)) {
            // Drain what is still posted, then drop the link.
            for (int p = 1; p >= 0; --p) {
                TargetRequestQueue* q = loc->queue[p];
                for (int32_t n = 0; q != nullptr && n < q->capacity && QueueHasWork(q); ++n) PerformNext(q);
            }
            if (servesHost && link->sendConnected.load()) {
                pthread_mutex_lock(&s->lock);
                DropSendLink(&s->ctx, true);
                pthread_mutex_unlock(&s->lock);
                XeloToHost_Request(0, XELO_LOCATION_THREAD, 0, nullptr, nullptr);  // reports it
            }
            return 0;
        }
        if (servesHost && link->sendNotice.exchange(0)) {
            s->noticesServed++;
            XeloToHost_Request(0, XELO_LOCATION_THREAD, 0, nullptr, nullptr);
            continue;
        }
        // Priority 1 before 0. Notices raised together are served by one
        // wake-up: the others find nothing to do. A wake-up that nothing
        // explains is a fault.
        if (QueueHasWork(loc->queue[1])) {
            PerformNext(loc->queue[1]);
        } else if (QueueHasWork(loc->queue[0])) {
            PerformNext(loc->queue[0]);
        } else if (s->noticesServed != link->sendNoticesRaised.load(std::memory_order_acquire)) {
            s->noticesServed++;
        } else {
            if (XeloStdoutEnabled()) {
                printf("*** Handle target request loop: please report internal error 1\n");
                fflush(stdout);
            }
            loc->unexplainedWake.fetch_add(1, std::memory_order_release);
        }
    }
}

// ---- File names ---------------------------------------------------------------------------

int HSI_SaveFileName(int location, const char* path, int32_t value, int modeLetter) {
    SendLocation* loc = LocationAt(location);
    if (loc == nullptr || path == nullptr) return 12;
    char kept[XELO_SEND_FILE_PATH];
    snprintf(kept, sizeof kept, "%s", path);  // the path as an entry holds it
    pthread_mutex_lock(&gSend->namesLock);
    // One entry a path, oldest first: a path opened again leaves its place,
    // and a full list lets its oldest name go.
    int32_t from = -1;
    for (int32_t i = 0; i < loc->fileNameCount && from < 0; ++i)
        if (strcmp(loc->fileNames[i].path, kept) == 0) from = i;
    if (from < 0 && loc->fileNameCount >= XELO_SEND_FILE_NAMES_MAX) {
        from = 0;
        loc->fileNamesDropped++;
    }
    if (from >= 0) {
        memmove(&loc->fileNames[from], &loc->fileNames[from + 1],
                sizeof(SendFileName) * size_t(loc->fileNameCount - from - 1));
        loc->fileNameCount--;
    }
    if (loc->fileNameCount >= loc->fileNameCapacity) {
        int32_t capacity = loc->fileNameCapacity + XELO_SEND_FILE_NAMES_STEP;
        if (capacity > XELO_SEND_FILE_NAMES_MAX) capacity = XELO_SEND_FILE_NAMES_MAX;
        SendFileName* grown =
            static_cast<SendFileName*>(realloc(loc->fileNames, sizeof(SendFileName) * size_t(capacity)));
        if (grown == nullptr) {
            pthread_mutex_unlock(&gSend->namesLock);
            return 12;
        }
        loc->fileNames = grown;
        loc->fileNameCapacity = capacity;
    }
    SendFileName* entry = &loc->fileNames[loc->fileNameCount++];
    memcpy(entry->path, kept, sizeof kept);
    entry->modeLetter = modeLetter;
    entry->value = value;
    pthread_mutex_unlock(&gSend->namesLock);
    XeloSendFileName(path, uint8_t(modeLetter), value);
    return 0;
}

int32_t HSI_FileNameCount(int location) {
    SendLocation* loc = LocationAt(location);
    if (loc == nullptr) return 0;
    pthread_mutex_lock(&gSend->namesLock);
    const int32_t n = loc->fileNameCount;
    pthread_mutex_unlock(&gSend->namesLock);
    return n;
}

int32_t HSI_FileNamesDropped(int location) {
    SendLocation* loc = LocationAt(location);
    if (loc == nullptr) return 0;
    pthread_mutex_lock(&gSend->namesLock);
    const int32_t n = loc->fileNamesDropped;
    pthread_mutex_unlock(&gSend->namesLock);
    return n;
}

int HSI_GetFileName(int location, int32_t index, SendFileName* out) {
    SendLocation* loc = LocationAt(location);
    if (loc == nullptr || out == nullptr) return 2;
    pthread_mutex_lock(&gSend->namesLock);
    const bool found = index >= 0 && index < loc->fileNameCount;
    if (found) *out = loc->fileNames[index];
    pthread_mutex_unlock(&gSend->namesLock);
    return found ? 0 : 2;
}
