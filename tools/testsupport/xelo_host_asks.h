// Repeated work a host asks for, in process: the executive started on the
// test model's registration (auto-run, no controller, no host) with
// acquisition group 1 and the snapshot service, its step loop running in a
// thread of its own, and the loop's thread handed the host's requests as
// the receive side would hand them: snapshot takes (each under a new name,
// as the host's "_N.snap" numbering gives them) and file switches of group
// 1 (on, open, off, closed, to the same file each time). Each is waited for,
// bounded. Used by a test (live allocations) and a benchmark (resident
// memory). Hazards: the executive's state is process-wide: one run a
// process, and the caller ends the process after HostAsksStop.
#pragma once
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
#include "XeloClientServer.h"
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

namespace xelotest {

inline SimStruct* gAsksModel = nullptr;
inline std::string gAsksDir;
inline std::thread gAsksLoop;
inline std::atomic<int> gAsksCommand{0};
// The next host request for the loop's thread: 0 none, 1 take, 2 file on, 3 file off.
inline std::atomic<int> gAsk{0};
inline std::atomic<bool> gAsksRefused{false};

inline bool AsksWaitFor(const std::function<bool()>& cond, int ms) {
    for (int t = 0; t < ms; t++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// A take request (code 48) of <dir>/s, as host client 2 sends it.
inline void AsksTake() {
    static uint8_t msg[XELO_SNAPSHOT_HOST_COMMENT_AT + 8];
    memset(msg, 0, sizeof msg);
    XeloPutI16(msg, 2, 48);
    snprintf(reinterpret_cast<char*>(msg + XELO_SNAPSHOT_HOST_PATH_AT), 300, "%s/s", gAsksDir.c_str());
    if (XeloSnapshot_Recv(nullptr, msg, int32_t(sizeof msg)) != 0) gAsksRefused = true;
}

// A probe-control message for group 1 with one file record (code 44): on
// with <dir>/f.mat and its variable, or off.
inline void AsksFile(bool on) {
    static uint8_t msg[20 + 357];
    memset(msg, 0, sizeof msg);
    XeloPutI32(msg, 4, 1);  // one record
    XeloPutI32(msg, 8, 1);  // this subsystem
    XeloPutI32(msg, 20, 44);
    msg[24] = on ? 1 : 0;
    if (on) {
        snprintf(reinterpret_cast<char*>(msg + 25), 304, "%s/f.mat", gAsksDir.c_str());
        memcpy(msg + 329, "v", 1);
    }
    if (XeloProbeCtrl_Recv(probeCtrlParam, msg, int32_t(sizeof msg)) != 0) gAsksRefused = true;
}

// The host link's stand-in, in the loop's thread: a command, else the asked request.
inline int AsksSource(void) {
    if (long(XeloStepNumber()) % 60 == 0) statusAcq.word[XeloStatusAcqWord(0)] |= 4u << XeloStatusAcqShift(0);
    if (int c = gAsksCommand.exchange(0)) {
        ButtonCommand = c;
        return 0;
    }
    const int ask = gAsk.load();
    if (ask == 1 && XeloStatusSnapshot(&StatusLocal) == 0)
        AsksTake();
    else if (ask == 2 || ask == 3)
        AsksFile(ask == 2);
    else
        return 11;
    gAsk = 0;
    return 0;
}

// Starts the executive at step (seconds, as text) in simulation mode in a new
// directory under /tmp and runs it; display: its messages also on the
// standard output. Null, or what failed.
inline const char* HostAsksStart(const char* step, const char* mode, bool display) {
    static char dir[] = "/tmp/xelo-host-asks.XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) return "no working directory";
    gAsksDir = dir;
    setenv("DISPLAY_PRINTF", display ? "ON" : "OFF", 1);
    setenv("XeLoAuToRuN", "RECONNECT", 1);
    setenv("MONITORING", "On", 1);
    rt_InitInfAndNaN(8);
    gAsksModel = XeloModelRegistration();
    static char prog[] = "xelotest", a1[32], a2[] = "1", a3[] = "1", a4[] = "1", a5[8], a6[] = "127.0.0.1:9";
    snprintf(a1, sizeof a1, "%s", step);
    snprintf(a5, sizeof a5, "%s", mode);
    char* argv[] = {prog, a1, a2, a3, a4, a5, a6, nullptr};
    if (XeloInit(7, argv, &gAsksModel, 1, -1, 1, 0) != 0) return "XeloInit";
    XeloAutoStart = 0;
    XeloHostRequestSource = AsksSource;
    MdlInitializeSizes();
    MdlInitializeSampleTimes();
    if (rt_InitTimingEngine(gAsksModel) != nullptr) return "timing engine";
    MdlStart();
    setenv("AcquisitionMemory", "0,50", 1);
    if (XeloMonitoring_GetLogger() == nullptr || !G_MONITORING_ON || XeloMonitoring_FinishCtrlInit(&mon_ctrl_init) != 0 ||
        XeloMonitoring_FinishLoggerInit(&mon_ctrl_init) != 0)
        return "monitoring";
    if (XeloAcq_MemInit(XeloMonitoring_Values()) != 0 || XeloProbeCtrl_Init() != 0) return "acquisition";
    if (XeloSnapshot_Init(gAsksModel) != 1) return "snapshot set-up";
    XeloAcqData.params[0].samples = 50;
    XeloAcqData.params[0].changed = 1;
    XeloSyncType = 3;
    XeloStatusDecimation = 1;
    XeloUpdateSkipCount = 1;
    StatusRequest = StatusLocal;
    gAsksLoop = std::thread([] {
        TaskArgList args;
        memset(&args, 0, sizeof args);
        args.model = gAsksModel;
        XeloExecutionMainLoop(&args);
    });
    gAsksCommand = 1;
    if (!AsksWaitFor([] { return XeloExecState.load() == XELO_STATE_RUNNING; }, 10000)) return "no run";
    return nullptr;
}

inline void AsksRemoveSnapshots() {
    if (DIR* d = opendir(gAsksDir.c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, "s_", 2) == 0) unlink((gAsksDir + "/" + e->d_name).c_str());
        closedir(d);
    }
}

// One take, waited for. Null, or what failed.
inline const char* HostAsksTake() {
    const int32_t taken = snapshot.counter;
    gAsk = 1;
    if (!AsksWaitFor([&] { return gAsk == 0 && snapshot.counter == taken + 1; }, 10000)) return "a take not served";
    if (taken % 50 == 49) AsksRemoveSnapshots();
    return gAsksRefused ? "a take refused" : nullptr;
}

// One file switch (on, then off), each waited for. Null, or what failed.
inline const char* HostAsksSwitch() {
    const AcqGroupState* g = &XeloAcqData.group[0];
    gAsk = 2;
    if (!AsksWaitFor([&] { return gAsk == 0 && g->fileState == 2; }, 10000)) {
        static char text[64];
        snprintf(text, sizeof text, "a file not opened (state %d)", int(g->fileState));
        return text;
    }
    gAsk = 3;
    // closed: the send side holds the file on no buffer of the group (as its "Close file
    // done" says), and the group's state is 0, or 5 (failed), in which a close sometimes
    // leaves it (the next "on" starts from 5 as from 0)
    auto open = [g] {
        for (int k = 0; k < g->reg.frameCount; k++) {
            const auto* prefix = reinterpret_cast<const ClientDataPrefix*>(g->reg.frameBuffer[k]);
            if (std::atomic_ref<const uint32_t>(prefix->fileHandle).load(std::memory_order_acquire) != 0) return true;
        }
        return false;
    };
    if (!AsksWaitFor([&] { return gAsk == 0 && (g->fileState == 0 || g->fileState == 5) && !open(); }, 10000)) {
        static char text[96];
        snprintf(text, sizeof text, "a file not closed (state %d, still open: %d)", int(g->fileState), int(open()));
        return text;
    }
    return gAsksRefused ? "a file request refused" : nullptr;
}

// Stops the run, closes the executive and removes the directory; the text
// of the system log (the run's messages) as the close left it.
inline std::string HostAsksStop() {
    gAsksCommand = 5;
    if (gAsksLoop.joinable()) gAsksLoop.join();
    MdlTerminate();
    XeloClose(&gAsksModel);
    std::string log;
    if (DIR* d = opendir(gAsksDir.c_str())) {
        while (dirent* e = readdir(d)) {
            const size_t n = strlen(e->d_name);
            if (n <= 4 || strcmp(e->d_name + n - 4, ".log") != 0) continue;
            if (FILE* f = fopen((gAsksDir + "/" + e->d_name).c_str(), "r")) {
                char buffer[4096];
                for (size_t got; (got = fread(buffer, 1, sizeof buffer, f)) > 0;) log.append(buffer, got);
                fclose(f);
            }
        }
        closedir(d);
    }
    const std::string cmd = "rm -rf '" + gAsksDir + "'";
    if (gAsksDir.rfind("/tmp/xelo-host-asks.", 0) != 0 || system(cmd.c_str()) != 0)
        fprintf(stderr, "%s left behind\n", gAsksDir.c_str());
    return log;
}

}  // namespace xelotest
