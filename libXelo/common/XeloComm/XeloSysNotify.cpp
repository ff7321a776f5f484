// Notifications and feedback. Until the host link lands there is no host to
// tell: the calls queue nothing and report success.
#include "XeloSysNotify.h"

int32_t gSysFeedbackSent = 0;

int XeloSystemCtrl_Notify(int, int, const char*, int) { return 0; }
int XeloSystemCtrl_Feedback(const char*) { return 0; }
