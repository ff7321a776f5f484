// The unconstrained-MPC rig model "tessik_mpc_u_1_sm_master" in the
// generated-code layout: the registration function and the model's data
// vectors. Every step it reads the propeller speeds and the thrusters'
// potentiometers, takes set points, a force demand, a mode word, offsets and
// a gain from the console, allocates the demand to the eight thrusters with
// the MPC block, and commands the propellers and the thruster-orientation
// steppers from the manual set points (mode 1) or the MPC's (mode 2), each
// device block one step late.
#pragma once
#include <cstddef>
#include <cstdint>

#include "rt_arith.h"
#include "simstruc.h"

enum {
    TESSIK_U_NUM_RTP = 168,
    TESSIK_U_NUM_RTB = 173,
    TESSIK_U_NUM_CHILDREN = 5,
    TESSIK_U_NUM_BLOCKS = 217,
    TESSIK_U_NUM_BLOCK_IO = 33,
    TESSIK_U_SEND_WIDTH = 88,
    TESSIK_U_RECV_WIDTH = 29,
    TESSIK_U_MPC_STATES = 56,
};

// The model's work memory: the MPC block's 56 discrete states, the DM6210
// block's work words, the console send block's work words. A snapshot holds
// it as it stands.
struct TessikUDWork {
    real_T mpcStates[TESSIK_U_MPC_STATES];
    int32_T dm6210[23];
    int32_T send[5];
};
static_assert(sizeof(TessikUDWork) == 560, "work memory size");
static_assert(offsetof(TessikUDWork, dm6210) == 448 && offsetof(TessikUDWork, send) == 540, "work memory offsets");

// The model's data logging (the model information's logInfo): no signal is
// logged.
struct TessikULogInfo {
    const char_T* prefix;
    const char_T* timeName;
    int_T decimation;
    int_T maxRows;
    int_T numSignals;
};

extern real_T rtP[TESSIK_U_NUM_RTP];
extern real_T rtB[TESSIK_U_NUM_RTB];
extern TessikUDWork rtDWork;

// The registration function, named after the model (XeloModelRegistration
// forwards to it): builds the model and its five children, zeroes rtB and
// rtDWork, and returns the model's SimStruct.
SimStruct* tessik_mpc_u_1_sm_master(void);
