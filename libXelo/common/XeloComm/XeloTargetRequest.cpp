// The target-request engine. Requests arrive as (target client, frame record)
// pairs in the two request lists of the system-control memory (clients 0 to
// 5 first); each one becomes entries of the send side's queues, at most one
// piece of at most 1400 data bytes per request and call, so a call from the
// step loop has a bounded cost. Nothing is copied: entries point into the
// system slots and the clients' data memories.
//
// One run at a time. The engine runs in the step loop, at shut-down and in
// every thread that prints; one process-private mutex (priority inheritance)
// guards its state, the lists' consumer side and the queues' producer side.
// A call that finds the engine running (in another thread, or in its own
// thread through a print made by the engine) does not wait: it returns 16
// and the running engine, or the next call, serves what it queued. The send
// thread never runs the engine, so a close that waits for the send thread
// cannot wait for itself. Start-up and close hold the mutex throughout.
#include "XeloTargetRequest.h"

#include <atomic>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "XeloClientServer.h"
#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloHostLink.h"
#include "XeloHostSend.h"
#include "XeloMatFile.h"
#include "XeloPrint.h"
#include "XeloSysLog.h"
#include "XeloSystemCtrl.h"
#include "plat/clock.h"

int32_t XeloHostSendType = 1;

namespace {

const char kTag[] = "TargetRequest";
const char* Tag() { return global_print_level <= 3 ? kTag : ""; }

#define TR_INFO(level, ...)                                                            \
    do {                                                                               \
        if (global_print_level <= (level)) XeloPrintDebug(XELO_PREFIX_INFO, Tag(), __VA_ARGS__); \
    } while (0)
#define TR_WARN(...) XeloPrintDebug(XELO_PREFIX_WARNING, Tag(), __VA_ARGS__)
#define TR_ERR(...) XeloPrintDebug(XELO_PREFIX_ERROR, Tag(), __VA_ARGS__)

constexpr int kHeader = int(sizeof(ClientFrameHeader));  // 35
constexpr int kAcqExtra = 7;      // buffer number, frame length and continuous flag behind the header
constexpr int kAcqFrameBehind = kHeader + kAcqExtra;  // the acquisition frame starts 42 bytes behind the header
constexpr int kAcqFixedHeader = 26;                   // AcqFrameHeader
constexpr int kSlotSize = int(sizeof(SystemRequestSlot));

// Progress of one frame record's request and frame.
struct TR_PieceTracker {
    uint32_t total;         // bytes of this request
    int32_t limit;          // bytes of the whole frame (acquisition: frame length + 7)
    int32_t pieceCounter;   // pieces of this request sent
    int32_t sentOfRequest;  // bytes of this request sent
    int32_t sentOfFrame;    // bytes of the whole frame sent
    int32_t lastPiece;      // bytes of the last piece
    uint8_t more;           // more pieces follow
    uint8_t endOfFrame;
    uint8_t headerSent;     // the acquisition frame's header bytes are out
    uint8_t active;         // a request is in progress
    int32_t readPosition;   // in the acquisition ring or the MAT frame ring
    int32_t frameCounter;   // pieces of the whole frame sent
    int32_t fileState;      // data to file: 0 not open, 1 open, 4 to close
    int32_t matFrameIndex;  // next MAT frame's entry in the read-offset table
};

struct TR_ClientState {
    TR_PieceTracker tracker[CS_MAX_FRAME_RECORDS];
    int32_t current;  // the frame record being sent
};

enum { kFileStateClosed = 0, kFileStateOpen = 1, kFileStateClose = 4 };

struct TR_Engine {
    SystemControlMemory* sysMem;
    RtShMem* memRT;
    ClientMainMemory* main;
    uint16_t* sendPort;
    uint8_t timeoutExt;
    uint8_t autoRun;
    int32_t protocol;
    int32_t location[2];  // [host, file]: 0 calling thread, 1 send thread
    uint8_t used[2];
    uint8_t queuesBuilt[2];
    SendLocation* send[2];
    TR_ClientState client[CS_NB_TARGET_CLIENTS];
    int32_t priority[CS_NB_TARGET_CLIENTS];
    RequestList* list[CS_NB_TARGET_CLIENTS];
    uint8_t purge;
    uint8_t purgeFeedbackSent;
    int32_t purgeCountdown;
    int32_t filesAnnounced;
    uint8_t threadStarted;
    HostLinkConnection* connection;
    uint8_t sawConnected;  // the send link was seen up
};

std::atomic<TR_Engine*> gEngine{nullptr};
pthread_mutex_t gEngineLock;
pthread_once_t gEngineLockOnce = PTHREAD_ONCE_INIT;

void InitEngineLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    const bool inherit = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 &&
                         pthread_mutex_init(&gEngineLock, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (!inherit) pthread_mutex_init(&gEngineLock, nullptr);
}

void LockEngine() {
    pthread_once(&gEngineLockOnce, InitEngineLock);
    pthread_mutex_lock(&gEngineLock);
}
bool TryLockEngine() {
    pthread_once(&gEngineLockOnce, InitEngineLock);
    return pthread_mutex_trylock(&gEngineLock) == 0;
}
void UnlockEngine() { pthread_mutex_unlock(&gEngineLock); }

inline int32_t Load(int32_t& word) { return std::atomic_ref<int32_t>(word).load(std::memory_order_acquire); }
inline void Store(int32_t& word, int32_t v) { std::atomic_ref<int32_t>(word).store(v, std::memory_order_release); }
inline uint8_t LoadByte(uint8_t& b) { return std::atomic_ref<uint8_t>(b).load(std::memory_order_seq_cst); }
inline void StoreByte(uint8_t& b, uint8_t v) { std::atomic_ref<uint8_t>(b).store(v, std::memory_order_seq_cst); }

int32_t Limit(const TR_Engine* e) { return e->timeoutExt ? 300000 : 30000; }

// ---- Send-side entries ----

SendLocation* Loc(TR_Engine* e, int dest) { return e->send[e->location[dest]]; }

// The entry ahead places behind the write index of the destination's queue,
// or null while it is still in use.
TargetRequestEntry* EntryAhead(TR_Engine* e, int dest, int priority, int ahead) {
    SendLocation* loc = Loc(e, dest);
    if (loc == nullptr) return nullptr;
    TargetRequestQueue* q = loc->queue[priority];
    if (q == nullptr || q->capacity < 1 || q->entries == nullptr) return nullptr;
    TargetRequestEntry* entry = &q->entries[(q->writeIndex + ahead) % q->capacity];
    if (loc->callingThread) {
        // Performed at once: only a host send still in progress is busy.
        if (dest == XELO_DEST_HOST && loc->sendDone != nullptr && loc->sendDone() == 0) return nullptr;
        return entry;
    }
    return entry->busy.load(std::memory_order_acquire) ? nullptr : entry;
}

// True when the next n entries of the queue are free.
bool EntriesFree(TR_Engine* e, int dest, int priority, int n) {
    SendLocation* loc = Loc(e, dest);
    if (loc == nullptr || loc->queue[priority] == nullptr) return false;
    if (loc->callingThread) return EntryAhead(e, dest, priority, 0) != nullptr;
    if (n > loc->queue[priority]->capacity) return false;
    for (int i = 0; i < n; ++i)
        if (EntryAhead(e, dest, priority, i) == nullptr) return false;
    return true;
}

// The next entry of the queue, cleared, or null while in use.
TargetRequestEntry* Begin(TR_Engine* e, int dest, int priority, int client) {
    TargetRequestEntry* entry = EntryAhead(e, dest, priority, 0);
    if (entry == nullptr) return nullptr;
    entry->destination = dest;
    entry->client = uint8_t(client);
    entry->buffer = 0;
    entry->release = 0;
    entry->segments = 0;
    memset(entry->segment, 0, sizeof entry->segment);
    entry->messageLevel = client == 0 ? 0 : (client < CS_NB_PRIORITY_CLIENTS ? 3 : 4);
    memset(&entry->host, 0, sizeof entry->host > sizeof entry->file ? sizeof entry->host : sizeof entry->file);
    return entry;
}

void AddSegment(TargetRequestEntry* entry, int32_t offset, int32_t length) {
    if (length <= 0 || entry->segments >= XELO_SEND_MAX_SEGMENTS) return;
    entry->segment[entry->segments].offset = offset;
    entry->segment[entry->segments].length = length;
    entry->segments++;
}

// Hands a filled entry to its location: queued for the send thread, or
// performed at once by the calling thread (whose send-side errors are the
// send side's to report: the frame counts as lost there).
void Commit(TR_Engine* e, int dest, int priority, TargetRequestEntry* entry) {
    SendLocation* loc = Loc(e, dest);
    TargetRequestQueue* q = loc->queue[priority];
    entry->busy.store(1, std::memory_order_release);
    q->writeIndex = (q->writeIndex + 1) % q->capacity;
    if (loc->callingThread) {
        if (dest == XELO_DEST_HOST)
            XeloToHost_Request(0, XELO_LOCATION_CALLER, 0, nullptr, entry);
        else
            XeloToFile_Request(0, XELO_LOCATION_CALLER, 0, nullptr, entry);
        return;
    }
    q->postedCount.fetch_add(1, std::memory_order_acq_rel);
    loc->postedWake.fetch_add(1, std::memory_order_acq_rel);
}

// True when an entry of the location's queue of priority is still in use.
bool QueueBusy(SendLocation* loc, int priority) {
    if (loc == nullptr || loc->callingThread) return false;
    TargetRequestQueue* q = loc->queue[priority];
    if (q == nullptr) return false;
    for (int i = 0; i < q->capacity; ++i)
        if (q->entries[i].busy.load(std::memory_order_acquire)) return true;
    return false;
}

// Waits up to ms (10 ms steps) until the next n entries are free.
bool WaitEntriesFree(TR_Engine* e, int dest, int priority, int n, int ms) {
    for (int waited = 0;; waited += 10) {
        if (EntriesFree(e, dest, priority, n)) return true;
        if (waited >= ms) return false;
        PlatSleepMs(10);
    }
}

// A file entry of client at the file destination: posted when free.
TargetRequestEntry* BeginFile(TR_Engine* e, int client, int buffer, int command, int release) {
    TargetRequestEntry* entry = Begin(e, XELO_DEST_FILE, e->priority[client], client);
    if (entry == nullptr) return nullptr;
    entry->buffer = uint8_t(buffer);
    entry->release = uint8_t(release);
    entry->file.command = command;
    return entry;
}

// TR_OpenFile / TR_SeekFile / TR_WriteFile / TR_FlushFile / TR_CloseFile:
// one file entry each. 0, or 16 when the entry is in use.
int TR_OpenFile(TR_Engine* e, int client, int buffer, int release, int mode) {
    TargetRequestEntry* entry = BeginFile(e, client, buffer, XELO_FILE_OPEN, release);
    if (entry == nullptr) return 16;
    entry->file.mode = mode;
    Commit(e, XELO_DEST_FILE, e->priority[client], entry);
    return 0;
}
int TR_SeekFile(TR_Engine* e, int client, int buffer, int release, int32_t offset, int origin) {
    TargetRequestEntry* entry = BeginFile(e, client, buffer, XELO_FILE_SEEK, release);
    if (entry == nullptr) return 16;
    entry->file.seekOffset = offset;
    entry->file.seekOrigin = origin;
    Commit(e, XELO_DEST_FILE, e->priority[client], entry);
    return 0;
}
int TR_WriteFile(TR_Engine* e, int client, int buffer, int release, int32_t offset, int32_t length,
                 int32_t wrapOffset = 0, int32_t wrapLength = 0) {
    TargetRequestEntry* entry = BeginFile(e, client, buffer, XELO_FILE_WRITE, release);
    if (entry == nullptr) return 16;
    AddSegment(entry, offset, length);
    AddSegment(entry, wrapOffset, wrapLength);
    Commit(e, XELO_DEST_FILE, e->priority[client], entry);
    return 0;
}
int TR_FlushFile(TR_Engine* e, int client, int buffer, int release) {
    TargetRequestEntry* entry = BeginFile(e, client, buffer, XELO_FILE_FLUSH, release);
    if (entry == nullptr) return 16;
    Commit(e, XELO_DEST_FILE, e->priority[client], entry);
    return 0;
}
int TR_CloseFile(TR_Engine* e, int client, int buffer, int release) {
    TargetRequestEntry* entry = BeginFile(e, client, buffer, XELO_FILE_CLOSE, release);
    if (entry == nullptr) return 16;
    Commit(e, XELO_DEST_FILE, e->priority[client], entry);
    return 0;
}

// ---- Request lists ----

bool PopPair(RequestList* list, int32_t* client, int32_t* record) {
    const int32_t posted = Load(list->postedCount);
    const int32_t handled = list->handledCount;  // the engine's own
    if (posted == handled) return false;
    int32_t r = list->readIndex;
    if (r < 0 || r >= CS_REQUEST_LIST_ENTRIES) r = 0;
    *client = list->entries[r].targetClient;
    *record = list->entries[r].frameRecord;
    list->readIndex = (r + 1) % CS_REQUEST_LIST_ENTRIES;
    Store(list->handledCount, int32_t(uint32_t(handled) + 1u));
    return true;
}

void ResetTracker(TR_PieceTracker* t) {
    const int32_t matIndex = t->matFrameIndex;
    memset(t, 0, sizeof *t);
    t->matFrameIndex = matIndex;
}

// A request that cannot be put back (its list is full) is given back to its
// producer, which then never waits for it.
void GiveBack(TR_Engine* e, int client, int32_t record) {
    if (client == 0) return;  // the slot stays; the next posted pair sends it
    ClientControlBlock* b = &e->main->block[client];
    TR_ClientState* s = &e->client[client];
    ResetTracker(&s->tracker[record]);
    const int32_t mode = b->frame[record].mode;
    if (client < CS_NB_PRIORITY_CLIENTS && mode == CS_MODE_SEND) {
        const int32_t q = CS_CLIENT_MAX_QUEUE[client];
        b->readPosition = q > 0 ? (b->readPosition + 1) % q : 0;
        CS_AddWaiting(b, -1);
        return;
    }
    if (mode == CS_MODE_MAT_FRAME) CS_AddWaiting(b, -1);
    CS_ReleaseBuffer(e->main->dataBuffer[client][record]);
}

void PutBack(TR_Engine* e, int client, int32_t record) {
    if (CS_PostRequest(e->list[client], client, record) == 0) return;
    TR_ERR("Internal error: request of client %d (frame %d) lost: request list full", client, int(record));
    GiveBack(e, client, record);
}

// ---- System requests (client 0) ----

// When no frame was made, the pair is put back (or, at start-up, one more
// slot is tried), so that every posted pair still leads to one frame.
int NoFrameMade(TR_Engine* e, int fromStartup, int result) {
    if (fromStartup)
        CS_RaiseStartupCount();
    else
        CS_PostRequest(&e->sysMem->highList, 0, 0);
    return result;
}

int TR_SendSysData(TR_Engine* e, int fromStartup) {
    SystemControlMemory* mem = e->sysMem;
    const int32_t n = XeloSystemCtrl_SlotCount(mem);
    if (n <= 0) return 14;
    int32_t index = Load(mem->slotSendIndex);
    if (index < 0 || index >= n) index = 0;
    SystemRequestSlot* slot = XeloSystemCtrl_Slot(mem, index);

    // A print needs its host frame and two log entries; they share one queue
    // when both destinations are served at the same place.
    const bool sameQueue = e->location[XELO_DEST_HOST] == e->location[XELO_DEST_FILE];
    if (!EntriesFree(e, XELO_DEST_HOST, 1, sameQueue ? 3 : 1)) return NoFrameMade(e, fromStartup, 16);
    if (LoadByte(slot->taken)) {
        Store(mem->slotSendIndex, (index + 1) % n);
        return NoFrameMade(e, fromStartup, 0);
    }
    if (LoadByte(slot->ready) == 0) {
        const int32_t waits = Load(mem->senderWaitCount) + 1;
        if (waits <= 10) {
            Store(mem->senderWaitCount, waits);
            XeloStdoutMessage(__FILE_NAME__, "______System ctrl: wait %d before lock", int(waits));
            return NoFrameMade(e, fromStartup, 16);
        }
        // Abandoned: its writer posts nothing now. The slot is given back to
        // the ring at once, or it would never be free again.
        Store(mem->senderWaitCount, 0);
        StoreByte(slot->taken, 1);
        std::atomic_ref<int32_t>(mem->system.releasedCount).fetch_add(1, std::memory_order_acq_rel);
        XeloStdoutMessage(__FILE_NAME__, "______System ctrl: frame locked");
        return NoFrameMade(e, fromStartup, 0);
    }
    Store(mem->senderWaitCount, 0);

    ClientFrameHeader h;
    memcpy(&h, &slot->header, sizeof h);
    int32_t textLength = h.textLength;
    if (textLength < 0 || textLength > CS_SYS_TEXT_MAX || h.totalLength != textLength + CS_SYS_HEADER_LENGTH) {
        // Not a slot a writer of this system made: give it back unsent.
        XeloStdoutMessage(__FILE_NAME__, "*** system request %d dropped: bad lengths (%d, %d)", int(h.code),
                          int(h.textLength), int(h.totalLength));
        std::atomic_ref<int32_t>(mem->system.releasedCount).fetch_add(1, std::memory_order_acq_rel);
        Store(mem->slotSendIndex, (index + 1) % n);
        return 0;
    }
    const bool print = h.code == CS_SYS_CMD_PRINT && textLength > 0;
    if (print && !EntriesFree(e, XELO_DEST_FILE, 1, 2)) return NoFrameMade(e, fromStartup, 16);
    if (h.code == 13 || h.code == 14 || h.code == 15) e->purge = 1;

    // A print's slot is released once its host frame and its log write are
    // both done: by the flush, unless the log is written at once by the
    // calling thread while the frame waits for the send thread.
    const bool releaseOnFrame = !print || (e->location[XELO_DEST_HOST] == XELO_LOCATION_THREAD &&
                                           e->location[XELO_DEST_FILE] == XELO_LOCATION_CALLER);
    TargetRequestEntry* entry = Begin(e, XELO_DEST_HOST, 1, 0);
    entry->release = releaseOnFrame ? 1 : 0;
    entry->host.headerOffset = kSlotSize * index;
    entry->host.headerLength = h.totalLength;
    entry->host.headerPresent = 1;
    entry->host.frameCounter = 0;
    entry->host.totalLength = h.totalLength;
    entry->host.lastPiece = 1;
    Commit(e, XELO_DEST_HOST, 1, entry);
    if (print) {
        [[maybe_unused]] int w = TR_WriteFile(e, 0, 0, 0, kSlotSize * index + CS_SYS_HEADER_LENGTH, textLength);
        [[maybe_unused]] int f = TR_FlushFile(e, 0, 0, releaseOnFrame ? 0 : 1);
        assert(w == 0 && f == 0);  // the entries were found free above, and only the engine posts
    }
    Store(mem->slotSendIndex, (index + 1) % n);
    return 0;
}

// ---- Client frames (clients 1 to 5) ----

void DropClientRequest(ClientControlBlock* b, TR_PieceTracker* t, int32_t queue) {
    ResetTracker(t);
    b->readPosition = queue > 0 ? (b->readPosition + 1) % queue : 0;
    CS_AddWaiting(b, -1);
}

int TR_SendClientData(TR_Engine* e, int client) {
    ClientControlBlock* b = &e->main->block[client];
    TR_ClientState* s = &e->client[client];
    const int32_t k = s->current;
    TR_PieceTracker* t = &s->tracker[k];
    ClientFrameRecord* fr = &b->frame[k];
    uint8_t* data = e->main->dataBuffer[client][k] + CS_DATA_PREFIX_SIZE;
    const int32_t queue = CS_CLIENT_MAX_QUEUE[client];
    int32_t position = b->readPosition;
    if (position < 0 || position >= queue) position = 0;
    b->readPosition = position;
    const int32_t offset = CS_RequestSlotOffset(fr, queue, position);
    const int32_t slotRoom = CS_RequestSlotRoom(fr, queue);
    const int32_t room = CS_FrameBufferRoom(e->main, client, k);

    if (!t->active) {
        int32_t length = -1;
        if (offset >= 0 && int64_t(offset) + kHeader <= room) memcpy(&length, data + offset + 31, sizeof length);
        if (length < kHeader || length > slotRoom || int64_t(offset) + length > room) {
            TR_ERR("Internal error: client %d request of %d bytes does not fit its slot (%d bytes)", client,
                   int(length), int(slotRoom));
            DropClientRequest(b, t, queue);
            return 0;
        }
        ResetTracker(t);
        t->total = uint32_t(length - kHeader);
        t->active = 1;
    }
    const int32_t remain = int32_t(t->total) - t->sentOfRequest;
    const int32_t piece = remain < TR_PIECE_MAX ? remain : TR_PIECE_MAX;
    const bool more = piece == TR_PIECE_MAX && remain > TR_PIECE_MAX;
    TargetRequestEntry* entry = Begin(e, XELO_DEST_HOST, e->priority[client], client);
    if (entry == nullptr) {
        PutBack(e, client, k);
        return 16;
    }
    entry->buffer = uint8_t(k);
    AddSegment(entry, offset + kHeader + t->sentOfRequest, piece);
    entry->host.headerOffset = offset;
    entry->host.headerLength = kHeader;
    entry->host.headerPresent = 1;
    entry->host.frameCounter = t->pieceCounter;
    entry->host.totalLength = piece + kHeader;
    entry->host.lastPiece = more ? 0 : 1;
    Commit(e, XELO_DEST_HOST, e->priority[client], entry);
    t->sentOfRequest += piece;
    t->lastPiece = piece;
    t->pieceCounter++;
    t->more = more ? 1 : 0;
    if (more) {
        PutBack(e, client, k);
        return 0;
    }
    ResetTracker(t);
    b->readPosition = (position + 1) % queue;
    CS_AddWaiting(b, -1);
    return 0;
}

// ---- Acquisition frames (clients 6 to 35) ----

int TR_SendAcqData(TR_Engine* e, int client) {
    ClientControlBlock* b = &e->main->block[client];
    TR_ClientState* s = &e->client[client];
    const int32_t k = s->current;
    TR_PieceTracker* t = &s->tracker[k];
    ClientFrameRecord* fr = &b->frame[k];
    uint8_t* data = e->main->dataBuffer[client][k] + CS_DATA_PREFIX_SIZE;
    const int32_t room = CS_FrameBufferRoom(e->main, client, k);
    const int64_t headerAt = fr->framePrefixPosition;
    const int64_t frameAt = headerAt + kAcqFrameBehind;
    const int32_t frameLength = fr->frameLength;
    int16_t pairs = -1;
    if (headerAt >= 0 && frameAt + kAcqFixedHeader <= room) memcpy(&pairs, data + frameAt + 8, sizeof pairs);
    const int64_t headerPart = kAcqFixedHeader + 8 * int64_t(pairs);
    if (pairs < 0 || frameLength < headerPart || frameAt + frameLength > room) {
        TR_ERR("Internal error: acquisition frame of client %d does not fit its buffer (%d bytes, %d pairs)", client,
               int(frameLength), int(pairs));
        ResetTracker(t);
        CS_ReleaseBuffer(e->main->dataBuffer[client][k]);
        return 0;
    }
    const int32_t headerBytes = kAcqExtra + int32_t(headerPart);  // the 7 bytes and the frame's header part
    const int32_t ringLength = frameLength - int32_t(headerPart);
    const int32_t limit = frameLength + kAcqExtra;
    const int32_t ringAt = int32_t(frameAt + headerPart);

    if (!t->active) {
        const int32_t chunk = fr->chunkBytes > 0 ? fr->chunkBytes : limit;
        int64_t request = (t->sentOfFrame == 0 ? headerBytes : 0) + int64_t(chunk);
        if (request > limit - t->sentOfFrame) request = limit - t->sentOfFrame;
        t->total = uint32_t(request);
        t->limit = limit;
        t->sentOfRequest = 0;
        t->pieceCounter = 0;
        t->active = 1;
        if (t->readPosition < 0 || t->readPosition >= ringLength) t->readPosition = 0;
        ClientFrameHeader h;
        memset(&h, 0, sizeof h);
        h.marker = CS_FRAME_MARKER;
        h.targetClient = int16_t(client);
        h.code = TR_ACQ_FRAME_CODE;
        ClientFrameHeader old;
        memcpy(&old, data + headerAt, sizeof old);
        h.clientValue = old.clientValue;
        h.value2 = old.value2;
        h.stepNumber = old.stepNumber;
        memcpy(data + headerAt, &h, sizeof h);
        const int16_t bufferNumber = int16_t(fr->index);
        const uint8_t continuous = uint8_t(b->continuous & 0xFF);
        memcpy(data + headerAt + kHeader, &bufferNumber, 2);
        memcpy(data + headerAt + kHeader + 2, &frameLength, 4);
        memcpy(data + headerAt + kHeader + 6, &continuous, 1);
    }
    const int32_t remain = int32_t(t->total) - t->sentOfRequest;
    const int32_t piece = remain < TR_PIECE_MAX ? remain : TR_PIECE_MAX;
    TargetRequestEntry* entry = Begin(e, XELO_DEST_HOST, e->priority[client], client);
    if (entry == nullptr) {
        PutBack(e, client, k);
        return 16;
    }
    entry->buffer = uint8_t(k);
    int32_t left = piece;
    const int32_t pos = t->sentOfFrame;
    if (pos < headerBytes) {
        const int32_t h = left < headerBytes - pos ? left : headerBytes - pos;
        AddSegment(entry, int32_t(headerAt) + kHeader + pos, h);
        left -= h;
    }
    int32_t readPosition = t->readPosition;
    if (left > 0 && ringLength > 0) {
        const int32_t first = left < ringLength - readPosition ? left : ringLength - readPosition;
        AddSegment(entry, ringAt + readPosition, first);
        if (left > first) AddSegment(entry, ringAt, left - first);
        readPosition = (readPosition + left) % ringLength;
    }
    const bool lastOfRequest = t->sentOfRequest + piece >= int32_t(t->total);
    const bool lastOfFrame = pos + piece >= limit;
    entry->host.headerOffset = int32_t(headerAt);
    entry->host.headerLength = kHeader;
    entry->host.headerPresent = 1;
    entry->host.frameCounter = t->frameCounter;
    entry->host.totalLength = piece + kHeader;
    entry->host.lastPiece = lastOfRequest ? 1 : 0;
    entry->release = lastOfFrame ? 1 : 0;
    Commit(e, XELO_DEST_HOST, e->priority[client], entry);
    t->sentOfRequest += piece;
    t->sentOfFrame += piece;
    t->lastPiece = piece;
    t->pieceCounter++;
    t->frameCounter++;
    t->readPosition = readPosition;
    if (t->sentOfFrame >= headerBytes) t->headerSent = 1;
    if (lastOfFrame) {
        ResetTracker(t);  // the frame's counters and header-sent flag
        return 0;
    }
    if (lastOfRequest) {
        t->active = 0;
        return 0;
    }
    PutBack(e, client, k);
    return 0;
}

// ---- MAT-files ----

// Builds a MAT header of the client's group at the start of buffer k's data.
// Its length, or -1.
int32_t BuildMatHeader(TR_Engine* e, int client, int k, int32_t columns) {
    ClientControlBlock* b = &e->main->block[client];
    char name[CS_MAT_NAME_SIZE];
    memcpy(name, b->matName, sizeof name);
    name[CS_MAT_NAME_SIZE - 1] = '\0';
    int32_t room = CS_FrameBufferRoom(e->main, client, k);
    const int32_t fpp = b->frame[k].framePrefixPosition;
    if (fpp > 0 && fpp < room) room = fpp;  // the header stays in front of the frame area
    return XeloMatFile_BuildHeader(e->main->dataBuffer[client][k] + CS_DATA_PREFIX_SIZE, room, b->matRows, columns,
                                   name);
}

// TR_WriteMatFile_Header: writes the header with columns (release as asked).
int TR_WriteMatFile_Header(TR_Engine* e, int client, int k, int release, int32_t columns) {
    const int32_t length = BuildMatHeader(e, client, k, columns);
    if (length < 0) {
        TR_ERR("MAT-file of client %d: invalid header (%d rows)", client, int(e->main->block[client].matRows));
        return TR_WriteFile(e, client, k, release, 0, 0);
    }
    return TR_WriteFile(e, client, k, release, 0, length);
}

int TR_MatOpen(TR_Engine* e, int client) {
    const int32_t k = e->client[client].current;
    ClientControlBlock* b = &e->main->block[client];
    b->matColumns = 0;
    // A new file's frames start where the acquisition writes them: at the
    // start of the file data area, with the first entry of its offset table.
    b->readPosition = 0;
    e->client[client].tracker[k].matFrameIndex = 0;
    if (!EntriesFree(e, XELO_DEST_FILE, e->priority[client], 2)) {
        PutBack(e, client, k);
        return 16;
    }
    // The open tells the send side the file's layout: a write that fails
    // leaves the file with its whole columns.
    TargetRequestEntry* open = BeginFile(e, client, k, XELO_FILE_OPEN, 0);
    if (open == nullptr) {
        PutBack(e, client, k);
        return 16;
    }
    open->file.mode = XELO_FILE_MODE_WRITE;
    const int32_t header = BuildMatHeader(e, client, k, 0);
    if (header > 0 && b->matRows > 0) {
        open->file.matHeaderBytes = header;
        open->file.matColumnBytes = b->matRows * 8;
    }
    Commit(e, XELO_DEST_FILE, e->priority[client], open);
    TR_WriteMatFile_Header(e, client, k, 1, 0);
    return 0;
}

int TR_MatClose(TR_Engine* e, int client) {
    ClientControlBlock* b = &e->main->block[client];
    const int32_t k = e->client[client].current;
    const int32_t waiting = std::atomic_ref<int32_t>(b->waitingRequests).load(std::memory_order_acquire);
    if (waiting > 0) TR_WARN("Please report proccess warning 1 (%d)", int(waiting));
    if (!EntriesFree(e, XELO_DEST_FILE, e->priority[client], 3)) {
        PutBack(e, client, k);
        return 16;
    }
    TR_SeekFile(e, client, k, 0, 0, SEEK_SET);
    TR_WriteMatFile_Header(e, client, k, 0, b->matColumns);
    TR_CloseFile(e, client, k, 1);
    return 0;
}

int TR_WriteMatFile_Frame(TR_Engine* e, int client) {
    ClientControlBlock* b = &e->main->block[client];
    TR_ClientState* s = &e->client[client];
    const int32_t k = s->current;
    TR_PieceTracker* t = &s->tracker[k];
    ClientFrameRecord* fr = &b->frame[k];
    uint8_t* data = e->main->dataBuffer[client][k] + CS_DATA_PREFIX_SIZE;
    const int32_t room = CS_FrameBufferRoom(e->main, client, k);
    const int64_t areaAt = int64_t(fr->framePrefixPosition) + kAcqFrameBehind;
    const int32_t area = fr->fileDataArea;
    const int32_t frameLength = fr->frameLength;
    int32_t readAt = b->readPosition;
    if (t->matFrameIndex < 0) t->matFrameIndex = 0;
    const int64_t tableAt = areaAt + area + 4 * int64_t(t->matFrameIndex);
    if (fr->framePrefixPosition < 0 || area < 0 || frameLength <= 0 || readAt < 0 ||
        int64_t(readAt) + frameLength > area || tableAt + 4 > room) {
        TR_ERR("Internal error: MAT frame of client %d outside its file data area (%d + %d of %d)", client,
               int(readAt), int(frameLength), int(area));
        ResetTracker(t);
        t->matFrameIndex = 0;
        b->readPosition = 0;
        CS_AddWaiting(b, -1);
        CS_ReleaseBuffer(e->main->dataBuffer[client][k]);
        return 0;
    }
    const int32_t frameAt = int32_t(areaAt + readAt);
    if (!t->active) {
        int32_t ringOffset = 0;
        memcpy(&ringOffset, data + tableAt, sizeof ringOffset);
        if (ringOffset < 0 || ringOffset >= frameLength) ringOffset = 0;
        ResetTracker(t);
        t->total = uint32_t(frameLength);
        t->readPosition = ringOffset;
        t->active = 1;
    }
    const int32_t remain = int32_t(t->total) - t->sentOfRequest;
    const int32_t piece = remain < TR_PIECE_MAX ? remain : TR_PIECE_MAX;
    const bool last = t->sentOfRequest + piece >= int32_t(t->total);
    const int32_t first = piece < frameLength - t->readPosition ? piece : frameLength - t->readPosition;
    if (TR_WriteFile(e, client, k, last ? 1 : 0, frameAt + t->readPosition, first, frameAt, piece - first) != 0) {
        PutBack(e, client, k);
        return 16;
    }
    t->sentOfRequest += piece;
    t->lastPiece = piece;
    t->pieceCounter++;
    t->readPosition = (t->readPosition + piece) % frameLength;
    if (!last) {
        PutBack(e, client, k);
        return 0;
    }
    b->matColumns += XeloMatFile_Columns(frameLength, b->matRows);
    b->readPosition = readAt + frameLength;
    const int32_t nextIndex = t->matFrameIndex + 1;
    ResetTracker(t);
    t->matFrameIndex = nextIndex;
    CS_AddWaiting(b, -1);
    if (area - b->readPosition < frameLength) {
        b->readPosition = 0;
        t->matFrameIndex = 0;
    }
    return 0;
}

// ---- Data to file ----

// One piece of client's data in frame record k as one file write: length
// bytes at offset (the bytes already written), with the release when asked
// (on the last piece only); the piece is counted in the record's tracker.
// 0, or 16 when the file queue's entry is in use (nothing written or counted).
int TR_WriteClientData(TR_Engine* e, int client, int k, int release, int32_t offset, int32_t length) {
    if (TR_WriteFile(e, client, k, release, offset, length) != 0) return 16;
    TR_PieceTracker* t = &e->client[client].tracker[k];
    t->sentOfRequest = offset + length;
    t->lastPiece = length;
    t->pieceCounter++;
    return 0;
}

int TR_DataToFile(TR_Engine* e, int client) {
    ClientControlBlock* b = &e->main->block[client];
    TR_ClientState* s = &e->client[client];
    const int32_t k = s->current;
    TR_PieceTracker* t = &s->tracker[k];
    ClientFrameRecord* fr = &b->frame[k];
    switch (t->fileState) {
        case kFileStateClosed: {
            const int32_t room = CS_FrameBufferRoom(e->main, client, k);
            if (fr->frameLength < 0 || fr->frameLength > room) {
                TR_ERR("Internal error: client %d data of %d bytes does not fit its buffer (%d bytes)", client,
                       int(fr->frameLength), int(room));
                CS_ReleaseBuffer(e->main->dataBuffer[client][k]);
                return 0;
            }
            if (TR_OpenFile(e, client, k, 0, XELO_FILE_MODE_WRITE) != 0) {
                PutBack(e, client, k);
                return 16;
            }
            ResetTracker(t);
            t->total = uint32_t(fr->frameLength);
            t->fileState = kFileStateOpen;
            PutBack(e, client, k);
            return 0;
        }
        case kFileStateOpen: {
            if (!EntriesFree(e, XELO_DEST_FILE, e->priority[client], 2)) {
                PutBack(e, client, k);
                return 16;
            }
            const int32_t remain = int32_t(t->total) - t->sentOfRequest;
            const int32_t piece = remain < TR_PIECE_MAX ? remain : TR_PIECE_MAX;
            if (TR_WriteClientData(e, client, k, 0, t->sentOfRequest, piece) != 0) {
                PutBack(e, client, k);
                return 16;
            }
            TR_FlushFile(e, client, k, 0);
            if (t->sentOfRequest >= int32_t(t->total)) t->fileState = kFileStateClose;
            PutBack(e, client, k);
            return 0;
        }
        default:
            if (TR_CloseFile(e, client, k, 1) != 0) {
                PutBack(e, client, k);
                return 16;
            }
            ResetTracker(t);
            return 0;
    }
}

int TR_ProcessRequest(TR_Engine* e, int client) {
    const int32_t k = e->client[client].current;
    const int32_t mode = e->main->block[client].frame[k].mode;
    switch (mode) {
        case CS_MODE_SEND:
            return client < CS_NB_PRIORITY_CLIENTS ? TR_SendClientData(e, client) : TR_SendAcqData(e, client);
        case CS_MODE_MAT_OPEN:
            return TR_MatOpen(e, client);
        case CS_MODE_MAT_FRAME:
            return TR_WriteMatFile_Frame(e, client);
        case CS_MODE_MAT_CLOSE:
            return TR_MatClose(e, client);
        case CS_MODE_DATA_TO_FILE:
            return TR_DataToFile(e, client);
        default:
            TR_ERR("Internal error: invalid target command %d.", int(mode));
            CS_ReleaseBuffer(e->main->dataBuffer[client][k]);
            return 0;
    }
}

bool TrackerBusy(const TR_PieceTracker* t) { return t->active || t->fileState != kFileStateClosed; }

int ServeClient(TR_Engine* e, int client, int32_t record) {
    ClientMainMemory* m = e->main;
    ClientControlBlock* b = &m->block[client];
    if (record < 0 || record >= CS_MAX_FRAME_RECORDS || record >= b->frameCount || m->dataBuffer[client][record] == nullptr) {
        TR_ERR("Internal error: request of client %d for frame %d, which it does not have", client, int(record));
        return 0;
    }
    TR_ClientState* s = &e->client[client];
    if (s->current < 0 || s->current >= CS_MAX_FRAME_RECORDS) s->current = 0;
    if (!TrackerBusy(&s->tracker[s->current])) {
        s->current = record;
        TR_PieceTracker* t = &s->tracker[record];
        if (b->frame[record].mode == CS_MODE_SEND && t->sentOfFrame == 0) t->readPosition = b->frame[record].readOffset;
    } else if (record != s->current) {
        // The other frame record waits until this one's request is done.
        PutBack(e, client, record);
        return 0;
    }
    return TR_ProcessRequest(e, client);
}

// One round: up to count requests (at most 10), clients 0 to 5 first.
int Serve(TR_Engine* e, int count = TR_REQUESTS_PER_CALL) {
    if (count < 0 || count > TR_REQUESTS_PER_CALL) count = TR_REQUESTS_PER_CALL;
    if (count == 0) return 3;
    for (int served = 0; served < count; ++served) {
        if (e->purge) {
            if (e->purgeCountdown < 1) {
                XeloSendSysAsyncFeedback(TR_FEEDBACK_PURGING);
                e->purgeFeedbackSent = 1;
                e->purgeCountdown = TR_PURGE_COUNTDOWN;
            } else {
                e->purgeCountdown--;
            }
        }
        int32_t client = -1, record = 0;
        bool high = PopPair(&e->sysMem->highList, &client, &record);
        if (!high && !PopPair(&e->sysMem->lowList, &client, &record)) return 3;
        if (client < 0 || client >= CS_NB_TARGET_CLIENTS || high != (client < CS_NB_PRIORITY_CLIENTS)) {
            TR_ERR("Internal error: invalid request (client %d) in the request list", int(client));
            continue;
        }
        const int r = client == 0 ? TR_SendSysData(e, 0) : ServeClient(e, client, record);
        if (r != 0) return r;
    }
    return 11;
}

// The send side tells of frames lost while the link is down once it has
// been up; frames lost while no host ever connected (auto-run) are told at
// close, so that the log says they did not reach a host.
void NoteLink(TR_Engine* e) {
    if (e->connection != nullptr && e->connection->sendConnected.load(std::memory_order_acquire) != 0)
        e->sawConnected = 1;
}

void ReportUnsentFrames(TR_Engine* e) {
    NoteLink(e);
    const uint32_t lost = XeloToHost_LostFrames();
    if (lost == 0 || e->sawConnected) return;
    TR_WARN("SEND: %u frame(s) to the host were not sent: no host connected", unsigned(lost));
}

// ---- Start-up ----

int TR_InitSysLogFile(TR_Engine* e) {
    const char* path = e->sysMem->system.filePath;
    char host[256];
    if (gethostname(host, sizeof host) != 0) host[0] = '\0';
    host[sizeof host - 1] = '\0';
    if (XeloSysLog_WriteBanner(path, time_t(e->sysMem->creationTime), host) != 0) {
        TR_ERR("Cannot open the system log file (%s)", path);
        return 5;
    }
    TR_INFO(3, "System log file opened (%s)", path);
    // no name from outside reaches the log; its own open for appending does
    XeloOwnFile_Claim(path, XELO_OWN_SYSTEM_LOG, 0);
    return TR_OpenFile(e, 0, 0, 0, XELO_FILE_MODE_APPEND) == 0 ? 0 : 5;
}

void FreeEngine(TR_Engine* e) {
    if (e == nullptr) return;
    if (e->main != nullptr) {
        CS_FreeDataMemories(e->main);
        if (CS_GetMainMemory(0) == e->main) CS_SetMainMemory(0, nullptr);
        free(e->main);
    }
    XeloHostSend_FreeLocation(e->send[0]);
    XeloHostSend_FreeLocation(e->send[1]);
    free(e);
}

// Drains the lists: serves while there is work, waiting waitMs on busy
// entries (those waits count towards the limit); when nothing is pending,
// re-announces the recorded files one by one.
void Drain(TR_Engine* e, int waitMs) {
    const int32_t limit = Limit(e);
    int32_t waited = 0;
    const uint64_t start = PlatNowNs();
    for (;;) {
        const int r = Serve(e);
        if (r == 0 || r == 11) {
            if (PlatNowNs() - start > uint64_t(2) * uint64_t(limit) * 1000000u) break;  // a printer that never stops
            continue;
        }
        if (r == 16) {
            if (waited >= limit) break;
            PlatSleepMs(uint32_t(waitMs));
            waited += waitMs;
            continue;
        }
        if (r == 3) {
            // The file-name list grows in the send thread: read it once its file work is done.
            SendLocation* files = Loc(e, XELO_DEST_FILE);
            while ((QueueBusy(files, 0) || QueueBusy(files, 1)) && waited < limit) {
                PlatSleepMs(10);
                waited += 10;
            }
            if (XeloSendSysFiles(e->location[XELO_DEST_FILE]) != -1) continue;
        }
        break;
    }
}

int InitLocked(const XeloTargetRequestSettings* settings) {
    TR_Engine* e = static_cast<TR_Engine*>(calloc(1, sizeof(TR_Engine)));
    if (e == nullptr) {
        TR_ERR("XeloTargetRequest_Init: error allocating %d bytes of memory", int(sizeof(TR_Engine)));
        return 12;
    }
    e->sysMem = static_cast<SystemControlMemory*>(settings->sysMem);
    if (settings->sysMem == XELO_SHMEM_FAILED) e->sysMem = nullptr;
    e->memRT = settings->memRT;
    e->sendPort = settings->sendPort;
    e->protocol = settings->protocolKind;
    e->autoRun = settings->autoRun ? 1 : 0;
    e->timeoutExt = settings->timeoutExt ? 1 : 0;
    e->purgeCountdown = TR_PURGE_COUNTDOWN;
    if (e->sysMem == nullptr) {
        TR_ERR("XeloTargetRequest_Init: no system-control memory");
        free(e);
        return 13;
    }
    // 2. thread locations
    if (settings->hostThread < 0 || settings->hostThread > 1 || settings->fileThread < 0 || settings->fileThread > 1) {
        TR_ERR("XeloTargetRequest_Init: invalid thread location");
        free(e);
        return 22;
    }
    e->location[XELO_DEST_HOST] = settings->hostThread;
    e->location[XELO_DEST_FILE] = settings->fileThread;
    e->used[settings->hostThread] = 1;
    e->used[settings->fileThread] = 1;
    // 3 and 7. the locations with their queues
    if (e->used[XELO_LOCATION_CALLER]) {
        e->send[XELO_LOCATION_CALLER] = XeloHostSend_NewLocation(1, XELO_SEND_QUEUE_CALLER);
        e->queuesBuilt[XELO_LOCATION_CALLER] = 1;
    }
    e->send[XELO_LOCATION_THREAD] = XeloHostSend_NewLocation(0, XELO_SEND_QUEUE_THREAD);
    e->queuesBuilt[XELO_LOCATION_THREAD] = 1;
    if ((e->used[XELO_LOCATION_CALLER] && e->send[XELO_LOCATION_CALLER] == nullptr) ||
        e->send[XELO_LOCATION_THREAD] == nullptr) {
        TR_ERR("XeloTargetRequest_Init: error allocating %d bytes pf memory", int(sizeof(SendLocation)));
        FreeEngine(e);
        return 12;
    }
    // 4. the send interface
    SendLocation* const locations[2] = {e->send[0], e->send[1]};
    const XeloHostSendSettings send = {e->location, settings->protocolKind, settings->sendPort, e->timeoutExt,
                                       locations};
    if (XeloHostSend_Init(&send) == 0) {
        TR_ERR("XeloTargetRequest_Init: error initializing send interface");
        FreeEngine(e);
        return 32;
    }
    // 5. the client/server memory
    if (CS_GetMainMemory(0) != nullptr) {
        TR_ERR("XeloTargetRequest_Init: Main memory has already been initialized");
        XeloHostSend_Close();
        FreeEngine(e);
        return 12;
    }
    e->main = static_cast<ClientMainMemory*>(calloc(1, sizeof(ClientMainMemory)));
    if (e->main == nullptr || CS_SetMainMemory(0, e->main) != 0) {
        TR_ERR("XeloTargetRequest_Init: cannot allocate %d bytes for main memory", int(sizeof(ClientMainMemory)));
        XeloHostSend_Close();
        FreeEngine(e);
        return 12;
    }
    e->main->lowList = &e->sysMem->lowList;
    for (int c = 0; c < CS_NB_TARGET_CLIENTS; ++c) e->main->block[c].clientNumber = c;
    TargetComm_Init(&e->connection);
    gEngine.store(e, std::memory_order_release);
    TR_SetPriorities();
    XeloTargetRequest_SetClientBuf(0, 0);
    XeloTargetRequest_SetClientBuf(1, 0);
    // 6.
    TR_INFO(3, "Requests to host will be sent from %s", e->location[XELO_DEST_HOST] ? "thread" : "main");
    TR_INFO(3, "Requests to file will be sent from %s", e->location[XELO_DEST_FILE] ? "thread" : "main");
    // 7. the send thread
    int r = 0;
    if (e->used[XELO_LOCATION_THREAD]) {
        if (SendThread_Start(settings->threadPriority) == -1) {
            TR_ERR("Error starting Send Thread");
            r = 10;
        } else {
            e->threadStarted = 1;
        }
    }
    // 8. the system log
    if (r == 0 && TR_InitSysLogFile(e) != 0) r = 13;
    if (r != 0) {
        if (e->threadStarted) SendThread_Stop(Limit(e) / 1000);
        XeloHostSend_Close();
        if (e->connection) TargetComm_Close();
        gEngine.store(nullptr, std::memory_order_release);
        FreeEngine(e);
    }
    return r;
}

void CloseLocked(TR_Engine* e) {
    const int32_t limit = Limit(e);
    // 1. drain
    Drain(e, 10);
    // 2. final MAT headers and closes
    for (int c = 1; c < CS_NB_TARGET_CLIENTS; ++c) {
        if (e->main->dataBuffer[c][0] == nullptr) continue;
        e->main->block[c].currentFrame = 0;
        e->client[c].current = 0;
        if (c < CS_NB_PRIORITY_CLIENTS) continue;
        if (WaitEntriesFree(e, XELO_DEST_FILE, 0, 2, 1000)) {
            TR_SeekFile(e, c, 0, 0, 0, SEEK_SET);
            TR_WriteMatFile_Header(e, c, 0, 1, e->main->block[c].matColumns);
        }
        if (WaitEntriesFree(e, XELO_DEST_FILE, 0, 1, 1000)) TR_CloseFile(e, c, 0, 1);
    }
    ReportUnsentFrames(e);
    // 3. purge the send thread's queues, then tell the host once that the
    // reset is done (the log is closed once, after its last line)
    SendLocation* thread = e->used[XELO_LOCATION_THREAD] ? e->send[XELO_LOCATION_THREAD] : nullptr;
    if (thread != nullptr) {
        for (int priority = 0; priority < 2; ++priority) {
            TR_INFO(2, "Purging target requests priority %d ...", priority);
            for (int waited = 0; QueueBusy(thread, priority) && waited < limit; waited += 10) {
                if (--e->purgeCountdown <= 0) {
                    XeloSendSysAsyncFeedback(TR_FEEDBACK_PURGING);
                    e->purgeFeedbackSent = 1;
                    while (Serve(e) == 0) {
                    }
                    e->purgeCountdown = TR_PURGE_COUNTDOWN;
                }
                PlatSleepMs(10);
            }
            TR_INFO(2, "Done purging target requests priority %d.", priority);
        }
    }
    if (e->purge && !e->purgeFeedbackSent) XeloSendSysAsyncFeedback(TR_FEEDBACK_PURGING);
    XeloPrintDebug(XELO_PREFIX_INFO, Tag(), "Reset done");
    XeloSendSysAsyncFeedback(TR_FEEDBACK_RESET_DONE);
    e->purge = 0;
    Drain(e, thread != nullptr ? 10 : 100);
    TR_CloseFile(e, 0, 0, 0);
    bool stopped = true;
    if (thread != nullptr) {
        int waited = 0;
        for (; QueueBusy(thread, 1) && waited < limit; waited += 100) PlatSleepMs(100);
        if (QueueBusy(thread, 1)) XeloStdoutMessage(__FILE_NAME__, "Timed out waiting for send to finish.\n");
        if (e->threadStarted) stopped = SendThread_Stop(limit / 1000) == 1;
    }
    // 4. close and free
    if (e->location[XELO_DEST_HOST] == XELO_LOCATION_CALLER) XeloToHost_Close();
    if (e->location[XELO_DEST_FILE] == XELO_LOCATION_CALLER) XeloToFile_Close();
    if (!stopped) {
        // The send thread still runs: its location and the data it points
        // into must outlive it.
        XeloStdoutMessage(__FILE_NAME__, "XeloTargetRequest_Close: send thread did not stop; its memory is kept");
        return;
    }
    XeloHostSend_Close();
    if (e->connection) TargetComm_Close();
    FreeEngine(e);
}

}  // namespace

