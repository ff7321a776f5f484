// The step loop. From the end of the pre-run set-up until the stop flag is
// set, each pass serves one host request, waits for the step's time source,
// runs the I/O callbacks around the model step, exchanges the status word,
// applies pending parameter, blob and snapshot work, carries out the
// commanded execution state and sends pending target requests. The phases
// below follow one another in the order of a pass; a running pass allocates
// nothing and prints nothing but the step-duration message, an overrun limit
// or an error.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/time.h>

#include "XeloCommUtil.h"
#include "XeloDataServices.h"
#include "XeloErrors.h"
#include "XeloGlobals.h"
#include "XeloHostRequest.h"
#include "XeloIO.h"
#include "XeloMRate.h"
#include "XeloParameters.h"
#include "XeloPrint.h"
#include "XeloRtLink.h"
#include "XeloRtMain.h"
#include "XeloRtMainLoop.h"
#include "XeloRtShMem.h"
#include "XeloSharedMem.h"
#include "XeloSignals.h"
#include "XeloStatus.h"
#include "XeloSyncOs.h"
#include "XeloSysNotify.h"
#include "XeloTargetRequest.h"
#include "XeloTasking.h"
#include "plat/clock.h"
#include "plat/ports.h"
#include "plat/realtime.h"
#include "simstruc.h"

#define TAG_FILE "XeloRtMain"

namespace {

#define INFO XELO_INFO
#define WARN XELO_WARN
#define ERR XELO_ERR

// The timing markers on the parallel port.
inline void Marker(uint8_t v) {
    if (timing_outp) out8(0x378, v);
}

inline uint32_t Cmd(const SubsysStatus& s) { return s.word[0] & 7u; }
inline void SetCmd(SubsysStatus* s, uint32_t c) { s->word[0] = (s->word[0] & ~7u) | (c & 7u); }

double Step() { return XeloStepNumber(); }

// The step in force: three times the commanded step while the step number is
// below CACHE_INIT_LOOP; written only when it changed.
void SetStepInForce(void) {
    double inForce = (Step() < double(cacheInitLoop)) ? 3.0 * calcStep : calcStep;
    if (XeloCalculationStep != inForce || (memRT && memRT->currentStep != inForce)) {
        XeloCalculationStep = inForce;
        if (memRT) memRT->currentStep = inForce;
    }
    XeloCalculationStep_us = XeloStepInMicroseconds(calcStep);
}

const char* TimeOfDay(char* buf, size_t n) {
    time_t t = time(nullptr);
    if (!ctime_r(&t, buf)) snprintf(buf, n, "?\n");
    size_t len = strlen(buf);
    if (len && buf[len - 1] == '\n') buf[len - 1] = '\0';
    return buf;
}

// Sample times of the multi-thread callbacks: every sample time whose ratio
// to the base step divides the step number.
template <typename F>
void ForMatchingSampleTimes(F call) {
    if (!XeloMultiThreadMode || !sampleTimeInterval || nbSampleTime < 1) return;
    double base = BaseSampleTime;
    if (!(base > 0)) return;
    long step = long(Step());
    for (int i = 0; i < nbSampleTime; i++) {
        long ratio = long(sampleTimeInterval[i] / base);
        if (ratio > 0 && step % ratio == 0) call(sampleTimeInterval[i]);
    }
}

void RunExecuteIO(void) {
    if (!XeloIOListHasEntries(XELO_IO_EXECUTE)) return;
    XeloMonitoring_LogStart(MON_SYNCHRONIZED_IOS);
    Marker(1);
    CB_XeloExecuteIO(0.0);
    CB_XeloExecuteIO(subSysSampleTime);
    ForMatchingSampleTimes([](double t) { CB_XeloExecuteIO(t); });
    Marker(0);
    XeloMonitoring_LogStop(MON_SYNCHRONIZED_IOS);
}

void RunPreExecute(void) {
    if (!XeloIOListHasEntries(XELO_IO_PRE_EXECUTE)) return;
    CB_XeloPreExecute(0.0);
    CB_XeloPreExecute(subSysSampleTime);
    ForMatchingSampleTimes([](double t) { CB_XeloPreExecute(t); });
}

void RunPostExecute(void) {
    if (!XeloIOListHasEntries(XELO_IO_POST_EXECUTE)) return;
    CB_XeloPostExecute(0.0);
    CB_XeloPostExecute(subSysSampleTime);
    ForMatchingSampleTimes([](double t) { CB_XeloPostExecute(t); });
}

void TriggerPaced(void) {
    if (mrate && XeloMRateNeedSync(mrate) != 0) TrigSubSys(&mrate);
}

// The wait for the time source of a running real-time step.
void WaitForTimeSource(void) {
    switch (XeloSyncType) {
        case 2:
        case 4:
            XeloWaitForShMem(&mrate, XeloLogicalNode);
            break;
        case 3:
            CB_XeloWaitForTimer();
            TriggerPaced();
            break;
        case 5:
            TriggerPaced();
            break;
        case 6:
            XeloPrint("[%.f] CB_WaitForExternalTimer() Boss\n", Step());
            TriggerPaced();
            break;
        default:
            ERR("[%.f] Invalid type of synchronization (%d)", Step(), XeloSyncType);
            break;
    }
}

bool CommunicationStep(void) {
    double s = Step();
    long fw = FWrate > 0 ? FWrate : 1;
    return s == 0.0 || (long(s) - 1) % fw == 0;
}

}  // namespace

