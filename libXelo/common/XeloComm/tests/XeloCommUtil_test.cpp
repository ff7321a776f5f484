// Tests of the operating-system helpers: IPv4 text, the process test,
// threads with explicit scheduling and committed stacks, priorities, the
// named shared memories with their creator's lock, and the opening of files
// named from outside (never over the target's own files or those it has open).
#include "XeloCommUtil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "XeloSemaphores.h"
#include "progs/xelo_shm_peer.h"

namespace {

std::array<int, 4> Bytes(uint32_t addr) {
    uint8_t b[4];
    memcpy(b, &addr, 4);
    return {b[0], b[1], b[2], b[3]};
}

// ---- IPv4 text ------------------------------------------------------------------------

TEST(VeInetAddr, FollowsItsOwnParser) {
    struct Case {
        const char* text;
        std::array<int, 4> bytes;
    } cases[] = {
        {"10.1.2.3", {10, 1, 2, 3}},
        {"10.258", {10, 0, 1, 2}},            // a and the low 24 bits of b
        {"10.1.515", {10, 1, 2, 3}},          // a, b and the low 16 bits of c
        {"1", {0, 0, 0, 1}},                  // one number: the whole 32 bits
        {"3232235527", {192, 168, 0, 7}},
        {"300.1.2.3", {44, 1, 2, 3}},         // only the low byte of a part
        {"10,1;2:3", {10, 1, 2, 3}},          // any one character separates
        {"10.1.2.3.4", {10, 1, 2, 3}},        // four numbers at most
        {"10.1.x.3", {10, 0, 0, 1}},          // stops where no digit follows
        {"abc", {0, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Bytes(VeInetAddr(c.text)), c.bytes);
    }
    EXPECT_EQ(VeInetAddr(nullptr), 0u);
}

TEST(VeInetNtoa, DottedFirstByteFirst) {
    const uint8_t b[4] = {192, 168, 0, 7};
    uint32_t addr;
    memcpy(&addr, b, 4);
    char* text = VeInetNtoa(addr);
    EXPECT_STREQ(text, "192.168.0.7");
    EXPECT_EQ(VeInetNtoa(VeInetAddr("255.255.255.255")), text);  // the same buffer, overwritten
    EXPECT_STREQ(text, "255.255.255.255");
}

// ---- Process test ------------------------------------------------------------------------

int PidMax() {
    std::ifstream f("/proc/sys/kernel/pid_max");
    int n = 0;
    f >> n;
    return n > 0 ? n : 4194304;
}

TEST(testOneProc, RunningProcessesOnly) {
    EXPECT_EQ(testOneProc(getpid()), 1);
    EXPECT_EQ(testOneProc(0), 0);
    EXPECT_EQ(testOneProc(-1), 0);
    EXPECT_EQ(testOneProc(PidMax()), 0);  // ids stay below pid_max

    std::atomic<int> tid{0};
    std::atomic<bool> stop{false};
    std::thread other([&] {
        tid = gettid();
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (tid == 0) std::this_thread::yield();
    EXPECT_EQ(testOneProc(tid), 0);  // a thread is not a process
    stop = true;
    other.join();
}

TEST(testOneProc, AKilledChildIsGoneBeforeAndAfterItIsReaped) {
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(testOneProc(child), 1);
    kill(child, SIGKILL);
    int seen = 1;
    for (int i = 0; i < 500 && seen != 0; ++i) {
        seen = testOneProc(child);
        if (seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(seen, 0);
    // Not reaped yet: the entry is still there, a zombie.
    EXPECT_EQ(access(("/proc/" + std::to_string(child)).c_str(), F_OK), 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_EQ(testOneProc(child), 0);
}

// ---- Threads ---------------------------------------------------------------------------------

// What a started thread saw of itself.
struct ThreadSeen {
    VeSem done;
    int policy;
    int priority;
    size_t stackSize;
    size_t stackPages;     // pages from the low end to 8 KiB below its first frame
    size_t residentPages;  // of those, the ones in memory
};

void* Observe(void* arg) {
    ThreadSeen* seen = static_cast<ThreadSeen*>(arg);
    sched_param sp{};
    pthread_getschedparam(pthread_self(), &seen->policy, &sp);
    seen->priority = sp.sched_priority;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    void* low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &low, &size);  // without the guard page
    pthread_attr_destroy(&attr);
    seen->stackSize = size;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t bottom = (uintptr_t(low) + page - 1) / page * page;
    const uintptr_t top = (uintptr_t(__builtin_frame_address(0)) - 8192) / page * page;
    seen->stackPages = top > bottom ? (top - bottom) / page : 0;
    unsigned char vec[4096];
    seen->residentPages = 0;
    if (seen->stackPages > 0 && seen->stackPages <= sizeof vec &&
        mincore(reinterpret_cast<void*>(bottom), top - bottom, vec) == 0)
        for (size_t i = 0; i < seen->stackPages; ++i) seen->residentPages += vec[i] & 1;
    VeSemPost(&seen->done);
    return nullptr;
}

// Whether this process may use SCHED_FIFO.
bool CanUseFifo() {
    bool ok = false;
    std::thread t([&] {
        sched_param sp{};
        sp.sched_priority = 1;
        ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
    });
    t.join();
    return ok;
}

TEST(VeBeginThread2, ExplicitSchedulingCappedPriorityCommittedStack) {
    const bool fifo = CanUseFifo();
    const int fifoMax = sched_get_priority_max(SCHED_FIFO);
    struct Case {
        int priority, policy;
        size_t stack;
        int wantPolicy, wantPriority;  // when real-time policies are allowed
    } cases[] = {
        {5, SCHED_FIFO, 0xEFFF, SCHED_FIFO, 5},
        {1000, SCHED_FIFO, 0xEFFF, SCHED_FIFO, fifoMax},  // capped at the policy's maximum
        {7, SCHED_RR, 100, SCHED_RR, 7},                   // too small a stack: 64 KiB
        {3, -1, 0xEFFF, SCHED_OTHER, 0},                   // no policy: the default one
        {-1, -1, 256 * 1024, SCHED_OTHER, 0},
    };
    static ThreadSeen seen[5];
    for (size_t i = 0; i < 5; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        memset(&seen[i], 0, sizeof seen[i]);
        VeSemInit(&seen[i].done, 0, 0);
        pthread_t t = VeBeginThread2(Observe, &seen[i], c.stack, c.priority, c.policy);
        if (!fifo && c.wantPolicy != SCHED_OTHER) {
            EXPECT_EQ(t, VE_THREAD_FAILED);  // refused: no thread at all
            continue;
        }
        ASSERT_NE(t, VE_THREAD_FAILED);
        ASSERT_EQ(XeloWait(&seen[i].done, 5000), 0);
        EXPECT_EQ(seen[i].policy, c.wantPolicy);
        EXPECT_EQ(seen[i].priority, c.wantPriority);
        // The library keeps its thread record and TLS at the top of the stack.
        EXPECT_GE(seen[i].stackSize + 16384, c.stack < 16384 ? size_t(65536) : c.stack);
        EXPECT_GT(seen[i].stackPages, 0u);
        EXPECT_EQ(seen[i].residentPages, seen[i].stackPages);
    }
    static ThreadSeen plain;
    VeSemInit(&plain.done, 0, 0);
    ASSERT_NE(VeBeginThread(Observe, &plain, 0), VE_THREAD_FAILED);
    ASSERT_EQ(XeloWait(&plain.done, 5000), 0);
    EXPECT_GE(plain.stackSize + 16384, size_t(65536));
    EXPECT_EQ(VeBeginThread2(nullptr, nullptr, 0, -1, -1), VE_THREAD_FAILED);
    EXPECT_EQ(VeBeginThread2(Observe, &plain, 0, 1, 12345), VE_THREAD_FAILED);  // no such policy
}

// Without the privilege a real-time policy is refused: the creation fails
// with EPERM and no thread is started under another policy (no id, no line
// about a fallback); the default policy still starts.
TEST(VeBeginThread2, RefusedSchedulingStartsNoThread) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        rlimit none{0, 0};
        setrlimit(RLIMIT_RTPRIO, &none);
        if (geteuid() == 0 && setuid(65534) != 0) _exit(77);
        static ThreadSeen seen;
        VeSemInit(&seen.done, 0, 0);
        int code = 0;
        for (int policy : {SCHED_FIFO, SCHED_RR}) {
            errno = 0;
            pthread_t t = VeBeginThread2(Observe, &seen, 0xEFFF, 10, policy);
            if (t != VE_THREAD_FAILED) code = 2;
            else if (errno != EPERM) code = 3;
        }
        if (code == 0) {
            pthread_t t = VeBeginThread2(Observe, &seen, 0xEFFF, -1, -1);
            code = t == VE_THREAD_FAILED ? 5 : XeloWait(&seen.done, 5000) != 0 ? 6 : seen.policy != SCHED_OTHER ? 7 : 0;
        }
        fflush(stdout);
        _exit(code);
    }
    close(out[1]);
    ASSERT_GT(child, 0);
    int code = XeloReapPeer(child, 10000);
    char text[512] = {};
    ssize_t n = read(out[0], text, sizeof text - 1);
    close(out[0]);
    if (code == 77) GTEST_SKIP() << "cannot drop privilege here";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(n, 0) << text;
}

TEST(VeSetThreadPrio, ReplacesWhatIsGivenAndReportsThePrevious) {
    const bool fifo = CanUseFifo();
    const int fifoMax = sched_get_priority_max(SCHED_FIFO);
    std::thread t([&] {
        int policy = -1;
        sched_param sp{};
        EXPECT_EQ(VeSetThreadPrio(0, -1, -1), 0);  // nothing given: nothing changes
        pthread_getschedparam(pthread_self(), &policy, &sp);
        EXPECT_EQ(policy, SCHED_OTHER);
        errno = 0;
        EXPECT_EQ(VeSetThreadPrio(0, 5, -1), -1);  // the default policy has only priority 0
        EXPECT_EQ(errno, EINVAL);
        if (!fifo) {
            EXPECT_EQ(VeSetThreadPrio(0, 5, SCHED_FIFO), -1);
            EXPECT_EQ(errno, EPERM);
            return;
        }
        EXPECT_EQ(VeSetThreadPrio(0, 500, SCHED_FIFO), 0);
        pthread_getschedparam(pthread_self(), &policy, &sp);
        EXPECT_EQ(policy, SCHED_FIFO);
        EXPECT_EQ(sp.sched_priority, fifoMax);
        EXPECT_EQ(VeSetThreadPrio(pthread_self(), 20, -1), fifoMax);  // policy kept
        pthread_getschedparam(pthread_self(), &policy, &sp);
        EXPECT_EQ(policy, SCHED_FIFO);
        EXPECT_EQ(sp.sched_priority, 20);
        EXPECT_EQ(VeSetThreadPrio(0, 0, SCHED_OTHER), 20);
    });
    t.join();
}

// ---- Shared memory -----------------------------------------------------------------------------

// A name private to this test process, removed at the end.
struct ShmName {
    std::string name;
    explicit ShmName(const char* tag) : name("xelo_test_" + std::to_string(getpid()) + "_" + tag) {}
    ~ShmName() { shm_unlink(("/" + name).c_str()); }
    const char* c_str() const { return name.c_str(); }
};

const std::string kFile = "XeloCommUtil.cpp: ";

bool AllBytes(const void* p, size_t n, uint8_t value) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != value) return false;
    return true;
}

// Opens the name and tells whether its first size bytes all hold value.
bool OpenedHolds(const ShmName& n, size_t size, uint8_t value) {
    int fd = -1;
    void* p = XeloShMemInit(n.c_str(), size, &fd, 0);
    if (p == XELO_SHMEM_FAILED) return false;
    bool all = AllBytes(p, size, value);
    munmap(p, size);
    close(fd);
    return all;
}

TEST(XeloShMemInit, AStaleNameFromACreatorThatDiedIsReplacedByAZeroedRegion) {
    ShmName n("stale");
    pid_t peer = XeloStartPeer("create-exit", n.c_str(), "4096");
    ASSERT_GT(peer, 0) << "helper program missing: " << XeloPeerPath();
    ASSERT_EQ(XeloReapPeer(peer, 10000), 0);
    // the dead creator's object is still there, but it is never joined
    const int old = shm_open(("/" + std::string(n.c_str())).c_str(), O_RDONLY, 0);
    ASSERT_GE(old, 0);
    close(old);
    int staleFd = 0;
    errno = 0;
    EXPECT_EQ(XELO_SHMEM_FAILED, XeloShMemInit(n.c_str(), 4096, &staleFd, 0));
    EXPECT_EQ(ESTALE, errno);
    EXPECT_EQ(-1, staleFd);

    int fd = -1;
    testing::internal::CaptureStdout();
    void* fresh = XeloShMemInit(n.c_str(), 4096, &fd, 1);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(fresh, XELO_SHMEM_FAILED);
    EXPECT_EQ(out, kFile + "Creating shared memory named: " + n.name + "\n");
    EXPECT_GT(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(AllBytes(fresh, 4096, 0));
    memset(fresh, 0x11, 4096);
    EXPECT_TRUE(OpenedHolds(n, 4096, 0x11));  // the name now means the new region
    munmap(fresh, 4096);
    close(fd);
}

TEST(XeloShMemInit, ACreatorStillHoldingItsRegionKeepsIt) {
    ShmName n("held");
    int fd1 = -1;
    void* first = XeloShMemInit(n.c_str(), 4096, &fd1, 1);
    ASSERT_NE(first, XELO_SHMEM_FAILED);
    memset(first, 0x5A, 4096);

    int fd2 = 123;
    testing::internal::CaptureStdout();
    void* second = XeloShMemInit(n.c_str(), 4096, &fd2, 1);
    int e = errno;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(second, XELO_SHMEM_FAILED);
    EXPECT_EQ(e, EEXIST);
    EXPECT_EQ(fd2, -1);
    EXPECT_EQ(out, kFile + "Creating shared memory named: " + n.name + "\n" + kFile +
                       "Could not create shared memory named /" + n.name + ", errno = 17\n");
    EXPECT_TRUE(OpenedHolds(n, 4096, 0x5A));

    // Once the creator lets go, the object left under the name is stale.
    munmap(first, 4096);
    close(fd1);
    void* again = XeloShMemInit(n.c_str(), 4096, &fd1, 1);
    ASSERT_NE(again, XELO_SHMEM_FAILED);
    EXPECT_TRUE(AllBytes(again, 4096, 0));
    munmap(again, 4096);
    close(fd1);
}

TEST(XeloShMemInit, AFailedOpenLeavesTheNameAlone) {
    ShmName n("open");
    int fd = -1;
    void* region = XeloShMemInit(n.c_str(), 4096, &fd, 1);
    ASSERT_NE(region, XELO_SHMEM_FAILED);
    memset(region, 0x33, 4096);

    struct Case {
        size_t size;
        int err;
    } cases[] = {{0, EINVAL}, {8192, ENXIO}};  // a map that fails; more than the object holds
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        int fd2 = 123;
        testing::internal::CaptureStdout();
        EXPECT_EQ(XeloShMemInit(n.c_str(), c.size, &fd2, 0), XELO_SHMEM_FAILED);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, kFile + "Could not map shared memory, errno = " + std::to_string(c.err) + "\n");
        EXPECT_EQ(fd2, -1);
        EXPECT_TRUE(OpenedHolds(n, 4096, 0x33));
    }

    ShmName missing("missing");
    int fd3 = 123;
    testing::internal::CaptureStdout();
    EXPECT_EQ(XeloShMemInit(missing.c_str(), 4096, &fd3, 0), XELO_SHMEM_FAILED);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, kFile + "Could not open shared memory named /" + missing.name + ", errno = 2\n");
    EXPECT_EQ(fd3, -1);

