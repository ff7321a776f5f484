// A model for the snapshot service's tests and fuzz targets: states,
// derivatives, work vectors, zero crossings, modes, an auxiliary record, an
// ode3 solver, rtB, rtP, rtDWork and five children of which two are console
// blocks; Fill(seed) sets every saved item to the state "at step seed".
#pragma once
#include <cstdint>

#include "simstruc.h"

namespace snapfixture {

// ---- The fixture model ----
struct Fixture {
    SimStruct model{};
    ssMdlInfo info{};
    // The two columns of odeF match the two continuous states and its three rows the three stages
    // of ode3.
    real_T x[2], dx[2], xd[2], u[1], y[2], rwork[3], mdlX[2], odeY[2], odeF[3][2], extra[2];
    int32_T iwork[2], modes[1], zc[1], zcDirs[1], aux1[2], aux2[2];
    real_T zcVals[1], auxReals[2];
    boolean_T disabled[2];
    ssAuxStateRecord aux{};
    real_T rtB[4], rtP[5], dwork[3];
    time_T taskTimes[1];
    int_T hits[1];
    time_T st[1], off[1];
    int_T stIds[1];
    uint8_t timing[36];
    SimStruct child[5]{};
    SimStruct* children[5];
    time_T childSt[5][1], childOff[5][1];
    int_T table2[1] = {1};
    const mxArray* params[1];
    real_T region[4];
};
// The model holds pointers into this object, so it must stay where it is and not be copied. As an
// inline variable it is one object shared by all sources that include the header.
inline Fixture F;
inline double gStep = 0.0;

// Entries 2 and 3 are the console blocks, which a snapshot leaves out. Tests use these indices
// directly, so the order matters.
inline const char* const kChildPaths[5] = {"Fix/Propeller/S-Function", "Fix/AnalogIn/S-Function", "Fix/VeRec/S-Function",
                                    "Fix/VeSend/S-Function", "Fix/Stepper/S-Function"};

inline void BuildFixture() {
    Fixture& f = F;
    SimStruct& m = f.model;
    m.modelName = "fixture_1_sm_master";
    m.path = "fixture_1_sm_master";
    m.mdlInfo = &f.info;
    // The counts below must equal the lengths of the arrays in Fixture, since code walking the
    // model has only the counts to go by. Change an array and its count together.
    m.sizes = ssSizes{};
    m.sizes.numContStates = 2;
    m.sizes.numDiscStates = 2;
    m.sizes.numY = 2;
    m.sizes.numU = 1;
    m.sizes.numSampleTimes = 1;
    m.sizes.numBlocks = 9;
    m.sizes.numSFcns = 5;
    m.sizes.numBlockIO = 4;
    m.sizes.numBlockParams = 5;
    m.sizes.checksums[0] = 0xABCDu;
    m.sizes.numNonsampledZCs = 1;
    m.sizes.numZCEvents = 1;
    m.sizes.numModes = 1;
    m.sizes.numRWork = 3;
    m.sizes.numIWork = 2;
    m.sizes.numAuxReals = 2;
    m.contStates = f.x;
    m.dX = f.dx;
    m.discStates = f.xd;
    m.modelInputs = f.u;
    m.modelOutputs = f.y;
    m.work.rWork = f.rwork;
    m.work.iWork = f.iwork;
    m.modeVector = f.modes;
    m.zcEvents = f.zc;
    m.nonsampledZCs = f.zcVals;
    m.nonsampledZCDirs = f.zcDirs;
    m.contStateDisabled = f.disabled;
    f.aux = ssAuxStateRecord{2, {0, 0}, f.aux1, f.aux2, f.auxReals};
    m.auxState = &f.aux;
    m.rootDWork = f.dwork;
    m.stInfo.sampleTimes = f.st;
    m.stInfo.offsetTimes = f.off;
    m.stInfo.sampleTimeTaskIDs = f.stIds;
    f.params[0] = rt_mxFromRecord(&f.rtP[0]);
    m.sfcnParams.numParams = 1;
    m.sfcnParams.params = f.params;
    m.sfcnParamTable2 = f.table2;
    m.idRecord.text = "fixture id";
    ssMdlInfo& i = f.info;
    // The time pointer and the task times share one array, so setting taskTimes also sets the
    // model's current time.
    i.t = i.taskTimes = f.taskTimes;
    i.sampleHits = f.hits;
    i.fixedStepSize = 0.1;
    i.stepSize = 0.1;
    i.blockIO = f.rtB;
    i.defaultParam = f.rtP;
    i.solverName = "ode3";
    i.timingData = f.timing;
    i.odeY = f.odeY;
    // The solver takes one pointer per stage, so each is aimed at its own row of the 3 x 2 array.
    for (int k = 0; k < 3; k++) i.odeF[k] = f.odeF[k];
    i.solverExtra = f.extra;
    i.numSolverExtra = 2;
    // This is a second state vector, separate from the x that the model's own contStates points
    // to. Both are filled and compared, so mixing them up would show.
    i.contStates = f.mdlX;
    f.rtP[0] = 1;  // the parameter record: 1 x 1
    f.rtP[1] = 1;
    for (int c = 0; c < 5; c++) {
        SimStruct& ch = f.child[c];
        ch.modelName = "child";
        ch.path = kChildPaths[c];
        ch.sizes.numSampleTimes = 1;
        ch.stInfo.sampleTimes = f.childSt[c];
        ch.stInfo.offsetTimes = f.childOff[c];
        ch.parent = ch.root = &m;
        ch.mdlInfo = &f.info;
        f.children[c] = &ch;
    }
    m.childSfunctions = f.children;
    // These sizes are in bytes, not elements: 40 for rtP, 32 for rtB and 24 for dwork with 8-byte
    // reals.
    xeloSizeRTP = int_T(sizeof f.rtP);
    xeloSizeBlockIO = int_T(sizeof f.rtB);
    xeloSizeDwork = int_T(sizeof f.dwork);
}

// Every saved item of the fixture filled from seed (the state "at step seed").
inline void Fill(double seed) {
    Fixture& f = F;
    // Each value combines the seed, the item's number k and the element index. For seed 7 and k 1,
    // x becomes 701 and 701.25, so a value left over from another step stands out.
    auto fillD = [&](real_T* v, int n, double k) {
        for (int j = 0; j < n; j++) v[j] = seed * 100 + k + j * 0.25;
    };
    auto fillI = [&](int32_T* v, int n, int k) {
        // The integer pattern works the same way in thousands: seed 7 and k 1 give 7001 and 7002.
        for (int j = 0; j < n; j++) v[j] = int32_T(seed) * 1000 + k + j;
    };
    fillD(f.x, 2, 1), fillD(f.dx, 2, 2), fillD(f.xd, 2, 3), fillD(f.u, 1, 4), fillD(f.y, 2, 5), fillD(f.rwork, 3, 6);
    fillD(f.mdlX, 2, 7), fillD(f.odeY, 2, 8), fillD(&f.odeF[0][0], 6, 9), fillD(f.extra, 2, 10);
    // Filling rtP starts at its third entry because the first two hold the parameter record's 1 x
    // 1 dimensions, which BuildFixture sets.
    fillD(f.zcVals, 1, 11), fillD(f.auxReals, 2, 12), fillD(f.rtB, 4, 13), fillD(f.rtP + 2, 3, 14);
    fillD(f.dwork, 3, 15), fillD(f.taskTimes, 1, 16), fillD(f.region, 4, 17);
    fillI(f.iwork, 2, 1), fillI(f.modes, 1, 2), fillI(f.zc, 1, 3), fillI(f.zcDirs, 1, 4), fillI(f.aux1, 2, 5);
    fillI(f.aux2, 2, 6), fillI(f.hits, 1, 7), fillI(f.model.simStatusWords, 2, 8), fillI(f.info.timingWords, 3, 9);
    fillI(f.model.sampleTimeRecord, 3, 10);
    // The first flag follows the seed's parity, so restoring step 7 over step 12 has to change it.
    f.disabled[0] = int(seed) % 2, f.disabled[1] = true;
    for (int j = 0; j < 36; j++) f.timing[j] = uint8_t(int(seed) * 7 + j);
    for (int j = 0; j < 40; j++) f.info.solverRecord[j] = uint8_t(int(seed) + j);
    f.info.tStart = 0, f.info.tFinal = seed, f.info.tNextHit = seed * 0.1, f.info.solverWord = int32_T(seed);
    f.info.solverStopTime = seed + 0.5, f.info.solverTolerances[0] = seed, f.info.solverRefineFactor = 1;
    f.info.infoWord = int32_T(seed) + 3;
    f.st[0] = 0.1;
    // All five children get new sample times, the console blocks included, so a test can tell that
    // a restore leaves those two alone.
    for (int c = 0; c < 5; c++) f.childSt[c][0] = 0.1 + seed, f.childOff[c][0] = seed;
    gStep = seed;
}

}  // namespace snapfixture
