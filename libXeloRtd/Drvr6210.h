// The DM6210 analog input board's register driver: one port operation per
// function, each taking the board's base port first. The board's registers
// (offsets from the base) and status bits are named here once.
#pragma once
#include <cstdint>

enum : uint16_t {
    DM6210_AD_DATA = 0,       // read 16 bits: the sample in the top 12 bits; write: start a conversion
    DM6210_BOARD_ID_LOW = 2,
    DM6210_BOARD_ID_HIGH = 3,
    DM6210_CHANNEL = 4,
    DM6210_IRQ = 5,
    DM6210_STATUS = 6,        // read: status; write: clear the board interrupt
    DM6210_TIMER_COUNTER = 8, // counters 0 to 2 at + 8, + 9, + 10
    DM6210_TIMER_CONTROL = 11,
    DM6210_DIO_PORT = 12,     // digital ports 0 and 1 at + 12, + 13
    DM6210_DIO_STROBE = 14,
    DM6210_DIO_CONTROL = 15,
    DM6210_PORT_COUNT = 16,
};
enum : uint8_t {
    DM6210_STATUS_DONE = 0x01,  // clear while the converter works
    DM6210_STATUS_IRQ = 0x02,
    DM6210_STATUS_P0_STROBE = 0x04,
    DM6210_STATUS_P1_STROBE = 0x08,
};

// The converter.
uint16_t ReadADData6210(uint16_t base);           // the sample, 0 to 4095
void StartConversion6210(uint16_t base);          // converts the selected channel
void SetChannel6210(uint16_t base, uint8_t channel);
uint16_t ReadBoardID6210(uint16_t base);
uint8_t ReadStatus6210(uint16_t base);
int IsADConverting6210(uint16_t base);            // 1 while status bit 0 is clear
int IsIRQ6210(uint16_t base);
int IsP0Strobe6210(uint16_t base);
int IsP1Strobe6210(uint16_t base);

// Interrupts: source OR (code x 8), code 1 to 7 for IRQ 3, 5, 9, 10, 11, 12, 15, 0 otherwise.
void SetIRQ6210(uint16_t base, uint8_t source, int irq);
void ClearIRQ6210(uint16_t base);
void InitBoard6210(uint16_t base);                // clears the board interrupt

// The 8254 counters.
void ClockMode6210(uint16_t base, int counter, int mode);
void ClockDivisor6210(uint16_t base, int counter, uint16_t divisor);
uint16_t ReadTimerCounter6210(uint16_t base, int counter);
// Counter n in mode 2 dividing input by output (truncated); the frequency obtained.
float SetUserClock6210(uint16_t base, int counter, float inputFrequency, float outputFrequency);
void DoneTimer6210(uint16_t base);                // counters 0 and 1 in mode 2, divisor 2

// The digital ports.
uint8_t DIORead6210(uint16_t base, int port);
void DIOWrite6210(uint16_t base, int port, uint8_t value);
void DIOSelectStrobe6210(uint16_t base, uint8_t value);
void DIOSetPort0Direction6210(uint16_t base, int a, int b);
void DIOSetPort1Direction6210(uint16_t base, int a, int b);
void DIOLatchEnable6210(uint16_t base, int a, int b);
void DIOLatchStrobePolarity6210(uint16_t base, int a, int b);
