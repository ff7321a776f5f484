// The Lumeric driver on simulated boards joined by cable files: the ring
// rule, ids between two processes and the shared enumeration, packets through
// the FIFO and the port-0 DMA ring (polling, the point-to-point pulse
// protocol, the receive thread), the interrupt and DMA set-up, and damaged
// or oversized packets and a closed board; what attaching a module reports
// and the register trace switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloSemaphores.h"
#include "XeloSystemCtrl.h"
#include "plat/clock.h"
#include "plat/irq.h"
#include "plat/kernel.h"
#include "plat/mem.h"
#include "plat/lumeric_model.h"
#include "velumeric.h"
#include "velumericRegs.h"
#include "velumeric_internal.h"
#include "xelo_process.h"

namespace {

// The waits below run on the real clock, which a stalled machine moves by any
// amount: a wait is held to its bound from below and from above only to end
// (kEndsNs past its bound).
constexpr uint64_t kEndsNs = 10000000000ull;

// ---- The ring rule ---------------------------------------------------------------------------
TEST(VelumericRing, NextEntryWrapsWhenTheLargestEntryWouldPassTheEnd) {
    // An entry takes 8 bytes of header and count plus 4 bytes per counted word, so the largest,
    // 1024 words, takes 4104. The next offset is the entry's end unless another 4104 bytes from
    // there would pass the ring's end, in which case it is 0. For entry 28664 with 1024 words the
    // end is 32768, nothing fits after it, and the ring restarts. In the smallest ring 4008 + 4104
    // = 8112 still fits in 8192, while 4104 + 4104 = 8208 does not.
    struct Case {
        uint32_t entry, count, ring, next;
    } cases[] = {
        {0, 0, 32768, 8},             // an empty entry: header and count only
        {0, 1022, 32768, 4096},       // a 4084-byte message with its trailing word
        {20480, 1022, 32768, 24576},  // the seventh starts at 24576...
        {24576, 1022, 32768, 0},      // ...and the eighth at the ring's start (28672 + 4104 passes the end)
        {24572, 1022, 32768, 0},      // 28668 + 4104 passes it too
        {24568, 1022, 32768, 28664},  // 28664 + 4104 ends exactly at the end: no wrap
        {28664, 1024, 32768, 0},
        {0, 1000, 8192, 4008},        // the smallest ring: a full entry still fits after this one
        {0, 1024, 8192, 0},           // but not after a full one
    };
    for (const auto& c : cases)
        EXPECT_EQ(velumeric_nextEntryOffset(c.entry, c.count, c.ring), c.next)
            << "entry " << c.entry << " count " << c.count << " ring " << c.ring;
}

// ---- Fixture: boards in this process -------------------------------------------------------
class Lumeric : public ::testing::Test {
protected:
    // Declared before cable_, whose initialiser calls dir_.File: members are initialised in the
    // order of their declaration, so swapping the two would use the directory before it exists.
    xelotest::TempDir dir_;
    std::string cable_ = dir_.File("cable0");
    // The simulated boards in the order they were added, which is not the order of boards_. After
    // Pair, models_[0] is the sender (board index 1) and models_[1] the receiver (board index 0),
    // so a test that damages what the receiver gets must arm models_[1].
    std::vector<PlatLumericBoard*> models_;
    // The driver's handles, stored under the board's own index. TearDown closes whatever is not
    // null here, so a test that plants a dummy pointer must put null back before it ends.
    bdStruct* boards_[16] = {};
    int count_ = 0;

    // The driver's processor speed in MHz, taken from the platform's cycle rate per second. It is
    // set before any board is enumerated.
    void SetUp() override { cpuSpeedMhz = uint32_t(SysPageCyclesPerSec() / 1000000u); }
    // The driver's handles are closed while the simulated boards under them still exist, and the
    // boards are removed afterwards. The polling switch is dropped last, so that a test that set
    // it does not change the mode of the next one in the same process.
    void TearDown() override {
        for (auto* b : boards_)
            if (b) velumeric_closeBoard(b);
        for (auto* m : models_) PlatLumericRemoveBoard(m);
        unsetenv("VELUMERIC_POLLING");
    }
    // Adds a simulated board with one port per string in cables; an empty string makes a port with
    // no cable in it. The description holds pointers into cables, which is a by-value parameter
    // and so lives until this function returns. A board the platform refuses gives null and is not
    // remembered for TearDown.
    PlatLumericBoard* Add(uint16_t device, uint8_t index, uint8_t irq, std::vector<std::string> cables) {
        PlatLumericBoardDesc d = {};
        d.device = device;
        d.index = index;
        d.irq = irq;
        d.ports = uint8_t(cables.size());
        for (size_t i = 0; i < cables.size() && i < 4; i++) d.cable[i] = cables[i].empty() ? nullptr : cables[i].c_str();
        PlatLumericBoard* m = PlatLumericAddBoard(&d);
        if (m) models_.push_back(m);
        return m;
    }
    // The sender (index 1, no DMA) and the receiver (index 0, DMA) on one cable.
    void Pair(uint16_t receiver = 0x1B) {
        // The sender is added first and so becomes models_[0], although its index of 1 puts it
        // second in boards_. The receiver's device decides the path packets take: 0x1B has the DMA
        // ring, 0x10 only the FIFO.
        ASSERT_TRUE(Add(0x10, 1, 9, {cable_}));
        ASSERT_TRUE(Add(receiver, 0, 5, {cable_}));
        ASSERT_EQ(vesystem_getBoards(1, &count_, boards_), 1);
        ASSERT_EQ(count_, 2);
        ASSERT_TRUE(boards_[0] && boards_[1]);
    }
    // The receiver and the sender go by board index, so these two also serve tests that add their
    // own boards 0 and 1 instead of calling Pair. They are null until the boards have been
    // enumerated.
    bdStruct* Rx() { return boards_[0]; }
    bdStruct* Tx() { return boards_[1]; }
};

// Ends the register trace and returns what it recorded, oldest first. The platform's count is cut
// to the size of the buffer, so a longer trace comes back shortened to max entries rather than
// with entries that were not filled in.
std::vector<PlatLumericAccess> Trace(size_t max = 100000) {
    std::vector<PlatLumericAccess> t(max);
    size_t n = PlatLumericTraceStop(t.data(), t.size());
    t.resize(n < t.size() ? n : t.size());
    return t;
}

// Keeps the values written to one register offset in the order they were made, so comparing with a
// literal list checks the values, their order and their number at once.
std::vector<uint32_t> WritesTo(const std::vector<PlatLumericAccess>& t, uint32_t offset) {
    std::vector<uint32_t> v;
    for (auto& a : t)
        if (a.offset == offset) v.push_back(a.value);
    return v;
}

// The generator is passed by reference and seeded with a constant by the callers, so consecutive
// packets differ from one another but a failing packet number means the same data on the next run.
std::vector<uint32_t> Payload(std::mt19937& rng, int n) {
    std::vector<uint32_t> v(static_cast<size_t>(n));
    for (auto& w : v) w = rng();
    return v;
}

// ---- Ids ---------------------------------------------------------------------------------
TEST_F(Lumeric, IdsCrossTheCableAsFourHighPriorityWords) {
    // Two strings make two ports: port 0 on the shared cable and port 1 with nothing plugged in,
    // which gives the test a linked and an unlinked port on one board.
    ASSERT_TRUE(Add(0x10, 1, 9, {cable_, ""}));
    ASSERT_TRUE(Add(0x1B, 0, 5, {cable_}));
    ASSERT_EQ(vesystem_getBoards(1, &count_, boards_), 1);
    ASSERT_EQ(count_, 2);
    uint64_t id = 99;
    // The id starts at 99 so that the 0 checked afterwards proves the failing call cleared it. The
    // three results seen here are -1 for a link that is down, 0 for a link over which no id has
    // come yet, and 1 for an id received.
    EXPECT_EQ(velumeric_getRemoteId(Tx(), 1, &id), -1) << "port 1 has no cable: link down";
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(velumeric_getRemoteId(Rx(), 0, &id), 0) << "linked, no id sent yet";
    BdFcnPtrs* ops = vesystem_getBdFcnPtrs(Tx());
    ASSERT_TRUE(ops && ops->setLocalIdFcn);
    EXPECT_EQ(vesystem_getBdFcnPtrs(nullptr), nullptr);
    PlatLumericTraceStart(1000);
    EXPECT_EQ(ops->setLocalIdFcn(Tx(), 0, 0x0011223344556677ull), 1);
    auto t = Trace();
    // The id goes out 16 bits at a time, lowest part first. Each word carries its part in bits 16
    // to 31, the part's number in bits 14 and 15 and 0xFE in the low byte: part 1 is 0x4455 << 16
    // | 1 << 14 | 0xFE = 0x445540FE.
    EXPECT_EQ(WritesTo(t, VELUMERIC_REG_HP), (std::vector<uint32_t>{0x667700FE, 0x445540FE, 0x223380FE, 0x0011C0FE}));
    EXPECT_EQ(velumeric_getRemoteId(Rx(), 0, &id), 1);
    EXPECT_EQ(id, 0x0011223344556677ull);
    EXPECT_EQ(velumeric_setLocalId(Tx(), 1, 0x1234), 1) << "an unlinked port: nothing written, 1";
    EXPECT_EQ(velumeric_getPortCount(Tx()), 2);
    EXPECT_EQ(velumeric_getBoardId(Tx()), 1);
}

// Takes the value after the first "key=" up to the next space or line end, or to the end of the
// text when neither follows. A key that is not there gives an empty string, which the comparisons
// in the tests then report as a mismatch.
std::string Field(const std::string& out, const std::string& key) {
    size_t p = out.find(key + "=");
    if (p == std::string::npos) return "";
    p += key.size() + 1;
    size_t e = out.find_first_of(" \n", p);
    return out.substr(p, e - p);
}

TEST_F(Lumeric, TwoProcessesOnOneCableReadEachOthersIdWhicheverStartsFirst) {
    // The ids and the board indexes belong to the processes, not to the starting order: a always
    // has 0x0011223344556677 and index 1, b always 0x00000000BBBB0002 and index 2. Order 0 starts
    // a first and order 1 starts b first, so the expectations at the end are the same for both.
    for (int order = 0; order < 2; order++) {
        // A cable file of its own for each order, so that the second round does not find what the
        // processes of the first left on the cable.
        std::string cable = dir_.File("cable" + std::to_string(order));
        xelotest::TempDir da, db;
        xelotest::Process a, b;
        xelotest::Process& first = order ? b : a;
        xelotest::Process& second = order ? a : b;
        xelotest::TempDir& df = order ? db : da;
        xelotest::TempDir& ds = order ? da : db;
        const char* idf = order ? "0x00000000BBBB0002" : "0x0011223344556677";
        const char* ids = order ? "0x0011223344556677" : "0x00000000BBBB0002";
        const char* ixf = order ? "2" : "1";
        const char* ixs = order ? "1" : "2";
        ASSERT_TRUE(first.Start(VELUMERIC_CABLE_PEER, {"cable", cable, idf, "600", ixf}, df.path));
        // The head start that makes the order real: without it both processes could reach the
        // cable at about the same time in either round.
        PlatSleepMs(300);
        ASSERT_TRUE(second.Start(VELUMERIC_CABLE_PEER, {"cable", cable, ids, "600", ixs}, ds.path));
        ASSERT_TRUE(a.Wait(20000) && b.Wait(20000));
        std::string oa = a.Stdout(), ob = b.Stdout();
        SCOPED_TRACE("order " + std::to_string(order) + "\nA: " + oa + "\nB: " + ob);
        EXPECT_EQ(a.ExitCode(), 0);
        EXPECT_EQ(b.ExitCode(), 0);
        EXPECT_EQ(Field(oa, "boards"), "1");
        EXPECT_EQ(Field(oa, "connected"), "1");
        EXPECT_EQ(Field(ob, "connected"), "1");
        EXPECT_EQ(Field(oa, "result"), "1");
        EXPECT_EQ(Field(ob, "result"), "1");
        EXPECT_EQ(Field(oa, "remote"), "00000000bbbb0002");
        EXPECT_EQ(Field(ob, "remote"), "0011223344556677");
    }
}

// Whether a process of this machine holds the platform name, seen without
// taking it: a held name is an abstract Unix socket bound to "xelo-name:" and
// the name.
bool NameHeld(const std::string& name) {
    FILE* f = fopen("/proc/net/unix", "r");
    if (!f) return false;
    // The kernel lists an abstract socket in /proc/net/unix with '@' in place of its leading zero
    // byte, so the name looked for starts with that sign.
    const std::string want = "@xelo-name:" + name;
    char line[512];
    bool held = false;
    while (!held && fgets(line, sizeof line, f)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
        // The path is the last column, so the line's end is compared, after the line break and
        // trailing spaces are taken off. Comparing the end together with the "@xelo-name:" prefix
        // keeps a name that merely contains this one, or starts with it, from counting as held.
        held = l.size() >= want.size() && l.compare(l.size() - want.size(), want.size(), want) == 0;
    }
    fclose(f);
    return held;
}

TEST_F(Lumeric, SharedEnumerationTheSecondProcessWaitsForTheFirstAndCountsNoBoards) {
    xelotest::TempDir da, db;
    xelotest::Process a, b;
    std::map<std::string, std::string> env = {{"VELUMERIC_SHARE_MEM", "1"}};
    ASSERT_TRUE(a.Start(VELUMERIC_CABLE_PEER, {"share", cable_, "1500"}, da.path, env));
    // the second starts once the first holds the name (and enumerates, 100 ms
    // per board type): a first process slow to start must not make it second
    const uint64_t until = PlatNowNs() + 20000000000ull;
    while (!NameHeld("Xelo/velumeric") && PlatNowNs() < until) PlatSleepMs(1);
    ASSERT_TRUE(NameHeld("Xelo/velumeric")) << "the first process took the name: " << a.Stderr();
    uint64_t t0 = PlatNowNs();
    ASSERT_TRUE(b.Start(VELUMERIC_CABLE_PEER, {"share", "-", "0"}, db.path, env));
    ASSERT_TRUE(b.Wait(20000) && a.Wait(20000));
    uint64_t waited = PlatNowNs() - t0;
    SCOPED_TRACE("A: " + a.Stdout() + "B: " + b.Stdout());
    EXPECT_EQ(Field(a.Stdout(), "result"), "1");
    EXPECT_EQ(Field(a.Stdout(), "count"), "1");
    // Both enumerations succeed, but the boards are counted by the process that enumerated them:
    // the second one gets result 1 with a count of 0.
    EXPECT_EQ(Field(b.Stdout(), "result"), "1");
    EXPECT_EQ(Field(b.Stdout(), "count"), "0");
    EXPECT_GT(waited, 500000000u) << "the second waited for the enumeration-done byte";
}

// ---- Packets through the FIFO and the DMA ring ---------------------------------------------
// Sends count words from Tx and checks what Rx's polling receive takes.
void ExpectPacket(bdStruct* rx, const std::vector<uint32_t>& sent, int i) {
    // In the buffer of the polling receive, word 0 is the count register, with the word count in
    // bits 2 to 13, word 1 is the packet's header, and the data start at word 2. Three words sent
    // give a count of 4, since the trailing word is counted too.
    static uint32_t buf[VELUMERIC_RECV_BUFFER_WORDS];
    int status = 0;
    // The call's own result is 1 even when nothing came or the packet was damaged. What happened
    // is in status: 1 for a packet taken, -1 for a time-out or a damaged packet. Both have to be
    // checked.
    ASSERT_EQ(velumeric_bdTimeRecvPolling(rx, 0, 1000, buf, &status), 1);
    ASSERT_EQ(status, 1) << "packet " << i;
    ASSERT_EQ((buf[0] >> 2) & 0xFFFu, sent.size() + 1) << "packet " << i << ": data plus the trailing word";
    ASSERT_EQ(buf[1] & 0xFFFFu, 0x8000u);
    // An empty vector may have a null data pointer, so the comparison is skipped for a packet
    // without data.
    ASSERT_TRUE(sent.empty() || memcmp(buf + 2, sent.data(), sent.size() * 4) == 0) << "packet " << i;
}

TEST_F(Lumeric, RandomPacketsThroughTheDmaRingArriveInOrderOverManyWraps) {
    // Set before Pair, so that the switch already stands when the boards are enumerated and when
    // the ring is set up.
    setenv("VELUMERIC_POLLING", "1", 1);
    Pair();
    uint8_t* ring = nullptr;
    // A pointer that is neither null nor usable: if it is null afterwards, the set-up wrote it,
    // which a variable that started as null could not show.
    VeNtoMedia* media = reinterpret_cast<VeNtoMedia*>(1);
    ASSERT_EQ(velumeric_bdDmaInit(Rx(), 0, 8192, &ring, &media), 1);
    EXPECT_EQ(media, nullptr) << "polling mode: no event";
    std::mt19937 rng(7);
    int wraps = 0;
    uint8_t* last = Rx()->data->port[0].dmaReadPos;
    for (int i = 0; i < 5000; i++) {
        // A 1021-word message is 4084 bytes, and with the trailing word, header and count its
        // entry is 8 + 4 x 1022 = 4096 bytes, so a run of eight covers the 32768-byte ring exactly
        // once when it starts at 0. The other packets have 0 to 1023 words; 1023 plus the trailing
        // word reaches the limit of 1024.
        int n = (i % 50) < 8 ? 1021 : int(rng() % 1024);  // runs of 4084-byte messages
        auto data = Payload(rng, n);
        ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, data.data(), n), 1);
        ExpectPacket(Rx(), data, i);
        uint8_t* now = Rx()->data->port[0].dmaReadPos;
        // The read position only moves back when the driver returns to the ring's start, so a
        // smaller address than the last one is one wrap. Some 12 MB pass through the 32 KB ring in
        // this test, several hundred rounds, which makes the 50 asked for at the end a loose lower
        // limit.
        if (now < last) wraps++;
        last = now;
    }
    EXPECT_GE(wraps, 50);
    EXPECT_EQ(PlatLumericDmaEntries(models_[1]), 5000u);
}

TEST_F(Lumeric, WithoutDmaThePollingReceiveTakesPacketsFromTheFifo) {
    Pair(0x10);
    std::mt19937 rng(3);
    // The sizes are the edges of the packet format: no data at all, one word, and 1023 words,
    // which with the trailing word fill the largest count of 1024. The 17 at the end shows that an
    // ordinary packet still passes after the largest one.
    for (int n : {0, 1, 1022, 1023, 17}) {
        auto data = Payload(rng, n);
        ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, data.data(), n), 1);
        ExpectPacket(Rx(), data, n);
    }
    uint32_t buf[VELUMERIC_RECV_BUFFER_WORDS];
    int status = 0;
    uint64_t t0 = PlatNowNs();
    // A wait of 5 ms on an empty port: the call still returns 1 and reports the time-out through
    // status. The time is only checked from below, 5,000,000 ns.
    EXPECT_EQ(velumeric_bdTimeRecvPolling(Rx(), 0, 5, buf, &status), 1);
    EXPECT_EQ(status, -1) << "nothing: time-out";
    EXPECT_GE(PlatNowNs() - t0, 5000000u);
}

// A reader of the ring that waits as the inter-node transport does: the
// waiting mark, the firsts count and one pulse per mark, then the packet.
struct PulseReader {
    // The fields up to curr are filled in by position where the reader is made, so their order
    // matters. size is the ring's length in bytes, not words, because velumeric_nextEntryOffset
    // counts in bytes; curr points at the header of the entry to be read next.
    bdStruct* board;
    VeNtoMedia* media;
    uint8_t* start;
    uint32_t size;
    uint8_t* curr;
    // waitIrq says that a pulse has to be taken before the ring is read. rearm carries that debt
    // over to the next call when this one found its packet before the pulse had been sent.
    int waitIrq = 0, rearm = 0;
    // How many of the interrupts in the board's firsts count the reader has already accounted for.
    // It is compared with that count to tell whether an interrupt passed without a pulse.
    uint32_t earlyIrqs = 0;
    int missedPulses = 0;

    bool Ready() const {
        // The acquire load pairs the ready bit with the data: once the bit is seen, the reads of
        // the entry's other words cannot be moved ahead of it and return what was in the ring
        // before.
        return __atomic_load_n(reinterpret_cast<const uint32_t*>(curr + 4), __ATOMIC_ACQUIRE) & VELUMERIC_COUNT_READY;
    }
    // Takes one packet. An empty ring makes the reader set its mark and expect a pulse; it then
    // looks again, because the packet may have landed between the first look and the mark. It
    // returns false when the entry stays incomplete for 20 s or its header reports an error, and
    // leaves curr where it was in both cases.
    bool Receive(std::vector<uint32_t>& out) {
        if (!Ready()) {
            waitIrq = 1;
            velumeric_bdSetWaiting(board);
        }
        // The packet is there but the handler has not cleared the mark, so its pulse is still to
        // come. If no interrupt is unaccounted for in the firsts count, the reader takes the
        // packet now and leaves the pulse to the next call through rearm. Otherwise it books one
        // of those interrupts and waits as planned.
        if (Ready() && velumeric_bdGetWaiting(board)) {
            if (velumeric_getFirsts(board) == earlyIrqs) {
                waitIrq = 0;
                rearm = 1;
            } else {
                earlyIrqs++;
            }
        }
        if (waitIrq) {
            waitIrq = 0;
            // A pulse that does not come within 20 s is counted rather than treated as an error
            // here, so the packet is still read and the test can report the number of lost pulses
            // at its end.
            if (VeMsgCheckMedia(media, 20000) != 0) missedPulses++;
        }
        // A pulse alone does not prove that the entry at curr is complete, so the ready bit is
        // polled as well, for at most 20 s.
        uint64_t end = PlatNowNs() + 20000000000ull;
        while (!Ready())
            if (PlatNowNs() > end) return false;
        // In the ring the header comes first and the count second, the reverse of the buffer that
        // the polling receive fills.
        const uint32_t* e = reinterpret_cast<const uint32_t*>(curr);
        if (e[0] & VELUMERIC_HEADER_ERRORS) return false;
        uint32_t n = (e[1] >> 2) & 0xFFFu;
        // The count n includes the trailing word, so n - 1 words are handed out. The step to the
        // next entry below has to use the full n, because the trailing word takes up room in the
        // ring too.
        out.assign(e + 2, e + 2 + (n - 1));
        curr = start + velumeric_nextEntryOffset(uint32_t(curr - start), n, size);
        // Turns the postponed wait into one for the next call, which then starts by taking the
        // pulse that belongs to this packet's mark.
        if (rearm) {
            waitIrq = 1;
            rearm = 0;
        }
        return true;
    }
};

