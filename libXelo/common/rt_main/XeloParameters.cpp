// The parameter service. Until the host commands land it holds no buffers.
#include "XeloParameters.h"

int32_t ButtonCommand = 2;  // a run starts paused

void XeloParameter_Close(void) {}
void XeloParameter_Update(SimStruct*) {}
void XeloBlobs_Hanlde(void) {}

// ---- Placeholders used by the status-word protocol ----
uint8_t* pXeloRecvParameterData = nullptr;
int XeloParameter_Feedback(int, int, const char*) { return 0; }