int XeloTargetRequest_Init(const XeloTargetRequestSettings* settings) {
    if (settings == nullptr) return 22;
    LockEngine();
    if (gEngine.load(std::memory_order_acquire) != nullptr) {
        UnlockEngine();
        TR_ERR("XeloTargetRequest_Init: Main memory has already been initialized");
        return 12;
    }
    const int r = InitLocked(settings);
    UnlockEngine();
    return r;
}

int XeloTargetRequest_FinishInit(void) {
    LockEngine();
    TR_Engine* e = gEngine.load(std::memory_order_acquire);
    if (e == nullptr) {
        UnlockEngine();
        return 0;
    }
    const int connected = e->autoRun ? 1 : XeloToHost_Connect();
    CS_SetPumpFlag(1);
    SystemControlMemory* mem = e->sysMem;
    const int32_t limit = Limit(e);
    if (connected) {
        // The requests written before the pump flag, in their order.
        const uint64_t start = PlatNowNs();
        while (Load(mem->startupCount) != Load(mem->startupSentCount)) {
            std::atomic_ref<int32_t>(mem->startupSentCount).fetch_add(1, std::memory_order_acq_rel);
            const int r = TR_SendSysData(e, 1);
            if (r == 16 || r == 11) PlatSleepMs(10);
            if (PlatNowNs() - start > uint64_t(limit) * 1000000u) {
                XeloStdoutMessage(__FILE_NAME__, "XeloTargetRequest_FinishInit: start-up requests not all sent");
                break;
            }
        }
    }
    int result = connected ? 1 : 0;
    if (e->used[XELO_LOCATION_THREAD]) {
        SendLocation* files = Loc(e, XELO_DEST_FILE);
        int waited = 0;
        for (; QueueBusy(files, 1) && waited < limit; waited += 100) PlatSleepMs(100);
        if (QueueBusy(files, 1)) {
            TR_ERR("XeloTargetRequest_FinishInit: timed out waiting for send to finish");
            result = 0;
        }
    }
    UnlockEngine();
    return result;
}

