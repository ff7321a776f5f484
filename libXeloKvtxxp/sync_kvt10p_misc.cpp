// The KVT card as the model's time base: set-up, close, the wait-for-timer
// callback with the overrun rule, the pause and execute-I/O callbacks and the
// interrupt manager.
//
// A late step (an interrupt came before the step was done, or the step runs
// on a later card period than the one after its predecessor's) is one
// overrun; the periods it lost are counted beside it, in XeloNbStepsLost, as
// the operating-system clock's wait counts them. They are told by the
// clock: the handler stamps each interrupt, and the periods between the
// interrupt the previous step ran on and this step's, rounded to whole card
// periods, less one, are lost (interrupts the processor took late come
// folded into one, as on the card's line).
//
// Bounds beyond the plain algorithm: every wait for the card's interrupt runs
// under a kernel time-out of XeloSyncOsWaitBoundNs() (max(1 s, 10 steps), as
// the operating-system clock's); an expiry ends the callback and sets error
// status 33 once, so that a card that stopped ends the run instead of
// hanging it. An ISA card gets its shared block as a PCI card does and its
// interrupt line from the block's IRQ choice.
#include "sync_kvt10p_misc.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "Am9513.h"
#include "KVT_List.h"
#include "XeloGlobals.h"
#include "XeloIO.h"
#include "XeloPrint.h"
#include "XeloSyncOs.h"
#include "kvt10plib.h"
#include "plat/kernel.h"
#include "plat/ports.h"

#define TAG_FILE "sync_kvt10p_misc"

const int32_t INTERRUPT_CHOICE[INTERRUPT_CHOICES] = {0, 3, 5, 6, 7, 9};
double XeloKvtCalculationStep = 0.0;
double KvtLastPause = 0.0;
uint32_t nb_irq_expected = 0;
int32_t FirstTime = 1;
DsSyncKvtXp* pDsSyncKvtXp = nullptr;
VeIrqShmem kvtSharedInfoAdd{};

namespace {

constexpr uint16_t kParallelPort = 0x378;
constexpr uint8_t kLateStepMarker = 0x0C;
constexpr const char* kSource = "\"SYNC_KVT10P\"";

double calcCurrentStep = 0.0;  // the step the block applied last
bool gAttached = false;        // the interrupt is attached (by the self-test or the waiting thread)
bool gCardOwned = false;       // this start reserved counters 4 and 5 of the card
bool gTimeoutReported = false;
uint64_t gStepStampNs = 0;     // the interrupt the previous step ran on; 0 after a resynchronisation

uint32_t Count() { return std::atomic_ref<uint32_t>(pDsSyncKvtXp->count).load(std::memory_order_acquire); }
uint8_t EventFlag() { return std::atomic_ref<uint8_t>(pDsSyncKvtXp->eventFlag).load(std::memory_order_acquire); }
void SetEventFlag(uint8_t v) { std::atomic_ref<uint8_t>(pDsSyncKvtXp->eventFlag).store(v, std::memory_order_release); }
void SetCount(uint32_t v) { std::atomic_ref<uint32_t>(pDsSyncKvtXp->count).store(v, std::memory_order_release); }

void Request(int32_t command) {
    if (pDsSyncKvtXp == nullptr) return;
    VeSyncKvtXpIRQRequest r{command, 0};
    VeSyncKvtXpIRQManager(&pDsSyncKvtXp->board_dev, &r);
}

// One interrupt wait under the kernel time-out. After a failed wait of the
// same callback (*failed) it fails at once, so that one callback lasts one
// bound at most. 0, or -1 with *failed set; a time-out is reported once.
int WaitEvent(bool* failed) {
    if (*failed) return -1;
    *failed = true;
    const uint64_t bound = gAttached ? XeloSyncOsWaitBoundNs() : 0;
    TimerTimeout(CLOCK_MONOTONIC, NTO_TIMEOUT_INTR, nullptr, &bound, nullptr);
    if (InterruptWait(0, nullptr) == 0) {
        *failed = false;
        return 0;
    }
    if (errno == ETIMEDOUT && !gTimeoutReported) {
        gTimeoutReported = true;
        XELO_ERR("VeSyncKVTXP icon: no interrupt from the KVT card within %.3f s.", double(bound) / 1e9);
        XeloSetErrorStatus(33, kSource);
    }
    return -1;
}

// The overrun rule for one late step.
void CountOverrun(void) {
    const double step = XeloStepNumber();
    if (!(step - KvtLastPause > double(XeloStatusDecimation) * 10.0)) return;
    XeloLastOverrunStep = step;
    if (XeloNbOverrun == INT32_MAX) return;
    if (XeloStopOnOverrun > 0) {
        if (Overrun != nullptr && XeloNbOverrun >= 0 && XeloNbOverrun < XeloOverrunCapacity)
            Overrun[XeloNbOverrun] = OverrunRecord{step, 0, 0};
        XeloNbOverrun++;
        if (XeloNbOverrun == XeloStopOnOverrun) {
            XELO_ERR("Aborting real-time simulation.");
            XeloSetErrorStatus(20, kSource);
        }
    } else {
        XeloNbOverrun++;
    }
}

uint64_t StampNs() { return std::atomic_ref<uint64_t>(pDsSyncKvtXp->stampNs).load(std::memory_order_relaxed); }

// The card periods from the interrupt the previous step ran on to stamp,
// rounded (the handler runs a little after each terminal count); 0 without
// a previous step or a step.
uint64_t PeriodsSinceStep(uint64_t stamp) {
    const double step = calcCurrentStep > 0.0 ? calcCurrentStep : XeloCalculationStep;
    if (gStepStampNs == 0 || stamp <= gStepStampNs || !(step > 0.0)) return 0;
    return uint64_t(std::llround(double(stamp - gStepStampNs) / (step * 1e9)));
}

inline uint8_t Hi(uint32_t v) { return uint8_t(v >> 8); }
inline uint8_t Lo(uint32_t v) { return uint8_t(v); }

uint32_t Limit(double ticks) {
    if (!(ticks >= 3.0)) return 3;  // also a step that is not a number
    if (ticks > 65535.0) return 65535;
    return uint32_t(ticks);
}

}  // namespace

