// The MPC test model "tessikmpcna1_1_sm_master" in the generated-code layout:
// the registration function, the model's data vectors and the arithmetic its
// output function is written in. Every step it reads the propeller speeds
// and the thrusters' potentiometers, takes set points and a mode word from
// the console, runs the MPC test S-function and commands the propellers and
// the thruster-orientation steppers (each device block one step late).
#pragma once
#include <cstddef>
#include <cstdint>

#include "simstruc.h"

enum {
    TESSIK_NUM_RTP = 177,
    TESSIK_NUM_RTB = 81,
    TESSIK_NUM_CHILDREN = 5,
    TESSIK_NUM_BLOCKS = 211,
    TESSIK_NUM_BLOCK_IO = 21,
    TESSIK_SEND_WIDTH = 18,
    TESSIK_RECV_WIDTH = 21,
};

// The model's work memory: the MPC S-function's two discrete states, the
// DM6210 block's work words, the console send block's work words. A
// snapshot holds it as it stands.
struct TessikDWork {
    real_T mpcStates[2];
    int32_T dm6210[23];
    int32_T send[5];
};
static_assert(sizeof(TessikDWork) == 128, "work memory size");
static_assert(offsetof(TessikDWork, dm6210) == 16 && offsetof(TessikDWork, send) == 108, "work memory offsets");

// The model's data logging (the model information's logInfo): no signal is
// logged.
struct TessikLogInfo {
    const char_T* prefix;
    const char_T* timeName;
    int_T decimation;
    int_T maxRows;
    int_T numSignals;
};

extern real_T rtP[TESSIK_NUM_RTP];
extern real_T rtB[TESSIK_NUM_RTB];
extern TessikDWork rtDWork;

// The registration function, named after the model (XeloModelRegistration
// forwards to it): builds the model and its five children, zeroes rtB and
// rtDWork, and returns the model's SimStruct.
SimStruct* tessikmpcna1_1_sm_master(void);

// 1 above 0, -1 below 0, 0 otherwise (0 and NaN).
real_T tessik_sign(real_T x);
// hi above hi, lo below lo, else x (NaN passes).
real_T tessik_sat(real_T x, real_T lo, real_T hi);
// The remainder of a / b truncated toward zero: NaN for b = 0 (and for an
// infinite a); a - fix(a / b) b for a whole b; else 0 when a / b lies within
// eps |a / b| of a whole number, or (a / b - fix(a / b)) b.
real_T tessik_rem(real_T a, real_T b);
// An angle in degrees wrapped with half-turn h and full turn f as the model
// wraps azimuths: rem(x + s, f) - s with s = h sign(x). For (180, 360) the
// result lies in [-180, 180]; 180 gives -180 and -180 gives 180.
real_T tessik_wrap(real_T x, real_T h, real_T f);
