// Runs one test (or benchmark) in a machine of its own: a private mount
// namespace with a fresh tmpfs on /dev/shm, a private network namespace whose
// loopback is up, and a private process namespace with its own /proc. The
// machine-wide names of the target programs (the registry "XELORT",
// "MRATE_...", "VE_TR_SYS_...", "RT_...", the abstract name sockets) and
// their process ids then exist only for this test and its children, so a
// test can neither see nor change a live target program, nor another test's.
// When PROGRAM ends the machine goes down with every process still in it (a
// target or watchdog a test left behind cannot outlive it). SIGINT, SIGTERM,
// SIGHUP and SIGQUIT to the helper (or to the machine's first process, as a
// terminal's Ctrl-C reaches every process of its group) are forwarded to
// PROGRAM and do not end the machine: it goes down only when PROGRAM has
// ended, so PROGRAM has the time to end its programs in order.
//
//   xelo_machine [--cpus N | --cpu-list LIST] [--tmpfs DIR[:SIZE]]... [--] PROGRAM ARGS...
//
// --cpus gives the machine N CPUs of its own from the computer's CPU pool
// (xelo_cpu_pool.h; refused at once when the helper may run on fewer), --cpu-list
// exactly the CPUs of LIST (e.g. 8-10), waiting while another machine holds
// them: the machine's programs are started on those CPUs only and hold them
// until the machine ends, so real-time programs of two machines never share
// a CPU. XELO_MACHINE_CPUS=N and XELO_MACHINE_CPU_LIST=LIST ask the same
// without the option (as CTest sets them for a test); one set but empty, like
// an empty option, is refused as a bad number or list (status 125). Inside, the machine's
// CPUs are in XELO_MACHINE_CPU_SET (as a list); a machine inside it cannot
// take CPUs of its own. Without either the machine runs on the helper's CPUs
// and shares them with every other program of the computer, machines with
// CPUs of their own included: a real-time thread it starts can take the CPU
// of another machine's step thread.
// XELO_MACHINE_TIMEOUT=S (as CTest sets it for a test that takes CPUs) is
// PROGRAM's time limit, counted from the moment the machine holds its CPUs (a
// wait for CPUs that other programs of the computer hold is not the test's):
// past it the machine is stopped (SIGTERM to PROGRAM, 5 s later SIGKILL to
// the machine) and the helper ends with status 124. XELO_MACHINE_CPU_WAIT=S
// bounds the wait for CPUs, as the build's XELO_TEST_CPU_WAIT does for a
// machine with a time limit: a wait that lasts longer ends the helper with a
// line that says so (status 125). Without either the wait lasts as long as
// it takes.
// --tmpfs mounts a further private tmpfs (SIZE as mount(8) takes it, e.g. 64k)
// on an existing directory DIR, for tests that need a small file system of
// their own (a full disk). The machine ends with PROGRAM: its exit status is
// the helper's. Needs CAP_SYS_ADMIN (root), as the test command has. --help
// prints the usage (status 0); an unknown option, or one without its value,
// is refused with the usage and, like every failure of its own, status 125,
// so that a caller tells it from the program's status.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <csignal>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "xelo_cpu_pool.h"

#ifndef XELO_TEST_CPU_WAIT
#error "the build gives XELO_TEST_CPU_WAIT, a test's bound on its wait for CPUs in seconds"
#endif

namespace {

const char kUsage[] =
    "usage: xelo_machine [--cpus N | --cpu-list LIST] [--tmpfs DIR[:SIZE]]... [--] PROGRAM ARGS...\n";
const char kOptions[] =
    "Runs PROGRAM in a machine of its own: private /dev/shm, network and process namespaces (needs root).\n"
    "  --cpus N           N CPUs of its own from the computer's CPU pool (XELO_MACHINE_CPUS)\n"
    "  --cpu-list LIST    exactly the CPUs of LIST, e.g. 8-10 (XELO_MACHINE_CPU_LIST)\n"
    "  --tmpfs DIR[:SIZE] a private tmpfs on the existing directory DIR\n"
    "  -h, --help         this text\n"
    "Without --cpus or --cpu-list the machine runs on the CPUs it was started on and shares them with every\n"
    "other program of the computer, machines with CPUs of their own included: a real-time program in it can\n"
    "take the CPU of another machine's step thread.\n"
    "Its status is PROGRAM's; 125 for a failure of its own.\n";

// Refuses the command line: why, then the usage, on stderr.
int Refuse(const std::string& why) {
    fprintf(stderr, "xelo_machine: %s\n%s", why.c_str(), kUsage);
    return 125;
}

int Fail(const char* what) {
    fprintf(stderr, "xelo_machine: %s: %s\n", what, strerror(errno));
    return 125;
}

bool LoopbackUp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(s);
    return ok;
}

