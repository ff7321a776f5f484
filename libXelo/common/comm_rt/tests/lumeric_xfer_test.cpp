// The Lumeric transport's per-step half on two simulated boards joined by
// cables, prepared and called as the connection layer does (prep, bufPrep,
// the connection's handles, CommRtXfer): where the reader finds each packet
// in the DMA ring over several laps, whole-word lengths and exact scatter,
// refused packets that stay put, the pulse bookkeeping around the waiting
// mark, QZR mode's time-out on an injected clock, the waits' stop flag and a
// link that goes down, the send's trace, and the preparations' errors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../../../tools/testsupport/xelo_process.h"
#include "CommRt.h"
#include "XeloGlobals.h"
#include "XeloIOUtil.h"
#include "XeloPrint.h"
#include "XeloSystemCtrl.h"
#include "commrt_lumeric.h"
#include "plat/clock.h"
#include "plat/kernel.h"
#include "plat/lumeric_model.h"
#include "velumeric.h"
#include "xelo_startup_messages.h"

namespace {

thread_local bool tReadsCount = false;  // the counted clock below moves with this thread's reads

// Lives at file scope because SetUp hands its address to XeloActualStep, so a test changes the
// step that the transport sees simply by assigning here. The value 7 from SetUp is what shows up
// as [7] and [7.000000] in the expected messages.
XeloStepDouble stepNumber = 0;

// A connection as the layer keeps it: its blocks, its handles, its entry.
struct Conn {
    // The members point at one another: rt.dataDescr refers to list, list.blocks to the vector's
    // data, and each block to its buffer in storage. A Conn must therefore stay where it is once
    // Blocks() has run, and calling Blocks() again invalidates what an earlier preparation was
    // given.
    RtConn rt = {};
    std::vector<std::vector<uint8_t>> storage;
    std::vector<CommRtBlock> blocks;
    CommRtBlkList list = {};
    void* context = nullptr;
    void* arg1 = nullptr;
    void* arg2 = nullptr;
    CommRtXferFunc func = nullptr;

    // Blocks of these lengths, each in its own buffer with 8 guard bytes of 0xEE behind it.
    void Blocks(const std::vector<uint32_t>& lengths) {
        storage.clear();
        blocks.clear();
        uint32_t total = 0;
        // All buffers are created before the loop below takes their addresses. For lengths {4, 1,
        // 5} they hold 12, 9 and 13 bytes, and the total is 10 because the guard bytes do not
        // count.
        for (uint32_t n : lengths) storage.emplace_back(n + 8, 0xEE);
        for (size_t i = 0; i < lengths.size(); i++) {
            blocks.push_back({storage[i].data(), lengths[i]});
            total += lengths[i];
        }
        list.count = uint16_t(blocks.size());
        list.total = total;
        list.blocks = blocks.data();
        rt.dataDescr = CommRtPointerHandle(&list);
    }
    // The message as the blocks hold it, in order.
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> v;
        for (size_t i = 0; i < blocks.size(); i++) v.insert(v.end(), storage[i].begin(), storage[i].begin() + blocks[i].length);
        return v;
    }
    // Spreads v over the blocks in order and leaves the guards alone. There is no length check, so
    // v must hold at least list.total bytes.
    void Fill(const std::vector<uint8_t>& v) {
        size_t o = 0;
        for (size_t i = 0; i < blocks.size(); i++)
            for (uint32_t k = 0; k < blocks[i].length; k++) storage[i][k] = v[o++];
    }
    // A scatter that copied whole words instead of the exact total would show here. A 6 byte
    // message travels as 8 bytes, and the 2 extra ones would overwrite the first two guard bytes.
    bool GuardsIntact() const {
        for (size_t i = 0; i < blocks.size(); i++)
            for (size_t k = blocks[i].length; k < storage[i].size(); k++)
                if (storage[i][k] != 0xEE) return false;
        return true;
    }
    LumericConnEntry* Entry() const { return static_cast<LumericConnEntry*>(context); }
};

// Repeatable bytes from a linear congruential generator, so the expected message can be computed
// again from its length and seed instead of being kept. Bits 16 to 23 are taken because the low
// bits of such a generator repeat after very few steps. Giving each packet its own seed makes an
// old packet distinguishable from a new one.
std::vector<uint8_t> Pattern(uint32_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return v;
}

// Two DMA boards: board 0 (IRQ 5) and board 1 (IRQ 9), port 0 to port 0 and
// port 1 to port 1. Board 1 sends to board 0.
class Xfer : public ::testing::Test {
protected:
    xelotest::TempDir dir_;
    std::string cable0_ = dir_.File("cable0"), cable1_ = dir_.File("cable1");
    PlatLumericBoard* model_[2] = {};
    bdStruct* boards_[16] = {};
    SystemControlMemory* mem_ = nullptr;
    int fd_ = -1;
    std::string name_, seen_;
    Conn recv_, send_;
    LumericConnTable* recvs_ = nullptr;
    LumericConnTable* sends_ = nullptr;

