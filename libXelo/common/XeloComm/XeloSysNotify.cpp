// Notifications and feedback. Until the host link lands there is no host to
// tell: the calls queue nothing and report success.
#include "XeloSysNotify.h"

int32_t gSysFeedbackSent = 0;

int XeloSystemCtrl_Notify(int, int, const char*, int) { return 0; }
int XeloSystemCtrl_Feedback(const char*) { return 0; }

// ---- Used by the status-word protocol ----
#include "XeloGlobals.h"

int GetHostModelState(void) {
    int32_t state = XeloExecState.load();
    if (state == XELO_STATE_PAUSED) return 4;
    if (state == XELO_STATE_RUNNING || state == XELO_STATE_SINGLE_STEP) return 5;
    return 1;
}
