// The card's DMA pools (a first-fit allocator over the physically contiguous
// buffers taken at open), the asynchronous request receive program, and the
// transmit side: send descriptors with their two block-write slots, posting,
// the wait for completion with its acknowledgement check, and the
// LOCAL_MAPS_DONE broadcast.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Ohci.h"
#include "OhciRegs.h"
#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "plat/clock.h"

// Hands out physically contiguous memory to a FireWire card and runs the card's OHCI request
// contexts on it. Descriptors and data buffers come from a pool as blocks with two addresses,
// virtual for the CPU and physical for the controller. A send buffer is allocated once with two
// prebuilt packet slots, then posted, waited for or tested, and finally freed. The transmit
// functions share o->lastPosted: null makes the next send stop and restart the context, any other
// value is the chain's tail, whose branch word receives the next packet. Pool functions report
// success as 1, the send functions as 0.
#define TAG_FILE "OhciLib"

// Shared by all cards. Starting at the wrap value makes the first label handed out 0.
uint32_t nextTLabel = 62;
// Longest acknowledgement wait reported so far, in polls, over all cards. AckCheck warns only when
// a wait exceeds it.
int32_t prevStopPolling = 0;

namespace {

// Rounds up to a multiple of 16, so 100 becomes 112 and 112 stays 112.
uint32_t Round16(uint32_t n) { return (n + 15u) & ~15u; }

// Keeps the free list sorted by virtual address, so that blocks which touch in memory are
// neighbours in the list and can be merged by looking at next alone.
void InsertFree(DmaBlockHandle b, DmaPool* pool) {
    DmaBlockHandle* at = &pool->freeList;
    DmaBlockHandle prev = nullptr;
    while (*at && static_cast<uint8_t*>((*at)->virtAddr) < static_cast<uint8_t*>(b->virtAddr)) {
        prev = *at;
        at = &(*at)->next;
    }
    b->next = *at;
    *at = b;
    // Merging forward first lets the second merge take in everything at once. With free blocks at
    // 0x00 (size 0x40) and 0x60 (size 0x20), returning 0x40 (size 0x20) first gives 0x40..0x80,
    // then a single block 0x00..0x80. The second merge frees b's record, so b must not be used
    // afterwards.
    DmaCoalesceWithNextBlock(b, pool);
    if (prev) DmaCoalesceWithNextBlock(prev, pool);
}

uint32_t CtxEvent(OhciDeviceStruct* o, uint32_t reg) { return OhciRead(o, reg) & OHCI_CTX_EVENT; }

}  // namespace

// ---- Pool allocator -------------------------------------------------------------------
int DmaCreateBlock(void* virt, uint32_t size, uint32_t phys, DmaPool* pool) {
    if (reinterpret_cast<uintptr_t>(virt) & 15) {
        XeloPrint("ERROR: BlockAddress %08X must be aligned on a 16-byte boundary!\n", unsigned(uintptr_t(virt)));
        return 0;
    }
    if (size & 15) {
        XeloPrint("ERROR: BlockSize %08X must be in multiples of 16 bytes!\n", size);
        return 0;
    }
    DmaBlockHandle b = static_cast<DmaBlockHandle>(calloc(1, sizeof(DmaBlockHandleStruct)));
    if (!b) {
        XeloPrint("ERROR: Unable to allocate system memory for a new DMA Block Handle in the free list\n");
        return 0;
    }
    b->free = 1;
    b->virtAddr = virt;
    b->size = size;
    b->physAddr = phys;
    if (!pool->virtBase) {
        pool->virtBase = virt;
        pool->physBase = phys;
    }
    pool->size += size;
    InsertFree(b, pool);
    return 1;
}

// First fit: takes the lowest-addressed free block that is large enough and cuts the request off
// its front. The result is zeroed and 16-byte aligned.
int DmaAllocateBlock(uint32_t size, DmaBlockHandle* out, DmaPool* pool) {
    if (size == 0) {
        XeloPrint("ERROR: BlockSize %08X is invalid\n", size);
        return 0;
    }
    uint32_t rounded = Round16(size);
    DmaBlockHandle* at = &pool->freeList;
    while (*at && (*at)->size < rounded) at = &(*at)->next;
    if (!*at) {
        XeloPrint("ERROR: No blocks found with enough space in free list\n");
        return 0;
    }
    DmaBlockHandle f = *at;
    // The new record is obtained before the free block is touched, so a failure here leaves the
    // pool unchanged.
    DmaBlockHandle b = static_cast<DmaBlockHandle>(calloc(1, sizeof(DmaBlockHandleStruct)));
    if (!b) {
        XeloPrint("ERROR: Cannot allocate a new DMA Block Handle for the allocated list\n");
        return 0;
    }
    b->virtAddr = f->virtAddr;
    b->physAddr = f->physAddr;
    // size keeps what the caller asked for and allocSize what was really taken, for example 100
    // and 112. DmaFreeBlock needs the second to give back the whole range.
    b->size = size;
    b->allocSize = rounded;
    // Moving the start upward keeps the free list sorted, since the remainder still lies below the
    // next free block.
    f->virtAddr = static_cast<uint8_t*>(f->virtAddr) + rounded;
    f->physAddr += rounded;
    f->size -= rounded;
    // An exact fit leaves an empty remainder, which is unlinked through the pointer that led to
    // it. This works the same for the list head.
    if (f->size == 0) {
        *at = f->next;
        free(f);
    }
    b->next = pool->allocated;
    pool->allocated = b;
    memset(b->virtAddr, 0, rounded);
    *out = b;
    g_OhciCurrentErr = 3;
    return 1;
}

