// Acquisition: the 30 groups that return model signals to the host console
// (groups 1 to 24, fed by the console send blocks; group 25, the monitoring
// group) and to MAT-files (groups 26 to 30, fed by write-to-file blocks).
// Set-up (registration, dynamic-signal tables, buffer sizes, triggers, the
// exchange of group flags with the other subsystems) and the per-step work
// (parameter changes, triggers, decimation, the frame ring, frames and files
// through the target-request engine). Step loop's thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "XeloClientServer.h"
#include "XeloGlobals.h"

struct SimStruct;

enum {
    XELO_ACQ_NB_GROUPS = 30,
    XELO_ACQ_MONITORING_INDEX = 24,   // group 25
    XELO_ACQ_FIRST_FILE_INDEX = 25,   // groups 26 to 30 write to file
    XELO_ACQ_FRAME_OFFSET = 1066,     // data area to frame: 1024 for the engine, then its 42-byte prefix
    XELO_ACQ_FRAME_HEADER = 26,       // AcqFrameHeader
    XELO_ACQ_PATH_SIZE = 304,         // a file path and its NUL
    XELO_ACQ_NAME_SIZE = 35,          // a variable name field
    XELO_ACQ_MAT_NAME_MAX = 31,       // characters of a MAT variable name (the control block's field)
    XELO_ACQ_DYN_LIMIT = 32767,       // dynamic signals a group may have (int16 fields of the frame header)
    XELO_ACQ_SYNC_DATA = 240,         // data of the set-up block exchanged with the other subsystems
    XELO_ACQ_SYNC_ENTRY = 8,
};

// The pending parameters of a group: written by probe control, registration
// and the write-to-file calls; applied by update_param.
struct AcqGroupParams {
    int32_t changed;          // 0 nothing, 1 apply at the next opportunity, 2 delayed
    int32_t syncPending;      // synchronised probe commands not yet released
    int32_t decimation;
    int32_t decimationChanged;
    int32_t samples;          // samples per signal
    int32_t lowWater;         // samples per chunk
    int32_t repeatFactor;
    int32_t syncDecimation;
    int32_t dynCount;
    int32_t pairCount;
    int32_t frameDelay;
    int32_t continuous;
    int32_t modeCommand;      // 0 none, 1 stop, 2 start, 3 one frame
    int32_t memorySamples;
    uint8_t toFile;
    char filePath[XELO_ACQ_PATH_SIZE];
    char varName[XELO_ACQ_NAME_SIZE];
    int32_t fileCommand;      // 0 none, 1 open under the pending name, 2 close
    uint16_t maxDyn;          // maximum dynamic signals
    int32_t* pairs;           // two int32 per pair, room for maxDyn pairs
    int32_t* dynIds;          // maxDyn ids, -1 when allocated
};

// The working state of a group.
struct AcqGroupState {
    int32_t active;
    int32_t frameState;       // 0 waiting for a buffer, 1 armed, 2 collecting, 3 buffer count changed
    int32_t acquiring;
    int32_t armed;
    int32_t frameDelayCount;
    double decimationCount;
    int32_t postTriggerCount;
    int32_t valuesPerSample;  // V
    int32_t heldSamples;
    int32_t started;
    double** signals;         // fixed signals, then room for maxDyn dynamic ones
    double** triggerSignal;
    double** triggerLevel;
    double* triggerOutput;
    int32_t hasTrigger;
    double previousTrigger;
    double* value1;           // room for valueRoom doubles, then as many of scratch
    double* value2;
    int32_t valueRoom;        // doubles of a value buffer: fixed + maximum dynamic + 1
    int32_t paramsValid;
    double sampleTime;
    // applied parameters
    int32_t decimation, samples, lowWater, repeatFactor, appliedRepeatFactor, syncDecimation;
    int32_t fixedCount, dynCount, pairCount, frameDelay, continuous, memorySamples;
    int32_t triggerType, triggerOffset, requestedTriggerOffset;
    uint8_t toFile;
    char filePath[XELO_ACQ_PATH_SIZE];
    char varName[XELO_ACQ_NAME_SIZE];
    int32_t fileOpenRequest;
    int32_t* pairs;
    int32_t* dynIds;
    ClientRegistration reg;   // target client index + 6
    // frame counters (in doubles within the ring of V x N)
    int32_t writeIndex, storedValues, readIndex, chunksReady, chunksPosted, full, sent, preTriggerTrimmed, overwritten;
    int32_t fileState;        // 0 closed, 3 opening, 2 open, 1 closing, 4 all file buffers waiting, 5 failed
    uint8_t fileFailed;       // the open file failed: its end is under way (reported once)
    uint16_t bufferIndex;
    int32_t fileFrameCount, framesPerBuffer;
    uint8_t wrapped;
    int32_t fileFramesPosted;  // file frames handed to the writer since the buffer's counts were cleared
    int32_t stepsLost;         // steps not logged while the file's writer had no room for them
    double lostFrom;           // the time of the first of them
    int32_t savedLowWater, fileLimit, bytesWritten;
    uint8_t frameInitialised, shared, waiting;
    int32_t syncCounter;
    int64_t dataSize;         // bytes of the client's data memory (0: no buffers)
    uint8_t badIdWarned;      // a dynamic list named ids the group cannot read
};

