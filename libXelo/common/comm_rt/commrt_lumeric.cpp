// Lumeric transport (kind 8): board identities and probe, the two set-up
// stages and close. The machine's boss claims "Xelo/CommRtLumeric", creates
// the local map in which every subsystem of the machine publishes its
// connections, opens every board, writes each board's identity (GID) to its
// ports, reads the far ends' identities and hands the controller its card map
// and local map. Second stage (LumericExtraInitFunc): every boss builds the
// machine table from the controller's reply, assigns boards and marks its
// machine's map done; every subsystem then finds the port of each connection
// in its own machine's boss block, opens its boards, probes them and checks
// the message sizes. The per-step half is in commrt_lumeric_xfer.cpp.
// Hazards: one thread per process runs all of this; every set-up wait is
// timed on the platform clock and ends on the stop flag; boards are reached
// only through their operations table; the reply's blocks are read byte-wise
// (a Lumeric block has an odd length, so the next block may lie on an odd
// address).
#include "commrt_lumeric.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include "XeloBytes.h"
#include "XeloCommUtil.h"
#include "XeloController.h"
#include "XeloGlobals.h"
#include "XeloNodeMap.h"
#include "XeloPrint.h"
#include "plat/clock.h"
#include "plat/kernel.h"

#define TAG_FILE "commrt_lumeric"

// Two arrays share one index, the board ID and not the library's enumeration index: cards[id]
// holds this process's handle and state, map.slot[id] the identities that go to the controller.
LumericCards lumericCards;
// The operations table of the board handled last, not of one fixed board. Code that turns to
// another board fetches the table again first; WriteGid and the interrupt entry points use
// whatever was set just before.
BdFcnPtrs* pBdFuncs = nullptr;
// Both switches are read from the environment at each first stage: 1 for "on" in any letter case,
// else 0.
int32_t lumericVerboseRecv = 0;
int32_t lumericVerboseSend = 0;

namespace commrt_lumeric {
// One entry per connection of the list given to the first stage, null when no list was given.
// TakeAssignment fills in boards and port. A table lives until close, or until the next first
// stage clears what a failure left.
LumericConnTable* pSends = nullptr;
LumericConnTable* pRecvs = nullptr;
}  // namespace commrt_lumeric

// The IEEE 1394 transport's boss test serves this transport too.
int IsBossOfOhci(int node);

#define TRACE(...) XELO_INFO(1, __VA_ARGS__)
// Level 2 matches the early return of the dump functions when global_print_level is above 2.
#define DETAIL(...) XELO_INFO(2, __VA_ARGS__)
#define WARN3(...) XELO_PRINT_AT(3, XELO_PREFIX_WARNING, __VA_ARGS__)

using commrt_lumeric::pRecvs;
using commrt_lumeric::pSends;

namespace {

// Also the offset of the local map inside a boss block, which starts right behind the card map.
enum { CARD_MAP_BYTES = sizeof(LumericCardMap) };  // 672
constexpr const char* kSource = "CommRtInitLumeric";

// ---- Module state ----
int64_t maxTime = 15000;  // set-up time-out in ms
// Each process computes this from nbSubSys, the creator and the openers alike, so they map the
// same size only if they agree on that value. MapCount derives from it how many entries fit.
size_t shmSize = 0;
char lumericLocalMapShmName[1024];
int lumericLocalMapHandle = -1;
uint8_t* pLumericLocalMap = nullptr;
// Held by the boss alone and null elsewhere. Its name is the machine-wide claim on the transport.
name_attach_t* attach = nullptr;
// Set as the last act of a successful second stage. While it is 1, CommRtInitLumeric returns at
// once; while it is 0, CommRtCloseLumeric does.
int32_t lumericInitDone = 0;
// Kept from the first stage on: DropLocalMap uses it to decide whether to unlink the segment.
int isBoss = 0;
// The logical node of the block behind each record of lumericBossMap.
int bossMapNode[COMMRT_MAX_MACHINES];

uint64_t NowMs(void) { return PlatNowNs() / 1000000u; }
int Stopped(void) { return TestStop(); }

// The board ID goes in the high word and the machine's address in the low word: ID 3 at address
// 0x0A000001 gives 0x000000030A000001. GetLocalPort builds a peer's identity by the same formula,
// so the two must change together.
uint64_t GidOf(int id) { return uint64_t(uint32_t(id)) << 32 | GetBinIpAddrFromLogNode(XeloLogicalNode); }
uint64_t Get64(const uint8_t* p) { return XeloGetField<uint64_t>(p, 0); }
void Put64(uint8_t* p, uint64_t v) { XeloPutField<uint64_t>(p, 0, v); }
// uint64_t is unsigned long on some platforms, so the %llx of the messages needs this cast.
unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }
// Caps the count at 4, the number of far identities a slot can hold. A board that reports 6 ports
// is worked as one of 4; port index 4 would write past remoteGid.
int PortsOf(const LumericCardHandle& h) { return h.numPorts > LUMERIC_PORTS ? int(LUMERIC_PORTS) : int(h.numPorts); }

// Writes the board's GID to each of its ports. 1, or the first other result
// of setLocalIdFcn with the port in *port.
int WriteGid(bdStruct* board, int ports, uint64_t gid, unsigned* port) {
    for (int p = 0; p < ports; p++) {
        const int r = pBdFuncs->setLocalIdFcn(board, p, gid);
        if (r != 1) {
            *port = unsigned(p);
            return r;
        }
    }
    // Reached without any call when the board has no ports, so that case counts as success.
    return 1;
}

