// The LM629 motion controller with its motor. Stands in for the chip on the
// 4I27 cards: a command/data protocol with a busy flag timed by the platform
// clock, the filter and trajectory registers, and a velocity-mode trajectory
// that the motor follows while its drive is on. The motion is integrated in
// closed form from the clock on every access, never from how often the chip
// is accessed. Hazards: the card calls in with its own lock held (card, then
// chip: never the other way round); a caller that ignores the busy flag loses
// the byte, as on the real chip.
#include "plat/lm629_model.h"

#include <cmath>
#include <mutex>
#include <new>

#include "plat/clock.h"

namespace {

enum : uint8_t {
    RESET = 0x00, STT = 0x01, DFH = 0x02, UDF = 0x04, PORT8 = 0x05,
    RDRP = 0x0A, RDRV = 0x0B, LPES = 0x1A, LFIL = 0x1E, LTRJ = 0x1F,
};
enum : uint8_t { ST_BUSY = 0x01, ST_CMD_ERROR = 0x02, ST_TRAJ_DONE = 0x04, ST_MOTOR_OFF = 0x80 };

constexpr double kFix = 65536.0;

}  // namespace

struct PlatLm629 {
    std::mutex lock;
    uint64_t now_ns = 0;        // motion integrated up to here
    uint64_t busy_until = 0;
    uint8_t status = 0x84;
    bool port8 = false;
    bool drive = false;
    unsigned faults = 0;

    // the command being served
    uint8_t command = 0xFF;
    int words_expected = 0;     // data words still to write (-1: LFIL/LTRJ control word first)
    int words_read = 0;         // data words still to read
    uint16_t read_words[2] = {};
    int read_index = 0;
    bool low_next = false;      // the next data byte is the low byte
    uint8_t high_byte = 0;
    uint16_t words[8] = {};     // data written for the command
    int nwords = 0;

    // registers
    uint16_t filter_loaded[5] = {};  // control, kp, ki, kd, il
    uint16_t filter_active[5] = {};
    uint16_t stop_error = 0;
    uint16_t traj_loaded_control = 0;
    int32_t acc = 0;            // 16.16
    int32_t vel = 0;            // 16.16
    uint16_t traj_control = 0x0100;

    // motion
    bool velocity_mode = false;
    double target = 0.0;        // counts per sample
    double tv = 0.0;            // trajectory velocity, counts per sample
    double accel = 0.0;         // counts per sample squared
    double position = 0.0;      // real position, counts

    uint64_t resets = 0, starts = 0, violations = 0;
};

