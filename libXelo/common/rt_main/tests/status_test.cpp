// The status-word protocol in an in-process harness of one to three
// subsystems that exchange their status words as the subsystem link will:
// commands, handshakes, notifications and their order.

// Each node keeps its own copy of the protocol's process-wide state, swapped
// in around its UpdateStatusGlobal; each sent word is copied into the
// receivers' RecvStatus. A small stand-in of the step loop applies parameter
// changes, takes snapshots and ends single steps between the exchanges. The
// services the protocol calls are replaced through XeloStatusOps to record
// every notification and feedback in order. A synchronised probe command
// runs through each node's real probe control and acquisition.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../XeloComm/tests/engine_peer.h"
#include "XeloAcquisition.h"
#include "XeloBytes.h"
#include "XeloDataServices.h"
#include "XeloGlobals.h"
#include "XeloParameters.h"
#include "XeloPrint.h"
#include "XeloRtMain.h"
#include "XeloSharedMem.h"
#include "XeloStatus.h"
#include "XeloSysNotify.h"
#include "XeloSync.h"
#include "XeloSystemCtrl.h"

namespace {

// ---- Recorded service calls ----
struct Event {
    int node;
    std::string what;
    int code;
    int value;
    std::string text;
};
std::vector<Event> gEvents;
int gNode = 0;  // the node whose state is swapped in

void Record(const char* what, int code = 0, int value = 0, const char* text = nullptr) {
    gEvents.push_back({gNode, what, code, value, text ? text : ""});
}
int16_t LastCmdCode() {
    int16_t c;
    memcpy(&c, gLastSysCmd.bytes + 9, 2);
    return c;
}
int HookNotify(int code, int, const char*, int) { return Record("notify", code), 0; }
int HookFeedback(const char*) {
    if (gSysFeedbackSent) return 0;  // as the real feedback: once per host command
    gSysFeedbackSent = 1;
    return Record("feedback", LastCmdCode()), 0;
}
int HookParamFeedback(int code, int value, const char* text) { return Record("param", code, value, text), 0; }
int HookSnapFeedback(int code, int error, const char* text) { return Record("snapshot", code, error, text), 0; }
int HookProbeFeedback(int32_t group, void*, int32_t, int32_t command) { return Record("probe", command, group), 0; }
int HookEnable(int n) { return Record("enable", n), 0; }
int HookDisable(int mask) { return Record("disable", mask), 0; }
int HookTargets(int, int) { return Record("targets"), 3; }
int HookTrim(void) { return Record("trim"), 0; }
int HookTimeVector(void) { return Record("timevector"), 0; }

// Events of one node, as "what code" strings.
std::vector<std::string> Of(int node, size_t from = 0) {
    std::vector<std::string> out;
    for (size_t i = from; i < gEvents.size(); i++)
        if (gEvents[i].node == node) out.push_back(gEvents[i].what + " " + std::to_string(gEvents[i].code));
    return out;
}
int Count(const std::string& what, int node = -1) {
    int n = 0;
    for (auto& e : gEvents) n += e.what == what && (node < 0 || e.node == node);
    return n;
}

// ---- One node's copy of the protocol's state ----
struct Node {
    int32_t logicalNode = 0, master = 0, nbSub = 1, sendFirst = 0;
    SubsysStatus local{}, request{}, acqSync{}, recv[XELO_MAX_NODES]{}, acq{}, activeMask{};
    int32_t previous[XELO_MAX_NODES];
    int32_t exec = XELO_STATE_PAUSED, errorStatus = 0;
    int32_t button = XELO_CMD_PAUSE;  // a run starts with a pause command pending
    int32_t paramCmd = 0, blobsCmd = 0, snapCmd = 0, probeCmd = 0, morvexCmd = 0;
    int32_t stParam = 0, stBlobs = 0, stSnap = 0, stProbe = 0, probeWait = INT_MAX, lastExec = XELO_STATE_PAUSED;
    XeloLastSysCmd lastSysCmd{};
    int32_t feedbackSent = 0, fwRate = 1, speed = 0, disableInt = 0, qzrDone = 0;
    uint8_t paramBuf[64]{};
    uint8_t blobBuf[300]{};
    XeloProbeControl probeState{};
    XeloSnapshotService snap{};
    // the acquisition (left cleared unless a test sets it up)
    AcqData acqData{};
    SubsysStatus* probeStatusWord = &StatusLocal;
    SubsysStatus* acqSyncWord = &StatusLocal;
    // what the step-loop stand-in did
    int applied = 0, blobsRun = 0, takes = 0, restores = 0;
    bool failRestorePrep = false;
    Node() {
        for (auto& p : previous) p = XELO_CMD_PAUSE;
    }
};

void Load(Node& n) {
    XeloLogicalNode = n.logicalNode;
    XeloMaster = n.master;
    nbSubSys = n.nbSub;
    sendStateFirst = n.sendFirst;
    StatusLocal = n.local;
    StatusRequest = n.request;
    StatusAcqSync = n.acqSync;
    memcpy(RecvStatus, n.recv, sizeof RecvStatus);
    memcpy(previousState, n.previous, sizeof previousState);
    statusAcq = n.acq;
    ACTIVE_ACQGR_MASK = n.activeMask;
    XeloExecState.store(n.exec);
    XeloErrorStatus.store(n.errorStatus);
    ButtonCommand = n.button;
    parameterCommand = n.paramCmd;
    blobsCommand = n.blobsCmd;
    snapshotCommand = n.snapCmd;
    probeCommand = n.probeCmd;
    MorvexCommand = n.morvexCmd;
    statusParam = n.stParam;
    statusBlobs = n.stBlobs;
    statusSnapshot = n.stSnap;
    statusProbe = n.stProbe;
    probeNbSubsysToWait = n.probeWait;
    lastXeloExecState = n.lastExec;
    gLastSysCmd = n.lastSysCmd;
    gSysFeedbackSent = n.feedbackSent;
    FWrate = n.fwRate;
    speedFactor = n.speed;
    XeloDisableInt = n.disableInt;
    QzrInitDone = n.qzrDone;
    pXeloRecvParameterData = n.paramBuf;
    pXeloRecvBlobsData = n.blobBuf;
    probe = n.probeState;
    snapshot = n.snap;
    XeloAcqData = n.acqData;
    ProbeStatus = n.probeStatusWord;
    pStatusAcqSync = n.acqSyncWord;
}

void Save(Node& n) {
    n.local = StatusLocal;
    n.request = StatusRequest;
    n.acqSync = StatusAcqSync;
    memcpy(n.recv, RecvStatus, sizeof RecvStatus);
    memcpy(n.previous, previousState, sizeof previousState);
    n.acq = statusAcq;
    n.activeMask = ACTIVE_ACQGR_MASK;
    n.exec = XeloExecState.load();
    n.errorStatus = XeloErrorStatus.load();
    n.button = ButtonCommand;
    n.paramCmd = parameterCommand;
    n.blobsCmd = blobsCommand;
    n.snapCmd = snapshotCommand;
    n.probeCmd = probeCommand;
    n.morvexCmd = MorvexCommand;
    n.stParam = statusParam;
    n.stBlobs = statusBlobs;
    n.stSnap = statusSnapshot;
    n.stProbe = statusProbe;
    n.probeWait = probeNbSubsysToWait;
    n.lastExec = lastXeloExecState;
    n.lastSysCmd = gLastSysCmd;
    n.feedbackSent = gSysFeedbackSent;
    n.fwRate = FWrate;
    n.speed = speedFactor;
    n.qzrDone = QzrInitDone;
    n.probeState = probe;
    n.snap = snapshot;
    n.acqData = XeloAcqData;
    n.probeStatusWord = ProbeStatus;
    n.acqSyncWord = pStatusAcqSync;
}

// The subsystems of one model: node 0 is the master (logical node 1), the
// others are slaves 2, 3, ...
struct Model {
    std::vector<Node> nodes;
    int round = 0;
    bool sendFirst = false;

