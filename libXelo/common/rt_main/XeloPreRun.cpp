// The pre-run set-up that ends in the step loop. This holds the stages a
// subsystem that runs alone needs: the after-init callbacks, the time source
// (the operating-system clock when it paces the run), the stop-on-error
// before the loop, the loop itself on the calling thread (or the multi-rate
// tasks), and the end of the run with the close callbacks. The multi-rate
// region, the links to the other subsystems and the controller's barrier
// join here with the subsystem link.
#include "XeloPreRun.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "XeloDataServices.h"
#include "XeloGlobals.h"
#include "XeloIO.h"
#include "XeloMRate.h"
#include "XeloPrint.h"
#include "XeloRtMain.h"
#include "XeloRtMainLoop.h"
#include "XeloRtShMem.h"
#include "XeloSignals.h"
#include "XeloStatus.h"
#include "XeloSyncOs.h"
#include "XeloTasking.h"
#include "simstruc.h"

#define TAG_FILE "XeloPreRun"

namespace {

const char* Tag() { return global_print_level <= 3 ? TAG_FILE : ""; }

#define PRINT_AT(level, prefix, ...)                                                   \
    do {                                                                               \
        if (global_print_level <= (level)) XeloPrintDebug(prefix, Tag(), __VA_ARGS__); \
    } while (0)
#define INFO(level, ...) PRINT_AT(level, XELO_PREFIX_INFO, __VA_ARGS__)
#define WARN(...) PRINT_AT(4, XELO_PREFIX_WARNING, __VA_ARGS__)
#define ERR(...) PRINT_AT(4, XELO_PREFIX_ERROR, __VA_ARGS__)

inline uint32_t Cmd(const SubsysStatus& s) { return s.word[0] & 7u; }
inline void SetCmd(SubsysStatus* s, uint32_t c) { s->word[0] = (s->word[0] & ~7u) | (c & 7u); }

bool Paced(void) { return XeloSyncOS == 1 || XeloSimulationMode != 1; }

// The clock of one subsystem that runs alone: its own timer, a status
// update at every step.
void ClockPlanAlone(void) {
    XeloSyncType = 3;
    XeloStatusDecimation = 1;
    XeloUpdateSkipCount = XeloStatusDecimation;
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

    // after-init callbacks
    CB_XeloAfterInit(0.0);
    CB_XeloAfterInit(subSysSampleTime);

    ClockPlanAlone();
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

    if (XeloErrorStatus.load() != 0 && Cmd(StatusLocal) != 5) SetCmd(&StatusLocal, 4);
    StatusRequest = StatusLocal;
    if (Cmd(StatusLocal) == 4 || Cmd(StatusRequest) == 4) XeloExecState.store(XELO_STATE_STOPPING);
    if (!simIcon.currentBase) SetSimIconMemory(nbSubSys, 0);
    if (memRT) memRT->currentStep = XeloCalculationStep;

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
