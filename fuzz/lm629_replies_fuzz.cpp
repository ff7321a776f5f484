// Fuzz target: the propeller block (sfun_motor) driving four 4I27 cards
// whose LM629s answer wrongly: status bytes (the busy flag, the reset
// status), position words and the H-bridge register read back come from the
// simulated cards XORed with the input (xelo_fuzz_ports.h), through the
// block's start, its outputs and its terminate. A card that answers wrongly
// may only cost the block's error (3 at the start, 43 in the run), never a
// crash, a hang or an output that is not a number.
//
// Input: the number of steps (1 + byte 0 modulo 8), the eight commanded
// speeds of each step (signed 16-bit rpm), then the replies.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "XeloGlobals.h"
#include "one_block_model.h"
#include "plat/card4i27_model.h"
#include "plat/kernel.h"
#include "sfun_motor.h"
#include "simstruc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_input.h"
#include "xelo_fuzz_nomodel.h"
#include "xelo_fuzz_ports.h"

namespace {

using namespace xelofuzz;

constexpr uint16_t kBases[4] = {0x200, 0x210, 0x240, 0x250};
XeloStepDouble gStep = 0.0;
double gTime = 0.0;  // the model's time goes on from run to run, as the block's statics do

// The error status, when set, is the block's own.
void CheckStatus() {
    const int32_t e = XeloErrorStatus.load();
    if (e == 0) return;
    if ((e != SFUN_MOTOR_START_ERROR && e != SFUN_MOTOR_RUN_ERROR) || strcmp(XeloSourceError, "sfun_motor") != 0)
        Fail("an error status that is not the propeller block's");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseLookClock(20000);
    EnterPrivateDir();
    StartEngine();
    global_print_level = 4;
    XeloActualStep = &gStep;
    if (ThreadCtl(NTO_TCTL_IO, nullptr) != 0) Fail("no I/O privilege");
    Settle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader in{data, size, 0};
    const int steps = 1 + in.Byte() % 8;
    int16_t commands[8][SFUN_MOTOR_MOTORS];
    for (auto& step : commands)
        for (int16_t& c : step) c = int16_t(in.Field(2));
    portfuzz::ReplyFrom(data + in.at, in.at < size ? size - in.at : 0);
    Plat4I27* cards[4];
    for (int k = 0; k < 4; k++) {
        cards[k] = Plat4I27Create(uint16_t(kBases[k] + portfuzz::kShadow));
        if (!cards[k]) Fail("no card model");
        portfuzz::AnswerWrongly(kBases[k], PLAT_4I27_PORTS);
    }
    XeloErrorStatus.store(0);
    XeloSourceError[0] = '\0';
    rigtest::Block<SFUN_MOTOR_MOTORS, SFUN_MOTOR_MOTORS> b(sfun_motor);
    b.t[0] = gTime;
    b.Start();
    CheckStatus();
    for (int s = 0; s < steps; s++) {
        gTime += 0.01;
        gStep = gStep + 1.0;
        for (int j = 0; j < SFUN_MOTOR_MOTORS; j++) b.u[j] = commands[s][j];
        b.Outputs(gTime);
        for (double v : b.y)
            if (!std::isfinite(v)) Fail("a measured speed that is not a number");
        CheckStatus();
    }
    b.Terminate();
    CheckStatus();
    for (int k = 0; k < 4; k++) {
        portfuzz::StopAnswering(kBases[k], PLAT_4I27_PORTS);
        Plat4I27Destroy(cards[k]);
    }
    Settle();
    return 0;
}
