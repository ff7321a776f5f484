// Tests of the KVT synchronisation block on the card model: the start on PCI
// and ISA cards and its refusals, the self-test at both ticks and on a
// stopped clock, the counters' load registers for step changes in both
// precisions, the wait-for-timer callback (pause resynchronisation,
// consecutive overruns catching up, a late wake-up on an injected clock, a
// card that stops) and the terminate.
// Every case runs in a process of its own (the block's state and the
// reserved counters are process-wide).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KVT_List.h"
#include "MonLogger.h"
#include "XeloGlobals.h"
#include "XeloIO.h"
#include "plat/clock.h"
#include "plat/irq.h"
#include "plat/kernel.h"
#include "plat/kvt_model.h"
#include "plat/pci.h"
#include "rig_block_fixture.h"
#include "rt_mx.h"
#include "sfun_sync_kvt10p.h"
#include "sync_kvt10p_misc.h"
#include "xelo_process.h"

namespace {

constexpr uint16_t kPciBase = 0x2C0;
constexpr uint16_t kPciBase2 = 0x2E0;
constexpr uint16_t kIsaBase = 0x300;
constexpr int kPciLine = 10;

struct Params {
    std::string address = "0x0";
    double irqChoice = 0, bus = 2, type = 1, timeBase = 1, frequency = 0, precision = 1;
};

// The ISA card at 0x300 with IRQ choice 4 (IRQ 7), high precision.
Params IsaAt300() {
    Params p;
    p.address = "0x300";
    p.bus = 1;
    p.irqChoice = 4;
    return p;
}

// The block in a one-block model: its seven parameter records and its work words.
struct KvtBlock {
    SimStruct root{}, S{};
    ssMdlInfo info{};
    time_T t[1] = {0.0};
    time_T st[1] = {0.0}, off[1] = {0.0};
    std::vector<real_T> rec[7];
    const mxArray* params[7];
    alignas(8) int_T words[SYNC_KVT10P_WORK_WORDS] = {};

    explicit KvtBlock(const Params& p) {
        info.t = t;
        root.mdlInfo = &info;
        S.root = &root;
        S.parent = &root;
        S.mdlInfo = &info;
        S.stInfo.sampleTimes = st;
        S.stInfo.offsetTimes = off;
        rec[0] = {1.0, double(p.address.size())};
        for (char c : p.address) rec[0].push_back(double(c));
        const double v[6] = {p.irqChoice, p.bus, p.type, p.timeBase, p.frequency, p.precision};
        for (int i = 0; i < 6; i++) rec[i + 1] = {1.0, 1.0, v[i]};
        for (int i = 0; i < 7; i++) params[i] = rt_mxFromRecord(rec[i].data());
        S.sfcnParams.numParams = 7;
        S.sfcnParams.params = params;
        S.work.iWork = words;
        sfun_sync_kvt10p(&S);
        sfcnInitializeSizes(&S);
        sfcnInitializeSampleTimes(&S);
    }
    SyncKvt10pData* Work() { return reinterpret_cast<SyncKvt10pData*>(words); }
    void Start() { sfcnInitializeConditions(&S); }
    void Outputs() { sfcnOutputs(&S, 0); }
    void Terminate() { sfcnTerminate(&S); }
};

XeloStepDouble gStep = 0.0;

class SyncKvtTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ThreadCtl(NTO_TCTL_IO, nullptr), 0);
        PlatPciReset();
        XeloSimulationMode = 0;
        XeloSyncOS = 0;
        XeloCalculationStep = 0.005;
        XeloStatusDecimation = 1;
        XeloStopOnOverrun = -1;
        XeloNbOverrun = 0;
        XeloLastOverrunStep = -1;
        gStep = 0.0;
        XeloActualStep = &gStep;
        global_print_level = 2;
    }
    void TearDown() override {
        for (PlatKvtCard* c : cards_) PlatKvtRemoveCard(c);
        PlatPciReset();
        XeloIOReleaseAll();
    }
    PlatKvtCard* Card(int bus, int type, uint16_t base, uint8_t irq = kPciLine, uint64_t hz = 1000000) {
        PlatKvtCardDesc d{bus, type, base, irq, hz};
        PlatKvtCard* c = PlatKvtAddCard(&d);
        EXPECT_NE(c, nullptr);
        cards_.push_back(c);
        return c;
    }
    static uint16_t Load(PlatKvtCard* card, int counter) {
        PlatAm9513CounterState s{};
        PlatAm9513GetCounter(PlatKvtChip(card, 1), counter, &s);
        return s.load;
    }
    static void ClearError() {
        XeloErrorStatus = 0;
        XeloSourceError[0] = '\0';
    }
    rigtest::Prints prints_;
    std::vector<PlatKvtCard*> cards_;
};

