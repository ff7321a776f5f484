// A model of the AMD Am9513 system timing controller, for the timer-card
// models (the KVT cards carry one to four of them) and for tests of the
// Am9513 library. The chip sits on the port bus at a base port B (B data,
// B + 1 command/status) and counts from the platform clock.
//
// What is modelled:
// - Registers: master mode (read back as written), five counters with mode,
//   load and hold registers, two alarm registers (kept, never compared).
// - Data pointer: commands 0x00-0x1F select a register (group in bits 0-2:
//   counters 1-5, 7 the control group; element in bits 3-4: mode, load, hold,
//   hold cycle / alarm 1, alarm 2, master mode, status). 16-bit registers move
//   through the 8-bit data port low byte then high byte; each byte reaches the
//   register at once. After a high byte, with master mode bit 14 clear, the
//   pointer moves on as the chip sequences: mode -> load -> hold -> the next
//   counter's mode (5 wraps to 1), hold cycle -> the next counter's hold,
//   alarm 1 -> alarm 2 -> master mode -> alarm 1; the status element and
//   master mode bit 14 set keep it where it is.
// - Status (read of B + 1): bit 0 set when the next data byte is a low byte,
//   bits 1-5 the OUT levels of counters 1-5.
// - Commands: arm 0x20+S, load 0x40+S, load and arm 0x60+S, disarm and save
//   0x80+S, save 0xA0+S, disarm 0xC0+S (S a mask, bits 0-4), clear toggle
//   0xE0+n, set toggle 0xE8+n, master reset 0xFF (master mode 0, counter
//   modes 0x0B00, load, hold and counts 0, all disarmed, toggles clear, the
//   data pointer left where it was). Other command bytes are ignored.
// - Sources: 0 the previous counter's terminal count (counter 1 follows
//   counter 5), 1-5 the SRC inputs, 6-10 edges of the GATE inputs, 11-15 F1 to
//   F5. F1 is the oscillator given at creation; F2-F5 each divide the one
//   before by 16, or by 10 with master mode bit 15 (BCD scaling) set.
// - Counting: down or up (bit 3), binary or BCD (bit 4; BCD registers hold
//   four decimal digits), once or repetitive (bit 5). A counter loaded with L
//   makes its terminal count (TC) every L source edges down (0 counts the full
//   65536 / 10000) or every 65536 - L (10000 - L) edges up; at TC it reloads
//   from the load register; a non-repetitive counter then disarms. The reload
//   source bit 6 and the special gate bit 7 are kept but not modelled (the
//   reload is always from the load register).
// - Gating (bits 13-15): 0 none; 2, 3, 4 GATE N+1, N-1, N active high; 5
//   GATE N active low; 6, 7 a rising / falling GATE N edge starts counting up
//   to the next TC. Gating 1 (TC of N-1 as a level) is not modelled: such a
//   counter never counts. GATE inputs start high.
// - Output control (bits 0-2): 0 low; 1 high from a TC edge to the next
//   source edge (TC pulse); 2 the toggle flip-flop, toggled at every TC; 5 also
//   the toggle flip-flop (the library's SetOut5Rate programs 5 as "terminal
//   count toggles the output"); 3, 4, 6, 7 read low.
//
// Time: the counters are brought up to PlatNowNs() (clock.h, which tests
// inject) on every port access and every model call: the elapsed source edges
// are computed from the clock, never from how often the model is called, and
// long intervals are folded arithmetically (no loop over edges). Terminal
// counts of one update are reported together: on_tc gets their number. A card
// model that needs one interrupt per TC sleeps until PlatAm9513NextTcNs and
// calls PlatAm9513Advance there.
//
// Threads: every call and port access locks the chip; the callbacks run after
// the lock is released, in the thread whose access or call made the update,
// and may call back into the model (never through the chip's own ports).
#pragma once
#include <cstdint>

struct PlatAm9513;

struct PlatAm9513Config {
    uint16_t base;      // data port; base + 1 is the command/status port
    uint64_t f1_hz;     // the F1 oscillator in Hz (KVT cards: 1 MHz or 2 MHz); 0 is refused
    const char* name;   // port-bus name, kept by pointer (a literal); null gives "Am9513"
    // count terminal counts of counter (1 to 5) happened in one update
    void (*on_tc)(void* ctx, int counter, uint64_t count);
    // counter's OUT level at the end of an update or command, when it changed
    void (*on_out)(void* ctx, int counter, int level);
    void* ctx;          // given to the callbacks
};

// Creates a chip (in its master-reset state) and claims base and base + 1.
// Null when f1_hz is 0, the ports are taken or past 0xFFFF, or memory is short.
PlatAm9513* PlatAm9513Create(const PlatAm9513Config* config);
// Releases the ports and frees the chip. Null is accepted.
void PlatAm9513Destroy(PlatAm9513* chip);

// Brings the counters up to the clock now, reporting what happened through
// the callbacks.
void PlatAm9513Advance(PlatAm9513* chip);

enum : uint64_t { PLAT_AM9513_NEVER = ~uint64_t(0) };
// The clock time (PlatNowNs scale) of counter's next terminal count with the
// present inputs, or PLAT_AM9513_NEVER when none will come (disarmed, gate
// closed, a source without a known rate, counter out of 1 to 5).
uint64_t PlatAm9513NextTcNs(PlatAm9513* chip, int counter);

// What a test or a card model can look at in one counter.
struct PlatAm9513CounterState {
    uint16_t mode;
    uint16_t load;
    uint16_t hold;
    uint16_t count;   // the counter as a save would put it into hold (BCD in BCD mode)
    uint8_t armed;
    uint8_t out;      // OUT level
    uint64_t tcs;     // terminal counts since creation
};
// Fills *state for counter 1 to 5. 0, or -1 for another counter.
int PlatAm9513GetCounter(PlatAm9513* chip, int counter, PlatAm9513CounterState* state);
// The master mode register.
uint16_t PlatAm9513MasterMode(PlatAm9513* chip);
// Counter's OUT level (0 or 1); 0 for a counter out of 1 to 5.
int PlatAm9513Out(PlatAm9513* chip, int counter);

// ---- Inputs a card model drives --------------------------------------------
// Runs SRC input (1 to 5) as a clock of hz from now on (0 stops it).
void PlatAm9513SetSrcHz(PlatAm9513* chip, int input, uint64_t hz);
// count edges on SRC input (1 to 5), now.
void PlatAm9513PulseSrc(PlatAm9513* chip, int input, uint64_t count);
// Drives GATE input (1 to 5) to level (0 or 1), now.
void PlatAm9513SetGate(PlatAm9513* chip, int input, int level);

// ---- Faults for tests -------------------------------------------------------
enum : unsigned {
    PLAT_AM9513_FAULT_CLOCK_STOPPED = 1u << 0,  // F1 stops: F1-F5 give no edges
    PLAT_AM9513_FAULT_BUS_DEAD = 1u << 1,       // reads give 0xFF, writes and commands are lost
};
// Sets the active faults (a mask of PLAT_AM9513_FAULT_*; 0 clears them).
void PlatAm9513SetFaults(PlatAm9513* chip, unsigned faults);
