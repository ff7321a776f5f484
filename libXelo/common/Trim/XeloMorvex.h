// The trim engine's requests as the executive sees them: the pending trim
// and time-vector requests, and the engine's close.
#pragma once
#include <cstdint>

struct SimStruct;

struct MorvexTrimRequest {
    char fileName[2098];  // NUL-ended, at most 2097 bytes
    uint8_t multiTrim;
    int32_t trimming;     // non-zero while a trim runs
    int32_t abort;
};
struct MorvexRunRequest {
    char fileName[52];  // at most 51 characters and the NUL
};
extern MorvexTrimRequest morvexTrim;
extern MorvexRunRequest morvexRun;
extern double trimming;  // 1.0 while the trim engine advances the model

// 1 when the analysis tool is loaded on this target (master only; set by the
// pre-run set-up when isMorvex() says so and MorvexInit succeeded).
extern int32_t morvexOnTarget;
// The value of MORVEX_OUT_PATH kept by MorvexInit (empty when unset): the
// directory the trim and time-vector commands copy their files into.
extern char morvexOutPath[1024];

// The analysis tool's view of the model's inputs: their number as the tool
// found them (0 until it is loaded) and the console receive block's output
// vector, published by the block at start.
extern int32_t VE_NB_INPUTS;
extern double* VeVectPtrInp;

// 1 when MORVEX_LOAD is exactly "1".
int isMorvex(void);
// Loads the model for analysis. Until trim lands it only keeps the value of
// MORVEX_OUT_PATH (cut to 1023 characters); always 0.
int MorvexInit(SimStruct* model);
// Frees the time-vector buffers and clears the request.
void XeloMorvexRunReset(void);
// Frees the trim tables when the model was loaded for analysis.
void XeloMorvexClose(void);

// ---- Used by the status-word protocol. Placeholders until trim lands: the
// model is never loaded for analysis, so neither runs; both return 0. ----
// Runs the pending trim (morvexTrim) while paused. 0 or an error code.
int CallTrim(void);
// Reads the time-vector file named in morvexRun. 0, or 13 when the file cannot be used.
int VeSetTimeVectorStruct(void);
