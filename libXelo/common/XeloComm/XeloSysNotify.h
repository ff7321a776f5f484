// Notifications of state changes and feedback of host commands, sent to the
// host as system requests.
#pragma once
#include <cstdint>

extern int32_t gSysFeedbackSent;

// Queues notification code with value and text. 0, or the writer's result.
int XeloSystemCtrl_Notify(int code, int value, const char* text, int flag);
// Answers the last host command (gLastSysCmd) with text. 0, or the writer's result.
int XeloSystemCtrl_Feedback(const char* text);

// ---- Used by the status-word protocol; complete here until the request
// writers land. ----
// The model state reported to the host: 4 paused, 5 running or single step, 1 otherwise. Never fails.
int GetHostModelState(void);
