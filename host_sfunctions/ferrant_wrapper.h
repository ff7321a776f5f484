// ferrant's computation functions: the thrust rate limit of the rig's eight
// azimuth thrusters on plain arrays of doubles (no Simulink needed).
//   u0  3   declared, not read       y0  8   the angles, u1 passed through
//   u1  8   azimuth angles (rad)     y1  8   rate-limited thrust magnitudes
//   u2  8   demanded magnitudes      y2  16  X of thruster k+1 at 2k, Y at 2k+1
//   xD  32  the last y0 (0..7), y1 (8..15) and y2 (16..31)
#pragma once

extern "C" {

// The magnitude each step may move by, per thruster (all eight 0.1).
extern const double ferrant_RateLimit[8];

// For each thruster: d = u2[k] - y1[k] against y1's content before the call
// (the previous call's magnitude); |d| > limit steps from xD[8 + k] by the
// limit towards the demand, anything else (NaN too) takes u2[k]; y0 = u1;
// y2 = y1 times cos and sin of u1. Magnitudes are not clamped at 0.
void ferrant_Outputs_wrapper(const double* u0, const double* u1, const double* u2, double* y0, double* y1,
                             double* y2, const double* xD);

// After the same hit's outputs: xD[0..7] = y0, xD[8..15] = y1, xD[16..31] = y2.
void ferrant_Update_wrapper(const double* u0, const double* u1, const double* u2, const double* y0,
                            const double* y1, const double* y2, double* xD);

}  // extern "C"