TEST_F(Lumeric, APulseReaderTakesEveryPacketInOrderOverManyWraps) {
    Pair();
    // Point-to-point mode is chosen before the ring is set up, and init done is marked only after
    // the board's interrupt has been enabled. From then on an interrupt that finds a waiting
    // reader sends it a pulse.
    velumeric_bdSetP2PMode(Rx());
    uint8_t* ring = nullptr;
    VeNtoMedia* media = nullptr;
    ASSERT_EQ(velumeric_bdDmaInit(Rx(), 0, 8192, &ring, &media), 1);
    ASSERT_TRUE(ring && media);
    EXPECT_EQ(velumeric_enableIRQForBoard(Rx()), 1);
    velumeric_setInitDone(Rx());
    // The ring was asked for as 8192 words, hence 32768 bytes here, and the reader starts at its
    // first entry.
    PulseReader r{Rx(), media, ring, 32768, ring};
    std::mt19937 rng(11);
    int wraps = 0;
    for (int i = 0; i < 5000; i++) {
        int n = (i % 40) < 8 ? 1021 : int(rng() % 1024);
        auto data = Payload(rng, n);
        uint8_t* before = r.curr;
        // One packet is sent and one received at a time, so at most one entry is unread and the
        // ring cannot be overrun however slow the reader is. What the test exercises is the
        // meeting of mark, interrupt and pulse, and the wraps.
        ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, data.data(), n), 1);
        std::vector<uint32_t> got;
        ASSERT_TRUE(r.Receive(got)) << "packet " << i;
        ASSERT_EQ(got, data) << "packet " << i;
        if (r.curr < before) wraps++;
    }
    EXPECT_GE(wraps, 50);
    EXPECT_EQ(r.missedPulses, 0) << "every pulse the reader waited for came";
}

TEST_F(Lumeric, WithoutDmaTheReceiveThreadHandsTheDataWithoutTheTrailingWord) {
    Pair(0x10);
    // Filled in by the callback on the receive thread and read by the test. count starts at -5,
    // which no packet can give, so 5 at the end was written by the callback. first is not atomic:
    // it is written before calls is raised, and the test reads it after it has seen calls change.
    struct Got {
        std::atomic<int> calls{0};
        std::atomic<int> count{-5};
        uint32_t first = 0;
    } got;
    velumeric_setBoardRecvCB(
        Rx(),
        [](int count, const uint32_t* data, void* user) {
            Got* g = static_cast<Got*>(user);
            g->first = count > 0 ? data[0] : 0;
            g->count.store(count);
            g->calls.fetch_add(1);
            return 1;
        },
        &got);
    // The callback was set before the thread starts, and the port's interrupt is enabled after
    // that, so there is no moment at which a packet could reach the thread without the callback in
    // place.
    ASSERT_EQ(velumeric_startBoardIrq(Rx()), 1);
    ASSERT_EQ(velumeric_bdEnableRecvIrq(Rx(), 0, 1), 1);
    uint32_t data[5] = {0xA1, 2, 3, 4, 5};
    ASSERT_EQ(velumeric_bdSend(Tx(), 0, 0, data, 5, 0), 1);
    uint64_t end = PlatNowNs() + 20000000000ull;
    while (got.calls.load() == 0 && PlatNowNs() < end) PlatSleepMs(1);
    EXPECT_EQ(got.calls.load(), 1);
    EXPECT_EQ(got.count.load(), 5);
    EXPECT_EQ(got.first, 0xA1u);
}

// ---- Interrupts and DMA set-up ---------------------------------------------------------------
// Waits until the interrupt dispatcher has ended every handler it had begun
// before the call: the handler counts the interrupt first and goes on after
// it, so a count seen is no handler ended. One dispatcher thread runs the
// handlers a pass at a time, and a line of the test's own raised now is
// taken in a later pass than any begun already: its handler's run shows
// theirs over.
std::atomic<unsigned> gPassMarks{0};
// The interrupt handler of the test's own line. It counts its run and returns null, so no event is
// delivered to anyone.
const nto_sigevent* MarkPass(void*, int) {
    gPassMarks.fetch_add(1);
    return nullptr;
}
// True when the test's own handler ran within 20 s; false when it could not be attached or did not
// run. Callers assert on the result, since without it nothing is known about the handlers that
// began earlier.
bool DispatcherPassed() {
    constexpr int kLine = 41;  // above the 8259's lines: never masked, no card's
    ThreadCtl(NTO_TCTL_IO, nullptr);
    const int id = InterruptAttach(kLine, MarkPass, nullptr, 0, 0);
    if (id < 0) return false;
    // Read after the handler is attached and before the line is raised, so that a change of the
    // count can only come from this raise or a later one, not from an earlier call of this
    // function.
    const unsigned before = gPassMarks.load();
    PlatIrqRaise(kLine);
    const uint64_t end = PlatNowNs() + 20000000000ull;
    while (gPassMarks.load() == before && PlatNowNs() < end) PlatSleepMs(1);
    InterruptDetach(id);
    return gPassMarks.load() != before;
}

TEST_F(Lumeric, PointToPointDeliversAPulseOnlyToAWaitingReceiver) {
    Pair();
    velumeric_bdSetP2PMode(Rx());
    uint8_t* ring = nullptr;
    VeNtoMedia* media = nullptr;
    ASSERT_EQ(velumeric_bdDmaInit(Rx(), 0, 8192, &ring, &media), 1);
    Rx()->data->irqArea.initDone = 0;  // as if the set-up were not marked done yet
    PlatLumericTraceStart(100);
    EXPECT_EQ(velumeric_enableIRQForBoard(Rx()), 1);
    // Enabling writes a single word: bit 31 switches sources on and the low bits choose them, here
    // bit 15.
    EXPECT_EQ(WritesTo(Trace(), VELUMERIC_REG_INTMASK), (std::vector<uint32_t>{0x80008000u}));
    uint32_t w = 1;
    // Waits up to 20 s for the board's interrupt count to reach n and returns the count as it then
    // stands. Comparing it for equality therefore catches both a missing interrupt and one too
    // many.
    auto irqs = [&](uint32_t n) {
        uint64_t end = PlatNowNs() + 20000000000ull;
        while (velumeric_getIRQCntForBoard(Rx()) < n && PlatNowNs() < end) PlatSleepMs(1);
        return velumeric_getIRQCntForBoard(Rx());
    };
    ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, &w, 1), 1);
    ASSERT_EQ(irqs(1), 1u);
    ASSERT_TRUE(DispatcherPassed()) << "the handler of the interrupt counted ended";
    EXPECT_EQ(velumeric_getFirsts(Rx()), 1u) << "before init done only the firsts count rises";
    EXPECT_NE(VeMsgCheckMedia(media, 20), 0) << "and no pulse";
    velumeric_setInitDone(Rx());
    // The second packet comes with init done but no mark. The dispatcher is then waited for again:
    // a handler still running could otherwise see the mark set a few lines below and send its
    // pulse for this packet instead of the third.
    ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, &w, 1), 1);
    ASSERT_EQ(irqs(2), 2u);
    ASSERT_TRUE(DispatcherPassed()) << "the handler of the interrupt counted ended";  // before the mark is set
    // The absence of a pulse can only be shown by waiting a little, 20 ms here. The handler has
    // ended by then, so a pulse from it would already be in the channel.
    EXPECT_NE(VeMsgCheckMedia(media, 20), 0) << "nobody waiting: no pulse";
    velumeric_bdSetWaiting(Rx());
    EXPECT_EQ(velumeric_bdGetWaiting(Rx()), 1);
    // The mark is set and then a packet is sent: the handler finds the mark, sends one pulse and
    // clears the mark. The firsts count stays at the 1 it got before init done.
    ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, &w, 1), 1);
    EXPECT_EQ(VeMsgCheckMedia(media, 20000), 0) << "a waiting receiver gets its pulse";
    EXPECT_EQ(velumeric_bdGetWaiting(Rx()), 0) << "the handler cleared the mark";
    EXPECT_EQ(velumeric_getFirsts(Rx()), 1u);
    EXPECT_EQ(velumeric_statIRQForBoard(Rx()), 3);
}

TEST_F(Lumeric, DmaSetUpRefusalsRingSizeAndModes) {
    // The empty strings add ports without cables, so that the sender has a port 2 for the mask
    // check at the end and the receiver a port 1 on which a ring is refused.
    ASSERT_TRUE(Add(0x10, 1, 9, {cable_, "", ""}));
    ASSERT_TRUE(Add(0x1B, 0, 5, {cable_, ""}));
    ASSERT_EQ(vesystem_getBoards(1, &count_, boards_), 1);
    uint8_t* ring = nullptr;
    VeNtoMedia* media = nullptr;
    EXPECT_EQ(velumeric_bdDmaInit(Tx(), 0, 8192, &ring, &media), -1) << "a board without DMA";
    EXPECT_EQ(velumeric_bdDmaInit(Rx(), 1, 8192, &ring, &media), -1) << "port 1";
    EXPECT_EQ(velumeric_bdDmaInit(Rx(), 0, 2047, &ring, &media), -1) << "below two full messages";
    // None of the three refusals above gave out a ring address.
    EXPECT_EQ(ring, nullptr);
    velumeric_bdflagQZRMode(Rx(), 1);
    media = reinterpret_cast<VeNtoMedia*>(1);
    ASSERT_EQ(velumeric_bdDmaInit(Rx(), 0, 8192, &ring, &media), 1);
    EXPECT_EQ(media, nullptr) << "QZR mode: no event";
    ASSERT_TRUE(ring);
    EXPECT_EQ(Rx()->data->port[0].dmaBuffer->size, 32768u);
    EXPECT_EQ(Rx()->qzrMode, 1);
    EXPECT_EQ(Rx()->portCount, 2) << "QZR mode sets only the flag";
    EXPECT_EQ(Rx()->mode->doIRQ, 1u);
    EXPECT_EQ(velumeric_bdEnableRecvIrq(Rx(), 0, 1), -1) << "interrupts are refused in QZR mode";
    uint8_t* again = nullptr;
    // With QZR mode off again, the second set-up asks for 4096 words but keeps the existing ring
    // of 32768 bytes. It hands out no address for it, and this time it does create the event,
    // which the first call left out because of the mode.
    velumeric_bdflagQZRMode(Rx(), 0);
    ASSERT_EQ(velumeric_bdDmaInit(Rx(), 0, 4096, &again, &media), 1);
    EXPECT_EQ(again, nullptr) << "a second call keeps the ring and does not hand it out";
    EXPECT_EQ(Rx()->data->port[0].dmaBuffer->size, 32768u);
    EXPECT_NE(media, nullptr);

    PlatLumericTraceStart(100);
    // Port 2 has its receive source at bit 18. Switching it on writes that bit together with bit
    // 31, and switching it off writes the same bit without bit 31, so the other sources are not
    // named in either word.
    EXPECT_EQ(velumeric_bdEnableRecvIrq(Tx(), 2, 1), 1);
    EXPECT_EQ(velumeric_bdEnableRecvIrq(Tx(), 2, 0), 1);
    EXPECT_EQ(WritesTo(Trace(), VELUMERIC_REG_INTMASK), (std::vector<uint32_t>{0x80040000u, 0x00040000u}));
}

// ---- Bad input ---------------------------------------------------------------------------
TEST_F(Lumeric, OversizedSendsAreRefusedAndNothingGoesOut) {
    // A receiver without DMA, so that the packet that is accepted at the end comes straight out of
    // the FIFO.
    Pair(0x10);
    std::vector<uint32_t> big(1100, 0xEE);
    unsigned long before = PlatLumericPacketsSent(models_[0], 0);
    PlatLumericTraceStart(5000);
    // The limit is 1023 data words, because the trailing word makes 1024. The attempt with 4095
    // matters as well: with its trailing word it would be 4096, which the 12-bit count field would
    // hold as 0, so the size has to be checked before the field is built.
    EXPECT_EQ(velumeric_bdSend(Tx(), 0, 3, big.data(), 1024, 0), -1);
    EXPECT_EQ(velumeric_bdHostSend(Tx(), 0, big.data(), 1024), -1);
    EXPECT_EQ(velumeric_bdHostSend(Tx(), 0, big.data(), 4095), -1);
    // The trace was started before the three refused sends, so an empty trace shows that they were
    // turned away before the first register was touched. A partly written packet would otherwise
    // be joined to the next one.
    EXPECT_EQ(Trace().size(), 0u) << "no register written";
    EXPECT_EQ(PlatLumericPacketsSent(models_[0], 0), before);
    // The largest packet that is accepted. It has to be the first thing the receiver finds, which
    // again shows that nothing of the refused ones went out.
    ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, big.data(), 1023), 1);
    ExpectPacket(Rx(), std::vector<uint32_t>(1023, 0xEE), 0);
}

// A count above 1024 words is a damaged packet: nothing is copied past the
// buffer's window, and the next packet arrives intact.
void DamagedCountLosesNothing(bdStruct* rx, bdStruct* tx, PlatLumericBoard* rxModel) {
    // The buffer is 64 words longer than the driver expects and filled with a pattern, so a copy
    // that ran past the packet's window would show. The check starts at word 2, because words 0
    // and 1 take the count and the header even for a damaged packet.
    std::vector<uint32_t> canary(VELUMERIC_RECV_BUFFER_WORDS + 64, 0xCAFEF00Du);
    // Makes the receiving board report 4000 words for the next packet, shifted left by 2 to stand
    // in the count's place at bits 2 to 13. The packet itself has 10 words. rxModel must be the
    // receiver's model, the one whose count register is read.
    PlatLumericCountNext(rxModel, 0, 4000u << 2);
    std::vector<uint32_t> a(10, 0xA), b(20, 0xB);
    ASSERT_EQ(velumeric_bdHostSend(tx, 0, a.data(), 10), 1);
    int status = 0;
    ASSERT_EQ(velumeric_bdTimeRecvPolling(rx, 0, 1000, canary.data(), &status), 1);
    EXPECT_EQ(status, -1) << "a count above 1024 words is a damaged packet";
    for (size_t i = 2; i < canary.size(); i++) ASSERT_EQ(canary[i], 0xCAFEF00Du) << "word " << i << " written";
    // The second packet proves the recovery: it is longer than the first and has other data, so
    // words left over from the damaged one would show in its count or its content.
    ASSERT_EQ(velumeric_bdHostSend(tx, 0, b.data(), 20), 1);
    ExpectPacket(rx, b, 1);
}

TEST_F(Lumeric, ADamagedCountInTheFifoLosesNothingAfterIt) {
    Pair(0x10);
    DamagedCountLosesNothing(Rx(), Tx(), models_[1]);
}

TEST_F(Lumeric, ADamagedCountInTheDmaRingLosesNothingAfterIt) {
    setenv("VELUMERIC_POLLING", "1", 1);
    Pair();
    // Both output pointers may be null when the caller needs neither the ring's address nor the
    // event; the driver reads the ring by itself here.
    ASSERT_EQ(velumeric_bdDmaInit(Rx(), 0, 8192, nullptr, nullptr), 1);
    DamagedCountLosesNothing(Rx(), Tx(), models_[1]);
}

// After a damaged entry the ring is read on from where the board's position
// register says it writes; a position that cannot be an entry's start (off
// a word, beyond the ring, or too near its end for the largest entry) is not
// followed: the ring is read from its start.
TEST_F(Lumeric, ADamagedEntryResynchronisesOnlyOnAPositionThatCanStartAnEntry) {
    setenv("VELUMERIC_POLLING", "1", 1);
    Pair();
    uint8_t* ring = nullptr;
    ASSERT_EQ(velumeric_bdDmaInit(Rx(), 0, 8192, &ring, nullptr), 1);
    // The driver's own record of port 0. The test uses it to put the ring back to its start
    // between cases, so that they do not depend on one another.
    bdPort& p0 = Rx()->data->port[0];
    // A module handle built by hand: velumeric_getDmaPos takes a module, and here it gets the
    // board and a zeroed description, which stands for port 0.
    velumericModule m = {};
    moduleData md = {};
    m.board = Rx();
    m.data = &md;
    // The position the board reports and the offset the driver must read from afterwards. 0x7E is
    // not on a word, 40000 lies beyond the 32768-byte ring, and 32768 - 4 and 32768 - 4100 leave
    // less than the 4104 bytes of the largest entry. 0x40 can start an entry, and so can 32768 -
    // 4104 = 28664, whose largest entry ends exactly at the ring's end.
    const struct {
        uint32_t position, readFrom;
    } cases[] = {{0x7E, 0}, {32768 - 4, 0}, {32768 - 4100, 0}, {40000, 0}, {0x40, 0x40}, {32768 - 4104, 32768 - 4104}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.position);
        VeWrite32(p0.dmaSizeReg, p0.dmaBuffer->size);  // the board writes from the ring's start again,
        p0.dmaReadPos = ring;                          // and the driver reads from there
        // Both settings apply to the next packet alone: its count becomes impossible, and the
        // position register then reads as the case says. They have to be made before the send.
        PlatLumericCountNext(models_[1], 0, 4000u << 2);
        PlatLumericDmaPositionNext(models_[1], c.position);
        uint32_t w = 7;
        ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, &w, 1), 1);
        std::vector<uint32_t> buffer(VELUMERIC_RECV_BUFFER_WORDS);
        int status = 0;
        ASSERT_EQ(velumeric_bdTimeRecvPolling(Rx(), 0, 1000, buffer.data(), &status), 1);
        EXPECT_EQ(status, -1) << "the damaged entry";
        // Starts at 1, which is not on a word and so is none of the expected offsets; a call that
        // left it alone would fail the comparison.
        uint32_t pos = 1, dma = 0;
        EXPECT_GE(velumeric_getDmaPos(&m, &pos, &dma), 0);
        EXPECT_EQ(pos, c.readFrom);
    }
}

TEST_F(Lumeric, AtTheTimeLimitADamagedPacketKeepsItsStatus) {
    Pair(0x10);
    PlatLumericCrcNext(models_[1], 0, 1);
    uint32_t w = 5;
    ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, &w, 1), 1);
    // The number of packets in the input FIFO stands in bits 20 to 23 of the status register. The
    // test waits for it because the receive below has a limit of 0 and looks once: if the packet
    // were still on its way, the -1 would mean a time-out and not the damage.
    uint64_t end = PlatNowNs() + 20000000000ull;
    while (((VeRead32(Rx()->data->port[0].statusReg) >> 20) & 0xF) == 0 && PlatNowNs() < end) PlatSleepMs(1);
    uint32_t buf[VELUMERIC_RECV_BUFFER_WORDS];
    int status = 0;
    ASSERT_EQ(velumeric_bdTimeRecvPolling(Rx(), 0, 0, buf, &status), 1);  // one attempt, at the limit
    EXPECT_EQ(status, -1);
    // An undamaged packet afterwards, which must come out first and whole: the damaged one was
    // taken out of the FIFO and not left in front of it.
    ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, &w, 1), 1);
    ExpectPacket(Rx(), {5}, 1);
}

