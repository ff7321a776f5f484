// Return signals: the console receive block's values as host client 4 sets
// them, and the answers of target client 4 (requests 51 and 52).
#pragma once
#include <cstdint>

// The console receive block's outputs (one per process).
struct XeloRecvSimulinkDataRec {
    int32_t active;   // 1 once the block started
    int32_t count;    // signal count
    double* values;   // the block's output vector
};
extern XeloRecvSimulinkDataRec XeloRecvSimulinkData;
extern int32_t numSignalBytesFromConsole;

int XeloReturnSignals_Register(int32_t bytes);
int XeloReturnSignals_Alloc(void);
int XeloReturnSignals_ReqValues(XeloRecvSimulinkDataRec* data);
int XeloReturnSignals_ReqNum(XeloRecvSimulinkDataRec* data);
// Handler of host client 4 (data: XeloRecvSimulinkData); len is the payload's length.
int XeloReturnSignals_Recv(void* data, const uint8_t* message, int32_t len);
