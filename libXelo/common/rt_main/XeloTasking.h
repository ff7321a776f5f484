// The multi-rate task threads of a real-time multi-rate model: their argument
// lists and hand-off elements, the step loop's side of the hand-offs, and the
// per-step inter-node exchange.
#pragma once
#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "plat/sem.h"
#include "rtwtypes.h"

struct SimStruct;

// A hand-off element of QZR mode: posting adds 1 to posted, taking adds 1 to
// taken; the element holds a token while the two differ. Each counter has
// one writer. Process-private.
struct XeloSpinCounter {
    std::atomic<uint32_t> posted;
    std::atomic<uint32_t> taken;
};
static_assert(sizeof(XeloSpinCounter) == 8, "a pair of 32-bit counters");

// The model's time functions of a multi-tasking run.
typedef void (*XeloContStatesFcn)(SimStruct* model);                // continuous states (and time)
typedef void (*XeloDiscreteTimeFcn)(SimStruct* model, int_T tid);   // task tid's time, after its step
typedef time_T (*XeloSampleHitFcn)(SimStruct* model);               // this step's hits; the model's time

// The argument of every loop thread and task thread. Process-private; each
// thread keeps a copy. The lists have NUMST + 1 entries indexed by task
// number: the semaphore lists in the normal run, the spin-counter lists
// (and null semaphore lists) in QZR mode (XeloLocalQzrMode 1).
struct TaskArgList {
    int_T task;
    pthread_t* threadTable;  // one thread per task; 0 where the task has none
    VeSem* semReplyList;
    VeSem* semUnBlockList;
    XeloSpinCounter* flagReplyList;
    XeloSpinCounter* flagUnblockList;
    SimStruct* model;
    int_T* sampleHits;  // the model's sample-hit table (loop threads)
    XeloContStatesFcn contStates;
    XeloDiscreteTimeFcn discreteTime;
    XeloSampleHitFcn sampleHit;
};

// ---- Set by the multi-tasking set-up, read by the step loop ----
extern double BaseSampleTime;     // the model's base step
extern int32_t nbSampleTime;      // entries of sampleTimeInterval: tasks FIRST_TID + 1 to NUMST - 1
extern int32_t FWtid;             // the communication task, -1 when it is the base rate
extern int32_t FWrate;            // base steps between two communication steps (1 for one rate; the status protocol's)
extern std::atomic<int32_t> ExecutionMainLoopFinished;  // set by the base-rate thread when its loop has ended
extern VeSem semWaitThread;       // posted once per loop thread before its first pass
extern VeSem SubRateThreadReady;  // posted by a new task thread once it has copied its argument list
// The status send is needed on this subsystem (the master-slave link set-up's result).
extern int32_t NeedSendStatus;

// The step loop, defined with the loop.
void XeloExecutionMainLoop(TaskArgList* args);

// The loop the loop threads run and the body the sub-rate task threads run:
// XeloExecutionMainLoop and XeloSubRateTask unless replaced (by a test).
typedef void (*XeloTaskEntry)(TaskArgList* args);
extern XeloTaskEntry XeloTaskLoop;
extern XeloTaskEntry XeloSubRateBody;

// Runs a multi-rate model in real time: starts the task threads, runs the
// step loop in the loop threads and releases the threads at the end. Returns
// when the run has ended; a thread that cannot be started sets error status
// 26 and no loop runs.
void XeloMultiTasking(SimStruct* model, void (*contStates)(SimStruct*), void* discreteTime, void* sampleHit);
// Thread entries of the base-rate thread and of a sub-rate task thread.
void rt_BaseRateInitClose(TaskArgList* args);
void rt_SubRateInitClose(TaskArgList* args);
// A sub-rate task's body by the hand-off protocol: waits for its unblock,
// runs MdlOutputs, MdlUpdate and the discrete-time function of its task and
// posts its reply, until subSig releases it.
void XeloSubRateTask(TaskArgList* args);
// Sub-rate threads that have not yet finished their body (and the QZR wait
// after it).
extern std::atomic<int32_t> XeloSubRateThreadsActive;
// Task threads of the current run that have not yet returned (they return
// only after the run has signalled them all).
int XeloTaskThreadsRunning(void);

