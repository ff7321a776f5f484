// IEEE 1394 OHCI host controllers and the cable bus between them. A card is a
// PCI function with a 4096-byte register window and an IRQ line; its node
// sits on a bus kept in a file mapped shared by every process whose cards are
// on it, so cards of one process and of several processes meet on one bus.
// What a test can install, look at and inject.
#pragma once
#include <cstddef>
#include <cstdint>

struct PlatOhciCard;

enum : int { PLAT_OHCI_BUS_NODES = 16, PLAT_OHCI_MAX_PACKET = 8192 };

struct PlatOhciCardDesc {
    uint16_t vendor;     // a supported pair, e.g. 0x104C:0x8023
    uint16_t device;
    uint8_t irq;         // line behind the 8259s (e.g. 10, 11)
    uint64_t guid;       // the card's EUI-64 (GUIDHi:GUIDLo)
    const char* bus;     // path of the bus file (created when absent)
};

// Puts a card on PCI and its window on memory; its node joins the bus when
// the driver enables the link. The card, or null when the pair, the window,
// the bus file or the bus is refused (a GUID another live process drives, a
// full bus).
PlatOhciCard* PlatOhciAddCard(const PlatOhciCardDesc* desc);
// Takes the card off PCI, memory and the bus (its node leaves with a reset).
void PlatOhciRemoveCard(PlatOhciCard* card);
// Installs the cards named by XELO_SIM_OHCI: "busfile,guid[,guid...]" (GUIDs
// in hexadecimal). 0, also when the variable is unset; -1 when a card is refused.
int PlatOhciInstallFromEnv(const char* value);
// Removes the cards PlatOhciInstallFromEnv installed, the last first.
void PlatOhciRemoveInstalled(void);

// ---- Fault hooks -------------------------------------------------------------
enum : unsigned {
    PLAT_OHCI_FAULT_SELFID_COMPLEMENT = 1u << 0,  // self-ID complements wrong
    PLAT_OHCI_FAULT_SELFID_ERROR = 1u << 1,       // SelfIDCount.selfIDError set
    PLAT_OHCI_FAULT_GENERATION = 1u << 2,         // SelfIDCount generation differs from the buffer's
    PLAT_OHCI_FAULT_SILENT = 1u << 3,             // the node answers no quadlet read
    PLAT_OHCI_FAULT_FULL_RECEIVER = 1u << 4,      // the node's receiver answers busy
    PLAT_OHCI_FAULT_STUCK_SOFT_RESET = 1u << 5,   // softReset never clears
    PLAT_OHCI_FAULT_BUS_ID = 1u << 6,             // BusID reads wrong
    PLAT_OHCI_FAULT_STALL_RESPONSE = 1u << 7,     // the response transmit context takes a program and never ends it
    PLAT_OHCI_FAULT_SLOW_INTACK = 1u << 8,        // an IntEventClear write takes 20 ms to land (the writer waits)
};
// Sets the card's fault bits (replacing the previous ones). The self-ID
// faults apply to the next count resets (0: every one).
void PlatOhciSetFaults(PlatOhciCard* card, unsigned faults, int resets);

