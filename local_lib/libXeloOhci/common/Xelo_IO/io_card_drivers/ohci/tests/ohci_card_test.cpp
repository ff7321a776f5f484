// What a card refuses, shown through the driver with the slip put in by the
// test: transmit and receive descriptors a controller will not run, PHY and
// link registers before LPS, requests the request filters leave out,
// packets with a bad CRC, and block writes posted while a bus reset lasts.
// Beside them, what the driver must do for the card: its interrupt handler
// keeps a bus reset masked until the self-ID phase ends, its receive parse
// takes block writes of every length, and only the first two steps forgive
// a missing ack.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ohci_fixture.h"
#include "plat/clock.h"
#include "plat/irq.h"

namespace {

constexpr uint32_t kRegAccessFail = 1u << 18;      // IntEvent: a register the PHY clock drives was not reached
constexpr uint32_t kReqFilterLoClear = 0x10C;     // AsynchronousRequestFilterLoClear
constexpr uint32_t kAckDataError = 0x1D, kAckTypeError = 0x1E, kEvtFlushed = 0x0F;

// Waits (bounded: 30 s) until pred holds, without running any engine.
bool WaitFor(const std::function<bool()>& pred) {
    for (const uint64_t from = PlatNowNs(); PlatNowNs() - from < 30000000000ull; PlatSleepNs(200000))
        if (pred()) return true;
    return pred();
}

// a sends to b through one send descriptor; b takes a's packets.
class OhciCard : public OhciRecv {
protected:
    PlatOhciCard* ma = nullptr;
    OhciAsyncSendDescr* d = nullptr;