// Returns a block to the pool it came from. The handle is dead afterwards, because merging with
// the preceding free block releases its record.
int DmaFreeBlock(DmaBlockHandle block, DmaPool* pool) {
    if (!block || block->free) {
        XeloPrint("ERROR: DMA Block Handle %08X is already free\n", unsigned(uintptr_t(block)));
        return 0;
    }
    // Searching the allocated list also rejects a handle that belongs to another pool. The cost
    // grows with the number of blocks in use.
    DmaBlockHandle* at = &pool->allocated;
    while (*at && *at != block) at = &(*at)->next;
    if (!*at) {
        XeloPrint("ERROR: Unable to find DMA Block Handle %08X on the allocated list\n", unsigned(uintptr_t(block)));
        return 0;
    }
    *at = block->next;
    block->free = 1;
    // The free list works with rounded sizes, so the full taken range is restored before the block
    // is inserted. Otherwise the padding would be lost and neighbours would no longer touch.
    block->size = block->allocSize;
    block->allocSize = 0;
    InsertFree(block, pool);
    return 1;
}

// Absorbs the following free block and releases its record. Returns 0 when there was nothing to
// merge, which is not an error.
int DmaCoalesceWithNextBlock(DmaBlockHandle block, DmaPool*) {
    DmaBlockHandle n = block->next;
    if (!n || !n->free) return 0;
    // Both address ranges must be adjacent. Separately donated buffers can touch virtually yet lie
    // apart physically, and a block spanning them would send the controller to the wrong memory.
    if (static_cast<uint8_t*>(block->virtAddr) + block->size != n->virtAddr || block->physAddr + block->size != n->physAddr)
        return 0;
    block->size += n->size;
    block->next = n->next;
    free(n);
    return 1;
}

// Allocates a descriptor block and, when dataSize is not 0, a data block. Without data, n->data
// stays null and callers have to test it. On failure everything taken so far is given back and
// *out is not written.
int DmaAllocDmaNode(uint32_t descrSize, uint32_t dataSize, DmaNode** out, DmaPool* pool) {
    if (descrSize == 0) {
        XeloPrint("ERROR: Descriptor size %08X is invalid\n", descrSize);
        XeloPrint("ERROR ( DmaAllocDmaNode ) : ExitWithError ");
        return 0;
    }
    DmaNode* n = static_cast<DmaNode*>(calloc(1, sizeof(DmaNode)));
    if (!n) {
        XeloPrint("ERROR: Unable to allocate dma node memory\n");
        XeloPrint("Last error = %08x = %s\n", errno, strerror(errno));
        XeloPrint("ERROR ( DmaAllocDmaNode ) : ExitWithError ");
        return 0;
    }
    if (!DmaAllocateBlock(descrSize, &n->descr, pool)) {
        XeloPrint("ERROR: Unable to allocate descriptor in dma memory\n");
        XeloPrint("ERROR ( DmaAllocDmaNode ) : ExitWithError ");
        free(n);
        return 0;
    }
    if (dataSize > 0 && !DmaAllocateBlock(dataSize, &n->data, pool)) {
        XeloPrint("ERROR: Unable to allocate data in dma memory\n");
        XeloPrint("ERROR ( DmaAllocDmaNode ) : ExitWithError ");
        DmaFreeBlock(n->descr, pool);
        free(n);
        return 0;
    }
    *out = n;
    return 1;
}

// Frees both blocks. The node record itself is freed when it was made by
// DmaAllocDmaNode (nodes embedded in records are only emptied).
int DmaFreeDmaNode(DmaNode* node, DmaPool* pool) {
    if (!node) {
        XeloPrint("ERROR: DMA Node %08X is invalid\n", 0u);
        return 0;
    }
    if (node->descr) DmaFreeBlock(node->descr, pool);
    if (node->data) DmaFreeBlock(node->data, pool);
    // Clearing the handles makes a second call on the same node harmless, which matters for nodes
    // embedded in longer-lived records.
    node->descr = node->data = nullptr;
    return 1;
}

