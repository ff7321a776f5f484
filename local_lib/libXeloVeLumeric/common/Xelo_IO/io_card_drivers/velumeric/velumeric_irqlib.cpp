// How a Lumeric board signals the host: the interrupt sources and the
// set/clear mask, the interrupt handler (with the point-to-point mode of the
// inter-node transport: waiting mark and firsts count), the receive thread
// and its loop, the port-0 DMA ring (set-up, the bounded wait for its event,
// draining) and QZR mode.
// Hazards: the handler runs in the interrupt dispatcher: it touches only the
// interrupt area and board registers and prints nothing; every wait here is
// bounded in time (a board that announces an entry and never completes it
// is resynchronised on its position register).
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>

#include "VeDmaUtils.h"
#include "XeloCommUtil.h"
#include "XeloPrint.h"
#include "plat/clock.h"
#include "plat/mem.h"
#include "velumeric.h"
#include "velumericRegs.h"
#include "velumeric_internal.h"

#define TAG_FILE "velumeric_irqlib"

namespace {

constexpr uint64_t kEntryWaitNs = 10000000;  // an announced entry completes within 10 ms

template <typename T>
T Load(T& v) { return std::atomic_ref<T>(v).load(std::memory_order_acquire); }
template <typename T>
void Store(T& v, T x) { std::atomic_ref<T>(v).store(x, std::memory_order_release); }

velumericRecvCB gRecvCB[VELUMERIC_MAX_BOARDS];
void* gRecvUser[VELUMERIC_MAX_BOARDS];

void Dispatch(bdData* d, VeListNode* recvList, uint32_t header, int count, const uint32_t* data) {
    int i = d->boardIndex;
    if (i >= 0 && i < VELUMERIC_MAX_BOARDS && gRecvCB[i])
        gRecvCB[i](count, data, gRecvUser[i]);
    else
        VelumericDispatch(recvList, header, count, data);
}

int EnableSource(bdStruct* b, uint32_t bit, int on, const char* qzrText) {
    if (!b || !b->data || !b->mode) return -1;
    if (b->qzrMode) {
        XELO_INFO(4, "%s", qzrText);
        return -1;
    }
    if (!b->mode->doIRQ) return -1;
    bdData* d = b->data;
    VelumericWrite(d, d->intMaskReg, on == 1 ? bit | 0x80000000u : bit);
    if (on == 1)
        d->intMaskShadow |= bit;
    else
        d->intMaskShadow &= ~bit;
    return 1;
}

void ResetPort0(bdData* d) {
    bdPort& p = d->port[0];
    VelumericWrite(d, p.controlReg, p.controlShadow | VELUMERIC_CTL_FIFO_RESET);
    VelumericWrite(d, p.controlReg, p.controlShadow);
    VelumericWrite(d, p.statusReg, VELUMERIC_STATUS_CLEAR_ALL);
}

int Attach(bdStruct* b) {
    bdIrqArea& a = b->data->irqArea;
    if (a.iid == -1) {
        XELO_ERR("velumeric_startBoardIrq: A previous call failed to attach the IRQ handler");
        return -1;
    }
    if (a.iid > 0) {
        XELO_PRINT_AT(3, XELO_PREFIX_WARNING, "velumeric_startBoardIrq: the IRQ handler is already attached");
        return 1;
    }
    int id = InterruptAttach(b->irq, velumeric_irq_handler, &a, int(sizeof a), NTO_INTR_FLAGS_TRK_MSK);
    a.iid = id >= 0 ? id + 1 : -1;  // kept one above the kernel's id: 0 means none yet
    return id >= 0 ? 1 : -1;
}

}  // namespace

void velumeric_setBoardRecvCB(bdStruct* b, velumericRecvCB cb, void* user) {
    if (!b || !b->data) return;
    int i = b->data->boardIndex;
    if (i < 0 || i >= VELUMERIC_MAX_BOARDS) return;
    gRecvUser[i] = user;
    gRecvCB[i] = cb;
}

