// The fixed-step timing engine: one record for the process, advanced by
// rt_OneStep in a single-tasking run and by the sample-hit and discrete-time
// functions in a multi-tasking run.
#include "rt_sim.h"

#include <cmath>
#include <cstdio>
#include <new>

// A task has a hit on the base steps where its tick counter is 0; the
// counter moves on by one base tick per step, modulo the task's ticks per
// period. In a multi-tasking run each task thread writes only its own task's
// clock tick and time; the base-rate thread the counters and the hits.

SimTimeStep rt_SimTimeStep = MINOR_TIME_STEP;

namespace {

// The record's storage, for up to XELO_MAX_SAMPLE_TIMES tasks.
alignas(8) unsigned char gRecord[TimingDataSize(XELO_MAX_SAMPLE_TIMES)];
TimingDataTables gTables{};
int_T gNumSampleTimes = 0;  // 0 until the engine is set up
SimStruct* gModel = nullptr;
char gErrorText[128];

TimingData* Record(void) { return reinterpret_cast<TimingData*>(gRecord); }

bool Ours(TimingData* td, int_T n) { return gNumSampleTimes > 0 && td == Record() && n == gNumSampleTimes; }

bool OurModel(SimStruct* S) { return S && S == gModel && S->mdlInfo && gNumSampleTimes > 0; }

// Lays out the tables of n sample times in the storage (every entry zero).
void LayOut(int_T n) {
    unsigned char* base = gRecord;
    gTables.period = new (base + TimingDataPeriodOffset(n)) real_T[size_t(n)]();
    gTables.offset = new (base + TimingDataOffsetOffset(n)) real_T[size_t(n)]();
    gTables.clockTick = new (base + TimingDataClockTickOffset(n)) real_T[size_t(n)]();
    gTables.taskCounter = new (base + TimingDataTaskCounterOffset(n)) int32_T[size_t(n)]();
    gTables.nTaskTicks = new (base + TimingDataTaskTicksOffset(n)) int32_T[size_t(n)]();
    gTables.firstDiscIdx = new (base + TimingDataFirstDiscOffset(n)) int32_T(0);
}

// Ticks of the base step in t, rounded to the nearest integer.
double Ticks(double t, double step) { return std::floor(t / step + 0.5); }

const char* Fail(const char* format, int_T i) {
    snprintf(gErrorText, sizeof gErrorText, format, i);
    return gErrorText;
}

// The checks of the model's sample times: a null text when they can be run.
const char* CheckSampleTimes(int_T n, real_T step, const real_T* periods, const real_T* offsets) {
    if (n < 1 || n > XELO_MAX_SAMPLE_TIMES) return Fail("Number of sample times must be 1 to %d", XELO_MAX_SAMPLE_TIMES);
    if (!(step > 0.0) || !std::isfinite(step)) return "Fixed step size must be above 0";
    if (!periods || !offsets) return "Sample time tables are missing";
    for (int_T i = 0; i < n; i++) {
        const real_T period = periods[i];
        const real_T offset = offsets[i];
        if (i == 0 && period == 0.0) continue;  // a continuous first task runs at the base step
        if (!std::isfinite(period) || period <= 0.0 || Ticks(period, step) < 1.0 || Ticks(period, step) > 2.0e9)
            return Fail("Sample time %d is not a multiple of the fixed step size", i);
        if (!std::isfinite(offset) || offset < 0.0 || offset >= period)
            return Fail("Offset of sample time %d must be at least 0 and below its period", i);
    }
    return nullptr;
}

}  // namespace

TimingDataTables rt_TimingDataTables(TimingData* td, int_T n) {
    if (!Ours(td, n)) return TimingDataTables{};
    return gTables;
}

