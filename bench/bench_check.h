// The properties a benchmark checks beside the figures it prints (late
// steps against the overruns reported and steps lost against the steps lost
// reported, solutions against an
// independent solver's, no allocation where none may be, every message
// back unchanged): a property that fails is printed on a line of its own
// that begins "FAILED:" and counted, and the benchmark then ends with status
// 1. Timings and their ratios are figures only: nothing here judges them.
// Hazards: one process's count; a forked child reports its failures to the
// parent through its exit status or its result line, not through this count.
#pragma once
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

inline int gBenchFailures = 0;

// Prints "FAILED: " and the formatted text on a line of its own and counts
// one failure; always false, so that a caller can return it.
__attribute__((format(printf, 1, 2))) inline bool BenchFail(const char* format, ...) {
    fputs("FAILED: ", stdout);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fputc('\n', stdout);
    fflush(stdout);
    ++gBenchFailures;
    return false;
}

// The benchmark's exit status, after a closing line under its name: 0 when
// every property it checked held, 1 when any failed.
inline int BenchExitStatus(const char* name) {
    if (gBenchFailures == 0) {
        printf("%s: every property checked held\n", name);
        fflush(stdout);
        return 0;
    }
    printf("%s: %d check%s FAILED\n", name, gBenchFailures, gBenchFailures == 1 ? "" : "s");
    fflush(stdout);
    return 1;
}

// The benchmark's arguments: at most max of them, none of them "--help" or
// "-h". Prints the usage and ends the benchmark otherwise: status 0 on
// --help (usage on the standard output), 2 for anything else (usage on the
// error output).
inline void BenchArgCount(int argc, char** argv, int max, const char* usage) {
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            printf("usage: %s\n", usage);
            exit(0);
        }
    if (argc - 1 > max) {
        fprintf(stderr, "%s: too many arguments\nusage: %s\n", argv[0], usage);
        exit(2);
    }
}

// Argument index as a whole number from min to max, or fallback when there
// is no such argument. A word, a number with anything after it or one out of
// range prints the usage on the error output and ends the benchmark with
// status 2: a benchmark never runs on a count it did not mean (0 round trips
// would check nothing).
inline long BenchWholeArg(int argc, char** argv, int index, long fallback, long min, long max, const char* usage) {
    if (index >= argc) return fallback;
    errno = 0;
    char* end = nullptr;
    const long v = strtol(argv[index], &end, 10);
    if (errno != 0 || end == argv[index] || *end != '\0' || v < min || v > max) {
        fprintf(stderr, "%s: '%s' is not a whole number from %ld to %ld\nusage: %s\n", argv[0], argv[index], min,
                max, usage);
        exit(2);
    }
    return v;
}

// Argument index as a number above 0 and at most max, or fallback when there
// is no such argument; anything else as BenchWholeArg.
inline double BenchSecondsArg(int argc, char** argv, int index, double fallback, double max, const char* usage) {
    if (index >= argc) return fallback;
    errno = 0;
    char* end = nullptr;
    const double v = strtod(argv[index], &end);
    if (errno != 0 || end == argv[index] || *end != '\0' || !(v > 0.0 && v <= max)) {
        fprintf(stderr, "%s: '%s' is not a number above 0 and at most %g\nusage: %s\n", argv[0], argv[index], max,
                usage);
        exit(2);
    }
    return v;
}

// The CPUs the process may run on (its affinity mask), as a list such as
// "0-2,6", and their number in *count.
inline std::string BenchCpuList(int* count) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    std::string list;
    *count = 0;
    if (sched_getaffinity(0, sizeof mine, &mine) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++) {
            if (!CPU_ISSET(c, &mine)) continue;
            int last = c;
            while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &mine)) last++;
            char part[32];
            if (last > c)
                snprintf(part, sizeof part, "%s%d-%d", list.empty() ? "" : ",", c, last);
            else
                snprintf(part, sizeof part, "%s%d", list.empty() ? "" : ",", c);
            list += part;
            *count += last - c + 1;
            c = last;
        }
    return list;
}