    void SetUp() override {
        OhciRecv::SetUp();
        if (HasFatalFailure()) return;
        ma = ModelOf(a);
        ASSERT_EQ(OhciAllocAsyncSendDescr(a, 64, &d), 0);
    }
    void TearDown() override {
        if (d) OhciFreeAsyncSendDescr(a, d);
        OhciRecv::TearDown();
    }
    // Posts 64 bytes numbered from mark to the remote r (b's entry by default) and waits for the send.
    int Send(uint8_t mark, OhciRemoteCard* r = nullptr) {
        for (uint32_t k = 0; k < 64; k++) d->data[k] = uint8_t(mark + k);
        EXPECT_EQ(OhciStartAsyncSend(a, d, r ? r : Remote(a, b)), 0);
        return OhciWaitLastSendDone(a, d);
    }
    uint32_t Ack() const { return (d->lastPosted[3] >> 16) & 0x1F; }
    // Resets the bus from elsewhere and waits until both drivers have handled it.
    ::testing::AssertionResult ResetHandled() {
        const uint8_t ga = a->busResetGeneration, gb = b->busResetGeneration;
        PlatOhciBusResetFromOutside(mb);
        if (!PollUntil(a, b, [&] { return a->busResetGeneration != ga && b->busResetGeneration != gb; }))
            return ::testing::AssertionFailure() << "the reset was not handled";
        return ProbeAll({a, b});
    }
    // b got the packet numbered from mark (within 20 s), or, with arrives false, nothing within 50 ms.
    ::testing::AssertionResult Arrived(uint8_t mark, bool arrives = true) {
        const int w = OhciWaitRecvReqAvail(b, &req, nullptr, arrives ? 20000 : 50);
        if (!arrives) return w == 11 ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "a packet came";
        if (w != 0) return ::testing::AssertionFailure() << "no packet (" << w << ")";
        const bool same = Slot() == Payload(mark);
        OhciSetRecvReqDone(b, &req);
        return same ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "other bytes";
    }
};

// Each row changes one field of the block-write program the driver built
// (in both slots), as a slip in the driver would leave it. A block a
// controller does not run kills the context and nothing goes out: no status
// is stored, and the wait, finding the context dead, carries on (0); a data
// block shorter than the header says reaches the receiver, which refuses it
// (ack_data_error: 16 from the wait with verbose send).
TEST_F(OhciCard, EveryDescriptorOfAProgramIsCheckedAndOneACardRefusesKillsTheContext) {
    Attach(false);
    a->verboseSend = 1;
    struct Case {
        const char* name;
        std::function<void(uint32_t*)> slip;  // on a 48-byte slot: the immediate descriptor at 0, OUTPUT_LAST at 8
        int wait;
        bool sent;
    } cases[] = {
        {"the program as the driver builds it", [](uint32_t*) {}, 0, true},
        {"OUTPUT_LAST with cmd 0", [](uint32_t* s) { s[8] &= ~(0xFu << 28); }, 0, false},
        {"OUTPUT_LAST with key 2", [](uint32_t* s) { s[8] |= 2u << 24; }, 0, false},
        {"OUTPUT_MORE-Immediate with reqCount 12", [](uint32_t* s) { s[0] = (s[0] & ~0xFFFFu) | 12; }, 0, false},
        {"OUTPUT_MORE-Immediate with key 0", [](uint32_t* s) { s[0] &= ~(7u << 24); }, 0, false},
        {"OUTPUT_LAST-Immediate before the data", [](uint32_t* s) { s[0] |= 1u << 28; }, 0, false},
        {"OUTPUT_LAST reqCount short of the data length", [](uint32_t* s) { s[8] = (s[8] & ~0xFFFFu) | 60; }, 16, true},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        uint32_t* prog = static_cast<uint32_t*>(d->node.descr->virtAddr);
        k.slip(prog);
        k.slip(prog + 12);
        const unsigned long sent = PlatOhciPacketsSent(ma);
        const unsigned errors = PlatOhciCrcErrors(mb);
        EXPECT_EQ(Send(0x20), k.wait);
        EXPECT_EQ(PlatOhciPacketsSent(ma) - sent, k.sent ? 1u : 0u);
        EXPECT_EQ((d->lastPosted[3] & OHCI_DESC_STATUS_ACTIVE) != 0, k.sent) << "a status only for a packet sent";
        EXPECT_TRUE(Arrived(0x20, k.sent && k.wait == 0));
        EXPECT_EQ(PlatOhciCrcErrors(mb) - errors, k.wait == 16 ? 1u : 0u);
        OhciFreeAsyncSendDescr(a, d);
        d = nullptr;
        ASSERT_EQ(OhciAllocAsyncSendDescr(a, 64, &d), 0);
    }

    // b's receive descriptor no INPUT_MORE: its request receive context dies at the next packet
    b->recvDescr[b->currentBuffer][0] = (b->recvDescr[b->currentBuffer][0] & ~(0xFu << 28)) | (3u << 28);
    Send(0x30);
    EXPECT_TRUE(WaitFor([&] { return (OhciRead(b, OHCI_REG_ARREQ_CTXSET) & OHCI_CTX_DEAD) != 0; }));
    EXPECT_EQ(OhciRead(b, OHCI_REG_ARREQ_CTXSET) & OHCI_CTX_EVENT, 0x0Eu) << "evt_unknown";
    EXPECT_TRUE(Arrived(0x30, false));
    a->verboseSend = 0;
}

// The PHY and the link's registers answer only while LPS is set; what the
// driver set up behind LPS at open took effect.
TEST_F(Ohci, ThePhyAndTheLinkAnswerOnlyWhileLpsIsSet) {
    ASSERT_TRUE(Add(0x5151));
    OhciHandle h = Open(0);
    ASSERT_TRUE(h);
    ASSERT_TRUE(ProbeAll({h}));
    EXPECT_EQ(OhciReadPHYReg(h, 4), 0x80) << "link active, not contender";
    EXPECT_EQ(OhciReadPHYReg(h, 5) & 0x03, 0x03) << "accelerated arbitration, multi-speed";
    EXPECT_EQ((OhciRead(h, OHCI_REG_NODEID) >> 6) & 0x3FF, 0x3FFu) << "bus number";
    EXPECT_EQ(OhciRead(h, OHCI_REG_ASREQFILTERHISET), 0xFFFFFFFFu);
    EXPECT_EQ(OhciRead(h, OHCI_REG_ASREQFILTERLOSET), 0xFFFFFFFFu);

    // LPS cleared: every access fails (regAccessFail) and reads all ones
    OhciWrite(h, OHCI_REG_HCCONTROLCLEAR, OHCI_HC_LPS);
    OhciWrite(h, OHCI_REG_INTEVENTCLEAR, kRegAccessFail);
    EXPECT_EQ(OhciReadPHYReg(h, 4), -1);
    EXPECT_EQ(OhciWritePHYReg(h, 4, 0xC0), 0);
    EXPECT_EQ(OhciGetLastError(), 3000);
    OhciWrite(h, OHCI_REG_NODEID, 0x00001240u);
    EXPECT_EQ(OhciRead(h, OHCI_REG_NODEID), 0xFFFFFFFFu);
    EXPECT_NE(OhciRead(h, OHCI_REG_INTEVENTSET) & kRegAccessFail, 0u);

    OhciWrite(h, OHCI_REG_HCCONTROLSET, OHCI_HC_LPS);
    EXPECT_EQ(OhciReadPHYReg(h, 4), 0x80) << "the write without LPS went nowhere";
    EXPECT_EQ((OhciRead(h, OHCI_REG_NODEID) >> 6) & 0x3FF, 0x3FFu);
}

// A request from a node that b's request filter leaves out gets
// ack_type_error and is not taken, until b's driver sets its option values
// again at the next bus reset.
TEST_F(OhciCard, ARequestTheFilterLeavesOutGetsTypeErrorUntilTheDriverOpensTheFilterAgain) {
    Attach(false);
    ASSERT_EQ(Send(0x10), 0) << "the filters the driver opened take a's packets";
    EXPECT_TRUE(Arrived(0x10));
    OhciWrite(b, kReqFilterLoClear, 1u << a->localFwNodeId);
    EXPECT_EQ(Send(0x11), 0) << "done once its status is in, whatever the ack";
    EXPECT_EQ(Ack(), kAckTypeError);
    EXPECT_TRUE(Arrived(0x11, false));
    ASSERT_TRUE(ResetHandled());
    EXPECT_EQ(Send(0x12), 0);
    EXPECT_TRUE(Arrived(0x12));
}

// A packet whose header or data a bit was turned in after its CRCs were
// computed is counted and dropped by b's card: same length, never data.
TEST_F(OhciCard, AGarbledPacketIsCountedAndDroppedByTheCardAndTheNextArrives) {
    Attach(false);
    struct Case {
        const char* name;
        int where;
        uint32_t ack;
    } cases[] = {
        {"a bit of the header: no ack", PLAT_OHCI_GARBLE_HEADER, OHCI_EVT_MISSING_ACK},
        {"a bit of the data: ack_data_error", PLAT_OHCI_GARBLE_DATA, kAckDataError},
    };
    uint8_t mark = 0x40;
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        const unsigned errors = PlatOhciCrcErrors(mb);
        PlatOhciGarbleNext(ma, 1, k.where);
        EXPECT_EQ(Send(mark), 0) << "done once its status is in, whatever the ack";
        EXPECT_EQ(Ack(), k.ack);
        EXPECT_EQ(PlatOhciCrcErrors(mb), errors + 1);
        EXPECT_TRUE(Arrived(mark, false));
        EXPECT_EQ(Send(++mark), 0);
        EXPECT_TRUE(Arrived(mark++));
    }
}