TEST_F(Lumeric, TheDmaLoopSkipsACrcEntryResetsPort0AndLosesNothingAfterIt) {
    Pair();
    // What the board's callback is given while the test itself runs velumeric_bdDmaRecv: the word
    // count of each entry and its first word, or 0 for an entry without data.
    struct Got {
        std::vector<int> counts;
        std::vector<uint32_t> firsts;
    } got;
    velumeric_setBoardRecvCB(
        Rx(),
        [](int count, const uint32_t* data, void* user) {
            Got* g = static_cast<Got*>(user);
            g->counts.push_back(count);
            g->firsts.push_back(count > 0 ? data[0] : 0);
            return 1;
        },
        &got);
    uint8_t* ring = nullptr;
    VeNtoMedia* media = nullptr;
    ASSERT_EQ(velumeric_bdDmaInit(Rx(), 0, 8192, &ring, &media), 1);
    ASSERT_TRUE(media);
    EXPECT_EQ(velumeric_enableIRQForBoard(Rx()), 1);
    uint32_t w[3] = {0x11, 0x22, 0x33};
    // Waits until the board has written n entries into the ring. It is called after each send
    // because the damage and the forced count are meant for one particular packet, and the next
    // may not go out before the entry has been written.
    auto entries = [&](unsigned long n) {
        uint64_t end = PlatNowNs() + 20000000000ull;
        while (PlatLumericDmaEntries(models_[1]) < n && PlatNowNs() < end) PlatSleepMs(1);
        return PlatLumericDmaEntries(models_[1]);
    };
    PlatLumericTraceStart(1000);
    PlatLumericCrcNext(models_[1], 0, 1);
    ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, w, 1), 1);  // damaged
    ASSERT_EQ(entries(1), 1u);
    PlatLumericCountNext(models_[1], 0, 0);
    ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, w + 1, 1), 1);  // an empty entry
    ASSERT_EQ(entries(2), 2u);
    ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, w + 2, 1), 1);
    ASSERT_EQ(entries(3), 3u);
    // Three entries are waiting, but the callback is expected twice: the entry with the CRC error
    // is skipped. One call of the receive need not get through all three, so it is repeated with
    // 100 ms each until both have come or 20 s are over.
    uint64_t end = PlatNowNs() + 20000000000ull;
    while (got.counts.size() < 2 && PlatNowNs() < end) velumeric_bdDmaRecv(Rx(), 100);
    auto t = Trace();
    ASSERT_EQ(got.counts, (std::vector<int>{0, 1})) << "the empty entry passes 0 words";
    EXPECT_EQ(got.firsts[1], 0x33u);
    bool reset = false;
    // The control register is written for other reasons too, so the test looks for one write among
    // them that has the reset bit set.
    for (uint32_t v : WritesTo(t, VELUMERIC_REG_CONTROL)) reset |= (v & VELUMERIC_CTL_FIFO_RESET) != 0;
    EXPECT_TRUE(reset) << "port 0 reset after the CRC entry";
    EXPECT_EQ(WritesTo(t, VELUMERIC_REG_MARKER).front(), 0xCCCu);
}

TEST_F(Lumeric, AClosedBoardRefusesWithoutTouchingItsMutex) {
    Pair();
    // The receiver gets a ring and interrupt handling and the sender has neither, so the loop
    // below covers closing a board in both states.
    ASSERT_EQ(velumeric_bdDmaInit(Rx(), 0, 8192, nullptr, nullptr), 1);  // interrupt handling on
    ASSERT_EQ(Rx()->irqState, 1);
    // After the close the handle still points at readable memory, and each operation is refused
    // with its own code: -9 from the host send and the local id, -1 from the board send and the
    // enabling of interrupts. TearDown closes both once more, which the second close checked here
    // allows.
    for (auto* b : {Tx(), Rx()}) {
        EXPECT_EQ(velumeric_bdCloseBoard(b), 1);
        uint32_t w = 1;
        EXPECT_EQ(velumeric_bdHostSend(b, 0, &w, 1), -9);
        EXPECT_EQ(velumeric_setLocalId(b, 0, 0x1234), -9);
        EXPECT_EQ(velumeric_enableIRQForBoard(b), -1);
        EXPECT_EQ(velumeric_bdSend(b, 0, 1, &w, 1, 0), -1);
        EXPECT_EQ(velumeric_bdCloseBoard(b), 1) << "a second close does nothing";
    }
    EXPECT_EQ(Rx()->irqState, 0);
    EXPECT_EQ(Rx()->data->port[0].dmaBuffer, nullptr);
}

TEST_F(Lumeric, BoardsOfTheTableAreEnumeratedByTheirIndexAndUnlinkedBoardsAreNotCounted) {
    ASSERT_TRUE(Add(0x1B, 3, 5, {cable_}));
    ASSERT_TRUE(Add(0x17, 7, 9, {""}));   // index from its own register, no cable
    ASSERT_TRUE(Add(0x10, 3, 9, {cable_}));  // the same index switch: initialised, not stored
    // A dummy value in the entry of the board that has no link. It must still be there after the
    // enumeration, since boards without a link are left out of the array and not stored as null.
    boards_[7] = reinterpret_cast<bdStruct*>(0x1);
    ASSERT_EQ(vesystem_getBoards(1, &count_, boards_), 1);
    EXPECT_EQ(count_, 1);
    ASSERT_TRUE(boards_[3]);
    EXPECT_EQ(boards_[3]->deviceId, 0x10) << "table order: 0x10 comes before 0x1B";
    EXPECT_EQ(boards_[7], reinterpret_cast<bdStruct*>(0x1)) << "an unlinked board leaves its entry untouched";
    // The dummy has to go before TearDown, which closes every entry that is not null.
    boards_[7] = nullptr;
    // Board 7 was enumerated and initialised all the same: it is in the driver's own table, and
    // only the caller's array and count leave it out.
    EXPECT_EQ(vesystemEnum.boards[7].present, 1);
    // The first argument is the board type, and a type other than 1 is refused.
    EXPECT_EQ(vesystem_getBoards(2, &count_, boards_), -1);
}

}  // namespace

namespace {

TEST_F(Lumeric, ThePlatformVariableInstallsBoardsAndRefusesBadOnes) {
    EXPECT_EQ(PlatLumericInstallFromEnv(nullptr), 0);
    EXPECT_EQ(PlatLumericInstallFromEnv(""), 0);
    for (const char* bad : {"1B", "1B,x," , "zz,0,c", "1B,16,c", "77,0,c", "1B,0,a,b,c,d,e"})
        EXPECT_EQ(PlatLumericInstallFromEnv(bad), -1) << bad;
    // One board per part between semicolons, written as device in hexadecimal, index, then one
    // cable per port. The comma at the very end adds an empty cable, so board 5 has two ports of
    // which one is connected.
    std::string v = "1B,2," + cable_ + ";10,5," + cable_ + ",";
    ASSERT_EQ(PlatLumericInstallFromEnv(v.c_str()), 0);
    ASSERT_EQ(vesystem_getBoards(1, &count_, boards_), 1);
    EXPECT_EQ(count_, 2);
    ASSERT_TRUE(boards_[2] && boards_[5]);
    EXPECT_EQ(boards_[2]->deviceId, 0x1B);
    EXPECT_EQ(velumeric_getPortCount(boards_[5]), 2);
    EXPECT_EQ(boards_[5]->nbConnectedPorts, 1) << "an empty cable leaves its port unplugged";
}

}  // namespace

namespace {

TEST_F(Lumeric, TheBoardSystemLayersRingOf20480WordsStartsOnA64KBoundary) {
    setenv("VELUMERIC_POLLING", "1", 1);
    Pair();
    uint8_t* ring = nullptr;
    // The size is in words: 20480 words are 81920 bytes.
    ASSERT_EQ(velumeric_bdDmaInit(Rx(), 0, 20480, &ring, nullptr), 1);
    VeDmaBuffer* b = Rx()->data->port[0].dmaBuffer;
    EXPECT_EQ(b->size, 81920u);
    EXPECT_EQ(b->paddr % 65536u, 0u);
    // 900 words make an entry of 8 + 4 x 901 = 3612 bytes. Entry 21, counted from 0, starts at
    // 75852 and leaves room for a largest entry at its start; the one after it would start at
    // 79464, and 79464 + 4104 passes 81920. So 22 entries make one round, and 60 packets go round
    // almost three times.
    std::vector<uint32_t> data(900, 0x77);
    for (int i = 0; i < 60; i++) {  // about three times round
        ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, data.data(), 900), 1);
        ExpectPacket(Rx(), data, i);
    }
}

}  // namespace

// ---- Modules ---------------------------------------------------------------------------
namespace {

// Boards with simulated modules on port 0. Chain sets up the board and its modules, Module makes a
// bare handle for one of them without registering it, and the inherited fixture closes and removes
// the boards.
class LumericModules : public Lumeric {
protected:
    // A handle for the module at this node, tied to board 0 by hand. No registration is made, so
    // the entry is not marked as taken and the board does not count the module as in use. The
    // caller frees the handle and its data, and the request buffer too once velumeric_InitModule
    // has been called.
    velumericModule* Module(int node) {
        moduleData* d = vesystem_createModuleData(node, 7, 0);
        velumericModule* m = vesystem_createModuleHandle(d);
        m->board = boards_[0];
        return m;
    }
    // Board 0 with the modules on port 0 and the test's cable on port 1. Polling is on unless the
    // test needs the receive thread or the DMA ring, and it must be decided here, ahead of the
    // enumeration. Device 0x10 has no DMA, 0x1B has.
    void Chain(int modules, bool polling = true, uint16_t device = 0x10) {
        if (polling) setenv("VELUMERIC_POLLING", "1", 1);
        std::string chain = "chain:" + std::to_string(modules);
        ASSERT_TRUE(Add(device, 0, 5, {chain, cable_}));
        ASSERT_EQ(vesystem_getBoards(1, &count_, boards_), 1);
        ASSERT_TRUE(boards_[0]);
    }
};

TEST_F(LumericModules, ThreeModulesAreNumberedAfterTheEchoAndThePortAnswersMinus2ForAnId) {
    Chain(3);
    // The list of the modules found on port 0. It is a ring of nodes closed by the head, which
    // holds the count and no module, so the walk starts at the head's next node and ends on coming
    // back to the head.
    VeListNode* list = boards_[0]->data->bimList[0];
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count, 3);
    int k = 1;
    for (VeListNode* e = list->next; e != list; e = e->next, k++) {
        BimInfo* b = static_cast<BimInfo*>(e->data);
        EXPECT_EQ(b->number, k);
        EXPECT_EQ(b->nodeId, k);
        EXPECT_EQ(b->word0 >> 21, 7u) << "product";
        EXPECT_EQ((b->word1 >> 16) & 0x1F, uint32_t(k)) << "slot";
    }
    ASSERT_TRUE(boards_[0]->data->bimList[1]);
    EXPECT_EQ(boards_[0]->data->bimList[1]->count, 0) << "no module behind the far host's cable";
    uint64_t id = 5;
    // A port with modules has no far host to give an id: the answer is -2, different from the -1
    // of a link that is down, and the id is cleared from its starting 5.
    EXPECT_EQ(velumeric_getRemoteId(boards_[0], 0, &id), -2);
    EXPECT_EQ(id, 0u);
}

TEST_F(LumericModules, WritesAreCutIn255WordSubpacketsAndTheModuleAcknowledgesThem) {
    Chain(3);
    velumericModule* m = Module(2);
    ASSERT_EQ(velumeric_InitModule(m), 1);
    std::vector<uint32_t> data(300);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint32_t(i);
    // The slots of the operations table are untyped pointers, so the caller must cast one back to
    // the exact type of the operation before calling it.
    auto build = reinterpret_cast<int (*)(velumericModule*, uint32_t, const uint32_t*, int)>(
        boards_[0]->fcnPtrs.slot[VELUMERIC_FCN_BUILD_WRITE]);
    ASSERT_EQ(build, &velumeric_buildWriteRequest) << "through the module operations table";
    ASSERT_EQ(build(m, 0x40, data.data(), 300), 1);
    // 300 data words and two header words. A header holds the access code from bit 28, the word
    // count in bits 20 to 27 and the address below, so one subpacket takes at most 255 words. The
    // second starts at word 256 (1 + 255) with the remaining 45 words, and its address goes on by
    // 255, since addresses count words.
    EXPECT_EQ(m->request->used, 302);
    EXPECT_EQ(m->request->words[0], 2u << 28 | 255u << 20 | 0x40u);
    EXPECT_EQ(m->request->words[256], 2u << 28 | 45u << 20 | (0x40u + 255u));
    EXPECT_EQ(m->request->words[257], 255u);
    std::vector<uint32_t> full(1100, 1);
    // 720 words need three subpackets, 723 words in all. With the 302 already in the buffer that
    // would be 1025 words, so the call is refused and the buffer keeps what it had, without a
    // first part of the new data.
    EXPECT_EQ(velumeric_buildWriteRequest(m, 0, full.data(), 720), -1) << "does not fit: refused whole";
    EXPECT_EQ(m->request->used, 302);
    ASSERT_EQ(velumeric_sendRequest(m), 1);
    EXPECT_EQ(m->request->used, 0);
    uint32_t reply[VELUMERIC_RECV_BUFFER_WORDS];
    int n = 0;
    ASSERT_EQ(velumeric_waitResponse(m, reply, &n), 1);
    // An acknowledgement is one word, access code 4 with the address of the subpacket it answers.
    // The request had two subpackets, so there are two, and n counts the trailing word as well.
    ASSERT_EQ(n, 3) << "two acknowledgements and the trailing word";
    EXPECT_EQ(reply[0], 4u << 28 | 0x40u);
    EXPECT_EQ(reply[1], 4u << 28 | (0x40u + 255u));
    // Initialising the module gave it the request buffer, which is freed here along with the
    // hand-made data and handle.
    free(m->request);
    free(m->data);
    free(m);
}

TEST_F(LumericModules, ResponsesFillOnlyWhatFitsTheirWindowAndStopAtTheMessagesEnd) {
    // The window takes the first word alone; the two after it hold a pattern that has to survive a
    // message with more data than the window can take.
    uint32_t win[3] = {0, 0xDEADu, 0xDEADu};  // one word of window, then guards
    velumericResponse* r = static_cast<velumericResponse*>(calloc(1, sizeof(velumericResponse)));
    r->windowCount = 1;
    // The window covers the addresses from 0x100 to 0x100, one word, and has the mark 0x4, which
    // shows up in the response's mask once the window has been filled.
    r->windows[0] = velumericWindow{0x4, 0x100, 0x100, 0, 0, win};
    uint32_t msg[8] = {};
    uint32_t words[4] = {11, 12, 13, 14};
    // Writes a subpacket with access code 10 and four words into msg: one header word and four of
    // data, hence the 5 words processed below.
    ASSERT_EQ(velumeric_loadResponse(nullptr, msg, 10, 0x100, words, 4), 1);
    // The number of read replies still expected. Processing this message has to bring it down to
    // 0, which is checked at the end of the block.
    GlobalNbRR = 1;
    EXPECT_EQ(velumeric_processMessage(r, msg, 5), 1) << "code 10 matches on its address alone";
    EXPECT_EQ(win[0], 11u);
    EXPECT_EQ(win[1], 0xDEADu) << "only the word that fits the window";
    EXPECT_EQ(r->windowMask, 0x4u);
    EXPECT_EQ(r->replyFlags, 1);
    EXPECT_EQ(GlobalNbRR, 0);

    // a subpacket announcing 5 words of which the message holds 2
    win[0] = 0;
    uint32_t cut[3] = {3u << 28 | 5u << 20 | 0x100u, 21, 22};
    // The window now reaches to 0x104, five words, and points at a buffer of that size. If the
    // short message is not copied, the reason is the message's length and not the window.
    r->windows[0].last = 0x104;
    uint32_t big[5] = {};
    r->windows[0].data = big;
    EXPECT_EQ(velumeric_processMessage(r, cut, 3), 1);
    EXPECT_EQ(r->subpackets, 0) << "the walk ends at the message's end";
    // The subpacket is not taken in part either: the two words that did arrive are not copied.
    EXPECT_EQ(big[0], 0u);

    // an invalid code ends the walk after what came before it
    uint32_t two[4] = {7u << 28 | 1u << 20 | 0x100u, 31, 12u << 28, 0};
    // The first subpacket, code 7 with one word, is stored and counted. The next header has access
    // code 12, which ends the walk, but the message as a whole still returns 1.
    EXPECT_EQ(velumeric_processMessage(r, two, 4), 1);
    EXPECT_EQ(r->subpackets, 1);
    EXPECT_EQ(big[0], 31u);
    EXPECT_EQ(r->statusKind0, 1);
    // 256 words do not go into the 8-bit count of a header, so the call is refused.
    EXPECT_EQ(velumeric_loadResponse(nullptr, msg, 3, 0, words, 256), -1);
    free(r);
}

TEST_F(LumericModules, TimeBaseAndSlaveSynchronisationTicks) {
    Chain(2);
    PlatLumericTraceStart(1000);
    // The time base runs at 62.5 MHz: 10 microseconds are 625 ticks, below the minimum of 5000
    // that is used instead, and one second is 62500000 ticks.
    EXPECT_EQ(velumeric_bdInitTimeBase(boards_[0], 10e-6f), 1);
    EXPECT_EQ(boards_[0]->data->timeBasePeriod, 5000u) << "625 ticks raised to the minimum";
    EXPECT_EQ(velumeric_bdInitTimeBase(boards_[0], 1.0f), 1);
    EXPECT_EQ(WritesTo(Trace(), VELUMERIC_REG_TBPERIOD), (std::vector<uint32_t>{5000u, 62500000u}));
    velumericModule* m = Module(1);
    EXPECT_FLOAT_EQ(velumeric_getBoardFrequency(m), 62.5f);
    PlatLumericTraceStart(1000);
    EXPECT_EQ(velumeric_programSyncSlave(m, 0.001), 1) << "acknowledged by the module";
    auto t = Trace();
    // The header word is access code 2, two words, address 8. The period of 1 ms is 62500 ticks,
    // 0xF424, and stands in the low bits of the first data word, with bit 22 set above it.
    EXPECT_EQ(WritesTo(t, 0x0000), (std::vector<uint32_t>{0x20200008u}));
    EXPECT_EQ(WritesTo(t, 0x0004), (std::vector<uint32_t>{0x0040F424u}));
    EXPECT_EQ(boards_[0]->syncPeriod, 62500);
    // Set by hand to stand for a board whose synchronisation has been started; the slave
    // programming refuses from then on.
    boards_[0]->syncFlag = 1;
    EXPECT_EQ(velumeric_programSyncSlave(m, 0.001), -1) << "refused once the board holds the synchronisation";
    free(m->data);
    free(m);
}

}  // namespace

namespace {

// A receive callback that adds up the words of the replies. user must point to an atomic counter
// whenever a reply can arrive, because the callback may run on the receive thread.
int CountReply(int count, const uint32_t*, void* user) {
    static_cast<std::atomic<int>*>(user)->fetch_add(count);
    return 1;
}

// The time-base ticks that reach the board's registration (the watchdog's),
// counted on their way to it.
struct TickCount {
    // The registration that was there before, to which each tick is passed on, so the watchdog
    // keeps working while its ticks are counted.
    VelumericTimer* inner = nullptr;
    std::atomic<int> ticks{0};
    static int Tick(void* arg) {
        TickCount* c = static_cast<TickCount*>(arg);
        // Counted before it is passed on: the third silent tick wakes the waiting receive from
        // inside the inner callback, and by then the count must already include it.
        c->ticks.fetch_add(1);
        return c->inner->callback(c->inner->arg);
    }
};

// The watchdog's ticks are counted rather than timed: a tick due before the
// request but handled after it (a receive thread held up) counts as its
// first, so the third can come little more than a period after the request.
TEST_F(LumericModules, ASilentModuleGetsOneTimeoutAfterThreeWatchdogTicksAndItsReceiveAnswersMinus1) {
    // Without the polling switch, because the watchdog's ticks arrive through the receive thread.
    Chain(2, false);
    velumericModule* m = Module(1);
    std::atomic<int> words{0};
    ASSERT_EQ(velumeric_InitModule(m), 1);
    ASSERT_EQ(velumeric_registerReceiveCB(m, CountReply, &words), 1);
    EXPECT_EQ(velumeric_registerReceiveCB(m, CountReply, &words), -1);
    ASSERT_EQ(velumeric_startModule(m), 1);
    // static: a tick on its way when the test ends still finds them
    static TickCount counted;
    static VelumericTimer counting = {TickCount::Tick, &counted};
    // The receive thread reads this pointer while the test replaces it, so both the load and the
    // store go through an atomic reference.
    std::atomic_ref<void*> registration(boards_[0]->data->timerRegistration);
    counted.inner = static_cast<VelumericTimer*>(registration.load());
    ASSERT_TRUE(counted.inner) << "the watchdog registered its tick";
    registration.store(&counting);
    struct Restore {  // the board's own again for its close, however the test ends
        std::atomic_ref<void*>& r;
        ~Restore() { r.store(counted.inner); }
    } restore{registration};
    // Receiving is enabled and one exchange is completed before the module is silenced, so the
    // later -1 comes from the silence and not from a set-up that never worked.
    ASSERT_EQ(velumeric_bdEnableRecvIrq(boards_[0], 0, 1), 1);
    ASSERT_EQ(velumeric_buildReadRequest(m, 0x10, 2), 1);
    ASSERT_EQ(velumeric_sendRequest(m), 1);
    EXPECT_EQ(velumeric_recv(m), 1);
    EXPECT_EQ(words.load(), 3) << "the reply's header and two words: the trailing word is not passed";
    PlatLumericChainSilent(models_[0], 0, 1);
    ASSERT_EQ(velumeric_buildReadRequest(m, 0x10, 2), 1);
    ASSERT_EQ(velumeric_sendRequest(m), 1);
    // Taken once the request is out and before the receive begins to wait, so that the difference
    // afterwards counts the ticks needed to release it.
    const int before = counted.ticks.load();
    EXPECT_EQ(velumeric_recv(m), -1);
    EXPECT_GE(counted.ticks.load() - before, 3) << "released by the watchdog's third silent tick";
    // More than one watchdog period of a second, so a tick that wrongly counted the same silence
    // again would have had time to raise the count above 1.
    PlatSleepMs(1200);
    // the watchdog's thread counts time-outs as it goes on ticking: read as it writes, atomically
    EXPECT_EQ(std::atomic_ref<int32_t>(m->timeouts).load(), 1) << "one time-out";
}

TEST_F(LumericModules, OnADmaBoardAReceiveWithoutWatchdogGivesUpAfterThreeSeconds) {
    // Board type 0x1B with its ring in use: here the replies are taken from the ring, and the
    // receive limits its own wait.
    Chain(1, false, 0x1B);
    ASSERT_EQ(velumeric_bdDmaInit(boards_[0], 0, 8192, nullptr, nullptr), 1);
    ASSERT_EQ(velumeric_enableIRQForBoard(boards_[0]), 1);
    velumericModule* m = Module(1);
    std::atomic<int> words{0};
    ASSERT_EQ(velumeric_InitModule(m), 1);
    ASSERT_EQ(velumeric_registerReceiveCB(m, CountReply, &words), 1);
    ASSERT_EQ(velumeric_startModule(m), 1);
    ASSERT_EQ(velumeric_buildReadRequest(m, 0x10, 4), 1);
    ASSERT_EQ(velumeric_sendRequest(m), 1);
    EXPECT_EQ(velumeric_recv(m), 1);
    // The reply's header and its four words; the trailing word is left out here as well.
    EXPECT_EQ(words.load(), 5);
    PlatLumericChainSilent(models_[0], 0, 1);
    ASSERT_EQ(velumeric_buildReadRequest(m, 0x10, 4), 1);
    ASSERT_EQ(velumeric_sendRequest(m), 1);
    uint64_t t0 = PlatNowNs();
    EXPECT_EQ(velumeric_recv(m), -1);
    // The lower bound is 2.9 s rather than 3, which leaves a little room for how the wait is
    // measured.
    EXPECT_GE(PlatNowNs() - t0, 2900000000u);
}

TEST_F(LumericModules, ReidentificationEnablesTheSourcesItHadAgain) {
    Chain(3, false);
    // One source is switched on first, so that there is something to restore. The identification
    // itself runs with the port's interrupts off, and its last mask write must bring back this
    // source and no other.
    ASSERT_EQ(velumeric_bdEnableRecvIrq(boards_[0], 0, 1), 1);
    PlatLumericTraceStart(1000);
    EXPECT_EQ(velumeric_checkHardware(&vesystemEnum, boards_[0], 0), 1);
    auto masks = WritesTo(Trace(), VELUMERIC_REG_INTMASK);
    ASSERT_EQ(masks.size(), 2u);
    EXPECT_EQ(masks[0], 0x3Fu) << "the port's sources off while it re-identifies";
    EXPECT_EQ(masks[1], 0x80000004u) << "and back on";
    EXPECT_EQ(boards_[0]->data->bimList[0]->count, 3);
}

}  // namespace

