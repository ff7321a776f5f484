// ISA DMA channel programming: the PC/AT's 8237 port table, set-up of one
// transfer over a DMA buffer (8237 or Micro Channel extended functions),
// masking, unmasking and reading the remaining count; and the DMA buffer
// operations on a record passed directly.
#include "VeDmaUtils.h"

#include <cstdio>
#include <cstring>

#include "plat/ports.h"

// Rows 0 to 3 are the first controller and rows 4 to 7 the second. Only the first three columns
// differ between channels of one controller; the other seven ports are shared by its four
// channels.
const uint32_t regtable[VE_DMA_CHANNELS][VE_DMA_PORTS_PER_CHANNEL] = {
    {0x00, 0x01, 0x87, 0x08, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
    {0x02, 0x03, 0x83, 0x08, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
    {0x04, 0x05, 0x81, 0x08, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
    {0x06, 0x07, 0x82, 0x08, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
    {0xC0, 0xC2, 0x8F, 0xD0, 0xD4, 0xD6, 0xD8, 0xDA, 0xDC, 0xDE},
    {0xC4, 0xC6, 0x8B, 0xD0, 0xD4, 0xD6, 0xD8, 0xDA, 0xDC, 0xDE},
    {0xC8, 0xCA, 0x89, 0xD0, 0xD4, 0xD6, 0xD8, 0xDA, 0xDC, 0xDE},
    {0xCC, 0xCE, 0x8A, 0xD0, 0xD4, 0xD6, 0xD8, 0xDA, 0xDC, 0xDE},
};

namespace {

// Micro Channel extended functions (written to the function port OR channel).
enum : uint8_t {
    // The low four bits are zero to leave room for the channel: unmasking channel 5 writes 0xA5.
    kMcaSetAddress = 0x20,
    kMcaSetCount = 0x40,
    kMcaReadCount = 0x50,
    kMcaSetMode = 0x70,
    kMcaMask = 0x90,
    kMcaUnmask = 0xA0,
};
// Micro Channel mode byte.
enum : uint8_t { kMcaModeTransfer = 0x04, kMcaModeMemToDevice = 0x08, kMcaMode16Bit = 0x40 };
// 8237 mode byte (low two bits: channel).
enum : uint8_t { k8237WriteToMemory = 0x04, k8237ReadFromMemory = 0x08, k8237AutoInit = 0x10 };
// With this bit set, a single-mask write masks the channel; without it, the same write unmasks it.
constexpr uint8_t k8237MaskBit = 0x04;

// The 16-bit count register holds the count minus one, so 65536 transfers, stored as 0xFFFF, is
// the most it can express.
constexpr int32_t kMaxCount = 65536;

bool ValidChannel(int32_t channel) { return channel >= 0 && channel < VE_DMA_CHANNELS; }

}  // namespace

// The address of the local parameter serves as the double pointer, so the caller's own pointer is
// not touched.
int VeAllocDMABuf(VeDmaBuffer* buffer, int32_t size) {
    if (!buffer) return -4;
    buffer->size = uint32_t(size);
    return VeAllocDmaBuf(&buffer, size);
}

// Freeing clears the virtual address, so a second call, or one with a null record, does nothing
// and returns 0.
int VeFreeDMABuf(VeDmaBuffer* buffer) { return VeFreeDmaBuf(&buffer); }

int VeCloseDMAB(VeDmaBuffer* buffer) { return VeFreeDMABuf(buffer); }

int VeSetupDma(uint32_t flags, VeDmaBuffer* buffer, int32_t count, int32_t channel, uint32_t* row) {
    // Everything is checked before the first port is written.
    if (!ValidChannel(channel)) return -1;
    if (!buffer || !buffer->vaddr || count <= 0 || count > kMaxCount) return -1;
    const bool words = flags & VE_DMA_16BIT;
    // The count is in transfers, so a 16-bit transfer needs twice as many bytes: 40000 words do
    // not fit a 65536-byte buffer.
    const uint64_t bytes = uint64_t(count) * (words ? 2u : 1u);
    if (bytes > buffer->size) return -1;
    const uint32_t* ports = regtable[channel];
    // The caller's row must have room for all VE_DMA_PORTS_PER_CHANNEL entries.
    if (row) memcpy(row, ports, sizeof regtable[channel]);

    const uint32_t physical = buffer->paddr;
    // 16-bit channels address words, so the address is halved, and the page is doubled back to
    // physical bits 17 to 23. Physical 0x123456 gives word address 0x91A2B, offset 0x1A2B and page
    // 0x12; for bytes it is offset 0x3456 and page 0x12.
    const uint32_t address = words ? physical / 2 : physical;
    const uint16_t offset = uint16_t(address & 0xFFFF);
    const uint8_t page = words ? uint8_t(2u * ((address >> 16) & 0xFF)) : uint8_t((physical >> 16) & 0xFF);
    const uint16_t last = uint16_t(count - 1);

    // The channel is masked first so that a device request cannot start a transfer on a
    // half-written address or count.
    VeDisableDma(flags, channel);
    if (flags & VE_DMA_MICRO_CHANNEL) {
        out8(VE_DMA_MCA_FUNCTION_PORT, uint8_t(kMcaMask | channel));
        out8(VE_DMA_MCA_FUNCTION_PORT, uint8_t(kMcaSetAddress | channel));
        out8(VE_DMA_MCA_EXECUTE_PORT, uint8_t(address));
        out8(VE_DMA_MCA_EXECUTE_PORT, uint8_t(address >> 8));
        out8(VE_DMA_MCA_EXECUTE_PORT, uint8_t(address >> 16));
        out8(VE_DMA_MCA_FUNCTION_PORT, uint8_t(kMcaSetCount | channel));
        out8(VE_DMA_MCA_EXECUTE_PORT, uint8_t(last));
        out8(VE_DMA_MCA_EXECUTE_PORT, uint8_t(last >> 8));
        uint8_t mode = kMcaModeTransfer;
        if (flags & VE_DMA_MEM_TO_DEVICE) mode |= kMcaModeMemToDevice;
        if (words) mode |= kMcaMode16Bit;
        out8(VE_DMA_MCA_FUNCTION_PORT, uint8_t(kMcaSetMode | channel));
        out8(VE_DMA_MCA_EXECUTE_PORT, mode);
    } else {
        // The mode byte numbers channels within their controller, so channel 5 is written as 1.
        uint8_t mode = uint8_t(channel & 3);
        mode |= (flags & VE_DMA_MEM_TO_DEVICE) ? k8237ReadFromMemory : k8237WriteToMemory;
        if (flags & VE_DMA_AUTO_INIT) mode |= k8237AutoInit;
        // The address and count ports take two bytes in turn through one flip-flop. Clearing it
        // makes the next byte the low one, and each pair of writes leaves it ready for the next
        // pair.
        out8(ports[VE_DMA_PORT_CLEAR_FLIPFLOP], 0);
        out8(ports[VE_DMA_PORT_MODE], mode);
        out8(ports[VE_DMA_PORT_ADDRESS], uint8_t(offset));
        out8(ports[VE_DMA_PORT_ADDRESS], uint8_t(offset >> 8));
        out8(ports[VE_DMA_PORT_PAGE], page);
        out8(ports[VE_DMA_PORT_COUNT], uint8_t(last));
        out8(ports[VE_DMA_PORT_COUNT], uint8_t(last >> 8));
        printf("Page: %2.2x, Offset: %4.4x, Paddr: %x\n", page, offset, address);
    }
    // With this flag the channel stays masked until the caller runs VeEnableDma.
    if (flags & VE_DMA_LEAVE_MASKED) return 0;
    return VeEnableDma(flags, channel);
}

int VeEnableDma(uint32_t flags, int32_t channel) {
    if (!ValidChannel(channel)) return -1;
    if (flags & VE_DMA_MICRO_CHANNEL)
        out8(VE_DMA_MCA_FUNCTION_PORT, uint8_t(kMcaUnmask | channel));
    else
        out8(regtable[channel][VE_DMA_PORT_SINGLE_MASK], uint8_t(channel & 3));
    return 0;
}

int VeDisableDma(uint32_t flags, int32_t channel) {
    if (!ValidChannel(channel)) return -1;
    if (flags & VE_DMA_MICRO_CHANNEL)
        out8(VE_DMA_MCA_FUNCTION_PORT, uint8_t(kMcaMask | channel));
    else
        out8(regtable[channel][VE_DMA_PORT_SINGLE_MASK], uint8_t((channel & 3) | k8237MaskBit));
    return 0;
}

// The result is the raw count register, one less than the transfers left: after a set-up for 512
// it reads 511 until the first transfer. Valid results are 0 to 65535, so -1 is distinct.
int VeReadDma(uint32_t flags, int32_t channel) {
    if (!ValidChannel(channel)) return -1;
    unsigned low, high;
    if (flags & VE_DMA_MICRO_CHANNEL) {
        out8(VE_DMA_MCA_FUNCTION_PORT, uint8_t(kMcaReadCount | channel));
        low = in8(VE_DMA_MCA_EXECUTE_PORT);
        high = in8(VE_DMA_MCA_EXECUTE_PORT);
    } else {
        // Without the clear, the first read could return the high byte and swap the two halves.
        out8(regtable[channel][VE_DMA_PORT_CLEAR_FLIPFLOP], 0);
        low = in8(regtable[channel][VE_DMA_PORT_COUNT]);
        high = in8(regtable[channel][VE_DMA_PORT_COUNT]);
    }
    return int(low + 256 * high);
}