    Model(int count, bool masterSendsFirst = false) : nodes(size_t(count)), sendFirst(masterSendsFirst) {
        for (int i = 0; i < count; i++) {
            nodes[size_t(i)].logicalNode = i + 1;
            nodes[size_t(i)].master = i == 0;
            nodes[size_t(i)].nbSub = count;
            nodes[size_t(i)].sendFirst = i == 0 && masterSendsFirst;
        }
    }
    int Size() const { return int(nodes.size()); }
    Node& operator[](int i) { return nodes[size_t(i)]; }

    // Runs f with node i's state swapped in.
    template <class F>
    void On(int i, F f) {
        gNode = i;
        Load(nodes[size_t(i)]);
        f();
        Save(nodes[size_t(i)]);
    }

    void Update(int i) {
        On(i, [&] {
            int32_t list[XELO_MAX_NODES + 1];
            if (Size() == 1) {
                UpdateStatusGlobal(&StatusLocal, nullptr);  // a subsystem alone
                return;
            }
            if (i == 0) {
                list[0] = Size() - 1;
                for (int s = 1; s < Size(); s++) list[s] = s + 1;
            } else {
                list[0] = 1;
                list[1] = 1;
            }
            UpdateStatusGlobal(RecvStatus, list);
        });
    }
    void Deliver(int from, int to) { nodes[size_t(to)].recv[from + 1] = nodes[size_t(from)].request; }

    // One status period. A master that receives first merges the slaves'
    // words of the previous period and sends; the slaves then merge its
    // word. When the master sends first, every node sends and then merges.
    void Round() {
        if (Size() > 1 && sendFirst) {
            for (int s = 1; s < Size(); s++) Deliver(0, s), Deliver(s, 0);
            for (int i = 0; i < Size(); i++) Update(i);
        } else {
            Update(0);
            for (int s = 1; s < Size(); s++) Deliver(0, s);
            for (int s = 1; s < Size(); s++) Update(s);
            for (int s = 1; s < Size(); s++) Deliver(s, 0);
        }
        for (int i = 0; i < Size(); i++) On(i, [&] { StepLoop(nodes[size_t(i)]); });
        round++;
    }
    void Rounds(int n) {
        for (int k = 0; k < n; k++) Round();
    }