namespace {

// Without hardware one board, index 0, one port, is enumerated; its
// monitoring register reads 0 as every register does, so its port is not
// linked and the board system layer hands out no board.
TEST_F(Lumeric, WithoutHardwareOneBoardOfOnePortIsEnumeratedAndNoRegisterIsTouched) {
    ASSERT_TRUE(Add(0x1B, 4, 5, {cable_}));  // a real board is not looked for
    // The switch is needed for the enumeration alone and is removed directly after it. The board
    // made this way goes on without hardware, as the receive and the send below show.
    setenv("VELUMERIC_NOHARDWARE", "1", 1);
    PlatLumericTraceStart(1000);
    ASSERT_EQ(vesystem_getBoards(1, &count_, boards_), 1);
    unsetenv("VELUMERIC_NOHARDWARE");
    EXPECT_EQ(count_, 0) << "no linked port";
    EXPECT_EQ(boards_[0], nullptr) << "left untouched";
    ASSERT_TRUE(vesystemEnum.boards);
    // The board is not handed out, since its port is not linked, so the test reaches it through
    // the driver's own table.
    bdStruct* b = &vesystemEnum.boards[0];
    ASSERT_EQ(b->present, 1);
    EXPECT_EQ(velumeric_getPortCount(b), 1);
    EXPECT_EQ(b->nbConnectedPorts, 0);
    uint32_t buf[VELUMERIC_RECV_BUFFER_WORDS];
    int status = 0;
    EXPECT_EQ(velumeric_bdTimeRecvPolling(b, 0, 0, buf, &status), 1);
    EXPECT_EQ(status, 1) << "succeeds at once with 0 words";
    EXPECT_EQ((buf[0] >> 2) & 0xFFF, 0u);
    uint32_t w = 1;
    EXPECT_EQ(velumeric_bdSend(b, 0, 1, &w, 1, 0), 1);
    // The trace has been running since before the enumeration, so it covers the set-up, the
    // receive and the send.
    EXPECT_EQ(Trace().size(), 0u);
    for (int i = 1; i < 16; i++) EXPECT_EQ(vesystemEnum.boards[i].present, 0) << i;
}

}  // namespace

namespace {

TEST_F(LumericModules, EchoAndRoundTripWithAModuleAndWithANodeThatIsNotThere) {
    Chain(2);
    // The text is a list of bytes in hexadecimal. The message goes to the node with descriptor 9,
    // which the module answers with the same data, and the call compares the two.
    EXPECT_EQ(velumeric_bdCompMessageByte(boards_[0], 0, 2, "f1 32 41 42 57", 1, 9), 1);
    EXPECT_EQ(velumeric_bdSendMessageByte(boards_[0], 0, 2, "f1 1ff", 9), -1) << "a token above 0xFF";
    EXPECT_EQ(velumeric_bdCompMessageByte(boards_[0], 0, 9, "f1 32", 1, 9), -1) << "no module 9";
    std::vector<uint32_t> words = {1, 2, 3, 0xFFFFFFFF};
    // The word version returns a double: above 0 when the reply matched, and -1.0 when no reply
    // came. The last word has all its bits set, so a copy that lost or extended a bit would show.
    EXPECT_GT(velumeric_bdCompMessageWord(boards_[0], 0, 1, words.data(), 4), 0.0);
    uint64_t t0 = PlatNowNs();
    EXPECT_EQ(velumeric_bdCompMessageWord(boards_[0], 0, 9, words.data(), 4), -1.0);
    EXPECT_LT(PlatNowNs() - t0, 2000000000u + kEndsNs) << "the wait for the reply is bounded";
}

}  // namespace

namespace {

// A module description with the fields that decide how it is found: search 0 goes by the node
// number, search 2 by the product and takes a free entry. The caller owns the description, also
// after a registration with it, and frees it at the end.
moduleData* Described(const char* name, int node, int search, int board = 0) {
    moduleData* d = vesystem_createModuleData(node, 7, 0);
    snprintf(d->name, sizeof d->name, "%s", name);
    d->searchType = search;
    d->boardIndex = board;
    return d;
}

TEST_F(LumericModules, RegisteredModulesTakeTheirOwnEntriesAndTheLastToCloseClosesTheBoard) {
    Chain(3);
    int code = 0;
    moduleData* a = Described("a", 2, 0);
    // Node 2 is taken first on purpose: the two searches by product that follow must step over it.
    velumericModule* ma = vesystem_registerCtrl(a, &code);
    ASSERT_TRUE(ma);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(ma->found, 1);
    moduleData* again = Described("a", 2, 0);
    // A refused registration returns null and gives its reason in code: -5 for a name in use, -3
    // for a module that is not found. Node 0 is refused although nothing else is wrong, since
    // modules are numbered from 1.
    EXPECT_EQ(vesystem_registerCtrl(again, &code), nullptr);
    EXPECT_EQ(code, -5) << "the name is registered";
    moduleData* absent = Described("absent", 5, 0);
    EXPECT_EQ(vesystem_registerCtrl(absent, &code), nullptr);
    EXPECT_EQ(code, -3);
    moduleData* zero = Described("zero", 0, 0);
    EXPECT_EQ(vesystem_registerCtrl(zero, &code), nullptr) << "node 0 never matches";
    moduleData* p1 = Described("p1", 0, 2);
    moduleData* p2 = Described("p2", 0, 2);
    velumericModule* m1 = vesystem_registerCtrl(p1, &code);
    velumericModule* m2 = vesystem_registerCtrl(p2, &code);
    ASSERT_TRUE(m1 && m2);
    // A search by product writes the node it settled on back into the description. Entry 1 is free
    // and goes to p1; entry 2 belongs to a, so p2 gets 3.
    EXPECT_EQ(p1->nodeId, 1) << "by product: the first free entry";
    EXPECT_EQ(p2->nodeId, 3) << "node 2 is taken";
    EXPECT_EQ(p1->slot, 1);
    bdStruct* b = &vesystemEnum.boards[0];
    // Three handles hold the board, those of a, p1 and p2; the refused registrations were not
    // counted. The board stays open for the first two closes and is closed with the third.
    EXPECT_EQ(b->modulesInUse, 3);
    EXPECT_EQ(velumeric_closeModule(ma), 1);
    EXPECT_EQ(velumeric_closeModule(m1), 1);
    EXPECT_EQ(b->data->closed, 0);
    EXPECT_EQ(velumeric_closeModule(m2), 1);
    EXPECT_EQ(b->data->closed, 1) << "its last module closed the board";
    for (auto* d : {a, again, absent, zero, p1, p2}) free(d);
}

}  // namespace

namespace {

TEST_F(LumericModules, SynchronisationProgrammingSendsMasterAndSlaveWordsAndStatusNeedsTheSyncModule) {
    // All three nodes are registered, because the programming goes through the modules of the
    // board.
    Chain(3);
    int code = 0;
    std::vector<moduleData*> ds;
    std::vector<velumericModule*> ms;
    for (int node = 1; node <= 3; node++) {
        ds.push_back(Described(("n" + std::to_string(node)).c_str(), node, 0));
        ms.push_back(vesystem_registerCtrl(ds.back(), &code));
        ASSERT_TRUE(ms.back());
    }
    bdStruct* b = ms[0]->board;
    b->syncNode = 1;
    b->qzrMode = 1;  // no watchdog: the acknowledgement is polled
    PlatLumericTraceStart(1000);
    EXPECT_EQ(velumeric_programSync(ms[0], 0.001), 1) << "the master acknowledged";
    auto words1 = WritesTo(Trace(), 0x0004);
    // Node 1 is the synchronisation's node and gets the master's word, the other two the slave's.
    // All three carry 0xF424 = 62500 ticks, one millisecond at 62.5 MHz, and the master's word has
    // more bits set above it.
    EXPECT_EQ(words1, (std::vector<uint32_t>{0x08C0F424u, 0x0040F424u, 0x0040F424u}));
    EXPECT_EQ(b->syncFlag, 1);
    // Empties port 0 of whatever answers are still unread, so that the status request that follows
    // starts on an empty port.
    velumeric_resetBoard(b, 0);
    EXPECT_EQ(velumeric_requestStatus(ms[1]), -1) << "not the synchronisation's module";
    // The request is refused until the module holds the synchronisation; setting the flag by hand
    // lets the same module pass.
    ms[0]->holdsSync = 1;
    PlatLumericTraceStart(100);
    EXPECT_EQ(velumeric_requestStatus(ms[0]), 1);
    auto t = Trace();
    // Access code 7 with no data and address 0. The reply is not awaited here: the board notes
    // that one is pending.
    EXPECT_EQ(WritesTo(t, 0x0000), (std::vector<uint32_t>{0x70000000u}));
    EXPECT_EQ(WritesTo(t, VELUMERIC_REG_HEADER), (std::vector<uint32_t>{63u | 0x3Fu << 18}));
    EXPECT_EQ(b->statusReplyPending, 1);
    EXPECT_EQ(velumeric_getMaxMessageLen(ms[0]), 1016);
    for (auto* m : ms) velumeric_closeModule(m);
    for (auto* d : ds) free(d);
}

}  // namespace

namespace {

// The packets the owner has taken so far (its last "took N" line).
int Taken(const xelotest::Process& owner) {
    const std::string out = owner.Stdout();
    // The owner's output grows while it runs, so the last "took" is the newest count. Before the
    // first one the answer is 0.
    const size_t at = out.rfind("took ");
    return at == std::string::npos ? 0 : atoi(out.c_str() + at + 5);
}

// The boss and a connection's owner drive one board from two processes: the
// boss's id reaches the far board, and the owner's DMA ring takes the packets.
TEST_F(Lumeric, TwoProcessesDriveOneBoardTheBossSendsTheIdAndTheOwnerReceivesByDma) {
    ASSERT_TRUE(Add(0x10, 1, 9, {cable_}));  // the far board, in this process
    ASSERT_EQ(vesystem_getBoards(1, &count_, boards_), 1);
    ASSERT_TRUE(boards_[1]);
    xelotest::TempDir da, db;
    // The boss drives the board with index 0 that this process only sees as the far end of the
    // cable. The owner opens the same board to receive, so the two share its simulated registers
    // and memory.
    xelotest::Process boss, owner;
    // the boss enumerates the board before the owner sets up its ring, and
    // keeps it open (its close would stop the DMA) until the owner is done
    ASSERT_TRUE(boss.Start(VELUMERIC_CABLE_PEER, {"boss", cable_, "0x0000AA00BB00CC01", "60000"}, da.path));
    uint64_t end = PlatNowNs() + 10000000000ull;
    while (boss.Stdout().find("boss ready") == std::string::npos && PlatNowNs() < end) PlatSleepMs(5);
    // Checked as well as waited for, because the loop above also ends after 10 s; the boss's error
    // output is printed when it did not get that far.
    ASSERT_NE(boss.Stdout().find("boss ready"), std::string::npos) << boss.Stderr();
    const int kPackets = 1500;
    ASSERT_TRUE(owner.Start(VELUMERIC_CABLE_PEER, {"owner", cable_, std::to_string(kPackets)}, db.path));
    end = PlatNowNs() + 10000000000ull;
    while (owner.Stdout().find("ready") == std::string::npos && PlatNowNs() < end) PlatSleepMs(5);
    ASSERT_NE(owner.Stdout().find("ready"), std::string::npos);
    uint64_t id = 0;
    end = PlatNowNs() + 20000000000ull;
    while (velumeric_getRemoteId(Tx(), 0, &id) != 1 && PlatNowNs() < end) PlatSleepMs(5);
    EXPECT_EQ(id, 0x0000AA00BB00CC01ull) << "the boss's id through the shared board";
    std::vector<uint32_t> data(1000);
    int taken = 0;
    for (int i = 0; i < kPackets; i++) {
        // the ring holds about 8 of the largest: at most 5 wait in it
        end = PlatNowNs() + 10000000000ull;
        // The sender stays at most five packets ahead of the owner. taken is read again only when
        // the limit seems to be reached, since that means going through the owner's whole output;
        // in between the old, lower value is used, which can only make the sender wait sooner.
        while (i - taken >= 5 && PlatNowNs() < end) {
            taken = Taken(owner);
            if (i - taken >= 5) PlatSleepMs(1);
        }
        ASSERT_LT(i - taken, 5) << "the owner took " << taken << " of " << i;
        // All the words of a packet carry its number and the length runs from 1 to 1000, so a
        // packet that is lost, repeated or overwritten differs from the one expected in its place.
        std::fill(data.begin(), data.end(), uint32_t(i));
        ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, data.data(), i % 1000 + 1), 1);
    }
    // The owner is waited for before the boss gets its signal. The other way round, the boss's
    // close would stop the DMA while packets are still on their way.
    ASSERT_TRUE(owner.Wait(30000));
    boss.Signal(SIGTERM);
    ASSERT_TRUE(boss.Wait(30000));
    EXPECT_EQ(Field(owner.Stdout(), "got"), std::to_string(kPackets)) << owner.Stdout() << owner.Stderr();
    EXPECT_EQ(Field(owner.Stdout(), "bad"), "0");
    EXPECT_EQ(Field(boss.Stdout(), "boards"), "1");
    EXPECT_EQ(owner.ExitCode(), 0) << owner.Stderr();
    EXPECT_EQ(boss.ExitCode(), 0) << boss.Stderr();
    // The board's memory is shared by the processes that use it, and the test looks once both have
    // ended: none of its entries may be left.
    EXPECT_TRUE(xelotest::ShmEntriesWith("plat_lumeric_1b_0").empty()) << "the last process removed the board's memory";
}

}  // namespace

// ---- Functionalities, the synchronisation feature, high-priority reception -------------------
namespace {

// The arguments of the last call to the attach callback, and how many calls there were. numbers
// keeps the pointer and not the values, so the test can tell whether the caller's own array was
// passed on.
struct AttachCall {
    int calls = 0, type = 0, count = 0;
    const uint32_t* numbers = nullptr;
    void* user = nullptr;
};
AttachCall gAttach;
int gAttachHandle = 0;

// Returns the address of a variable of this test, a value that nothing else can produce, so
// finding it in the functionality's result proves that it came from here.
void* RecordAttach(int type, const uint32_t* numbers, int count, void* user) {
    gAttach.calls++;
    gAttach.type = type;
    gAttach.numbers = numbers;
    gAttach.count = count;
    gAttach.user = user;
    return &gAttachHandle;
}

TEST(VesystemFunctionalities, AttachingNeedsFunctionalitiesAndThenModules) {
    // Without functionalities there is nothing to attach, and that counts as success. With one
    // registered but no module the call fails and the attached flag stays 0.
    EXPECT_EQ(vesystem_attachFctsToModules(), 1) << "nothing registered: only a warning";
    static const uint32_t nums[] = {1};
    int code = 0;
    ASSERT_TRUE(vesystem_registerFct(vesystem_createFctData(5, nums, 1, "a", "blk"), &code));
    EXPECT_EQ(vesystem_attachFctsToModules(), -1) << "no module registered";
    EXPECT_EQ(vesystemEnum.fctsAttached, 0);
}

TEST_F(LumericModules, FunctionalitiesClashOnlyOnSharedNumbersAndAttachToTheirControllers) {
    // Added before Chain, which does the enumeration: a board added afterwards would not be found.
    ASSERT_TRUE(Add(0x10, 1, 9, {"chain:1"}));  // a second board for the synchronisation unit
    Chain(3);
    int code = 0;
    moduleData* da = vesystem_createNLumericCtrlDesc("a", "blockA", 0, 0, 1, 7, RecordAttach, &gAttach);
    moduleData* dz = vesystem_createNLumericCtrlDesc("z", "blockZ", 1, 0, 1, 7, RecordAttach, nullptr);
    moduleData* dx = vesystem_createNLumericCtrlDesc("absent", "blockX", 0, 0, 9, 7, RecordAttach, nullptr);
    ASSERT_TRUE(da && dz && dx);
    velumericModule* ma = vesystem_registerCtrl(da, &code);
    velumericModule* mz = vesystem_registerCtrl(dz, &code);
    ASSERT_TRUE(ma && mz);
    // The registration fails because there is no node 9, but the name is remembered. That is what
    // separates the two failures checked later: status 2 for a functionality whose controller was
    // registered and not found, status 1 for one whose controller was never named.
    EXPECT_EQ(vesystem_registerCtrl(dx, &code), nullptr);
    // Static, since the descriptors keep the pointers to these arrays and do not copy the numbers,
    // as the check of the callback's argument shows.
    static const uint32_t n12[] = {1, 2}, n32[] = {3, 2}, n3[] = {3}, n1[] = {1};
    // Two functionalities clash when they have the same type, the same controller and at least one
    // number in common. The second row shares the 2 with the first and gets -11; the same 3 alone
    // passes afterwards, which shows that the refused row left nothing behind.
    struct Case {
        int type;
        const uint32_t* nums;
        int count;
        const char* ctrl;
        int code;
    } cases[] = {
        {5, n12, 2, "a", 1},
        {5, n32, 2, "a", -11},  // 2 is registered for this controller and type
        {5, n3, 1, "a", 1},
        {6, n1, 1, "a", 1},     // another type
        {5, n1, 1, "b", 1},     // another controller
        {5, n3, 1, "absent", 1},
        {28, n1, 1, "a", 1},
        {28, n1, 1, "z", 1},
    };
    std::vector<velumericFct*> fcts;
    for (const auto& c : cases) {
        fctData* fd = vesystem_createFctData(c.type, c.nums, c.count, c.ctrl, "fct");
        velumericFct* f = vesystem_registerFct(fd, &code);
        EXPECT_EQ(code, c.code) << c.ctrl << " type " << c.type;
        EXPECT_EQ(f != nullptr, c.code == 1);
        if (!f) {  // a refused descriptor stays the caller's
            free(fd->blockName);
            free(fd);
        }
        // A refused one is kept as null, so that fcts has the same positions as cases: fcts[4] is
        // the row for controller b and fcts[5] the row for the absent one.
        fcts.push_back(f);
    }
    // The two functionalities of type 28 sit on different boards. The first reserves the
    // synchronisation on its board, the second is refused, and the attachment as a whole returns
    // -1.
    EXPECT_EQ(vesystem_attachFctsToModules(), -1) << "the second board's synchronisation unit";
    EXPECT_EQ(ma->board->syncFlag, 1) << "the first unit reserved the feature";
    EXPECT_EQ(mz->board->syncFlag, 0);
    EXPECT_EQ(fcts[0]->status, 0);
    EXPECT_EQ(fcts[4]->status, 1) << "no such controller";
    EXPECT_EQ(fcts[5]->status, 2) << "registered, not found";
    EXPECT_EQ(vesystem_attachToModule(fcts[0]), nullptr) << "the attachment failed as a whole";
    vesystemEnum.fctsAttached = 1;  // as if the attachment had passed
    EXPECT_EQ(vesystem_attachToModule(fcts[0]), &gAttachHandle);
    EXPECT_EQ(fcts[0]->attachResult, &gAttachHandle);
    EXPECT_EQ(gAttach.type, 5);
    EXPECT_EQ(gAttach.count, 2);
    EXPECT_EQ(gAttach.numbers, n12);
    EXPECT_EQ(gAttach.user, &gAttach);
    EXPECT_EQ(vesystem_attachToModule(fcts[4]), nullptr) << "not attached to a module";
    EXPECT_EQ(vesystem_attachToFcts(ma), 1);
    moduleData* io = vesystem_createIoCtrlDesc("io", 1, nullptr, nullptr);
    velumericModule* mio = vesystem_createModuleHandle(io);
    // The bank is put on the board that did not get the synchronisation; on the other one the
    // reason for the refusal would be missing.
    mio->board = mz->board;
    EXPECT_EQ(vesystem_attachToFcts(mio), -1) << "an I/O bank without a synchronisation unit";
    free(mio);
    free(io);
    // The modules leave the driver's lists before the descriptions they point to are freed.
    vesystem_unRegisterCtrl(ma);
    vesystem_unRegisterCtrl(mz);
    for (auto* d : {da, dz, dx}) free(d);
}

TEST_F(LumericModules, TheLastTakenNodeAnswersTheSynchronisationAndItsWaitsAreBounded) {
    Chain(3);
    int code = 0;
    std::vector<moduleData*> ds;
    std::vector<velumericModule*> ms;
    for (int node = 1; node <= 3; node++) {
        ds.push_back(Described(("n" + std::to_string(node)).c_str(), node, 0));
        ms.push_back(vesystem_registerCtrl(ds.back(), &code));
        ASSERT_TRUE(ms.back());
    }
    bdStruct* b = ms[0]->board;
    EXPECT_EQ(vesystem_postSyncSem(ms[0]), -1) << "not reserved";
    ASSERT_EQ(vesystem_reserveSync(ms[0]), 1);
    // Reserving again through another module of the same board succeeds, since the reservation
    // belongs to the board. The node that answers for it is the last one taken, 3, whichever
    // module asked.
    EXPECT_EQ(vesystem_reserveSync(ms[1]), 1) << "the board holds it already";
    EXPECT_EQ(vesystem_getSyncStatus(ms[0]), 0);
    EXPECT_EQ(b->syncNode, 3);
    EXPECT_EQ(vesystem_getSyncStatus(ms[2]), 1);
    EXPECT_EQ(vesystem_waitForSync(ms[0], 10), -1) << "not the synchronisation's module";
    // One post allows one wait. The first wait returns at once, and the second, with nothing
    // posted, runs to its 50 ms and fails.
    EXPECT_EQ(vesystem_postSyncSem(ms[2]), 1);
    EXPECT_EQ(vesystem_waitForSync(ms[2], 10), 1);
    uint64_t t0 = PlatNowNs();
    EXPECT_EQ(vesystem_waitForSync(ms[2], 50), -1);
    EXPECT_GE(PlatNowNs() - t0, 50000000u);
    EXPECT_LT(PlatNowNs() - t0, 50000000u + kEndsNs);
    EXPECT_EQ(vesystem_postSyncMedia(ms[0]), -1) << "only the synchronisation's node posts";
    EXPECT_EQ(vesystem_postSyncMedia(ms[2]), 1);
    // A pulse sent before the wait does not count: the call takes it out and returns -1. The next
    // call finds nothing waiting and blocks until the poster thread sends a new one.
    EXPECT_EQ(vesystem_waitForSyncMedia(ms[2]), -1) << "a pulse already waiting is consumed";
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        PlatSleepMs(50);
        // Set before the pulse is posted, so a wait that really ended with this pulse finds the
        // flag true. Had the wait returned early, the flag would still be false.
        posted = true;
        vesystem_postSyncMedia(ms[2]);
    });
    EXPECT_EQ(vesystem_waitForSyncMedia(ms[2]), 1);
    EXPECT_TRUE(posted.load()) << "it waited for the next pulse";
    // Joined before the modules are closed, because the thread uses one of the handles.
    poster.join();
    EXPECT_EQ(vesystem_getSyncErrorStatus(ms[2]), 1);
    for (auto* m : ms) velumeric_closeModule(m);
    for (auto* d : ds) free(d);
}

