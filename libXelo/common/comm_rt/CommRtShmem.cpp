// The shared-memory transport (kind 4): one named region "S%d_R%d_%d_mem" per
// connection and direction between two subsystems of one machine, holding
// one message; the lower logical node creates it, the other opens it. The
// sender and the receiver hand the slot back and forth through two
// process-shared 8-byte semaphores or, in polling mode, two flags they spin
// on. Hazards: every wait also ends on the stop flag (4) and on a peer that
// no longer runs (its process id in the machine's registry, checked once a
// second: error status 31, result 11); a paused peer may wait for ever.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CommRt.h"
#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloNodeMap.h"
#include "XeloPrint.h"
#include "XeloSemaphores.h"
#include "XeloSharedMem.h"
#include "plat/clock.h"

#define TAG_FILE "commrt_shmem"

// The region of one connection, shared by the two processes.
struct ShmemSlot {
    uint32_t dataLength;  // written by the creator, last
    uint32_t reserved4;
    VeSem available;      // a message is waiting (starts at 0)
    VeSem done;           // the slot is free (starts at 1)
    uint32_t ready;       // polling: 1 when a message is waiting
    uint32_t free;        // polling: 1 when the slot may be written
    // the message follows (dataLength bytes), then 8 reserved bytes
};
static_assert(sizeof(ShmemSlot) == 32, "the message starts at offset 32");
static_assert(offsetof(ShmemSlot, dataLength) == 0 && offsetof(ShmemSlot, available) == 8 &&
                  offsetof(ShmemSlot, done) == 16 && offsetof(ShmemSlot, ready) == 24 &&
                  offsetof(ShmemSlot, free) == 28,
              "ShmemSlot offsets");
enum : uint32_t { SHMEM_OVERHEAD = 40 };  // header and the reserved tail

namespace {

// The transport's record of one connection (process memory).
struct ShmemConn {
    int32_t peer;      // the connection's peer as registered
    int32_t polling;   // 1 polling, 0 semaphores
    ShmemSlot* region;
    VeSem* available;  // semaphore mode only
    VeSem* done;
    int32_t fd;        // of the shared-memory object; -1 when none
    size_t mapped;     // bytes mapped
    int32_t peerPid;   // the peer's process, once found in the registry
    char name[64];
};

struct ShmemTable {
    int32_t count;
    ShmemConn* conns;
};

ShmemTable gSends;
ShmemTable gRecvs;

int ReducedPeer(int peer) { return peer > logNodeMax ? peer - logNodeMax : peer; }

uint32_t LoadLength(ShmemSlot* s) { return std::atomic_ref<uint32_t>(s->dataLength).load(std::memory_order_acquire); }

int RendezvousLimitMs(void) {
    const char* d = getenv("XELO_DEBUG");
    return d && strcmp(d, "ON") == 0 ? 600000 : 15000;
}

void Fail(int32_t status, const char* source) { XeloSetErrorStatus(status, source); }

// Opens an existing region: retries every 200 ms until the limit (a region
// whose creator no longer runs is never joined), then waits until its
// length is non-zero, or equal to need when need is not 0; maps it whole.
// 0; 1 could not open; 2 the length does not fit (*found holds it).
int OpenRegion(ShmemConn* c, uint32_t need, uint64_t deadline, uint32_t* found) {
    void* head = XELO_SHMEM_FAILED;
    int fd = -1;
    for (;;) {
        head = XeloShMemInit(c->name, sizeof(ShmemSlot), &fd, 0);
        if (head != XELO_SHMEM_FAILED || PlatNowNs() >= deadline) break;
        PlatSleepMs(200);
    }
    if (head == XELO_SHMEM_FAILED) return 1;
    ShmemSlot* s = static_cast<ShmemSlot*>(head);
    uint32_t len = LoadLength(s);
    while ((need ? len != need : len == 0) && PlatNowNs() < deadline) {
        PlatSleepMs(200);
        len = LoadLength(s);
    }
    munmap(head, sizeof(ShmemSlot));
    *found = len;
    struct stat st;
    const size_t size = size_t(len) + SHMEM_OVERHEAD;
    if ((need ? len != need : len == 0) || fstat(fd, &st) != 0 || st.st_size < off_t(size)) {
        close(fd);
        return 2;
    }
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        close(fd);
        return 1;
    }
    c->region = static_cast<ShmemSlot*>(m);
    c->mapped = size;
    c->fd = fd;
    return 0;
}

