// IEEE 1394 OHCI host controllers on a cable bus shared between processes.
// Stands in for the PCI OHCI 1.1 link with its PHY: a register window with the
// set/clear pairs, the PHY registers behind PhyControl, the self-ID phase, the
// configuration ROM latched at each bus reset, the asynchronous request and
// response transmit contexts (run in the register write that runs or wakes
// them) and the two receive contexts in buffer-fill mode, filled by a thread
// per card from the node's packet ring. The bus is a file mapped shared: a
// robust lock, a generation, a node table and a packet ring with a futex word
// per node, and the GUIDs whose cable is out (set from any process, kept
// off the bus by their cards' threads); a node holds an open-file-description
// lock on its entry, and a node whose lock is free (its process died) is
// taken off with a bus reset.
// Nodes are numbered as a chain in joining order, the root last.
// What a card refuses, the model refuses: a transmit descriptor block whose
// descriptors (each one, as the controller fetches it) do not have the cmd,
// key and reqCount their place and the packet's tCode ask for kills the
// context (evt_unknown), and so does a receive descriptor that is no
// INPUT_MORE with a whole number of quadlets; the PHY and the link's
// registers (PhyControl, NodeID, LinkControl, the cycle timer, the request
// filters) answer only once LPS is set (else regAccessFail, writes lost,
// reads all ones); a bus reset raises busReset at once and selfIDComplete only
// after the self-ID phase (PlatOhciSetSelfIdDelay), and the transmit
// contexts flush every packet (evt_flushed) while busReset is set; every
// packet carries a header and a data CRC that the receiver checks (a bad one
// is counted and dropped: no ack for a bad header, ack_data_error for bad
// data or a data block of another length than its header says); a request
// from a node the receiver's AsynchronousRequestFilter leaves out gets
// ack_type_error.
// Hazards: packets above PLAT_OHCI_MAX_PACKET bytes are refused (ack type
// error); a card's registers are reached only through the window accessors;
// the card mutex is always taken before the bus lock, never the other way.
#include "plat/ohci_model.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

#include "internal.h"
#include "plat/clock.h"
#include "plat/irq.h"
#include "plat/mem.h"
#include "plat/pci.h"
#include "plat/shm.h"

namespace {

// ---- The bus file --------------------------------------------------------------------
constexpr uint32_t kMagic = 0x31333934u;
constexpr int kRing = 16;
constexpr int kRomQuadlets = 64;

struct BusPacket {
    uint32_t bytes;
    uint32_t spare;
    uint8_t data[PLAT_OHCI_MAX_PACKET + 32];
};
struct BusNode {
    uint32_t used;
    uint32_t pid;
    uint64_t guid;
    uint32_t joinSeq;
    uint32_t onBus;      // cable in and link enabled
    uint32_t link;       // PHY register 4 bit 7 with linkEnable
    uint32_t contender;
    uint32_t gap;
    uint32_t phyId;      // 63 when off the bus
    uint32_t faults;
    uint32_t romGen;     // generation the ROM was latched at (0: none)
    uint32_t rom[kRomQuadlets];  // bus byte order
    uint32_t arFree;     // bytes the request receive buffers can take
    uint32_t pending;    // bytes queued in the ring for them
    uint32_t filterHi, filterLo;  // AsynchronousRequestFilterHi/Lo: the nodes whose requests it takes
    uint32_t crcErrors;  // packets received with a bad CRC, dropped
    // quadlet reads the node answers wrongly (PlatOhciAnswerWronglyNext):
    // the first skip answered soundly, then count wrongly in the way how
    int32_t wrongSkip, wrongCount, wrongHow;
    uint32_t lastLabel, lastValue;  // the node's last answer: its tLabel bits and value
    uint32_t head, tail;
    uint32_t futex;
    BusPacket ring[kRing];
};
struct BusFile {
    uint32_t magic;
    uint32_t size;
    pthread_mutex_t lock;
    uint32_t generation;
    uint32_t joinCounter;
    uint32_t nodeCount;
    // GUIDs whose cable is out (PlatOhciBusCable): their nodes stay off the
    // bus, also those that join later; 0 marks a free place
    uint64_t cableOut[PLAT_OHCI_BUS_NODES];
    BusNode nodes[PLAT_OHCI_BUS_NODES];
};

// ---- Registers ----------------------------------------------------------------------
enum : uint32_t {
    R_VERSION = 0x000, R_ATRETRIES = 0x008, R_CSRCONTROL = 0x014, R_CONFIGROMHDR = 0x018, R_BUSID = 0x01C,
    R_BUSOPTIONS = 0x020, R_GUIDHI = 0x024, R_GUIDLO = 0x028, R_CONFIGROMMAP = 0x034, R_HCSET = 0x050,
    R_HCCLEAR = 0x054, R_SELFIDBUFFER = 0x064, R_SELFIDCOUNT = 0x068, R_INTEVENTSET = 0x080,
    R_INTEVENTCLEAR = 0x084, R_INTMASKSET = 0x088, R_INTMASKCLEAR = 0x08C, R_LINKSET = 0x0E0,
    R_LINKCLEAR = 0x0E4, R_NODEID = 0x0E8, R_PHYCONTROL = 0x0EC, R_CYCLETIMER = 0x0F0,
    R_REQFILTERHISET = 0x100, R_REQFILTERHICLEAR = 0x104, R_REQFILTERLOSET = 0x108, R_REQFILTERLOCLEAR = 0x10C,
    R_CTX_FIRST = 0x180, R_CTX_LAST = 0x1FF,
};
// The registers of the link's PHY clock domain: reached only while LPS is set.
bool NeedsLps(uint32_t off) {
    return off == R_PHYCONTROL || off == R_NODEID || off == R_LINKSET || off == R_LINKCLEAR || off == R_CYCLETIMER ||
           (off >= R_REQFILTERHISET && off <= R_REQFILTERLOCLEAR);
}
enum : uint32_t {
    HC_SOFTRESET = 1u << 16, HC_LINKENABLE = 1u << 17, HC_LPS = 1u << 19,
    EV_REQTXCOMPLETE = 1u << 0, EV_RESPTXCOMPLETE = 1u << 1, EV_ARRQ = 1u << 2, EV_ARRS = 1u << 3,
    EV_RQPKT = 1u << 4, EV_RSPKT = 1u << 5, EV_SELFIDCOMPLETE = 1u << 16, EV_BUSRESET = 1u << 17,
    EV_REGACCESSFAIL = 1u << 18, EV_CYCLE64 = 1u << 21, EV_PHYREGRCVD = 1u << 26, EV_MASTER = 1u << 31,
    LC_RCVSELFID = 1u << 9, LC_CYCLETIMERENABLE = 1u << 20,
    CTX_RUN = 0x8000, CTX_WAKE = 0x1000, CTX_DEAD = 0x0800, CTX_ACTIVE = 0x0400,
};
enum { CTX_ATRQ = 0, CTX_ATRS = 1, CTX_ARRQ = 2, CTX_ARRS = 3 };
enum : uint32_t {
    ACK_COMPLETE = 0x11, ACK_PENDING = 0x12, ACK_BUSY = 0x14, ACK_DATA_ERROR = 0x1D, ACK_TYPE_ERROR = 0x1E,
    EVT_MISSING = 0x03, EVT_UNKNOWN = 0x0E, EVT_FLUSHED = 0x0F,
};
constexpr uint64_t kSelfIdDelayNs = 500000;  // a bus reset's self-ID phase, by default
constexpr int kPorts = 3;

struct Ctx {
    uint32_t ctl = 0;
    uint32_t cmdPtr = 0;
    uint32_t next = 0;      // descriptor address | Z still to run
    uint32_t last = 0;      // physical address of the descriptor whose branch ends the program
    uint32_t cur = 0;       // receive: current descriptor
    bool spent = false;     // receive: the current descriptor's buffer is full; the next byte goes past it
};

}  // namespace

