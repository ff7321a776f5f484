// The pre-run set-up that ends in the step loop: the after-init callbacks,
// the multi-rate region and the clock plan, the QZR and polling decisions,
// the time source (the operating-system clock when it paces the run), the
// links to the other subsystems and the controller's barrier, the release of
// the watchdog, the loop itself on the calling thread (or the multi-rate
// tasks), and the end of the run with the close callbacks; on the way, the
// data services that need the started model (blobs, return signals,
// snapshots, the parameter pages and the host-client handlers). Monitoring's
// finish, the acquisition memory and the probes join with those services.
#include "XeloPreRun.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "CommRt.h"
#include "XeloController.h"
#include "XeloDataServices.h"
#include "XeloGlobals.h"
#include "XeloHostRequest.h"
#include "XeloIO.h"
#include "XeloMRate.h"
#include "XeloPrint.h"
#include "XeloRtMain.h"
#include "XeloRtLink.h"
#include "XeloRtMainLoop.h"
#include "XeloRtShMem.h"
#include "XeloNodeMap.h"
#include "XeloSharedMem.h"
#include "XeloSignals.h"
#include "Signals.h"
#include "XeloParameters.h"
#include "XeloStatus.h"
#include "XeloSyncOs.h"
#include "XeloTasking.h"
#include "simstruc.h"

#define TAG_FILE "XeloPreRun"

namespace {

#define INFO XELO_INFO
#define WARN XELO_WARN
#define ERR XELO_ERR

inline uint32_t Cmd(const SubsysStatus& s) { return s.word[0] & 7u; }
inline void SetCmd(SubsysStatus* s, uint32_t c) { s->word[0] = (s->word[0] & ~7u) | (c & 7u); }

bool Paced(void) { return XeloSyncOS == 1 || XeloSimulationMode != 1; }

// The multi-rate region and this subsystem's clock plan.
void JoinMultiRateRegion(void) {
    // the status ratio: the model's base step over the commanded step at start-up
    double ratio = initialCalcStep > 0 ? subSysSampleTime / initialCalcStep : 1.0;
    uint32_t r = ratio >= 0 && ratio < 65536.0 ? uint32_t(ratio) : 1u;
    StatusLocal.word[0] = (StatusLocal.word[0] & 0xFFFFu) | (r << 16);
    // a base name too long for the region's name is cut (the name stays unique by its instance id)
    int n = snprintf(mRateShMemName, sizeof mRateShMemName, "%s_%.200s_%d", "MRATE", originalModelName,
                     int(XeloInstanceId));
    (void)n;
    int res = XeloSubSysRateInit(mRateShMemName, &mrate, &mRateHandle, XeloLogicalNode, subSysSampleTime,
                                 initialCalcStep, XeloDisableInt);
    if (res == 0) {
        INFO(4, "SubSystem step size = %.6f sec. Status updated at every %d local step.", subSysSampleTime,
             XeloStatusDecimation);
        XeloUpdateSkipCount = XeloStatusDecimation;
    } else {
        XeloSyncType = 1;
    }
}

// Operating-system clock pacing, when the clock paces the run.
void SetUpOsClock(void) {
    if (!(XeloSyncType == 3 && (XeloSyncOS == 1 || XeloSimulationMode == 2) && XeloErrorStatus.load() == 0)) return;
    SyncOsDescr* d = static_cast<SyncOsDescr*>(calloc(1, sizeof(SyncOsDescr)));
    if (!d) {
        XeloSetErrorStatus(23, "XeloMainLoop");
        return;
    }
    sync_OS_ld = d;
    const char* fr = getenv("FREE_RUNNING");
    bool freeRunning = fr && strcasecmp(fr, "ON") == 0;
    int onMachine = 1;
    if (calcStep < 0.0005 && XeloNumCpus > onMachine) {
        d->pollingFlag = 1;
    } else if (freeRunning || XeloDisableInt) {
        d->pollingFlag = 1;
    } else if (calcStep < 0.0005) {
        ERR("There are not enough active CPUs to activate polling mode for step sizes under 500 us.");
        ERR("Step size must be a factor of 500 us in Software synchronized mode.");
        ERR("Use Hardware synchronized mode or adjust the Step size of the model.\n");
        XeloSetErrorStatus(36, "XeloMainLoop");
        return;
    }
    XeloInit_sync_OS(d);
    INFO(4, "Synchronized with %ssoftware timer.", d->pollingFlag ? "polling " : "");
}

const char* TimeOfDay(char* buf, size_t n) {
    time_t t = time(nullptr);
    if (!ctime_r(&t, buf)) buf[0] = '\0';
    size_t len = strlen(buf);
    if (len && buf[len - 1] == '\n') buf[len - 1] = '\0';
    (void)n;
    return buf;
}

}  // namespace

