// The PC/AT's ISA DMA: two 8237 controllers (channels 0-3 at ports 0x00-0x0F,
// channels 4-7 at 0xC0-0xDF) and the page registers at 0x81-0x8F.
//
// Stands in for the real chips on the port bus. Each controller keeps what the
// datasheet gives it: base and current address and count per channel (16-bit
// registers written and read through the byte-pointer flip-flop, low byte
// first), the mode registers, the mask bits, the request bits, the command
// register and the terminal-count bits of the status register (cleared when
// the status is read). Controller 2 decodes only A1-A4, so each of its
// registers answers at an even port and the odd port above it. A master clear
// masks all four channels and resets command, status, request, temporary
// register and flip-flop, as the chip does; address, count and mode registers
// keep their contents.
//
// No bus cycles run by themselves: a test plays the device side with
// PlatDma8237Transfer, which performs the whole programmed transfer at once
// (count + 1 units through the page/address pair, incrementing or
// decrementing, the 16-bit address wrapping inside its page as on the AT,
// where the page register does not count), sets the channel's TC bit and then
// reloads the channel (auto-initialise) or masks it (the chip sets the mask bit
// at end of process when auto-initialise is off). The memory side must be DMA
// arena memory (PlatDmaPhysToVirt). The cascade of controller 1 through
// channel 4 is not modelled: every channel transfers on its own.
//
// Hazards: one lock guards the whole model; port calls come from any thread
// that has I/O privilege, and PlatDma8237Transfer copies memory under the
// lock (it never calls back into the port bus).
#include <cstring>
#include <mutex>

#include "internal.h"
#include "plat/devices.h"
#include "plat/mem.h"
#include "plat/ports.h"

