// The snapshot service: the file image of the model's state (header written
// once at set-up, data part at every take) in buffer 0 of target client 3,
// written to file by the target-request engine; restore checks a whole file
// with a bounded cursor before it changes anything; feedback on buffer 1.

// One walk over the file's items serves four purposes: sizing the file,
// writing it from the live model, checking a file read from disk, and
// applying a checked file to the live model. Writer and reader therefore
// cannot disagree on the order or the size of an item.
#include "XeloRtSnapshot.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "XeloClientServer.h"
#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloHostSend.h"
#include "XeloNodeMap.h"
#include "XeloPrint.h"
#include "XeloRtShMem.h"
#include "XeloStatus.h"
#include "XeloSystemCtrl.h"
#include "XeloTargetRequest.h"
#include "plat/clock.h"
#include "simstruc.h"

#define TAG_FILE "XeloRtSnapshot"

// The model's vector sizes: weak, so that a program without a model (whose
// status code still names the feedback here) links; 0 when there is none.
extern int_T xeloSizeRTP __attribute__((weak));
extern int_T xeloSizeBlockIO __attribute__((weak));
extern int_T xeloSizeDwork __attribute__((weak));

int32_t statusSnapshot = 0;
int32_t snapshotPending[2] = {0, 0};
void* snapshotData = nullptr;
XeloSnapshotService snapshot;

