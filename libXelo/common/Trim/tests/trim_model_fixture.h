// What the trim tests on the trim test model share: the model registered
// with its timing engine set up and its load-time timing copied, the trim
// tables sized for it and pointing at its vectors, and the variant's
// function replaceable by a test's own.
#pragma once
#include <cstring>
#include <string>

#include "XeloGlobals.h"
#include "XeloMorvex.h"
#include "XeloTrimEval.h"
#include "rt_sim.h"
#include "simstruc.h"
#include "trim_fixture.h"
#include "xelo_trimmodel.h"

// Registers the model, then builds a full set of analysis tables around its vectors. UseVariant
// can be called again in mid-test: it first drops the old tables, then sizes new ones by the
// counts of the chosen variant.
class TrimModelFixture : public TrimFixture {
protected:
    SimStruct* S = nullptr;
    XeloStepDouble step = 0.0;
    double* outPtrs[XELO_TRIMMODEL_OUTPUTS] = {};
    double* statePtrs[XELO_TRIMMODEL_MAX_STATES] = {};

    void SetUp() override {
        TrimFixture::SetUp();
        S = XeloTrimTest_1_sm_Master();
        // The timing engine has to be set up before UseVariant, which reads the sample times and
        // timing data from S.
        ASSERT_EQ(nullptr, rt_InitTimingEngine(S));
        pModelSimStruct = S;
        XeloActualStep = &step;
        UseVariant("cubic");
    }
    void TearDown() override {
        // Runs while the counts and morvexOnTarget still describe the tables; the base class then
        // removes the working directory.
        FreeTables();
        pModelSimStruct = nullptr;
        XeloActualStep = nullptr;
        memset(&morvexTrim, 0, sizeof morvexTrim);
        TrimFixture::TearDown();
    }
    // The variant's tables: inputs, outputs and states named "u0".., "y0"..,
    // "x0".. (or the nine modal names), pointing at the model's vectors.
    void UseVariant(const char* name) {
        FreeTables();
        // The variant is chosen before the counts are taken, since the number of states depends on
        // it. A failure returns from this function with no tables set.
        ASSERT_EQ(0, XeloTrimTest_SetVariant(name));
        morvexOnTarget = 1;
        VE_NB_INPUTS = XELO_TRIMMODEL_INPUTS;
        VE_NB_OUTPUTS = XELO_TRIMMODEL_OUTPUTS;
        VE_NB_STATES = XeloTrimTest_NumStates();
        // Inputs are reached directly as one vector, outputs and states through a table with one
        // pointer for each element.
        VeVectPtrInp = XeloTrimTest_u;
        for (int i = 0; i < XELO_TRIMMODEL_OUTPUTS; i++) outPtrs[i] = &XeloTrimTest_y[i];
        VeVectPtrOutp = outPtrs;
        VeInputNames = Names("u", VE_NB_INPUTS);
        VeInputFreeze = Bytes(VE_NB_INPUTS);
        g_pVeInputPerturbValues = Doubles(VE_NB_INPUTS);
        VeOutputNames = Names("y", VE_NB_OUTPUTS);
        VeOutputFreeze = Bytes(VE_NB_OUTPUTS);
        VePrevOutput = Doubles(VE_NB_OUTPUTS);
        VeStateNames = Names("x", VE_NB_STATES);
        // On the heap, unlike outPtrs, which is a member of the fixture: FreeTables merely clears
        // the pointer to outPtrs and leaves this table to XeloMorvexClose.
        VeVectPtrStates = static_cast<double**>(calloc(size_t(VE_NB_STATES), sizeof(double*)));
        for (int i = 0; i < VE_NB_STATES; i++) VeVectPtrStates[i] = &XeloTrimTest_x[i];
        VeStateFreeze = Bytes(VE_NB_STATES);
        VeStateDerivFloat = Bytes(VE_NB_STATES);
        g_pVeStatePerturbValues = Doubles(VE_NB_STATES);
        randProcessForState = Bytes(VE_NB_STATES);
        const int n = ssGetNumSampleTimes(S);
        TimingDataTables t = rt_TimingDataTables(static_cast<TimingData*>(ssGetTimingData(S)), n);
        timingDataMorvex.period = Doubles(n);
        timingDataMorvex.offset = Doubles(n);
        timingDataMorvex.clockTick = Doubles(n);
        timingDataMorvex.taskCounter = static_cast<int32_t*>(calloc(size_t(n), sizeof(int32_t)));
        timingDataMorvex.nTaskTicks = static_cast<int32_t*>(calloc(size_t(n), sizeof(int32_t)));
        // Copies, not shared pointers, so later changes in the engine's timing do not alter the
        // load-time values. The 8 and 4 are the sizes of a double and an int32_t.
        memcpy(timingDataMorvex.period, t.period, size_t(n) * 8);
        memcpy(timingDataMorvex.offset, t.offset, size_t(n) * 8);
        memcpy(timingDataMorvex.clockTick, t.clockTick, size_t(n) * 8);
        memcpy(timingDataMorvex.taskCounter, t.taskCounter, size_t(n) * 4);
        memcpy(timingDataMorvex.nTaskTicks, t.nTaskTicks, size_t(n) * 4);
        timingDataMorvex.firstDiscTaskIdx = *t.firstDiscIdx;
        previous_dx = Doubles(VE_NB_STATES);
    }
    void FreeTables() {
        // Comes before morvexOnTarget is cleared, because the close releases nothing while that is
        // 0. previous_dx is freed separately and set to null, so a repeated call does no harm.
        XeloMorvexClose();
        free(previous_dx);
        previous_dx = nullptr;
        VeVectPtrInp = nullptr;
        VeVectPtrOutp = nullptr;
        morvexOnTarget = 0;
        VE_NB_INPUTS = VE_NB_OUTPUTS = VE_NB_STATES = 0;
    }
    static char** Names(const char* prefix, int n) {
        // One entry more than asked for: a variant with a count of 0 still gets a real block, and
        // the last pointer stays null.
        char** names = static_cast<char**>(calloc(size_t(n) + 1, sizeof(char*)));
        for (int i = 0; i < n; i++) names[i] = strdup((prefix + std::to_string(i)).c_str());
        return names;
    }
    static uint8_t* Bytes(int n) { return static_cast<uint8_t*>(calloc(size_t(n) + 1, 1)); }
    static double* Doubles(int n) { return static_cast<double*>(calloc(size_t(n) + 1, sizeof(double))); }
};
