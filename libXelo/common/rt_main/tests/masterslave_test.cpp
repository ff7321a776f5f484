// The master/slave status links set up in one process: every subsystem of a
// model is set up in turn over its own real-time memory, with the link
// records of all of them handed back as the controller would, and what each
// registered is read from the connection layer's block lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CommRt.h"
#include "XeloController.h"
#include "XeloGlobals.h"
#include "XeloNodeMap.h"
#include "XeloPrint.h"
#include "XeloRtLink.h"
#include "XeloRtShMem.h"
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

using startuptest::CountMessages;
using startuptest::Messages;

// ---- The model ------------------------------------------------------------------------
// A data link of a subsystem, registered in the order listed.
struct DataLink {
    bool send;
    int peer;
};
struct Sub {
    int node;
    std::vector<DataLink> links;
    bool disableForward = false;
};

// The controller: the record each subsystem sent, and the reply of all.
std::map<int, std::vector<uint8_t>> gSent;  // by node: the block sent (head and data)
std::vector<uint8_t> gReply;
int gExchanges = 0;

int CaptureExchange(uint16_t stage, const ExtraInfoBlock* block, uint8_t** reply) {
    EXPECT_EQ(0, stage);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(block);
    const uint16_t length = uint16_t(b[0] | (b[1] << 8));
    const uint16_t node = uint16_t(b[2] | (b[3] << 8));
    gSent[node].assign(b, b + 6 + length);
    *reply = nullptr;
    return 22;  // as without a controller: nothing else happens
}
int ReplyExchange(uint16_t, const ExtraInfoBlock*, uint8_t** reply) {
    gExchanges++;
    *reply = static_cast<uint8_t*>(malloc(gReply.size()));
    memcpy(*reply, gReply.data(), gReply.size());
    return 0;
}
int FailExchange(uint16_t, const ExtraInfoBlock*, uint8_t** reply) {
    *reply = nullptr;
    XeloSetErrorStatus(29, "SendCommrtExtraInfo");
    return 5;
}

LinkRecord RecordOf(const std::vector<uint8_t>& block) {
    LinkRecord r;
    memcpy(&r, block.data() + 6, sizeof r);
    return r;
}

