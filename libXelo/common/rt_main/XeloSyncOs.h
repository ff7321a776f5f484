// Pacing of the steps by the operating-system clock: the clock period, the
// IRQ 0 tick handler and the wait for the next step.
#pragma once

struct SyncOsDescr;
extern SyncOsDescr* sync_OS_ld;

// Detaches the clock interrupt (interrupt mode only).
void XeloClose_sync_OS(SyncOsDescr* descr);
