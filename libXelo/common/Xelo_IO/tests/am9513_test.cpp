// Tests of the Am9513 library against the platform's chip model on an
// injected clock: the bytes each operation puts on the bus (and the two delay
// reads before each), the register fields, SetOut5Rate's divider and its
// refusals, the save before a counter read, and the reserved-counter list.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "Am9513.h"
#include "KVT_List.h"
#include "plat/am9513_model.h"
#include "plat/clock.h"
#include "plat/devices.h"
#include "plat/kernel.h"
#include "plat/ports.h"

namespace {

// Checks the library by tracing the port accesses of a call and comparing the bytes, the delay
// reads and the resulting chip state with worked values. For each fixture test a fresh chip model
// is created at B under a clock that the test moves by hand. Traced runs the calls and sorts the
// accesses, while State asks the model for a counter's registers. The reserved-counter tests need
// no chip; they share the process-wide list at gpKVT, so each uses base values of its own.
constexpr uint16_t B = 0x2A0;
constexpr uint64_t kUs = 1000;
constexpr uint64_t kSec = 1000000000;

// Time stands still until a test adds to gNow; a sleep on this clock adds its length and returns
// at once.
std::atomic<uint64_t> gNow{0};
uint64_t FakeNs() { return gNow.load(); }
void FakeSleep(uint64_t ns) { gNow += ns; }
const PlatClockOps kFakeClock = {FakeNs, FakeNs, FakeSleep};

// A traced call: the chip accesses (bytes at B and B + 1) and whether each
// followed exactly two reads of the delay port, with no other port touched.
struct TraceResult {
    // Accesses to every traced port, delay reads included, so zero shows that a call touched
    // nothing.
    size_t total;
    size_t delay_reads;
    std::vector<PlatPortAccess> chip;
    bool delays_ok;
};

// Walks the trace with a count of delay reads since the last chip access, which must be two at
// each chip access and zero at the end. The sequence delay, delay, write, delay, delay, read
// passes; one delay fewer, one more, or an access of another port or width clears delays_ok.
template <typename F>
TraceResult Traced(F&& f) {
    std::vector<PlatPortAccess> buf(8192);
    PlatPortTraceStart(buf.size());
    f();
    size_t n = PlatPortTraceStop(buf.data(), buf.size());
    EXPECT_LE(n, buf.size());
    TraceResult r{n, 0, {}, true};
    int pending = 0;
    for (size_t i = 0; i < n && i < buf.size(); i++) {
        const PlatPortAccess& a = buf[i];
        if (a.port == AM9513_DELAY_PORT && !a.write) {
            r.delay_reads++;
            pending++;
        } else if ((a.port == B || a.port == B + 1) && a.width == 1) {
            if (pending != 2) r.delays_ok = false;
            pending = 0;
            r.chip.push_back(a);
        } else {
            r.delays_ok = false;
        }
    }
    if (pending != 0) r.delays_ok = false;
    return r;
}

class Am9513Lib : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ThreadCtl(NTO_TCTL_IO, nullptr), 0);
        gNow = 10 * kSec;
        // The fake clock goes in before the chip is created and comes out after it is destroyed,
        // so the model sees no jump between fake and real time.
        PlatSetClock(&kFakeClock);
        PlatAm9513Config cfg{B, 5000000, "am9513 lib test", nullptr, nullptr, nullptr};
        chip = PlatAm9513Create(&cfg);
        ASSERT_NE(chip, nullptr);
    }
    void TearDown() override {
        PlatAm9513Destroy(chip);
        PlatSetClock(nullptr);
    }
    // Asks the model instead of the library, so a mistake made the same way in the library's reads
    // and writes still shows.
    PlatAm9513CounterState State(int n) {
        PlatAm9513CounterState s{};
        EXPECT_EQ(PlatAm9513GetCounter(chip, n, &s), 0);
        return s;
    }
    PlatAm9513* chip = nullptr;
};

bool IsWrite(const PlatPortAccess& a, uint16_t port, uint8_t value) {
    return a.write && a.port == port && a.value == value;
}
bool IsRead(const PlatPortAccess& a, uint16_t port) { return !a.write && a.port == port; }