// ---- Local map ----
LumericSubsysMapEntry* MapEntry(uint8_t* map, int s) {
    return reinterpret_cast<LumericSubsysMapEntry*>(map + 1 + size_t(COMMRT_MAP_SUBSYS_BYTES) * size_t(s));
}
// The count byte, capped by what the mapping has room for: a size of 271 gives 270 / 135 = 2, so a
// count byte of 5 yields 2. Without a map the result is 0 and loops over the entries do nothing.
int MapCount(void) {
    if (!pLumericLocalMap) return 0;
    const int n = pLumericLocalMap[0];
    const int room = int((shmSize - 1) / COMMRT_MAP_SUBSYS_BYTES);
    return n < room ? n : room;
}
// Null as long as the map holds no entry for this node, which is why PublishLumericLinks polls it.
// Node numbers are compared by their low byte, the width the map stores.
LumericSubsysMapEntry* OwnEntry(void) {
    for (int s = 0; s < MapCount(); s++) {
        LumericSubsysMapEntry* e = MapEntry(pLumericLocalMap, s);
        if (e->logicalNode == uint8_t(XeloLogicalNode)) return e;
    }
    return nullptr;
}
// The acquire load pairs with the release fetch_or that sets a flag: whoever sees the bit here
// also sees the count and connections written before it.
uint8_t Flags(LumericSubsysMapEntry* e) { return std::atomic_ref<uint8_t>(e->flags).load(std::memory_order_acquire); }

// Can be called at any point of a set-up, since each resource is tested before it is given up.
// Only the boss removes the name. POSIX keeps the memory for processes that still map it, so the
// boss may finish while other subsystems are still reading their assignment.
void DropLocalMap(void) {
    if (pLumericLocalMap) munmap(pLumericLocalMap, shmSize);
    pLumericLocalMap = nullptr;
    if (isBoss && lumericLocalMapShmName[0]) {
        char path[1040];
        // A POSIX shared memory name begins with a slash, which the stored name lacks.
        snprintf(path, sizeof path, "/%s", lumericLocalMapShmName);
        shm_unlink(path);
    }
    if (lumericLocalMapHandle >= 0) close(lumericLocalMapHandle);
    lumericLocalMapHandle = -1;
}

// Takes over the connection pointers, not copies, so the connections must outlive the table. An
// empty list still gets a table, with count 0 and room for one entry, so null means that the
// allocation failed. Board and port fields stay 0 until TakeAssignment.
LumericConnTable* NewTable(const XferList* list) {
    const uint32_t n = list->numXfers;
    LumericConnTable* t =
        static_cast<LumericConnTable*>(calloc(1, sizeof(LumericConnTable) + sizeof(LumericConnEntry) * (n ? n : 1)));
    if (!t) return nullptr;
    t->count = n;
    for (uint32_t i = 0; i < n; i++) t->entry[i].conn = list->xfers[i];
    return t;
}
// Frees and clears the pointer, so a second call does nothing.
void FreeTable(LumericConnTable** t) {
    free(*t);
    *t = nullptr;
}

// ---- Blocks of the controller's reply (read byte-wise) ----
struct Block {
    // Bytes behind the header; the header itself is not counted.
    uint16_t length;
    uint16_t node;
    uint8_t* data;
};
// Returns false past the last block, which ends the callers' loops. data points into the reply
// itself, so whatever is written through it changes the reply; the assignment depends on this.
bool BlockAt(uint8_t* reply, int index, Block* b) {
    const ExtraInfoBlock* h = XeloExtraInfoBlockAt(reply, index);
    if (!h) return false;
    uint8_t* p = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(h));
    b->length = XeloGetU16(p, 0);
    b->node = XeloGetU16(p, 2);
    b->data = p + sizeof(ExtraInfoBlock);
    return true;
}
// A boss block: a card map and a local map.
bool IsBossBlock(const Block& b) { return b.length >= CARD_MAP_BYTES + 1; }

}  // namespace

// ---- Board identities and probe ----

int TestStopFlag(void) { return int(GBLbuf.stop.load()); }

// Takes each listed board through three steps: find its ID, record handle and GID under that ID,
// write the GID to its ports. It counts as opened only after the last step, and the first failure
// ends the whole call.
int OpenAllLumericCards(void) {
    static char usedmabuf[] = "VELUMERIC_USEDMABUF=1";
    // putenv keeps the pointer instead of a copy, so the string must be writable and must outlive
    // this call; hence the static array.
    putenv(usedmabuf);
    bdStruct* boards[LUMERIC_MAX_BOARDS] = {};
    int count = 0;
    const int rc = vesystem_getBoards(1, &count, boards);
    if (rc != 1) {
        XELO_ERR("OpenAllLumericCards: error %d from vesystem_getBoards", rc);
        return 5;
    }
    if (count == 0) {
        XELO_ERR("OpenAllLumericCards: no local Lumeric card, or only cards unconnected to any Lumeric network, found");
        return 5;
    }
    for (int i = 0; i < LUMERIC_MAX_BOARDS; i++) {
        // Empty places are skipped and all 16 are looked at, so the listed boards need not be
        // contiguous.
        if (!boards[i]) continue;
        pBdFuncs = vesystem_getBdFcnPtrs(boards[i]);
        // The mask turns a negative result into a large ID: -1 becomes 255, which the test below
        // refuses before it can index the 16-entry arrays.
        const int id = pBdFuncs->getBoardId(boards[i]) & 0xFF;
        if (id >= LUMERIC_MAX_BOARDS) {
            XELO_ERR("OpenAllLumericCards: board index %d gives the board ID %d, outside 0 to 15", i, id);
            return 5;
        }
        LumericCardHandle& h = lumericCards.cards[id];
        const int ports = pBdFuncs->getPortCount(boards[i]);
        h.handle = boards[i];
        // A negative port count is stored as 0; the unsigned field would otherwise hold a huge
        // number.
        h.numPorts = uint16_t(ports > 0 ? ports : 0);
        const uint64_t gid = GidOf(id);
        Put64(lumericCards.map.slot[id].gid, gid);
        DETAIL("OpenAllLumericCards: board index %d, id %d, handle 0x%08X", i, id,
               unsigned(reinterpret_cast<uintptr_t>(boards[i])));
        unsigned port = 0;
        const int r = WriteGid(boards[i], PortsOf(h), gid, &port);
        if (r != 1) {
            XELO_ERR("OpenAllLumericCards: error %d from setLocalIdFcn, port %u, GID 0x%016llx", r, port, Ull(gid));
            return 5;
        }
        h.opened = 1;
        DETAIL("OpenAllLumericCards: done for card ID %d, GID set to 0x%016llx", id, Ull(gid));
    }
    return 0;
}

