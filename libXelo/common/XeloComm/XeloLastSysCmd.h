// The last host system command, kept in the form of a system request so
// that its feedback can be built from it: the command code at byte 9, the
// executive's own value at 19 and the request value at 23.
#pragma once
#include <cstdint>

struct XeloLastSysCmd {
    uint8_t bytes[64];
};
extern XeloLastSysCmd gLastSysCmd;