// The PCI card of its type and index; high precision at a 1 us tick: the
// step in ticks in load register 5, limited to 10 .. 65535 ticks with the
// warnings.
TEST_F(SyncKvtTest, HighPrecisionLoadsTheStepInTicksWithinItsLimits) {
    RIGTEST_NEEDS_OWN_PROCESS();
    global_print_level = 2;
    Card(PLAT_KVT_PCI, 1, kPciBase);
    PlatKvtCard* second = Card(PLAT_KVT_PCI, 1, kPciBase2);
    XeloCalculationStep = 0.001;
    Params p;
    p.address = "0x1";  // the second card of type 1
    KvtBlock b(p);
    b.Start();
    ASSERT_EQ(XeloErrorStatus.load(), 0) << XeloSourceError;
    EXPECT_EQ(b.Work()->base, kPciBase2);
    EXPECT_EQ(Load(second, 5), 1000);
    EXPECT_EQ(PlatKvtInterruptEnabled(second), 1);
    auto lines = prints_.Take();
    EXPECT_TRUE(rigtest::Prints::Has(lines, "VeSync KvtXp icon running in high precision mode"));
    EXPECT_TRUE(rigtest::Prints::Has(lines, "VeSyncKVTXP icon:Initialization of KVTX-P card at address 0x2e0 done"));
    char name[XELO_IRQ_BOARD_NAME];
    EXPECT_EQ(FindIrqBoard(0x9006, 0x135E, kPciLine, 1, name), 0);
    EXPECT_STREQ(name, "KVTxxp Timer");

    struct Case {
        double step;
        uint16_t load;
        const char* warning;
    } cases[] = {
        {0.001, 1000, nullptr},
        {5e-6, 10, "Sampling time < min : Setting Sampling time to 0.000010."},
        {0.1, 65535, "Sampling time > max : Setting Sampling time to 0.065535."},
        {0.005, 5000, nullptr},
    };
    for (const Case& c : cases) {
        XeloCalculationStep = c.step;
        b.Work()->lastStep = 0.0;
        b.Outputs();
        lines = prints_.Take();
        EXPECT_EQ(Load(second, 5), c.load) << c.step;
        if (c.warning) EXPECT_TRUE(rigtest::Prints::Has(lines, c.warning)) << c.step;
        else EXPECT_FALSE(rigtest::Prints::Has(lines, "Sampling time <") || rigtest::Prints::Has(lines, "Sampling time >"));
        EXPECT_TRUE(rigtest::Prints::Has(lines, "Sampling time changed:")) << c.step;
    }
    b.Terminate();
}

// An ISA card found by its read-back, IRQ choice 4 (IRQ 7), low precision at
// a 1 us tick: 0.1 s is 3 x 33333 ticks, without a warning.
TEST_F(SyncKvtTest, IsaLowPrecisionSplitsTheStepOverCounters4And5) {
    RIGTEST_NEEDS_OWN_PROCESS();
    PlatKvtCard* card = Card(PLAT_KVT_ISA, 1, kIsaBase, 7);
    Params p = IsaAt300();
    p.precision = 2;
    XeloCalculationStep = 0.1;
    const unsigned long before = PlatIrqDelivered(7);
    KvtBlock b(p);
    b.Start();
    ASSERT_EQ(XeloErrorStatus.load(), 0) << XeloSourceError;
    EXPECT_EQ(b.Work()->irq, 7);
    EXPECT_GE(PlatIrqDelivered(7) - before, 6u) << "the self-test's interrupts came on IRQ 7";
    b.Outputs();
    auto lines = prints_.Take();
    EXPECT_EQ(Load(card, 4), 3);
    EXPECT_EQ(Load(card, 5), 33333);
    EXPECT_TRUE(rigtest::Prints::Has(lines, "VeSync KvtXp icon running in low precision mode"));
    EXPECT_FALSE(rigtest::Prints::Has(lines, "Sampling time <") || rigtest::Prints::Has(lines, "Sampling time >"));
    b.Terminate();
}

