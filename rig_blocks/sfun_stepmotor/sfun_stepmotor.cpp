// The stepper block: at its start it sets up the three stepper cards' axes,
// every step it sends each axis the number of steps to make in this step and
// the direction (or stops it), and at the end it stops every axis. It writes
// the cards by port instructions after gaining I/O privilege at its start and
// reads nothing back.
#include "sfun_stepmotor.h"

#include <cmath>
#include <cstdlib>

#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "plat/kernel.h"
#include "plat/ports.h"

#define TAG_FILE "sfun_stepmotor"

namespace {

constexpr int kCards = 3;
constexpr int kAxesPerCard = 3;
constexpr uint16_t kCardBase[kCards] = {0x300, 0x310, 0x320};

uint16_t BASE_ADDRESS = 0x300;
bool IoReady = false;

// A double truncated toward zero to 32 bits: NaN gives 0, values past the
// range give +-0x7FFFFFFF.
int32_t TruncInt(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return 2147483647;
    if (x <= -2147483647.0) return -2147483647;
    return int32_t(x);
}

void SelectCard(int card) {
    if (card >= 0 && card < kCards) {
        BASE_ADDRESS = kCardBase[card];
        return;
    }
    BASE_ADDRESS = 0x310;
    XeloPrint("No such card, base adress set to BASE_S2 ");
}

inline uint16_t Cmd(int axis) { return uint16_t(BASE_ADDRESS + 4 * (axis + 1)); }

// The card's register writes: base + 0 selects, base + 1 writes.
void Select(uint8_t v) { out8(BASE_ADDRESS, v); }
void Write(uint8_t v) { out8(uint16_t(BASE_ADDRESS + 1), v); }

void mdlInitializeSizes(SimStruct* S) {
    ssSetNumSFcnParams(S, 0);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
    ssSetNumContStates(S, 0);
    ssSetNumDiscStates(S, 0);
    if (!ssSetNumInputPorts(S, 1)) return;
    ssSetInputPortWidth(S, 0, SFUN_STEPMOTOR_AXES);
    ssSetInputPortDirectFeedThrough(S, 0, 0);
    if (!ssSetNumOutputPorts(S, 1)) return;
    ssSetOutputPortWidth(S, 0, 1);
    ssSetNumSampleTimes(S, 1);
    ssSetNumRWork(S, 0);
    ssSetNumIWork(S, 0);
    ssSetNumPWork(S, 0);
    ssSetNumModes(S, 0);
    ssSetNumNonsampledZCs(S, 0);
    ssSetOptions(S, SFUN_STEPMOTOR_OPTIONS);
}

void mdlInitializeSampleTimes(SimStruct* S) {
    ssSetSampleTime(S, 0, INHERITED_SAMPLE_TIME);
    ssSetOffsetTime(S, 0, 0.0);
}

// The start: I/O privilege for this thread, then every card's axes.
// Without the privilege a port write would fault and kill the program, so
// none is made. The block then does more than leave the cards alone: it sets
// error status 3 (the status of an ISA card that cannot be reached), which
// ends the start, and stays off for the program's life (its outputs and
// terminate write nothing), since a model whose thrusters cannot turn must
// not run as if they did.
void mdlInitializeConditions(SimStruct*) {
    if (ThreadCtl(NTO_TCTL_IO, nullptr) == -1) {
        IoReady = false;
        XELO_ERR("sfun_stepmotor: no I/O privilege for the stepper cards; the steppers are left alone");
        XeloSetErrorStatus(SFUN_STEPMOTOR_START_ERROR, "sfun_stepmotor");
        return;
    }
    IoReady = true;
    for (int card = 0; card < kCards; card++) {
        SelectCard(card);
        for (int axis = 0; axis < kAxesPerCard; axis++) {
            const uint16_t c = Cmd(axis);
            out8(c, 0x81);
            out8(c + 1, 0x7F);
            out8(c + 2, 0x00);
            out8(c, 0x82);
            out8(c + 1, 0x7F);
            out8(c + 2, 0x00);
            out8(c, 0x08);
        }
        Select(0x00);
        Write(0x04);
        Select(0x07);
        Write(0x00);
        Write(0x01);
        Write(0x02);
        Select(0x08);
        Write(0x04);
        Write(0x05);
        Write(0x06);
        Select(0x00);
        Write(0x00);
    }
}

void mdlOutputs(SimStruct* S, int_T) {
    if (!IoReady) return;
    InputRealPtrsType u = ssGetInputPortRealSignalPtrs(S, 0);
    for (int i = 0; i < SFUN_STEPMOTOR_AXES; i++) {
        const int32_t n = TruncInt(*u[i]);
        SelectCard(i / kAxesPerCard);
        const uint16_t c = Cmd(i % kAxesPerCard);
        out8(c, 0x08);
        if (n == 0) continue;
        const uint32_t m = uint32_t(std::abs(n));
        out8(c, n > 0 ? 0x4C : 0x44);
        out8(c, 0x80);
        out8(c + 1, uint8_t(m & 0xFF));
        out8(c + 2, uint8_t((m >> 8) & 0xFF));
        out8(c + 3, 0x00);
        out8(c, 0x11);
    }
}

void mdlUpdate(SimStruct*, int_T) {}

void mdlDerivatives(SimStruct*) {}

// Stops every axis of the three cards.
void mdlTerminate(SimStruct*) {
    if (!IoReady) return;
    for (int card = 0; card < kCards; card++) {
        SelectCard(card);
        for (int axis = 0; axis < kAxesPerCard; axis++) out8(Cmd(axis), 0x08);
        Select(0x00);
        Write(0x04);
        Select(0x08);
        Write(0x00);
        Write(0x01);
        Write(0x02);
        Select(0x00);
        Write(0x00);
    }
}

}  // namespace

void sfun_stepmotor(SimStruct* S) {
    S->methods = SFunctionMethods{mdlInitializeSizes, mdlInitializeSampleTimes, mdlInitializeConditions, mdlOutputs,
                                  mdlUpdate,          mdlDerivatives,           mdlTerminate};
}

uint16_t sfun_stepmotor_SelectCard(int card) {
    SelectCard(card);
    return BASE_ADDRESS;
}