    // What the step loop does between two exchanges (status decimation 1).
    static void StepLoop(Node& n) {
        if (statusParam == 2) statusParam = 3, n.applied++;
        if (statusBlobs == 2) statusBlobs = 3, n.blobsRun++;
        if (statusSnapshot == XELO_SNAP_WRITING) statusSnapshot = XELO_SNAP_TAKEN;
        if (statusSnapshot == XELO_SNAP_TAKE_NOW) statusSnapshot = XELO_SNAP_WRITING, n.takes++;
        if (statusSnapshot == XELO_SNAP_PREPARE_RESTORE)
            statusSnapshot = n.failRestorePrep ? XELO_SNAP_FAILED : XELO_SNAP_READY_RESTORE;
        if (statusSnapshot == XELO_SNAP_RESTORE_NOW) statusSnapshot = XELO_SNAP_RESTORED, n.restores++;
        if (XeloExecState.load() == XELO_STATE_SINGLE_STEP) {  // one step, then pause
            XeloStatusSetCommand(&StatusLocal, XELO_CMD_PAUSE);
            XeloStatusSetCommand(&StatusRequest, XELO_CMD_PAUSE);
            XeloExecState.store(XELO_STATE_PAUSED);
        }
    }

    // The host sends system command code to every subsystem: each records it
    // for its feedback; the master raises buttonCommand.
    void Host(int16_t code, int32_t buttonCommand) {
        for (int i = 0; i < Size(); i++) {
            Node& n = nodes[size_t(i)];
            memcpy(n.lastSysCmd.bytes + 9, &code, 2);
            n.feedbackSent = 0;
            if (i == 0) n.button = buttonCommand;
        }
    }
    bool AllIn(int32_t state) {
        for (auto& n : nodes)
            if (n.exec != state) return false;
        return true;
    }
};

class StatusProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = XeloStatusOps;
        XeloStatusOps = {HookNotify,  HookFeedback, HookParamFeedback, HookSnapFeedback, HookProbeFeedback,
                         HookEnable,  HookDisable,  HookTargets,       HookTrim,         HookTimeVector};
        gEvents.clear();
        XeloMultiThreadMode = 0;
        xeloEntry = nullptr;
    }
    void TearDown() override {
        XeloStatusOps = saved_;
        pXeloRecvParameterData = nullptr;
        pXeloRecvBlobsData = nullptr;
        xeloEntry = nullptr;
        XeloErrorStatus.store(0);
        XeloMaster = 0;
        nbSubSys = 1;
        sendStateFirst = 0;
    }
    // Loads the models to their first pause; clears what that recorded.
    static void Start(Model& m) {
        m.Rounds(2);
        ASSERT_TRUE(m.AllIn(XELO_STATE_PAUSED));
        gEvents.clear();
    }
    XeloStatusServices saved_{};
};

void SetHolders(Node& n, int16_t holders) { memcpy(n.paramBuf + 2, &holders, 2); }

// ---- Parameters ----

struct ParamCase {
    const char* name;
    bool holds[3];  // master, slave 2, slave 3
};

TEST_F(StatusProtocol, ParameterChangeHeldByTwoAppliesOnceAllHold) {
    const ParamCase cases[] = {{"master and slave 2", {true, true, false}}, {"slaves 2 and 3", {false, true, true}}};
    for (bool sendFirst : {false, true})
    for (const ParamCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (sendFirst ? ", master sends first" : ""));
        gEvents.clear();
        Model m(3, sendFirst);
        Start(m);
        // the change reaches the holders (the last one three periods late)
        // and the master, which learns the holder count in every case
        int last = c.holds[2] ? 2 : 1;
        SetHolders(m[0], 2);
        for (int i = 0; i < 3; i++)
            if (c.holds[i] && i != last) SetHolders(m[i], 2), m[i].paramCmd = 1;
        int untouched = c.holds[0] ? 2 : 0;

        int holdersAcked = -1, applyRound = -1, allApplied = -1, feedbackRound = -1;
        for (int r = 0; r < 16; r++) {
            if (r == 3) SetHolders(m[last], 2), m[last].paramCmd = 1;
            size_t before = gEvents.size();
            m.Round();
            bool allHold = true, allDone = true;
            for (int i = 0; i < 3; i++) {
                if (!c.holds[i]) continue;
                uint32_t f = XeloStatusParam(&m[i].request);
                allHold = allHold && (f == XELO_HS_HOLDING || (i == 0 && f == XELO_HS_APPLY));
                allDone = allDone && f == XELO_HS_APPLIED;
            }
            if (allHold && holdersAcked < 0) holdersAcked = r;
            if (allDone && allApplied < 0) allApplied = r;
            if (XeloStatusParam(&m[0].request) == XELO_HS_APPLY && applyRound < 0) applyRound = r;
            for (size_t k = before; k < gEvents.size(); k++)
                if (gEvents[k].what == "param") feedbackRound = r;
            // the node outside the change never takes part (a master still carries the command)
            EXPECT_EQ(0, m[untouched].stParam) << "round " << r;
            if (untouched != 0) {
                EXPECT_EQ(0u, XeloStatusParam(&m[untouched].request)) << "round " << r;
            }
        }
        ASSERT_GE(holdersAcked, 3) << "the late holder acknowledges after its message";
        EXPECT_EQ(holdersAcked + 1, applyRound) << "apply commanded once both holders' acknowledgements are in";
        for (int i = 0; i < 3; i++) EXPECT_EQ(c.holds[i] ? 1 : 0, m[i].applied) << "node " << i;
        ASSERT_EQ(1, Count("param"));
        ASSERT_EQ(1, Count("param", 0));
        EXPECT_EQ(46, gEvents.back().code);
        EXPECT_EQ("Successfully updated model parameters", gEvents.back().text);
        EXPECT_GT(feedbackRound, allApplied) << "feedback after both holders report 3";
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(0u, XeloStatusParam(&m[i].request)) << "node " << i;
            EXPECT_EQ(0, m[i].stParam) << "node " << i;
        }
    }
}

