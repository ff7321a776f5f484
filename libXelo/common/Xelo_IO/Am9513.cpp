// The Am9513 library: every chip access goes through one delayed byte read or
// write, 16-bit registers are moved as command + low byte + high byte, and the
// field setters are read-modify-writes of the master or counter mode register.
#include "Am9513.h"

#include <cassert>
#include <cmath>

#include "plat/ports.h"

namespace {

// Two reads of the parallel port: a few ISA bus cycles between chip accesses.
inline void Am9513BusDelay(void) {
    (void)in8(AM9513_DELAY_PORT);
    (void)in8(AM9513_DELAY_PORT);
}

// Bus delay, then one byte to port.
void ve_outpb_9513(uint16_t port, uint8_t value) {
    Am9513BusDelay();
    out8(port, value);
}

// Every function taking a single counter number tests it here first and returns before any chip
// access. The parameter is signed, so negative numbers fail the same test as 0 and 6.
inline bool Am9513CounterValid(int8_t counter) { return counter >= 1 && counter <= 5; }

// Counter 1 gives 0x01 and counter 5 gives 0x10. The caller must have checked the number, because
// the assert disappears in an NDEBUG build and a counter of 0 would then shift by -1.
inline uint8_t Am9513CounterBit(int8_t counter) {
    assert(Am9513CounterValid(counter));
    return uint8_t(1u << (counter - 1));
}

inline void Am9513Command(uint16_t base, uint8_t command) { ve_outpb_9513(uint16_t(base + 1), command); }

// Command then the two data bytes of the selected register, low first.
uint16_t Am9513Read16(uint16_t base, uint8_t command) {
    // The command selects the register that the following data bytes belong to, so nothing else
    // may touch the chip in between. The two reads stay separate statements because C++ does not
    // fix the evaluation order of the operands of |, which could swap low and high.
    Am9513Command(base, command);
    uint8_t low = ve_inpb_9513(base);
    uint8_t high = ve_inpb_9513(base);
    return uint16_t(low | (high << 8));
}

void Am9513Write16(uint16_t base, uint8_t command, uint16_t value) {
    Am9513Command(base, command);
    ve_outpb_9513(base, uint8_t(value & 0xFF));
    ve_outpb_9513(base, uint8_t(value >> 8));
}

// Read-modify-write of one byte of a 16-bit register: the new byte is
// (byte AND keep) OR add, kept to 8 bits as the chip's data bus does.
void Am9513Modify(uint16_t base, uint8_t command, bool high_byte, uint8_t keep, unsigned add) {
    // The register is read and written back in separate chip accesses, so a change made by another
    // user in between would be lost.
    uint16_t v = Am9513Read16(base, command);
    if (high_byte) {
        // The cast drops bits of add above bit 7, but a value too wide for its field still lands
        // in the neighbouring bits: a FOUT divider of 0x11 would also set the gate bit that keep
        // had preserved.
        uint8_t h = uint8_t(((v >> 8) & keep) | add);
        v = uint16_t((v & 0x00FF) | (h << 8));
    } else {
        uint8_t l = uint8_t((v & keep) | add);
        v = uint16_t((v & 0xFF00) | l);
    }
    Am9513Write16(base, command, v);
}

// The counter command for counter n, or nothing for a number outside 1 to 5.
void Am9513CounterCommand(uint16_t base, uint8_t command, int8_t counter) {
    if (!Am9513CounterValid(counter)) return;
    // For counter 5, AM9513_LOAD_ARM gives 0x60 + 0x10 = 0x70.
    Am9513Command(base, uint8_t(command + Am9513CounterBit(counter)));
}

}  // namespace

uint8_t ve_inpb_9513(uint16_t port) {
    Am9513BusDelay();
    return in8(port);
}

uint16_t Read9513_MMRegister(uint16_t base) { return Am9513Read16(base, AM9513_MASTER_MODE); }

void Set9513_MMRegister(uint16_t base, uint16_t value) { Am9513Write16(base, AM9513_MASTER_MODE, value); }

uint16_t Read9513_CMRegister(uint16_t base, uint8_t command) { return Am9513Read16(base, command); }

