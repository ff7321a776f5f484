// The DM6210 analog input block's start and I/O-callback code: the block's
// work record (kept in the model's work memory, and so in snapshot files),
// the board's opening, the channel scan and the execute-I/O callback.
#pragma once
#include <cstddef>
#include <cstdint>

#include "rtwtypes.h"

enum {
    DM6210_AIN_MAX_CHANNELS = 16,
    DM6210_AIN_WORK_WORDS = 23,     // integer work words the block asks for
    DM6210_AIN_START_ERROR = 3,     // executive error status of a failed start
    DM6210_AIN_RUN_ERROR = 43,      // and of a board that stops converting in the run
    DM6210_AIN_MAX_BLOCKS = 8,      // DM6210 blocks one program can hold
};
// The longest the scan waits for one conversion (the board takes 10 us)
// before it takes the board for silent.
constexpr uint64_t kDm6210ConversionBoundNs = 1000000;

// The block's work record as the model's work memory holds it. The output
// vector's slot is a 32-bit handle of the block in this process (never an
// address): a snapshot writes the record as it stands, and a restore puts
// back only what the block reads from it, its raw samples.
struct Dm6210AInWork {
    int32_t base;       // base port B
    uint8_t extIO;      // scan in the execute-I/O callback
    uint8_t count;      // channel count (the output width's low byte)
    uint8_t error;      // 1 after a failed start
    uint8_t reserved;
    int32_t range;      // 0 to 2
    uint32_t outputs;   // handle of the block's output vector
    int32_t raw[DM6210_AIN_MAX_CHANNELS];
};
static_assert(sizeof(Dm6210AInWork) == 80, "DM6210 work record size");
static_assert(offsetof(Dm6210AInWork, extIO) == 4 && offsetof(Dm6210AInWork, count) == 5 &&
                  offsetof(Dm6210AInWork, error) == 6 && offsetof(Dm6210AInWork, range) == 8 &&
                  offsetof(Dm6210AInWork, outputs) == 12 && offsetof(Dm6210AInWork, raw) == 16,
              "DM6210 work record offsets");
static_assert(sizeof(Dm6210AInWork) <= DM6210_AIN_WORK_WORDS * 4, "the record fits the block's work words");

// Enters a block's start in this process: its record, its output vector and
// the output width in full. The record's handle slot is set. 0, or -1 when
// the process holds DM6210_AIN_MAX_BLOCKS blocks already.
int Dm6210AInAttach(Dm6210AInWork* work, real_T* outputs, int32_t width);

// Checks and opens the board for a filled work record: the channel count
// (on the full width entered by Dm6210AInAttach) and the range; registers
// the execute-I/O callback when asked; gains I/O privilege, maps the ports
// and clears the board interrupt. 0, or -1 with the error flag set (and a
// message printed) when a check or a step fails.
int XeloInit_dm6210_AIn(Dm6210AInWork* work);

// The execute-I/O callback: scans every channel into the raw samples.
// Nothing for a block whose start failed or whose board fell silent.
void CB_ExecuteIO_dm6210_AIn(void* work);

// The output method's work for an opened block: the scan (without external
// I/O), then every raw sample to volts into the kept output vector. Nothing
// for a record that was not opened, nor for external I/O in a simulation
// that the operating-system clock does not pace (no callback runs there).
void Dm6210AInOutputs(Dm6210AInWork* work);
