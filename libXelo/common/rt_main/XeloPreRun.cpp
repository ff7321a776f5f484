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
#include "XeloMorvex.h"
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
        if (mrate && IsBossOfMachine(XeloLogicalNode) && global_print_level <= 3) {
            for (int n = 1; n <= nbSubSys + 1 && n < XELO_MAX_NODES; ++n) {
                const MRateSubsysInfo& r = mrate->slots[n - 1];
                if (!(r.subSysSampleTime >= 1e-6)) continue;
                INFO(3, "------- Log node %d -------", n);
                INFO(3, "IO               = %d", int(r.IO));
                INFO(3, "subSysSampleTime = %f", r.subSysSampleTime);
                INFO(3, "typeOfClock      = %d", int(r.typeOfClock));
                INFO(3, "clockFactor      = %d", int(r.clockFactor));
                INFO(3, "VeSyncHard       = %d", int(r.VeSyncHard));
                INFO(3, "NeedSync         = %d", int(mrate->NeedSync));
                INFO(3, "StatusST         = %f", mrate->StatusST);
                INFO(3, "skip             = %d", int(r.skip));
            }
        }
        XeloUpdateSkipCount = XeloStatusDecimation;
    } else {
        XeloSyncType = 1;
    }
}

// QZR mode: refused for a model spread over machines without an IEEE 1394 or
// Lumeric transport; otherwise this subsystem's own QZR mode, and whether any
// subsystem of the model runs in it (snapshots are refused then).
void DecideQzr(void) {
    XeloLocalQzrMode = 0;
    XeloQzrMode = 0;
    if (!mrate) return;
    const uint16_t kind = memRT ? memRT->defaultCommType : 0;
    if (mrate->qzrModel && !XeloAllSubsysLocal() && kind != 6 && kind != 8) {
        if (XeloDisableInt) {
            ERR("OHCI or Lumeric communications are needed with QZR mode.");
            XeloSetErrorStatus(35, "XeloInit");
        }
        XeloDisableInt = 0;
        XeloLocalQzrMode = 0;
        XeloQzrMode = 0;
    } else if (subSysInfo.qzr && XeloErrorStatus.load() == 0) {
        INFO(4, "QZR mode enabled on this node.");
        WARN("Parameter modification feature is not available on this subsystem during execution of the model.");
        XeloDisableInt = 1;
        XeloLocalQzrMode = 1;
        callAcq = 0;
        WARN("No call to the function XeloAcq_Data() will be made on this QZR node.");
        XeloQzrMode = 1;
        WARN("Snapshot feature is not available during execution of an QZR model.");
    } else if (mrate->qzrModel && XeloErrorStatus.load() == 0) {
        XeloQzrMode = 1;
        WARN("Snapshot feature is not available during execution of an QZR model.");
    }
}

