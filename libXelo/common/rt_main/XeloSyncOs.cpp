// Operating-system clock pacing: sets the clock period so that a whole number
// of IRQ 0 ticks makes one step, counts the ticks in the interrupt handler and
// wakes the step loop once per step, or busy-waits on the time-stamp counter.
// Late steps are counted as overruns under the rule the step loop shares.
//
// A late step is one overrun, and the steps it lost are counted beside it.
// The handler keeps the grid of step deadlines (the tick source's deadlines,
// a whole number of ticks a step, periods it woke too late to raise
// included). A step's own deadline is the one after its predecessor's; it is
// late when its wait began at or after that deadline (it ran late, at once)
// or when it runs on a later deadline than its own (a stall, a dropped
// backlog): one overrun, whatever the deadlines passed. The deadlines from
// its own up to the one it runs on are its lost steps, counted in
// XeloNbStepsLost (the grace after a pause spares the overrun, not that
// count). The step events and nb_irq_expected decide, as the algorithm has
// them, whether a late step runs at once or drops its backlog, with the
// backlog a clock interrupt that is never late would have raised: the
// deadlines passed since the previous step's, when the tick source has not
// raised them yet (it woke late, or it waits for this thread's processor, on
// which it runs); a dropped backlog waits for a step event of a deadline
// after the wait began. They do not count, so a tick that lands between the
// wait that drops the backlog and the read of the event count changes
// nothing. A wait that begins at or past the next step's deadline is late
// even while that step's tick is not raised yet, as it would be under a
// clock interrupt that is never late. The polling wait keeps absolute
// deadlines (each step's deadline is the previous one plus the step), sleeps
// on the clock until XELO_PACING_SPIN_US before the deadline and spins only
// that last part (the tick source does the same before each tick); a step
// that wakes too late for its deadline runs on the grid's latest one, late,
// with the periods between lost, so lateness is caught up or counted, never
// turned into drift.
//
// Bounds beyond the plain algorithm: every wait for the clock interrupt runs
// under a kernel time-out of XeloSyncOsWaitBoundNs() (max(1 s, 10 steps)); an
// expiry is a failed wait, reported once through error status 33 ("Timeout
// expired", source "OS_synchronization"), after a second look of two clock
// periods (a program stopped longer than the bound goes on). A failed attach
// of IRQ 0 sets error status 2 ("sync_qnx_loop") besides its message, so that
// the step loop stops instead of free-running, and the waits fail at once (an
// immediate time-out).
#include "XeloSyncOs.h"

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "XeloDataServices.h"
#include "XeloGlobals.h"
#include "XeloIO.h"
#include "XeloIOUtil.h"
#include "XeloPrint.h"
#include "plat/clock.h"
#include "plat/irq.h"
#include "plat/kernel.h"
#include "plat/ports.h"

SyncOsDescr* sync_OS_ld = nullptr;
XeloSyncOsBlock dsSyncOS{};
std::atomic<int32_t> sync_qnx_clk_res_factor{1};
double OSLastPause = 0.0;
VeNtoMedia SyncQnxMedia{};
VeNtoMedia* SyncQnxMediaP = nullptr;
int32_t SyncQnxInterruptId = -1;

