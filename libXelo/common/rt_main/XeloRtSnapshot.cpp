// The snapshot service. Placeholder until the service lands: nothing is
// taken or restored.
#include "XeloRtSnapshot.h"

#include <cstdlib>

int32_t statusSnapshot = 0;
int32_t snapshotPending[2] = {0, 0};
void* snapshotData = nullptr;
XeloSnapshotService snapshot;

int XeloSnapshot_Init(SimStruct*) { return 1; }
int XeloSnapshot_Take(SimStruct*, int, int) { return statusSnapshot; }
int XeloSnapshot_IsDone(void) { return 0; }
int XeloSnapshot_RestorePrep(SimStruct*) { return statusSnapshot; }
int XeloSnapshot_Restore(SimStruct*) { return statusSnapshot; }
int XeloSnapshot_Feedback(int, int, const char*) { return 0; }
int XeloSnapshot_WaitIsDone(void) { return 0; }
int XeloSnapshot_TakeStepZero(SimStruct*) { return 0; }
int XeloSnapshot_Recv(void*, const uint8_t*, int32_t) { return -1; }

void XeloSnapshot_FreeData(void) {
    free(snapshotData);
    snapshotData = nullptr;
}
