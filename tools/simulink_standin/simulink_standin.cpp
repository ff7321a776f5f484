// The Simulink stand-in's simulation: one block, the order of calls Simulink
// makes (sizes, propagation, sample times, conditions, then outputs and
// update at every hit) and the checks it makes of the block's declarations.
// One source for both hosts: only loading the library differs (dlopen on
// Linux; LoadLibraryA on Windows, where the entry point is exported as
// "_mexFunction").
#include "simulink_standin.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Sets sl->error to "Error in S-function '<name>': <text>" and returns 1.
int StandinFail(SimulinkStandin* sl, const std::string& text) {
    // No function here clears this text on success, so it tells something only after a non-zero
    // return.
    sl->error = "Error in S-function '" + sl->name + "': " + text;
    return 1;
}

const char* TypeName(DTypeId type) {
    // Indexed by the type's number, so the names must keep the order of the built-in type ids.
    // Numbers outside that range never reach the table.
    static const char* const kNames[] = {"double", "single", "int8",  "uint8",  "int16",
                                         "uint16", "int32",  "uint32", "boolean"};
    if (type == DYNAMICALLY_TYPED) return "inherited";
    return (type >= 0 && type < SS_NUM_BUILT_IN_DTYPE) ? kNames[type] : "unknown";
}

void ResetPort(MexPortInfo* p) {
    *p = MexPortInfo{};
    // A width still unsettled after sizing is below 1, which SimulinkStandinPrepare refuses.
    p->width = DYNAMICALLY_SIZED;
    p->numDims = 1;
    p->dims[0] = DYNAMICALLY_SIZED;
    p->dataType = DYNAMICALLY_TYPED;
    p->complexSignal = COMPLEX_INHERITED;
    p->frameData = FRAME_INHERITED;
}

// A fresh SimStruct: nothing declared, the block's dialog parameters given.
void ResetSimStruct(SimulinkStandin* sl) {
    SimStruct& S = sl->S;
    S = SimStruct{};
    S.magic = MEX_SIMSTRUCT_MAGIC;
    S.structSize = sizeof(SimStruct);
    // Points into sl->name, so the name must be set before the reset and left unchanged while the
    // block is in use.
    S.name = sl->name.c_str();
    S.portLimit = sl->portLimit;
    int_T* counts[] = {&S.sizes.numSFcnParams, &S.sizes.numContStates, &S.sizes.numDiscStates,
                       &S.sizes.numInputPorts, &S.sizes.numOutputPorts, &S.sizes.numSampleTimes,
                       &S.sizes.numRWork,      &S.sizes.numIWork,       &S.sizes.numPWork,
                       &S.sizes.numModes,      &S.sizes.numNonsampledZCs};
    // The marker lets SimulinkStandinDeclare tell a count the block never set from one it set to
    // 0.
    for (int_T* c : counts) *c = MEX_NOT_DECLARED;
    for (int p = 0; p < MEX_MAX_PORTS; ++p) {
        ResetPort(&S.inputs[p]);
        ResetPort(&S.outputs[p]);
    }
    for (int i = 0; i < MEX_MAX_SAMPLE_TIMES; ++i) S.sampleTimes[i] = INHERITED_SAMPLE_TIME;
    // A reset runs at load and again at each declaration, so the old arrays are freed and then
    // rebuilt from sl->parameters. Values changed between the two take effect, and parameter
    // pointers from before the reset are no longer valid.
    for (const mxArray* pa : sl->parameterArrays) XeloMexDestroyArray(const_cast<mxArray*>(pa));
    sl->parameterArrays.clear();
    for (const std::vector<double>& values : sl->parameters) {
        mxArray* pa = mxCreateDoubleMatrix(1, values.size(), mxREAL);
        if (!values.empty()) std::memcpy(mxGetPr(pa), values.data(), values.size() * sizeof(double));
        sl->parameterArrays.push_back(pa);
    }
    S.numSFcnParamsGiven = static_cast<int_T>(sl->parameterArrays.size());
    // Taken after the loop, because push_back may move the vector's storage.
    S.sfcnParams = sl->parameterArrays.empty() ? nullptr : sl->parameterArrays.data();
}

