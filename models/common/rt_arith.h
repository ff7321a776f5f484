// The arithmetic the rig models' generated code is written in: sign, limit,
// remainder and the azimuth wrap, on doubles, as every rig model defines them.
#pragma once
#include "rtwtypes.h"

// 1 above 0, -1 below 0, 0 otherwise (0 and NaN).
real_T rt_sgn(real_T x);
// hi from hi up, lo from lo down, else x (the upper limit is tested first;
// NaN passes).
real_T rt_sat(real_T x, real_T lo, real_T hi);
// The remainder of a / b truncated toward zero: NaN for b = 0 (and for an
// infinite a); a - fix(a / b) b for a whole b; else 0 when a / b lies within
// eps |a / b| of a whole number, or (a / b - fix(a / b)) b.
real_T rt_rem(real_T a, real_T b);
// An angle in degrees wrapped with half-turn h and full turn f as the models
// wrap azimuths: rem(x + s, f) - s with s = h sgn(x). For (180, 360) the
// result lies in [-180, 180]; 180 gives -180 and -180 gives 180.
real_T rt_wrap(real_T x, real_T h, real_T f);
