// Notifications of state changes, feedback of host commands and the model
// information, sent to the host as system requests (target client 0).
#pragma once
#include <cstdint>

// 1 once the feedback of the current host command has been sent; the
// executive clears it whenever a new host command arrives.
extern int32_t gSysFeedbackSent;

// Queues notification code with value -1.0, value at byte 19, flag at byte
// 23 and text (with its NUL; none for null). 0, or -1 when the writer
// dropped it.
int XeloSystemCtrl_Notify(int code, int value, const char* text, int flag);
// Sends the feedback of the last host command (gLastSysCmd: its code and
// small values, value 0) with text, once per command. 0 (also when already
// sent), or -1 when the writer dropped it.
int XeloSystemCtrl_Feedback(const char* text);
// Queues the model information: code 17, value 0, small values 0 and 1, the
// host model state at byte 42 and -1 at byte 44. 0, or -1 when dropped.
int XeloSystemCtrl_SendModelInfos(void);
// The model state reported to the host: 4 paused, 5 running or single step,
// 1 otherwise. Never fails.
int GetHostModelState(void);

// Keeps a copy of text (at most 511 characters) as the notification message
// and returns it; null for a null text.
char* XeloSetSysNotifcationMsg(const char* text);
// The notification message buffer (512 bytes).
char* XeloGetSysNotifcationMsg(void);

// Splits path into its directory part followed by "/", its base name up to
// the first "." and the extension ("." and the rest of the base name, empty
// without one); each output (static buffers of 1025, 256 and 256 bytes)
// is skipped when null. The path is taken to 1024 and the base name to 255
// characters. Never fails.
void ve_splitpath(const char* path, char** directory, char** name, char** extension);
