// Tests of the KVT card model: its PCI function and ports, the interrupt
// from chip 1's counter 5 at its time (enable bit, pending bit, dead line),
// the wire from counter 1's OUT to counter 2's GATE, and the chips' places.
// The card runs on an injected clock that only the test moves, so what it
// counts is the clock's time, however fast the machine ran meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plat/clock.h"
#include "plat/irq.h"
#include "plat/kernel.h"
#include "plat/kvt_model.h"
#include "plat/pci.h"
#include "plat/ports.h"

namespace {

constexpr uint16_t B = 0x280;
constexpr int kLine = 11;

void Cmd(uint16_t chip, uint8_t c) { out8(uint16_t(chip + 1), c); }
void W16(uint16_t chip, uint8_t ptr, uint16_t v) {
    Cmd(chip, ptr);
    out8(chip, uint8_t(v));
    out8(chip, uint8_t(v >> 8));
}
uint16_t R16(uint16_t chip, uint8_t ptr) {
    Cmd(chip, ptr);
    uint8_t lo = in8(chip);
    uint8_t hi = in8(chip);
    return uint16_t(lo | hi << 8);
}

// Counter 5 of chip 1 from F1, repetitive, every load ticks; loaded and armed.
void RunCounter5(uint16_t load) {
    W16(B, 0x05, 0x0B21);
    W16(B, 0x0D, load);
    Cmd(B, 0x70);  // load and arm counter 5
}

// The clock: it stands still until the test moves it.
std::atomic<uint64_t> gNowNs{0};
uint64_t FakeNs() { return gNowNs.load(); }
void FakeSleep(uint64_t ns) { gNowNs.fetch_add(ns); }
const PlatClockOps kFakeClock = {FakeNs, FakeNs, FakeSleep};
constexpr uint64_t kMs = 1000000;

// Polls cond for up to 10 s of real time.
template <typename F>
bool Eventually(F cond) {
    for (int i = 0; i < 100000; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return cond();
}

std::atomic<int> gHandled{0};
const nto_sigevent* CountingHandler(void*, int) {
    gHandled++;
    return nullptr;
}

class KvtCardTest : public ::testing::Test {
protected:
    void SetUp() override {
        gNowNs.store(5000 * kMs);
        PlatSetClock(&kFakeClock);
        ASSERT_EQ(ThreadCtl(NTO_TCTL_IO, nullptr), 0);
        PlatPciReset();
        gHandled = 0;
    }
    void TearDown() override {
        if (id_ >= 0) InterruptDetach(id_);
        PlatKvtRemoveCard(card_);
        PlatPciReset();
        PlatSetClock(nullptr);
    }
    // Moves the clock n times by a 5 ms period of counter 5 (from between two
    // of its terminal counts, so that each move passes one),
    // each time until the card made that terminal count of an active output
    // and the dispatcher delivered what it raised and ran the handler for it
    // (the dispatcher counts a delivery before it runs the line's handlers).
    // The raises it made.
    uint64_t Periods(int n) {
        const uint64_t raises = PlatKvtLineRaises(card_);
        for (int i = 0; i < n; i++) {
            const uint64_t tcs = PlatKvtTerminalCounts(card_), raised = PlatKvtLineRaises(card_);
            const unsigned long delivered = PlatIrqDelivered(kLine);
            const int handled = gHandled.load();
            gNowNs.fetch_add(5 * kMs);
            if (!Eventually([&] { return PlatKvtTerminalCounts(card_) > tcs; })) {
                ADD_FAILURE() << "no terminal count in period " << i;
                break;
            }
            if (!Eventually([&] { return PlatIrqDelivered(kLine) - delivered == PlatKvtLineRaises(card_) - raised; })) {
                ADD_FAILURE() << "a raise not delivered in period " << i;
                break;
            }
            if (!Eventually([&] { return unsigned(gHandled.load() - handled) == PlatIrqDelivered(kLine) - delivered; })) {
                ADD_FAILURE() << "a delivery not handled in period " << i;
                break;
            }
        }
        return PlatKvtLineRaises(card_) - raises;
    }
    // The same for an output that makes no interrupt: the chip's own count.
    void QuietPeriods(int n) {
        for (int i = 0; i < n; i++) {
            gNowNs.fetch_add(5 * kMs);
            PlatAm9513Advance(PlatKvtChip(card_, 1));
        }
    }
    PlatKvtCard* Add(int bus, int type, uint64_t hz = 1000000) {
        PlatKvtCardDesc d{bus, type, B, kLine, hz};
        card_ = PlatKvtAddCard(&d);
        return card_;
    }
    PlatKvtCard* card_ = nullptr;
    int id_ = -1;
};

TEST_F(KvtCardTest, PciCardsAppearByTypeWithTheirBaseInBar2AndTheirLine) {
    ASSERT_NE(Add(PLAT_KVT_PCI, 2), nullptr);
    unsigned bus = 0, devfunc = 0;
    ASSERT_EQ(pci_find_device(0x9005, 0x135E, 0, &bus, &devfunc), NTO_PCI_SUCCESS);
    EXPECT_EQ(pci_find_device(0x9006, 0x135E, 0, &bus, &devfunc), NTO_PCI_DEVICE_NOT_FOUND);
    uint32_t bar2 = 0;
    uint8_t line = 0;
    ASSERT_EQ(pci_read_config_bus(bus, devfunc, 0x18, 1, 4, &bar2), NTO_PCI_SUCCESS);
    ASSERT_EQ(pci_read_config_bus(bus, devfunc, 0x3C, 1, 1, &line), NTO_PCI_SUCCESS);
    EXPECT_EQ(bar2, uint32_t(B) | 1u);
    EXPECT_EQ(line, kLine);
    // two chips: B and B + 2 answer, B + 4 is an empty slot
    W16(B + 2, 0x17, 0x1234);
    EXPECT_EQ(R16(B + 2, 0x17), 0x1234);
    EXPECT_EQ(R16(B + 4, 0x17), 0xFFFF);
    EXPECT_EQ(PlatKvtChip(card_, 2) != nullptr, true);
    EXPECT_EQ(PlatKvtChip(card_, 3), nullptr);
    // the interrupt control reads back; enabled by bit 0
    EXPECT_EQ(PlatKvtInterruptEnabled(card_), 0);
    out8(B + 9, 1);
    EXPECT_EQ(in8(B + 9), 1);
    EXPECT_EQ(PlatKvtInterruptEnabled(card_), 1);
}

TEST_F(KvtCardTest, IsaCardsHaveNoPciEntryNorStatusPorts) {
    ASSERT_NE(Add(PLAT_KVT_ISA, 1), nullptr);
    unsigned bus = 0, devfunc = 0;
    EXPECT_EQ(pci_find_device(0x9006, 0x135E, 0, &bus, &devfunc), NTO_PCI_DEVICE_NOT_FOUND);
    EXPECT_EQ(in8(B + 8), 0xFF);
    W16(B + 6, 0x17, 0x4321);  // chip 4
    EXPECT_EQ(R16(B + 6, 0x17), 0x4321);
}

// Counter 5 every 5 ms: the line is raised about every 5 ms of the clock
// while the interrupt is enabled, never while it is not; B + 8 reads the
// pending bit once.
TEST_F(KvtCardTest, Counter5RaisesTheLineAtItsTimeWhileEnabled) {
    ASSERT_NE(Add(PLAT_KVT_PCI, 1), nullptr);
    id_ = InterruptAttach(kLine, CountingHandler, nullptr, 0, 0);
    ASSERT_GE(id_, 0);
    RunCounter5(5000);
    gNowNs.fetch_add(5 * kMs / 2);
    EXPECT_EQ(Periods(12), 0u) << "disabled";
    EXPECT_EQ(PlatKvtTerminalCounts(card_), 12u);
    EXPECT_EQ(gHandled.load(), 0) << "disabled";
    EXPECT_EQ(in8(B + 8), 1);
    EXPECT_EQ(in8(B + 8), 0) << "the read clears it";

    // enabled: one interrupt at each terminal count, every 5 ms of the clock
    out8(B + 9, 1);
    const unsigned long before = PlatIrqDelivered(kLine);
    EXPECT_EQ(Periods(80), 80u);
    EXPECT_EQ(PlatKvtTerminalCounts(card_), 92u);
    EXPECT_EQ(PlatIrqDelivered(kLine) - before, 80u);
    EXPECT_EQ(gHandled.load(), 80);
    // and none between them (half a millisecond before the next)
    gNowNs.fetch_add(2 * kMs);
    PlatAm9513Advance(PlatKvtChip(card_, 1));
    EXPECT_EQ(PlatKvtTerminalCounts(card_), 92u);
    EXPECT_EQ(gHandled.load(), 80);

    // a dead line: counter 5 still counts, nothing is raised
    PlatKvtSetFaults(card_, PLAT_KVT_FAULT_LINE_DEAD);
    EXPECT_EQ(Periods(12), 0u);
    EXPECT_EQ(PlatKvtTerminalCounts(card_), 104u);
    EXPECT_EQ(gHandled.load(), 80);
}

// On ISA the line needs no enable; a stopped chip clock stops it.
TEST_F(KvtCardTest, IsaRaisesWithoutEnableUntilTheClockStops) {
    ASSERT_NE(Add(PLAT_KVT_ISA, 3, 2000000), nullptr);
    id_ = InterruptAttach(kLine, CountingHandler, nullptr, 0, 0);
    ASSERT_GE(id_, 0);
    RunCounter5(10000);  // 5 ms at 2 MHz
    gNowNs.fetch_add(5 * kMs / 2);
    EXPECT_EQ(Periods(20), 20u);
    EXPECT_EQ(gHandled.load(), 20);
    W16(B, 0x05, 0x0B20);  // counter 5's output inactive: no interrupt
    QuietPeriods(8);
    EXPECT_EQ(gHandled.load(), 20);
    EXPECT_EQ(PlatKvtLineRaises(card_), 20u);
    W16(B, 0x05, 0x0B21);
    EXPECT_EQ(Periods(8), 8u);
    EXPECT_EQ(gHandled.load(), 28);
    PlatAm9513SetFaults(PlatKvtChip(card_, 1), PLAT_AM9513_FAULT_CLOCK_STOPPED);
    const uint16_t stoppedAt = R16(B, 0x15);
    QuietPeriods(12);
    EXPECT_EQ(R16(B, 0x15), stoppedAt) << "the chip's clock stopped";
    EXPECT_EQ(PlatKvtLineRaises(card_), 28u);
    EXPECT_EQ(gHandled.load(), 28);
}

// Monitoring's programming: counter 2 counts F1 while GATE 2 (counter 1's
// OUT) is low; counter 3 counts counter 2's terminal counts.
TEST_F(KvtCardTest, Counter1OutGatesCounter2AndCounter3CountsItsWraps) {
    ASSERT_NE(Add(PLAT_KVT_PCI, 1), nullptr);
    W16(B, 0x17, 0x00B0);
    W16(B, 0x01, 0x0B22);
    W16(B, 0x09, 0);
    Cmd(B, 0xE9);  // set counter 1's toggle: OUT high, counter 2 held
    W16(B, 0x02, 0xAB2A);
    W16(B, 0x0A, 10);
    Cmd(B, 0x62);
    W16(B, 0x03, 0x8028);
    W16(B, 0x0B, 0);
    Cmd(B, 0x64);
    gNowNs.fetch_add(20 * kMs);
    Cmd(B, 0xA2);
    EXPECT_EQ(R16(B, 0x12), 10) << "held while counter 1's OUT is high";

    gNowNs.fetch_add(kMs / 2000);  // between two edges of F1
    Cmd(B, 0xE1);  // clear the toggle: counter 2 starts
    gNowNs.fetch_add(150 * kMs);
    Cmd(B, 0xA6);  // save counters 2 and 3
    const uint32_t c2 = R16(B, 0x12);
    const uint32_t c3 = R16(B, 0x13);
    EXPECT_EQ(c3, 2u) << "150 ms of 1 us ticks wrap counter 2 (65526 counts) twice";
    EXPECT_EQ(uint64_t(c3) * 65526u + c2 - 10, 150000u) << "every microsecond counted once";
}

}  // namespace
