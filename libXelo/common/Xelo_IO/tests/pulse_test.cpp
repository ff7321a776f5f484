// Interrupt and pulse events: the records the media initialisers make, the
// pulse slots they hand out, polls and timed waits on a slot, a send from
// another thread, and the poll for a pending interrupt event.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "XeloIOUtil.h"
#include "plat/irq.h"
#include "plat/kernel.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t0) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

VeNtoMedia Garbage() {
    VeNtoMedia m;
    memset(&m, 0x5A, sizeof m);
    return m;
}

VeNtoMedia PulseMedia(int priority) {
    VeNtoMedia m = Garbage();
    EXPECT_EQ(ve_nto_media_init_not_int_only(&m, priority), 0);
    return m;
}

// The calling thread's voluntary context switches: one more each time it slept.
long SleepsOfThisThread() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

TEST(VeMedia, InterruptEventHasOnlyItsKind) {
    VeNtoMedia m = Garbage();
    EXPECT_EQ(ve_nto_media_init(&m), 0);
    EXPECT_EQ(m.sigev_notify, 6);
    EXPECT_EQ(m.sigev_coid, 0);
    EXPECT_EQ(m.sigev_value, 0);
    EXPECT_EQ(m.sigev_code, 0);
    EXPECT_EQ(m.sigev_priority, 0);
}

TEST(VeMedia, PulseEventTakesTheNextSlot) {
    const int32_t first = VeNtoPulseCount;
    VeNtoMedia a = PulseMedia(63);
    VeNtoMedia b = PulseMedia(10);
    ASSERT_EQ(VeNtoPulseCount, first + 2);
    EXPECT_EQ(a.sigev_notify, 4);
    EXPECT_EQ(a.sigev_value, first);
    EXPECT_EQ(b.sigev_value, first + 1);
    EXPECT_EQ(a.sigev_coid, VeNtoPulseData[first].coid);
    EXPECT_EQ(b.sigev_coid, VeNtoPulseData[first + 1].coid);
    EXPECT_NE(VeNtoPulseData[first].chid, VeNtoPulseData[first + 1].chid);
    EXPECT_EQ(a.sigev_code, 0);
    EXPECT_EQ(a.sigev_priority, 63);
    EXPECT_EQ(b.sigev_priority, 10);

    EXPECT_EQ(ve_nto_media_init_not_int_only(nullptr, 10), -1);
    EXPECT_EQ(VeNtoPulseCount, first + 2) << "no slot for a null media";
}

TEST(VeMedia, PollReturnsAtOnceAndTakesOnePulse) {
    VeNtoMedia m = PulseMedia(10);
    const long slept = SleepsOfThisThread();
    EXPECT_EQ(VeMsgCheckMedia(&m, 0), -1);
    EXPECT_EQ(SleepsOfThisThread(), slept) << "a poll, without sleeping";

    EXPECT_EQ(ve_nto_send_media(m, 10), 0);
    EXPECT_EQ(ve_nto_send_media(m, 10), 0);
    EXPECT_EQ(VeMsgCheckMedia(&m, 0), 0);
    EXPECT_EQ(VeMsgCheckMedia(&m, 0), 0);
    EXPECT_EQ(VeMsgCheckMedia(&m, 0), -1) << "two pulses sent, two received";

    // Slots are separate channels.
    VeNtoMedia other = PulseMedia(10);
    EXPECT_EQ(ve_nto_send_media(other, 10), 0);
    EXPECT_EQ(VeMsgCheckMedia(&m, 0), -1);
    EXPECT_EQ(VeMsgCheckMedia(&other, 0), 0);
}

TEST(VeMedia, TimedWaitEndsAfterItsTimeOut) {
    VeNtoMedia m = PulseMedia(10);
    const auto t0 = Clock::now();
    EXPECT_EQ(VeMsgCheckMedia(&m, 150), -1);
    const long ms = MsSince(t0);
    EXPECT_GE(ms, 140);
    EXPECT_LT(ms, 150 + 10000);  // the time-out runs on the real clock, which a stall moves: held only to end
}

// The time is taken before the sender starts: the pulse goes out at least
// 100 ms after it, however late the waiter reaches its wait, so a wait that
// ends with a pulse sooner ended on something else.
TEST(VeMedia, SendFromAnotherThreadWakesTheWaiter) {
    VeNtoMedia m = PulseMedia(10);
    std::atomic<int> sent{1};
    const auto t0 = Clock::now();
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sent = ve_nto_send_media(m, 10);
    });
    const int got = VeMsgCheckMedia(&m, 5000);
    const long ms = MsSince(t0);
    sender.join();
    EXPECT_EQ(sent.load(), 0);
    EXPECT_EQ(got, 0) << "woken by the pulse, not by the time-out (-1)";
    EXPECT_GE(ms, 100);
}

TEST(VeMedia, MediaNamingNoSlotIsRefused) {
    VeNtoMedia m = Garbage();
    m.sigev_value = VE_NTO_PULSE_SLOTS + 5;
    EXPECT_EQ(ve_nto_send_media(m, 10), -1);
    EXPECT_EQ(VeMsgCheckMedia(&m, 0), -1);
    m.sigev_value = -1;
    EXPECT_EQ(VeMsgCheckMedia(&m, 0), -1);
    EXPECT_EQ(VeMsgCheckMedia(nullptr, 0), -1);
}

TEST(VeMedia, CheckPulseSeesAPendingInterruptEvent) {
    ASSERT_EQ(VeInitIOAccess(), 0);
    EXPECT_EQ(VeMsgCheckPulse(), -1) << "nothing pending";

    VeNtoMedia ev;
    ve_nto_media_init(&ev);
    constexpr int kLine = 40;  // above the 8259 lines: never masked
    const int id = InterruptAttachEvent(kLine, &ev, 0);
    ASSERT_GE(id, 0);
    PlatIrqRaise(kLine);
    // Delivery runs in the interrupt dispatcher; poll until it arrived (the
    // bound only ends a wait for an event that never comes).
    int got = -1;
    const auto t0 = Clock::now();
    while ((got = VeMsgCheckPulse()) == -1 && MsSince(t0) < 20000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(got, 0);
    EXPECT_EQ(VeMsgCheckPulse(), -1) << "the event was consumed";
    InterruptUnmask(kLine, id);
    EXPECT_EQ(InterruptDetach(id), 0);
}

}  // namespace