// ---- Receive program --------------------------------------------------------------------
int BufPrepInt(OhciDeviceStruct* o, int32_t size) {
    if (!o) {
        g_OhciCurrentErr = 302;
        return 0;
    }
    if (size == 0) return 1;
    // Rounded up to whole quadlets, the unit of 1394 packets: 4098 becomes 4100.
    uint32_t bytes = (uint32_t(size) + 3u) & ~3u;
    for (int i = 0; i < 2; i++) {
        DmaNode* n = nullptr;
        if (!DmaAllocDmaNode(16, bytes, &n, o->rxPool)) {
            if (i == 1) DmaFreeDmaNode(&o->recvNode[0], o->rxPool);
            g_OhciCurrentErr = 300;
            return 0;
        }
        // The node is copied into the device record, which owns the two blocks from here on; only
        // the temporary record is freed.
        o->recvNode[i] = *n;
        free(n);
    }
    for (int i = 0; i < 2; i++) {
        uint32_t* d = static_cast<uint32_t*>(o->recvNode[i].descr->virtAddr);
        // An INPUT_MORE descriptor in the OHCI layout: store status, always interrupt, always
        // branch, with the buffer size in the low 16 bits.
        d[0] = (2u << 28) | (1u << 27) | (3u << 20) | (3u << 18) | bytes;
        d[1] = o->recvNode[i].data->physAddr;
        // The residual count starts equal to the buffer size, meaning nothing has been received,
        // and the status half starts at 0. The controller counts it down as packets arrive.
        d[3] = bytes;
        o->recvDescr[i] = d;
        o->recvDescrPhys[i] = o->recvNode[i].descr->physAddr;
        o->recvData[i] = static_cast<uint8_t*>(o->recvNode[i].data->virtAddr);
    }
    // The low four bits of a branch address hold Z, the number of 16-byte descriptors to fetch.
    // Buffer 0 leads on to buffer 1, while buffer 1 points back with Z = 0, which ends the program
    // there until that Z is changed.
    o->recvDescr[0][2] = o->recvDescrPhys[1] | 1;
    o->recvDescr[1][2] = o->recvDescrPhys[0] | 0;
    // The command pointer may only be written while the context is idle, so run is cleared and the
    // context gets a moment to settle before the check.
    OhciWrite(o, OHCI_REG_ARREQ_CTXCLEAR, OHCI_CTX_RUN);
    PlatSleepMs(1);
    if (OhciRead(o, OHCI_REG_ARREQ_CTXSET) & (OHCI_CTX_RUN | OHCI_CTX_ACTIVE | OHCI_CTX_DEAD)) {
        g_OhciCurrentErr = 301;
        return 0;
    }
    // The reader's position is reset before run is set, so that it matches the first buffer the
    // controller will fill.
    o->recvSize = bytes;
    o->currentBuffer = 0;
    o->readPos = 0;
    o->heldBuffer = 0;
    o->lateRecycle = 0;
    OhciWrite(o, OHCI_REG_ARREQ_CMDPTR, o->recvDescrPhys[0] | 1);
    OhciWrite(o, OHCI_REG_ARREQ_CTXSET, OHCI_CTX_RUN);
    PlatSleepMs(1);
    return 1;
}

// ---- Transmit ---------------------------------------------------------------------------
uint32_t GetNextTLabel(void) {
    nextTLabel = nextTLabel >= 62 ? 0 : nextTLabel + 1;
    return nextTLabel;
}

