// Virtual IRQ lines, the kernel's interrupt calls and the IRQ 0 tick source.
//
// Interrupt context is one dispatcher thread at the highest FIFO priority the
// process may have: a device model latches a request on its line (as the
// 8259's request register would), the dispatcher runs the line's handlers
// once both the 8259 mask byte and the kernel mask count let it through, and
// an interrupt event a handler returns wakes only the thread that attached it
// (its own futex word). Several requests before delivery count as one.
// The tick source is a FIFO thread sleeping to absolute deadlines on the
// platform clock (clock_nanosleep(TIMER_ABSTIME) on the system clock) that
// raises IRQ 0 once per clock period; it runs while a handler is attached to
// IRQ 0. Deadlines stay on the grid of the first one (next = previous
// deadline + period). A late wake-up raises one request for the latest
// deadline passed and counts the periods before it that passed without a
// request; the IRQ 0 handlers read that count (PlatTickPeriodsLost), so that
// a lost period is seen as such rather than vanishing into one late tick.
// With a spin set (PlatTickSetSpinNs) the thread sleeps until that much
// before each deadline and spins the rest, so that a tick is raised on time
// despite the sleep's wake-up latency. The tick thread runs on the
// processors of the thread whose attach started it (the step thread, which
// waits for IRQ 0), one priority below the highest: waking the waiting
// thread is then a local wake-up, which a virtual machine makes far cheaper
// than one across processors. The price: while a thread of the highest
// priority runs on that processor (a step that overruns), no tick is raised
// there; the tick thread raises it when the processor is free, and the lost
// periods are counted as above. Both threads start on stacks already
// present (PlatOwnThreadStart), so that the first run's attach of IRQ 0
// costs no page fault.
// Hazards: handlers run in the dispatcher (or the tick thread) with the attach
// table locked; they may mask/unmask, read the clock and touch ports
// (interrupt context has I/O privilege), but must not attach, detach or
// block, and must fit in the thread's 256 KiB stack.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "internal.h"
#include "plat/clock.h"
#include "plat/devices.h"
#include "plat/irq.h"
#include "plat/kernel.h"
#include "thread_ctx.h"

