// The modal analysis of a trimmed aircraft model: the nine modal states
// picked by name, their 9 x 9 state matrix by central differences, its
// eigenvalues and eigenvectors (EISPACK's ORTHES, ORTRAN and HQR2, no
// balancing) and the classification of the modes for the trim report file.
#pragma once
#include <cstdint>
#include <cstdio>

// The nine modal state names in the order of the index table.
extern const char* const VeModalStateNames[9];
// The quotient of the last complex division (cdiv).
extern double cdivr, cdivi;

int min1(int a, int b);
int max1(int a, int b);
double max2(double a, double b);

// Puts in index[k] the position, among the modal states found, of the state
// named VeModalStateNames[k] and clears both selection entries of every
// state so named. The number of modal states found; -1 (the index table
// then holds what was found so far) when a name is found twice, since the
// 9 x 9 matrix holds no tenth state.
int filterState(int nSt, uint8_t* selectColumns, uint8_t* selectRows, char* const* names, int32_t index[9]);
// The state matrix of the selected states about (inputs, states): entry
// [r][c] is the change of the r-th selected derivative per unit change of
// the c-th selected state, central differences of the state's whole
// perturbation. 0, or 12 after its error when a working vector cannot be
// allocated (the matrix is then untouched).
int VeModes(int nIn, const double* inputs, int nSt, const double* states, const double* perturbations,
            const uint8_t* selectColumns, const uint8_t* selectRows, int nOut, double** matrix, FILE* stepReport);
// (xr + i xi) / (yr + i yi) by Smith's method into cdivr and cdivi.
void cdiv(double xr, double xi, double yr, double yi);
// Reduces H (n x n) to upper Hessenberg form in place and accumulates the
// transformations into V; ort is a working vector of n doubles.
void orthes(int n, double* ort, double** H, double** V);
// Eigenvalues (wr, wi) and eigenvectors (into V, as columns) of the
// Hessenberg matrix H with the transformations V. 0; 1 when the QR
// iteration has not converged after 30 x n iterations (wr, wi and V then
// hold no result).
int hqr2(int n, double* ort, double** H, double** V, double* wr, double* wi);
// Scales each real eigenvector, and each complex pair's two columns
// together, to unit Euclidean norm.
void normalize(int n, double** vectors, const double* wi);
// The eigenvalues (wr, wi) and normalised eigenvectors (rows x eigenvalue
// positions) of the n x n matrix, which is left unchanged. 0; 12 after its
// error when memory runs out; 34 after its error when the QR iteration does
// not converge.
int eigenValVec(int n, double** matrix, double* wr, double* wi, double** vectors);
// Sorts the modes into short period, phugoid, Dutch roll, spiral and roll
// and writes them to the trim report file when the report switch is on
// and the file is open. Never fails.
void identifyVal(int n, const double* wr, const double* wi, double** vectors, const int32_t index[9], FILE* report);
