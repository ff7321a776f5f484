// The I/O callback registry: the registrations that device blocks and drivers
// make at start-up, the dispatchers the executive calls at each moment of the
// run, and the IRQ board list with the start-up scan for shared PCI IRQ lines.
#include "XeloIO.h"

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "XeloGlobals.h"
#include "XeloIOUtil.h"
#include "XeloPrint.h"
#include "plat/pci.h"

// Builds linked lists of callbacks at start-up and walks them at run time. A registration
// allocates its record through XeloIOAllocator and links it at its final place, so the dispatchers
// neither sort nor allocate. Step callbacks sit in groups by sample time, init and close callbacks
// in one priority-ordered chain filtered by sample time, and the pause-type callbacks in plain
// first-in first-out lists. Lists and flags are globals without a lock, so registration has to be
// over before dispatching starts. A separate board list lets the interrupt scan name the boards
// that share a line.
IOCallbackEntry* headAfterInit = nullptr;
IOCallbackEntry* headClose = nullptr;
IOCallbackEntry* headExecuteIO2 = nullptr;
IOCallbackEntry* headPreExecute = nullptr;
IOCallbackEntry* headPostExecute = nullptr;
// Head and tail of a pair are either both null or both set. The tail lets AppendFifo add a node
// without walking the list, and the dispatchers use the head alone.
XeloIOFifoNode* headPause = nullptr;
XeloIOFifoNode* tailPause = nullptr;
XeloIOFifoNode* headFromPause = nullptr;
XeloIOFifoNode* tailFromPause = nullptr;
XeloIOFifoNode* headDuringPause = nullptr;
XeloIOFifoNode* tailDuringPause = nullptr;
XeloIOFifoNode* headSingleStep = nullptr;
XeloIOFifoNode* tailSingleStep = nullptr;
XeloIOFifoNode* headEndOfTrim = nullptr;
XeloIOFifoNode* tailEndOfTrim = nullptr;
XeloIOWaitNode* headWait = nullptr;
IrqBoardEntry* IrqHead = nullptr;

// The registration functions raise these only after the record is linked, and XeloIOReleaseAll is
// what clears them here. A raised flag therefore means that the matching list is not empty.
int32_t ExecuteIO = 0;
int32_t PreExecute = 0;
int32_t PostExecute = 0;
int32_t IOSync = 0;
int32_t IORealTime = 0;

void* (*XeloIOAllocator)(size_t size) = malloc;
void (*XeloIOWaitStamp)(int after) = nullptr;