// The self-test passes at a 0.5 us tick too (its first interrupt comes
// about half a second after the arming).
TEST_F(SyncKvtTest, TheSelfTestPassesAtAHalfMicrosecondTick) {
    RIGTEST_NEEDS_OWN_PROCESS();
    PlatKvtCard* card = Card(PLAT_KVT_PCI, 3, kPciBase, kPciLine, 2000000);
    Params p;
    p.type = 3;
    p.timeBase = 2;
    XeloCalculationStep = 0.001;
    KvtBlock b(p);
    b.Start();
    ASSERT_EQ(XeloErrorStatus.load(), 0) << XeloSourceError;
    EXPECT_EQ(b.Work()->tick, 5e-7);
    EXPECT_EQ(Load(card, 5), 2000);
    b.Terminate();
}

// A clock that moves only by the sleeps taken on it, in whichever thread.
std::atomic<uint64_t> gSleptNs{0};
uint64_t SleptNow() { return gSleptNs.load(); }
void SleptSleep(uint64_t ns) { gSleptNs.fetch_add(ns); }
const PlatClockOps kSleptClock = {SleptNow, SleptNow, SleptSleep};

// A card whose clock stopped makes no interrupt: the self-test fails within
// its bound and the start sets error status 2.
TEST_F(SyncKvtTest, AStoppedClockFailsTheSelfTestWithinItsBound) {
    RIGTEST_NEEDS_OWN_PROCESS();
    PlatKvtCard* card = Card(PLAT_KVT_PCI, 1, kPciBase);
    PlatAm9513SetFaults(PlatKvtChip(card, 1), PLAT_AM9513_FAULT_CLOCK_STOPPED);
    KvtBlock b(Params{});
    // on a clock that moves only by the sleeps taken on it: the self-test's
    // settling and its bound of 1.5 s, however fast the machine ran
    gSleptNs.store(1000000000000ull);
    PlatSetClock(&kSleptClock);
    const uint64_t t0 = PlatNowNs();
    b.Start();
    const uint64_t ns = PlatNowNs() - t0;
    PlatSetClock(nullptr);
    EXPECT_GE(ns, 1550000000u) << "its settling and its bound";
    EXPECT_LE(ns, 1560000000u) << "and no longer";
    EXPECT_EQ(XeloErrorStatus.load(), 2);
    EXPECT_STREQ(XeloSourceError, "sfun_sync_kvt10p");
    auto lines = prints_.Take();
    EXPECT_TRUE(rigtest::Prints::Has(lines, "kvt10plib:  Failed to generate interrupt \n"));
    EXPECT_TRUE(rigtest::Prints::Has(lines, "VeSyncKVTXP icon: Initialization of KVT10-P card at address 0x2c0 failed"));
    EXPECT_EQ(headWait, nullptr) << "no time base registered";
    b.Terminate();
}

// Starts that fail before the card is programmed, each with its message and
// error status; none touches the card.
TEST_F(SyncKvtTest, StartsThatAreRefused) {
    RIGTEST_NEEDS_OWN_PROCESS();
    Card(PLAT_KVT_ISA, 1, kIsaBase, 7);
    ASSERT_EQ(Counter9513Used(kIsaBase, 1, 4), 0);  // someone else holds counter 4
    struct Case {
        Params p;
        int status;
        const char* source;
        const char* message;
    };
    Params missing, choice6, taken, pciMissing;
    missing.address = "0x340";
    missing.bus = 1;
    choice6.address = "0x300";
    choice6.bus = 1;
    choice6.irqChoice = 6;
    taken.address = "0x300";
    taken.bus = 1;
    pciMissing.address = "0x0";
    const Case cases[] = {
        {missing, 3, "ICON_NAME", "VeSyncKVTXP icon: Unable to locate ISA KvtXp card"},
        {choice6, 2, "sfun_sync_kvt10p", "VeSyncKVTXP icon: IRQ choice 6 is not 0 to 5"},
        {taken, 2, "sfun_sync_kvt10p", "VeKVTXP SYNC icon: Counter 4 Chip 1 already used"},
        {pciMissing, 2, "sfun_sync_kvt10p", "VeSyncKVTXP icon: Unable to locate PCI KvtXp card"},
    };
    for (const Case& c : cases) {
        ClearError();
        prints_.Take();
        rigtest::Trace trace;
        KvtBlock b(c.p);
        b.Start();
        b.Terminate();
        auto writes = trace.Stop();
        EXPECT_EQ(XeloErrorStatus.load(), c.status) << c.message;
        EXPECT_STREQ(XeloSourceError, c.source);
        EXPECT_TRUE(rigtest::Prints::Has(prints_.Take(), c.message)) << c.message;
        for (auto& w : writes)
            EXPECT_FALSE(w.port >= kIsaBase + 2 && w.port < kIsaBase + 10) << "the card was touched at " << w.port;
    }
}

