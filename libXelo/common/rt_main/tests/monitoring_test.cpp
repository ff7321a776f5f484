// Monitoring in process: probe registration (the internal probes, the peer
// pairs, the name rules, the end of registration), the time origin (one
// subsystem alone, a boss and a second process on its machine sharing it,
// the second's bounded wait on an injected clock), and the analysis that
// acquisition group 25 reads (durations from the stamps, a wrapped counter,
// the computation time without the exchanges with the peers, the idle time
// after an overrun), and probes that read no clock while monitoring is off.
// Each scenario runs in a child process: monitoring is process-wide.
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "../../XeloComm/tests/engine_peer.h"
#include "MonLogger.h"
#include "XeloAcquisition.h"
#include "XeloStatus.h"
#include "XeloSync.h"
#include "simstruc.h"

using namespace enginetest;

int_T xeloSizeBlockIO = 0;

namespace {

// The injected clock: it moves only when a test sets it or something sleeps.
std::atomic<uint64_t> gNow{1000000000};
std::atomic<uint64_t> gSlept{0};
uint64_t Now() { return gNow.load(); }
void Sleep(uint64_t ns) {
    gSlept += ns;
    gNow += ns;
}
const PlatClockOps kClock = {Now, Now, Sleep};

char gModel[64] = "montest";

// A target with its engine, and the logger set up as start-up does it.
struct Rig {
    Target t;
    int32_t handle = 1;
    bool created = false;

    void Start(int boss, int onMachine, int subsystems, uint32_t mhz = 1000, int node = 1, int master = 1) {
        if (!created) {
            t.Create(0, 0);
            CHECK(t.Connect() == 1, "host connected");
        }
        created = true;
        snprintf(gModel, sizeof gModel, "montest%d", int(getppid()));
        G_MONITORING_ON = 1;
        XeloMaster = master;
        nbSubSys = subsystems;
        FWrate = 1;
        XeloLogicalNode = node;
        XeloMonLoggerSetup s{&handle, boss, onMachine, subsystems, mhz, node, master, 0, gModel};
        const int r = XeloMonitoring_InitLogger(&s);
        CHECK(r == 0 || r == 2, "init logger gave %d", r);
        CHECK(XeloMonitoring_InitAnalyzer(&handle) == 0, "analyzer");
        CHECK(XeloMonitoring_RegisterInternalProbes() == 0, "internal probes");
        CHECK(XeloMonitoring_InitController(&handle) == 0, "controller");
    }
    // The pre-run set-up's part: the monitoring group and its buffers.
    void Finish(const char* memory) {
        if (memory) setenv("AcquisitionMemory", memory, 1); else unsetenv("AcquisitionMemory");
        unsetenv("MaxDynamicSignals");
        CHECK(XeloAcq_Init(&probeCtrlParam) == 0, "acquisition");
        CHECK(XeloMonitoring_FinishCtrlInit(&mon_ctrl_init) == 0, "controller finish");
        CHECK(XeloMonitoring_FinishLoggerInit(&mon_ctrl_init) == 0, "logger finish");
        CHECK(XeloAcq_MemInit(XeloMonitoring_Values()) == 0, "memory");
        CHECK(XeloProbeCtrl_Init() == 0, "probe control");
    }
    // The console's decimation command for group 25, which starts it.
    void ConsoleStartsGroup25() {
        uint8_t m[28] = {};
        const int32_t words[7] = {XELO_ACQ_MONITORING_INDEX, 1, 1, 0, 0, XELO_PROBE_CODE_DECIMATION, 1};
        memcpy(m, words, sizeof m);
        CHECK(XeloProbeCtrl_Recv(probeCtrlParam, m, int32_t(sizeof m)) == 0, "probe message");
    }
    bool Logged(const std::string& text) {
        PlatSetClock(nullptr);
        t.Settle(2000);
        return t.Log().find(text) != std::string::npos;
    }
};

std::string ShmPath() { return std::string("/dev/shm/VE_MONIT_") + gModel + "_0"; }

std::string Scenario(void (*f)()) { return RunScenario(f, 60000); }

}  // namespace