// A register read is one select and two data reads, low byte first: three accesses and six delay
// reads. Changing a field reads the register and writes it back, so it costs six accesses and
// twelve delay reads.
TEST_F(Am9513Lib, RegisterReadAndReadModifyWriteCostTheirDelayReads) {
    Set9513_MMRegister(B, 0x41B0);

    uint64_t before = PlatParportReads();
    uint16_t mm = 0;
    TraceResult r = Traced([&] { mm = Read9513_MMRegister(B); });
    EXPECT_EQ(mm, 0x41B0);
    EXPECT_TRUE(r.delays_ok);
    EXPECT_EQ(r.delay_reads, 6u);
    EXPECT_EQ(PlatParportReads() - before, 6u);
    ASSERT_EQ(r.chip.size(), 3u);
    EXPECT_TRUE(IsWrite(r.chip[0], B + 1, 0x17));
    EXPECT_TRUE(IsRead(r.chip[1], B) && r.chip[1].value == 0xB0);
    EXPECT_TRUE(IsRead(r.chip[2], B) && r.chip[2].value == 0x41);

    before = PlatParportReads();
    // Scaling 1 sets bit 15: 0x41B0 becomes 0xC1B0, sent as 0xB0 and then 0xC1.
    r = Traced([] { SetScalarControl(B, 1); });
    EXPECT_TRUE(r.delays_ok);
    EXPECT_EQ(r.delay_reads, 12u);
    EXPECT_EQ(PlatParportReads() - before, 12u);
    ASSERT_EQ(r.chip.size(), 6u);
    EXPECT_TRUE(IsWrite(r.chip[0], B + 1, 0x17));
    EXPECT_TRUE(IsRead(r.chip[1], B));
    EXPECT_TRUE(IsRead(r.chip[2], B));
    EXPECT_TRUE(IsWrite(r.chip[3], B + 1, 0x17));
    EXPECT_TRUE(IsWrite(r.chip[4], B, 0xB0));
    EXPECT_TRUE(IsWrite(r.chip[5], B, 0xC1));
    EXPECT_EQ(PlatAm9513MasterMode(chip), 0xC1B0);

    r = Traced([] { (void)ve_inpb_9513(B + 1); });
    EXPECT_TRUE(r.delays_ok);
    EXPECT_EQ(r.delay_reads, 2u);
}

TEST_F(Am9513Lib, EveryOperationDelaysEveryChipAccess) {
    TraceResult r = Traced([] {
        Reset9513(B);
        SetCompareStatus(B, 1, 1);
        Set9513_CMRegister(B, 2, 0x0B21);
        (void)Read9513_CMRegister(B, 2);
        SetOutputControl(B, 2, 2);
        SetCountControl(B, 2, 1, 0, 1, 0, 0);
        SetCountSource(B, 2, AM9513_SRC_F2, 0);
        SetGatingControl(B, 2, 0);
        SetTODMode(B, 0);
        SetFOUTSource(B, 0x0C);
        SetFOUTDivider(B, 2);
        SetFOUTGate(B, 1);
        SetDataPtrControl(B, 1);
        Load9513Counter(B, 2, 100);
        Hold9513Counter(B, 2, 7);
        (void)Read9513LoadRegister(B, 2);
        (void)Read9513HoldRegister(B, 2);
        LoadAndArm9513Counter(B, 2);
        LoadAndArm9513Counters(B, 0x06);
        Arm9513Counter(B, 2);
        LoadFromRegister(B, 2);
        (void)Read9513Counter(B, 2);
        Save9513Counters(B, 0x1F);
        Disarm9513Counter(B, 2);
        SetToggleOutput(B, 3);
        ClearToggleOutput(B, 3);
        EXPECT_EQ(SetOut5Rate(B, 50.0f), 0);
    });
    EXPECT_TRUE(r.delays_ok);
    EXPECT_EQ(r.delay_reads, 2 * r.chip.size());
    // Without a minimum, a run that did not reach the chip at all would pass with 0 equal to 0.
    EXPECT_GT(r.chip.size(), 100u);
}

