// The OHCI card's life: finding a supported controller on PCI, opening it
// (record, registers, DMA pools, interrupt handler, initialisation, the
// configuration ROM), option values, soft reset, closing and reservation;
// the PHY registers, the port check, the bus reset trigger, the ROM image
// and the dumps; the handling of bus resets with the discovery of remote
// cards by GUID, the probing and the quadlet read it uses.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "Ohci.h"
#include "OhciRegs.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "plat/clock.h"
#include "plat/mem.h"

// Takes OHCI 1394 controllers from PCI discovery to a running link and back down again. OhciOpen
// fills one slot of the card table, maps the registers and builds the DMA pools, then has
// OhciInitCard reset and program the chip before the configuration ROM is put up.
// OhciOpenAndInitCard goes on with the port check, the receive buffers and a bus reset. OhciClose
// counts clients down, and the last one leads to FreeOpen, which also undoes a failed open. The
// cause of a failure travels in g_OhciCurrentErr beside the return value, and the success value
// differs between functions: OhciOpen gives 1, OhciCheckCardPorts and OhciInitConfigRom give 0.
#define TAG_FILE "OhciLib"

// One record per card number. The slot is filled early in OhciOpen, so a non-null entry with no
// clients is an open still in progress. Handles are checked by comparing them with these pointers.
OhciDeviceStruct* OhciCardDevice[OHCI_MAX_CARDS];
// The per-card block shared with the interrupt side. The pointers are stored atomically because
// handlers may look at the table while another card is opened or closed.
OhciIsrInfo* OhciCardIsr[OHCI_MAX_CARDS];
// Result of the latest call that reports one: 3 is success, 2 is undefined, and 18 from OhciOpen
// means the card was already open and one more client was counted.
int32_t g_OhciCurrentErr = 2;
// PCI access is set up once for the process and shared by the cards; FreeOpen closes it when the
// last record goes.
int32_t pciInitDone = 0;
// The last OHCI_MAX_REC_BYTES value that was announced, kept so that the message appears again
// only when the value changes.
int32_t lastMsgMaxRecBytes = 0;

namespace {

struct Chip {
    uint32_t vendor, device;
};
// The order of the rows fixes the card numbers given out by FindOhciID. The {1, 1} row stands for
// the pair taken from the environment and must follow the real rows, because the duplicate check
// there stops at the first vendor not above 1. The {0, 0} row ends the table.
const Chip g_supported_chips[] = {
    {0x104C, 0x8009}, {0x104C, 0x8019}, {0x104C, 0x8020}, {0x104C, 0x8021}, {0x104C, 0x8024}, {0x104C, 0x8025},
    {0x104C, 0x8023}, {0x104D, 0x8039}, {0x1033, 0x0063}, {0x1033, 0x00CD}, {0x1033, 0x00CE}, {0x11C1, 0x5811},
    {1, 1},           {0, 0},
};
// Megabits per second by speed code, so code 2 is 400. There are six entries while a code field of
// three bits reaches 7, so callers must bound the index.
const uint32_t code2speed[] = {100, 200, 400, 800, 1600, 3200};
[[maybe_unused]] const uint32_t maxRecBytesTable[] = {2048, 4096, 8192, 16384, 32768, 65536};

// Code 2 gives 512 << 2 = 2048 bytes and code 6 gives 32768; code 7 is held at 32768 as well.
uint32_t speedCode2RecSize(uint32_t code) { return code >= 7 ? 32768u : 512u << code; }

bool EnvOn(const char* name) {
    const char* v = getenv(name);
    return v && strcasecmp(v, "ON") == 0;
}

// The decimal value of a set variable, else false.
bool EnvInt(const char* name, long* out) {
    const char* v = getenv(name);
    if (!v || !*v) return false;
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    // No digit was consumed, so the text is not a number and *out stays untouched. Trailing text
    // after a number is accepted: "12abc" gives 12.
    if (end == v) return false;
    *out = n;
    return true;
}

uint32_t Bswap(uint32_t v) { return __builtin_bswap32(v); }

// Takes down a record in whatever state the open left it. The record comes from calloc, so a part
// that was never made is null and is skipped. The interrupt handler goes first, before the memory
// and register mapping it could use.
void FreeOpen(OhciDeviceStruct* o, uint32_t card) {
    if (o->handlerAttached) OhciCloseHandler(o);
    // the handlers of the other cards look their card up by this table while
    // this record goes
    std::atomic_ref<OhciIsrInfo*>(OhciCardIsr[card]).store(nullptr, std::memory_order_release);
    // The spare descriptor's node belongs to txPool and has to go back while that pool still
    // exists.
    if (o->spare) {
        DmaFreeDmaNode(&o->spare->node, o->txPool);
        free(o->spare);
        o->spare = nullptr;
    }
    for (int i = 0; i < 3; i++)
        if (o->poolBuf[i].vaddr) {
            VeDmaBuffer* b = &o->poolBuf[i];
            // The call takes the address of a pointer, hence the local b in place of the address
            // of the array element.
            VeFreeDmaBuf(&b);
        }
    DmaPool* pools[3] = {o->txPool, o->rxPool, o->selfIdPool};
    for (DmaPool* p : pools) {
        if (!p) continue;
        // The block handles are heap bookkeeping, separate from the DMA buffers released above.
        // The next pointer is read before its handle is freed.
        while (p->freeList) {
            DmaBlockHandle n = p->freeList->next;
            free(p->freeList);
            p->freeList = n;
        }
        while (p->allocated) {
            DmaBlockHandle n = p->allocated->next;
            free(p->allocated);
            p->allocated = n;
        }
        free(p);
    }
    // The base address is read from the shared block, so the unmapping has to come before that
    // block is freed on the next line.
    if (o->regs) VeUnmapPciAddr(const_cast<uint8_t*>(o->regs), o->isr ? o->isr->pci.barBase : 0, 1);
    VeIrqFreeShmem(&o->isrShmem);
    free(o);
    OhciCardDevice[card] = nullptr;
    bool any = false;
    // PCI access may be closed only when no slot is in use; a failed open of card 1 must not take
    // it away from card 0.
    for (auto* c : OhciCardDevice) any = any || c;
    if (!any && pciInitDone) {
        VeClosePciFunc();
        pciInitDone = 0;
    }
}

}  // namespace

int OhciGetLastError(void) { return g_OhciCurrentErr; }

// The card search prints with a tag of its own.
#undef TAG_FILE
#define TAG_FILE "OhciUtil"

// Finds the n-th supported card, counting from 0 through the chip table and, within a row, through
// the PCI index. With two 104C:8009 cards and one 1033:0063, n = 2 gives the 1033:0063 card with
// *pciIndex 0. The outputs are zeroed first, so they hold 0 when 0 is returned.
int FindOhciID(uint16_t* vendor, uint16_t* device, int32_t n, uint8_t* pciIndex) {
    *vendor = 0;
    *device = 0;
    *pciIndex = 0;
    int count = 0;
    for (const Chip* c = g_supported_chips; c->vendor != 0 || c->device != 0; c++) {
        uint32_t v = c->vendor, d = c->device;
        // The environment row counts only when both variables are set; their text is read as
        // hexadecimal.
        if (v == 1 && d == 1) {
            const char* ev = getenv("ADD_OHCI_VENDOR_ID");
            const char* ed = getenv("ADD_OHCI_DEVICE_ID");
            if (!ev || !ed) continue;
            v = ascii_to_hexa(ev);
            d = ascii_to_hexa(ed);
            // A pair already in the table is skipped, or one physical card would be counted twice
            // and appear under two card numbers.
            bool known = false;
            for (const Chip* k = g_supported_chips; k->vendor > 1; k++) known = known || (k->vendor == v && k->device == d);
            if (known) continue;
            XELO_INFO(3, "Using environment variable for finding OHCI card (Ven=0x%X, Dev=0x%X)", v, d);
        }
        // The index selects among cards with the same ids; the first miss ends the row and the
        // count carries on into the next one.
        for (int idx = 0;; idx++) {
            VePciDevice p = {};
            p.vendorId = uint16_t(v);
            p.deviceId = uint16_t(d);
            p.index = uint8_t(idx);
            if (!VePciFindDevice(&p)) break;
            if (count == n) {
                *vendor = uint16_t(v);
                *device = uint16_t(d);
                *pciIndex = uint8_t(idx);
                return 1;
            }
            count++;
        }
    }
    return 0;
}

