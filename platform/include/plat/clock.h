// Time for the whole program: one monotonic clock, the time-stamp counter the
// executive reads for polling waits and stamps, and the system page's figures.
// Stands in for ClockCycles() and the QNX system page. The clock can be
// replaced by a test (an injected clock), so that long time-outs elapse at
// once; the product always runs on CLOCK_MONOTONIC.
#pragma once
#include <cstdint>

// A clock: monotonic and real-time nanoseconds, and a sleep that lets that
// much of the clock pass. Every function pointer must be set.
struct PlatClockOps {
    uint64_t (*monotonic_ns)(void);
    uint64_t (*realtime_ns)(void);
    void (*sleep_ns)(uint64_t ns);
};

// Installs a clock for the whole process (null restores the system clock).
// Only tests call it, before the code under test runs.
void PlatSetClock(const PlatClockOps* ops);

// Monotonic nanoseconds of the current clock.
uint64_t PlatNowNs(void);
// Real-time (wall clock) nanoseconds since the epoch of the current clock.
uint64_t PlatRealtimeNs(void);
// Lets ns nanoseconds of the current clock pass (a signal may end it early).
void PlatSleepNs(uint64_t ns);
static inline void PlatSleepMs(uint32_t ms) { PlatSleepNs(uint64_t(ms) * 1000000u); }
// Sleeps towards the monotonic deadline_ns of the current clock: on the system
// clock one absolute clock_nanosleep (no drift from the time the call takes);
// on an injected clock one sleep of what is left. Either may end early (a
// signal, or the injected clock's own pace): callers read the clock again and
// sleep again while it is short of the deadline.
void PlatSleepUntilNs(uint64_t deadline_ns);

// The processor's time-stamp counter: never goes back; SysPageCyclesPerSec()
// of them make one second.
uint64_t ClockCycles(void);

// The system page: number of processors (the CPUs the process was started
// on, its machine's CPUs 0 to n - 1), processor type (686 for a family-6 x86),
// and time-stamp counter cycles per second (never 0).
uint16_t SysPageNumCpu(void);
uint32_t SysPageCpuType(void);
uint64_t SysPageCyclesPerSec(void);
