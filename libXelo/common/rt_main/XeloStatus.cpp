// The status-word protocol: UpdateStatusGlobal merges the status words of a
// model's subsystems once per status period and turns the merged command into
// the execution state, announcing each change to the registry and the host.

// The master folds the host's pending commands and the slaves' acknowledgements
// into the word it sends; a slave follows the master's word and adds its own
// acknowledgements and requests. Words arrive in RecvStatus (filled by the
// subsystem link) and leave in StatusRequest (sent by XeloSendStatus).
// Everything here is process-global and touched only by the thread that
// carries the status exchange, so no lock is taken.
#include "XeloStatus.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "XeloBytes.h"
#include "XeloCommUtil.h"
#include "XeloDataServices.h"
#include "XeloMorvex.h"
#include "XeloParameters.h"
#include "XeloPrint.h"
#include "XeloRtMain.h"
#include "XeloSharedMem.h"
#include "XeloSysNotify.h"
#include "XeloTargetRequest.h"

#define TAG_FILE "XeloStatus"

SubsysStatus RecvStatus[XELO_MAX_NODES];
SubsysStatus statusAcq;
SubsysStatus ACTIVE_ACQGR_MASK;
int32_t XeloUpdateSkipCount = 0;
int32_t lastXeloExecState = XELO_STATE_PAUSED;  // a run starts paused: the host knows it
int32_t FWrate = 1;
int32_t speedFactor = 0;

int32_t parameterCommand = 0;
int32_t blobsCommand = 0;
int32_t snapshotCommand = 0;
int32_t probeCommand = 0;
int32_t MorvexCommand = 0;

XeloStatusServices XeloStatusOps = {
    XeloSystemCtrl_Notify, XeloSystemCtrl_Feedback, XeloParameter_Feedback, XeloSnapshot_Feedback,
    XeloProbeCtrl_Feedback, EnableInterrupts, DisableInterrupts, XeloTargetRequest_Handle,
    CallTrim, VeSetTimeVectorStruct,
};