// ---- Sources ---------------------------------------------------------------------------
int velumeric_bdEnableTimeBaseIrq(bdStruct* b, int on) {
    return EnableSource(b, VELUMERIC_INT_TIMEBASE, on, "Cannot enable time base IRQ because model is in QZR mode");
}

int velumeric_bdEnableRecvIrq(bdStruct* b, int port, int on) {
    if (!b || !b->data || port < 0 || port >= VELUMERIC_MAX_PORTS) return -1;
    uint32_t bit = 4u << (8 * port);
    if (b->data->spec->dma && !b->qzrMode && b->mode->doIRQ) {
        bit = VELUMERIC_INT_DMA;
        VelumericRead(b->data, b->data->intStatusReg);
    }
    return EnableSource(b, bit, on, "Cannot enable recv IRQ because model is in QZR mode");
}

int velumeric_bdEnableHPRecvIrq(bdStruct* b, int port, int on) {
    if (!b || port < 0 || port >= VELUMERIC_MAX_PORTS) return -1;
    return EnableSource(b, 8u << (8 * port), on, "Cannot enable HP recv IRQ because model is in QZR mode");
}

int velumeric_enableIRQForBoard(bdStruct* b) {
    if (!b || !b->data || b->data->closed) return -1;
    VelumericWrite(b->data, b->data->intMaskReg, VELUMERIC_INT_DMA_ON);
    return 1;
}

// ---- The handler -----------------------------------------------------------------------
const nto_sigevent* velumeric_irq_handler(void* area, int id) {
    (void)id;
    bdIrqArea* a = static_cast<bdIrqArea*>(area);
    uint32_t s = Load(a->noHardware) ? 0u : VeRead32(a->intStatusReg);
    std::atomic_ref<uint32_t>(a->irqCount).fetch_add(1, std::memory_order_acq_rel);
    if (s & Load(a->handledMask)) {
        if (!Load(a->p2pMode)) {
            VeWrite32(a->intMaskReg, VELUMERIC_INT_ALL_OFF);
            Store(a->lastDmaStatus, s);
            return a->dmaMedia;
        }
        Store(a->lastDmaStatus, s);
        Store(a->lastStatus, s);
        if (!Load(a->initDone)) {
            std::atomic_ref<uint32_t>(a->firsts).fetch_add(1, std::memory_order_acq_rel);
            return nullptr;
        }
        int32_t expected = 1;
        if (std::atomic_ref<int32_t>(a->waiting).compare_exchange_strong(expected, 0)) return a->dmaMedia;
        return nullptr;
    }
    Store(a->lastStatus, s);
    if (Load(a->p2pMode)) {
        VeWrite32(a->intStatusReg, VELUMERIC_INT_TIMEBASE);
        if (a->lastPortStatusReg) VeWrite32(a->lastPortStatusReg, VELUMERIC_STATUS_CLEAR_OVERFLOW);
        return nullptr;
    }
    if (s & 0xECu) {
        VeWrite32(a->intMaskReg, 0x7FFF7FFFu);
        return a->threadMedia;
    }
    return nullptr;
}

// ---- Receive loop and thread --------------------------------------------------------------
// Reports each overflow flag of port 0's second status word, then clears them.
static void ReportOverflow(bdData* d, uint32_t status) {
    bdPort& p = d->port[0];
    VelumericRead(d, p.statusReg);
    uint32_t s2 = VelumericRead(d, p.statusReg2);
    if (s2 & (1u << 7)) XELO_INFO(3, "(velumeric_CBThread)Error: Reception Fifo is full [%x]", status);
    if (s2 & (1u << 5)) XELO_INFO(3, "(velumeric_CBThread)Error: Transmission Fifo is full");
    if (s2 & (1u << 6)) XELO_INFO(3, "(velumeric_CBThread)Error: Reception Queue is full");
    if (s2 & (1u << 4)) XELO_INFO(3, "(velumeric_CBThread)Error: Transmission Queue is full");
    if (s2 & (1u << 9)) XELO_INFO(3, "(velumeric_CBThread)Error: High Priority Reception Queue is full");
    if (s2 & (1u << 8)) XELO_INFO(3, "(velumeric_CBThread)Error: High Priority Transmission Queue is full");
    VelumericWrite(d, p.statusReg, VELUMERIC_STATUS_CLEAR_OVERFLOW);
}