bool GuardsIntact(const std::vector<double>& buffer, size_t width) {
    // The elements from width to the end of the buffer are guards. They are compared as bits
    // because a NaN is not equal to itself as a double, and 0.0 equals -0.0.
    for (size_t i = width; i < buffer.size(); ++i) {
        unsigned long long bits;
        std::memcpy(&bits, &buffer[i], sizeof bits);
        if (bits != kSimulinkStandinGuard) return false;
    }
    return true;
}

#ifdef _WIN32
constexpr const char* kPathSeparators = "/\\";
constexpr const char* kEntryName = "_mexFunction";

void* LibraryOpen(const char* path) { return LoadLibraryA(path); }
void* LibrarySymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void LibraryClose(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
// Why the last LoadLibraryA failed: the system's message and its code.
std::string LibraryError() {
    // Read before any other system call can replace the code.
    const DWORD code = GetLastError();
    char text[256] = "";
    // Without IGNORE_INSERTS, a system message holding placeholders such as %1 would need
    // arguments that are not given here.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                   sizeof text, nullptr);
    // On failure n is 0 and the text is empty, so the result falls back to the form "error (126)".
    std::string why(text, n);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) why.pop_back();
    return (why.empty() ? std::string("error") : why) + " (" + std::to_string(code) + ")";
}
#else
constexpr const char* kPathSeparators = "/";
constexpr const char* kEntryName = "mexFunction";

// RTLD_NOW makes an unresolved symbol fail here and not in the middle of a simulation. RTLD_LOCAL
// keeps the block's symbols from serving libraries loaded later.
void* LibraryOpen(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* LibrarySymbol(void* library, const char* name) { return dlsym(library, name); }
void LibraryClose(void* library) { dlclose(library); }
std::string LibraryError() {
    // dlerror clears the error it reports, so it is called once and its result kept.
    const char* why = dlerror();
    return why ? why : "unknown reason";
}
#endif

}  // namespace

int SimulinkStandinLoad(SimulinkStandin* sl, const char* path) {
    std::string file = path;
    const size_t slash = file.find_last_of(kPathSeparators);
    if (slash != std::string::npos) file.erase(0, slash + 1);
    // The name ends at the first dot, not the last: "lib/sfun_a.b.so" gives "sfun_a".
    const size_t dot = file.find('.');
    sl->name = dot == std::string::npos ? file : file.substr(0, dot);
    sl->library = LibraryOpen(path);
    if (sl->library == nullptr) return StandinFail(sl, std::string("cannot load ") + path + ": " + LibraryError());
    sl->entry = reinterpret_cast<XeloMexFunction>(LibrarySymbol(sl->library, kEntryName));
    // The library stays open on this path. SimulinkStandinUnload closes it, and skips terminate
    // because entry is null.
    if (sl->entry == nullptr) return StandinFail(sl, std::string(path) + " has no " + kEntryName);
    ResetSimStruct(sl);
    return 0;
}

// Makes one method call in the MEX form: a left-hand count of -1, the SimStruct passed as if it
// were the output array, and the method code as a 1 by 1 input. A call fails either through
// XeloMexCall's result or through an errorStatus the block has set. That status is not cleared
// here, so unless the block clears it, later calls fail too until ResetSimStruct.
int SimulinkStandinCall(SimulinkStandin* sl, int code) {
    mxArray* plhs[1] = {reinterpret_cast<mxArray*>(&sl->S)};
    // Made at the first call and reused, with just its value changing. SimulinkStandinUnload frees
    // it.
    if (sl->methodCode == nullptr) sl->methodCode = mxCreateDoubleMatrix(1, 1, mxREAL);
    *mxGetPr(sl->methodCode) = code;
    const mxArray* prhs[1] = {sl->methodCode};
    if (XeloMexCall(sl->entry, -1, plhs, 1, prhs) != 0) return StandinFail(sl, XeloMexErrorText());
    if (sl->S.errorStatus != nullptr) return StandinFail(sl, sl->S.errorStatus);
    return 0;
}

