// Tests of the machine's subsystem registry "XELORT": claims and leaves by
// real processes (registry_client), recovery of a registry whose lock holder
// was killed, reclaiming entries of dead subsystems, and the layout as an
// independent Python reader sees it.
//
// Every case touches the machine-wide name "XELORT", so every case holds an
// flock on /tmp/XELORT.test.lock for its whole run: CTest runs cases as
// separate processes, possibly at the same time as other binaries' cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "XeloSharedMem.h"

namespace {

using Clock = std::chrono::steady_clock;

// Kept apart from the registry itself because the cases unlink and recreate that name. These tests
// leave the lock file in place: with it removed, a later open could create a new file, and two
// processes would each lock their own.
const char kLockFile[] = "/tmp/XELORT.test.lock";
// Where Linux shows the object that shm_open names "/XELORT", so a plain access call can look for
// it without opening it.
const char kShmPath[] = "/dev/shm/XELORT";

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// readlink does not end the string, hence the spare byte and the explicit terminator. The result
// has no trailing slash: "/build/tests/registry_test" gives "/build/tests". When the link can't be
// read, the current directory stands in.
std::string ExeDir() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string s(path);
    return s.substr(0, s.rfind('/'));
}

// Taken from the path the compiler was given, since registry_reader.py is looked up beside the
// source and not beside the binary.
std::string SourceDir() {
    std::string s(__FILE__);
    return s.substr(0, s.rfind('/'));
}

// Looks at the name only. A mapping made earlier stays readable after the name is unlinked, so
// this can be false while a test still holds a Mapped.
bool RegistryExists() { return access(kShmPath, F_OK) == 0; }

// A mapping of "/XELORT" made by the test itself.
struct Mapped {
    XeloRtRegistry* r = nullptr;
    int fd = -1;
    // Gives back the mapping and the descriptor but leaves the name, so the registry outlives this
    // object. The two checks are separate because MapRegistry can give up with the descriptor open
    // and nothing mapped.
    ~Mapped() {
        if (r) munmap(r, XELO_RT_SHMEM_SIZE);
        if (fd >= 0) close(fd);
    }
};

// Opens without O_CREAT, so looking at the registry can't bring it into being. Null means that the
// name is missing or could not be mapped.
std::unique_ptr<Mapped> MapRegistry() {
    auto m = std::make_unique<Mapped>();
    m->fd = shm_open("/XELORT", O_RDWR, 0);
    if (m->fd < 0) return nullptr;
    void* p = mmap(nullptr, XELO_RT_SHMEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, m->fd, 0);
    // mmap reports failure as MAP_FAILED, which is not null. It must not reach m->r, or the
    // destructor would try to unmap it.
    if (p == MAP_FAILED) return nullptr;
    m->r = static_cast<XeloRtRegistry*>(p);
    return m;
}

// A registry built by hand, as another build, a dead process or the node's
// loading process would have left it.
std::unique_ptr<Mapped> MakeRegistry(uint32_t version, int32_t count, unsigned lockValue) {
    // O_EXCL makes this fail if a registry is already there, so a case that builds two must unlink
    // the first. ftruncate fills the new object with zeros, which leaves all entries with inUse 0
    // until SetEntry is called.
    int fd = shm_open("/XELORT", O_CREAT | O_EXCL | O_RDWR, 0666);
    if (fd < 0 || ftruncate(fd, off_t(XELO_RT_SHMEM_SIZE)) != 0) return nullptr;
    close(fd);
    auto m = MapRegistry();
    if (!m) return nullptr;
    m->r->version = version;
    m->r->count = count;
    // A lockValue of 1 leaves the lock free. With 0 it looks held by a process that will not post
    // it, which is how the cases imitate an abandoned lock.
    VeSemInit(&m->r->lock, 1, lockValue);
    return m;
}

// Writes the entry without taking the lock or touching count. The caller passes the matching count
// to MakeRegistry, or a different one on purpose, such as 2 with a single used entry for a claim
// cut short.
void SetEntry(XeloRtRegistry* r, int i, int pid, uint8_t inUse, int companion = 0, uint8_t watched = 0) {
    r->entries[i].pid = pid;
    r->entries[i].inUse = inUse;
    r->entries[i].companionPid = companion;
    r->entries[i].companionFlag = watched;
}

// 1 means free and 0 means held. The starting -1 differs from both.
int LockValue(XeloRtRegistry* r) {
    int v = -1;
    VeSemGetValue(&r->lock, &v);
    return v;
}

