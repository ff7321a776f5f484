// Fuzz target: what an IEEE 1394 controller and the other nodes on its bus
// give the driver at a bus reset: the NodeID and SelfIDCount registers, the
// self-ID buffer the controller writes, and the answers to the quadlet reads
// of the other nodes' configuration ROMs (bus name, GUID high and low). The
// card is a controller model whose registers say what the input says; the
// real driver opens it, and each reset reaches the driver through its event
// engine (polled), as a selfIDComplete event does.
//
// Input: a flags byte (bit 0 verbose init, bit 1 traces at level 1, bits
// 2-6 the number of resets less one), then per reset: the number of self-ID
// pairs (modulo 80), the local node, a salt that numbers the nodes' GUIDs,
// an events byte (bit 0 no selfIDComplete: a reset still under way), the
// NodeID, the buffer's first quadlet and SelfIDCount (4 bytes each), then
// each pair (8 bytes). Every field is XORed onto what a sound bus of that
// many nodes (a chain, the root last, every link active) would give, so that
// zero bytes, and an input spent, are a sound bus. The answers to the
// driver's quadlet reads come from the input too, as the driver makes them
// (SendRequest below).
//
// Checked after every reset: the retries (a failed handling triggers one long
// reset, at most 21 in a row), and after a handled one the remote table and
// node map: entry 0 is the local card at its node, every mapped node points
// to an entry with a GUID whose node id is its own (or shared with another
// node of the same GUID), that GUID is the one the node's ROM answered in
// sound answers (never one of a wrong answer), and an entry's GUID never
// changes once set.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Ohci.h"
#include "OhciRegs.h"
#include "XeloGlobals.h"
#include "plat/mem.h"
#include "plat/pci.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_input.h"