// A second time base in the program is refused by the callback registry.
TEST_F(SyncKvtTest, ASecondBlockOnAnotherCardIsRefused) {
    RIGTEST_NEEDS_OWN_PROCESS();
    Card(PLAT_KVT_PCI, 1, kPciBase);
    Card(PLAT_KVT_PCI, 2, kPciBase2, kPciLine + 1);
    KvtBlock first(Params{});
    first.Start();
    ASSERT_EQ(XeloErrorStatus.load(), 0);
    Params p;
    p.type = 2;
    KvtBlock second(p);
    second.Start();
    EXPECT_EQ(XeloErrorStatus.load(), 2);
    EXPECT_STREQ(XeloSourceError, "sfun_sync_kvt10p");
    second.Terminate();
    first.Terminate();
}

// Operating-system paced or simulating: only the inactive warning.
TEST_F(SyncKvtTest, InactiveUnderTheOsClockOrInSimulation) {
    Card(PLAT_KVT_PCI, 1, kPciBase);
    for (int mode = 0; mode < 2; mode++) {
        XeloSyncOS = mode == 0 ? 1 : 0;
        XeloSimulationMode = mode == 1 ? 1 : 0;
        prints_.Take();
        rigtest::Trace trace;
        KvtBlock b(Params{});
        b.Start();
        b.Outputs();
        b.Terminate();
        EXPECT_TRUE(trace.Stop().empty());
        auto lines = prints_.Take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("WARNING: "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("VeSyncKVTXP icon: Simulation is not running in hardware-synchronized mode\n"
                                "          icon will be inactive"),
                  std::string::npos)
            << lines[0];
        EXPECT_EQ(headWait, nullptr);
    }
}

