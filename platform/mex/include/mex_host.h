// What the Simulink stand-in needs of the MEX library beyond the mx and mex
// functions: calling an S-function's entry point so that mexErrMsgTxt can end
// the call, the text the S-function printed, and releasing the arrays and
// memory a simulation made. The S-functions never include it: on Windows
// libmex.dll and libmx.dll export these names for the stand-in only (the
// S-functions' import libraries hold just the names of libmex.def and
// libmx.def).
#pragma once
#include <cstddef>

#include "mex.h"

// The layer's own sources define XELO_MEX_LAYER: their definitions are then
// the DLLs' exports.
#if defined(_WIN32) && defined(XELO_MEX_LAYER)
#define XELO_MEX_HOST_API __declspec(dllexport)
#else
#define XELO_MEX_HOST_API
#endif

extern "C" {

typedef void (*XeloMexFunction)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// ---- libmex ----

// Calls fn; 0 when it returned, 1 when it ended in mexErrMsgTxt (the text is
// then XeloMexErrorText()). Calls may nest; one thread at a time.
XELO_MEX_HOST_API int XeloMexCall(XeloMexFunction fn, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
// Non-zero while a XeloMexCall is under way (mexErrMsgTxt can end it).
XELO_MEX_HOST_API int XeloMexCallUnderWay();
// The text of the last mexErrMsgTxt ("" before the first).
XELO_MEX_HOST_API const char* XeloMexErrorText();
// Everything printed (mexPrintf, mexWarnMsgTxt) since the last clear; its
// length in *length when length is not null.
XELO_MEX_HOST_API const char* XeloMexOutput(size_t* length);
XELO_MEX_HOST_API void XeloMexClearOutput();
// With echo on, printed text also goes to standard output as it comes.
XELO_MEX_HOST_API void XeloMexSetEcho(int on);

// ---- libmx ----

// Frees one array of mxCreateDoubleMatrix (null or an unknown one: nothing).
XELO_MEX_HOST_API void XeloMexDestroyArray(mxArray* pa);
// Frees every array and every block of mxCalloc still held, for every
// simulation of the process (at its end).
XELO_MEX_HOST_API void XeloMexReleaseAll();

}  // extern "C"
