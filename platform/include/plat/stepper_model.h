// A model of the rig's stepper pulse-generator card: three axes on 16 ISA
// ports from its base (the rig's cards sit at 0x300, 0x310 and 0x320).
//
// Ports: base + 0 selects a card register (0 to 15), base + 1 writes it (the
// card's registers are kept as last written). Axis c (0 to 2) has its command
// port at base + 4 x (c + 1) and three data ports after it.
// Commands: 0x08 stops the axis (steps not yet made are dropped); 0x40 to
// 0x4F set the direction from bit 3 (0x4C forward, 0x44 backward); 0x80 + r
// (r 0 to 3) selects axis register r for the data ports, which write its
// bytes 0, 1, 2 (register 0 is the step count, 24 bits); 0x11 starts the
// axis: it makes the count's steps in its direction at the card's pulse rate
// of PLAT_STEPPER_PULSE_HZ, each step adding 1 (forward) or -1 to the axis's
// position. Other command bytes are kept and do nothing. A read of a command
// port gives bit 0 set while the axis is making steps; other reads 0xFF.
//
// Time: steps are counted from PlatNowNs() (clock.h, which tests inject) on
// every access and model call. Threads: every access locks the card.
#pragma once
#include <cstdint>

struct PlatStepperCard;

enum : int { PLAT_STEPPER_PORTS = 16, PLAT_STEPPER_AXES = 3 };
enum : uint64_t { PLAT_STEPPER_PULSE_HZ = 1000 };

// Creates a card and claims its 16 ports. Null when they are taken or memory
// is short.
PlatStepperCard* PlatStepperCreate(uint16_t base);
// Releases the ports and frees the card. Null is accepted.
void PlatStepperDestroy(PlatStepperCard* card);

struct PlatStepperAxisState {
    int64_t position;      // steps made since creation, signed
    uint32_t remaining;    // steps still to make
    uint8_t moving;
    uint8_t forward;       // the direction set last
    uint8_t lastCommand;
    uint32_t reg[4];       // axis registers 0 to 3 as written
    uint64_t starts;       // 0x11 commands
    uint64_t stops;        // 0x08 commands
};
// Fills *state for axis 0 to 2. 0, or -1 for another axis.
int PlatStepperGetAxis(PlatStepperCard* card, int axis, PlatStepperAxisState* state);
// Card register r (0 to 15) as last written, and how often it was written.
uint8_t PlatStepperRegister(PlatStepperCard* card, int r, uint64_t* writes);

// ---- Faults for tests -------------------------------------------------------
enum : unsigned {
    PLAT_STEPPER_FAULT_ABSENT = 1u << 0,  // no card answers: reads give 0xFF, writes are lost
};
void PlatStepperSetFaults(PlatStepperCard* card, unsigned faults);
