// The registration every model's generated code does the same way: the root
// SimStruct of a single-rate, single-tasking model and its information, and
// the child blocks with their ports and parameters. Each model calls these
// with its own names, sizes, signals and block order.
#pragma once
#include <cassert>
#include <cstddef>
#include <initializer_list>

#include "rt_mx.h"
#include "simstruc.h"

// The time tables of a root of one sample time.
struct RtRootTimes {
    time_T taskTimes[1];
    int_T sampleHits[1];
    time_T sampleTimes[1];
    time_T offsetTimes[1];
    int_T sampleTimeTaskIDs[1];
};

// Zeroes model and info and makes model the root named name, single-tasking
// on one sample time with fixed step stepSize from 0 (no final time), over
// the time tables times (task time and hit zeroed), the block outputs
// blockIO, the parameters defaultParam and the work memory rootDWork (may be
// null). Sizes, checksums and children are the caller's.
void rt_InitRootModel(SimStruct* model, ssMdlInfo* info, RtRootTimes* times, const char* name, real_T stepSize,
                      void* blockIO, void* defaultParam, void* rootDWork);
// The root's sizes: numContStates continuous states, no root inputs or
// outputs, one sample time, and the block, block-output and parameter counts.
void rt_InitRootSizes(SimStruct* model, int_T numContStates, int_T numBlocks, int_T numBlockIO,
                      int_T numBlockParams);
// The root's one sample time: period, offset 0, task 0.
void rt_InitRootSampleTime(RtRootTimes* times, time_T period);

// Zeroes block c and makes it a child of root (parent and root, the root's
// model information) named name at path, on one sample time kept in
// sampleTimes and offsetTimes (one entry each).
void rt_InitChildBlock(SimStruct* c, SimStruct* root, const char* name, const char* path, time_T* sampleTimes,
                       time_T* offsetTimes);
// Gives block c its one input port: width doubles through signals (the
// caller points them), connected, with or without direct feed-through.
void rt_SetChildInput(SimStruct* c, ssInputPortInfo* port, int_T width, const real_T* const* signals,
                      int_T directFeedThrough);
// Gives block c its one output port: width doubles at signal, connected.
void rt_SetChildOutput(SimStruct* c, ssOutputPortInfo* port, int_T width, real_T* signal);
// Gives block c its dialog parameters, one for each parameter record, in
// order, kept in params.
template <size_t N>
void rt_SetChildParams(SimStruct* c, const mxArray* (&params)[N], std::initializer_list<const real_T*> records) {
    assert(records.size() == N);
    size_t i = 0;
    for (const real_T* record : records) params[i++] = rt_mxFromRecord(record);
    c->sfcnParams.numParams = int_T(N);
    c->sfcnParams.params = params;
}
// Runs block c's registration function, then its sizes and sample-time
// methods.
void rt_RegisterChild(SimStruct* c, void (*registration)(SimStruct*));
// rt_RegisterChild, then sets the block to run at the model's rate: period,
// offset 0.
void rt_RegisterChildAtRate(SimStruct* c, void (*registration)(SimStruct*), time_T period);
