// The PC's own devices on the port bus: the two 8259 interrupt controllers,
// whose mask bytes gate the virtual IRQ lines 0 to 15, and the parallel port
// at 0x378, which keeps what is written to it (the executive's timing
// markers) and counts reads of its data port (the Am9513 bus delay).
#include <atomic>
#include <cstring>
#include <mutex>

#include "internal.h"
#include "plat/devices.h"
#include "plat/irq.h"
#include "plat/ports.h"

namespace {

// ---- 8259 ----------------------------------------------------------------------
// The mask byte (IMR) is what the executive uses (QZR mode writes 0xFF to
// 0x21 and 0xA1); the initialisation words are accepted so that a full
// programming sequence leaves the controller in a sane state. In-service
// bookkeeping (EOI) is not modelled: the dispatcher delivers edges.
struct Pic {
    std::atomic<uint8_t> imr{0};
    uint8_t icw_step = 0;  // 0 normal; 2..4 next data byte is ICWn
    bool icw4 = false;
    uint8_t vector_base = 0;
    bool read_isr = false;
};
Pic gPic[2];
std::mutex gPicLock;

uint32_t PicRead(void* ctx, uint16_t port, int) {
    Pic* p = static_cast<Pic*>(ctx);
    if (port & 1) return p->imr.load(std::memory_order_acquire);
    return 0;  // IRR/ISR: nothing is pending in service
}

void PicWrite(void* ctx, uint16_t port, int, uint32_t value) {
    Pic* p = static_cast<Pic*>(ctx);
    uint8_t v = uint8_t(value);
    bool opened = false;
    {
        std::lock_guard<std::mutex> g(gPicLock);
        if (!(port & 1)) {
            if (v & 0x10) {  // ICW1: start of initialisation, mask cleared
                p->icw_step = 2;
                p->icw4 = v & 0x01;
                p->imr.store(0, std::memory_order_release);
                opened = true;
            } else if ((v & 0x18) == 0x08) {  // OCW3
                if (v & 0x02) p->read_isr = v & 0x01;
            }
            // OCW2 (EOI and rotations): nothing to keep
        } else if (p->icw_step == 2) {
            p->vector_base = v & 0xF8;
            p->icw_step = 3;
        } else if (p->icw_step == 3) {
            p->icw_step = p->icw4 ? 4 : 0;
        } else if (p->icw_step == 4) {
            p->icw_step = 0;
        } else {  // OCW1: the mask byte
            uint8_t old = p->imr.exchange(v, std::memory_order_acq_rel);
            opened = (old & ~v) != 0;
        }
    }
    if (opened) PlatIrqKick();
}

const PlatPortOps kPicOps = {PicRead, PicWrite};

// ---- Parallel port ---------------------------------------------------------------------
constexpr size_t kKeep = 4096;
struct Parport {
    std::mutex lock;
    std::atomic<uint64_t> reads{0};
    uint64_t writes = 0;
    uint8_t ring[kKeep];
    uint8_t data = 0;
    uint8_t control = 0;
} gPar;

uint32_t ParRead(void*, uint16_t port, int) {
    switch (port - 0x378) {
        case 0:
            gPar.reads.fetch_add(1, std::memory_order_relaxed);
            return gPar.data;
        case 1:
            return 0x78;  // status: not busy, selected, no error
        default:
            return gPar.control;
    }
}

void ParWrite(void*, uint16_t port, int, uint32_t value) {
    std::lock_guard<std::mutex> g(gPar.lock);
    if (port == 0x378) {
        gPar.data = uint8_t(value);
        gPar.ring[gPar.writes % kKeep] = uint8_t(value);
        gPar.writes++;
    } else if (port == 0x37A) {
        gPar.control = uint8_t(value);
    }
}

const PlatPortOps kParOps = {ParRead, ParWrite};

std::once_flag gInitOnce;

}  // namespace

void PlatPicInstall(void) {
    PlatPortClaim(0x20, 2, &kPicOps, &gPic[0], "8259 master");
    PlatPortClaim(0xA0, 2, &kPicOps, &gPic[1], "8259 slave");
}

void PlatParportInstall(void) { PlatPortClaim(0x378, 3, &kParOps, &gPar, "parallel port"); }

void PlatEnsureInit(void) {
    std::call_once(gInitOnce, [] {
        PlatPicInstall();
        PlatParportInstall();
        PlatDma8237Install();
    });
}

int PlatPicLineMasked(int line) {
    if (line < 0 || line > 15) return 0;
    PlatEnsureInit();
    uint8_t m = gPic[0].imr.load(std::memory_order_acquire);
    if (line < 8) return (m >> line) & 1;
    if (m & 0x04) return 1;  // the slave's cascade input is masked
    return (gPic[1].imr.load(std::memory_order_acquire) >> (line - 8)) & 1;
}

uint8_t PlatPicMask(int controller) {
    PlatEnsureInit();
    return gPic[controller ? 1 : 0].imr.load(std::memory_order_acquire);
}

uint64_t PlatParportReads(void) { return gPar.reads.load(std::memory_order_relaxed); }

size_t PlatParportWrites(uint8_t* out, size_t max) {
    std::lock_guard<std::mutex> g(gPar.lock);
    size_t kept = gPar.writes < kKeep ? size_t(gPar.writes) : kKeep;
    size_t first = size_t(gPar.writes - kept);
    size_t n = kept < max ? kept : max;
    for (size_t i = 0; i < n; i++) out[i] = gPar.ring[(first + i) % kKeep];
    return size_t(gPar.writes);
}

void PlatParportReset(void) {
    std::lock_guard<std::mutex> g(gPar.lock);
    gPar.writes = 0;
    gPar.reads.store(0, std::memory_order_relaxed);
}
