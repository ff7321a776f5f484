// Fuzz target: the start-up variables that the command-line target leaves
// out, each read by the code that reads it at a program's start: the
// system-control memory's slots and the print level (XELO_PRINT_MAX,
// PRINT_LOG_LEVEL; the prints of the run go to a memory made once), the CPU
// assignment (CPU_ASSIGNMENT over the node map) and the CPUs of the task
// threads, the auto-run step (TimeFactor), the pacing spin
// (XELO_PACING_SPIN_US), the watchdog's delay and program (WATCHDOG,
// QNXNTO_XELORT_ROOT), an IEEE 1394 card's max_rec (OHCI_MAX_REC_BYTES, on a
// simulated card) and the transport's bus speed (OHCI_SPEED), the Lumeric
// receive thread's stack (XELO_SUBSYS_THREAD_STACK: a thread is started on
// it), the port back end (XELO_PORT_BACKEND) and the registry entry's names
// (OriginalModelName, OriginalModelPath, LastLoaderMachineName: an entry is
// claimed and left).
//
// Input: four bytes (the machine's CPU count, 1 + b % 40; the logical node,
// b % 24; the size of the watchdog path's buffer, 1 + b; the auto-run's
// commanded step, one of kSteps), then one value per variable of kVariables,
// each ended by a NUL (a missing field or the field "\x01" leaves the
// variable unset). Every result is checked against what the readers promise.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Ohci.h"
#include "XeloGlobals.h"
#include "XeloIOUtil.h"
#include "XeloIO.h"
#include "XeloRtMain.h"
#include "XeloRtMainLoop.h"
#include "XeloRtShMem.h"
#include "XeloSharedMem.h"
#include "XeloSyncOs.h"
#include "XeloSystemCtrl.h"
#include "commrt_ohci.h"
#include "plat/ohci_model.h"
#include "plat/ports.h"
#include "simstruc.h"
#include "velumeric.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_input.h"
#include "xelo_fuzz_nomodel.h"

