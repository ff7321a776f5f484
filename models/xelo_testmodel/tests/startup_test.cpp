// The test model's program run as a process: the command line's refusals
// with their dump file, the accepted forms, auto-run until a signal with an
// orderly close that leaves nothing behind, and a block that fails to start.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "XeloClientServer.h"
#include "XeloSystemCtrl.h"
#include "xelo_process.h"

using xelotest::Process;
using xelotest::TempDir;

namespace {

const std::string kProgram = XELO_TESTMODEL_PROGRAM;
const std::string kModel = "xelotest_1_sm_master";  // the model's name, lower-cased by start-up
const std::vector<std::string> kUnset = {"XeLoAuToRuN",         "nODE_mAP_lOG_nAME",         "DISPLAY_PRINTF",
                                         "PRINT_LOG_LEVEL",     "XELO_TESTMODEL_FAIL_START", "MAX_OVERRUNS",
                                         "WATCHDOG",            "TimeFactor",                "XELO_TESTMODEL_STOP_AT",
                                         "XELO_TESTMODEL_LATE_STEPS", "XELO_TESTMODEL_LATE_MS"};

std::vector<std::string> Args(const std::string& step, const std::string& node, const std::string& instance,
                              const std::string& master, const std::string& mode) {
    return {step, node, instance, master, mode, "127.0.0.1:9"};
}

// The texts queued in a live system-control memory, in order.
std::vector<std::string> QueuedMessages(pid_t pid) {
    std::vector<std::string> texts;
    std::string path = "/dev/shm/VE_TR_SYS_" + kModel + "_" + std::to_string(pid);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return texts;
    struct stat st;
    fstat(fd, &st);
    void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return texts;
    auto* mem = static_cast<SystemControlMemory*>(p);
    int32_t n = mem->startupCount;
    int32_t slots = XeloSystemCtrl_SlotCount(mem);
    for (int32_t i = 0; i < n && i < slots; i++) {
        const SystemRequestSlot* s = XeloSystemCtrl_Slot(mem, i);
        texts.emplace_back(s->text, size_t(s->header.textLength > 0 ? s->header.textLength : 0));
    }
    munmap(p, size_t(st.st_size));
    return texts;
}

bool Contains(const std::vector<std::string>& texts, const std::string& what) {
    for (const auto& t : texts)
        if (t.find(what) != std::string::npos) return true;
    return false;
}

// Waits until the program's start-up queued text (up to ms).
bool WaitForMessage(Process& p, const std::string& what, int ms) {
    for (int t = 0; t < ms; t += 20) {
        if (Contains(QueuedMessages(p.pid), what)) return true;
        if (p.Wait(0)) return false;
        usleep(20000);
    }
    return false;
}

// The system log a run left in dir (the one "<model>_DDD_HHMMSS.log").
std::string SystemLog(const TempDir& dir) {
    std::string text;
    DIR* d = opendir(dir.path.c_str());
    if (!d) return text;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind(kModel + "_", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
            text = xelotest::ReadFile(dir.File(name));
    }
    closedir(d);
    return text;
}

// Where each of the texts first appears in log, in order: "" when all do,
// else the first one missing or out of order.
std::string OutOfOrder(const std::string& log, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const auto& t : texts) {
        size_t found = log.find(t, at);
        if (found == std::string::npos) return log.find(t) == std::string::npos ? "missing: " + t : "out of order: " + t;
        at = found + t.size();
    }
    return "";
}

struct Refused {
    std::vector<std::string> args;
    const char* message;
    const char* shown;  // what standard error adds to the message: which argument, what it held
};

