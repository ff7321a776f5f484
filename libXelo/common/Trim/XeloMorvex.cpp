// The trim control module's records and tables, and the two releases the
// executive runs at shut-down (the time vector first, then the trim tables).
#include "XeloMorvex.h"

#include "XeloPrint.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Holds the trim requests, tables and counts that the analysis load fills and the trim engine
// works on, and gives the tables back at the end. MorvexInit and CallTrim go through
// XeloTrimControlOps, whose two pointers start out null, so a program without the control module
// still links and gets 13 from either call. The releases rely on the zero start values: a table
// never taken is null and is passed over.
MorvexTrimRequest morvexTrim;
MorvexRunRequest morvexRun;
double trimming = 0.0;
int32_t morvexOnTarget = 0;
char morvexOutPath[1024];

int32_t VE_NB_INPUTS = 0;
int32_t VE_NB_OUTPUTS = 0;
int32_t VE_NB_STATES = 0;
char** VeInputNames = nullptr;
uint8_t* VeInputFreeze = nullptr;
double* g_pVeInputPerturbValues = nullptr;
char** VeOutputNames = nullptr;
uint8_t* VeOutputFreeze = nullptr;
double* VePrevOutput = nullptr;
char** VeStateNames = nullptr;
double** VeVectPtrStates = nullptr;
uint8_t* VeStateFreeze = nullptr;
uint8_t* VeStateDerivFloat = nullptr;
double* g_pVeStatePerturbValues = nullptr;
uint8_t* randProcessForState = nullptr;
int32_t* ParamTrimmingPos = nullptr;
int32_t nbParamTrimming = 0;
double* VeVectPtrInp = nullptr;
double** VeVectPtrOutp = nullptr;
TimingDataMorvex timingDataMorvex;
XeloTrimControlServices XeloTrimControlOps = {nullptr, nullptr};

#define TAG_FILE "XeloMorvex"

int MorvexInit(SimStruct* model) {
    if (XeloTrimControlOps.morvexInit) return XeloTrimControlOps.morvexInit(model);
    XELO_ERR("MorvexInit: this program has no trim control module... exiting MORVEX Initialization routine");
    return 13;
}

int CallTrim(void) {
    if (XeloTrimControlOps.callTrim) return XeloTrimControlOps.callTrim();
    XELO_ERR("CallTrim: this program has no trim control module... exiting Trim routine");
    return 13;
}

int isMorvex(void) {
    const char* v = getenv("MORVEX_LOAD");
    // Only the exact text counts: "1" gives 1, while an unset variable, "01" or "yes" gives 0.
    return v && strcmp(v, "1") == 0;
}

namespace {

// Frees a table and nulls its reference; a null table is skipped.
template <typename T>
void Release(T*& table) {
    free(table);
    table = nullptr;
}

// Frees count names, then the table of names.
void ReleaseNames(char**& names, int32_t count) {
    if (!names) return;
    // A load that stopped part-way leaves the later entries null, as the table comes zero-filled,
    // and free accepts null; count must still be the one the table was sized with.
    for (int32_t i = 0; i < count; i++) free(names[i]);
    Release(names);
}

}  // namespace

void XeloMorvexRunReset(void) {
    Release(morvexRun.columnMap);
    Release(morvexRun.discrete);
    Release(morvexRun.times);
    if (morvexRun.rows) {
        // NbTimes counts the rows already taken, even after a failed load, so it has to be read
        // before the memset zeroes it.
        for (int32_t r = 0; r < morvexRun.NbTimes; r++) free(morvexRun.rows[r]);
        Release(morvexRun.rows);
    }
    memset(&morvexRun, 0, sizeof morvexRun);
}

void XeloMorvexClose(void) {
    if (!morvexOnTarget) return;
    Release(ParamTrimmingPos);
    nbParamTrimming = 0;
    ReleaseNames(VeInputNames, VE_NB_INPUTS);
    Release(g_pVeInputPerturbValues);
    ReleaseNames(VeOutputNames, VE_NB_OUTPUTS);
    ReleaseNames(VeStateNames, VE_NB_STATES);
    Release(VeInputFreeze);
    Release(VeOutputFreeze);
    Release(VeStateFreeze);
    Release(VeStateDerivFloat);
    Release(g_pVeStatePerturbValues);
    Release(randProcessForState);
    Release(VePrevOutput);
    // The entries point into the model's own continuous-state vector, so only the table of
    // pointers is freed.
    Release(VeVectPtrStates);
    Release(timingDataMorvex.period);
    Release(timingDataMorvex.offset);
    Release(timingDataMorvex.clockTick);
    Release(timingDataMorvex.taskCounter);
    Release(timingDataMorvex.nTaskTicks);
}
