// Fuzz target: the acquisition's start-up lists, MaxDynamicSignals (a count,
// then group/maximum pairs, slash-separated) and AcquisitionMemory (group,
// samples pairs, comma-separated), as the acquisition's set-up reads them:
// the init with the first, the registration of the model's groups, and the
// buffer sizing with the second, which registers the groups' target clients
// with the engine. Every group's sizes are checked against the bounds the
// set-up promises; the groups and their buffers are released after each run.
//
// Input: a 32-bit mask of the groups (indexes 0 to 24) the model registers,
// a byte of fixed signals per group (b % 4), then the two values, each ended
// by a NUL (a missing value, or the value "\x01", leaves the variable unset).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "XeloAcquisition.h"
#include "XeloClientServer.h"
#include "XeloGlobals.h"
#include "XeloSync.h"
#include "simstruc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_input.h"
#include "xelo_fuzz_nomodel.h"

namespace {

using namespace xelofuzz;

double gSignals[3];
double* gTable[3] = {&gSignals[0], &gSignals[1], &gSignals[2]};

EnvVariable<8192> gMaxDynamic{"MaxDynamicSignals"}, gMemory{"AcquisitionMemory"};

// The registered groups' target clients given back, their buffers freed.
void Release() {
    XeloAcq_CloseAll();
    ClientMainMemory* m = CS_GetMainMemory(0);
    if (m && m != reinterpret_cast<ClientMainMemory*>(-1)) {
        CS_FreeDataMemories(m);
        for (int c = 6; c < CS_NB_TARGET_CLIENTS; c++) m->block[c].active = 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseSkipClock();
    EnterPrivateDir();
    StartEngine();
    global_print_level = 3;
    XeloMaster = 1;
    nbSubSys = 1;
    subSysSampleTime = 0.001;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5 || size > 100000) return -1;
    InputReader in{data, size, 0};
    const uint32_t mask = in.Field(4);
    const int fixed = in.Byte() % 4;
    std::string values[2];
    int given = 0;
    while (given < 2 && in.Text(&values[given])) given++;
    gMaxDynamic.SetOrUnset(given > 0 ? values[0].c_str() : nullptr);
    gMemory.SetOrUnset(given > 1 ? values[1].c_str() : nullptr);

    const int init = XeloAcq_Init(&probeCtrlParam);
    if (init != 0 && init != -2 && init != -3 && init != -4) Fail("an init result it does not give");
    for (int32_t g = 0; g < XELO_ACQ_NB_GROUPS; g++)
        if (XeloAcqData.params[g].maxDyn > XELO_ACQ_DYN_LIMIT) Fail("more dynamic signals than a group may have");
    if (init == 0) {
        for (int32_t g = 0; g < XELO_ACQ_MONITORING_INDEX; g++)
            if (mask >> g & 1u) XeloAcq_Register(gTable, fixed, g);
        if (XeloAcq_MemInit(nullptr) != 0) Fail("the buffers' set-up failed");
        for (int32_t g = 0; g < XELO_ACQ_NB_GROUPS; g++) {
            const AcqGroupState& s = XeloAcqData.group[g];
            if (s.dataSize < 0 || s.dataSize + CS_DATA_EXTRA > INT32_MAX) Fail("a buffer no 32-bit size holds");
            if (s.dataSize > 0 && (!s.active || s.reg.targetClient != g + 6)) Fail("a buffer of a group not registered");
            if (s.dataSize > 0 && s.memorySamples < 0) Fail("a buffer of a negative number of samples");
        }
    }
    Release();
    Settle();
    return 0;
}
