// The snapshot service: set-up, taking, checking and restoring snapshot
// files, user regions, and the feedback frames of target client 3.
#pragma once
#include <cstdint>

struct SimStruct;

extern int32_t statusSnapshot;
extern int32_t snapshotPending[2];
extern void* snapshotData;

// The snapshot service's naming state: the path of the next snapshot, the
// default and step-0 base names, the take request's use-index flag and
// comment, and the snapshot counter (1 at set-up).
struct XeloSnapshotService {
    int16_t setUp;
    char path[308];
    char baseName[611];
    char baseNameStep0[611];
    int16_t useIndex;
    char comment[2050];
    int32_t counter;
};
extern XeloSnapshotService snapshot;

// Sets the service up (pre-run set-up): 1, -1 (registration) or 12 (memory).
int XeloSnapshot_Init(SimStruct* model);
void XeloSnapshot_FreeData(void);
// The snapshot service as the step loop drives it.
int XeloSnapshot_Take(SimStruct* model, int command, int announce);
int XeloSnapshot_IsDone(void);
int XeloSnapshot_RestorePrep(SimStruct* model);
int XeloSnapshot_Restore(SimStruct* model);
int XeloSnapshot_Feedback(int command, int value, const char* text);
int XeloSnapshot_WaitIsDone(void);
// Takes the step-0 snapshot and waits until it is written.
int XeloSnapshot_TakeStepZero(SimStruct* model);
// Handler of host client 2; len is the payload's length.
int XeloSnapshot_Recv(void* data, const uint8_t* message, int32_t len);
