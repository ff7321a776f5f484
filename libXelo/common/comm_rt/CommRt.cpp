// The connection layer: the handle tables behind the pointer slots of the
// shared records, registration with its block lists, CommRtInit's twelve
// steps (kinds, decimations, transfer lists, transports in kind order, the
// controller's two stage-0 exchanges and the stage-1 barrier, preparation),
// the decimated per-step transfer and close. A transport joins by supplying
// its operations for its kind in the tables of steps 8, 10 and 11.
#include "CommRt.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "XeloController.h"
#include "XeloGlobals.h"
#include "XeloNodeMap.h"
#include "XeloPrint.h"
#include "commrt_lumeric.h"
#include "commrt_ohci.h"

// Registration gathers connections into a receive and a send table, CommRtInit sorts them by kind,
// lets each transport in use prepare them, and the per-step calls then run the prepared function.
// An RtConn holds numbers instead of pointers, and the handle tables here turn them back into
// addresses. Call order matters: a user layer and all connections are registered first, then
// CommRtInit runs, then transfers, and CommRtClose comes last. The tables, lists and handles are
// plain process-wide data without a lock.
#define TAG_FILE "comm_rt"

namespace {

// ---- Handle tables (filled during set-up by one thread) ----
enum { POINTER_SLOTS = 1024, FUNCTION_SLOTS = 32 };
// Slot i is named by handle i + 1, which keeps 0 free to mean "no pointer" in a zeroed record.
void* gPointers[POINTER_SLOTS];
CommRtXferFunc gFunctions[FUNCTION_SLOTS];

// ---- Process-wide state of the layer ----
XferList* pRecvs = nullptr;  // registration tables, null until the first registration
XferList* pSends = nullptr;
XferList* pRecvLists[COMMRT_NUMBER_TYPES];  // built by CommRtInit, by kind
XferList* pSendLists[COMMRT_NUMBER_TYPES];
// A heap copy owned by this layer. While it is set, CommRtInit gives connections of unknown kind
// the user kind instead of its default.
CommRtLayer* pUserCommRtLayer = nullptr;
// What the IEEE 1394 transport hands to the stage-0 exchanges (its block is freed there).
ExtraInfoBlock* pOhciExtraBlock = nullptr;
CommRtExtraFunc pOhciExtraFunc = nullptr;
// What the Lumeric transport hands to them; initialised after the IEEE 1394
// transport, it takes that transport's place in the exchanges.
ExtraInfoBlock* pLumericExtraBlock = nullptr;
CommRtExtraFunc pLumericExtraFunc = nullptr;

// The e of CommRtInit before any receive connection lowered it.
constexpr double kNoPeriod = 999999.99;

// Both ends are excluded, so a kind that passes can index the per-kind lists.
bool ValidKind(uint16_t k) { return k > COMMRT_TYPE_UNKNOWN && k < COMMRT_NUMBER_TYPES; }

size_t ListBytes(uint16_t count) { return sizeof(CommRtBlkList) + size_t(count) * sizeof(CommRtBlock); }

// A block list lives in one allocation: the header, then its blocks.
CommRtBlkList* NewList(uint16_t count) {
    CommRtBlkList* l = static_cast<CommRtBlkList*>(calloc(1, ListBytes(count)));
    if (!l) return nullptr;
    l->count = count;
    // The pointer leads into the same allocation, so one free releases everything. Copying the
    // header alone would leave the copy pointing at the old list's blocks.
    l->blocks = reinterpret_cast<CommRtBlock*>(l + 1);
    return l;
}

// Must run after each change to the blocks, because registration and the per-kind lists add up
// total without walking the blocks themselves.
void Recompute(CommRtBlkList* l) {
    uint32_t t = 0;
    for (uint16_t i = 0; i < l->count; i++) t += l->blocks[i].length;
    l->total = t;
}

// Registration: steps 1 to 6.
int Register(XferList** table, RtConn* conn, int peer, const CommRtBlkList* blockList) {
    // The peer is stored in 16 bits, so a number that would be cut short is refused before
    // anything changes.
    if (!conn || peer < 0 || peer > UINT16_MAX) return 22;
    CommRtBlkList* own = CommRtBlocks(conn);
    // Read before the append, which frees the old list when it succeeds.
    const uint32_t before = own ? own->total : 0;
    if (blockList && blockList->count > 0) {
        CommRtBlkList* grown = own;
        const int rc = CommRtBlkListAppendList(blockList, &grown);
        if (rc != 0) {
            XELO_ERR("Insufficient memory");
            return rc;
        }
        if (grown != own) {
            const uint32_t h = CommRtPointerHandle(grown);
            if (h == 0) {
                CommRtBlkListFree(grown);
                return 12;
            }
            CommRtPointerRelease(conn->dataDescr);
            conn->dataDescr = h;
            own = grown;
        }
    }
    // Only the newly added bytes count toward the table. A connection holding 40 bytes that gets
    // 24 more gives 64 - 40 = 24; joining neighbours changes the block count but not this sum.
    const uint32_t growth = (own ? own->total : 0) - before;
    conn->peer = uint16_t(peer);
    conn->decimation = 0;
    conn->stepCount = 0;
    if (!*table) {
        *table = static_cast<XferList*>(calloc(1, sizeof(XferList)));
        if (!*table) return 12;
    }
    XferList* t = *table;
    for (uint16_t i = 0; i < t->numXfers; i++) {
        // A nonzero peer has one entry, whichever connection came first. Peer 0 is matched by the
        // connection's address, so several connections with peer 0 can stand side by side.
        if (peer != 0 ? t->xfers[i]->peer == peer : t->xfers[i] == conn) {
            t->total += growth;
            return 0;
        }
    }
    // Checked after the search, so a full table still accepts more blocks for an entry it already
    // has.
    if (t->numXfers >= COMMRT_MAX_LINKS) return 12;
    t->xfers[t->numXfers++] = conn;
    t->total += growth;
    return 0;
}

// The same-machine test of steps 2 and 5: both host names known and equal.
bool SameMachine(const RtConn* c) {
    const char* own = GetHostNameFromLogNode(XeloLogicalNode);
    if (!own) return false;
    char ownCopy[XELO_NODEMAP_BUFFER];
    // The name is copied so that the comparison does not depend on the first result surviving the
    // second lookup.
    snprintf(ownCopy, sizeof ownCopy, "%s", own);
    int peer = c->peer;
    // Peers above logNodeMax fold back onto the node numbers: with logNodeMax 8, peer 11 is looked
    // up as node 3.
    if (peer > logNodeMax) peer -= logNodeMax;
    const char* other = GetHostNameFromLogNode(peer);
    return other && strcmp(ownCopy, other) == 0;
}

// Steps 6 and 7: one list per kind in use, in table order.
int BuildLists(const XferList* table, XferList** lists) {
    for (int k = 0; k < COMMRT_NUMBER_TYPES; k++) {
        // Dropping the earlier lists lets the build run again. Only the list goes; the connections
        // it points to belong to their callers.
        free(lists[k]);
        lists[k] = nullptr;
    }
    if (!table) return 0;
    for (uint16_t i = 0; i < table->numXfers; i++) {
        RtConn* c = table->xfers[i];
        assert(ValidKind(c->commType) && "a connection without a valid kind");
        // The assert disappears under NDEBUG, and this abort still keeps a bad kind from indexing
        // outside the lists.
        if (!ValidKind(c->commType)) abort();
        XferList*& l = lists[c->commType];
        if (!l) {
            l = static_cast<XferList*>(calloc(1, sizeof(XferList)));
            if (!l) return 12;
        }
        // Needs no limit check: a kind's list cannot outgrow the registration table, which
        // Register holds to COMMRT_MAX_LINKS.
        l->xfers[l->numXfers++] = c;
        const CommRtBlkList* b = CommRtBlocks(c);
        l->total += b ? b->total : 0;
    }
    return 0;
}

// Step 8: one transport's initialisation. 0 or its failure.
int InitKind(uint16_t kind, uint16_t* udpPortOut) {
    // Either list may be null when the kind is used in one direction only, and both are null for a
    // Lumeric start made just for the local map.
    XferList* send = pSendLists[kind];
    XferList* recv = pRecvLists[kind];
    switch (kind) {
    case COMMRT_TYPE_SHMEM: return CommRtInitShmem(send, recv);
    case COMMRT_TYPE_UDP: return CommRtInitUdp(send, recv, udpPortOut);
    case COMMRT_TYPE_OHCI: {
        ExtraInfoBlock* block = nullptr;
        CommRtExtraFunc func = nullptr;
        const int rc = CommRtInitOhci(send, recv, &block, &func);
        if (rc != 0) {
            // The block reaches the process-wide pointer only on success. After a failure it is
            // freed here, and the exchanges go ahead without this transport's data.
            free(block);
            return rc;
        }
        pOhciExtraBlock = block;
        pOhciExtraFunc = func;
        return 0;
    }
    case COMMRT_TYPE_USER: return pUserCommRtLayer ? pUserCommRtLayer->init(send, recv) : 5;
    case COMMRT_TYPE_LUMERIC: {
        ExtraInfoBlock* block = nullptr;
        CommRtExtraFunc func = nullptr;
        const int rc = CommRtInitLumeric(send, recv, &block, &func);
        if (rc != 0) {
            free(block);
            return rc;
        }
        pLumericExtraBlock = block;
        pLumericExtraFunc = func;
        return 0;
    }
    default: return 0;
    }
}

typedef int (*PrepFunc)(int, void**, CommRtXferFunc*);
typedef int (*BufFunc)(void*, CommRtBlkList*, int, void**, void**);

// Steps 10 and 11: the operations of a kind (null for kinds without one).
void PrepOps(uint16_t kind, int direction, PrepFunc* prep, BufFunc* buf) {
    *prep = nullptr;
    *buf = nullptr;
    switch (kind) {
    case COMMRT_TYPE_SHMEM:
        *prep = direction ? CommRtSendPrepShmem : CommRtRecvPrepShmem;
        *buf = CommRtBufPrepShmem;
        break;
    case COMMRT_TYPE_UDP:
        *prep = direction ? CommRtSendPrepUdp : CommRtRecvPrepUdp;
        *buf = CommRtBufPrepUdp;
        break;
    case COMMRT_TYPE_OHCI:
        *prep = direction ? CommRtSendPrepOhci : CommRtRecvPrepOhci;
        *buf = CommRtBufPrepOhci;
        break;
    case COMMRT_TYPE_LUMERIC:
        *prep = direction ? CommRtSendPrepLumeric : CommRtRecvPrepLumeric;
        *buf = CommRtBufPrepLumeric;
        break;
    case COMMRT_TYPE_USER:
        if (pUserCommRtLayer) {
            *prep = direction ? pUserCommRtLayer->sendPrep : pUserCommRtLayer->recvPrep;
            *buf = pUserCommRtLayer->bufPrep;
        }
        break;
    default: break;
    }
}

// Prepares every connection of a table in order. 0 or the first failure.
int PrepareTable(const XferList* table, int direction) {
    if (!table) return 0;
    for (uint16_t i = 0; i < table->numXfers; i++) {
        RtConn* c = table->xfers[i];
        PrepFunc prep;
        BufFunc buf;
        PrepOps(c->commType, direction, &prep, &buf);
        // A kind without operations is passed over, and its connections gain no transfer function.
        if (!prep) continue;
        void* context = nullptr;
        CommRtXferFunc f = nullptr;
        int rc = prep(c->peer, &context, &f);
        // Stops at the first failure: connections earlier in the table stay prepared, later ones
        // are not reached.
        if (rc != 0) return rc;
        void* a1 = nullptr;
        void* a2 = nullptr;
        rc = buf(context, CommRtBlocks(c), direction, &a1, &a2);
        if (rc != 0) return rc;
        const uint32_t hc = CommRtPointerHandle(context);
        const uint32_t h1 = CommRtPointerHandle(a1);
        const uint32_t h2 = CommRtPointerHandle(a2);
        const uint32_t hf = CommRtFunctionHandle(f);
        // A null context or argument properly has handle 0, so 0 signals a full table only for a
        // non-null pointer. The function has no such excuse, since a transfer cannot run without
        // one. The record is written only after all four have passed.
        if ((context && !hc) || (a1 && !h1) || (a2 && !h2) || !hf) return 12;
        c->context = hc;
        c->xferArg1 = h1;
        c->xferArg2 = h2;
        c->xferFunc = hf;
    }
    return 0;
}

// Step 9: the two stage-0 exchanges and the stage-1 barrier. 0 or 5.
int Exchanges(ExtraInfoBlock* extraBlock, CommRtExtraFunc extraFunc) {
    uint8_t* reply = nullptr;
    int rc = SendCommrtExtraInfo(0, extraBlock, &reply);
    // This function owns the block and frees it straight after the send, before the first return,
    // so callers must not touch it again.
    free(extraBlock);
    if (rc != 0) return 5;
    int done = 0;
    // The transport reads the controller's reply here and reports through done whether the second
    // stage-0 exchange can be dropped. Without a function done stays 0, and the second exchange
    // takes place.
    if (extraFunc && extraFunc(reply, &done) != 0) {
        free(reply);
        return 5;
    }
    free(reply);
    reply = nullptr;
    if (done == 0) {
        rc = SendCommrtExtraInfo(0, nullptr, &reply);
        free(reply);
        reply = nullptr;
        if (rc != 0) return 5;
    }
    rc = SendCommrtExtraInfo(1, nullptr, &reply);
    free(reply);
    return rc != 0 ? 5 : 0;
}

// Forgets what preparation stored in a connection (handles released).
void Unprepare(RtConn* c) {
    CommRtPointerRelease(c->context);
    CommRtPointerRelease(c->xferArg1);
    CommRtPointerRelease(c->xferArg2);
    // The function handle is only zeroed, not released, because connections with the same transfer
    // function share its slot.
    c->context = c->xferArg1 = c->xferArg2 = c->xferFunc = 0;
}

// Frees the table and the block lists but not the RtConn records, which must still exist when
// CommRtClose runs.
void Forget(XferList** table) {
    if (!*table) return;
    for (uint16_t i = 0; i < (*table)->numXfers; i++) {
        RtConn* c = (*table)->xfers[i];
        Unprepare(c);
        // The list is found through dataDescr, so it has to be freed before that handle is
        // released.
        CommRtBlkListFree(CommRtBlocks(c));
        CommRtPointerRelease(c->dataDescr);
        c->dataDescr = 0;
    }
    free(*table);
    *table = nullptr;
}

bool RunningState(void) {
    // One load serves both comparisons, so a state change between them cannot give a mixed answer.
    const int32_t s = XeloExecState.load();
    return s == XELO_STATE_RUNNING || s == XELO_STATE_SINGLE_STEP;
}

// The decimated transfer of CommRtRecv and CommRtSend.
int Decimated(RtConn* conn) {
    assert(conn && "a per-step transfer without a connection");
    if (!conn) abort();
    // A connection that set-up left unprepared (its transport failed) has no
    // function: its transfers fail with 5 instead of stopping the program.
    if (!CommRtFunction(conn->xferFunc)) return 5;
    if (RunningState()) {
        // With decimation 4, CommRtInit also sets stepCount to 4. The first running call counts to
        // 5, transfers and resets to 0; the next three count 1, 2 and 3 and return 0 without a
        // transfer; the fourth reaches 4 and transfers. Outside the running states each call
        // transfers and the count stands still.
        conn->stepCount = uint16_t(conn->stepCount + 1);
        if (conn->stepCount < conn->decimation) return 0;
        conn->stepCount = 0;
    }
    return CommRtXfer(conn);
}

}  // namespace

