// Operating-system clock pacing driven as the step loop drives it: the clock
// resolution chosen for a step, the pacing of interrupt and polling waits, the
// overrun rule with its grace after a pause and its abort, the late-step
// marker, a failed attach of IRQ 0, a tick source that stops and a program
// stopped longer than the wait's bound.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "XeloDataServices.h"
#include "XeloGlobals.h"
#include "XeloIO.h"
#include "XeloIOUtil.h"
#include "XeloPrint.h"
#include "XeloSyncOs.h"
#include "XeloSystemCtrl.h"
#include "plat/clock.h"
#include "plat/devices.h"
#include "plat/irq.h"
#include "plat/kernel.h"
#include "xelo_process.h"

namespace {

constexpr uint32_t kStartPeriodNs = 10000000;  // what start-up programs

uint32_t PeriodNs() {
    nto_clockperiod p{0, 0};
    ClockPeriod(CLOCK_REALTIME, nullptr, &p, 0);
    return p.nsec;
}

void SetPeriodNs(uint32_t ns) {
    const nto_clockperiod p{ns, 0};
    ClockPeriod(CLOCK_REALTIME, &p, nullptr, 0);
}

double SecondsSince(uint64_t t0) { return double(PlatNowNs() - t0) / 1e9; }

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

const nto_sigevent* NoEvent(void*, int) { return nullptr; }

// The loop thread's count of blocking switches while it sleeps in its
// interrupt wait on word (seen there twice with the same count), else -1:
// a thread that merely sleeps elsewhere, or runs, has not begun the wait.
long WaitingSwitches(pid_t tid, const void* word) {
    if (tid == 0 || word == nullptr) return -1;
    const long switches = xelotest::SleepingSwitches(tid);
    return switches >= 0 && xelotest::InFutexWait(tid, word) && xelotest::SleepingSwitches(tid) == switches ? switches
                                                                                                            : -1;
}

// A clock for the step loop in the test's own thread, in lockstep with the
// tick source: the clock stands still while the test's thread works, except
// that its sleeps (a step's work that runs long, a pause) let their time pass
// at once, the tick source raising each tick on the way; while the thread
// sleeps in its interrupt wait, a driver moves the clock to the tick source's
// next deadline, one deadline at a time, and goes on once the tick source has
// raised that tick and slept again. So a step lasts exactly its ticks of the
// clock, however fast the machine ran; only the waits' kernel time-outs (1 s
// or more of real time) still run on the real clock. Any other thread's
// sleep on it lasts a few real microseconds.
std::atomic<uint64_t> gLockNow{5000000000};
std::atomic<uint64_t> gTickSleptAfter{0};  // the tick source's last deadline when it last slept
thread_local bool tLockstepWorker = false;
uint64_t LockNow() { return gLockNow.load(); }
// Moves the clock to at and waits (up to 5 s) until the tick source has
// raised the tick of that deadline and slept again.
void LockMoveToTick(uint64_t at) {
    if (at > gLockNow.load()) gLockNow.store(at);
    for (int i = 0; i < 250000 && gTickSleptAfter.load() < at; i++) usleep(20);
}
void LockSleep(uint64_t ns) {
    if (tLockstepWorker) {  // the time passes, the tick source keeping up with each of its deadlines
        const uint64_t until = gLockNow.load() + ns;
        for (uint64_t next = PlatTickNextDeadlineNs(); next != 0 && next <= until; next = PlatTickNextDeadlineNs())
            LockMoveToTick(next);
        gLockNow.store(until);
        return;
    }
    gTickSleptAfter.store(PlatTickLastDeadlineNs());
    usleep(20);
}
const PlatClockOps kLockstepClock = {LockNow, LockNow, LockSleep};

// Installs the clock for the calling thread's step loop and drives it from a
// thread of its own until destroyed.
class LockstepClock {
public:
    LockstepClock() {
        gLockNow.store(5000000000);
        gTickSleptAfter.store(0);
        tLockstepWorker = true;
        tid_ = pid_t(syscall(SYS_gettid));
        word_ = PlatThreadIntrWaitWord();
        PlatSetClock(&kLockstepClock);
        driver_ = std::thread([this] { Drive(); });
    }
    ~LockstepClock() {
        stop_.store(true);
        driver_.join();
        PlatSetClock(nullptr);
        tLockstepWorker = false;
    }

private:
    void Drive() {
        while (!stop_.load()) {
            const uint64_t next = PlatTickNextDeadlineNs();
            // the worker sleeps in its interrupt wait, the tick source is done with its last tick
            if (next == 0 || WaitingSwitches(tid_, word_) < 0 || gTickSleptAfter.load() < PlatTickLastDeadlineNs()) {
                usleep(20);
                continue;
            }
            LockMoveToTick(next);
        }
    }
    pid_t tid_ = 0;
    const void* word_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread driver_;
};

// The calling thread's voluntary context switches: one more each time it slept.
long SleepsOfThisThread() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

// A fresh working directory and system-control memory (to read the prints
// back), an empty callback registry, the executive's values at their start,
// the clock period of start-up, and a step counter owned by the test.
class SyncOsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/xelo_syncos_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        unsetenv("PRINT_LOG_LEVEL");
        unsetenv("XELO_PRINT_MAX");
        MODEL_NAME = modelName_;
        XeloIntDisabled.store(0);
        bFromModelExec = 0;
        static int counter = 0;
        name_ = "VE_TR_SYS_syncostest_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        ASSERT_EQ(XeloSystemCtrl_Init(name_.c_str(), &mem_, &fd_, 1000), 0);
        global_print_level = 4;

        XeloIOReleaseAll();
        step_ = 0.0;
        XeloActualStep = &step_;
        XeloErrorStatus.store(0);
        XeloSourceError[0] = '\0';
        XeloNbOverrun = 0;
        XeloNbStepsLost.store(0);
        XeloLastOverrunStep = -1.0;
        XeloStopOnOverrun = 0;
        XeloStatusDecimation = 1;
        Overrun = nullptr;
        XeloOverrunCapacity = 0;
        OSLastPause = 0.0;
        timing_outp = 0;
        G_MONITORING_ON = 0;
        mon_sync_hdl_start = 0;
        cpuSpeedHz = uint32_t(SysPageCyclesPerSec());
        SetPeriodNs(kStartPeriodNs);
        descr_ = SyncOsDescr{};
    }
    void TearDown() override {
        XeloClose_sync_OS(&descr_);
        XeloIOReleaseAll();
        free(Overrun);
        Overrun = nullptr;
        XeloOverrunCapacity = 0;
        XeloActualStep = nullptr;
        XeloErrorStatus.store(0);
        timing_outp = 0;
        G_MONITORING_ON = 0;
        global_print_level = 4;
        XeloSystemCtrl_Stop(&mem_, &fd_);
        MODEL_NAME = nullptr;
        if (chdir(oldCwd_) != 0) ADD_FAILURE() << "cannot return to " << oldCwd_;
        std::string rm = "rm -rf " + dir_;
        if (system(rm.c_str()) != 0) ADD_FAILURE() << rm;
    }

    // The step loop's update of the step size, then the call it makes.
    void Program(double seconds) {
        XeloCalculationStep = seconds;
        XeloCalculationStep_us = int32_t(std::lround(seconds * 1e6));
        XeloSetSyncOS(&descr_);
    }
    // The prints queued since the last call.
    std::string Messages() {
        std::string out;
        for (SystemRequestSlot* s = XeloSystemCtrl_NextStartupSlot(); s; s = XeloSystemCtrl_NextStartupSlot()) {
            int len = 0;
            const char* text = XeloSystemCtrl_SlotText(s, &len);
            if (text) out.append(text, size_t(len));
        }
        return out;
    }
    uint64_t Wait() { return CB_WaitForTimer_sync_OS(&descr_); }

    char modelName_[16] = "syncostest";
    std::string dir_;
    char oldCwd_[4096];
    std::string name_;
    SystemControlMemory* mem_ = nullptr;
    int fd_ = -1;
    double step_ = 0.0;
    SyncOsDescr descr_{};
};

