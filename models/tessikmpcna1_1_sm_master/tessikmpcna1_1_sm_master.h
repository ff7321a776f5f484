// The MPC test model "tessikmpcna1_1_sm_master" in the generated-code layout:
// the registration function, the model's data vectors and the arithmetic its
// output function is written in. Every step it reads the propeller speeds
// and the thrusters' potentiometers, takes set points and a mode word from
// the console, runs the MPC test S-function and commands the propellers and
// the thruster-orientation steppers (each device block one step late).
#pragma once
#include <cstddef>
#include <cstdint>

#include "rt_arith.h"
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

// The rig models' arithmetic (rt_arith.h) under the names this model's code
// and tests use.
inline real_T tessik_sign(real_T x) { return rt_sgn(x); }
inline real_T tessik_sat(real_T x, real_T lo, real_T hi) { return rt_sat(x, lo, hi); }
inline real_T tessik_rem(real_T a, real_T b) { return rt_rem(a, b); }
inline real_T tessik_wrap(real_T x, real_T h, real_T f) { return rt_wrap(x, h, f); }