// Starts from a fresh SimStruct, lets the block declare its sizes, then checks them.
// SimulinkStandinPrepare relies on these counts, so it must run after a successful return from
// here.
int SimulinkStandinDeclare(SimulinkStandin* sl) {
    ResetSimStruct(sl);
    SimStruct& S = sl->S;
    S.declaring = 1;
    const int rc = SimulinkStandinCall(sl, MEX_METHOD_INITIALIZE_SIZES);
    // Lowered before rc is looked at, so a failed call does not leave the flag up.
    S.declaring = 0;
    if (rc != 0) return rc;
    if (S.sizes.numSFcnParams != S.numSFcnParamsGiven)
        return StandinFail(sl, "S-function parameter count mismatch: the block has " +
                                   std::to_string(S.numSFcnParamsGiven) + ", the S-function expects " +
                                   std::to_string(S.sizes.numSFcnParams));
    if (S.sizes.numInputPorts == MEX_NOT_DECLARED) return StandinFail(sl, "its input ports were not declared");
    if (S.sizes.numOutputPorts == MEX_NOT_DECLARED) return StandinFail(sl, "its output ports were not declared");
    const struct {
        int_T value;
        const char* what;
    } counts[] = {{S.sizes.numContStates, "continuous states"}, {S.sizes.numDiscStates, "discrete states"},
                  {S.sizes.numSampleTimes, "sample times"},     {S.sizes.numRWork, "real work elements"},
                  {S.sizes.numIWork, "integer work elements"},  {S.sizes.numPWork, "pointer work elements"},
                  {S.sizes.numModes, "modes"},                  {S.sizes.numNonsampledZCs, "nonsampled zero crossings"}};
    // Catches the undeclared marker along with other negative counts, before the counts are used
    // as vector sizes.
    for (const auto& c : counts)
        if (c.value < 0) return StandinFail(sl, std::string("the number of ") + c.what + " was not declared");
    if (S.sizes.numContStates != 0) return StandinFail(sl, "the stand-in runs discrete blocks only");
    // The later steps read just sampleTimes[0] and offsetTimes[0] and always pass tid 0.
    if (S.sizes.numSampleTimes != 1) return StandinFail(sl, "the stand-in runs blocks of one sample time only");
    return 0;
}

int SimulinkStandinProposeDimensions(SimulinkStandin* sl, bool input, int port, int width, int numDims,
                                     const int* dims) {
    MexMethodArgs& call = sl->S.call;
    // Bounds the copy into call.dims below.
    if (numDims < 1 || numDims > MEX_MAX_DIMS) return StandinFail(sl, "malformed dimension proposal");
    call.port = port;
    // With no dims given, each dimension takes the width, so width 3 with numDims 1 proposes {3}.
    // The values are copied before the call, so the proposal stays the same if the block rewrites
    // its port's own dims.
    for (int i = 0; i < numDims; ++i) call.dims[i] = dims ? dims[i] : width;
    call.dimsInfo = DimsInfo_T{width, numDims, call.dims};
    return SimulinkStandinCall(sl, input ? MEX_METHOD_SET_INPUT_PORT_DIMENSION_INFO
                                         : MEX_METHOD_SET_OUTPUT_PORT_DIMENSION_INFO);
}

int SimulinkStandinProposeDataType(SimulinkStandin* sl, bool input, int port, DTypeId type) {
    sl->S.call.port = port;
    sl->S.call.dataType = type;
    return SimulinkStandinCall(sl, input ? MEX_METHOD_SET_INPUT_PORT_DATA_TYPE : MEX_METHOD_SET_OUTPUT_PORT_DATA_TYPE);
}

int SimulinkStandinProposeFrameData(SimulinkStandin* sl, int port, Frame_T frameData) {
    sl->S.call.port = port;
    sl->S.call.frameData = frameData;
    return SimulinkStandinCall(sl, MEX_METHOD_SET_INPUT_PORT_FRAME_DATA);
}