struct ResolutionCase {
    int32_t step_us;
    double stepNumber;
    int32_t resolution;
    int32_t factor;
    bool programmed;         // the clock takes resolution x 1000 ns
    const char* firstError;  // the refusal's first line, or null
};

TEST_F(SyncOsTest, ClockResolutionForTheStep) {
    const ResolutionCase cases[] = {
        {100000, 0, 50000, 2, true, nullptr},
        {7000, 0, 1000, 7, true, nullptr},
        {500, 0, 500, 1, true, nullptr},
        {110000, 0, 55000, 2, true, nullptr},  // the first divisor of the table wins
        {1500, 0, 500, 3, true, nullptr},
        {499, 0, 500, 1, false, "Could not set the Step size to 0.000499\n"},
        {750, 1, 500, 1, false, "Could not set the Step size to 0.000750. Could not find clock factor\n"},
        {499, 2, 500, 1, false, "Could not set the Step size to 0.000499\n"},  // late: no error status
    };
    for (const ResolutionCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.step_us) + " us at step " + std::to_string(c.stepNumber));
        XeloErrorStatus.store(0);
        SetPeriodNs(kStartPeriodNs);
        descr_ = SyncOsDescr{123.0, 0, 0, 0};
        sync_qnx_clk_res_factor.store(9);
        ASSERT_EQ(XeloInit_sync_OS(&descr_), 0);
        EXPECT_EQ(descr_.lastProgrammedStep, 0.0);
        step_ = c.stepNumber;
        Messages();

        Program(c.step_us / 1e6);
        EXPECT_EQ(descr_.clockResolution, c.resolution);
        EXPECT_EQ(sync_qnx_clk_res_factor.load(), c.factor);
        EXPECT_EQ(descr_.setupDone, 1);
        EXPECT_EQ(descr_.lastProgrammedStep, double(c.step_us));
        EXPECT_EQ(PeriodNs(), c.programmed ? uint32_t(c.resolution) * 1000u : kStartPeriodNs);
        const std::string m = Messages();
        if (c.firstError) {
            EXPECT_EQ(Count(m, std::string("ERROR:    ") + c.firstError), 1) << m;
            EXPECT_EQ(Count(m, "Step size must be a factor of 500 us in Software synchronized mode\n"), 1) << m;
            EXPECT_EQ(Count(m, "Use Hardware synchronized mode or adjust the Step size of the model\n\n"), 1) << m;
        }
        const bool errorStatus = c.firstError && c.stepNumber < 1.5;
        EXPECT_EQ(XeloErrorStatus.load(), errorStatus ? 2 : 0);
        if (errorStatus) {
            EXPECT_STREQ(XeloSourceError, "sync_qnx_loop");
        }
        EXPECT_EQ(Count(m, "ERROR_STATUS"), errorStatus ? 1 : 0) << m;
        if (!c.firstError) {
            EXPECT_EQ(m, "");  // the level-2 lines stay quiet at level 4
        }

        // The same step again does nothing: no print, no error, no clock change.
        XeloErrorStatus.store(0);
        SetPeriodNs(2000000);
        step_ = 0;
        Program(c.step_us / 1e6);
        EXPECT_EQ(Messages(), "");
        EXPECT_EQ(XeloErrorStatus.load(), 0);
        EXPECT_EQ(PeriodNs(), 2000000u);
    }
}

// The step loop's calls through the registry: first wait attaches and
// resynchronises, then one step event per step; a pause resynchronises.
TEST_F(SyncOsTest, InterruptWaitsPaceTheSteps) {
    LockstepClock clock;
    G_MONITORING_ON = 1;
    global_print_level = 2;
    XeloStopOnOverrun = 0;
    ASSERT_EQ(XeloInit_sync_OS(&descr_), 0);
    ASSERT_NE(headWait, nullptr);
    EXPECT_EQ(headWait->callback, &CB_WaitForTimer_sync_OS);
    EXPECT_EQ(headWait->userValue, &descr_);
    ASSERT_NE(headPause, nullptr);
    EXPECT_EQ(headPause->callback, &CB_Pause_sync_OS);
    EXPECT_EQ(headPause->userValue, &descr_);
    EXPECT_EQ(IOSync, 1);

    struct Pace {
        double step;
        int steps;
    } paces[] = {{0.1, 5}, {0.001, 300}};
    for (const Pace& p : paces) {
        SCOPED_TRACE("step " + std::to_string(p.step));
        Messages();
        Program(p.step);
        CB_XeloWaitForTimer();  // resynchronisation
        EXPECT_EQ(XeloErrorStatus.load(), 0);
        const uint64_t t0 = PlatNowNs();
        for (int i = 0; i < p.steps; i++) {
            step_ += 1;
            CB_XeloWaitForTimer();
        }
        EXPECT_EQ(PlatNowNs() - t0, uint64_t(p.steps) * uint64_t(std::lround(p.step * 1e9))) << "one step a wait";
        const std::string m = Messages();
        EXPECT_EQ(Count(m, "0 proxy accumulated during PAUSE\n"), 1) << m;
        EXPECT_EQ(Count(m, "Synchronization done\n"), 1) << m;
        if (p.step == 0.1) {
            EXPECT_EQ(Count(m, "clk_res = 50000 us\n"), 1) << m;
            EXPECT_EQ(Count(m, "clk_res_factor = 2\n"), 1) << m;
            EXPECT_EQ(Count(m, "Step size changed: 0.100000 sec.\n"), 1) << m;
            EXPECT_EQ(Count(m, "get_res = 10000000.000000\n"), 1) << m;
            EXPECT_EQ(XeloNbOverrun, 0);
        }
        step_ += 1;
        CB_XeloPause();
        EXPECT_EQ(OSLastPause, step_);
        EXPECT_EQ(dsSyncOS.pausedFlag.load(), 1);
        EXPECT_EQ(dsSyncOS.resyncFlag.load(), 1);
    }
    EXPECT_EQ(XeloErrorStatus.load(), 0);
    EXPECT_NE(mon_sync_hdl_start, 0u);
    EXPECT_LE(mon_sync_hdl_start, ClockCycles());
}