TEST(Monitoring, RegistrationNamesAndIds) {
    EXPECT_EQ(Scenario([] {
                  Rig r;
                  setenv("nODE_mAP_lOG_nAME", "1 h1 2 h2 4 h3", 1);
                  setenv("nODE_mAP_lOG_sUBsYSnAME", "1 sm_master\n2 ss_a\n4 ss_b", 1);
                  r.Start(1, 1, 3, 1000, 2, 0);
                  MonLoggerRecord* l = XeloMonitoring_GetLogger();
                  // 18 internal probes, then a pair per peer: the master too, as this is not the master
                  CHECK(l->probeCount == 22 && l->commProbes == 4, "%d probes, %d comm", l->probeCount, l->commProbes);
                  CHECK(XeloMonitoring_GetProbeId("Idle") == 16 && XeloMonitoring_GetProbeId("Number of Overruns") == 17,
                        "ids");
                  CHECK(XeloMonitoring_GetProbeId("Send_RT to sm_master") == 18 &&
                            XeloMonitoring_GetProbeId("Recv_RT from ss_b") == 21,
                        "peer ids");
                  CHECK(l->sendProbes[4] == 20 && l->recvProbes[1] == 19 && l->sendProbes[2] == 0xFFFF &&
                            l->peerTableSize == 5,
                        "peer tables");
                  CHECK(XeloMonitoring_GetProbeId("idle") == 0xFFFF, "exact names");
                  CHECK(l->registrationValues[14] == 0 && l->registrationValues[15] == 1, "values");
                  // the rules
                  CHECK(XeloMonitoring_Register("Idle", 1) == -1, "again");
                  CHECK(r.Logged("Monitoring: event \"Idle\" will be registered only once."), "once");
                  CHECK(XeloMonitoring_Register("", 1) == -2 && XeloMonitoring_Register(nullptr, 1) == -2, "empty");
                  const std::string n255(255, 'a'), n256(256, 'b');
                  CHECK(XeloMonitoring_Register(n255.c_str(), 5) == 22, "255 characters");
                  CHECK(XeloMonitoring_Register(n256.c_str(), 5) == -4, "256 characters");
                  CHECK(r.Logged("is too long. Maximum is 256 characters"), "too long");
                  // the concatenated names carry every name with its NUL
                  const std::string all(l->concatNames, size_t(l->concatLength));
                  CHECK(all.find(std::string("Idle\0Number of Overruns\0", 24)) != std::string::npos, "concat");
                  CHECK(all.size() >= 256 && all.compare(all.size() - 256, 256, n255 + '\0') == 0, "last name");
                  r.Finish(nullptr);
                  CHECK(XeloMonitoring_Register("late", 1) == -3, "after the finish");
                  CHECK(r.Logged("Cannot register event \"late\". It is too late!"), "too late");
                  CHECK(mon_ctrl_init.maxDyn == 46 && mon_ctrl_init.dynCount == 46 && mon_ctrl_init.pairCount == 23,
                        "monitoring group description");
              }),
              "");
}

TEST(Monitoring, OneSubsystemMakesNoMemory) {
    EXPECT_EQ(Scenario([] {
                  PlatSetClock(&kClock);
                  Rig r;
                  r.Start(1, 1, 1, 733);
                  r.Finish(nullptr);
                  CHECK(XeloMonitoring_StartLogger() == 0, "start");
                  MonLoggerRecord* l = XeloMonitoring_GetLogger();
                  CHECK(l->startOffsetUs == 0 && l->cpuMhz == 733 && l->origin == gNow.load(), "origin");
                  CHECK(access(ShmPath().c_str(), F_OK) != 0, "no memory");
                  CHECK(r.Logged("Monitoring: start time = 0 ms, using CPU speed = 733 MHz"), "start line");
                  XeloMonitoring_CloseLogger();
              }),
              "");
}