// The stop-state messages of the base-rate thread.
void XeloStopMessages(void) {
    if (nbSubSys == 1)
        ERR("Stopping simulation.");
    else if (XeloMaster)
        ERR("Master requests slave(s) to stop simulation.");
    else
        ERR("Received stop simulation request from the Master.");
    int32_t code = XeloErrorStatus.load();
    if (code != 0) {
        char text[200];
        FindErrorString(code, text);
        if (text[0])
            ERR("%s: Error code %d (%s)", XeloSourceError, code, text);
        else
            ERR("Error code %d from %s", code, XeloSourceError);
    }
}

namespace {

// One thread's loop state.
struct LoopState {
    bool isBase;            // the base-rate thread
    bool isComm;            // the thread that carries the communication and status
    bool pauseAnnounced = false;
    long singleStepCount = 0;
    bool hostHandled = false;
    bool targetPending = true;
    long durationCount = 0;
    double durationStart = 0.0;
};

// The time of day to the microsecond: whole seconds would make the mean step
// of a short count (1000000 / XeloMessagePrecisionFactor steps) off by up to
// a second over it, more than the step it reports.
double NowSeconds(void) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6;
}

void StepDurationMessage(LoopState& L) {
    if (XeloQzrState == 1) return;
    if (L.durationCount == 0) L.durationStart = NowSeconds();
    L.durationCount++;
    int32_t f = XeloMessagePrecisionFactor;
    if (f > 0 && L.durationCount >= 1000000 / f) {
        double elapsed = NowSeconds() - L.durationStart;
        XeloPrint("          [%.f]: Step of %6.0f us\n", Step(), elapsed * double(f));
        L.durationCount = 0;
    }
}

void SubSystemAloneStatus(void) {
    if (Cmd(StatusLocal) == 2) {
        UpdateStatusGlobal(&StatusLocal, 0);
    } else if (XeloUpdateSkipCount > XeloStatusDecimation) {
        UpdateStatusGlobal(&StatusLocal, 0);
        XeloUpdateSkipCount = 1;
    }
}

// The status exchange of the communication thread before the model step.
void StatusBeforeStep(void) {
    if (XeloSimulationMode != 0 && TCPIP_ready != 0 && nbSubSys > 1 && long(Step()) % TCPIP_ready == 0)
        PlatSleepMs(uint32_t(TCPIP_time));
    if (nbSubSys == 1) {
        if (!(memRT && memRT->externalSync)) SubSystemAloneStatus();
        return;
    }
    if (memRT && memRT->nbSendLinks == 0 && memRT->nbRecvLinks == 0) {
        if (!XeloMaster || sendStateFirst) {
            XeloSendStatus(memRT, memRT->statusSendList);
            XeloMultiReceive(memRT, 0);
        } else if (Step() != 0.0 && CommunicationStep()) {
            XeloMultiReceive(memRT, 0);
            XeloSendStatus(memRT, memRT->statusSendList);
        }
    }
}