// The callback run by a step thread of its own, as the step loop runs it.
struct StepThread {
    std::atomic<int> pending{0};
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> lastWaitNs{0};
    std::atomic<uint64_t> lastResult{0};
    std::thread t;
    StepThread() {
        t = std::thread([this] {
            while (!stop) {
                if (pending.load() == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                pending--;
                const uint64_t t0 = PlatNowNs();
                lastResult = WaitForTimer(headWait->userValue);
                lastWaitNs = PlatNowNs() - t0;
                gStep = gStep + 1.0;
                done++;
            }
        });
    }
    // One wait, after a step of stallMs; the time the wait took.
    double Step(int stallMs = 0) {
        if (stallMs) std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
        const int before = done.load();
        pending++;
        while (done.load() == before) std::this_thread::sleep_for(std::chrono::microseconds(100));
        return double(lastWaitNs.load()) / 1e6;
    }
    ~StepThread() {
        stop = true;
        t.join();
    }
};

// A clock that follows the system clock until a test freezes it; from then
// on it moves only when the test moves it, and a sleep on it lasts a few real
// microseconds, so that the card's thread looks at it again soon.
std::atomic<uint64_t> gFrozenNs{0};
uint64_t RealNowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
uint64_t FrozenNow() {
    const uint64_t f = gFrozenNs.load();
    return f != 0 ? f : RealNowNs();
}
void FrozenSleep(uint64_t ns) {
    if (gFrozenNs.load() != 0) ns = 20000;
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}
const PlatClockOps kFrozenClock = {FrozenNow, FrozenNow, FrozenSleep};

// Polls cond for up to 5 s of real time.
template <typename F>
bool Eventually(F cond) {
    for (int i = 0; i < 50000; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return cond();
}

// On an injected clock that the test moves from one terminal count of the
// card to the next, with the step loop's waits back to back in a thread of
// their own: one card interrupt runs one step. Then one late wake-up: the
// card interrupts twice before the step thread takes its wake-up, so one
// wake-up stands for two interrupts (here the first interrupt's handler runs
// without an event of its own). The next step is late, the one after it
// drops the backlog (two interrupts), and from then on every step runs on
// one interrupt again and no overrun is counted.
TEST_F(SyncKvtTest, AfterALateWakeUpTheStepsReturnToOneInterruptEach) {
    RIGTEST_NEEDS_OWN_PROCESS();
    PlatKvtCard* card = Card(PLAT_KVT_ISA, 1, kIsaBase, 7);
    XeloCalculationStep = 0.01;  // 10000 ticks of 1 us a step
    KvtBlock b(IsaAt300());
    b.Start();
    ASSERT_EQ(XeloErrorStatus.load(), 0) << XeloSourceError;
    b.Outputs();
    gFrozenNs.store(RealNowNs());
    PlatSetClock(&kFrozenClock);

    std::atomic<int> done{0};
    std::atomic<pid_t> tid{0};
    std::atomic<const void*> word{nullptr};  // the one the step thread's interrupt wait sleeps on
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        word.store(PlatThreadIntrWaitWord());
        tid.store(pid_t(syscall(SYS_gettid)));
        while (!stop.load()) {
            WaitForTimer(headWait->userValue);
            gStep = gStep + 1.0;
            done++;
        }
    });
    // Whether the step thread sleeps in its interrupt wait; its switch count then.
    auto inWait = [&](long* switches) {
        const pid_t t = tid.load();
        if (t == 0) return false;
        *switches = xelotest::SleepingSwitches(t);
        return *switches >= 0 && xelotest::InFutexWait(t, word.load()) && xelotest::SleepingSwitches(t) == *switches;
    };
    // Moves the clock to the card's next terminal count while the step
    // thread sleeps in its interrupt wait, then waits until it sleeps in that
    // wait again; whether a step ran on that interrupt.
    auto interrupt = [&] {
        long before = -1;
        EXPECT_TRUE(Eventually([&] { return inWait(&before); }));
        const int steps = done.load();
        const uint64_t tc = PlatAm9513NextTcNs(PlatKvtChip(card, 1), 5);
        EXPECT_NE(tc, PLAT_AM9513_NEVER);
        gFrozenNs.store(tc);
        long now = -1;
        EXPECT_TRUE(Eventually([&] { return inWait(&now) && now > before; })) << "no interrupt at " << tc;
        return done.load() > steps;
    };
    EXPECT_FALSE(interrupt());  // the resynchronisation's interrupt; the first wait goes on
    for (int i = 0; i < 14; i++) EXPECT_TRUE(interrupt()) << "step " << i;  // past the grace
    EXPECT_EQ(XeloNbOverrun, 0);

    // The late wake-up: the step thread sleeps in its wait.
    long switches = -1;
    ASSERT_TRUE(Eventually([&] { return inWait(&switches); }));
    EXPECT_NE(ve_sync_kvtxp_handler(pDsSyncKvtXp, 0), nullptr);
    EXPECT_TRUE(interrupt());
    EXPECT_TRUE(interrupt());   // late: counted, runs on the next interrupt
    EXPECT_FALSE(interrupt());  // late again: one interrupt consumed...
    EXPECT_TRUE(interrupt());   // ...then the grid
    const int overruns = XeloNbOverrun;
    EXPECT_EQ(overruns, 2);
    int steps = 0;
    for (int i = 0; i < 10; i++) steps += interrupt() ? 1 : 0;
    EXPECT_EQ(steps, 10) << "steps on ten interrupts";
    EXPECT_EQ(XeloNbOverrun, overruns);

    stop.store(true);
    gFrozenNs.store(PlatAm9513NextTcNs(PlatKvtChip(card, 1), 5));  // the last wait's interrupt
    loop.join();
    PlatSetClock(nullptr);
    gFrozenNs.store(0);
    b.Terminate();
}