// The boss publishes its origin; a second process of the machine starts its
// offset from it and takes its speed; a second boss finds the memory there.
TEST(Monitoring, BossAndOtherProcessShareTheOrigin) {
    EXPECT_EQ(Scenario([] {
                  Rig r;
                  r.Start(1, 2, 2, 1000);
                  r.Finish(nullptr);
                  int fds[2];
                  CHECK(pipe(fds) == 0, "pipe");
                  const pid_t pid = fork();
                  if (pid == 0) {
                      // a separate process, not the boss, given another speed: it waits for the boss
                      int32_t h = 1;
                      XeloMonLoggerSetup s{&h, 0, 2, 2, 5, 2, 0, 0, gModel};
                      if (XeloMonitoring_InitLogger(&s) != 0 || XeloMonitoring_RegisterInternalProbes() != 0) _exit(2);
                      if (XeloMonitoring_FinishLoggerInit(nullptr) != 0 || XeloMonitoring_StartLogger() != 0) _exit(3);
                      const MonLoggerRecord* l = XeloMonitoring_GetLogger();
                      const uint64_t out[3] = {l->origin, l->startOffsetUs, uint64_t(l->cpuMhz)};
                      if (write(fds[1], out, sizeof out) != ssize_t(sizeof out)) _exit(4);
                      XeloMonitoring_CloseLogger();  // every user removes the name
                      _exit(0);
                  }
                  PlatSleepMs(30);
                  CHECK(XeloMonitoring_StartLogger() == 0, "boss start");
                  const uint64_t bossOrigin = XeloMonitoring_GetLogger()->origin;
                  uint64_t in[3] = {};
                  CHECK(read(fds[0], in, sizeof in) == ssize_t(sizeof in), "other's origin");
                  int status = 0;
                  waitpid(pid, &status, 0);
                  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "other process: %d", WEXITSTATUS(status));
                  CHECK(in[2] == 1000, "the boss's speed: %llu", (unsigned long long)in[2]);
                  CHECK(in[0] > bossOrigin && in[1] == (in[0] - bossOrigin) / 1000, "offset %llu from %llu, %llu",
                        (unsigned long long)in[1], (unsigned long long)in[0], (unsigned long long)bossOrigin);
                  CHECK(access(ShmPath().c_str(), F_OK) != 0, "removed");
                  // a memory already there: a second boss is refused
                  XeloMonitoring_CloseLogger();
                  const std::string path = ShmPath();
                  int fd = open(path.c_str(), O_CREAT | O_RDWR, 0666);
                  CHECK(fd >= 0, "recreate");
                  close(fd);
                  r.Start(1, 2, 2, 1000);
                  CHECK(XeloMonitoring_FinishLoggerInit(nullptr) == 0, "finish");
                  CHECK(XeloMonitoring_StartLogger() == 7, "exists");
                  CHECK(r.Logged("Monitoring start: synchronization memory already exists!"), "warned");
                  unlink(path.c_str());
              }),
              "");
}

// Without the boss's memory the wait ends after 1000 tries 10 ms apart
// (30000 with XELO_DEBUG), on the injected clock.
TEST(Monitoring, OtherProcessWaitEnds) {
    for (int debug : {0, 1}) {
        SCOPED_TRACE(debug);
        static int gDebug;
        gDebug = debug;
        EXPECT_EQ(Scenario([] {
                      PlatSetClock(&kClock);
                      Rig r;
                      r.Start(0, 2, 2);
                      XeloMonitoring_CloseLogger();
                      XeloMonLoggerSetup s{&r.handle, 0, 2, 2, 1000, 2, 0, gDebug, gModel};
                      CHECK(XeloMonitoring_InitLogger(&s) == 0 && XeloMonitoring_RegisterInternalProbes() == 0, "init");
                      gSlept = 0;
                      CHECK(XeloMonitoring_StartLogger() == 11, "timed out");
                      const uint64_t want = gDebug ? 300000000000ull : 10000000000ull;
                      CHECK(gSlept.load() == want, "slept %llu ns", (unsigned long long)gSlept.load());
                      CHECK(r.Logged("Monitoring start: timed out waiting for synchronization data!"), "warned");
                  }),
                  "");
    }
}

