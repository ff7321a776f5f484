// The client/server memory and the request writers. Each target client
// registers here and gets a data memory cut into frame buffers and request
// slots; CS_RequestSendData stores a client's frame in its next slot and
// posts it. The writer of system requests stores each print, notification
// and feedback in the next slot of the system-control memory, guards the
// ring against print floods and posts the slot for the target-request engine.
//
// Writers run in every thread that prints (step loop, host-link threads, the
// UDP receive thread, task threads). One process-private mutex (priority
// inheritance, so a low-priority printer cannot stall the step loop)
// serialises them: the write index, the take count, the flood countdown, the
// start-up counter and the producer side of the request lists are changed
// only under it, and the memory is swapped or removed only under it. The
// ready byte hands a slot to the engine. A process that prints into another
// process's memory (XeloSystemCtrl_Register) is not serialised with that
// process's writers; nothing in this system does so. Never call from a
// signal handler.
#include "XeloClientServer.h"

#include <atomic>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloSystemCtrl.h"
#include "XeloTargetRequest.h"
#include "plat/clock.h"
#include "plat/realtime.h"

// A client's entry serves twice in CS_RequestSendData: as the limit on waiting requests and as the
// number of slots its frame is cut into. Raising it therefore shrinks each slot: 1000 usable bytes
// give client 1 five slots of 200 bytes and client 2 two slots of 500.
int32_t CS_CLIENT_MAX_QUEUE[CS_NB_PRIORITY_CLIENTS] = {XELO_SYSCTRL_SLOTS_DEFAULT, 5, 2, 5, 5, 1};

namespace {

pthread_mutex_t gWriterLock;
pthread_once_t gWriterLockOnce = PTHREAD_ONCE_INIT;
// Null until a memory is set; writers then return -1. Atomic because CS_GetSystemMemory reads it
// without the lock.
std::atomic<SystemControlMemory*> gSysMem{nullptr};

// Runs once through pthread_once. If the protocol or the first init is refused, the mutex is
// initialised again with default attributes. gWriterLock has no static initialiser, so it must be
// reached through CS_LockWriters.
void CS_InitWriterLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    const bool inherit = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 &&
                         pthread_mutex_init(&gWriterLock, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (!inherit) pthread_mutex_init(&gWriterLock, nullptr);  // a plain mutex still serialises
}

// The mutex is not recursive: code that runs with it held must not call a function that takes it
// again, or the thread waits for itself. That is why CS_PostRequestLocked exists beside
// CS_PostRequest.
void CS_LockWriters() {
    pthread_once(&gWriterLockOnce, CS_InitWriterLock);
    [[maybe_unused]] int r = pthread_mutex_lock(&gWriterLock);
    assert(r == 0);
}

void CS_UnlockWriters() {
    [[maybe_unused]] int r = pthread_mutex_unlock(&gWriterLock);
    assert(r == 0);
}

// Shared words are reached through atomic_ref: the engine, the send side and
// other processes read and write them concurrently.
inline int32_t Load(int32_t& word) { return std::atomic_ref<int32_t>(word).load(std::memory_order_acquire); }
inline void Store(int32_t& word, int32_t v) { std::atomic_ref<int32_t>(word).store(v, std::memory_order_release); }
// The byte accesses are sequentially consistent because a writer stores ready and then loads
// taken, two different bytes. Release and acquire alone would let that load move ahead of the
// store, and the writer would decide on an outdated mark.
inline uint8_t LoadByte(uint8_t& b) { return std::atomic_ref<uint8_t>(b).load(std::memory_order_seq_cst); }
inline void StoreByte(uint8_t& b, uint8_t v) { std::atomic_ref<uint8_t>(b).store(v, std::memory_order_seq_cst); }

// Posting without the lock (the caller holds it).
int CS_PostRequestLocked(RequestList* list, int32_t targetClient, int32_t frameRecord) {
    // The counts run on and wrap, so their distance is taken unsigned: posted 2147483647 plus one
    // wraps to -2147483648, and against handled 2147483646 the difference is still 2.
    const uint32_t pending = uint32_t(Load(list->postedCount)) - uint32_t(Load(list->handledCount));
    if (pending >= CS_REQUEST_LIST_ENTRIES) {
        XeloStdoutMessage(__FILE_NAME__, "*** Please report request buffer FULL");
        return -1;
    }
    int32_t w = list->writeIndex;
    if (w < 0 || w >= CS_REQUEST_LIST_ENTRIES) w = 0;  // a damaged index restarts the ring
    // The entry is filled with plain writes and postedCount is raised last with a release store. A
    // reader that acquires the count therefore sees a complete entry; raising it earlier could
    // expose a half-written one.
    list->entries[w].targetClient = targetClient;
    list->entries[w].frameRecord = frameRecord;
    Store(list->writeIndex, (w + 1) % CS_REQUEST_LIST_ENTRIES);
    Store(list->postedCount, int32_t(uint32_t(Load(list->postedCount)) + 1u));  // publishes the entry
    return 0;
}

// The current step number in whole steps, within int32.
int32_t CS_StepNumber() {
    double step = XeloStepNumber();
    // The negated comparison also catches NaN, which becomes 0. Both limits are tested before the
    // cast because converting an out-of-range double to int32 is undefined: 3e9 gives INT32_MAX,
    // and 7.9 gives 7.
    if (!(step > -2147483648.0)) return step != step ? 0 : INT32_MIN;
    if (step >= 2147483647.0) return INT32_MAX;
    return int32_t(step);
}

}  // namespace

