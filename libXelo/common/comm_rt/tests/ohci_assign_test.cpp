// Card assignment between machines, one table of cases run through both
// transports' copies (IEEE 1394 cards on buses, Lumeric boards with ports):
// one bus both ways, two buses, two subsystems for one card, a three-machine
// bus, a card whose bus count the limit never passes, and more Lumeric
// connections than its visits allow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "XeloBytes.h"
#include "XeloSystemCtrl.h"
#include "commrt_assign.h"
#include "commrt_ohci.h"
#include "xelo_startup_messages.h"

namespace {

// One connection of a subsystem, as a case writes it. The peer is a logical node number, not a
// machine index, and flags holds the wanted directions (SEND, RECV or BOTH). Build narrows both to
// one byte.
struct Conn {
    int peer, flags;
};
// A subsystem and its connections. Its place in the machine's list becomes its entry number in the
// local map, which is how Expect::sub finds it again.
struct Sub {
    int node;
    std::vector<Conn> conns;
};
// A card as a bus member, by machine index and by index into that machine's card table.
struct Member {
    int machine, card;
};
// What one connection entry must hold after the run. remSend and remRecv are the peer's cards for
// this side's sending and receiving, so remSend equals the peer's localRecv: in the two-bus case
// machine 0 sends from card 1 and has remSend 1, while machine 1 has localRecv 1 and localSend 0.
struct Expect {
    int machine, sub, conn;
    int flags, localSend, localRecv, remSend, remRecv;
};
// The logical node a card must serve after the run; 0 means the card was left to nobody, as on the
// full bus.
struct Owner {
    int machine, card, owner;
};
struct Case {
    const char* name;
    bool ohci, lumeric;  // which copies run it
    // The outer index is the machine number that buses, expect and owners refer to.
    std::vector<std::vector<Sub>> machines;
    // Each inner list is one bus. A card belongs in one list only, because Build fills a Lumeric
    // slot from port 0 again for each list.
    std::vector<std::vector<Member>> buses;
    int pad;  // fill each card's entries up to this many with far machines (0: none)
    int result;
    std::vector<Expect> expect;
    std::vector<Owner> owners;
    int assigned;  // connection entries with every direction assigned (-1: not checked)
    const char* message;
};

// The first octet lies in the lowest byte, so the machine number is added in the top one: machine
// 1 gives 0x0200000A. Build's far machines start at 100, above the machine numbers the cases use.
uint32_t Address(int machine) { return 0x0100000Au + (uint32_t(machine) << 24); }  // 10.0.0.(m+1)

// Storage for one run. The table holds raw pointers into maps, ohci and lumeric, so a Built must
// stay in place, with its vectors not resized, until the results are read; the table of a copy
// would still point into the source.
struct Built {
    std::vector<std::vector<uint8_t>> maps;
    std::vector<std::vector<OhciCardEntry>> ohci;
    std::vector<LumericCardMap> lumeric;
    CommRtAssignTable table;
};

// Turns a case into the tables CommRtAssignCards works on, in three passes: local maps from the
// machines, card tables from the buses, then the assign table that points to both. The tables are
// zeroed first, so no card has an owner when the assignment starts.
void Build(const Case& c, bool lumeric, Built* b) {
    const size_t n = c.machines.size();
    b->maps.assign(n, {});
    b->ohci.assign(n, std::vector<OhciCardEntry>(OHCI_MAX_CARDS));
    b->lumeric.assign(n, LumericCardMap{});
    for (auto& v : b->ohci) memset(v.data(), 0, sizeof(OhciCardEntry) * v.size());
    for (auto& m : b->lumeric) memset(&m, 0, sizeof m);
    for (size_t m = 0; m < n; m++) {
        b->maps[m].assign(CommRtLocalMapBytes(int(c.machines[m].size())), 0);
        // Byte 0 is the subsystem count; CommRtMapEntry finds the entries behind it.
        b->maps[m][0] = uint8_t(c.machines[m].size());
        for (size_t s = 0; s < c.machines[m].size(); s++) {
            OhciSubsysMapEntry* e = CommRtMapEntry(b->maps[m].data(), int(s));
            e->logicalNode = uint8_t(c.machines[m][s].node);
            e->count = uint8_t(c.machines[m][s].conns.size());
            for (size_t k = 0; k < c.machines[m][s].conns.size(); k++) {
                e->conn[k].peer = uint8_t(c.machines[m][s].conns[k].peer);
                e->conn[k].flags = uint8_t(c.machines[m][s].conns[k].flags);
            }
        }
    }
    for (const auto& bus : c.buses)
        for (const Member& me : bus) {
            if (!lumeric) {
                OhciCardEntry& ce = b->ohci[me.machine][me.card];
                // An IEEE 1394 card lists the whole bus, itself included, so two members give a
                // busCount of 2. The Lumeric branch leaves the card itself out and uses one port
                // for the same bus.
                for (const Member& o : bus)
                    OhciBusSet(&ce.bus[ce.busCount++], 0x1000u + o.machine, uint32_t(o.card), Address(o.machine),
                               uint8_t(o.card));
                // Far machines carry 0x2000 where real members carry 0x1000 plus their machine
                // number, so the two never coincide here. With a pad of 63 a two-card bus gets 61
                // of them; with 0 the loop does not run.
                for (int f = 0; ce.busCount < c.pad; f++)
                    OhciBusSet(&ce.bus[ce.busCount++], 0x2000u, uint32_t(f), Address(100 + f), 0);
            } else {
                LumericCardSlot& sl = b->lumeric[me.machine].slot[me.card];
                XeloPutField<uint64_t>(sl.gid, 0, (uint64_t(me.card) << 32) | Address(me.machine));
                int p = 0;
                for (const Member& o : bus) {
                    if (o.machine == me.machine && o.card == me.card) continue;
                    XeloPutField<uint64_t>(sl.remoteGid[p++], 0, (uint64_t(o.card) << 32) | Address(o.machine));
                }
                // Fills the ports left after the real peers: a two-card bus uses one, so three far
                // machines complete the four. The second bound stops at the port count whatever
                // pad says.
                for (int f = 0; p < c.pad && p < LUMERIC_PORTS; f++)
                    XeloPutField<uint64_t>(sl.remoteGid[p++], 0, Address(100 + f));
                sl.connectedPorts = uint8_t(p);
            }
        }
    memset(&b->table, 0, sizeof b->table);
    b->table.count = int32_t(n);
    for (size_t m = 0; m < n; m++) {
        b->table.machine[m].address = Address(int(m));
        b->table.machine[m].localMap = b->maps[m].data();
        // The card type is lost in this pointer, so the caller must pass CommRtAssignCards the
        // descriptor of the same transport that was chosen here.
        b->table.machine[m].cards = lumeric ? static_cast<void*>(&b->lumeric[m]) : static_cast<void*>(b->ohci[m].data());
    }
}

class Assign : public ::testing::Test {
protected:
    // The process id in the name keeps test processes that run at the same time from sharing one
    // control memory. A failed ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override {
        name_ = "VE_TR_SYS_assigntest_" + std::to_string(getpid());
        ASSERT_EQ(0, XeloSystemCtrl_Init(name_.c_str(), &mem_, &fd_, 1000));
    }
    void TearDown() override { XeloSystemCtrl_Stop(&mem_, &fd_); }
    std::string Messages() { return xelotest::TakeStartupMessages(); }
    std::string name_;
    SystemControlMemory* mem_ = nullptr;
    int fd_ = -1;
};

