// The status-word protocol that keeps all subsystems of a model in step: the
// status words and their fields, the pending commands the host handlers raise,
// and UpdateStatusGlobal, which merges them and sets the execution state.
#pragma once
#include <cstdint>

#include "XeloGlobals.h"

// ---- Word 0 of SubsysStatus ----
enum : uint32_t {
    XELO_STATUS_COMMAND_SHIFT = 0,  // bits 0-2: StatusCommand
    XELO_STATUS_COMMAND_MASK = 0x7u,
    XELO_STATUS_PARAM_SHIFT = 3,  // bits 3-4: parameter handshake
    XELO_STATUS_PARAM_MASK = 0x3u,
    XELO_STATUS_SNAPSHOT_SHIFT = 5,  // bits 5-8: snapshot field
    XELO_STATUS_SNAPSHOT_MASK = 0xFu,
    XELO_STATUS_PROBE_SHIFT = 9,  // bits 9-10: probe-control handshake
    XELO_STATUS_PROBE_MASK = 0x3u,
    XELO_STATUS_FORWARDED_BIT = 1u << 11,  // bit 11: forwarded flag
    XELO_STATUS_BLOB_SHIFT = 12,  // bits 12-13: blob handshake
    XELO_STATUS_BLOB_MASK = 0x3u,
    XELO_STATUS_RATIO_SHIFT = 16,  // bits 16-31: status ratio
    XELO_STATUS_RATIO_MASK = 0xFFFFu,
};

// StatusCommand, bits 0-2 of word 0 (0: no command yet).
enum StatusCommand : uint32_t {
    XELO_CMD_NONE = 0,
    XELO_CMD_RUN = 1,
    XELO_CMD_PAUSE = 2,
    XELO_CMD_SINGLE_STEP = 3,
    XELO_CMD_STOP_ON_ERROR = 4,
    XELO_CMD_RESET = 5,
    XELO_CMD_MODEL_STOP = 6,
    XELO_CMD_ANALYSIS = 7,  // trim or time-vector command (MorvexCommand says which)
};

// The parameter, probe-control and blob handshakes share their four values.
enum : uint32_t {
    XELO_HS_IDLE = 0,
    XELO_HS_HOLDING = 1,
    XELO_HS_APPLY = 2,
    XELO_HS_APPLIED = 3,
};

// The snapshot field (bits 5-8); statusSnapshot uses the same numbers and
// XELO_SNAP_WRITING besides.
enum : uint32_t {
    XELO_SNAP_IDLE = 0,
    XELO_SNAP_READY_TAKE = 1,
    XELO_SNAP_TAKE = 2,          // plain name
    XELO_SNAP_TAKE_INDEXED = 3,  // indexed name
    XELO_SNAP_TAKE_STEP0 = 4,    // step-0 name
    XELO_SNAP_TAKE_NOW = 5,
    XELO_SNAP_TAKE_NOW_INDEXED = 7,
    XELO_SNAP_TAKE_NOW_STEP0 = 8,
    XELO_SNAP_TAKEN = 9,
    XELO_SNAP_RESTORE_NOW = 10,
    XELO_SNAP_RESTORED = 11,  // statusSnapshot: also a refused restore
    XELO_SNAP_FAILED = 12,
    XELO_SNAP_READY_RESTORE = 13,  // statusSnapshot: the file is verified
    XELO_SNAP_PREPARE_RESTORE = 14,
    XELO_SNAP_WRITING = 32,  // statusSnapshot only: taken, waiting for the write
};

// ---- Words 1 to 5: four bits per acquisition group ----
enum : uint32_t {
    XELO_STATUS_ACQ_FIRST_WORD = 1,
    XELO_STATUS_ACQ_LAST_WORD = 5,
    XELO_STATUS_ACQ_GROUPS_PER_WORD = 8,
    XELO_STATUS_ACQ_OWN_BITS = 0x44444444u,     // bit 3 of each nibble: kept by each subsystem
    XELO_STATUS_ACQ_SHARED_BITS = 0xBBBBBBBBu,  // bits 1, 2 and 4 of each nibble: merged from the others
};

static inline uint32_t XeloStatusField(const SubsysStatus* s, uint32_t shift, uint32_t mask) {
    return (s->word[0] >> shift) & mask;
}
static inline void XeloStatusSetField(SubsysStatus* s, uint32_t shift, uint32_t mask, uint32_t value) {
    s->word[0] = (s->word[0] & ~(mask << shift)) | ((value & mask) << shift);
}