// totalLength must include the header itself, since CS_RequestSendData copies that many bytes from
// the start of the record and refuses less than the header size. The step number stays 0 here and
// is filled in when the record is sent.
ClientFrameHeader CS_MakeFrameHeader(int16_t targetClient, int16_t code, double value, int16_t value1,
                                     int16_t clientValue, int16_t value2, int16_t textLength, int32_t totalLength) {
    ClientFrameHeader h;
    memset(&h, 0, sizeof h);
    h.marker = CS_FRAME_MARKER;
    h.targetClient = targetClient;
    h.code = code;
    h.value = value;
    h.value1 = value1;
    h.clientValue = clientValue;
    h.value2 = value2;
    h.textLength = textLength;
    h.totalLength = totalLength;
    return h;
}

// Everything not passed in is zero, including byte37 and the value fields that
// CS_RequestSysSendData copies to the slot. Text length, total length and step number are not
// taken from the request; the sender works them out.
SystemRequest CS_MakeSysRequest(int16_t code, double value, int16_t value1, int16_t value2) {
    SystemRequest r;
    memset(&r, 0, sizeof r);
    r.header.code = code;
    r.header.value = value;
    r.header.value1 = value1;
    r.header.value2 = value2;
    return r;
}

// Claims a slot by raising takeCount, fills it between clearing and setting ready, then makes it
// known to the engine. Returns 0 once a slot is filled, even if the flood warning took the print's
// place, and -1 if there is no memory or the request is dropped.
int CS_RequestSysSendData(SystemRequest request, const char* text, int length) {
    static const char kFloodWarning[] =
        "\n%s*** There are too many prints from this target subsystem (max. per execution cycle = %d).\n"
        "%s*** Some messages may be dropped! Use the \"XELO_PRINT_MAX\" user variable for more prints.\n\n";
    char warning[512];

    if (text == nullptr || length < 0) length = 0;
    // Longer text is cut, not refused. The terminator goes to text[length], so the slot's text
    // array needs one byte beyond CS_SYS_TEXT_MAX.
    if (length > CS_SYS_TEXT_MAX) length = CS_SYS_TEXT_MAX;

    CS_LockWriters();
    SystemControlMemory* mem = gSysMem.load(std::memory_order_acquire);
    if (mem == nullptr) {
        CS_UnlockWriters();
        return -1;
    }
    const int32_t n = XeloSystemCtrl_SlotCount(mem);
    // Free slots are the lead of releasedCount over takeCount, taken unsigned so that it survives
    // a wrap: released 130 and taken 124 leave 6. The lead must equal the slot count when no slot
    // is in use.
    const int32_t freeSlots = n > 0 ? int32_t(uint32_t(Load(mem->system.releasedCount)) -
                                              uint32_t(Load(mem->system.takeCount)))
                                    : 0;
    const bool isPrint = request.header.code == CS_SYS_CMD_PRINT;
    if (freeSlots <= 0) {
        CS_UnlockWriters();
        XeloStdoutMessage(__FILE_NAME__, "*** system command %d dropped", int(request.header.code));
        return -1;
    }
    // The last five slots are kept for requests other than prints, so a burst of output cannot
    // crowd out notifications and feedback: with 5 free a print is dropped while another command
    // is still stored.
    if (isPrint && freeSlots <= 5) {
        CS_UnlockWriters();
        XeloStdoutMessage(__FILE_NAME__, "*** system print command dropped (%.*s)", length, length ? text : "");
        return -1;
    }
    // The countdown spaces out the warnings. With 100 slots it is set to 95 and the warning itself
    // lowers it to 94, so 94 more prints must be stored before another warning can replace one.
    if (isPrint && freeSlots == 6 && Load(mem->floodCountdown) == 0) {
        // The ring is nearly full: this print gives way to the flood warning.
        int w = snprintf(warning, sizeof warning, kFloodWarning, "WARNING: ", int(n - 5), "WARNING: ");
        request = CS_MakeSysRequest(CS_SYS_CMD_PRINT, -1.0, 0, 1);
        text = warning;
        // snprintf returns the full length the text needed, or a negative value on error, so the
        // result is brought into range before it is used as a copy length.
        length = w < 0 ? 0 : (w > CS_SYS_TEXT_MAX ? CS_SYS_TEXT_MAX : w);
        Store(mem->floodCountdown, n - 5);
        XeloStdoutMessage(__FILE_NAME__, "*** system print buffer is full, adding \"buffer full\" message.");
    }

    if (isPrint) {
        const int32_t countdown = Load(mem->floodCountdown);
        if (countdown != 0) Store(mem->floodCountdown, countdown - 1);
    }
    // From here the slot is claimed. No later path may leave without filling it and setting ready,
    // or takeCount would count a slot that holds no request.
    Store(mem->system.takeCount, int32_t(uint32_t(Load(mem->system.takeCount)) + 1u));
    int32_t index = Load(mem->slotWriteIndex);
    if (index < 0 || index >= n) index = 0;  // a damaged index restarts the ring
    Store(mem->slotWriteIndex, (index + 1) % n);

    SystemRequestSlot* slot = XeloSystemCtrl_Slot(mem, index);
    StoreByte(slot->ready, 0);
    StoreByte(slot->taken, 0);  // the slot is free: a mark of an earlier use is stale
    ClientFrameHeader h;
    memset(&h, 0, sizeof h);
    h.marker = CS_FRAME_MARKER;
    h.targetClient = 0;
    h.code = request.header.code;
    h.value = request.header.value;
    h.value1 = request.header.value1;
    h.value2 = request.header.value2;
    // The terminator is counted in neither length: a 20-byte text gives textLength 20 and
    // totalLength 20 plus CS_SYS_HEADER_LENGTH.
    h.textLength = int16_t(length);
    h.stepNumber = CS_StepNumber();
    h.totalLength = length + CS_SYS_HEADER_LENGTH;
    memcpy(&slot->header, &h, sizeof h);
    if (length > 0) memcpy(slot->text, text, size_t(length));
    slot->text[length] = '\0';
    slot->byte37 = request.byte37;
    slot->value38 = request.value38;
    slot->value42 = request.value42;
    slot->value44 = request.value44;
    // Must stay after the last write to the slot: this store is what makes the header, text and
    // values visible to a reader that sees ready as 1.
    StoreByte(slot->ready, 1);

    // A taken mark that is already set means the slot was picked up after ready was stored, so no
    // post is needed. Otherwise the request is counted in startupCount while the pump is off, or
    // posted to the high list when it is on. The posted entry carries no slot index, just client 0
    // and frame 0.
    if (LoadByte(slot->taken) == 0) {
        if (LoadByte(mem->pumpFlag) == 0)
            std::atomic_ref<int32_t>(mem->startupCount).fetch_add(1, std::memory_order_acq_rel);
        else
            CS_PostRequestLocked(&mem->highList, 0, 0);
    }
    CS_UnlockWriters();
    return 0;
}