    // The order matters: the boards must be added to the model before vesystem_getBoards looks for
    // them, and their handles must stand in lumericCards, at the index that the tables use as
    // cardId, before a connection is prepared. The globals are set one by one so that a test
    // starts from a known running state at step 7.
    void SetUp() override {
        name_ = "VE_TR_SYS_lumxfer_" + std::to_string(getpid());
        ASSERT_EQ(0, XeloSystemCtrl_Init(name_.c_str(), &mem_, &fd_, 1000));
        cpuSpeedMhz = uint32_t(SysPageCyclesPerSec() / 1000000u);
        global_print_level = 2;
        GBLbuf.stop.store(0);
        XeloErrorStatus.store(0);
        XeloExecState.store(XELO_STATE_RUNNING);
        XeloLocalQzrMode = 0;
        XeloCalculationStep = 0.001;
        stepNumber = 7;
        XeloActualStep = &stepNumber;
        prevActualStep = 0;
        g_timeoutrecv = 0;
        lumericVerboseRecv = lumericVerboseSend = 0;
        for (int i = 0; i < 2; i++) {
            PlatLumericBoardDesc d = {};
            d.device = 0x1B;
            d.index = uint8_t(i);
            d.irq = i ? 9 : 5;
            d.ports = 2;
            d.cable[0] = cable0_.c_str();
            d.cable[1] = cable1_.c_str();
            model_[i] = PlatLumericAddBoard(&d);
            ASSERT_TRUE(model_[i]);
        }
        int count = 0;
        ASSERT_EQ(vesystem_getBoards(1, &count, boards_), 1);
        ASSERT_EQ(count, 2);
        for (int i = 0; i < 2; i++) {
            ASSERT_TRUE(boards_[i]);
            ASSERT_FALSE(boards_[i]->data->closed) << "boards are enumerated once per process: one test per process";
            lumericCards.cards[i].handle = boards_[i];
        }
        // as the probe ends: every port reset (what the enumeration sent is gone)
        for (int i = 0; i < 2; i++)
            for (int port = 0; port < 2; port++) velumeric_resetBoard(boards_[i], port);
        pBdFuncs = vesystem_getBdFcnPtrs(boards_[0]);
        recvs_ = Table(&recv_, 0, 0, 1);
        sends_ = Table(&send_, 1, 0, 0);
        commrt_lumeric::pRecvs = recvs_;
        commrt_lumeric::pSends = sends_;
    }
    // Also runs when an ASSERT in SetUp ended it early or when a test has already closed or
    // removed a board, hence the checks for null and closed. The real clock comes back first. The
    // transport's table pointers are cleared before the tables are freed, and a board is closed
    // before its model is removed.
    void TearDown() override {
        GBLbuf.stop.store(0);
        PlatSetClock(nullptr);
        tReadsCount = false;
        commrt_lumeric::pRecvs = commrt_lumeric::pSends = nullptr;
        CommRtLumericReleaseSendBuffers();
        for (int i = 0; i < 2; i++) {
            if (boards_[i] && !boards_[i]->data->closed) velumeric_closeBoard(boards_[i]);
            lumericCards.cards[i].handle = nullptr;
            if (model_[i]) PlatLumericRemoveBoard(model_[i]);
        }
        free(recvs_);
        free(sends_);
        global_print_level = 4;
        XeloSystemCtrl_Stop(&mem_, &fd_);
    }
    // Builds a table with one entry that refers back to the Conn's rt, so the Conn must outlive
    // the table. The memory is zeroed, which leaves the ring pointers and counters of the entry
    // empty until the preparation, and TearDown gives it back with free. Both directions use
    // logical node 2 as the peer, the number the preparations look up.
    static LumericConnTable* Table(Conn* c, int card, int port, int remote) {
        LumericConnTable* t = static_cast<LumericConnTable*>(calloc(1, sizeof(LumericConnTable)));
        t->count = 1;
        t->entry[0].conn = &c->rt;
        t->entry[0].cardId = uint8_t(card);
        t->entry[0].port = uint8_t(port);
        t->entry[0].remoteCardId = uint8_t(remote);
        c->rt.peer = 2;
        c->rt.commType = COMMRT_TYPE_LUMERIC;
        return t;
    }
    std::string Messages() { return xelotest::TakeStartupMessages(&seen_); }
    void ClearMessages() {
        Messages();
        seen_.clear();
    }
    // The layer's steps 10 and 11 for one connection; the handles stored.
    int Prepare(Conn& c, int direction) {
        int rc = direction ? CommRtSendPrepLumeric(c.rt.peer, &c.context, &c.func)
                           : CommRtRecvPrepLumeric(c.rt.peer, &c.context, &c.func);
        if (rc != 0) return rc;
        rc = CommRtBufPrepLumeric(c.context, CommRtBlocks(&c.rt), direction, &c.arg1, &c.arg2);
        if (rc != 0) return rc;
        c.rt.context = CommRtPointerHandle(c.context);
        c.rt.xferArg1 = CommRtPointerHandle(c.arg1);
        c.rt.xferArg2 = CommRtPointerHandle(c.arg2);
        c.rt.xferFunc = CommRtFunctionHandle(c.func);
        return 0;
    }
    void PreparePair(const std::vector<uint32_t>& sendBlocks, const std::vector<uint32_t>& recvBlocks) {
        send_.Blocks(sendBlocks);
        recv_.Blocks(recvBlocks);
        ASSERT_EQ(Prepare(send_, 1), 0);
        ASSERT_EQ(Prepare(recv_, 0), 0);
    }
    // A receive that a stopper ends (stop flag) when it has not returned
    // within the limit: a hang shows as 4 instead of a stuck test.
    int RecvWithin(int ms = 5000) {
        // The transfer runs on the calling thread and only the stopper is a new one. The counted
        // clock's thread_local flag and the thread id taken in the Wait test depend on that. The
        // limit is measured with steady_clock, so an injected platform clock does not stretch it.
        // A stop flag that was raised stays raised, and a caller that goes on must clear it.
        std::atomic<bool> done{false};
        std::thread stopper([&] {
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            while (!done.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!done.load()) GBLbuf.stop.store(1);
        });
        int rc = CommRtXfer(&recv_.rt);
        done.store(true);
        stopper.join();
        return rc;
    }
    // Bytes from the ring's start to the entry that the next receive will look at. It moves on by
    // header, data and trailing word, 8 + 24 + 4 = 36 for a 24 byte message, and stays put when a
    // packet is refused.
    uint32_t Offset() const { return uint32_t(recv_.Entry()->currPacket - recv_.Entry()->ringStart); }
    bdStruct* Rx() { return boards_[0]; }
    bdStruct* Tx() { return boards_[1]; }
};

