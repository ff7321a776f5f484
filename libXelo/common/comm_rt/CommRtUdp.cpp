// The UDP transport (kind 5) between subsystems on different machines: one
// numbered datagram per message (16-byte header, data, 3 ignored bytes); a
// receive thread stores arriving data in a ring of three slots per receive
// peer and answers retransmission requests from the copies of the last three
// datagrams sent to each send peer; the per-step receive takes the expected
// message from the ring and asks for it again when it does not come in time.
// Hazards: each ring slot has one atomic state (free, filling, full, reading)
// shared by one producer (the thread) and one consumer (the step loop); only
// datagrams of the right length from the node map's address of a known node
// are stored, anything else is warned about and skipped; sequence numbers
// compare across their wrap. The tables and buffers the receive thread works
// on are freed only once it has ended: a close or a failed set-up that cannot
// end it in time leaves them to the next set-up, which waits for the thread
// and frees them, or refuses while it still runs.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "CommRt.h"
#include "XeloBytes.h"
#include "XeloComm.h"
#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloNodeMap.h"
#include "XeloPrint.h"
#include "XeloSemaphores.h"
#include "plat/clock.h"
#include "plat/realtime.h"

#define TAG_FILE "commrt_udp"

// The datagram header (all fields little-endian, read and written through
// XeloBytes.h), then the data, then 3 bytes the receiver ignores.
enum : uint32_t {
    UDP_HDR_SOURCE = 2,
    UDP_HDR_CODE = 4,
    UDP_HDR_LENGTH = 8,
    UDP_HDR_SEQUENCE = 12,
    UDP_HEADER = 16,
    UDP_OVERHEAD = 19,  // header and the 3 trailing bytes
    UDP_MAX_DATA = 1459,
};
enum : uint16_t { UDP_CODE_DATA = 0, UDP_CODE_REQUEST = 1, UDP_CODE_STOP = 2 };

namespace {

// States of a ring slot.
enum : int { SLOT_FREE = 0, SLOT_FILLING = 1, SLOT_FULL = 2, SLOT_READING = 3 };

struct UdpSlot {
    uint8_t* buffer;  // dataLength + 19 bytes
    std::atomic<int> state;
};

struct UdpPeer {
    uint16_t readSlot;
    uint16_t storeSlot;
    UdpSlot slots[3];
    VeSem arrivals;
    uint32_t dataLength;
    sockaddr_in address;
    uint16_t firstPending;
    uint16_t peer;
    uint32_t sequence;
    uint32_t highestStored;
    std::mutex lock;  // send: the copy slots
};

struct UdpTable {
    int32_t count;
    UdpPeer* peers;
};

UdpTable pUdpSends;
UdpTable pUdpRecvs;
bool udpInitDone = false;
bool verbose = false;
int sendSock = 0;
std::atomic<int> recvSock{0};
std::atomic<int> recvPort{0};
int recvTimeout = 1000;
uint32_t udpMaxSendSize = 0;
uint32_t udpMaxRecvSize = 0;
uint8_t* pSendBuf = nullptr;
uint8_t* pRecvBuf = nullptr;
std::atomic<int> udpSig{0};
std::atomic<int> threadEnded{1};
std::atomic<int> threadFailed{0};
// The tables and buffers of a set-up whose receive thread had not ended at
// its close (or at its failed start): still the thread's, freed by the next set-up.
bool udpLeftOver = false;

inline uint16_t Get16(const uint8_t* p) { return XeloGetField<uint16_t>(p, 0); }
inline uint32_t Get32(const uint8_t* p) { return XeloGetField<uint32_t>(p, 0); }
inline void Put16(uint8_t* p, uint16_t v) { XeloPutField<uint16_t>(p, 0, v); }
inline void Put32(uint8_t* p, uint32_t v) { XeloPutField<uint32_t>(p, 0, v); }

// a later than b, across the wrap
inline bool Later(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

void Fail(int32_t status) { XeloSetErrorStatus(status, "CommRtInitUdp"); }

void Header(uint8_t* h, uint16_t code, uint32_t length, uint32_t sequence) {
    Put16(h, 0);
    Put16(h + UDP_HDR_SOURCE, uint16_t(XeloLogicalNode));
    Put16(h + UDP_HDR_CODE, code);
    Put16(h + 6, 0);
    Put32(h + UDP_HDR_LENGTH, length);
    Put32(h + UDP_HDR_SEQUENCE, sequence);
}

// The peer's address from the node map (port 0 until the node table). 0 or 5.
int Resolve(UdpPeer* p) {
    const char* text = GetIpAddrFromLogNode(p->peer > logNodeMax ? p->peer - logNodeMax : p->peer);
    if (!text) {
        XELO_ERR("CommRtInitUdp: cannot get IP address of logical node %d.", p->peer);
        Fail(14);
        return 5;
    }
    memset(&p->address, 0, sizeof p->address);
    p->address.sin_family = AF_INET;
    if (inet_pton(AF_INET, text, &p->address.sin_addr) == 1) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &res) != 0 || !res) {
        XELO_ERR("CommRtInitUdp: could not resolve IP address %s", text);
        Fail(14);
        return 5;
    }
    p->address.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}