namespace {

// File-local: the timer card's pacing keeps values of the same names.
uint32_t nb_irq_expected = 0;  // step events consumed since the last resync
uint64_t gStepSlot = 0;        // grid deadline (ns) the last interrupt wait's step ran on; 0 after a resync
int32_t FirstTime = 1;         // the first wait does the one-time set-up
uint64_t startTime = 0;        // deadline on the time-stamp counter at which the current step began (polling)
uint64_t gWaitBegan = 0;       // the clock when the last wait began
bool gPolling = false;         // the polling wait is the one registered
int64_t gSpinUs = XELO_PACING_SPIN_US_DEFAULT;  // the polling wait's spin before each deadline

bool gTimeoutReported = false;  // the wait time-out is reported once per set-up

constexpr const char* kTag = "XeloSyncOs";
constexpr uint16_t kParallelPort = 0x378;
constexpr uint8_t kLateStepMarker = 0x0C;
// Clock resolutions tried for a step, in microseconds, in this order.
constexpr int32_t kResolutions[] = {55000, 50000, 25000, 10000, 5000, 2000, 1000, 500};

// Prints at the given level with the file tag below level 4.
__attribute__((format(printf, 3, 4))) void Say(int level, const char* prefix, const char* format, ...) {
    if (global_print_level > level) return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    XeloPrintDebug(prefix, global_print_level <= 3 ? kTag : "", "%s", text);
}

// The three lines of a step the clock cannot make.
void SayStepRefused(bool noFactor) {
    Say(4, XELO_PREFIX_ERROR, noFactor ? "Could not set the Step size to %.6f. Could not find clock factor"
                                       : "Could not set the Step size to %.6f",
        XeloCalculationStep);
    Say(4, XELO_PREFIX_INFO, "Step size must be a factor of 500 us in Software synchronized mode");
    Say(4, XELO_PREFIX_INFO, "Use Hardware synchronized mode or adjust the Step size of the model\n");
}

// The overrun rule, for one late step at the current step number: nothing
// in the first ten status periods after a pause; counted, and logged while
// the log has room; error status 20 when the count reaches the limit (once:
// the first error wins).
void CountOverrun(void) {
    const double step = XeloStepNumber();
    if (!(step - OSLastPause > 10.0 * double(XeloStatusDecimation))) return;
    XeloLastOverrunStep = step;
    if (XeloNbOverrun == INT32_MAX) return;
    if (XeloStopOnOverrun > 0 && Overrun != nullptr && XeloNbOverrun >= 0 && XeloNbOverrun < XeloOverrunCapacity)
        Overrun[XeloNbOverrun] = OverrunRecord{step, 0, 0};
    XeloNbOverrun++;
    if (XeloStopOnOverrun > 0 && XeloNbOverrun == XeloStopOnOverrun) {
        Say(4, XELO_PREFIX_ERROR, "Aborting real-time simulation.");
        XeloSetErrorStatus(20, "OS_synchronization");
    }
}

// A step's late-step rule: one overrun when late, its lost steps beside it.
void CountLateStep(bool late, uint64_t lost) {
    if (lost > 0) XeloNbStepsLost.fetch_add(int64_t(lost), std::memory_order_relaxed);
    if (late) CountOverrun();
}

// One wait for an interrupt event under the kernel time-out: the bound, or
// an immediate one when no interrupt is attached (the wait then fails at
// once). A wait that times out takes a second look of two clock periods: a
// program stopped (held off) longer than the bound finds its wait expired
// when it goes on, before its tick source, held off with it, has raised the
// tick it owes. After a failed wait of the same callback (*failed) it fails
// at once, so that one callback lasts one bound and that look at most. 0, or
// -1 with *failed set when the wait failed; a time-out is reported once.
int WaitForEvent(bool* failed) {
    if (*failed) return -1;
    *failed = true;
    const bool attached = SyncQnxInterruptId >= 0;
    const uint64_t bound = attached ? XeloSyncOsWaitBoundNs() : 0;
    TimerTimeout(CLOCK_MONOTONIC, NTO_TIMEOUT_INTR, nullptr, &bound, nullptr);
    int r = InterruptWait(0, nullptr);
    if (r != 0 && attached && errno == ETIMEDOUT) {
        nto_clockperiod period{0, 0};
        ClockPeriod(CLOCK_REALTIME, nullptr, &period, 0);
        const uint64_t look = 2u * uint64_t(period.nsec);
        TimerTimeout(CLOCK_MONOTONIC, NTO_TIMEOUT_INTR, nullptr, &look, nullptr);
        r = InterruptWait(0, nullptr);
    }
    if (r == 0) {
        *failed = false;
        return 0;
    }
    if (attached && errno == ETIMEDOUT && !gTimeoutReported) {
        gTimeoutReported = true;
        Say(4, XELO_PREFIX_ERROR, "Sync_QNX: no clock interrupt within %.3f s.", double(bound) / 1e9);
        XeloSetErrorStatus(33, "OS_synchronization");
    }
    return -1;
}

// The step deadlines' period: ticks per step times the clock period.
uint64_t StepPeriodNs(void) {
    nto_clockperiod period{0, 0};
    ClockPeriod(CLOCK_REALTIME, nullptr, &period, 0);
    const int32_t f = sync_qnx_clk_res_factor.load(std::memory_order_acquire);
    return uint64_t(f > 0 ? f : 1) * uint64_t(period.nsec);
}

// The latest deadline of the handler's step grid passed at now, due being
// the handler's next deadline read before now; 0 before the first step event.
uint64_t StepSlotAt(uint64_t due, uint64_t now, uint64_t period) {
    if (due == 0 || period == 0 || due < period) return 0;
    const uint64_t raised = due - period;
    return now > raised ? raised + (now - raised) / period * period : raised;
}

// The latest deadline that the clock has passed (the one a step that starts
// now runs on); 0 before the first step event.
uint64_t StepSlotNs(uint64_t period) {
    const uint64_t due = dsSyncOS.nextDeadline.load(std::memory_order_acquire);  // before the clock: never ahead of it
    return StepSlotAt(due, PlatNowNs(), period);
}

// The step deadlines passed since the previous step's up to slot: the step
// events a clock interrupt that is never late would have raised for them.
uint64_t DeadlinesSinceStep(uint64_t slot, uint64_t period) {
    if (gStepSlot == 0 || slot <= gStepSlot || period == 0) return 0;
    return (slot - gStepSlot + period / 2) / period;  // rounded: the grid moves when the step changes
}

// The late-step rule of a step whose wait began at entry and that runs on
// the grid deadline slot (its own is the one after the previous step's):
// late when it runs on a later deadline than its own or began its wait at or
// after it; *lost gets the deadlines from its own up to slot. A step on its
// predecessor's deadline (it caught up at once) is neither.
bool LateStepOf(uint64_t entry, uint64_t slot, uint64_t period, uint64_t* lost) {
    *lost = 0;
    if (gStepSlot == 0 || slot == 0 || slot < gStepSlot || period == 0) return false;
    const uint64_t passed = DeadlinesSinceStep(slot, period);  // 1: the step runs on its own deadline
    if (passed == 0) return false;
    *lost = passed - 1;
    return passed > 1 || entry >= slot;
}

void StampMonitoring(uint64_t stamp) {
    if (G_MONITORING_ON) std::atomic_ref<uint64_t>(mon_sync_hdl_start).store(stamp, std::memory_order_release);
}

// The spin from XELO_PACING_SPIN_US (whole microseconds, 0 to 1000000);
// anything else keeps the default with a warning.
int64_t ReadSpinUs(void) {
    const char* v = getenv("XELO_PACING_SPIN_US");
    if (v == nullptr || *v == '\0') return XELO_PACING_SPIN_US_DEFAULT;
    char* end = nullptr;
    errno = 0;
    const long long us = strtoll(v, &end, 10);
    if (errno != 0 || *end != '\0' || us < 0 || us > 1000000) {
        Say(4, XELO_PREFIX_WARNING, "XELO_PACING_SPIN_US=%s is not 0 to 1000000 us: %d us is used", v,
            int(XELO_PACING_SPIN_US_DEFAULT));
        return XELO_PACING_SPIN_US_DEFAULT;
    }
    return us;
}

}  // namespace

