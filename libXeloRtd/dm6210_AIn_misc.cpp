// The DM6210 block's start and I/O-callback code. Each started block is kept
// in a small process-wide table with what its start decided (base, range,
// count, external I/O, output vector): the methods and the callback work
// from that copy, so a work record that a snapshot restore rewrites changes
// only the raw samples. The channel scan waits for each conversion at most
// kDm6210ConversionBoundNs: a board that does not finish is named in an
// error, sets the executive's error status and is left alone from then on.
#include "dm6210_AIn_misc.h"

#include "Drvr6210.h"
#include "XeloGlobals.h"
#include "XeloIO.h"
#include "XeloIOUtil.h"
#include "XeloPrint.h"
#include "plat/clock.h"
#include "plat/ports.h"

#define TAG_FILE "dm6210_AIn_misc"

namespace {

struct Dm6210Block {
    Dm6210AInWork* work;  // null: a free entry
    real_T* outputs;
    int32_t width;        // the output width in full
    uint16_t base;
    uint8_t count;
    uint8_t range;
    bool extIO;
    bool open;            // the start succeeded
    bool silent;          // the board stopped converting
};

Dm6210Block gBlocks[DM6210_AIN_MAX_BLOCKS] = {};

Dm6210Block* Find(const void* work) {
    if (!work) return nullptr;
    for (Dm6210Block& b : gBlocks)
        if (b.work == work) return &b;
    return nullptr;
}

int Fail(Dm6210AInWork* work, Dm6210Block* b) {
    work->error = 1;
    if (b) b->open = false;
    return -1;
}

// Waits while the board converts, within the bound. False when the board is
// (or has just become) silent. The clock is read before each look at the
// status, so the look that decides is one made after the bound passed: a
// thread held off past the bound after it saw "converting" looks once more.
bool WaitConversion(Dm6210Block* b) {
    const uint64_t start = ClockCycles();
    const uint64_t bound = uint64_t(double(SysPageCyclesPerSec()) * 1e-9 * double(kDm6210ConversionBoundNs));
    for (;;) {
        const bool late = ClockCycles() - start > bound;
        if (!IsADConverting6210(b->base)) return true;
        if (late) break;
    }
    b->silent = true;
    XELO_ERR("sfun_dm6210_ain: DM6210 board at 0x%x does not end its conversions; the board is left alone",
             unsigned(b->base));
    XeloSetErrorStatus(DM6210_AIN_RUN_ERROR, "sfun_dm6210_ain");
    return false;
}

// Scans channels 0 to count - 1 into the raw samples: each conversion is
// started, the next channel selected at once (the multiplexer settles while
// the converter works), the sample read when the conversion ends. Leaves
// channel count selected. False when the board fell silent.
bool Scan(Dm6210Block* b) {
    SetChannel6210(b->base, 0);
    for (int i = 0; i < b->count; i++) {
        StartConversion6210(b->base);
        SetChannel6210(b->base, uint8_t(i + 1));
        if (!WaitConversion(b)) return false;
        b->work->raw[i] = ReadADData6210(b->base);
    }
    return true;
}

bool Usable(const Dm6210Block* b) { return b && b->open && !b->silent; }

}  // namespace

int Dm6210AInAttach(Dm6210AInWork* work, real_T* outputs, int32_t width) {
    Dm6210Block* b = Find(work);
    for (int i = 0; !b && i < DM6210_AIN_MAX_BLOCKS; i++)
        if (!gBlocks[i].work) b = &gBlocks[i];
    if (!b) {
        XELO_ERR("Too many DM6210 blocks (%d max.)", int(DM6210_AIN_MAX_BLOCKS));
        return -1;
    }
    *b = Dm6210Block{};
    b->work = work;
    b->outputs = outputs;
    b->width = width;
    work->outputs = uint32_t(b - gBlocks) + 1;
    return 0;
}

int XeloInit_dm6210_AIn(Dm6210AInWork* work) {
    work->error = 0;
    Dm6210Block* b = Find(work);
    const int32_t width = b ? b->width : work->count;
    if (width > DM6210_AIN_MAX_CHANNELS || width < 0) {
        XELO_ERR("Too many outputs (%d max.)", int(DM6210_AIN_MAX_CHANNELS));
        return Fail(work, b);
    }
    if (uint32_t(work->range) > 2) {
        XELO_ERR("Voltage range error (0,1,2)");
        return Fail(work, b);
    }
    if (!b) {
        XELO_ERR("DM6210 block at 0x%x was not entered by its start", unsigned(work->base));
        return Fail(work, b);
    }
    b->base = uint16_t(work->base);
    b->count = uint8_t(width);
    b->range = uint8_t(work->range);
    b->extIO = work->extIO != 0;
    if (b->extIO && Register_CB_ExecuteIO(work, CB_ExecuteIO_dm6210_AIn) != 0) {
        XELO_ERR("Cannot register the DM6210 execute-I/O callback");
        return Fail(work, b);
    }
    if (VeInitIOAccess() == -1) {
        XELO_ERR("No I/O privilege for the DM6210 board");
        return Fail(work, b);
    }
    if (VeInitPortAccess(work->base, DM6210_PORT_COUNT) == NTO_MAP_DEVICE_FAILED) {
        XELO_ERR("Cannot map the DM6210 ports at 0x%x", unsigned(work->base));
        return Fail(work, b);
    }
    InitBoard6210(b->base);
    b->open = true;
    return 0;
}

void CB_ExecuteIO_dm6210_AIn(void* work) {
    Dm6210Block* b = Find(work);
    if (Usable(b)) Scan(b);
}

void Dm6210AInOutputs(Dm6210AInWork* work) {
    Dm6210Block* b = Find(work);
    if (!b || !b->open) return;
    // Unpaced simulation runs no execute-I/O callbacks: the outputs stand.
    if (b->extIO && XeloSyncOS != 1 && XeloSimulationMode == 1) return;
    if (!b->extIO && !b->silent && Scan(b)) SetChannel6210(b->base, 0);
    static const double kOffset[3] = {2048.0, 2048.0, 0.0};
    static const double kPerVolt[3] = {409.6, 204.8, 409.6};
    for (int i = 0; i < b->count; i++)
        b->outputs[i] = (double(work->raw[i]) - kOffset[b->range]) / kPerVolt[b->range];
}