TEST(VesystemDescriptors, CreatorsAccessorsAndRefusals) {
    // This creator takes a number instead of a name and writes it out in decimal as the name. Each
    // kind of creator also fixes how the module is searched for: 0 here, then 1, 2 and 3 for the
    // three below.
    moduleData* p = vesystem_createPindleLumericCtrlDesc(42, 1, 7, 2, 3, 5, nullptr);
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->name, "42");
    EXPECT_EQ(p->id, 42);
    EXPECT_EQ(p->portType, 1);
    EXPECT_EQ(p->searchType, 0);
    EXPECT_EQ(p->boardType, 1);
    EXPECT_EQ(p->nodeId, 5);
    moduleData* t = vesystem_createTQWLumericCtrlDesc("t", "blk", 4, 6, 7, nullptr, nullptr);
    moduleData* q = vesystem_createTQWpLumericCtrlDesc("q", "blk", 7, nullptr, nullptr);
    moduleData* io = vesystem_createIoCtrlDesc("io", 1, nullptr, nullptr);
    ASSERT_TRUE(t && q && io);
    EXPECT_EQ(t->searchType, 1);
    EXPECT_EQ(q->searchType, 2);
    EXPECT_EQ(io->searchType, 3);
    // Each creator refuses a 0 in the field its search depends on, since no module could be
    // matched by it, and returns null, so there is nothing to free.
    EXPECT_EQ(vesystem_createNLumericCtrlDesc("n", "blk", 0, 0, 0, 7, nullptr, nullptr), nullptr) << "node 0";
    EXPECT_EQ(vesystem_createTQWLumericCtrlDesc("t", "blk", 0, 6, 7, nullptr, nullptr), nullptr) << "chassis 0";
    EXPECT_EQ(vesystem_createTQWpLumericCtrlDesc("q", "blk", 0, nullptr, nullptr), nullptr) << "product 0";
    velumericModule* m = vesystem_createModuleHandle(t);
    EXPECT_STREQ(vesystem_getCtrlName(m), "t");
    EXPECT_EQ(vesystem_getChassisId(m), 4);
    EXPECT_EQ(vesystem_getSlotId(m), 6);
    EXPECT_EQ(vesystem_getProductId(m), 7);
    EXPECT_EQ(vesystem_setHalvoDescriptor(m), 1);
    EXPECT_EQ(t->descriptor, 3);
    // 9 is the highest descriptor that is accepted. The refused 10 leaves the field as it was.
    EXPECT_EQ(velumeric_setDescriptor(m, 10), -1);
    EXPECT_EQ(velumeric_setDescriptor(m, 9), 1);
    EXPECT_EQ(velumeric_getDescriptor(m), 9);
    EXPECT_EQ(vesystem_checkLinkStatus(m), 0) << "no request buffer yet";
    // The accessors accept a null handle and answer with their failure value: -1 for most of them
    // and 0 for the product.
    EXPECT_EQ(vesystem_getNodeId(nullptr), -1);
    EXPECT_EQ(vesystem_getMinorId(nullptr), -1);
    EXPECT_EQ(vesystem_getProductId(nullptr), 0);
    EXPECT_EQ(vesystem_checkError(nullptr), -1);
    EXPECT_EQ(vesystem_getSyncErrorStatus(nullptr), -1);
    EXPECT_EQ(vesystem_getFcnPtrs(m), nullptr) << "no board";
    EXPECT_EQ(vesystem_BIMSonly(0x10, 0, 2), -1) << "multi-port boards";
    EXPECT_EQ(vesystem_BIMSonly(0x10, 0, -1), -1) << "no such board";
    EXPECT_EQ(vesystem_getRemoteId(3, 1), 0u);
    free(m);
    for (auto* d : {p, t, q, io}) free(d);
}

TEST(VesystemSwitches, SynchronisationSwitchesAreReadOnce) {
    struct Case {
        const char* tqw;
        int sync;
    } cases[] = {{nullptr, 1}, {"AUTO", 1}, {"OFF", 0}, {"auto", 0}, {"", 0}};
    for (const auto& c : cases) {
        // -1 stands for not read yet. Without this reset the first case would decide the value for
        // all the others.
        vesystem_tqw_sync = -1;
        if (c.tqw)
            setenv("TQW_SYNCHRONIZED", c.tqw, 1);
        else
            unsetenv("TQW_SYNCHRONIZED");
        vesystem_checkSyncEnv();
        // Synchronisation is on when the variable is unset or exactly "AUTO". Any other text
        // switches it off, including "auto" in lower case and the empty text.
        EXPECT_EQ(vesystem_tqw_sync, c.sync) << (c.tqw ? c.tqw : "unset");
    }
    setenv("TQW_SYNCHRONIZED", "AUTO", 1);
    vesystem_checkSyncEnv();
    EXPECT_EQ(vesystem_tqw_sync, 0) << "read once";
    setenv("VELUMERIC_SINGLE_STEP", "5", 1);
    vesystem_checkSyncEnv();
    // The single-step switch was read by the calls above, before the variable was set, and so
    // stays 0. Once it is back at -1 the value is read, and 5 becomes both the switch and the step
    // length.
    EXPECT_EQ(vesystem_single_step, 0) << "read once";
    vesystem_single_step = -1;
    vesystem_checkSyncEnv();
    EXPECT_EQ(vesystem_single_step, 1);
    EXPECT_EQ(vesystem_len_step, 5);
    unsetenv("VELUMERIC_SINGLE_STEP");
    unsetenv("TQW_SYNCHRONIZED");
}

TEST_F(LumericModules, EchoFindModeFindsByTheEchoWithoutIdentification) {
    // The search mode is read during the enumeration inside Chain, so the variable is set around
    // that call alone.
    setenv("VELUMERIC_FINDMODE_ECHO", "1", 1);
    Chain(2);
    unsetenv("VELUMERIC_FINDMODE_ECHO");
    // In this mode the enumeration sent no identification, so the modules of the chain have no
    // numbers yet, and without numbers none would answer the echo for node 2. The trace starts
    // after this request, so it does not see it.
    ASSERT_EQ(velumeric_requestBIMs(boards_[0], 0, 0), 1);  // the chain numbers its modules
    int code = 0;
    PlatLumericTraceStart(1000);
    moduleData* a = Described("a", 2, 0);
    moduleData* x = Described("x", 9, 0);
    velumericModule* m = vesystem_registerCtrl(a, &code);
    EXPECT_TRUE(m);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(vesystem_registerCtrl(x, &code), nullptr) << "no module 9 answers the echo";
    EXPECT_EQ(a->descriptor, 0) << "the descriptor is restored";
    auto headers = WritesTo(Trace(), VELUMERIC_REG_HEADER);
    // One packet per registration, for the module that is there and for the one that is not. The
    // descriptor stands in bits 12 to 17 of the header and is 9, the echo, in both.
    EXPECT_EQ(headers.size(), 2u);
    for (uint32_t h : headers) EXPECT_EQ((h >> 12) & 0x3Fu, 9u) << "only echoes: no identification, no reset";
    EXPECT_EQ(velumeric_waitForSync(boards_[0], 0, 1), 1);
    uint64_t t0 = PlatNowNs();
    EXPECT_EQ(velumeric_waitForSync(boards_[0], 0, 9), -1);
    EXPECT_LT(PlatNowNs() - t0, 5000000000u + kEndsNs);
    if (m) velumeric_closeModule(m);
    free(a);
    free(x);
}

TEST_F(LumericModules, ReidentificationFindsTheRegisteredModulesAgain) {
    Chain(3);
    int code = 0;
    moduleData* p1 = Described("p1", 0, 2);
    velumericModule* m1 = vesystem_registerCtrl(p1, &code);
    ASSERT_TRUE(m1);
    EXPECT_EQ(p1->nodeId, 1);
    // The identification builds the list of modules anew. The registered module must then be
    // matched with its entry again, or the entry would look free to the next search.
    EXPECT_EQ(vesystem_checkHardware(m1), 1);
    VeListNode* l = boards_[0]->data->bimList[0];
    ASSERT_TRUE(l && l->count == 3);
    int taken = 0;
    // Adds up the taken marks over the ring of entries: 1 means that the registered module has its
    // entry and that no other entry is marked.
    for (VeListNode* n = l->next; n != l; n = n->next) taken += static_cast<BimInfo*>(n->data)->taken;
    EXPECT_EQ(taken, 1) << "the registered module took its entry again";
    moduleData* p2 = Described("p2", 0, 2);
    velumericModule* m2 = vesystem_registerCtrl(p2, &code);
    ASSERT_TRUE(m2);
    EXPECT_EQ(p2->nodeId, 2) << "the next module does not take the first's entry";
    velumeric_closeModule(m1);
    velumeric_closeModule(m2);
    free(p1);
    free(p2);
}

// A high-priority word from the far board: bits 0-7 code, 14-19 source, 20-31 value.
void SendHP(bdStruct* from, uint32_t code, uint32_t node, uint32_t value) {
    // Writes the board's output register directly, so a test can send codes and nodes of its
    // choice. Code 0x22 for node 5 with the value 0x123 becomes 0x12314022. A value above 12 bits
    // would lose its top bits in the shift.
    VeWrite32(from->data->port[0].outHP, value << 20 | node << 14 | code);
}

TEST_F(Lumeric, HighPriorityWordsArePolledAndDispatchedToTheirNodesRegistration) {
    ASSERT_TRUE(Add(0x10, 1, 9, {cable_}));
    ASSERT_TRUE(Add(0x10, 0, 5, {cable_}));
    ASSERT_EQ(vesystem_getBoards(1, &count_, boards_), 1);
    ASSERT_TRUE(Rx() && Tx());
    moduleData* d = vesystem_createModuleData(5, 7, 0);
    // A handle for node 5 on the receiving board, made by hand: no module is needed, since the
    // words come from the far board.
    velumericModule* m = vesystem_createModuleHandle(d);
    m->board = Rx();
    uint32_t value = 0, code = 0;
    int status = 0;
    EXPECT_EQ(velumeric_timeHPRecvPolling(m, 0, &value, &code, &status), 1);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(code, 255u) << "nothing waiting";
    // Two words are queued, the first for another node. The poll takes them in order: a word for
    // node 6 is used up, its code is returned, and status is -1 because it is not this module's;
    // the second call gets the right one.
    SendHP(Tx(), 0x21, 6, 0xABC);
    SendHP(Tx(), 0x22, 5, 0x123);
    EXPECT_EQ(velumeric_timeHPRecvPolling(m, 1000, &value, &code, &status), 1);
    EXPECT_EQ(status, -1) << "another node";
    EXPECT_EQ(code, 0x21u);
    EXPECT_EQ(velumeric_timeHPRecvPolling(m, 1000, &value, &code, &status), 1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(code, 0x22u);
    EXPECT_EQ(value, 0x123u);

    // code and value are plain fields: the callback writes them before it raises calls, and the
    // test reads them after the module's wait has been released.
    struct Got {
        std::atomic<int> calls{0};
        uint32_t code = 0, value = 0;
    } got;
    auto cb = [](uint32_t c, uint32_t v, void* user) {
        Got* g = static_cast<Got*>(user);
        g->code = c;
        g->value = v;
        g->calls.fetch_add(1);
        return 1;
    };
    // A module has one high-priority registration at a time, so the second attempt is refused and
    // the first stays in force.
    ASSERT_EQ(velumeric_registerHPReceiveCB(m, cb, &got, 0), 1);
    EXPECT_EQ(velumeric_registerHPReceiveCB(m, cb, &got, 0), -1) << "registered already";
    ASSERT_EQ(velumeric_startBoardIrq(Rx()), 1);
    ASSERT_EQ(velumeric_bdEnableHPRecvIrq(Rx(), 0, 1), 1);
    SendHP(Tx(), 0x31, 6, 0x456);
    // The word for node 6 neither calls the callback nor releases the wait, which therefore runs
    // its full 200 ms.
    EXPECT_EQ(velumeric_timeHPRecv(m, 200), -1) << "another node's word posts nothing";
    SendHP(Tx(), 0x32, 5, 0x789);
    EXPECT_EQ(velumeric_timeHPRecv(m, 20000), 1);
    EXPECT_EQ(got.calls.load(), 1);
    EXPECT_EQ(got.code, 0x32u);
    EXPECT_EQ(got.value & 0xFFFu, 0x789u) << "the 12-bit value under the port's status bits";
    EXPECT_EQ(velumeric_tryHPRecv(m), -1);
    // The receive thread is stopped before the registration is unlinked and freed, because it
    // looks registrations up in this list.
    velumeric_closeBoardIrq(Rx());
    velumericHPEntry* e = static_cast<velumericHPEntry*>(m->hpRegistration);
    // Looks for the node that holds this module's registration. The loop has to end right after
    // the removal, since the removed node must not be used to go on.
    for (VeListNode* n = Rx()->data->HPRecvList->next; n != Rx()->data->HPRecvList; n = n->next)
        if (n->data == e) {
            VeListRemove(n);
            break;
        }
    free(e);
    free(m);
    free(d);
}

}  // namespace

namespace {

TEST_F(LumericModules, ReconfigurableModulesAreProgrammedWithFourWords) {
    Chain(3);
    int code = 0;
    std::vector<moduleData*> ds;
    std::vector<velumericModule*> ms;
    for (int node = 1; node <= 3; node++) {
        ds.push_back(Described(("r" + std::to_string(node)).c_str(), node, 0));
        ms.push_back(vesystem_registerCtrl(ds.back(), &code));
        ASSERT_TRUE(ms.back());
    }
    bdStruct* b = ms[0]->board;
    EXPECT_EQ(velumeric_programSyncSlaveReconfigIO(ms[0], 0.001), 1) << "no synchronisation on the board yet";
    PlatLumericTraceStart(1000);
    EXPECT_EQ(velumeric_programSyncSlaveReconfigIO(ms[0], 0.001), 1);
    auto t = Trace();
    // Access code 2, three words, address 0x2000: the header and the three words after it are the
    // four written. The last word is the period, 62500 ticks for one millisecond.
    EXPECT_EQ(WritesTo(t, 0x0000), (std::vector<uint32_t>{0x20302000u}));
    EXPECT_EQ(WritesTo(t, 0x0004), (std::vector<uint32_t>{0x00010003u}));
    EXPECT_EQ(WritesTo(t, 0x000C), (std::vector<uint32_t>{62500u}));
    b->syncNode = 2;
    b->qzrMode = 1;  // no watchdog: the acknowledgement is polled
    // The number of write replies still expected, kept so that the check below can tell how many
    // were added.
    int wr = GlobalNbWR;
    PlatLumericTraceStart(1000);
    EXPECT_EQ(velumeric_programSyncReconfigIO(ms[0], 0.001), 1) << "the master acknowledged";
    t = Trace();
    EXPECT_EQ(WritesTo(t, 0x0000), (std::vector<uint32_t>{0x20302000u, 0x20302000u, 0x20302000u}));
    // One write per node in the order of registration. Node 2 is the synchronisation's node and
    // gets 0x00010021, the nodes around it the slaves' word 0x00010003.
    EXPECT_EQ(WritesTo(t, 0x0004), (std::vector<uint32_t>{0x00010003u, 0x00010021u, 0x00010003u}));
    EXPECT_EQ(WritesTo(t, 0x0008), (std::vector<uint32_t>{0u, 0u, 0u}));
    EXPECT_EQ(WritesTo(t, 0x000C), (std::vector<uint32_t>{62500u, 62500u, 62500u}));
    EXPECT_EQ(GlobalNbWR, wr + 1) << "only the sync node's write expects a reply";
    EXPECT_EQ(b->syncFlag, 1);
    EXPECT_EQ(velumeric_programSyncSlaveReconfigIO(ms[1], 0.001), -1) << "the board holds the synchronisation";
    FcnPtrs* f = vesystem_getFcnPtrs(ms[0]);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->slot[33], reinterpret_cast<void*>(velumeric_programSyncReconfigIO));
    EXPECT_EQ(f->slot[43], reinterpret_cast<void*>(velumeric_recvSyncMedia));
    for (auto* m : ms) velumeric_closeModule(m);
    for (auto* d : ds) free(d);
}

}  // namespace