// Snapshots of a running pass are refused while any subsystem of the model
// runs in QZR mode (XeloQzrMode), not only this one; a paused pass serves them.
void Snapshots(SimStruct* model, bool running) {
    if (snapshotEnabled == 1 && !(running && XeloQzrMode)) {
        if (statusSnapshot == 5) {
            XeloMonitoring_LogStart(MON_SNAPSHOT_TAKING);
            XeloSnapshot_Take(model, 1, 0);
            XeloMonitoring_LogStop(MON_SNAPSHOT_TAKING);
        } else if (!running && statusSnapshot == 14) {
            XeloSnapshot_RestorePrep(model);
        } else if (!running && statusSnapshot == 10) {
            XeloSnapshot_Restore(model);
        }
        if (statusSnapshot == 32) XeloSnapshot_IsDone();
        return;
    }
    if (statusSnapshot == 5) {
        statusSnapshot = 9;
        XeloSnapshot_Feedback(48, 0, "Snapshot not taken because snapshot is disabled.");
        if (global_print_level <= 2) WARN("[%.0f]: Snapshot not taken. Snapshot disabled", Step());
    } else if (!running && (statusSnapshot == 10 || statusSnapshot == 14)) {
        statusSnapshot = 11;
        XeloSnapshot_Feedback(49, 0, "Snapshot not restored because snapshot is disabled.");
        if (global_print_level <= 2) WARN("[%.0f]: Snapshot not restored. Snapshot disabled", Step());
    }
}

// The model step of a single-thread run, or of the base-rate thread.
void ModelStep(LoopState& L, TaskArgList* args) {
    SimStruct* model = args->model;
    if (!XeloMultiThreadMode) {
        Marker(2);
        RunPreExecute();
        rt_OneStep(model);
        Marker(0);
        return;
    }
    if (L.isBase) {
        Marker(2);
        XeloTaskBaseStep(args, L.isComm);
        Marker(0);
    } else {
        XeloTaskCommStep(args);
    }
}

void AfterStepWork(LoopState& L, SimStruct* model) {
    if (statusParam == 2) {
        XeloMonitoring_LogStart(MON_PARAMETER_UPDATE);
        XeloParameter_Update(model);
        XeloMonitoring_LogStop(MON_PARAMETER_UPDATE);
    }
    if (statusBlobs == 2) {
        XeloMonitoring_LogStart(MON_USER_BLOBS);
        XeloBlobs_Hanlde();
        XeloMonitoring_LogStop(MON_USER_BLOBS);
    }
    Snapshots(model, true);
    if (memRT) memRT->heartbeat = 1;
    L.pauseAnnounced = false;
    if (XeloMaster && nbSubSys > 1 && !CommunicationStep() && XeloErrorStatus.load() != 0) {
        UpdateStatusGlobal(&StatusLocal, 0);
        if (memRT) XeloSendStatus(memRT, memRT->statusSendList);
    }
}

void CommonStepWork(LoopState& L, TaskArgList* args) {
    SimStruct* model = args->model;
    if (memRT) memRT->exchangePending = 1;
    if (L.isBase) {
        *XeloActualStep += 1.0;
        XeloUpdateSkipCount++;
        SetStepInForce();
        StepDurationMessage(L);
        if (XeloSyncOS && XeloSyncType == 3) XeloSetSyncOS(sync_OS_ld);
    }
    if (L.isComm) StatusBeforeStep();
    ModelStep(L, args);
    if (L.isComm) AfterStepWork(L, model);
}

