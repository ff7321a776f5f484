// Lumeric PCI link boards on cables shared between processes.
// Stands in for the board: per port a 1024-word send window, count and header
// registers whose header write sends the packet, an input FIFO whose next
// packet the count read takes into the receive window, the high-priority
// word (code-254 words build the far end's id), control, monitoring and the
// two status words; the board's configuration, interrupt status (bits 15-23
// clear on read), set/clear mask and time base, and the port-0 DMA ring
// written entry by entry. A board is machine-wide: its state lives in a
// shared memory of the machine's /dev/shm ("/plat_lumeric_<device>_<index>"),
// so several processes drive one board; the process that wrote the DMA
// address does the DMA (its arena holds the ring), and every process raises
// its own line for the board's interrupt events (a thread per process and
// board, which also moves the time base, counted from the clock). A cable is
// a file outside /dev/shm mapped by both ends: a robust lock, and per
// direction a packet ring, a high-priority ring, the id words and a futex
// word; the process that plugged a board's end holds an open-file-description
// lock on its byte, and an end whose lock is free reads as down on the other.
// A chain of modules is a cable in the board's memory whose far end answers.
// Hazards: the board lock is always taken before a cable lock; registers are
// reached only through the window accessors; an end stays held only while
// the process that plugged it runs.
#include "plat/lumeric_model.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "internal.h"
#include "plat/clock.h"
#include "plat/irq.h"
#include "plat/mem.h"
#include "plat/pci.h"
#include "plat/shm.h"

uint32_t velumeric_nextEntryOffset(uint32_t entry, uint32_t count, uint32_t ringBytes) {
    uint64_t next = uint64_t(entry) + 8u + 4u * uint64_t(count);
    if (next + 4104u > ringBytes) return 0;
    return uint32_t(next);
}

namespace {

// ---- The cable file --------------------------------------------------------------------
constexpr uint32_t kMagic = 0x4C554D31u;  // "LUM1"
constexpr uint32_t kRing = 32;
constexpr uint32_t kHpRing = 64;

struct CablePacket {
    uint32_t header;
    uint32_t words;  // data words plus the trailing word
    uint32_t data[PLAT_LUMERIC_WINDOW_WORDS];
};
struct CableDir {  // toward one end
    uint32_t head, tail;     // packets: taken at head, put at tail
    uint32_t hpHead, hpTail;
    uint32_t futex;
    uint32_t idLow, idHigh;  // the far end's id as its slices landed
    uint32_t idSlices;       // bit i: slice i landed
    uint32_t hp[kHpRing];
    CablePacket ring[kRing];
};
struct CableFile {
    uint32_t magic;
    uint32_t size;
    uint8_t endLock[8];  // bytes 8 and 9: the ends' locks
    uint32_t pulled;     // set from outside (PlatLumericCablePull): both ends read as down
    pthread_mutex_t lock;
    CableDir dir[2];
};
constexpr off_t kEndLockOffset = offsetof(CableFile, endLock);

// ---- Registers ----------------------------------------------------------------------
enum : uint32_t {
    R_COUNT = 0x1000, R_HEADER = 0x1004, R_HP = 0x1008, R_CONTROL = 0x100C, R_MONITOR = 0x1010,
    R_MONITOR2 = 0x1014, R_STATUS1 = 0x1018, R_STATUS2 = 0x101C, R_ID_LOW = 0x102C, R_ID_HIGH = 0x1030,
    R_CONFIG = 0x1040, R_INTSTATUS = 0x1044, R_INTMASK = 0x104C, R_TBPERIOD = 0x1050, R_TBCONTROL = 0x1058,
    R_BOARDINDEX = 0x20000, R_DMAADDR = 0x20120, R_DMASIZE = 0x20124, R_DMAPOS = 0x20128,
    R_DMACONTROL = 0x2013C, R_MARKER = 0x23124,
};
constexpr uint32_t kDmaOn = 1u << 16;
constexpr uint32_t kIntDma = 1u << 15;

// A port as the board keeps it (in the board's shared memory).
struct Port {
    int end = -1;   // 0 or 1
    bool down = false;
    uint32_t out[PLAT_LUMERIC_WINDOW_WORDS] = {};
    uint32_t outCount = 0;
    uint32_t in[PLAT_LUMERIC_WINDOW_WORDS] = {};
    uint32_t inWords = 0, inHeader = 0, inCount = 0;
    uint32_t control = 0;
    int crcNext = 0;
    bool countFault = false;
    uint32_t countValue = 0;
    uint32_t seenPackets = 0;  // FIFO packets already signalled
    uint32_t seenHp = 0;       // high-priority words already signalled
    bool incompleteNext = false;  // the next ring entry is announced but never completed
    uint32_t overflow = 0;        // latched overflow flags (bits 4-9 of the second status word)
    unsigned long sent = 0;
    int chain = 0;        // modules on the port's chain (its cable lives in the board's memory)
    bool silent = false;  // the chain's modules answer nothing
};

// The board's state, machine-wide: a shared memory that every process driving
// the board maps.
constexpr uint32_t kBoardMagic = 0x4C42524Fu;
struct BoardRegs {
    uint32_t magic;
    uint16_t device;
    uint8_t ports, boardIndex;
    pthread_mutex_t lock;
    Port port[PLAT_LUMERIC_PORTS];
    uint32_t intStatus;  // latched bits 15-23 and the time base
    uint32_t intMask;
    uint32_t tbPeriod, tbControl, marker;
    uint64_t tbNextNs;  // the time base's next event (0: not running)
    uint32_t dmaAddr, dmaSize, dmaControl, dmaWrite;
    uint32_t dmaOwner;   // the process that wrote the DMA address does the DMA
    uint32_t irqSeq;     // raised with every interrupt event, for the other processes
    unsigned long dmaEntries;
    CableFile chainCable[PLAT_LUMERIC_PORTS];
};

// What one process holds of a port: its mapping of the cable.
struct Link {
    std::string path;
    int fd = -1;
    CableFile* cable = nullptr;
};

}  // namespace

