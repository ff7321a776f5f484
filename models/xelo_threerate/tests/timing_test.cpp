// The fixed-step timing engine on the three-rate model: sample hits and task
// times over 100 base steps (single- and multi-tasking), the published
// TimingData record, offsets, a continuous first task and refused set-ups.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rt_sim.h"
#include "simstruc.h"
#include "xelo_threerate.h"

namespace {

// Checks the fixed-step engine in two ways: through the model's SimStruct, and directly on plain
// vectors held by Tables. The model tests go through StartModel, then step either with OneStep or
// with rt_UpdateDiscreteEvents followed by rt_UpdateDiscreteTaskTime for each task that hit. The
// calls for the next hit take no engine argument, so they work on state the engine keeps itself,
// and each test sets the engine up anew before stepping. Expected values come from integer step
// counts, so no rounding error builds up in them.
constexpr double kStep = 0.01;

// The sample times must be filled in before the engine is initialised from them, and MdlStart
// comes last. A set-up error is reported with EXPECT because the ASSERT macros need a function
// returning void; the test then carries on with the returned SimStruct.
SimStruct* StartModel(double step) {
    SimStruct* S = XeloThreeRate_Build(step);
    MdlInitializeSizes();
    MdlInitializeSampleTimes();
    const char* e = rt_InitTimingEngine(S);
    EXPECT_EQ(e, nullptr) << (e ? e : "");
    MdlStart();
    return S;
}

// One single-tasking step as the target program's one-step function runs it.
void OneStep(SimStruct* S) {
    // The next hit time is stored before the outputs run, so during step k the model already holds
    // (k + 1) steps as its next hit.
    ssSetTNextHit(S, rt_GetNextSampleHit());
    MdlOutputs(0);
    MdlUpdate(0);
    // The flags move on last: outputs and update of step k must both see the hits of step k.
    rt_UpdateDiscreteTaskSampleHits(S);
}

// Copies the bytes out, so the offset needs no alignment and no cast to the wrong type is read
// through. The caller keeps offset plus the size of T inside the record.
template <typename T>
T At(const unsigned char* rec, size_t offset) {
    T v;
    memcpy(&v, rec + offset, sizeof v);
    return v;
}

TEST(TimingEngine, SingleTaskingHitsAndTimesOverHundredSteps) {
    SimStruct* S = StartModel(kStep);
    int hits[XELO_THREERATE_TASKS] = {0, 0, 0};
    for (int k = 0; k < 100; k++) {
        for (int i = 0; i < XELO_THREERATE_TASKS; i++) {
            const int rate = XeloThreeRate_Rates[i];
            ASSERT_EQ(S->mdlInfo->sampleHits[i], k % rate == 0 ? 1 : 0) << "task " << i << " step " << k;
            if (k % rate == 0) {
                hits[i]++;
                // The integers multiply first, so only one rounding happens: at step 8 with rate 4
                // this is 2 * 4 * 0.01 = 0.08.
                EXPECT_DOUBLE_EQ(ssGetTaskTime(S, i), (k / rate) * rate * kStep) << "task " << i << " step " << k;
            }
        }
        EXPECT_DOUBLE_EQ(ssGetT(S), k * kStep);
        OneStep(S);
        EXPECT_DOUBLE_EQ(ssGetTNextHit(S), (k + 1) * kStep);
    }
    // Step 0 is a hit for every task, so rate 2 runs on steps 0 to 98 (50 runs) and rate 4 on
    // steps 0 to 96 (25 runs).
    const int want[XELO_THREERATE_TASKS] = {100, 50, 25};
    for (int i = 0; i < XELO_THREERATE_TASKS; i++) {
        EXPECT_EQ(hits[i], want[i]);
        EXPECT_EQ(XeloThreeRate_OutputsRuns[i].load(), want[i]);
        EXPECT_EQ(XeloThreeRate_UpdateRuns[i].load(), want[i]);
        EXPECT_EQ(XeloThreeRate_TimeErrors[i].load(), 0) << "task " << i;
    }
}

TEST(TimingEngine, MultiTaskingTimeFunctionsOverHundredSteps) {
    SimStruct* S = StartModel(0.001);
    int hits[XELO_THREERATE_TASKS] = {0, 0, 0};
    for (int k = 0; k < 100; k++) {
        // The first call already stands for step 0: it returns time 0 and leaves all three flags
        // set. No model outputs run in this test, only the time functions.
        const time_T now = rt_UpdateDiscreteEvents(S);
        EXPECT_DOUBLE_EQ(now, k * 0.001);
        EXPECT_DOUBLE_EQ(ssGetTNextHit(S), (k + 1) * 0.001);
        for (int i = 0; i < XELO_THREERATE_TASKS; i++) {
            const int rate = XeloThreeRate_Rates[i];
            ASSERT_EQ(S->mdlInfo->sampleHits[i], k % rate == 0 ? 1 : 0) << "task " << i << " step " << k;
            if (!S->mdlInfo->sampleHits[i]) continue;
            hits[i]++;
            // each task's own time is that of this hit until its step has run
            EXPECT_DOUBLE_EQ(ssGetTaskTime(S, i), k * 0.001) << "task " << i << " step " << k;
            // A task's time moves a whole period ahead only here, not with the base step. Task 2
            // at step 4 reads 0.004 before the call and 0.008 after it.
            rt_UpdateDiscreteTaskTime(S, i);
            EXPECT_DOUBLE_EQ(ssGetTaskTime(S, i), (k + rate) * 0.001);
        }
    }
    EXPECT_EQ(hits[0], 100);
    EXPECT_EQ(hits[1], 50);
    EXPECT_EQ(hits[2], 25);
    // a task outside the model changes nothing
    const time_T t2 = ssGetTaskTime(S, 2);
    // 3 is the first index past the last task and -1 lies below the first; task 2's time shows
    // that neither call spilled into it.
    rt_UpdateDiscreteTaskTime(S, 3);
    rt_UpdateDiscreteTaskTime(S, -1);
    EXPECT_DOUBLE_EQ(ssGetTaskTime(S, 2), t2);
}

TEST(TimingEngine, TimingDataPublishedInModelInformation) {
    SimStruct* S = StartModel(kStep);
    auto* td = static_cast<TimingData*>(ssGetTimingData(S));
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(rt_SimTimeStep, MAJOR_TIME_STEP);
    // For three tasks: three tables of doubles take 72 bytes, two tables of 32-bit integers take
    // 24, and the index of the first discrete task takes 4.
    EXPECT_EQ(TimingDataSize(3), 100u);
    const auto* rec = reinterpret_cast<const unsigned char*>(td);
    // periods, offsets, clock ticks; tick counters, ticks per period; first discrete task
    for (int i = 0; i < 3; i++) {
        EXPECT_DOUBLE_EQ(At<double>(rec, 8 * i), XeloThreeRate_Rates[i] * kStep);
        EXPECT_DOUBLE_EQ(At<double>(rec, 24 + 8 * i), 0.0);
        EXPECT_DOUBLE_EQ(At<double>(rec, 48 + 8 * i), 0.0);
        EXPECT_EQ(At<int32_t>(rec, 72 + 4 * i), 0);
        EXPECT_EQ(At<int32_t>(rec, 84 + 4 * i), XeloThreeRate_Rates[i]);
        EXPECT_EQ(S->stInfo.sampleTimeTaskIDs[i], i);
    }
    EXPECT_EQ(At<int32_t>(rec, 96), 0);

    for (int k = 0; k < 5; k++) OneStep(S);
    // after 5 steps: task 0 at tick 5, task 1 hit twice (steps 2, 4), task 2 once (step 4)
    EXPECT_DOUBLE_EQ(At<double>(rec, 48), 5.0);
    // The clock tick counts hits after step 0, while the counter at byte 72 onwards counts base
    // steps since the last hit: 5 steps leave 1 over for rate 2 and 1 over for rate 4.
    EXPECT_DOUBLE_EQ(At<double>(rec, 56), 2.0);
    EXPECT_DOUBLE_EQ(At<double>(rec, 64), 1.0);
    EXPECT_EQ(At<int32_t>(rec, 72), 0);
    EXPECT_EQ(At<int32_t>(rec, 76), 1);
    EXPECT_EQ(At<int32_t>(rec, 80), 1);
    TimingDataTables t = rt_TimingDataTables(td, 3);
    ASSERT_NE(t.clockTick, nullptr);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(t.clockTick), rec + 48);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(t.firstDiscIdx), rec + 96);
    // A task count other than the record's own yields null tables instead of pointers at wrong
    // offsets.
    EXPECT_EQ(rt_TimingDataTables(td, 2).period, nullptr);
}

