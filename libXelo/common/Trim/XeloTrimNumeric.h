// The trim engine's and the modal analysis's numerical toolbox: vectors and
// row-pointer matrices of doubles whose allocation failures are reported,
// the singular value decomposition svdcmp (Golub-Reinsch) and its
// back-substitution svbksb. Main thread only: svdcmp keeps its scratch
// values process-wide and is not reentrant.
#pragma once

// n doubles, not initialised (n = 0 gives a block of its own); null after
// "Allocation failure in VeDVector during Trim routine" (also for n < 0).
// Release with VeFreeDVector.
double* VeDVector(int n);
// Releases a vector (null accepted).
void VeFreeDVector(double* v);
// r rows of c doubles each, [row][column], not initialised (r or c of 0
// give a table or rows of their own); null after "Allocation failure in
// VeDMatrix during Trim routine", with whatever it took released.
double** VeDMatrix(int r, int c);
// Releases the r rows and the row table (null accepted; c is not used).
void VeFreeDMatrix(double** m, int r, int c);

// Decomposes the m x n matrix a (m >= n) as U W V^T: U replaces a, w gets
// the n singular values (none negative, unordered), v the n x n matrix V.
// 0; or 1 after its error message: m < n, an element not strictly between
// -1e99 and 1e99 (a unchanged in both), no working vector, or no
// convergence in 30 iterations (a, w and v left partly transformed).
int svdcmp(double** a, int m, int n, double* w, double** v);
// Solves A x = b from svdcmp's U (m x n), w and V, skipping every w[j] of
// 0.0 (the minimum-norm least-squares solution once the caller has zeroed
// the small ones). 0, or 1 when its working vector cannot be allocated.
int svbksb(double** u, const double* w, double** v, int m, int n, const double* b, double* x);