TEST_F(StatusProtocol, BothHoldersApplyInTheSamePeriod) {
    for (bool sendFirst : {false, true}) {
        SCOPED_TRACE(sendFirst ? "master sends first" : "master receives first");
        Model m(3, sendFirst);
        Start(m);
        SetHolders(m[0], 2);
        m[0].paramCmd = 1;
        SetHolders(m[2], 2);
        m[2].paramCmd = 1;
        int firstApplied[3] = {-1, -1, -1};
        for (int r = 0; r < 12; r++) {
            m.Round();
            for (int i = 0; i < 3; i++)
                if (m[i].applied && firstApplied[i] < 0) firstApplied[i] = r;
        }
        EXPECT_GE(firstApplied[0], 0);
        EXPECT_EQ(firstApplied[0], firstApplied[2]);
        EXPECT_EQ(-1, firstApplied[1]);
        EXPECT_EQ(1, Count("param"));
    }
}

// ---- Blobs ----

TEST_F(StatusProtocol, BlobRequestRunTogetherByTheSubsystemsNamed) {
    struct Case {
        const char* name;
        int32_t subsystems;  // as the request names them
        uint8_t masterSyncOnly;
    };
    const Case cases[] = {{"all three", 3, 0}, {"the master only synchronises", 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m(3);
        Start(m);
        for (int i = 0; i < 3; i++) {
            memcpy(m[i].blobBuf + 2, &c.subsystems, 4);
            m[i].blobBuf[6] = c.masterSyncOnly;
            m[i].blobsCmd = i == 2 ? 0 : 1;  // slave 3 gets the request two periods late
        }
        int firstRun[3] = {-1, -1, -1};
        for (int r = 0; r < 10; r++) {
            if (r == 2) m[2].blobsCmd = 1;
            m.Round();
            for (int i = 0; i < 3; i++)
                if (m[i].blobsRun && firstRun[i] < 0) firstRun[i] = r;
        }
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(1, m[i].blobsRun) << "node " << i;
            EXPECT_EQ(firstRun[0], firstRun[i]) << "node " << i;
            EXPECT_EQ(0u, XeloStatusBlob(&m[i].request)) << "node " << i;
            EXPECT_EQ(0, m[i].stBlobs) << "node " << i;
        }
    }
}

// ---- Execution state and notifications ----

TEST_F(StatusProtocol, CommandsChangeEveryNodeTogetherWithNotificationsInOrder) {
    for (bool sendFirst : {false, true}) {
        SCOPED_TRACE(sendFirst ? "master sends first" : "master receives first");
        gEvents.clear();
        Model m(3, sendFirst);
        Start(m);
        struct Step {
            int16_t code;
            int32_t button;
            int32_t state;                       // every node's state once the command is in force
            std::vector<std::string> announced;  // per node, in order
        };
        const Step steps[] = {
            {9, XELO_CMD_RUN, XELO_STATE_RUNNING, {"notify 9", "feedback 9"}},
            {7, XELO_CMD_PAUSE, XELO_STATE_PAUSED, {"enable 0", "notify 7", "feedback 7"}},
            // one step, then the step loop pauses: no second feedback
            {10, XELO_CMD_SINGLE_STEP, XELO_STATE_PAUSED, {"notify 9", "feedback 10", "enable 0", "notify 7"}},
            {9, XELO_CMD_RUN, XELO_STATE_RUNNING, {"notify 9", "feedback 9"}},
            // the close reports a reset
            {13, XELO_CMD_RESET, XELO_STATE_RESET, {"enable 1"}},
        };
        for (const Step& s : steps) {
            SCOPED_TRACE("host command " + std::to_string(s.code));
            size_t before = gEvents.size();
            m.Host(s.code, s.button);
            for (int r = 0; r < 6; r++) {
                m.Round();
                int32_t state = m[0].exec;
                for (int i = 1; i < 3; i++) EXPECT_EQ(state, m[i].exec) << "round " << r << " node " << i;
            }
            EXPECT_TRUE(m.AllIn(s.state));
            for (int i = 0; i < 3; i++) EXPECT_EQ(s.announced, Of(i, before)) << "node " << i;
        }
    }
}

TEST_F(StatusProtocol, PauseAskedBySlaveReachesAll) {
    Model m(3);
    Start(m);
    m.Host(9, XELO_CMD_RUN);
    m.Rounds(3);
    ASSERT_TRUE(m.AllIn(XELO_STATE_RUNNING));
    m[2].button = XELO_CMD_PAUSE;  // the host's pause reached slave 3 only
    m.Rounds(4);
    EXPECT_TRUE(m.AllIn(XELO_STATE_PAUSED));
    EXPECT_EQ(0, m[2].button) << "consumed once paused";
    // a stale pause report does not undo the next run
    m.Host(9, XELO_CMD_RUN);
    m.Rounds(4);
    EXPECT_TRUE(m.AllIn(XELO_STATE_RUNNING));
}

