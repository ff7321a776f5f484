// Acquisition groups: their registration by the blocks that feed them, the
// dynamic-signal tables, the buffers in the client/server memory, triggers,
// the exchange of group flags with the other subsystems, and the per-step
// filling of frames that the target-request engine sends to the host (code
// 57) or writes to MAT-files. A buffer changes hands through its released
// and take counts: only this file raises the take count, only the send side
// the released count. Step loop's thread only; nothing here allocates,
// opens or waits in the step except XeloAcq_OpenCloseFile with wait.
#include "XeloAcquisition.h"

#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "XeloBytes.h"
#include "XeloController.h"
#include "XeloDataServices.h"
#include "XeloHostSend.h"
#include "XeloPrint.h"
#include "XeloRtShMem.h"
#include "XeloStatus.h"
#include "XeloSync.h"
#include "XeloSystemCtrl.h"
#include "plat/ports.h"
#include "plat/realtime.h"
#include "simstruc.h"

#define TAG_FILE "XeloAcquisition"

// The model's block-output size: weak, so that a program without a model links.
extern int_T xeloSizeBlockIO __attribute__((weak));

AcqData XeloAcqData;
SubsysStatus* pStatusAcqSync = &StatusLocal;
SubsysStatus* ProbeStatus = &StatusLocal;
// VeVectPtrOutp lives with the trim module (XeloMorvex.cpp), which reads it.

namespace {

constexpr int kFrameOffset = XELO_ACQ_FRAME_OFFSET;
constexpr int kHeader = XELO_ACQ_FRAME_HEADER;
constexpr int kMatHeaderExtra = 21;  // MAT header bytes beside the name
constexpr uint16_t kParallelPort = 0x378;
constexpr uint32_t kActive = 1, kTrigger = 2, kConsoleReady = 4;

// What a dynamic signal reads until a list names it (or when its id is bad).
double gDummy = 1.8;

#define INFO(level, ...) XELO_INFO(level, __VA_ARGS__)
#define WARN(...) XELO_WARN(__VA_ARGS__)
#define ERR(...) XELO_ERR(__VA_ARGS__)
// A line with the blank prefix at level 4.
#define NOTE(...) XELO_PRINT_AT(4, XELO_PREFIX_INFO, __VA_ARGS__)

bool IsFileGroup(int32_t g) { return g >= XELO_ACQ_FIRST_FILE_INDEX && g < XELO_ACQ_NB_GROUPS; }
bool ValidIndex(int32_t g) { return g >= 0 && g < XELO_ACQ_NB_GROUPS; }
int32_t MaxDyn(int32_t g) { return IsFileGroup(g) ? 0 : XeloAcqData.params[g].maxDyn; }

// ---- Status nibbles ----
void RaiseNibble(SubsysStatus* s, int32_t g, uint32_t bits) {
    s->word[XeloStatusAcqWord(g)] |= bits << XeloStatusAcqShift(g);
}
void LowerNibble(SubsysStatus* s, int32_t g, uint32_t bits) {
    s->word[XeloStatusAcqWord(g)] &= ~(bits << XeloStatusAcqShift(g));
}
uint32_t Merged(int32_t g) { return XeloStatusAcqNibble(&StatusLocal, g); }

// ---- Buffers ----
bool HasBuffers(const AcqGroupState* s) {
    return s->dataSize > 0 && s->reg.active && s->reg.control != nullptr && s->reg.frameBuffer[0] != nullptr;
}
ClientDataPrefix* Prefix(AcqGroupState* s, int k) {
    return reinterpret_cast<ClientDataPrefix*>(s->reg.frameBuffer[k]);
}
int32_t Released(ClientDataPrefix* p) { return std::atomic_ref<int32_t>(p->releasedCount).load(std::memory_order_acquire); }
int32_t Taken(ClientDataPrefix* p) { return std::atomic_ref<int32_t>(p->takeCount).load(std::memory_order_acquire); }
bool BufferFree(ClientDataPrefix* p) { return p != nullptr && Released(p) != Taken(p); }
void TakeBuffer(ClientDataPrefix* p) { std::atomic_ref<int32_t>(p->takeCount).fetch_add(1, std::memory_order_acq_rel); }
void SetCounts(ClientDataPrefix* p, int32_t released, int32_t taken) {
    std::atomic_ref<int32_t>(p->takeCount).store(taken, std::memory_order_release);
    std::atomic_ref<int32_t>(p->releasedCount).store(released, std::memory_order_release);
}
int32_t WaitingFileFrames(AcqGroupState* s) {
    return std::atomic_ref<int32_t>(s->reg.control->waitingRequests).load(std::memory_order_acquire);
}
// File frames handed to the writer and not yet written: the last write of
// each gives the buffer back once (its released count, cleared with the
// frame count). The room holds framesPerBuffer frames; a frame may go into
// it only where the frame before it was written.
int32_t FileFramesInFlight(AcqGroupState* s) {
    return s->fileFramesPosted - Released(Prefix(s, s->bufferIndex));
}
void ClearCounts(AcqGroupState* s, ClientDataPrefix* p) {
    SetCounts(p, 0, 0);
    s->fileFramesPosted = 0;
}
// The data area of the current buffer (behind its prefix).
uint8_t* DataArea(AcqGroupState* s) { return s->reg.frameBuffer[s->bufferIndex] + CS_DATA_PREFIX_SIZE; }
uint8_t* FrameAt(AcqGroupState* s) { return DataArea(s) + kFrameOffset; }
// The ring of samples: behind the header and pairs of a host frame, at the
// file write position of a file frame.
// (its doubles lie where the frame layout puts them, not on 8-byte
// boundaries: they are read and written as bytes)
uint8_t* Ring(AcqGroupState* s) {
    if (s->toFile) return FrameAt(s) + s->reg.control->writePosition;
    return FrameAt(s) + kHeader + 8 * s->pairCount;
}
double RingGet(const uint8_t* ring, int32_t i) { return XeloGetF64(ring, size_t(i) * 8); }
void RingPut(uint8_t* ring, int32_t i, double v) { XeloPutF64(ring, size_t(i) * 8, v); }

bool SyncPoint(const AcqGroupState* s) { return s->syncDecimation <= 1 || s->syncCounter % s->syncDecimation == 0; }
void AdvanceSync(AcqGroupState* s) {
    s->syncCounter++;
    if (s->syncDecimation > 0) s->syncCounter %= s->syncDecimation;
}
void DropHeld(AcqGroupState* s) { s->heldSamples = 0; }

// The values per sample a live sample has: the time of a file group, the
// fixed signals, the dynamic ones.
int32_t LiveValues(AcqGroupState* s, double* out) {
    int32_t n = 0;
    if (s->toFile) out[n++] = XeloAcqData.time;
    for (int32_t i = 0; i < s->fixedCount + s->dynCount; ++i) {
        double* p = s->signals[i];
        out[n++] = p ? *p : gDummy;
    }
    return n;
}

void FreeGroup(int32_t g) {
    AcqGroupState* s = &XeloAcqData.group[g];
    AcqGroupParams* p = &XeloAcqData.params[g];
    if (!IsFileGroup(g)) {
        free(s->signals);
        s->signals = nullptr;
        free(p->dynIds);
        free(p->pairs);
        free(s->dynIds);
        free(s->pairs);
        p->dynIds = p->pairs = s->dynIds = s->pairs = nullptr;
    }
    free(s->value1);
    free(s->value2);
    s->value1 = s->value2 = nullptr;
}

void FreeAll() {
    for (int32_t g = 0; g < XELO_ACQ_NB_GROUPS; ++g) FreeGroup(g);
}

void AppendRegistered(int32_t g) {
    AcqData* a = &XeloAcqData;
    if (a->registeredCount < XELO_ACQ_NB_GROUPS) a->registered[a->registeredCount++] = g;
}

void RaiseRegistered(int32_t g) {
    RaiseNibble(&StatusLocal, g, kActive);
    RaiseNibble(&StatusRequest, g, kActive);
    RaiseNibble(&StatusAcqSync, g, kActive);
    RaiseNibble(&ACTIVE_ACQGR_MASK, g, 0xF);
}

// The pass number as the messages print it.
double Pass() { return XeloAcqData.pass; }

// ---- MaxDynamicSignals ----
int ReadMaxDynamicSignals() {
    const char* text = getenv("MaxDynamicSignals");
    if (text == nullptr || *text == '\0') return 0;
    const int count = atoi(text);
    const char* p = strchr(text, '/');
    for (int i = 0; i < count && p != nullptr; ++i) {
        const int index = atoi(p + 1);
        const char* q = strchr(p + 1, '/');
        if (index < 0 || index > XELO_ACQ_MONITORING_INDEX) {
            NOTE("Error getting max dynamic signals. Acquisition group %d is invalid !", index);
            return -2;
        }
        if (q == nullptr) break;  // a pair without its maximum ends the list
        const long max = strtol(q + 1, nullptr, 10);
        if (max < 0) {
            NOTE("Error getting max dynamic signals. Found negative value %ld !", max);
            return -3;
        }
        if (max > XELO_ACQ_DYN_LIMIT) {
            NOTE("Error getting max dynamic signals. Value %ld for group %d is above %d !", max, index + 1,
                 int(XELO_ACQ_DYN_LIMIT));
            return -3;
        }
        if (index != XELO_ACQ_MONITORING_INDEX) {
            XeloAcqData.params[index].maxDyn = uint16_t(max);
            if (XeloAcq_AllocateDynIds(index) != 0) return -4;
        }
        p = strchr(q + 1, '/');
    }
    return 0;
}

// ---- AcquisitionMemory ----

// Reads one entry from *p: index, and samples (empty: 0). False when no
// entry is left; *last when it is the last one.
bool NextMemoryEntry(const char** p, int* index, long* samples, bool* explicitSize) {
    if (*p == nullptr || **p == '\0') return false;
    *index = atoi(*p);
    const char* comma = strchr(*p, ',');
    *samples = 0;
    *explicitSize = false;
    if (comma == nullptr) {
        *p = nullptr;
        return true;
    }
    const char* s = comma + 1;
    if (*s != '\0' && *s != ',') {
        *samples = strtol(s, nullptr, 10);
        *explicitSize = true;
    }
    const char* next = strchr(s, ',');
    *p = next ? next + 1 : nullptr;
    return true;
}

void SizeGroup(int index, long samples) {
    AcqGroupState* s = &XeloAcqData.group[index];
    AcqGroupParams* p = &XeloAcqData.params[index];
    if (!s->active) return;  // not registered: ignored
    const int64_t D = MaxDyn(index), F = s->fixedCount, N = samples, B = s->reg.frameCount > 0 ? s->reg.frameCount : 1;
    const int64_t size = (((D + F) * 8 + 8) * N + D * 8 + kFrameOffset + kHeader) * B;
    if (size + CS_DATA_EXTRA > INT32_MAX) {
        ERR("AcqInit: Invalid acquisition memory size (%ld) for group %d.", samples, index + 1);
        return;
    }
    s->reg.targetClient = index + 6;
    s->reg.dataSize = int32_t(size);
    const int r = CS_Register(getpid(), 0, &s->reg, 1);
    if (r != 0) {
        ERR("XeloAcq_MemInit : error %d registering", r);
        return;
    }
    s->dataSize = size;
    p->memorySamples = s->memorySamples = int32_t(samples);
    ClientControlBlock* b = s->reg.control;
    for (int j = 0; j < s->reg.frameCount; ++j) {
        b->frame[j].usableSize = int32_t(size / B - kFrameOffset);
        b->frame[j].framePrefixPosition = CS_FRAME_PREFIX_POSITION;
        SetCounts(Prefix(s, j), j > 0 ? 1 : 0, 0);
    }
    b->clientNumber = index + 6;
    b->continuous = 1;
    s->bufferIndex = 0;
}

// ---- Paths ----
bool CopyName(char* out, size_t room, const char* name) {
    const size_t n = strnlen(name, room);
    if (n >= room) return false;
    memcpy(out, name, n + 1);
    return true;
}

// The value buffers' pages present before the step loop writes them.
void PrefaultValues(AcqGroupState* s) {
    if (s->value1) (void)PlatPrefault(s->value1, 2 * size_t(s->valueRoom) * 8);
    if (s->value2) (void)PlatPrefault(s->value2, size_t(s->valueRoom) * 8);
}

// The sample's values into value buffer 1 (time first for a file group).
void HoldCurrent(AcqGroupState* s) {
    LiveValues(s, s->value1);
    s->heldSamples++;
}

}  // namespace

