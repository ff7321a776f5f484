// Lumeric transport, per step: the connections' preparation (a send buffer
// per send connection; per receive connection the board's port-0 DMA ring,
// its wake-up pulse and the point-to-point interrupt mode), the send of one
// host-data packet into a port's window and the receive out of the ring.
// Hazards: runs in the thread that runs the model's steps; the board writes
// the ring by DMA at any time and its interrupt handler shares the waiting
// mark with the receive. The ring is only read, an entry once its count word
// says the board finished it, and the next entry is found by the driver's
// one wrap rule (velumeric_nextEntryOffset). Outside QZR mode a receive has
// no time bound (a paused peer may be trimming): it waits in 1 s slices that
// test the stop flag and the port's link; in QZR mode it spins (the machine's
// interrupts are masked) and gives up after five steps.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "XeloGlobals.h"
#include "XeloIOUtil.h"
#include "XeloPrint.h"
#include "commrt_lumeric.h"
#include "plat/clock.h"
#include "plat/kernel.h"

#define TAG_FILE "commrt_lumeric"

#define TRACE(...) XELO_INFO(1, __VA_ARGS__)
#define DETAIL(...) XELO_INFO(2, __VA_ARGS__)

double prevActualStep = 0.0;
int32_t g_timeoutrecv = 0;

namespace {

constexpr uint32_t kRingGuard = 4096;               // ringLimit lies this far before the ring's end
constexpr uint64_t kSliceNs = 1000000000u;          // a receive wait looks at the stop flag and the link this often
constexpr uint32_t kCountReady = 0x80000000u;       // count word: the board wrote the whole entry
constexpr uint32_t kHeaderCrc = 0x40000000u;        // header word: CRC error in the header
constexpr uint32_t kPayloadCrc = 0x80000000u;       // header word: CRC error in the payload

// The send buffers of this process's send entries, kept for the run.
struct SendBuffer {
    const LumericConnEntry* entry;
    uint8_t* data;
};
SendBuffer sendBuffers[COMMRT_MAX_LINKS];

LumericConnEntry* FindEntry(LumericConnTable* t, int peer) {
    for (uint32_t i = 0; t && i < t->count; i++)
        if (t->entry[i].conn && t->entry[i].conn->peer == peer) return &t->entry[i];
    return nullptr;
}

bdStruct* Board(const LumericConnEntry* e) {
    return e->cardId < LUMERIC_MAX_BOARDS ? lumericCards.cards[e->cardId].handle : nullptr;
}

// Every board's table holds the same operations.
BdFcnPtrs* Ops(bdStruct* b) { return pBdFuncs ? pBdFuncs : vesystem_getBdFcnPtrs(b); }

uint32_t Total(const CommRtBlkList* l) { return l ? l->total : 0; }
uint32_t Rounded(uint32_t bytes) { return uint32_t((uint64_t(bytes) + 3u) & ~uint64_t(3)); }

const uint32_t* Entry(const LumericConnEntry* e) { return reinterpret_cast<const uint32_t*>(e->currPacket); }
uint32_t CountWord(const LumericConnEntry* e) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(Entry(e)[1])).load(std::memory_order_acquire);
}
uint32_t Address(const void* p) { return uint32_t(uintptr_t(p)); }  // for the messages

// The hex dump of the send and the receive, one trace per 16 bytes.
void HexDump(const uint8_t* p, uint32_t bytes) {
    if (global_print_level > 1) return;
    for (uint32_t o = 0; o < bytes; o += 16) {
        char line[96];
        int k = snprintf(line, sizeof line, " %4d  ", int(o));
        for (uint32_t i = o; i < bytes && i < o + 16 && k > 0 && size_t(k) < sizeof line; i++)
            k += snprintf(line + k, sizeof line - size_t(k), "%02hhx ", p[i]);
        TRACE("%s", line);
    }
}

// Whether the port's link is down: the cable pulled, or no live board at
// the far end. Reports it (error status 31) when it is.
bool LinkDown(const LumericConnEntry* e, bdStruct* b) {
    if (velumeric_bdGetLinkStatus(b, e->port) == 1) return false;
    XELO_ERR("CommRtRecvLumeric: the link of card ID %d, local port %d to logical node %d is down", int(e->cardId),
             int(e->port), e->conn ? int(e->conn->peer) : -1);
    XeloSetErrorStatus(31, "CommRtRecvLumeric");
    return true;
}

