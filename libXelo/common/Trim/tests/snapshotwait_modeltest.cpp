// The trim snapshot on the trim test model with the real snapshot service
// and target-request engine: written by the send side, the trim ends with
// 0 and the file is there; posted but never written (the send thread
// stalled: the injected clock parks it in its sleep), the wait gives up
// after its bound, 35 s of the platform's clock, and the trim ends with 5,
// no file, the service's own file name put back, the model paused. Each
// scenario runs in a process of its own (the engine's state is
// process-wide).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "../../XeloComm/tests/engine_peer.h"
#include "XeloMorvex.h"
#include "XeloNodeMap.h"
#include "XeloRtSnapshot.h"
#include "XeloStatus.h"
#include "XeloTrimControl.h"
#include "plat/clock.h"
#include "rt_sim.h"
#include "simstruc.h"
#include "xelo_trimmodel.h"

using namespace enginetest;

namespace {

const char kIo[] = "[Size]\nInputs=3\nOutputs=3\n\n[Inputs]\n0=u0\n1=u1\n2=u2\n\n[Outputs]\n0=y0\n1=y1\n2=y2\n";
const char kStates[] = "[Size]\nNumContStates=1\nNumDiscStates=0\n\n[ContStates]\n0=x0\n";
const char kTrim[] =
    "[General]\nVersion=3\nModal=0\nFlight_Trimming|2|5|7\nTrimInputPerturbation=0.001\nTrimMaxIteration=50\n"
    "TrimRelaxationFactor=1\nTrimStatePerturbation=0.001\nTrimTolerance=1e-6\n\n[Size]\nInputs=3\nOutputs=3\n"
    "States=1\nParameters=0\nOthers\n\n[Inputs]\n0|u0|false|1|0.001\n1|u1|true|0|0.001\n2|u2|true|0|0.001\n\n"
    "[Outputs]\n0|y0|true|2\n1|y1|false|0\n2|y2|false|0\n\n[States]\n0|x0|false|1|true|0.001\n";

XeloStepDouble gStep = 0.0;
double* gOutPtrs[XELO_TRIMMODEL_OUTPUTS];

void Put(const std::string& name, const char* text) {
    FILE* f = fopen(name.c_str(), "w");
    CHECK(f != nullptr, "write %s", name.c_str());
    fputs(text, f);
    fclose(f);
}

// The engine (files written by the send thread, or by the caller), the
// trim test model loaded for analysis, the snapshot service set up.
SimStruct* SetUp(Target& t, bool hostConnected) {
    t.Create(1, 1);
    if (hostConnected) CHECK(t.Connect() == 1, "host connected");
    free(MODEL_NAME);
    MODEL_NAME = strdup("XeloTrimTest_1_sm_Master");
    XeloMaster = 1;
    snprintf(originalModelPath, sizeof originalModelPath, "%s", t.dir.c_str());
    SimStruct* S = XeloTrimTest_1_sm_Master();
    CHECK(rt_InitTimingEngine(S) == nullptr, "timing engine");
    CHECK(XeloTrimTest_SetVariant("cubic") == 0, "cubic");
    pModelSimStruct = S;
    XeloActualStep = &gStep;
    for (int i = 0; i < XELO_TRIMMODEL_OUTPUTS; i++) gOutPtrs[i] = &XeloTrimTest_y[i];
    VeVectPtrInp = XeloTrimTest_u;
    VeVectPtrOutp = gOutPtrs;
    morvexOnTarget = 1;
    char copy[XELO_NODEMAP_BUFFER] = "XeloTrimTest_1_sm_Master", base[XELO_NODEMAP_BUFFER] = "";
    FindOriginalModelName(copy, base);
    Put(std::string(base) + ".io", kIo);
    Put(std::string(base) + ".states", kStates);
    Put("cubic.trim", kTrim);
    CHECK(XeloTrimControl_MorvexInit(S) == 0, "analysis load");
    CHECK(XeloSnapshot_Init(S) == 1, "snapshot service set up");
    snprintf(snapshot.path, sizeof snapshot.path, "%s/own_1.snap", t.dir.c_str());
    snapshot.useIndex = 0;
    snprintf(morvexTrim.fileName, sizeof morvexTrim.fileName, "cubic.trim");
    XeloTrimTest_u[0] = 1.0;
    return S;
}

void CheckAfterTrim(Target& t) {
    CHECK(std::abs(XeloTrimTest_u[0] - 8.0) < 1e-9, "the trim converged (u0 %g)", XeloTrimTest_u[0]);
    CHECK(std::string(snapshot.path) == t.dir + "/own_1.snap", "the service's file name put back: %s", snapshot.path);
    CHECK(snapshot.useIndex == 0, "the request word put back");
    CHECK(XeloExecState.load() == XELO_STATE_PAUSED && morvexTrim.trimming == 0, "paused");
}

// "<dir>/cubic_<subsystem>_0.snap"
std::string SnapName(Target& t) {
    char copy[XELO_NODEMAP_BUFFER] = "XeloTrimTest_1_sm_Master", sub[XELO_NODEMAP_BUFFER] = "";
    CHECK(XeloFindSubSysNameN(copy, 1, sub, sizeof sub), "subsystem name");
    return t.dir + "/cubic_" + sub + "_0.snap";
}

void Written() {
    Target t;
    SetUp(t, true);
    CHECK(XeloTrimControl_CallTrim() == 0, "trim result 0");
    CheckAfterTrim(t);
    const std::string snap = ReadWholeFile(SnapName(t));
    CHECK(snap.size() > 40 && snap.compare(snap.size() - 4, 4, std::string("fin\0", 4)) == 0, "snapshot written (%zu)",
          snap.size());
    t.Close();
    t.Remove();
}

// The injected clock: a sleep of the test's own thread moves it on at
// once; any other thread (the send thread) that sleeps while it is held
// stays parked there, as a send side that has stalled.
std::atomic<uint64_t> gFakeNs{0};
std::atomic<bool> gHold{false};
std::atomic<int> gParked{0};
pthread_t gTestThread;
uint64_t FakeNow() { return gFakeNs.load(); }
uint64_t FakeRealtime() { return 1700000000ull * 1000000000ull + gFakeNs.load(); }
void FakeSleep(uint64_t ns) {
    if (!pthread_equal(pthread_self(), gTestThread)) {
        gParked++;
        while (gHold.load()) usleep(1000);
        gParked--;
        return;
    }
    gFakeNs.fetch_add(ns);
}
const PlatClockOps kFakeClock = {FakeNow, FakeRealtime, FakeSleep};

void NeverWritten() {
    Target t;
    SetUp(t, false);
    const std::string snapName = SnapName(t);
    gTestThread = pthread_self();
    gHold = true;
    PlatSetClock(&kFakeClock);
    for (int i = 0; i < 5000 && gParked.load() == 0; i++) usleep(1000);
    CHECK(gParked.load() == 1, "the send thread parked");
    const int r = XeloTrimControl_CallTrim();
    const uint64_t waited = gFakeNs.load();
    CHECK(r == 5, "trim result %d", r);
    CHECK(waited >= 35000000000ull && waited < 36000000000ull, "waited %.3f s of the clock", waited / 1e9);
    CHECK(ReadWholeFile(snapName).empty(), "no snapshot file");
    CheckAfterTrim(t);
    gHold = false;
    PlatSetClock(nullptr);
    t.Close();
    t.Remove();
}

TEST(TrimSnapshot, WrittenBySendSideGivesZeroAndTheFile) { EXPECT_EQ("", RunScenario(Written, 40000)); }

TEST(TrimSnapshot, NeverWrittenWithinTheWaitsBoundGivesFive) { EXPECT_EQ("", RunScenario(NeverWritten, 40000)); }

}  // namespace