void Set9513_CMRegister(uint16_t base, uint8_t command, uint16_t value) { Am9513Write16(base, command, value); }

void SetTODMode(uint16_t base, uint8_t mode) { Am9513Modify(base, AM9513_MASTER_MODE, false, 0xFC, mode); }

// Source 0x0B becomes 0xB0 in the low byte; the low four bits, which hold the time-of-day mode
// among others, are kept.
void SetFOUTSource(uint16_t base, uint8_t source) {
    Am9513Modify(base, AM9513_MASTER_MODE, false, 0x0F, unsigned(source) * 16);
}

void SetFOUTDivider(uint16_t base, uint8_t divider) { Am9513Modify(base, AM9513_MASTER_MODE, true, 0xF0, divider); }

void SetFOUTGate(uint16_t base, uint8_t gate) {
    Am9513Modify(base, AM9513_MASTER_MODE, true, 0xEF, unsigned(gate) * 16);
}

void SetDataPtrControl(uint16_t base, uint8_t value) {
    Am9513Modify(base, AM9513_MASTER_MODE, true, 0xBF, unsigned(value) * 64);
}

void SetScalarControl(uint16_t base, uint8_t value) {
    Am9513Modify(base, AM9513_MASTER_MODE, true, 0x7F, unsigned(value) * 128);
}

void SetCompareStatus(uint16_t base, int8_t counter, uint8_t enable) {
    (void)base;
    (void)counter;
    (void)enable;
}

// AM9513_MODE_REG is 0, so the command that selects a counter's mode register is simply the
// counter number.
void SetOutputControl(uint16_t base, int8_t counter, uint8_t mode) {
    if (!Am9513CounterValid(counter)) return;
    Am9513Modify(base, uint8_t(AM9513_MODE_REG + counter), false, 0xF8, mode);
}

// Each flag must be 0 or 1. The products are added, so a 2 in up would count as the bcd bit.
void SetCountControl(uint16_t base, int8_t counter, uint8_t up, uint8_t bcd, uint8_t repeat, uint8_t reload,
                     uint8_t specialGate) {
    if (!Am9513CounterValid(counter)) return;
    unsigned add = unsigned(up) * 8 + unsigned(bcd) * 16 + unsigned(repeat) * 32 + unsigned(reload) * 64 +
                   unsigned(specialGate) * 128;
    Am9513Modify(base, uint8_t(AM9513_MODE_REG + counter), false, 0x07, add);
}

void SetCountSource(uint16_t base, int8_t counter, uint8_t source, uint8_t edge) {
    if (!Am9513CounterValid(counter)) return;
    Am9513Modify(base, uint8_t(AM9513_MODE_REG + counter), true, 0xE0, unsigned(source) + unsigned(edge) * 16);
}

void SetGatingControl(uint16_t base, int8_t counter, uint8_t gate) {
    if (!Am9513CounterValid(counter)) return;
    Am9513Modify(base, uint8_t(AM9513_MODE_REG + counter), true, 0x1F, unsigned(gate) * 32);
}

// This fills only the load register. The running count changes when a load command such as
// LoadFromRegister copies the value over.
void Load9513Counter(uint16_t base, int8_t counter, uint16_t value) {
    if (!Am9513CounterValid(counter)) return;
    Am9513Write16(base, uint8_t(AM9513_LOAD_REG + counter), value);
}

void Hold9513Counter(uint16_t base, int8_t counter, uint16_t value) {
    if (!Am9513CounterValid(counter)) return;
    Am9513Write16(base, uint8_t(AM9513_HOLD_REG + counter), value);
}

uint16_t Read9513LoadRegister(uint16_t base, int8_t counter) {
    if (!Am9513CounterValid(counter)) return 0;
    return Am9513Read16(base, uint8_t(AM9513_LOAD_REG + counter));
}

uint16_t Read9513HoldRegister(uint16_t base, int8_t counter) {
    if (!Am9513CounterValid(counter)) return 0;
    return Am9513Read16(base, uint8_t(AM9513_HOLD_REG + counter));
}

// The hold register is overwritten by the save, so a value put there by Hold9513Counter is lost.
// Reading the saved copy keeps the two data bytes from the same count while the counter runs on.
uint16_t Read9513Counter(uint16_t base, int8_t counter) {
    if (!Am9513CounterValid(counter)) return 0;
    Save9513Counter(base, counter);
    return Read9513HoldRegister(base, counter);
}

