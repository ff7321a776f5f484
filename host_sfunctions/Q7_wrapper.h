// Q7's computation function: prints the constant table M and outputs its
// first 16 values as a 4 x 4 matrix signal (no Simulink needed).
#pragma once

extern "C" {

// The constant table: 5 rows of 5, row by row.
extern const double Q7_M[25];

// Prints the 25 values of M row by row, each with "\n %e" through mexPrintf,
// and writes M's first 16 values in row order into y0[0..15].
void Q7_Outputs_wrapper(double* y0);

}  // extern "C"
