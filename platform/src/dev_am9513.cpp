// The Am9513 timing controller on the port bus. Stands in for the chip on the
// timer cards: each counter keeps a binary count and is brought up to the
// platform clock lazily, on every port access and model call. The F1 and SRC
// oscillators are tick indexes derived from the clock (ticks = rate x elapsed
// time), so an update folds any number of edges into a few divisions. Counters
// are updated in cascade order, each one's terminal counts being the edges of
// a counter that counts TCN-1. Hazards: the callbacks run after the chip's
// lock is released (they may call the model again); a callback that accessed
// this chip's ports from inside a port access of the same thread would only
// see the chip one access late, and is not supported.
#include "plat/am9513_model.h"

#include <cassert>
#include <mutex>
#include <new>

#include "plat/clock.h"
#include "plat/ports.h"

namespace {

constexpr int kCounters = 5;
constexpr uint64_t kNsPerSec = 1000000000u;

// A free-running clock input: ticks = base + floor((now - origin) x hz / 1e9).
struct Osc {
    uint64_t hz = 0;
    uint64_t origin_ns = 0;
    uint64_t base = 0;
    bool running = false;
    uint64_t done = 0;  // ticks already passed on to the counters
};

uint64_t OscTicks(const Osc* o, uint64_t now) {
    if (!o->running || o->hz == 0 || now <= o->origin_ns) return o->base;
    unsigned __int128 t = (unsigned __int128)(now - o->origin_ns) * o->hz / kNsPerSec;
    return o->base + uint64_t(t);
}

// Restarts the tick arithmetic at now, keeping the ticks counted so far.
void OscRebase(Osc* o, uint64_t now) {
    o->base = OscTicks(o, now);
    o->origin_ns = now;
}

// The clock time of tick index target (> the ticks at the last update).
uint64_t OscTimeOfTick(const Osc* o, unsigned __int128 target) {
    if (!o->running || o->hz == 0 || target <= o->base) return PLAT_AM9513_NEVER;
    unsigned __int128 ns = ((target - o->base) * kNsPerSec + o->hz - 1) / o->hz;
    unsigned __int128 t = ns + o->origin_ns;
    if (t >= PLAT_AM9513_NEVER) return PLAT_AM9513_NEVER;
    return uint64_t(t);
}

struct Counter {
    uint16_t mode = 0x0B00;
    uint16_t load = 0;
    uint16_t hold = 0;
    uint32_t value = 0;       // binary, 0 to modulus - 1
    bool armed = false;
    bool toggle = false;      // toggle flip-flop
    bool tc_pulse = false;    // the last counted edge made a TC
    bool edge_latch = false;  // edge gating: started by a gate edge
    uint64_t tcs = 0;
};

// The edges each source gave during one update.
struct Edges {
    uint64_t f[5] = {};    // F1 to F5
    uint64_t src[5] = {};  // SRC1 to SRC5
    uint8_t gate_rise = 0; // GATE n rose (bit n - 1)
    uint8_t gate_fall = 0;
};

// What one locked operation reports once the lock is released.
struct Events {
    uint64_t tcs[kCounters] = {};
    int out_before[kCounters] = {};
};

}  // namespace

struct PlatAm9513 {
    std::mutex lock;
    uint16_t base = 0;
    void (*on_tc)(void*, int, uint64_t) = nullptr;
    void (*on_out)(void*, int, int) = nullptr;
    void* ctx = nullptr;

    uint16_t master = 0;
    uint16_t alarm[2] = {};
    Counter c[kCounters];
    uint8_t ptr_group = 1;    // 1-5 counters, 7 control group
    uint8_t ptr_element = 0;  // 0-3
    bool high_next = false;   // the next data byte is a high byte

    Osc f1;
    Osc src[kCounters];
    uint8_t gate = 0x1F;      // GATE n level, bit n - 1
    unsigned faults = 0;
    uint64_t now_ns = 0;
};

