// The blob service: the receive buffer of host client 5, the registration of
// target client 5 and its reply frames, the handler that stores a request,
// and the execution of the stored request (at once for the id count and
// list, in step with all subsystems for a put or a get). Everything runs in
// the step loop's thread (registration during start-up), so no lock is taken.
#include "XeloRtBlobs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "XeloBytes.h"
#include "XeloClientServer.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloStatus.h"
#include "plat/realtime.h"

#define TAG_FILE "XeloRtBlobs"

int32_t statusBlobs = 0;
uint8_t* pXeloRecvBlobsData = nullptr;
int32_t g_registeredIdCnt = 0;

namespace {

constexpr int kTargetClient = 5;
constexpr int kFrameHeader = int(sizeof(ClientFrameHeader));  // 35
constexpr int kIdAt = 7;
constexpr int kLengthAt = 263;
constexpr int kIdListLimit = 65791;   // id bytes that fit the default data memory
constexpr int kIdListExtra = 551;
// A feedback text's length field is 16 bits and counts the NUL: 32766
// characters, whose frame (36 + 32767 bytes) fits target client 5's data
// memory of at least 66088 bytes. A longer text is cut, with a line.
constexpr int kFeedbackTextMax = 32766;
static_assert(36 + kFeedbackTextMax + 1 <= XELO_BLOB_DATA_SIZE, "a feedback frame fits the data memory");

ClientRegistration blobs;             // target client 5
uint8_t* gSendBuffer = nullptr;       // where a reply frame is built
int32_t gSendBufferSize = 0;

int32_t Step(void) { return int32_t(XeloStepNumber()); }


int16_t Clip16(int32_t v) { return int16_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }

// The id of a request as a NUL-ended text: its 256-byte field, within the
// request's avail bytes.
void RequestId(const uint8_t* request, int32_t avail, char (&id)[XELO_BLOB_ID_SIZE + 1]) {
    memset(id, 0, sizeof id);
    int32_t n = avail - kIdAt;
    if (n > XELO_BLOB_ID_SIZE) n = XELO_BLOB_ID_SIZE;
    if (n > 0) memcpy(id, request + kIdAt, size_t(n));
}

bool Registered(void) {
    return blobs.active && blobs.control != nullptr && blobs.mainMemory != nullptr &&
           blobs.mainMemory == CS_GetMainMemory(0) && gSendBuffer != nullptr;
}

// Target client 5 registered (registering it now when missing); prints why not.
bool EnsureRegistered(const char* whyNot) {
    if (Registered()) return true;
    if (XeloBlobs_MemInit() == 0 && Registered()) return true;
    XELO_ERR("%s", whyNot);
    return false;
}

// Starts a reply frame in the send buffer: code, the small values, the text
// length and the total length; every other byte of the header 0.
void BeginFrame(int16_t code, int16_t value19, int16_t value21, int16_t value23, int16_t textLength, int32_t total) {
    const ClientFrameHeader h =
        CS_MakeFrameHeader(kTargetClient, code, 0.0, value19, value21, value23, textLength, total);
    memcpy(gSendBuffer, &h, sizeof h);
}

int Send(int code) {
    XELO_INFO(3, "Sending feedback request for blobs (cmd %d)", code);
    return CS_RequestSendData(gSendBuffer, &blobs);
}

// The feedback frame without the handshake (a refused request raised none).
int SendFeedback(int32_t command, int32_t value1, int32_t value2, const char* text) {
    if (!EnsureRegistered("Blobs not initialized")) return 0;
    int32_t n = 0;
    if (text != nullptr) {
        n = int32_t(strnlen(text, kFeedbackTextMax + 1));
        if (n > kFeedbackTextMax) {
            n = kFeedbackTextMax;
            XELO_WARN("Blob feedback (cmd %d): text cut to its first %d characters", int(command), n);
        }
        if (n + 1 + 36 > gSendBufferSize) n = 0;  // not with the sizes above
    }
    const int16_t textLength = int16_t(text != nullptr ? n + 1 : 0);
    memset(gSendBuffer, 0, size_t(36 + n + 1));
    BeginFrame(int16_t(command), Clip16(value2), 0, Clip16(value1), textLength, textLength + 36);
    if (text != nullptr) memcpy(gSendBuffer + 36, text, size_t(n));
    return Send(command);
}

// Refuses a request that does not fit: error feedback, nothing stored, no handshake.
int Refuse(int16_t code, int32_t subsystems, int32_t value, const char* format, int32_t a, int32_t b) {
    char text[256];
    snprintf(text, sizeof text, format, int(a), int(b));
    XELO_ERR("Blob request reception: %s", text);
    SendFeedback(code, subsystems, value, text);
    return -1;
}

// Runs one request; synchronised: it came through the status word.
int RunRequest(const uint8_t* request, int32_t avail, bool synchronised) {
    const int16_t code = XeloGetI16(request, 0);
    const int32_t subsystems = XeloGetI32(request, 2);
    char id[XELO_BLOB_ID_SIZE + 1];
    RequestId(request, avail, id);

    if (code == XELO_BLOB_CODE_ID_COUNT) {
        XeloBlobs_ReplyToReqIdNum();
        return 0;
    }
    if (code == XELO_BLOB_CODE_ID_LIST) {
        XeloBlobs_ReplyToReqIdValues();
        return 0;
    }
    if (code != XELO_BLOB_CODE_PUT && code != XELO_BLOB_CODE_GET) {
        if (synchronised) statusBlobs = 3;  // nothing to run: the handshake ends
        return 2;
    }
    if (synchronised && XeloMaster && request[6] != 0) {
        XELO_INFO(3, "handling blob cmd %d at cycle %d (master sync only)", int(code), int(Step()));
        statusBlobs = 3;
        return 0;
    }
    char shown[sizeof id];  // the id as a line shows it
    XELO_INFO(3, "handling blob cmd %d at cycle %d (blob %s)", int(code), int(Step()),
              XeloShownText(id, shown, sizeof shown));
    XeloBlobCallback callback = nullptr;
    int32_t value = 0;
    XeloBlobs_GetCallbackFromId(id, &callback, &value);
    if (callback == nullptr) {
        XELO_ERR("Blob request reception: no callback registered for id %s", XeloShownText(id, shown, sizeof shown));
        XeloBlobs_Feedback(code, subsystems, 2, "No function registered for this blob id.");
        return 2;
    }
    if (code == XELO_BLOB_CODE_PUT) {
        int32_t length = XeloGetI32(request, kLengthAt);
        callback(0, const_cast<uint8_t*>(request) + XELO_BLOB_HEADER_SIZE, &length, value);
        XeloBlobs_Feedback(code, subsystems, 0, nullptr);
        return 0;
    }
    void* blob = nullptr;
    int32_t size = 0;
    callback(1, &blob, &size, value);
    if (size > XELO_BLOB_MAX_SIZE) {
        char text[128];
        snprintf(text, sizeof text, "Requested blob is too big (%d bytes). Maximum size is %d", int(size),
                 int(XELO_BLOB_MAX_SIZE));
        XeloBlobs_Feedback(code, subsystems, 7, text);
        return 7;
    }
    if (blob == nullptr || size <= 0) {
        XeloBlobs_Feedback(code, subsystems, 2, "The registered callback function did not return any blob.");
        return 2;
    }
    XeloBlobs_ReplyToReqBlob(blob, size, subsystems);
    return 0;
}

}  // namespace

