// What a real-time run asks of the machine beyond its priorities: the
// processors held at their shallowest idle state (a wake-up latency of 0
// through /dev/cpu_dma_latency, held while the file stays open) and the
// program's memory locked, so that neither a deep idle state nor a page
// fault delays a step. The real-time kernel gives a program both by itself.
#pragma once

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