namespace {

// ---- Counter arithmetic ---------------------------------------------------------
inline unsigned Source(const Counter* c) { return (c->mode >> 8) & 0x0F; }
inline unsigned Gating(const Counter* c) { return (c->mode >> 13) & 0x07; }
inline bool Bcd(const Counter* c) { return c->mode & 0x0010; }
inline bool Up(const Counter* c) { return c->mode & 0x0008; }
inline bool Repetitive(const Counter* c) { return c->mode & 0x0020; }
inline uint32_t Modulus(const Counter* c) { return Bcd(c) ? 10000u : 65536u; }

uint32_t FromBcd(uint16_t v) {
    // Each nibble is taken as a digit as it stands (a nibble above 9 weighs its value).
    uint32_t d = (v & 0xF) + 10u * ((v >> 4) & 0xF) + 100u * ((v >> 8) & 0xF) + 1000u * ((v >> 12) & 0xF);
    return d % 10000u;
}

uint16_t ToBcd(uint32_t v) {
    return uint16_t((v % 10) | ((v / 10 % 10) << 4) | ((v / 100 % 10) << 8) | ((v / 1000 % 10) << 12));
}

// The register encoding of the count (what a save puts into hold).
uint16_t Encode(const Counter* c) {
    uint32_t v = c->value % Modulus(c);
    return Bcd(c) ? ToBcd(v) : uint16_t(v);
}

uint32_t LoadValue(const Counter* c) { return (Bcd(c) ? FromBcd(c->load) : c->load) % Modulus(c); }

// Edges from count v to the next TC (1 to modulus).
uint64_t Remaining(const Counter* c, uint32_t v) {
    uint32_t mod = Modulus(c);
    if (Up(c)) return mod - v;
    return v == 0 ? mod : v;
}

// The count that is rem edges (1 to modulus) away from the next TC.
uint32_t ValueFromRemaining(const Counter* c, uint64_t rem) {
    uint32_t mod = Modulus(c);
    assert(rem >= 1 && rem <= mod);
    if (Up(c)) return uint32_t(mod - rem);
    return uint32_t(rem % mod);
}

inline bool EdgeGated(const Counter* c) { return Gating(c) >= 6; }

bool GateOpen(const PlatAm9513* m, int i) {
    const Counter* c = &m->c[i];
    auto level = [m](int g) { return (m->gate >> g) & 1; };
    switch (Gating(c)) {
    case 0: return true;
    case 2: return level((i + 1) % kCounters);
    case 3: return level((i + kCounters - 1) % kCounters);
    case 4: return level(i);
    case 5: return !level(i);
    case 6:
    case 7: return c->edge_latch;
    default: return false;  // 1: TCN-1 level gating, not modelled
    }
}

// Counts n (> 0) edges into an armed counter whose gate is open. The number of
// terminal counts made.
uint64_t CountEdges(Counter* c, uint64_t n) {
    uint32_t v = c->value % Modulus(c);
    uint64_t r = Remaining(c, v);
    if (n < r) {
        c->value = ValueFromRemaining(c, r - n);
        c->tc_pulse = false;
        return 0;
    }
    uint32_t load = LoadValue(c);
    uint64_t tcs, after;
    if (!Repetitive(c) || EdgeGated(c)) {
        // One TC, then the counter stops: disarmed, or waiting for a gate edge.
        tcs = 1;
        after = n - r;
        c->value = load;
        if (!Repetitive(c)) c->armed = false;
        c->edge_latch = false;
    } else {
        uint64_t p = Remaining(c, load);
        uint64_t m = n - r;
        tcs = 1 + m / p;
        after = m % p;
        c->value = ValueFromRemaining(c, p - after);
    }
    c->tc_pulse = (after == 0);
    if (tcs & 1) c->toggle = !c->toggle;
    c->tcs += tcs;
    return tcs;
}

int OutLevel(const Counter* c) {
    switch (c->mode & 7) {
    case 1: return c->tc_pulse;
    case 2:
    case 5: return c->toggle;
    default: return 0;
    }
}

// Passes one update's edges to the counters, in cascade order: from a counter
// that does not count TCN-1 round the ring, so each TCN-1 counter sees the
// terminal counts its predecessor just made.
void Step(PlatAm9513* m, const Edges* e, Events* ev) {
    int start = -1;
    for (int i = 0; i < kCounters; i++) {
        if (Source(&m->c[i]) != 0) {
            start = i;
            break;
        }
    }
    if (start < 0) return;  // a ring of cascades with no input never counts
    uint64_t made[kCounters] = {};
    for (int k = 0; k < kCounters; k++) {
        int i = (start + k) % kCounters;
        Counter* c = &m->c[i];
        unsigned s = Source(c);
        uint64_t n;
        if (s == 0) n = made[(i + kCounters - 1) % kCounters];
        else if (s <= 5) n = e->src[s - 1];
        else if (s <= 10) n = (((c->mode & 0x1000) ? e->gate_fall : e->gate_rise) >> (s - 6)) & 1;
        else n = e->f[s - 11];
        if (n == 0) continue;
        if (!c->armed || !GateOpen(m, i)) {
            c->tc_pulse = false;  // the pulse ends at the next source edge all the same
            continue;
        }
        made[i] = CountEdges(c, n);
        ev->tcs[i] += made[i];
    }
}

// Brings the chip up to the clock.
void Update(PlatAm9513* m, Events* ev) {
    uint64_t now = PlatNowNs();
    if (now < m->now_ns) now = m->now_ns;  // an injected clock never takes the chip back
    m->now_ns = now;

    Edges e;
    uint64_t f1_old = m->f1.done;
    uint64_t f1_new = OscTicks(&m->f1, now);
    m->f1.done = f1_new;
    uint64_t div = (m->master & 0x8000) ? 10 : 16;
    uint64_t d = 1;
    bool any = false;
    for (int k = 0; k < 5; k++) {
        e.f[k] = f1_new / d - f1_old / d;
        any |= e.f[k] != 0;
        d *= div;
    }
    for (int k = 0; k < kCounters; k++) {
        uint64_t t = OscTicks(&m->src[k], now);
        e.src[k] = t - m->src[k].done;
        m->src[k].done = t;
        any |= e.src[k] != 0;
    }
    if (any) Step(m, &e, ev);
}

void Begin(PlatAm9513* m, Events* ev) {
    m->lock.lock();
    for (int i = 0; i < kCounters; i++) ev->out_before[i] = OutLevel(&m->c[i]);
    Update(m, ev);
}

// Releases the lock, then reports the terminal counts and OUT changes.
void End(PlatAm9513* m, Events* ev) {
    int out_after[kCounters];
    for (int i = 0; i < kCounters; i++) out_after[i] = OutLevel(&m->c[i]);
    auto on_tc = m->on_tc;
    auto on_out = m->on_out;
    void* ctx = m->ctx;
    m->lock.unlock();
    for (int i = 0; i < kCounters; i++) {
        if (on_tc && ev->tcs[i]) on_tc(ctx, i + 1, ev->tcs[i]);
        if (on_out && out_after[i] != ev->out_before[i]) on_out(ctx, i + 1, out_after[i]);
    }
}

// ---- Registers and the data pointer -----------------------------------------------
// The register under the data pointer, or null for the status element.
uint16_t* PointedRegister(PlatAm9513* m) {
    if (m->ptr_group == 7) {
        switch (m->ptr_element) {
        case 0: return &m->alarm[0];
        case 1: return &m->alarm[1];
        case 2: return &m->master;
        default: return nullptr;
        }
    }
    Counter* c = &m->c[m->ptr_group - 1];
    switch (m->ptr_element) {
    case 0: return &c->mode;
    case 1: return &c->load;
    default: return &c->hold;
    }
}

uint8_t StatusByte(const PlatAm9513* m) {
    uint8_t s = m->high_next ? 0 : 1;
    for (int i = 0; i < kCounters; i++) s |= uint8_t(OutLevel(&m->c[i]) << (i + 1));
    return s;
}

// After the high byte of a transfer: the chip's pointer sequencing.
void AfterWord(PlatAm9513* m) {
    if (m->master & 0x4000) return;  // sequencing disabled
    if (m->ptr_group == 7) {
        if (m->ptr_element < 3) m->ptr_element = uint8_t((m->ptr_element + 1) % 3);
        return;
    }
    uint8_t next_group = uint8_t(m->ptr_group % kCounters + 1);
    switch (m->ptr_element) {
    case 0:
    case 1: m->ptr_element++; break;
    case 2: m->ptr_group = next_group; m->ptr_element = 0; break;
    default: m->ptr_group = next_group; break;  // hold cycle: hold to hold
    }
}

uint8_t DataRead(PlatAm9513* m) {
    uint16_t* reg = PointedRegister(m);
    uint16_t v = reg ? *reg : StatusByte(m);
    uint8_t b;
    if (!m->high_next) {
        b = uint8_t(v & 0xFF);
        m->high_next = true;
    } else {
        b = uint8_t(v >> 8);
        m->high_next = false;
        AfterWord(m);
    }
    return b;
}

void DataWrite(PlatAm9513* m, uint8_t b) {
    uint16_t* reg = PointedRegister(m);
    if (!m->high_next) {
        if (reg) *reg = uint16_t((*reg & 0xFF00) | b);
        m->high_next = true;
    } else {
        if (reg) *reg = uint16_t((*reg & 0x00FF) | (b << 8));
        m->high_next = false;
        AfterWord(m);
    }
}

void MasterReset(PlatAm9513* m) {
    m->master = 0;
    m->alarm[0] = m->alarm[1] = 0;
    for (Counter& c : m->c) {
        uint64_t tcs = c.tcs;
        c = Counter{};
        c.tcs = tcs;
    }
    m->high_next = false;
}

void Command(PlatAm9513* m, uint8_t cmd) {
    if (cmd < 0x20) {
        uint8_t group = cmd & 7;
        if ((group >= 1 && group <= 5) || group == 7) {
            m->ptr_group = group;
            m->ptr_element = (cmd >> 3) & 3;
            m->high_next = false;
        }
        return;
    }
    uint8_t mask = cmd & 0x1F;
    switch (cmd & 0xE0) {
    case 0x20:
    case 0x40:
    case 0x60:
    case 0x80:
    case 0xA0:
    case 0xC0:
        for (int i = 0; i < kCounters; i++) {
            if (!(mask & (1u << i))) continue;
            Counter* c = &m->c[i];
            switch (cmd & 0xE0) {
            case 0x20: c->armed = true; break;
            case 0x40: c->value = LoadValue(c); c->tc_pulse = false; break;
            case 0x60: c->value = LoadValue(c); c->tc_pulse = false; c->armed = true; break;
            case 0x80: c->armed = false; c->hold = Encode(c); break;
            case 0xA0: c->hold = Encode(c); break;
            default: c->armed = false; break;
            }
        }
        return;
    default:
        break;
    }
    if (cmd == 0xFF) {
        MasterReset(m);
        return;
    }
    uint8_t n = cmd & 7;
    if (n < 1 || n > 5) return;
    if ((cmd & 0xF8) == 0xE0) m->c[n - 1].toggle = false;
    else if ((cmd & 0xF8) == 0xE8) m->c[n - 1].toggle = true;
}

uint32_t PortRead(void* ctx, uint16_t port, int width) {
    PlatAm9513* m = static_cast<PlatAm9513*>(ctx);
    Events ev;
    Begin(m, &ev);
    uint32_t v;
    if (m->faults & PLAT_AM9513_FAULT_BUS_DEAD) v = 0xFF;
    else if (port == m->base) v = DataRead(m);
    else v = StatusByte(m);
    End(m, &ev);
    (void)width;  // an 8-bit chip: wider reads give its byte in the low lane
    return v;
}

void PortWrite(void* ctx, uint16_t port, int width, uint32_t value) {
    PlatAm9513* m = static_cast<PlatAm9513*>(ctx);
    (void)width;
    Events ev;
    Begin(m, &ev);
    if (!(m->faults & PLAT_AM9513_FAULT_BUS_DEAD)) {
        if (port == m->base) DataWrite(m, uint8_t(value));
        else Command(m, uint8_t(value));
    }
    End(m, &ev);
}

const PlatPortOps kAm9513Ops = {PortRead, PortWrite};

inline bool CounterValid(int counter) { return counter >= 1 && counter <= kCounters; }

// Edges of counter i's own source until its j-th next TC (j >= 1), with the
// present gate and arm state; 0 for never.
unsigned __int128 EdgesToTc(const PlatAm9513* m, int i, unsigned __int128 j) {
    const Counter* c = &m->c[i];
    if (!c->armed || !GateOpen(m, i)) return 0;
    uint64_t r = Remaining(c, c->value % Modulus(c));
    if (j == 1) return r;
    if (!Repetitive(c) || EdgeGated(c)) return 0;
    return r + (j - 1) * Remaining(c, LoadValue(c));
}

// The clock time of counter i's j-th next TC; depth bounds a ring of cascades.
uint64_t TimeOfTc(const PlatAm9513* m, int i, unsigned __int128 j, int depth) {
    if (depth > kCounters) return PLAT_AM9513_NEVER;
    unsigned __int128 edges = EdgesToTc(m, i, j);
    if (edges == 0 || edges >> 100) return PLAT_AM9513_NEVER;
    unsigned s = Source(&m->c[i]);
    if (s == 0) return TimeOfTc(m, (i + kCounters - 1) % kCounters, edges, depth + 1);
    if (s <= 5) return OscTimeOfTick(&m->src[s - 1], (unsigned __int128)m->src[s - 1].done + edges);
    if (s <= 10) return PLAT_AM9513_NEVER;  // gate edges come when the card drives them
    unsigned __int128 d = 1;
    unsigned __int128 div = (m->master & 0x8000) ? 10 : 16;
    for (unsigned k = 11; k < s; k++) d *= div;
    unsigned __int128 target = (m->f1.done / d + edges) * d;
    return OscTimeOfTick(&m->f1, target);
}

}  // namespace

