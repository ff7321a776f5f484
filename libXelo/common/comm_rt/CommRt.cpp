// The connection layer: the handle tables behind the pointer slots of the
// shared records, link registration with its block lists, the process-wide
// lists of send and receive links, the per-step multi-receive, set-up and
// close. No transport is built yet, so set-up only sorts the links by kind.
#include "CommRt.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "XeloGlobals.h"

namespace {

// ---- Handle tables (filled during set-up by one thread) ----
enum { POINTER_SLOTS = 512, FUNCTION_SLOTS = 32 };
void* gPointers[POINTER_SLOTS];
CommRtXferFunc gFunctions[FUNCTION_SLOTS];

// ---- Registered links ----
// A registered link and the handle of the block list it owns (kept here so
// that close frees it without reading the shared record).
struct LinkEntry {
    RtConn* conn;
    uint32_t blocks;
};
struct LinkTable {
    LinkEntry links[COMMRT_MAX_LINKS];
    int count;
    uint32_t totalBytes;  // of every registration
};
LinkTable gRecvLinks;
LinkTable gSendLinks;
XferList gRecvKind[COMMRT_KIND_MAX + 1];  // built by CommRtInit, index commType
XferList gSendKind[COMMRT_KIND_MAX + 1];

CommRtBlkList* OwnList(const RtConn* conn) {
    return conn ? static_cast<CommRtBlkList*>(CommRtPointer(conn->dataDescr)) : nullptr;
}

void FreeList(uint32_t handle) {
    CommRtBlkList* l = static_cast<CommRtBlkList*>(CommRtPointer(handle));
    if (!l) return;
    free(l->blocks);
    free(l);
    CommRtPointerRelease(handle);
}

// Appends the blocks of add to the link's own list (created on first use).
// 0, 12 or 22; on failure the list is as before.
int AppendBlocks(RtConn* conn, const CommRtBlkList* add, uint32_t* addedBytes) {
    *addedBytes = 0;
    CommRtBlkList* own = OwnList(conn);
    if (!own) {
        own = static_cast<CommRtBlkList*>(calloc(1, sizeof(CommRtBlkList)));
        if (!own) return 12;
        const uint32_t h = CommRtPointerHandle(own);
        if (h == 0) {
            free(own);
            return 12;
        }
        conn->dataDescr = h;
    }
    if (!add || add->numBlocks == 0) return 0;
    if (!add->blocks) return 22;
    uint64_t sum = 0;
    for (uint16_t i = 0; i < add->numBlocks; i++) sum += add->blocks[i].length;
    if (uint64_t(own->totalBytes) + sum > UINT32_MAX) return 22;
    const size_t room = size_t(own->numBlocks) + add->numBlocks;
    if (room > UINT16_MAX) return 22;
    CommRtBlock* b = static_cast<CommRtBlock*>(realloc(own->blocks, room * sizeof(CommRtBlock)));
    if (!b) return 12;
    own->blocks = b;
    for (uint16_t i = 0; i < add->numBlocks; i++) {
        const CommRtBlock& n = add->blocks[i];
        CommRtBlock* last = own->numBlocks ? &own->blocks[own->numBlocks - 1] : nullptr;
        if (last && last->data && n.data && static_cast<uint8_t*>(last->data) + last->length == n.data) {
            last->length += n.length;  // adjacent: one block
        } else {
            own->blocks[own->numBlocks++] = n;
        }
    }
    own->totalBytes += uint32_t(sum);
    *addedBytes = uint32_t(sum);
    return 0;
}

int RegisterLink(LinkTable* table, RtConn* conn, int peerNode, const CommRtBlkList* blockList) {
    if (!conn || peerNode < 0 || peerNode > UINT16_MAX) return 22;
    int index = -1;
    for (int i = 0; i < table->count; i++)
        if (table->links[i].conn == conn) index = i;
    if (index < 0 && table->count >= COMMRT_MAX_LINKS) return 12;
    uint32_t added = 0;
    const int rc = AppendBlocks(conn, blockList, &added);
    if (rc != 0) return rc;
    if (index < 0) {
        index = table->count++;
        table->links[index].conn = conn;
    }
    table->links[index].blocks = conn->dataDescr;
    table->totalBytes += added;
    conn->peer = uint16_t(peerNode);
    conn->decimation = 0;
    conn->stepCounter = 0;
    return 0;
}

void BuildKindLists(const LinkTable* table, XferList* kinds) {
    memset(kinds, 0, sizeof(XferList) * (COMMRT_KIND_MAX + 1));
    for (int i = 0; i < table->count; i++) {
        RtConn* c = table->links[i].conn;
        if (c->commType < COMMRT_KIND_MIN || c->commType > COMMRT_KIND_MAX) continue;
        XferList* l = &kinds[c->commType];
        l->xfers[l->numXfers++] = c;
        const CommRtBlkList* b = OwnList(c);
        if (b) l->totalBytes += b->totalBytes;
    }
}

void ForgetLinks(LinkTable* table) {
    for (int i = 0; i < table->count; i++) FreeList(table->links[i].blocks);
    memset(table, 0, sizeof *table);
}

}  // namespace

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