// ---- Where the reader finds the packets -------------------------------------------------------
// Each case in a process of its own: a board's ring is set up once.
struct RingCase {
    // An entry is the data plus 12 bytes: two header words and the trailing word. An entry may
    // start only below offset 28672. With 1012 byte entries the 29th starts at 28 * 1012 = 28336
    // and still fits the rule, while the next would start at 29348 and goes to 0 instead. With
    // 1024 byte entries 28 * 1024 is exactly 28672, which already wraps.
    uint32_t bytes, perLap, entryBytes;
};
class Ring : public Xfer, public ::testing::WithParamInterface<RingCase> {};

TEST_P(Ring, EachPacketIsReadWhereTheBoardWroteItOverTwoLaps) {
    const RingCase c = GetParam();
    PreparePair({c.bytes}, {c.bytes});
    // Two full laps and three packets more, 61 for the 1000 byte case. From the second lap on,
    // each entry lies over an old one, so a ready mark left behind by the reader would let it
    // return the packet from one lap earlier. The differing seeds would reveal that.
    for (uint32_t i = 0; i < 2 * c.perLap + 3; i++) {
        EXPECT_EQ(Offset(), (i % c.perLap) * c.entryBytes) << "packet " << i;
        send_.Fill(Pattern(c.bytes, i));
        ASSERT_EQ(CommRtXfer(&send_.rt), 0);
        ASSERT_EQ(RecvWithin(), 0) << "packet " << i << " at offset " << Offset() << "\n" << Messages();
        ASSERT_EQ(recv_.Bytes(), Pattern(c.bytes, i)) << "packet " << i << ": stale or misplaced";
    }
    EXPECT_EQ(PlatLumericDmaEntries(model_[0]), 2 * c.perLap + 3);
}
INSTANTIATE_TEST_SUITE_P(Sizes, Ring,
                         ::testing::Values(RingCase{1000, 29, 1012},  // the 30th at 0: 29348 passes the limit
                                           RingCase{1012, 28, 1024},  // 28672 is never written: the 29th at 0
                                           RingCase{4084, 7, 4096}),  // the 8th at 0
                         [](const ::testing::TestParamInfo<RingCase>& i) { return std::to_string(i.param.bytes) + "bytes"; });

// ---- Lengths ----------------------------------------------------------------------------------
struct LengthCase {
    const char* name;
    std::vector<uint32_t> sendBlocks, recvBlocks;
    // Data words on the wire without the trailing one, the byte total rounded up to whole words:
    // 24 bytes give 6, 6 bytes give 2, and 3 + 5 + 2 = 10 bytes give 3.
    uint32_t words;
};
class Length : public Xfer, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(Length, WholeWordsGoOutAndExactlyTheTotalIsScattered) {
    const LengthCase& c = GetParam();
    PreparePair(c.sendBlocks, c.recvBlocks);
    EXPECT_EQ(send_.Entry()->wordCount, c.words);
    for (uint32_t i = 0; i < 3; i++) {
        // Taken before the receive, which moves currPacket on to the next entry.
        const uint8_t* at = recv_.Entry()->currPacket;
        send_.Fill(Pattern(send_.list.total, i + 40));
        ASSERT_EQ(CommRtXfer(&send_.rt), 0);
        ASSERT_EQ(RecvWithin(), 0);
        // The second header word holds the length in bytes from bit 2 upwards and the ready mark
        // in bit 31. Shifting and masking leaves the number of words, so the comparison does not
        // depend on the ready mark, which is looked at only after the receive.
        const uint32_t count = reinterpret_cast<const uint32_t*>(at)[1];
        EXPECT_EQ((count >> 2) & 0xFFFu, c.words + 1) << "data words and the trailing word";
        EXPECT_EQ(recv_.Bytes(), Pattern(recv_.list.total, i + 40));
        EXPECT_TRUE(recv_.GuardsIntact()) << "nothing scattered past the total";
    }
}
// In the last case the block borders differ on the two sides: 3, 5 and 2 bytes are gathered and 4,
// 1 and 5 scattered. Only the totals have to agree. The 10 bytes travel as 12, and the 2 padding
// bytes must not reach the receiver's blocks.
INSTANTIATE_TEST_SUITE_P(Messages, Length,
                         ::testing::Values(LengthCase{"status24", {24}, {24}, 6}, LengthCase{"six", {6}, {6}, 2},
                                           LengthCase{"blocks", {3, 5, 2}, {4, 1, 5}, 3}),
                         [](const ::testing::TestParamInfo<LengthCase>& i) { return std::string(i.param.name); });