// The wanted directions. The assignment adds 0x04 once sending has its cards and 0x08 once
// receiving has, so a finished two-way entry reads 0x0F and a finished send-only entry 0x05.
const int BOTH = 3, SEND = 1, RECV = 2;

// The outcome is read from the maps and card tables, which the assignment changes in place. A
// result of 0 does not mean that every connection got cards: the full bus returns 0 with none
// assigned, and the seven Lumeric connections return 0 with 12 of their 14 entries done.
TEST_F(Assign, BothCopiesAssignCardsAsTheRulesSay) {
    const std::vector<Case> cases = {
        {"one bus both ways: one pair for both directions", true, true,
         {{{1, {{2, BOTH}}}}, {{2, {{1, BOTH}}}}},
         {{{0, 0}, {1, 0}}},
         0, 0,
         {{0, 0, 0, 0x0F, 0, 0, 0, 0}, {1, 0, 0, 0x0F, 0, 0, 0, 0}},
         {{0, 0, 1}, {1, 0, 2}}, 2, nullptr},
        {"two buses: the second-to-first direction takes the first pair", true, true,
         {{{1, {{2, BOTH}}}}, {{2, {{1, BOTH}}}}},
         {{{0, 0}, {1, 0}}, {{0, 1}, {1, 1}}},
         0, 0,
         {{0, 0, 0, 0x0F, 1, 0, 1, 0}, {1, 0, 0, 0x0F, 0, 1, 0, 1}},
         {{0, 0, 1}, {0, 1, 1}, {1, 0, 2}, {1, 1, 2}}, 2, nullptr},
        {"two subsystems for one card: a card never serves two", true, true,
         {{{1, {{3, BOTH}}}, {2, {{3, BOTH}}}}, {{3, {{1, BOTH}, {2, BOTH}}}}},
         {{{0, 0}, {1, 0}}},
         0, 5,
         {{0, 0, 0, 0x0F, 0, 0, 0, 0}, {1, 0, 0, 0x0F, 0, 0, 0, 0}, {0, 1, 0, BOTH, 0, 0, 0, 0}},
         {{0, 0, 1}, {1, 0, 3}}, 2,
         "FindReuseableCards: could not find card to connect logical node 3 on IP 10.0.0.2 to logical node 2 on IP 10.0.0.1"},
        {"three machines on one bus: one card reused for both peers", true, true,
         {{{1, {{2, BOTH}, {3, BOTH}}}}, {{2, {{1, BOTH}}}}, {{3, {{1, BOTH}}}}},
         {{{0, 0}, {1, 0}, {2, 0}}},
         0, 0,
         {{0, 0, 0, 0x0F, 0, 0, 0, 0}, {0, 0, 1, 0x0F, 0, 0, 0, 0}, {1, 0, 0, 0x0F, 0, 0, 0, 0}, {2, 0, 0, 0x0F, 0, 0, 0, 0}},
         {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}}, 4, nullptr},
        {"a full bus (63 entries, four ports) is never multipoint", true, true,
         {{{1, {{3, BOTH}}}, {2, {{3, BOTH}}}}, {{3, {{1, BOTH}, {2, BOTH}}}}},
         {{{0, 0}, {1, 0}}},
         99, 0,
         {{0, 0, 0, BOTH, 0, 0, 0, 0}, {1, 0, 1, BOTH, 0, 0, 0, 0}},
         {{0, 0, 0}, {1, 0, 0}}, 0, nullptr},
        {"seven Lumeric connections: six visits, six assigned", false, true,
         {{{1, {{8, SEND}}}, {2, {{9, SEND}}}, {3, {{10, SEND}}}, {4, {{11, SEND}}}, {5, {{12, SEND}}}, {6, {{13, SEND}}},
           {7, {{14, SEND}}}},
          {{8, {{1, RECV}}}, {9, {{2, RECV}}}, {10, {{3, RECV}}}, {11, {{4, RECV}}}, {12, {{5, RECV}}}, {13, {{6, RECV}}},
           {14, {{7, RECV}}}}},
         {{{0, 0}, {1, 0}}, {{0, 1}, {1, 1}}, {{0, 2}, {1, 2}}, {{0, 3}, {1, 3}}, {{0, 4}, {1, 4}}, {{0, 5}, {1, 5}},
          {{0, 6}, {1, 6}}},
         0, 0, {}, {}, 12, nullptr},
    };
    for (const Case& c : cases)
        for (int lum = 0; lum < 2; lum++) {
            if (lum ? !c.lumeric : !c.ohci) continue;
            SCOPED_TRACE(std::string(c.name) + (lum ? " (Lumeric)" : " (IEEE 1394)"));
            Built b;
            Case cc = c;
            // A pad of 99 selects the transport's own maximum, which differs between the two runs,
            // so it is replaced in a copy of the case.
            if (cc.pad == 99) cc.pad = lum ? int(LUMERIC_PORTS) : int(OHCI_BUS_ENTRIES);
            Build(cc, lum != 0, &b);
            Messages();
            EXPECT_EQ(c.result, CommRtAssignCards(lum ? &commRtLumericAssignDesc : &commRtOhciAssignDesc, &b.table));
            for (const Expect& e : c.expect) {
                const OhciConnMapEntry& x = CommRtMapEntry(b.maps[e.machine].data(), e.sub)->conn[e.conn];
                SCOPED_TRACE("machine " + std::to_string(e.machine) + " subsystem " + std::to_string(e.sub));
                EXPECT_EQ(e.flags, x.flags);
                // Card numbers are compared only when both directions were assigned; the zeros a
                // case writes beside flags of BOTH are not looked at.
                if ((e.flags & 0x0C) == 0x0C) {
                    EXPECT_EQ(e.localSend, x.localSendCardNumber);
                    EXPECT_EQ(e.localRecv, x.localRecvCardNumber);
                    EXPECT_EQ(e.remSend, x.remSendCardNumber);
                    EXPECT_EQ(e.remRecv, x.remRecvCardNumber);
                }
            }
            for (const Owner& o : c.owners) {
                const int got = lum ? b.lumeric[o.machine].slot[o.card].owner : b.ohci[o.machine][o.card].owner;
                EXPECT_EQ(o.owner, got) << "owner of card " << o.card << " on machine " << o.machine;
            }
            // This counts entries, not connections: each connection has an entry on both machines,
            // so six assigned connections give 12.
            if (c.assigned >= 0) {
                int complete = 0;
                for (auto& m : b.maps)
                    for (int s = 0; s < m[0]; s++) {
                        const OhciSubsysMapEntry* e = CommRtMapEntry(m.data(), s);
                        for (int k = 0; k < e->count; k++) {
                            const int f = e->conn[k].flags;
                            // An entry is done when each wanted direction has its assigned bit.
                            // 0x05 counts, since receiving was not wanted; 0x07 does not, because
                            // its receive direction has no card.
                            const bool done = (!(f & SEND) || (f & 0x04)) && (!(f & RECV) || (f & 0x08));
                            complete += done ? 1 : 0;
                        }
                    }
                EXPECT_EQ(c.assigned, complete);
            }
            if (c.message) {
                const std::string m = Messages();
                EXPECT_NE(std::string::npos, m.find(c.message)) << m;
            }
        }
}