#undef TAG_FILE
#define TAG_FILE "OhciLib"

// Turns a handle into its record by comparing it with the table. The handle is never dereferenced,
// so a stale or wild one yields null and code 4000 instead of a bad access.
OhciDeviceStruct* OhciGetDeviceStruct(OhciHandle handle) {
    for (auto* c : OhciCardDevice)
        if (c && c == handle) {
            g_OhciCurrentErr = 3;
            return c;
        }
    g_OhciCurrentErr = 4000;
    XELO_ERR("OhciGetDeviceStruct: invalid OHCI device handle (%lu)", (unsigned long)(uintptr_t)handle);
    return nullptr;
}

// Same lookup as OhciGetDeviceStruct, but the error message carries the file and line passed in by
// the caller.
OhciDeviceStruct* OhciGetDeviceStructInt_func(OhciHandle handle, const char* file, int line) {
    for (auto* c : OhciCardDevice)
        if (c && c == handle) {
            g_OhciCurrentErr = 3;
            return c;
        }
    g_OhciCurrentErr = 4000;
    XELO_ERR("OhciGetDeviceStructInt: invalid OHCI device handle (%lu)  %s %d", (unsigned long)(uintptr_t)handle,
             file, line);
    return nullptr;
}

// Returns 1 only for a fresh open. For a card that is already open it returns 0 with code 18, yet
// it sets *handle and counts a client, so that caller also owes an OhciClose. On the other
// failures *handle is left alone and the record is taken down.
int OhciOpen(uint32_t card, OhciHandle* handle) {
    int result = 0;
    OhciDeviceStruct* o = nullptr;
    // The parameter is unsigned, so a negative card number from a caller arrives as a huge value
    // and is refused here too.
    if (card > 3) {
        g_OhciCurrentErr = 19;
        XELO_INFO(2, "OhciOpen : return()");
        return 0;
    }
    if (!handle) {
        g_OhciCurrentErr = 20;
        XELO_INFO(2, "OhciOpen : return()");
        return 0;
    }
    // Only the client count changes here; registers, pools and the verbose switches stay as the
    // first open left them.
    if (OhciCardDevice[card] && OhciCardDevice[card]->clients > 0) {
        OhciCardDevice[card]->clients++;
        *handle = OhciCardDevice[card];
        g_OhciCurrentErr = 18;
        XELO_INFO(2, "OhciOpen : return()");
        return 0;
    }
    if (!OhciCardDevice[card]) {
        o = static_cast<OhciDeviceStruct*>(calloc(1, sizeof(OhciDeviceStruct)));
        if (!o) {
            g_OhciCurrentErr = 17;
            XELO_INFO(2, "OhciOpen : return()");
            return 0;
        }
        // The slot is taken before the rest is built; from here on a failure must go through the
        // fail label, where FreeOpen empties it again.
        OhciCardDevice[card] = o;
        o->isrShmem.size = 2072;
        if (VeIrqAllocShmem(&o->isrShmem) != 0) {
            g_OhciCurrentErr = 17;
            goto fail;
        }
        o->isr = static_cast<OhciIsrInfo*>(o->isrShmem.virtAddr);
        // The release store makes the writes done before it visible to a handler that loads the
        // pointer with acquire order.
        std::atomic_ref<OhciIsrInfo*>(OhciCardIsr[card]).store(o->isr, std::memory_order_release);
        XELO_INFO(1, "OhciOpen: (card # %d) allocated shareable isrInfo, virtual 0x%lx, physical 0x%lx, kernel 0x%lx",
                  card, (unsigned long)(uintptr_t)o->isrShmem.virtAddr, (unsigned long)(uintptr_t)o->isrShmem.physAddr,
                  (unsigned long)(uintptr_t)o->isrShmem.kernAddr);
    } else {
        o = OhciCardDevice[card];
    }
    o->cardNumber = uint8_t(card);
    // Node numbers have six bits, so 0xFF cannot be a real one and marks the number as not yet
    // known.
    o->localFwNodeId = 0xFF;
    o->destOffsetHi = 0x000F;
    o->destOffsetLo = 0;
    o->root = 0;
    o->recvData[0] = o->recvData[1] = nullptr;
    // The three switches are read at a fresh open only; changing the environment while the card is
    // open has no effect on it.
    o->verboseInit = EnvOn("OHCI_VERBOSE_INIT");
    o->verboseRecv = EnvOn("OHCI_VERBOSE_RECV");
    o->verboseSend = EnvOn("OHCI_VERBOSE_SEND");
    if (getuid() != 0) {
        g_OhciCurrentErr = 10;
        XELO_ERR("OhciOpen: need root permission to access card");
        goto fail;
    }
    VeInitIOAccess();
    if (!pciInitDone) {
        if (VeInitPciFunc() != 0) {
            g_OhciCurrentErr = 11;
            goto fail;
        }
        pciInitDone = 1;
    }
    if (!VeVerifyPciBus()) {
        XELO_ERR("OhciOpen : No pci bus");
        goto fail;
    }
    {
        // The PCI description lives in the shared block, so FindOhciID writes the ids and the
        // index straight into it.
        VePciDevice* pci = &o->isr->pci;
        if (!FindOhciID(&pci->vendorId, &pci->deviceId, int32_t(card), &pci->index)) {
            if (card == 0)
                XELO_ERR("OhciOpen : No OHCI card found");
            else
                XELO_INFO(2, "OhciOpen : %d OHCI cards found", card);
            g_OhciCurrentErr = 19;
            goto fail;
        }
        // OHCI controllers have their register block behind base address register 0.
        pci->barNum = 0;
        // FindOhciID searched with a local description and returned only ids and index. This
        // second lookup is for the full description, whose barBase and irq are used below.
        if (!VePciFindDevice(pci)) {
            g_OhciCurrentErr = 19;
            goto fail;
        }
        XELO_INFO(3, "OhciOpen : Card # %d) VendorID = 0x%X,  DeviceID = 0x%X,  Interrupt Nb  = %d, Pci index = %d", card,
                  pci->vendorId, pci->deviceId, pci->irq, pci->index);
        o->txPool = static_cast<DmaPool*>(calloc(1, sizeof(DmaPool)));
        o->rxPool = static_cast<DmaPool*>(calloc(1, sizeof(DmaPool)));
        o->selfIdPool = static_cast<DmaPool*>(calloc(1, sizeof(DmaPool)));
        if (!o->txPool || !o->rxPool || !o->selfIdPool) {
            g_OhciCurrentErr = 22;
            goto fail;
        }
        XELO_INFO(2, "OhciOpen : Mapping pci addr");
        void* regs = nullptr;
        if (!VeMapPciAddr(&regs, pci->barBase, 1)) {
            g_OhciCurrentErr = 13;
            goto fail;
        }
        o->regs = static_cast<volatile uint8_t*>(regs);
        o->regsSize = 4096;
        o->isr->regs = o->regs;
        XELO_INFO(2, "OhciOpen : Allocating DMA ");
        // The index has a fixed meaning for sizes and poolBuf alike: 0 is transmit, 1 is receive,
        // 2 is self-ID. The block creation below and OhciInitSelfId depend on it.
        const uint32_t sizes[3] = {16384, 65536, 4096};
        for (int i = 0; i < 3; i++) {
            VeDmaBuffer* b = &o->poolBuf[i];
            if (VeAllocDmaBuf(&b, int32_t(sizes[i])) != 0) {
                g_OhciCurrentErr = 17;
                goto fail;
            }
        }
        // The handler is attached before OhciInitCard unmasks the card's interrupts.
        if (OhciInitHandler(o) != 0) {
            g_OhciCurrentErr = 21;
            goto fail;
        }
        // Each buffer is handed whole to its pool as one block. This must precede the first
        // allocation from a pool, which is the spare descriptor below.
        if (!DmaCreateBlock(o->poolBuf[1].vaddr, 65536, o->poolBuf[1].paddr, o->rxPool) ||
            !DmaCreateBlock(o->poolBuf[0].vaddr, 16384, o->poolBuf[0].paddr, o->txPool) ||
            !DmaCreateBlock(o->poolBuf[2].vaddr, 4096, o->poolBuf[2].paddr, o->selfIdPool)) {
            g_OhciCurrentErr = 14;
            goto fail;
        }
        if (OhciAllocAsyncSendDescr(o, 0, &o->spare) != 0) {
            // Cleared so that FreeOpen does not try to return a descriptor that was never
            // allocated.
            o->spare = nullptr;
            g_OhciCurrentErr = 14;
            goto fail;
        }
        if (o->verboseInit) VeOhciDisplayRegister(o);
        XELO_INFO(2, "OhciOpen : OhciInitCard()");
        // No error code is set on this path because OhciInitCard has already stored its own, such
        // as 700 or 8000.
        if (!OhciInitCard(o)) {
            XELO_INFO(3, "OhciOpen : OhciInitCard() error");
            goto fail;
        }
        PlatSleepMs(1);
        // The client is counted before the ROM is built and taken back if that fails, so a failed
        // open leaves no client behind.
        o->clients++;
        o->guidHi = OhciRead(o, OHCI_REG_GUIDHI);
        o->guidLo = OhciRead(o, OHCI_REG_GUIDLO);
        // Here 0 means success, the reverse of OhciInitCard above.
        if (OhciInitConfigRom(o) != 0) {
            o->clients--;
            g_OhciCurrentErr = 17;
            goto fail;
        }
        XELO_INFO(2, "OhciOpen: (card # %d)  GUID 0x%08x%08x", card, o->guidHi, o->guidLo);
        g_OhciCurrentErr = 3;
        *handle = o;
        result = 1;
        XELO_INFO(2, "OhciOpen : return()");
        return result;
    }
fail: {
    // The cleanup calls may change the global code, so the cause of the failure is saved and put
    // back afterwards.
    int32_t err = g_OhciCurrentErr;
    FreeOpen(o, card);
    g_OhciCurrentErr = err;
}
    XELO_INFO(2, "OhciOpen : return()");
    return 0;
}

