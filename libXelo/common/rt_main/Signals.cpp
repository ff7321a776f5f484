// Return signals. Placeholder until the service lands: nothing registered,
// every request refused.
#include "Signals.h"

XeloRecvSimulinkDataRec XeloRecvSimulinkData = {0, 0, nullptr};
int32_t numSignalBytesFromConsole = 0;

int XeloReturnSignals_Register(int32_t) { return 0; }
int XeloReturnSignals_Alloc(void) { return 0; }
int XeloReturnSignals_ReqValues(XeloRecvSimulinkDataRec*) { return 0; }
int XeloReturnSignals_ReqNum(XeloRecvSimulinkDataRec*) { return 0; }
int XeloReturnSignals_Recv(void*, const uint8_t*, int32_t) { return -1; }