PlatAm9513* PlatAm9513Create(const PlatAm9513Config* config) {
    if (!config || config->f1_hz == 0 || config->base == 0xFFFF) return nullptr;
    PlatAm9513* m = new (std::nothrow) PlatAm9513;
    if (!m) return nullptr;
    m->base = config->base;
    m->on_tc = config->on_tc;
    m->on_out = config->on_out;
    m->ctx = config->ctx;
    m->now_ns = PlatNowNs();
    m->f1.hz = config->f1_hz;
    m->f1.origin_ns = m->now_ns;
    m->f1.running = true;
    for (Osc& s : m->src) s.origin_ns = m->now_ns;
    if (PlatPortClaim(config->base, 2, &kAm9513Ops, m, config->name ? config->name : "Am9513") != 0) {
        delete m;
        return nullptr;
    }
    return m;
}

void PlatAm9513Destroy(PlatAm9513* chip) {
    if (!chip) return;
    PlatPortRelease(chip->base, 2, chip);
    delete chip;
}

void PlatAm9513Advance(PlatAm9513* chip) {
    Events ev;
    Begin(chip, &ev);
    End(chip, &ev);
}

uint64_t PlatAm9513NextTcNs(PlatAm9513* chip, int counter) {
    if (!CounterValid(counter)) return PLAT_AM9513_NEVER;
    Events ev;
    Begin(chip, &ev);
    uint64_t t = TimeOfTc(chip, counter - 1, 1, 0);
    End(chip, &ev);
    return t;
}