// ---- Refused packets --------------------------------------------------------------------------
struct BadCase {
    const char* name;
    uint32_t sendBytes, recvBytes;
    void (*inject)(PlatLumericBoard* receiver);
    // Texts that the first receive must print. The first one must appear again on the second
    // receive, so it has to be a line that does not depend on the attempt.
    std::vector<std::string> lines;
};
class BadPacket : public Xfer, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadPacket, IsRefusedAndReadAgainByTheNextCall) {
    const BadCase& c = GetParam();
    PreparePair({c.sendBytes}, {c.recvBytes});
    // The fault applies to the next packet that the receiving board takes in, so it is set before
    // the send. Only one packet is sent. The second receive meets the same damaged entry, since a
    // refused packet leaves currPacket where it was.
    if (c.inject) c.inject(model_[0]);
    ClearMessages();
    ASSERT_EQ(CommRtXfer(&send_.rt), 0);
    EXPECT_EQ(RecvWithin(), 5);
    std::string m = Messages();
    for (const std::string& l : c.lines) EXPECT_NE(m.find(l), std::string::npos) << "missing: " << l << "\n" << m;
    EXPECT_NE(m.find("ERROR:   commrt_lumeric       : CommRtRecvLumeric: card ID 0"), std::string::npos) << "errors, with the file tag";
    EXPECT_EQ(Offset(), 0u) << "currPacket stays";
    ClearMessages();
    EXPECT_EQ(RecvWithin(), 5) << "the same entry again";
    EXPECT_NE(Messages().find(c.lines[0]), std::string::npos);
    EXPECT_EQ(Offset(), 0u);
    EXPECT_EQ(XeloErrorStatus.load(), 0) << "the transfer sets no error status";
}
INSTANTIATE_TEST_SUITE_P(
    Faults, BadPacket,
    ::testing::Values(
        BadCase{"PayloadCrc", 24, 24, [](PlatLumericBoard* b) { PlatLumericCrcNext(b, 0, 1); },
                {"CommRtRecvLumeric: card ID 0, local port 0, CRC error, header 0, payload 1"}},
        BadCase{"Longer", 24, 20, nullptr,
                {"CommRtRecvLumeric: card ID 0, local port 0, received 24 bytes, expecting 20, (count 0x8000001c)",
                 "CommRtRecvLumeric: currPacket 0x"}},
        BadCase{"Shorter", 24, 28, nullptr, {"received 24 bytes, expecting 28", ", buf start 0x"}},
        BadCase{"SixBytesAgainstFour", 6, 4, nullptr, {"received 8 bytes, expecting 4"}},
        BadCase{"DamagedCount", 24, 24, [](PlatLumericBoard* b) { PlatLumericCountNext(b, 0, 1024u << 2); },
                {"received 4092 bytes, expecting 24"}}),
    [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// ---- The pulse bookkeeping -------------------------------------------------------------------
// The board operations the transport calls, with a hook after the waiting
// mark is set (a packet arriving between the mark and the second look).
BdFcnPtrs hooked;
std::function<void()> afterSetWaiting;
// Makes the hook fire once: it is cleared before the action runs, so a later mark in the same
// receive does not send a second packet. The hook runs inside CommRtXfer on the receiving thread,
// which therefore cannot take its second look until the action has finished.
bool hookArmed = false;
void HookedSetWaiting(bdStruct* b) {
    velumeric_bdSetWaiting(b);
    if (hookArmed) {
        hookArmed = false;
        afterSetWaiting();
    }
}

// Three timings are mixed, and for each receive the number of pulses it takes is checked. Over the
// whole sequence the mark is set seven times, by three "after" and four "during" receives, and the
// expected waits add up to the same seven: 1, 1, 1, 0, 2, 1, 0 and 1 from the first "after" on. A
// receive that finds its packet without setting a mark owes nothing.
TEST_F(Xfer, PacketsBeforeDuringAndAfterTheWaitingMarkCostExactlyThePulsesTheyOwe) {
    PreparePair({24}, {24});
    LumericConnEntry* e = recv_.Entry();
    bdIrqArea& area = Rx()->data->irqArea;
    // The stored number is one higher than the one InterruptMask and InterruptUnmask take. A
    // stored 0 gives -1 here, and the assertion below ends the test.
    const int iid = area.iid - 1;
    ASSERT_GE(iid, 0);
    // The whole table is copied and one function replaced, so the other board operations stay the
    // real ones. The copy is a global because pBdFuncs keeps pointing at it after the test body
    // has ended.
    hooked = *pBdFuncs;
    hooked.bdSetWaiting = HookedSetWaiting;
    pBdFuncs = &hooked;
    uint32_t seq = 0;
    // Bit 31 of the word at offset 4 marks a complete entry. It is read atomically because the
    // board model writes the ring from another thread.
    auto ready = [&](const uint8_t* at) {
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(at) + 4)).load() & 0x80000000u;
    };
    auto sendOne = [&] {
        send_.Fill(Pattern(24, ++seq));
        ASSERT_EQ(CommRtXfer(&send_.rt), 0);
    };
    // Both conditions are needed: the entry can be visible before its interrupt has been handled,
    // and the pulse bookkeeping depends on which came first. After the five seconds the state is
    // tested once more and returned, so a timeout appears as a failed assertion.
    auto landed = [&](const uint8_t* at, uint32_t irqs) {  // the entry written and the handler run irqs times
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((!ready(at) || uint32_t(velumeric_getIRQCntForBoard(Rx())) < irqs) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ready(at) && uint32_t(velumeric_getIRQCntForBoard(Rx())) >= irqs;
    };
    uint32_t irqs = 0;
    // before: the packet is in the ring and its interrupt handled when the receive starts
    auto before = [&] {
        const uint8_t* at = e->currPacket;
        sendOne();
        ASSERT_TRUE(landed(at, ++irqs));
    };
    // after: the packet comes while the receive waits for its pulse (its mark set)
    std::thread late;
    auto after = [&] {
        late = std::thread([&] {
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!velumeric_bdGetWaiting(Rx()) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The mark is set shortly before the receive looks again and goes to sleep. The pause
            // gives it time to get there, so that the packet arrives during the wait and not
            // between the mark and the second look.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sendOne();
        });
        // Counted here and not in the thread, so that the number is already right when receive()
        // compares it.
        irqs++;
    };
    // during: the packet lands between the mark and the second look, its
    // interrupt handled at once (held: only after the receive looked again)
    std::thread release;
    auto during = [&](bool held) {
        const uint8_t* at = e->currPacket;
        const uint32_t want = ++irqs;
        // at, held and want are copied because the hook runs after during() has returned, when
        // references to its locals would no longer be valid.
        afterSetWaiting = [&, at, held, want] {
            if (held) InterruptMask(Rx()->irq, iid);
            sendOne();
            // While the interrupt is masked its handler cannot run, so with held only the earlier
            // interrupts are waited for. The entry itself must be in the ring in either case.
            ASSERT_TRUE(landed(at, held ? want - 1 : want));
            if (held)
                release = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    InterruptUnmask(Rx()->irq, iid);
                });
        };
        hookArmed = true;
    };
    auto receive = [&](const char* what, uint32_t pulseWaits) {
        SCOPED_TRACE(what);
        const uint32_t waits = e->pulseWaits;
        EXPECT_EQ(RecvWithin(), 0);
        // Both helper threads are joined before seq is read for the comparison, as the late thread
        // raises it when it sends. Joining release also makes sure that the interrupt is unmasked
        // again before the next packet.
        if (late.joinable()) late.join();
        if (release.joinable()) release.join();
        EXPECT_EQ(recv_.Bytes(), Pattern(24, seq));
        EXPECT_EQ(e->pulseWaits - waits, pulseWaits);
        // Waits until a held interrupt has been handled as well, so that its pulse is there before
        // the next receive starts and the counts do not depend on timing. The twelve-odd entries
        // of 36 bytes end far below the ring's limit.
        ASSERT_TRUE(landed(e->ringStart, irqs)) << "every interrupt handled";  // entry 0 stays ready: no lap here
    };

    // one packet before the set-up was marked done: only the firsts count rises
    area.initDone = 0;
    before();
    EXPECT_EQ(velumeric_getFirsts(Rx()), 1u);
    velumeric_setInitDone(Rx());
    receive("an early packet", 0);
    before(), receive("before", 0);
    after(), receive("after", 1);
    during(false), receive("during, pulse sent at once", 1);
    ClearMessages();
    during(true), receive("during, pulse held, the board's early interrupt not yet accounted for", 1);
    EXPECT_NE(Messages().find("[7.000000] 1 Message arrived before init was set to 1"), std::string::npos) << seen_;
    EXPECT_EQ(e->earlyIrqs, 1u);
    // The receive sees the packet on its second look and returns without its pulse, which cannot
    // come while the interrupt is masked. waitIrq records the debt of one. The next receive first
    // takes that pulse and then waits for its own, hence 2. Without this record it would take the
    // old pulse for the arrival of its packet.
    during(true), receive("during, pulse held: owed to the next receive", 0);
    EXPECT_EQ(e->waitIrq, 1u);
    after(), receive("after a held pulse: the owed one first, then its own", 2);
    after(), receive("after", 1);
    before(), receive("before", 0);
    during(true), receive("during, held", 0);
    before(), receive("before, with a pulse owed", 1);
    EXPECT_EQ(e->calls, 11u);
    EXPECT_NE(VeMsgCheckMedia(e->media, 200), 0) << "no pulse left over";
    EXPECT_EQ(velumeric_bdGetWaiting(Rx()), 0) << "no mark left set";
}

