// Register-level access to the AMD Am9513 system timing controller on the
// timer cards: master and counter mode fields, load/hold registers, counter
// commands, chip reset and the counter-5 rate divider used by monitoring and
// the KVT time base. The reserved-counter list lives in KVT_List.h.
//
// A chip sits at base port B: B is the 8-bit data port, B + 1 the command
// port; 16-bit registers go low byte first. Every chip access (command byte,
// data byte read or written) is preceded by two reads of the parallel port's
// data port 0x378 as an ISA bus delay. The calling thread needs I/O privilege.
//
// Counter numbers are 1 to 5. A single-counter operation given another number
// touches the chip not at all (reads then give 0): such a number has no counter
// bit, and 0xE0 + n / 0xE8 + n would reach other commands of the chip.
// No locking: one thread at a time uses a chip.
#pragma once
#include <cstdint>

#include "KVT_List.h"

// ---- Data-pointer commands (register selection) -----------------------------
enum : uint8_t {
    AM9513_MASTER_MODE = 0x17,  // master mode register
    AM9513_MODE_REG = 0x00,     // + n: mode register of counter n
    AM9513_LOAD_REG = 0x08,     // + n: load register of counter n
    AM9513_HOLD_REG = 0x10,     // + n: hold register of counter n
};

// ---- Counter commands (S: counter bit 1 << (n - 1), or a mask of them) -------
enum : uint8_t {
    AM9513_ARM = 0x20,
    AM9513_LOAD = 0x40,
    AM9513_LOAD_ARM = 0x60,
    AM9513_DISARM_SAVE = 0x80,
    AM9513_SAVE = 0xA0,
    AM9513_CLEAR_TOGGLE = 0xE0,  // + n
    AM9513_SET_TOGGLE = 0xE8,    // + n
    AM9513_MASTER_RESET = 0xFF,
};

// ---- Count sources (counter mode bits 8-11) --------------------------------------
enum : uint8_t {
    AM9513_SRC_TCN_1 = 0x00,  // the previous counter's terminal count
    AM9513_SRC_F1 = 0x0B,
    AM9513_SRC_F2 = 0x0C,
    AM9513_SRC_F3 = 0x0D,
    AM9513_SRC_F4 = 0x0E,
    AM9513_SRC_F5 = 0x0F,
};

// The parallel port read twice before each chip access.
enum : uint16_t { AM9513_DELAY_PORT = 0x378 };

// Bus delay, then one byte from port. The byte read; never fails.
uint8_t ve_inpb_9513(uint16_t port);

// The master mode register (command 0x17, then two data reads).
uint16_t Read9513_MMRegister(uint16_t base);
// Writes the master mode register (command 0x17, low byte, high byte).
void Set9513_MMRegister(uint16_t base, uint16_t value);
// The 16-bit register that data-pointer command selects (command n: counter
// n's mode register). No check of the command.
uint16_t Read9513_CMRegister(uint16_t base, uint8_t command);
// Writes value to the register that command selects. No check of the command.
void Set9513_CMRegister(uint16_t base, uint8_t command, uint16_t value);

// Master mode fields, each by read-modify-write (six chip accesses).
// Time-of-day mode: low byte = (low AND 0xFC) + mode.
void SetTODMode(uint16_t base, uint8_t mode);
// FOUT source: low byte = (low AND 0x0F) OR source x 16.
void SetFOUTSource(uint16_t base, uint8_t source);
// FOUT divider: high byte = (high AND 0xF0) + divider.
void SetFOUTDivider(uint16_t base, uint8_t divider);
// FOUT gate (1 turns FOUT off): high byte = (high AND 0xEF) + gate x 16.
void SetFOUTGate(uint16_t base, uint8_t gate);
// Data-pointer control: high byte = (high AND 0xBF) + value x 64.
void SetDataPtrControl(uint16_t base, uint8_t value);
// Scaler control (1 BCD, 0 binary): high byte = (high AND 0x7F) + value x 128.
void SetScalarControl(uint16_t base, uint8_t value);
// Compare status: does nothing (no counter compares in this system).
void SetCompareStatus(uint16_t base, int8_t counter, uint8_t enable);

// Counter mode fields of counter n, each by read-modify-write.
// Output control: low byte = (low AND 0xF8) + mode.
void SetOutputControl(uint16_t base, int8_t counter, uint8_t mode);
// Count control: low byte = (low AND 0x07) OR up x 8 + bcd x 16 + repeat x 32
// + reload x 64 + specialGate x 128.
void SetCountControl(uint16_t base, int8_t counter, uint8_t up, uint8_t bcd, uint8_t repeat, uint8_t reload,
                     uint8_t specialGate);
// Count source and edge: high byte = (high AND 0xE0) + source + edge x 16.
void SetCountSource(uint16_t base, int8_t counter, uint8_t source, uint8_t edge);
// Gating control: high byte = (high AND 0x1F) OR gate x 32.
void SetGatingControl(uint16_t base, int8_t counter, uint8_t gate);

// Writes value to counter n's load register.
void Load9513Counter(uint16_t base, int8_t counter, uint16_t value);
// Writes value to counter n's hold register.
void Hold9513Counter(uint16_t base, int8_t counter, uint16_t value);
// Counter n's load register (0 for a counter outside 1 to 5).
uint16_t Read9513LoadRegister(uint16_t base, int8_t counter);
// Counter n's hold register (0 for a counter outside 1 to 5).
uint16_t Read9513HoldRegister(uint16_t base, int8_t counter);
// Saves counter n into its hold register, then reads the hold register: the
// count at the moment of the save (0 for a counter outside 1 to 5).
uint16_t Read9513Counter(uint16_t base, int8_t counter);

// Counter commands.
// Arms counter n (0x20 + S).
void Arm9513Counter(uint16_t base, int8_t counter);
// Loads counter n from its load register (0x40 + S).
void LoadFromRegister(uint16_t base, int8_t counter);
// Loads and arms counter n (0x60 + S).
void LoadAndArm9513Counter(uint16_t base, int8_t counter);
// Loads and arms the counters of mask (bits 0-4; higher bits are dropped).
void LoadAndArm9513Counters(uint16_t base, uint8_t mask);
// Disarms counter n and saves it into its hold register (0x80 + S).
void Disarm9513Counter(uint16_t base, int8_t counter);
// Saves counter n into its hold register (0xA0 + S).
void Save9513Counter(uint16_t base, int8_t counter);
// Saves the counters of mask (bits 0-4; higher bits are dropped).
void Save9513Counters(uint16_t base, uint8_t mask);
// Sets counter n's toggle output (0xE8 + n).
void SetToggleOutput(uint16_t base, int8_t counter);
// Clears counter n's toggle output (0xE0 + n).
void ClearToggleOutput(uint16_t base, int8_t counter);

// Master reset, then time-of-day off, FOUT from F1 divided by 1 and on, BCD
// scaling (master mode 0x81B0 on a chip that clears it at reset).
void Reset9513(uint16_t base);

// Programs counter 5 as a repetitive divider giving rate Hz on a chip whose F1
// runs at 5 MHz with BCD scaling, and loads and arms it. 0; -1 with no chip
// access when rate is not strictly between 0 and 10000 (NaN included) or its
// divider exceeds 65535.
int SetOut5Rate(uint16_t base, float rate);
