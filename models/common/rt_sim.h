// The fixed-step timing engine every model is built with: the model's clock,
// the sample hits and task times of its tasks for a single-tasking run, and
// the time functions a multi-tasking run hands to its task threads.
#pragma once
#include <cstddef>

#include "simstruc.h"

// Sample times the engine keeps at most.
enum : int_T { XELO_MAX_SAMPLE_TIMES = 32 };

// The engine's time step; rt_InitTimingEngine marks it a major time step,
// here and in the model information (ssIsMajorTimeStep).
extern SimTimeStep rt_SimTimeStep;

// The timing engine's record (one for the process), published in the model
// information (ssGetTimingData). For n sample times it holds, one table
// after the other: the task periods, the task offsets and the clock-tick
// counts (n doubles each), the task tick counters and the base-rate ticks per
// task hit (n 32-bit integers each), then the index of the first discrete
// task (one 32-bit integer): 32 x n + 4 bytes. Entry i is task i's.
struct TimingData;

constexpr size_t TimingDataPeriodOffset(int_T) { return 0; }
constexpr size_t TimingDataOffsetOffset(int_T n) { return 8u * size_t(n); }
constexpr size_t TimingDataClockTickOffset(int_T n) { return 16u * size_t(n); }
constexpr size_t TimingDataTaskCounterOffset(int_T n) { return 24u * size_t(n); }
constexpr size_t TimingDataTaskTicksOffset(int_T n) { return 28u * size_t(n); }
constexpr size_t TimingDataFirstDiscOffset(int_T n) { return 32u * size_t(n); }
constexpr size_t TimingDataSize(int_T n) { return 32u * size_t(n) + 4u; }
static_assert(TimingDataSize(1) == 36 && TimingDataFirstDiscOffset(1) == 32, "one sample time: 36 bytes");
static_assert(TimingDataOffsetOffset(3) == 24 && TimingDataClockTickOffset(3) == 48 &&
                  TimingDataTaskCounterOffset(3) == 72 && TimingDataTaskTicksOffset(3) == 84 &&
                  TimingDataFirstDiscOffset(3) == 96 && TimingDataSize(3) == 100,
              "three sample times: 100 bytes");

// Typed views of the tables of a record of n sample times.
struct TimingDataTables {
    real_T* period;
    real_T* offset;
    real_T* clockTick;
    int32_T* taskCounter;
    int32_T* nTaskTicks;
    int32_T* firstDiscIdx;
};
// The tables of the engine's record td of n sample times; all null when td
// is not the engine's record or n is not its sample-time count.
TimingDataTables rt_TimingDataTables(TimingData* td, int_T n);

// Sets the engine up for numSampTimes tasks of the given periods and offsets
// on a base step of stepSize: task ids, tick counts, first hits (into
// sampleHits), first task times (into taskTimes), the major time step (into
// *simTimeStep) and the record (into *timingData). Null, or the text of the
// failure ("Start time must be zero for real-time systems" for a start time
// other than 0; nothing is changed then).
const char* rt_SimInitTimingEngine(int_T numSampTimes, real_T stepSize, const real_T* sampleTimes,
                                   const real_T* offsetTimes, int_T* sampleHits, int_T* sampleTimeTaskIDs,
                                   time_T* taskTimes, time_T tStart, SimTimeStep* simTimeStep, TimingData** timingData);
// Sets the engine up from the model and publishes its record in the model
// information. Null, or the text of the failure.
const char* rt_InitTimingEngine(SimStruct* S);

// Advances task 0's clock tick. The time of the next base step (0 when the
// engine is not set up).
time_T rt_SimGetNextSampleHit(void);
// The time of the next base step, as rt_SimGetNextSampleHit.
time_T rt_GetNextSampleHit(void);
// Moves every discrete task on by one base tick: its hit for the next base
// step into sampleHits and, on a hit, its task time into taskTimes. Nothing
// when the engine is not set up for numSampTimes tasks.
void rt_SimUpdateDiscreteTaskSampleHits(int_T numSampTimes, TimingData* td, int_T* sampleHits, time_T* taskTimes);
// rt_SimUpdateDiscreteTaskSampleHits on the model's tables. Nothing for a
// model the engine was not set up from.
void rt_UpdateDiscreteTaskSampleHits(SimStruct* S);

// The sample-hit function of a multi-tasking run (base-rate thread, once at
// the start of every base step): writes this step's hit of every discrete
// task into the model's sample-hit table, readies the counters for the next
// step and sets the model's next-hit time. The model's time of this step (0
// for a model the engine was not set up from).
time_T rt_UpdateDiscreteEvents(SimStruct* S);
// The discrete-time function of a multi-tasking run (task tid's thread, after
// the task's step): moves task tid's time to its next hit. Nothing for a tid
// outside the model's tasks or a model the engine was not set up from.
void rt_UpdateDiscreteTaskTime(SimStruct* S, int_T tid);
