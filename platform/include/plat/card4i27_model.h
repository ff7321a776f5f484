// A model of the 4I27 motor card: two LM629 chips (lm629_model.h) and an
// H-bridge per axis, on 16 ISA ports from its base (the rig's cards sit at
// 0x200, 0x210, 0x240 and 0x250).
//
// Ports: base + 0 the H-bridge register (read back as written; bit a set
// disables axis a's H-bridge, so its motor stays still; 0x03 at power-on);
// base + 3 the card control register (kept as written, reads 0xFF); base + 4
// and base + 5 chip 0's command/status and data ports, base + 8 and base + 9
// chip 1's. The other ports read 0xFF and ignore writes.
//
// Time and threads as the chip model's: every access locks the card, then
// the chip.
#pragma once
#include <cstdint>

#include "plat/lm629_model.h"

struct Plat4I27;

enum : int { PLAT_4I27_PORTS = 16 };

// Creates a card and claims its 16 ports. Null when the ports are taken or
// memory is short.
Plat4I27* Plat4I27Create(uint16_t base);
// Releases the ports and frees the card. Null is accepted.
void Plat4I27Destroy(Plat4I27* card);

// The chip of axis 0 or 1 (null for another axis).
PlatLm629* Plat4I27Chip(Plat4I27* card, int axis);
// The H-bridge and control registers as last written.
uint8_t Plat4I27HBridge(Plat4I27* card);
uint8_t Plat4I27Control(Plat4I27* card);
// Writes to the control register since creation.
uint64_t Plat4I27ControlWrites(Plat4I27* card);

// ---- Faults for tests -------------------------------------------------------
enum : unsigned {
    PLAT_4I27_FAULT_ABSENT = 1u << 0,  // no card answers: reads give 0xFF, writes are lost
};
void Plat4I27SetFaults(Plat4I27* card, unsigned faults);