namespace {

const char* Tag() { return global_print_level <= 3 ? TAG_FILE : ""; }

#define WARN(...)                                                                                     \
    do {                                                                                              \
        if (global_print_level <= 4) XeloPrintDebug(XELO_PREFIX_WARNING, Tag(), __VA_ARGS__);         \
    } while (0)
#define ERR(...)                                                                                      \
    do {                                                                                              \
        if (global_print_level <= 4) XeloPrintDebug(XELO_PREFIX_ERROR, Tag(), __VA_ARGS__);           \
    } while (0)

constexpr int kParameterSetCode = 46;  // code of a parameter change and of its feedback
constexpr int kSnapshotTakeCode = 48;
constexpr int kSnapshotRestoreCode = 49;

// System commands whose feedback does not follow a state change.
bool FeedbackNotAutomatic(int16_t code) { return code == 8 || code == 11 || code == 12 || code == 16; }

bool IsStopCommand(uint32_t c) {
    return c == XELO_CMD_STOP_ON_ERROR || c == XELO_CMD_RESET || c == XELO_CMD_MODEL_STOP;
}

// Sets the command of s unless a reset is in it already: a reset is never overridden.
void RaiseCommand(SubsysStatus* s, uint32_t c) {
    if (XeloStatusCommand(s) != XELO_CMD_RESET) XeloStatusSetCommand(s, c);
}


// The number of subsystems that hold the pending parameter change (0 when none is pending).
int32_t ParameterHolders(void) { return pXeloRecvParameterData ? XeloGetI16(pXeloRecvParameterData, 2) : 0; }
// Ends the pending parameter change: its holder count is cleared.
void ClearParameterMessage(void) {
    if (!pXeloRecvParameterData) return;
    int16_t zero = 0;
    memcpy(pXeloRecvParameterData + 2, &zero, sizeof zero);
}
int32_t BlobSubsystems(void) { return pXeloRecvBlobsData ? XeloGetI32(pXeloRecvBlobsData, 2) : 0; }
bool BlobMasterSyncOnly(void) { return pXeloRecvBlobsData && pXeloRecvBlobsData[6] != 0; }

int16_t LastSystemCommand(void) { return XeloGetI16(gLastSysCmd.bytes, 9); }

// Acknowledgements of one handshake: how many, and the last value seen.
struct AckCount {
    int32_t count = 0;
    uint32_t last = 0;
};

void CountAck(AckCount* a, uint32_t v) {
    if (v != XELO_HS_HOLDING && v != XELO_HS_APPLIED) return;
    a->count++;
    a->last = v;
}

// A probe acknowledgement: a 1 counts unless the master already commands the
// change (statusProbe 2), a 3 while the master has a change in progress.
// Mixed values print the given errors; the later value wins.
void CountProbeAck(AckCount* a, uint32_t v, uint32_t masterField, const char* oneAfterThree,
                   const char* threeAfterOne) {
    if (v == XELO_HS_HOLDING && statusProbe != 2) {
        if (a->last == XELO_HS_APPLIED) ERR("%s", oneAfterThree);
    } else if (v == XELO_HS_APPLIED && (statusProbe != 0 || masterField != 0)) {
        if (a->last == XELO_HS_HOLDING) ERR("%s", threeAfterOne);
    } else {
        return;
    }
    a->count++;
    a->last = v;
}

struct SnapshotCount {
    int32_t readyTake = 0;
    int32_t readyRestore = 0;
    int32_t taken = 0;
    int32_t restored = 0;
    bool failed = false;
};

// Counts one snapshot field; a take order (2, 3, 4) becomes the take-now order (5, 7, 8) in w.
void CountSnapshot(SnapshotCount* c, uint32_t v, SubsysStatus* w) {
    switch (v) {
        case XELO_SNAP_READY_TAKE: c->readyTake++; break;
        case XELO_SNAP_READY_RESTORE: c->readyRestore++; break;
        case XELO_SNAP_TAKEN: c->taken++; break;
        case XELO_SNAP_RESTORED: c->restored++; break;
        case XELO_SNAP_FAILED: c->failed = true; break;
        case XELO_SNAP_TAKE: XeloStatusSetSnapshot(w, XELO_SNAP_TAKE_NOW); break;
        case XELO_SNAP_TAKE_INDEXED: XeloStatusSetSnapshot(w, XELO_SNAP_TAKE_NOW_INDEXED); break;
        case XELO_SNAP_TAKE_STEP0: XeloStatusSetSnapshot(w, XELO_SNAP_TAKE_NOW_STEP0); break;
        default: break;
    }
}

// The base sample time over the commanded step at start-up, rounded; the
// current value when that step is unusable.
int32_t StartStepRatio(void) {
    if (!(initialCalcStep > 0.0)) return speedFactor;
    double r = std::round(subSysSampleTime / initialCalcStep);
    if (!(r >= double(INT32_MIN) && r <= double(INT32_MAX))) return speedFactor;
    return int32_t(r);
}

// The master's rates from one node's word.
void MasterRates(const SubsysStatus* node) {
    if (XeloMultiThreadMode) {
        // a ratio of 0 (ours, or a quotient of 0) would make the step loop divide by 0
        uint32_t own = XeloStatusRatio(&StatusLocal);
        if (own != 0 && XeloStatusRatio(node) / own != 0) FWrate = int32_t(XeloStatusRatio(node) / own);
        speedFactor = 1;
    } else {
        FWrate = 1;
        speedFactor = StartStepRatio();
    }
}

// Folds the pending handshake commands into w and consumes them.
void FoldPendingHandshakes(SubsysStatus* w) {
    if (parameterCommand) {
        XeloStatusSetParam(w, uint32_t(parameterCommand));
        parameterCommand = 0;
    }
    if (blobsCommand) {
        XeloStatusSetBlob(w, uint32_t(blobsCommand));
        blobsCommand = 0;
    }
    if (snapshotCommand) {
        XeloStatusSetSnapshot(w, uint32_t(snapshotCommand));
        snapshotCommand = 0;
    }
    if (probeCommand) {
        XeloStatusSetProbe(w, uint32_t(probeCommand));
        probeCommand = 0;
    }
}

void SendProbeFeedback(void) {
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&probe.command);
    int32_t group = XeloGetI16(raw, 35);
    XeloStatusOps.probeFeedback(group, probeCtrlParam, probe.command.header.value2, probe.command.header.code);
}

