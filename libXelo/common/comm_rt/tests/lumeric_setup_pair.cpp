// Two subsystems as two processes, each a machine of its own with one
// simulated Lumeric board, the boards joined by one cable file, set up
// through the connection layer and the controller stand-in: both bosses
// reach one assignment, no local map is left, stamped messages go both ways
// in lock step, and the set-up's faults (no board on one machine, a receive
// whose link ends on port 1) end both programs with the error named.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "../../../../tools/testsupport/xelo_controller.h"
#include "../../../../tools/testsupport/xelo_process.h"

namespace {

struct Pair {
    xelotest::RecordingController ctrl;
    xelotest::TempDir dir, dirA, dirB, dirC;  // the cable files; each process's own directory
    xelotest::Process a, b, c;

    explicit Pair(int subsystems = 2) : ctrl({"--subsystems", std::to_string(subsystems), "--timeout", "90"}) {}

    bool Start(uint32_t length, int steps, const std::string& faultB, const std::map<std::string, std::string>& env = {}) {
        if (ctrl.address.empty()) return false;
        const std::string cable = dir.File("cable");
        const std::string n = std::to_string(length), s = std::to_string(steps);
        std::vector<std::string> argsA = {"1", ctrl.address, cable, n, n, s};
        std::vector<std::string> argsB = {"2", ctrl.address, cable, n, n, s};
        if (!faultB.empty()) argsB.push_back(faultB);
        if (faultB == "three") {
            argsA.push_back("three");
            std::vector<std::string> argsC = {"3", ctrl.address, cable, n, n, s, "three"};
            if (!c.Start(LUMERIC_NODE, argsC, dirC.path, env)) return false;
        }
        return a.Start(LUMERIC_NODE, argsA, dirA.path, env) && b.Start(LUMERIC_NODE, argsB, dirB.path, env);
    }
    std::string OutA() { return xelotest::ReadFile(a.out); }
    std::string OutB() { return xelotest::ReadFile(b.out); }
    std::string OutC() { return xelotest::ReadFile(c.out); }
};

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The assignment lines a program printed, in order.
std::vector<std::string> Assigned(const std::string& out) {
    std::vector<std::string> v;
    size_t at = 0;
    while ((at = out.find("AssignBidirConn: log node", at)) != std::string::npos) {
        const size_t end = out.find('\n', at);
        v.push_back(out.substr(at, end - at));
        at = end;
    }
    return v;
}

TEST(LumericPair, NoBoardOnOneMachineEndsBothSetUpsWithTheErrorNamed) {
    Pair p;
    ASSERT_TRUE(p.Start(24, 10, "noboard"));
    ASSERT_TRUE(p.a.Wait(120000));
    ASSERT_TRUE(p.b.Wait(120000));
    const std::string oa = p.OutA(), ob = p.OutB();
    EXPECT_TRUE(Has(ob, "init 5 status 44\n")) << ob;
    EXPECT_TRUE(Has(ob, "OpenAllLumericCards: no local Lumeric card, or only cards unconnected to any Lumeric network, found"))
        << ob;
    EXPECT_TRUE(Has(oa, "init 5 status 44\n")) << oa;
    // A's port has no far board behind it: its probe gives up after its 20 rounds
    EXPECT_TRUE(Has(oa, "Couldn't probe all Lumeric boards.")) << oa;
    EXPECT_TRUE(Has(oa, "map gone") && Has(ob, "map gone")) << oa << ob;
    EXPECT_EQ(0, p.a.ExitCode());
    EXPECT_EQ(0, p.b.ExitCode());
}

TEST(LumericPair, BothBossesReachOneAssignmentAndStampedMessagesGoBothWaysInLockStep) {
    for (uint32_t length : {24u, 4084u}) {
        SCOPED_TRACE(length);
        Pair p;
        ASSERT_TRUE(p.Start(length, 2000, ""));
        ASSERT_TRUE(p.a.Wait(120000));
        ASSERT_TRUE(p.b.Wait(120000));
        const std::string oa = p.OutA(), ob = p.OutB();
        EXPECT_TRUE(Has(oa, "init 0 status 0\n") && Has(oa, "steps 2000\n")) << oa;
        EXPECT_TRUE(Has(ob, "init 0 status 0\n") && Has(ob, "steps 2000\n")) << ob;
        const std::vector<std::string> one = {
            "AssignBidirConn: log node 2 card # 3 sending to log node 1 card # 0",
            "AssignBidirConn: log node 2 card # 3 receiving from log node 1 card # 0"};
        EXPECT_EQ(one, Assigned(oa)) << oa;
        EXPECT_EQ(one, Assigned(ob)) << ob;
        EXPECT_TRUE(Has(oa, "map gone") && Has(ob, "map gone")) << oa << ob;
        EXPECT_EQ(0, p.a.ExitCode());
        EXPECT_EQ(0, p.b.ExitCode());
    }
}

TEST(LumericPair, AReceiveWhoseLinkEndsOnPort1FailsAtItsPreparation) {
    Pair p;
    ASSERT_TRUE(p.Start(24, 100, "port1"));
    ASSERT_TRUE(p.b.Wait(120000));
    ASSERT_TRUE(p.a.Wait(120000));
    const std::string oa = p.OutA(), ob = p.OutB();
    EXPECT_TRUE(Has(ob, "init 12 ")) << ob;
    EXPECT_TRUE(Has(ob, "CommRtBufPrepLumeric: error from velumeric_bdDmaInit")) << ob;
    EXPECT_TRUE(Has(ob, "AssignBidirConn: log node 2 card # 3 receiving from log node 1 card # 0")) << "assigned, on port 1";
    EXPECT_TRUE(Has(oa, "init 0 status 0\n")) << oa;
    EXPECT_TRUE(Has(oa, "step 1 recv 11 status 31\n")) << "the peer ended: its end of the cable is down\n" << oa;
}

TEST(LumericPair, AThirdSubsystemOnTheFirstMachineIsAssignedItsOwnBoardAndRuns) {
    Pair p(3);
    ASSERT_TRUE(p.Start(64, 1000, "three"));
    ASSERT_TRUE(p.a.Wait(120000));
    ASSERT_TRUE(p.b.Wait(120000));
    ASSERT_TRUE(p.c.Wait(120000));
    const std::string oa = p.OutA(), ob = p.OutB(), oc = p.OutC();
    for (const std::string* o : {&oa, &ob, &oc}) EXPECT_TRUE(Has(*o, "init 0 status 0\n") && Has(*o, "steps 1000\n")) << *o;
    // node 3 is not alpha's boss: it opens its board only in the second stage
    EXPECT_TRUE(Has(oa, "CommRtInitLumeric: BossOfLumeric")) << oa;
    EXPECT_FALSE(Has(oc, "CommRtInitLumeric: BossOfLumeric")) << oc;
    EXPECT_TRUE(Has(oc, "CommRtInitLumeric: OpenOneLumericCard done for card ID 1")) << oc;
    const std::vector<std::string> both = {
        "AssignBidirConn: log node 2 card # 3 sending to log node 1 card # 0",
        "AssignBidirConn: log node 2 card # 3 receiving from log node 1 card # 0",
        "AssignBidirConn: log node 3 card # 1 sending to log node 2 card # 4",
        "AssignBidirConn: log node 3 card # 1 receiving from log node 2 card # 4"};
    EXPECT_EQ(both, Assigned(oa)) << oa;
    EXPECT_EQ(both, Assigned(ob)) << ob;
    EXPECT_TRUE(Has(oa, "map gone") && Has(oc, "map gone")) << oa << oc;
}

}  // namespace
