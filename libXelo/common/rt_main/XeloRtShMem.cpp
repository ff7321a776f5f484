// The real-time shared memory. Until the subsystem link lands this keeps the
// step counter and the start-up fields in process memory and starts no
// watchdog; the controller report sends nothing.
#include "XeloRtShMem.h"

#include <cstdlib>

RtShMem* memRT = nullptr;

void RT_Init(const char* name, RtShMem** mem, int* handle) {
    (void)name;
    *mem = static_cast<RtShMem*>(calloc(1, sizeof(RtShMem)));
    *handle = -1;
}

void RT_Stop(RtShMem** mem, int* handle) {
    free(*mem);
    *mem = nullptr;
    *handle = -1;
}

int SendPidPorts(pid_t, pid_t, int32_t, uint16_t*, uint16_t*, const char*) { return 0; }