const char* XeloAcq_WorkingDirectory(void) {
    if (memRT != nullptr && memRT->workingDirectory[0] != '\0') return memRT->workingDirectory;
    return originalModelPath;
}

int XeloAcq_MakeFilePath(char* out, const char* name) {
    char path[XELO_ACQ_PATH_SIZE + 1024];
    int n;
    if (name[0] == '/') {
        n = snprintf(path, sizeof path, "%s", name);
    } else {
        // A relative name goes under the working directory, slashes or not:
        // "logs/data.mat" is the working directory's logs/data.mat, not
        // "/logs/data.mat", so a host that names a subdirectory writes beside
        // the run's other files and not at the top of the file system.
        const char* wd = XeloAcq_WorkingDirectory();
        n = snprintf(path, sizeof path, wd[0] == '/' ? "%s/%s" : "/%s/%s", wd, name);
    }
    if (n < 0 || n >= XELO_ACQ_PATH_SIZE) return -1;
    memcpy(out, path, size_t(n) + 1);
    return 0;
}

// ---- Set-up ----

int XeloAcq_Init(void** paramsOut) {
    FreeAll();
    memset(&XeloAcqData, 0, sizeof XeloAcqData);
    XeloAcqData.frameOffset = kFrameOffset;
    VeVectPtrOutp = nullptr;
    if (paramsOut) *paramsOut = XeloAcqData.params;
    ProbeStatus = (XeloMaster && sendStateFirst && nbSubSys > 1) ? &StatusRequest : &StatusLocal;
    pStatusAcqSync = nbSubSys > 1 ? &StatusAcqSync : &StatusLocal;
    const int r = ReadMaxDynamicSignals();
    if (r != 0) return r;
    XeloAcqData.initialised = 1;
    return 0;
}

int XeloAcq_AllocateDynIds(int32_t g) {
    if (!ValidIndex(g) || IsFileGroup(g)) return 0;
    AcqGroupParams* p = &XeloAcqData.params[g];
    AcqGroupState* s = &XeloAcqData.group[g];
    const int32_t max = p->maxDyn;
    free(p->dynIds);
    free(s->dynIds);
    free(p->pairs);
    free(s->pairs);
    p->dynIds = s->dynIds = p->pairs = s->pairs = nullptr;
    if (max == 0) return 0;
    p->dynIds = static_cast<int32_t*>(malloc(size_t(max) * 4));
    s->dynIds = static_cast<int32_t*>(malloc(size_t(max) * 4));
    if (p->dynIds == nullptr || s->dynIds == nullptr) {
        XeloPrintDebug(XELO_PREFIX_ERROR, TAG_FILE, "Error allocating %d bytes of memory for dynamic signals indices",
                       int(4 * max));
        return -4;
    }
    memset(p->dynIds, 0xFF, size_t(max) * 4);  // every id -1: no signal
    memcpy(s->dynIds, p->dynIds, size_t(max) * 4);
    p->pairs = static_cast<int32_t*>(calloc(size_t(max), 8));
    s->pairs = static_cast<int32_t*>(calloc(size_t(max), 8));
    if (p->pairs == nullptr || s->pairs == nullptr) {
        XeloPrintDebug(XELO_PREFIX_ERROR, TAG_FILE, "Error allocating %d bytes of memory for dynamic signals Ids",
                       int(8 * max));
        return -4;
    }
    return 0;
}

int XeloAcq_MonitoringInit(const AcqGroupParams* description) {
    if (description == nullptr) return 0;
    AcqGroupParams* p = &XeloAcqData.params[XELO_ACQ_MONITORING_INDEX];
    int32_t* ids = p->dynIds;
    int32_t* pairs = p->pairs;
    *p = *description;
    p->dynIds = ids;
    p->pairs = pairs;
    const int r = XeloAcq_AllocateDynIds(XELO_ACQ_MONITORING_INDEX);
    if (r != 0 || p->maxDyn == 0) return r;
    const int32_t n = description->dynCount < p->maxDyn ? description->dynCount : p->maxDyn;
    if (description->dynIds && n > 0) memcpy(p->dynIds, description->dynIds, size_t(n) * 4);
    const int32_t m = description->pairCount < p->maxDyn ? description->pairCount : p->maxDyn;
    if (description->pairs && m > 0) memcpy(p->pairs, description->pairs, size_t(m) * 8);
    return 0;
}

int XeloAcq_Register(double** signals, int32_t count, int32_t g) {
    if (!ValidIndex(g) || IsFileGroup(g) || count < 0 || count > XELO_ACQ_DYN_LIMIT) return -1;
    AcqData* a = &XeloAcqData;
    AcqGroupState* s = &a->group[g];
    AcqGroupParams* p = &a->params[g];
    const int32_t D = p->maxDyn;
    // 1. the signal table (a second registration replaces the first's)
    free(s->signals);
    const size_t bytes = size_t(count + D) * sizeof(double*);
    s->signals = static_cast<double**>(calloc(1, bytes ? bytes : sizeof(double*)));
    if (s->signals == nullptr) {
        WARN("XELO_ACQ: Not enough memory for acquisition signals (%ld bytes)", long(bytes));
        return -1;
    }
    // 2. the fixed signals; every dynamic slot reads the dummy
    if (signals && count > 0) memcpy(s->signals, signals, size_t(count) * sizeof(double*));
    for (int32_t i = 0; i < D; ++i) s->signals[count + i] = &gDummy;
    if (count == 0 && D > 0 && p->dynCount == 0) p->dynCount = s->dynCount = 1;
    // 3. defaults
    s->fixedCount = count;
    s->sampleTime = subSysSampleTime;
    s->armed = 1;
    p->modeCommand = 0;
    p->continuous = s->continuous = 1;
    p->samples = s->samples = 1;
    p->lowWater = s->lowWater = 1;
    p->repeatFactor = s->repeatFactor = s->appliedRepeatFactor = 1;
    p->decimation = s->decimation = 1;
    p->syncDecimation = s->syncDecimation = 1;
    s->fileState = 0;
    VeVectPtrOutp = s->signals;
    memset(&s->reg, 0, sizeof s->reg);
    s->reg.targetClient = g + 6;
    s->reg.frameCount = 2;
    s->dataSize = 0;
    s->frameState = 1;
    s->active = 1;
    s->syncCounter = 0;
    // 4. the registered list and the status bits
    AppendRegistered(g);
    RaiseRegistered(g);
    // 5. the value buffers
    free(s->value1);
    free(s->value2);
    s->valueRoom = count + D + 1;
    s->value1 = static_cast<double*>(calloc(2 * size_t(s->valueRoom), 8));
    s->value2 = static_cast<double*>(calloc(size_t(s->valueRoom), 8));
    PrefaultValues(s);
    if (s->value1 == nullptr || s->value2 == nullptr) {
        WARN("ACQ: Not enough memory");
        s->active = 0;
        return -1;
    }
    // 6.
    if (D > 0) {
        if (g == XELO_ACQ_MONITORING_INDEX)
            INFO(3, "Successfully registered %d signals for monitoring", int(D));
        else
            INFO(3, "Successfully registered acq group %d for %ld fixed signals and %ld max dynamic signals", g + 1,
                 long(count), long(D));
    }
    return 0;
}

