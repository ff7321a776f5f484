// The multi-rate task threads of a real-time multi-rate model, the step
// loop's side of their hand-offs, and the per-step inter-node exchange.
#include "XeloTasking.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <pthread.h>
#include <unistd.h>

#include "XeloCommUtil.h"
#include "XeloCpuInfo.h"
#include "XeloDataServices.h"
#include "XeloGlobals.h"
#include "XeloIO.h"
#include "XeloNodeMap.h"
#include "XeloPrint.h"
#include "XeloRtLink.h"
#include "XeloRtMain.h"
#include "XeloRtShMem.h"
#include "plat/clock.h"
#include "plat/ports.h"
#include "simstruc.h"

// Each sub-rate task runs in its own thread, waiting on its unblock element
// and posting its reply element after each step; the base-rate thread takes
// a task's reply (a missing one is an overrun) and posts its unblock at the
// task's hits. The elements are futex semaphores, or in QZR mode pairs of
// spin counters polled in a busy loop. Every wait ends on a token or on its
// release: the stop flag for the loop threads, subSig (SIGUSR2) for the task
// threads. A released task thread stays until every thread has been
// signalled (no signal may reach a thread that has ended), and the lists are
// freed only once every task thread has left them.

#define TAG_FILE "XeloTasking"

double BaseSampleTime = 0.0;
int32_t nbSampleTime = 0;
int32_t FWtid = -1;
std::atomic<int32_t> ExecutionMainLoopFinished{0};
VeSem semWaitThread;
VeSem SubRateThreadReady;
// The master-slave link set-up stores its result here; a definition of its
// own takes the place of this one.
__attribute__((weak)) int32_t NeedSendStatus = 0;

XeloTaskEntry XeloTaskLoop = XeloExecutionMainLoop;
XeloTaskEntry XeloSubRateBody = XeloSubRateTask;
std::atomic<int32_t> XeloSubRateThreadsActive{0};

