// Operating-system clock pacing. Until the step loop lands nothing is
// attached, so closing has nothing to detach.
#include "XeloSyncOs.h"

SyncOsDescr* sync_OS_ld = nullptr;

void XeloClose_sync_OS(SyncOsDescr*) {}
