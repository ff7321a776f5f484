// The semaphore wait: an untimed wait, or a timed wait to a deadline on the
// real-time clock. A signal ends either wait with result 2; the executive's
// stop flag is not looked at here.
#include "XeloSemaphores.h"

#include <cerrno>
#include <ctime>

#include "XeloCommUtil.h"

int XeloWait(VeSem* semaphore, int timeoutMs) {
    if (semaphore == nullptr) return 3;
    if (timeoutMs < 0) {
        if (VeSemWait(semaphore) == 0) return 0;
        XeloStdoutMessage(__FILE_NAME__, "XeloWait: Wait Failed.");
        return 2;
    }
    // The deadline is on the system's real-time clock, the one the kernel
    // measures the timed wait against (an injected test clock is not).
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 2;
    const uint64_t deadlineNs =
        uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec) + uint64_t(timeoutMs) * 1000000u;
    struct timespec deadline;
    deadline.tv_sec = time_t(deadlineNs / 1000000000u);
    deadline.tv_nsec = long(deadlineNs % 1000000000u);
    if (VeSemTimedWait(semaphore, &deadline) == 0) return 0;
    return errno == ETIMEDOUT ? 1 : 2;
}
