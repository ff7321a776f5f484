// The parameter service and the host's system commands: the last command
// record and the pending commands the status protocol folds in.
#pragma once
#include <cstdint>

#include "XeloLastSysCmd.h"  // gLastSysCmd: the last host system command
extern int32_t ButtonCommand;

struct SimStruct;

// Frees the parameter service's buffers.
void XeloParameter_Close(void);
// Writes the pending parameter change into the model's parameter vector.
void XeloParameter_Update(SimStruct* model);
// Serves the pending blob requests.
void XeloBlobs_Hanlde(void);

// ---- Used by the status-word protocol. Placeholders until the parameter
// service lands: no buffer is allocated and no feedback is sent. ----
// The parameter receive buffer: the 26-byte ParameterRequest header (int16 at
// 2: the number of subsystems that hold the change), then its arrays. Null
// until the service is set up.
extern uint8_t* pXeloRecvParameterData;
// Sends the parameter feedback frame (code, value, text) to the host; master
// only. The writer's result (placeholder: 0, nothing sent).
int XeloParameter_Feedback(int code, int value, const char* text);