// Takes the first empty slot without looking for the pointer, so registering one address twice
// gives two independent handles. A result of 0 means a null pointer or a full table.
uint32_t CommRtPointerHandle(void* p) {
    if (!p) return 0;
    for (uint32_t i = 0; i < POINTER_SLOTS; i++) {
        if (!gPointers[i]) {
            gPointers[i] = p;
            return i + 1;
        }
    }
    return 0;
}

void* CommRtPointer(uint32_t handle) {
    if (handle == 0 || handle > POINTER_SLOTS) return nullptr;
    return gPointers[handle - 1];
}

// Empties the slot but does not free what it pointed to. The number can be handed out again at
// once, so the holder must also clear its own copy.
void CommRtPointerRelease(uint32_t handle) {
    if (handle == 0 || handle > POINTER_SLOTS) return;
    gPointers[handle - 1] = nullptr;
}

uint32_t CommRtFunctionHandle(CommRtXferFunc f) {
    if (!f) return 0;
    for (uint32_t i = 0; i < FUNCTION_SLOTS; i++) {
        if (gFunctions[i] == f) return i + 1;
        // Slots fill from the front and are not emptied, so the first empty one proves that the
        // function is not in the table yet.
        if (!gFunctions[i]) {
            gFunctions[i] = f;
            return i + 1;
        }
    }
    return 0;
}

