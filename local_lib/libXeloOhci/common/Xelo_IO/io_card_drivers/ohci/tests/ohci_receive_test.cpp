// The OHCI driver's receive side and bus bookkeeping under faults: packets
// written in pieces, forged lengths, invalid tCodes and senders the card does
// not know; the two receive slots with a sender ahead; the remote table after
// a node leaves and when it is full; receive buffers kept while a slot points
// into them; no interrupt event lost; bounded waits on a stuck controller;
// the block read responder: address errors, ranges with and without wait,
// and response contexts that die, do not run, stay idle, will not stop or
// misread their CommandPtr.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ohci_fixture.h"
#include "plat/clock.h"

namespace {

TEST_F(OhciRecv, APacketIsTakenOnlyWholeAndWhatCannotBeParsedIsDroppedUpToTheWrittenEnd) {
    Attach(false);
    std::vector<uint8_t> good = FromA(0x40);
    std::vector<uint8_t> inner = FromA(0x50);
    std::vector<uint8_t> badTcode = BlockWriteFrame(SourceA(), DestB(), inner.data(), uint32_t(inner.size()), 0xFFFFFFFFu, 3);
    std::vector<uint8_t> forged = BlockWriteFrame(SourceA(), DestB(), inner.data(), 64, 60000);
    std::vector<uint8_t> stranger = BlockWriteFrame(0xFFC0 | 40, DestB(), inner.data(), 64);
    const uint32_t maxRec = b->maxRecBytes;
    struct Case {
        const char* name;
        std::vector<uint8_t> first;  // fed and parsed first: nothing may be stored
        std::vector<uint8_t> then;   // fed next: completes or follows it, and is stored
        std::vector<uint8_t> data;   // what the slot then holds
        const char* message;
    } cases[] = {
        {"a block write not yet written whole", std::vector<uint8_t>(good.begin(), good.begin() + 40),
         std::vector<uint8_t>(good.begin() + 40, good.end()), Payload(0x40), ""},
        {"a length above max_rec", forged, FromA(0x41), Payload(0x41),
         "block write of 60000 bytes from FW node ID "},
        {"one byte above max_rec, then exactly max_rec", FromA(0x44, maxRec + 1), FromA(0x45, maxRec),
         Payload(0x45, maxRec), "is longer than max_rec ("},
        {"an invalid tCode around a block write", badTcode, FromA(0x42), Payload(0x42), "Invalid tCode (3)"},
        {"a sender that is not on the bus", stranger, FromA(0x43), Payload(0x43), "received from invalid FW node ID (40)"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        prints.Take();
        Feed(k.first);
        Poll(b);
        EXPECT_EQ(req.counters->available, 0) << "nothing stored";
        EXPECT_EQ(req.full[0] + req.full[1], 0);
        EXPECT_NE(prints.Take().find(k.message), std::string::npos) << k.message;
        Feed(k.then);
        ASSERT_EQ(OhciWaitRecvReqAvail(b, &req, nullptr, 20000), 0);
        EXPECT_EQ(Slot(), k.data);
        OhciSetRecvReqDone(b, &req);
    }
}

TEST_F(OhciRecv, APacketAfterABufferFilledToItsEndAndRecycledGoesIntoTheOtherBuffer) {
    Attach(false);
    ASSERT_EQ(b->currentBuffer, 0u);
    ASSERT_EQ(b->readPos, 0u);
    ASSERT_EQ(b->recvSize % 2000, 0u);
    // packets of 2000 bytes in their received form fill the first buffer exactly
    for (uint32_t k = 0; k <= b->recvSize / 2000; k++) {
        SCOPED_TRACE(k);
        Feed(FromA(uint8_t(k), 1980));
        ASSERT_EQ(OhciWaitRecvReqAvail(b, &req, nullptr, 20000), 0);
        EXPECT_EQ(Slot(), Payload(uint8_t(k), 1980));
        OhciSetRecvReqDone(b, &req);
        Poll(b);  // parsed past the end, the first buffer is recycled before the next packet comes
    }
    EXPECT_EQ(b->currentBuffer, 1u);
}

TEST_F(OhciRecv, TwoSlotsHoldASenderOnePacketAheadAndTheRestFollowTheirRules) {
    // synchronous: three in one call fill both slots and keep the third in the buffer
    Attach(false);
    Feed(FromA(1));
    Feed(FromA(2));
    Feed(FromA(3));
    Poll(b, 1);
    EXPECT_EQ(req.counters->available, 2);
    for (uint8_t mark = 1; mark <= 3; mark++) {
        ASSERT_EQ(OhciWaitRecvReqAvail(b, &req, nullptr, 20000), 0) << int(mark);
        EXPECT_EQ(Slot(), Payload(mark)) << "packet " << int(mark) << " in order";
        OhciSetRecvReqDone(b, &req);
    }

    // both slots full when a call begins: the next packet of that sender is lost
    Feed(FromA(4));
    Feed(FromA(5));
    Poll(b, 1);
    prints.Take();
    Feed(FromA(6));
    Poll(b);
    EXPECT_NE(prints.Take().find("Received more than 2 packets in the same step"), std::string::npos);
    for (uint8_t mark = 4; mark <= 5; mark++) {
        ASSERT_EQ(OhciWaitRecvReqAvail(b, &req, nullptr, 20000), 0);
        EXPECT_EQ(Slot(), Payload(mark));
        OhciSetRecvReqDone(b, &req);
    }
    EXPECT_EQ(OhciWaitRecvReqAvail(b, &req, nullptr, 50), 11) << "packet 6 was dropped";

    // asynchronous: only the newest, in slot 0
    OhciRemoveAllRecvRequests(b);
    Attach(true);
    Feed(FromA(7));
    Feed(FromA(8));
    Feed(FromA(9));
    Poll(b, 1);
    EXPECT_EQ(req.counters->available, 1);
    EXPECT_EQ(req.readIndex, 0);
    EXPECT_EQ(req.full[1], 0);
    ASSERT_EQ(OhciWaitRecvReqAvail(b, &req, nullptr, 20000), 0);
    EXPECT_EQ(Slot(), Payload(9));
    OhciSetRecvReqDone(b, &req);

    // LOCAL_MAPS_DONE only at step 0; during the run it is data of its sender
    const uint8_t cafe[12] = {0xCA, 0xFE, 0xBA, 0xBE, 1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> done = BlockWriteFrame(SourceA(), 0xFFFF, cafe, 12);
    uint8_t count = b->localMapsDone;
    step = 0;
    Feed(done);
    Poll(b);
    EXPECT_EQ(b->localMapsDone, uint8_t(count + 1));
    EXPECT_EQ(req.counters->available, 0);
    step = 5;
    Feed(done);
    ASSERT_EQ(OhciWaitRecvReqAvail(b, &req, nullptr, 20000), 0);
    EXPECT_EQ(Slot(), std::vector<uint8_t>(cafe, cafe + 12));
    EXPECT_EQ(b->localMapsDone, uint8_t(count + 1));
    OhciSetRecvReqDone(b, &req);
}

TEST_F(OhciRecv, APacketFromANodeWhoseRomWasNotReadIsDropped) {
    // a third card whose configuration ROM b cannot read: it is on the bus, not in b's node map
    PlatOhciCard* mc = Add(0xC3, 0x104C, 0x8023, 12);
    ASSERT_TRUE(mc);
    PlatOhciSetFaults(mc, PLAT_OHCI_FAULT_SILENT, 0);
    OhciHandle c = Open(2);
    ASSERT_TRUE(c);
    ASSERT_TRUE(PollUntil({a, b, c}, [&] {
        OhciRemoteCard* r = Remote(c, b);
        return b->nodeCount == 3 && c->nodeCount == 3 && r && r->fwNodeId == b->localFwNodeId && Remote(b, a) &&
               Remote(b, a)->fwNodeId == a->localFwNodeId;
    }));
    ASSERT_EQ(b->nodeMap[c->localFwNodeId], nullptr);
    OhciRecvRequest any = {};
    ASSERT_EQ(OhciAddRecvRequest(b, &any), 0) << "from any remote card";
    OhciAsyncSendDescr* d = nullptr;
    ASSERT_EQ(OhciAllocAsyncSendDescr(c, 64, &d), 0);
    prints.Take();
    ASSERT_EQ(OhciStartAsyncSend(c, d, Remote(c, b)), 0);
    ASSERT_EQ(OhciWaitLastSendDone(c, d), 0) << "b's controller took it";
    std::string seen;
    EXPECT_TRUE(PollUntil({b}, [&] {
        seen += prints.Take();
        return seen.find("received from invalid FW node ID") != std::string::npos;
    }));
    EXPECT_EQ(any.counters->available, 0);
    OhciFreeAsyncSendDescr(c, d);
    OhciRemoveAllRecvRequests(b);
    free(any.counters);
}

TEST_F(OhciRecv, AReceiveBufferIsKeptWhileASlotPointsIntoItAndTheReceiverAnswersBusy) {
    Attach(false);
    a->verboseSend = 1;  // the wait reports a busy receiver (16)
    OhciAsyncSendDescr* d = nullptr;
    ASSERT_EQ(OhciAllocAsyncSendDescr(a, 1000, &d), 0);
    OhciRemoteCard* r = Remote(a, b);
    ASSERT_TRUE(r);
    auto send = [&](int i) {
        for (uint32_t k = 0; k < 1000; k++) d->data[k] = uint8_t(i * 3 + k);
        memcpy(d->data, &i, 4);
        EXPECT_EQ(OhciStartAsyncSend(a, d, r), 0);
        return OhciWaitLastSendDone(a, d);
    };
    // packet 0 taken and held by the consumer, packet 1 waiting in the other slot
    ASSERT_EQ(send(0), 0);
    ASSERT_EQ(OhciWaitRecvReqAvail(b, &req, nullptr, 20000), 0);
    std::vector<uint8_t> held = Slot();
    uint8_t* where = req.data[req.readIndex];
    ASSERT_EQ(send(1), 0);
    // the sender goes on: b drops what has no slot, and once both buffers are
    // full (the held one not recycled) its controller answers busy
    int busyAt = -1;
    for (int i = 2; i < 200 && busyAt < 0; i++) {
        int w = send(i);
        Poll(b, 2);
        if (w == 16) {
            busyAt = i;
        } else {
            ASSERT_EQ(w, 0) << i;
        }
    }
    ASSERT_GT(busyAt, 2) << "the receiver answered busy";
    EXPECT_LT(busyAt, 70) << "within the two buffers' room";
    EXPECT_EQ(std::vector<uint8_t>(where, where + 1000), held) << "the held packet was not overwritten";
    // the consumer lets go: the buffers are recycled and packets flow again
    OhciSetRecvReqDone(b, &req);
    ASSERT_EQ(OhciWaitRecvReqAvail(b, &req, nullptr, 20000), 0);
    OhciSetRecvReqDone(b, &req);
    Poll(b);
    // b's controller may still answer busy for a while (its ring drains only as
    // fast as its thread is scheduled), so the retries are bounded in time. The
    // engine runs again only while a send is refused: once one is acked, a call
    // that began with both slots full would drop it as a third packet of the
    // step (the controller's ack cannot know of that)
    int ok = -1;
    uint64_t retryFrom = PlatNowNs();
    for (int i = 500; ok < 0 && PlatNowNs() - retryFrom < 20000000000ull; i++) {
        if (send(i) == 0) {
            ok = i;
        } else {
            Poll(b);
        }
    }
    ASSERT_GE(ok, 0) << "a send went through after the recycle";
    // what waited in the other buffer comes first, then the new packet, each intact
    int last = 1;
    while (last != ok) {
        ASSERT_EQ(OhciWaitRecvReqAvail(b, &req, nullptr, 20000), 0) << "after " << last;
        std::vector<uint8_t> got = Slot();
        ASSERT_EQ(got.size(), 1000u);
        int n = 0;
        memcpy(&n, got.data(), 4);
        ASSERT_GT(n, last);
        for (uint32_t k = 4; k < 1000; k++) ASSERT_EQ(got[k], uint8_t(n * 3 + k)) << n << " byte " << k;
        last = n;
        OhciSetRecvReqDone(b, &req);
    }
    OhciFreeAsyncSendDescr(a, d);
}

// Two senders on one card, the second one step ahead (as two subsystems of
// other machines in lock step with this one): the consumer takes the first's
// packet, then the second's, while the second's next packet stays in a slot.
// When a buffer's end is passed while such a packet lies in it, the first
// sender's next packet in the other buffer is still reached; the passed
// buffer is recycled once freed, and every packet arrives intact, in order.
TEST_F(OhciRecv, AnUnreadPacketInAPassedBufferDoesNotHideAnotherSendersPacketInTheOtherBuffer) {
    ASSERT_TRUE(Add(0xC3, 0x104C, 0x8023, 9));
    OhciHandle c = Open(2);
    ASSERT_TRUE(c);
    ASSERT_TRUE(ProbeAll({a, b, c}));
    Attach(false);
    OhciRecvRequest fromC = {};
    fromC.guidHi = c->guidHi;
    fromC.guidLo = c->guidLo;
    ASSERT_EQ(OhciAddRecvRequest(b, &fromC), 0);
    const uint32_t len = 1000;  // 1020 bytes a packet: a buffer's end falls after either sender's
    auto frame = [&](OhciHandle from, int n) {
        std::vector<uint8_t> d(len);
        for (uint32_t k = 0; k < len; k++) d[k] = uint8_t(n * 3 + k + (from == c ? 1 : 0));
        memcpy(d.data(), &n, 4);
        return BlockWriteFrame(uint16_t(0xFFC0 | from->localFwNodeId), DestB(), d.data(), len);
    };
    auto take = [&](OhciRecvRequest& r, OhciHandle from, int n) {
        ASSERT_EQ(OhciWaitRecvReqAvail(b, &r, nullptr, 20000), 0) << "packet " << n << " of " << (from == c ? "c" : "a");
        const int s = r.readIndex;
        std::vector<uint8_t> got(r.data[s], r.data[s] + r.length[s]);
        if (r.data2[s]) got.insert(got.end(), r.data2[s], r.data2[s] + r.length2[s]);
        std::vector<uint8_t> want = frame(from, n);
        ASSERT_EQ(got.size(), size_t(len));
        ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin() + 16)) << "packet " << n;
        OhciSetRecvReqDone(b, &r);
    };
    Feed(frame(c, 0));
    for (int k = 0; k < 160; k++) {  // five buffers' worth
        Feed(frame(a, k));
        Feed(frame(c, k + 1));
        take(req, a, k);
        if (HasFatalFailure()) break;
        take(fromC, c, k);
        if (HasFatalFailure()) break;
    }
    OhciRemoveAllRecvRequests(b);
    free(fromC.counters);
}

// Raises ev on the card's controller and waits (bounded: 20 s) until the
// interrupt handler has taken it.
bool RaiseAndWait(OhciHandle h, uint32_t ev) {
    VeWrite32(h->regs + OHCI_REG_INTEVENTSET, ev);
    for (const uint64_t from = PlatNowNs(); PlatNowNs() - from < 20000000000ull;) {
        if (!(VeRead32(h->regs + OHCI_REG_INTEVENTSET) & ev)) return true;
        PlatSleepNs(50000);
    }
    return !(VeRead32(h->regs + OHCI_REG_INTEVENTSET) & ev);
}

TEST_F(OhciRecv, NoInterruptEventIsLostOverAFullRingWhenPollingEndsOrBehindASlowAcknowledgement) {
    // events the controller still shows go out with a first word and its drain
    ASSERT_TRUE(RaiseAndWait(b, OHCI_INT_ARRQ));
    Poll(b);
    // a ring's worth of events before a drain: the last one still counts
    uint8_t before = b->reqTxCompleteCount;
    for (int i = 0; i < OHCI_RING_WORDS - 1; i++) ASSERT_TRUE(RaiseAndWait(b, OHCI_INT_ARRQ)) << i;
    ASSERT_TRUE(RaiseAndWait(b, OHCI_INT_REQTXCOMPLETE));
    Poll(b, 1);
    EXPECT_EQ(b->reqTxCompleteCount, uint8_t(before + 1)) << "the newest event survived the full ring";

    // an event the controller shows when polling ends is queued by the engine
    // itself (the line stays masked here, so no interrupt brings it)
    XeloIntDisabled.store(1);
    Poll(b, 1);
    ASSERT_EQ(b->polling, 1);
    InterruptMask(b->isr->pci.irq, b->isr->intId);
    VeWrite32(b->regs + OHCI_REG_INTEVENTSET, OHCI_INT_REQTXCOMPLETE);
    XeloIntDisabled.store(0);
    before = b->reqTxCompleteCount;
    Poll(b, 1);
    EXPECT_EQ(b->polling, 0);
    EXPECT_EQ(b->reqTxCompleteCount, uint8_t(before + 1));
    InterruptUnmask(b->isr->pci.irq, b->isr->intId);

    // an event raised again as soon as the engine drained the word of its
    // first raise is a word of its own, even while the handler's
    // acknowledgement of the first is still on its way
    PlatOhciSetFaults(mb, PLAT_OHCI_FAULT_SLOW_INTACK, 0);
    before = b->reqTxCompleteCount;
    auto drained = [&](int n) {
        for (const uint64_t from = PlatNowNs(); PlatNowNs() - from < 20000000000ull;) {
            OhciSearchArg s = {b, -1};
            OhciSearchPacket(&s);
            if (b->reqTxCompleteCount == uint8_t(before + n)) return true;
        }
        return false;
    };
    VeWrite32(b->regs + OHCI_REG_INTEVENTSET, OHCI_INT_REQTXCOMPLETE);
    ASSERT_TRUE(drained(1));
    VeWrite32(b->regs + OHCI_REG_INTEVENTSET, OHCI_INT_REQTXCOMPLETE);
    EXPECT_TRUE(drained(2)) << "the second raise was cleared with the first";
    PlatOhciSetFaults(mb, 0, 0);
}

// A clock whose sleeps pass at once and whose every reading by the test's
// thread moves it 1 us on (the card models' threads only read it), so that a
// bound spent polling is counted in polls, not in the machine's time.
std::atomic<uint64_t> gFakeNs{0};
thread_local bool tReadsMove = false;
uint64_t FakeNow() { return tReadsMove ? gFakeNs.fetch_add(1000) + 1000 : gFakeNs.load(); }
uint64_t FakeReal() { return 1700000000ull * 1000000000ull + FakeNow(); }
void FakeSleep(uint64_t ns) { gFakeNs.fetch_add(ns); }
const PlatClockOps kFakeClock = {FakeNow, FakeReal, FakeSleep};

TEST_F(OhciRecv, AStuckSoftResetAndAHungResponseEndWithinTheirBounds) {
    PlatOhciCard* ma = ModelOf(a);
    PlatOhciSetFaults(ma, PLAT_OHCI_FAULT_STUCK_SOFT_RESET, 0);
    gFakeNs = PlatNowNs();
    tReadsMove = true;
    PlatSetClock(&kFakeClock);
    uint64_t t0 = PlatNowNs();
    int r = OhciSoftReset(a);
    uint64_t took = PlatNowNs() - t0;
    PlatSetClock(nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(OhciGetLastError(), 8000);
    EXPECT_GE(took, 1000000000ull) << "a second of polling";
    EXPECT_LT(took, 1200000000ull);
    PlatOhciSetFaults(ma, 0, 0);

    // b's response context takes the program and never stores its status
    PlatOhciSetFaults(mb, PLAT_OHCI_FAULT_STALL_RESPONSE, 0);
    gFakeNs = PlatNowNs();
    PlatSetClock(&kFakeClock);
    t0 = PlatNowNs();
    r = OhciStartAsyncResp(b, SourceA(), &b->spare->node, (5u << 10) | (1u << 8) | (5u << 4), 7, 0);
    took = PlatNowNs() - t0;
    PlatSetClock(nullptr);
    tReadsMove = false;
    EXPECT_EQ(r, 5);
    EXPECT_GE(took, 100000000ull);
    PlatOhciSetFaults(mb, 0, 0);
}

// A requester's side of block reads on card h, as its driver would do them:
// a response receive program of one 400-byte buffer, and the request sent
// from the request transmit context.
class BlockReader {
public:
    explicit BlockReader(OhciHandle h) : h_(h) {
        ok_ = DmaAllocDmaNode(16, 400, &resp_, h->rxPool) && DmaAllocDmaNode(32, 0, &req_, h->txPool);
        EXPECT_TRUE(ok_);
    }
    ~BlockReader() {
        OhciWrite(h_, OHCI_REG_ARRESP_CTXCLEAR, OHCI_CTX_RUN);
        OhciStopReqTx(h_, 100);
        for (auto [node, pool] : {std::pair{resp_, h_->rxPool}, std::pair{req_, h_->txPool}})
            if (node) {
                DmaFreeDmaNode(node, pool);
                free(node);
            }
    }
    // Empties the response buffer and sends a request for len bytes at hi:lo to the responder.
    void Send(OhciHandle responder, uint16_t hi, uint32_t lo, uint16_t len) {
        if (!ok_) return;
        uint32_t* rd = static_cast<uint32_t*>(resp_->descr->virtAddr);
        rd[0] = (2u << 28) | (1u << 27) | (3u << 18) | 400;
        rd[1] = resp_->data->physAddr;
        rd[2] = 0;
        rd[3] = 400;
        OhciWrite(h_, OHCI_REG_ARRESP_CTXCLEAR, OHCI_CTX_RUN);
        OhciWrite(h_, OHCI_REG_ARRESP_CMDPTR, resp_->descr->physAddr | 1);
        OhciWrite(h_, OHCI_REG_ARRESP_CTXSET, OHCI_CTX_RUN);
        if (!responder) return;  // a request forged by the test stands in for it
        uint32_t* td = static_cast<uint32_t*>(req_->descr->virtAddr);
        td[0] = (1u << 28) | (2u << 24) | (3u << 20) | (3u << 18) | 16;
        td[4] = (GetNextTLabel() << 10) | (1u << 8) | (5u << 4);
        td[5] = ((0xFFC0u | responder->localFwNodeId) << 16) | hi;
        td[6] = lo;
        td[7] = uint32_t(len) << 16;
        OhciStopReqTx(h_, 100);
        OhciWrite(h_, OHCI_REG_ATREQ_CMDPTR, req_->descr->physAddr | 2);
        OhciWrite(h_, OHCI_REG_ATREQ_CTXSET, OHCI_CTX_RUN);
    }
    // The response's rcode with its data once it came (within 20 s, while
    // the responder's engine runs when one is given), or -1.
    int Response(OhciHandle responder, std::vector<uint8_t>* data = nullptr) {
        if (!ok_) return -2;
        const uint32_t* rd = static_cast<const uint32_t*>(resp_->descr->virtAddr);
        for (const uint64_t from = PlatNowNs(); PlatNowNs() - from < 20000000000ull;) {
            if (responder) {
                OhciSearchArg s = {responder, 1};
                OhciSearchPacket(&s);
            } else {
                PlatSleepNs(100000);
            }
            if ((std::atomic_ref<const uint32_t>(rd[3]).load(std::memory_order_acquire) & 0xFFFF) == 400) continue;
            const uint32_t* q = static_cast<const uint32_t*>(resp_->data->virtAddr);
            if (((q[0] >> 4) & 0xF) != 7) return -3;
            if (data) data->assign(reinterpret_cast<const uint8_t*>(q + 4), reinterpret_cast<const uint8_t*>(q + 4) + (q[3] >> 16));
            return int((q[1] >> 12) & 0xF);
        }
        return -1;
    }

private:
    OhciHandle h_;
    DmaNode *resp_ = nullptr, *req_ = nullptr;
    bool ok_ = false;
};

// A block read request (tCode 5) as the responding controller stores it.
std::vector<uint8_t> BlockReadFrame(uint16_t source, uint16_t dest, uint16_t hi, uint32_t lo, uint16_t len) {
    const uint32_t q[5] = {(uint32_t(dest) << 16) | (9u << 10) | (1u << 8) | (5u << 4), (uint32_t(source) << 16) | hi, lo,
                           uint32_t(len) << 16, (2u << 21) | (0x11u << 16)};
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(q), reinterpret_cast<const uint8_t*>(q) + sizeof q);
}

// b answers block reads; a reads.
class OhciRead : public OhciRecv {
protected:
    const OhciAddress48 at = {0x0001, 0x20000000u};
    uint8_t content[8] = {10, 11, 12, 13, 14, 15, 16, 17};
    OhciAddressRangeData* range = nullptr;
    std::string seen;