struct PlatOhciCard {
    std::mutex lock;
    int index = 0;
    uint16_t vendor = 0, device = 0;
    uint8_t irq = 0;
    uint64_t guid = 0;
    uint64_t windowPhys = 0;
    unsigned devfunc = 0;
    bool pciAdded = false, windowAdded = false;
    // bus
    int fd = -1;
    BusFile* bus = nullptr;
    int entry = -1;
    bool plugged = true;
    bool pulledOnBus = false;  // the bus file lists this card's GUID as unplugged (last seen)
    uint32_t seenGen = 0;      // the bus generation whose reset the card has begun
    bool resetPending = false;  // in the self-ID phase of seenGen, begun at resetAt, until selfIdAt
    uint64_t resetAt = 0, selfIdAt = 0;
    uint64_t selfIdDelayNs = kSelfIdDelayNs;
    int garbleCount = 0, garbleWhere = 0;  // PlatOhciGarbleNext
    std::thread thread;
    std::atomic<bool> stop{false};
    // registers
    uint32_t hc = 0, busOptions = 0, nodeId = 0, intEvent = 0, intMask = 0, link = 0, phyControl = 0;
    uint32_t romHdr = 0, romMap = 0, selfIdBuffer = 0, selfIdCount = 0;
    uint32_t regs[1024] = {};
    uint8_t phy[16] = {};
    Ctx ctx[4];
    unsigned faults = 0;
    int faultResets = 0;
    unsigned ctxFaults[4] = {};  // PlatOhciSetContextFaults, per context
    int cmdPtrMisreads[4] = {};
    uint64_t cycleBaseNs = 0;
    uint32_t cycleBaseValue = 0;
    uint32_t lastSeconds64 = 0;
    std::atomic<unsigned> resets{0};
    std::atomic<unsigned long> sent{0};
    // Packet buffers, the card's own rather than every thread's (a program's
    // threads would each carry them on their stacks): a transmit's frame and
    // data, used under lock, and the card thread's delivery.
    uint8_t txFrame[PLAT_OHCI_MAX_PACKET + 64];
    uint8_t txData[PLAT_OHCI_MAX_PACKET];
    uint8_t rxFrame[PLAT_OHCI_MAX_PACKET + 64];
};