// Tables for a set-up of the engine without a model.
struct Tables {
    // The engine writes into hits, ids and times; they start at -9 so that an entry it never wrote
    // stands out.
    std::vector<double> periods, offsets, times;
    std::vector<int_T> hits, ids;
    // Sizes come from the member periods, not from p, which has been moved from. That needs
    // periods to stay declared ahead of the vectors sized by it.
    explicit Tables(std::vector<double> p, std::vector<double> o)
        : periods(std::move(p)), offsets(std::move(o)), times(periods.size(), -9.0), hits(periods.size(), -9),
          ids(periods.size(), -9) {}
    // Returns null on success, else the engine's error text. Without td the published record
    // pointer goes to a local and is dropped, which suits the refusal cases.
    const char* Init(double step, double start = 0.0, TimingData** td = nullptr) {
        SimTimeStep ts = MINOR_TIME_STEP;
        TimingData* own = nullptr;
        return rt_SimInitTimingEngine(int_T(periods.size()), step, periods.data(), offsets.data(), hits.data(),
                                      ids.data(), times.data(), start, &ts, td ? td : &own);
    }
};

TEST(TimingEngine, OffsetTaskFirstHitsAtItsOffset) {
    Tables t({0.01, 0.04}, {0.0, 0.02});
    TimingData* td = nullptr;
    ASSERT_EQ(t.Init(0.01, 0.0, &td), nullptr);
    EXPECT_EQ(t.hits[1], 0);
    EXPECT_EQ(rt_TimingDataTables(td, 2).clockTick[1], -1.0);
    // The period is 4 ticks and the offset 2, so the counter starts at 4 - 2 = 2 and is full after
    // two steps. The tick starts at -1 so that this first hit becomes tick 0, at time 0.02.
    EXPECT_EQ(rt_TimingDataTables(td, 2).taskCounter[1], 2);
    std::vector<int> hitSteps;
    // Starts at 1 because the set-up itself has already filled in the hits of step 0.
    for (int k = 1; k <= 12; k++) {
        EXPECT_DOUBLE_EQ(rt_SimGetNextSampleHit(), k * 0.01);
        rt_SimUpdateDiscreteTaskSampleHits(2, td, t.hits.data(), t.times.data());
        EXPECT_EQ(t.hits[0], 1);
        EXPECT_DOUBLE_EQ(t.times[0], k * 0.01);
        if (t.hits[1]) {
            hitSteps.push_back(k);
            EXPECT_NEAR(t.times[1], 0.02 + 0.04 * double(hitSteps.size() - 1), 1e-12);
        }
    }
    EXPECT_EQ(hitSteps, (std::vector<int>{2, 6, 10}));
}