int PlatAm9513GetCounter(PlatAm9513* chip, int counter, PlatAm9513CounterState* state) {
    if (!CounterValid(counter) || !state) return -1;
    Events ev;
    Begin(chip, &ev);
    const Counter* c = &chip->c[counter - 1];
    *state = PlatAm9513CounterState{c->mode, c->load, c->hold, Encode(c), c->armed, uint8_t(OutLevel(c)), c->tcs};
    End(chip, &ev);
    return 0;
}

uint16_t PlatAm9513MasterMode(PlatAm9513* chip) {
    std::lock_guard<std::mutex> g(chip->lock);
    return chip->master;
}

int PlatAm9513Out(PlatAm9513* chip, int counter) {
    if (!CounterValid(counter)) return 0;
    Events ev;
    Begin(chip, &ev);
    int level = OutLevel(&chip->c[counter - 1]);
    End(chip, &ev);
    return level;
}

void PlatAm9513SetSrcHz(PlatAm9513* chip, int input, uint64_t hz) {
    if (!CounterValid(input)) return;
    Events ev;
    Begin(chip, &ev);
    Osc* o = &chip->src[input - 1];
    OscRebase(o, chip->now_ns);
    o->hz = hz;
    o->running = hz != 0;
    End(chip, &ev);
}

