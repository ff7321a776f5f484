// The IEEE 1394 OHCI driver: finding, opening and closing cards, PHY access
// and the configuration ROM, bus resets and the discovery of remote cards by
// GUID, the DMA pools, block-write transmit, the interrupt handler with its
// event ring, the receive requests and the block read responder. Its one
// client is the inter-node transport over IEEE 1394; every entry point runs
// in the one thread that owns the cards.
#pragma once
#include <cstddef>
#include <cstdint>

#include "VeDmaAccess.h"
#include "XeloIOUtil.h"
#include "plat/mem.h"

// ---- DMA pools ---------------------------------------------------------------------
struct DmaBlockHandleStruct {
    DmaBlockHandleStruct* next;
    uint8_t free;
    void* virtAddr;
    uint32_t size;       // allocated: the size asked for; free: the free length
    uint32_t allocSize;  // the asked size rounded up to 16; 0 while free
    uint32_t physAddr;
};
typedef DmaBlockHandleStruct* DmaBlockHandle;

struct DmaPool {
    DmaBlockHandle allocated;
    DmaBlockHandle freeList;  // ascending address order
    uint32_t size;
    uint32_t physBase;
    void* virtBase;
};

struct DmaNode {
    DmaBlockHandle descr;
    DmaBlockHandle data;  // null when the node has no data block
};

// ---- Receive requests --------------------------------------------------------------
struct OhciRecvReqCounters {
    int32_t storeIndex;
    int32_t available;
};
static_assert(sizeof(OhciRecvReqCounters) == 8 && offsetof(OhciRecvReqCounters, available) == 4, "counters");

struct OhciRecvRequest {
    uint8_t* data[2];
    uint32_t length[2];
    uint8_t* data2[2];
    uint32_t length2[2];
    uint8_t full[2];
    int32_t readIndex;
    int32_t async;
    uint32_t guidHi, guidLo;
    OhciRecvReqCounters* counters;
};

struct OhciRemoteCard {
    uint32_t guidHi, guidLo;  // 0 and 0: a free entry
    uint8_t fwNodeId;         // 62 when the node is not on the bus now
    OhciRecvRequest* recvRequest;
};

struct OhciGuid {
    uint32_t hi, lo;
};

// ---- Send descriptors --------------------------------------------------------------
struct OhciAsyncSendDescr {
    uint32_t dataLength;
    uint8_t* data;
    DmaNode node;
    uint32_t* lastPosted;  // the OUTPUT_LAST of the slot posted last
};

// ---- Block read responder ------------------------------------------------------------
struct OhciAddress48 {
    uint16_t hi;
    uint32_t lo;
};
struct OhciAddressRangeData {
    uint16_t addrHi;
    uint32_t addrLo;
    const void* data;
    uint16_t length;
    uint16_t state;  // 0 no wait; 1 wait, no fresh data; 2 fresh data; 3 request pending
    uint16_t pendingRequester, pendingLength;
    uint32_t pendingQuadlet0;
    OhciAsyncSendDescr* resp;
};

// ---- The interrupt block ---------------------------------------------------------------
enum { OHCI_RING_WORDS = 500 };
struct OhciIsrInfo {
    VePciDevice pci;
    int32_t intId;
    int32_t pending;
    int32_t waiting;
    uint32_t ring[OHCI_RING_WORDS];
    uint32_t writeIndex;
    VeNtoMedia event;
    int32_t lock;
    volatile uint8_t* regs;
};
static_assert(sizeof(OhciIsrInfo) <= 2072, "interrupt block fits its 2072 bytes");

