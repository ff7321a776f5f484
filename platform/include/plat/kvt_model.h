// A model of the KVT timer cards: one, two or four Am9513 chips
// (am9513_model.h) at B, B + 2, B + 4, B + 6, their F1 oscillator at 1 MHz or
// 2 MHz (the cards' 1 us and 0.5 us ticks), on the ISA bus or on PCI.
//
// What is modelled:
// - PCI cards appear in the configuration table (pci.h): vendor 0x135E,
//   device 0x9006 (type 1, four chips), 0x9005 (type 2, two chips), 0x9004
//   (type 3, one chip), BAR 2 the I/O base B (bit 0 set), the IRQ line given.
//   B + 8 reads 1 while the card's interrupt is pending and 0 otherwise; the
//   read clears it. B + 9 is the interrupt control: bit 0 enables the card's
//   interrupt (read back as written; 0 at creation).
// - ISA cards: no PCI entry, no B + 8 / B + 9 (those ports read all ones);
//   their interrupt is always enabled.
// - Chip 1's counter 5 output makes the interrupt pending (at each terminal
//   count with the terminal-count pulse output 1, at each rising edge with a
//   toggled output 2 or 5, never while the output is inactive) and, when
//   enabled, raises the card's line (PlatIrqRaise) at its time on the
//   platform clock: a thread of the card sleeps to PlatAm9513NextTcNs and
//   brings the chip up to the clock there. Terminal counts folded into one
//   update raise the line once (an edge-triggered line counts them as one).
// - Chip 1's wiring: counter 1's OUT drives counter 2's GATE (so clearing
//   counter 1's toggle starts a counter 2 gated active low), counter 3 counts
//   counter 2's terminal counts when its source is TCN-1 (the chip's own
//   cascade).
//
// Faults: the chips' own (PlatAm9513SetFaults on PlatKvtChip: clock stopped,
// bus dead) and a dead line (the card never raises its IRQ line; the pending
// bit still works).
#pragma once
#include <cstdint>

#include "plat/am9513_model.h"

struct PlatKvtCard;

enum : uint16_t {
    PLAT_KVT_VENDOR = 0x135E,
    PLAT_KVT_DEVICE_TYPE1 = 0x9006,
    PLAT_KVT_DEVICE_TYPE2 = 0x9005,
    PLAT_KVT_DEVICE_TYPE3 = 0x9004,
};
enum : int { PLAT_KVT_ISA = 1, PLAT_KVT_PCI = 2, PLAT_KVT_PORTS = 10 };

struct PlatKvtCardDesc {
    int bus;         // PLAT_KVT_ISA or PLAT_KVT_PCI
    int type;        // 1 (four chips), 2 (two), 3 (one)
    uint16_t base;   // B: chip 1's data port
    uint8_t irq;     // the card's interrupt line
    uint64_t f1_hz;  // 1000000 or 2000000 (0 gives 1 MHz)
};

// Puts a card on the port bus (and, for PCI, in the configuration table) and
// starts its interrupt thread. Null for a bad description, taken ports, a full
// PCI table or short memory (nothing is left installed then).
PlatKvtCard* PlatKvtAddCard(const PlatKvtCardDesc* desc);
// Stops the thread, takes the card off the bus and frees it. Null is accepted.
void PlatKvtRemoveCard(PlatKvtCard* card);

// Chip 1 to the card's chip count; null for another number.
PlatAm9513* PlatKvtChip(PlatKvtCard* card, int chip);
// The PCI function's devfunc (PCI cards), or ~0u for ISA.
unsigned PlatKvtDevfunc(PlatKvtCard* card);

enum : unsigned { PLAT_KVT_FAULT_LINE_DEAD = 1u << 0 };
void PlatKvtSetFaults(PlatKvtCard* card, unsigned faults);

// Counter 5 terminal counts of chip 1 that made the interrupt pending, and
// the times the card raised its line, since creation.
uint64_t PlatKvtTerminalCounts(PlatKvtCard* card);
uint64_t PlatKvtLineRaises(PlatKvtCard* card);
// 1 while the interrupt is enabled (B + 9 bit 0; always 1 on ISA).
int PlatKvtInterruptEnabled(PlatKvtCard* card);