class MasterSlave : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XELO_PRINT_MAX", "3000", 1);
        setenv("DISPLAY_PRINTF", "OFF", 1);
        MODEL_NAME = strdup("lientest_1_sm_master");
        sysName_ = "VE_TR_SYS_lientest_" + std::to_string(getpid());
        ASSERT_EQ(0, XeloSystemCtrl_Init(sysName_.c_str(), &sys_, &sysHandle_, 1000));
        global_print_level = 4;
        XeloAutoRunMode = 0;
        gSent.clear();
        gReply.clear();
        gExchanges = 0;
    }
    void TearDown() override {
        Forget();
        XeloLienServ.exchange = SendCommrtExtraInfo;
        XeloSystemCtrl_Stop(&sys_, &sysHandle_);
        free(MODEL_NAME);
        MODEL_NAME = nullptr;
        XeloErrorStatus.store(0);
        unsetenv("nODE_mAP_lOG_nAME");
        unsetenv("nODE_mAP_nAME_iPaDDR");
        unsetenv("DISABLE_FORWARD_STATUS");
    }
    void Forget() {
        CommRtClose();
        for (auto& m : mems_) free(m.second);
        mems_.clear();
    }

    // The node map: "node host" pairs, and the hosts' addresses (empty: none).
    void Map(const char* nodes, const char* addresses) {
        setenv("nODE_mAP_lOG_nAME", nodes, 1);
        if (addresses)
            setenv("nODE_mAP_nAME_iPaDDR", addresses, 1);
        else
            unsetenv("nODE_mAP_nAME_iPaDDR");
        LogicalNodes = GetAllLogicalNodesOfModel();
        nbSubSys = VeGetNumSubSys();
        logNodeMax = VeGetRealTimeLogNodeMax();
    }

    // One subsystem's set-up up to the status links: its own memory, its data links.
    RtShMem* Start(const Sub& s) {
        XeloErrorStatus.store(0);
        XeloLogicalNode = s.node;
        XeloMaster = s.node == LogicalNodes.node[0];
        if (s.disableForward)
            setenv("DISABLE_FORWARD_STATUS", "ON", 1);
        else
            unsetenv("DISABLE_FORWARD_STATUS");
        RtShMem* mem = static_cast<RtShMem*>(calloc(1, sizeof(RtShMem)));
        mems_[s.node] = mem;
        for (const DataLink& l : s.links) {
            CommRtBlock b{data_, 8};
            CommRtBlkList list{1, 8, &b};
            if (l.send)
                EXPECT_EQ(0, XeloSendRtInit(mem, l.peer, 0, 0.001, &list));
            else
                EXPECT_EQ(0, XeloRecvRtInit(mem, l.peer, 0.001, &list));
        }
        return mem;
    }

    // Every subsystem's record as it sends it, then the reply of all of them.
    void Gather(const std::vector<Sub>& model) {
        XeloLienServ.exchange = CaptureExchange;
        for (const Sub& s : model) {
            EXPECT_EQ(5, LienMasterSlave(Start(s)));
            Forget();
        }
        gReply = {0, 0};
        for (auto& [node, block] : gSent) {
            gReply.insert(gReply.end(), block.begin(), block.end());
            gReply[0]++;
        }
        XeloLienServ.exchange = ReplyExchange;
    }
    // The set-up of one subsystem of the model with the gathered records.
    int Run(const std::vector<Sub>& model, int node) {
        Forget();
        for (const Sub& s : model)
            if (s.node == node) {
                RtShMem* mem = Start(s);
                mem_ = mem;
                return LienMasterSlave(mem);
            }
        ADD_FAILURE() << "no node " << node;
        return -1;
    }

    // The blocks a link carries, named: "S" StatusRequest, "R<n>" RecvStatus[n]
    // (merged neighbours: "R<n>+R<n+1>"), "D" data.
    std::string Blocks(bool send, int slot) const {
        const RtNode& r = send ? mem_->nodeSend[slot] : mem_->nodeRecv[slot];
        const CommRtBlkList* l = CommRtBlocks(&r.rtConn);
        std::string out;
        for (int i = 0; l && i < l->count; i++) {
            if (!out.empty()) out += ",";
            const uint8_t* p = static_cast<const uint8_t*>(l->blocks[i].data);
            const uint32_t len = l->blocks[i].length;
            if (p == reinterpret_cast<const uint8_t*>(&StatusRequest) && len == 24) {
                out += "S";
            } else if (p == data_) {
                out += "D";
            } else {
                const uint8_t* base = reinterpret_cast<const uint8_t*>(RecvStatus);
                const int first = int((p - base) / 24);
                for (uint32_t k = 0; k < len / 24; k++) out += (k ? "+R" : "R") + std::to_string(first + int(k));
            }
        }
        return out;
    }
    static std::string List(const int32_t* l) {
        std::string out;
        for (int i = 0; i < l[0]; i++) out += (i ? " " : "") + std::to_string(l[1 + i]);
        return out;
    }
    // Every link that carries status, as "s<slot>:<blocks>" / "r<slot>:<blocks>".
    std::string StatusLinks() const {
        std::string out;
        for (int n = 0; n < XELO_MAX_NODES; n++) {
            if (mem_->nodeSend[n].statusSend) out += " s" + std::to_string(n) + ":" + Blocks(true, n);
            if (mem_->nodeRecv[n].statusRecv) out += " r" + std::to_string(n) + ":" + Blocks(false, n);
        }
        return out.empty() ? out : out.substr(1);
    }
    std::string Removed() const {
        std::string out;
        for (int i = 0; i < nbStatusToRem; i++) out += (i ? " " : "") + std::to_string(listRemoveStatus[i]);
        return out;
    }

    SystemControlMemory* sys_ = nullptr;
    int sysHandle_ = -1;
    std::string sysName_;
    std::map<int, RtShMem*> mems_;
    RtShMem* mem_ = nullptr;
    uint8_t data_[8] = {};
};