CommRtXferFunc CommRtFunction(uint32_t handle) {
    if (handle == 0 || handle > FUNCTION_SLOTS) return nullptr;
    return gFunctions[handle - 1];
}

// ---- Block lists ----

int CommRtBlkListSave(const CommRtBlkList* source, CommRtBlkList** target) {
    // A null source gives an empty list rather than an error.
    CommRtBlkList* l = NewList(source ? source->count : 0);
    if (!l) return 12;
    if (source && source->count) memcpy(l->blocks, source->blocks, sizeof(CommRtBlock) * source->count);
    // Called even for a plain copy, because it also computes total, which a new list has at 0.
    const int rc = ConcatNeighborBlocks(&l);
    if (rc != 0) {
        // A failed join leaves l allocated, so it is still ours to free.
        CommRtBlkListFree(l);
        return rc;
    }
    *target = l;
    return 0;
}

int CommRtBlkListAppendList(const CommRtBlkList* source, CommRtBlkList** target) {
    if (!*target) return CommRtBlkListSave(source, target);
    const uint16_t add = source ? source->count : 0;
    // The count field has 16 bits: 65000 blocks plus 600 would wrap, so the append is refused.
    if (size_t((*target)->count) + add > UINT16_MAX) return 12;
    const uint16_t count = uint16_t((*target)->count + add);
    // The joined list is built beside the old one, so a failure leaves the caller's list as it
    // was.
    CommRtBlkList* l = NewList(count);
    if (!l) return 12;
    memcpy(l->blocks, (*target)->blocks, sizeof(CommRtBlock) * (*target)->count);
    if (add) memcpy(l->blocks + (*target)->count, source->blocks, sizeof(CommRtBlock) * add);
    const int rc = ConcatNeighborBlocks(&l);
    if (rc != 0) {
        CommRtBlkListFree(l);
        return rc;
    }
    // From here the old address is dead. A caller that keeps a handle to it must store one for the
    // new list, as Register does.
    CommRtBlkListFree(*target);
    *target = l;
    return 0;
}