namespace {

// Register numbers inside one controller (controller 1: the port itself;
// controller 2: (port - 0xC0) >> 1).
enum : unsigned {
    kRegStatusCommand = 8,  // read status / write command
    kRegRequest = 9,
    kRegSingleMask = 10,
    kRegMode = 11,
    kRegClearFlipFlop = 12,
    kRegMasterClear = 13,  // write master clear / read temporary register
    kRegClearMask = 14,
    kRegAllMask = 15,  // write all mask bits / read them back (as later chipsets do)
};

// Mode register fields.
enum : uint8_t {
    kModeTypeMask = 0x0C,
    kModeVerify = 0x00,
    kModeWriteToMemory = 0x04,
    kModeReadFromMemory = 0x08,
    kModeIllegal = 0x0C,
    kModeAutoInit = 0x10,
    kModeDecrement = 0x20,
    kModeSelectMask = 0xC0,
    kModeCascade = 0xC0,
};
constexpr uint8_t kCommandDisable = 0x04;

struct Channel {
    uint16_t base_address;
    uint16_t base_count;
    uint16_t current_address;
    uint16_t current_count;
    uint8_t mode;
};

struct Controller {
    Channel ch[4];
    uint8_t command;
    uint8_t tc;       // terminal count reached, bits 0-3
    uint8_t request;  // software requests, bits 0-3
    uint8_t mask;     // bits 0-3, 1 = masked
    uint8_t temporary;
    bool high_byte;   // byte-pointer flip-flop: next access is the high byte
};

struct Dma8237 {
    std::mutex lock;
    Controller ctl[2];
    uint8_t page[16];  // page registers 0x80-0x8F, by low nibble of the port
};

Dma8237 gDma;

// Page register port of each channel (low nibble of 0x8n).
constexpr uint8_t kPagePort[8] = {0x7, 0x3, 0x1, 0x2, 0xF, 0xB, 0x9, 0xA};

void PowerOn(Dma8237* d) {
    memset(d->ctl, 0, sizeof d->ctl);
    memset(d->page, 0, sizeof d->page);
    for (auto& c : d->ctl) c.mask = 0x0F;
}

// Which controller and register a port of ours is; false for a port of neither.
bool Decode(uint16_t port, int* controller, unsigned* reg) {
    if (port <= 0x0F) {
        *controller = 0;
        *reg = port;
        return true;
    }
    if (port >= 0xC0 && port <= 0xDF) {
        *controller = 1;
        *reg = unsigned(port - 0xC0) >> 1;
        return true;
    }
    return false;
}

void WriteHalf(Controller* c, uint16_t* base, uint16_t* current, uint8_t v) {
    if (c->high_byte) {
        *base = uint16_t((*base & 0x00FF) | (v << 8));
        *current = uint16_t((*current & 0x00FF) | (v << 8));
    } else {
        *base = uint16_t((*base & 0xFF00) | v);
        *current = uint16_t((*current & 0xFF00) | v);
    }
    c->high_byte = !c->high_byte;
}

uint8_t ReadHalf(Controller* c, uint16_t current) {
    uint8_t v = c->high_byte ? uint8_t(current >> 8) : uint8_t(current);
    c->high_byte = !c->high_byte;
    return v;
}

void MasterClear(Controller* c) {
    c->command = 0;
    c->tc = 0;
    c->request = 0;
    c->temporary = 0;
    c->high_byte = false;
    c->mask = 0x0F;
}

// One byte written to a port of ours; the caller holds the lock.
void WriteByte(Dma8237* d, uint16_t port, uint8_t v) {
    if (port >= 0x80 && port <= 0x8F) {
        d->page[port & 0x0F] = v;
        return;
    }
    int n;
    unsigned reg;
    if (!Decode(port, &n, &reg)) return;
    Controller* c = &d->ctl[n];
    if (reg < 8) {
        Channel* ch = &c->ch[reg >> 1];
        if (reg & 1)
            WriteHalf(c, &ch->base_count, &ch->current_count, v);
        else
            WriteHalf(c, &ch->base_address, &ch->current_address, v);
        return;
    }
    uint8_t bit = uint8_t(1u << (v & 3));
    switch (reg) {
        case kRegStatusCommand: c->command = v; break;
        case kRegRequest: c->request = (v & 4) ? (c->request | bit) : (c->request & ~bit); break;
        case kRegSingleMask: c->mask = (v & 4) ? (c->mask | bit) : (c->mask & ~bit); break;
        case kRegMode: c->ch[v & 3].mode = v; break;
        case kRegClearFlipFlop: c->high_byte = false; break;
        case kRegMasterClear: MasterClear(c); break;
        case kRegClearMask: c->mask = 0; break;
        case kRegAllMask: c->mask = v & 0x0F; break;
        default: break;
    }
}

// One byte read from a port of ours; the caller holds the lock. Write-only
// registers read as a floating bus.
uint8_t ReadByte(Dma8237* d, uint16_t port) {
    if (port >= 0x80 && port <= 0x8F) return d->page[port & 0x0F];
    int n;
    unsigned reg;
    if (!Decode(port, &n, &reg)) return 0xFF;
    Controller* c = &d->ctl[n];
    if (reg < 8) {
        Channel* ch = &c->ch[reg >> 1];
        return ReadHalf(c, (reg & 1) ? ch->current_count : ch->current_address);
    }
    switch (reg) {
        case kRegStatusCommand: {
            uint8_t v = uint8_t((c->tc & 0x0F) | ((c->request & 0x0F) << 4));
            c->tc = 0;
            return v;
        }
        case kRegMasterClear: return c->temporary;
        case kRegAllMask: return uint8_t(0xF0 | c->mask);
        default: return 0xFF;
    }
}

bool Ours(uint32_t port) {
    return port <= 0x0F || (port >= 0xC0 && port <= 0xDF) || (port >= 0x81 && port <= 0x8F);
}

// Wider accesses reach the 8-bit chips as consecutive byte cycles, low byte first.
uint32_t DmaRead(void* ctx, uint16_t port, int width) {
    Dma8237* d = static_cast<Dma8237*>(ctx);
    std::lock_guard<std::mutex> g(d->lock);
    uint32_t v = 0;
    for (int i = 0; i < width; i++) {
        uint32_t p = uint32_t(port) + uint32_t(i);
        uint32_t b = Ours(p) ? ReadByte(d, uint16_t(p)) : 0xFFu;
        v |= b << (8 * i);
    }
    return v;
}

void DmaWrite(void* ctx, uint16_t port, int width, uint32_t value) {
    Dma8237* d = static_cast<Dma8237*>(ctx);
    std::lock_guard<std::mutex> g(d->lock);
    for (int i = 0; i < width; i++) {
        uint32_t p = uint32_t(port) + uint32_t(i);
        if (Ours(p)) WriteByte(d, uint16_t(p), uint8_t(value >> (8 * i)));
    }
}

const PlatPortOps kDmaOps = {DmaRead, DmaWrite};

// Physical address of the unit at 16-bit address a on a channel.
uint32_t Physical(const Dma8237* d, int channel, uint16_t a) {
    uint8_t page = d->page[kPagePort[channel]];
    if (channel >= 4) return (uint32_t(page & 0xFE) << 16) | (uint32_t(a) << 1);
    return (uint32_t(page) << 16) | a;
}

// A stretch of the transfer in which the 16-bit address does not wrap: its
// units sit at consecutive addresses, met in ascending order (or descending
// when the channel decrements).
struct Run {
    uint32_t units;
    uint8_t* memory;  // lowest byte of the run's memory
};

}  // namespace

