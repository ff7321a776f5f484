// Fuzz target: a trim file as a trim reads it. The input is written as the
// file the host names; the trim's reading takes it from the top into the
// preferences, the Flight_Trimming positions, the trim tables and the
// model's inputs, output signals and states, and the reading of a series'
// flight parameters looks for its [Configurations] section. The tables are
// those an analysis load of a model with three inputs, outputs and states
// builds, each of exactly its size, and are put back before every run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "XeloMorvex.h"
#include "XeloTrimEval.h"
#include "XeloTrimFile.h"
#include "simstruc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_nomodel.h"

namespace {

using namespace xelofuzz;

constexpr int kCount = 3;
double gInputs[kCount], gSignals[kCount], gStates[kCount];
double* gSignalRefs[kCount] = {&gSignals[0], &gSignals[1], &gSignals[2]};
std::string gFile;

char** Names(const char* a, const char* b, const char* c) {
    char** t = static_cast<char**>(calloc(kCount, sizeof(char*)));
    if (!t) abort();
    t[0] = strdup(a);
    t[1] = strdup(b);
    t[2] = strdup(c);
    return t;
}
template <typename T>
T* Table() {
    T* t = static_cast<T*>(calloc(kCount, sizeof(T)));
    if (!t) abort();
    return t;
}

// The tables, model values and preferences as before any trim.
void ResetTables() {
    for (int i = 0; i < kCount; i++) {
        VeInputFreeze[i] = VeOutputFreeze[i] = VeStateFreeze[i] = VeStateDerivFloat[i] = randProcessForState[i] = 5;
        gInputs[i] = gSignals[i] = gStates[i] = 7.0;
        g_pVeInputPerturbValues[i] = g_pVeStatePerturbValues[i] = 7.0;
    }
    free(ParamTrimmingPos);
    ParamTrimmingPos = nullptr;
    nbParamTrimming = 0;
    morvexTrim.TrimInputPerturbation = morvexTrim.TrimRelaxationFactor = 7.0;
    morvexTrim.TrimStatePerturbation = morvexTrim.TrimTolerance = 7.0;
    morvexTrim.TrimMaxIteration = 7;
    morvexTrim.multiTrim = 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseSkipClock();
    const std::string& dir = EnterPrivateDir();
    StartEngine();
    global_print_level = 3;
    morvexOnTarget = 1;
    VE_NB_INPUTS = VE_NB_OUTPUTS = VE_NB_STATES = kCount;
    VeInputNames = Names("thrust", "rudder", "spare_in");
    VeOutputNames = Names("speed", "heading", "spare_out");
    VeStateNames = Names("x", "y", "z");
    VeInputFreeze = Table<uint8_t>();
    VeOutputFreeze = Table<uint8_t>();
    VeStateFreeze = Table<uint8_t>();
    VeStateDerivFloat = Table<uint8_t>();
    randProcessForState = Table<uint8_t>();
    g_pVeInputPerturbValues = Table<double>();
    g_pVeStatePerturbValues = Table<double>();
    VeVectPtrStates = Table<double*>();
    for (int i = 0; i < kCount; i++) VeVectPtrStates[i] = &gStates[i];
    VeVectPtrInp = gInputs;
    VeVectPtrOutp = gSignalRefs;
    gFile = dir + "/fuzz.trim";
    if (gFile.size() >= sizeof morvexTrim.fileName) abort();
    snprintf(morvexTrim.fileName, sizeof morvexTrim.fileName, "%s", gFile.c_str());
    Settle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = fopen(gFile.c_str(), "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        perror("fuzz: trim file");
        abort();
    }
    ResetTables();
    uint8_t modal = 0;
    VeReadTrimFile(&modal);
    double flight[6] = {};
    getMTrimInputs(flight, VeFlightKeys);
    Settle();
    return 0;
}