void PlatAm9513PulseSrc(PlatAm9513* chip, int input, uint64_t count) {
    if (!CounterValid(input) || count == 0) return;
    Events ev;
    Begin(chip, &ev);
    Edges e;
    e.src[input - 1] = count;
    Step(chip, &e, &ev);
    End(chip, &ev);
}

void PlatAm9513SetGate(PlatAm9513* chip, int input, int level) {
    if (!CounterValid(input)) return;
    Events ev;
    Begin(chip, &ev);
    uint8_t bit = uint8_t(1u << (input - 1));
    bool old_level = chip->gate & bit;
    bool new_level = level != 0;
    if (old_level != new_level) {
        chip->gate = new_level ? uint8_t(chip->gate | bit) : uint8_t(chip->gate & ~bit);
        // An edge starts the edge-gated counter of this gate.
        Counter* c = &chip->c[input - 1];
        if ((Gating(c) == 6 && new_level) || (Gating(c) == 7 && !new_level)) c->edge_latch = true;
        Edges e;
        (new_level ? e.gate_rise : e.gate_fall) = bit;
        Step(chip, &e, &ev);
    }
    End(chip, &ev);
}

void PlatAm9513SetFaults(PlatAm9513* chip, unsigned faults) {
    Events ev;
    Begin(chip, &ev);
    OscRebase(&chip->f1, chip->now_ns);
    chip->f1.running = !(faults & PLAT_AM9513_FAULT_CLOCK_STOPPED);
    chip->faults = faults;
    End(chip, &ev);
}