    // The lines printed since the last look, kept for the checks.
    const std::string& Seen() { return seen += prints.Take(); }
    bool Printed(const std::string& line) { return Seen().find(line) != std::string::npos; }
    int Node(OhciHandle h) const { return h->localFwNodeId; }
    static std::vector<uint8_t> Bytes(const uint8_t (&c)[8]) { return std::vector<uint8_t>(c, c + 8); }
};

TEST_F(OhciRead, BlockReadsGetAnAddressErrorUnlessTheRangeIsRegisteredAndLargeEnough) {
    ASSERT_EQ(OhciAddAddressRangeData(b, &at, content, 8, 0, &range), 0);
    global_print_level = 1;
    struct Case {
        const char* name;
        uint32_t lo;
        uint16_t len;
        int rcode;
        size_t bytes;
        const char* line;
    } cases[] = {
        {"an address nobody registered", 0x30000000u, 8, 7, 0,
         "OhciHandleBlockReadReq (card #1): request for address with no associated data (0x000130000000)"},
        {"more bytes than registered", 0x20000000u, 16, 7, 0,
         "OhciHandleBlockReadReq (card #1): request for address with no associated data (0x000120000000)"},
        {"the registered range", 0x20000000u, 8, 0, 8,
         "OhciHandleBlockReadReq (card #1): sending data for request for address 0x000120000000, len 8  (no wait)"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> got;
        BlockReader reader(a);
        reader.Send(b, 0x0001, k.lo, k.len);
        EXPECT_EQ(reader.Response(b, &got), k.rcode);
        ASSERT_EQ(got.size(), k.bytes);
        if (k.bytes) {
            EXPECT_EQ(got, Bytes(content));
        }
        EXPECT_TRUE(Printed(k.line)) << seen;
    }
    EXPECT_EQ(OhciRemoveAddressRangeData(b, &at), 0);
}

// The response context's faults, each through the controller model's hook:
// what cannot start says why and gives 5, and nothing is sent; a CommandPtr
// that does not read back is written again (500 times at most) and the
// response still goes out.
TEST_F(OhciRead, AResponseThatCannotStartSaysWhyAndGives5) {
    const uint32_t q0 = (5u << 10) | (1u << 8) | (5u << 4);
    char retried[96];
    snprintf(retried, sizeof retried, "OhciStartAsyncResp could not send to FW id %d. Please report this problem (0x", Node(a));
    struct Case {
        const char* name;
        unsigned faults;
        int misreads;
        int result;
        size_t cmdPtrWrites;
        std::vector<std::string> lines;
    } cases[] = {
        {"a working context", 0, 0, 0, 1,
         {"OhciStartAsyncResp (card # 1)  sent response to BLOCK_READ_REQUEST, 0 loops",
          "        orig ctx reg event_code 0x11, active 0, dead 0, wake 0, run 1",
          "        curr ctx reg event_code 0x11, active 0, dead 0, wake 0, run 1",
          "        txdescriptor event_code 0x11, active 1, dead 0, wake 0, run 0",
          "        post ctx reg event_code 0x11, active 0, dead 0, wake 0, run 1"}},
        {"a context that dies", PLAT_OHCI_CTX_FAULT_DEAD, 0, 5, 1,
         {"OhciStartAsyncResp (card # 1)  dead sending response to BLOCK_READ_REQUEST, status 0x88"}},
        {"a context that does not run", PLAT_OHCI_CTX_FAULT_NO_RUN, 0, 5, 1,
         {"OhciStartAsyncResp (card # 1)  not run sending response to BLOCK_READ_REQUEST, status 0x"}},
        {"a context that stays idle", PLAT_OHCI_CTX_FAULT_IDLE, 0, 5, 1,
         {"OhciStartAsyncResp (card # 1)  not active sending response to BLOCK_READ_REQUEST, status 0x80"}},
        {"a CommandPtr read back wrong three times", 0, 3, 0, 4,
         {retried, "WARNING: ", "OhciStartAsyncResp: number of retries = 3", "sent response to BLOCK_READ_REQUEST"}},
        {"a CommandPtr that never reads back", 0, -1, 0, 501,
         {retried, "OhciStartAsyncResp: Exceeded maximum number of retries", "sent response to BLOCK_READ_REQUEST"}},
    };
    std::vector<PlatOhciAccess> trace(2000);
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(OhciStopContext(b, OHCI_REG_ATRESP_CTXSET, OHCI_REG_ATRESP_CTXCLEAR, 200), 1);
        const unsigned long sent = PlatOhciPacketsSent(mb);
        PlatOhciSetContextFaults(mb, PLAT_OHCI_CTX_RESPONSE_TX, k.faults, k.misreads);
        global_print_level = 1;
        seen.clear();
        prints.Take();
        PlatOhciTraceStart(trace.size());
        EXPECT_EQ(OhciStartAsyncResp(b, SourceA(), &b->spare->node, q0, 7, 0), k.result);
        size_t n = std::min(PlatOhciTraceStop(trace.data(), trace.size()), trace.size());
        global_print_level = 4;
        PlatOhciSetContextFaults(mb, PLAT_OHCI_CTX_RESPONSE_TX, 0, 0);
        EXPECT_EQ(size_t(std::count_if(trace.begin(), trace.begin() + long(n), [](const PlatOhciAccess& t) {
                      return t.write && t.offset == OHCI_REG_ATRESP_CMDPTR;
                  })),
                  k.cmdPtrWrites);
        size_t at = 0;
        for (const std::string& line : k.lines) {
            at = Seen().find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << seen;
        }
        EXPECT_EQ(PlatOhciPacketsSent(mb) - sent, k.result == 0 ? 1u : 0u) << "only a working context sent the response";
    }
}

// A context that does not stop is cleared 200 times, then its program is not
// taken: the response is reported not active and the engine goes on.
TEST_F(OhciRead, AResponseContextThatWillNotStopIsClearedAtMost200Times) {
    BlockReader reader(a);
    reader.Send(b, 0x0001, 0x30000000u, 8);
    ASSERT_EQ(reader.Response(b), 7);  // the context ran a response and is idle
    PlatOhciSetContextFaults(mb, PLAT_OHCI_CTX_RESPONSE_TX, PLAT_OHCI_CTX_FAULT_NO_STOP, 0);
    std::vector<PlatOhciAccess> trace(5000);
    global_print_level = 2;
    PlatOhciTraceStart(trace.size());
    EXPECT_EQ(OhciHandleBlockReadReq(b, (5u << 10) | (1u << 8) | (5u << 4), SourceA(), 0x0001, 0x30000000u, 8), 0);
    size_t n = std::min(PlatOhciTraceStop(trace.data(), trace.size()), trace.size());
    PlatOhciSetContextFaults(mb, PLAT_OHCI_CTX_RESPONSE_TX, 0, 0);
    EXPECT_EQ(std::count_if(trace.begin(), trace.begin() + long(n),
                            [](const PlatOhciAccess& t) {
                                return t.write && t.offset == OHCI_REG_ATRESP_CTXCLEAR && t.value == OHCI_CTX_RUN;
                            }),
              200);
    EXPECT_TRUE(Printed("OhciStartAsyncResp (card # 1)  not active sending response to BLOCK_READ_REQUEST")) << seen;
}

// Wait mode: a request before fresh data is held, a newer one replaces it
// with a warning naming both requesters, and the data set next answers only
// the newer one; then a set is read once.
TEST_F(OhciRead, InWaitModeARequestIsHeldUntilDataIsSetAndANewerOneReplacesIt) {
    ASSERT_EQ(OhciAddAddressRangeData(b, &at, content, 8, 1, &range), 0);
    BlockReader reader(a);
    global_print_level = 1;
    Feed(BlockReadFrame(0xFFC0 | 40, DestB(), at.hi, at.lo, 8));
    Poll(b, 1);
    EXPECT_EQ(range->state, 3);
    EXPECT_TRUE(Printed("OhciHandleBlockReadReq (card #1): pending response to request for data for address 0x000120000000, "
                        "len 8  (wait)"))
        << seen;

    global_print_level = 4;  // the warning is printed at the default level
    const unsigned long sent = PlatOhciPacketsSent(mb);
    reader.Send(b, at.hi, at.lo, 8);
    ASSERT_TRUE(PollUntil({b}, [&] { return range->pendingRequester == SourceA(); }));
    EXPECT_EQ(PlatOhciPacketsSent(mb), sent) << "held, not answered";
    char warning[160];
    snprintf(warning, sizeof warning,
             "OhciHandleBlockReadReq (card #1): received data request from FW id %d while previous request was still "
             "pending for FW id 40",
             Node(a));
    EXPECT_TRUE(Printed(std::string("WARNING:  ") + warning)) << seen;
    EXPECT_EQ(range->pendingRequester, SourceA());

    global_print_level = 1;
    const uint8_t fresh[8] = {20, 21, 22, 23, 24, 25, 26, 27};
    memcpy(content, fresh, 8);
    EXPECT_EQ(OhciSetAddressRangeData(b, range, nullptr), 0);
    std::vector<uint8_t> got;
    EXPECT_EQ(reader.Response(nullptr, &got), 0);
    EXPECT_EQ(got, Bytes(fresh));
    EXPECT_EQ(range->state, 1);
    char answered[160];
    snprintf(answered, sizeof answered,
             "OhciSetAddressRangeData (card #1): sent data reponse to FW id %d for pending request for address "
             "0x000120000000, len 8  (wait)",
             Node(a));
    EXPECT_TRUE(Printed(answered)) << seen;

    // data set first is read once, by the next request
    EXPECT_EQ(OhciSetAddressRangeData(b, range, nullptr), 0);
    EXPECT_EQ(range->state, 2);
    EXPECT_TRUE(Printed("OhciSetAddressRangeData (card #1) setting address data ready")) << seen;
    reader.Send(b, at.hi, at.lo, 8);
    EXPECT_EQ(reader.Response(b, &got), 0);
    EXPECT_EQ(got, Bytes(fresh));
    EXPECT_EQ(range->state, 1);
    EXPECT_TRUE(Printed("OhciHandleBlockReadReq (card #1): sending data for request for address 0x000120000000, len 8  (wait)"))
        << seen;
}

BlockReader* gReaderOfAbort = nullptr;
OhciHandle gResponderOfAbort = nullptr;
int gAbortCalls = 0;
int AbortAlways() { return ++gAbortCalls, 1; }
// On its first call the requester asks for the data; stops the wait only
// after 500 calls (5 s of 10 ms waits), so that a lost request cannot hang.
int ReadOnFirstCall() {
    if (gAbortCalls++ == 0) gReaderOfAbort->Send(gResponderOfAbort, 0x0001, 0x20000000u, 8);
    return gAbortCalls > 500;
}

// A set while the previous one is unread waits through the engine until a
// request takes it; the abort test stops the wait; a second request held
// during the wait gets the new data; a failed engine gives 5.
TEST_F(OhciRead, ASetWaitsUntilThePreviousSetIsReadAndAFailedEngineGives5) {
    ASSERT_EQ(OhciAddAddressRangeData(b, &at, content, 8, 1, &range), 0);
    BlockReader reader(a);
    global_print_level = 1;
    ASSERT_EQ(OhciSetAddressRangeData(b, range, nullptr), 0);
    gAbortCalls = 0;
    EXPECT_EQ(OhciSetAddressRangeData(b, range, AbortAlways), 4);
    EXPECT_EQ(gAbortCalls, 1);
    EXPECT_EQ(range->state, 2);
    EXPECT_TRUE(
        Printed("OhciSetAddressRangeData (card #1) setting address data when previous set has not been consumed"))
        << seen;

    const std::vector<uint8_t> first = Bytes(content);
    const uint8_t fresh[8] = {30, 31, 32, 33, 34, 35, 36, 37};
    gReaderOfAbort = &reader;
    gResponderOfAbort = b;
    gAbortCalls = 0;
    EXPECT_EQ(OhciSetAddressRangeData(b, range, ReadOnFirstCall), 0);
    std::vector<uint8_t> got;
    EXPECT_EQ(reader.Response(nullptr, &got), 0);
    EXPECT_EQ(got, first) << "the request took the previous set";
    EXPECT_EQ(range->state, 2);
    EXPECT_TRUE(Printed("OhciSetAddressRangeData (card #1) previous set consumed, setting address data ready")) << seen;

    // two requests in the wait: the first takes the previous set, the second
    // is held and answered with the set that waited
    memcpy(content, fresh, 8);
    reader.Send(nullptr, 0, 0, 0);
    Feed(BlockReadFrame(0xFFC0 | 40, DestB(), at.hi, at.lo, 8));
    Feed(BlockReadFrame(SourceA(), DestB(), at.hi, at.lo, 8));
    EXPECT_EQ(OhciSetAddressRangeData(b, range, nullptr), 0);
    EXPECT_EQ(reader.Response(nullptr, &got), 0);
    EXPECT_EQ(got, Bytes(fresh));
    EXPECT_EQ(range->state, 1);

    // the engine's last poll fails: a handle that is no open card's
    std::unique_ptr<OhciDeviceStruct> stranger(new OhciDeviceStruct{});
    EXPECT_EQ(OhciSetAddressRangeData(stranger.get(), range, nullptr), 5);
    EXPECT_TRUE(Printed("OhciSearchPacket: system error, invalid Ohci Handle")) << seen;
}

int EntriesOf(OhciHandle h, OhciHandle peer) {
    int n = 0;
    for (auto& e : h->remote) n += e.guidHi == peer->guidHi && e.guidLo == peer->guidLo;
    return n;
}

TEST_F(Ohci, AfterANodeLeavesEveryGuidKeepsItsOneEntryAndTheNodesReturnReusesIt) {
    ASSERT_TRUE(Add(0x11, 0x104C, 0x8023, 10));
    ASSERT_TRUE(Add(0x22, 0x104C, 0x8024, 11));
    ASSERT_TRUE(Add(0x33, 0x104C, 0x8025, 12));
    // opened (and so joined) in card order: the second to join is taken off,
    // which leaves the third's entry beyond the new node count
    OhciHandle a = Open(0), b = Open(1), c = Open(2);
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(ProbeAll({a, b, c}));
    ASSERT_LT(b->localFwNodeId, c->localFwNodeId);
    long ib = Remote(a, b) - a->remote, ic = Remote(a, c) - a->remote;
    ASSERT_GE(ic, 2);

    PlatOhciCable(ModelOf(b), 0);
    ASSERT_TRUE(PollUntil({a, c}, [&] {
        OhciRemoteCard* r = Remote(a, c);
        return a->nodeCount == 2 && c->nodeCount == 2 && r && r->fwNodeId == c->localFwNodeId;
    }));
    EXPECT_EQ(EntriesOf(a, c), 1) << "no second entry for a GUID beyond the node count";
    EXPECT_EQ(Remote(a, c) - a->remote, ic);
    EXPECT_EQ(a->nodeMap[c->localFwNodeId], &a->remote[ic]);
    ASSERT_TRUE(Remote(a, b));
    EXPECT_EQ(Remote(a, b)->fwNodeId, 62) << "known, not on the bus";
    OhciRecvRequest fromC = {}, fromB = {};
    fromC.guidHi = c->guidHi, fromC.guidLo = c->guidLo;
    fromB.guidHi = b->guidHi, fromB.guidLo = b->guidLo;
    EXPECT_EQ(OhciAddRecvRequest(a, &fromC), 0);
    EXPECT_EQ(a->remote[ic].recvRequest, &fromC);
    EXPECT_EQ(OhciAddRecvRequest(a, &fromB), 0);
    EXPECT_EQ(a->remote[ib].recvRequest, &fromB);
    EXPECT_EQ(OhciRemoveRecvRequest(a, &fromC), 0);
    EXPECT_EQ(a->remote[ic].recvRequest, nullptr);

    PlatOhciCable(ModelOf(b), 1);
    ASSERT_TRUE(ProbeAll({a, b, c}));
    EXPECT_EQ(Remote(a, b) - a->remote, ib) << "the returning node takes its old entry";
    EXPECT_EQ(EntriesOf(a, b), 1);
    EXPECT_EQ(EntriesOf(a, c), 1);
    EXPECT_EQ(a->remote[ib].recvRequest, &fromB);
    OhciRemoveAllRecvRequests(a);
    free(fromB.counters);
    free(fromC.counters);
}

TEST_F(Ohci, AFullRemoteTableLeavesANewNodeOutAndKeepsEntry63) {
    PrintCapture prints;
    ASSERT_TRUE(Add(0x44, 0x104C, 0x8023, 10));
    ASSERT_TRUE(Add(0x55, 0x104C, 0x8024, 11));
    OhciHandle a = Open(0), b = Open(1);
    ASSERT_TRUE(a && b);
    ProbeBoth(a, b);
    for (int i = 0; i < OHCI_REMOTE_CARDS; i++)
        if (a->remote[i].guidHi == 0 && a->remote[i].guidLo == 0) {
            a->remote[i].guidHi = 0xFEED0000u;
            a->remote[i].guidLo = uint32_t(i);
            a->remote[i].fwNodeId = 62;
        }
    OhciRemoteCard last = a->remote[63];
    prints.Take();
    ASSERT_TRUE(Add(0x66, 0x104C, 0x8023, 12));
    OhciHandle c = Open(2);
    ASSERT_TRUE(c);
    ASSERT_TRUE(PollUntil({a, b, c}, [&] {
        OhciRemoteCard* r = Remote(c, a);
        return a->nodeCount == 3 && r && r->fwNodeId == a->localFwNodeId && a->nodeMap[b->localFwNodeId] &&
               a->nodeMap[b->localFwNodeId] == Remote(a, b);
    }));
    EXPECT_EQ(Remote(a, c), nullptr);
    EXPECT_EQ(a->nodeMap[c->localFwNodeId], nullptr);
    EXPECT_EQ(a->remote[63].guidHi, last.guidHi);
    EXPECT_EQ(a->remote[63].guidLo, last.guidLo);
    EXPECT_EQ(a->remote[63].fwNodeId, last.fwNodeId);
    EXPECT_NE(prints.Take().find("Ve1394FindRemCard could not find free entry for remote card"), std::string::npos);
}

}  // namespace