TEST(TestModelStartup, BadCommandLinesAreRefusedWithADump) {
    const Refused cases[] = {
        {{"0.1", "1", "1", "1", "1"}, "Invalid number of arguments received", "5 arguments given, 6 expected"},
        {{"0.1", "1", "1", "1", "1", "127.0.0.1:9", "extra"},
         "Invalid number of arguments received",
         "7 arguments given, 6 expected"},
        {Args("0.1s", "1", "1", "1", "1"), "Invalid argument", "argument 1, the calculation step in seconds, is \"0.1s\""},
        {Args("-0.1", "1", "1", "1", "1"), "Invalid argument", "argument 1, the calculation step in seconds, is \"-0.1\""},
        {Args("0", "1", "1", "1", "1"), "Invalid argument", "argument 1, the calculation step in seconds, is \"0\""},
        {Args("inf", "1", "1", "1", "1"), "Invalid argument", "argument 1, the calculation step in seconds, is \"inf\""},
        {Args("nan", "1", "1", "1", "1"), "Invalid argument", "argument 1, the calculation step in seconds, is \"nan\""},
        {Args("0.1", "0", "1", "1", "1"), "Invalid argument", "argument 2, the logical node, is \"0\""},
        {Args("0.1", "23", "1", "1", "1"), "Invalid argument", "argument 2, the logical node, is \"23\""},
        {Args("0.1", "99999999999", "1", "1", "1"), "Invalid argument",
         "argument 2, the logical node, is \"99999999999\""},
        {Args("0.1", "1", "0", "1", "1"), "Invalid argument", "argument 3, the instance id, is \"0\""},
        {Args("0.1", "1", "65536", "1", "1"), "Invalid argument", "argument 3, the instance id, is \"65536\""},
        {Args("0.1", "1", "1", "yes", "1"), "Invalid argument", "argument 4, the master flag, is \"yes\""},
        {Args("0.1", "1", "1", "1", "9"), "Invalid argument", "argument 5, the simulation mode, is \"9\""},
        {Args("0.1", "1", "1", "1", "1\x01\x7f"), "Invalid argument", "argument 5, the simulation mode, is \"1??\""},
        {Args(std::string(100, '7') + "x", "1", "1", "1", "1"), "Invalid argument",
         "argument 1, the calculation step in seconds, is \"77777"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Process p;
        ASSERT_TRUE(p.Start(kProgram, c.args, dir.path, {}, kUnset));
        ASSERT_TRUE(p.Wait(10000)) << "did not end";
        std::string what = c.args.size() > 0 ? c.args[0] : "";
        EXPECT_EQ(1, p.ExitCode()) << c.message << " " << what;
        // the terminal shows the start-up's first error with the argument, then the usage
        const std::string err = p.Stderr();
        const std::string first = std::string("XeloInit error \nERROR:    ") + c.message + ": " + c.shown;
        EXPECT_EQ(0u, err.find(first)) << err;
        EXPECT_NE(std::string::npos, err.find("\nUsage: xelotest_1_sm_master STEP NODE INSTANCE MASTER MODE HOST:PORT"))
            << err;
        EXPECT_LT(err.size(), 600u) << "a long argument is cut";
        std::string dump = xelotest::ReadFile(dir.File(kModel + ".dump"));
        EXPECT_NE(std::string::npos, dump.find(std::string("ERROR:    ") + c.message + "\n")) << dump;
        // A failed start-up removes nothing: its system-control memory stays
        // (it holds the messages of the dump); the test clears it.
        std::string sys = "VE_TR_SYS_" + kModel + "_" + std::to_string(p.pid);
        EXPECT_EQ(1u, xelotest::ShmEntriesWith(sys).size());
        shm_unlink(("/" + sys).c_str());
    }
}

// A failed start-up's memory stays with its messages; the next start-up of a
// target program removes it, since its process has ended, and says so.
TEST(TestModelStartup, AFailedStartUpsMemoryIsRemovedByTheNextStartUp) {
    TempDir dir1, dir2;
    Process first, second;
    ASSERT_TRUE(first.Start(kProgram, Args("0.1s", "1", "1", "1", "1"), dir1.path, {}, kUnset));
    ASSERT_TRUE(first.Wait(10000));
    EXPECT_EQ(1, first.ExitCode());
    const std::string left = "VE_TR_SYS_" + kModel + "_" + std::to_string(first.pid);
    ASSERT_EQ(1u, xelotest::ShmEntriesWith(left).size());

    ASSERT_TRUE(second.Start(kProgram, Args("0", "1", "1", "1", "1"), dir2.path, {}, kUnset));
    ASSERT_TRUE(second.Wait(10000));
    EXPECT_EQ(1, second.ExitCode());
    EXPECT_TRUE(xelotest::ShmEntriesWith(left).empty());
    const std::string dump = xelotest::ReadFile(dir2.File(kModel + ".dump"));
    EXPECT_NE(std::string::npos, dump.find("Removed shared memory " + left + " left by process " +
                                           std::to_string(first.pid) + ", which no longer runs"))
        << dump;
    EXPECT_NE(std::string::npos, dump.find("ERROR:    Invalid argument")) << dump;
    const std::string own = "VE_TR_SYS_" + kModel + "_" + std::to_string(second.pid);
    EXPECT_EQ(1u, xelotest::ShmEntriesWith(own).size()) << "its own stays, with its messages";
    shm_unlink(("/" + own).c_str());
}

struct Accepted {
    std::vector<std::string> args;
    std::vector<const char*> messages;
};

TEST(TestModelStartup, AcceptedCommandLinesRunUntilStopped) {
    const Accepted cases[] = {
        {Args(" 0.1 ", "1", "1", "1", "1"), {}},
        {Args("0.1", "1", "65537", "1", "1"), {}},
        {Args("0.1", "22", "1", "-3", "4"), {}},
        {Args("0.1", "1", "1", "1", "2"), {}},
        {Args("0.1", "1", "1", "1", "3"),
         {"Simulation without data loss is no longer supported.", "Switching to simulation mode."}},
        {Args("0.1", "1", "1", "1", "4"), {}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Process p;
        ASSERT_TRUE(p.Start(kProgram, c.args, dir.path, {{"XeLoAuToRuN", "RECONNECT"}}, kUnset));
        ASSERT_TRUE(WaitForMessage(p, "compiled in RELEASE mode.", 10000)) << p.Stderr();
        for (const char* m : c.messages) EXPECT_TRUE(WaitForMessage(p, m, 5000)) << m;
        EXPECT_FALSE(p.Wait(200)) << "ended before it was told to: " << p.Stderr();
        p.Signal(SIGTERM);
        ASSERT_TRUE(p.Wait(10000));
        EXPECT_EQ(0, p.ExitCode()) << p.Stderr();
        EXPECT_FALSE(xelotest::FileExists(dir.File(kModel + ".dump")));
    }
}

// Real time without the operating-system clock needs a synchronisation block,
// which the test model has not: the run ends before its loop, in order, and
// the program reports the failure in its exit status.
TEST(TestModelStartup, RealTimeWithoutASyncBlockEndsBeforeTheLoop) {
    TempDir dir;
    Process p;
    ASSERT_TRUE(p.Start(kProgram, Args("0.1", "1", "1", "1", "0"), dir.path, {{"XeLoAuToRuN", "RECONNECT"}}, kUnset));
    ASSERT_TRUE(p.Wait(10000));
    EXPECT_EQ(1, p.ExitCode());
    EXPECT_TRUE(xelotest::ShmEntriesWith("_" + std::to_string(p.pid)).empty());
}

// The shut-down's steps, as the system log shows them at the trace level:
// the end of the run, the close with the main thread lowered, the final
// report (notification 15 for a run ended by a signal), the overrun report,
// the parameter service, the analysis tool and the connection layer, and the
// host link's drain and reset last.
const std::vector<std::string> kShutDown = {
    "]: Reset",
    "XeloClose()",
    "Main priority set to ",
    "Sending notification request for system control (cmd 15)",
    "PrintOverrunMsg()",
    "XeloParameter_Close()",
    "XeloMorvexRunReset()",
    "XeloMorvexClose()",
    "CommRtClose()",
    "Reset done",
};

TEST(TestModelStartup, AutoRunClosesInOrderOnEachStopSignal) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        TempDir dir;
        Process p;
        ASSERT_TRUE(p.Start(kProgram, Args("0.1", "1", "7", "1", "1"), dir.path,
                            {{"XeLoAuToRuN", "RECONNECT"}, {"PRINT_LOG_LEVEL", "DEBUG_ALL"}}, kUnset));
        // The names are built from the lower-cased model name.
        std::string sys = "VE_TR_SYS_" + kModel + "_" + std::to_string(p.pid);
        ASSERT_TRUE(WaitForMessage(p, "compiled in RELEASE mode.", 10000));
        EXPECT_EQ(1u, xelotest::ShmEntriesWith(sys).size());
        p.Signal(sig);
        ASSERT_TRUE(p.Wait(10000)) << "signal " << sig;
        EXPECT_EQ(0, p.ExitCode()) << "signal " << sig << ": " << p.Stderr();
        EXPECT_TRUE(xelotest::ShmEntriesWith("_" + std::to_string(p.pid)).empty()) << "signal " << sig;
        EXPECT_TRUE(xelotest::ShmEntriesWith("XELORT").empty()) << "the last subsystem removes the registry";
        const std::string log = SystemLog(dir);
        EXPECT_EQ("", OutOfOrder(log, kShutDown)) << "signal " << sig << ":\n" << log;
        EXPECT_NE(std::string::npos, log.find("Receiving signal " + std::to_string(sig) + ". Stopping!")) << log;
    }
}