TEST_F(MasterSlave, TheMasterAloneHasNoStatusLinks) {
    Map("1 hostA", "hostA 10.0.0.1");
    const std::vector<Sub> model = {{1, {}}};
    XeloLienServ.exchange = FailExchange;  // not called for a model of one subsystem
    EXPECT_EQ(0, Run(model, 1));
    EXPECT_EQ("", StatusLinks());
    EXPECT_EQ("", List(mem_->slaveList));
    EXPECT_EQ("1", List(mem_->masterList));
    EXPECT_EQ("", List(mem_->statusSendList));
    EXPECT_EQ(0, XeloErrorStatus.load());
}

// The record sent: its head and every word, from what the data links say.
TEST_F(MasterSlave, TheRecordSentDescribesTheSubsystem) {
    Map("1 hostA 2 hostB 3 hostB 4 hostB", "hostA 10.0.0.1 hostB 10.0.0.2");
    const std::vector<Sub> model = {{1, {{true, 4}, {false, 4}}},
                                    {2, {}},
                                    {3, {}},
                                    {4, {{true, 2}, {true, 1}, {false, 1}, {true, 3}}}};
    global_print_level = 3;
    Gather(model);
    ASSERT_EQ(4u, gSent.size());
    for (auto& [node, block] : gSent) {
        ASSERT_EQ(114u, block.size()) << node;
        EXPECT_EQ(108, block[0] | (block[1] << 8));
        EXPECT_EQ(node, block[2] | (block[3] << 8));
        EXPECT_EQ(0, block[4] | (block[5] << 8));
    }
    const LinkRecord r1 = RecordOf(gSent[1]), r2 = RecordOf(gSent[2]), r4 = RecordOf(gSent[4]);
    EXPECT_EQ(1u, r1.numSubsysOnMachine);
    EXPECT_EQ(3u, r4.numSubsysOnMachine);
    EXPECT_EQ(2u, r2.logicalNode);
    EXPECT_EQ(0u, r1.forwardRequest);  // the master
    EXPECT_EQ(1u, r2.forwardRequest);  // no link with the master, nor a remote one
    EXPECT_EQ(0u, r4.forwardRequest);  // linked with the master
    EXPECT_EQ(0u, r2.forwarder);
    EXPECT_EQ(1u, r1.sentBeforeAnyRecv[4]);
    EXPECT_EQ(1u, r4.sentBeforeAnyRecv[2]);
    EXPECT_EQ(1u, r4.sentBeforeAnyRecv[1]);
    EXPECT_EQ(0u, r4.sentBeforeAnyRecv[3]);  // after the receive from the master
    EXPECT_EQ(2, CountMessages("Forward status option Enabled."));  // nodes 2 and 3
}

// DISABLE_FORWARD_STATUS=ON is told as information, with its prefix, by
// each slave that asks for no forwarding.
TEST_F(MasterSlave, ADisabledForwardIsToldAsInformation) {
    Map("1 hostA 2 hostB 3 hostB", "hostA 10.0.0.1 hostB 10.0.0.2");
    global_print_level = 4;
    Gather({{1, {}}, {2, {}, true}, {3, {}, true}});
    int told = 0;
    for (const std::string& m : Messages()) {
        if (m.find("Forward status option Disabled.") == std::string::npos) continue;
        told++;
        EXPECT_EQ(std::string(XELO_PREFIX_INFO) + " Forward status option Disabled.\n", m);
    }
    EXPECT_EQ(2, told);
}