int XeloAcq_FinishRegister(void) {
    for (int32_t g = 0; g <= XELO_ACQ_MONITORING_INDEX; ++g) {
        const AcqGroupState* s = &XeloAcqData.group[g];
        if (!s->active && s->fixedCount == 0 && XeloAcqData.params[g].maxDyn > 0) XeloAcq_Register(nullptr, 0, g);
    }
    return 0;
}

int XeloAcq_MemInit(double* monitoringValues) {
    if (XeloAcq_FinishRegister() != 0) return -1;
    XeloAcqData.monitoringValues = monitoringValues;
    const char* p = getenv("AcquisitionMemory");
    int index = 0;
    long samples = 0;
    bool explicitSize = false;
    while (NextMemoryEntry(&p, &index, &samples, &explicitSize)) {
        if (index < 0 || index > XELO_ACQ_MONITORING_INDEX) {
            ERR("AcqInit: Invalid acquisition group %lld.", (long long)index + 1);  // index may be INT_MAX
            continue;
        }
        if (explicitSize && (samples < 1 || samples > INT32_MAX)) {
            ERR("AcqInit: Invalid acquisition memory size (%ld) for group %d.", samples, index + 1);
            continue;
        }
        SizeGroup(index, samples);
    }
    return 0;
}

int XeloAcq_Synchronize(void) {
    if (nbSubSys <= 1 || XeloAutoRunMode) return 0;
    AcqData* a = &XeloAcqData;
    uint8_t* raw = static_cast<uint8_t*>(calloc(1, sizeof(ExtraInfoBlock) + XELO_ACQ_SYNC_DATA));
    if (raw == nullptr) {
        XeloSetErrorStatus(23, "XeloAcq_Init");
        return -1;
    }
    ExtraInfoBlock* block = reinterpret_cast<ExtraInfoBlock*>(raw);
    block->dataLength = XELO_ACQ_SYNC_DATA;
    block->logicalNode = uint16_t(XeloLogicalNode);
    block->stage = 0;
    uint8_t* data = XeloExtraInfoData(block);
    for (int i = 0; i < a->registeredCount; ++i) data[a->registered[i] * XELO_ACQ_SYNC_ENTRY] = 1;
    for (int32_t g = 0; g < XELO_ACQ_NB_GROUPS; ++g) {
        const AcqGroupState* s = &a->group[g];
        if (!s->hasTrigger) continue;
        data[g * XELO_ACQ_SYNC_ENTRY + 1] = 1;
        XeloPutI32(data, size_t(g * XELO_ACQ_SYNC_ENTRY + 4), s->triggerOffset);
    }
    uint8_t* reply = nullptr;
    int r = SendCommrtExtraInfo(0, block, &reply);
    free(raw);
    if (r != 0) {
        free(reply);
        return -2;
    }
    if (XeloCheckExtraInfoReply(reply, XELO_ACQ_SYNC_DATA, -1, "XeloAcq_Synchronize") != 0) {
        free(reply);
        return -2;
    }
    const int n = XeloExtraInfoCount(reply);
    for (int i = 0; i < n; ++i) {
        const ExtraInfoBlock* b = XeloExtraInfoBlockAt(reply, i);
        if (b == nullptr) break;
        const uint8_t* d = XeloExtraInfoData(b);
        for (int32_t g = 0; g < XELO_ACQ_NB_GROUPS; ++g) {
            AcqGroupState* s = &a->group[g];
            if (d[g * XELO_ACQ_SYNC_ENTRY] == 0) continue;
            if (b->logicalNode != uint16_t(XeloLogicalNode)) a->registeredElsewhere[g] = 1;
            if (!s->active) continue;
            if (b->logicalNode != uint16_t(XeloLogicalNode)) s->shared = 1;
            if (d[g * XELO_ACQ_SYNC_ENTRY + 1]) s->triggerOffset = XeloGetI32(d, size_t(g * XELO_ACQ_SYNC_ENTRY + 4));
        }
    }
    free(reply);
    a->groupsExchanged = 1;
    return 0;
}

int XeloAcq_TriggerRegister(double** signal, double** level, double* output, int32_t g, int32_t type,
                            int32_t offset) {
    if (!ValidIndex(g)) return -1;
    AcqGroupState* s = &XeloAcqData.group[g];
    if (s->hasTrigger) {
        WARN("Found more than one VeTrigger for acq group %d.", g + 1);
        WARN("Only one VeTrigger will be registered.");
        return -1;
    }
    if (type < 1 || type > 5) {
        ERR("Invalid trigger type (%d) for acquisition group %d\n\t(should be between %d and %d inclusive).", type,
            g + 1, 1, 5);
        return -1;
    }
    s->hasTrigger = 1;
    s->triggerSignal = signal;
    s->triggerLevel = level;
    s->triggerOutput = output;
    s->triggerOffset = s->requestedTriggerOffset = offset;
    s->triggerType = type - 1;
    RaiseNibble(&StatusLocal, g, kTrigger);
    RaiseNibble(pStatusAcqSync, g, kTrigger);
    RaiseNibble(&ACTIVE_ACQGR_MASK, g, 0xF);
    INFO(3, "Registering trigger for acq group %d : type is %d, offset is %d", g + 1, type - 1, offset);
    return 0;
}

int XeloAcq_TriggerUnregister(int32_t g) {
    if (!ValidIndex(g)) return -1;
    AcqGroupState* s = &XeloAcqData.group[g];
    if (!s->hasTrigger) return -1;
    s->hasTrigger = 0;
    s->triggerSignal = s->triggerLevel = nullptr;
    s->triggerOutput = nullptr;
    LowerNibble(&StatusLocal, g, kTrigger);
    LowerNibble(pStatusAcqSync, g, kTrigger);
    LowerNibble(&ACTIVE_ACQGR_MASK, g, kTrigger);
    INFO(3, "Unregistering trigger for acq group %d.", g + 1);
    return 0;
}

int32_t* XeloAcq_WriteFileRegister(int32_t count, double** signals, double sampleTime, const char* fileName,
                                   const char* variableName, int32_t g, int32_t decimation, int32_t samples,
                                   int32_t bufferBytes, int32_t fileLimit) {
    AcqData* a = &XeloAcqData;
    const char* shownName = fileName ? fileName : "";
    if (!IsFileGroup(g)) {
        snprintf(a->message, sizeof a->message,
                 "VeWriteFile (filename=%s): bad acquisition group number %d (must be between %d et %d incl.)",
                 shownName, g + 1, 26, 30);
        ERR("%s", a->message);
        return nullptr;
    }
    AcqGroupState* s = &a->group[g];
    AcqGroupParams* p = &a->params[g];
    if (s->active) {
        snprintf(a->message, sizeof a->message,
                 "VeWriteFile (filename=%s) error. Possible cause: more than one VeWriteFile icon found for group %d.",
                 shownName, g + 1);
        ERR("%s", a->message);
        return nullptr;
    }
    if (count < 0 || count > XELO_ACQ_DYN_LIMIT || samples < 1 || (count > 0 && signals == nullptr)) {
        ERR("VeWriteFile group %d: invalid signal count (%d) or samples (%d).", g + 1, int(count), int(samples));
        return nullptr;
    }
    // 2.
    s->signals = signals;
    s->fixedCount = count;
    s->sampleTime = sampleTime;
    s->armed = 1;
    p->continuous = s->continuous = 1;
    p->decimation = s->decimation = decimation < 1 ? 1 : decimation;
    p->toFile = s->toFile = 1;
    p->modeCommand = 2;
    // 3. the file
    if (fileName == nullptr || fileName[0] == '\0') {
        ERR("VeWriteFile: invalid filename in VeWriteFile icon for group %d ,Filename = %s", g + 1, shownName);
        return nullptr;
    }
    if (XeloAcq_MakeFilePath(p->filePath, fileName) != 0) {
        ERR("VeWriteFile: the following file pathname is too long. Maxlength = %d.", XELO_ACQ_PATH_SIZE - 1);
        ERR("%.400s", fileName);
        return nullptr;
    }
    memcpy(s->filePath, p->filePath, sizeof s->filePath);
    const char* var = variableName ? variableName : "";
    if (strnlen(var, XELO_ACQ_MAT_NAME_MAX + 1) > XELO_ACQ_MAT_NAME_MAX) {
        ERR("VeWriteFile group %d: variable name is too long (%.40s).", g + 1, var);
        return nullptr;
    }
    CopyName(p->varName, sizeof p->varName, var);
    memcpy(s->varName, p->varName, sizeof s->varName);
    // 4. the buffer
    const int64_t least = kHeader + 8 * int64_t(p->pairCount);
    const int64_t need = least + int64_t(count + 1) * samples * 8;
    int64_t buffer = bufferBytes < least ? least : bufferBytes;
    if (buffer < need) {
        WARN("VeWriteFile group %d: the specified buffer size (%d bytes) is not large enough", g + 1, int(bufferBytes));
        WARN("for %d sample(s) of %d signal(s). The buffer size has been set to %" PRId64 ".", int(samples),
             int(count), need);
        buffer = need;
    }
    // 5.
    p->samples = s->samples = samples;
    p->lowWater = s->lowWater = samples;
    p->repeatFactor = s->repeatFactor = s->appliedRepeatFactor = 1;
    p->syncDecimation = s->syncDecimation = 1;
    p->frameDelay = s->frameDelay = 0;
    s->paramsValid = 1;
    // 6. the registration
    const int64_t size = buffer + kFrameOffset + 11;
    if (size + CS_DATA_EXTRA > INT32_MAX) {
        ERR("VeWriteFile: error %d registering.", -8);
        return nullptr;
    }
    memset(&s->reg, 0, sizeof s->reg);
    s->reg.targetClient = g + 6;
    s->reg.frameCount = 1;
    s->reg.dataSize = int32_t(size);
    s->bufferIndex = 0;
    const int r = CS_Register(getpid(), 0, &s->reg, 1);
    if (r != 0) {
        ERR("VeWriteFile: error %d registering.", r);
        return nullptr;
    }
    s->dataSize = size;
    ClientControlBlock* b = s->reg.control;
    b->clientNumber = g + 6;
    b->continuous = 0;
    b->frame[0].usableSize = int32_t(size - kFrameOffset);
    b->frame[0].framePrefixPosition = CS_FRAME_PREFIX_POSITION;
    SetCounts(Prefix(s, 0), 0, 0);
    s->fileLimit = fileLimit;
    s->frameState = 0;
    s->active = 1;
    // 7.
    if (int64_t(strlen(s->varName)) + kMatHeaderExtra >= CS_FRAME_PREFIX_POSITION) {
        ERR("VeWriteFile group %d: variable name is too long (%s).", g + 1, s->varName);
        return nullptr;
    }
    // 8.
    AppendRegistered(g);
    RaiseRegistered(g);
    free(s->value1);
    free(s->value2);
    s->valueRoom = count + 1;
    s->value1 = static_cast<double*>(calloc(2 * size_t(s->valueRoom), 8));
    s->value2 = static_cast<double*>(calloc(size_t(s->valueRoom), 8));
    PrefaultValues(s);
    if (s->value1 == nullptr || s->value2 == nullptr) {
        ERR("ACQ VeWriteFile: Not enough memory");
        s->active = 0;
        return nullptr;
    }
    s->valuesPerSample = count + 1;
    s->fileOpenRequest = 1;
    return &s->fileState;
}