namespace {

const char TAG_FILE[] = "XeloIO";
// Above print level 3 the tag is empty, but a message whose own test admits level 4 is still
// printed, just without the module name.
const char* Tag() { return global_print_level <= 3 ? TAG_FILE : ""; }

// The names of the PCI base class codes 0 to 12.
const char* const classes[13] = {
    "Pre-2.0",       "Mass Storage",       "Network", "Display",         "Multimedia", "Memory",     "Bridge",
    "Communication", "System Peripherals", "Input",   "Docking Station", "Processor",  "Serial Bus",
};

// Set by the first registration whether or not the warning was really printed, so the modes and
// the print level of that moment decide for the whole run.
int gExecuteIOWarned = 0;  // the first execute-I/O registration has been made

// Two sample times are the same rate when they differ by less than 1e-7.
inline bool SameSampleTime(double a, double b) { return fabs(a - b) < 1e-7; }

// The text speaks of an invalid element, but the callers come here only after XeloIOAllocator has
// returned null.
void PrintOutOfMemory(const char* operation) {
    if (global_print_level <= 4)
        XeloPrintDebug(XELO_PREFIX_ERROR, Tag(), "%s: ELEMENT INVALID IN THE FILE", operation);
}

// A new step-list or chain entry, or null (message printed) when out of memory.
IOCallbackEntry* NewEntry(const char* operation, void* userValue, XeloIOCallback callback, uint8_t priority,
                          double sampleTime) {
    // The memory comes uninitialized from malloc by default, so every field has to be set below,
    // the two links included.
    IOCallbackEntry* e = static_cast<IOCallbackEntry*>(XeloIOAllocator(sizeof(IOCallbackEntry)));
    if (e == nullptr) {
        PrintOutOfMemory(operation);
        return nullptr;
    }
    e->userValue = userValue;
    e->callback = callback;
    e->priority = priority;
    e->sampleTime = sampleTime;
    e->nextGroup = nullptr;
    e->nextInGroup = nullptr;
    return e;
}

// Puts e into an after-init or close chain after every entry of lower or
// equal priority.
void InsertInChain(IOCallbackEntry** head, IOCallbackEntry* e) {
    // The walk moves a pointer to the link itself, so insertion before the first entry needs no
    // special case. Because equal priorities are passed over, they keep registration order: adding
    // 50 to 10, 50, 80 gives 10, 50, 50, 80 with the new entry third.
    IOCallbackEntry** link = head;
    while (*link != nullptr && (*link)->priority <= e->priority) link = &(*link)->nextInGroup;
    e->nextInGroup = *link;
    *link = e;
}

// Puts e into a list of sample-time groups: into its group by priority, or as
// a new group after the first one, among the others by ascending sample time.
void InsertInGroups(IOCallbackEntry** head, IOCallbackEntry* e) {
    // This search has to visit the groups one by one until a match, because the first group may be
    // out of order and the sample times cannot be used to stop early.
    IOCallbackEntry** link = head;
    while (*link != nullptr && !SameSampleTime((*link)->sampleTime, e->sampleTime)) link = &(*link)->nextGroup;
    if (*link != nullptr) {
        IOCallbackEntry* groupHead = *link;
        // The comparison is strict, so an entry with the same priority as the head goes behind it
        // and registration order is kept.
        if (e->priority < groupHead->priority) {
            // The new entry takes the head's place in the chain of groups.
            e->nextGroup = groupHead->nextGroup;
            // Only the head of a group carries the link to the next group. The old head is now an
            // ordinary member, so its link is cleared after the new head has taken it over.
            groupHead->nextGroup = nullptr;
            e->nextInGroup = groupHead;
            *link = e;
        } else {
            // The head's priority is known to be lower or equal here, so the search can start
            // behind it. With members 10, 50, 80 a new 50 stops at the existing 50 and is linked
            // before 80.
            IOCallbackEntry* p = groupHead;
            while (p->nextInGroup != nullptr && p->nextInGroup->priority <= e->priority) p = p->nextInGroup;
            e->nextInGroup = p->nextInGroup;
            p->nextInGroup = e;
        }
        return;
    }
    // No group matched. An empty list has no first group to step past, so it must be handled
    // before the head is dereferenced below.
    if (*head == nullptr) {
        *head = e;
        return;
    }
    // The first group keeps its place whatever its sample time.
    link = &(*head)->nextGroup;
    while (*link != nullptr && !((*link)->sampleTime > e->sampleTime)) link = &(*link)->nextGroup;
    // Example: registering 0.01, 0.001, 0.005 and then 0.002 gives the group order 0.01, 0.001,
    // 0.002, 0.005. The first stays in front and the rest ascend.
    e->nextGroup = *link;
    *link = e;
}

int RegisterInGroups(const char* operation, IOCallbackEntry** head, int32_t* flag, void* userValue,
                     XeloIOCallback callback, uint8_t priority, double sampleTime) {
    IOCallbackEntry* e = NewEntry(operation, userValue, callback, priority, sampleTime);
    if (e == nullptr) return 1;
    // The flag follows the insertion, so a registration that ran out of memory leaves both list
    // and flag as they were.
    InsertInGroups(head, e);
    *flag = 1;
    return 0;
}

int RegisterInChain(const char* operation, IOCallbackEntry** head, void* userValue, XeloIOCallback callback,
                    uint8_t priority, double sampleTime) {
    IOCallbackEntry* e = NewEntry(operation, userValue, callback, priority, sampleTime);
    if (e == nullptr) return 1;
    InsertInChain(head, e);
    return 0;
}

// The caller supplies the out-of-memory text because the during-pause list reports a different one
// from the other lists.
int AppendFifo(const char* operation, const char* outOfMemoryText, XeloIOFifoNode** head, XeloIOFifoNode** tail,
               void* userValue, XeloIOCallback callback) {
    XeloIOFifoNode* n = static_cast<XeloIOFifoNode*>(XeloIOAllocator(sizeof(XeloIOFifoNode)));
    if (n == nullptr) {
        if (global_print_level <= 4) XeloPrintDebug(XELO_PREFIX_ERROR, Tag(), "%s: %s", operation, outOfMemoryText);
        return 1;
    }
    n->userValue = userValue;
    n->callback = callback;
    n->next = nullptr;
    // The tail decides whether the list is empty, so a tail left over from a freed list would make
    // this write into released memory. The assertion covers only the opposite mismatch, a null
    // tail with a head still set.
    if (*tail == nullptr) {
        assert(*head == nullptr);
        *head = n;
    } else {
        (*tail)->next = n;
    }
    *tail = n;
    return 0;
}

// The group of a step list for this sample time, or null.
inline const IOCallbackEntry* FindGroup(const IOCallbackEntry* head, double sampleTime) {
    while (head != nullptr && !SameSampleTime(head->sampleTime, sampleTime)) head = head->nextGroup;
    return head;
}

// When no group has this sample time, FindGroup returns null and the loop does not run. A group's
// members all run, even where their own sample times differ slightly within the tolerance, because
// only the head's time is compared.
inline void CallGroup(const IOCallbackEntry* head, double sampleTime) {
    for (const IOCallbackEntry* e = FindGroup(head, sampleTime); e != nullptr; e = e->nextInGroup)
        e->callback(e->userValue);
}

void CallChain(const IOCallbackEntry* head, double sampleTime, const char* which) {
    if (global_print_level <= 1)
        XeloPrintDebug(XELO_PREFIX_INFO, Tag(), "Searching call back %s for sample time %f ...", which, sampleTime);
    // This chain mixes sample times, so the whole of it is walked and entries of other rates are
    // skipped. Those that match still run by ascending priority.
    for (const IOCallbackEntry* e = head; e != nullptr; e = e->nextInGroup) {
        if (!SameSampleTime(e->sampleTime, sampleTime)) continue;
        if (global_print_level <= 1) XeloPrintDebug(XELO_PREFIX_INFO, Tag(), "   Calling prio %d", int(e->priority));
        e->callback(e->userValue);
    }
}

inline void CallFifo(const XeloIOFifoNode* head) {
    // The link is read after the callback returns, so a callback must not release its own node.
    for (const XeloIOFifoNode* n = head; n != nullptr; n = n->next) n->callback(n->userValue);
}

// The member pointer selects which link to follow, so one template serves all the record types.
// Records are released with free, whichever allocator the hook supplied.
template <typename Node>
void FreeChain(Node** head, Node* Node::*next) {
    Node* n = *head;
    while (n != nullptr) {
        // The link has to be read before the node is freed.
        Node* following = n->*next;
        free(n);
        n = following;
    }
    *head = nullptr;
}

void FreeGroups(IOCallbackEntry** head) {
    IOCallbackEntry* group = *head;
    while (group != nullptr) {
        // Saved first because FreeChain releases the group's head, which holds this link, and then
        // sets the local pointer to null.
        IOCallbackEntry* nextGroup = group->nextGroup;
        FreeChain(&group, &IOCallbackEntry::nextInGroup);
        group = nextGroup;
    }
    *head = nullptr;
}

}  // namespace

