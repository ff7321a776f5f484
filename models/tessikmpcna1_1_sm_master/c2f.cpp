// The matrix-copy routine of the MPC blocks (a file of its own, so that a
// build can take its object without the blocks that print through the
// executive).
#include "c2f.h"

extern "C" void c2f(const double* src, double* dst, int rows, int columns) {
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < columns; ++j) dst[j * rows + i] = src[i * columns + j];
}