int FillTable(UdpTable* t, XferList* list, bool send) {
    t->peers = new (std::nothrow) UdpPeer[list->numXfers ? list->numXfers : 1]();
    if (!t->peers) {
        Fail(23);
        return 5;
    }
    t->count = 0;
    for (uint16_t i = 0; i < list->numXfers; i++) {
        UdpPeer* p = &t->peers[t->count++];
        const CommRtBlkList* b = CommRtBlocks(list->xfers[i]);
        p->dataLength = b ? b->total : 0;
        p->peer = list->xfers[i]->peer;
        if (Resolve(p) != 0) return 5;
        if (p->dataLength > UDP_MAX_DATA) {
            if (send) {
                XELO_ERR("CommRtInitUdp: size of packet sent to logical node %d (%d bytes) is bigger than max size "
                         "allowed by UDP (%d bytes).\n\tReduce number of signals or use another communication medium.\n",
                         p->peer, int(p->dataLength), int(UDP_MAX_DATA));
            } else {
                XELO_ERR("CommRtInitUdp: size of packet received from logical node %hu (%d bytes) is bigger than max "
                         "size allowed by UDP (%d bytes).\n\tReduce number of signals or use another communication "
                         "medium.\n",
                         p->peer, int(p->dataLength), int(UDP_MAX_DATA));
            }
            Fail(10);
            return 5;
        }
        for (UdpSlot& s : p->slots) {
            s.buffer = static_cast<uint8_t*>(calloc(1, p->dataLength + UDP_OVERHEAD));
            if (!s.buffer) {
                Fail(23);
                return 5;
            }
            (void)PlatPrefault(s.buffer, p->dataLength + UDP_OVERHEAD);  // the ring's pages present before a run
            s.state.store(SLOT_FREE);
        }
        if (!send) {
            p->firstPending = 1;
            VeSemInit(&p->arrivals, 0, 1);
        }
    }
    return 0;
}

UdpPeer* Find(UdpTable* t, int peer) {
    for (int32_t i = 0; i < t->count; i++)
        if (t->peers[i].peer == peer) return &t->peers[i];
    return nullptr;
}

bool SameHost(const sockaddr_in& from, const UdpPeer* p) { return from.sin_addr.s_addr == p->address.sin_addr.s_addr; }

