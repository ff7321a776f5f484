// The unconstrained-MPC model's thrust-allocation block: every step a
// quadratic programme of 57 variables (the X and Y thrust of the eight
// thrusters over three prediction steps, and nine slacks) with 9 equalities
// and 144 inequalities, solved by QL0001; outputs each thruster's azimuth and
// magnitude and the 48 thrust components, which become the block's states.
#pragma once
#include "rtwtypes.h"

// The problem data, process-wide, zero at program start and written by matr:
// H (58 x 58 by columns, the Cholesky factor R of the Hessian: QL0001 reads
// its upper triangle), A (154 x 58 by columns), b (154) and Q7 (57 x 57 by
// rows, the matrix of the linear term). Row and column 57 of H and of A's
// columns, row 153 of A and b[153] are never written (the solver stores its
// tolerance in H(57, 57) when it finds it 0).
extern real_T H[58 * 58];
extern real_T A[154 * 58];
extern real_T b[154];
extern real_T Q7[57 * 57];

// Writes H, A, b and Q7 for the demand (X force u0, Y force u1, N moment u2):
// every entry of their leading 57 x 57, 153 x 57, 153 and 57 x 57 blocks;
// only b[0] to b[8] depend on the demand.
void matr(real_T u0, real_T u1, real_T u2);

// The block's outputs: builds the step's programme from the demand u (3) and
// the states xD (56), solves it, and writes y0 (8 azimuths, radians, atan2 of
// the step-0 Fy and Fx), y1 (8 magnitudes) and y2 (the 48 thrust
// components), from the solution as the solver leaves it whatever its
// IFAIL (one warning per run of steps it reports failed). When the demand or
// the solution is not finite, y0, y1 and y2 keep the previous step's values,
// the next update keeps the states, and one warning is printed per run of
// such steps.
void mpc_unconstrained_Outputs_wrapper(const real_T* u, real_T* y0, real_T* y1, real_T* y2, const real_T* xD);

// The block's update after the same step's outputs: xD[0..47] = y2 and
// xD[48..55] = 0; after an outputs call that held, the states are kept.
// u, y0 and y1 are not used.
void mpc_unconstrained_Update_wrapper(const real_T* u, const real_T* y0, const real_T* y1, const real_T* y2,
                                      real_T* xD);

// True while the solver keeps failing (from a failed outputs call, or one that
// held, to the next one that solves).
bool mpc_unconstrained_failing(void);

// True when the last outputs call held the outputs (a value not finite).
bool mpc_unconstrained_held(void);
