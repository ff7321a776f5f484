// The non-finite constants of the generated code (IEEE 754): set once at
// program start, read by models and blocks.
#pragma once
#include "rtwtypes.h"

extern real_T rtInf;
extern real_T rtMinusInf;
extern real_T rtNaN;
extern real32_T rtInfF;
extern real32_T rtMinusInfF;
extern real32_T rtNaNF;

// Sets the constants for doubles of size bytes: 8 the double patterns, 4 the
// single-precision patterns (in the first word of each double as well).
// 0, or -1 for any other size (nothing set).
int rt_InitInfAndNaN(int size);

boolean_T rtIsInf(real_T value);
boolean_T rtIsNaN(real_T value);
