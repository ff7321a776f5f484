// Emulated mx arrays over parameter records (rows, columns, values).
#include "rt_mx.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {
const real_T* Rec(const mxArray* pm) { return reinterpret_cast<const real_T*>(pm); }

// A dimension as stored: a whole number from 0 up; anything else reads as 0.
int_T Dim(real_T v) {
    // The negated test also catches NaN, which fails every ordered comparison; the upper bound
    // keeps the cast within int range, outside which it is undefined.
    if (!(v >= 0.0) || v > 2147483647.0) return 0;
    return int_T(v);
}
}  // namespace

int_T rt_mxGetM(const mxArray* pm) { return pm ? Dim(Rec(pm)[0]) : 0; }
int_T rt_mxGetN(const mxArray* pm) { return pm ? Dim(Rec(pm)[1]) : 0; }

int_T rt_mxGetNumberOfElements(const mxArray* pm) {
    // Multiplied in 64 bits: 65536 x 65536 gives 4294967296, which is then capped at 2147483647.
    long long n = (long long)rt_mxGetM(pm) * rt_mxGetN(pm);
    return n > 2147483647LL ? 2147483647 : int_T(n);
}

real_T* rt_mxGetPr(const mxArray* pm) { return pm ? const_cast<real_T*>(Rec(pm) + 2) : nullptr; }
boolean_T rt_mxIsNumeric(const mxArray* pm) { return pm != nullptr; }
boolean_T rt_mxIsComplex(const mxArray*) { return false; }
boolean_T rt_mxIsChar(const mxArray* pm) { return pm != nullptr; }
boolean_T rt_mxIsEmpty(const mxArray* pm) { return rt_mxGetNumberOfElements(pm) == 0; }

// Returns 0 when the whole text fits, 1 when it is cut or there is no buffer; a null array gives
// an empty string and 0.
int_T rt_mxGetString(const mxArray* pm, char_T* buf, int_T len) {
    if (!buf || len <= 0) return 1;
    int_T n = rt_mxGetNumberOfElements(pm);
    const real_T* v = rt_mxGetPr(pm);
    int_T i = 0;
    for (; i < n && i < len - 1; i++) {
        real_T c = v[i];
        buf[i] = (c >= 0.0 && c < 256.0) ? char_T(int(c)) : '?';
    }
    buf[i] = '\0';
    return i < n ? 1 : 0;
}

mxArray* rt_mxCreateString(const char_T* text) {
    size_t n = text ? strlen(text) : 0;
    real_T* r = static_cast<real_T*>(malloc((n + 2) * sizeof(real_T)));
    if (!r) return nullptr;
    r[0] = n ? 1.0 : 0.0;
    r[1] = real_T(n);
    // Through unsigned char, since a byte above 127 could turn negative and rt_mxGetString would
    // give it back as '?'.
    for (size_t i = 0; i < n; i++) r[2 + i] = real_T(static_cast<unsigned char>(text[i]));
    return reinterpret_cast<mxArray*>(r);
}

// For arrays from rt_mxCreateString, whose record is a single malloc block.
void rt_mxDestroyArray(mxArray* pm) { free(pm); }