namespace {

using namespace xelofuzz;

const char* const kVariables[] = {
    "CPU_ASSIGNMENT",     "nODE_mAP_lOG_nAME",        "nODE_mAP_lOG_sUBsYSnAME", "TimeFactor",
    "XELO_PACING_SPIN_US", "XELO_PRINT_MAX",          "PRINT_LOG_LEVEL",         "WATCHDOG",
    "QNXNTO_XELORT_ROOT", "OHCI_MAX_REC_BYTES",       "XELO_SUBSYS_THREAD_STACK", "OHCI_SPEED",
    "XELO_PORT_BACKEND",  "OriginalModelName",        "OriginalModelPath",       "LastLoaderMachineName",
};
enum Variable { V_PORT_BACKEND = 12 };
constexpr int kCount = int(sizeof kVariables / sizeof kVariables[0]);
constexpr size_t kValueMax = 4096;
constexpr double kSteps[] = {0.001, 1e-6, 0.0005, 2.5, 2147.0, 0.0};

EnvVariable<kValueMax> gVar[kCount];
const char* gValue[kCount];  // each variable's value as set, null when unset

char gModel[] = "xelofuzz_1_sm_master";
OhciHandle gCard = nullptr;

// Aborts unless field holds a NUL within width bytes.
void CheckText(const char* field, size_t width, const char* what) {
    if (!memchr(field, '\0', width)) Fail(what);
}

void Prints() {
    int capped = 0;
    const int32_t n = XeloSystemCtrl_SlotsFor(getenv("XELO_PRINT_MAX"), &capped);
    if (n < XELO_SYSCTRL_SLOTS_DEFAULT || n > XELO_SYSCTRL_SLOTS_MAX || (capped && n != XELO_SYSCTRL_SLOTS_MAX))
        Fail("a slot count out of its bounds");
    XeloRegisterPrints();
    if (global_print_level < 1 || global_print_level > 4) Fail("a print level out of 1 to 4");
}

void Cpus() {
    VeGetSsToCpuAssignment(assignedCpuMap);
    const int cpus = XeloNumCpus > 32 ? 32 : XeloNumCpus;
    for (int rank = 0; rank < XELO_MAX_NODES; rank++)
        for (int first = 0; first <= 1; first++) {
            FIRST_TID = first;
            for (int task = first; task < first + 3; task++) {
                const int c = XeloTaskCpu(assignedCpuMap[rank], task);
                if (c < 0 || c >= cpus) Fail("a task thread's CPU outside the machine");
            }
        }
    FIRST_TID = 0;
}

void AutoRun(double step) {
    const double got = XeloAutoRunStep(step);
    if (got == step) return;
    if (!std::isfinite(got) || !(got > 0.0) || got * 1e6 >= double(INT32_MAX) + 0.5)
        Fail("an auto-run step that the step in force cannot hold");
}

void Watchdog(size_t size) {
    if (XeloWatchdogDelay() < 0) Fail("a negative watchdog delay");
    char path[1200];
    memset(path, 'x', sizeof path);
    const int r = XeloWatchdogPath(path, size);
    if (r == 0) {
        const size_t n = strnlen(path, size);
        if (n >= size || n < 8 || strcmp(path + n - 8, "watchdog") != 0) Fail("a watchdog path cut or unended");
    } else if (r != -1 || path[0] != '\0') {
        Fail("a refused watchdog path left in the buffer");
    }
    if (path[size] != 'x') Fail("the watchdog path past its buffer");
}

// A thread started on the stack size as the Lumeric receive thread is
// started on it, which must run (its creator's policy is not real-time: the
// thread's priority is the lowest FIFO one or, refused, the default policy).
std::atomic<int> gRan{0};
void* Ran(void*) {
    gRan.fetch_add(1);
    return nullptr;
}
void ThreadOnStack(int32_t stack) {
    const int before = gRan.load();
    if (ve_begin_thread2(Ran, stack, nullptr, VE_PRIORITY_INHERITED) != 0) Fail("no thread on a stack of its bounds");
    for (int i = 0; i < 200000 && gRan.load() == before; i++) usleep(50);
    if (gRan.load() == before) Fail("the thread on that stack never ran");
}

void Drivers() {
    const int code = OhciGetDesiredMaxRecCode(gCard);
    if (code < 10 || code > 15) Fail("a max_rec code out of 10 to 15");
    OhciSetOptValues(gCard);
    if (gCard->maxRecBytes < 4 || gCard->maxRecBytes > 65536) Fail("a card's max_rec_bytes out of its range");
    const uint32_t speed = CommRtOhciDesiredSpeed();
    if (speed != 100 && speed != 200 && speed != 400) Fail("a bus speed the cards do not have");
    const int32_t stack = velumeric_threadStackSize(getenv("XELO_SUBSYS_THREAD_STACK"));
    if (stack < 0 || stack > VELUMERIC_THREAD_STACK_MAX) Fail("a receive-thread stack out of its bounds");
    if (stack != 0) ThreadOnStack(stack);
    const int backend = PlatPortBackendOf(gValue[V_PORT_BACKEND]);
    if (backend != 0 && backend != 1) Fail("a port back end that is neither");
}

void Registry() {
    XeloRtRegistry* r = nullptr;
    SubsystemEntry* e = nullptr;
    int fd = -1;
    VeSem* lock = nullptr;
    const int claimed = InitXeloSharedMem(&r, &e, &fd, &lock);
    if (claimed != 0 && claimed != 1) Fail("the registry entry was not claimed");
    CheckText(e->originalModelName, sizeof e->originalModelName, "a model name without its end");
    CheckText(e->originalModelPath, sizeof e->originalModelPath, "a model path without its end");
    CheckText(e->lastLoaderMachineName, sizeof e->lastLoaderMachineName, "a loader name without its end");
    if (CloseXeloSharedMem(int(getpid()), 0, 0) != 0) Fail("the registry entry was not left");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseSkipClock();
    EnterPrivateDir();
    MODEL_NAME = gModel;
    global_print_level = 3;
    for (int i = 0; i < kCount; i++) {
        gVar[i].name = kVariables[i];
        unsetenv(kVariables[i]);
    }
    setenv("DISPLAY_PRINTF", "OFF", 1);
    PlatPortBackendIsHardware();  // chosen now, on the simulated bus: the inputs' value goes only to its reader
    char name[96];
    snprintf(name, sizeof name, "VE_TR_SYS_%s_%d", gModel, int(getpid()));
    SystemControlMemory* mem = nullptr;
    int fd = -1;
    if (XeloSystemCtrl_Init(name, &mem, &fd, 1000) != 0) Fail("no system-control memory");
    // one simulated IEEE 1394 card, opened as a transport opens it
    const std::string bus = gDir + "/bus";
    PlatOhciCardDesc d = {0x104C, 0x8023, 9, 0x00A1, bus.c_str()};
    uint32_t speed = 0;
    int32_t ports = 0;
    if (!PlatOhciAddCard(&d) || !OhciOpenAndInitCard(0, &gCard, 400, &speed, &ports)) Fail("no IEEE 1394 card");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 100000) return -1;
    InputReader in{data, size, 4};  // the values after the four bytes
    std::string field;
    for (int v = 0; v < kCount; v++) gValue[v] = gVar[v].SetOrUnset(in.Text(&field) ? field.c_str() : nullptr);
    XeloNumCpus = 1 + data[0] % 40;
    XeloLogicalNode = data[1] % 24;

    Prints();
    Cpus();
    AutoRun(kSteps[data[3] % (sizeof kSteps / sizeof kSteps[0])]);
    SyncOsDescr sync = {};
    XeloInit_sync_OS(&sync);
    XeloIOReleaseAll();  // the callbacks it registered
    if (XeloSyncOsSpinUs() < 0 || XeloSyncOsSpinUs() > 1000000) Fail("a pacing spin out of 0 to 1 s");
    Watchdog(size_t(1) + data[2]);
    Drivers();
    Registry();

    while (XeloSystemCtrl_NextStartupSlot()) {
    }
    global_print_level = 3;
    XeloNumCpus = 1;
    XeloLogicalNode = 1;
    return 0;
}
