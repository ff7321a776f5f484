// The multi-rate task threads on the three-rate model, with real threads: run
// counts, overruns, release by SIGUSR2, the separate communication task, the
// QZR wait, failed thread creation (a refused scheduling among them) and the
// gating of the per-step exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "XeloGlobals.h"
#include "XeloIO.h"
#include "XeloNodeMap.h"
#include "XeloRtShMem.h"
#include "XeloSignals.h"
#include "XeloSystemCtrl.h"
#include "XeloTasking.h"
#include "plat/clock.h"
#include "plat/devices.h"
#include "plat/kernel.h"
#include "rt_sim.h"
#include "simstruc.h"
#include "xelo_threerate.h"

// The step loop is replaced by a small loop that drives the hand-offs in the
// order of the real loop's passes (every wait in it is bounded); the real one
// need not be linked in.
__attribute__((weak)) void XeloExecutionMainLoop(TaskArgList*) {}

namespace {

int64_t NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// What the test loop does, and what it saw.
struct LoopPlan {
    int pausedPasses = 0;  // paused passes before the running steps
    int steps = 100;
    double baseStep = 0.001;
    bool drain = true;  // wait at the end until every released sub-rate step has run
    // Steps that wait for the replies of the sub-rate tasks hitting them, so
    // that only a run the test holds is missing, however slow the threads
    // are scheduled; the held task's run with a delay lasts until the base
    // step numbered heldUntil has begun (its hits up to it wait for nothing).
    bool awaitReplies = false;
    int heldTask = -1;
    int heldUntil = 0;
};
LoopPlan gPlan;
std::atomic<int> gBaseStepNumber{0};  // the number of the base step begun last
std::atomic<int> gLoopsEntered{0};
std::atomic<int> gCommPaused{0};
std::atomic<int> gOverrunsSeen{0};
std::atomic<int64_t> gLoopEndNs{0};
pthread_t gBaseLoopThread;
pthread_t gCommLoopThread;

// A clock on which the long sleeps (half a second or more) of one thread,
// the one that runs the tasking, pass at once and are recorded; every other
// sleep keeps real time. So the release's wait is told by the sleeps it takes,
// however fast the machine ran.
std::atomic<int64_t> gSkippedNs{0};
std::atomic<pid_t> gLongSleeper{0};
std::vector<uint64_t> gLongSleeps;  // written by that thread alone, read once it is done
uint64_t SkipMonotonic() { return uint64_t(NowNs() + gSkippedNs.load()); }
uint64_t SkipRealtime() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec) + uint64_t(gSkippedNs.load());
}
void SkipLongSleeps(uint64_t ns) {
    if (ns >= 500000000u && gettid() == gLongSleeper.load()) {
        gLongSleeps.push_back(ns);
        gSkippedNs.fetch_add(int64_t(ns));
        return;
    }
    timespec t{time_t(ns / 1000000000u), long(ns % 1000000000u)};
    nanosleep(&t, nullptr);
}
const PlatClockOps kSkipLongSleeps = {SkipMonotonic, SkipRealtime, SkipLongSleeps};

