// Two subsystems as two processes, each a machine of its own with one
// simulated card on one bus file, set up through the controller stand-in:
// stamped data in lock step (broadcast and addressed, messages that wrap the
// driver's receive buffer), and the faults: the peer's cable pulled, the peer
// killed, no cable at the start, a receive above the cards' max_rec.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "../../../../tools/testsupport/xelo_controller.h"
#include "../../../../tools/testsupport/xelo_process.h"

namespace {

// The two processes and what they share. Members are destroyed in reverse order, so the Process
// objects go before the directories and the controller they use.
struct Pair {
    xelotest::RecordingController ctrl{{"--subsystems", "2", "--timeout", "90"}};
    xelotest::TempDir dir, dirA, dirB;  // the bus file; each process's own directory
    xelotest::Process a, b;

    // Starts node 1 as a and node 2 as b on the same bus file with the same length, step count and
    // environment. Returns false without starting either when the controller has no address, and
    // leaves b unstarted when a fails to start.
    bool Start(uint32_t length, int steps, const std::string& faultA, const std::string& faultB,
               const std::map<std::string, std::string>& env = {}) {
        if (ctrl.address.empty()) return false;
        const std::string bus = dir.File("bus");
        std::vector<std::string> argsA = {"1", ctrl.address, bus, "a0a0a0a0000000a1", std::to_string(length),
                                          std::to_string(steps)};
        std::vector<std::string> argsB = {"2", ctrl.address, bus, "b0b0b0b0000000b2", std::to_string(length),
                                          std::to_string(steps)};
        // The fault is an optional last argument, so an empty one is left out instead of being
        // passed on as an empty string.
        if (!faultA.empty()) argsA.push_back(faultA);
        if (!faultB.empty()) argsB.push_back(faultB);
        return a.Start(OHCI_NODE, argsA, dirA.path, env) && b.Start(OHCI_NODE, argsB, dirB.path, env);
    }
    std::string OutA() { return xelotest::ReadFile(a.out); }
    std::string OutB() { return xelotest::ReadFile(b.out); }
    // Waits for text in a process's output (at most ms).
    static bool WaitFor(xelotest::Process& p, const std::string& text, int ms) {
        // The limit counts only the 20 ms sleeps, not the time spent reading. The whole output is
        // searched at each turn, so text printed before the call is found too.
        for (int t = 0; t < ms; t += 20) {
            if (xelotest::ReadFile(p.out).find(text) != std::string::npos) return true;
            usleep(20000);
        }
        return false;
    }
};

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Both nodes must finish their set-up and all their steps and exit with 0. The outputs are read
// only after both processes have ended.
TEST(OhciPair, StampedMessagesGoBothWaysInLockStep) {
    struct Case {
        const char* name;
        uint32_t length;
        int steps;
        bool noBroadcast;
    } cases[] = {
        {"status-sized, broadcast", 24, 3000, false},
        {"1000 bytes, wrapping the receive buffer, addressed", 1000, 2000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        std::map<std::string, std::string> env;
        if (c.noBroadcast) env["OHCI_NO_BROADCAST"] = "ON";
        ASSERT_TRUE(p.Start(c.length, c.steps, "", "", env));
        ASSERT_TRUE(p.a.Wait(120000));
        ASSERT_TRUE(p.b.Wait(120000));
        const std::string oa = p.OutA(), ob = p.OutB();
        // The line end is part of the text, so 3000 does not match a longer number such as 30000.
        const std::string done = "steps " + std::to_string(c.steps) + "\n";
        EXPECT_TRUE(Has(oa, "init 0 status 0\n") && Has(oa, done)) << oa;
        EXPECT_TRUE(Has(ob, "init 0 status 0\n") && Has(ob, done)) << ob;
        // This ties each case to its path: the line must appear in the first case and be absent in
        // the second, where OHCI_NO_BROADCAST is set. Without the check both cases could pass over
        // the same kind of send.
        const bool broadcast = Has(oa, "using broadcast to send to logical node 2");
        EXPECT_EQ(!c.noBroadcast, broadcast) << oa;
        EXPECT_EQ(0, p.a.ExitCode()) << xelotest::ReadFile(p.a.err);
        EXPECT_EQ(0, p.b.ExitCode()) << xelotest::ReadFile(p.b.err);
    }
}

// Node 2 gets the fault and node 1 is observed. Waiting for node 2's own word first makes sure the
// fault was reached. Both faults must look the same to node 1: receive result 11, status 31 and
// the message about the bus.
TEST(OhciPair, APulledCableOrAKilledPeerEndsTheOthersReceiveWith31And11) {
    for (const char* fault : {"pull:50", "hold"}) {
        SCOPED_TRACE(fault);
        Pair p;
        ASSERT_TRUE(p.Start(24, 1000, "", fault));
        if (std::string(fault) == "hold") {
            ASSERT_TRUE(Pair::WaitFor(p.b, "holding", 60000)) << p.OutB();
            p.b.Signal(SIGKILL);
        } else {
            ASSERT_TRUE(Pair::WaitFor(p.b, "pulled", 60000)) << p.OutB();
        }
        ASSERT_TRUE(p.a.Wait(30000)) << p.OutA();
        const std::string oa = p.OutA();
        EXPECT_TRUE(Has(oa, " recv 11 status 31\n")) << oa;
        EXPECT_TRUE(Has(oa, "has left the IEEE 1394 bus")) << oa;
        // After a pulled cable node 2 has not been signalled yet, so it is ended here before the
        // next fault starts a new pair.
        p.b.Signal(SIGKILL);
        p.b.Wait(5000);
    }
}

// Node 2 starts with its cable out. Node 1 must fail with 5 and status 32 and name the machine it
// could not find; for node 2 only a successful set-up is ruled out, its own result is not fixed.
TEST(OhciPair, NoCableAtTheStartFailsTheMastersSetUp) {
    Pair p;
    ASSERT_TRUE(p.Start(24, 10, "", "unplugged"));
    ASSERT_TRUE(p.a.Wait(120000));
    ASSERT_TRUE(p.b.Wait(120000));
    const std::string oa = p.OutA();
    EXPECT_TRUE(Has(oa, "init 5 status 32\n")) << oa;
    EXPECT_TRUE(Has(oa, "Couldn't find OHCI card connected to machine with IP address 10.0.0.2")) << oa;
    EXPECT_FALSE(Has(p.OutB(), "init 0")) << p.OutB();
}

// Only node 1's output is examined, and its message names the receive from node 2. The set-up
// result 5 is the same as without a cable, so the status, 2 here and 32 there, tells the two
// faults apart.
TEST(OhciPair, AReceiveAboveTheCardsMaxRecFailsTheSetUpWhileSendsPass) {
    Pair p;
    // each node receives 3000 bytes; with max_rec 2048 both set-ups fail
    ASSERT_TRUE(p.Start(3000, 10, "", "", {{"OHCI_MAX_REC_BYTES", "2048"}}));
    ASSERT_TRUE(p.a.Wait(120000));
    ASSERT_TRUE(p.b.Wait(120000));
    const std::string oa = p.OutA();
    EXPECT_TRUE(Has(oa, "init 5 status 2\n")) << oa;
    EXPECT_TRUE(Has(oa, "CommRtInitOhci: data size (3000) from logical node 2 is bigger than OHCI card's max transfer size (2048)"))
        << oa;
}

}  // namespace
