// Probe control: the handler of host client 3, which writes the console's
// acquisition commands (decimation, frame length, signal lists, start and
// stop, file logging) into the groups' pending parameters and starts their
// synchronisation between subsystems; the answers through target client 1
// (feedback of a synchronised command, the monitoring description).
#pragma once
#include <cstdint>

#include "XeloClientServer.h"

struct AcqGroupParams;

enum {
    XELO_PROBE_TARGET_CLIENT = 1,
    XELO_PROBE_HEADER = 20,       // group index, sub-command count, subsystems, synchronise, master only
    XELO_PROBE_FRAME = 64,        // feedback frame
    XELO_PROBE_CODE_DECIMATION = 32,
    XELO_PROBE_CODE_SAMPLES = 33,
    XELO_PROBE_CODE_LOW_WATER = 34,
    XELO_PROBE_CODE_REPEAT = 35,
    XELO_PROBE_CODE_NOP36 = 36,
    XELO_PROBE_CODE_NOP37 = 37,
    XELO_PROBE_CODE_CONTINUOUS = 38,
    XELO_PROBE_CODE_SIGNAL_LIST = 39,
    XELO_PROBE_CODE_START = 40,
    XELO_PROBE_CODE_STOP = 41,
    XELO_PROBE_CODE_ONE_FRAME = 42,
    XELO_PROBE_CODE_CONSOLE_READY = 43,
    XELO_PROBE_CODE_FILE = 44,
    XELO_PROBE_CODE_MONITORING = 45,
};

// The probe-control state: the synchronised command (its code at 9, the
// subsystem count as the int16 at 23, the group index as the int16 at 35),
// its feedback-sent flag and target client 1's registration.
struct XeloProbeControl {
    SystemRequest command;
    int32_t feedbackSent;
    ClientRegistration reg;
};
extern XeloProbeControl probe;
extern int32_t probeNbSubsysToWait;  // the subsystem count of the synchronised command
extern int32_t statusProbe;          // 2 while a released probe command is applied
extern void* probeCtrlParam;         // the 30 AcqGroupParams

// The group index of the synchronised command (-1 when none).
int32_t XeloProbeCtrl_Group(void);

// Handler of host client 3 (data: the 30 AcqGroupParams). 0, or -1 for a
// null table or message, a short message, a bad group or an unknown code.
int XeloProbeCtrl_Recv(void* params, const uint8_t* message, int32_t length);
// Registers target client 1. 0 or the registration's error.
int XeloProbeCtrl_Init(void);
// Sends the feedback of a synchronised command all subsystems carried out
// (master only, once per command). The writer's result, or 0 when nothing is sent.
int XeloProbeCtrl_Feedback(int32_t group, void* params, int32_t subsystems, int32_t command);
// Sends the monitoring description through target client 1. The writer's result.
int XeloMonitoring_ReturnInfos(int32_t command);
// The monitoring group's description, completed by XeloMonitoring_FinishCtrlInit.
extern AcqGroupParams mon_ctrl_init;
// Remembers the monitoring logger. 0.
int XeloMonitoring_InitController(int32_t* logger);
// Fills the monitoring group's description (decimation 1, two dynamic
// signals and one pair per probe) when a logger is on. 0.
int XeloMonitoring_FinishCtrlInit(AcqGroupParams* monitoringGroup);
