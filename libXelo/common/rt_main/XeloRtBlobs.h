// The blob service of host client 5 and target client 5: the receive buffer
// of the host's blob requests, the registration of target client 5, the
// reply frames (54 a blob, 55 the id count, 56 the id list, feedback), and
// the handler with its step-synchronised partner. The registry of callbacks
// is XeloBlobsInternal.h.
#pragma once
#include <cstdint>

#include "XeloBlobsInternal.h"

enum {
    XELO_BLOB_RECV_SIZE = 65804,      // the receive buffer
    XELO_BLOB_HEADER_SIZE = 267,      // BlobRequest up to its data
    XELO_BLOB_MAX_SIZE = 65536,       // the largest blob a get may return
    XELO_BLOB_DATA_SIZE = 66088,      // target client 5's data memory (up to 256 ids)
    XELO_BLOB_CODE_PUT = 53,
    XELO_BLOB_CODE_GET = 54,
    XELO_BLOB_CODE_ID_COUNT = 55,
    XELO_BLOB_CODE_ID_LIST = 56,
};

// The blob handshake of the status word: 1 held, 2 run it, 3 reply sent.
extern int32_t statusBlobs;
// The stored blob request (BlobRequest: int16 code at 0, int32 at 2 the
// subsystems taking part, byte 6 the master-sync-only flag, the 256-byte id
// from 7, int32 L at 263, data from 267). Null until blobs are set up.
extern uint8_t* pXeloRecvBlobsData;
// The id count taken when target client 5 registered (replies 55 and 56).
extern int32_t g_registeredIdCnt;

// Allocates the receive buffer once (XeloInit, before the host link opens).
// 0, or 12 without memory.
int XeloBlobs_Initialize(void);
// Registers target client 5 with the ids registered so far (XeloMainLoop).
// 0, or CS_Register's error (12 when the reply buffer cannot be allocated).
int XeloBlobs_MemInit(void);
// Frees the receive buffer, the reply buffer and the registration, and
// resets the registry (XeloClose). 0.
int XeloBlobs_Close(void);
// Handler of host client 5: stores the request (len: the payload's length);
// 55 and 56 are answered at once, 53 and 54 raise blobsCommand. 0; -1 for a
// missing message, no buffer, a code outside 53 to 56, or a request that
// does not fit (a put whose data runs past the payload or past the buffer is
// refused with error feedback and nothing is stored).
int XeloBlobs_Recv(void* data, const uint8_t* message, int32_t len);
// Runs the stored blob request: 0, 2 (no callback or no blob) or 7 (too big).
int XeloBlobs_Hanlde(void);

// Feedback of blob command `command` (value1 at 23, value2 at 19, text may be
// null). CS_RequestSendData's result, or 0 when target client 5 cannot be
// registered. Sets statusBlobs to 3.
int XeloBlobs_Feedback(int32_t command, int32_t value1, int32_t value2, const char* text);
// Reply 54 with length bytes of data and value at 23. The writer's result, or
// 0 when not registered; -7 for a length outside 0 to 65536. Sets statusBlobs to 3.
int XeloBlobs_ReplyToReqBlob(const void* data, int32_t length, int32_t value);
// Reply 55: the id count taken at registration. The writer's result, or 0.
int XeloBlobs_ReplyToReqIdNum(void);
// Reply 56: the registered ids. The writer's result, or 0 when not
// registered or when the registry no longer yields the count taken then.
int XeloBlobs_ReplyToReqIdValues(void);
