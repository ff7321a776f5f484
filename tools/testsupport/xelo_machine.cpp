// Runs one test (or benchmark) in a machine of its own: a private mount
// namespace with a fresh tmpfs on /dev/shm, a private network namespace whose
// loopback is up, and a private process namespace with its own /proc. The
// machine-wide names of the target programs (the registry "XELORT",
// "MRATE_...", "VE_TR_SYS_...", "RT_...", the abstract name sockets) and
// their process ids then exist only for this test and its children, so a
// test can neither see nor change a live target program, nor another test's.
// When PROGRAM ends the machine goes down with every process still in it (a
// target or watchdog a test left behind cannot outlive it).
//
//   xelo_machine [--tmpfs DIR[:SIZE]]... [--] PROGRAM ARGS...
//
// --tmpfs mounts a further private tmpfs (SIZE as mount(8) takes it, e.g. 64k)
// on an existing directory DIR, for tests that need a small file system of
// their own (a full disk). The machine ends with PROGRAM: its exit status is
// the helper's. Needs CAP_SYS_ADMIN (root), as the test command has.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> extra;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--tmpfs" && i + 1 < argc) {
            std::string spec = argv[++i];
            size_t colon = spec.rfind(':');
            if (colon == std::string::npos)
                extra.emplace_back(spec, "");
            else
                extra.emplace_back(spec.substr(0, colon), spec.substr(colon + 1));
            continue;
        }
        if (a.rfind("--", 0) == 0) {
            fprintf(stderr, "xelo_machine: unknown option %s\nusage: xelo_machine [--tmpfs DIR[:SIZE]]... [--] PROGRAM ARGS...\n",
                    a.c_str());
            return 125;
        }
        break;
    }
    if (i >= argc) {
        fprintf(stderr, "usage: xelo_machine [--tmpfs DIR[:SIZE]]... [--] PROGRAM ARGS...\n");
        return 125;
    }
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
    return WaitFor(gChild);
}
