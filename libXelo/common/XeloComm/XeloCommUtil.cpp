// Operating-system helpers: named shared memories with a creator's lock, the
// CLK stopwatch, IPv4 address text, detached threads with explicit scheduling
// and committed stacks, the test whether a process still runs, and the
// opening of files named from outside (regular files only, never blocking;
// for writing, never one of the machine's shared memories, a kernel file or
// one of the target's own files).
#include "XeloCommUtil.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "plat/realtime.h"
#include "plat/shm.h"

// The origin of CLK_Time.
static struct timespec start;
// The text of the last VeInetNtoa.
static char sIpAddr[32];

int XeloStdoutEnabled(void) {
    const char* display = getenv("DISPLAY_PRINTF");
    return (display != nullptr && strcasecmp(display, "OFF") == 0) ? 0 : 1;
}

void XeloStdoutMessage(const char* file, const char* format, ...) {
    if (!XeloStdoutEnabled()) return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    printf("%s: %s\n", file, text);
}

// The terminal's standard output, kept when the program's own goes to /dev/null.
static int gTerminalOutput = -1;

void XeloStdoutKeepTerminal(void) {
    fflush(stdout);
    if (gTerminalOutput < 0) gTerminalOutput = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
}

void XeloStdoutFailure(const char* file, const char* format, ...) {
    if (!XeloStdoutEnabled()) return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (gTerminalOutput >= 0)
        dprintf(gTerminalOutput, "%s: %s\n", file, text);
    else
        printf("%s: %s\n", file, text);
}

// ---- Shared memory ----------------------------------------------------------------
//
// A creator keeps an exclusive flock on its descriptor for as long as the
// region is mapped (the lock ends when the descriptor is closed or the
// process dies). A name that exists at creation is stale when that lock can
// be taken: it is then removed and made anew. Openers take no lock, but
// refuse a region whose creator's lock is free (a stale region). A creator
// sizes its region only by reserving its space (XeloShMemReserve), so that a
// full /dev/shm fails the creation instead of faulting at the first touch,
// and an opener never sees the size of a region whose pages are not had.

// Where the system shows the machine's shared memories by name.
static const char kShmDirectory[] = "/dev/shm";

// Takes the creator's lock of an existing object when nobody holds it, and
// checks that the name still refers to that object. 1 stale (the lock is held
// on old until it is closed), 0 held by a running creator, -1 the name
// changed under us (try again).
static int XeloShMemClaimStale(const char* objName, int old) {
    if (flock(old, LOCK_EX | LOCK_NB) != 0) return 0;
    int now = shm_open(objName, O_RDWR, 0666);
    if (now < 0) return -1;
    struct stat a, b;
    int same = fstat(old, &a) == 0 && fstat(now, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    close(now);
    return same ? 1 : -1;
}

int XeloShMemReserve(int fd, const char* objName, size_t size) {
    const int e = PlatShmReserve(fd, size);
    if (e != 0)
        XeloStdoutFailure(__FILE_NAME__, "Could not reserve %zu bytes for shared memory named %s, error %s", size,
                          objName ? objName : "", strerror(e));
    errno = e;
    return e;
}

static void* XeloShMemCreate(const char* objName, size_t size, int* fdOut) {
    XeloStdoutMessage(__FILE_NAME__, "Creating shared memory named: %s", objName + 1);
    int fd = -1;
    int e = EEXIST;
    for (int attempt = 0; attempt < 5; ++attempt) {
        fd = shm_open(objName, O_CREAT | O_EXCL | O_RDWR, 0666);
        if (fd >= 0) break;
        if (errno != EEXIST) {
            e = errno;
            break;
        }
        e = EEXIST;
        int old = shm_open(objName, O_RDWR, 0666);
        if (old < 0) {
            if (errno == ENOENT) continue;  // removed meanwhile: create again
            e = errno;
            break;
        }
        int claim = XeloShMemClaimStale(objName, old);
        if (claim == 1) shm_unlink(objName);
        close(old);
        if (claim == 0) break;  // its creator still runs
    }
    if (fd < 0) {
        XeloStdoutFailure(__FILE_NAME__, "Could not create shared memory named %s, errno = %d", objName, e);
        errno = e;
        return XELO_SHMEM_FAILED;
    }
    // Lock at once. A refusal means another creator found the new object
    // between its creation and this lock and is replacing it: it wins.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        XeloStdoutFailure(__FILE_NAME__, "Could not create shared memory named %s, errno = %d", objName, EEXIST);
        errno = EEXIST;
        return XELO_SHMEM_FAILED;
    }
    // Sized and backed at once: nothing of it is touched before its space is had.
    e = XeloShMemReserve(fd, objName, size);
    if (e != 0) {
        shm_unlink(objName);  // our own new object: nobody else can have it in use
        close(fd);
        errno = e;
        return XELO_SHMEM_FAILED;
    }
    void* region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (region == MAP_FAILED) {
        e = errno;
        XeloStdoutFailure(__FILE_NAME__, "Could not map shared memory, errno = %d", e);
        shm_unlink(objName);
        close(fd);
        errno = e;
        return XELO_SHMEM_FAILED;
    }
    memset(region, 0, size);
    if (fdOut) *fdOut = fd;
    return region;
}