// The id of a process that has ended and been reaped.
pid_t DeadPid() {
    // The child leaves by _exit so that it runs none of the test program's exit handlers. The
    // waitpid matters: an unreaped child would remain as a zombie, and its id would still exist.
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Runs a program with a time limit; its exit status (or -1) and its output.
std::pair<int, std::string> RunProgram(std::vector<std::string> args, int limitMs) {
    int p[2];
    // Both ends close at exec, but the copies dup2 makes do not carry the flag. The program
    // therefore keeps the pipe only as its standard output and standard error.
    if (pipe2(p, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // While this process kept its own write end open, the last read loop would not see the end of
    // the output.
    close(p[1]);
    std::string out;
    const auto t0 = Clock::now();
    int status = -1;
    for (;;) {
        struct pollfd pfd = {p[0], POLLIN, 0};
        // Reading while the program runs keeps it from blocking on a full pipe. The 50 ms limit
        // lets a silent program's exit or overrun be noticed soon.
        if (poll(&pfd, 1, 50) > 0) {
            char buf[1024];
            ssize_t n = read(p[0], buf, sizeof buf);
            if (n > 0) out.append(buf, size_t(n));
        }
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (SecondsSince(t0) * 1000 > limitMs) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            close(p[0]);
            return {-1, out + " (time limit)"};
        }
    }
    // Output written just before the exit may still be in the pipe, so it is read to the end here.
    // An end by signal is reported as -1, like a failed pipe or an overrun.
    char buf[1024];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(p[0]);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A pid of 0 means already reaped, and out is -1 for a sleeper, which has no pipe. The buffered
// text is what was read beyond the last line handed out.
struct Client {
    pid_t pid = 0;
    int out = -1;
    std::string buffered;
};

// The client prints -1 for index and count when a claim is refused, so -9 tells a missing or
// unreadable line apart from a refusal.
struct Claim {
    int result = -9, index = -9, count = -9;
};

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An flock belongs to the open file, which forked children share. Closing it at exec keeps
        // a client that outlives the test from holding the lock on.
        lockFd_ = open(kLockFile, O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        ASSERT_GE(lockFd_, 0) << strerror(errno);
        const auto t0 = Clock::now();
        // Tries without blocking every 10 ms, so a stuck holder ends in a failure with a message
        // after 100 s and not in a hang.
        while (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
            ASSERT_LT(SecondsSince(t0), 100.0) << "another test holds " << kLockFile;
            usleep(10000);
        }
        shm_unlink("/XELORT");  // a leftover of an earlier run
        // Clients inherit this process's environment, and some cases set these variables here.
        // With them cleared, a claim without a model name gives 1 whatever ran before.
        for (const char* v : {"OriginalModelName", "OriginalModelPath", "LastLoaderMachineName"}) unsetenv(v);
    }

    // The order matters. Clients are killed and reaped first, then the name is removed, and the
    // lock goes last: released earlier, it would let another process create a registry that this
    // unlink then deletes.
    void TearDown() override {
        for (Client& c : clients_) {
            // Kill sets pid to 0 once it has reaped. The check also matters because kill with pid
            // 0 would signal this test's own process group.
            if (c.pid > 0) {
                kill(c.pid, SIGKILL);
                waitpid(c.pid, nullptr, 0);
            }
            if (c.out >= 0) close(c.out);
        }
        shm_unlink("/XELORT");
        if (lockFd_ >= 0) {
            // Unlocking acts on the shared open file, so the lock is released even if a forked
            // child still has a copy of the descriptor.
            flock(lockFd_, LOCK_UN);
            close(lockFd_);
        }
    }

    // Starts registry_client with args and environment (a null value unsets).
    Client& Start(std::vector<std::string> args, std::vector<std::pair<const char*, const char*>> env = {}) {
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        std::string prog = ExeDir() + "/registry_client";
        // The program's path becomes argv[0], so the mode in args lands in argv[1], where the
        // client looks for it.
        args.insert(args.begin(), prog);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            // Runs in the child, after the fork, so the test's own environment and that of clients
            // started later stay unchanged.
            for (auto& [k, v] : env) v ? setenv(k, v, 1) : unsetenv(k);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
        close(p[1]);
        clients_.push_back(Client{pid, p[0], {}});
        return clients_.back();
    }

    // A process that only lives (at most 60 s), for entries of a live subsystem.
    pid_t StartSleeper() {
        pid_t pid = fork();
        if (pid == 0) {
            // The default action of the alarm ends the process, so a sleeper goes away by itself
            // even if the test crashes before TearDown.
            alarm(60);
            for (;;) pause();
        }
        clients_.push_back(Client{pid, -1, {}});
        return pid;
    }

    // The next line of c's output that starts with prefix; "" after limitMs or at its end.
    static std::string LineOf(Client& c, const char* prefix, int limitMs = 15000) {
        // One time limit covers the whole call, however many reads it takes. Lines that don't
        // match are dropped, so ask for lines in the order the client prints them: asking for
        // "LEFT" throws away a waiting "LOCKED 0".
        const auto t0 = Clock::now();
        for (;;) {
            size_t nl;
            while ((nl = c.buffered.find('\n')) != std::string::npos) {
                std::string line = c.buffered.substr(0, nl);
                c.buffered.erase(0, nl + 1);
                if (line.rfind(prefix, 0) == 0) return line;
            }
            const int left = limitMs - int(SecondsSince(t0) * 1000);
            if (left <= 0) return "";
            struct pollfd pfd = {c.out, POLLIN, 0};
            if (poll(&pfd, 1, left) <= 0) return "";
            char buf[512];
            ssize_t n = read(c.out, buf, sizeof buf);
            // The client has closed its output, normally by ending, so there is no point in
            // waiting out the limit. A last piece without a newline is not returned.
            if (n <= 0) return "";
            c.buffered.append(buf, size_t(n));
        }
    }

    // "CLAIMED 0 1 2" gives result 0, index 1 and count 2. An empty line matches nothing and
    // leaves all three at -9.
    static Claim ClaimOf(Client& c, int limitMs = 15000) {
        Claim k;
        std::string line = LineOf(c, "CLAIMED", limitMs);
        sscanf(line.c_str(), "CLAIMED %d %d %d", &k.result, &k.index, &k.count);
        return k;
    }

    // Call this after ClaimOf. The client blocks SIGUSR1 before it claims, so from then on the
    // signal waits for its sigtimedwait; sent before the block, it would simply kill the client.
    static int LeaveOf(Client& c) {
        kill(c.pid, SIGUSR1);
        int r = -9;
        sscanf(LineOf(c, "LEFT").c_str(), "LEFT %d", &r);
        return r;
    }

    // SIGKILL can't be caught, so the client's entry, and the lock if it has it, stay behind.
    // Without reaping, the pid is kept and TearDown collects the zombie.
    static void Kill(Client& c, bool reap = true) {
        kill(c.pid, SIGKILL);
        if (reap) {
            waitpid(c.pid, nullptr, 0);
            c.pid = 0;
        }
    }

    // Starts a client that claims and then holds the lock; kills it while it holds it.
    void KillLockHolder() {
        // Waits for both lines before killing, so the entry is written and the lock is held for
        // certain. This adds a dead entry to the count. The assertions return only from this
        // helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        Client& holder = Start({"hold"});
        ASSERT_EQ(ClaimOf(holder).result, 1);  // OriginalModelName unset
        ASSERT_EQ(LineOf(holder, "LOCKED"), "LOCKED 0");
        Kill(holder);
    }

    std::deque<Client> clients_;  // references stay valid as it grows
    int lockFd_ = -1;
};

// ---- Real processes ---------------------------------------------------------------------

TEST_F(RegistryTest, TwoSubsystemsClaimInOrderAndTheLastLeaveRemovesTheRegistry) {
    Client& a = Start({"claim", "sim=2", "node=1", "inst=77", "subsys=sm_master", "recv=40001", "send=40002",
                       "udp=40003", "loop=1"},
                      {{"OriginalModelName", "tessik_mpc"},
                       {"OriginalModelPath", "\\srv\\models"},
                       {"LastLoaderMachineName", "loaderhost"}});
    Claim ca = ClaimOf(a);
    EXPECT_EQ(ca.result, 0);
    EXPECT_EQ(ca.index, 0);
    EXPECT_EQ(ca.count, 1);
    // LastLoaderMachineName and loop are left out on purpose, so the reader should see "AUTORUN
    // MODE" and a loop_started of 0.
    Client& b = Start({"claim", "sim=0", "node=2", "inst=77", "subsys=ss_slave", "recv=41001", "send=41002",
                       "udp=41003"},
                      {{"OriginalModelName", "tessik_mpc"}, {"OriginalModelPath", "C:\\work\\"}});
    Claim cb = ClaimOf(b);
    EXPECT_EQ(cb.result, 0);
    EXPECT_EQ(cb.index, 1);
    EXPECT_EQ(cb.count, 2);

    const std::string expect =
        "{\"count\": 2, \"lock\": 1, \"entries\": {"
        "\"0\": {\"in_use\": 1, \"pid\": " + std::to_string(a.pid) +
        ", \"companion_pid\": 0, \"loader_word\": 0, \"send_port\": 40002, \"recv_port\": 40001,"
        " \"udp_port\": 40003, \"sim_mode\": 2, \"logical_node\": 1, \"model_state\": 0, \"instance_id\": 77,"
        " \"model_name\": \"tessik_mpc\", \"model_path\": " + JsonString("\\\\srv\\models\\") +
        ", \"loader_name\": \"loaderhost\", \"subsys_name\": \"sm_master\", \"loop_started\": 1,"
        " \"companion_flag\": 0},"
        "\"1\": {\"in_use\": 1, \"pid\": " + std::to_string(b.pid) +
        ", \"send_port\": 41002, \"recv_port\": 41001, \"udp_port\": 41003, \"sim_mode\": 0, \"logical_node\": 2,"
        " \"instance_id\": 77, \"model_name\": \"tessik_mpc\", \"model_path\": " + JsonString("C:\\work\\") +
        ", \"loader_name\": \"AUTORUN MODE\", \"subsys_name\": \"ss_slave\", \"loop_started\": 0},"
        "\"2\": {\"in_use\": 0, \"pid\": 0, \"model_name\": \"\"}}}";
    auto [status, out] = RunProgram({"python3", SourceDir() + "/registry_reader.py", expect}, 30000);
    EXPECT_EQ(status, 0) << out;

    EXPECT_EQ(LeaveOf(a), 0);
    ASSERT_TRUE(RegistryExists());
    {
        // Entries don't move up when an earlier one is freed: b keeps index 1 while the count
        // falls from 2 to 1.
        auto m = MapRegistry();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->r->count, 1);
        EXPECT_EQ(m->r->entries[0].inUse, 0);
        EXPECT_EQ(m->r->entries[1].inUse, 1);
    }
    EXPECT_EQ(LeaveOf(b), 0);
    EXPECT_FALSE(RegistryExists());
}

TEST_F(RegistryTest, SimultaneousFirstClaimsShareOneRegistry) {
    const int n = 8;
    std::vector<Client*> cs;
    // All eight are started before any output is read, so that their claims can overlap. Which
    // client gets which index is open; the set below only requires that none is given twice.
    for (int i = 0; i < n; ++i) cs.push_back(&Start({"claim"}));
    std::set<int> indexes;
    for (Client* c : cs) {
        Claim k = ClaimOf(*c);
        EXPECT_EQ(k.result, 1);  // OriginalModelName unset
        indexes.insert(k.index);
    }
    EXPECT_EQ(indexes, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    {
        auto m = MapRegistry();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->r->count, n);
        EXPECT_EQ(LockValue(m->r), 1);
    }
    // All are signalled before any answer is read, so the leaves can overlap too, and the registry
    // must be gone after the last.
    for (Client* c : cs) kill(c->pid, SIGUSR1);
    for (Client* c : cs) EXPECT_EQ(LineOf(*c, "LEFT"), "LEFT 0");
    EXPECT_FALSE(RegistryExists());
}

TEST_F(RegistryTest, EntryOfAKilledSubsystemIsReclaimedAndTheCountStaysRight) {
    Client& a = Start({"claim"});
    ASSERT_EQ(ClaimOf(a).index, 0);
    Client& b = Start({"claim"});
    ASSERT_EQ(ClaimOf(b).index, 1);
    Kill(a, false);  // left as a zombie: it does not run any more
    char state = '?';
    const auto t0 = Clock::now();
    while (state != 'Z' && SecondsSince(t0) < 10.0) {  // until the kill has taken effect (a loaded machine is slow)
        std::string st = "/proc/" + std::to_string(a.pid) + "/stat";
        FILE* f = fopen(st.c_str(), "r");
        // If the stat file can't be opened the process is gone, which counts as dead. The pattern
        // skips the pid and the name and takes the state, as in "4321 (registry_client) Z"; a
        // failed parse becomes '?' and is tried again.
        state = 'Z';
        if (f) {
            if (fscanf(f, "%*d %*s %c", &state) != 1) state = '?';
            fclose(f);
        }
        if (state != 'Z') usleep(5000);
    }
    ASSERT_EQ('Z', state) << "the killed subsystem still runs";
    Client& c = Start({"claim"});
    Claim k = ClaimOf(c);
    EXPECT_EQ(k.index, 0);
    // The count was 2 with a and b. Freeing a makes it 1 and this claim makes it 2 again; without
    // the freeing it would be 3.
    EXPECT_EQ(k.count, 2);
    EXPECT_EQ(LeaveOf(b), 0);
    EXPECT_TRUE(RegistryExists());
    EXPECT_EQ(LeaveOf(c), 0);
    EXPECT_FALSE(RegistryExists());
}

// ---- A lock that stays held -------------------------------------------------------------

TEST_F(RegistryTest, AbandonedLockWithEveryRegisteredProcessDeadIsRebuilt) {
    struct Case {
        const char* what;
        bool killedProcesses;  // else a registry left by a claimant killed between count and entry
    };
    for (Case cs : {Case{"lock holder and subsystem killed", true}, Case{"claimant killed mid-claim", false}}) {
        SCOPED_TRACE(cs.what);
        shm_unlink("/XELORT");
        if (cs.killedProcesses) {
            Client& a = Start({"claim"});
            ASSERT_EQ(ClaimOf(a).index, 0);
            ASSERT_NO_FATAL_FAILURE(KillLockHolder());
            Kill(a);
        } else {
            // Count 2 with one used entry and the lock at 0: the claimant had counted itself in
            // but had not yet written its entry.
            auto m = MakeRegistry(XELO_RT_VERSION, 2, 0);
            ASSERT_TRUE(m);
            SetEntry(m->r, 0, DeadPid(), 1);
        }
        setenv("OriginalModelName", "quorrel", 1);
        setenv("OriginalModelPath", "C:\\q\\", 1);
        XeloRtRegistry* registry = nullptr;
        SubsystemEntry* entry = nullptr;
        int handle = -1;
        VeSem* lock = nullptr;
        const auto t0 = Clock::now();
        EXPECT_EQ(InitXeloSharedMem(&registry, &entry, &handle, &lock), 0);
        const double waited = SecondsSince(t0);
        EXPECT_GE(waited, 4.9);
        EXPECT_LT(waited, 15.0);  // the 5 s wait runs on the real clock: held only to end
        ASSERT_NE(registry, nullptr);
        EXPECT_EQ(entry, &registry->entries[0]);
        // The old count of 2 is not carried over. Only this process's claim remains, in entry 0.
        EXPECT_EQ(registry->count, 1);
        EXPECT_EQ(registry->entries[1].inUse, 0);
        EXPECT_EQ(lock, &registry->lock);
        EXPECT_EQ(LockValue(registry), 1);
        EXPECT_EQ(CloseXeloSharedMem(getpid(), 0, 0), 0);
        EXPECT_FALSE(RegistryExists());
    }
}

TEST_F(RegistryTest, AbandonedLockWithALiveSubsystemFailsWithTwo) {
    Client& a = Start({"claim"});
    ASSERT_EQ(ClaimOf(a).index, 0);
    ASSERT_NO_FATAL_FAILURE(KillLockHolder());
    XeloRtRegistry* registry = nullptr;
    SubsystemEntry* entry = nullptr;
    int handle = -1;
    VeSem* lock = nullptr;
    const auto t0 = Clock::now();
    EXPECT_EQ(InitXeloSharedMem(&registry, &entry, &handle, &lock), 2);
    EXPECT_GE(SecondsSince(t0), 4.9);
    EXPECT_LT(SecondsSince(t0), 15.0);  // the 5 s wait runs on the real clock: held only to end
    EXPECT_EQ(registry, nullptr);
    EXPECT_EQ(entry, nullptr);
    auto m = MapRegistry();  // left as it was
    ASSERT_TRUE(m);
    // The live subsystem and the killed lock holder. The dead entry is still counted, because the
    // claim gave up without changing anything.
    EXPECT_EQ(m->r->count, 2);
    EXPECT_EQ(m->r->entries[0].inUse, 1);
    EXPECT_EQ(m->r->entries[0].pid, a.pid);
    EXPECT_EQ(LockValue(m->r), 0);
}

TEST_F(RegistryTest, TwoClaimantsWaitingOnAnAbandonedLockBothGetAnEntry) {
    Client& a = Start({"claim"});
    ASSERT_EQ(ClaimOf(a).index, 0);
    ASSERT_NO_FATAL_FAILURE(KillLockHolder());
    Kill(a);
    // Both find the lock held and wait. Whichever rebuilds the registry, the other must then join
    // it and not wipe it again, so the two end up with indexes 0 and 1 in either order.
    Client& c = Start({"claim"});
    Client& d = Start({"claim"});
    Claim kc = ClaimOf(c, 20000);
    Claim kd = ClaimOf(d, 20000);
    EXPECT_EQ(kc.result, 1);
    EXPECT_EQ(kd.result, 1);
    EXPECT_EQ(std::set<int>({kc.index, kd.index}), (std::set<int>{0, 1}));
    {
        auto m = MapRegistry();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->r->count, 2);
    }
    EXPECT_EQ(LeaveOf(c), 0);
    EXPECT_EQ(LeaveOf(d), 0);
    EXPECT_FALSE(RegistryExists());
}

