// The 8-byte process-shared semaphore: a token count and a waiter count in
// two futex words. A post adds a token and wakes one waiter only when someone
// waits; a wait takes a token by compare-and-swap or sleeps on the count.
#include "plat/sem.h"

#include <atomic>
#include <cerrno>

#include "internal.h"

namespace {

// Sleepers and posters meet through an order of steps: a waiter raises the waiter count before it
// sleeps on a count of 0, and a poster adds its token before it reads the waiter count. So either
// the poster sees the waiter or the sleep finds the token, and no wake-up is lost. The blocking
// calls share Wait, which takes tokens through TryTake, as VeSemTryWait does.
std::atomic_ref<uint32_t> Value(VeSem* s) { return std::atomic_ref<uint32_t>(s->value); }
std::atomic_ref<uint32_t> Waiters(VeSem* s) { return std::atomic_ref<uint32_t>(s->waiters); }

// A failed exchange reloads v, so the loop ends with a token taken or a count of 0 seen.
bool TryTake(VeSem* s) {
    uint32_t v = Value(s).load(std::memory_order_relaxed);
    while (v > 0) {
        if (Value(s).compare_exchange_weak(v, v - 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
}

int Wait(VeSem* s, const timespec* deadline) {
    if (!s) { errno = EINVAL; return -1; }
    if (deadline && (deadline->tv_nsec < 0 || deadline->tv_nsec >= 1000000000L || deadline->tv_sec < 0)) {
        // A malformed deadline, such as tv_nsec = 1000000000, matters only when the call would
        // have to block; an available token is still taken.
        if (TryTake(s)) return 0;
        errno = EINVAL;
        return -1;
    }
    for (;;) {
        if (TryTake(s)) return 0;
        Waiters(s).fetch_add(1, std::memory_order_seq_cst);
        int r = PlatFutexWait(&s->value, 0, deadline, CLOCK_REALTIME, true);  // shared works for private too
        Waiters(s).fetch_sub(1, std::memory_order_seq_cst);
        if (r == ETIMEDOUT) {
            // A token posted just as the deadline passes is taken rather than reported as a
            // time-out.
            if (TryTake(s)) return 0;
            errno = ETIMEDOUT;
            return -1;
        }
        // Other results go round again: another thread may have taken the token first, and the
        // absolute deadline needs no adjusting.
        if (r == EINTR) { errno = EINTR; return -1; }
    }
}

}  // namespace

namespace {
std::atomic<int> gInitFailNext{0};
}  // namespace

void PlatSemFailNext(int n) { gInitFailNext.store(n > 0 ? n : 0); }

int VeSemInit(VeSem* sem, int pshared, unsigned value) {
    (void)pshared;  // every semaphore uses shared futexes, so both kinds work
    if (!sem) { errno = EINVAL; return -1; }
    // Each failing call uses up one count by exchange, so after PlatSemFailNext(2) two calls fail
    // with ENOSPC, even when they run concurrently.
    for (int n = gInitFailNext.load(); n > 0;) {
        if (gInitFailNext.compare_exchange_weak(n, n - 1)) {
            errno = ENOSPC;
            return -1;
        }
    }
    Value(sem).store(value, std::memory_order_relaxed);
    Waiters(sem).store(0, std::memory_order_release);
    return 0;
}

int VeSemDestroy(VeSem* sem) {
    if (!sem) { errno = EINVAL; return -1; }
    return 0;
}

int VeSemPost(VeSem* sem) {
    if (!sem) { errno = EINVAL; return -1; }
    uint32_t v = Value(sem).load(std::memory_order_relaxed);
    do {
        // At 0x7FFFFFFF the post fails and leaves the count as it was.
        if (v == 0x7FFFFFFFu) { errno = EOVERFLOW; return -1; }
    } while (!Value(sem).compare_exchange_weak(v, v + 1, std::memory_order_seq_cst, std::memory_order_relaxed));
    if (Waiters(sem).load(std::memory_order_seq_cst) > 0) PlatFutexWake(&sem->value, 1, true);
    return 0;
}

int VeSemWait(VeSem* sem) { return Wait(sem, nullptr); }

int VeSemTryWait(VeSem* sem) {
    if (!sem) { errno = EINVAL; return -1; }
    if (TryTake(sem)) return 0;
    errno = EAGAIN;
    return -1;
}

int VeSemTimedWait(VeSem* sem, const struct timespec* deadline_realtime) {
    if (!deadline_realtime) { errno = EINVAL; return -1; }
    return Wait(sem, deadline_realtime);
}

int VeSemGetValue(VeSem* sem, int* value) {
    if (!sem || !value) { errno = EINVAL; return -1; }
    *value = int(Value(sem).load(std::memory_order_acquire));
    return 0;
}
