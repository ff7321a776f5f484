// Lumeric PCI link boards and the cables between them. A board is a PCI
// function (vendor 0xEDDD) with a register window and an IRQ line; each of
// its ports is plugged into a cable kept in a file mapped shared by the two
// processes whose boards are at its ends, so a packet sent on one board lands
// in the input FIFO (or, on port 0 with DMA on, the DMA ring) of the other.
// What a test can install, look at and inject, and the ring rule that the
// board, its driver and the transport share.
#pragma once
#include <cstddef>
#include <cstdint>

struct PlatLumericBoard;

enum : int { PLAT_LUMERIC_PORTS = 4, PLAT_LUMERIC_WINDOW_WORDS = 1024 };

struct PlatLumericBoardDesc {
    uint16_t device;   // a supported device id, e.g. 0x1B (DMA) or 0x10 (no DMA)
    uint8_t irq;       // line behind the 8259s (e.g. 5, 9)
    uint8_t index;     // the board index switch (0 to 15)
    uint8_t ports;     // 1 to 4 (a test may give more to see it refused)
    // per port: the path of its cable file, "chain:N" for a chain of N modules
    // (nodes 1 to N), or null: unplugged
    const char* cable[PLAT_LUMERIC_PORTS];
};

// Puts a board on PCI and its window on memory. The first process of the
// machine to add the board (device and index) makes it and plugs its cables
// (a cable file is created when absent; the board takes the free end); a
// later one with the same description drives the same board. The board, or
// null when the device, the window or a cable is refused (both ends held, or
// the machine's board of that device and index has other ports).
PlatLumericBoard* PlatLumericAddBoard(const PlatLumericBoardDesc* desc);
// Takes the board off this process's PCI and memory; the last process that
// drives it removes the board (and the ends it plugged are freed).
void PlatLumericRemoveBoard(PlatLumericBoard* board);
// Installs the boards named by XELO_SIM_LUMERIC: boards separated by ';',
// each "device,index,cable0[,cable1...]" (device in hexadecimal; an empty
// cable leaves its port unplugged). 0, also when the variable is unset; -1
// when a board is refused.
int PlatLumericInstallFromEnv(const char* value);
// Removes the boards PlatLumericInstallFromEnv installed, the last first (a
// machine's last program to drive a board removes its memory).
void PlatLumericRemoveInstalled(void);

// The ring rule of the port-0 DMA ring: the entry after the one at byte
// offset entry with count n (data words plus the trailing word) starts at
// entry + 8 + 4n, or at the ring's start (0) when that plus 4104 bytes (the
// largest entry) would pass the ring's end.
uint32_t velumeric_nextEntryOffset(uint32_t entry, uint32_t count, uint32_t ringBytes);

// ---- Fault hooks -------------------------------------------------------------
// The next n packets the board receives on the port arrive with the header's
// CRC bit (31) set.
void PlatLumericCrcNext(PlatLumericBoard* board, int port, int n);
// The modules of the port's chain answer nothing (silent) or answer again.
void PlatLumericChainSilent(PlatLumericBoard* board, int port, int silent);
// Pulls the port's cable (link down, monitoring reads 0) or puts it back.
void PlatLumericPortDown(PlatLumericBoard* board, int port, int down);
// Pulls the cable kept in the file at path (both its ends read as down, as
// PlatLumericPortDown makes one) or puts it back, from any process, also one
// that drives neither board. 0, or -1 when the file is no plugged cable.
int PlatLumericCablePull(const char* path, int pulled);
// The port's FIFOs or queues run full: latches these overflow flags (bits 4
// to 9 of the port's second status word: 1u << 4 transmission queue, 5
// transmission FIFO, 6 reception queue, 7 reception FIFO, 8 high-priority
// transmission queue, 9 high-priority reception queue) and with them the
// port's overflow interrupt (bit 5 + 8 x port of the interrupt status), until
// the driver writes 1008 or 1020 to the port's status register.
void PlatLumericOverflow(PlatLumericBoard* board, int port, uint32_t flags);
// The next packet the board takes on the port gets this raw count word
// instead of its own (a damaged count as the wire might deliver it). In the
// DMA ring a count of at most 1024 words makes an entry of that many words
// (zero-padded); a larger one is stored over the entry as it is.
void PlatLumericCountNext(PlatLumericBoard* board, int port, uint32_t count);

// The next packet the board writes into the port-0 DMA ring is announced
// (interrupt status, position register) but its count word is never completed.
void PlatLumericIncompleteNext(PlatLumericBoard* board);

// The next read of the DMA position register (in this process) gives the
// ring's physical address plus offset, wherever the board writes: a position
// register that reads wrong.
void PlatLumericDmaPositionNext(PlatLumericBoard* board, uint32_t offset);

// While bits is not 0, every read of the interrupt status register (in this
// process) also shows them: a status stuck at them.
void PlatLumericStatusStuck(PlatLumericBoard* board, uint32_t bits);

// ---- Looking at a board -------------------------------------------------------------
// Packets the board has sent on the port.
unsigned long PlatLumericPacketsSent(PlatLumericBoard* board, int port);
// Packets the board has written into the DMA ring.
unsigned long PlatLumericDmaEntries(PlatLumericBoard* board);

// ---- Window trace ------------------------------------------------------------------
struct PlatLumericAccess {
    uint32_t offset;
    uint8_t write;   // 1 (only writes are recorded)
    uint8_t board;   // order of installation
    uint16_t spare;
    uint32_t value;  // written
};
// Starts recording every register write of every board of the process
// (capacity entries; later ones are counted but dropped).
void PlatLumericTraceStart(size_t capacity);
// Stops recording; copies at most max entries to out and returns how many
// accesses were made while recording.
size_t PlatLumericTraceStop(PlatLumericAccess* out, size_t max);