// For callers that do not hold the writers' lock. A nonzero result means nothing was queued, so
// the caller must take back what it prepared, as CS_RequestSendData and CS_PostFrameRequest do.
int CS_PostRequest(RequestList* list, int32_t targetClient, int32_t frameRecord) {
    if (list == nullptr) return -1;
    CS_LockWriters();
    int r = CS_PostRequestLocked(list, targetClient, frameRecord);
    CS_UnlockWriters();
    return r;
}

// Writers hold the lock for as long as they use the memory, so none is still inside the old one
// when this returns. The old memory is not freed but handed back to the caller; passing null makes
// later system requests return -1.
SystemControlMemory* CS_SetSystemMemory(SystemControlMemory* memory) {
    CS_LockWriters();
    SystemControlMemory* old = gSysMem.exchange(memory, std::memory_order_acq_rel);
    CS_UnlockWriters();
    return old;
}

// Takes no lock, so CS_SetSystemMemory does not wait for a caller that is still using the pointer
// returned here.
SystemControlMemory* CS_GetSystemMemory(void) { return gSysMem.load(std::memory_order_acquire); }

int CS_SystemPumpFlag(void) {
    CS_LockWriters();
    SystemControlMemory* mem = gSysMem.load(std::memory_order_acquire);
    int on = mem != nullptr && LoadByte(mem->pumpFlag) == 1;
    CS_UnlockWriters();
    return on;
}