void SleepUntil(int64_t ns) {
    timespec t{time_t(ns / 1000000000), long(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// A clock on which a delay of a model's run (a sleep of 50 ms or more that
// begins before the base step numbered gPlan.heldUntil) lasts until that
// step has begun, up to 10 s of real time; every other sleep keeps real time.
void HoldDelays(uint64_t ns) {
    if (gPlan.heldUntil > 0 && ns >= 50000000u && gBaseStepNumber.load() < gPlan.heldUntil) {
        const int64_t end = NowNs() + 10000000000LL;
        while (gBaseStepNumber.load() < gPlan.heldUntil && NowNs() < end) usleep(200);
        return;
    }
    timespec t{time_t(ns / 1000000000u), long(ns % 1000000000u)};
    nanosleep(&t, nullptr);
}
uint64_t RealMonotonic() { return uint64_t(NowNs()); }
uint64_t RealRealtime() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}
const PlatClockOps kHoldDelays = {RealMonotonic, RealRealtime, HoldDelays};

// Before the base step numbered n: waits (up to 10 s) until every sub-rate
// task that hits it has its reply posted, but for the held task while its
// run is held. After one wait that ends without it, no more waits: the
// missing reply is counted, and the counts fail the test.
bool gReplyMissed = false;  // the base thread's alone
void AwaitReplies(TaskArgList* a, int n) {
    for (int c = FIRST_TID + 1; c < NUMST && !gReplyMissed; c++) {
        if ((n - 1) % XeloThreeRate_Rates[c] != 0) continue;
        if (c == gPlan.heldTask && n <= gPlan.heldUntil) continue;
        const int64_t end = NowNs() + 10000000000LL;
        std::atomic_ref<uint32_t> replies(a->semReplyList[c].value);
        while (replies.load() == 0 && NowNs() < end) usleep(200);
        gReplyMissed = replies.load() == 0;
    }
}

// The runs every sub-rate task has been released for after k base steps.
int ReleasedRuns(int task, int k) { return (k + XeloThreeRate_Rates[task] - 1) / XeloThreeRate_Rates[task]; }

void DrainSubRates() {
    const int64_t end = NowNs() + 3000000000LL;
    for (int c = FIRST_TID + 1; c < NUMST; c++)
        while (XeloThreeRate_UpdateRuns[c].load() < ReleasedRuns(c, gPlan.steps) && NowNs() < end) PlatSleepMs(1);
}

// The base-rate thread's passes: paused passes that hand the communication
// task its own pass, then paced running steps.
void BasePasses(TaskArgList* a, bool isComm) {
    for (int p = 0; p < gPlan.pausedPasses && !TestStop(); p++)
        if (!isComm && XeloTaskReleaseComm(a) != 0) return;
    const int64_t period = int64_t(std::llround(gPlan.baseStep * 1e9));
    int64_t next = NowNs();
    for (int k = 0; k < gPlan.steps && !TestStop(); k++) {
        SleepUntil(next);
        next += period;
        const double s = *XeloActualStep;
        const long fw = FWrate > 0 ? FWrate : 1;
        if (!isComm && (s == 0.0 || (long(s) - 1) % fw == 0) && XeloTaskHandOffComm(a) != 0) break;
        *XeloActualStep += 1.0;
        gBaseStepNumber.store(int(*XeloActualStep));
        if (gPlan.awaitReplies) AwaitReplies(a, int(*XeloActualStep));
        XeloTaskBaseStep(a, isComm);
    }
    if (gPlan.drain) DrainSubRates();
    gLoopEndNs.store(NowNs());
    XeloSetStop();
}

// The communication task's passes when it is not the base rate.
void CommPasses(TaskArgList* a) {
    int passes = 0;
    while (XeloTaskWaitOwnUnblock(a) == 0) {
        if (passes++ < gPlan.pausedPasses) {
            gCommPaused.fetch_add(1);
            XeloTaskPostOwnReply(a);
            continue;
        }
        XeloTaskCommStep(a);
    }
}

void TestLoop(TaskArgList* a) {
    gLoopsEntered.fetch_add(1);
    const bool isBase = pthread_equal(pthread_self(), baseRatePid);
    const bool isComm = pthread_equal(pthread_self(), fireWirePid);
    if (isBase) gBaseLoopThread = pthread_self();
    if (isComm) gCommLoopThread = pthread_self();
    if (XeloTaskLoopThreadStart(a, isBase, isComm) != 0) return;
    if (isBase)
        BasePasses(a, isComm);
    else
        CommPasses(a);
}

class Tasking : public testing::Test {
protected:
    void SetUp() override {
        XeloInstallSignalHandlers();
        name_ = "VE_TR_SYS_tasking_test_" + std::to_string(getpid());
        ASSERT_EQ(XeloSystemCtrl_Init(name_.c_str(), &mem_, &fd_, 1000), 0);
        GBLbuf.stop.store(0);
        XeloErrorStatus.store(0);
        XeloSourceError[0] = '\0';
        stepCounter_ = 0.0;
        XeloActualStep = &stepCounter_;
        NUMST = XELO_THREERATE_TASKS;
        FIRST_TID = 0;
        XeloMultiTaskingMode = 1;
        XeloMultiThreadMode = 1;
        XeloSimulationMode = 0;
        XeloLocalQzrMode = 0;
        XeloQzrState = 0;
        desiredPrio = 10;
        desiredAlgo = SCHED_OTHER;
        XeloNumCpus = 1;
        FWrate = 1;
        SetMaxOverruns(-1);
        sampleTimeInterval = static_cast<double*>(calloc(size_t(NUMST) + 1, sizeof(double)));
        XeloTaskLoop = TestLoop;
        XeloSubRateBody = XeloSubRateTask;
        gPlan = LoopPlan{};
        gBaseStepNumber = 0;
        gReplyMissed = false;
        gLoopsEntered = 0;
        gCommPaused = 0;
        gLoopEndNs = 0;
        gBaseLoopThread = pthread_t();
        gCommLoopThread = pthread_t();
    }
    void TearDown() override {
        XeloSystemCtrl_Stop(&mem_, &fd_);
        free(sampleTimeInterval);
        sampleTimeInterval = nullptr;
        free(Overrun);
        Overrun = nullptr;
        XeloActualStep = nullptr;
        memRT = nullptr;
    }

    static void SetMaxOverruns(int n) {
        XeloStopOnOverrun = n;
        XeloNbOverrun = 0;
        XeloLastOverrunStep = -1.0;
        free(Overrun);
        Overrun = nullptr;
        XeloOverrunCapacity = 0;
        if (n > 0) {
            Overrun = static_cast<OverrunRecord*>(calloc(size_t(2 * n), sizeof(OverrunRecord)));
            XeloOverrunCapacity = 2 * n;
        }
    }

    SimStruct* StartModel(double baseStep) {
        SimStruct* S = XeloThreeRate_Build(baseStep);
        MdlInitializeSizes();
        MdlInitializeSampleTimes();
        EXPECT_EQ(rt_InitTimingEngine(S), nullptr);
        MdlStart();
        S->mdlInfo->solverMode = SOLVER_MODE_MULTITASKING;
        gPlan.baseStep = baseStep;
        return S;
    }

    static void Run(SimStruct* S) {
        XeloMultiTasking(S, nullptr, reinterpret_cast<void*>(&rt_UpdateDiscreteTaskTime),
                         reinterpret_cast<void*>(&rt_UpdateDiscreteEvents));
    }

    // The messages printed since the memory was made (each taken once).
    std::vector<std::string> Messages() {
        std::vector<std::string> out;
        for (SystemRequestSlot* s = XeloSystemCtrl_NextStartupSlot(); s; s = XeloSystemCtrl_NextStartupSlot()) {
            int len = 0;
            const char* text = XeloSystemCtrl_SlotText(s, &len);
            if (text) out.emplace_back(text, size_t(len));
        }
        return out;
    }
    static int Count(const std::vector<std::string>& m, const std::string& part) {
        int n = 0;
        for (const auto& s : m) n += s.find(part) != std::string::npos;
        return n;
    }

    // The threads are gone and were released by SIGUSR2.
    static void ExpectReleased() {
        EXPECT_EQ(XeloTaskThreadsRunning(), 0);
        EXPECT_EQ(XeloSubRateThreadsActive.load(), 0);
        EXPECT_EQ(baseSig.load(), 1);
        EXPECT_EQ(subSig.load(), 1);
    }

    std::string name_;
    SystemControlMemory* mem_ = nullptr;
    int fd_ = -1;
    double stepCounter_ = 0.0;
};

// ---- Run counts ----

struct CountCase {
    const char* name;
    int qzr;  // XeloLocalQzrMode: 0 semaphores, 1 spin counters
    friend void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }
};

class TaskingCounts : public Tasking, public testing::WithParamInterface<CountCase> {};

TEST_P(TaskingCounts, HundredBaseStepsRunSubRatesFiftyAndTwentyFiveTimes) {
    XeloLocalQzrMode = GetParam().qzr;
    if (XeloLocalQzrMode) {
        // spinning tasks each get a CPU of their own
        XeloNumCpus = int32_t(SysPageNumCpu() > 32 ? 32 : SysPageNumCpu());
    }
    SimStruct* S = StartModel(0.001);
    const pthread_t self = pthread_self();
    Run(S);

    EXPECT_EQ(gLoopsEntered.load(), 1);
    EXPECT_TRUE(pthread_equal(baseRatePid, self));
    EXPECT_TRUE(pthread_equal(fireWirePid, self));
    EXPECT_EQ(FWtid, -1);
    EXPECT_EQ(nbSampleTime, 2);
    EXPECT_DOUBLE_EQ(BaseSampleTime, 0.001);
    EXPECT_DOUBLE_EQ(sampleTimeInterval[0], 0.002);
    EXPECT_DOUBLE_EQ(sampleTimeInterval[1], 0.004);
    EXPECT_DOUBLE_EQ(stepCounter_, 100.0);
    const int want[XELO_THREERATE_TASKS] = {100, 50, 25};
    for (int i = 0; i < XELO_THREERATE_TASKS; i++) {
        EXPECT_EQ(XeloThreeRate_OutputsRuns[i].load(), want[i]) << "task " << i;
        EXPECT_EQ(XeloThreeRate_UpdateRuns[i].load(), want[i]) << "task " << i;
        EXPECT_EQ(XeloThreeRate_TimeErrors[i].load(), 0) << "task " << i;
    }
    EXPECT_EQ(XeloErrorStatus.load(), 0);
    ExpectReleased();
    // the communication rate is the base rate: no base-rate thread, a thread per sub-rate
    const auto m = Messages();
    EXPECT_EQ(Count(m, "Running baseRate/Comm every 0.001000s at priority 10, thread_id="), 1);
    EXPECT_EQ(Count(m, "Running subRate every 0.002000s at priority=9, thread_id = "), 1);
    EXPECT_EQ(Count(m, "Running subRate every 0.004000s at priority=8, thread_id = "), 1);
    EXPECT_EQ(Count(m, "Running baseRate every"), 0);
}

INSTANTIATE_TEST_SUITE_P(HandOffs, TaskingCounts,
                         testing::Values(CountCase{"Semaphores", 0}, CountCase{"SpinCounters", 1}),
                         [](const testing::TestParamInfo<CountCase>& i) { return std::string(i.param.name); });

// ---- Overruns ----

struct OverrunCase {
    const char* name;
    int maxOverruns;  // MAX_OVERRUNS; -1 unset
    bool logged;
    bool limitReached;
    friend void PrintTo(const OverrunCase& c, std::ostream* os) { *os << c.name; }
};

class TaskingOverruns : public Tasking, public testing::WithParamInterface<OverrunCase> {};

// Task 1 (40 ms) sleeps 100 ms in its run 5, released at base step 10 (20 ms
// steps): its replies are missing at its hits of steps 12 and 14 (step numbers
// 13 and 15) and back at step 16; the runs still all happen. The sleep lasts
// until step number 16 has begun, and every other hit waits for its reply,
// so that no stall of a thread moves the counts.
TEST_P(TaskingOverruns, BlockedTaskCountedByTheOverrunRule) {
    const OverrunCase& c = GetParam();
    SetMaxOverruns(c.maxOverruns);
    SimStruct* S = StartModel(0.02);
    XeloThreeRate_SetDelay(1, 0.100, 5, 1);
    gPlan.steps = 40;
    gPlan.awaitReplies = true;
    gPlan.heldTask = 1;
    gPlan.heldUntil = 16;
    PlatSetClock(&kHoldDelays);
    Run(S);
    PlatSetClock(nullptr);

    EXPECT_EQ(XeloNbOverrun, 2);
    EXPECT_DOUBLE_EQ(XeloLastOverrunStep, 15.0);
    if (c.logged) {
        ASSERT_NE(Overrun, nullptr);
        EXPECT_DOUBLE_EQ(Overrun[0].step, 13.0);
        EXPECT_DOUBLE_EQ(Overrun[1].step, 15.0);
        EXPECT_EQ(Overrun[0].word1, 0);
        EXPECT_EQ(Overrun[0].word2, 0);
    }
    EXPECT_EQ(XeloThreeRate_UpdateRuns[1].load(), 20);
    EXPECT_EQ(XeloThreeRate_UpdateRuns[2].load(), 10);
    const auto m = Messages();
    if (c.limitReached) {
        EXPECT_EQ(XeloErrorStatus.load(), 20);
        EXPECT_STREQ(XeloSourceError, "XeloRtMain");
        EXPECT_EQ(Count(m, "Aborting real-time simulation."), 1);
        EXPECT_EQ(Count(m, "ERROR:    [15] ERROR_STATUS\n"), 1);
    } else {
        EXPECT_EQ(XeloErrorStatus.load(), 0);
        EXPECT_EQ(Count(m, "Aborting real-time simulation."), 0);
    }
    ExpectReleased();
}

INSTANTIATE_TEST_SUITE_P(Limits, TaskingOverruns,
                         testing::Values(OverrunCase{"Unset", -1, false, false},
                                         OverrunCase{"CountOnly", 0, false, false},
                                         OverrunCase{"BelowLimit", 10, true, false},
                                         OverrunCase{"LimitReached", 2, true, true}),
                         [](const testing::TestParamInfo<OverrunCase>& i) { return std::string(i.param.name); });

// ---- Release at shut-down ----

struct ReleaseCase {
    const char* name;
    int maxOverruns;
    bool waits;  // the 1 s before SIGUSR2
    friend void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }
};

