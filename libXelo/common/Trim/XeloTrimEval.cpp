// The model evaluation of the trim code: one evaluation sets the trim
// inputs and continuous states, runs real model steps (rt_OneStep) with
// the model's clock and the timing record put back to their load-time
// state after each, until outputs and derivatives settle; and the reading
// of a multi-trim configuration's flight parameters.
#include "XeloTrimEval.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "XeloGlobals.h"
#include "XeloMorvex.h"
#include "XeloPrint.h"
#include "XeloTrimReport.h"
#include "rt_onestep.h"
#include "rt_sim.h"
#include "simstruc.h"

#define TAG_FILE "XeloTrimEval"

double* previous_dx = nullptr;

const char* const VeFlightKeys[6] = {"Flight_alt",    "Flight_cg",          "Flight_flapslat",
                                     "Flight_lgdown", "Flight_Speed_value", "Flight_weight"};

namespace {

enum { kMaxPasses = 30 };

// The relative change of a signal between two passes, as the settling test
// measures it.
double Change(double prev, double cur) {
    if (cur == 0.0) return prev;
    if (prev == 0.0) return cur;
    return 1.0 - prev / cur;
}

bool Moves(double prev, double cur) { return fabs(Change(prev, cur)) > DBL_EPSILON; }

// The model's clock and timing record back to their state at load time.
void ResetModelTime(SimStruct* S) {
    if (XeloActualStep) *XeloActualStep = 0.0;
    if (!S || !S->mdlInfo) return;
    ssSetT(S, 0.0);
    ssSetTNextHit(S, 0.0);
    const int_T n = ssGetNumSampleTimes(S);
    TimingDataTables t = rt_TimingDataTables(static_cast<TimingData*>(ssGetTimingData(S)), n);
    if (!t.period || !timingDataMorvex.period || !timingDataMorvex.offset || !timingDataMorvex.clockTick ||
        !timingDataMorvex.taskCounter || !timingDataMorvex.nTaskTicks)
        return;
    memcpy(t.period, timingDataMorvex.period, size_t(n) * sizeof(double));
    memcpy(t.offset, timingDataMorvex.offset, size_t(n) * sizeof(double));
    memcpy(t.clockTick, timingDataMorvex.clockTick, size_t(n) * sizeof(double));
    memcpy(t.taskCounter, timingDataMorvex.taskCounter, size_t(n) * sizeof(int32_t));
    memcpy(t.nTaskTicks, timingDataMorvex.nTaskTicks, size_t(n) * sizeof(int32_t));
    *t.firstDiscIdx = timingDataMorvex.firstDiscTaskIdx;
}

double Output(int i) { return VeVectPtrOutp && VeVectPtrOutp[i] ? *VeVectPtrOutp[i] : 0.0; }

}  // namespace

