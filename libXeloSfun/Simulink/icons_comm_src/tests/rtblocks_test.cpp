// The inter-subsystem send and receive blocks between two subsystems of one
// machine (this test the master, node 1; a forked child the slave, node 2)
// over the shared-memory transport: blocks parsed from a run's text, stamped
// messages checked every step in both directions; a sender whose step jumps
// or whose message is garbled, which the receiver reports with error status
// 17 and the step it expected; a sender that vanishes, whose stale message
// the receiver does not check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "CommRt.h"
#include "XeloGlobals.h"
#include "XeloRtBlocks.h"
#include "XeloRtLink.h"
#include "XeloRtShMem.h"
#include "XeloSharedMem.h"
#include "XeloStatus.h"
#include "XeloSystemCtrl.h"
#include "simstruc.h"

// No model in this program: the step functions that the executive's task
// code names.
void MdlOutputs(int_T) {}
void MdlUpdate(int_T) {}

namespace {

enum { STEPS = 300, JUMP_AT = 250 };

// What the slave does at its fault's step (JUMP_AT unless told): nothing, its
// step jumps by one, its message is garbled, or it ends at once (as if killed).
enum Fault { NONE, JUMP, GARBLE, VANISH };

// One subsystem: its memory, its blocks from text, set-up, then steps, with
// the fault at step at. The error status.
int RunSubsystem(int node, const char* blocksText, Fault fault, std::string* messages, int at = JUMP_AT) {
    XeloLogicalNode = node;
    XeloMaster = node == 1;
    XeloInstanceId = 0;
    XeloAutoRunMode = 1;
    nbSubSys = 2;
    logNodeMax = 10;
    subSysSampleTime = 0.001;
    XeloStatusDecimation = 1;
    sendStateFirst = 0;
    XeloErrorStatus.store(0);
    const std::string sys = "VE_TR_SYS_rtblocks_" + std::to_string(getpid());
    SystemControlMemory* mem = nullptr;
    int fd = -1;
    if (XeloSystemCtrl_Init(sys.c_str(), &mem, &fd, 1000) != 0) return -1;
    const std::string rtName = "RT_rtblocks_" + std::to_string(getpid());
    int handle = -1;
    if (RT_Init(rtName.c_str(), &memRT, &handle) != 0) return -1;
    XeloActualStep = &memRT->stepCounter;
    // in the registry, so that a peer waiting for this one sees it end
    XeloRtRegistry* registry = nullptr;
    SubsystemEntry* entry = nullptr;
    int regFd = -1;
    VeSem* lock = nullptr;
    if (InitXeloSharedMem(&registry, &entry, &regFd, &lock) > 1 || !entry) return -1;
    entry->logicalNode = node;
    entry->instanceId = 0;
    XeloRtListAdd(node == 1 ? memRT->slaveList : memRT->masterList, node == 1 ? 2 : 1);
    XeloRtBlock blocks[4];
    const int n = XeloRtBlocksParse(blocksText, blocks, 4);
    int rc = n == 2 ? XeloRtBlocksStart(memRT, blocks, n) : -2;
    if (rc == 0) rc = CommRtInit(COMMRT_TYPE_OHCI, nullptr);  // the node map puts both on one host: kind 4
    if (rc == 0) rc = XeloInitMultiRecvLists(memRT);
    XeloStatusSetCommand(&StatusLocal, XELO_CMD_RUN);
    XeloExecState.store(XELO_STATE_RUNNING);
    double step = 0;
    for (int i = 1; rc == 0 && i <= STEPS && XeloErrorStatus.load() == 0; i++) {
        const bool now = i == at;
        if (now && fault == VANISH) _exit(0);
        step += (now && fault == JUMP) ? 2 : 1;
        *XeloActualStep = step;
        memRT->exchangePending = 1;
        for (XeloRtBlock& b : blocks) {
            if (&b - blocks >= n) break;
            if (b.send && now && fault == GARBLE) {
                memset(b.message, 0x5A, b.size);
                XeloSendRt(memRT, b.node);
            } else if (b.send) {
                XeloRtSendBlockOutputs(memRT, &b);
            } else {
                XeloRtRecvBlockOutputs(memRT, &b);
            }
        }
        if (now && fault == GARBLE) break;  // the master stops on it; nothing more comes
    }
    const int status = rc != 0 ? 100 + rc : XeloErrorStatus.load();
    if (messages) {
        for (SystemRequestSlot* s = XeloSystemCtrl_NextStartupSlot(); s; s = XeloSystemCtrl_NextStartupSlot()) {
            int len = 0;
            const char* text = XeloSystemCtrl_SlotText(s, &len);
            if (text) messages->append(text, size_t(len));
        }
    }
    GBLbuf.stop.store(1);  // a peer still waiting gives up
    CommRtClose();
    for (int i = 0; i < n; i++) XeloRtBlockTerminate(&blocks[i]);
    RT_Stop(&memRT, &handle);
    CloseXeloSharedMem(getpid(), 0, 0);
    XeloSystemCtrl_Stop(&mem, &fd);
    return status;
}

class RtBlocks : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("WATCHDOG", "OFF", 1);
        setenv("DISPLAY_PRINTF", "OFF", 1);
        setenv("nODE_mAP_lOG_nAME", "1 hostA 2 hostA", 1);
        MODEL_NAME = strdup("rtblocks_1_sm_master");
        GBLbuf.stop.store(0);
    }
};

