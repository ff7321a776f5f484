// CPU information from the platform's system page and the run-mask thread
// control: what start-up prints and stores (type, speed, count) and what the
// CPU assignment of the subsystems of one machine is built on. The machine's
// CPUs are the ones the program was started on, numbered from 0: the count,
// the mask and a run mask's bits are all in that numbering.
#include "XeloCpuInfo.h"

#include <cerrno>

#include "plat/clock.h"
#include "plat/kernel.h"

void GetCpuType(uint32_t* out) {
    if (out != nullptr) *out = SysPageCpuType();
}

void GetCpuSpeedHz(uint32_t* out) {
    if (out != nullptr) *out = uint32_t(SysPageCyclesPerSec() & 0xFFFFFFFFu);
}

int VeGetNumCpus(int32_t* out) {
    if (out == nullptr) return EINVAL;
    *out = int32_t(SysPageNumCpu());
    return 0;
}

int VeGetPhysCpuMask(uint32_t* out) {
    if (out == nullptr) return EINVAL;
    int32_t n = 0;
    int error = VeGetNumCpus(&n);
    if (error != 0) return error;
    if (n >= 32) *out = 0xFFFFFFFFu;
    else if (n <= 1) *out = 1u;
    else *out = (uint32_t(1) << n) - 1u;
    return 0;
}

int VeHighestCpuNum(void) {
    uint32_t mask = 0;
    if (VeGetPhysCpuMask(&mask) != 0 || mask == 0) return 1;
    return 31 - __builtin_clz(mask);
}

int VeAssignCpuMask(uint32_t mask) {
    if (ThreadCtl(NTO_TCTL_RUNMASK, reinterpret_cast<void*>(uintptr_t(mask))) == -1)
        return errno != 0 ? errno : EINVAL;
    return 0;
}
