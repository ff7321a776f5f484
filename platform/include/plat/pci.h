// The PCI server's calls (pci_attach, pci_present, pci_find_device, reads and
// writes of configuration space) over a simulated configuration table in
// which the device models put their cards. Bus 0 holds the simulated
// functions; a function's configuration space is 256 bytes, little-endian.
#pragma once
#include <cstddef>
#include <cstdint>

enum : int {
    NTO_PCI_SUCCESS = 0x00,
    NTO_PCI_DEVICE_NOT_FOUND = 0x86,
    NTO_PCI_BAD_REGISTER_NUMBER = 0x87,
    NTO_PCI_BUFFER_TOO_SMALL = 0x89,
};
enum : unsigned { NTO_PCI_INIT_ALL = 0x0002 };

// A handle (>= 0), or -1/ENODEV when the server is down (PlatPciSetServerUp).
int pci_attach(unsigned flags);
int pci_detach(unsigned handle);
// NTO_PCI_SUCCESS with the last bus number, or NTO_PCI_DEVICE_NOT_FOUND when no bus.
int pci_present(unsigned* lastbus, unsigned* version, unsigned* hardware);
// The index-th function (0 first) with these ids: NTO_PCI_SUCCESS with bus
// and devfunc (device << 3 | function), else NTO_PCI_DEVICE_NOT_FOUND.
int pci_find_device(unsigned device, unsigned vendor, unsigned index, unsigned* bus, unsigned* devfunc);
// count items of size 1, 2 or 4 bytes from offset. An absent function reads
// all ones (vendor 0xFFFF). NTO_PCI_SUCCESS or NTO_PCI_BAD_REGISTER_NUMBER.
int pci_read_config_bus(unsigned bus, unsigned devfunc, unsigned offset, unsigned count, size_t size, void* buff);
int pci_write_config_bus(unsigned bus, unsigned devfunc, unsigned offset, unsigned count, size_t size, const void* buff);

// ---- Simulated table ---------------------------------------------------------
struct PlatPciFunctionDesc {
    uint16_t vendor;
    uint16_t device;
    uint32_t class_rev;  // class code << 8 | revision
    uint32_t bar[6];     // BAR values as the BIOS assigned them (bit 0 set: I/O)
    uint8_t irq;         // interrupt line (configuration byte 0x3C)
};
// Puts a function on the bus at the next free device number; its devfunc in
// *devfunc. 0, or -1 when the bus is full.
int PlatPciAddFunction(const PlatPciFunctionDesc* desc, unsigned* devfunc);
// Takes it off the bus.
void PlatPciRemoveFunction(unsigned devfunc);
// Empties the table.
void PlatPciReset(void);
// With up 0 pci_attach fails and pci_present finds no bus (a machine without PCI).
void PlatPciSetServerUp(int up);