// Says, as the benchmark's first line, on which CPUs name runs its real-time
// threads and whether they are its own: the CPU pool's (a machine of
// xelo_machine --cpus or --cpu-list, which no other machine shares), a set
// given by taskset or a cpuset (its own only when nothing else is started
// there), or every CPU of the computer, shared with every other program.
inline void BenchSayCpus(const char* name) {
    int count = 0;
    const std::string list = BenchCpuList(&count);
    const char* pool = getenv("XELO_MACHINE_CPU_SET");
    const char* whose;
    if (pool && list == pool)
        whose = "its own, from the computer's CPU pool (no other machine runs there)";
    else if (count >= sysconf(_SC_NPROCESSORS_ONLN))
        whose = "shared with every other program of the computer: its real-time threads can take another "
                "machine's step CPU (xelo_machine --cpus N gives CPUs of its own)";
    else
        whose = "given by taskset or a cpuset, not by the CPU pool: its own only if nothing else is started there";
    printf("%s on CPUs %s: %s\n", name, list.c_str(), whose);
    fflush(stdout);
}

// The summary lines scripts/run-main.sh --bench gathers for its verdict
// (bench/bench_verdict.py reads them), one a figure, each also readable:
//   "summary: wake-up 12.5 us | WHERE"   the worst wake-up of a paced step
//   "summary: bare-sleep 30.1 us | WHERE" the worst of a bare clock_nanosleep
//   "summary: model-step 880.2 us | WHERE" the longest step of a model
//   "summary: lost 6 of 10006 at 100 us, hypervisor 110 ms | WHERE"
// the steps lost of the deadlines passed at a step, with the time the
// hypervisor took from the process's CPUs meanwhile. WHERE names the figure.
inline void BenchSummaryUs(const char* kind, double us, const std::string& where, FILE* out = stdout) {
    fprintf(out, "summary: %s %.1f us | %s\n", kind, us, where.c_str());
    fflush(out);
}
inline void BenchSummaryLost(long lost, long deadlines, double stepUs, double stolenMs, const std::string& where) {
    printf("summary: lost %ld of %ld at %.0f us, hypervisor %.0f ms | %s\n", lost, deadlines, stepUs, stolenMs,
           where.c_str());
    fflush(stdout);
}

// The time the hypervisor of a virtual machine has taken from each CPU the
// process may run on (the steal column of /proc/stat), in milliseconds; empty
// where the kernel does not count it.
inline std::map<int, double> BenchStolenMs() {
    std::map<int, double> out;
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return out;
    FILE* f = fopen("/proc/stat", "r");
    if (f == nullptr) return out;
    const double msPerTick = 1000.0 / double(sysconf(_SC_CLK_TCK));
    char line[512];
    while (fgets(line, sizeof line, f)) {
        int cpu = -1;
        unsigned long long v[8];
        if (sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3], &v[4],
                   &v[5], &v[6], &v[7]) == 9 &&
            cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &mine))
            out[cpu] = double(v[7]) * msPerTick;
    }
    fclose(f);
    return out;
}

// What the hypervisor took from the CPUs since before (BenchStolenMs), as
// "CPU 6: 110 ms" parts, or "none": printed beside a figure's overruns, a
// coincidence in time, not a proof of their cause.
inline std::string BenchStolenText(const std::map<int, double>& before) {
    std::string out;
    for (const auto& [cpu, ms] : BenchStolenMs()) {
        const auto b = before.find(cpu);
        const double taken = ms - (b == before.end() ? ms : b->second);
        if (taken <= 0) continue;
        char part[64];
        snprintf(part, sizeof part, "%sCPU %d: %.0f ms", out.empty() ? "" : ", ", cpu, taken);
        out += part;
    }
    return out.empty() ? "none" : out;
}

// What the hypervisor took from the CPUs since before (BenchStolenMs), in
// milliseconds summed over them.
inline double BenchStolenTotalMs(const std::map<int, double>& before) {
    double total = 0;
    for (const auto& [cpu, ms] : BenchStolenMs()) {
        const auto b = before.find(cpu);
        if (b != before.end() && ms > b->second) total += ms - b->second;
    }
    return total;
}
