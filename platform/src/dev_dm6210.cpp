// The RTD DM6210 analog input board on the port bus. Stands in for the ISA
// board that the rig's analog input block scans: a converter whose start
// latches the selected channel and whose status bit 0 stays clear for the
// conversion time (counted from the clock, never from how often the status
// is read), the sample in the top 12 bits of the data word, the board id,
// the interrupt and strobe registers, the 8254 counters and the digital
// ports. Hazards: a voltage source runs under the board's lock and must not
// touch the bus; an absent board (the fault hook) answers as an empty slot.
#include "plat/dm6210_model.h"

#include <cmath>
#include <mutex>
#include <new>

#include "plat/clock.h"
#include "plat/ports.h"

namespace {

// Nothing ticks in the background. The count is worked out from load_ns and the divisor whenever
// it is read or latched.
struct Counter {
    uint16_t divisor = 0;
    uint8_t mode = 0;
    uint8_t access = 3;      // 1 low byte, 2 high byte, 3 low then high
    bool loaded = false;
    bool writeHigh = false;  // the next written byte is the high byte
    bool readHigh = false;
    bool latched = false;
    uint16_t latch = 0;
    uint64_t load_ns = 0;
};

struct Channel {
    uint16_t raw = 0;
    PlatDm6210Source source = nullptr;
    void* ctx = nullptr;
};

}  // namespace

// The lock guards the fields that change after creation; base is set before the ports are claimed
// and then stays fixed.
struct PlatDm6210 {
    std::mutex lock;
    uint16_t base = 0;
    unsigned faults = 0;
    PlatDm6210Range range = PLAT_DM6210_BIPOLAR_5;
    Channel channel[PLAT_DM6210_CHANNELS];
    uint8_t selected = 0;
    bool converting = false;
    uint64_t done_ns = 0;
    uint8_t lastChannel = 0;
    // Held right-aligned as a 12-bit code and shifted left by four on reading, so 0x800 appears on
    // the bus as 0x8000.
    uint16_t sample = 0;
    uint16_t pending = 0;  // the sample of the conversion under way
    uint64_t conversions = 0;
    uint8_t irqRegister = 0, irqFlag = 0, strobeSelect = 0, dioControl = 0;
    uint8_t dioOut[2] = {};
    uint8_t dioIn[2] = {0xFF, 0xFF};
    uint64_t interruptClears = 0;
    Counter counter[3];
};

