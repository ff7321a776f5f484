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

void PlatSharedMutexInit(pthread_mutex_t* m) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
}

void PlatSharedMutexLock(pthread_mutex_t* m) {
    if (pthread_mutex_lock(m) == EOWNERDEAD) pthread_mutex_consistent(m);
}