// Group 25 reads the values vector: each probe's duration in microseconds.
TEST(Monitoring, GroupTwentyFiveCarriesTheDurations) {
    EXPECT_EQ(Scenario([] {
                  PlatSetClock(&kClock);
                  Rig r;
                  setenv("nODE_mAP_lOG_nAME", "1 h1 2 h2", 1);
                  setenv("nODE_mAP_lOG_sUBsYSnAME", "1 sm_master\n2 ss_a", 1);
                  r.Start(1, 1, 2, 1000);  // 1000 MHz: one cycle a nanosecond
                  r.Finish("24,10");
                  CHECK(XeloMonitoring_StartLogger() == 0, "start");
                  const int32_t send = XeloMonitoring_GetProbeId("Send_RT to ss_a");
                  const int32_t recv = XeloMonitoring_GetProbeId("Recv_RT from ss_a");
                  CHECK(send == 18 && recv == 19, "peer probes");
                  auto Stamp = [](int32_t probe, uint64_t at, uint64_t length) {
                      gNow = at;
                      XeloMonitoring_LogStart(probe);
                      gNow = at + length;
                      XeloMonitoring_LogStop(probe);
                  };
                  // the pass before: it sets group 25's list
                  r.ConsoleStartsGroup25();
                  XeloAcq_Data(nullptr, 1);
                  const AcqGroupState* g = &XeloAcqData.group[XELO_ACQ_MONITORING_INDEX];
                  double* v = XeloMonitoring_Values();
                  CHECK(g->active && g->dynCount == 40 && g->signals[g->fixedCount + 25] == v + 25, "group 25 list %d %d %d %d",
                        g->active, g->dynCount, g->fixedCount, XeloAcqData.params[24].changed);
                  // a step: computation 1000 us of which 100 + 50 with the peer
                  Stamp(MON_COMPUTATION_TIME, 2000000000, 1000000);
                  Stamp(send, 2000100000, 100000);
                  Stamp(recv, 2000300000, 50000);
                  Stamp(MON_DATA_ACQUISITION, 2001000000, 20000);
                  // a counter that wrapped between start and stop
                  gNow = 18446744073708503040ull;  // 2^64 - 2^20
                  XeloMonitoring_LogStart(MON_PARAMETER_UPDATE);
                  gNow = 524288;  // 2^19
                  XeloMonitoring_LogStop(MON_PARAMETER_UPDATE);
                  Stamp(MON_IDLE, 2002000000, 7000000);
                  XeloMonitoring_CloseCycle(0);
                  CHECK(v[2 * MON_COMPUTATION_TIME] == 850.0, "computation %g", v[2 * MON_COMPUTATION_TIME]);
                  CHECK(v[2 * send] == 100.0 && v[2 * recv] == 50.0, "peers");
                  CHECK(v[2 * MON_DATA_ACQUISITION] == 20.0, "acquisition");
                  CHECK(v[2 * MON_PARAMETER_UPDATE] == 1572.864, "wrapped %g", v[2 * MON_PARAMETER_UPDATE]);
                  // idle ends at the close; its start on the machine's time scale
                  const MonLoggerRecord* l = XeloMonitoring_GetLogger();
                  const double idleStart = (2002000000.0 - double(l->origin)) / 1000.0 + double(l->startOffsetUs);
                  CHECK(std::fabs(v[2 * MON_IDLE] - 7000.0) < 1e-9 && v[2 * MON_IDLE + 1] == idleStart, "idle %g %g",
                        v[2 * MON_IDLE], v[2 * MON_IDLE + 1]);
                  CHECK(v[2 * MON_COMPUTATION_TIME + 1] == 0.0, "start times of other probes");
                  // the exchange probes start afresh
                  CHECK(l->stamps[2 * send] == 0.0 && l->stamps[2 * MON_STATUS_UPDATE + 1] == 0.0, "cleared");
                  // group 25 stores the values
                  XeloAcq_Data(nullptr, 1);
                  CHECK(*g->signals[g->fixedCount + 2 * MON_COMPUTATION_TIME] == 850.0, "read by group 25");
                  // an overrun: idle is the step in force less what the step took
                  XeloMonitoring_SetStartValue(MON_NUMBER_OF_OVERRUNS, 0.01);
                  XeloNbOverrun = 1;
                  gNow = 2100000000;
                  XeloMonitoring_CloseCycle(0);  // total step size: 2009000000 to now = 91000 us
                  CHECK(v[2 * MON_NUMBER_OF_OVERRUNS] == 1.0, "overruns");
                  CHECK(std::fabs(v[2 * MON_IDLE] - (10000.0 - 91000.0)) < 1e-6 && v[2 * MON_IDLE + 1] == 0.0,
                        "idle after overrun %g", v[2 * MON_IDLE]);
                  XeloMonitoring_CloseLogger();
              }),
              "");
}