// ---- One process ----------------------------------------------------------------------------

TEST_F(RegistryTest, ClaimCopiesTheLoadersVariables) {
    int32_t size = 0, count = 0;
    GetXeloRtShMemSize(&size, &count);
    // Written as plain numbers and not with sizeof, so a change to the shared layout shows up
    // here.
    EXPECT_EQ(size, 83936);
    EXPECT_EQ(count, 20);

    const std::string longName(2000, 'a');
    const std::string longLoader(1500, 'b');
    struct Row {
        const char *name, *path, *loader;
        int result;
        std::string wantName, wantPath, wantLoader;
    };
    // One leading backslash is doubled, two are left alone, and a missing trailing one is added,
    // so an empty path becomes a single backslash. Without a name all three texts stay empty;
    // without a path only the name is kept. Both give 1, yet the entry is still claimed. Texts
    // over 1023 characters are cut to that length.
    const Row rows[] = {
        {"tessik", "\\srv\\models", "host1", 0, "tessik", "\\\\srv\\models\\", "host1"},
        {"tessik", "\\\\srv\\models", nullptr, 0, "tessik", "\\\\srv\\models\\", "AUTORUN MODE"},
        {"tessik", "C:\\models\\", "h", 0, "tessik", "C:\\models\\", "h"},
        {"tessik", "", "h", 0, "tessik", "\\", "h"},
        {nullptr, "C:\\m", "h", 1, "", "", ""},
        {"tessik", nullptr, "h", 1, "tessik", "", ""},
        {longName.c_str(), "C:\\m\\", longLoader.c_str(), 0, std::string(1023, 'a'), "C:\\m\\",
         std::string(1023, 'b')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path ? row.path : "(no path)");
        for (auto [k, v] : {std::pair{"OriginalModelName", row.name}, std::pair{"OriginalModelPath", row.path},
                            std::pair{"LastLoaderMachineName", row.loader}})
            v ? setenv(k, v, 1) : unsetenv(k);
        XeloRtRegistry* registry = nullptr;
        SubsystemEntry* entry = nullptr;
        int handle = -1;
        VeSem* lock = nullptr;
        ASSERT_EQ(InitXeloSharedMem(&registry, &entry, &handle, &lock), row.result);
        ASSERT_NE(entry, nullptr);
        EXPECT_GE(handle, 0);
        EXPECT_EQ(entry, &registry->entries[0]);
        EXPECT_EQ(registry->count, 1);
        EXPECT_EQ(entry->inUse, 1);
        EXPECT_EQ(entry->pid, getpid());
        EXPECT_EQ(std::string(entry->originalModelName), row.wantName);
        EXPECT_EQ(std::string(entry->originalModelPath), row.wantPath);
        EXPECT_EQ(std::string(entry->lastLoaderMachineName), row.wantLoader);
        // Leaving as the only subsystem removes the registry, so the next row again gets entry 0
        // and a count of 1.
        EXPECT_EQ(CloseXeloSharedMem(getpid(), 0, 0), 0);
        EXPECT_FALSE(RegistryExists());
    }
}