int ConcatNeighborBlocks(CommRtBlkList** list) {
    CommRtBlkList* l = *list;
    const uint16_t before = l->count;
    uint16_t i = 0;
    while (i + 1 < l->count) {
        CommRtBlock& a = l->blocks[i];
        const CommRtBlock& b = l->blocks[i + 1];
        // Joins blocks that touch in memory and follow each other in the list: 16 bytes at 0x1000
        // and 8 at 0x1010 become 24 at 0x1000. List order is kept, and null data is not joined.
        // After a join i stays put, so the grown block is tested against its next neighbour.
        if (a.data && b.data && static_cast<uint8_t*>(a.data) + a.length == b.data) {
            a.length += b.length;
            memmove(&l->blocks[i + 1], &l->blocks[i + 2], sizeof(CommRtBlock) * (l->count - i - 2));
            l->count--;
        } else {
            i++;
        }
    }
    if (l->count != before) {
        // Moves the shortened list into an allocation of its exact size. The caller's pointer
        // changes, which is why the function takes a pointer to a pointer.
        CommRtBlkList* s = NewList(l->count);
        if (!s) return 12;
        memcpy(s->blocks, l->blocks, sizeof(CommRtBlock) * l->count);
        free(l);
        *list = l = s;
    }
    Recompute(l);
    return 0;
}