// The card's four asynchronous DMA contexts, in register order.
enum : int {
    PLAT_OHCI_CTX_REQUEST_TX = 0,
    PLAT_OHCI_CTX_RESPONSE_TX = 1,
    PLAT_OHCI_CTX_REQUEST_RX = 2,
    PLAT_OHCI_CTX_RESPONSE_RX = 3,
};
enum : unsigned {
    PLAT_OHCI_CTX_FAULT_DEAD = 1u << 0,     // run or wake makes it dead at once; its program is not fetched
    PLAT_OHCI_CTX_FAULT_NO_RUN = 1u << 1,   // the run bit does not set
    PLAT_OHCI_CTX_FAULT_IDLE = 1u << 2,     // it runs but stays idle: never active, its program not fetched
    PLAT_OHCI_CTX_FAULT_NO_STOP = 1u << 3,  // clearing run is ignored
};
// Sets one context's faults (replacing the previous ones) and makes the next
// misreads reads of its CommandPtr return another value than the one it
// holds (-1: every read; 0: none). Both outlast a soft reset.
void PlatOhciSetContextFaults(PlatOhciCard* card, int context, unsigned faults, int misreads);
// The time from a bus reset (busReset raised) to the end of its self-ID
// phase (the self-IDs stored, NodeID valid, selfIDComplete raised) on this
// card; 0 restores the default of 500 us. It applies to a phase under way
// too (a long delay holds it; setting it back ends it). A reset during the
// phase starts it again.
void PlatOhciSetSelfIdDelay(PlatOhciCard* card, uint64_t ns);
// Corrupts one bit of each of the next count packets the card sends on the
// bus, after their CRCs were computed: in the header (PLAT_OHCI_GARBLE_HEADER:
// the receiver ignores the packet, the sender sees no ack) or in the data
// block (PLAT_OHCI_GARBLE_DATA: the receiver acks ack_data_error). Either
// way the receiver drops the packet and counts it (PlatOhciCrcErrors).
enum : int { PLAT_OHCI_GARBLE_HEADER = 1, PLAT_OHCI_GARBLE_DATA = 2 };
void PlatOhciGarbleNext(PlatOhciCard* card, int count, int where);
// Answers the quadlet reads of the card's configuration ROM wrongly: after
// the next skip sound answers, the next count answers are an error response
// (PLAT_OHCI_ANSWER_ERROR: rCode resp_address_error, no data) or the answer
// to the read before, late (PLAT_OHCI_ANSWER_LATE: its tLabel and value);
// the read's own answer is lost then.
enum : int { PLAT_OHCI_ANSWER_ERROR = 1, PLAT_OHCI_ANSWER_LATE = 2 };
void PlatOhciAnswerWronglyNext(PlatOhciCard* card, int skip, int count, int how);
// Pulls the card's cable (its node leaves the bus with a reset) or puts it
// back (it joins with a reset).
void PlatOhciCable(PlatOhciCard* card, int plugged);
// Pulls (plugged 0) or puts back (1) the cable of the card with this GUID on
// the bus file, from any process (e.g. a test beside the programs): the bus
// file lists the GUID, and the card's node leaves the bus with a reset and
// joins none until it is put back, also when its card is installed later.
// 0, or -1 when the bus file cannot be had or 16 cables are out already.
int PlatOhciBusCable(const char* bus, uint64_t guid, int plugged);
// Resets the bus the card is on (a reset from elsewhere).
void PlatOhciBusResetFromOutside(PlatOhciCard* card);
// Stores bytes in the card's request receive buffers as they stand, as if a
// packet in its received form (header, data, trailer) or a piece of one had
// arrived from the bus: a forged or partial packet. 1 stored, 0 when the
// receive program is not running or has no room for them.
int PlatOhciReceiveRaw(PlatOhciCard* card, const void* bytes, uint32_t count);

// ---- Looking at a card ------------------------------------------------------------
// Bus resets the card's node has seen through to the end of their self-ID phase.
unsigned PlatOhciResets(PlatOhciCard* card);
// Asynchronous packets the card's transmit contexts sent (a packet flushed
// by a bus reset is not sent).
unsigned long PlatOhciPacketsSent(PlatOhciCard* card);
// Packets the card's node received with a bad header or data CRC and dropped.
unsigned PlatOhciCrcErrors(PlatOhciCard* card);
// The node's physical id after the last reset, or -1 when it is not on the bus.
int PlatOhciNodeId(PlatOhciCard* card);

// ---- Window trace ------------------------------------------------------------------
struct PlatOhciAccess {
    uint16_t offset;
    uint8_t write;   // 1 write, 0 read
    uint8_t card;    // order of installation
    uint32_t value;  // written or read
};
// Starts recording every register access of every card of the process
// (capacity entries; later ones are counted but dropped).
void PlatOhciTraceStart(size_t capacity);
// Stops recording; copies at most max entries to out and returns how many
// accesses were made while recording.
size_t PlatOhciTraceStop(PlatOhciAccess* out, size_t max);