namespace {

// Fills one 48-byte block-write slot.
void FillSlot(uint32_t* s, uint32_t spd, uint32_t length, uint32_t dataPhys, uint32_t offHi, uint32_t offLo) {
    s[0] = (0u << 28) | (2u << 24) | 16;
    s[1] = s[2] = s[3] = 0;
    s[4] = (spd << 16) | (1u << 8) | (1u << 4);
    s[5] = offHi & 0xFFFF;
    s[6] = offLo;
    s[7] = length << 16;
    s[8] = (1u << 28) | (3u << 20) | (3u << 18) | length;
    s[9] = length ? dataPhys : 0;
    s[10] = 0;
    // The status half is preset to active (0x0400) with event 0x11, ack_complete. A slot that was
    // never posted thus reads as finished, and freeing an unused buffer does not wait.
    s[11] = 0x0411u << 16;
}

// Translates a pointer inside the descriptor block to its physical address by its offset from the
// start: prog + 12 lies 48 bytes in.
uint32_t Phys(const OhciAsyncSendDescr* d, const uint32_t* p) {
    return d->node.descr->physAddr +
           uint32_t(reinterpret_cast<const uint8_t*>(p) - static_cast<const uint8_t*>(d->node.descr->virtAddr));
}

// Dead counts as not stopped, so clearing must go on until that bit has gone as well.
bool CtxStopped(uint32_t ctl) { return !(ctl & (OHCI_CTX_RUN | OHCI_CTX_ACTIVE | OHCI_CTX_DEAD)); }

// The acknowledgement check after a packet's status was stored.
int AckCheck(OhciDeviceStruct* o) {
    double step = XeloStepNumber();
    for (int i = 1; i <= 500; i++) {
        uint32_t ev = CtxEvent(o, OHCI_REG_ATREQ_CTXSET);
        if (ev == OHCI_ACK_COMPLETE) {
            // Only a new longest wait is reported. If 3 was the record, completing on poll 7 warns
            // and stores 7, and a later completion on poll 5 stays silent.
            if (i > prevStopPolling && i > 1) {
                prevStopPolling = i;
                XELO_PRINT_AT(1, XELO_PREFIX_WARNING,
                              "OhciTestLastSendDone: [%.f] (card number %d) waited %d iteration(s) before ack complete",
                              step, o->cardNumber, i);
            }
            return 0;
        }
        // While the step number is at most 1, a missing or pending acknowledgement is accepted at
        // once instead of being polled out.
        if (step <= 1 && (ev == OHCI_EVT_NO_STATUS || ev == OHCI_EVT_MISSING_ACK || ev == OHCI_ACK_PENDING)) {
            XELO_INFO(1, "OhciTestLastSendDone : [%.f] (card number %d) event_code = 0x%X (ignored)", step,
                      o->cardNumber, ev);
            return 0;
        }
    }
    XELO_ERR("OhciTestLastSendDone: [%.f] (card number %d) remote node is busy (event code 0x%x)", step,
             o->cardNumber, CtxEvent(o, OHCI_REG_ATREQ_CTXSET));
    return 16;
}

}  // namespace

// Clears run until the context reads as stopped, with at most the given number of writes. The
// register is read before each write, so a stopped context is left untouched, and once more after
// the last write.
int OhciStopContext(OhciDeviceStruct* o, uint32_t setReg, uint32_t clearReg, int clears) {
    for (int i = 0; i < clears; i++) {
        if (CtxStopped(OhciRead(o, setReg))) return 1;
        OhciWrite(o, clearReg, OHCI_CTX_RUN);
    }
    return CtxStopped(OhciRead(o, setReg)) ? 1 : 0;
}

int OhciStopReqTx(OhciDeviceStruct* o, int tries) {
    // Forgotten even if the stop fails: the next send then starts the context afresh rather than
    // chaining to this tail.
    o->lastPosted = nullptr;
    return OhciStopContext(o, OHCI_REG_ATREQ_CTXSET, OHCI_REG_ATREQ_CTXCLEAR, tries);
}

// Writes the register until it reads back the same value. Returns how many rewrites that took, 0
// when the first write held, or -1 after 500 rewrites.
int OhciWriteCommandPtr(OhciDeviceStruct* o, uint32_t reg, uint32_t value) {
    OhciWrite(o, reg, value);
    int rewrites = 0;
    for (; OhciRead(o, reg) != value; rewrites++) {
        if (rewrites == 500) return -1;
        OhciWrite(o, reg, value);
    }
    return rewrites;
}

void OhciPrintCtxLines(int level, const char* tag, const uint32_t words[4], OhciCtxLine from) {
    // Indexed by OhciCtxLine, as words is, so the order of the strings has to follow that enum.
    static const char* const kLines[4] = {
        "        orig ctx reg event_code 0x%x, active %d, dead %d, wake %d, run %d",
        "        curr ctx reg event_code 0x%x, active %d, dead %d, wake %d, run %d",
        "        txdescriptor event_code 0x%x, active %d, dead %d, wake %d, run %d",
        "        post ctx reg event_code 0x%x, active %d, dead %d, wake %d, run %d",
    };
    if (global_print_level > level) return;
    for (int i = from; i < 4; i++) {
        const uint32_t w = words[i];
        XeloPrintDebug(XELO_PREFIX_INFO, global_print_level <= 3 ? tag : "", kLines[i], w & OHCI_CTX_EVENT,
                       !!(w & OHCI_CTX_ACTIVE), !!(w & OHCI_CTX_DEAD), !!(w & OHCI_CTX_WAKE), !!(w & OHCI_CTX_RUN));
    }
}