void SingleStepEnd(LoopState& L, TaskArgList* args) {
    if (!L.isBase) {
        L.pauseAnnounced = true;
        return;
    }
    L.singleStepCount++;
    L.pauseAnnounced = true;
    int32_t dec = XeloStatusDecimation > 0 ? XeloStatusDecimation : 1;
    bool last = L.singleStepCount % dec == 0;
    if (last) {
        SetCmd(&StatusLocal, 2);
        SetCmd(&StatusRequest, 2);
    }
    char tod[64];
    INFO(4, "[%.0f]: SINGLE STEP mode, IO set to run value.", Step());
    INFO(4, "\t\t%s", TimeOfDay(tod, sizeof tod));
    CB_XeloSingleStep();
    bool separate = XeloMultiThreadMode && !L.isComm;
    if (separate) XeloTaskWaitCommReply(args);
    if (last) XeloExecState.store(XELO_STATE_PAUSED);
    if (separate) XeloTaskPutCommReply(args);
}


void Paused(LoopState& L, TaskArgList* args) {
    SimStruct* model = args->model;
    XeloSwitchState = 1;
    if (L.isBase && !L.isComm) {
        XeloTaskReleaseComm(args);
    } else {
        char tod[64];
        if (!L.pauseAnnounced) {
            TimeOfDay(tod, sizeof tod);
            CB_XeloPause();
            INFO(4, "[%.f]: PAUSE mode, IO set to pause value.", Step());
            if (XeloStopOnOverrun != -1 && XeloSyncType != 1 && !(XeloSimulationMode == 1 && !XeloSyncOS)) {
                INFO(4, "\t\tTotal of %d Overrun%sdetected.", XeloNbOverrun, XeloNbOverrun > 1 ? "s " : " ");
                INFO(4, "\t\tTotal of %lld step%s lost to late steps.", XeloStepsLostCount(), XeloStepsLostCount() == 1 ? "" : "s");
            }
            INFO(4, "\t\t%s", tod);
            L.pauseAnnounced = true;
            L.durationCount = 0;
        }
        if (XeloAutoStart) {
            calcStep = XeloAutoRunStep(calcStep);
            CB_XeloDuringPause();
            ButtonCommand = 1;
            XeloAutoStart = 0;
        } else {
            CB_XeloDuringPause();
        }
        if (nbSubSys > 1 && memRT) {
            if (XeloMaster && !sendStateFirst) {
                XeloMultiReceive(memRT, 1);
                XeloSendStatus(memRT, memRT->statusPeerList);
            } else if (XeloMaster) {
                XeloSendStatus(memRT, memRT->statusPeerList);
                XeloMultiReceive(memRT, 1);
            } else {
                XeloSendStatus(memRT, memRT->statusPeerList);
                XeloMultiReceive(memRT, 2);
            }
        } else {
            SubSystemAloneStatus();
        }
        simIcon.current.sends = simIcon.current.rtSends = simIcon.current.rtRecvs = 0;
        XeloAcq_Data(model, 0);
        if (statusParam == 2) XeloParameter_Update(model);
        if (statusBlobs == 2) XeloBlobs_Hanlde();
        bool restoring = statusSnapshot == 10;
        Snapshots(model, false);
        if (restoring && snapshotEnabled == 1) L.pauseAnnounced = false;
        if (memRT) memRT->heartbeat = 1;
        if (Cmd(StatusLocal) == 1) {
            TimeOfDay(tod, sizeof tod);
            INFO(4, "[%.0f]: RUN mode, IO set to run value.", Step() + 1);
            SetStepInForce();
            CB_XeloFromPause();
            if (!(XeloSimulationMode == 1 && !XeloSyncOS))
                INFO(4, "\t\t%s step size = %d us.", (XeloSyncType == 1 || XeloSyncType == 5) ? "Approximative"
                                                                                              : "Synchronized",
                     XeloCalculationStep_us);
            INFO(4, "\t\t%s", tod);
            XeloAcq_OpenCloseFile(-1, 1);
        }
        if (XeloMultiThreadMode && !L.isBase) XeloTaskPostOwnReply(args);
    }
    if (!L.hostHandled && !L.targetPending) PlatSleepMs(100);
}

// Before the first pass of a real-time run: what this thread's passes will
// touch first made present now, so that no step of the run takes a page
// fault for it (the buffers were made present where they were allocated).
// The base thread also brings in the program's image.
constexpr size_t kLoopStackPrefault = 512 * 1024;