TEST(TimingEngine, ContinuousFirstTaskRunsAtTheBaseStep) {
    Tables t({0.0, 0.01, 0.02}, {0.0, 0.0, 0.0});
    TimingData* td = nullptr;
    ASSERT_EQ(t.Init(0.01, 0.0, &td), nullptr);
    TimingDataTables v = rt_TimingDataTables(td, 3);
    EXPECT_EQ(*v.firstDiscIdx, 1);
    // A period of 0 marks the continuous task; the record holds the base step in its place, one
    // tick long, and the first discrete index skips to 1.
    EXPECT_DOUBLE_EQ(v.period[0], 0.01);
    EXPECT_EQ(v.nTaskTicks[0], 1);
    EXPECT_EQ(t.hits[0], 1);
    EXPECT_EQ(t.hits[1], 1);
    EXPECT_EQ(t.ids, (std::vector<int_T>{0, 1, 2}));
    rt_SimGetNextSampleHit();
    rt_SimUpdateDiscreteTaskSampleHits(3, td, t.hits.data(), t.times.data());
    EXPECT_EQ(t.hits[1], 1);
    EXPECT_EQ(t.hits[2], 0);
    EXPECT_DOUBLE_EQ(t.times[1], 0.01);
}

TEST(TimingEngine, RefusedSetUps) {
    // Period 0.004 is 0.4 of a step. A period of 0 is refused for task 1, though the continuous
    // first task may have it, and an offset equal to its period is already too large.
    struct Case {
        std::vector<double> periods, offsets;
        double step, start;
        const char* text;
    } cases[] = {
        {{0.01}, {0.0}, 0.01, 1.0, "Start time must be zero for real-time systems"},
        {{0.01}, {0.0}, 0.0, 0.0, "Fixed step size must be above 0"},
        {{}, {}, 0.01, 0.0, "Number of sample times must be 1 to 32"},
        {{0.01, 0.004}, {0.0, 0.0}, 0.01, 0.0, "Sample time 1 is not a multiple of the fixed step size"},
        {{0.01, 0.0}, {0.0, 0.0}, 0.01, 0.0, "Sample time 1 is not a multiple of the fixed step size"},
        {{0.01, 0.02}, {0.0, 0.02}, 0.01, 0.0, "Offset of sample time 1 must be at least 0 and below its period"},
        {{0.01, 0.02}, {0.0, -0.01}, 0.01, 0.0, "Offset of sample time 1 must be at least 0 and below its period"},
    };
    for (const Case& c : cases) {
        Tables t(c.periods, c.offsets);
        const char* e = t.Init(c.step, c.start);
        // Has to stop the test on null, since the next line builds a std::string from the pointer.
        ASSERT_NE(e, nullptr) << c.text;
        EXPECT_EQ(std::string(e), c.text);
    }
    // through the model: a start time of 1 s is refused and nothing is published
    SimStruct* S = XeloThreeRate_Build(kStep);
    MdlInitializeSizes();
    MdlInitializeSampleTimes();
    ssSetTStart(S, 1.0);
    const char* e = rt_InitTimingEngine(S);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "Start time must be zero for real-time systems");
    EXPECT_EQ(ssGetTimingData(S), nullptr);
}

}  // namespace