class TaskingRelease : public Tasking, public testing::WithParamInterface<ReleaseCase> {};

TEST_P(TaskingRelease, OneSecondBeforeSigusr2OnlyWithoutOverrunLimit) {
    SetMaxOverruns(GetParam().maxOverruns);
    SimStruct* S = StartModel(0.01);
    gPlan.steps = 10;
    gLongSleeps.clear();
    gLongSleeper.store(gettid());
    PlatSetClock(&kSkipLongSleeps);
    Run(S);
    PlatSetClock(nullptr);
    gLongSleeper.store(0);
    if (GetParam().waits) {
        EXPECT_EQ(gLongSleeps, std::vector<uint64_t>{1000000000u}) << "one second before SIGUSR2";
    } else {
        EXPECT_TRUE(gLongSleeps.empty()) << "the signals end the waits at once";
    }
    ExpectReleased();
    EXPECT_EQ(XeloThreeRate_UpdateRuns[1].load(), 5);
    EXPECT_EQ(XeloThreeRate_UpdateRuns[2].load(), 3);
}

INSTANTIATE_TEST_SUITE_P(MaxOverruns, TaskingRelease,
                         testing::Values(ReleaseCase{"Unset", -1, true}, ReleaseCase{"Zero", 0, true},
                                         ReleaseCase{"Five", 5, false}),
                         [](const testing::TestParamInfo<ReleaseCase>& i) { return std::string(i.param.name); });

