// A model of the RTD DM6210 analog input board: a 12-bit converter behind a
// 16-channel multiplexer, an 8254-style counter/timer and two 8-bit digital
// ports, on 16 ISA ports from its base (the rig's board sits at 0x350).
//
// Ports: base + 0 read 16 bits gives the last sample in the top 12 bits (the
// 8-bit reads of base + 0 and base + 1 give its low and high byte); a write
// to base + 0 starts a conversion of the channel selected at that moment
// (the channel is latched: selecting another at once does not change it).
// base + 2 and base + 3 read the board id's low and high byte. base + 4
// selects the channel (0 to 15; 16 and above are accepted and convert
// channel value AND 15). base + 5 is the interrupt register (kept as
// written). base + 6 reads the status: bit 0 clear while a conversion runs,
// bit 1 the interrupt flag (raised at a conversion's end while the interrupt
// register selects a source, its low 3 bits not 0); a write to base + 6
// clears the flag. base + 8 to + 10 are the counters and base + 11 their
// control register (8254: control n x 64 + mode x 2 + 0x30 loads counter n
// low byte then high byte; n x 64 latches it for a read of low then high
// byte). The counters count down from their divisor at
// PLAT_DM6210_CLOCK_HZ and reload (mode 2). base + 12 and + 13 are digital
// ports 0 and 1: a port whose direction bit in the control register at
// base + 15 (bit 0 for port 0, bit 2 for port 1) is set is an output and
// reads back what was written, else it reads the input a test set (0xFF
// until then). base + 14 is the strobe selection (kept); base + 15 reads
// back as written. Other ports read 0xFF.
//
// Inputs: each channel has a raw code (0 to 4095) or a voltage source; a
// voltage becomes a code by the board's input range (jumpers, set with
// PlatDm6210SetRange), rounded to the nearest count and limited.
//
// Time: a conversion takes PLAT_DM6210_CONVERSION_NS, counted from
// PlatNowNs() (clock.h, which tests inject). Threads: every access locks the
// board; a voltage source is called with the board's lock held and may not
// touch the port bus.
#pragma once
#include <cstdint>

struct PlatDm6210;

enum : int { PLAT_DM6210_PORTS = 16, PLAT_DM6210_CHANNELS = 16 };
enum : uint64_t { PLAT_DM6210_CONVERSION_NS = 10000, PLAT_DM6210_CLOCK_HZ = 8000000 };
enum : uint16_t { PLAT_DM6210_BOARD_ID = 0x6210 };

// Creates a board and claims its 16 ports. Null when they are taken or
// memory is short.
PlatDm6210* PlatDm6210Create(uint16_t base);
// Releases the ports and frees the board. Null is accepted.
void PlatDm6210Destroy(PlatDm6210* board);

// The board's input ranges (its jumpers): -5 to 5 V, -10 to 10 V, 0 to 10 V.
enum PlatDm6210Range : int { PLAT_DM6210_BIPOLAR_5 = 0, PLAT_DM6210_BIPOLAR_10 = 1, PLAT_DM6210_UNIPOLAR_10 = 2 };
void PlatDm6210SetRange(PlatDm6210* board, PlatDm6210Range range);
// The code a voltage converts to in a range (rounded, limited to 0..4095).
uint16_t PlatDm6210Code(PlatDm6210Range range, double volts);

// Channel 0 to 15 converts this code (limited to 4095) from now on.
void PlatDm6210SetRaw(PlatDm6210* board, int channel, uint16_t code);
// Channel 0 to 15 converts the voltage source(ctx, channel) from now on,
// read at each conversion's start. Null source: back to the raw code.
typedef double (*PlatDm6210Source)(void* ctx, int channel);
void PlatDm6210SetSource(PlatDm6210* board, int channel, PlatDm6210Source source, void* ctx);

// A digital port's input (what it reads while it is an input).
void PlatDm6210SetDigitalInput(PlatDm6210* board, int port, uint8_t value);

struct PlatDm6210State {
    uint8_t channel;          // selected, as written
    uint8_t converting;
    uint8_t lastChannel;      // converted last (latched at its start)
    uint16_t lastSample;      // 12 bits
    uint64_t conversions;     // starts since creation
    uint8_t irqRegister, irqFlag, strobeSelect, dioControl;
    uint8_t dioOut[2];
    uint16_t divisor[3];      // as loaded
    uint8_t counterMode[3];
    uint64_t interruptClears; // writes to base + 6
};
void PlatDm6210GetState(PlatDm6210* board, PlatDm6210State* state);

// ---- Faults for tests -------------------------------------------------------
enum : unsigned {
    PLAT_DM6210_FAULT_ABSENT = 1u << 0,  // no board answers: reads give all ones, writes are lost
    PLAT_DM6210_FAULT_STUCK = 1u << 1,   // a conversion started never ends (status bit 0 stays clear)
};
void PlatDm6210SetFaults(PlatDm6210* board, unsigned faults);