int XeloKvtInactive(void) { return (XeloSyncOS == 1 || XeloSimulationMode != 0) ? 1 : 0; }

double XeloKvtCurrentStep(void) { return calcCurrentStep; }

int XeloInitKvt10pSync(SyncKvt10pData* work) {
    if (XeloKvtInactive()) return 0;
    if (work == nullptr) return -1;
    VeInitIOAccess();
    gCardOwned = false;
    const int32_t index = work->base;
    if (work->bus == 2 && VeInitPciFunc() != 0) return -1;
    if (kvtSharedInfoAdd.virtAddr == nullptr) {
        kvtSharedInfoAdd.size = sizeof(DsSyncKvtXp);
        if (VeIrqAllocShmem(&kvtSharedInfoAdd) != 0) {
            XELO_ERR("VeSyncKVTXP icon: Error allocating shared memory");
            return -1;
        }
    }
    pDsSyncKvtXp = static_cast<DsSyncKvtXp*>(kvtSharedInfoAdd.virtAddr);
    memset(pDsSyncKvtXp, 0, sizeof *pDsSyncKvtXp);
    if (work->bus == 2) {
        const uint32_t base = XeloLocateKvtXpPCI(work->cardType, index);
        if (base == 0) {
            XELO_ERR("VeSyncKVTXP icon: Unable to locate PCI KvtXp card");
            return -1;
        }
        work->base = int32_t(base);
        work->irq = XeloFindPCIKvtXpIRQ(work->cardType, index);
        VeInitPortAccess(work->base, KVT_PORTS);
        pDsSyncKvtXp->board_dev.deviceId = XeloKvtXpDeviceId(work->cardType);
        RegisterIrqBoard(pDsSyncKvtXp->board_dev.deviceId, KVT_VENDOR_ID, work->irq, index, "KVTxxp Timer");
    } else {
        VeInitPortAccess(work->base, KVT_PORTS);
        if (VerifyKvtXpISA(uint16_t(work->base)) != 0) {
            XELO_ERR("VeSyncKVTXP icon: Unable to locate ISA KvtXp card");
            XeloSetErrorStatus(3, "ICON_NAME");
            return -1;
        }
    }
    const uint16_t base = uint16_t(work->base);
    for (int8_t counter = 4; counter <= 5; counter++) {
        const int r = Counter9513Used(base, 1, counter);
        if (r == -1) {
            XELO_ERR("VeKVTXP SYNC icon: Unable to allocate memory");
            return -1;
        }
        if (r != 0) {
            XELO_ERR("VeKVTXP SYNC icon: Counter %d Chip %d already used", int(counter), 1);
            return -1;
        }
    }
    gCardOwned = true;
    ResetKvtXpCard(base, work->cardType);
    nb_irq_expected = 0;
    pDsSyncKvtXp->count = 0;
    pDsSyncKvtXp->base = work->base;
    pDsSyncKvtXp->busCode = work->bus - 1;
    pDsSyncKvtXp->irq = work->irq;
    pDsSyncKvtXp->interruptId = work->irq;
    pDsSyncKvtXp->board_dev.vendorId = KVT_VENDOR_ID;
    pDsSyncKvtXp->board_dev.index = uint8_t(index);
    pDsSyncKvtXp->board_dev.barNum = KVT_PCI_BAR;
    if (!VePciFindDevice(&pDsSyncKvtXp->board_dev))
        XELO_ERR("VeSyncKVTXP icon: Error Finding PCI device from VePciFindDevice( &pDsSyncKvtXp->board_dev ) ");

    if (init_kvt10p(base, work->irq, work->bus) == -1) return 1;

    uint8_t source = AM9513_SRC_F1;
    if (work->timeBase == 3) {
        work->timeBase = 2;
        work->tickSelector = 1;
        source = 4;  // the chip's SRC4 input
        work->tick = work->extFrequency > 0.0 ? 1.0 / work->extFrequency : 0.0;
    } else {
        work->tickSelector = work->timeBase == 2 ? 2 : 1;
        work->timeBase = 1;
        work->tick = work->tickSelector == 2 ? 5e-7 : 1e-6;
    }
    XeloKvtCalculationStep = XeloCalculationStep;
    if (work->precision == 0) {
        XELO_INFO(2, "VeSync KvtXp icon running in high precision mode");
        set_mode_reg(base, 5, source, 0x21);
        work->minStep = 10.0 * work->tick;
        work->maxStep = 65535.0 * work->tick;
        const uint32_t load = work->tick > 0.0 ? Limit(XeloCalculationStep / work->tick) : 65535;
        set_load_reg(base, 5, Hi(load), Lo(load));
    } else {
        XELO_INFO(2, "VeSync KvtXp icon running in low precision mode");
        set_mode_reg(base, 4, source, 0x21);
        set_mode_reg(base, 5, 0x00, 0x21);
        work->minStep = 10.0 * work->tick;
        work->maxStep = 4294836225.0 * work->tick;
        arm_ctr(base, 4);
        arm_ctr(base, 5);
        set_load_reg(base, 4, 0x00, 0xFF);
        set_load_reg(base, 5, 0x00, 0xFF);
        load_ctr(base, 4);
    }
    load_ctr(base, 5);
    pDsSyncKvtXp->pauseFlag = 1;
    FirstTime = 1;
    gTimeoutReported = false;
    gStepStampNs = 0;
    if (Register_CB_WaitForTimer(work, WaitForTimer) != 0) return 1;
    if (Register_CB_Pause(work, Pause_timer) != 0) return 1;
    work->lastStep = 0.0;
    SetCount(0);
    nb_irq_expected = 0;
    SetEventFlag(0);
    Register_CB_ExecuteIO(work, CB_ExecuteIO_synckvt10p);
    return 0;
}

