// The step loop of the test model's KVT variant in process, in real time
// (simulation mode 0) on the PCI card model: the steps come from the card's
// interrupts at the commanded step, a stall past the grace after the start
// is one overrun however many interrupts it spans, and the overrun limit
// stops the run with error status 20. Each scenario runs in a fresh process.
// The run scenarios go in lockstep on an injected clock: the card's time moves
// on by one period only while the loop is blocked waiting for the interrupt,
// and a late step lets its own stall pass on that clock, so that only the
// stalls are late however loaded the machine is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "XeloGlobals.h"
#include "XeloHostRequest.h"
#include "XeloIO.h"
#include "XeloParameters.h"
#include "XeloPreRun.h"
#include "XeloRtMain.h"
#include "XeloRtMainLoop.h"
#include "XeloStatus.h"
#include "XeloSystemCtrl.h"
#include "XeloTargetRequest.h"
#include "plat/clock.h"
#include "plat/irq.h"
#include "plat/kvt_model.h"
#include "plat/pci.h"
#include "rt_nonfinite.h"
#include "rt_onestep.h"
#include "rt_sim.h"
#include "simstruc.h"
#include "sync_kvt10p_misc.h"
#include "xelo_testmodel.h"

namespace {

#define CHECK(cond, ...)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond);      \
            fprintf(stderr, __VA_ARGS__);                                                  \
            fprintf(stderr, "\n");                                                         \
            _exit(1);                                                                      \
        }                                                                                  \
    } while (0)

SimStruct* gModel = nullptr;
std::string gWorkDir;
std::atomic<int> gCommand{0};
PlatKvtCard* gCard = nullptr;

// The clock as the loop's thread asks for requests after each step (the
// first time it does after that step), so that a step and its time are read
// as one pair, on that thread.
constexpr size_t kStepTimes = 1000;
std::atomic<uint64_t> gStepAt[kStepTimes];
int HostRequests(void) {
    const double step = XeloStepNumber();
    if (step >= 0 && step < double(kStepTimes) && gStepAt[size_t(step)].load() == 0)
        gStepAt[size_t(step)].store(PlatNowNs());
    int c = gCommand.exchange(0);
    if (c != 0) {
        ButtonCommand = c;
        return 0;
    }
    return 11;
}
int NoNotify(int, int, const char*, int) { return 0; }
int NoFeedback(const char*) { return 0; }

// The lines of the system log holding what (the engine is run until it has
// nothing left to write).
int CountNow(const std::string& what) {
    SystemControlMemory* mem = XeloSystemCtrl_Memory();
    if (!mem) return 0;
    for (int i = 0; i < 200 && XeloTargetRequest_Handle(-1, 0) != 3; i++) {
    }
    std::string path(mem->system.filePath, strnlen(mem->system.filePath, sizeof mem->system.filePath));
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return 0;
    char line[1024];
    int n = 0;
    while (fgets(line, sizeof line, f))
        if (strstr(line, what.c_str())) n++;
    fclose(f);
    return n;
}

