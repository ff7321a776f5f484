// The machine's subsystem registry "XELORT": claiming and leaving an entry,
// and the recovery of a registry whose lock stays held after its holder died.
// Every change of the count, of an in-use byte and of a claim is made under
// the lock inside the registry; every wait here is bounded in time.
//
// A registry is created exclusively (O_EXCL) and built before it is
// published: the creator holds the lock from the start and writes the
// version word last, so an opener that finds the version still 0 waits (at
// most the lock's time-out) instead of reading a half-made registry. A
// registry is removed only by the last leave or when no registered process
// runs any more; the name is then removed only while it still refers to the
// object examined, under that object's flock, so that a registry built anew
// meanwhile by another process is never removed by mistake.
#include "XeloSharedMem.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloSemaphores.h"
#include "plat/clock.h"
#include "plat/realtime.h"

static const char kObjectName[] = "/" XELO_RT_SHMEM_NAME;

// Rounds of open and lock that one claim or leave may go through: the
// registry being rebuilt by another process meanwhile starts a round again
// without counting as a failure, and this keeps the whole call bounded.
enum { XELO_RT_MAX_ROUNDS = 4 };
// Longest wait for a registry under construction by another process.
enum { XELO_RT_BUILD_WAIT_MS = XELO_RT_LOCK_TIMEOUT_MS };
// Longest wait for another remover of the same object.
enum { XELO_RT_REMOVE_WAIT_MS = 1000 };

// Per process: the registry and entry of the last claim, its descriptor and lock.
static XeloRtRegistry* sRegistry = nullptr;
static SubsystemEntry* sEntry = nullptr;
static int sHandle = -1;
static VeSem* sLock = nullptr;

// ---- Messages -----------------------------------------------------------------------

// Prints a message of level `level` when the print level setting allows it,
// with this file's tag below level 4.
__attribute__((format(printf, 3, 4))) static void XeloRtMessage(int level, const char* prefix, const char* format,
                                                                  ...) {
    if (global_print_level > level) return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    XeloPrintDebug(prefix, global_print_level < 4 ? __FILE_NAME__ : "", "%s", text);
}

// ---- Shared fields ------------------------------------------------------------------

static uint32_t LoadVersion(XeloRtRegistry* r) {
    return std::atomic_ref<uint32_t>(r->version).load(std::memory_order_acquire);
}
static uint8_t LoadInUse(SubsystemEntry* e) {
    return std::atomic_ref<uint8_t>(e->inUse).load(std::memory_order_acquire);
}
static void StoreInUse(SubsystemEntry* e, uint8_t v) {
    std::atomic_ref<uint8_t>(e->inUse).store(v, std::memory_order_release);
}
static int32_t LoadPid(int32_t* p) { return std::atomic_ref<int32_t>(*p).load(std::memory_order_acquire); }

// Under the lock: adds delta to the count of attached subsystems. A count
// that a corrupt registry holds at an end of its range stays there instead
// of overflowing.
static void AddToCount(XeloRtRegistry* r, int delta) {
    const int64_t n = int64_t(r->count) + delta;
    r->count = n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : int32_t(n);
}

// ---- Opening, creating, removing ------------------------------------------------------

enum XeloRtOpen {
    XELO_RT_OPENED,         // mapped, version 2
    XELO_RT_ABSENT,         // no object of that name
    XELO_RT_OTHER_VERSION,  // *version holds the version found; nothing stays open
    XELO_RT_INCOMPLETE,     // still too small or without version after the wait; *fd stays open, unmapped
    XELO_RT_OPEN_FAILED,    // errno
    XELO_RT_OPEN_STOPPED,   // the stop flag ended the wait for a registry under construction; nothing stays open
};

static void Release(XeloRtRegistry* registry, int fd) {
    if (registry != nullptr) munmap(registry, XELO_RT_SHMEM_SIZE);
    if (fd >= 0) close(fd);
}