// The step loop's waits in a thread of their own, on the frozen clock: while
// the thread sleeps in its interrupt wait, a driver moves the clock to the
// card's next terminal count and goes on once the thread woke from it; a
// step's work that runs long (Step(stallMs)) lets the clock pass, one
// terminal count at a time, each interrupt handled, while the thread works.
// So a step lasts exactly what the card and the test make it, however fast
// the machine ran.
struct FrozenSteps {
    explicit FrozenSteps(PlatKvtCard* card) : card_(card) {
        gFrozenNs.store(RealNowNs());
        PlatSetClock(&kFrozenClock);
        loop_ = std::thread([this] {
            word_.store(PlatThreadIntrWaitWord());
            tid_.store(pid_t(syscall(SYS_gettid)));
            while (!stop_.load()) {
                if (pending_.load() == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    continue;
                }
                pending_--;
                const uint64_t t0 = PlatNowNs();
                lastResult = WaitForTimer(headWait->userValue);
                lastWaitNs = PlatNowNs() - t0;
                gStep = gStep + 1.0;
                done_++;
            }
        });
        driver_ = std::thread([this] { Drive(); });
    }
    ~FrozenSteps() {
        stop_.store(true);
        driver_.join();
        loop_.join();
        PlatSetClock(nullptr);
        gFrozenNs.store(0);
    }
    // One wait, after a step's work of stallMs of the clock; the ms of the
    // clock the wait took.
    double Step(int stallMs = 0) {
        if (stallMs) LetPass(uint64_t(stallMs) * 1000000u);
        const int before = done_.load();
        pending_++;
        EXPECT_TRUE(Eventually([&] { return done_.load() > before; })) << "the wait did not return";
        return double(lastWaitNs.load()) / 1e6;
    }
    // One wait held from its start until ns of the clock have passed at
    // once, as a program stopped whole finds its card when it goes on: the
    // card's thread folds the terminal counts on the way into one interrupt.
    // The ms of the clock the wait took.
    double HeldStep(uint64_t ns) {
        held_.store(true);
        EXPECT_TRUE(Eventually([&] { return parked_.load(); })) << "the driver did not stop";
        const int before = done_.load();
        pending_++;
        long switches = -1;
        EXPECT_TRUE(Eventually([&] { return InWait(&switches); })) << "the wait did not begin";
        gFrozenNs.store(gFrozenNs.load() + ns);
        EXPECT_TRUE(Eventually([&] { return done_.load() > before; })) << "the wait did not return";
        held_.store(false);
        return double(lastWaitNs.load()) / 1e6;
    }
    // Lets ns of the clock pass while no wait runs, each terminal count on
    // the way raised and, unless the line is masked (a pause), handled.
    void LetPass(uint64_t ns, bool masked = false) {
        const uint64_t end = gFrozenNs.load() + ns;
        for (uint64_t tc = NextTc(); tc <= end; tc = NextTc()) {
            const uint32_t count = Count();
            const uint64_t raises = PlatKvtLineRaises(card_);
            gFrozenNs.store(tc);
            EXPECT_TRUE(Eventually([&] { return PlatKvtLineRaises(card_) > raises && (masked || Count() > count); }))
                << "no interrupt at " << tc;
        }
        gFrozenNs.store(end);
    }
    std::atomic<uint64_t> lastWaitNs{0};
    std::atomic<uint64_t> lastResult{0};

private:
    uint64_t NextTc() { return PlatAm9513NextTcNs(PlatKvtChip(card_, 1), 5); }
    static uint32_t Count() { return std::atomic_ref<uint32_t>(pDsSyncKvtXp->count).load(); }
    // Whether the loop thread sleeps in its interrupt wait; its switch count then.
    bool InWait(long* switches) {
        const pid_t t = tid_.load();
        if (t == 0) return false;
        *switches = xelotest::SleepingSwitches(t);
        return *switches >= 0 && xelotest::InFutexWait(t, word_.load()) && xelotest::SleepingSwitches(t) == *switches;
    }
    void Drive() {
        while (!stop_.load()) {
            parked_.store(held_.load());
            if (parked_.load()) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            long before = -1;
            const uint64_t tc = NextTc();
            if (tc == PLAT_AM9513_NEVER || !InWait(&before)) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            if (tc > gFrozenNs.load()) gFrozenNs.store(tc);
            long now = -1;
            Eventually([&] { return stop_.load() || !InWait(&now) || now > before; });
        }
    }
    PlatKvtCard* card_;
    std::atomic<int> pending_{0};
    std::atomic<int> done_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> held_{false};    // the driver leaves the clock alone
    std::atomic<bool> parked_{false};  // and says so
    std::atomic<pid_t> tid_{0};
    std::atomic<const void*> word_{nullptr};
    std::thread loop_;
    std::thread driver_;
};

