// An 8-byte semaphore that works between processes when placed in shared
// memory: the slot that the shared layouts reserve for a semaphore (glibc's
// sem_t is 32 bytes and would not fit). Built on a futex word and a waiter
// count; all operations are async-signal-safe except the waits.
#pragma once
#include <cstdint>
#include <ctime>

struct VeSem {
    uint32_t value;    // tokens available; accessed only atomically
    uint32_t waiters;  // threads blocked or about to block; accessed only atomically
};
static_assert(sizeof(VeSem) == 8, "semaphore slot is 8 bytes");

// Sets the value; pshared non-zero makes it usable across processes. 0, or
// -1 with errno (EINVAL for null, ENOSPC when injected).
int VeSemInit(VeSem* sem, int pshared, unsigned value);
// Fault injection: the next n VeSemInit calls (of any thread) fail with
// ENOSPC, as a system out of semaphores refuses an initialisation.
void PlatSemFailNext(int n);
// Nothing to release; 0 (-1/EINVAL for null).
int VeSemDestroy(VeSem* sem);
// Adds one token and wakes one waiter. 0, or -1/EOVERFLOW.
int VeSemPost(VeSem* sem);
// Takes one token, waiting without limit. 0, or -1 with errno EINTR on a signal.
int VeSemWait(VeSem* sem);
// Takes one token if there is one. 0, or -1 with errno EAGAIN.
int VeSemTryWait(VeSem* sem);
// Takes one token, waiting until the absolute real-time deadline.
// 0, or -1 with errno ETIMEDOUT, EINTR or EINVAL (bad deadline).
int VeSemTimedWait(VeSem* sem, const struct timespec* deadline_realtime);
// Reads the current value into *value. 0.
int VeSemGetValue(VeSem* sem, int* value);
