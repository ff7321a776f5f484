// The parameter service and the host's system commands: the last command
// record and the pending commands the status protocol folds in.
#pragma once
#include <cstdint>

// The last host system command (its feedback is built from it).
struct XeloLastSysCmd {
    uint8_t bytes[64];
};
extern XeloLastSysCmd gLastSysCmd;
extern int32_t ButtonCommand;

// Frees the parameter service's buffers.
void XeloParameter_Close(void);