// Opens a card and makes it ready for traffic. If a step after the open fails, 0 is returned while
// *handle is set and the client is counted, so the caller must still close it, as
// OhciOpenAndInitAllCards does.
int OhciOpenAndInitCard(int32_t card, OhciHandle* handle, uint32_t speed, uint32_t* peerSpeed, int32_t* ports) {
    // Below, code 18 decides whether the card counts as already open, so a value left by an
    // earlier call must not survive into that test.
    g_OhciCurrentErr = 2;
    if (!OhciOpen(uint32_t(card), handle)) {
        if (g_OhciCurrentErr != 18) return 0;
        // already open: OhciOpen counted one more client (its close uncounts
        // it); the hardware is left as it is
        OhciDeviceStruct* o = *handle;
        *peerSpeed = code2speed[o->txSpeedCode < 6 ? o->txSpeedCode : 0];
        *ports = int32_t(o->connectedPorts);
        return 1;
    }
    OhciDeviceStruct* o = *handle;
    // A nonzero result is the failure here, unlike in the two calls that follow.
    if (OhciCheckCardPorts(o, speed, peerSpeed, ports) != 0) return 0;
    if (!BufPrepInt(o, 32000)) return 0;
    // Flag 16 is 0x10, the reset through PHY register 1. It comes last, when the receive buffers
    // are in place.
    if (!OhciBusReset(o, 0, 16)) return 0;
    return 1;
}

// Opens cards from number 0 until one fails, so the ready handles fill the array from the start
// without gaps. It returns 1 even when no card was found; *count tells the result. The array may
// be null when only the count is wanted.
int OhciOpenAndInitAllCards(uint32_t speed, int32_t* count, OhciHandle* handles) {
    *count = 0;
    for (int i = 0; i < OHCI_MAX_CARDS; i++) {
        OhciHandle h = nullptr;
        uint32_t ps = 0;
        int32_t ports = 0;
        if (!OhciOpenAndInitCard(i, &h, speed, &ps, &ports)) {
            // a card opened but not made ready is handed to no one: its client
            // is dropped here, or nothing would ever close it
            if (h) OhciClose(h);
            break;
        }
        if (handles) handles[i] = h;
        (*count)++;
    }
    return 1;
}

// Drops one client and takes the card down with the last one. It returns 1 in both cases. An
// unknown handle is caught by the table comparison, without touching what it points to, and gives
// code 5000.
int OhciClose(OhciHandle handle) {
    OhciDeviceStruct* o = nullptr;
    for (auto* c : OhciCardDevice)
        if (c && c == handle) o = c;
    if (!o || o->clients <= 0) {
        g_OhciCurrentErr = 5000;
        return 0;
    }
    o->clients--;
    if (o->clients > 0) {
        XELO_INFO(1, "OhciClose: (card # %d), not actually closed, %d clients remaining", o->cardNumber, o->clients);
        return 1;
    }
    if (o->regs) {
        const uint32_t clears[4] = {OHCI_REG_ATREQ_CTXCLEAR, OHCI_REG_ATRESP_CTXCLEAR, OHCI_REG_ARREQ_CTXCLEAR,
                                    OHCI_REG_ARRESP_CTXCLEAR};
        // The four asynchronous DMA contexts are stopped before the reset and before their memory
        // is released, with a millisecond each to finish.
        for (uint32_t r : clears) {
            OhciWrite(o, r, OHCI_CTX_RUN);
            PlatSleepMs(1);
        }
        o->lastPosted = nullptr;
        OhciSoftReset(o);
    } else {
        XELO_INFO(1, "OhciClose: ohciRegMemMap was NULL");
    }
    // Receive nodes go back to rxPool now, since FreeOpen frees that pool.
    for (int i = 0; i < 2; i++)
        if (o->recvNode[i].descr) DmaFreeDmaNode(&o->recvNode[i], o->rxPool);
    if (o->romBuf.vaddr) {
        VeDmaBuffer* b = &o->romBuf;
        VeFreeDmaBuf(&b);
    }
    // Prepared responses are released through the record, so this has to happen before FreeOpen
    // frees it.
    for (uint32_t i = 0; i < o->rangeCount; i++) {
        if (o->ranges[i]->resp) OhciFreeAsyncSendDescr(o, o->ranges[i]->resp);
        free(o->ranges[i]);
    }
    free(o->ranges);
    o->ranges = nullptr;
    o->rangeCount = 0;
    uint8_t card = o->cardNumber;
    XELO_INFO(2, "OhciClose() : (card # %d) All ressources freed - exiting", card);
    // The record is gone after this call; nothing may read o below it.
    FreeOpen(o, card);
    g_OhciCurrentErr = 3;
    return 1;
}

// Replaces the whole mask and does not merge it with an earlier one, so 0 lifts the reservation.
int OhciReserveCard(OhciHandle handle, uint32_t mask) {
    if (!handle) return 0;
    handle->reservation = mask;
    XELO_INFO(1, "OhciReserveCard (card # %d) reserving for client 0x%x", handle->cardNumber, mask);
    return 1;
}

// Tells whether someone other than the caller holds the card. With reservation 0x4, mask 0x4 gives
// 0 and mask 0x1 gives 1; with no reservation it is 0 for every mask.
int OhciIsReserved(OhciHandle handle, uint32_t mask) { return handle ? (handle->reservation & ~mask) != 0 : 0; }

uint32_t OhciGetMaxRecBytes(OhciHandle handle) { return handle ? handle->maxRecBytes : 0; }

// Sets the reset bit and polls until the chip clears it itself, for about a second at most.
// Returns 1 when done, or 0 with code 8000 on timeout.
int OhciSoftReset(OhciDeviceStruct* o) {
    if (!o) {
        g_OhciCurrentErr = 8001;
        return 0;
    }
    OhciWrite(o, OHCI_REG_HCCONTROLSET, OHCI_HC_SOFTRESET);
    uint64_t start = PlatNowNs();
    for (;;) {
        // Reading the Set address returns the current HCControl value. The bit is tested before
        // the clock, so a reset that ended during a long sleep still counts as done.
        if (!(OhciRead(o, OHCI_REG_HCCONTROLSET) & OHCI_HC_SOFTRESET)) {
            g_OhciCurrentErr = 3;
            return 1;
        }
        if (PlatNowNs() - start >= 1000000000ull) break;
        PlatSleepMs(1);
    }
    g_OhciCurrentErr = 8000;
    XELO_ERR("OhciSoftReset return not Ohci_OK");
    return 0;
}