// ---- QZR mode ---------------------------------------------------------------------------------
// A clock that moves 1 us each time the test's thread reads it: the QZR spin
// reads the counter once a round, so its waits cost rounds, not the
// machine's time (the board models' threads only read it).
std::atomic<uint64_t> countedNs{1000000000u};
uint64_t CountedNs() { return tReadsCount ? countedNs.fetch_add(1000u) : countedNs.load(); }
void CountedSleepNs(uint64_t ns) {
    countedNs.fetch_add(ns);
    std::this_thread::yield();
}
// Both time sources return the same counter, so whichever one the transport reads moves on by 1000
// ns per read of the test's thread. A sleep adds its length to the counter and merely yields.
const PlatClockOps kCountedClock = {CountedNs, CountedNs, CountedSleepNs};

TEST_F(Xfer, QzrModeGivesUpAfterFiveStepsOnlyMoreThanTenStepsAfterThePausedWait) {
    // Must be set before PreparePair, because the preparation decides whether a pulse is opened
    // and passes the mode on to the board.
    XeloLocalQzrMode = 1;
    PreparePair({24}, {24});
    LumericConnEntry* e = recv_.Entry();
    EXPECT_EQ(e->media, nullptr) << "no pulse in QZR mode";
    EXPECT_EQ(Rx()->qzrMode, 1);
    send_.Fill(Pattern(24, 1));
    ASSERT_EQ(CommRtXfer(&send_.rt), 0);
    ASSERT_EQ(RecvWithin(), 0) << "a spin on the count word";
    EXPECT_EQ(recv_.Bytes(), Pattern(24, 1));

    // Switched on only after the first packet has been received, so that this ordinary transfer
    // still runs on the real clock.
    tReadsCount = true;
    PlatSetClock(&kCountedClock);
    XeloExecState.store(XELO_STATE_PAUSED);
    // The paused wait stores its step in prevActualStep. The time-out applies only when the
    // current step is more than ten beyond it: 110 - 100 = 10 still waits, 111 - 100 = 11 gives
    // up. The running and single-step waits leave the stored 100 alone, so the second round of the
    // loop can use the same numbers.
    stepNumber = 100;
    EXPECT_EQ(RecvWithin(100), 4) << "paused: only the stop flag ends it";
    EXPECT_EQ(prevActualStep, 100.0);
    GBLbuf.stop.store(0);
    for (int32_t state : {XELO_STATE_RUNNING, XELO_STATE_SINGLE_STEP}) {
        XeloExecState.store(state);
        stepNumber = 110;
        EXPECT_EQ(RecvWithin(100), 4) << "ten steps after: waits on (far more than five steps of rounds)";
        EXPECT_EQ(g_timeoutrecv, 0);
        GBLbuf.stop.store(0);
        stepNumber = 111;
        const uint64_t t0 = ClockCycles();
        EXPECT_EQ(RecvWithin(5000), 4);
        const uint64_t waited = ClockCycles() - t0;
        // Giving up and being stopped both return 4. The untouched stop flag and the raised
        // g_timeoutrecv tell them apart.
        EXPECT_EQ(GBLbuf.stop.load(), 0) << "it gave up by itself";
        EXPECT_EQ(g_timeoutrecv, 1);
        // Five steps of 0.001 s are 5 ms, or 5,000,000 ns, which is about 5000 rounds at 1000 ns a
        // read. The upper bound leaves room for 100 more reads, including those around the
        // measurement.
        EXPECT_GE(waited, 5000000u) << "five steps";
        EXPECT_LT(waited, 5100000u) << "and no longer";
        g_timeoutrecv = 0;
    }
    EXPECT_EQ(Offset(), 24u + 8 + 4) << "nothing consumed by the failed waits";
}