// ---- The card record ------------------------------------------------------------------
enum { OHCI_MAX_CARDS = 4, OHCI_REMOTE_CARDS = 64 };
struct OhciDeviceStruct {
    uint8_t localFwNodeId;
    uint32_t localBusNumber;
    uint32_t guidHi, guidLo;
    uint8_t nodeCount;
    uint8_t linkActiveCount;
    OhciRemoteCard remote[OHCI_REMOTE_CARDS];
    uint8_t cardNumber;
    uint32_t connectedPorts;
    uint8_t root;
    uint8_t contender;
    int32_t clients;
    uint32_t reservation;
    int32_t verboseInit, verboseRecv, verboseSend;
    uint8_t probed;
    uint8_t txSpeedCode;
    uint32_t maxRecBytes;
    OhciRemoteCard* nodeMap[64];
    int32_t polling;
    uint32_t ringReadIndex;
    OhciIsrInfo* isr;
    VeIrqShmem isrShmem;
    uint8_t busResetGeneration;
    uint32_t busResetRetries;
    uint8_t localMapsDone;
    uint8_t reqTxCompleteCount;     // raised per drained event word holding reqTxComplete
    uint8_t reqTxCompleteLastSeen;  // kept by callers
    uint32_t currentBuffer, readPos;
    uint8_t heldBuffer;    // 1 + the passed buffer a slot still points into (recycled once freed); 0 none
    uint8_t lateRecycle;   // that buffer was recycled late: the controller may still sit at the current one's end
    volatile uint8_t* regs;
    uint32_t regsSize;
    VeDmaBuffer romBuf;
    DmaNode recvNode[2];
    uint32_t* recvDescr[2];
    uint32_t recvDescrPhys[2];
    uint8_t* recvData[2];
    uint32_t recvSize;
    DmaPool* txPool;
    DmaPool* rxPool;
    DmaPool* selfIdPool;
    VeDmaBuffer poolBuf[3];
    uint32_t* lastPosted;
    uint32_t rangeCount;
    OhciAddressRangeData** ranges;
    OhciAsyncSendDescr* spare;
    uint32_t destOffsetHi, destOffsetLo;
    int32_t handlerAttached;
};
typedef OhciDeviceStruct* OhciHandle;

struct OhciSearchArg {
    OhciHandle handle;
    int32_t wait;  // -1 poll once, 0 wait for an event, n wait at most n ms
};

typedef int (*OhciAbortTest)(void);

// ---- Process-wide values ----------------------------------------------------------------
extern OhciDeviceStruct* OhciCardDevice[OHCI_MAX_CARDS];
// Each open card's interrupt block, by card: the handler finds its own card by
// it without reading the record of another card, which may be closing.
extern OhciIsrInfo* OhciCardIsr[OHCI_MAX_CARDS];
extern int32_t g_OhciCurrentErr;
extern int32_t pciInitDone;
extern int32_t lastMsgMaxRecBytes;
extern uint32_t nextTLabel;
extern int32_t prevStopPolling;
extern int32_t tmpSyncPeriod;

// ---- Life cycle -------------------------------------------------------------------------
// 1 when an n-th supported controller exists (ids and index among its pair); else 0.
int FindOhciID(uint16_t* vendor, uint16_t* device, int32_t n, uint8_t* pciIndex);
// Opens the card: 1 with the handle; 0 when already open (error 18) or on failure.
int OhciOpen(uint32_t card, OhciHandle* handle);
// Opens, checks the ports, starts the receive program and resets the bus. 1 or 0.
int OhciOpenAndInitCard(int32_t card, OhciHandle* handle, uint32_t speed, uint32_t* peerSpeed, int32_t* ports);
// Opens cards 0 to 3 until one fails; always 1.
int OhciOpenAndInitAllCards(uint32_t speed, int32_t* count, OhciHandle* handles);
// 1 closed (or one client dropped); 0 for an unknown handle (error 5000).
int OhciClose(OhciHandle handle);
// The record when the handle is an open card's; else null (error 4000).
OhciDeviceStruct* OhciGetDeviceStruct(OhciHandle handle);
OhciDeviceStruct* OhciGetDeviceStructInt_func(OhciHandle handle, const char* file, int line);
int OhciReserveCard(OhciHandle handle, uint32_t mask);
int OhciIsReserved(OhciHandle handle, uint32_t mask);
uint32_t OhciGetMaxRecBytes(OhciHandle handle);
int OhciInitCard(OhciDeviceStruct* ohci);
int OhciSoftReset(OhciDeviceStruct* ohci);
int OhciSetOptValues(OhciDeviceStruct* ohci);
int OhciGetDesiredGapCount(OhciDeviceStruct* ohci);
int OhciGetDesiredMaxRecCode(OhciDeviceStruct* ohci);
int OhciGetMaxRec(uint32_t bytes);
int OhciGetLastError(void);
void OhciHandleError(int32_t code);