namespace {

// Ends the conversion under way when its time has come.
void Settle(PlatDm6210* b, uint64_t now) {
    // Completion is lazy: callers hold the lock and call this before looking at the state. A stuck
    // conversion stays pending even past done_ns, and finishes at the first call after that fault
    // bit is cleared.
    if (!b->converting || (b->faults & PLAT_DM6210_FAULT_STUCK) || now < b->done_ns) return;
    b->converting = false;
    b->sample = b->pending;
    // The flag depends on the register as it stands at completion, not at the start, and stays set
    // until offset 6 is written.
    if (b->irqRegister & 0x07) b->irqFlag = 1;
}

uint16_t ChannelCode(PlatDm6210* b, unsigned ch) {
    Channel& c = b->channel[ch & 0x0F];
    // A source wins over the raw code. It runs with the non-recursive lock held, so calling a
    // function that locks the same board would deadlock.
    if (c.source) return PlatDm6210Code(b->range, c.source(c.ctx, int(ch & 0x0F)));
    return c.raw;
}

void StartConversion(PlatDm6210* b, uint64_t now) {
    b->lastChannel = b->selected;
    // The input is taken at the start, so later changes do not affect this conversion, and the
    // previous sample stays readable until Settle replaces it. Starting again while busy replaces
    // pending and restarts the time.
    b->pending = ChannelCode(b, b->selected);
    b->converting = true;
    b->done_ns = now + PLAT_DM6210_CONVERSION_NS;
    b->conversions++;
}

uint16_t CounterValue(const Counter& c, uint64_t now) {
    if (!c.loaded) return 0;
    const uint64_t d = c.divisor == 0 ? 65536 : c.divisor;
    // The product of nanoseconds and clock rate can outgrow 64 bits on a long run, hence the
    // 128-bit step before dividing.
    const uint64_t ticks =
        uint64_t((unsigned __int128)(now - c.load_ns) * PLAT_DM6210_CLOCK_HZ / 1000000000u);
    // Periodic modes reload: divisor 1000 after 2500 ticks gives 1000 - 500 = 500, and exactly
    // 2000 ticks gives 1000, not 0. Other modes run on through zero, so the same 2500 ticks give
    // 64036.
    if (c.mode == 2 || c.mode == 3) return uint16_t(d - ticks % d);
    return uint16_t(d - ticks);
}

void ControlWrite(PlatDm6210* b, uint8_t v, uint64_t now) {
    const unsigned n = v >> 6;
    if (n > 2) return;  // read-back command: not modelled
    Counter& c = b->counter[n];
    // A latch command freezes the count and must leave access, mode and divisor alone; 0x40
    // latches counter 1.
    if ((v & 0x30) == 0) {
        c.latch = CounterValue(c, now);
        c.latched = true;
        c.readHigh = false;
        return;
    }
    // For example, 0x34 selects counter 0, low then high byte, mode 2. The counter then reads 0
    // until a full divisor has been written.
    c.access = uint8_t((v >> 4) & 0x03);
    c.mode = uint8_t((v >> 1) & 0x07);
    c.loaded = false;
    c.writeHigh = c.access == 2;
    c.readHigh = c.access == 2;
    c.latched = false;
}

void CounterWrite(Counter& c, uint8_t v, uint64_t now) {
    if (!c.writeHigh) {
        c.divisor = uint16_t((c.divisor & 0xFF00) | v);
        // The first of two bytes does not start the count. Writing 0xE8 then 0x03 loads 0x03E8, or
        // 1000, and timing starts at the second byte.
        if (c.access == 3) {
            c.writeHigh = true;
            return;
        }
    } else {
        c.divisor = uint16_t((c.divisor & 0x00FF) | uint16_t(v) << 8);
        if (c.access == 3) c.writeHigh = false;
    }
    c.loaded = true;
    c.load_ns = now;
}

uint8_t CounterRead(Counter& c, uint64_t now) {
    const uint16_t value = c.latched ? c.latch : CounterValue(c, now);
    const bool high = c.readHigh;
    if (c.access == 3) {
        c.readHigh = !c.readHigh;
        // The latch is held until the high byte is read, so both halves come from the same
        // instant.
        if (high) c.latched = false;
    } else {
        c.latched = false;
    }
    return high ? uint8_t(value >> 8) : uint8_t(value);
}

uint8_t Read8(PlatDm6210* b, unsigned off, uint64_t now) {
    const uint16_t word = uint16_t(b->sample << 4);
    switch (off) {
    case 0: return uint8_t(word);
    case 1: return uint8_t(word >> 8);
    case 2: return uint8_t(PLAT_DM6210_BOARD_ID);
    case 3: return uint8_t(PLAT_DM6210_BOARD_ID >> 8);
    case 6: return uint8_t((b->converting ? 0x00 : 0x01) | (b->irqFlag ? 0x02 : 0x00));
    case 8: case 9: case 10: return CounterRead(b->counter[off - 8], now);
    case 12: case 13: {
        const unsigned p = off - 12;
        // Direction is bit 0 for the first port and bit 2 for the second; an output port reads
        // back its own latch.
        const bool output = (b->dioControl & (p == 0 ? 0x01 : 0x04)) != 0;
        return output ? b->dioOut[p] : b->dioIn[p];
    }
    case 15: return b->dioControl;
    default: return 0xFF;
    }
}

void Write8(PlatDm6210* b, unsigned off, uint8_t v, uint64_t now) {
    switch (off) {
    // The written value is ignored; the write itself is the start.
    case 0: StartConversion(b, now); break;
    case 4: b->selected = v; break;
    case 5: b->irqRegister = v; break;
    case 6:
        b->irqFlag = 0;
        b->interruptClears++;
        break;
    case 8: case 9: case 10: CounterWrite(b->counter[off - 8], v, now); break;
    case 11: ControlWrite(b, v, now); break;
    case 12: case 13: b->dioOut[off - 12] = v; break;
    case 14: b->strobeSelect = v; break;
    case 15: b->dioControl = v; break;
    default: break;
    }
}

uint32_t PortRead(void* ctx, uint16_t port, int width) {
    auto* b = static_cast<PlatDm6210*>(ctx);
    std::lock_guard<std::mutex> g(b->lock);
    if (b->faults & PLAT_DM6210_FAULT_ABSENT) return 0xFFFFFFFFu;
    const uint64_t now = PlatNowNs();
    // Settling first lets every byte of this access see the same finished or unfinished
    // conversion.
    Settle(b, now);
    const unsigned off = unsigned(port - b->base);
    if (width == 1) return Read8(b, off, now);
    if (width == 2 && off == 0) return uint16_t(b->sample << 4);
    uint32_t v = 0;
    for (int i = 0; i < width; i++)
        v |= uint32_t(off + i < PLAT_DM6210_PORTS ? Read8(b, off + i, now) : 0xFF) << (8 * i);
    return v;
}

void PortWrite(void* ctx, uint16_t port, int width, uint32_t value) {
    auto* b = static_cast<PlatDm6210*>(ctx);
    std::lock_guard<std::mutex> g(b->lock);
    if (b->faults & PLAT_DM6210_FAULT_ABSENT) return;
    const uint64_t now = PlatNowNs();
    Settle(b, now);
    const unsigned off = unsigned(port - b->base);
    if (width == 2 && off == 0) {
        Write8(b, 0, uint8_t(value), now);
        return;
    }
    // Bytes go out in ascending order, so a four-byte write at offset 4 sets the channel, then the
    // interrupt register, then clears the flag; offset 7 ignores its byte.
    for (int i = 0; i < width; i++)
        if (off + i < PLAT_DM6210_PORTS) Write8(b, off + i, uint8_t(value >> (8 * i)), now);
}

const PlatPortOps kDm6210Ops = {PortRead, PortWrite};

}  // namespace