void XeloCloseKvt10pSync(SyncKvt10pData* work) {
    if (XeloKvtInactive()) return;
    if (gCardOwned && work != nullptr) close_kvt10p(uint16_t(work->base));
    gCardOwned = false;
    if (gAttached && pDsSyncKvtXp != nullptr) VeSyncKvtXpDetachInterrupt(pDsSyncKvtXp->irq);
    VeIrqFreeShmem(&kvtSharedInfoAdd);
    pDsSyncKvtXp = nullptr;
    FirstTime = 1;
}

void sync_kvt10p_loop(SyncKvt10pData* work) {
    if (XeloKvtInactive() || work == nullptr) return;
    double s = XeloCalculationStep;
    if (s == work->lastStep) return;
    if (s < work->minStep) {
        XELO_WARN("Sampling time < min : Setting Sampling time to %f.", work->minStep);
        s = work->minStep;
    } else if (s > work->maxStep) {
        XELO_WARN("Sampling time > max : Setting Sampling time to %f.", work->maxStep);
        s = work->maxStep;
    }
    calcCurrentStep = s;
    const uint16_t base = uint16_t(work->base);
    if (work->tick > 0.0) {
        if (work->precision == 1) {
            const uint32_t r = Limit(s / (work->tick * 65535.0));
            const uint32_t t = Limit(s / (double(r) * work->tick));
            set_load_reg(base, 4, Hi(r), Lo(r));
            set_load_reg(base, 5, Hi(t), Lo(t));
        } else {
            const uint32_t t = Limit(s / work->tick);
            set_load_reg(base, 5, Hi(t), Lo(t));
        }
    }
    XELO_INFO(2, "[%.f] Sampling time changed: %.6f sec.", XeloStepNumber(), s);
    work->lastStep = XeloCalculationStep;
}