namespace {

TEST_F(LumericModules, TextRequestsAndResponsesOfAModule) {
    Chain(2);
    int code = 0;
    moduleData* d = Described("t", 1, 0);
    velumericModule* m = vesystem_registerCtrl(d, &code);
    ASSERT_TRUE(m);
    EXPECT_EQ(velumeric_writeRequestChar(m, "10", "1 2 3"), 1);
    EXPECT_EQ(velumeric_writeResponseChar(m, "10"), 1);
    EXPECT_EQ(velumeric_writeRequestChar(m, "10", "1"), 1);
    // The module does answer, but for address 0x10, while this call expects 0x11: the address in
    // the acknowledgement is compared and not merely its arrival.
    EXPECT_EQ(velumeric_writeResponseChar(m, "11"), -1) << "the acknowledgement of another address";
    // Room for 256 words at up to nine characters each: eight hexadecimal digits and a blank.
    char text[9 * 256] = {};
    int len = 0;
    EXPECT_EQ(velumeric_readRequestChar(m, "20", 3), 1);
    EXPECT_EQ(velumeric_readResponseChar(m, "20", text, &len), 1);
    // The simulated module returns the address of each word as its data, so a read of three words
    // from 0x20 gives 20, 21 and 22.
    EXPECT_STREQ(text, "20 21 22");
    EXPECT_EQ(len, 8);
    EXPECT_EQ(velumeric_readResponseChar(m, "20", text, &len), -1) << "nothing more came";
    EXPECT_EQ(velumeric_readRequestChar(m, "20", 256), -1) << "the size field holds 255";
    std::string many;
    for (int i = 0; i < 256; i++) many += "1 ";
    // The product id decides the longest message. 256 words and their header are 1028 bytes, above
    // the 1016 that product 7 allows, so with that product the length alone would refuse them. At
    // 4088 bytes the length is no obstacle, and what refuses the write is the 255 words a header
    // can count.
    d->productMajor = 0;  // a module without a product id takes 4088 bytes
    PlatLumericTraceStart(100);
    EXPECT_EQ(velumeric_writeRequestChar(m, "10", many.c_str()), -1);
    d->productMajor = 7;
    EXPECT_TRUE(WritesTo(Trace(), VELUMERIC_REG_HEADER).empty()) << "nothing sent";

    uint32_t w[8] = {};
    // The limit is in bytes: 16 bytes are four words, and the fifth number in the text is left
    // out. Two blanks in a row count as one separator.
    EXPECT_EQ(velumeric_prepareData("1 ff  12345678 9 a", w, 16), 4) << "the byte limit holds 4 words";
    EXPECT_EQ(w[2], 0x12345678u);
    EXPECT_EQ(w[3], 9u);
    // Each word is set right-aligned in eight columns with a blank between them: 8 + 1 + 8 = 17
    // characters for two words.
    EXPECT_EQ(velumeric_extractData8b(text, w, 2), 17);
    EXPECT_STREQ(text, "       1       ff");
    m->data->descriptor = 9;  // the module echoes
    EXPECT_EQ(velumeric_compMessage(m, "12345678 9abcdef0", 1), 1);
    EXPECT_EQ(velumeric_sendMessageByte(m, "f1 32 41"), 1);
    EXPECT_EQ(velumeric_recvMessageByte(m, text, &len), 1);
    EXPECT_STREQ(text, "f1 32 41");
    // With the module silent the same comparison as before fails, so the success above came from a
    // real reply.
    PlatLumericChainSilent(models_[0], 0, 1);
    EXPECT_EQ(velumeric_compMessage(m, "12345678 9abcdef0", 1), -1) << "no reply";
    velumeric_closeModule(m);
    free(d);
}

// The far host's request goes out before the handshake starts: the
// handshake looks for it only for a while (100 polls of 2 ms), which a test
// held up between the handshake's request and its own would outlast.
TEST_F(Lumeric, TheHostHandshakeAnswersTheFarHostsRequest) {
    ASSERT_TRUE(Add(0x10, 1, 9, {cable_}));
    ASSERT_TRUE(Add(0x10, 0, 5, {cable_}));
    ASSERT_EQ(vesystem_getBoards(1, &count_, boards_), 1);
    ASSERT_TRUE(Rx() && Tx());
    EXPECT_EQ(velumeric_bdSend(Tx(), 0, 0, nullptr, 0, 7), 1);  // the far host's request
    std::atomic<int> result{0};
    // The handshake blocks until it has seen the far host's request, so it runs on its own thread
    // while the test plays the far host.
    std::thread rx([&] { result = velumeric_initCommunication(Rx()); });
    uint32_t buf[VELUMERIC_RECV_BUFFER_WORDS];
    // the next descriptor-7 packet, past the identification requests of the enumeration
    auto next7 = [&] {
        // Takes up to ten packets and skips those with another descriptor; bits 12 to 17 of the
        // header hold it. After ten packets or time-outs without a match it gives up with false.
        for (int i = 0; i < 10; i++) {
            int status = 0;
            velumeric_bdTimeRecvPolling(Tx(), 0, 1000, buf, &status);
            if (status == 1 && ((buf[1] >> 12) & 0x3Fu) == 7u) return true;
        }
        return false;
    };
    EXPECT_TRUE(next7()) << "the request";
    EXPECT_TRUE(next7()) << "the answer";
    rx.join();
    EXPECT_EQ(result.load(), 1);
}

}  // namespace

namespace {

// Rx's port-0 DMA ring of 8192 words with the board's interrupts on; the
// board callback records each entry's first word in firsts. Null when the
// ring was not set up.
uint8_t* RecordingDmaRing(bdStruct* rx, std::vector<uint32_t>* firsts) {
    velumeric_setBoardRecvCB(
        rx,
        [](int count, const uint32_t* data, void* user) {
            static_cast<std::vector<uint32_t>*>(user)->push_back(count > 0 ? data[0] : 0);
            return 1;
        },
        firsts);
    uint8_t* ring = nullptr;
    VeNtoMedia* media = nullptr;
    // Both the return value and the event are checked: without an event the set-up ran in polling
    // or QZR mode, and the receive loop these tests are about could not wait on it.
    if (velumeric_bdDmaInit(rx, 0, 8192, &ring, &media) != 1 || !media) return nullptr;
    EXPECT_EQ(velumeric_enableIRQForBoard(rx), 1);
    return ring;
}

// The DMA loop goes at most once round the ring per status, and per call:
// a board that has written more entries than the ring holds before the loop
// ran (its status announces 255), and left the entries of its last time
// round ready, has each entry taken once; and a board whose status stays
// stuck announcing entries does not hold the loop.
TEST_F(Lumeric, TheDmaLoopGoesRoundTheRingOnceForAnOverrunOrAStuckStatus) {
    Pair();
    std::vector<uint32_t> firsts;
    uint8_t* ring = RecordingDmaRing(Rx(), &firsts);
    ASSERT_TRUE(ring);
    auto entries = [&](unsigned long n) {
        uint64_t end = PlatNowNs() + 10000000000ull;
        while (PlatLumericDmaEntries(models_[1]) < n && PlatNowNs() < end) PlatSleepMs(1);
        return PlatLumericDmaEntries(models_[1]);
    };
    // Works on a sorted copy, in which equal values stand side by side, so that firsts keeps the
    // order of arrival.
    auto distinct = [&]() {
        std::vector<uint32_t> v = firsts;
        std::sort(v.begin(), v.end());
        return std::adjacent_find(v.begin(), v.end()) == v.end();
    };
    // 300 entries of 412 bytes while the board's DMA interrupt is off: 70 fit
    // in the 32 KB ring, the rest overwrite them; the 301st raises the
    // interrupt with 255 announced
    std::vector<uint32_t> words(100);
    // With the port's source off the board goes on writing entries but raises no interrupt, so
    // nothing is read until all 300 are in.
    ASSERT_EQ(velumeric_bdEnableRecvIrq(Rx(), 0, 0), 1);
    for (uint32_t i = 1; i <= 300; i++) {
        // The number of the packet is its first word and is what the callback records, so an entry
        // taken twice shows as the same number twice.
        words[0] = i;
        ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, words.data(), 100), 1);
    }
    ASSERT_EQ(entries(300), 300u);
    ASSERT_EQ(velumeric_enableIRQForBoard(Rx()), 1);  // on again, the status as it stands
    words[0] = 301;
    ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, words.data(), 100), 1);
    // Entries are 8 + 4 x 101 = 412 bytes, and 70 of them start in one round, the last at 69 x 412
    // = 28428. Packet 301 is therefore the 21st of its round, at 20 x 412, and the place after it
    // is 21 x 412.
    ASSERT_EQ(entries(301), 301u);
    // the entry after the newest (21 x 412 bytes in) as its last time round left it
    reinterpret_cast<uint32_t*>(ring + 21 * 412)[1] = 0x80000000u | 101u << 2;
    velumeric_bdDmaRecv(Rx(), 1000);
    EXPECT_FALSE(firsts.empty());
    // 70 is one full round. More than that would mean that the loop had gone past its starting
    // point and on to entries it had already taken.
    EXPECT_LE(firsts.size(), 70u);
    EXPECT_TRUE(distinct()) << "an entry taken twice";

    // a status stuck announcing one entry more, for ever
    firsts.clear();
    // From here on the board's status announces an entry whatever the driver has taken, so a loop
    // that ran until the status was clear would never end.
    PlatLumericStatusStuck(models_[1], 0x00018000u);
    words[0] = 302;
    ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, words.data(), 100), 1);
    ASSERT_EQ(entries(302), 302u);
    // The receive runs on a second thread, so that a loop without end can be noticed after 20 s.
    auto loop = std::async(std::launch::async, [&] { return velumeric_bdDmaRecv(Rx(), 1000); });
    if (loop.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the DMA loop did not end";
        // The process is left at once: the future of std::async waits in its destructor for its
        // thread, so returning from the test would hang on the very loop that did not end.
        std::_Exit(1);
    }
    PlatLumericStatusStuck(models_[1], 0);
    EXPECT_LE(firsts.size(), 70u);
    EXPECT_TRUE(distinct()) << "an entry taken twice";
}

TEST_F(Lumeric, AnAnnouncedEntryThatNeverCompletesIsGivenUpAfter10msAndTheNextArrives) {
    Pair();
    std::vector<uint32_t> firsts;
    uint8_t* ring = RecordingDmaRing(Rx(), &firsts);
    ASSERT_TRUE(ring);
    auto entries = [&](unsigned long n) {
        uint64_t end = PlatNowNs() + 20000000000ull;
        while (PlatLumericDmaEntries(models_[1]) < n && PlatNowNs() < end) PlatSleepMs(1);
        return PlatLumericDmaEntries(models_[1]);
    };
    uint32_t w[2] = {0x51, 0x52};
    // The next entry is announced by the board but never gets its ready bit, so the driver sees
    // that something came and waits for it in vain.
    PlatLumericIncompleteNext(models_[1]);
    ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, w, 1), 1);
    ASSERT_EQ(entries(1), 1u);
    uint64_t t0 = PlatNowNs();
    // The 30 s allowed here are far above the 10 ms given to an entry and above the upper limit
    // checked below, so a return in time shows that the entry's own limit ended the wait.
    velumeric_bdDmaRecv(Rx(), 30000);
    uint64_t took = PlatNowNs() - t0;
    EXPECT_TRUE(firsts.empty());
    EXPECT_GE(took, 10000000u) << "the entry had its 10 ms";
    EXPECT_LT(took, 10000000u + kEndsNs) << "and no more: not the receive's 30 s";
    uint32_t pos = 0, dma = 0;
    velumericModule m = {};
    moduleData md = {};
    m.board = Rx();
    m.data = &md;
    EXPECT_GE(velumeric_getDmaPos(&m, &pos, &dma), 0);
    // One result is an offset in the ring and the other an address as the board sees it. Less the
    // ring's physical start, the two must agree.
    EXPECT_EQ(dma - Rx()->data->port[0].dmaBuffer->paddr, pos) << "resynchronised on the position register";
    md.port = 1;
    EXPECT_EQ(velumeric_getDmaPos(&m, &pos, &dma), -1) << "not port 0";
    ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, w + 1, 1), 1);
    ASSERT_EQ(entries(2), 2u);
    uint64_t end = PlatNowNs() + 20000000000ull;
    while (firsts.empty() && PlatNowNs() < end) velumeric_bdDmaRecv(Rx(), 100);
    EXPECT_EQ(firsts, (std::vector<uint32_t>{0x52u}));
}

}  // namespace

namespace {

// A clock that stands still except when someone sleeps, and then jumps by exactly the time asked
// for. A wait of many seconds passes at once and can be measured exactly.
std::atomic<uint64_t> gFakeNs{1000000000ull};
uint64_t FakeNow() { return gFakeNs.load(); }
void FakeSleep(uint64_t ns) { gFakeNs.fetch_add(ns); }
const PlatClockOps kFakeClock = {FakeNow, FakeNow, FakeSleep};

// A creator that holds the name and the memory but never sets the
// enumeration-done byte: the others give up after 10 s of the clock.
TEST(VesystemSharedEnumeration, ACreatorThatNeverFinishesIsWaitedFor10Seconds) {
    setenv("VELUMERIC_SHARE_MEM", "1", 1);
    // Holding the name makes the driver take the part of the second process: it opens the memory
    // and waits for the byte instead of enumerating.
    name_attach_t* holder = name_attach(nullptr, "Xelo/velumeric", 0);
    ASSERT_TRUE(holder);
    int fd = -1;
    void* mem = XeloShMemInit("velumeric", VESYSTEM_SHARED_SIZE, &fd, 1);
    ASSERT_NE(mem, XELO_SHMEM_FAILED);
    // The clock is replaced only around the two calls, and the real one is back before the first
    // check, so a failure cannot leave the later tests on a clock that stands still.
    PlatSetClock(&kFakeClock);
    uint64_t t0 = FakeNow();
    int count = 7;
    int r = vesystem_getBoards(1, &count, nullptr);
    uint64_t waited = FakeNow() - t0;
    t0 = FakeNow();
    // The failed first call must not leave the driver believing that it has enumerated: the second
    // one waits its full 10 s again and fails again.
    int again = vesystem_getBoards(1, &count, nullptr);
    uint64_t waitedAgain = FakeNow() - t0;
    PlatSetClock(nullptr);
    EXPECT_EQ(r, -1);
    EXPECT_GE(waited, 10000000000ull);
    EXPECT_LT(waited, 10300000000ull);
    EXPECT_EQ(again, -1) << "a second call is no success";
    EXPECT_GE(waitedAgain, 10000000000ull);
    munmap(mem, VESYSTEM_SHARED_SIZE);
    close(fd);
    name_detach(holder, 0);
    shm_unlink("/velumeric");
    unsetenv("VELUMERIC_SHARE_MEM");
}

}  // namespace

namespace {

TEST_F(Lumeric, TheResetSwitchPulsesBit1OfEachPort) {
    ASSERT_TRUE(Add(0x10, 0, 5, {cable_}));
    setenv("VELUMERIC_DORESET", "1", 1);
    PlatLumericTraceStart(1000);
    // The result is kept and the switch removed before the check, so that a failure here does not
    // leave the reset switched on for the tests that follow.
    int r = vesystem_getBoards(1, &count_, boards_);
    unsetenv("VELUMERIC_DORESET");
    ASSERT_EQ(r, 1);
    auto control = WritesTo(Trace(), VELUMERIC_REG_CONTROL);
    ASSERT_GE(control.size(), 2u);
    // The port is put into loopback for the length of the pulse. The first write sets the reset
    // bit with it, the second takes the reset bit away again, and the one after that leaves
    // loopback.
    EXPECT_EQ(control[0], VELUMERIC_CTL_LOOPBACK | VELUMERIC_CTL_FIFO_RESET);
    EXPECT_EQ(control[1], VELUMERIC_CTL_LOOPBACK);
    EXPECT_EQ(control[2] & VELUMERIC_CTL_LOOPBACK, 0u) << "the bit is pulsed";
}

}  // namespace

// ---- What attaching a module to its board reports ------------------------------------------
namespace {

// Adds the driver's printed text to the fixture. The print memory is set up for each test, the
// print level is 3, and Printed empties it, so a test calls Printed once to throw away what came
// before and again to read what its own step printed.
class LumericAttach : public LumericModules {
protected:
    SystemControlMemory* mem_ = nullptr;
    int fd_ = -1;
    std::string seen_;
    void SetUp() override {
        LumericModules::SetUp();
        // The process id is part of the name, so test programs running at the same time do not
        // read each other's text.
        std::string name = "VE_TR_SYS_lumattach_" + std::to_string(getpid());
        ASSERT_EQ(XeloSystemCtrl_Init(name.c_str(), &mem_, &fd_, 1000), 0);
        global_print_level = 3;
    }
    void TearDown() override {
        global_print_level = 4;
        unsetenv("VELUMERIC_SHARE_MEM");
        XeloSystemCtrl_Stop(&mem_, &fd_);
        LumericModules::TearDown();
    }
    // The text printed since the last call.
    std::string Printed() {
        // Takes the waiting slots one after another until there are none. The text is added by its
        // length, not up to a zero byte. The swap leaves seen_ empty, so the next call returns
        // only what was printed after this one.
        for (SystemRequestSlot* s = XeloSystemCtrl_NextStartupSlot(); s; s = XeloSystemCtrl_NextStartupSlot()) {
            int len = 0;
            const char* text = XeloSystemCtrl_SlotText(s, &len);
            if (text) seen_.append(text, size_t(len));
        }
        std::string out;
        out.swap(seen_);
        return out;
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        // Continues after the end of each match, so matches that overlap count once.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
        return n;
    }
};

std::atomic<int> gSleepsLeft{0};
std::atomic<uint64_t> gAttachNs{1000000000ull};
uint8_t* gDoneByte = nullptr;
uint64_t AttachNow() { return gAttachNs.load(); }
// Each sleep advances the clock; the last one allowed sets the enumeration-done byte.
void AttachSleep(uint64_t ns) {
    gAttachNs.fetch_add(ns);
    // fetch_sub returns the value before the subtraction, so 1 means that this was the last sleep
    // allowed. Later sleeps make the counter negative and do nothing more than move the clock.
    if (gSleepsLeft.fetch_sub(1) == 1 && gDoneByte) std::atomic_ref<uint8_t>(*gDoneByte).store(1);
}
const PlatClockOps kAttachClock = {AttachNow, AttachNow, AttachSleep};

// Another process holds the name: the segment that cannot be opened, the one
// that cannot be created, and the millisecond wait for the enumeration.
TEST_F(LumericAttach, SharedEnumerationFailuresAndTheWaitForTheOtherProcessAreReported) {
    // Three stages follow, all with the same handle: the name is held but there is no memory, the
    // memory exists while the name is free, and both exist so that the driver waits.
    setenv("VELUMERIC_SHARE_MEM", "1", 1);
    int code = 0;
    name_attach_t* holder = name_attach(nullptr, "Xelo/velumeric", 0);
    ASSERT_TRUE(holder);
    moduleData* a = Described("a", 1, 0);
    velumericModule* ma = vesystem_createModuleHandle(a);
    EXPECT_EQ(vesystem_attachToBoard(ma), -1);
    std::string out = Printed();
    EXPECT_NE(out.find("share memory deja initialise par un autre"), std::string::npos) << out;
    size_t detach = out.find("name_detach"), error = out.find("share memory error");
    ASSERT_NE(detach, std::string::npos) << out;
    ASSERT_NE(error, std::string::npos) << out;
    EXPECT_LT(detach, error) << out;
    EXPECT_NE(out.find("Board Enumeration failed"), std::string::npos) << out;
    moduleData* b = Described("b", 1, 0);
    // The same failure through the registration: the caller gets null and code -3, and the memory
    // error is printed once, not once per attempt inside the call.
    EXPECT_EQ(vesystem_registerCtrl(b, &code), nullptr);
    EXPECT_EQ(code, -3);
    free(b);
    EXPECT_EQ(Count(Printed(), "share memory error"), 1u);

    // the name is free but the segment exists and its creator still holds it
    name_detach(holder, 0);
    // The test creates the segment itself and keeps it, so the driver gets the name but cannot
    // create its memory, and it stops before it looks for boards.
    int fd = -1;
    void* mem = XeloShMemInit("velumeric", VESYSTEM_SHARED_SIZE, &fd, 1);
    ASSERT_NE(mem, XELO_SHMEM_FAILED);
    EXPECT_EQ(vesystem_attachToBoard(ma), -1);
    out = Printed();
    EXPECT_NE(out.find("share memory error"), std::string::npos) << out;
    EXPECT_EQ(out.find("name_detach"), std::string::npos) << "only the opener prints it: " << out;
    EXPECT_EQ(out.find("Looking for Single-Port VELUMERIC boards"), std::string::npos) << out;
    EXPECT_NE(out.find("Board Enumeration failed"), std::string::npos) << out;

    // the name held again: this process waits for the enumeration-done byte
    holder = name_attach(nullptr, "Xelo/velumeric", 0);
    ASSERT_TRUE(holder);
    // The byte in the shared memory by which the enumerating process reports that it is done. The
    // fake clock sets it on the fifth sleep, so the driver waits five times one millisecond,
    // 5,000,000 ns, and prints its message each time.
    gDoneByte = static_cast<uint8_t*>(mem) + VESYSTEM_SHARED_DONE;
    gSleepsLeft = 5;
    PlatSetClock(&kAttachClock);
    uint64_t t0 = AttachNow();
    int r = vesystem_attachToBoard(ma);
    uint64_t waited = AttachNow() - t0;
    PlatSetClock(nullptr);
    gDoneByte = nullptr;
    out = Printed();
    EXPECT_EQ(r, -1) << "enumerated by the other, no board of its own";
    EXPECT_EQ(Count(out, "attend la creation de la share mem"), 5u) << out;
    EXPECT_EQ(waited, 5000000u) << "one message each millisecond";
    // Both outcomes return -1, but for different reasons: here the enumeration succeeded and this
    // process simply has no board at index 0, so the line about a failed enumeration must be
    // missing.
    EXPECT_EQ(out.find("Board Enumeration failed"), std::string::npos) << out;
    EXPECT_NE(out.find("No board found with board index (0)"), std::string::npos) << out;
    munmap(mem, VESYSTEM_SHARED_SIZE);
    close(fd);
    shm_unlink("/velumeric");
    name_detach(holder, 0);
    free(a);
}

// The process that gets the name enumerates; a module of another board type,
// or a board of another type at the module's index, is refused.
// The line that holds text in printed (empty when none).
std::string LineOf(const std::string& printed, const std::string& text) {
    const size_t at = printed.find(text);
    if (at == std::string::npos) return "";
    const size_t from = printed.rfind('\n', at), to = printed.find('\n', at);
    const size_t begin = from == std::string::npos ? 0 : from + 1;
    return printed.substr(begin, (to == std::string::npos ? printed.size() : to) - begin);
}

// A damaged packet polled by the module's receive is the error "CRC error
// H:%x C:%x"; polled by the board's, the information "CRC error".
TEST_F(LumericAttach, ADamagedPacketIsAnErrorToTheModulesPollAndInformationToTheBoards) {
    Pair(0x10);
    // Two packets are damaged, one for each pass of the loop: the board's poll takes the first and
    // the module's poll the second.
    PlatLumericCrcNext(models_[1], 0, 2);
    velumericModule* m = Module(3);
    m->board = Rx();
    Printed();
    for (int module = 0; module < 2; module++) {
        SCOPED_TRACE(module ? "module" : "board");
        uint32_t w = 5;
        ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, &w, 1), 1);
        // Both polls get a limit of 0 and look once, so the packet must already be in the FIFO.
        const uint64_t end = PlatNowNs() + 20000000000ull;
        while (((VeRead32(Rx()->data->port[0].statusReg) >> 20) & 0xF) == 0 && PlatNowNs() < end) PlatSleepMs(1);
        int status = 0, count = -1;
        uint32_t buf[VELUMERIC_RECV_BUFFER_WORDS];
        if (module) ASSERT_EQ(velumeric_timeRecvPolling(m, 0, buf, &count, &status), 1);
        else ASSERT_EQ(velumeric_bdTimeRecvPolling(Rx(), 0, 0, buf, &status), 1);
        EXPECT_EQ(status, -1);
        const std::string out = Printed();
        const std::string line = LineOf(out, "CRC error");
        if (module) {
            EXPECT_NE(line.find("ERROR:   "), std::string::npos) << out;
            EXPECT_NE(line.find("CRC error H:"), std::string::npos) << out;
        } else {
            EXPECT_NE(line, "") << out;
            EXPECT_EQ(line.find("ERROR:"), std::string::npos) << out;
            EXPECT_EQ(line.find("CRC error H:"), std::string::npos) << out;
        }
    }
    free(m->data);
    free(m);
}