// Opens the existing registry. A registry under construction (too small, or
// version still 0) is waited for, polling every millisecond, for at most
// XELO_RT_BUILD_WAIT_MS; a stoppable wait also ends on the stop flag.
static XeloRtOpen OpenRegistry(XeloRtRegistry** registry, int* fd, uint32_t* version, bool stoppable = false) {
    *registry = nullptr;
    *fd = -1;
    int d = shm_open(kObjectName, O_RDWR, 0666);
    if (d < 0) return errno == ENOENT ? XELO_RT_ABSENT : XELO_RT_OPEN_FAILED;
    const uint64_t deadline = PlatNowNs() + uint64_t(XELO_RT_BUILD_WAIT_MS) * 1000000u;
    for (;;) {
        struct stat st;
        if (fstat(d, &st) != 0) {
            const int e = errno;
            close(d);
            errno = e;
            return XELO_RT_OPEN_FAILED;
        }
        if (st.st_size >= off_t(sizeof(uint32_t))) {
            const size_t len = st.st_size >= off_t(XELO_RT_SHMEM_SIZE) ? XELO_RT_SHMEM_SIZE : size_t(st.st_size);
            void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, d, 0);
            if (m == MAP_FAILED) {
                const int e = errno;
                close(d);
                errno = e;
                return XELO_RT_OPEN_FAILED;
            }
            XeloRtRegistry* r = static_cast<XeloRtRegistry*>(m);
            const uint32_t v = LoadVersion(r);
            if (v != 0 && v != XELO_RT_VERSION) {
                munmap(m, len);
                close(d);
                *version = v;
                return XELO_RT_OTHER_VERSION;
            }
            if (v == XELO_RT_VERSION && len == XELO_RT_SHMEM_SIZE) {
                (void)PlatPrefault(m, len);  // its pages in this process now, not at a step's first use
                *registry = r;
                *fd = d;
                return XELO_RT_OPENED;
            }
            munmap(m, len);
        }
        if (PlatNowNs() >= deadline) {
            *fd = d;
            return XELO_RT_INCOMPLETE;
        }
        if (stoppable && TestStop()) {
            close(d);
            return XELO_RT_OPEN_STOPPED;
        }
        PlatSleepMs(1);
    }
}

// 1 when the name still refers to the object open on fd, else 0.
static int IsCurrent(int fd) {
    int now = shm_open(kObjectName, O_RDONLY, 0);
    if (now < 0) return 0;
    struct stat a, b;
    const int same = fstat(fd, &a) == 0 && fstat(now, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    close(now);
    return same;
}

// Removes the name when it still refers to the object open on fd. Removers of
// one object take turns on its flock, and each looks again under it, so the
// successor that another remover has created meanwhile stays.
static void RemoveRegistry(int fd) {
    const uint64_t deadline = PlatNowNs() + uint64_t(XELO_RT_REMOVE_WAIT_MS) * 1000000u;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) break;  // no flock here: look and remove all the same
        if (PlatNowNs() >= deadline) return;               // another remover is at work on it
        PlatSleepMs(1);
    }
    if (IsCurrent(fd)) shm_unlink(kObjectName);
    flock(fd, LOCK_UN);
}

enum XeloRtCreate { XELO_RT_CREATED, XELO_RT_EXISTS, XELO_RT_CREATE_FAILED };

// Creates the registry exclusively, zeroed, with its lock held by the caller
// and a count of 1; the version is written last. XELO_RT_CREATE_FAILED leaves
// the cause in errno, and no object of its own behind.
static XeloRtCreate CreateRegistry(XeloRtRegistry** registry, int* fd) {
    *registry = nullptr;
    *fd = -1;
    XeloStdoutMessage(__FILE_NAME__, "Creating shared memory named: %s", XELO_RT_SHMEM_NAME);
    int d = shm_open(kObjectName, O_CREAT | O_EXCL | O_RDWR, 0666);
    if (d < 0) {
        const int e = errno;
        if (e == EEXIST) return XELO_RT_EXISTS;  // another subsystem was first: open that one
        XeloStdoutFailure(__FILE_NAME__, "Could not create shared memory named %s, errno = %d", kObjectName, e);
        errno = e;
        return XELO_RT_CREATE_FAILED;
    }
    // Its size appears only with its space had: an opener never maps a registry
    // that could fault, nor does this creator.
    if (const int e = XeloShMemReserve(d, kObjectName, XELO_RT_SHMEM_SIZE); e != 0) {
        shm_unlink(kObjectName);  // our own new object: nobody has it in use
        close(d);
        errno = e;
        return XELO_RT_CREATE_FAILED;
    }
    void* m = mmap(nullptr, XELO_RT_SHMEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, d, 0);
    if (m == MAP_FAILED) {
        const int e = errno;
        XeloStdoutFailure(__FILE_NAME__, "Could not map shared memory, errno = %d", e);
        shm_unlink(kObjectName);
        close(d);
        errno = e;
        return XELO_RT_CREATE_FAILED;
    }
    XeloRtRegistry* r = static_cast<XeloRtRegistry*>(m);
    memset(r, 0, XELO_RT_SHMEM_SIZE);
    VeSemInit(&r->lock, 1, 0);  // held by the creator
    while (VeSemTryWait(&r->lock) == 0) {
    }
    r->count = 1;
    std::atomic_ref<uint32_t>(r->version).store(XELO_RT_VERSION, std::memory_order_release);
    *registry = r;
    *fd = d;
    return XELO_RT_CREATED;
}

