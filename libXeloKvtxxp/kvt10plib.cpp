// The KVT timer card library: chip access through the card's ports, its
// interrupt control, the ISA probe and PCI search, the reset of a card's
// chips and the time base's set-up with its interrupt self-test.
#include "kvt10plib.h"

#include <cstdio>

#include "Am9513.h"
#include "XeloPrint.h"
#include "plat/clock.h"
#include "plat/ports.h"
#include "sync_kvt10p_misc.h"

// Drives the card through pairs of ports: a command written to base + 1 selects a register or acts
// on counters, and data bytes then pass through base, low byte first. The register and counter
// helpers only build command bytes on top of that protocol, so a command and its data must not be
// interleaved with another access to the same chip. Set-up uses them to cascade counters 4 and 5,
// then attaches to the interrupt and polls for its events. The table of reset cards and the
// kvtlib_ variables are shared by the whole process.
#define TAG_FILE "kvt10plib"

uint32_t ISACardAddresses[KVT_MAX_ISA_CARDS];
int32_t NbKvtXpISACard = 0;
uint16_t kvtlib_addr = 0;
int32_t kvtlib_type = 0;
VeNtoMedia* kvtlib_media = nullptr;

namespace {

// Counter 4 gives 0x08, so arm_ctr sends 0x28. A number outside 1 to 5 gives 0, a command that
// selects no counter.
inline uint8_t CounterBit(int n) { return (n >= 1 && n <= 5) ? uint8_t(1u << (n - 1)) : 0; }

// Polls for the attached interrupt's event every few milliseconds for up to ms.
bool InterruptWithin(uint32_t ms) {
    const uint64_t end = PlatNowNs() + uint64_t(ms) * 1000000u;
    for (;;) {
        // The event is tested before the deadline, so one arriving during the last sleep still
        // counts.
        if (VeMsgCheckPulse() == 0) return true;
        if (PlatNowNs() >= end) return false;
        PlatSleepMs(2);
    }
}

}  // namespace

void io_delay(void) {}

void write_chip(uint16_t base, uint8_t command, uint8_t high, uint8_t low) {
    out8(uint16_t(base + 1), command);
    io_delay();
    out8(base, low);
    io_delay();
    out8(base, high);
    io_delay();
}

void read_chip(uint16_t base, uint8_t command, uint8_t* high, uint8_t* low) {
    out8(uint16_t(base + 1), command);
    // Both bytes are read even if the caller passes a null pointer for one, which keeps the
    // low/high sequence complete.
    const uint8_t l = in8(base);
    const uint8_t h = in8(base);
    if (low) *low = l;
    if (high) *high = h;
}

void set_mode_reg(uint16_t base, int n, uint8_t high, uint8_t low) { write_chip(base, uint8_t(n), high, low); }
void set_load_reg(uint16_t base, int n, uint8_t high, uint8_t low) { write_chip(base, uint8_t(0x08 + n), high, low); }
void set_hold_reg(uint16_t base, int n, uint8_t high, uint8_t low) { write_chip(base, uint8_t(0x10 + n), high, low); }

void load_ctr(uint16_t base, int n) { out8(uint16_t(base + 1), uint8_t(AM9513_LOAD + CounterBit(n))); }
void arm_ctr(uint16_t base, int n) { out8(uint16_t(base + 1), uint8_t(AM9513_ARM + CounterBit(n))); }
void save_ctr(uint16_t base, int n) { out8(uint16_t(base + 1), uint8_t(AM9513_SAVE + CounterBit(n))); }

void init_interrupt_kvt(uint16_t base, int on) {
    const uint16_t port = uint16_t(base + KVT_INT_CONTROL);
    if (on) out8(port, uint8_t(in8(port) | KVT_INT_ENABLE));
    else out8(port, 0);
}

int VerifyKvtXpISA(uint16_t base) {
    uint8_t high = 0, low = 0;
    read_chip(base, AM9513_MASTER_MODE, &high, &low);
    write_chip(base, AM9513_MASTER_MODE, uint8_t(KVT_VERIFY_PATTERN >> 8), uint8_t(KVT_VERIFY_PATTERN));
    uint8_t h2 = 0, l2 = 0;
    read_chip(base, AM9513_MASTER_MODE, &h2, &l2);
    // The old value goes back before the verdict, whether or not the pattern matched.
    write_chip(base, AM9513_MASTER_MODE, high, low);
    return (uint16_t(h2 << 8) | l2) == KVT_VERIFY_PATTERN ? 0 : -1;
}

uint16_t XeloKvtXpDeviceId(int type) {
    switch (type) {
        case 1: return KVT_DEVICE_TYPE1;
        case 2: return KVT_DEVICE_TYPE2;
        case 3: return KVT_DEVICE_TYPE3;
        default: return 0;
    }
}

namespace {

int FindCard(int type, int index, VePciDevice* dev) {
    const uint16_t id = XeloKvtXpDeviceId(type);
    // The index must fit the 8-bit field: 256 would wrap to 0 and find the first card. On this
    // early return *dev stays unset, so callers read it only after success.
    if (id == 0 || index < 0 || index > 255 || !VeVerifyPciBus()) return 0;
    *dev = VePciDevice{};
    dev->vendorId = KVT_VENDOR_ID;
    dev->deviceId = id;
    dev->index = uint8_t(index);
    dev->barNum = KVT_PCI_BAR;
    return VePciFindDevice(dev);
}

}  // namespace