void Arm9513Counter(uint16_t base, int8_t counter) { Am9513CounterCommand(base, AM9513_ARM, counter); }

void LoadFromRegister(uint16_t base, int8_t counter) { Am9513CounterCommand(base, AM9513_LOAD, counter); }

void LoadAndArm9513Counter(uint16_t base, int8_t counter) { Am9513CounterCommand(base, AM9513_LOAD_ARM, counter); }

// The AND keeps the mask from changing the command itself: 0x60 + 0x20 would be 0x80, the
// disarm-and-save code. One command reaches all the chosen counters together.
void LoadAndArm9513Counters(uint16_t base, uint8_t mask) {
    Am9513Command(base, uint8_t(AM9513_LOAD_ARM + (mask & 0x1F)));
}

void Disarm9513Counter(uint16_t base, int8_t counter) { Am9513CounterCommand(base, AM9513_DISARM_SAVE, counter); }

void Save9513Counter(uint16_t base, int8_t counter) { Am9513CounterCommand(base, AM9513_SAVE, counter); }

void Save9513Counters(uint16_t base, uint8_t mask) { Am9513Command(base, uint8_t(AM9513_SAVE + (mask & 0x1F))); }

// The toggle commands take the counter number rather than its bit, so counter 5 gives 0xED here
// and 0xE5 in ClearToggleOutput.
void SetToggleOutput(uint16_t base, int8_t counter) {
    if (!Am9513CounterValid(counter)) return;
    Am9513Command(base, uint8_t(AM9513_SET_TOGGLE + counter));
}

void ClearToggleOutput(uint16_t base, int8_t counter) {
    if (!Am9513CounterValid(counter)) return;
    Am9513Command(base, uint8_t(AM9513_CLEAR_TOGGLE + counter));
}

// The reset must come first, because the setters after it modify whatever master mode value the
// chip then holds.
void Reset9513(uint16_t base) {
    Am9513Command(base, AM9513_MASTER_RESET);
    SetTODMode(base, 0);
    SetFOUTSource(base, AM9513_SRC_F1);
    SetFOUTDivider(base, 1);
    SetFOUTGate(base, 0);
    SetScalarControl(base, 1);
}

int SetOut5Rate(uint16_t base, float rate) {
    // The comparisons are false for NaN, so NaN is refused with the rest.
    if (!(rate > 0.0f && rate < 10000.0f)) return -1;
    uint8_t source;
    double frequency;
    // Each decade of rate gets a source ten times faster than the one below, so the divider never
    // falls below 500 and the rounding error stays small.
    if (rate < 1.0f) {
        source = AM9513_SRC_F5;
        frequency = 500.0;
    } else if (rate < 10.0f) {
        source = AM9513_SRC_F4;
        frequency = 5000.0;
    } else if (rate < 100.0f) {
        source = AM9513_SRC_F3;
        frequency = 50000.0;
    } else if (rate < 1000.0f) {
        source = AM9513_SRC_F2;
        frequency = 500000.0;
    } else {
        source = AM9513_SRC_F1;
        frequency = 5000000.0;
    }
    // Truncation makes the real rate equal to or slightly above the request: 60 Hz gives 50000 /
    // 60 = 833, or about 60.02 Hz. Only the slowest range can overflow 16 bits, at rates of about
    // 0.0076 Hz and below.
    double divider = std::trunc(frequency / double(rate));
    if (divider > 65535.0) return -1;

    // The four setters between them replace all 16 mode bits, so the earlier mode does not matter;
    // 60 Hz ends as 0x0D25. Counting is binary because the divider is a plain binary number up to
    // 65535. Loading and arming come last, once the mode and load register are complete.
    SetCountSource(base, 5, source, 0);
    SetCountControl(base, 5, 0, 0, 1, 0, 0);
    SetOutputControl(base, 5, 5);
    SetGatingControl(base, 5, 0);
    Load9513Counter(base, 5, uint16_t(divider));
    LoadAndArm9513Counter(base, 5);
    return 0;
}
