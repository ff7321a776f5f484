// The machine's processors as the system page and the run mask show them: the
// CPUs of the process's affinity mask when it starts (the ones its container,
// its cpuset or taskset gave it), numbered 0 to n - 1 in ascending order of
// the computer's own numbers. The processor count is n, and a run mask's bit i
// is the i-th of them: a program started on CPUs 8 to 10 of the computer
// places its threads there as it would on CPUs 0 to 2 of a machine of three.
// Hazards: the set is taken once, before main, so a run mask a thread takes
// later changes nothing of it; a process started by a pinned thread starts on
// that thread's CPUs only.
#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include "internal.h"
#include "plat/clock.h"
#include "plat/kernel.h"

namespace {

struct StartCpus {
    cpu_set_t set;
    int count;
    int cpu[CPU_SETSIZE];  // the computer's number of processor i
};

// Read at the first use, which the constructor below makes happen before main.
const StartCpus& Start() {
    static const StartCpus s = [] {
        StartCpus v;
        CPU_ZERO(&v.set);
        v.count = 0;
        if (sched_getaffinity(0, sizeof v.set, &v.set) != 0 || CPU_COUNT(&v.set) == 0) {
            // no mask to read: the online processors, as a machine without affinity has them
            long n = sysconf(_SC_NPROCESSORS_ONLN);
            CPU_ZERO(&v.set);
            for (long c = 0; c < (n > 0 ? n : 1) && c < CPU_SETSIZE; c++) CPU_SET(c, &v.set);
        }
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &v.set)) v.cpu[v.count++] = c;
        return v;
    }();
    return s;
}

__attribute__((constructor)) void TakeStartCpus() { (void)Start(); }

}  // namespace

uint16_t SysPageNumCpu(void) {
    const int n = Start().count;
    return uint16_t(n > 0xFFFF ? 0xFFFF : n);
}

int PlatCpuOfNumber(int n) {
    const StartCpus& s = Start();
    return n >= 0 && n < s.count ? s.cpu[n] : -1;
}

int PlatRunMaskCpus(uintptr_t mask, cpu_set_t* out) {
    CPU_ZERO(out);
    for (unsigned i = 0; i < sizeof(uintptr_t) * 8; i++) {
        const int cpu = (mask >> i) & 1u ? PlatCpuOfNumber(int(i)) : -1;
        if (cpu >= 0) CPU_SET(cpu, out);
    }
    return CPU_COUNT(out) > 0 ? 0 : EINVAL;
}

void PlatRunOnStartCpus(void) { (void)sched_setaffinity(0, sizeof Start().set, &Start().set); }
