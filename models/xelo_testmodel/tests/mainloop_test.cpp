// The step loop with the test model, in process: commands arrive as the
// host-command handlers raise them (ButtonCommand, from the loop's own
// thread), notifications are recorded, messages are read back from the
// system-control memory. Each scenario runs in a fresh process of its own
// (the executive's state is process-wide).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <functional>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "XeloClientServer.h"
#include "XeloGlobals.h"
#include "XeloHostRequest.h"
#include "XeloIO.h"
#include "XeloMRate.h"
#include "XeloParameters.h"
#include "XeloPreRun.h"
#include "XeloRtMain.h"
#include "XeloRtMainLoop.h"
#include "XeloRtShMem.h"
#include "XeloRtSnapshot.h"
#include "XeloStatus.h"
#include "XeloSystemCtrl.h"
#include "XeloTargetRequest.h"
#include "XeloTasking.h"
#include "plat/clock.h"
#include "plat/irq.h"
#include "plat/kernel.h"
#include "rt_nonfinite.h"
#include "rt_onestep.h"
#include "rt_sim.h"
#include "simstruc.h"
#include "xelo_proc_status.h"
#include "xelo_testmodel.h"
#include "xelo_process.h"
#include "plat/realtime.h"

namespace {

// A failed check ends the scenario's process with a message.
#define CHECK(cond, ...)                                                  \
    do {                                                                  \
        if (!(cond)) {                                                    \
            fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                                 \
            fprintf(stderr, "\n");                                        \
            _exit(1);                                                     \
        }                                                                 \
    } while (0)

SimStruct* gModel = nullptr;
std::string gWorkDir;
std::atomic<int> gCommand{0};  // the next command for the loop to pick up
std::atomic<int> gRequestsServed{0};
std::atomic<bool> gAlwaysHandled{false};
std::atomic<long> gPauseAfter{-1};  // the loop itself asks for a pause once this many steps ran

// Stands in for the host link: hands one pending command to the status protocol.
int HostRequests(void) {
    if (gPauseAfter.load() >= 0 && long(XeloStepNumber()) >= gPauseAfter.load()) {
        gPauseAfter = -1;
        ButtonCommand = 2;
        gRequestsServed++;
        return 0;
    }
    int c = gCommand.exchange(0);
    if (c != 0) {
        ButtonCommand = c;
        gRequestsServed++;
        return 0;
    }
    return gAlwaysHandled.load() ? 0 : 11;
}

std::mutex gNotifyLock;
std::vector<int> gNotifications;
int RecordNotify(int code, int, const char*, int) {
    std::lock_guard<std::mutex> g(gNotifyLock);
    gNotifications.push_back(code);
    return 0;
}

std::atomic<int> gResetFeedback{0};
int RecordFeedback(const char*) {
    uint16_t code;
    memcpy(&code, &gLastSysCmd.bytes[9], 2);
    if (code == 13) gResetFeedback++;
    return 0;
}

std::vector<int> Notifications() {
    std::lock_guard<std::mutex> g(gNotifyLock);
    return gNotifications;
}

// Every message printed so far, as the system log holds them (the engine is
// run until it has nothing left to write).
std::vector<std::string> Messages() {
    std::vector<std::string> lines;
    SystemControlMemory* mem = XeloSystemCtrl_Memory();
    if (!mem) return lines;
    for (int i = 0; i < 200 && XeloTargetRequest_Handle(-1, 0) != 3; i++) {
    }
    std::string path(mem->system.filePath, strnlen(mem->system.filePath, sizeof mem->system.filePath));
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return lines;
    char line[1024];
    while (fgets(line, sizeof line, f)) lines.emplace_back(line);
    fclose(f);
    return lines;
}

int CountNow(const std::string& what) {
    int n = 0;
    for (const auto& t : Messages())
        if (t.find(what) != std::string::npos) n++;
    return n;
}

// The lines holding what, once the log has them: the send thread writes the
// log after the engine has queued the lines, so wait (bounded) until as many
// as expected are there, then a moment more for any extra one, and count.
int CountMessages(const std::string& what, int expected = 1) {
    int n = CountNow(what);
    for (int i = 0; i < 500 && n < expected; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n = CountNow(what);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return CountNow(what);
}

// Start-up of the program in this process, as main does it: logical node 1
// alone, or the given node under the given node map.
void Boot(const char* step, const char* mode, const char* node = "1", const char* nodeMap = nullptr) {
    setenv("DISPLAY_PRINTF", "ON", 1);
    setenv("XELO_PRINT_MAX", "20000", 1);
    // the system log goes to a directory of the scenario's own
    static char dir[] = "/tmp/xelo-loop.XXXXXX";
    CHECK(mkdtemp(dir) && chdir(dir) == 0, "working directory");
    gWorkDir = dir;
    // Auto-run start-up: no controller and no host to wait for; the first
    // pause is not turned into a run (the commands come from the test).
    setenv("XeLoAuToRuN", "RECONNECT", 1);
    if (nodeMap)
        setenv("nODE_mAP_lOG_nAME", nodeMap, 1);
    else
        unsetenv("nODE_mAP_lOG_nAME");
    rt_InitInfAndNaN(8);
    gModel = XeloModelRegistration();
    static char prog[] = "xelotest", a1[32], a2[8], a3[] = "1", a4[] = "1", a5[8], a6[] = "127.0.0.1:9";
    snprintf(a1, sizeof a1, "%s", step);
    snprintf(a2, sizeof a2, "%s", node);
    snprintf(a5, sizeof a5, "%s", mode);
    char* argv[] = {prog, a1, a2, a3, a4, a5, a6, nullptr};
    CHECK(XeloInit(7, argv, &gModel, 1, -1, 1, 0) == 0, "XeloInit");
    XeloAutoStart = 0;
    XeloHostRequestSource = HostRequests;
    XeloStatusOps.notify = RecordNotify;
    XeloStatusOps.systemFeedback = RecordFeedback;
    MdlInitializeSizes();
    MdlInitializeSampleTimes();
    // the model's step follows the command line
    gModel->mdlInfo->fixedStepSize = calcStep;
    subSysSampleTime = calcStep;
    CHECK(rt_InitTimingEngine(gModel) == nullptr, "timing engine");
    ssSetSolverName(gModel, "FixedStepDiscrete");
    MdlStart();
}

void Close();

// A clock on which every sleep taken while the machine has no registry yet
// passes at once (the clock moves on by as much), adding up how long they
// were; later sleeps are real.
std::atomic<uint64_t> gSkipNs{0};
std::atomic<uint64_t> gSleptBeforeClaimNs{0};
uint64_t RealNs(clockid_t c) {
    timespec ts;
    clock_gettime(c, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
void RealSleep(uint64_t ns) {
    timespec ts{time_t(ns / 1000000000u), long(ns % 1000000000u)};
    nanosleep(&ts, nullptr);
}
uint64_t SkipMonotonic(void) { return RealNs(CLOCK_MONOTONIC) + gSkipNs.load(); }
uint64_t SkipRealtime(void) { return RealNs(CLOCK_REALTIME) + gSkipNs.load(); }
void SkipSleep(uint64_t ns) {
    if (access("/dev/shm/XELORT", F_OK) != 0) {
        gSleptBeforeClaimNs += ns;
        gSkipNs += ns;
        return;
    }
    RealSleep(ns);
}
const PlatClockOps kSkipClock = {SkipMonotonic, SkipRealtime, SkipSleep};

// Two subsystems on one machine (nodes 1 and 3 on host rt1): node 1, the
// machine's boss, claims its registry entry at once; node 3 first lets 2.5 s
// pass, with no registry yet on the machine.
void RegistryClaim(const char* node, bool waits) {
    PlatSetClock(&kSkipClock);
    Boot("0.1", "1", node, "1 rt1 3 rt1");
    PlatSetClock(nullptr);
    CHECK(access("/dev/shm/XELORT", F_OK) == 0, "the registry was claimed");
    const uint64_t before = gSleptBeforeClaimNs.load();
    // node 3 waits its 2.5 s (in slices that a stop can cut short); node 1 none
    const bool ok = waits ? before >= 2400000000u && before < 3000000000u : before < 500000000u;
    CHECK(ok, "node %s: %.3f s of sleep before the registry was claimed", node, before / 1e9);
    Close();
    _exit(0);
}

double ModelSteps() { return XeloTest_rtDWork[0]; }
double LoopStep() { return XeloStepNumber(); }

bool WaitFor(const std::function<bool()>& cond, int ms) {
    for (int t = 0; t < ms; t += 2) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

// The loop of a subsystem that runs alone, as the pre-run set-up prepares it.
std::thread StartLoop(int decimation) {
    XeloSyncType = 3;
    XeloStatusDecimation = decimation;
    XeloUpdateSkipCount = decimation;
    StatusRequest = StatusLocal;
    return std::thread([] {
        TaskArgList args;
        memset(&args, 0, sizeof args);
        args.model = gModel;
        XeloExecutionMainLoop(&args);
    });
}

void Join(std::thread& loop, int ms) {
    CHECK(WaitFor([] { return TestStop() != 0; }, ms), "the loop did not stop");
    loop.join();
}

void Close() {
    MdlTerminate();
    XeloClose(&gModel);
    std::string cmd = "rm -rf '" + gWorkDir + "'";
    if (gWorkDir.rfind("/tmp/xelo-loop.", 0) == 0 && system(cmd.c_str()) != 0) {
    }
}

void Finish(std::thread& loop, int ms) {
    Join(loop, ms);
    Close();
}

void PauseRunSingleStepReset() {
    Boot("0.01", "1");
    CHECK(PlatRealTimeHeld() == 0, "a simulation holds neither the latency nor the memory");
    std::thread loop = StartLoop(5);
    CHECK(WaitFor([] { return !Notifications().empty(); }, 5000), "no loop-started notification");
    CHECK(Notifications()[0] == 20, "first notification %d", Notifications()[0]);
    CHECK(XeloExecState.load() == XELO_STATE_PAUSED, "a run starts paused");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    CHECK(ModelSteps() == 0, "paused, no model step");

    // run, then a pause asked between steps 52 and 53: a subsystem alone merges its
    // status once a status period from the run's first step (steps 1, 6, 11, ...), so
    // the pause is taken at step 56
    gPauseAfter = 52;
    gCommand = 1;  // run
    CHECK(WaitFor([] { return ModelSteps() >= 50; }, 5000), "running");
    // the state turns to paused as the pass of the last step merges the
    // status, before that step's model step: wait for the step too
    CHECK(WaitFor([] { return XeloExecState.load() == XELO_STATE_PAUSED && ModelSteps() == LoopStep(); }, 5000),
          "pause");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    double before = ModelSteps();
    CHECK(LoopStep() == before, "step number %f vs model steps %f", LoopStep(), before);
    CHECK(before == 56, "paused after step %.0f, not at the status period's step 56", before);

    gCommand = 3;  // single step: one status period of model steps, then pause
    CHECK(WaitFor([&] { return ModelSteps() > before && XeloExecState.load() == XELO_STATE_PAUSED; }, 5000),
          "single step");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    CHECK(ModelSteps() == before + 5, "single step ran %f steps", ModelSteps() - before);
    CHECK(CountMessages("SINGLE STEP mode, IO set to run value.", 5) == 5, "five single-step lines");

    gCommand = 5;  // reset
    Finish(loop, 5000);
    std::vector<int> n = Notifications();
    // started, running, paused, running (single step), paused; reset ends without a state note
    std::vector<int> expected = {20, 9, 7, 9, 7};
    CHECK(n == expected, "notifications in order");
    CHECK(gResetFeedback == 1, "the close answers the reset with feedback code 13 (%d)", int(gResetFeedback));
    _exit(0);
}

void StopBlock() {
    setenv("XELO_TESTMODEL_STOP_AT", "17", 1);
    Boot("0.001", "1");
    std::thread loop = StartLoop(1);
    gCommand = 1;
    Join(loop, 5000);
    CHECK(CountMessages("Stop Simulation icon detected.") == 1, "one stop-block message");
    CHECK(CountMessages("STOP asked by the model.") == 1, "the model's stop state");
    CHECK(XeloExecState.load() == XELO_STATE_MODEL_STOP, "state 6 at the end of the loop");
    Close();
    CHECK(!Notifications().empty() && Notifications().back() == 14, "the close reports a stop asked by the model");
    CHECK(ModelSteps() >= 17 && ModelSteps() <= 19, "stopped at the stop block (%f)", ModelSteps());
    _exit(0);
}

// A clock on which the loop thread's sleeps pass at once (the clock moves on
// by as much) while skipping is on; every other thread sleeps in real time.
// It stays installed once taken, so that the clock never goes back.
std::atomic<uint64_t> gIdleSkipNs{0};
std::atomic<long> gIdleLoopTid{0};
std::atomic<bool> gIdleSkipOn{false};
uint64_t IdleMonotonic(void) { return RealNs(CLOCK_MONOTONIC) + gIdleSkipNs.load(); }
uint64_t IdleRealtime(void) { return RealNs(CLOCK_REALTIME) + gIdleSkipNs.load(); }
void IdleSleep(uint64_t ns) {
    if (gIdleSkipOn.load() && syscall(SYS_gettid) == gIdleLoopTid.load()) {
        gIdleSkipNs += ns;
        ns = 100000;  // a short real pause, so that an idle loop does not spin
    }
    RealSleep(ns);
}
const PlatClockOps kIdleClock = {IdleMonotonic, IdleRealtime, IdleSleep};

// A window of passes measured on the loop's own thread: the test asks for
// one of n passes; the pass that opens it notes the clock's skip so far, and
// the pass n later publishes, whole, how long the loop slept between them, so
// that no read pairs one pass's count with another moment's clock.
std::atomic<int> gWindowAsked{0};          // the passes of the window asked for (0: none)
std::atomic<int64_t> gWindowSleptNs{-1};   // what the last window slept, once it closed
int IdleCountingRequests(void) {
    static int sLeft = -1;  // the loop's thread only
    static uint64_t sBase = 0;
    gIdleLoopTid = syscall(SYS_gettid);
    if (sLeft < 0) {
        const int n = gWindowAsked.exchange(0);
        if (n > 0) {
            sLeft = n;
            sBase = gIdleSkipNs.load();
        }
    } else if (--sLeft == 0) {
        gWindowSleptNs = int64_t(gIdleSkipNs.load() - sBase);
        sLeft = -1;
    }
    return HostRequests();
}
double WindowSleptSeconds(int passes) {
    gWindowSleptNs = -1;
    gWindowAsked = passes;
    CHECK(WaitFor([] { return gWindowSleptNs.load() >= 0; }, 20000), "a window of %d passes", passes);
    return double(gWindowSleptNs.load()) / 1e9;
}

void IdlePauseSleeps() {
    Boot("0.01", "1");
    XeloHostRequestSource = IdleCountingRequests;  // before the loop's thread reads it
    std::thread loop = StartLoop(1);
    CHECK(WaitFor([] { return !Notifications().empty(); }, 5000), "started");
    // Idle passes measured by the loop's own sleeps, on a clock where they
    // pass at once: ten passes sleep one idle sleep of 100 ms each, however
    // slow the machine is; busy passes sleep none.
    gAlwaysHandled = false;
    CHECK(WaitFor([] { return gIdleLoopTid.load() != 0; }, 5000), "the loop asks for requests");
    PlatSetClock(&kIdleClock);
    gIdleSkipOn = true;
    const int idlePasses = 10;
    const double idleSeconds = WindowSleptSeconds(idlePasses);
    CHECK(idleSeconds >= 0.1 * (idlePasses - 1) && idleSeconds <= 0.1 * (idlePasses + 1) + 1e-9,
          "%d idle passes slept %.3f s", idlePasses, idleSeconds);
    // a handled request: the next pass starts at once (a window opens only at
    // a pass that sees the request handled)
    gAlwaysHandled = true;
    const double busySeconds = WindowSleptSeconds(100);
    gIdleSkipOn = false;
    CHECK(busySeconds == 0.0, "100 busy passes slept %.3f s", busySeconds);
    gAlwaysHandled = false;
    gCommand = 5;
    Finish(loop, 5000);
    _exit(0);
}

void CacheInitLoop() {
    setenv("CACHE_INIT_LOOP", "10", 1);
    Boot("0.001", "1");
    std::vector<double> inForce(40, 0.0);
    static std::vector<double>* sInForce = &inForce;
    // watch the step in force from the loop's thread at each pass, from the
    // first one on (set before the loop's thread starts, so that no step
    // runs before it and no pass reads it while it changes)
    XeloHostRequestSource = [] {
        long s = long(XeloStepNumber());
        if (s >= 0 && s < long(sInForce->size())) (*sInForce)[size_t(s)] = XeloCalculationStep;
        if (s >= 1) CHECK(XeloCalculationStep_us == 1000, "commanded step in us: %d", XeloCalculationStep_us);
        return HostRequests();
    };
    std::thread loop = StartLoop(1);
    gCommand = 1;
    CHECK(WaitFor([] { return ModelSteps() >= 30; }, 5000), "running");
    gCommand = 5;
    Finish(loop, 5000);
    for (int s = 1; s <= 9; s++) CHECK(std::abs(inForce[size_t(s)] - 0.003) < 1e-12, "step %d: %f", s, inForce[size_t(s)]);
    for (int s = 10; s <= 29; s++) CHECK(std::abs(inForce[size_t(s)] - 0.001) < 1e-12, "step %d: %f", s, inForce[size_t(s)]);
    _exit(0);
}

// A non-real-time simulation whose step is made 1e308 (as a host's step
// command makes it): its step in whole microseconds saturates, and the run
// goes on.
void HugeStepSaturates() {
    Boot("0.001", "1");
    calcStep = 1e308;
    std::thread loop = StartLoop(1);
    gCommand = 1;
    CHECK(WaitFor([] { return ModelSteps() >= 20; }, 5000), "running (%f steps)", ModelSteps());
    CHECK(XeloCalculationStep_us == INT32_MAX, "the step in us: %d", XeloCalculationStep_us);
    CHECK(XeloErrorStatus.load() == 0 && XeloExecState.load() == XELO_STATE_RUNNING, "still running");
    gCommand = 5;
    Finish(loop, 5000);
    _exit(0);
}

// The snapshot files in the scenario's directory whose names start with base.
int SnapFiles(const char* base) {
    int n = 0;
    DIR* d = opendir(gWorkDir.c_str());
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind(base, 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".snap") == 0) n++;
    }
    closedir(d);
    return n;
}

// A host's take request (code 48) of <workdir>/base, handed to the snapshot
// client's handler as the receive side would.
std::atomic<bool> gTakeAsked{false};
void AskTake(const char* base) {
    static uint8_t msg[XELO_SNAPSHOT_HOST_COMMENT_AT + 2050];
    memset(msg, 0, sizeof msg);
    int16_t code = 48;
    memcpy(msg + 2, &code, 2);
    snprintf(reinterpret_cast<char*>(msg + XELO_SNAPSHOT_HOST_PATH_AT), 300, "%s/%s", gWorkDir.c_str(), base);
    CHECK(XeloSnapshot_Recv(nullptr, msg, int32_t(sizeof msg)) == 0, "take request accepted");
}

// Another subsystem of the model runs in QZR mode (this one does not): a take
// asked while running is refused (state 9 without writing a file); a take
// asked while paused is served.
void SnapshotsRefusedWhileAQzrModelRuns() {
    Boot("0.01", "1");
    CHECK(XeloSnapshot_Init(gModel) == 1, "snapshot set-up");
    XeloQzrMode = 1;
    XeloLocalQzrMode = 0;
    // the snapshot states the passes saw, one bit per state
    static std::atomic<uint64_t> sSeen{0};
    XeloHostRequestSource = [] {
        sSeen |= uint64_t(1) << (statusSnapshot & 63);
        if (gTakeAsked.exchange(false)) {
            AskTake(XeloExecState.load() == XELO_STATE_RUNNING ? "running" : "paused");
            return 0;
        }
        return HostRequests();
    };
    std::thread loop = StartLoop(1);
    gCommand = 1;
    CHECK(WaitFor([] { return ModelSteps() >= 5; }, 5000), "running");
    gTakeAsked = true;
    CHECK(WaitFor([] { return !gTakeAsked && (sSeen & (1u << 9)); }, 5000), "refused take (states %llx)",
          (unsigned long long)sSeen.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CHECK(!(sSeen & (uint64_t(1) << 32)) && SnapFiles("running") == 0, "a running take wrote nothing (%d files, states %llx)",
          SnapFiles("running"), (unsigned long long)sSeen.load());
    CHECK(XeloExecState.load() == XELO_STATE_RUNNING, "the run goes on");

    gCommand = 2;
    CHECK(WaitFor([] { return XeloExecState.load() == XELO_STATE_PAUSED; }, 5000), "pause");
    gTakeAsked = true;
    CHECK(WaitFor([] { return SnapFiles("paused") == 1; }, 5000), "a paused take is served (%d)", statusSnapshot);
    gCommand = 5;
    Finish(loop, 5000);
    _exit(0);
}

// A lockstep clock for a run paced by the operating-system clock: once the
// run's wait is in place the clock moves only when the test moves it, to the
// tick source's next deadline, while the loop sleeps in that wait, and when
// the loop thread itself sleeps (a late step's stall lets that much of the
// clock pass at once). However slow or loaded the machine, a step is late
// only when the model made it late. Every other thread sleeps in real time.
std::atomic<uint64_t> gLockNs{0};
std::atomic<pid_t> gLockLoopTid{0};
std::atomic<bool> gLockOn{false};
std::atomic<bool> gInOsWait{false};
std::atomic<bool> gPacerDone{false};
std::atomic<uintptr_t> gLoopIntrWord{0};  // the word the loop sleeps on in its interrupt wait
XeloWaitForTimerCallback gOsWait = nullptr;
uint64_t LockMonotonic(void) { return gLockNs.load(std::memory_order_acquire); }
uint64_t LockRealtime(void) { return RealNs(CLOCK_REALTIME); }
std::atomic<uint64_t> gTickSleptAfter{0};  // the tick source's last deadline when it last slept towards the next
void LockSleep(uint64_t ns) {
    if (pid_t(syscall(SYS_gettid)) == gLockLoopTid.load()) {
        gLockNs.fetch_add(ns, std::memory_order_acq_rel);
        RealSleep(50000);  // a short real pause, so that an idle loop does not spin
    } else if (PlatTickNextDeadlineNs() != 0 && gLockNs.load() + ns == PlatTickNextDeadlineNs()) {
        // the tick source, done with its last deadline, sleeps towards its next: it looks again soon
        gTickSleptAfter.store(PlatTickLastDeadlineNs());
        RealSleep(20000);
    } else {
        RealSleep(ns);
    }
}
const PlatClockOps kLockClock = {LockMonotonic, LockRealtime, LockSleep};

uint64_t LockstepOsWait(void* userValue) {
    gInOsWait.store(true);
    const uint64_t r = gOsWait(userValue);
    gInOsWait.store(false);
    return r;
}

// Called by the loop between steps, on its own thread: the first time the
// run's wait is registered, it is wrapped and the lockstep clock taken on
// from the system clock.
int LockstepHostRequests(void) {
    if (!gLockOn.load() && headWait != nullptr && headWait->callback != nullptr) {
        gOsWait = headWait->callback;
        headWait->callback = LockstepOsWait;
        gLockLoopTid = pid_t(syscall(SYS_gettid));
        gLoopIntrWord = reinterpret_cast<uintptr_t>(PlatThreadIntrWaitWord());
        gLockNs = RealNs(CLOCK_MONOTONIC);
        PlatSetClock(&kLockClock);
        gLockOn = true;
    }
    return HostRequests();
}

// Whether the thread is blocked in its interrupt wait.
bool InInterruptWait(pid_t tid) {
    return xelotest::InFutexWait(tid, reinterpret_cast<const void*>(gLoopIntrWord.load()));
}

// Whenever the loop sleeps in the run's interrupt wait and the tick source
// has raised every deadline passed, the clock moves to the next deadline;
// the next move waits until the loop has woken from that sleep, or, for a
// tick that does not end the step (several ticks a step), until the tick
// source has raised it and sleeps again.
void LockstepPacer() {
    while (!gPacerDone.load()) {
        const pid_t tid = gLockLoopTid.load();
        const long before = tid != 0 ? xelotest::SleepingSwitches(tid) : -1;
        const uint64_t next = PlatTickNextDeadlineNs();
        // blocked in the interrupt wait since before was read
        const bool waiting = before >= 0 && InInterruptWait(tid) && xelotest::SleepingSwitches(tid) == before;
        if (!gLockOn.load() || !gInOsWait.load() || !waiting || next == 0 || next <= PlatNowNs()) {
            RealSleep(50000);
            continue;
        }
        gLockNs.store(next, std::memory_order_release);
        for (int i = 0; i < 50000 && !gPacerDone.load(); i++) {
            const long now = xelotest::SleepingSwitches(tid);
            if (now > before || (now < 0 && !gInOsWait.load())) break;
            if (gTickSleptAfter.load() >= next && now == before && InInterruptWait(tid)) break;  // still asleep
            RealSleep(50000);
        }
    }
}

// The pre-run set-up and loop of a subsystem paced by the operating-system clock.
std::thread StartPacedRun(void) {
    return std::thread([] { XeloMainLoop(&gModel, rt_UpdateContinuousStates_NCSTATE0, nullptr, nullptr); });
}

// CACHE_INIT_LOOP under the operating-system clock: the first steps run with
// three times the step in force, but the clock paces the commanded step, so
// every step, the first nine included, comes one commanded step after the
// one before.
void CacheInitLoopPaced() {
    setenv("CACHE_INIT_LOOP", "10", 1);
    Boot("0.02", "2");
    static std::vector<uint64_t> sAt(40, 0);
    static std::vector<double> sInForce(40, 0.0);
    XeloHostRequestSource = [] {
        long s = long(XeloStepNumber());
        if (s >= 0 && s < long(sAt.size()) && sAt[size_t(s)] == 0) {
            sAt[size_t(s)] = PlatNowNs();
            sInForce[size_t(s)] = XeloCalculationStep;
        }
        return LockstepHostRequests();
    };
    setenv("XELO_PACING_SPIN_US", "0", 1);
    std::thread pacer(LockstepPacer);  // a step lasts its ticks of the clock, however fast the machine ran
    std::thread loop = StartPacedRun();
    gCommand = 1;
    CHECK(WaitFor([] { return ModelSteps() >= 22; }, 60000), "running");
    gCommand = 5;
    Finish(loop, 5000);
    gPacerDone = true;
    pacer.join();
    auto mean = [](size_t from, size_t to) { return double(sAt[to] - sAt[from]) / 1e9 / double(to - from); };
    // steps 2 to 9 (the first one follows the start's resynchronisation)
    CHECK(std::abs(sInForce[5] - 0.06) < 1e-12 && std::abs(sInForce[15] - 0.02) < 1e-12, "in force %f, %f",
          sInForce[5], sInForce[15]);
    const double early = mean(2, 9), late = mean(10, 20);
    CHECK(std::abs(early - 0.02) < 1e-9, "steps 2-9 every %.9f s, not the commanded 0.02 s", early);
    CHECK(std::abs(late - 0.02) < 1e-9, "steps 10-20 every %.9f s", late);
    _exit(0);
}

// The address sanitizer's run-time replaces mlockall with a call that locks
// nothing and reports success: the locked size is only seen without it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLockSeen = false;
#else
constexpr bool kLockSeen = true;
#endif

// Whether a descriptor of this process is open on path.
bool HoldsOpen(const char* path) {
    for (int fd = 0; fd < 1024; fd++) {
        char link[64], target[256];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (strcmp(target, path) == 0) return true;
    }
    return false;
}

// The kilobytes of locked memory of this process.
long LockedKb() { return xelotest::ProcStatusKb("VmLck:"); }

void PacedAt(const char* step, double steps) {
    Boot(step, "2");
    // a run in real time holds the processors' latency and locks its memory until the close
    CHECK(PlatRealTimeHeld() == (PLAT_RT_LATENCY_HELD | PLAT_RT_MEMORY_LOCKED), "held %d", PlatRealTimeHeld());
    CHECK(HoldsOpen("/dev/cpu_dma_latency"), "the latency file is open");
    CHECK(!kLockSeen || LockedKb() > 0, "locked %ld kB", LockedKb());
    // on the lockstep clock: a step lasts its ticks of the clock, however fast the machine ran
    // (the clock at each step, on the loop's thread; atomic, as the test's
    // thread reads them while the run goes on)
    static std::vector<std::atomic<uint64_t>> sAt(size_t(steps) + 3);
    XeloHostRequestSource = [] {
        const long s = long(XeloStepNumber());
        if (s >= 0 && s < long(sAt.size()) && sAt[size_t(s)] == 0) sAt[size_t(s)] = PlatNowNs();
        return LockstepHostRequests();
    };
    setenv("XELO_PACING_SPIN_US", "0", 1);
    std::thread pacer(LockstepPacer);
    std::thread loop = StartPacedRun();
    gCommand = 1;
    CHECK(WaitFor([] { return sAt.back() != 0; }, 60000), "paced steps");
    // from step 2 (the first one follows the start's resynchronisation)
    const double mean = double(sAt.back() - sAt[2]) / 1e9 / double(sAt.size() - 3);
    const double want = atof(step);
    CHECK(std::abs(mean - want) < 1e-9, "mean period %.9f for a step of %f", mean, want);
    // MAX_OVERRUNS unset: the steps came on time, so none was counted as an
    // overrun, and no limit stopped the run.
    CHECK(XeloStopOnOverrun == -1, "no overrun limit (%d)", XeloStopOnOverrun);
    CHECK(XeloNbOverrun == 0, "%d overruns in %.0f steps", XeloNbOverrun, steps);
    CHECK(XeloErrorStatus.load() == 0 && XeloExecState.load() == XELO_STATE_RUNNING, "still running");
    gCommand = 5;
    Finish(loop, 5000);
    gPacerDone = true;
    pacer.join();
    CHECK(PlatRealTimeHeld() == 0 && !HoldsOpen("/dev/cpu_dma_latency") && LockedKb() == 0,
          "released at the close (held %d, locked %ld kB)", PlatRealTimeHeld(), LockedKb());
    _exit(0);
}

// A run at 10 ms on the lockstep clock whose model makes the listed steps
// (its own count) last lateMs, with the given MAX_OVERRUNS and host requests
// (which take the lockstep clock on); returns once that clock paces it.
std::thread StartLockstepRun(const char* lateSteps, const char* lateMs, const char* maxOverruns,
                             int (*requests)(void)) {
    setenv("MAX_OVERRUNS", maxOverruns, 1);
    setenv("XELO_TESTMODEL_LATE_STEPS", lateSteps, 1);
    setenv("XELO_TESTMODEL_LATE_MS", lateMs, 1);
    setenv("XELO_PACING_SPIN_US", "0", 1);  // the tick source only sleeps: no spin on a clock that stands still
    Boot("0.01", "2");
    XeloHostRequestSource = requests;
    std::thread loop = StartPacedRun();
    gCommand = 1;
    CHECK(WaitFor([] { return gLockOn.load(); }, 60000), "the lockstep clock was not taken on");
    return loop;
}

// Late steps 2.5 steps long at the listed steps: each one overrun that lost
// two steps (its backlog of two dropped), step 5's lost steps counted though
// it lies in the grace after the start; the reset's report gives both counts.
void LateStepsCounted(const char* maxOverruns, int expectedCount, long long expectedLost, bool expectStop) {
    std::thread pacer(LockstepPacer);
    std::thread loop = StartLockstepRun("5,20,30,40,50", "25", maxOverruns, LockstepHostRequests);
    if (expectStop) {
        Join(loop, 60000);
        CHECK(XeloErrorStatus.load() == 20, "error status %d", XeloErrorStatus.load());
        CHECK(strcmp(XeloSourceError, "OS_synchronization") == 0, "source %s", XeloSourceError);
        CHECK(CountMessages("Aborting real-time simulation.") == 1, "abort message");
        CHECK(XeloNbOverrun == expectedCount, "overruns %d", XeloNbOverrun);
        CHECK(XeloStepsLostCount() == expectedLost, "steps lost %lld", XeloStepsLostCount());
        // one overrun a late step: the limit is reached at the third (step 40), not the first
        CHECK(ModelSteps() >= 40 && ModelSteps() < 50, "stopped after the third late step (%f)", ModelSteps());
        Close();
    } else {
        CHECK(WaitFor([] { return ModelSteps() >= 60; }, 60000), "running past the late steps");
        CHECK(XeloNbOverrun == expectedCount, "overruns %d", XeloNbOverrun);
        CHECK(XeloStepsLostCount() == expectedLost, "steps lost %lld", XeloStepsLostCount());
        CHECK(XeloErrorStatus.load() == 0, "no error status");
        gCommand = 5;
        Join(loop, 5000);
        char overruns[64], lost[64];
        snprintf(overruns, sizeof overruns, "\t\tTotal of %d Overruns detected.", expectedCount);
        snprintf(lost, sizeof lost, "\t\tTotal of %lld steps lost to late steps.", expectedLost);
        CHECK(CountMessages(overruns) == 1 && CountMessages(lost) == 1, "the reset's report of both counts");
        Close();
    }
    gPacerDone = true;
    pacer.join();
    _exit(0);
}

// The steps lost as the main job counts them from outside: the real-time
// memory's step counter against the clock since the first running pass, as
// each pass begins (on the loop's thread). The loop's thread works the
// figure out itself and publishes it whole, so the test's thread never
// pairs one pass's time with another pass's counter.
std::atomic<double> gRunStep{-1};
std::atomic<uint64_t> gRunNs{0};
std::atomic<long> gStepsLost{0};
int CountingHostRequests(void) {
    if (XeloExecState.load() == XELO_STATE_RUNNING && memRT) {
        if (gRunStep.load() < 0) {
            gRunNs = PlatNowNs();
            gRunStep = memRT->stepCounter;
        }
        const double periods = double(PlatNowNs() - gRunNs.load()) / 1e9 / 0.01;
        gStepsLost = std::lround(periods) - std::lround(memRT->stepCounter - gRunStep.load());
    }
    return LockstepHostRequests();
}

// A 3 s stall of one step (300 steps of 10 ms): its wait begins on the
// 300th deadline after the one the step ran on, a backlog of more than one
// step, dropped, so the step runs on the deadline after it: 300 steps lost,
// from its own deadline on, and the step counter against the clock shows
// them (301 since RUN: the first wait resynchronises on one tick before step
// 1's own). In the first ten status periods after RUN it is no overrun (and
// with MAX_OVERRUNS 3 no error 20), its lost steps counted all the same;
// mid-run (no limit) it is one overrun.
void StallCounted(const char* stallStep, bool inGrace) {
    std::thread pacer(LockstepPacer);
    std::thread loop = StartLockstepRun(stallStep, "3000", inGrace ? "3" : "0", CountingHostRequests);
    const double stallAt = atof(stallStep);
    CHECK(WaitFor([&] { return ModelSteps() >= stallAt + 20; }, 60000), "running past the stall (%f)", ModelSteps());
    const long lost = gStepsLost.load();
    CHECK(lost == 301, "steps lost by the clock: %ld", lost);
    CHECK(XeloStepsLostCount() == 300, "steps lost by the program: %lld", XeloStepsLostCount());
    CHECK(XeloNbOverrun == (inGrace ? 0 : 1), "overruns %d", XeloNbOverrun);
    CHECK(XeloErrorStatus.load() == 0, "error status %d", XeloErrorStatus.load());
    gCommand = 5;
    Finish(loop, 5000);
    gPacerDone = true;
    pacer.join();
    _exit(0);
}

// The exit status follows what stopped the run first: a signal that came
// before any error ends it with 0, also when an error status is set after
// it; an error status that came before the signal ends it with 1.
void ExitAfterSignalAndError(bool signalFirst) {
    Boot("0.01", "1");
    std::thread loop = StartLoop(1);
    gCommand = 1;
    CHECK(WaitFor([] { return ModelSteps() >= 5; }, 5000), "running");
    if (!signalFirst) XeloSetErrorStatus(31, "test");
    raise(SIGTERM);
    if (signalFirst) XeloSetErrorStatus(31, "test");
    Join(loop, 5000);
    const int status = XeloRunExitStatus(0);  // asked before the close, as main asks it
    Close();
    CHECK(status == (signalFirst ? 0 : 1), "exit status %d with the signal %s", status,
          signalFirst ? "first" : "after the error");
    _exit(0);
}

// The close lowers the main thread to priority 10 and keeps its policy: a
// round-robin thread stays round-robin, a FIFO one FIFO.
void CloseKeepsThePolicy(int policy) {
    Boot("0.1", "2");
    sched_param sp{};
    sp.sched_priority = 20;
    CHECK(pthread_setschedparam(pthread_self(), policy, &sp) == 0, "policy %d at 20", policy);
    Close();
    int now = -1;
    CHECK(pthread_getschedparam(pthread_self(), &now, &sp) == 0, "read back");
    CHECK(now == policy && sp.sched_priority == 10, "policy %d priority %d after the close, not %d at 10", now,
          sp.sched_priority, policy);
    _exit(0);
}

TEST(StepLoopDeathTest, TheCloseLowersThePriorityAndKeepsThePolicy) {
    EXPECT_EXIT(CloseKeepsThePolicy(SCHED_RR), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(CloseKeepsThePolicy(SCHED_FIFO), ::testing::ExitedWithCode(0), "");
}

TEST(StepLoopDeathTest, PacedByTheClockAtATenthOfASecond) {
    EXPECT_EXIT(PacedAt("0.1", 5), ::testing::ExitedWithCode(0), "");
}
TEST(StepLoopDeathTest, PacedByTheClockAtAMillisecond) {
    EXPECT_EXIT(PacedAt("0.001", 300), ::testing::ExitedWithCode(0), "");
}
TEST(StepLoopDeathTest, LateStepsAreCountedAfterTheGrace) {
    EXPECT_EXIT(LateStepsCounted("0", 4, 10, false), ::testing::ExitedWithCode(0), "");
}
TEST(StepLoopDeathTest, TheThirdOverrunStopsTheRun) {
    EXPECT_EXIT(LateStepsCounted("3", 3, 8, true), ::testing::ExitedWithCode(0), "");
}
TEST(StepLoopDeathTest, AStallAtTheStartIsNoOverrunButLostStepsShow) {
    EXPECT_EXIT(StallCounted("1", true), ::testing::ExitedWithCode(0), "");
}
TEST(StepLoopDeathTest, AStallMidRunIsOneOverrunWithItsLostSteps) {
    EXPECT_EXIT(StallCounted("30", false), ::testing::ExitedWithCode(0), "");
}

TEST(StepLoopDeathTest, PauseRunSingleStepAndResetInOrder) {
    EXPECT_EXIT(PauseRunSingleStepReset(), ::testing::ExitedWithCode(0), "");
}
TEST(StepLoopDeathTest, AStopBlockStopsTheRunOnce) { EXPECT_EXIT(StopBlock(), ::testing::ExitedWithCode(0), ""); }
TEST(StepLoopDeathTest, TheExitStatusFollowsASignalOrAnErrorWhicheverCameFirst) {
    EXPECT_EXIT(ExitAfterSignalAndError(true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(ExitAfterSignalAndError(false), ::testing::ExitedWithCode(0), "");
}
TEST(StepLoopDeathTest, AnIdlePauseSleepsAndARequestWakesIt) {
    EXPECT_EXIT(IdlePauseSleeps(), ::testing::ExitedWithCode(0), "");
}
TEST(StepLoopDeathTest, SnapshotsAreRefusedWhileAnySubsystemRunsInQzrMode) {
    EXPECT_EXIT(SnapshotsRefusedWhileAQzrModelRuns(), ::testing::ExitedWithCode(0), "");
}
TEST(StepLoopDeathTest, CacheInitLoopIsPacedAtTheCommandedStep) {
    EXPECT_EXIT(CacheInitLoopPaced(), ::testing::ExitedWithCode(0), "");
}
TEST(StepLoopDeathTest, OnlyTheMachinesBossClaimsTheRegistryAtOnce) {
    EXPECT_EXIT(RegistryClaim("1", false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(RegistryClaim("3", true), ::testing::ExitedWithCode(0), "");
}
TEST(StepLoopDeathTest, CacheInitLoopTriplesTheFirstSteps) {
    EXPECT_EXIT(CacheInitLoop(), ::testing::ExitedWithCode(0), "");
}
TEST(StepLoopDeathTest, ANonRealTimeStepOf1e308SaturatesItsMicroseconds) {
    EXPECT_EXIT(HugeStepSaturates(), ::testing::ExitedWithCode(0), "");
}

// Whole microseconds: rounded half up within what 32 bits hold, saturated
// past it on either side, and 0 for a step that is not a number.
TEST(StepInMicroseconds, RoundsHalfUpInRangeAndSaturatesOutside) {
    const struct {
        double seconds;
        int32_t us;
    } cases[] = {
        {0.0, 0},
        {1e-7, 0},
        {6e-7, 1},
        {0.0010004, 1000},
        {0.0010006, 1001},
        {0.1, 100000},
        {2147.483646, 2147483646},
        {2147.483647, INT32_MAX},
        {2147.4836475, INT32_MAX},  // rounds to 2^31: one past the largest
        {1e4, INT32_MAX},
        {1e308, INT32_MAX},         // 1e308 * 1e6 is infinite
        {HUGE_VAL, INT32_MAX},
        {-0.0010006, -1001},
        {-1e308, INT32_MIN},
        {-HUGE_VAL, INT32_MIN},
        {std::nan(""), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(XeloStepInMicroseconds(c.seconds), c.us) << c.seconds;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