// Late steps (the step sleeps longer than a step before the wait) on chosen
// steps, each one overrun with its lost steps beside it: no overrun in the
// first ten status periods of the run or after a pause, but their lost steps
// counted all the same; with a limit of 3 the third late step aborts, later
// ones are still counted and logged while the log has room and leave the
// error status as it is; every late step writes the marker to the parallel
// port. A step one event behind runs at once on its own deadline (nothing
// lost); a backlog of two events or more, or a late step right after an
// overrun, is dropped: the wait goes on to the next fresh step event, and
// the deadlines from its own to that one are lost.
TEST_F(SyncOsTest, LateStepsAreOverrunsAfterTheGrace) {
    LockstepClock clock;  // a step's work lasts what the test sleeps, and no more
    const double kStep = 0.05;
    struct Late {
        int step;
        double sleepSteps;  // the work, from the deadline the previous step ran on
        bool dropped;       // the wait waits for a fresh step event
        int overruns;       // counted at this step
        int lost;           // steps lost at this step
    };
    // Steps 10 and 30 are the last of the grace (10 steps after the start and after the pause).
    const std::vector<Late> late = {
        {5, 2.5, true, 0, 2},     {10, 1.5, false, 0, 0}, {12, 1.5, false, 1, 0}, {14, 2.5, true, 1, 2},
        {16, 1.5, false, 1, 0},   {18, 1.5, false, 1, 0}, {24, 3.5, true, 0, 3},  {30, 1.5, false, 0, 0},
        {32, 30.1, true, 1, 30},  {33, 1.2, true, 1, 1},  {35, 1.5, false, 1, 0}};
    const int kPauseAt = 20, kLast = 37;
    XeloStopOnOverrun = 3;
    XeloStatusDecimation = 1;  // grace: 10 steps
    Overrun = static_cast<OverrunRecord*>(calloc(6, sizeof(OverrunRecord)));
    ASSERT_NE(Overrun, nullptr);
    XeloOverrunCapacity = 5;
    Overrun[5] = OverrunRecord{-7.0, 7, 7};  // beyond the log's capacity
    timing_outp = 1;
    PlatParportReset();

    ASSERT_EQ(XeloInit_sync_OS(&descr_), 0);
    Program(kStep);
    ASSERT_EQ(Wait(), 0u);
    Messages();
    int errorAt = 0;
    for (int s = 1; s <= kLast; s++) {
        step_ = s;
        auto l = std::find_if(late.begin(), late.end(), [s](const Late& x) { return x.step == s; });
        if (l != late.end()) PlatSleepNs(uint64_t(l->sleepSteps * kStep * 1e9));
        if (s == kPauseAt) {
            CB_Pause_sync_OS(&descr_);
            PlatSleepNs(uint64_t(3 * kStep * 1e9));  // paused: nothing is counted, nothing lost
        }
        const int overruns = XeloNbOverrun;
        const long long lost = XeloStepsLostCount();
        const uint64_t t0 = PlatNowNs();
        EXPECT_EQ(Wait(), 0u) << "step " << s;
        const double took = SecondsSince(t0);
        EXPECT_EQ(XeloNbOverrun - overruns, l != late.end() ? l->overruns : 0) << "step " << s;
        EXPECT_EQ(XeloStepsLostCount() - lost, l != late.end() ? l->lost : 0) << "step " << s;
        if (l != late.end()) {
            if (l->dropped) {
                EXPECT_GT(took, 0.2 * kStep) << "step " << s;
            } else {
                EXPECT_LT(took, 0.1 * kStep) << "step " << s;
            }
        }
        if (errorAt == 0 && XeloErrorStatus.load() != 0) errorAt = s;
    }
    EXPECT_EQ(OSLastPause, double(kPauseAt));
    EXPECT_EQ(XeloNbOverrun, 7);
    EXPECT_EQ(XeloStepsLostCount(), 38);
    const double logged[] = {12, 14, 16, 18, 32};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(Overrun[i].step, logged[i]) << i;
        EXPECT_EQ(Overrun[i].word1, 0);
        EXPECT_EQ(Overrun[i].word2, 0);
    }
    EXPECT_EQ(Overrun[5].step, -7.0);
    EXPECT_EQ(XeloLastOverrunStep, 35.0);
    EXPECT_EQ(errorAt, 16);  // the third late step, not the first
    EXPECT_EQ(XeloErrorStatus.load(), 20);
    EXPECT_STREQ(XeloSourceError, "OS_synchronization");
    const std::string m = Messages();
    EXPECT_EQ(Count(m, "ERROR:    Aborting real-time simulation.\n"), 1) << m;
    EXPECT_EQ(Count(m, "ERROR_STATUS"), 1) << m;

    uint8_t writes[64];
    const size_t n = PlatParportWrites(writes, sizeof writes);
    EXPECT_EQ(n, late.size());
    for (size_t i = 0; i < n && i < sizeof writes; i++) EXPECT_EQ(writes[i], 0x0C) << i;
}

// A clock for the polling wait: it moves only when the wait sleeps (plus an
// oversleep the test sets for one sleep: a late wake) or when the test moves
// it (a step whose work ran long); each read may also move it a little, so
// that a spin ends.
std::atomic<uint64_t> gPollNow{1000000000};
std::atomic<uint64_t> gPollOversleep{0};
std::atomic<uint64_t> gPollReadStep{0};
std::atomic<uint64_t> gPollSleepTarget{0};  // where the last sleep was asked to end
uint64_t PollNow() { return gPollNow.fetch_add(gPollReadStep.load()); }
void PollSleep(uint64_t ns) {
    gPollSleepTarget.store(gPollNow.load() + ns);
    gPollNow.fetch_add(ns + gPollOversleep.exchange(0));
}
const PlatClockOps kPollClock = {PollNow, PollNow, PollSleep};

struct PollClockScope {
    explicit PollClockScope(const char* spinUs) {
        gPollNow.store(1000000000);
        gPollOversleep.store(0);
        gPollReadStep.store(0);
        setenv("XELO_PACING_SPIN_US", spinUs, 1);
        PlatSetClock(&kPollClock);
    }
    ~PollClockScope() {
        PlatSetClock(nullptr);
        unsetenv("XELO_PACING_SPIN_US");
    }
};

