// The multi-rate region. Until the pre-run set-up lands no region is made,
// so there is nothing to remove at close.
#include "XeloMRate.h"

MRateShMem* mrate = nullptr;
char mRateShMemName[256];
int mRateHandle = -1;
int XeloSyncType = 0;

void XeloSubSysRateClose(const char*, MRateShMem** region, int* handle) {
    *region = nullptr;
    *handle = -1;
}

int XeloWaitForShMem(MRateShMem**, int) { return 0; }
void TrigSubSys(MRateShMem**) {}
int XeloMRateNeedSync(MRateShMem*) { return 0; }
