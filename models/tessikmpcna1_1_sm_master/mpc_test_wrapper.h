// The MPC test model's controller block: every step a quadratic programme of
// 4 variables and 8 constraints from the block's inputs, discrete states and
// 16 parameters, solved by QL0001; outputs angle, magnitude and x0, x1.
#pragma once
#include "c2f.h"
#include "rtwtypes.h"

extern "C" {

// Builds and solves the step's programme: C from p0..p15 (column j holds
// p(4j)..p(4j+3); only its upper triangle, the Cholesky factor R of the
// Hessian R'R, reaches the solver), d = u, |x0 - xD0| <= 1, |x1 - xD1| <= 1,
// |x2|, |x3| <= 1, bounds +-10. Writes y0 = atan2(x1, x0), y1 = sqrt(x0^2 +
// x1^2), y2 = x0, y3 = x1, from X whatever IFAIL says; a reported failure
// (IFAIL not 0) is warned of once per run of failing steps. Only when u or X
// is not finite is y left as it was (the previous step's outputs) and the
// states held at the next update, with one warning per run of such steps.
// The parameter widths are not used.
void mpc_test_Outputs_wrapper(const real_T* u, real_T* y, const real_T* xD, const real_T* p0, int_T p_width0,
                              const real_T* p1, int_T p_width1, const real_T* p2, int_T p_width2,
                              const real_T* p3, int_T p_width3, const real_T* p4, int_T p_width4,
                              const real_T* p5, int_T p_width5, const real_T* p6, int_T p_width6,
                              const real_T* p7, int_T p_width7, const real_T* p8, int_T p_width8,
                              const real_T* p9, int_T p_width9, const real_T* p10, int_T p_width10,
                              const real_T* p11, int_T p_width11, const real_T* p12, int_T p_width12,
                              const real_T* p13, int_T p_width13, const real_T* p14, int_T p_width14,
                              const real_T* p15, int_T p_width15);

// The update after the same step's outputs: xD0 = y2, xD1 = y3; when the
// last outputs call held its outputs (u or X not finite), the states are kept. u and the parameters are
// not used.
void mpc_test_Update_wrapper(const real_T* u, const real_T* y, real_T* xD, const real_T* p0, int_T p_width0,
                             const real_T* p1, int_T p_width1, const real_T* p2, int_T p_width2,
                             const real_T* p3, int_T p_width3, const real_T* p4, int_T p_width4,
                             const real_T* p5, int_T p_width5, const real_T* p6, int_T p_width6,
                             const real_T* p7, int_T p_width7, const real_T* p8, int_T p_width8,
                             const real_T* p9, int_T p_width9, const real_T* p10, int_T p_width10,
                             const real_T* p11, int_T p_width11, const real_T* p12, int_T p_width12,
                             const real_T* p13, int_T p_width13, const real_T* p14, int_T p_width14,
                             const real_T* p15, int_T p_width15);

}  // extern "C"