void PrefaultForRun(bool isBase) {
    if (desiredAlgo != SCHED_FIFO) return;  // not paced in real time
    if (PlatPrefaultStack(kLoopStackPrefault) != 0)
        WARN("Cannot make the step loop's stack present (errno %d): a page fault may delay a step", errno);
    if (isBase && PlatPrefaultImage() != 0)
        WARN("Cannot make the program's code and data present (errno %d): a page fault may delay a step", errno);
}

void ApplyPriorityOnce(void) {
    if (desiredPrio == 0) return;
    if (VeSetThreadPrio(0, desiredPrio, desiredAlgo) == -1)
        ERR("Error setting main priority to %d", desiredPrio);
    else
        INFO(4, "Main priority set to %d", desiredPrio);
    desiredPrio = 0;
}

void EndOfPass(LoopState& L, SimStruct* model) {
    uint32_t req = Cmd(StatusRequest);
    if (ssGetStopRequested(model) && req != 6 && req != 4 && req != 5) {
        SetCmd(&StatusRequest, 6);
        if (nbSubSys == 1) UpdateStatusGlobal(&StatusLocal, 0);
        INFO(4, "%s", "");
        WARN("[%.f]: Stop Simulation icon detected.", Step());
    }
    req = Cmd(StatusRequest);
    const char* err = ssGetErrorStatus(model);
    if (err && req != 6 && req != 4 && req != 5) {
        SetCmd(&StatusRequest, 4);
        if (nbSubSys == 1) UpdateStatusGlobal(&StatusLocal, 0);
        WARN("[%.f]: Simulink error detected : '%s'", Step(), err);
    }
    XeloMonitoring_LogStart(MON_HANDLE_TARGET_REQUESTS);
    int r = XeloTargetRequest_Handle(-1, 0);
    XeloMonitoring_LogStop(MON_HANDLE_TARGET_REQUESTS);
    L.targetPending = r != 3;
}

}  // namespace

// Whether the auto-run time factor can scale the commanded step: a finite
// number above 0 that keeps the step a whole number of microseconds within
// 32 bits, as the step in force and the clock take it.
static bool TimeFactorUsable(double factor, double step) {
    if (!std::isfinite(factor) || !(factor > 0.0)) return false;
    const double us = step * factor * 1e6;
    return std::isfinite(us) && us < double(INT32_MAX) + 0.5;
}

int32_t XeloStepInMicroseconds(double seconds) {
    double us = seconds * 1e6;
    if (us != us) return 0;
    // 2147483646.5 and above round to 2^31 - 1 or past it
    if (us >= 2147483646.5) return INT32_MAX;
    if (us < -2147483648.0) return INT32_MIN;
    double whole = std::floor(us);
    return int32_t(whole) + ((us - whole) >= 0.5 ? 1 : 0);
}

double XeloAutoRunStep(double step) {
    const char* tf = getenv("TimeFactor");
    if (!tf) {
        WARN("AutoRun Mode: timeFactor env var not found. Setting to default (1).");
        return step;
    }
    const double factor = strtod(tf, nullptr);
    if (!TimeFactorUsable(factor, step)) {
        WARN("AutoRun Mode: timeFactor '%.40s' is not a number above 0 that keeps the step within %d us. "
             "Setting to default (1).",
             tf, INT32_MAX);
        return step;
    }
    step *= factor;
    INFO(4, "SYS_CALC_STEP = %f", step);
    return step;
}

