// The 4I27 motor card on the port bus. Stands in for the ISA card that
// carries two LM629 chips and their H-bridges: it decodes its 16 ports, keeps
// the H-bridge and control registers and passes the chip ports to the chip
// models, switching each motor's drive with its H-bridge bit. Hazards: the
// card's lock is held while a chip is called (card, then chip); an absent
// card (the fault hook) answers nothing, as an empty slot on the bus.
#include "plat/card4i27_model.h"

#include <mutex>
#include <new>

#include "plat/ports.h"

struct Plat4I27 {
    std::mutex lock;
    uint16_t base = 0;
    uint8_t hbridge = 0x03;
    uint8_t control = 0;
    uint64_t control_writes = 0;
    unsigned faults = 0;
    PlatLm629* chip[2] = {};
};

namespace {

// The chip and whether the port is its data port, for base + 4/5 and + 8/9.
PlatLm629* ChipOf(Plat4I27* c, unsigned off, bool* data) {
    *data = (off & 1) != 0;
    if (off == 4 || off == 5) return c->chip[0];
    if (off == 8 || off == 9) return c->chip[1];
    return nullptr;
}

void ApplyDrives(Plat4I27* c) {
    for (int a = 0; a < 2; a++) PlatLm629SetDrive(c->chip[a], !(c->hbridge & (1u << a)));
}

uint32_t PortRead(void* ctx, uint16_t port, int width) {
    auto* c = static_cast<Plat4I27*>(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    if (width != 1 || (c->faults & PLAT_4I27_FAULT_ABSENT)) return 0xFFFFFFFFu;
    unsigned off = unsigned(port - c->base);
    if (off == 0) return c->hbridge;
    bool data;
    PlatLm629* chip = ChipOf(c, off, &data);
    if (!chip) return 0xFF;
    return data ? PlatLm629ReadData(chip) : PlatLm629ReadStatus(chip);
}

void PortWrite(void* ctx, uint16_t port, int width, uint32_t value) {
    auto* c = static_cast<Plat4I27*>(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    if (width != 1 || (c->faults & PLAT_4I27_FAULT_ABSENT)) return;
    unsigned off = unsigned(port - c->base);
    uint8_t v = uint8_t(value);
    if (off == 0) {
        c->hbridge = v;
        ApplyDrives(c);
        return;
    }
    if (off == 3) {
        c->control = v;
        c->control_writes++;
        return;
    }
    bool data;
    PlatLm629* chip = ChipOf(c, off, &data);
    if (!chip) return;
    if (data) PlatLm629WriteData(chip, v);
    else PlatLm629WriteCommand(chip, v);
}

const PlatPortOps k4I27Ops = {PortRead, PortWrite};

}  // namespace

Plat4I27* Plat4I27Create(uint16_t base) {
    if (uint32_t(base) + PLAT_4I27_PORTS > 0x10000) return nullptr;
    Plat4I27* c = new (std::nothrow) Plat4I27;
    if (!c) return nullptr;
    c->base = base;
    c->chip[0] = PlatLm629Create();
    c->chip[1] = PlatLm629Create();
    if (!c->chip[0] || !c->chip[1] || PlatPortClaim(base, PLAT_4I27_PORTS, &k4I27Ops, c, "4I27") != 0) {
        PlatLm629Destroy(c->chip[1]);
        PlatLm629Destroy(c->chip[0]);
        delete c;
        return nullptr;
    }
    ApplyDrives(c);
    return c;
}

void Plat4I27Destroy(Plat4I27* card) {
    if (!card) return;
    PlatPortRelease(card->base, PLAT_4I27_PORTS, card);
    PlatLm629Destroy(card->chip[1]);
    PlatLm629Destroy(card->chip[0]);
    delete card;
}

PlatLm629* Plat4I27Chip(Plat4I27* card, int axis) { return (axis == 0 || axis == 1) ? card->chip[axis] : nullptr; }

uint8_t Plat4I27HBridge(Plat4I27* card) {
    std::lock_guard<std::mutex> g(card->lock);
    return card->hbridge;
}

uint8_t Plat4I27Control(Plat4I27* card) {
    std::lock_guard<std::mutex> g(card->lock);
    return card->control;
}

uint64_t Plat4I27ControlWrites(Plat4I27* card) {
    std::lock_guard<std::mutex> g(card->lock);
    return card->control_writes;
}

void Plat4I27SetFaults(Plat4I27* card, unsigned faults) {
    std::lock_guard<std::mutex> g(card->lock);
    card->faults = faults;
}