    EXPECT_EQ(XeloShMemInit(std::string(1023, 'n').c_str(), 4096, &fd3, 0), XELO_SHMEM_FAILED);
    EXPECT_EQ(errno, ENAMETOOLONG);
    munmap(region, 4096);
    close(fd);
}

TEST(XeloShMemInit, DisplayPrintfOffSilencesTheMessages) {
    ShmName n("quiet");
    setenv("DISPLAY_PRINTF", "off", 1);
    int fd = -1;
    testing::internal::CaptureStdout();
    void* region = XeloShMemInit(n.c_str(), 4096, &fd, 1);
    void* refused = XeloShMemInit(n.c_str(), 4096, nullptr, 1);
    std::string out = testing::internal::GetCapturedStdout();
    unsetenv("DISPLAY_PRINTF");
    EXPECT_NE(region, XELO_SHMEM_FAILED);
    EXPECT_EQ(refused, XELO_SHMEM_FAILED);
    EXPECT_EQ(out, "");
    munmap(region, 4096);
    close(fd);
}

// ---- Files named from outside ----------------------------------------------------------------

const std::string kSharedMemory = "one of the machine's shared memories";
const std::string kKernelFile = "a file of the kernel (/proc, /sys)";
const std::string kNotRegular = "not a regular file";

