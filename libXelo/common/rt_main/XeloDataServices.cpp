// Monitoring as start-up and shut-down see it. Until it lands, it starts with
// nothing to do and reports success, and marks no probe.
#include "XeloDataServices.h"


int32_t mon_compute_id = 12;
int32_t mon_logger = 0;
int32_t* pMonLogger = nullptr;

int XeloMonitoring_InitLogger(XeloMonLoggerSetup*) { return 0; }
int XeloMonitoring_InitAnalyzer(int32_t*) { return 0; }
int XeloMonitoring_RegisterInternalProbes(void) { return 0; }
int XeloMonitoring_InitController(int32_t*) { return 0; }
void XeloMonitoring_CloseLogger(void) {}
void XeloMonitoring_LogStart(int32_t) {}
void XeloMonitoring_LogStop(int32_t) {}
int XeloMonitoring_StartLogger(void) { return 0; }
void XeloMonitoring_CloseCycle(int) {}
void XeloMonitoring_SetStartValue(int32_t, double) {}
void XeloMonitoring_Clear(int32_t) {}
uint64_t mon_sync_hdl_start = 0;
XeloMonCtrlInit mon_ctrl_init = {0};
int XeloMonitoring_FinishCtrlInit(XeloMonCtrlInit*) { return 0; }
int XeloMonitoring_FinishLoggerInit(XeloMonCtrlInit*) { return 0; }

double* XeloMonitoring_Values(void) { return nullptr; }
