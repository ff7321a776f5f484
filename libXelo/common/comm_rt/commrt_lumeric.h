// The Lumeric transport (connection kind 8): the process's board table, the
// connection tables, the two set-up stages over the machine's local map
// (commrt_lumeric.cpp) and the per-step transfer through the boards' DMA
// rings (commrt_lumeric_xfer.cpp). Boards are reached only through the board
// library's operations table.
#pragma once
#include <cstddef>
#include <cstdint>

#include "CommRt.h"
#include "commrt_assign.h"
#include "velumeric.h"

// One board of the board table, by board ID.
struct LumericCardHandle {
    bdStruct* handle;   // the board every operation takes; null when none
    uint16_t numPorts;  // from velumeric_getPortCount
    uint16_t opened;    // 1 when this subsystem opened the board
    uint16_t probed;    // 1 when the current probe has read its ports
};
// The board table: the card map (exchanged between machines, 672 bytes) and
// the boards' handles.
struct LumericCards {
    LumericCardMap map;
    LumericCardHandle cards[LUMERIC_MAX_BOARDS];
};
static_assert(offsetof(LumericCards, map) == 0, "the card map opens the board table");

// A Lumeric connection of one direction; the per-step calls get it as
// context. Receive fields are set by the receive preparation, wordCount by
// the send preparation.
struct LumericConnEntry {
    RtConn* conn;
    uint8_t cardId;        // local board carrying the connection
    uint8_t port;          // its port linked to the peer's board
    uint8_t remoteCardId;  // the peer's board
    uint8_t* ringStart;    // receive: first byte of the board's DMA ring
    uint8_t* ringLimit;    // receive: ringStart + ringSize - 4096 (kept for the messages)
    uint32_t ringSize;     // receive: 32768
    uint8_t* currPacket;   // receive: ring entry of the next packet
    VeNtoMedia* media;     // receive: the ring's wake-up event; null when the board gives none
    uint32_t wordCount;    // send: message length in 32-bit words
    uint32_t waitIrq;      // receive: the next receive first waits for one pulse
    uint32_t rearm;        // receive: set waitIrq again after the current packet
    uint32_t earlyIrqs;    // receive: early interrupts of the board accounted for
    uint32_t pulseWaits;   // receive: pulse waits (diagnostic)
    uint32_t calls;        // receive: receive calls (diagnostic)
};
// A connection table: the count, then one entry per Lumeric connection of
// that direction, in the order of the layer's transfer list.
struct LumericConnTable {
    uint32_t count;
    LumericConnEntry entry[1];  // count entries (allocated to size)
};

enum {
    LUMERIC_RING_BYTES = 32768,
    LUMERIC_MAX_TRANSFER = 4084,  // bytes of one message
};

// ---- Process-wide state ----
extern LumericCards lumericCards;
extern BdFcnPtrs* pBdFuncs;       // operations table of the last board looked at
extern int32_t lumericVerboseRecv;  // from LUMERIC_VERBOSE_RECV at the first stage
extern int32_t lumericVerboseSend;  // from LUMERIC_VERBOSE_SEND at the first stage
extern double prevActualStep;       // step at the last QZR-mode wait made while paused
extern int32_t g_timeoutrecv;       // 1 when a QZR-mode receive gave up on time

// The transport's own connection tables (the connection layer and the IEEE
// 1394 transport have tables of these names too). Null until the first stage.
namespace commrt_lumeric {
extern LumericConnTable* pSends;
extern LumericConnTable* pRecvs;
}  // namespace commrt_lumeric

// ---- Board identities and probe ----
int OpenAllLumericCards(void);
int OpenOneLumericCard(int id);
int ProbeLumericCards(void);
void CloseOneLumericCard(bdStruct* handle);
int GetLocalPort(const uint8_t* reply, int cardId, int peer, int remoteCardId);
void DumpCards(const LumericCardMap* map);
int TestStopFlag(void);
int EnableIrqForCardId(int id);
int StatIrqForCardId(int id);
int GetIrqCntForCardId(int id);

// ---- Set-up and close ----
int IsBossOfLumeric(int node);
int CommRtInitLumeric(XferList* sendList, XferList* recvList, ExtraInfoBlock** extraBlock, CommRtExtraFunc* extraFunc);
int LumericExtraInitFunc(uint8_t* reply, int* done);
void CommRtCloseLumeric(void);

// ---- Per step ----
int CommRtRecvPrepLumeric(int peer, void** context, CommRtXferFunc* xferFunc);
int CommRtSendPrepLumeric(int peer, void** context, CommRtXferFunc* xferFunc);
int CommRtBufPrepLumeric(void* context, CommRtBlkList* dataDescr, int direction, void** xferArg1, void** xferArg2);
// 0; 4 stop flag, QZR-mode time-out or a failed wait; 5 a bad packet; 11 the
// port's link went down while waiting.
int CommRtRecvLumeric(void* context, void* xferArg1, void* xferArg2);
// 0; 5 the board refused the send.
int CommRtSendLumeric(void* context, void* xferArg1, void* xferArg2);
// Frees the send buffers the send preparations allocated (at close).
void CommRtLumericReleaseSendBuffers(void);
