// The connection layer in process: kinds and decimations chosen by set-up
// (a table of cases, the worked example among them), block-list merging and
// repeated registration, the decimated receive, the user-supplied transport
// and its refusal of a null operation, and the controller's exchanges (two
// stage-0 rounds and the stage-1 barrier) through the controller stand-in,
// also when a transport fails its set-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../../../tools/testsupport/xelo_controller.h"
#include "CommRt.h"
#include "XeloComm.h"
#include "XeloController.h"
#include "XeloGlobals.h"
#include "XeloSystemCtrl.h"
#include "xelo_startup_messages.h"

namespace {

char gModelName[] = "commrttest";

// Each test starts from the same globals and its own control memory. The tests then register
// connections, run CommRtInit, which writes kind, decimation and transfer handles into the
// registered records, and check those fields.
class Layer : public ::testing::Test {
protected:
    void SetUp() override {
        MODEL_NAME = gModelName;
        // The process id keeps the control memory name distinct between test processes running at
        // the same time.
        name_ = "VE_TR_SYS_commrttest_" + std::to_string(getpid());
        ASSERT_EQ(0, XeloSystemCtrl_Init(name_.c_str(), &mem_, &fd_, 1000));
        // The node map decides which peers count as local. Clearing it here also undoes the setenv
        // of the node map test, which does not restore the environment itself.
        unsetenv("nODE_mAP_lOG_nAME");
        XeloErrorStatus.store(0);
        // With auto run on, CommRtInit needs no controller. The tests that want the exchanges
        // switch it off themselves.
        XeloAutoRunMode = 1;
        XeloLogicalNode = 1;
        logNodeMax = 10;
        // The base step and the status decimation below give a status period of 10 * 0.001 = 0.01
        // s, on which the expected numbers of the decimation table rest.
        subSysSampleTime = 0.001;
        XeloStatusDecimation = 10;
        XeloMultiTaskingMode = 0;
        XeloExecState.store(XELO_STATE_PAUSED);
    }
    void TearDown() override {
        // The layer is closed while the control memory still exists. Some tests have already
        // closed it by then, so CommRtClose has to stand a second call.
        CommRtClose();
        XeloSystemCtrl_Stop(&mem_, &fd_);
    }
    // The messages printed so far.
    std::string Messages() { return xelotest::TakeStartupMessages(); }
    std::string name_;
    SystemControlMemory* mem_ = nullptr;
    int fd_ = -1;
};

uint8_t gData[256];

// A connection of one 8-byte block.
void Register(RtConn* c, bool send, int peer, double period, uint16_t kind) {
    // Kind 0 leaves the choice to CommRtInit, while any other value is a kind set beforehand. The
    // block and its list below are locals, gone when this helper returns, so later checks see only
    // what the init call kept.
    c->commType = kind;
    c->period = period;
    CommRtBlock b{gData, 8};
    CommRtBlkList l{1, 8, &b};
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(0, send ? CommRtSendInit(c, peer, &l) : CommRtRecvInit(c, peer, &l));
}

// The expected decimations pair with the periods by index, so each expected vector must be as long
// as its period vector or the checks read past its end.
struct DecimationCase {
    const char* name;
    int multiTasking;
    std::vector<double> recvPeriods;  // 0: a status connection
    std::vector<double> sendPeriods;
    std::vector<int> recvDecimation, sendDecimation;
};

TEST_F(Layer, DecimationsFollowTheFastestDataReceive) {
    // In the worked example the status connections get 0.01 / 0.002 = 5. In the second case e is
    // 0.004, so 0.008 gives 2, and the status quotient 0.01 / 0.004 = 2.5 is expected as 3.
    const DecimationCase cases[] = {
        // base 0.001 s, status every 10 steps, a data receive of 0.002 s: e = 0.002
        {"worked example", 0, {0.002, 0}, {0, 0.002}, {1, 5}, {5, 1}},
        {"data at 0.004 s", 0, {0.004, 0.008, 0}, {0}, {1, 2, 3}, {3}},
        // e is the base step: status every 10 steps
        {"status only", 0, {0, 0}, {0}, {10, 10}, {10}},
        // multi-tasking: e is the status period
        {"status only, multi-tasking", 1, {0}, {0}, {1}, {1}},
        // no receive at all: e keeps its start value, a tiny quotient
        {"no receive", 0, {}, {0, 0.5}, {}, {0, 1}},
    };
    for (const DecimationCase& c : cases) {
        SCOPED_TRACE(c.name);
        XeloMultiTaskingMode = int16_t(c.multiTasking);
        // Sized once and not resized afterwards: set-up writes back into the registered records,
        // so they must not move before CommRtClose.
        std::vector<RtConn> recv(c.recvPeriods.size()), send(c.sendPeriods.size());
        // Every connection of a direction gets its own peer, because a second record for the same
        // peer would not be entered in the list.
        for (size_t i = 0; i < recv.size(); i++) Register(&recv[i], false, int(2 + i), c.recvPeriods[i], 0);
        for (size_t i = 0; i < send.size(); i++) Register(&send[i], true, int(2 + i), c.sendPeriods[i], 0);
        ASSERT_EQ(0, CommRtInit(3, nullptr));  // kind 3: lists, no transport
        for (size_t i = 0; i < recv.size(); i++) {
            EXPECT_EQ(3, recv[i].commType);
            EXPECT_EQ(c.recvDecimation[i], recv[i].decimation) << "receive " << i;
            EXPECT_EQ(recv[i].decimation, recv[i].stepCount) << "the first call while running transfers";
        }
        for (size_t i = 0; i < send.size(); i++) EXPECT_EQ(c.sendDecimation[i], send[i].decimation) << "send " << i;
        // Has to come before the end of the loop body, where the vectors holding the registered
        // records are destroyed.
        CommRtClose();
    }
}

TEST_F(Layer, KindsFromTheNodeMapAndKindsSetBefore) {
    // The map is a series of node number and host pairs. This process is node 1 on hostA, so node
    // 2 is local and node 3 is not.
    setenv("nODE_mAP_lOG_nAME", "1 hostA 2 hostA 3 hostB", 1);
    RtConn same{}, other{}, forwarded{}, preset{};
    Register(&same, false, 2, 0, 0);
    Register(&other, false, 3, 0, 0);
    // With logNodeMax at 10 this registers peer 12, and 12 - 10 = 2 leads back to a node on the
    // same host.
    Register(&forwarded, true, 2 + logNodeMax, 0, 0);  // a second connection with node 2
    Register(&preset, true, 3, 0, 9);
    ASSERT_EQ(0, CommRtInit(3, nullptr));
    EXPECT_EQ(COMMRT_TYPE_SHMEM, same.commType) << "a peer of the same host";
    EXPECT_EQ(3, other.commType);
    EXPECT_EQ(COMMRT_TYPE_SHMEM, forwarded.commType) << "the peer's number less logNodeMax";
    EXPECT_EQ(9, preset.commType) << "a kind set before is kept";
    EXPECT_EQ(0, preset.decimation) << "and its send decimation stays 0";
    // The first argument selects the direction, 0 for receive. The only connection of kind 9 is a
    // send, so the receive list of that kind is absent.
    ASSERT_NE(nullptr, CommRtKindList(0, COMMRT_TYPE_SHMEM));
    EXPECT_EQ(nullptr, CommRtKindList(0, 9));
    EXPECT_EQ(nullptr, CommRtKindList(1, 10));
}

TEST_F(Layer, BlockListsMergeOnlyTouchingNeighbours) {
    uint8_t a[64];
    RtConn c{};
    // a, a+8 touch; a+20 has a gap; a+16 touches a+8's end but is not its neighbour
    CommRtBlock first[3] = {{a, 8}, {a + 8, 8}, {a + 20, 4}};
    CommRtBlkList l1{3, 20, first};
    CommRtBlock second[2] = {{a + 24, 4}, {a + 16, 4}};
    CommRtBlkList l2{2, 8, second};
    ASSERT_EQ(0, CommRtRecvInit(&c, 4, &l1));
    ASSERT_EQ(0, CommRtRecvInit(&c, 4, &l2));  // same peer, same record: appended
    const CommRtBlkList* b = CommRtBlocks(&c);
    ASSERT_NE(nullptr, b);
    // Five blocks shrink to three: a with a+8, a+20 with a+24, and a+16 alone. Merging looks only
    // at the block just before in registration order, so the order of the data is kept, and the
    // total 16 + 8 + 4 equals the registered 20 + 8.
    ASSERT_EQ(3, b->count);
    EXPECT_EQ(a, b->blocks[0].data);
    EXPECT_EQ(16u, b->blocks[0].length);
    EXPECT_EQ(a + 20, b->blocks[1].data);
    EXPECT_EQ(8u, b->blocks[1].length) << "a+20 and a+24 touch once appended";
    EXPECT_EQ(a + 16, b->blocks[2].data);
    EXPECT_EQ(28u, b->total);
    // a second record for the same peer is not entered twice; the total grows
    RtConn again{};
    CommRtBlock more{a + 40, 4};
    CommRtBlkList l3{1, 4, &more};
    ASSERT_EQ(0, CommRtRecvInit(&again, 4, &l3));
    ASSERT_EQ(0, CommRtInit(3, nullptr));
    const XferList* r = CommRtKindList(0, 3);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(1, r->numXfers);
    // Set-up replaced kind 0 with the default 3 before the lists were built, so no list remains
    // under 0.
    EXPECT_EQ(nullptr, CommRtKindList(0, 0));
    EXPECT_EQ(22, CommRtRecvInit(nullptr, 1, &l1));
    // 65536 is the first peer number that does not fit in 16 bits.
    EXPECT_EQ(22, CommRtSendInit(&c, 65536, &l1));
}

std::vector<std::string> gCalls;
int CountingXfer(void*, void*, void*) {
    gCalls.push_back("xfer");
    return 0;
}

TEST_F(Layer, DecimatedReceiveCountsOnlyWhileRunning) {
    RtConn c{};
    Register(&c, false, 2, 0.004, 0);
    ASSERT_EQ(0, CommRtInit(3, nullptr));
    ASSERT_EQ(1, c.decimation);
    // The only data receive sets the pace itself and gets decimation 1, which would never skip a
    // call. The values are therefore overwritten after set-up, with the counter equal to the
    // decimation so that the first running call is due.
    c.decimation = 3;
    c.stepCount = 3;
    c.xferFunc = CommRtFunctionHandle(CountingXfer);
    XferList list{1, 8, {&c}};
    XferLists lists{1, {&list}};
    gCalls.clear();
    XeloExecState.store(XELO_STATE_PAUSED);
    for (int i = 0; i < 4; i++) EXPECT_EQ(0, CommRtMultiRecv(&lists));
    EXPECT_EQ(4u, gCalls.size()) << "paused: every call transfers";
    EXPECT_EQ(3, c.stepCount) << "and the counter stays";
    gCalls.clear();
    XeloExecState.store(XELO_STATE_RUNNING);
    // The counter starts at 3, so call 1 transfers, calls 2 and 3 are skipped, call 4 transfers
    // and so on. Seven calls cover two full intervals.
    for (int i = 0; i < 7; i++) CommRtRecv(&c);
    EXPECT_EQ(3u, gCalls.size()) << "calls 1, 4 and 7";
    c.xferFunc = 0;
    EXPECT_EQ(5, CommRtXfer(&c)) << "an unprepared connection fails its transfer";
}

// ---- The user-supplied transport ----
std::vector<std::string> gUser;
// A direction without connections may come as a null list, which is logged as 0.
int UserInit(XferList* send, XferList* recv) {
    gUser.push_back("init " + std::to_string(send ? send->numXfers : 0) + " " + std::to_string(recv ? recv->numXfers : 0));
    return 0;
}
void UserClose(void) { gUser.push_back("close"); }
int gContext = 7;
// Serves as both the receive and the send preparation, so the log tells the two apart only by
// order and by the direction in the following "buf" entry.
int UserPrep(int peer, void** context, CommRtXferFunc* f) {
    gUser.push_back("prep " + std::to_string(peer));
    *context = &gContext;
    *f = CountingXfer;
    return 0;
}
// Hands the block list back as the first transfer argument, which lets the test check that the
// layer stores that pointer in the connection.
int UserBuf(void*, CommRtBlkList* d, int direction, void** a1, void** a2) {
    gUser.push_back("buf " + std::to_string(d->total) + " " + std::to_string(direction));
    *a1 = d;
    *a2 = nullptr;
    return 0;
}

TEST_F(Layer, UserTransportAndANullOperation) {
    CommRtLayer layer{UserInit, UserClose, UserPrep, UserPrep, UserBuf};
    ASSERT_EQ(0, VeCommRtRegister(&layer));
    CommRtLayer broken = layer;
    broken.bufPrep = nullptr;
    EXPECT_EQ(22, VeCommRtRegister(&broken));
    const std::string m = Messages();
    EXPECT_NE(std::string::npos, m.find("User supplied RT communications library has been registered.")) << m;
    EXPECT_NE(std::string::npos,
              m.find("VeCommRtRegister: invalid function pointer specified for user-supplied RT comm library"))
        << m;
    RtConn r{}, s{};
    Register(&r, false, 2, 0, 0);
    Register(&s, true, 2, 0, 0);
    gUser.clear();
    // UDP is asked for as the default, yet the registered layer takes the connections. The log
    // shows one init with both lists, then preparation and buffer set-up per connection, receives
    // (direction 0) ahead of sends (direction 1).
    ASSERT_EQ(0, CommRtInit(COMMRT_TYPE_UDP, nullptr));
    EXPECT_EQ(COMMRT_TYPE_USER, r.commType) << "the earlier registration is kept";
    EXPECT_EQ(std::vector<std::string>({"init 1 1", "prep 2", "buf 8 0", "prep 2", "buf 8 1"}), gUser);
    EXPECT_EQ(&gContext, CommRtPointer(r.context));
    EXPECT_EQ(CommRtBlocks(&s), CommRtPointer(s.xferArg1));
    CommRtClose();
    EXPECT_EQ("close", gUser.back());
}

// ---- The controller's exchanges ----

// The stages of the set-up blocks (message 27) the stand-in recorded.
std::vector<int> RecordedStages(const std::string& record) {
    std::vector<int> stages;
    size_t at = 0;
    while ((at = record.find("\"code\": 27", at)) != std::string::npos) {
        const size_t h = record.find("\"hex\": \"", at) + 8;
        const std::string hex = record.substr(h, 22);  // 11 bytes
        stages.push_back(std::stoi(hex.substr(18, 2), nullptr, 16) | std::stoi(hex.substr(20, 2), nullptr, 16) << 8);
        // Moves the search past this match; otherwise the same message would be found forever.
        at = h;
    }
    return stages;
}

TEST_F(Layer, ExchangesTwoStageZeroRoundsAndTheBarrierAlsoAfterAFailedTransport) {
    struct Case {
        const char* name;
        uint16_t kind;  // of one receive connection; 0 none
        int result, status;
    } cases[] = {
        {"no connections", 0, 0, 0},
        {"IEEE 1394, no card", COMMRT_TYPE_OHCI, 5, 32},
        {"Lumeric, no board", COMMRT_TYPE_LUMERIC, 5, 44},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xelotest::RecordingController ctrl({"--subsystems", "1", "--timeout", "20"});
        ASSERT_FALSE(ctrl.address.empty());
        XeloAutoRunMode = 0;
        // Cleared for each case, since the error status of a failed transport would otherwise
        // carry over into the next check.
        XeloErrorStatus.store(0);
        uint16_t recvPort = 41000, sendPort = 42000;
        // Leaves the controller connection in tmpCtrlSock, over which CommRtInit runs its
        // exchanges, so it has to come first.
        SendPidPorts(getpid(), 0, 0, &recvPort, &sendPort, ctrl.address.c_str());
        ASSERT_GT(tmpCtrlSock, 0);
        RtConn conn{};
        if (c.kind) Register(&conn, false, 2, 0, c.kind);
        EXPECT_EQ(c.result, CommRtInit(COMMRT_TYPE_UDP, nullptr));
        EXPECT_EQ(c.status, XeloErrorStatus.load());
        EXPECT_EQ(0u, conn.xferFunc) << "nothing prepared after a failure";
        XeloTerminateReceive(tmpCtrlSock);
        tmpCtrlSock = 0;
        ctrl.Exit();
        EXPECT_EQ(std::vector<int>({0, 0, 1}), RecordedStages(xelotest::ReadFile(ctrl.record)));
        CommRtClose();
    }
    EXPECT_NE(std::string::npos, Messages().find("No OHCI card found"));
}

TEST_F(Layer, AutoRunSendsNothingToTheController) {
    XeloAutoRunMode = 1;
    // No connection is registered and no socket is open, so the two results below differ through
    // the auto run mode alone.
    tmpCtrlSock = 0;
    EXPECT_EQ(0, CommRtInit(COMMRT_TYPE_UDP, nullptr));
    XeloAutoRunMode = 0;
    EXPECT_EQ(5, CommRtInit(COMMRT_TYPE_UDP, nullptr)) << "without a controller the first exchange fails";
}

}  // namespace