int64_t XeloSyncOsSpinUs(void) { return gSpinUs; }

uint64_t XeloSyncOsDeadlineNs(void) { return gPolling ? startTime : gStepSlot; }

uint64_t XeloSyncOsWaitBeganNs(void) { return gWaitBegan; }

uint64_t XeloSyncOsWaitBoundNs(void) {
    const double minimum = double(XELO_SYNC_OS_WAIT_MIN_MS) * 1e6;
    double bound = double(XELO_SYNC_OS_WAIT_STEPS) * XeloCalculationStep * 1e9;
    if (!(bound > minimum)) bound = minimum;  // also a step that is not a number
    if (bound > 3600e9) bound = 3600e9;       // an hour at most: the count stays in 64 bits
    return uint64_t(bound);
}

int XeloInit_sync_OS(SyncOsDescr* descr) {
    if (descr == nullptr) return 1;
    nb_irq_expected = 0;
    dsSyncOS.stepEvents.store(0, std::memory_order_relaxed);
    dsSyncOS.tickCount.store(0, std::memory_order_relaxed);
    dsSyncOS.eventRaised.store(0, std::memory_order_relaxed);
    dsSyncOS.nextDeadline.store(0, std::memory_order_relaxed);
    gStepSlot = 0;
    dsSyncOS.resyncFlag.store(1, std::memory_order_relaxed);
    dsSyncOS.pausedFlag.store(1, std::memory_order_release);
    gTimeoutReported = false;
    gSpinUs = ReadSpinUs();
    gPolling = descr->pollingFlag != 0;
    PlatTickSetSpinNs(descr->pollingFlag ? 0 : uint64_t(gSpinUs) * 1000u);
    if (descr->pollingFlag) {
        Register_CB_WaitForTimer(descr, CB_WaitForTimer_sync_Polling);
        Say(1, XELO_PREFIX_INFO, "Registered CB_WaitForTimer_sync_Polling");
    } else {
        Register_CB_WaitForTimer(descr, CB_WaitForTimer_sync_OS);
    }
    const int r = Register_CB_Pause(descr, CB_Pause_sync_OS);
    descr->lastProgrammedStep = 0.0;
    return r;
}

