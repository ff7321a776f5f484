// The blob service of host client 5 and target client 5, and the registry of
// blob callbacks (XeloBlobsInternal.h).
#pragma once
#include <cstdint>

// The blob handshake of the status word: 1 held, 2 run it, 3 reply sent.
extern int32_t statusBlobs;
// The stored blob request (int32 at 2: the subsystems taking part; byte 6:
// master-sync-only flag). Null until blobs are set up.
extern uint8_t* pXeloRecvBlobsData;

// Allocates the receive buffer once (XeloInit, before the host link opens).
int XeloBlobs_Initialize(void);
// Registers target client 5 with the ids registered so far (XeloMainLoop).
int XeloBlobs_MemInit(void);
// Frees the receive buffer and resets the registry (XeloClose).
int XeloBlobs_Close(void);
// Handler of host client 5: stores the request; len is the payload's length.
int XeloBlobs_Recv(void* data, const uint8_t* message, int32_t len);
// Runs the stored blob request: 0, 2 (no callback or no blob) or 7 (too big).
int XeloBlobs_Hanlde(void);
