// The KVT timer cards. Stands in for the ISA and PCI cards that carry one to
// four Am9513 chips: the chips are the chip model's (dev_am9513.cpp) on the
// card's ports, and the card adds what lies around them: its PCI function,
// the interrupt status and control ports, the interrupt from chip 1's
// counter 5 and the wire from counter 1's OUT to counter 2's GATE. A thread
// per card sleeps on the platform clock towards counter 5's next terminal
// count and brings the chip up to the clock there, so the interrupt comes at
// its time however seldom the driver touches the chip; it wakes at least
// every kSliceNs to see a reprogrammed chip. Hazards: the chip callbacks run
// in whichever thread made the update (a port access, the card's thread);
// they take only the card's lock and raise the line, never a chip's ports.
#include "plat/kvt_model.h"

#include <atomic>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <time.h>

#include "internal.h"
#include "plat/clock.h"
#include "plat/irq.h"
#include "plat/pci.h"
#include "plat/ports.h"

namespace {

constexpr uint64_t kSliceNs = 2000000;  // the longest sleep before the thread looks again
constexpr unsigned kNoDevfunc = ~0u;

}  // namespace

struct PlatKvtCard {
    std::mutex lock;
    int bus = PLAT_KVT_ISA;
    int type = 1;
    int chips = 1;
    uint16_t base = 0;
    uint8_t irq = 0;
    PlatAm9513* chip[4] = {};
    bool pending = false;
    uint8_t control = 0;  // B + 9
    unsigned faults = 0;
    uint64_t tcs = 0;
    uint64_t raises = 0;
    unsigned devfunc = kNoDevfunc;
    bool portsClaimed = false;
    std::atomic<bool> stop{false};
    std::thread thread;
};