// Paced at 20 ms: the first wait resynchronises; two late steps in a row
// consume the pending interrupt so that the next step starts on the card's
// grid; a pause resynchronises again; the terminate stops the interrupts.
TEST_F(SyncKvtTest, TheWaitFollowsTheCardAndCatchesUpAfterConsecutiveOverruns) {
    RIGTEST_NEEDS_OWN_PROCESS();
    PlatKvtCard* card = Card(PLAT_KVT_PCI, 1, kPciBase);
    XeloCalculationStep = 0.02;
    XeloStopOnOverrun = 0;
    KvtBlock b(Params{});
    b.Start();
    ASSERT_EQ(XeloErrorStatus.load(), 0) << XeloSourceError;
    b.Outputs();
    prints_.Take();
    {
        FrozenSteps steps(card);
        steps.Step();
        auto lines = prints_.Take();
        EXPECT_TRUE(rigtest::Prints::Has(lines, "proxy accumulated during PAUSE"));
        EXPECT_TRUE(rigtest::Prints::Has(lines, "Synchronization done"));
        G_MONITORING_ON = 1;  // the handler stamps the sync handler's start
        mon_sync_hdl_start = 0;
        for (int i = 0; i < 14; i++) EXPECT_EQ(steps.Step(), 20.0) << "step " << i;  // past the ten status periods of grace
        EXPECT_NE(mon_sync_hdl_start, 0u);
        G_MONITORING_ON = 0;
        EXPECT_EQ(XeloNbOverrun, 0) << "on-time steps";
        EXPECT_EQ(steps.Step(25), 0.0) << "late: the pending interrupt starts the next step at once";
        const double second = steps.Step(25);  // late again: one interrupt consumed, then the grid
        EXPECT_EQ(XeloNbOverrun, 2);
        EXPECT_EQ(second, 10.0) << "the second late step's wait returned at once: the loop did not catch up";
        EXPECT_EQ(steps.Step(), 20.0);
        EXPECT_EQ(XeloNbOverrun, 2);

        Pause_timer(headWait->userValue);
        steps.LetPass(100000000, true);
        prints_.Take();
        steps.Step();
        lines = prints_.Take();
        EXPECT_TRUE(rigtest::Prints::Has(lines, "Synchronization done"));
        EXPECT_EQ(XeloNbOverrun, 2) << "the pause's backlog is no overrun";
        EXPECT_EQ(steps.lastResult.load(), 0u);
    }
    b.Terminate();
    EXPECT_TRUE(rigtest::Prints::Has(prints_.Take(), "VeSyncKVTXP timer reseted"));
    EXPECT_EQ(kvtSharedInfoAdd.virtAddr, nullptr);
    // the card's next terminal count raises nothing
    gFrozenNs.store(RealNowNs());
    PlatSetClock(&kFrozenClock);
    const uint64_t raises = PlatKvtLineRaises(card);
    const uint64_t tc = PlatAm9513NextTcNs(PlatKvtChip(card, 1), 5);
    if (tc != PLAT_AM9513_NEVER) gFrozenNs.store(tc + 1);
    PlatAm9513Advance(PlatKvtChip(card, 1));
    EXPECT_EQ(PlatKvtLineRaises(card), raises) << "an interrupt followed the terminate";
    PlatSetClock(nullptr);
    gFrozenNs.store(0);
}