TEST_F(StatusProtocol, SlaveErrorStopsEveryNode) {
    Model m(3);
    Start(m);
    m.Host(9, XELO_CMD_RUN);
    m.Rounds(3);
    ASSERT_TRUE(m.AllIn(XELO_STATE_RUNNING));
    size_t before = gEvents.size();
    m[1].errorStatus = 13;
    m.Round();
    EXPECT_EQ(XELO_CMD_STOP_ON_ERROR, XeloStatusCommand(&m[1].request)) << "the slave asks for the stop";
    EXPECT_EQ(XELO_STATE_RUNNING, m[1].exec) << "until the master's word carries the stop";
    m.Round();
    EXPECT_EQ(XELO_CMD_STOP_ON_ERROR, XeloStatusCommand(&m[0].request));
    EXPECT_TRUE(m.AllIn(XELO_STATE_STOPPING));
    for (int i = 0; i < 3; i++) EXPECT_EQ(std::vector<std::string>{"enable 1"}, Of(i, before)) << "node " << i;
}

TEST_F(StatusProtocol, ResetIsNeverOverridden) {
    struct Case {
        const char* name;
        int nodes;
        bool sendFirst;
        int errorNode;       // node whose error status is set
        int roundsBetween;   // periods between the reset and the error (-1: the error comes first)
    };
    const Case cases[] = {
        {"slave error after the reset", 3, false, 2, 3},
        {"slave error in the reset's period", 3, false, 2, -1},
        {"master error in the reset's period, master sends first", 3, true, 0, 0},
        {"subsystem alone, error with the reset", 1, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m(c.nodes, c.sendFirst);
        Start(m);
        m.Host(9, XELO_CMD_RUN);
        m.Rounds(3);
        ASSERT_TRUE(m.AllIn(XELO_STATE_RUNNING));
        if (c.roundsBetween < 0) {
            // the slave's stop request is on its way when the host resets
            m.On(c.errorNode, [] { XeloStatusSetCommand(&StatusRequest, XELO_CMD_STOP_ON_ERROR); });
            m.Deliver(c.errorNode, 0);
            m[c.errorNode].errorStatus = 13;
            m.Host(13, XELO_CMD_RESET);
        } else {
            m.Host(13, XELO_CMD_RESET);
            m.Rounds(c.roundsBetween);
            m[c.errorNode].errorStatus = 13;
        }
        m.Rounds(4);
        EXPECT_TRUE(m.AllIn(XELO_STATE_RESET));
        EXPECT_EQ(XELO_CMD_RESET, XeloStatusCommand(&m[0].request));
        EXPECT_EQ(XELO_CMD_RESET, XeloStatusCommand(&m[0].local));
    }
}

TEST_F(StatusProtocol, SubsystemAloneMapsCommandsTheSameWay) {
    Model m(1);
    Start(m);
    struct Step {
        int16_t code;
        int32_t button;
        int32_t morvex;
        int32_t state;
        std::vector<std::string> announced;
    };
    const Step steps[] = {
        {9, XELO_CMD_RUN, 0, XELO_STATE_RUNNING, {"notify 9", "feedback 9"}},
        {7, XELO_CMD_PAUSE, 0, XELO_STATE_PAUSED, {"enable 0", "notify 7", "feedback 7"}},
        {10, XELO_CMD_SINGLE_STEP, 0, XELO_STATE_PAUSED, {"notify 9", "feedback 10", "enable 0", "notify 7"}},
        // trim and time vector leave the state to the analysis code
        {11, XELO_CMD_ANALYSIS, 1, XELO_STATE_PAUSED, {"targets 0", "trim 0"}},
        {12, XELO_CMD_ANALYSIS, 2, XELO_STATE_PAUSED, {"timevector 0"}},
        {9, XELO_CMD_RUN, 0, XELO_STATE_RUNNING, {"notify 9", "feedback 9"}},
        {13, XELO_CMD_RESET, 0, XELO_STATE_RESET, {"enable 1"}},
        {9, XELO_CMD_RUN, 0, XELO_STATE_RESET, {}},  // a reset is final
    };
    for (const Step& s : steps) {
        SCOPED_TRACE("host command " + std::to_string(s.code));
        size_t before = gEvents.size();
        m.Host(s.code, s.button);
        m[0].morvexCmd = s.morvex;
        m.Round();
        EXPECT_EQ(s.state, m[0].exec) << "in force at the next update";
        m.Rounds(3);
        EXPECT_EQ(s.state, m[0].exec);
        EXPECT_EQ(s.announced, Of(0, before));
        EXPECT_EQ(0, m[0].morvexCmd);
        if (s.button == XELO_CMD_ANALYSIS) m.On(0, [] { XeloStatusSetCommand(&StatusLocal, XELO_CMD_PAUSE); });
    }

    Model e(1);
    Start(e);
    e.Host(9, XELO_CMD_RUN);
    e.Round();
    e[0].errorStatus = 20;
    e.Round();
    EXPECT_EQ(XELO_STATE_STOPPING, e[0].exec);
}

// ---- Snapshots ----

TEST_F(StatusProtocol, SnapshotTakenTogetherAndReportedOnce) {
    Model m(3);
    Start(m);
    for (int i = 0; i < 3; i++) m[i].snapCmd = XELO_SNAP_READY_TAKE;
    m.Rounds(10);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(1, m[i].takes) << "node " << i;
        EXPECT_EQ(0u, XeloStatusSnapshot(&m[i].request)) << "node " << i;
    }
    ASSERT_EQ(1, Count("snapshot"));
    EXPECT_EQ(48, gEvents.back().code);
    EXPECT_EQ(0, gEvents.back().value);
    EXPECT_EQ("Snapshot successfully taken.", gEvents.back().text);

    // an indexed take is named once and not restarted while it is written
    gEvents.clear();
    for (int i = 0; i < 3; i++) {
        snprintf(m[i].snap.baseName, sizeof m[i].snap.baseName, "/tmp/node%d", i);
        m[i].snap.counter = 7;
    }
    m[0].snapCmd = XELO_SNAP_TAKE_INDEXED;
    m.Rounds(12);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(2, m[i].takes) << "node " << i;
        EXPECT_EQ("/tmp/node" + std::to_string(i) + "_7.snap", std::string(m[i].snap.path));
    }
    EXPECT_EQ(1, Count("snapshot"));

    // a name longer than the file path a snapshot buffer carries (303
    // characters) is refused when named: no take, the error reported once
    gEvents.clear();
    for (int i = 0; i < 3; i++) {
        const std::string base(297, char('a' + i));  // + "_7.snap": 304 characters
        snprintf(m[i].snap.baseName, sizeof m[i].snap.baseName, "%s", base.c_str());
    }
    m[0].snapCmd = XELO_SNAP_TAKE_INDEXED;
    m.Rounds(12);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(2, m[i].takes) << "node " << i;
        EXPECT_EQ("", std::string(m[i].snap.path)) << "node " << i;
    }
    ASSERT_EQ(1, Count("snapshot"));
    EXPECT_NE(0, gEvents.back().value);
}

