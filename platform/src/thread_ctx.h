// The kernel's view of a thread: its interrupt-event word and its pending
// kernel time-out. Contexts are made on a thread's first kernel call and kept
// for the life of the process (an attachment may name a thread that has ended).
#pragma once
#include <cstdint>

struct PlatThreadCtx;

PlatThreadCtx* PlatThreadCtxSelf(void);
// Marks an interrupt event for the thread and wakes it if it waits.
void PlatThreadCtxPostIntr(PlatThreadCtx* ctx);
// InterruptWait for the calling thread: 0, or -1 with ETIMEDOUT / EINTR.
int PlatThreadCtxWaitIntr(void);
// Takes the calling thread's pending time-out for a blocking call in state
// (NTO_TIMEOUT_*): true with *deadline_ns (monotonic, 0 = fire at once) when one applies.
bool PlatThreadCtxTakeTimeout(int state, uint64_t* deadline_ns, bool* immediate);
