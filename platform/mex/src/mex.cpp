// The mex functions of the MATLAB process, standing in for libmex: the
// command window (a capture buffer, optionally echoed) and the error exit of
// a method call. Built into libmex.so with the mx functions on Linux, and as
// libmex.dll for Windows.
// mexErrMsgTxt leaves the S-function by longjmp back to XeloMexCall, as
// MATLAB unwinds a MEX call; the S-functions' frames hold nothing to destroy.
// Hazards: process-wide state, one simulation thread; never call
// mexErrMsgTxt outside XeloMexCall (it then prints the text and aborts).
#define XELO_MEX_LAYER
#include <csetjmp>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mex.h"
#include "mex_host.h"

namespace {

std::string gMexOutput;
std::string gMexErrorText;
bool gMexEcho = false;
std::jmp_buf* gMexJump = nullptr;  // the innermost XeloMexCall under way

void MexAppend(const char* text, size_t length) {
    gMexOutput.append(text, length);
    if (gMexEcho) {
        std::fwrite(text, 1, length, stdout);
        std::fflush(stdout);
    }
}

}  // namespace

extern "C" {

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

int XeloMexCallUnderWay() { return gMexJump != nullptr; }

const char* XeloMexErrorText() { return gMexErrorText.c_str(); }

const char* XeloMexOutput(size_t* length) {
    if (length != nullptr) *length = gMexOutput.size();
    return gMexOutput.c_str();
}

void XeloMexClearOutput() { gMexOutput.clear(); }

void XeloMexSetEcho(int on) { gMexEcho = on != 0; }

}  // extern "C"