TEST_F(RegistryTest, RefusedClaimsLeaveTheRegistryAsItWas) {
    XeloRtRegistry* registry = nullptr;
    SubsystemEntry* entry = nullptr;
    int handle = -1;
    VeSem* lock = nullptr;
    {
        auto old = MakeRegistry(1, 3, 1);  // left by an older build
        ASSERT_TRUE(old);
        EXPECT_EQ(InitXeloSharedMem(&registry, &entry, &handle, &lock), 4);
        EXPECT_EQ(entry, nullptr);
        EXPECT_EQ(old->r->version, 1u);
        EXPECT_EQ(old->r->count, 3);
        EXPECT_EQ(LockValue(old->r), 1);
        EXPECT_TRUE(RegistryExists());
        // Frees the name for the MakeRegistry below, which refuses an existing one. The mapping in
        // old stays valid until the block ends.
        shm_unlink("/XELORT");
    }
    {
        auto full = MakeRegistry(XELO_RT_VERSION, XELO_RT_MAX_ENTRIES, 1);
        ASSERT_TRUE(full);
        // Each entry carries this running process's id, so none can be reclaimed and the claim has
        // to report a full registry with 3.
        for (int i = 0; i < XELO_RT_MAX_ENTRIES; ++i) SetEntry(full->r, i, getpid(), 1);
        EXPECT_EQ(InitXeloSharedMem(&registry, &entry, &handle, &lock), 3);
        EXPECT_EQ(entry, nullptr);
        EXPECT_EQ(full->r->count, XELO_RT_MAX_ENTRIES);
        EXPECT_EQ(LockValue(full->r), 1);
    }
}

