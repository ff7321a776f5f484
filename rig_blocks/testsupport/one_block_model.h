// A block in a one-block model, as the generated code sets it up: the
// model's SimStruct and the block's, the model time, the block's sample and
// offset times. Free of any test framework: the unit tests and the fuzz
// targets build their blocks with it alike.
#pragma once
#include "simstruc.h"

namespace rigtest {

struct OneBlockModel {
    SimStruct root{}, S{};
    ssMdlInfo info{};
    time_T t[1] = {0.0};
    time_T st[1] = {0.0}, off[1] = {0.0};

    OneBlockModel(time_T sampleTime, time_T offset) { Link(sampleTime, offset); }
    // The SimStructs point into the record itself: it never moves.
    OneBlockModel(const OneBlockModel&) = delete;
    OneBlockModel& operator=(const OneBlockModel&) = delete;

    // Both SimStructs cleared and linked again, the model time at zero, in a
    // major time step.
    void Link(time_T sampleTime, time_T offset) {
        root = SimStruct{};
        S = SimStruct{};
        info = ssMdlInfo{};
        t[0] = 0.0;
        st[0] = sampleTime;
        off[0] = offset;
        info.t = t;
        info.simTimeStep = MAJOR_TIME_STEP;
        root.mdlInfo = &info;
        S.root = &root;
        S.parent = &root;
        S.mdlInfo = &info;
        S.stInfo.sampleTimes = st;
        S.stInfo.offsetTimes = off;
    }
    // The block's registration function, then its sizes and sample times.
    void Register(void (*registration)(SimStruct*)) {
        registration(&S);
        sfcnInitializeSizes(&S);
        sfcnInitializeSampleTimes(&S);
    }
    void Start() { sfcnInitializeConditions(&S); }
    void Outputs(double time) {
        t[0] = time;
        sfcnOutputs(&S, 0);
    }
    void Terminate() { sfcnTerminate(&S); }
};

// One S-function block of width-in inputs and width-out outputs.
template <int In, int Out>
struct Block : OneBlockModel {
    ssInputPortInfo in{};
    ssOutputPortInfo out{};
    real_T u[In] = {};
    const real_T* uPtrs[In];
    real_T y[Out] = {};

    explicit Block(void (*registration)(SimStruct*), int numParams = 0) : OneBlockModel(0.0, -1.0) {
        for (int i = 0; i < In; i++) uPtrs[i] = &u[i];
        in.signalPtrs = uPtrs;
        out.signalVect = y;
        S.portInfo.inputs = &in;
        S.portInfo.outputs = &out;
        S.sfcnParams.numParams = numParams;
        Register(registration);
    }
};

}  // namespace rigtest
