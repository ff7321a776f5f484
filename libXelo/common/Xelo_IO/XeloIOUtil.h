// Device access for every device block and driver of the target program: I/O
// privilege, the PCI server, device memory and port mapping, interrupt and
// pulse events with the process-wide pulse table, detached threads, interrupt
// blocks, the hexadecimal parser and the key-press test.
#pragma once
#include <cstddef>
#include <cstdint>

#include "plat/kernel.h"

// ---- PCI ------------------------------------------------------------------------
// A PCI device record: the caller fills vendor, device, index and BAR number;
// VePciFindDevice fills the rest.
struct VePciDevice {
    uint16_t vendorId;    // caller
    uint16_t deviceId;    // caller
    uint8_t index;        // among devices of this vendor and device pair, 0 first (caller)
    uint8_t irq;          // interrupt line (configuration byte 0x3C)
    uint8_t barNum;       // BAR to use, 0 to 5 (caller)
    uint32_t busNum;
    uint32_t devFuncNum;
    uint32_t memWord;     // 0 when the BAR decodes memory, untouched otherwise
    uint32_t ioBase;      // I/O BAR with bits 0-1 cleared (I/O BARs only)
    uint32_t barBase;     // I/O BAR with bit 0 cleared, memory BAR with bits 0-3 cleared
};
static_assert(sizeof(VePciDevice) == 28, "VePciDevice size");
static_assert(offsetof(VePciDevice, vendorId) == 0 && offsetof(VePciDevice, deviceId) == 2, "VePciDevice ids");
static_assert(offsetof(VePciDevice, index) == 4 && offsetof(VePciDevice, irq) == 5 &&
                  offsetof(VePciDevice, barNum) == 6,
              "VePciDevice bytes");
static_assert(offsetof(VePciDevice, busNum) == 8 && offsetof(VePciDevice, devFuncNum) == 12 &&
                  offsetof(VePciDevice, memWord) == 16 && offsetof(VePciDevice, ioBase) == 20 &&
                  offsetof(VePciDevice, barBase) == 24,
              "VePciDevice words");

// The handle of the PCI server's attach, kept for the detach.
extern int VeNtoPCIServerHandle;

// Gives the calling thread I/O privilege (ports and interrupt attach).
// The system call's result: 0, or -1 with errno.
int VeInitIOAccess(void);
// Attaches to the PCI server and keeps the handle. 0, or errno after printing
// the failure through XeloPrint.
int VeInitPciFunc(void);
// Detaches from the PCI server with the kept handle. The detach's result.
int VeClosePciFunc(void);
// Maps count ports from first for port access. The handle (first), or
// NTO_MAP_DEVICE_FAILED for a range outside the port space.
uintptr_t VeInitPortAccess(int32_t first, int32_t count);
// 1 when the PCI server reports a PCI bus, else 0.
int VeVerifyPciBus(void);
// Finds the record's device and reads its IRQ line and BAR. 1 when found and
// read; 0 when absent or a configuration read fails (the record unchanged).
int VePciFindDevice(VePciDevice* device);
// Maps pages 4 KB pages of the memory BAR bar. 1 with the address of the
// BAR's first byte in *out; 0 for an I/O BAR (*out untouched) or when the
// mapping fails (*out = MAP_FAILED).
int VeMapPciAddr(void** out, uint32_t bar, int32_t pages);
// Unmaps what VeMapPciAddr mapped with the same arguments. 0, or -1 with errno.
int VeUnmapPciAddr(void* address, uint32_t bar, int32_t pages);
// Maps pages 4 KB pages of ISA device memory at physical. 1 with the address
// in *out, or 0 when the mapping fails (*out = MAP_FAILED).
int VeMapIsaAddr(void** out, uint32_t physical, int8_t pages);