void SendTo(const uint8_t* d, size_t n, const sockaddr_in& to) {
    sendto(sendSock, d, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Code 1: repeat a stored copy to the send peer that asks.
void Repeat(const uint8_t* h, const sockaddr_in& from) {
    const uint16_t source = Get16(h + UDP_HDR_SOURCE);
    const uint32_t wanted = Get32(h + UDP_HDR_SEQUENCE);
    UdpPeer* p = Find(&pUdpSends, source);
    if (!p || !SameHost(from, p)) {
        XELO_WARN("CommRtRecvUdpThread: got request to repeat last transmission to unknown logical node %d", source);
        return;
    }
    std::lock_guard<std::mutex> g(p->lock);
    for (UdpSlot& s : p->slots) {
        if (Get16(s.buffer + UDP_HDR_CODE) == UDP_CODE_DATA && Get32(s.buffer + UDP_HDR_LENGTH) &&
            Get32(s.buffer + UDP_HDR_SEQUENCE) == wanted) {
            SendTo(s.buffer, p->dataLength + UDP_OVERHEAD, p->address);
            XELO_INFO(1, "CommRtRecvUdpThread: repeated transmission %lu to logical node %hu as requested",
                      (unsigned long)wanted, source);
            return;
        }
    }
    XELO_INFO(1, "CommRtRecvUdpThread: repeat requested but data not available (requested = %lu, stored = %lu, %lu)",
              (unsigned long)wanted, (unsigned long)Get32(p->slots[0].buffer + UDP_HDR_SEQUENCE),
              (unsigned long)Get32(p->slots[1].buffer + UDP_HDR_SEQUENCE));
}

// Code 0: store a data datagram of n bytes in the ring of its peer.
void Store(const uint8_t* d, size_t n, const sockaddr_in& from) {
    const uint16_t source = Get16(d + UDP_HDR_SOURCE);
    const uint32_t length = Get32(d + UDP_HDR_LENGTH);
    const uint32_t seq = Get32(d + UDP_HDR_SEQUENCE);
    UdpPeer* p = Find(&pUdpRecvs, source);
    if (!p || !SameHost(from, p)) {
        XELO_WARN("CommRtRecvUdpThread: received packet from unknown logical node %d", source);
        return;
    }
    if (length != p->dataLength || n < size_t(UDP_HEADER) + length) {
        XELO_WARN("CommRtRecvUdpThread: packet of %lu bytes from logical node %hu announces %lu data bytes, "
                  "expected %lu: skipped",
                  (unsigned long)n, source, (unsigned long)length, (unsigned long)p->dataLength);
        return;
    }
    if (verbose)
        XELO_INFO(1, "CommRtRecvUdpThread: received packet #%lu, expected packet #%lu, curr read buf %hu, curr store "
                  "buf %hu, log node %hu",
                  (unsigned long)seq, (unsigned long)(p->highestStored + 1), p->readSlot, p->storeSlot, source);
    if (seq != p->highestStored + 1)
        XELO_INFO(1, "CommRtRecvUdpThread: out of sequence packet, expecting %lu, got %lu from logical node %hu",
                  (unsigned long)(p->highestStored + 1), (unsigned long)seq, source);
    if (Later(seq, p->highestStored)) p->highestStored = seq;
    int chosen = -1;
    for (int round = 0; round <= 20 && chosen < 0; round++) {
        if (round > 0) {
            if (round == 1 && verbose)
                XELO_INFO(1, "CommRtRecvUdpThread: all bufs occupied, waiting for buf %d", int(p->storeSlot));
            PlatSleepMs(1);
        }
        for (int k = 0; k < 3 && chosen < 0; k++) {
            const int idx = (p->storeSlot + k) % 3;
            int expected = SLOT_FREE;
            if (p->slots[idx].state.compare_exchange_strong(expected, SLOT_FILLING, std::memory_order_acquire)) {
                chosen = idx;
            } else if (verbose && round == 0) {
                XELO_INFO(1, "CommRtRecvUdpThread: buffer %d occupied", idx);
            }
        }
    }
    if (chosen < 0) {
        XELO_INFO(1, "RecvUdpThread got %d bytes from node %hu, timedout because buffer not ready, packet %lu",
                  int(length), source, (unsigned long)seq);
        return;
    }
    if (verbose && chosen != p->storeSlot)
        XELO_INFO(1, "CommRtRecvUdpThread: curr store buf %hu occupied, storing in %d instead, recvd from logical node %hu",
                  p->storeSlot, chosen, source);
    UdpSlot& s = p->slots[chosen];
    memcpy(s.buffer, d, UDP_HEADER + length);
    s.state.store(SLOT_FULL, std::memory_order_release);
    VeSemPost(&p->arrivals);
    p->storeSlot = uint16_t((chosen + 1) % 3);
    if (verbose)
        XELO_INFO(1, "CommRtRecvUdpThread: stored packet %lu in buf %d (curr store now %hu)", (unsigned long)seq, chosen,
                  p->storeSlot);
}

void* CommRtRecvUdpThread(void*) {
    uint16_t port = 0;
    const int sock = XeloOpenUdpSock("0.0.0.0:0", &port);
    if (sock < 0) {
        XELO_ERR("CommRtRecvUdpThread: couldn't create UDP socket");
        XeloSetErrorStatus(10, "CommRtRecvUdpThread");
        udpSig.store(1);
        threadFailed.store(1);
        threadEnded.store(1);
        return nullptr;
    }
    recvPort.store(port);
    recvSock.store(sock);
    XELO_INFO(3, "CommRtRecvUdpThread receiving on port %d", int(port));
    while (udpSig.load() == 0) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = recvfrom(sock, pRecvBuf, udpMaxRecvSize, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR) {
                XELO_INFO(3, "CommRtRecvUdpThread killed: errno = %d", errno);
                if (udpSig.load() == 0) continue;  // a signal meant for the process: go on
            } else {
                XELO_ERR("CommRtRecvUdpThread : receive error, errno = %d", errno);
            }
            udpSig.store(1);
            break;
        }
        if (n < ssize_t(UDP_HEADER)) {
            XELO_WARN("CommRtRecvUdpThread: datagram of %d bytes skipped", int(n));
            continue;
        }
        const uint16_t source = Get16(pRecvBuf + UDP_HDR_SOURCE);
        const uint16_t code = Get16(pRecvBuf + UDP_HDR_CODE);
        if (code == UDP_CODE_STOP && udpSig.load() != 0 && source == XeloLogicalNode &&
            from.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
            XELO_INFO(3, "CommRtRecvUdpThread: done");
            break;
        }
        if (code == UDP_CODE_REQUEST) {
            Repeat(pRecvBuf, from);
        } else if (code == UDP_CODE_DATA) {
            Store(pRecvBuf, size_t(n), from);
        } else {
            XELO_WARN("CommRtRecvUdpThread: unknown packet code received from logical node %d", source);
        }
    }
    recvSock.store(0);
    XeloCloseUdpSock(sock);
    XELO_INFO(3, "CommRtRecvUdpThread : exit (normal)");
    threadEnded.store(1);
    return nullptr;
}