// The forwarder of a machine, and every status link of every subsystem.
TEST_F(MasterSlave, ForwardersCarryTheirMachinesStatus) {
    struct Case {
        const char* what;
        const char* nodes;
        const char* addresses;
        std::vector<Sub> model;
        const char* removed;
        // per node: status links, status send list, peer list, forward list
        std::map<int, std::vector<std::string>> expect;
    } cases[] = {
        {"two slaves on a remote machine: the lowest forwards",
         "1 hostA 2 hostB 3 hostB",
         "hostA 10.0.0.1 hostB 10.0.0.2",
         {{1, {}}, {2, {}}, {3, {}}},
         "3",
         {{1, {"s2:S r2:R2+R3", "2", "2", ""}},
          {2, {"s1:S,R3 r1:R1 s3:R1 r3:R3", "1", "1", "3"}},
          {3, {"s2:S r2:R1", "2", "2", ""}}}},
        {"the same with no addresses: the host names tell the machines apart",
         "1 hostA 2 hostB 3 hostB",
         nullptr,
         {{1, {}}, {2, {}}, {3, {}}},
         "3",
         {{1, {"s2:S r2:R2+R3", "2", "2", ""}},
          {2, {"s1:S,R3 r1:R1 s3:R1 r3:R3", "1", "1", "3"}},
          {3, {"s2:S r2:R1", "2", "2", ""}}}},
        {"a slave linked with the master forwards the others; its status rides on its data link",
         "1 hostA 2 hostB 3 hostB 4 hostB",
         "hostA 10.0.0.1 hostB 10.0.0.2",
         {{1, {{false, 4}}}, {2, {}}, {3, {}}, {4, {{true, 1}}}},
         "2 3",
         {{1, {"s4:S r4:D,R4,R2+R3", "4", "4", ""}},
          {4, {"s1:D,S,R2+R3 r1:R1 s2:R1 r2:R2 s3:R1 r3:R3", "", "1", "2 3"}},
          {2, {"s4:S r4:R1", "4", "4", ""}},
          {3, {"s4:S r4:R1", "4", "4", ""}}}},
        {"of two slaves linked with the master, the lower forwards the others",
         "1 hostA 2 hostB 3 hostB 4 hostB 5 hostB",
         "hostA 10.0.0.1 hostB 10.0.0.2",
         {{1, {{false, 4}, {false, 5}}}, {2, {}}, {3, {}}, {4, {{true, 1}}}, {5, {{true, 1}}}},
         "2 3",
         {{1, {"s4:S r4:D,R4,R2+R3 s5:S r5:D,R5", "4 5", "4 5", ""}},
          {4, {"s1:D,S,R2+R3 r1:R1 s2:R1 r2:R2 s3:R1 r3:R3", "", "1", "2 3"}},
          {5, {"s1:D,S r1:R1", "", "1", ""}},
          {2, {"s4:S r4:R1", "4", "4", ""}},
          {3, {"s4:S r4:R1", "4", "4", ""}}}},
        {"a forwarder that sends data before any receive forwards on the second slot",
         "1 hostA 2 hostB 3 hostB 4 hostB",
         "hostA 10.0.0.1 hostB 10.0.0.2",
         {{1, {{false, 4}}}, {2, {{false, 4}}}, {3, {}}, {4, {{true, 2}, {true, 1}}}},
         "2 3",
         {{1, {"s4:S r4:D,R4,R2+R3", "4", "4", ""}},
          {4, {"s1:D,S,R2+R3 r1:R1 r2:R2 s3:R1 r3:R3 s6:R1", "", "1", "6 3"}},
          {2, {"s4:S r8:R1", "4", "4", ""}},
          {3, {"s4:S r4:R1", "4", "4", ""}}}},
        {"forwarding disabled on both slaves: each links with the master",
         "1 hostA 2 hostB 3 hostB",
         "hostA 10.0.0.1 hostB 10.0.0.2",
         {{1, {}}, {2, {}, true}, {3, {}, true}},
         "",
         {{1, {"s2:S r2:R2 s3:S r3:R3", "2 3", "2 3", ""}},
          {2, {"s1:S r1:R1", "1", "1", ""}},
          {3, {"s1:S r1:R1", "1", "1", ""}}}},
        {"a slave on the master's machine is not forwarded",
         "1 hostA 2 hostA",
         "hostA 10.0.0.1",
         {{1, {}}, {2, {}}},
         "",
         {{1, {"s2:S r2:R2", "2", "2", ""}}, {2, {"s1:S r1:R1", "1", "1", ""}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Map(c.nodes, c.addresses);
        gSent.clear();
        Gather(c.model);
        for (auto& [node, want] : c.expect) {
            SCOPED_TRACE("node " + std::to_string(node));
            const int rc = Run(c.model, node);
            EXPECT_EQ(want[1].empty() ? 0 : 1, rc);
            EXPECT_EQ(want[0], StatusLinks());
            EXPECT_EQ(want[1], List(mem_->statusSendList));
            EXPECT_EQ(want[2], List(mem_->statusPeerList));
            EXPECT_EQ(want[3], List(mem_->forwardList));
            EXPECT_EQ(c.removed, Removed());
            EXPECT_EQ("1", List(mem_->masterList));
            EXPECT_EQ(0, XeloErrorStatus.load());
        }
    }
}

// A second link names its own record (node + logNodeMax) as its peer on both
// sides: with the node itself the connection layer would take it for the first
// link with that node (one connection, never prepared) and the shared-memory
// transport would give both links one region.
TEST_F(MasterSlave, TheSecondLinkNamesItsOwnRecordAsItsPeerOnBothSides) {
    Map("1 hostA 2 hostB 3 hostB 4 hostB", "hostA 10.0.0.1 hostB 10.0.0.2");
    ASSERT_EQ(4, logNodeMax);
    const std::vector<Sub> model = {
        {1, {{true, 4}, {false, 4}}}, {2, {{false, 4}}}, {3, {}}, {4, {{true, 2}, {true, 1}, {false, 1}}}};
    Gather(model);
    Run(model, 4);  // the forwarder: the master's status to node 2 through record 6
    EXPECT_EQ("6 3", List(mem_->forwardList));
    EXPECT_EQ(6, mem_->nodeSend[6].rtConn.peer);
    EXPECT_EQ(2, mem_->nodeSend[2].rtConn.peer);  // the data link
    EXPECT_EQ(3, mem_->nodeSend[3].rtConn.peer);
    Run(model, 2);  // the forwarded slave: the master's status from node 4's record 6, here 8
    EXPECT_EQ(1u, mem_->nodeRecv[8].statusRecv);
    EXPECT_EQ(8, mem_->nodeRecv[8].rtConn.peer);
    EXPECT_EQ(4, mem_->nodeRecv[4].rtConn.peer);
    Run(model, 3);  // forwarded through node 4's first link with it
    EXPECT_EQ(4, mem_->nodeRecv[4].rtConn.peer);
    EXPECT_EQ(0u, mem_->nodeRecv[8].inUse);
    EXPECT_EQ(0, XeloErrorStatus.load());
}

// A second link to a forwarded node must have a record of its own, on the
// forwarder (node + logNodeMax of the node it forwards) as on the forwarded
// slave (its forwarder + logNodeMax).
TEST_F(MasterSlave, ASecondSlotOutsideTheRecordsOrOnAListedNodeIsRefused) {
    const char* twelve =
        "1 hostA 2 hostB 3 hostB 4 hostB 5 hostB 6 hostB 7 hostB 8 hostB 9 hostB 10 hostB 11 hostB 12 hostB";
    auto twelveWith = [](int forwarder, int forwarded) {
        std::vector<Sub> m = {{1, {{false, forwarder}}}};
        for (int n = 2; n <= 12; n++) m.push_back({n, {}});
        m[forwarder - 1].links = {{true, forwarded}, {true, 1}};
        return m;
    };
    struct Case {
        const char* what;
        const char* nodes;
        std::vector<Sub> model;
        int refusing;  // the subsystem that refuses
        int slot;      // the record it refuses
        const char* line;
    } cases[] = {
        {"sparse map: the forwarder's slot 2 + 4 is node 6", "1 hostA 2 hostB 5 hostB 6 hostB",
         {{1, {{false, 6}}}, {2, {}}, {5, {}}, {6, {{true, 2}, {true, 1}}}}, 6, 6,
         "the second link with logical node 2 would be record 6, logical node 6's own"},
        {"twelve subsystems: the forwarder's slot 11 + 12 is past the records", twelve, twelveWith(2, 11), 2, 23,
         "the second link with logical node 11 would be record 23, beyond the last (22)"},
        {"twelve subsystems: the forwarded slave's slot 11 + 12 is past the records", twelve, twelveWith(11, 2), 2,
         23, "the second link with logical node 11 would be record 23, beyond the last (22)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Map(c.nodes, "hostA 10.0.0.1 hostB 10.0.0.2");
        gSent.clear();
        Gather(c.model);
        const int before = CountMessages(c.line);
        Run(c.model, c.refusing);
        EXPECT_EQ(2, XeloErrorStatus.load());
        EXPECT_STREQ("LienMasterSlave", XeloSourceError);
        EXPECT_EQ(before + 1, CountMessages(c.line));
        for (int i = 0; i < mem_->forwardList[0]; i++) EXPECT_NE(c.slot, mem_->forwardList[1 + i]);
        if (c.slot < XELO_MAX_NODES) {
            EXPECT_FALSE(mem_->nodeSend[c.slot].statusSend);
            EXPECT_FALSE(mem_->nodeRecv[c.slot].statusRecv);
        }
    }
}

// A reply that does not hold the model's link records ends the set-up with 5.
TEST_F(MasterSlave, ABrokenReplyFails) {
    Map("1 hostA 2 hostB 3 hostB", "hostA 10.0.0.1 hostB 10.0.0.2");
    const std::vector<Sub> model = {{1, {}}, {2, {}}, {3, {}}};
    Gather(model);
    const std::vector<uint8_t> whole = gReply;
    auto block = [&](int i) {  // block i of the whole reply (each 114 bytes)
        return std::vector<uint8_t>(whole.begin() + 2 + 114 * i, whole.begin() + 2 + 114 * (i + 1));
    };
    auto reply = [](std::vector<std::vector<uint8_t>> blocks) {
        std::vector<uint8_t> r = {uint8_t(blocks.size()), 0};
        for (auto& b : blocks) r.insert(r.end(), b.begin(), b.end());
        return r;
    };
    std::vector<uint8_t> shortBlock = block(1);
    shortBlock[0] = 100;
    shortBlock.resize(106);
    std::vector<uint8_t> otherNode = block(1);
    otherNode[2] = 3;  // the head names node 3, the record node 2
    std::vector<uint8_t> outside = block(2);
    outside[2] = 9;
    outside[6 + 4] = 9;
    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
        const char* line;
    } cases[] = {
        {"a block of another length", reply({block(0), shortBlock, block(2)}), "holds 100 bytes (108 expected)"},
        {"two records of one node", reply({block(0), block(1), block(1)}), "two link records of one logical node"},
        {"a record under another node's head", reply({block(0), otherNode, block(2)}),
         "a link record of another logical node than its block"},
        {"a node outside the model", reply({block(0), block(1), outside}),
         "a link record of a logical node outside the model"},
        {"none of this subsystem", reply({block(0), block(2)}), "no link record of this subsystem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gReply = c.reply;
        EXPECT_EQ(5, Run(model, 2));
        EXPECT_EQ(14, XeloErrorStatus.load());
        EXPECT_EQ(1, CountMessages(c.line));
        EXPECT_EQ("", StatusLinks());
    }
    // a failed exchange keeps its own error status
    XeloLienServ.exchange = FailExchange;
    EXPECT_EQ(5, Run(model, 2));
    EXPECT_EQ(29, XeloErrorStatus.load());
    EXPECT_EQ("", StatusLinks());
}

}  // namespace