// ---- Lock and entries -------------------------------------------------------------------

// Takes the lock within its time-out and then any stray posts, so that its
// value is 0 while held. The XeloWait result (0 taken). A stoppable wait (a
// claim at start-up) waits in slices and gives up with XELO_RT_LOCK_STOPPED
// once the stop flag is set; a leave at shut-down, when the flag is set
// anyway, waits its whole time-out.
enum { XELO_RT_LOCK_STOPPED = 4, XELO_RT_LOCK_SLICE_MS = 20 };
static int TakeLock(XeloRtRegistry* r, bool stoppable = false) {
    int result = 1;
    if (!stoppable) {
        result = XeloWait(&r->lock, XELO_RT_LOCK_TIMEOUT_MS);
    } else {
        for (int waited = 0; waited < XELO_RT_LOCK_TIMEOUT_MS; waited += XELO_RT_LOCK_SLICE_MS) {
            if (TestStop()) return XELO_RT_LOCK_STOPPED;
            result = XeloWait(&r->lock, XELO_RT_LOCK_SLICE_MS);
            if (result == 0 || result == 3) break;
        }
        if (result != 0 && TestStop()) return XELO_RT_LOCK_STOPPED;
    }
    if (result != 0) return result;
    for (int stray = 0; stray < 1024 && VeSemTryWait(&r->lock) == 0; ++stray) {
    }
    return 0;
}

// 1 when the process of an entry (or its watched companion) no longer runs.
static int EntryIsDead(SubsystemEntry* e) {
    if (e->companionFlag != 0) {
        const int32_t companion = LoadPid(&e->companionPid);
        if (companion == 0 || companion == -1 || !testOneProc(companion)) return 1;
    }
    const int32_t pid = LoadPid(&e->pid);
    return pid == 0 || pid == -1 || !testOneProc(pid);
}

// Under the lock: frees every in-use entry whose process is gone, as its own
// leave would have. The number of entries freed.
static int FreeDeadEntries(XeloRtRegistry* r) {
    int freed = 0;
    for (int i = 0; i < XELO_RT_MAX_ENTRIES; ++i) {
        SubsystemEntry* e = &r->entries[i];
        if (LoadInUse(e) != 1 || !EntryIsDead(e)) continue;
        XeloRtMessage(3, XELO_PREFIX_INFO, "Subsystem at position %d (total = %d) has been deleted.", i, r->count);
        StoreInUse(e, 0);
        AddToCount(r, -1);
        ++freed;
    }
    return freed;
}

// The entry of pid, else of companion (0 and -1 match nothing); an entry in
// use before a freed one with the same id. Null when none matches.
static SubsystemEntry* FindEntry(XeloRtRegistry* r, int pid, int companion) {
    const bool byPid = pid != 0 && pid != -1;
    const bool byCompanion = companion != 0 && companion != -1;
    for (int pass = 0; pass < 4; ++pass) {
        const bool wantInUse = pass < 2;
        const bool matchPid = pass % 2 == 0;
        if (matchPid ? !byPid : !byCompanion) continue;
        for (int i = 0; i < XELO_RT_MAX_ENTRIES; ++i) {
            SubsystemEntry* e = &r->entries[i];
            if ((LoadInUse(e) == 1) != wantInUse) continue;
            if (LoadPid(matchPid ? &e->pid : &e->companionPid) == (matchPid ? pid : companion)) return e;
        }
    }
    return nullptr;
}

// Copies text into a field of width bytes, cut to width - 1 characters.
static void CopyField(char* field, size_t width, const char* text) {
    snprintf(field, width, "%s", text);
}

