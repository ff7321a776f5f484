// The mx functions of the MATLAB process, standing in for libmx: double
// matrices and zeroed memory, kept until the stand-in releases them. Built
// into libmex.so beside the mex functions on Linux, and as libmx.dll (which
// imports mexErrMsgTxt from libmex.dll) for Windows.
// Hazards: process-wide state, one simulation thread; an allocation that
// fails inside a method call ends the call through mexErrMsgTxt.
#define XELO_MEX_LAYER
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mex.h"
#include "mex_host.h"

struct mxArray {
    uint32_t magic;
    mxClassID classID;
    mwSize m;
    mwSize n;
    double* pr;
    double* pi;
};

namespace {

constexpr uint32_t kMxArrayMagic = 0x4d584152u;

// What was allocated and not yet released. Never destroyed: arrays and
// blocks live until XeloMexReleaseAll or the process's end, as in MATLAB.
std::vector<mxArray*>& gMexArrays = *new std::vector<mxArray*>;
std::vector<void*>& gMexBlocks = *new std::vector<void*>;

// The array behind pa, or null when pa is null or not one of ours.
const mxArray* MexArray(const mxArray* pa) { return (pa != nullptr && pa->magic == kMxArrayMagic) ? pa : nullptr; }

// Allocation failure: ends the call under way, or returns null outside one.
void* MexOutOfMemory(const char* what) {
    if (XeloMexCallUnderWay()) mexErrMsgTxt(what);
    return nullptr;
}

void MexFreeArray(mxArray* pa) {
    std::free(pa->pr);
    std::free(pa->pi);
    std::free(pa);
}

}  // namespace

extern "C" {

void* mxCalloc(size_t n, size_t size) {
    if (size != 0 && n > SIZE_MAX / size) return MexOutOfMemory("mxCalloc: request too large");
    void* block = std::calloc(n == 0 ? 1 : n, size == 0 ? 1 : size);
    if (block == nullptr) return MexOutOfMemory("mxCalloc: out of memory");
    gMexBlocks.push_back(block);
    return block;
}

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity) {
    if (n != 0 && m > SIZE_MAX / sizeof(double) / n) return static_cast<mxArray*>(MexOutOfMemory("mxCreateDoubleMatrix: too large"));
    mxArray* pa = static_cast<mxArray*>(std::calloc(1, sizeof(mxArray)));
    if (pa == nullptr) return static_cast<mxArray*>(MexOutOfMemory("mxCreateDoubleMatrix: out of memory"));
    const size_t count = m * n;
    pa->magic = kMxArrayMagic;
    pa->classID = mxDOUBLE_CLASS;
    pa->m = m;
    pa->n = n;
    if (count != 0) {
        pa->pr = static_cast<double*>(std::calloc(count, sizeof(double)));
        pa->pi = complexity == mxCOMPLEX ? static_cast<double*>(std::calloc(count, sizeof(double))) : nullptr;
        if (pa->pr == nullptr || (complexity == mxCOMPLEX && pa->pi == nullptr)) {
            MexFreeArray(pa);
            return static_cast<mxArray*>(MexOutOfMemory("mxCreateDoubleMatrix: out of memory"));
        }
    }
    gMexArrays.push_back(pa);
    return pa;
}

mxClassID mxGetClassID(const mxArray* pa) {
    const mxArray* a = MexArray(pa);
    return a ? a->classID : mxUNKNOWN_CLASS;
}

mwSize mxGetM(const mxArray* pa) {
    const mxArray* a = MexArray(pa);
    return a ? a->m : 0;
}

mwSize mxGetN(const mxArray* pa) {
    const mxArray* a = MexArray(pa);
    return a ? a->n : 0;
}

double* mxGetPr(const mxArray* pa) {
    const mxArray* a = MexArray(pa);
    return a ? a->pr : nullptr;
}

bool mxIsComplex(const mxArray* pa) {
    const mxArray* a = MexArray(pa);
    return a != nullptr && a->pi != nullptr;
}

bool mxIsNumeric(const mxArray* pa) {
    const mxArray* a = MexArray(pa);
    return a != nullptr && a->classID >= mxDOUBLE_CLASS && a->classID <= mxUINT64_CLASS;
}

void XeloMexDestroyArray(mxArray* pa) {
    for (size_t i = 0; i < gMexArrays.size(); ++i) {
        if (gMexArrays[i] != pa) continue;
        MexFreeArray(pa);
        gMexArrays.erase(gMexArrays.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

void XeloMexReleaseAll() {
    for (mxArray* pa : gMexArrays) MexFreeArray(pa);
    gMexArrays.clear();
    for (void* block : gMexBlocks) std::free(block);
    gMexBlocks.clear();
}

}  // extern "C"