// ---- Separate communication task ----

// With FWrate 2 the 2-step task carries the communication: the calling thread
// runs its loop, a base-rate thread runs the base loop, only the 4-step task
// gets a task thread. Paused passes go through the communication task first.
TEST_F(Tasking, SeparateCommunicationTaskRunsInTheCallingThread) {
    FWrate = 2;
    SimStruct* S = StartModel(0.001);
    gPlan.pausedPasses = 3;
    const pthread_t self = pthread_self();
    Run(S);

    EXPECT_EQ(FWtid, 1);
    EXPECT_EQ(nbSampleTime, 2);
    EXPECT_EQ(gLoopsEntered.load(), 2);
    EXPECT_TRUE(pthread_equal(fireWirePid, self));
    EXPECT_FALSE(pthread_equal(baseRatePid, self));
    EXPECT_TRUE(pthread_equal(gBaseLoopThread, baseRatePid));
    EXPECT_TRUE(pthread_equal(gCommLoopThread, self));
    EXPECT_EQ(ExecutionMainLoopFinished.load(), 1);
    EXPECT_EQ(gCommPaused.load(), 3);
    const int want[XELO_THREERATE_TASKS] = {100, 50, 25};
    for (int i = 0; i < XELO_THREERATE_TASKS; i++) {
        EXPECT_EQ(XeloThreeRate_OutputsRuns[i].load(), want[i]) << "task " << i;
        EXPECT_EQ(XeloThreeRate_TimeErrors[i].load(), 0) << "task " << i;
    }
    EXPECT_EQ(XeloNbOverrun, 0);
    ExpectReleased();
    const auto m = Messages();
    EXPECT_EQ(Count(m, "Running baseRate every 0.001000s at priority 10, thread_id="), 1);
    EXPECT_EQ(Count(m, "Running subRate/Comm every 0.002000s at priority 9, thread_id="), 1);
    EXPECT_EQ(Count(m, "Running subRate every 0.004000s at priority=8"), 1);
    EXPECT_EQ(Count(m, "Running subRate every 0.002000s"), 0);
    EXPECT_EQ(Count(m, "Running baseRate/Comm"), 0);
}