// ---- PHY, configuration ROM, diagnostics ------------------------------------------------------
int OhciCheckCardPorts(OhciHandle handle, uint32_t speed, uint32_t* peerSpeed, int32_t* ports);
int OhciReadPHYReg(OhciDeviceStruct* ohci, uint32_t reg);
int OhciWritePHYReg(OhciDeviceStruct* ohci, uint32_t reg, uint32_t data);
int OhciInitConfigRom(OhciDeviceStruct* ohci);
uint16_t OhciCrc16(const uint32_t* quadlets, int count);
int OhciBusReset(OhciDeviceStruct* ohci, uint32_t unused, uint32_t flags);
int OhciCompareSwap(OhciDeviceStruct* ohci, uint32_t* value, uint32_t compare, uint32_t selector);
int OhciSetUpGapCount(OhciDeviceStruct* ohci, int32_t gap);
void VeOhciDisplayRegister(OhciDeviceStruct* ohci);
void OhciDumpPHYRegister(OhciDeviceStruct* ohci);
void DecodeIntEvent(uint32_t event);
void DecodeAck(uint32_t status);
int OhciInitSelfId(OhciDeviceStruct* ohci);

// ---- Bus reset and discovery ------------------------------------------------------------
int OhciHandleBusReset(OhciDeviceStruct* ohci);
int OhciProbeConnectedCards(OhciDeviceStruct* ohci, int32_t timeoutMs, OhciAbortTest abort);
int OhciProbeAllConnectedCards(uint32_t mask, int32_t timeoutMs, OhciAbortTest abort);
int OhciFindRemoteCardByGuid(OhciHandle handle, const OhciGuid* guid, OhciRemoteCard** out);
int Ve1394FindRemCard(OhciDeviceStruct* ohci, const OhciGuid* guid);
int ReadQuadlet(OhciDeviceStruct* ohci, uint8_t node, uint16_t addrHi, uint32_t addrLo, uint32_t* value);
int OhciFindLocalCardByGuid(const OhciGuid* guid, OhciDeviceStruct** out);
int OhciFindLocalConnectedToGuid(const OhciGuid* guid, OhciDeviceStruct** out);
int OhciHandleIdle(OhciDeviceStruct* ohci);

