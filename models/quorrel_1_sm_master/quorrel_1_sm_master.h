// The empty rig model "quorrel_1_sm_master" in the generated-code layout: the
// registration function and the model's data vectors. Every step it reads the
// propeller speeds and the thrusters' potentiometers, offers them to the
// console, and drives the propellers and the thruster-orientation steppers
// straight from the console's set points (each device block one step late).
// No controller: the program holds no solver.
#pragma once
#include <cstddef>
#include <cstdint>

#include "rt_arith.h"
#include "simstruc.h"

enum {
    QUORREL_NUM_RTP = 154,
    QUORREL_NUM_RTB = 72,
    QUORREL_NUM_CHILDREN = 5,
    QUORREL_NUM_BLOCKS = 204,
    QUORREL_NUM_BLOCK_IO = 20,
    QUORREL_SEND_WIDTH = 16,
    QUORREL_RECV_WIDTH = 16,
};

// The model's work memory: the DM6210 block's work words and the console
// send block's work words. A snapshot holds it as it stands.
struct QuorrelDWork {
    int32_T dm6210[23];
    int32_T send[5];
};
static_assert(sizeof(QuorrelDWork) == 112, "work memory size");
static_assert(offsetof(QuorrelDWork, send) == 92, "work memory offsets");

// The model's data logging (the model information's logInfo): no signal is
// logged.
struct QuorrelLogInfo {
    const char_T* prefix;
    const char_T* timeName;
    int_T decimation;
    int_T maxRows;
    int_T numSignals;
};

extern real_T rtP[QUORREL_NUM_RTP];
extern real_T rtB[QUORREL_NUM_RTB];
extern QuorrelDWork rtDWork;

// The registration function, named after the model (XeloModelRegistration
// forwards to it): builds the model and its five children, zeroes rtB and
// rtDWork, and returns the model's SimStruct.
SimStruct* quorrel_1_sm_master(void);
