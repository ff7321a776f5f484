// The MEX entry point's glue and the stand-in's reports: refused calls end
// in mexErrMsgTxt with a clear text and leave the process able to simulate;
// mexErrMsgTxt never returns into the S-function; wrong dialog parameter
// counts, refused port counts, error statuses and writes past an output are
// reported as Simulink reports them.
#include <gtest/gtest.h>

#include <string>

#include "simulink_standin.h"

namespace {

// The first two tests run the same checks on both block libraries, since both sources end by
// including the same glue. Expected texts are built from sl.name, so one comparison serves either
// block.
const char* const kLibraries[] = {FERRANT_LIBRARY, Q7_LIBRARY};

// Calls the library's entry point with the given arguments; the error text,
// or "" when it returned.
std::string Call(SimulinkStandin* sl, int nlhs, mxArray** plhs, int nrhs, const mxArray** prhs) {
    // XeloMexCall gives 0 when the entry point returned and nonzero when the call ended in an
    // error, whose text is copied into the returned string.
    return XeloMexCall(sl->entry, nlhs, plhs, nrhs, prhs) == 0 ? std::string() : std::string(XeloMexErrorText());
}

mxArray* Scalar(double v) {
    mxArray* a = mxCreateDoubleMatrix(1, 1, mxREAL);
    *mxGetPr(a) = v;
    return a;
}

TEST(Glue, RefusesCallsThatAreNotSimulinksAndStaysUsable) {
    for (const char* path : kLibraries) {
        SimulinkStandin sl;
        ASSERT_EQ(SimulinkStandinLoad(&sl, path), 0) << sl.error;
        ASSERT_EQ(SimulinkStandinDeclare(&sl), 0) << sl.error;
        const std::string name = sl.name + ": ";
        // The SimStruct travels in plhs[0] disguised as an mxArray pointer, and nlhs = -1 marks a
        // call as coming from Simulink. The refused calls below vary this one accepted form.
        mxArray* ss[1] = {reinterpret_cast<mxArray*>(&sl.S)};
        mxArray* none[1] = {nullptr};
        const mxArray* sizes[1] = {Scalar(MEX_METHOD_INITIALIZE_SIZES)};
        const mxArray* complexCode[1] = {mxCreateDoubleMatrix(1, 1, mxCOMPLEX)};
        const mxArray* wide[1] = {mxCreateDoubleMatrix(1, 2, mxREAL)};
        // Each row spoils one part of the call and keeps the rest valid, so the text shows which
        // check refused it. The last two rows pass real arrays that are no method code: one
        // complex, one 1 x 2.
        const struct {
            int nlhs;
            mxArray** plhs;
            int nrhs;
            const mxArray** prhs;
            const char* text;
        } refused[] = {
            {0, ss, 1, sizes, "cannot be called from MATLAB"},
            {1, ss, 1, sizes, "cannot be called from MATLAB"},
            {-1, nullptr, 1, sizes, "called without a SimStruct"},
            {-1, none, 1, sizes, "called without a SimStruct"},
            {-1, ss, 0, sizes, "called without a method code"},
            {-1, ss, 1, nullptr, "called without a method code"},
            {-1, ss, 1, complexCode, "called without a method code"},
            {-1, ss, 1, wide, "called without a method code"},
        };
        for (const auto& r : refused) {
            const std::string text = Call(&sl, r.nlhs, r.plhs, r.nrhs, r.prhs);
            // rfind with start 0 can match only at the beginning, so 0 means the text starts with
            // the block's name.
            EXPECT_EQ(text.rfind(name, 0), 0u) << text;
            EXPECT_NE(text.find(r.text), std::string::npos) << text;
        }
        // 100 and 143 lie just outside the range; 101.5 lies inside it but is not whole; 1e300
        // does not fit an int, so the code has to be checked as a double before any conversion.
        for (double code : {0.0, 100.0, 143.0, 101.5, -101.0, 1e300}) {
            const mxArray* prhs[1] = {Scalar(code)};
            EXPECT_EQ(Call(&sl, -1, ss, 1, prhs), name + "method code outside 101 to 142") << code;
        }
        // Only the copy's size is altered: sl.S must stay intact for the calls that follow. The
        // method code is valid, so the size alone causes the refusal.
        SimStruct other = sl.S;
        other.structSize -= 8;
        mxArray* foreign[1] = {reinterpret_cast<mxArray*>(&other)};
        EXPECT_EQ(Call(&sl, -1, foreign, 1, sizes), name + "the SimStruct passed is not one of this build");
        // A code in range without a method does nothing.
        for (int code : {int(MEX_METHOD_DERIVATIVES), int(MEX_METHOD_ZERO_CROSSINGS), 134, int(MEX_METHOD_LAST)}) {
            const mxArray* prhs[1] = {Scalar(code)};
            EXPECT_EQ(Call(&sl, -1, ss, 1, prhs), "") << code;
        }
        // After all that the block still simulates.
        ASSERT_EQ(SimulinkStandinInitialize(&sl), 0) << sl.error;
        ASSERT_EQ(SimulinkStandinHit(&sl), 0) << sl.error;
        SimulinkStandinUnload(&sl);
    }
}

TEST(Glue, OneDialogParameterLeavesEverythingUndeclaredAndIsReported) {
    for (const char* path : kLibraries) {
        SimulinkStandin sl;
        sl.parameters.push_back({1.0});
        ASSERT_EQ(SimulinkStandinLoad(&sl, path), 0) << sl.error;
        ASSERT_EQ(SimulinkStandinDeclare(&sl), 1);
        EXPECT_EQ(sl.error, "Error in S-function '" + sl.name +
                                "': S-function parameter count mismatch: the block has 1, the S-function expects 0");
        const SimStruct& S = sl.S;
        // The S-function's own parameter count is left out of this list because mdlInitializeSizes
        // sets it to 0 before comparing it with the block's 1 and returning.
        for (int count : {S.sizes.numContStates, S.sizes.numDiscStates, S.sizes.numInputPorts, S.sizes.numOutputPorts,
                          S.sizes.numSampleTimes, S.sizes.numRWork, S.sizes.numIWork, S.sizes.numPWork,
                          S.sizes.numModes, S.sizes.numNonsampledZCs})
            EXPECT_EQ(count, MEX_NOT_DECLARED) << sl.name;
        EXPECT_EQ(S.sizes.options, 0u);
        SimulinkStandinUnload(&sl);
    }
}

TEST(Glue, RefusedPortCountsEndTheDeclarationAndAreReported) {
    // ferrant asks for 3 inputs, so a limit of 2 stops it there. Q7 asks for 0 inputs, which a
    // limit of 0 allows, and is refused at its 1 output.
    const struct {
        const char* path;
        int limit;
        const char* text;
    } cases[] = {
        {FERRANT_LIBRARY, 2, "its input ports were not declared"},
        {Q7_LIBRARY, 0, "its output ports were not declared"},
    };
    for (const auto& c : cases) {
        SimulinkStandin sl;
        sl.portLimit = c.limit;
        ASSERT_EQ(SimulinkStandinLoad(&sl, c.path), 0) << sl.error;
        EXPECT_EQ(SimulinkStandinDeclare(&sl), 1);
        EXPECT_EQ(sl.error, "Error in S-function '" + sl.name + "': " + c.text);
        // Sample times and options are set after the ports, so their untouched values show that
        // the method returned at the refusal.
        EXPECT_EQ(sl.S.sizes.numSampleTimes, MEX_NOT_DECLARED);
        EXPECT_EQ(sl.S.sizes.options, 0u);
        SimulinkStandinUnload(&sl);
    }
}

// The faulty test S-function: mode 1 ends in mexErrMsgTxt, 2 overruns its
// output, 3 sets the error status, 4 warns and prints.
TEST(Glue, ErrorsDuringAHitAreReportedAndNeverReturnIntoTheSFunction) {
    const struct {
        double mode;
        const char* error;
    } cases[] = {
        {1, "Error in S-function 'faulty': faulty: stopped in mdlOutputs"},
        {2, "Error in S-function 'faulty': wrote past the end of output port 0"},
        {3, "Error in S-function 'faulty': faulty: error status set"},
    };
    for (const auto& c : cases) {
        SimulinkStandin sl;
        sl.parameters.push_back({c.mode});
        ASSERT_EQ(SimulinkStandinLoad(&sl, FAULTY_LIBRARY), 0) << sl.error;
        ASSERT_EQ(SimulinkStandinInitialize(&sl), 0) << sl.error;
        // In mode 2 the output is 2 wide, so y[2] lands in the guard words kept behind the port's
        // values, which is how the overrun shows.
        EXPECT_EQ(SimulinkStandinHit(&sl), 1);
        EXPECT_EQ(sl.error, c.error);
        // Mode 1 has writes to xD[0] and y[0] placed after mexErrMsgTxt, so a changed state here
        // or 99 in the output would betray a return.
        EXPECT_EQ(sl.discStates[0], 0.0);  // mexErrMsgTxt did not come back
        EXPECT_NE(sl.outputs[0][0], 99.0);
        SimulinkStandinUnload(&sl);
    }
    SimulinkStandin sl;
    sl.parameters.push_back({4});
    ASSERT_EQ(SimulinkStandinLoad(&sl, FAULTY_LIBRARY), 0) << sl.error;
    ASSERT_EQ(SimulinkStandinInitialize(&sl), 0) << sl.error;
    ASSERT_EQ(SimulinkStandinHit(&sl), 0) << sl.error;
    // The warning gains a prefix and a line end, the mexPrintf text is kept as printed, and both
    // stand in call order. Neither makes the hit fail.
    EXPECT_EQ(sl.text, "Warning: careful\nvalue 42\n");
    EXPECT_EQ(sl.outputs[0][0], 7.0);
    SimulinkStandinUnload(&sl);
}

}  // namespace