int StartThread(void) {
    int policy = 0;
    sched_param sp{};
    int prio = pthread_getschedparam(pthread_self(), &policy, &sp) == 0 ? sp.sched_priority + 1 : 11;
    if (prio < 11 && policy == SCHED_OTHER) prio = 11;
    const int maxRr = sched_get_priority_max(SCHED_RR);
    if (prio > maxRr) prio = maxRr;
    XELO_INFO(3, "CommRtUdpThread  priority set %d -> %d", sp.sched_priority, prio);
    threadEnded.store(0);
    threadFailed.store(0);
    // the stack is at least 64 KiB, committed at creation
    if (VeBeginThread2(CommRtRecvUdpThread, nullptr, 65536, prio, SCHED_RR) == VE_THREAD_FAILED) {
        threadEnded.store(1);
        XELO_ERR("CommRtInitUdp: Error starting thread CommRtRecvUdpThread (%s)", strerror(errno));
        Fail(26);
        return 5;
    }
    // bounded: a thread that cannot bind its socket says so
    const uint64_t deadline = PlatNowNs() + 10000000000u;
    while (recvSock.load() == 0 || recvPort.load() == 0) {
        if (threadFailed.load() || PlatNowNs() >= deadline) {
            if (!threadFailed.load()) {
                XELO_ERR("CommRtInitUdp: the receive thread did not bind its socket");
                Fail(10);
            }
            udpSig.store(1);
            return 5;
        }
        PlatSleepMs(50);
    }
    return 0;
}

void FreeTable(UdpTable* t) {
    for (int32_t i = 0; i < t->count; i++)
        for (UdpSlot& s : t->peers[i].slots) free(s.buffer);
    delete[] t->peers;
    t->peers = nullptr;
    t->count = 0;
}

}  // namespace