// Polling on an injected clock: each step ends on the grid of the first
// deadline (previous deadline + step), whatever the wake-up did. A late wake
// within the step is only late; a wake a period or more late runs the step
// on the grid's latest deadline, and a start at or after its own deadline
// runs it at once or drops to the next deadline: each such step is one
// overrun, with the deadlines from its own to the one it ran on lost beside
// it; with no limit they are counted, neither logged nor fatal. A pause
// starts a new grid.
TEST_F(SyncOsTest, PollingWaitsKeepTheGrid) {
    const uint64_t kStepNs = 10000000;
    PollClockScope clock("0");
    descr_.pollingFlag = 1;
    global_print_level = 1;
    G_MONITORING_ON = 1;
    SetPeriodNs(2000000);
    ASSERT_EQ(XeloInit_sync_OS(&descr_), 0);
    ASSERT_NE(headWait, nullptr);
    EXPECT_EQ(headWait->callback, &CB_WaitForTimer_sync_Polling);
    Program(double(kStepNs) / 1e9);
    EXPECT_EQ(descr_.clockResolution, 10000);
    EXPECT_EQ(sync_qnx_clk_res_factor.load(), 1);
    EXPECT_EQ(PeriodNs(), 2000000u);
    std::string m = Messages();
    EXPECT_EQ(Count(m, "Registered CB_WaitForTimer_sync_Polling\n"), 1) << m;
    EXPECT_EQ(Count(m, "clk_res = 10000 us\n"), 1) << m;
    EXPECT_EQ(Count(m, "clk_res_factor = 1\n"), 1) << m;
    EXPECT_EQ(Count(m, "Step size changed"), 0) << m;

    step_ = 100;
    ASSERT_EQ(CB_WaitForTimer_sync_Polling(&descr_), 0u);  // the first wait only starts the grid
    const uint64_t t0 = PlatNowNs();
    struct Wait {
        const char* what;
        uint64_t workNs;       // the clock moves this much before the wait (the step's work)
        uint64_t oversleepNs;  // the wait's sleep ends this much late
        uint64_t endsAt;       // ns after t0
        int overruns;          // counted by this wait
        int lost;              // steps lost by this wait
    } waits[] = {
        {"on time", 0, 0, 10000000, 0, 0},
        {"woke 4 ms late", 0, 4000000, 24000000, 0, 0},
        {"back on the grid", 0, 0, 30000000, 0, 0},
        {"woke 2.5 steps late: two steps lost", 0, 25000000, 65000000, 1, 2},
        {"back on the grid after the lost steps", 0, 0, 70000000, 0, 0},
        {"started 3 ms after its deadline: caught up at once", 13000000, 0, 83000000, 1, 0},
        {"the next deadline of the grid", 0, 0, 90000000, 0, 0},
        {"started 1.5 steps late: two deadlines dropped", 25000000, 0, 120000000, 1, 2},
        {"started late right after an overrun: dropped", 12000000, 0, 140000000, 1, 1},
        {"on the grid", 0, 0, 150000000, 0, 0},
        // the previous step on D0 (150 ms), the wait held until D30 and a little: it runs on D30
        {"held until D30 and a little", 0, 29 * kStepNs + 300000, 450300000, 1, 29},
        {"on the grid after it", 0, 0, 460000000, 0, 0},
        // the previous step on D0 (460 ms), the wait begun at D30 and a little: it runs on D31
        {"begun at D30 and a little", 30 * kStepNs + 300000, 0, 770000000, 1, 30},
        {"on the grid", 0, 0, 780000000, 0, 0},
    };
    for (const Wait& w : waits) {
        SCOPED_TRACE(w.what);
        step_ += 1;
        gPollNow.fetch_add(w.workNs);
        gPollOversleep.store(w.oversleepNs);
        const int before = XeloNbOverrun;
        const long long lostBefore = XeloStepsLostCount();
        EXPECT_EQ(CB_WaitForTimer_sync_Polling(&descr_), 0u);
        EXPECT_EQ(PlatNowNs() - t0, w.endsAt);
        EXPECT_EQ(XeloNbOverrun - before, w.overruns);
        EXPECT_EQ(XeloStepsLostCount() - lostBefore, w.lost);
        EXPECT_EQ(mon_sync_hdl_start, PlatNowNs());
    }
    EXPECT_EQ(XeloNbOverrun, 6);
    EXPECT_EQ(XeloStepsLostCount(), 64);
    EXPECT_EQ(XeloLastOverrunStep, 113.0);
    EXPECT_EQ(XeloErrorStatus.load(), 0);

    // A pause starts a new grid and a new grace.
    step_ += 1;
    CB_Pause_sync_OS(&descr_);
    gPollNow.fetch_add(37000000);
    EXPECT_EQ(CB_WaitForTimer_sync_Polling(&descr_), 0u);
    const uint64_t t1 = PlatNowNs();
    gPollNow.fetch_add(25000000);
    step_ += 1;
    EXPECT_EQ(CB_WaitForTimer_sync_Polling(&descr_), 0u);
    EXPECT_EQ(PlatNowNs() - t1, 30000000u);
    EXPECT_EQ(XeloNbOverrun, 6);  // in the grace
    EXPECT_EQ(XeloStepsLostCount(), 66);  // its two lost steps counted all the same
}

// The polling wait sleeps until the spin before the deadline and spins the
// rest; XELO_PACING_SPIN_US sets the spin, a bad value keeps the default.
TEST_F(SyncOsTest, PollingSleepsThenSpinsTheLastPart) {
    struct Setting {
        const char* value;
        int64_t spinUs;
        bool warned;
    } settings[] = {{"0", 0, false},
                    {"200", 200, false},
                    {"1000000", 1000000, false},
                    {"-1", XELO_PACING_SPIN_US_DEFAULT, true},
                    {"1000001", XELO_PACING_SPIN_US_DEFAULT, true},
                    {"12x", XELO_PACING_SPIN_US_DEFAULT, true},
                    {"", XELO_PACING_SPIN_US_DEFAULT, false}};
    descr_.pollingFlag = 1;
    for (const Setting& c : settings) {
        SCOPED_TRACE(std::string("XELO_PACING_SPIN_US=") + c.value);
        PollClockScope clock(c.value);
        XeloIOReleaseAll();
        Messages();
        ASSERT_EQ(XeloInit_sync_OS(&descr_), 0);
        EXPECT_EQ(XeloSyncOsSpinUs(), c.spinUs);
        const std::string m = Messages();
        EXPECT_EQ(Count(m, std::string("XELO_PACING_SPIN_US=") + c.value + " is not 0 to 1000000 us: 50 us is used\n"),
                  c.warned ? 1 : 0)
            << m;
    }

    PollClockScope clock("50");
    XeloIOReleaseAll();
    ASSERT_EQ(XeloInit_sync_OS(&descr_), 0);
    Program(0.001);
    step_ = 100;
    ASSERT_EQ(CB_WaitForTimer_sync_Polling(&descr_), 0u);
    const uint64_t deadline = PlatNowNs() + 1000000;
    gPollReadStep.store(1000);  // each read of the clock takes 1 us
    EXPECT_EQ(CB_WaitForTimer_sync_Polling(&descr_), 0u);
    const uint64_t end = PlatNowNs();
    EXPECT_GE(gPollSleepTarget.load(), deadline - 50000);  // give or take the clock's reads
    EXPECT_LT(gPollSleepTarget.load(), deadline - 45000);
    EXPECT_GE(end, deadline);
    EXPECT_LT(end, deadline + 5000);
    EXPECT_EQ(XeloSyncOsDeadlineNs(), deadline);
    EXPECT_EQ(XeloNbOverrun, 0);
}