void MasterMerge(const SubsysStatus* received, const int32_t* nodes, const int32_t* positions, int count,
                 SubsysStatus* w) {
    // 1. pending commands
    if (ButtonCommand) {
        RaiseCommand(w, uint32_t(ButtonCommand) & XELO_STATUS_COMMAND_MASK);
        ButtonCommand = 0;
    }
    FoldPendingHandshakes(w);

    // 2. the slaves' words, in list order
    AckCount param, blob, probeAck;
    SnapshotCount snap;
    const uint32_t masterProbeField = XeloStatusProbe(w);
    for (int i = 0; i < count; i++) {
        const SubsysStatus* r = &received[nodes[i]];
        const int32_t pos = positions[i];
        const uint32_t c = XeloStatusCommand(r);
        bool endScan = false;
        if (c == XELO_CMD_PAUSE) {
            if (XeloStatusCommand(&StatusLocal) != XELO_CMD_PAUSE && previousState[pos] != XELO_CMD_PAUSE)
                RaiseCommand(w, XELO_CMD_PAUSE);
        } else if (IsStopCommand(c)) {
            RaiseCommand(w, c);
            endScan = true;
        }
        previousState[pos] = int32_t(c);
        CountAck(&param, XeloStatusParam(r));
        CountAck(&blob, XeloStatusBlob(r));
        CountProbeAck(&probeAck, XeloStatusProbe(r), masterProbeField, "Report probe sync command error 11",
                      "Report probe sync command error 12");
        CountSnapshot(&snap, XeloStatusSnapshot(r), w);
        MasterRates(r);
        for (uint32_t k = XELO_STATUS_ACQ_FIRST_WORD; k <= XELO_STATUS_ACQ_LAST_WORD; k++)
            w->word[k] |= r->word[k] & XELO_STATUS_ACQ_SHARED_BITS;
        if (endScan) break;
    }

    // 3. error status; a stop asked through our own request
    const bool reset =
        XeloStatusCommand(&StatusLocal) == XELO_CMD_RESET || XeloStatusCommand(w) == XELO_CMD_RESET;
    if (!reset) {
        if (XeloErrorStatus.load() != 0) XeloStatusSetCommand(w, XELO_CMD_STOP_ON_ERROR);
        if (IsStopCommand(XeloStatusCommand(&StatusRequest))) XeloStatusSetCommand(w, XeloStatusCommand(&StatusRequest));
    }

    // 4. acquisition
    const SubsysStatus* sync = nbSubSys <= 1 ? &StatusLocal : &StatusAcqSync;
    for (uint32_t k = XELO_STATUS_ACQ_FIRST_WORD; k <= XELO_STATUS_ACQ_LAST_WORD; k++) {
        w->word[k] |= statusAcq.word[k];
        statusAcq.word[k] = 0;
        w->word[k] |= sync->word[k] & XELO_STATUS_ACQ_SHARED_BITS;
    }

    // 5. parameters: the master's own field is one more acknowledgement
    uint32_t own = XeloStatusParam(w);
    CountAck(&param, own);
    if (own == XELO_HS_HOLDING) statusParam = 1;
    if (param.count > 0 && param.count == ParameterHolders()) {
        if (param.last == XELO_HS_HOLDING) {
            XeloStatusSetParam(w, XELO_HS_APPLY);
        } else {
            XeloStatusSetParam(w, XELO_HS_IDLE);
            ClearParameterMessage();
            XeloStatusOps.parameterFeedback(kParameterSetCode, 0, "Successfully updated model parameters");
        }
    }

    // 6. blobs: the master counts itself unless it only synchronises the request
    own = XeloStatusBlob(w);
    if (own == XELO_HS_HOLDING) statusBlobs = 1;
    if (!BlobMasterSyncOnly()) CountAck(&blob, own);
    if ((own == XELO_HS_HOLDING || own == XELO_HS_APPLIED) && blob.count > 0 && blob.count >= BlobSubsystems())
        XeloStatusSetBlob(w, blob.last == XELO_HS_HOLDING ? XELO_HS_APPLY : XELO_HS_IDLE);

    // 7. snapshots, the master's own field counted like a node's
    CountSnapshot(&snap, XeloStatusSnapshot(w), w);
    if (snap.failed) {
        XeloStatusSetSnapshot(w, XELO_SNAP_IDLE);
        XeloStatusSetSnapshot(&StatusLocal, XELO_SNAP_IDLE);
        statusSnapshot = 0;
        XeloStatusOps.snapshotFeedback(kSnapshotRestoreCode, 1, "An error occurs while taking or restoring a snapshot.");
    } else if (snap.readyTake > 0 && snap.readyTake == nbSubSys) {
        XeloStatusSetSnapshot(w, XELO_SNAP_TAKE_NOW);
    } else if (snap.readyRestore > 0 && snap.readyRestore == nbSubSys) {
        XeloStatusSetSnapshot(w, XELO_SNAP_RESTORE_NOW);
    } else if ((snap.taken > 0 && snap.taken == nbSubSys) || (snap.restored > 0 && snap.restored == nbSubSys)) {
        const bool taken = snap.taken == nbSubSys;
        XeloStatusSetSnapshot(w, XELO_SNAP_IDLE);
        XeloStatusSetSnapshot(&StatusLocal, XELO_SNAP_IDLE);
        statusSnapshot = 0;
        if (taken)
            XeloStatusOps.snapshotFeedback(kSnapshotTakeCode, 0, "Snapshot successfully taken.");
        else
            XeloStatusOps.snapshotFeedback(kSnapshotRestoreCode, 0, "Snapshot successfully restored.");
    }

    // 8. probes, the master's own field counted
    CountProbeAck(&probeAck, XeloStatusProbe(w), masterProbeField, "Report probe sync command error 21",
                  "Report probe sync command error 22");
    if (probeAck.count > 0 && probeAck.count >= probeNbSubsysToWait) {
        XeloStatusSetForwarded(w, 0);
        if (probeAck.last == XELO_HS_HOLDING) {
            XeloStatusSetProbe(w, XELO_HS_APPLY);
        } else {
            XeloStatusSetProbe(w, XELO_HS_IDLE);
            probeNbSubsysToWait = INT_MAX;
            SendProbeFeedback();
        }
    } else if (statusProbe == 2) {
        XeloStatusSetForwarded(w, 1);
    }
}

