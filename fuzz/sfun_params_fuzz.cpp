// Fuzz target: the dialog parameters of the target's S-function blocks, as
// the model's generated code hands them over (records of rows, columns and
// values in the parameter vector), through each block's sizes, start,
// outputs and terminate: the console receive and send blocks, the DM6210
// analog input block, the KVT synchronisation block, and the propeller and
// stepper blocks (no parameters: their count is checked; their commands
// come from the input too). The blocks drive the simulated rig, which is put
// on the port bus afresh for every run. A port address that would land on
// the PC's own devices (interrupt and DMA controllers, parallel port) is not
// run: a block configured there would reprogram the machine itself.
//
// Input: the block (modulo 6), a flags byte (bit 0 operating-system clock
// pacing, bits 1-2 the simulation mode, bit 3 the trim tool loaded), the
// trim tool's input and output counts, the number of parameters (modulo
// 9), then per parameter its rows (modulo 4), its columns (modulo 33) and a
// byte saying whether its values are characters (one byte each) or doubles
// (8 bytes each); then the widths the model gives a dynamically sized input
// and output (modulo 33) and the input values (doubles).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "RECV_Param.h"
#include "Signals.h"
#include "VE_SEND.h"
#include "XeloGlobals.h"
#include "XeloIO.h"
#include "XeloIOUtil.h"
#include "XeloMorvex.h"
#include "one_block_model.h"
#include "plat/kernel.h"
#include "plat/rig.h"
#include "rt_mx.h"
#include "sfun_dm6210_ain.h"
#include "sfun_motor.h"
#include "sfun_stepmotor.h"
#include "sfun_sync_kvt10p.h"
#include "simstruc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_nomodel.h"
#include "xelo_fuzz_input.h"

namespace {

using namespace xelofuzz;

struct BlockKind {
    void (*registration)(SimStruct*);
    uint32_t ports;  // the ports its address parameter (0) selects, 0 for none
};
const BlockKind kBlocks[] = {
    {RECV_Param, 0}, {VE_SEND, 0}, {sfun_dm6210_ain, 16}, {sfun_sync_kvt10p, 16}, {sfun_motor, 0}, {sfun_stepmotor, 0},
};
constexpr int kBlockCount = int(sizeof kBlocks / sizeof kBlocks[0]);

// Whether ports [base, base + count) touch the PC's own devices.
bool OnThePcsDevices(uint32_t base, uint32_t count) {
    static const uint32_t kRanges[][2] = {{0x00, 0x20}, {0x20, 0x22}, {0x80, 0x90}, {0xA0, 0xA2}, {0xC0, 0xE0},
                                          {0x378, 0x37B}};
    const uint32_t b = base & 0xFFFFu;
    for (auto& r : kRanges)
        if (b < r[1] && b + count > r[0]) return true;
    return false;
}

XeloStepDouble gStep = 0.0;

void RunBlock(InputReader& in) {
    const BlockKind& kind = kBlocks[in.Byte() % kBlockCount];
    const uint8_t flags = in.Byte();
    XeloSyncOS = flags & 1;
    XeloSimulationMode = (flags >> 1) % 3;
    morvexOnTarget = (flags >> 3) & 1;
    VE_NB_INPUTS = in.Byte() % 33;
    VE_NB_OUTPUTS = in.Byte() % 33;
    // the parameter records, each of exactly its size
    const int count = in.Byte() % 9;
    std::vector<std::vector<real_T>> records(static_cast<size_t>(count));
    std::vector<const mxArray*> params(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        const int rows = in.Byte() % 4, cols = in.Byte() % 33;
        const bool text = in.Byte() & 1;
        std::vector<real_T>& r = records[size_t(i)];
        r = {real_T(rows), real_T(cols)};
        for (int k = 0; k < rows * cols; k++) r.push_back(text ? real_T(in.Byte()) : in.Double());
        params[size_t(i)] = rt_mxFromRecord(r.data());
    }
    if (kind.ports && count > 0) {
        char address[32] = {};
        rt_mxGetString(params[0], address, sizeof address);
        if (OnThePcsDevices(ascii_to_hexa(address), kind.ports)) return;
    }

    // the block in a one-block model, as the generated code sets it up
    rigtest::OneBlockModel model(0.0, 0.0);
    SimStruct& S = model.S;
    ssInputPortInfo input{};
    ssOutputPortInfo output{};
    S.portInfo.inputs = &input;
    S.portInfo.outputs = &output;
    S.portInfo.numInputPorts = S.portInfo.numOutputPorts = 1;
    S.sfcnParams.numParams = count;
    S.sfcnParams.params = count ? params.data() : nullptr;
    const int dynamicIn = in.Byte() % 33, dynamicOut = in.Byte() % 33;
    input.width = dynamicIn;  // the console blocks take the model's widths as they stand
    output.width = dynamicOut;
    kind.registration(&S);
    sfcnInitializeSizes(&S);
    // a model whose block refused its sizes, or holds another number of
    // parameters than the block declares, is never built (Simulink refuses it)
    if (ssGetErrorStatus(&S) != nullptr || S.sizes.numSFcnParams != count) return;
    if (input.width < 0) input.width = dynamicIn;
    if (output.width < 0) output.width = dynamicOut;
    std::vector<real_T> u(size_t(S.portInfo.numInputPorts > 0 ? input.width : 0));
    std::vector<const real_T*> uPtrs(u.size());
    for (size_t i = 0; i < u.size(); i++) {
        u[i] = in.Double();
        uPtrs[i] = &u[i];
    }
    input.signalPtrs = uPtrs.data();
    std::vector<real_T> y(size_t(S.portInfo.numOutputPorts > 0 ? output.width : 0));
    output.signalVect = y.data();
    std::vector<int_T> iwork(size_t(S.sizes.numIWork > 0 ? S.sizes.numIWork : 0));
    S.work.iWork = iwork.empty() ? nullptr : iwork.data();
    sfcnInitializeSampleTimes(&S);
    sfcnInitializeConditions(&S);
    if (ssGetErrorStatus(&S) == nullptr) {
        for (int k = 0; k < 2; k++) {
            model.t[0] = 0.01 * k;
            gStep = k;
            sfcnOutputs(&S, 0);
        }
    }
    sfcnTerminate(&S);
}

// What a block's start leaves in the executive, put back.
void Reset() {
    XeloIOReleaseAll();
    XeloErrorStatus.store(0);
    XeloSourceError[0] = '\0';
    XeloRecvSimulinkData = XeloRecvSimulinkDataRec{};
    VeVectPtrInp = nullptr;
    VeVectPtrOutp = nullptr;
    morvexOnTarget = 0;
    VE_NB_INPUTS = VE_NB_OUTPUTS = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseLookClock(20000);
    EnterPrivateDir();
    StartEngine();
    global_print_level = 3;
    XeloMaster = 1;
    XeloCalculationStep = 0.005;
    XeloActualStep = &gStep;
    if (ThreadCtl(NTO_TCTL_IO, nullptr) != 0) abort();
    Settle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader in{data, size, 0};
    if (PlatRigInstall() != 0) abort();
    RunBlock(in);
    PlatRigRemove();
    Reset();
    Settle();
    return 0;
}
