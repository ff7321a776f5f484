// Pacing of the steps by the operating-system clock: the clock period chosen so
// that a whole number of ticks makes one step, the IRQ 0 tick handler that
// counts them, and the step loop's wait for the next step (interrupt or polling).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "XeloIOUtil.h"
#include "plat/kernel.h"

// The pacing descriptor: one per process, allocated zeroed by the pre-run
// set-up and kept to the end. Process-private.
struct SyncOsDescr {
    double lastProgrammedStep;  // step (whole us) the clock was last set up for; 0 after init
    int32_t clockResolution;    // us per clock tick (the whole step when polling)
    int32_t pollingFlag;        // non-zero: time-stamp-counter polling
    int32_t setupDone;          // 1 after the first XeloSetSyncOS
};
static_assert(sizeof(SyncOsDescr) == 24 && offsetof(SyncOsDescr, clockResolution) == 8 &&
                  offsetof(SyncOsDescr, pollingFlag) == 12 && offsetof(SyncOsDescr, setupDone) == 16,
              "SyncOsDescr field order");

// The block shared by the tick handler and the waiting thread, without locks.
struct XeloSyncOsBlock {
    std::atomic<int32_t> resyncFlag;   // 1: the next wait resynchronises
    std::atomic<uint32_t> stepEvents;  // raised by the handler since the last resync
    std::atomic<int32_t> pausedFlag;   // 1: the handler counts nothing
    std::atomic<uint32_t> tickCount;   // ticks since the last step event
    std::atomic<uint8_t> eventRaised;  // 1: a step event no wait has consumed
    std::atomic<uint64_t> nextDeadline;  // platform clock (ns) of the step after the last step event; 0: none yet
                                         // (one step after it is the grid deadline of that event)
};

extern SyncOsDescr* sync_OS_ld;             // the pre-run set-up's descriptor, or null
extern XeloSyncOsBlock dsSyncOS;
extern std::atomic<int32_t> sync_qnx_clk_res_factor;  // clock ticks per step; 1 at load
extern double OSLastPause;                  // step number at the last pause; 0 at load
extern VeNtoMedia SyncQnxMedia;             // the step event the handler returns
extern VeNtoMedia* SyncQnxMediaP;           // its address, stored by the attach
extern int32_t SyncQnxInterruptId;          // id of the IRQ 0 attach; -1 when none

// A wait for a clock interrupt ends as failed after this long: the larger of
// one second and ten steps (XeloCalculationStep), so that a tick source that
// stopped cannot hang the step loop.
enum : int32_t { XELO_SYNC_OS_WAIT_MIN_MS = 1000, XELO_SYNC_OS_WAIT_STEPS = 10 };
// The bound of one wait for a clock interrupt, in nanoseconds.
uint64_t XeloSyncOsWaitBoundNs(void);

// The polling wait (and in interrupt mode the clock's tick source) sleeps on
// the clock until this many microseconds before each deadline and spins the
// rest; XELO_PACING_SPIN_US (0 to 1000000) sets it, read by
// XeloInit_sync_OS. The default covers the usual wake-up latency of a
// real-time thread on Linux; a step at or below the spin is spun whole (at
// 20 us, sleeping the first half of each step loses several times more
// steps than spinning all of it, for a few per cent of a CPU: bench_pacing).
enum : int32_t { XELO_PACING_SPIN_US_DEFAULT = 50 };
// The spin in force, in microseconds.
int64_t XeloSyncOsSpinUs(void);
// The deadline of the grid that the last wait's step runs on (the polling
// wait's on the time-stamp counter, the interrupt wait's on the platform
// clock); for measurements.
uint64_t XeloSyncOsDeadlineNs(void);
// The clock when the last wait (either kind) began, as it judged the step
// late or not; for measurements.
uint64_t XeloSyncOsWaitBeganNs(void);

// Resets the shared block and the expected count, registers the wait callback
// (polling or interrupt) and the pause callback. The pause registration's
// result: 0, or 1 when out of memory (also for a null descriptor).
int XeloInit_sync_OS(SyncOsDescr* descr);
// Programs the clock for XeloCalculationStep_us (returns at once when that
// step is the last one programmed). A step the clock cannot make prints the
// failure and sets error status 2 ("sync_qnx_loop") before step 1.5.
void XeloSetSyncOS(SyncOsDescr* descr);
// Detaches the clock interrupt (interrupt mode only); a later wait would
// attach again. Nothing for a null descriptor.
void XeloClose_sync_OS(SyncOsDescr* descr);

// The pause callback: the handler stops counting and the next wait resynchronises.
void CB_Pause_sync_OS(void* userValue);
// Waits for the next step event of IRQ 0 (attaching on the first call). 0, or
// 1 when a wait failed (no interrupt attached, time-out, signal).
uint64_t CB_WaitForTimer_sync_OS(void* userValue);
// Waits for the next deadline of the step grid on the time-stamp counter:
// sleeps, then spins the last XeloSyncOsSpinUs(); a late start or a late
// wake counts its late and lost steps as overruns. 0.
uint64_t CB_WaitForTimer_sync_Polling(void* userValue);

// The IRQ 0 handler: counts ticks; returns the step event every
// sync_qnx_clk_res_factor ticks, else null (also while paused).
const nto_sigevent* ve_sync_qnx_handler(void* area, int id);

// One request on the clock interrupt.
enum : int32_t {
    VE_SYNC_QNX_ATTACH = 1,
    VE_SYNC_QNX_DETACH = 2,
    VE_SYNC_QNX_MASK = 3,
    VE_SYNC_QNX_UNMASK = 4,
};
struct VeSyncQNXIRQRequest {
    int32_t command;      // VE_SYNC_QNX_*
    VeNtoMedia* event;    // out (attach): the step event
    int32_t result;       // 1 done, 0 failed
    int32_t irq;
    int32_t interruptId;  // out (attach), in (detach, mask, unmask)
};
// Carries out the request and sets its result; an unknown command leaves the
// result as it was.
void VeSyncQNXIRQManager(VeSyncQNXIRQRequest* request);
// Attaches the handler to irq from the calling thread (which then receives the
// step events); stores the event in *event. The interrupt id, or -1.
int VeSyncQNXAttachInterrupt(int32_t irq, VeNtoMedia** event);
// Detaches the interrupt id. 0, or -1 when the detach failed.
int VeSyncQNXDetachInterrupt(int32_t interruptId);