// ---- DMA pools and transmit ------------------------------------------------------------
int DmaCreateBlock(void* virt, uint32_t size, uint32_t phys, DmaPool* pool);
int DmaAllocateBlock(uint32_t size, DmaBlockHandle* out, DmaPool* pool);
int DmaFreeBlock(DmaBlockHandle block, DmaPool* pool);
int DmaCoalesceWithNextBlock(DmaBlockHandle block, DmaPool* pool);
int DmaAllocDmaNode(uint32_t descrSize, uint32_t dataSize, DmaNode** out, DmaPool* pool);
int DmaFreeDmaNode(DmaNode* node, DmaPool* pool);
int BufPrepInt(OhciDeviceStruct* ohci, int32_t size);
int OhciAllocAsyncSendDescr(OhciHandle handle, uint32_t length, OhciAsyncSendDescr** out);
int OhciStartAsyncSend(OhciHandle handle, OhciAsyncSendDescr* descr, OhciRemoteCard* remote);
int OhciWaitLastSendDone(OhciHandle handle, OhciAsyncSendDescr* descr);
int OhciTestLastSendDone(OhciHandle handle, OhciAsyncSendDescr* descr, int32_t* done);
int OhciFreeAsyncSendDescr(OhciHandle handle, OhciAsyncSendDescr* descr);
uint32_t GetNextTLabel(void);
int OhciBroadcastLocalMapsDone(OhciHandle handle, uint32_t ipAddr);
// Stops a DMA context (its ContextControlSet and ContextControlClear
// registers): clears run while run, active or dead reads set, at most
// `clears` times. 1 stopped, 0 not.
int OhciStopContext(OhciDeviceStruct* ohci, uint32_t setReg, uint32_t clearReg, int clears);
// Stops the request transmit context (at most `tries` clears) and forgets
// the card's last posted descriptor. 1 stopped, 0 not.
int OhciStopReqTx(OhciDeviceStruct* ohci, int tries);
// Writes a context's CommandPtr and reads it back; when it does not read
// back, writes it again until it does, at most 500 more times. The rewrites
// needed (0: the first write took), or -1 when it never read back.
int OhciWriteCommandPtr(OhciDeviceStruct* ohci, uint32_t reg, uint32_t value);
// The words of a transmit's diagnosis, in the order they are printed.
enum OhciCtxLine {
    OHCI_CTX_LINE_ORIG,          // the context control as first read after the start
    OHCI_CTX_LINE_CURR,          // as read when the packet's status came
    OHCI_CTX_LINE_TXDESCRIPTOR,  // the descriptor's xferStatus
    OHCI_CTX_LINE_POST,          // the context control afterwards
};
// Prints words[from] to words[3], each decoded (event code, active, dead,
// wake, run) in its line, at the level and with the caller's file tag.
void OhciPrintCtxLines(int level, const char* tag, const uint32_t words[4], OhciCtxLine from);

// ---- Interrupt, events and receive ----------------------------------------------------------
const nto_sigevent* Ohci_irq_handler(void* area, int id);
int OhciInitHandler(OhciDeviceStruct* ohci);
void OhciCloseHandler(OhciDeviceStruct* ohci);
int OhciSearchPacket(OhciSearchArg* arg);
int OhciAddRecvRequest(OhciHandle handle, OhciRecvRequest* req);
int OhciRemoveRecvRequest(OhciHandle handle, OhciRecvRequest* req);
int OhciRemoveAllRecvRequests(OhciHandle handle);
int OhciWaitRecvReqAvail(OhciHandle handle, OhciRecvRequest* req, OhciAbortTest abort, int32_t timeoutMs);
int OhciTestRecvReqAvail(OhciHandle handle, OhciRecvRequest* req, int32_t* available);
int OhciSetRecvReqDone(OhciHandle handle, OhciRecvRequest* req);

// ---- Block read responder ----------------------------------------------------------------
int OhciAddAddressRangeData(OhciHandle handle, const OhciAddress48* addr, const void* data, uint16_t length,
                            uint16_t wait, OhciAddressRangeData** out);
int OhciRemoveAddressRangeData(OhciHandle handle, const OhciAddress48* addr);
int OhciSetAddressRangeData(OhciHandle handle, OhciAddressRangeData* range, OhciAbortTest abort);
int OhciHandleBlockReadReq(OhciDeviceStruct* ohci, uint32_t quadlet0, uint16_t source, uint16_t addrHi,
                           uint32_t addrLo, uint16_t length);
int OhciStartAsyncResp(OhciDeviceStruct* ohci, uint16_t dest, DmaNode* program, uint32_t quadlet0, uint32_t rcode,
                       uint16_t length);

// ---- Register access ------------------------------------------------------------------------
static inline uint32_t OhciRead(const OhciDeviceStruct* ohci, uint32_t off) { return VeRead32(ohci->regs + off); }
static inline void OhciWrite(OhciDeviceStruct* ohci, uint32_t off, uint32_t v) { VeWrite32(ohci->regs + off, v); }
