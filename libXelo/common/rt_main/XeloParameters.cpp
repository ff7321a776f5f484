// The parameter service. Until the host commands land it holds no buffers.
#include "XeloParameters.h"

XeloLastSysCmd gLastSysCmd;
int32_t ButtonCommand = 0;

void XeloParameter_Close(void) {}
