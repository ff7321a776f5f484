// Q7's computation function: the constant table to the command window and
// its first 16 values (rows 0 to 2 and the first of row 3) to the output,
// which Simulink reads column by column as the 4 x 4 matrix
// diag(B, B), B = [2.2664 0.2226; 0.2226 2.186].
#include "Q7_wrapper.h"

#include "mex.h"

extern "C" {

const double Q7_M[25] = {
    2.2664, 0.2226, 0, 0, 0.2226,
    2.186,  0,      0, 0, 0,
    2.2664, 0.2226, 0, 0, 0.2226,
    2.186,  0,      0, 0, 0,
    0,      0,      0, 0, 0,
};

void Q7_Outputs_wrapper(double* y0) {
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) mexPrintf("\n %e", Q7_M[5 * i + j]);
    for (int e = 0; e < 16; ++e) y0[e] = Q7_M[e];  // element 5i + j takes M(i, j)
}

}  // extern "C"
