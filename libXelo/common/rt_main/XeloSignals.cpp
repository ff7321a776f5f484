// Signal handlers and their deferred service. A handler writes only atomic
// flags (the stop flag, the task release flags, the numbers of the signals
// received); XeloServeSignals then prints the warnings and reaps children:
// SIGCHLD keeps the watchdog's pid in pidChildDied once it has died and stops
// the run only for the watchdog, and not while closing or already stopping.
#include "XeloSignals.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <sys/wait.h>

#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloRtShMem.h"

#define TAG_FILE "XeloSignals"

namespace {

std::atomic<int> gIntSignal{0};   // last of SIGTERM, SIGHUP, SIGINT
std::atomic<int> gUsr1Signal{0};  // SIGUSR1
std::atomic<int> gChild{0};       // SIGCHLD seen
static_assert(std::atomic<int>::is_always_lock_free, "written by the signal handlers");
std::atomic<int> gStopSignal{0};  // the signal that stopped a run without error
std::atomic<int> gWatchdogStop{0};

// Notes the signal as the run's stop when nothing had stopped it before and
// no error status was set; then sets the stop flag.
void StopBySignal(int sig) {
    if (!TestStop() && XeloErrorStatus.load(std::memory_order_relaxed) == 0) {
        int none = 0;
        gStopSignal.compare_exchange_strong(none, sig, std::memory_order_relaxed);
    }
    XeloSetStop();
}

void intSignal(int sig) {
    gIntSignal.store(sig, std::memory_order_relaxed);
    StopBySignal(sig);
}

void usr1Signal(int sig) {
    gUsr1Signal.store(sig, std::memory_order_relaxed);
    StopBySignal(sig);
}

void childGone(int) { gChild.store(1, std::memory_order_relaxed); }

void killThread(int) {
    baseSig.store(1, std::memory_order_release);
    subSig.store(1, std::memory_order_release);
}

void Install(int sig, void (*h)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = h;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART
    sigaction(sig, &sa, nullptr);
}

const char* Tag() { return global_print_level <= 3 ? TAG_FILE : ""; }

pid_t WatchdogPid() { return XeloWatchdogPid(); }

}  // namespace

void XeloInstallSignalHandlers(void) {
    Install(SIGCHLD, childGone);
    Install(SIGTERM, intSignal);
    Install(SIGHUP, intSignal);
    Install(SIGINT, intSignal);
    Install(SIGUSR1, usr1Signal);
    Install(SIGUSR2, killThread);
}

void XeloServeSignals(void) {
    int s = gIntSignal.exchange(0, std::memory_order_relaxed);
    if (s && global_print_level <= 3)
        XeloPrintDebug(XELO_PREFIX_WARNING, Tag(), "Receiving signal %d. Stopping!\n", s);
    s = gUsr1Signal.exchange(0, std::memory_order_relaxed);
    if (s && global_print_level <= 3)
        XeloPrintDebug(XELO_PREFIX_WARNING, Tag(), "Receiving user signal %d. Stopping!\n", s);
    if (!gChild.exchange(0, std::memory_order_relaxed)) return;
    // Signals of several children may have merged into one: reap them all.
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        pid_t wd = WatchdogPid();
        if (!(wd > 0 && pidChildDied.load() == wd)) pidChildDied.store(pid);
        if (XeloExecState.load() == XELO_STATE_RESET || TestStop() || wd <= 0 || pid != wd) continue;
        if (global_print_level <= 3)
            XeloPrintDebug(XELO_PREFIX_WARNING, Tag(), "WATCHDOG (%d) is gone. Stopping!\n", int(pidChildDied.load()));
        gWatchdogStop.store(1, std::memory_order_relaxed);
        XeloSetStop();
    }
}

int XeloStopSignal(void) { return gStopSignal.load(std::memory_order_relaxed); }

int XeloStoppedByWatchdog(void) { return gWatchdogStop.load(std::memory_order_relaxed); }