static void* XeloShMemOpen(const char* objName, size_t size, int* fdOut) {
    int fd = shm_open(objName, O_RDWR, 0666);
    if (fd < 0) {
        int e = errno;
        XeloStdoutMessage(__FILE_NAME__, "Could not open shared memory named %s, errno = %d", objName, e);
        errno = e;
        return XELO_SHMEM_FAILED;
    }
    // An object smaller than asked for (its creator has not sized it yet)
    // would fault on the first access beyond its end: refuse it.
    struct stat st;
    void* region = MAP_FAILED;
    if (fstat(fd, &st) != 0) {
        // errno from fstat
    } else if (st.st_size < off_t(size)) {
        errno = ENXIO;
    } else if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        // Nobody holds the creator's lock: its creator has ended and the
        // region is stale. It is never joined.
        flock(fd, LOCK_UN);
        errno = ESTALE;
    } else {
        region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (region == MAP_FAILED) {
        int e = errno;
        XeloStdoutMessage(__FILE_NAME__, "Could not map shared memory, errno = %d", e);
        close(fd);  // the name belongs to its creator: left alone
        errno = e;
        return XELO_SHMEM_FAILED;
    }
    // its pages in this process now (the creator's memset did so for its own), not at a step's first use
    (void)PlatPrefault(region, size);
    if (fdOut) *fdOut = fd;
    return region;
}

void* XeloShMemInit(const char* name, size_t size, int* fd, int create) {
    if (fd) *fd = -1;
    char objName[1024];
    if (name == nullptr || strlen(name) > 1022) {
        const int e = name == nullptr ? EINVAL : ENAMETOOLONG;
        XeloStdoutMessage(__FILE_NAME__, create ? "Could not create shared memory named /%.64s, errno = %d"
                                                : "Could not open shared memory named /%.64s, errno = %d",
                          name ? name : "", e);
        errno = e;
        return XELO_SHMEM_FAILED;
    }
    snprintf(objName, sizeof objName, "/%s", name);
    return create ? XeloShMemCreate(objName, size, fd) : XeloShMemOpen(objName, size, fd);
}

int XeloShMemRemoveStale(const char* name) {
    if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr || strlen(name) > 1022) {
        errno = EINVAL;
        return -1;
    }
    char objName[1024];
    snprintf(objName, sizeof objName, "/%s", name);
    int fd = shm_open(objName, O_RDONLY, 0);
    if (fd < 0) return -1;
    // The creator's lock, taken here, keeps any other creator from replacing
    // the object until the name is gone: the name removed is this object's.
    const int claim = XeloShMemClaimStale(objName, fd);
    int removed = 0;
    if (claim == 1 && shm_unlink(objName) == 0) removed = 1;
    close(fd);
    return removed;
}

