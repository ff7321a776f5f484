// Emulated mx arrays of the generated code. A block parameter is a record in
// the model's parameter vector: the number of rows, the number of columns,
// then rows x columns values, column after column, all doubles. A text
// parameter holds the character codes. The mx functions of S-function code
// read those records; rt_mxCreateString makes a record of a text.
#pragma once
#include <cstddef>

#include "rtwtypes.h"

// An emulated mx array: the address of its record.
struct mxArray;

// Views a record of the parameter vector as an mx array.
static inline const mxArray* rt_mxFromRecord(const real_T* record) {
    return reinterpret_cast<const mxArray*>(record);
}

int_T rt_mxGetM(const mxArray* pm);
int_T rt_mxGetN(const mxArray* pm);
int_T rt_mxGetNumberOfElements(const mxArray* pm);
real_T* rt_mxGetPr(const mxArray* pm);
boolean_T rt_mxIsNumeric(const mxArray* pm);
boolean_T rt_mxIsComplex(const mxArray* pm);
boolean_T rt_mxIsChar(const mxArray* pm);
boolean_T rt_mxIsEmpty(const mxArray* pm);
// Copies the record's character codes as a NUL-ended text of at most len - 1
// characters. 0, or 1 when the text was cut (the buffer then holds the cut text).
int_T rt_mxGetString(const mxArray* pm, char_T* buf, int_T len);
// A new 1 x n record of the text's character codes; null when out of memory.
// Free it with rt_mxDestroyArray.
mxArray* rt_mxCreateString(const char_T* text);
void rt_mxDestroyArray(mxArray* pm);

// The names S-function code uses.
static inline int_T mxGetM(const mxArray* pm) { return rt_mxGetM(pm); }
static inline int_T mxGetN(const mxArray* pm) { return rt_mxGetN(pm); }
static inline int_T mxGetNumberOfElements(const mxArray* pm) { return rt_mxGetNumberOfElements(pm); }
static inline real_T* mxGetPr(const mxArray* pm) { return rt_mxGetPr(pm); }
static inline boolean_T mxIsNumeric(const mxArray* pm) { return rt_mxIsNumeric(pm); }
static inline boolean_T mxIsComplex(const mxArray* pm) { return rt_mxIsComplex(pm); }
static inline int_T mxGetString(const mxArray* pm, char_T* buf, int_T len) { return rt_mxGetString(pm, buf, len); }