// Fills one record (steps 3.1 to 3.5 and 4). 0 or 5.
int SetUp(ShmemConn* c, const RtConn* conn, bool send, uint64_t deadline) {
    c->peer = conn->peer;
    c->fd = -1;
    const int own = XeloLogicalNode;
    const int reduced = ReducedPeer(c->peer);
    if (send) {
        snprintf(c->name, sizeof c->name, "S%d_R%d_%d_mem", own, c->peer, XeloInstanceId);
    } else if (c->peer <= logNodeMax) {
        snprintf(c->name, sizeof c->name, "S%d_R%d_%d_mem", c->peer, own, XeloInstanceId);
    } else {
        snprintf(c->name, sizeof c->name, "S%d_R%d_%d_mem", reduced, own + logNodeMax, XeloInstanceId);
    }
    const CommRtBlkList* b = CommRtBlocks(conn);
    const uint32_t total = b ? b->total : 0;
    const bool creator = own < reduced;
    if (creator) {
        int fd = -1;
        void* m = XeloShMemInit(c->name, size_t(total) + SHMEM_OVERHEAD, &fd, 1);
        if (m == XELO_SHMEM_FAILED) {
            XELO_ERR("CommRtInitShmem : cannot create shared memory named %s, size %d.", c->name, int(total));
            Fail(1, "CommRtInitShmem");
            return 5;
        }
        c->region = static_cast<ShmemSlot*>(m);
        c->mapped = size_t(total) + SHMEM_OVERHEAD;
        c->fd = fd;
    } else {
        uint32_t found = 0;
        const int rc = OpenRegion(c, send ? total : 0, deadline, &found);
        if (rc == 1 || (rc == 2 && !send)) {
            XELO_ERR("CommRtInitShmem : could not open shared memory %s", c->name);
            Fail(1, "CommRtInitShmem");
            return 5;
        }
        if (rc == 2) {
            XELO_ERR("CommRtInitShmem : opening shared memory %s initialized to length %d, need %d", c->name,
                     int(found), int(total));
            Fail(1, "CommRtInitShmem");
            return 5;
        }
    }
    // 3.4 the mode: the QZR test concerns the receiving subsystem
    c->polling = XeloCommrtPollingMode || GetQzrSettingForLogicalNode(send ? c->peer : own) ? 1 : 0;
    XELO_INFO(1, send ? "useFlag %d to send to logical node %d" : "useFlag %d to recv from logical node %d",
              c->polling, c->peer);
    // 3.5
    ShmemSlot* s = c->region;
    if (c->polling) {
        // Only the creator sets the flags, before it publishes the length: an
        // opener that cleared them could lose a message its creator had
        // already sent (in auto-run mode no barrier keeps them apart).
        if (creator) {
            std::atomic_ref<uint32_t>(s->ready).store(0, std::memory_order_release);
            std::atomic_ref<uint32_t>(s->free).store(1, std::memory_order_release);
        }
    } else {
        c->available = &s->available;
        c->done = &s->done;
        if (creator) {
            VeSemInit(c->available, 1, 0);
            VeSemInit(c->done, 1, 1);
        }
    }
    // published last: an opener that sees the length sees the rest set
    if (creator) std::atomic_ref<uint32_t>(s->dataLength).store(total, std::memory_order_release);
    return 0;
}

int InitTable(ShmemTable* t, XferList* list, bool send, uint64_t deadline) {
    if (!list) return 0;
    t->conns = static_cast<ShmemConn*>(calloc(list->numXfers ? list->numXfers : 1, sizeof(ShmemConn)));
    if (!t->conns) {
        Fail(23, "CommRtInitShmem");
        return 5;
    }
    t->count = 0;
    for (uint16_t i = 0; i < list->numXfers; i++) {
        ShmemConn* c = &t->conns[t->count++];
        if (SetUp(c, list->xfers[i], send, deadline) != 0) return 5;
    }
    return 0;
}