// ---- Text and terminal ------------------------------------------------------------------
// The value of a hexadecimal text, skipping everything up to and including
// its first 'x' (else its first 'X'); 0 when no digit follows (or for null).
uint32_t ascii_to_hexa(const char* text);
// Puts the terminal of fd into raw input (no signals, echo or line editing,
// reads return after one byte) and output post-processing off. The result
// of the attribute set, or -1 when the attributes cannot be read.
int term_raw(int fd);
// Undoes term_raw. The result of the attribute set, or -1 when the attributes
// cannot be read.
int term_unraw(int fd);
// The number of characters waiting on standard input, with its terminal raw
// during the test; 0 when none (or they cannot be counted).
int VeKbhit(void);

// ---- Events and pulses ---------------------------------------------------------------
// An operating-system event: interrupt kind (NTO_SIGEV_INTR) or pulse kind
// (NTO_SIGEV_PULSE, value = index of its slot in VeNtoPulseData).
typedef nto_sigevent VeNtoMedia;

// One pulse slot: the channel a waiter receives on and the connection senders use.
struct VeNtoPulseSlot {
    int32_t chid;
    int32_t coid;
};
static_assert(sizeof(VeNtoPulseSlot) == 8 && offsetof(VeNtoPulseSlot, coid) == 4, "pulse slot layout");

enum { VE_NTO_PULSE_SLOTS = 200 };
// Slots are handed out in order for the life of the process.
extern VeNtoPulseSlot VeNtoPulseData[VE_NTO_PULSE_SLOTS];
extern int32_t VeNtoPulseCount;  // slots handed out
// Where VeMsgCheckMedia receives pulses; nobody reads the content.
extern char pulseBuf[50];

// Makes media an interrupt event. 0.
int ve_nto_media_init(VeNtoMedia* media);
// Creates a channel and a side-channel connection in the next pulse slot and
// makes media a pulse event on it (value = slot, code 0, this priority).
// 0, or -1 for a null media, a full table or a failed channel or connection
// (no slot used, nothing left created).
int ve_nto_media_init_not_int_only(VeNtoMedia* media, int32_t priority);
// Sends a pulse (code 0, value 0, this priority) to the media's slot. The
// send's result: 0, or -1 (also for a media naming no slot).
int ve_nto_send_media(VeNtoMedia media, int32_t priority);
// Receives one pulse on the media's slot into pulseBuf, waiting at most
// timeout_ms (0 polls). 0 when a pulse arrived; -1 on time-out, error, a
// media naming no slot, or when the kernel time-out cannot be set.
int VeMsgCheckMedia(VeNtoMedia* media, uint32_t timeout_ms);
// Polls for an interrupt event pending on the calling thread. -1 when none
// was pending (or the poll cannot be set), 0 when one was (and is consumed).
int VeMsgCheckPulse(void);

// ---- Threads ---------------------------------------------------------------------------
typedef void* (*VeThreadEntry)(void* arg);
enum { VE_PRIORITY_INHERITED = -1, VE_PRIORITY_HIGHEST = -2 };
// Starts a detached thread with default attributes. 0, or -1 when it cannot
// be created.
int ve_begin_thread(VeThreadEntry entry, void* arg);
// Starts a detached thread with that stack size (at least 64 KiB when the
// size is below the system minimum) under FIFO scheduling: priority -1 keeps
// the creator's, -2 takes the highest, others are used as given (kept inside
// the FIFO range). When FIFO is refused it warns and runs the thread under the
// default policy. 0, or -1 when the thread cannot be created.
int ve_begin_thread2(VeThreadEntry entry, int32_t stack_size, void* arg, int32_t priority);

// ---- Interrupt blocks -------------------------------------------------------------------
// A block shared by an interrupt handler and its thread: heap memory, so the
// three addresses are the same pointer. Process-private.
struct VeIrqShmem {
    uint32_t size;   // caller
    void* virtAddr;
    void* physAddr;
    void* kernAddr;
};
// Allocates the block of desc->size bytes and stores its addresses. 0, 12 when
// out of memory, 22 for a null descriptor.
int VeIrqAllocShmem(VeIrqShmem* desc);
// Frees the block when its virtual address is set and clears that address.
void VeIrqFreeShmem(VeIrqShmem* desc);
