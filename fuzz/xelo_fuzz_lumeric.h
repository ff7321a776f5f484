// What the Lumeric fuzz targets share: a board whose registers say what the
// input says. The driver initialises it as a DMA board (device 0x1B, four
// linked ports, board index 0); after that every register read takes the
// input's next little-endian word (0 once the input is spent) and writes go
// nowhere, so the driver meets any count, header, status or position a
// board and its modules could show. The texts the targets hand to the
// driver come from the same stream (a length byte, then the text).
//
// To write seeds, the board records instead: the driver's accesses go to a
// simulated board (platform/src/dev_lumeric.cpp) whose ports carry chains of
// modules that answer, and every value it reads is kept, in order, as the
// stream a later run plays back.
#pragma once
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "XeloGlobals.h"
#include "plat/clock.h"
#include "plat/lumeric_model.h"
#include "plat/mem.h"
#include "plat/pci.h"
#include "velumeric.h"
#include "velumericRegs.h"
#include "velumeric_internal.h"
#include "xelo_fuzz.h"

namespace lumfuzz {

constexpr uint64_t kWindowPhys = 0xC8000000ull;  // away from the simulated boards' windows
constexpr uint32_t kWindowBytes = 64u * 4096u;

struct Stream {
    const uint8_t* data = nullptr;
    size_t size = 0, at = 0;
    bool init = true;                       // the driver's initialisation: fixed answers
    std::vector<uint8_t>* record = nullptr;  // recording: what was read, in order
    volatile uint8_t* model = nullptr;      // recording: the simulated board's window
    PlatLumericBoard* modelBoard = nullptr;
};
inline Stream gStream;

inline void Append(uint32_t v) {
    for (int i = 0; i < 4; i++) gStream.record->push_back(uint8_t(v >> (8 * i)));
}

// The next word of the input, 0 once it is spent.
inline uint32_t NextWord() {
    uint32_t v = 0;
    for (int i = 0; i < 4 && gStream.at < gStream.size; i++) v |= uint32_t(gStream.data[gStream.at++]) << (8 * i);
    return v;
}

// What an initialising driver reads: four linked ports, board index 0.
inline uint32_t InitValue(uint32_t off) {
    if (off == VELUMERIC_REG_CONFIG) return 16000u | 0x10u << 16 | 4u << 24;
    if (off < 4 * VELUMERIC_PORT_STRIDE && off % VELUMERIC_PORT_STRIDE == VELUMERIC_REG_MONITOR) return 0xFFu;
    return 0;
}

inline uint32_t WindowRead(void*, uint32_t off, int) {
    off &= ~3u;
    if (gStream.model && !gStream.init) {
        const uint32_t v = VeRead32(gStream.model + off);
        Append(v);
        return v;
    }
    if (gStream.init) return InitValue(off);
    return NextWord();
}
inline void WindowWrite(void*, uint32_t off, int, uint32_t v) {
    if (gStream.model) VeWrite32(gStream.model + (off & ~3u), v);
}
inline const PlatMemWindowOps kWindowOps = {WindowRead, WindowWrite};

// A word of the stream that the target itself takes (a count, a status);
// recording, the word given is written to the stream.
inline uint32_t TakeWord(uint32_t planned) {
    if (!gStream.record) return NextWord();
    Append(planned);
    return planned;
}

// A text of the stream: a length byte, then that many bytes; recording, the
// text given is written to the stream. A copy of exactly its size.
inline char* TakeText(const char* planned) {
    std::string t;
    if (gStream.record) {
        t = planned ? planned : "";
        if (t.size() > 255) t.resize(255);
        gStream.record->push_back(uint8_t(t.size()));
        gStream.record->insert(gStream.record->end(), t.begin(), t.end());
    } else if (gStream.at < gStream.size) {
        size_t n = gStream.data[gStream.at++];
        if (n > gStream.size - gStream.at) n = gStream.size - gStream.at;
        t.assign(reinterpret_cast<const char*>(gStream.data + gStream.at), n);
        gStream.at += n;
    }
    char* c = static_cast<char*>(malloc(t.size() + 1));
    if (!c) abort();
    memcpy(c, t.data(), t.size());
    c[t.size()] = '\0';
    return c;
}

// The board on the window: found, initialised and its tables filled as the
// board system layer does it. Aborts when the driver refuses it.
inline bdStruct* MakeBoard() {
    cpuSpeedMhz = uint32_t(SysPageCyclesPerSec() / 1000000u);  // as start-up sets it
    if (PlatMemWindowAdd(kWindowPhys, kWindowBytes, &kWindowOps, nullptr) != 0) abort();
    bdStruct* b = static_cast<bdStruct*>(calloc(1, sizeof(bdStruct)));
    if (!b) abort();
    b->vendorId = 0xEDDD;
    b->deviceId = 0x1B;
    b->irq = 5;
    b->barBase = uint32_t(kWindowPhys);
    b->present = 1;
    b->mode = velumeric_createModeStruct(0, 0, 0, 2, 0, 0, 1);
    if (!b->mode || velumeric_initBoard(b) != 0 || velumeric_setFcnsPtrs(b) != 1) {
        fprintf(stderr, "fuzz: the driver refused the board\n");
        abort();
    }
    gStream.init = false;
    return b;
}

// Recording: a simulated board of the same device whose four ports carry
// chains of two modules (nodes 1 and 2); its window becomes the one the
// scripted board forwards to.
inline void RecordThrough(std::vector<uint8_t>* record) {
    PlatLumericBoardDesc desc = {0x1B, 9, 0, 4, {"chain:2", "chain:2", "chain:2", "chain:2"}};
    gStream.modelBoard = PlatLumericAddBoard(&desc);
    if (!gStream.modelBoard) abort();
    unsigned bus = 0, devfunc = 0;
    uint32_t bar = 0;
    if (pci_find_device(0x1B, 0xEDDD, 0, &bus, &devfunc) != 0 ||
        pci_read_config_bus(bus, devfunc, 0x10, 1, 4, &bar) != 0)
        abort();
    void* m = mmap_device_memory(nullptr, kWindowBytes, 0, 0, bar);
    if (m == MAP_FAILED) abort();
    gStream.model = static_cast<volatile uint8_t*>(m);
    gStream.record = record;
}

// The start of a Lumeric target: its clock (each look 100 us, so that a
// poll's bound passes in a few looks), private directory, engine and board;
// with XELO_FUZZ_WRITE_SEEDS set, the board records into record (the
// simulated board sees the driver's initialisation too). The seeds'
// directory, or null.
inline const char* Start(bdStruct** board, std::vector<uint8_t>* record) {
    xelofuzz::UseLookClock(100000);
    xelofuzz::EnterPrivateDir();
    xelofuzz::StartEngine();
    global_print_level = 3;
    const char* seeds = getenv("XELO_FUZZ_WRITE_SEEDS");
    if (seeds) RecordThrough(record);
    *board = MakeBoard();
    return seeds;
}

// A module of the board (node 1 on port 0 until a target sets it) with its
// request buffer and a receive registration that hands its replies to cb.
inline velumericModule* MakeModule(bdStruct* board, const char* name, velumericModuleCB cb) {
    moduleData* d = vesystem_createModuleData(1, 0, 0);
    velumericModule* m = d ? vesystem_createModuleHandle(d) : nullptr;
    if (!m) abort();
    snprintf(d->name, sizeof d->name, "%s", name);
    m->board = board;
    if (velumeric_InitModule(m) < 0 || (cb && velumeric_registerReceiveCB(m, cb, nullptr) != 1)) {
        fprintf(stderr, "fuzz: the module was not set up\n");
        abort();
    }
    return m;
}

}  // namespace lumfuzz