// A clock for the tick source that moves only when the test moves it; a
// sleep on it lasts a few real microseconds, so that the tick thread looks
// at it again soon.
std::atomic<uint64_t> gTickNow{5000000000};
uint64_t TickNow() { return gTickNow.load(); }
void TickSleep(uint64_t) { usleep(20); }
const PlatClockOps kTickClock = {TickNow, TickNow, TickSleep};

// Polls cond for up to 5 s of real time.
template <typename F>
bool Eventually(F cond) {
    for (int i = 0; i < 50000; i++) {
        if (cond()) return true;
        usleep(100);
    }
    return cond();
}

// The tick source on an injected clock, through the IRQ 0 handler to the
// step loop's wait (a thread of its own, as the step loop): the test moves
// the clock to each step's deadline once the loop sleeps in its wait. Then
// the wait is held, as a program stopped whole (SIGSTOP) holds it with its
// tick source, from the previous step's deadline D0 until D30 and a little:
// the tick source raises one step event for the latest deadline, D30, and
// the step that runs on it is one late step (one overrun, no abort with
// MAX_OVERRUNS 3) with the 29 deadlines from its own up to D30 lost; the
// next step event stays on the grid.
TEST_F(SyncOsTest, AHeldWaitIsOneLateStepWithItsLostSteps) {
    struct Case {
        double step;
        int32_t factor;
    } cases[] = {{0.001, 1}, {0.003, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step));
        XeloErrorStatus.store(0);
        XeloSourceError[0] = '\0';
        XeloNbOverrun = 0;
        XeloLastOverrunStep = -1.0;
        XeloStopOnOverrun = 3;
        free(Overrun);
        Overrun = static_cast<OverrunRecord*>(calloc(6, sizeof(OverrunRecord)));
        ASSERT_NE(Overrun, nullptr);
        XeloOverrunCapacity = 6;
        descr_ = SyncOsDescr{};
        gTickNow.store(5000000000);
        PlatSetClock(&kTickClock);
        XeloIOReleaseAll();
        ASSERT_EQ(XeloInit_sync_OS(&descr_), 0);
        Program(c.step);
        ASSERT_EQ(sync_qnx_clk_res_factor.load(), c.factor);
        const uint64_t stepNs = uint64_t(std::lround(c.step * 1e9));
        const uint64_t tickNs = stepNs / uint64_t(c.factor);
        Messages();

        std::atomic<int> waits{0};
        std::atomic<pid_t> tid{0};
        std::atomic<const void*> word{nullptr};  // the one the loop's interrupt wait sleeps on
        std::atomic<bool> stop{false};
        std::atomic<double> stepSeen{0};
        std::thread loop([&] {
            tid.store(pid_t(syscall(SYS_gettid)));
            word.store(PlatThreadIntrWaitWord());
            double step = 0;
            XeloActualStep = &step;
            Wait();  // attaches and resynchronises
            waits.fetch_add(1);
            while (!stop.load()) {
                step += 1;
                Wait();
                stepSeen.store(step);
                waits.fetch_add(1);
            }
            XeloClose_sync_OS(&descr_);
            XeloActualStep = &step_;
        });
        // The loop is in its first wait once the tick source runs and the handler counts.
        ASSERT_TRUE(Eventually([] { return PlatTickNextDeadlineNs() != 0 && dsSyncOS.pausedFlag.load() == 0; }));
        uint64_t deadline = PlatTickNextDeadlineNs() + tickNs * uint64_t(c.factor - 1);
        // Moves the clock while the loop sleeps in its wait, then waits until
        // it sleeps in a wait again.
        auto stepTo = [&](uint64_t at) {
            long before = -1;
            ASSERT_TRUE(Eventually([&] { return (before = WaitingSwitches(tid.load(), word.load())) >= 0; }));
            gTickNow.store(at);
            ASSERT_TRUE(Eventually([&] { return WaitingSwitches(tid.load(), word.load()) > before ; }))
                << "no step at " << at;
        };
        stepTo(deadline);  // the resynchronisation's step event; the first wait goes on
        deadline += stepNs;
        for (int s = 0; s <= 12; s++) {  // past the grace of ten steps
            stepTo(deadline);
            deadline += stepNs;
        }
        EXPECT_EQ(XeloNbOverrun, 0);
        // The wait held from D0 until D30 and a little: the next step's tick comes 29.1 steps late.
        const long long lostBefore = XeloStepsLostCount();
        stepTo(deadline + stepNs * 29 + stepNs / 10);
        // one request, for the latest tick deadline passed
        EXPECT_EQ(PlatTickLastDeadlineNs(), deadline + stepNs * 29);
        EXPECT_EQ(XeloNbOverrun, 1);
        EXPECT_EQ(XeloStepsLostCount() - lostBefore, 29);
        EXPECT_EQ(XeloErrorStatus.load(), 0);
        const double lateStep = stepSeen.load();
        EXPECT_EQ(Overrun[0].step, lateStep);
        EXPECT_EQ(Overrun[1].step, 0.0);
        EXPECT_EQ(XeloLastOverrunStep, lateStep);
        // The grid holds: the next step event is at the deadline after the late one.
        deadline += 30 * stepNs;
        const int before = waits.load();
        stop.store(true);
        gTickNow.store(deadline);
        loop.join();
        EXPECT_EQ(waits.load(), before + 1);
        EXPECT_EQ(PlatTickLastDeadlineNs(), deadline);
        EXPECT_EQ(XeloErrorStatus.load(), 0);  // no wait timed out
        EXPECT_EQ(XeloNbOverrun, 1);
        EXPECT_EQ(XeloStepsLostCount() - lostBefore, 29);
        PlatSetClock(nullptr);
        const std::string m = Messages();
        EXPECT_EQ(Count(m, "Aborting real-time simulation."), 0) << m;
        EXPECT_EQ(Count(m, "ERROR_STATUS"), 0) << m;
    }
}

