// Operating-system clock pacing driven as the step loop drives it: the clock
// resolution chosen for a step, the pacing of interrupt and polling waits, the
// overrun rule with its grace after a pause and its abort, the late-step
// marker, a failed attach of IRQ 0 and a tick source that stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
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
#include "plat/kernel.h"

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
        const double mean = SecondsSince(t0) / p.steps;
        EXPECT_NEAR(mean, p.step, 0.3 * p.step);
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
// steps: none counted in the first ten status periods of the run or after a
// pause; with a limit of 3 the third aborts, later ones are still counted and
// logged while the log has room; every late step writes the marker to the
// parallel port. A step one event behind catches up at once; a backlog of two
// events, or a late step right after an overrun, is dropped: the wait goes on
// to the next fresh step event.
TEST_F(SyncOsTest, LateStepsAreOverrunsAfterTheGrace) {
    const double kStep = 0.05;
    struct Late {
        int step;
        double sleepSteps;
        bool dropped;  // the wait waits for a fresh step event
    };
    // Steps 10 and 30 are the last of the grace (10 steps after the start and after the pause).
    const std::vector<Late> late = {{5, 1.5, false},  {10, 1.5, false}, {12, 1.5, false}, {14, 2.5, true},
                                    {16, 1.5, false}, {18, 1.5, false}, {24, 1.5, false}, {30, 1.5, false},
                                    {33, 1.5, false}, {34, 0.8, true}};
    const int kPauseAt = 20, kLast = 36;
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
            PlatSleepNs(uint64_t(3 * kStep * 1e9));  // paused: nothing is counted
        }
        const uint64_t t0 = PlatNowNs();
        EXPECT_EQ(Wait(), 0u) << "step " << s;
        const double took = SecondsSince(t0);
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
    EXPECT_EQ(XeloNbOverrun, 6);
    const double logged[] = {12, 14, 16, 18, 33};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(Overrun[i].step, logged[i]) << i;
        EXPECT_EQ(Overrun[i].word1, 0);
        EXPECT_EQ(Overrun[i].word2, 0);
    }
    EXPECT_EQ(Overrun[5].step, -7.0);
    EXPECT_EQ(XeloLastOverrunStep, 34.0);
    EXPECT_EQ(errorAt, 16);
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

// Polling: the step is measured on the time-stamp counter from the end of the
// previous wait; a late step ends the wait at once. Overruns with no limit
// are counted but neither logged nor fatal.
TEST_F(SyncOsTest, PollingWaitsMeasureFromTheLastWait) {
    const double kStep = 0.01;
    descr_.pollingFlag = 1;
    global_print_level = 1;
    G_MONITORING_ON = 1;
    SetPeriodNs(2000000);
    ASSERT_EQ(XeloInit_sync_OS(&descr_), 0);
    ASSERT_NE(headWait, nullptr);
    EXPECT_EQ(headWait->callback, &CB_WaitForTimer_sync_Polling);
    Program(kStep);
    EXPECT_EQ(descr_.clockResolution, 10000);
    EXPECT_EQ(sync_qnx_clk_res_factor.load(), 1);
    EXPECT_EQ(PeriodNs(), 2000000u);
    std::string m = Messages();
    EXPECT_EQ(Count(m, "Registered CB_WaitForTimer_sync_Polling\n"), 1) << m;
    EXPECT_EQ(Count(m, "clk_res = 10000 us\n"), 1) << m;
    EXPECT_EQ(Count(m, "clk_res_factor = 1\n"), 1) << m;
    EXPECT_EQ(Count(m, "Step size changed"), 0) << m;

    auto timed = [&]() {
        const uint64_t t0 = PlatNowNs();
        EXPECT_EQ(CB_WaitForTimer_sync_Polling(&descr_), 0u);
        return SecondsSince(t0);
    };
    step_ = 100;
    EXPECT_LT(timed(), 0.005);  // the first wait only starts the measure
    const double full = timed();
    EXPECT_GE(full, 0.0095);
    EXPECT_LT(full, 0.03);
    EXPECT_EQ(XeloNbOverrun, 0);

    PlatSleepNs(25000000);
    step_ = 101;
    EXPECT_LT(timed(), 0.005);  // started late: ends at once
    EXPECT_EQ(XeloNbOverrun, 1);
    EXPECT_EQ(XeloLastOverrunStep, 101.0);
    const double next = timed();  // measured from the end of the late wait
    EXPECT_GE(next, 0.0095);
    EXPECT_LT(next, 0.03);
    EXPECT_EQ(XeloNbOverrun, 1);

    // A pause restarts the measure and a new grace.
    step_ = 102;
    CB_Pause_sync_OS(&descr_);
    PlatSleepNs(25000000);
    EXPECT_LT(timed(), 0.005);
    PlatSleepNs(25000000);
    step_ = 103;
    EXPECT_LT(timed(), 0.005);
    EXPECT_EQ(XeloNbOverrun, 1);
    EXPECT_EQ(XeloErrorStatus.load(), 0);
    EXPECT_NE(mon_sync_hdl_start, 0u);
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
    const uint64_t t0 = PlatNowNs();
    for (int i = 0; i < 5; i++) {
        step_ = i + 1;
        EXPECT_EQ(Wait(), 1u);
    }
    EXPECT_LT(SecondsSince(t0), 0.5);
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
        EXPECT_LT(took, 1.8);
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
    const uint64_t t0 = PlatNowNs();
    EXPECT_EQ(Wait(), 0u);
    EXPECT_LT(SecondsSince(t0), 0.5);
}

}  // namespace