// Fills the names of a claimed entry from the environment. 0, or 1 when
// OriginalModelName or OriginalModelPath is unset (the rest stays zero).
static int FillNames(SubsystemEntry* e) {
    const char* name = getenv("OriginalModelName");
    if (name == nullptr) return 1;
    CopyField(e->originalModelName, sizeof e->originalModelName, name);
    const char* path = getenv("OriginalModelPath");
    if (path == nullptr) return 1;
    const size_t n = strlen(path);
    // A single leading backslash makes a network path: it gets a second one.
    const char* lead = path[0] == '\\' && path[1] != '\\' ? "\\" : "";
    const char* tail = n > 0 && path[n - 1] == '\\' ? "" : "\\";
    snprintf(e->originalModelPath, sizeof e->originalModelPath, "%s%s%s", lead, path, tail);
    const char* loader = getenv("LastLoaderMachineName");
    CopyField(e->lastLoaderMachineName, sizeof e->lastLoaderMachineName, loader ? loader : "AUTORUN MODE");
    return 0;
}

// Judges the registry open on fd after its lock stayed held: mapped at r, or
// r null when its creator never finished it. Removes it when no registered
// process (or watched companion) runs any more. Releases r and fd.
// 0 removed; -2 some registered process is alive.
static int JudgeRegistry(XeloRtRegistry* r, int fd) {
    if (r == nullptr) {  // never finished by its creator: nobody is registered in it
        XeloRtMessage(3, XELO_PREFIX_WARNING, "XELORT Shared Memory unlocked (destroy)");
        RemoveRegistry(fd);
        close(fd);
        return 0;
    }
    const bool took = VeSemTryWait(&r->lock) == 0;
    int alive = 0;
    for (int i = 0; i < XELO_RT_MAX_ENTRIES; ++i) {
        SubsystemEntry* e = &r->entries[i];
        if (LoadInUse(e) == 1 && !EntryIsDead(e)) ++alive;
    }
    if (alive == 0) {
        XeloRtMessage(3, XELO_PREFIX_WARNING, "XELORT Shared Memory unlocked (destroy)");
        VeSemDestroy(&r->lock);
        munmap(r, XELO_RT_SHMEM_SIZE);
        RemoveRegistry(fd);
        close(fd);
        return 0;
    }
    if (took) {
        VeSemPost(&r->lock);
        XeloRtMessage(3, XELO_PREFIX_WARNING, "XELORT Shared Memory unlocked (post)");
    }
    Release(r, fd);
    return -2;
}

static void ForgetClaim(void) {
    Release(sRegistry, sHandle);
    sRegistry = nullptr;
    sEntry = nullptr;
    sHandle = -1;
    sLock = nullptr;
}

// ---- Interface ------------------------------------------------------------------------------

void GetXeloRtShMemSize(int32_t* size, int32_t* count) {
    if (size) *size = int32_t(XELO_RT_SHMEM_SIZE);
    if (count) *count = XELO_RT_MAX_ENTRIES;
}

