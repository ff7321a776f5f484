// The test model "XeloTest_1_sm_Master": one parameter (a gain), one output
// (gain x steps taken), three child blocks (xelo_counter, a console receive
// block of width 3 at "XeloTest_1_sm_Master/VeRec/RECV_Param", and a console
// send block on acquisition group 1 fed by the counter's output). With
// XELO_TESTMODEL_BLOBS set, its start registers the test blob callbacks.
// Used by the executive's tests; not one of the rig's models.
#pragma once
#include "simstruc.h"

// The child block's registration: fills its method slots.
void xelo_counter(SimStruct* S);

// The counter block as a model's child, and the records it is given.
struct XeloCounterChild {
    SimStruct S;
    time_T sampleTimes[1];
    time_T offsetTimes[1];
    ssOutputPortInfo output;
    const mxArray* params[1];
    ssDWorkRecord count;
};
// Registers the counter block in c as a child of root at path, running at
// period: its output XeloTest_rtB[0], its gain the record XeloTest_rtP, its
// count XeloTest_rtDWork[0]. The caller puts &c->S in its slot.
void XeloCounterChild_Register(XeloCounterChild* c, SimStruct* root, const char* path, time_T period);

// The model's data vectors.
extern real_T XeloTest_rtP[3];   // the gain as a 1 x 1 record
enum { XELO_TESTMODEL_RECV_WIDTH = 3 };

extern real_T XeloTest_rtB[1 + XELO_TESTMODEL_RECV_WIDTH];  // the counter's output, then the console signals
extern real_T XeloTest_rtDWork[1];  // the count

// The test blob ids: "echo" (a put stores the bytes, a get returns them),
// "blob65536" and "blob65537" (a get returns that many bytes, byte i = i mod
// 251), "noblob" (a get returns nothing). Registered by the model's start
// when XELO_TESTMODEL_BLOBS is set; 0, or the first registration's error.
int XeloTest_RegisterBlobs(void);

// The registration function, named after the model.
SimStruct* XeloTest_1_sm_Master(void);