// Each field setter changes its own bits of the right register, as its formula says.
TEST_F(Am9513Lib, FieldSettersChangeOnlyTheirBits) {
    struct Case {
        const char* what;
        int reg;  // 0 master mode, else the counter
        // All ones shows which bits a setter clears, zero which it sets.
        uint16_t initial;
        void (*set)(uint16_t base);
        uint16_t expected;
    };
    // Each expected value is the initial one with only the setter's bits replaced. Output control
    // 2 on 0xFFFF puts 010 in bits 0 to 2, giving 0xFFFA. Gating 5 puts 101 in bits 13 to 15,
    // giving 0xBFFF. Source 0x0C with a last argument of 1 puts 0x0C in bits 8 to 11 and leaves
    // bit 12 set, giving 0xFCFF.
    const Case cases[] = {
        {"TOD", 0, 0xFFFF, [](uint16_t b) { SetTODMode(b, 2); }, 0xFFFE},
        {"TOD from 0", 0, 0x0000, [](uint16_t b) { SetTODMode(b, 3); }, 0x0003},
        {"FOUT source", 0, 0xFFFF, [](uint16_t b) { SetFOUTSource(b, 5); }, 0xFF5F},
        {"FOUT source from 0", 0, 0x0000, [](uint16_t b) { SetFOUTSource(b, 0x0B); }, 0x00B0},
        {"FOUT divider", 0, 0xFFFF, [](uint16_t b) { SetFOUTDivider(b, 3); }, 0xF3FF},
        {"FOUT on", 0, 0xFFFF, [](uint16_t b) { SetFOUTGate(b, 0); }, 0xEFFF},
        {"FOUT off", 0, 0x0000, [](uint16_t b) { SetFOUTGate(b, 1); }, 0x1000},
        {"data pointer off", 0, 0x0000, [](uint16_t b) { SetDataPtrControl(b, 1); }, 0x4000},
        {"data pointer on", 0, 0xFFFF, [](uint16_t b) { SetDataPtrControl(b, 0); }, 0xBFFF},
        {"BCD scaling", 0, 0x41B0, [](uint16_t b) { SetScalarControl(b, 1); }, 0xC1B0},
        {"binary scaling", 0, 0xFFFF, [](uint16_t b) { SetScalarControl(b, 0); }, 0x7FFF},
        {"output control", 3, 0xFFFF, [](uint16_t b) { SetOutputControl(b, 3, 2); }, 0xFFFA},
        {"count control", 3, 0xFFFF, [](uint16_t b) { SetCountControl(b, 3, 1, 0, 1, 0, 0); }, 0xFF2F},
        {"count control all", 3, 0x0000, [](uint16_t b) { SetCountControl(b, 3, 1, 1, 1, 1, 1); }, 0x00F8},
        {"count source", 3, 0xFFFF, [](uint16_t b) { SetCountSource(b, 3, 0x0C, 1); }, 0xFCFF},
        {"count source from 0", 3, 0x0000, [](uint16_t b) { SetCountSource(b, 3, 0x0B, 0); }, 0x0B00},
        {"gating", 3, 0xFFFF, [](uint16_t b) { SetGatingControl(b, 3, 5); }, 0xBFFF},
        {"gating off", 3, 0xFFFF, [](uint16_t b) { SetGatingControl(b, 3, 0); }, 0x1FFF},
        {"counter 5", 5, 0x0B00, [](uint16_t b) { SetOutputControl(b, 5, 1); }, 0x0B01},
    };
    for (const Case& c : cases) {
        // Every register gets a known value first, because the cases share one chip; 0x1234 in the
        // other counters reveals a write to the wrong one.
        Set9513_MMRegister(B, 0x0000);
        for (int n = 1; n <= 5; n++) Set9513_CMRegister(B, uint8_t(n), 0x1234);
        if (c.reg == 0) Set9513_MMRegister(B, c.initial);
        else Set9513_CMRegister(B, uint8_t(c.reg), c.initial);
        TraceResult r = Traced([&] { c.set(B); });
        EXPECT_TRUE(r.delays_ok) << c.what;
        EXPECT_EQ(r.chip.size(), 6u) << c.what;
        uint16_t got = c.reg == 0 ? PlatAm9513MasterMode(chip) : State(c.reg).mode;
        EXPECT_EQ(got, c.expected) << c.what;
        for (int n = 1; n <= 5; n++) {
            if (n != c.reg) {
                EXPECT_EQ(State(n).mode, 0x1234) << c.what << ": counter " << n;
            }
        }
    }
}

