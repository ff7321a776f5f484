// Q7 through the Simulink stand-in: its declarations and its outputs hit
// after hit (the printed text is checked against Python by Q7_text.py).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "simulink_standin.h"

namespace {

TEST(Q7, DeclaresOneSampleBasedFourByFourRealDoubleOutput) {
    SimulinkStandin sl;
    ASSERT_EQ(SimulinkStandinLoad(&sl, Q7_LIBRARY), 0) << sl.error;
    ASSERT_EQ(SimulinkStandinInitialize(&sl), 0) << sl.error;
    const SimStruct& S = sl.S;
    EXPECT_EQ(S.sizes.numSFcnParams, 0);
    EXPECT_EQ(S.sizes.numContStates, 0);
    EXPECT_EQ(S.sizes.numDiscStates, 0);
    EXPECT_EQ(S.sizes.numInputPorts, 0);
    ASSERT_EQ(S.sizes.numOutputPorts, 1);
    EXPECT_EQ(S.outputs[0].width, 16);
    EXPECT_EQ(S.outputs[0].numDims, 2);
    EXPECT_EQ(S.outputs[0].dims[0], 4);
    EXPECT_EQ(S.outputs[0].dims[1], 4);
    EXPECT_EQ(S.outputs[0].frameData, FRAME_NO);
    EXPECT_EQ(S.outputs[0].dataType, SS_DOUBLE);
    EXPECT_EQ(S.outputs[0].complexSignal, COMPLEX_NO);
    EXPECT_EQ(S.sizes.numSampleTimes, 1);
    EXPECT_EQ(S.sampleTimes[0], 1.0);
    EXPECT_EQ(S.offsetTimes[0], 0.0);
    EXPECT_EQ(S.sizes.numRWork + S.sizes.numIWork + S.sizes.numPWork + S.sizes.numModes + S.sizes.numNonsampledZCs, 0);
    EXPECT_EQ(S.sizes.options, 0x20080002u);
    // Its one output takes the type proposed.
    EXPECT_EQ(SimulinkStandinProposeDataType(&sl, false, 0, SS_INT16), 0) << sl.error;
    EXPECT_EQ(sl.S.outputs[0].dataType, SS_INT16);
    SimulinkStandinUnload(&sl);
}

// Every hit gives the same 16 values (two copies of one 2 x 2 block, stored
// by columns), the same text, and leaves the guard words alone.
TEST(Q7, OutputsTheSameMatrixEveryHit) {
    const double expected[16] = {2.2664, 0.2226, 0, 0, 0.2226, 2.186, 0, 0, 0, 0, 2.2664, 0.2226, 0, 0, 0.2226, 2.186};
    SimulinkStandin sl;
    ASSERT_EQ(SimulinkStandinLoad(&sl, Q7_LIBRARY), 0) << sl.error;
    ASSERT_EQ(SimulinkStandinInitialize(&sl), 0) << sl.error;
    std::string first;
    for (int h = 0; h < 5; ++h) {
        ASSERT_EQ(SimulinkStandinHit(&sl), 0) << sl.error;
        EXPECT_EQ(sl.S.t, 1.0 * h);
        for (int e = 0; e < 16; ++e) EXPECT_EQ(sl.outputs[0][e], expected[e]) << "hit " << h << " element " << e;
        ASSERT_EQ(sl.outputs[0].size(), 16u + kSimulinkStandinGuardWords);
        for (int g = 0; g < kSimulinkStandinGuardWords; ++g) {
            unsigned long long bits;
            std::memcpy(&bits, &sl.outputs[0][16 + g], sizeof bits);
            EXPECT_EQ(bits, kSimulinkStandinGuard);
        }
        if (h == 0) first = sl.text;
        EXPECT_EQ(sl.text, first);
    }
    EXPECT_EQ(first.size(), 25u * 14u);  // 25 lines of "\n %e" (13 characters each)
    SimulinkStandinUnload(&sl);
}

}  // namespace