namespace {

constexpr int kMaxAttach = 64;

struct Attach {
    bool used;
    int line;
    nto_isr_t handler;   // null for an attached event
    const void* area;
    nto_sigevent event;  // for InterruptAttachEvent
    PlatThreadCtx* owner;
    unsigned flags;
    std::atomic<int> masks;  // masks this attachment holds (tracked)
};

Attach gAttach[kMaxAttach];
std::mutex gAttachLock;  // attach/detach and every dispatch pass

std::atomic<uint64_t> gPending{0};           // latched requests, one bit per line
std::atomic<int> gKernelMask[NTO_IRQ_LINES];  // kernel mask count per line
std::atomic<unsigned long> gDelivered[NTO_IRQ_LINES];
uint32_t gKick = 0;                           // futex word the dispatcher sleeps on
std::once_flag gDispatcherOnce;

// ---- tick source ----
std::atomic<uint32_t> gPeriodNs{1000000};
std::mutex gTickLock;
PlatOwnThread gTick{};
std::atomic<bool> gTickRun{false};
std::atomic<uint64_t> gTickDeadline{0};    // deadline of the last raise
std::atomic<uint64_t> gTickNext{0};        // deadline the tick thread sleeps to; 0 when stopped
std::atomic<uint64_t> gTickSpinNs{0};       // spin before each deadline
std::atomic<uint64_t> gTickWoke{0};         // the tick thread's wake-up for the last raise
std::atomic<uint64_t> gTickRaised{0};       // the last raise: handlers run or request latched
cpu_set_t gTickCpus;                        // the processors of the thread whose attach started it (gTickLock)
bool gTickCpusKnown = false;
std::atomic<uint32_t> gTickLostPending{0};  // periods passed without a request, not yet handed to handlers
uint32_t gTickLostNow = 0;                  // the count handed to the IRQ 0 handlers running now (attach lock)

void SetFifo(int prio_from_max) {
    sched_param sp{};
    int max = sched_get_priority_max(SCHED_FIFO);
    sp.sched_priority = max - prio_from_max;
    // Refused in an unprivileged run: the thread stays at normal priority.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
}

bool LineOpen(int line) {
    if (gKernelMask[line].load(std::memory_order_acquire) > 0) return false;
    if (line < 16 && PlatPicLineMasked(line)) return false;
    return true;
}

// Events a dispatch pass delivers once the attach table is unlocked (the
// tick thread's: a woken thread on its processor preempts it at once).
struct Deferred {
    int n = 0;
    PlatThreadCtx* owner[kMaxAttach];
    nto_sigevent event[kMaxAttach];
};

void Post(PlatThreadCtx* owner, const nto_sigevent& ev) {
    switch (ev.sigev_notify) {
        case NTO_SIGEV_INTR:
            PlatThreadCtxPostIntr(owner);
            break;
        case NTO_SIGEV_PULSE:
            MsgSendPulse(ev.sigev_coid, ev.sigev_priority, ev.sigev_code, ev.sigev_value);
            break;
        default:
            break;
    }
}

void Deliver(Attach& a, const nto_sigevent* ev, Deferred* later) {
    if (!ev) return;
    if (!later) {
        Post(a.owner, *ev);
    } else if (later->n < kMaxAttach) {
        later->owner[later->n] = a.owner;
        later->event[later->n++] = *ev;
    }
}

// later: null to deliver at once, under the lock (the dispatcher).
void DispatchLine(int line, Deferred* later = nullptr) {
    gDelivered[line].fetch_add(1, std::memory_order_relaxed);
    if (line == 0) gTickLostNow = gTickLostPending.exchange(0, std::memory_order_acq_rel);
    for (int i = 0; i < kMaxAttach; i++) {
        Attach& a = gAttach[i];
        if (!a.used || a.line != line) continue;
        if (a.handler) {
            Deliver(a, a.handler(const_cast<void*>(a.area), i), later);
        } else {
            // attached event: the line stays masked until the thread unmasks it
            a.masks.fetch_add(1, std::memory_order_relaxed);
            gKernelMask[line].fetch_add(1, std::memory_order_acq_rel);
            Deliver(a, &a.event, later);
        }
    }
}

void* Dispatcher(void*) {
    PlatRunOnStartCpus();
    SetFifo(0);
    PlatGrantIo();  // interrupt context may touch the ports (a handler reads its card's status)
    for (;;) {
        uint32_t seen = std::atomic_ref<uint32_t>(gKick).load(std::memory_order_acquire);
        uint64_t pend = gPending.load(std::memory_order_acquire);
        bool any = false;
        if (pend) {
            std::lock_guard<std::mutex> g(gAttachLock);
            for (int line = 0; line < NTO_IRQ_LINES; line++) {
                uint64_t bit = uint64_t(1) << line;
                if (!(pend & bit) || !LineOpen(line)) continue;
                gPending.fetch_and(~bit, std::memory_order_acq_rel);
                DispatchLine(line);
                any = true;
            }
        }
        if (!any) PlatFutexWait(&gKick, seen, nullptr, CLOCK_MONOTONIC, false);
    }
}

// The timer's own request: the tick thread is interrupt context for IRQ 0
// and runs the handlers itself when the line is open (one hop less than the
// dispatcher); a masked line latches the request for the dispatcher. The
// events go out after the table is unlocked, so that the thread they wake,
// preempting the tick thread on its processor, never finds the table held.
void RaiseInline(int line) {
    uint64_t bit = uint64_t(1) << line;
    Deferred later;
    bool ran = false;
    {
        std::lock_guard<std::mutex> g(gAttachLock);
        if (LineOpen(line) && !(gPending.load(std::memory_order_acquire) & bit)) {
            gTickRaised.store(PlatNowNs(), std::memory_order_relaxed);
            DispatchLine(line, &later);
            ran = true;
        }
    }
    for (int i = 0; i < later.n; i++) Post(later.owner[i], later.event[i]);
    if (ran) return;
    gTickRaised.store(PlatNowNs(), std::memory_order_relaxed);
    PlatIrqRaise(line);
}

void EnsureDispatcher() {
    std::call_once(gDispatcherOnce, [] {
        PlatEnsureInit();
        PlatOwnThread t{};
        const int err = PlatOwnThreadStart(&t, Dispatcher, nullptr);
        if (err != 0) {
            fprintf(stderr, "platform: cannot start the interrupt dispatcher (errno %d): no interrupt is delivered\n",
                    err);
            return;
        }
        pthread_detach(t.id);  // it serves the process to its end, on a stack never freed
    });
}

void* TickLoop(void*) {
    if (!gTickCpusKnown || sched_setaffinity(0, sizeof gTickCpus, &gTickCpus) != 0) PlatRunOnStartCpus();
    SetFifo(1);
    PlatGrantIo();  // it runs the IRQ 0 handlers: interrupt context
    uint64_t next = gTickNext.load(std::memory_order_acquire);
    while (gTickRun.load(std::memory_order_acquire)) {
        uint64_t now = PlatNowNs();
        if (now < next) {
            const uint64_t spin = gTickSpinNs.load(std::memory_order_relaxed);
            if (next - now > spin) {
                PlatSleepUntilNs(next - spin);
                continue;
            }
            while (now < next && gTickRun.load(std::memory_order_relaxed)) now = PlatNowNs();
            if (now < next) break;
        }
        // Every deadline up to now has passed; one request stands for the
        // latest, the ones before it are lost periods.
        const uint64_t period = gPeriodNs.load(std::memory_order_acquire);
        const uint64_t lost = (now - next) / period;
        const uint64_t raised = next + lost * period;
        if (lost > 0) {
            const uint32_t add = lost > 0xFFFFFFu ? 0xFFFFFFu : uint32_t(lost);
            gTickLostPending.fetch_add(add, std::memory_order_acq_rel);
        }
        gTickWoke.store(now, std::memory_order_relaxed);
        gTickDeadline.store(raised, std::memory_order_release);
        next = raised + period;
        gTickNext.store(next, std::memory_order_release);
        RaiseInline(0);
    }
    return nullptr;
}

// The first deadline is one period from the attach, taken in the attaching
// thread so that it is known when the attach returns. The tick thread runs
// on the attaching thread's processors: the thread that waits for IRQ 0 is
// woken from its own processor.
void TickStartLocked() {
    std::lock_guard<std::mutex> g(gTickLock);
    if (gTickRun.load()) return;
    CPU_ZERO(&gTickCpus);
    gTickCpusKnown = sched_getaffinity(0, sizeof gTickCpus, &gTickCpus) == 0 && CPU_COUNT(&gTickCpus) > 0;
    gTickLostPending.store(0);
    gTickNext.store(PlatNowNs() + gPeriodNs.load(), std::memory_order_release);
    gTickRun.store(true);
    const int err = PlatOwnThreadStart(&gTick, TickLoop, nullptr);
    if (err != 0) {
        gTickRun.store(false);
        gTickNext.store(0, std::memory_order_release);
        fprintf(stderr, "platform: cannot start the IRQ 0 tick source (errno %d): IRQ 0 is never raised\n", err);
    }
}

// Called with gAttachLock released, after a detach found no handler left on IRQ 0.
void TickStop() {
    PlatOwnThread t{};
    {
        std::lock_guard<std::mutex> g(gTickLock);
        if (!gTickRun.load()) return;
        gTickRun.store(false);
        t = gTick;
        gTick = PlatOwnThread{};
    }
    PlatOwnThreadJoin(&t);
    gTickNext.store(0, std::memory_order_release);
}

int AttachCommon(int intr, nto_isr_t handler, const void* area, const nto_sigevent* ev, unsigned flags) {
    if (!PlatThreadHasIo()) {
        errno = EPERM;
        return -1;
    }
    if (intr < 0 || intr >= NTO_IRQ_LINES || (!handler && !ev)) {
        errno = EINVAL;
        return -1;
    }
    EnsureDispatcher();
    int id = -1;
    {
        std::lock_guard<std::mutex> g(gAttachLock);
        for (int i = 0; i < kMaxAttach; i++) {
            if (gAttach[i].used) continue;
            Attach& a = gAttach[i];
            a.line = intr;
            a.handler = handler;
            a.area = area;
            a.event = ev ? *ev : nto_sigevent{};
            a.owner = PlatThreadCtxSelf();
            a.flags = flags;
            a.masks.store(0);
            a.used = true;
            id = i;
            break;
        }
    }
    if (id < 0) {
        errno = EAGAIN;
        return -1;
    }
    if (intr == 0) TickStartLocked();
    return id;
}

}  // namespace