// Opens the board with this ID for one process. The library's list is ordered by its own index, so
// each board has to be asked for its ID until one matches.
int OpenOneLumericCard(int id) {
    bdStruct* boards[LUMERIC_MAX_BOARDS] = {};
    int count = 0;
    const int rc = vesystem_getBoards(1, &count, boards);
    if (rc != 1) {
        XELO_ERR("OpenOneLumericCard: error %d from vesystem_getBoards", rc);
        return 5;
    }
    if (count == 0) {
        XELO_ERR("OpenOneLumericCard: no local Lumeric card, or only cards unconnected to any Lumeric network, found");
        return 5;
    }
    if (id < 0 || id >= LUMERIC_MAX_BOARDS) return 5;
    bdStruct* board = nullptr;
    // The loop stops at the match, so pBdFuncs is then the table of the board found; the calls
    // below depend on that.
    for (int i = 0; i < LUMERIC_MAX_BOARDS && !board; i++) {
        if (!boards[i]) continue;
        pBdFuncs = vesystem_getBdFcnPtrs(boards[i]);
        if ((pBdFuncs->getBoardId(boards[i]) & 0xFF) == id) board = boards[i];
    }
    if (!board) return 5;
    const int ports = pBdFuncs->getPortCount(board);
    LumericCardHandle h = {board, uint16_t(ports > 0 ? ports : 0), 0, 0};
    const uint64_t gid = GidOf(id);
    unsigned port = 0;
    const int r = WriteGid(board, PortsOf(h), gid, &port);
    if (r != 1) {
        XELO_ERR("OpenOneLumericCard: error %d from setLocalIdFcn, port %u, GID 0x%016llx", r, port, Ull(gid));
        return 5;
    }
    // The handle is built locally and stored only after the ports took the GID, so a failure
    // leaves the entry in lumericCards as it was.
    h.opened = 1;
    lumericCards.cards[id] = h;
    Put64(lumericCards.map.slot[id].gid, gid);
    DETAIL("OpenOneLumericCard: open done for card ID %d", id);
    return 0;
}

// Reads the far identity of each port of each opened board, in up to 20 rounds, until no port is
// in an unknown state. Settled boards are skipped in later rounds. The pauses of 250 ms add up to
// 5 s, plus 20 ms per unsettled board and round: two boards that never settle take 20 × 290 ms =
// 5.8 s. Returns 0, 5 when a GID cannot be written, or 11 when stopped or out of rounds.
int ProbeLumericCards(void) {
    for (LumericCardHandle& h : lumericCards.cards) h.probed = 0;
    for (int round = 0; round < 20; round++) {
        for (int id = 0; id < LUMERIC_MAX_BOARDS; id++) {
            LumericCardHandle& h = lumericCards.cards[id];
            LumericCardSlot& slot = lumericCards.map.slot[id];
            if (!h.opened) {
                // A board not opened here reports no connections and does not hold up the result.
                slot.connectedPorts = 0;
                continue;
            }
            if (h.probed) continue;
            pBdFuncs = vesystem_getBdFcnPtrs(h.handle);
            const uint64_t gid = Get64(slot.gid);
            unsigned port = 0;
            // The own identity is written again in each round the board is still unsettled, before
            // the far ones are read.
            const int r = WriteGid(h.handle, PortsOf(h), gid, &port);
            if (r != 1) {
                XELO_ERR("ProbeLumericCards: error %d from setLocalIdFcn, port %u, GID 0x%016llx", r, port, Ull(gid));
                return 5;
            }
            PlatSleepMs(20);
            // Assumed settled until a port says otherwise. Results 1, 1, -1, 0 take the mark back
            // and the board is read again next round; 1, 1, -1, 1 then settle it with 3 connected
            // ports.
            h.probed = 1;
            // Cleared before reading, so a port that lost its link does not keep an identity from
            // an earlier round or probe.
            memset(slot.remoteGid, 0, sizeof slot.remoteGid);
            int connected = 0;
            for (int p = 0; p < PortsOf(h); p++) {
                uint64_t far = 0;
                const int g = pBdFuncs->getRemoteIdFcn(h.handle, p, &far);
                switch (g) {
                case 1:
                    Put64(slot.remoteGid[p], far);
                    connected++;
                    TRACE("ProbeLumericCards: card ID %d port %u connected to remote GID 0x%016llx", id, unsigned(p), Ull(far));
                    break;
                case -1: TRACE("ProbeLumericCards: card ID %d port %u not connected", id, unsigned(p)); break;
                case -2: TRACE("ProbeLumericCards: card ID %d port %u reserved for I/O", id, unsigned(p)); break;
                case 0:
                    h.probed = 0;
                    XELO_INFO(4, "ProbeLumericCards: card ID %d port %u, unknown state, probably coming up", id, unsigned(p));
                    break;
                // Only a warning: the port counts as settled and unconnected, and causes no
                // further round.
                default:
                    WARN3("ProbeLumericCards: unexpected result %d from getRemoteIdFcn, card ID %d port %u", g, id,
                          unsigned(p));
                    break;
                }
            }
            // The count is stored only for a settled board; a partial one would understate the
            // connections.
            if (h.probed) slot.connectedPorts = uint8_t(connected);
        }
        bool all = true;
        for (const LumericCardHandle& h : lumericCards.cards) all = all && (!h.opened || h.probed);
        if (all) {
            // With all boards settled, each identity goes out once more and the ports are reset 10
            // ms later. Writing all boards first and resetting them in a second loop keeps the
            // pause between the two steps for each board.
            for (int id = 0; id < LUMERIC_MAX_BOARDS; id++) {
                LumericCardHandle& h = lumericCards.cards[id];
                if (!h.opened) continue;
                pBdFuncs = vesystem_getBdFcnPtrs(h.handle);
                const uint64_t gid = Get64(lumericCards.map.slot[id].gid);
                unsigned port = 0;
                const int r = WriteGid(h.handle, PortsOf(h), gid, &port);
                if (r != 1) {
                    XELO_ERR("ProbeLumericCards: error %d from synchronisation setLocalIdFcn, port %u, GID 0x%016llx", r, port,
                             Ull(gid));
                    return 5;
                }
            }
            PlatSleepMs(10);
            for (LumericCardHandle& h : lumericCards.cards) {
                if (!h.opened) continue;
                pBdFuncs = vesystem_getBdFcnPtrs(h.handle);
                for (int p = 0; p < PortsOf(h); p++) pBdFuncs->resetBoard(h.handle, p);
            }
            return 0;
        }
        // Looked at only after a round that left a board unsettled, so a completed probe returns 0
        // even with the stop flag set.
        if (TestStopFlag()) {
            TRACE("ProbeLumericCards: exiting because stop flag is set");
            return 11;
        }
        PlatSleepMs(250);
    }
    return 11;
}

