// The mx and mex functions of the MATLAB process, standing in for libmx and
// libmex on Linux: double matrices, zeroed memory, the command window (a
// capture buffer, optionally echoed) and the error exit of a method call.
// mexErrMsgTxt leaves the S-function by longjmp back to XeloMexCall, as
// MATLAB unwinds a MEX call; the S-functions' frames hold nothing to destroy.
// Hazards: process-wide state, one simulation thread; never call
// mexErrMsgTxt outside XeloMexCall (it then prints the text and aborts).
#include <csetjmp>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
std::string gMexOutput;
std::string gMexErrorText;
bool gMexEcho = false;
std::jmp_buf* gMexJump = nullptr;  // the innermost XeloMexCall under way

// The array behind pa, or null when pa is null or not one of ours.
const mxArray* MexArray(const mxArray* pa) { return (pa != nullptr && pa->magic == kMxArrayMagic) ? pa : nullptr; }

void MexAppend(const char* text, size_t length) {
    gMexOutput.append(text, length);
    if (gMexEcho) {
        std::fwrite(text, 1, length, stdout);
        std::fflush(stdout);
    }
}

// Allocation failure: ends the call under way, or returns null outside one.
void* MexOutOfMemory(const char* what) {
    if (gMexJump != nullptr) mexErrMsgTxt(what);
    return nullptr;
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
            std::free(pa->pr);
            std::free(pa->pi);
            std::free(pa);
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

int mexPrintf(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return 0;
    if (static_cast<size_t>(n) < sizeof small) {
        MexAppend(small, static_cast<size_t>(n));
        return n;
    }
    std::vector<char> large(static_cast<size_t>(n) + 1);
    va_start(args, format);
    std::vsnprintf(large.data(), large.size(), format, args);
    va_end(args);
    MexAppend(large.data(), static_cast<size_t>(n));
    return n;
}

void mexWarnMsgTxt(const char* text) {
    const std::string line = std::string("Warning: ") + (text ? text : "") + "\n";
    MexAppend(line.data(), line.size());
}

void mexErrMsgTxt(const char* text) {
    gMexErrorText = text ? text : "";
    if (gMexJump == nullptr) {
        std::fprintf(stderr, "mexErrMsgTxt outside a MEX call: %s\n", gMexErrorText.c_str());
        std::abort();
    }
    std::longjmp(*gMexJump, 1);
}

int XeloMexCall(XeloMexFunction fn, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    std::jmp_buf here;
    std::jmp_buf* const outer = gMexJump;
    if (setjmp(here) != 0) {
        gMexJump = outer;
        return 1;
    }
    gMexJump = &here;
    fn(nlhs, plhs, nrhs, prhs);
    gMexJump = outer;
    return 0;
}

const char* XeloMexErrorText() { return gMexErrorText.c_str(); }

const char* XeloMexOutput(size_t* length) {
    if (length != nullptr) *length = gMexOutput.size();
    return gMexOutput.c_str();
}

void XeloMexClearOutput() { gMexOutput.clear(); }

void XeloMexSetEcho(int on) { gMexEcho = on != 0; }

void XeloMexDestroyArray(mxArray* pa) {
    for (size_t i = 0; i < gMexArrays.size(); ++i) {
        if (gMexArrays[i] != pa) continue;
        std::free(pa->pr);
        std::free(pa->pi);
        std::free(pa);
        gMexArrays.erase(gMexArrays.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

void XeloMexReleaseAll() {
    for (mxArray* pa : gMexArrays) {
        std::free(pa->pr);
        std::free(pa->pi);
        std::free(pa);
    }
    gMexArrays.clear();
    for (void* block : gMexBlocks) std::free(block);
    gMexBlocks.clear();
}

}  // extern "C"