// The acquisition of this program.
struct AcqData {
    int32_t initialised;
    int32_t triggerCheckDone;
    double pass;
    double time;              // model time of the next step
    AcqGroupState group[XELO_ACQ_NB_GROUPS];
    AcqGroupParams params[XELO_ACQ_NB_GROUPS];
    uint16_t registeredCount;
    int32_t registered[XELO_ACQ_NB_GROUPS];
    char message[512];
    int32_t frameOffset;      // 1066
    double* monitoringValues; // the base of group 25's dynamic signals
    uint8_t groupsExchanged;  // the set-up exchange with the other subsystems took place
    uint8_t registeredElsewhere[XELO_ACQ_NB_GROUPS];  // another subsystem's block registered the group
};
extern AcqData XeloAcqData;

#pragma pack(push, 1)
// The first 26 bytes of a frame to the host (little-endian).
struct AcqFrameHeader {
    int32_t decimation;
    int16_t fixedCount;
    int16_t dynCount;     // 0 when the frame carries no pairs
    int16_t pairCount;
    double start;         // pass of the oldest sample x applied repeat factor
    int32_t pairAddress;  // meaningful on the target only
    int32_t sampleAddress;
};
#pragma pack(pop)
static_assert(sizeof(AcqFrameHeader) == XELO_ACQ_FRAME_HEADER, "AcqFrameHeader is 26 bytes");
static_assert(offsetof(AcqFrameHeader, fixedCount) == 4 && offsetof(AcqFrameHeader, dynCount) == 6 &&
                  offsetof(AcqFrameHeader, pairCount) == 8 && offsetof(AcqFrameHeader, start) == 10 &&
                  offsetof(AcqFrameHeader, pairAddress) == 18 && offsetof(AcqFrameHeader, sampleAddress) == 22,
              "AcqFrameHeader offsets");

// Where the acquisition's own status goes (StatusAcqSync with several
// subsystems, StatusLocal alone), and the word the probe handshake is
// written to (StatusRequest on a master that sends first in a model of
// several subsystems, StatusLocal otherwise). Set by XeloAcq_Init.
extern SubsysStatus* pStatusAcqSync;
extern SubsysStatus* ProbeStatus;
// The signal table of the last registered console group (the trim engine's
// outputs), defined by the trim module.
extern double** VeVectPtrOutp;

