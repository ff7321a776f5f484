// The trim control module's records: the pending trim and time-vector
// requests as the executive hands them over, the trim tables the analysis
// load builds and the trim engine works on, and their release at shut-down.
#pragma once
#include <cstdint>
#include <cstdio>

struct SimStruct;

// The pending trim request; all zero at start-up (XeloInit clears it).
struct MorvexTrimRequest {
    char fileName[2097];            // NUL-ended: names of up to 2096 characters
    uint8_t multiTrim;              // 0 single trim, 1 trim of a series, 2 last of a series
    uint8_t reportSwitch;           // 1 while the reports of a trim are written
    FILE* multiTrimReport;          // the multi-trim report of a series (trim engine's), or null
    double TrimTolerance;           // convergence tolerance
    double TrimInputPerturbation;   // read from the trim file, not used by the engine
    int32_t TrimMaxIteration;       // iteration limit (compared as unsigned)
    double TrimStatePerturbation;   // read from the trim file, not used by the engine
    double TrimRelaxationFactor;    // applied to every correction
    uint8_t abort;                  // set when the host asks a running trim to stop
    uint8_t trimming;               // set while a trim runs
};

// The pending time-vector request and the loaded time vector; all zero at
// start-up. rows holds NbTimes rows of NbInputs doubles each.
struct MorvexRunRequest {
    char fileName[52];      // NUL-ended: at most 51 characters
    int32_t NbTimes;        // rows (time points)
    int32_t NbInputs;       // input columns
    double* times;          // NbTimes times
    double** rows;          // NbTimes rows
    uint8_t* discrete;      // NbInputs flags: 1 for a discrete column
    int32_t* columnMap;     // NbInputs indexes into VeInputNames (-1: the header named no input)
    double StopTime;
};
extern MorvexTrimRequest morvexTrim;
extern MorvexRunRequest morvexRun;
extern double trimming;  // 1.0 while the trim engine advances the model

// 1 when the analysis tool is loaded on this target (master only): set by
// the pre-run set-up when isMorvex() says so, before MorvexInit runs, and
// left set when MorvexInit fails (the tables it built stay for
// XeloMorvexClose to release; the step loop never runs then).
extern int32_t morvexOnTarget;
// The value of MORVEX_OUT_PATH kept by MorvexInit (empty when unset): the
// directory the trim and time-vector commands copy their files into.
extern char morvexOutPath[1024];

// ---- The trim tables: built once by the analysis load, zero-filled ----
extern int32_t VE_NB_INPUTS;
extern int32_t VE_NB_OUTPUTS;
extern int32_t VE_NB_STATES;
extern char** VeInputNames;               // VE_NB_INPUTS names, each its own allocation
extern uint8_t* VeInputFreeze;            // 1 frozen, 0 free
extern double* g_pVeInputPerturbValues;
extern char** VeOutputNames;
extern uint8_t* VeOutputFreeze;           // 1 held at its target, 0 free
extern double* VePrevOutput;              // outputs of the previous settling pass
extern char** VeStateNames;
extern double** VeVectPtrStates;          // entry i: continuous state i of the model
extern uint8_t* VeStateFreeze;            // 1 frozen, 0 free
extern uint8_t* VeStateDerivFloat;        // 1 the derivative floats, 0 held at its target
extern double* g_pVeStatePerturbValues;
extern uint8_t* randProcessForState;      // a possible random process was reported
// The Flight_Trimming positions of the last trim file.
extern int32_t* ParamTrimmingPos;
extern int32_t nbParamTrimming;

// The data services' tables the trim works through: the console receive
// block's output vector (the trim inputs, VE_NB_INPUTS doubles) and the
// references to the acquired output signals (VE_NB_OUTPUTS entries).
extern double* VeVectPtrInp;
extern double** VeVectPtrOutp;

// Copies of the timing engine's record, taken once by the analysis load.
struct TimingDataMorvex {
    double* period;           // task periods
    double* offset;           // task offsets
    double* clockTick;        // clock-tick counts
    int32_t* taskCounter;     // task tick counters
    int32_t* nTaskTicks;      // base-rate ticks per task hit
    int32_t firstDiscTaskIdx;
};
extern TimingDataMorvex timingDataMorvex;

// 1 when MORVEX_LOAD is exactly "1".
int isMorvex(void);
// Loads the model for analysis: reads its .io and .states files into the
// trim tables, points them at the model's vectors, copies the timing
// record and enters MORVEX_OUT_PATH. 0; 6 (an io count differs from its
// console block's width, error status set), 12 (memory), 13 (a file
// missing or malformed, a negative count, the timing copy, the directory
// unusable or longer than 1023 characters), 22 (the state count does not
// fit the model, or the model lacks a vector the files need). Without the
// trim control module installed: 13 after its error.
int MorvexInit(SimStruct* model);
// The analysis load and the trim request of the trim control module
// (XeloTrimControl.h), which a program with a model installs; both null
// until then.
struct XeloTrimControlServices {
    int (*morvexInit)(SimStruct* model);
    int (*callTrim)(void);
};
extern XeloTrimControlServices XeloTrimControlOps;

// Copies the model's timing record into timingDataMorvex: 0 (copied, or
// nothing to copy), 1 (memory).
int morInitTimingStruct(SimStruct* model);
// Releases the tables of morvexRun and clears the whole record, file name
// included. Harmless when nothing is held.
void XeloMorvexRunReset(void);
// Releases every trim table (and nulls it) when morvexOnTarget is set;
// tables never allocated are skipped. Otherwise does nothing.
void XeloMorvexClose(void);

// ---- Used by the status-word protocol ----
// Runs the pending trim (morvexTrim) while paused: reads its trim file, runs
// the trim engine, writes the trim snapshot of a converged single trim,
// returns the model to pause and notifies the host (code 11). The result:
// 0, 2 (no snapshot name), 5 (the snapshot not written), 12, 13, or the
// trim engine's. Without the trim control module installed: 13 after its
// error (a program with a model always installs it).
int CallTrim(void);
// CallTrim's trim alone: reads the trim file into the trim tables and runs
// the trim engine on them. 0, 12, 13 or the trim engine's result. When
// message is given it receives the text of the error of the trim file or
// of the working vectors' allocation that ended the trim (cut to size - 1
// characters), or is made empty (the trim engine leaves it so).
int XeloTrimFromFile(char* message = nullptr, size_t size = 0);
// Reads the time-vector file named in morvexRun into morvexRun, then
// returns the model to pause and sends the feedback of command 12. 0, 12
// (memory) or 13 (the file is missing or malformed).
int VeSetTimeVectorStruct(void);