// b's self-ID phase held open: a reset from elsewhere leaves busReset set on
// b, whose handler masks it so that it does not interrupt again while it
// lasts; a block write b posts meanwhile is flushed, never sent. Once the
// phase ends, selfIDComplete clears and unmasks it, and b's packets go out.
TEST_F(OhciCard, WhileABusResetLastsItsInterruptStaysMaskedAndSendsAreFlushed) {
    OhciRecvRequest fromB = {};
    fromB.guidHi = b->guidHi;
    fromB.guidLo = b->guidLo;
    ASSERT_EQ(OhciAddRecvRequest(a, &fromB), 0);
    OhciAsyncSendDescr* db = nullptr;
    ASSERT_EQ(OhciAllocAsyncSendDescr(b, 64, &db), 0);
    auto busReset = [&](uint32_t reg) { return (OhciRead(b, reg) & OHCI_INT_BUSRESET) != 0; };
    const int irq = b->isr->pci.irq;

    PlatOhciSetSelfIdDelay(mb, 600000000000ull);  // held until set back
    const unsigned resets = PlatOhciResets(mb);
    const unsigned long delivered = PlatIrqDelivered(irq);
    PlatOhciBusResetFromOutside(mb);
    EXPECT_TRUE(WaitFor([&] { return busReset(OHCI_REG_INTEVENTSET) && !busReset(OHCI_REG_INTMASKSET); }))
        << "the handler took busReset and masked it";
    const unsigned long sent = PlatOhciPacketsSent(mb);
    memset(db->data, 0x55, 64);
    ASSERT_EQ(OhciStartAsyncSend(b, db, Remote(b, a)), 0);
    EXPECT_EQ(OhciWaitLastSendDone(b, db), 0) << "done: its status (flushed) is in";
    EXPECT_EQ((db->lastPosted[3] >> 16) & 0x1F, kEvtFlushed);
    EXPECT_EQ(PlatOhciPacketsSent(mb), sent);
    EXPECT_EQ(OhciWaitRecvReqAvail(a, &fromB, nullptr, 50), 11);
    EXPECT_EQ(PlatOhciResets(mb), resets) << "still in the self-ID phase";

    PlatOhciSetSelfIdDelay(mb, 0);
    EXPECT_TRUE(WaitFor([&] { return !busReset(OHCI_REG_INTEVENTSET) && busReset(OHCI_REG_INTMASKSET); }))
        << "selfIDComplete cleared busReset and unmasked it";
    EXPECT_EQ(PlatOhciResets(mb), resets + 1);
    EXPECT_LE(PlatIrqDelivered(irq) - delivered, 8u) << "the reset did not interrupt again while it lasted";
    const uint8_t gen = b->busResetGeneration;
    ASSERT_TRUE(PollUntil(a, b, [&] { return b->busResetGeneration != gen; })) << "b handled the reset";
    ASSERT_EQ(OhciStartAsyncSend(b, db, Remote(b, a)), 0);
    EXPECT_EQ(OhciWaitLastSendDone(b, db), 0);
    EXPECT_EQ(OhciWaitRecvReqAvail(a, &fromB, nullptr, 20000), 0);
    OhciFreeAsyncSendDescr(b, db);
    OhciRemoveAllRecvRequests(a);
    free(fromB.counters);
}