// Gives the chip the memory into which it writes the self-ID packets after a bus reset. The buffer
// is cleared and its address written before reception is switched on, so no packet can go to an
// old address.
int OhciInitSelfId(OhciDeviceStruct* o) {
    if (!o) {
        g_OhciCurrentErr = 11000;
        XELO_ERR("OhciInitSelfId return not Ohci_OK");
        return 0;
    }
    memset(o->poolBuf[2].vaddr, 0, 4096);
    OhciWrite(o, OHCI_REG_SELFIDBUFFER, o->poolBuf[2].paddr);
    OhciWrite(o, OHCI_REG_LINKCONTROLSET, OHCI_LC_RCVSELFID);
    XELO_INFO(2, "OhciInitSelfId : return");
    return 1;
}

// Programs the chip from a reset up to an enabled link. The order matters: link power before PHY
// access, the self-ID buffer and options before the interrupts are unmasked, and the link enabled
// at the very end.
int OhciInitCard(OhciDeviceStruct* o) {
    if (!o) {
        g_OhciCurrentErr = 701;
        XELO_ERR("OhciInitCard return not Ohci_OK");
        return 0;
    }
    PlatSleepMs(50);
    XELO_INFO(2, "OhciInitCard: HCControlReg cleared");
    XELO_INFO(2, "OhciInitCard : OhciSoftReset");
    if (!OhciSoftReset(o)) {
        XELO_ERR("OhciInitCard return not Ohci_OK");
        return 0;
    }
    PlatSleepMs(1);
    // Clears irmc, bmc, pmc and cyc_clk_acc, sets cmc and isc, and keeps max_rec and the link
    // speed. For example, 0xF000A022 becomes 0x6000A022.
    OhciWrite(o, OHCI_REG_BUSOPTIONS, (OhciRead(o, OHCI_REG_BUSOPTIONS) & 0x6700FFFFu) | 0x60000000u);
    // Link power brings up the interface between link and PHY; the PHY registers used below cannot
    // be reached without it, hence the long wait.
    OhciWrite(o, OHCI_REG_HCCONTROLSET, OHCI_HC_LPS);
    PlatSleepMs(50);
    // The register holds the ASCII text "1394", so another value means the register block is not
    // being read properly.
    if (OhciRead(o, OHCI_REG_BUSID) != OHCI_BUSID_1394) {
        g_OhciCurrentErr = 700;
        XELO_ERR("OhciInitCard return not Ohci_OK");
        return 0;
    }
    // 0xFFC0 is bus number 0x3FF, the local bus, with node number 0.
    OhciWrite(o, OHCI_REG_NODEID, 0x0000FFC0u);
    // Software may set up the 1394a enhancements in the link only while programPhyEnable is set;
    // otherwise the bit is left alone.
    if (OhciRead(o, OHCI_REG_HCCONTROLSET) & OHCI_HC_PROGRAMPHYENABLE)
        OhciWrite(o, OHCI_REG_HCCONTROLSET, OHCI_HC_APHYENHANCEENABLE);
    PlatSleepMs(1);
    OhciWrite(o, OHCI_REG_LINKCONTROLCLEAR, 0xFFFFFFFFu);
    PlatSleepMs(1);
    // Allows one retry each for requests, responses and physical responses.
    OhciWrite(o, OHCI_REG_ATRETRIES, 0x00000111u);
    OhciWrite(o, OHCI_REG_HCCONTROLSET, OHCI_HC_POSTEDWRITEENABLE);
    OhciWrite(o, OHCI_REG_HCCONTROLCLEAR, OHCI_HC_NOBYTESWAPDATA);
    // In the 1394a layout, ones in bits 2 to 5 clear latched events such as loop and timeout,
    // while bits 0 and 1 turn on arbitration acceleration and multi-speed packets.
    if (!OhciWritePHYReg(o, 5, 0x3F)) XELO_INFO(2, "OhciInitCard: (card # %d) error writing to PHY register 5", o->cardNumber);
    // Register 7 selects what registers 8 to 15 show. 0x20 is page 1, where register 8 holds the
    // compliance level.
    OhciWritePHYReg(o, 7, 0x20);
    int compliance = OhciReadPHYReg(o, 8);
    XELO_INFO(1, "OhciInitCard: (card %d) B_link %sabled, compliance level %d", o->cardNumber,
              (OhciReadPHYReg(o, 6) & 0x10) ? "en" : "dis", compliance);
    // Marks the link as active; since the whole register is written, the contender bit 0x40 is
    // cleared by the same write.
    OhciWritePHYReg(o, 4, 0x80);
    PlatSleepMs(1);
    XELO_INFO(2, "OhciInitCard : OhciInitSelfId");
    OhciInitSelfId(o);
    // Interrupts are masked and old events discarded first, so the unmasking below does not
    // deliver something left from before.
    OhciWrite(o, OHCI_REG_INTMASKCLEAR, 0xFFFFFFFFu);
    OhciWrite(o, OHCI_REG_INTEVENTCLEAR, 0xFFFFFFFFu);
    OhciSetOptValues(o);
    // Enables busReset, selfIDComplete, RQPkt, ARRQ and reqTxComplete together with the master
    // bit. The first value adds bit 21, cycle64Seconds, used when a cycle mark period is set.
    OhciWrite(o, OHCI_REG_INTMASKSET, simIcon.current.cycleMarkPeriod != 0 ? 0x80230015u : 0x80030015u);
    PlatSleepMs(1);
    // From here the node takes part in bus traffic, so everything programmed above must already be
    // in place.
    OhciWrite(o, OHCI_REG_HCCONTROLSET, OHCI_HC_LINKENABLE);
    PlatSleepMs(1);
    g_OhciCurrentErr = 3;
    return 1;
}

// Smallest max_rec code whose size, 2 << code bytes, holds the request, kept within 10 to 15. 2048
// gives 10, 3000 gives 11 (4096 bytes), and anything above 32768 gives 15.
int OhciGetMaxRec(uint32_t bytes) {
    if (bytes <= 2048) return 10;
    for (int i = 1; i <= 4; i++)
        if ((2048u << i) >= bytes) return 10 + i;
    return 15;
}

// A positive OHCI_MAX_REC_BYTES wins; otherwise the size follows the link speed field of
// BusOptions. Speed code 3 means 4096 bytes and so code 11.
int OhciGetDesiredMaxRecCode(OhciDeviceStruct* o) {
    long v = 0;
    uint32_t bytes;
    if (EnvInt("OHCI_MAX_REC_BYTES", &v) && v > 0) {
        bytes = uint32_t(v);
        if (int32_t(v) != lastMsgMaxRecBytes) {
            XELO_PRINT_AT(4, XELO_PREFIX_INFO,
                          "OhciGetDesiredMaxRecBytes: (card # %d) max # of bytes received requested by user variable "
                          "OHCI_MAX_REC_BYTES = %d",
                          o->cardNumber, int(v));
            lastMsgMaxRecBytes = int32_t(v);
        }
    } else {
        bytes = speedCode2RecSize(OhciRead(o, OHCI_REG_BUSOPTIONS) & 7);
    }
    return OhciGetMaxRec(bytes);
}

// A value from the environment is passed on as it is, and a negative one tells OhciSetOptValues to
// leave the register alone. Otherwise the PHY's compliance level decides: above 1, or unreadable
// (-1), gives 63, the largest six-bit count, and the rest give 16.
int OhciGetDesiredGapCount(OhciDeviceStruct* o) {
    long v = 0;
    if (EnvInt("OHCI_GAP_COUNT", &v)) return int(v);
    OhciWritePHYReg(o, 7, 0x20);
    int level = OhciReadPHYReg(o, 8);
    return (level > 1 || level < 0) ? 63 : 16;
}