TEST_F(RegistryTest, ClaimFreesEntriesWhoseProcessOrWatchedCompanionIsGone) {
    const pid_t alive = StartSleeper();
    auto m = MakeRegistry(XELO_RT_VERSION, 5, 1);
    ASSERT_TRUE(m);
    SetEntry(m->r, 0, alive, 1);
    SetEntry(m->r, 1, DeadPid(), 1);
    SetEntry(m->r, 2, alive, 1, DeadPid(), 1);  // its watched companion is gone
    SetEntry(m->r, 3, alive, 1, DeadPid(), 0);  // companion not watched
    SetEntry(m->r, 4, alive, 1, getpid(), 1);   // watched companion alive
    XeloRtRegistry* registry = nullptr;
    SubsystemEntry* entry = nullptr;
    int handle = -1;
    VeSem* lock = nullptr;
    EXPECT_EQ(InitXeloSharedMem(&registry, &entry, &handle, &lock), 1);
    ASSERT_NE(registry, nullptr);
    // Entries 1 and 2 have both just been freed, and the lower one is taken.
    EXPECT_EQ(entry, &registry->entries[1]);
    EXPECT_EQ(m->r->count, 4);  // 5 - 2 freed + 1 claimed
    EXPECT_EQ(m->r->entries[2].inUse, 0);
    EXPECT_EQ(m->r->entries[3].inUse, 1);
    EXPECT_EQ(m->r->entries[4].inUse, 1);
    EXPECT_EQ(LockValue(m->r), 1);
    EXPECT_EQ(CloseXeloSharedMem(getpid(), 0, 0), 0);
    EXPECT_EQ(m->r->count, 3);
    EXPECT_TRUE(RegistryExists());
}