// One pulse of the ring's wake-up event, in 1 s slices. 0 it came; 4 the
// stop flag or a failed receive; 11 the link went down.
int WaitPulse(LumericConnEntry* e, bdStruct* b) {
    const int32_t slot = e->media->sigev_value;
    if (slot < 0 || slot >= VeNtoPulseCount || slot >= VE_NTO_PULSE_SLOTS) return 4;
    e->pulseWaits++;
    for (;;) {
        nto_sigevent unblock;
        NTO_SIGEV_UNBLOCK_INIT(&unblock);
        const uint64_t ns = kSliceNs;
        if (TimerTimeout(CLOCK_MONOTONIC, NTO_TIMEOUT_RECEIVE, &unblock, &ns, nullptr) == -1) return 4;
        if (MsgReceivePulse(VeNtoPulseData[slot].chid, pulseBuf, int(sizeof pulseBuf), nullptr) == 0) return 0;
        if (errno == EINTR) {
            XELO_ERR("[%f] WAIT_IRQ interrupted by system call", XeloStepNumber());
            return 4;
        }
        if (errno != ETIMEDOUT) return 4;
        if (TestStop()) return 4;
        if (LinkDown(e, b)) return 11;
    }
}

// Polls until the entry at currPacket is ready. 0; 4 the stop flag; 11 the
// link went down.
int PollReady(LumericConnEntry* e, bdStruct* b) {
    uint64_t next = PlatNowNs() + kSliceNs;
    while (!(CountWord(e) & kCountReady)) {
        if (TestStop()) return 4;
        if (PlatNowNs() >= next) {
            if (LinkDown(e, b)) return 11;
            next = PlatNowNs() + kSliceNs;
        }
    }
    return 0;
}

bool Running(void) {
    const int32_t s = XeloExecState.load();
    return s == XELO_STATE_RUNNING || s == XELO_STATE_SINGLE_STEP;
}

// QZR mode: spins until the entry's count word is set. 0; 4 the stop flag
// or, while running, five steps without a packet more than 10 steps after
// the last wait made while paused (g_timeoutrecv set).
int SpinQzr(LumericConnEntry* e) {
    const uint64_t t0 = ClockCycles();
    if (CountWord(e) != 0) return 0;
    for (;;) {
        if (TestStop()) return 4;
        const uint64_t us = cpuSpeedMhz < 1 ? 0 : (ClockCycles() - t0) / cpuSpeedMhz;  // modulo 2^64
        const double step = XeloStepNumber();
        if (Running() && double(us) >= 5000000.0 * XeloCalculationStep && step - prevActualStep > 10.0) {
            g_timeoutrecv = 1;
            return 4;
        }
        if (XeloExecState.load() == XELO_STATE_PAUSED) prevActualStep = step;
        if (CountWord(e) != 0) return 0;
    }
}

// Takes the pulse that waitIrq says is owed. 0 (waitIrq cleared); 4; 11.
// A wait that fails leaves the debt in place.
int TakeOwedPulse(LumericConnEntry* e, bdStruct* b) {
    if (TestStop()) return 4;
    if (e->media) {
        const int rc = WaitPulse(e, b);
        if (rc != 0) return rc;
    }
    e->waitIrq = 0;
    return 0;
}

// Outside QZR mode: the waiting mark, the pulse its setting owes, then
// polling. 0; 4; 11.
int WaitPulseAndPoll(LumericConnEntry* e, bdStruct* b, BdFcnPtrs* ops) {
    // A pulse owed from the last packet (its mark stayed set) that the board
    // has sent since is taken first: a mark set now owes a pulse of its own,
    // and one flag cannot hold two.
    if (e->waitIrq && !ops->bdGetWaiting(b)) {
        const int rc = TakeOwedPulse(e, b);
        if (rc != 0) return rc;
    }
    if (!(CountWord(e) & kCountReady)) {
        e->waitIrq = 1;
        ops->bdSetWaiting(b);
    }
    if ((CountWord(e) & kCountReady) && ops->bdGetWaiting(b)) {
        const uint32_t firsts = ops->getFirsts(b);
        if (firsts == e->earlyIrqs) {
            e->waitIrq = 0;  // no pulse comes for this packet; the mark stays for the next
            e->rearm = 1;
        } else {
            e->earlyIrqs++;
            if (Running())
                XELO_PRINT_AT(4, XELO_PREFIX_INFO, "[%f] %d Message arrived before init was set to 1", XeloStepNumber(),
                              int(firsts));
        }
    }
    if (e->waitIrq) {
        const int rc = TakeOwedPulse(e, b);
        if (rc != 0) return rc;
    }
    return PollReady(e, b);
}

}  // namespace

