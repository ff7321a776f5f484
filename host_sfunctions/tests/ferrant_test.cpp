// ferrant through the Simulink stand-in: its declarations, the rate limit's
// paths and edges, the port-typing methods, and 200 random hits against the
// committed table of ferrant_reference.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "simulink_standin.h"

namespace {

// A loaded and initialised ferrant; the angles and demands in u1, u2.
struct Ferrant {
    SimulinkStandin sl;
    Ferrant() {
        if (SimulinkStandinLoad(&sl, FERRANT_LIBRARY) != 0 || SimulinkStandinInitialize(&sl) != 0)
            ADD_FAILURE() << sl.error;
    }
    ~Ferrant() { SimulinkStandinUnload(&sl); }
    double* u(int port) { return sl.inputs[port].data(); }
    const double* y(int port) const { return sl.outputs[port].data(); }
    void demand(double v) {
        for (int k = 0; k < 8; ++k) u(2)[k] = v;
    }
    void hit() { ASSERT_EQ(SimulinkStandinHit(&sl), 0) << sl.error; }
};

TEST(Ferrant, DeclaresItsSizesPortsAndSampleTime) {
    Ferrant f;
    const SimStruct& S = f.sl.S;
    EXPECT_EQ(S.sizes.numSFcnParams, 0);
    EXPECT_EQ(S.sizes.numContStates, 0);
    EXPECT_EQ(S.sizes.numDiscStates, 32);
    ASSERT_EQ(S.sizes.numInputPorts, 3);
    ASSERT_EQ(S.sizes.numOutputPorts, 3);
    const int inWidths[3] = {3, 8, 8}, outWidths[3] = {8, 8, 16};
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(S.inputs[p].width, inWidths[p]) << p;
        EXPECT_EQ(S.inputs[p].dataType, SS_DOUBLE) << p;
        EXPECT_EQ(S.inputs[p].complexSignal, COMPLEX_NO) << p;
        EXPECT_EQ(S.inputs[p].directFeedThrough, 1) << p;
        EXPECT_EQ(S.inputs[p].requiredContiguous, 1) << p;
        EXPECT_EQ(S.inputs[p].frameData, FRAME_NO) << p;  // the stand-in's proposal, recorded
        EXPECT_EQ(S.outputs[p].width, outWidths[p]) << p;
        EXPECT_EQ(S.outputs[p].dataType, SS_DOUBLE) << p;
        EXPECT_EQ(S.outputs[p].complexSignal, COMPLEX_NO) << p;
    }
    EXPECT_EQ(S.sizes.numSampleTimes, 1);
    EXPECT_EQ(S.sampleTimes[0], 0.1);
    EXPECT_EQ(S.offsetTimes[0], 0.0);
    EXPECT_EQ(S.sizes.numRWork + S.sizes.numIWork + S.sizes.numPWork + S.sizes.numModes + S.sizes.numNonsampledZCs, 0);
    EXPECT_EQ(S.sizes.options, 0x20080002u);
}

// From rest a demand of 1.0 climbs by the previous magnitude plus 0.1 each
// hit (so the steps carry that sum's rounding) and then lands on exactly 1.0.
TEST(Ferrant, ClimbsByTheLimitFromRestThenTakesTheDemand) {
    Ferrant f;
    f.demand(1.0);
    double expected = 0.0;
    int hits = 0;
    while (expected != 1.0) {
        expected = std::fabs(1.0 - expected) > 0.1 ? expected + 0.1 : 1.0;
        f.hit();
        ++hits;
        for (int k = 0; k < 8; ++k) ASSERT_EQ(f.y(1)[k], expected) << "hit " << hits << " thruster " << k;
        ASSERT_LT(hits, 20);
    }
    EXPECT_EQ(hits, 11);  // 0.1 .. 0.99999..., then exactly 1.0
    EXPECT_NEAR(f.sl.discStates[8], 1.0, 0.0);
    f.hit();
    EXPECT_EQ(f.y(1)[0], 1.0);  // stays
}