void XeloExecutionMainLoop(TaskArgList* args) {
    SimStruct* model = args->model;
    LoopState L;
    L.isBase = !XeloMultiThreadMode || pthread_equal(pthread_self(), baseRatePid);
    L.isComm = !XeloMultiThreadMode || pthread_equal(pthread_self(), fireWirePid);
    INFO(1, "XeloExecutionMainLoop()");

    // Before the first pass.
    if (XeloMultiThreadMode) XeloTaskLoopThreadStart(args, L.isBase, L.isComm);
    if (snapshotEnabled == 1 && L.isBase) XeloSnapshot_TakeStepZero(model);
    statusSnapshot = 0;
    if (XeloSyncOS && XeloSyncType == 3) {
        SetStepInForce();
        XeloSetSyncOS(sync_OS_ld);
    }
    PrefaultForRun(L.isBase);  // before the loop says it is ready
    if (L.isBase) {
        XeloStatusOps.notify(20, 0, nullptr, 1);
        // arms the host link's silence watchdog, which its receive thread reads
        if (xeloEntry) std::atomic_ref<uint8_t>(xeloEntry->loopStarted).store(1, std::memory_order_release);
        if (XeloMonitoring_StartLogger() != 0) WARN("Monitoring values from different nodes will not be synchronised.");
        XeloMonitoring_Clear(MON_TOTAL_STEP_SIZE);
    }

    for (;;) {
        // 1.
        XeloServeSignals();
        if (TestStop()) break;
        // 2. one host request
        XeloMonitoring_LogStart(MON_HANDLE_HOST_REQUESTS);
        int h = XeloHostRequest_Handle(-1, 0);
        XeloMonitoring_LogStop(MON_HANDLE_HOST_REQUESTS);
        L.hostHandled = h != 11;
        XeloMonitoring_SetStartValue(MON_NUMBER_OF_OVERRUNS, calcStep);
        XeloMonitoring_LogStart(MON_IDLE);

        int32_t state = XeloExecState.load();
        bool running = state == XELO_STATE_RUNNING;
        bool stepping = running || state == XELO_STATE_SINGLE_STEP;
        // 3, 4, 5. time source and I/O
        if (stepping || state == XELO_STATE_PAUSED) {
            if (XeloSimulationMode == 0 && L.isBase && XeloSyncType != 1) {
                if (running) {
                    Marker(4);
                    WaitForTimeSource();
                    if (G_MONITORING_ON) XeloMonitoring_CloseCycle(1);
                    Marker(0);
                }
                if (stepping) RunExecuteIO();
                if (!L.isComm && stepping && (CommunicationStep() || state == 4 || L.singleStepCount != 0))
                    XeloTaskHandOffComm(args);
            } else if (XeloSimulationMode == 0 && L.isBase) {
                if (running && G_MONITORING_ON) XeloMonitoring_CloseCycle(0);
            } else if (XeloSimulationMode == 0) {
                // the communication task: its own release, or the stop flag
                if (XeloTaskWaitOwnUnblock(args) != 0) continue;
            } else {
                if (running && G_MONITORING_ON) XeloMonitoring_CloseCycle(0);
            }
        }

        // 6. state dispatch
        state = XeloExecState.load();
        switch (state) {
            case XELO_STATE_RUNNING:
                XeloMonitoring_LogStart(MON_EXECUTION_CYCLE);
                XeloSwitchState = 3;
                ApplyPriorityOnce();
                if (XeloDisableInt && QzrInitDone == 0) DisableInterrupts(1);
                L.singleStepCount = 0;
                CommonStepWork(L, args);
                RunPostExecute();
                XeloMonitoring_LogStop(MON_EXECUTION_CYCLE);
                break;
            case XELO_STATE_SINGLE_STEP:
                XeloSwitchState = 4;
                XeloAcq_OpenCloseFile(-1, 1);
                CommonStepWork(L, args);
                SingleStepEnd(L, args);
                RunPostExecute();
                break;
            case XELO_STATE_PAUSED:
                Paused(L, args);
                break;
            case XELO_STATE_STOPPING:
                if (L.isBase) XeloStopMessages();
                XeloSetStop();
                if (memRT) memRT->heartbeat = 1;
                break;
            case XELO_STATE_MODEL_STOP:
                if (L.isBase) WARN("[%.f]: STOP asked by the model.", Step());
                XeloSetStop();
                break;
            case XELO_STATE_RESET:
                XeloSetStop();
                break;
            default:
                PlatSleepMs(100);
                break;
        }

        // 7. end of pass
        EndOfPass(L, model);
        if (TestStop()) break;
    }
    EnableInterrupts(1);
}
