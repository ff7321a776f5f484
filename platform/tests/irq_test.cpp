// Virtual IRQ lines: the IRQ 0 tick source at the clock period, gating by the
// 8259 mask byte, kernel masks, attached events, and delivery of an interrupt
// event to the attaching thread only.
#include <gtest/gtest.h>

#include <atomic>
#include <sched.h>
#include <sys/resource.h>
#include <cerrno>
#include <thread>

#include "plat/clock.h"
#include "plat/irq.h"
#include "plat/kernel.h"
#include "plat/ports.h"

namespace {

std::atomic<unsigned> gTicks{0};
nto_sigevent gEvent;

// What the IRQ 0 handler finds of each tick, against the clock and the tick
// before it: a tick source at the clock period raises each tick at or after
// its deadline, and each deadline is one period after the one before plus the
// periods it lost (a tick source that woke late). None of it depends on how
// fast the machine ran. A test starts a fresh log with gTickLogFresh; the
// handler clears the counts before it takes the flag down, so that a test
// that sees the flag down never reads the counts of the log before.
std::atomic<uint64_t> gTickPeriodNs{0};
std::atomic<bool> gTickLogFresh{false};
std::atomic<unsigned> gLoggedTicks{0};
std::atomic<unsigned> gTicksEarly{0};   // ran before its deadline
std::atomic<unsigned> gTicksOffGrid{0};  // deadline not (1 + lost) periods after the one before
std::atomic<uint64_t> gLastDeadline{0};

const nto_sigevent* CountTick(void*, int) {
    gTicks.fetch_add(1);
    const uint64_t now = PlatNowNs();
    const uint64_t deadline = PlatTickLastDeadlineNs();
    if (gTickLogFresh.load()) {
        gTicksEarly.store(0);
        gTicksOffGrid.store(0);
        gLoggedTicks.store(0);
        gTickLogFresh.store(false);
    } else {
        if (now < deadline) gTicksEarly.fetch_add(1);
        if (deadline - gLastDeadline.load() != (1u + uint64_t(PlatTickPeriodsLost())) * gTickPeriodNs.load())
            gTicksOffGrid.fetch_add(1);
        gLoggedTicks.fetch_add(1);
    }
    gLastDeadline.store(deadline);
    return &gEvent;
}

// Interrupt waits bounded by a kernel time-out of ms milliseconds.
int WaitMs(uint64_t ms) {
    uint64_t ns = ms * 1000000u;
    TimerTimeout(CLOCK_MONOTONIC, NTO_TIMEOUT_INTR, nullptr, &ns, nullptr);
    return InterruptWait(0, nullptr);
}

// The calling thread's voluntary context switches: one more for each time it
// slept, however long.
long SleepsOfThisThread() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

// Polls cond for up to 10 s of real time.
template <typename F>
bool Eventually(F cond) {
    for (int i = 0; i < 10000; i++) {
        if (cond()) return true;
        PlatSleepMs(1);
    }
    return cond();
}

// Ticks handled while the tick source passes n more deadlines (it records
// each deadline before it raises the tick, and handles the tick before it
// goes on to the next deadline).
unsigned TicksOverDeadlines(unsigned n) {
    const unsigned long long period = gTickPeriodNs.load();
    // a tick the source raised before this call has been handled once it
    // went on past the next deadline
    const unsigned long long settled = PlatTickLastDeadlineNs() + 2 * period;
    EXPECT_TRUE(Eventually([&] { return PlatTickLastDeadlineNs() >= settled; })) << "the tick source stopped";
    const unsigned before = gTicks.load();
    const unsigned long long until = PlatTickLastDeadlineNs() + n * period;
    EXPECT_TRUE(Eventually([&] { return PlatTickLastDeadlineNs() >= until; })) << "the tick source stopped";
    return gTicks.load() - before;
}

// A fresh log of n ticks at the period: the count the source made of lost
// and raised periods matches its deadlines, and none came early.
void ExpectTicksOnThePeriod(unsigned n) {
    ASSERT_TRUE(Eventually([] { return gTicks.load() >= 2; }));
    gTickLogFresh.store(true);
    ASSERT_TRUE(Eventually([&] { return !gTickLogFresh.load() && gLoggedTicks.load() >= n; }))
        << "no " << n << " ticks at " << gTickPeriodNs.load() << " ns";
    EXPECT_EQ(gTicksOffGrid.load(), 0u) << "of " << gLoggedTicks.load();
    EXPECT_EQ(gTicksEarly.load(), 0u) << "of " << gLoggedTicks.load();
}

TEST(Irq, AttachNeedsIoPrivilege) {
    std::thread t([] {
        errno = 0;
        EXPECT_EQ(-1, InterruptAttach(0, CountTick, nullptr, 0, 0));
        EXPECT_EQ(EPERM, errno);
    });
    t.join();
}

TEST(Irq, Irq0TicksAtClockPeriodAndObeysThe8259Mask) {
    ASSERT_EQ(0, ThreadCtl(NTO_TCTL_IO, nullptr));
    nto_clockperiod old{}, one_ms{1000000, 0};
    ASSERT_EQ(0, ClockPeriod(CLOCK_REALTIME, &one_ms, &old, 0));
    gTickPeriodNs.store(1000000);
    NTO_SIGEV_INTR_INIT(&gEvent);
    int id = InterruptAttach(0, CountTick, nullptr, 0, NTO_INTR_FLAGS_TRK_MSK);
    ASSERT_GE(id, 0);

    // The attaching thread is woken by the handler's event (the bound only
    // ends a wait for a tick that never comes).
    ASSERT_EQ(0, WaitMs(10000));

    // Every tick at or after its deadline, the deadlines a period apart.
    ExpectTicksOnThePeriod(300);

    // A mask byte of 0xFF on the master stops IRQ 0 ...
    out8(0x21, 0xFF);
    EXPECT_EQ(0u, TicksOverDeadlines(100));
    // ... and the line ticks again once unmasked.
    out8(0x21, 0x00);
    unsigned at = gTicks.load();
    EXPECT_TRUE(Eventually([&] { return gTicks.load() >= at + 50; })) << "no ticks after the unmask";

    // The kernel mask stops it the same way; unmask restores it.
    EXPECT_EQ(1, InterruptMask(0, id));
    EXPECT_EQ(0u, TicksOverDeadlines(100));
    EXPECT_EQ(0, InterruptUnmask(0, id));
    at = gTicks.load();
    EXPECT_TRUE(Eventually([&] { return gTicks.load() >= at + 20; })) << "no ticks after the kernel unmask";

    // A 10 ms period: the deadlines 10 ms apart.
    nto_clockperiod ten_ms{10000000, 0};
    ASSERT_EQ(0, ClockPeriod(CLOCK_REALTIME, &ten_ms, nullptr, 0));
    gTickPeriodNs.store(10000000);
    at = gTicks.load();
    ASSERT_TRUE(Eventually([&] { return gTicks.load() >= at + 2; }));  // the first deadline on the new period
    ExpectTicksOnThePeriod(30);

    ASSERT_EQ(0, InterruptDetach(id));
    EXPECT_EQ(0u, PlatTickNextDeadlineNs()) << "the tick source stopped with its last handler";
    at = gTicks.load();
    PlatSleepMs(30);
    EXPECT_EQ(at, gTicks.load());
    ClockPeriod(CLOCK_REALTIME, &old, nullptr, 0);
}

// The processors the thread running a handler may run on (interrupt context).
std::atomic<bool> gHandlerSeen{false};
cpu_set_t gHandlerCpus;
const nto_sigevent* RecordCpus(void*, int) {
    if (!gHandlerSeen.load() && sched_getaffinity(0, sizeof gHandlerCpus, &gHandlerCpus) == 0) gHandlerSeen.store(true);
    return nullptr;
}

// Interrupt context for a device's line (the dispatcher) does not take the
// run mask of the thread that attached: a thread pinned to one processor at
// the highest priority would otherwise hold off its own interrupts, as no
// hardware interrupt waits for it. The IRQ 0 tick source runs on the
// attacher's processor instead, so that the thread waiting for the clock is
// woken from its own processor; that thread blocks in its interrupt wait
// and lets it run.
TEST(Irq, OnlyTheTickSourceRunsOnThePinnedAttachersProcessor) {
    cpu_set_t start;
    CPU_ZERO(&start);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof start, &start));
    if (CPU_COUNT(&start) < 2) GTEST_SKIP() << "one processor";
    for (int line : {0, 5}) {
        SCOPED_TRACE(line);
        gHandlerSeen.store(false);
        cpu_set_t pinned;
        CPU_ZERO(&pinned);
        std::thread t([&] {
            ASSERT_EQ(0, ThreadCtl(NTO_TCTL_IO, nullptr));
            ASSERT_EQ(0, ThreadCtl(NTO_TCTL_RUNMASK, reinterpret_cast<void*>(uintptr_t(2))));  // the machine's CPU 1
            ASSERT_EQ(0, sched_getaffinity(0, sizeof pinned, &pinned));
            const int id = InterruptAttach(line, RecordCpus, nullptr, 0, 0);
            ASSERT_GE(id, 0);
            if (line != 0) PlatIrqRaise(line);
            Eventually([] { return gHandlerSeen.load(); });
            EXPECT_EQ(0, InterruptDetach(id));
        });
        t.join();
        ASSERT_TRUE(gHandlerSeen.load());
        ASSERT_EQ(1, CPU_COUNT(&pinned));
        EXPECT_TRUE(CPU_EQUAL(&gHandlerCpus, line == 0 ? &pinned : &start));
    }
}

