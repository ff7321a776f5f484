// A failed analysis load in the pre-run set-up, with a model started in
// this process as main starts it (auto-run, no controller, no host). The
// trim test model: a malformed io file, a state count other than the
// model's, a missing io file. A rig model (XELO_LOAD_RIG_INPUTS and
// XELO_LOAD_RIG_OUTPUTS: its console blocks' widths; the simulated rig on
// the port bus), which has no continuous state: io and state files that fit
// it. Each ends with the load's message, error status 34 from
// "XeloMainLoop" and its error-status line, the set-up ended there (no
// snapshot service, no run stage) and no step loop: the loop's started
// byte stays 0, no loop-started notification, the run's exit status 1. Each case runs in a process of its own (the executive's state
// is process-wide).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "XeloGlobals.h"
#include "XeloNodeMap.h"
#include "XeloPreRun.h"
#include "XeloRtMain.h"
#include "XeloRtSnapshot.h"
#include "XeloSharedMem.h"
#include "XeloStatus.h"
#include "XeloSystemCtrl.h"
#include "XeloTargetRequest.h"
#include "XeloTrimControl.h"
#include "plat/clock.h"
#include "rt_nonfinite.h"
#include "rt_onestep.h"
#include "rt_sim.h"
#include "simstruc.h"
#include "plat/rig.h"

namespace {

#define CHECK(cond, ...)                                                               \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond);   \
            fprintf(stderr, __VA_ARGS__);                                              \
            fprintf(stderr, "\n");                                                     \
            _exit(1);                                                                  \
        }                                                                              \
    } while (0)

[[maybe_unused]] const char kIo[] = "[Size]\nInputs=3\nOutputs=3\n\n[Inputs]\n0=u0\n1=u1\n2=u2\n\n[Outputs]\n0=y0\n1=y1\n2=y2\n";
[[maybe_unused]] const char kStates[] = "[Size]\nNumContStates=1\nNumDiscStates=0\n\n[ContStates]\n0=x0\n";

std::mutex gLock;
std::vector<int> gNotified;
int RecordNotify(int code, int, const char*, int) {
    std::lock_guard<std::mutex> g(gLock);
    gNotified.push_back(code);
    return 0;
}