int XeloShMemForEach(const char* prefix, void (*visit)(const char* name, int64_t size, void* arg), void* arg) {
    if (prefix == nullptr || visit == nullptr) {
        errno = EINVAL;
        return -1;
    }
    DIR* dir = opendir(kShmDirectory);
    if (dir == nullptr) return -1;
    const size_t n = strlen(prefix);
    int count = 0;
    while (struct dirent* e = readdir(dir)) {
        if (strncmp(e->d_name, prefix, n) != 0) continue;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        visit(e->d_name, int64_t(st.st_size), arg);
        ++count;
    }
    closedir(dir);
    return count;
}

int XeloCheckHandle(intptr_t handle, const char* text) {
    if (handle != 0) return 0;
    const int e = errno;
    if (e != 0)
        XeloStdoutMessage(__FILE_NAME__, "%s HANDLE Error(%d) %s", text ? text : "", e,
                          e == EEXIST ? "ERROR_ALREADY_EXISTS" : "");
    errno = e;
    return -1;
}

// ---- Stopwatch ----------------------------------------------------------------------

int CLK_Start(void) {
    if (clock_gettime(CLOCK_REALTIME, &start) != 0) {
        XeloStdoutMessage(__FILE_NAME__, "CLK_Start() ERROR ");
        return -1;
    }
    return 0;
}

double CLK_Time(void) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        XeloStdoutMessage(__FILE_NAME__, "CLK_Start() ERROR ");
        return 0.0;
    }
    return double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9;
}

// ---- IPv4 text ------------------------------------------------------------------------

uint32_t VeInetAddr(const char* text) {
    unsigned long part[4] = {0, 0, 0, 0};
    int count = 0;
    const char* p = text;
    while (p != nullptr && count < 4 && *p >= '0' && *p <= '9') {
        char* end = nullptr;
        part[count++] = strtoul(p, &end, 10);
        if (*end == '\0') break;
        p = end + 1;  // skip the separator, whatever character it is
    }
    uint32_t host = 0;  // the address with its first byte in the high bits
    switch (count) {
        case 4:
            host = uint32_t((part[0] & 0xFF) << 24 | (part[1] & 0xFF) << 16 | (part[2] & 0xFF) << 8 | (part[3] & 0xFF));
            break;
        case 3:
            host = uint32_t((part[0] & 0xFF) << 24 | (part[1] & 0xFF) << 16 | (part[2] & 0xFFFF));
            break;
        case 2:
            host = uint32_t((part[0] & 0xFF) << 24 | (part[1] & 0xFFFFFF));
            break;
        case 1:
            host = uint32_t(part[0]);
            break;
        default:
            return 0;
    }
    // Network byte order: the first byte lowest in memory.
    uint8_t bytes[4] = {uint8_t(host >> 24), uint8_t(host >> 16), uint8_t(host >> 8), uint8_t(host)};
    uint32_t addr;
    memcpy(&addr, bytes, sizeof addr);
    return addr;
}

char* VeInetNtoa(uint32_t addr) {
    uint8_t bytes[4];
    memcpy(bytes, &addr, sizeof bytes);
    snprintf(sIpAddr, sizeof sIpAddr, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return sIpAddr;
}

// ---- Threads ------------------------------------------------------------------------------
//
// Stacks are committed before the thread's entry runs: the library allocates
// the stack (so it is freed when the detached thread ends), and a trampoline
// writes one byte in every page between its own frame and the guard page, so
// that no page fault is left for the real-time work. mlock would need
// privilege, and a stack of our own could not be freed by a detached thread.

struct VeThreadStart {
    VeThreadEntry entry;
    void* arg;
};

// Faults in the calling thread's stack pages below the current frame. glibc
// reports a thread's stack without its guard page, so every page from the
// reported low end up is usable.
__attribute__((noinline)) static void VeCommitStack(void) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low = nullptr;
    size_t size = 0;
    int ok = pthread_attr_getstack(&attr, &low, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) return;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t frame = uintptr_t(__builtin_frame_address(0));
    const uintptr_t bottom = (uintptr_t(low) + page - 1) / page * page;
    const uintptr_t top = frame - 1024;  // stays clear of the frames in use
    if (frame < uintptr_t(low) || frame > uintptr_t(low) + size || top <= bottom) return;
    for (uintptr_t a = bottom; a < top; a += page) *reinterpret_cast<volatile char*>(a) = 0;
}