int XeloAcq_WriteFileChangeName(int32_t g, const char* fileName, const char* variableName) {
    if (!IsFileGroup(g)) {
        ERR("VeWriteFile: bad acquisition group number %d (must be between %d et %d incl.).", g + 1, 26, 30);
        return -1;
    }
    AcqGroupParams* p = &XeloAcqData.params[g];
    if (fileName == nullptr) {
        p->fileCommand = 2;
        return 0;
    }
    if (fileName[0] == '\0') {
        ERR("VeWriteFile: invalid filename in VeWriteFile icon for group %d, Filename = %s", g + 1, fileName);
        return -1;
    }
    char path[XELO_ACQ_PATH_SIZE];
    if (XeloAcq_MakeFilePath(path, fileName) != 0) {
        ERR("VeWriteFile: the following file pathname is too long. Maxlength = %d.", XELO_ACQ_PATH_SIZE - 1);
        ERR("%.400s", fileName);
        return -1;
    }
    const char* var = variableName ? variableName : "";
    if (strnlen(var, XELO_ACQ_MAT_NAME_MAX + 1) > XELO_ACQ_MAT_NAME_MAX) {
        ERR("VeWriteFile group %d: variable name is too long (%.40s).", g + 1, var);
        return -1;
    }
    memcpy(p->filePath, path, sizeof path);
    CopyName(p->varName, sizeof p->varName, var);
    p->fileCommand = 1;
    return 0;
}

int XeloAcq_Close(int32_t g) {
    if (g < 0 || g >= XELO_ACQ_NB_GROUPS) {
        ERR("Cannot unregister acquisition group %d. Invalid group number.", g + 1);
        return -1;
    }
    FreeGroup(g);
    return 0;
}

void XeloAcq_CloseAll(void) {
    // Every group, also one an error disabled: its tables are freed too.
    for (int32_t g = 0; g < XELO_ACQ_NB_GROUPS; ++g) XeloAcq_Close(g);
    XeloAcqData.initialised = 0;
    VeVectPtrOutp = nullptr;
}

// ---- Per step ----

namespace {

// Reads the dynamic ids into the signal table: an id the group cannot read
// (outside the block outputs, or the monitoring values) reads the dummy, with
// one warning per list.
void ResolveDynamic(int32_t g, AcqGroupState* s) {
    const bool monitoring = g == XELO_ACQ_MONITORING_INDEX;
    double* base = monitoring ? XeloAcqData.monitoringValues : static_cast<double*>(ModelBaseIOPtr);
    const int64_t limit = monitoring ? int64_t(XeloAcqData.params[g].maxDyn) : (&xeloSizeBlockIO ? int64_t(xeloSizeBlockIO) / 8 : 0);
    bool bad = false;
    for (int32_t i = 0; i < s->dynCount; ++i) {
        const int32_t id = s->dynIds[i];
        if (base != nullptr && id >= 0 && id < limit) {
            s->signals[s->fixedCount + i] = base + id;
        } else {
            s->signals[s->fixedCount + i] = &gDummy;
            if (id != -1) bad = true;
        }
    }
    if (bad)
        WARN("Acquisition group %d: a dynamic signal id is outside 0 to %" PRId64 "; it reads %g.", g + 1,
             limit - 1, gDummy);
}

void StopGroup(int32_t g, AcqGroupState* s) {
    ERR("Acquisition group %d error: stopped", g + 1);
    s->active = 0;
}

// Stores one sample of V values from src, repeat-factor times.
void StoreSample(AcqGroupState* s, const double* src) {
    uint8_t* ring = Ring(s);
    const int32_t V = s->valuesPerSample;
    const int32_t total = V * s->samples;
    bool overwrote = false;
    for (int32_t r = 0; r < s->repeatFactor; ++r) {
        for (int32_t i = 0; i < V; ++i) {
            s->value2[i] = RingGet(ring, s->writeIndex);
            RingPut(ring, s->writeIndex, src[i]);
            s->writeIndex = (s->writeIndex + 1) % total;
            if (s->storedValues < total) {
                s->storedValues++;
            } else {
                s->readIndex = (s->readIndex + 1) % total;
                s->overwritten = 1;
                overwrote = true;
            }
        }
    }
    if (overwrote && !s->toFile) {
        uint8_t* f = FrameAt(s);
        XeloPutF64(f, 10, XeloGetF64(f, 10) + double(s->decimation) * s->appliedRepeatFactor);
    }
    s->full = s->storedValues >= total ? 1 : 0;
    const int32_t chunk = V * (s->lowWater > 0 ? s->lowWater : 1);
    s->chunksReady = s->storedValues / chunk - s->chunksPosted + ((s->full && s->storedValues % chunk) ? 1 : 0);
}

void WriteHeader(AcqGroupState* s) {
    uint8_t* f = FrameAt(s);
    XeloPutI32(f, 0, s->decimation);
    XeloPutI16(f, 4, int16_t(s->fixedCount));
    XeloPutI16(f, 6, int16_t(s->pairCount > 0 ? s->dynCount : 0));
    XeloPutI16(f, 8, int16_t(s->pairCount));
    XeloPutF64(f, 10, double(s->appliedRepeatFactor) * XeloAcqData.pass);
    XeloPutI32(f, 18, kFrameOffset + kHeader);
    XeloPutI32(f, 22, kFrameOffset + kHeader + 8 * s->pairCount);
    if (s->pairCount > 0 && s->pairs) memcpy(f + kHeader, s->pairs, size_t(s->pairCount) * 8);
}

}  // namespace

int acq_one_data(AcqData* acq, AcqGroupState* s, int32_t g, int32_t* error) {
    (void)acq;
    *error = 0;
    if (s->fixedCount + s->dynCount == 0 && s->heldSamples == 0)
        WARN("Please report acquisition warning 1 for group %d", g + 1);
    if (s->heldSamples == 0) {
        s->decimationCount -= 1.0;
        if (s->decimationCount > 0.0) {
            AdvanceSync(s);
            return 0;
        }
    }
    if (s->heldSamples > 2) {
        ERR("Frame data error.");
        s->heldSamples = 2;
    }
    const int32_t V = s->valuesPerSample;
    const int32_t total = V * s->samples;
    const int32_t frameLength = s->reg.control->frame[s->bufferIndex].frameLength;
    // the sample is copied to the scratch half of value buffer 1: storing
    // rewrites value buffer 2
    double* scratch = s->value1 + s->valueRoom;
    for (;;) {
        const bool held = s->heldSamples > 0;
        if (held && s->storedValues >= total) return 0;  // a held sample is not inserted into a full ring
        // the ring must lie inside the frame
        const int64_t lastAt = s->toFile ? int64_t(8) * (s->writeIndex - 1)
                                         : int64_t(kHeader) + 8 * s->pairCount + 8 * int64_t(s->writeIndex - 1);
        if (frameLength <= lastAt || total <= 0 || V > s->valueRoom) {
            StopGroup(g, s);
            *error = 1;
            return 0;
        }
        if (s->storedValues == 0 && !s->toFile && !s->overwritten) {
            WriteHeader(s);
            s->syncCounter = 0;
        }
        if (held) {
            memcpy(scratch, s->heldSamples == 2 ? s->value2 : s->value1, size_t(V) * 8);
        } else {
            LiveValues(s, scratch);
        }
        StoreSample(s, scratch);
        AdvanceSync(s);
        if (!held) break;
        if (--s->heldSamples == 0) break;
    }
    s->decimationCount = s->decimation;
    return 0;
}