void CloseOneLumericCard(bdStruct* handle) {
    pBdFuncs = vesystem_getBdFcnPtrs(handle);
    if (pBdFuncs) pBdFuncs->bdCloseBoard(handle);
}

// Finds which port of the local board leads to the peer's board by comparing identities. It
// searches the reply and not lumericCards, because a subsystem that is not the boss never probes.
// For remote board 1 at address 0x0A000002 the identity sought is 0x000000010A000002. Returns -1
// if no port carries it.
int GetLocalPort(const uint8_t* reply, int cardId, int peer, int remoteCardId) {
    if (!reply || cardId < 0 || cardId >= LUMERIC_MAX_BOARDS || remoteCardId < 0 || remoteCardId >= LUMERIC_MAX_BOARDS)
        return -1;
    // the peer's board as its machine names it
    const uint64_t want = uint64_t(uint32_t(remoteCardId)) << 32 | GetBinIpAddrFromLogNode(peer);
    if (want == 0) return -1;
    uint8_t* r = const_cast<uint8_t*>(reply);
    Block b;
    for (int i = 0; BlockAt(r, i, &b); i++) {
        // the own machine's boss block holds what its probe read
        if (!IsBossBlock(b) || !XeloSameMachine(b.node, XeloLogicalNode)) continue;
        const LumericCardSlot* slot = &reinterpret_cast<const LumericCardMap*>(b.data)->slot[cardId];
        for (int p = 0; p < LUMERIC_PORTS; p++) {
            const uint64_t g = Get64(slot->remoteGid[p]);
            if (g != 0 && g == want) return p;
        }
        // The first boss block of the own machine decides; no later block is searched.
        return -1;
    }
    return -1;
}

void DumpCards(const LumericCardMap* map) {
    if (global_print_level > 2 || !map) return;
    for (int id = 0; id < LUMERIC_MAX_BOARDS; id++) {
        const LumericCardSlot& s = map->slot[id];
        if (Get64(s.gid) == 0) continue;
        DETAIL("Card ID %d,  assigned to %d, has %d remote cards", id, s.owner, s.connectedPorts);
        for (int p = 0; p < LUMERIC_PORTS; p++) {
            const uint64_t g = Get64(s.remoteGid[p]);
            if (g == 0) continue;
            char ip[20];
            snprintf(ip, sizeof ip, "%s", VeInetNtoa(uint32_t(g)));
            // Takes the identity apart as GidOf built it: the address in the low word, the board
            // ID from bit 32 up.
            DETAIL("  Remote card ID %d on IP %s has GUID 0x%016llx", int((g >> 32) & 0xFF), ip, Ull(g));
        }
    }
}

namespace {
// The board of an interrupt helper: null when the ID is out of range or the
// board not opened here.
bdStruct* IrqBoard(int id) {
    if (id < 0 || id >= LUMERIC_MAX_BOARDS || !lumericCards.cards[id].opened || !lumericCards.cards[id].handle) return nullptr;
    // The callers use the table set here, so IrqBoard must run before they touch pBdFuncs.
    pBdFuncs = vesystem_getBdFcnPtrs(lumericCards.cards[id].handle);
    return lumericCards.cards[id].handle;
}
}  // namespace

int EnableIrqForCardId(int id) {
    bdStruct* b = IrqBoard(id);
    return b ? pBdFuncs->enableIRQForBoard(b) : 22;
}
int StatIrqForCardId(int id) {
    bdStruct* b = IrqBoard(id);
    return b ? pBdFuncs->statIRQForBoard(b) : 22;
}
int GetIrqCntForCardId(int id) {
    bdStruct* b = IrqBoard(id);
    return b ? int(pBdFuncs->getIRQCntForBoard(b)) : 22;
}

// ---- Set-up ----

int IsBossOfLumeric(int node) { return IsBossOfOhci(node); }