TEST_F(RtBlocks, StampedMessagesEveryStepAndTheSlavesFaults) {
    const std::string line = "XeloRtRecvBlock: message from logical node 2 carries step ";
    struct Case {
        const char* name;
        Fault fault;
        int status;          // the master's error status
        std::string wanted;  // in the master's messages
        int at = JUMP_AT;    // the fault's step
    };
    const Case cases[] = {
        {"in step", NONE, 0, ""},
        {"the slave's step jumps", JUMP, 17,
         line + std::to_string(JUMP_AT + 1) + ", " + std::to_string(JUMP_AT) + " expected"},
        // the stamp read from the garbled bytes, printed short; the step expected the block's own
        {"a garbled message", GARBLE, 17, line + "1.78388675173214e+127, " + std::to_string(JUMP_AT) + " expected"},
        {"a garbled first message", GARBLE, 17,
         "XeloRtRecvBlock: first message from logical node 2 is damaged (it carries step 1.78388675173214e+127)", 1},
        // its receive fails (31): the message the block holds is the last one, not checked again
        {"the slave vanishes", VANISH, 31, "logical node 2 stopped running (process "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = fork();
        if (child == 0) _exit(RunSubsystem(2, "send:1:1459:0.001 recv:1:40:0.001", c.fault, nullptr, c.at));
        std::string messages;
        const int status = RunSubsystem(1, "send:2:40:0.001 recv:2:1459:0.001", NONE, &messages);
        int st = 0;
        for (int i = 0; i < 3000 && waitpid(child, &st, WNOHANG) == 0; i++) usleep(10000);
        if (waitpid(child, &st, WNOHANG) == 0) {
            kill(child, SIGKILL);
            waitpid(child, &st, 0);
        }
        EXPECT_EQ(c.status, status) << messages;
        if (c.fault == NONE) {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the slave checked every stamp";
        }
        if (!c.wanted.empty()) {
            EXPECT_NE(std::string::npos, messages.find(c.wanted)) << messages;
        }
        if (c.fault == NONE || c.fault == VANISH) {
            EXPECT_EQ(std::string::npos, messages.find("XeloRtRecvBlock")) << messages;
        }
        if (c.fault == VANISH) {  // what the ended slave left
            for (const char* prefix : {"/RT_rtblocks_", "/VE_TR_SYS_rtblocks_"})
                shm_unlink((prefix + std::to_string(child)).c_str());
        }
        GBLbuf.stop.store(0);
    }
}

TEST(RtBlocksParse, ItemsOfARun) {
    XeloRtBlock b[3];
    ASSERT_EQ(2, XeloRtBlocksParse(" send:2:64:0.002\trecv:3:24:0.001 ", b, 3));
    EXPECT_EQ(1, b[0].send);
    EXPECT_EQ(2, b[0].node);
    EXPECT_EQ(64u, b[0].size);
    EXPECT_DOUBLE_EQ(0.002, b[0].period);
    EXPECT_EQ(0, b[1].send);
    EXPECT_EQ(0, XeloRtBlocksParse("", b, 3));
    for (const char* bad : {"sned:2:64:0.1", "send:2:4:0.1", "send:2:64", "send:2:64:0.1x", "recv:2:64:-1"})
        EXPECT_EQ(-1, XeloRtBlocksParse(bad, b, 3)) << bad;
    EXPECT_EQ(-1, XeloRtBlocksParse("send:2:8:1 send:3:8:1", b, 1)) << "more than room";
}

}  // namespace