// A master flag of 0 is a valid number, but the master model's name has no
// slave part: start-up fails after it claimed its registry entry, which the
// next subsystem reclaims, so that the last to leave still removes the registry.
TEST(TestModelStartup, SlaveFlagOnAMasterModelFailsAndItsEntryIsReclaimed) {
    TempDir dir;
    Process bad;
    ASSERT_TRUE(bad.Start(kProgram, Args("0.1", "1", "1", "0", "1"), dir.path, {{"XeLoAuToRuN", "RECONNECT"}}, kUnset));
    ASSERT_TRUE(bad.Wait(10000));
    EXPECT_EQ(1, bad.ExitCode());
    EXPECT_NE(std::string::npos,
              xelotest::ReadFile(dir.File(kModel + ".dump")).find("ERROR:    Error building subsystemName"));
    // not a command-line error: the message alone, without a usage
    EXPECT_EQ("XeloInit error \nERROR:    Error building subsystemName\n", bad.Stderr());
    shm_unlink(("/VE_TR_SYS_" + kModel + "_" + std::to_string(bad.pid)).c_str());
    EXPECT_EQ(1u, xelotest::ShmEntriesWith("XELORT").size()) << "the failed start-up left its entry";

    Process good;
    ASSERT_TRUE(good.Start(kProgram, Args("0.1", "1", "1", "1", "1"), dir.path, {{"XeLoAuToRuN", "RECONNECT"}},
                           kUnset));
    ASSERT_TRUE(WaitForMessage(good, "compiled in RELEASE mode.", 10000));
    good.Signal(SIGTERM);
    ASSERT_TRUE(good.Wait(10000));
    EXPECT_EQ(0, good.ExitCode());
    EXPECT_TRUE(xelotest::ShmEntriesWith("XELORT").empty());
}