// Allocates a send buffer of length bytes, rounded up to whole quadlets, with both 48-byte slots
// prepared. The slots share one data buffer, so the payload is written once to d->data whichever
// slot is posted.
int OhciAllocAsyncSendDescr(OhciHandle handle, uint32_t length, OhciAsyncSendDescr** out) {
    if (!handle) {
        XELO_ERR("OhciAllocAsyncSendDescr: invalid handle (%d)", 0);
        return 22;
    }
    OhciDeviceStruct* o = handle;
    OhciAsyncSendDescr* d = static_cast<OhciAsyncSendDescr*>(calloc(1, sizeof(OhciAsyncSendDescr)));
    if (!d) return 12;
    d->dataLength = (length + 3u) & ~3u;
    DmaNode* n = nullptr;
    if (!DmaAllocDmaNode(96, d->dataLength, &n, o->txPool)) {
        g_OhciCurrentErr = 300;
        free(d);
        return 12;
    }
    d->node = *n;
    free(n);
    d->data = d->node.data ? static_cast<uint8_t*>(d->node.data->virtAddr) : nullptr;
    uint32_t* prog = static_cast<uint32_t*>(d->node.descr->virtAddr);
    uint32_t dataPhys = d->node.data ? d->node.data->physAddr : 0;
    FillSlot(prog, o->txSpeedCode, d->dataLength, dataPhys, o->destOffsetHi, o->destOffsetLo);
    FillSlot(prog + 12, o->txSpeedCode, d->dataLength, dataPhys, o->destOffsetHi, o->destOffsetLo);
    // Points at the second slot's OUTPUT_LAST, so that the first post picks the first slot.
    d->lastPosted = prog + 12 + 8;
    XELO_INFO(2, "OhciAllocAsyncSendDescr: (card # %d) allocated send buf, data size %d, (descr 0x%x->0x%x, phys 0x%x)",
              o->cardNumber, int(d->dataLength), unsigned(uintptr_t(d)), unsigned(uintptr_t(prog)),
              d->node.descr->physAddr);
    *out = d;
    return 0;
}