void PlatIrqRaise(int line) {
    if (line < 0 || line >= NTO_IRQ_LINES) return;
    EnsureDispatcher();
    gPending.fetch_or(uint64_t(1) << line, std::memory_order_acq_rel);
    PlatIrqKick();
}

void PlatIrqKick(void) {
    std::atomic_ref<uint32_t>(gKick).fetch_add(1, std::memory_order_acq_rel);
    PlatFutexWake(&gKick, 1, false);
}

unsigned long long PlatTickLastDeadlineNs(void) { return gTickDeadline.load(std::memory_order_acquire); }

unsigned long long PlatTickNextDeadlineNs(void) { return gTickNext.load(std::memory_order_acquire); }

unsigned PlatTickPeriodsLost(void) { return gTickLostNow; }

void PlatTickLastStamps(PlatTickStamps* out) {
    if (!out) return;
    out->deadline = gTickDeadline.load(std::memory_order_acquire);
    out->woke = gTickWoke.load(std::memory_order_relaxed);
    out->raised = gTickRaised.load(std::memory_order_relaxed);
}

void PlatTickSetSpinNs(unsigned long long ns) { gTickSpinNs.store(ns, std::memory_order_relaxed); }

unsigned long PlatIrqDelivered(int line) {
    if (line < 0 || line >= NTO_IRQ_LINES) return 0;
    return gDelivered[line].load(std::memory_order_relaxed);
}