const char* rt_SimInitTimingEngine(int_T numSampTimes, real_T stepSize, const real_T* sampleTimes,
                                   const real_T* offsetTimes, int_T* sampleHits, int_T* sampleTimeTaskIDs,
                                   time_T* taskTimes, time_T tStart, SimTimeStep* simTimeStep, TimingData** timingData) {
    if (tStart != 0.0) return "Start time must be zero for real-time systems";
    if (const char* e = CheckSampleTimes(numSampTimes, stepSize, sampleTimes, offsetTimes)) return e;
    if (!sampleHits || !taskTimes) return "Sample hit or task time table is missing";

    if (simTimeStep) *simTimeStep = MAJOR_TIME_STEP;
    const int_T n = numSampTimes;
    LayOut(n);
    gNumSampleTimes = n;
    if (timingData) *timingData = Record();

    for (int_T i = 0; i < n; i++) {
        const real_T period = sampleTimes[i];
        const real_T offset = offsetTimes[i];
        if (sampleTimeTaskIDs) sampleTimeTaskIDs[i] = i;
        gTables.period[i] = period;
        gTables.offset[i] = offset;
        gTables.nTaskTicks[i] = int32_T(Ticks(period, stepSize));
        if (period == 0.0 || offset == 0.0) {
            gTables.taskCounter[i] = 0;
            gTables.clockTick[i] = 0.0;
            sampleHits[i] = 1;
        } else {
            gTables.taskCounter[i] = int32_T(Ticks(period - offset, stepSize));
            gTables.clockTick[i] = -1.0;
            sampleHits[i] = 0;
        }
        taskTimes[i] = offset;  // the time of each task's first hit
    }
    gTables.period[0] = stepSize;
    gTables.offset[0] = 0.0;
    gTables.nTaskTicks[0] = 1;
    gTables.taskCounter[0] = 0;
    taskTimes[0] = tStart;
    *gTables.firstDiscIdx = (sampleTimes[0] == 0.0) ? 1 : 0;
    return nullptr;
}

const char* rt_InitTimingEngine(SimStruct* S) {
    if (!S || !S->mdlInfo) return "Model information is missing";
    ssMdlInfo* info = S->mdlInfo;
    TimingData* td = nullptr;
    const char* e = rt_SimInitTimingEngine(ssGetNumSampleTimes(S), info->fixedStepSize, S->stInfo.sampleTimes,
                                           S->stInfo.offsetTimes, info->sampleHits, S->stInfo.sampleTimeTaskIDs,
                                           info->t, info->tStart, &rt_SimTimeStep, &td);
    if (e) return e;
    gModel = S;
    info->simTimeStep = rt_SimTimeStep;
    ssSetTimingData(S, td);
    return nullptr;
}

time_T rt_SimGetNextSampleHit(void) {
    if (gNumSampleTimes == 0) return 0.0;
    gTables.clockTick[0] += 1.0;
    return gTables.clockTick[0] * gTables.period[0];
}

time_T rt_GetNextSampleHit(void) { return rt_SimGetNextSampleHit(); }

void rt_SimUpdateDiscreteTaskSampleHits(int_T numSampTimes, TimingData* td, int_T* sampleHits, time_T* taskTimes) {
    if (!Ours(td, numSampTimes) || !sampleHits || !taskTimes) return;
    for (int_T i = *gTables.firstDiscIdx; i < numSampTimes; i++) {
        gTables.taskCounter[i] = (gTables.taskCounter[i] + 1) % gTables.nTaskTicks[i];
        const int_T hit = gTables.taskCounter[i] == 0;
        if (hit) {
            // task 0's clock tick is moved on by rt_SimGetNextSampleHit
            if (i != 0) gTables.clockTick[i] += 1.0;
            taskTimes[i] = gTables.clockTick[i] * gTables.period[i] + gTables.offset[i];
        }
        sampleHits[i] = hit;
    }
}

void rt_UpdateDiscreteTaskSampleHits(SimStruct* S) {
    if (!OurModel(S)) return;
    rt_SimUpdateDiscreteTaskSampleHits(gNumSampleTimes, Record(), S->mdlInfo->sampleHits, S->mdlInfo->t);
}

time_T rt_UpdateDiscreteEvents(SimStruct* S) {
    if (!OurModel(S) || !S->mdlInfo->sampleHits) return 0.0;
    int_T* hits = S->mdlInfo->sampleHits;
    for (int_T i = *gTables.firstDiscIdx; i < gNumSampleTimes; i++) {
        hits[i] = gTables.taskCounter[i] == 0;
        gTables.taskCounter[i] = (gTables.taskCounter[i] + 1) % gTables.nTaskTicks[i];
    }
    const bool continuous = *gTables.firstDiscIdx == 1;
    const time_T now = continuous ? S->mdlInfo->t[0] : gTables.clockTick[0] * gTables.period[0];
    ssSetTNextHit(S, continuous ? now + gTables.period[0] : (gTables.clockTick[0] + 1.0) * gTables.period[0]);
    return now;
}

void rt_UpdateDiscreteTaskTime(SimStruct* S, int_T tid) {
    if (!OurModel(S) || tid < 0 || tid >= gNumSampleTimes) return;
    // an offset task's clock tick is -1 until its first step
    if (gTables.clockTick[tid] < 0.0) gTables.clockTick[tid] = 0.0;
    gTables.clockTick[tid] += 1.0;
    S->mdlInfo->t[tid] = gTables.clockTick[tid] * gTables.period[tid] + gTables.offset[tid];
}
