// The I/O callback registry: device blocks and drivers register callbacks for
// fixed moments of the run (after init, each step, pause, close, ...) and the
// executive calls them through one dispatcher per moment. Also the list of
// boards on a PCI interrupt and the start-up check for shared IRQ lines.
#pragma once
#include <cstddef>
#include <cstdint>

// A callback of the registry: receives the user value given at registration.
typedef void (*XeloIOCallback)(void* userValue);
// The wait-for-timer callback; its result is not used.
typedef uint64_t (*XeloWaitForTimerCallback)(void* userValue);

// An after-init, close, execute-I/O, pre-execute or post-execute callback.
// Process-private. In the step lists the entries form groups, one per sample
// time: nextGroup links the groups' heads, nextInGroup the members of a group
// by ascending priority. In the after-init and close chains nextGroup stays
// null and nextInGroup is the next entry of the chain.
struct IOCallbackEntry {
    void* userValue;
    XeloIOCallback callback;
    uint8_t priority;   // lower runs first
    double sampleTime;  // seconds
    IOCallbackEntry* nextGroup;
    IOCallbackEntry* nextInGroup;
};

// A node of the pause, from-pause, during-pause, single-step and end-of-trim
// lists, kept in registration order. Process-private.
struct XeloIOFifoNode {
    void* userValue;
    XeloIOCallback callback;
    XeloIOFifoNode* next;
};

// The one wait-for-timer node. Process-private.
struct XeloIOWaitNode {
    void* userValue;
    XeloWaitForTimerCallback callback;
    XeloIOWaitNode* next;  // always null: one node at most
};

enum { XELO_IRQ_BOARD_NAME = 204 };  // 203 characters and the NUL

// A board that uses a PCI interrupt line. Process-private.
struct IrqBoardEntry {
    uint16_t deviceId;
    uint16_t vendorId;
    int32_t irq;
    int32_t index;  // among the functions with the same vendor and device ids
    char name[XELO_IRQ_BOARD_NAME];
    IrqBoardEntry* next;
};
static_assert(offsetof(IrqBoardEntry, vendorId) == 2 && offsetof(IrqBoardEntry, irq) == 4 &&
                  offsetof(IrqBoardEntry, index) == 8 && offsetof(IrqBoardEntry, name) == 12,
              "IrqBoardEntry field order");

// ---- Lists: empty at load, filled at start-up, never changed once the loop runs ----
extern IOCallbackEntry* headAfterInit;
extern IOCallbackEntry* headClose;
extern IOCallbackEntry* headExecuteIO2;
extern IOCallbackEntry* headPreExecute;
extern IOCallbackEntry* headPostExecute;
extern XeloIOFifoNode* headPause;
extern XeloIOFifoNode* tailPause;
extern XeloIOFifoNode* headFromPause;
extern XeloIOFifoNode* tailFromPause;
extern XeloIOFifoNode* headDuringPause;
extern XeloIOFifoNode* tailDuringPause;
extern XeloIOFifoNode* headSingleStep;
extern XeloIOFifoNode* tailSingleStep;
extern XeloIOFifoNode* headEndOfTrim;
extern XeloIOFifoNode* tailEndOfTrim;
extern XeloIOWaitNode* headWait;
extern IrqBoardEntry* IrqHead;

// ---- Flags for the set-up and the step loop: 1 once a callback of the kind exists ----
extern int32_t ExecuteIO;
extern int32_t PreExecute;
extern int32_t PostExecute;
extern int32_t IOSync;      // a wait-for-timer callback is installed
extern int32_t IORealTime;  // likewise

// The step lists, for XeloIOListHasEntries.
enum XeloIOStepList { XELO_IO_EXECUTE = 0, XELO_IO_PRE_EXECUTE = 1, XELO_IO_POST_EXECUTE = 2 };
// 1 when the step list holds a callback (its flag ExecuteIO, PreExecute or
// PostExecute), else 0 (also for an unknown list).
int XeloIOListHasEntries(int list);
// 1 when a wait-for-timer callback is installed (IOSync), else 0.
int XeloIOSyncRegistered(void);