uint64_t WaitForTimer(void* userValue) {
    SyncKvt10pData* work = static_cast<SyncKvt10pData*>(userValue);
    if (pDsSyncKvtXp == nullptr || work == nullptr) return 1;
    if (FirstTime) {
        // The interrupt event reaches the attaching thread: attach in the one that waits.
        VeInitIOAccess();
        VeNtoMedia* event = nullptr;
        if (VeSyncKvtXpAttachInterrupt(pDsSyncKvtXp->irq, nullptr, &event) != 0) {
            // the waits would fail at once and the steps run unpaced: stop the run
            XELO_ERR("VeSyncKVTXP icon: unable to attach interrupt %d", int(pDsSyncKvtXp->irq));
            XeloSetErrorStatus(2, kSource);
        }
        arm_ctr(uint16_t(work->base), 5);
        Request(KVT_IRQ_MASK);
        FirstTime = 0;
    }
    bool failed = false;
    if (pDsSyncKvtXp->pauseFlag) {
        pDsSyncKvtXp->pauseFlag = 0;
        XELO_INFO(2, "%d proxy accumulated during PAUSE", int(Count() - nb_irq_expected));
        Request(KVT_IRQ_UNMASK);
        WaitEvent(&failed);
        nb_irq_expected = 0;
        SetCount(0);
        gStepStampNs = StampNs();  // the periods start at the interrupt just taken
        XELO_INFO(2, "Synchronization done");
    }
    const uint32_t count = Count();
    const bool late = count > nb_irq_expected;
    if (late) {
        if (timing_outp) out8(kParallelPort, kLateStepMarker);
        if (XeloLastOverrunStep == XeloStepNumber() - 1.0 || count - nb_irq_expected >= 2) {
            // one pending interrupt: the loop catches up. The count is read
            // after the wait, so that the interrupt it took is accounted for
            // when it came after the read above (or was not pending at all).
            WaitEvent(&failed);
            nb_irq_expected = Count();
        }
    }
    while (WaitEvent(&failed) == 0 && EventFlag() == 0) {
    }
    SetEventFlag(0);
    nb_irq_expected++;
    // the late-step rule: one overrun for a late step, the periods it lost beside it
    const uint64_t stamp = StampNs();
    const uint64_t periods = PeriodsSinceStep(stamp);
    if (periods > 1) XeloNbStepsLost.fetch_add(int64_t(periods - 1), std::memory_order_relaxed);
    if (late || periods > 1) CountOverrun();
    if (stamp != 0) gStepStampNs = stamp;
    return failed ? 1 : 0;
}

void Pause_timer(void*) {
    if (pDsSyncKvtXp == nullptr) return;
    if (gAttached) Request(KVT_IRQ_MASK);
    pDsSyncKvtXp->pauseFlag = 1;
    KvtLastPause = XeloStepNumber();
}

void CB_ExecuteIO_synckvt10p(void*) { XeloKvtCalculationStep = calcCurrentStep; }

void VeSyncKvtXpIRQManager(VePciDevice* board_dev, VeSyncKvtXpIRQRequest* request) {
    if (request == nullptr) return;
    request->result = 0;
    DsSyncKvtXp* ds = pDsSyncKvtXp;
    if (ds == nullptr || board_dev == nullptr) return;
    // The line: the PCI card's (found at start, as board_dev holds it) or the ISA card's choice.
    const int line = ds->irq;
    switch (request->command) {
        case KVT_IRQ_ATTACH: {
            ve_nto_media_init(&ds->event);
            const int id = InterruptAttach(line, ve_sync_kvtxp_handler, ds, int(sizeof *ds), NTO_INTR_FLAGS_TRK_MSK);
            if (id >= 0) {
                ds->interruptId = id;
                gAttached = true;
                request->result = 1;
            }
            break;
        }
        case KVT_IRQ_DETACH:
            if (gAttached) {
                if (InterruptDetach(ds->interruptId) == 0) {
                    request->result = 1;
                } else {
                    XELO_ERR("VeSyncKVTXP icon: unable to detach interrupt %d", line);
                }
                gAttached = false;
            }
            break;
        case KVT_IRQ_MASK:
            if (gAttached && InterruptMask(line, ds->interruptId) != -1) request->result = 1;
            break;
        case KVT_IRQ_UNMASK:
            if (gAttached && InterruptUnmask(line, ds->interruptId) != -1) request->result = 1;
            break;
        default:
            break;
    }
}

int VeSyncKvtXpAttachInterrupt(int32_t irq, void* data, VeNtoMedia** event) {
    (void)irq;
    (void)data;
    if (pDsSyncKvtXp == nullptr) return -1;
    VeSyncKvtXpIRQRequest r{KVT_IRQ_ATTACH, 0};
    VeSyncKvtXpIRQManager(&pDsSyncKvtXp->board_dev, &r);
    if (r.result != 1) return -1;
    if (event) *event = &pDsSyncKvtXp->event;
    return 0;
}

int VeSyncKvtXpDetachInterrupt(int32_t irq) {
    (void)irq;
    if (pDsSyncKvtXp == nullptr) return -1;
    VeSyncKvtXpIRQRequest r{KVT_IRQ_DETACH, 0};
    VeSyncKvtXpIRQManager(&pDsSyncKvtXp->board_dev, &r);
    pDsSyncKvtXp->interruptId = 0;
    return r.result == 1 ? 0 : -1;
}
