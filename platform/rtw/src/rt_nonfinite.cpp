// The non-finite constants: built from their bit patterns, so that they hold
// whatever the compiler's floating-point settings.
#include "rt_nonfinite.h"

#include <cmath>
#include <cstring>

real_T rtInf = 0.0;
real_T rtMinusInf = 0.0;
real_T rtNaN = 0.0;
real32_T rtInfF = 0.0f;
real32_T rtMinusInfF = 0.0f;
real32_T rtNaNF = 0.0f;

namespace {
real_T FromBits64(uint64_t b) {
    real_T d;
    memcpy(&d, &b, sizeof d);
    return d;
}
real32_T FromBits32(uint32_t b) {
    real32_T f;
    memcpy(&f, &b, sizeof f);
    return f;
}
// A double whose first (low) word holds a single-precision pattern.
real_T SingleInDouble(uint32_t b) {
    uint64_t w = b;
    return FromBits64(w);
}
}  // namespace

int rt_InitInfAndNaN(int size) {
    rtInfF = FromBits32(0x7F800000u);
    rtMinusInfF = FromBits32(0xFF800000u);
    rtNaNF = FromBits32(0x7FFFFFFFu);
    if (size == 8) {
        rtInf = FromBits64(0x7FF0000000000000ull);
        rtMinusInf = FromBits64(0xFFF0000000000000ull);
        rtNaN = FromBits64(0x7FFFFFFFFFFFFFFFull);  // every fraction bit set
        return 0;
    }
    if (size == 4) {
        rtInf = SingleInDouble(0x7F800000u);
        rtMinusInf = SingleInDouble(0xFF800000u);
        rtNaN = SingleInDouble(0x7FFFFFFFu);
        return 0;
    }
    return -1;
}

boolean_T rtIsInf(real_T value) { return std::isinf(value); }
boolean_T rtIsNaN(real_T value) { return std::isnan(value); }