namespace {

bool Moving(const PlatLm629* c) { return c->drive && !(c->faults & PLAT_LM629_FAULT_STALLED); }

// Integrates the trajectory from now_ns to now.
void Advance(PlatLm629* c, uint64_t now) {
    if (now <= c->now_ns) return;
    double s = double(now - c->now_ns) / double(PLAT_LM629_SAMPLE_NS);
    c->now_ns = now;
    double v0 = c->tv, dist;
    double diff = c->target - v0;
    if (diff == 0.0) {
        dist = v0 * s;
    } else if (c->accel <= 0.0) {
        dist = v0 * s;  // no acceleration loaded: the velocity never changes
    } else {
        double a = diff > 0 ? c->accel : -c->accel;
        double ramp = std::fabs(diff) / c->accel;
        if (ramp >= s) {
            c->tv = v0 + a * s;
            dist = v0 * s + 0.5 * a * s * s;
        } else {
            c->tv = c->target;
            dist = v0 * ramp + 0.5 * a * ramp * ramp + c->target * (s - ramp);
        }
    }
    if (Moving(c)) {
        c->position += dist;
        // the 32-bit position register wraps
        if (c->position >= 2147483648.0 || c->position < -2147483648.0)
            c->position -= 4294967296.0 * std::floor((c->position + 2147483648.0) / 4294967296.0);
    }
}

void Now(PlatLm629* c) { Advance(c, PlatNowNs()); }

bool Busy(const PlatLm629* c) { return (c->faults & PLAT_LM629_FAULT_STUCK_BUSY) || c->now_ns < c->busy_until; }

void SetBusy(PlatLm629* c, uint64_t ns) { c->busy_until = c->now_ns + ns; }

int32_t RealVelocityFix(const PlatLm629* c) {
    if (!Moving(c)) return 0;
    double v = std::trunc(c->tv * kFix);
    if (v > 2147483647.0) v = 2147483647.0;
    if (v < -2147483648.0) v = -2147483648.0;
    return int32_t(v);
}

int32_t PositionCounts(const PlatLm629* c) { return int32_t(std::floor(c->position)); }

void Reset(PlatLm629* c) {
    c->status = ST_MOTOR_OFF | ST_TRAJ_DONE;
    c->port8 = false;
    c->command = 0xFF;
    c->words_expected = c->words_read = c->nwords = 0;
    c->low_next = false;
    for (int i = 0; i < 5; i++) c->filter_loaded[i] = c->filter_active[i] = 0;
    c->stop_error = 0;
    c->traj_loaded_control = 0;
    c->acc = c->vel = 0;
    c->traj_control = 0x0100;
    c->velocity_mode = false;
    c->target = c->tv = c->accel = 0.0;
    c->resets++;
}

void Start(PlatLm629* c) {
    uint16_t t = c->traj_loaded_control;
    c->traj_control = t;
    c->starts++;
    c->accel = double(c->acc) / kFix;
    if (t & 0x0100) {  // motor off
        c->status |= ST_MOTOR_OFF;
        c->velocity_mode = false;
        c->target = c->tv = 0.0;
        return;
    }
    c->status &= uint8_t(~(ST_MOTOR_OFF | ST_TRAJ_DONE));
    if (t & 0x0400) {  // abrupt stop
        c->target = c->tv = 0.0;
    } else if (t & 0x0200) {  // smooth stop
        c->target = 0.0;
    } else if (t & 0x0800) {
        c->velocity_mode = true;
        double v = double(c->vel) / kFix;
        c->target = (t & 0x1000) ? v : -v;
    }
}

// A whole data word of the command being served has arrived.
void TakeWord(PlatLm629* c, uint16_t w) {
    if (c->nwords < 8) c->words[c->nwords++] = w;
    if (c->words_expected == -1) {  // the control word of LFIL / LTRJ
        int n = 0;
        if (c->command == LFIL) {
            for (int b = 0; b < 4; b++) n += (w >> b) & 1;
        } else {
            n = 2 * (((w >> 5) & 1) + ((w >> 3) & 1) + ((w >> 1) & 1));
        }
        c->words_expected = n;
    } else {
        c->words_expected--;
    }
    if (c->words_expected != 0) return;
    // the command's data is complete
    if (c->command == LPES) {
        c->stop_error = c->words[0];
    } else if (c->command == LFIL) {
        uint16_t ctl = c->words[0];
        c->filter_loaded[0] = ctl;
        int k = 1;
        for (int b = 3; b >= 0; b--)
            if (ctl & (1u << b)) c->filter_loaded[4 - b] = c->words[k++];
    } else if (c->command == LTRJ) {
        uint16_t ctl = c->words[0];
        c->traj_loaded_control = ctl;
        int k = 1;
        if (ctl & 0x20) { c->acc = int32_t(uint32_t(c->words[k]) << 16 | c->words[k + 1]); k += 2; }
        if (ctl & 0x08) { c->vel = int32_t(uint32_t(c->words[k]) << 16 | c->words[k + 1]); k += 2; }
    }
    c->command = 0xFF;
}

void Command(PlatLm629* c, uint8_t cmd) {
    c->command = cmd;
    c->words_expected = c->words_read = c->nwords = 0;
    c->read_index = 0;
    c->low_next = false;
    switch (cmd) {
        case RESET:
            Reset(c);
            SetBusy(c, PLAT_LM629_RESET_NS);
            return;
        case STT: Start(c); break;
        case DFH: c->position = 0.0; break;
        case UDF:
            for (int i = 0; i < 5; i++) c->filter_active[i] = c->filter_loaded[i];
            break;
        case PORT8: c->port8 = true; break;
        case RDRP: {
            uint32_t p = uint32_t(PositionCounts(c));
            c->read_words[0] = uint16_t(p >> 16);
            c->read_words[1] = uint16_t(p);
            c->words_read = 2;
            break;
        }
        case RDRV: {
            uint32_t v = uint32_t(RealVelocityFix(c));
            c->read_words[0] = uint16_t(v >> 16);
            c->read_words[1] = uint16_t(v);
            c->words_read = 2;
            break;
        }
        case LPES: c->words_expected = 1; break;
        case LFIL:
        case LTRJ: c->words_expected = -1; break;
        default:
            c->status |= ST_CMD_ERROR;
            c->command = 0xFF;
            break;
    }
    SetBusy(c, PLAT_LM629_BUSY_NS);
}

}  // namespace