void CommRtBlkListFree(CommRtBlkList* list) { free(list); }

// ---- Registration ----

int CommRtRecvInit(RtConn* conn, int peer, const CommRtBlkList* blockList) {
    return Register(&pRecvs, conn, peer, blockList);
}

int CommRtSendInit(RtConn* conn, int peer, const CommRtBlkList* blockList) {
    return Register(&pSends, conn, peer, blockList);
}

CommRtBlkList* CommRtBlocks(const RtConn* conn) {
    return conn ? static_cast<CommRtBlkList*>(CommRtPointer(conn->dataDescr)) : nullptr;
}

int VeCommRtRegister(const CommRtLayer* layer) {
    // All five operations are required, since later code calls them without testing each one.
    if (!layer || !layer->init || !layer->close || !layer->recvPrep || !layer->sendPrep || !layer->bufPrep) {
        XELO_ERR("VeCommRtRegister: invalid function pointer specified for user-supplied RT comm library");
        return 22;
    }
    // A copy is kept, so the caller's structure need not outlive this call.
    CommRtLayer* own = static_cast<CommRtLayer*>(malloc(sizeof(CommRtLayer)));
    if (!own) return 12;
    *own = *layer;
    free(pUserCommRtLayer);
    pUserCommRtLayer = own;
    XeloPrintDebug(XELO_PREFIX_INFO, global_print_level <= 3 ? TAG_FILE : "",
                   "User supplied RT communications library has been registered.");
    return 0;
}