// Any nonzero argument is stored as 1, the value CS_SystemPumpFlag tests for. The lock keeps the
// change from falling in the middle of a system request. Nothing is posted here for requests
// counted in startupCount earlier.
void CS_SetPumpFlag(int on) {
    CS_LockWriters();
    SystemControlMemory* mem = gSysMem.load(std::memory_order_acquire);
    if (mem != nullptr) StoreByte(mem->pumpFlag, on ? 1 : 0);
    CS_UnlockWriters();
}

void CS_RaiseStartupCount(void) {
    CS_LockWriters();
    SystemControlMemory* mem = gSysMem.load(std::memory_order_acquire);
    if (mem != nullptr) std::atomic_ref<int32_t>(mem->startupCount).fetch_add(1, std::memory_order_acq_rel);
    CS_UnlockWriters();
}

// ---- Client/server memory ----

namespace {

const char kCsTag[] = "XeloClientServer";
const char* CsTag() { return global_print_level <= 3 ? kCsTag : ""; }

// The node table: one entry at first, grown to hold a larger node number.
ClientMainMemory** gMainMemory = nullptr;
// The table is not covered by the writers' lock, and growing it can move it, so CS_SetMainMemory
// must not run while another thread looks up a node.
int gMainMemoryCount = 0;

int32_t QueueLength(int client) {
    return client >= 0 && client < CS_NB_PRIORITY_CLIENTS ? CS_CLIENT_MAX_QUEUE[client] : 1;
}

}  // namespace

// Setting node 3 in a table of one entry grows it to four, with entries 1 and 2 null. A failed
// realloc returns 12 and leaves the old table in use, because its result is checked before
// gMainMemory is replaced.
int CS_SetMainMemory(int node, ClientMainMemory* memory) {
    if (node < 0 || node >= CS_NB_NODES_MAX) return 12;
    if (node >= gMainMemoryCount) {
        const int count = node + 1;
        ClientMainMemory** table =
            static_cast<ClientMainMemory**>(realloc(gMainMemory, sizeof(ClientMainMemory*) * size_t(count)));
        if (table == nullptr) return 12;
        for (int i = gMainMemoryCount; i < count; ++i) table[i] = nullptr;
        gMainMemory = table;
        gMainMemoryCount = count;
    }
    ClientMainMemory* old = gMainMemory[node];
    // Ownership depends on the new value. A different memory frees the old one with its data
    // memories, so it must come from the malloc family; null merely clears the entry and leaves
    // the old memory to the caller.
    if (old != nullptr && old != memory && memory != nullptr) {
        XeloStdoutMessage(__FILE_NAME__, "CS_SetMainMemory: overlaying pointer (was 0x%lx, new is 0x%lx), freeing old",
                          (unsigned long)(uintptr_t)old, (unsigned long)(uintptr_t)memory);
        CS_FreeDataMemories(old);
        free(old);
    }
    gMainMemory[node] = memory;
    if (memory == nullptr && node == 0 && gMainMemoryCount == 1) {
        free(gMainMemory);  // the last entry gone: nothing is kept
        gMainMemory = nullptr;
        gMainMemoryCount = 0;
    }
    return 0;
}

// There are two failure values: the pointer -1 for a node number out of range and null for a node
// without memory. Callers must test both, as CS_Register does.
ClientMainMemory* CS_GetMainMemory(int node) {
    if (node < 0 || node >= CS_NB_NODES_MAX) return reinterpret_cast<ClientMainMemory*>(intptr_t(-1));
    if (node >= gMainMemoryCount) return nullptr;
    return gMainMemory[node];
}