void XeloSetSyncOS(SyncOsDescr* descr) {
    if (descr == nullptr) return;
    const int32_t s = XeloCalculationStep_us;
    if (double(s) == descr->lastProgrammedStep) return;

    bool failed = false;
    int32_t resolution = 500;
    int32_t factor = 1;
    if (descr->pollingFlag) {
        resolution = s;
    } else if (s < 500) {
        SayStepRefused(false);
        failed = true;
    } else {
        int32_t best = -1;
        for (int32_t r : kResolutions) {
            if (s % r == 0) {
                best = r;
                break;
            }
        }
        if (best < 0) {
            best = kResolutions[0];
            for (int32_t r : kResolutions)
                if (s % r < s % best) best = r;
            SayStepRefused(true);
            failed = true;
        }
        resolution = best;
        factor = s / best;
    }
    assert(factor >= 1);
    descr->clockResolution = resolution;
    sync_qnx_clk_res_factor.store(factor, std::memory_order_release);
    Say(2, XELO_PREFIX_INFO, "clk_res = %d us", resolution);
    Say(2, XELO_PREFIX_INFO, "clk_res_factor = %d", factor);

    if (failed) {
        if (XeloStepNumber() < 1.5) XeloSetErrorStatus(2, "sync_qnx_loop");
    } else if (!descr->pollingFlag) {
        const nto_clockperiod period{uint32_t(resolution) * 1000u, 0};
        nto_clockperiod previous{0, 0};
        ClockPeriod(CLOCK_REALTIME, &period, &previous, 0);
        Say(2, XELO_PREFIX_INFO, "[%.f] Step size changed: %.6f sec.", XeloStepNumber(),
            double(resolution) * double(factor) / 1e6);
        Say(2, XELO_PREFIX_INFO, "get_res = %f", double(previous.nsec));
    }
    descr->setupDone = 1;
    descr->lastProgrammedStep = double(s);
}

void XeloClose_sync_OS(SyncOsDescr* descr) {
    if (descr == nullptr) return;
    if (!descr->pollingFlag && SyncQnxInterruptId >= 0) {
        VeSyncQNXDetachInterrupt(SyncQnxInterruptId);
        SyncQnxInterruptId = -1;
    }
    PlatTickSetSpinNs(0);
    FirstTime = 1;  // nothing attached any more: a later wait starts over
}

void CB_Pause_sync_OS(void*) {
    dsSyncOS.pausedFlag.store(1, std::memory_order_release);
    dsSyncOS.resyncFlag.store(1, std::memory_order_release);
    OSLastPause = XeloStepNumber();
}

