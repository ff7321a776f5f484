// The IEEE 1394 transport (connection kind 6): its card table, connection
// tables and local map, the first set-up stage, the local-map exchange of the
// second stage, and the per-step transfer over the OHCI driver.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "CommRt.h"
#include "Ohci.h"
#include "commrt_assign.h"

enum { OHCI_BUS_ENTRIES = 63, OHCI_BUS_ENTRY_BYTES = 13 };
// A bus entry, packed: GUID high (0), GUID low (4), machine address (8), card number (12).
struct OhciBusEntry {
    uint8_t b[OHCI_BUS_ENTRY_BYTES];
};
struct OhciCardEntry {
    uint8_t owner;     // logical node served; 0 free
    uint8_t busCount;  // bus entries that follow; 0 for a card not open
    OhciBusEntry bus[OHCI_BUS_ENTRIES];
};
static_assert(sizeof(OhciBusEntry) == 13 && sizeof(OhciCardEntry) == 2 + 63 * 13, "packed card entries");

struct OhciCardHandle {
    OhciHandle handle;  // valid only while open
    uint16_t open;
    uint16_t txMark;      // the master's marks while it sends the maps back
    uint16_t notifyMark;
};
struct OhciCardMap {
    uint8_t count;  // one more than the highest card recorded, at most 4
    OhciCardEntry card[OHCI_MAX_CARDS];
    OhciCardHandle handles[OHCI_MAX_CARDS];
};
static_assert(offsetof(OhciCardMap, card) == 1, "the card part follows the count");

// Bus entry fields.
uint32_t OhciBusGuidHi(const OhciBusEntry* e);
uint32_t OhciBusGuidLo(const OhciBusEntry* e);
uint32_t OhciBusAddress(const OhciBusEntry* e);
void OhciBusSet(OhciBusEntry* e, uint32_t guidHi, uint32_t guidLo, uint32_t address, uint8_t card);

// A connection of the transport's tables; the per-step calls get it as context.
struct OhciConnEntry {
    int32_t peer;
    uint8_t localCard;
    uint8_t remoteCard;
    OhciRemoteCard* remote;  // send: null means broadcast
    OhciRecvRequest request; // receive
    RtConn* conn;
    OhciAsyncSendDescr* send;  // send: the descriptor made at preparation, freed at close
    const uint32_t* lostNoted; // send: the OUTPUT_LAST of a packet counted as lost while a receive waited
};
struct OhciConnTable {
    uint32_t count;
    OhciConnEntry entry[1];  // count entries (allocated to size)
};

extern OhciCardMap ohciCards;
extern int32_t ohciInternalError;
extern int32_t OhciInitDone;
extern int64_t maxTime;
// Packets of the per-step sends not acknowledged complete since the set-up
// (said at the first, counted at the close).
extern std::atomic<unsigned long> ohciNotAcked;

// 1 when node is the transport's boss of its machine, else 0.
int IsBossOfOhci(int node);
// The bus speed the cards are opened for, in Mb/s: 400, or 200 or 100 when
// OHCI_SPEED is exactly that text (the choice is printed at level 3).
uint32_t CommRtOhciDesiredSpeed(void);
// The bus speed the cards are opened for, in Mb/s: 400, or 200 or 100 when
// OHCI_SPEED is exactly that text (the choice is printed).
uint32_t CommRtOhciDesiredSpeed(void);
// The init of kind 6: 0, 5, 12, 22 or the failing step's result.
int CommRtInitOhci(XferList* sendList, XferList* recvList, ExtraInfoBlock** extraBlock, CommRtExtraFunc* extraFunc);
// The second set-up stage, given the controller's reply. 0 or the failure.
int OhciExtraInitFunc(uint8_t* reply, int* done);
// Releases what the set-up holds (tables, cards, name), also after a set-up
// that failed part-way, such as the boss's cards of a failed gathering.
void CommRtCloseOhci(void);
int CommRtRecvPrepOhci(int peer, void** context, CommRtXferFunc* xferFunc);
int CommRtSendPrepOhci(int peer, void** context, CommRtXferFunc* xferFunc);
int CommRtBufPrepOhci(void* context, CommRtBlkList* dataDescr, int direction, void** xferArg1, void** xferArg2);
// Per step: 0; 4 stop flag; 11 the peer's card left the bus; 22.
int CommRtRecvOhci(void* context, void* xferArg1, void* xferArg2);
// Per step: 0, 5, 22.
int CommRtSendOhci(void* context, void* xferArg1, void* xferArg2);
// The assignment on the master's machine table. 0 or 5.
int AssignOhciCards(void);

// ---- Map packets ----
// The compressed card table of cards: a new buffer and its length. 0 or 12.
int CompressLocalMap(const OhciCardMap* cards, uint8_t** out, uint32_t* length);
// Copies length bytes from two pieces, advancing them; never reads beyond them.
void CopySplitBlock(uint8_t* dest, uint32_t length, const uint8_t** p1, uint32_t* l1, const uint8_t** p2, uint32_t* l2);
// Checks a received map packet (two pieces) before use: 0, or 32 after a clear
// error (card count above 4, bus count above 63, subsystem or connection count
// above 22, or a table running past the packet).
int OhciCheckMapPacket(const uint8_t* p1, uint32_t l1, const uint8_t* p2, uint32_t l2);
// A received map packet as a new card table and local map. 0, 12, or 32 for a
// malformed packet (nothing allocated).
int DecompressLocalMap(OhciCardMap** cards, uint32_t* cardsLength, uint8_t** map, uint32_t* mapLength, const uint8_t* p1,
                       uint32_t l1, const uint8_t* p2, uint32_t l2);
// Scatters a received packet of the two pieces into blocks. 0, or 5 when the
// pieces do not hold total rounded up to 4 bytes (nothing copied).
int OhciScatter(const CommRtBlkList* blocks, const uint8_t* p1, uint32_t l1, const uint8_t* p2, uint32_t l2);
// Applies a map received from the master to the own card table and local map,
// by position. 0, or 32 when its subsystems, nodes or peers differ (nothing applied).
int OhciApplyResult(OhciCardMap* own, uint8_t* ownMap, const OhciCardMap* got, const uint8_t* gotMap);