int XeloBlobs_Initialize(void) {
    if (pXeloRecvBlobsData != nullptr) return 0;
    pXeloRecvBlobsData = static_cast<uint8_t*>(calloc(1, XELO_BLOB_RECV_SIZE));
    if (pXeloRecvBlobsData == nullptr) {
        XELO_ERR("Error allocating %d bytes for blobs", int(XELO_BLOB_RECV_SIZE));
        return 12;
    }
    (void)PlatPrefault(pXeloRecvBlobsData, XELO_BLOB_RECV_SIZE);  // filled by the step loop
    return 0;
}

int XeloBlobs_MemInit(void) {
    g_registeredIdCnt = XeloBlobs_GetRegisteredIdCount();
    XELO_INFO(2, "Number of registered blobs ids = %d", int(g_registeredIdCnt));
    const int64_t idBytes = int64_t(g_registeredIdCnt) * XELO_BLOB_ID_SIZE;
    const int64_t size = idBytes > kIdListLimit ? idBytes + kIdListExtra : int64_t(XELO_BLOB_DATA_SIZE);
    int r = CS_RegisterSingleFrame(getpid(), &blobs, kTargetClient, size);
    if (r != 0) {
        XELO_ERR("XeloBlobs_MemInit : error %d registering", r);
        return r;
    }
    free(gSendBuffer);
    gSendBufferSize = blobs.dataSize;
    gSendBuffer = static_cast<uint8_t*>(calloc(1, size_t(gSendBufferSize)));
    if (gSendBuffer == nullptr) {
        XELO_ERR("Error allocating %d bytes for blobs", int(gSendBufferSize));
        gSendBufferSize = 0;
        return 12;
    }
    (void)PlatPrefault(gSendBuffer, size_t(gSendBufferSize));
    XELO_INFO(3, "XeloBlobs_MemInit, frame %d, actualDataSize %d", 0, int(blobs.control->frame[0].frameLength));
    return 0;
}

