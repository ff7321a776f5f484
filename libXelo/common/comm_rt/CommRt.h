// The connection layer between the subsystems of a model: the connection
// record RtConn kept in the real-time shared memory, its block lists, the
// transfer lists, registration, set-up (kinds, decimations, transports, the
// controller's extra-info exchanges and the final barrier), the decimated
// per-step transfer and close, and the contract every transport fulfils.
#pragma once
#include <cstddef>
#include <cstdint>

struct ExtraInfoBlock;

// A double on a 4-byte boundary, where the shared layouts place them (the
// original target aligned doubles to 4 bytes). Read and written through this
// type; a plain double* to such a field is a misaligned access.
typedef double RtF64 __attribute__((aligned(4)));

// Transport kinds (commType). A valid kind lies above COMMRT_TYPE_UNKNOWN and
// below COMMRT_NUMBER_TYPES; kinds 1, 2, 3 and 9 get lists but no transport.
enum : uint16_t {
    COMMRT_TYPE_UNKNOWN = 0,
    COMMRT_TYPE_SHMEM = 4,
    COMMRT_TYPE_UDP = 5,
    COMMRT_TYPE_OHCI = 6,
    COMMRT_TYPE_USER = 7,
    COMMRT_TYPE_LUMERIC = 8,
    COMMRT_NUMBER_TYPES = 10,
};

// Capacity of a transfer list and of the registration tables.
enum { COMMRT_MAX_LINKS = 64 };

// One transfer of one message (a connection's whole block list, sent or
// received) with the transport's context and the connection's two transfer
// arguments. 0; 4 the stop flag ended it; otherwise a failure code (5, 11,
// 22 or a system error number).
typedef int (*CommRtXferFunc)(void* context, void* xferArg1, void* xferArg2);

// ---- Handles: the 32-bit slots that stand for pointers in shared records ----
// A handle is 1 + an index into a table of this process; 0 means none. The
// tables are filled during set-up, by one thread.

// The handle of p; 0 when p is null or the table is full.
uint32_t CommRtPointerHandle(void* p);
// The pointer behind handle; null for 0, a released or an unknown handle.
void* CommRtPointer(uint32_t handle);
// Frees the slot of handle (not what it points to). Nothing for 0 or unknown.
void CommRtPointerRelease(uint32_t handle);
// The handle of a transfer function (the same function keeps one handle);
// 0 when f is null or the table is full.
uint32_t CommRtFunctionHandle(CommRtXferFunc f);
// The function behind handle; null for 0 or unknown.
CommRtXferFunc CommRtFunction(uint32_t handle);

// ---- Records ----
// A block of a connection: the data's address and its length in bytes.
struct CommRtBlock {
    void* data;
    uint32_t length;
};
// A connection's blocks, in transfer order (process memory): a sender
// gathers them in order into one message, a receiver scatters a message into
// them. A status connection carries one block: the six status words, 24 bytes.
struct CommRtBlkList {
    uint16_t count;
    uint32_t total;       // sum of the block lengths: the message size
    CommRtBlock* blocks;  // count entries
};

// One direction of traffic with one peer, 40 bytes inside each RtNode of the
// real-time shared memory; the pointers are handles of this process.
struct RtConn {
    uint16_t peer;       // the peer's logical node (above logNodeMax: a second connection with peer - logNodeMax)
    uint16_t unused2;
    uint32_t dataDescr;  // handle of the connection's CommRtBlkList
    uint32_t context;    // handle of the transport's context
    uint32_t xferArg1;   // handles of the two transfer arguments
    uint32_t xferArg2;
    uint32_t xferFunc;   // handle of the CommRtXferFunc
    uint16_t commType;   // transport kind (0 until chosen)
    uint16_t decimation; // while running one transfer every decimation calls (0 and 1: every call)
    uint16_t stepCount;  // calls since the last transfer
    uint16_t unused30;
    RtF64 period;        // seconds; not above 1e-6 marks a status connection
};
static_assert(sizeof(RtConn) == 40 && alignof(RtConn) == 4, "RtConn is 40 bytes, 4-aligned");
static_assert(offsetof(RtConn, peer) == 0 && offsetof(RtConn, dataDescr) == 4 && offsetof(RtConn, context) == 8 &&
                  offsetof(RtConn, xferArg1) == 12 && offsetof(RtConn, xferArg2) == 16 &&
                  offsetof(RtConn, xferFunc) == 20 && offsetof(RtConn, commType) == 24 &&
                  offsetof(RtConn, decimation) == 26 && offsetof(RtConn, stepCount) == 28 &&
                  offsetof(RtConn, period) == 32,
              "RtConn offsets");

// A set of connections of one kind and direction, in registration (or node)
// order (process memory); the registration tables have the same form.
struct XferList {
    uint16_t numXfers;
    uint32_t total;  // sum of the members' block-list totals
    RtConn* xfers[COMMRT_MAX_LINKS];
};
// The receive lists of one per-step receive: count, then that many lists.
struct XferLists {
    uint16_t count;
    XferList* lists[COMMRT_NUMBER_TYPES];
};

// The operations of a user-supplied transport (kind 7), in this order.
struct CommRtLayer {
    int (*init)(XferList* sendList, XferList* recvList);
    void (*close)(void);
    int (*recvPrep)(int peer, void** context, CommRtXferFunc* xferFunc);
    int (*sendPrep)(int peer, void** context, CommRtXferFunc* xferFunc);
    int (*bufPrep)(void* context, CommRtBlkList* dataDescr, int direction, void** xferArg1, void** xferArg2);
};

