// Card assignment between machines for the IEEE 1394 and Lumeric transports:
// the local-map layout both transports share, the Lumeric board slot, and one
// assignment engine that each transport drives through a description of its
// cards (how many, their bus counts and entries, their owners) and messages.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- The local map, shared by the subsystems of one machine and sent verbatim ----
enum {
    COMMRT_MAP_MAX_CONNS = 22,      // connection entries per subsystem entry
    COMMRT_MAP_SUBSYS_BYTES = 135,  // one subsystem entry
    COMMRT_MAX_MACHINES = 22,       // machines of a machine table
};
enum : uint8_t {
    COMMRT_CONN_SENDS = 0x01,
    COMMRT_CONN_RECVS = 0x02,
    COMMRT_CONN_SEND_ASSIGNED = 0x04,
    COMMRT_CONN_RECV_ASSIGNED = 0x08,
    COMMRT_SUBSYS_PUBLISHED = 0x01,
    COMMRT_SUBSYS_ASSIGNMENT_DONE = 0x02,
};

// A subsystem's entry for one peer (IEEE 1394 names).
struct OhciConnMapEntry {
    uint8_t peer;
    uint8_t flags;
    uint8_t localSendCardNumber;  // local card that sends to the peer
    uint8_t localRecvCardNumber;  // local card that receives from the peer
    uint8_t remSendCardNumber;    // the peer's card that receives what this subsystem sends
    uint8_t remRecvCardNumber;    // the peer's card that sends what this subsystem receives
};
struct OhciSubsysMapEntry {
    uint8_t logicalNode;
    uint8_t flags;
    uint8_t count;
    OhciConnMapEntry conn[COMMRT_MAP_MAX_CONNS];
};
static_assert(sizeof(OhciConnMapEntry) == 6 && sizeof(OhciSubsysMapEntry) == COMMRT_MAP_SUBSYS_BYTES,
              "local map entries are 6 and 135 bytes");
static_assert(offsetof(OhciSubsysMapEntry, flags) == 1 && offsetof(OhciSubsysMapEntry, count) == 2 &&
                  offsetof(OhciSubsysMapEntry, conn) == 3,
              "subsystem entry offsets");
static_assert(offsetof(OhciConnMapEntry, localRecvCardNumber) == 3 && offsetof(OhciConnMapEntry, remRecvCardNumber) == 5,
              "connection entry offsets");

// The same layout with the Lumeric transport's names (board IDs).
struct LumericConnMapEntry {
    uint8_t peer;
    uint8_t flags;
    uint8_t localSendCardId;
    uint8_t localRecvCardId;
    uint8_t remSendCardId;
    uint8_t remRecvCardId;
};
struct LumericSubsysMapEntry {
    uint8_t logicalNode;
    uint8_t flags;
    uint8_t count;
    LumericConnMapEntry conn[COMMRT_MAP_MAX_CONNS];
};
static_assert(sizeof(LumericSubsysMapEntry) == COMMRT_MAP_SUBSYS_BYTES, "Lumeric local map entry is 135 bytes");

// A local map is 1 + 135 × subsystems bytes: the count, then the entries.
inline size_t CommRtLocalMapBytes(int subsystems) { return 1 + size_t(COMMRT_MAP_SUBSYS_BYTES) * size_t(subsystems); }
// Entry s of a local map (every field is a byte: no alignment needed).
inline OhciSubsysMapEntry* CommRtMapEntry(uint8_t* map, int s) {
    return reinterpret_cast<OhciSubsysMapEntry*>(map + 1 + size_t(COMMRT_MAP_SUBSYS_BYTES) * size_t(s));
}

// ---- The Lumeric board table's card map (16 slots of 42 bytes, exchanged) ----
enum { LUMERIC_MAX_BOARDS = 16, LUMERIC_PORTS = 4 };
struct LumericCardSlot {
    uint8_t gid[8];  // the board's identity, low word first; 0 for no board here
    uint8_t owner;   // logical node served; 0 free
    uint8_t connectedPorts;
    uint8_t remoteGid[LUMERIC_PORTS][8];  // per port the far board's identity; 0 none
};
struct LumericCardMap {
    LumericCardSlot slot[LUMERIC_MAX_BOARDS];
};
static_assert(sizeof(LumericCardSlot) == 42 && offsetof(LumericCardSlot, owner) == 8 &&
                  offsetof(LumericCardSlot, connectedPorts) == 9 && offsetof(LumericCardSlot, remoteGid) == 10,
              "LumericCardSlot layout");
static_assert(sizeof(LumericCardMap) == 672, "LumericCardMap is 672 bytes");
// Verbose set-up traces of the Lumeric transport (0 until its set-up reads
// LUMERIC_VERBOSE_INIT).
extern int32_t lumericVerboseInit;

// ---- The engine ----
// A machine of a machine table as the assignment sees it.
struct CommRtAssignMachine {
    uint32_t address;  // binary IPv4 as GetBinIpAddrFromLogNode gives it
    uint8_t* localMap;
    void* cards;       // the transport's card table (OhciCardMap's card part, LumericCardMap)
};
struct CommRtAssignTable {
    int32_t count;
    CommRtAssignMachine machine[COMMRT_MAX_MACHINES];
};

// What differs between the transports' copies.
struct CommRtAssignDesc {
    const char* name;   // "AssignOhciCards" or "AssignLumericCards"
    const char* tag;    // file tag of the messages
    int lumeric;        // 1: Lumeric messages and trace gating
    int limitMax;       // 63 or 4
    int cards;          // 4 or 16
    // The bus count of card c (0: the card takes no part).
    int (*busCount)(const void* cards, int c);
    // Entries of card c to look at (the bus count, or 4 ports).
    int (*entryCount)(const void* cards, int c);
    // Entry e of card c: 1 with the machine address and card number named; 0 no entry.
    int (*entry)(const void* cards, int c, int e, uint32_t* address, int* card);
    uint8_t* (*owner)(void* cards, int c);
};
extern const CommRtAssignDesc commRtOhciAssignDesc;
extern const CommRtAssignDesc commRtLumericAssignDesc;

// Assigns cards to every unassigned connection of the table's machines. 0, or
// 5 when a connection that must share finds no card (the earlier assignments
// stay), or another operation's first failure.
int CommRtAssignCards(const CommRtAssignDesc* desc, CommRtAssignTable* table);

// The Lumeric transport's machine table, filled by its set-up from the
// controller's reply; AssignLumericCards works on it. 0 or 5.
extern CommRtAssignTable lumericBossMap;
int AssignLumericCards(void);