namespace {

int ChipsOf(int type) { return type == 1 ? 4 : type == 2 ? 2 : 1; }

uint16_t DeviceOf(int type) {
    return type == 1 ? PLAT_KVT_DEVICE_TYPE1 : type == 2 ? PLAT_KVT_DEVICE_TYPE2 : PLAT_KVT_DEVICE_TYPE3;
}

// Chip 1's terminal counts: counter 5's output makes the card's interrupt,
// at each terminal count in pulse mode (output control 1), at the rising
// edges in toggle mode (2, 5); an inactive output (0, 3, 4, 6, 7) makes none.
void OnTc(void* ctx, int counter, uint64_t count) {
    if (counter != 5 || count == 0) return;
    PlatKvtCard* c = static_cast<PlatKvtCard*>(ctx);
    PlatAm9513CounterState st{};
    PlatAm9513GetCounter(c->chip[0], 5, &st);
    const unsigned output = st.mode & 7;
    if (output != 1 && output != 2 && output != 5) return;
    if (output != 1 && !st.out && count < 2) return;  // a toggle fell
    bool raise = false;
    {
        std::lock_guard<std::mutex> g(c->lock);
        c->tcs += count;
        c->pending = true;
        const bool enabled = c->bus == PLAT_KVT_ISA || (c->control & 1);
        raise = enabled && !(c->faults & PLAT_KVT_FAULT_LINE_DEAD);
        if (raise) c->raises++;
    }
    if (raise) PlatIrqRaise(c->irq);
}

// Chip 1's counter 1 OUT is wired to its counter 2 GATE.
void OnOut(void* ctx, int counter, int level) {
    if (counter != 1) return;
    PlatKvtCard* c = static_cast<PlatKvtCard*>(ctx);
    if (c->chip[0]) PlatAm9513SetGate(c->chip[0], 2, level);
}

uint32_t CardRead(void* ctx, uint16_t port, int) {
    PlatKvtCard* c = static_cast<PlatKvtCard*>(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    if (port == c->base + 8) {
        const uint32_t v = c->pending ? 1 : 0;
        c->pending = false;
        return v;
    }
    return c->control;
}

void CardWrite(void* ctx, uint16_t port, int, uint32_t value) {
    PlatKvtCard* c = static_cast<PlatKvtCard*>(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    if (port == c->base + 9) c->control = uint8_t(value);
}

const PlatPortOps kCardOps = {CardRead, CardWrite};

void SleepRealNs(uint64_t ns) {
    timespec ts{time_t(ns / 1000000000u), long(ns % 1000000000u)};
    nanosleep(&ts, nullptr);
}

// Wakes at chip 1's counter 5 terminal counts and brings the chip up to them.
void CardThread(PlatKvtCard* c) {
    PlatRunOnStartCpus();
    sched_param sp{};
    sp.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);  // refused when unprivileged: normal priority
    while (!c->stop.load(std::memory_order_acquire)) {
        const uint64_t due = PlatAm9513NextTcNs(c->chip[0], 5);
        const uint64_t now = PlatNowNs();
        if (due != PLAT_AM9513_NEVER && now >= due) {
            PlatAm9513Advance(c->chip[0]);
            continue;
        }
        uint64_t wait = due == PLAT_AM9513_NEVER ? kSliceNs : due - now;
        if (wait > kSliceNs) wait = kSliceNs;
        SleepRealNs(wait);
    }
}

void Destroy(PlatKvtCard* c) {
    if (c->thread.joinable()) {
        c->stop.store(true, std::memory_order_release);
        c->thread.join();
    }
    if (c->devfunc != kNoDevfunc) PlatPciRemoveFunction(c->devfunc);
    if (c->portsClaimed) PlatPortRelease(uint16_t(c->base + 8), 2, c);
    for (int i = c->chips - 1; i >= 0; i--) PlatAm9513Destroy(c->chip[i]);
    delete c;
}

}  // namespace

PlatKvtCard* PlatKvtAddCard(const PlatKvtCardDesc* desc) {
    if (!desc || (desc->bus != PLAT_KVT_ISA && desc->bus != PLAT_KVT_PCI) || desc->type < 1 || desc->type > 3 ||
        uint32_t(desc->base) + PLAT_KVT_PORTS > 0x10000u)
        return nullptr;
    PlatKvtCard* c = new (std::nothrow) PlatKvtCard;
    if (!c) return nullptr;
    c->bus = desc->bus;
    c->type = desc->type;
    c->chips = ChipsOf(desc->type);
    c->base = desc->base;
    c->irq = desc->irq;
    const uint64_t hz = desc->f1_hz ? desc->f1_hz : 1000000u;
    static const char* const kNames[4] = {"KVT chip 1", "KVT chip 2", "KVT chip 3", "KVT chip 4"};
    for (int i = 0; i < c->chips; i++) {
        PlatAm9513Config cfg{uint16_t(desc->base + 2 * i), hz, kNames[i], nullptr, nullptr, nullptr};
        if (i == 0) cfg = PlatAm9513Config{desc->base, hz, kNames[0], OnTc, OnOut, c};
        c->chip[i] = PlatAm9513Create(&cfg);
        if (!c->chip[i]) {
            c->chips = i;
            Destroy(c);
            return nullptr;
        }
    }
    // GATE 2 follows counter 1's OUT from the start (low after reset).
    PlatAm9513SetGate(c->chip[0], 2, PlatAm9513Out(c->chip[0], 1));
    if (c->bus == PLAT_KVT_PCI) {
        if (PlatPortClaim(uint16_t(desc->base + 8), 2, &kCardOps, c, "KVT interrupt") != 0) {
            Destroy(c);
            return nullptr;
        }
        c->portsClaimed = true;
        PlatPciFunctionDesc f = {};
        f.vendor = PLAT_KVT_VENDOR;
        f.device = DeviceOf(desc->type);
        f.class_rev = 0x11800000u;  // data acquisition controller
        f.bar[2] = uint32_t(desc->base) | 1u;
        f.irq = desc->irq;
        unsigned devfunc = 0;
        if (PlatPciAddFunction(&f, &devfunc) != 0) {
            Destroy(c);
            return nullptr;
        }
        c->devfunc = devfunc;
    }
    c->thread = std::thread(CardThread, c);
    return c;
}

void PlatKvtRemoveCard(PlatKvtCard* card) {
    if (card) Destroy(card);
}

PlatAm9513* PlatKvtChip(PlatKvtCard* card, int chip) {
    if (!card || chip < 1 || chip > card->chips) return nullptr;
    return card->chip[chip - 1];
}

unsigned PlatKvtDevfunc(PlatKvtCard* card) { return card ? card->devfunc : kNoDevfunc; }

void PlatKvtSetFaults(PlatKvtCard* card, unsigned faults) {
    if (!card) return;
    std::lock_guard<std::mutex> g(card->lock);
    card->faults = faults;
}

uint64_t PlatKvtTerminalCounts(PlatKvtCard* card) {
    if (!card) return 0;
    std::lock_guard<std::mutex> g(card->lock);
    return card->tcs;
}

uint64_t PlatKvtLineRaises(PlatKvtCard* card) {
    if (!card) return 0;
    std::lock_guard<std::mutex> g(card->lock);
    return card->raises;
}

int PlatKvtInterruptEnabled(PlatKvtCard* card) {
    if (!card) return 0;
    std::lock_guard<std::mutex> g(card->lock);
    return card->bus == PLAT_KVT_ISA || (card->control & 1) ? 1 : 0;
}