TEST_F(StatusProtocol, SnapshotRestoreFailureReportedOnceWithErrorFlag) {
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "slave 3 cannot prepare" : "all restore");
        gEvents.clear();
        Model m(3);
        Start(m);
        m[2].failRestorePrep = fail;
        for (int i = 0; i < 3; i++) m[i].snapCmd = XELO_SNAP_PREPARE_RESTORE;
        m.Rounds(10);
        ASSERT_EQ(1, Count("snapshot"));
        EXPECT_EQ(49, gEvents.back().code);
        EXPECT_EQ(fail ? 1 : 0, gEvents.back().value);
        EXPECT_EQ(fail ? "An error occurs while taking or restoring a snapshot." : "Snapshot successfully restored.",
                  gEvents.back().text);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(fail ? 0 : 1, m[i].restores) << "node " << i;
            EXPECT_EQ(0u, XeloStatusSnapshot(&m[i].request)) << "node " << i;
            EXPECT_EQ(0, m[i].stSnap) << "node " << i;
        }
    }
}

// ---- Probe control ----

TEST_F(StatusProtocol, ProbeChangeAppliedByAllThenReported) {
    Model m(3);
    Start(m);
    m[0].probeWait = 3;
    int16_t group = 4;
    memcpy(reinterpret_cast<uint8_t*>(&m[0].probeState.command) + 35, &group, 2);
    m[0].probeState.command.header.code = 41;
    for (int i = 0; i < 3; i++) m[i].probeCmd = 1;
    m[2].probeCmd = 0;  // slave 3 gets it a period later
    int applyRound = -1;
    for (int r = 0; r < 10; r++) {
        if (r == 1) m[2].probeCmd = 1;
        m.Round();
        if (XeloStatusProbe(&m[0].request) == XELO_HS_APPLY && applyRound < 0) applyRound = r;
        // acquisition applies a commanded change at once and reports 3
        for (int i = 0; i < 3; i++)
            m.On(i, [] {
                if (XeloStatusProbe(&StatusLocal) == XELO_HS_APPLY && statusProbe == 2) {
                    XeloStatusSetProbe(&StatusLocal, XELO_HS_APPLIED);
                    StatusRequest.word[0] = (StatusRequest.word[0] & ~0xE00u) | (StatusLocal.word[0] & 0xE00u);
                    statusProbe = 0;
                }
            });
    }
    EXPECT_GE(applyRound, 2) << "commanded once the late slave holds it";
    ASSERT_EQ(1, Count("probe"));
    EXPECT_EQ(41, gEvents.back().code);
    EXPECT_EQ(4, gEvents.back().value);
    EXPECT_EQ(INT_MAX, m[0].probeWait);
    for (int i = 0; i < 3; i++) EXPECT_EQ(0u, XeloStatusProbe(&m[i].request)) << "node " << i;
}

// A synchronised probe command through each node's real probe control and
// acquisition, on paused passes (status exchange, then XeloAcq_Data without a
// step, as the step loop does): group 4 is registered in all three nodes with
// one signal and buffers for 1000 samples, each node in a client/server
// memory of its own (the master's is the engine's, whose host peer receives
// the feedback frame). The host sends {decimation 4, 500 samples} with
// synchronisation for 3 subsystems; slave 3 gets it one period after the
// others. Every node applies both values on the same pass, after the last
// one has it, and the master sends one feedback frame once all have applied.
int FeedThrough(int32_t group, void* params, int32_t subsystems, int32_t command) {
    Record("probe", command, group);
    return XeloProbeCtrl_Feedback(group, params, subsystems, command);
}

void UseMemory(ClientMainMemory* memory) {
    CS_SetMainMemory(0, nullptr);  // leaves the memory itself alone
    CS_SetMainMemory(0, memory);
}