namespace {

void DumpSubsysMap(uint8_t* map) {
    if (global_print_level > 2 || !map) return;
    // Takes the count byte as it stands, so the map must have passed the checks of BuildBossMap.
    // Only the connections are bounded here.
    for (int s = 0; s < map[0]; s++) {
        const LumericSubsysMapEntry* e = MapEntry(map, s);
        DETAIL("Logical node %d,  has %d connections", e->logicalNode, e->count);
        for (int k = 0; k < e->count && k < COMMRT_MAP_MAX_CONNS; k++) {
            const LumericConnMapEntry& c = e->conn[k];
            DETAIL("  Connected to logical node %d (%s%s%s)", c.peer, (c.flags & 1) ? "sending to it" : "",
                   (c.flags & 3) == 3 ? " and " : "", (c.flags & 2) ? "receiving from it" : "");
            DETAIL("    localSendCardId %d, localRecvCardId %d, remSendCardId %d, remRecvCardId %d", c.localSendCardId,
                   c.localRecvCardId, c.remSendCardId, c.remRecvCardId);
        }
    }
}

// Creates the local map (boss) or waits for it (the others), then writes this subsystem's peers
// into its own entry and marks it published. Returns 0, 12 when the segment cannot be had, or 22
// when the own entry is missing or the peers do not fit.
int PublishLumericLinks(void) {
    snprintf(lumericLocalMapShmName, sizeof lumericLocalMapShmName, "%s_%d", "LUMERIC_LOCAL_MAP", int(XeloInstanceId));
    // At least one entry, at most XELO_MAX_NODES. Creator and openers run the same computation and
    // so ask for the same size.
    const int subsystems = nbSubSys > 0 ? (nbSubSys < XELO_MAX_NODES ? int(nbSubSys) : int(XELO_MAX_NODES)) : 1;
    shmSize = CommRtLocalMapBytes(subsystems);
    if (isBoss) {
        void* m = XeloShMemInit(lumericLocalMapShmName, shmSize, &lumericLocalMapHandle, 1);
        if (m == XELO_SHMEM_FAILED) {
            XELO_ERR("PublishLumericLinks: Cannot create shared memory %s", lumericLocalMapShmName);
            return 12;
        }
        pLumericLocalMap = static_cast<uint8_t*>(m);
        const LogicalNodeList nodes = GetAllLogicalNodesOfModel();
        const uint32_t own = GetBinIpAddrFromLogNode(XeloLogicalNode);
        int count = 0;
        // A list marked at LOGICAL_NODE_LIST_UNSET still gives the boss an entry of its own. The
        // loop then adds the listed nodes that share the boss's address; a 0 ends the list, and
        // count stays within the entries the segment was sized for.
        if (nodes.node[LOGICAL_NODE_LIST_UNSET]) MapEntry(pLumericLocalMap, count++)->logicalNode = uint8_t(XeloLogicalNode);
        for (int i = 0; i < subsystems && nodes.node[i] != 0 && count < subsystems; i++)
            if (GetBinIpAddrFromLogNode(nodes.node[i]) == own)
                MapEntry(pLumericLocalMap, count++)->logicalNode = uint8_t(nodes.node[i]);
        // Written after the node numbers it covers, since MapCount and OwnEntry go by this byte.
        pLumericLocalMap[0] = uint8_t(count);
    } else {
        const uint64_t start = NowMs();
        for (;;) {
            PlatSleepMs(20);
            // a stale map (its creator gone) is refused by the opener: waited for as a missing one
            void* m = XeloShMemInit(lumericLocalMapShmName, shmSize, &lumericLocalMapHandle, 0);
            if (m != XELO_SHMEM_FAILED) {
                pLumericLocalMap = static_cast<uint8_t*>(m);
                break;
            }
            if (int64_t(NowMs() - start) >= maxTime || Stopped()) {
                XELO_ERR("PublishLumericLinks: Cannot open shared memory %s", lumericLocalMapShmName);
                return 12;
            }
        }
    }
    const uint64_t start = NowMs();
    LumericSubsysMapEntry* e = nullptr;
    // An opened segment need not be filled yet, so each subsystem waits until the boss has entered
    // its node number.
    while (!(e = OwnEntry())) {
        if (int64_t(NowMs() - start) >= maxTime || Stopped()) break;
        PlatSleepMs(20);
    }
    if (!e || Stopped()) {
        XELO_ERR("PublishLumericLinks: invalid shared memory %s", lumericLocalMapShmName);
        return 22;
    }
    // Collected in a private copy first, so that the shared entry stays untouched when the peers
    // exceed the limit.
    LumericSubsysMapEntry mine;
    memset(&mine, 0, sizeof mine);
    // Joins a direction to the peer's entry or appends a new one. Sends to 3 and 5 with receives
    // from 5 and 7 end as three entries: 3 with flags 0x01, 5 with 0x03 and 7 with 0x02.
    auto add = [&](const RtConn* conn, uint8_t flag) {
        const uint8_t peer = uint8_t(conn->peer);
        for (int k = 0; k < mine.count; k++)
            if (mine.conn[k].peer == peer) {
                mine.conn[k].flags |= flag;
                return true;
            }
        if (mine.count >= COMMRT_MAP_MAX_CONNS) {
            XELO_ERR("PublishLumericLinks: more than %d peers over Lumeric links", int(COMMRT_MAP_MAX_CONNS));
            return false;
        }
        mine.conn[mine.count].peer = peer;
        mine.conn[mine.count].flags = flag;
        mine.count++;
        return true;
    };
    // sends first, each a new entry; receives join their peer's entry
    for (uint32_t i = 0; pSends && i < pSends->count; i++) {
        if (mine.count >= COMMRT_MAP_MAX_CONNS) {
            XELO_ERR("PublishLumericLinks: more than %d peers over Lumeric links", int(COMMRT_MAP_MAX_CONNS));
            return 22;
        }
        mine.conn[mine.count].peer = uint8_t(pSends->entry[i].conn->peer);
        mine.conn[mine.count].flags = COMMRT_CONN_SENDS;
        mine.count++;
    }
    for (uint32_t i = 0; pRecvs && i < pRecvs->count; i++)
        if (!add(pRecvs->entry[i].conn, COMMRT_CONN_RECVS)) return 22;
    e->count = mine.count;
    memcpy(e->conn, mine.conn, sizeof mine.conn);
    // Must stay the last write: the release order makes count and connections visible to whoever
    // sees the bit through Flags. The boss copies the entry as soon as it is set.
    std::atomic_ref<uint8_t>(e->flags).fetch_or(COMMRT_SUBSYS_PUBLISHED, std::memory_order_release);
    return 0;
}

// The boss waits until every subsystem of its machine has published: a late
// one would be missing from the block, and the assigned map would erase it.
int WaitAllPublished(void) {
    const uint64_t start = NowMs();
    for (;;) {
        bool all = true;
        for (int s = 0; s < MapCount() && all; s++) all = (Flags(MapEntry(pLumericLocalMap, s)) & COMMRT_SUBSYS_PUBLISHED) != 0;
        // The stop flag ends the wait even when everyone has published; the time limit matters
        // only while somebody is missing.
        if (Stopped() || (!all && int64_t(NowMs() - start) >= maxTime)) {
            XELO_ERR("Waiting in vain for local subsystems's Lumeric connection information");
            XeloSetErrorStatus(44, kSource);
            return 11;
        }
        if (all) return 0;
        PlatSleepMs(20);
    }
}

// The order matters: clear old state, claim the transport, build the tables, publish. The boss
// alone goes on to wait for the others, open and probe the boards and pack the block; the others
// return without one.
int FirstStage(XferList* sendList, XferList* recvList, ExtraInfoBlock** extraBlock, CommRtExtraFunc* extraFunc) {
    // what an earlier failed set-up of this process left
    FreeTable(&pSends);
    FreeTable(&pRecvs);
    // Runs while isBoss and the segment name are still those of the earlier attempt, so the right
    // process unlinks the right name. On a first call the name is empty and nothing is unlinked.
    DropLocalMap();
    if (attach) name_detach(attach, 0);
    attach = nullptr;
    memset(&lumericCards, 0, sizeof lumericCards);
    memset(&lumericBossMap, 0, sizeof lumericBossMap);
    const char* dbg = getenv("XELO_DEBUG");
    // 15 s, or 10 minutes with XELO_DEBUG set to ON. The second stage waits five times this for
    // the assignment: 75 s or 50 minutes.
    maxTime = (dbg && strcasecmp(dbg, "ON") == 0) ? 600000 : 15000;
    auto on = [](const char* name) {
        const char* v = getenv(name);
        return int32_t(v && strcasecmp(v, "on") == 0);
    };
    lumericVerboseInit = on("LUMERIC_VERBOSE_INIT");
    lumericVerboseRecv = on("LUMERIC_VERBOSE_RECV");
    lumericVerboseSend = on("LUMERIC_VERBOSE_SEND");
    if (XeloAutoRunMode) {
        XELO_ERR("CommRtInitLumeric: the Lumeric transport needs the controller's set-up exchanges (none in auto-run mode)");
        XeloSetErrorStatus(44, kSource);
        return 5;
    }
    isBoss = IsBossOfLumeric(XeloLogicalNode);
    if (isBoss) {
        // Claimed before the local map is created, so a boss that finds the name taken stops
        // without touching the segment of the one that holds it.
        attach = name_attach(nullptr, "Xelo/CommRtLumeric", 0);
        if (!attach) {
            XELO_ERR("CommRtInitLumeric: Lumeric already in use");
            XeloSetErrorStatus(44, kSource);
            return 5;
        }
        XELO_INFO(3, "CommRtInitLumeric: BossOfLumeric");
    }
    // A null list leaves its table null and is no error. If the second allocation fails, the first
    // table stays for the next first stage to free.
    if ((sendList && !(pSends = NewTable(sendList))) || (recvList && !(pRecvs = NewTable(recvList)))) {
        XeloSetErrorStatus(23, kSource);
        return 12;
    }
    if (!isBoss && ((pSends && pSends->count) || (pRecvs && pRecvs->count))) {
        // The board library initialises the boards it enumerates (their
        // ports reset, module requests sent over every link) once per
        // process: done here, before this subsystem publishes, so that it is
        // over before its boss probes and before the far bosses' last port
        // resets; its second stage then opens boards already enumerated.
        bdStruct* boards[LUMERIC_MAX_BOARDS] = {};
        int count = 0;
        vesystem_getBoards(1, &count, boards);
    }
    int rc = PublishLumericLinks();
    if (rc != 0) {
        XeloSetErrorStatus(44, kSource);
        return rc;
    }
    *extraFunc = LumericExtraInitFunc;
    // These subsystems contribute no block, but they have already been given the second stage,
    // which they need for their boards and ports.
    if (!isBoss) {
        *extraBlock = nullptr;
        return 0;
    }
    rc = WaitAllPublished();
    if (rc != 0) return rc;
    rc = OpenAllLumericCards();
    if (rc != 0) {
        XeloSetErrorStatus(44, kSource);
        return rc;
    }
    if (ProbeLumericCards() != 0) {
        XELO_ERR("Couldn't probe all Lumeric boards.");
        XeloSetErrorStatus(44, kSource);
        return 11;
    }
    // Two subsystems give 1 + 2 × 135 = 271 bytes, so the block's data is 672 + 271 = 943 bytes
    // long. The count is one byte, so even 255 entries make 35098, which fits the 16-bit length.
    const size_t mapLen = CommRtLocalMapBytes(MapCount());
    TRACE("CommRtInitLumeric: returning mapLen %u, cardLen %u", unsigned(mapLen), unsigned(CARD_MAP_BYTES));
    ExtraInfoBlock* b = static_cast<ExtraInfoBlock*>(calloc(1, sizeof(ExtraInfoBlock) + CARD_MAP_BYTES + mapLen));
    if (!b) {
        XeloSetErrorStatus(23, kSource);
        return 12;
    }
    uint8_t* raw = reinterpret_cast<uint8_t*>(b);
    // The length leaves out the header, as BlockAt and the checks of BuildBossMap expect.
    XeloPutU16(raw, 0, uint16_t(CARD_MAP_BYTES + mapLen));
    XeloPutU16(raw, 2, uint16_t(XeloLogicalNode));
    XeloPutU16(raw, 4, 0);
    memcpy(raw + sizeof(ExtraInfoBlock), &lumericCards.map, CARD_MAP_BYTES);
    uint8_t* map = raw + sizeof(ExtraInfoBlock) + CARD_MAP_BYTES;
    map[0] = uint8_t(MapCount());
    for (int s = 0; s < MapCount(); s++) {
        LumericSubsysMapEntry* from = MapEntry(pLumericLocalMap, s);
        LumericSubsysMapEntry* to = MapEntry(map, s);
        memcpy(to, from, sizeof *to);
        // The shared flags are read through the atomic access and replace the plainly copied byte.
        to->flags = Flags(from);
    }
    *extraBlock = b;
    return 0;
}

// ---- Second stage ----

// Builds lumericBossMap from the reply's boss blocks, each checked first:
// at most 22 subsystems, every entry inside the block, at most 22
// connections an entry, at most 22 machines. 0, or 22 after a clear error.
int BuildBossMap(uint8_t* reply) {
    memset(&lumericBossMap, 0, sizeof lumericBossMap);
    Block b;
    for (int i = 0; BlockAt(reply, i, &b); i++) {
        if (!IsBossBlock(b)) continue;
        uint8_t* map = b.data + CARD_MAP_BYTES;
        const int n = map[0];
        const char* why = nullptr;
        int value = 0;
        // The count is bounded and the length tested before any entry is read: two subsystems need
        // 943 bytes, so a block of 942 is refused. The comma in these tests keeps both assignments
        // under the if.
        if (n > COMMRT_MAP_MAX_CONNS) why = "subsystem count", value = n;
        else if (CARD_MAP_BYTES + CommRtLocalMapBytes(n) > b.length) why = "local map past the block", value = n;
        for (int s = 0; !why && s < n; s++)
            if (MapEntry(map, s)->count > COMMRT_MAP_MAX_CONNS) why = "connection count", value = MapEntry(map, s)->count;
        if (!why && lumericBossMap.count >= COMMRT_MAX_MACHINES) why = "machine count", value = lumericBossMap.count + 1;
        if (why) {
            XELO_ERR("CommRtInitLumeric: malformed Lumeric block from logical node %d (%s %d, %u bytes)", int(b.node), why,
                     value, unsigned(b.length));
            XeloSetErrorStatus(44, kSource);
            return 22;
        }
        CommRtAssignMachine& m = lumericBossMap.machine[lumericBossMap.count];
        m.address = GetBinIpAddrFromLogNode(b.node);
        // The table points into the reply, so the assignment edits the reply in place and the
        // table is usable only as long as the reply exists.
        m.cards = b.data;
        m.localMap = map;
        // Same index as the machine record; AssignAsBoss finds its own machine through it.
        bossMapNode[lumericBossMap.count] = b.node;
        lumericBossMap.count++;
    }
    return 0;
}

// The boss's part: the machine table, the assignment and its machine's map.
int AssignAsBoss(uint8_t* reply) {
    int rc = BuildBossMap(reply);
    if (rc != 0) return rc;
    const int n = lumericBossMap.count;
    if (lumericVerboseInit) {
        for (int i = 0; i < n; i++) {
            TRACE("LumericExtraInitFunc:  logicalNode %d has the following cards", bossMapNode[i]);
            DumpCards(static_cast<const LumericCardMap*>(lumericBossMap.machine[i].cards));
        }
        for (int i = 0; i < n; i++) {
            TRACE("LumericExtraInitFunc:  logicalNode %d has the following connections", bossMapNode[i]);
            DumpSubsysMap(lumericBossMap.machine[i].localMap);
        }
    }
    // Each boss runs this on its own copy of the reply and takes over only its own machine's map.
    // No results are exchanged afterwards, so the machines match only if all bosses compute the
    // same assignment.
    rc = AssignLumericCards();
    if (rc != 0) return rc;
    uint8_t* own = nullptr;
    // The assigned map is the one inside the reply; the shared map still holds what was published.
    for (int i = 0; i < n && !own; i++)
        if (bossMapNode[i] == XeloLogicalNode) own = lumericBossMap.machine[i].localMap;
    // The copy below pairs entries by position, so the counts must agree. The positions do,
    // because the block was packed from this same map in the same order.
    if (!own || own[0] != MapCount()) {
        XELO_ERR("CommRtInitLumeric: the controller's reply holds no map of this machine like its own (logical node %d)",
                 int(XeloLogicalNode));
        XeloSetErrorStatus(44, kSource);
        return 22;
    }
    for (int s = 0; s < MapCount(); s++) {
        LumericSubsysMapEntry* to = MapEntry(pLumericLocalMap, s);
        const LumericSubsysMapEntry* from = MapEntry(own, s);
        // Flags and node number are left out: the shared flags keep their published bit, and the
        // done bit may not appear before the data.
        to->count = from->count;
        memcpy(to->conn, from->conn, sizeof to->conn);
    }
    if (lumericVerboseInit)
        for (int i = 0; i < n; i++) {
            TRACE("LumericExtraInitFunc:  logicalNode %d has the following connections", bossMapNode[i]);
            DumpSubsysMap(lumericBossMap.machine[i].localMap);
        }
    // Set only after all entries are copied. The release order pairs with the acquire in Flags, on
    // which the waiting subsystems depend.
    for (int s = 0; s < MapCount(); s++)
        std::atomic_ref<uint8_t>(MapEntry(pLumericLocalMap, s)->flags)
            .fetch_or(COMMRT_SUBSYS_ASSIGNMENT_DONE, std::memory_order_release);
    return 0;
}

// Gives every connection of a table its boards and port from the assigned
// map entry of its peer. 0, or 22 for a direction left unassigned or a port
// not found.
int TakeAssignment(LumericConnTable* t, int send, const LumericSubsysMapEntry* e, uint8_t* reply) {
    // Each direction has its own bit. An entry with flags 0x05 (sends, send assigned) passes for a
    // send, which needs 0x04, and is refused for a receive, which needs 0x08.
    const uint8_t need = send ? COMMRT_CONN_SEND_ASSIGNED : COMMRT_CONN_RECV_ASSIGNED;
    for (uint32_t i = 0; t && i < t->count; i++) {
        LumericConnEntry& x = t->entry[i];
        const uint8_t peer = uint8_t(x.conn->peer);
        const LumericConnMapEntry* c = nullptr;
        for (int k = 0; k < e->count && k < COMMRT_MAP_MAX_CONNS && !c; k++)
            if (e->conn[k].peer == peer) c = &e->conn[k];
        if (!c || !(c->flags & need)) {
            // The set-up as specified would go on here with board 0 and port
            // 0, which no port lookup chose: the data would go out to no peer
            // or to the wrong one. The direction is refused instead, naming
            // why it has no board.
            XELO_ERR("CommRtInitLumeric: no Lumeric board assigned to %s logical node %d: the assignment gave this direction "
                     "no board (it assigns at most 6 connections between two machines, and none its peer does not list)",
                     send ? "send to" : "receive from", int(peer));
            XeloSetErrorStatus(44, kSource);
            return 22;
        }
        // Local and remote board are taken from the same direction, since a peer may be sent to
        // over one pair of boards and received from over another. The port lookup needs both.
        x.cardId = send ? c->localSendCardId : c->localRecvCardId;
        x.remoteCardId = send ? c->remSendCardId : c->remRecvCardId;
        const int port = GetLocalPort(reply, x.cardId, peer, x.remoteCardId);
        if (port < 0) {
            XELO_ERR("Could not find local port connected to remote card ID %d on logical node %d", x.remoteCardId, int(peer));
            XeloSetErrorStatus(44, kSource);
            return 22;
        }
        x.port = uint8_t(port);
    }
    return 0;
}

// Waits for or makes the assignment, resolves boards and ports, opens the boards and checks the
// sizes. The own entry must still be mapped, so the local map may be dropped only after this
// returns.
int SecondStage(uint8_t* reply, int* done) {
    *done = 0;
    LumericSubsysMapEntry* e = OwnEntry();
    if (!e || !reply) {
        XELO_ERR("CommRtInitLumeric: couldn't find Lumeric map");
        XeloSetErrorStatus(44, kSource);
        return 22;
    }
    if (isBoss) {
        const int rc = AssignAsBoss(reply);
        if (rc != 0) return rc;
    } else {
        const uint64_t start = NowMs();
        // If the boss fails, the bit is never set and this loop ends by the stop flag or the time
        // limit. Once it is seen, count and connections are the assigned ones.
        while (!(Flags(e) & COMMRT_SUBSYS_ASSIGNMENT_DONE)) {
            if (Stopped() || int64_t(NowMs() - start) >= 5 * maxTime) {
                XELO_ERR("Waiting in vain for local subsystems's Lumeric connection information");
                XeloSetErrorStatus(44, kSource);
                return 11;
            }
            PlatSleepMs(20);
        }
    }
    int rc = TakeAssignment(pSends, 1, e, reply);
    if (rc == 0) rc = TakeAssignment(pRecvs, 0, e, reply);
    if (rc != 0) return rc;
    // Opens the board of each assigned direction that is not open yet. The boss opened its boards
    // in the first stage, so this mainly serves the others. Sending and receiving over board 2
    // opens it once, as the second pass finds it opened.
    for (int k = 0; k < e->count && k < COMMRT_MAP_MAX_CONNS; k++) {
        const LumericConnMapEntry& c = e->conn[k];
        for (int dir = 0; dir < 2; dir++) {
            if (!(c.flags & (dir == 0 ? COMMRT_CONN_SEND_ASSIGNED : COMMRT_CONN_RECV_ASSIGNED))) continue;
            const int id = dir == 0 ? c.localSendCardId : c.localRecvCardId;
            // An ID of 16 or more skips the array access and goes to OpenOneLumericCard, which
            // refuses it.
            if (id < LUMERIC_MAX_BOARDS && lumericCards.cards[id].opened) continue;
            if (OpenOneLumericCard(id) != 0) {
                XELO_ERR("Not enough LUMERIC cards found on this physical node (need %d)", id + 1);
                XeloSetErrorStatus(44, kSource);
                return 22;
            }
            if (dir == 0) DETAIL("CommRtInitLumeric: OpenOneLumericCard done for card ID %d", id);
            else DETAIL("CommRtInitLumeric: OpenOneLumericCard done for card # %d", id);
        }
    }
    // The boss probes again every board of its machine (it keeps them all
    // open). Another subsystem does not: opening a board in its own process
    // resets the far identities of its ports, which the far boss sends only
    // while it probes, and its ports come from its boss's block anyway.
    if (isBoss) {
        rc = ProbeLumericCards();
        if (rc != 0) {
            XELO_ERR("Couldn't probe all Lumeric boards.");
            return rc;
        }
    }
    for (uint32_t i = 0; pRecvs && i < pRecvs->count; i++) {
        const CommRtBlkList* l = CommRtBlocks(pRecvs->entry[i].conn);
        // A connection without a block list counts as 0 bytes and passes. A total equal to the
        // limit passes too.
        const uint32_t total = l ? l->total : 0;
        if (total > LUMERIC_MAX_TRANSFER) {
            XELO_ERR("CommRtInitLumeric: data size (%d bytes) from logical node %d is bigger than Lumeric card's max transfer size (%u)",
                     int(total), int(pRecvs->entry[i].conn->peer), unsigned(LUMERIC_MAX_TRANSFER));
            XeloSetErrorStatus(2, kSource);
            return 5;
        }
    }
    for (uint32_t i = 0; pSends && i < pSends->count; i++) {
        const CommRtBlkList* l = CommRtBlocks(pSends->entry[i].conn);
        const uint32_t total = l ? l->total : 0;
        if (total > LUMERIC_MAX_TRANSFER) {
            XELO_ERR("CommRtInitLumeric: data size (%d) to logical node %d is bigger than Lumeric card's max transfer size (%u)",
                     int(total), int(pSends->entry[i].conn->peer), unsigned(LUMERIC_MAX_TRANSFER));
            XeloSetErrorStatus(2, kSource);
            return 5;
        }
    }
    // Reached only when all steps succeeded; it is what lets CommRtCloseLumeric act.
    lumericInitDone = 1;
    return 0;
}

}  // namespace