// ---- Waits that end -----------------------------------------------------------------------------
struct WaitCase {
    const char* name;
    void (*act)(Xfer* t);
    int result, status;
    bool polling;  // boards without interrupts: no pulse, the receive polls
};
class Wait : public Xfer, public ::testing::WithParamInterface<WaitCase> {
public:
    void SetUp() override {
        // Has to be in the environment before Xfer::SetUp, which enumerates the boards. TearDown
        // removes it only after the boards have been closed.
        if (GetParam().polling) setenv("VELUMERIC_POLLING", "1", 1);
        Xfer::SetUp();
    }
    void TearDown() override {
        Xfer::TearDown();
        unsetenv("VELUMERIC_POLLING");
    }
    static void Stop(Xfer*) { GBLbuf.stop.store(1); }
    // The cast is needed for more than the type: model_ is protected in Xfer, and a member of Wait
    // may reach it only through a Wait. It is valid because the act is called with the running
    // Wait test alone.
    static void Pull(Xfer* t) { PlatLumericPortDown(static_cast<Wait*>(t)->model_[0], 0, 1); }
    static void PeerGone(Xfer* t) {
        Wait* w = static_cast<Wait*>(t);
        velumeric_closeBoard(w->Tx());
        PlatLumericRemoveBoard(w->model_[1]);
        // Cleared so that TearDown does not remove the same model a second time.
        w->model_[1] = nullptr;
    }
};