int OhciSetOptValues(OhciDeviceStruct* o) {
    // Each filter bit admits requests from one node; with a clear bit the chip would ignore that
    // node's requests.
    OhciWrite(o, OHCI_REG_ASREQFILTERHISET, 0xFFFFFFFFu);
    OhciWrite(o, OHCI_REG_ASREQFILTERLOSET, 0xFFFFFFFFu);
    uint32_t bo = OhciRead(o, OHCI_REG_BUSOPTIONS);
    uint32_t mr = (bo >> 12) & 0xF;
    XELO_INFO(1, "OhciSetOptValues: (card # %d) old values max_rec = %d, max_rec_bytes = %d (BusOptions = 0x%x)",
              o->cardNumber, mr, 1 << (mr + 1), bo);
    uint32_t code = uint32_t(OhciGetDesiredMaxRecCode(o));
    // Only the max_rec nibble is replaced. The register is read back so that maxRecBytes reflects
    // what the chip accepted; a nibble of 11 yields 1 << 12 = 4096.
    OhciWrite(o, OHCI_REG_BUSOPTIONS, (bo & ~0xF000u) | (code << 12));
    bo = OhciRead(o, OHCI_REG_BUSOPTIONS);
    mr = (bo >> 12) & 0xF;
    o->maxRecBytes = 1u << (mr + 1);
    XELO_INFO(1, "OhciSetOptValues: (card # %d) new values max_rec = %d, max_rec_bytes = %d (BusOptions = 0x%x)",
              o->cardNumber, mr, o->maxRecBytes, bo);
    long v = 0;
    if (EnvInt("OHCI_FAIRNESS_CONTROL", &v)) {
        OhciWrite(o, OHCI_REG_FAIRNESSCONTROL, uint32_t(v));
        uint32_t r = OhciRead(o, OHCI_REG_FAIRNESSCONTROL);
        if (r == uint32_t(v))
            XELO_INFO(1, "OhciSetOptValues: (card # %d) Fairness Control set to 0x%x", o->cardNumber, r);
        else
            XELO_INFO(2, "OhciSetOptValues: (card # %d) could not set Fairness Control to 0x%x, value is 0x%x",
                      o->cardNumber, uint32_t(v), r);
    } else {
        XELO_INFO(1, "OhciSetOptValues: (card # %d) Fairness Control is 0x%x", o->cardNumber,
                  OhciRead(o, OHCI_REG_FAIRNESSCONTROL));
    }
    if (EnvInt("OHCI_PRIORITY_BUDGET", &v)) {
        OhciWrite(o, OHCI_REG_PRIORITYBUDGET, uint32_t(v));
        // Only the low six bits hold the request, so a setting above 63 is reported as not taken.
        uint32_t r = OhciRead(o, OHCI_REG_PRIORITYBUDGET) & 0x3F;
        if (r == uint32_t(v))
            XELO_INFO(1, "OhciSetOptValues: (card %d) prio budget set to 0x%x", o->cardNumber, r);
        else
            XELO_INFO(2, "OhciSetOptValues: (card %d) could not set prio budget to 0x%x, value is 0x%x", o->cardNumber,
                      uint32_t(v), r);
    } else {
        uint32_t r = OhciRead(o, OHCI_REG_PRIORITYBUDGET);
        XELO_INFO(1, "OhciSetOptValues: (card %d) prio budget max 0x%x, req 0x%x", o->cardNumber, (r >> 8) & 0x3F,
                  r & 0x3F);
    }
    int g = OhciGetDesiredGapCount(o);
    if (g < 0) {
        XELO_INFO(1, "OhciSetOptValues: (card %d) gap count is %d", o->cardNumber, OhciReadPHYReg(o, 1) & 0x3F);
    } else {
        // The mask keeps the count away from bit 0x40 of the same register, which would start a
        // bus reset.
        OhciWritePHYReg(o, 1, uint32_t(g) & 0x3F);
        int r = OhciReadPHYReg(o, 1) & 0x3F;
        if (r == (g & 0x3F))
            XELO_INFO(1, "OhciSetOptValues: (card %d) gap count set to %d", o->cardNumber, g);
        else
            XELO_INFO(2, "OhciSetOptValues: (card %d) could not set gap count to %d, value is %d", o->cardNumber, g, r);
    }
    return 0;
}

// Prints the text of a code from g_OhciCurrentErr. The codes in the test after the loop are known
// but have no text, so they print nothing; a code found in neither place is reported as unknown.
void OhciHandleError(int32_t code) {
    static const struct {
        int32_t code;
        const char* text;
    } kTexts[] = {
        {2, "OhciError: undefined error type or no error at all"},
        {3, "OhciError:  No Error Detected "},
        {10, "OhciOpen() You are not root"},
        {11, "OhciOpen() Open of device returned "},
        {12, "OhciOpen() Alignement error "},
        {13, "OhciOpen() mmap error"},
        {14, "OhciOpen() Dma allocation error "},
        {16, "OhciOpen() OhciHandle error "},
        {17, "OhciOpen() Memory allocation error "},
        {18, "OhciOpen() Device already opened error  "},
        {19, "OhciOpen() The card number is invalid  "},
        {20, "OhciOpen() HANDLE pointer parameter error "},
        {200, "FastSendPacket() timeout error"},
        {300, "OhciBuffPrep() Dma allocation error  "},
        {301, "OhciBuffPrep() Transmit context already in use "},
        {302, "OhciBuffPrep() structure ohci do not contain valid info "},
        {400, "HandleBusReset() SelfId packet error "},
        {500, "OhciBusReset() ohci device structure error "},
        {501, "OhciBusReset() timeout error - no loop is allowed in the FireWire network "},
        {502, "OhciBusReset() bus reset timeout error "},
        {503, "OhciBusReset() flag parameters error "},
        {600, "PingNode() NodeId error "},
        {700, "InitCard() BusId register error ( should read '1394' ) "},
        {8000, "SoftReset() timeout error"},
    };
    for (auto& t : kTexts)
        if (t.code == code) {
            XELO_ERR("%s", t.text);
            return;
        }
    if (code == 21 || code == 22 || code == 401 || code == 402 || code == 701) return;
    XELO_ERR("unknown error type or unreferenced one");
}

// ---- PHY -----------------------------------------------------------------------------
int OhciReadPHYReg(OhciDeviceStruct* o, uint32_t reg) {
    if (!o) {
        g_OhciCurrentErr = 2001;
        return -1;
    }
    OhciWrite(o, OHCI_REG_PHYCONTROL, OHCI_PHY_RDREG | ((reg & 0xF) << 8));
    PlatSleepMs(1);
    uint32_t pc = OhciRead(o, OHCI_REG_PHYCONTROL);
    // Either the done bit or the phyRegRcvd event counts as an answer.
    if ((pc & OHCI_PHY_RDDONE) || (OhciRead(o, OHCI_REG_INTEVENTSET) & OHCI_INT_PHYREGRCVD)) {
        g_OhciCurrentErr = 3;
        // The answer names its register in bits 24 to 27, and one for a different register is
        // refused. For register 5, 0x85200500 yields 0x20.
        return ((pc >> 24) & 0xF) == (reg & 0xF) ? int((pc >> 16) & 0xFF) : -1;
    }
    g_OhciCurrentErr = 2002;
    return -1;
}

// Hands a value to the PHY and waits until the chip drops the write bit. Returns 1 then, or 0 with
// code 3000.
int OhciWritePHYReg(OhciDeviceStruct* o, uint32_t reg, uint32_t data) {
    if (!o) {
        g_OhciCurrentErr = 3001;
        return 0;
    }
    // Register and data share the low 12 bits: register 5 with 0x3F is 0x53F. Data must fit in
    // eight bits, or it would change the register number.
    OhciWrite(o, OHCI_REG_PHYCONTROL, OHCI_PHY_WRREG | (((reg << 8) | data) & 0xFFF));
    // A write normally ends quickly, so it is polled without sleeping first; the slower loop then
    // allows about 20 ms more.
    for (int i = 0; i < 99; i++)
        if (!(OhciRead(o, OHCI_REG_PHYCONTROL) & OHCI_PHY_WRREG)) return 1;
    for (int i = 0; i < 20; i++) {
        PlatSleepMs(1);
        if (!(OhciRead(o, OHCI_REG_PHYCONTROL) & OHCI_PHY_WRREG)) return 1;
    }
    g_OhciCurrentErr = 3000;
    return 0;
}