// ---- Registrations ----

int Register_CB_Init(void* userValue, XeloIOCallback callback, uint8_t priority, double sampleTime) {
    return RegisterInChain("Register_CB_Init", &headAfterInit, userValue, callback, priority, sampleTime);
}

int Register_CB_Close(void* userValue, XeloIOCallback callback, uint8_t priority, double sampleTime) {
    return RegisterInChain("Register_CB_Close", &headClose, userValue, callback, priority, sampleTime);
}

int Register_CB_ExecuteIO2(void* userValue, XeloIOCallback callback, uint8_t priority, double sampleTime) {
    if (!gExecuteIOWarned) {
        gExecuteIOWarned = 1;
        // The warning needs XeloSyncOS other than 1 together with simulation mode 1. It changes
        // nothing else: the callback is registered below in either case.
        if (XeloSyncOS != 1 && XeloSimulationMode == 1 && global_print_level <= 4)
            XeloPrintDebug(XELO_PREFIX_WARNING, Tag(),
                           "Some(s) Synchronised I/O Icon(s) have been detected.\n%sThey will be disabled since non "
                           "synchronise mode was selected.",
                           "          ");
    }
    return RegisterInGroups("Register_CB_ExecuteIO2", &headExecuteIO2, &ExecuteIO, userValue, callback, priority,
                            sampleTime);
}