void PlatDma8237Install(void) {
    PowerOn(&gDma);
    PlatPortClaim(0x00, 0x10, &kDmaOps, &gDma, "8237 DMA 1");
    PlatPortClaim(0xC0, 0x20, &kDmaOps, &gDma, "8237 DMA 2");
    PlatPortClaim(0x81, 0x0F, &kDmaOps, &gDma, "DMA page registers");
}

void PlatDma8237State(int channel, PlatDmaChannelState* out) {
    PlatEnsureInit();
    if (channel < 0 || channel > 7) {
        *out = PlatDmaChannelState{0, 0, 0, 0, 0, 1};
        return;
    }
    std::lock_guard<std::mutex> g(gDma.lock);
    const Controller& c = gDma.ctl[channel >> 2];
    const Channel& ch = c.ch[channel & 3];
    out->page = gDma.page[kPagePort[channel]];
    out->address = ch.base_address;
    out->count = ch.base_count;
    out->current_count = ch.current_count;
    out->mode = ch.mode;
    out->masked = uint8_t((c.mask >> (channel & 3)) & 1);
}

long PlatDma8237Transfer(int channel, void* device_buffer, size_t device_bytes) {
    PlatEnsureInit();
    if (channel < 0 || channel > 7) return -1;
    std::lock_guard<std::mutex> g(gDma.lock);
    Controller* c = &gDma.ctl[channel >> 2];
    const unsigned k = unsigned(channel) & 3;
    Channel* ch = &c->ch[k];
    const uint8_t type = ch->mode & kModeTypeMask;
    if ((c->mask >> k) & 1) return -1;
    if (c->command & kCommandDisable) return -1;
    if (type == kModeIllegal || (ch->mode & kModeSelectMask) == kModeCascade) return -1;

    const size_t unit = channel >= 4 ? 2 : 1;
    const uint32_t units = uint32_t(ch->current_count) + 1;
    const bool down = ch->mode & kModeDecrement;
    uint8_t* dev = static_cast<uint8_t*>(device_buffer);
    if (type != kModeVerify && (!dev || device_bytes < units * unit)) return -1;

    // Cut the transfer where the 16-bit address wraps (at most twice for
    // 65536 units) and check every stretch is DMA memory before moving any.
    Run runs[3];
    int nruns = 0;
    uint16_t a = ch->current_address;
    for (uint32_t left = units; left > 0;) {
        uint32_t room = down ? uint32_t(a) + 1 : 0x10000u - a;
        uint32_t n = left < room ? left : room;
        uint16_t low = down ? uint16_t(a - (n - 1)) : a;
        uint8_t* mem = static_cast<uint8_t*>(PlatDmaPhysToVirt(Physical(&gDma, channel, low), n * unit));
        if (!mem) return -1;
        runs[nruns++] = Run{n, mem};
        a = down ? uint16_t(a - n) : uint16_t(a + n);
        left -= n;
    }

    if (type != kModeVerify) {
        size_t done = 0;  // units of the device buffer handled so far
        for (int r = 0; r < nruns; r++) {
            for (uint32_t i = 0; i < runs[r].units; i++, done++) {
                size_t at = down ? size_t(runs[r].units - 1 - i) : size_t(i);
                uint8_t* m = runs[r].memory + at * unit;
                uint8_t* v = dev + done * unit;
                if (type == kModeWriteToMemory)
                    memcpy(m, v, unit);
                else
                    memcpy(v, m, unit);
            }
        }
    }

    // End of process: TC, request dropped, then reload or mask.
    c->tc |= uint8_t(1u << k);
    c->request &= uint8_t(~(1u << k));
    if (ch->mode & kModeAutoInit) {
        ch->current_address = ch->base_address;
        ch->current_count = ch->base_count;
    } else {
        ch->current_address = a;
        ch->current_count = 0xFFFF;
        c->mask |= uint8_t(1u << k);
    }
    return long(units);
}

void PlatDma8237Reset(void) {
    PlatEnsureInit();
    std::lock_guard<std::mutex> g(gDma.lock);
    PowerOn(&gDma);
}
