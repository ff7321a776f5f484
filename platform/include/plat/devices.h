// The PC's own devices that the platform puts on the port bus at start:
// the two 8259 interrupt controllers (0x20/0x21, 0xA0/0xA1), the parallel
// port (0x378-0x37A) and the two 8237 DMA controllers with their page
// registers. What a test can look at or drive in them.
#pragma once
#include <cstddef>
#include <cstdint>

// Puts the devices on the bus (idempotent; every platform entry calls it).
void PlatEnsureInit(void);

// ---- 8259 pair ---------------------------------------------------------------------
// Non-zero when the controllers' mask bytes stop line (0 to 15). A masked
// slave line, or the slave's cascade line 2 masked on the master, stops it.
int PlatPicLineMasked(int line);
// The mask bytes (master, slave).
uint8_t PlatPicMask(int controller);

// ---- Parallel port -------------------------------------------------------------------
// Reads of the data port 0x378 since the last reset.
uint64_t PlatParportReads(void);
// The bytes written to the data port since the last reset, oldest first
// (the last 4096 are kept); returns how many were written in all.
size_t PlatParportWrites(uint8_t* out, size_t max);
void PlatParportReset(void);

// ---- 8237 DMA controllers ------------------------------------------------------------------
struct PlatDmaChannelState {
    uint8_t page;        // page register
    uint16_t address;    // base address register (words on channels 4-7)
    uint16_t count;      // base count register (units - 1)
    uint16_t current_count;
    uint8_t mode;        // mode register as written (low two bits: channel)
    uint8_t masked;      // 1 when the channel is masked
};
void PlatDma8237State(int channel, PlatDmaChannelState* out);
// Performs the channel's programmed transfer between memory and the device
// buffer: count+1 units (bytes on 0-3, 16-bit words on 4-7), direction from
// the mode; the device buffer holds that many units. The number of units
// moved, or -1 when the channel is masked or its memory is not DMA memory.
long PlatDma8237Transfer(int channel, void* device_buffer, size_t device_bytes);

// ---- 8237 DMA controllers: test hooks ------------------------------------------------------------
// Puts both controllers and the page registers back to their power-on state:
// all registers 0, every channel masked, flip-flops at the low byte.
void PlatDma8237Reset(void);