// The send thread writes the log after the engine has queued the lines: wait
// (bounded) for the first one, then a moment more for any extra one, and count.
int CountMessages(const std::string& what) {
    for (int i = 0; i < 500 && CountNow(what) == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return CountNow(what);
}

// ---- the lockstep clock ----
// Monotonic time is a counter, taken over from the system clock once start-up
// is done. Only the loop thread's sleeps (a late step's stall) move it on, and
// the pacer moves it to the card's next interrupt each time the loop blocks
// in its wait with nothing outstanding. Other threads sleep in real time.
std::atomic<uint64_t> gVirtualNs{0};
std::atomic<bool> gRunStarted{false};
std::atomic<pid_t> gLoopTid{0};
std::atomic<bool> gInWait{false};
std::atomic<bool> gPacerStop{false};
XeloWaitForTimerCallback gCardWait = nullptr;
bool gWaited = false;  // the card's wait returned once (the interrupt is unmasked)
uint32_t gCountAfterWait = 0;
unsigned long gDeliveredAfterWait = 0;
uint64_t gRaisesAfterWait = 0;
constexpr int kCardIrq = 10;

pid_t ThisTid() { return pid_t(syscall(SYS_gettid)); }
uint64_t VirtualMonotonic(void) { return gVirtualNs.load(std::memory_order_acquire); }
uint64_t VirtualRealtime(void) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
void RealSleepNs(uint64_t ns) {
    timespec ts{time_t(ns / 1000000000u), long(ns % 1000000000u)};
    nanosleep(&ts, nullptr);
}
// Real-time wait for cond, up to ms.
bool WaitFor(const std::function<bool()>& cond, int ms);
bool CardSettled();
void LetPass(uint64_t ns);

void VirtualSleep(uint64_t ns) {
    if (gRunStarted.load() && ThisTid() == gLoopTid.load())
        LetPass(ns);
    else
        RealSleepNs(ns);
}
const PlatClockOps kLockstepClock = {VirtualMonotonic, VirtualRealtime, VirtualSleep};

// The card has caught up with the clock and every interrupt it raised since
// the last wait has been delivered and handled (the handler's count moved on
// by as many). Raises while the line was masked before the first wait fold
// into one delivery, so that one only asks the card to have caught up.
bool CardSettled() {
    const uint64_t due = PlatAm9513NextTcNs(PlatKvtChip(gCard, 1), 5);
    if (due != PLAT_AM9513_NEVER && due <= PlatNowNs()) return false;
    if (!gWaited) return true;
    const unsigned long delivered = PlatIrqDelivered(kCardIrq);
    if (delivered - gDeliveredAfterWait != PlatKvtLineRaises(gCard) - gRaisesAfterWait) return false;
    const uint32_t count = std::atomic_ref<uint32_t>(pDsSyncKvtXp->count).load();
    return count - gCountAfterWait == uint32_t(delivered - gDeliveredAfterWait);
}

// A stall of the loop thread: the clock passes each of the card's interrupts
// on the way, and the card raises and the handler counts each one as it
// would while the step runs, before the clock goes on.
void LetPass(uint64_t ns) {
    const uint64_t end = PlatNowNs() + ns;
    for (;;) {
        const uint64_t due = PlatAm9513NextTcNs(PlatKvtChip(gCard, 1), 5);
        if (due == PLAT_AM9513_NEVER || due > end) break;
        if (due > PlatNowNs()) gVirtualNs.store(due, std::memory_order_release);
        CHECK(WaitFor(CardSettled, 5000), "the card did not settle in a stall");
    }
    gVirtualNs.store(end, std::memory_order_release);
}

// The card's wait, entered only once what a late step let pass has reached
// the loop, so that its overrun check sees every interrupt of the stall.
uint64_t LockstepWait(void* userValue) {
    CHECK(WaitFor(CardSettled, 5000), "the card did not settle: due %llu now %llu raises %llu delivered %lu count %u after %lu %u",
          (unsigned long long)PlatAm9513NextTcNs(PlatKvtChip(gCard, 1), 5), (unsigned long long)PlatNowNs(),
          (unsigned long long)PlatKvtLineRaises(gCard), PlatIrqDelivered(kCardIrq),
          std::atomic_ref<uint32_t>(pDsSyncKvtXp->count).load(), gDeliveredAfterWait, gCountAfterWait);
    gInWait.store(true);
    const uint64_t r = gCardWait(userValue);
    gInWait.store(false);
    gCountAfterWait = std::atomic_ref<uint32_t>(pDsSyncKvtXp->count).load();
    gDeliveredAfterWait = PlatIrqDelivered(kCardIrq);
    gRaisesAfterWait = PlatKvtLineRaises(gCard);
    gWaited = true;
    return r;
}

// The loop thread is asleep (in its interrupt wait, when it is in the card's wait).
bool LoopAsleep() {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(gLoopTid.load()));
    int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    return p && p[1] == ' ' && p[2] == 'S';
}