// A step whose work runs past the next deadline is late even when that
// deadline's tick has not been raised yet (the tick source woke late; here the
// line is masked while the clock passes the deadline): the wait counts it as
// one overrun and runs the step on the tick as soon as it comes; the steps
// after it stay on the grid. Likewise right after an overrun, where the late
// step's tick is dropped and the step waits for the next one (one deadline
// lost). Lost steps are counted by the deadlines passed, not by the step
// events: three ticks held by the mask reach the handler as one request (one
// step event), and the step that runs on the last of them is one late step
// that lost the two before it.
TEST_F(SyncOsTest, StepPastItsDeadlineIsLateBeforeItsTick) {
    const uint64_t stepNs = 1000000;
    gTickNow.store(5000000000);
    PlatSetClock(&kTickClock);
    XeloIOReleaseAll();
    ASSERT_EQ(XeloInit_sync_OS(&descr_), 0);
    Program(0.001);
    ASSERT_EQ(sync_qnx_clk_res_factor.load(), 1);
    Messages();

    std::atomic<int> waits{0};
    std::atomic<int> allowed{1};  // waits the loop may begin: the step's work ends when the test says
    std::atomic<int> entered{0};  // waits the loop has begun
    std::atomic<pid_t> tid{0};
    std::atomic<const void*> word{nullptr};  // the one the loop's interrupt wait sleeps on
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        tid.store(pid_t(syscall(SYS_gettid)));
        word.store(PlatThreadIntrWaitWord());
        double step = 0;
        XeloActualStep = &step;
        while (!stop.load()) {
            while (waits.load() >= allowed.load() && !stop.load()) usleep(20);
            if (stop.load()) break;
            entered.fetch_add(1);
            Wait();
            step += 1;
            waits.fetch_add(1);
        }
        XeloClose_sync_OS(&descr_);
        XeloActualStep = &step_;
    });
    ASSERT_TRUE(Eventually([] { return PlatTickNextDeadlineNs() != 0 && dsSyncOS.pausedFlag.load() == 0; }));
    uint64_t deadline = PlatTickNextDeadlineNs();
    // One step: the loop begins its wait before the deadline; the clock
    // moves to the deadline and the step runs.
    auto onTime = [&] {
        const int before = waits.load();
        allowed.store(before + 1);
        ASSERT_TRUE(Eventually([&] { return entered.load() == before + 1 && WaitingSwitches(tid.load(), word.load()) >= 0; }));
        gTickNow.store(deadline);
        ASSERT_TRUE(Eventually([&] { return waits.load() == before + 1; })) << "no step at " << deadline;
        deadline += stepNs;
    };
    // One step whose wait begins 0.2 step past the deadline, before its tick;
    // the loop's switch count while it sleeps in that wait, before the tick.
    long beforeTick = -1;
    auto pastDue = [&] {
        const int before = waits.load();
        ASSERT_EQ(InterruptMask(0, -1), 1);
        gTickNow.store(deadline + stepNs / 5);
        const uint64_t due = deadline;
        ASSERT_TRUE(Eventually([&] { return PlatTickLastDeadlineNs() == due; }));  // requested, held by the mask
        allowed.store(before + 1);
        ASSERT_TRUE(Eventually([&] { return entered.load() == before + 1 && WaitingSwitches(tid.load(), word.load()) >= 0; }));
        EXPECT_EQ(waits.load(), before);
        beforeTick = WaitingSwitches(tid.load(), word.load());
        ASSERT_EQ(InterruptUnmask(0, -1), 0);
        deadline += stepNs;
    };
    {
        // the resynchronisation's step event; the first wait goes on
        long before = -1;
        ASSERT_TRUE(Eventually([&] { return entered.load() == 1 && (before = WaitingSwitches(tid.load(), word.load())) >= 0; }));
        gTickNow.store(deadline);
        deadline += stepNs;
        ASSERT_TRUE(Eventually([&] { return WaitingSwitches(tid.load(), word.load()) > before; }));
    }
    for (int s = 0; s <= 13; s++) onTime();  // past the grace of ten steps
    ASSERT_EQ(XeloNbOverrun, 0);

    pastDue();  // late: runs on its tick at once
    ASSERT_TRUE(Eventually([&] { return waits.load() == 15; }));
    EXPECT_EQ(XeloNbOverrun, 1);
    EXPECT_EQ(PlatTickLastDeadlineNs(), deadline - stepNs);
    for (int s = 0; s < 3; s++) onTime();
    EXPECT_EQ(XeloNbOverrun, 1);

    pastDue();  // late again
    ASSERT_TRUE(Eventually([&] { return waits.load() == 19; }));
    EXPECT_EQ(XeloNbOverrun, 2);
    pastDue();  // late right after an overrun: its tick is dropped, the step waits for the next
    ASSERT_TRUE(Eventually([&] { return WaitingSwitches(tid.load(), word.load()) > beforeTick; }));
    EXPECT_EQ(waits.load(), 19);
    onTime();  // the next tick: the step runs, one deadline lost
    EXPECT_EQ(waits.load(), 20);
    EXPECT_EQ(XeloNbOverrun, 3);
    EXPECT_EQ(XeloStepsLostCount(), 1);
    onTime();
    EXPECT_EQ(XeloNbOverrun, 3);

    {
        // the loop waits; three deadlines pass with the line masked, each tick raised and held
        const int before = waits.load();
        allowed.store(before + 1);
        ASSERT_TRUE(Eventually([&] { return entered.load() == before + 1 && WaitingSwitches(tid.load(), word.load()) >= 0; }));
        ASSERT_EQ(InterruptMask(0, -1), 1);
        for (int i = 0; i < 3; i++) {
            const uint64_t due = deadline;
            gTickNow.store(due + stepNs / 5);
            ASSERT_TRUE(Eventually([&] { return PlatTickLastDeadlineNs() == due; }));
            deadline += stepNs;
        }
        EXPECT_EQ(waits.load(), before);
        ASSERT_EQ(InterruptUnmask(0, -1), 0);
        ASSERT_TRUE(Eventually([&] { return waits.load() == before + 1; }));
        EXPECT_EQ(XeloNbOverrun, 4);  // one late step...
        EXPECT_EQ(XeloStepsLostCount(), 3);  // ...that lost the two deadlines before the one it ran on
    }
    onTime();  // back on the grid
    onTime();
    EXPECT_EQ(XeloNbOverrun, 4);
    EXPECT_EQ(XeloStepsLostCount(), 3);

    stop.store(true);
    gTickNow.store(deadline);
    loop.join();
    PlatSetClock(nullptr);
    EXPECT_EQ(XeloErrorStatus.load(), 0);  // no wait timed out
}

