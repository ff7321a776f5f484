// The rig models' arithmetic (sign, limit, remainder, wrap), shared by every
// rig model's generated code.
#include "rt_arith.h"

#include <cfloat>
#include <cmath>

real_T rt_sgn(real_T x) {
    if (x > 0.0) return 1.0;
    if (x < 0.0) return -1.0;
    return 0.0;
}

real_T rt_sat(real_T x, real_T lo, real_T hi) {
    if (x >= hi) return hi;
    if (x <= lo) return lo;
    return x;
}

real_T rt_rem(real_T a, real_T b) {
    if (b == 0.0 || std::isnan(a) || std::isnan(b)) return NAN;
    if (std::trunc(b) == b) return a - std::trunc(a / b) * b;
    const real_T q = a / b;
    if (std::fabs(q - std::round(q)) <= DBL_EPSILON * std::fabs(q)) return 0.0;
    return (q - std::trunc(q)) * b;
}

real_T rt_wrap(real_T x, real_T h, real_T f) {
    const real_T s = h * rt_sgn(x);
    return rt_rem(x + s, f) - s;
}