// Frees the tables and buffers of the last set-up.
static void FreeAll(void) {
    FreeTable(&pUdpSends);
    FreeTable(&pUdpRecvs);
    free(pSendBuf);
    free(pRecvBuf);
    pSendBuf = pRecvBuf = nullptr;
    udpLeftOver = false;
}

// Waits up to ms (platform clock) for the receive thread to end. True when it has.
static bool WaitThreadEnded(uint64_t ms) {
    const uint64_t deadline = PlatNowNs() + ms * 1000000u;
    while (!threadEnded.load() && PlatNowNs() < deadline) PlatSleepMs(10);
    return threadEnded.load() != 0;
}

// Frees what the last set-up took once its receive thread has ended, or
// leaves it to the next set-up while the thread may still use it.
static void FreeOnceEnded(void) {
    if (threadEnded.load())
        FreeAll();
    else
        udpLeftOver = true;
}

// Releases what a failed set-up took.
static void Unwind(void) {
    if (sendSock > 0) XeloCloseUdpSock(sendSock);
    sendSock = 0;
    FreeOnceEnded();
}

// Before a set-up: the receive thread of an earlier one that had not ended
// is asked again to end and waited for (2 s, as a close waits), and what it
// used is freed. 0, or 5 while it still runs (its tables are left alone).
static int EndEarlierThread(void) {
    if (!udpLeftOver) return 0;
    udpSig.store(1);
    const int s = recvSock.load();
    if (s > 0) shutdown(s, SHUT_RDWR);  // wakes its reception
    if (!WaitThreadEnded(2000)) {
        XELO_ERR("CommRtInitUdp: the receive thread of the previous set-up has not ended");
        Fail(26);
        return 5;
    }
    FreeAll();
    return 0;
}

static int InitUdp(XferList* sendList, XferList* recvList, uint16_t* udpPortOut) {
    const char* v = getenv("COMMRT_UDP_VERBOSE");
    verbose = v && strcasecmp(v, "ON") == 0;
    XeloStartup();
    sendSock = XeloOpenUdpSock(nullptr, nullptr);
    if (sendSock < 0) {
        sendSock = 0;
        XELO_ERR("CommRtInitUdp: error opening UDP socket");
        Fail(10);
        return 5;
    }
    const char* d = getenv("XELO_DEBUG");
    recvTimeout = d && strcmp(d, "ON") == 0 ? 10000 : 1000;
    udpMaxSendSize = udpMaxRecvSize = 0;
    if (sendList) {
        if (FillTable(&pUdpSends, sendList, true) != 0) return 5;
        for (int32_t i = 0; i < pUdpSends.count; i++)
            if (pUdpSends.peers[i].dataLength + 20 > udpMaxSendSize) udpMaxSendSize = pUdpSends.peers[i].dataLength + 20;
    }
    if (recvList && udpMaxSendSize < UDP_OVERHEAD) udpMaxSendSize = UDP_OVERHEAD + 1;
    if (udpMaxSendSize) {
        pSendBuf = static_cast<uint8_t*>(calloc(1, udpMaxSendSize));
        if (!pSendBuf) {
            Fail(23);
            return 5;
        }
        (void)PlatPrefault(pSendBuf, udpMaxSendSize);  // written by the step
    }
    recvSock.store(0);
    recvPort.store(0);
    if (!recvList) {
        if (udpPortOut) *udpPortOut = 0;
        udpInitDone = true;
        return 0;
    }
    if (FillTable(&pUdpRecvs, recvList, false) != 0) return 5;
    for (int32_t i = 0; i < pUdpRecvs.count; i++)
        if (pUdpRecvs.peers[i].dataLength + 20 > udpMaxRecvSize) udpMaxRecvSize = pUdpRecvs.peers[i].dataLength + 20;
    // room for any datagram of this transport, so a longer one is seen as such
    if (udpMaxRecvSize < UDP_MAX_DATA + 20) udpMaxRecvSize = UDP_MAX_DATA + 20;
    pRecvBuf = static_cast<uint8_t*>(calloc(1, udpMaxRecvSize));
    if (!pRecvBuf) {
        Fail(23);
        return 5;
    }
    (void)PlatPrefault(pRecvBuf, udpMaxRecvSize);
    udpSig.store(0);
    if (StartThread() != 0) return 5;
    if (udpPortOut) *udpPortOut = uint16_t(recvPort.load());
    udpInitDone = true;
    return 0;
}