int update_param(int32_t g, int realStep) {
    (void)realStep;
    AcqData* a = &XeloAcqData;
    AcqGroupState* s = &a->group[g];
    AcqGroupParams* p = &a->params[g];
    s->paramsValid = 0;
    INFO(3, "ACQ GROUP %d: UPDATING PARAMETER AT PASS %f ....\n", g + 1, Pass());
    // 2. repeat factor and synchronisation decimation: before the first step only
    if (a->pass == 0.0 && s->appliedRepeatFactor == 1) {
        if (p->repeatFactor < 1) {
            ERR("Group %d: received invalid repeat factor (%d).", g + 1, p->repeatFactor);
            ERR("Group %d: this acquisition group may be lost if running in multirate mode.", g + 1);
            p->repeatFactor = 1;
        }
        s->repeatFactor = s->appliedRepeatFactor = p->repeatFactor;
        if (p->syncDecimation < 1) {
            ERR("Group %d: ignoring invalid acq. sync. decimation (%d).", g + 1, p->syncDecimation);
            ERR("Group %d: this acquisition group may be lost if running in multirate mode.", g + 1);
            p->syncDecimation = s->syncDecimation;
        } else {
            s->syncDecimation = p->syncDecimation;
        }
        INFO(3, "Group %d: repeat factor = %d (%d), status decimation = %d", g + 1, s->repeatFactor,
             s->appliedRepeatFactor, s->syncDecimation);
    }
    // 3. a new decimation
    if (p->decimationChanged) {
        p->decimationChanged = 0;
        int32_t decimation;
        if (p->decimation < 2) {
            p->repeatFactor = s->repeatFactor = s->appliedRepeatFactor;
            decimation = p->decimation;
        } else {
            decimation = int32_t(uint32_t(p->decimation) / uint32_t(s->appliedRepeatFactor));
            p->repeatFactor = s->repeatFactor = 1;
        }
        if (decimation < 1) {
            ERR("Group %d: received invalid decimation (%d). It has been set to 1.", g + 1, p->decimation);
            decimation = 1;
            p->decimation = 1;
        }
        s->decimation = decimation;
        DropHeld(s);
    }
    // 4. dynamic signals
    const int32_t maxDyn = MaxDyn(g);
    if (p->dynCount <= 0 || maxDyn == 0) {
        if (s->fixedCount == 0 && maxDyn > 0) {
            s->dynCount = 1;
            s->dynIds[0] = -1;
            s->signals[0] = &gDummy;
        } else {
            s->dynCount = 0;
        }
    } else {
        const int32_t n = p->dynCount < maxDyn ? p->dynCount : maxDyn;
        if (n != s->dynCount || memcmp(s->dynIds, p->dynIds, size_t(n) * 4) != 0) {
            memcpy(s->dynIds, p->dynIds, size_t(n) * 4);
            s->dynCount = n;
            ResolveDynamic(g, s);
        }
    }
    // 5. pairs
    const int32_t m = p->pairCount < 0 ? 0 : (p->pairCount < maxDyn ? p->pairCount : maxDyn);
    if (m != s->pairCount || (m > 0 && memcmp(s->pairs, p->pairs, size_t(m) * 8) != 0)) {
        if (m > 0) memcpy(s->pairs, p->pairs, size_t(m) * 8);
        s->pairCount = m;
    }
    // 6. to file
    if (p->toFile == s->toFile) {
        if (s->toFile && p->samples != s->samples && s->acquiring) {
            WARN("Aquisition group %d : cannot change number of samples when writing to file.", g + 1);
            p->samples = s->samples;
        }
    } else {
        s->toFile = p->toFile;
        memcpy(s->filePath, p->filePath, sizeof s->filePath);
        s->filePath[sizeof s->filePath - 1] = '\0';
        memcpy(s->varName, p->varName, sizeof s->varName);
        s->varName[sizeof s->varName - 1] = '\0';
        s->fileOpenRequest = 1;
        const size_t nameLength = strlen(s->varName);
        if (int64_t(nameLength) + kMatHeaderExtra >= CS_FRAME_PREFIX_POSITION || nameLength > XELO_ACQ_MAT_NAME_MAX) {
            char shown[sizeof s->varName];
            ERR("Aquisition group %d : variable name is too long (%s).", g + 1,
                XeloShownText(s->varName, shown, sizeof shown));
            return -1;
        }
        if (s->fileState == 5) s->fileState = 0;
        if (s->frameState == 1 && WaitingFileFrames(s) == 0) CS_ReleaseBuffer(s->reg.frameBuffer[s->bufferIndex]);
        s->frameState = 0;
        s->wrapped = 0;
    }
    // 7. continuous
    if (p->continuous != s->continuous) {
        s->continuous = p->continuous;
        s->armed = s->continuous ? 1 : 0;
        p->modeCommand = s->continuous ? 0 : 3;
        if (!s->toFile && !IsFileGroup(g) && s->frameState == 1) s->frameState = 3;
    }
    // 8. buffer count
    ClientControlBlock* b = s->reg.control;
    const int32_t count = (!IsFileGroup(g) && s->continuous && !s->toFile) ? 2 : 1;
    const int64_t usable = s->dataSize / count - kFrameOffset;
    for (int k = 0; k < CS_MAX_FRAME_RECORDS; ++k) b->frame[k].usableSize = int32_t(usable);
    if (count != s->reg.frameCount) {
        if (count > 1)
            for (int k = 1; k < count; ++k) {
                memset(s->reg.frameBuffer[k], 0, CS_DATA_PREFIX_SIZE + 1);
                SetCounts(Prefix(s, k), 1, 0);
            }
        s->reg.frameCount = count;
    }
    // 9. samples
    const int32_t V = s->dynCount + s->fixedCount + (s->toFile ? 1 : 0);
    if (p->samples < 1) {
        ERR("Aquisition group %d : Invalid number of samples (%d)", g + 1, p->samples);
        return -1;
    }
    if (V > 0) {
        const int64_t fit = (usable - kHeader - 8 * int64_t(s->pairCount)) / (8 * int64_t(V));
        if (p->samples > fit) {
            WARN("Aquisition group %d : the number of samples (%d) has been set to %d because it does not fit in "
                 "buffer",
                 g + 1, p->samples, int(fit < 0 ? 0 : fit));
            if (fit < 1) {
                ERR("Aquisition group %d : Invalid number of samples (%d)", g + 1, int(fit < 0 ? 0 : fit));
                return -1;
            }
            p->samples = int32_t(fit);
        }
    }
    s->samples = p->samples;
    // 10. low-water mark
    if (p->lowWater < 1) {
        ERR("Aquisition group %d : Invalid low water mark (%d samples)", g + 1, p->lowWater);
        return -1;
    }
    s->lowWater = (p->lowWater > s->samples || s->toFile) ? s->samples : p->lowWater;
    s->savedLowWater = s->lowWater;
    // 11. the file data area
    if (s->toFile) {
        const int64_t chunk = int64_t(V) * s->lowWater * 8;
        int64_t area = chunk > 0 ? (usable / chunk) * chunk : -1;
        while (area > 0 && usable - area < 4 * (area / chunk)) area -= chunk;
        if (area <= 0 || chunk <= 0) {
            ERR("Aquisition group %d : Write to file error. (%d, %d).", g + 1, int(usable), int(chunk));
            return -1;
        }
        for (int k = 0; k < CS_MAX_FRAME_RECORDS; ++k) b->frame[k].fileDataArea = int32_t(area);
    }
    // 12. pre-trigger
    if (s->requestedTriggerOffset < 0) {
        const int32_t current = -s->triggerOffset, requested = -s->requestedTriggerOffset;
        if (current > s->samples) {
            s->triggerOffset = -s->samples;
            WARN("Group %d: Setting negative trigger offset to %d.", g + 1, s->triggerOffset);
            WARN("CAUSE: Specified negative trigger offset (%d) for group %d is", s->requestedTriggerOffset, g + 1);
            WARN("    greater than the number of samples per signal (%d)\n", s->samples);
        } else if (current < s->samples && current < requested) {
            s->triggerOffset = -(requested < s->samples ? requested : s->samples);
            NOTE("Group %d: Number of samples per signal has changed.", g + 1);
            NOTE("    Adjusting negative trigger offset to %d.\n", s->triggerOffset);
        }
    }
    // 13. frame delay, mode command
    s->frameDelay = p->frameDelay;
    if (p->modeCommand == 2 || p->modeCommand == 3)
        s->armed = 1;
    else if (p->modeCommand == 1)
        s->armed = 0;
    p->modeCommand = 0;
    s->frameDelayCount = 0;
    s->frameInitialised = 0;
    if (statusProbe == 2) {
        INFO(2, "Probe cmd has been applied at pass %f.", Pass());
        statusProbe = 0;
    }
    // 14.
    s->valuesPerSample = V;
    s->paramsValid = 1;
    return 0;
}

