// Time for the program: CLOCK_MONOTONIC nanoseconds serve as the time-stamp
// counter (1e9 cycles a second), so stamps and polling waits need no
// calibration and never go back. A test may install its own clock; the
// product never does. Also the system page's processor type and speed (the
// processor count is cpus.cpp's).
#include "plat/clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {

uint64_t SysMonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint64_t SysRealtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void SysSleepNs(uint64_t ns) {
    timespec ts{time_t(ns / 1000000000u), long(ns % 1000000000u)};
    nanosleep(&ts, nullptr);  // a signal ends it early, as the callers expect
}

const PlatClockOps kSystemClock = {SysMonotonicNs, SysRealtimeNs, SysSleepNs};
std::atomic<const PlatClockOps*> gClock{&kSystemClock};

}  // namespace

void PlatSetClock(const PlatClockOps* ops) { gClock.store(ops ? ops : &kSystemClock, std::memory_order_release); }

uint64_t PlatNowNs(void) { return gClock.load(std::memory_order_acquire)->monotonic_ns(); }
uint64_t PlatRealtimeNs(void) { return gClock.load(std::memory_order_acquire)->realtime_ns(); }
void PlatSleepNs(uint64_t ns) { gClock.load(std::memory_order_acquire)->sleep_ns(ns); }

void PlatSleepUntilNs(uint64_t deadline_ns) {
    const PlatClockOps* c = gClock.load(std::memory_order_acquire);
    if (c == &kSystemClock) {
        timespec ts{time_t(deadline_ns / 1000000000u), long(deadline_ns % 1000000000u)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        return;
    }
    const uint64_t now = c->monotonic_ns();
    if (now < deadline_ns) c->sleep_ns(deadline_ns - now);
}

uint64_t ClockCycles(void) { return PlatNowNs(); }

uint32_t SysPageCpuType(void) {
    // The family of the processor as the x86 kernels report it: 386, 486, 586, 686.
    unsigned eax = 1, ebx = 0, ecx = 0, edx = 0;
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
    unsigned family = (eax >> 8) & 0xF;
#else
    (void)eax; (void)ebx; (void)ecx; (void)edx;
    unsigned family = 6;
#endif
    if (family > 6 || family < 3) family = 6;
    return family * 100 + 86;
}

uint64_t SysPageCyclesPerSec(void) { return 1000000000u; }