TEST_F(Am9513Lib, CounterCommandsWriteOneCommandByte) {
    struct Case {
        void (*call)(uint16_t base);
        uint8_t command;
    };
    // Arm, load, save and disarm take a mask with bit n-1 for counter n, so arming counter 3 sends
    // 0x20 plus 0x04. The toggle commands take the number itself: 0xE8 plus 2 gives 0xEA. A mask
    // of 0xFF is cut to five bits, giving 0x7F.
    const Case cases[] = {
        {[](uint16_t b) { Arm9513Counter(b, 3); }, 0x24},
        {[](uint16_t b) { LoadFromRegister(b, 5); }, 0x50},
        {[](uint16_t b) { LoadAndArm9513Counter(b, 1); }, 0x61},
        {[](uint16_t b) { LoadAndArm9513Counters(b, 0x18); }, 0x78},
        {[](uint16_t b) { LoadAndArm9513Counters(b, 0xFF); }, 0x7F},
        {[](uint16_t b) { Disarm9513Counter(b, 2); }, 0x82},
        {[](uint16_t b) { Save9513Counter(b, 4); }, 0xA8},
        {[](uint16_t b) { Save9513Counters(b, 0x1F); }, 0xBF},
        {[](uint16_t b) { SetToggleOutput(b, 2); }, 0xEA},
        {[](uint16_t b) { ClearToggleOutput(b, 5); }, 0xE5},
    };
    for (const Case& c : cases) {
        TraceResult r = Traced([&] { c.call(B); });
        EXPECT_TRUE(r.delays_ok);
        ASSERT_EQ(r.chip.size(), 1u) << int(c.command);
        EXPECT_TRUE(IsWrite(r.chip[0], B + 1, c.command)) << int(c.command) << " got " << r.chip[0].value;
    }
}

TEST_F(Am9513Lib, CounterNumbersOutsideOneToFiveTouchNothing) {
    for (int8_t n : {int8_t(0), int8_t(6), int8_t(-1), int8_t(127), int8_t(-128)}) {
        // Starts non-zero so that the 0 must come from the reads, which are combined so that any
        // set bit shows.
        uint16_t reads = 0xFFFF;
        TraceResult r = Traced([&] {
            SetOutputControl(B, n, 1);
            SetCountControl(B, n, 1, 1, 1, 1, 1);
            SetCountSource(B, n, 0x0B, 0);
            SetGatingControl(B, n, 1);
            Load9513Counter(B, n, 1);
            Hold9513Counter(B, n, 1);
            Arm9513Counter(B, n);
            LoadFromRegister(B, n);
            LoadAndArm9513Counter(B, n);
            Disarm9513Counter(B, n);
            Save9513Counter(B, n);
            SetToggleOutput(B, n);
            ClearToggleOutput(B, n);
            reads = uint16_t(Read9513LoadRegister(B, n) | Read9513HoldRegister(B, n) | Read9513Counter(B, n));
        });
        EXPECT_EQ(r.total, 0u) << int(n);
        EXPECT_EQ(reads, 0) << int(n);
    }
}

TEST_F(Am9513Lib, Read9513CounterSavesBeforeReadingHold) {
    // Leaves a stale hold value of 0x1234, which is 4660: reading hold without saving first would
    // return it instead of the 4000 expected below.
    Hold9513Counter(B, 2, 0x1234);
    Set9513_CMRegister(B, 2, 0x0B21);  // F1 (5 MHz), repetitive
    Load9513Counter(B, 2, 5000);
    LoadAndArm9513Counter(B, 2);
    gNow += 200 * kUs;  // 1000 edges
    uint16_t v = 0;
    TraceResult r = Traced([&] { v = Read9513Counter(B, 2); });
    EXPECT_EQ(v, 4000);
    EXPECT_TRUE(r.delays_ok);
    ASSERT_EQ(r.chip.size(), 4u);
    // Save counter 2, select its hold register, then read the two bytes.
    EXPECT_TRUE(IsWrite(r.chip[0], B + 1, 0xA2));
    EXPECT_TRUE(IsWrite(r.chip[1], B + 1, 0x12));
    EXPECT_TRUE(IsRead(r.chip[2], B));
    EXPECT_TRUE(IsRead(r.chip[3], B));
}