int XeloBlobs_Close(void) {
    free(pXeloRecvBlobsData);
    pXeloRecvBlobsData = nullptr;
    free(gSendBuffer);
    gSendBuffer = nullptr;
    gSendBufferSize = 0;
    memset(&blobs, 0, sizeof blobs);
    g_registeredIdCnt = 0;
    XeloBlobs_Reset();
    return 0;
}

int XeloBlobs_Recv(void*, const uint8_t* message, int32_t len) {
    const int16_t code = message != nullptr && len >= 2 ? XeloGetI16(message, 0) : int16_t(-1);
    XELO_INFO(3, "received blob cmd %d at cycle %d", int(code), int(Step()));
    if (message == nullptr || len < 0) {
        XELO_ERR("Blob request reception: invalid data pointer");
        return -1;
    }
    if (pXeloRecvBlobsData == nullptr) {
        XELO_ERR("Blob request reception: not initialized yet.");
        return -1;
    }
    if (len < kIdAt) {
        XELO_ERR("Blob request reception: request of %d bytes is too short", int(len));
        return -1;
    }
    if (code < XELO_BLOB_CODE_PUT || code > XELO_BLOB_CODE_ID_LIST) {
        XELO_ERR("Blob request reception: invalid code %d", int(code));
        return -1;
    }
    const int32_t subsystems = XeloGetI32(message, 2);
    // The id count and list do not take part in the handshake: they are
    // answered from the message, and a put or get in progress keeps its request.
    if (code == XELO_BLOB_CODE_ID_COUNT || code == XELO_BLOB_CODE_ID_LIST) {
        RunRequest(message, len, false);
        return 0;
    }
    if (len < XELO_BLOB_HEADER_SIZE)
        return Refuse(code, subsystems, 22, "request of %d bytes is shorter than its %d-byte header", len,
                      XELO_BLOB_HEADER_SIZE);
    // the master completes the request when this many subsystems ran it
    const int32_t model = nbSubSys > 0 ? nbSubSys : 1;
    if (subsystems < 1 || subsystems > model)
        return Refuse(code, subsystems, 22, "request taken part in by %d subsystems, the model has %d", subsystems,
                      model);
    int32_t stored = XELO_BLOB_HEADER_SIZE + 1;
    if (code == XELO_BLOB_CODE_PUT) {
        const int32_t length = XeloGetI32(message, kLengthAt);
        if (length < 0 || int64_t(length) + XELO_BLOB_HEADER_SIZE > len)
            return Refuse(code, subsystems, 22, "blob length %d runs past the request's %d bytes", length, len);
        if (int64_t(length) + XELO_BLOB_HEADER_SIZE + 1 > XELO_BLOB_RECV_SIZE)
            return Refuse(code, subsystems, 7, "blob of %d bytes does not fit the blob buffer (at most %d bytes)",
                          length, XELO_BLOB_RECV_SIZE - XELO_BLOB_HEADER_SIZE - 1);
        stored = length + XELO_BLOB_HEADER_SIZE + 1;
    }
    // Only the payload's bytes are copied; the rest of the stored span is cleared.
    const int32_t copied = len < stored ? len : stored;
    memcpy(pXeloRecvBlobsData, message, size_t(copied));
    if (copied < stored) memset(pXeloRecvBlobsData + copied, 0, size_t(stored - copied));
    blobsCommand = 1;
    return 0;
}