PlatDm6210* PlatDm6210Create(uint16_t base) {
    // Widened to 32 bits so that a base near the top of the port space cannot wrap past the check.
    if (uint32_t(base) + PLAT_DM6210_PORTS > 0x10000) return nullptr;
    PlatDm6210* b = new (std::nothrow) PlatDm6210;
    if (!b) return nullptr;
    // Must precede the claim, because the port handlers subtract base to find the register.
    b->base = base;
    if (PlatPortClaim(base, PLAT_DM6210_PORTS, &kDm6210Ops, b, "DM6210") != 0) {
        delete b;
        return nullptr;
    }
    return b;
}

void PlatDm6210Destroy(PlatDm6210* board) {
    if (!board) return;
    // The ports are released before the memory goes, since the handlers receive this pointer as
    // their context.
    PlatPortRelease(board->base, PLAT_DM6210_PORTS, board);
    delete board;
}

void PlatDm6210SetRange(PlatDm6210* board, PlatDm6210Range range) {
    std::lock_guard<std::mutex> g(board->lock);
    board->range = range;
}

// At 2.5 volts the codes are 2560 for bipolar 10, 1024 for unipolar 10 and 3072 for the default
// range. Results are clamped to 0 through 4095 before rounding.
uint16_t PlatDm6210Code(PlatDm6210Range range, double volts) {
    double r;
    switch (range) {
    case PLAT_DM6210_BIPOLAR_10: r = 2048.0 + volts * 204.8; break;
    case PLAT_DM6210_UNIPOLAR_10: r = volts * 409.6; break;
    default: r = 2048.0 + volts * 409.6; break;
    }
    if (!(r > 0.0)) return 0;  // also NaN
    if (r >= 4095.0) return 4095;
    return uint16_t(std::lround(r));
}

void PlatDm6210SetRaw(PlatDm6210* board, int channel, uint16_t code) {
    if (channel < 0 || channel >= PLAT_DM6210_CHANNELS) return;
    std::lock_guard<std::mutex> g(board->lock);
    board->channel[channel].raw = code > 4095 ? 4095 : code;
    // Without this an earlier source would keep overriding the new code.
    board->channel[channel].source = nullptr;
}

void PlatDm6210SetSource(PlatDm6210* board, int channel, PlatDm6210Source source, void* ctx) {
    if (channel < 0 || channel >= PLAT_DM6210_CHANNELS) return;
    std::lock_guard<std::mutex> g(board->lock);
    // A null source returns the channel to its stored raw code. The context must stay valid while
    // the source is set, as each start on the channel uses it.
    board->channel[channel].source = source;
    board->channel[channel].ctx = ctx;
}

void PlatDm6210SetDigitalInput(PlatDm6210* board, int port, uint8_t value) {
    if (port < 0 || port > 1) return;
    std::lock_guard<std::mutex> g(board->lock);
    board->dioIn[port] = value;
}

void PlatDm6210GetState(PlatDm6210* b, PlatDm6210State* s) {
    std::lock_guard<std::mutex> g(b->lock);
    // Taking a snapshot can itself finish a due conversion and raise the interrupt flag.
    Settle(b, PlatNowNs());
    s->channel = b->selected;
    s->converting = b->converting;
    s->lastChannel = b->lastChannel;
    s->lastSample = b->sample;
    s->conversions = b->conversions;
    s->irqRegister = b->irqRegister;
    s->irqFlag = b->irqFlag;
    s->strobeSelect = b->strobeSelect;
    s->dioControl = b->dioControl;
    s->dioOut[0] = b->dioOut[0];
    s->dioOut[1] = b->dioOut[1];
    for (int i = 0; i < 3; i++) {
        s->divisor[i] = b->counter[i].divisor;
        s->counterMode[i] = b->counter[i].mode;
    }
    s->interruptClears = b->interruptClears;
}

void PlatDm6210SetFaults(PlatDm6210* board, unsigned faults) {
    std::lock_guard<std::mutex> g(board->lock);
    board->faults = faults;
}