// The node's main memory and the client's request list must exist beforehand. All checks come
// before the first write, so a refusal with -1 changes nothing; a failed sizing returns -8 with
// the fields already filled in.
int CS_Register(int processId, int node, ClientRegistration* registration, int sizeIt) {
    (void)processId;
    if (registration == nullptr) return -1;
    const int client = registration->targetClient;
    if (client < 0 || client >= CS_NB_TARGET_CLIENTS) return -1;
    ClientMainMemory* memory = CS_GetMainMemory(node);
    if (memory == nullptr || memory == reinterpret_cast<ClientMainMemory*>(intptr_t(-1))) return -1;
    if (registration->frameCount < 1 || registration->frameCount > CS_MAX_FRAME_RECORDS) return -1;
    RequestList* list = TR_GetClientRequestList(client);
    if (list == nullptr) return -1;

    ClientControlBlock* block = &memory->block[client];
    registration->mainMemory = memory;
    registration->mainMemoryAgain = memory;
    registration->control = block;
    block->clientNumber = client;
    block->frameCount = registration->frameCount;
    // Must be set before CS_SetBufferSize, which returns 0 without allocating while the block is
    // inactive.
    block->active = 1;
    registration->active = 1;
    registration->requestList = list;
    if (sizeIt) return CS_SetBufferSize(registration, memory);
    return 0;
}

namespace {
// Where frame buffer k of a data memory of total bytes cut into frames
// begins: on an 8-byte boundary, so that the counts of its prefix (atomic
// words) are aligned; k == frames gives the memory's end (8 bytes beyond
// total are allocated for the rounding).
int64_t BufferOffset(int64_t total, int k, int frames) {
    if (k >= frames) return total + 8;
    // With 1001 bytes in two frames, frame 1 begins at 500 rounded up to 504 and the end is 1009,
    // so the frames span 504 and 505 bytes.
    return ((total * k) / frames + 7) & ~int64_t(7);
}
}  // namespace

int CS_SetBufferSize(ClientRegistration* registration, ClientMainMemory* memory) {
    if (registration == nullptr || registration->control == nullptr) return -8;
    ClientControlBlock* block = registration->control;
    const int client = registration->targetClient;
    if (client < 0 || client >= CS_NB_TARGET_CLIENTS) return -8;
    if (memory != nullptr && memory->dataBuffer[client][0] != nullptr && block->dataSize == registration->dataSize) {
        XeloPrintDebug(XELO_PREFIX_WARNING, CsTag(), "Same memory size (%d) requested!", int(registration->dataSize));
        return 0;
    }
    if (block->active == 0) {
        XeloPrintDebug(XELO_PREFIX_WARNING, CsTag(), "SetBufferSize: Nothing to do! (NONE ACTIVE CONNECTION)");
        return 0;
    }
    if (memory == nullptr) {
        XeloPrintDebug(XELO_PREFIX_ERROR, CsTag(),
                       "Internal error: Main memory must be set before call of CS_SetBufferSize.");
        return -8;
    }
    const int32_t frames = block->frameCount < 1 || block->frameCount > CS_MAX_FRAME_RECORDS ? 1 : block->frameCount;
    block->frameCount = frames;
    block->dataSize = registration->dataSize;

    // Both buffer pointers lie in one allocation, so the first alone is freed. Every copy of the
    // addresses is cleared before the new allocation, so a failure leaves none pointing at freed
    // memory.
    free(memory->dataBuffer[client][0]);
    memory->dataBuffer[client][0] = memory->dataBuffer[client][1] = nullptr;
    memory->allocatedSize[client] = 0;
    registration->frameBuffer[0] = registration->frameBuffer[1] = nullptr;
    for (int k = 0; k < CS_MAX_FRAME_RECORDS; ++k) block->frame[k].bufferAddress = nullptr;

    // Summed in 64 bits because a dataSize near INT32_MAX would overflow. The -1 that
    // CS_RegisterSingleFrame passes for an unusable size is refused by the test below.
    const int64_t total = int64_t(registration->dataSize) + CS_DATA_EXTRA;
    uint8_t* data = nullptr;
    // A data memory must hold every frame's prefix and stay a 32-bit size.
    if (registration->dataSize >= 0 && total <= INT32_MAX) data = static_cast<uint8_t*>(calloc(1, size_t(total) + 8));
    if (data == nullptr) {
        XeloPrintDebug(XELO_PREFIX_ERROR, CsTag(), "Unable to allocate %d bytes of memory for client #%d",
                       int(total > INT32_MAX ? INT32_MAX : total), client);
        // With no frames and null buffers, CS_FrameBufferRoom reports 0 and CS_RequestSendData
        // answers -8.
        block->frameCount = 0;
        return -8;
    }
    memory->allocatedSize[client] = int32_t(total);
    // the step loop fills it a frame at a time: its pages are made present now rather than in a step
    (void)PlatPrefault(data, size_t(total) + 8);
    if (global_print_level <= 3) {
        XeloPrintDebug(XELO_PREFIX_INFO, CsTag(), "DATA MEM allocated: %d bytes for client %d", int(total), client);
        XeloPrintDebug(XELO_PREFIX_INFO, CsTag(), "(One extra signal for Write to File)");
    }
    // dataSize is divided, not total, so the CS_DATA_EXTRA bytes stay out of the usable size: 1001
    // bytes in two frames give 500 each.
    const int32_t slotSize = registration->dataSize / frames;
    for (int k = 0; k < frames; ++k) {
        ClientFrameRecord* fr = &block->frame[k];
        uint8_t* buffer = data + BufferOffset(total, k, frames);
        fr->index = k;
        fr->usableSize = slotSize;
        fr->chunkBytes = slotSize;
        fr->readOffset = 0;
        fr->slotOffset = int32_t(BufferOffset(total, k, frames));
        fr->bufferAddress = buffer;
        registration->frameBuffer[k] = buffer;
        memory->dataBuffer[client][k] = buffer;
    }
    XeloTargetRequest_SetClientBuf(0, client);
    XeloTargetRequest_SetClientBuf(1, client);
    return 0;
}