// ---- Set-up ----

int CommRtInit(uint16_t defaultKind, uint16_t* udpPortOut) {
    // 1. kind of new connections
    const uint16_t kind = pUserCommRtLayer ? uint16_t(COMMRT_TYPE_USER) : defaultKind;
    // 2. receive connections, first pass
    double e = kNoPeriod;
    for (uint16_t i = 0; pRecvs && i < pRecvs->numXfers; i++) {
        RtConn* c = pRecvs->xfers[i];
        // A connection whose kind was set beforehand keeps it, and its period does not lower e.
        if (c->commType != COMMRT_TYPE_UNKNOWN) continue;
        c->commType = kind;
        // Shared memory wins over both the default and the user kind when the peer is on this
        // machine.
        if (SameMachine(c)) c->commType = COMMRT_TYPE_SHMEM;
        const double p = c->period;
        if (p > 1e-6 && p < e) e = p;
    }
    // 3.
    if (fabs(e - kNoPeriod) < 1e-7) {
        // Reached when no receive connection supplied a period: e becomes the base sample time, or
        // the status interval in multitasking mode.
        const double base = subSysSampleTime;
        e = XeloMultiTaskingMode ? base * XeloStatusDecimation : base;
    }
    const bool anyRecv = pRecvs && pRecvs->numXfers > 0;
    // 4. receive decimations
    for (uint16_t i = 0; pRecvs && i < pRecvs->numXfers; i++) {
        RtConn* c = pRecvs->xfers[i];
        const double x = c->period > 1e-6 ? double(c->period) : subSysSampleTime * XeloStatusDecimation;
        // Adding 0.5 rounds to the nearest whole step: a period of 0.01 with e = 0.002 gives 5,
        // even if the division yields 4.9999.
        c->decimation = uint16_t(int(x / e + 0.5));
        c->stepCount = c->decimation;
    }
    // 5. send connections
    const double eSend = anyRecv ? e : kNoPeriod;
    for (uint16_t i = 0; pSends && i < pSends->numXfers; i++) {
        RtConn* c = pSends->xfers[i];
        if (c->commType != COMMRT_TYPE_UNKNOWN) continue;
        c->commType = kind;
        if (SameMachine(c)) c->commType = COMMRT_TYPE_SHMEM;
        // A send connection with its own period goes out on each running step. One without follows
        // the status interval: decimation 10 at a sample time of 0.001 with e = 0.002 gives 5.
        c->decimation = c->period > 1e-6 ? 1 : uint16_t(int(XeloStatusDecimation * subSysSampleTime / eSend + 0.5));
        c->stepCount = c->decimation;
    }
    // 6 and 7. transfer lists
    if (pRecvs && BuildLists(pRecvs, pRecvLists) != 0) return 12;
    if (pSends && BuildLists(pSends, pSendLists) != 0) return 12;
    // 8. transports in kind order; a failure still takes part in the exchanges
    int failed = 0;
    for (uint16_t k = 1; k < COMMRT_NUMBER_TYPES && failed == 0; k++) {
        // a model across machines with Lumeric links by default: every
        // subsystem takes part in its machine's local map, with or without
        // Lumeric connections of its own
        const bool lumericMap = k == COMMRT_TYPE_LUMERIC && kind == COMMRT_TYPE_LUMERIC && !XeloAllSubsysLocal();
        if (!pSendLists[k] && !pRecvLists[k] && !lumericMap) continue;
        if (InitKind(k, udpPortOut) != 0) failed = 5;
    }
    // 9. extra-info exchanges and the final barrier
    ExtraInfoBlock* extraBlock = pOhciExtraBlock;
    CommRtExtraFunc extraFunc = pOhciExtraFunc;
    // Ownership passes to the local variables, so a later CommRtInit cannot pick up a block that
    // has already been freed.
    pOhciExtraBlock = nullptr;
    pOhciExtraFunc = nullptr;
    // The function, not the block, decides the takeover. The IEEE 1394 block is then no longer
    // sent and must be freed here.
    if (pLumericExtraFunc) {
        free(extraBlock);
        extraBlock = pLumericExtraBlock;
        extraFunc = pLumericExtraFunc;
    }
    pLumericExtraBlock = nullptr;
    pLumericExtraFunc = nullptr;
    // Auto-run mode skips the exchanges, which would otherwise have freed the block.
    if (XeloAutoRunMode) free(extraBlock);
    if (!XeloAutoRunMode && Exchanges(extraBlock, extraFunc) != 0) return 5;
    // A transport failure is returned only now, and preparation is skipped.
    if (failed) return failed;
    // 10 and 11. preparation
    int rc = PrepareTable(pRecvs, 0);
    if (rc != 0) return rc;
    rc = PrepareTable(pSends, 1);
    if (rc != 0) return rc;
    // 12.
    return 0;
}