// Finds the connected ports and sets the card's transmit speed to that of the slowest one. Ports
// at 800 and 400 give *peerSpeed 400 and txSpeedCode 2. With no port connected, *peerSpeed stays
// at 99999999 and the detected code is not changed. Returns 0 on success and 22 for a null handle.
int OhciCheckCardPorts(OhciHandle handle, uint32_t speed, uint32_t* peerSpeed, int32_t* ports) {
    if (!handle) {
        XELO_ERR("Invalid OHCI handle.");
        return 22;
    }
    OhciDeviceStruct* o = handle;
    // The low five bits of PHY register 2 hold the number of ports; a failed read counts as none.
    int total = OhciReadPHYReg(o, 2);
    total = total < 0 ? 0 : total & 0x1F;
    uint32_t lowest = 99999999;
    int count = 0;
    for (int p = 0; p < total; p++) {
        // Writing the bare port number selects page 0 for that port, whose status then appears in
        // registers 8 and up.
        OhciWritePHYReg(o, 7, uint32_t(p));
        int r8 = OhciReadPHYReg(o, 8);
        // Bit 0x04 is the connected flag; unreadable and unconnected ports are left out of both
        // count and speed.
        if (r8 < 0 || !(r8 & 0x04)) continue;
        OhciWritePHYReg(o, 7, uint32_t(p));
        int r9 = OhciReadPHYReg(o, 9);
        // The negotiated speed is in the top three bits. An unreadable register counts as code 0,
        // 100 Mb, and codes past the table as 3200.
        uint32_t code = r9 < 0 ? 0 : uint32_t(r9 >> 5) & 7;
        uint32_t mb = code < 6 ? code2speed[code] : 3200;
        if (mb < speed)
            XELO_WARN("Ohci port # %d, card # %d: Peer_Speed = %lu Mb", p, o->cardNumber, (unsigned long)mb);
        else
            XELO_INFO(3, "Ohci port # %d, card # %d: Peer_Speed = %lu Mb", p, o->cardNumber, (unsigned long)mb);
        if (mb < lowest) {
            lowest = mb;
            o->txSpeedCode = uint8_t(code);
        }
        count++;
        // These registers concern speeds above 400 Mb and are only logged.
        if (code > 2) {
            OhciWritePHYReg(o, 7, uint32_t(p));
            if (OhciReadPHYReg(o, 11) & 0x08)
                XELO_INFO(1, "OhciCheckCardPorts: (card %d) Beta mode enabled on port %d", o->cardNumber, p);
            OhciWritePHYReg(o, 7, uint32_t(p));
            int r10 = OhciReadPHYReg(o, 10);
            XELO_INFO(1, "OhciCheckCardPorts: (card # %d)  max port speed code %d, cable speed code %d", o->cardNumber,
                      (r10 >> 4) & 7, r10 & 7);
        }
    }
    o->connectedPorts = uint32_t(count);
    long v = 0;
    if (EnvInt("OHCI_TX_SPEED_CODE", &v)) {
        // The environment can lower the detected code but not raise it, since the slowest peer
        // could not receive faster packets.
        if (v < o->txSpeedCode) {
            XELO_INFO(2, "OhciCheckCardPorts: (card # %d) using specified speed code (%d), detected was %d",
                      o->cardNumber, int(v), o->txSpeedCode);
            o->txSpeedCode = uint8_t(v);
        } else if (v > o->txSpeedCode) {
            XELO_INFO(2,
                      "OhciCheckCardPorts: (card # %d) not using specified speed code (%d) because it is higher than "
                      "the detected speed code (%d)",
                      o->cardNumber, int(v), o->txSpeedCode);
        }
    }
    *peerSpeed = lowest;
    *ports = count;
    return 0;
}

// Starts a bus reset through the PHY. Flag 0x10 uses register 1 and cannot be combined with 0x04
// or 0x08; 0x04 uses the short reset of register 5, and adding 0x08 also writes its two enable
// bits. Without 0x10 or 0x04 only the status is checked. A result of 1 does not mean the new
// topology is known: that arrives later with the self-ID packets.
int OhciBusReset(OhciDeviceStruct* o, uint32_t, uint32_t flags) {
    if (!o) {
        g_OhciCurrentErr = 500;
        XELO_ERR("OhciBusReset\tnot Ohci_OK");
        return 0;
    }
    if ((flags & 0x10) && (flags & 0x0C)) {
        g_OhciCurrentErr = 503;
        XELO_ERR("OhciBusReset\tnot Ohci_OK");
        return 0;
    }
    // In register 1 the reset bit 0x40 shares the byte with the gap count, so writing 0x7F also
    // sets the count to 63.
    if (flags & 0x10)
        OhciWritePHYReg(o, 1, 0x7F);
    else if (flags & 0x04)
        OhciWritePHYReg(o, 5, (flags & 0x08) ? 0x43 : 0x40);
    PlatSleepMs(5);
    int r5 = OhciReadPHYReg(o, 5);
    // Bit 0x20 reports a loop in the cabling, with which the bus cannot come up; the state timeout
    // bit 0x08 only earns a warning.
    if (r5 >= 0 && (r5 & 0x20)) {
        g_OhciCurrentErr = 501;
        XELO_ERR("OhciBusReset\tnot Ohci_OK");
        return 0;
    }
    if (r5 >= 0 && (r5 & 0x08)) XELO_WARN("OhciBusReset : State timeout");
    XELO_INFO(1, "OhciBusReset: (card #%d) BusReset triggered", o->cardNumber);
    g_OhciCurrentErr = 3;
    return 1;
}

// ---- Configuration ROM -------------------------------------------------------------------
uint16_t OhciCrc16(const uint32_t* q, int count) {
    uint32_t crc = 0;
    for (int i = 0; i < count; i++)
        for (int shift = 28; shift >= 0; shift -= 4) {
            uint32_t s = (crc >> 12) ^ ((q[i] >> shift) & 0xF);
            crc = ((crc << 4) ^ (s << 12) ^ (s << 5) ^ s) & 0xFFFF;
        }
    return uint16_t(crc);
}

// Builds the ROM image that other nodes read: bus information at quadlet 0, root directory at 5,
// unit directory at 10 and text leaves at 15 and 24. Directory entries point forward from their
// own position: entry 8 with offset 7 leads to 15, 9 with 1 to 10, and 14 with 10 to 24. Moving a
// block means changing these offsets.
int OhciInitConfigRom(OhciDeviceStruct* o) {
    uint32_t rom[38] = {0x04040000u, 0x31333934u, 0xF000A022u, 0, 0, 0x00040000u, 0x0C0083C0u, 0x030050F2u,
                        0x81000007u, 0xD1000001u, 0x00040000u, 0x1258656Cu, 0x13000000u, 0x17000000u, 0x8100000Au,
                        0x00080000u, 0x80000000u, 0x00000409u};
    // Packs two characters into each quadlet, so "Xe" becomes 0x58006500 and six characters take
    // three quadlets.
    auto text = [&](int at, const char* s, int chars) {
        for (int i = 0; i < chars; i += 2) {
            uint32_t a = uint8_t(s[i]), b = i + 1 < chars ? uint8_t(s[i + 1]) : 0;
            // UTF-16LE bytes: a 0 b 0, as the quadlet appears on the bus
            rom[at + i / 2] = (a << 24) | (b << 8);
        }
    };
    text(18, "Xelort", 6);
    rom[24] = 0x000C0000u;
    rom[25] = 0x80000000u;
    rom[26] = 0x00000409u;
    text(27, "1394raw\0", 8);
    // The bus information comes from the live registers so that the ROM agrees with them. It has
    // to be filled in before the checksums, as the first one covers these four quadlets.
    rom[1] = OhciRead(o, OHCI_REG_BUSID);
    rom[2] = OhciRead(o, OHCI_REG_BUSOPTIONS);
    rom[3] = OhciRead(o, OHCI_REG_GUIDHI);
    rom[4] = OhciRead(o, OHCI_REG_GUIDLO);
    // Position of each block's head and the number of quadlets its checksum covers; the second
    // must match the length in the head.
    const int heads[5][2] = {{0, 4}, {5, 4}, {10, 4}, {15, 8}, {24, 12}};
    for (auto& h : heads) rom[h[0]] = (rom[h[0]] & 0xFFFF0000u) | OhciCrc16(&rom[h[0] + 1], h[1]);
    VeDmaBuffer* b = &o->romBuf;
    // 38 quadlets of four bytes are 152.
    if (VeAllocDmaBuf(&b, 152) != 0) return -1;
    uint32_t* img = static_cast<uint32_t*>(o->romBuf.vaddr);
    // ROM memory is read in bus order, big-endian, so the image is swapped, while the header
    // register below takes the host value.
    for (int i = 0; i < 38; i++) img[i] = Bswap(rom[i]);
    OhciWrite(o, OHCI_REG_CONFIGROMHDR, rom[0]);
    // The chip takes up a new ROM address at a bus reset, such as the one OhciOpenAndInitCard
    // triggers afterwards.
    OhciWrite(o, OHCI_REG_CONFIGROMMAP, o->romBuf.paddr);
    return 0;
}