static void* VeThreadTrampoline(void* p) {
    VeThreadStart start = *static_cast<VeThreadStart*>(p);
    free(p);
    VeCommitStack();
    return start.entry(start.arg);
}

// A stack size the system accepts: below its minimum, 64 KiB.
static size_t VeStackSize(size_t requested) {
    long minimum = sysconf(_SC_THREAD_STACK_MIN);
    if (minimum <= 0) minimum = PTHREAD_STACK_MIN;
    if (requested >= size_t(minimum)) return requested;
    return size_t(minimum) > 65536u ? size_t(minimum) : 65536u;
}

// Creates the detached thread; explicit selects the given policy and
// priority instead of the creator's. The id, or VE_THREAD_FAILED with errno.
static pthread_t VeCreateThread(VeThreadEntry entry, void* arg, size_t stackSize, bool explicitSched, int policy,
                                int priority) {
    if (entry == nullptr) {
        errno = EINVAL;
        return VE_THREAD_FAILED;
    }
    VeThreadStart* startRec = static_cast<VeThreadStart*>(malloc(sizeof(VeThreadStart)));
    if (startRec == nullptr) {
        errno = ENOMEM;
        return VE_THREAD_FAILED;
    }
    startRec->entry = entry;
    startRec->arg = arg;
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err == 0) err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (err == 0) err = pthread_attr_setstacksize(&attr, VeStackSize(stackSize));
    struct sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = priority;
    if (err == 0 && explicitSched) {
        err = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        if (err == 0) err = pthread_attr_setschedpolicy(&attr, policy);
        if (err == 0) err = pthread_attr_setschedparam(&attr, &param);
    }
    pthread_t thread = 0;
    // A scheduling refused (EPERM without the privilege) fails the creation:
    // a thread started under another policy would run without the priority
    // its caller reports and relies on.
    if (err == 0) err = pthread_create(&thread, &attr, VeThreadTrampoline, startRec);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        free(startRec);
        errno = err;
        return VE_THREAD_FAILED;
    }
    return thread;
}

pthread_t VeBeginThread(VeThreadEntry entry, void* arg, size_t stackSize) {
    return VeCreateThread(entry, arg, stackSize, false, SCHED_OTHER, 0);
}

pthread_t VeBeginThread2(VeThreadEntry entry, void* arg, size_t stackSize, int priority, int policy) {
    int usePolicy = SCHED_OTHER;
    int usePriority = 0;
    if (policy >= 0) {
        usePolicy = policy;
        if (priority >= 0) {
            usePriority = priority;
        } else {  // the caller's priority
            int callerPolicy = 0;
            struct sched_param callerParam;
            if (pthread_getschedparam(pthread_self(), &callerPolicy, &callerParam) == 0)
                usePriority = callerParam.sched_priority;
        }
        int highest = sched_get_priority_max(policy);
        int lowest = sched_get_priority_min(policy);
        if (highest < 0 || lowest < 0) {
            errno = EINVAL;
            return VE_THREAD_FAILED;
        }
        if (usePriority > highest) usePriority = highest;
        if (usePriority < lowest) usePriority = lowest;
    }
    return VeCreateThread(entry, arg, stackSize, true, usePolicy, usePriority);
}

