// Work a host asks for again and again keeps no memory: the test model runs
// in process with acquisition group 1 and the snapshot service, and the
// step loop's thread hands it host requests as the receive side would:
// snapshot takes (each under a new name, as the host's "_N.snap" numbering
// gives them) and file switches of group 1 (on, open, off, closed, to the
// same file each time). After a warm-up, the blocks and bytes the program
// holds through malloc and new (xelo_alloc_count.h) are the same before and
// after many more of each.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "MonLogger.h"
#include "XeloAcquisition.h"
#include "XeloBytes.h"
#include "XeloGlobals.h"
#include "XeloHostRequest.h"
#include "XeloMRate.h"
#include "XeloParameters.h"
#include "XeloRtMain.h"
#include "XeloRtMainLoop.h"
#include "XeloRtSnapshot.h"
#include "XeloStatus.h"
#include "XeloSync.h"
#include "XeloTasking.h"
#include "rt_nonfinite.h"
#include "rt_sim.h"
#include "simstruc.h"
#include "xelo_testmodel.h"

#include "xelo_alloc_count.h"

namespace {

#define CHECK(cond, ...)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond);      \
            fprintf(stderr, __VA_ARGS__);                                                 \
            fprintf(stderr, "\n");                                                        \
            _exit(1);                                                                     \
        }                                                                                 \
    } while (0)

constexpr int kWarmUp = 120;  // more names than the send side's file-name list keeps
constexpr int kRepeats = 150;

SimStruct* gModel = nullptr;
std::string gWorkDir;
std::atomic<int> gCommand{0};
// The next host request for the loop's thread: 0 none, 1 take, 2 file on, 3 file off.
std::atomic<int> gAsk{0};

void AskTake() {
    static uint8_t msg[XELO_SNAPSHOT_HOST_COMMENT_AT + 8];
    memset(msg, 0, sizeof msg);
    XeloPutI16(msg, 2, 48);
    snprintf(reinterpret_cast<char*>(msg + XELO_SNAPSHOT_HOST_PATH_AT), 300, "%s/s", gWorkDir.c_str());
    CHECK(XeloSnapshot_Recv(nullptr, msg, int32_t(sizeof msg)) == 0, "take request accepted");
}

// A probe-control message for group 1: one file record (code 44), on with
// <workdir>/f.mat and its variable, or off.
void AskFile(bool on) {
    static uint8_t msg[20 + 357];
    memset(msg, 0, sizeof msg);
    XeloPutI32(msg, 4, 1);   // one record
    XeloPutI32(msg, 8, 1);   // this subsystem
    XeloPutI32(msg, 20, 44);
    msg[24] = on ? 1 : 0;
    if (on) {
        snprintf(reinterpret_cast<char*>(msg + 25), 304, "%s/f.mat", gWorkDir.c_str());
        memcpy(msg + 329, "v", 1);
    }
    CHECK(XeloProbeCtrl_Recv(probeCtrlParam, msg, int32_t(sizeof msg)) == 0, "file request accepted");
}

// The host link's stand-in, in the loop's thread: commands, then the asked request.
int Source(void) {
    if (long(XeloStepNumber()) % 60 == 0) statusAcq.word[XeloStatusAcqWord(0)] |= 4u << XeloStatusAcqShift(0);
    if (int c = gCommand.exchange(0)) {
        ButtonCommand = c;
        return 0;
    }
    const int ask = gAsk.load();
    if (ask == 1 && XeloStatusSnapshot(&StatusLocal) == 0) {
        AskTake();
    } else if (ask == 2 || ask == 3) {
        AskFile(ask == 2);
    } else {
        return 11;
    }
    gAsk = 0;
    return 0;
}

bool WaitFor(const std::function<bool()>& cond, int ms) {
    for (int t = 0; t < ms; t += 1) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

void RemoveSnapshots() {
    if (DIR* d = opendir(gWorkDir.c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, "s_", 2) == 0) unlink((gWorkDir + "/" + e->d_name).c_str());
        closedir(d);
    }
}

// One take, then one file switch, each waited for.
void TakeAndSwitch(int round) {
    const int32_t taken = snapshot.counter;
    gAsk = 1;
    CHECK(WaitFor([&] { return gAsk == 0 && snapshot.counter == taken + 1; }, 10000), "take %d (counter %d)", round,
          snapshot.counter);
    const AcqGroupState* g = &XeloAcqData.group[0];
    gAsk = 2;
    CHECK(WaitFor([&] { return gAsk == 0 && g->fileState == 2; }, 10000), "open %d (file state %d)", round,
          g->fileState);
    gAsk = 3;
    // closed: 0, or 5 when the close came while file frames were still being written
    CHECK(WaitFor([&] { return gAsk == 0 && (g->fileState == 0 || g->fileState == 5); }, 10000),
          "close %d (file state %d)", round, g->fileState);
    if (round % 50 == 0) RemoveSnapshots();
}