// A step whose work runs longer than its period on the step thread's own
// processor, at the highest priority: the tick source, which runs there
// below it, raises nothing until the step waits again. The counts are those
// of a clock interrupt that is never late: a step 1.5 periods long makes the
// next one late, run at once on the deadline passed (one overrun); one 2.5
// periods long leaves a backlog of two, dropped: the next step waits for the
// next deadline (one overrun, both deadlines lost), also when the work
// blocked for a moment after the first of them, so that the tick source
// raised that one and left the second to raise; a late step right after an
// overrun is dropped too (one overrun, one deadline lost). The clock is the
// test's: it moves in half periods while the work runs.
TEST_F(SyncOsTest, AStepLongerThanItsPeriodOnTheTickSourcesProcessor) {
    cpu_set_t start;
    CPU_ZERO(&start);
    ASSERT_EQ(sched_getaffinity(0, sizeof start, &start), 0);
    if (CPU_COUNT(&start) < 2) GTEST_SKIP() << "needs two processors: the step's and the test's";
    const uint64_t P = 1000000;
    uint64_t clock = 5000000000;
    gTickNow.store(clock);
    PlatSetClock(&kTickClock);
    XeloIOReleaseAll();
    ASSERT_EQ(XeloInit_sync_OS(&descr_), 0);
    Program(0.001);
    ASSERT_EQ(sync_qnx_clk_res_factor.load(), 1);
    Messages();

    std::atomic<int> fifo{-1};        // 1 once the loop runs pinned at the highest priority
    std::atomic<int> waits{0};        // waits returned
    std::atomic<int> allowed{1};      // waits the loop may begin: the work spins until then
    std::atomic<uint64_t> slot{0};    // the deadline the last step ran on
    std::atomic<uint64_t> heldAt{0};  // the tick source's last raise when the last work ended
    std::atomic<bool> pause{false};   // the work sleeps while it is set
    std::atomic<bool> resting{false}; // the work has begun that sleep and not yet spins again
    std::atomic<pid_t> tid{0};
    std::atomic<const void*> word{nullptr};
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        sched_param sp{};
        sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
        const bool pinned = ThreadCtl(NTO_TCTL_RUNMASK, reinterpret_cast<void*>(uintptr_t(1))) == 0;
        fifo.store(pinned && pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0 ? 1 : 0);
        if (fifo.load() != 1) return;
        tid.store(pid_t(syscall(SYS_gettid)));
        word.store(PlatThreadIntrWaitWord());
        double step = 0;
        XeloActualStep = &step;
        while (!stop.load()) {
            while (waits.load() >= allowed.load() && !stop.load()) {  // the step's work: it keeps its processor
                if (pause.load()) {                                   // but for a moment's sleep when asked
                    resting.store(true);
                    while (pause.load() && !stop.load()) usleep(20);
                    resting.store(false);
                }
            }
            if (stop.load()) break;
            heldAt.store(PlatTickLastDeadlineNs());
            Wait();
            slot.store(XeloSyncOsDeadlineNs());
            step += 1;
            waits.fetch_add(1);
        }
        XeloClose_sync_OS(&descr_);
        XeloActualStep = &step_;
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop.store(true);
            gTickNow.store(gTickNow.load() + 1000000);
            if (t.joinable()) t.join();
            PlatSetClock(nullptr);
        }
    } join{stop, loop};
    ASSERT_TRUE(Eventually([&] { return fifo.load() >= 0; }));
    if (fifo.load() != 1) GTEST_SKIP() << "no real-time priority for the step thread";

    // The clock moves in half periods up to t.
    auto clockTo = [&](uint64_t t) {
        while (clock + P / 2 < t) gTickNow.store(clock += P / 2);
        gTickNow.store(clock = t);
    };
    auto sleepsInWait = [&] { return WaitingSwitches(tid.load(), word.load()) >= 0; };
    // The loop sleeps in its wait; the clock reaches the deadline: the step runs.
    auto runStep = [&](uint64_t at) {
        const int before = waits.load();
        ASSERT_TRUE(Eventually(sleepsInWait));
        clockTo(at);
        ASSERT_TRUE(Eventually([&] { return waits.load() == before + 1; })) << "no step at " << at;
        EXPECT_EQ(slot.load(), at);
    };
    // The step's work ends before the next deadline: the loop waits.
    auto endWork = [&] {
        allowed.store(waits.load() + 1);
        ASSERT_TRUE(Eventually(sleepsInWait));
    };

    ASSERT_TRUE(Eventually([] { return PlatTickNextDeadlineNs() != 0 && dsSyncOS.pausedFlag.load() == 0; }));
    uint64_t deadline = PlatTickNextDeadlineNs();
    {
        // the resynchronisation's step event; the first wait goes on
        long before = -1;
        ASSERT_TRUE(Eventually([&] { return (before = WaitingSwitches(tid.load(), word.load())) >= 0; }));
        clockTo(deadline);
        deadline += P;
        ASSERT_TRUE(Eventually([&] { return WaitingSwitches(tid.load(), word.load()) > before; }));
    }
    runStep(deadline);
    for (int s = 0; s < 13; s++) {  // past the grace of ten steps
        endWork();
        runStep(deadline += P);
    }
    ASSERT_EQ(XeloNbOverrun, 0);

    struct Late {
        int halves;       // the work's length from its step's deadline, in half periods
        int sleepAt;      // half periods into the work at which it sleeps a moment; 0: never
        int onTimeAfter;  // steps on time after the next one
        bool dropped;     // the next step waits for the deadline after the work
        int lost;         // steps lost by the next step (one late step: one overrun)
    };
    const Late cases[] = {
        {3, 0, 2, false, 0}, {5, 0, 2, true, 2}, {5, 3, 2, true, 2}, {3, 0, 0, false, 0}, {3, 0, 2, true, 1}};
    int overruns = 0;
    long long lost = 0;
    for (const Late& c : cases) {
        const uint64_t from = slot.load();
        SCOPED_TRACE("work of " + std::to_string(c.halves) + " half periods from " + std::to_string(from));
        const int before = waits.load();
        uint64_t raisedBefore = from;  // the last deadline the tick source raised while the work ran
        if (c.sleepAt > 0) {
            clockTo(from + uint64_t(c.sleepAt) * P / 2);
            raisedBefore = from + (clock - from) / P * P;
            pause.store(true);  // the tick source raises the deadline passed, then the work goes on
            ASSERT_TRUE(Eventually([&] { return resting.load() && dsSyncOS.nextDeadline.load() == raisedBefore + P; }));
            pause.store(false);
            // the work spins again before the clock moves on: a clock moved
            // while it still slept would let the tick source raise a tick
            ASSERT_TRUE(Eventually([&] { return !resting.load(); }));
        }
        clockTo(from + uint64_t(c.halves) * P / 2);
        allowed.store(before + 1);
        // It runs at once, or it sleeps in its wait for a step event of a
        // deadline after the clock, all those passed raised.
        ASSERT_TRUE(Eventually([&] {
            const bool raised = dsSyncOS.nextDeadline.load() > clock;
            const bool none = __atomic_load_n(static_cast<const uint32_t*>(word.load()), __ATOMIC_ACQUIRE) == 0;
            return waits.load() == before + 1 || (raised && none && sleepsInWait());
        }));
        EXPECT_EQ(heldAt.load(), raisedBefore) << "the tick source raised a tick while the work ran";
        const uint64_t passed = from + (clock - from) / P * P;
        if (c.dropped) {
            EXPECT_EQ(waits.load(), before) << "ran on " << slot.load() << ", not on the next deadline";
            clockTo(passed + P);
            ASSERT_TRUE(Eventually([&] { return waits.load() == before + 1; }));
            EXPECT_EQ(slot.load(), passed + P);
        } else {
            EXPECT_EQ(slot.load(), passed);
        }
        overruns += 1;
        lost += c.lost;
        EXPECT_EQ(XeloNbOverrun, overruns);
        EXPECT_EQ(XeloStepsLostCount(), lost);
        deadline = slot.load();
        for (int s = 0; s < c.onTimeAfter; s++) {
            endWork();
            runStep(deadline += P);
        }
        EXPECT_EQ(XeloNbOverrun, overruns);
        EXPECT_EQ(XeloStepsLostCount(), lost);
    }
    EXPECT_EQ(XeloNbOverrun, 5);
    EXPECT_EQ(XeloStepsLostCount(), 5);
    EXPECT_EQ(XeloErrorStatus.load(), 0);  // no wait timed out
}