// A count that a corrupt registry holds at an end of its range: claims and
// leaves do not carry it past that end.
TEST_F(RegistryTest, ACountAtAnEndOfItsRangeStaysThere) {
    XeloRtRegistry* registry = nullptr;
    SubsystemEntry* entry = nullptr;
    int handle = -1;
    VeSem* lock = nullptr;
    {
        auto m = MakeRegistry(XELO_RT_VERSION, INT32_MAX, 1);
        ASSERT_TRUE(m);
        const int claimed = InitXeloSharedMem(&registry, &entry, &handle, &lock);
        EXPECT_TRUE(claimed == 0 || claimed == 1) << claimed;
        // The claim leaves the count at the top of the range, while the leave still subtracts one.
        // The registry therefore stays, although no entry is in use any more.
        EXPECT_EQ(m->r->count, INT32_MAX);
        EXPECT_EQ(CloseXeloSharedMem(getpid(), 0, 0), 0);
        EXPECT_EQ(m->r->count, INT32_MAX - 1);
        EXPECT_TRUE(RegistryExists());
        shm_unlink("/XELORT");
    }
    {
        auto m = MakeRegistry(XELO_RT_VERSION, INT32_MIN, 1);
        ASSERT_TRUE(m);
        SetEntry(m->r, 0, DeadPid(), 1);
        const int claimed = InitXeloSharedMem(&registry, &entry, &handle, &lock);
        EXPECT_TRUE(claimed == 0 || claimed == 1) << claimed;
        EXPECT_EQ(entry, &registry->entries[0]);
        EXPECT_EQ(m->r->count, INT32_MIN);  // ours counted in, the dead entry's out: at the end of the range
        EXPECT_EQ(CloseXeloSharedMem(getpid(), 0, 0), 0);
        EXPECT_FALSE(RegistryExists()) << "the last leave removes it";
    }
}

