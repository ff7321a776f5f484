// The system-control memory of a target program: the per-process shared
// memory through which every message and system request reaches the host and
// the system log; its creation, the system log's name, the deletion of old
// logs, its removal, and the small system-request senders built on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "XeloClientServer.h"

enum {
    XELO_SYSCTRL_SLOTS_DEFAULT = 205,     // slots when XELO_PRINT_MAX is unset or at most 200
    XELO_SYSCTRL_SLOTS_MAX = 100000,      // cap of XELO_PRINT_MAX + 5: keeps the region below 56 MB
    XELO_SYSCTRL_SLOTS_OFFSET = 16412,    // first slot
    XELO_SYSCTRL_FIXED_SIZE = 16416,      // region size = 558 x slots + this
    XELO_SYSCTRL_LOG_NAME_SIZE = 304,     // the system log name's field, NUL included
    XELO_SYSCTRL_MODEL_NAME_MAX = 288,    // model name characters kept in the log name
    XELO_SYSCTRL_NAME_MAX = 1022,         // shared-memory name characters
};
static_assert(558LL * XELO_SYSCTRL_SLOTS_MAX + XELO_SYSCTRL_FIXED_SIZE < 0x7FFFFFFFLL,
              "region and slot area sizes are 32-bit header words");

// The header of the system-control memory (shared, little-endian). The ring
// of SystemRequestSlot follows at byte 16412 (XeloSystemCtrl_Slot); 4 unused
// bytes end the region.
struct SystemControlMemory {
    int32_t reserved;          // 0
    int32_t creatorPid;
    int32_t slotWriteIndex;    // request writer
    int32_t slotSendIndex;     // target-request engine, message dump
    int32_t startupCount;      // system requests written before the pump flag
    int32_t startupSentCount;  // target-request engine, message dump
    int32_t floodCountdown;    // request writer
    int32_t senderWaitCount;   // target-request engine
    int32_t regionSize;        // bytes of the whole region
    int32_t slotAreaSize;      // 558 x slots
    uint8_t pumpFlag;          // 1 once the host link's send side is up
    uint8_t unused41[3];
    int32_t creationTime;      // seconds since 1970
    uint64_t creationCycles;   // time-stamp counter at creation: origin of every message's time
    int32_t cpuMhz;            // time-stamp counter ticks per microsecond
    RequestList lowList;       // target clients 6 to 35
    RequestList highList;      // target clients 0 to 5
    ClientDataPrefix system;   // data prefix of target client 0: log handle, released/take counts, log name
};
static_assert(offsetof(SystemControlMemory, creatorPid) == 4 && offsetof(SystemControlMemory, slotWriteIndex) == 8 &&
                  offsetof(SystemControlMemory, slotSendIndex) == 12 &&
                  offsetof(SystemControlMemory, startupCount) == 16 &&
                  offsetof(SystemControlMemory, startupSentCount) == 20 &&
                  offsetof(SystemControlMemory, floodCountdown) == 24 &&
                  offsetof(SystemControlMemory, senderWaitCount) == 28 &&
                  offsetof(SystemControlMemory, regionSize) == 32 && offsetof(SystemControlMemory, slotAreaSize) == 36 &&
                  offsetof(SystemControlMemory, pumpFlag) == 40 && offsetof(SystemControlMemory, creationTime) == 44 &&
                  offsetof(SystemControlMemory, creationCycles) == 48 && offsetof(SystemControlMemory, cpuMhz) == 56 &&
                  offsetof(SystemControlMemory, lowList) == 60 && offsetof(SystemControlMemory, highList) == 8076 &&
                  offsetof(SystemControlMemory, system) == 16092,
              "system-control memory offsets");
static_assert(offsetof(SystemControlMemory, system) + offsetof(ClientDataPrefix, releasedCount) == 16096 &&
                  offsetof(SystemControlMemory, system) + offsetof(ClientDataPrefix, takeCount) == 16100 &&
                  offsetof(SystemControlMemory, system) + offsetof(ClientDataPrefix, filePath) == 16104 &&
                  offsetof(SystemControlMemory, system) + offsetof(ClientDataPrefix, announcedValue) == 16408 &&
                  offsetof(SystemControlMemory, system) + sizeof(ClientDataPrefix) == XELO_SYSCTRL_SLOTS_OFFSET,
              "system area offsets");
static_assert(sizeof(SystemControlMemory) <= XELO_SYSCTRL_FIXED_SIZE, "header fits in front of the slots");

// Slot i (0 to slots - 1) of a system-control memory.
static inline SystemRequestSlot* XeloSystemCtrl_Slot(SystemControlMemory* memory, int32_t i) {
    return reinterpret_cast<SystemRequestSlot*>(reinterpret_cast<uint8_t*>(memory) + XELO_SYSCTRL_SLOTS_OFFSET +
                                                size_t(558) * size_t(i));
}

