// Fuzz target: the host computer's S-functions (ferrant, Q7) as Simulink
// runs them, through the Simulink stand-in and the project's MEX layer: the
// block's dialog parameters (how many, their values) through the
// declaration and its checks, then a few sample hits on the input signals
// the input gives (NaN, infinities and huge values included), with the
// stand-in's guard words after every output; and the form of the MEX call
// itself (output count, argument count, the method-code array's shape,
// complexity and value). A hit that writes past an output, or any crash,
// is a fault; a refusal the S-function or the stand-in reports is not.
//
// Input: the S-function (bit 0) and what to fuzz (bit 1: the call's form);
// for the simulation, the number of dialog parameters (modulo 4) and for
// each its length (modulo 8) and doubles, the number of hits (modulo 5),
// then the input signals' doubles, hit after hit; for the call's form, the
// output count (modulo 5, less 2), the argument count (modulo 3), the
// array's rows and columns (modulo 3), whether it is complex, and its value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mex.h"
#include "mex_host.h"
#include "simulink_standin.h"
#include "xelo_fuzz_input.h"

namespace {

using xelofuzz::InputReader;

SimulinkStandin gBlocks[2];

void Simulate(SimulinkStandin* sl, InputReader& in) {
    sl->parameters.assign(in.Byte() % 4, {});
    for (auto& p : sl->parameters) {
        p.resize(in.Byte() % 8);
        for (double& v : p) v = in.Double();
    }
    if (SimulinkStandinInitialize(sl) != 0) return;  // refused: reported as Simulink reports it
    const int hits = in.Byte() % 5;
    for (int h = 0; h < hits; h++) {
        for (auto& port : sl->inputs)
            for (double& v : port) v = in.Double();
        if (SimulinkStandinHit(sl) != 0 && sl->error.find("wrote past the end") != std::string::npos) {
            fprintf(stderr, "fuzz: %s\n", sl->error.c_str());
            abort();
        }
    }
    SimulinkStandinCall(sl, MEX_METHOD_TERMINATE);
}

// One MEX call of the form the input gives, on a block just reset. Simulink
// calls nothing but the sizes on a block that is not declared: a method
// code of any other method is made the sizes'.
void CallForm(SimulinkStandin* sl, InputReader& in) {
    const int nlhs = int(in.Byte() % 5) - 2;
    const int nrhs = in.Byte() % 3;
    const mwSize m = in.Byte() % 3, n = in.Byte() % 3;
    const bool complex = in.Byte() & 1;
    double value = in.Double();
    if (value >= double(MEX_METHOD_FIRST) && value <= double(MEX_METHOD_LAST) && value == std::floor(value))
        value = MEX_METHOD_INITIALIZE_SIZES;
    sl->parameters.clear();
    SimulinkStandinDeclare(sl);  // a fresh SimStruct
    mxArray* code = mxCreateDoubleMatrix(m, n, complex ? mxCOMPLEX : mxREAL);
    if (code && m * n > 0) *mxGetPr(code) = value;
    mxArray* plhs[1] = {reinterpret_cast<mxArray*>(&sl->S)};
    const mxArray* prhs[2] = {code, code};
    XeloMexCall(sl->entry, nlhs, plhs, nrhs, prhs);
    XeloMexDestroyArray(code);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    XeloMexSetEcho(0);
    if (SimulinkStandinLoad(&gBlocks[0], FERRANT_LIBRARY) != 0 || SimulinkStandinLoad(&gBlocks[1], Q7_LIBRARY) != 0) {
        fprintf(stderr, "fuzz: %s%s\n", gBlocks[0].error.c_str(), gBlocks[1].error.c_str());
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader in{data, size, 0};
    const uint8_t what = in.Byte();
    SimulinkStandin* sl = &gBlocks[what & 1];
    if (what & 2)
        CallForm(sl, in);
    else
        Simulate(sl, in);
    return 0;
}