static inline uint32_t XeloStatusCommand(const SubsysStatus* s) {
    return XeloStatusField(s, XELO_STATUS_COMMAND_SHIFT, XELO_STATUS_COMMAND_MASK);
}
static inline void XeloStatusSetCommand(SubsysStatus* s, uint32_t c) {
    XeloStatusSetField(s, XELO_STATUS_COMMAND_SHIFT, XELO_STATUS_COMMAND_MASK, c);
}
static inline uint32_t XeloStatusParam(const SubsysStatus* s) {
    return XeloStatusField(s, XELO_STATUS_PARAM_SHIFT, XELO_STATUS_PARAM_MASK);
}
static inline void XeloStatusSetParam(SubsysStatus* s, uint32_t v) {
    XeloStatusSetField(s, XELO_STATUS_PARAM_SHIFT, XELO_STATUS_PARAM_MASK, v);
}
static inline uint32_t XeloStatusSnapshot(const SubsysStatus* s) {
    return XeloStatusField(s, XELO_STATUS_SNAPSHOT_SHIFT, XELO_STATUS_SNAPSHOT_MASK);
}
static inline void XeloStatusSetSnapshot(SubsysStatus* s, uint32_t v) {
    XeloStatusSetField(s, XELO_STATUS_SNAPSHOT_SHIFT, XELO_STATUS_SNAPSHOT_MASK, v);
}
static inline uint32_t XeloStatusProbe(const SubsysStatus* s) {
    return XeloStatusField(s, XELO_STATUS_PROBE_SHIFT, XELO_STATUS_PROBE_MASK);
}
static inline void XeloStatusSetProbe(SubsysStatus* s, uint32_t v) {
    XeloStatusSetField(s, XELO_STATUS_PROBE_SHIFT, XELO_STATUS_PROBE_MASK, v);
}
static inline uint32_t XeloStatusForwarded(const SubsysStatus* s) {
    return (s->word[0] & XELO_STATUS_FORWARDED_BIT) ? 1u : 0u;
}
static inline void XeloStatusSetForwarded(SubsysStatus* s, uint32_t on) {
    s->word[0] = on ? (s->word[0] | XELO_STATUS_FORWARDED_BIT) : (s->word[0] & ~uint32_t(XELO_STATUS_FORWARDED_BIT));
}
static inline uint32_t XeloStatusBlob(const SubsysStatus* s) {
    return XeloStatusField(s, XELO_STATUS_BLOB_SHIFT, XELO_STATUS_BLOB_MASK);
}
static inline void XeloStatusSetBlob(SubsysStatus* s, uint32_t v) {
    XeloStatusSetField(s, XELO_STATUS_BLOB_SHIFT, XELO_STATUS_BLOB_MASK, v);
}
static inline uint32_t XeloStatusRatio(const SubsysStatus* s) {
    return XeloStatusField(s, XELO_STATUS_RATIO_SHIFT, XELO_STATUS_RATIO_MASK);
}
static inline void XeloStatusSetRatio(SubsysStatus* s, uint32_t ratio) {
    XeloStatusSetField(s, XELO_STATUS_RATIO_SHIFT, XELO_STATUS_RATIO_MASK, ratio);
}
// Acquisition group index g (0 to 29): its nibble is in word g / 8 + 1, at bit 4 x (g % 8).
static inline uint32_t XeloStatusAcqWord(int32_t group) {
    return XELO_STATUS_ACQ_FIRST_WORD + uint32_t(group) / XELO_STATUS_ACQ_GROUPS_PER_WORD;
}
static inline uint32_t XeloStatusAcqShift(int32_t group) {
    return 4u * (uint32_t(group) % XELO_STATUS_ACQ_GROUPS_PER_WORD);
}
static inline uint32_t XeloStatusAcqNibble(const SubsysStatus* s, int32_t group) {
    return (s->word[XeloStatusAcqWord(group)] >> XeloStatusAcqShift(group)) & 0xFu;
}

// ---- The protocol's state ----
extern SubsysStatus RecvStatus[XELO_MAX_NODES];  // last word received from each logical node (the link fills it)
extern SubsysStatus statusAcq;                   // words 1-5: the master's console-ready bits
extern SubsysStatus ACTIVE_ACQGR_MASK;           // words 1-5: all bits of the acquisition groups in use
extern int32_t XeloUpdateSkipCount;              // steps since the last status merge
extern int32_t lastXeloExecState;                // the last state announced to the host
extern int32_t FWrate;                           // base steps between two communication steps
extern int32_t speedFactor;                      // base sample time over the commanded step at start-up

// Pending commands, raised by the host handlers and consumed (set to 0) when
// folded into the status word. ButtonCommand (a StatusCommand) is the
// parameter service's.
extern int32_t parameterCommand;
extern int32_t blobsCommand;
extern int32_t snapshotCommand;
extern int32_t probeCommand;
extern int32_t MorvexCommand;  // with command 7: 1 trim, 2 set the time vector

// The services the protocol calls, filled once with the real ones; a test
// may point an entry elsewhere to watch the calls.
struct XeloStatusServices {
    int (*notify)(int code, int value, const char* text, int flag);           // XeloSystemCtrl_Notify
    int (*systemFeedback)(const char* text);                                  // XeloSystemCtrl_Feedback
    int (*parameterFeedback)(int code, int value, const char* text);          // XeloParameter_Feedback
    int (*snapshotFeedback)(int code, int error, const char* text);           // XeloSnapshot_Feedback
    int (*probeFeedback)(int32_t group, void* params, int32_t subsystems, int32_t command);  // XeloProbeCtrl_Feedback
    int (*enableInterrupts)(int n);                                           // EnableInterrupts
    int (*disableInterrupts)(int mask);                                       // DisableInterrupts
    int (*targetRequestHandle)(int client, int flags);                        // XeloTargetRequest_Handle
    int (*callTrim)(void);                                                    // CallTrim
    int (*setTimeVector)(void);                                               // VeSetTimeVectorStruct
};
extern XeloStatusServices XeloStatusOps;

// Merges status. received is indexed by logical node (23 entries); nodeList
// is a count followed by that many logical nodes just heard from (the
// master: its slaves; a slave: the master first), or null to merge no peer
// (a subsystem alone, the step loop's own calls). Nodes outside 0 to 22 are
// skipped. No result.
void UpdateStatusGlobal(SubsysStatus* received, const int32_t* nodeList);