// Settles what the block left inherited, checks the result, and then gives it buffers and starts
// it. The order matters: widths must be final before buffers are sized from them, and the signal
// pointers must be set before the block's conditions and start methods run.
int SimulinkStandinPrepare(SimulinkStandin* sl) {
    SimStruct& S = sl->S;
    const int numIn = S.sizes.numInputPorts, numOut = S.sizes.numOutputPorts;

    // Propagation: the signals connected to the block have the declared
    // dimensions, are sample-based and double.
    for (int p = 0; p < numIn; ++p) {
        const MexPortInfo& in = S.inputs[p];
        // With no neighbouring block to take a width from, a port left dynamically sized cannot be
        // settled and stops here.
        if (in.width < 1) return StandinFail(sl, "input port " + std::to_string(p) + " has no known width");
        if (SimulinkStandinProposeDimensions(sl, true, p, in.width, in.numDims, in.dims) != 0) return 1;
    }
    for (int p = 0; p < numOut; ++p) {
        const MexPortInfo& out = S.outputs[p];
        if (out.width < 1) return StandinFail(sl, "output port " + std::to_string(p) + " has no known width");
        if (SimulinkStandinProposeDimensions(sl, false, p, out.width, out.numDims, out.dims) != 0) return 1;
    }
    for (int p = 0; p < numIn; ++p)
        if (SimulinkStandinProposeFrameData(sl, p, FRAME_NO) != 0) return 1;
    for (int p = 0; p < numIn; ++p)
        if (S.inputs[p].dataType == DYNAMICALLY_TYPED && SimulinkStandinProposeDataType(sl, true, p, SS_DOUBLE) != 0)
            return 1;
    // Looked at after the input types are set, so an output whose type the block fixed while
    // handling its inputs is not asked again.
    for (int p = 0; p < numOut; ++p)
        if (S.outputs[p].dataType == DYNAMICALLY_TYPED && SimulinkStandinProposeDataType(sl, false, p, SS_DOUBLE) != 0)
            return 1;
    if (SimulinkStandinCall(sl, MEX_METHOD_SET_DEFAULT_PORT_DATA_TYPES) != 0) return 1;
    // One loop runs over the inputs and then the outputs: with two inputs, p = 2 is output 0.
    for (int p = 0; p < numIn + numOut; ++p) {
        const bool input = p < numIn;
        MexPortInfo& port = input ? S.inputs[p] : S.outputs[p - numIn];
        const std::string what = std::string(input ? "input" : "output") + " port " + std::to_string(input ? p : p - numIn);
        if (port.dataType == DYNAMICALLY_TYPED) port.dataType = SS_DOUBLE;  // Simulink's own default
        if (port.complexSignal == COMPLEX_INHERITED) port.complexSignal = COMPLEX_NO;
        if (port.dataType != SS_DOUBLE)
            return StandinFail(sl, what + " has data type " + TypeName(port.dataType) +
                                       "; the stand-in drives double signals only");
        if (port.complexSignal != COMPLEX_NO) return StandinFail(sl, what + " is complex; the stand-in drives real signals only");
        if (!input && port.frameData == FRAME_YES) return StandinFail(sl, what + " is frame-based");
        if (input && port.directFeedThrough && !port.requiredContiguous)
            return StandinFail(sl, what + " is not contiguous; the stand-in gives contiguous inputs only");
    }

    // Sample times.
    if (SimulinkStandinCall(sl, MEX_METHOD_INITIALIZE_SAMPLE_TIMES) != 0) return 1;
    // Written as negated comparisons so that a NaN fails as well. The inherited sample time, -1,
    // is refused, and so is an offset equal to the period, such as 0.1 with 0.1.
    if (!(S.sampleTimes[0] > 0.0) || !std::isfinite(S.sampleTimes[0]) || !(S.offsetTimes[0] >= 0.0) ||
        !(S.offsetTimes[0] < S.sampleTimes[0]))
        return StandinFail(sl, "invalid sample time " + std::to_string(S.sampleTimes[0]) + " with offset " +
                                   std::to_string(S.offsetTimes[0]));

    // Buffers, states, work vectors (none are run here: any declared are refused).
    if (S.sizes.numRWork || S.sizes.numIWork || S.sizes.numPWork || S.sizes.numModes || S.sizes.numNonsampledZCs)
        return StandinFail(sl, "the stand-in gives no work vectors, modes or zero crossings");
    // The outer vector gets its full size first, so filling one port's buffer does not move those
    // already linked to the SimStruct.
    sl->inputs.assign(numIn, {});
    for (int p = 0; p < numIn; ++p) {
        sl->inputs[p].assign(S.inputs[p].width, 0.0);
        S.inputs[p].signal = sl->inputs[p].data();
    }
    sl->outputs.assign(numOut, {});
    for (int p = 0; p < numOut; ++p) {
        double guard;
        // Copies the guard's bit pattern, where a plain conversion would turn its numeric value
        // into a double.
        std::memcpy(&guard, &kSimulinkStandinGuard, sizeof guard);
        sl->outputs[p].assign(S.outputs[p].width, 0.0);
        // The guards follow directly after the signal: an output of width 4 has its data at 0 to 3
        // and its guards from index 4. S.outputs[p].width does not count them.
        sl->outputs[p].insert(sl->outputs[p].end(), kSimulinkStandinGuardWords, guard);
        S.outputs[p].signal = sl->outputs[p].data();
    }
    sl->discStates.assign(S.sizes.numDiscStates, 0.0);
    S.discStates = sl->discStates.empty() ? nullptr : sl->discStates.data();
    sl->hits = 0;
    if (SimulinkStandinCall(sl, MEX_METHOD_INITIALIZE_CONDITIONS) != 0) return 1;
    return SimulinkStandinCall(sl, MEX_METHOD_START);
}