TEST_P(Wait, EndsOnTheStopFlagOrWhenThePortsLinkGoesDown) {
    const WaitCase& c = GetParam();
    PreparePair({24}, {24});
    ClearMessages();
    // The act comes while the receive waits: for its pulse, once its mark is
    // set and this thread sleeps in the wait (the same sleep, 20 ms apart),
    // however late the machine lets it get there; a polling receive never
    // sleeps, and its act comes 300 ms after the start.
    const pid_t receiver = pid_t(syscall(SYS_gettid));
    std::thread actor([&] {
        if (c.polling) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } else {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < end) {
                const long slept = xelotest::SleepingSwitches(receiver);
                // A negative value means that the thread is not asleep. The same number twice, 20
                // ms apart, means that it has not woken in between, so it is in its wait and not
                // in some short sleep on the way. The mark is checked too, since a sleep before it
                // would not be the wait for the pulse.
                if (slept >= 0 && velumeric_bdGetWaiting(Rx())) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    if (xelotest::SleepingSwitches(receiver) == slept) break;
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        }
        c.act(this);
    });
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = RecvWithin(30000);
    const auto waited = std::chrono::steady_clock::now() - t0;
    actor.join();
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(XeloErrorStatus.load(), c.status);
    // on the real clock, which a stall moves: told from the test's own stop by a wide margin
    EXPECT_LT(waited, std::chrono::seconds(20)) << "ended by the act, not by the test's stop at 30 s";
    EXPECT_EQ(recv_.Entry()->media == nullptr, c.polling);
    EXPECT_EQ(recv_.Entry()->pulseWaits, c.polling ? 0u : 1u);
    const std::string m = Messages();
    if (c.status)
        EXPECT_NE(m.find("ERROR:   commrt_lumeric       : CommRtRecvLumeric: the link of card ID 0, local port 0 to "
                         "logical node 2 is down"),
                  std::string::npos)
            << m;
    else
        EXPECT_EQ(m.find("ERROR:"), std::string::npos) << m;
    // A wait that ended because the link went down has no next packet, so the rest is for the
    // stopped ones only.
    if (c.result != 4) return;
    // a stopped wait still owes the pulse of the mark it set: the next receive takes it
    GBLbuf.stop.store(0);
    // Read before the send, so that the loop below can tell when this packet's interrupt has been
    // handled. The mark from the stopped wait is still set, and the handler therefore sends a
    // pulse. The next receive must take it although the packet is already there, which brings
    // pulseWaits to 2. Polling boards raise no interrupt, so the loop is skipped for them.
    const uint32_t irqs = velumeric_getIRQCntForBoard(Rx());
    send_.Fill(Pattern(24, 5));
    ASSERT_EQ(CommRtXfer(&send_.rt), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!c.polling && velumeric_getIRQCntForBoard(Rx()) == irqs && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(RecvWithin(), 0);
    EXPECT_EQ(recv_.Bytes(), Pattern(24, 5));
    if (!c.polling) {
        EXPECT_EQ(recv_.Entry()->pulseWaits, 2u);
        EXPECT_NE(VeMsgCheckMedia(recv_.Entry()->media, 200), 0) << "no pulse left over";
    }
}
INSTANTIATE_TEST_SUITE_P(Ends, Wait,
                         ::testing::Values(WaitCase{"StopFlag", Wait::Stop, 4, 0, false},
                                           WaitCase{"CablePulled", Wait::Pull, 11, 31, false},
                                           WaitCase{"PeerGone", Wait::PeerGone, 11, 31, false},
                                           WaitCase{"PollingStopFlag", Wait::Stop, 4, 0, true},
                                           WaitCase{"PollingPeerGone", Wait::PeerGone, 11, 31, true}),
                         [](const ::testing::TestParamInfo<WaitCase>& i) { return std::string(i.param.name); });

