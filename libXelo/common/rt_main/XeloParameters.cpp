// The parameter service: a change from the host (host client 1) checked and
// held in the receive buffer until the status word says apply, the writing
// of it into the model's parameter vector, the paged read-back of that vector
// and the feedback frames (target client 2).
#include "XeloParameters.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "XeloBytes.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloStatus.h"
#include "plat/realtime.h"
#include "simstruc.h"

#define TAG_FILE "XeloParameters"

int32_t ButtonCommand = 2;  // a run starts paused
int32_t statusParam = 0;
int32_t XeloMaxParamsValues = XELO_PARAM_MAX_VALUES;
// Values per page, not the vector's total: the buffer sizes, the page offsets and the limit on a
// change all derive from it.
int32_t XeloNumParamsValues = 0;
int32_t XeloNumParamsPages = 1;
int32_t XeloNumParamsLastPageValues = 0;
// Both buffers are allocated by XeloParameter_Init and freed by XeloParameter_Close; null means
// the service is not set up, and each user tests for that first.
uint8_t* pXeloRecvParameterData = nullptr;
uint8_t* pXeloSendParameterData = nullptr;
ClientRegistration XeloParameterRegistration;

namespace {

#define INFO XELO_INFO
#define WARN XELO_WARN
#define ERR XELO_ERR

// 0 while a received change waits for its feedback.
int32_t gParamFeedbackDone = 1;


// Both sizes follow XeloNumParamsValues, so XeloParameter_SetPaging has to run before
// XeloParameter_Init. Changing the paging afterwards would make these sizes disagree with the
// allocated buffers.
size_t SendBufferBytes(void) { return size_t(XeloNumParamsValues) * 8 + XELO_PARAM_FRAME_EXTRA; }
size_t RecvBufferBytes(void) { return size_t(XeloNumParamsValues) * 12 + XELO_PARAM_HEADER; }

// The parameter vector's size in bytes, as the paging was set from it.
int32_t gSizeRtp = 0;

// Doubles in the model's parameter vector.
int64_t ParamCount(void) { return gSizeRtp > 0 ? int64_t(gSizeRtp) / 8 : 0; }

// The model's parameter vector, or null.
double* ParamVector(SimStruct* model) {
    // A null model falls back to the process-wide one; the read-back relies on this. The vector is
    // taken from the root model's mdlInfo, so a nested SimStruct leads to the same parameters.
    if (model == nullptr) model = pModelSimStruct;
    if (model == nullptr) return nullptr;
    SimStruct* root = ssGetRootSS(model);
    return root->mdlInfo ? static_cast<double*>(root->mdlInfo->defaultParam) : nullptr;
}

// The values an entry of count c writes: one for 0 and 1.
int64_t EntryValues(int32_t c) { return c <= 1 ? 1 : c; }

// Builds and sends a feedback frame in the shared send buffer; a change that
// waits for its feedback is marked answered only when pending says so.
int SendFeedback(int code, int value, const char* text, bool answersChange) {
    // Subsystems other than the master report success without sending; the shared buffer and the
    // pending mark stay untouched.
    if (!XeloMaster) return 0;
    uint8_t* f = pXeloSendParameterData;
    if (f == nullptr) return -8;
    // Leaves one byte for the terminator, so a long text is cut to whichever is smaller, the rest
    // of the buffer or CS_SYS_TEXT_MAX.
    const size_t room = SendBufferBytes() - XELO_PARAM_FEEDBACK_TEXT - 1;
    const size_t n = text ? strnlen(text, room < size_t(CS_SYS_TEXT_MAX) ? room : size_t(CS_SYS_TEXT_MAX)) : 0;
    // The length counts the terminator: a null text gives 0, an empty one 1, "abc" 4.
    const int16_t textLength = text ? int16_t(n + 1) : 0;
    XeloPutI16(f, 2, 2);
    XeloPutI16(f, 9, int16_t(code));
    XeloPutI16(f, 19, int16_t(value));
    XeloPutI16(f, 23, 1);
    XeloPutI16(f, 25, textLength);
    XeloPutI32(f, 31, XELO_PARAM_FEEDBACK_TEXT + textLength);
    if (text) {
        memcpy(f + XELO_PARAM_FEEDBACK_TEXT, text, n);
        f[XELO_PARAM_FEEDBACK_TEXT + n] = 0;
    }
    // A refusal passes false here, so refusing one request does not mark an earlier held change as
    // answered.
    if (answersChange && gParamFeedbackDone == 0) {
        gParamFeedbackDone = 1;
        XeloPutF64(f, 11, 0.0);
        INFO(1, "Sending feedback request for parameters (cmd %d)", code);
    }
    return CS_RequestSendData(f, &XeloParameterRegistration);
}

// Refuses a request: the error on the console and, from the master, in a
// feedback frame of the request's code. Always -1.
int Refuse(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
int Refuse(int code, const char* format, ...) {
    char text[CS_SYS_TEXT_MAX + 1];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    ERR("%s", text);
    // The result of the send is dropped on purpose of the return value: the request counts as
    // refused whether or not the frame could go out.
    SendFeedback(code, XELO_PARAM_REFUSED, text, false);
    return -1;
}

// Checks a change (code 46) against the payload, the receive buffer and the
// parameter vector before anything is written. 0, or -1 after the refusal.
int CheckChange(const uint8_t* m, int32_t len) {
    // Has to come first, as the fields read below lie inside the header.
    if (len < XELO_PARAM_HEADER)
        return Refuse(XELO_PARAM_SET, "Parameters: change of %d bytes is shorter than its %d-byte header", int(len),
                      int(XELO_PARAM_HEADER));
    // the master completes the change when this many subsystems hold it
    const int32_t holders = XeloGetI16(m, 2);
    // A model with nbSubSys of 0 or less counts as one subsystem. With nbSubSys 3, holder counts 1
    // to 3 pass.
    if (holders < 1 || holders > (nbSubSys > 0 ? nbSubSys : 1))
        return Refuse(XELO_PARAM_SET, "Parameters: change refused: held by %d subsystems, the model has %d",
                      int(holders), int(nbSubSys > 0 ? nbSubSys : 1));
    const int32_t n = XeloGetI16(m, 4);
    const int32_t v = XeloGetI32(m, 6);
    if (n < 0 || v < 0)
        return Refuse(XELO_PARAM_SET, "Parameters: change refused: %d entries, %d values", int(n), int(v));
    // The payload is the header, n 4-byte indexes, n 4-byte counts, then v 8-byte values: 2
    // entries with 5 values need 16 + 40 bytes after the header. The sum is 64-bit because 8 * v
    // can exceed 32 bits for a large v.
    const int64_t need = int64_t(XELO_PARAM_HEADER) + 8 * int64_t(n) + 8 * int64_t(v);
    if (need > len)
        return Refuse(XELO_PARAM_SET, "Parameters: change refused: %d entries and %d values need %lld bytes, %d received",
                      int(n), int(v), static_cast<long long>(need), int(len));
    // The receive buffer has 12 bytes per page value after its header. With 100 values that is
    // 1200 bytes: one entry of 100 values takes 808, and 75 single-value entries take exactly
    // 1200.
    if (8 * int64_t(n) + 8 * int64_t(v) > 12 * int64_t(XeloNumParamsValues))
        return Refuse(XELO_PARAM_SET,
                      "Parameters: change refused: %d entries and %d values do not fit the receive buffer (%d bytes)",
                      int(n), int(v), int(12 * XeloNumParamsValues));
    const int64_t total = ParamCount();
    int64_t used = 0;
    for (int32_t i = 0; i < n; i++) {
        const int32_t index = XeloGetI32(m, XELO_PARAM_HEADER + 4 * size_t(i));
        const int32_t count = XeloGetI32(m, XELO_PARAM_HEADER + 4 * size_t(n) + 4 * size_t(i));
        // EntryValues returns 64 bits, so a large index plus a large count cannot wrap round and
        // pass the range test.
        if (count < 0 || index < 0 || index + EntryValues(count) > total)
            return Refuse(XELO_PARAM_SET,
                          "Parameters: change refused: entry %d (index %d, %d values) is outside the %lld parameters",
                          int(i), int(index), int(count), static_cast<long long>(total));
        // Adds up the values the entries consume: counts 0 and 3 use 1 + 3 = 4. Values sent beyond
        // that total are accepted and stay unused.
        used += EntryValues(count);
        if (used > v)
            return Refuse(XELO_PARAM_SET, "Parameters: change refused: entry %d needs more than the %d values sent",
                          int(i), int(v));
    }
    return 0;
}

// Copies a checked change into the receive buffer and raises it.
void HoldChange(const uint8_t* m) {
    uint8_t* r = pXeloRecvParameterData;
    const int32_t n = XeloGetI16(m, 4);
    const int32_t v = XeloGetI32(m, 6);
    // Clears header bytes that this change does not set, so nothing from an earlier change remains
    // in them.
    memset(r, 0, XELO_PARAM_HEADER);
    memcpy(r + 2, m + 2, 2);
    memcpy(r + 4, m + 4, 2);
    memcpy(r + 6, m + 6, 4);
    // the three slots: where the indexes, counts and values lie in the buffer
    XeloPutI32(r, 14, XELO_PARAM_HEADER);
    // With 2 entries the indexes start at the header's end, the counts 8 bytes later and the
    // values 16 bytes later, the same arrangement as in the message, which is why one copy moves
    // all three.
    XeloPutI32(r, 18, XELO_PARAM_HEADER + 4 * n);
    XeloPutI32(r, 22, XELO_PARAM_HEADER + 8 * n);
    memcpy(r + XELO_PARAM_HEADER, m + XELO_PARAM_HEADER, 8 * size_t(n) + 8 * size_t(v));
    // Raised after the copy, once the buffer holds the whole change. A change without entries
    // raises no command, yet still waits for its feedback.
    if (n != 0) parameterCommand = 1;
    if (pXeloSendParameterData) XeloPutI16(pXeloSendParameterData, 9, XELO_PARAM_SET);
    gParamFeedbackDone = 0;
}

}  // namespace

// Splits the vector into pages, whole doubles only: 20 bytes count as 2 values. With a page limit
// of M, 2M + 5 values give 3 pages with 5 on the last, and 2M values give 2 pages with a last-page
// count of 0, meaning that the last page is full. Zero or negative sizes give one empty page.
void XeloParameter_SetPaging(int32_t sizeRtpBytes) {
    gSizeRtp = sizeRtpBytes > 0 ? sizeRtpBytes : 0;
    int32_t n = sizeRtpBytes > 0 ? sizeRtpBytes / 8 : 0;
    XeloMaxParamsValues = XELO_PARAM_MAX_VALUES;
    XeloNumParamsValues = n < XeloMaxParamsValues ? n : XeloMaxParamsValues;
    if (n <= XeloMaxParamsValues) {
        XeloNumParamsPages = 1;
        XeloNumParamsLastPageValues = 0;
    } else {
        XeloNumParamsLastPageValues = n % XeloMaxParamsValues;
        XeloNumParamsPages = n / XeloMaxParamsValues + (XeloNumParamsLastPageValues != 0 ? 1 : 0);
    }
}

int XeloParameter_Init(void) {
    // Used for the console line only; the buffer sizes come from the paging.
    const int32_t modelCount = pModelSimStruct ? ssGetNumBlockParams(pModelSimStruct) : int32_t(ParamCount());
    INFO(1, "Parameters Init: subsystem has %d values (%d), %d pages.\n", int(XeloNumParamsValues), int(modelCount),
         int(XeloNumParamsPages));
    // Frees the buffers of an earlier set-up, so that calling this again does not leak them.
    XeloParameter_Close();
    pXeloSendParameterData = static_cast<uint8_t*>(calloc(1, SendBufferBytes()));
    if (pXeloSendParameterData == nullptr) {
        ERR("XeloParameter_Init : error allocating %d bytes of memory for send parameter.", int(SendBufferBytes()));
        return -12;
    }
    pXeloRecvParameterData = static_cast<uint8_t*>(calloc(1, RecvBufferBytes()));
    if (pXeloRecvParameterData == nullptr) {
        ERR("XeloParameter_Init : error allocating %d bytes of memory for recv parameter", int(RecvBufferBytes()));
        // Releases the send buffer already allocated, leaving both pointers null.
        XeloParameter_Close();
        return -12;
    }
    // the step loop fills both as it serves the host's requests
    (void)PlatPrefault(pXeloSendParameterData, SendBufferBytes());
    (void)PlatPrefault(pXeloRecvParameterData, RecvBufferBytes());
    memset(&XeloParameterRegistration, 0, sizeof XeloParameterRegistration);
    XeloParameterRegistration.targetClient = 2;
    XeloParameterRegistration.frameCount = 1;
    // Room for a full queue of the largest frames; the queue index must match targetClient.
    XeloParameterRegistration.dataSize = int32_t(SendBufferBytes()) * CS_CLIENT_MAX_QUEUE[2];
    const int r = CS_Register(getpid(), 0, &XeloParameterRegistration, 1);
    if (r != 0) {
        ERR("XeloParameter_Init : error %d registering", r);
        return r;
    }
    gParamFeedbackDone = 1;
    return 0;
}

// May be called repeatedly or before the set-up, since free accepts null. Nulling the pointers
// makes later calls see the service as not set up instead of using freed memory.
void XeloParameter_Close(void) {
    free(pXeloSendParameterData);
    free(pXeloRecvParameterData);
    pXeloSendParameterData = nullptr;
    pXeloRecvParameterData = nullptr;
}

// Writes the held change into the model's vector, taking the values in sequence as the entries are
// walked. Indexes 4 and 10 with counts 0 and 3 put the first value in element 4 and the next three
// in elements 10 to 12. It leaves parameterCommand and the pending feedback mark as they are.
int XeloParameter_Update(SimStruct* model) {
    const uint8_t* r = pXeloRecvParameterData;
    double* rtP = ParamVector(model);
    int32_t n = 0;
    if (r && rtP) {
        n = XeloGetI16(r, 4);
        const int32_t v = XeloGetI32(r, 6);
        const int64_t total = ParamCount();
        const uint8_t* values = r + XELO_PARAM_HEADER + 8 * size_t(n);
        int64_t next = 0;
        for (int32_t i = 0; i < n; i++) {
            const int32_t index = XeloGetI32(r, XELO_PARAM_HEADER + 4 * size_t(i));
            const int64_t count = EntryValues(XeloGetI32(r, XELO_PARAM_HEADER + 4 * size_t(n) + 4 * size_t(i)));
            // checked when received; a buffer changed since would be cut here
            if (index < 0 || index + count > total || next + count > v) break;
            memcpy(rtP + index, values + 8 * next, 8 * size_t(count));
            next += count;
        }
    }
    // Set even when there was no buffer or vector to work with, so the status says the update step
    // has run, not that values changed.
    statusParam = 3;
    INFO(4, "[%.0f]: %d parameter(s) updated.", XeloStepNumber(), int(n));
    return statusParam;
}

// The path that answers a held change: on the master, with the send buffer present, it clears the
// pending mark.
int XeloParameter_Feedback(int code, int value, const char* text) { return SendFeedback(code, value, text, true); }

// Sends one page of the vector. Unlike SendFeedback it does not test XeloMaster, so each subsystem
// that gets the request answers for its own parameters.
int XeloReturnParams_Values(int32_t requestValue, int32_t pageNumber) {
    if (pageNumber < 0) return Refuse(XELO_PARAM_READ, "Parameters: read-back of page %d refused", int(pageNumber));
    uint8_t* f = pXeloSendParameterData;
    if (f == nullptr) {
        ERR("Parameters: read-back before the service is set up");
        return -8;
    }
    const double* rtP = ParamVector(nullptr);
    const int64_t total = ParamCount();
    const int32_t pages = XeloNumParamsPages > 0 ? XeloNumParamsPages : 1;
    int64_t page = 0, count = 0;
    // With a single page the requested number is ignored.
    if (pages == 1) {
        count = XeloNumParamsValues;
        INFO(1, "Retrieve param: sending all params (%d values)", int(count));
    } else if (int64_t(pageNumber) + 1 < pages) {
        page = pageNumber;
        count = XeloNumParamsValues;
        INFO(1, "Retrieve param: sending page %d / %d, %d values", int(pageNumber + 1), int(pages), int(count));
    } else {
        // A number past the end gets the last page: of 3 pages, request 7 yields page index 2. Its
        // count is what remains, so 2M + 5 values with M per page leave 5.
        page = pages - 1;
        count = total - page * XeloNumParamsValues;
        INFO(1, "Retrieve param: sending last page (%d/%d), %d values", int(pages), int(pages), int(count));
    }
    const int64_t first = page * XeloNumParamsValues;
    // never past the vector, nor past the buffer sized for one page
    if (count > total - first) count = total - first;
    if (count > XeloNumParamsValues) count = XeloNumParamsValues;
    // Without a vector an empty page is still sent, so the request gets a reply with the page and
    // value counts.
    if (count < 0 || rtP == nullptr) count = 0;
    const int32_t modelCount = pModelSimStruct ? ssGetNumBlockParams(pModelSimStruct) : int32_t(total);

    XeloPutI16(f, 2, 2);
    XeloPutI16(f, 9, XELO_PARAM_READ);
    XeloPutF64(f, 11, 0.0);
    XeloPutI16(f, 19, 0);
    // Tells the receiver which subsystem's parameters the page holds.
    XeloPutI16(f, 21, int16_t(XeloLogicalNode));
    XeloPutI16(f, 23, int16_t(requestValue));
    XeloPutI16(f, 25, 0);
    XeloPutI32(f, 31, int32_t(XELO_PARAM_PAGE_DATA + 8 * count));
    XeloPutI16(f, 35, int16_t(count));
    XeloPutI16(f, 37, int16_t(pages));
    XeloPutI32(f, 39, modelCount);
    if (count > 0) memcpy(f + XELO_PARAM_PAGE_DATA, rtP + first, 8 * size_t(count));
    INFO(1, "Sending feedback request for parameters (cmd %d)", XELO_PARAM_READ);
    return CS_RequestSendData(f, &XeloParameterRegistration);
}

int XeloParameter_Recv(void*, const uint8_t* message, int32_t len) {
    if (message == nullptr) {
        ERR("Please report parameter recv error 1");
        return -1;
    }
    if (len < 2) {
        ERR("Parameters: message of %d bytes has no code", int(len));
        return -1;
    }
    const int16_t code = XeloGetI16(message, 0);
    if (code == XELO_PARAM_SET) {
        if (pXeloRecvParameterData == nullptr) {
            ERR("Parameters: change received before the service is set up");
            return -1;
        }
        // CheckChange has already reported the reason, and the receive buffer still holds its
        // former content.
        if (CheckChange(message, len) != 0) return -1;
        HoldChange(message);
        return 0;
    }
    if (code == XELO_PARAM_READ) {
        // The page number is 4 bytes at offset 10, hence 14.
        if (len < 14)
            return Refuse(XELO_PARAM_READ, "Parameters: read-back request of %d bytes, 14 needed", int(len));
        const int32_t page = XeloGetI32(message, 10);
        // The send result is not passed on: a request with a valid page number returns 0 even if
        // the frame could not be sent. A negative page is refused inside the call and gives -1
        // below.
        XeloReturnParams_Values(XeloGetI16(message, 2), page);
        return page < 0 ? -1 : 0;
    }
    // An unknown code is reported on the console only, with no feedback frame.
    ERR("Parameters: received invalid code %d", int(code));
    return -1;
}
