// The writer of system requests: stores each print, notification and feedback
// in the next slot of the system-control memory, guards the ring against
// print floods and posts the slot for the target-request engine.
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
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloSystemCtrl.h"

int32_t CS_CLIENT_MAX_QUEUE[CS_NB_PRIORITY_CLIENTS] = {XELO_SYSCTRL_SLOTS_DEFAULT, 5, 2, 5, 5, 1};

namespace {

pthread_mutex_t gWriterLock;
pthread_once_t gWriterLockOnce = PTHREAD_ONCE_INIT;
std::atomic<SystemControlMemory*> gSysMem{nullptr};

void CS_InitWriterLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    const bool inherit = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 &&
                         pthread_mutex_init(&gWriterLock, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (!inherit) pthread_mutex_init(&gWriterLock, nullptr);  // a plain mutex still serialises
}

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
inline uint8_t LoadByte(uint8_t& b) { return std::atomic_ref<uint8_t>(b).load(std::memory_order_seq_cst); }
inline void StoreByte(uint8_t& b, uint8_t v) { std::atomic_ref<uint8_t>(b).store(v, std::memory_order_seq_cst); }

// Posting without the lock (the caller holds it).
int CS_PostRequestLocked(RequestList* list, int32_t targetClient, int32_t frameRecord) {
    const uint32_t pending = uint32_t(Load(list->postedCount)) - uint32_t(Load(list->handledCount));
    if (pending >= CS_REQUEST_LIST_ENTRIES) {
        XeloStdoutMessage(__FILE_NAME__, "*** Please report request buffer FULL");
        return -1;
    }
    int32_t w = list->writeIndex;
    if (w < 0 || w >= CS_REQUEST_LIST_ENTRIES) w = 0;  // a damaged index restarts the ring
    list->entries[w].targetClient = targetClient;
    list->entries[w].frameRecord = frameRecord;
    Store(list->writeIndex, (w + 1) % CS_REQUEST_LIST_ENTRIES);
    Store(list->postedCount, int32_t(uint32_t(Load(list->postedCount)) + 1u));  // publishes the entry
    return 0;
}

// The current step number in whole steps, within int32.
int32_t CS_StepNumber() {
    double step = XeloStepNumber();
    if (!(step > -2147483648.0)) return step != step ? 0 : INT32_MIN;
    if (step >= 2147483647.0) return INT32_MAX;
    return int32_t(step);
}

}  // namespace

SystemRequest CS_MakeSysRequest(int16_t code, double value, int16_t value1, int16_t value2) {
    SystemRequest r;
    memset(&r, 0, sizeof r);
    r.header.code = code;
    r.header.value = value;
    r.header.value1 = value1;
    r.header.value2 = value2;
    return r;
}

int CS_RequestSysSendData(SystemRequest request, const char* text, int length) {
    static const char kFloodWarning[] =
        "\n%s*** There are too many prints from this target subsystem (max. per execution cycle = %d).\n"
        "%s*** Some messages may be dropped! Use the \"XELO_PRINT_MAX\" user variable for more prints.\n\n";
    char warning[512];

    if (text == nullptr || length < 0) length = 0;
    if (length > CS_SYS_TEXT_MAX) length = CS_SYS_TEXT_MAX;

    CS_LockWriters();
    SystemControlMemory* mem = gSysMem.load(std::memory_order_acquire);
    if (mem == nullptr) {
        CS_UnlockWriters();
        return -1;
    }
    const int32_t n = XeloSystemCtrl_SlotCount(mem);
    const int32_t freeSlots = n > 0 ? int32_t(uint32_t(Load(mem->system.releasedCount)) -
                                              uint32_t(Load(mem->system.takeCount)))
                                    : 0;
    const bool isPrint = request.header.code == CS_SYS_CMD_PRINT;
    if (freeSlots <= 0) {
        CS_UnlockWriters();
        XeloStdoutMessage(__FILE_NAME__, "*** system command %d dropped", int(request.header.code));
        return -1;
    }
    if (isPrint && freeSlots <= 5) {
        CS_UnlockWriters();
        XeloStdoutMessage(__FILE_NAME__, "*** system print command dropped (%.*s)", length, length ? text : "");
        return -1;
    }
    if (isPrint && freeSlots == 6 && Load(mem->floodCountdown) == 0) {
        // The ring is nearly full: this print gives way to the flood warning.
        int w = snprintf(warning, sizeof warning, kFloodWarning, "WARNING: ", int(n - 5), "WARNING: ");
        request = CS_MakeSysRequest(CS_SYS_CMD_PRINT, -1.0, 0, 1);
        text = warning;
        length = w < 0 ? 0 : (w > CS_SYS_TEXT_MAX ? CS_SYS_TEXT_MAX : w);
        Store(mem->floodCountdown, n - 5);
        XeloStdoutMessage(__FILE_NAME__, "*** system print buffer is full, adding \"buffer full\" message.");
    }

    if (isPrint) {
        const int32_t countdown = Load(mem->floodCountdown);
        if (countdown != 0) Store(mem->floodCountdown, countdown - 1);
    }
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
    StoreByte(slot->ready, 1);

    if (LoadByte(slot->taken) == 0) {
        if (LoadByte(mem->pumpFlag) == 0)
            Store(mem->startupCount, Load(mem->startupCount) + 1);
        else
            CS_PostRequestLocked(&mem->highList, 0, 0);
    }
    CS_UnlockWriters();
    return 0;
}

int CS_PostRequest(RequestList* list, int32_t targetClient, int32_t frameRecord) {
    if (list == nullptr) return -1;
    CS_LockWriters();
    int r = CS_PostRequestLocked(list, targetClient, frameRecord);
    CS_UnlockWriters();
    return r;
}

SystemControlMemory* CS_SetSystemMemory(SystemControlMemory* memory) {
    CS_LockWriters();
    SystemControlMemory* old = gSysMem.exchange(memory, std::memory_order_acq_rel);
    CS_UnlockWriters();
    return old;
}

SystemControlMemory* CS_GetSystemMemory(void) { return gSysMem.load(std::memory_order_acquire); }

int CS_SystemPumpFlag(void) {
    CS_LockWriters();
    SystemControlMemory* mem = gSysMem.load(std::memory_order_acquire);
    int on = mem != nullptr && LoadByte(mem->pumpFlag) == 1;
    CS_UnlockWriters();
    return on;
}