// ---- The send ---------------------------------------------------------------------------------
TEST_F(Xfer, TheSendTracesAndDumpsOnlyWhileRunningAndAReceiveToo) {
    global_print_level = 1;
    lumericVerboseSend = lumericVerboseRecv = 1;
    PreparePair({20}, {20});
    std::vector<uint8_t> v(20);
    // Twenty bytes with the values 0 to 19 fill one dump line of 16 and leave four for a second
    // line at offset 16, which makes the expected text below easy to derive.
    for (int i = 0; i < 20; i++) v[size_t(i)] = uint8_t(i);
    send_.Fill(v);
    for (int32_t state : {XELO_STATE_PAUSED, XELO_STATE_SINGLE_STEP}) {
        XeloExecState.store(state);
        ClearMessages();
        ASSERT_EQ(CommRtXfer(&send_.rt), 0);
        ASSERT_EQ(RecvWithin(), 0);
        // Messages() also leaves the text in seen_, which the next two checks search. The call
        // must therefore come first.
        EXPECT_EQ(Messages().find("CommRtSendLumeric"), std::string::npos) << seen_;
        EXPECT_EQ(seen_.find("CommRtRecvLumeric"), std::string::npos) << seen_;
        EXPECT_EQ(seen_.find("   16  "), std::string::npos) << seen_;
    }
    XeloExecState.store(XELO_STATE_RUNNING);
    ClearMessages();
    ASSERT_EQ(CommRtXfer(&send_.rt), 0);
    std::string m = Messages();
    EXPECT_NE(m.find("CommRtSendLumeric: [7] card ID 1, local port 0, word count 5"), std::string::npos) << m;
    EXPECT_NE(m.find("    0  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n"), std::string::npos) << m;
    EXPECT_NE(m.find("   16  10 11 12 13 \n"), std::string::npos) << m;
    ClearMessages();
    ASSERT_EQ(RecvWithin(), 0);
    m = Messages();
    EXPECT_NE(m.find("CommRtRecvLumeric: [7] card ID 0, local port 0, currPacket 0x"), std::string::npos) << m;
    // 0x80000018 is the ready mark plus 24 bytes, or 6 words: the 5 data words that the send
    // reported and the trailing CRC word.
    EXPECT_NE(m.find(", Header 0x00008000 0x80000018, word count 6 (with CRC)"), std::string::npos) << m;
    EXPECT_NE(m.find("   16  10 11 12 13 \n"), std::string::npos) << m;
    EXPECT_EQ(recv_.Bytes(), v);

    global_print_level = 2;
    velumeric_closeBoard(Tx());
    ClearMessages();
    EXPECT_EQ(CommRtXfer(&send_.rt), 5) << "a closed board refuses";
    EXPECT_NE(Messages().find("CommRtSendLumeric: error -9 from sendHostFcn for card ID 1 port 0"), std::string::npos)
        << seen_;
}

// ---- Preparation ------------------------------------------------------------------------------
TEST_F(Xfer, PreparationsRefuseAnUnknownPeerAndAReceiveOffPort0) {
    recv_.Blocks({24});
    void* context = nullptr;
    CommRtXferFunc f = nullptr;
    EXPECT_EQ(CommRtRecvPrepLumeric(3, &context, &f), 22);
    EXPECT_NE(Messages().find("CommRtRecvPrepLumeric : cannot find logical node 3."), std::string::npos) << seen_;
    EXPECT_EQ(XeloErrorStatus.load(), 14);
    // Cleared between the two calls, so that the 14 checked after the send's preparation can only
    // come from that call.
    XeloErrorStatus.store(0);
    EXPECT_EQ(CommRtSendPrepLumeric(3, &context, &f), 22);
    EXPECT_NE(Messages().find("CommRtSendPrepLumeric : cannot find logical node 3."), std::string::npos) << seen_;
    EXPECT_EQ(XeloErrorStatus.load(), 14);

    ASSERT_EQ(CommRtRecvPrepLumeric(2, &context, &f), 0);
    EXPECT_EQ(f, CommRtRecvLumeric);
    // The ring can be set up for port 0 only, so the board refuses. The block list is handed out
    // all the same, as the check of a1 shows, and the failed attempt leaves the ring free for the
    // successful one on port 0 below.
    recvs_->entry[0].port = 1;
    ClearMessages();
    void* a1 = nullptr;
    void* a2 = nullptr;
    EXPECT_EQ(CommRtBufPrepLumeric(context, &recv_.list, 0, &a1, &a2), 12);
    EXPECT_NE(Messages().find("CommRtBufPrepLumeric: error from velumeric_bdDmaInit"), std::string::npos) << seen_;
    EXPECT_EQ(a1, &recv_.list);

    recvs_->entry[0].port = 0;
    EXPECT_EQ(CommRtBufPrepLumeric(context, &recv_.list, 0, &a1, &a2), 0);
    EXPECT_EQ(a2, recvs_->entry[0].ringStart);
    EXPECT_EQ(recvs_->entry[0].ringSize, 32768u);
    // The limit lies 4096 bytes before the end of the 32768 byte ring. An entry that starts just
    // below it still has room for 4096 bytes, the size of the largest entry in the ring cases
    // (4084 data bytes plus 12).
    EXPECT_EQ(recvs_->entry[0].ringLimit, recvs_->entry[0].ringStart + 28672);
    EXPECT_EQ(CommRtBufPrepLumeric(context, &recv_.list, 2, &a1, &a2), 0) << "another direction: nothing to do";
    ClearMessages();
    // Remembered because the refused second set-up must not overwrite the entry: the board reports
    // no ring this time, and the connection still reads from the first one.
    uint8_t* const ring = recvs_->entry[0].ringStart;
    EXPECT_EQ(CommRtBufPrepLumeric(context, &recv_.list, 0, &a1, &a2), 12) << "the board keeps its ring and names none";
    EXPECT_NE(Messages().find("CommRtBufPrepLumeric: the DMA ring of card ID 0 is already in use"), std::string::npos)
        << seen_;
    EXPECT_EQ(recvs_->entry[0].ringStart, ring);
}

}  // namespace