int InitXeloSharedMem(XeloRtRegistry** registry, SubsystemEntry** entry, int* handle, VeSem** lock) {
    if (registry) *registry = nullptr;
    if (entry) *entry = nullptr;
    if (handle) *handle = -1;
    if (lock) *lock = nullptr;
    XeloRtRegistry* r = nullptr;
    int fd = -1;
    int failures = 0;
    bool locked = false;
    for (int round = 0; !locked; ++round) {
        if (round == XELO_RT_MAX_ROUNDS) return 2;
        uint32_t version = 0;
        const XeloRtOpen opened = OpenRegistry(&r, &fd, &version, true);
        if (opened == XELO_RT_OPEN_STOPPED) {
            XeloRtMessage(4, XELO_PREFIX_ERROR, "INIT: stop requested while waiting for XELORT Shared Memory");
            return 2;
        }
        if (opened == XELO_RT_ABSENT) {
            const XeloRtCreate created = CreateRegistry(&r, &fd);
            if (created == XELO_RT_CREATE_FAILED) {
                const int e = errno;
                XeloRtMessage(4, XELO_PREFIX_ERROR, "INIT: cannot create XELORT Shared Memory: %s", strerror(e));
                return -1;
            }
            if (created == XELO_RT_EXISTS) continue;  // open the winner's
            locked = true;  // the new registry's lock is ours and its count is 1
            break;
        }
        if (opened == XELO_RT_OPEN_FAILED) {
            XeloStdoutMessage(__FILE_NAME__, "Could not open shared memory named %s, errno = %d", kObjectName, errno);
            return -1;
        }
        if (opened == XELO_RT_OTHER_VERSION) {
            XeloRtMessage(4, XELO_PREFIX_ERROR, "Cannot load subsystem. One or more subsystems are");
            XeloRtMessage(4, XELO_PREFIX_INFO, "already loaded on this node. The subsystem is compiled");
            XeloRtMessage(4, XELO_PREFIX_INFO, "with a different library version (%d). Current version is %d.",
                          int(version), int(XELO_RT_VERSION));
            return 4;
        }
        const int taken = opened == XELO_RT_OPENED ? TakeLock(r, true) : 1;
        if (taken == 0) {
            AddToCount(r, 1);
            locked = true;
            break;
        }
        if (taken == XELO_RT_LOCK_STOPPED) {
            XeloRtMessage(4, XELO_PREFIX_ERROR,
                          "INIT: stop requested while waiting for XELORT Shared Memory to be unlocked");
            Release(r, fd);
            return 2;
        }
        // The lock stayed held (or the registry was never finished).
        XeloRtMessage(3, XELO_PREFIX_WARNING, "INIT: Timed out waiting for XELORT Shared Memory to be unlocked");
        if (opened == XELO_RT_OPENED && !IsCurrent(fd)) {  // removed or rebuilt meanwhile: start again
            Release(r, fd);
            continue;
        }
        // Only the object whose lock was seen held is judged, never a
        // registry that another claimant has just built in its place.
        const int check = JudgeRegistry(opened == XELO_RT_OPENED ? r : nullptr, fd);
        if (check < 0 || ++failures == 2) return 2;
    }

    FreeDeadEntries(r);
    SubsystemEntry* e = nullptr;
    int index = 0;
    for (; index < XELO_RT_MAX_ENTRIES; ++index) {
        if (LoadInUse(&r->entries[index]) != 1) {
            e = &r->entries[index];
            break;
        }
    }
    if (e == nullptr) {
        XeloRtMessage(4, XELO_PREFIX_ERROR, "Cannot load subsystem. Max number of sub-subsys");
        XeloRtMessage(4, XELO_PREFIX_INFO, "allowed on this node (=%d) is reached.", int(XELO_RT_MAX_ENTRIES));
        AddToCount(r, -1);
        VeSemPost(&r->lock);
        Release(r, fd);
        return 3;
    }
    // The process id is written under the lock with the in-use byte, so that
    // no other claimant ever sees this entry in use without a live process.
    memset(e, 0, sizeof *e);
    std::atomic_ref<int32_t>(e->pid).store(int32_t(getpid()), std::memory_order_relaxed);
    StoreInUse(e, 1);
    XeloRtMessage(3, XELO_PREFIX_INFO, "Sub-systems added at position %d.", index);
    VeSemPost(&r->lock);

    if (sRegistry != nullptr) ForgetClaim();  // a second claim of this process replaces the first mapping
    sRegistry = r;
    sEntry = e;
    sHandle = fd;
    sLock = &r->lock;
    if (registry) *registry = r;
    if (entry) *entry = e;
    if (handle) *handle = fd;
    if (lock) *lock = &r->lock;
    return FillNames(e);
}

