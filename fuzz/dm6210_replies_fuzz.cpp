// Fuzz target: the DM6210 analog input block on a board that answers
// wrongly: the status byte (the conversion's end), the samples and every
// other read come from the simulated board XORed with the input
// (xelo_fuzz_ports.h), through the block's start and its scans, in the
// output method or in the execute-I/O callback. A board that answers
// wrongly may only cost the block's error (43 in the run), never a crash, a
// hang, a write past the block's vectors or a voltage outside its range.
//
// Input: a flags byte (bits 0-1 the voltage range parameter, 1 + value
// modulo 3; bit 2 external I/O; bits 3-6 the channel count less one), the
// number of steps (1 + byte 1 modulo 8), then the replies.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "XeloGlobals.h"
#include "XeloIO.h"
#include "dm6210_AIn_misc.h"
#include "one_block_model.h"
#include "plat/dm6210_model.h"
#include "plat/kernel.h"
#include "rt_mx.h"
#include "sfun_dm6210_ain.h"
#include "simstruc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_input.h"
#include "xelo_fuzz_nomodel.h"
#include "xelo_fuzz_ports.h"

namespace {

using namespace xelofuzz;

constexpr uint16_t kBase = 0x350;
constexpr int kGuard = 4;
constexpr double kGuardValue = -12345.0;
XeloStepDouble gStep = 0.0;

// The block in a one-block model with its three parameters; its work words
// and outputs at the same place in every run (the block keeps a table of the
// blocks it started, by their work records), with guard values behind the
// outputs.
struct AinBlock : rigtest::OneBlockModel {
    ssOutputPortInfo out{};
    real_T outputs[DM6210_AIN_MAX_CHANNELS + kGuard];
    int_T words[DM6210_AIN_WORK_WORDS];
    real_T p1[2 + 5] = {1.0, 5.0, '0', 'x', '3', '5', '0'};
    real_T p2[3] = {1.0, 1.0, 1.0}, p3[3] = {1.0, 1.0, 0.0};
    const mxArray* params[3];

    AinBlock() : OneBlockModel(0.0, 1.0) {}
    void Set(int range, bool extIO, int width) {
        Link(0.0, 1.0);
        for (real_T& v : outputs) v = kGuardValue;
        for (int i = 0; i < width; i++) outputs[i] = 0.0;
        memset(words, 0, sizeof words);
        out = ssOutputPortInfo{};
        out.width = width;
        out.signalVect = outputs;
        S.portInfo.outputs = &out;
        p2[2] = range;
        p3[2] = extIO ? 1.0 : 0.0;
        params[0] = rt_mxFromRecord(p1);
        params[1] = rt_mxFromRecord(p2);
        params[2] = rt_mxFromRecord(p3);
        S.sfcnParams.numParams = 3;
        S.sfcnParams.params = params;
        S.work.iWork = words;
        Register(sfun_dm6210_ain);
    }
};
AinBlock gBlock;

void CheckStatus() {
    const int32_t e = XeloErrorStatus.load();
    if (e == 0) return;
    if ((e != DM6210_AIN_START_ERROR && e != DM6210_AIN_RUN_ERROR) || strcmp(XeloSourceError, "sfun_dm6210_ain") != 0)
        Fail("an error status that is not the analog input block's");
}

// Every output a voltage of its range, nothing written behind them.
void CheckOutputs(int range, int width) {
    static const double kLow[3] = {-5.0, -10.0, 0.0}, kHigh[3] = {5.0, 10.0, 10.0};
    for (int i = 0; i < width; i++) {
        const double v = gBlock.outputs[i];
        if (!(v >= kLow[range - 1] && v < kHigh[range - 1])) Fail("a voltage outside the block's range");
    }
    for (int i = width; i < DM6210_AIN_MAX_CHANNELS + kGuard; i++)
        if (gBlock.outputs[i] != kGuardValue) Fail("a write behind the block's outputs");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseLookClock(20000);
    EnterPrivateDir();
    StartEngine();
    global_print_level = 4;
    XeloActualStep = &gStep;
    XeloSyncOS = 1;
    XeloSimulationMode = 0;
    if (ThreadCtl(NTO_TCTL_IO, nullptr) != 0) Fail("no I/O privilege");
    Settle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader in{data, size, 0};
    const uint8_t flags = in.Byte();
    const int range = 1 + (flags & 3) % 3, width = 1 + ((flags >> 3) & 15);
    const bool extIO = flags & 4;
    const int steps = 1 + in.Byte() % 8;
    portfuzz::ReplyFrom(data + in.at, in.at < size ? size - in.at : 0);
    PlatDm6210* board = PlatDm6210Create(uint16_t(kBase + portfuzz::kShadow));
    if (!board) Fail("no board model");
    for (int ch = 0; ch < PLAT_DM6210_CHANNELS; ch++) PlatDm6210SetRaw(board, ch, uint16_t(130 + 251 * ch));
    portfuzz::AnswerWrongly(kBase, PLAT_DM6210_PORTS);
    XeloErrorStatus.store(0);
    XeloSourceError[0] = '\0';
    gBlock.Set(range, extIO, width);
    sfcnInitializeConditions(&gBlock.S);
    CheckStatus();
    if (XeloErrorStatus.load() != 0) Fail("a sound start refused");
    for (int s = 0; s < steps; s++) {
        gStep = gStep + 1.0;
        gBlock.t[0] = 0.01 * (s + 1);
        if (extIO) CB_ExecuteIO_dm6210_AIn(gBlock.words);  // as the executive runs it before the step
        sfcnOutputs(&gBlock.S, 0);
        CheckOutputs(range, width);
        CheckStatus();
    }
    sfcnTerminate(&gBlock.S);
    XeloIOReleaseAll();
    portfuzz::StopAnswering(kBase, PLAT_DM6210_PORTS);
    PlatDm6210Destroy(board);
    Settle();
    return 0;
}