// Polling of the inter-node receive: always on a QZR subsystem; else asked
// with POLLING_COMMRT, when the machine has a CPU for each subsystem on it.
void DecideCommRtPolling(void) {
    if (mrate && subSysInfo.qzr) {
        XeloCommrtPollingMode = 1;
        return;
    }
    XeloCommrtPollingMode = 0;
    const char* v = getenv("POLLING_COMMRT");
    if (!(v && strcasecmp(v, "ON") == 0)) return;
    XeloCommrtPollingMode = 1;
    const int n = NumSubsysAssignedToSamePhysNode(XeloLogicalNode);
    if (XeloSimulationMode != 0 && n > XeloNumCpus) {
        WARN("Ignoring RT comm QZR mode because there are not enough CPUs (%d) on this machine for the %d simulation subsystems",
             XeloNumCpus, n);
        XeloCommrtPollingMode = 0;
    } else if (XeloSimulationMode == 0 && n > XeloNumCpus - 1) {
        WARN("Ignoring RT comm QZR mode because there are not enough CPUs (%d) on this machine for the %d real-time subsystems",
             XeloNumCpus, n);
        XeloCommrtPollingMode = 0;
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
    const int onMachine = NumSubsysAssignedToSamePhysNode(XeloLogicalNode);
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
    if (XeloCommrtPollingMode && XeloSyncOS && !d->pollingFlag)
        WARN("Using RT comm QZR mode,  but software timer synchronisation is selected: RT comm QZR mode is probably useless in this context.");
}

// One synchronisation block at most; a hardware-timed run needs one.
void CheckSyncBlocks(void) {
    if (memRT && IOSync == 1 && uint32_t(memRT->externalSync) != 0) {
        ERR("TWO synchronisation icons detected, only ONE allowed");
        XeloSetErrorStatus(5, "XeloMainLoop");
    } else if (memRT) {
        memRT->ioSync |= uint32_t(IOSync);
        memRT->ioRealTime |= uint32_t(IORealTime);
    }
    const bool external = memRT && uint32_t(memRT->externalSync) != 0;
    const bool syncIo = (memRT && memRT->ioSync != 0) || XeloIOSyncRegistered();
    if (!external && !syncIo && XeloSimulationMode == 0 && XeloSyncOS != 1 && XeloSyncType == 3) {
        ERR("You should add an VeSync icon if you want to synchronize with hardware timer\n");
        XeloSetErrorStatus(2, "XeloMainLoop");
    }
}

// The step's time source, as the run is paced.
void PrintTimeSource(void) {
    if (!Paced() || XeloErrorStatus.load() != 0) return;
    switch (XeloSyncType) {
        case 1:
            INFO(4, "Not synchronized: Time step is determined by reception of data from another subsystem.");
            break;
        case 2:
        case 4:
            INFO(4, "Synchronized with a fastest subsystem. (%s)", subSysInfo.clockName);
            break;
        case 3:
            if (XeloSimulationMode == 0 && XeloSyncOS != 1) {
                INFO(4, "Synchronized with hardware timer.");
                if (mrate && mrate->NeedSync) INFO(3, "Other subsystem need synchronization");
            }
            break;
        case 5:
            INFO(4, "Not synchronized: Time step is determined by reception of data from a subsystem on an external node. (%s)",
                 subSysInfo.clockName);
            break;
        case 6:
            INFO(4, "Synchronized with external timer from subsystem %s.", subSysInfo.clockName);
            break;
        default:
            ERR("Invalid type of synchronization (%d)", XeloSyncType);
            XeloSetErrorStatus(2, "XeloMainLoop");
            break;
    }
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

    // 1. monitoring's finish
    if (XeloMonitoring_FinishCtrlInit(&mon_ctrl_init) != 0 || XeloMonitoring_FinishLoggerInit(&mon_ctrl_init) != 0)
        XeloSetErrorStatus(36, "XeloMainLoop");
    // 2. the analysis tool, on the master
    if (XeloMaster && isMorvex()) {
        morvexOnTarget = 1;
        INFO(4, "BRINEX morvex load.");
        if (MorvexInit(S) != 0) {
            XeloSetErrorStatus(34, "XeloMainLoop");
            return 0;
        }
    }
    // 3. acquisition memory
    // (the exchange runs even when the memory failed: the other subsystems wait for it)
    const int acqMemory = XeloAcq_MemInit(XeloMonitoring_Values());
    const int acqSync = XeloAcq_Synchronize();
    if (acqMemory != 0 || acqSync != 0) XeloSetErrorStatus(30, "XeloMainLoop");
    // 4. probes, blobs, return signals
    XeloProbeCtrl_Init();
    XeloBlobs_MemInit();
    XeloReturnSignals_Alloc();
    // 5. after-init callbacks
    CB_XeloAfterInit(0.0);
    CB_XeloAfterInit(subSysSampleTime);
    // 6-7. the status ratio, the multi-rate region and the clock plan
    JoinMultiRateRegion();
    // 8. QZR
    DecideQzr();
    // 9.
    if (Paced() && XeloNumCpus > 1 && !XeloLocalQzrMode)
        WARN("Synchronized modes are not recommended on a Multi CPU computer.");
    // 10. polling of the inter-node receive
    DecideCommRtPolling();
    // 11. operating-system clock pacing
    SetUpOsClock();
    // 12. synchronisation blocks
    CheckSyncBlocks();
    // 13. the time source
    PrintTimeSource();
    // 14.
    XeloDebug();
    if (S) XeloSnapshot_Init(S);
    // 15. parameters
    if (xeloSizeRTP != 0 && S && xeloSizeRTP != 8 * ssGetNumBlockParams(S))
        WARN("Some of the model parameters are not double. Parameter modification may not work properly.");
    XeloParameter_SetPaging(xeloSizeRTP);
    XeloParameter_Init();
    XeloHostCommands_SetBuffers();
    // 16. master-slave links
    NeedSendStatus = memRT ? LienMasterSlave(memRT) : 0;
    INFO(1, "Subsys found in shared memory.");
    if (xeloEntry && xeloEntry->inUse == 0) WARN("XeloMainLoop : subsystem %s is no longer active.", MODEL_NAME);
    // 17. the connection layer
    if (memRT) {
        CommRtInit(uint16_t(memRT->defaultCommType), xeloEntry ? &xeloEntry->udpPort : nullptr);
        XeloInitMultiRecvLists(memRT);
    }
    // 18.
    if (XeloErrorStatus.load() != 0 && Cmd(StatusLocal) != 5) SetCmd(&StatusLocal, 4);
    StatusRequest = StatusLocal;
    // 19. the barrier with every node, through the controller
    WaitAllNodeOk(memRT, xeloEntry ? xeloEntry->udpPort : 0);
    if (Cmd(StatusLocal) == 4 || Cmd(StatusRequest) == 4) XeloExecState.store(XELO_STATE_STOPPING);
    // 20.
    if (!simIcon.currentBase) SetSimIconMemory(nbSubSys, 0);
    // 21. the step size in force for the loop's first steps
    if (XeloMultiThreadMode && nbSubSys == 1) {
        speedFactor = 1;
        FWrate = memRT && memRT->rateFactor != 0 ? int32_t(memRT->rateFactor) : 1;
    }
    if (memRT) memRT->currentStep = double(speedFactor > 0 ? speedFactor : 1) * (cacheInitLoop ? 3.0 : 1.0) * calcStep;
    if (FWrate != 1) INFO(4, "Communication sample time = %f", FWrate * subSysSampleTime);
    // 22. the watchdog: its priority, then its start
    if (XeloWatchdogPid() > 0) XeloWatchdogSetPriority(XeloSimulationMode == 0 ? 40 : 30);
    DisplayIrqConflict();
    XeloWatchdogPostStart();

    // 23. run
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

    // 24. after the loop
    char tod[64];
    INFO(4, "[%.f]: Reset", XeloStepNumber());
    if (XeloStopOnOverrun != -1 && XeloSyncType != 1 && Paced()) {
        INFO(4, "\t\tTotal of %d Overrun%sdetected.", XeloNbOverrun, XeloNbOverrun > 1 ? "s " : " ");
        INFO(4, "\t\tTotal of %lld step%s lost to late steps.", XeloStepsLostCount(), XeloStepsLostCount() == 1 ? "" : "s");
    }
    INFO(4, "\t\t%s", TimeOfDay(tod, sizeof tod));
    if (memRT) memRT->stopWord = 1;
    if (simIcon.currentBase) SetSimIconMemory(nbSubSys, 1);
    CB_XeloClose(0.0);
    CB_XeloClose(subSysSampleTime);
    return 0;
}

int XeloDebug(void) { return 0; }