int velumeric_recvLoop(int portCount, bdIrqArea* a, bdData* d, VeListNode* recvList, VeListNode* hpList,
                       VelumericTimer* t) {
    (void)portCount;
    uint32_t s = Load(a->lastStatus);
    bdPort& p = d->port[0];
    if (s & ~0x13u) {
        if (s & VELUMERIC_INT_TIMEBASE) {
            if (t && t->callback) t->callback(t->arg);
            VelumericWrite(d, d->intStatusReg, VELUMERIC_INT_TIMEBASE);
        } else if (s & 8u) {
            uint32_t s1 = VelumericRead(d, p.statusReg);
            VelumericRead(d, p.statusReg2);
            if ((s1 >> 28) != 0) velumeric_dispatchHP(hpList, VelumericRead(d, p.inHP), s1);
        }
        if (s & 4u) {
            uint32_t s1 = VelumericRead(d, p.statusReg);
            VelumericRead(d, p.statusReg2);
            if (((s1 >> 20) & 0xFu) == 0) {
                XELO_WARN("velumeric_recvLoop CRC error in normal msg on port %d [%x %x]", 0, 0u, 0u);
                ResetPort0(d);
            } else {
                uint32_t cw = VelumericRead(d, p.inCount);
                uint32_t header = VelumericRead(d, p.inCount + 4);
                uint32_t n = (cw >> 2) & 0xFFFu;
                if (recvDebug) {
                    XELO_INFO(4, "packet received for port %d", 0);
                    XELO_INFO(4, "head=%x,cnt=%x", header, cw);
                }
                if (!(header & 0x40000000u) && n <= VELUMERIC_WINDOW_WORDS) {
                    uint32_t words[VELUMERIC_WINDOW_WORDS];
                    for (uint32_t i = 0; i < n; i++) {
                        words[i] = VelumericRead(d, p.inData + 4 * i);
                        if (d->mode->doTrace)
                            XeloPrint("read: reg=%x,  val=%x\n", unsigned(p.inData + 4 * i - d->base), words[i]);
                    }
                    if (recvDebug && n > 0) XELO_INFO(4, "data[%d] = %x", 0, words[0]);
                    if (header & 0x80000000u)
                        Dispatch(d, recvList, header, 0, words);
                    else
                        Dispatch(d, recvList, header, n > 0 ? int(n) - 1 : 0, words);
                }
            }
        }
        if (s & 0x20u) ReportOverflow(d, s);
    }
    VelumericWrite(d, d->intMaskReg, (d->intMaskShadow & ~VELUMERIC_INT_DMA) | 0x80000000u);
    return 1;
}

// The receive loop on the board's own lists and time-base registration.
static int RecvLoop(bdData* d) {
    return velumeric_recvLoop(int(d->numPorts), &d->irqArea, d, d->recvList, d->HPRecvList,
                              static_cast<VelumericTimer*>(Load(d->timerRegistration)));
}

int velumeric_pollLoop(velumericModule* m) {
    if (m && m->board && m->board->data && m->board->mode && !m->board->mode->doIRQ) RecvLoop(m->board->data);
    return 1;
}

void* velumeric_CBThread(void* arg) {
    bdIrqArea* a = static_cast<bdIrqArea*>(arg);
    for (;;) {
        // bounded, so that a close that cannot wake the thread still ends it
        int r = VeMsgCheckMedia(a->threadMedia, 100);
        if (Load(a->quit)) {
            XELO_INFO(3, "CBThread received signal (quit = %d)", int(Load(a->quit)));
            break;
        }
        if (r == 0 && !a->noHardware) RecvLoop(a->data);
    }
    XELO_INFO(3, "CBThread about to quit");
    XELO_INFO(3, "CRC Errors: %d", 0);
    Store(a->quit, 2);
    return nullptr;
}