int VeSetThreadPrio(pthread_t thread, int priority, int policy) {
    if (thread == 0) thread = pthread_self();
    int currentPolicy = 0;
    struct sched_param param;
    int err = pthread_getschedparam(thread, &currentPolicy, &param);
    if (err != 0) {
        errno = err;
        return -1;
    }
    const int previous = param.sched_priority;
    if (policy >= 0) currentPolicy = policy;
    if (priority >= 0) {
        param.sched_priority = priority;
        if (policy >= 0) {
            int highest = sched_get_priority_max(policy);
            if (highest >= 0 && param.sched_priority > highest) param.sched_priority = highest;
        }
    }
    err = pthread_setschedparam(thread, currentPolicy, &param);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return previous;
}

// ---- Processes ------------------------------------------------------------------------------

int testOneProc(int pid) {
    if (pid <= 0) return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* f = fopen(path, "re");
    if (f == nullptr) return 0;
    char line[256];
    char state = '\0';
    long tgid = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "State:", 6) == 0) {
            const char* s = line + 6;
            while (*s == ' ' || *s == '\t') ++s;
            state = *s;
        } else if (strncmp(line, "Tgid:", 5) == 0) {
            tgid = strtol(line + 5, nullptr, 10);
        }
    }
    fclose(f);
    // A thread id also has an entry; only a process's own id counts. A zombie
    // ('Z') or a dying process ('X') does not answer any more.
    if (tgid != pid || state == '\0' || state == 'Z' || state == 'X') return 0;
    return 1;
}

// ---- Files named from outside ----------------------------------------------------------
//
// A file opened for writing must be a regular file or a new one, and never
// one of the machine's shared memories (a MAT-file open empties its file: the
// registry emptied under the mappings of every program on the machine kills
// them) nor a file of the kernel's /proc or /sys (a process's memory, the
// kernel's settings). The name is resolved first (symbolic links included)
// and its place checked; the file is then opened in the directory it was
// resolved to, without following a link in its last component and without
// waiting, and the opened descriptor is checked again before anything is
// emptied or written: a name changed between the check and the open reaches
// nothing it may not.

namespace {

// The kernel's file-system types of /proc and /sys (statfs's f_type).
constexpr long kProcFsType = 0x9fa0;
constexpr long kSysFsType = 0x62656572;

const char kNotRegular[] = "not a regular file";
const char kSharedMemory[] = "one of the machine's shared memories";
const char kKernelFile[] = "a file of the kernel (/proc, /sys)";

// True when the absolute path is dir or lies under it.
bool PathUnder(const char* path, const char* dir) {
    size_t n = strlen(dir);
    while (n > 1 && dir[n - 1] == '/') --n;
    return strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// The device of the shared-memory directory when it is a file system of its
// own (then every file on that device is a shared memory, whatever its path).
bool SharedMemoryDevice(dev_t* device) {
    char real[PATH_MAX];
    if (realpath(kShmDirectory, real) == nullptr) return false;
    char parent[PATH_MAX + 3];
    snprintf(parent, sizeof parent, "%s/..", real);
    struct stat own, above;
    if (stat(real, &own) != 0 || stat(parent, &above) != 0 || own.st_dev == above.st_dev) return false;
    *device = own.st_dev;
    return true;
}

// Why a file at the resolved absolute path may not be written, by its place.
const char* PathRefusal(const char* resolved) {
    char shm[PATH_MAX];
    if (realpath(kShmDirectory, shm) != nullptr && PathUnder(resolved, shm)) return kSharedMemory;
    if (PathUnder(resolved, kShmDirectory)) return kSharedMemory;
    if (PathUnder(resolved, "/proc") || PathUnder(resolved, "/sys")) return kKernelFile;
    return nullptr;
}

// Why the file or directory open on fd may not be written or written in, by
// the file system it is on.
const char* DescriptorRefusal(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) == 0 && (long(fs.f_type) == kProcFsType || long(fs.f_type) == kSysFsType))
        return kKernelFile;
    struct stat st;
    dev_t shm;
    if (fstat(fd, &st) == 0 && SharedMemoryDevice(&shm) && st.st_dev == shm) return kSharedMemory;
    return nullptr;
}