namespace {

std::mutex gCardsLock;
std::vector<PlatOhciCard*> gCards;
int gNextIndex = 0;

std::mutex gTraceLock;
std::vector<PlatOhciAccess> gTrace;
size_t gTraceCap = 0, gTraceCount = 0;
std::atomic<bool> gTracing{false};

void Trace(PlatOhciCard* c, uint32_t off, bool write, uint32_t value) {
    if (!gTracing.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> g(gTraceLock);
    if (!gTracing.load()) return;
    gTraceCount++;
    if (gTrace.size() < gTraceCap) gTrace.push_back(PlatOhciAccess{uint16_t(off), uint8_t(write), uint8_t(c->index), value});
}

// ---- Bus helpers (the bus lock held unless said) ------------------------------------------
void BusLock(BusFile* b) {
    PlatSharedMutexLock(&b->lock);
}
void BusUnlock(BusFile* b) { pthread_mutex_unlock(&b->lock); }

bool EntryLocked(int fd, int entry) {  // another open file holds the entry
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offsetof(BusFile, nodes) + off_t(entry) * off_t(sizeof(BusNode));
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

void WakeAll(BusFile* b) {
    for (auto& n : b->nodes)
        if (n.used) {
            std::atomic_ref<uint32_t>(n.futex).fetch_add(1, std::memory_order_release);
            PlatFutexWake(&n.futex, 8, true);
        }
}

// Numbers the nodes on the bus as a chain in joining order (the root last)
// and starts a new generation.
void ResetNumbering(BusFile* b) {
    int order[PLAT_OHCI_BUS_NODES];
    int count = 0;
    for (int i = 0; i < PLAT_OHCI_BUS_NODES; i++) {
        b->nodes[i].phyId = 63;
        if (b->nodes[i].used && b->nodes[i].onBus) order[count++] = i;
    }
    for (int i = 1; i < count; i++)
        for (int j = i; j > 0 && b->nodes[order[j]].joinSeq < b->nodes[order[j - 1]].joinSeq; j--) {
            int t = order[j];
            order[j] = order[j - 1];
            order[j - 1] = t;
        }
    for (int i = 0; i < count; i++) b->nodes[order[i]].phyId = uint32_t(i);
    b->nodeCount = uint32_t(count);
    b->generation = (b->generation + 1) & 0xFF;
    if (b->generation == 0) b->generation = 1;
    WakeAll(b);
}

// Takes dead nodes off the bus; true when it reset the bus.
bool ReapDead(PlatOhciCard* c) {
    BusFile* b = c->bus;
    bool reset = false;
    for (int i = 0; i < PLAT_OHCI_BUS_NODES; i++) {
        if (i == c->entry || !b->nodes[i].used) continue;
        if (!EntryLocked(c->fd, i)) {
            bool was = b->nodes[i].onBus;
            memset(&b->nodes[i], 0, offsetof(BusNode, ring));
            b->nodes[i].phyId = 63;
            reset = reset || was;
        }
    }
    if (reset) ResetNumbering(b);
    return reset;
}

// True when the bus file lists the GUID's cable as out.
// Read without the bus lock by the card threads; written under it.
bool CableOut(BusFile* b, uint64_t guid) {
    for (uint64_t& g : b->cableOut)
        if (std::atomic_ref<uint64_t>(g).load(std::memory_order_acquire) == guid) return true;
    return false;
}

BusNode* NodeByPhy(BusFile* b, uint32_t phy) {
    for (auto& n : b->nodes)
        if (n.used && n.onBus && n.phyId == phy) return &n;
    return nullptr;
}

// ---- Card helpers (the card mutex held) -------------------------------------------------
void UpdateIrq(PlatOhciCard* c) {
    if ((c->intMask & EV_MASTER) && (c->intEvent & c->intMask & ~EV_MASTER)) PlatIrqRaise(c->irq);
}
void RaiseEvent(PlatOhciCard* c, uint32_t ev) {
    c->intEvent |= ev;
    UpdateIrq(c);
}

uint32_t* Phys(uint32_t addr, size_t len) { return static_cast<uint32_t*>(PlatDmaPhysToVirt(addr, len)); }

void PowerOn(PlatOhciCard* c) {
    c->hc = 0;
    c->busOptions = 0xF000A002u;  // irmc cmc isc bmc, max_rec 10 (2048), link speed S400
    c->nodeId = 0x0000FFFFu;
    c->intEvent = c->intMask = c->link = c->phyControl = 0;
    c->romHdr = c->romMap = c->selfIdBuffer = c->selfIdCount = 0;
    memset(c->regs, 0, sizeof c->regs);
    memset(c->phy, 0, sizeof c->phy);
    c->phy[1] = 0x3F;
    c->phy[2] = kPorts;
    for (auto& x : c->ctx) x = Ctx{};
    c->resetPending = false;
}

// Bytes the request receive program can take from the current descriptor on.
uint32_t ArFree(PlatOhciCard* c) {
    Ctx& x = c->ctx[CTX_ARRQ];
    if (!(x.ctl & CTX_RUN) || (x.ctl & CTX_DEAD) || !x.cur) return 0;
    uint32_t total = 0, d = x.cur;
    for (int k = 0; k < 4 && d; k++) {
        uint32_t* q = Phys(d, 16);
        if (!q) break;
        if (k > 0 || !x.spent) total += q[3] & 0xFFFF;
        d = (q[2] & 0xF) ? (q[2] & ~0xFu) : 0;
        if (d == x.cur) break;
    }
    return total;
}

void PublishArFree(PlatOhciCard* c) {
    if (!c->bus || c->entry < 0) return;
    uint32_t f = ArFree(c);
    BusLock(c->bus);
    c->bus->nodes[c->entry].arFree = f;
    BusUnlock(c->bus);
}

void LeaveBus(PlatOhciCard* c) {
    if (!c->bus || c->entry < 0) return;
    BusLock(c->bus);
    BusNode& n = c->bus->nodes[c->entry];
    if (n.onBus) {
        n.onBus = 0;
        n.link = 0;
        n.romGen = 0;
        ResetNumbering(c->bus);
    }
    BusUnlock(c->bus);
}

void JoinBus(PlatOhciCard* c) {
    if (!c->bus || c->entry < 0 || !c->plugged || !(c->hc & HC_LINKENABLE) || !(c->hc & HC_LPS)) return;
    BusLock(c->bus);
    BusNode& n = c->bus->nodes[c->entry];
    if (!n.onBus && !CableOut(c->bus, c->guid)) {
        n.onBus = 1;
        n.joinSeq = ++c->bus->joinCounter;
        n.link = (c->phy[4] >> 7) & 1;
        n.contender = (c->phy[4] >> 6) & 1;
        n.gap = c->phy[1] & 0x3F;
        n.filterHi = c->regs[R_REQFILTERHISET / 4];
        n.filterLo = c->regs[R_REQFILTERLOSET / 4];
        ResetNumbering(c->bus);
    }
    BusUnlock(c->bus);
}

void PublishPhy(PlatOhciCard* c) {
    if (!c->bus || c->entry < 0) return;
    BusLock(c->bus);
    BusNode& n = c->bus->nodes[c->entry];
    n.link = ((c->phy[4] >> 7) & 1) && (c->hc & HC_LINKENABLE) && (c->hc & HC_LPS);
    n.contender = (c->phy[4] >> 6) & 1;
    n.gap = c->phy[1] & 0x3F;
    n.faults = c->faults;
    BusUnlock(c->bus);
}

void PublishFilters(PlatOhciCard* c) {
    if (!c->bus || c->entry < 0) return;
    BusLock(c->bus);
    c->bus->nodes[c->entry].filterHi = c->regs[R_REQFILTERHISET / 4];
    c->bus->nodes[c->entry].filterLo = c->regs[R_REQFILTERLOSET / 4];
    BusUnlock(c->bus);
}

void TriggerReset(PlatOhciCard* c) {
    if (!c->bus || c->entry < 0) return;
    BusLock(c->bus);
    if (c->bus->nodes[c->entry].onBus) ResetNumbering(c->bus);
    BusUnlock(c->bus);
}

// Writes packet bytes into a buffer-fill receive program; false when it does not fit.
bool FillReceive(PlatOhciCard* c, int which, const uint8_t* p, uint32_t bytes) {
    Ctx& x = c->ctx[which];
    if (!(x.ctl & CTX_RUN) || (x.ctl & CTX_DEAD) || !x.cur) return false;
    uint32_t done = 0;
    bool filled = false;
    while (done < bytes) {
        uint32_t* q = Phys(x.cur, 16);
        if (!q) {
            x.ctl |= CTX_DEAD;
            return false;
        }
        uint32_t req = q[0] & 0xFFFF, res = q[3] & 0xFFFF;
        if ((q[0] >> 28) != 2 || ((q[0] >> 24) & 7) != 0 || req == 0 || (req & 3)) {  // no INPUT_MORE of whole quadlets
            x.ctl = (x.ctl & ~(CTX_ACTIVE | 0x1Fu)) | CTX_DEAD | EVT_UNKNOWN;
            return false;
        }
        // a filled buffer is done with, even when the driver gave it room again
        // meanwhile: the controller goes on at the branch, never back into it
        if (res == 0 || x.spent) {  // (spent: it filled while its branch was the end; a wake re-reads it)
            if ((q[2] & 0xF) == 0) {
                x.ctl &= ~CTX_ACTIVE;
                return false;
            }
            x.cur = q[2] & ~0xFu;
            x.spent = false;
            continue;
        }
        uint32_t n = bytes - done < res ? bytes - done : res;
        uint8_t* data = reinterpret_cast<uint8_t*>(Phys(q[1] + (req - res), n));
        if (!data) {
            x.ctl |= CTX_DEAD;
            return false;
        }
        memcpy(data, p + done, n);
        done += n;
        res -= n;
        q[3] = ((0x0400u | ACK_COMPLETE) << 16) | res;
        if (res == 0) {  // the descriptor completes: on to its branch at once, as the controller does
            filled = true;
            if (q[2] & 0xF) {
                x.cur = q[2] & ~0xFu;
                x.spent = false;
            } else {
                x.spent = true;
            }
        }
    }
    x.ctl = (x.ctl & ~0x1Fu) | CTX_ACTIVE | ACK_COMPLETE;
    if (which == CTX_ARRS) {
        uint32_t* q = Phys(x.cur, 16);
        if (q && (q[3] & 0xFFFF) == 0 && (q[2] & 0xF) == 0) x.ctl &= ~CTX_ACTIVE;
        RaiseEvent(c, EV_RSPKT | (filled ? uint32_t(EV_ARRS) : 0u));
    } else {
        RaiseEvent(c, EV_RQPKT | (filled ? uint32_t(EV_ARRQ) : 0u));
    }
    return true;
}

uint32_t SourceId(PlatOhciCard* c) { return (c->nodeId & 0xFFC0u) | (c->nodeId & 0x3F); }

// ---- The wire ------------------------------------------------------------------------
// Header bytes of an asynchronous packet by tCode, as a transmit context
// takes them from its immediate descriptor (0: no such packet).
uint32_t HeaderBytes(uint32_t tcode) {
    switch (tcode) {
    case 0: case 1: case 5: case 6: case 7: case 9: case 11: return 16;
    case 2: case 4: case 14: return 12;
    case 10: return 8;
    default: return 0;
    }
}
// Packets with a data block (the others carry at most a quadlet in their header).
bool HasDataBlock(uint32_t tcode) { return tcode == 1 || tcode == 7 || tcode == 9 || tcode == 10 || tcode == 11; }
bool IsRequest(uint32_t tcode) { return tcode == 0 || tcode == 1 || tcode == 4 || tcode == 5 || tcode == 9; }

// The CRC-32 of IEEE 1394 (IEEE 802's polynomial, most significant bit first).
uint32_t Crc32(const uint8_t* p, size_t n) {
    static const struct Table {
        uint32_t t[256];
        Table() {
            for (uint32_t i = 0; i < 256; i++) {
                uint32_t r = i << 24;
                for (int k = 0; k < 8; k++) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
                t[i] = r;
            }
        }
    } table;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) crc = (crc << 8) ^ table.t[(crc >> 24) ^ p[i]];
    return ~crc;
}

// A packet on the bus: its received form (hq header quadlets, the data block
// padded to a quadlet, the trailer the receiving controller appends) and the
// CRCs its sender computed over the header quadlets and the data block as
// they go on the wire.
struct Wire {
    uint8_t* frame;
    uint32_t bytes, hq;
    uint32_t headerCrc, dataCrc;
};
uint32_t HeaderCrc(const Wire& w) {
    uint8_t be[16];
    for (uint32_t i = 0; i < w.hq; i++) {
        uint32_t q;
        memcpy(&q, w.frame + 4 * i, 4);
        q = __builtin_bswap32(q);
        memcpy(be + 4 * i, &q, 4);
    }
    return Crc32(be, 4u * w.hq);
}
uint32_t DataCrc(const Wire& w) { return Crc32(w.frame + 4 * w.hq, w.bytes - 4 * w.hq - 4); }

// Builds the received form of a packet (hq header quadlets, the data, the
// trailer) with its CRCs.
Wire Frame(uint8_t* out, const uint32_t* h, uint32_t hq, const uint8_t* data, uint32_t len, uint32_t spd) {
    memcpy(out, h, 4u * hq);
    uint32_t n = 4u * hq;
    if (len) {
        memcpy(out + n, data, len);
        uint32_t pad = (4 - (len & 3)) & 3;
        memset(out + n + len, 0, pad);
        n += len + pad;
    }
    uint32_t trailer = ((spd & 7) << 21) | (ACK_COMPLETE << 16) | uint32_t(PlatNowNs() / 125000u & 0xFFFF);
    memcpy(out + n, &trailer, 4);
    Wire w = {out, n + 4, hq, 0, 0};
    w.headerCrc = HeaderCrc(w);
    w.dataCrc = DataCrc(w);
    return w;
}

// The card's fault hook at work: one bit of the packet turned after its
// CRCs were computed (PlatOhciGarbleNext).
void Garble(PlatOhciCard* c, Wire& w) {
    if (c->garbleCount <= 0) return;
    const bool data = c->garbleWhere == PLAT_OHCI_GARBLE_DATA;
    if (data && w.bytes == 4 * w.hq + 4) return;  // waits for a packet with a data block
    w.frame[data ? 4 * w.hq : 8] ^= 0x01;
    c->garbleCount--;
}

// The receiving link's check of a packet: 0 when it takes it, else the ack
// of a packet it drops (counted): none for a bad header CRC, ack_data_error
// for a bad data CRC or a data block of another length than the header says.
uint32_t LinkCheck(BusNode& n, const Wire& w) {
    uint32_t q0, q3 = 0;
    memcpy(&q0, w.frame, 4);
    if (w.hq == 4) memcpy(&q3, w.frame + 12, 4);
    const uint32_t tcode = (q0 >> 4) & 0xF;
    const uint32_t carried = w.bytes - 4 * w.hq - 4;
    const uint32_t want = HasDataBlock(tcode) ? ((q3 >> 16) + 3) & ~3u : 0;
    uint32_t ack = 0;
    if (HeaderCrc(w) != w.headerCrc)
        ack = EVT_MISSING;
    else if (carried != want || DataCrc(w) != w.dataCrc)
        ack = ACK_DATA_ERROR;
    if (ack) std::atomic_ref<uint32_t>(n.crcErrors).fetch_add(1, std::memory_order_relaxed);
    return ack;
}

// Whether the node's AsynchronousRequestFilter takes requests from source.
bool FilterTakes(const BusNode& n, uint32_t source) {
    const uint32_t bus = source >> 6, node = source & 0x3F;
    if (bus != 0x3FF) return n.filterHi & 0x80000000u;  // asynReqAllBuses
    return node < 32 ? (n.filterLo >> node) & 1 : (n.filterHi >> (node - 32)) & 1;
}

// Queues a packet on a node's ring; the ack the node gives.
uint32_t Enqueue(BusNode& n, const Wire& w) {
    if (!n.link) return EVT_MISSING;
    if (uint32_t ack = LinkCheck(n, w)) return ack;
    uint32_t q0, q1;
    memcpy(&q0, w.frame, 4);
    memcpy(&q1, w.frame + 4, 4);
    const bool request = IsRequest((q0 >> 4) & 0xF);
    if (request && !FilterTakes(n, q1 >> 16)) return ACK_TYPE_ERROR;
    if (n.faults & PLAT_OHCI_FAULT_FULL_RECEIVER) return ACK_BUSY;
    if (uint32_t(n.head - n.tail) >= uint32_t(kRing)) return ACK_BUSY;
    if (request && n.pending + w.bytes > n.arFree) return ACK_BUSY;
    BusPacket& slot = n.ring[n.head % kRing];
    memcpy(slot.data, w.frame, w.bytes);
    slot.bytes = w.bytes;
    if (request) n.pending += w.bytes;
    std::atomic_ref<uint32_t>(n.head).store(n.head + 1, std::memory_order_release);
    std::atomic_ref<uint32_t>(n.futex).fetch_add(1, std::memory_order_release);
    PlatFutexWake(&n.futex, 1, true);
    return ACK_COMPLETE;
}

// Sends one asynchronous packet given by its transmit header quadlets. The ack.
uint32_t Transmit(PlatOhciCard* c, const uint32_t* h, const uint8_t* data, uint32_t len) {
    if (!c->bus || c->entry < 0) return EVT_MISSING;
    uint32_t tcode = (h[0] >> 4) & 0xF, spd = (h[0] >> 16) & 7;
    uint32_t dest = h[1] >> 16;
    uint8_t* const frame = c->txFrame;  // under c->lock, as every transmit is
    c->sent.fetch_add(1);
    BusLock(c->bus);
    BusFile* b = c->bus;
    BusNode& self = b->nodes[c->entry];
    uint32_t ack = EVT_MISSING;
    if (!self.onBus) {
        BusUnlock(b);
        return EVT_MISSING;
    }
    uint32_t src = SourceId(c);
    const uint32_t wire[4] = {(dest << 16) | (h[0] & 0xFFFF), (src << 16) | (h[1] & 0xFFFF), h[2], h[3]};
    const uint32_t hq = HeaderBytes(tcode) / 4;
    if (tcode == 4 && (dest & 0x3F) != 0x3F) {  // quadlet read: the node's link answers from its latched ROM
        BusNode* t = NodeByPhy(b, dest & 0x3F);
        if (!t || !t->link) {
            BusUnlock(b);
            return EVT_MISSING;
        }
        Wire w = Frame(frame, wire, hq, nullptr, 0, spd);
        Garble(c, w);
        if (uint32_t refused = LinkCheck(*t, w)) {
            BusUnlock(b);
            return refused;
        }
        bool answer = false;
        uint32_t value = 0;
        uint32_t hi = h[1] & 0xFFFF, lo = h[2];
        if (!(t->faults & PLAT_OHCI_FAULT_SILENT) && hi == 0xFFFF && lo >= 0xF0000400u && lo < 0xF0000400u + 4 * kRomQuadlets) {
            // the peer latches its ROM in its own thread right after the reset: give it a moment
            for (int k = 0; k < 200 && t->romGen != b->generation; k++) {
                BusUnlock(b);
                PlatSleepNs(100000);
                BusLock(b);
            }
            if (t->romGen == b->generation && t->romGen != 0) {
                value = t->rom[(lo - 0xF0000400u) / 4];
                answer = true;
            }
        }
        uint32_t tsrc = (src & 0xFFC0) | t->phyId;
        uint32_t label = h[0] & 0xFC00, rcode = 0, said = value;
        if (answer && t->wrongSkip > 0) {
            t->wrongSkip--;
        } else if (answer && t->wrongCount > 0) {
            t->wrongCount--;
            if (t->wrongHow == PLAT_OHCI_ANSWER_ERROR) {
                rcode = 7;  // resp_address_error, no data
                said = 0;
            } else {  // the answer to the read before, late
                label = t->lastLabel;
                said = t->lastValue;
            }
        }
        if (answer) {
            t->lastLabel = h[0] & 0xFC00;
            t->lastValue = value;
        }
        BusUnlock(b);
        if (answer) {
            const uint32_t resp[4] = {(src << 16) | label | (1u << 8) | (6u << 4), (tsrc << 16) | (rcode << 12), 0, said};
            FillReceive(c, CTX_ARRS, frame, Frame(frame, resp, 4, nullptr, 0, spd).bytes);
        }
        return ACK_PENDING;
    }
    if (tcode == 10 || tcode == 14) {  // streams and PHY packets: no node here listens
        BusUnlock(b);
        return ACK_COMPLETE;
    }
    Wire w = Frame(frame, wire, hq, HasDataBlock(tcode) ? data : nullptr, HasDataBlock(tcode) ? len : 0, spd);
    Garble(c, w);
    if ((dest & 0x3F) == 0x3F) {
        for (auto& t : b->nodes)
            if (&t != &self && t.used && t.onBus) Enqueue(t, w);
        ack = ACK_COMPLETE;
    } else {
        BusNode* t = NodeByPhy(b, dest & 0x3F);
        ack = t ? Enqueue(*t, w) : EVT_MISSING;
    }
    BusUnlock(b);
    return ack;
}

// What a transmit context fetches at a descriptor block.
enum class Fetched { packet, refused, tooLong };

// Fetches the descriptor block at addr of z 16-byte units as the controller
// does, checking each descriptor in its place: first an immediate one whose
// reqCount is the header size of its packet's tCode (OUTPUT_MORE-Immediate
// for a packet with a data block, then OUTPUT_MOREs and one OUTPUT_LAST
// holding the data; OUTPUT_LAST-Immediate alone for the others). The header
// quadlets, the data gathered (at most PLAT_OHCI_MAX_PACKET bytes) and the
// descriptor the status goes to.
Fetched FetchPacket(uint32_t addr, uint32_t z, uint32_t* h, uint8_t* data, uint32_t* len, uint32_t** last) {
    uint32_t* d = z >= 2 && z <= 8 ? Phys(addr, 16u * z) : nullptr;
    if (!d) return Fetched::refused;
    const uint32_t cmd = d[0] >> 28, key = (d[0] >> 24) & 7, rc = d[0] & 0xFFFF;
    const uint32_t tcode = (d[4] >> 4) & 0xF;
    const bool more = cmd == 0;
    if (key != 2 || cmd > 1 || rc == 0 || rc != HeaderBytes(tcode) || more != HasDataBlock(tcode) || (more ? z < 3 : z != 2))
        return Fetched::refused;
    memset(h, 0, 16);
    memcpy(h, d + 4, rc);
    *len = 0;
    *last = d;
    bool tooLong = false;
    for (uint32_t i = 2; more && i < z; i++) {
        uint32_t* q = d + 4 * i;
        const uint32_t qcmd = q[0] >> 28, qkey = (q[0] >> 24) & 7, n = q[0] & 0xFFFF;
        if (qkey != 0 || qcmd != (i == z - 1 ? 1u : 0u)) return Fetched::refused;
        if (n == 0) continue;
        if (*len + n > PLAT_OHCI_MAX_PACKET) {
            tooLong = true;
            continue;
        }
        const uint8_t* p = reinterpret_cast<const uint8_t*>(Phys(q[1], n));
        if (!p) return Fetched::refused;
        memcpy(data + *len, p, n);
        *len += n;
    }
    if (more) *last = d + 4 * (z - 1);
    return tooLong ? Fetched::tooLong : Fetched::packet;
}

// Runs a transmit context's program from x.next until it ends or dies.
void RunTransmit(PlatOhciCard* c, int which) {
    Ctx& x = c->ctx[which];
    uint8_t* const data = c->txData;  // under c->lock, as every register write is
    for (int guard = 0; guard < 256; guard++) {
        if (!(x.ctl & CTX_RUN) || (x.ctl & CTX_DEAD)) return;
        if (which == CTX_ATRS && (c->faults & PLAT_OHCI_FAULT_STALL_RESPONSE)) {  // a hung link: active, no status
            x.ctl |= CTX_ACTIVE;
            return;
        }
        uint32_t addr = x.next & ~0xFu, z = x.next & 0xF;
        if (z == 0) {
            x.ctl &= ~CTX_ACTIVE;
            return;
        }
        x.ctl |= CTX_ACTIVE;
        uint32_t h[4], len = 0, *last = nullptr;
        const Fetched f = FetchPacket(addr, z, h, data, &len, &last);
        if (f == Fetched::refused) {
            x.ctl = (x.ctl & ~(CTX_ACTIVE | 0x1Fu)) | CTX_DEAD | EVT_UNKNOWN;
            return;
        }
        // a bus reset under way: the packet does not go out until the driver clears busReset
        const bool resetting = (c->intEvent & EV_BUSRESET) ||
                               (c->bus && std::atomic_ref<uint32_t>(c->bus->generation).load() != c->seenGen);
        uint32_t ack = resetting ? EVT_FLUSHED : f == Fetched::tooLong ? ACK_TYPE_ERROR : Transmit(c, h, data, len);
        last[3] = ((0x0400u | ack) << 16) | (last[3] & 0xFFFF);
        x.ctl = (x.ctl & ~0x1Fu) | ack;
        x.last = addr + 16u * (z == 2 ? 0 : z - 1);
        x.next = last[2];
        RaiseEvent(c, which == CTX_ATRS ? EV_RESPTXCOMPLETE : EV_REQTXCOMPLETE);
    }
}

void WriteContext(PlatOhciCard* c, uint32_t off, uint32_t v) {
    int which = int((off - 0x180) / 0x20);
    Ctx& x = c->ctx[which];
    uint32_t reg = off & 0x1F;
    bool transmit = which < 2;
    if (reg == 0x0C) {
        if (!(x.ctl & (CTX_RUN | CTX_ACTIVE))) x.cmdPtr = v;
        return;
    }
    const unsigned faults = c->ctxFaults[which];
    if (reg == 0x00) {  // set
        bool wasRun = x.ctl & CTX_RUN;
        x.ctl |= v & ((faults & PLAT_OHCI_CTX_FAULT_NO_RUN) ? uint32_t(CTX_WAKE) : uint32_t(CTX_RUN | CTX_WAKE));
        const bool started = !wasRun && (x.ctl & CTX_RUN);
        const bool woken = !started && (v & CTX_WAKE) && (x.ctl & CTX_RUN) && !(x.ctl & CTX_DEAD);
        if ((started || woken) && (faults & (PLAT_OHCI_CTX_FAULT_DEAD | PLAT_OHCI_CTX_FAULT_IDLE))) {
            x.ctl &= ~CTX_ACTIVE;  // the program is not fetched
            if (faults & PLAT_OHCI_CTX_FAULT_DEAD) x.ctl |= CTX_DEAD;
            if (!transmit) x.cur = 0;
        } else if (started) {
            if (transmit) {
                x.next = x.cmdPtr;
                RunTransmit(c, which);
            } else {
                x.cur = x.cmdPtr & ~0xFu;
                x.spent = false;
                x.ctl |= (x.cmdPtr & 0xF) ? uint32_t(CTX_ACTIVE) : 0u;
            }
        } else if (woken) {
            if (transmit) {
                if (!(x.ctl & CTX_ACTIVE) && x.last) {
                    uint32_t* q = Phys(x.last, 16);
                    if (q) x.next = q[2];
                }
                RunTransmit(c, which);
            } else {
                x.ctl |= CTX_ACTIVE;
            }
        }
        x.ctl &= ~CTX_WAKE;
        if (which == CTX_ARRQ) PublishArFree(c);
    } else if (reg == 0x04) {  // clear
        x.ctl &= ~(v & ((faults & PLAT_OHCI_CTX_FAULT_NO_STOP) ? uint32_t(CTX_WAKE) : uint32_t(CTX_RUN | CTX_WAKE)));
        if (!(x.ctl & CTX_RUN)) {
            x.ctl &= ~(CTX_ACTIVE | CTX_DEAD);
            x.last = 0;
        }
        if (which == CTX_ARRQ) PublishArFree(c);
    }
}

uint32_t ReadPhyReg(PlatOhciCard* c, uint32_t r) {
    if (r < 8) {
        if (r == 0) return uint8_t(((c->nodeId & 0x3F) << 2) | ((c->nodeId >> 30) & 1) << 1 | 1);
        if (r == 5) return c->phy[5] & 0x03;
        return c->phy[r];
    }
    uint32_t page = c->phy[7] >> 5, port = c->phy[7] & 0xF;
    if (page == 1) return r == 8 ? 1 : 0;  // compliance level: 1394a
    if (page != 0) return 0;
    // chain: port 0 toward the parent (or the child on the root), port 1 toward the child
    int id = int(c->nodeId & 0x3F), count = 0;
    if (c->bus) count = int(std::atomic_ref<uint32_t>(c->bus->nodeCount).load());
    bool onBus = id != 63 && count > 0;
    bool root = onBus && id == count - 1;
    bool connected = false;
    if (onBus && count > 1) connected = (port == 0) || (port == 1 && !root && id > 0);
    if (r == 8) return connected ? 0x04 : 0;
    if (r == 9) return connected ? (2u << 5) : 0;
    return 0;
}

void WritePhyReg(PlatOhciCard* c, uint32_t r, uint32_t v) {
    if (r == 1) {
        c->phy[1] = uint8_t(v & 0x3F);
        PublishPhy(c);
        if (v & 0x40) TriggerReset(c);
    } else if (r == 5) {
        c->phy[5] = uint8_t(v & 0x03);
        if (v & 0x40) TriggerReset(c);
    } else if (r == 4 || r == 7 || r == 6) {
        c->phy[r] = uint8_t(v);
        if (r == 4) PublishPhy(c);
    } else if (r < 16) {
        c->phy[r] = uint8_t(v);
    }
}

uint32_t CycleTimer(PlatOhciCard* c) {
    uint64_t cycles = (PlatNowNs() - c->cycleBaseNs) / 125000u;
    uint32_t base = c->cycleBaseValue;
    uint64_t baseCycles = uint64_t(base >> 25) * 8000u + ((base >> 12) & 0x1FFF);
    uint64_t t = baseCycles + cycles;
    uint32_t sec = uint32_t(t / 8000u) & 0x7F, cyc = uint32_t(t % 8000u);
    return (sec << 25) | (cyc << 12);
}

uint32_t WindowRead(void* ctx, uint32_t off, int width) {
    PlatOhciCard* c = static_cast<PlatOhciCard*>(ctx);
    if (width != 4 || (off & 3)) return 0xFFFFFFFFu;
    std::lock_guard<std::mutex> g(c->lock);
    uint32_t v;
    if (NeedsLps(off) && !(c->hc & HC_LPS)) {  // no PHY clock: the access fails and reads all ones
        RaiseEvent(c, EV_REGACCESSFAIL);
        Trace(c, off, false, 0xFFFFFFFFu);
        return 0xFFFFFFFFu;
    }
    switch (off) {
    case R_VERSION: v = 0x01010010u; break;
    case R_BUSID: v = (c->faults & PLAT_OHCI_FAULT_BUS_ID) ? 0x31333933u : 0x31333934u; break;
    case R_BUSOPTIONS: v = c->busOptions; break;
    case R_GUIDHI: v = uint32_t(c->guid >> 32); break;
    case R_GUIDLO: v = uint32_t(c->guid); break;
    case R_CONFIGROMHDR: v = c->romHdr; break;
    case R_CONFIGROMMAP: v = c->romMap; break;
    case R_HCSET: case R_HCCLEAR: v = c->hc; break;
    case R_SELFIDBUFFER: v = c->selfIdBuffer; break;
    case R_SELFIDCOUNT: v = c->selfIdCount; break;
    case R_INTEVENTSET: v = c->intEvent; break;
    case R_INTEVENTCLEAR: v = c->intEvent & c->intMask; break;
    case R_INTMASKSET: case R_INTMASKCLEAR: v = c->intMask; break;
    case R_LINKSET: case R_LINKCLEAR: v = c->link; break;
    case R_NODEID: v = c->nodeId; break;
    case R_PHYCONTROL: v = c->phyControl; break;
    case R_CYCLETIMER: v = CycleTimer(c); break;
    case R_CSRCONTROL: v = c->regs[off / 4] | 0x80000000u; break;
    case R_REQFILTERHISET: case R_REQFILTERHICLEAR: v = c->regs[R_REQFILTERHISET / 4]; break;
    case R_REQFILTERLOSET: case R_REQFILTERLOCLEAR: v = c->regs[R_REQFILTERLOSET / 4]; break;
    default:
        if (off >= R_CTX_FIRST && off <= R_CTX_LAST) {
            const int which = int((off - 0x180) / 0x20);
            Ctx& x = c->ctx[which];
            uint32_t reg = off & 0x1F;
            v = reg == 0x0C ? x.cmdPtr : (reg <= 0x04 ? x.ctl : 0);
            int& misreads = c->cmdPtrMisreads[which];
            if (reg == 0x0C && misreads != 0) {  // names the next descriptor block instead
                v ^= 0x10u;
                if (misreads > 0) misreads--;
            }
        } else {
            v = c->regs[off / 4];
        }
    }
    Trace(c, off, false, v);
    return v;
}

void WindowWrite(void* ctx, uint32_t off, int width, uint32_t v) {
    PlatOhciCard* c = static_cast<PlatOhciCard*>(ctx);
    if (width != 4 || (off & 3)) return;
    if (off == R_INTEVENTCLEAR) {  // a slow acknowledgement: events raised meanwhile are cleared with it
        bool slow;
        {
            std::lock_guard<std::mutex> g(c->lock);
            slow = c->faults & PLAT_OHCI_FAULT_SLOW_INTACK;
        }
        if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard<std::mutex> g(c->lock);
    Trace(c, off, true, v);
    if (NeedsLps(off) && !(c->hc & HC_LPS)) {  // no PHY clock: the write is lost
        RaiseEvent(c, EV_REGACCESSFAIL);
        return;
    }
    switch (off) {
    case R_BUSOPTIONS: c->busOptions = v; break;
    case R_CONFIGROMHDR: c->romHdr = v; break;
    case R_CONFIGROMMAP: c->romMap = v; break;
    case R_HCSET:
        if (v & HC_SOFTRESET) {
            LeaveBus(c);
            uint32_t keep = c->faults;
            PowerOn(c);
            c->faults = keep;
            if (keep & PLAT_OHCI_FAULT_STUCK_SOFT_RESET) c->hc |= HC_SOFTRESET;
            break;
        }
        c->hc |= v & ~HC_SOFTRESET;
        if (v & (HC_LINKENABLE | HC_LPS)) {
            PublishPhy(c);
            JoinBus(c);
        }
        break;
    case R_HCCLEAR:
        c->hc &= ~v;
        if (v & (HC_LINKENABLE | HC_LPS)) LeaveBus(c);
        break;
    case R_SELFIDBUFFER: c->selfIdBuffer = v & ~0x7FFu; break;
    case R_INTEVENTSET: RaiseEvent(c, v); break;
    case R_INTEVENTCLEAR: c->intEvent &= ~v; UpdateIrq(c); break;
    case R_INTMASKSET: c->intMask |= v; UpdateIrq(c); break;
    case R_INTMASKCLEAR: c->intMask &= ~v; break;
    case R_LINKSET: c->link |= v; break;
    case R_LINKCLEAR: c->link &= ~v; break;
    case R_NODEID: c->nodeId = (c->nodeId & ~0xFFC0u) | (v & 0xFFC0u); break;
    case R_PHYCONTROL: {
        uint32_t r = (v >> 8) & 0xF;
        if (v & 0x4000) {
            WritePhyReg(c, r, v & 0xFF);
            c->phyControl = (c->phyControl & 0xFFFF0000u) | (v & 0x0FFF);
        } else if (v & 0x8000) {
            c->phyControl = 0x80000000u | (r << 24) | (ReadPhyReg(c, r) << 16) | (v & 0x0FFF);
            RaiseEvent(c, EV_PHYREGRCVD);
        }
        break;
    }
    case R_CYCLETIMER:
        c->cycleBaseValue = v & 0xFFFFF000u;
        c->cycleBaseNs = PlatNowNs();
        c->lastSeconds64 = (v >> 31) & 1;
        break;
    case R_REQFILTERHISET: c->regs[R_REQFILTERHISET / 4] |= v; PublishFilters(c); break;
    case R_REQFILTERHICLEAR: c->regs[R_REQFILTERHISET / 4] &= ~v; PublishFilters(c); break;
    case R_REQFILTERLOSET: c->regs[R_REQFILTERLOSET / 4] |= v; PublishFilters(c); break;
    case R_REQFILTERLOCLEAR: c->regs[R_REQFILTERLOSET / 4] &= ~v; PublishFilters(c); break;
    default:
        if (off >= R_CTX_FIRST && off <= R_CTX_LAST)
            WriteContext(c, off, v);
        else
            c->regs[off / 4] = v;
    }
}

const PlatMemWindowOps kOps = {WindowRead, WindowWrite};

// ---- The card thread -----------------------------------------------------------------
// The card's own time (its self-ID phase), apart from the program's clock.
uint64_t HardwareNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// A bus reset begins for the card: the ROM is latched as peers will read
// it, NodeID is no longer valid and busReset is raised; the self-ID phase
// ends after the card's self-ID delay (CompleteReset).
void BeginReset(PlatOhciCard* c) {
    BusFile* b = c->bus;
    std::lock_guard<std::mutex> g(c->lock);
    // the ROM as a peer sees it: the header register, then the image at ConfigROMmap
    uint32_t rom[kRomQuadlets] = {};
    uint32_t* img = c->romMap ? Phys(c->romMap, 152) : nullptr;
    if (img) {
        memcpy(rom, img, 152);
        rom[0] = __builtin_bswap32(c->romHdr);
    }
    BusLock(b);
    const uint32_t gen = b->generation;
    BusNode& me = b->nodes[c->entry];
    const bool on = me.onBus;
    if (on) {
        if (img) memcpy(me.rom, rom, sizeof rom);
        me.romGen = img ? gen : 0;
    }
    BusUnlock(b);
    c->seenGen = gen;
    c->resetPending = on;
    if (!on) return;
    c->nodeId &= ~0x80000000u;
    c->resetAt = HardwareNs();
    c->selfIdAt = c->resetAt + c->selfIdDelayNs;
    RaiseEvent(c, EV_BUSRESET);
}

// Ends the self-ID phase once it is due: the self-IDs of the bus as it is,
// SelfIDCount, a valid NodeID and selfIDComplete. (A reset begun meanwhile
// has its own phase.)
void CompleteResetWhenDue(PlatOhciCard* c) {
    BusFile* b = c->bus;
    struct Snap {
        uint32_t phy, link, gap, contender;
    } nodes[PLAT_OHCI_BUS_NODES];
    std::lock_guard<std::mutex> g(c->lock);
    if (!c->resetPending || HardwareNs() < c->selfIdAt) return;
    uint32_t count, self = 63;
    BusLock(b);
    const uint32_t gen = b->generation;
    count = b->nodeCount;
    for (auto& n : b->nodes)
        if (n.used && n.onBus && n.phyId < count) nodes[n.phyId] = Snap{n.phyId, n.link, n.gap, n.contender};
    const bool on = b->nodes[c->entry].onBus;
    if (on) self = b->nodes[c->entry].phyId;
    BusUnlock(b);
    if (gen != c->seenGen) return;
    c->resetPending = false;
    if (!on) return;
    c->resets.fetch_add(1);

    bool root = self == count - 1;
    c->nodeId = 0x80000000u | (root ? 0x40000000u : 0) | 0x08000000u | (c->nodeId & 0xFFC0u) | self;
    bool fault = c->faults & (PLAT_OHCI_FAULT_SELFID_COMPLEMENT | PLAT_OHCI_FAULT_SELFID_ERROR | PLAT_OHCI_FAULT_GENERATION);
    if (fault && c->faultResets > 0 && --c->faultResets == 0)
        c->faults &= ~(PLAT_OHCI_FAULT_SELFID_COMPLEMENT | PLAT_OHCI_FAULT_SELFID_ERROR | PLAT_OHCI_FAULT_GENERATION);
    if ((c->link & LC_RCVSELFID) && c->selfIdBuffer) {
        uint32_t* buf = Phys(c->selfIdBuffer, 4 + 8u * count);
        if (buf) {
            buf[0] = gen << 16;
            for (uint32_t i = 0; i < count; i++) {
                uint32_t p0, p1 = 1, p2 = 1;
                bool isRoot = i == count - 1;
                if (isRoot) {
                    p0 = count > 1 ? 3 : 1;
                } else {
                    p0 = 2;
                    p1 = i > 0 ? 3 : 1;
                }
                uint32_t q = 0x80000000u | (i << 24) | (nodes[i].link << 22) | (nodes[i].gap << 16) | (2u << 14) |
                             (nodes[i].contender << 11) | (4u << 8) | (p0 << 6) | (p1 << 4) | (p2 << 2);
                buf[1 + 2 * i] = q;
                buf[2 + 2 * i] = (fault && (c->faults & PLAT_OHCI_FAULT_SELFID_COMPLEMENT)) ? q : ~q;
            }
            uint32_t cgen = (c->faults & PLAT_OHCI_FAULT_GENERATION) ? ((gen + 1) & 0xFF) : gen;
            c->selfIdCount = ((c->faults & PLAT_OHCI_FAULT_SELFID_ERROR) ? 0x80000000u : 0) | (cgen << 16) |
                             ((1 + 2 * count) << 2);
        }
    }
    RaiseEvent(c, EV_SELFIDCOMPLETE);
}

// How long the card thread may sleep: 5 ms, or until its self-ID phase ends.
uint64_t SleepNs(PlatOhciCard* c) {
    std::lock_guard<std::mutex> g(c->lock);
    uint64_t ns = 5000000;
    if (c->resetPending) {
        const uint64_t now = HardwareNs();
        ns = c->selfIdAt <= now ? 0 : (c->selfIdAt - now < ns ? c->selfIdAt - now : ns);
    }
    return ns;
}

void Deliver(PlatOhciCard* c) {
    BusFile* b = c->bus;
    uint8_t* const buf = c->rxFrame;  // the card thread's alone
    for (;;) {
        BusLock(b);
        BusNode& me = b->nodes[c->entry];
        if (me.tail == std::atomic_ref<uint32_t>(me.head).load(std::memory_order_acquire)) {
            BusUnlock(b);
            return;
        }
        BusPacket& p = me.ring[me.tail % kRing];
        uint32_t bytes = p.bytes;
        memcpy(buf, p.data, bytes);
        me.tail++;
        BusUnlock(b);
        uint32_t tcode = (buf[0] >> 4) & 0xF;
        bool response = tcode == 2 || tcode == 6 || tcode == 7 || tcode == 11;
        std::lock_guard<std::mutex> g(c->lock);
        FillReceive(c, response ? CTX_ARRS : CTX_ARRQ, buf, bytes);
        if (!response) {
            uint32_t f = ArFree(c);
            BusLock(b);
            me.pending = me.pending > bytes ? me.pending - bytes : 0;
            me.arFree = f;
            BusUnlock(b);
        }
    }
}

void CardThread(PlatOhciCard* c) {
    PlatRunOnStartCpus();
    BusFile* b = c->bus;
    uint64_t lastReap = 0;
    while (!c->stop.load()) {
        uint32_t* word = &b->nodes[c->entry].futex;
        uint32_t seen = std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
        if (std::atomic_ref<uint32_t>(b->generation).load() != c->seenGen) BeginReset(c);
        CompleteResetWhenDue(c);
        Deliver(c);
        {
            std::lock_guard<std::mutex> g(c->lock);
            const bool out = CableOut(b, c->guid);
            if (out != c->pulledOnBus) {  // pulled or put back from another process
                c->pulledOnBus = out;
                if (out)
                    LeaveBus(c);
                else
                    JoinBus(c);
            }
            if ((c->link & LC_CYCLETIMERENABLE)) {
                uint32_t bit = (CycleTimer(c) >> 31) & 1;
                if (bit != c->lastSeconds64) {
                    c->lastSeconds64 = bit;
                    RaiseEvent(c, EV_CYCLE64);
                }
            }
        }
        uint64_t now = PlatNowNs();
        if (now - lastReap > 20000000u) {
            lastReap = now;
            BusLock(b);
            ReapDead(c);
            BusUnlock(b);
        }
        const uint64_t sleep = SleepNs(c);
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        ts.tv_nsec += long(sleep);
        while (ts.tv_nsec >= 1000000000) {
            ts.tv_sec++;
            ts.tv_nsec -= 1000000000;
        }
        if (sleep > 0 && std::atomic_ref<uint32_t>(b->generation).load() == c->seenGen)
            PlatFutexWait(word, seen, &ts, CLOCK_MONOTONIC, true);
    }
}

// Opens (creating and initialising when new) and maps the bus file; null
// when it cannot be had.
BusFile* MapBus(const char* path, int* fdOut) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct flock all = {};
    all.l_type = F_WRLCK;
    all.l_whence = SEEK_SET;
    all.l_start = 0;
    all.l_len = 1;  // byte 0 (the magic): creation is serialised on it
    if (fcntl(fd, F_OFD_SETLKW, &all) != 0) {
        close(fd);
        return nullptr;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && st.st_size < off_t(sizeof(BusFile))) ok = PlatShmReserve(fd, sizeof(BusFile)) == 0;
    void* p = ok ? mmap(nullptr, sizeof(BusFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (p == MAP_FAILED) ok = false;
    BusFile* b = static_cast<BusFile*>(p);
    if (ok && b->magic != kMagic) {
        memset(b, 0, offsetof(BusFile, nodes));
        PlatSharedMutexInit(&b->lock);
        for (auto& n : b->nodes) {
            memset(&n, 0, offsetof(BusNode, ring));
            n.phyId = 63;
        }
        b->size = sizeof(BusFile);
        b->magic = kMagic;
    }
    all.l_type = F_UNLCK;
    fcntl(fd, F_OFD_SETLK, &all);
    if (!ok) {
        if (p != MAP_FAILED) munmap(p, sizeof(BusFile));
        close(fd);
        return nullptr;
    }
    *fdOut = fd;
    return b;
}

bool OpenBus(PlatOhciCard* c, const char* path) {
    int fd = -1;
    BusFile* b = MapBus(path, &fd);
    if (!b) return false;
    void* p = b;
    bool ok = true;
    // take an entry: refuse a GUID that a live node holds
    BusLock(b);
    int free = -1;
    for (int i = 0; i < PLAT_OHCI_BUS_NODES && ok; i++) {
        BusNode& n = b->nodes[i];
        if (n.used && !EntryLocked(fd, i)) {  // left by a dead process
            bool was = n.onBus;
            memset(&n, 0, offsetof(BusNode, ring));
            n.phyId = 63;
            if (was) ResetNumbering(b);
        }
        if (n.used && n.guid == c->guid) ok = false;
        if (!n.used && free < 0) free = i;
    }
    if (ok && free >= 0) {
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = offsetof(BusFile, nodes) + off_t(free) * off_t(sizeof(BusNode));
        fl.l_len = 1;
        if (fcntl(fd, F_OFD_SETLK, &fl) != 0) ok = false;
    }
    if (ok && free >= 0) {
        BusNode& n = b->nodes[free];
        memset(&n, 0, offsetof(BusNode, ring));
        n.used = 1;
        n.pid = uint32_t(getpid());
        n.guid = c->guid;
        n.phyId = 63;
        n.head = n.tail = 0;
        c->entry = free;
    }
    BusUnlock(b);
    if (!ok || free < 0) {
        munmap(p, sizeof(BusFile));
        close(fd);
        return false;
    }
    c->fd = fd;
    c->bus = b;
    c->seenGen = b->generation;
    return true;
}

void CloseBus(PlatOhciCard* c) {
    if (!c->bus) return;
    LeaveBus(c);
    BusLock(c->bus);
    memset(&c->bus->nodes[c->entry], 0, offsetof(BusNode, ring));
    c->bus->nodes[c->entry].phyId = 63;
    BusUnlock(c->bus);
    munmap(c->bus, sizeof(BusFile));
    close(c->fd);  // drops the entry lock
    c->bus = nullptr;
    c->fd = -1;
}

}  // namespace

PlatOhciCard* PlatOhciAddCard(const PlatOhciCardDesc* desc) {
    if (!desc || !desc->bus) return nullptr;
    PlatOhciCard* c = new (std::nothrow) PlatOhciCard;
    if (!c) return nullptr;
    c->vendor = desc->vendor;
    c->device = desc->device;
    c->irq = desc->irq;
    c->guid = desc->guid;
    PowerOn(c);
    {
        std::lock_guard<std::mutex> g(gCardsLock);
        c->index = gNextIndex++;
    }
    c->windowPhys = 0xE0000000ull + uint64_t(c->index) * 0x10000u;
    if (!OpenBus(c, desc->bus)) {
        delete c;
        return nullptr;
    }
    PlatPciFunctionDesc f = {};
    f.vendor = desc->vendor;
    f.device = desc->device;
    f.class_rev = 0x0C001000u;  // serial bus, IEEE 1394, OHCI
    f.bar[0] = uint32_t(c->windowPhys);
    f.irq = desc->irq;
    if (PlatMemWindowAdd(c->windowPhys, 4096, &kOps, c) != 0) {
        CloseBus(c);
        delete c;
        return nullptr;
    }
    c->windowAdded = true;
    if (PlatPciAddFunction(&f, &c->devfunc) != 0) {
        PlatMemWindowRemove(c->windowPhys);
        CloseBus(c);
        delete c;
        return nullptr;
    }
    c->pciAdded = true;
    c->thread = std::thread(CardThread, c);
    std::lock_guard<std::mutex> g(gCardsLock);
    gCards.push_back(c);
    return c;
}

void PlatOhciRemoveCard(PlatOhciCard* c) {
    if (!c) return;
    {
        std::lock_guard<std::mutex> g(gCardsLock);
        for (size_t i = 0; i < gCards.size(); i++)
            if (gCards[i] == c) gCards.erase(gCards.begin() + long(i));
    }
    PlatPciRemoveFunction(c->devfunc);
    PlatMemWindowRemove(c->windowPhys);
    c->stop.store(true);
    if (c->bus) {
        std::atomic_ref<uint32_t>(c->bus->nodes[c->entry].futex).fetch_add(1);
        PlatFutexWake(&c->bus->nodes[c->entry].futex, 8, true);
    }
    if (c->thread.joinable()) c->thread.join();
    CloseBus(c);
    delete c;
}

namespace {
// The cards PlatOhciInstallFromEnv put on, in order, for PlatOhciRemoveInstalled.
std::mutex gInstalledLock;
std::vector<PlatOhciCard*> gInstalled;
}  // namespace

int PlatOhciInstallFromEnv(const char* value) {
    if (!value || !*value) return 0;
    const char* comma = strchr(value, ',');
    if (!comma) return -1;
    std::string path(value, size_t(comma - value));
    const char* p = comma + 1;
    int n = 0;
    while (*p) {
        char* end = nullptr;
        unsigned long long guid = strtoull(p, &end, 16);
        if (end == p) return -1;
        static const uint16_t kDevices[] = {0x8023, 0x8024};
        PlatOhciCardDesc d = {0x104C, kDevices[n & 1], uint8_t(10 + (n & 1)), guid, path.c_str()};
        PlatOhciCard* c = PlatOhciAddCard(&d);
        if (!c) return -1;
        {
            std::lock_guard<std::mutex> g(gInstalledLock);
            gInstalled.push_back(c);
        }
        n++;
        p = *end == ',' ? end + 1 : end;
    }
    return 0;
}

void PlatOhciRemoveInstalled(void) {
    std::vector<PlatOhciCard*> all;
    {
        std::lock_guard<std::mutex> g(gInstalledLock);
        all.swap(gInstalled);
    }
    for (auto it = all.rbegin(); it != all.rend(); ++it) PlatOhciRemoveCard(*it);
}

void PlatOhciSetFaults(PlatOhciCard* c, unsigned faults, int resets) {
    if (!c) return;
    {
        std::lock_guard<std::mutex> g(c->lock);
        c->faults = faults;
        c->faultResets = resets;
        if (faults & PLAT_OHCI_FAULT_STUCK_SOFT_RESET) {
        } else {
            c->hc &= ~HC_SOFTRESET;
        }
    }
    BusLock(c->bus);
    c->bus->nodes[c->entry].faults = faults;
    BusUnlock(c->bus);
}

void PlatOhciSetContextFaults(PlatOhciCard* c, int context, unsigned faults, int misreads) {
    if (!c || context < 0 || context > 3) return;
    std::lock_guard<std::mutex> g(c->lock);
    c->ctxFaults[context] = faults;
    c->cmdPtrMisreads[context] = misreads;
}

void PlatOhciSetSelfIdDelay(PlatOhciCard* c, uint64_t ns) {
    if (!c) return;
    std::lock_guard<std::mutex> g(c->lock);
    c->selfIdDelayNs = ns ? ns : kSelfIdDelayNs;
    c->selfIdAt = c->resetAt + c->selfIdDelayNs;  // the phase under way too
}

void PlatOhciAnswerWronglyNext(PlatOhciCard* c, int skip, int count, int how) {
    if (!c || !c->bus) return;
    BusLock(c->bus);
    BusNode& n = c->bus->nodes[c->entry];
    n.wrongSkip = skip > 0 ? skip : 0;
    n.wrongCount = count > 0 ? count : 0;
    n.wrongHow = how;
    BusUnlock(c->bus);
}

void PlatOhciGarbleNext(PlatOhciCard* c, int count, int where) {
    if (!c) return;
    std::lock_guard<std::mutex> g(c->lock);
    c->garbleCount = count;
    c->garbleWhere = where;
}

void PlatOhciCable(PlatOhciCard* c, int plugged) {
    if (!c) return;
    std::lock_guard<std::mutex> g(c->lock);
    c->plugged = plugged != 0;
    if (plugged)
        JoinBus(c);
    else
        LeaveBus(c);
}

void PlatOhciBusResetFromOutside(PlatOhciCard* c) {
    if (!c || !c->bus) return;
    BusLock(c->bus);
    ResetNumbering(c->bus);
    BusUnlock(c->bus);
}

int PlatOhciBusCable(const char* bus, uint64_t guid, int plugged) {
    if (!bus || guid == 0) return -1;
    int fd = -1;
    BusFile* b = MapBus(bus, &fd);
    if (!b) return -1;
    int rc = 0;
    BusLock(b);
    uint64_t* slot = nullptr;
    for (uint64_t& g : b->cableOut) {
        if (g == guid) slot = &g;
        if (!slot && g == 0 && !plugged) slot = &g;
    }
    if (slot && !plugged && *slot != guid)
        std::atomic_ref<uint64_t>(*slot).store(guid, std::memory_order_release);
    else if (slot && plugged && *slot == guid)
        std::atomic_ref<uint64_t>(*slot).store(0, std::memory_order_release);
    else if (!slot && !plugged)
        rc = -1;  // every place taken
    WakeAll(b);  // the card threads look again
    BusUnlock(b);
    munmap(b, sizeof(BusFile));
    close(fd);
    return rc;
}

int PlatOhciReceiveRaw(PlatOhciCard* c, const void* bytes, uint32_t count) {
    if (!c || !bytes) return 0;
    std::lock_guard<std::mutex> g(c->lock);
    if (ArFree(c) < count) return 0;
    bool ok = FillReceive(c, CTX_ARRQ, static_cast<const uint8_t*>(bytes), count);
    if (c->bus && c->entry >= 0) {
        uint32_t f = ArFree(c);
        BusLock(c->bus);
        c->bus->nodes[c->entry].arFree = f;
        BusUnlock(c->bus);
    }
    return ok ? 1 : 0;
}

unsigned PlatOhciResets(PlatOhciCard* c) { return c ? c->resets.load() : 0; }
unsigned long PlatOhciPacketsSent(PlatOhciCard* c) { return c ? c->sent.load() : 0; }

unsigned PlatOhciCrcErrors(PlatOhciCard* c) {
    if (!c || !c->bus) return 0;
    BusLock(c->bus);
    const unsigned n = c->bus->nodes[c->entry].crcErrors;
    BusUnlock(c->bus);
    return n;
}

int PlatOhciNodeId(PlatOhciCard* c) {
    if (!c || !c->bus) return -1;
    BusLock(c->bus);
    BusNode& n = c->bus->nodes[c->entry];
    int id = n.onBus ? int(n.phyId) : -1;
    BusUnlock(c->bus);
    return id;
}

void PlatOhciTraceStart(size_t capacity) {
    std::lock_guard<std::mutex> g(gTraceLock);
    gTrace.clear();
    gTrace.reserve(capacity);
    gTraceCap = capacity;
    gTraceCount = 0;
    gTracing.store(true);
}

size_t PlatOhciTraceStop(PlatOhciAccess* out, size_t max) {
    std::lock_guard<std::mutex> g(gTraceLock);
    gTracing.store(false);
    size_t n = gTrace.size() < max ? gTrace.size() : max;
    if (out) memcpy(out, gTrace.data(), n * sizeof(PlatOhciAccess));
    return gTraceCount;
}
