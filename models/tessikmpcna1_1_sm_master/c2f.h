// The matrix-copy routine of the MPC blocks: a matrix stored by rows into
// the column order the QL0001 solver reads.
#pragma once

extern "C" {

// Copies a rows x columns matrix stored by rows, src[i * columns + j], into
// one stored by columns, dst[j * rows + i].
void c2f(const double* src, double* dst, int rows, int columns);

}  // extern "C"
