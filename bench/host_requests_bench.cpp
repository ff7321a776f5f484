// Figures of the memory the executive holds while a host asks for the same
// work again and again: the test model at 1 ms steps (paced by the
// operating-system clock) in this process, handed snapshot takes (each
// under a new name) and file switches of acquisition group 1 (on, open,
// off, closed) as the receive side hands them (xelo_host_asks.h). The
// figures: the process's RssAnon (anonymous resident memory, from
// /proc/self/status) after a warm-up (the first 200 takes and 10 switches),
// after the other takes and after the other switches, and the blocks and
// bytes live through malloc and new (xelo_alloc_count.h) at the same
// points. What it checks (exit status 1 when any fails): every request
// served; the live blocks and bytes after each phase those after the
// warm-up; RssAnon after each phase within 64 kB of its value after the
// warm-up (an arena that fragments or a mapping that stays shows there and
// not in the live count). The executive's own lines go to its system log
// in a temporary directory, removed at the end.
// Usage: bench_host_requests [takes] [file switches]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_check.h"
#include "xelo_alloc_count.h"
#include "xelo_host_asks.h"
#include "xelo_proc_status.h"

namespace {

constexpr int kWarmTakes = 200;
constexpr int kWarmSwitches = 10;
constexpr long kRssSlackKb = 64;

// The process's RssAnon in kB, or -1.
long RssAnonKb() { return xelotest::ProcStatusKb("RssAnon:"); }

struct Reading {
    long rssKb, blocks, bytes;
};
Reading Now() { return {RssAnonKb(), xelotest::gLiveBlocks.load(), xelotest::gLiveBytes.load()}; }
// A reading once the last request's writes have ended in the send thread:
// when the live count is back at warm's, or at most 2 s on.
Reading Settled(const Reading& warm) {
    xelotest::AsksWaitFor([&] { return xelotest::gLiveBlocks.load() == warm.blocks && xelotest::gLiveBytes.load() == warm.bytes; },
                          2000);
    return Now();
}

// The executive's start-up and end print some lines of their own on the
// standard output: they go to /dev/null, the benchmark's lines stay.
int gStdout = -1;
void Quiet(bool on) {
    fflush(stdout);
    if (on) {
        gStdout = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    } else if (gStdout >= 0) {
        dup2(gStdout, 1);
        close(gStdout);
        gStdout = -1;
    }
}

// n requests of one kind; false (reported) at the first that failed.
bool Ask(const char* (*one)(), long n, const char* what) {
    for (long i = 1; i <= n; i++)
        if (const char* failed = one()) return BenchFail("%s %ld of %ld: %s", what, i, n, failed);
    return true;
}

void Report(const char* phase, const Reading& warm, const Reading& r) {
    printf("  %-34s RssAnon %6ld kB (%+ld kB), live %ld blocks (%+ld), %ld bytes (%+ld)\n", phase, r.rssKb,
           r.rssKb - warm.rssKb, r.blocks, r.blocks - warm.blocks, r.bytes, r.bytes - warm.bytes);
    if (r.blocks != warm.blocks || r.bytes != warm.bytes)
        BenchFail("%s: the live allocations moved from %ld blocks, %ld bytes to %ld blocks, %ld bytes", phase,
                  warm.blocks, warm.bytes, r.blocks, r.bytes);
    if (r.rssKb < 0 || r.rssKb - warm.rssKb > kRssSlackKb)
        BenchFail("%s: RssAnon grew %ld kB from the warm-up's (at most %ld)", phase, r.rssKb - warm.rssKb,
                  kRssSlackKb);
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "bench_host_requests [takes, 201-1000000] [file switches, 11-1000000]";
    BenchArgCount(argc, argv, 2, usage);
    const long takes = BenchWholeArg(argc, argv, 1, 2000, kWarmTakes + 1, 1000000, usage);
    const long switches = BenchWholeArg(argc, argv, 2, 1000, kWarmSwitches + 1, 1000000, usage);
    printf("bench_host_requests: %ld snapshot takes and %ld file switches a host asks for, the test model at 1 ms\n",
           takes, switches);
    Quiet(true);
    const char* failed = xelotest::HostAsksStart("0.001", "2", false);
    Quiet(false);
    if (failed) {
        BenchFail("start-up: %s", failed);
        return BenchExitStatus("bench_host_requests");
    }
    const Reading start = Now();
    if (Ask(xelotest::HostAsksTake, kWarmTakes, "warm-up take") &&
        Ask(xelotest::HostAsksSwitch, kWarmSwitches, "warm-up switch")) {
        const Reading warm = Now();
        printf("  %-34s RssAnon %6ld kB (%+ld kB from the run's start)\n", "after the warm-up (200 + 10)",
               warm.rssKb, warm.rssKb - start.rssKb);
        char phase[64];
        if (Ask(xelotest::HostAsksTake, takes - kWarmTakes, "take")) {
            snprintf(phase, sizeof phase, "after %ld takes", takes);
            Report(phase, warm, Settled(warm));
        }
        if (Ask(xelotest::HostAsksSwitch, switches - kWarmSwitches, "switch")) {
            snprintf(phase, sizeof phase, "after %ld file switches", switches);
            Report(phase, warm, Settled(warm));
        }
    }
    Quiet(true);
    xelotest::HostAsksStop();
    Quiet(false);
    return BenchExitStatus("bench_host_requests");
}