// Block writes from elsewhere may have any length: each is taken with its
// bytes, and the parse goes on after its padding to the next one.
TEST_F(OhciCard, BlockWritesOfEveryLengthAreTakenAndTheParseGoesOnAfterTheirPadding) {
    Attach(false);
    const uint32_t lengths[] = {1, 2, 3, 5, 6, 7, 64, 9};
    std::vector<uint8_t> all;
    for (uint32_t i = 0; i < 8; i++) {
        std::vector<uint8_t> f = FromA(uint8_t(0x60 + i), lengths[i]);
        all.insert(all.end(), f.begin(), f.end());
    }
    Feed(all);
    for (uint32_t i = 0; i < 8; i++) {
        SCOPED_TRACE(lengths[i]);
        ASSERT_EQ(OhciWaitRecvReqAvail(b, &req, nullptr, 20000), 0);
        EXPECT_EQ(Slot(), Payload(uint8_t(0x60 + i), lengths[i]));
        OhciSetRecvReqDone(b, &req);
    }
}

// With verbose send, a send that ends without an ack counts as done at
// steps 0 and 1 (set-up), with the "(ignored)" line; from step 2 on the wait
// reports the node busy, and a refused packet is never forgiven. Without it
// the wait looks at no ack: done once the status is in.
TEST_F(OhciCard, AMissingAckIsForgivenOnlyInTheFirstTwoSteps) {
    OhciRemoteCard ghost = {0, 0, 40, nullptr};  // a node not on the bus: nothing acks
    global_print_level = 1;
    struct Case {
        int verbose;
        double step;
        int result;
        const char* line;  // null: neither line
    } cases[] = {
        {1, 0, 0, "(card number 0) event_code = 0x3 (ignored)"},
        {1, 1, 0, "(card number 0) event_code = 0x3 (ignored)"},
        {1, 2, 16, "(card number 0) remote node is busy (event code 0x3)"},
        {1, 5, 16, "(card number 0) remote node is busy (event code 0x3)"},
        {0, 5, 0, nullptr},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "verbose " << k.verbose << ", step " << k.step);
        step = k.step;
        a->verboseSend = k.verbose;
        prints.Take();
        EXPECT_EQ(Send(0x70, &ghost), k.result);
        EXPECT_EQ(Ack(), OHCI_EVT_MISSING_ACK);
        const std::string text = prints.Take();
        if (k.line) EXPECT_NE(text.find(k.line), std::string::npos) << text;
        else EXPECT_EQ(text.find("event_code = 0x3"), std::string::npos) << text;
    }
    step = 1;
    a->verboseSend = 1;
    PlatOhciGarbleNext(ma, 1, PLAT_OHCI_GARBLE_DATA);
    EXPECT_EQ(Send(0x71), 16) << "ack_data_error at step 1";
    a->verboseSend = 0;
}

// The cards' packet buffers are theirs, not every thread's: a thread of a
// program that holds cards still starts on a small stack, as the Lumeric
// receive thread does on its 32000 bytes, and the cards still carry packets.
void* Ran(void* flag) {
    *static_cast<volatile int*>(flag) = 1;
    return nullptr;
}

TEST_F(OhciCard, AThreadOfAProgramWithCardsStartsOnASmallStack) {
    ASSERT_EQ(Send(0x20), 0);
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 32000), 0);
    volatile int ran = 0;
    pthread_t t;
    const int rc = pthread_create(&t, &attr, Ran, const_cast<int*>(&ran));
    pthread_attr_destroy(&attr);
    ASSERT_EQ(rc, 0) << strerror(rc) << ": the thread-local data fills the stack";
    pthread_join(t, nullptr);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(Send(0x21), 0);
}

}  // namespace
