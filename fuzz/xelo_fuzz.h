// What the fuzz targets share: a clock whose sleeps pass at once (so the
// bounded waits of a failing exchange end without waiting), a private
// working directory the target's files go to and that is removed at exit,
// and the target-request engine with its system-control memory in the
// calling thread, without a host link, so that every service can register
// its target client and every frame and print is taken back after each run.
// The targets run inside the machine helper (scripts/fuzz.sh), so the
// memories they create are private to them; their names carry the pid and
// are removed at exit all the same.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "XeloClientServer.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloSystemCtrl.h"
#include "XeloTargetRequest.h"
#include "plat/clock.h"

namespace xelofuzz {

// A set-up or a check that cannot go on: the run ends as a crash, so the
// fuzzer keeps the input.
inline void Fail(const char* what) {
    fprintf(stderr, "fuzz: %s\n", what);
    abort();
}

// ---- A clock whose sleeps take no time ----
inline std::atomic<uint64_t> gSkippedNs{0};
inline uint64_t RealNs(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
inline uint64_t SkipMonotonic() { return RealNs(CLOCK_MONOTONIC) + gSkippedNs.load(); }
inline uint64_t SkipRealtime() { return RealNs(CLOCK_REALTIME) + gSkippedNs.load(); }
inline void SkipSleep(uint64_t ns) { gSkippedNs.fetch_add(ns); }
inline const PlatClockOps kSkipClock = {SkipMonotonic, SkipRealtime, SkipSleep};
inline void UseSkipClock() { PlatSetClock(&kSkipClock); }

// ---- A clock that also moves on at every look ----
// For code that polls the clock while it spins on a register or a flag: each
// look takes gLookNs, so a spin bounded in time ends after a few looks.
inline uint64_t gLookNs = 0;
inline uint64_t LookMonotonic() { return RealNs(CLOCK_MONOTONIC) + gSkippedNs.fetch_add(gLookNs) + gLookNs; }
inline uint64_t LookRealtime() { return RealNs(CLOCK_REALTIME) + gSkippedNs.load(); }
inline const PlatClockOps kLookClock = {LookMonotonic, LookRealtime, SkipSleep};
inline void UseLookClock(uint64_t lookNs) {
    gLookNs = lookNs;
    PlatSetClock(&kLookClock);
}

// ---- A clock whose sleeps are brief ----
// For code that sleeps while another thread gets on: a sleep lets its whole
// time pass on the clock but takes at most 100 us of real time.
inline void BriefSleep(uint64_t ns) {
    gSkippedNs.fetch_add(ns);
    struct timespec ts = {0, long(ns < 100000 ? ns : 100000)};
    nanosleep(&ts, nullptr);
}
inline const PlatClockOps kBriefSleepClock = {SkipMonotonic, SkipRealtime, BriefSleep};
inline void UseBriefSleepClock() { PlatSetClock(&kBriefSleepClock); }

// ---- Waits that a signal ends ----
// While armed, the calling thread gets a signal with an empty handler every
// periodNs, so that a blocking wait of the code under test returns early
// (EINTR), as a wait that a signal interrupts does.
inline timer_t gWakeTimer;
inline bool gWakeTimerMade = false;
inline void NoSignal(int) {}
inline void WakeEvery(uint64_t periodNs) {
    if (!gWakeTimerMade) {
        struct sigaction sa = {};
        sa.sa_handler = NoSignal;  // without SA_RESTART: the wait returns
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGRTMIN + 2, &sa, nullptr) != 0) abort();
        struct sigevent ev = {};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = SIGRTMIN + 2;
        ev._sigev_un._tid = gettid();
        if (timer_create(CLOCK_MONOTONIC, &ev, &gWakeTimer) != 0) abort();
        gWakeTimerMade = true;
    }
    struct itimerspec it = {};
    it.it_value.tv_nsec = it.it_interval.tv_nsec = long(periodNs);
    timer_settime(gWakeTimer, 0, &it, nullptr);
}
inline void StopWaking() {
    struct itimerspec it = {};
    if (gWakeTimerMade) timer_settime(gWakeTimer, 0, &it, nullptr);
}

// ---- A private working directory ----
inline std::string gDir;
inline void RemoveTree(const std::string& dir) {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "fuzz: cannot remove %s\n", dir.c_str());
}
inline void LeaveDir() {
    if (!gDir.empty() && chdir("/") == 0) RemoveTree(gDir);
    gDir.clear();
}
// Makes a fresh directory under TMPDIR (or /tmp) and enters it. Its path.
inline const std::string& EnterPrivateDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && base[0] ? base : "/tmp") + "/xelofuzz.XXXXXX";
    if (!mkdtemp(tmpl.data()) || chdir(tmpl.c_str()) != 0) {
        perror("fuzz: working directory");
        abort();
    }
    gDir = tmpl;
    atexit(LeaveDir);
    return gDir;
}

// ---- The engine without a host link ----
inline SystemControlMemory* gMem = nullptr;
inline int gMemHandle = -1;
inline char gModelName[] = "xelofuzz";

inline void StopEngine() {
    XeloTargetRequest_Close();
    if (gMem) XeloSystemCtrl_Stop(&gMem, &gMemHandle);
}

// The system-control memory and the engine (no link, every request taken in
// the calling thread), with MODEL_NAME set; aborts when they cannot be made.
inline void StartEngine() {
    MODEL_NAME = gModelName;
    bFromModelExec = 1;
    char name[96];
    snprintf(name, sizeof name, "VE_TR_SYS_%s_%d", gModelName, int(getpid()));
    if (XeloSystemCtrl_Init(name, &gMem, &gMemHandle, 1000) != 0) {
        fprintf(stderr, "fuzz: no system-control memory %s\n", name);
        abort();
    }
    static uint16_t sendPort = 0;
    XeloTargetRequestSettings s{gMem, nullptr, &sendPort, nullptr, 2, 0, 0, 0, 1, 0, 1000, nullptr};
    const int r = XeloTargetRequest_Init(&s);
    if (r != 0 || XeloTargetRequest_FinishInit() != 1) {
        fprintf(stderr, "fuzz: engine not started (%d)\n", r);
        abort();
    }
    atexit(StopEngine);
}

inline int32_t FreeSlots() {
    return std::atomic_ref<int32_t>(gMem->system.releasedCount).load() -
           std::atomic_ref<int32_t>(gMem->system.takeCount).load();
}

// Runs the engine until nothing is pending and every system slot is back,
// so that no run leaves requests for the next. Aborts when it never settles
// (a request that is never given back is a fault of its own).
// The system log the engine appends every print to is cut back now and then,
// so that millions of runs do not fill the disk.
inline void Settle() {
    const int32_t n = XeloSystemCtrl_SlotCount(gMem);
    static unsigned calls = 0;
    if (++calls % 4096 == 0) {
        struct stat st;
        const char* log = gMem->system.filePath;
        if (log[0] && stat(log, &st) == 0 && st.st_size > (16 << 20) && truncate(log, 0) != 0)
            perror("fuzz: system log");
    }
    for (int i = 0; i < 100000; i++) {
        const int r = XeloTargetRequest_Handle(-1, 0);
        if (r == 3 && FreeSlots() == n) return;
    }
    fprintf(stderr, "fuzz: the engine did not settle (%d of %d system slots free)\n", FreeSlots(), n);
    abort();
}

}  // namespace xelofuzz
