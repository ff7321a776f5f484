// What a real-time run asks of the machine beyond its priorities: the
// processors held at their shallowest idle state (a wake-up latency of 0
// through /dev/cpu_dma_latency, held while the file stays open) and the
// program's memory locked, so that neither a deep idle state nor a page
// fault delays a step. The real-time kernel gives a program both by itself.
// The lock keeps a page once it is touched; the prefault calls below touch
// at start-up what the step loop would otherwise touch first in a run.
#pragma once
#include <cstddef>

enum : int {
    PLAT_RT_LATENCY_HELD = 1,   // /dev/cpu_dma_latency open with 0 written
    PLAT_RT_MEMORY_LOCKED = 2,  // mlockall in force
};

// Takes both for the process (what is already held stays). The mask of what
// is held afterwards; *latencyErrno and *lockErrno (either may be null) get
// the errno of a part that could not be taken, else 0.
int PlatRealTimeHold(int* latencyErrno, int* lockErrno);
// Gives both back (the file closed, the memory unlocked). Nothing when none is held.
void PlatRealTimeRelease(void);
// The mask of what is held now.
int PlatRealTimeHeld(void);
// Tests only: the latency file to open instead of /dev/cpu_dma_latency (null
// restores it), set before PlatRealTimeHold.
void PlatSetLatencyDevice(const char* path);

// ---- Pages present before the run ------------------------------------------
// A page the step loop touches for the first time (a fresh page of a buffer,
// of a shared memory this process has not used, of a stack, of code not yet
// run) costs a page fault in the step. These make such pages present once, at
// start-up: MADV_POPULATE_WRITE/READ where the kernel has them, else a touch
// of each page. Under the memory lock the pages then stay.

// The pages of [address, address + size) present and writable, as a first
// write to each would make them; their content does not change (a page
// shared with another process stays shared and may be written meanwhile).
// 0 (also for size 0), or -1 with errno (ENOMEM: part of the range is not
// mapped; EFAULT: part of it cannot be written). Memory the caller may write
// only: where every page is touched, a read-only one is not found out first.
int PlatPrefault(void* address, size_t size);
// The calling thread's stack for size bytes below the caller's frame (less
// when the stack ends sooner: a margin above its end is kept). 0, or -1 with
// errno when the thread's stack cannot be found.
int PlatPrefaultStack(size_t size);
// The program's image: every segment the program and its libraries loaded
// (code, constants, data and the zero-filled data after it) and the heap.
// Other mappings (the stacks, anonymous and shared memories, a sanitizer's
// reserved ranges) are left to PlatPrefault. 0, or -1 with the errno of the
// first segment that could not be made present (the others are done).
int PlatPrefaultImage(void);
// Tests only: every page touched one by one (1), as on a kernel without
// MADV_POPULATE_WRITE/READ, or the kernel's populate used where it has it (0).
void PlatSetPrefaultTouch(int touch);
