// Return signals: the handler of host client 4 writes the console's values
// into the console receive block's outputs; target client 4 answers the
// host's requests for those values (51) and their count (52). Runs in the
// step loop's thread (the block registers during the model's start).
#include "Signals.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "XeloClientServer.h"
#include "XeloDataServices.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "plat/realtime.h"

#define TAG_FILE "Signals"

XeloRecvSimulinkDataRec XeloRecvSimulinkData = {0, 0, nullptr};
int32_t numSignalBytesFromConsole = 0;

namespace {

constexpr int kTargetClient = 4;
constexpr int kFrameHeader = int(sizeof(ClientFrameHeader));  // 35

bool gBytesSet = false;
ClientRegistration signals;          // target client 4
uint8_t* gFrame = nullptr;           // where an answer is built (one request slot)
int32_t gFrameSize = 0;

bool Registered(void) {
    return signals.active && signals.control != nullptr && signals.mainMemory != nullptr &&
           signals.mainMemory == CS_GetMainMemory(0) && gFrame != nullptr;
}

// The signal count an answer reports: 0 when the block is not active or has no vector.
int32_t AnswerCount(const XeloRecvSimulinkDataRec* data) {
    if (data == nullptr || data->active != 1 || data->values == nullptr || data->count <= 0) return 0;
    return data->count > 65535 ? 65535 : data->count;
}

// Builds and queues the answer of code (51 values, 52 count).
int Answer(int16_t code, const XeloRecvSimulinkDataRec* data, const char* whyNot) {
    if (!Registered() && (XeloReturnSignals_Alloc() != 0 || !Registered())) {
        XELO_ERR("%s", whyNot);
        return 0;
    }
    const int32_t n = AnswerCount(data);
    int32_t total = XELO_SIG_FRAME_MIN;
    if (code == XELO_SIG_CODE_VALUES) {
        XELO_INFO(2, "ReturnSignalsReq, %d signals", int(n));
        const int64_t need = 37 + int64_t(n) * 8;
        if (need > gFrameSize) {
            XELO_ERR("ReturnSignalsReq: %d signals do not fit the %d-byte answer", int(n), int(gFrameSize));
            return -7;
        }
        if (need > total) total = int32_t(need);
    } else {
        XELO_INFO(2, "ReturnNumSignalsReq, %d signals", int(n));
    }
    memset(gFrame, 0, size_t(total));
    const ClientFrameHeader h =
        CS_MakeFrameHeader(kTargetClient, code, 0.0, 0, int16_t(XeloLogicalNode), 1, 0, total);
    memcpy(gFrame, &h, sizeof h);
    const uint16_t count = uint16_t(n);
    memcpy(gFrame + kFrameHeader, &count, 2);
    if (code == XELO_SIG_CODE_VALUES && n > 0) memcpy(gFrame + kFrameHeader + 2, data->values, size_t(n) * 8);
    XELO_INFO(3, "Sending feedback request for signals (cmd %d)", int(code));
    return CS_RequestSendData(gFrame, &signals);
}

}  // namespace

int XeloReturnSignals_Register(int32_t bytes) {
    if (bytes < 0) {
        XELO_ERR("XeloReturnSignals_Register: error, received %d as number of bytes of data.", int(bytes));
        return -1;
    }
    if (gBytesSet) {
        XELO_ERR("XeloReturnSignals_Register: error, number of signal bytes to return being set more than once.");
        return -1;
    }
    gBytesSet = true;
    numSignalBytesFromConsole = bytes;
    return 0;
}

int XeloReturnSignals_Alloc(void) {
    const int32_t queue = CS_CLIENT_MAX_QUEUE[kTargetClient];
    const int64_t slot = int64_t(numSignalBytesFromConsole) + XELO_SIG_FRAME_EXTRA;
    const int64_t size = slot * queue;
    int r = CS_RegisterSingleFrame(getpid(), &signals, kTargetClient, size);
    if (r != 0) {
        XELO_ERR("XeloReturnSignals_Alloc : error %d registering", r);
        return r;
    }
    free(gFrame);
    gFrameSize = int32_t(slot);
    gFrame = static_cast<uint8_t*>(calloc(1, size_t(gFrameSize)));
    if (gFrame == nullptr) {
        XELO_ERR("XeloReturnSignals_Alloc : error %d registering", 12);
        gFrameSize = 0;
        return 12;
    }
    (void)PlatPrefault(gFrame, size_t(gFrameSize));  // filled by the step loop
    XELO_INFO(3, "ReturnSignalsInit, id %d, nbSignals %d, buf size %d", kTargetClient,
              int(numSignalBytesFromConsole / 8), int(signals.dataSize));
    XELO_INFO(3, "ReturnSignalsInit, frame %d, actualDataSize %d", 0, int(signals.control->frame[0].frameLength));
    return 0;
}

int XeloReturnSignals_ReqValues(XeloRecvSimulinkDataRec* data) {
    return Answer(XELO_SIG_CODE_VALUES, data, "Return last set signals not initialized");
}

int XeloReturnSignals_ReqNum(XeloRecvSimulinkDataRec* data) {
    return Answer(XELO_SIG_CODE_COUNT, data, "Return num signals not initialized");
}

int XeloReturnSignals_Recv(void* data, const uint8_t* message, int32_t len) {
    XeloRecvSimulinkDataRec* block = static_cast<XeloRecvSimulinkDataRec*>(data);
    if (message == nullptr || len < 2) {
        XELO_ERR("RECV_Param Data pointer invalid");
        return -1;
    }
    int16_t code;
    memcpy(&code, message, 2);
    switch (code) {
        case XELO_SIG_CODE_SET: break;
        case XELO_SIG_CODE_VALUES: return XeloReturnSignals_ReqValues(block);
        case XELO_SIG_CODE_COUNT: return XeloReturnSignals_ReqNum(block);
        default: XELO_ERR("Signals: received invalid code %d", int(code)); return -1;
    }
    if (block == nullptr || block->active != 1 || block->values == nullptr || block->count <= 0) {
        XELO_ERR("RECV_Param icon parameters invalid");
        return -1;
    }
    if (len < XELO_SIG_HEADER_SIZE) {
        XELO_ERR("RECV_Param Data pointer invalid");
        return -1;
    }
    int16_t k, length;
    memcpy(&k, message + 4, 2);
    memcpy(&length, message + 6, 2);
    // The length field must describe K records, and the K records must lie inside the payload.
    if (k < 0 || int32_t(length) != XELO_SIG_RECORD_SIZE * int32_t(k) + 4 ||
        XELO_SIG_HEADER_SIZE + XELO_SIG_RECORD_SIZE * int32_t(k) > len) {
        XELO_ERR("RECV_Param DATA FORMAT ERROR");
        return -1;
    }
    XeloMonitoring_LogStart(MON_SIGNALS_CHANGE);
    for (int i = 0; i < k; ++i) {
        const uint8_t* record = message + XELO_SIG_HEADER_SIZE + XELO_SIG_RECORD_SIZE * i;
        uint16_t position;
        double value;
        memcpy(&position, record, 2);
        memcpy(&value, record + 2, 8);
        if (int32_t(position) < block->count)
            memcpy(&block->values[position], record + 2, 8);  // all 8 bytes as sent
        else
            XELO_WARN("Ignoring received signal (%lf) at position %d. Does not exist.", value, int(position));
    }
    XELO_INFO(2, "Done updating %d signals.", int(k));
    XeloMonitoring_LogStop(MON_SIGNALS_CHANGE);
    return 0;
}