// Sets global_print_level from PRINT_LOG_LEVEL (unset or "ALWAYS" 4,
// "DEBUG_INIT" 3, "DEBUG_RUN" 2, "DEBUG_ALL" 1; any other value leaves it).
void XeloRegisterPrints(void);

// Creates this process's system-control memory "/<name>" with
// CS_CLIENT_MAX_QUEUE[0] slots (from XELO_PRINT_MAX, capped at 100000),
// writes its header and the system log name, deletes this model's old logs
// in the working directory and sets the print level. The region goes to
// *memory and its descriptor to *handle. 0, or -1 when the memory could not
// be made (*memory = (SystemControlMemory*)-1; prints are then dropped) or
// one exists already.
int XeloSystemCtrl_Init(const char* name, SystemControlMemory** memory, int* handle, uint32_t cpuMhz);
// Removes this process's system-control memory: prints are dropped from now
// on; *memory becomes null and *handle -1. 0 (also when there was none).
int XeloSystemCtrl_Stop(SystemControlMemory** memory, int* handle);
// Opens the existing system-control memory "/<name>" of another process
// (sized for the current slot count) and prints into it from now on.
// 0, or -1 when it cannot be opened or its size words disagree.
int XeloSystemCtrl_Register(const char* name);
// Forgets the memory opened by XeloSystemCtrl_Register (prints go back to
// this process's own memory, if any). 0.
int XeloSystemCtrl_UnRegister(void);

// The memory this process prints into, or null.
SystemControlMemory* XeloSystemCtrl_Memory(void);
// The slot count of a memory (from its slot area size word); 0 for null.
int32_t XeloSystemCtrl_SlotCount(const SystemControlMemory* memory);
// The slot count XeloSystemCtrl_Init makes for a value of XELO_PRINT_MAX
// (null: unset): 205 unless the value is above 200, then value + 5, at most
// XELO_SYSCTRL_SLOTS_MAX (*capped set when the cap applied).
int32_t XeloSystemCtrl_SlotsFor(const char* printMax, int* capped);
// Sets the pump flag of this process's memory (the host link's send side is
// up: writers post their requests and prints serve the engine). Nothing
// without a memory.
void XeloSystemCtrl_SetPumpFlag(int on);
// 1 when this process's memory exists and its pump flag is set.
int XeloSystemCtrl_PumpFlag(void);
// Seconds since the memory was created, by the time-stamp counter and the
// stored MHz; 0 without a memory or with a speed of 0.
double XeloSystemCtrl_Seconds(void);

// The next system request queued before the pump flag (for the message
// dump after a failed start-up): when the start-up counter differs from the
// start-up sent counter, raises the sent counter, returns the slot at the
// send index and advances the send index. Null when none is left or there
// is no memory. Not for use while the engine runs.
SystemRequestSlot* XeloSystemCtrl_NextStartupSlot(void);
// The text of a slot holding a message (code 5 and a text length above 0)
// and its length (at most 511) in *length; null (and 0) for any other slot.
const char* XeloSystemCtrl_SlotText(const SystemRequestSlot* slot, int* length);

// Writes into name (304 bytes) the system log name of model for the local
// time t: "%s_%.3d_%.2d%.2d%.2d.log" (model, day of the year 0 to 365, hour,
// minute, second); a model name longer than 288 characters is cut. 0, or -1
// when the local time cannot be had (name empty).
int XeloSystemCtrl_LogName(char* name, const char* model, time_t t);
// 1 when fileName is a log of model ("<model>_DDD_HHMMSS.log", all digits)
// whose day, taken as the nearest real date with that day of the year,
// lies more than one day from the local date of now; else 0.
int XeloSystemCtrl_IsOldLog(const char* fileName, const char* model, time_t now);
// Deletes the regular files of directory that XeloSystemCtrl_IsOldLog
// finds old. The number deleted (0 when the directory cannot be read).
int XeloSystemCtrl_DeleteOldLogs(const char* directory, const char* model, time_t now);

// Queues a system request with command code code, value -1.0, small values
// 0 and 1 and no text. The writer's result.
int XeloSendSysAsyncFeedback(int code);
// Queues system command 30 announcing the file name (with its NUL; cut to
// 510 characters), flag at byte 37 and value at byte 38. The writer's result.
int XeloSendFileName(const char* name, uint8_t flag, int32_t value);
// Queues system command 29 announcing path (with its NUL; cut to 510
// characters). The writer's result.
int XeloSendPathNotification(const char* path);
// Waits until the send side has released one more request of a client:
// counters points at its released count followed by its take count. Runs the
// engine, and waits 1 ms between tries. 0 with the take count raised by one;
// -1 with the counts unchanged when the stop flag is set or after 35 s
// (305 s with XeloTimeoutExt) on the platform clock.
int XeloWaitForRequestDone(int32_t* counters);