// Posts the packet and returns without waiting for it. A null remote means broadcast.
int OhciStartAsyncSend(OhciHandle handle, OhciAsyncSendDescr* d, OhciRemoteCard* remote) {
    if (!handle) {
        XELO_ERR("OhciStartAsyncSend: system error: invalid OHCI handle");
        return 22;
    }
    OhciDeviceStruct* o = handle;
    if (!d || !d->node.descr) {
        XELO_ERR("OhciStartAsyncSend: (card %d) system error: invalid transmit descriptor", o->cardNumber);
        return 22;
    }
    uint32_t* prog = static_cast<uint32_t*>(d->node.descr->virtAddr);
    uint32_t* slot = prog;
    // Takes the slot not used last time. Reusing the slot at the chain's tail would make its
    // branch word point to itself.
    if (prog + 8 == d->lastPosted || prog + 8 == o->lastPosted) slot = prog + 12;
    uint32_t* last = slot + 8;
    d->lastPosted = last;
    // Clearing the branch ends the chain at this packet, and clearing the status removes the old
    // completion that a waiter would otherwise see. Both must happen before the controller can
    // reach the slot.
    last[2] = 0;
    last[3] = 0;
    uint32_t node = remote ? remote->fwNodeId : 0x3F;
    // Replaces only the label (bits 10-15) and speed (bits 16-18). With label 5 and speed code 2
    // the word becomes 0x00021510.
    slot[4] = (slot[4] & ~((0x3Fu << 10) | (7u << 16))) | (GetNextTLabel() << 10) | (uint32_t(o->txSpeedCode & 7) << 16);
    // The destination is bus 0x3FF, the local bus, plus the 6-bit node number: node 2 gives
    // 0xFFC2, and 0x3F gives the broadcast id 0xFFFF.
    slot[5] = (((0xFFC0u | node) & 0xFFFF) << 16) | (slot[5] & 0xFFFF);
    uint32_t slotPhys = Phys(d, slot);
    if (!o->lastPosted) {
        if (o->verboseSend)
            XELO_INFO(1, "OhciStartAsyncSend: (card %d) starting tx DMA ctx with descriptor 0x%x->0x%x, phys 0x%x",
                      o->cardNumber, unsigned(uintptr_t(d)), unsigned(uintptr_t(slot)), slotPhys);
        // the context takes CommandPtr only while run and active are clear
        OhciStopReqTx(o, 200);
        const int retries = OhciWriteCommandPtr(o, OHCI_REG_ATREQ_CMDPTR, slotPhys | 3);
        if (retries != 0) {
            XELO_ERR("OhciStartAsyncSend: (card %d) could not send to FW id %d. Please report this problem (0x%X)",
                     o->cardNumber, int(node), CtxEvent(o, OHCI_REG_ATREQ_CTXSET));
            if (retries < 0)
                XELO_ERR("OhciStartAsyncSend: (card %d) Exceeded maximum number of retries", o->cardNumber);
            else
                XELO_PRINT_AT(2, XELO_PREFIX_WARNING, "OhciStartAsyncSend: (card %d) number of retries = %d",
                              o->cardNumber, retries);
        }
        o->lastPosted = last;
        OhciWrite(o, OHCI_REG_ATREQ_CTXSET, OHCI_CTX_RUN);
    } else {
        uint32_t ctl = OhciRead(o, OHCI_REG_ATREQ_CTXSET);
        if (o->verboseSend) {
            XELO_INFO(1, "OhciStartAsyncSend: (card %d) chaining descriptor (0x%x->0x%x) to end of list (0x%x, card eol 0x%x)",
                      o->cardNumber, unsigned(uintptr_t(d)), unsigned(uintptr_t(slot)), unsigned(uintptr_t(o->lastPosted)),
                      unsigned(uintptr_t(o->lastPosted)));
            if (ctl & OHCI_CTX_DEAD)
                XELO_INFO(1, "OhciStartAsyncSend: (card %d)  dead sending BLOCK_WRITE_REQUEST, event_code 0x%x",
                          o->cardNumber, ctl & OHCI_CTX_EVENT);
            else if (!(ctl & OHCI_CTX_RUN))
                XELO_INFO(2, "OhciStartAsyncSend: (card %d)  not run sending BLOCK_WRITE_REQUEST, event_code 0x%x",
                          o->cardNumber, ctl & OHCI_CTX_EVENT);
        }
        // This write makes the packet reachable for a running controller, so the slot has to be
        // complete by now. Wake then tells a context that has already reached the old tail to read
        // its branch word again.
        o->lastPosted[2] = slotPhys | 3;
        o->lastPosted = last;
        OhciWrite(o, OHCI_REG_ATREQ_CTXSET, OHCI_CTX_WAKE);
    }
    // Diagnostics only: the polling and printing below do not change the return value.
    if (o->verboseSend) {
        uint32_t w[4] = {OhciRead(o, OHCI_REG_ATREQ_CTXSET), 0, 0, 0};
        if (w[OHCI_CTX_LINE_ORIG] & OHCI_CTX_DEAD) {
            XELO_ERR("OhciStartAsyncSend (card # %d)  dead sending BLOCK_WRITE_REQUEST, event_code 0x%x, card eol 0x%x",
                     o->cardNumber, w[OHCI_CTX_LINE_ORIG] & OHCI_CTX_EVENT, unsigned(uintptr_t(o->lastPosted)));
        } else if (!(w[OHCI_CTX_LINE_ORIG] & OHCI_CTX_RUN)) {
            XELO_INFO(3, "OhciStartAsyncSend (card # %d)  not run sending BLOCK_WRITE_REQUEST, event_code 0x%x, card eol 0x%x",
                      o->cardNumber, w[OHCI_CTX_LINE_ORIG] & OHCI_CTX_EVENT, unsigned(uintptr_t(o->lastPosted)));
            // The stored status sits in the upper half of the word and has the bit layout of the
            // context register, so both print with the same format.
            w[OHCI_CTX_LINE_TXDESCRIPTOR] = last[3] >> 16;
            w[OHCI_CTX_LINE_POST] = OhciRead(o, OHCI_REG_ATREQ_CTXSET);
            OhciPrintCtxLines(3, TAG_FILE, w, OHCI_CTX_LINE_TXDESCRIPTOR);
        } else {
            int loops = 0;
            while (loops < 20 && !(last[3] & OHCI_DESC_STATUS_ACTIVE)) loops++;
            w[OHCI_CTX_LINE_CURR] = OhciRead(o, OHCI_REG_ATREQ_CTXSET);
            if (loops >= 20)
                XELO_INFO(1, "OhciStartAsyncSend: (card # %d) send not completed after max number of polls", o->cardNumber);
            XELO_INFO(1, "OhciStartAsyncSend (card # %d)  sent BLOCK_WRITE_REQUEST to FW ID %d, spd code %d, %d loops, card eol 0x%x",
                      o->cardNumber, int(node), o->txSpeedCode, loops, unsigned(uintptr_t(o->lastPosted)));
            w[OHCI_CTX_LINE_TXDESCRIPTOR] = last[3] >> 16;
            w[OHCI_CTX_LINE_POST] = OhciRead(o, OHCI_REG_ATREQ_CTXSET);
            OhciPrintCtxLines(1, TAG_FILE, w, OHCI_CTX_LINE_ORIG);
        }
    }
    return 0;
}