int InterruptAttach(int intr, nto_isr_t handler, const void* area, int size, unsigned flags) {
    (void)size;
    if (!handler) {
        errno = EINVAL;
        return -1;
    }
    return AttachCommon(intr, handler, area, nullptr, flags);
}

int InterruptAttachEvent(int intr, const nto_sigevent* event, unsigned flags) {
    if (!event) {
        errno = EINVAL;
        return -1;
    }
    return AttachCommon(intr, nullptr, nullptr, event, flags);
}

int InterruptDetach(int id) {
    if (id < 0 || id >= kMaxAttach) {
        errno = EINVAL;
        return -1;
    }
    bool reopened = false, stop_tick = false;
    {
        std::lock_guard<std::mutex> g(gAttachLock);  // waits out a dispatch pass
        Attach& a = gAttach[id];
        if (!a.used) {
            errno = EINVAL;
            return -1;
        }
        int line = a.line;
        int held = a.masks.exchange(0);
        if (held > 0 && ((a.flags & NTO_INTR_FLAGS_TRK_MSK) || !a.handler)) {
            gKernelMask[a.line].fetch_sub(held);
            reopened = true;
        }
        a.used = false;
        a.handler = nullptr;
        if (line == 0) {
            stop_tick = true;
            for (auto& o : gAttach)
                if (o.used && o.line == 0) stop_tick = false;
        }
    }
    if (stop_tick) TickStop();
    if (reopened) PlatIrqKick();
    return 0;
}

int InterruptMask(int intr, int id) {
    if (intr < 0 || intr >= NTO_IRQ_LINES) {
        errno = EINVAL;
        return -1;
    }
    if (id >= 0 && id < kMaxAttach) gAttach[id].masks.fetch_add(1);
    return gKernelMask[intr].fetch_add(1) + 1;
}

int InterruptUnmask(int intr, int id) {
    if (intr < 0 || intr >= NTO_IRQ_LINES) {
        errno = EINVAL;
        return -1;
    }
    if (id >= 0 && id < kMaxAttach) {
        int m = gAttach[id].masks.load();
        while (m > 0 && !gAttach[id].masks.compare_exchange_weak(m, m - 1)) {}
    }
    int v = gKernelMask[intr].load();
    while (v > 0 && !gKernelMask[intr].compare_exchange_weak(v, v - 1)) {}
    int now = v > 0 ? v - 1 : 0;
    if (now == 0) PlatIrqKick();
    return now;
}

int InterruptWait(int flags, const uint64_t* timeout) {
    (void)flags;
    (void)timeout;  // reserved, as on the real kernel; TimerTimeout bounds the wait
    return PlatThreadCtxWaitIntr();
}

int ClockPeriod(clockid_t id, const nto_clockperiod* newp, nto_clockperiod* oldp, int reserved) {
    (void)id;
    (void)reserved;
    if (oldp) *oldp = nto_clockperiod{gPeriodNs.load(), 0};
    if (newp) {
        if (newp->nsec < 10000) {
            errno = EINVAL;
            return -1;
        }
        gPeriodNs.store(newp->nsec, std::memory_order_release);
    }
    return 0;
}
