// Fuzz target: a time-vector file through the host's set-time-vector
// command. The input is written as the file the host names and read into
// the loaded time vector; every other run first loads the seed's own valid
// file, so that a failed load also meets a time vector loaded before it (it
// must be kept or cleared whole). The model's trim inputs are four names.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "XeloGlobals.h"
#include "XeloMorvex.h"
#include "simstruc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_nomodel.h"

namespace {

using namespace xelofuzz;

const char kLoaded[] =
    "Version\t2\nNbInputs\t2\nNbTimes\t2\nStopTime\t1\nTime\tThrust\tflap\n0\t1\t2\n0.5\t3\t4\n";

void Write(const char* name, const void* data, size_t size) {
    FILE* f = fopen(name, "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        perror("fuzz: time vector file");
        abort();
    }
}

// Loads the file as the command does: the name the handler stored.
int Load(const char* name) {
    snprintf(morvexRun.fileName, sizeof morvexRun.fileName, "%s", name);
    return VeSetTimeVectorStruct();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseSkipClock();
    EnterPrivateDir();  // the names below are in it
    StartEngine();
    global_print_level = 3;
    morvexOnTarget = 1;
    nbSubSys = 1;
    VE_NB_INPUTS = 4;
    VeInputNames = static_cast<char**>(calloc(4, sizeof(char*)));
    const char* names[] = {"Thrust", "Rudder", "Flap", "Gear"};
    for (int i = 0; i < 4; i++) VeInputNames[i] = strdup(names[i]);
    Write("loaded.tv", kLoaded, sizeof kLoaded - 1);
    Settle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned run = 0;
    Write("fuzz.tv", data, size);
    XeloMorvexRunReset();
    if (++run % 2 == 0 && Load("loaded.tv") != 0) {
        fprintf(stderr, "fuzz: the valid time vector was refused\n");
        abort();
    }
    Load("fuzz.tv");
    XeloMorvexRunReset();
    Settle();
    return 0;
}
