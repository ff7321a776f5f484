// The properties a benchmark checks beside the figures it prints (steps
// lost or late against the overruns reported, solutions against an
// independent solver's, no allocation where none may be, every message
// back unchanged): a property that fails is printed on a line of its own
// that begins "FAILED:" and counted, and the benchmark then ends with status
// 1. Timings and their ratios are figures only: nothing here judges them.
// Hazards: one process's count; a forked child reports its failures to the
// parent through its exit status or its result line, not through this count.
#pragma once
#include <cstdarg>
#include <cstdio>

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
