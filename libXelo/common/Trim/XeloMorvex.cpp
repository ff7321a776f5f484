// The trim engine's requests. Until trim lands no table is ever allocated,
// so resetting and closing only clear the records.
#include "XeloMorvex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

MorvexTrimRequest morvexTrim;
MorvexRunRequest morvexRun;
double trimming = 0.0;
int32_t morvexOnTarget = 0;
int32_t VE_NB_INPUTS = 0;
double* VeVectPtrInp = nullptr;
char morvexOutPath[1024];

int isMorvex(void) {
    const char* v = getenv("MORVEX_LOAD");
    return v && strcmp(v, "1") == 0;
}

int MorvexInit(SimStruct*) {
    const char* v = getenv("MORVEX_OUT_PATH");
    snprintf(morvexOutPath, sizeof morvexOutPath, "%s", v ? v : "");
    return 0;
}

void XeloMorvexRunReset(void) { memset(&morvexRun, 0, sizeof morvexRun); }
void XeloMorvexClose(void) {}

// ---- Placeholders used by the status-word protocol ----
int CallTrim(void) { return 0; }
int VeSetTimeVectorStruct(void) { return 0; }
