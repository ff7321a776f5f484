// The Lumeric transport's set-up in process, on simulated boards whose far
// ends belong to another process (commrt_lumeric_far, a board of machine
// beta): identities and the dump, the probe's rounds on an injected clock,
// the port lookup, the refusals of a second claimant and of auto-run through
// the connection layer, the boss's wait for every subsystem of its machine
// with the map and block as an independent reader sees them, malformed and
// unassigned replies, and the message sizes through the controller stand-in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../../../tools/testsupport/xelo_controller.h"
#include "../../../../tools/testsupport/xelo_process.h"
#include "CommRt.h"
#include "XeloBytes.h"
#include "XeloComm.h"
#include "XeloCommUtil.h"
#include "XeloController.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloRtLink.h"
#include "XeloSystemCtrl.h"
#include "commrt_lumeric.h"
#include "plat/clock.h"
#include "plat/kernel.h"
#include "plat/lumeric_model.h"
#include "xelo_startup_messages.h"

namespace {

// MODEL_NAME is set to this buffer in SetUp, so the array has static storage and stays valid from
// one test to the next.
char gModelName[] = "lumerictest";
constexpr uint64_t kOwnGid = 0x000000000100000aull;  // board 0 of 10.0.0.1
constexpr uint64_t kFarGid = 0x000000030200000aull;  // board 3 of 10.0.0.2

// ---- An injected clock: the main thread's sleeps are recorded and pass at once ----
std::atomic<uint64_t> gExtraNs{0};
// SetUp stores the test thread's kernel thread ID here, and FakeSleep compares against it to tell
// the test's sleeps from those of other threads.
pid_t gMainTid = 0;
std::vector<uint32_t> gSleepsMs;
// Called from FakeSleep with the sleep's milliseconds, before the fake clock moves, so what the
// hook does falls inside that sleep. It may hold references to a test's locals and has to be
// cleared before they go out of scope.
std::function<void(uint32_t)> gOnSleep;
// Reads the system clock directly, past any installed clock. Deadlines for waiting on another
// process or thread use it, because a recorded sleep must not make them expire early.
uint64_t RealNs(clockid_t c) {
    timespec t;
    clock_gettime(c, &t);
    return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}
// Real time keeps running underneath the added sleeps, so elapsed times measured on this clock are
// at least the sum of the sleeps and usually a little more. Tests therefore check exact values on
// the recorded sleeps and only lower bounds on the clock.
uint64_t FakeMono(void) { return RealNs(CLOCK_MONOTONIC) + gExtraNs.load(); }
uint64_t FakeReal(void) { return RealNs(CLOCK_REALTIME) + gExtraNs.load(); }
// On the test thread a sleep is recorded, the hook runs, and then the offset grows by the full
// length without any real waiting. The offset is atomic because other threads read the clock; the
// vector and the hook need no lock, since other threads return before reaching them.
void FakeSleep(uint64_t ns) {
    if (pid_t(syscall(SYS_gettid)) != gMainTid) {  // the board models' threads keep real time
        timespec t = {time_t(ns / 1000000000ull), long(ns % 1000000000ull)};
        nanosleep(&t, nullptr);
        return;
    }
    // The division drops fractions of a millisecond: 1,500,000 ns is recorded as 1, and a sleep
    // shorter than 1 ms as 0. The clock itself still advances by the exact nanoseconds.
    gSleepsMs.push_back(uint32_t(ns / 1000000u));
    if (gOnSleep) gOnSleep(uint32_t(ns / 1000000u));
    gExtraNs += ns;
}
// The milliseconds the main thread slept on the clock since it had slept
// slept0: a wait's bound is held from below on the clock, and from above on
// these, which hold no real time (a stalled machine moves the clock's real
// part by any amount).
uint64_t SleptMsSince(uint64_t slept0) { return (gExtraNs.load() - slept0) / 1000000u; }
// The offset is not reset when this clock is removed, so the fake time stays ahead of the real
// one. Both ends of a measurement have to be read while the same clock is installed, which is why
// the tests compute the elapsed time before they call PlatSetClock(nullptr).
const PlatClockOps kFakeClock = {FakeMono, FakeReal, FakeSleep};
// The recorded sleeps of 10 ms or more (the driver's own 1 ms waits left out).
std::vector<uint32_t> LongSleeps() {
    // Recorded sleeps of 20, 1, 250, 1 and 10 ms come out as 20, 250 and 10, in their original
    // order. This leaves the probe's own rhythm to compare exactly.
    std::vector<uint32_t> v;
    for (uint32_t ms : gSleepsMs)
        if (ms >= 10) v.push_back(ms);
    return v;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The messages counted in these tests do not overlap themselves.
size_t Count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

// Each test runs as logical node 1 on machine alpha, with node 2 on beta, unless it changes the
// maps and globals itself. Since these are process-wide, SetUp assigns them all anew, and TearDown
// takes down whatever a test left behind, including one that ended early on a failed ASSERT.
class LumericSetup : public ::testing::Test {
protected:
    void SetUp() override {
        MODEL_NAME = gModelName;
        gMainTid = pid_t(syscall(SYS_gettid));
        // The process ID keeps the control segment's name apart from that of another run of this
        // program at the same time.
        name_ = "VE_TR_SYS_lumerictest_" + std::to_string(getpid());
        ASSERT_EQ(0, XeloSystemCtrl_Init(name_.c_str(), &mem_, &fd_, 1000));
        // The first list maps logical nodes to machines, the second machines to addresses;
        // together they give the lower half of a board's identity. Tests overwrite them, and the
        // last argument 1 makes this call replace such leftovers.
        setenv("nODE_mAP_lOG_nAME", "1 alpha 2 beta", 1);
        setenv("nODE_mAP_nAME_iPaDDR", "alpha 10.0.0.1 beta 10.0.0.2", 1);
        // One test below switches the verbose variables on, and the environment outlives a test,
        // so they are removed before each one.
        for (const char* v : {"LUMERIC_VERBOSE_INIT", "LUMERIC_VERBOSE_RECV", "LUMERIC_VERBOSE_SEND", "XELO_DEBUG"})
            unsetenv(v);
        XeloErrorStatus.store(0);
        XeloAutoRunMode = 0;
        XeloLogicalNode = 1;
        // The instance number ends up in the name of the shared local map, LUMERIC_LOCAL_MAP_7,
        // which the tests open and look for by its literal name. Changing it here means changing
        // those names too.
        XeloInstanceId = 7;
        XeloMaster = 1;
        nbSubSys = 2;
        nbStatusToRem = 0;
        logNodeMax = 10;
        subSysSampleTime = 0.001;
        XeloStatusDecimation = 1;
        global_print_level = 1;
        GBLbuf.stop.store(0);
        cpuSpeedMhz = uint32_t(SysPageCyclesPerSec() / 1000000u);
    }
    void TearDown() override {
        // The real clock returns first, so that closing the layer and stopping the far process
        // wait in real time. The hook goes with it, because it may still refer to locals of a test
        // that has already returned.
        PlatSetClock(nullptr);
        gOnSleep = nullptr;
        global_print_level = 4;
        // The connection layer is closed while the simulated boards still exist; they are removed
        // only after it and the far process have ended.
        CommRtClose();
        StopFar();
        for (PlatLumericBoard* b : boards_) PlatLumericRemoveBoard(b);
        // Removes a map left by a test that stopped half way. When there is none the call just
        // fails, and its result is not looked at.
        shm_unlink("/LUMERIC_LOCAL_MAP_7");
        XeloSystemCtrl_Stop(&mem_, &fd_);
    }
    // seen_ belongs to the fixture and carries over between calls. Tests that loop over cases
    // clear it at the start of a case, so that a message of the previous case cannot satisfy a
    // check of the next one.
    std::string Messages() { return xelotest::TakeStartupMessages(&seen_); }
    // This machine's board 0 (DMA): port 0 on the cable, the others unplugged.
    void AddOwnBoard(int ports = 1, int index = 0) {
        // The zeroed descriptor leaves the cable of each port after 0 null, which is what makes
        // those ports unplugged. The cable file is the same one that StartFar passes to the far
        // process, and this joins the two boards.
        PlatLumericBoardDesc d = {};
        d.device = 0x1B;
        d.irq = 5;
        d.index = uint8_t(index);
        d.ports = uint8_t(ports);
        d.cable[0] = cable_.c_str();
        PlatLumericBoard* b = PlatLumericAddBoard(&d);
        ASSERT_TRUE(b);
        boards_.push_back(b);
    }
    // Beta's board 3 at the cable's far end, in a process of its own.
    void StartFar(const std::string& mode, const std::string& controller = "", const std::string& ways = "") {
        // One far process runs at a time, so an earlier one is ended first. Its ready file is
        // deleted as well; otherwise the wait below would be satisfied by the old file before the
        // new process has set up its board.
        StopFar();
        unlink(dir_.File("ready").c_str());
        // The identity argument is kFarGid written as 16 hex digits, and the "3" before it is the
        // same board number. If one changes, the others have to follow.
        std::vector<std::string> args = {cable_, "3", "000000030200000a", dir_.path, mode};
        if (!controller.empty()) args.push_back(controller);
        // The arguments are positional: a value for ways given without a controller would slide
        // into the controller's place.
        if (!ways.empty()) args.push_back(ways);
        far_ = new xelotest::Process;
        ASSERT_TRUE(far_->Start(LUMERIC_FAR, args, dir_.path));
        // Polls for at most 1000 times 10 ms, about 10 seconds. Wait(0) looks without blocking
        // whether the process has already ended, so a far end that fails at its start is reported
        // with its exit code at once instead of after the full time.
        for (int i = 0; i < 1000 && !xelotest::FileExists(dir_.File("ready")); i++) {
            ASSERT_FALSE(far_->Wait(0)) << "the far end ended: " << far_->ExitCode();
            usleep(10000);
        }
        ASSERT_TRUE(xelotest::FileExists(dir_.File("ready")));
    }
    // Asks the process to end, gives it 10 seconds, then kills it. With no process running it does
    // nothing, so StartFar, TearDown and the tests can call it freely, in any number.
    void StopFar() {
        if (!far_) return;
        far_->Signal(SIGTERM);
        if (!far_->Wait(10000)) {
            far_->Signal(SIGKILL);
            far_->Wait(5000);
        }
        delete far_;
        far_ = nullptr;
    }
    xelotest::TempDir dir_;
    // Initialised from dir_, so it has to stay declared after it: members are initialised in the
    // order of their declaration.
    std::string cable_ = dir_.File("cable");
    std::vector<PlatLumericBoard*> boards_;
    // Owned by the fixture: StartFar creates it, StopFar deletes it and sets it back to null.
    xelotest::Process* far_ = nullptr;
    std::string name_, seen_;
    SystemControlMemory* mem_ = nullptr;
    int fd_ = -1;
};

// ---- Identities, the probe, the dump ----

TEST_F(LumericSetup, AFarBoardsIdentityReachesTheCardMapAndTheDump) {
    AddOwnBoard(2);
    StartFar("now");
    ASSERT_EQ(0, OpenAllLumericCards()) << Messages();
    EXPECT_STREQ("1", getenv("VELUMERIC_USEDMABUF"));
    // Opening comes first: it gives the board its own identity and fills its slot, and the probe
    // then asks the opened board's ports for their far ends.
    ASSERT_EQ(0, ProbeLumericCards()) << Messages();
    const LumericCardSlot& s = lumericCards.map.slot[0];
    EXPECT_EQ(kOwnGid, XeloGetField<uint64_t>(s.gid, 0)) << "board 0 of 10.0.0.1";
    EXPECT_EQ(kFarGid, XeloGetField<uint64_t>(s.remoteGid[0], 0)) << "port 0 leads to board 3 of 10.0.0.2";
    EXPECT_EQ(0u, XeloGetField<uint64_t>(s.remoteGid[1], 0)) << "port 1 is unplugged";
    EXPECT_EQ(1, s.connectedPorts);
    EXPECT_EQ(1, lumericCards.cards[0].opened);
    EXPECT_EQ(2, lumericCards.cards[0].numPorts);
    // An identity of zero marks a slot without a board, so one added board must leave each of the
    // other slots at zero.
    for (int id = 1; id < LUMERIC_MAX_BOARDS; id++) EXPECT_EQ(0u, XeloGetField<uint64_t>(lumericCards.map.slot[id].gid, 0));
    // the interrupt helpers reach only boards opened here
    bdStruct* board = lumericCards.cards[0].handle;
    EXPECT_EQ(int(velumeric_getIRQCntForBoard(board)), GetIrqCntForCardId(0));
    EXPECT_EQ(velumeric_statIRQForBoard(board), StatIrqForCardId(0));
    EXPECT_EQ(1, EnableIrqForCardId(0));
    // The refusals cover three kinds of ID: 3 is in range but has no board opened here, 16 is one
    // past the last slot, and -1 lies below the first. Each gives 22 (EINVAL) instead of reaching
    // a board.
    EXPECT_EQ(22, EnableIrqForCardId(3)) << "not opened here";
    EXPECT_EQ(22, StatIrqForCardId(16));
    EXPECT_EQ(22, GetIrqCntForCardId(-1));
    DumpCards(&lumericCards.map);
    const std::string m = Messages();
    EXPECT_NE(std::string::npos, m.find("OpenAllLumericCards: done for card ID 0, GID set to 0x000000000100000a")) << m;
    EXPECT_NE(std::string::npos, m.find("ProbeLumericCards: card ID 0 port 1 not connected")) << m;
    EXPECT_NE(std::string::npos, m.find("Card ID 0,  assigned to 0, has 1 remote cards")) << m;
    EXPECT_NE(std::string::npos, m.find("  Remote card ID 3 on IP 10.0.0.2 has GUID 0x000000030200000a")) << m;
    EXPECT_EQ(1u, Count(m, "Remote card ID")) << "only the connected port is dumped";
}

TEST_F(LumericSetup, TheProbeGoesRound250msApartUntilEveryPortAnswersForAtMost20Rounds) {
    AddOwnBoard();
    // In this mode the far board keeps its identity back until the file "go" appears, and the file
    // "done" tells that it has been given. The hook below uses the pair to place the answer inside
    // a chosen round.
    StartFar("ask");
    ASSERT_EQ(0, OpenAllLumericCards()) << Messages();
    Messages();
    PlatSetClock(&kFakeClock);
    struct Case {
        const char* name;
        int answerInRound;  // 0: never
        bool stop;
        int result;
        // The expected long sleeps. A round waits 20 ms for the answer and, if none came, pauses
        // 250 ms. An answer in round 3 gives 20, 250, 20, 250, then 20 with the answer arriving in
        // it, and a closing 10. The stop flag ends the probe after the first 20, before any pause.
        std::vector<uint32_t> sleeps;
    } cases[] = {
        {"never answering", 0, false, 11, {}},
        {"the stop flag", 0, true, 11, {20}},
        {"answering 0 twice, then its identity", 3, false, 0, {20, 250, 20, 250, 20, 10}},
    };
    // Twenty rounds of 20 and 250 ms make 40 sleeps and 5400 ms in all; the last round has its
    // pause too.
    for (int i = 0; i < 20; i++) {
        cases[0].sleeps.push_back(20);
        cases[0].sleeps.push_back(250);
    }
    // The order of the cases matters: once the far board has answered, its identity stays and the
    // file "done" remains, so the cases without an answer have to run before the one that gets it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen_.clear();
        gSleepsMs.clear();
        GBLbuf.stop.store(c.stop ? 1 : 0);
        int probes = 0;
        gOnSleep = [&](uint32_t ms) {
            // The first test lets only the 20 ms waits through to the counter, so probes counts
            // rounds and not sleeps. It is at least 1 when compared, so an answerInRound of 0
            // never matches.
            if (ms != 20 || ++probes != c.answerInRound) return;
            // the far board's identity lands while this round waits for it
            FILE* f = fopen(dir_.File("go").c_str(), "w");
            if (f) fclose(f);
            // (the far process answers within a millisecond; a loaded machine may hold it off for seconds)
            const uint64_t end = RealNs(CLOCK_MONOTONIC) + 30000000000ull;
            while (!xelotest::FileExists(dir_.File("done")) && RealNs(CLOCK_MONOTONIC) < end) usleep(1000);
        };
        const uint64_t t0 = PlatNowNs();
        EXPECT_EQ(c.result, ProbeLumericCards());
        const uint64_t elapsedMs = (PlatNowNs() - t0) / 1000000u;
        gOnSleep = nullptr;
        GBLbuf.stop.store(0);
        EXPECT_EQ(c.sleeps, LongSleeps());
        uint64_t want = 0;
        for (uint32_t ms : c.sleeps) want += ms;
        EXPECT_GE(elapsedMs, want);
        // After a failed probe the far identity has to be still zero, not a half-made value.
        EXPECT_EQ(c.result == 0 ? kFarGid : 0u, XeloGetField<uint64_t>(lumericCards.map.slot[0].remoteGid[0], 0));
        const std::string m = Messages();
        // The message appears once for each round without an answer: an answer in round 3 leaves
        // 2, the stop flag allows 1, and a board that never answers gives 20.
        const size_t rounds = c.answerInRound ? size_t(c.answerInRound - 1) : c.stop ? 1u : 20u;
        EXPECT_EQ(rounds, Count(m, "ProbeLumericCards: card ID 0 port 0, unknown state, probably coming up")) << m;
        if (c.stop) {
            EXPECT_NE(std::string::npos, m.find("ProbeLumericCards: exiting because stop flag is set")) << m;
        }
    }
}

// ---- The port lookup ----

// A reply block: a card map with the given links, then a local map of count entries.
std::vector<uint8_t> BossBlock(int node, std::vector<std::pair<int, std::vector<uint64_t>>> boards, int count = 1) {
    // A head of 6 bytes, 16 slots of 42 bytes (672), then the local map. With one entry the map
    // has 1 + 135 = 136 bytes, so the block's data is 808 bytes, the figure named in the
    // malformed-block messages further down.
    std::vector<uint8_t> b(6 + 672 + CommRtLocalMapBytes(count), 0);
    // The length at offset 0 leaves out the head itself. The node follows at offset 2, and the
    // stage at offset 4 stays zero from the vector's initial fill.
    XeloPutU16(b.data(), 0, uint16_t(b.size() - 6));
    XeloPutU16(b.data(), 2, uint16_t(node));
    for (auto& [id, far] : boards) {
        // Inside a slot the own identity is at 0, the owner at 8, the number of connected ports at
        // 9 and the four far identities from 10 on: 8 + 1 + 1 + 32 = 42 bytes. At most four far
        // identities may be given, or they would run into the next slot.
        uint8_t* slot = b.data() + 6 + 42 * id;
        slot[9] = 0;
        for (size_t p = 0; p < far.size(); p++) {
            XeloPutField<uint64_t>(slot, 10 + 8 * p, far[p]);
            if (far[p]) slot[9]++;
        }
        // Node 2 gets beta's address and every other node alpha's. Board 3 of node 2 becomes
        // 0x000000030200000a, the same value as kFarGid.
        XeloPutField<uint64_t>(slot, 0, uint64_t(id) << 32 | (node == 2 ? 0x0200000au : 0x0100000au));
    }
    // Sets the entry count only; the entries themselves stay zero until a caller fills them in.
    b[6 + 672] = uint8_t(count);
    return b;
}
// A bare head with data length 0, as it stands in a reply for a subsystem that is not its
// machine's boss and so has no cards to hand over.
std::vector<uint8_t> EmptyBlock(int node) {
    std::vector<uint8_t> b(6, 0);
    XeloPutU16(b.data(), 2, uint16_t(node));
    return b;
}
// A 16-bit count, then the blocks end to end without padding. Where a block begins follows only
// from the lengths of those before it, so a wrong length shifts everything after it.
std::vector<uint8_t> Reply(std::vector<std::vector<uint8_t>> blocks) {
    std::vector<uint8_t> r(2, 0);
    XeloPutU16(r.data(), 0, uint16_t(blocks.size()));
    for (auto& b : blocks) r.insert(r.end(), b.begin(), b.end());
    return r;
}

TEST_F(LumericSetup, ThePortIsFoundAmongThePortsOfTheOwnMachinesBossBlock) {
    setenv("nODE_mAP_lOG_nAME", "1 alpha 2 beta 3 alpha", 1);
    setenv("nODE_mAP_nAME_iPaDDR", "alpha 10.0.0.1 beta 10.0.0.2", 1);
    // alpha's boss (node 1): board 2 port 1 to beta's board 5, board 0 port 0 to
    // beta's board 1, board 2's other ports empty; beta's boss block names
    // alpha's boards the other way round (never looked at from alpha)
    const std::vector<uint8_t> reply =
        Reply({BossBlock(1, {{2, {0, 0x000000050200000aull, 0, 0}}, {0, {0x000000010200000aull, 0, 0, 0}}}),
               BossBlock(2, {{5, {0, 0, 0, 0x000000020100000aull}}, {4, {0x000000070100000aull}}}), EmptyBlock(3)});
    struct Case {
        const char* name;
        // The expected port is the position of the peer's identity among the local board's far
        // ones. Peer 2 with board 5 gives 0x000000050200000a, second in board 2's list, hence port
        // 1. Peer 9 is in no map, so with board 0 an identity of zero could arise, and board 2 has
        // empty ports holding just that.
        int self, cardId, peer, remoteCardId, port;
    } cases[] = {
        {"a subsystem that is not its machine's boss", 3, 2, 2, 5, 1},
        {"the boss itself", 1, 2, 2, 5, 1},
        {"the first port", 3, 0, 2, 1, 0},
        {"a far board no port leads to", 3, 2, 2, 4, -1},
        {"a zero identity never matches an empty port", 3, 2, 9, 0, -1},
        {"a local board ID of 16", 3, 16, 2, 5, -1},
        {"a negative local board ID", 3, -1, 2, 5, -1},
        {"a peer's board ID of 16", 3, 2, 2, 16, -1},
        {"a negative peer's board ID", 3, 2, 2, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nodes 1 and 3 are both on alpha, so both have to end up at the block of node 1,
        // whichever of them asks.
        XeloLogicalNode = c.self;
        EXPECT_EQ(c.port, GetLocalPort(reply.data(), c.cardId, c.peer, c.remoteCardId));
    }
    // no boss block of this machine in the reply: nothing to find
    XeloLogicalNode = 3;
    const std::vector<uint8_t> others = Reply({BossBlock(2, {{5, {0x000000020100000aull}}}), EmptyBlock(1)});
    EXPECT_EQ(-1, GetLocalPort(others.data(), 2, 2, 5));
}

// ---- The first stage ----

// The stages of the set-up blocks (message 27) the controller stand-in recorded.
std::vector<int> RecordedStages(const std::string& record) {
    // Scans the record as text in the order it was written. The stage is in the last two of the
    // first 11 message bytes, low byte first: hex digits "01" and "00" give 1. Moving on to the
    // hex text afterwards keeps one message from being counted twice.
    std::vector<int> stages;
    size_t at = 0;
    while ((at = record.find("\"code\": 27", at)) != std::string::npos) {
        const size_t h = record.find("\"hex\": \"", at) + 8;
        const std::string hex = record.substr(h, 22);  // 11 bytes
        stages.push_back(std::stoi(hex.substr(18, 2), nullptr, 16) | std::stoi(hex.substr(20, 2), nullptr, 16) << 8);
        at = h;
    }
    return stages;
}

// Connections of node 1 with node 2: a send and a receive of the given sizes.
struct Links {
    // The buffers, blocks, lists and connections point at one another in a chain inside this
    // object. A copy would keep pointing into the original, so an object is used where it was made
    // and has to outlive the set-up that works on it.
    std::vector<uint8_t> in, out;
    CommRtBlock bi{}, bo{};
    CommRtBlkList li{}, lo{};
    RtConn recv{}, send{};
    XferList sendList{}, recvList{};
    Links(uint32_t recvBytes = 24, uint32_t sendBytes = 24, uint16_t kind = COMMRT_TYPE_LUMERIC)
        : in(recvBytes), out(sendBytes) {
        bi = {in.data(), recvBytes};
        bo = {out.data(), sendBytes};
        li = {1, recvBytes, &bi};
        lo = {1, sendBytes, &bo};
        // Tests that enter through CommRtInit pass the unknown type and let the layer choose by
        // where the peer runs. Tests that call the transport directly skip that choice and need
        // the type set here.
        recv.commType = send.commType = kind;
        EXPECT_EQ(0, CommRtRecvInit(&recv, 2, &li));
        EXPECT_EQ(0, CommRtSendInit(&send, 2, &lo));
        // These lists serve the direct calls of CommRtInitLumeric. CommRtInit is given no lists;
        // it works on the connections announced by the two init calls above.
        sendList.numXfers = recvList.numXfers = 1;
        sendList.xfers[0] = &send;
        recvList.xfers[0] = &recv;
    }
};

TEST_F(LumericSetup, ASecondClaimantAndAutoRunAreRefusedWhileTheLayerStillExchanges) {
    // Plays another program on this machine that already uses the transport, by holding the name
    // the transport claims for itself.
    name_attach_t* other = name_attach(nullptr, "Xelo/CommRtLumeric", 0);
    ASSERT_TRUE(other) << "the machine's name is free at first";
    {
        xelotest::RecordingController ctrl({"--subsystems", "1", "--timeout", "20"});
        ASSERT_FALSE(ctrl.address.empty());
        uint16_t recvPort = 41000, sendPort = 42000;
        SendPidPorts(getpid(), 0, 0, &recvPort, &sendPort, ctrl.address.c_str());
        ASSERT_GT(tmpCtrlSock, 0);
        Links l(24, 24, COMMRT_TYPE_UNKNOWN);
        EXPECT_EQ(5, CommRtInit(COMMRT_TYPE_LUMERIC, nullptr));
        EXPECT_EQ(COMMRT_TYPE_LUMERIC, l.recv.commType) << "a peer on another machine";
        EXPECT_EQ(44, XeloErrorStatus.load());
        EXPECT_EQ(0u, l.recv.xferFunc) << "nothing prepared";
        XeloTerminateReceive(tmpCtrlSock);
        tmpCtrlSock = 0;
        ctrl.Exit();
        // Although the first stage refused, the subsystem went through both stage-0 rounds and the
        // barrier at stage 1. Other subsystems taking part in the same exchanges would otherwise
        // wait for it.
        EXPECT_EQ(std::vector<int>({0, 0, 1}), RecordedStages(xelotest::ReadFile(ctrl.record)));
        EXPECT_NE(std::string::npos, Messages().find("CommRtInitLumeric: Lumeric already in use")) << Messages();
        EXPECT_FALSE(xelotest::FileExists("/dev/shm/LUMERIC_LOCAL_MAP_7"));
        CommRtClose();
    }
    // The name is given back first, so that the refusal under auto-run cannot come from the second
    // claimant. The message checked there confirms the different cause.
    name_detach(other, 0);
    // auto-run: a subsystem without connections of its own runs the first
    // stage too, and refuses (no exchanges would carry the boss's block)
    XeloAutoRunMode = 1;
    XeloErrorStatus.store(0);
    EXPECT_EQ(5, CommRtInit(COMMRT_TYPE_LUMERIC, nullptr));
    EXPECT_EQ(44, XeloErrorStatus.load());
    EXPECT_NE(std::string::npos, Messages().find("CommRtInitLumeric: the Lumeric transport needs the controller's set-up exchanges"))
        << Messages();
    CommRtClose();
    // a model on one machine never meets the transport
    setenv("nODE_mAP_lOG_nAME", "1 alpha 2 alpha", 1);
    XeloErrorStatus.store(0);
    // Auto-run is still on at this point, which the transport would refuse with 5. A result of 0
    // with no error status therefore shows that it was not entered at all.
    EXPECT_EQ(0, CommRtInit(COMMRT_TYPE_LUMERIC, nullptr));
    EXPECT_EQ(0, XeloErrorStatus.load());
}

TEST_F(LumericSetup, TheBossWaitsForEverySubsystemOfItsMachineAndHandsOverItsCardsAndTheirMap) {
    setenv("nODE_mAP_lOG_nAME", "1 alpha 2 beta 3 alpha", 1);
    nbSubSys = 3;
    AddOwnBoard();
    StartFar("now");
    Links l;
    // Set by the first stage when the caller is its machine's boss, null otherwise. The test takes
    // ownership of it and releases it with free.
    ExtraInfoBlock* block = nullptr;
    CommRtExtraFunc func = nullptr;
    // node 3 never publishes: the boss gives up after the set-up time-out
    PlatSetClock(&kFakeClock);
    uint64_t t0 = PlatNowNs();
    const uint64_t slept0 = gExtraNs.load();
    EXPECT_EQ(11, CommRtInitLumeric(&l.sendList, &l.recvList, &block, &func));
    const uint64_t waitedMs = (PlatNowNs() - t0) / 1000000u;
    PlatSetClock(nullptr);
    // The lower limit is the full 15 second time-out on the clock. The upper one counts only
    // sleeps and allows 200 ms beyond it for the waits around the time-out.
    EXPECT_GE(waitedMs, 15000u);
    EXPECT_LT(SleptMsSince(slept0), 15200u) << "its sleeps, which the machine's speed does not move";
    EXPECT_EQ(44, XeloErrorStatus.load());
    EXPECT_NE(std::string::npos, Messages().find("Waiting in vain for local subsystems's Lumeric connection information"))
        << Messages();
    EXPECT_EQ(nullptr, block);
    EXPECT_EQ(0, lumericCards.cards[0].opened) << "no board opened before every subsystem published";
    EXPECT_FALSE(xelotest::FileExists("/dev/shm/LUMERIC_LOCAL_MAP_7")) << "a failed first stage leaves no map behind";

    // node 3 publishes late: an independent writer of the layout (its entry is
    // the second; one connection, sending to node 2)
    XeloErrorStatus.store(0);
    std::atomic<bool> wrote{false};
    // Plays node 3 from a second thread, because the call below blocks until that node has
    // published. It polls every 5 ms in real time for up to 10 seconds, as the map exists only
    // once the boss has created it.
    std::thread late([&] {
        const uint64_t end = RealNs(CLOCK_MONOTONIC) + 10000000000ull;
        while (RealNs(CLOCK_MONOTONIC) < end) {
            const int fd = shm_open("/LUMERIC_LOCAL_MAP_7", O_RDWR, 0);
            if (fd >= 0) {
                // The map has room for all three subsystems of the model: 1 + 3 * 135 = 406 bytes,
                // although just two of them run on alpha.
                void* m = mmap(nullptr, 406, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                close(fd);
                uint8_t* map = static_cast<uint8_t*>(m);
                // Offset 136 is 1 + 135, the node number of the second entry. It reads 3 only
                // after the boss has laid out the entries; writing earlier could be undone by the
                // boss's own filling.
                if (m != MAP_FAILED && std::atomic_ref<uint8_t>(map[136]).load() == 3) {
                    // Leaves the boss 300 ms in its wait, so that it really meets an entry that is
                    // not yet published.
                    usleep(300000);
                    map[136 + 2] = 1;
                    map[136 + 3] = 2;
                    map[136 + 4] = 0x01;
                    // The published bit is set last and atomically. A boss that sees it can rely
                    // on the count, peer and direction written before it.
                    std::atomic_ref<uint8_t>(map[136 + 1]).fetch_or(1);
                    munmap(m, 406);
                    wrote = true;
                    return;
                }
                if (m != MAP_FAILED) munmap(m, 406);
            }
            usleep(5000);
        }
    });
    const int rc = CommRtInitLumeric(&l.sendList, &l.recvList, &block, &func);
    // Joined before any ASSERT can leave the test: destroying a thread that is still joinable ends
    // the whole program.
    late.join();
    ASSERT_TRUE(wrote.load());
    ASSERT_EQ(0, rc) << Messages();
    EXPECT_EQ(LumericExtraInitFunc, func);
    ASSERT_TRUE(block);
    const std::string bin = dir_.File("block.bin");
    FILE* f = fopen(bin.c_str(), "wb");
    ASSERT_TRUE(f);
    // The head does not count itself in the length field, so 6 is added to write the complete
    // block.
    fwrite(block, 1, 6 + XeloGetU16(reinterpret_cast<uint8_t*>(block), 0), f);
    fclose(f);
    free(block);
    // the reader knows only the layouts: the block's head, 16 slots of 42
    // bytes (identity, owner, connected ports, four far identities), then
    // the local map (count, 135-byte entries: node, flags, count, 6-byte
    // connections)
    const std::string script =
        "import struct, sys\n"
        "blk = open(sys.argv[1], 'rb').read()\n"
        "shm = open('/dev/shm/LUMERIC_LOCAL_MAP_7', 'rb').read()\n"
        "def entries(m):\n"
        "    out = []\n"
        "    for s in range(m[0]):\n"
        "        e = m[1 + 135 * s: 136 + 135 * s]\n"
        "        c = ','.join('%d:%d' % (e[3 + 6 * k], e[4 + 6 * k]) for k in range(e[2]))\n"
        "        out.append('%d/%d/%d[%s]' % (e[0], e[1], e[2], c))\n"
        "    return ' '.join(out)\n"
        "length, node, stage = struct.unpack_from('<HHH', blk, 0)\n"
        "d = blk[6:]\n"
        "assert len(d) == length\n"
        "gid, owner, conn = struct.unpack_from('<QBB', d, 0)\n"
        "far = struct.unpack_from('<4Q', d, 10)\n"
        "others = sum(1 for i in range(1, 16) if struct.unpack_from('<Q', d, 42 * i)[0])\n"
        "print('block %d node %d stage %d gid %016x owner %d connected %d far %016x %x others %d' %\n"
        "      (length, node, stage, gid, owner, conn, far[0], far[1], others))\n"
        "print('map ' + entries(d[672:]))\n"
        "print('shm %d ' % len(shm) + entries(shm))\n";
    const std::string py = dir_.File("reader.py");
    f = fopen(py.c_str(), "w");
    ASSERT_TRUE(f);
    fputs(script.c_str(), f);
    fclose(f);
    // Standard error is merged into the output, so a failure inside the script shows up in the
    // comparison below with its own text.
    FILE* p = popen(("python3 " + py + " " + bin + " 2>&1").c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char line[512];
    while (fgets(line, sizeof line, p)) out += line;
    pclose(p);
    // The block's 943 bytes are 672 for the cards and 1 + 2 * 135 = 271 for the map, cut down to
    // the two entries in use, while the shared map keeps its 406. Direction 3 is sending (1) and
    // receiving (2) together, as node 1 does with node 2; node 3 only sends.
    EXPECT_EQ("block 943 node 1 stage 0 gid 000000000100000a owner 0 connected 1 far 000000030200000a 0 others 0\n"
              "map 1/1/1[2:3] 3/1/1[2:1]\n"
              "shm 406 1/1/1[2:3] 3/1/1[2:1]\n",
              out)
        << "entries node/flags/count[peer:flags]; both subsystems of alpha published";
}

// ---- The second stage ----

// Beta's boss block: board 3 linked to alpha's board 0; node 2's entry with
// one connection to node 1 of the given flags.
std::vector<uint8_t> BetaBlock(uint8_t flags) {
    std::vector<uint8_t> b = BossBlock(2, {{3, {kOwnGid}}});
    // The map starts after the head and the 16 slots. Byte 0 is the entry count, already 1; the
    // first entry follows with its node, the published bit, the connection count, and then the
    // first connection's peer and direction flags.
    uint8_t* map = b.data() + 6 + 672;
    map[1] = 2;
    map[2] = 0x01;
    map[3] = 1;
    map[4] = 1;
    map[5] = flags;
    return b;
}

TEST_F(LumericSetup, TheSecondStageChecksTheBlocksAssignsAndFindsEveryPort) {
    setenv("LUMERIC_VERBOSE_INIT", "on", 1);
    setenv("LUMERIC_VERBOSE_SEND", "On", 1);
    setenv("LUMERIC_VERBOSE_RECV", "1", 1);
    AddOwnBoard();
    StartFar("now");
    Links l;
    struct Case {
        const char* name;
        // An empty function leaves the block well formed. Two entries would need 271 bytes of map
        // where the block has 136. An entry has room for (135 - 3) / 6 = 22 connections, so a 23rd
        // would lie outside it. Direction 0x02 says that beta only receives, which leaves node 1's
        // receive without a partner.
        std::function<void(std::vector<uint8_t>&)> change;  // of beta's block
        int result;
        const char* message;
    } cases[] = {
        {"23 subsystems", [](std::vector<uint8_t>& b) { b[6 + 672] = 23; }, 22,
         "CommRtInitLumeric: malformed Lumeric block from logical node 2 (subsystem count 23, 808 bytes)"},
        {"entries past the block", [](std::vector<uint8_t>& b) { b[6 + 672] = 2; }, 22,
         "CommRtInitLumeric: malformed Lumeric block from logical node 2 (local map past the block 2, 808 bytes)"},
        {"23 connections", [](std::vector<uint8_t>& b) { b[6 + 672 + 3] = 23; }, 22,
         "CommRtInitLumeric: malformed Lumeric block from logical node 2 (connection count 23, 808 bytes)"},
        {"a direction the peer does not list", [](std::vector<uint8_t>& b) { b[6 + 672 + 5] = 0x02; }, 22,
         "CommRtInitLumeric: no Lumeric board assigned to receive from logical node 2: the assignment gave this direction "
         "no board (it assigns at most 6 connections between two machines, and none its peer does not list)"},
        {"well formed", nullptr, 0, "LumericExtraInitFunc:  logicalNode 2 has the following cards"},
    };
    // The first stage runs again for each case, which works because the cases before it failed.
    // The well-formed case has to be last: after a completed set-up the first stage hands out no
    // block any more, and the ASSERT on it would fail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XeloErrorStatus.store(0);
        seen_.clear();
        ExtraInfoBlock* block = nullptr;
        CommRtExtraFunc func = nullptr;
        ASSERT_EQ(0, CommRtInitLumeric(&l.sendList, &l.recvList, &block, &func)) << Messages();
        ASSERT_TRUE(block);
        std::vector<uint8_t> own(reinterpret_cast<uint8_t*>(block), reinterpret_cast<uint8_t*>(block) + 6 + block->dataLength);
        free(block);
        std::vector<uint8_t> beta = BetaBlock(0x03);
        if (c.change) c.change(beta);
        std::vector<uint8_t> reply = Reply({own, beta, EmptyBlock(3)});
        // Starts at a value other than 0, so that the check below proves the function wrote to it.
        int done = 7;
        EXPECT_EQ(c.result, LumericExtraInitFunc(reply.data(), &done));
        EXPECT_EQ(0, done) << "the layer runs the second exchange";
        EXPECT_EQ(c.result ? 44 : 0, XeloErrorStatus.load());
        const std::string m = Messages();
        EXPECT_NE(std::string::npos, m.find(c.message)) << m;
        EXPECT_FALSE(xelotest::FileExists("/dev/shm/LUMERIC_LOCAL_MAP_7")) << "the map lives only through the set-up";
        // A malformed block is refused before the assignment starts, so no owner is written. The
        // missing direction is noticed only afterwards, so there the owners are already in the
        // reply although the result is an error.
        const bool malformed = c.result && strstr(c.message, "malformed");
        // the assignment writes the owners into the reply's card maps
        EXPECT_EQ(malformed ? 0 : 1, reply[2 + 6 + 8]) << "alpha's board 0 serves node 1";
        // The offset is put together from the count (2), the whole own block, the head (6), slot 3
        // (42 * 3) and the owner byte at 8.
        EXPECT_EQ(malformed ? 0 : 2, reply[2 + own.size() + 6 + 42 * 3 + 8]) << "beta's board 3 serves node 2";
    }
    for (const LumericConnTable* t : {commrt_lumeric::pSends, commrt_lumeric::pRecvs}) {
        ASSERT_TRUE(t);
        EXPECT_EQ(0, t->entry[0].cardId);
        EXPECT_EQ(0, t->entry[0].port);
        EXPECT_EQ(3, t->entry[0].remoteCardId);
    }
    EXPECT_EQ(1, lumericVerboseInit);
    EXPECT_EQ(1, lumericVerboseSend) << "\"on\" in any case";
    EXPECT_EQ(0, lumericVerboseRecv) << "only \"on\" sets it";
    const std::string m = Messages();
    EXPECT_NE(std::string::npos, m.find("AssignLumericCards: available: card ID 0 on IP 10.0.0.1 connected to card ID 3 on IP 10.0.0.2"))
        << m;
    // a completed set-up: a further first stage changes nothing
    ExtraInfoBlock* block = nullptr;
    CommRtExtraFunc func = nullptr;
    EXPECT_EQ(0, CommRtInitLumeric(&l.sendList, &l.recvList, &block, &func));
    EXPECT_EQ(nullptr, block);
    EXPECT_EQ(nullptr, func);
    // close: boards closed, the name released
    bdStruct* board = lumericCards.cards[0].handle;
    // The handle was fetched before closing, so that the check below can still ask that very board
    // and get the refusal of a closed one.
    CommRtCloseLumeric();
    EXPECT_EQ(-9, velumeric_setLocalId(board, 0, kOwnGid)) << "the board is closed";
    EXPECT_EQ(22, EnableIrqForCardId(0)) << "a closed board is no longer this subsystem's";
    name_attach_t* again = name_attach(nullptr, "Xelo/CommRtLumeric", 0);
    EXPECT_TRUE(again) << "the name is free again";
    if (again) name_detach(again, 0);
}

TEST_F(LumericSetup, AFailedAssignmentWithoutAnErrorStatusOfItsOwnRaises44) {
    // beta's two subsystems both talk to node 1 over the one link: a board
    // never serves two subsystems, so the second finds none
    setenv("nODE_mAP_lOG_nAME", "1 alpha 2 beta 4 beta", 1);
    nbSubSys = 3;
    AddOwnBoard();
    StartFar("now");
    uint8_t data[2][24];
    // Node 1 has two connections here and both only receive, from nodes 2 and 4, so a null list of
    // sends is passed to the first stage.
    CommRtBlock b[2] = {{data[0], 24}, {data[1], 24}};
    CommRtBlkList l[2] = {{1, 24, &b[0]}, {1, 24, &b[1]}};
    RtConn conn[2] = {};
    XferList recv{};
    for (int i = 0; i < 2; i++) {
        conn[i].commType = COMMRT_TYPE_LUMERIC;
        ASSERT_EQ(0, CommRtRecvInit(&conn[i], i == 0 ? 2 : 4, &l[i]));
        recv.xfers[recv.numXfers++] = &conn[i];
    }
    ExtraInfoBlock* block = nullptr;
    CommRtExtraFunc func = nullptr;
    ASSERT_EQ(0, CommRtInitLumeric(nullptr, &recv, &block, &func)) << Messages();
    std::vector<uint8_t> own(reinterpret_cast<uint8_t*>(block), reinterpret_cast<uint8_t*>(block) + 6 + block->dataLength);
    free(block);
    std::vector<uint8_t> beta = BossBlock(2, {{3, {kOwnGid}}}, 2);
    uint8_t* map = beta.data() + 6 + 672;
    // Each entry starts at 1 + 135 * s: node 2 at byte 1 and node 4 at byte 136. Both are marked
    // published and send to node 1, so the blocks pass the checks and the failure comes from the
    // assignment.
    for (int s = 0; s < 2; s++) {
        uint8_t* e = map + 1 + 135 * s;
        e[0] = uint8_t(s == 0 ? 2 : 4);
        e[1] = 0x01;
        e[2] = 1;
        e[3] = 1;     // peer 1
        e[4] = 0x01;  // sends to it
    }
    std::vector<uint8_t> reply = Reply({own, beta, EmptyBlock(4)});
    int done = 0;
    // The assignment returns 5 without setting a status. The status 44 and the source name checked
    // below are then put in by the set-up, so a failure does not go unnoticed.
    EXPECT_EQ(5, LumericExtraInitFunc(reply.data(), &done));
    EXPECT_EQ(44, XeloErrorStatus.load());
    EXPECT_STREQ("CommRtInitLumeric", XeloSourceError);
    EXPECT_NE(std::string::npos, Messages().find("FindReuseableCards: could not find card to connect logical node 4")) << Messages();
}

// ---- Both stages through the connection layer and the controller stand-in ----

TEST_F(LumericSetup, MessagesOfUpTo4084BytesPassTheSizeCheck) {
    AddOwnBoard();
    struct Case {
        const char* name;
        uint32_t recv, send;
        // A message that is too long gives status 2, not the 44 of the other set-up failures,
        // while CommRtInit returns 5 in either kind.
        int status;
        const char* message;
    } cases[] = {
        {"a receive of 4085 bytes", 4085, 24, 2,
         "CommRtInitLumeric: data size (4085 bytes) from logical node 2 is bigger than Lumeric card's max transfer size (4084)"},
        {"a send of 4085 bytes", 24, 4085, 2,
         "CommRtInitLumeric: data size (4085) to logical node 2 is bigger than Lumeric card's max transfer size (4084)"},
        {"4084 bytes both ways", 4084, 4084, 0, nullptr},  // last: a completed set-up closes the boards
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XeloErrorStatus.store(0);
        seen_.clear();
        xelotest::RecordingController ctrl({"--subsystems", "2", "--timeout", "30"});
        ASSERT_FALSE(ctrl.address.empty());
        // The far process is a full second subsystem here and joins this case's controller. Each
        // case has a controller of its own, so the process is started anew each time.
        StartFar("now", ctrl.address);
        uint16_t recvPort = 41000, sendPort = 42000;
        SendPidPorts(getpid(), 0, 0, &recvPort, &sendPort, ctrl.address.c_str());
        ASSERT_GT(tmpCtrlSock, 0);
        Links l(c.recv, c.send, COMMRT_TYPE_UNKNOWN);
        const int rc = CommRtInit(COMMRT_TYPE_LUMERIC, nullptr);
        const std::string m = Messages();
        EXPECT_EQ(c.status, XeloErrorStatus.load()) << m;
        if (c.message) {
            EXPECT_EQ(5, rc);
            EXPECT_NE(std::string::npos, m.find(c.message)) << m;
        } else {
            EXPECT_EQ(std::string::npos, m.find("bigger than")) << m;
            for (const LumericConnTable* t : {commrt_lumeric::pSends, commrt_lumeric::pRecvs}) {
                ASSERT_TRUE(t);
                EXPECT_EQ(0, t->entry[0].cardId);
                EXPECT_EQ(0, t->entry[0].port);
                EXPECT_EQ(3, t->entry[0].remoteCardId);
            }
            EXPECT_EQ(0, rc) << m;
        }
        XeloTerminateReceive(tmpCtrlSock);
        tmpCtrlSock = 0;
        ctrl.Exit();
        if (!c.message) {
            std::vector<int> stages = RecordedStages(xelotest::ReadFile(ctrl.record));
            // The two subsystems reach the controller in no fixed order, so their stages are
            // sorted before the comparison. Each contributes 0, 0 and 1.
            std::sort(stages.begin(), stages.end());
            EXPECT_EQ(std::vector<int>({0, 0, 0, 0, 1, 1}), stages) << "both subsystems: two stage-0 rounds and the barrier";
        }
        StopFar();
        CommRtClose();
        EXPECT_FALSE(xelotest::FileExists("/dev/shm/LUMERIC_LOCAL_MAP_7")) << "no local map after the set-up";
    }
}

TEST_F(LumericSetup, ANonBossNeverJoinsAStaleMapAndTakesItsBoardsAndPortsFromItsBoss) {
    setenv("nODE_mAP_lOG_nAME", "1 alpha 2 beta 3 alpha", 1);
    nbSubSys = 3;
    // Node 1 comes first on alpha and is its boss, so node 3 has to find the boss's map instead of
    // creating one. The board is number 1, to keep it apart from an index that is zero by default.
    XeloLogicalNode = 3;
    XeloMaster = 0;
    AddOwnBoard(1, 1);
    StartFar("now");
    Links l;
    ExtraInfoBlock* block = nullptr;
    CommRtExtraFunc func = nullptr;
    // The map as a boss lays it out: two entries, node 1 already published, node 3 entered by its
    // number alone with nothing published yet.
    auto fill = [](uint8_t* map) {
        map[0] = 2;
        map[1] = 1;
        map[2] = 0x01;
        map[136] = 3;
    };
    // a map whose creator is gone: waited for as a missing one, never joined
    int fd = shm_open("/LUMERIC_LOCAL_MAP_7", O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 406));
    void* m = mmap(nullptr, 406, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(MAP_FAILED, m);
    fill(static_cast<uint8_t*>(m));
    munmap(m, 406);
    close(fd);
    PlatSetClock(&kFakeClock);
    EXPECT_EQ(0, vesystemEnum.enumerated);
    uint64_t t0 = PlatNowNs();
    uint64_t slept0 = gExtraNs.load();
    // A subsystem that finds no map to join ends with 12, where a boss waiting in vain for the
    // others ends with 11.
    EXPECT_EQ(12, CommRtInitLumeric(&l.sendList, &l.recvList, &block, &func));
    uint64_t waitedMs = (PlatNowNs() - t0) / 1000000u;
    PlatSetClock(nullptr);
    EXPECT_EQ(1, vesystemEnum.enumerated) << "its boards enumerated before it publishes";
    EXPECT_GE(waitedMs, 15000u);
    EXPECT_LT(SleptMsSince(slept0), 17000u) << "the set-up time-out after the enumeration's own waits";
    EXPECT_EQ(44, XeloErrorStatus.load());
    EXPECT_NE(std::string::npos, Messages().find("PublishLumericLinks: Cannot open shared memory LUMERIC_LOCAL_MAP_7"))
        << Messages();
    // The abandoned map is removed first, so that the one made next under the same name is new.
    shm_unlink("/LUMERIC_LOCAL_MAP_7");

    // the boss's map (this test plays the boss): node 3 publishes into it
    XeloErrorStatus.store(0);
    int bossFd = -1;
    // Unlike the map above, whose descriptor was closed at once, this one comes from XeloShMemInit
    // and keeps its descriptor open until the end of the test.
    uint8_t* map = static_cast<uint8_t*>(XeloShMemInit("LUMERIC_LOCAL_MAP_7", 406, &bossFd, 1));
    ASSERT_NE(XELO_SHMEM_FAILED, static_cast<void*>(map));
    fill(map);
    ASSERT_EQ(0, CommRtInitLumeric(&l.sendList, &l.recvList, &block, &func)) << Messages();
    EXPECT_EQ(nullptr, block) << "only a boss hands over a block";
    EXPECT_EQ(LumericExtraInitFunc, func);
    // Byte 137 holds the flags of the second entry, which starts at 136. After it come the
    // connection count, the peer 2 and the directions, where 0x03 stands for both sending and
    // receiving.
    EXPECT_EQ(0x01, map[137]) << "published";
    EXPECT_EQ(1, map[138]);
    EXPECT_EQ(2, map[139]);
    EXPECT_EQ(0x03, map[140]);
    EXPECT_EQ(0, lumericCards.cards[1].opened) << "a subsystem that is not the boss opens no board in the first stage";
    // alpha's boss block: its board 1 reaches beta's board 3 on port 2
    std::vector<uint8_t> reply = Reply({BossBlock(1, {{1, {0, 0, kFarGid, 0}}}, 2),
                                        BossBlock(2, {{3, {0x000000010100000aull}}}), EmptyBlock(3)});
    // a boss that never marks the assignment done: 75 s
    PlatSetClock(&kFakeClock);
    int done = 0;
    t0 = PlatNowNs();
    slept0 = gExtraNs.load();
    // The reply is in order, but the boss has not set the done bit in node 3's entry, so the
    // second stage waits its 75 seconds and fails.
    EXPECT_EQ(11, LumericExtraInitFunc(reply.data(), &done));
    waitedMs = (PlatNowNs() - t0) / 1000000u;
    PlatSetClock(nullptr);
    EXPECT_GE(waitedMs, 75000u);
    EXPECT_LT(SleptMsSince(slept0), 75500u);
    EXPECT_EQ(44, XeloErrorStatus.load());
    EXPECT_NE(std::string::npos, Messages().find("Waiting in vain for local subsystems's Lumeric connection information"));
    // now it does: board 1 both ways, to beta's board 3
    XeloErrorStatus.store(0);
    // The failed second stage ended that set-up, so the first stage has to run again before the
    // second can be tried with the assignment in place.
    ASSERT_EQ(0, CommRtInitLumeric(&l.sendList, &l.recvList, &block, &func)) << Messages();
    // The first connection of node 3, at byte 139. Its six bytes are the peer, the flags, the own
    // board for each direction and the peer's board for each direction. The bits 0x0C mark both
    // directions as assigned.
    uint8_t* c = map + 136 + 3;
    c[1] |= 0x0C;
    c[2] = c[3] = 1;
    c[4] = c[5] = 3;
    // The done bit comes after the boards are filled in. A real boss needs this order, since the
    // waiting subsystem reads the assignment as soon as it sees the bit.
    std::atomic_ref<uint8_t>(map[137]).fetch_or(0x02);
    ASSERT_EQ(0, LumericExtraInitFunc(reply.data(), &done)) << Messages();
    for (const LumericConnTable* t : {commrt_lumeric::pSends, commrt_lumeric::pRecvs}) {
        ASSERT_TRUE(t);
        EXPECT_EQ(1, t->entry[0].cardId);
        // kFarGid stands third in the far list of board 1 in the boss's block, which makes it port
        // 2. The simulated board has its cable on port 0, so a 2 can only come from the block.
        EXPECT_EQ(2, t->entry[0].port) << "the port alpha's boss found, before this subsystem probed";
        EXPECT_EQ(3, t->entry[0].remoteCardId);
    }
    EXPECT_EQ(1, lumericCards.cards[1].opened);
    EXPECT_EQ(0u, XeloGetField<uint64_t>(lumericCards.map.slot[1].remoteGid[0], 0)) << "not probed again: its boss did";
    EXPECT_EQ(std::string::npos, Messages().find("ProbeLumericCards: card ID 1")) << Messages();
    EXPECT_NE(std::string::npos, Messages().find("CommRtInitLumeric: OpenOneLumericCard done for card ID 1")) << Messages();
    EXPECT_TRUE(xelotest::FileExists("/dev/shm/LUMERIC_LOCAL_MAP_7")) << "only the boss removes the map";
    // The test stands in for the boss, so it also does the boss's clearing up: unmap, close and
    // remove the name.
    munmap(map, 406);
    close(bossFd);
    shm_unlink("/LUMERIC_LOCAL_MAP_7");
}

}  // namespace
