// The real-time shared memory and the subsystem link: the memory's layout as
// an independent Python reader decodes it, the watchdog program's start
// (installation root, delay), its pid, priority, start, heartbeat, death and
// stop, and the registration and per-step exchange of links over a fake
// transport that copies words.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CommRt.h"
#include "XeloClientServer.h"
#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloIO.h"
#include "XeloMRate.h"
#include "XeloParameters.h"
#include "XeloPrint.h"
#include "XeloRtLink.h"
#include "XeloRtShMem.h"
#include "XeloSignals.h"
#include "XeloStatus.h"
#include "XeloSystemCtrl.h"
#include "XeloTasking.h"
#include "simstruc.h"
#include "startup_messages.h"

// No model in this program: the step functions that the executive's task
// code names.
void MdlOutputs(int_T) {}
void MdlUpdate(int_T) {}

namespace {

using namespace std::chrono_literals;

// ---- Helpers ----

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A fresh directory under /tmp, removed with its files at the end.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so the template must be a writable array
        // and not a string literal. When it fails, path stays empty.
        char tmpl[] = "/tmp/rtshmemtest.XXXXXX";
        char* p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~TempDir() {
        // The prefix test keeps the shell command from running with an empty path after a failed
        // mkdtemp. rfind with position 0 matches only at the start of the string. The empty body
        // uses up the result of system, so a failed removal does not fail a case.
        if (path.rfind("/tmp/rtshmemtest.", 0) == 0 && system(("rm -rf '" + path + "'").c_str()) != 0) {
        }
    }
};

std::string ExeDir() {
    char buf[4096];
    // readlink adds no terminating zero. One byte of the buffer is held back so that the zero can
    // be written after the n bytes read.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string p(buf);
    return p.substr(0, p.rfind('/'));
}

// The path starts from the running program's directory and not from the working directory, so it
// still holds after a case has called chdir. It depends on the build tree's layout: three levels
// up from the test, then tools/watchdog.
std::string WatchdogProgram() { return ExeDir() + "/../../../tools/watchdog/watchdog"; }

std::string ReaderScript() {
    // The reader script is looked up beside this source file, so the test needs the source tree at
    // run time as well as the built program.
    std::string file = __FILE__;
    return file.substr(0, file.rfind('/')) + "/rtshmem_reader.py";
}

// The pid at the end keeps two runs at the same time apart. Tag "layout" in process 1234 gives
// RT_rtshmemtest_layout_1234.
std::string MemName(const char* tag) { return std::string("RT_rtshmemtest_") + tag + "_" + std::to_string(getpid()); }

using startuptest::CountMessages;
using startuptest::Messages;

// The arguments of a running process.
std::vector<std::string> CommandLine(pid_t pid) {
    // The kernel gives the arguments one after the other, each ended by a zero byte, so
    // "watchdog\0RT_x\0" becomes two strings. For a pid that no longer exists the file cannot be
    // opened, ReadFile gives an empty string and the result is an empty vector, so callers must
    // ask while the process runs.
    std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] == '\0') {
            args.push_back(raw.substr(start, i - start));
            start = i + 1;
        }
    }
    return args;
}

// Waits until the watchdog has written its pid into the memory. The pid, or 0.
pid_t WaitWatchdogPid(RtShMem* m, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // RT_Init can return before the child has written its pid, hence the polling. The steady clock
    // keeps the limit independent of changes to the system time.
    while (std::chrono::steady_clock::now() < end) {
        // The word belongs to memory that another process writes. One read into a local makes the
        // value tested and the value returned the same.
        const int32_t p = m->watchdogPid;
        if (p > 0) return p;
        std::this_thread::sleep_for(5ms);
    }
    return 0;
}

// Reaps pid within the limit. Its wait status, or -1 while it still runs.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        // waitpid fails when pid is not a child of this process or was reaped before. That gives
        // -2, so callers that need a real status test for a result of at least 0. A child killed
        // by SIGKILL still counts as a real status, 9.
        if (r < 0) return -2;
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(5ms);
    }
}

// Linux shows POSIX shared memories as files in /dev/shm, there without the leading slash that
// shm_open and shm_unlink take.
bool ShmExists(const std::string& name) { return FileExists("/dev/shm/" + name); }

// A null value removes the variable, which differs from setting it to an empty string: the
// watchdog path cases expect the default directory for an unset root and a bare "watchdog" for an
// empty one.
void SetEnv(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// An installation root whose common/bin/watchdog is the built stand-in.
struct InstallRoot {
    // The directory is made before the constructor body runs and removed with the object. It holds
    // a symbolic link, so removing it deletes the link and leaves the built program in place.
    // symlink does not look at its target: a program that was not built shows up later, when no
    // pid arrives in the memory.
    TempDir dir;
    InstallRoot() {
        std::string bin = dir.path + "/common/bin";
        EXPECT_EQ(0, system(("mkdir -p '" + bin + "'").c_str()));
        EXPECT_EQ(0, symlink(WatchdogProgram().c_str(), (bin + "/watchdog").c_str())) << WatchdogProgram();
    }
};

// Process-wide state every case starts from: a system-control memory for the
// messages, a three-subsystem node map, the executive's state cleared.
class RtFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XELO_PRINT_MAX", "3000", 1);
        setenv("DISPLAY_PRINTF", "OFF", 1);
        setenv("nODE_mAP_lOG_nAME", "1 hostA 2 hostA 3 hostA", 1);
        setenv("nODE_mAP_lOG_sUBsYSnAME", "1 sm_master\n2 ss_one\n3 ss_two", 1);
        // A heap copy owned by the fixture. TearDown frees it and clears the pointer.
        MODEL_NAME = strdup("rtshmemtest_1_sm_master");
        sysName_ = "VE_TR_SYS_rtshmemtest_" + std::to_string(getpid());
        // This has to work before anything else is checked, because CountMessages counts the
        // messages queued in this memory. A failed assertion here skips the case's body, but
        // TearDown still runs.
        ASSERT_EQ(0, XeloSystemCtrl_Init(sysName_.c_str(), &sys_, &sysHandle_, 1000));
        global_print_level = 4;
        XeloErrorStatus.store(0);
        XeloSourceError[0] = '\0';
        XeloActualStep = nullptr;
        XeloExecState.store(XELO_STATE_PAUSED);
        GBLbuf.stop.store(0);
        // Answers 0 to every status notification and passes nothing on, so the cases need no
        // receiver for them.
        XeloStatusOps.notify = [](int, int, const char*, int) { return 0; };
    }
    void TearDown() override {
        // The order matters. The transfer lists point at link records inside the real-time memory,
        // so they are closed before that memory is unmapped, and the system-control memory goes
        // last because it carries the messages.
        CommRtClose();
        // Many cases have stopped the memory themselves by now. RT_Stop has then set memRT to null
        // and the handle to -1, and this second call finds nothing to do.
        RT_Stop(&memRT, &handle_);
        XeloSystemCtrl_Stop(&sys_, &sysHandle_);
        free(MODEL_NAME);
        MODEL_NAME = nullptr;
        unsetenv("WATCHDOG");
        unsetenv("QNXNTO_XELORT_ROOT");
    }

    SystemControlMemory* sys_ = nullptr;
    int sysHandle_ = -1;
    std::string sysName_;
    // Filled by RT_Init and set back to -1 by RT_Stop. The mapped address itself is in the global
    // memRT, so a case can have one real-time memory at a time.
    int handle_ = -1;
};

// ---- The memory ----

using RtShMemLayout = RtFixture;