int CommRtRecvPrepLumeric(int peer, void** context, CommRtXferFunc* xferFunc) {
    LumericConnEntry* e = FindEntry(commrt_lumeric::pRecvs, peer);
    if (!e) {
        XELO_ERR("CommRtRecvPrepLumeric : cannot find logical node %d.", peer);
        XeloSetErrorStatus(14, "CommRtRecvPrepLumeric");
        return 22;
    }
    *context = e;
    *xferFunc = CommRtRecvLumeric;
    return 0;
}

int CommRtSendPrepLumeric(int peer, void** context, CommRtXferFunc* xferFunc) {
    LumericConnEntry* e = FindEntry(commrt_lumeric::pSends, peer);
    if (!e) {
        XELO_ERR("CommRtSendPrepLumeric : cannot find logical node %d.", peer);
        XeloSetErrorStatus(14, "CommRtSendPrepLumeric");
        return 22;
    }
    *context = e;
    *xferFunc = CommRtSendLumeric;
    e->wordCount = Rounded(Total(CommRtBlocks(e->conn))) / 4;
    return 0;
}

int CommRtBufPrepLumeric(void* context, CommRtBlkList* dataDescr, int direction, void** xferArg1, void** xferArg2) {
    LumericConnEntry* e = static_cast<LumericConnEntry*>(context);
    *xferArg1 = dataDescr;
    if (!e) return 12;
    if (direction == 1) {
        const uint32_t bytes = Rounded(Total(dataDescr));
        SendBuffer* slot = nullptr;  // the entry's own, else a free one
        for (SendBuffer& s : sendBuffers)
            if (s.entry == e) slot = &s;
        for (SendBuffer& s : sendBuffers)
            if (!slot && !s.entry) slot = &s;
        uint8_t* buf = slot ? static_cast<uint8_t*>(calloc(1, bytes ? bytes : 4)) : nullptr;
        if (!buf) {
            XELO_ERR("CommRtBufPrepLumeric: insufficient memory");
            return 12;
        }
        free(slot->data);  // an entry prepared again keeps one buffer
        slot->entry = e;
        slot->data = buf;
        *xferArg2 = buf;
        return 0;
    }
    if (direction != 0) return 0;
    bdStruct* b = Board(e);
    if (!b) {
        XELO_ERR("CommRtBufPrepLumeric: no open board with card ID %d", int(e->cardId));
        return 12;
    }
    BdFcnPtrs* ops = Ops(b);
    e->ringSize = LUMERIC_RING_BYTES;
    if (XeloLocalQzrMode == 1) ops->bdflagQZRMode(b, 1);
    ops->bdSetP2PMode(b);
    uint8_t* ring = nullptr;
    VeNtoMedia* media = nullptr;
    if (ops->bdDmaInit(b, e->port, int(e->ringSize / 4), &ring, &media) != 1) {
        XELO_ERR("CommRtBufPrepLumeric: error from velumeric_bdDmaInit");
        return 12;
    }
    if (!ring) {  // the board kept a ring set up before: another connection reads it
        XELO_ERR("CommRtBufPrepLumeric: the DMA ring of card ID %d is already in use", int(e->cardId));
        return 12;
    }
    e->media = media;
    e->earlyIrqs = 0;
    if (XeloLocalQzrMode != 1) {
        e->waitIrq = 0;
        e->rearm = 0;
        ops->enableIRQForBoard(b);
        ops->setInitDone(b);
    }
    e->ringStart = e->currPacket = ring;
    e->ringLimit = ring + e->ringSize - kRingGuard;
    *xferArg2 = ring;
    return 0;
}

