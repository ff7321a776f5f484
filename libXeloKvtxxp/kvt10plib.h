// The KVT timer card library: register access to the card's Am9513 chips
// (chip k at B + 2(k - 1), its command port one above), the card's interrupt
// control, the ISA probe and the PCI search, the card reset and the time
// base's set-up and self-test (init_kvt10p) and stop (close_kvt10p). The
// calling thread needs I/O privilege. Used by the synchronisation block
// (sync_kvt10p_misc) and by monitoring, which programs counters of its own.
#pragma once
#include <cstdint>

#include "XeloIOUtil.h"

// ---- The card's registers (from its base port B) ----------------------------
enum : uint16_t {
    KVT_CHIP_STRIDE = 2,       // chip k at B + 2(k - 1): data port, then command port
    KVT_INT_STATUS = 8,        // reads 1 when the card raised the interrupt (PCI cards)
    KVT_INT_CONTROL = 9,       // bit 0 enables the card's interrupt
    KVT_PORTS = 10,            // ports the card decodes
    KVT_VENDOR_ID = 0x135E,
    KVT_DEVICE_TYPE1 = 0x9006, // four chips
    KVT_DEVICE_TYPE2 = 0x9005, // two chips
    KVT_DEVICE_TYPE3 = 0x9004, // one chip
    KVT_PCI_BAR = 2,           // the BAR that holds B
};
enum : uint8_t { KVT_INT_ENABLE = 0x01 };

// ---- Register values of the time base ----------------------------------------------
enum : uint16_t {
    KVT_MASTER_MODE = 0x41B0,     // FOUT from F1 undivided, no data-pointer sequencing, binary, no time of day
    KVT_CTR4_MODE = 0x0B21,       // F1, repetitive, terminal-count pulse
    KVT_CTR5_MODE = 0x0021,       // counter 4's terminal count, repetitive, pulse
    KVT_CTR4_MODE_OFF = 0x0B20,   // the same with the output inactive
    KVT_CTR5_MODE_OFF = 0x0020,
    KVT_SELFTEST_FIRST = 0x0FFF,  // the load of both counters when armed
    KVT_SELFTEST_NEXT = 0x00FF,   // taken at the next reload
    KVT_VERIFY_PATTERN = 0x5D98,  // written to the master mode register by the ISA probe
};

enum { KVT_MAX_ISA_CARDS = 100 };

// ---- State of the library (process-wide) ----------------------------------------------------
extern uint32_t ISACardAddresses[KVT_MAX_ISA_CARDS];  // bases already reset
extern int32_t NbKvtXpISACard;
extern uint16_t kvtlib_addr;       // the base init_kvt10p set up
extern int32_t kvtlib_type;        // its bus - 1 (0 ISA, 1 PCI)
extern VeNtoMedia* kvtlib_media;   // the interrupt event of the self-test's attach

// The self-test's bounds: the first interrupt may take this long after the
// counters are armed (the first period is a cascade of 0x0FFF loads); the
// five later ones come within their usual 100 ms.
enum : uint32_t { KVT_SELFTEST_FIRST_MS = 1500, KVT_SELFTEST_POLL_MS = 100, KVT_SELFTEST_SETTLE_MS = 50 };

// An empty call between two chip accesses (the card's bus timing).
void io_delay(void);
// Command to B + 1, then the low and the high byte to B, each followed by io_delay.
void write_chip(uint16_t base, uint8_t command, uint8_t high, uint8_t low);
// Command to B + 1, then the low and the high byte from B.
void read_chip(uint16_t base, uint8_t command, uint8_t* high, uint8_t* low);
// Counter n's mode (command n), load (0x08 + n) and hold (0x10 + n) registers.
void set_mode_reg(uint16_t base, int n, uint8_t high, uint8_t low);
void set_load_reg(uint16_t base, int n, uint8_t high, uint8_t low);
void set_hold_reg(uint16_t base, int n, uint8_t high, uint8_t low);
// Counter commands: load 0x40, arm 0x20, save 0xA0, plus counter n's bit.
void load_ctr(uint16_t base, int n);
void arm_ctr(uint16_t base, int n);
void save_ctr(uint16_t base, int n);
// on: sets bit 0 of B + 9 (read, OR 1, write); off: writes 0 to B + 9.
void init_interrupt_kvt(uint16_t base, int on);
// The ISA probe: 0 when the master mode register at B reads back 0x5D98
// (restored afterwards), else -1.
int VerifyKvtXpISA(uint16_t base);
// The base (BAR 2) of the index-th PCI card of type (1 to 3); 0 when there is
// no PCI bus, no such card or the type is not 1 to 3.
uint32_t XeloLocateKvtXpPCI(int type, int index);
// The same card's IRQ line; -1 when it is not found.
int32_t XeloFindPCIKvtXpIRQ(int type, int index);
// The PCI device id of a card type, 0 for another type.
uint16_t XeloKvtXpDeviceId(int type);
// Resets the chips of a card not reset before in this process (type 1: four,
// 2: two, 3: one chip) and records B. 0, or -1 when the table of cards is full.
int ResetKvtXpCard(uint16_t base, int type);
// Programs the time base's counters 4 and 5 of chip 1 and tests the card's
// interrupt on irq (six interrupts, the first within KVT_SELFTEST_FIRST_MS).
// 0, or -1 (attach, self-test or detach failed; nothing left attached).
int init_kvt10p(uint16_t base, int32_t irq, int32_t bus);
// Stops the card's output pulses (and so its interrupts).
void close_kvt10p(uint16_t base);