const XferList* CommRtKindList(int send, uint16_t kind) {
    if (!ValidKind(kind)) return nullptr;
    return send ? pSendLists[kind] : pRecvLists[kind];
}

uint8_t* commRtNodeAddressTable = nullptr;

int CommRtSetNodeAddresses(const void* table) {
    if (!table) return 0;
    const uint8_t* t = static_cast<const uint8_t*>(table);
    // The table starts with a 16-bit entry count, low byte first, followed by 10 bytes per entry:
    // bytes 3 and 0 mean 2 + 30 = 32 bytes. The caller must supply that many, since nothing else
    // limits the copy.
    const size_t size = 2 + 10 * size_t(t[0] | (t[1] << 8));
    uint8_t* copy = static_cast<uint8_t*>(malloc(size));
    if (!copy) {
        // Running out of memory is reported through the error status, not the return value, and
        // the previous table stays in use.
        XeloSetErrorStatus(23, "CommRtUdpSetNodeAddresses");
        return 0;
    }
    memcpy(copy, t, size);
    free(commRtNodeAddressTable);
    commRtNodeAddressTable = copy;
    CommRtUdpSetNodeAddresses(copy);
    return 0;
}

void CommRtClose(void) {
    CommRtCloseShmem();
    CommRtCloseOhci();
    CommRtCloseLumeric();
    CommRtCloseUdp();
    // The transports close while the connections and handles still exist, and the user layer's
    // copy is freed only after its close has been called.
    if (pUserCommRtLayer) pUserCommRtLayer->close();
    Forget(&pRecvs);
    Forget(&pSends);
    for (int k = 0; k < COMMRT_NUMBER_TYPES; k++) {
        free(pRecvLists[k]);
        free(pSendLists[k]);
        pRecvLists[k] = pSendLists[k] = nullptr;
    }
    free(pUserCommRtLayer);
    pUserCommRtLayer = nullptr;
}

// ---- Per step ----

int CommRtXfer(RtConn* conn) {
    CommRtXferFunc f = conn ? CommRtFunction(conn->xferFunc) : nullptr;
    // A null connection is an ordinary failure here, whereas the decimated calls abort on it.
    if (!f) return 5;
    // Handle 0 becomes a null pointer, so a transfer function gets null for whatever its
    // preparation left null.
    return f(CommRtPointer(conn->context), CommRtPointer(conn->xferArg1), CommRtPointer(conn->xferArg2));
}

int CommRtRecv(RtConn* conn) { return Decimated(conn); }

int CommRtSend(RtConn* conn) { return Decimated(conn); }

int CommRtMultiRecv(const XferLists* xferLists, const RtConn** failed) {
    assert(xferLists && "CommRtMultiRecv without lists");
    if (!xferLists) abort();
    const int lists = xferLists->count < int(COMMRT_NUMBER_TYPES) ? int(xferLists->count) : int(COMMRT_NUMBER_TYPES);
    for (int k = 0; k < lists; k++) {
        const XferList* l = xferLists->lists[k];
        assert(l && l->numXfers > 0 && "a null or empty transfer list");
        if (!l || l->numXfers == 0) abort();
        for (uint16_t i = 0; i < l->numXfers && i < COMMRT_MAX_LINKS; i++) {
            // Goes through the decimation, so 0 can also mean that no transfer was due on this
            // step.
            const int rc = CommRtRecv(l->xfers[i]);
            if (rc == 0) continue;
            // Written only on failure. The connections after this one are not called, so their
            // step counts do not advance either.
            if (failed) *failed = l->xfers[i];
            return rc;
        }
    }
    return 0;
}