// A scratch directory of this test, removed with what it holds (a mount in it detached first).
struct Scratch {
    std::string path;
    std::string mounted;
    Scratch() {
        char pattern[] = "/tmp/xelo_files.XXXXXX";
        const char* p = mkdtemp(pattern);
        path = p ? p : "";
    }
    ~Scratch() {
        if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
        if (path.rfind("/tmp/xelo_files.", 0) == 0 && system(("rm -rf '" + path + "'").c_str()) != 0) {
        }
    }
};

// A shared memory the size of the machine's registry, every byte 0x5A, as another program would keep it.
struct Region {
    ShmName name;
    std::string path;
    int fd = -1;
    static constexpr size_t kSize = 83936;
    explicit Region(const char* tag) : name(tag), path("/dev/shm/" + name.name) {
        fd = shm_open(("/" + name.name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
        std::string bytes(kSize, '\x5A');
        if (fd >= 0 && write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
            close(fd);
            fd = -1;
        }
    }
    ~Region() {
        if (fd >= 0) close(fd);
    }
    // True when it holds what it was made with.
    bool Whole() const {
        std::ifstream f(path, std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return got == std::string(kSize, '\x5A');
    }
};

std::string WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string ReadText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Opened for writing (emptied) or for appending, a name that is, or resolves
// to, one of the machine's shared memories (also a new file in their
// directory, also through a bind mount of it), a file of the kernel (a
// process's memory) or a device is refused with its reason, and nothing of
// it is touched; a regular file, also behind a symbolic link, and a new file
// are opened. Reading is not concerned.
TEST(XeloOpenRegularFile, WritingRefusesSharedMemoriesKernelFilesAndDevicesAndTouchesNothing) {
    Region region("registry");
    ASSERT_GE(region.fd, 0) << strerror(errno);
    Scratch dir;
    ASSERT_FALSE(dir.path.empty());
    ASSERT_EQ(0, symlink(region.path.c_str(), (dir.path + "/link.mat").c_str()));
    ASSERT_EQ(0, symlink("/dev/shm", (dir.path + "/shm").c_str()));
    ASSERT_EQ(0, symlink("/dev/shm/new.mat", (dir.path + "/dangling.mat").c_str()));
    const std::string bound = dir.path + "/bound";
    ASSERT_EQ(0, mkdir(bound.c_str(), 0777));
    ASSERT_EQ(0, mount("/dev/shm", bound.c_str(), nullptr, MS_BIND, nullptr)) << "needs the test's machine";
    dir.mounted = bound;
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        pause();
        _exit(0);
    }
    const std::string name = region.name.name;
    const std::string viaFd = "/proc/self/fd/" + std::to_string(region.fd);
    struct Case {
        std::string path;
        const std::string& why;
    } cases[] = {
        {region.path, kSharedMemory},
        {dir.path + "/link.mat", kSharedMemory},            // a symbolic link to it
        {dir.path + "/shm/" + name, kSharedMemory},         // through a linked directory
        {dir.path + "/shm/new.mat", kSharedMemory},         // a new file among them
        {"/dev/shm/../shm/" + name, kSharedMemory},
        {bound + "/" + name, kSharedMemory},                // the same file system mounted elsewhere
        {viaFd, kSharedMemory},                             // resolves to the region itself
        {"/proc/self/mem", kKernelFile},
        {"/proc/" + std::to_string(other) + "/mem", kKernelFile},
        {"/dev/null", kNotRegular},
        {dir.path, kNotRegular},
        {dir.path + "/dangling.mat", kNotRegular},          // a link to a file it would make among them
    };
    for (const Case& c : cases) {
        for (int how : {XELO_OPEN_WRITE, XELO_OPEN_APPEND}) {
            SCOPED_TRACE(c.path + (how == XELO_OPEN_WRITE ? " for writing" : " for appending"));
            FILE* f = reinterpret_cast<FILE*>(1);
            const char* why = nullptr;
            EXPECT_EQ(XELO_OPEN_REFUSED, XeloOpenRegularFile(c.path.c_str(), how, &f, &why));
            EXPECT_EQ(nullptr, f);
            EXPECT_EQ(c.why, why ? why : "(none)");
            EXPECT_EQ(c.why, XeloFileWriteRefusal(c.path.c_str()) ?: "(none)");
            if (f != nullptr && f != reinterpret_cast<FILE*>(1)) fclose(f);
        }
    }
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    EXPECT_TRUE(region.Whole()) << "the shared memory was emptied or written";
    EXPECT_NE(0, access("/dev/shm/new.mat", F_OK)) << "a file was made among the shared memories";
    // Before a directory is made on the way to a file, its place is known.
    EXPECT_EQ(kSharedMemory, XeloFileWriteRefusal("/dev/shm/made/deeper/x.mat") ?: "(none)");
    EXPECT_EQ(kKernelFile, XeloFileWriteRefusal("/proc/self/new/x.mat") ?: "(none)");

    // A regular file behind a symbolic link is emptied; a new file is made; reading is as before.
    const std::string real = WriteText(dir.path + "/real.mat", "older content");
    ASSERT_EQ(0, symlink(real.c_str(), (dir.path + "/alias.mat").c_str()));
    struct Good {
        std::string path;
        int how;
        std::string left;  // what the file holds after "new" is written
    } good[] = {
        {dir.path + "/alias.mat", XELO_OPEN_WRITE, "new"},
        {dir.path + "/alias.mat", XELO_OPEN_APPEND, "newnew"},
        {dir.path + "/made.mat", XELO_OPEN_WRITE, "new"},
        {region.path, XELO_OPEN_READ, ""},
    };
    for (const Good& g : good) {
        SCOPED_TRACE(g.path);
        FILE* f = nullptr;
        const char* why = "unset";
        ASSERT_EQ(0, XeloOpenRegularFile(g.path.c_str(), g.how, &f, &why)) << strerror(errno);
        EXPECT_EQ(nullptr, why);
        if (g.how != XELO_OPEN_READ) {
            EXPECT_EQ(nullptr, XeloFileWriteRefusal(g.path.c_str()));
            fputs("new", f);
        }
        fclose(f);
        if (g.how != XELO_OPEN_READ) {
            EXPECT_EQ(g.left, ReadText(g.path.find("alias") != std::string::npos ? real : g.path));
        }
    }
    EXPECT_EQ("new", ReadText(dir.path + "/made.mat"));
    EXPECT_TRUE(region.Whole());
}

// A directory on the way to the file that is swapped, between the check and
// the open, for the link to the shared memories never lets the open reach
// one: what is opened is checked on its descriptor.
TEST(XeloOpenRegularFile, ANameSwappedForASharedMemoryWhileItIsOpenedNeverReachesIt) {
    Region region("swapped");
    ASSERT_GE(region.fd, 0) << strerror(errno);
    Scratch dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string name = region.name.name;
    ASSERT_EQ(0, mkdir((dir.path + "/plain").c_str(), 0777));
    WriteText(dir.path + "/plain/" + name, "x");
    const std::string toPlain = dir.path + "/to_plain", toShm = dir.path + "/to_shm", at = dir.path + "/at";
    ASSERT_EQ(0, symlink((dir.path + "/plain").c_str(), at.c_str()));
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (bool shm = true; !stop.load(); shm = !shm) {
            const std::string& tmp = shm ? toShm : toPlain;
            if (symlink(shm ? "/dev/shm" : (dir.path + "/plain").c_str(), tmp.c_str()) == 0) rename(tmp.c_str(), at.c_str());
        }
    });
    const std::string path = at + "/" + name;
    // At least 2 s of opens, and on until both outcomes came (the swapper
    // may get little of a loaded machine's time), 60 s at most.
    int opened = 0, refused = 0;
    const auto start = std::chrono::steady_clock::now();
    auto goOn = [&] {
        const auto spent = std::chrono::steady_clock::now() - start;
        return spent < std::chrono::seconds(2) || ((opened == 0 || refused == 0) && spent < std::chrono::seconds(60));
    };
    while (goOn() && region.Whole()) {
        FILE* f = nullptr;
        const int r = XeloOpenRegularFile(path.c_str(), XELO_OPEN_WRITE, &f);
        if (r == 0) {
            ++opened;
            fclose(f);
        } else if (r == XELO_OPEN_REFUSED) {
            ++refused;
        }
    }
    stop = true;
    swapper.join();
    EXPECT_TRUE(region.Whole()) << "the swapped name reached the shared memory";
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
}