uint64_t CB_WaitForTimer_sync_OS(void*) {
    uint64_t entry = gWaitBegan = PlatNowNs();
    if (FirstTime) {
        VeInitIOAccess();
        SyncQnxInterruptId = VeSyncQNXAttachInterrupt(0, &SyncQnxMediaP);
        if (SyncQnxInterruptId < 0) {
            Say(4, XELO_PREFIX_ERROR, "Sync_QNX: Unable to attach interrupt 0.");
            XeloSetErrorStatus(2, "sync_qnx_loop");
        }
        FirstTime = 0;
    }
    bool failed = false;
    const uint64_t period = StepPeriodNs();

    if (dsSyncOS.resyncFlag.load(std::memory_order_acquire)) {
        dsSyncOS.resyncFlag.store(0, std::memory_order_relaxed);
        Say(2, XELO_PREFIX_INFO, "%d proxy accumulated during PAUSE",
            int(dsSyncOS.stepEvents.load(std::memory_order_acquire) - nb_irq_expected));
        dsSyncOS.pausedFlag.store(0, std::memory_order_release);
        WaitForEvent(&failed);
        nb_irq_expected = 0;
        dsSyncOS.stepEvents.store(0, std::memory_order_release);
        gStepSlot = StepSlotNs(period);  // the grid starts at the step event just taken
        entry = gWaitBegan = PlatNowNs();
        Say(2, XELO_PREFIX_INFO, "Synchronization done");
    }

    // A step whose deadline has passed is late even when its tick is not
    // raised yet (the tick source wakes late, the line is masked, or the
    // tick source waits for this thread's processor): the deadline is read
    // before the count, so that a step event raised in between is seen as
    // such. The backlog is what such a clock would have raised: the
    // deadlines passed since the previous step's, when more than the step
    // events show.
    const uint64_t due = dsSyncOS.nextDeadline.load(std::memory_order_acquire);
    const uint32_t events = dsSyncOS.stepEvents.load(std::memory_order_acquire);
    const uint64_t now = PlatNowNs();
    const bool pastDue = events == nb_irq_expected && due != 0 && now >= due;
    if (events > nb_irq_expected || pastDue) {
        if (timing_outp) out8(kParallelPort, kLateStepMarker);
        const uint64_t raisedOwed = events - nb_irq_expected;
        const uint64_t passed = DeadlinesSinceStep(StepSlotAt(due, now, period), period);
        if (XeloStepNumber() - 1.0 == XeloLastOverrunStep || (raisedOwed > passed ? raisedOwed : passed) > 1) {
            // The backlog is dropped: the step waits for a fresh step event,
            // one for a deadline after now, once the handler has raised the
            // deadlines passed by now.
            while (WaitForEvent(&failed) == 0 && dsSyncOS.nextDeadline.load(std::memory_order_acquire) <= now) {
            }
            nb_irq_expected = dsSyncOS.stepEvents.load(std::memory_order_acquire);
        }
    }

    while (WaitForEvent(&failed) == 0 && dsSyncOS.eventRaised.load(std::memory_order_acquire) == 0) {
    }
    dsSyncOS.eventRaised.store(0, std::memory_order_release);
    nb_irq_expected++;
    // the late-step rule: one overrun for a late step, its lost steps beside it
    const uint64_t slot = StepSlotNs(period);
    uint64_t lost = 0;
    const bool late = LateStepOf(entry, slot, period, &lost);
    CountLateStep(late, lost);
    if (slot != 0) gStepSlot = slot;
    return failed ? 1 : 0;
}

