// The node map's queries over tables of maps (boss, rank, counts, machine
// lists, whole-token host names, bounds on node numbers and on text), the
// names derived from the model name, and the configuration-name helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "XeloNodeMap.h"

namespace {

// The order matters: the fixture saves old values in this order and restores them by the same
// index. A variable that a test sets but that is missing here would keep its value after the test
// and change the results of later ones.
const char* const kVariables[] = {"nODE_mAP_lOG_nAME",    "nODE_mAP_lOG_sUBsYSnAME", "nODE_mAP_lOG_eXEnAME",
                                  "nODE_mAP_nAME_iPaDDR", "nODE_mAP_nAME_vIAnAME",   "nODE_mAP_nAME_qNETnAME",
                                  "DISABLE_INT"};

// Each test starts with none of the node map's variables set and leaves the
// environment as it found it.
class NodeMap : public ::testing::Test {
protected:
    // Each old value is copied into a string before the variable is removed, since the pointer
    // from getenv need not stay valid once the environment changes. An empty optional records "was
    // not set", which differs from "was set to an empty text".
    void SetUp() override {
        for (const char* v : kVariables) {
            const char* old = getenv(v);
            saved_.push_back(old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(v);
        }
    }
    // saved_[i] belongs to kVariables[i]. A variable that was absent is removed again rather than
    // set to "", because the node map tells the two apart.
    void TearDown() override {
        for (size_t i = 0; i < saved_.size(); i++) {
            if (saved_[i]) setenv(kVariables[i], saved_[i]->c_str(), 1);
            else unsetenv(kVariables[i]);
        }
    }
    // A null value removes the variable, so a table row can ask for "missing" with nullptr and for
    // "present but empty" with "". setenv copies the text, so the caller's string may go away
    // afterwards.
    static void Set(const char* variable, const char* value) {
        if (value) setenv(variable, value, 1);
        else unsetenv(variable);
    }
    // Returns the node's machine list as a vector, in the order the call wrote it. The array is
    // filled with -7 first, so an entry that is counted in n but never written turns up as -7 in
    // the comparison instead of as a plausible node number.
    static std::vector<int> Machine(int node) {
        int32_t list[XELO_MAX_NODES];
        for (auto& w : list) w = -7;
        int n = GetLogicalNodeListAssignedToSamePhysNode(node, list);
        EXPECT_GE(n, 0);
        EXPECT_LE(n, XELO_MAX_NODES);
        return std::vector<int>(list, list + n);
    }
    // The list ends at the first 0, but a full list has no 0 at its end. The index is therefore
    // tested before the entry is read.
    static std::vector<int> Listed() {
        LogicalNodeList l = GetAllLogicalNodesOfModel();
        std::vector<int> v;
        for (int i = 0; i < XELO_MAX_NODES && l.node[i] != 0; i++) v.push_back(l.node[i]);
        return v;
    }

private:
    std::vector<std::optional<std::string>> saved_;
};

// Runs four queries on each map and node so that their answers must agree with each other. For "3
// rt1 1 rt1 2 rt2" and node 3, rank is 1 because node 1 on the same host has a lower number,
// although node 3 comes first in the map and in the list {3, 1}.
TEST_F(NodeMap, BossRankCountsAndMachineLists) {
    const struct {
        const char* map;
        int node;
        // boss is 1 for the lowest node number on the host, rank counts from 0 in number order,
        // and count includes the node itself. A node that is not in the map still gets 1, 0 and 1.
        int boss, rank, count;
        std::vector<int> machine;
    } cases[] = {
        // Variable missing: everybody is its machine's boss and alone on it.
        {nullptr, 1, 1, 0, 1, {1}},
        {nullptr, 7, 1, 0, 1, {7}},
        // "rt1" is not "rt10".
        {"1 rt1 2 rt10 3 rt1", 1, 1, 0, 2, {1, 3}},
        {"1 rt1 2 rt10 3 rt1", 2, 1, 0, 1, {2}},
        {"1 rt1 2 rt10 3 rt1", 3, 0, 1, 2, {1, 3}},
        {"1 rt1 2 rt10 3 rt1", 4, 1, 0, 1, {4}},  // not listed
        {"1 rt10 2 rt1", 2, 1, 0, 1, {2}},
        // The boss is the lowest number, whatever the order; lists keep map order.
        {"3 rt1 1 rt1 2 rt2", 3, 0, 1, 2, {3, 1}},
        {"3 rt1 1 rt1 2 rt2", 1, 1, 0, 2, {3, 1}},
        // Tabs, line ends and runs of blanks separate pairs and their halves.
        {"\t 1\trtA\n\n2\r\nrtA   3 rtB\n", 2, 0, 1, 2, {1, 2}},
        {"\t 1\trtA\n\n2\r\nrtA   3 rtB\n", 3, 1, 0, 1, {3}},
        // Node numbers outside 1..22 are skipped, never listed.
        {"1 h 23 h 99 h -4 h 2 h", 2, 0, 1, 2, {1, 2}},
        {"1 h 23 h 99 h -4 h 2 h", 23, 1, 0, 1, {23}},
        {"1 h 23 h 99 h -4 h 2 h", -4, 1, 0, 1, {-4}},
        // The last key without a value has an empty host, shared by no one else.
        {"1 rt1 2", 2, 1, 0, 1, {2}},
    };
    for (const auto& c : cases) {
        // The trace names the map and node in each failure of this pass. The null check is needed
        // because a std::string must not be built from a null pointer.
        SCOPED_TRACE(std::string("map \"") + (c.map ? c.map : "(unset)") + "\" node " + std::to_string(c.node));
        Set("nODE_mAP_lOG_nAME", c.map);
        EXPECT_EQ(IsBossOfMachine(c.node), c.boss);
        EXPECT_EQ(NthAssignedToPhysNode(c.node), c.rank);
        EXPECT_EQ(NumSubsysAssignedToSamePhysNode(c.node), c.count);
        EXPECT_EQ(Machine(c.node), c.machine);
    }
    // Node 1 is in the map left by the last row and would count as 1, so the 0 comes from the null
    // list alone.
    EXPECT_EQ(GetLogicalNodeListAssignedToSamePhysNode(1, nullptr), 0);
}

TEST_F(NodeMap, ListOfNodesAndModelCounts) {
    std::string many;  // 25 pairs: nodes 1 to 22, then 1, 2, 3 again
    for (int i = 0; i < 25; i++) many += std::to_string(i % 22 + 1) + " h" + std::to_string(i) + " ";
    // The list holds 23 entries and duplicates are kept. Entry 22 is therefore node 1 again (22 %
    // 22 + 1), and the last two of the 25 pairs, nodes 2 and 3, no longer fit.
    std::vector<int> first23;
    for (int i = 0; i < 23; i++) first23.push_back(i % 22 + 1);

    const struct {
        const char* map;
        std::vector<int> listed;
        // unsetWord is 1 only for a missing variable, and numSubSys is at least 1 even for an
        // empty list. The logNodeMax values fit 2 plus the number of entries after the first that
        // are not node 2: "1 a 3 b 5 c" gives 2 + 2 = 4, "2 a 1 a" gives 2 + 1 = 3. allLocal is 1
        // when the listed nodes share one host, or when none are listed; the hosts of skipped
        // numbers do not count.
        int unsetWord, numSubSys, logNodeMax, allLocal;
    } cases[] = {
        {nullptr, {}, 1, 1, 2, 1},
        {"", {}, 0, 1, 2, 1},
        {" \t\n ", {}, 0, 1, 2, 1},
        {"1 a", {1}, 0, 1, 2, 1},
        {"1 a 2 a", {1, 2}, 0, 2, 2, 1},
        {"1 rt1 2 rt10 3 rt1", {1, 2, 3}, 0, 3, 3, 0},
        {"1 a 3 b 5 c", {1, 3, 5}, 0, 3, 4, 0},
        {"2 a 1 a", {2, 1}, 0, 2, 3, 1},
        // Node 0, or text that is not a number, ends the list.
        {"1 a 2 b 0 c 3 d", {1, 2}, 0, 2, 2, 0},
        {"1 a 2 b x 3 d", {1, 2}, 0, 2, 2, 0},
        {"x 1 a", {}, 0, 1, 2, 1},
        // Out-of-range numbers are read over (their value too) and skipped.
        {"1 a 30 b 2 a 99999999999999999999 d -1 e 3 a", {1, 2, 3}, 0, 3, 3, 1},
        {many.c_str(), first23, 0, 23, 2 + 21, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("map \"") + (c.map ? c.map : "(unset)") + "\"");
        Set("nODE_mAP_lOG_nAME", c.map);
        LogicalNodeList byValue = GetAllLogicalNodesOfModel();
        LogicalNodeList byOut;
        // The 0x55 fill makes any byte that the pointer form fails to write differ from the list
        // returned by value, because memcmp below looks at the whole structure.
        memset(&byOut, 0x55, sizeof byOut);
        GetAllLogicalNodesOfModel(&byOut);
        EXPECT_EQ(0, memcmp(&byValue, &byOut, sizeof byOut));
        EXPECT_EQ(Listed(), c.listed);
        for (size_t i = c.listed.size(); i < XELO_MAX_NODES; i++) EXPECT_EQ(byValue.node[i], 0) << "word " << i;
        // This word must lie outside the node entries: for a missing variable the loop above wants
        // all 23 of them to be 0 while this one is 1.
        EXPECT_EQ(byValue.node[LOGICAL_NODE_LIST_UNSET], c.unsetWord);
        EXPECT_EQ(VeGetNumSubSys(), c.numSubSys);
        EXPECT_EQ(VeGetRealTimeLogNodeMax(), c.logNodeMax);
        EXPECT_EQ(XeloAllSubsysLocal(), c.allLocal);
    }
    GetAllLogicalNodesOfModel(nullptr);  // nothing to fill
}

// Keeps two results apart: a null pointer when the variable or the node is missing, and an empty
// string when the node is the last key with nothing after it.
TEST_F(NodeMap, NameLookupsByNode) {
    EXPECT_EQ(GetHostNameFromLogNode(1), nullptr);  // unset
    EXPECT_EQ(GetSubSysNameFromLogNode(1), nullptr);
    EXPECT_EQ(GetExeNameFromLogNode(1), nullptr);

    Set("nODE_mAP_lOG_nAME", "1 rt1 2 rt10 3");
    Set("nODE_mAP_lOG_sUBsYSnAME", "1 sm_master\n2 ss_slave1\n3 ss_slave2");
    Set("nODE_mAP_lOG_eXEnAME", "1 rig_1_sm_master 2 rig_1_ss_slave1");
    EXPECT_STREQ(GetHostNameFromLogNode(1), "rt1");
    EXPECT_STREQ(GetHostNameFromLogNode(2), "rt10");
    EXPECT_STREQ(GetHostNameFromLogNode(3), "");  // last key, nothing after it
    EXPECT_EQ(GetHostNameFromLogNode(4), nullptr);
    EXPECT_EQ(GetHostNameFromLogNode(0), nullptr);
    EXPECT_EQ(GetHostNameFromLogNode(-1), nullptr);
    EXPECT_EQ(GetHostNameFromLogNode(1000), nullptr);
    EXPECT_STREQ(GetSubSysNameFromLogNode(2), "ss_slave1");
    EXPECT_STREQ(GetExeNameFromLogNode(1), "rig_1_sm_master");
    EXPECT_EQ(GetExeNameFromLogNode(3), nullptr);

    // One buffer per query: the next call of the same query overwrites it,
    // another query leaves it alone.
    char* host = GetHostNameFromLogNode(1);
    char* subsys = GetSubSysNameFromLogNode(1);
    char* exe = GetExeNameFromLogNode(2);
    EXPECT_STREQ(host, "rt1");
    EXPECT_STREQ(subsys, "sm_master");
    EXPECT_STREQ(exe, "rig_1_ss_slave1");
    // The same pointer comes back, so the text seen through the older pointer changes from "rt1"
    // to "rt10". A caller that needs two names of one kind must copy the first before asking for
    // the second.
    EXPECT_EQ(GetHostNameFromLogNode(2), host);
    EXPECT_STREQ(host, "rt10");
    EXPECT_STREQ(subsys, "sm_master");

    // Subsystem by name: a prefix in any case; the first match wins.
    const struct {
        const char* name;
        int node;
    } byName[] = {{"sm_m", 1},        {"SM_MASTER", 1}, {"ss_slave", 2},    {"ss_slave2", 3},
                  {"ss_slave22", 0}, {"master", 0},    {"", 1},            {nullptr, 0}};
    // The given text must be a prefix of the subsystem name, not the reverse. "ss_slave" fits
    // nodes 2 and 3 and gives 2, "ss_slave22" is longer than either name and gives 0, and "" is a
    // prefix of the first name and gives 1. Since 0 is no node number, it can stand for "not
    // found".
    for (const auto& c : byName) EXPECT_EQ(GetLogNodeFromSubSysName(c.name), c.node) << (c.name ? c.name : "null");
    Set("nODE_mAP_lOG_sUBsYSnAME", nullptr);
    EXPECT_EQ(GetLogNodeFromSubSysName("sm_m"), 0);
}

// These lookups take two steps: node to host in nODE_mAP_lOG_nAME, then host to value in a second
// variable. A failure in either step gives a null pointer, or 0 for the binary address.
TEST_F(NodeMap, HostKeyedLookupsCompareWholeTokens) {
    Set("nODE_mAP_lOG_nAME", "1 rt1 2 rt10 3 rt1 4");
    EXPECT_EQ(GetIpAddrFromLogNode(1), nullptr);  // address variable unset
    EXPECT_EQ(GetBinIpAddrFromLogNode(1), 0u);

    // rt10 stands before rt1 on purpose for the comparison: a lookup of "rt1" that accepted a
    // prefix would stop at the first pair and return 10.0.0.10.
    Set("nODE_mAP_nAME_iPaDDR", "rt10 10.0.0.10 rt1 10.0.0.1");
    Set("nODE_mAP_nAME_vIAnAME", "rt1\tvia-one\n rt10 via-ten");
    Set("nODE_mAP_nAME_qNETnAME", "rt10 qnet10");
    EXPECT_STREQ(GetIpAddrFromLogNode(1), "10.0.0.1");
    EXPECT_STREQ(GetIpAddrFromLogNode(2), "10.0.0.10");
    EXPECT_STREQ(GetIpAddrFromLogNode(3), "10.0.0.1");
    EXPECT_EQ(GetIpAddrFromLogNode(4), nullptr);  // no host
    EXPECT_EQ(GetIpAddrFromLogNode(5), nullptr);  // not listed
    uint32_t bin = GetBinIpAddrFromLogNode(2);
    const uint8_t expected[4] = {10, 0, 0, 10};  // network order: first byte lowest
    // Comparing bytes instead of a number keeps the check independent of the machine's byte order.
    EXPECT_EQ(0, memcmp(&bin, expected, 4));
    EXPECT_EQ(GetBinIpAddrFromLogNode(1), GetBinIpAddrFromLogNode(3));  // same machine
    EXPECT_EQ(GetBinIpAddrFromLogNode(4), 0u);
    EXPECT_STREQ(GetViaNameFromLogNode(1), "via-one");
    EXPECT_STREQ(GetViaNameFromLogNode(2), "via-ten");
    EXPECT_EQ(GetQnetNameFromLogNode(1), nullptr);  // rt1 is not listed there
    EXPECT_STREQ(GetQnetNameFromLogNode(2), "qnet10");

    // A host key that only begins with the node's host does not match.
    Set("nODE_mAP_nAME_iPaDDR", "rt10 10.0.0.10");
    EXPECT_EQ(GetIpAddrFromLogNode(1), nullptr);
    // Nor does a host that is a prefix of the key's name.
    Set("nODE_mAP_nAME_iPaDDR", "rt 10.0.0.9");
    EXPECT_EQ(GetIpAddrFromLogNode(1), nullptr);
}

// The value "on", in any case, applies to each node asked for, even node 9, which has no
// executable. Any other value is a list of names separated by white space, compared whole and
// without regard to case, so "off" is just a name that no node has.
TEST_F(NodeMap, QzrSettingByExecutableName) {
    // Node 3 is a key without a value, so its executable name is empty. The rows with "" and
    // blanks check that an empty name does not match an empty setting.
    Set("nODE_mAP_lOG_eXEnAME", "1 rig_1_sm_master 2 rig_1_ss_b 3");
    const struct {
        const char* disableInt;
        int node1, node2, node3, node9;
    } cases[] = {
        {nullptr, 0, 0, 0, 0},
        {"on", 1, 1, 1, 1},
        {"ON", 1, 1, 1, 1},
        {"RIG_1_SS_B", 0, 1, 0, 0},
        {"foo\trig_1_sm_master  bar", 1, 0, 0, 0},
        {"  rig_1_ss_b rig_1_sm_master ", 1, 1, 0, 0},
        {"rig_1_ss", 0, 0, 0, 0},     // a prefix of the name
        {"rig_1_ss_bb", 0, 0, 0, 0},  // the name is a prefix of it
        {"", 0, 0, 0, 0},
        {"   ", 0, 0, 0, 0},
        {"off", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disableInt ? c.disableInt : "(unset)");
        Set("DISABLE_INT", c.disableInt);
        EXPECT_EQ(GetQzrSettingForLogicalNode(1), c.node1);
        EXPECT_EQ(GetQzrSettingForLogicalNode(2), c.node2);
        EXPECT_EQ(GetQzrSettingForLogicalNode(3), c.node3);
        EXPECT_EQ(GetQzrSettingForLogicalNode(9), c.node9);
    }
}

TEST_F(NodeMap, HostileTextIsReadWithinBounds) {
    // Long host names: a result is cut to 1023 characters; host comparisons
    // still use the whole names.
    std::string longA(2000, 'a');
    std::string longB = longA;
    // The two names differ only at index 1500, beyond the 1023 characters that a result can hold.
    // Only a comparison of the full text in the environment can tell them apart.
    longB[1500] = 'b';
    std::string map = "1 " + longA + " 2 " + longB + " 3 " + longA;
    Set("nODE_mAP_lOG_nAME", map.c_str());
    // longB comes first, so a comparison of shortened names would give node 3 the address
    // 10.1.1.2.
    std::string ip = longB + " 10.1.1.2 " + longA + " 10.1.1.1";
    Set("nODE_mAP_nAME_iPaDDR", ip.c_str());
    char* host = GetHostNameFromLogNode(1);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(strlen(host), 1023u);
    EXPECT_EQ(std::string(host), longA.substr(0, 1023));
    // Node 2 is alone on longB. With shortened names it would share a machine with node 1 and not
    // be its boss.
    EXPECT_EQ(IsBossOfMachine(2), 1);
    EXPECT_EQ(Machine(3), (std::vector<int>{1, 3}));
    EXPECT_STREQ(GetIpAddrFromLogNode(2), "10.1.1.2");
    EXPECT_STREQ(GetIpAddrFromLogNode(3), "10.1.1.1");

    // A long value in a host-keyed variable is cut too.
    std::string longIp = longA + " " + std::string(5000, '9');
    Set("nODE_mAP_nAME_iPaDDR", longIp.c_str());
    ASSERT_NE(GetIpAddrFromLogNode(1), nullptr);
    EXPECT_EQ(strlen(GetIpAddrFromLogNode(1)), 1023u);

    // Thousands of pairs, keys without values, odd white space: every query
    // stays within its tables and buffers (AddressSanitizer watches).
    std::string flood;
    // The keys run from -5 (i % 40 = 0) to 34 (i % 40 = 39), so they cover negative numbers, 0,
    // the valid range and numbers above 22. Only seven hosts, h0 to h6, are used, so many pairs
    // fall on the same machine.
    for (int i = 0; i < 20000; i++) flood += std::to_string(i % 40 - 5) + (i % 3 ? "\t\r\nh" : " h") + std::to_string(i % 7) + "  ";
    flood += "17";
    const char* texts[] = {flood.c_str(), "1", "1 ", "\n\n\n", "22 x 22 x 22 x 22 x 22 x 22 x 22 x 22 x 22 x 22 x 22 x "
                                                               "22 x 22 x 22 x 22 x 22 x 22 x 22 x 22 x 22 x 22 x 22 x 22 x 22 x 22 x 1 x"};
    for (const char* text : texts) {
        // Each variable gets the same text, so what one lookup finds as a host is then searched
        // for as a key in that text again.
        for (const char* v : kVariables) Set(v, text);
        LogicalNodeList l = GetAllLogicalNodesOfModel();
        EXPECT_LE(VeGetNumSubSys(), XELO_MAX_NODES);
        // The range passes both ends of the valid numbers. Counts must still be at least 1 there,
        // because a node outside the map is treated as alone on its machine.
        for (int node = -3; node <= 30; node++) {
            int rank = NthAssignedToPhysNode(node);
            EXPECT_GE(rank, 0);
            // The bound must hold even when a map repeats a node many times, as the "22 x" text
            // does; pairs must not push the rank past the table.
            EXPECT_LT(rank, XELO_MAX_NODES);  // indexes a table of 23
            int count = NumSubsysAssignedToSamePhysNode(node);
            EXPECT_GE(count, 1);
            EXPECT_LE(count, XELO_MAX_NODES);
            int32_t list[XELO_MAX_NODES];
            int n = GetLogicalNodeListAssignedToSamePhysNode(node, list);
            EXPECT_GE(n, 1);
            EXPECT_LE(n, XELO_MAX_NODES);
            (void)IsBossOfMachine(node);
            (void)GetHostNameFromLogNode(node);
            (void)GetIpAddrFromLogNode(node);
            (void)GetBinIpAddrFromLogNode(node);
            (void)GetQzrSettingForLogicalNode(node);
        }
        for (int i = 0; i < XELO_MAX_NODES && l.node[i] != 0; i++) {
            EXPECT_GE(l.node[i], 1);
            EXPECT_LE(l.node[i], XELO_MAX_NODE_NUMBER);
        }
        (void)GetLogNodeFromSubSysName("h");
        (void)XeloAllSubsysLocal();
    }
}

// ---- Names derived from the model name -------------------------------------------

TEST(ModelNames, BaseModelNameLowerCasesTheSourceInPlace) {
    const std::string beyond = std::string(1030, 'm') + "_1_sm_master";  // marker past the 1023 copied
    // 1000 letters and the 12 characters of "_1_sm_master" make 1012, so here the whole marker
    // lies within the 1023 characters that are searched.
    const std::string within = std::string(1000, 'M') + "_1_sm_master";
    // The base is the text before "_", digits and a marker such as "_sm_". An occurrence without
    // digits is passed over: in "rig_x_sm_a_7_sm_b" the first "_sm_" follows "x", so the second
    // one counts and "rig_x_sm_a" remains. "_1_sm_x" has an empty base, which is a result, while
    // "1_sm_x" lacks the leading "_" and has none.
    const struct {
        std::string name;
        std::string lowered;              // the source after the call
        std::optional<std::string> base;  // none: dst not written
    } cases[] = {
        {"Tessik_MPC_u_1_sm_master", "tessik_mpc_u_1_sm_master", "tessik_mpc_u"},
        {"rigmodel_1_sm_master", "rigmodel_1_sm_master", "rigmodel"},
        {"Rig_2_ss_Slave", "rig_2_ss_slave", "rig"},
        {"Rig_3_sc_console", "rig_3_sc_console", "rig"},
        {"Rig_1_SM_Master", "rig_1_sm_master", "rig"},  // markers are looked for after lowering
        {"a_b_12_sm_x_3_ss_y", "a_b_12_sm_x_3_ss_y", "a_b"},
        {"x_1_ss_a_2_sm_b", "x_1_ss_a_2_sm_b", "x_1_ss_a"},  // "_sm_" is tried first
        {"rig_x_sm_a_7_sm_b", "rig_x_sm_a_7_sm_b", "rig_x_sm_a"},
        {"_1_sm_x", "_1_sm_x", ""},
        {"rig_x_sm_a", "rig_x_sm_a", std::nullopt},  // no digits before the marker
        {"1_sm_x", "1_sm_x", std::nullopt},          // nothing before the digits
        {"rig__sm_a", "rig__sm_a", std::nullopt},    // "_" but no digits
        {"_sm_master", "_sm_master", std::nullopt},  // at the very start only
        {"EmptyModel", "emptymodel", std::nullopt},
        {"", "", std::nullopt},
        {beyond, beyond, std::nullopt},
        {within, std::string(1000, 'm') + "_1_sm_master", std::string(1000, 'm')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size() > 60 ? "(long name)" : c.name);
        // The call changes its source, so it gets a writable copy with its own terminator rather
        // than the table's string.
        std::vector<char> source(c.name.begin(), c.name.end());
        source.push_back('\0');
        char dst[XELO_NODEMAP_BUFFER];
        // The known text shows whether dst was written: without a base it must survive, while the
        // source is lowered all the same, as "EmptyModel" shows.
        strcpy(dst, "untouched");
        FindOriginalModelName(source.data(), dst);
        EXPECT_EQ(std::string(source.data()), c.lowered);
        EXPECT_EQ(std::string(dst), c.base.value_or("untouched"));
    }
    FindOriginalModelName(nullptr, nullptr);
}

// The master argument picks the marker: 1 looks for "_sm_" and 0 for "_ss_", each after "_" and
// digits. The result runs from the letters of the marker to the end of the name, in its original
// case, and "_sc_" is found by neither.
TEST(ModelNames, SubsystemNameForMasterAndSlave) {
    const struct {
        const char* name;
        int master;
        const char* subsys;  // null: no such part
    } cases[] = {
        {"rig_1_sm_master", 1, "sm_master"},
        {"Tessik_MPC_u_1_sm_Master", 1, "sm_Master"},  // no lowering here
        {"rig_1_sm_master", 0, nullptr},
        {"rig_12_ss_slave_a", 0, "ss_slave_a"},
        {"rig_12_ss_slave_a", 5, nullptr},
        {"rig_x_sm_a", 1, nullptr},
        {"rig__sm_a", 1, nullptr},
        {"rig_x_sm_a_2_sm_b", 1, "sm_b"},  // the next occurrence is tried
        {"_ss_only", 0, nullptr},
        {"_sm_a_1_sm_b", 1, "sm_b"},
        {"rig_1_sc_console", 1, nullptr},
        {"rig_1_sc_console", 0, nullptr},
        {"", 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " master " + std::to_string(c.master));
        char dst[XELO_NODEMAP_BUFFER];
        strcpy(dst, "untouched");
        char* r = FindSubSysName(c.name, c.master, dst);
        if (c.subsys) {
            EXPECT_EQ(r, dst);
            EXPECT_STREQ(dst, c.subsys);
        } else {
            EXPECT_EQ(r, nullptr);
            EXPECT_STREQ(dst, "untouched");
        }
    }
    // Five bytes hold four characters and the terminator, so "sm_master" is cut to "sm_m" and
    // still counts as found. With size 0 there is no room even for the terminator, and the result
    // is null.
    char small[5];
    EXPECT_EQ(XeloFindSubSysNameN("rig_1_sm_master", 1, small, sizeof small), small);
    EXPECT_STREQ(small, "sm_m");
    EXPECT_EQ(XeloFindSubSysNameN("rig_1_sm_master", 1, small, 0), nullptr);
    EXPECT_EQ(FindSubSysName(nullptr, 1, small), nullptr);
    EXPECT_EQ(FindSubSysName("rig_1_sm_master", 1, nullptr), nullptr);
}

TEST(ModelNames, ValidNamesAndActiveGroups) {
    // A valid name starts with a letter and goes on with letters, digits or underscores; empty and
    // null texts are not valid.
    const struct {
        const char* text;
        int valid;
    } names[] = {{"abc", 1}, {"a_1_B", 1}, {"Z", 1}, {"1abc", 0}, {"_a", 0}, {"a-b", 0}, {"a b", 0}, {"", 0}, {nullptr, 0}};
    for (const auto& c : names) EXPECT_EQ(IsValidVeName(c.text), c.valid) << (c.text ? c.text : "null");

    // The text is a count followed by group numbers, separated by "/". The 7 in the result column
    // is a code for a group outside the table and not the group number: "1/-1" gives it too. Empty
    // and null texts give 11. Groups set before a bad one stay set.
    const struct {
        const char* text;
        int result;
        std::vector<int> set;
    } groups[] = {
        {"2/3/7", 7, {3}},  // 7 is outside a table of 5; 3 stays set
        {"2/3/4", 0, {3, 4}},
        {"3/0/1", 0, {0, 1}},  // fewer groups than announced
        {"1/2/3", 0, {2}},     // more groups than announced
        {"4", 0, {}},
        {"1/-1", 7, {}},
        {"", 11, {}},
        {nullptr, 11, {}},
    };
    for (const auto& c : groups) {
        SCOPED_TRACE(c.text ? c.text : "null");
        // The table has one entry more than the count of 5 passed in. The fill of 9 shows that the
        // call clears the first five entries itself, even when it returns an error, and leaves the
        // sixth alone.
        int32_t table[6];
        for (auto& t : table) t = 9;
        EXPECT_EQ(GetActiveGroups(c.text, 5, table), c.result);
        std::vector<int> set;
        for (int g = 0; g < 5; g++) {
            if (table[g] == 1) set.push_back(g);
            else EXPECT_EQ(table[g], 0);
        }
        EXPECT_EQ(set, c.set);
        EXPECT_EQ(table[5], 9);  // beyond the count: not touched
    }
    // With a count of 0 even group 0 is out of range, so the call must return before it touches
    // the null table.
    EXPECT_EQ(GetActiveGroups("1/0", 0, nullptr), 7);
}

TEST(ConfigNames, SectionsAndKeysPerTarget) {
    const struct {
        // The functions share one signature, so a single loop can check them all. For an unknown
        // target GetGeneralSection and GetNodeMappingSection fall back to QNXNTO, while the
        // ExtraFiles and ExtraTargetFiles functions give an empty string.
        char* (*function)(int);
        int target;
        const char* text;
    } cases[] = {
        {GetGeneralSection, 2, "General_NT"},
        {GetGeneralSection, 3, "General_QNXNTO"},
        {GetGeneralSection, 4, "General_REDHAWK"},
        {GetGeneralSection, 5, "General_LINUX"},
        {GetGeneralSection, 9, "General_QNXNTO"},
        {GetCompilationSection, 5, "Compilation_LINUX"},
        {GetEnvVarsSection, 2, "EnvVars_NT"},
        {GetUserEnvVarsSection, 4, "UserEnvVars_REDHAWK"},
        {GetNodeMappingSection, 0, "NodeMapping_QNXNTO"},
        {GetDriveMappingSection, 2, "DriveMapping_NT"},
        {GetUseGlobalSettingsSection, 5, "Use_Global_Settings_LINUX"},
        {GetTMFKey, 2, "TMF_FILE"},
        {GetTMFKey, 3, "QNXNTO_TMF"},
        {GetTLCKey, 4, "REDHAWK_TLC"},
        {GetXELORT_ROOTKey, 2, "NT_XELORT_ROOT"},
        {GetMATLAB_ROOTKey, 2, "QNXNTO_MATLAB_ROOT"},
        {GetMATLAB_ROOTKey, 5, "LINUX_MATLAB_ROOT"},
        {GetExtraFilesSection, 3, "ExtraFiles_QNXNTO"},
        {GetExtraFilesSection, 2, "ExtraFiles_NT"},
        {GetExtraFilesSection, 7, ""},
        {GetExtraTargetFilesSection, 5, "ExtraTargetFiles_LINUX"},
        {GetExtraTargetFilesSection, 1, ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.function(c.target), c.text) << c.text;
    EXPECT_STREQ(GetMATRIXX_ROOTKey(), "MATRIXX_ROOT");
    // Each function has its own buffer.
    char* general = GetGeneralSection(2);
    EXPECT_STREQ(GetTLCKey(2), "TLC_FILE");
    EXPECT_STREQ(general, "General_NT");

    EXPECT_STREQ(GetExtraFilesSectionEx(1, 3, 3), "ExtraGetFilesLoad_QNXNTO");
    EXPECT_STREQ(GetExtraFilesSectionEx(0, 1, 2), "ExtraPutFiles_Save_NT");
    // The two calls that follow pass an argument the function does not know (2 first, then target
    // 6) and expect the text left in the buffer by this one, so the order of these three lines
    // matters.
    EXPECT_STREQ(GetExtraFilesSectionEx(0, 2, 5), "ExtraPutFilesComp_LINUX");
    EXPECT_STREQ(GetExtraFilesSectionEx(2, 2, 5), "ExtraPutFilesComp_LINUX");  // unchanged
    EXPECT_STREQ(GetExtraFilesSectionEx(1, 3, 6), "ExtraPutFilesComp_LINUX");
}

TEST(ConfigNames, SeparatorUnescapeAndLines) {
    const char* text = "a\\,b,c";
    // In memory the text is a\,b,c: the comma at index 2 follows a backslash and is skipped, the
    // one at index 4 is the separator.
    EXPECT_EQ(FindSeparator(text), text + 4);
    const char* lead = ",x";
    // A comma at the very start has no character before it, so the check for a backslash must not
    // look there.
    EXPECT_EQ(FindSeparator(lead), lead);
    EXPECT_EQ(FindSeparator("a\\,b"), nullptr);
    EXPECT_EQ(FindSeparator(nullptr), nullptr);

    const struct {
        const char* src;
        // n counts characters of the source, not of the output: 4 characters of a\,b,c are a\,b
        // and come out as the three characters a,b. This matches the offset FindSeparator gives
        // for the same text. A larger n stops at the terminator, and a backslash with nothing
        // after it is kept.
        int n;
        const char* out;
    } unescape[] = {
        {"a\\,b,c", 4, "a,b"}, {"a\\\\b", 4, "a\\b"}, {"abc", 10, "abc"}, {"ab\\", 3, "ab\\"}, {"abc", 0, ""},
    };
    for (const auto& c : unescape) {
        char dst[16];
        // The fill is not zero, so a missing terminator would leave z characters behind the result
        // and fail the comparison.
        memset(dst, 'z', sizeof dst);
        UnEscape(dst, c.src, c.n);
        EXPECT_STREQ(dst, c.out) << c.src;
    }

    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("first line\nsecond\n\nlast", f);
    // A stream opened for both writing and reading needs a repositioning call between the two;
    // this one also goes back to the first line.
    rewind(f);
    char line[8];
    // A line longer than the buffer is not lost: "first line" comes back as "first l" and then
    // "ine" from the next call. The line end is dropped and not counted.
    EXPECT_EQ(readLine(f, line, sizeof line), 7);  // n - 1 characters
    EXPECT_STREQ(line, "first l");
    EXPECT_EQ(readLine(f, line, sizeof line), 3);
    EXPECT_STREQ(line, "ine");
    EXPECT_EQ(readLine(f, line, sizeof line), 6);
    EXPECT_STREQ(line, "second");
    // An empty line gives 0, just as the end of the file does below, so the return value alone
    // does not tell a caller which of the two it met.
    EXPECT_EQ(readLine(f, line, sizeof line), 0);
    EXPECT_EQ(readLine(f, line, sizeof line), 4);
    EXPECT_STREQ(line, "last");
    EXPECT_EQ(readLine(f, line, sizeof line), 0);  // end of file
    EXPECT_EQ(readLine(f, line, 0), -1);
    EXPECT_EQ(readLine(nullptr, line, 8), -1);
    fclose(f);
}

}  // namespace