TEST_F(Am9513Lib, RegistersRoundTrip) {
    Load9513Counter(B, 4, 0xBEEF);
    Hold9513Counter(B, 4, 0xCAFE);
    Set9513_CMRegister(B, 4, 0x0B25);
    EXPECT_EQ(Read9513LoadRegister(B, 4), 0xBEEF);
    EXPECT_EQ(Read9513HoldRegister(B, 4), 0xCAFE);
    EXPECT_EQ(Read9513_CMRegister(B, 4), 0x0B25);
    PlatAm9513CounterState s = State(4);
    EXPECT_EQ(s.load, 0xBEEF);
    EXPECT_EQ(s.hold, 0xCAFE);
    EXPECT_EQ(s.mode, 0x0B25);
    EXPECT_EQ(State(3).load, 0) << "counter 3 untouched";
}

TEST_F(Am9513Lib, ResetSetsUpTheChip) {
    // Puts the chip in a state unlike the expected one, with counter 1 armed, so the checks below
    // cannot pass by default.
    Set9513_MMRegister(B, 0x4FFF);
    Set9513_CMRegister(B, 1, 0xFFFF);
    Load9513Counter(B, 1, 7);
    LoadAndArm9513Counter(B, 1);
    TraceResult r = Traced([] { Reset9513(B); });
    ASSERT_FALSE(r.chip.empty());
    EXPECT_TRUE(IsWrite(r.chip[0], B + 1, 0xFF));
    EXPECT_EQ(r.chip.size(), 1u + 5 * 6);
    EXPECT_EQ(Read9513_MMRegister(B), 0x81B0);
    PlatAm9513CounterState s = State(1);
    EXPECT_EQ(s.mode, 0x0B00);
    EXPECT_EQ(s.armed, 0);
}

// The source and divider for a rate, and the rate the chip then makes (F1 at
// 5 MHz with the BCD scaling Reset9513 sets up).
TEST_F(Am9513Lib, SetOut5RateProgramsSourceAndDivider) {
    struct Case {
        float rate;
        uint8_t source;
        uint16_t load;
        uint64_t tcs_in_4s;
    };
    // The sources step down by ten from F1 at 5 MHz: F2 500 kHz, F3 50 kHz, F4 5 kHz and F5 500
    // Hz. The divider is the source rate over the wanted rate, cut to a whole number. For 3.0 on
    // F4, 5000 / 3 gives 1666, and the 20000 edges of four seconds make 12 terminal counts. For
    // 0.0076295 on F5 the divider is 65535, the largest that fits 16 bits, and 2000 edges make
    // none.
    const Case cases[] = {
        {50.0f, AM9513_SRC_F3, 1000, 200},   {0.5f, AM9513_SRC_F5, 1000, 2},
        {5.0f, AM9513_SRC_F4, 1000, 20},     {500.0f, AM9513_SRC_F2, 1000, 2000},
        {5000.0f, AM9513_SRC_F1, 1000, 20000}, {1.0f, AM9513_SRC_F4, 5000, 4},
        {10.0f, AM9513_SRC_F3, 5000, 40},    {3.0f, AM9513_SRC_F4, 1666, 12},
        {9999.0f, AM9513_SRC_F1, 500, 40000}, {0.0076295f, AM9513_SRC_F5, 65535, 0},
    };
    for (const Case& c : cases) {
        Reset9513(B);
        Set9513_CMRegister(B, 5, 0xFFFF);
        // Terminal counts are compared as a difference, since earlier cases ran the same counter.
        uint64_t tcs0 = State(5).tcs;
        EXPECT_EQ(SetOut5Rate(B, c.rate), 0) << c.rate;
        PlatAm9513CounterState s = State(5);
        EXPECT_EQ(s.mode, uint16_t((c.source << 8) | 0x25)) << c.rate;
        EXPECT_EQ(s.load, c.load) << c.rate;
        EXPECT_EQ(s.armed, 1) << c.rate;
        gNow += 4 * kSec;
        EXPECT_EQ(State(5).tcs - tcs0, c.tcs_in_4s) << c.rate;
    }
}