int CommRtInitUdp(XferList* sendList, XferList* recvList, uint16_t* udpPortOut) {
    if (udpInitDone || (!sendList && !recvList)) return 0;
    if (EndEarlierThread() != 0) return 5;
    const int rc = InitUdp(sendList, recvList, udpPortOut);
    if (rc != 0) Unwind();
    return rc;
}

void CommRtUdpSetNodeAddresses(const void* table) {
    if (!table) return;
    const uint8_t* t = static_cast<const uint8_t*>(table);
    const uint16_t n = Get16(t);
    for (uint16_t i = 0; i < n; i++) {
        const uint8_t* e = t + 2 + 10 * size_t(i);
        const uint16_t node = Get16(e);
        const uint16_t port = Get16(e + 2);
        for (int32_t k = 0; k < pUdpSends.count; k++) {
            if (pUdpSends.peers[k].peer != node) continue;
            pUdpSends.peers[k].address.sin_port = htons(port);
            XELO_INFO(1, "CommRtUdpSetNodeAddresses: send to node %hu will use port %d", node, int(port));
        }
        for (int32_t k = 0; k < pUdpRecvs.count; k++)
            if (pUdpRecvs.peers[k].peer == node) pUdpRecvs.peers[k].address.sin_port = htons(port);
    }
}

int CommRtRecvPrepUdp(int peer, void** context, CommRtXferFunc* xferFunc) {
    UdpPeer* p = Find(&pUdpRecvs, peer);
    if (!p) {
        XELO_ERR("CommRtRecvPrepUdp : cannot find logical node %d.", peer);
        XeloSetErrorStatus(14, "CommRtRecvPrepUdp");
        return 22;
    }
    p->sequence = 1;
    *context = p;
    *xferFunc = CommRtRecvUdp;
    return 0;
}

int CommRtSendPrepUdp(int peer, void** context, CommRtXferFunc* xferFunc) {
    UdpPeer* p = Find(&pUdpSends, peer);
    if (!p) {
        XELO_ERR("CommRtSendPrepUdp : cannot find logical node %d.", peer);
        XeloSetErrorStatus(14, "CommRtSendPrepUdp");
        return 22;
    }
    p->sequence = 0;
    *context = p;
    *xferFunc = CommRtSendUdp;
    return 0;
}

int CommRtBufPrepUdp(void* context, CommRtBlkList* dataDescr, int, void** xferArg1, void** xferArg2) {
    UdpPeer* p = static_cast<UdpPeer*>(context);
    const uint32_t total = dataDescr ? dataDescr->total : 0;
    if (total > p->dataLength) {
        XELO_ERR("CommRtBufPrepUdp : need buffer of %d, but %d were allocated.", int(total), int(p->dataLength));
        XeloSetErrorStatus(2, "CommRtBufPrepUdp");
        return 7;
    }
    *xferArg1 = dataDescr;
    *xferArg2 = nullptr;
    return 0;
}

int CommRtSendUdp(void* context, void* blockList, void*) {
    UdpPeer* p = static_cast<UdpPeer*>(context);
    const CommRtBlkList* l = static_cast<const CommRtBlkList*>(blockList);
    uint8_t* to = pSendBuf + UDP_HEADER;
    for (uint16_t i = 0; l && i < l->count; i++) {
        memcpy(to, l->blocks[i].data, l->blocks[i].length);
        to += l->blocks[i].length;
    }
    const uint32_t total = l ? l->total : 0;
    p->sequence++;
    Header(pSendBuf, UDP_CODE_DATA, total, p->sequence);
    const size_t size = size_t(total) + UDP_OVERHEAD;
    {
        std::lock_guard<std::mutex> g(p->lock);
        memcpy(p->slots[p->storeSlot].buffer, pSendBuf, size);
        p->storeSlot = uint16_t((p->storeSlot + 1) % 3);
    }
    int failed = 0;
    for (int attempt = 0; attempt < 2500; attempt++) {
        const ssize_t n = sendto(sendSock, pSendBuf, size, 0, reinterpret_cast<const sockaddr*>(&p->address),
                                 sizeof p->address);
        if (n == ssize_t(size)) {
            if (failed > 1) XELO_INFO(2, "CommRtSendUdp: took %d tries to send to logical node %d", failed, p->peer);
            return 0;
        }
        if (n < 0 && errno != ENOSPC && errno != ENOBUFS) {
            const int e = errno;
            XELO_ERR("Couldn't send message to logical node %d\nData length = %lu", p->peer, (unsigned long)size);
            XeloSetErrorStatus(22, "CommRtSendUdp");
            return e;
        }
        failed++;
        if (failed == 51) XELO_WARN("Over 50 tries sending message to logical node %d", p->peer);
        if (failed >= 51) PlatSleepMs(1);
    }
    XELO_ERR("Couldn't send message to logical node %d\nData length = %lu", p->peer, (unsigned long)size);
    XeloSetErrorStatus(22, "CommRtSendUdp");
    return 5;
}

