// The system-control memory: creation with its header and the system log's
// name, deletion of this model's old logs, removal, the registration of a
// foreign memory, the start-up slots for the message dump, and the small
// system-request senders and the wait for a client's released request.
#include "XeloSystemCtrl.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloTargetRequest.h"
#include "plat/clock.h"

namespace {

// A mapped system-control memory of this process.
struct XeloSysRegion {
    SystemControlMemory* memory;
    size_t size;
    int fd;
    char name[XELO_SYSCTRL_NAME_MAX + 2];  // "/" and the name, for the removal
};

XeloSysRegion gOwn = {nullptr, 0, -1, {0}};         // created by XeloSystemCtrl_Init
XeloSysRegion gForeign = {nullptr, 0, -1, {0}};     // opened by XeloSystemCtrl_Register

// The time origin of the memory being printed into (constant while it
// exists), kept here so that a time stamp never reads a region being removed.
std::atomic<uint64_t> gOriginCycles{0};
std::atomic<int32_t> gOriginMhz{0};

const char kTag[] = "XeloSystemCtrl";

void UseForTimeStamps(const SystemControlMemory* mem) {
    gOriginCycles.store(mem ? mem->creationCycles : 0, std::memory_order_relaxed);
    gOriginMhz.store(mem ? mem->cpuMhz : 0, std::memory_order_release);
}

// Days from 1970-01-01 to January 1 of year (proleptic Gregorian).
long DaysBeforeYear(long year) {
    long y = year - 1;
    return 365 * (year - 1970) + (y / 4 - y / 100 + y / 400) - (1969 / 4 - 1969 / 100 + 1969 / 400);
}

int DaysInYear(long year) { return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 366 : 365; }

bool AllDigits(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// One request with the code, value -1.0 and small values 0 and 1, and a
// text with its NUL, cut to 510 characters.
int SendNamedRequest(int16_t code, const char* name, uint8_t flag, int32_t value) {
    char text[CS_SYS_TEXT_MAX + 1];
    snprintf(text, sizeof text - 1, "%s", name ? name : "");
    SystemRequest r = CS_MakeSysRequest(code, -1.0, 0, 1);
    r.byte37 = flag;
    r.value38 = value;
    return CS_RequestSysSendData(r, text, int(strlen(text)) + 1);
}

void UnmapRegion(XeloSysRegion* region, bool removeName) {
    if (region->memory != nullptr && region->size != 0) munmap(region->memory, region->size);
    if (removeName && region->name[0] != '\0') shm_unlink(region->name);
    if (region->fd > 0) close(region->fd);
    region->memory = nullptr;
    region->size = 0;
    region->fd = -1;
    region->name[0] = '\0';
}

}  // namespace

int32_t XeloSystemCtrl_SlotsFor(const char* printMax, int* capped) {
    *capped = 0;
    if (printMax == nullptr) return XELO_SYSCTRL_SLOTS_DEFAULT;
    long long v = strtoll(printMax, nullptr, 10);
    if (v <= XELO_SYSCTRL_SLOTS_DEFAULT - 5) return XELO_SYSCTRL_SLOTS_DEFAULT;
    if (v > XELO_SYSCTRL_SLOTS_MAX - 5) {
        *capped = 1;
        return XELO_SYSCTRL_SLOTS_MAX;
    }
    return int32_t(v + 5);
}

void XeloRegisterPrints(void) {
    const char* level = getenv("PRINT_LOG_LEVEL");
    if (level == nullptr || strcmp(level, "ALWAYS") == 0)
        global_print_level = 4;
    else if (strcmp(level, "DEBUG_INIT") == 0)
        global_print_level = 3;
    else if (strcmp(level, "DEBUG_RUN") == 0)
        global_print_level = 2;
    else if (strcmp(level, "DEBUG_ALL") == 0)
        global_print_level = 1;
}

int XeloSystemCtrl_LogName(char* name, const char* model, time_t t) {
    struct tm local;
    name[0] = '\0';
    if (localtime_r(&t, &local) == nullptr) return -1;
    snprintf(name, XELO_SYSCTRL_LOG_NAME_SIZE, "%.*s_%.3d_%.2d%.2d%.2d%s", int(XELO_SYSCTRL_MODEL_NAME_MAX),
             model ? model : "", local.tm_yday, local.tm_hour, local.tm_min, local.tm_sec, ".log");
    return 0;
}

int XeloSystemCtrl_IsOldLog(const char* fileName, const char* model, time_t now) {
    if (fileName == nullptr || model == nullptr || model[0] == '\0') return 0;
    // "<model>_DDD_HHMMSS.log" exactly, all digits: a looser match would take
    // another model's logs whose name begins with this one's ("<model>_2_..."),
    // or a name without a day ("<model>_X.log", day 0) for this model's.
    const size_t m = strlen(model);
    if (strlen(fileName) != m + 15 || strncmp(fileName, model, m) != 0) return 0;
    const char* p = fileName + m;
    if (p[0] != '_' || !AllDigits(p + 1, 3) || p[4] != '_' || !AllDigits(p + 5, 6) || strcmp(p + 11, ".log") != 0)
        return 0;
    const int day = (p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');
    if (day > 365) return 0;

    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return 0;
    const long year = long(local.tm_year) + 1900;
    const long today = DaysBeforeYear(year) + local.tm_yday;
    // The stamp's day of the year, in the year before, this year or the next:
    // the nearest of those dates counts, so that yesterday's log stays on
    // New Year's day (day 364 against day 0 is one day, not 364).
    long nearest = LONG_MAX;
    for (long y = year - 1; y <= year + 1; ++y) {
        if (day >= DaysInYear(y)) continue;
        long distance = labs(DaysBeforeYear(y) + day - today);
        if (distance < nearest) nearest = distance;
    }
    return nearest > 1 ? 1 : 0;
}

int XeloSystemCtrl_DeleteOldLogs(const char* directory, const char* model, time_t now) {
    DIR* dir = opendir(directory ? directory : ".");
    if (dir == nullptr) return 0;
    int deleted = 0;
    char path[4096];
    for (struct dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
        if (!XeloSystemCtrl_IsOldLog(e->d_name, model, now)) continue;
        snprintf(path, sizeof path, "%s/%s", directory ? directory : ".", e->d_name);
        struct stat st;
        if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (unlink(path) == 0) ++deleted;
    }
    closedir(dir);
    return deleted;
}

int XeloSystemCtrl_Init(const char* name, SystemControlMemory** memory, int* handle, uint32_t cpuMhz) {
    SystemControlMemory* const failed = reinterpret_cast<SystemControlMemory*>(XELO_SHMEM_FAILED);
    if (memory) *memory = failed;
    if (handle) *handle = -1;
    if (gOwn.memory != nullptr || name == nullptr || strlen(name) > XELO_SYSCTRL_NAME_MAX) return -1;

    int capped = 0;
    const char* printMax = getenv("XELO_PRINT_MAX");
    CS_CLIENT_MAX_QUEUE[0] = XeloSystemCtrl_SlotsFor(printMax, &capped);
    const int32_t n = CS_CLIENT_MAX_QUEUE[0];
    const int32_t size = 558 * n + XELO_SYSCTRL_FIXED_SIZE;

    int fd = -1;
    void* region = XeloShMemInit(name, size_t(size), &fd, 1);
    if (region == XELO_SHMEM_FAILED) {
        if (handle) *handle = fd;
        return -1;
    }
    SystemControlMemory* mem = static_cast<SystemControlMemory*>(region);
    const time_t now = time_t(PlatRealtimeNs() / 1000000000u);
    mem->reserved = 0;
    mem->creatorPid = int32_t(getpid());
    mem->regionSize = size;
    mem->slotAreaSize = 558 * n;
    mem->creationCycles = ClockCycles();
    mem->cpuMhz = int32_t(cpuMhz);
    mem->creationTime = int32_t(now);
    XeloSystemCtrl_LogName(mem->system.filePath, MODEL_NAME, time_t(mem->creationTime));
    mem->system.announcedValue = 1;
    mem->system.releasedCount = n;
    mem->system.takeCount = 0;

    gOwn.memory = mem;
    gOwn.size = size_t(size);
    gOwn.fd = fd;
    snprintf(gOwn.name, sizeof gOwn.name, "/%s", name);
    if (memory) *memory = mem;
    if (handle) *handle = fd;
    if (gForeign.memory == nullptr) {
        UseForTimeStamps(mem);
        CS_SetSystemMemory(mem);
    }

    XeloSystemCtrl_DeleteOldLogs(".", MODEL_NAME, time_t(mem->creationTime));
    XeloRegisterPrints();
    if (capped)
        XeloPrintDebug(XELO_PREFIX_WARNING, global_print_level <= 3 ? kTag : "",
                       "XELO_PRINT_MAX %s is above the limit, %d system-request slots are used", printMax,
                       int(XELO_SYSCTRL_SLOTS_MAX));
    if (global_print_level <= 3)
        XeloPrintDebug(XELO_PREFIX_INFO, kTag, "DATA MEM: allocated %d bytes for system client", int(size));
    return 0;
}

int XeloSystemCtrl_Stop(SystemControlMemory** memory, int* handle) {
    // Every print is dropped from now on. No writer is inside the region
    // once it is no longer the writers' memory.
    CS_SetSystemMemory(nullptr);
    UseForTimeStamps(nullptr);
    UnmapRegion(&gOwn, true);
    if (memory) *memory = nullptr;
    if (handle) *handle = -1;
    return 0;
}

int XeloSystemCtrl_Register(const char* name) {
    if (name == nullptr || gForeign.memory != nullptr) return -1;
    const int32_t n = CS_CLIENT_MAX_QUEUE[0];
    const size_t size = size_t(558) * size_t(n) + XELO_SYSCTRL_FIXED_SIZE;
    int fd = -1;
    void* region = XeloShMemInit(name, size, &fd, 0);
    if (region == XELO_SHMEM_FAILED) return -1;
    SystemControlMemory* mem = static_cast<SystemControlMemory*>(region);
    // A memory made for another slot count would put the ring elsewhere.
    if (mem->regionSize != int32_t(size) || mem->slotAreaSize != 558 * n) {
        munmap(region, size);
        if (fd > 0) close(fd);
        return -1;
    }
    gForeign.memory = mem;
    gForeign.size = size;
    gForeign.fd = fd;
    gForeign.name[0] = '\0';
    UseForTimeStamps(mem);
    CS_SetSystemMemory(mem);
    XeloRegisterPrints();
    return 0;
}

int XeloSystemCtrl_UnRegister(void) {
    if (gForeign.memory == nullptr) return 0;
    CS_SetSystemMemory(gOwn.memory);
    UseForTimeStamps(gOwn.memory);
    if (gForeign.memory->regionSize == 0) gForeign.size = 0;  // unmapped by its size word, when set
    UnmapRegion(&gForeign, false);
    return 0;
}

SystemControlMemory* XeloSystemCtrl_Memory(void) { return CS_GetSystemMemory(); }

int32_t XeloSystemCtrl_SlotCount(const SystemControlMemory* memory) {
    if (memory == nullptr) return 0;
    const int32_t area = memory->slotAreaSize;  // written once, at creation
    return area > 0 ? area / 558 : 0;
}

void XeloSystemCtrl_SetPumpFlag(int on) { CS_SetPumpFlag(on); }

int XeloSystemCtrl_PumpFlag(void) { return CS_SystemPumpFlag(); }

double XeloSystemCtrl_Seconds(void) {
    const int32_t mhz = gOriginMhz.load(std::memory_order_acquire);
    if (mhz <= 0) return 0.0;
    const uint64_t origin = gOriginCycles.load(std::memory_order_relaxed);
    // Unsigned difference: a counter that wrapped since the origin still
    // gives 2^64 - origin + now.
    const uint64_t elapsed = ClockCycles() - origin;
    return double(elapsed) / double(mhz) / 1000000.0;
}

SystemRequestSlot* XeloSystemCtrl_NextStartupSlot(void) {
    SystemControlMemory* mem = CS_GetSystemMemory();
    const int32_t n = XeloSystemCtrl_SlotCount(mem);
    if (n == 0 || mem->startupCount == mem->startupSentCount) return nullptr;
    mem->startupSentCount += 1;
    int32_t index = mem->slotSendIndex;
    if (index < 0 || index >= n) index = 0;
    mem->slotSendIndex = (index + 1) % n;
    return XeloSystemCtrl_Slot(mem, index);
}

const char* XeloSystemCtrl_SlotText(const SystemRequestSlot* slot, int* length) {
    if (length) *length = 0;
    if (slot == nullptr || slot->header.code != CS_SYS_CMD_PRINT || slot->header.textLength <= 0) return nullptr;
    int n = slot->header.textLength;
    if (n > CS_SYS_TEXT_MAX) n = CS_SYS_TEXT_MAX;
    if (length) *length = n;
    return slot->text;
}

int XeloSendSysAsyncFeedback(int code) {
    return CS_RequestSysSendData(CS_MakeSysRequest(int16_t(code), -1.0, 0, 1), nullptr, 0);
}

int XeloSendFileName(const char* name, uint8_t flag, int32_t value) {
    if (global_print_level <= 3)
        XeloPrintDebug(XELO_PREFIX_INFO, kTag, "Sending file name notification request for system control (cmd %d)",
                       30);
    return SendNamedRequest(30, name, flag, value);
}

int XeloSendPathNotification(const char* path) {
    if (global_print_level <= 3)
        XeloPrintDebug(XELO_PREFIX_INFO, kTag, "Sending path notification request for system control (cmd %d)", 29);
    return SendNamedRequest(29, path, 0, 0);
}

int XeloWaitForRequestDone(int32_t* counters) {
    if (counters == nullptr) return -1;
    std::atomic_ref<int32_t> released(counters[0]);
    std::atomic_ref<int32_t> taken(counters[1]);
    // Longer than the send side's own finish wait (30 s, 300 s with XELO_DEBUG).
    const uint64_t bound = (XeloTimeoutExt ? 305ull : 35ull) * 1000000000ull;
    const uint64_t start = PlatNowNs();
    for (;;) {
        XeloTargetRequest_Handle(-1, 0);
        const int32_t t = taken.load(std::memory_order_acquire);
        if (released.load(std::memory_order_acquire) != t) {
            taken.store(t + 1, std::memory_order_release);
            return 0;
        }
        if (TestStop()) return -1;
        if (PlatNowNs() - start >= bound) {
            XeloPrintDebug(XELO_PREFIX_WARNING, global_print_level <= 3 ? kTag : "",
                           "XeloWaitForRequestDone: timed out waiting for the request to be sent");
            return -1;
        }
        PlatSleepMs(1);
    }
}
