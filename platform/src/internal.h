// Shared between the platform's own files only: installers of the PC's
// devices, the IRQ raise used by device models, the futex primitives and the
// per-thread kernel context.
#pragma once
#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "plat/kernel.h"

// Device installers, called once by PlatEnsureInit.
void PlatPicInstall(void);
void PlatParportInstall(void);
void PlatDma8237Install(void);

// Futex word helpers. shared selects a process-shared futex. wait returns 0
// (woken or value changed), ETIMEDOUT or EINTR. abs is an absolute deadline
// on clock (CLOCK_MONOTONIC or CLOCK_REALTIME), null for none.
int PlatFutexWait(uint32_t* word, uint32_t expected, const struct timespec* abs, clockid_t clock, bool shared);
void PlatFutexWake(uint32_t* word, int count, bool shared);

// A mutex in memory several processes map (a device model's shared file): made
// process-shared and robust; the lock takes over one whose holder died.
void PlatSharedMutexInit(pthread_mutex_t* m);
void PlatSharedMutexLock(pthread_mutex_t* m);

// I/O privilege of the calling thread (ports.cpp). Grant returns 0 or -1/EPERM
// (the hardware back end refused iopl).
int PlatGrantIo(void);

// The platform's own threads that stand in for hardware and interrupt
// context (the interrupt dispatcher, the cards' and boards' threads) call
// this first: they run on every processor the process was started with,
// whatever run mask the thread that created them had. On the real machine
// neither a device nor an interrupt waits for the processor of the program's
// step thread; a pinned stand-in would (at the step thread's priority or
// below it) and could stall a step that waits for it. The IRQ 0 tick source
// is the exception (irq.cpp): it runs on the processor of the thread that
// waits for it, which blocks in that wait.
void PlatRunOnStartCpus(void);

// The computer's processors of a run mask (bit i: the i-th processor the
// process started on; bits past them are ignored). 0, or EINVAL when the mask
// names none of them.
int PlatRunMaskCpus(uintptr_t mask, cpu_set_t* out);

// A thread of the platform's own (the interrupt dispatcher, the tick source)
// on a guarded stack of its own, present before the thread runs, so that its
// start takes no page fault: one of the stacks PlatOwnStacksReady made ready
// (the real-time hold makes two), else one mapped and made present now.
// Start: 0, or an errno with nothing left; the thread inherits the creator's
// scheduling as std::thread's would. Join waits for the thread and keeps its
// stack ready for the next (nothing for one never started).
struct PlatOwnThread {
    pthread_t id;
    void* stack;  // the mapping: the guard page, then the stack
    size_t size;
};
int PlatOwnThreadStart(PlatOwnThread* t, void* (*entry)(void*), void* arg);
void PlatOwnThreadJoin(PlatOwnThread* t);
void PlatOwnStacksReady(void);