// Standard error says so also when the run has redirected it to /dev/null
// (a release build without DISPLAY_PRINTF).
TEST(TestModelStartup, BlockStartFailureSkipsTheLoopAndStillCloses) {
    for (const char* display : {"ON", "OFF"}) {
        TempDir dir;
        Process p;
        ASSERT_TRUE(p.Start(kProgram, Args("0.1", "1", "1", "1", "1"), dir.path,
                            {{"XeLoAuToRuN", "RECONNECT"}, {"XELO_TESTMODEL_FAIL_START", "1"}, {"DISPLAY_PRINTF", display}},
                            kUnset));
        ASSERT_TRUE(p.Wait(10000)) << "the step loop must be skipped";
        EXPECT_EQ(1, p.ExitCode()) << "a model that did not start is a failure";
        EXPECT_NE(std::string::npos, p.Stderr().find("Simulink icon initialization error.\n")) << display << ": "
                                                                                                 << p.Stderr();
        EXPECT_TRUE(xelotest::ShmEntriesWith("_" + std::to_string(p.pid)).empty());
    }
}

// The log file of a run in dir once it holds text (up to ms), else "".
std::string WaitForLog(const TempDir& dir, const std::string& text, int ms) {
    for (int t = 0; t <= ms; t += 50) {
        FILE* ls = popen(("ls " + dir.path + "/*.log 2>/dev/null").c_str(), "r");
        char line[512];
        std::string all;
        while (ls && fgets(line, sizeof line, ls)) {
            std::string name(line);
            while (!name.empty() && name.back() == '\n') name.pop_back();
            all += xelotest::ReadFile(name);
        }
        if (ls) pclose(ls);
        if (all.find(text) != std::string::npos) return all;
        usleep(50000);
    }
    return "";
}

struct RunEnd {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool signalled;  // stopped with SIGTERM once running; else it ends by itself
    int exitCode;
    const char* says;  // the line standard error holds ("" none), though the run redirects it to /dev/null
};