namespace {

const char* Tag() { return global_print_level <= 3 ? TAG_FILE : ""; }

#define PRINT_AT(level, prefix, ...)                                                   \
    do {                                                                               \
        if (global_print_level <= (level)) XeloPrintDebug(prefix, Tag(), __VA_ARGS__); \
    } while (0)
#define INFO(level, ...) PRINT_AT(level, XELO_PREFIX_INFO, __VA_ARGS__)
#define ERR(...) PRINT_AT(4, XELO_PREFIX_ERROR, __VA_ARGS__)

constexpr size_t kTaskStack = 0xEFFF;
constexpr int kSemSliceMs = 20;          // a semaphore wait looks at its release this often
constexpr int kThreadStartMs = 5000;     // a new task thread copies its arguments within this
constexpr int kThreadsEndMs = 5000;      // released task threads leave their lists within this
constexpr double kSameSampleTime = 1e-7;

// Task threads started by the current run that have not yet returned.
std::atomic<int32_t> gThreadsAlive{0};
// Set once every task thread has been signalled: a released thread returns only then.
std::atomic<int32_t> gReleaseDone{0};
// Posted once the base-rate thread's identity is stored (it reads it at its loop's start).
VeSem gBaseGo;
// The OS thread id of the task thread that last started, for the creation message.
std::atomic<int32_t> gNewThreadId{0};

bool Released(XeloRelease release) {
    if (release == XELO_RELEASE_SUBSIG) return subSig.load(std::memory_order_acquire) != 0;
    return TestStop() != 0;
}

timespec DeadlineIn(int ms) {
    timespec d;
    clock_gettime(CLOCK_REALTIME, &d);
    d.tv_sec += ms / 1000;
    d.tv_nsec += long(ms % 1000) * 1000000L;
    if (d.tv_nsec >= 1000000000L) {
        d.tv_sec++;
        d.tv_nsec -= 1000000000L;
    }
    return d;
}

// A bounded wait for a token: 0 taken, -1 time-out.
int SemTakeWithin(VeSem* s, int ms) {
    timespec d = DeadlineIn(ms);
    for (;;) {
        if (VeSemTimedWait(s, &d) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

inline void CpuRelax(void) { __builtin_ia32_pause(); }

int OsThreadId(void) { return int(gettid()); }

bool SpinLists(const TaskArgList* a) { return a->flagReplyList != nullptr && a->flagUnblockList != nullptr; }
bool SemLists(const TaskArgList* a) { return a->semReplyList != nullptr && a->semUnBlockList != nullptr; }
bool TaskInRange(int tid) { return tid >= 0 && tid <= NUMST; }

// Pins the calling task thread to the CPU of its task.
void PinToCpu(const char* who, int task) {
    int rank = NthAssignedToPhysNode(XeloLogicalNode);
    int cpu = (rank >= 0 && rank < XELO_MAX_NODES) ? assignedCpuMap[rank] : 0;
    unsigned long mask = 1ul << XeloTaskCpu(cpu, task);
    INFO(1, "%s: assigning model TID %d, OS thread ID %d to cpu mask 0x%lx\n", who, task, OsThreadId(), mask);
    if (VeAssignCpuMask(uint32_t(mask)) != 0) ERR("%s: could not assign subrate thread to CPU mask 0x%lx\n", who, mask);
}

// The end of a task thread: it returns only after every thread has been
// signalled, and then no longer touches the run's lists.
void LeaveRun(void) {
    while (gReleaseDone.load(std::memory_order_acquire) == 0) PlatSleepMs(10);
    gThreadsAlive.fetch_sub(1, std::memory_order_acq_rel);
}

void* SubRateThread(void* arg) {
    rt_SubRateInitClose(static_cast<TaskArgList*>(arg));
    return nullptr;
}

void* BaseRateThread(void* arg) {
    rt_BaseRateInitClose(static_cast<TaskArgList*>(arg));
    return nullptr;
}

// The pre-execute callbacks of a multi-thread step: sample time 0, the base
// step, then every sample time whose ratio to the base step divides the
// step number.
void PreExecuteCallbacks(void) {
    if (!PreExecute) return;
    CB_XeloPreExecute(0.0);
    CB_XeloPreExecute(BaseSampleTime);
    if (!sampleTimeInterval || !(BaseSampleTime > 0.0)) return;
    const long step = long(XeloStepNumber());
    for (int32_t i = 0; i < nbSampleTime; i++) {
        const long ratio = long(sampleTimeInterval[i] / BaseSampleTime);
        if (ratio > 0 && step % ratio == 0) CB_XeloPreExecute(sampleTimeInterval[i]);
    }
}

inline void Marker(uint8_t v) {
    if (timing_outp) out8(0x378, v);
}

void ReceiveAll(void) {
    Marker(2);
    XeloMultiReceive(memRT, 0);
    Marker(2);
}

// Deferred sends (XeloMultiSend sends every deferred link and does nothing
// when none is deferred), then the status when this subsystem sends one.
void SendAll(void) {
    XeloMultiSend(memRT);
    if (NeedSendStatus) XeloSendStatus(memRT, memRT->statusSendList);
}

}  // namespace

// ---- Hand-off elements ----

void XeloSpinPost(XeloSpinCounter* c) { c->posted.fetch_add(1, std::memory_order_release); }

int XeloSpinTryTake(XeloSpinCounter* c) {
    const uint32_t taken = c->taken.load(std::memory_order_relaxed);
    if (c->posted.load(std::memory_order_acquire) == taken) return 0;
    c->taken.store(taken + 1, std::memory_order_release);
    return 1;
}

int XeloSpinTake(XeloSpinCounter* c, XeloRelease release) {
    for (;;) {
        if (XeloSpinTryTake(c)) return 0;
        if (Released(release)) return -1;
        CpuRelax();
    }
}

int XeloSemTryTake(VeSem* s) { return VeSemTryWait(s) == 0 ? 1 : 0; }

int XeloSemTake(VeSem* s, XeloRelease release) {
    for (;;) {
        if (Released(release)) return -1;
        timespec d = DeadlineIn(kSemSliceMs);
        if (VeSemTimedWait(s, &d) == 0) return 0;
        // a time-out or a signal: look at the release again
    }
}

void XeloTaskPostReply(TaskArgList* a, int tid) {
    if (!TaskInRange(tid)) return;
    if (SpinLists(a))
        XeloSpinPost(&a->flagReplyList[tid]);
    else if (SemLists(a))
        VeSemPost(&a->semReplyList[tid]);
}

int XeloTaskTryReply(TaskArgList* a, int tid) {
    if (!TaskInRange(tid)) return 1;
    if (SpinLists(a)) return XeloSpinTryTake(&a->flagReplyList[tid]);
    if (SemLists(a)) return XeloSemTryTake(&a->semReplyList[tid]);
    return 1;
}

int XeloTaskWaitReply(TaskArgList* a, int tid, XeloRelease release) {
    if (!TaskInRange(tid)) return 0;
    if (SpinLists(a)) return XeloSpinTake(&a->flagReplyList[tid], release);
    if (SemLists(a)) return XeloSemTake(&a->semReplyList[tid], release);
    return 0;
}

void XeloTaskPostUnblock(TaskArgList* a, int tid) {
    if (!TaskInRange(tid)) return;
    if (SpinLists(a))
        XeloSpinPost(&a->flagUnblockList[tid]);
    else if (SemLists(a))
        VeSemPost(&a->semUnBlockList[tid]);
}

int XeloTaskWaitUnblock(TaskArgList* a, int tid, XeloRelease release) {
    if (!TaskInRange(tid)) return 0;
    if (SpinLists(a)) return XeloSpinTake(&a->flagUnblockList[tid], release);
    if (SemLists(a)) return XeloSemTake(&a->semUnBlockList[tid], release);
    return 0;
}

// ---- The step loop's side ----

int XeloTaskLoopThreadStart(TaskArgList*, bool, bool) {
    // The communication thread's own elements are those of its task number
    // in the lists it was given; nothing more to take.
    return XeloSemTake(&semWaitThread, XELO_RELEASE_STOP);
}

int XeloTaskHandOffComm(TaskArgList* a) {
    if (FWtid < 0) return 0;
    if (XeloTaskWaitReply(a, FWtid, XELO_RELEASE_STOP) != 0) return -1;
    XeloTaskPostReply(a, FWtid);
    return 0;
}

int XeloTaskReleaseComm(TaskArgList* a) {
    if (FWtid < 0) return 0;
    if (XeloTaskWaitReply(a, FWtid, XELO_RELEASE_STOP) != 0) return -1;
    XeloTaskPostUnblock(a, FWtid);
    return 0;
}

int XeloTaskWaitCommReply(TaskArgList* a) {
    if (FWtid < 0) return 0;
    return XeloTaskWaitReply(a, FWtid, XELO_RELEASE_STOP);
}

void XeloTaskPutCommReply(TaskArgList* a) {
    if (FWtid >= 0) XeloTaskPostReply(a, FWtid);
}

int XeloTaskWaitOwnUnblock(TaskArgList* a) { return XeloTaskWaitUnblock(a, a->task, XELO_RELEASE_STOP); }

void XeloTaskPostOwnReply(TaskArgList* a) { XeloTaskPostReply(a, a->task); }

void XeloTaskOverrun(void) {
    const double step = XeloStepNumber();
    XeloLastOverrunStep = step;
    if (XeloStopOnOverrun <= 0) {
        XeloNbOverrun++;
        return;
    }
    if (Overrun && XeloNbOverrun >= 0 && XeloNbOverrun < XeloOverrunCapacity)
        Overrun[XeloNbOverrun] = OverrunRecord{step, 0, 0};
    XeloNbOverrun++;
    if (XeloNbOverrun == XeloStopOnOverrun) {
        ERR("Aborting real-time simulation.");
        XeloSetErrorStatus(20, "XeloRtMain");
    }
}

int XeloTaskReleaseSubRates(TaskArgList* a) {
    const int_T* hits = a->sampleHits;
    if (!hits) return 0;
    int overruns = 0;
    for (int c = FIRST_TID + 1; c < NUMST; c++) {
        if (c < 0 || !hits[c]) continue;
        if (!XeloTaskTryReply(a, c)) {
            XeloTaskOverrun();
            overruns++;
        }
        XeloTaskPostUnblock(a, c);
    }
    return overruns;
}

void XeloTaskBaseStep(TaskArgList* a, bool isComm) {
    SimStruct* m = a->model;
    if (a->sampleHit) ssSetT(m, a->sampleHit(m));
    XeloTaskReleaseSubRates(a);
    PreExecuteCallbacks();
    XeloMonitoring_LogStart(mon_compute_id);
    MdlOutputs(FIRST_TID);
    MdlUpdate(FIRST_TID);
    XeloMonitoring_LogStop(mon_compute_id);
    if (isComm) {
        XeloUpdateSR();
        if (callAcq) XeloAcq_Data(m, 1);
    }
    if (m->stInfo.sampleTimes && m->stInfo.sampleTimes[0] == 0.0) {
        if (a->contStates) a->contStates(m);
    } else if (a->discreteTime) {
        a->discreteTime(m, 0);
    }
    if (FIRST_TID == 1 && a->discreteTime) a->discreteTime(m, 1);
}

void XeloTaskCommStep(TaskArgList* a) {
    SimStruct* m = a->model;
    const int tid = a->task;
    PreExecuteCallbacks();
    XeloMonitoring_LogStart(mon_compute_id);
    MdlOutputs(tid);
    MdlUpdate(tid);
    XeloMonitoring_LogStop(mon_compute_id);
    XeloUpdateSR();
    if (callAcq) XeloAcq_Data(m, 1);
    if (a->discreteTime) a->discreteTime(m, tid);
    XeloTaskPostOwnReply(a);
}

// ---- Task threads ----

void XeloSubRateTask(TaskArgList* a) {
    const int tid = a->task;
    while (XeloTaskWaitUnblock(a, tid, XELO_RELEASE_SUBSIG) == 0) {
        MdlOutputs(tid);
        MdlUpdate(tid);
        if (a->discreteTime) a->discreteTime(a->model, tid);
        XeloTaskPostReply(a, tid);
        if (Released(XELO_RELEASE_SUBSIG)) break;
    }
}

void rt_SubRateInitClose(TaskArgList* args) {
    TaskArgList mine = *args;
    gNewThreadId.store(OsThreadId(), std::memory_order_relaxed);
    VeSemPost(&SubRateThreadReady);
    PinToCpu("rt_SubRateInitClose", mine.task);
    XeloTaskEntry body = XeloSubRateBody;
    if (body) body(&mine);
    // QZR mode: stay until the run has left it (or the run is over)
    while (std::atomic_ref<int32_t>(XeloQzrState).load(std::memory_order_acquire) != 0 &&
           gReleaseDone.load(std::memory_order_acquire) == 0)
        PlatSleepMs(1);
    XeloSubRateThreadsActive.fetch_sub(1, std::memory_order_acq_rel);
    LeaveRun();
}

void rt_BaseRateInitClose(TaskArgList* args) {
    TaskArgList mine = *args;
    if (mine.model && mine.model->mdlInfo) mine.sampleHits = mine.model->mdlInfo->sampleHits;
    gNewThreadId.store(OsThreadId(), std::memory_order_relaxed);
    VeSemPost(&SubRateThreadReady);
    bool go = SemTakeWithin(&gBaseGo, kThreadStartMs) == 0;
    PinToCpu("rt_BaseRateInitClose", mine.task);
    if (go) {
        XeloTaskEntry loop = XeloTaskLoop;
        if (loop) loop(&mine);
    }
    ExecutionMainLoopFinished.store(1, std::memory_order_release);
    while (baseSig.load(std::memory_order_acquire) == 0 && gReleaseDone.load(std::memory_order_acquire) == 0)
        PlatSleepMs(100);
    LeaveRun();
}

int XeloTaskThreadsRunning(void) { return gThreadsAlive.load(std::memory_order_acquire); }

void XeloMultiTasking(SimStruct* model, void (*contStates)(SimStruct*), void* discreteTime, void* sampleHit) {
    INFO(1, "XeloMultiTasking()");
    if (!model || !model->mdlInfo || !model->stInfo.sampleTimes || FIRST_TID < 0 || FIRST_TID >= NUMST ||
        NUMST > ssGetNumSampleTimes(model)) {
        ERR("XeloMultiTasking: %d tasks from task %d do not fit the model's sample times", int(NUMST), int(FIRST_TID));
        XeloSetErrorStatus(2, "XeloMultiTasking");
        return;
    }

    // 1. Lists and semaphores of the run.
    ExecutionMainLoopFinished.store(0);
    baseSig.store(0);
    subSig.store(0);
    gReleaseDone.store(0);
    gThreadsAlive.store(0);
    XeloSubRateThreadsActive.store(0);
    VeSemInit(&SubRateThreadReady, 0, 0);
    VeSemInit(&semWaitThread, 0, 0);
    VeSemInit(&gBaseGo, 0, 0);
    const size_t entries = size_t(NUMST) + 1;
    const bool spin = XeloLocalQzrMode == 1;
    pthread_t* table = static_cast<pthread_t*>(calloc(entries, sizeof(pthread_t)));
    VeSem* semReply = nullptr;
    VeSem* semUnblock = nullptr;
    XeloSpinCounter* flagReply = nullptr;
    XeloSpinCounter* flagUnblock = nullptr;
    if (spin) {
        flagReply = static_cast<XeloSpinCounter*>(calloc(entries, sizeof(XeloSpinCounter)));
        flagUnblock = static_cast<XeloSpinCounter*>(calloc(entries, sizeof(XeloSpinCounter)));
    } else {
        semReply = static_cast<VeSem*>(calloc(entries, sizeof(VeSem)));
        semUnblock = static_cast<VeSem*>(calloc(entries, sizeof(VeSem)));
    }
    if (!table || (spin && (!flagReply || !flagUnblock)) || (!spin && (!semReply || !semUnblock))) {
        ERR("XeloMultiTasking: cannot allocate the task lists");
        XeloSetErrorStatus(23, "XeloMultiTasking");
        free(table);
        free(semReply);
        free(semUnblock);
        free(flagReply);
        free(flagUnblock);
        return;
    }
    for (size_t i = 0; i < entries; i++) {
        if (spin) {
            // a task starts as finished: its reply holds one token
            new (&flagReply[i]) XeloSpinCounter{{1}, {0}};
            new (&flagUnblock[i]) XeloSpinCounter{{0}, {0}};
        } else {
            VeSemInit(&semReply[i], 0, 1);
            VeSemInit(&semUnblock[i], 0, 0);
        }
    }

    TaskArgList args;
    memset(&args, 0, sizeof args);
    args.threadTable = table;
    args.semReplyList = semReply;
    args.semUnBlockList = semUnblock;
    args.flagReplyList = flagReply;
    args.flagUnblockList = flagUnblock;
    args.model = model;
    XeloDiscreteTimeFcn discrete = reinterpret_cast<XeloDiscreteTimeFcn>(discreteTime);
    XeloSampleHitFcn hitFcn = reinterpret_cast<XeloSampleHitFcn>(sampleHit);

    // 2. One thread per sub-rate task; the communication task gets none.
    BaseSampleTime = model->mdlInfo->fixedStepSize;
    nbSampleTime = 0;
    FWtid = -1;
    bool failed = false;
    for (int c = FIRST_TID + 1; c < NUMST; c++) {
        const double st = model->stInfo.sampleTimes[c];
        if (sampleTimeInterval) sampleTimeInterval[nbSampleTime] = st;
        nbSampleTime++;
        if (std::fabs(st - double(FWrate) * BaseSampleTime) < kSameSampleTime) {
            FWtid = c;
            continue;
        }
        if (failed) continue;
        args.task = c;
        args.discreteTime = discrete;
        const int prio = desiredPrio + FIRST_TID - c;
        XeloSubRateThreadsActive.fetch_add(1);
        gThreadsAlive.fetch_add(1);
        pthread_t t = VeBeginThread2(SubRateThread, &args, kTaskStack, prio, desiredAlgo);
        if (t == VE_THREAD_FAILED) {
            XeloSubRateThreadsActive.fetch_sub(1);
            gThreadsAlive.fetch_sub(1);
            ERR("_beginthread ERROR !");
            failed = true;
            continue;
        }
        table[c] = t;
        if (SemTakeWithin(&SubRateThreadReady, kThreadStartMs) != 0) {
            // the thread never took its copy: the shared list cannot be reused
            ERR("_beginthread ERROR !");
            failed = true;
            continue;
        }
        INFO(4, "Running subRate every %fs at priority=%d, thread_id = %d", st, prio,
             int(gNewThreadId.load(std::memory_order_relaxed)));
    }

    pthread_t baseThread = 0;
    TaskArgList baseArgs = args;
    baseArgs.task = FIRST_TID;
    baseArgs.sampleHits = model->mdlInfo->sampleHits;
    baseArgs.contStates = contStates;
    baseArgs.discreteTime = discrete;
    baseArgs.sampleHit = hitFcn;
    table[FIRST_TID] = 0;
    if (FWtid < 0) {
        // 3. The calling thread is the base-rate and the communication thread.
        if (!failed) {
            baseRatePid = pthread_self();
            fireWirePid = pthread_self();
            INFO(4, "Running baseRate/Comm every %fs at priority %d, thread_id=%d", BaseSampleTime, int(desiredPrio),
                 OsThreadId());
            VeSemPost(&semWaitThread);
            XeloTaskEntry loop = XeloTaskLoop;
            if (loop) loop(&baseArgs);
        }
    } else if (!failed) {
        // 4. A base-rate thread; the calling thread becomes the communication task.
        gThreadsAlive.fetch_add(1);
        baseThread = VeBeginThread2(BaseRateThread, &baseArgs, kTaskStack, desiredPrio, desiredAlgo);
        if (baseThread == VE_THREAD_FAILED) {
            gThreadsAlive.fetch_sub(1);
            baseThread = 0;
            ERR("_beginthread ERROR:%d !", errno);
            failed = true;
        } else {
            baseRatePid = baseThread;
            const int id = SemTakeWithin(&SubRateThreadReady, kThreadStartMs) == 0
                               ? int(gNewThreadId.load(std::memory_order_relaxed))
                               : 0;
            INFO(4, "Running baseRate every %fs at priority %d, thread_id=%d", BaseSampleTime, int(desiredPrio), id);
            const int commPrio = desiredPrio + FIRST_TID - FWtid;
            VeSetThreadPrio(pthread_self(), commPrio, -1);
            fireWirePid = pthread_self();
            table[FWtid] = 0;
            INFO(4, "Running subRate/Comm every %fs at priority %d, thread_id=%d", model->stInfo.sampleTimes[FWtid],
                 commPrio, OsThreadId());
            VeSemPost(&gBaseGo);
            VeSemPost(&semWaitThread);
            VeSemPost(&semWaitThread);
            TaskArgList commArgs = args;
            commArgs.task = FWtid;
            commArgs.discreteTime = discrete;
            XeloTaskEntry loop = XeloTaskLoop;
            if (loop) loop(&commArgs);
            for (int i = 0; i < 10 && ExecutionMainLoopFinished.load(std::memory_order_acquire) == 0; i++)
                PlatSleepMs(100);
        }
    }

    // 5. A thread that could not be started.
    if (failed && XeloErrorStatus.load() == 0) XeloSetErrorStatus(26, "XeloMultiTasking");

    // 6. Release the threads, then free what they used.
    if (XeloNbOverrun >= XeloStopOnOverrun) PlatSleepMs(1000);
    for (int c = FIRST_TID + 1; c < NUMST; c++)
        if (table[c] != 0) pthread_kill(table[c], SIGUSR2);
    if (baseThread != 0) pthread_kill(baseThread, SIGUSR2);
    gReleaseDone.store(1, std::memory_order_release);
    for (int waited = 0; gThreadsAlive.load(std::memory_order_acquire) > 0 && waited < kThreadsEndMs; waited++)
        PlatSleepMs(1);
    const int left = gThreadsAlive.load(std::memory_order_acquire);
    if (left > 0) {
        // a task still inside its step: its lists stay allocated for good
        ERR("XeloMultiTasking: %d task thread(s) did not end; their lists are kept", left);
        return;
    }
    if (!spin) {
        for (size_t i = 0; i < entries; i++) {
            VeSemDestroy(&semReply[i]);
            VeSemDestroy(&semUnblock[i]);
        }
    }
    VeSemDestroy(&SubRateThreadReady);
    VeSemDestroy(&semWaitThread);
    VeSemDestroy(&gBaseGo);
    free(table);
    free(semReply);
    free(semUnblock);
    free(flagReply);
    free(flagUnblock);
}

void XeloUpdateSR(void) {
    if (!memRT || memRT->nbRecvLinks != 0 || memRT->nbSendLinks == 0) return;
    if (!XeloMaster || sendStateFirst) {
        SendAll();
        ReceiveAll();
    } else {
        ReceiveAll();
        SendAll();
    }
}