int32_t velumeric_threadStackSize(const char* setting) {
    if (!setting) return 0;
    char* end = nullptr;
    errno = 0;
    const long size = strtol(setting, &end, 10);
    if (end == setting) return 0;  // text: the default stack
    if (errno != 0 || size < 0 || size > VELUMERIC_THREAD_STACK_MAX) {
        XELO_WARN("XELO_SUBSYS_THREAD_STACK=%.40s is not a stack size of 0 to %d bytes: the default stack size is used",
                  setting, int(VELUMERIC_THREAD_STACK_MAX));
        return 0;
    }
    return int32_t(size);
}

// Starts the receive thread as XELO_SUBSYS_THREAD_STACK says: a non-zero
// number is its stack size (FIFO at the creator's priority), 0, a text or a
// size out of bounds the default attributes; unset, priority 63 under the
// creator's real-time policy (FIFO for a creator outside them: no other
// policy has priority 63) on a committed 32000-byte stack. 0, or -1 when it
// cannot be created.
static int StartReceiveThread(bdIrqArea* a) {
    const char* stack = getenv("XELO_SUBSYS_THREAD_STACK");
    if (stack) {
        const int32_t size = velumeric_threadStackSize(stack);
        if (size != 0) {
            XELO_INFO(3, "Intializing velumeric_CBThread with stack size = %d", size);
            return ve_begin_thread2(velumeric_CBThread, size, a, VE_PRIORITY_INHERITED);
        }
        XELO_INFO(3, "Intializing velumeric_CBThread with default stack size");
        return ve_begin_thread(velumeric_CBThread, a);
    }
    int policy = SCHED_OTHER;
    sched_param own{};
    if (pthread_getschedparam(pthread_self(), &policy, &own) != 0 || (policy != SCHED_FIFO && policy != SCHED_RR))
        policy = SCHED_FIFO;
    return VeBeginThread2(velumeric_CBThread, a, 32000, 63, policy) == VE_THREAD_FAILED ? -1 : 0;
}

int velumeric_startBoardIrq(bdStruct* b) {
    if (!b || !b->data) return -1;
    bdIrqArea& a = b->data->irqArea;
    Store(a.quit, 0);
    if (!b->mode->doIRQ) return 1;
    if (!a.threadMedia) {
        VeNtoMedia* m = static_cast<VeNtoMedia*>(calloc(1, sizeof(VeNtoMedia)));
        if (!m || ve_nto_media_init_not_int_only(m, 63) != 0) {
            free(m);
            XELO_INFO(1, "velumeric_ConfigBoard: Could not initialize Media");
            return -1;
        }
        a.threadMedia = m;
        XELO_INFO(4, "media = %d", int(m->sigev_value));
    }
    if (StartReceiveThread(&a) != 0) return -1;
    PlatSleepMs(1);
    if (Attach(b) != 1) return -1;
    Store(a.initDone, 1);
    b->irqState = 1;
    return 1;
}

int velumeric_closeBoardIrq(bdStruct* b) {
    if (!b || !b->data || b->irqState == 0) return 1;
    bdData* d = b->data;
    bdIrqArea& a = d->irqArea;
    if (!Load(a.quit)) {
        Store(a.quit, 1);
        VelumericWrite(d, d->intMaskReg, VELUMERIC_INT_ALL_OFF);
        if (a.threadMedia) ve_nto_send_media(*a.threadMedia, 255);
        // the thread ends within its bounded wait
        uint64_t end = PlatNowNs() + 1000000000u;
        while (a.threadMedia && Load(a.quit) != 2 && PlatNowNs() < end) PlatSleepMs(1);
    }
    if (a.iid > 0) {
        if (InterruptDetach(a.iid - 1) != 0)
            XELO_ERR("Lumeric: Cannot Release irq handler (ID = %d), errno = %d", a.iid - 1, 0);
        a.iid = 0;
    }
    XELO_INFO(2, "velumeric_closeBoardIrq done for irq %d (iid %d).", b->irq, a.iid);
    return 1;
}