// Frees the data memories but not the main memory itself. A registration's own frameBuffer copies
// are not cleared here and must not be used afterwards.
void CS_FreeDataMemories(ClientMainMemory* memory) {
    if (memory == nullptr) return;
    for (int c = 1; c < CS_NB_TARGET_CLIENTS; ++c) {
        free(memory->dataBuffer[c][0]);
        memory->dataBuffer[c][0] = memory->dataBuffer[c][1] = nullptr;
        memory->allocatedSize[c] = 0;
        for (int k = 0; k < CS_MAX_FRAME_RECORDS; ++k) memory->block[c].frame[k].bufferAddress = nullptr;
    }
}

namespace {
// Waits until done() holds, looking at once and then every stepNs on a grid
// from the start, for at most boundNs of the clock. True when it held.
template <typename Done>
bool CS_WaitFor(Done done, uint64_t boundNs, uint64_t stepNs) {
    const uint64_t start = PlatNowNs();
    // Keeping next on the grid stops late wake-ups from adding up: with a 1 s step, waking at 1.2
    // s leads to the next look at 2 s, not 2.2 s.
    for (uint64_t next = start;;) {
        if (done()) return true;
        const uint64_t now = PlatNowNs();
        if (now - start >= boundNs) return false;
        while (next <= now) next += stepNs;
        // The last sleep is cut to the bound, so done() is tested once more at the end before the
        // wait gives up.
        const uint64_t end = start + boundNs;
        PlatSleepUntilNs(next < end ? next : end);
    }
}
constexpr uint64_t kSecondNs = 1000000000ull;
constexpr uint64_t kStopStepNs = 10000000ull;  // CS_Stop looks every 10 ms
}  // namespace

// Zero or negative seconds mean a single look. The status is polled once a second, so readiness
// can be noticed up to a second late.
int CS_InitWait(ClientServerWait* record, int seconds) {
    if (record == nullptr) return -1;
    const uint64_t bound = uint64_t(seconds > 0 ? seconds : 0) * kSecondNs;
    return CS_WaitFor([record] { return Load(record->status) == CS_WAIT_READY; }, bound, kSecondNs) ? 0 : -1;
}

int CS_Stop(int node, ClientServerWait* record) {
    if (record == nullptr || Load(record->active) == 0) return -2;
    // 2, unless the partner has written 3 already (or writes it meanwhile).
    std::atomic_ref<int32_t> word(record->status);
    int32_t status = word.load(std::memory_order_acquire);
    // A plain store could overwrite a CS_WAIT_STOPPED the partner has just written, and the wait
    // below would then run to its bound. A failed exchange reloads status, so the loop ends once
    // the stop is written or the partner's answer is seen.
    while (status != CS_WAIT_STOPPED && !word.compare_exchange_weak(status, CS_WAIT_STOP, std::memory_order_acq_rel))
        continue;
    const uint64_t bound = uint64_t(CS_STOP_WAIT_SECONDS) * kSecondNs;
    if (!CS_WaitFor([record] { return Load(record->status) == CS_WAIT_STOPPED; }, bound, kStopStepNs))
        XeloPrintDebug(XELO_PREFIX_WARNING, CsTag(), "CS_Stop: the partner did not confirm the stop within %d s",
                       int(CS_STOP_WAIT_SECONDS));
    // The memory is let go after the partner has stopped using it or the bound has passed; a
    // timeout is reported but does not end the stop. Both waits together can last twice
    // CS_STOP_WAIT_SECONDS.
    if (!CS_WaitFor([record] { return Load(record->partner) != 1; }, bound, kStopStepNs))
        XeloPrintDebug(XELO_PREFIX_WARNING, CsTag(), "CS_Stop: the partner still uses the memory after %d s more",
                       int(CS_STOP_WAIT_SECONDS));
    record->memory = nullptr;
    // Passing null does not free the main memory, so it remains for its owner to release.
    CS_SetMainMemory(node, nullptr);
    Store(record->active, 0);
    return 0;
}

