// The multi-rate region "MRATE_<base>_<instance>" that the subsystems of one
// machine share, created and removed by the machine's boss.
#pragma once

struct MRateShMem;

extern MRateShMem* mrate;
extern char mRateShMemName[256];
extern int mRateHandle;
extern int XeloSyncType;  // this subsystem's type of synchronisation (3: wait-for-timer callback)

// Removes the region (the machine's boss only).
void XeloSubSysRateClose(const char* name, MRateShMem** region, int* handle);