ShmemConn* Find(ShmemTable* t, int peer) {
    for (int32_t i = 0; i < t->count; i++)
        if (t->conns[i].peer == peer) return &t->conns[i];
    return nullptr;
}

int Prep(ShmemTable* t, const char* name, int peer, void** context, CommRtXferFunc* xferFunc, CommRtXferFunc f) {
    ShmemConn* c = Find(t, peer);
    if (!c) {
        XELO_ERR("%s : cannot find logical node %d.", name, peer);
        Fail(14, name);
        return 22;
    }
    *context = c;
    *xferFunc = f;
    return 0;
}

bool StopSet(void) { return GBLbuf.stop.load() != 0; }

// The once-a-second test of a wait: 1 when the peer's process has ended.
// Every subsystem is in the registry before the barrier that precedes the
// first transfer, so a peer no entry holds any more has left it on its way
// out, perhaps before this side first looked for its process.
bool PeerDead(ShmemConn* c) {
    if (c->peerPid <= 0) c->peerPid = XeloRtPidOfLogicalNode(ReducedPeer(c->peer), XeloInstanceId);
    if (c->peerPid <= 0) return XeloRtLogicalNodeListed(ReducedPeer(c->peer)) == 0;
    return !testOneProc(c->peerPid);
}

int DeadPeer(ShmemConn* c, const char* source) {
    if (c->peerPid > 0)
        XELO_ERR("%s: logical node %d stopped running (process %d)", source, ReducedPeer(c->peer), int(c->peerPid));
    else
        XELO_ERR("%s: logical node %d stopped running (no longer registered)", source, ReducedPeer(c->peer));
    Fail(31, source);
    return 11;
}

// Waits for one token of sem in 1 s slices. 0 taken; 4 the stop flag or a
// failed wait; 11 the peer has ended.
int WaitSem(ShmemConn* c, VeSem* sem, const char* source) {
    for (;;) {
        const int r = XeloWait(sem, 1000);
        if (r == 0) return 0;
        if (r != 1 || StopSet()) return 4;
        if (PeerDead(c)) return DeadPeer(c, source);
    }
}

// Spins until *flag is not 0, then clears it. 0; 4 the stop flag; 11 the
// peer has ended (looked at about once a second).
int Spin(ShmemConn* c, uint32_t* flag, const char* source) {
    std::atomic_ref<uint32_t> f(*flag);
    uint64_t nextCheck = 0;
    unsigned turns = 0;
    while (f.load(std::memory_order_acquire) == 0) {
        if (StopSet()) return 4;
        if ((++turns & 1023u) == 0) {
            const uint64_t now = PlatNowNs();
            if (nextCheck == 0) nextCheck = now + 1000000000u;
            if (now >= nextCheck) {
                if (PeerDead(c)) return DeadPeer(c, source);
                nextCheck = now + 1000000000u;
            }
        }
    }
    f.store(0, std::memory_order_relaxed);
    return 0;
}

void CloseTable(ShmemTable* t) {
    for (int32_t i = 0; i < t->count; i++) {
        ShmemConn* c = &t->conns[i];
        // the name goes first: a creator's lock lives on the descriptor
        if (c->name[0]) {
            char objName[sizeof c->name + 1];
            snprintf(objName, sizeof objName, "/%s", c->name);
            shm_unlink(objName);
        }
        if (c->region) munmap(c->region, c->mapped);
        if (c->fd >= 0) close(c->fd);
    }
    free(t->conns);
    t->conns = nullptr;
    t->count = 0;
}

}  // namespace