int32_t CS_FrameBufferRoom(const ClientMainMemory* memory, int client, int k) {
    if (memory == nullptr || client < 0 || client >= CS_NB_TARGET_CLIENTS || k < 0 || k >= CS_MAX_FRAME_RECORDS)
        return 0;
    const ClientControlBlock* block = &memory->block[client];
    const int64_t total = memory->allocatedSize[client];
    const int32_t frames = block->frameCount;
    if (total <= 0 || frames < 1 || frames > CS_MAX_FRAME_RECORDS || k >= frames ||
        memory->dataBuffer[client][k] == nullptr)
        return 0;
    // Measured between the rounded offsets, so it matches the real distance to the next buffer.
    // The last frame's span includes the 8 bytes allocated beyond total.
    const int64_t span = BufferOffset(total, k + 1, frames) - BufferOffset(total, k, frames);
    return span > CS_DATA_PREFIX_SIZE ? int32_t(span - CS_DATA_PREFIX_SIZE) : 0;
}

int32_t CS_RequestSlotRoom(const ClientFrameRecord* frame, int32_t queueLength) {
    if (frame == nullptr || queueLength < 1 || frame->usableSize <= 0) return 0;
    return frame->usableSize / queueLength;
}

// Multiplies in 64 bits before dividing, which spreads the remainder over the slots. 1003 usable
// bytes and a queue of 5 give offsets 0, 200, 401, 601 and 802; the room of 200 is rounded down,
// so neighbouring slots do not overlap.
int32_t CS_RequestSlotOffset(const ClientFrameRecord* frame, int32_t queueLength, int32_t j) {
    if (frame == nullptr || queueLength < 1 || j < 0 || j >= queueLength || frame->usableSize < 0) return -1;
    return int32_t((int64_t(frame->usableSize) * j) / queueLength);
}

// fetch_add yields the count before the change, so delta is added again to return the new one.
int32_t CS_AddWaiting(ClientControlBlock* block, int32_t delta) {
    return std::atomic_ref<int32_t>(block->waitingRequests).fetch_add(delta, std::memory_order_acq_rel) + delta;
}

// The prefix sits at the very start of the buffer, and its count needs the alignment that
// BufferOffset provides for atomic access.
void CS_ReleaseBuffer(uint8_t* frameBuffer) {
    if (frameBuffer == nullptr) return;
    ClientDataPrefix* prefix = reinterpret_cast<ClientDataPrefix*>(frameBuffer);
    std::atomic_ref<int32_t>(prefix->releasedCount).fetch_add(1, std::memory_order_acq_rel);
}

// registration must not be null, and targetClient needs an entry in CS_CLIENT_MAX_QUEUE, which is
// indexed directly below. On failure the registration is zeroed again, so CS_RequestSendData would
// treat it as not connected.
int CS_RegisterSingleFrame(int processId, ClientRegistration* registration, int32_t targetClient, int64_t dataSize) {
    memset(registration, 0, sizeof *registration);
    registration->targetClient = targetClient;
    registration->frameCount = 1;
    registration->dataSize = dataSize < 0 || dataSize > INT32_MAX - CS_DATA_EXTRA ? -1 : int32_t(dataSize);
    const int r = CS_Register(processId, 0, registration, 1);
    if (r != 0) {
        memset(registration, 0, sizeof *registration);
        return r;
    }
    ClientControlBlock* block = registration->control;
    block->clientNumber = targetClient;
    block->continuous = 0;
    ClientFrameRecord* frame = &block->frame[0];
    frame->index = 0;
    frame->mode = CS_MODE_SEND;
    frame->frameLength = CS_RequestSlotRoom(frame, CS_CLIENT_MAX_QUEUE[targetClient]);
    return 0;
}