std::atomic<int> gDevHits{0};
nto_sigevent gDevEvent;
const nto_sigevent* DevHandler(void*, int) {
    gDevHits.fetch_add(1);
    return &gDevEvent;
}

// Both threads wait at once, the other one first and for longer than the
// owner's rounds take: each of the owner's events wakes the owner, and the
// other thread's wait runs out with nothing. The owner's waits are bounded
// wide, so that a stall between its round's start and the raise does not
// run its wait out before the event it waits for.
TEST(Irq, EventWakesOnlyTheAttachingThread) {
    NTO_SIGEV_INTR_INIT(&gDevEvent);
    while (WaitMs(0) == 0) {}  // drop events left from earlier cases
    constexpr int kRounds = 3;
    std::atomic<int> other_waiting{0};
    std::atomic<int> other_result{99}, other_errno{0};
    std::thread other([&] {
        other_waiting = 1;
        other_result = WaitMs(1500);
        other_errno = errno;
    });
    while (other_waiting.load() == 0) std::this_thread::yield();
    PlatSleepMs(50);  // the other thread is blocked in its wait

    std::atomic<int> attached{0};
    std::atomic<int> round{0};      // the round the owner waits in
    std::atomic<int> woken{0};      // rounds in which the owner's wait succeeded
    std::atomic<bool> done{false};
    std::thread owner([&] {
        ThreadCtl(NTO_TCTL_IO, nullptr);
        int id = InterruptAttach(20, DevHandler, nullptr, 0, 0);
        attached = id >= 0 ? 1 : -1;
        for (int r = 1; r <= kRounds; r++) {
            round = r;
            if (WaitMs(10000) == 0) woken++;
        }
        done = true;
        InterruptDetach(id);
    });
    while (attached.load() == 0) std::this_thread::yield();
    ASSERT_EQ(1, attached.load());
    for (int r = 1; r <= kRounds; r++) {
        while (round.load() < r) std::this_thread::yield();
        PlatSleepMs(20);  // the owner is blocked in its wait beside the other thread
        PlatIrqRaise(20);
        // the next round starts once the owner was woken or its wait ran out
        while (woken.load() < r && round.load() == r && !done.load()) std::this_thread::yield();
    }
    owner.join();
    other.join();
    EXPECT_EQ(kRounds, woken.load());
    // The other thread was not the one that attached: nothing was delivered to it.
    EXPECT_EQ(-1, other_result.load());
    EXPECT_EQ(ETIMEDOUT, other_errno.load());
}