uint64_t CB_WaitForTimer_sync_Polling(void*) {
    if (dsSyncOS.resyncFlag.load(std::memory_order_acquire)) {
        if (FirstTime) {
            VeInitIOAccess();
            FirstTime = 0;
        }
        dsSyncOS.resyncFlag.store(0, std::memory_order_relaxed);
        startTime = ClockCycles();
        return 0;
    }
    // The counter runs at cpuSpeedHz; the clock the wait sleeps on is the
    // counter itself (nanoseconds, as the system page gives).
    const double ticks = double(cpuSpeedHz) * XeloCalculationStep;
    if (!(ticks >= 1.0) || ticks > 1e18) return 0;  // no step to pace
    const uint64_t step = uint64_t(ticks);
    const uint64_t own = startTime + step;  // this step's own deadline
    uint64_t deadline = own;                // the one it runs on
    const uint64_t entry = gWaitBegan = ClockCycles();
    uint64_t now = entry;
    if (now >= own) {
        // The previous step ran past this step's deadline.
        const uint64_t passed = (now - own) / step + 1;
        if (passed == 1 && XeloStepNumber() - 1.0 != XeloLastOverrunStep) {
            CountLateStep(true, 0);  // one deadline behind: the step runs late, at once
            startTime = own;
            StampMonitoring(now);
            return 0;
        }
        deadline += passed * step;  // dropped: the step waits for the next deadline of the grid
    }
    const uint64_t spin = uint64_t(gSpinUs) * (uint64_t(cpuSpeedHz) / 1000000u);
    if (deadline - now > spin) {
        const uint64_t wake = deadline - spin;
        while ((now = ClockCycles()) < wake) PlatSleepUntilNs(wake);
    }
    while ((now = ClockCycles()) < deadline) {
    }
    // Woke a period or more late: the step runs on the latest deadline passed, the grid stays.
    if (now - deadline >= step) deadline += (now - deadline) / step * step;
    CountLateStep(entry >= own || deadline > own, (deadline - own) / step);
    startTime = deadline;
    StampMonitoring(now);
    return 0;
}

const nto_sigevent* ve_sync_qnx_handler(void*, int) {
    if (dsSyncOS.pausedFlag.load(std::memory_order_acquire)) return nullptr;
    // this tick and the ones the tick source woke too late to raise
    const uint64_t ticks = uint64_t(dsSyncOS.tickCount.load(std::memory_order_relaxed)) + 1 + PlatTickPeriodsLost();
    const int32_t f = sync_qnx_clk_res_factor.load(std::memory_order_acquire);
    const uint64_t factor = f > 0 ? uint64_t(f) : 1;
    dsSyncOS.tickCount.store(uint32_t(ticks % factor), std::memory_order_relaxed);
    if (ticks < factor) return nullptr;
    // one step event for the latest step deadline passed; the wait counts the ones before it as lost
    dsSyncOS.stepEvents.fetch_add(1, std::memory_order_acq_rel);
    // the next step is due when the ticks left of this one make a step
    nto_clockperiod period{0, 0};
    ClockPeriod(CLOCK_REALTIME, nullptr, &period, 0);
    dsSyncOS.nextDeadline.store(PlatTickLastDeadlineNs() + (factor - ticks % factor) * uint64_t(period.nsec),
                                std::memory_order_release);
    dsSyncOS.eventRaised.store(1, std::memory_order_release);
    if (G_MONITORING_ON) StampMonitoring(ClockCycles());
    return &SyncQnxMedia;
}

void VeSyncQNXIRQManager(VeSyncQNXIRQRequest* request) {
    if (request == nullptr) return;
    switch (request->command) {
        case VE_SYNC_QNX_ATTACH:
            ve_nto_media_init(&SyncQnxMedia);
            request->interruptId =
                InterruptAttach(request->irq, ve_sync_qnx_handler, nullptr, 0, NTO_INTR_FLAGS_TRK_MSK);
            request->event = &SyncQnxMedia;
            request->result = request->interruptId >= 0 ? 1 : 0;
            break;
        case VE_SYNC_QNX_DETACH:
            request->result = InterruptDetach(request->interruptId) == -1 ? 0 : 1;
            break;
        case VE_SYNC_QNX_MASK:
            InterruptMask(request->irq, request->interruptId);
            request->result = 1;
            break;
        case VE_SYNC_QNX_UNMASK:
            InterruptUnmask(request->irq, request->interruptId);
            request->result = 1;
            break;
        default:
            break;
    }
}

int VeSyncQNXAttachInterrupt(int32_t irq, VeNtoMedia** event) {
    VeSyncQNXIRQRequest request{VE_SYNC_QNX_ATTACH, nullptr, 0, irq, -1};
    VeSyncQNXIRQManager(&request);
    if (event != nullptr) *event = request.event;
    return request.result ? request.interruptId : -1;
}

int VeSyncQNXDetachInterrupt(int32_t interruptId) {
    VeSyncQNXIRQRequest request{VE_SYNC_QNX_DETACH, nullptr, 0, 0, interruptId};
    VeSyncQNXIRQManager(&request);
    return request.result ? 0 : -1;
}