// Returns -8 when there is no usable connection and -7 when the queue is full, the record does not
// fit or the post fails. The write position and slot bytes change outside the writers' lock, so
// one client's requests must not be sent from two threads at once.
int CS_RequestSendData(void* record, ClientRegistration* registration) {
    const int client = registration ? registration->targetClient : -1;
    ClientControlBlock* block = registration ? registration->control : nullptr;
    if (registration == nullptr || block == nullptr || registration->mainMemory == nullptr) {
        XeloPrintDebug(XELO_PREFIX_ERROR, CsTag(), "Client %d: not connected to shared memory.", client);
        return -8;
    }
    if (client < 1 || client >= CS_NB_PRIORITY_CLIENTS || record == nullptr) {
        XeloPrintDebug(XELO_PREFIX_ERROR, CsTag(), "Client %d: not connected to shared memory.", client);
        return -8;
    }
    const int32_t queue = QueueLength(client);
    const int32_t waiting = std::atomic_ref<int32_t>(block->waitingRequests).load(std::memory_order_acquire);
    // This limit protects the slots: with a queue of 5 and 5 requests waiting, the write position
    // has come round to a slot still in use.
    if (waiting >= queue) {
        XeloPrintDebug(XELO_PREFIX_INFO, CsTag(), "Client %d: buffer full. %d request waiting (max request queue=%d)",
                       client, int(waiting), int(queue));
        return -7;
    }
    int32_t k = block->currentFrame;
    if (k < 0 || k >= block->frameCount || k >= CS_MAX_FRAME_RECORDS) k = 0;
    ClientFrameRecord* fr = &block->frame[k];
    uint8_t* buffer = registration->mainMemory->dataBuffer[client][k];
    int32_t position = block->writePosition;
    if (position < 0 || position >= queue) position = 0;
    const int32_t offset = CS_RequestSlotOffset(fr, queue, position);
    const int32_t room = CS_RequestSlotRoom(fr, queue);
    const int32_t bufferRoom = CS_FrameBufferRoom(registration->mainMemory, client, k);
    if (buffer == nullptr || offset < 0 || bufferRoom <= 0) {
        XeloPrintDebug(XELO_PREFIX_ERROR, CsTag(), "Client %d: not connected to shared memory.", client);
        return -8;
    }
    ClientFrameHeader header;
    memcpy(&header, record, sizeof header);
    const int32_t length = header.totalLength;
    // The record must lie within its own request slot and the frame buffer.
    if (length < int32_t(sizeof(ClientFrameHeader)) || length > room || int64_t(offset) + length > bufferRoom) {
        XeloPrintDebug(XELO_PREFIX_ERROR, CsTag(), "Client %d: request of %d bytes does not fit its buffer (%d bytes)",
                       client, int(length), int(room));
        return -7;
    }
    if (global_print_level <= 3)
        XeloPrintDebug(XELO_PREFIX_INFO, CsTag(), "Send data request for client %d (Queue=%d)", client,
                       int(waiting + 1));

    header.marker = CS_FRAME_MARKER;
    header.stepNumber = CS_StepNumber();
    uint8_t* slot = buffer + CS_DATA_PREFIX_SIZE + offset;
    // memmove allows a record that was built inside the frame buffer. The header goes on
    // afterwards because the record brings its own, which would otherwise overwrite the marker and
    // step number.
    memmove(slot, record, size_t(length));
    memcpy(slot, &header, sizeof header);
    block->writePosition = (position + 1) % queue;
    // Counted before the post, so that whoever handles the request and lowers the count finds it
    // already included.
    CS_AddWaiting(block, 1);
    if (CS_PostRequest(registration->requestList, client, k) != 0) {
        // Not posted: give the slot back, so the client's queue does not fill
        // with requests that are never sent.
        block->writePosition = position;
        CS_AddWaiting(block, -1);
        return -7;
    }
    return 0;
}

// Posts a frame that is already in its buffer. If the list is full, the frame will not be sent, so
// its buffer is released here and -1 returned; with -8 for bad arguments nothing is released.
int CS_PostFrameRequest(ClientRegistration* registration, int32_t frameRecord) {
    if (registration == nullptr || registration->control == nullptr || registration->requestList == nullptr)
        return -8;
    if (frameRecord < 0 || frameRecord >= CS_MAX_FRAME_RECORDS) return -8;
    if (CS_PostRequest(registration->requestList, registration->targetClient, frameRecord) == 0) return 0;
    CS_ReleaseBuffer(registration->control->frame[frameRecord].bufferAddress);
    return -1;
}