// A program stopped (SIGSTOP) for longer than the wait's bound: when it goes
// on, its wait has expired before the tick source, stopped with it, raised
// its tick; the wait's second look takes that tick, so the run goes on
// without error 33. The steps run in a child process, which the test stops.
TEST_F(SyncOsTest, AProgramStoppedLongerThanTheBoundGoesOn) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        if (XeloInit_sync_OS(&descr_) != 0) _exit(100);
        Program(0.01);
        Wait();
        for (int s = 1; s <= 40 && XeloErrorStatus.load() == 0; s++) {
            step_ = s;
            Wait();
            if (write(fds[1], "s", 1) != 1) _exit(101);
        }
        _exit(XeloErrorStatus.load());
    }
    close(fds[1]);
    // reads one step's note within 5 s; false at the child's end or the bound
    auto step = [&] {
        pollfd p{fds[0], POLLIN, 0};
        char c;
        return poll(&p, 1, 5000) == 1 && read(fds[0], &c, 1) == 1;
    };
    for (int i = 0; i < 5; i++) EXPECT_TRUE(step()) << i;
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    usleep(1500000);  // stopped 1.5 s: longer than the 1 s bound
    ASSERT_EQ(kill(child, SIGCONT), 0);
    int more = 0;
    while (step()) more++;
    close(fds[0]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's error status";
    EXPECT_EQ(more, 35);
}

// No room left for the clock interrupt: the attach fails, the error status is
// set and the waits fail at once instead of pacing nothing.
TEST_F(SyncOsTest, FailedAttachSetsTheErrorStatus) {
    ASSERT_EQ(VeInitIOAccess(), 0);
    std::vector<int> fill;
    for (int i = 0; i < 1000; i++) {
        const int id = InterruptAttach(NTO_IRQ_LINES - 1, NoEvent, nullptr, 0, 0);
        if (id < 0) {
            EXPECT_EQ(errno, EAGAIN);
            break;
        }
        fill.push_back(id);
    }
    struct Release {
        std::vector<int>& ids;
        ~Release() {
            for (int id : ids) InterruptDetach(id);
        }
    } release{fill};

    ASSERT_EQ(XeloInit_sync_OS(&descr_), 0);
    Program(0.01);
    Messages();
    const long slept = SleepsOfThisThread();
    for (int i = 0; i < 5; i++) {
        step_ = i + 1;
        EXPECT_EQ(Wait(), 1u);
    }
    EXPECT_EQ(SleepsOfThisThread(), slept) << "the waits failed without sleeping";
    EXPECT_EQ(SyncQnxInterruptId, -1);
    EXPECT_EQ(XeloErrorStatus.load(), 2);
    EXPECT_STREQ(XeloSourceError, "sync_qnx_loop");
    const std::string m = Messages();
    EXPECT_EQ(Count(m, "ERROR:    Sync_QNX: Unable to attach interrupt 0.\n"), 1) << m;
    EXPECT_EQ(Count(m, "no clock interrupt"), 0) << m;

    // The request paths themselves.
    VeNtoMedia* event = nullptr;
    EXPECT_EQ(VeSyncQNXAttachInterrupt(NTO_IRQ_LINES, &event), -1);
    EXPECT_EQ(event, &SyncQnxMedia);
    EXPECT_EQ(VeSyncQNXDetachInterrupt(-1), -1);
    VeSyncQNXIRQRequest unknown{9, nullptr, 7, 0, 0};
    VeSyncQNXIRQManager(&unknown);
    EXPECT_EQ(unknown.result, 7);
}

// A tick source that stops (the line masked): each wait ends after its bound
// as a failed wait, reported once; the next tick after the unmask is waited for.
TEST_F(SyncOsTest, WaitWithoutTicksEndsAfterItsBound) {
    struct Bound {
        double step;
        uint64_t ns;
    } bounds[] = {{0.001, 1000000000u}, {0.1, 1000000000u}, {0.5, 5000000000u}};
    for (const Bound& b : bounds) {
        XeloCalculationStep = b.step;
        EXPECT_EQ(XeloSyncOsWaitBoundNs(), b.ns) << b.step;
    }

    ASSERT_EQ(XeloInit_sync_OS(&descr_), 0);
    Program(0.01);
    ASSERT_EQ(Wait(), 0u);
    ASSERT_GE(SyncQnxInterruptId, 0);
    step_ = 1;
    ASSERT_EQ(Wait(), 0u);
    Messages();

    VeSyncQNXIRQRequest mask{VE_SYNC_QNX_MASK, nullptr, 0, 0, SyncQnxInterruptId};
    VeSyncQNXIRQManager(&mask);
    EXPECT_EQ(mask.result, 1);
    for (int i = 0; i < 2; i++) {
        step_ += 1;
        const uint64_t t0 = PlatNowNs();
        EXPECT_EQ(Wait(), 1u);
        const double took = SecondsSince(t0);
        EXPECT_GE(took, 0.95);
        EXPECT_LT(took, 10.0) << "ended by its bound";  // the bound runs on the real clock, which a stall moves
    }
    EXPECT_EQ(XeloErrorStatus.load(), 33);
    EXPECT_STREQ(XeloSourceError, "OS_synchronization");
    const std::string m = Messages();
    EXPECT_EQ(Count(m, "ERROR:    Sync_QNX: no clock interrupt within 1.000 s.\n"), 1) << m;
    EXPECT_EQ(Count(m, "ERROR_STATUS"), 1) << m;

    VeSyncQNXIRQRequest unmask{VE_SYNC_QNX_UNMASK, nullptr, 0, 0, SyncQnxInterruptId};
    VeSyncQNXIRQManager(&unmask);
    EXPECT_EQ(unmask.result, 1);
    step_ += 1;
    EXPECT_EQ(Wait(), 0u) << "a tick, not the bound";
    EXPECT_EQ(XeloErrorStatus.load(), 33);
    EXPECT_EQ(Count(Messages(), "no clock interrupt"), 0);
}

}  // namespace
