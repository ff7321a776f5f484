// The KVT synchronisation block's S-function: sizes, the start (the work
// record from the parameters, then XeloInitKvt10pSync), the output method
// (step changes, sync_kvt10p_loop) and the terminate. A failed start is
// reported through the executive's error status, so that the run stops
// before its first step.
#include "sfun_sync_kvt10p.h"

#include <cmath>

#include "XeloGlobals.h"
#include "XeloIOUtil.h"
#include "XeloPrint.h"
#include "sync_kvt10p_misc.h"

#define TAG_FILE "sfun_sync_kvt10p"

namespace {

// A parameter's first value truncated toward zero: NaN, an empty parameter
// and values out of the 32-bit range give -1 (no valid choice of any field).
int32_t ParamInt(SimStruct* S, int i) {
    const mxArray* p = ssGetSFcnParam(S, i);
    if (!p || mxGetNumberOfElements(p) < 1) return -1;
    const double x = mxGetPr(p)[0];
    if (!(x > -2147483648.0 && x < 2147483648.0)) return -1;
    return int32_t(x);
}

double ParamDouble(SimStruct* S, int i) {
    const mxArray* p = ssGetSFcnParam(S, i);
    if (!p || mxGetNumberOfElements(p) < 1) return 0.0;
    const double x = mxGetPr(p)[0];
    return std::isfinite(x) ? std::trunc(x) : 0.0;
}

SyncKvt10pData* Work(SimStruct* S) { return reinterpret_cast<SyncKvt10pData*>(ssGetIWork(S)); }

void mdlInitializeSizes(SimStruct* S) {
    ssSetNumSFcnParams(S, SFUN_SYNC_KVT10P_PARAMS);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) {
        ssSetErrorStatus(S, "sfun_sync_kvt10p: needs 7 parameters");
        return;
    }
    ssSetNumContStates(S, 0);
    ssSetNumDiscStates(S, 0);
    if (!ssSetNumInputPorts(S, 0)) return;
    if (!ssSetNumOutputPorts(S, 0)) return;
    ssSetNumSampleTimes(S, 1);
    ssSetNumRWork(S, 0);
    ssSetNumIWork(S, SYNC_KVT10P_WORK_WORDS);
    ssSetNumPWork(S, 0);
    ssSetNumModes(S, 0);
    ssSetNumNonsampledZCs(S, 0);
    ssSetOptions(S, SFUN_SYNC_KVT10P_OPTIONS);
}

void mdlInitializeSampleTimes(SimStruct*) {}

void StartFailed(int32_t base) {
    XELO_ERR("VeSyncKVTXP icon: Initialization of KVT10-P card at address 0x%x failed", unsigned(base));
    XeloSetErrorStatus(SFUN_SYNC_KVT10P_START_ERROR, "sfun_sync_kvt10p");
}

void mdlInitializeConditions(SimStruct* S) {
    if (ssGetT(S) != ssGetTStart(S)) return;
    if (XeloKvtInactive()) {
        XELO_WARN("VeSyncKVTXP icon: Simulation is not running in hardware-synchronized mode\n%sicon will be inactive",
                  "          ");
        return;
    }
    SyncKvt10pData* work = Work(S);
    if (work == nullptr || ssGetNumIWork(S) < SYNC_KVT10P_WORK_WORDS) {
        StartFailed(0);
        return;
    }
    *work = SyncKvt10pData{};
    char text[10] = {};
    const mxArray* address = ssGetSFcnParam(S, 0);
    if (address) mxGetString(address, text, sizeof text);
    work->base = int32_t(ascii_to_hexa(text));
    const int32_t choice = ParamInt(S, 1);
    work->bus = ParamInt(S, 2);
    work->cardType = ParamInt(S, 3);
    work->timeBase = ParamInt(S, 4);
    work->extFrequency = ParamDouble(S, 5);
    work->precision = ParamInt(S, 6) - 1;
    // A choice with no entry in the table, or a field out of its range, fails the start.
    if (choice < 0 || choice >= INTERRUPT_CHOICES) {
        XELO_ERR("VeSyncKVTXP icon: IRQ choice %d is not 0 to %d", int(choice), INTERRUPT_CHOICES - 1);
        StartFailed(work->base);
        return;
    }
    work->irq = INTERRUPT_CHOICE[choice];
    if ((work->bus != 1 && work->bus != 2) || work->cardType < 1 || work->cardType > 3 || work->timeBase < 1 ||
        work->timeBase > 3 || (work->precision != 0 && work->precision != 1) ||
        (work->timeBase == 3 && !(work->extFrequency >= 1.0))) {
        XELO_ERR("VeSyncKVTXP icon: invalid parameters (bus %d, type %d, time base %d, precision %d)", int(work->bus),
                 int(work->cardType), int(work->timeBase), int(work->precision + 1));
        StartFailed(work->base);
        return;
    }
    if (XeloInitKvt10pSync(work) == 0) {
        XELO_INFO(3, "VeSyncKVTXP icon:Initialization of KVTX-P card at address 0x%x done", unsigned(work->base));
    } else {
        StartFailed(work->base);
    }
}

void mdlOutputs(SimStruct* S, int_T) { sync_kvt10p_loop(Work(S)); }

void mdlTerminate(SimStruct* S) {
    if (XeloKvtInactive()) return;
    XELO_INFO(3, "VeSyncKVTXP timer reseted");
    XeloCloseKvt10pSync(Work(S));
}

}  // namespace

void sfun_sync_kvt10p(SimStruct* S) {
    S->methods = SFunctionMethods{mdlInitializeSizes, mdlInitializeSampleTimes, mdlInitializeConditions, mdlOutputs,
                                  nullptr,            nullptr,                  mdlTerminate};
}