// What the IEEE 1394 and Lumeric transports hand back from their init: the
// function that digests the controller's answer to stage 0; it sets *done to 1
// when it performed the second stage-0 exchange itself. 0 on success.
typedef int (*CommRtExtraFunc)(uint8_t* reply, int* done);

// ---- Registration (start-up, before CommRtInit) ----
// Registers conn for receiving from logical node peer with the blocks of
// blockList (copied; null or empty adds none): appends them to the
// connection's own list, merging touching neighbours; sets the peer, the
// decimation and the step count to 0; enters the connection in the receive
// table once. 0, 12 out of memory (or a full table), 22 for a null conn or a
// peer outside 0 to 65535.
int CommRtRecvInit(RtConn* conn, int peer, const CommRtBlkList* blockList);
// The same for a send connection and the send table.
int CommRtSendInit(RtConn* conn, int peer, const CommRtBlkList* blockList);
// The blocks registered on conn; null when none.
CommRtBlkList* CommRtBlocks(const RtConn* conn);

// ---- Block lists ----
// Copies source into a new list in *target (touching blocks merged). 0 or 12.
int CommRtBlkListSave(const CommRtBlkList* source, CommRtBlkList** target);
// Appends the blocks of source to *target (a copy when *target is null),
// merging touching neighbours and recomputing the total. 0 or 12.
int CommRtBlkListAppendList(const CommRtBlkList* source, CommRtBlkList** target);
// Merges every run of neighbours of *list where one ends where the next
// begins, shrinking the list; recomputes the total. 0 or 12.
int ConcatNeighborBlocks(CommRtBlkList** list);
// Frees a list made by the helpers above. Nothing for null.
void CommRtBlkListFree(CommRtBlkList* list);

// ---- Set-up ----
// Registers a user-supplied transport (its operations copied); from then on
// connections without a kind use kind 7, except peers on the same machine.
// 0; 22 when an operation is null (an earlier registration is kept); 12.
int VeCommRtRegister(const CommRtLayer* layer);
// Chooses kinds and decimations, builds the transfer lists, initialises the
// transports in kind order, runs the two stage-0 exchanges and the stage-1
// barrier with the controller (not in auto-run mode) and prepares every
// connection. udpPortOut: the 16-bit word that receives the UDP receive port
// (may be null). 0; 5 a transport's set-up or an exchange failed (its error
// status is set; a failed transport still takes part in the exchanges); 12;
// or a preparation's result.
int CommRtInit(uint16_t defaultKind, uint16_t* udpPortOut);
// The per-kind list CommRtInit built (send non-zero: send connections); null
// for a kind without connections or outside 1 to 9.
const XferList* CommRtKindList(int send, uint16_t kind);
// Hands the controller's node address table (16-bit count, then 10 bytes per
// node: logical node, UDP receive port, 6 further bytes) to the UDP
// transport. 0.
int CommRtSetNodeAddresses(const void* table);
// Closes every transport (shared memory, IEEE 1394, Lumeric, UDP, then a
// user-supplied one) and forgets the registrations, freeing their block
// lists. Nothing is left for a later set-up in the same process.
void CommRtClose(void);

// ---- Per step ----
// One transfer of conn through its function, context and arguments, without
// decimation. Its result, or 5 when no transport gave it a function.
int CommRtXfer(RtConn* conn);
// The decimated receive of conn: in the running and single-step states only
// every decimation-th call transfers (0 for a skipped call); in every other
// state each call does. The transfer's result.
int CommRtRecv(RtConn* conn);
// The same for a send connection.
int CommRtSend(RtConn* conn);
// Receives every connection of every list in order through CommRtRecv. 0, or
// the first non-zero result; then *failed (when given) is the connection that
// gave it, the later ones not received.
int CommRtMultiRecv(const XferLists* xferLists, const RtConn** failed = nullptr);

// ---- Transports (each in its own source file) ----
// Shared memory between subsystems of one machine (kind 4).
int CommRtInitShmem(XferList* sendList, XferList* recvList);
int CommRtRecvPrepShmem(int peer, void** context, CommRtXferFunc* xferFunc);
int CommRtSendPrepShmem(int peer, void** context, CommRtXferFunc* xferFunc);
int CommRtBufPrepShmem(void* context, CommRtBlkList* dataDescr, int direction, void** xferArg1, void** xferArg2);
int CommRtRecvShmem(void* context, void* blockList, void* dataArea);
int CommRtSendShmem(void* context, void* blockList, void* dataArea);
int CommRtMultiRecvShmem(const XferList* xferList);
void CommRtCloseShmem(void);

// UDP between machines (kind 5).
int CommRtInitUdp(XferList* sendList, XferList* recvList, uint16_t* udpPortOut);
void CommRtUdpSetNodeAddresses(const void* table);
int CommRtRecvPrepUdp(int peer, void** context, CommRtXferFunc* xferFunc);
int CommRtSendPrepUdp(int peer, void** context, CommRtXferFunc* xferFunc);
int CommRtBufPrepUdp(void* context, CommRtBlkList* dataDescr, int direction, void** xferArg1, void** xferArg2);
int CommRtRecvUdp(void* context, void* blockList, void* ignored);
int CommRtSendUdp(void* context, void* blockList, void* ignored);
void CommRtCloseUdp(void);

// The copy of the node address table kept by the last CommRtSetNodeAddresses
// (malloc'd); null before. When the copy cannot be had, error status 23
// with source "CommRtUdpSetNodeAddresses".
extern uint8_t* commRtNodeAddressTable;