int CommRtSendLumeric(void* context, void* xferArg1, void* xferArg2) {
    LumericConnEntry* e = static_cast<LumericConnEntry*>(context);
    const CommRtBlkList* l = static_cast<const CommRtBlkList*>(xferArg1);
    uint8_t* buffer = static_cast<uint8_t*>(xferArg2);
    bdStruct* b = e ? Board(e) : nullptr;
    if (!b || !buffer) return 5;
    // the buffer holds wordCount words: the connection's total rounded up
    const uint32_t room = e->wordCount * 4u;
    uint32_t off = 0;
    for (uint16_t i = 0; l && i < l->count && off < room; i++) {
        uint32_t n = l->blocks[i].length;
        if (n > room - off) n = room - off;
        memcpy(buffer + off, l->blocks[i].data, n);
        off += n;
    }
    if (lumericVerboseSend && XeloExecState.load() == XELO_STATE_RUNNING) {
        TRACE("CommRtSendLumeric: [%d] card ID %d, local port %d, word count %d", int(XeloStepNumber()), int(e->cardId),
              int(e->port), int(e->wordCount));
        HexDump(buffer, room);
    }
    const int rc = Ops(b)->sendHostFcn(b, e->port, reinterpret_cast<const uint32_t*>(buffer), int(e->wordCount));
    if (rc == 1) return 0;
    DETAIL("CommRtSendLumeric: error %d from sendHostFcn for card ID %d port %d", rc, int(e->cardId), int(e->port));
    return 5;
}

int CommRtRecvLumeric(void* context, void* xferArg1, void*) {
    LumericConnEntry* e = static_cast<LumericConnEntry*>(context);
    const CommRtBlkList* l = static_cast<const CommRtBlkList*>(xferArg1);
    bdStruct* b = e ? Board(e) : nullptr;
    if (!b || !e->currPacket) return 5;
    e->calls++;
    const int rc = XeloLocalQzrMode == 1 ? SpinQzr(e) : WaitPulseAndPoll(e, b, Ops(b));
    if (rc != 0) return rc;

    // the packet check: currPacket stays on a bad entry
    const uint32_t* w = Entry(e);
    const uint32_t count = CountWord(e);  // read first: the rest of the entry is complete behind it
    const uint32_t header = w[0];
    if (header & (kHeaderCrc | kPayloadCrc)) {
        XELO_ERR("CommRtRecvLumeric: card ID %d, local port %d, CRC error, header %d, payload %d", int(e->cardId),
                 int(e->port), (header & kHeaderCrc) ? 1 : 0, (header & kPayloadCrc) ? 1 : 0);
        return 5;
    }
    const uint32_t n = (count >> 2) & 0xFFFu;
    const int64_t bytes = (int64_t(n) - 1) * 4;
    const uint32_t total = Total(l);
    // the sender sends whole words; an entry never passes the ring's end
    const bool fits = e->currPacket + 8u + 4u * uint64_t(n) <= e->ringStart + e->ringSize;
    if (bytes != int64_t(Rounded(total)) || !fits) {
        XELO_ERR("CommRtRecvLumeric: card ID %d, local port %d, received %d bytes, expecting %d, (count 0x%x)",
                 int(e->cardId), int(e->port), int(bytes), int(total), count);
        XELO_ERR("CommRtRecvLumeric: currPacket 0x%x, buf start 0x%x, buf limit 0x%x", Address(e->currPacket),
                 Address(e->ringStart), Address(e->ringLimit));
        return 5;
    }

    // delivery
    const uint8_t* data = e->currPacket + 8;
    if (lumericVerboseRecv && XeloExecState.load() == XELO_STATE_RUNNING) {
        char text[128];
        snprintf(text, sizeof text, "currPacket 0x%08x, Header 0x%08x 0x%08x, word count %d (with CRC)",
                 Address(e->currPacket), header, count, int(n));
        TRACE("CommRtRecvLumeric: [%d] card ID %d, local port %d, %s", int(XeloStepNumber()), int(e->cardId),
              int(e->port), text);
        HexDump(data, uint32_t(bytes));
    }
    uint32_t off = 0;
    for (uint16_t i = 0; l && i < l->count && off < total; i++) {
        uint32_t k = l->blocks[i].length;
        if (k > total - off) k = total - off;
        memcpy(l->blocks[i].data, data + off, k);
        off += k;
    }
    e->currPacket = e->ringStart + velumeric_nextEntryOffset(uint32_t(e->currPacket - e->ringStart), n, e->ringSize);
    if (XeloLocalQzrMode != 1 && e->rearm) {
        e->waitIrq = 1;
        e->rearm = 0;
    }
    return 0;
}

void CommRtLumericReleaseSendBuffers(void) {
    for (SendBuffer& s : sendBuffers) {
        free(s.data);
        s.data = nullptr;
        s.entry = nullptr;
    }
}
