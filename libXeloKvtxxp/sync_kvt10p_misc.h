// The KVT card as the model's time base: the block's work record, the block
// the interrupt handler shares, the set-up and close of the card, the
// wait-for-timer callback the step loop calls before each running step (with
// the overrun rule), the pause and execute-I/O callbacks and the interrupt
// manager. Inactive when the operating-system clock paces the run or in
// simulation.
#pragma once
#include <cstddef>
#include <cstdint>

#include "XeloIOUtil.h"

// The block's work record, in its 20 integer work words.
struct SyncKvt10pData {
    double lastStep;      // the calculation step seen at the last output (0 at start)
    double minStep;
    double maxStep;
    int32_t irq;
    int32_t base;         // PCI: first the card's index among cards of its type, then its base
    int32_t bus;          // 1 ISA, 2 PCI
    int32_t cardType;     // 1 to 3
    int32_t tickSelector; // 1: 1 us, 2: 0.5 us
    int32_t timeBase;     // 1 internal clock, 2 external clock
    double extFrequency;  // Hz
    int32_t precision;    // 0 high, 1 low
    double tick;          // seconds
};
enum { SYNC_KVT10P_WORK_WORDS = 20 };
static_assert(sizeof(SyncKvt10pData) <= SYNC_KVT10P_WORK_WORDS * 4, "the work record fits the 20 work words");

// The block shared with the interrupt handler (process-private heap memory).
struct DsSyncKvtXp {
    int32_t pauseFlag;      // 1 after start and after every pause
    uint32_t count;         // the handler adds 1 per card interrupt
    int32_t base;
    int32_t busCode;        // 0 ISA, 1 PCI
    int32_t irq;
    uint8_t eventFlag;      // the handler sets it to 1
    int32_t interruptId;
    VeNtoMedia event;       // the interrupt event the handler returns
    VePciDevice board_dev;  // vendor 0x135E and the card type's device id
    uint64_t stampNs;       // the platform clock at the handler's latest interrupt
};

enum { INTERRUPT_CHOICES = 6 };
extern const int32_t INTERRUPT_CHOICE[INTERRUPT_CHOICES];  // 0, 3, 5, 6, 7, 9

extern double XeloKvtCalculationStep;  // the step in force, published for other code
extern double KvtLastPause;            // step number at the last pause
extern uint32_t nb_irq_expected;       // interrupts consumed since the last resynchronisation
extern int32_t FirstTime;              // 1 until the first wait
extern DsSyncKvtXp* pDsSyncKvtXp;
extern VeIrqShmem kvtSharedInfoAdd;

// The interrupt manager's requests.
enum : int32_t { KVT_IRQ_ATTACH = 1, KVT_IRQ_DETACH = 2, KVT_IRQ_MASK = 3, KVT_IRQ_UNMASK = 4 };
struct VeSyncKvtXpIRQRequest {
    int32_t command;
    int32_t result;  // 1 on success
};

// Sets the card up from the work record. 0 success (and when inactive); -1
// card or counter failure; 1 self-test or callback registration failure.
int XeloInitKvt10pSync(SyncKvt10pData* work);
// Stops the card, detaches the interrupt and frees the shared block (not
// when inactive; the card only when this start had reserved its counters).
void XeloCloseKvt10pSync(SyncKvt10pData* work);
// The wait-for-timer callback. 0, or 1 when an interrupt wait failed (its
// time-out sets error status 33 once).
uint64_t WaitForTimer(void* work);
// The pause callback: masks the card interrupt, sets the pause flag.
void Pause_timer(void* work);
// The execute-I/O callback: publishes the step the block applied last.
void CB_ExecuteIO_synckvt10p(void* work);
// The step the block applied last (after limiting).
double XeloKvtCurrentStep(void);
// Applies the calculation step to the card's load registers when it
// changed (the block's output method).
void sync_kvt10p_loop(SyncKvt10pData* work);
// 1 when the card is inactive: the operating-system clock paces the run or
// it is a simulation.
int XeloKvtInactive(void);

// Attach (with ve_sync_kvtxp_handler and the shared block), detach, mask,
// unmask the card's interrupt; request->result 1 on success.
void VeSyncKvtXpIRQManager(VePciDevice* board_dev, VeSyncKvtXpIRQRequest* request);
// Attaches in the calling thread; *event the shared block's event. 0, or -1.
int VeSyncKvtXpAttachInterrupt(int32_t irq, void* data, VeNtoMedia** event);
// Detaches and clears the interrupt id. 0, or -1.
int VeSyncKvtXpDetachInterrupt(int32_t irq);

// The interrupt handler (sync_kvt10p_irq).
const nto_sigevent* ve_sync_kvtxp_handler(void* block, int id);
