// Wake-up latency of the IRQ 0 tick source as the step loop sees it (tick
// deadline to the return of InterruptWait in the attaching thread), beside a
// bare clock_nanosleep loop at the same priority: the cost of the interrupt
// dispatcher hop. What it checks (exit status 1 when it fails): every tick
// asked for reaches the waiting thread; the latencies are figures only. The
// worst of each ends the run as a "summary:" line (bench_check.h).
// Usage: bench_tick_latency [samples] [period_us]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <vector>

#include "bench_check.h"
#include "plat/irq.h"
#include "plat/kernel.h"

namespace {

nto_sigevent gEvent;
const nto_sigevent* Tick(void*, int) { return &gEvent; }

uint64_t Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Prints the figures of v; returns its maximum in us.
double Report(const char* what, std::vector<uint64_t>& v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    printf("%-28s samples %6zu  median %8.1f us  p99 %8.1f us  max %8.1f us\n", what, n, v[n / 2] / 1e3,
           v[std::min(n - 1, n * 99 / 100)] / 1e3, v[n - 1] / 1e3);
    return v[n - 1] / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "bench_tick_latency [samples, 10-10000000] [period in us, 50-1000000]";
    BenchArgCount(argc, argv, 2, usage);
    const int samples = int(BenchWholeArg(argc, argv, 1, 2000, 10, 10000000, usage));
    const int period_us = int(BenchWholeArg(argc, argv, 2, 1000, 50, 1000000, usage));
    BenchSayCpus("bench_tick_latency");
    sched_param sp{};
    sp.sched_priority = sched_get_priority_max(SCHED_FIFO) - 2;
    bool fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
    // no spin is set here (the executive sets XELO_PACING_SPIN_US's): the tick source sleeps as the bare loop does
    printf("period %d us, waiting thread %s, the tick source sleeping to each tick (no spin)\n", period_us,
           fifo ? "SCHED_FIFO" : "SCHED_OTHER (FIFO refused)");

    // Tick source and interrupt dispatcher.
    ThreadCtl(NTO_TCTL_IO, nullptr);
    PlatTickSetSpinNs(0);
    nto_clockperiod p{uint32_t(period_us) * 1000u, 0};
    ClockPeriod(CLOCK_REALTIME, &p, nullptr, 0);
    NTO_SIGEV_INTR_INIT(&gEvent);
    int id = InterruptAttach(0, Tick, nullptr, 0, NTO_INTR_FLAGS_TRK_MSK);
    if (id < 0) {
        perror("InterruptAttach");
        return 1;
    }
    std::vector<uint64_t> irq;
    irq.reserve(size_t(samples));
    InterruptWait(0, nullptr);  // first tick: start in phase
    for (int i = 0; i < samples; i++) {
        if (InterruptWait(0, nullptr) != 0) break;
        uint64_t now = Now();
        uint64_t deadline = PlatTickLastDeadlineNs();
        irq.push_back(now > deadline ? now - deadline : 0);
    }
    InterruptDetach(id);

    // Bare clock_nanosleep at the same priority.
    std::vector<uint64_t> bare;
    bare.reserve(size_t(samples));
    uint64_t next = Now() + uint64_t(period_us) * 1000u;
    for (int i = 0; i < samples; i++) {
        timespec ts{time_t(next / 1000000000u), long(next % 1000000000u)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        uint64_t now = Now();
        bare.push_back(now > next ? now - next : 0);
        next += uint64_t(period_us) * 1000u;
    }
    const double irqMax = irq.empty() ? 0 : Report("IRQ 0 tick -> InterruptWait", irq);
    const double bareMax = Report("bare clock_nanosleep", bare);
    const std::string period = ", " + std::to_string(period_us) + " us period";
    if (!irq.empty()) BenchSummaryUs("wake-up", irqMax, "bench_tick_latency, IRQ 0 tick -> InterruptWait" + period);
    BenchSummaryUs("bare-sleep", bareMax, "bench_tick_latency, bare clock_nanosleep" + period);
    if (irq.size() != size_t(samples)) BenchFail("InterruptWait failed after %zu ticks of %d", irq.size(), samples);
    return BenchExitStatus("bench_tick_latency");
}