TEST_F(RegistryTest, LeaveCases) {
    EXPECT_EQ(CloseXeloSharedMem(getpid(), 0, 0), 1);  // no registry

    const pid_t alive = StartSleeper();
    const pid_t alive2 = StartSleeper();
    auto m = MakeRegistry(XELO_RT_VERSION, 2, 1);
    ASSERT_TRUE(m);
    SetEntry(m->r, 0, alive, 1);
    SetEntry(m->r, 1, getpid(), 0);           // ours, already freed
    SetEntry(m->r, 2, alive2, 1, 777777, 0);  // matched by its companion

    EXPECT_EQ(CloseXeloSharedMem(getpid(), 0, 0), 0);  // warning only
    EXPECT_EQ(m->r->count, 2);
    // No entry has -1 as its pid or companion, so nothing is freed and the result is still 0.
    EXPECT_EQ(CloseXeloSharedMem(-1, 0, -1), 0);  // matches nothing
    EXPECT_EQ(m->r->count, 2);
    // Entry 2 is found by its companion alone, as no used entry has pid 0. The count goes from 2
    // to 1.
    EXPECT_EQ(CloseXeloSharedMem(0, 0, 777777), 0);
    EXPECT_EQ(m->r->entries[2].inUse, 0);
    EXPECT_EQ(m->r->count, 1);
    EXPECT_EQ(LockValue(m->r), 1);
    EXPECT_TRUE(RegistryExists());

    // The last live subsystem dies without leaving; the next leave frees its
    // entry, finds the count at 0 and removes the registry.
    for (Client& c : clients_)
        if (c.pid == alive) Kill(c);
    // This process has no used entry to give up. The registry goes because freeing the dead
    // sleeper's entry takes the count from 1 to 0.
    EXPECT_EQ(CloseXeloSharedMem(getpid(), 0, 0), 0);
    EXPECT_FALSE(RegistryExists());
}