namespace {

// Clears the frame counters and sets the frame up in the current buffer.
// False when it cannot be (a file group whose file is not open, or a frame
// that does not fit its buffer).
bool InitFrame(int32_t g, AcqGroupState* s) {
    ClientControlBlock* b = s->reg.control;
    ClientFrameRecord* fr = &b->frame[s->bufferIndex];
    const int64_t V = s->valuesPerSample, N = s->samples;
    int64_t length;
    if (!s->toFile) {
        if (IsFileGroup(g)) return false;  // a write-to-file group with its file closed stays idle
        length = kHeader + 8 * int64_t(s->pairCount) + 8 * V * N;
        if (kFrameOffset + length > CS_FrameBufferRoom(s->reg.mainMemory, s->reg.targetClient, s->bufferIndex)) {
            StopGroup(g, s);
            return false;
        }
        fr->mode = CS_MODE_SEND;
        b->continuous = s->continuous;
        fr->frameLength = int32_t(length);
        s->lowWater = s->savedLowWater;
    } else {
        if (s->fileState != 2) return false;
        length = 8 * V * N;
        if (length <= 0 || length > fr->fileDataArea) {
            StopGroup(g, s);
            return false;
        }
        fr->mode = CS_MODE_MAT_FRAME;
        b->continuous = 0;
        fr->frameLength = int32_t(length);
        s->framesPerBuffer = int32_t(fr->fileDataArea / length);
    }
    s->writeIndex = s->storedValues = s->readIndex = s->chunksReady = s->chunksPosted = 0;
    s->full = s->sent = s->preTriggerTrimmed = s->overwritten = 0;
    fr->chunkBytes = int32_t(V * s->lowWater * 8);
    s->frameDelayCount = s->frameDelay;
    s->decimationCount = 1.0;
    s->postTriggerCount = s->triggerOffset > 0 ? s->triggerOffset : 0;
    s->frameInitialised = 1;
    return true;
}

// The trigger's test on this pass: true when it fires.
bool TriggerFires(AcqGroupState* s) {
    if (s->triggerSignal == nullptr || *s->triggerSignal == nullptr || s->triggerLevel == nullptr ||
        *s->triggerLevel == nullptr)
        return false;
    const double current = **s->triggerSignal, level = **s->triggerLevel;
    const double previous = XeloAcqData.pass == 0.0 ? current : s->previousTrigger;
    // every comparison with a NaN is false
    switch (s->triggerType) {
        case 0: return (previous < level && level <= current) || (current <= level && level < previous);
        case 1: return previous < level && level <= current;
        case 2: return current <= level && level < previous;
        case 3: return current >= level;
        case 4: return current <= level;
        default: return false;
    }
}

bool StoreCurrent(int32_t g, AcqGroupState* s) {
    int32_t error = 0;
    acq_one_data(&XeloAcqData, s, g, &error);
    return error == 0 && s->active;
}

bool StoreHeld(int32_t g, AcqGroupState* s) {
    if (s->heldSamples <= 0) return true;
    if (s->heldSamples > s->samples) s->heldSamples = s->samples;
    return StoreCurrent(g, s);
}

// True when a buffer's file handle names no file: none was opened, or the
// send side ended it after a failure (it then closed it, kept what was whole or
// removed it, and reported it).
bool NoFile(uint32_t handle) { return handle == 0 || handle == XELO_FILE_HANDLE_FAILED; }

// The file state after an open (3) or close (1) whose buffer came back with
// handle. A failed open is reported and counts as open: the pass's file
// check then ends it as a close would (FailedFileEnds). A close is done when
// no file is left, also one that failed before or at its close.
int32_t FileOperationDone(int32_t state, uint32_t handle) {
    if (state == 3) {
        if (NoFile(handle)) ERR("FILE_ERROR detected fp=%d, fileState=%d \n", int(handle), 5);
        return 2;
    }
    if (state == 1) return NoFile(handle) ? 0 : 5;
    return 5;
}

// Takes the current buffer after its release and completes the file
// operation in progress.
void FinishFileOperation(AcqGroupState* s) {
    s->waiting = 1;
    ClientDataPrefix* prefix = Prefix(s, s->bufferIndex);
    if (!BufferFree(prefix)) return;
    TakeBuffer(prefix);
    s->fileState = FileOperationDone(s->fileState, prefix->fileHandle);
    s->waiting = 0;
}

// True when the pending parameters turn file logging on or off while the
// last such change (an open or close) is still asked for or under way: they
// wait for it, so that an "on" that follows an "off" opens its file only once
// the last one is closed.
bool FileChangeWaits(int32_t g, const AcqGroupState* s) {
    return XeloAcqData.params[g].toFile != s->toFile &&
           (s->fileOpenRequest || s->fileState == 3 || s->fileState == 1);
}

// A group logging to a file whose open was refused or failed, or whose
// write failed (the send side then closed the file, kept its whole columns or
// removed it, and told the host): file logging ends as the host's "off"
// would end it, so that the group goes back to what it did before and its
// next file is opened as the first was. A request for another file that came
// meanwhile is opened once the failed file is closed.
void FailedFileEnds(int32_t g, AcqGroupState* s) {
    AcqGroupParams* p = &XeloAcqData.params[g];
    if (!s->toFile || (s->fileState != 2 && s->fileState != 4)) return;
    if (!p->toFile || p->fileCommand != 0) return;  // its end is under way
    const uint32_t handle =
        std::atomic_ref<uint32_t>(Prefix(s, s->bufferIndex)->fileHandle).load(std::memory_order_acquire);
    if (!NoFile(handle)) return;
    char shown[sizeof s->filePath];
    if (!s->fileFailed)
        NOTE("Data logging to file for group %d stopped: its file (%s) failed", g + 1,
             XeloShownText(s->filePath, shown, sizeof shown));
    s->fileFailed = 1;
    if (p->toFile && strncmp(p->filePath, s->filePath, sizeof p->filePath) != 0) {
        p->fileCommand = 1;
    } else {
        p->toFile = 0;
        if (p->changed == 0) p->changed = 1;
    }
}

void BufferTaken(AcqGroupState* s) {
    s->frameInitialised = 0;
    if (s->reg.frameCount == s->reg.control->frameCount) {
        ClearCounts(s, Prefix(s, s->bufferIndex));
        s->frameState = 1;
        s->syncCounter = 0;
    } else {
        s->frameState = 3;
    }
}

// Says how many steps a file group could not log while its writer had no
// room for them, once the group logs again (or its file closes).
void ReportStepsLost(int32_t g, AcqGroupState* s) {
    if (s->stepsLost == 0) return;
    WARN("Data logging to file for group %d: %d steps not logged (from time %g s): the file's writer had no room "
         "for them",
         g + 1, s->stepsLost, s->lostFrom);
    s->stepsLost = 0;
}

void StateWaitBuffer(int32_t g, AcqGroupState* s) {
    if (s->fileState == 4 && !s->fileOpenRequest) {
        // The file's frames fill its room: this step is lost. The group goes
        // on as soon as the writer has written the frame where its next one
        // goes, the buffer kept as it is (its counts tell the frames still
        // to write).
        if (s->stepsLost++ == 0) s->lostFrom = XeloAcqData.time;
        if (FileFramesInFlight(s) >= s->framesPerBuffer) {
            DropHeld(s);
            return;
        }
        s->fileState = 2;
        ReportStepsLost(g, s);
        s->frameInitialised = 0;
        s->frameState = 1;
        s->syncCounter = 0;
        return;
    }
    if (s->frameDelayCount-- >= 1) return;
    if (s->fileState == 5) return;
    if (s->fileState == 3 || s->fileState == 1) {
        FinishFileOperation(s);
        if (s->waiting) return;
        BufferTaken(s);  // the group holds the buffer, also in a failed state
        return;
    }
    ClientControlBlock* b = s->reg.control;
    // A change of the buffer count waits for a buffer both counts have (the
    // first, when going down to one).
    int32_t count = b->frameCount < s->reg.frameCount ? b->frameCount : s->reg.frameCount;
    if (count < 1) count = 1;
    const int32_t from = s->bufferIndex < count ? s->bufferIndex : 0;
    if (WaitingFileFrames(s) == 0) {
        for (int32_t i = 0; i < count; ++i) {
            const int32_t k = (from + i) % count;
            ClientDataPrefix* prefix = Prefix(s, k);
            if (!BufferFree(prefix)) continue;
            TakeBuffer(prefix);
            s->bufferIndex = uint16_t(k);
            if (s->fileOpenRequest) {
                XeloAcq_OpenCloseFile(g, 0);
                return;
            }
            if (s->fileState == 4) s->fileState = 2;
            BufferTaken(s);
            return;
        }
    }
    DropHeld(s);
}

void StateCountChanged(AcqGroupState* s) {
    ClientControlBlock* b = s->reg.control;
    if (s->reg.frameCount == 1) {
        ClientDataPrefix* first = Prefix(s, 0);
        if (s->bufferIndex != 0) {
            if (!BufferFree(first)) {
                DropHeld(s);
                return;
            }
            TakeBuffer(first);
        }
        ClearCounts(s, first);
        s->bufferIndex = 0;
        b->frameCount = 1;
    } else {
        b->frameCount = s->reg.frameCount;
        for (int k = 0; k < s->reg.frameCount; ++k) SetCounts(Prefix(s, k), k == s->bufferIndex ? 0 : 1, 0);
        s->fileFramesPosted = 0;
    }
    b->currentFrame = s->bufferIndex;
    s->frameState = 1;
    s->syncCounter = 0;
}

void Arm(AcqGroupState* s, SubsysStatus* own, int32_t g) {
    s->waiting = 0;
    s->started = 0;
    s->armed = s->continuous;
    RaiseNibble(own, g, kActive);
    if (s->fixedCount + s->dynCount > 0) s->frameState = 2;
    s->syncCounter = 0;
}

// State 1: returns true when the group entered state 2 on this pass.
bool StateArmed(int32_t g, AcqGroupState* s, SubsysStatus* own) {
    const bool sync = SyncPoint(s);
    if (!s->started) {
        if (sync && (!(Merged(g) & kActive) || !s->shared)) {
            if (s->hasTrigger && s->triggerOutput) *s->triggerOutput = 0.0;
            s->started = 1;
            s->frameInitialised = 0;
            s->waiting = 0;
        } else {
            s->waiting = 1;
            DropHeld(s);
            AdvanceSync(s);
        }
        LowerNibble(own, g, kActive);
        if (!s->started) return false;
    }
    if (s->fileState == 5) return false;
    if (sync) {
        if (!s->frameInitialised && !InitFrame(g, s)) return false;
        if (!StoreHeld(g, s)) return false;
    }
    if (!s->frameInitialised) return false;
    bool test = true;
    if (sync) {
        const uint32_t merged = Merged(g);
        test = (merged & kTrigger) && (!(merged & kActive) || !s->shared);
    }
    bool arm = !test;
    if (test && s->hasTrigger) {
        const int32_t V = s->valuesPerSample > 0 ? s->valuesPerSample : 1;
        const int32_t history = s->storedValues / V / (s->repeatFactor > 0 ? s->repeatFactor : 1);
        if (s->triggerOffset >= 0 || history >= -s->triggerOffset) {
            if (TriggerFires(s)) {
                if (s->triggerOutput) *s->triggerOutput = 1.0;
                if (!s->shared)
                    arm = true;
                else
                    RaiseNibble(own, g, kActive);
            }
        }
    }
    bool entered = false;
    if (arm && s->armed == 1) {
        Arm(s, own, g);
        entered = s->frameState == 2;
    } else if (sync && s->triggerOffset < 0) {
        if (!StoreCurrent(g, s)) return false;
    }
    s->acquiring = 1;
    return entered;
}

// The window of a pre-trigger frame, on its first collecting pass.
bool PreTriggerWindow(int32_t g, AcqGroupState* s) {
    s->preTriggerTrimmed = 1;
    const int32_t V = s->valuesPerSample;
    const int32_t repeat = s->repeatFactor > 0 ? s->repeatFactor : 1;
    const int32_t total = V * s->samples;
    const int32_t wanted = -s->triggerOffset;
    int32_t k = s->storedValues / V / repeat;
    int32_t h = k;
    if (s->shared) {
        if (s->overwritten && k - 2 < wanted && !s->toFile) {
            // one sample back: restore what the last sample overwrote
            uint8_t* ring = Ring(s);
            const int32_t span = V * repeat;
            int32_t at = (s->writeIndex - span + total) % total;
            for (int32_t i = 0; i < span; ++i) {
                const int32_t pos = (at + i) % total;
                const double newer = RingGet(ring, pos);
                RingPut(ring, pos, s->value2[i % V]);
                s->value2[i % V] = newer;
            }
            s->writeIndex = at;
            s->readIndex = (s->readIndex - span + total) % total;
            uint8_t* f = FrameAt(s);
            XeloPutF64(f, 10, XeloGetF64(f, 10) - double(s->decimation) * s->appliedRepeatFactor);
            s->heldSamples++;
        } else {
            h = k - 2;
        }
    }
    if (h > wanted) {
        const int32_t trim = h - wanted;
        s->readIndex = (s->readIndex + trim * V * repeat) % total;
        s->storedValues -= trim * V * repeat;
        if (!s->toFile) {
            uint8_t* f = FrameAt(s);
            XeloPutF64(f, 10, XeloGetF64(f, 10) + double(trim) * s->decimation * s->appliedRepeatFactor);
        }
        s->chunksReady = 0;
        s->full = 0;
        if (!StoreHeld(g, s)) return false;
    } else if (h < wanted) {
        ERR("Trigger group %d : Not all data were available. Stopped.", g + 1);
        s->active = 0;
        return false;
    } else if (s->storedValues >= total) {
        HoldCurrent(s);
    }
    return true;
}

void SendHostFrame(int32_t g, AcqGroupState* s) {
    ClientControlBlock* b = s->reg.control;
    ClientFrameRecord* fr = &b->frame[s->bufferIndex];
    fr->chunkBytes = s->valuesPerSample * s->samples * 8;
    s->chunksReady = 1;
    LowerNibble(ProbeStatus, g, kConsoleReady);
    LowerNibble(&StatusLocal, g, kConsoleReady);
    s->sent = 1;
    INFO(1, "Group %d: Sending request, frame %d", g + 1, int(s->bufferIndex));
    fr->readOffset = s->readIndex * 8;
    b->currentFrame = s->bufferIndex;
    CS_PostFrameRequest(&s->reg, s->bufferIndex);
}

void StateCollecting(int32_t g, AcqGroupState* s, SubsysStatus* own) {
    AcqGroupParams* p = &XeloAcqData.params[g];
    RaiseNibble(own, g, kActive);
    if (s->postTriggerCount > 0) {
        s->postTriggerCount--;
        return;
    }
    if (!s->preTriggerTrimmed && s->triggerOffset < 0 && (Merged(g) & kTrigger) && s->hasTrigger) {
        if (!PreTriggerWindow(g, s)) return;
    }
    if (!StoreCurrent(g, s)) return;
    if (!s->full) return;
    ClientControlBlock* b = s->reg.control;
    ClientFrameRecord* fr = &b->frame[s->bufferIndex];
    if (!s->toFile) {
        if (s->syncCounter != 0) return;
        const uint32_t merged = Merged(g);
        if (merged & kConsoleReady) {
            SendHostFrame(g, s);
            s->frameState = 0;
        } else if (merged & kTrigger) {
            s->frameState = 1;
            s->syncCounter = 0;
            return;
        } else if (p->changed == 1 && p->toFile) {
            s->frameState = 1;
            s->syncCounter = 0;
            p->changed = 0;
            if (update_param(g, 1) != 0) {
                ERR("Acquisition group %d : update parameter error. This group has been disabled", g + 1);
                s->active = 0;
            }
            return;
        } else {
            return;  // the full ring rolls until the console is ready
        }
    } else {
        if (s->fileLimit > 0 && int64_t(s->bytesWritten) + fr->frameLength > s->fileLimit) {
            NOTE("Write to file, group %d: specified limit (%d) reached. Closing file.", g + 1, s->fileLimit);
            p->fileCommand = 2;
            s->frameState = 0;
            if (WaitingFileFrames(s) == 0) CS_ReleaseBuffer(s->reg.frameBuffer[s->bufferIndex]);
            return;
        }
        uint8_t* table = FrameAt(s) + fr->fileDataArea + 4 * int64_t(s->fileFrameCount);
        XeloPutI32(table, 0, s->readIndex * 8);
        s->bytesWritten += fr->frameLength;
        CS_AddWaiting(b, 1);
        b->currentFrame = s->bufferIndex;
        if (CS_PostFrameRequest(&s->reg, s->bufferIndex) != 0)
            CS_AddWaiting(b, -1);  // given back: its buffer is released without a write
        s->fileFramesPosted++;
        s->sent = s->full;
        b->writePosition += fr->frameLength;
        s->fileFrameCount++;
        if (fr->fileDataArea - b->writePosition < fr->frameLength) {
            b->writePosition = 0;
            s->fileFrameCount = 0;
            s->wrapped = 1;
        }
        // The next frame goes where the frame framesPerBuffer before it
        // lies: it waits until that one is written. (Counting one take of
        // the buffer per frame once the room has turned lost a step at
        // every frame after a wait, since the wait's end cleared the counts
        // the frames before it had left.)
        if (FileFramesInFlight(s) >= s->framesPerBuffer) {
            s->fileState = 4;
            s->frameState = 0;
        } else {
            s->frameState = 1;
        }
        s->syncCounter = 0;
        s->frameInitialised = 0;
    }
    if (!s->shared && (s->toFile || s->continuous)) LowerNibble(own, g, kActive);
}

void RunFrame(int32_t g, AcqGroupState* s) {
    SubsysStatus* own = pStatusAcqSync;
    switch (s->frameState) {
        case 0: StateWaitBuffer(g, s); break;
        case 3: StateCountChanged(s); break;
        case 1:
            if (StateArmed(g, s, own)) StateCollecting(g, s, own);
            break;
        case 2: StateCollecting(g, s, own); break;
        default: break;
    }
}

void FileCommand(int32_t g) {
    AcqGroupState* s = &XeloAcqData.group[g];
    AcqGroupParams* p = &XeloAcqData.params[g];
    if (p->fileCommand == 1) {
        if (s->fileState == 0 && !s->toFile) {
            if (!p->toFile) p->changed = 1;
            p->toFile = 1;
            p->fileCommand = 0;
        } else if (p->toFile) {
            p->toFile = 0;
            p->changed = 1;
        }
    } else if (p->fileCommand == 2) {
        if (p->toFile) {
            p->toFile = 0;
            p->changed = 1;
        }
        p->fileCommand = 0;
    }
}

void ProbeRelease(int32_t g) {
    AcqGroupState* s = &XeloAcqData.group[g];
    AcqGroupParams* p = &XeloAcqData.params[g];
    if (!(StatusLocal.word[0] & XELO_STATUS_FORWARDED_BIT)) {
        if (SyncPoint(s) && XeloStatusProbe(&StatusLocal) == XELO_HS_APPLY && XeloProbeCtrl_Group() == g) {
            if (p->syncPending > 0) {
                p->syncPending--;
                p->changed = 1;
                XeloStatusSetProbe(ProbeStatus, XELO_HS_APPLIED);
                INFO(3, "Probe cmd (%d) group %d: ok to apply at pass %f", int(probe.command.header.code), g + 1,
                     Pass());
            } else {
                XeloStatusSetProbe(ProbeStatus, XELO_HS_IDLE);
            }
        } else if (p->changed == 2) {
            p->changed = 1;
            INFO(2, "Delayed probe cmd group %d: ok to apply at pass %f\n", g + 1, Pass());
        }
    } else if (p->changed == 1 && p->syncPending > 0) {
        p->changed = 2;
        INFO(2, "Application of previous probe cmd delayed (group %d, pass %f) ...", g + 1, Pass());
    }
}

}  // namespace