// A descriptor creator that refuses a zero node, chassis or product says so
// with the information prefix.
TEST_F(LumericAttach, AZeroNodeChassisOrProductIsRefusedWithAnInformationLine) {
    Printed();
    EXPECT_EQ(vesystem_createNLumericCtrlDesc("n", "blk", 0, 0, 0, 7, nullptr, nullptr), nullptr);
    EXPECT_EQ(vesystem_createTQWLumericCtrlDesc("t", "blk", 0, 6, 7, nullptr, nullptr), nullptr);
    EXPECT_EQ(vesystem_createTQWpLumericCtrlDesc("q", "blk", 0, nullptr, nullptr), nullptr);
    const std::string out = Printed();
    for (const char* what : {"Node ID", "Chassis ID", "Product ID"}) {
        // Each refusal must print its line, and the line must carry neither the error nor the
        // warning prefix.
        SCOPED_TRACE(what);
        const std::string line = LineOf(out, std::string(what) + " must be different from 0");
        EXPECT_NE(line, "") << out;
        EXPECT_EQ(line.find("ERROR:"), std::string::npos) << line;
        EXPECT_EQ(line.find("WARNING:"), std::string::npos) << line;
    }
}

TEST_F(LumericAttach, TheNameHolderLooksForBoardsAndBoardTypesMustMatch) {
    setenv("VELUMERIC_SHARE_MEM", "1", 1);
    setenv("VELUMERIC_POLLING", "1", 1);
    ASSERT_TRUE(Add(0x10, 0, 5, {"chain:2"}));
    moduleData* a = Described("a", 1, 0);
    velumericModule* ma = vesystem_createModuleHandle(a);
    ASSERT_EQ(vesystem_attachToBoard(ma), 1);
    std::string out = Printed();
    size_t looking = out.find("Looking for Single-Port VELUMERIC boards"), found = out.find("Board found (0xeddd 0x0010 0)");
    ASSERT_NE(looking, std::string::npos) << out;
    ASSERT_NE(found, std::string::npos) << out;
    EXPECT_LT(looking, found) << "printed before enumerating: " << out;

    // A type the driver does not know makes the enumeration itself fail. A known type that differs
    // from the board's is refused after it, and the message gives the board's type first and the
    // handle's second.
    struct Case {
        int moduleType, boardType;
        const char* message;
        bool enumerationFails;
    } cases[] = {
        {2, 1, "Unknown board type (2)", true},
        {0, 1, "Unknown board type (0)", true},
        {1, 3, "Board type does not match handle's (3 - 1)", false},
    };
    for (const auto& c : cases) {
        moduleData* d = Described("x", 2, 0);
        d->boardType = c.moduleType;
        // The board's type is changed for one attempt and put back at once, since the module
        // attached above still uses this board.
        vesystemEnum.boards[0].boardType = c.boardType;
        velumericModule* m = vesystem_createModuleHandle(d);
        EXPECT_EQ(vesystem_attachToBoard(m), -1) << c.message;
        vesystemEnum.boards[0].boardType = 1;
        out = Printed();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(out.find("Board Enumeration failed") != std::string::npos, c.enumerationFails) << out;
        EXPECT_EQ(m->found, 0) << c.message;
        // Still the one module attached at the start: a refused one is not counted, or the board
        // would not be closed with its last module.
        EXPECT_EQ(vesystemEnum.boards[0].modulesInUse, 1) << c.message;
        // The attempt may already have put the handle into a list, so it is taken out before its
        // memory is freed.
        if (m->element) VeListRemove(m->element);
        free(m);
        free(d);
    }
    EXPECT_EQ(velumeric_closeModule(ma), 1);
    free(a);
}

// A status reply that stays away: the third silent tick of the watchdog
// counts one time-out and posts the board's synchronisation event, and only
// the board's synchronisation node posts it and clears the pending word. The
// ticks are called here as the receive loop calls them, once per second.
TEST_F(LumericAttach, TheWatchdogPostsTheSynchronisationOnceAndOnlyForTheBoardsSyncNode) {
    Chain(3);
    int code = 0;
    std::vector<moduleData*> ds;
    std::vector<velumericModule*> ms;
    for (int node = 1; node <= 3; node++) {
        ds.push_back(Described(("w" + std::to_string(node)).c_str(), node, 0));
        ms.push_back(vesystem_registerCtrl(ds.back(), &code));
        ASSERT_TRUE(ms.back());
    }
    bdStruct* b = ms[0]->board;
    ASSERT_EQ(vesystem_reserveSync(ms[2]), 1);
    ASSERT_EQ(vesystem_getSyncStatus(ms[2]), 1);
    ASSERT_EQ(b->syncNode, 3);
    ASSERT_TRUE(b->syncMedia);
    Printed();
    // Takes out the pulses that are waiting and counts them, without blocking. The limit of ten
    // ends the loop even if pulses kept coming.
    auto pulses = [&] {
        int n = 0;
        while (n < 10 && VeMsgCheckMedia(b->syncMedia, 0) == 0) n++;
        return n;
    };

    // The board's synchronisation node.
    velumericModule* sync = ms[2];
    // Marks a status reply as outstanding, which is what makes a tick count as silent. No reply
    // will come, since none was requested from the module.
    b->statusReplyPending = 1;
    for (int tick = 1; tick <= 2; tick++) {
        EXPECT_EQ(velumeric_tqw_timer_callback(sync), 1);
        EXPECT_EQ(b->silentTicks, tick);
        EXPECT_EQ(b->syncStatus, 1);
    }
    EXPECT_EQ(pulses(), 0) << "nothing is posted before the third silent tick";
    EXPECT_EQ(velumeric_tqw_timer_callback(sync), 1);
    EXPECT_EQ(sync->timeouts, 1);
    EXPECT_EQ(b->syncStatus, -1);
    EXPECT_EQ(b->silentTicks, 0) << "the post clears the silent ticks";
    EXPECT_EQ(b->statusReplyPending, 0) << "and the pending word";
    // Four more ticks, more than the three that make a time-out. With the pending word cleared
    // they do not count as silent, so there is neither a second pulse nor a second time-out.
    for (int tick = 0; tick < 4; tick++) EXPECT_EQ(velumeric_tqw_timer_callback(sync), 1);
    EXPECT_EQ(pulses(), 1) << "one post, none in the seconds after it";
    EXPECT_EQ(sync->timeouts, 1) << "one time-out";
    EXPECT_EQ(b->silentTicks, 0);
    std::string out = Printed();
    EXPECT_EQ(Count(out, " watchdog IRQ ("), 1u) << out;
    EXPECT_NE(out.find(" watchdog IRQ (3)"), std::string::npos) << out;

    // A module that is not the board's synchronisation node: its third
    // silent tick counts a time-out too, posts nothing and leaves the pending
    // word set, so it counts again from 0.
    velumericModule* other = ms[0];
    // The same silence seen by node 1. The time-out is counted for that module alone, and the
    // silent ticks go back to 0 so that the count begins anew; the pending word stays, because the
    // reply belongs to node 3.
    b->statusReplyPending = 1;
    for (int tick = 0; tick < 3; tick++) EXPECT_EQ(velumeric_tqw_timer_callback(other), 1);
    EXPECT_EQ(other->timeouts, 1);
    EXPECT_EQ(b->syncStatus, -1);
    EXPECT_EQ(b->silentTicks, 0);
    EXPECT_EQ(b->statusReplyPending, 1);
    EXPECT_EQ(pulses(), 0) << "not the synchronisation's node: no post";
    // A fourth tick shows that the counting has begun again: one silent tick, and the board's
    // status back at 1.
    EXPECT_EQ(velumeric_tqw_timer_callback(other), 1);
    EXPECT_EQ(b->silentTicks, 1);
    EXPECT_EQ(b->syncStatus, 1);
    EXPECT_EQ(sync->timeouts, 1) << "the other module's ticks count nothing for the sync node";
    for (auto* m : ms) velumeric_closeModule(m);
    for (auto* d : ds) free(d);
}

}  // namespace

// ---- The register trace switch ----------------------------------------------------------
namespace {

// The enumeration finds modules by echo, so it polls no port: a traced poll
// prints a line for every status read and floods the print ring.
class LumericTrace : public LumericAttach {
protected:
    // The variables are set before the base fixture and before any board is added, so that the
    // enumeration already runs with them.
    void SetUp() override {
        setenv("VELUMERIC_DOTRACE", "1", 1);
        setenv("VELUMERIC_FINDMODE_ECHO", "1", 1);
        LumericAttach::SetUp();
    }
    void TearDown() override {
        unsetenv("VELUMERIC_DOTRACE");
        unsetenv("VELUMERIC_FINDMODE_ECHO");
        LumericAttach::TearDown();
    }
};

// Waits (bounded, untraced) until a packet is in the port's input FIFO.
bool PacketWaits(bdStruct* b, int port) {
    // Reads the status register directly and not through the driver, so the waiting itself prints
    // no trace lines.
    uint64_t end = PlatNowNs() + 20000000000ull;
    while (((VeRead32(b->data->port[port].statusReg) >> 20) & 0xFu) == 0)
        if (PlatNowNs() > end) return false;
    return true;
}

// Every register write prints its address and value, in the order the board
// sees them; every read prints the value the board gave.
TEST_F(LumericTrace, EveryRegisterAccessPrintsOneLine) {
    setenv("VELUMERIC_POLLING", "1", 1);
    Pair(0x10);
    std::string enumerated = Printed();
    EXPECT_NE(enumerated.find("set reg "), std::string::npos);
    const std::vector<uint32_t> data = {0x11111111, 0xA5A5, 0xDEADBEEF};
    PlatLumericTraceStart(100);
    ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, data.data(), 3), 1);
    auto writes = Trace();
    std::string sent = Printed();
    std::string expected;
    char line[64];
    // The expected text is built from the accesses the simulated board recorded, so the driver's
    // printout is compared with what really reached the registers, order included.
    for (auto& a : writes) {
        snprintf(line, sizeof line, "set reg %x = %x\n", a.offset, a.value);
        expected += line;
    }
    std::string printedWrites;
    // Copies out the lines about register writes and leaves the rest of the text aside, because
    // reads are traced as well.
    for (size_t at = sent.find("set reg "); at != std::string::npos; at = sent.find("set reg ", at + 1))
        printedWrites += sent.substr(at, sent.find('\n', at) + 1 - at);
    ASSERT_EQ(writes.size(), 5u) << "three data words, the count and the header";
    EXPECT_EQ(printedWrites, expected);

    // the trace goes back on once the packet is there: the receive takes it at its first look
    Rx()->mode->doTrace = 0;
    // The wait comes before the receive, and with the trace off. Polling an empty port with the
    // trace on would print a line for each look and could push out the lines the test is after.
    ASSERT_TRUE(PacketWaits(Rx(), 0));
    Rx()->mode->doTrace = 1;
    ExpectPacket(Rx(), data, 0);
    std::string received = Printed();
    // A read must show the address of each data word, four bytes apart from the data register on,
    // with the value that was sent. The lines may have others between them, so each is looked for
    // by itself.
    for (size_t i = 0; i < data.size(); i++) {
        snprintf(line, sizeof line, "read reg %x , val = %x\n", unsigned(VELUMERIC_REG_DATA + 4 * i), data[i]);
        EXPECT_NE(received.find(line), std::string::npos) << line << received;
    }
    snprintf(line, sizeof line, "read reg %x , val = %x\n", unsigned(VELUMERIC_REG_HEADER), 0x8000u);
    EXPECT_NE(received.find(line), std::string::npos) << received;
}

}  // namespace

// ---- Overflows, the receive thread's start, failed semaphores and timers, trace switches ----
namespace {

// Counts what the board-level receive callback gets.
struct Arrivals {
    std::atomic<int> calls{0};
    // Static, so that it can serve as the callback; the object comes back through user, which must
    // be this struct. It returns 1 like the other callbacks.
    static int Take(int, const uint32_t*, void* user) {
        static_cast<Arrivals*>(user)->calls.fetch_add(1);
        return 1;
    }
    // True when n calls have come, false after 20 s. n is a total since the object was made, so
    // callers add to the count they read before sending.
    bool WaitFor(int n) {
        uint64_t end = PlatNowNs() + 20000000000ull;
        while (calls.load() < n)
            if (PlatNowNs() > end) return false;
            else PlatSleepMs(1);
        return true;
    }
};

// Two boards of the pair whose ports hold nothing (the enumeration's
// identification requests, which each sent the other, emptied away).
class LumericRx : public LumericAttach {
protected:
    void QuietPair(uint16_t receiver) {
        Pair(receiver);
        Quiet();
    }
    void Quiet() {
        // Both ends are reset, since each enumeration left packets at the other board, and the
        // text printed up to here is thrown away last.
        velumeric_resetBoard(Rx(), 0);
        velumeric_resetBoard(Tx(), 0);
        Printed();
    }
    // The printed line that holds what, or "".
    static std::string LineOf(const std::string& out, const std::string& what) {
        size_t at = out.find(what);
        if (at == std::string::npos) return "";
        size_t begin = out.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        return out.substr(begin, out.find('\n', at) - begin);
    }
};

// A full FIFO or queue of port 0 reaches the receive thread with the next
// interrupt: each flag is reported, then all are cleared with 1008.
TEST_F(LumericRx, OverflowsOfPort0AreReportedFlagByFlagAndCleared) {
    QuietPair(0x10);
    Arrivals got;
    velumeric_setBoardRecvCB(Rx(), Arrivals::Take, &got);
    ASSERT_EQ(velumeric_startBoardIrq(Rx()), 1);
    ASSERT_EQ(velumeric_bdEnableRecvIrq(Rx(), 0, 1), 1);
    const char* rxFifo = "(velumeric_CBThread)Error: Reception Fifo is full [24]";  // reception and overflow
    const char* txFifo = "(velumeric_CBThread)Error: Transmission Fifo is full";
    const char* rxQueue = "(velumeric_CBThread)Error: Reception Queue is full";
    const char* txQueue = "(velumeric_CBThread)Error: Transmission Queue is full";
    const char* hpRx = "(velumeric_CBThread)Error: High Priority Reception Queue is full";
    const char* hpTx = "(velumeric_CBThread)Error: High Priority Transmission Queue is full";
    // The flags are bits 4 to 9 of the second status register, so all six together are 0x3F0,
    // which is the 1008 written back to clear them. The expected lines stand in the order in which
    // the thread prints them, and a case without flags expects neither a line nor a write.
    struct Case {
        uint32_t flags;
        std::vector<const char*> lines;  // in the order printed
    } cases[] = {
        {0x3F0, {rxFifo, txFifo, rxQueue, txQueue, hpRx, hpTx}},
        {1u << 7, {rxFifo}},
        {1u << 6, {rxQueue}},
        {1u << 9, {hpRx}},
        {0, {}},
    };
    const char* all[] = {rxFifo, txFifo, rxQueue, txQueue, hpRx, hpTx};
    uint32_t word = 0x5A;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags);
        // The flags are set first and the packet is sent after that: a flag alone raises nothing
        // here, and the thread sees it when the packet's interrupt wakes it.
        PlatLumericOverflow(models_[1], 0, c.flags);
        PlatLumericTraceStart(100);
        int before = got.calls.load();
        ASSERT_EQ(velumeric_bdSend(Tx(), 0, 0, &word, 1, 0), 1);
        ASSERT_TRUE(got.WaitFor(before + 1));
        // the flags go once the thread has reported them
        uint64_t end = PlatNowNs() + 20000000000ull;
        while ((VeRead32(Rx()->data->port[0].statusReg2) & 0x3F0u) && PlatNowNs() < end) PlatSleepMs(1);
        EXPECT_EQ(VeRead32(Rx()->data->port[0].statusReg2) & 0x3F0u, 0u);
        auto t = Trace();
        std::vector<uint32_t> statusWrites = WritesTo(t, VELUMERIC_REG_STATUS1);
        EXPECT_EQ(statusWrites, c.flags ? std::vector<uint32_t>{1008u} : std::vector<uint32_t>{});
        std::string out = Printed();
        size_t at = 0;
        // Each search begins behind the line found before it, so the lines must come in the order
        // given. The loop after this one then checks that each line came exactly as often as
        // expected and that the others did not come at all.
        for (const char* line : c.lines) {
            size_t found = out.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << out;
            at = found + strlen(line);
        }
        for (const char* line : all)
            EXPECT_EQ(Count(out, line), size_t(std::count(c.lines.begin(), c.lines.end(), line))) << line << "\n" << out;
    }
}

// What the receive thread runs on, seen from inside it (the time-base callback).
struct ThreadSeen {
    int policy = -1, priority = -1;
    size_t stackSize = 0, stackPages = 0, residentPages = 0;
};
struct ThreadProbe {
    // The test's request for one look. The callback swaps it with 0, so of the many ticks that
    // arrive one does the work and the others return at once.
    std::atomic<int> want{0};
    ThreadSeen seen;
    VeSem done;
    static int Look(void* arg) {
        ThreadProbe* p = static_cast<ThreadProbe*>(arg);
        if (p->want.exchange(0) == 0) return 1;
        sched_param sp{};
        pthread_getschedparam(pthread_self(), &p->seen.policy, &sp);
        p->seen.priority = sp.sched_priority;
        pthread_attr_t attr;
        void* low = nullptr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &low, &p->seen.stackSize);
            pthread_attr_destroy(&attr);
        }
        // the pages from the stack's bottom up to this frame
        const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
        // mincore needs whole pages, so the bottom is rounded up and the top down. The part
        // counted ends at this frame: what lies above it is in use anyway and would say nothing
        // about whether the stack was committed in advance.
        const uintptr_t bottom = (uintptr_t(low) + page - 1) / page * page;
        const uintptr_t top = uintptr_t(__builtin_frame_address(0)) / page * page;
        // Static, so that the 4096 bytes do not themselves use up the stack that is being
        // measured. There is one byte per page, and a longer stack is not counted at all.
        static unsigned char vec[4096];
        p->seen.stackPages = top > bottom ? (top - bottom) / page : 0;
        p->seen.residentPages = 0;
        if (p->seen.stackPages <= sizeof vec && mincore(reinterpret_cast<void*>(bottom), top - bottom, vec) == 0)
            for (size_t i = 0; i < p->seen.stackPages; i++) p->seen.residentPages += vec[i] & 1;
        // Posted last, when all the fields are filled in; the test reads them after its wait for
        // this semaphore.
        VeSemPost(&p->done);
        return 1;
    }
};