// A slave follows the master's word m (null when no master was heard).
// Returns whether this call recorded a pause request of this slave.
bool SlaveMerge(const SubsysStatus* m, SubsysStatus* w) {
    // 1. error status; the master's command unless a reset is in force here
    if (XeloErrorStatus.load() != 0) RaiseCommand(&StatusRequest, XELO_CMD_STOP_ON_ERROR);
    if (m) RaiseCommand(w, XeloStatusCommand(m));

    // 2. this slave's own requests: reset, pause (pending until paused)
    bool pauseRecorded = false;
    if (ButtonCommand == XELO_CMD_RESET) {
        XeloStatusSetCommand(&StatusRequest, XELO_CMD_RESET);
        ButtonCommand = 0;
    } else if (ButtonCommand == XELO_CMD_PAUSE) {
        if (XeloStatusCommand(&StatusLocal) == XELO_CMD_PAUSE) {
            ButtonCommand = 0;
        } else if (!IsStopCommand(XeloStatusCommand(&StatusRequest))) {  // a pause never hides a stop
            XeloStatusSetCommand(&StatusRequest, XELO_CMD_PAUSE);
            pauseRecorded = true;
        }
    }

    // 3.
    FoldPendingHandshakes(w);
    if (!m) return pauseRecorded;

    // 4. probe field and forwarded flag
    const uint32_t mp = XeloStatusProbe(m);
    if (mp == XELO_HS_APPLY || (mp == XELO_HS_IDLE && XeloStatusProbe(w) != XELO_HS_HOLDING)) XeloStatusSetProbe(w, mp);
    XeloStatusSetForwarded(w, XeloStatusForwarded(m));

    // 5. parameters and blobs
    uint32_t own = XeloStatusParam(w), ms = XeloStatusParam(m);
    if (own == XELO_HS_HOLDING && ms == XELO_HS_APPLY) {
        statusParam = 1;
        XeloStatusSetParam(w, XELO_HS_APPLY);
    } else if (own != XELO_HS_HOLDING && ms == XELO_HS_IDLE) {
        XeloStatusSetParam(w, XELO_HS_IDLE);
    }
    own = XeloStatusBlob(w);
    ms = XeloStatusBlob(m);
    if (own == XELO_HS_HOLDING && ms == XELO_HS_APPLY) {
        statusBlobs = 1;
        XeloStatusSetBlob(w, XELO_HS_APPLY);
    } else if (own != XELO_HS_HOLDING && ms == XELO_HS_IDLE) {
        XeloStatusSetBlob(w, XELO_HS_IDLE);
    }

    // 6. snapshot field
    ms = XeloStatusSnapshot(m);
    if (ms == XELO_SNAP_IDLE) {
        own = XeloStatusSnapshot(w);
        if (own == XELO_SNAP_TAKEN || own == XELO_SNAP_RESTORED || own == XELO_SNAP_FAILED ||
            own == XELO_SNAP_READY_RESTORE) {
            XeloStatusSetSnapshot(w, XELO_SNAP_IDLE);
            statusSnapshot = 0;
        } else if (own == XELO_SNAP_IDLE) {
            statusSnapshot = 0;
        }
    } else if (ms == XELO_SNAP_TAKE_NOW || ms == XELO_SNAP_TAKE_NOW_INDEXED || ms == XELO_SNAP_TAKE_NOW_STEP0 ||
               ms == XELO_SNAP_RESTORE_NOW) {
        XeloStatusSetSnapshot(w, ms);
    }

    // 7. rates
    FWrate = 1;
    if (XeloMultiThreadMode) {
        uint32_t mr = XeloStatusRatio(m);
        speedFactor = mr ? int32_t(XeloStatusRatio(&StatusLocal) / mr) : int32_t(mr);
    } else {
        speedFactor = StartStepRatio();
    }

    // 8. acquisition: our own bits, and the master's bits of the groups in use
    for (uint32_t k = XELO_STATUS_ACQ_FIRST_WORD; k <= XELO_STATUS_ACQ_LAST_WORD; k++)
        StatusLocal.word[k] = (StatusLocal.word[k] & XELO_STATUS_ACQ_OWN_BITS) | (m->word[k] & ACTIVE_ACQGR_MASK.word[k]);
    return pauseRecorded;
}

