// The real-time kernel keeps its processors awake and never pages a real-time
// program out; on Linux a program asks for both: writing a 32-bit 0 to
// /dev/cpu_dma_latency holds every processor at its shallowest idle state as
// long as that file stays open, and mlockall keeps its pages in memory.
// The memory is locked as it is touched (MCL_ONFAULT): the program's mapped
// pages stay, and reserved-but-unused ranges (a sanitizer's shadow memory,
// a thread stack's guard) are not made resident.
// Hazards: both are process-wide; one holder per process (no counting).
#include "plat/realtime.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr const char* kLatencyDevice = "/dev/cpu_dma_latency";
std::mutex gLock;
const char* gDevice = kLatencyDevice;
int gLatencyFd = -1;
bool gLocked = false;

int HeldLocked(void) { return (gLatencyFd >= 0 ? PLAT_RT_LATENCY_HELD : 0) | (gLocked ? PLAT_RT_MEMORY_LOCKED : 0); }

}  // namespace

int PlatRealTimeHold(int* latencyErrno, int* lockErrno) {
    std::lock_guard<std::mutex> g(gLock);
    if (latencyErrno) *latencyErrno = 0;
    if (lockErrno) *lockErrno = 0;
    if (gLatencyFd < 0) {
        const int fd = open(gDevice, O_WRONLY | O_CLOEXEC);
        const int32_t zero = 0;
        if (fd >= 0 && write(fd, &zero, sizeof zero) == ssize_t(sizeof zero)) {
            gLatencyFd = fd;
        } else {
            if (latencyErrno) *latencyErrno = fd < 0 ? errno : (errno ? errno : EIO);
            if (fd >= 0) close(fd);
        }
    }
    if (!gLocked) {
        if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0) {
            gLocked = true;
        } else if (lockErrno) {
            *lockErrno = errno;
        }
    }
    return HeldLocked();
}

void PlatRealTimeRelease(void) {
    std::lock_guard<std::mutex> g(gLock);
    if (gLatencyFd >= 0) {
        close(gLatencyFd);
        gLatencyFd = -1;
    }
    if (gLocked) {
        munlockall();
        gLocked = false;
    }
}

int PlatRealTimeHeld(void) {
    std::lock_guard<std::mutex> g(gLock);
    return HeldLocked();
}

void PlatSetLatencyDevice(const char* path) {
    std::lock_guard<std::mutex> g(gLock);
    gDevice = path ? path : kLatencyDevice;
}
