// Return signals: the console receive block's values as host client 4 sets
// them, and the answers of target client 4 (requests 51 values, 52 count).
#pragma once
#include <cstdint>

enum {
    XELO_SIG_CODE_SET = 50,
    XELO_SIG_CODE_VALUES = 51,
    XELO_SIG_CODE_COUNT = 52,
    XELO_SIG_FRAME_MIN = 45,      // the shortest answer frame
    XELO_SIG_FRAME_EXTRA = 557,   // a request slot's bytes beyond the console's signal bytes
    XELO_SIG_RECORD_SIZE = 10,    // {u16 position, double value}
    XELO_SIG_HEADER_SIZE = 8,     // SignalValuesRequest up to its records
};

// The console receive block's outputs (one per process).
struct XeloRecvSimulinkDataRec {
    int32_t active;   // 1 once the block started
    int32_t count;    // signal count
    double* values;   // the block's output vector
};
extern XeloRecvSimulinkDataRec XeloRecvSimulinkData;
// Bytes of console signals (count x 8); set once by the block.
extern int32_t numSignalBytesFromConsole;

// Records the bytes of console signals once. 0; -1 for a negative count or a
// second call (with an error message).
int XeloReturnSignals_Register(int32_t bytes);
// Registers target client 4 with request slots for the registered bytes.
// 0, or CS_Register's error.
int XeloReturnSignals_Alloc(void);
// Queues the answer to request 51 (the values of data). CS_RequestSendData's
// result, or 0 when target client 4 cannot be registered.
int XeloReturnSignals_ReqValues(XeloRecvSimulinkDataRec* data);
// Queues the answer to request 52 (the count of data). Results as above.
int XeloReturnSignals_ReqNum(XeloRecvSimulinkDataRec* data);
// Handler of host client 4 (data: XeloRecvSimulinkData); len is the
// payload's length. 0; -1 for an inactive block, a missing or malformed
// message (length field not 10K + 4, or records past len) or an unknown
// code; a failed answer's result for 51 and 52.
int XeloReturnSignals_Recv(void* data, const uint8_t* message, int32_t len);
