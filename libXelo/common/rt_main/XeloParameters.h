// The parameter service and the host's system commands: the last command
// record, the pending commands the status protocol folds in, the handlers of
// host clients 0 and 1, and the installation of every host client's handler.
#pragma once
#include <cstdint>

#include "XeloClientServer.h"
#include "XeloLastSysCmd.h"  // gLastSysCmd: the last host system command
extern int32_t ButtonCommand;

struct SimStruct;

// ---- System control (host client 0) ----

// SystemControlRequest: byte 2 the command code, int16 at 3 the request
// value, float32 at 5 the step (codes 8 and 9), byte 5 the trim option and
// text from 6 the trim file (11), text from 5 the time-vector file (12).
enum {
    XELO_SYSCTRL_CODE_OFFSET = 2,
    XELO_SYSCTRL_VALUE_OFFSET = 3,
    XELO_SYSCTRL_STEP_OFFSET = 5,
    XELO_SYSCTRL_TRIM_OPTION_OFFSET = 5,
    XELO_SYSCTRL_TRIM_NAME_OFFSET = 6,
    XELO_SYSCTRL_TIME_VECTOR_NAME_OFFSET = 5,
    XELO_SYSCTRL_REFUSED = 22,  // the value at 19 of a feedback that refuses its command
};
// The data of host client 0: the record the handler keeps the last command in.
extern XeloLastSysCmd* XeloRecvMainCtrlData;

// The step (seconds) the time source of this subsystem can pace: finite,
// above 0, a whole number of microseconds from 1 us to INT32_MAX us, and
// under operating-system clock pacing without polling at least 500 us and a
// multiple of 500 us. 1 when it can, else 0 with the reason in *why.
int XeloStepCanBePaced(double step, const char** why);

// Handler of host client 0; len is the payload's length. Always 0 but for
// a message without a command code (-1).
int XeloSystemCtrl_Recv(void* data, const uint8_t* message, int32_t len);

// ---- Parameter service (host client 1, target client 2) ----

// ParameterRequest: int16 code at 0, int16 at 2 (46: the subsystems that
// hold the change; 47: the request value), int16 N at 4, int32 V at 6, int32
// page at 10, three 32-bit slots at 14 (the receive buffer keeps there the
// offsets of its copied arrays), then N indexes, N counts and V doubles.
enum {
    XELO_PARAM_SET = 46,
    XELO_PARAM_READ = 47,
    XELO_PARAM_HEADER = 26,
    XELO_PARAM_MAX_VALUES = 8121,      // values of one page of the read-back
    XELO_PARAM_FRAME_EXTRA = 563,      // send buffer bytes beyond the values
    XELO_PARAM_PAGE_DATA = 43,         // first value of a read-back frame
    XELO_PARAM_FEEDBACK_TEXT = 51,     // text of a feedback frame
    XELO_PARAM_REFUSED = 22,           // feedback value of a refused request
};

// The parameter handshake of the status word: 1 held, 2 apply, 3 applied.
extern int32_t statusParam;
// Paging of the parameter vector (set by the pre-run set-up).
extern int32_t XeloMaxParamsValues;
extern int32_t XeloNumParamsValues;
extern int32_t XeloNumParamsPages;
extern int32_t XeloNumParamsLastPageValues;
// Sets the paging values from the parameter vector's size in bytes (xeloSizeRTP),
// which the service keeps as the bound of every change and read-back.
void XeloParameter_SetPaging(int32_t sizeRtpBytes);

// The parameter receive buffer (XeloNumParamsValues x 12 + 26 bytes): the
// 26-byte ParameterRequest header (int16 at 2: the number of subsystems that
// hold the change), then its arrays. Null until the service is set up.
extern uint8_t* pXeloRecvParameterData;
// The send buffer (XeloNumParamsValues x 8 + 563 bytes) and target client
// 2's registration.
extern uint8_t* pXeloSendParameterData;
extern ClientRegistration XeloParameterRegistration;

// Sets the parameter service up: 0, -12 (memory) or the registration's error.
int XeloParameter_Init(void);
// Frees the parameter service's buffers.
void XeloParameter_Close(void);
// Writes the pending parameter change into the model's parameter vector and
// sets statusParam to 3; returns it. Allocates nothing.
int XeloParameter_Update(SimStruct* model);
// Sends the parameter feedback frame (code, value, text) to the host; master
// only (a slave returns 0). The writer's result; -8 before set-up.
int XeloParameter_Feedback(int code, int value, const char* text);
// Sends one page of the parameter vector (answer to code 47); a negative
// page is refused with feedback (-1). The writer's result.
int XeloReturnParams_Values(int32_t requestValue, int32_t pageNumber);
// Handler of host client 1; len is the payload's length. 0, or -1 for a
// missing, short or malformed message or an unknown code (error feedback
// for a refused change or page).
int XeloParameter_Recv(void* data, const uint8_t* message, int32_t len);

// Installs the handlers of host clients 0, 1, 2, 4 and 5 and fills the
// dispatch records (XeloHostRequest_SetBuffers) once their buffers exist.
void XeloHostCommands_SetBuffers(void);
