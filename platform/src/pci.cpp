// The PCI server over a simulated configuration table. Device models put
// their cards on bus 0 with the ids, BARs and interrupt line the BIOS would
// have assigned; drivers find and read them through the server's calls.
#include "plat/pci.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// Keeps one 256-byte configuration image per slot and answers attach, search, read and write calls
// from those images. Device models fill a slot through PlatPciAddFunction, and from then on
// searches and config accesses see it until it is removed or the bus is reset. One mutex guards
// the whole table, so a search or a multi-byte access never sees a half-built slot. The server-up
// flag is separate and atomic: it decides only what pci_attach and pci_present answer, while the
// other calls work on the table regardless.
constexpr int kSlots = 32;  // bus 0, devices 0..31, function 0
struct Function {
    bool present;
    uint8_t config[256];
};
Function gBus[kSlots];
std::mutex gLock;
std::atomic<bool> gServerUp{true};
std::atomic<int> gNextHandle{1};

// Stores the value lowest byte first, the order configuration space uses, whatever the host's own
// order: 0x12345678 becomes 78 56 34 12.
void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The caller must hold gLock, also while it uses the returned pointer. The slot is in the bits
// above the low three: 0x18 gives slot 3, while 0x19 names function 1 and yields null.
Function* Find(unsigned bus, unsigned devfunc) {
    if (bus != 0 || (devfunc & 7) != 0 || (devfunc >> 3) >= unsigned(kSlots)) return nullptr;
    Function* f = &gBus[devfunc >> 3];
    return f->present ? f : nullptr;
}

}  // namespace

int pci_attach(unsigned flags) {
    (void)flags;
    if (!gServerUp.load()) {
        errno = ENODEV;
        return -1;
    }
    return gNextHandle.fetch_add(1);
}

int pci_detach(unsigned handle) {
    (void)handle;
    return 0;
}

int pci_present(unsigned* lastbus, unsigned* version, unsigned* hardware) {
    if (!gServerUp.load()) return NTO_PCI_DEVICE_NOT_FOUND;
    if (lastbus) *lastbus = 0;
    if (version) *version = 0x0210;
    if (hardware) *hardware = 0x01;
    return NTO_PCI_SUCCESS;
}

int pci_find_device(unsigned device, unsigned vendor, unsigned index, unsigned* bus, unsigned* devfunc) {
    std::lock_guard<std::mutex> g(gLock);
    unsigned seen = 0;
    for (int d = 0; d < kSlots; d++) {
        const Function& f = gBus[d];
        if (!f.present) continue;
        unsigned v = f.config[0] | (f.config[1] << 8);
        unsigned id = f.config[2] | (f.config[3] << 8);
        if (v != vendor || id != device) continue;
        // index counts matches from 0 in slot order, so index 1 skips the first matching card and
        // returns the second.
        if (seen++ == index) {
            if (bus) *bus = 0;
            if (devfunc) *devfunc = unsigned(d) << 3;
            return NTO_PCI_SUCCESS;
        }
    }
    return NTO_PCI_DEVICE_NOT_FOUND;
}

int pci_read_config_bus(unsigned bus, unsigned devfunc, unsigned offset, unsigned count, size_t size, void* buff) {
    // The size test comes first because a size of 0 would divide by zero in the alignment test. An
    // access may end exactly at 256: offset 0xFC with one 4-byte item passes.
    if (!buff || (size != 1 && size != 2 && size != 4) || offset % size != 0 || offset + count * size > 256)
        return NTO_PCI_BAD_REGISTER_NUMBER;
    std::lock_guard<std::mutex> g(gLock);
    const Function* f = Find(bus, devfunc);
    uint8_t* out = static_cast<uint8_t*>(buff);
    // An absent function still reads successfully, as all ones, like an empty slot on a real bus.
    for (unsigned i = 0; i < count * size; i++) out[i] = f ? f->config[offset + i] : 0xFF;
    return NTO_PCI_SUCCESS;
}

int pci_write_config_bus(unsigned bus, unsigned devfunc, unsigned offset, unsigned count, size_t size, const void* buff) {
    if (!buff || (size != 1 && size != 2 && size != 4) || offset % size != 0 || offset + count * size > 256)
        return NTO_PCI_BAD_REGISTER_NUMBER;
    std::lock_guard<std::mutex> g(gLock);
    Function* f = Find(bus, devfunc);
    if (!f) return NTO_PCI_DEVICE_NOT_FOUND;
    // ids, class and header type are read-only
    const uint8_t* in = static_cast<const uint8_t*>(buff);
    for (unsigned i = 0; i < count * size; i++) {
        unsigned o = offset + i;
        // Protected bytes are skipped one by one and the call still succeeds: a 4-byte write at
        // 0x0C changes 0x0C, 0x0D and 0x0F but leaves 0x0E.
        if (o < 4 || (o >= 8 && o < 0x0C) || o == 0x0E) continue;
        f->config[o] = in[i];
    }
    return NTO_PCI_SUCCESS;
}

int PlatPciAddFunction(const PlatPciFunctionDesc* desc, unsigned* devfunc) {
    if (!desc) return -1;
    std::lock_guard<std::mutex> g(gLock);
    for (int d = 0; d < kSlots; d++) {
        Function& f = gBus[d];
        if (f.present) continue;
        // Removal only clears the present flag, so a reused slot still holds the previous card's
        // bytes until this.
        memset(f.config, 0, sizeof f.config);
        f.config[0] = uint8_t(desc->vendor);
        f.config[1] = uint8_t(desc->vendor >> 8);
        f.config[2] = uint8_t(desc->device);
        f.config[3] = uint8_t(desc->device >> 8);
        f.config[4] = 0x07;  // command: I/O, memory, bus master
        Put32(&f.config[8], desc->class_rev);
        for (int b = 0; b < 6; b++) Put32(&f.config[0x10 + 4 * b], desc->bar[b]);
        f.config[0x3C] = desc->irq;
        f.config[0x3D] = desc->irq ? 1 : 0;  // interrupt pin A
        f.present = true;
        if (devfunc) *devfunc = unsigned(d) << 3;
        return 0;
    }
    return -1;
}

void PlatPciRemoveFunction(unsigned devfunc) {
    std::lock_guard<std::mutex> g(gLock);
    if ((devfunc >> 3) < unsigned(kSlots)) gBus[devfunc >> 3].present = false;
}

void PlatPciReset(void) {
    std::lock_guard<std::mutex> g(gLock);
    for (auto& f : gBus) f.present = false;
}

void PlatPciSetServerUp(int up) { gServerUp.store(up != 0); }