// ---- The task threads' CPUs ----

// The computer's CPUs the calling thread may run on.
std::vector<int> ThreadCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof set, &set);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

std::vector<int> gBaseThreadCpus, gSubRateThreadCpus;
void TaskLoopRecordingCpus(TaskArgList* a) {
    if (pthread_equal(pthread_self(), baseRatePid)) gBaseThreadCpus = ThreadCpus();
    TestLoop(a);
}
void SubRateRecordingCpus(TaskArgList* a) {
    gSubRateThreadCpus = ThreadCpus();
    XeloSubRateTask(a);
}

// The subsystem on the machine's CPU 1 (where the assignment puts a machine's
// first subsystem) with a base-rate thread (FWrate 2): the base-rate thread on
// the machine's CPU 1 and the 4-step task (task 2) on CPU (2 + 1) mod n, each
// the computer's CPU of that number among the ones the program started on
// (the test's machine has CPUs of its own, anywhere on the computer).
TEST_F(Tasking, TaskThreadsGoToTheMachinesCpusCountedFromTheSubsystemsOwn) {
    const int n = SysPageNumCpu();
    ASSERT_GE(n, 2) << "the test's machine needs two CPUs";
    XeloNumCpus = n;
    const int rank = NthAssignedToPhysNode(XeloLogicalNode);
    ASSERT_GE(rank, 0);
    assignedCpuMap[rank] = 1;
    FWrate = 2;
    XeloTaskLoop = TaskLoopRecordingCpus;
    XeloSubRateBody = SubRateRecordingCpus;
    gBaseThreadCpus.clear();
    gSubRateThreadCpus.clear();
    gPlan.steps = 8;
    Run(StartModel(0.001));
    assignedCpuMap[rank] = 0;

    EXPECT_EQ(gBaseThreadCpus, std::vector<int>{PlatCpuOfNumber(1)});
    EXPECT_EQ(gSubRateThreadCpus, std::vector<int>{PlatCpuOfNumber(3 % n)});
    for (const auto& t : Messages()) EXPECT_EQ(t.find("could not assign"), std::string::npos) << t;
    ExpectReleased();
}

