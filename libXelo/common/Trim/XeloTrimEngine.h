// The trim engine: relaxed Newton steps on the paused model, linearised by
// central differences and solved in the least-squares sense through the
// singular value decomposition, until the held derivatives and outputs
// reach their targets; then its checks, the modal analysis and the reports.
#pragma once
#include <cstdint>
#include <cstdio>

// Runs one trim of the trim tables' problem. 0 (single trim: every check
// passed; series: converged), 5 (a report cannot be created), 12
// (memory), 13 (the series' configuration unreadable), 34 (the problem's
// structure, a failed decomposition, a modal state missing or found twice,
// or no convergence). inputs is the model's trim input vector; states is
// left at the last accepted point.
int VeTrim(int nIn, double* inputs, const uint8_t* inFreeze, const double* inPerturb, char* const* inNames, int nSt,
           double* states, const uint8_t* stFreeze, const double* stPerturb, char* const* stNames,
           const double* derivTargets, const uint8_t* derivFloat, int nOut, const double* outTargets,
           const uint8_t* outHeld, char* const* outNames, const char* systemName, uint8_t modal);

// One trim step from (inputs, states): the Jacobian by VeLin, the correction
// from J dx = b, the proposed point and its norm. 0, 12 or 34 after its
// error.
int VeTrimCompute(int nIn, const double* inputs, const double* inPerturb, const uint8_t* inFreeze,
                  char* const* inNames, const double* inRelax, int nSt, const double* states, const double* stPerturb,
                  const uint8_t* stFreeze, char* const* stNames, const double* stRelax, const double* derivTargets,
                  const uint8_t* derivFloat, int nOut, const double* outTargets, const uint8_t* outHeld,
                  char* const* outNames, double* propInputs, double* propStates, double* propDerivs,
                  double* propOutputs, int* equations, int* unknowns, int* rank, const char* systemName,
                  double* norm, FILE* stepReport, int step);

// The Jacobian blocks A (held derivatives by free states), B (by free
// inputs), C (held outputs by free states) and D (by free inputs), by
// central differences of each variable's whole perturbation. 0, or 12.
int VeLin(int nIn, const double* inputs, const double* inPerturb, const uint8_t* inFreeze, int nSt,
          const double* states, const double* stPerturb, const uint8_t* stFreeze, const uint8_t* derivFloat, int nOut,
          const uint8_t* outHeld, double** A, double** B, double** C, double** D, FILE* stepReport);