// ---- The target's own files --------------------------------------------------
//
// The files the target writes for itself (its system log, its dump file, the
// snapshots it names) and the files it has open for writing now are known by
// their identity (device and inode), so that a name from outside reaches
// none of them by any spelling: another path, a symbolic or a hard link. An
// own file is looked up by its path at each check (it may not exist when it
// is claimed, or be made anew); a file open now by the identity it had when
// it was opened. One lock guards both tables: they are claimed from the step
// loop and checked by whichever thread opens.

enum { kOwnFiles = 32, kOpenFiles = 256 };

struct OwnFile {
    char path[PATH_MAX];
    const char* reason;  // one of the XELO_OWN_* texts
    int writer;          // who writes it itself, or -1
    int permits;         // opens of it left to that writer
};

struct OpenIdentity {
    dev_t device;
    ino_t inode;
    bool used;
};

pthread_mutex_t gOwnLock = PTHREAD_MUTEX_INITIALIZER;
OwnFile gOwn[kOwnFiles];
int gOwnCount = 0;
OpenIdentity gOpen[kOpenFiles];

const char kOpenNow[] = "a file the target has open for writing now";

}  // namespace

const char XELO_OWN_SYSTEM_LOG[] = "one of the target's own files (its system log)";
const char XELO_OWN_DUMP_FILE[] = "one of the target's own files (its dump file)";
const char XELO_OWN_STEP0_SNAPSHOT[] = "one of the target's own files (its step-0 snapshot)";
const char XELO_OWN_TRIM_SNAPSHOT[] = "one of the target's own files (its snapshot after a trim)";

namespace {

// Why the file st describes may not be opened for writing by writer: one of
// the target's own files (unless writer may write it once more: that write
// is then used up), or a file open now; nullptr when it may.
const char* OwnFileRefusal(const struct stat& st, int writer) {
    const char* reason = nullptr;
    pthread_mutex_lock(&gOwnLock);
    for (int i = 0; i < gOwnCount && reason == nullptr; ++i) {
        struct stat own;
        if (stat(gOwn[i].path, &own) != 0 || own.st_dev != st.st_dev || own.st_ino != st.st_ino) continue;
        if (writer >= 0 && gOwn[i].writer == writer && gOwn[i].permits > 0)
            gOwn[i].permits--;
        else
            reason = gOwn[i].reason;
    }
    for (int i = 0; i < kOpenFiles && reason == nullptr; ++i)
        if (gOpen[i].used && gOpen[i].device == st.st_dev && gOpen[i].inode == st.st_ino) reason = kOpenNow;
    pthread_mutex_unlock(&gOwnLock);
    return reason;
}

}  // namespace

int XeloOwnFile_Claim(const char* path, const char* reason, int writer) {
    if (path == nullptr || path[0] == '\0' || reason == nullptr) return -1;
    char absolute[PATH_MAX];
    char cwd[PATH_MAX];
    const int w = path[0] == '/' ? snprintf(absolute, sizeof absolute, "%s", path)
                  : getcwd(cwd, sizeof cwd) != nullptr ? snprintf(absolute, sizeof absolute, "%s/%s", cwd, path)
                                                       : -1;
    if (w < 0 || w >= int(sizeof absolute)) return -1;
    pthread_mutex_lock(&gOwnLock);
    int at = -1;
    for (int i = 0; i < gOwnCount && at < 0; ++i)
        if (strcmp(gOwn[i].path, absolute) == 0) at = i;
    if (at < 0 && gOwnCount < kOwnFiles) {
        at = gOwnCount++;
        gOwn[at].path[0] = '\0';
    } else if (at < 0) {  // full: the oldest claim of the same kind gives way
        for (int i = 0; i < gOwnCount && at < 0; ++i)
            if (gOwn[i].reason == reason) at = i;
        if (at >= 0) {
            memmove(&gOwn[at], &gOwn[at + 1], sizeof(OwnFile) * size_t(gOwnCount - at - 1));
            at = gOwnCount - 1;
            gOwn[at].path[0] = '\0';
        }
    }
    if (at >= 0) {
        if (strcmp(gOwn[at].path, absolute) != 0) gOwn[at].permits = 0;  // a new path: no write left from before
        memcpy(gOwn[at].path, absolute, size_t(w) + 1);
        gOwn[at].reason = reason;
        gOwn[at].writer = writer;
        if (writer >= 0) gOwn[at].permits++;
    }
    pthread_mutex_unlock(&gOwnLock);
    return at >= 0 ? 0 : -1;
}

