// A model of the LM629 precision motion controller with its motor and
// encoder, for the 4I27 card model (two chips a card). The chip is not on the
// port bus itself: the card routes its command/status port and its data port
// to PlatLm629ReadStatus / WriteCommand / ReadData / WriteData.
//
// What is modelled:
// - Busy flag (status bit 0): set for PLAT_LM629_BUSY_NS after each command
//   byte and after each data word (its second byte), for PLAT_LM629_RESET_NS
//   after RESET. A byte that reaches the chip while it is busy is lost and
//   counted (busyViolations).
// - Status: bit 7 motor off, bit 2 trajectory complete, bit 1 command error.
//   After RESET the status is 0x84 (0x85 while the reset is still busy).
// - Data words move high byte first, low byte second, in both directions.
// - Commands: RESET 0x00; STT 0x01 (starts the loaded trajectory); DFH 0x02
//   (the present position becomes 0); UDF 0x04 (the loaded filter becomes the
//   active one); PORT8 0x05; RDRP 0x0A and RDRV 0x0B (two words to read:
//   real position in counts, real velocity in counts per sample as 16.16,
//   high word first); LPES 0x1A (one word); LFIL 0x1E (control word, then
//   kp, ki, kd, integration limit for bits 3, 2, 1, 0 of it); LTRJ 0x1F
//   (control word, then two words each for acceleration bit 5, velocity bit 3,
//   position bit 1, in that order). Any other command byte sets the command
//   error bit and expects nothing.
// - Trajectories: control bit 8 motor off; bit 11 velocity mode with bit 12
//   forward; bits 9 and 10 stop (smoothly at the acceleration / at once).
//   Acceleration (counts per sample squared) and velocity (counts per sample)
//   are 16.16 values; position moves are not modelled (the trajectory holds
//   its velocity). In velocity mode the trajectory's velocity ramps to the
//   loaded one at the loaded acceleration.
// - Sample time 256 us (derivative interval 0 of the filter), 2000 encoder
//   counts per revolution.
// - The motor turns with the trajectory (an ideal servo) while the card's
//   drive for it is on (its H-bridge enabled) and it is not stalled; else the
//   encoder stays still and the real velocity reads 0.
//
// Time: the motion is brought up to PlatNowNs() (clock.h, which tests inject)
// on every access and model call, arithmetically (no loop over samples).
// Threads: every call locks the chip.
#pragma once
#include <cstdint>

struct PlatLm629;

enum : uint64_t {
    PLAT_LM629_BUSY_NS = 1000,       // after a command byte or a data word
    PLAT_LM629_RESET_NS = 1000,      // after RESET
    PLAT_LM629_SAMPLE_NS = 256000,   // one servo sample
};
enum : int { PLAT_LM629_COUNTS_PER_REV = 2000 };

// A chip in its reset state (status 0x84, motor off, drive off). Null when
// memory is short.
PlatLm629* PlatLm629Create(void);
void PlatLm629Destroy(PlatLm629* chip);

// The chip's two ports as the card routes them.
uint8_t PlatLm629ReadStatus(PlatLm629* chip);
void PlatLm629WriteCommand(PlatLm629* chip, uint8_t command);
uint8_t PlatLm629ReadData(PlatLm629* chip);
void PlatLm629WriteData(PlatLm629* chip, uint8_t byte);
// The card's drive of the motor (its H-bridge): 1 on, 0 off.
void PlatLm629SetDrive(PlatLm629* chip, int on);

// What a test or the rig can look at.
struct PlatLm629State {
    uint8_t status;             // as a status read would give it now
    uint8_t motorOff;
    uint8_t port8;              // PORT8 was given since the last reset
    uint8_t driveOn;
    uint16_t filterControl;     // active filter (after UDF)
    uint16_t kp, ki, kd, il;
    uint16_t stopError;         // LPES
    uint16_t trajectoryControl; // of the trajectory started last
    int32_t acceleration;       // loaded, 16.16 counts per sample squared
    int32_t velocity;           // loaded, 16.16 counts per sample
    double trajectoryVelocity;  // counts per sample, signed
    double position;            // counts (real position)
    double rpm;                 // real speed in revolutions per minute, signed
    uint64_t resets;            // RESET commands since creation
    uint64_t starts;            // STT commands since creation
    uint64_t busyViolations;    // bytes written or read while busy
};
void PlatLm629GetState(PlatLm629* chip, PlatLm629State* state);

// ---- Faults for tests -------------------------------------------------------
enum : unsigned {
    PLAT_LM629_FAULT_STUCK_BUSY = 1u << 0,  // the busy flag never clears; bytes are lost
    PLAT_LM629_FAULT_STALLED = 1u << 1,     // the motor is jammed: the encoder stays still
};
// Sets the active faults (a mask of PLAT_LM629_FAULT_*; 0 clears them).
void PlatLm629SetFaults(PlatLm629* chip, unsigned faults);