uint32_t XeloLocateKvtXpPCI(int type, int index) {
    VePciDevice dev;
    return FindCard(type, index, &dev) ? dev.barBase : 0;
}

int32_t XeloFindPCIKvtXpIRQ(int type, int index) {
    VePciDevice dev;
    return FindCard(type, index, &dev) ? int32_t(dev.irq) : -1;
}

int ResetKvtXpCard(uint16_t base, int type) {
    // Any base passed in is recorded here, whatever its bus. A known base succeeds even when the
    // table is full, and a full table refuses a new one before its chips are touched.
    for (int32_t i = 0; i < NbKvtXpISACard; i++)
        if (ISACardAddresses[i] == base) return 0;
    if (NbKvtXpISACard >= KVT_MAX_ISA_CARDS) return -1;
    const int chips = type == 1 ? 4 : type == 2 ? 2 : 1;
    // Type 2 at base 0x300 resets the chips at 0x300 and 0x302.
    for (int k = 0; k < chips; k++) Reset9513(uint16_t(base + KVT_CHIP_STRIDE * k));
    ISACardAddresses[NbKvtXpISACard++] = base;
    return 0;
}

int init_kvt10p(uint16_t base, int32_t irq, int32_t bus) {
    kvtlib_addr = base;
    kvtlib_type = bus - 1;
    write_chip(base, AM9513_MASTER_MODE, uint8_t(KVT_MASTER_MODE >> 8), uint8_t(KVT_MASTER_MODE));
    set_mode_reg(base, 4, uint8_t(KVT_CTR4_MODE >> 8), uint8_t(KVT_CTR4_MODE));
    set_mode_reg(base, 5, uint8_t(KVT_CTR5_MODE >> 8), uint8_t(KVT_CTR5_MODE));
    set_load_reg(base, 4, uint8_t(KVT_SELFTEST_FIRST >> 8), uint8_t(KVT_SELFTEST_FIRST));
    set_load_reg(base, 5, uint8_t(KVT_SELFTEST_FIRST >> 8), uint8_t(KVT_SELFTEST_FIRST));
    load_ctr(base, 4);
    load_ctr(base, 5);
    arm_ctr(base, 4);
    arm_ctr(base, 5);
    PlatSleepMs(KVT_SELFTEST_SETTLE_MS);
    if (bus == 2) init_interrupt_kvt(base, 1);
    // Written only after arming, so the running counts keep their long first load. At a 1 us tick
    // counter 4 runs about 13 periods of 4095 during the settling sleep, then about 4082 of 255,
    // so counter 5 first expires after roughly 1.09 s.
    set_load_reg(base, 4, uint8_t(KVT_SELFTEST_NEXT >> 8), uint8_t(KVT_SELFTEST_NEXT));
    set_load_reg(base, 5, uint8_t(KVT_SELFTEST_NEXT >> 8), uint8_t(KVT_SELFTEST_NEXT));

    const int r = VeSyncKvtXpAttachInterrupt(irq, nullptr, &kvtlib_media);
    if (r == -1) {
        printf("kvt10plib: VeSyncKvtXpAttachInterrupt returned an error: %d\n", r);
        return -1;
    }
    // The first interrupt comes once the cascade of 0x0FFF loads has run
    // out (about a second at a 1 us tick); the later ones every 255 x 255 ticks.
    int result = 0;
    if (!InterruptWithin(KVT_SELFTEST_FIRST_MS)) {
        XeloPrint(XELO_PREFIX_ERROR " kvt10plib:  Failed to generate interrupt \n");
        result = -1;
    }
    for (int i = 0; result == 0 && i < 5; i++) {
        // At a 1 us tick the period is 65,025 ticks, about 65 ms, so each sleep spans at least one
        // interrupt.
        PlatSleepMs(KVT_SELFTEST_POLL_MS);
        if (VeMsgCheckPulse() != 0) {
            printf(" Failed to generate interrupt \n");
            result = -1;
        }
    }
    // One exit path: the self-test's attach never outlives it.
    if (VeSyncKvtXpDetachInterrupt(irq) != 0) result = -1;
    // The counters are left running on success, as the time base needs them; close_kvt10p silences
    // their outputs.
    return result;
}

// Rewrites only the modes, with the outputs inactive; the interrupt enable bit and the kvtlib_
// variables keep their values.
void close_kvt10p(uint16_t base) {
    write_chip(base, AM9513_MASTER_MODE, uint8_t(KVT_MASTER_MODE >> 8), uint8_t(KVT_MASTER_MODE));
    set_mode_reg(base, 4, uint8_t(KVT_CTR4_MODE_OFF >> 8), uint8_t(KVT_CTR4_MODE_OFF));
    set_mode_reg(base, 5, uint8_t(KVT_CTR5_MODE_OFF >> 8), uint8_t(KVT_CTR5_MODE_OFF));
}