int CommRtInitShmem(XferList* sendList, XferList* recvList) {
    const uint64_t deadline = PlatNowNs() + uint64_t(RendezvousLimitMs()) * 1000000u;
    if (XeloCommrtPollingMode) XELO_INFO(3, "Using QZR mode for RT comm by shared memory");
    if (InitTable(&gSends, sendList, true, deadline) != 0) return 5;
    if (InitTable(&gRecvs, recvList, false, deadline) != 0) return 5;
    return 0;
}

int CommRtRecvPrepShmem(int peer, void** context, CommRtXferFunc* xferFunc) {
    return Prep(&gRecvs, "CommRtRecvPrepShmem", peer, context, xferFunc, CommRtRecvShmem);
}

int CommRtSendPrepShmem(int peer, void** context, CommRtXferFunc* xferFunc) {
    return Prep(&gSends, "CommRtSendPrepShmem", peer, context, xferFunc, CommRtSendShmem);
}

int CommRtBufPrepShmem(void* context, CommRtBlkList* dataDescr, int, void** xferArg1, void** xferArg2) {
    ShmemConn* c = static_cast<ShmemConn*>(context);
    const uint32_t total = dataDescr ? dataDescr->total : 0;
    // the data length the region was mapped with: the word in the region may
    // have been rewritten by the peer since, the mapping has not grown
    const uint32_t length = uint32_t(c->mapped - SHMEM_OVERHEAD);
    if (total > length) {
        XELO_ERR("CommRtBufPrepShmem : need buffer of %d, but %d were allocated.", int(total), int(length));
        Fail(2, "CommRtBufPrepShmem");
        return 7;
    }
    *xferArg1 = dataDescr;
    *xferArg2 = reinterpret_cast<uint8_t*>(c->region) + sizeof(ShmemSlot);
    return 0;
}

int CommRtSendShmem(void* context, void* blockList, void* dataArea) {
    ShmemConn* c = static_cast<ShmemConn*>(context);
    const CommRtBlkList* l = static_cast<const CommRtBlkList*>(blockList);
    int rc = c->polling ? Spin(c, &c->region->free, "CommRtSendShmem") : WaitSem(c, c->done, "CommRtSendShmem");
    if (rc != 0) return rc;
    uint8_t* to = static_cast<uint8_t*>(dataArea);
    for (uint16_t i = 0; l && i < l->count; i++) {
        memcpy(to, l->blocks[i].data, l->blocks[i].length);
        to += l->blocks[i].length;
    }
    if (c->polling) {
        std::atomic_ref<uint32_t>(c->region->ready).store(1, std::memory_order_release);
    } else {
        VeSemPost(c->available);
    }
    return 0;
}

int CommRtRecvShmem(void* context, void* blockList, void* dataArea) {
    ShmemConn* c = static_cast<ShmemConn*>(context);
    const CommRtBlkList* l = static_cast<const CommRtBlkList*>(blockList);
    int rc = c->polling ? Spin(c, &c->region->ready, "CommRtRecvShmem")
                        : WaitSem(c, c->available, "CommRtRecvShmem");
    if (rc == 4 && StopSet()) XELO_INFO(1, "CommRtRecvShmem returns EINTR");
    if (rc != 0) return rc;
    const uint8_t* from = static_cast<const uint8_t*>(dataArea);
    for (uint16_t i = 0; l && i < l->count; i++) {
        memcpy(l->blocks[i].data, from, l->blocks[i].length);
        from += l->blocks[i].length;
    }
    if (c->polling) {
        std::atomic_ref<uint32_t>(c->region->free).store(1, std::memory_order_release);
    } else {
        VeSemPost(c->done);
    }
    return 0;
}

int CommRtMultiRecvShmem(const XferList* xferList) {
    for (uint16_t i = 0; xferList && i < xferList->numXfers; i++) {
        RtConn* conn = xferList->xfers[i];
        const int rc = CommRtRecvShmem(CommRtPointer(conn->context), CommRtPointer(conn->xferArg1),
                                       CommRtPointer(conn->xferArg2));
        if (rc != 0) return rc;
    }
    return 0;
}

void CommRtCloseShmem(void) {
    CloseTable(&gSends);
    CloseTable(&gRecvs);
}