int CommRtInitLumeric(XferList* sendList, XferList* recvList, ExtraInfoBlock** extraBlock, CommRtExtraFunc* extraFunc) {
    // A repeated call changes nothing, not even the two output pointers.
    if (lumericInitDone) return 0;
    const int rc = FirstStage(sendList, recvList, extraBlock, extraFunc);
    if (rc != 0) {
        // a failing stage without its own error status names the transport,
        // and leaves no local map behind on its machine
        XeloSetErrorStatus(44, kSource);
        DropLocalMap();
    }
    return rc;
}

// Drops the map after failure as well as success. Boards and ports have been copied into pSends
// and pRecvs by then, so nothing after the set-up reads it.
int LumericExtraInitFunc(uint8_t* reply, int* done) {
    const int rc = SecondStage(reply, done);
    DropLocalMap();  // the local map lives only through the set-up
    if (rc != 0) XeloSetErrorStatus(44, kSource);
    return rc;
}

// Undoes a completed set-up only; what a failed one leaves is cleared by the next first stage.
void CommRtCloseLumeric(void) {
    if (!lumericInitDone) return;
    // Comes first, while the connection tables and the board handles still exist.
    CommRtLumericReleaseSendBuffers();
    FreeTable(&pRecvs);
    FreeTable(&pSends);
    for (LumericCardHandle& h : lumericCards.cards) {
        if (h.opened && h.handle) CloseOneLumericCard(h.handle);
        h.opened = 0;
    }
    if (isBoss && attach) name_detach(attach, 0);
    attach = nullptr;
    // Allows a new set-up in the same process.
    lumericInitDone = 0;
}