struct Live {
    long blocks, bytes;
    bool operator==(const Live& o) const { return blocks == o.blocks && bytes == o.bytes; }
};
Live LiveNow() { return {xelotest::gLiveBlocks.load(), xelotest::gLiveBytes.load()}; }

void Scenario() {
    // the counter itself: a new and a grown block are one block each until freed
    {
        const Live before = LiveNow();
        int* p = new int(1);
        void* q = realloc(malloc(10), 4000);
        CHECK(LiveNow().blocks == before.blocks + 2 && LiveNow().bytes >= before.bytes + 4000, "counted");
        free(q);
        delete p;
        CHECK(LiveNow() == before, "freed");
    }
    static char dir[] = "/tmp/xelo-flat-memory.XXXXXX";
    CHECK(mkdtemp(dir) && chdir(dir) == 0, "working directory");
    gWorkDir = dir;
    setenv("DISPLAY_PRINTF", "ON", 1);       // a failed check is shown
    setenv("XeLoAuToRuN", "RECONNECT", 1);  // no controller, no host; the test hands the requests
    setenv("MONITORING", "On", 1);
    rt_InitInfAndNaN(8);
    gModel = XeloModelRegistration();
    static char prog[] = "xelotest", a1[] = "0.001", a2[] = "1", a3[] = "1", a4[] = "1", a5[] = "2",
                a6[] = "127.0.0.1:9";
    char* argv[] = {prog, a1, a2, a3, a4, a5, a6, nullptr};
    CHECK(XeloInit(7, argv, &gModel, 1, -1, 1, 0) == 0, "XeloInit");
    XeloAutoStart = 0;
    XeloHostRequestSource = Source;
    MdlInitializeSizes();
    MdlInitializeSampleTimes();
    CHECK(rt_InitTimingEngine(gModel) == nullptr, "timing engine");
    MdlStart();
    setenv("AcquisitionMemory", "0,50", 1);
    CHECK(XeloMonitoring_GetLogger() != nullptr && G_MONITORING_ON &&
              XeloMonitoring_FinishCtrlInit(&mon_ctrl_init) == 0 && XeloMonitoring_FinishLoggerInit(&mon_ctrl_init) == 0,
          "monitoring");
    CHECK(XeloAcq_MemInit(XeloMonitoring_Values()) == 0 && XeloProbeCtrl_Init() == 0, "acquisition");
    CHECK(XeloSnapshot_Init(gModel) == 1, "snapshot set-up");
    XeloAcqData.params[0].samples = 50;
    XeloAcqData.params[0].changed = 1;
    XeloSyncType = 3;
    XeloStatusDecimation = 1;
    XeloUpdateSkipCount = 1;
    StatusRequest = StatusLocal;
    std::thread loop([] {
        TaskArgList args;
        memset(&args, 0, sizeof args);
        args.model = gModel;
        XeloExecutionMainLoop(&args);
    });
    gCommand = 1;
    CHECK(WaitFor([] { return XeloExecState.load() == XELO_STATE_RUNNING; }, 10000), "running");

    for (int i = 1; i <= kWarmUp; i++) TakeAndSwitch(i);
    const Live warm = LiveNow();
    for (int i = 1; i <= kRepeats; i++) TakeAndSwitch(kWarmUp + i);
    // the last writes end in the send thread: wait for what it still holds to go
    WaitFor([&] { return LiveNow() == warm; }, 2000);
    const Live after = LiveNow();
    gCommand = 5;
    loop.join();
    MdlTerminate();
    XeloClose(&gModel);
    const std::string cmd = "rm -rf '" + gWorkDir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "%s left behind\n", gWorkDir.c_str());
    if (!(after == warm)) {
        fprintf(stderr, "%d takes and file switches: %ld blocks and %ld bytes live after the warm-up, %ld and %ld after\n",
                kRepeats, warm.blocks, warm.bytes, after.blocks, after.bytes);
        _exit(1);
    }
    _exit(0);
}

TEST(FlatMemoryDeathTest, RepeatedTakesAndFileSwitchesKeepNoMemory) {
    EXPECT_EXIT(Scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