// Pre-execute callbacks of a multi-thread step: 0, the base step, and every
// sub-rate sample time whose ratio divides the step number.
std::atomic<int> gPre[4];
void PreCb(void* which) { gPre[reinterpret_cast<intptr_t>(which)].fetch_add(1); }

TEST_F(Tasking, PreExecuteCallbacksOfMatchingSampleTimes) {
    for (auto& p : gPre) p = 0;
    ASSERT_EQ(Register_CB_PreExecute(reinterpret_cast<void*>(intptr_t(0)), PreCb, 1, 0.0), 0);
    ASSERT_EQ(Register_CB_PreExecute(reinterpret_cast<void*>(intptr_t(1)), PreCb, 1, 0.001), 0);
    ASSERT_EQ(Register_CB_PreExecute(reinterpret_cast<void*>(intptr_t(2)), PreCb, 1, 0.002), 0);
    ASSERT_EQ(Register_CB_PreExecute(reinterpret_cast<void*>(intptr_t(3)), PreCb, 1, 0.004), 0);
    SimStruct* S = StartModel(0.001);
    Run(S);
    EXPECT_EQ(gPre[0].load(), 100);
    EXPECT_EQ(gPre[1].load(), 100);
    EXPECT_EQ(gPre[2].load(), 50);
    EXPECT_EQ(gPre[3].load(), 25);
}

// ---- QZR wait of a task thread ----

void EmptyBody(TaskArgList*) {}

std::atomic<int> gActiveWhileQzr{-1};
std::atomic<int> gActiveAfterQzr{-1};

void QzrLoop(TaskArgList* a) {
    XeloTaskLoopThreadStart(a, true, true);
    PlatSleepMs(200);
    gActiveWhileQzr = XeloSubRateThreadsActive.load();
    std::atomic_ref<int32_t>(XeloQzrState).store(0);
    const int64_t end = NowNs() + 2000000000LL;
    while (XeloSubRateThreadsActive.load() != 0 && NowNs() < end) PlatSleepMs(1);
    gActiveAfterQzr = XeloSubRateThreadsActive.load();
    gLoopEndNs = NowNs();
    XeloSetStop();
}

TEST_F(Tasking, TaskBodyReturningInQzrModeWaitsUntilItIsLeft) {
    SimStruct* S = StartModel(0.01);
    XeloSubRateBody = EmptyBody;
    XeloTaskLoop = QzrLoop;
    XeloQzrState = 1;
    Run(S);
    EXPECT_EQ(gActiveWhileQzr.load(), 2);
    EXPECT_EQ(gActiveAfterQzr.load(), 0);
    EXPECT_EQ(XeloTaskThreadsRunning(), 0);
}