// Clears the acquisition, hands out the table of 30 pending parameters
// (host client 3's data), reads MaxDynamicSignals. 0; -2 a group outside 1
// to 24 in MaxDynamicSignals; -3 a negative or too large count; -4 no memory.
int XeloAcq_Init(void** paramsOut);
// Allocates the group's pending and applied id and pair tables. 0 or -4.
int XeloAcq_AllocateDynIds(int32_t groupIndex);
// Copies the monitoring group's description into group 25's pending
// parameters and allocates its tables. 0 or -4.
int XeloAcq_MonitoringInit(const AcqGroupParams* description);
// Registers a group's fixed signals (count pointers). 0, or -1 for a bad
// group or no memory.
int XeloAcq_Register(double** signals, int32_t count, int32_t groupIndex);
// Registers every console or monitoring group that has no fixed signals
// and room for dynamic ones. 0.
int XeloAcq_FinishRegister(void);
// Sizes the buffers of the groups AcquisitionMemory lists. monitoringValues
// are the monitoring probes' values (two doubles per probe: start and
// duration), or null. 0, or -1 when the registration fails.
int XeloAcq_MemInit(double* monitoringValues);
// Exchanges group and trigger flags with the other subsystems through the
// controller. 0; -1 no memory; -2 the exchange failed.
int XeloAcq_Synchronize(void);
// Registers a group's trigger (type 1 to 5). 0 or -1.
int XeloAcq_TriggerRegister(double** signal, double** level, double* output, int32_t groupIndex, int32_t type,
                            int32_t offset);
// Removes a group's trigger. 0, or -1 when it has none.
int XeloAcq_TriggerUnregister(int32_t groupIndex);
// Registers a write-to-file group (index 25 to 29). The address of its file
// state, or null on failure.
int32_t* XeloAcq_WriteFileRegister(int32_t count, double** signals, double sampleTime, const char* fileName,
                                   const char* variableName, int32_t groupIndex, int32_t decimation, int32_t samples,
                                   int32_t bufferBytes, int32_t fileLimit);
// Closes a write-to-file group's file (null name) or switches it to a new
// one. 0 or -1.
int XeloAcq_WriteFileChangeName(int32_t groupIndex, const char* fileName, const char* variableName);
// Frees one group's tables. 0, or -1 for an index of 30 or more.
int XeloAcq_Close(int32_t groupIndex);
// Closes every active group.
void XeloAcq_CloseAll(void);

// One loop pass: with realStep after a model step, without on a pass that
// does not step. Fills the groups' frames. 0.
int XeloAcq_Data(SimStruct* model, int realStep);
// Applies a group's pending parameters. 0, or -1 (the group is then invalid).
int update_param(int32_t groupIndex, int realStep);
// Stores one live sample (when the decimation lets it through) or the held
// samples; sets *error when the group must stop. 0.
int acq_one_data(AcqData* acq, AcqGroupState* group, int32_t groupIndex, int32_t* error);
// Queues the MAT-file open or close of a group (-1: every group) whose state
// calls for it; with wait, waits for each. 0.
int XeloAcq_OpenCloseFile(int32_t groupIndex, int32_t wait);

// Whether the probe commands for a console or monitoring group (index 0 to
// 24) can take effect in this subsystem.
enum {
    XELO_ACQ_GROUP_USABLE = 0,
    XELO_ACQ_GROUP_ELSEWHERE,     // not registered here: another subsystem's block registered it (or, without
                                  // the set-up exchange of several subsystems, this one cannot tell)
    XELO_ACQ_GROUP_UNREGISTERED,  // no block of the model registered it
    XELO_ACQ_GROUP_DISABLED,      // an error disabled it for this run
    XELO_ACQ_GROUP_NO_BUFFER,     // registered, and AcquisitionMemory gives it no buffer
    XELO_ACQ_GROUP_NO_ACQ,        // this subsystem runs no acquisition (NO_ACQ, a QZR node)
};
int XeloAcq_GroupUse(int32_t groupIndex);
// The file a console or monitoring group logs to, or is about to log to
// (asked for and not yet open, or waiting for the last file's close); null
// when it logs to none, also when its file failed and its end is under way.
const char* XeloAcq_FileLoggedTo(int32_t groupIndex);
// The reason a group of that use takes no command, as the end of a line
// ("... refused: <reason>"), written to out; null for a usable group.
const char* XeloAcq_GroupUseText(int use, int32_t groupIndex, char* out, size_t size);

// Builds a host file path into out (304 bytes): a relative name goes under
// the working directory. 0, or -1 when the result does not fit.
int XeloAcq_MakeFilePath(char* out, const char* name);
// The working directory file names are placed under (the real-time
// memory's, else the process's).
const char* XeloAcq_WorkingDirectory(void);