// ---- DMA -------------------------------------------------------------------------------
int velumeric_bdCheckDmaSupport(bdStruct* b) {
    if (!b || !b->data) return -1;
    return b->data->spec->dma ? 1 : 0;
}

int velumeric_bdDmaInit(bdStruct* b, int port, int words, uint8_t** ring, VeNtoMedia** media) {
    if (!b || !b->data) return -1;
    bdData* d = b->data;
    if (!d->spec->dma) {
        XELO_INFO(4, "velumeric_dmaInit: DMA is not supported on this board (devId=%x)", unsigned(d->spec->deviceId));
        return -1;
    }
    if (port != 0) {
        XELO_INFO(4, "velumeric_dmaInit: DMA is supported on port 0 only");
        return -1;
    }
    bdPort& p = d->port[0];
    if (!p.dmaBuffer) {
        if (words < 0x800) {
            XELO_INFO(4, "Error in DMA buffer size for port %d: must be larger than 2 full messages (=%d bytes).\n",
                      port, 8192);
            return -1;
        }
        VeDmaBuffer* buf = static_cast<VeDmaBuffer*>(calloc(1, sizeof(VeDmaBuffer)));
        if (!buf || VeAllocDMABuf(buf, words * 4) != 0) {
            free(buf);
            XELO_INFO(4, "Error allocating DMA buffer for port %d.\n", port);
            return -1;
        }
        p.dmaBuffer = buf;
        p.dmaReadPos = static_cast<uint8_t*>(buf->vaddr);
        XELO_INFO(3, "DMA init: VADDR = %x", unsigned(uintptr_t(buf->vaddr)));
        XELO_INFO(3, "DMA init: PADDR = %x", buf->paddr);
        VelumericWrite(d, p.dmaAddrReg, buf->paddr);
        VelumericWrite(d, p.dmaSizeReg, buf->size);
        p.dmaControlShadow = VelumericRead(d, p.dmaControlReg) | VELUMERIC_DMA_ENABLE;
        VelumericWrite(d, p.dmaControlReg, p.dmaControlShadow);
        p.dmaActive = 1;
        if (ring) *ring = p.dmaReadPos;
    } else {
        XELO_WARN("velumeric_dmaInit: DMA buffer is already allocated for port %d", port);
    }
    XELO_INFO(1, "velumeric_bdDmaInit: bdStruct->qzrMode = %d", b->qzrMode);
    XELO_INFO(1, "velumeric_bdDmaInit: bdMode->doIRQ = %d", int(b->mode->doIRQ));
    bdIrqArea& a = d->irqArea;
    Store(a.irqCount, 0u);
    if (b->qzrMode || !b->mode->doIRQ) {
        if (media) *media = nullptr;
        PlatSleepMs(1);
        Store(a.initDone, 1);
        b->irqState = 1;
        return 1;
    }
    if (!a.dmaMedia) {
        VeNtoMedia* m = static_cast<VeNtoMedia*>(calloc(1, sizeof(VeNtoMedia)));
        if (!m || ve_nto_media_init_not_int_only(m, 63) != 0) {
            free(m);
            XELO_INFO(1, "velumeric_bdDmaInit: Could not initialize Media");
            return -1;
        }
        XELO_INFO(1, "vemediainit: media = 0x%08X\n", unsigned(m->sigev_value));
        a.markerReg = d->markerReg;
        a.dmaReadPos = p.dmaReadPos;
        a.dmaMedia = m;
    } else {
        XELO_WARN("velumeric_bdDmaInit: Media for DMA with IRQs is already initialized");
    }
    if (media) *media = a.dmaMedia;
    Store(a.handledMask, Load(a.p2pMode) ? 0x00FF8000u : ~0x13u);
    if (a.iid == -1) {
        XELO_ERR("velumeric_bdDmaInit: A previous call failed to attach the IRQ handler");
        return -1;
    }
    if (a.iid > 0) {
        XELO_PRINT_AT(3, XELO_PREFIX_WARNING, "velumeric_bdDmaInit: the IRQ handler is already attached");
    } else {
        int id = InterruptAttach(b->irq, velumeric_irq_handler, &a, int(sizeof a), NTO_INTR_FLAGS_TRK_MSK);
        a.iid = id >= 0 ? id + 1 : -1;
        XELO_INFO(1, "velumeric_bdDmaInit: iid 0x%08X", unsigned(id));
        if (id < 0) {
            XELO_ERR("velumeric_bdDmaInit: Failed to attach the IRQ handler");
            return -1;
        }
    }
    PlatSleepMs(1);
    Store(a.initDone, 1);
    b->irqState = 1;
    return 1;
}

