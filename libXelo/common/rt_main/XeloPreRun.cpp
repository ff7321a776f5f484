// The pre-run set-up and step loop. Until they land, the loop only waits for
// the stop flag (a signal, or an error status), so that a program started in
// auto-run lives until it is told to stop and then closes in order.
#include "XeloPreRun.h"

#include "XeloGlobals.h"
#include "XeloSignals.h"
#include "plat/clock.h"

int XeloMainLoop(SimStruct**, void (*)(SimStruct*), void*, void*) {
    XeloDebug();
    while (!TestStop() && XeloErrorStatus.load() == 0) {
        XeloServeSignals();
        PlatSleepMs(10);
    }
    XeloServeSignals();
    return 0;
}

int XeloDebug(void) { return 0; }
