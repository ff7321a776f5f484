// The OHCI driver's trace lines under their switches: each line appears with
// its switch on (the verbose variable read at open, or the print level) and
// not with it off. The engine runs at a tracing level only for the one call
// a case names, never while a test waits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ohci_fixture.h"

namespace {

// Two probed cards: a (card 0) and b (card 1).
struct Pair {
    OhciHandle a, b;
    PlatOhciCard *ma, *mb;
};

struct Case {
    const char* name;
    int level;     // the print level of the call with the switch on
    int offLevel;  // ... and with it off (the verbose variables are off then too)
    std::function<void(const Pair&)> call;
    std::vector<std::string> lines;  // expected in this order
};

// Replaces the self-ID packets in b's buffer (as many pairs as the bus has
// nodes) by q and its complement, and handles them as a bus reset. The
// retries are used up, so the failed handling triggers no reset.
std::function<void(const Pair&)> SelfIds(uint32_t q) {
    return [q](const Pair& p) {
        uint32_t* buf = static_cast<uint32_t*>(p.b->poolBuf[2].vaddr);
        for (int i = 0; i < 2; i++) {
            buf[1 + 2 * i] = q;
            buf[2 + 2 * i] = ~q;
        }
        p.b->busResetRetries = 21;
        OhciHandleBusReset(p.b);
    };
}

// An extended self-ID packet of node 5 with sequence number n and the port
// fields 1, 2, 3, 0, 1, 2, 3, 0, the more bit set.
uint32_t Extended(uint32_t n) { return 0x80800000u | (5u << 24) | (n << 20) | 0x1B1B1u; }

// Sends one block write from a to b; with stalled, a's request transmit
// context does not run.
std::function<void(const Pair&)> Send(bool stalled) {
    return [stalled](const Pair& p) {
        OhciAsyncSendDescr* d = nullptr;
        ASSERT_EQ(OhciAllocAsyncSendDescr(p.a, 64, &d), 0);
        if (stalled) PlatOhciSetContextFaults(p.ma, PLAT_OHCI_CTX_REQUEST_TX, PLAT_OHCI_CTX_FAULT_NO_RUN, 0);
        EXPECT_EQ(OhciStartAsyncSend(p.a, d, Remote(p.a, p.b)), 0);
        PlatOhciSetContextFaults(p.ma, PLAT_OHCI_CTX_REQUEST_TX, 0, 0);
        OhciFreeAsyncSendDescr(p.a, d);
    };
}

TEST_F(Ohci, TraceLinesAppearOnlyUnderTheirSwitch) {
    ASSERT_TRUE(Add(0xA1, 0x104C, 0x8023, 10));
    ASSERT_TRUE(Add(0xB2, 0x104C, 0x8024, 11));
    const Case cases[] = {
        {"a bus reset handled: the self-ID fields and the ROM reads", 1, 1,
         [](const Pair& p) { OhciHandleBusReset(p.a); },
         {"OhciHandleBusReset: (card # 0)   phy_ID 0  (selfid packet 0)", "OhciHandleBusReset: (card # 0)   L 1, gap_cnt ",
          "OhciHandleBusReset: (card # 0)   c 0, pwr 4, p0 ", "OhciHandleBusReset: (card # 0)   p2 1, i 0, m 0",
          "ReadQuadlet (card # 0)  sent QUADLET_READ_REQUEST to FW id ",
          "        orig ctx reg event_code 0x", "        curr ctx reg event_code 0x",
          "        txdescriptor event_code 0x12, active 1, dead 0, wake 0, run 0", "        post ctx reg event_code 0x"}},
        {"a block write sent", 1, 1, Send(false),
         {"OhciStartAsyncSend (card # 0)  sent BLOCK_WRITE_REQUEST to FW ID ",
          "        orig ctx reg event_code 0x11, active 0, dead 0, wake 0, run 1",
          "        curr ctx reg event_code 0x11, active 0, dead 0, wake 0, run 1",
          "        txdescriptor event_code 0x11, active 1, dead 0, wake 0, run 0",
          "        post ctx reg event_code 0x11, active 0, dead 0, wake 0, run 1"}},
        {"a block write on a context that does not run", 3, 3, Send(true),
         {"OhciStartAsyncSend (card # 0)  not run sending BLOCK_WRITE_REQUEST, event_code 0x",
          "        txdescriptor event_code 0x0, active 0, dead 0, wake 0, run 0", "        post ctx reg event_code 0x"}},
        {"an isochronous packet skipped", 2, 3,
         [](const Pair& p) {
             const uint32_t q[5] = {10u << 4, 8u << 16, 0x01020304u, 0x05060708u, 0};
             ASSERT_EQ(PlatOhciReceiveRaw(p.mb, q, sizeof q), 1);
             OhciSearchArg s = {p.b, -1};
             EXPECT_EQ(OhciSearchPacket(&s), 0);
         },
         {"OhciSearchPacket (card # 1)  flushing packet dataLen 8 length 20"}},
        {"an extended self-ID packet 1", 1, 1, SelfIds(Extended(0)),
         {"OhciHandleBusReset: (card # 1)   phy_ID 5  (selfid packet 1)", "OhciHandleBusReset: (card # 1)   rsv 0, p3 1, p4 2, p5 3",
          "OhciHandleBusReset: (card # 1)   p6 0, p7 1, p8 2, p9 3", "OhciHandleBusReset: (card # 1)   p10 0, r 0, m 1"}},
        {"an extended self-ID packet 2", 1, 1, SelfIds(Extended(1)),
         {"OhciHandleBusReset: (card # 1)   phy_ID 5  (selfid packet 2)",
          "OhciHandleBusReset: (card # 1)   rsv 0, p11 1, p12 2, p13 3",
          "OhciHandleBusReset: (card # 1)   p14 0, p15 1, p16 2, p17 3", "OhciHandleBusReset: (card # 1)   p18 0, r 0, m 1"}},
        {"an extended self-ID packet 3", 1, 1, SelfIds(Extended(2)),
         {"OhciHandleBusReset: (card # 1)   phy_ID 5  (selfid packet 3)",
          "OhciHandleBusReset: (card # 1)   rsv 0, p19 1, p20 2, p21 3",
          "OhciHandleBusReset: (card # 1)   p22 0, p23 1, p24 2, p25 3", "OhciHandleBusReset: (card # 1)   p26 0, r 0, m 1"}},
        {"an extended self-ID packet of another sequence number", 1, 1, SelfIds(Extended(5)),
         {"OhciHandleBusReset: (card # 1)   phy_ID 5 (self id packet 6) format not disassembled"}},
        {"a self-ID quadlet that is no self-ID packet", 1, 1, SelfIds(0x40800000u),
         {"OhciHandleBusReset: (card # 1)   packet_identifier not 01 (self id 0)"}},
    };
    PrintCapture prints;
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "switches on" : "switches off");
        setenv("OHCI_VERBOSE_INIT", on ? "on" : "OFF", 1);
        setenv("OHCI_VERBOSE_SEND", on ? "On" : "OFF", 1);
        global_print_level = 4;
        Pair p = {Open(0), Open(1), nullptr, nullptr};
        unsetenv("OHCI_VERBOSE_INIT");
        unsetenv("OHCI_VERBOSE_SEND");
        ASSERT_TRUE(p.a && p.b);
        ASSERT_TRUE(ProbeAll({p.a, p.b}));
        p.ma = ModelOf(p.a);
        p.mb = ModelOf(p.b);
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            prints.Take();
            global_print_level = on ? k.level : k.offLevel;
            k.call(p);
            global_print_level = 4;
            const std::string text = prints.Take();
            size_t at = 0;
            for (const std::string& line : k.lines) {
                const size_t found = text.find(line, on ? at : 0);
                if (on) {
                    EXPECT_NE(found, std::string::npos) << line << "\n" << text;
                    at = found == std::string::npos ? at : found;
                } else {
                    EXPECT_EQ(found, std::string::npos) << line << "\n" << text;
                }
            }
        }
        for (OhciHandle h : {p.a, p.b}) {
            OhciClose(h);
            Forget(h);
        }
    }
}

}  // namespace