// The packet is done once the controller stored its status: without verbose
// send whatever the acknowledgement, with it after the acknowledgement check
// (16 for a node that stays busy). A context found stopped or dead is not an
// error either: the next send starts it again. So a packet flushed by a bus
// reset, or never given a status, is not seen here: a caller that must know
// reads the status the OUTPUT_LAST holds (the transport counts those).
int OhciWaitLastSendDone(OhciHandle handle, OhciAsyncSendDescr* d) {
    if (!handle || !d) return 22;
    OhciDeviceStruct* o = handle;
    for (;;) {
        uint32_t* last = d->lastPosted;
        // This word is in memory and written by the controller, so it is read again on each pass.
        if (last[3] & OHCI_DESC_STATUS_ACTIVE) {
            if (!o->verboseSend) return 0;
            XELO_INFO(1, "OhciWaitLastSendDone: (card %d) descriptor at 0x%x->0x%x done, card eol 0x%x", o->cardNumber,
                      unsigned(uintptr_t(d)), unsigned(uintptr_t(last)), unsigned(uintptr_t(o->lastPosted)));
            if (((last[3] >> 16) & OHCI_CTX_EVENT) == OHCI_ACK_COMPLETE) return 0;
            return AckCheck(o);
        }
        uint32_t ctl = OhciRead(o, OHCI_REG_ATREQ_CTXSET);
        if (!(ctl & OHCI_CTX_RUN) || (ctl & OHCI_CTX_DEAD)) {
            XELO_INFO(2, "OhciWaitLastSendDone: (card %d) tx ctx was dead (event_code 0x%x, card eol 0x%x)", o->cardNumber,
                      ctl & OHCI_CTX_EVENT, unsigned(uintptr_t(o->lastPosted)));
            o->lastPosted = nullptr;
            return 0;
        }
        // There is no time limit here: the loop ends with a stored status, a stopped context or a
        // negative result from OhciSearchPacket.
        OhciSearchArg a = {o, 0};
        if (OhciSearchPacket(&a) < 0) return 22;
    }
}

// A single check rather than a wait. A result of 0 with *done = 0 means the packet is still under
// way. Unlike the waiting version it checks the acknowledgement with or without verbose send, and
// reports a stopped or dead context as 5 with *done = 1.
int OhciTestLastSendDone(OhciHandle handle, OhciAsyncSendDescr* d, int32_t* done) {
    if (!handle || !d) return 22;
    OhciDeviceStruct* o = handle;
    uint32_t* last = d->lastPosted;
    *done = (last[3] & OHCI_DESC_STATUS_ACTIVE) ? 1 : 0;
    if (*done) return ((last[3] >> 16) & OHCI_CTX_EVENT) == OHCI_ACK_COMPLETE ? 0 : AckCheck(o);
    uint32_t ctl = OhciRead(o, OHCI_REG_ATREQ_CTXSET);
    if (!(ctl & OHCI_CTX_RUN) || (ctl & OHCI_CTX_DEAD)) {
        *done = 1;
        o->lastPosted = nullptr;
        XELO_INFO(1, "OhciTestLastSendDone: (card %d) tx ctx was dead (event_code 0x%x)", o->cardNumber, ctl & OHCI_CTX_EVENT);
        return 5;
    }
    OhciSearchArg a = {o, -1};
    if (OhciSearchPacket(&a) < 0) return 22;
    return 0;
}

// Releases a send buffer after giving a pending packet up to 10 passes to finish. Afterwards d and
// its data pointer are invalid.
int OhciFreeAsyncSendDescr(OhciHandle handle, OhciAsyncSendDescr* d) {
    if (!handle) {
        XELO_ERR("OhciFreeAsyncSendDescr: invalid handle (%d)", 0);
        return 22;
    }
    if (!d) return 22;
    OhciDeviceStruct* o = handle;
    uint32_t* prog = static_cast<uint32_t*>(d->node.descr->virtAddr);
    XELO_INFO(1, "OhciFreeAsyncSendDescr: (card %d) freeing descr 0x%x->0x%x", o->cardNumber, unsigned(uintptr_t(d)),
              unsigned(uintptr_t(prog)));
    bool stopped = false;
    if (!(d->lastPosted[3] & OHCI_DESC_STATUS_ACTIVE)) {
        XELO_INFO(1, "OhciFreeAsyncSendDescr: (card %d) waiting for descriptor's send to finish (0x%x->0x%x)", o->cardNumber,
                  unsigned(uintptr_t(d)), unsigned(uintptr_t(prog)));
        for (int i = 0; i < 10; i++) {
            uint32_t ctl = OhciRead(o, OHCI_REG_ATREQ_CTXSET);
            if (!(ctl & OHCI_CTX_RUN) || (ctl & OHCI_CTX_DEAD)) {
                stopped = true;
                XELO_INFO(1, "OhciFreeAsyncSendDescr: (card %d) tx ctx was not running", o->cardNumber);
                break;
            }
            OhciSearchArg a = {o, 50};
            if (OhciSearchPacket(&a) < 0 || (d->lastPosted[3] & OHCI_DESC_STATUS_ACTIVE)) break;
        }
    }
    // Tests whether either slot, prog or prog + 12, is the chain's tail. If so, the next send
    // would write its branch word into freed memory, so the context is stopped and the tail
    // forgotten.
    bool ours = o->lastPosted && (o->lastPosted == prog + 8 || o->lastPosted == prog + 20);
    if (ours || stopped) {
        if (OhciStopReqTx(o, 200))
            XELO_INFO(1, "OhciFreeAsyncSendDescr: (card %d) stopped tx DMA ctx (descr 0x%x->0x%x)", o->cardNumber,
                      unsigned(uintptr_t(d)), unsigned(uintptr_t(prog)));
        else
            XELO_ERR("OhciFreeAsyncSendDescr: (card %d) not able to stop Tx dma context (ctx reg= 0x%x, descr 0x%x->0x%x)",
                     o->cardNumber, OhciRead(o, OHCI_REG_ATREQ_CTXSET), unsigned(uintptr_t(d)), unsigned(uintptr_t(prog)));
        o->lastPosted = nullptr;
    }
    DmaFreeDmaNode(&d->node, o->txPool);
    free(d);
    return 0;
}

