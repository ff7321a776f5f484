// ferrant's computation functions: every magnitude follows its demand by at
// most the rate limit per hit; angles pass through; the force is split into
// X and Y components.
#include "ferrant_wrapper.h"

#include <cmath>

extern "C" {

const double ferrant_RateLimit[8] = {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1};

void ferrant_Outputs_wrapper(const double* /*u0*/, const double* u1, const double* u2, double* y0, double* y1,
                             double* y2, const double* xD) {
    for (int k = 0; k < 8; ++k) {
        const double d = u2[k] - y1[k];
        if (std::fabs(d) > ferrant_RateLimit[k])
            y1[k] = d >= 0.0 ? xD[8 + k] + ferrant_RateLimit[k] : xD[8 + k] - ferrant_RateLimit[k];
        else
            y1[k] = u2[k];  // within the limit, and a NaN difference
    }
    for (int k = 0; k < 8; ++k) y0[k] = u1[k];
    for (int k = 0; k < 8; ++k) {
        y2[2 * k] = y1[k] * std::cos(u1[k]);
        y2[2 * k + 1] = y1[k] * std::sin(u1[k]);
    }
}

void ferrant_Update_wrapper(const double* /*u0*/, const double* /*u1*/, const double* /*u2*/, const double* y0,
                            const double* y1, const double* y2, double* xD) {
    for (int k = 0; k < 8; ++k) {
        xD[k] = y0[k];
        xD[8 + k] = y1[k];
    }
    for (int i = 0; i < 16; ++i) xD[16 + i] = y2[i];
}

}  // extern "C"