// Scatters the message of ring slot idx (taken for reading) into the blocks,
// frees the slot and expects the next message.
static void Deliver(UdpPeer* p, const CommRtBlkList* l, int idx) {
    UdpSlot& s = p->slots[idx];
    const uint8_t* from = s.buffer + UDP_HEADER;
    for (uint16_t i = 0; l && i < l->count; i++) {
        memcpy(l->blocks[i].data, from, l->blocks[i].length);
        from += l->blocks[i].length;
    }
    s.state.store(SLOT_FREE, std::memory_order_release);
    p->firstPending = 0;
    p->sequence++;
    p->readSlot = uint16_t((idx + 1) % 3);
}

// The expected message when it already waits in the ring (it came while an
// earlier one was repeated, its arrival taken by that receive): true when
// delivered. Waiting for a further arrival first would hold it back until the
// peer's next message came, one exchange late, and lockstep peers would slip
// by a step for every repaired loss.
static bool TakeStored(UdpPeer* p, const CommRtBlkList* l) {
    for (int k = 0; k < 3; k++) {
        const int idx = (p->readSlot + k) % 3;
        int expected = SLOT_FULL;
        if (!p->slots[idx].state.compare_exchange_strong(expected, SLOT_READING, std::memory_order_acquire)) continue;
        if (Get32(p->slots[idx].buffer + UDP_HDR_SEQUENCE) == p->sequence) {
            Deliver(p, l, idx);
            return true;
        }
        p->slots[idx].state.store(SLOT_FULL, std::memory_order_release);
    }
    return false;
}

// One pass's wait on the peer's arrivals, at most recvTimeout: XeloWait's
// result. A signal that neither stops the run nor ends it (a child's end,
// the watchdog's among them, which the step loop serves between passes;
// not a reset or the task threads' release) says nothing about the link: the
// pass waits on for the rest of its time, so that a silent peer still ends
// in the time-out, not in a failed wait.
static int WaitArrival(UdpPeer* p) {
    const uint64_t end = PlatNowNs() + uint64_t(recvTimeout) * 1000000u;
    for (;;) {
        const uint64_t now = PlatNowNs();
        const int w = XeloWait(&p->arrivals, now < end ? int((end - now + 999999u) / 1000000u) : 0);
        if (w != 2 || errno != EINTR || GBLbuf.stop.load() != 0 || XeloExecState.load() == XELO_STATE_RESET ||
            baseSig.load() != 0)
            return w;
    }
}

