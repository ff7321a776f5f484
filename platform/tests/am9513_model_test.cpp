// Tests of the Am9513 chip model through its ports, on an injected clock: the
// registers and data pointer, counting from F1-F5, SRC and GATE inputs, the
// cascade, output control, terminal-count timing and the fault hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "plat/am9513_model.h"
#include "plat/clock.h"
#include "plat/kernel.h"
#include "plat/ports.h"

namespace {

// Drives the chip by commands to port B + 1 and data bytes through port B, then compares the
// registers, outputs and callback totals with counts worked out by hand. Simulated time moves only
// when a test changes gNow, so the expected numbers are exact. The fixture builds a chip whose
// callbacks write into a Recorder, and the helpers wrap the port sequences for programming and
// reading counters. Reading a counter's state also brings the chip up to the present time and
// makes the callbacks that are due, so many tests need no explicit advance.
constexpr uint16_t B = 0x300;
constexpr uint64_t kUs = 1000;
constexpr uint64_t kSec = 1000000000;

// Atomic because the concurrency test moves the time in one thread while another thread's calls
// into the model read it.
std::atomic<uint64_t> gNow{0};
uint64_t FakeNs() { return gNow.load(); }
void FakeSleep(uint64_t ns) { gNow += ns; }
const PlatClockOps kFakeClock = {FakeNs, FakeNs, FakeSleep};

struct OutEvent {
    int counter;
    int level;
};

// The totals are indexed by counter number, 1 to 5, so slot 0 stays unused. tc_calls counts
// callbacks, not terminal counts, since one callback can carry many.
struct Recorder {
    uint64_t tcs[6] = {};
    int tc_calls = 0;
    std::vector<OutEvent> outs;
    PlatAm9513* wire_out1_to_gate2 = nullptr;  // a card's wiring, done from the callback
};

void OnTc(void* ctx, int counter, uint64_t count) {
    auto* r = static_cast<Recorder*>(ctx);
    r->tcs[counter] += count;
    r->tc_calls++;
}

// Setting the gate here calls back into the model from inside its own callback, as real wiring
// between two pins would act at once.
void OnOut(void* ctx, int counter, int level) {
    auto* r = static_cast<Recorder*>(ctx);
    r->outs.push_back({counter, level});
    if (r->wire_out1_to_gate2 && counter == 1) PlatAm9513SetGate(r->wire_out1_to_gate2, 2, level);
}

void Cmd(uint8_t c) { out8(B + 1, c); }
// The pointer command selects the register and starts at its low byte, so the two data writes must
// follow in this order.
void W16(uint8_t ptr, uint16_t v) {
    Cmd(ptr);
    out8(B, uint8_t(v));
    out8(B, uint8_t(v >> 8));
}
uint16_t R16(uint8_t ptr) {
    Cmd(ptr);
    uint8_t lo = in8(B);
    uint8_t hi = in8(B);
    return uint16_t(lo | (hi << 8));
}
// Counter n is bit n - 1 in the commands that take a set of counters: counter 3 gives 4, so 0x60 +
// 4 loads and arms it.
uint8_t Bit(int n) { return uint8_t(1u << (n - 1)); }

class Am9513Model : public ::testing::Test {
protected:
    void SetUp() override { Make(1000000); }
    // The chip goes before the clock is put back, so it does not outlive the fake time it was
    // counting on.
    void TearDown() override {
        PlatAm9513Destroy(chip);
        PlatSetClock(nullptr);
    }
    // Can be called again within a test to start over with another F1. The old chip must go first,
    // because it holds the ports and a pointer to rec, which is cleared here. Time restarts at 5
    // s.
    void Make(uint64_t f1) {
        ASSERT_EQ(ThreadCtl(NTO_TCTL_IO, nullptr), 0);
        PlatAm9513Destroy(chip);
        gNow = 5 * kSec;
        PlatSetClock(&kFakeClock);
        rec = Recorder{};
        PlatAm9513Config cfg{B, f1, "am9513 test", OnTc, OnOut, &rec};
        chip = PlatAm9513Create(&cfg);
        ASSERT_NE(chip, nullptr);
    }
    // Programs counter n: mode, load, then load and arm.
    void Start(int n, uint16_t mode, uint16_t load) {
        // For counter 2 this writes the mode to register 0x02 and the load value to 0x0A, then
        // sends 0x62.
        W16(uint8_t(n), mode);
        W16(uint8_t(0x08 + n), load);
        Cmd(uint8_t(0x60 + Bit(n)));
    }
    PlatAm9513CounterState State(int n) {
        PlatAm9513CounterState s{};
        EXPECT_EQ(PlatAm9513GetCounter(chip, n, &s), 0);
        return s;
    }
    PlatAm9513* chip = nullptr;
    Recorder rec;
};

TEST_F(Am9513Model, MasterModeReadsBackAsWritten) {
    for (uint16_t v : {0x5D98, 0x41B0, 0x81B0, 0x0000, 0xFFFF}) {
        W16(0x17, v);
        EXPECT_EQ(R16(0x17), v);
        EXPECT_EQ(PlatAm9513MasterMode(chip), v);
    }
}

// With sequencing on, the pointer steps through mode, load and hold and then to the next counter's
// mode. Bit 0 of the status tells which byte comes next, so it flips after each byte written.
TEST_F(Am9513Model, DataPointerSequencesUnlessDisabled) {
    W16(0x17, 0x0000);  // sequencing on
    Cmd(0x02);
    const uint16_t words[] = {0x1111, 0x2222, 0x3333, 0x4444};
    for (uint16_t w : words) {
        EXPECT_EQ(in8(B + 1) & 1, 1) << "low byte next";
        out8(B, uint8_t(w));
        EXPECT_EQ(in8(B + 1) & 1, 0) << "high byte next";
        out8(B, uint8_t(w >> 8));
    }
    EXPECT_EQ(State(2).mode, 0x1111);
    EXPECT_EQ(State(2).load, 0x2222);
    EXPECT_EQ(State(2).hold, 0x3333);
    EXPECT_EQ(State(3).mode, 0x4444);

    // Counter 5's hold is followed by counter 1's mode.
    W16(0x15, 0xAAAA);
    out8(B, 0x21);
    out8(B, 0x0B);
    EXPECT_EQ(State(1).mode, 0x0B21);

    // Control group: alarm 1, alarm 2, then the master mode register.
    Cmd(0x07);
    // The third word lands in the master mode register. Its bit 14 is clear, so sequencing stays
    // on.
    for (uint16_t w : {0x0101, 0x0202, 0x0020}) {
        out8(B, uint8_t(w));
        out8(B, uint8_t(w >> 8));
    }
    EXPECT_EQ(PlatAm9513MasterMode(chip), 0x0020);

    // Bit 14 turns sequencing off, so the second word overwrites 0x1234 in the load register and
    // the hold register keeps its old 0x3333.
    W16(0x17, 0x4000);  // sequencing off: the pointer stays on the register
    W16(0x0A, 0x1234);
    out8(B, 0x78);
    out8(B, 0x56);
    EXPECT_EQ(State(2).load, 0x5678);
    EXPECT_EQ(State(2).hold, 0x3333);
    EXPECT_EQ(R16(0x0A), 0x5678);
    EXPECT_EQ(in8(B), 0x78) << "the read pointer stays too";
}

// A repetitive counter on F1 makes f1 / load terminal counts a second, however
// often the model is woken.
TEST_F(Am9513Model, RepetitiveCounterRateFollowsTheClock) {
    struct Case {
        uint64_t f1;
        uint16_t load;
        uint64_t wakeups;
        uint64_t tcs;
    };
    // Each case covers one simulated second: 2000000 / 40000 gives 50 terminal counts. The 997
    // wake-ups do not divide the second evenly, so a model that dropped the remainder between
    // wake-ups would come out short.
    for (Case c : {Case{1000000, 1000, 1, 1000}, Case{1000000, 1000, 997, 1000}, Case{2000000, 1000, 1, 2000},
                   Case{2000000, 40000, 13, 50}}) {
        Make(c.f1);
        Start(1, 0x0B21, c.load);
        uint64_t t0 = gNow;
        for (uint64_t k = 1; k <= c.wakeups; k++) {
            // Multiplying before dividing makes the last wake-up land exactly on one second.
            gNow = t0 + kSec * k / c.wakeups;
            PlatAm9513Advance(chip);
        }
        EXPECT_EQ(rec.tcs[1], c.tcs) << "f1 " << c.f1 << " load " << c.load << " wake-ups " << c.wakeups;
        EXPECT_EQ(State(1).tcs, c.tcs);
        // Terminal counts made within one advance are reported together, so there is at most one
        // callback per wake-up.
        EXPECT_LE(uint64_t(rec.tc_calls), c.wakeups);
    }
}

TEST_F(Am9513Model, LongIntervalIsFoldedAndReportedOnce) {
    Make(2000000);
    Start(1, 0x0B21, 2);
    // 2e12 edges, then two more: a walk over them one by one would not end
    // within the test's time limit
    gNow += 1000000 * kSec + 1 * kUs;
    PlatAm9513Advance(chip);
    // At 2 MHz a load of 2 gives one terminal count a microsecond: 1000000 s make 1e12, and the
    // extra microsecond adds one.
    EXPECT_EQ(rec.tcs[1], 1000000000001ull);
    EXPECT_EQ(rec.tc_calls, 1);
    EXPECT_EQ(State(1).count, 2);  // just reloaded
}

TEST_F(Am9513Model, CascadeCountsCounter4TerminalCounts) {
    W16(0x17, 0x41B0);
    W16(0x04, 0x0B21);  // F1, repetitive, TC pulse
    W16(0x05, 0x0021);  // TCN-1, repetitive
    W16(0x0C, 1000);
    W16(0x0D, 10);
    Cmd(0x78);  // load and arm 4 and 5
    uint64_t t0 = gNow;
    // Counter 4 ends a period every 1000 us, and counter 5 needs ten of those. Its forecast
    // therefore has to be worked out through the counter that feeds it.
    EXPECT_EQ(PlatAm9513NextTcNs(chip, 4), t0 + 1000 * kUs);
    EXPECT_EQ(PlatAm9513NextTcNs(chip, 5), t0 + 10000 * kUs);

    gNow = t0 + 10500 * kUs;
    // After 10500 us counter 4 has finished ten periods and is 500 edges into the next, which
    // leaves 1000 - 500.
    EXPECT_EQ(State(4).count, 500);
    EXPECT_EQ(State(5).count, 10);  // just reloaded after its first TC
    EXPECT_EQ(rec.tcs[5], 1u);

    gNow = t0 + kSec;
    PlatAm9513Advance(chip);
    EXPECT_EQ(rec.tcs[4], 1000u);
    EXPECT_EQ(rec.tcs[5], 100u);

    // Counter 1 counts counter 5's terminal counts round the ring.
    Start(1, 0x0021, 4);
    gNow = t0 + 2 * kSec;
    PlatAm9513Advance(chip);
    EXPECT_EQ(rec.tcs[5], 200u);
    // Counter 5 made 100 terminal counts in the second second; with a load of 4 that gives 25.
    EXPECT_EQ(rec.tcs[1], 25u);
}

TEST_F(Am9513Model, NewLoadValueIsTakenAtTheNextReload) {
    Start(1, 0x0B21, 1000);
    uint64_t t0 = gNow;
    gNow = t0 + 200 * kUs;
    // Writing the load register does not disturb the running period: 800 counts remain and the
    // forecast stays at 1000 us. The shorter period of 500 begins after that reload.
    W16(0x09, 500);
    EXPECT_EQ(State(1).count, 800);
    EXPECT_EQ(PlatAm9513NextTcNs(chip, 1), t0 + 1000 * kUs);
    gNow = t0 + 2000 * kUs;
    PlatAm9513Advance(chip);
    EXPECT_EQ(rec.tcs[1], 3u);  // at 1000, 1500 and 2000 us
}

TEST_F(Am9513Model, ScalerDividesByTenOrSixteen) {
    struct Case {
        uint16_t master;
        uint8_t source;
        uint64_t seconds;
        uint64_t tcs;
    };
    // Bit 15 of the master mode selects division by ten, otherwise by sixteen, and each source
    // from 0x0C to 0x0F is one division further from F1. A load of 1 makes each edge a terminal
    // count. Binary 0x0D gives 1000000 / 256 = 3906.25 a second, so 3906 whole counts; 0x0F over
    // 10 s gives 152.58, so 152.
    for (Case c : {Case{0x8000, 0x0C, 1, 100000}, Case{0x8000, 0x0F, 1, 100}, Case{0x0000, 0x0D, 1, 3906},
                   Case{0x0000, 0x0F, 10, 152}, Case{0x0000, 0x0B, 1, 1000000}}) {
        Make(1000000);
        W16(0x17, c.master);
        Start(2, uint16_t((c.source << 8) | 0x21), 1);
        gNow += c.seconds * kSec;
        PlatAm9513Advance(chip);
        EXPECT_EQ(rec.tcs[2], c.tcs) << "master " << c.master << " source " << int(c.source);
    }
}

// Down/up, binary/BCD, once/repetitive, on F1 at 1 MHz (1 edge a microsecond).
TEST_F(Am9513Model, CountingModes) {
    struct Case {
        const char* what;
        uint16_t mode;
        uint16_t load;
        uint64_t edges;
        uint16_t count;
        uint64_t tcs;
        uint8_t armed;
    };
    // The wrapping cases reload and go on: from 65000, 536 edges reach 65536 and reload, and the
    // other 4 give 65004. In BCD the wrap is at 10000, so 9990 plus 15 ends at 9995. A load of 0
    // stands for the full range, 65536 or 10000 edges, and one edge less leaves 1. The once case
    // reloads 100 at its terminal count and disarms, so the remaining 150 edges change nothing.
    const Case cases[] = {
        {"down binary", 0x0B20, 1000, 250, 750, 0, 1},
        {"up binary", 0x0B28, 1000, 250, 1250, 0, 1},
        {"up binary wraps", 0x0B28, 65000, 540, 65004, 1, 1},
        {"down BCD", 0x0B30, 0x1000, 250, 0x0750, 0, 1},
        {"up BCD wraps", 0x0B38, 0x9990, 15, 0x9995, 1, 1},
        {"once stops", 0x0B00, 100, 250, 100, 1, 0},
        {"load 0 binary", 0x0B20, 0, 65536, 0, 1, 1},
        {"load 0 binary early", 0x0B20, 0, 65535, 1, 0, 1},
        {"load 0 BCD", 0x0B30, 0, 10000, 0, 1, 1},
        {"load 0 BCD early", 0x0B30, 0, 9999, 1, 0, 1},
    };
    for (const Case& c : cases) {
        Make(1000000);
        Start(3, c.mode, c.load);
        gNow += c.edges * kUs;
        PlatAm9513CounterState s = State(3);
        EXPECT_EQ(s.count, c.count) << c.what;
        EXPECT_EQ(s.tcs, c.tcs) << c.what;
        EXPECT_EQ(s.armed, c.armed) << c.what;
        Cmd(0xA4);  // save: hold gets the same encoding
        EXPECT_EQ(R16(0x13), c.count) << c.what;
    }
}

TEST_F(Am9513Model, OutputControlLevels) {
    struct Case {
        uint8_t control;
        int at_tc, next_edge, second_tc;
    };
    // 0 low, 1 TC pulse, 2 toggled, 5 toggled (as the library programs it)
    for (Case c : {Case{0, 0, 0, 0}, Case{1, 1, 0, 1}, Case{2, 1, 1, 0}, Case{5, 1, 1, 0}}) {
        Make(1000000);
        Start(2, uint16_t(0x0B20 | c.control), 10);
        uint64_t t0 = gNow;
        gNow = t0 + 10 * kUs;
        EXPECT_EQ(PlatAm9513Out(chip, 2), c.at_tc) << int(c.control);
        // OUT n is bit n of the status, above the byte flag in bit 0.
        EXPECT_EQ((in8(B + 1) >> 2) & 1, c.at_tc) << "status bit of OUT2";
        gNow = t0 + 11 * kUs;
        EXPECT_EQ(PlatAm9513Out(chip, 2), c.next_edge) << int(c.control);
        gNow = t0 + 20 * kUs;
        EXPECT_EQ(PlatAm9513Out(chip, 2), c.second_tc) << int(c.control);
    }
}

TEST_F(Am9513Model, ToggleCommandsDriveTheOutputAndReportEdges) {
    W16(0x01, 0x0B22);  // toggled output, not armed
    Cmd(0xE9);          // set toggle 1
    EXPECT_EQ(PlatAm9513Out(chip, 1), 1);
    EXPECT_EQ(in8(B + 1) & 0x3E, 0x02);
    // Callbacks report changes of level, so repeating the set command must add no event.
    Cmd(0xE9);  // no change, no report
    Cmd(0xE1);
    EXPECT_EQ(PlatAm9513Out(chip, 1), 0);
    ASSERT_EQ(rec.outs.size(), 2u);
    EXPECT_EQ(rec.outs[0].counter, 1);
    EXPECT_EQ(rec.outs[0].level, 1);
    EXPECT_EQ(rec.outs[1].level, 0);
    Cmd(0xE8);  // n = 0 is no toggle command
    // Here n would be 6, and there is no such counter.
    Cmd(0xEE);
    EXPECT_EQ(rec.outs.size(), 2u);
}

// Monitoring's set-up: counter 2 counts F1 up while GATE 2 (wired to OUT1) is
// low, counter 3 counts counter 2's terminal counts; clearing counter 1's
// toggle output starts the time scale.
TEST_F(Am9513Model, ToggleOutputWiredToAGateStartsTheTimeScale) {
    rec.wire_out1_to_gate2 = chip;
    W16(0x17, 0x00B0);
    W16(0x01, 0x0B22);
    W16(0x09, 0);
    // OUT1 has to be high before counter 2 is armed, or counter 2 would start at once instead of
    // waiting for the clear command.
    Cmd(0xE9);  // OUT1 high: GATE 2 closed
    Start(2, 0xAB2A, 10);
    // Counter 3 is gated by a high GATE 3, which the test never sets, so its count relies on an
    // untouched gate input being high.
    Start(3, 0x8028, 0);
    gNow += 100 * kUs;
    EXPECT_EQ(State(2).count, 10);
    Cmd(0xE1);
    gNow += 1000 * kUs;
    EXPECT_EQ(State(2).count, 1010);
    EXPECT_EQ(State(3).count, 0);
    // 1010 is the load of 10 plus 1000 edges, so 64526 more bring counter 2 exactly to its wrap.
    gNow += (65536 - 1010) * kUs;
    EXPECT_EQ(State(2).count, 10) << "wrapped and reloaded";
    EXPECT_EQ(State(2).out, 1) << "toggled at its TC";
    EXPECT_EQ(State(3).count, 1);
}

TEST_F(Am9513Model, GatingHoldsTheCounter) {
    struct Case {
        const char* what;
        uint16_t gating;
        int gate_input;
        int closed_level;
    };
    for (Case c : {Case{"high GATE N", 4, 2, 0}, Case{"low GATE N", 5, 2, 1}, Case{"high GATE N+1", 2, 3, 0},
                   Case{"high GATE N-1", 3, 1, 0}}) {
        Make(1000000);
        PlatAm9513SetGate(chip, c.gate_input, c.closed_level);
        Start(2, uint16_t(0x0B20 | (c.gating << 13)), 1000);
        gNow += 300 * kUs;
        EXPECT_EQ(State(2).count, 1000) << c.what;
        // A closed gate leaves no terminal count to forecast, although the counter is armed.
        EXPECT_EQ(PlatAm9513NextTcNs(chip, 2), PLAT_AM9513_NEVER) << c.what;
        PlatAm9513SetGate(chip, c.gate_input, !c.closed_level);
        gNow += 300 * kUs;
        EXPECT_EQ(State(2).count, 700) << c.what;
    }
}

// An edge starts one run to terminal count. The last step lasts 250 us with a load of 100: a
// counter that ran on would show two terminal counts and 50, while this one stops after the first
// with 100 reloaded.
TEST_F(Am9513Model, EdgeGatingCountsFromTheEdgeToTerminalCount) {
    Start(2, 0xCB20, 100);  // rising GATE 2 edge, repetitive
    gNow += 50 * kUs;
    EXPECT_EQ(State(2).count, 100);
    PlatAm9513SetGate(chip, 2, 0);  // falling edge: nothing
    gNow += 50 * kUs;
    EXPECT_EQ(State(2).count, 100);
    PlatAm9513SetGate(chip, 2, 1);
    gNow += 250 * kUs;
    EXPECT_EQ(State(2).tcs, 1u);
    EXPECT_EQ(State(2).count, 100) << "waits for the next edge";
}

TEST_F(Am9513Model, SrcAndGateInputsAsSources) {
    Start(3, 0x0421, 100);  // SRC4
    PlatAm9513SetSrcHz(chip, 4, 10000);
    uint64_t t0 = gNow;
    EXPECT_EQ(PlatAm9513NextTcNs(chip, 3), t0 + 10000 * kUs);
    gNow = t0 + kSec;
    PlatAm9513Advance(chip);
    EXPECT_EQ(rec.tcs[3], 100u);
    PlatAm9513SetSrcHz(chip, 4, 0);
    // With the rate at 0 the inputs come from pulses alone: 250 pulses add two terminal counts to
    // the earlier 100 and leave 50, and the second that passes afterwards adds nothing.
    PlatAm9513PulseSrc(chip, 4, 250);
    gNow += kSec;
    EXPECT_EQ(State(3).tcs, 102u);
    EXPECT_EQ(State(3).count, 50);

    Start(1, 0x0A21, 2);  // GATE5 rising edges
    // Three rising edges with a load of 2 give one terminal count at the second edge, and the
    // third takes the reloaded 2 down to 1.
    for (int k = 0; k < 3; k++) {
        PlatAm9513SetGate(chip, 5, 0);
        PlatAm9513SetGate(chip, 5, 1);
    }
    EXPECT_EQ(State(1).tcs, 1u);
    EXPECT_EQ(State(1).count, 1);
}

TEST_F(Am9513Model, SaveDisarmAndMasterReset) {
    Start(4, 0x0B21, 1000);
    gNow += 100 * kUs;
    Cmd(0x88);  // disarm and save
    EXPECT_EQ(R16(0x14), 900);
    gNow += 100 * kUs;
    EXPECT_EQ(State(4).count, 900);
    // Arming alone does not reload, so the 100 us spent disarmed are skipped and the next save
    // gives 800.
    Cmd(0x28);  // arm: continues from 900
    gNow += 100 * kUs;
    Cmd(0xA8);
    EXPECT_EQ(R16(0x14), 800);
    Cmd(0xC8);  // disarm without save
    EXPECT_EQ(State(4).armed, 0);
    EXPECT_EQ(State(4).hold, 800);

    W16(0x17, 0x41B0);
    Start(5, 0x0B22, 10);
    // Sets counter 5's output high while it is armed, so the reset has both a level and a running
    // counter to clear.
    Cmd(0xED);
    Cmd(0xFF);
    EXPECT_EQ(PlatAm9513MasterMode(chip), 0);
    for (int n = 1; n <= 5; n++) {
        PlatAm9513CounterState s = State(n);
        EXPECT_EQ(s.mode, 0x0B00);
        EXPECT_EQ(s.load, 0);
        EXPECT_EQ(s.armed, 0);
        EXPECT_EQ(s.out, 0);
    }
    gNow += kSec;
    EXPECT_EQ(State(5).tcs, 0u);
}

TEST_F(Am9513Model, NextTcTimeIsWhenTheCountIsMade) {
    Start(1, 0x0B21, 1000);
    uint64_t t = PlatAm9513NextTcNs(chip, 1);
    // The forecast must be exact to the nanosecond: nothing happens just before it, and the count
    // is made at it. A caller sleeping until that time would otherwise wake too early and find no
    // count.
    gNow = t - 1;
    PlatAm9513Advance(chip);
    EXPECT_EQ(rec.tcs[1], 0u);
    gNow = t;
    PlatAm9513Advance(chip);
    EXPECT_EQ(rec.tcs[1], 1u);
    EXPECT_EQ(PlatAm9513Out(chip, 1), 1);
    EXPECT_EQ(PlatAm9513NextTcNs(chip, 1), t + 1000 * kUs);
    Cmd(0xC1);
    EXPECT_EQ(PlatAm9513NextTcNs(chip, 1), PLAT_AM9513_NEVER);
    // A number outside 1 to 5 also gives the never value.
    EXPECT_EQ(PlatAm9513NextTcNs(chip, 6), PLAT_AM9513_NEVER);
}

TEST_F(Am9513Model, FaultHooks) {
    Start(1, 0x0B21, 1000);
    gNow += 100 * kUs;
    PlatAm9513SetFaults(chip, PLAT_AM9513_FAULT_CLOCK_STOPPED);
    gNow += kSec;
    // The count freezes at the moment the fault is set; after it clears, 100 us take it from 900
    // to 800.
    EXPECT_EQ(State(1).count, 900);
    EXPECT_EQ(PlatAm9513NextTcNs(chip, 1), PLAT_AM9513_NEVER);
    PlatAm9513SetFaults(chip, 0);
    gNow += 100 * kUs;
    EXPECT_EQ(State(1).count, 800) << "the stopped time is not caught up";

    PlatAm9513SetFaults(chip, PLAT_AM9513_FAULT_BUS_DEAD);
    W16(0x17, 0x5D98);
    EXPECT_EQ(R16(0x17), 0xFFFF);
    EXPECT_EQ(in8(B + 1), 0xFF);
    PlatAm9513SetFaults(chip, 0);
    // The value is still that of a new chip, so the write made during the fault was not kept for
    // later.
    EXPECT_EQ(R16(0x17), 0x0000) << "the write was lost";
}

// Atomic because either thread may be the one whose call makes the callback.
std::atomic<uint64_t> gThreadTcs{0};
void OnTcAtomic(void*, int, uint64_t count) { gThreadTcs += count; }

// A card model's thread advancing the chip while a driver thread reads it:
// every terminal count is reported once, whichever thread made the update.
TEST_F(Am9513Model, ConcurrentUpdatesReportEachTerminalCountOnce) {
    PlatAm9513Destroy(chip);
    PlatAm9513Config cfg{B, 1000000, nullptr, OnTcAtomic, nullptr, nullptr};
    gThreadTcs = 0;
    chip = PlatAm9513Create(&cfg);
    ASSERT_NE(chip, nullptr);
    Start(1, 0x0B21, 7);
    uint64_t t0 = gNow;
    std::atomic<bool> stop{false};
    std::thread card([&] {
        while (!stop.load()) {
            PlatAm9513Advance(chip);
            (void)PlatAm9513NextTcNs(chip, 1);
        }
    });
    // Steps of 3 us do not line up with the period of 7 us, so terminal counts fall at varying
    // points within the steps. The 60000 us in all make 8571 of them.
    for (int k = 0; k < 20000; k++) {
        gNow += 3 * kUs;
        Cmd(0xA1);
        (void)R16(0x11);
    }
    stop = true;
    // The card thread must have ended before the last advance, which picks up what is still due;
    // only then is the total final.
    card.join();
    PlatAm9513Advance(chip);
    EXPECT_EQ(gThreadTcs.load(), (gNow - t0) / kUs / 7);
}

TEST_F(Am9513Model, CreationRefusals) {
    PlatAm9513Config cfg{B, 1000000, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(PlatAm9513Create(&cfg), nullptr) << "ports taken";
    cfg.base = 0x310;
    cfg.f1_hz = 0;
    EXPECT_EQ(PlatAm9513Create(&cfg), nullptr) << "no F1";
    cfg.f1_hz = 1000000;
    // The same base and clock now succeed, so the refusal for a missing F1 did not keep the ports.
    PlatAm9513* second = PlatAm9513Create(&cfg);
    ASSERT_NE(second, nullptr);
    PlatAm9513Destroy(second);
    PlatAm9513Destroy(chip);
    chip = nullptr;
    EXPECT_EQ(in8(B), 0xFF) << "released ports are unclaimed";
    cfg.base = B;
    // Shows that destroying the chip freed its ports, and gives TearDown a chip to destroy.
    chip = PlatAm9513Create(&cfg);
    EXPECT_NE(chip, nullptr);
}

}  // namespace
