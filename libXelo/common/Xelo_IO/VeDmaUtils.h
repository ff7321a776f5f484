// ISA DMA for the device blocks: DMA buffers passed by their record, and the
// programming of the eight 8237 channels (or the Micro Channel controller's
// extended function ports) for one transfer over such a buffer.
#pragma once
#include <cstdint>

#include "VeDmaAccess.h"

// Columns of a channel's port row.
enum {
    VE_DMA_PORT_ADDRESS = 0,
    VE_DMA_PORT_COUNT,
    VE_DMA_PORT_PAGE,
    VE_DMA_PORT_STATUS,
    VE_DMA_PORT_SINGLE_MASK,
    VE_DMA_PORT_MODE,
    VE_DMA_PORT_CLEAR_FLIPFLOP,
    VE_DMA_PORT_MASTER_CLEAR,
    VE_DMA_PORT_CLEAR_MASK,
    VE_DMA_PORT_ALL_MASK,
    VE_DMA_PORTS_PER_CHANNEL
};
enum { VE_DMA_CHANNELS = 8 };

// The PC/AT's ports of each channel, one row per channel.
extern const uint32_t regtable[VE_DMA_CHANNELS][VE_DMA_PORTS_PER_CHANNEL];

// Flags of the channel operations.
enum : uint32_t {
    VE_DMA_MEM_TO_DEVICE = 0x01,  // else device to memory
    VE_DMA_MICRO_CHANNEL = 0x02,  // extended function ports 0x18/0x1A instead of the 8237
    VE_DMA_16BIT = 0x04,          // addresses and counts in 16-bit words
    VE_DMA_LEAVE_MASKED = 0x08,   // program the channel but do not unmask it
    VE_DMA_AUTO_INIT = 0x10,      // 8237 only
};
// Micro Channel extended function ports.
enum : uint32_t { VE_DMA_MCA_FUNCTION_PORT = 0x18, VE_DMA_MCA_EXECUTE_PORT = 0x1A };

// Stores size, then allocates as VeAllocDmaBuf. 0, or -4 when the block cannot
// be mapped or its physical address cannot be had.
int VeAllocDMABuf(VeDmaBuffer* buffer, int32_t size);
// Unmaps the record's block and clears its virtual address. 0.
int VeFreeDMABuf(VeDmaBuffer* buffer);
// The same as VeFreeDMABuf. 0.
int VeCloseDMAB(VeDmaBuffer* buffer);

// Programs channel for a transfer of count units (bytes, or words with
// VE_DMA_16BIT) over the buffer and copies the channel's port row to row
// (when row is not null). -1, with no port touched, for a channel outside
// 0-7, a null or unmapped buffer, a count of 0 or above 65536, or a count
// larger than the buffer; else 0 (left masked) or VeEnableDma's result.
int VeSetupDma(uint32_t flags, VeDmaBuffer* buffer, int32_t count, int32_t channel, uint32_t* row);
// Unmasks the channel. 0, or -1 for a channel outside 0-7.
int VeEnableDma(uint32_t flags, int32_t channel);
// Masks the channel. 0, or -1 for a channel outside 0-7.
int VeDisableDma(uint32_t flags, int32_t channel);
// The channel's remaining count register (low + 256 x high), or -1 for a
// channel outside 0-7.
int VeReadDma(uint32_t flags, int32_t channel);