int XeloAcq_Data(SimStruct* model, int realStep) {
    AcqData* a = &XeloAcqData;
    if (!a->initialised) return 0;
    if (realStep) {
        XeloMonitoring_LogStart(MON_DATA_ACQUISITION);
        if (timing_outp) out8(kParallelPort, 0);
    }
    // 2. triggers of groups that send nothing
    if (a->pass == 0.0 && !a->triggerCheckDone) {
        for (int32_t g = 0; g < XELO_ACQ_NB_GROUPS; ++g) {
            AcqGroupState* s = &a->group[g];
            if (!s->hasTrigger || s->active) continue;
            WARN("This subsystem has registered a trigger for acquisition");
            NOTE("group %d but does not send any signal for this group.", g + 1);
            NOTE("This trigger will be disabled!\n");
            s->hasTrigger = 0;
            s->triggerSignal = s->triggerLevel = nullptr;
            s->triggerOutput = nullptr;
        }
        a->triggerCheckDone = 1;
    }
    // 3. the registered groups, in order
    for (int i = 0; i < a->registeredCount; ++i) {
        const int32_t g = a->registered[i];
        AcqGroupState* s = &a->group[g];
        AcqGroupParams* p = &a->params[g];
        if (!s->active || !HasBuffers(s)) continue;  // a group without buffers stays idle
        FailedFileEnds(g, s);
        if (IsFileGroup(g) || p->fileCommand != 0) FileCommand(g);
        ProbeRelease(g);
        if ((s->frameState == 0 || s->frameState == 1) && p->changed == 1 && !s->waiting && !FileChangeWaits(g, s)) {
            p->changed = 0;
            if (update_param(g, realStep) != 0) {
                ERR("Acquisition group %d : update parameter error. This group has been disabled", g + 1);
                s->active = 0;
                continue;
            }
        }
        if (!realStep) continue;
        if (s->paramsValid) RunFrame(g, s);
        if (s->hasTrigger && s->triggerSignal && *s->triggerSignal) s->previousTrigger = **s->triggerSignal;
    }
    // 4. a probe command for a group that is not active here
    if (XeloMaster && XeloStatusProbe(&StatusLocal) == XELO_HS_APPLY) {
        const int32_t g = XeloProbeCtrl_Group();
        if (!ValidIndex(g) || !a->group[g].active || !HasBuffers(&a->group[g])) {
            XeloStatusSetProbe(ProbeStatus, XELO_HS_APPLIED);
            INFO(3, "Probe cmd (%d) group %d: forcing master status to CHANGED at pass %f",
                 int(probe.command.header.code), g + 1, Pass());
        }
    }
    // 5.
    ProbeStatus->word[0] &= ~uint32_t(XELO_STATUS_FORWARDED_BIT);
    // 6. the request word
    if (!(XeloMaster && sendStateFirst && nbSubSys > 1)) {
        for (uint32_t k = XELO_STATUS_ACQ_FIRST_WORD; k <= XELO_STATUS_ACQ_LAST_WORD; ++k)
            StatusRequest.word[k] = (StatusLocal.word[k] & XELO_STATUS_ACQ_OWN_BITS) |
                                    (pStatusAcqSync->word[k] & XELO_STATUS_ACQ_SHARED_BITS);
        const uint32_t bits = 0x7u << 9;
        StatusRequest.word[0] = (StatusRequest.word[0] & ~bits) | (StatusLocal.word[0] & bits);
    }
    // 7.
    if (realStep) {
        a->pass += FWrate;
        if (model && model->mdlInfo && model->mdlInfo->t) a->time = ssGetT(model) + model->mdlInfo->fixedStepSize;
        if (timing_outp) out8(kParallelPort, 0);
        XeloMonitoring_LogStop(MON_DATA_ACQUISITION);
    }
    return 0;
}