int XeloTargetRequest_Handle(int client, int flags) {
    (void)flags;
    if (gEngine.load(std::memory_order_acquire) == nullptr) return 14;
    if (XeloHostSend_InSendThread()) return 16;  // the send thread never runs the engine
    if (!TryLockEngine()) return 16;             // running elsewhere, or in this very thread
    TR_Engine* e = gEngine.load(std::memory_order_acquire);
    if (e == nullptr) {
        UnlockEngine();
        return 14;
    }
    const int r = Serve(e, client);
    NoteLink(e);
    UnlockEngine();
    return r;
}

void XeloTargetRequest_Close(void) {
    if (gEngine.load(std::memory_order_acquire) == nullptr) return;
    LockEngine();
    TR_Engine* e = gEngine.load(std::memory_order_acquire);
    if (e != nullptr) {
        CloseLocked(e);
        gEngine.store(nullptr, std::memory_order_release);
    }
    UnlockEngine();
}

int XeloTargetRequest_SetClientBuf(int location, int client) {
    if (client < 0 || client >= CS_NB_TARGET_CLIENTS || location < 0 || location > 1) return 22;
    TR_Engine* e = gEngine.load(std::memory_order_acquire);
    if (e == nullptr || !e->used[location] || e->send[location] == nullptr) return 2;
    SendLocation* loc = e->send[location];
    if (client == 0) {
        uint8_t* system = reinterpret_cast<uint8_t*>(&e->sysMem->system);
        loc->dataBuffer[0][0] = loc->dataBuffer[0][1] = system;
    } else {
        loc->dataBuffer[client][0] = e->main->dataBuffer[client][0];
        loc->dataBuffer[client][1] = e->main->dataBuffer[client][1];
    }
    loc->buffersSet[client] = 1;
    return 0;
}

