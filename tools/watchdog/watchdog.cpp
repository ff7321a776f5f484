// Stand-in for the framework's watchdog program, which every target program
// starts with its real-time shared memory's name and a delay in milliseconds.
// Written from the memory's layout alone: it writes its pid, waits on the
// start semaphore, then checks the heartbeat word once per delay.
//
// What it does with the words: a heartbeat found set is cleared; a heartbeat
// still clear a whole delay later means the step loop has stopped passing,
// and the watchdog reports it on standard error and exits with status 3 (the
// target program sees its watchdog gone and stops). Once the stop word is set
// the loop has ended and the heartbeat is no longer checked. SIGINT or
// SIGTERM ends it with status 0, and so does the end of the target program
// (its parent). Bad arguments (with the usage) or a memory that cannot be
// opened: status 2; --help prints the usage (status 0).
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plat/sem.h"

namespace {

// The real-time shared memory as this program uses it.
constexpr size_t kMemorySize = 7528;
constexpr size_t kStopWord = 3368;      // u32: 1 once the target's step loop has ended
constexpr size_t kHeartbeat = 3372;     // u32: set to 1 by every pass of the step loop
constexpr size_t kWatchdogOn = 3376;    // u32: 1 when the target started a watchdog
constexpr size_t kWatchdogPid = 3380;   // u32: this program's process id
constexpr size_t kStartSem = 3384;      // 8 bytes: the start semaphore

constexpr int kSliceMs = 50;  // how often SIGINT and the parent are looked at

volatile sig_atomic_t gStop = 0;

void OnSignal(int) { gStop = 1; }

std::atomic_ref<uint32_t> Word(uint8_t* base, size_t offset) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + offset));
}

// True while this program should go on: no SIGINT/SIGTERM and the target
// program (the parent at start) still there.
bool Going(pid_t parent) { return !gStop && getppid() == parent; }

void SleepMs(int ms) {
    struct timespec t = {ms / 1000, long(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);  // a signal ends it early
}

const char kUsage[] = "usage: watchdog <real-time memory name> <delay in ms>\n";

// Refuses the command line: why, then the usage, on stderr; status 2.
__attribute__((format(printf, 1, 2))) int Refuse(const char* format, ...) {
    fputs("watchdog: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n%s", kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 1 && argv[1][0] == '-') return Refuse("unknown option %s", argv[1]);  // no memory's name begins so
    if (argc != 3) return Refuse("two arguments expected, %d given", argc - 1);
    const char* name = argv[1];
    char* end = nullptr;
    errno = 0;
    const long delay = strtol(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != '\0' || delay <= 0 || delay > INT_MAX)
        return Refuse("invalid delay '%s'", argv[2]);
    if (name[0] == '\0' || strchr(name, '/') || strlen(name) > 1022) return Refuse("invalid memory name");

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // waits end with EINTR
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    const pid_t parent = getppid();

    char objName[1024];
    snprintf(objName, sizeof objName, "/%s", name);
    const int fd = shm_open(objName, O_RDWR, 0);
    if (fd < 0) {
        fprintf(stderr, "watchdog: cannot open %s (errno %d)\n", objName, errno);
        return 2;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < off_t(kMemorySize)) {
        fprintf(stderr, "watchdog: %s is not a real-time memory\n", objName);
        close(fd);
        return 2;
    }
    void* region = mmap(nullptr, kMemorySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (region == MAP_FAILED) {
        fprintf(stderr, "watchdog: cannot map %s (errno %d)\n", objName, errno);
        return 2;
    }
    uint8_t* base = static_cast<uint8_t*>(region);
    if (Word(base, kWatchdogOn).load(std::memory_order_acquire) != 1)
        fprintf(stderr, "watchdog: %s does not expect a watchdog\n", objName);
    Word(base, kWatchdogPid).store(uint32_t(getpid()), std::memory_order_release);

    // Wait for the start, a slice at a time.
    VeSem* start = reinterpret_cast<VeSem*>(base + kStartSem);
    bool started = false;
    while (!started && Going(parent)) {
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += kSliceMs * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
        started = VeSemTimedWait(start, &deadline) == 0;
    }

    int status = 0;
    if (started) {
        int waited = 0;
        while (Going(parent)) {
            SleepMs(kSliceMs);
            if (Word(base, kStopWord).load(std::memory_order_acquire) != 0) continue;  // loop ended
            waited += kSliceMs;
            if (waited < delay) continue;
            waited = 0;
            if (Word(base, kHeartbeat).exchange(0, std::memory_order_acq_rel) == 0) {
                fprintf(stderr, "watchdog: no heartbeat in %s for %ld ms\n", name, delay);
                status = 3;
                break;
            }
        }
    }
    munmap(region, kMemorySize);
    return status;
}
