// Creation and removal of the real-time shared memory, and the watchdog
// program's start (posix_spawn of a path built from the installation root,
// no shell), priority, start semaphore and stop. The watchdog is known by the
// pid that spawn returned; the pid it writes into the memory only confirms it.
#include "XeloRtShMem.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloSystemCtrl.h"

#define TAG_FILE "XeloRtIf"

RtShMem* memRT = nullptr;
LogicalNodeList LogicalNodes;

namespace {

std::atomic<RtShMem*> gMem{nullptr};  // the memory RT_Init made
char gName[1024];                     // its name
std::atomic<pid_t> gSpawned{0};       // the watchdog as spawned; 0 when none

const char* Tag() { return global_print_level <= 3 ? TAG_FILE : ""; }

#define ERR(...) XeloPrintDebug(XELO_PREFIX_ERROR, Tag(), __VA_ARGS__)
#define WARN(...) XeloPrintDebug(XELO_PREFIX_WARNING, Tag(), __VA_ARGS__)
#define INFO(level, ...)                                                                   \
    do {                                                                                   \
        if (global_print_level <= (level)) XeloPrintDebug(XELO_PREFIX_INFO, Tag(), __VA_ARGS__); \
    } while (0)

// 1 while pid is a child of this process that has not been reaped (a pid
// that is reaped may name another process by now). The child is not reaped.
bool StillOurChild(pid_t pid) {
    if (pid <= 0) return false;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Starts the watchdog with its path, the memory's name and the delay; the
// spawned pid, or 0 (whether it started is not examined further).
pid_t StartWatchdog(const char* name, int32_t delay) {
    char path[PATH_MAX];
    if (XeloWatchdogPath(path, sizeof path) != 0) {
        ERR("RT_Init: watchdog path from QNXNTO_XELORT_ROOT is too long");
        return 0;
    }
    char delayText[16];
    snprintf(delayText, sizeof delayText, "%d", delay);
    char* argv[] = {path, const_cast<char*>(name), delayText, nullptr};

    // The child starts with default signal actions and nothing blocked,
    // whatever this process has installed by now.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return 0;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : 0;
}

// The memories a target program makes per process, named "<prefix><model>_<pid>",
// and whether a size is one of theirs (a system-control memory: 16416 bytes
// and whole slots, at least the default count; a real-time memory: its size).
bool SysCtrlSize(int64_t size) {
    constexpr int64_t kSlotSize = sizeof(SystemRequestSlot);
    const int64_t slots = (size - XELO_SYSCTRL_FIXED_SIZE) / kSlotSize;
    return size > XELO_SYSCTRL_FIXED_SIZE && (size - XELO_SYSCTRL_FIXED_SIZE) % kSlotSize == 0 &&
           slots >= XELO_SYSCTRL_SLOTS_DEFAULT;
}
bool RtSize(int64_t size) { return size == XELO_RT_MEMORY_SIZE; }

struct PerProcessMemory {
    const char* prefix;
    bool (*sizeFits)(int64_t size);
};
const PerProcessMemory kPerProcess[] = {{"VE_TR_SYS_", SysCtrlSize}, {"RT_", RtSize}};

// The pid a per-process memory's name ends with ("_" and decimal digits
// after the model's name), or 0 when it does not end so.
pid_t PidOfName(const char* name, size_t prefixLength) {
    const char* sep = strrchr(name, '_');
    if (!sep || size_t(sep - name) <= prefixLength || sep[1] == '\0') return 0;
    long long pid = 0;
    for (const char* c = sep + 1; *c; ++c) {
        if (*c < '0' || *c > '9') return 0;
        pid = pid * 10 + (*c - '0');
        if (pid > INT_MAX) return 0;
    }
    return pid_t(pid);
}

struct ReclaimScan {
    const PerProcessMemory* kind;
    int removed;
};

void ReclaimIfDead(const char* name, int64_t size, void* arg) {
    ReclaimScan* scan = static_cast<ReclaimScan*>(arg);
    if (!scan->kind->sizeFits(size)) return;  // not a memory of a target program
    const pid_t pid = PidOfName(name, strlen(scan->kind->prefix));
    if (pid <= 0 || pid == getpid() || testOneProc(int(pid))) return;
    if (XeloShMemRemoveStale(name) != 1) return;
    ++scan->removed;
    INFO(4, "Removed shared memory %s left by process %d, which no longer runs", name, int(pid));
}

}  // namespace

int XeloReclaimStaleMemories(void) {
    int removed = 0;
    for (const PerProcessMemory& kind : kPerProcess) {
        ReclaimScan scan = {&kind, 0};
        XeloShMemForEach(kind.prefix, ReclaimIfDead, &scan);
        removed += scan.removed;
    }
    return removed;
}

int32_t XeloWatchdogDelay(void) {
    const char* v = getenv("WATCHDOG");
    if (!v || strcmp(v, "ON") == 0) return 5000;
    if (strcmp(v, "OFF") == 0) return 0;
    // the decimal value of the text's leading number. A negative one is
    // refused like 0, with the warning and the default delay: the watchdog
    // program refuses a delay of 0 or less, and nothing checks that it
    // started, so taking it would mark the run as watched with no watchdog.
    errno = 0;
    const long d = strtol(v, nullptr, 10);
    if (errno != 0 || d <= 0 || d > INT32_MAX) {
        WARN("Invalid WATCH_DOG delay. Setting to default value: 5000 ms.");
        return 5000;
    }
    return int32_t(d);
}

int XeloWatchdogPath(char* path, size_t size) {
    if (!path || size == 0) return -1;
    const char* root = getenv("QNXNTO_XELORT_ROOT");
    if (!root) root = "/usr/xelort/";
    const size_t n = strlen(root);
    const char* sep = (n > 0 && root[n - 1] != '/') ? "/" : "";
    const int w = n > 0 ? snprintf(path, size, "%s%scommon/bin/watchdog", root, sep) : snprintf(path, size, "watchdog");
    if (w < 0 || size_t(w) >= size) {
        path[0] = '\0';
        return -1;
    }
    return 0;
}

int RT_Init(const char* name, RtShMem** mem, int* handle) {
    if (mem) *mem = nullptr;
    if (handle) *handle = -1;
    // 1. the memory
    snprintf(gName, sizeof gName, "%s", name ? name : "");
    int fd = -1;
    void* region = name ? XeloShMemInit(gName, sizeof(RtShMem), &fd, 1) : XELO_SHMEM_FAILED;
    if (region == XELO_SHMEM_FAILED) {
        const int e = name ? errno : EINVAL;
        ERR("RT_Init: Cannot create shared memory RT");
        ERR("RT_Init: shared memory %s: %s", gName, strerror(e));
        XeloSetErrorStatus(1, "RT_Init");
        gName[0] = '\0';
        return 1;
    }
    RtShMem* m = static_cast<RtShMem*>(region);  // zeroed
    gMem = m;
    if (mem) *mem = m;
    if (handle) *handle = fd;
    INFO(3, "Shared memory RT created");

    // 2.
    m->exchangePending = 1;
    m->statusSize = 24;
    GetAllLogicalNodesOfModel(&LogicalNodes);

    // 3. and 4. the watchdog
    int result = 0;
    gSpawned.store(0);
    const int32_t delay = XeloWatchdogDelay();
    if (delay == 0) {
        WARN("WATCHDOG disabled.");
    } else {
        m->stopWord = 0;
        if (VeSemInit(&m->watchdogSem, 1, 0) != 0) {
            ERR("Rt_Init : error creating semaphore for watchdog");
            XeloSetErrorStatus(25, "RT_Init");
            result = 25;
        } else {
            m->watchdogOn = 1;
            gSpawned.store(StartWatchdog(gName, delay));
        }
    }

    // 5.
    if (!getcwd(m->workingDirectory, sizeof m->workingDirectory)) m->workingDirectory[0] = '\0';
    return result;
}

void RT_Stop(RtShMem** mem, int* handle) {
    RtShMem* m = mem ? *mem : nullptr;
    if (m) {
        const pid_t pid = gSpawned.exchange(0);
        if (m->watchdogOn) {
            if (StillOurChild(pid)) kill(pid, SIGINT);
            VeSemDestroy(&m->watchdogSem);
        }
        const uint32_t lists[2] = {m->recvXferLists, m->statusXferLists};
        for (uint32_t h : lists) {
            XferLists* l = static_cast<XferLists*>(CommRtPointer(h));
            if (!l) continue;
            for (int k = 0; k < l->count && k < COMMRT_NUMBER_TYPES; k++) free(l->lists[k]);
            free(l);
            CommRtPointerRelease(h);
        }
        m->recvXferLists = 0;
        m->statusXferLists = 0;
        RtShMem* expected = m;
        gMem.compare_exchange_strong(expected, nullptr);
        munmap(m, sizeof(RtShMem));
        if (gName[0]) {
            char objName[1100];
            snprintf(objName, sizeof objName, "/%s", gName);
            shm_unlink(objName);
            gName[0] = '\0';
        }
        *mem = nullptr;
    }
    if (handle) {
        if (*handle > 0) close(*handle);
        *handle = -1;
    }
}

pid_t XeloWatchdogPid(void) {
    const pid_t pid = gSpawned.load();
    RtShMem* m = gMem;
    if (pid <= 0 || !m) return 0;
    return pid_t(int32_t(m->watchdogPid)) == pid ? pid : 0;
}

int XeloWatchdogSetPriority(int priority) {
    const pid_t pid = XeloWatchdogPid();
    if (pid <= 0 || !StillOurChild(pid)) {
        errno = ESRCH;
        return -1;
    }
    struct sched_param p;
    memset(&p, 0, sizeof p);
    p.sched_priority = priority;
    return sched_setscheduler(pid, SCHED_RR, &p) == 0 ? 0 : -1;
}

int XeloWatchdogPostStart(void) {
    RtShMem* m = gMem;
    if (!m || !m->watchdogOn) return -1;
    return VeSemPost(&m->watchdogSem);
}