void CommRtPointerRelease(uint32_t handle) {
    if (handle == 0 || handle > POINTER_SLOTS) return;
    gPointers[handle - 1] = nullptr;
}

uint32_t CommRtFunctionHandle(CommRtXferFunc f) {
    if (!f) return 0;
    for (uint32_t i = 0; i < FUNCTION_SLOTS; i++) {
        if (gFunctions[i] == f) return i + 1;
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

int CommRtRecvInit(RtConn* conn, int peerNode, const CommRtBlkList* blockList) {
    return RegisterLink(&gRecvLinks, conn, peerNode, blockList);
}

int CommRtSendInit(RtConn* conn, int peerNode, const CommRtBlkList* blockList) {
    return RegisterLink(&gSendLinks, conn, peerNode, blockList);
}

const CommRtBlkList* CommRtBlocks(const RtConn* conn) { return OwnList(conn); }

int CommRtXfer(RtConn* conn) {
    CommRtXferFunc f = conn ? CommRtFunction(conn->xferFunc) : nullptr;
    if (!f) return 5;
    return f(CommRtPointer(conn->context), conn->xferArg[0], conn->xferArg[1]);
}

int CommRtMultiRecv(const XferLists* xferLists) {
    assert(xferLists != nullptr);
    if (!xferLists) return 22;
    const int32_t state = XeloExecState.load();
    const bool decimate = state == XELO_STATE_RUNNING || state == XELO_STATE_SINGLE_STEP;
    const int lists = xferLists->count < int(COMMRT_KIND_MAX) ? int(xferLists->count) : int(COMMRT_KIND_MAX);
    for (int k = 0; k < lists; k++) {
        const XferList* l = xferLists->lists[k];
        if (!l) continue;
        const int n = l->numXfers < int(COMMRT_MAX_LINKS) ? int(l->numXfers) : int(COMMRT_MAX_LINKS);
        for (int i = 0; i < n; i++) {
            RtConn* c = l->xfers[i];
            if (decimate) {
                if (++c->stepCounter < c->decimation) continue;
                c->stepCounter = 0;
            }
            const int rc = CommRtXfer(c);
            if (rc != 0) return rc;
        }
    }
    return 0;
}

int CommRtInit(uint16_t defaultKind, uint16_t* udpPortField, void* reserved) {
    (void)udpPortField;  // filled by the UDP transport
    (void)reserved;
    LinkTable* tables[2] = {&gRecvLinks, &gSendLinks};
    for (LinkTable* t : tables)
        for (int i = 0; i < t->count; i++)
            if (t->links[i].conn->commType == 0) t->links[i].conn->commType = defaultKind;
    BuildKindLists(&gRecvLinks, gRecvKind);
    BuildKindLists(&gSendLinks, gSendKind);
    return 0;
}

const XferList* CommRtKindList(int send, uint16_t kind) {
    if (kind < COMMRT_KIND_MIN || kind > COMMRT_KIND_MAX) return nullptr;
    return send ? &gSendKind[kind] : &gRecvKind[kind];
}

void CommRtClose(RtShMem*) {
    // (the shared-memory, IEEE 1394, Lumeric and UDP transports, then a
    // user-supplied one, are closed here once they exist)
    ForgetLinks(&gRecvLinks);
    ForgetLinks(&gSendLinks);
    memset(gRecvKind, 0, sizeof gRecvKind);
    memset(gSendKind, 0, sizeof gSendKind);
}

uint8_t* commRtNodeAddressTable = nullptr;

int CommRtSetNodeAddresses(const void* table) {
    if (!table) return 0;
    const uint8_t* t = static_cast<const uint8_t*>(table);
    const size_t size = 2 + 10 * size_t(t[0] | (t[1] << 8));
    uint8_t* copy = static_cast<uint8_t*>(malloc(size));
    if (!copy) {
        XeloSetErrorStatus(23, "CommRtUdpSetNodeAddresses");
        return 0;
    }
    memcpy(copy, t, size);
    free(commRtNodeAddressTable);
    commRtNodeAddressTable = copy;
    return 0;
}