// The target's own files and those it has open for writing are refused to
// every writer but their own, by whatever name they are reached (the claimed
// spelling, another one, a symbolic link, a hard link; a relative claim is
// taken in the working directory), and nothing of them is touched; the
// owner's write is allowed once per claim, and no more once its writes are
// ended. A claimed file made only after the claim is its own as well. A file
// no longer open, and one never claimed, are written as before.
TEST(XeloOpenRegularFile, TheTargetsOwnFilesAndThoseItHasOpenAreRefusedByAnyName) {
    XeloOwnFile_Reset();
    Scratch dir;
    ASSERT_FALSE(dir.path.empty());
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    ASSERT_EQ(0, chdir(dir.path.c_str()));
    const std::string log = WriteText(dir.path + "/model_001_000000.log", "banner\nline\n");
    const std::string snap = WriteText(dir.path + "/vemodel_sm_master_0.snap", "snapshot bytes");
    const std::string open = WriteText(dir.path + "/group2.mat", "group 2's header");
    ASSERT_EQ(0, XeloOwnFile_Claim("model_001_000000.log", XELO_OWN_SYSTEM_LOG, 0));  // relative, as the log's
    ASSERT_EQ(0, XeloOwnFile_Claim(snap.c_str(), XELO_OWN_STEP0_SNAPSHOT, 3));
    XeloOwnFile_EndWrites(3);  // the step-0 snapshot was written
    ASSERT_EQ(0, XeloOwnFile_Claim("model.dump", XELO_OWN_DUMP_FILE, -1));  // no dump yet
    ASSERT_EQ(0, chdir(previous));
    const std::string dump = WriteText(dir.path + "/model.dump", "start-up lines");
    const int openFd = ::open(open.c_str(), O_WRONLY);
    ASSERT_GE(openFd, 0);
    XeloOwnFile_Opened(7, openFd);
    ASSERT_EQ(0, symlink(snap.c_str(), (dir.path + "/link.mat").c_str()));
    ASSERT_EQ(0, link(log.c_str(), (dir.path + "/hard.mat").c_str()));
    ASSERT_EQ(0, mkdir((dir.path + "/sub").c_str(), 0777));
    const std::string open2 = "a file the target has open for writing now";
    struct Case {
        std::string path;
        std::string why;
        int writer;
    } cases[] = {
        {log, XELO_OWN_SYSTEM_LOG, -1},
        {dir.path + "/hard.mat", XELO_OWN_SYSTEM_LOG, 6},
        {dir.path + "/sub/../model_001_000000.log", XELO_OWN_SYSTEM_LOG, 3},
        {dir.path + "//./vemodel_sm_master_0.snap", XELO_OWN_STEP0_SNAPSHOT, -1},
        {dir.path + "/link.mat", XELO_OWN_STEP0_SNAPSHOT, 6},
        {snap, XELO_OWN_STEP0_SNAPSHOT, 3},  // its writes ended
        {dump, XELO_OWN_DUMP_FILE, -1},
        {open, open2, 6},
        {dir.path + "/sub/../group2.mat", open2, 7},
    };
    for (const Case& c : cases) {
        for (int how : {XELO_OPEN_WRITE, XELO_OPEN_APPEND}) {
            SCOPED_TRACE(c.path + (how == XELO_OPEN_WRITE ? " for writing" : " for appending") + " by " +
                         std::to_string(c.writer));
            FILE* f = nullptr;
            const char* why = nullptr;
            EXPECT_EQ(XELO_OPEN_REFUSED, XeloOpenRegularFile(c.path.c_str(), how, &f, &why, c.writer));
            EXPECT_EQ(c.why, why ? why : "(none)");
            if (f != nullptr) fclose(f);
        }
    }
    EXPECT_EQ("banner\nline\n", ReadText(log));
    EXPECT_EQ("snapshot bytes", ReadText(snap));
    EXPECT_EQ("start-up lines", ReadText(dump));
    EXPECT_EQ("group 2's header", ReadText(open));

    // The owner's own writes: one per claim.
    auto write = [](const std::string& path, int how, int writer, const char* text) {
        FILE* f = nullptr;
        const char* why = nullptr;
        const int r = XeloOpenRegularFile(path.c_str(), how, &f, &why, writer);
        if (r == 0) {
            fputs(text, f);
            fclose(f);
        }
        return r == 0 ? std::string("written") : std::string(why ? why : strerror(errno));
    };
    EXPECT_EQ("written", write(log, XELO_OPEN_APPEND, 0, "more\n"));
    EXPECT_EQ(XELO_OWN_SYSTEM_LOG, write(log, XELO_OPEN_APPEND, 0, "again\n"));
    ASSERT_EQ(0, XeloOwnFile_Claim(snap.c_str(), XELO_OWN_STEP0_SNAPSHOT, 3));
    EXPECT_EQ(XELO_OWN_STEP0_SNAPSHOT, write(snap, XELO_OPEN_WRITE, 6, "host"));
    EXPECT_EQ("written", write(dir.path + "/link.mat", XELO_OPEN_WRITE, 3, "new snapshot"));
    ASSERT_EQ(0, XeloOwnFile_Claim(snap.c_str(), XELO_OWN_STEP0_SNAPSHOT, 3));
    XeloOwnFile_EndWrites(3);  // a take that was never posted
    EXPECT_EQ(XELO_OWN_STEP0_SNAPSHOT, write(snap, XELO_OPEN_WRITE, 3, "late"));
    EXPECT_EQ("banner\nline\nmore\n", ReadText(log));
    EXPECT_EQ("new snapshot", ReadText(snap));

    // Closed, a file is written like any other; so is a file never claimed.
    XeloOwnFile_Closed(7);
    close(openFd);
    EXPECT_EQ("written", write(dir.path + "/sub/../group2.mat", XELO_OPEN_WRITE, 6, "group 1"));
    EXPECT_EQ("group 1", ReadText(open));
    EXPECT_EQ("written", write(dir.path + "/sub/new.mat", XELO_OPEN_WRITE, -1, "new"));
    XeloOwnFile_Reset();
}