// XELO_SUBSYS_THREAD_STACK: a number is the receive thread's stack (FIFO at
// the creator's priority), 0, a text or a size out of bounds (negative,
// above 64 MiB, past 32 bits; with a warning) the default attributes, unset
// priority 63 on a committed 32000-byte stack. The creator runs round-robin
// at 30, so each branch shows in the policy and priority.
TEST_F(LumericRx, TheReceiveThreadsStackAndPriorityFollowTheStackVariable) {
    QuietPair(0x10);
    size_t defaultStack = 0;
    {
        pthread_attr_t a;
        pthread_attr_init(&a);
        pthread_attr_getstacksize(&a, &defaultStack);
        pthread_attr_destroy(&a);
    }
    // Two of the values are chosen for their limits: 67108865 is one byte above 64 MiB, and
    // 4295167296 is 2^32 + 200000, which cut to 32 bits would pass as a valid 200000. The policies
    // tell the branches apart: a thread with default attributes inherits the creator's round-robin
    // at 30.
    struct Case {
        const char* value;  // null: unset
        int policy, priority;
        size_t stack;
        bool committed;
        const char* message;  // null: none
        bool refused = false;  // the value is warned about
    } cases[] = {
        {"200000", SCHED_FIFO, 30, 200000, false, "Intializing velumeric_CBThread with stack size = 200000"},
        {"0", SCHED_RR, 30, defaultStack, false, "Intializing velumeric_CBThread with default stack size"},
        {"big", SCHED_RR, 30, defaultStack, false, "Intializing velumeric_CBThread with default stack size"},
        {"-200000", SCHED_RR, 30, defaultStack, false, "Intializing velumeric_CBThread with default stack size", true},
        {"67108865", SCHED_RR, 30, defaultStack, false, "Intializing velumeric_CBThread with default stack size", true},
        {"4295167296", SCHED_RR, 30, defaultStack, false, "Intializing velumeric_CBThread with default stack size",
         true},
        {nullptr, SCHED_RR, 63, 32000, true, nullptr},
    };
    static ThreadProbe probe;
    VeSemInit(&probe.done, 0, 0);
    VelumericTimer timer = {ThreadProbe::Look, &probe};
    // The time base calls whatever is registered here on the receive thread, which is how the
    // probe gets to look at the thread from inside. A period of 1 ms keeps the wait for it short.
    Rx()->data->timerRegistration = &timer;
    ASSERT_EQ(velumeric_bdInitTimeBase(Rx(), 0.001f), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            setenv("XELO_SUBSYS_THREAD_STACK", c.value, 1);
        else
            unsetenv("XELO_SUBSYS_THREAD_STACK");
        int started = 0;
        bool realTime = false;
        // The thread is started from a helper with a policy of its own, so that what is inherited
        // is known and the test's main thread keeps its settings.
        std::thread creator([&] {
            sched_param sp{};
            sp.sched_priority = 30;
            realTime = pthread_setschedparam(pthread_self(), SCHED_RR, &sp) == 0;
            ThreadCtl(NTO_TCTL_IO, nullptr);  // the handler's attach needs I/O privilege
            if (realTime) started = velumeric_startBoardIrq(Rx());
        });
        creator.join();
        // Setting a real-time priority needs a privilege that the test may not have; nothing can
        // be checked without it, so the test is skipped.
        if (!realTime) GTEST_SKIP() << "no real-time priority here";
        ASSERT_EQ(started, 1);
        ASSERT_EQ(velumeric_bdEnableTimeBaseIrq(Rx(), 1), 1);
        probe.want = 1;
        ASSERT_EQ(XeloWait(&probe.done, 20000), 0) << "the time base reached the thread";
        EXPECT_EQ(probe.seen.policy, c.policy);
        EXPECT_EQ(probe.seen.priority, c.priority);
        // the library keeps its thread record and TLS at the top of the stack
        EXPECT_GE(probe.seen.stackSize + 16384, c.stack);
        EXPECT_LE(probe.seen.stackSize, c.stack + 4096);
        if (c.committed) {
            EXPECT_GT(probe.seen.stackPages, 0u);
            // On the stack the driver commits in advance all the pages below the probe's frame
            // must be in memory, including those that no call has reached yet.
            EXPECT_EQ(probe.seen.residentPages, probe.seen.stackPages);
        }
        std::string out = Printed();
        EXPECT_EQ(Count(out, "Intializing velumeric_CBThread"), c.message ? 1u : 0u) << out;
        if (c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
        EXPECT_EQ(Count(out, "is not a stack size of 0 to 67108864 bytes: the default stack size is used"),
                  c.refused ? 1u : 0u)
            << out;
        // The thread is stopped after each case, so that the next one starts a new thread with the
        // new setting.
        velumeric_closeBoardIrq(Rx());
    }
    unsetenv("XELO_SUBSYS_THREAD_STACK");
    // The registration points to a local variable of this test, so it is taken back before the
    // test returns.
    Rx()->data->timerRegistration = nullptr;
}

// A receive registration whose semaphore cannot be created is refused with
// the system's answer; the next one is made.
TEST_F(LumericRx, ARegistrationWhoseSemaphoreFailsIsRefusedAndReported) {
    QuietPair(0x10);
    moduleData* d = vesystem_createModuleData(3, 7, 0);
    velumericModule* m = vesystem_createModuleHandle(d);
    m->board = Rx();
    struct Case {
        const char* kind;
        std::function<int()> reg;
        std::function<void*()> held;
        bool error;  // else information
    } cases[] = {
        {"receive", [&] { return velumeric_registerReceiveCB(m, CountReply, nullptr); },
         [&] { return m->recvRegistration; }, true},
        {"high priority", [&] { return velumeric_registerHPReceiveCB(m, nullptr, nullptr, 0); },
         [&] { return m->hpRegistration; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // The next semaphore to be created fails, and just that one. This is why the same
        // registration can be repeated below and must then succeed.
        PlatSemFailNext(1);
        EXPECT_EQ(c.reg(), -1);
        EXPECT_EQ(c.held(), nullptr);
        std::string out = Printed();
        char failed[64];
        snprintf(failed, sizeof failed, "semerror = %d %d", -1, ENOSPC);
        size_t at = out.find(failed), sem = out.find("sem = ");
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_NE(sem, std::string::npos) << out;
        // The line with the system's answer comes before the one about the semaphore. Both must
        // have the same kind: errors for the receive registration, information for the
        // high-priority one, and no warnings for either.
        EXPECT_LT(at, sem) << out;
        for (const char* line : {static_cast<const char*>(failed), "sem = "}) {
            EXPECT_EQ(LineOf(out, line).find(XELO_PREFIX_ERROR) != std::string::npos, c.error) << out;
            EXPECT_EQ(LineOf(out, line).find(XELO_PREFIX_WARNING), std::string::npos) << out;
        }
        EXPECT_EQ(c.reg(), 1) << "the next semaphore is made";
        EXPECT_NE(c.held(), nullptr);
        EXPECT_EQ(Printed().find("semerror"), std::string::npos);
    }
    velumeric_closeModule(m);
    free(d);
}

// A DMA wait whose timer cannot be created says so and waits for the event
// without limit; with its timer it ends at the time-out.
TEST_F(LumericRx, ADmaWaitWithoutItsTimerWarnsAndStillTakesTheEvent) {
    QuietPair(0x1B);
    VeNtoMedia* media = nullptr;
    ASSERT_EQ(velumeric_bdDmaInit(Rx(), 0, 8192, nullptr, &media), 1);
    ASSERT_TRUE(media);
    ASSERT_EQ(velumeric_enableIRQForBoard(Rx()), 1);
    uint32_t word = 7;
    ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, &word, 1), 1);
    uint64_t end = PlatNowNs() + 20000000000ull;
    while (velumeric_getIRQCntForBoard(Rx()) == 0 && PlatNowNs() < end) PlatSleepMs(1);
    // This check protects the receive below: its timer is made to fail, so it waits without a
    // limit and would never return if the event were not there already.
    ASSERT_EQ(velumeric_getIRQCntForBoard(Rx()), 1u) << "the event is there";
    PlatTimerFailNext(1);
    EXPECT_EQ(velumeric_bdDmaRecv(Rx(), 50), 1);
    std::string out = Printed();
    EXPECT_EQ(Count(out, "Unable to attach timer."), 1u) << out;
    EXPECT_NE(LineOf(out, "Unable to attach timer.").find(XELO_PREFIX_WARNING "velumeric_irqlib"), std::string::npos)
        << out;
    // The failure applied to one timer. The second receive has its own again, finds nothing and
    // ends with -1 after its 50 ms.
    EXPECT_EQ(velumeric_bdDmaRecv(Rx(), 50), -1) << "nothing came: the timer ended the wait";
    EXPECT_EQ(Printed().find("Unable to attach timer."), std::string::npos);
}

// The time base's acknowledgement: the value with bit 7 set, written to the
// interrupt status register, which clears the time-base event.
TEST_F(LumericRx, TheTimeBaseEventIsAcknowledgedWithBit7) {
    QuietPair(0x10);
    moduleData* d = vesystem_createModuleData(1, 7, 0);
    velumericModule* m = vesystem_createModuleHandle(d);
    m->board = Rx();
    EXPECT_EQ(velumeric_bdAckTimeBaseIrq(nullptr, 0), -1);
    EXPECT_EQ(velumeric_ackTimeBaseIrq(nullptr, 0), -1);
    ASSERT_EQ(velumeric_bdInitTimeBase(Rx(), 1.0f), 1);
    volatile uint8_t* status = Rx()->data->intStatusReg;
    uint64_t end = PlatNowNs() + 20000000000ull;
    while (!(VeRead32(status) & 0x80u) && PlatNowNs() < end) PlatSleepMs(1);
    // The time base was set to one second, so its event, bit 7 of the interrupt status, takes that
    // long to appear.
    ASSERT_TRUE(VeRead32(status) & 0x80u) << "the time base ran a second";
    PlatLumericTraceStart(10);
    // The value is passed on with bit 7 added: 0x05 is written as 0x85, 0 as 0x80, and 0x80 stays
    // as it is.
    EXPECT_EQ(velumeric_ackTimeBaseIrq(m, 0x05), 1);
    EXPECT_FALSE(VeRead32(status) & 0x80u) << "acknowledged";
    EXPECT_EQ(velumeric_bdAckTimeBaseIrq(Rx(), 0), 1);
    EXPECT_EQ(velumeric_bdAckTimeBaseIrq(Rx(), 0x80), 1);
    EXPECT_EQ(WritesTo(Trace(), VELUMERIC_REG_INTSTATUS), (std::vector<uint32_t>{0x85u, 0x80u, 0x80u}));
    free(m);
    free(d);
}

// The module table slot by slot, as its list gives it: slot 4 empty, every
// other slot its operation.
template <class F>
void* Op(F f) {
    // Turns an operation of any signature into the untyped pointer stored in the table, so the
    // list below can name the functions directly.
    return reinterpret_cast<void*>(f);
}
TEST(VelumericTables, EverySlotOfTheModuleTableHoldsTheOperationOfItsPlace) {
    // A zeroed structure is enough: filling the table touches no hardware, so no board has to be
    // added or closed.
    bdStruct b = {};
    ASSERT_EQ(velumeric_setFcnsPtrs(&b), 1);
    void* const want[53] = {
        Op(velumeric_findModule),
        Op(velumeric_resetModule),
        Op(velumeric_InitModule),
        Op(velumeric_startModule),
        nullptr,
        Op(velumeric_closeModule),
        Op(velumeric_buildWriteRequest),
        Op(velumeric_buildWriteRequest2),
        Op(velumeric_buildReadRequest),
        Op(velumeric_sendRequest),
        Op(velumeric_send),
        Op(velumeric_recv),
        Op(velumeric_timeRecv),
        Op(velumeric_tryRecv),
        Op(velumeric_timeRecvPolling),
        Op(velumeric_HPRecv),
        Op(velumeric_timeHPRecv),
        Op(velumeric_tryHPRecv),
        Op(velumeric_timeHPRecvPolling),
        Op(velumeric_pollLoop),
        Op(velumeric_enableRecvIrq),
        Op(velumeric_enableHPRecvIrq),
        Op(velumeric_enableTimeBaseIrq),
        Op(velumeric_initTimeBase),
        Op(velumeric_registerReceiveCB),
        Op(velumeric_registerTimerCB),
        Op(velumeric_registerHPReceiveCB),
        Op(velumeric_requestStatus),
        Op(velumeric_requestDAQ),
        Op(velumeric_waitResponse),
        Op(velumeric_getBoardFrequency),
        Op(velumeric_programSync),
        Op(velumeric_programSyncSlave),
        Op(velumeric_programSyncReconfigIO),
        Op(velumeric_programSyncSlaveReconfigIO),
        Op(velumeric_buildReadRequestMultiResp),
        Op(velumeric_resetFifos),
        Op(velumeric_updateModeStruct),
        Op(velumeric_flagQZRMode),
        Op(velumeric_programLEDS),
        Op(velumeric_dmaInit),
        Op(velumeric_resetCode1Module),
        Op(velumeric_checkDmaSupport),
        Op(velumeric_recvSyncMedia),
        Op(velumeric_setDescriptor),
        Op(velumeric_getMaxMessageLen),
        Op(velumeric_compMessageByte),
        Op(velumeric_CompMessageWord),
        Op(velumeric_prepareData),
        Op(velumeric_readResponseInBuffer),
        Op(velumeric_readResponseInBufferNoLimit),
        Op(velumeric_processMessage),
        Op(velumeric_processMessageInPolling),
    };
    // Compared by position, because callers reach an operation by its slot number: two entries
    // that changed places would each still be a valid function, but called with the wrong
    // arguments.
    for (int slot = 0; slot < 53; slot++) EXPECT_EQ(b.fcnPtrs.slot[slot], want[slot]) << "slot " << slot;
    EXPECT_EQ(velumeric_setFcnsPtrs(nullptr), -1);
}

TEST(VelumericResponses, BothParsersOfTheModuleTableReadASubpacketAndRefuseAnInvalidCode) {
    bdStruct b = {};
    ASSERT_EQ(velumeric_setFcnsPtrs(&b), 1);
    typedef int (*Parse)(const uint32_t*, int, int*, uint32_t*, uint32_t*, int*);
    EXPECT_EQ(b.fcnPtrs.slot[VELUMERIC_FCN_READ_RESPONSE], reinterpret_cast<void*>(velumeric_readResponseInBuffer));
    EXPECT_EQ(b.fcnPtrs.slot[VELUMERIC_FCN_READ_RESPONSE_NO_LIMIT],
              reinterpret_cast<void*>(velumeric_readResponseInBufferNoLimit));
    // Parsing starts at index 1, so word 0 is not looked at. The header there is access code 3,
    // two words, address 0x100.
    const uint32_t msg[] = {0x11111111u, 3u << 28 | 2u << 20 | 0x100u, 0xAAu, 0xBBu, 12u << 28};
    for (int slot : {VELUMERIC_FCN_READ_RESPONSE, VELUMERIC_FCN_READ_RESPONSE_NO_LIMIT}) {
        SCOPED_TRACE(slot);
        Parse parse = reinterpret_cast<Parse>(b.fcnPtrs.slot[slot]);
        int code = -1, size = -1;
        uint32_t address = 0, data[4] = {};
        // The result is the index of the next subpacket: 1 for the header's place, plus the header
        // itself and its two words, makes 4. The second call goes on from there, finds the access
        // code 12 and returns -1.
        EXPECT_EQ(parse(msg, 1, &code, &address, data, &size), 4);
        EXPECT_EQ(code, 3);
        EXPECT_EQ(address, 0x100u);
        EXPECT_EQ(size, 2);
        EXPECT_EQ(data[0], 0xAAu);
        EXPECT_EQ(data[1], 0xBBu);
        EXPECT_EQ(parse(msg, 4, &code, &address, data, &size), -1) << "access code 12";
    }
}

}  // namespace

namespace {

// Each trace line prints with its switch on and not with it off: the
// register trace, the receive debug switch and the print level. Nothing
// polls a port while the switches are on.
TEST_F(LumericRx, EachTraceLineAppearsOnlyWithItsSwitch) {
    // Board 1 receives on its thread, board 0 through its ring, and board 2 carries two modules,
    // so each switch has a board that exercises its lines.
    ASSERT_TRUE(Add(0x10, 1, 9, {cable_}));
    ASSERT_TRUE(Add(0x1B, 0, 5, {cable_}));
    ASSERT_TRUE(Add(0x10, 2, 10, {"chain:2"}));
    ASSERT_EQ(vesystem_getBoards(1, &count_, boards_), 1);
    ASSERT_EQ(count_, 3);
    bdStruct* chain = boards_[2];
    ASSERT_TRUE(chain);
    Quiet();
    // Tx takes packets in its receive thread, Rx in its DMA ring
    Arrivals got;
    velumeric_setBoardRecvCB(Tx(), Arrivals::Take, &got);
    ASSERT_EQ(velumeric_startBoardIrq(Tx()), 1);
    ASSERT_EQ(velumeric_bdEnableRecvIrq(Tx(), 0, 1), 1);
    ASSERT_EQ(velumeric_bdDmaInit(Rx(), 0, 8192, nullptr, nullptr), 1);
    ASSERT_EQ(velumeric_enableIRQForBoard(Rx()), 1);
    // Sends something to Tx and waits until its callback has been called once more, so the packet
    // has been handled before the switch is turned off again.
    auto toTx = [&](std::function<void()> send) {
        int before = got.calls.load();
        send();
        ASSERT_TRUE(got.WaitFor(before + 1));
    };
    std::vector<moduleData*> modules;
    // Makes a new description for each search, because a search by product writes its result into
    // it. They are collected and freed at the end, while the handles are freed at once.
    auto findByProduct = [&] {
        moduleData* d = Described("p", 0, 2, 2);
        modules.push_back(d);
        velumericModule* m = vesystem_createModuleHandle(d);
        m->board = chain;
        EXPECT_EQ(velumeric_findModule(m), 1);
        free(m);
    };
    // a module's close with and without the machine's shared enumeration
    // (mapped here as a buffer of its layout, two modules counted in it)
    std::vector<uint8_t> shared(VESYSTEM_SHARED_SIZE, 0);
    // Called twice, once with the shared enumeration and once without. The counters begin at 2, so
    // the first close prints the step from 2 to 1 and does not close the board.
    auto closeOne = [&] {
        moduleData* d = Described("c", 1, 0, 2);
        velumericModule* m = vesystem_createModuleHandle(d);
        m->board = chain;
        EXPECT_EQ(velumeric_closeModule(m), 1);
        free(d);
    };
    chain->modulesInUse = 2;
    // The machine-wide number of modules in use is the first 32-bit word of the shared layout; it
    // starts at the same 2 as the board's own count.
    std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(shared.data())).store(2);
    bdMode* mode = Tx()->mode;
    // turn sets the switch, act runs what should print, and lines are pieces of text expected with
    // the switch on and absent with it off. In the first row the bytes 41 42 43 are packed with
    // the first one lowest, hence the word 0x00434241.
    struct Case {
        const char* name;
        std::function<void(bool)> turn;
        std::function<void()> act;
        std::vector<std::string> lines;
    } cases[] = {
        {"register trace: a byte message and the receive thread's reads",
         [&](bool on) { mode->doTrace = on; },
         [&] { toTx([&] { ASSERT_EQ(velumeric_bdSendMessageByte(Rx(), 0, 0, "41 42 43", 0), 1); }); },
         {"numTok = 3", "ucData[0] = 41", "ucData[2] = 43", "data[0] = 0x00434241", "read: reg=0,  val=434241\n"}},
        {"receive debug: a packet of the receive thread",
         [&](bool on) { recvDebug = on; },
         [&] {
             uint32_t w = 0xC0FFEE;
             toTx([&] { ASSERT_EQ(velumeric_bdSend(Rx(), 0, 0, &w, 1, 0), 1); });
         },
         {"packet received for port 0", "head=0,cnt=8", "data[0] = c0ffee"}},
        {"receive debug: an entry of the DMA ring",
         [&](bool on) { recvDebug = on; },
         [&] {
             uint32_t w = 0xBEEF;
             ASSERT_EQ(velumeric_bdHostSend(Tx(), 0, &w, 1), 1);
             EXPECT_EQ(velumeric_bdDmaRecv(Rx(), 20000), 1);
         },
         {"headAndCount.inHeader = 8000", "headAndCount.inCount= 80000008", "data[0] =beef"}},
        {"print level 1: the ports a search by product goes through",
         [&](bool on) { global_print_level = on ? 1 : 2; }, findByProduct, {"nbports=1"}},
        {"print level 3: the poll that ends an identification",
         [&](bool on) { global_print_level = on ? 3 : 4; },
         [&] { EXPECT_EQ(velumeric_requestBIMs(chain, 0, 0), 1); },
         {"Error at ", "R: Data size= 0"}},
        {"shared enumeration: a module's close (the board's last one the second time)",
         [&](bool on) { vesystemShared = on ? shared.data() : nullptr; }, closeOne,
         {"modulesInUse avant decrementation:2", "global modulesInUse avant decrementation:2",
          "modulesInUse decremented = 1", "global modulesInUse apres decrementation:1"}},
    };
    for (const auto& c : cases) {
        // On comes first and off second with the same action, so a line that printed regardless of
        // its switch fails the second pass.
        for (bool on : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (on ? ", on" : ", off"));
            c.turn(on);
            c.act();
            c.turn(false);
            // The cases about the print level change it, and turning them off leaves it at 2 or 4;
            // each pass goes back to the fixture's 3 before the text is read and the next case
            // begins.
            global_print_level = 3;
            std::string out = Printed();
            for (const auto& line : c.lines) EXPECT_EQ(out.find(line) != std::string::npos, on) << line << "\n" << out;
        }
    }
    for (moduleData* d : modules) free(d);
}

}  // namespace