// ---- Registrations: start-up only, from one thread ----
// Adds an after-init callback to the chain by priority. 0, or 1 when out of memory.
int Register_CB_Init(void* userValue, XeloIOCallback callback, uint8_t priority, double sampleTime);
// Adds a close callback to the chain by priority. 0, or 1 when out of memory.
int Register_CB_Close(void* userValue, XeloIOCallback callback, uint8_t priority, double sampleTime);
// Adds an execute-I/O callback to its sample time's group and sets ExecuteIO.
// 0, or 1 when out of memory.
int Register_CB_ExecuteIO2(void* userValue, XeloIOCallback callback, uint8_t priority, double sampleTime);
// Register_CB_ExecuteIO2 with priority 50 and sample time 0. Its result.
int Register_CB_ExecuteIO(void* userValue, XeloIOCallback callback);
// Adds a pre-execute callback to its sample time's group and sets PreExecute.
// 0, or 1 when out of memory.
int Register_CB_PreExecute(void* userValue, XeloIOCallback callback, uint8_t priority, double sampleTime);
// Adds a post-execute callback to its sample time's group and sets
// PostExecute. 0, or 1 when out of memory.
int Register_CB_PostExecute(void* userValue, XeloIOCallback callback, uint8_t priority, double sampleTime);
// Appends a pause callback. 0, or 1 when out of memory.
int Register_CB_Pause(void* userValue, XeloIOCallback callback);
// Appends a from-pause callback. 0, or 1 when out of memory.
int Register_CB_FromPause(void* userValue, XeloIOCallback callback);
// Appends a during-pause callback. 0, or 1 when out of memory.
int Register_CB_DuringPause(void* userValue, XeloIOCallback callback);
// Appends a single-step callback. 0, or 1 when out of memory.
int Register_CB_SingleStep(void* userValue, XeloIOCallback callback);
// Installs the one wait-for-timer callback and sets IOSync and IORealTime.
// 0; 2 (nothing kept) when one is installed already; 1 when out of memory.
int Register_CB_WaitForTimer(void* userValue, XeloWaitForTimerCallback callback);
// Appends an end-of-trim callback. 0, or 1 when out of memory.
int Register_CB_EndOfTrim(void* userValue, XeloIOCallback callback);

// ---- Dispatchers: the step loop's thread; nothing matching does nothing ----
// Calls every after-init callback of this sample time in chain order.
void CB_XeloAfterInit(double sampleTime);
// Calls every close callback of this sample time in chain order.
void CB_XeloClose(double sampleTime);
// Calls the execute-I/O group of this sample time. Every step: no allocation,
// no printing, no lock.
void CB_XeloExecuteIO(double sampleTime);
// Calls the pre-execute group of this sample time. Every step, as above.
void CB_XeloPreExecute(double sampleTime);
// Calls the post-execute group of this sample time. Every step, as above.
void CB_XeloPostExecute(double sampleTime);
// Calls the pause callbacks in registration order.
void CB_XeloPause(void);
// Calls the from-pause callbacks in registration order.
void CB_XeloFromPause(void);
// Calls the during-pause callbacks in registration order.
void CB_XeloDuringPause(void);
// Calls the single-step callbacks in registration order.
void CB_XeloSingleStep(void);
// Calls the wait-for-timer callback, if one is installed.
void CB_XeloWaitForTimer(void);
// Calls the end-of-trim callbacks in registration order (the trim engine,
// after a trim).
void CB_XeloEndOfTrim(void);

// ---- Boards on a PCI interrupt ----
// Records a board once (same four values: nothing changes). 0, or 12 when out
// of memory. A null name is taken as empty; longer names keep 203 characters.
int RegisterIrqBoard(uint16_t deviceId, uint16_t vendorId, int32_t irq, int32_t index, const char* name);
// Copies the name of the board with these four values into buffer (204
// bytes; may be null to test only). 0, or 6 when there is none.
int FindIrqBoard(uint16_t deviceId, uint16_t vendorId, int32_t irq, int32_t index, char* buffer);
// The start-up check: warns about PCI functions that share an interrupt line
// with a registered board. Ends silently when a PCI server query fails.
void DisplayIrqConflict(void);

// ---- Hooks of the registry ----
// Where every record comes from (malloc at load; whatever it returns is
// released with free). A test may put an allocator here that fails, to see
// the out-of-memory paths.
extern void* (*XeloIOAllocator)(size_t size);
// Called with 0 just before and 1 just after the wait-for-timer callback, when
// set (null at load): the owner of the simulation-information record stamps
// its wait time stamps here.
extern void (*XeloIOWaitStamp)(int after);
// Frees every record of the registry and returns it to its state at load
// (lists empty, flags 0, the first execute-I/O warning not yet given). For a
// test or a set-up that starts over; never while a dispatcher may run.
void XeloIOReleaseAll(void);