// Checks both ends of a one-way connection: the sender's flags go from 0x01 to 0x05 and the
// receiver's from 0x02 to 0x0A, with the bits of the unwanted direction staying clear.
TEST_F(Assign, AOneWayConnectionWithASinglePairTakesThatPair) {
    // only one free pair and one direction: the missing second pair is the first
    Case c = {"one way", true, true, {{{1, {{2, SEND}}}}, {{2, {{1, RECV}}}}}, {{{0, 0}, {1, 0}}}, 0, 0, {}, {}, -1, nullptr};
    for (int lum = 0; lum < 2; lum++) {
        Built b;
        Build(c, lum != 0, &b);
        EXPECT_EQ(0, CommRtAssignCards(lum ? &commRtLumericAssignDesc : &commRtOhciAssignDesc, &b.table));
        const OhciConnMapEntry& x = CommRtMapEntry(b.maps[0].data(), 0)->conn[0];
        const OhciConnMapEntry& y = CommRtMapEntry(b.maps[1].data(), 0)->conn[0];
        EXPECT_EQ(SEND | 0x04, x.flags);
        EXPECT_EQ(RECV | 0x08, y.flags);
        // Build leaves these numbers at 0 as well, so it is the flags above that show card 0 was
        // assigned.
        EXPECT_EQ(0, x.localSendCardNumber);
        EXPECT_EQ(0, y.localRecvCardNumber);
    }
}

}  // namespace