// A late step is one overrun with the card periods it lost beside it, told
// by the clock, on the card paced at 10 ms past the grace: the previous
// step on terminal count D0 and its wait held until D30 and a little (the
// card's 30 terminal counts folded into one interrupt) runs on D30: one
// overrun, 29 lost; a step whose work lasts until D30 and a little (each
// terminal count an interrupt, handled) drops its backlog and runs on D31:
// one overrun, 30 lost; with MAX_OVERRUNS 3 the third late step (one
// interrupt behind, run at once: nothing lost) aborts with error 20, and a
// later one leaves the error status as it is.
TEST_F(SyncKvtTest, ALateStepIsOneOverrunWithTheCardPeriodsItLost) {
    RIGTEST_NEEDS_OWN_PROCESS();
    PlatKvtCard* card = Card(PLAT_KVT_PCI, 1, kPciBase);
    XeloCalculationStep = 0.01;
    XeloStopOnOverrun = 3;
    XeloNbStepsLost.store(0);
    OverrunRecord log[6] = {};
    Overrun = log;
    XeloOverrunCapacity = 6;
    KvtBlock b(Params{});
    b.Start();
    ASSERT_EQ(XeloErrorStatus.load(), 0) << XeloSourceError;
    b.Outputs();
    {
        FrozenSteps steps(card);
        steps.Step();  // resynchronises
        for (int i = 0; i < 14; i++) EXPECT_EQ(steps.Step(), 10.0) << "step " << i;  // past the grace
        ASSERT_EQ(XeloNbOverrun, 0);
        struct Late {
            const char* what;
            bool held;       // the wait held (else the step's work runs long)
            uint64_t ns;     // how long, from the terminal count the previous step ran on
            double waitMs;   // the clock the wait took
            long long lost;  // card periods lost
            int32_t error;   // the error status after it
        } cases[] = {
            {"the wait held until D30 and a little", true, 300300000, 300.3, 29, 0},
            {"the work until D30 and a little", false, 303000000, 7.0, 30, 0},
            {"the work until D1 and a little: the third, run at once", false, 13000000, 0.0, 0, 20},
            {"the work until D1 and a little again", false, 13000000, 0.0, 0, 20},
        };
        int overruns = 0;
        for (const Late& c : cases) {
            SCOPED_TRACE(c.what);
            const long long lost = XeloStepsLostCount();
            EXPECT_EQ(c.held ? steps.HeldStep(c.ns) : steps.Step(int(c.ns / 1000000u)), c.waitMs);
            EXPECT_EQ(XeloNbOverrun, ++overruns);
            EXPECT_EQ(XeloStepsLostCount() - lost, c.lost);
            EXPECT_EQ(XeloErrorStatus.load(), c.error);
            EXPECT_EQ(log[overruns - 1].step, gStep - 1.0);
            steps.Step();  // back on the card's periods: nothing late, nothing lost
            EXPECT_EQ(steps.Step(), 10.0);
            EXPECT_EQ(XeloNbOverrun, overruns);
            EXPECT_EQ(XeloStepsLostCount() - lost, c.lost);
        }
        EXPECT_STREQ(XeloSourceError, "\"SYNC_KVT10P\"");
        int aborts = 0;
        for (const std::string& l : prints_.Take()) aborts += l.find("Aborting real-time simulation.") != std::string::npos;
        EXPECT_EQ(aborts, 1);
    }
    b.Terminate();
    Overrun = nullptr;
    XeloOverrunCapacity = 0;
}

// A card whose clock stops mid-run: the wait ends within its bound (1 s at
// this step) with error status 33.
TEST_F(SyncKvtTest, AClockStoppedMidRunEndsTheWaitWithStatus33) {
    RIGTEST_NEEDS_OWN_PROCESS();
    PlatKvtCard* card = Card(PLAT_KVT_PCI, 1, kPciBase);
    XeloCalculationStep = 0.01;
    KvtBlock b(Params{});
    b.Start();
    ASSERT_EQ(XeloErrorStatus.load(), 0) << XeloSourceError;
    b.Outputs();
    {
        StepThread steps;
        for (int i = 0; i < 3; i++) steps.Step();
        EXPECT_EQ(steps.lastResult.load(), 0u);
        PlatAm9513SetFaults(PlatKvtChip(card, 1), PLAT_AM9513_FAULT_CLOCK_STOPPED);
        const double ms = steps.Step();
        EXPECT_EQ(steps.lastResult.load(), 1u);
        EXPECT_GE(ms, 900.0);
        EXPECT_LT(ms, 10000.0) << "ended by its bound";  // the bound runs on the real clock, which a stall moves
    }
    EXPECT_EQ(XeloErrorStatus.load(), 33);
    EXPECT_STREQ(XeloSourceError, "\"SYNC_KVT10P\"");
    b.Terminate();
}

}  // namespace