// Runs a compare-and-swap on one of the four bus management registers kept in the chip. *value
// goes in as the new value and comes back as the old one. A return of 1 only means the operation
// ended; the swap took place if the old value equals compare. On failure *value is unchanged.
int OhciCompareSwap(OhciDeviceStruct* o, uint32_t* value, uint32_t compare, uint32_t selector) {
    if (!o) {
        g_OhciCurrentErr = 902;
        return 0;
    }
    if (selector >= 4) {
        g_OhciCurrentErr = 901;
        return 0;
    }
    OhciWrite(o, OHCI_REG_CSRDATA, *value);
    OhciWrite(o, OHCI_REG_CSRCOMPAREDATA, compare);
    // Writing the selector starts the operation, so data and compare value have to be there first.
    OhciWrite(o, OHCI_REG_CSRCONTROL, selector);
    for (int i = 0; i < 255; i++)
        if (OhciRead(o, OHCI_REG_CSRCONTROL) & 0x80000000u) {
            *value = OhciRead(o, OHCI_REG_CSRDATA);
            g_OhciCurrentErr = 3;
            return 1;
        }
    g_OhciCurrentErr = 900;
    return 0;
}

// Sends a PHY configuration packet that sets the gap count on the whole bus. It works only on a
// card marked as contender, and borrows the request transmit context for one hand-built
// descriptor.
int OhciSetUpGapCount(OhciDeviceStruct* o, int32_t gap) {
    if (!o || !o->contender) {
        g_OhciCurrentErr = 14001;
        return 0;
    }
    DmaNode* node = nullptr;
    if (!DmaAllocDmaNode(32, 0, &node, o->txPool)) {
        g_OhciCurrentErr = 14002;
        return 0;
    }
    // The command pointer may be changed only while the context is stopped.
    if (!OhciStopReqTx(o, 200)) {
        DmaFreeDmaNode(node, o->txPool);
        g_OhciCurrentErr = 14003;
        return 0;
    }
    uint32_t* d = static_cast<uint32_t*>(node->descr->virtAddr);
    // Bit 22 says that the gap count is valid. The bit for forcing a root is left clear, so the
    // node number has no such effect. Node 2 with gap 16 gives 0x02500000.
    uint32_t q = (0x0u << 30) | (uint32_t(o->localFwNodeId) << 24) | (1u << 22) | ((uint32_t(gap) & 0x3F) << 16);
    d[0] = (1u << 28) | (2u << 24) | (3u << 20) | (3u << 18) | 8;
    d[4] = 0xE0;  // PHY packet tCode
    d[5] = q;
    // PHY packets carry their quadlet a second time inverted, which is how receivers detect
    // damage.
    d[6] = ~q;
    // The low bits tell the chip how many 16-byte units the descriptor block has; the descriptor
    // with its immediate data takes two.
    OhciWrite(o, OHCI_REG_ATREQ_CMDPTR, node->descr->physAddr | 2);
    OhciWrite(o, OHCI_REG_ATREQ_CTXSET, OHCI_CTX_RUN);
    PlatSleepMs(1);
    // The context is stopped again before the node returns to the pool, so the chip no longer
    // reads it.
    OhciStopReqTx(o, 200);
    DmaFreeDmaNode(node, o->txPool);
    return 1;
}