void XeloOwnFile_EndWrites(int writer) {
    pthread_mutex_lock(&gOwnLock);
    for (int i = 0; i < gOwnCount; ++i)
        if (gOwn[i].writer == writer) gOwn[i].permits = 0;
    pthread_mutex_unlock(&gOwnLock);
}

void XeloOwnFile_Opened(int key, int fd) {
    struct stat st;
    if (key < 0 || key >= kOpenFiles || fstat(fd, &st) != 0) return;
    pthread_mutex_lock(&gOwnLock);
    gOpen[key] = {st.st_dev, st.st_ino, true};
    pthread_mutex_unlock(&gOwnLock);
}

void XeloOwnFile_Closed(int key) {
    if (key < 0 || key >= kOpenFiles) return;
    pthread_mutex_lock(&gOwnLock);
    gOpen[key].used = false;
    pthread_mutex_unlock(&gOwnLock);
}

void XeloOwnFile_Reset(void) {
    pthread_mutex_lock(&gOwnLock);
    gOwnCount = 0;
    for (OpenIdentity& o : gOpen) o.used = false;
    pthread_mutex_unlock(&gOwnLock);
}

namespace {

// Resolves path into out (PATH_MAX bytes): the real path of the file when it
// exists, else its directory's real path and its last component. False with
// errno.
bool ResolveForWriting(const char* path, char* out) {
    if (realpath(path, out) != nullptr) return true;
    if (errno != ENOENT) return false;
    const char* slash = strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    if (base[0] == '\0' || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
        errno = EISDIR;
        return false;
    }
    char dir[PATH_MAX];
    const size_t n = slash == nullptr ? 0 : slash == path ? 1 : size_t(slash - path);
    if (n >= sizeof dir) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (n == 0) {
        dir[0] = '.';
        dir[1] = '\0';
    } else {
        memcpy(dir, path, n);
        dir[n] = '\0';
    }
    char real[PATH_MAX];
    if (realpath(dir, real) == nullptr) return false;
    const int w = snprintf(out, PATH_MAX, "%s/%s", strcmp(real, "/") == 0 ? "" : real, base);
    if (w < 0 || w >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

int Refused(const char* reason, const char** why) {
    if (why != nullptr) *why = reason;
    return XELO_OPEN_REFUSED;
}

// Closes fd keeping errno; -1.
int CloseFailed(int fd) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
}

// Opens the resolved absolute path for writing (flags without O_NONBLOCK) for
// writer (see XeloOwnFile_Claim), checked as the section's paragraph says:
// the descriptor, or -1 with errno,
// or XELO_OPEN_REFUSED with the reason in *why.
int OpenForWriting(const char* resolved, int flags, const char** why, int writer) {
    const char* slash = strrchr(resolved, '/');
    char dir[PATH_MAX];
    const size_t n = slash == resolved ? 1 : size_t(slash - resolved);
    memcpy(dir, resolved, n);
    dir[n] = '\0';
    const char* base = slash + 1;
    const int dirFd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return -1;
    if (const char* reason = DescriptorRefusal(dirFd)) {
        close(dirFd);
        return Refused(reason, why);
    }
    // A device or a FIFO is refused before it is opened (an open may act on it).
    struct stat st;
    if (fstatat(dirFd, base, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        close(dirFd);
        return Refused(kNotRegular, why);
    }
    // A file this open makes is made exclusively, so that a refusal (an own
    // file that did not exist yet, such as the dump file before its first
    // write) takes it away again: a refused open leaves nothing behind.
    int fd;
    bool made = false;
    for (;;) {
        fd = openat(dirFd, base, (flags & ~O_CREAT) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno == EINTR) {
            if (fd >= 0) break;
            continue;
        }
        if (errno != ENOENT || (flags & O_CREAT) == 0) break;
        fd = openat(dirFd, base, flags | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        made = fd >= 0;
        if (made || (errno != EEXIST && errno != EINTR)) break;  // made by another meanwhile: opened as it is
    }
    const int openErr = errno;
    if (fd < 0) {
        close(dirFd);
        // a FIFO with no reader; a name that became a symbolic link
        if (openErr == ENXIO || openErr == ELOOP || openErr == EISDIR) return Refused(kNotRegular, why);
        errno = openErr;
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        close(dirFd);
        return CloseFailed(fd);
    }
    const char* reason = S_ISREG(st.st_mode) ? DescriptorRefusal(fd) : kNotRegular;
    if (reason == nullptr) reason = OwnFileRefusal(st, writer);
    if (reason != nullptr) {
        struct stat now;
        if (made && fstatat(dirFd, base, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino)
            unlinkat(dirFd, base, 0);
        close(fd);
        close(dirFd);
        return Refused(reason, why);
    }
    close(dirFd);
    return fd;
}

}  // namespace

const char* XeloFileWriteRefusal(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    // the deepest part of the path that exists, resolved
    char part[PATH_MAX];
    const int w = snprintf(part, sizeof part, "%s", path);
    if (w < 0 || w >= int(sizeof part)) return nullptr;  // the open reports the length
    char resolved[PATH_MAX];
    bool whole = true;
    while (realpath(part, resolved) == nullptr) {
        if (errno != ENOENT && errno != ENOTDIR) return nullptr;  // the open reports it
        if (strcmp(part, ".") == 0 || strcmp(part, "/") == 0) return nullptr;  // no directory left
        whole = false;
        char* slash = strrchr(part, '/');
        if (slash == nullptr) {
            snprintf(part, sizeof part, ".");
        } else if (slash == part) {
            part[1] = '\0';
        } else {
            *slash = '\0';
        }
    }
    if (const char* reason = PathRefusal(resolved)) return reason;
    struct stat st;
    if (!whole && lstat(path, &st) == 0) return kNotRegular;  // a symbolic link to a missing file
    const int fd = open(resolved, O_PATH | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const char* reason = DescriptorRefusal(fd);
    if (reason == nullptr && whole && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) reason = kNotRegular;
    close(fd);
    return reason;
}

int XeloOpenRegularFile(const char* path, int how, FILE** out, const char** why, int writer) {
    *out = nullptr;
    if (why != nullptr) *why = nullptr;
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    // Without O_NONBLOCK an open of a FIFO waits for its other end; without
    // O_TRUNC nothing is emptied before the type is known.
    int fd;
    if (how == XELO_OPEN_READ) {
        do {
            fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return errno == ENXIO ? Refused(kNotRegular, why) : -1;
        struct stat st;
        if (fstat(fd, &st) != 0) return CloseFailed(fd);
        if (!S_ISREG(st.st_mode)) {
            close(fd);
            return Refused(kNotRegular, why);
        }
    } else {
        if (const char* reason = XeloFileWriteRefusal(path)) return Refused(reason, why);
        char resolved[PATH_MAX];
        if (!ResolveForWriting(path, resolved)) return -1;
        fd = OpenForWriting(resolved, how == XELO_OPEN_WRITE ? O_WRONLY | O_CREAT : O_RDWR | O_CREAT | O_APPEND,
                            why, writer);
        if (fd < 0) return fd;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 || (how == XELO_OPEN_WRITE && ftruncate(fd, 0) != 0))
        return CloseFailed(fd);
    FILE* f = fdopen(fd, how == XELO_OPEN_READ ? "rb" : how == XELO_OPEN_WRITE ? "wb" : "a+");
    if (f == nullptr) return CloseFailed(fd);
    *out = f;
    return 0;
}