// Moves the clock to the card's next interrupt whenever the loop is blocked
// in the card's wait and nothing is outstanding.
void Pacer() {
    while (!gPacerStop.load()) {
        if (gInWait.load() && LoopAsleep() && CardSettled()) {
            const uint64_t due = PlatAm9513NextTcNs(PlatKvtChip(gCard, 1), 5);
            const unsigned long before = PlatIrqDelivered(kCardIrq);
            if (due != PLAT_AM9513_NEVER && due > PlatNowNs()) gVirtualNs.store(due, std::memory_order_release);
            WaitFor([&] { return PlatIrqDelivered(kCardIrq) != before || !gInWait.load() || gPacerStop.load(); }, 2000);
        }
        RealSleepNs(50000);
    }
}

// The card, then start-up as main does it, in real time at the given step
// (logical node 1 alone, or under the node map given).
void Boot(const char* step, int cardType = 1, const char* nodeMap = nullptr) {
    PlatKvtCardDesc d{PLAT_KVT_PCI, cardType, 0x2C0, 10, 1000000};
    gCard = PlatKvtAddCard(&d);
    CHECK(gCard != nullptr, "card");
    setenv("DISPLAY_PRINTF", "ON", 1);
    setenv("XELO_PRINT_MAX", "20000", 1);
    static char dir[] = "/tmp/xelo-kvtloop.XXXXXX";
    CHECK(mkdtemp(dir) && chdir(dir) == 0, "working directory");
    gWorkDir = dir;
    setenv("XeLoAuToRuN", "RECONNECT", 1);
    if (nodeMap)
        setenv("nODE_mAP_lOG_nAME", nodeMap, 1);
    else
        unsetenv("nODE_mAP_lOG_nAME");
    rt_InitInfAndNaN(8);
    gModel = XeloModelRegistration();
    static char prog[] = "xelotestkvt", a1[32], a2[] = "1", a3[] = "1", a4[] = "1", a5[] = "0", a6[] = "127.0.0.1:9";
    snprintf(a1, sizeof a1, "%s", step);
    char* argv[] = {prog, a1, a2, a3, a4, a5, a6, nullptr};
    CHECK(XeloInit(7, argv, &gModel, 1, -1, 1, 0) == 0, "XeloInit");
    if (cardType != 1) return;  // no card for the block: its start is not run
    XeloAutoStart = 0;
    XeloHostRequestSource = HostRequests;
    XeloStatusOps.notify = NoNotify;
    XeloStatusOps.systemFeedback = NoFeedback;
    MdlInitializeSizes();
    MdlInitializeSampleTimes();
    gModel->mdlInfo->fixedStepSize = calcStep;
    subSysSampleTime = calcStep;
    CHECK(rt_InitTimingEngine(gModel) == nullptr, "timing engine");
    ssSetSolverName(gModel, "FixedStepDiscrete");
    MdlStart();
    CHECK(XeloErrorStatus.load() == 0, "the block's start: status %d from %s", XeloErrorStatus.load(), XeloSourceError);
}

