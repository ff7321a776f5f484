// Futex words: the one blocking primitive of the layer. Semaphores, interrupt
// waits and pulse receives block here, so that a signal ends a wait with
// EINTR (handlers are installed without SA_RESTART) and deadlines are absolute.
#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"

int PlatFutexWait(uint32_t* word, uint32_t expected, const struct timespec* abs, clockid_t clock, bool shared) {
    int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    if (abs && clock == CLOCK_REALTIME) op |= FUTEX_CLOCK_REALTIME;
    long r = syscall(SYS_futex, word, op, expected, abs, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (r == 0) return 0;
    if (errno == ETIMEDOUT) return ETIMEDOUT;
    if (errno == EINTR) return EINTR;
    return 0;  // EAGAIN: the value had changed already
}

void PlatFutexWake(uint32_t* word, int count, bool shared) {
    int op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    syscall(SYS_futex, word, op, count, nullptr, nullptr, 0);
}