// Waits for the entry at the read position to complete; false when the board
// announced it but did not finish it in time.
static bool WaitComplete(const uint32_t* e) {
    uint64_t end = PlatNowNs() + kEntryWaitNs;
    while (!(__atomic_load_n(&e[1], __ATOMIC_ACQUIRE) & VELUMERIC_COUNT_READY))
        if (PlatNowNs() > end) return false;
    return true;
}

int velumeric_dmaRecvLoop(bdIrqArea* a) {
    bdData* d = a->data;
    bdPort& p = d->port[0];
    std::atomic_ref<uint32_t>(a->irqCount).fetch_sub(1, std::memory_order_acq_rel);
    uint32_t s = Load(a->lastDmaStatus);
    int result = -1;
    if ((s & VELUMERIC_INT_DMA) && p.dmaBuffer) {
        result = 1;
        uint8_t* start = static_cast<uint8_t*>(p.dmaBuffer->vaddr);
        uint32_t size = p.dmaBuffer->size;
        VelumericRead(d, p.dmaPosReg);
        // One status announces at most a ring's worth of entries: what it
        // announces beyond one way round the ring the board has overwritten
        // (taking it would take entries twice). And a call ends, between two
        // statuses, once it has gone a whole way round: a board whose status
        // keeps announcing entries does not hold it, and what the board still
        // announces waits in its status for the next call.
        uint64_t walked = 0;
        while (s & 0x00FF8000u) {
            uint32_t announced = (s >> 16) & 0xFFu;
            uint64_t round = 0;
            for (uint32_t k = 0; k < announced && round < size; k++) {
                uint32_t off = uint32_t(p.dmaReadPos - start);
                uint32_t* e = reinterpret_cast<uint32_t*>(p.dmaReadPos);
                if (!WaitComplete(e)) {
                    // announced but never completed: damaged; resynchronise on
                    // the board, and the call ends there
                    XELO_ERR("CRC error H:%x C:%x", e[0], e[1]);
                    p.dmaReadPos = VelumericRingResync(d);
                    round = size;
                    break;
                }
                uint32_t header = e[0], cw = e[1];
                uint32_t n = (cw >> 2) & 0xFFFu;
                if (!(header & VELUMERIC_HEADER_ERRORS) && n <= VELUMERIC_WINDOW_WORDS) {
                    if (n == 0) {
                        VelumericWrite(d, d->markerReg, 0xAA);
                        XELO_INFO(4, "headAndCount.inCount= %x", cw);
                    }
                    if (recvDebug) {
                        XELO_INFO(4, "headAndCount.inHeader = %x", header);
                        XELO_INFO(4, "headAndCount.inCount= %x", cw);
                        if (n > 0) XELO_INFO(4, "data[%d] =%x", 0, e[2]);
                    }
                    // an empty entry passes 0 words, as the FIFO path does
                    Dispatch(d, d->recvList, header, n > 0 ? int(n) - 1 : 0, e + 2);
                    p.dmaReadPos = start + velumeric_nextEntryOffset(off, n, size);
                } else {
                    XELO_ERR("CRC error H:%x C:%x", header, cw);
                    VelumericWrite(d, d->markerReg, 0xCCC);
                    uint32_t shown = n <= VELUMERIC_WINDOW_WORDS ? n : 0;
                    for (uint32_t i = 0; i < shown; i++) XELO_INFO(4, "data[%d]= %x", int(i), e[2 + i]);
                    ResetPort0(d);
                    if (n <= VELUMERIC_WINDOW_WORDS) {
                        // the entry's own length is sound: the next one follows it
                        p.dmaReadPos = start + velumeric_nextEntryOffset(off, n, size);
                    } else {
                        p.dmaReadPos = VelumericRingResync(d);
                    }
                }
                // the way round the ring from this entry to the next
                const uint32_t at = uint32_t(p.dmaReadPos - start);
                round += at > off ? at - off : size - off + at;
            }
            walked += round;
            if (walked >= size) break;  // the status is left for the next call
            s = Load(a->noHardware) ? 0u : VelumericRead(d, d->intStatusReg);
        }
    }
    Store(a->lastStatus, s);
    if (s & 0xECu) RecvLoop(d);
    VelumericWrite(d, d->intMaskReg, VELUMERIC_INT_DMA_ON);
    return result;
}

