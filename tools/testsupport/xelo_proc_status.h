// One figure of this process's /proc/self/status, for the tests and
// benchmarks that look at its memory.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace xelotest {

// The number on the line of /proc/self/status that starts with field (with
// its colon, "RssAnon:", "VmLck:"): kB for the memory lines; -1 when there is
// none.
inline long ProcStatusKb(const char* field) {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    const size_t n = strlen(field);
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0) kb = strtol(line + n, nullptr, 10);
    fclose(f);
    return kb;
}

}  // namespace xelotest