TEST(Irq, AttachedEventMasksTheLineUntilUnmasked) {
    ASSERT_EQ(0, ThreadCtl(NTO_TCTL_IO, nullptr));
    nto_sigevent ev;
    NTO_SIGEV_INTR_INIT(&ev);
    int id = InterruptAttachEvent(21, &ev, NTO_INTR_FLAGS_TRK_MSK);
    ASSERT_GE(id, 0);
    unsigned long before = PlatIrqDelivered(21);
    PlatIrqRaise(21);
    ASSERT_EQ(0, WaitMs(10000));
    PlatIrqRaise(21);  // latched while masked
    EXPECT_EQ(-1, WaitMs(100));
    EXPECT_EQ(before + 1, PlatIrqDelivered(21));
    InterruptUnmask(21, id);
    EXPECT_EQ(0, WaitMs(10000));
    EXPECT_EQ(before + 2, PlatIrqDelivered(21));
    InterruptUnmask(21, id);
    EXPECT_EQ(0, InterruptDetach(id));
}

TEST(Irq, ZeroTimeoutPollsAndBadArgumentsAreRefused) {
    ASSERT_EQ(0, ThreadCtl(NTO_TCTL_IO, nullptr));
    uint64_t zero = 0;
    TimerTimeout(CLOCK_MONOTONIC, NTO_TIMEOUT_INTR, nullptr, &zero, nullptr);
    const long slept = SleepsOfThisThread();
    EXPECT_EQ(-1, InterruptWait(0, nullptr));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_EQ(SleepsOfThisThread(), slept) << "it polled without sleeping";
    EXPECT_EQ(-1, InterruptAttach(NTO_IRQ_LINES, CountTick, nullptr, 0, 0));
    EXPECT_EQ(-1, InterruptDetach(-1));
    EXPECT_EQ(-1, InterruptDetach(63));
    nto_clockperiod tiny{1000, 0};
    EXPECT_EQ(-1, ClockPeriod(CLOCK_REALTIME, &tiny, nullptr, 0));
}

}  // namespace