int Register_CB_ExecuteIO(void* userValue, XeloIOCallback callback) {
    // Sample time 0 is matched like any other, so these callbacks run only when the dispatcher is
    // called with a time less than 1e-7 away from 0.
    return Register_CB_ExecuteIO2(userValue, callback, 50, 0.0);
}

int Register_CB_PreExecute(void* userValue, XeloIOCallback callback, uint8_t priority, double sampleTime) {
    return RegisterInGroups("Register_CB_PreExecute", &headPreExecute, &PreExecute, userValue, callback, priority,
                            sampleTime);
}

int Register_CB_PostExecute(void* userValue, XeloIOCallback callback, uint8_t priority, double sampleTime) {
    return RegisterInGroups("Register_CB_PostExecute", &headPostExecute, &PostExecute, userValue, callback, priority,
                            sampleTime);
}

int Register_CB_Pause(void* userValue, XeloIOCallback callback) {
    return AppendFifo("Register_CB_Pause", "ELEMENT INVALID IN THE FILE", &headPause, &tailPause, userValue,
                      callback);
}

int Register_CB_FromPause(void* userValue, XeloIOCallback callback) {
    return AppendFifo("Register_CB_FromPause", "ELEMENT INVALID IN THE FILE", &headFromPause, &tailFromPause,
                      userValue, callback);
}

int Register_CB_DuringPause(void* userValue, XeloIOCallback callback) {
    return AppendFifo("Register_CB_DuringPause", "INSUFFICIENT MEMORY", &headDuringPause, &tailDuringPause, userValue,
                      callback);
}

int Register_CB_SingleStep(void* userValue, XeloIOCallback callback) {
    return AppendFifo("Register_CB_SingleStep", "ELEMENT INVALID IN THE FILE", &headSingleStep, &tailSingleStep,
                      userValue, callback);
}

int Register_CB_EndOfTrim(void* userValue, XeloIOCallback callback) {
    return AppendFifo("Register_CB_EndOfTrim", "ELEMENT INVALID IN THE FILE", &headEndOfTrim, &tailEndOfTrim,
                      userValue, callback);
}

int Register_CB_WaitForTimer(void* userValue, XeloWaitForTimerCallback callback) {
    // The first registration wins. A later one returns before anything is allocated, so the
    // installed callback and the flags stay untouched.
    if (headWait != nullptr) {
        if (global_print_level <= 4)
            XeloPrintDebug(XELO_PREFIX_WARNING, Tag(),
                           "Register_CB_WaitForTimer: MANY synchronisation icons detected,\n            only ONE "
                           "allowed. Will be ignored");
        return 2;
    }
    XeloIOWaitNode* n = static_cast<XeloIOWaitNode*>(XeloIOAllocator(sizeof(XeloIOWaitNode)));
    if (n == nullptr) {
        PrintOutOfMemory("Register_CB_WaitForTimer");
        return 1;
    }
    n->userValue = userValue;
    n->callback = callback;
    n->next = nullptr;
    headWait = n;
    IOSync = 1;
    IORealTime = 1;
    return 0;
}

int XeloIOListHasEntries(int list) {
    // The answer comes from the flags and not from the list heads, which is equivalent as long as
    // lists are filled through the registration functions.
    switch (list) {
        case XELO_IO_EXECUTE:
            return ExecuteIO != 0;
        case XELO_IO_PRE_EXECUTE:
            return PreExecute != 0;
        case XELO_IO_POST_EXECUTE:
            return PostExecute != 0;
        default:
            return 0;
    }
}