PlatLm629* PlatLm629Create(void) {
    PlatLm629* c = new (std::nothrow) PlatLm629;
    if (!c) return nullptr;
    c->now_ns = PlatNowNs();
    Reset(c);
    c->resets = 0;
    return c;
}

void PlatLm629Destroy(PlatLm629* chip) { delete chip; }

uint8_t PlatLm629ReadStatus(PlatLm629* chip) {
    std::lock_guard<std::mutex> g(chip->lock);
    Now(chip);
    return uint8_t(chip->status | (Busy(chip) ? ST_BUSY : 0));
}

void PlatLm629WriteCommand(PlatLm629* chip, uint8_t command) {
    std::lock_guard<std::mutex> g(chip->lock);
    Now(chip);
    if (Busy(chip)) {
        chip->violations++;
        return;
    }
    Command(chip, command);
}

uint8_t PlatLm629ReadData(PlatLm629* chip) {
    std::lock_guard<std::mutex> g(chip->lock);
    Now(chip);
    if (Busy(chip)) {
        chip->violations++;
        return 0xFF;
    }
    if (chip->words_read == 0) return 0xFF;
    uint16_t w = chip->read_words[chip->read_index];
    if (!chip->low_next) {
        chip->low_next = true;
        return uint8_t(w >> 8);
    }
    chip->low_next = false;
    chip->read_index++;
    if (--chip->words_read == 0) chip->command = 0xFF;
    SetBusy(chip, PLAT_LM629_BUSY_NS);
    return uint8_t(w);
}

void PlatLm629WriteData(PlatLm629* chip, uint8_t byte) {
    std::lock_guard<std::mutex> g(chip->lock);
    Now(chip);
    if (Busy(chip)) {
        chip->violations++;
        return;
    }
    if (chip->words_expected == 0) return;  // no command takes data: ignored
    if (!chip->low_next) {
        chip->high_byte = byte;
        chip->low_next = true;
        return;
    }
    chip->low_next = false;
    TakeWord(chip, uint16_t(chip->high_byte << 8 | byte));
    SetBusy(chip, PLAT_LM629_BUSY_NS);
}

void PlatLm629SetDrive(PlatLm629* chip, int on) {
    std::lock_guard<std::mutex> g(chip->lock);
    Now(chip);
    chip->drive = on != 0;
}

void PlatLm629GetState(PlatLm629* chip, PlatLm629State* s) {
    std::lock_guard<std::mutex> g(chip->lock);
    Now(chip);
    s->status = uint8_t(chip->status | (Busy(chip) ? ST_BUSY : 0));
    s->motorOff = (chip->status & ST_MOTOR_OFF) ? 1 : 0;
    s->port8 = chip->port8;
    s->driveOn = chip->drive;
    s->filterControl = chip->filter_active[0];
    s->kp = chip->filter_active[1];
    s->ki = chip->filter_active[2];
    s->kd = chip->filter_active[3];
    s->il = chip->filter_active[4];
    s->stopError = chip->stop_error;
    s->trajectoryControl = chip->traj_control;
    s->acceleration = chip->acc;
    s->velocity = chip->vel;
    s->trajectoryVelocity = chip->tv;
    s->position = chip->position;
    double v = Moving(chip) ? chip->tv : 0.0;
    s->rpm = v / (double(PLAT_LM629_SAMPLE_NS) * 1e-9) / double(PLAT_LM629_COUNTS_PER_REV) * 60.0;
    s->resets = chip->resets;
    s->starts = chip->starts;
    s->busyViolations = chip->violations;
}

void PlatLm629SetFaults(PlatLm629* chip, unsigned faults) {
    std::lock_guard<std::mutex> g(chip->lock);
    Now(chip);
    chip->faults = faults;
}