// Runs the step's deferred sends, status send and multi-receive, when the
// real-time memory counts no receive link and at least one send link.
void XeloUpdateSR(void);

// ---- Hand-off elements (one poster and one waiter each) ----
// Waits end on a token, or when released: by subSig for XELO_RELEASE_SUBSIG
// (task threads), by the stop flag for XELO_RELEASE_STOP (loop threads).
enum XeloRelease : int { XELO_RELEASE_STOP = 0, XELO_RELEASE_SUBSIG = 1 };
// Adds a token. Nothing.
void XeloSpinPost(XeloSpinCounter* c);
// Takes a token if there is one: 1 taken, 0 none.
int XeloSpinTryTake(XeloSpinCounter* c);
// Spins until a token is there and takes it: 0, or -1 when released first.
int XeloSpinTake(XeloSpinCounter* c, XeloRelease release);
// Takes a token if there is one: 1 taken, 0 none.
int XeloSemTryTake(VeSem* s);
// Waits for a token and takes it: 0, or -1 when released first.
int XeloSemTake(VeSem* s, XeloRelease release);

// Task tid's reply and unblock elements, of the kind the lists hold.
// Post: nothing. Try: 1 taken, 0 none. Wait: 0 taken, -1 released first.
void XeloTaskPostReply(TaskArgList* args, int tid);
int XeloTaskTryReply(TaskArgList* args, int tid);
int XeloTaskWaitReply(TaskArgList* args, int tid, XeloRelease release);
void XeloTaskPostUnblock(TaskArgList* args, int tid);
int XeloTaskWaitUnblock(TaskArgList* args, int tid, XeloRelease release);

// ---- The step loop's side ----
// Before the first pass of a loop thread: waits for semWaitThread. 0, or -1
// when the stop flag came first.
int XeloTaskLoopThreadStart(TaskArgList* args, bool isBase, bool isComm);
// Base-rate thread, communication step: waits for the communication task's
// reply and puts it back. 0, or -1 on the stop flag.
int XeloTaskHandOffComm(TaskArgList* args);
// Base-rate thread, paused: waits for the communication task's reply and
// releases the task for its own paused pass. 0, or -1 on the stop flag.
int XeloTaskReleaseComm(TaskArgList* args);
// Base-rate thread, end of a single step: waits for / puts back the
// communication task's reply. Wait: 0, or -1 on the stop flag.
int XeloTaskWaitCommReply(TaskArgList* args);
void XeloTaskPutCommReply(TaskArgList* args);
// Communication thread: waits for its own unblock (0, or -1 on the stop
// flag: the pass must not run a step) / posts its own reply.
int XeloTaskWaitOwnUnblock(TaskArgList* args);
void XeloTaskPostOwnReply(TaskArgList* args);
// Base-rate thread: hands the step to every sub-rate task with a hit (takes
// its reply, counting a missing one as an overrun, and posts its unblock).
// The number of overruns found.
int XeloTaskReleaseSubRates(TaskArgList* args);
// The step loop's overrun rule for a sub-rate task that has not finished its
// previous step: counts (and logs) it; at MAX_OVERRUNS error status 20.
void XeloTaskOverrun(void);
// The base-rate thread's model step: model time from the sample-hit
// function, hand-off to the sub-rate tasks, pre-execute callbacks, outputs
// and update of the base rate, the exchange and acquisition when it is also
// the communication thread, and the advance of the model's time.
void XeloTaskBaseStep(TaskArgList* args, bool isComm);
// The model step of the communication thread when it is a sub-rate task:
// pre-execute callbacks, outputs and update of its task, the exchange,
// acquisition, its task time, and its own reply.
void XeloTaskCommStep(TaskArgList* args);