int CloseXeloSharedMem(int pid, int unusedPid, int companionPid) {
    (void)unusedPid;
    XeloRtRegistry* r = nullptr;
    int fd = -1;
    int failures = 0;
    int result = 0;
    bool locked = false;
    for (int round = 0; !locked; ++round) {
        if (round == XELO_RT_MAX_ROUNDS) {
            result = 2;
            break;
        }
        uint32_t version = 0;
        const XeloRtOpen opened = OpenRegistry(&r, &fd, &version);
        if (opened != XELO_RT_OPENED) {  // none, or none of this layout that could hold our entry
            if (fd >= 0) close(fd);
            ForgetClaim();
            return 1;
        }
        if (TakeLock(r) == 0) {
            locked = true;
            break;
        }
        XeloRtMessage(3, XELO_PREFIX_WARNING, "CLOSE: Timed out waiting for XELORT Shared Memory to be unlocked");
        if (!IsCurrent(fd)) {
            Release(r, fd);
            continue;
        }
        const int check = JudgeRegistry(r, fd);
        if (check < 0 || ++failures == 2) {
            result = 2;  // the registry and our entry are left as they are
            break;
        }
    }
    if (!locked) {
        ForgetClaim();
        return result;
    }

    int freed = 0;
    SubsystemEntry* e = FindEntry(r, pid, companionPid);
    if (e != nullptr) {
        const int index = int(e - r->entries);
        if (LoadInUse(e) == 1) {
            XeloRtMessage(3, XELO_PREFIX_INFO, "Subsystem at position %d (total = %d) has been deleted.", index,
                          r->count);
            StoreInUse(e, 0);
            AddToCount(r, -1);
            ++freed;
        } else {
            XeloRtMessage(4, XELO_PREFIX_WARNING, "Subsystem at position %d (total = %d) has already been deleted.",
                          index, r->count);
        }
    }
    // Entries of subsystems that died without leaving go too, so that the
    // last live subsystem to leave still removes the registry.
    freed += FreeDeadEntries(r);
    if (freed > 0 && r->count <= 0) {  // the last subsystem of the machine: the registry goes
        VeSemDestroy(&r->lock);
        munmap(r, XELO_RT_SHMEM_SIZE);
        RemoveRegistry(fd);
        close(fd);
    } else {
        VeSemPost(&r->lock);
        Release(r, fd);
    }
    ForgetClaim();
    return 0;
}

int CheckXeloSharedMem(void) {
    XeloRtRegistry* r = nullptr;
    int fd = -1;
    uint32_t version = 0;
    const XeloRtOpen opened = OpenRegistry(&r, &fd, &version);
    if (opened == XELO_RT_ABSENT || opened == XELO_RT_OPEN_FAILED) return 1;
    if (opened == XELO_RT_OTHER_VERSION) return -2;  // not ours to judge
    return JudgeRegistry(r, fd);
}

int findSubsysXeloRT(int pid, SubsystemEntry** entry, char* name, XeloRtRegistry** registry, int* handle) {
    if (name) strcpy(name, XELO_RT_SHMEM_NAME);
    XeloRtRegistry* r = nullptr;
    int fd = -1;
    uint32_t version = 0;
    const XeloRtOpen opened = OpenRegistry(&r, &fd, &version);
    if (opened == XELO_RT_OTHER_VERSION) return 4;
    if (opened != XELO_RT_OPENED) {
        if (fd >= 0) close(fd);
        return -1;
    }
    SubsystemEntry* e = FindEntry(r, pid, 0);
    if (e == nullptr) {
        Release(r, fd);
        return 1;
    }
    if (entry) *entry = e;
    if (registry) *registry = r;
    if (handle) *handle = fd;
    return 0;
}

// Looks through the registry without the lock for an entry in use of
// logical node node (and of instanceId unless it is below 0): 1 found, its
// process id in *pid; 0 none; -1 no registry of this layout.
static int FindNodeEntry(int node, int instanceId, int32_t* pid) {
    XeloRtRegistry* r = nullptr;
    int fd = -1;
    uint32_t version = 0;
    if (OpenRegistry(&r, &fd, &version) != XELO_RT_OPENED) {
        if (fd >= 0) close(fd);
        return -1;
    }
    int found = 0;
    for (int i = 0; i < XELO_RT_MAX_ENTRIES && !found; ++i) {
        SubsystemEntry* e = &r->entries[i];
        if (LoadInUse(e) != 1) continue;
        if (std::atomic_ref<int32_t>(e->logicalNode).load(std::memory_order_acquire) != node) continue;
        if (instanceId >= 0 &&
            std::atomic_ref<uint16_t>(e->instanceId).load(std::memory_order_acquire) != uint16_t(instanceId))
            continue;
        *pid = LoadPid(&e->pid);
        found = 1;
    }
    Release(r, fd);
    return found;
}

int XeloRtPidOfLogicalNode(int node, uint16_t instanceId) {
    int32_t pid = 0;
    return FindNodeEntry(node, instanceId, &pid) == 1 ? int(pid) : 0;
}

int XeloRtLogicalNodeListed(int node) {
    int32_t pid = 0;
    return FindNodeEntry(node, -1, &pid);
}