// Status command 7: the analysis command, consumed before it runs.
void RunAnalysisCommand(void) {
    if (MorvexCommand == 1) {
        MorvexCommand = 0;
        XeloStatusOps.targetRequestHandle(-1, 0);
        XeloStatusOps.callTrim();
    } else if (MorvexCommand == 2) {
        MorvexCommand = 0;
        XeloStatusOps.setTimeVector();
    }
}

// The execution state from the command of StatusLocal; a reset is final.
void MapExecutionState(void) {
    if (XeloExecState.load() == XELO_STATE_RESET) return;
    switch (XeloStatusCommand(&StatusLocal)) {
        case XELO_CMD_RUN: XeloExecState.store(XELO_STATE_RUNNING); break;
        case XELO_CMD_PAUSE: XeloExecState.store(XELO_STATE_PAUSED); break;
        case XELO_CMD_SINGLE_STEP: XeloExecState.store(XELO_STATE_SINGLE_STEP); break;
        case XELO_CMD_STOP_ON_ERROR: XeloExecState.store(XELO_STATE_STOPPING); break;
        case XELO_CMD_RESET: XeloExecState.store(XELO_STATE_RESET); break;
        case XELO_CMD_MODEL_STOP: XeloExecState.store(XELO_STATE_MODEL_STOP); break;
        case XELO_CMD_ANALYSIS: RunAnalysisCommand(); break;
        default: break;
    }
}