// ---- Dumps ------------------------------------------------------------------------------
void VeOhciDisplayRegister(OhciDeviceStruct* o) {
    if (!o) {
        g_OhciCurrentErr = 6000;
        XeloPrint("ohci: invalid OhciHandle\n");
        return;
    }
    XeloPrint("ohci:\n--------- Registers/GUID_ROM --------- \n");
    auto bit = [](uint32_t v, int n) { return int((v >> n) & 1); };
    auto field = [](uint32_t v, int lo, int width) { return unsigned((v >> lo) & ((1u << width) - 1)); };
    uint32_t v = OhciRead(o, OHCI_REG_VERSION);
    XeloPrint("ohci: Version        = 0x%08x  (version %u.%02x, GUID_ROM %d)\n", v, field(v, 16, 8), field(v, 0, 8),
              bit(v, 24));
    v = OhciRead(o, OHCI_REG_ATRETRIES);
    XeloPrint("ohci: ATRetries      = 0x%08x  (maxATReqRetries %u, maxATRespRetries %u, maxPhysRespRetries %u, "
              "cycleLimit %u, secondLimit %u)\n",
              v, field(v, 0, 4), field(v, 4, 4), field(v, 8, 4), field(v, 16, 13), field(v, 29, 3));
    v = OhciRead(o, OHCI_REG_CONFIGROMHDR);
    XeloPrint("ohci: ConfigROMhdr   = 0x%08x  (info_length %u, crc_length %u, rom_crc_value 0x%04x)\n", v, field(v, 24, 8),
              field(v, 16, 8), field(v, 0, 16));
    v = OhciRead(o, OHCI_REG_BUSID);
    auto ch = [](unsigned c) { return (c >= 0x20 && c < 0x7F) ? char(c) : '.'; };
    XeloPrint("ohci: BusID          = 0x%08x  (\"%c%c%c%c\")\n", v, ch(field(v, 24, 8)), ch(field(v, 16, 8)),
              ch(field(v, 8, 8)), ch(field(v, 0, 8)));
    v = OhciRead(o, OHCI_REG_BUSOPTIONS);
    XeloPrint("ohci: BusOptions     = 0x%08x  (irmc %d, cmc %d, isc %d, bmc %d, pmc %d)\n", v, bit(v, 31), bit(v, 30),
              bit(v, 29), bit(v, 28), bit(v, 27));
    // max_rec 10 is shown as 2 << 10 = 2048 bytes.
    XeloPrint("ohci:                             (cyc_clk_acc %u, max_rec %u (%u bytes), g %u, Lnk_spd %u)\n",
              field(v, 16, 8), field(v, 12, 4), 2u << field(v, 12, 4), field(v, 6, 2), field(v, 0, 3));
    v = OhciRead(o, OHCI_REG_GUIDHI);
    XeloPrint("ohci: GUIDHi         = 0x%08x  (node_vendor_ID 0x%06x, chip_ID_hi 0x%02x)\n", v, field(v, 8, 24),
              field(v, 0, 8));
    v = OhciRead(o, OHCI_REG_GUIDLO);
    XeloPrint("ohci: GUIDLo         = 0x%08x  (chip_ID_lo 0x%08x)\n", v, v);
    XeloPrint("ohci: ConfigROMmap   = 0x%08x\n", OhciRead(o, OHCI_REG_CONFIGROMMAP));
    v = OhciRead(o, OHCI_REG_VENDORID);
    XeloPrint("ohci: Vendor_ID      = 0x%08x  (vendorUnique 0x%02x, vendorCompanyID 0x%06x)\n", v, field(v, 24, 8),
              field(v, 0, 24));
    v = OhciRead(o, OHCI_REG_HCCONTROLSET);
    XeloPrint("ohci: HCControl      = 0x%08x  (BIBimageValid %d, noByteSwapData %d, ackTardyEnable %d, programPhyEnable %d, "
              "aPhyEnhanceEnable %d, LPS %d, postedWriteEnable %d, linkEnable %d, softReset %d)\n",
              v, bit(v, 31), bit(v, 30), bit(v, 29), bit(v, 23), bit(v, 22), bit(v, 19), bit(v, 18), bit(v, 17), bit(v, 16));
    XeloPrint("ohci: SelfIDBuffer   = 0x%08x\n", OhciRead(o, OHCI_REG_SELFIDBUFFER));
    v = OhciRead(o, OHCI_REG_SELFIDCOUNT);
    XeloPrint("ohci: SelfIDCount    = 0x%08x  (selfIDError %d, selfIDGeneration %u, selfIDSize %u)\n", v, bit(v, 31),
              field(v, 16, 8), field(v, 2, 9));
    // the interrupt registers, bit by bit, a byte per line
    static const char* const kEvents[32] = {
        "reqTxComplete", "respTxComplete", "ARRQ", "ARRS", "RQPkt", "RSPkt", "isochTx", "isochRx",
        "postedWriteErr", "lockRespErr", nullptr, nullptr, nullptr, nullptr, nullptr, "selfIDComplete2",
        "selfIDComplete", "busReset", "regAccessFail", "phy", "cycleSynch", "cycle64Seconds", "cycleLost",
        "cycleInconsistent", "unrecoverableError", "cycleTooLong", "phyRegRcvd", "ack_tardy", nullptr,
        "softInterrupt", "vendorSpecific", "masterIntEnable"};
    static const char* const kIntRegs[2] = {"IntEvent", "IntMask"};
    const uint32_t intOffsets[2] = {OHCI_REG_INTEVENTSET, OHCI_REG_INTMASKSET};
    for (int r = 0; r < 2; r++) {
        v = OhciRead(o, intOffsets[r]);
        for (int line = 0; line < 4; line++) {
            char text[320];
            int n = line == 0 ? snprintf(text, sizeof text, "ohci: %-14s = 0x%08x  (", kIntRegs[r], v)
                              : snprintf(text, sizeof text, "ohci:                             (");
            bool first = true;
            // snprintf returns the length it wanted to write, so the loop stops once n reaches the
            // buffer size; otherwise the remaining size passed below would wrap.
            for (int i = 8 * line; i < 8 * line + 8 && n > 0 && n < int(sizeof text); i++) {
                if (!kEvents[i]) continue;
                n += snprintf(text + n, sizeof text - size_t(n), "%s%s %d", first ? "" : ", ", kEvents[i], bit(v, i));
                first = false;
            }
            XeloPrint("%s)\n", text);
        }
    }
    v = OhciRead(o, OHCI_REG_FAIRNESSCONTROL);
    XeloPrint("ohci: FairnessControl = 0x%08x (pri_req %u)\n", v, field(v, 0, 8));
    v = OhciRead(o, OHCI_REG_LINKCONTROLSET);
    XeloPrint("ohci: LinkControl    = 0x%08x  (cycleSource %d, cycleMaster %d, cycleTimerEnable %d, rcvPhyPkt %d, "
              "rcvSelfID %d)\n",
              v, bit(v, 22), bit(v, 21), bit(v, 20), bit(v, 10), bit(v, 9));
    v = OhciRead(o, OHCI_REG_NODEID);
    XeloPrint("ohci: NodeID         = 0x%08x  (iDValid %d, root %d, CPS %d, busNumber 0x%03x, nodeNumber %u)\n", v,
              bit(v, 31), bit(v, 30), bit(v, 27), field(v, 6, 10), field(v, 0, 6));
    v = OhciRead(o, OHCI_REG_PHYCONTROL);
    XeloPrint("ohci: PHYControl     = 0x%08x  (rdDone %d, rdAddr %u, rdData 0x%02x, rdReg %d, wrReg %d, regAddr %u, "
              "wrData 0x%02x)\n",
              v, bit(v, 31), field(v, 24, 4), field(v, 16, 8), bit(v, 15), bit(v, 14), field(v, 8, 4), field(v, 0, 8));
    v = OhciRead(o, OHCI_REG_ISOCYCLETIMER);
    XeloPrint("ohci: IsochronousCycleTimer = 0x%08x (cycleSeconds %u, cycleCount %u, cycleOffset %u)\n", v,
              field(v, 25, 7), field(v, 12, 13), field(v, 0, 12));
    XeloPrint("ohci: AsynchronousRequestFilterHi:Lo = 0x%08x:%08x\n", OhciRead(o, OHCI_REG_ASREQFILTERHISET),
              OhciRead(o, OHCI_REG_ASREQFILTERLOSET));
    XeloPrint("ohci: PhysicalUpperBound = 0x%08x\n", OhciRead(o, OHCI_REG_PHYUPPERBOUND));
    static const char* const kContexts[3] = {"AsReqRcvContextControl", "AsReqTrContextControl", "AsRspRcvContextControl"};
    const uint32_t ctxOffsets[3] = {OHCI_REG_ARREQ_CTXSET, OHCI_REG_ATREQ_CTXSET, OHCI_REG_ARRESP_CTXSET};
    for (int c = 0; c < 3; c++) {
        v = OhciRead(o, ctxOffsets[c]);
        XeloPrint("ohci: %-22s = 0x%08x  (run %d, wake %d, dead %d, active %d, spd %u, event_code 0x%02x)\n",
                  kContexts[c], v, bit(v, 15), bit(v, 12), bit(v, 11), bit(v, 10), field(v, 5, 3), field(v, 0, 5));
    }
    XeloPrint("ohci:----------------------------------------------------------------\n\n");
    OhciDumpPHYRegister(o);
}

// Reads the eight base registers through OhciReadPHYReg. A failed read gives -1 and therefore
// shows as 0xff.
void OhciDumpPHYRegister(OhciDeviceStruct* o) {
    XeloPrint("\n----  PHY registers ----\n");
    for (uint32_t r = 0; r < 8; r++) XeloPrint("PHY Register %u = 0x%02x \n", r, OhciReadPHYReg(o, r) & 0xFF);
    XeloPrint("---\n");
}

// Prints the name of each set bit, so 0x00030000 lists selfIDComplete and busReset.
void DecodeIntEvent(uint32_t ev) {
    static const char* kNames[32] = {"reqTxComplete", "respTxComplete", "ARRQ", "ARRS", "RQPkt", "RSPkt",
                                     "isochTx", "isochRx", "postedWriteErr", "lockRespErr", nullptr, nullptr, nullptr,
                                     nullptr, nullptr, "selfIDComplete2", "selfIDComplete", "busReset",
                                     "regAccessFail", "phy", "cycleSynch", "cycle64Seconds", "cycleLost",
                                     "cycleInconsistent", "unrecoverableError", "cycleTooLong", "phyRegRcvd",
                                     "ack_tardy", nullptr, "softInterrupt", "vendorSpecific", "masterIntEnable"};
    XeloPrint("--- Decode IntEvent : \n");
    for (int i = 0; i < 32; i++)
        if ((ev >> i) & 1) XeloPrint("    %s\n", kNames[i] ? kNames[i] : "reserved");
}

// Names the low five bits of a transfer status. Values from 0x10 up are the acknowledge code of
// the other node plus 0x10, so 0x12 is ack 2, pending; lower ones are events raised by the chip
// itself.
void DecodeAck(uint32_t status) {
    XeloPrint("--- Decode xferStatus ( ack code ) \n");
    uint32_t code = status & 0x1F;
    const char* name = "unknown";
    switch (code) {
    case 0x00: name = "evt_no_status"; break;
    case 0x03: name = "evt_missing_ack"; break;
    case 0x11: name = "ack_complete"; break;
    case 0x12: name = "ack_pending"; break;
    case 0x14: name = "ack_busy_X"; break;
    case 0x15: name = "ack_busy_A"; break;
    case 0x16: name = "ack_busy_B"; break;
    case 0x1D: name = "ack_data_error"; break;
    case 0x1E: name = "ack_type_error"; break;
    default: break;
    }
    XeloPrint("    %s\n", name);
}