void SynchronisedProbeScenario(bool masterSendsFirst) {
    using enginetest::Target;
    constexpr int32_t kGroup = 3;
    Target t;
    t.Create(0, 0);
    CHECK(t.Connect() == 1, "host connected");
    XeloStatusOps.probeFeedback = FeedThrough;
    unsetenv("MaxDynamicSignals");
    setenv("AcquisitionMemory", "3,1000", 1);
    ClientMainMemory* engineMemory = CS_GetMainMemory(0);
    static double signal[3];
    static double* table[3][1] = {{&signal[0]}, {&signal[1]}, {&signal[2]}};
    Model m(3, masterSendsFirst);
    m.Rounds(2);
    for (int i = 0; i < 3; i++) {
        ClientMainMemory* own = engineMemory;
        if (i > 0) {
            own = static_cast<ClientMainMemory*>(calloc(1, sizeof(ClientMainMemory)));
            own->lowList = engineMemory->lowList;
        }
        UseMemory(own);
        m.On(i, [&] {
            CHECK(XeloAcq_Init(&probeCtrlParam) == 0, "node %d init", i);
            CHECK(XeloAcq_Register(table[i], 1, kGroup) == 0, "node %d register", i);
            CHECK(XeloAcq_MemInit(nullptr) == 0, "node %d memory", i);
            CHECK(XeloAcqData.group[kGroup].dataSize > 0, "node %d: group 4 has buffers", i);
            CHECK(XeloProbeCtrl_Init() == 0, "node %d probe control", i);
        });
    }
    UseMemory(engineMemory);
    gEvents.clear();

    std::vector<uint8_t> msg(52, 0);
    XeloPutI32(msg.data(), 0, kGroup);
    XeloPutI32(msg.data(), 4, 2);   // two sub-commands
    XeloPutI32(msg.data(), 8, 3);   // for three subsystems
    XeloPutI32(msg.data(), 12, 1);  // synchronised
    XeloPutI32(msg.data(), 20, 32);
    XeloPutI32(msg.data(), 24, 4);
    XeloPutI32(msg.data(), 44, 33);
    XeloPutI32(msg.data(), 48, 500);
    auto deliver = [&](int i) {
        m.On(i, [&] { CHECK(XeloProbeCtrl_Recv(probeCtrlParam, msg.data(), int32_t(msg.size())) == 0, "recv %d", i); });
    };
    int applied[3] = {-1, -1, -1};
    int feedbackRound = -1;
    deliver(0);
    deliver(1);
    for (int r = 0; r < 16; r++) {
        if (r == 1) deliver(2);
        m.Round();
        for (int i = 0; i < 3; i++)
            m.On(i, [&] {
                XeloAcq_Data(nullptr, 0);
                const AcqGroupState& g = XeloAcqData.group[kGroup];
                if (applied[i] < 0 && (g.decimation == 4 || g.samples == 500)) {
                    CHECK(g.decimation == 4 && g.samples == 500, "node %d: decimation %d, %d samples applied apart",
                          i, g.decimation, g.samples);
                    applied[i] = r;
                }
            });
        if (feedbackRound < 0 && Count("probe") > 0) feedbackRound = r;
    }
    CHECK(applied[0] >= 1, "applied in round %d, before slave 3 had the command", applied[0]);
    CHECK(applied[1] == applied[0] && applied[2] == applied[0], "applied in rounds %d, %d, %d", applied[0],
          applied[1], applied[2]);
    CHECK(feedbackRound > applied[0], "feedback in round %d, applied in %d", feedbackRound, applied[0]);
    CHECK(Count("probe") == 1, "%d feedbacks asked for", Count("probe"));
    CHECK(Count("probe", 0) == 1, "the master sends the feedback");
    for (int i = 0; i < 3; i++) {
        const Node& n = m[i];
        CHECK(n.acqData.params[kGroup].syncPending == 0 && n.acqData.params[kGroup].changed == 0,
              "node %d: %d commands pending, changed %d", i, n.acqData.params[kGroup].syncPending,
              n.acqData.params[kGroup].changed);
        CHECK(XeloStatusProbe(&n.request) == 0 && n.stProbe == 0, "node %d: handshake %u, statusProbe %d", i,
              XeloStatusProbe(&n.request), n.stProbe);
    }
    // the host received one feedback frame: client 1, the command's first code, the group at 35
    std::vector<enginetest::Piece> frames;
    auto received = [&] {
        frames.clear();
        for (const enginetest::Piece& p : t.peer.Pieces())
            if (p.client == XELO_PROBE_TARGET_CLIENT) frames.push_back(p);
        return !frames.empty();
    };
    t.peer.WaitFor([&] { return XeloTargetRequest_Handle(-1, 0), received(); }, 5000);
    t.Settle(2000);  // and nothing after it
    received();
    CHECK(frames.size() == 1, "%d feedback frames", int(frames.size()));
    CHECK(frames[0].code == 32 && frames[0].total == XELO_PROBE_FRAME && frames[0].value2 == 1,
          "code %d, %d bytes, value2 %d", frames[0].code, frames[0].total, frames[0].value2);
    const int16_t named = enginetest::Get<int16_t>(frames[0].data, 0);
    CHECK(named == kGroup, "group %d", named);
    t.Close();
    t.Remove();
}

