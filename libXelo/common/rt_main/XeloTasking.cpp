// The per-step exchange. Until the subsystem link lands there is nothing to
// send or receive.
#include "XeloTasking.h"

void XeloUpdateSR(void) {}
