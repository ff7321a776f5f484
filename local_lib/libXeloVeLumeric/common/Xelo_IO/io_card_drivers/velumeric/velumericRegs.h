// Register offsets and bits of a Lumeric PCI link board, as the driver uses
// them. Port registers lie at port x VELUMERIC_PORT_STRIDE + offset.
#pragma once
#include <cstdint>

enum : uint32_t {
    VELUMERIC_PORT_STRIDE = 0x2000,
    VELUMERIC_REG_DATA = 0x0000,      // 1024-word data window
    VELUMERIC_REG_COUNT = 0x1000,     // headAndCount count word
    VELUMERIC_REG_HEADER = 0x1004,    // headAndCount header word (writing it sends)
    VELUMERIC_REG_HP = 0x1008,        // high-priority word
    VELUMERIC_REG_CONTROL = 0x100C,   // bit 0 FIFO reset, bit 1 loopback, bit 3 unique-id reset
    VELUMERIC_REG_MONITOR = 0x1010,   // low byte 0xFF: link up
    VELUMERIC_REG_MONITOR2 = 0x1014,
    VELUMERIC_REG_STATUS1 = 0x1018,   // bits 20-23 packets waiting, 28-31 high-priority waiting
    VELUMERIC_REG_STATUS2 = 0x101C,   // bit 3 down, 4-9 overflow flags, 10-13 far id arrived
    VELUMERIC_REG_HOSTPAIR = 0x102C,  // far end's 64-bit id (low word, high word at + 4)
    VELUMERIC_REG_CONFIG = 0x1040,
    VELUMERIC_REG_INTSTATUS = 0x1044,
    VELUMERIC_REG_1048 = 0x1048,
    VELUMERIC_REG_INTMASK = 0x104C,   // set/clear: bit 31 set enables bits 0-30, clear disables
    VELUMERIC_REG_TBPERIOD = 0x1050,
    VELUMERIC_REG_1054 = 0x1054,
    VELUMERIC_REG_TBCONTROL = 0x1058,
    VELUMERIC_REG_BOARDINDEX = 0x20000,
    VELUMERIC_REG_DMAADDR = 0x20120,
    VELUMERIC_REG_DMASIZE = 0x20124,
    VELUMERIC_REG_DMAPOS = 0x20128,
    VELUMERIC_REG_DMACONTROL = 0x2013C,
    VELUMERIC_REG_MARKER = 0x23124,
};

enum : uint32_t {
    VELUMERIC_CTL_FIFO_RESET = 1u << 0,
    VELUMERIC_CTL_LOOPBACK = 1u << 1,
    VELUMERIC_CTL_RTUID_RESET = 1u << 3,
    VELUMERIC_STATUS_CLEAR_ALL = 1020,      // error and overflow flags
    VELUMERIC_STATUS_CLEAR_OVERFLOW = 1008, // overflow flags
    VELUMERIC_DMA_ENABLE = 1u << 16,
    VELUMERIC_INT_TIMEBASE = 1u << 7,
    VELUMERIC_INT_DMA = 1u << 15,
    VELUMERIC_INT_ALL_OFF = 0x7FFFFFFFu,
    VELUMERIC_INT_DMA_ON = 0x80008000u,
    VELUMERIC_HEADER_ERRORS = 0xC0000000u,  // bits 30 and 31 of a received header
    VELUMERIC_COUNT_READY = 0x80000000u,
};