int XeloBlobs_Hanlde(void) {
    if (pXeloRecvBlobsData == nullptr) {
        statusBlobs = 3;
        return 2;
    }
    return RunRequest(pXeloRecvBlobsData, XELO_BLOB_RECV_SIZE, true);
}

int XeloBlobs_Feedback(int32_t command, int32_t value1, int32_t value2, const char* text) {
    statusBlobs = 3;
    return SendFeedback(command, value1, value2, text);
}

int XeloBlobs_ReplyToReqBlob(const void* data, int32_t length, int32_t value) {
    statusBlobs = 3;
    if (!EnsureRegistered("Blobs not initialized")) return 0;
    if (length < 0 || length > XELO_BLOB_MAX_SIZE || (length > 0 && data == nullptr) ||
        int64_t(length) + kFrameHeader + 4 > gSendBufferSize)
        return -7;
    BeginFrame(XELO_BLOB_CODE_GET, 0, Clip16(XeloLogicalNode), Clip16(value), 0, length + kFrameHeader + 4);
    memcpy(gSendBuffer + kFrameHeader, &length, 4);
    if (length > 0) memcpy(gSendBuffer + kFrameHeader + 4, data, size_t(length));
    return Send(XELO_BLOB_CODE_GET);
}

int XeloBlobs_ReplyToReqIdNum(void) {
    if (!EnsureRegistered("Blobs have not been initialized.")) return 0;
    constexpr int32_t total = 295;
    memset(gSendBuffer, 0, total);
    BeginFrame(XELO_BLOB_CODE_ID_COUNT, 0, 0, 1, 0, total);
    memcpy(gSendBuffer + kFrameHeader, &g_registeredIdCnt, 4);
    return Send(XELO_BLOB_CODE_ID_COUNT);
}

int XeloBlobs_ReplyToReqIdValues(void) {
    if (!EnsureRegistered("Blobs not initialized")) return 0;
    const int64_t total = int64_t(g_registeredIdCnt) * XELO_BLOB_ID_SIZE + kFrameHeader + 4;
    int got = -1;
    if (total <= gSendBufferSize)
        got = XeloBlobs_GetRegisteredIdList(reinterpret_cast<char*>(gSendBuffer) + kFrameHeader + 4,
                                            g_registeredIdCnt);
    if (got != g_registeredIdCnt) {
        XELO_ERR("Error trying to retrieve the list of registered ids");
        return 0;
    }
    BeginFrame(XELO_BLOB_CODE_ID_LIST, 0, 0, 1, 0, int32_t(total));
    memcpy(gSendBuffer + kFrameHeader, &g_registeredIdCnt, 4);
    return Send(XELO_BLOB_CODE_ID_LIST);
}
