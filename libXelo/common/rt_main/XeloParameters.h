// The parameter service and the host's system commands: the last command
// record, the pending commands the status protocol folds in, and the
// handlers of host clients 0 and 1.
#pragma once
#include <cstdint>

#include "XeloLastSysCmd.h"  // gLastSysCmd: the last host system command
extern int32_t ButtonCommand;

struct SimStruct;

// The parameter handshake of the status word: 1 held, 2 apply, 3 applied.
extern int32_t statusParam;
// Paging of the parameter vector (set by the pre-run set-up).
extern int32_t XeloMaxParamsValues;
extern int32_t XeloNumParamsValues;
extern int32_t XeloNumParamsPages;
extern int32_t XeloNumParamsLastPageValues;
// Sets the paging values from the parameter vector's size in bytes.
void XeloParameter_SetPaging(int32_t sizeRtpBytes);

// The parameter receive buffer: the 26-byte ParameterRequest header (int16 at
// 2: the number of subsystems that hold the change), then its arrays. Null
// until the service is set up.
extern uint8_t* pXeloRecvParameterData;

// Sets the parameter service up: 0, -12 (memory) or the registration's error.
int XeloParameter_Init(void);
// Frees the parameter service's buffers.
void XeloParameter_Close(void);
// Writes the pending parameter change into the model's parameter vector.
int XeloParameter_Update(SimStruct* model);
// Sends the parameter feedback frame (code, value, text) to the host; master
// only. The writer's result.
int XeloParameter_Feedback(int code, int value, const char* text);
// Sends one page of the parameter vector (answer to code 47).
int XeloReturnParams_Values(int32_t requestValue, int32_t pageNumber);

// Handlers of host clients 0 and 1; len is the payload's length.
int XeloSystemCtrl_Recv(void* data, const uint8_t* message, int32_t len);
int XeloParameter_Recv(void* data, const uint8_t* message, int32_t len);

// Installs the handlers of the host clients and fills the dispatch records
// (XeloHostRequest_SetBuffers) once their buffers exist.
void XeloHostCommands_SetBuffers(void);