int XeloIOSyncRegistered(void) { return IOSync != 0; }

// ---- Dispatchers ----

void CB_XeloAfterInit(double sampleTime) { CallChain(headAfterInit, sampleTime, "INIT"); }

void CB_XeloClose(double sampleTime) { CallChain(headClose, sampleTime, "CLOSE"); }

void CB_XeloExecuteIO(double sampleTime) { CallGroup(headExecuteIO2, sampleTime); }

void CB_XeloPreExecute(double sampleTime) { CallGroup(headPreExecute, sampleTime); }

void CB_XeloPostExecute(double sampleTime) { CallGroup(headPostExecute, sampleTime); }

void CB_XeloPause(void) { CallFifo(headPause); }

void CB_XeloFromPause(void) { CallFifo(headFromPause); }

void CB_XeloDuringPause(void) { CallFifo(headDuringPause); }

void CB_XeloSingleStep(void) { CallFifo(headSingleStep); }

void CB_XeloEndOfTrim(void) { CallFifo(headEndOfTrim); }

void CB_XeloWaitForTimer(void) {
    const XeloIOWaitNode* n = headWait;
    if (n == nullptr) return;
    // The hook is read once, so the stamps before and after go to the same function even if the
    // hook is changed while the callback waits.
    void (*stamp)(int) = XeloIOWaitStamp;
    if (stamp != nullptr) stamp(0);
    (void)n->callback(n->userValue);
    if (stamp != nullptr) stamp(1);
}

// ---- Boards on a PCI interrupt ----

namespace {

const IrqBoardEntry* FindBoard(uint16_t deviceId, uint16_t vendorId, int32_t irq, int32_t index) {
    // All four values must agree. Two identical boards on one line differ only in index and so
    // remain separate records.
    for (const IrqBoardEntry* b = IrqHead; b != nullptr; b = b->next)
        if (b->deviceId == deviceId && b->vendorId == vendorId && b->irq == irq && b->index == index) return b;
    return nullptr;
}

}  // namespace

int RegisterIrqBoard(uint16_t deviceId, uint16_t vendorId, int32_t irq, int32_t index, const char* name) {
    // A repeated registration succeeds but keeps the name given first, even if the new name
    // differs.
    if (FindBoard(deviceId, vendorId, irq, index) != nullptr) return 0;
    IrqBoardEntry* b = static_cast<IrqBoardEntry*>(XeloIOAllocator(sizeof(IrqBoardEntry)));
    if (b == nullptr) return 12;
    b->deviceId = deviceId;
    b->vendorId = vendorId;
    b->irq = irq;
    b->index = index;
    // The length is capped at 203, so a 300-character name is cut and its terminator lands in
    // name[203], the last byte of the field. A null name gives length 0 and skips the copy.
    const size_t length = name ? strnlen(name, XELO_IRQ_BOARD_NAME - 1) : 0;
    if (length) memcpy(b->name, name, length);
    b->name[length] = '\0';
    b->next = nullptr;
    // New boards go to the end of the list, so it stays in registration order.
    IrqBoardEntry** link = &IrqHead;
    while (*link != nullptr) link = &(*link)->next;
    *link = b;
    if (global_print_level <= 3)
        XeloPrintDebug(XELO_PREFIX_INFO, Tag(),
                       "RegisterIrqBoard: VendorID = 0x%X, DeviceID = 0x%X, Irq = %d, Index = %d", unsigned(vendorId),
                       unsigned(deviceId), int(irq), int(index));
    return 0;
}

int FindIrqBoard(uint16_t deviceId, uint16_t vendorId, int32_t irq, int32_t index, char* buffer) {
    const IrqBoardEntry* b = FindBoard(deviceId, vendorId, irq, index);
    if (b == nullptr) return 6;
    // The stored name is terminated within 204 bytes, so a buffer of XELO_IRQ_BOARD_NAME bytes
    // holds any copy. The buffer is left unchanged when no board is found.
    if (buffer != nullptr) memcpy(buffer, b->name, strlen(b->name) + 1);
    return 0;
}

