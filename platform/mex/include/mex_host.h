// What the Simulink stand-in needs of the MEX library beyond the mx and mex
// functions: calling an S-function's entry point so that mexErrMsgTxt can end
// the call, the text the S-function printed, and releasing the arrays and
// memory a simulation made. Linux only (the Windows DLLs never see it).
#pragma once
#include <cstddef>

#include "mex.h"

extern "C" {

typedef void (*XeloMexFunction)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// Calls fn; 0 when it returned, 1 when it ended in mexErrMsgTxt (the text is
// then XeloMexErrorText()). Calls may nest; one thread at a time.
int XeloMexCall(XeloMexFunction fn, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
// The text of the last mexErrMsgTxt ("" before the first).
const char* XeloMexErrorText();
// Everything printed (mexPrintf, mexWarnMsgTxt) since the last clear; its
// length in *length when length is not null.
const char* XeloMexOutput(size_t* length);
void XeloMexClearOutput();
// With echo on, printed text also goes to standard output as it comes.
void XeloMexSetEcho(int on);
// Frees one array of mxCreateDoubleMatrix (null or an unknown one: nothing).
void XeloMexDestroyArray(mxArray* pa);
// Frees every array and every block of mxCalloc still held, for every
// simulation of the process (at its end).
void XeloMexReleaseAll();

}  // extern "C"