int CommRtRecvUdp(void* context, void* blockList, void*) {
    UdpPeer* p = static_cast<UdpPeer*>(context);
    const CommRtBlkList* l = static_cast<const CommRtBlkList*>(blockList);
    if (TakeStored(p, l)) return 0;
    int requests = 0;
    for (;;) {
        const int w = WaitArrival(p);
        if (GBLbuf.stop.load() != 0) {
            udpSig.store(1);
            XELO_INFO(1, "CommRtRecvUdp returns EINTR");
            return 4;
        }
        if (w != 0 && w != 1) {
            if (XeloExecState.load() == 5) {
                XELO_INFO(2, "CommRtRecvUdp: was blocked on MultiReceive (from logical node %hu) during Reset command",
                          p->peer);
            } else {
                XELO_ERR("CommRtRecvUdp: error waiting for packet from logical node %hu", p->peer);
                XeloSetErrorStatus(17, "CommRtRecvUdp");
            }
            return 5;
        }
        int later = 0, highest = -1;
        uint32_t highestSeq = 0;
        for (int k = 0; k < 3; k++) {
            const int idx = (p->readSlot + k) % 3;
            UdpSlot& s = p->slots[idx];
            int expected = SLOT_FULL;
            if (!s.state.compare_exchange_strong(expected, SLOT_READING, std::memory_order_acquire)) continue;
            const uint32_t seq = Get32(s.buffer + UDP_HDR_SEQUENCE);
            if (seq == p->sequence) {
                Deliver(p, l, idx);
                return 0;
            }
            if (Later(seq, p->sequence)) {
                s.state.store(SLOT_FULL, std::memory_order_release);  // kept for later
                later++;
                if (highest < 0 || Later(seq, highestSeq)) {
                    highest = idx;
                    highestSeq = seq;
                }
                if (verbose)
                    XELO_INFO(1, "CommRtRecvUdp: received out of sequence packet (future) from logical node %hu: "
                              "saving packet for later (expecting %lu  got %lu)",
                              p->peer, (unsigned long)p->sequence, (unsigned long)seq);
            } else {
                s.state.store(SLOT_FREE, std::memory_order_release);  // an old one: dropped
                if (verbose)
                    XELO_INFO(1, "CommRtRecvUdp: received out of sequence packet (past) from logical node %hu: "
                              "dropping packet (expecting %lu  got %lu)",
                              p->peer, (unsigned long)p->sequence, (unsigned long)seq);
            }
        }
        // Only a pass that waited a whole recvTimeout in silence counts towards
        // giving up. A pass woken by a datagram that was no news (a duplicate,
        // or a repeat of a message already delivered, leaves one post too many)
        // neither counts nor asks: the message may simply not be sent yet. A
        // later message shows a loss and is asked for at once, uncounted.
        const bool silent = w == 1;
        if (later == 0 && (!silent || p->firstPending)) continue;
        if (silent && requests == 11) {
            XELO_ERR("CommRtRecvUdp: timeout waiting for packet from logical node %hu expired, Stopping.", p->peer);
            XeloSetErrorStatus(31, "CommRtRecvUdp");
            return 11;
        }
        if (silent && later == 3) {
            int expected = SLOT_FULL;
            if (p->slots[highest].state.compare_exchange_strong(expected, SLOT_FREE))
                XELO_INFO(1, "CommRtRecvUdp: freeing buffer %d, had packet %lu, currently at buf %hu", highest,
                          (unsigned long)highestSeq, p->readSlot);
        }
        uint8_t req[UDP_OVERHEAD] = {};
        Header(req, UDP_CODE_REQUEST, 0, p->sequence);
        SendTo(req, sizeof req, p->address);
        char addr[32];
        snprintf(addr, sizeof addr, "%s", inet_ntoa(p->address.sin_addr));
        XELO_INFO(1, "CommRtRecvUdp: timeout waiting for packet %lu from logical node %hu, sending retry request to %s:%hu",
                  (unsigned long)p->sequence, p->peer, addr, ntohs(p->address.sin_port));
        if (silent) requests++;
    }
}

void CommRtCloseUdp(void) {
    if (!udpInitDone) return;
    udpSig.store(1);
    if (recvSock.load() != 0) {
        uint8_t stop[UDP_OVERHEAD] = {};
        Header(stop, UDP_CODE_STOP, 0, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        self.sin_port = htons(uint16_t(recvPort.load()));
        SendTo(stop, sizeof stop, self);
    }
    if (!WaitThreadEnded(1500)) {
        const int s = recvSock.load();
        if (s > 0) shutdown(s, SHUT_RDWR);  // wakes its reception
        WaitThreadEnded(500);
    }
    XeloCloseUdpSock(sendSock);
    sendSock = 0;
    udpInitDone = false;
    FreeOnceEnded();
}
