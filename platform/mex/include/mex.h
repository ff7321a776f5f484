// The MATLAB array and MEX services that host-side S-functions call: the mx
// functions of libmx and the mex functions of libmex. On Linux both live in
// one shared library beside the Simulink stand-in (libmex.so); on Windows the
// S-function DLLs import them from libmx.dll and libmex.dll. The S-function
// libraries leave every name here undefined and take it from the process.
#pragma once
#include <cstddef>

extern "C" {

// A MATLAB array: a real or complex matrix of doubles (the only class the
// S-functions here are given).
struct mxArray;

typedef size_t mwSize;

enum mxClassID {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS = 1,
    mxSTRUCT_CLASS = 2,
    mxLOGICAL_CLASS = 3,
    mxCHAR_CLASS = 4,
    mxVOID_CLASS = 5,
    mxDOUBLE_CLASS = 6,
    mxSINGLE_CLASS = 7,
    mxINT8_CLASS = 8,
    mxUINT8_CLASS = 9,
    mxINT16_CLASS = 10,
    mxUINT16_CLASS = 11,
    mxINT32_CLASS = 12,
    mxUINT32_CLASS = 13,
    mxINT64_CLASS = 14,
    mxUINT64_CLASS = 15,
    mxFUNCTION_CLASS = 16,
};

enum mxComplexity { mxREAL = 0, mxCOMPLEX = 1 };

// ---- libmx ----

// n elements of size bytes, zeroed; released when the stand-in releases the
// simulation. Inside a method call a failure ends the call as mexErrMsgTxt
// does; outside one it returns null.
void* mxCalloc(size_t n, size_t size);
// A new m x n double matrix of zeros (with a zero imaginary part for
// mxCOMPLEX); ends the call (or returns null outside one) when out of memory.
mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity);
// The array's class; mxUNKNOWN_CLASS for a null array.
mxClassID mxGetClassID(const mxArray* pa);
// Rows and columns; 0 for a null array.
mwSize mxGetM(const mxArray* pa);
mwSize mxGetN(const mxArray* pa);
// The real part, column after column; null for a null or empty array.
double* mxGetPr(const mxArray* pa);
// True for an array with an imaginary part.
bool mxIsComplex(const mxArray* pa);
// True for a numeric class (double, single, integers).
bool mxIsNumeric(const mxArray* pa);

// ---- libmex ----

// Formats as printf does and writes the text to the command window (the
// stand-in captures it); returns the number of characters written.
int mexPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes "Warning: <text>" and a line end to the command window and goes on.
void mexWarnMsgTxt(const char* text);
// Ends the method call under way: the text is kept for the caller (the
// stand-in reports it) and control never returns to the S-function.
[[noreturn]] void mexErrMsgTxt(const char* text);

// The entry point of every MEX file.
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

}  // extern "C"