// Sends a 12-byte block write to all nodes, using one slot taken from the transmit pool. ipAddr
// appears only in the log line.
int OhciBroadcastLocalMapsDone(OhciHandle handle, uint32_t ipAddr) {
    if (!handle) return 22;
    OhciDeviceStruct* o = handle;
    DmaNode* n = nullptr;
    if (!DmaAllocDmaNode(48, 12, &n, o->txPool)) {
        g_OhciCurrentErr = 300;
        return 12;
    }
    uint32_t* s = static_cast<uint32_t*>(n->descr->virtAddr);
    FillSlot(s, 0, 12, n->data->physAddr, o->destOffsetHi, o->destOffsetLo);
    // Replaces the header word from FillSlot. The speed code is 0 (S100), the base rate that every
    // 1394 node can receive, whatever speed the card normally sends at.
    s[4] = (1u << 23) | (GetNextTLabel() << 10) | (1u << 8) | (1u << 4);
    s[5] = (0xFFFFu << 16) | (o->destOffsetHi & 0xFFFF);
    // Removes the preset completion, so the status stays 0 until the controller stores one.
    s[11] = 0;
    uint32_t* data = static_cast<uint32_t*>(n->data->virtAddr);
    const uint8_t cafe[4] = {0xCA, 0xFE, 0xBA, 0xBE};  // bus byte order
    // Copied as bytes so that CA FE BA BE lies in memory in this order on any host; an integer
    // constant would be reversed on a little-endian one.
    memcpy(&data[0], cafe, 4);
    data[1] = data[2] = 0;
    OhciWrite(o, OHCI_REG_ATREQ_CTXCLEAR, OHCI_CTX_RUN);
    // Left null after the broadcast too, so the next OhciStartAsyncSend stops and restarts the
    // context instead of chaining to this packet.
    o->lastPosted = nullptr;
    int tries = 0;
    while (!CtxStopped(OhciRead(o, OHCI_REG_ATREQ_CTXSET))) {
        // Allows 501 further clears after the first, then gives the blocks and the record back and
        // returns 5.
        if (++tries > 501) {
            XELO_ERR("OhciBroadcastLocalMapsDone : Not able to stop Tx dma context");
            DmaFreeDmaNode(n, o->txPool);
            free(n);
            return 5;
        }
        OhciWrite(o, OHCI_REG_ATREQ_CTXCLEAR, OHCI_CTX_RUN);
        XELO_PRINT_AT(2, XELO_PREFIX_WARNING, "OhciBroadcastLocalMapsDone : [%d] run, active or dead are not equal to 0",
                      tries);
    }
    if (tries > 0) XELO_INFO(2, "OhciBroadcastLocalMapsDone : run, active or dead are OK");
    uint32_t phys = n->descr->physAddr | 3;
    OhciWrite(o, OHCI_REG_ATREQ_CMDPTR, phys);
    if (OhciRead(o, OHCI_REG_ATREQ_CMDPTR) != phys) OhciWrite(o, OHCI_REG_ATREQ_CMDPTR, phys);
    OhciWrite(o, OHCI_REG_ATREQ_CTXSET, OHCI_CTX_RUN);
    XELO_INFO(2, "Sending Local Maps Done (card # %d, IP addr %s, FW node ID %d)", o->cardNumber, VeInetNtoa(ipAddr),
              o->localFwNodeId);
    free(n);  // the blocks stay allocated: the broadcast is not waited for
    return 0;
}