// An own file that does not exist yet (the dump file before the first start-up
// that dumps) is refused by its name, and the refused open makes nothing.
TEST(XeloOpenRegularFile, ARefusedOwnFileThatDidNotExistIsNotMade) {
    XeloOwnFile_Reset();
    Scratch dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string dump = dir.path + "/model.dump";
    ASSERT_EQ(0, XeloOwnFile_Claim(dump.c_str(), XELO_OWN_DUMP_FILE, -1));
    for (const std::string& path : {dump, dir.path + "/./model.dump"}) {
        for (int how : {XELO_OPEN_WRITE, XELO_OPEN_APPEND}) {
            SCOPED_TRACE(path + (how == XELO_OPEN_WRITE ? " for writing" : " for appending"));
            FILE* f = nullptr;
            const char* why = nullptr;
            EXPECT_EQ(XELO_OPEN_REFUSED, XeloOpenRegularFile(path.c_str(), how, &f, &why, 6));
            EXPECT_STREQ(XELO_OWN_DUMP_FILE, why ? why : "(none)");
            if (f != nullptr) fclose(f);
            struct stat st;
            EXPECT_NE(0, lstat(dump.c_str(), &st)) << "the refused open left a file";
        }
    }
    XeloOwnFile_Reset();
}

}  // namespace