// Tells the registry and the host about a new execution state.
void AnnounceState(void) {
    const int32_t state = XeloExecState.load();
    if (state == lastXeloExecState) return;
    lastXeloExecState = state;
    if (xeloEntry) {
        if (std::atomic_ref<uint8_t>(xeloEntry->inUse).load(std::memory_order_acquire) == 0)
            WARN("UpdateStatus: subsystem %s is no longer active.", MODEL_NAME ? MODEL_NAME : "");
        std::atomic_ref<int32_t>(xeloEntry->modelState).store(GetHostModelState(), std::memory_order_release);
    }
    switch (state) {
        case XELO_STATE_PAUSED:
            XeloStatusOps.enableInterrupts(0);
            XeloStatusOps.notify(7, 0, nullptr, 1);
            break;
        case XELO_STATE_RUNNING:
            if (XeloDisableInt && QzrInitDone == 0) XeloStatusOps.disableInterrupts(0);
            XeloStatusOps.notify(9, 0, nullptr, 1);
            break;
        case XELO_STATE_SINGLE_STEP:
            XeloStatusOps.notify(9, 0, nullptr, 1);
            break;
        case XELO_STATE_STOPPING:
        case XELO_STATE_RESET:
        case XELO_STATE_MODEL_STOP:
            gSysFeedbackSent = 1;  // the close reports these
            XeloStatusOps.enableInterrupts(1);
            break;
        default: break;
    }
    if (!gSysFeedbackSent && !FeedbackNotAutomatic(LastSystemCommand())) XeloStatusOps.systemFeedback(nullptr);
}

// The local handshakes, written into w and StatusLocal alike; the transitions
// follow the field of StatusLocal.
void LocalHandshakes(SubsysStatus* w) {
    SubsysStatus* words[2] = {w, &StatusLocal};
    const int nw = w == &StatusLocal ? 1 : 2;

    if (statusParam == 3)
        for (int i = 0; i < nw; i++) XeloStatusSetParam(words[i], XELO_HS_APPLIED);
    uint32_t f = XeloStatusParam(&StatusLocal);
    if (f == XELO_HS_APPLY && statusParam == 1)
        statusParam = 2;  // applied after the next model step, or on the next paused pass
    else if (f == XELO_HS_APPLIED)
        statusParam = 0;

    if (statusBlobs == 3)
        for (int i = 0; i < nw; i++) XeloStatusSetBlob(words[i], XELO_HS_APPLIED);
    f = XeloStatusBlob(&StatusLocal);
    if (f == XELO_HS_APPLY && statusBlobs == 1)
        statusBlobs = 2;
    else if (f == XELO_HS_APPLIED)
        statusBlobs = 0;

    if (statusSnapshot == XELO_SNAP_TAKEN || statusSnapshot == XELO_SNAP_RESTORED ||
        statusSnapshot == XELO_SNAP_FAILED || statusSnapshot == XELO_SNAP_READY_RESTORE) {
        for (int i = 0; i < nw; i++) XeloStatusSetSnapshot(words[i], uint32_t(statusSnapshot));
        if (statusSnapshot == XELO_SNAP_READY_RESTORE) statusSnapshot = 0;
    }
}

// Names the next snapshot; false (and the take marked failed) when the name does not fit.
bool NameSnapshot(const char* base, int32_t index, bool indexed) {
    // the name travels in the file path of the snapshot buffer's prefix
    constexpr int kField = int(sizeof(ClientDataPrefix::filePath));
    static_assert(kField <= int(sizeof snapshot.path));
    int n = indexed ? snprintf(snapshot.path, sizeof snapshot.path, "%s_%d%s", base, int(index), ".snap")
                    : snprintf(snapshot.path, sizeof snapshot.path, "%s_0%s", base, ".snap");
    XeloSnapshot_NameOwn(indexed ? nullptr : XELO_OWN_STEP0_SNAPSHOT);
    if (n >= 0 && n < kField) return true;
    ERR("Snapshot file name too long (%d bytes, at most %d).", n, kField - 1);
    snapshot.path[0] = '\0';
    statusSnapshot = XELO_SNAP_FAILED;
    return false;
}