void subsys_simout(int nIn, const double* inputs, int nSt, const double* states, double* dx, int nOut,
                   double* outputs, FILE* stepReport) {
    SimStruct* S = pModelSimStruct;
    const bool single = morvexTrim.multiTrim == 0;
    const bool report = single && morvexTrim.reportSwitch && stepReport;
    if (VeVectPtrInp)
        for (int i = 0; i < nIn; i++) VeVectPtrInp[i] = inputs[i];
    for (int k = 0; k < kMaxPasses; k++) {
        for (int i = 0; i < nSt; i++) previous_dx[i] = k == 0 ? 0.0 : dx[i];
        for (int i = 0; i < nOut; i++) VePrevOutput[i] = k == 0 ? 0.0 : Output(i);
        for (int i = 0; i < nSt; i++)
            if (VeVectPtrStates && VeVectPtrStates[i]) *VeVectPtrStates[i] = states[i];
        if (single && fpSimout) VeWriteEvaluationBefore(fpSimout, inputs, nIn, states, nSt);
        rt_OneStep(S);
        const double* modelDx = S ? ssGetdX(S) : nullptr;
        for (int i = 0; i < nSt; i++) dx[i] = modelDx ? modelDx[i] : 0.0;
        for (int i = 0; i < nOut; i++) outputs[i] = Output(i);  // the present outputs, for the dump and a NaN
        if (single && fpSimout) VeWriteEvaluationAfter(fpSimout, inputs, nIn, states, nSt, dx, outputs, nOut);
        ResetModelTime(S);

        // A NaN never settles nor moves: it is returned as it is, so that
        // the caller sees it rather than the outputs of the pass before.
        bool nan = false;
        for (int i = 0; i < nOut && !nan; i++) nan = std::isnan(outputs[i]);
        for (int i = 0; i < nSt && !nan; i++) nan = std::isnan(dx[i]);
        if (nan) {
            if (report) VeWriteIterations(stepReport, k + 1);
            return;
        }
        bool moving = false;
        for (int i = 0; i < nOut && !moving; i++) moving = Moves(VePrevOutput[i], Output(i));
        for (int i = 0; i < nSt && !moving; i++) moving = Moves(previous_dx[i], dx[i]);
        if (moving && k < kMaxPasses - 1) continue;
        if (moving && report) {
            for (int i = 0; i < nOut; i++)
                if (Moves(VePrevOutput[i], Output(i)))
                    VeWriteRandomOutput(stepReport, VeOutputNames ? VeOutputNames[i] : "", VePrevOutput[i], Output(i));
            for (int i = 0; i < nSt; i++)
                if (Moves(previous_dx[i], dx[i]) && randProcessForState && !randProcessForState[i]) {
                    VeWriteRandomState(stepReport, VeStateNames ? VeStateNames[i] : "", previous_dx[i], dx[i]);
                    randProcessForState[i] = 1;
                }
        }
        if (report) VeWriteIterations(stepReport, k + 1);
        for (int i = 0; i < nOut; i++) outputs[i] = VePrevOutput[i];
        return;
    }
}

int getMTrimInputs(double flight[6], const char* const keys[6]) {
    const char* name = morvexTrim.fileName;
    FILE* f = fopen(name, "r");
    if (!f) {
        XELO_ERR("getMTrimInputs: Cannot open trim file \"%s\"... exiting Multi-Trim routine", name);
        return 13;
    }
    char line[1024];
    bool section = false;
    while (fgets(line, sizeof line, f)) {
        // Only a real newline is removed, not whatever the last character
        // is: the file's last line without one, or a line cut at the
        // buffer's size, is matched whole ("[Configurations]" ending the
        // file is the section, "[Configurations]x" is not).
        const size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
        if (strcmp(line, "[Configurations]") == 0) {
            section = true;
            break;
        }
    }
    if (!section) {
        XELO_ERR("getMTrimInputs: Cannot find \"[Configurations]\" key in trim file \"%s\"... exiting Multi-Trim routine",
                 name);
        fclose(f);
        return 13;
    }
    bool found[6] = {};
    int matched = 0;
    while (matched < 6 && fgets(line, sizeof line, f)) {
        const size_t n = strlen(line);
        if (n == 0 || line[n - 1] != '\n') break;  // a last line without its newline is not used
        line[n - 1] = '\0';
        char* save = nullptr;
        char* first = strtok_r(line, "=|", &save);
        char* key = first ? strtok_r(nullptr, "=|", &save) : nullptr;
        if (!key) break;
        char* value = strtok_r(nullptr, "=|", &save);
        // A fourth field, or a flight parameter named without its value, is
        // a line this reader cannot take.
        bool bad = strtok_r(nullptr, "=|", &save) != nullptr;
        int k = 0;
        while (k < 6 && strcmp(key, keys[k]) != 0) k++;
        if (k < 6 && !value) bad = true;
        if (bad) {
            XELO_ERR("getMTrimInputs: Info in \"[Configurations]\" section for trim file \"%s\" has bad format... "
                     "exiting Multi-Trim routine ",
                     name);
            fclose(f);
            return 13;
        }
        if (k == 6) continue;
        found[k] = true;
        flight[k] = strtod(value, nullptr);
        matched++;
    }
    fclose(f);
    for (int k = 0; k < 6; k++)
        if (!found[k]) {
            XELO_ERR("getMTrimInputs: Cannot find the required flight_params \"%s\" for the Multi-Trim in trim file "
                     "\"%s\"... exiting Multi-Trim routine",
                     keys[k], name);
            return 13;
        }
    return 0;
}
