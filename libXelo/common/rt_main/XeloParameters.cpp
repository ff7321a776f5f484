// The parameter service and the system-control commands. Placeholder until
// the service lands: changes are refused.
#include "XeloParameters.h"

#include "XeloHostRequest.h"
#include "XeloRtBlobs.h"
#include "XeloRtSnapshot.h"
#include "Signals.h"

int32_t ButtonCommand = 2;  // a run starts paused
int32_t statusParam = 0;
int32_t XeloMaxParamsValues = 8121;
int32_t XeloNumParamsValues = 0;
int32_t XeloNumParamsPages = 1;
int32_t XeloNumParamsLastPageValues = 0;
uint8_t* pXeloRecvParameterData = nullptr;

void XeloParameter_SetPaging(int32_t sizeRtpBytes) {
    int32_t n = sizeRtpBytes > 0 ? sizeRtpBytes / 8 : 0;
    XeloMaxParamsValues = 8121;
    XeloNumParamsValues = n < XeloMaxParamsValues ? n : XeloMaxParamsValues;
    if (n <= XeloMaxParamsValues) {
        XeloNumParamsPages = 1;
        XeloNumParamsLastPageValues = 0;
    } else {
        XeloNumParamsLastPageValues = n % XeloMaxParamsValues;
        XeloNumParamsPages = n / XeloMaxParamsValues + (XeloNumParamsLastPageValues != 0 ? 1 : 0);
    }
}

int XeloParameter_Init(void) { return 0; }
void XeloParameter_Close(void) {}
int XeloParameter_Update(SimStruct*) { return statusParam; }
int XeloParameter_Feedback(int, int, const char*) { return 0; }
int XeloReturnParams_Values(int32_t, int32_t) { return 0; }
int XeloSystemCtrl_Recv(void*, const uint8_t*, int32_t) { return 0; }
int XeloParameter_Recv(void*, const uint8_t*, int32_t) { return -1; }

void XeloHostCommands_SetBuffers(void) {
    XeloHostRequest_SetBuffers();
}