// The snapshot orders carried by the field of StatusLocal. A take in
// progress (32) is never restarted.
void SnapshotOrders(SubsysStatus* w) {
    const uint32_t f = XeloStatusSnapshot(&StatusLocal);
    switch (f) {
        case XELO_SNAP_TAKE_NOW:
            if (statusSnapshot != XELO_SNAP_WRITING) statusSnapshot = XELO_SNAP_TAKE_NOW;
            break;
        case XELO_SNAP_TAKE_NOW_INDEXED:
            if (statusSnapshot != XELO_SNAP_WRITING && NameSnapshot(snapshot.baseName, snapshot.counter, true))
                statusSnapshot = XELO_SNAP_TAKE_NOW;
            break;
        case XELO_SNAP_TAKE_NOW_STEP0:
            if (statusSnapshot != XELO_SNAP_WRITING && NameSnapshot(snapshot.baseNameStep0, 0, false))
                statusSnapshot = XELO_SNAP_TAKE_NOW;
            break;
        case XELO_SNAP_RESTORE_NOW:
        case XELO_SNAP_PREPARE_RESTORE:
            if (XeloStatusCommand(&StatusLocal) == XELO_CMD_PAUSE) {
                statusSnapshot = int32_t(f);
            } else {
                XeloStatusSetSnapshot(w, XELO_SNAP_IDLE);
                statusSnapshot = 0;
            }
            break;
        default: break;
    }
}

}  // namespace

void UpdateStatusGlobal(SubsysStatus* received, const int32_t* nodeList) {
    XeloMonitoring_LogStart(MON_STATUS_UPDATE);
    // (simIcon's status stamps: nothing in these programs enables that record)
    const bool master = XeloMaster != 0;

    // the word being built: a master that sends first builds the word it will
    // send next and applies the one it sent last
    SubsysStatus* w = &StatusLocal;
    if (master && sendStateFirst && nbSubSys > 1) {
        StatusLocal = StatusRequest;
        w = &StatusRequest;
    }

    for (uint32_t k = XELO_STATUS_ACQ_FIRST_WORD; k <= XELO_STATUS_ACQ_LAST_WORD; k++) {
        StatusLocal.word[k] &= ACTIVE_ACQGR_MASK.word[k];
        StatusRequest.word[k] = StatusLocal.word[k] & XELO_STATUS_ACQ_OWN_BITS;
    }

    // the peers heard from: logical nodes 0 to 22, with their list positions
    int32_t nodes[XELO_MAX_NODES];
    int32_t positions[XELO_MAX_NODES];
    int count = 0;
    if (received && nodeList) {
        int32_t listed = nodeList[0];
        if (listed > XELO_MAX_NODES) listed = XELO_MAX_NODES;
        for (int32_t i = 0; i < listed; i++) {
            int32_t node = nodeList[1 + i];
            if (node < 0 || node >= XELO_MAX_NODES) continue;
            nodes[count] = node;
            positions[count] = i;
            count++;
        }
    }

    bool pauseRecorded = false;
    if (master)
        MasterMerge(received, nodes, positions, count, w);
    else
        pauseRecorded = SlaveMerge(count > 0 ? &received[nodes[0]] : nullptr, w);

    MapExecutionState();
    AnnounceState();
    LocalHandshakes(w);
    SnapshotOrders(w);
    const uint32_t pf = XeloStatusProbe(&StatusLocal);
    if (pf == XELO_HS_HOLDING || pf == XELO_HS_APPLY) statusProbe = int32_t(pf);

    if (w != &StatusRequest) {
        const uint32_t previous = XeloStatusCommand(&StatusRequest);
        StatusRequest = StatusLocal;
        if (!master) {
            // a slave's own request stays until the master's word carries it
            const uint32_t now = XeloStatusCommand(&StatusLocal);
            if (previous != now && ((previous == XELO_CMD_PAUSE && pauseRecorded) || IsStopCommand(previous)))
                XeloStatusSetCommand(&StatusRequest, previous);
        }
    }
    XeloMonitoring_LogStop(MON_STATUS_UPDATE);
}
