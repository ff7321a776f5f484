// The DM6210 board's register driver: every operation is one access (or a
// fixed short sequence) of the board's ports, through the platform's port
// instructions; the caller holds I/O privilege.
#include "Drvr6210.h"

#include "plat/ports.h"

// Turns converter, interrupt, timer and digital port requests into port accesses at fixed offsets
// from the caller's base, keeping no state outside the board. To take a sample, select the
// channel, start the conversion, poll until the converting test gives 0, then read the data, which
// is shifted down from the top 12 bits. The timer helpers build on the mode and divisor writes,
// and the digital control setters share one read-modify-write.
uint16_t ReadADData6210(uint16_t base) { return uint16_t(in16(base + DM6210_AD_DATA) >> 4); }

void StartConversion6210(uint16_t base) { out8(base + DM6210_AD_DATA, 0); }

void SetChannel6210(uint16_t base, uint8_t channel) { out8(base + DM6210_CHANNEL, channel); }

uint16_t ReadBoardID6210(uint16_t base) {
    const uint16_t low = in8(base + DM6210_BOARD_ID_LOW);
    const uint16_t high = in8(base + DM6210_BOARD_ID_HIGH);
    return uint16_t(high << 8 | low);
}

uint8_t ReadStatus6210(uint16_t base) { return in8(base + DM6210_STATUS); }

int IsADConverting6210(uint16_t base) { return (ReadStatus6210(base) & DM6210_STATUS_DONE) ? 0 : 1; }
int IsIRQ6210(uint16_t base) { return (ReadStatus6210(base) & DM6210_STATUS_IRQ) ? 1 : 0; }
int IsP0Strobe6210(uint16_t base) { return (ReadStatus6210(base) & DM6210_STATUS_P0_STROBE) ? 1 : 0; }
int IsP1Strobe6210(uint16_t base) { return (ReadStatus6210(base) & DM6210_STATUS_P1_STROBE) ? 1 : 0; }

void SetIRQ6210(uint16_t base, uint8_t source, int irq) {
    int code;
    switch (irq) {
    case 3: code = 1; break;
    case 5: code = 2; break;
    case 9: code = 3; break;
    case 10: code = 4; break;
    case 11: code = 5; break;
    case 12: code = 6; break;
    case 15: code = 7; break;
    default: code = 0; break;
    }
    // The code sits above the low three bits, so source must stay within 0 to 7: source 1 with IRQ
    // 10 gives 1 | 4 * 8 = 33.
    out8(base + DM6210_IRQ, uint8_t(source | code * 8));
}

void ClearIRQ6210(uint16_t base) { out8(base + DM6210_STATUS, 0); }

void InitBoard6210(uint16_t base) { ClearIRQ6210(base); }

void ClockMode6210(uint16_t base, int counter, int mode) {
    // The counter goes in bits 6 and 7, the mode in bits 1 to 3, and 0x30 selects low byte then
    // high byte access. Counter 1 in mode 2 gives 64 + 4 + 48 = 0x74.
    out8(base + DM6210_TIMER_CONTROL, uint8_t(counter * 64 + mode * 2 + 0x30));
}

void ClockDivisor6210(uint16_t base, int counter, uint16_t divisor) {
    // The low byte must go first, matching the access order set by ClockMode6210.
    out8(uintptr_t(base + DM6210_TIMER_COUNTER + counter), uint8_t(divisor));
    out8(uintptr_t(base + DM6210_TIMER_COUNTER + counter), uint8_t(divisor >> 8));
}

uint16_t ReadTimerCounter6210(uint16_t base, int counter) {
    // With the access bits zero this latches the count, so both byte reads belong to one moment
    // while the counter runs on.
    out8(base + DM6210_TIMER_CONTROL, uint8_t(counter * 64));
    const uint16_t low = in8(uintptr_t(base + DM6210_TIMER_COUNTER + counter));
    const uint16_t high = in8(uintptr_t(base + DM6210_TIMER_COUNTER + counter));
    return uint16_t(high << 8 | low);
}

float SetUserClock6210(uint16_t base, int counter, float inputFrequency, float outputFrequency) {
    ClockMode6210(base, counter, 2);
    // Truncation can make the result faster than requested: 8 MHz over 3 MHz gives divisor 2, and
    // 4 MHz is returned.
    const uint16_t divisor = uint16_t(inputFrequency / outputFrequency);
    ClockDivisor6210(base, counter, divisor);
    return inputFrequency / float(divisor);
}

void DoneTimer6210(uint16_t base) {
    ClockMode6210(base, 0, 2);
    ClockMode6210(base, 1, 2);
    ClockDivisor6210(base, 0, 2);
    ClockDivisor6210(base, 1, 2);
}

uint8_t DIORead6210(uint16_t base, int port) { return in8(uintptr_t(base + DM6210_DIO_PORT + port)); }

void DIOWrite6210(uint16_t base, int port, uint8_t value) { out8(uintptr_t(base + DM6210_DIO_PORT + port), value); }

void DIOSelectStrobe6210(uint16_t base, uint8_t value) { out8(base + DM6210_DIO_STROBE, value); }

namespace {
// Bits set in keep survive from the current register value; the caller's bits fill the rest, so
// they must lie outside keep.
void ControlUpdate(uint16_t base, uint8_t keep, uint8_t bits) {
    const uint8_t old = in8(base + DM6210_DIO_CONTROL);
    out8(base + DM6210_DIO_CONTROL, uint8_t((old & keep) | bits));
}
}  // namespace

// In these four setters a and b must be 0 or 1, since larger values spill into a neighbouring
// pair's bits.
void DIOSetPort0Direction6210(uint16_t base, int a, int b) { ControlUpdate(base, 0xFC, uint8_t(a | b * 2)); }
void DIOSetPort1Direction6210(uint16_t base, int a, int b) { ControlUpdate(base, 0xF3, uint8_t(a * 4 | b * 8)); }
// With a = 1 and b = 0, an old value of 0x2F becomes (0x2F & 0xCF) | 0x10 = 0x1F.
void DIOLatchEnable6210(uint16_t base, int a, int b) { ControlUpdate(base, 0xCF, uint8_t(a * 16 | b * 32)); }
void DIOLatchStrobePolarity6210(uint16_t base, int a, int b) { ControlUpdate(base, 0x3F, uint8_t(a * 64 | b * 128)); }