// A clock that counts its reads.
std::atomic<int> gReads{0};
uint64_t CountedNow() {
    gReads++;
    return gNow.load();
}
const PlatClockOps kCountedClock = {CountedNow, CountedNow, Sleep};

// The probes of a pass read the clock only while monitoring is on and its
// logger is set up; off, they store nothing.
TEST(Monitoring, ProbesReadNoClockWhileMonitoringIsOff) {
    EXPECT_EQ(Scenario([] {
                  Rig r;
                  r.Start(1, 1, 1, 1000);
                  auto pass = [] {
                      XeloMonitoring_LogStart(MON_EXECUTION_CYCLE);
                      XeloMonitoring_SetStartValue(MON_NUMBER_OF_OVERRUNS, 0.01);
                      XeloMonitoring_LogStop(MON_EXECUTION_CYCLE);
                  };
                  PlatSetClock(&kCountedClock);
                  pass();  // not set up yet
                  CHECK(gReads == 0, "%d clock reads before the set-up", gReads.load());
                  PlatSetClock(nullptr);
                  r.Finish("24,10");
                  PlatSetClock(&kCountedClock);
                  const MonLoggerRecord* l = XeloMonitoring_GetLogger();
                  G_MONITORING_ON = 0;
                  pass();
                  CHECK(gReads == 0, "%d clock reads with monitoring off", gReads.load());
                  CHECK(l->stamps[2 * MON_EXECUTION_CYCLE] == 0.0 && l->stamps[2 * MON_NUMBER_OF_OVERRUNS] == 0.0,
                        "stamps stored while off");
                  G_MONITORING_ON = 1;
                  gNow = 7000;
                  pass();
                  CHECK(gReads == 2, "%d clock reads with monitoring on", gReads.load());
                  CHECK(l->stamps[2 * MON_EXECUTION_CYCLE] == 7000.0 && l->stamps[2 * MON_NUMBER_OF_OVERRUNS] == 0.01,
                        "stamps while on");
                  PlatSetClock(nullptr);
                  XeloMonitoring_CloseLogger();
              }),
              "");
}

// A probe is counted only while group 25's list names it.
TEST(Monitoring, OnlyListedProbesAreAnalysed) {
    EXPECT_EQ(Scenario([] {
                  PlatSetClock(&kClock);
                  Rig r;
                  r.Start(1, 1, 1, 1000);
                  r.Finish("24,10");
                  CHECK(XeloMonitoring_StartLogger() == 0, "start");
                  // group 25 reads only probe 3's values
                  AcqGroupParams* p = &XeloAcqData.params[XELO_ACQ_MONITORING_INDEX];
                  p->dynIds[0] = 6;
                  p->dynIds[1] = 7;
                  p->dynCount = 2;
                  r.ConsoleStartsGroup25();
                  XeloAcq_Data(nullptr, 1);
                  gNow = 5000000;
                  XeloMonitoring_LogStart(MON_DATA_ACQUISITION);
                  XeloMonitoring_LogStart(MON_USER_BLOBS);
                  gNow = 5004000;
                  XeloMonitoring_LogStop(MON_DATA_ACQUISITION);
                  XeloMonitoring_LogStop(MON_USER_BLOBS);
                  XeloMonitoring_CloseCycle(0);
                  const double* v = XeloMonitoring_Values();
                  CHECK(v[2 * MON_DATA_ACQUISITION] == 4.0 && v[2 * MON_USER_BLOBS] == 0.0, "%g %g",
                        v[2 * MON_DATA_ACQUISITION], v[2 * MON_USER_BLOBS]);
                  XeloMonitoring_CloseLogger();
              }),
              "");
}