bool WaitFor(const std::function<bool()>& cond, int ms) {
    for (int t = 0; t < ms; t += 2) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

double ModelSteps() { return XeloTest_rtDWork[0]; }

// Boots on the lockstep clock and starts the run and its pacer.
std::thread gPacer;
std::thread StartLockstepRun(const char* step) {
    Boot(step);
    gVirtualNs = PlatNowNs();  // the lockstep clock goes on from the system clock
    PlatSetClock(&kLockstepClock);
    CHECK(headWait != nullptr && headWait->callback != nullptr, "the card's wait is registered");
    gCardWait = headWait->callback;
    headWait->callback = LockstepWait;
    std::atomic<bool> started{false};
    std::thread loop([&started] {
        gLoopTid = ThisTid();
        gRunStarted = true;
        started = true;
        XeloMainLoop(&gModel, rt_UpdateContinuousStates_NCSTATE0, nullptr, nullptr);
    });
    while (!started.load()) RealSleepNs(100000);
    gPacer = std::thread(Pacer);
    return loop;
}

void StopPacer() {
    gPacerStop = true;
    if (gPacer.joinable()) gPacer.join();
}

void Close() {
    MdlTerminate();
    XeloClose(&gModel);
    PlatKvtRemoveCard(gCard);
    std::string cmd = "rm -rf '" + gWorkDir + "'";
    if (gWorkDir.rfind("/tmp/xelo-kvtloop.", 0) == 0 && system(cmd.c_str()) != 0) {
    }
}

void Finish(std::thread& loop) {
    CHECK(WaitFor([] { return TestStop() != 0; }, 5000), "the loop did not stop");
    loop.join();
    StopPacer();
    Close();
}

// 400 steps at 5 ms from the card; 12 ms stalls (two interrupts while each
// lasts, dropped: the step runs on the third, two card periods lost): the one
// at step 10, the last within the grace of ten status periods after the
// start, counts no overrun; those at steps 11 and 300 count one overrun each;
// the lost periods of all three are counted.
void PacedByTheCard() {
    setenv("MAX_OVERRUNS", "0", 1);
    setenv("XELO_TESTMODEL_LATE_STEPS", "10,11,300", 1);
    setenv("XELO_TESTMODEL_LATE_MS", "12", 1);
    std::thread loop = StartLockstepRun("0.005");
    gCommand = 1;
    // steps 20 to 420, timed on the loop's thread
    CHECK(WaitFor([] { return gStepAt[420].load() != 0; }, 60000), "400 paced steps (%f)", ModelSteps());
    const double mean = double(gStepAt[420].load() - gStepAt[20].load()) / 1e9 / 400;
    CHECK(mean > 0.0045 && mean < 0.0055, "mean period %f for a step of 0.005", mean);
    CHECK(XeloNbOverrun == 2 && XeloLastOverrunStep == 300, "overruns %d, the last at step %.f", XeloNbOverrun,
          XeloLastOverrunStep);
    CHECK(XeloStepsLostCount() == 6, "steps lost %lld", XeloStepsLostCount());
    CHECK(XeloErrorStatus.load() == 0 && XeloExecState.load() == XELO_STATE_RUNNING, "still running");
    gCommand = 5;
    Finish(loop);
    _exit(0);
}

// MAX_OVERRUNS=3: the third stall stops the run with status 20.
void TheThirdOverrunStops() {
    setenv("MAX_OVERRUNS", "3", 1);
    setenv("XELO_TESTMODEL_LATE_STEPS", "100,150,200,250", 1);
    setenv("XELO_TESTMODEL_LATE_MS", "12", 1);
    std::thread loop = StartLockstepRun("0.005");
    gCommand = 1;
    CHECK(WaitFor([] { return TestStop() != 0; }, 60000), "the run stopped");
    loop.join();
    StopPacer();
    CHECK(XeloErrorStatus.load() == 20, "error status %d", XeloErrorStatus.load());
    CHECK(strcmp(XeloSourceError, "\"SYNC_KVT10P\"") == 0, "source %s", XeloSourceError);
    CHECK(XeloNbOverrun == 3, "overruns %d", XeloNbOverrun);
    CHECK(ModelSteps() >= 200 && ModelSteps() < 250, "stopped at the third stall (%f)", ModelSteps());
    CHECK(CountMessages("Aborting real-time simulation.") == 1, "abort message");
    Close();
    _exit(0);
}

// Monitoring on, the boss of a model on two machines, no KVT-XP card (only
// one of type 2): start-up warns twice and monitoring stays on.
void MonitoringWithoutTheCard() {
    setenv("MONITORING", "ON", 1);
    Boot("0.005", 2, "1 rt1 2 rt2");
    CHECK(CountMessages("Monitoring init: synchronization hardware needed but not found!") == 1, "first warning");
    CHECK(CountMessages("Monitoring values from different nodes will not be synchronised.") == 1, "second warning");
    CHECK(G_MONITORING_ON == 1, "monitoring stays on");
    Close();
    _exit(0);
}

TEST(KvtStepLoopDeathTest, MonitoringWarnsTwiceWithoutTheCard) {
    EXPECT_EXIT(MonitoringWithoutTheCard(), ::testing::ExitedWithCode(0), "");
}
TEST(KvtStepLoopDeathTest, PacedByTheCardWithOneOverrunPerStall) {
    EXPECT_EXIT(PacedByTheCard(), ::testing::ExitedWithCode(0), "");
}
TEST(KvtStepLoopDeathTest, TheThirdOverrunStopsTheRun) {
    EXPECT_EXIT(TheThirdOverrunStops(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