bool MountTmpfs(const std::string& dir, const std::string& size) {
    std::string opts = "mode=1777";
    if (!size.empty()) opts += ",size=" + size;
    return mount("xelo_machine", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
}

volatile sig_atomic_t gForward = 0;
pid_t gChild = -1;

void OnSignal(int sig) {
    gForward = sig;
    if (gChild > 0) kill(gChild, sig);
}

void ForwardSignals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

// Waits for pid, reaping every other child on the way (in the machine's first
// process, orphans are reparented here). Returns the status as a shell would.
int WaitFor(pid_t pid) {
    for (;;) {
        int status = 0;
        pid_t r = waitpid(-1, &status, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return 125;
        }
        if (r != pid) continue;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    }
}

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The limits a test gives the machine through the environment (see the top):
// PROGRAM's own (0: none) and the wait for CPUs (negative: none).
struct XeloMachineLimits {
    long program = 0;
    double cpuWait = -1;
};

// The seconds of the variable `name` (cleared, so that a machine inside
// inherits none) into *seconds; 0 when it is unset. False for a bad value.
bool ReadSeconds(const char* name, long* seconds) {
    const char* value = getenv(name);
    const std::string text = value ? value : "";
    unsetenv(name);
    *seconds = 0;
    if (text.empty()) return true;
    char* end = nullptr;
    errno = 0;
    *seconds = strtol(text.c_str(), &end, 10);
    if (*end == '\0' && errno == 0 && *seconds >= 1 && *seconds <= 86400) return true;
    fprintf(stderr, "xelo_machine: bad %s \"%s\" (seconds, 1 to 86400)\n", name, text.c_str());
    return false;
}

// Reads the limits. 0, or the exit status of a failure.
int ReadLimits(XeloMachineLimits* limits) {
    long wait = 0;
    if (!ReadSeconds("XELO_MACHINE_TIMEOUT", &limits->program) || !ReadSeconds("XELO_MACHINE_CPU_WAIT", &wait))
        return 125;
    if (wait > 0)
        limits->cpuWait = double(wait);
    else if (limits->program > 0)
        limits->cpuWait = XELO_TEST_CPU_WAIT;
    return 0;
}

// Waits for the machine's first process `pid` (the helper's only child) as
// WaitFor does, stopping the machine when it runs past `limit` seconds from
// `start` (Now()'s time): SIGTERM, which its first process forwards to
// PROGRAM, then SIGKILL 5 s later. Returns the status as a shell would, 124
// when the machine was stopped.
int WaitWithin(pid_t pid, long limit, double start, const char* program) {
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));  // readable when it ends
    double deadline = start + double(limit);
    int stage = 0;  // 1 when stopped, 2 when killed
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (pidfd >= 0) close(pidfd);
            if (stage > 0) return 124;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 125;
        }
        if (r < 0 && errno != EINTR) return 125;
        const double left = deadline - Now();
        if (left <= 0 && stage == 0) {
            fprintf(stderr, "xelo_machine: %s still runs after its time limit of %ld s (counted from when the "
                    "machine had its CPUs): the machine is stopped\n", program, limit);
            kill(pid, SIGTERM);
            deadline = Now() + 5;
            stage = 1;
        } else if (left <= 0 && stage == 1) {
            kill(pid, SIGKILL);
            stage = 2;
        }
        // without a descriptor for the process (an old kernel), a look every 20 ms
        struct pollfd p = {pidfd, POLLIN, 0};
        const double wait = stage == 2 ? 0.02 : std::max(0.0, std::min(left, pidfd >= 0 ? 3600.0 : 0.02));
        poll(pidfd >= 0 ? &p : nullptr, pidfd >= 0 ? 1 : 0, int(wait * 1000) + 1);
    }
}