namespace {

enum { IRQ_SCAN_TABLE = 20, IRQ_SCAN_INDEX_MAX = 50, IRQ_SCAN_BUS_MAX = 64 };

// One PCI function found by the scan. The first four fields are the key that FindIrqBoard
// compares, and className points to constant text that is not to be freed.
struct IrqScanEntry {
    uint16_t deviceId;
    uint16_t vendorId;
    int32_t irq;
    int32_t index;
    const char* className;
    int conflict;
};

// The index of bus/devfunc among the functions with its ids, or -1 when the
// PCI server does not list it among the first 50.
int PciIndexOf(uint16_t deviceId, uint16_t vendorId, unsigned bus, unsigned devfunc) {
    // The PCI server numbers functions with equal ids from 0, and this asks for each number until
    // the location agrees. If the second of two identical cards is the one at bus and devfunc, the
    // result is 1.
    for (unsigned i = 0; i < IRQ_SCAN_INDEX_MAX; i++) {
        unsigned b = 0, df = 0;
        if (pci_find_device(deviceId, vendorId, i, &b, &df) != NTO_PCI_SUCCESS) return -1;
        if (b == bus && df == devfunc) return int(i);
    }
    return -1;
}

// Fills table with the functions that use an IRQ line 1 to 15. The count, or
// -1 when a PCI server query fails.
int ScanPciFunctions(IrqScanEntry* table) {
    unsigned lastBus = 0, version = 0, hardware = 0;
    if (pci_present(&lastBus, &version, &hardware) != NTO_PCI_SUCCESS) return -1;
    // A last bus number above 64 is not taken as a range to scan; only bus 0 is then searched.
    if (lastBus > IRQ_SCAN_BUS_MAX) lastBus = 0;
    int count = 0;
    for (unsigned bus = 0; bus <= lastBus; bus++) {
        for (unsigned slot = 0; slot < 32; slot++) {
            uint16_t word = 0;
            if (pci_read_config_bus(bus, slot << 3, 2, 1, 2, &word) != NTO_PCI_SUCCESS) return -1;
            // A read of all ones is how PCI configuration space answers for an empty slot.
            if (word == 0xFFFF) continue;
            uint8_t headerType = 0;
            if (pci_read_config_bus(bus, slot << 3, 0x0E, 1, 1, &headerType) != NTO_PCI_SUCCESS) return -1;
            // Bit 7 of the header type marks a multi-function device. Without it only function 0
            // is read.
            const unsigned functions = (headerType & 0x80) ? 8 : 1;
            for (unsigned function = 0; function < functions; function++) {
                // The slot takes the upper five bits and the function the lower three: slot 3,
                // function 2 gives 3 * 8 + 2 = 26.
                const unsigned devfunc = slot << 3 | function;
                uint8_t config[64];
                if (pci_read_config_bus(bus, devfunc, 0, sizeof config, 1, config) != NTO_PCI_SUCCESS) return -1;
                // Configuration space is little-endian, so the low byte comes first: bytes 0x86,
                // 0x80 give 0x8086.
                const uint16_t vendorId = uint16_t(config[0] | config[1] << 8);
                const uint16_t deviceId = uint16_t(config[2] | config[3] << 8);
                const int irq = config[0x3C];
                // Skips absent functions of a multi-function device, headers other than type 0
                // such as bridges, and functions whose interrupt line register is outside 1 to 15.
                if (vendorId == 0xFFFF || (config[0x0E] & 0x7F) != 0 || irq < 1 || irq > 15) continue;
                const int index = PciIndexOf(deviceId, vendorId, bus, devfunc);
                // Once the table is full, further functions are left out without an error, so
                // count never exceeds the size of the caller's array.
                if (index < 0 || count >= IRQ_SCAN_TABLE) continue;
                IrqScanEntry& e = table[count++];
                e.deviceId = deviceId;
                e.vendorId = vendorId;
                e.irq = irq;
                e.index = index;
                // The bound matches the 13 names of classes; a base class from 13 up gets the
                // general text instead of an index past the array.
                e.className = config[0x0B] < 13 ? classes[config[0x0B]] : "Unknown board";
                e.conflict = 0;
            }
        }
    }
    return count;
}

}  // namespace