int XeloMainLoop(SimStruct** model, void (*contStates)(SimStruct*), void* discreteTime, void* sampleHit) {
    SimStruct* S = *model;
    INFO(1, "XeloMainLoop()");

    // the data services that need the started model
    XeloBlobs_MemInit();
    XeloReturnSignals_Alloc();

    // after-init callbacks
    CB_XeloAfterInit(0.0);
    CB_XeloAfterInit(subSysSampleTime);

    JoinMultiRateRegion();
    if (Paced() && XeloNumCpus > 1 && !XeloDisableInt)
        WARN("Synchronized modes are not recommended on a Multi CPU computer.");
    SetUpOsClock();

    // A hardware-timed run needs a synchronisation block.
    if (XeloSimulationMode == 0 && XeloSyncOS != 1 && XeloSyncType == 3 && !XeloIOSyncRegistered() &&
        !(memRT && memRT->externalSync)) {
        ERR("You should add an VeSync icon if you want to synchronize with hardware timer\n");
        XeloSetErrorStatus(2, "XeloMainLoop");
    }
    if (Paced() && XeloErrorStatus.load() == 0 && XeloSyncType == 3 && XeloSimulationMode == 0 && XeloSyncOS != 1)
        INFO(4, "Synchronized with hardware timer.");
    XeloDebug();
    if (S) XeloSnapshot_Init(S);
    if (xeloSizeRTP != 0 && S && xeloSizeRTP != 8 * ssGetNumBlockParams(S))
        WARN("Some of the model parameters are not double. Parameter modification may not work properly.");
    XeloParameter_SetPaging(xeloSizeRTP);
    XeloParameter_Init();
    XeloHostCommands_SetBuffers();

    // links to the other subsystems and the connection layer
    if (xeloEntry && xeloEntry->inUse == 0) WARN("XeloMainLoop : subsystem %s is no longer active.", MODEL_NAME);
    if (memRT) {
        CommRtInit(uint16_t(memRT->defaultCommType), xeloEntry ? &xeloEntry->udpPort : nullptr, nullptr);
        XeloInitMultiRecvLists(memRT);
    }
    if (XeloErrorStatus.load() != 0 && Cmd(StatusLocal) != 5) SetCmd(&StatusLocal, 4);
    StatusRequest = StatusLocal;
    // the barrier with every node, through the controller
    WaitAllNodeOk(memRT, xeloEntry ? xeloEntry->udpPort : 0);
    if (Cmd(StatusLocal) == 4 || Cmd(StatusRequest) == 4) XeloExecState.store(XELO_STATE_STOPPING);
    if (!simIcon.currentBase) SetSimIconMemory(nbSubSys, 0);
    // the step size in force for the loop's first steps
    if (XeloMultiThreadMode && nbSubSys == 1) speedFactor = 1;
    if (memRT) memRT->currentStep = double(speedFactor > 0 ? speedFactor : 1) * (cacheInitLoop ? 3.0 : 1.0) * calcStep;

    // the watchdog: its priority, then its start
    if (XeloWatchdogPid() > 0) XeloWatchdogSetPriority(XeloSimulationMode == 0 ? 40 : 30);
    DisplayIrqConflict();
    XeloWatchdogPostStart();

    // run
    XeloServeSignals();
    if (Cmd(StatusLocal) == 4) {
        XeloStopMessages();
    } else if (XeloMultiTaskingMode && XeloSimulationMode == 0) {
        INFO(4, "Real-time MultiTasking mode (Multi Thread).");
        XeloMultiTasking(S, contStates, discreteTime, sampleHit);
    } else {
        if (XeloMultiTaskingMode)
            INFO(4, "Non real-time MultiTasking mode (Single Thread).");
        else if (XeloSimulationMode == 0)
            INFO(4, "Real-time SingleTasking mode.");
        else
            INFO(4, "Non real-time SingleTasking mode.");
        TaskArgList args;
        memset(&args, 0, sizeof args);
        args.model = S;
        XeloExecutionMainLoop(&args);
    }

    // after the loop
    char tod[64];
    INFO(4, "[%.f]: Reset", XeloStepNumber());
    if (XeloStopOnOverrun != -1 && XeloSyncType != 1 && Paced())
        INFO(4, "\t\tTotal of %d Overrun%sdetected.", XeloNbOverrun, XeloNbOverrun > 1 ? "s " : " ");
    INFO(4, "\t\t%s", TimeOfDay(tod, sizeof tod));
    if (memRT) memRT->stopWord = 1;
    if (simIcon.currentBase) SetSimIconMemory(nbSubSys, 1);
    CB_XeloClose(0.0);
    CB_XeloClose(subSysSampleTime);
    return 0;
}

int XeloDebug(void) { return 0; }