TEST_F(RegistryTest, CheckAndFind) {
    char name[16] = "";
    SubsystemEntry* entry = nullptr;
    XeloRtRegistry* found = nullptr;
    int handle = -1;
    EXPECT_EQ(CheckXeloSharedMem(), 1);
    EXPECT_EQ(findSubsysXeloRT(getpid(), &entry, name, &found, &handle), -1);
    EXPECT_STREQ(name, "XELORT");

    XeloRtRegistry* registry = nullptr;
    VeSem* lock = nullptr;
    int own = -1;
    ASSERT_EQ(InitXeloSharedMem(&registry, &entry, &own, &lock), 1);
    // Cleared so that the check below sees the pointer set by findSubsysXeloRT and not the one
    // left by the claim.
    entry = nullptr;
    EXPECT_EQ(findSubsysXeloRT(getpid(), &entry, name, &found, &handle), 0);
    ASSERT_NE(found, nullptr);
    // The search hands back a mapping of its own, so the entry is compared with found and not with
    // registry. The caller then has to unmap it and close its handle, as done below.
    EXPECT_EQ(entry, &found->entries[0]);
    EXPECT_EQ(entry->pid, getpid());
    munmap(found, XELO_RT_SHMEM_SIZE);
    close(handle);
    EXPECT_EQ(findSubsysXeloRT(DeadPid(), &entry, name, &found, &handle), 1);

    EXPECT_EQ(CheckXeloSharedMem(), -2);  // we live; the lock taken on trial is given back
    EXPECT_EQ(LockValue(registry), 1);
    EXPECT_EQ(CloseXeloSharedMem(getpid(), 0, 0), 0);
    EXPECT_FALSE(RegistryExists());

    {
        auto dead = MakeRegistry(XELO_RT_VERSION, 2, 0);
        ASSERT_TRUE(dead);
        SetEntry(dead->r, 0, DeadPid(), 1);
        // The companion is this live process, but the entry's own process is dead, and that alone
        // makes the entry count as dead.
        SetEntry(dead->r, 3, DeadPid(), 1, getpid(), 1);
        EXPECT_EQ(CheckXeloSharedMem(), 0);
        EXPECT_FALSE(RegistryExists());
    }
    {
        // Count 0 and a held lock would look abandoned in the current layout. The differing
        // version must be enough to keep the registry from being removed.
        auto old = MakeRegistry(1, 0, 0);
        ASSERT_TRUE(old);
        EXPECT_EQ(findSubsysXeloRT(getpid(), &entry, name, &found, &handle), 4);
        EXPECT_EQ(CheckXeloSharedMem(), -2);  // another layout is not judged
        EXPECT_TRUE(RegistryExists());
        shm_unlink("/XELORT");
    }
    {
        // Its creator died before giving it a size: waited for, then removed.
        int fd = shm_open("/XELORT", O_CREAT | O_EXCL | O_RDWR, 0666);
        ASSERT_GE(fd, 0);
        close(fd);
        const auto t0 = Clock::now();
        EXPECT_EQ(CheckXeloSharedMem(), 0);
        EXPECT_GE(SecondsSince(t0), 4.9);
        EXPECT_FALSE(RegistryExists());
    }
}

}  // namespace