// The CPUs of the machine, when it asks for any (count or list null when not
// asked; an empty text is asked and refused as a bad one, since a script's
// unset variable would otherwise run the machine on every CPU): taken from the pool (waiting at most `cpuWait` seconds, as long as it takes
// when negative) and made the helper's own, so that every process of the
// machine starts on them. 0, or the exit status of a failure.
int TakeCpus(const std::string* countAsked, const std::string* listAsked, double cpuWait, XeloCpuHold* hold) {
    const bool byCount = countAsked != nullptr, byList = listAsked != nullptr;
    const std::string count = byCount ? *countAsked : "", list = byList ? *listAsked : "";
    unsetenv("XELO_MACHINE_CPUS");
    unsetenv("XELO_MACHINE_CPU_LIST");
    if (!byCount && !byList) return 0;
    if (byCount && byList) {
        fprintf(stderr, "xelo_machine: a number of CPUs or a list of them, not both\n");
        return 125;
    }
    if (const char* outer = getenv("XELO_MACHINE_CPU_SET")) {
        fprintf(stderr, "xelo_machine: already in a machine with CPUs of its own (%s): it cannot take more\n", outer);
        return 125;
    }
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return Fail("reading its CPUs");
    std::vector<int> allowed;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &mine)) allowed.push_back(c);
    std::vector<int> wanted;
    char* end = nullptr;
    const long n = byCount ? strtol(count.c_str(), &end, 10) : 0;
    if (byCount && (count.empty() || *end != '\0' || n < 1 || n > CPU_SETSIZE)) {
        fprintf(stderr, "xelo_machine: bad number of CPUs \"%s\"\n", count.c_str());
        return 125;
    }
    if (byList) {
        if (!XeloCpuListParse(list, &wanted)) {
            fprintf(stderr, "xelo_machine: bad CPU list \"%s\"\n", list.c_str());
            return 125;
        }
        for (int c : wanted)
            if (c >= CPU_SETSIZE || !CPU_ISSET(c, &mine)) {
                fprintf(stderr, "xelo_machine: CPU %d of \"%s\" is not one it may run on (%s)\n", c, list.c_str(),
                        XeloCpuListText(allowed).c_str());
                return 125;
            }
    }
    if (byCount && size_t(n) > allowed.size()) {
        // no wait could ever meet it, and at the head of the queue it would hold back every later request
        fprintf(stderr, "xelo_machine: %ld CPUs asked, but it may run on %zu (%s): refused\n", n, allowed.size(),
                XeloCpuListText(allowed).c_str());
        return 125;
    }
    std::string error;
    if (!XeloCpuPoolTake(allowed, size_t(n), wanted, cpuWait, hold, &error)) {
        fprintf(stderr, "xelo_machine: %s\n", error.c_str());
        return 125;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : hold->cpus) CPU_SET(c, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return Fail("moving onto its CPUs");
    setenv("XELO_MACHINE_CPU_SET", XeloCpuListText(hold->cpus).c_str(), 1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> extra;
    const char* fromEnv[] = {getenv("XELO_MACHINE_CPUS"), getenv("XELO_MACHINE_CPU_LIST")};
    std::string count = fromEnv[0] ? fromEnv[0] : "", list = fromEnv[1] ? fromEnv[1] : "";
    bool countAsked = fromEnv[0] != nullptr, listAsked = fromEnv[1] != nullptr;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--help" || a == "-h") {
            printf("%s%s", kUsage, kOptions);
            return 0;
        }
        if ((a == "--tmpfs" || a == "--cpus" || a == "--cpu-list") && i + 1 >= argc)
            return Refuse("option " + a + " needs a value");
        if (a == "--tmpfs") {
            std::string spec = argv[++i];
            size_t colon = spec.rfind(':');
            if (colon == std::string::npos)
                extra.emplace_back(spec, "");
            else
                extra.emplace_back(spec.substr(0, colon), spec.substr(colon + 1));
            continue;
        }
        if (a == "--cpus" || a == "--cpu-list") {
            (a == "--cpus" ? count : list) = argv[++i];
            (a == "--cpus" ? countAsked : listAsked) = true;
            continue;
        }
        if (a.size() > 1 && a[0] == '-') return Refuse("unknown option " + a);
        break;
    }
    if (i >= argc) return Refuse("no program to run");
    XeloMachineLimits limits;
    if (int rc = ReadLimits(&limits); rc != 0) return rc;
    XeloCpuHold cpus;
    if (int rc = TakeCpus(countAsked ? &count : nullptr, listAsked ? &list : nullptr, limits.cpuWait, &cpus); rc != 0) return rc;
    const double started = Now();  // the program's time limit counts from here
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) return Fail("unshare (a machine of its own needs root)");
    // Nothing mounted here may reach the machine's own mount table.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("making / private");
    if (!MountTmpfs("/dev/shm", "")) return Fail("tmpfs on /dev/shm");
    for (const auto& m : extra)
        if (!MountTmpfs(m.first, m.second)) return Fail(("tmpfs on " + m.first).c_str());
    if (!LoopbackUp()) return Fail("loopback up");
    ForwardSignals();
    gChild = fork();  // the machine's first process
    if (gChild < 0) return Fail("fork");
    if (gChild == 0) {
        gChild = -1;
        // The helper holds the machine's CPUs; the machine ends with it, even when it is killed.
        XeloCpuPoolRelease(&cpus);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) _exit(Fail("/proc"));
        pid_t program = fork();
        if (program < 0) _exit(Fail("fork"));
        if (program == 0) {
            execvp(argv[i], argv + i);
            Fail(argv[i]);
            _exit(127);
        }
        gChild = program;
        _exit(WaitFor(program));
    }
    return limits.program > 0 ? WaitWithin(gChild, limits.program, started, argv[i]) : WaitFor(gChild);
}