int XeloSendSysFiles(int location) {
    TR_Engine* e = gEngine.load(std::memory_order_acquire);
    if (e == nullptr || location < 0 || location > 1 || e->send[location] == nullptr) return -1;
    SendFileName f;
    if (HSI_GetFileName(location, e->filesAnnounced, &f) != 0) return -1;
    if (e->filesAnnounced++ == 0) {
        const int32_t dropped = HSI_FileNamesDropped(location);
        if (dropped > 0)
            TR_INFO(4, "%d earlier file%s announced when opened only: the last %d are announced again", int(dropped),
                    dropped == 1 ? "" : "s", int(HSI_FileNameCount(location)));
    }
    f.path[sizeof f.path - 1] = 0;
    return XeloSendFileName(f.path, uint8_t(f.modeLetter), f.value);
}

int TR_DisplaySysLogFile(void) { return 0; }

void TR_SetPriorities(void) {
    TR_Engine* e = gEngine.load(std::memory_order_acquire);
    if (e == nullptr) return;
    for (int c = 0; c < CS_NB_TARGET_CLIENTS; ++c) {
        e->priority[c] = c < CS_NB_PRIORITY_CLIENTS ? 1 : 0;
        e->list[c] = c < CS_NB_PRIORITY_CLIENTS ? &e->sysMem->highList : &e->sysMem->lowList;
    }
}

int TR_GetClientPriority(int client) {
    TR_Engine* e = gEngine.load(std::memory_order_acquire);
    if (e == nullptr || client < 0 || client >= CS_NB_TARGET_CLIENTS) return -1;
    return e->priority[client];
}

RequestList* TR_GetClientRequestList(int client) {
    TR_Engine* e = gEngine.load(std::memory_order_acquire);
    if (e == nullptr || client < 0 || client >= CS_NB_TARGET_CLIENTS) return nullptr;
    return e->list[client];
}
