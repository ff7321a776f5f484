// The rig's stepper pulse-generator card on the port bus. Stands in for the
// ISA card whose three axes turn the thrusters: it decodes the register-select
// pair and the axes' command and data ports, and makes each started count of
// steps at its pulse rate, the steps made so far counted from the clock (never
// from how often the card is accessed). Hazards: a new start or a stop drops
// the steps not yet made, as the card does; an absent card (the fault hook)
// answers nothing.
#include "plat/stepper_model.h"

#include <mutex>
#include <new>

#include "plat/clock.h"
#include "plat/ports.h"

namespace {

struct Axis {
    int64_t position = 0;     // steps made up to start_ns
    uint32_t count = 0;       // steps of the present start
    uint64_t start_ns = 0;
    bool moving = false;
    bool forward = true;
    uint8_t last = 0;
    uint8_t selected = 0;     // axis register for the data ports
    uint32_t reg[4] = {};
    uint64_t starts = 0, stops = 0;
};

}  // namespace

struct PlatStepperCard {
    std::mutex lock;
    uint16_t base = 0;
    uint8_t select = 0;
    uint8_t regs[16] = {};
    uint64_t reg_writes[16] = {};
    unsigned faults = 0;
    Axis axis[PLAT_STEPPER_AXES];
};

namespace {

uint32_t StepsDone(const Axis* a, uint64_t now) {
    if (!a->moving || now <= a->start_ns) return 0;
    unsigned __int128 n = (unsigned __int128)(now - a->start_ns) * PLAT_STEPPER_PULSE_HZ / 1000000000u;
    return n >= a->count ? a->count : uint32_t(n);
}

// Folds the steps made up to now into the position.
void Settle(Axis* a, uint64_t now) {
    uint32_t done = StepsDone(a, now);
    a->position += a->forward ? int64_t(done) : -int64_t(done);
    a->count -= done;
    a->start_ns = now;
    if (a->count == 0) a->moving = false;
}

void Command(Axis* a, uint8_t cmd, uint64_t now) {
    Settle(a, now);
    a->last = cmd;
    if (cmd == 0x08) {
        a->moving = false;
        a->count = 0;
        a->stops++;
    } else if ((cmd & 0xF0) == 0x40) {
        a->forward = (cmd & 0x08) != 0;
    } else if ((cmd & 0xFC) == 0x80) {
        a->selected = cmd & 0x03;
    } else if (cmd == 0x11) {
        a->count = a->reg[0] & 0xFFFFFF;
        a->moving = a->count != 0;
        a->start_ns = now;
        a->starts++;
    }
}

// The axis and the port's place (0 command, 1 to 3 data) of an axis port.
Axis* AxisOf(PlatStepperCard* c, unsigned off, unsigned* place) {
    if (off < 4) return nullptr;
    *place = off % 4;
    unsigned n = off / 4 - 1;
    return n < PLAT_STEPPER_AXES ? &c->axis[n] : nullptr;
}

uint32_t PortRead(void* ctx, uint16_t port, int width) {
    auto* c = static_cast<PlatStepperCard*>(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    if (width != 1 || (c->faults & PLAT_STEPPER_FAULT_ABSENT)) return 0xFFFFFFFFu;
    unsigned place;
    Axis* a = AxisOf(c, unsigned(port - c->base), &place);
    if (!a || place != 0) return 0xFF;
    Settle(a, PlatNowNs());
    return a->moving ? 0x01 : 0x00;
}

void PortWrite(void* ctx, uint16_t port, int width, uint32_t value) {
    auto* c = static_cast<PlatStepperCard*>(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    if (width != 1 || (c->faults & PLAT_STEPPER_FAULT_ABSENT)) return;
    unsigned off = unsigned(port - c->base);
    uint8_t v = uint8_t(value);
    if (off == 0) {
        c->select = v & 0x0F;
        return;
    }
    if (off == 1) {
        c->regs[c->select] = v;
        c->reg_writes[c->select]++;
        return;
    }
    unsigned place;
    Axis* a = AxisOf(c, off, &place);
    if (!a) return;
    if (place == 0) {
        Command(a, v, PlatNowNs());
        return;
    }
    unsigned shift = 8 * (place - 1);
    a->reg[a->selected] = (a->reg[a->selected] & ~(0xFFu << shift)) | (uint32_t(v) << shift);
}

const PlatPortOps kStepperOps = {PortRead, PortWrite};

}  // namespace

PlatStepperCard* PlatStepperCreate(uint16_t base) {
    if (uint32_t(base) + PLAT_STEPPER_PORTS > 0x10000) return nullptr;
    PlatStepperCard* c = new (std::nothrow) PlatStepperCard;
    if (!c) return nullptr;
    c->base = base;
    if (PlatPortClaim(base, PLAT_STEPPER_PORTS, &kStepperOps, c, "stepper card") != 0) {
        delete c;
        return nullptr;
    }
    return c;
}

void PlatStepperDestroy(PlatStepperCard* card) {
    if (!card) return;
    PlatPortRelease(card->base, PLAT_STEPPER_PORTS, card);
    delete card;
}

int PlatStepperGetAxis(PlatStepperCard* card, int axis, PlatStepperAxisState* s) {
    if (axis < 0 || axis >= PLAT_STEPPER_AXES) return -1;
    std::lock_guard<std::mutex> g(card->lock);
    Axis* a = &card->axis[axis];
    Settle(a, PlatNowNs());
    s->position = a->position;
    s->remaining = a->count;
    s->moving = a->moving;
    s->forward = a->forward;
    s->lastCommand = a->last;
    for (int i = 0; i < 4; i++) s->reg[i] = a->reg[i];
    s->starts = a->starts;
    s->stops = a->stops;
    return 0;
}

uint8_t PlatStepperRegister(PlatStepperCard* card, int r, uint64_t* writes) {
    std::lock_guard<std::mutex> g(card->lock);
    if (r < 0 || r > 15) {
        if (writes) *writes = 0;
        return 0;
    }
    if (writes) *writes = card->reg_writes[r];
    return card->regs[r];
}

void PlatStepperSetFaults(PlatStepperCard* card, unsigned faults) {
    std::lock_guard<std::mutex> g(card->lock);
    card->faults = faults;
}