TEST_F(StatusProtocol, SynchronisedProbeCommandAppliedOnOnePassInAllAndReportedOnce) {
    for (bool masterSendsFirst : {false, true}) {
        SCOPED_TRACE(masterSendsFirst ? "master sends first" : "master receives first");
        EXPECT_EQ("", enginetest::RunScenario([masterSendsFirst] { SynchronisedProbeScenario(masterSendsFirst); }));
    }
}

// ---- Acquisition bits ----

TEST_F(StatusProtocol, AcquisitionBitsMergedWithTheirMasks) {
    Model m(3);
    for (int i = 0; i < 3; i++) m[i].activeMask.word[1] = 0xFF;  // groups 0 and 1 in use
    Start(m);
    m.On(1, [] { StatusLocal.word[1] = 0x104; });  // slave 2: its own bit 3 of group 0, and group 2
    m.Update(1);
    EXPECT_EQ(0x4u, m[1].request.word[1]) << "a slave sends its own bits of the groups in use";
    m[1].request.word[1] = 0x1F1;  // as acquisition builds it, with group 2 besides
    m.Deliver(1, 0);
    m[0].acq.word[1] = 0x08;      // console ready for group 0
    m[0].acqSync.word[1] = 0x06;  // the master's own acquisition status
    m.Update(0);
    // the slave's shared bits (not bit 3), the console-ready bit, the master's shared bits
    EXPECT_EQ(0x1BBu, m[0].request.word[1]);
    EXPECT_EQ(0u, m[0].acq.word[1]) << "console-ready bits are consumed";
    m.Deliver(0, 2);
    m.Update(2);
    EXPECT_EQ(0xBBu, m[2].local.word[1]) << "a slave takes the master's bits of the groups in use";
}

// ---- Registry entry and printed messages ----

class StatusProtocolPrints : public StatusProtocol {
protected:
    void SetUp() override {
        StatusProtocol::SetUp();
        char tmpl[] = "/tmp/xelo_status_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(0, chdir(dir_.c_str()));
        unsetenv("PRINT_LOG_LEVEL");
        global_print_level = 4;
        name_ = "VE_TR_SYS_status_test_" + std::to_string(getpid());
        ASSERT_EQ(0, XeloSystemCtrl_Init(name_.c_str(), &mem_, &handle_, 1000));
        model_ = strdup("status_model_1_sm_master");
        MODEL_NAME = model_;
    }
    void TearDown() override {
        XeloSystemCtrl_Stop(&mem_, &handle_);
        MODEL_NAME = nullptr;
        free(model_);
        if (chdir(cwd_) != 0) ADD_FAILURE();
        std::string rm = "rm -rf " + dir_;
        if (system(rm.c_str()) != 0) ADD_FAILURE();
        StatusProtocol::TearDown();
    }
    static std::vector<std::string> Printed() {
        std::vector<std::string> out;
        for (SystemRequestSlot* s; (s = XeloSystemCtrl_NextStartupSlot()) != nullptr;) {
            int len = 0;
            const char* t = XeloSystemCtrl_SlotText(s, &len);
            if (t) out.emplace_back(t, size_t(len));
        }
        return out;
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& text) {
        for (auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string dir_, name_;
    char cwd_[4096]{};
    SystemControlMemory* mem_ = nullptr;
    int handle_ = -1;
    char* model_ = nullptr;
};

TEST_F(StatusProtocolPrints, RegistryEntryGetsTheModelStateAndWarnsWhenFreed) {
    SubsystemEntry entry{};
    entry.inUse = 1;
    Model m(1);
    Start(m);
    xeloEntry = &entry;
    m.Host(9, XELO_CMD_RUN);
    m.Round();
    EXPECT_EQ(5, entry.modelState);
    m.Host(7, XELO_CMD_PAUSE);
    m.Round();
    EXPECT_EQ(4, entry.modelState);
    EXPECT_FALSE(Has(Printed(), "no longer active"));
    entry.inUse = 0;
    m.Host(9, XELO_CMD_RUN);
    m.Round();
    EXPECT_TRUE(Has(Printed(), "UpdateStatus: subsystem status_model_1_sm_master is no longer active."));
    xeloEntry = nullptr;
}

TEST_F(StatusProtocolPrints, MixedProbeAcknowledgementsReported) {
    Model m(3);
    Start(m);
    Printed();
    m[0].probeWait = 3;
    m[0].stProbe = 1;
    m[1].request.word[0] = (m[1].request.word[0] & ~0x600u) | (3u << 9);  // slave 2 reports applied
    m[2].request.word[0] = (m[2].request.word[0] & ~0x600u) | (1u << 9);  // slave 3 still holds
    m.Deliver(1, 0);
    m.Deliver(2, 0);
    m.Update(0);
    std::vector<std::string> lines = Printed();
    EXPECT_TRUE(Has(lines, "ERROR:    Report probe sync command error 11")) << "a 1 after a 3";
    m[1].request.word[0] = (m[1].request.word[0] & ~0x600u) | (1u << 9);
    m[2].request.word[0] = (m[2].request.word[0] & ~0x600u) | (3u << 9);
    m.Deliver(1, 0);
    m.Deliver(2, 0);
    m.Update(0);
    EXPECT_TRUE(Has(Printed(), "Report probe sync command error 12")) << "a 3 after a 1";
}

}  // namespace
