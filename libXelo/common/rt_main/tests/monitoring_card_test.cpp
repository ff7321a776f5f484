// Monitoring's card path on the KVT card model: the boss of a model on two
// machines finds the type-1 card, reserves counters 1 to 3 of its first chip
// and measures the CPU speed against counter 2 (also when the counter wraps
// during the measurement); a taken counter, a missing card and a card whose
// clock stopped each give their result. ctest runs every case alone (the
// reserved counters are process-wide). The card model and the measurement
// read one injected clock that moves only as the test's thread looks at it,
// so the speed found is the clock's whatever stalled the machine meanwhile.
#include <gtest/gtest.h>

#include <atomic>

#include "KVT_List.h"
#include "MonLogger.h"
#include "XeloGlobals.h"
#include "plat/clock.h"
#include "plat/kernel.h"
#include "plat/kvt_model.h"
#include "plat/pci.h"
#include "plat/ports.h"
#include "simstruc.h"

int_T xeloSizeBlockIO = 0;

namespace {

constexpr uint16_t B = 0x2C0;

// The clock: each look from the test's thread takes gLookNs, a sleep lets its
// time pass at once; the card model's own thread only reads it.
std::atomic<uint64_t> gNowNs{0};
std::atomic<uint64_t> gLookNs{0};
thread_local bool tLooksMoveTheClock = false;
uint64_t LookNow() { return tLooksMoveTheClock ? gNowNs.fetch_add(gLookNs.load()) + gLookNs.load() : gNowNs.load(); }
void LetPass(uint64_t ns) { gNowNs.fetch_add(ns); }
const PlatClockOps kLookClock = {LookNow, LookNow, LetPass};

class MonitoringCardTest : public ::testing::Test {
protected:
    void SetUp() override {
        gNowNs.store(5000000000ull);
        gLookNs.store(100);  // a few looks make a count of the card's 1 MHz
        tLooksMoveTheClock = true;
        PlatSetClock(&kLookClock);
        ASSERT_EQ(ThreadCtl(NTO_TCTL_IO, nullptr), 0);
        PlatPciReset();
        G_MONITORING_ON = 1;
        handle_ = 1;
    }
    void TearDown() override {
        XeloMonitoring_CloseLogger();
        PlatKvtRemoveCard(card_);
        PlatPciReset();
        PlatSetClock(nullptr);
        tLooksMoveTheClock = false;
    }
    void AddCard(int type = 1) {
        PlatKvtCardDesc d{PLAT_KVT_PCI, type, B, 10, 1000000};
        card_ = PlatKvtAddCard(&d);
        ASSERT_NE(card_, nullptr);
    }
    // The boss of a model of two subsystems, alone on its machine.
    int Init() {
        XeloMonLoggerSetup s{&handle_, 1, 1, 2, 1234, 1, 1, 0, "moncard"};
        return XeloMonitoring_InitLogger(&s);
    }
    PlatAm9513CounterState Counter(int n) {
        PlatAm9513CounterState st{};
        PlatAm9513GetCounter(PlatKvtChip(card_, 1), n, &st);
        return st;
    }
    int32_t handle_ = 1;
    PlatKvtCard* card_ = nullptr;
};

// The clock's cycles a microsecond. The start's looks at the clock just
// outside the span the card counted (one or two of 100 ns) add less than a
// count; a measurement that lost or gained counts (a wrap counted wrong, a
// count read before the start) misses by far more.
int ExpectedMhz() { return int(SysPageCyclesPerSec() / 1000000u); }

TEST_F(MonitoringCardTest, TheBossProgramsTheCardAndMeasuresTheCpuSpeed) {
    AddCard();
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(Counter9513Used(B, 1, 1), 1) << "counter 1 reserved";
    EXPECT_EQ(Counter9513Used(B, 1, 3), 4) << "counter 3 reserved";
    EXPECT_EQ(PlatAm9513MasterMode(PlatKvtChip(card_, 1)), 0x00B0);
    EXPECT_EQ(Counter(1).mode, 0x0B22);
    EXPECT_EQ(Counter(2).mode, 0xAB2A);
    EXPECT_EQ(Counter(3).mode, 0x8028);
    EXPECT_EQ(Counter(2).load, 10);
    // held until the start clears counter 1's toggle
    const uint32_t held = XeloMonitoring_ReadCounter();
    PlatSleepMs(5);
    EXPECT_EQ(XeloMonitoring_ReadCounter(), held);

    ASSERT_EQ(XeloMonitoring_StartLogger(), 0);
    const MonLoggerRecord* l = XeloMonitoring_GetLogger();
    EXPECT_EQ(l->cpuMhz, ExpectedMhz());
    EXPECT_GE(l->startOffsetUs, 1000u);
    const uint32_t a = XeloMonitoring_ReadCounter();
    PlatSleepMs(5);
    const uint32_t b = XeloMonitoring_ReadCounter();
    EXPECT_GE(b, a + 5000u) << "counter 2 runs at 1 MHz";
    EXPECT_LE(b, a + 5001u) << "counter 2 runs at 1 MHz";
}

// Counter 2 a few hundred counts short of its wrap when the start clears
// counter 1's toggle: the 1000 counts are counted across the reload to 10.
TEST_F(MonitoringCardTest, TheSpeedIsMeasuredAcrossTheCountersWrap) {
    AddCard();
    ASSERT_EQ(Init(), 0);
    out8(B + 1, 0x0A);  // counter 2's load register: 65300, load it, then 10 again
    out8(B, uint8_t(65300 & 0xFF));
    out8(B, uint8_t(65300 >> 8));
    out8(B + 1, 0x42);
    out8(B + 1, 0x0A);
    out8(B, 10);
    out8(B, 0);
    ASSERT_GE(XeloMonitoring_ReadCounter(), 65300u);
    ASSERT_EQ(XeloMonitoring_StartLogger(), 0);
    const MonLoggerRecord* l = XeloMonitoring_GetLogger();
    EXPECT_LT(l->startOffsetUs, 65300u) << "the measurement ended after the wrap";
    EXPECT_EQ(l->cpuMhz, ExpectedMhz());
}

TEST_F(MonitoringCardTest, ResultsWithoutAUsableCard) {
    // a counter of the card taken by another user: 16, and the chip untouched
    AddCard();
    ASSERT_EQ(Counter9513Used(B, 1, 2), 0);
    out8(B + 1, 0x17);
    out8(B, 0x34);
    out8(B, 0x12);
    EXPECT_EQ(Init(), 16);
    EXPECT_EQ(PlatAm9513MasterMode(PlatKvtChip(card_, 1)), 0x1234);
    XeloMonitoring_CloseLogger();
    PlatKvtRemoveCard(card_);
    // no card of type 1: 2
    AddCard(2);
    EXPECT_EQ(Init(), 2);
    EXPECT_EQ(XeloMonitoring_ReadCounter(), 0u);
}

// A card whose clock stopped: the start gives 11 once its bound of 1 s of the
// clock has passed, and monitoring is off for the run.
TEST_F(MonitoringCardTest, AStoppedCardClockEndsTheStartWithin1s) {
    AddCard();
    ASSERT_EQ(Init(), 0);
    PlatAm9513SetFaults(PlatKvtChip(card_, 1), PLAT_AM9513_FAULT_CLOCK_STOPPED);
    gLookNs.store(10000);  // a second of the clock in some 100000 looks
    const uint64_t t0 = PlatNowNs();
    EXPECT_EQ(XeloMonitoring_StartLogger(), 11);
    const uint64_t ns = PlatNowNs() - t0;
    EXPECT_GE(ns, 1000000000u);
    EXPECT_LT(ns, 1001000000u) << "it ends at the bound";
    EXPECT_EQ(G_MONITORING_ON, 0);
}

}  // namespace