// ---- Threads that cannot be made ----

struct FailCase {
    const char* name;
    int numst;
    int fwrate;
    const char* message;
    friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
};

class TaskingFailures : public Tasking, public testing::WithParamInterface<FailCase> {};

TEST_P(TaskingFailures, NoLoopRunsAndErrorStatus26) {
    const FailCase& c = GetParam();
    SimStruct* S = StartModel(0.01);
    NUMST = c.numst;
    FWrate = c.fwrate;
    desiredAlgo = 12345;  // no such policy: every creation fails
    Run(S);
    EXPECT_EQ(gLoopsEntered.load(), 0);
    EXPECT_EQ(XeloErrorStatus.load(), 26);
    EXPECT_STREQ(XeloSourceError, "XeloMultiTasking");
    const auto m = Messages();
    EXPECT_EQ(Count(m, c.message), 1);
    EXPECT_EQ(Count(m, "ERROR:    [0] ERROR_STATUS\n"), 1);
    EXPECT_EQ(XeloTaskThreadsRunning(), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, TaskingFailures,
                         testing::Values(FailCase{"SubRate", 3, 1, "_beginthread ERROR !"},
                                         FailCase{"BaseRate", 2, 2, "_beginthread ERROR:22 !"}),
                         [](const testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

// Without the privilege the sub-rate threads' real-time scheduling is
// refused: no thread starts under another policy, the set-up fails with its
// error and error status 26, and no line tells of a task running at a
// priority it does not have.
TEST_F(Tasking, WithoutThePrivilegeNoTaskThreadStartsAndTheSetUpFails) {
    SimStruct* S = StartModel(0.01);
    desiredAlgo = SCHED_FIFO;
    desiredPrio = 10;
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        rlimit none{0, 0};
        setrlimit(RLIMIT_RTPRIO, &none);
        if (geteuid() == 0 && setuid(65534) != 0) _exit(77);
        Run(S);
        const int code = gLoopsEntered.load() != 0                 ? 2
                         : XeloErrorStatus.load() != 26            ? 3
                         : strcmp(XeloSourceError, "XeloMultiTasking") ? 4
                         : XeloTaskThreadsRunning() != 0           ? 5
                                                                   : 0;
        _exit(code);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop privilege here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto m = Messages();
    EXPECT_EQ(Count(m, "_beginthread ERROR !"), 1);
    EXPECT_EQ(Count(m, "ERROR:    [0] ERROR_STATUS\n"), 1);
    EXPECT_EQ(Count(m, "Running "), 0);
    EXPECT_EQ(Count(m, "refused"), 0);
}

// ---- The per-step exchange ----

TEST_F(Tasking, ExchangeRunsOnlyWithSendLinksAndNoReceiveLink) {
    ASSERT_EQ(ThreadCtl(NTO_TCTL_IO, nullptr), 0);
    RtShMem rt;
    memset(&rt, 0, sizeof rt);
    timing_outp = 1;
    struct Case {
        bool mem;
        int32_t send, recv, master, first;
        size_t markers;  // the exchange's markers: 2, then the receive's own 0x12 and 2, then 2
    } cases[] = {
        {false, 1, 0, 0, 1, 0}, {true, 0, 0, 0, 1, 0}, {true, 1, 1, 0, 1, 0},
        {true, 1, 0, 0, 1, 4},  {true, 2, 0, 1, 0, 4}, {true, 1, 0, 1, 1, 4},
    };
    for (const Case& c : cases) {
        memRT = c.mem ? &rt : nullptr;
        rt.nbSendLinks = c.send;
        rt.nbRecvLinks = c.recv;
        XeloMaster = c.master;
        sendStateFirst = c.first;
        PlatParportReset();
        XeloUpdateSR();
        uint8_t w[8];
        const size_t n = PlatParportWrites(w, sizeof w);
        EXPECT_EQ(n, c.markers) << "send " << c.send << " recv " << c.recv;
        const uint8_t expected[4] = {2, 0x12, 2, 2};
        for (size_t i = 0; i < n && i < 4; i++) EXPECT_EQ(w[i], expected[i]) << "marker " << i;
    }
    timing_outp = 0;
}

}  // namespace
