// The semaphore wait of the target program: a wait with a time-out in
// milliseconds on the 8-byte semaphores that threads and processes share
// (registry lock, rate region, transports, board drivers).
#pragma once
#include "plat/sem.h"

// Takes one token of semaphore, waiting at most timeoutMs milliseconds
// (negative: no limit). 0 taken, 1 time-out, 2 any other failure (a wait
// interrupted by a signal included), 3 null semaphore.
int XeloWait(VeSem* semaphore, int timeoutMs);
