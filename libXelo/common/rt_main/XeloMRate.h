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

// Waits for the faster subsystem's clock on this machine. 0, or non-zero on failure.
int XeloWaitForShMem(MRateShMem** region, int logicalNode);
// Releases the subsystems paced by this one.
void TrigSubSys(MRateShMem** region);
// Subsystems that need this one's clock (0 without a region).
int XeloMRateNeedSync(MRateShMem* region);