TEST_F(RtShMemLayout, AnIndependentReaderFindsEveryFieldAtItsOffset) {
    // A running watchdog would write its own pid into the memory and clear the heartbeat,
    // overwriting values that this case stores. The reader also expects watchdogOn to be 0.
    setenv("WATCHDOG", "OFF", 1);
    const std::string name = MemName("layout");
    ASSERT_EQ(0, RT_Init(name.c_str(), &memRT, &handle_));
    ASSERT_NE(nullptr, memRT);
    ASSERT_GT(handle_, 0);
    EXPECT_EQ(LogicalNodes.node[0], 1);

    // Distinct values in every field; the reader must find each at its place.
    RtShMem* m = memRT;
    for (int n = 0; n < XELO_MAX_NODES; n++) {
        RtNode* pair[2] = {&m->nodeRecv[n], &m->nodeSend[n]};
        for (int d = 0; d < 2; d++) {
            RtNode* r = pair[d];
            // Each record gets its own range of numbers: node 3 has base 1060 for receive and 2060
            // for send, and its fields take base + 1 to base + 14. Bases are 20 apart, so two
            // records share no value and a field read from the wrong place shows. The values also
            // fit the 16-bit fields.
            const uint32_t b = uint32_t(1000 * (d + 1) + 20 * n);
            r->inUse = b + 1;
            r->sentBeforeAnyRecv = b + 2;
            r->sendOrder = b + 3;
            r->statusSend = b + 4;
            r->statusRecv = b + 5;
            r->rtConn.peer = uint16_t(b + 6);
            r->rtConn.dataDescr = b + 7;
            r->rtConn.context = b + 8;
            r->rtConn.xferArg1 = b + 9;
            r->rtConn.xferArg2 = b + 10;
            r->rtConn.xferFunc = b + 11;
            r->rtConn.commType = uint16_t(b + 12);
            r->rtConn.decimation = uint16_t(b + 13);
            r->rtConn.stepCount = uint16_t(b + 14);
            // Half a unit is exact in binary floating point, so the reader prints the period as
            // the base followed by ".5" without rounding.
            r->rtConn.period = b + 0.5;
        }
    }
    m->nbDeferredSends = 2;
    m->deferredSends[0] = 7;
    m->deferredSends[1] = 9;
    m->ioRealTime = 3;
    m->currentStep = 0.125;
    m->stepCounter = 42.0;
    m->recvXferLists = 31;
    m->statusXferLists = 32;
    // Each row starts with its count, followed by the entries and zero padding. The rows stand in
    // the same order as the slots below: {2, 5, 6, 0} is the status send list with nodes 5 and 6,
    // which the reader prints as "2:5,6".
    const int32_t lists[][4] = {{3, 2, 3, 4}, {2, 5, 6, 0}, {1, 7, 0, 0}, {1, 1, 0, 0}, {3, 8, 9, 10}, {2, 11, 12, 0}};
    int32_t* slots[] = {m->dataSendList, m->statusSendList, m->slaveList, m->masterList, m->statusPeerList, m->forwardList};
    // The bound is inclusive because element 0 is the count itself. A count of 2 copies three
    // numbers and leaves the padding out.
    for (int i = 0; i < 6; i++)
        for (int k = 0; k <= lists[i][0]; k++) slots[i][k] = lists[i][k];
    m->nbSendLinks = 4;
    m->nbRecvLinks = 5;
    m->stopWord = 6;
    m->heartbeat = 1;
    m->watchdogPid = 4321;
    // All eight bytes of the semaphore differ, so the byte order shows too. 0x11223344 followed by
    // 0x55667788 lies in little-endian memory as 44 33 22 11 88 77 66 55, the string expected for
    // startSemaphore.
    m->watchdogSem.value = 0x11223344;
    m->watchdogSem.waiters = 0x55667788;
    m->ioSync = 8;
    m->externalSync = 9;
    m->rateFactor = 10;
    m->defaultCommType = 5;
    m->ready = 1;

    // The reader is given the name alone and decodes the memory in its own process, so it has to
    // run while the name still exists, before RT_Stop. Its error output goes into the same pipe.
    FILE* p = popen(("python3 " + ReaderScript() + " " + name + " 2>&1").c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::map<std::string, std::string> f;
    char line[2048];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        // The split is at the first '=', so a value such as the working directory may contain
        // further ones. Lines without '=' are skipped.
        const size_t eq = s.find('=');
        if (eq != std::string::npos) f[s.substr(0, eq)] = s.substr(eq + 1);
    }
    // pclose waits for the reader and returns its exit status. A reader that failed ends the case
    // here, before half-read values are compared.
    ASSERT_EQ(0, pclose(p));

    char cwd[1024];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    const std::map<std::string, std::string> want = {
        {"size", "7528"},           {"exchangePending", "1"},     {"deferred", "2:7,9"},
        {"ioRealTime", "3"},        {"word2864", "24"},           {"currentStep", "0.125"},
        {"stepCounter", "42.0"},    {"recvXferLists", "31"},      {"statusXferLists", "32"},
        {"dataSendList", "3:2,3,4"}, {"statusSendList", "2:5,6"}, {"slaveList", "1:7"},
        {"masterList", "1:1"},      {"statusPeerList", "3:8,9,10"}, {"forwardList", "2:11,12"},
        {"nbSendLinks", "4"},       {"nbRecvLinks", "5"},         {"stopWord", "6"},
        {"heartbeat", "1"},         {"watchdogOn", "0"},          {"watchdogPid", "4321"},
        {"startSemaphore", "4433221188776655"}, {"ioSync", "8"},  {"externalSync", "9"},
        {"rateFactor", "10"},       {"unusedZero", "1"},          {"defaultCommType", "5"},
        {"ready", "1"},             {"workingDirectory", cwd},
    };
    // operator[] gives an empty string for a key the reader did not print, so a missing field
    // fails as a mismatch under its name.
    for (const auto& [k, v] : want) EXPECT_EQ(v, f[k]) << k;
    // The names must keep the order in which the values were stored above, since name i is
    // expected to hold base + 1 + i. commType is at index 11 and so holds base + 12.
    const char* fields[] = {"inUse",   "sentBeforeAnyRecv", "sendOrder", "statusSend", "statusRecv",
                            "peer",    "dataDescr",         "context",   "arg0",       "arg1",
                            "xferFunc", "commType",         "decimation", "stepCounter"};
    for (int n = 0; n < XELO_MAX_NODES; n++) {
        for (int d = 0; d < 2; d++) {
            const std::string prefix = (d == 0 ? "recv" : "send") + std::to_string(n) + ".";
            const uint32_t b = uint32_t(1000 * (d + 1) + 20 * n);
            for (int i = 0; i < 14; i++) EXPECT_EQ(std::to_string(b + 1 + i), f[prefix + fields[i]]) << prefix + fields[i];
            EXPECT_EQ(std::to_string(b) + ".5", f[prefix + "period"]) << prefix;
        }
    }

    // The step counter is read and written where XeloActualStep points.
    RtF64* step = &m->stepCounter;
    *step += 1.0;
    EXPECT_EQ(43.0, double(m->stepCounter));

    RT_Stop(&memRT, &handle_);
    EXPECT_EQ(nullptr, memRT);
    EXPECT_EQ(-1, handle_);
    EXPECT_FALSE(ShmExists(name)) << "the name is removed";
}

TEST_F(RtShMemLayout, AMemoryThatCannotBeMadeSetsErrorStatus1) {
    setenv("WATCHDOG", "OFF", 1);
    // The name has inner slashes and no such directory exists, so the memory cannot be created.
    // RT_Init then returns 1, leaves the pointer null, records itself as the source of the error
    // and starts no watchdog.
    EXPECT_EQ(1, RT_Init("no/such/dir", &memRT, &handle_));
    EXPECT_EQ(nullptr, memRT);
    EXPECT_EQ(1, XeloErrorStatus.load());
    EXPECT_STREQ("RT_Init", XeloSourceError);
    EXPECT_EQ(1, CountMessages("RT_Init: Cannot create shared memory RT"));
    EXPECT_EQ(0, XeloWatchdogPid());
    RT_Stop(&memRT, &handle_);  // nothing to remove
}

// ---- The watchdog program ----

using Watchdog = RtFixture;