namespace {

using namespace xelofuzz;

constexpr uint64_t kWindowPhys = 0xD0000000ull;  // away from the other simulated windows
constexpr uint32_t kLocalGuidHi = 0x0011AA00u, kLocalGuidLo = 0x0000FFFFu;
constexpr uint8_t kIrq = 9;

// A node's GUID as a sound bus gives it: unique per node number and salt.
uint32_t GuidLo(uint32_t node, uint32_t salt) { return 0x00010000u | ((node + salt) & 0xFF); }

// ---- The controller ----
struct Card {
    uint32_t regs[1024];
    uint32_t hc, intEvent, intMask, link, phyControl;
    uint8_t phy[16];
    uint32_t ctl[4], cmdPtr[4];  // request transmit, response transmit, request receive, response receive
    int ignoredClears[4];        // clears of run the context still ignores
    uint32_t nodeId, selfIdCount;
    uint32_t salt;
    uint32_t answer[64][3];      // per node, the last sound answer of this reset to each ROM read
    bool answered[64][3];
    unsigned longResets;         // PHY writes that start a long bus reset (IBR)
    InputReader* in;             // the answers to quadlet reads
};
Card gCard;

enum : uint32_t { kCtxRun = 0x8000, kCtxDead = 0x0800, kCtxActive = 0x0400 };

int CtxOf(uint32_t off) { return off >= 0x180 && off < 0x200 ? int((off - 0x180) / 0x20) : -1; }

// One answer record (6 bytes): a behaviour byte, a byte that says what is
// wrong with a wrong answer, then the value XORed onto the ROM's.
// Behaviour: bits 0-2 the request's ack (complete, pending, complete,
// pending, busy_X, data error, missing, tardy); bit 3 the request's status is
// never written; bits 4-5 the response (0 answered with ack_complete, 1 none,
// 2 answered with another event code, 3 an answer that is not this read's:
// by the second byte, an error response code, another tCode, another tLabel
// or another source node); bits 6-7 the request context (0 sound, 1 dead, 2
// its run bit does not set, 3 both contexts ignore the next two clears of
// run). The value of every sound answer is kept (gCard.answer) for the checks.
const uint32_t kAcks[8] = {0x11, 0x12, 0x11, 0x12, 0x14, 0x1D, 0x03, 0x1B};

int RomIndex(uint32_t lo) { return lo == 0xF0000404u ? 0 : lo == 0xF000040Cu ? 1 : lo == 0xF0000410u ? 2 : -1; }

// The request transmit context runs: the quadlet read goes out and (maybe)
// its response comes back into the response receive context's buffer.
void SendRequest() {
    Card& c = gCard;
    const uint8_t b = c.in->Byte(), wrong = c.in->Byte();
    const uint32_t xorValue = c.in->Field(4);
    const uint32_t fault = b >> 6;
    if (fault == 1) {
        c.ctl[0] |= kCtxDead;
        return;
    }
    if (fault == 2) {
        c.ctl[0] &= ~kCtxRun;
        return;
    }
    if (fault == 3) c.ignoredClears[0] = c.ignoredClears[3] = 2;
    uint32_t* td = static_cast<uint32_t*>(PlatDmaPhysToVirt(c.cmdPtr[0] & ~0xFu, 32));
    if (!td) return;
    const uint32_t node = (td[5] >> 16) & 0x3F, lo = td[6], label = (td[4] >> 10) & 0x3F;
    if (!(b & 0x08)) td[3] = ((kCtxActive | kCtxRun | kAcks[b & 7]) << 16) | (td[3] & 0xFFFF);
    const uint32_t response = (b >> 4) & 3;
    if (response == 1 || !(c.ctl[3] & kCtxActive)) return;
    // the ROM as a sound node answers it, in bus byte order as it lands in memory
    const int rom = RomIndex(lo);
    uint32_t value = 0;
    if (rom == 0) value = 0x34393331u;
    else if (rom == 1) value = __builtin_bswap32(kLocalGuidHi);
    else if (rom == 2) value = __builtin_bswap32(GuidLo(node, c.salt));
    value ^= xorValue;
    uint32_t* rd = static_cast<uint32_t*>(PlatDmaPhysToVirt(c.cmdPtr[3] & ~0xFu, 16));
    if (!rd) return;
    const uint32_t req = rd[0] & 0xFFFF;
    uint8_t* buf = static_cast<uint8_t*>(PlatDmaPhysToVirt(rd[1], req));
    if (!buf) return;
    const uint32_t event = response == 2 ? (xorValue & 0x1F) | 0x10 : 0x11;
    uint32_t tcode = 6, rlabel = label, source = node, rcode = 0;
    if (response == 3) {
        switch (wrong & 3) {
        case 0: rcode = 7; break;  // resp_address_error
        case 1: tcode = 7; break;  // a block read response
        case 2: rlabel = (label + 1) & 0x3F; break;
        default: source = (node + 1 + (wrong >> 2) % 63) & 0x3F; break;  // never the node read
        }
    }
    const uint32_t packet[5] = {((0xFFC0u | (c.nodeId & 0x3F)) << 16) | (rlabel << 10) | (1u << 8) | (tcode << 4),
                                ((0xFFC0u | source) << 16) | (rcode << 12), 0, value, (event << 16)};
    const uint32_t n = req < sizeof packet ? req : uint32_t(sizeof packet);
    memcpy(buf, packet, n);
    rd[3] = ((kCtxRun | event) << 16) | (req - n);
    c.ctl[3] = (c.ctl[3] & ~(kCtxActive | 0x1Fu)) | event;
    if (event == 0x11 && response != 3 && rom >= 0 && n == sizeof packet) {
        c.answer[node][rom] = value;
        c.answered[node][rom] = true;
    }
}

// The PHY's registers as a cable PHY of one port, connected at S400, gives them.
uint32_t PhyRead(uint32_t reg) {
    const Card& c = gCard;
    if (reg < 8) return reg == 5 ? c.phy[5] & 0x03u : c.phy[reg];
    const uint32_t page = c.phy[7] >> 5, port = c.phy[7] & 0xF;
    if (page == 1) return reg == 8 ? 1 : 0;  // compliance level: 1394a
    if (page != 0 || port != 0) return 0;
    return reg == 8 ? 0x04u : reg == 9 ? (2u << 5) : 0u;
}

void PhyWrite(uint32_t v) {
    Card& c = gCard;
    const uint32_t reg = (v >> 8) & 0xF, data = v & 0xFF;
    if (v & OHCI_PHY_WRREG) {
        if ((reg == 1 || reg == 5) && (data & 0x40)) c.longResets++;  // IBR, ISBR
        c.phy[reg] = uint8_t(reg == 1 ? data & 0x3F : reg == 5 ? data & 0x03 : data);
        c.phyControl = 0;
    } else if (v & OHCI_PHY_RDREG) {
        c.phyControl = OHCI_PHY_RDDONE | (reg << 24) | (PhyRead(reg) << 16);
    }
}

uint32_t Read(void*, uint32_t off, int) {
    Card& c = gCard;
    off &= 0xFFC;
    switch (off) {
    case OHCI_REG_VERSION: return 0x00010010u;
    case OHCI_REG_BUSID: return OHCI_BUSID_1394;
    case OHCI_REG_GUIDHI: return kLocalGuidHi;
    case OHCI_REG_GUIDLO: return kLocalGuidLo;
    case OHCI_REG_HCCONTROLSET:
    case OHCI_REG_HCCONTROLCLEAR: return c.hc;
    case OHCI_REG_SELFIDCOUNT: return c.selfIdCount;
    case OHCI_REG_INTEVENTSET: return c.intEvent;
    case OHCI_REG_INTEVENTCLEAR: return c.intEvent & c.intMask;
    case OHCI_REG_INTMASKSET:
    case OHCI_REG_INTMASKCLEAR: return c.intMask;
    case OHCI_REG_LINKCONTROLSET:
    case OHCI_REG_LINKCONTROLCLEAR: return c.link;
    case OHCI_REG_NODEID: return c.nodeId;
    case OHCI_REG_PHYCONTROL: return c.phyControl;
    default: break;
    }
    const int k = CtxOf(off);
    if (k >= 0 && (off & 0x1F) <= 4) return c.ctl[k];
    if (k >= 0 && (off & 0x1F) == 0xC) return c.cmdPtr[k];
    return c.regs[off / 4];
}

void Write(void*, uint32_t off, int, uint32_t v) {
    Card& c = gCard;
    off &= 0xFFC;
    switch (off) {
    case OHCI_REG_HCCONTROLSET: c.hc |= v & ~OHCI_HC_SOFTRESET; return;
    case OHCI_REG_HCCONTROLCLEAR: c.hc &= ~v; return;
    case OHCI_REG_INTEVENTSET: c.intEvent |= v; return;
    case OHCI_REG_INTEVENTCLEAR: c.intEvent &= ~v; return;
    case OHCI_REG_INTMASKSET: c.intMask |= v; return;
    case OHCI_REG_INTMASKCLEAR: c.intMask &= ~v; return;
    case OHCI_REG_LINKCONTROLSET: c.link |= v; return;
    case OHCI_REG_LINKCONTROLCLEAR: c.link &= ~v; return;
    case OHCI_REG_NODEID: return;  // the bus number: kept by the reset's NodeID
    case OHCI_REG_PHYCONTROL: PhyWrite(v); return;
    default: break;
    }
    const int k = CtxOf(off);
    if (k >= 0 && (off & 0x1F) == 0) {  // ContextControlSet
        if (!(v & kCtxRun) || (c.ctl[k] & kCtxRun)) return;
        c.ctl[k] |= kCtxRun;
        if (k == 3 && (c.cmdPtr[3] & 0xF)) c.ctl[3] |= kCtxActive;  // waits for the response
        if (k == 0) SendRequest();
        return;
    }
    if (k >= 0 && (off & 0x1F) == 4) {  // ContextControlClear
        if (!(v & kCtxRun)) return;
        if (c.ignoredClears[k] > 0) {
            c.ignoredClears[k]--;
            return;
        }
        c.ctl[k] = 0;
        return;
    }
    if (k >= 0 && (off & 0x1F) == 0xC) {
        c.cmdPtr[k] = v;
        return;
    }
    c.regs[off / 4] = v;
}

const PlatMemWindowOps kOps = {Read, Write};

// ---- The driver's card ----
OhciHandle gOhci = nullptr;
XeloStepDouble gStep = 5;
InputReader gSpent = {nullptr, 0, 0};

// The self-ID packet 0 of node i of a sound chain of n nodes (the root last).
uint32_t SoundSelfId(uint32_t i, uint32_t n) {
    uint32_t p0, p1 = 1;
    if (i == n - 1) {
        p0 = n > 1 ? 3 : 1;
    } else {
        p0 = 2;
        p1 = i > 0 ? 3 : 1;
    }
    return 0x80000000u | ((i & 0x3F) << 24) | (1u << 22) | (0x3Fu << 16) | (2u << 14) | (4u << 8) | (p0 << 6) |
           (p1 << 4) | (1u << 2);
}

// The card as just opened: no remote card known, no retries.
void FreshCard() {
    OhciDeviceStruct* o = gOhci;
    for (auto& e : o->remote) e = OhciRemoteCard{0, 0, 62, nullptr};
    memset(o->nodeMap, 0, sizeof o->nodeMap);
    o->busResetRetries = 0;
    o->nodeCount = o->linkActiveCount = 0;
    for (int k : {0, 3}) {  // the quadlet read's contexts stopped
        gCard.ctl[k] = 0;
        gCard.ignoredClears[k] = 0;
    }
}

// What a handled reset must leave in the remote table and node map; guids
// holds each entry's GUID from before the reset.
void CheckTable(const uint64_t* guids) {
    const OhciDeviceStruct* o = gOhci;
    const uint32_t local = gCard.nodeId & 0x3F;
    if (o->remote[0].guidHi != kLocalGuidHi || o->remote[0].guidLo != kLocalGuidLo)
        Fail("entry 0 does not hold the local card's GUID");
    if (o->remote[0].fwNodeId != local || o->nodeMap[local] != &o->remote[0])
        Fail("entry 0 does not describe the local card at its node");
    if (o->linkActiveCount > o->nodeCount || o->nodeCount > 64) Fail("more nodes counted than a bus holds");
    for (int i = 0; i < OHCI_REMOTE_CARDS; i++) {
        const OhciRemoteCard& e = o->remote[i];
        const uint64_t g = uint64_t(e.guidHi) << 32 | e.guidLo;
        if (guids[i] != 0 && g != guids[i]) Fail("an entry's GUID changed");
        if (e.fwNodeId != 62 && (e.fwNodeId > 63 || o->nodeMap[e.fwNodeId] != &e))
            Fail("an entry's node does not map to it");
    }
    for (int k = 0; k < 64; k++) {
        const OhciRemoteCard* e = o->nodeMap[k];
        if (!e) continue;
        if (e < o->remote || e >= o->remote + OHCI_REMOTE_CARDS) Fail("a node maps outside the remote table");
        if (e->guidHi == 0 && e->guidLo == 0) Fail("a node maps to a free entry");
        if (e->fwNodeId != k && (e->fwNodeId > 63 || o->nodeMap[e->fwNodeId] != e))
            Fail("a node maps to the entry of another node");
        if (uint32_t(k) != local && e->fwNodeId == k &&
            (!gCard.answered[k][0] || !gCard.answered[k][1] || !gCard.answered[k][2] ||
             gCard.answer[k][0] != 0x34393331u || e->guidHi != __builtin_bswap32(gCard.answer[k][1]) ||
             e->guidLo != __builtin_bswap32(gCard.answer[k][2])))
            Fail("a node's GUID is not the one its ROM answered");
    }
}

// One reset of the input through the event engine.
void Reset(InputReader& in, uint8_t generation) {
    const uint32_t n = in.Byte() % 80;
    const uint32_t local = n ? in.Byte() % n : in.Byte();
    gCard.salt = in.Byte();
    const uint8_t events = in.Byte();
    gCard.nodeId = (OHCI_NODEID_VALID | OHCI_NODEID_CPS | (0x3FFu << 6) | (local & 0x3F) |
                    (local == n - 1 ? OHCI_NODEID_ROOT : 0u)) ^ in.Field(4);
    uint32_t* buf = static_cast<uint32_t*>(PlatDmaPhysToVirt(gCard.regs[OHCI_REG_SELFIDBUFFER / 4], 4096));
    if (!buf) Fail("no self-ID buffer");
    memset(buf, 0, 4096);
    buf[0] = (uint32_t(generation) << 16) ^ in.Field(4);
    gCard.selfIdCount = ((uint32_t(generation) << 16) | (((1 + 2 * n) & 0x1FF) << 2)) ^ in.Field(4);
    for (uint32_t i = 0; i < n; i++) {
        buf[1 + 2 * i] = SoundSelfId(i, n) ^ in.Field(4);
        buf[2 + 2 * i] = ~buf[1 + 2 * i] ^ in.Field(4);
    }
    const bool complete = !(events & 1);
    memset(gCard.answered, 0, sizeof gCard.answered);
    gCard.intEvent |= OHCI_INT_BUSRESET | (complete ? OHCI_INT_SELFIDCOMPLETE : 0u);

    uint64_t guids[OHCI_REMOTE_CARDS];
    for (int i = 0; i < OHCI_REMOTE_CARDS; i++)
        guids[i] = uint64_t(gOhci->remote[i].guidHi) << 32 | gOhci->remote[i].guidLo;
    const uint32_t retries = gOhci->busResetRetries;
    const unsigned longResets = gCard.longResets;
    gCard.in = &in;
    OhciSearchArg a = {gOhci, -1};
    if (OhciSearchPacket(&a) < 0) Fail("the event engine failed");
    gCard.in = &gSpent;
    if (!complete) return;
    if (gOhci->busResetRetries > 21) Fail("more than 21 retries");
    if (g_OhciCurrentErr == 3 && gOhci->busResetRetries == 0) {
        CheckTable(guids);
    } else if (retries <= 20) {
        if (gOhci->busResetRetries != retries + 1 || gCard.longResets != longResets + 1)
            Fail("a failed handling did not trigger one long reset");
    } else if (gOhci->busResetRetries != retries || gCard.longResets != longResets) {
        Fail("a reset was triggered after the retries were used up");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseSkipClock();
    EnterPrivateDir();
    StartEngine();
    global_print_level = 4;
    XeloIntDisabled.store(1);  // the event engine polls the controller
    XeloActualStep = &gStep;
    gCard.in = &gSpent;
    gCard.phy[1] = 0x3F;
    gCard.phy[2] = 1;  // one port
    if (PlatMemWindowAdd(kWindowPhys, 4096, &kOps, nullptr) != 0) Fail("no window for the card");
    PlatPciFunctionDesc d = {0x104C, 0x8023, 0x0C001010u, {uint32_t(kWindowPhys), 0, 0, 0, 0, 0}, kIrq};
    unsigned devfunc = 0;
    if (PlatPciAddFunction(&d, &devfunc) != 0) Fail("no PCI function for the card");
    uint32_t speed = 0;
    int32_t ports = 0;
    if (!OhciOpenAndInitCard(0, &gOhci, 400, &speed, &ports)) {
        fprintf(stderr, "fuzz: the driver did not open the card (error %d)\n", g_OhciCurrentErr);
        abort();
    }
    Settle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader in{data, size, 0};
    const uint8_t flags = in.Byte();
    gOhci->verboseInit = flags & 1;
    global_print_level = (flags & 2) ? 1 : 4;
    FreshCard();
    const int resets = 1 + ((flags >> 2) & 0x1F);
    for (int r = 0; r < resets && (r == 0 || in.at < in.size); r++) Reset(in, uint8_t(1 + r));
    Settle();
    return 0;
}