// One hit from rest: what the magnitude becomes for each demand.
TEST(Ferrant, FirstHitFromRestAtTheLimitsEdges) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double demand;
        double magnitude;
    } cases[] = {
        {0.05, 0.05},        // within the limit: taken at once
        {0.1, 0.1},          // 0.1 - 0 is exactly 0.1: passes unlimited
        {0.1000001, 0.1},    // cut to the limit
        {-0.1000001, -0.1},  // downwards too
        {-0.1, -0.1},
        {5.0, 0.1},
    };
    for (const auto& c : cases) {
        Ferrant f;
        f.demand(c.demand);
        f.hit();
        EXPECT_EQ(f.y(1)[3], c.magnitude) << "demand " << c.demand;
    }
    Ferrant f;
    f.demand(nan);
    f.hit();
    for (int k = 0; k < 8; ++k) EXPECT_TRUE(std::isnan(f.y(1)[k]));  // NaN passes
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(std::isnan(f.y(2)[i]));
}

// A falling demand is followed at 0.1 per hit, below 0 too; a negative
// magnitude turns the force components against the angle.
TEST(Ferrant, FollowsAFallingDemandBelowZero) {
    Ferrant f;
    for (int k = 0; k < 8; ++k) f.u(1)[k] = 0.3 * k;
    f.demand(0.3);
    for (int i = 0; i < 3; ++i) f.hit();
    ASSERT_DOUBLE_EQ(f.y(1)[0], 0.3);
    f.demand(-0.45);
    double expected = f.y(1)[0];
    for (int i = 0; i < 12 && expected != -0.45; ++i) {
        const double d = -0.45 - expected;
        expected = std::fabs(d) > 0.1 ? expected - 0.1 : -0.45;
        f.hit();
        for (int k = 0; k < 8; ++k) {
            ASSERT_EQ(f.y(1)[k], expected);
            ASSERT_EQ(f.y(2)[2 * k], expected * std::cos(0.3 * k));
            ASSERT_EQ(f.y(2)[2 * k + 1], expected * std::sin(0.3 * k));
            ASSERT_EQ(f.y(0)[k], 0.3 * k);
        }
    }
    EXPECT_EQ(expected, -0.45);
    // Below zero: thruster 1 at 0.3 rad pushes against its angle.
    EXPECT_LT(f.y(2)[2], 0.0);
    EXPECT_LT(f.y(2)[3], 0.0);
    // The states keep the last outputs.
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(f.sl.discStates[k], f.y(0)[k]);
        EXPECT_EQ(f.sl.discStates[8 + k], f.y(1)[k]);
    }
    for (int i = 0; i < 16; ++i) EXPECT_EQ(f.sl.discStates[16 + i], f.y(2)[i]);
}

// Input 0 is declared and never read: the same hits with and without it
// give the same outputs and states, bit for bit.
TEST(Ferrant, InputZeroChangesNothing) {
    Ferrant quiet, noisy;
    std::srand(7);
    for (int h = 0; h < 30; ++h) {
        for (int k = 0; k < 8; ++k) {
            quiet.u(1)[k] = noisy.u(1)[k] = std::rand() / double(RAND_MAX) * 6.0 - 3.0;
            quiet.u(2)[k] = noisy.u(2)[k] = std::rand() / double(RAND_MAX) * 2.0 - 1.0;
        }
        for (int i = 0; i < 3; ++i) noisy.u(0)[i] = 1e6 * (h + i + 1);
        quiet.hit();
        noisy.hit();
        for (int p = 0; p < 3; ++p)
            ASSERT_EQ(std::memcmp(quiet.y(p), noisy.y(p), quiet.sl.outputs[p].size() * sizeof(double)), 0) << "hit " << h;
        ASSERT_EQ(std::memcmp(quiet.sl.discStates.data(), noisy.sl.discStates.data(), 32 * sizeof(double)), 0)
            << "hit " << h;
    }
}