TEST_F(Am9513Lib, SetOut5RateRefusesWithoutTouchingTheChip) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The upper limit itself, 10000, is refused while 9999 passes above. At the low end 500 /
    // 65536 would need divider 65536 on F5, one more than 16 bits hold, and 0.005 would need
    // 100000. Zero, NaN and infinity are tried with both signs.
    const float refused[] = {0.0f, -0.0f, -1.0f, 10000.0f, 10000.5f, 1e9f, nan, -nan, inf, -inf,
                             0.005f, 500.0f / 65536.0f, 1e-40f};
    for (float rate : refused) {
        uint64_t before = PlatParportReads();
        int result = 0;
        TraceResult r = Traced([&] { result = SetOut5Rate(B, rate); });
        EXPECT_EQ(result, -1) << rate;
        EXPECT_EQ(r.total, 0u) << rate;
        EXPECT_EQ(PlatParportReads(), before) << rate;
    }
    EXPECT_EQ(State(5).mode, 0x0B00);
}

// ---- Reserved-counter list ---------------------------------------------------------
void* FailingAlloc(size_t) { return nullptr; }

TEST(Counter9513Used, ReservesOncePerChipAndCounter) {
    const uint32_t base = 0x1000;
    // A first reservation returns 0 and a repeated one returns the counter's bit: 1 shifted left
    // by 3 is 8 for counter 4, and by 4 is 16 for counter 5.
    EXPECT_EQ(Counter9513Used(base, 1, 4), 0);
    EXPECT_EQ(Counter9513Used(base, 1, 4), 8);
    EXPECT_EQ(Counter9513Used(base, 1, 5), 0);
    EXPECT_EQ(Counter9513Used(base, 1, 5), 16);
    EXPECT_EQ(Counter9513Used(base, 2, 4), 0) << "the same counter of chip 2 is free";
    EXPECT_EQ(Counter9513Used(base, 4, 1), 0);
    EXPECT_EQ(Counter9513Used(base, 4, 1), 1);
    EXPECT_EQ(Counter9513Used(base + 0x10, 1, 4), 0) << "another base is free";
    ASSERT_NE(gpKVT, nullptr);
    EXPECT_EQ(gpKVT->base, base + 0x10) << "new records go to the head";
    ASSERT_NE(gpKVT->next, nullptr);
    EXPECT_EQ(gpKVT->next->base, base);
    // Counters 4 and 5 of chip 1 together, 0x08 plus 0x10; chip numbers start at 1 while the array
    // starts at 0.
    EXPECT_EQ(gpKVT->next->chip[0], 0x18);
    EXPECT_EQ(gpKVT->next->chip[1], 0x08);
    EXPECT_EQ(gpKVT->next->chip[3], 0x01);
}

TEST(Counter9513Used, OutOfRangeAndOutOfMemoryChangeNothing) {
    const uint32_t base = 0x2000;
    // The list may hold records of another test, so the head is compared with its value on entry.
    KVT_List* head = gpKVT;
    struct Bad {
        int chip;
        int8_t counter;
    };
    for (Bad b : {Bad{0, 1}, Bad{5, 1}, Bad{-1, 1}, Bad{1, 0}, Bad{1, 6}, Bad{1, -3}}) {
        EXPECT_EQ(Counter9513Used(base, b.chip, b.counter), -1) << b.chip << " " << int(b.counter);
        EXPECT_EQ(gpKVT, head);
    }
    // The list takes memory for a new record through this pointer, so it has to be restored before
    // the next reservation that needs one.
    VeKvtListAlloc = FailingAlloc;
    EXPECT_EQ(Counter9513Used(base, 1, 1), -1);
    VeKvtListAlloc = malloc;
    EXPECT_EQ(gpKVT, head);
    // The same counter is still free, so the failed attempt reserved nothing.
    EXPECT_EQ(Counter9513Used(base, 1, 1), 0);
    // A base with a record needs no allocation.
    VeKvtListAlloc = FailingAlloc;
    EXPECT_EQ(Counter9513Used(base, 3, 2), 0);
    VeKvtListAlloc = malloc;
}

}  // namespace