namespace {

#define INFO XELO_INFO
#define WARN XELO_WARN
#define ERR XELO_ERR

constexpr int32_t kCommentField = int32_t(sizeof snapshot.comment);  // reserved in buffer 0
constexpr int32_t kPathField = int32_t(sizeof(ClientDataPrefix::filePath));
constexpr int32_t kHostPathField = XELO_SNAPSHOT_HOST_COMMENT_AT - XELO_SNAPSHOT_HOST_PATH_AT;
constexpr int32_t kFeedbackTextMax = XELO_SNAPSHOT_FEEDBACK_MAX - 36 - 1;  // 511 characters and a NUL
constexpr double kStepTolerance = 1e-6;

int32_t ModelSize(const int_T* size) { return size && *size > 0 ? *size : 0; }
const char* const kExcluded[] = {"VeRec", "VeSend", "VeSnapshot", "VeSimulationInfo", "VeSync",
                                 "VeWriteFile", "VeInterpol", "Read_Morvex", "Pause_Model"};

struct UserRegion {
    void* address;
    int32_t size;
    uint8_t* saved;
    char* name;
    UserRegion* next;
};

// The service's state beyond the naming record.
struct SnapshotState {
    SimStruct* model = nullptr;
    int32_t sizes[SS_SIZES_WORDS] = {};  // the shadow model's sizes record
    int32_t counts[4] = {};              // blocks, child S-functions, block outputs, block parameters
    double fixedStep = 0.0;
    int32_t sizeDwork = 0, sizeBlockIO = 0, sizeRTP = 0;
    uint16_t savedCount = 0;
    uint16_t* savedIndex = nullptr;
    UserRegion* head = nullptr;
    UserRegion* tail = nullptr;
    int32_t regionCount = 0;
    double restoredStep = 0.0, restoredStepSize = 0.0;
    ClientRegistration client{};
    bool registered = false;
    uint8_t result[296] = {};
    int32_t feedbackSent = 1;
    int32_t fileSize = 0;   // the largest file: header + data with the whole comment field
    int32_t dataStart = 0;  // where the data part begins in buffer 0's data area
    bool inFlight = false;  // buffer 0 posted and not yet taken back
    char date[32] = {};
};
SnapshotState gS;

void MemoryError(int line) { printf("XeloSnapshot, line:%d, memory allocation error\n", line); }

// Copies the texts a, b and c one after the other into dst (size bytes),
// cut to fit; false when cut.
bool Join(char* dst, size_t size, const char* a, const char* b = "", const char* c = "") {
    size_t at = 0;
    bool whole = true;
    for (const char* t : {a, b, c}) {
        const size_t n = strlen(t ? t : "");
        const size_t k = at + n < size ? n : size - 1 - at;
        if (k < n) whole = false;
        memcpy(dst + at, t, k);
        at += k;
    }
    dst[at] = 0;
    return whole;
}

// ---- The cursor over a file image ----

enum CursorMode { kSize, kWrite, kCheck, kApply };

struct Cursor {
    CursorMode mode;
    uint8_t* out;        // kWrite: the image
    const uint8_t* in;   // kCheck, kApply: the file
    int64_t pos;
    int64_t limit;       // bytes of the image (kWrite: room; kCheck/kApply: file length)
    const char* fault;   // the first fault found, null while none
    int64_t faultAt;
};

bool Fail(Cursor& c, const char* what) {
    if (!c.fault) {
        c.fault = what;
        c.faultAt = c.pos;
    }
    return false;
}

// n bytes of the live item at live: written, checked for room, or applied.
bool Raw(Cursor& c, void* live, int64_t n, const char* what = "data past the end of the file") {
    if (c.fault) return false;
    if (n <= 0) return true;
    if (c.mode != kSize && c.pos + n > c.limit) return Fail(c, what);
    if (c.mode == kWrite) memcpy(c.out + c.pos, live, size_t(n));
    if (c.mode == kApply && live) memcpy(live, c.in + c.pos, size_t(n));
    c.pos += n;
    return true;
}

int32_t Read32(const Cursor& c) {
    int32_t v;
    memcpy(&v, c.in + c.pos, 4);
    return v;
}

// A word the reader knows: written as v; a file must hold v.
bool Word(Cursor& c, int32_t v, const char* what) {
    if (c.fault) return false;
    if (c.mode != kSize && c.pos + 4 > c.limit) return Fail(c, "data past the end of the file");
    if (c.mode == kCheck && Read32(c) != v) return Fail(c, what);
    if (c.mode == kWrite) memcpy(c.out + c.pos, &v, 4);
    c.pos += 4;
    return true;
}

// A word the reader skips (no live counterpart to restore).
bool Skip32(Cursor& c, int32_t v) {
    int32_t tmp = v;
    return Raw(c, c.mode == kApply ? nullptr : &tmp, 4);
}

// The length of a NUL-ended text at the cursor, NUL included, at most max; -1 when none ends in time.
int64_t TextLength(const Cursor& c, int64_t max) {
    const int64_t room = c.limit - c.pos < max ? c.limit - c.pos : max;
    if (room <= 0) return -1;
    const void* nul = memchr(c.in + c.pos, 0, size_t(room));
    return nul ? static_cast<const uint8_t*>(nul) - (c.in + c.pos) + 1 : -1;
}

// A NUL-ended text: written from live (cut to max - 1 characters); in a
// file it must end within max bytes and, when expected is set, equal it;
// applied into dst (dstSize bytes) when dst is set. In sizing, reserve
// counts max bytes instead of the live text.
bool Text(Cursor& c, const char* live, int64_t max, const char* what, const char* expected = nullptr,
          char* dst = nullptr, size_t dstSize = 0, bool reserve = false) {
    if (c.fault) return false;
    if (!live) live = "";
    if (c.mode == kSize || c.mode == kWrite) {
        int64_t n = int64_t(strnlen(live, size_t(max - 1))) + 1;
        if (c.mode == kSize) {
            c.pos += reserve ? max : n;
            return true;
        }
        if (c.pos + n > c.limit) return Fail(c, "text past the end of the image");
        memcpy(c.out + c.pos, live, size_t(n - 1));
        c.out[c.pos + n - 1] = 0;
        c.pos += n;
        return true;
    }
    const int64_t n = TextLength(c, max);
    if (n < 0) return Fail(c, what);
    const char* text = reinterpret_cast<const char*>(c.in + c.pos);
    if (c.mode == kCheck && expected && strcmp(text, expected) != 0) return Fail(c, what);
    if (c.mode == kApply && dst && dstSize > 0) Join(dst, dstSize, text);
    c.pos += n;
    return true;
}

// A vector of count elements of size bytes at live, left out when count is
// not above 0 or live is null.
bool Vector(Cursor& c, void* live, int64_t count, int64_t size) {
    if (!live || count <= 0) return true;
    return Raw(c, live, count * size);
}

// int32 1 and the vector, or int32 -1 when the model has none.
bool Optional(Cursor& c, void* live, int64_t count, int64_t size, const char* what) {
    const bool present = live && count > 0;
    if (!Word(c, present ? 1 : -1, what)) return false;
    return present ? Raw(c, live, count * size) : true;
}

// ---- The header ----

// The sizes record of S; word by word against a file's, the checksum words excepted.
bool SizesRecord(Cursor& c, SimStruct* S, const char* what) {
    int32_t words[SS_SIZES_WORDS];
    ssGetSizesWords(S, words);
    for (int i = 0; i < SS_SIZES_WORDS; i++) {
        const bool checksum = i >= SS_SIZES_CHECKSUM_FIRST && i <= SS_SIZES_CHECKSUM_LAST;
        if (!(checksum ? Skip32(c, words[i]) : Word(c, words[i], what))) return false;
    }
    return true;
}

// P, each parameter's two record words (rows, columns), then the second table.
bool ParameterRecords(Cursor& c, SimStruct* S, bool marked) {
    const int32_t P = S->sfcnParams.numParams > 0 && S->sfcnParams.params ? S->sfcnParams.numParams : 0;
    if (!Word(c, P, "wrong dialog-parameter count")) return false;
    for (int32_t i = 0; i < P; i++) {
        const mxArray* pm = S->sfcnParams.params[i];
        if (!Skip32(c, pm ? rt_mxGetM(pm) : 0) || !Skip32(c, pm ? rt_mxGetN(pm) : 0)) return false;
    }
    const bool second = P > 0 && S->sfcnParamTable2;
    if (marked && !Word(c, second ? 1 : -1, "wrong second parameter table")) return false;
    if (second)
        for (int32_t i = 0; i < P; i++)
            if (!Skip32(c, S->sfcnParamTable2[i])) return false;
    return true;
}

bool Identification(Cursor& c, SimStruct* S) {
    for (int i = 0; i < 7; i++)
        if (!Skip32(c, S->idRecord.word[i])) return false;
    return Text(c, S->idRecord.text ? S->idRecord.text : "nothing", 1 << 16, "identification text not ended");
}

bool WalkHeader(Cursor& c, SimStruct* m) {
    int16_t version = XELO_SNAPSHOT_VERSION, one = 1;
    int32_t size = gS.fileSize;
    double step = gS.fixedStep;
    uint16_t saved = gS.savedCount;
    // version, size, counts and step are checked before the walk, with their own messages
    Raw(c, c.mode == kApply ? nullptr : &version, 2);
    Raw(c, c.mode == kApply ? nullptr : &size, 4);
    for (int i = 0; i < 4; i++) Skip32(c, gS.counts[i]);
    Raw(c, c.mode == kApply ? nullptr : &step, 8);
    if (c.mode == kCheck && c.pos + 2 <= c.limit && memcmp(c.in + c.pos, &saved, 2) != 0)
        return Fail(c, "wrong count of saved child blocks");
    Raw(c, c.mode == kApply ? nullptr : &saved, 2);
    Word(c, gS.regionCount, "wrong count of user regions");
    if (c.mode == kCheck && c.pos + 2 <= c.limit && memcmp(c.in + c.pos, &one, 2) != 0)
        return Fail(c, "bad header word");
    Raw(c, c.mode == kApply ? nullptr : &one, 2);
    Text(c, m->modelName, 1 << 16, "model name not ended");

    Text(c, m->path, 1 << 16, "model path not ended");
    Text(c, gS.date, 64, "date not ended");
    Skip32(c, XeloSimulationMode);
    Word(c, gS.sizeDwork, "wrong size of the work memory");
    Word(c, gS.sizeBlockIO, "wrong size of the block outputs");
    Word(c, gS.sizeRTP, "wrong size of the parameters");
    double calc = XeloCalculationStep;
    Raw(c, c.mode == kApply ? nullptr : &calc, 8);
    SizesRecord(c, m, "wrong sizes record");
    ParameterRecords(c, m, false);
    Identification(c, m);
    for (uint16_t k = 0; k < gS.savedCount && !c.fault; k++) {
        SimStruct* ch = m->childSfunctions[gS.savedIndex[k]];
        Text(c, ch->modelName, 1 << 16, "child name not ended");
        Text(c, ch->path, 1 << 16, "child path not ended", c.mode == kCheck ? (ch->path ? ch->path : "") : nullptr);
        SizesRecord(c, ch, "wrong sizes record of a child block");
        ParameterRecords(c, ch, true);
        Identification(c, ch);
    }
    return !c.fault;
}

// ---- The data part ----

bool SampleTimeData(Cursor& c, SimStruct* S) {
    const int32_t n = S->sizes.numSampleTimes;
    Vector(c, S->stInfo.sampleTimes, n, 8);
    Vector(c, S->stInfo.offsetTimes, n, 8);
    return Raw(c, S->sampleTimeRecord, 12);
}

int SolverStages(const char* name) {
    static const struct {
        const char* name;
        int stages;
    } kSolvers[] = {{"ode1", 0}, {"ode2", 2}, {"ode3", 3}, {"ode4", 4}, {"ode5", 6}};
    if (!name) return -1;
    for (const auto& s : kSolvers)
        if (strcmp(name, s.name) == 0) return s.stages;
    return -1;
}

bool WalkData(Cursor& c, SimStruct* m) {
    ssMdlInfo* mi = m->mdlInfo;
    const ssSizes& z = m->sizes;
    const int32_t nx = z.numContStates;

    Text(c, snapshot.comment, kCommentField, "comment not ended", nullptr, snapshot.comment, sizeof snapshot.comment,
         true);
    double step = XeloStepNumber();
    double current = memRT ? double(memRT->currentStep) : calcStep;
    double ratio = gS.fixedStep != 0.0 ? current / gS.fixedStep : 0.0;
    Raw(c, &step, 8);
    Raw(c, &current, 8);
    Raw(c, c.mode == kApply ? nullptr : &ratio, 8);
    if (c.mode == kApply) {
        gS.restoredStep = step;
        gS.restoredStepSize = current;
    }

    Vector(c, m->modelInputs, z.numU, 8);
    Vector(c, m->modelOutputs, z.numY, 8);
    Raw(c, m->simStatusWords, 8);
    Vector(c, m->contStates, nx, 8);
    Vector(c, m->discStates, z.numDiscStates, 8);
    Optional(c, m->dX, nx, 8, "wrong presence of the state derivatives");
    Optional(c, m->contStateDisabled, nx, 1, "wrong presence of the disabled flags");
    Vector(c, m->zcEvents, z.numZCEvents, 4);
    Vector(c, m->nonsampledZCs, z.numNonsampledZCs, 8);
    Vector(c, m->nonsampledZCDirs, z.numNonsampledZCs, 4);

    ssAuxStateRecord* aux = m->auxState;
    Word(c, aux ? 1 : -1, "wrong presence of the auxiliary state record");
    if (aux) {
        Word(c, aux->numEntries, "wrong entry count of the auxiliary state record");
        Raw(c, aux->reserved, 8);
        Vector(c, aux->table1, aux->numEntries, 4);
        Vector(c, aux->table2, aux->numEntries, 4);
        Vector(c, aux->reals, z.numAuxReals, 8);
    }

    Vector(c, m->work.iWork, z.numIWork, 4);
    Vector(c, m->work.rWork, z.numRWork, 8);
    Vector(c, m->modeVector, z.numModes, 4);
    Vector(c, m->rootDWork, gS.sizeDwork, 1);

    const int32_t ns = z.numSampleTimes;
    if (mi) {
        Vector(c, mi->taskTimes, ns, 8);
        Vector(c, mi->sampleHits, ns, 4);
        Raw(c, &mi->tStart, 8);
        Raw(c, &mi->tFinal, 8);
        Raw(c, &mi->tNextHit, 8);
        Raw(c, &mi->stepSize, 8);
        if (ns > 0) Vector(c, mi->timingData, 32 * int64_t(ns) + 4, 1);

        Word(c, 4, "bad solver words");
        Raw(c, &mi->solverWord, 4);
        Raw(c, &mi->solverStopTime, 8);
        Raw(c, mi->solverTolerances, 16);
        Vector(c, mi->solverExtra, mi->numSolverExtra, 8);
        Text(c, mi->solverName, 256, "wrong solver", c.mode == kCheck ? (mi->solverName ? mi->solverName : "") : nullptr);
        Raw(c, &mi->solverRefineFactor, 4);
        const int stages = SolverStages(mi->solverName);
        if (stages >= 0 && nx > 0 && mi->odeY) {
            Raw(c, mi->odeY, 8 * int64_t(nx));
            for (int k = 0; k < stages; k++) Vector(c, mi->odeF[k], nx, 8);
        }
        Raw(c, mi->solverRecord, 40);
        Optional(c, mi->contStates, nx, 8, "wrong presence of the solver's state vector");
        Raw(c, mi->timingWords, 12);
        Raw(c, &mi->fixedStepSize, 8);
        Vector(c, mi->blockIO, gS.sizeBlockIO, 1);
        Vector(c, mi->defaultParam, gS.sizeRTP, 1);
        Word(c, 4, "bad information word");
        Raw(c, &mi->infoWord, 4);
    }
    SampleTimeData(c, m);
    for (uint16_t k = 0; k < gS.savedCount && !c.fault; k++) SampleTimeData(c, m->childSfunctions[gS.savedIndex[k]]);
    for (UserRegion* r = gS.head; r && !c.fault; r = r->next) {
        Text(c, r->name, 1 << 16, "wrong user region name", c.mode == kCheck ? r->name : nullptr);
        Word(c, r->size, "wrong user region size");
        Raw(c, r->address, r->size);
    }
    char fin[4] = {'f', 'i', 'n', 0};
    if (c.mode == kCheck && c.pos + 4 <= c.limit && memcmp(c.in + c.pos, fin, 4) != 0)
        return Fail(c, "missing \"fin\"");
    Raw(c, c.mode == kApply ? nullptr : fin, 4, "missing \"fin\"");
    return !c.fault;
}

// ---- Buffer 0 ----

uint8_t* Buffer0(void) { return gS.registered ? gS.client.frameBuffer[0] : nullptr; }
ClientDataPrefix* Prefix0(void) { return reinterpret_cast<ClientDataPrefix*>(Buffer0()); }
uint8_t* Image(void) { return Buffer0() ? Buffer0() + CS_DATA_PREFIX_SIZE : nullptr; }
int32_t Load(int32_t& v) { return std::atomic_ref<int32_t>(v).load(std::memory_order_acquire); }

// True when the engine has given buffer 0 back (its two counts differ).
bool Released(void) {
    ClientDataPrefix* p = Prefix0();
    return p && Load(p->releasedCount) != Load(p->takeCount);
}
// Takes the released buffer back; true when the send side could not write
// its file (it reported why and removed what it had written).
bool TakeBack(void) {
    ClientDataPrefix* p = Prefix0();
    const bool failed = p->fileHandle == XELO_FILE_HANDLE_FAILED;
    if (failed) p->fileHandle = 0;
    std::atomic_ref<int32_t>(p->takeCount).store(Load(p->releasedCount), std::memory_order_release);
    gS.inFlight = false;
    XeloOwnFile_EndWrites(XELO_SNAPSHOT_TARGET_CLIENT);  // an own snapshot's write is over
    return failed;
}

// The reason of the name in snapshot.path when the target gave it, else null.
const char* gOwnName = nullptr;

const char* FileName(const char* path) {
    const char* name = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

void ReportNotWritten(void) {
    ERR("[%.0f]: Snapshot (%s) could not be written, snapshot not taken.", XeloStepNumber(), FileName(snapshot.path));
}

bool Excluded(const char* path) {
    if (!path) return false;
    for (const char* e : kExcluded)
        if (strstr(path, e)) return true;
    return false;
}

void FreeRegions(void) {
    for (UserRegion* r = gS.head; r;) {
        UserRegion* next = r->next;
        free(r->saved);
        free(r->name);
        free(r);
        r = next;
    }
    gS.head = gS.tail = nullptr;
    gS.regionCount = 0;
}

// The checks that need only the fixed header, each with its message. True when it passes.
bool CheckFixedHeader(const uint8_t* f, int64_t length) {
    int16_t version = 0;
    int32_t recorded = 0, counts[4] = {};
    double step = 0.0;
    if (length >= 2) memcpy(&version, f, 2);
    if (length < XELO_SNAPSHOT_FIXED_HEADER || version != XELO_SNAPSHOT_VERSION) {
        ERR("Bad version of snapshot, snapshot not restored");
        return false;
    }
    memcpy(&recorded, f + 2, 4);
    if (recorded != length) {
        ERR("Snapshot : file size checksum test failed (required = %d, read = %d), snapshot not restored",
            int(recorded), int(length));
        return false;
    }
    memcpy(counts, f + 6, 16);
    if (memcmp(counts, gS.counts, sizeof counts) != 0) {
        ERR("Snapshot : model checksum test failed, snapshot not restored");
        return false;
    }
    memcpy(&step, f + 22, 8);
    if (!(step - gS.fixedStep <= kStepTolerance && gS.fixedStep - step <= kStepTolerance)) {
        ERR("Snapshot : sample time test failed, snapshot not restored");
        return false;
    }
    return true;
}

// Checks (apply false) or applies (apply true) the file of length bytes in the restore buffer.
bool WalkFile(SimStruct* model, int64_t length, CursorMode mode) {
    Cursor c{mode, nullptr, static_cast<const uint8_t*>(snapshotData), 0, length, nullptr, 0};
    WalkHeader(c, model);
    WalkData(c, model);
    if (!c.fault && c.pos != c.limit) Fail(c, "bytes after \"fin\"");
    if (c.fault) {
        ERR("Snapshot : file layout test failed (%s, at byte %d), snapshot not restored", c.fault, int(c.faultAt));
        return false;
    }
    return true;
}

int64_t gFileLength = -1;  // bytes of the file in the restore buffer; -1 when none is checked

void ReleaseSetUp(void);

}  // namespace

ClientRegistration* XeloSnapshot_Client(void) { return gS.registered ? &gS.client : nullptr; }
int32_t XeloSnapshot_FileSize(void) { return gS.fileSize; }

int XeloSnapshot_Alloc(ClientRegistration* reg) {
    const int32_t N = CS_CLIENT_MAX_QUEUE[XELO_SNAPSHOT_TARGET_CLIENT];
    const int32_t feedback = N * XELO_SNAPSHOT_FEEDBACK_MAX;
    const int32_t S = gS.fileSize;
    // The data memory is cut in two equal halves: each must hold the larger
    // buffer, so that buffer 0 never reaches into buffer 1.
    const int64_t half = S > feedback ? S : feedback;
    if (2 * half > INT32_MAX - CS_DATA_EXTRA) {
        ERR("XeloSnapshot_Alloc : error %d registering", -8);
        return -8;
    }
    memset(reg, 0, sizeof *reg);
    reg->targetClient = XELO_SNAPSHOT_TARGET_CLIENT;
    reg->frameCount = 2;
    reg->dataSize = int32_t(2 * half);
    int r = CS_Register(getpid(), 0, reg, 1);
    if (r != 0) {
        ERR("XeloSnapshot_Alloc : error %d registering", r);
        return r;
    }
    ClientControlBlock* b = reg->control;
    b->clientNumber = XELO_SNAPSHOT_TARGET_CLIENT;
    b->continuous = 1;
    const int32_t usable[2] = {S, feedback};
    const int32_t mode[2] = {CS_MODE_DATA_TO_FILE, CS_MODE_SEND};
    for (int k = 0; k < 2; k++) {
        ClientFrameRecord* fr = &b->frame[k];
        fr->index = k;
        fr->usableSize = usable[k];
        fr->mode = mode[k];
        fr->readOffset = 0;
        fr->chunkBytes = usable[k];
        fr->frameLength = usable[k];
    }
    return 0;
}

int XeloSnapshotRegister(void* address, int32_t size, const char* name) {
    if (snapshotEnabled == 0 || snapshot.setUp || !address || size < 0 || !name) {
        ERR("XeloSnapshotRegister: ELEMENT INVALID IN THE FILE");
        return -1;
    }
    UserRegion* r = static_cast<UserRegion*>(calloc(1, sizeof *r));
    char* copy = strdup(name);
    uint8_t* saved = static_cast<uint8_t*>(malloc(size_t(size) + 1));
    if (!r || !copy || !saved) {
        free(r);
        free(copy);
        free(saved);
        ERR("XeloSnapshotRegister: ELEMENT INVALID IN THE FILE");
        return -1;
    }
    *r = UserRegion{address, size, saved, copy, nullptr};
    if (gS.tail)
        gS.tail->next = r;
    else
        gS.head = r;
    gS.tail = r;
    gS.regionCount++;
    return 1;
}

int XeloSnapshot_Init(SimStruct* model) {
    if (gS.registered || snapshot.setUp) ReleaseSetUp();
    if (snapshotEnabled == 0 || !model) {
        gS.fileSize = 0;
        if (XeloSnapshot_Alloc(&gS.client) != 0) return -1;
        gS.registered = true;
        return 1;
    }
    INFO(3, "Initialize snapshot structures...");
    snapshot.counter = 1;
    gS.feedbackSent = 1;
    snapshot.setUp = 1;
    gS.model = model;

    // the shadow model: sizes, counts, step, the data vectors' sizes
    ssGetSizesWords(model, gS.sizes);
    gS.counts[0] = model->sizes.numBlocks;
    gS.counts[1] = model->sizes.numSFcns;
    gS.counts[2] = model->sizes.numBlockIO;
    gS.counts[3] = model->sizes.numBlockParams;
    gS.fixedStep = model->mdlInfo ? model->mdlInfo->fixedStepSize : 0.0;
    gS.sizeDwork = model->rootDWork ? ModelSize(&xeloSizeDwork) : 0;
    gS.sizeBlockIO = model->mdlInfo && model->mdlInfo->blockIO ? ModelSize(&xeloSizeBlockIO) : 0;
    gS.sizeRTP = model->mdlInfo && model->mdlInfo->defaultParam ? ModelSize(&xeloSizeRTP) : 0;
    if (model->work.pWork) XELO_PRINT_AT(3, XELO_PREFIX_WARNING, "pointer work->pWork not NULL");
    if (model->work.userData) XELO_PRINT_AT(3, XELO_PREFIX_WARNING, "pointer work->userData not NULL");

    // the children that are saved
    const int32_t nc = model->childSfunctions && model->sizes.numSFcns > 0 ? model->sizes.numSFcns : 0;
    if (nc > 0) {
        gS.savedIndex = static_cast<uint16_t*>(calloc(size_t(nc), sizeof(uint16_t)));
        if (!gS.savedIndex) {
            MemoryError(__LINE__);
            return 12;
        }
    }
    gS.savedCount = 0;
    for (int32_t i = 0; i < nc && i < 65535; i++) {
        SimStruct* ch = model->childSfunctions[i];
        if (ch && !Excluded(ch->path)) gS.savedIndex[gS.savedCount++] = uint16_t(i);
    }

    // the date of the set-up, as ctime gives it
    time_t now = time(nullptr);
    char tbuf[64];
    Join(gS.date, sizeof gS.date, ctime_r(&now, tbuf) ? tbuf : "\n");

    // the file size: header + data part with the whole comment field
    Cursor sz{kSize, nullptr, nullptr, 0, 0, nullptr, 0};
    WalkHeader(sz, model);
    const int64_t header = sz.pos;
    WalkData(sz, model);
    if (sz.pos > INT32_MAX / 2) {
        MemoryError(__LINE__);
        return 12;
    }
    gS.fileSize = int32_t(sz.pos);

    if (XeloSnapshot_Alloc(&gS.client) != 0) return -1;
    gS.registered = true;

    // the header, at the start of buffer 0's data area
    Cursor w{kWrite, Image(), nullptr, 0, gS.fileSize, nullptr, 0};
    WalkHeader(w, model);
    gS.dataStart = int32_t(w.pos);
    if (w.fault || w.pos != header) {
        ERR("Snapshot: header of %d bytes does not fit the file image", int(w.pos));
        return -1;
    }

    // the base names
    char cwd[512] = "";
    if (!getcwd(cwd, sizeof cwd)) Join(cwd, sizeof cwd, originalModelPath);
    char sub[128] = "";
    if (!MODEL_NAME || !XeloFindSubSysNameN(MODEL_NAME, XeloMaster, sub, sizeof sub))
        Join(sub, sizeof sub, XeloMaster ? "sm_master" : "ss_slave");
    const char* base = originalModelName[0] ? originalModelName : (model->modelName ? model->modelName : "model");
    char both[256];
    Join(both, sizeof both, base, "_", sub);
    Join(snapshot.baseName, sizeof snapshot.baseName, cwd, "/", both);
    Join(snapshot.baseNameStep0, sizeof snapshot.baseNameStep0, cwd, "/ve", both);

    snapshotData = malloc(size_t(gS.fileSize));
    if (!snapshotData) {
        MemoryError(__LINE__);
        return 12;
    }
    gFileLength = -1;
    INFO(3, "Initialize snapshot structures...done");
    return 1;
}

void XeloSnapshot_NameOwn(const char* reason) { gOwnName = reason; }

int XeloSnapshot_Take(SimStruct* model, int command, int announce) {
    if (command != 1) return statusSnapshot;
    const uint64_t t0 = ClockCycles();
    const char* own = gOwnName;  // for this take only
    gOwnName = nullptr;
    const char* refusal = nullptr;
    if (snapshotEnabled != 1 || !snapshot.setUp || !Image() || model != gS.model)
        refusal = "Snapshot not taken: the snapshot service is not set up.";
    else if (gS.inFlight && !Released())
        refusal = "Snapshot not taken: the previous snapshot is still being written.";
    else if (snapshot.path[0] == 0 || strnlen(snapshot.path, sizeof snapshot.path) >= size_t(kPathField))
        refusal = "Snapshot not taken: file name empty or too long.";
    if (refusal) {
        ERR("%s", refusal);
        if (statusSnapshot == XELO_SNAP_TAKE_NOW) statusSnapshot = XELO_SNAP_FAILED;
        return statusSnapshot;
    }
    if (gS.inFlight) TakeBack();  // written meanwhile: the buffer is ours again

    Cursor c{kWrite, Image(), nullptr, gS.dataStart, gS.fileSize, nullptr, 0};
    WalkData(c, model);
    if (c.fault) {
        ERR("Snapshot not taken: %s.", c.fault);
        if (statusSnapshot == XELO_SNAP_TAKE_NOW) statusSnapshot = XELO_SNAP_FAILED;
        return statusSnapshot;
    }
    const int32_t used = int32_t(c.pos);
    memcpy(Image() + 2, &used, 4);  // the recorded size is the file's length

    ClientControlBlock* b = gS.client.control;
    ClientDataPrefix* p = Prefix0();
    Join(p->filePath, sizeof p->filePath, snapshot.path);
    b->frame[0].mode = CS_MODE_DATA_TO_FILE;
    b->frame[0].frameLength = used;
    b->currentFrame = 0;
    gS.inFlight = true;
    if (own != nullptr) XeloOwnFile_Claim(snapshot.path, own, XELO_SNAPSHOT_TARGET_CLIENT);
    if (CS_PostFrameRequest(&gS.client, 0) != 0) {
        printf("%s: *** Please report request buffer FULL\n", TAG_FILE);
        TakeBack();  // given back unwritten
        if (statusSnapshot == XELO_SNAP_TAKE_NOW) statusSnapshot = XELO_SNAP_FAILED;
        return statusSnapshot;
    }
    snapshot.counter++;
    if (statusSnapshot == XELO_SNAP_TAKE_NOW) statusSnapshot = XELO_SNAP_WRITING;

    const int duration = cpuSpeedMhz >= 1 ? int((ClockCycles() - t0) / cpuSpeedMhz) : 0;
    if (duration != 0) {
        if (announce) {
            INFO(4, "Snapshot taken (%s).", FileName(snapshot.path));
            INFO(3, "Estimated time to take a snapshot = %d us.", duration);
        } else {
            INFO(4, "[%.0f]: Snapshot taken (%s), duration = %d us.", XeloStepNumber(), FileName(snapshot.path),
                 duration);
        }
    }
    return statusSnapshot;
}

int XeloSnapshot_IsDone(void) {
    if (gS.inFlight && Released()) {
        if (TakeBack()) {
            ReportNotWritten();
            statusSnapshot = XELO_SNAP_FAILED;
        } else {
            statusSnapshot = XELO_SNAP_TAKEN;
        }
    }
    return statusSnapshot;
}

int XeloSnapshot_WaitIsDone(void) {
    if (!gS.inFlight) return 0;
    ClientDataPrefix* p = Prefix0();
    // released count and take count lie side by side in the prefix
    int r = XeloWaitForRequestDone(&p->releasedCount);
    if (r != 0) return r;
    gS.inFlight = false;
    XeloOwnFile_EndWrites(XELO_SNAPSHOT_TARGET_CLIENT);
    if (p->fileHandle == XELO_FILE_HANDLE_FAILED) {
        p->fileHandle = 0;
        ReportNotWritten();
        return -1;
    }
    return 0;
}

int XeloSnapshot_TakeStepZero(SimStruct* model) {
    if (snapshotEnabled != 1 || !snapshot.setUp) return -1;
    int n = snprintf(snapshot.path, sizeof snapshot.path, "%s_0%s", snapshot.baseNameStep0, ".snap");
    if (n < 0 || n >= kPathField) {
        ERR("Snapshot file name too long (%d bytes, at most %d).", n, kPathField - 1);
        snapshot.path[0] = 0;
        return -1;
    }
    Join(snapshot.comment, sizeof snapshot.comment, "Snapshot taken by BRINEX at step 0");
    XeloSnapshot_NameOwn(XELO_OWN_STEP0_SNAPSHOT);
    statusSnapshot = XELO_SNAP_TAKE_NOW;
    XeloSnapshot_Take(model, 1, 1);
    if (statusSnapshot != XELO_SNAP_WRITING) return -1;
    if (XeloSnapshot_WaitIsDone() != 0) return -1;
    statusSnapshot = XELO_SNAP_TAKEN;
    return 0;
}

int XeloSnapshot_RestorePrep(SimStruct* model) {
    gFileLength = -1;
    bool ok = false;
    // opened without waiting: a FIFO or a device named by the host is refused
    FILE* f = nullptr;
    const int opened = snapshot.setUp && snapshotData ? XeloOpenRegularFile(snapshot.path, XELO_OPEN_READ, &f) : -1;
    if (!f) {
        ERR("SNAPSHOT: Cannot open snapshot file.  FILENAME = %s", snapshot.path);
        if (opened == XELO_OPEN_REFUSED) ERR("SNAPSHOT: %s is not a regular file", snapshot.path);
    } else {
        long length = -1;
        if (fseek(f, 0, SEEK_END) == 0) length = ftell(f);
        rewind(f);
        // one byte more than the largest file: a longer file shows as such
        size_t want = length < 0 ? 0 : size_t(length) < size_t(gS.fileSize) ? size_t(length) : size_t(gS.fileSize);
        size_t got = length < 0 ? 0 : fread(snapshotData, 1, want, f);
        fclose(f);
        if (length < 0 || long(got) != length) {
            ERR("SNAPSHOT: Cannot read snapshot file.");
            ERR("FILENAME = %s. read returns %d", snapshot.path, int(got));
        } else if (CheckFixedHeader(static_cast<uint8_t*>(snapshotData), length) &&
                   WalkFile(model, length, kCheck)) {
            ok = true;
            gFileLength = length;
        }
    }
    if (statusSnapshot == XELO_SNAP_PREPARE_RESTORE) statusSnapshot = ok ? XELO_SNAP_READY_RESTORE : XELO_SNAP_FAILED;
    return statusSnapshot;
}

int XeloSnapshot_Restore(SimStruct* model) {
    // the buffer holds the file verified by XeloSnapshot_RestorePrep; it is
    // verified again, so that nothing is applied from a file that fails
    const int64_t length = gFileLength;
    if (length < 0 || !snapshotData || model != gS.model ||
        !CheckFixedHeader(static_cast<uint8_t*>(snapshotData), length) || !WalkFile(model, length, kCheck)) {
        if (length < 0) ERR("Snapshot : no verified snapshot file, snapshot not restored");
        if (statusSnapshot == XELO_SNAP_RESTORE_NOW) statusSnapshot = XELO_SNAP_FAILED;
        return statusSnapshot;
    }
    WalkFile(model, length, kApply);
    gFileLength = -1;
    if (XeloActualStep) *XeloActualStep = gS.restoredStep;
    if (memRT) {
        memRT->currentStep = gS.restoredStepSize;
        memRT->stepCounter = gS.restoredStep;
    }
    INFO(4, "[%.0f]: Snapshot (%s) restored.", XeloStepNumber(), FileName(snapshot.path));
    if (statusSnapshot == XELO_SNAP_RESTORE_NOW) statusSnapshot = XELO_SNAP_RESTORED;
    return statusSnapshot;
}

int XeloSnapshot_Feedback(int command, int value, const char* text) {
    if (!XeloMaster) return 0;
    if (!gS.registered) return -8;
    uint8_t frame[XELO_SNAPSHOT_FEEDBACK_MAX] = {};
    int32_t L = 0;
    if (text) {
        const int32_t n = int32_t(strnlen(text, size_t(kFeedbackTextMax)));  // a longer text is cut
        memcpy(frame + 36, text, size_t(n));
        frame[36 + n] = 0;
        L = n + 1;
    }
    ClientFrameHeader h = CS_MakeFrameHeader(XELO_SNAPSHOT_TARGET_CLIENT, int16_t(command),
                                             gS.feedbackSent ? -1.0 : 0.0, int16_t(value), 0, 1, int16_t(L), L + 36);
    h.lastPiece = 1;
    memcpy(frame, &h, sizeof h);
    if (!gS.feedbackSent) {
        gS.feedbackSent = 1;
        INFO(3, "Sending feedback request for snapshot (cmd %d)", command);
    } else {
        INFO(3, "Sending notification request for snapshot (cmd %d)", command);
    }
    gS.client.control->currentFrame = 1;
    gS.client.control->frame[1].mode = CS_MODE_SEND;
    return CS_RequestSendData(frame, &gS.client);
}

int XeloSnapshot_Recv(void*, const uint8_t* message, int32_t len) {
    gS.result[35] = 0;
    gS.feedbackSent = 0;
    if (!message || len < 4) {
        ERR("Data pointer invalid");
        return -1;
    }
    int16_t useIndex = 0, code = 0, index = 0;
    memcpy(&useIndex, message, 2);
    memcpy(&code, message + 2, 2);
    if (len >= 8) memcpy(&index, message + 6, 2);
    if (code != 48 && code != 49) {
        ERR("Snapshot: received invalid code %d", int(code));
        return -1;
    }
    if (snapshotEnabled != 1) {
        if (code == 48) {
            XeloSnapshot_Feedback(48, 19, "Snapshot not taken because snapshot is disabled.");
            if (global_print_level <= 2) WARN("[%.0f]: Snapshot not taken. Snapshot disabled", XeloStepNumber());
        } else {
            XeloSnapshot_Feedback(49, 19, "Snapshot not restored because snapshot is disabled.");
            if (global_print_level <= 2) WARN("[%.0f]: Snapshot not restored. Snapshot disabled", XeloStepNumber());
        }
        return 0;
    }
    // the path: NUL-ended within its field and the payload
    const int64_t room = len - XELO_SNAPSHOT_HOST_PATH_AT;
    const int64_t field = room < kHostPathField ? room : kHostPathField;
    const void* nul = field > 0 ? memchr(message + XELO_SNAPSHOT_HOST_PATH_AT, 0, size_t(field)) : nullptr;
    if (!nul) {
        ERR("Snapshot: request path not ended within its field");
        XeloSnapshot_Feedback(code, 1, "Snapshot request refused: invalid file path.");
        return -1;
    }
    const char* given = reinterpret_cast<const char*>(message + XELO_SNAPSHOT_HOST_PATH_AT);
    char shown[kHostPathField];
    if (const char* why = XeloHostNameRefusal(given, shown, sizeof shown)) {
        ERR("Snapshot request refused (%s): %s", shown, why);
        char text[128];
        snprintf(text, sizeof text, "Snapshot request refused: %s.", why);
        XeloSnapshot_Feedback(code, 1, text);
        return -1;
    }
    int32_t number = snapshot.counter;
    if (code == 48 && useIndex && index < number) number = index;
    char suffix[32] = "";
    if (code == 48) snprintf(suffix, sizeof suffix, "_%d.snap", int(number));
    char path[2 * sizeof snapshot.path];
    const bool whole = given[0] == '/' ? Join(path, sizeof path, given, suffix)
                                       : Join(path, sizeof path, originalModelPath, "/", given) &&
                                             Join(path + strlen(path), sizeof path - strlen(path), suffix);
    const int n = whole ? int(strlen(path)) : int(sizeof path);
    if (n < 0 || n >= kPathField) {
        ERR("Snapshot file name too long (%d bytes, at most %d).", n, kPathField - 1);
        XeloSnapshot_Feedback(code, 1, "Snapshot request refused: file path too long.");
        return -1;
    }
    if (XeloStatusSnapshot(&StatusLocal) != 0) {
        WARN("Snapshot request ignored: a snapshot is in progress.");
        return 0;
    }
    Join(snapshot.path, sizeof snapshot.path, path);
    XeloSnapshot_NameOwn(nullptr);  // the host's name
    if (code == 48) {
        snapshot.useIndex = useIndex;
        // the comment: bounded by its field and by the payload
        const int64_t cr = len - XELO_SNAPSHOT_HOST_COMMENT_AT;
        const int64_t cn = cr <= 0 ? 0 : cr < kCommentField - 1 ? cr : kCommentField - 1;
        size_t k = cn > 0 ? strnlen(reinterpret_cast<const char*>(message + XELO_SNAPSHOT_HOST_COMMENT_AT), size_t(cn)) : 0;
        if (k > 0) memcpy(snapshot.comment, message + XELO_SNAPSHOT_HOST_COMMENT_AT, k);
        snapshot.comment[k] = 0;
        snapshotCommand = XELO_SNAP_READY_TAKE;
    } else {
        snapshotCommand = XELO_SNAP_PREPARE_RESTORE;
    }
    return 0;
}

namespace {
// Releases what the set-up built; the user regions stay.
void ReleaseSetUp(void) {
    free(snapshotData);
    snapshotData = nullptr;
    free(gS.savedIndex);
    gS.savedIndex = nullptr;
    gS.registered = false;
    gS.inFlight = false;
    gS.model = nullptr;
    gS.fileSize = 0;
    gS.savedCount = 0;
    gFileLength = -1;
    snapshot.setUp = 0;
}
}  // namespace

void XeloSnapshot_FreeData(void) {
    ReleaseSetUp();
    FreeRegions();
}