struct PlatLumericBoard {
    BoardRegs* r = nullptr;
    int shmFd = -1;
    Link link[PLAT_LUMERIC_PORTS];
    uint32_t seenSeq = 0;
    int index = 0;
    uint16_t device = 0;
    uint8_t irq = 0;
    uint8_t boardIndex = 0;
    uint8_t ports = 0;
    bool extended = false, dma = false, indexRegister = false;
    uint64_t windowPhys = 0;
    uint32_t windowBytes = 0;
    unsigned devfunc = 0;
    std::thread thread;
    std::atomic<bool> stop{false};
    int64_t dmaPosNext = -1;  // PlatLumericDmaPositionNext's offset, -1: none
    uint32_t statusStuck = 0;  // PlatLumericStatusStuck's bits
};

namespace {

struct DevSpec {
    uint16_t device;
    bool dma, extended, indexRegister;
};
const DevSpec kDevices[] = {
    {0x0F, false, false, false}, {0x10, false, false, false}, {0x11, false, false, false},
    {0x17, false, false, true},  {0x1A, false, false, true},  {0x1B, true, true, false},
    {0x1E, true, true, false},   {0x1F, true, true, false},   {0x20, true, true, false},
    {0x26, true, true, false},
};

std::mutex gBoardsLock;
int gNextIndex = 0;
// The boards of this process, for finding a port's link from the port.
constexpr int kMaxBoards = 32;
std::atomic<PlatLumericBoard*> gBoards[kMaxBoards];

Link& L(const Port& p) {
    for (auto& slot : gBoards) {
        PlatLumericBoard* b = slot.load(std::memory_order_acquire);
        if (b && b->r && &p >= b->r->port && &p < b->r->port + PLAT_LUMERIC_PORTS) return b->link[&p - b->r->port];
    }
    static Link none;
    return none;
}

void BoardLockRaw(PlatLumericBoard* b) {
    PlatSharedMutexLock(&b->r->lock);
}
void BoardUnlockRaw(PlatLumericBoard* b) { pthread_mutex_unlock(&b->r->lock); }
struct BoardLock {
    PlatLumericBoard* b;
    explicit BoardLock(PlatLumericBoard* board) : b(board) { BoardLockRaw(b); }
    ~BoardLock() { BoardUnlockRaw(b); }
    BoardLock(const BoardLock&) = delete;
    BoardLock& operator=(const BoardLock&) = delete;
};

std::mutex gTraceLock;
std::vector<PlatLumericAccess> gTrace;
size_t gTraceCap = 0, gTraceCount = 0;
std::atomic<bool> gTracing{false};

void Trace(PlatLumericBoard* b, uint32_t off, uint32_t value) {
    if (!gTracing.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> g(gTraceLock);
    if (!gTracing.load()) return;
    gTraceCount++;
    if (gTrace.size() < gTraceCap) gTrace.push_back(PlatLumericAccess{off, 1, uint8_t(b->index), 0, value});
}

void CableLock(CableFile* c) {
    PlatSharedMutexLock(&c->lock);
}
void CableUnlock(CableFile* c) { pthread_mutex_unlock(&c->lock); }

bool EndHeld(int fd, int end) {  // another open file holds the end
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kEndLockOffset + end;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

void Wake(CableDir& d) {
    std::atomic_ref<uint32_t>(d.futex).fetch_add(1, std::memory_order_release);
    PlatFutexWake(&d.futex, 4, true);
}

bool Plug(Port& p) {
    int fd = open(L(p).path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;  // byte 0: creation and the choice of end are serialised on it
    if (fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
        close(fd);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && st.st_size < off_t(sizeof(CableFile))) ok = PlatShmReserve(fd, sizeof(CableFile)) == 0;
    void* m = ok ? mmap(nullptr, sizeof(CableFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (m == MAP_FAILED) ok = false;
    CableFile* c = static_cast<CableFile*>(m);
    if (ok && c->magic != kMagic) {
        memset(c, 0, offsetof(CableFile, dir));
        PlatSharedMutexInit(&c->lock);
        for (auto& d : c->dir) memset(&d, 0, offsetof(CableDir, ring));
        c->size = sizeof(CableFile);
        c->magic = kMagic;
    }
    int end = -1;
    for (int e = 0; ok && e < 2 && end < 0; e++) {
        if (EndHeld(fd, e)) continue;
        struct flock el = {};
        el.l_type = F_WRLCK;
        el.l_whence = SEEK_SET;
        el.l_start = kEndLockOffset + e;
        el.l_len = 1;
        if (fcntl(fd, F_OFD_SETLK, &el) == 0) end = e;
    }
    if (end >= 0) Wake(c->dir[1 - end]);  // the far end sees this one come up
    fl.l_type = F_UNLCK;
    fcntl(fd, F_OFD_SETLK, &fl);
    if (!ok || end < 0) {
        if (m != MAP_FAILED) munmap(m, sizeof(CableFile));
        close(fd);
        return false;
    }
    L(p).fd = fd;
    L(p).cable = c;
    p.end = end;
    return true;
}

// A chain of modules: a cable in the board's memory whose far end answers.
bool PlugChain(PlatLumericBoard* b, int i, int modules) {
    CableFile* c = &b->r->chainCable[i];
    memset(c, 0, offsetof(CableFile, dir));
    PlatSharedMutexInit(&c->lock);
    for (auto& d : c->dir) memset(&d, 0, offsetof(CableDir, ring));
    c->magic = kMagic;
    c->size = sizeof(CableFile);
    b->link[i].cable = c;
    b->link[i].fd = -1;
    b->r->port[i].end = 0;
    b->r->port[i].chain = modules;
    return true;
}

// Maps the cable of a port that another process of the machine plugged.
bool AttachCable(PlatLumericBoard* b, int i) {
    Port& p = b->r->port[i];
    Link& l = b->link[i];
    if (p.chain) {
        l.cable = &b->r->chainCable[i];
        return true;
    }
    if (p.end < 0 || l.path.empty()) return true;  // unplugged
    int fd = open(l.path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    void* m = mmap(nullptr, sizeof(CableFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        close(fd);
        return false;
    }
    l.fd = fd;
    l.cable = static_cast<CableFile*>(m);
    return true;
}

void Unplug(Port& p) {
    if (!L(p).cable) return;
    if (p.chain) {  // the chain stays with the board's memory
        L(p).cable = nullptr;
        return;
    }
    Wake(L(p).cable->dir[1 - p.end]);
    munmap(L(p).cable, sizeof(CableFile));
    close(L(p).fd);  // drops the end's lock (when this process holds it)
    L(p).cable = nullptr;
    L(p).fd = -1;  // the board keeps its end: other processes may still drive it
}

bool Pulled(const CableFile* c) {
    return std::atomic_ref<const uint32_t>(c->pulled).load(std::memory_order_acquire) != 0;
}
bool Linked(const Port& p) { return L(p).cable && (p.end == 0 || p.end == 1) && !p.down && !Pulled(L(p).cable); }
bool FarUp(const Port& p) { return Linked(p) && (p.chain || EndHeld(L(p).fd, 1 - p.end)); }
CableDir& Toward(Port& p) { return L(p).cable->dir[p.end]; }   // what reaches this end
CableDir& Away(Port& p) {                                    // what this end sends
    return (p.control & 2u) ? L(p).cable->dir[p.end] : L(p).cable->dir[1 - p.end];
}

uint32_t Trailing(const uint32_t* data, uint32_t n) {  // the link's trailing word
    uint32_t s = 0x5A5A0000u ^ n;
    for (uint32_t i = 0; i < n; i++) s = (s << 5 | s >> 27) ^ data[i];
    return s;
}

// Puts a packet from node src toward the board (the chain's cable lock held).
void ChainPut(CableDir& d, uint32_t header, const uint32_t* data, uint32_t n) {
    if (d.tail - d.head >= kRing || n >= PLAT_LUMERIC_WINDOW_WORDS) return;
    CablePacket& k = d.ring[d.tail % kRing];
    k.header = header;
    if (n) memcpy(k.data, data, n * 4u);
    k.data[n] = Trailing(data, n);
    k.words = n + 1;
    d.tail++;
}

// What the chain's modules answer to one packet: the board's own broadcast
// comes back; identification requests get a descriptor-5 reply per module
// (nodes 1 to N); echo packets (descriptor 9) come back from the node;
// requests (descriptor 0) get their responses.
void ChainAnswer(Port& p, uint32_t header, const uint32_t* data, uint32_t n) {
    uint32_t node = header & 0x3Fu, desc = (header >> 12) & 0x3Fu;
    CableDir& d = L(p).cable->dir[0];
    CableLock(L(p).cable);
    if (node == 63) ChainPut(d, header, data, n);
    if (!p.silent) {
        for (uint32_t m = 1; m <= uint32_t(p.chain); m++) {
            if (node != 63 && node != m) continue;
            uint32_t from = m << 6;
            if (desc == 1 && node == 63) {
                uint32_t id[2] = {0xEDDDu | 1u << 16 | 7u << 21, 1u | m << 16 | 1u << 21};
                ChainPut(d, from | 5u << 12, id, 2);
            } else if (desc == 9) {
                ChainPut(d, from | 9u << 12, data, n);
            } else if (desc == 0) {
                uint32_t out[PLAT_LUMERIC_WINDOW_WORDS];
                uint32_t w = 0;
                for (uint32_t i = 0; i < n;) {
                    uint32_t h = data[i], code = h >> 28, size = (h >> 20) & 0xFFu, addr = h & 0x7FFFFu;
                    if (code == 1 && w + 1 + size < PLAT_LUMERIC_WINDOW_WORDS - 1) {  // read: code 3
                        out[w++] = 3u << 28 | size << 20 | addr;
                        for (uint32_t j = 0; j < size; j++) out[w++] = addr + j;
                        i += 1;
                        continue;
                    }
                    if (code == 2 && !(h & (1u << 19)) && w + 1 < PLAT_LUMERIC_WINDOW_WORDS - 1)
                        out[w++] = 4u << 28 | addr;  // write acknowledged
                    if (code == 7 && w + 2 < PLAT_LUMERIC_WINDOW_WORDS - 1) {
                        out[w++] = 7u << 28 | 1u << 20 | addr;
                        out[w++] = 0;
                    }
                    i += (code == 1 ? 1 : 1 + size);
                }
                if (w) ChainPut(d, from, out, w);
            }
        }
    }
    CableUnlock(L(p).cable);
    Wake(d);
}

// A packet from the send window to the far end (the board lock held).
void SendPacket(PlatLumericBoard* b, Port& p, uint32_t header) {
    uint32_t n = (p.outCount >> 2) & 0xFFFu;
    if (!Linked(p) || n >= PLAT_LUMERIC_WINDOW_WORDS) return;  // no link, or no room for the trailing word
    if (p.chain) {
        ChainAnswer(p, header & 0x00FFF03Fu, p.out, n);
        p.sent++;
        return;
    }
    CableFile* c = L(p).cable;
    uint64_t deadline = PlatNowNs() + 100000000u;
    for (;;) {
        CableLock(c);
        CableDir& d = Away(p);
        if (d.tail - d.head < kRing) {
            CablePacket& k = d.ring[d.tail % kRing];
            k.header = header & 0x00FFF03Fu;
            memcpy(k.data, p.out, n * 4u);
            k.data[n] = Trailing(p.out, n);
            k.words = n + 1;
            std::atomic_ref<uint32_t>(d.tail).store(d.tail + 1, std::memory_order_release);
            CableUnlock(c);
            Wake(d);
            p.sent++;
            return;
        }
        CableUnlock(c);
        if (PlatNowNs() > deadline) return;  // the far board takes nothing: the packet is lost
        BoardUnlockRaw(b);
        PlatSleepNs(100000);
        BoardLockRaw(b);
        if (!Linked(p)) return;
    }
}

void SendHp(Port& p, uint32_t word) {
    if (!Linked(p) || p.chain) return;
    CableFile* c = L(p).cable;
    CableLock(c);
    CableDir& d = Away(p);
    if ((word & 0xFFu) == 254u) {
        uint32_t slice = word >> 16, i = (word >> 14) & 3u;
        if (i < 2)
            d.idLow = (d.idLow & ~(0xFFFFu << (16 * i))) | (slice << (16 * i));
        else
            d.idHigh = (d.idHigh & ~(0xFFFFu << (16 * (i - 2)))) | (slice << (16 * (i - 2)));
        d.idSlices |= 1u << i;
    } else if (d.hpTail - d.hpHead < kHpRing) {
        d.hp[d.hpTail % kHpRing] = word;
        d.hpTail++;
    }
    CableUnlock(c);
    Wake(d);
}

bool DmaPort(const PlatLumericBoard* b, int p) { return p == 0 && b->dma && (b->r->dmaControl & kDmaOn); }
bool DmaOwner(const PlatLumericBoard* b) { return b->r->dmaOwner == uint32_t(getpid()); }

uint32_t Waiting(Port& p) {  // packets in the input FIFO
    if (!Linked(p)) return 0;
    CableDir& d = Toward(p);
    return std::atomic_ref<uint32_t>(d.tail).load(std::memory_order_acquire) - d.head;
}

// Takes the FIFO's next packet into the receive window (the board lock held).
void TakePacket(Port& p) {
    p.inWords = 0;
    p.inHeader = 0;
    p.inCount = 0;
    if (!Linked(p)) return;
    CableFile* c = L(p).cable;
    CableLock(c);
    CableDir& d = Toward(p);
    if (d.tail != d.head) {
        CablePacket& k = d.ring[d.head % kRing];
        p.inWords = k.words;
        p.inHeader = k.header;
        memcpy(p.in, k.data, k.words * 4u);
        d.head++;
    }
    CableUnlock(c);
    if (p.inWords == 0) return;
    p.inCount = p.inWords << 2;
    if (p.crcNext > 0) {
        p.crcNext--;
        p.inHeader |= 0x80000000u;
    }
    if (p.countFault) {
        p.countFault = false;
        p.inCount = p.countValue;
    }
    if (p.seenPackets) p.seenPackets--;
}

uint32_t LiveStatus(PlatLumericBoard* b) {  // reception and overflow bits of the ports
    uint32_t s = 0;
    for (int i = 0; i < b->ports; i++) {
        Port& p = b->r->port[i];
        if (p.overflow) s |= 0x20u << (8 * i);
        if (!Linked(p)) continue;
        if (!DmaPort(b, i) && Waiting(p)) s |= 4u << (8 * i);
        CableDir& d = Toward(p);
        if (d.hpTail != d.hpHead) s |= 8u << (8 * i);
    }
    return s;
}

// Raises the line in this process; the other processes that drive the board
// raise theirs when they see the sequence move.
void MaybeRaise(PlatLumericBoard* b) {
    if ((b->r->intStatus | LiveStatus(b)) & b->r->intMask & 0x7FFFFFFFu) {
        PlatIrqRaise(b->irq);
        b->seenSeq = std::atomic_ref<uint32_t>(b->r->irqSeq).fetch_add(1) + 1;
    }
}

// Writes the FIFO's packets into the DMA ring (the board lock held).
void DrainToRing(PlatLumericBoard* b) {
    Port& p = b->r->port[0];
    if (!Linked(p)) return;
    uint8_t* ring = static_cast<uint8_t*>(PlatDmaPhysToVirt(b->r->dmaAddr, b->r->dmaSize));
    if (!ring || b->r->dmaSize < 4104u) return;
    bool any = false;
    CableFile* c = L(p).cable;
    for (;;) {
        CablePacket k;
        CableLock(c);
        CableDir& d = Toward(p);
        bool got = d.tail != d.head;
        if (got) {
            CablePacket& q = d.ring[d.head % kRing];
            k.header = q.header;
            k.words = q.words;
            memcpy(k.data, q.data, q.words * 4u);
            d.head++;
        }
        CableUnlock(c);
        if (!got) break;
        uint32_t e = b->r->dmaWrite;
        uint32_t header = k.header;
        if (p.crcNext > 0) {
            p.crcNext--;
            header |= 0x80000000u;
        }
        uint32_t count = k.words << 2;
        if (p.countFault) {
            p.countFault = false;
            uint32_t words = (p.countValue >> 2) & 0xFFFu;
            if (words <= PLAT_LUMERIC_WINDOW_WORDS && (p.countValue & ~0x3FFCu) == 0) {
                // a count an entry can have: the board writes that many words
                for (uint32_t i = k.words; i < words; i++) k.data[i] = 0;
                k.words = words;
                count = words << 2;
            } else {
                count = p.countValue & 0x7FFFFFFFu;  // stored as it came, the entry as it is
            }
        }
        uint32_t next = velumeric_nextEntryOffset(e, k.words, b->r->dmaSize);
        uint32_t* w = reinterpret_cast<uint32_t*>(ring + e);
        std::atomic_ref<uint32_t>(w[0]).store(header, std::memory_order_relaxed);
        for (uint32_t i = 0; i < k.words; i++) std::atomic_ref<uint32_t>(w[2 + i]).store(k.data[i], std::memory_order_relaxed);
        // no stale entry may read as new: the next entry's count word goes first
        if (next + 8u <= b->r->dmaSize)
            std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(ring + next + 4)).store(0, std::memory_order_release);
        if (p.incompleteNext)
            p.incompleteNext = false;  // the count word stays 0: announced, never ready
        else
            std::atomic_ref<uint32_t>(w[1]).store(count | 0x80000000u, std::memory_order_release);
        b->r->dmaWrite = next;
        b->r->dmaEntries++;
        uint32_t announced = (b->r->intStatus >> 16) & 0xFFu;
        if (announced < 0xFFu) announced++;
        b->r->intStatus = (b->r->intStatus & ~0x00FF0000u) | (announced << 16) | kIntDma;
        any = true;
    }
    if (any) MaybeRaise(b);
}

void BoardThread(PlatLumericBoard* b) {
    PlatRunOnStartCpus();
    while (!b->stop.load()) {
        uint32_t* word = nullptr;
        uint32_t seen = 0;
        {
            BoardLock g(b);
            if ((b->r->tbControl & 1u) && b->r->tbPeriod) {  // counted from the clock, not from wake-ups
                uint64_t now = PlatNowNs(), period = uint64_t(b->r->tbPeriod) * 16u;
                if (!b->r->tbNextNs) b->r->tbNextNs = now + period;
                if (now >= b->r->tbNextNs) {
                    b->r->tbNextNs += ((now - b->r->tbNextNs) / period + 1) * period;
                    b->r->intStatus |= 0x80u;
                    MaybeRaise(b);
                }
            } else {
                b->r->tbNextNs = 0;
            }
            uint32_t seq = std::atomic_ref<uint32_t>(b->r->irqSeq).load();
            if (seq != b->seenSeq) {  // an event another process of the machine saw
                b->seenSeq = seq;
                if ((b->r->intStatus | LiveStatus(b)) & b->r->intMask & 0x7FFFFFFFu) PlatIrqRaise(b->irq);
            }
            for (int i = 0; i < b->ports; i++) {
                Port& p = b->r->port[i];
                if (!Linked(p)) continue;
                if (!word) {
                    word = &Toward(p).futex;
                    seen = std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
                }
                if (DmaPort(b, i)) {
                    if (DmaOwner(b)) DrainToRing(b);
                } else {
                    uint32_t n = Waiting(p);
                    if (n > p.seenPackets) {
                        p.seenPackets = n;
                        if (b->r->intMask & (4u << (8 * i))) MaybeRaise(b);
                    }
                }
                uint32_t h = Toward(p).hpTail - Toward(p).hpHead;
                if (h > p.seenHp) {
                    p.seenHp = h;
                    if (b->r->intMask & (8u << (8 * i))) MaybeRaise(b);
                }
            }
        }
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        ts.tv_nsec += 2000000;
        if (ts.tv_nsec >= 1000000000) {
            ts.tv_sec++;
            ts.tv_nsec -= 1000000000;
        }
        if (word)
            PlatFutexWait(word, seen, &ts, CLOCK_MONOTONIC, true);
        else
            PlatSleepNs(2000000);
    }
}

uint32_t ReadReg(void* ctx, uint32_t off, int width) {
    (void)width;
    PlatLumericBoard* b = static_cast<PlatLumericBoard*>(ctx);
    BoardLock g(b);
    off &= ~3u;
    if (off < 0x8000u && !(off >= R_CONFIG && off < 0x1060u)) {  // a port's registers
        int i = int(off / 0x2000u);
        uint32_t r = off % 0x2000u;
        if (i >= b->ports) return 0;
        Port& p = b->r->port[i];
        if (r < 0x1000u) return r / 4 < p.inWords ? p.in[r / 4] : 0;
        switch (r) {
        case R_COUNT:
            TakePacket(p);
            return p.inCount;
        case R_HEADER: return p.inHeader;
        case R_HP: {
            if (!Linked(p)) return 0;
            uint32_t v = 0;
            CableLock(L(p).cable);
            CableDir& d = Toward(p);
            if (d.hpTail != d.hpHead) v = d.hp[d.hpHead++ % kHpRing];
            CableUnlock(L(p).cable);
            if (p.seenHp) p.seenHp--;
            return v;
        }
        case R_CONTROL: return p.control;
        case R_MONITOR: return Linked(p) ? 0xFFu : 0u;
        case R_STATUS1: {
            if (!Linked(p)) return 0;
            uint32_t n = DmaPort(b, i) ? 0 : Waiting(p);
            CableDir& d = Toward(p);
            uint32_t h = d.hpTail - d.hpHead;
            return (n > 15 ? 15u : n) << 20 | (h > 15 ? 15u : h) << 28;
        }
        case R_STATUS2: {
            uint32_t s = (FarUp(p) ? 0u : 8u) | p.overflow;
            if (Linked(p)) {
                CableDir& d = Toward(p);
                if (d.idSlices & 8u) s |= 0xFu << 10;
                if (Away(p).tail - Away(p).head >= kRing) s |= 1u << 5;
            }
            return s;
        }
        case R_ID_LOW: return Linked(p) ? Toward(p).idLow : 0;
        case R_ID_HIGH: return Linked(p) ? Toward(p).idHigh : 0;
        default: return 0;
        }
    }
    switch (off) {
    case R_CONFIG:
        return 16000u | 0x10u << 16 | uint32_t(b->ports & 0xF) << 24 |
               (b->indexRegister ? 0u : uint32_t(b->boardIndex & 0xF) << 28);
    case R_INTSTATUS: {
        uint32_t s = b->r->intStatus | LiveStatus(b) | b->statusStuck;
        b->r->intStatus &= ~0x00FF8000u;
        return s;
    }
    case R_INTMASK: return b->r->intMask;
    case R_TBPERIOD: return b->r->tbPeriod;
    case R_TBCONTROL: return b->r->tbControl;
    case R_BOARDINDEX: return b->indexRegister ? b->boardIndex & 0xFu : 0u;
    case R_DMAADDR: return b->r->dmaAddr;
    case R_DMASIZE: return b->r->dmaSize;
    case R_DMAPOS: {
        const uint32_t pos = b->dmaPosNext >= 0 ? uint32_t(b->dmaPosNext) : b->r->dmaWrite;
        b->dmaPosNext = -1;
        return b->r->dmaAddr + pos;
    }
    case R_DMACONTROL: return b->r->dmaControl;
    case R_MARKER: return b->r->marker;
    default: return 0;
    }
}

void WriteReg(void* ctx, uint32_t off, int width, uint32_t v) {
    (void)width;
    PlatLumericBoard* b = static_cast<PlatLumericBoard*>(ctx);
    BoardLock g(b);
    off &= ~3u;
    Trace(b, off, v);
    if (off < 0x8000u && !(off >= R_CONFIG && off < 0x1060u)) {  // a port's registers
        int i = int(off / 0x2000u);
        uint32_t r = off % 0x2000u;
        if (i >= b->ports) return;
        Port& p = b->r->port[i];
        if (r < 0x1000u) {
            p.out[r / 4] = v;
            return;
        }
        switch (r) {
        case R_COUNT: p.outCount = v; break;
        case R_HEADER: SendPacket(b, p, v); break;
        case R_HP: SendHp(p, v); break;
        case R_STATUS1: p.overflow &= ~(v & 0x3F0u); break;  // 1008 and 1020 clear the overflow flags
        case R_CONTROL:
            if (Linked(p) && (v & 1u)) {  // FIFO reset: empties the direction toward this board
                CableLock(L(p).cable);
                CableDir& d = Toward(p);
                d.head = d.tail;
                d.hpHead = d.hpTail;
                CableUnlock(L(p).cable);
                p.inWords = p.inHeader = p.inCount = 0;
                p.seenPackets = 0;
                p.seenHp = 0;
            }
            if (Linked(p) && (v & 8u)) {  // unique-id reset: forget the far id
                CableLock(L(p).cable);
                CableDir& d = Toward(p);
                d.idLow = d.idHigh = d.idSlices = 0;
                CableUnlock(L(p).cable);
            }
            p.control = v;
            break;
        default: break;
        }
        return;
    }
    switch (off) {
    case R_INTSTATUS:
        if (v & 0x80u) b->r->intStatus &= ~0x80u;
        break;
    case R_INTMASK:
        if (v & 0x80000000u)
            b->r->intMask |= v & 0x7FFFFFFFu;
        else
            b->r->intMask &= ~v;
        MaybeRaise(b);
        break;
    case R_TBPERIOD: b->r->tbPeriod = v; break;
    case R_TBCONTROL: b->r->tbControl = v; break;
    case R_DMAADDR:
        if (b->dma) b->r->dmaAddr = v, b->r->dmaWrite = 0, b->r->dmaOwner = uint32_t(getpid());
        break;
    case R_DMASIZE:
        if (b->dma) b->r->dmaSize = v, b->r->dmaWrite = 0;
        break;
    case R_DMACONTROL:
        if (b->dma) {
            if ((v & kDmaOn) && !(b->r->dmaControl & kDmaOn)) b->r->dmaWrite = 0;
            b->r->dmaControl = v;
            if ((v & kDmaOn) && DmaOwner(b)) DrainToRing(b);
        }
        break;
    case R_MARKER: b->r->marker = v; break;
    default: break;
    }
}

const PlatMemWindowOps kOps = {ReadReg, WriteReg};

}  // namespace

namespace {

bool RangeLock(int fd, short type, off_t at, bool wait) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0;
}
bool OthersHold(int fd, off_t at) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

void ShmName(const PlatLumericBoard* b, char* name, size_t size) {
    snprintf(name, size, "/plat_lumeric_%x_%u", unsigned(b->device), unsigned(b->boardIndex));
}

// Maps the board's memory: byte 0 of it serialises attaching, a read lock on
// byte 1 marks each process that drives the board; the first of them (no
// other holds byte 1) makes the board anew. *first tells which it was; the
// first keeps byte 0 until it has plugged the board's cables (PlugDone), so
// that a process attaching meanwhile never takes a port as unplugged.
bool MapBoard(PlatLumericBoard* b, bool* first) {
    char name[64];
    ShmName(b, name, sizeof name);
    int fd = shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (!RangeLock(fd, F_WRLCK, 0, true)) {
        close(fd);
        return false;
    }
    bool ok = true;
    *first = !OthersHold(fd, 1);
    struct stat st;
    if (fstat(fd, &st) != 0) ok = false;
    if (ok && st.st_size < off_t(sizeof(BoardRegs))) ok = PlatShmReserve(fd, sizeof(BoardRegs)) == 0;
    void* m = ok ? mmap(nullptr, sizeof(BoardRegs), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    BoardRegs* r = m == MAP_FAILED ? nullptr : static_cast<BoardRegs*>(m);
    if (r && *first) {
        memset(static_cast<void*>(r), 0, offsetof(BoardRegs, chainCable));
        PlatSharedMutexInit(&r->lock);
        for (auto& p : r->port) p.end = -1;
        r->device = b->device;
        r->ports = b->ports;
        r->boardIndex = b->boardIndex;
        r->magic = kBoardMagic;
    } else if (r && (r->magic != kBoardMagic || r->device != b->device || r->ports != b->ports)) {
        ok = false;  // the machine's board of this device and index is another one
    }
    if (!r) ok = false;
    if (ok) ok = RangeLock(fd, F_RDLCK, 1, false);
    if (!ok || !*first) RangeLock(fd, F_UNLCK, 0, false);
    if (!ok) {
        if (r) munmap(r, sizeof(BoardRegs));
        close(fd);
        return false;
    }
    b->r = r;
    b->shmFd = fd;
    return true;
}

// The board's maker has plugged its cables: other processes may attach.
void PlugDone(PlatLumericBoard* b) { RangeLock(b->shmFd, F_UNLCK, 0, false); }

void UnmapBoard(PlatLumericBoard* b) {
    if (!b->r) return;
    RangeLock(b->shmFd, F_WRLCK, 0, true);
    RangeLock(b->shmFd, F_UNLCK, 1, false);
    if (!OthersHold(b->shmFd, 1)) {  // the last process that drives the board
        char name[64];
        ShmName(b, name, sizeof name);
        shm_unlink(name);
    }
    munmap(b->r, sizeof(BoardRegs));
    close(b->shmFd);  // drops the lock on byte 0 too
    b->r = nullptr;
    b->shmFd = -1;
}

void Forget(PlatLumericBoard* b) {
    for (auto& slot : gBoards) {
        PlatLumericBoard* expected = b;
        slot.compare_exchange_strong(expected, nullptr);
    }
}

}  // namespace

PlatLumericBoard* PlatLumericAddBoard(const PlatLumericBoardDesc* desc) {
    if (!desc || desc->ports == 0 || desc->index > 15) return nullptr;
    const DevSpec* spec = nullptr;
    for (const auto& s : kDevices)
        if (s.device == desc->device) spec = &s;
    if (!spec) return nullptr;
    PlatLumericBoard* b = new (std::nothrow) PlatLumericBoard;
    if (!b) return nullptr;
    b->device = desc->device;
    b->irq = desc->irq;
    b->boardIndex = desc->index;
    b->ports = desc->ports;
    b->dma = spec->dma;
    b->extended = spec->extended;
    b->indexRegister = spec->indexRegister;
    b->windowBytes = (spec->extended || spec->indexRegister ? 64u : 10u) * 4096u;
    {
        std::lock_guard<std::mutex> g(gBoardsLock);
        b->index = gNextIndex++;
    }
    b->windowPhys = 0xD0000000ull + uint64_t(b->index) * 0x100000u;
    bool first = false;
    if (!MapBoard(b, &first)) {
        delete b;
        return nullptr;
    }
    bool ok = false;
    for (auto& slot : gBoards) {
        PlatLumericBoard* none = nullptr;
        if (slot.compare_exchange_strong(none, b)) {
            ok = true;
            break;
        }
    }
    int plugged = desc->ports < int(PLAT_LUMERIC_PORTS) ? int(desc->ports) : int(PLAT_LUMERIC_PORTS);
    for (int i = 0; i < plugged && ok; i++) {
        const char* c = desc->cable[i];
        bool chain = c && strncmp(c, "chain:", 6) == 0;
        if (c && *c && !chain) b->link[i].path = c;
        if (!first) {
            ok = AttachCable(b, i);  // plugged by the process that made the board
        } else if (chain) {
            int modules = atoi(c + 6);
            ok = modules > 0 && modules < 63 && PlugChain(b, i, modules);
        } else if (c && *c) {
            ok = Plug(b->r->port[i]);
        }
    }
    if (first && ok) PlugDone(b);  // a board that fails is unmapped first (its close frees byte 0)
    if (ok && PlatMemWindowAdd(b->windowPhys, b->windowBytes, &kOps, b) != 0) ok = false;
    PlatPciFunctionDesc f = {};
    f.vendor = 0xEDDD;
    f.device = desc->device;
    f.class_rev = 0x02800000u;  // network controller, other
    f.bar[0] = uint32_t(b->windowPhys);
    f.irq = desc->irq;
    if (ok && PlatPciAddFunction(&f, &b->devfunc) != 0) {
        PlatMemWindowRemove(b->windowPhys);
        ok = false;
    }
    if (!ok) {
        for (auto& p : b->r->port) Unplug(p);
        Forget(b);
        UnmapBoard(b);
        delete b;
        return nullptr;
    }
    b->seenSeq = std::atomic_ref<uint32_t>(b->r->irqSeq).load();
    b->thread = std::thread(BoardThread, b);
    return b;
}

void PlatLumericRemoveBoard(PlatLumericBoard* b) {
    if (!b) return;
    PlatPciRemoveFunction(b->devfunc);
    PlatMemWindowRemove(b->windowPhys);
    b->stop.store(true);
    {
        BoardLock g(b);
        for (auto& p : b->r->port)
            if (L(p).cable) Wake(Toward(p));
    }
    if (b->thread.joinable()) b->thread.join();
    for (auto& p : b->r->port) Unplug(p);
    Forget(b);
    UnmapBoard(b);
    delete b;
}

namespace {
// The boards PlatLumericInstallFromEnv put on, in order, for PlatLumericRemoveInstalled.
std::mutex gInstalledLock;
std::vector<PlatLumericBoard*> gInstalled;
}  // namespace

int PlatLumericInstallFromEnv(const char* value) {
    if (!value || !*value) return 0;
    std::string all(value);
    size_t start = 0;
    while (start <= all.size()) {
        size_t semi = all.find(';', start);
        std::string one = all.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        start = semi == std::string::npos ? all.size() + 1 : semi + 1;
        if (one.empty()) continue;
        std::vector<std::string> f;
        size_t s = 0;
        for (;;) {
            size_t c = one.find(',', s);
            f.push_back(one.substr(s, c == std::string::npos ? std::string::npos : c - s));
            if (c == std::string::npos) break;
            s = c + 1;
        }
        if (f.size() < 3) return -1;
        char* end = nullptr;
        unsigned long device = strtoul(f[0].c_str(), &end, 16);
        if (end == f[0].c_str() || *end) return -1;
        unsigned long index = strtoul(f[1].c_str(), &end, 10);
        if (end == f[1].c_str() || *end || index > 15) return -1;
        PlatLumericBoardDesc d = {};
        d.device = uint16_t(device);
        d.irq = uint8_t(index & 1 ? 9 : 5);
        d.index = uint8_t(index);
        size_t ports = f.size() - 2;
        if (ports > PLAT_LUMERIC_PORTS) return -1;
        d.ports = uint8_t(ports);
        for (size_t i = 0; i < ports; i++) d.cable[i] = f[2 + i].c_str();
        PlatLumericBoard* b = PlatLumericAddBoard(&d);
        if (!b) return -1;
        std::lock_guard<std::mutex> g(gInstalledLock);
        gInstalled.push_back(b);
    }
    return 0;
}

void PlatLumericRemoveInstalled(void) {
    std::vector<PlatLumericBoard*> all;
    {
        std::lock_guard<std::mutex> g(gInstalledLock);
        all.swap(gInstalled);
    }
    for (auto it = all.rbegin(); it != all.rend(); ++it) PlatLumericRemoveBoard(*it);
}

void PlatLumericCrcNext(PlatLumericBoard* b, int port, int n) {
    if (!b || port < 0 || port >= PLAT_LUMERIC_PORTS) return;
    BoardLock g(b);
    b->r->port[port].crcNext = n;
}

void PlatLumericOverflow(PlatLumericBoard* b, int port, uint32_t flags) {
    if (!b || port < 0 || port >= b->ports) return;
    BoardLock g(b);
    b->r->port[port].overflow |= flags & 0x3F0u;
    MaybeRaise(b);
}

void PlatLumericCountNext(PlatLumericBoard* b, int port, uint32_t count) {
    if (!b || port < 0 || port >= PLAT_LUMERIC_PORTS) return;
    BoardLock g(b);
    b->r->port[port].countFault = true;
    b->r->port[port].countValue = count;
}

void PlatLumericDmaPositionNext(PlatLumericBoard* b, uint32_t offset) {
    if (!b) return;
    BoardLock g(b);
    b->dmaPosNext = offset;
}

void PlatLumericStatusStuck(PlatLumericBoard* b, uint32_t bits) {
    if (!b) return;
    BoardLock g(b);
    b->statusStuck = bits;
}

void PlatLumericIncompleteNext(PlatLumericBoard* b) {
    if (!b) return;
    BoardLock g(b);
    b->r->port[0].incompleteNext = true;
}

void PlatLumericChainSilent(PlatLumericBoard* b, int port, int silent) {
    if (!b || port < 0 || port >= PLAT_LUMERIC_PORTS) return;
    BoardLock g(b);
    b->r->port[port].silent = silent != 0;
}

void PlatLumericPortDown(PlatLumericBoard* b, int port, int down) {
    if (!b || port < 0 || port >= PLAT_LUMERIC_PORTS) return;
    BoardLock g(b);
    b->r->port[port].down = down != 0;
}

int PlatLumericCablePull(const char* path, int pulled) {
    if (!path || !*path) return -1;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    void* m = fstat(fd, &st) == 0 && st.st_size >= off_t(sizeof(CableFile))
                  ? mmap(nullptr, sizeof(CableFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    close(fd);  // the mapping stays; no end's lock was taken through this file
    if (m == MAP_FAILED) return -1;
    CableFile* c = static_cast<CableFile*>(m);
    int rc = -1;
    if (c->magic == kMagic) {
        std::atomic_ref<uint32_t>(c->pulled).store(pulled ? 1u : 0u, std::memory_order_release);
        for (auto& d : c->dir) Wake(d);  // both ends see the change at once
        rc = 0;
    }
    munmap(m, sizeof(CableFile));
    return rc;
}

unsigned long PlatLumericPacketsSent(PlatLumericBoard* b, int port) {
    if (!b || port < 0 || port >= PLAT_LUMERIC_PORTS) return 0;
    BoardLock g(b);
    return b->r->port[port].sent;
}

unsigned long PlatLumericDmaEntries(PlatLumericBoard* b) {
    if (!b) return 0;
    BoardLock g(b);
    return b->r->dmaEntries;
}

void PlatLumericTraceStart(size_t capacity) {
    std::lock_guard<std::mutex> g(gTraceLock);
    gTrace.clear();
    gTrace.reserve(capacity);
    gTraceCap = capacity;
    gTraceCount = 0;
    gTracing.store(true);
}

size_t PlatLumericTraceStop(PlatLumericAccess* out, size_t max) {
    std::lock_guard<std::mutex> g(gTraceLock);
    gTracing.store(false);
    size_t n = gTrace.size() < max ? gTrace.size() : max;
    if (out) memcpy(out, gTrace.data(), n * sizeof(PlatLumericAccess));
    return gTraceCount;
}