int XeloAcq_OpenCloseFile(int32_t index, int32_t wait) {
    AcqData* a = &XeloAcqData;
    for (int32_t g = 0; g < XELO_ACQ_NB_GROUPS; ++g) {
        if (index != -1 && g != index) continue;
        AcqGroupState* s = &a->group[g];
        AcqGroupParams* p = &a->params[g];
        if (!s->active || !HasBuffers(s)) continue;
        // 1.
        if (wait && (s->frameState == 0 || s->frameState == 1) && !s->waiting && !FileChangeWaits(g, s)) {
            p->changed = 0;
            if (update_param(g, 0) != 0) {
                ERR("Acquisition group %d : update parameter error. This group has been disabled", g + 1);
                s->active = 0;
                continue;
            }
        }
        ClientControlBlock* b = s->reg.control;
        ClientFrameRecord* fr = &b->frame[s->bufferIndex];
        ClientDataPrefix* prefix = Prefix(s, s->bufferIndex);
        // 2.
        if (s->toFile && s->fileState == 0) {
            fr->mode = CS_MODE_MAT_OPEN;
            s->fileState = 3;
            s->fileFailed = 0;
            s->bytesWritten = int32_t(strlen(s->varName)) + kMatHeaderExtra;
            memcpy(prefix->filePath, s->filePath, sizeof prefix->filePath);
            memset(b->matName, 0, sizeof b->matName);
            memcpy(b->matName, s->varName, strnlen(s->varName, sizeof b->matName - 1));
            b->matRows = s->valuesPerSample;
            b->writePosition = 0;
            s->fileFrameCount = 0;
            s->wrapped = 0;
            INFO(2, "WriteFile Group %d: OPENING FILE", g + 1);
        } else if (!s->toFile && (s->fileState == 2 || s->fileState == 4)) {
            ReportStepsLost(g, s);
            fr->mode = CS_MODE_MAT_CLOSE;
            s->fileState = 1;
            INFO(2, "WriteFile Group %d: CLOSING FILE", g + 1);
        } else {
            if (index != -1) s->fileOpenRequest = 0;
            continue;
        }
        // 3.
        ClearCounts(s, prefix);
        b->currentFrame = s->bufferIndex;
        CS_PostFrameRequest(&s->reg, s->bufferIndex);
        // 4. the buffer comes back (released) when the engine has done the request
        if (wait) {
            const int r = XeloWaitForRequestDone(&prefix->releasedCount);
            s->fileState = r != 0 ? 5 : FileOperationDone(s->fileState, prefix->fileHandle);
            s->fileFramesPosted = Released(prefix);  // the request's own release is no frame
            s->frameState = s->reg.frameCount == b->frameCount ? 1 : 3;
            s->syncCounter = 0;
            s->frameInitialised = 0;
        } else {
            s->frameState = 0;
        }
        // 5.
        s->fileOpenRequest = 0;
    }
    return 0;
}

int XeloAcq_GroupUse(int32_t g) {
    const AcqData* a = &XeloAcqData;
    if (g < 0 || g > XELO_ACQ_MONITORING_INDEX) return XELO_ACQ_GROUP_UNREGISTERED;
    bool here = false;
    for (int i = 0; i < a->registeredCount && !here; ++i) here = a->registered[i] == g;
    if (!here) {
        if (nbSubSys > 1 && (!a->groupsExchanged || a->registeredElsewhere[g])) return XELO_ACQ_GROUP_ELSEWHERE;
        return XELO_ACQ_GROUP_UNREGISTERED;
    }
    const AcqGroupState* s = &a->group[g];
    if (!s->active) return XELO_ACQ_GROUP_DISABLED;
    if (!HasBuffers(s)) return XELO_ACQ_GROUP_NO_BUFFER;
    if (callAcq == 0) return XELO_ACQ_GROUP_NO_ACQ;
    return XELO_ACQ_GROUP_USABLE;
}

const char* XeloAcq_FileLoggedTo(int32_t g) {
    if (g < 0 || g > XELO_ACQ_MONITORING_INDEX) return nullptr;
    AcqGroupState* s = &XeloAcqData.group[g];
    const AcqGroupParams* p = &XeloAcqData.params[g];
    if (!p->toFile && p->fileCommand != 1) return nullptr;
    // A file whose open or write failed is being ended: the next may be asked for.
    if (s->toFile && HasBuffers(s) && strncmp(p->filePath, s->filePath, sizeof p->filePath) == 0) {
        ClientDataPrefix* prefix = Prefix(s, s->bufferIndex);
        const uint32_t handle = std::atomic_ref<uint32_t>(prefix->fileHandle).load(std::memory_order_acquire);
        if (NoFile(handle) &&
            (s->fileState == 2 || s->fileState == 4 || (s->fileState == 3 && BufferFree(prefix))))
            return nullptr;
    }
    return p->filePath;
}

const char* XeloAcq_GroupUseText(int use, int32_t g, char* out, size_t size) {
    if (out == nullptr || size == 0) return nullptr;
    switch (use) {
        case XELO_ACQ_GROUP_UNREGISTERED: snprintf(out, size, "no block of the model registered the group"); break;
        case XELO_ACQ_GROUP_DISABLED: snprintf(out, size, "the group was disabled by an error for this run"); break;
        case XELO_ACQ_GROUP_NO_BUFFER:
            // AcquisitionMemory lists groups by index: "AcquisitionMemory=0,100" gives group 1 100 samples
            snprintf(out, size,
                     "the group has no buffer: AcquisitionMemory gives it none (AcquisitionMemory=%d,<samples> "
                     "gives it one)",
                     int(g));
            break;
        case XELO_ACQ_GROUP_NO_ACQ:
            snprintf(out, size, "this subsystem runs no acquisition (NO_ACQ is set, or it is a QZR node)");
            break;
        default: return nullptr;
    }
    return out;
}
