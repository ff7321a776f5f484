// The acquisition's set-up exchange between two subsystems (forked
// processes) through the controller stand-in (tools/): the block each sends
// (registered and trigger flags, trigger offsets) as the stand-in recorded
// it, the shared flags and trigger offsets each takes from the other's
// block, and replies that break the layout, which fail the exchange with an
// error status and copy nothing. A subsystem alone, or one in auto-run,
// exchanges nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../../../../tools/testsupport/xelo_controller.h"
#include "../../../../tools/testsupport/xelo_process.h"
#include "XeloAcquisition.h"
#include "XeloBytes.h"
#include "XeloComm.h"
#include "XeloController.h"
#include "XeloGlobals.h"
#include "XeloStatus.h"
#include "XeloSync.h"
#include "XeloSystemCtrl.h"

namespace {

char gModelName[] = "acqsynctest";

using Controller = xelotest::RecordingController;

// What each node registers: groups (indexes) and one trigger.
struct NodePlan {
    std::vector<int> groups;
    int triggerGroup, triggerOffset;
};
const NodePlan kPlan[3] = {{}, {{0, 1}, 1, -10}, {{1, 2}, 2, 7}};

double gSignal = 0, gLevel = 0.5, gOut = 0;
double* gSignalPtr = &gSignal;
double* gLevelPtr = &gLevel;
double* gTable[1] = {&gSignal};

// The messages printed so far.
std::string Messages() {
    std::string out;
    for (SystemRequestSlot* s = XeloSystemCtrl_NextStartupSlot(); s; s = XeloSystemCtrl_NextStartupSlot()) {
        int len = 0;
        const char* text = XeloSystemCtrl_SlotText(s, &len);
        if (text) out.append(text, size_t(len));
    }
    return out;
}

// A request to log group index g to x.mat.
int FileRequest(int32_t g) {
    uint8_t m[20 + 357] = {};
    XeloPutI32(m, 0, g);
    XeloPutI32(m, 4, 1);
    XeloPutI32(m, 8, 2);
    XeloPutI32(m, 20, 44);
    m[24] = 1;
    memcpy(m + 25, "/tmp/x.mat", 10);
    m[329] = 'v';
    return XeloProbeCtrl_Recv(probeCtrlParam, m, int32_t(sizeof m));
}

// One subsystem in a forked process: registration, the report, the
// exchange; its faults written to dir/node<k>.txt. wantSource: the error
// source a broken reply gives (empty for a sound reply).
int Participant(const std::string& address, const std::string& dir, int node, const std::string& wantSource) {
    if (chdir(dir.c_str()) != 0) return 2;
    MODEL_NAME = gModelName;
    const std::string name = "VE_TR_SYS_acqsynctest_" + std::to_string(getpid());
    SystemControlMemory* mem = nullptr;
    int fd = -1;
    if (XeloSystemCtrl_Init(name.c_str(), &mem, &fd, 1000) != 0) return 2;
    XeloErrorStatus.store(0);
    XeloAutoRunMode = 0;
    XeloLogicalNode = node;
    XeloMaster = node == 1 ? 1 : 0;
    nbSubSys = 2;
    XeloControllerSetReplyTimeout(10000);
    unsetenv("MaxDynamicSignals");
    unsetenv("AcquisitionMemory");
    std::string faults;
    auto check = [&faults](bool ok, const std::string& what) {
        if (!ok) faults += "FAULT: " + what + "\n";
    };
    check(XeloAcq_Init(&probeCtrlParam) == 0, "init");
    const NodePlan& plan = kPlan[node];
    for (int g : plan.groups) check(XeloAcq_Register(gTable, 1, g) == 0, "register " + std::to_string(g));
    check(XeloAcq_TriggerRegister(&gSignalPtr, &gLevelPtr, &gOut, plan.triggerGroup, 2, plan.triggerOffset) == 0,
          "trigger");
    check(XeloAcq_MemInit(nullptr) == 0, "memory");
    uint16_t recv = uint16_t(41000 + node), send = uint16_t(42000 + node);
    SendPidPorts(1000 + node, 2000 + node, 3000 + node, &recv, &send, address.c_str());
    check(XeloErrorStatus.load() == 0 && tmpCtrlSock > 0, "SendPidPorts");
    const int r = XeloAcq_Synchronize();
    const AcqGroupState* g = XeloAcqData.group;
    if (wantSource.empty()) {
        check(r == 0, "synchronize gave " + std::to_string(r));
        check(XeloErrorStatus.load() == 0, "error status " + std::to_string(XeloErrorStatus.load()));
        // group index 1 is on both nodes: shared on both, with node 1's trigger offset
        check(g[1].shared == 1, "group 2 shared");
        check(g[1].triggerOffset == -10, "group 2 offset " + std::to_string(g[1].triggerOffset));
        const int own = node == 1 ? 0 : 2;    // on this node alone
        const int other = node == 1 ? 2 : 0;  // on the other node alone: not active here
        check(g[own].shared == 0, "own group not shared");
        check(g[other].shared == 0 && g[other].triggerOffset == 0, "the other node's group left alone");
        if (node == 2) check(g[2].triggerOffset == 7, "own offset kept " + std::to_string(g[2].triggerOffset));
        // a group only the other node registered is the other's; one neither registered is refused, and
        // only the master says so
        check(XeloAcq_GroupUse(other) == XELO_ACQ_GROUP_ELSEWHERE, "the other node's group is not the other's");
        check(XeloAcq_GroupUse(5) == XELO_ACQ_GROUP_UNREGISTERED, "group 6 registered");
        check(XeloAcq_GroupUse(own) == XELO_ACQ_GROUP_NO_BUFFER, "own group without AcquisitionMemory");
        Messages();
        check(FileRequest(other) == 0 && XeloAcqData.params[other].toFile == 1, "the other node's group refused");
        check(FileRequest(5) == 0 && XeloAcqData.params[5].toFile == 0, "group 6 taken");
        const std::string printed = Messages();
        const bool told = printed.find("Data logging to file for group 6 refused: no block of the model registered "
                                       "the group") != std::string::npos;
        check(told == (node == 1), "group 6's refusal told by node " + std::to_string(node) + ":\n" + printed);
        check(printed.find("group " + std::to_string(other + 1) + " refused") == std::string::npos,
              "the other node's group refused:\n" + printed);
    } else {
        check(r == -2, "synchronize gave " + std::to_string(r) + " (-2 expected)");
        check(XeloErrorStatus.load() == 14, "error status " + std::to_string(XeloErrorStatus.load()));
        check(wantSource == XeloSourceError, std::string("source ") + XeloSourceError);
        for (int k = 0; k < 3; ++k) check(g[k].shared == 0, "nothing copied from a broken reply");
        check(node == 1 || g[1].triggerOffset == 0, "no offset copied from a broken reply");
    }
    const std::string text = Messages() + faults;
    if (tmpCtrlSock > 0) XeloTerminateReceive(tmpCtrlSock);
    XeloSystemCtrl_Stop(&mem, &fd);
    FILE* f = fopen((dir + "/node" + std::to_string(node) + ".txt").c_str(), "w");
    if (f) {
        fputs(text.c_str(), f);
        fclose(f);
    }
    return faults.empty() ? 0 : 1;
}

// Runs both nodes against the stand-in; the texts of the nodes that failed.
std::string RunBoth(const Controller& c, const std::string& wantSource) {
    pid_t pids[2];
    for (int node = 1; node <= 2; ++node) {
        pids[node - 1] = fork();
        if (pids[node - 1] == 0) _exit(Participant(c.address, c.dir.path, node, wantSource));
    }
    std::string out;
    for (int node = 1; node <= 2; ++node) {
        int st = -1;
        pid_t r = 0;
        for (int i = 0; i < 2000 && r == 0; i++) {
            r = waitpid(pids[node - 1], &st, WNOHANG);
            if (r == 0) usleep(10000);
        }
        if (r == 0) {
            kill(pids[node - 1], SIGKILL);
            waitpid(pids[node - 1], &st, 0);
        }
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            out += "node " + std::to_string(node) + ":\n" + xelotest::ReadFile(c.dir.File("node" + std::to_string(node) + ".txt"));
    }
    return out;
}

// The bytes of the messages of code 27 the stand-in received, by node.
std::vector<std::vector<uint8_t>> Blocks(const std::string& record) {
    std::vector<std::vector<uint8_t>> out(3);
    std::istringstream text(xelotest::ReadFile(record));
    std::string line;
    while (std::getline(text, line)) {
        if (line.find("\"dir\": \"in\"") == std::string::npos || line.find("\"code\": 27,") == std::string::npos) continue;
        const size_t h = line.find("\"hex\": \"");
        if (h == std::string::npos) continue;
        const std::string hex = line.substr(h + 8, line.find('"', h + 8) - h - 8);
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        if (bytes.size() >= 9) {
            const int node = XeloGetU16(bytes.data(), 7);
            if (node >= 1 && node <= 2) out[size_t(node)] = bytes;
        }
    }
    return out;
}

TEST(AcqSynchronize, TwoSubsystemsShareGroupsAndTriggerOffsets) {
    Controller c({"--subsystems", "2", "--timeout", "30"});
    ASSERT_FALSE(c.address.empty());
    EXPECT_EQ("", RunBoth(c, ""));
    c.p.Wait(10000);
    // each node's block: 5-byte header, then 240 data bytes of 30 entries behind its 6-byte head
    const auto blocks = Blocks(c.record);
    for (int node = 1; node <= 2; ++node) {
        SCOPED_TRACE(node);
        const std::vector<uint8_t>& m = blocks[size_t(node)];
        ASSERT_EQ(251u, m.size());
        EXPECT_EQ(251, XeloGetU16(m.data(), 0));
        EXPECT_EQ(240, XeloGetU16(m.data(), 5));
        EXPECT_EQ(0, XeloGetU16(m.data(), 9)) << "kind";
        std::vector<uint8_t> want(240, 0);
        const NodePlan& plan = kPlan[node];
        for (int g : plan.groups) want[size_t(g) * 8] = 1;
        want[size_t(plan.triggerGroup) * 8 + 1] = 1;
        XeloPutI32(want.data(), size_t(plan.triggerGroup) * 8 + 4, plan.triggerOffset);
        EXPECT_EQ(want, std::vector<uint8_t>(m.begin() + 11, m.end()));
    }
}

TEST(AcqSynchronize, ABrokenReplyFailsTheExchange) {
    struct Case { const char* kind; const char* source; };
    for (Case k : {Case{"wrong-record-size", "XeloAcq_Synchronize"}, Case{"count-past-end", "SendCommrtExtraInfo"},
                   Case{"node-23", "SendCommrtExtraInfo"}}) {
        SCOPED_TRACE(k.kind);
        Controller c({"--subsystems", "2", "--timeout", "30", "--malformed", k.kind});
        ASSERT_FALSE(c.address.empty());
        EXPECT_EQ("", RunBoth(c, k.source));
        c.p.Wait(10000);
    }
}

// A subsystem alone and a subsystem in auto-run skip the exchange: 0, and not
// a byte on the controller's socket (here one end of a socket pair, the test
// holding the other). The last row, two subsystems on a controlled run,
// shows that the fixture sees an exchange: message 27 is written and, with
// nobody to answer, the exchange fails.
TEST(AcqSynchronize, ASubsystemAloneOrInAutoRunExchangesNothing) {
    struct Case { const char* name; int32_t subsystems, autoRun, result; bool sends; };
    const Case cases[] = {{"one subsystem", 1, 0, 0, false},
                          {"auto-run", 2, 1, 0, false},
                          {"two subsystems, controlled", 2, 0, -2, true}};
    unsetenv("MaxDynamicSignals");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        XeloErrorStatus.store(0);
        XeloMaster = 1;
        XeloLogicalNode = 1;
        nbSubSys = k.subsystems;
        XeloAutoRunMode = k.autoRun;
        XeloControllerSetReplyTimeout(200);
        ASSERT_EQ(0, XeloAcq_Init(&probeCtrlParam));
        ASSERT_EQ(0, XeloAcq_Register(gTable, 1, 0));
        ASSERT_EQ(0, XeloAcq_TriggerRegister(&gSignalPtr, &gLevelPtr, &gOut, 0, 2, -10));
        tmpCtrlSock = sv[0];
        EXPECT_EQ(k.result, XeloAcq_Synchronize());
        uint8_t byte;
        const bool sent = recv(sv[1], &byte, 1, MSG_DONTWAIT) == 1;
        EXPECT_EQ(k.sends, sent);
        if (!k.sends) {
            EXPECT_EQ(0, XeloErrorStatus.load());
            EXPECT_EQ(0, XeloAcqData.group[0].shared);
            EXPECT_EQ(-10, XeloAcqData.group[0].triggerOffset);
            // without the exchange a subsystem of several cannot tell a group no block registered
            EXPECT_EQ(k.subsystems > 1 ? XELO_ACQ_GROUP_ELSEWHERE : XELO_ACQ_GROUP_UNREGISTERED, XeloAcq_GroupUse(5));
        }
        if (tmpCtrlSock == sv[0]) close(sv[0]);  // a failed exchange closes it itself
        tmpCtrlSock = -1;
        close(sv[1]);
        XeloAcq_CloseAll();
    }
    XeloErrorStatus.store(0);
    XeloAutoRunMode = 0;
    XeloMaster = 0;
    nbSubSys = 1;
    XeloControllerSetReplyTimeout(0);
}

}  // namespace