// Only a run stopped by its host, its stop block or a signal ends with 0;
// a start-up that does not reach the step loop and a run that ends on an
// error status end with 1, and say why on standard error: the run's first
// error message.
TEST(TestModelStartup, ExitStatusTellsHowTheRunEnded) {
    const std::map<std::string, std::string> autoRun = {{"XeLoAuToRuN", "RECONNECT"}};
    auto with = [&](std::map<std::string, std::string> more) {
        more.insert(autoRun.begin(), autoRun.end());
        return more;
    };
    const RunEnd cases[] = {
        {"step too small for the model (error 42)", Args("1e-9", "1", "1", "1", "2"), autoRun, false, 1,
         "ERROR:    Invalid model: At least 1 subsystem (SM or SS) must have the same sampleTime as the original "
         "model. (0.000000)\n"},
        {"step too large for the model (error 42)", Args("1e308", "1", "1", "1", "2"), autoRun, false, 1,
         "ERROR:    Invalid model: The sample time of sm_master (0.100000) must be at least half the sample time of "
         "the original model. ("},
        {"overrun limit reached (error 20)", Args("0.1", "1", "1", "1", "2"),
         with({{"MAX_OVERRUNS", "1"}, {"XELO_TESTMODEL_LATE_STEPS", "20"}, {"XELO_TESTMODEL_LATE_MS", "250"}}), false,
         1, "ERROR:    Aborting real-time simulation.\n"},
        {"stop block", Args("0.1", "1", "1", "1", "1"), with({{"XELO_TESTMODEL_STOP_AT", "5"}}), false, 0, ""},
        {"signal while running", Args("0.1", "1", "1", "1", "2"), autoRun, true, 0, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Process p;
        ASSERT_TRUE(p.Start(kProgram, c.args, dir.path, c.env, kUnset)) << c.what;
        if (c.signalled) {
            ASSERT_NE("", WaitForLog(dir, "RUN mode", 10000)) << c.what;
            p.Signal(SIGTERM);
        }
        ASSERT_TRUE(p.Wait(20000)) << c.what;
        EXPECT_EQ(c.exitCode, p.ExitCode()) << c.what << ": " << p.Stderr();
        if (c.says[0] == '\0')
            EXPECT_EQ("", p.Stderr()) << c.what;
        else
            EXPECT_EQ(c.says, p.Stderr().substr(0, strlen(c.says))) << c.what;
        EXPECT_TRUE(xelotest::ShmEntriesWith("_" + std::to_string(p.pid)).empty()) << c.what << ": closed in order";
    }
}

// An auto-run time factor that is not a finite number above 0, or that
// would take the step past what 32 bits of microseconds hold, is refused
// with a warning and the step is kept; a usable one scales the step.
TEST(TestModelStartup, AutoRunTimeFactorIsCheckedBeforeItScalesTheStep) {
    const struct {
        const char* factor;
        bool used;
        const char* stepLine;
    } cases[] = {
        {"nan", false, "Synchronized step size = 100000 us."},
        {"inf", false, "Synchronized step size = 100000 us."},
        {"0", false, "Synchronized step size = 100000 us."},
        {"-2", false, "Synchronized step size = 100000 us."},
        {"abc", false, "Synchronized step size = 100000 us."},
        {"1e300", false, "Synchronized step size = 100000 us."},
        {"21475", false, "Synchronized step size = 100000 us."},  // 2147.5 s: one microsecond too many
        {"21474", true, "Synchronized step size = 2147400000 us."},
        {"21474.83648", false, "Synchronized step size = 100000 us."},  // 2147483648 us
        {"21474.83647", true, "Synchronized step size = 2147483647 us."},  // the largest step
        {"2", true, "Synchronized step size = 200000 us."},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Process p;
        ASSERT_TRUE(p.Start(kProgram, Args("0.1", "1", "1", "1", "2"), dir.path,
                            {{"XeLoAuToRuN", "RECONNECT"}, {"TimeFactor", c.factor}}, kUnset));
        const std::string log = WaitForLog(dir, "Synchronized step size = ", 10000);
        EXPECT_NE(std::string::npos, log.find(c.stepLine)) << c.factor << ":\n" << log;
        const std::string warning = std::string("WARNING:  AutoRun Mode: timeFactor '") + c.factor + "'";
        EXPECT_EQ(!c.used, log.find(warning) != std::string::npos) << c.factor << ":\n" << log;
        EXPECT_EQ(c.used, log.find("SYS_CALC_STEP = ") != std::string::npos) << c.factor;
        p.Signal(SIGTERM);
        ASSERT_TRUE(p.Wait(10000)) << c.factor;
        EXPECT_EQ(0, p.ExitCode()) << c.factor << ": " << p.Stderr();
    }
}

}  // namespace