int SimulinkStandinInitialize(SimulinkStandin* sl) {
    if (SimulinkStandinDeclare(sl) != 0) return 1;
    return SimulinkStandinPrepare(sl);
}

int SimulinkStandinHit(SimulinkStandin* sl) {
    SimStruct& S = sl->S;
    // Computed from the hit number and not by adding up periods, so rounding errors do not build
    // up. Offset 0.02 and period 0.1 give 0.32 at hit 3.
    S.t = S.offsetTimes[0] + static_cast<double>(sl->hits) * S.sampleTimes[0];
    S.call.tid = 0;
    // Emptied first, so sl->text ends up with just what this hit printed.
    XeloMexClearOutput();
    // The || skips the update when the outputs method has failed, and turns either failure into 1.
    const int rc = SimulinkStandinCall(sl, MEX_METHOD_OUTPUTS) || SimulinkStandinCall(sl, MEX_METHOD_UPDATE);
    size_t length = 0;
    const char* printed = XeloMexOutput(&length);
    // Saved and counted before rc is checked, so a failed hit still shows its printed text and
    // still moves the time on.
    sl->text.assign(printed, length);
    ++sl->hits;
    if (rc != 0) return rc;
    // Checked once after both methods, so the error names the port but not the method that overran
    // it. A write that lands beyond the guard words is not noticed.
    for (size_t p = 0; p < sl->outputs.size(); ++p)
        if (!GuardsIntact(sl->outputs[p], static_cast<size_t>(S.outputs[p].width)))
            return StandinFail(sl, "wrote past the end of output port " + std::to_string(p));
    return 0;
}

// Terminate runs first, while the library is still loaded and the parameter arrays still exist.
// Its result is not returned, though a failure still sets sl->error. The pointers are set to null
// and the array list emptied, so a second call does not terminate or close again.
void SimulinkStandinUnload(SimulinkStandin* sl) {
    if (sl->entry != nullptr) SimulinkStandinCall(sl, MEX_METHOD_TERMINATE);
    if (sl->library != nullptr) LibraryClose(sl->library);
    sl->library = nullptr;
    sl->entry = nullptr;
    for (const mxArray* pa : sl->parameterArrays) XeloMexDestroyArray(const_cast<mxArray*>(pa));
    sl->parameterArrays.clear();
    XeloMexDestroyArray(sl->methodCode);
    sl->methodCode = nullptr;
}