// 200 hits of random angles and demands against the committed table.
TEST(Ferrant, MatchesTheReferenceTable) {
    std::ifstream in(FERRANT_TABLE);
    ASSERT_TRUE(in) << FERRANT_TABLE;
    Ferrant f;
    auto readRow = [&](const char* name, std::vector<double>* values, size_t n) {
        std::string line, tag;
        ASSERT_TRUE(std::getline(in, line));
        std::istringstream row(line);
        row >> tag;
        ASSERT_EQ(tag, name);
        values->clear();
        std::string v;
        while (row >> v) values->push_back(std::strtod(v.c_str(), nullptr));
        ASSERT_EQ(values->size(), n);
    };
    int hits = 0;
    std::string line;
    while (std::getline(in, line) && line.rfind("hit ", 0) == 0) {
        std::vector<double> u1, u2, y1, y2;
        readRow("u1", &u1, 8);
        readRow("u2", &u2, 8);
        readRow("y1", &y1, 8);
        readRow("y2", &y2, 16);
        ASSERT_TRUE(std::getline(in, line));
        ASSERT_EQ(line, "end");
        for (int k = 0; k < 8; ++k) {
            f.u(1)[k] = u1[k];
            f.u(2)[k] = u2[k];
        }
        f.hit();
        for (int k = 0; k < 8; ++k) {
            ASSERT_NEAR(f.y(1)[k], y1[k], 1e-12) << "hit " << hits << " thruster " << k;
            ASSERT_EQ(f.y(0)[k], u1[k]);
        }
        for (int i = 0; i < 16; ++i) ASSERT_NEAR(f.y(2)[i], y2[i], 1e-12) << "hit " << hits << " component " << i;
        ++hits;
    }
    EXPECT_EQ(hits, 200);
}

// A data type proposed for a port types that port, and only that one.
TEST(Ferrant, ProposedDataTypeTypesTheNamedPort) {
    const struct {
        bool input;
        int port;
    } cases[] = {{true, 2}, {true, 1}, {true, 0}, {false, 1}, {false, 2}, {false, 0}};
    for (const auto& c : cases) {
        Ferrant f;
        ASSERT_EQ(SimulinkStandinProposeDataType(&f.sl, c.input, c.port, SS_SINGLE), 0) << f.sl.error;
        const MexPortInfo* ports = c.input ? f.sl.S.inputs : f.sl.S.outputs;
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(ports[p].dataType, p == c.port ? SS_SINGLE : SS_DOUBLE)
                << (c.input ? "input " : "output ") << c.port << " proposed, port " << p;
    }
}

// The dimension methods hand proposals to the setter: an agreeing one is
// taken, a disagreeing one is refused and reported.
TEST(Ferrant, DimensionProposalsGoToTheSetter) {
    Ferrant f;
    EXPECT_EQ(SimulinkStandinProposeDimensions(&f.sl, true, 1, 8, 1, nullptr), 0) << f.sl.error;
    EXPECT_EQ(SimulinkStandinProposeDimensions(&f.sl, true, 1, 4, 1, nullptr), 1);
    EXPECT_NE(f.sl.error.find("Error in S-function 'ferrant': proposed port dimensions disagree"), std::string::npos)
        << f.sl.error;
    EXPECT_EQ(f.sl.S.inputs[1].width, 8);
    Ferrant g;
    const int dims[2] = {4, 4};
    EXPECT_EQ(SimulinkStandinProposeDimensions(&g.sl, false, 2, 16, 2, dims), 1);
    EXPECT_EQ(g.sl.S.outputs[2].numDims, 1);
    Ferrant h;
    EXPECT_EQ(SimulinkStandinProposeFrameData(&h.sl, 2, FRAME_YES), 0) << h.sl.error;
    EXPECT_EQ(h.sl.S.inputs[2].frameData, FRAME_YES);
    EXPECT_EQ(h.sl.S.inputs[1].frameData, FRAME_NO);
}

}  // namespace
