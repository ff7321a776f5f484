// The command line's parse and the environment's comparisons, in process:
// exact versus any-case values, lists matched as whole names, numbers read
// as atoi reads them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "XeloCmdLine.h"
#include "XeloGlobals.h"

namespace {

// Gives the parser a writable argv in the shape main receives: a program name first, then the
// arguments. The vector is taken by value so that the character pointers stay valid until the
// parse has returned. The result is the parser's own: 0 for an accepted line, 1 for a refused one.
int Parse(std::vector<std::string> args) {
    std::vector<char*> argv;
    static char prog[] = "prog";
    argv.push_back(prog);
    for (auto& a : args) argv.push_back(a.data());
    return XeloParseCommandLine(int(argv.size()), argv.data());
}

// The six arguments go by position: step, node, instance, master, mode, address. Accepted lines
// come first and check the globals they leave; after that, each refused line spoils one position
// and keeps the others good.
TEST(CommandLine, NumbersAndRanges) {
    // The instance id keeps its low 16 bits, so 65537 (65536 + 1) is stored as 1. Mode 3 maps to
    // simulation mode 1 without the OS sync.
    EXPECT_EQ(0, Parse({" 0.1 ", "1", "65537", "0", "3", "host:1"}));
    EXPECT_DOUBLE_EQ(0.1, calcStep);
    EXPECT_EQ(1, XeloInstanceId);
    EXPECT_EQ(0, XeloMaster);
    XeloMapSimulationMode(argXeloSimMode);
    EXPECT_EQ(1, XeloSimulationMode);
    EXPECT_EQ(0, XeloSyncOS);
    // Node 22 is the highest one taken, as 23 is refused below. Instance -1 becomes 0xFFFF in 16
    // bits, and mode 2 gives simulation mode 0 with the OS sync on.
    EXPECT_EQ(0, Parse({"1e-3", "22", "-1", "-7", "2", "x"}));
    EXPECT_EQ(0xFFFF, XeloInstanceId);
    XeloMapSimulationMode(argXeloSimMode);
    EXPECT_EQ(0, XeloSimulationMode);
    EXPECT_EQ(1, XeloSyncOS);
    for (const char* bad : {"0.1s", "0", "-0.1", "inf", "nan", "", " ", "0.1 0.2"})
        EXPECT_EQ(1, Parse({bad, "1", "1", "1", "1", "h:1"})) << "step '" << bad << "'";
    for (const char* bad : {"0", "23", "1.5", "2147483648", "x"})
        EXPECT_EQ(1, Parse({"0.1", bad, "1", "1", "1", "h:1"})) << "node '" << bad << "'";
    // These are all multiples of 65536, so their low 16 bits would leave instance 0, which is
    // refused like a plain 0.
    for (const char* bad : {"0", "65536", "131072"})
        EXPECT_EQ(1, Parse({"0.1", "1", bad, "1", "1", "h:1"})) << "instance '" << bad << "'";
    EXPECT_EQ(1, Parse({"0.1", "1", "1", "master", "1", "h:1"}));
    EXPECT_EQ(1, Parse({"0.1", "1", "1", "1", "5", "h:1"}));
    // Five good arguments without the address are refused too.
    EXPECT_EQ(1, Parse({"0.1", "1", "1", "1", "1"}));
}

// A refused argument is shown with at most 47 of its characters, "..." after
// a longer one.
TEST(CommandLine, ARefusedArgumentIsShownCutAt47Characters) {
    const std::string tail = " (one number above 0 expected)";
    const std::string head = "argument 1, the calculation step in seconds, is \"";
    const struct {
        size_t length;
        std::string shown;
    } cases[] = {
        {47, std::string(47, 'x') + "\""},
        {48, std::string(47, 'x') + "...\""},
        {300, std::string(47, 'x') + "...\""},
    };
    // At 47 characters the argument is shown whole with its closing quote; 48 is the first length
    // that is cut and gets the dots. A run of x is no number, so each of these is refused at
    // argument 1.
    for (const auto& c : cases) {
        EXPECT_EQ(1, Parse({std::string(c.length, 'x'), "1", "1", "1", "1", "h:1"}));
        ASSERT_NE(nullptr, XeloCmdLineProblem()) << c.length;
        EXPECT_EQ(head + c.shown + tail, XeloCmdLineProblem()) << c.length;
    }
}

// One row sets a variable, calls a reader and compares the integer it hands back. The readers
// below share this signature so that one table can hold them all.
struct EnvCase {
    const char* name;
    const char* value;  // null: unset
    int (*read)(void);
    int expected;
};

int AutoRun() { XeloReadAutoRun(); return XeloAutoRunMode; }
int Debug() { XeloReadTimeoutExt(); return XeloTimeoutExt; }
// The flag is cleared first, so a 1 left by an earlier row cannot pass for this row's result.
int DisableInt() { XeloDisableInt = 0; XeloReadDisableInt(); return XeloDisableInt; }
int MaxOverruns() {
    // Freeing and clearing go together: with the pointer left set, a later free would release the
    // same buffer twice.
    free(Overrun);
    Overrun = nullptr;
    XeloReadMaxOverruns();
    return XeloStopOnOverrun;
}
int CommRt() { return XeloReadCommRt(); }
int NoAcq() { XeloReadNoAcq(); return callAcq; }
int Snapshot() { XeloReadSnapshot(); return snapshotEnabled; }
int TcpipDelay() { XeloReadTcpip(); return TCPIP_time; }
int Monitoring() { XeloReadMonitoring(); return G_MONITORING_ON; }
int RecvThread() { return XeloThreadFlag("RECV_FROM_HOST"); }
int MainProc() { return XeloReadDebugMainProc(); }

TEST(Environment, ComparisonsAsEachVariableTakesThem) {
    // The DISABLE_INT rows compare against this model name in any case and only as a whole word
    // between blanks: a shorter or a longer name does not match.
    static char model[] = "tessik_mpc_u_1_sm_master";
    MODEL_NAME = model;
    const EnvCase cases[] = {
        {"XeLoAuToRuN", "RECONNECT", AutoRun, 1},
        {"XeLoAuToRuN", "reconnect", AutoRun, 0},
        {"XeLoAuToRuN", nullptr, AutoRun, 0},
        {"XELO_DEBUG", "ON", Debug, 1},
        {"XELO_DEBUG", "on", Debug, 0},
        {"DISABLE_INT", "on", DisableInt, 1},
        {"DISABLE_INT", "other TESSIK_MPC_U_1_SM_MASTER", DisableInt, 1},
        {"DISABLE_INT", "  tessik_mpc_u_1_sm_master\tx", DisableInt, 1},
        {"DISABLE_INT", "tessik_mpc_u_1_sm", DisableInt, 0},
        {"DISABLE_INT", "tessik_mpc_u_1_sm_master_2", DisableInt, 0},
        {"DISABLE_INT", "", DisableInt, 0},
        {"MAX_OVERRUNS", "text", MaxOverruns, 0},
        {"MAX_OVERRUNS", nullptr, MaxOverruns, -1},
        {"MAX_OVERRUNS", "3", MaxOverruns, 3},
        {"MAX_OVERRUNS", "2147483647", MaxOverruns, XELO_MAX_OVERRUNS_CAP},
        {"COMM_RT", "UDP/IP", CommRt, 5},
        {"COMM_RT", "udp/ip", CommRt, 6},
        {"COMM_RT", "LUMERIC", CommRt, 8},
        {"NO_ACQ", "on", NoAcq, 0},
        {"NO_ACQ", "1", NoAcq, 0},
        {"NO_ACQ", "qzr", NoAcq, 2},
        {"NO_ACQ", "yes", NoAcq, 1},
        {"SNAPSHOT", "off", Snapshot, 0},
        {"SNAPSHOT", "no", Snapshot, 1},
        {"TCPIP_DELAY", "-5", TcpipDelay, 0},
        {"TCPIP_DELAY", "12ms", TcpipDelay, 12},
        {"MONITORING", "On", Monitoring, 1},
        {"RECV_FROM_HOST", "MAIN_THREAD", RecvThread, 0},
        {"RECV_FROM_HOST", "main", RecvThread, 1},
        {"DEBUG_MAIN_PROC", "oN", MainProc, 1},
    };
    for (const auto& c : cases) {
        // A null value removes the variable, so a setting inherited from the shell cannot answer
        // for the unset case.
        if (c.value)
            setenv(c.name, c.value, 1);
        else
            unsetenv(c.name);
        EXPECT_EQ(c.expected, c.read()) << c.name << "=" << (c.value ? c.value : "(unset)");
        unsetenv(c.name);
    }
    free(Overrun);
    Overrun = nullptr;
    MODEL_NAME = nullptr;
}

}  // namespace
