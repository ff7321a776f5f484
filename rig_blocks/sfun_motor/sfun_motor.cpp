// The propeller block: every step it reads each motor's real position from
// its LM629, turns the change into a speed in rpm and, when a motor's command
// has changed (or a stalled command must be reloaded), loads a velocity
// trajectory into the chip and starts it. It reaches the 4I27 cards by port
// instructions after gaining I/O privilege at its start. A chip whose busy
// flag does not clear within kSfunMotorBusyBoundNs makes its card silent: the
// card is named in an error, the executive's error status is set (3 at the
// start, 43 in the run) and the block leaves that card's chips alone.
#include "sfun_motor.h"

#include <cmath>
#include <cstdlib>

#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "plat/clock.h"
#include "plat/kernel.h"
#include "plat/ports.h"

#define TAG_FILE "sfun_motor"

namespace {

// LM629 commands.
enum : uint8_t {
    RESET = 0x00, STT = 0x01, DFH = 0x02, UDF = 0x04, PORT8 = 0x05,
    RDRP = 0x0A, RDRV = 0x0B, LPES = 0x1A, LFIL = 0x1E, LTRJ = 0x1F,
};
constexpr int kCards = 4;
constexpr uint16_t kCardBase[kCards] = {0x200, 0x210, 0x240, 0x250};

// ---- The block's process-wide state (never reset between runs) ----
uint16_t BASE_ADDRESS = 0x200;
int32_t SamplingInterval = 0;
int32_t MotionMode = 0x0800;
double PrevPos[SFUN_MOTOR_MOTORS] = {};
double lastTime = -1.0;
int16_t numMajorSteps = 0;
int32_t PrevCmd[SFUN_MOTOR_MOTORS] = {};
int32_t NumSampleCmd[SFUN_MOTOR_MOTORS] = {};

// The card selected last, whether each card has stopped answering, whether
// this thread may touch the ports, and the error status a silent card sets.
int CurrentCard = 0;
bool CardSilent[kCards] = {};
bool IoReady = false;
int32_t FailureCode = SFUN_MOTOR_START_ERROR;

// A busy loop of n empty iterations that the compiler keeps.
void Delay(int n) {
    volatile int i = 0;
    while (i < n) i = i + 1;
}

// A double truncated toward zero to 32 bits: NaN gives 0, values past the
// range give +-0x7FFFFFFF (so that negating and |x| stay in range).
int32_t TruncInt(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return 2147483647;
    if (x <= -2147483647.0) return -2147483647;
    return int32_t(x);
}

void SelectCard(int card) {
    if (card >= 0 && card < kCards) {
        BASE_ADDRESS = kCardBase[card];
        CurrentCard = card;
        return;
    }
    BASE_ADDRESS = 0x200;
    CurrentCard = 0;
    XeloPrint("No such card, base adress set to BASE1 ");
}

inline uint16_t CommandPort(int axis) { return uint16_t(BASE_ADDRESS + 4 * (axis + 1)); }
inline uint16_t DataPort(int axis) { return uint16_t(CommandPort(axis) + 1); }

int LM629Busy(int axis) { return in8(CommandPort(axis)) & 0x01; }

// Marks the selected card silent, names it and sets the error status.
void CardFailed(int axis) {
    CardSilent[CurrentCard] = true;
    XELO_ERR("sfun_motor: 4I27 card %d at 0x%03X does not answer (LM629 of axis %d stays busy); the card is left alone",
             CurrentCard, unsigned(BASE_ADDRESS), axis);
    XeloSetErrorStatus(FailureCode, "sfun_motor");
}

// Waits while the chip is busy, within the bound. False when the card is (or
// has just become) silent. The clock is read before each look at the flag: a
// thread held off past the bound after seeing "busy" looks once more, and
// only a chip still busy then is taken for silent.
bool WaitWhileBusy(int axis) {
    if (CardSilent[CurrentCard]) return false;
    if (!LM629Busy(axis)) return true;
    const uint64_t start = ClockCycles();
    const uint64_t bound = uint64_t(double(SysPageCyclesPerSec()) * 1e-9 * double(kSfunMotorBusyBoundNs));
    for (;;) {
        const bool late = ClockCycles() - start > bound;
        if (!LM629Busy(axis)) return true;
        if (late) break;
    }
    CardFailed(axis);
    return false;
}

void WriteCommand(int axis, uint8_t command) {
    if (!WaitWhileBusy(axis)) return;
    out8(CommandPort(axis), command);
}

void WriteDataWord(int axis, uint16_t word) {
    if (CardSilent[CurrentCard]) return;
    Delay(10);
    if (!WaitWhileBusy(axis)) return;
    out8(DataPort(axis), uint8_t(word >> 8));
    out8(DataPort(axis), uint8_t(word));
}

uint16_t ReadDataWord(int axis) {
    if (!WaitWhileBusy(axis)) return 0;
    uint16_t high = in8(DataPort(axis));
    uint16_t low = in8(DataPort(axis));
    return uint16_t(high << 8 | low);
}

void WriteLongint(int axis, int32_t value) {
    WriteDataWord(axis, uint16_t(uint32_t(value) >> 16));
    WriteDataWord(axis, uint16_t(uint32_t(value)));
}

int32_t ReadLongint(int axis) {
    uint32_t high = ReadDataWord(axis);
    uint32_t low = ReadDataWord(axis);
    return int32_t(high << 16 | low);
}

void EnableHBridge(int axis) {
    if (CardSilent[CurrentCard]) return;
    uint8_t v = in8(BASE_ADDRESS);
    out8(BASE_ADDRESS, uint8_t(v & ~(1u << axis)));
}

[[maybe_unused]] void DisableHBridge(int axis) {
    if (CardSilent[CurrentCard]) return;
    uint8_t v = in8(BASE_ADDRESS);
    out8(BASE_ADDRESS, uint8_t(v | (1u << axis)));
}

[[maybe_unused]] uint8_t ReadLM629Status(int axis) {
    uint8_t status = in8(CommandPort(axis));
    Delay(1000);
    return status;
}

// Resets the selected card and both chips: 1 when both report reset, else 0.
// The H-bridges are disabled first, even on a silent card (a write that
// never waits).
int Reset4I27() {
    out8(BASE_ADDRESS + 3, 0x8B);
    out8(BASE_ADDRESS, 0x03);
    (void)in8(BASE_ADDRESS);
    WriteCommand(0, RESET);
    WriteCommand(1, RESET);
    Delay(20000);
    if (CardSilent[CurrentCard]) return 0;
    for (int axis = 0; axis < 2; axis++)
        if ((in8(CommandPort(axis)) & 0xBF) != 0x84) return 0;
    return 1;
}

void LoadFilter(int axis) {
    WriteCommand(axis, LFIL);
    WriteDataWord(axis, uint16_t(SamplingInterval | 0x000F));
    WriteDataWord(axis, 100);  // kp
    WriteDataWord(axis, 0);    // ki
    WriteDataWord(axis, 0);    // kd
    WriteDataWord(axis, 10);   // integration limit
    WriteCommand(axis, UDF);
}

void TurnOffMotor(int axis) {
    WriteCommand(axis, LTRJ);
    WriteDataWord(axis, 0x0100);
    WriteCommand(axis, STT);
}

void SetAccFact(int axis, int32_t acceleration) {
    WriteCommand(axis, LTRJ);
    WriteDataWord(axis, uint16_t(MotionMode | 0x20));
    WriteLongint(axis, acceleration);
}

void LoadVelocity(int axis, int32_t velocity, int direction) {
    WriteCommand(axis, LTRJ);
    WriteDataWord(axis, uint16_t(direction > 0 ? (MotionMode | 0x1008) : (MotionMode | 0x08)));
    WriteLongint(axis, velocity);
}

void LoadVelocityRPM(int axis, int32_t rpm, int direction) {
    double v = ((SamplingInterval * 0.000256 + 0.000256) * (rpm * 33.333333333333336)) * 65536;
    LoadVelocity(axis, TruncInt(v), direction);
}

[[maybe_unused]] double ReadVelocityRPM(int axis) {
    WriteCommand(axis, RDRV);
    int32_t raw = ReadLongint(axis);
    return raw / ((SamplingInterval * 0.000256 + 0.000256) * 2184533.3333333335);
}

double ReadPosition(int axis) {
    WriteCommand(axis, RDRP);
    return ReadLongint(axis) * 0.0005;
}

void Init4I27() {
    SamplingInterval = 0;
    for (int card = 0; card < kCards; card++) {
        SelectCard(card);
        Reset4I27();  // its result is not acted on
        for (int axis = 0; axis < 2; axis++) {
            WriteCommand(axis, PORT8);
            LoadFilter(axis);
            TurnOffMotor(axis);
            SetAccFact(axis, 1000);
            WriteCommand(axis, LPES);
            WriteDataWord(axis, 0xFFFF);
            WriteCommand(axis, DFH);
            EnableHBridge(axis);
        }
    }
}

// ---- S-function methods ----
void mdlInitializeSizes(SimStruct* S) {
    ssSetNumSFcnParams(S, 0);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
    ssSetNumContStates(S, 0);
    ssSetNumDiscStates(S, 0);
    if (!ssSetNumInputPorts(S, 1)) return;
    ssSetInputPortWidth(S, 0, SFUN_MOTOR_MOTORS);
    ssSetInputPortDirectFeedThrough(S, 0, 0);
    if (!ssSetNumOutputPorts(S, 1)) return;
    ssSetOutputPortWidth(S, 0, SFUN_MOTOR_MOTORS);
    ssSetNumSampleTimes(S, 1);
    ssSetNumRWork(S, 0);
    ssSetNumIWork(S, 0);
    ssSetNumPWork(S, 0);
    ssSetNumModes(S, 0);
    ssSetNumNonsampledZCs(S, 0);
    ssSetOptions(S, SFUN_MOTOR_OPTIONS);
}

void mdlInitializeSampleTimes(SimStruct* S) {
    ssSetSampleTime(S, 0, INHERITED_SAMPLE_TIME);
    ssSetOffsetTime(S, 0, 0.0);
}

// The start: I/O privilege for this thread, then the four cards.
void mdlInitializeConditions(SimStruct*) {
    FailureCode = SFUN_MOTOR_START_ERROR;
    if (ThreadCtl(NTO_TCTL_IO, nullptr) == -1) {
        IoReady = false;
        XELO_ERR("sfun_motor: no I/O privilege for the motor cards; the motors are left alone");
        XeloSetErrorStatus(SFUN_MOTOR_START_ERROR, "sfun_motor");
        return;
    }
    IoReady = true;
    for (bool& silent : CardSilent) silent = false;
    SelectCard(0);
    Init4I27();
    FailureCode = SFUN_MOTOR_RUN_ERROR;
}

void mdlOutputs(SimStruct* S, int_T) {
    if (!IoReady) return;
    real_T* y = ssGetOutputPortRealSignal(S, 0);
    InputRealPtrsType u = ssGetInputPortRealSignalPtrs(S, 0);
    bool measure = false;
    double dt = 0.0;
    if (ssIsMajorTimeStep(S)) {
        double t = ssGetT(S);
        dt = t - lastTime;
        lastTime = t;
        if (numMajorSteps <= 999) numMajorSteps++;
        measure = dt > 0.0;  // the same time again, or time set back: the speeds stand
    }
    SelectCard(0);
    for (int j = 0; j < SFUN_MOTOR_MOTORS; j++) {
        if (j % 2 == 0 && j > 0) SelectCard(j / 2);
        const int axis = j % 2;
        if (CardSilent[CurrentCard]) {
            y[j] = 0.0;
            continue;
        }
        double speed;
        if (measure) {
            double p = ReadPosition(axis);
            if (CardSilent[CurrentCard]) {
                y[j] = 0.0;
                continue;
            }
            speed = (p - PrevPos[j]) * 60 / dt;
            PrevPos[j] = p;
            if (numMajorSteps <= 999) speed *= 0.3333333333333333;
        } else {
            speed = axis == 0 ? -y[j] : y[j];
        }
        int32_t cmd = TruncInt(*u[j]);
        if (axis == 0) {
            speed = -speed;
            cmd = -cmd;
        }
        y[j] = speed;
        if (NumSampleCmd[j] > 40 && std::abs(TruncInt(speed - PrevCmd[j])) > std::abs(PrevCmd[j] / 2))
            PrevCmd[j] = 0;
        if (NumSampleCmd[j] < 50) NumSampleCmd[j]++;
        if (cmd != PrevCmd[j]) {
            NumSampleCmd[j] = 0;
            PrevCmd[j] = cmd;
            LoadVelocityRPM(axis, std::abs(cmd), cmd < 0 ? -1 : 1);
            WriteCommand(axis, STT);
        }
    }
}

void mdlUpdate(SimStruct*, int_T) {}

void mdlDerivatives(SimStruct*) {}

// Resets every card: chips reset, H-bridges disabled.
void mdlTerminate(SimStruct*) {
    if (!IoReady) return;
    for (int card = 0; card < kCards; card++) {
        SelectCard(card);
        Reset4I27();
    }
}

}  // namespace

void sfun_motor(SimStruct* S) {
    S->methods = SFunctionMethods{mdlInitializeSizes, mdlInitializeSampleTimes, mdlInitializeConditions, mdlOutputs,
                                  mdlUpdate,          mdlDerivatives,           mdlTerminate};
}

uint16_t sfun_motor_SelectCard(int card) {
    SelectCard(card);
    return BASE_ADDRESS;
}