// The system log once it holds every one of texts (the engine run until it
// has nothing left to write, the send thread given up to 10 s to write what
// it queued), or as it stands then.
std::string LogWith(const std::vector<std::string>& texts) {
    SystemControlMemory* mem = XeloSystemCtrl_Memory();
    if (!mem) return "";
    std::string path(mem->system.filePath, strnlen(mem->system.filePath, sizeof mem->system.filePath));
    std::string s;
    const uint64_t deadline = PlatNowNs() + 10000000000u;
    for (;;) {
        for (int i = 0; i < 200 && XeloTargetRequest_Handle(-1, 0) != 3; i++) PlatSleepMs(2);
        s.clear();
        if (FILE* f = fopen(path.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
            fclose(f);
        }
        bool all = true;
        for (const std::string& t : texts) all = all && s.find(t) != std::string::npos;
        if (all || PlatNowNs() >= deadline) return s;
        PlatSleepMs(10);
    }
}

void Put(const std::string& name, const char* text) {
    if (!text) return;
    FILE* f = fopen(name.c_str(), "w");
    CHECK(f != nullptr, "write %s", name.c_str());
    fputs(text, f);
    fclose(f);
}

// main's start-up, the files written, then the pre-run set-up, which must
// end at the load with its message.
void FailedLoad(const char* io, const char* states, const char* message) {
    setenv("DISPLAY_PRINTF", "ON", 1);
    setenv("XeLoAuToRuN", "RECONNECT", 1);
    setenv("MORVEX_LOAD", "1", 1);
    unsetenv("MORVEX_OUT_PATH");
    unsetenv("nODE_mAP_lOG_nAME");
    char dir[] = "/tmp/xelo-trimload.XXXXXX";
    CHECK(mkdtemp(dir) && chdir(dir) == 0, "working directory");
    rt_InitInfAndNaN(8);
#ifdef XELO_LOAD_RIG_INPUTS
    CHECK(PlatRigInstall() == 0, "the simulated rig");
#endif
    SimStruct* S = XeloModelRegistration();
    char prog[] = "xelotrimtest", a1[] = "0.1", a2[] = "1", a3[] = "1", a4[] = "1", a5[] = "1", a6[] = "127.0.0.1:9";
    char* argv[] = {prog, a1, a2, a3, a4, a5, a6, nullptr};
    CHECK(XeloInit(7, argv, &S, 1, -1, 1, 0) == 0, "XeloInit");
    XeloAutoStart = 0;
    XeloStatusOps.notify = RecordNotify;
    MdlInitializeSizes();
    MdlInitializeSampleTimes();
    CHECK(rt_InitTimingEngine(S) == nullptr, "timing engine");
    ssSetSolverName(S, "FixedStepDiscrete");
    XeloTrimControl_Install();
    MdlStart();
    CHECK(ssGetErrorStatus(S) == nullptr, "model started");

    char copy[XELO_NODEMAP_BUFFER], base[XELO_NODEMAP_BUFFER] = "";
    snprintf(copy, sizeof copy, "%s", MODEL_NAME);
    FindOriginalModelName(copy, base);
    Put(std::string(base) + ".io", io);
    Put(std::string(base) + ".states", states);

    XeloMainLoop(&S, rt_UpdateContinuousStates_NCSTATE0, nullptr, nullptr);  // returns at the load
    CHECK(XeloErrorStatus.load() == 34, "error status %d", XeloErrorStatus.load());
    CHECK(strcmp(XeloSourceError, "XeloMainLoop") == 0, "source \"%s\"", XeloSourceError);
    CHECK(xeloEntry && xeloEntry->loopStarted == 0, "the step loop started");
    {
        std::lock_guard<std::mutex> g(gLock);
        for (int code : gNotified) CHECK(code != 20, "loop-started notification");
    }
    const std::string log = LogWith({message, "ERROR:    [0] ERROR_STATUS"});
    CHECK(log.find(message) != std::string::npos, "no \"%s\" in:\n%s", message, log.c_str());
    CHECK(log.find("ERROR:    [0] ERROR_STATUS") != std::string::npos, "no error-status line in:\n%s", log.c_str());
    // the set-up ended there: no later stage (snapshot service, run stage) was reached
    CHECK(snapshot.setUp == 0, "the snapshot service was set up");
    CHECK(log.find("Stopping simulation.") == std::string::npos, "the run stage was reached:\n%s", log.c_str());
    CHECK(XeloRunExitStatus(0) == 1, "exit status");
    MdlTerminate();
    XeloClose(&S);
    std::string rm = std::string("rm -rf '") + dir + "'";
    if (system(rm.c_str()) != 0) {
    }
    _exit(0);
}

[[maybe_unused]] std::string Replace(const char* text, const char* from, const char* to) {
    std::string s = text;
    s.replace(s.find(from), strlen(from), to);
    return s;
}

// The names of an io file of n inputs and m outputs.
[[maybe_unused]] std::string IoFile(int n, int m) {
    std::string s = "[Size]\nInputs=" + std::to_string(n) + "\nOutputs=" + std::to_string(m) + "\n\n[Inputs]\n";
    for (int k = 0; k < n; k++) s += std::to_string(k) + "=u" + std::to_string(k) + "\n";
    s += "\n[Outputs]\n";
    for (int k = 0; k < m; k++) s += std::to_string(k) + "=y" + std::to_string(k) + "\n";
    return s;
}

TEST(FailedLoadDeathTest, EndsWithErrorStatus34FromTheSetUpAndNoLoop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::string io, states;  // "-": no file
        const char* message;
    };
#ifdef XELO_LOAD_RIG_INPUTS
    const Case cases[] = {
        {IoFile(XELO_LOAD_RIG_INPUTS, XELO_LOAD_RIG_OUTPUTS),
         "[Size]\nNumContStates=0\nNumDiscStates=0\n\n[ContStates]\n",
         "Model has no continuous states... cannot be computed by Morvex"},
    };
#else
    const Case cases[] = {
        {Replace(kIo, "Inputs=3", "Input=3"), kStates, "A line should contain \"Inputs=...\""},
        {kIo, Replace(kStates, "NumContStates=1", "NumContStates=2"),
         "Number of continuous states 2, read in state file"},
        {"-", kStates, "MorvexInit: Cannot open io file"},
    };
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EXIT(FailedLoad(c.io == "-" ? nullptr : c.io.c_str(), c.states.c_str(), c.message),
                    ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