// Waits for a pulse of the DMA event: a positive time-out arms a one-shot
// timer that unblocks the wait (a timer that cannot be created leaves the
// wait without limit), any other only looks.
static void WaitDmaEvent(VeNtoMedia* media, int timeoutMs) {
    if (timeoutMs <= 0 || media->sigev_value < 0 || media->sigev_value >= VeNtoPulseCount) {
        VeMsgCheckMedia(media, 0);
        return;
    }
    nto_sigevent unblock;
    NTO_SIGEV_UNBLOCK_INIT(&unblock);
    uint64_t ns = uint64_t(timeoutMs) * 1000000u;
    if (TimerTimeout(CLOCK_MONOTONIC, NTO_TIMEOUT_RECEIVE, &unblock, &ns, nullptr) == -1)
        XELO_WARN("Unable to attach timer.");
    // the timer is one-shot: the receive uses it up however it ends
    MsgReceivePulse(VeNtoPulseData[media->sigev_value].chid, pulseBuf, int(sizeof pulseBuf), nullptr);
}

int velumeric_bdDmaRecv(bdStruct* b, int timeoutMs) {
    if (!b || !b->data) return -1;
    bdIrqArea& a = b->data->irqArea;
    if (!a.dmaMedia) return -1;
    WaitDmaEvent(a.dmaMedia, timeoutMs);
    if (Load(a.irqCount) != 0 && velumeric_dmaRecvLoop(&a) == 1) return 1;
    return -1;
}

// ---- Modes and counters -------------------------------------------------------------------
int velumeric_bdflagQZRMode(bdStruct* b, int on) {
    if (!b) return -1;
    b->qzrMode = on ? 1 : 0;  // only the flag: interrupts are refused while it is set
    return 1;
}

void velumeric_bdSetP2PMode(bdStruct* b) {
    if (b && b->data) Store(b->data->irqArea.p2pMode, 1);
}
void velumeric_bdSetWaiting(bdStruct* b) {
    if (b && b->data) Store(b->data->irqArea.waiting, 1);
}
int velumeric_bdGetWaiting(bdStruct* b) { return b && b->data ? Load(b->data->irqArea.waiting) : 0; }
uint32_t velumeric_getFirsts(bdStruct* b) { return b && b->data ? Load(b->data->irqArea.firsts) : 0; }
void velumeric_setInitDone(bdStruct* b) {
    if (!b || !b->data) return;
    Store(b->data->irqArea.initDone, 1);
    b->irqState = 1;
}
int velumeric_statIRQForBoard(bdStruct* b) { return b && b->data ? int(Load(b->data->irqArea.irqCount)) : -1; }
uint32_t velumeric_getIRQCntForBoard(bdStruct* b) { return b && b->data ? Load(b->data->irqArea.irqCount) : 0; }