TEST_F(Watchdog, DelayFromTheEnvironment) {
    // Without this root RT_Init would look for the program under the default installation
    // directory. The object must outlive every RT_Init in the loop.
    InstallRoot root;
    setenv("QNXNTO_XELORT_ROOT", root.dir.path.c_str(), 1);
    // The table shows that the words are matched with their case: "ON" is accepted silently, while
    // "on" is treated like "abc", with a warning and the default of 5000. Zero and negative
    // numbers also fall back to the default. "OFF" stands last, because its check for children
    // needs every earlier watchdog to have been reaped.
    struct Case {
        const char* value;   // WATCHDOG, null for unset
        const char* delay;   // the delay argument; null: no watchdog
        bool warning;        // "Invalid WATCH_DOG delay..."
    } cases[] = {
        {nullptr, "5000", false}, {"ON", "5000", false}, {"on", "5000", true}, {"2000", "2000", false},
        {"0", "5000", true},      {"abc", "5000", true}, {"-5", "5000", true}, {"OFF", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        SetEnv("WATCHDOG", c.value);
        // Messages pile up over the whole loop, so each round counts them before RT_Init and
        // compares the difference.
        const int warnings = CountMessages("Invalid WATCH_DOG delay. Setting to default value: 5000 ms.");
        const int disabled = CountMessages("WATCHDOG disabled.");
        const std::string name = MemName("delay");
        ASSERT_EQ(0, RT_Init(name.c_str(), &memRT, &handle_));
        EXPECT_EQ(warnings + (c.warning ? 1 : 0),
                  CountMessages("Invalid WATCH_DOG delay. Setting to default value: 5000 ms."));
        if (c.delay) {
            const pid_t pid = WaitWatchdogPid(memRT);
            ASSERT_GT(pid, 0);
            EXPECT_EQ(pid, XeloWatchdogPid());
            EXPECT_EQ(1u, uint32_t(memRT->watchdogOn));
            const std::vector<std::string> args = CommandLine(pid);
            // The watchdog gets exactly two arguments after its program path: the name of the
            // memory to map and the delay in milliseconds as text.
            ASSERT_EQ(3u, args.size());
            EXPECT_EQ(name, args[1]);
            EXPECT_EQ(c.delay, args[2]);
            RT_Stop(&memRT, &handle_);
            // RT_Stop signals the watchdog but leaves the reaping to the parent. Waiting here
            // collects the status, which must be a normal exit with 0, and leaves no child behind
            // for the next round.
            const int st = WaitExit(pid, 20s);
            ASSERT_GE(st, 0) << "stopped by SIGINT";
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        } else {
            EXPECT_EQ(disabled + 1, CountMessages("WATCHDOG disabled."));
            EXPECT_EQ(0u, uint32_t(memRT->watchdogOn));
            EXPECT_EQ(0, XeloWatchdogPid());
            EXPECT_EQ(-1, XeloWatchdogPostStart());
            std::this_thread::sleep_for(50ms);
            // With WNOHANG, 0 would mean that a child is still running and a pid that one has
            // ended. -1 means that this process has no children at all.
            EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << "no child was started";
            RT_Stop(&memRT, &handle_);
        }
    }
}

TEST_F(Watchdog, ProgramPathFromTheInstallationRoot) {
    struct Case {
        const char* root;  // QNXNTO_XELORT_ROOT, null for unset
        const char* path;
    } cases[] = {
        {nullptr, "/usr/xelort/common/bin/watchdog"},
        {"/opt/x", "/opt/x/common/bin/watchdog"},
        {"/opt/x/", "/opt/x/common/bin/watchdog"},
        {"", "watchdog"},
    };
    for (const Case& c : cases) {
        // A separator is added only where the root lacks one, so "/opt/x" and "/opt/x/" give the
        // same path. The empty root gets none, otherwise the result would be "/watchdog".
        SetEnv("QNXNTO_XELORT_ROOT", c.root);
        char path[256];
        ASSERT_EQ(0, XeloWatchdogPath(path, sizeof path));
        EXPECT_STREQ(c.path, path);
    }
    // 5000 characters do not fit the 4096-byte buffer below. The result is then -1 with an empty
    // string, so no caller can run a path that was cut off.
    std::string longRoot(5000, 'a');
    setenv("QNXNTO_XELORT_ROOT", longRoot.c_str(), 1);
    char path[4096];
    EXPECT_EQ(-1, XeloWatchdogPath(path, sizeof path));
    EXPECT_STREQ("", path);

    // Started for real: a root without its final "/", and an empty root,
    // which runs "watchdog" of the working directory.
    InstallRoot root;
    setenv("WATCHDOG", "2000", 1);
    setenv("QNXNTO_XELORT_ROOT", root.dir.path.c_str(), 1);
    std::string name = MemName("path");
    ASSERT_EQ(0, RT_Init(name.c_str(), &memRT, &handle_));
    pid_t pid = WaitWatchdogPid(memRT);
    ASSERT_GT(pid, 0);
    // The program is started with its full path as argument 0, so the command line shows which
    // root was used.
    EXPECT_EQ(root.dir.path + "/common/bin/watchdog", CommandLine(pid)[0]);
    RT_Stop(&memRT, &handle_);
    EXPECT_GE(WaitExit(pid, 20s), 0);

    char cwd[1024];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // The path from an empty root is relative, so the program is found only if the working
    // directory is the one that holds it when RT_Init starts it.
    ASSERT_EQ(0, chdir((root.dir.path + "/common/bin").c_str()));
    setenv("QNXNTO_XELORT_ROOT", "", 1);
    ASSERT_EQ(0, RT_Init(name.c_str(), &memRT, &handle_));
    // Changing back straight after the start does not affect the child, which has its own working
    // directory. The memory keeps the directory that was current during RT_Init, as the comparison
    // below checks.
    ASSERT_EQ(0, chdir(cwd));
    pid = WaitWatchdogPid(memRT);
    ASSERT_GT(pid, 0);
    EXPECT_EQ("watchdog", CommandLine(pid)[0]);
    EXPECT_EQ(root.dir.path + "/common/bin", std::string(memRT->workingDirectory));
    RT_Stop(&memRT, &handle_);
    EXPECT_GE(WaitExit(pid, 20s), 0);

    // Too long a root: nothing is started.
    setenv("QNXNTO_XELORT_ROOT", longRoot.c_str(), 1);
    // RT_Init still returns 0: a path that is too long costs the watchdog and a message, but the
    // memory is made and usable.
    ASSERT_EQ(0, RT_Init(name.c_str(), &memRT, &handle_));
    EXPECT_EQ(1, CountMessages("RT_Init: watchdog path from QNXNTO_XELORT_ROOT is too long"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
}

// Written by a signal handler, so it has the one type that C guarantees for that. It is global
// because the handler is a lambda without captures and cannot reach a local.
volatile sig_atomic_t gTestGotSigint = 0;

TEST_F(Watchdog, PidPriorityAndStopUseTheSpawnedProcessOnly) {
    InstallRoot root;
    setenv("QNXNTO_XELORT_ROOT", root.dir.path.c_str(), 1);
    setenv("WATCHDOG", "2000", 1);
    const std::string name = MemName("pid");
    ASSERT_EQ(0, RT_Init(name.c_str(), &memRT, &handle_));
    const pid_t pid = WaitWatchdogPid(memRT);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(pid, XeloWatchdogPid());
    EXPECT_EQ(0u, uint32_t(memRT->stopWord));

    // priority 40, round-robin, for the checked pid
    if (XeloWatchdogSetPriority(40) == 0) {
        struct sched_param sp;
        ASSERT_EQ(0, sched_getparam(pid, &sp));
        EXPECT_EQ(40, sp.sched_priority);
        EXPECT_EQ(SCHED_RR, sched_getscheduler(pid));
    } else {
        EXPECT_EQ(EPERM, errno) << "only a refusal may fail";
    }

    // Another pid in the memory is not believed, and never signalled: here
    // it names this test process.
    struct sigaction sa, old;
    // The handler is installed before the memory is made to name this process. With the default
    // action a misdirected SIGINT would end the whole test program instead of failing one check.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) { gTestGotSigint = 1; };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old);
    // This process's own pid is used because it is alive: a check that merely asked whether the
    // process exists would accept it. It is turned down only by comparison with the pid that was
    // spawned.
    memRT->watchdogPid = int32_t(getpid());
    EXPECT_EQ(0, XeloWatchdogPid());
    EXPECT_EQ(-1, XeloWatchdogSetPriority(40));
    EXPECT_EQ(ESRCH, errno);

    // The memory still holds the wrong pid here. RT_Stop must reach the real watchdog through the
    // pid kept from the start, which the exit status below confirms.
    RT_Stop(&memRT, &handle_);
    const int st = WaitExit(pid, 20s);
    ASSERT_GE(st, 0) << "the spawned watchdog got SIGINT";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(0, gTestGotSigint) << "the pid read from the memory was not signalled";
    sigaction(SIGINT, &old, nullptr);
    EXPECT_FALSE(ShmExists(name));
    EXPECT_EQ(0, XeloWatchdogPid());

    // A watchdog that has gone (and was reaped) is not signalled again.
    ASSERT_EQ(0, RT_Init(name.c_str(), &memRT, &handle_));
    const pid_t second = WaitWatchdogPid(memRT);
    ASSERT_GT(second, 0);
    // The test kills and reaps this watchdog itself. After that the system may give its number to
    // another process, so RT_Stop must not signal it, yet it still has to remove the memory.
    kill(second, SIGKILL);
    ASSERT_GE(WaitExit(second, 20s), 0);
    RT_Stop(&memRT, &handle_);
    EXPECT_FALSE(ShmExists(name));
}

TEST_F(Watchdog, HeartbeatAfterTheStartKeepsItAliveAndAMissedOneEndsIt) {
    InstallRoot root;
    setenv("QNXNTO_XELORT_ROOT", root.dir.path.c_str(), 1);
    setenv("WATCHDOG", "300", 1);
    const std::string name = MemName("heart");

    // Not started yet: no heartbeat is asked for.
    ASSERT_EQ(0, RT_Init(name.c_str(), &memRT, &handle_));
    pid_t pid = WaitWatchdogPid(memRT);
    ASSERT_GT(pid, 0);
    // 800 ms is more than two delays of 300 ms. A watchdog that began checking before its start
    // semaphore was posted would have found no heartbeat and ended by now.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(0, waitpid(pid, nullptr, WNOHANG)) << "waits on the start semaphore";

    // Started: a heartbeat keeps it; then none ends it (status 3). The
    // watchdog clears the heartbeat once per delay, and the test sets it
    // again as soon as it finds it clear, so that only a stall of this
    // thread longer than a whole delay could let a check find none.
    memRT->heartbeat = 1;
    ASSERT_EQ(0, XeloWatchdogPostStart());
    int checks = 0;
    // Each time the word is found at 0 the watchdog has made one check. Four checks take about 4 *
    // 300 ms = 1.2 s, and the bound of 4000 rounds of 5 ms gives at least 20 s before the loop
    // gives up.
    for (int i = 0; i < 4000 && checks < 4; i++) {
        if (memRT->heartbeat == 0) {
            memRT->heartbeat = 1;
            checks++;
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(4, checks) << "the heartbeat was checked once per delay";
    EXPECT_EQ(0, waitpid(pid, nullptr, WNOHANG)) << "alive while the heartbeat comes";
    // Nothing renews the heartbeat from here on. The next check clears the last one that was set
    // and the check after it finds none, so the exit comes within about two delays. Status 3 tells
    // this end apart from the 0 of a stop by SIGINT.
    const int st = WaitExit(pid, 20s);
    ASSERT_GE(st, 0) << "a missed heartbeat ends it";
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(3, WEXITSTATUS(st));
    RT_Stop(&memRT, &handle_);

    // Once the loop has ended (stop word) the heartbeat is not watched.
    ASSERT_EQ(0, RT_Init(name.c_str(), &memRT, &handle_));
    pid = WaitWatchdogPid(memRT);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, XeloWatchdogPostStart());
    memRT->heartbeat = 1;
    memRT->stopWord = 1;
    // 900 ms covers three delays, while the heartbeat was set just once. Without the stop word the
    // watchdog would have ended with status 3, as above.
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(0, waitpid(pid, nullptr, WNOHANG));
    RT_Stop(&memRT, &handle_);
    const int st2 = WaitExit(pid, 20s);
    ASSERT_GE(st2, 0);
    EXPECT_TRUE(WIFEXITED(st2) && WEXITSTATUS(st2) == 0);
}

TEST_F(Watchdog, ItsDeathIsSeenThroughSigchld) {
    InstallRoot root;
    setenv("QNXNTO_XELORT_ROOT", root.dir.path.c_str(), 1);
    setenv("WATCHDOG", "2000", 1);
    global_print_level = 3;
    pidChildDied.store(0);
    // The handlers must be in place before the watchdog is started, so that its death cannot come
    // before anyone listens for SIGCHLD.
    XeloInstallSignalHandlers();
    const std::string name = MemName("death");
    ASSERT_EQ(0, RT_Init(name.c_str(), &memRT, &handle_));
    const pid_t pid = WaitWatchdogPid(memRT);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(pid, XeloWatchdogPid());

    kill(pid, SIGKILL);
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The death is acted on by XeloServeSignals, called here in ordinary context again and again
    // until the stop request shows. The time limit turns a lost signal into a failed check instead
    // of an endless loop.
    while (!TestStop() && std::chrono::steady_clock::now() < end) {
        XeloServeSignals();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(1, TestStop());
    EXPECT_EQ(pid, pidChildDied.load());
    EXPECT_EQ(pid, XeloWatchdogPid()) << "still the watchdog's pid for the close report";
    EXPECT_EQ(1, CountMessages("WATCHDOG (" + std::to_string(pid) + ") is gone. Stopping!"));

    RT_Stop(&memRT, &handle_);  // reaped already: nothing is signalled
    // Handlers belong to the whole process. Left installed, the one for SIGCHLD could reap
    // children that later cases wait for themselves with WaitExit.
    const int sigs[] = {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGUSR1, SIGUSR2};
    for (int s : sigs) signal(s, SIG_DFL);
    GBLbuf.stop.store(0);
}

// ---- Links and the per-step exchange ----

// A fake transport: a send copies the link's blocks to the wire, a receive
// copies the wire into the blocks; every transfer is logged.
struct FakeLink {
    // The block list is looked up through this link at each transfer and not copied, so blocks
    // registered after Attach are included.
    RtConn* conn;
    bool send;
    int node;
    int fail;  // the result to give, 0 to transfer
    // What a send left, or what SetWire put there for a receive to find.
    std::vector<uint8_t> wire;
};
// One entry per attempted transfer in call order, such as "send 2" or "recv 3". Cases clear it
// before each step whose order or count they check.
std::vector<std::string> gXfers;

// Has the signature of a transport function. The link's context leads back to its FakeLink, and
// the other two arguments are not used. The result is 0 for success, the link's own fail value, or
// 5 when a receive finds too few bytes.
int FakeXfer(void* context, void*, void*) {
    FakeLink* f = static_cast<FakeLink*>(context);
    // Logged before the failure is returned, so a transfer that fails still counts as attempted.
    gXfers.push_back(std::string(f->send ? "send " : "recv ") + std::to_string(f->node));
    if (f->fail) return f->fail;
    const CommRtBlkList* b = CommRtBlocks(f->conn);
    // A link with no registered blocks succeeds without moving anything. The cases that care just
    // about the order of calls rely on this.
    if (!b) return 0;
    size_t off = 0;
    // A send replaces the former contents of the wire. A receive leaves them there, so one SetWire
    // can serve several receives.
    if (f->send) f->wire.clear();
    for (uint16_t i = 0; i < b->count; i++) {
        uint8_t* d = static_cast<uint8_t*>(b->blocks[i].data);
        if (f->send) {
            f->wire.insert(f->wire.end(), d, d + b->blocks[i].length);
        } else {
            // A receive needs the wire to cover every block. With an 8-byte wire and blocks of 8
            // and 4 bytes, the first is copied and the second gives 5, since 8 + 4 > 8.
            if (off + b->blocks[i].length > f->wire.size()) return 5;
            memcpy(d, f->wire.data() + off, b->blocks[i].length);
        }
        off += b->blocks[i].length;
    }
    return 0;
}

// Puts a status word on the wire as the peer's send would have left it, replacing what was there.
void SetWire(FakeLink* f, const SubsysStatus& s) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&s);
    f->wire.assign(p, p + sizeof s);
}

// The extra value is a marker in a word of the status that the command does not use, so a case can
// tell whose status arrived and whether all of it was carried.
SubsysStatus StatusWord(uint32_t command, uint32_t extra) {
    SubsysStatus s{};
    XeloStatusSetCommand(&s, command);
    s.word[5] = extra;
    return s;
}

// Sorts the registered links into their lists with a kind that no transport
// serves (3), without the controller's exchanges: the fakes carry them.
int SortLinks(RtShMem* m) {
    // Links that have blocks but no kind are given kind 3 in the memory. A kind that a case has
    // set itself is kept.
    for (int n = 0; n < XELO_MAX_NODES; n++)
        for (RtConn* c : {&m->nodeRecv[n].rtConn, &m->nodeSend[n].rtConn})
            if (CommRtBlocks(c) && c->commType == 0) c->commType = 3;
    // Auto-run mode is what lets CommRtInit work without a controller. The former value is put
    // back before returning, whether or not the sorting succeeded, because the mode is global.
    const uint8_t autoRun = XeloAutoRunMode;
    XeloAutoRunMode = 1;
    const int rc = CommRtInit(3, nullptr);
    XeloAutoRunMode = autoRun;
    return rc;
}

class Link : public RtFixture {
protected:
    void SetUp() override {
        RtFixture::SetUp();
        setenv("WATCHDOG", "OFF", 1);
        // Comes after the base fixture's SetUp, which provides the node map and the message
        // memory, and before any case touches memRT, where all link records live.
        ASSERT_EQ(0, RT_Init(MemName("link").c_str(), &memRT, &handle_));
        memset(StatusLocal.word, 0, sizeof StatusLocal);
        memset(StatusRequest.word, 0, sizeof StatusRequest);
        memset(RecvStatus, 0, sizeof RecvStatus);
        for (int32_t& p : previousState) p = 2;
        XeloStatusSetCommand(&StatusLocal, XELO_CMD_PAUSE);
        XeloSwitchState = XELO_STATE_PAUSED;
        ButtonCommand = 0;
        XeloStatusDecimation = 1;
        XeloUpdateSkipCount = 0;
        sendStateFirst = 0;
        NeedSendStatus = 0;
        TrigIOAtReception = 0;
        // Agrees with the three nodes of the fixture's node map. Cases for a lone master or for a
        // pair set their own count.
        nbSubSys = 3;
        gXfers.clear();
        // Growing the vector would move its elements and leave the contexts stored in the links
        // pointing at freed memory. A case may therefore attach at most 64 fakes.
        fakes_.reserve(64);  // the links keep pointers into it
    }

    // Gives conn a fake transport.
    FakeLink* Attach(RtConn* conn, bool send, int node) {
        // The link record holds numeric handles and not raw pointers, so both the function and its
        // context are registered to get one. The returned pointer lets a case set the wire or a
        // failure later, and it stays valid as long as the vector does not grow past its reserve.
        fakes_.push_back(FakeLink{conn, send, node, 0, {}});
        conn->xferFunc = CommRtFunctionHandle(FakeXfer);
        conn->context = CommRtPointerHandle(&fakes_.back());
        return &fakes_.back();
    }
    void TearDown() override {
        // The context handles can be read just as long as the memory is mapped, so they are
        // released before the base TearDown removes it. When SetUp failed, memRT is null and the
        // loop does not run.
        for (int n = 0; memRT && n < XELO_MAX_NODES; n++) {
            CommRtPointerRelease(memRT->nodeRecv[n].rtConn.context);
            CommRtPointerRelease(memRT->nodeSend[n].rtConn.context);
        }
        RtFixture::TearDown();
    }

    // The status links of a master or of a slave talking to the master.
    void StatusSend(int node, SubsysStatus* block) {
        // The block and the list are locals that end with this call, while the link transfers
        // later: registration takes over their contents. The memory that block points at is used
        // in place and must outlive the link.
        CommRtBlock b{block, sizeof(SubsysStatus)};
        CommRtBlkList l{1, sizeof(SubsysStatus), &b};
        ASSERT_EQ(0, CommRtSendInit(&memRT->nodeSend[node].rtConn, node, &l));
        // These flags are set by hand because the helper registers directly with CommRt and
        // bypasses XeloSendRtInit.
        memRT->nodeSend[node].inUse = 1;
        memRT->nodeSend[node].statusSend = 1;
    }
    void StatusRecv(int node, SubsysStatus* block) {
        CommRtBlock b{block, sizeof(SubsysStatus)};
        CommRtBlkList l{1, sizeof(SubsysStatus), &b};
        ASSERT_EQ(0, CommRtRecvInit(&memRT->nodeRecv[node].rtConn, node, &l));
        memRT->nodeRecv[node].inUse = 1;
        // This flag is what puts the link into the status lists as well as the full receive lists
        // when XeloInitMultiRecvLists runs.
        memRT->nodeRecv[node].statusRecv = 1;
    }

    std::vector<FakeLink> fakes_;
};

TEST_F(Link, RegistrationChecksTheNodeAndTheSendOrder) {
    // Node 2 is 'ss_one' in the fixture's map. That is the name the deadlock messages below give
    // to the sender.
    XeloLogicalNode = 2;
    XeloMaster = 0;
    uint8_t data[64];
    CommRtBlock blk{data, 8};
    CommRtBlkList list{1, 8, &blk};

    EXPECT_EQ(22, XeloRecvRtInit(memRT, 23, 0.1, &list));
    EXPECT_EQ(22, XeloRecvRtInit(memRT, -1, 0.1, &list));
    EXPECT_EQ(22, XeloSendRtInit(memRT, 23, 1, 0.1, &list));
    // Once from the receive and once from the send registration. 23 is just past the last valid
    // node, and -1 just before the first.
    EXPECT_EQ(2, CountMessages("Invalid logical node (23)"));
    EXPECT_EQ(1, CountMessages("Invalid logical node (-1)"));
    // A refused node leaves both counters untouched.
    EXPECT_EQ(0u, memRT->nbRecvLinks + memRT->nbSendLinks);

    // a send before any receive
    ASSERT_EQ(0, XeloSendRtInit(memRT, 3, 1, 0.1, &list));
    RtNode* s3 = &memRT->nodeSend[3];
    EXPECT_EQ(1u, s3->inUse);
    EXPECT_EQ(1u, s3->sentBeforeAnyRecv);
    EXPECT_EQ(1u, s3->sendOrder);
    EXPECT_EQ(3, s3->rtConn.peer);
    EXPECT_EQ(0.1, double(s3->rtConn.period));
    // a receive
    ASSERT_EQ(0, XeloRecvRtInit(memRT, 1, 0.2, &list));
    EXPECT_EQ(1u, memRT->nodeRecv[1].inUse);
    EXPECT_EQ(1, memRT->nodeRecv[1].rtConn.peer);
    EXPECT_EQ(1u, memRT->nbRecvLinks);

    // after a receive: to another slave only a warning, also with no name
    CommRtBlock more{data + 8, 8};
    CommRtBlkList moreList{1, 8, &more};
    EXPECT_EQ(0, XeloSendRtInit(memRT, 3, 1, 0.1, &moreList));
    EXPECT_EQ(1, CountMessages("Risk of Deadlock.\n          'ss_one' must currently wait for data from another "
                               "subsystem before\n          it can send data to subsystem 'ss_two'."));
    // The order number goes up with each registration of the same destination, here from 1 to 2.
    EXPECT_EQ(2u, s3->sendOrder);
    EXPECT_EQ(1u, s3->sentBeforeAnyRecv) << "kept from the first registration";
    const CommRtBlkList* b = CommRtBlocks(&s3->rtConn);
    ASSERT_NE(nullptr, b);
    // The second block starts at data + 8, exactly where the first one ends, so the two 8-byte
    // blocks become one of 16 bytes.
    EXPECT_EQ(1, b->count) << "adjacent blocks are one";
    EXPECT_EQ(16u, b->total);
    // Node 5 is in range but not in the three-node map. The send is registered all the same, and
    // the message uses 'unknow' for the missing name.
    EXPECT_EQ(0, XeloSendRtInit(memRT, 5, 1, 0.1, &list));
    EXPECT_EQ(1, CountMessages("have 'ss_one' send data to 'unknow' before receiving"));
    EXPECT_EQ(0u, memRT->nodeSend[5].sentBeforeAnyRecv);

    // to the master: refused with error status 42 when checked
    EXPECT_EQ(0, XeloSendRtInit(memRT, 1, 0, 0.1, &list));
    // The third argument turns the order check on. With 0 even a late send to the master is
    // accepted and sets no error status, while the next call passes 1 and is refused.
    EXPECT_EQ(0, XeloErrorStatus.load());
    EXPECT_EQ(1, XeloSendRtInit(memRT, 1, 1, 0.1, &list));
    EXPECT_EQ(42, XeloErrorStatus.load());
    EXPECT_STREQ("XeloSendRtInit", XeloSourceError);
    EXPECT_EQ(1, CountMessages("'ss_one' must send data to the Master before receiving its input.\n          "
                               "'ss_one' must currently wait for data from another subsystem before it can send "
                               "data to 'sm_master'."));

    // The first element is the count. The five sends were to 3, 3, 5, 1 and 1, so a repeated
    // destination is listed again, and the refused send to the master is in the list as well.
    EXPECT_EQ(std::vector<int32_t>({5, 3, 3, 5, 1, 1}),
              std::vector<int32_t>(memRT->dataSendList, memRT->dataSendList + 6))
        << "the data send list has every registration";
    EXPECT_EQ(5u, memRT->nbSendLinks);
}

TEST_F(Link, BlockListsAndKindLists) {
    uint8_t a[32], other[8];
    RtConn conn{};
    CommRtBlock first{a, 8};
    CommRtBlkList l1{1, 8, &first};
    // The first of these blocks continues where l1 ended and the second lies elsewhere. Three
    // registered blocks thus become two: 8 + 8 = 16 bytes at a, and 4 bytes at other, 20 in total.
    CommRtBlock second[2] = {{a + 8, 8}, {other, 4}};
    CommRtBlkList l2{2, 12, second};
    // Values other than zero, so that the checks below can see registration reset the pacing.
    conn.decimation = 7;
    conn.stepCount = 3;
    ASSERT_EQ(0, CommRtRecvInit(&conn, 4, &l1));
    ASSERT_EQ(0, CommRtRecvInit(&conn, 4, &l2));
    EXPECT_EQ(0, conn.decimation);
    EXPECT_EQ(0, conn.stepCount);
    const CommRtBlkList* b = CommRtBlocks(&conn);
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(2, b->count);
    EXPECT_EQ(a, b->blocks[0].data);
    EXPECT_EQ(16u, b->blocks[0].length);
    EXPECT_EQ(other, b->blocks[1].data);
    EXPECT_EQ(4u, b->blocks[1].length);
    EXPECT_EQ(20u, b->total);
    EXPECT_EQ(22, CommRtRecvInit(nullptr, 1, &l1));

    RtConn udp{};
    udp.commType = 9;
    ASSERT_EQ(0, CommRtSendInit(&udp, 2, &l1));
    XeloAutoRunMode = 1;  // no controller here
    ASSERT_EQ(0, CommRtInit(3, nullptr));
    XeloAutoRunMode = 0;
    EXPECT_EQ(3, conn.commType) << "a link without a kind takes the default";
    EXPECT_EQ(9, udp.commType);
    // The first argument of CommRtKindList selects the direction, 0 for receive and 1 for send.
    // The second is the kind, and a kind without links gives null.
    const XferList* r = CommRtKindList(0, 3);
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(1, r->numXfers) << "the link is listed once";
    EXPECT_EQ(&conn, r->xfers[0]);
    EXPECT_EQ(20u, r->total);
    EXPECT_EQ(&udp, CommRtKindList(1, 9)->xfers[0]);
    EXPECT_EQ(nullptr, CommRtKindList(0, 10));
    EXPECT_EQ(5, CommRtXfer(&conn)) << "no transport gave it a function";
    // Closed here and not left to TearDown, because conn and udp are locals of this case and the
    // lists point at them.
    CommRtClose();
    EXPECT_EQ(nullptr, CommRtBlocks(&conn)) << "freed at close";
}

TEST_F(Link, ReceiveListsByKindInNodeOrder) {
    uint8_t data[64];
    CommRtBlock blk{data, 8};
    CommRtBlkList list{1, 8, &blk};
    // The nodes are registered from 3 down to 1, so the ascending order found below must come from
    // the list building.
    ASSERT_EQ(0, XeloRecvRtInit(memRT, 3, 0.1, &list));
    ASSERT_EQ(0, XeloRecvRtInit(memRT, 2, 0.1, &list));
    ASSERT_EQ(0, XeloRecvRtInit(memRT, 1, 0.1, &list));
    StatusRecv(3, &RecvStatus[3]);
    StatusRecv(1, &RecvStatus[1]);
    memRT->nodeRecv[1].rtConn.commType = COMMRT_TYPE_UDP;
    memRT->nodeRecv[2].rtConn.commType = COMMRT_TYPE_SHMEM;
    memRT->nodeRecv[3].rtConn.commType = COMMRT_TYPE_UDP;
    ASSERT_EQ(0, XeloInitMultiRecvLists(memRT));

    const XferLists* all = static_cast<const XferLists*>(CommRtPointer(memRT->recvXferLists));
    ASSERT_NE(nullptr, all);
    ASSERT_EQ(2, all->count);
    EXPECT_EQ(1, all->lists[0]->numXfers);
    EXPECT_EQ(&memRT->nodeRecv[2].rtConn, all->lists[0]->xfers[0]) << "kind 4 first";
    ASSERT_EQ(2, all->lists[1]->numXfers);
    EXPECT_EQ(&memRT->nodeRecv[1].rtConn, all->lists[1]->xfers[0]) << "then kind 5 in node order";
    EXPECT_EQ(&memRT->nodeRecv[3].rtConn, all->lists[1]->xfers[1]);
    // Links 1 and 3 each carry an 8-byte data block and a 24-byte status block, so the list's
    // total is 2 * (8 + 24) = 64.
    EXPECT_EQ(64u, all->lists[1]->total);
    const XferLists* status = static_cast<const XferLists*>(CommRtPointer(memRT->statusXferLists));
    ASSERT_NE(nullptr, status);
    ASSERT_EQ(1, status->count);
    // Link 2 was registered for data alone, so the status lists have the single UDP list with
    // links 1 and 3.
    EXPECT_EQ(2, status->lists[0]->numXfers);

    // A receive link without a kind.
    memRT->nodeRecv[2].rtConn.commType = 0;
    EXPECT_EQ(22, XeloInitMultiRecvLists(memRT));
    EXPECT_EQ(all, CommRtPointer(memRT->recvXferLists)) << "the lists built before stay";
}

TEST_F(Link, MasterSendsAndMergesTheSlavesStatus) {
    XeloLogicalNode = 1;
    XeloMaster = 1;
    // Both send links use the same StatusRequest block, so one change of that word reaches every
    // slave, while each receive link has its own RecvStatus entry to be merged from.
    for (int s : {2, 3}) {
        XeloRtListAdd(memRT->statusSendList, s);
        XeloRtListAdd(memRT->statusPeerList, s);
        XeloRtListAdd(memRT->slaveList, s);
        StatusSend(s, &StatusRequest);
        StatusRecv(s, &RecvStatus[s]);
    }
    XeloRtListAdd(memRT->masterList, 1);
    ASSERT_EQ(0, SortLinks(memRT));
    FakeLink* out2 = Attach(&memRT->nodeSend[2].rtConn, true, 2);
    FakeLink* out3 = Attach(&memRT->nodeSend[3].rtConn, true, 3);
    FakeLink* in2 = Attach(&memRT->nodeRecv[2].rtConn, false, 2);
    FakeLink* in3 = Attach(&memRT->nodeRecv[3].rtConn, false, 3);
    ASSERT_EQ(0, XeloInitMultiRecvLists(memRT));

    // the status word goes out on both links
    StatusRequest = StatusWord(XELO_CMD_PAUSE, 0xABCD);
    XeloSendStatus(memRT, memRT->statusSendList);
    EXPECT_EQ(std::vector<std::string>({"send 2", "send 3"}), gXfers);
    for (FakeLink* f : {out2, out3}) {
        ASSERT_EQ(24u, f->wire.size());
        EXPECT_EQ(0, memcmp(f->wire.data(), &StatusRequest, 24));
    }

    // the slaves' words come in and are merged: slave 3 stops on error
    SetWire(in2, StatusWord(XELO_CMD_PAUSE, 0x1111));
    SetWire(in3, StatusWord(XELO_CMD_STOP_ON_ERROR, 0x3333));
    gXfers.clear();
    // The second argument 0 asks for the full receive. 1 would take the status links alone.
    XeloMultiReceive(memRT, 0);
    EXPECT_EQ(std::vector<std::string>({"recv 2", "recv 3"}), gXfers);
    EXPECT_EQ(0x1111u, RecvStatus[2].word[5]);
    EXPECT_EQ(0x3333u, RecvStatus[3].word[5]);
    // One slave's stop on error outweighs the pause that the other one reports, and moves the
    // master from paused to stopping within the same call.
    EXPECT_EQ(XELO_CMD_STOP_ON_ERROR, XeloStatusCommand(&StatusLocal));
    EXPECT_EQ(XELO_STATE_STOPPING, XeloExecState.load());
}

TEST_F(Link, StatusMergePacingAndFailures) {
    XeloLogicalNode = 1;
    XeloMaster = 1;
    XeloRtListAdd(memRT->statusSendList, 2);
    XeloRtListAdd(memRT->slaveList, 2);
    XeloRtListAdd(memRT->masterList, 1);
    StatusSend(2, &StatusRequest);
    StatusRecv(2, &RecvStatus[2]);
    ASSERT_EQ(0, SortLinks(memRT));
    FakeLink* out = Attach(&memRT->nodeSend[2].rtConn, true, 2);
    FakeLink* in = Attach(&memRT->nodeRecv[2].rtConn, false, 2);
    ASSERT_EQ(0, XeloInitMultiRecvLists(memRT));

    // While running the merge waits for the status period.
    XeloStatusSetCommand(&StatusLocal, XELO_CMD_RUN);
    XeloExecState.store(XELO_STATE_RUNNING);
    // The merge is due once the skip count has passed the decimation. At 3 against 3 the word is
    // received but left unmerged. At 4 against 3 it is merged, and the count starts again at 1.
    XeloStatusDecimation = 3;
    XeloUpdateSkipCount = 3;
    SetWire(in, StatusWord(XELO_CMD_MODEL_STOP, 0));
    XeloMultiReceive(memRT, 0);
    EXPECT_EQ(XELO_STATE_RUNNING, XeloExecState.load()) << "not merged yet";
    EXPECT_EQ(XELO_CMD_MODEL_STOP, XeloStatusCommand(&RecvStatus[2])) << "but received";
    XeloUpdateSkipCount = 4;
    XeloMultiReceive(memRT, 0);
    EXPECT_EQ(1, XeloUpdateSkipCount);
    EXPECT_EQ(XELO_STATE_MODEL_STOP, XeloExecState.load());

    // Status sends follow the link's decimation outside the pause.
    XeloExecState.store(XELO_STATE_RUNNING);
    XeloSwitchState = XELO_STATE_RUNNING;
    memRT->nodeSend[2].rtConn.decimation = 2;
    gXfers.clear();
    // With a decimation of 2, four calls make two transfers.
    for (int i = 0; i < 4; i++) XeloSendStatus(memRT, memRT->statusSendList);
    EXPECT_EQ(2u, gXfers.size());
    // The pause is taken from XeloSwitchState here. XeloExecState still says running, yet the
    // decimation no longer applies.
    XeloSwitchState = XELO_STATE_PAUSED;
    gXfers.clear();
    for (int i = 0; i < 3; i++) XeloSendStatus(memRT, memRT->statusSendList);
    EXPECT_EQ(3u, gXfers.size()) << "every call while paused";

    // A failed status send: error status 13, not while resetting.
    out->fail = 5;
    XeloExecState.store(XELO_STATE_RESET);
    XeloSendStatus(memRT, memRT->statusSendList);
    EXPECT_EQ(0, XeloErrorStatus.load());
    XeloExecState.store(XELO_STATE_PAUSED);
    XeloSendStatus(memRT, memRT->statusSendList);
    EXPECT_EQ(1, CountMessages("XeloSendStatus: Cannot send status to logical node 2 (rc=5)"));
    EXPECT_EQ(13, XeloErrorStatus.load());
    EXPECT_STREQ("XeloSendStatus", XeloSourceError);
    // a set error status asks the peers to stop in the next word sent
    out->fail = 0;
    XeloSendStatus(memRT, memRT->statusSendList);
    EXPECT_EQ(XELO_CMD_STOP_ON_ERROR, XeloStatusCommand(&StatusRequest));
    EXPECT_EQ(XELO_CMD_STOP_ON_ERROR, XeloStatusCommand(reinterpret_cast<const SubsysStatus*>(out->wire.data())));

    // A failed receive on the master stops the run.
    XeloStatusSetCommand(&StatusLocal, XELO_CMD_PAUSE);
    // The failed send above left a stop in this word. Setting it back to pause makes sure that the
    // stop checked below comes from the failed receive.
    XeloStatusSetCommand(&StatusRequest, XELO_CMD_PAUSE);
    in->fail = 11;
    XeloMultiReceive(memRT, 0);
    EXPECT_EQ(XELO_CMD_STOP_ON_ERROR, XeloStatusCommand(&StatusLocal));
    EXPECT_EQ(XELO_CMD_STOP_ON_ERROR, XeloStatusCommand(&StatusRequest));
    EXPECT_EQ(XELO_STATE_STOPPING, XeloExecState.load());

    // A receive link without a valid peer: error status 17 (here the first).
    XeloErrorStatus.store(0);
    in->fail = 0;
    XeloStatusSetCommand(&StatusLocal, XELO_CMD_PAUSE);
    XeloExecState.store(XELO_STATE_PAUSED);
    uint8_t data[8];
    CommRtBlock blk{data, 8};
    CommRtBlkList list{1, 8, &blk};
    // Node 0 is accepted at registration, so a link with this peer can exist. It is the receive
    // that turns it down.
    ASSERT_EQ(0, XeloRecvRtInit(memRT, 0, 0.1, &list));
    memRT->nodeRecv[0].rtConn.commType = COMMRT_TYPE_SHMEM;
    // Eight bytes match the registered block, so the transfer itself succeeds and the peer number
    // is the one thing wrong.
    Attach(&memRT->nodeRecv[0].rtConn, false, 0)->wire.assign(8, 0);
    // The lists are a snapshot of the links, so they are built again to take in the one just
    // added.
    ASSERT_EQ(0, XeloInitMultiRecvLists(memRT));
    // The wire still holds the model-stop word from the start of the case, which would change the
    // state by itself.
    SetWire(in, StatusWord(XELO_CMD_PAUSE, 0));
    XeloMultiReceive(memRT, 0);
    EXPECT_EQ(1, CountMessages("[0] XeloMultiReceive received from sourceNode 0"));
    EXPECT_EQ(17, XeloErrorStatus.load());
    EXPECT_STREQ("XeloMultiReceive", XeloSourceError);
    EXPECT_EQ(XELO_STATE_STOPPING, XeloExecState.load());
}

TEST_F(Link, AFailedReceiveThatNothingExplainedNamesItsPeerOnce) {
    XeloLogicalNode = 1;
    XeloMaster = 1;
    // With a maximum of 4, record 6 stands for node 6 - 4 = 2. That is the number the message has
    // to give.
    logNodeMax = 4;  // record 6 is a second link with node 2
    XeloRtListAdd(memRT->masterList, 1);
    for (int r : {3, 6}) StatusRecv(r, &RecvStatus[r]);
    ASSERT_EQ(0, SortLinks(memRT));
    FakeLink* in3 = Attach(&memRT->nodeRecv[3].rtConn, false, 3);
    FakeLink* in6 = Attach(&memRT->nodeRecv[6].rtConn, false, 6);
    ASSERT_EQ(0, XeloInitMultiRecvLists(memRT));

    // The part of the line common to all peers, so the count also catches a message that names the
    // wrong node.
    const std::string said = "XeloMultiReceive: no message received from logical node ";
    struct Case {
        const char* name;
        FakeLink* failing;
        int fail;
        int32_t reported;  // the error status the transport set, or 0
        bool stop;
        int32_t state;
        const char* line;  // the one line expected, or null for none
        int32_t status;    // the error status after it
    };
    // Error status 17 and the line appear when nothing else accounts for the failure. A status
    // already set by the transport is kept as it is, and a stop or a reset under way makes the
    // failure expected, so both leave the status at 0.
    const Case cases[] = {
        {"a wait that a signal ended", in3, 22, 0, false, XELO_STATE_RUNNING,
         "[0] XeloMultiReceive: no message received from logical node 3 (result 22)", 17},
        {"the second link with node 2, after node 3's message", in6, 4, 0, false, XELO_STATE_RUNNING,
         "no message received from logical node 2 (result 4)", 17},
        {"the transport said why", in3, 11, 31, false, XELO_STATE_RUNNING, nullptr, 31},
        {"a stop cut it short", in3, 4, 0, true, XELO_STATE_RUNNING, nullptr, 0},
        {"a reset", in3, 5, 0, false, XELO_STATE_RESET, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XeloErrorStatus.store(c.reported);
        GBLbuf.stop.store(c.stop ? 1 : 0);
        XeloExecState.store(c.state);
        XeloStatusSetCommand(&StatusLocal, XELO_CMD_RUN);
        // Both fakes are cleared first, so the failure of the round before does not carry over and
        // just one link fails per round.
        in3->fail = in6->fail = 0;
        c.failing->fail = c.fail;
        SetWire(in3, StatusWord(XELO_CMD_RUN, 0));
        SetWire(in6, StatusWord(XELO_CMD_RUN, 0));
        const int before = CountMessages(said);
        XeloMultiReceive(memRT, 0);
        EXPECT_EQ(c.line ? 1 : 0, CountMessages(said) - before);
        if (c.line) {
            EXPECT_EQ(1, CountMessages(c.line));
            EXPECT_STREQ("XeloMultiReceive", XeloSourceError);
        }
        EXPECT_EQ(c.status, XeloErrorStatus.load());
        // every failed receive outside a reset stops the master
        EXPECT_EQ(c.state == XELO_STATE_RESET ? XELO_STATE_RESET : XELO_STATE_STOPPING, XeloExecState.load());
    }
    GBLbuf.stop.store(0);
    XeloErrorStatus.store(0);
}

TEST_F(Link, AMasterAloneMergesOnlyItsOwnStatus) {
    XeloLogicalNode = 1;
    XeloMaster = 1;
    nbSubSys = 1;
    XeloRtListAdd(memRT->masterList, 1);
    ASSERT_EQ(0, XeloInitMultiRecvLists(memRT));
    const XferLists* all = static_cast<const XferLists*>(CommRtPointer(memRT->recvXferLists));
    ASSERT_NE(nullptr, all);
    // With no receive links the list object still exists and has a count of 0. The receive can
    // walk it like any other.
    EXPECT_EQ(0, all->count);
    ButtonCommand = XELO_CMD_RUN;
    // The merge runs although nothing is received. The command from ButtonCommand reaches
    // StatusLocal, and from there the execution state.
    XeloMultiReceive(memRT, 0);
    EXPECT_EQ(XELO_CMD_RUN, XeloStatusCommand(&StatusLocal));
    EXPECT_EQ(XELO_STATE_RUNNING, XeloExecState.load());
    EXPECT_TRUE(gXfers.empty());
}

// Global because the registered callback is a lambda without captures.
int gIoCalls = 0;

TEST_F(Link, SlaveReceivesTheMasterForwardsItAndRunsIoAtReception) {
    XeloLogicalNode = 2;
    XeloMaster = 0;
    // link to the master, and forwarding of the master's word to node 3
    XeloRtListAdd(memRT->statusSendList, 1);
    XeloRtListAdd(memRT->masterList, 1);
    XeloRtListAdd(memRT->forwardList, 3);
    StatusSend(1, &StatusRequest);
    StatusRecv(1, &RecvStatus[1]);
    // The forwarding link sends straight from the block that the receive from the master fills, so
    // no copy is needed. The receive has to come first, or node 3 would get the word of the step
    // before.
    StatusSend(3, &RecvStatus[1]);
    ASSERT_EQ(0, SortLinks(memRT));
    FakeLink* in = Attach(&memRT->nodeRecv[1].rtConn, false, 1);
    Attach(&memRT->nodeSend[1].rtConn, true, 1);
    FakeLink* fwd = Attach(&memRT->nodeSend[3].rtConn, true, 3);
    ASSERT_EQ(0, XeloInitMultiRecvLists(memRT));
    ASSERT_EQ(0, Register_CB_ExecuteIO(nullptr, [](void*) { gIoCalls++; }));
    TrigIOAtReception = 1;

    SetWire(in, StatusWord(XELO_CMD_RUN, 0x77));
    XeloMultiReceive(memRT, 1);  // status links only: no I/O at reception
    EXPECT_EQ(std::vector<std::string>({"recv 1", "send 3"}), gXfers);
    EXPECT_EQ(0, gIoCalls);
    ASSERT_EQ(24u, fwd->wire.size());
    EXPECT_EQ(0, memcmp(fwd->wire.data(), &RecvStatus[1], 24)) << "the master's word, forwarded";
    EXPECT_EQ(0x77u, RecvStatus[1].word[5]);
    EXPECT_EQ(XELO_CMD_RUN, XeloStatusCommand(&StatusLocal)) << "merged from the master";
    EXPECT_EQ(XELO_STATE_RUNNING, XeloExecState.load());

    // The slave is running by now. A count of 5 against a decimation of 1 makes the merge due in
    // this call.
    XeloUpdateSkipCount = 5;
    XeloMultiReceive(memRT, 0);
    EXPECT_EQ(1, gIoCalls) << "the execute-I/O callbacks run after the full receive";

    // A slave told to stop on error or to reset does not receive.
    gXfers.clear();
    // The command is already in StatusLocal before the call. The slave goes to the matching state
    // and returns before any transfer, so it does not wait for peers that may have stopped
    // sending.
    XeloStatusSetCommand(&StatusLocal, XELO_CMD_STOP_ON_ERROR);
    XeloMultiReceive(memRT, 0);
    EXPECT_EQ(XELO_STATE_STOPPING, XeloExecState.load());
    XeloStatusSetCommand(&StatusLocal, XELO_CMD_RESET);
    XeloMultiReceive(memRT, 0);
    EXPECT_EQ(XELO_STATE_RESET, XeloExecState.load());
    EXPECT_TRUE(gXfers.empty());

    // A failed receive on a slave asks for the stop on error.
    XeloStatusSetCommand(&StatusLocal, XELO_CMD_PAUSE);
    XeloExecState.store(XELO_STATE_PAUSED);
    in->fail = 11;
    XeloMultiReceive(memRT, 0);
    EXPECT_EQ(XELO_CMD_STOP_ON_ERROR, XeloStatusCommand(&StatusLocal));
    EXPECT_EQ(XELO_STATE_PAUSED, XeloExecState.load()) << "the status protocol stops it";
}

TEST_F(Link, SendHooksDeferAndTheReceiveHookOrdersTheExchange) {
    // The rows follow one rule. With sendStateFirst set, nothing is deferred. A slave defers a
    // send to the master that was registered before any receive, unless there are just two
    // subsystems. A master defers when the link was registered before any receive, or when it has
    // no receive links at all.
    struct Case {
        int master;
        int first;      // sendStateFirst
        int before;     // the link was registered before any receive
        int recvLinks;  // receive links registered
        int subsys;     // nbSubSys
        int dest;       // destination node (1 is the master)
        bool deferred;
    } cases[] = {
        {0, 0, 1, 1, 3, 1, true},  {0, 0, 1, 1, 2, 1, false}, {0, 0, 0, 1, 3, 1, false}, {0, 0, 1, 1, 3, 3, false},
        {0, 1, 1, 1, 3, 1, false}, {1, 0, 1, 1, 3, 2, true},  {1, 0, 0, 1, 3, 2, false}, {1, 0, 0, 0, 3, 2, true},
        {1, 1, 1, 0, 3, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "master " << c.master << " first " << c.first << " before " << c.before
                                        << " recv " << c.recvLinks << " subsys " << c.subsys << " dest " << c.dest);
        XeloMaster = c.master;
        sendStateFirst = c.first;
        nbSubSys = c.subsys;
        memRT->nbRecvLinks = uint32_t(c.recvLinks);
        RtNode* s = &memRT->nodeSend[c.dest];
        s->sentBeforeAnyRecv = uint32_t(c.before);
        // Several rows share a destination, so the fake is attached once and then used again.
        if (!s->rtConn.xferFunc) Attach(&s->rtConn, true, c.dest);
        memRT->nbDeferredSends = 0;
        gXfers.clear();
        EXPECT_EQ(0, XeloSendRt(memRT, c.dest));
        EXPECT_EQ(c.deferred ? 1u : 0u, memRT->nbDeferredSends);
        EXPECT_EQ(c.deferred ? 0u : 1u, gXfers.size());
        if (c.deferred) {
            EXPECT_EQ(c.dest, memRT->deferredSends[0]);
            // Sends what was deferred and sets the count back to 0, so the total over both calls
            // is one transfer, whether the send was deferred or direct.
            XeloMultiSend(memRT);
            EXPECT_EQ(std::vector<std::string>({"send " + std::to_string(c.dest)}), gXfers);
            EXPECT_EQ(0u, memRT->nbDeferredSends);
        }
    }
    EXPECT_EQ(0, XeloSendRt(memRT, 23)) << "ignored";

    // The receive hook: a slave sends (deferred data, status) and then
    // receives; a master that does not send first receives first. Once per step.
    FakeLink* in = Attach(&memRT->nodeRecv[1].rtConn, false, 1);
    memRT->nodeRecv[1].inUse = 1;
    memRT->nodeRecv[1].rtConn.peer = 1;
    memRT->nodeRecv[1].rtConn.commType = COMMRT_TYPE_SHMEM;
    in->wire.assign(24, 0);
    memRT->nodeSend[2].statusSend = 1;
    // Static because the link record keeps a pointer to it and is still in use when TearDown runs,
    // after the locals of the case are gone.
    static SubsysStatus statusBlock;
    CommRtBlock b{&statusBlock, 24};
    CommRtBlkList l{1, 24, &b};
    ASSERT_EQ(0, CommRtSendInit(&memRT->nodeSend[2].rtConn, 2, &l));
    XeloRtListAdd(memRT->statusSendList, 2);
    XeloRtListAdd(memRT->masterList, 1);
    XeloRtListAdd(memRT->slaveList, 3);
    ASSERT_EQ(0, XeloInitMultiRecvLists(memRT));
    NeedSendStatus = 1;
    for (int master : {0, 1}) {
        XeloMaster = master;
        sendStateFirst = 0;
        memRT->nbDeferredSends = 1;
        memRT->deferredSends[0] = 3;
        // Arms one exchange. The first receive hook of the step carries it out and clears the
        // word, which is why the second call below transfers nothing.
        memRT->exchangePending = 1;
        gXfers.clear();
        EXPECT_EQ(0, XeloRecvRt(memRT, 1));
        // "send 3" is the deferred data and "send 2" the status. For the slave both come before
        // the receive, for the master after it, so that one side's send meets the other side's
        // receive.
        EXPECT_EQ(master ? std::vector<std::string>({"recv 1", "send 3", "send 2"})
                         : std::vector<std::string>({"send 3", "send 2", "recv 1"}),
                  gXfers);
        EXPECT_EQ(0u, uint32_t(memRT->exchangePending));
        gXfers.clear();
        XeloRecvRt(memRT, 1);
        EXPECT_TRUE(gXfers.empty()) << "the exchange runs once per step";
    }

    // Decimation of a data send while running; every call otherwise.
    XeloMaster = 0;
    // Sending first rules out deferral, so each call below either transfers at once or is skipped
    // by the decimation: four calls make two sends at a decimation of 2.
    sendStateFirst = 1;
    memRT->nodeSend[3].rtConn.decimation = 2;
    XeloExecState.store(XELO_STATE_RUNNING);
    gXfers.clear();
    for (int i = 0; i < 4; i++) XeloSendRt(memRT, 3);
    EXPECT_EQ(2u, gXfers.size());
    XeloExecState.store(XELO_STATE_PAUSED);
    gXfers.clear();
    for (int i = 0; i < 3; i++) XeloSendRt(memRT, 3);
    EXPECT_EQ(3u, gXfers.size());

    // A deferred send that fails: error status 13, and the list is emptied.
    for (FakeLink& f : fakes_)
        if (f.send && f.node == 3) f.fail = 5;
    memRT->nbDeferredSends = 1;
    memRT->deferredSends[0] = 3;
    XeloMultiSend(memRT);
    EXPECT_EQ(1, CountMessages("XeloMultiSend: Cannot send data to logical node 3"));
    EXPECT_EQ(13, XeloErrorStatus.load());
    EXPECT_STREQ("XeloMultiSend", XeloSourceError);
    // The failed send is dropped and not kept for another try in the next step.
    EXPECT_EQ(0u, memRT->nbDeferredSends);
}

// ---- Memories left by ended programs ----

using StaleMemories = RtFixture;

// A memory of that name and size made without a creator's lock.
void MakeUnlocked(const std::string& name, off_t size) {
    // O_EXCL makes a leftover of the same name an error, so the case cannot go on with a memory it
    // did not make.
    const int fd = shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
    ASSERT_GE(fd, 0) << name;
    // A new memory has size 0. The reclaim compares sizes, so the size must be set even though
    // nothing is ever written to it.
    ASSERT_EQ(0, ftruncate(fd, size));
    close(fd);
}

// The pid of a process that has ended and been reaped.
pid_t EndedPid() {
    const pid_t pid = fork();
    // _exit leaves without running the exit handlers or flushing the buffers that the child copied
    // from the test program.
    if (pid == 0) _exit(0);
    EXPECT_GT(pid, 0);
    // Reaping matters: an ended child that nobody has waited for still holds its pid and would
    // look like an existing process.
    EXPECT_NE(-1, WaitExit(pid, 5000ms));
    return pid;
}

// Only the memories of target programs (by prefix, pid suffix and size) whose
// process has ended and whose lock is free are removed; a live pid keeps its
// memory even with the lock free, and a held lock keeps it even with the pid gone.
TEST_F(StaleMemories, OnlyEndedProgramsMemoriesWithAFreeLockAreRemoved) {
    // The size is a fixed part plus 558 bytes per slot. The table below expects a memory with 800
    // more slots to be removed and one that is a single byte longer to be kept, so the reclaim
    // must accept any fitting slot count and not just the default.
    const off_t sysSize = off_t(558 * XELO_SYSCTRL_SLOTS_DEFAULT + XELO_SYSCTRL_FIXED_SIZE);
    const std::string dead = std::to_string(EndedPid());

    // A creator killed while it held its memory mapped and locked.
    const std::string killedName = "RT_stale_1_sm_master_";
    // The pipe tells the parent when the child has made its memory. Without it the first reclaim
    // could run before there is anything to keep.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t creator = fork();
    if (creator == 0) {
        // Taken inside the child, so the name ends in the creator's own pid and not in that of the
        // test.
        const std::string name = killedName + std::to_string(getpid());
        int fd = -1;
        char ok = XeloShMemInit(name.c_str(), XELO_RT_MEMORY_SIZE, &fd, 1) != XELO_SHMEM_FAILED ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(1, read(ready[0], &ok, 1));
    ASSERT_EQ(1, ok);
    close(ready[0]);
    close(ready[1]);
    const std::string killed = killedName + std::to_string(creator);
    EXPECT_EQ(0, XeloReclaimStaleMemories()) << "kept while its creator runs";
    EXPECT_TRUE(ShmExists(killed));
    // SIGKILL leaves the child no chance to clean up. The kernel drops its mapping and lock, but
    // the name stays, which is the state the reclaim is made for.
    kill(creator, SIGKILL);
    EXPECT_NE(-1, WaitExit(creator, 5000ms));

    // A live process that is not the creator: its pid keeps the memory.
    const pid_t live = fork();
    if (live == 0) {
        pause();
        _exit(0);
    }
    int held = -1;
    // Created by this process through XeloShMemInit, so its lock is held here although the pid in
    // its name has ended. The lock lasts until held is closed at the end.
    ASSERT_NE(XELO_SHMEM_FAILED, XeloShMemInit(("VE_TR_SYS_held_" + dead).c_str(), size_t(sysSize), &held, 1));

    struct Case {
        std::string name;
        off_t size;  // -1: made above
        bool removed;
    } cases[] = {
        {killed, -1, true},
        {"VE_TR_SYS_stale_1_sm_master_" + dead, sysSize, true},
        {"VE_TR_SYS_stale_" + dead, sysSize + 558 * 800, true},  // XELO_PRINT_MAX of 1000
        {"RT_stale_1_sm_master_" + dead, XELO_RT_MEMORY_SIZE, true},
        {"VE_TR_SYS_held_" + dead, -1, false},                    // its lock is held
        {"RT_alive_" + std::to_string(live), XELO_RT_MEMORY_SIZE, false},
        {"RT_own_" + std::to_string(getpid()), XELO_RT_MEMORY_SIZE, false},
        {"RT_size_" + dead, 4096, false},                         // not a real-time memory
        {"VE_TR_SYS_size_" + dead, sysSize + 1, false},
        {"RT_nopid_" + dead + "x", XELO_RT_MEMORY_SIZE, false},
        {"RT_" + dead, XELO_RT_MEMORY_SIZE, false},               // no model part
        {"MRATE_stale_" + dead, 19080, false},                    // another kind of memory
    };
    int removedExpected = 0;
    for (const Case& c : cases) {
        if (c.size >= 0) MakeUnlocked(c.name, c.size);
        removedExpected += c.removed ? 1 : 0;
    }
    // Four rows are marked as removed. The result must match that number exactly, so one memory
    // too many or too few shows even before the names are checked.
    EXPECT_EQ(removedExpected, XeloReclaimStaleMemories());
    for (const Case& c : cases) {
        EXPECT_EQ(!c.removed, ShmExists(c.name)) << c.name;
        const std::string line = "Removed shared memory " + c.name + " left by process";
        EXPECT_EQ(c.removed ? 1 : 0, CountMessages(line)) << c.name;
        // The memories that were rightly kept are removed by the test itself, or they would stay
        // in /dev/shm after the program ends.
        if (!c.removed) shm_unlink(("/" + c.name).c_str());
    }
    EXPECT_EQ(0, XeloReclaimStaleMemories());
    // The live process sits in pause and would outlast the test, so it is ended and reaped here,
    // after the checks that needed its pid.
    kill(live, SIGKILL);
    EXPECT_NE(-1, WaitExit(live, 5000ms));
    close(held);
}

}  // namespace