void DisplayIrqConflict(void) {
    // Both initializations come before the scan, which makes the first PCI queries here.
    VeInitIOAccess();
    VeInitPciFunc();
    IrqScanEntry table[IRQ_SCAN_TABLE];
    const int count = ScanPciFunctions(table);
    if (count < 0) return;

    for (int i = 0; i < count; i++)
        for (int j = 0; j < count; j++)
            if (j != i && table[j].irq == table[i].irq) table[i].conflict = 1;

    int headerPrinted = 0;
    char name[XELO_IRQ_BOARD_NAME];
    for (int i = 0; i < count; i++) {
        const IrqScanEntry& e = table[i];
        if (!e.conflict) continue;
        // A null buffer makes this a pure test for registration. A registered board reports the
        // whole line at once, while an unregistered function reports only itself in the other
        // branch.
        if (FindIrqBoard(e.deviceId, e.vendorId, e.irq, e.index, nullptr) == 0) {
            for (int j = 0; j < count; j++) {
                IrqScanEntry& other = table[j];
                if (other.irq != e.irq) continue;
                if (!headerPrinted && global_print_level <= 4)
                    XeloPrintDebug(XELO_PREFIX_WARNING, Tag(), "Possibility of IRQ conflict between these boards :");
                // Set even when the print level suppressed the header, which appears at most once
                // for all lines together.
                headerPrinted = 1;
                // The registered name is preferred, and the PCI class name stands in for functions
                // without a record.
                const char* shown = FindIrqBoard(other.deviceId, other.vendorId, other.irq, other.index, name) == 0
                                        ? name
                                        : other.className;
                if (global_print_level <= 4)
                    XeloPrintDebug(
                        XELO_PREFIX_INFO, Tag(), "    %-20s: VendorID = 0x%X, DeviceID = 0x%X, Irq = %d, Index = %d",
                        shown, unsigned(other.vendorId), unsigned(other.deviceId), int(other.irq), int(other.index));
                // Clears the mark of every function on this line, the current one included, so
                // later passes of the outer loop do not report the line again.
                other.conflict = 0;
            }
        } else if (global_print_level <= 3) {
            XeloPrintDebug(XELO_PREFIX_WARNING, Tag(),
                           "Possible IRQ Conflict: VendorID = 0x%X, PciDeviceID = 0x%X, Irq = %d, Index = %d",
                           unsigned(e.vendorId), unsigned(e.deviceId), int(e.irq), int(e.index));
        }
    }
}

// ---- Start over ----

void XeloIOReleaseAll(void) {
    // The two chains have no group links, so following nextInGroup reaches all their entries. The
    // step lists need FreeGroups, which also follows nextGroup.
    IOCallbackEntry** chains[] = {&headAfterInit, &headClose};
    for (IOCallbackEntry** head : chains) FreeChain(head, &IOCallbackEntry::nextInGroup);
    IOCallbackEntry** groups[] = {&headExecuteIO2, &headPreExecute, &headPostExecute};
    for (IOCallbackEntry** head : groups) FreeGroups(head);
    XeloIOFifoNode** heads[] = {&headPause, &headFromPause, &headDuringPause, &headSingleStep, &headEndOfTrim};
    for (XeloIOFifoNode** head : heads) FreeChain(head, &XeloIOFifoNode::next);
    // FreeChain resets only the heads. The tails must be cleared as well, or the next AppendFifo
    // would link its node to a freed one.
    tailPause = tailFromPause = tailDuringPause = tailSingleStep = tailEndOfTrim = nullptr;
    FreeChain(&headWait, &XeloIOWaitNode::next);
    FreeChain(&IrqHead, &IrqBoardEntry::next);
    // The flags go back together with the lists, so that XeloIOListHasEntries does not report
    // entries that have been freed. The allocator and wait-stamp hooks keep their current values.
    ExecuteIO = PreExecute = PostExecute = IOSync = IORealTime = 0;
    gExecuteIOWarned = 0;
}
