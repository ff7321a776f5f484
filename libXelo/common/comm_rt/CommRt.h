// The connection layer between the subsystems of a model as the executive
// calls it: the link record RtConn kept in the real-time shared memory, its
// block lists, the transfer lists of the per-step receive, and the set-up,
// receive and close calls. No transport is built yet: a link that no
// transport has given a transfer function fails its transfers with 5.
#pragma once
#include <cstddef>
#include <cstdint>

struct RtShMem;

// A double on a 4-byte boundary, where the shared layouts place them (the
// original target aligned doubles to 4 bytes). Read and written through this
// type; a plain double* to such a field is a misaligned access.
typedef double RtF64 __attribute__((aligned(4)));

// Transport kinds (commType); a link's kind is 1 to 9.
enum : uint16_t {
    COMMRT_KIND_MIN = 1,
    COMMRT_SHMEM = 4,
    COMMRT_UDP = 5,
    COMMRT_IEEE1394 = 6,
    COMMRT_USER = 7,
    COMMRT_LUMERIC = 8,
    COMMRT_KIND_MAX = 9,
};

// Capacity of a transfer list and of the process-wide link lists.
enum { COMMRT_MAX_LINKS = 64 };

// One transfer of a link (its whole block list, sent or received) with the
// transport's context and the link's two transfer arguments. 0, or an error
// number (4 stop flag set, 5 input/output failure, 11 time-out).
typedef int (*CommRtXferFunc)(void* context, uint32_t arg0, uint32_t arg1);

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
// A block of a link: the data's address and its length in bytes.
struct CommRtBlock {
    void* data;
    uint32_t length;
};
// A link's blocks, in transfer order (process memory). A status link carries
// one block: the six status words, 24 bytes.
struct CommRtBlkList {
    uint16_t numBlocks;
    uint32_t totalBytes;
    CommRtBlock* blocks;  // numBlocks entries
};

// The connection record of one link, 40 bytes inside each RtNode of the
// real-time shared memory; the pointers are handles of this process.
struct RtConn {
    uint16_t peer;         // the peer's logical node
    uint16_t unused2;
    uint32_t dataDescr;    // handle of the link's CommRtBlkList
    uint32_t context;      // handle of the transport's context
    uint32_t xferArg[2];   // the two transfer arguments
    uint32_t xferFunc;     // handle of the CommRtXferFunc
    uint16_t commType;     // transport kind, 1 to 9 (0 until set)
    uint16_t decimation;   // in the running states only every decimation-th call transfers
    uint16_t stepCounter;  // calls since the last transfer
    uint16_t unused30;
    RtF64 period;          // seconds; 0 marks a status link
};
static_assert(sizeof(RtConn) == 40 && alignof(RtConn) == 4, "RtConn is 40 bytes, 4-aligned");
static_assert(offsetof(RtConn, peer) == 0 && offsetof(RtConn, dataDescr) == 4 && offsetof(RtConn, context) == 8 &&
                  offsetof(RtConn, xferArg) == 12 && offsetof(RtConn, xferFunc) == 20 &&
                  offsetof(RtConn, commType) == 24 && offsetof(RtConn, decimation) == 26 &&
                  offsetof(RtConn, stepCounter) == 28 && offsetof(RtConn, period) == 32,
              "RtConn offsets");

// The links of one transport kind that one receive walks, in node order
// (process memory).
struct XferList {
    uint16_t numXfers;
    uint32_t totalBytes;  // sum of the links' block lists
    RtConn* xfers[COMMRT_MAX_LINKS];
};
// One XferList per transport kind in use, in ascending commType.
struct XferLists {
    uint16_t count;
    XferList* lists[COMMRT_KIND_MAX];
};

// ---- Calls ----
// Registers a receive link on conn: appends the blocks of blockList (null: none)
// to the link's own list, merging a block that starts where the previous ends;
// sets the peer, the decimation and the step counter to 0; enters the link in
// the process-wide receive list once. 0, 12 out of memory (or a full table),
// 22 for a null conn, a peer outside 0 to 65535 or a total above 4 GB.
int CommRtRecvInit(RtConn* conn, int peerNode, const CommRtBlkList* blockList);
// The same for a send link and the process-wide send list. Results as CommRtRecvInit.
int CommRtSendInit(RtConn* conn, int peerNode, const CommRtBlkList* blockList);
// The blocks registered on conn; null when none.
const CommRtBlkList* CommRtBlocks(const RtConn* conn);
// One transfer of conn through its function, context and arguments. Its
// result, or 5 when no transport gave the link a function.
int CommRtXfer(RtConn* conn);
// Receives every link of every list in order (in the running and single-step
// states a link transfers only on every decimation-th call). 0 when all were
// received, else the first failure's number; 22 for null lists.
int CommRtMultiRecv(const XferLists* xferLists);
// Gives every registered link without a kind the default kind, builds the
// per-kind send and receive lists and initialises the transports in use
// (none yet). udpPortField: the registry entry's UDP port word, which the UDP
// transport fills. 0.
int CommRtInit(uint16_t defaultKind, uint16_t* udpPortField, void* reserved);
// The per-kind list that CommRtInit built (send non-zero: send links); null
// for a kind outside 1 to 9.
const XferList* CommRtKindList(int send, uint16_t kind);
// Closes the transports at shut-down and forgets every registered link,
// freeing their block lists. The argument is not used.
void CommRtClose(RtShMem* rtShMem);
// Hands over the node address table of controller message 26 (16-bit count,
// then 10 bytes per node: logical node, UDP receive port, 6 further bytes)
// and keeps a copy of it. Always 0; when the copy cannot be had, error status
// 23 with source "CommRtUdpSetNodeAddresses".
int CommRtSetNodeAddresses(const void* table);
// The copy kept by the last CommRtSetNodeAddresses; null before.
extern uint8_t* commRtNodeAddressTable;
