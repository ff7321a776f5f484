// The registration steps every model's generated code shares: the root of a
// single-rate model and its child blocks' records.
#include "rt_model.h"

#include <cstring>

// Both records are cleared first, so a field not set here stays zero or null, and sizes set
// earlier would be lost: call this before rt_InitRootSizes. Names, tables and buffers are kept as
// pointers, so they must outlive the model.
void rt_InitRootModel(SimStruct* model, ssMdlInfo* info, RtRootTimes* times, const char* name, real_T stepSize,
                      void* blockIO, void* defaultParam, void* rootDWork) {
    memset(model, 0, sizeof *model);
    memset(info, 0, sizeof *info);
    times->taskTimes[0] = 0.0;
    times->sampleHits[0] = 0;
    model->modelName = name;
    model->path = name;
    model->mdlInfo = info;
    // Both names point at one table, so the times the timing engine writes through t also show in
    // taskTimes.
    info->t = times->taskTimes;
    info->taskTimes = times->taskTimes;
    info->sampleHits = times->sampleHits;
    info->tStart = 0.0;
    info->tFinal = -1.0;
    info->stepSize = stepSize;
    info->fixedStepSize = stepSize;
    info->blockIO = blockIO;
    info->defaultParam = defaultParam;
    info->solverMode = SOLVER_MODE_SINGLETASKING;
    // Only the pointers are set here; rt_InitRootSampleTime must fill the tables before
    // rt_InitTimingEngine reads them.
    model->stInfo.sampleTimes = times->sampleTimes;
    model->stInfo.offsetTimes = times->offsetTimes;
    model->stInfo.sampleTimeTaskIDs = times->sampleTimeTaskIDs;
    model->rootDWork = rootDWork;
    model->sizes.simStructVer = SIMSTRUCT_VERSION_LEVEL2;
    model->sizes.numSampleTimes = 1;
}

void rt_InitRootSizes(SimStruct* model, int_T numContStates, int_T numBlocks, int_T numBlockIO,
                      int_T numBlockParams) {
    model->sizes.numContStates = numContStates;
    model->sizes.numY = 0;
    model->sizes.numU = 0;
    model->sizes.sysDirFeedThru = 0;
    model->sizes.numSampleTimes = 1;
    model->sizes.numBlocks = numBlocks;
    model->sizes.numBlockIO = numBlockIO;
    model->sizes.numBlockParams = numBlockParams;
}

// A period of 0 marks a continuous task: the engine then skips task 0 in its discrete updates and
// rt_OneStep moves the time itself.
void rt_InitRootSampleTime(RtRootTimes* times, time_T period) {
    times->sampleTimes[0] = period;
    times->offsetTimes[0] = 0.0;
    times->sampleTimeTaskIDs[0] = 0;
}

// The root must be initialised first, as its mdlInfo pointer is copied; ports and parameters come
// after, since the clearing would drop them.
void rt_InitChildBlock(SimStruct* c, SimStruct* root, const char* name, const char* path, time_T* sampleTimes,
                       time_T* offsetTimes) {
    memset(c, 0, sizeof *c);
    c->modelName = name;
    c->path = path;
    c->parent = root;
    c->root = root;
    c->mdlInfo = root->mdlInfo;
    c->sizes.simStructVer = SIMSTRUCT_VERSION_LEVEL2;
    c->sizes.numSampleTimes = 1;
    c->stInfo.sampleTimes = sampleTimes;
    c->stInfo.offsetTimes = offsetTimes;
}

// Inputs are reached through one pointer per element, so they may come from scattered signals,
// while an output is one contiguous array.
void rt_SetChildInput(SimStruct* c, ssInputPortInfo* port, int_T width, const real_T* const* signals,
                      int_T directFeedThrough) {
    *port = ssInputPortInfo{width, SS_DOUBLE, 0, signals, 1, 0, 1, nullptr, 0, directFeedThrough};
    c->portInfo.numInputPorts = 1;
    c->portInfo.inputs = port;
}

void rt_SetChildOutput(SimStruct* c, ssOutputPortInfo* port, int_T width, real_T* signal) {
    *port = ssOutputPortInfo{width, SS_DOUBLE, 0, signal, 1, 0, 1, nullptr};
    c->portInfo.numOutputPorts = 1;
    c->portInfo.outputs = port;
}

// Registration goes first because it installs the block methods that the two calls after it run.
void rt_RegisterChild(SimStruct* c, void (*registration)(SimStruct*)) {
    registration(c);
    sfcnInitializeSizes(c);
    sfcnInitializeSampleTimes(c);
}

void rt_RegisterChildAtRate(SimStruct* c, void (*registration)(SimStruct*), time_T period) {
    rt_RegisterChild(c, registration);
    // Set last, to replace whatever sample time the block chose for itself.
    c->stInfo.sampleTimes[0] = period;
    c->stInfo.offsetTimes[0] = 0.0;
}
