// The IEEE 1394 transport (kind 6) over the OHCI driver. First stage: the
// machine's boss claims "Xelo/CommRtOhci", creates the local map in which every
// subsystem of the machine publishes its connections, opens every card and
// hands its GUIDs to the controller. Second stage (OhciExtraInitFunc): the
// bosses probe their buses; the master gathers every machine's map over the
// buses, assigns cards, sends each machine its part and announces the end;
// the others answer and apply; every subsystem then opens its cards, meets
// the others at the controller and checks its sizes. Per step each
// connection is one block write.
// Hazards: one thread per process runs all of this; every set-up wait is
// timed on the platform clock and ends on the stop flag; the per-step receive
// has no time bound (a paused peer may be trimming) but ends on the stop flag
// and when the peer's card leaves the bus.
#include "commrt_ohci.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "OhciRegs.h"
#include "XeloBytes.h"
#include "XeloCommUtil.h"
#include "XeloController.h"
#include "XeloGlobals.h"
#include "XeloIO.h"
#include "XeloNodeMap.h"
#include "XeloPrint.h"
#include "XeloRtLink.h"
#include "plat/clock.h"
#include "plat/kernel.h"

#define TAG_FILE "commrt_ohci"

// The link set-up (XeloRtLink.cpp) fills these; the weak copies give way to
// its definitions and let a program without the link set-up (the transport's
// own tests) link the transport alone, with no forwarded status.
__attribute__((weak)) int32_t listRemoveStatus[XELO_MAX_NODES];
// The count is a signed byte, so Forwarded clamps it to 0 through XELO_MAX_NODES before it walks
// listRemoveStatus. The weak copies have static storage and start at zero, so without the link
// set-up no node counts as forwarded.
__attribute__((weak)) int8_t nbStatusToRem;

// The index is the card number and runs through the whole set-up: the GUID list, the bus tables
// and the assignment use the same numbers. handles[c].open says whether this process holds card c.
// CloseAllCards clears the open marks and the count but leaves the owner and bus tables as they
// were.
OhciCardMap ohciCards;
// Set by failures that leave the transport unusable. While it is set, CommRtRecvOhci and
// CommRtSendOhci return 22 before they touch a card. InitStage clears it, which takes a close
// first when OhciInitDone is set.
int32_t ohciInternalError = 0;
// Set as the last act of a successful SecondStage and cleared by CommRtCloseOhci. While it is set,
// InitStage returns 0 at once, so a running transport is not torn down by a second set-up call.
int32_t OhciInitDone = 0;
// The set-up time-out in milliseconds. InitStage picks it anew: 600000 when XELO_DEBUG is ON in
// any letter case, else 15000. MapWaitMs takes five times the value, so 75 s normally.
int64_t maxTime = 15000;
// Packets of the per-step sends that the driver counted done without an
// ack_complete (flushed by a bus reset, busy, missing ack) or whose context
// died before storing their status: the driver's wait carries on past both,
// so the transport counts them, warns at the first and gives the count at
// its close. Cleared at every set-up.
std::atomic<unsigned long> ohciNotAcked{0};

#define TRACE(...) XELO_INFO(1, __VA_ARGS__)
#define DETAIL(...) XELO_INFO(2, __VA_ARGS__)

namespace {

// ---- Module state ----
name_attach_t* attach = nullptr;
uint8_t* pOhciLocalMap = nullptr;
int ohciLocalMapHandle = -1;
char ohciLocalMapShmName[1024];
// Computed from nbSubSys in the boss and in the other programs alike. It is the length
// DropLocalMap unmaps and the bound for OwnMapCopy, so it must keep the value it had when the map
// was opened.
size_t shmSize = 0;
int isBoss = 0;
// The boss's private copy of its machine's local map for the second stage
// (the map's count byte and entries are shared with the machine's other
// programs): it holds the entries the boss wrote, ohciLocalMapCount of them.
int ohciLocalMapCount = 0;
uint8_t ohciOwnMap[1 + size_t(COMMRT_MAP_SUBSYS_BYTES) * XELO_MAX_NODES];
OhciConnTable* pSends = nullptr;
OhciConnTable* pRecvs = nullptr;
uint8_t* pGuidList = nullptr;
size_t guidListSize = 0;

// A packet whose first eight bytes equal these is a request for the local map; ExchangeLocalMap
// takes any other packet for the master's result. Sender and receiver share this one array, so a
// change to it must reach all machines of a run together.
const uint8_t kMapRequest[8] = {0xA5, 0x5A, 0xB4, 0x4B, 0xC3, 0x3C, 0xD2, 0x2D};

// The master's machine table.
struct BossRecord {
    // The card of this machine through which the other machine is reached. InitBossInfo chooses
    // it, and the requests, the results and the final broadcast then use it.
    uint32_t localCard;
    uint32_t address;
    // In record 0 this points at ohciCards and localMap points at ohciOwnMap, both static. In the
    // other records both come from DecompressLocalMap and belong to the record, which is why
    // FreeAllLocalMaps starts at 1.
    OhciCardMap* cards;
    uint8_t* localMap;
    // The driver is given the address of this request, so the record must stay in place while the
    // request is attached. EndGathering detaches it; its counters are freed later by
    // FreeAllLocalMaps.
    OhciRecvRequest request;
    OhciAsyncSendDescr* send;
    uint8_t* packed;
    int haveMap;
};
struct BossMap {
    uint32_t count;
    BossRecord rec[COMMRT_MAX_MACHINES];
};
BossMap bossMap;

// Holds its own copy of the address text. As a temporary it lives to the end of the full
// expression, so its text can be passed straight to a log call, also beside a second address.
// Twenty characters are enough for a dotted address, which needs at most 16 with its terminator.
struct Ip {
    char text[20];
    explicit Ip(uint32_t a) { snprintf(text, sizeof text, "%s", VeInetNtoa(a)); }
};

uint32_t OwnAddress(void) { return GetBinIpAddrFromLogNode(XeloLogicalNode); }
int Stopped(void) { return TestStop(); }
uint64_t NowMs(void) { return PlatNowNs() / 1000000u; }

// A wait for the local map's flags: five times the set-up time-out.
int64_t MapWaitMs(void) { return 5 * maxTime; }

// Gate for card numbers that come from tables, maps or a search: -1, a number past the range and a
// card this process has not opened all give nullptr. The old handle stays in the table after a
// close, so reading handles[c].handle directly could yield one that is no longer valid.
OhciHandle CardHandle(int c) {
    if (c < 0 || c >= OHCI_MAX_CARDS || !ohciCards.handles[c].open) return nullptr;
    return ohciCards.handles[c].handle;
}

// ---- The GUID list ----
// Block b of the list: its data length, node and data; false past the end.
bool GuidBlock(int index, uint16_t* length, uint16_t* node, const uint8_t** data) {
    // The list opens with a two-byte block count, so fewer than two bytes hold no list. Before the
    // second stage has stored a reply the pointer is null, and the lookups built on this function
    // simply find nothing.
    if (!pGuidList || guidListSize < 2) return false;
    const uint16_t count = XeloGetU16(pGuidList, 0);
    if (index >= count) return false;
    // Blocks differ in length, so block b is reached by walking from the first. Each has a
    // six-byte header (data length, node, stage) followed by its data. With 16 data bytes in block
    // 0, that is two cards of 8 bytes, block 1 starts at 2 + 6 + 16 = 24.
    size_t off = 2;
    for (int i = 0;; i++) {
        if (off + 6 > guidListSize) return false;
        const uint16_t len = XeloGetU16(pGuidList, off);
        // The header was checked above; this checks that the data it announces also lies in the
        // list. Callers can therefore read length / 8 GUID pairs without a bounds test of their
        // own.
        if (off + 6 + len > guidListSize) return false;
        if (i == index) {
            *length = len;
            *node = XeloGetU16(pGuidList, off + 2);
            *data = pGuidList + off + 6;
            return true;
        }
        off += 6 + size_t(len);
    }
}

// The size of a reply that lies within its blocks; 0 when malformed.
size_t ReplySize(const uint8_t* reply) {
    const uint16_t count = XeloExtraInfoCount(reply);
    size_t size = 2;
    // Sums header and data of the blocks. Two blocks with 32 and 16 data bytes give 2 + 38 + 22 =
    // 62. A block that XeloExtraInfoBlockAt does not return makes the whole reply malformed, and
    // since a valid reply is at least 2 bytes, 0 cannot be confused with a size.
    for (int i = 0; i < count; i++) {
        const ExtraInfoBlock* b = XeloExtraInfoBlockAt(reply, i);
        if (!b) return 0;
        size += 6 + size_t(b->dataLength);
    }
    return size;
}

// ---- Node map ----
struct Pair {
    int node;
    char host[256];
};
// The node map's pairs up to the end rule (a number that reads 0 or is missing).
int ReadPairs(Pair* pairs, int max) {
    const char* env = getenv("nODE_mAP_lOG_nAME");
    // An unset variable gives -1, apart from 0 for a map without pairs, though IsBossOfOhci ends
    // up treating the node as a boss in both cases.
    if (!env) return -1;
    int n = 0;
    const char* p = env;
    while (n < max) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
        char* end;
        const long v = strtol(p, &end, 10);
        // Text such as "1 hostA 2 hostB 0" gives two pairs: the 0 ends the list, as would the end
        // of the text or a word where a number belongs. A number without a host after it still
        // makes a pair, with an empty host name.
        if (end == p || v == 0) break;
        p = end;
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
        size_t len = 0;
        while (p[len] && p[len] != ' ' && p[len] != '\t' && p[len] != '\n' && p[len] != '\r') len++;
        pairs[n].node = int(v);
        // Names longer than 255 characters are cut to fit the field, while p still moves past the
        // whole word, so the next number is read from the right place.
        snprintf(pairs[n].host, sizeof pairs[n].host, "%.*s", int(len < 255 ? len : 255), p);
        p += len;
        n++;
    }
    return n;
}

// Tells whether the node is in the list of forwarded status. IsBossOfOhci passes over such nodes
// when it looks for the boss of a host.
bool Forwarded(int node) {
    const int n = nbStatusToRem < 0 ? 0 : (nbStatusToRem > int(XELO_MAX_NODES) ? int(XELO_MAX_NODES) : int(nbStatusToRem));
    for (int i = 0; i < n; i++)
        if (listRemoveStatus[i] == node) return true;
    return false;
}

// ---- Local map ----
// The entries of the local map to read: the boss's own count of those it
// wrote; for the others the count byte, within the map's size.
int MapCount(void) {
    if (!pOhciLocalMap) return 0;
    if (isBoss) return ohciLocalMapCount;
    const int n = pOhciLocalMap[0];
    return n < nbSubSys ? n : nbSubSys;
}

// Returns a pointer into the shared map, not a copy, so writes through it are seen by the
// machine's other programs and the pointer dies with DropLocalMap. Null means that the map is not
// open or that this node is not listed in it.
OhciSubsysMapEntry* OwnEntry(void) {
    if (!pOhciLocalMap) return nullptr;
    const int n = MapCount();
    for (int s = 0; s < n; s++) {
        OhciSubsysMapEntry* e = CommRtMapEntry(pOhciLocalMap, s);
        if (e->logicalNode == XeloLogicalNode) return e;
    }
    return nullptr;
}

// Can be called again at any time, as each resource is tested before it is given back. Only the
// boss, which created the map, removes its name. Unlinking leaves existing mappings intact, so
// programs that already have the map open keep it until they unmap it.
void DropLocalMap(void) {
    if (pOhciLocalMap) munmap(pOhciLocalMap, shmSize);
    pOhciLocalMap = nullptr;
    ohciLocalMapCount = 0;
    if (isBoss && ohciLocalMapShmName[0]) {
        char path[1040];
        snprintf(path, sizeof path, "/%s", ohciLocalMapShmName);
        shm_unlink(path);
    }
    if (ohciLocalMapHandle >= 0) close(ohciLocalMapHandle);
    ohciLocalMapHandle = -1;
}

// Header and entries share one zeroed allocation, with room for one entry even for an empty list.
// The entries keep pointers to the connections of the list, so those must outlive the table.
// Zeroed entries start with card 0 and no send descriptor.
OhciConnTable* NewTable(const XferList* list) {
    const uint32_t n = list->numXfers;
    OhciConnTable* t = static_cast<OhciConnTable*>(calloc(1, sizeof(OhciConnTable) + sizeof(OhciConnEntry) * (n ? n : 1)));
    if (!t) return nullptr;
    t->count = n;
    for (uint32_t i = 0; i < n; i++) {
        t->entry[i].peer = list->xfers[i]->peer;
        t->entry[i].conn = list->xfers[i];
    }
    return t;
}

// Frees the receive counters hanging from the entries, then the table, and clears the caller's
// pointer so that a second call does nothing. Send descriptors are not freed here, as that needs
// an open card; CommRtCloseOhci does it beforehand.
void FreeTable(OhciConnTable** t) {
    if (!*t) return;
    for (uint32_t i = 0; i < (*t)->count; i++) free((*t)->entry[i].request.counters);
    free(*t);
    *t = nullptr;
}

// Detaches the receive requests before closing each card. Clearing the open mark is what makes
// CardHandle refuse the card afterwards. With the count at 0, the loops over the cards see none
// until OpenOneOhciCard or OpenAllOhciCards raises it again.
void CloseAllCards(void) {
    for (int c = 0; c < OHCI_MAX_CARDS; c++) {
        if (!ohciCards.handles[c].open) continue;
        OhciRemoveAllRecvRequests(ohciCards.handles[c].handle);
        OhciClose(ohciCards.handles[c].handle);
        ohciCards.handles[c].open = 0;
    }
    ohciCards.count = 0;
}

}  // namespace

// The variable is compared as a whole string, so "200" selects 200 but "200Mb" does not. An unset
// or unknown value falls through to 400, without a log line.
uint32_t CommRtOhciDesiredSpeed(void) {
    const char* s = getenv("OHCI_SPEED");
    if (s && strcmp(s, "400") == 0) {
        XELO_INFO(3, "Ohci desired speed = 400Mb");
        return 400;
    }
    if (s && strcmp(s, "200") == 0) {
        XELO_INFO(3, "Ohci desired speed = 200Mb");
        return 200;
    }
    if (s && strcmp(s, "100") == 0) {
        XELO_INFO(3, "Ohci desired speed = 100Mb");
        return 100;
    }
    return 400;
}

// ---- Sends of the set-up ----
uint32_t GetRemoteIp(uint32_t hi, uint32_t lo);
int GetRemoteCardNumber(uint32_t hi, uint32_t lo);
namespace {

// Tests before it waits, so a finished packet costs no event handling. Between tests the driver
// handles events for at most 20 ms at a time, which keeps the stop flag and maxTime in view.
// Driver failure, stop and time-out are all reported as 5.
int WaitSent(OhciHandle h, OhciAsyncSendDescr* d) {
    const uint64_t start = NowMs();
    for (;;) {
        int32_t done = 0;
        if (OhciTestLastSendDone(h, d, &done) != 0) return 5;
        if (done) return 0;
        if (Stopped() || int64_t(NowMs() - start) >= maxTime) return 5;
        OhciSearchArg a = {h, 20};
        if (OhciSearchPacket(&a) < 0) return 5;
    }
}

// Common path of the set-up packets: finds the remote card by GUID, waits until the descriptor is
// free, fills its buffer with a and then the optional b, and starts the send. It returns once the
// send is started; a caller that must know the packet has left calls WaitSent itself.
int SendBlock(const char* who, int card, uint32_t guidHi, uint32_t guidLo, const uint8_t* a, uint32_t la,
              const uint8_t* b, uint32_t lb, OhciAsyncSendDescr* d) {
    OhciHandle h = CardHandle(card);
    if (!h || !OhciGetDeviceStruct(h)) {
        ohciInternalError = 1;
        return 22;
    }
    OhciGuid g = {guidHi, guidLo};
    OhciRemoteCard* remote = nullptr;
    if (OhciFindRemoteCardByGuid(h, &g, &remote) != 0 || !remote) {
        XELO_ERR("%s: Ohci connection error, node with GUID 0x%08x%08x unknown", who, guidHi, guidLo);
        XeloSetErrorStatus(14, who);
        ohciInternalError = 1;
        return 5;
    }
    if (b) DETAIL("SendOneLocalMap: search paquet in progress, card # %d", card);
    // The same descriptor serves repeated sends, such as one request per round. Its buffer must
    // not be overwritten while the earlier packet may still be going out, so the wait comes before
    // the copies.
    int rc = WaitSent(h, d);
    if (rc != 0) {
        XELO_ERR("%s: (card # %d) error waiting for previous send", who, card);
        return rc;
    }
    // Refuses a payload larger than the buffer the descriptor was allocated with. ExchangeLocalMap
    // sizes its buffer once and refills it for each request, so it relies on the lengths staying
    // the same.
    if (size_t(la) + lb > d->dataLength) return 22;
    memcpy(d->data, a, la);
    if (b) memcpy(d->data + la, b, lb);
    // The packet goes out at the descriptor's full length. If that is 72 for a payload of 70
    // bytes, the last two bytes are zeroed here, so that nothing from an earlier use of the buffer
    // is sent. OhciCheckMapPacket accepts such extra bytes at the end.
    if (la + lb < d->dataLength) memset(d->data + la + lb, 0, d->dataLength - la - lb);
    rc = OhciStartAsyncSend(h, d, remote);
    if (rc != 0) {
        XELO_ERR("%s: error sending packet", who);
        return rc;
    }
    return 0;
}

// The packed card table and the local map travel back to back in one packet without a separator.
// The receiver finds the border by walking the card table, whose length follows from its own
// counts.
int SendOneLocalMap(int card, uint32_t hi, uint32_t lo, const uint8_t* packed, uint32_t lp, const uint8_t* map, uint32_t lm,
                    OhciAsyncSendDescr* d) {
    DETAIL("SendOneLocalMap: (local card # %d) sending local map to remote IP %s card # %d,   cardLen %d mapLen %d", card,
           Ip(GetRemoteIp(hi, lo)).text, GetRemoteCardNumber(hi, lo), int(lp), int(lm));
    return SendBlock("SendOneLocalMap", card, hi, lo, packed, lp, map, lm, d);
}

int SendDataBlock(int card, uint32_t hi, uint32_t lo, const uint8_t* data, uint32_t len, OhciAsyncSendDescr* d) {
    DETAIL("SendDataBlock: (local card # %d) sending data block to  remote IP %s, card # %d,  FW id %d,   len %d", card,
           Ip(GetRemoteIp(hi, lo)).text, GetRemoteCardNumber(hi, lo), -1, int(len));
    return SendBlock("SendDataBlock", card, hi, lo, data, len, nullptr, 0, d);
}

}  // namespace

// ---- Bus entries ----
uint32_t OhciBusGuidHi(const OhciBusEntry* e) { return XeloGetField<uint32_t>(e->b, 0); }
uint32_t OhciBusGuidLo(const OhciBusEntry* e) { return XeloGetField<uint32_t>(e->b, 4); }
uint32_t OhciBusAddress(const OhciBusEntry* e) { return XeloGetField<uint32_t>(e->b, 8); }
// An entry is 13 raw bytes: GUID high word at 0, low word at 4, machine address at 8, card number
// on that machine at 12. With this odd stride the words of later entries are unaligned, hence the
// field helpers. The 13 in the pack, check and unpack functions is this same size.
void OhciBusSet(OhciBusEntry* e, uint32_t guidHi, uint32_t guidLo, uint32_t address, uint8_t card) {
    XeloPutField<uint32_t>(e->b, 0, guidHi);
    XeloPutField<uint32_t>(e->b, 4, guidLo);
    XeloPutField<uint32_t>(e->b, 8, address);
    e->b[12] = card;
}

// The abort test handed to the driver: the stop flag, widened with its sign.
static int TestStopFlag(void) { return int(GBLbuf.stop.load()); }

// ---- Boss test: host names compared whole, as the machine's own boss test does ----
int IsBossOfOhci(int node) {
    // The boss is the lowest-numbered node of its host that is not forwarded. With "1 hostA 2
    // hostA 3 hostB", nodes 1 and 3 are bosses and 2 is not. If node 1 is forwarded, it gives way
    // and node 2 takes over.
    Pair pairs[XELO_MAX_NODES + 1];
    const int n = ReadPairs(pairs, XELO_MAX_NODES + 1);
    if (n < 0) return 1;
    const char* own = nullptr;
    for (int i = 0; i < n && !own; i++)
        if (pairs[i].node == node) own = pairs[i].host;
    // A node missing from the map has no host to share with others, so it is its own machine's
    // boss, as it is when there is no map at all.
    if (!own) return 1;
    for (int i = 0; i < n; i++) {
        const bool fwd = Forwarded(pairs[i].node);
        if (pairs[i].node == node && fwd) return 0;
        if (pairs[i].node < node && !fwd && strcmp(pairs[i].host, own) == 0) return 0;
    }
    return 1;
}

// ---- Map packets ----
int CompressLocalMap(const OhciCardMap* cards, uint8_t** out, uint32_t* length) {
    // The count is limited to the size of the card array before it is used for the length, the
    // count byte and the copy, so the three agree.
    const int n = cards->count > int(OHCI_MAX_CARDS) ? int(OHCI_MAX_CARDS) : int(cards->count);
    uint32_t len = 1;
    // One byte for the card count, then per card an owner byte, a bus count byte and 13 bytes per
    // bus entry. Two cards with 3 and 2 entries take 1 + 41 + 28 = 70 bytes. The caller owns the
    // buffer and releases it with free.
    for (int c = 0; c < n; c++) len += 2 + 13u * cards->card[c].busCount;
    uint8_t* b = static_cast<uint8_t*>(calloc(1, len));
    if (!b) return 12;
    uint32_t off = 0;
    b[off++] = uint8_t(n);
    for (int c = 0; c < n; c++) {
        b[off++] = cards->card[c].owner;
        b[off++] = cards->card[c].busCount;
        memcpy(b + off, cards->card[c].bus, 13u * cards->card[c].busCount);
        off += 13u * cards->card[c].busCount;
    }
    *out = b;
    *length = len;
    return 0;
}

// Takes the next length bytes off a packet that the driver may deliver in two pieces, and moves
// the pointers and lengths on, so repeated calls read the packet in sequence. With 5 and 10 bytes
// left, a request for 8 takes 5 from the first piece and 3 from the second, leaving 0 and 7.
void CopySplitBlock(uint8_t* dest, uint32_t length, const uint8_t** p1, uint32_t* l1, const uint8_t** p2, uint32_t* l2) {
    if (length > *l1 + *l2) {
        DETAIL("CopySplitBlock: internal error, total length (%d) bigger than sum of source lengths (%d, %d)", int(length),
               int(*l1), int(*l2));
        // Too short a source zeroes the whole destination and then copies what there is. With 2
        // and 3 bytes left and 8 wanted, five bytes are data and the last three stay 0, and no
        // read goes past either piece.
        memset(dest, 0, length);
        length = *l1 + *l2;
    }
    if (*l1 >= length) {
        memcpy(dest, *p1, length);
        *p1 += length;
        *l1 -= length;
    } else if (*l1 > 0) {
        const uint32_t first = *l1, rest = length - first;
        memcpy(dest, *p1, first);
        *p1 += first;
        *l1 = 0;
        memcpy(dest + first, *p2, rest);
        *p2 += rest;
        *l2 -= rest;
    } else {
        memcpy(dest, *p2, length);
        *p2 += length;
        *l2 -= length;
    }
}

int OhciCheckMapPacket(const uint8_t* p1, uint32_t l1, const uint8_t* p2, uint32_t l2) {
    const uint32_t total = l1 + l2;
    // Reads the two pieces as one run of bytes. An offset past the end gives -1, which no real
    // byte can be, so the tests below can tell a missing count from a count of 0.
    auto byteAt = [&](uint32_t off) -> int { return off < l1 ? p1[off] : (off - l1 < l2 ? p2[off - l1] : -1); };
    uint32_t off = 0;
    const int n = byteAt(off++);
    const char* why = nullptr;
    int value = 0;
    if (n < 0) why = "empty packet";
    else if (n > OHCI_MAX_CARDS) why = "card count", value = n;
    // Each card's bus count sits one byte after its owner, and the offset moves on by 2 + 13 times
    // that count. For two cards with 3 and 2 entries it goes from 1 to 42 to 70, where the
    // subsystem count is expected.
    for (int c = 0; !why && c < n; c++) {
        const int bc = byteAt(off + 1);
        if (bc < 0) why = "card table past the packet";
        else if (bc > OHCI_BUS_ENTRIES) why = "bus count", value = bc;
        off += 2 + 13u * uint32_t(bc < 0 ? 0 : bc);
    }
    int s = 0;
    if (!why) {
        s = byteAt(off++);
        if (s < 0 || off > total) why = "card table past the packet";
        else if (s > COMMRT_MAP_MAX_CONNS) why = "subsystem count", value = s;
    }
    for (int i = 0; !why && i < s; i++) {
        // An entry takes 135 bytes in the packet, with its connection count at byte 2. If the
        // entries start at 71, three of them need a packet of at least 71 + 405 = 476 bytes. A
        // longer packet passes, which lets the zero fill from SendBlock through.
        const uint32_t e = off + 135u * uint32_t(i);
        if (e + 135u > total) why = "local map past the packet";
        else if (byteAt(e + 2) > COMMRT_MAP_MAX_CONNS) why = "connection count", value = byteAt(e + 2);
    }
    if (!why) return 0;
    XELO_ERR("CommRtInitOhci: malformed map packet (%s %d, %u bytes), ignored", why, value, unsigned(total));
    return 32;
}

// Checks the packet in full before allocating, so the copies below cannot run short. On success
// the caller owns both results and releases them with free; on failure the output pointers are
// left unwritten. 32 means a malformed packet and 12 no memory.
int DecompressLocalMap(OhciCardMap** cards, uint32_t* cardsLength, uint8_t** map, uint32_t* mapLength, const uint8_t* p1,
                       uint32_t l1, const uint8_t* p2, uint32_t l2) {
    if (OhciCheckMapPacket(p1, l1, p2, l2) != 0) return 32;
    OhciCardMap* t = static_cast<OhciCardMap*>(calloc(1, sizeof(OhciCardMap)));
    if (!t) return 12;
    uint8_t n;
    CopySplitBlock(&n, 1, &p1, &l1, &p2, &l2);
    t->count = n;
    uint32_t clen = 1;
    for (int c = 0; c < n; c++) {
        uint8_t two[2];
        CopySplitBlock(two, 2, &p1, &l1, &p2, &l2);
        t->card[c].owner = two[0];
        t->card[c].busCount = two[1];
        // The bus entries are copied as raw bytes into the fixed array of the card. The packet
        // check has already held the bus count to OHCI_BUS_ENTRIES and the card count to
        // OHCI_MAX_CARDS, which keeps this copy inside the table.
        CopySplitBlock(reinterpret_cast<uint8_t*>(t->card[c].bus), 13u * two[1], &p1, &l1, &p2, &l2);
        clen += 2 + 13u * two[1];
    }
    uint8_t s;
    CopySplitBlock(&s, 1, &p1, &l1, &p2, &l2);
    const uint32_t mlen = uint32_t(CommRtLocalMapBytes(s));
    uint8_t* m = static_cast<uint8_t*>(calloc(1, mlen));
    if (!m) {
        free(t);
        return 12;
    }
    m[0] = s;
    // The count byte was already taken from the packet and stored at m[0], so the copy starts one
    // byte in and is one byte shorter. The result has the same layout as the shared local map, and
    // CommRtMapEntry works on both.
    CopySplitBlock(m + 1, mlen - 1, &p1, &l1, &p2, &l2);
    *cards = t;
    *cardsLength = clen;
    *map = m;
    *mapLength = mlen;
    return 0;
}

// Spreads one received packet over the connection's blocks in their order. The length is checked
// first, so a packet of the wrong size leaves the blocks untouched instead of filling some of
// them.
int OhciScatter(const CommRtBlkList* blocks, const uint8_t* p1, uint32_t l1, const uint8_t* p2, uint32_t l2) {
    const uint32_t total = blocks ? blocks->total : 0;
    // Block payloads travel in units of four bytes, so the expected length is the total rounded
    // up: 10 data bytes arrive as 12, and 12 stay 12. The filler at the end is not copied
    // anywhere.
    const uint32_t want = (total + 3u) & ~3u;
    // The sum is formed in 64 bits so that two large lengths cannot wrap round to the expected
    // value. A second length without a second piece is refused as well, since its bytes could not
    // be read.
    if (uint64_t(l1) + (p2 ? l2 : 0) != want || (l2 && !p2)) {
        XELO_ERR("CommRtRecvOhci: received %u bytes where %u were expected, packet dropped", unsigned(l1 + (p2 ? l2 : 0)),
                 unsigned(want));
        return 5;
    }
    if (!p2) l2 = 0;
    for (uint16_t i = 0; blocks && i < blocks->count; i++)
        CopySplitBlock(static_cast<uint8_t*>(blocks->blocks[i].data), blocks->blocks[i].length, &p1, &l1, &p2, &l2);
    return 0;
}

// Works in two passes: the first compares the whole result with this machine's own map, the second
// copies the assignment. A mismatch is found before anything is changed, so neither the card table
// nor the map is left half updated.
int OhciApplyResult(OhciCardMap* own, uint8_t* ownMap, const OhciCardMap* got, const uint8_t* gotMap) {
    const char* why = nullptr;
    if (gotMap[0] != ownMap[0]) why = "subsystem count";
    for (int s = 0; !why && s < ownMap[0]; s++) {
        const OhciSubsysMapEntry* a = CommRtMapEntry(ownMap, s);
        const OhciSubsysMapEntry* b = CommRtMapEntry(const_cast<uint8_t*>(gotMap), s);
        if (a->logicalNode != b->logicalNode) why = "logical node";
        else if (a->count != b->count) why = "connection count";
        // The second pass copies connection k onto connection k, so the peers must stand in the
        // same order in both maps, not merely be the same set.
        for (int k = 0; !why && k < a->count && k < COMMRT_MAP_MAX_CONNS; k++)
            if (a->conn[k].peer != b->conn[k].peer) why = "peer";
    }
    if (!why && got->count > OHCI_MAX_CARDS) why = "card count";
    if (why) {
        XELO_ERR("ExchangeLocalMap: the master's result does not match this machine's map (%s), not applied", why);
        XeloSetErrorStatus(32, "ExchangeLocalMap");
        return 32;
    }
    // Just the owner is taken from the master's card table. The bus entries stay as this machine
    // probed them.
    for (int c = 0; c < got->count && c < OHCI_MAX_CARDS; c++) {
        own->card[c].owner = got->card[c].owner;
        if (got->card[c].owner) DETAIL("ExchangeLocalMap: card # %d assigned to logical node %d", c, got->card[c].owner);
    }
    for (int s = 0; s < ownMap[0]; s++) {
        OhciSubsysMapEntry* a = CommRtMapEntry(ownMap, s);
        const OhciSubsysMapEntry* b = CommRtMapEntry(const_cast<uint8_t*>(gotMap), s);
        for (int k = 0; k < a->count && k < COMMRT_MAP_MAX_CONNS; k++) {
            OhciConnMapEntry& x = a->conn[k];
            const OhciConnMapEntry& y = b->conn[k];
            // Cards are copied for a direction when the master marked it as assigned. The mark is
            // added to the existing flags, so the bits that say whether the connection sends or
            // receives are kept; an unassigned direction stays without its mark, and SecondStage
            // decides what becomes of it.
            if (y.flags & COMMRT_CONN_SEND_ASSIGNED) {
                x.flags |= COMMRT_CONN_SEND_ASSIGNED;
                x.localSendCardNumber = y.localSendCardNumber;
                x.remSendCardNumber = y.remSendCardNumber;
                DETAIL("ExchangeLocalMap: logical node %d send to logical node %d through card # %d", a->logicalNode, x.peer,
                       x.localSendCardNumber);
            }
            if (y.flags & COMMRT_CONN_RECV_ASSIGNED) {
                x.flags |= COMMRT_CONN_RECV_ASSIGNED;
                x.localRecvCardNumber = y.localRecvCardNumber;
                x.remRecvCardNumber = y.remRecvCardNumber;
                DETAIL("ExchangeLocalMap: logical node %d recv from logical node %d through card # %d", a->logicalNode, x.peer,
                       x.localRecvCardNumber);
            }
        }
    }
    return 0;
}

// ---- GUID list lookups ----
int GetRemoteGuid(int node, int card, OhciGuid* guid) {
    // Cleared before the search, so a caller that does not look at the return value gets 0/0 for a
    // card that is not found, and not an old GUID.
    guid->hi = guid->lo = 0;
    const uint32_t addr = GetBinIpAddrFromLogNode(node);
    DETAIL("GetRemoteGuid: logicalNode %d (on IP %s),  card # %d", node, Ip(addr).text, card);
    uint16_t len, bnode;
    const uint8_t* data;
    for (int i = 0; GuidBlock(i, &len, &bnode, &data); i++) {
        DETAIL("GetRemoteGuid: looking at cards from logical node %d (on IP %s)", bnode,
               Ip(GetBinIpAddrFromLogNode(bnode)).text);
        // Blocks are matched by machine address and not by node number, because the cards of a
        // machine are listed under its boss. A subsystem that is not the boss thus still finds its
        // machine's cards. Empty blocks carry no cards and are passed over.
        if (len == 0 || GetBinIpAddrFromLogNode(bnode) != addr) continue;
        // A GUID takes 8 bytes, so a block of 16 bytes lists cards 0 and 1, and card 2 is refused
        // with 22.
        if (card < 0 || card >= len / 8) {
            DETAIL("GetRemoteGuid: requested card # is %d, but there are only %d cards on that host", card, len / 8);
            return 22;
        }
        guid->hi = XeloGetField<uint32_t>(data, 8u * card);
        guid->lo = XeloGetField<uint32_t>(data, 8u * card + 4);
        DETAIL("GetRemoteGuid: found IP %s, has %d cards, card # %d has GUID 0x%08x%08x", Ip(addr).text, len / 8, card,
               guid->hi, guid->lo);
        return 0;
    }
    DETAIL("GetRemoteGuid: not found");
    return 22;
}

// The reverse of GetRemoteGuid: from a GUID to the address of the machine that listed it, or 0
// when none did. A GUID of 0/0 matches nothing, because InitStage leaves that value in the list
// for cards it could not hold open.
uint32_t GetRemoteIp(uint32_t hi, uint32_t lo) {
    uint16_t len, bnode;
    const uint8_t* data;
    for (int i = 0; GuidBlock(i, &len, &bnode, &data); i++)
        for (int c = 0; c < len / 8; c++)
            if ((hi || lo) && XeloGetField<uint32_t>(data, 8u * c) == hi && XeloGetField<uint32_t>(data, 8u * c + 4) == lo)
                return GetBinIpAddrFromLogNode(bnode);
    return 0;
}

// The position of the GUID within its block is the card number on its machine, since InitStage
// writes card c at offset 8 * c. It returns -1 for an unknown GUID, as 0 is a real card.
int GetRemoteCardNumber(uint32_t hi, uint32_t lo) {
    uint16_t len, bnode;
    const uint8_t* data;
    for (int i = 0; GuidBlock(i, &len, &bnode, &data); i++)
        for (int c = 0; c < len / 8; c++)
            if ((hi || lo) && XeloGetField<uint32_t>(data, 8u * c) == hi && XeloGetField<uint32_t>(data, 8u * c + 4) == lo)
                return c;
    return -1;
}

void DumpCards(const OhciCardMap* cards) {
    if (global_print_level > 2) return;
    for (int c = 0; c < cards->count && c < OHCI_MAX_CARDS; c++) {
        DETAIL("Card # %d,  assigned to %d, has %d remote cards", c, cards->card[c].owner, cards->card[c].busCount);
        for (int e = 0; e < cards->card[c].busCount && e < OHCI_BUS_ENTRIES; e++) {
            const OhciBusEntry* b = &cards->card[c].bus[e];
            DETAIL("  Remote card # %d on IP %s has GUID 0x%08x%08x", b->b[12], Ip(OhciBusAddress(b)).text, OhciBusGuidHi(b),
                   OhciBusGuidLo(b));
        }
    }
}

// The boss's copy of its local map as it is now, of the subsystems the boss
// wrote into it whatever the count byte says. Its address.
uint8_t* OwnMapCopy(void) {
    const size_t n = CommRtLocalMapBytes(ohciLocalMapCount);
    // Each call rewrites the one static buffer, so pointers from earlier calls see the new
    // content. AssignOhciCards writes its result into this buffer; a further call before
    // PutBackAssignment would replace that result with the unassigned shared map.
    memcpy(ohciOwnMap, pOhciLocalMap, n <= shmSize ? n : shmSize);
    ohciOwnMap[0] = uint8_t(ohciLocalMapCount);
    return ohciOwnMap;
}

// Writes the assignment made in the boss's copy (each subsystem's
// connections and their cards) into the shared local map.
void PutBackAssignment(void) {
    for (int s = 0; s < ohciLocalMapCount; s++) {
        OhciSubsysMapEntry* to = CommRtMapEntry(pOhciLocalMap, s);
        const OhciSubsysMapEntry* from = CommRtMapEntry(ohciOwnMap, s);
        // Just the count and the connections go back. The flags byte of the entry is left alone,
        // because other programs set bits in it on their own and a copy from the older private map
        // could wipe them out.
        to->count = from->count;
        memcpy(to->conn, from->conn, sizeof to->conn);
    }
}

void DumpSubsysMap(const uint8_t* map) {
    if (global_print_level > 2) return;
    for (int s = 0; s < map[0]; s++) {
        const OhciSubsysMapEntry* e = CommRtMapEntry(const_cast<uint8_t*>(map), s);
        DETAIL("Logical node %d,  has %d connections", e->logicalNode, e->count);
        for (int k = 0; k < e->count && k < COMMRT_MAP_MAX_CONNS; k++) {
            const OhciConnMapEntry& c = e->conn[k];
            DETAIL("  Connected to logical node %d (%s%s%s)", c.peer, (c.flags & 1) ? "sending to it" : "",
                   (c.flags & 3) == 3 ? " and " : "", (c.flags & 2) ? "receiving from it" : "");
            DETAIL("    localSendCardNumber %d, localRecvCardNumber %d, remSendCardNumber %d, remRecvCardNumber %d",
                   c.localSendCardNumber, c.localRecvCardNumber, c.remSendCardNumber, c.remRecvCardNumber);
        }
    }
}

// ---- First stage ----
int PublishOhciLinks(void) {
    // The instance number is part of the name, so two instances on one machine do not share a map.
    // Boss and subsystems build the name the same way; that is how the others find the map the
    // boss created.
    snprintf(ohciLocalMapShmName, sizeof ohciLocalMapShmName, "%s_%d", "OHCI_LOCAL_MAP", int(XeloInstanceId));
    shmSize = CommRtLocalMapBytes(nbSubSys);
    if (isBoss) {
        void* m = XeloShMemInit(ohciLocalMapShmName, shmSize, &ohciLocalMapHandle, 1);
        if (m == XELO_SHMEM_FAILED) {
            XELO_ERR("CommRtInitOhci: Cannot create shared memory %s", ohciLocalMapShmName);
            return 12;
        }
        pOhciLocalMap = static_cast<uint8_t*>(m);
        const LogicalNodeList nodes = GetAllLogicalNodesOfModel();
        const uint32_t own = OwnAddress();
        int count = 0;
        // When the list is marked unset, the map holds this process alone. Otherwise the boss
        // enters the nodes that resolve to this machine's address, in model order, up to nbSubSys,
        // the number the map was sized for.
        if (nodes.node[LOGICAL_NODE_LIST_UNSET]) {
            CommRtMapEntry(pOhciLocalMap, 0)->logicalNode = uint8_t(XeloLogicalNode);
            count = 1;
        }
        for (int i = 0; i < nbSubSys && i < XELO_MAX_NODES && nodes.node[i] != 0 && count < nbSubSys; i++)
            if (GetBinIpAddrFromLogNode(nodes.node[i]) == own)
                CommRtMapEntry(pOhciLocalMap, count++)->logicalNode = uint8_t(nodes.node[i]);
        pOhciLocalMap[0] = uint8_t(count);
        ohciLocalMapCount = count;
    } else {
        const uint64_t start = NowMs();
        for (;;) {
            // The sleep comes first in each turn, so a retry does not spin while the boss is still
            // creating the map. The wait ends after maxTime or on the stop flag.
            PlatSleepMs(20);
            // a stale map (its creator gone) is refused by the opener: wait as for a missing one
            void* m = XeloShMemInit(ohciLocalMapShmName, shmSize, &ohciLocalMapHandle, 0);
            if (m != XELO_SHMEM_FAILED) {
                pOhciLocalMap = static_cast<uint8_t*>(m);
                break;
            }
            if (int64_t(NowMs() - start) >= maxTime || Stopped()) {
                XELO_ERR("CommRtInitOhci: Cannot open shared memory %s", ohciLocalMapShmName);
                return 12;
            }
        }
    }
    const uint64_t start = NowMs();
    OhciSubsysMapEntry* e = nullptr;
    for (;;) {
        e = OwnEntry();
        const bool late = int64_t(NowMs() - start) >= maxTime;
        if (!e || late || Stopped()) {
            if (!late && !Stopped()) {
                PlatSleepMs(20);
                continue;
            }
            XELO_ERR("CommRtInitOhci: invalid shared memory %s (NULL element=%d, max time=%d, stop flag=%d",
                     ohciLocalMapShmName, e ? 0 : 1, late ? 1 : 0, TestStopFlag());
            return 22;
        }
        break;
    }
    // One entry is made per peer, with both directions merged. Sending to 2 and 3 and receiving
    // from 3 and 4 gives three entries: 2 sends, 3 does both, 4 receives. Later lookups stop at
    // the first entry with the peer, so they rely on this merging.
    e->count = 0;
    for (uint32_t i = 0; pSends && i < pSends->count; i++) {
        if (e->count >= COMMRT_MAP_MAX_CONNS) return 22;
        OhciConnMapEntry& c = e->conn[e->count++];
        memset(&c, 0, sizeof c);
        c.peer = uint8_t(pSends->entry[i].peer);
        c.flags = COMMRT_CONN_SENDS;
    }
    for (uint32_t i = 0; pRecvs && i < pRecvs->count; i++) {
        bool found = false;
        for (int k = 0; k < e->count && !found; k++)
            if (e->conn[k].peer == pRecvs->entry[i].peer) {
                e->conn[k].flags |= COMMRT_CONN_RECVS;
                found = true;
            }
        if (found) continue;
        if (e->count >= COMMRT_MAP_MAX_CONNS) return 22;
        OhciConnMapEntry& c = e->conn[e->count++];
        memset(&c, 0, sizeof c);
        c.peer = uint8_t(pRecvs->entry[i].peer);
        c.flags = COMMRT_CONN_RECVS;
    }
    // The release order makes the connections written above visible to the boss once it sees the
    // bit with an acquire load. The bit is added atomically because the boss sets another bit in
    // the same byte.
    std::atomic_ref<uint8_t>(e->flags).fetch_or(COMMRT_SUBSYS_PUBLISHED, std::memory_order_release);
    return 0;
}

// Opens, reserves and records one card. The reservation keeps a card with one client: a card
// already reserved counts as a failure here, while OpenAllOhciCards merely leaves such a card out.
int OpenOneOhciCard(int card) {
    const uint32_t speed = CommRtOhciDesiredSpeed();
    OhciHandle h = nullptr;
    uint32_t actual = 0;
    int32_t ports = 0;
    // Every failure below gives back the client this open counted (the
    // driver leaves a card that failed after its open open), so that no card
    // stays open that the transport will not close.
    if (OhciOpenAndInitCard(card, &h, speed, &actual, &ports) != 1) {
        if (h) OhciClose(h);
        XELO_ERR("Could not open OHCI card (# %d)", card);
        XeloSetErrorStatus(32, "CommRtInitOhci");
        return 22;
    }
    if (OhciIsReserved(h, 1)) {
        OhciClose(h);
        XELO_ERR("OHCI card # %d already reserved", card);
        XeloSetErrorStatus(32, "CommRtInitOhci");
        return 22;
    }
    if (OhciReserveCard(h, 1) != 1) {
        OhciClose(h);
        XELO_ERR("Could not reserve OHCI card # %d", card);
        XeloSetErrorStatus(32, "CommRtInitOhci");
        return 22;
    }
    assert(card >= 0 && card < OHCI_MAX_CARDS);  // the driver opens no other
    uint16_t vendor = 0, device = 0;
    uint8_t index = 0;
    // Registers the card's interrupt under its vendor, device and index. When the card's identity
    // or its PCI entry is not found, the registration is skipped and the card is used all the
    // same.
    if (FindOhciID(&vendor, &device, card, &index)) {
        VePciDevice pci;
        memset(&pci, 0, sizeof pci);
        pci.vendorId = vendor;
        pci.deviceId = device;
        pci.index = index;
        pci.barNum = 0;
        if (VePciFindDevice(&pci)) RegisterIrqBoard(device, vendor, pci.irq, index, "OHCI IEEE1394");
    }
    ohciCards.handles[card].handle = h;
    ohciCards.handles[card].open = 1;
    // The count is the highest recorded card number plus one, not the number of open cards.
    // Opening card 2 alone gives 3 while cards 0 and 1 are closed, so loops up to the count must
    // still test the open mark.
    if (ohciCards.count < card + 1) ohciCards.count = uint8_t(card + 1);
    DETAIL("OpenOneOhciCard: OhciOpen done for card # %d", card);
    if (ports == 0) XELO_WARN("OhciCheckCardPorts : No OHCI port connected (card # %d).", card);
    else if (actual < speed) XELO_WARN("Ohci speed is changed to %lu Mb (card # %d)", static_cast<unsigned long>(actual), card);
    return 0;
}

// Run by the boss in the first stage. The environment may name one card for this machine's
// address, and then that card alone is opened; otherwise the driver opens what it finds.
int OpenAllOhciCards(void) {
    const uint32_t speed = CommRtOhciDesiredSpeed();
    const char* env = getenv("OHCI_IP_USES_CARD_NUMBER");
    const char* ownIp = GetIpAddrFromLogNode(XeloLogicalNode);
    char own[64] = "";
    if (ownIp) snprintf(own, sizeof own, "%s", ownIp);
    int selected = -1;
    if (env && *env && own[0]) {
        char copy[1024];
        snprintf(copy, sizeof copy, "%s", env);
        char* save = nullptr;
        for (char* tok = strtok_r(copy, " \t\r\n", &save); tok; tok = strtok_r(nullptr, " \t\r\n", &save)) {
            // The variable holds pairs of an address and a card number. The number is taken off
            // before the address is compared, so the loop starts its next turn on an address
            // again. An address without a number at the end of the text stops the search.
            char* num = strtok_r(nullptr, " \t\r\n", &save);
            if (strcmp(tok, own) != 0) {
                if (!num) break;
                continue;
            }
            // any non-negative number selects its card; one the driver does
            // not have (4 or more) fails to open below, with its messages
            char* end = nullptr;
            const long v = num ? strtol(num, &end, 10) : -1;
            // A missing number, a negative one or text that is no number leaves the selection at
            // -1, and all cards are tried below. Values beyond the int range are cut to INT_MAX,
            // which then fails to open, and do not wrap to a valid card.
            if (num && end != num && v >= 0) selected = v > INT_MAX ? INT_MAX : int(v);
            break;
        }
    }
    if (selected >= 0) {
        DETAIL("CommRtInitOhci: card # %d specified by env var OHCI_IP_USES_CARD_NUMBER", selected);
        if (OpenOneOhciCard(selected) != 0) {
            XELO_ERR("Could not open OHCI card # %d", selected);
            return 22;
        }
        DETAIL("CommRtInitOhci: card # %d opened", selected);
        return 0;
    }
    int32_t count = 0;
    OhciHandle handles[OHCI_MAX_CARDS] = {};
    if (OhciOpenAndInitAllCards(speed, &count, handles) != 1 || count == 0) {
        XELO_ERR("No OHCI card found");
        XeloSetErrorStatus(32, "CommRtInitOhci");
        return 22;
    }
    // Reserved cards are counted too, so the cards keep the numbers the driver gave them. Only the
    // open mark tells which of them this process may use.
    ohciCards.count = uint8_t(count);
    for (int c = 0; c < count; c++) {
        ohciCards.handles[c].handle = handles[c];
        if (OhciIsReserved(handles[c], 1)) {
            // another client's card: the client this open counted is given
            // back at once (the close closes only the cards marked open)
            OhciClose(handles[c]);
            ohciCards.handles[c].open = 0;
            TRACE("OpenAllOhciCards: card # %d already reserved, ignoring", c);
        } else {
            ohciCards.handles[c].open = 1;
            DETAIL("OpenAllOhciCards: OhciOpen done for card # %d", c);
        }
    }
    return 0;
}

// Builds for each open card the table of listed cards on its bus. It needs pGuidList, as a bus
// shows only GUIDs and the list says to which machine and card number they belong. SecondStage
// runs it with the boss's cards and again after the cards have been reopened.
int ProbeOhciCards(void) {
    if (OhciProbeAllConnectedCards(1, int32_t(maxTime), TestStopFlag) != 0 ||
        OhciProbeAllConnectedCards(1, int32_t(maxTime), TestStopFlag) != 0) {
        XELO_ERR("ProbeOhciCards: error from OhciProbeAllConnectedCards");
        ohciInternalError = 1;
        XeloSetErrorStatus(31, "ProbeOhciCards");
        return 11;
    }
    for (int c = 0; c < ohciCards.count && c < OHCI_MAX_CARDS; c++) {
        OhciCardEntry& ce = ohciCards.card[c];
        // Reset before filling, so that a second probe replaces the entries of the first and does
        // not add to them.
        ce.busCount = 0;
        if (!ohciCards.handles[c].open) continue;
        OhciDeviceStruct* o = OhciGetDeviceStruct(ohciCards.handles[c].handle);
        if (!o) {
            XELO_ERR("Invalid OHCI handle for card # %d.", c);
            XeloSetErrorStatus(32, "ProbeOhciCards");
            return 22;
        }
        for (int r = 0; r < o->nodeCount && r < OHCI_REMOTE_CARDS && ce.busCount < OHCI_BUS_ENTRIES; r++) {
            const uint32_t hi = o->remote[r].guidHi, lo = o->remote[r].guidLo;
            if (hi == 0 && lo == 0) continue;
            bool dup = false;
            for (int e = 0; e < ce.busCount && !dup; e++)
                dup = OhciBusGuidHi(&ce.bus[e]) == hi && OhciBusGuidLo(&ce.bus[e]) == lo;
            if (dup) continue;
            uint16_t len, bnode;
            const uint8_t* data;
            bool added = false;
            // The first block that lists the GUID supplies the address and the card number. A
            // device on the bus whose GUID is not in the list belongs to no machine that reported
            // its cards, and it gets no entry.
            for (int i = 0; !added && GuidBlock(i, &len, &bnode, &data); i++)
                for (int g = 0; !added && g < len / 8; g++)
                    if (XeloGetField<uint32_t>(data, 8u * g) == hi && XeloGetField<uint32_t>(data, 8u * g + 4) == lo) {
                        OhciBusSet(&ce.bus[ce.busCount++], hi, lo, GetBinIpAddrFromLogNode(bnode), uint8_t(g));
                        added = true;
                    }
        }
    }
    const uint32_t own = OwnAddress();
    for (int c = 0; c < ohciCards.count && c < OHCI_MAX_CARDS && global_print_level <= 2; c++) {
        if (!ohciCards.handles[c].open) continue;
        for (int e = 0; e < ohciCards.card[c].busCount; e++) {
            const OhciBusEntry* b = &ohciCards.card[c].bus[e];
            if (OhciBusAddress(b) == own && b->b[12] == c)
                DETAIL("ProbeOhciCards: local card # %d  has GUID 0x%08x%08x", c, OhciBusGuidHi(b), OhciBusGuidLo(b));
            else if (OhciBusAddress(b) != own)
                DETAIL("ProbeOhciCards: local card # %d  connected to IP %s,  card # %d, GUID 0x%08x%08x", c,
                       Ip(OhciBusAddress(b)).text, b->b[12], OhciBusGuidHi(b), OhciBusGuidLo(b));
        }
    }
    return 0;
}

namespace {
// The first stage proper: clears what is left over, finds out whether this process is the boss,
// publishes its connections and, in the boss, opens the cards. A boss hands back a block with its
// GUIDs; the others hand back none. Both return OhciExtraInitFunc for the second stage.
int InitStage(XferList* sendList, XferList* recvList, ExtraInfoBlock** extraBlock, CommRtExtraFunc* extraFunc) {
    if (OhciInitDone) return 0;
    // what an earlier failed set-up of this process left
    FreeTable(&pSends);
    FreeTable(&pRecvs);
    DropLocalMap();
    if (attach) name_detach(attach, 0);
    attach = nullptr;
    ohciInternalError = 0;
    ohciNotAcked = 0;
    memset(&ohciCards, 0, sizeof ohciCards);
    memset(&bossMap, 0, sizeof bossMap);
    const char* dbg = getenv("XELO_DEBUG");
    maxTime = (dbg && strcasecmp(dbg, "ON") == 0) ? 600000 : 15000;
    if (XeloAutoRunMode) {
        XELO_ERR("CommRtInitOhci: the IEEE 1394 transport needs the controller's set-up exchanges (none in auto-run mode)");
        XeloSetErrorStatus(32, "CommRtInitOhci");
        return 5;
    }
    isBoss = IsBossOfOhci(XeloLogicalNode);
    if (isBoss) {
        attach = name_attach(nullptr, "Xelo/CommRtOhci", 0);
        if (!attach) {
            XELO_ERR("CommRtInitOhci: OHCI device already in use");
            ohciInternalError = 1;
            XeloSetErrorStatus(32, "CommRtInitOhci");
            return 5;
        }
        XELO_INFO(3, "CommRtInitOhci: BossOfOhci");
    }
    if (sendList && !(pSends = NewTable(sendList))) {
        XeloSetErrorStatus(23, "CommRtInitOhci");
        return 12;
    }
    if (recvList && !(pRecvs = NewTable(recvList))) {
        XeloSetErrorStatus(23, "CommRtInitOhci");
        return 12;
    }
    // The map is published before the cards are opened. The other programs of the machine wait at
    // most maxTime for it, and this way the time the cards take does not count against that limit.
    int rc = PublishOhciLinks();
    if (rc != 0) {
        XeloSetErrorStatus(32, "CommRtInitOhci");
        return rc;
    }
    *extraFunc = OhciExtraInitFunc;
    if (!isBoss) {
        *extraBlock = nullptr;
        return 0;
    }
    rc = OpenAllOhciCards();
    if (rc != 0) return rc;
    const int n = ohciCards.count;
    // A six-byte header plus 8 bytes per card: two cards give 22 bytes with a data length of 16.
    // On success the block passes to the caller through extraBlock.
    ExtraInfoBlock* b = static_cast<ExtraInfoBlock*>(calloc(1, 8u * n + 6));
    if (!b) {
        XeloSetErrorStatus(23, "CommRtInitOhci");
        return 12;
    }
    b->dataLength = uint16_t(8 * n);
    b->logicalNode = uint16_t(XeloLogicalNode);
    b->stage = 0;
    uint8_t* d = XeloExtraInfoData(b);
    for (int c = 0; c < n; c++) {
        // A card left closed keeps its zeroed 8 bytes in the block. Skipping the place itself
        // would shift the later cards, and their position in the list would no longer be their
        // card number.
        if (!ohciCards.handles[c].open) continue;
        OhciDeviceStruct* o = OhciGetDeviceStruct(ohciCards.handles[c].handle);
        if (!o) {
            XELO_ERR("CommRtInitOhci: internal error, invalid OHCI handle for card # %d", c);
            ohciInternalError = 1;
            free(b);
            return 22;
        }
        DETAIL("CommRtInitOhci: returning GUID 0x%08x%08x for card # %d", o->guidHi, o->guidLo, c);
        XeloPutField<uint32_t>(d, 8u * c, o->guidHi);
        XeloPutField<uint32_t>(d, 8u * c + 4, o->guidLo);
    }
    *extraBlock = b;
    return 0;
}
}  // namespace

int CommRtInitOhci(XferList* sendList, XferList* recvList, ExtraInfoBlock** extraBlock, CommRtExtraFunc* extraFunc) {
    const int rc = InitStage(sendList, recvList, extraBlock, extraFunc);
    if (rc != 0) {
        // a failing stage without its own error status names the transport,
        // and leaves no local map behind on its machine
        XeloSetErrorStatus(32, "CommRtInitOhci");
        DropLocalMap();
    }
    return rc;
}

// Send descriptors are freed first, as that takes an open card and the table that holds them. The
// GUID list goes last but for the name, and clearing OhciInitDone lets a new set-up run.
void CommRtCloseOhci(void) {
    for (uint32_t i = 0; pSends && i < pSends->count; i++) {
        OhciConnEntry& e = pSends->entry[i];
        OhciHandle h = CardHandle(e.localCard);
        if (e.send && h) {
            // the last packet, when its status is in
            const uint32_t status = e.send->lastPosted[3];
            // A packet's fate is normally looked at by the next send, and the last packet has
            // none, so it is checked here. A packet already counted while a receive waited is
            // passed over by means of lostNoted. One whose status has not been stored yet is not
            // counted.
            if (e.lostNoted != e.send->lastPosted && (status & OHCI_DESC_STATUS_ACTIVE) &&
                ((status >> 16) & OHCI_CTX_EVENT) != OHCI_ACK_COMPLETE)
                ohciNotAcked++;
            OhciFreeAsyncSendDescr(h, e.send);
        }
        e.send = nullptr;
    }
    if (const unsigned long n = ohciNotAcked.exchange(0)) XELO_WARN("IEEE 1394: %lu packets were not acknowledged complete", n);
    FreeTable(&pRecvs);
    FreeTable(&pSends);
    CloseAllCards();
    free(pGuidList);
    pGuidList = nullptr;
    guidListSize = 0;
    if (isBoss && attach) name_detach(attach, 0);
    attach = nullptr;
    OhciInitDone = 0;
}

// ---- Second stage ----
namespace {

// Fills the master's table with itself as record 0 and one record per other machine, found through
// that machine's boss. A machine that no open card can see ends the set-up with 22.
int InitBossInfo(void) {
    BossRecord& r0 = bossMap.rec[0];
    r0.address = OwnAddress();
    r0.cards = &ohciCards;
    r0.localMap = OwnMapCopy();
    r0.haveMap = 1;
    bossMap.count = 1;
    const LogicalNodeList nodes = GetAllLogicalNodesOfModel();
    for (int i = 1; i < XELO_MAX_NODES && nodes.node[i] != 0; i++) {
        const int node = nodes.node[i];
        if (node == XeloLogicalNode || !IsBossOfOhci(node)) continue;
        if (bossMap.count >= COMMRT_MAX_MACHINES) break;
        BossRecord& r = bossMap.rec[bossMap.count];
        memset(&r, 0, sizeof r);
        r.address = GetBinIpAddrFromLogNode(node);
        int local = -1, remote = -1;
        // The search over the cards ends with the first one whose bus shows the machine. Among
        // that machine's cards on this bus the lowest number is then taken: if its cards 2 and 1
        // are both visible, the requests go to card 1.
        for (int c = 0; c < ohciCards.count && local < 0; c++) {
            if (!ohciCards.handles[c].open) continue;
            for (int e = 0; e < ohciCards.card[c].busCount; e++)
                if (OhciBusAddress(&ohciCards.card[c].bus[e]) == r.address) local = c;
        }
        if (local < 0) {
            XELO_ERR("Couldn't find OHCI card connected to machine with IP address %s", Ip(r.address).text);
            XeloSetErrorStatus(32, "InitBossInfo");
            return 22;
        }
        for (int e = 0; e < ohciCards.card[local].busCount; e++) {
            const OhciBusEntry* b = &ohciCards.card[local].bus[e];
            if (OhciBusAddress(b) == r.address && (remote < 0 || b->b[12] < remote)) remote = b->b[12];
        }
        OhciGuid g = {0, 0};
        if (remote < 0 || GetRemoteGuid(node, remote, &g) != 0) {
            XELO_ERR("InitBossInfo: couldn't find remote OHCI card on machine with IP address %s connected to this machine's card # %d",
                     Ip(r.address).text, local);
            XeloSetErrorStatus(32, "InitBossInfo");
            return 22;
        }
        r.localCard = uint32_t(local);
        r.request.guidHi = g.hi;
        r.request.guidLo = g.lo;
        // The receive request is attached before the first map request is sent, so an answer finds
        // a place to be stored. The record is counted right after this, once its card and GUID are
        // known.
        OhciAddRecvRequest(CardHandle(local), &r.request);
        bossMap.count++;
    }
    return 0;
}

// Detaches the receive requests and frees the small request descriptors. Several machines may
// share a card; removing its requests once more for the next record is then merely repeated. The
// send pointers are cleared because SendAllLocalMaps allocates new descriptors for the results.
void EndGathering(void) {
    for (uint32_t i = 1; i < bossMap.count; i++) {
        BossRecord& r = bossMap.rec[i];
        OhciHandle h = CardHandle(int(r.localCard));
        if (h) OhciRemoveAllRecvRequests(h);
        if (r.send && h) OhciFreeAsyncSendDescr(h, r.send);
        r.send = nullptr;
    }
}

// Works in rounds: ask the machines that have not answered, pause, then collect what came in.
// Asking again covers a machine whose boss is not listening yet when the first request goes out.
// It ends with 0 when the table is complete.
int GetAllLocalMaps(void) {
    for (int round = 1;; round++) {
        for (uint32_t i = 1; i < bossMap.count; i++) {
            BossRecord& r = bossMap.rec[i];
            if (r.haveMap) continue;
            OhciHandle h = CardHandle(int(r.localCard));
            // The descriptor is allocated in the first round and reused in later ones. SendBlock
            // waits for the earlier request to leave before it fills the buffer again.
            if (!r.send) {
                const int rc = OhciAllocAsyncSendDescr(h, 8, &r.send);
                if (rc != 0) {
                    XELO_ERR("GetAllLocalMaps: (card # %d) could not allocate send buf", int(r.localCard));
                    return rc;
                }
            }
            DETAIL("GetAllLocalMaps: sending request through local card # %d to remote ip %s, GUID 0x%08x%08x for its local map",
                   int(r.localCard), Ip(r.address).text, r.request.guidHi, r.request.guidLo);
            const int rc = SendDataBlock(int(r.localCard), r.request.guidHi, r.request.guidLo, kMapRequest, 8, r.send);
            if (rc != 0) {
                XELO_ERR("Couldn't get all local maps from OHCI hosts");
                XeloSetErrorStatus(32, "GetAllLocalMaps");
                EndGathering();
                return rc;
            }
        }
        PlatSleepMs(750);
        for (uint32_t i = 1; i < bossMap.count; i++) {
            BossRecord& r = bossMap.rec[i];
            if (r.haveMap) continue;
            OhciHandle h = CardHandle(int(r.localCard));
            OhciDeviceStruct* o = h ? OhciGetDeviceStruct(h) : nullptr;
            if (!o) {
                XELO_ERR("Couldn't get all local maps from OHCI hosts");
                XeloSetErrorStatus(32, "GetAllLocalMaps");
                EndGathering();
                return 22;
            }
            bool got = r.request.counters && r.request.counters->available > 0;
            if (!got) DETAIL("GetAllLocalMaps: search paquet in progress, card # %d", int(r.localCard));
            while (!got) {
                // Events are handled for up to 2000 ms per call. A search on one card may bring in
                // packets for another record on the same card; that record then finds its counter
                // raised when its turn comes.
                OhciSearchArg a = {h, 2000};
                if (OhciSearchPacket(&a) < 0 || Stopped()) {
                    ohciInternalError = 1;
                    EndGathering();
                    return 5;
                }
                got = r.request.counters && r.request.counters->available > 0;
                // an empty wait, or nothing more to handle: this record's turn ends
                if (!got && o->ringReadIndex == o->isr->writeIndex) break;
            }
            if (!got) continue;
            // Takes one packet off the counter. The slot to read is the request's read index, and
            // OhciSetRecvReqDone below gives that slot back.
            r.request.counters->available--;
            const int slot = r.request.readIndex;
            // A slot counted but not marked full is used all the same: what
            // its pieces hold is checked as any map packet is (a piece
            // without data counts as empty), so a stale one is refused.
            if (!r.request.full[slot]) XELO_ERR("GetAllLocalMaps: current buffer does not contain data");
            uint32_t cl, ml;
            const int rc = DecompressLocalMap(&r.cards, &cl, &r.localMap, &ml, r.request.data[slot],
                                              r.request.data[slot] ? r.request.length[slot] : 0, r.request.data2[slot],
                                              r.request.data2[slot] ? r.request.length2[slot] : 0);
            // The slot is given back after the unpacking and not before, as the pieces point into
            // receive buffers of the driver. DecompressLocalMap has made its own copies by then.
            OhciSetRecvReqDone(h, &r.request);
            if (rc != 0) {
                XELO_ERR("Internal error getting local maps");
                XeloSetErrorStatus(32, "GetAllLocalMaps");
                EndGathering();
                return rc;
            }
            r.haveMap = 1;
            DETAIL("GetAllLocalMaps: (card # %d ) got map from remote IP %s GUID 0x%08x%08x:  %d cards, %d subsys",
                   int(r.localCard), Ip(GetRemoteIp(r.request.guidHi, r.request.guidLo)).text, r.request.guidHi,
                   r.request.guidLo, r.cards->count, r.localMap[0]);
        }
        bool all = true;
        for (uint32_t i = 1; i < bossMap.count; i++) all = all && bossMap.rec[i].haveMap;
        // Tested at the end of the round, so the 76th round is the one that gives up. The pauses
        // alone come to 76 times 750 ms, or 57 s; the searches for packets add to that.
        if (round > 75) {
            XELO_ERR("Couldn't get all local maps from OHCI hosts");
            XeloSetErrorStatus(32, "GetAllLocalMaps");
            EndGathering();
            return 22;
        }
        if (!all) continue;
        for (uint32_t i = 0; i < bossMap.count; i++) {
            DETAIL("GetAllLocalMaps: cards on IP %s:", Ip(bossMap.rec[i].address).text);
            DumpCards(bossMap.rec[i].cards);
        }
        for (uint32_t i = 0; i < bossMap.count; i++) {
            DETAIL("GetAllLocalMaps: subsystems on IP %s:", Ip(bossMap.rec[i].address).text);
            DumpSubsysMap(bossMap.rec[i].localMap);
        }
        EndGathering();
        return 0;
    }
}

// Handles the card's events until its count of completed requests moves past
// seen, for at most maxTime. 0, or 5 (driver failure, stop flag, time).
int WaitTxComplete(OhciHandle h, uint8_t seen) {
    OhciDeviceStruct* o = OhciGetDeviceStruct(h);
    const uint64_t start = NowMs();
    // Tests for a changed count and not for a larger one: the counter is a single byte, and a step
    // from 255 to 0 is also a completion.
    while (o && o->reqTxCompleteCount == seen) {
        const int64_t left = maxTime - int64_t(NowMs() - start);
        if (left <= 0 || Stopped()) return 5;
        OhciSearchArg a = {h, int32_t(left)};
        if (OhciSearchPacket(&a) < 0) return 5;
    }
    return o ? 0 : 5;
}

// Sends the results in three passes: start them all, wait until they have left, then announce the
// end once per card. The order matters to ExchangeLocalMap, which finishes only when it has both
// its result and the announcement.
int SendAllLocalMaps(void) {
    int rc = 0;
    const uint32_t own = OwnAddress();
    for (uint32_t i = 1; i < bossMap.count && rc == 0; i++) {
        BossRecord& r = bossMap.rec[i];
        if (r.address == own) continue;
        uint32_t pl = 0;
        if (CompressLocalMap(r.cards, &r.packed, &pl) != 0) {
            XELO_ERR("SendAllLocalMaps: could not compress local map");
            rc = 12;
            break;
        }
        const uint32_t ml = uint32_t(CommRtLocalMapBytes(r.localMap[0]));
        OhciHandle h = CardHandle(int(r.localCard));
        rc = OhciAllocAsyncSendDescr(h, pl + ml, &r.send);
        if (rc != 0) {
            XELO_ERR("SendAllLocalMaps: (card # %d) could not allocate send buf", int(r.localCard));
            break;
        }
        rc = SendOneLocalMap(int(r.localCard), r.request.guidHi, r.request.guidLo, r.packed, pl, r.localMap, ml, r.send);
        PlatSleepMs(100);
    }
    // The marks are cleared for this run. notifyMark then limits the announcement to one per card:
    // it is a broadcast, so two machines reached through card 0 both get it from the one packet.
    for (int c = 0; c < OHCI_MAX_CARDS; c++) ohciCards.handles[c].txMark = ohciCards.handles[c].notifyMark = 0;
    // every result has left before its card announces the end
    for (uint32_t i = 1; i < bossMap.count && rc == 0; i++) {
        BossRecord& r = bossMap.rec[i];
        if (r.address == own || !r.send) continue;
        if (WaitSent(CardHandle(int(r.localCard)), r.send) != 0) rc = 5;
    }
    for (uint32_t i = 1; i < bossMap.count && rc == 0; i++) {
        BossRecord& r = bossMap.rec[i];
        OhciCardHandle& ch = ohciCards.handles[r.localCard];
        if (r.address == own || ch.notifyMark) continue;
        OhciDeviceStruct* o = OhciGetDeviceStruct(ch.handle);
        if (!o) {
            rc = 5;
            break;
        }
        // the count as it stands now: the notification's own completion moves it
        const uint8_t seen = o->reqTxCompleteCount;
        const int b = OhciBroadcastLocalMapsDone(ch.handle, own);
        if (b != 0) {
            XeloSetErrorStatus(31, "SendAllLocalMaps");
            rc = b;
            break;
        }
        ch.notifyMark = 1;
        if (WaitTxComplete(ch.handle, seen) != 0) rc = 5;
        o->reqTxCompleteLastSeen = o->reqTxCompleteCount;
    }
    if (rc == 0) DETAIL("SendAllLocalMaps done");
    // Runs after success and failure alike. Records that were not reached hold null pointers here,
    // since EndGathering cleared their descriptors, so the loop can cover the whole table.
    for (uint32_t i = 1; i < bossMap.count; i++) {
        BossRecord& r = bossMap.rec[i];
        OhciHandle h = CardHandle(int(r.localCard));
        if (r.send && h) OhciFreeAsyncSendDescr(h, r.send);
        r.send = nullptr;
        free(r.packed);
        r.packed = nullptr;
    }
    return rc;
}

// Starts at 1, as record 0 points at static data that must not be passed to free. The pointers are
// cleared, so a second call is harmless.
void FreeAllLocalMaps(void) {
    for (uint32_t i = 1; i < bossMap.count; i++) {
        free(bossMap.rec[i].cards);
        free(bossMap.rec[i].localMap);
        bossMap.rec[i].cards = nullptr;
        bossMap.rec[i].localMap = nullptr;
        free(bossMap.rec[i].request.counters);
        bossMap.rec[i].request.counters = nullptr;
    }
}

// The counterpart of the master's gathering, run by the boss of each other machine. It answers map
// requests with its cards and local map, applies the result it gets back, and ends when the master
// has announced that the results are out.
int ExchangeLocalMap(void) {
    const LogicalNodeList nodes = GetAllLogicalNodesOfModel();
    const uint32_t master = GetBinIpAddrFromLogNode(nodes.node[0]);
    int masterCard = -1;
    uint32_t gHi = 0, gLo = 0;
    for (int c = 0; c < ohciCards.count; c++) {
        if (!ohciCards.handles[c].open) continue;
        for (int e = 0; e < ohciCards.card[c].busCount; e++) {
            const OhciBusEntry* b = &ohciCards.card[c].bus[e];
            // Takes the lowest-numbered of the master's cards seen on the open buses. The loop
            // below then finds the first local card whose bus shows that GUID, and the whole
            // exchange goes over that pair.
            if (OhciBusAddress(b) == master && (masterCard < 0 || b->b[12] < masterCard)) {
                masterCard = b->b[12];
                gHi = OhciBusGuidHi(b);
                gLo = OhciBusGuidLo(b);
            }
        }
    }
    int local = -1;
    for (int c = 0; c < ohciCards.count && local < 0 && masterCard >= 0; c++) {
        if (!ohciCards.handles[c].open) continue;
        for (int e = 0; e < ohciCards.card[c].busCount; e++)
            if (OhciBusGuidHi(&ohciCards.card[c].bus[e]) == gHi && OhciBusGuidLo(&ohciCards.card[c].bus[e]) == gLo) local = c;
    }
    if (masterCard < 0 || local < 0) {
        XELO_ERR("Couldn't find OHCI card connected to machine with IP address %s", Ip(master).text);
        XeloSetErrorStatus(32, "ExchangeLocalMap");
        return 22;
    }
    uint8_t* packed = nullptr;
    uint32_t pl = 0;
    int rc = CompressLocalMap(&ohciCards, &packed, &pl);
    if (rc != 0) {
        XELO_ERR("ExchangeLocalMap: (card # %d) could not compress local map", local);
        return rc;
    }
    OhciHandle h = CardHandle(local);
    OhciAsyncSendDescr* send = nullptr;
    // The lengths of the packed cards and of the map are fixed here, and the one buffer serves
    // each answer. The map length depends on the number of subsystems and not on their
    // connections, so it stays right when a subsystem publishes between two requests.
    const uint32_t ml = uint32_t(CommRtLocalMapBytes(ohciLocalMapCount));
    rc = OhciAllocAsyncSendDescr(h, pl + ml, &send);
    if (rc != 0) {
        XELO_ERR("ExchangeLocalMap: (card # %d) could not allocate send buf", local);
        free(packed);
        return rc;
    }
    OhciRecvRequest req;
    // This request lives on the stack and the driver is handed its address. It must be detached
    // before the function returns, which is why the loop ends through flags and break and the way
    // out is shared.
    memset(&req, 0, sizeof req);
    req.guidHi = gHi;
    req.guidLo = gLo;
    OhciDeviceStruct* o = OhciGetDeviceStruct(h);
    const bool attached = OhciAddRecvRequest(h, &req) == 0;
    // Cleared before the wait, so an announcement from an earlier set-up cannot end this one.
    if (o) o->localMapsDone = 0;
    DETAIL("ExchangeLocalMap: (card # %d)  added recv request for card with GUID 0x%08x%08x", local, gHi, gLo);
    bool result = false, ended = false, failed = false;
    const uint64_t start = NowMs();
    // Both conditions are needed. The announcement can be handled while the result still lies
    // unread in its slot, and stopping on it alone would leave the assignment unapplied.
    auto finished = [&]() { return result && o && o->localMapsDone > 0; };
    while (!ended && !failed && int64_t(NowMs() - start) < maxTime && !Stopped()) {
        DETAIL("ExchangeLocalMap: search paquet in progress, card # %d", local);
        while (!(req.counters && req.counters->available > 0)) {
            const int64_t left = maxTime - int64_t(NowMs() - start);
            // Waits for the time that is left, at least 1 ms and at most maxTime, so that a limit
            // that has just run out does not turn into a zero or negative wait.
            OhciSearchArg a = {h, int32_t(left > 0 ? (left < maxTime ? left : maxTime) : 1)};
            if (!o || OhciSearchPacket(&a) < 0 || Stopped()) {
                ohciInternalError = 1;
                failed = true;
                break;
            }
            if (finished()) {
                DETAIL("ExchangeLocalMap: received notification that all Local Maps are done");
                ended = true;
                break;
            }
            if (int64_t(NowMs() - start) >= maxTime) break;
        }
        if (failed || ended || !(req.counters && req.counters->available > 0)) continue;
        if (finished()) {
            ended = true;
            break;
        }
        req.counters->available--;
        const int slot = req.readIndex;
        if (!req.full[slot]) {
            XELO_ERR("ExchangeLocalMap: current buffer does not contain data");
            continue;
        }
        const uint8_t* p1 = req.data[slot];
        const uint32_t l1 = req.length[slot];
        const uint8_t* p2 = req.data2[slot];
        const uint32_t l2 = p2 ? req.length2[slot] : 0;
        uint8_t head[8] = {};
        {
            const uint8_t* a = p1;
            const uint8_t* b = p2;
            uint32_t la = l1, lb = l2;
            // The first eight bytes may be split over the two pieces, so they are gathered in head
            // before the comparison. The copies of the pointers keep the originals at the start of
            // the packet for the unpacking below.
            if (la + lb >= 8) CopySplitBlock(head, 8, &a, &la, &b, &lb);
        }
        if (l1 + l2 >= 8 && memcmp(head, kMapRequest, 8) == 0) {
            DETAIL("ExchangeLocalMap: (card # %d) got map request from master, len %d %d", local, int(l1), int(l2));
            // The local map is copied afresh for each request, so a repeated request gets the
            // connections published up to that moment. The packed card table does not change
            // during the exchange and was made once.
            if (SendOneLocalMap(local, gHi, gLo, packed, pl, OwnMapCopy(), ml, send) != 0) failed = true;
        } else {
            OhciCardMap* gotCards = nullptr;
            uint8_t* gotMap = nullptr;
            uint32_t gcl, gml;
            const int d = DecompressLocalMap(&gotCards, &gcl, &gotMap, &gml, p1, l1, p2, l2);
            if (d == 12) {
                XELO_ERR("Cannot decompress received maps.");
                XeloSetErrorStatus(23, "ExchangeLocalMap");
                failed = true;
            } else if (d != 0) {
                XeloSetErrorStatus(32, "ExchangeLocalMap");
                failed = true;
            } else {
                DETAIL("ExchangeLocalMap: (card # %d) got map from master:  %d cards, %d subsys,  len %d, %d", local,
                       gotCards->count, gotMap[0], int(l1), int(l2));
                if (OhciApplyResult(&ohciCards, OwnMapCopy(), gotCards, gotMap) == 0) {
                    PutBackAssignment();
                    result = true;
                } else {
                    failed = true;
                }
            }
            free(gotCards);
            free(gotMap);
        }
        // The slot is released after the last use of its pieces, for a request and a result alike.
        OhciSetRecvReqDone(h, &req);
        if (finished()) ended = true;
    }
    if (!ended && !failed) {
        XELO_ERR("Cannot communicate with all OHCI cards.");
        XeloSetErrorStatus(31, "ExchangeLocalMap");
        ohciInternalError = 1;
    }
    // Detached only when the attachment had succeeded. After this the driver no longer holds the
    // address of req, and its counters can be freed.
    if (attached) OhciRemoveRecvRequest(h, &req);
    free(req.counters);
    OhciFreeAsyncSendDescr(h, send);
    free(packed);
    return 0;
}

// Runs in each process once the controller has returned the collected GUIDs. The boss takes part
// in the exchange between machines and then sets the done bit; the others wait for that bit. From
// there on both do the same: take over their cards, open them, meet the others, probe again and
// check sizes.
int SecondStage(uint8_t* reply, int* done) {
    *done = 0;
    const size_t size = ReplySize(reply);
    if (size == 0) {
        XELO_ERR("CommRtInitOhci: malformed reply from the controller");
        return 22;
    }
    for (int i = 0; i < XeloExtraInfoCount(reply); i++) {
        const ExtraInfoBlock* b = XeloExtraInfoBlockAt(reply, i);
        TRACE("OhciExtraInitFunc,  logicalNode %d", b->logicalNode);
        for (int c = 0; c < b->dataLength / 8; c++) {
            const uint32_t hi = XeloGetField<uint32_t>(XeloExtraInfoData(b), 8u * c);
            const uint32_t lo = XeloGetField<uint32_t>(XeloExtraInfoData(b), 8u * c + 4);
            if (hi || lo) TRACE("OhciExtraInitFunc: card %d,  GUID 0x%08x%08x", c, hi, lo);
        }
    }
    free(pGuidList);
    pGuidList = static_cast<uint8_t*>(malloc(size));
    if (!pGuidList) {
        XeloSetErrorStatus(23, "CommRtInitOhci");
        return 12;
    }
    // A private copy is kept because the GUIDs are looked up long after this call, up to
    // CommRtRecvPrepOhci and CommRtSendPrepOhci. CommRtCloseOhci frees it. It must be in place
    // before ProbeOhciCards runs.
    memcpy(pGuidList, reply, size);
    guidListSize = size;
    if (isBoss) {
        int rc = ProbeOhciCards();
        if (rc != 0) return rc;
        const uint64_t start = NowMs();
        for (;;) {
            bool any = false;
            // The acquire load pairs with the release in PublishOhciLinks: once the bit is seen,
            // the connections written before it can be read as well.
            for (int s = 0; s < MapCount(); s++)
                any = any || (std::atomic_ref<uint8_t>(CommRtMapEntry(pOhciLocalMap, s)->flags).load(std::memory_order_acquire) &
                              COMMRT_SUBSYS_PUBLISHED);
            if (any && !Stopped()) break;
            if (Stopped() || int64_t(NowMs() - start) >= MapWaitMs()) {
                XELO_ERR("Waiting in vain for local subsystems's OHCI connection information");
                XeloSetErrorStatus(32, "CommRtInitOhci");
                return 11;
            }
            PlatSleepMs(20);
        }
        if (XeloMaster) {
            rc = InitBossInfo();
            if (rc == 0) rc = GetAllLocalMaps();
            bossMap.rec[0].localMap = OwnMapCopy();  // the map as its subsystems have published it by now
            if (rc == 0) rc = AssignOhciCards();
            if (rc == 0) PutBackAssignment();
            if (rc == 0) rc = SendAllLocalMaps();
            // Called whether or not the steps above succeeded, as maps may have come in from some
            // machines before a later step failed.
            FreeAllLocalMaps();
        } else {
            rc = ExchangeLocalMap();
        }
        if (rc != 0) return rc;
        DETAIL("CommRtInitOhci: going to close OHCI cards");
        // The boss gives up the cards before it sets the done bits below. The other programs open
        // their cards as soon as they see the bit, and OpenOneOhciCard refuses a card that is
        // still reserved. The boss reopens its own share further down.
        CloseAllCards();
        for (int s = 0; s < MapCount(); s++)
            std::atomic_ref<uint8_t>(CommRtMapEntry(pOhciLocalMap, s)->flags)
                .fetch_or(COMMRT_SUBSYS_ASSIGNMENT_DONE, std::memory_order_release);
    } else {
        OhciSubsysMapEntry* e = OwnEntry();
        if (!e) {
            XELO_ERR("CommRtInitOhci: couldn't find OHCI map");
            XeloSetErrorStatus(32, "CommRtInitOhci");
            return 22;
        }
        const uint64_t start = NowMs();
        // The bit is set with release order after the assignment was written into the map, so the
        // card numbers read below belong to the finished assignment.
        while (!(std::atomic_ref<uint8_t>(e->flags).load(std::memory_order_acquire) & COMMRT_SUBSYS_ASSIGNMENT_DONE)) {
            if (Stopped() || int64_t(NowMs() - start) >= MapWaitMs()) {
                XELO_ERR("Waiting in vain for local subsystem's OHCI connection information");
                XeloSetErrorStatus(32, "CommRtInitOhci");
                return 11;
            }
            PlatSleepMs(20);
        }
    }
    OhciSubsysMapEntry* e = OwnEntry();
    if (!e) {
        XELO_ERR("CommRtInitOhci: couldn't find OHCI map");
        XeloSetErrorStatus(32, "CommRtInitOhci");
        return 22;
    }
    // The assigned directions take their cards; a direction the assignment
    // left without one keeps card 0 (checked once the cards are open).
    auto assigned = [e](int dir, int peer) -> const OhciConnMapEntry* {
        const uint8_t need = dir ? COMMRT_CONN_SEND_ASSIGNED : COMMRT_CONN_RECV_ASSIGNED;
        for (int k = 0; k < e->count && k < COMMRT_MAP_MAX_CONNS; k++)
            if (e->conn[k].peer == peer) return (e->conn[k].flags & need) ? &e->conn[k] : nullptr;
        return nullptr;
    };
    // Direction 0 stands for the receive table and 1 for the send table. The card numbers are
    // copied into the tables, as the local map is dropped when this stage ends.
    for (int dir = 0; dir < 2; dir++) {
        OhciConnTable* t = dir ? pSends : pRecvs;
        for (uint32_t i = 0; t && i < t->count; i++) {
            const OhciConnMapEntry* c = assigned(dir, t->entry[i].peer);
            t->entry[i].localCard = c ? (dir ? c->localSendCardNumber : c->localRecvCardNumber) : 0;
            t->entry[i].remoteCard = c ? (dir ? c->remSendCardNumber : c->remRecvCardNumber) : 0;
        }
    }
    for (int k = 0; k < e->count && k < COMMRT_MAP_MAX_CONNS; k++) {
        const OhciConnMapEntry& c = e->conn[k];
        const int cards[2] = {(c.flags & COMMRT_CONN_SEND_ASSIGNED) ? c.localSendCardNumber : -1,
                              (c.flags & COMMRT_CONN_RECV_ASSIGNED) ? c.localRecvCardNumber : -1};
        for (int card : cards) {
            // -1 marks a direction without a card and is skipped. A card already open is skipped
            // too: when both directions or several peers use one card, a second open would fail on
            // this process's own reservation.
            if (card < 0 || CardHandle(card)) continue;
            if (card >= OHCI_MAX_CARDS || OpenOneOhciCard(card) != 0) {
                XELO_ERR("Not enough OHCI cards found on this physical node (need %d)", card + 1);
                XeloSetErrorStatus(32, "CommRtInitOhci");
                return 22;
            }
            DETAIL("CommRtInitOhci: OpenOneOhciCard done for card # %d", card);
        }
    }
    // A direction without an assigned card goes over card 0 when this
    // process has card 0 open (for another direction); otherwise it would
    // reach for a card closed here, whose old handle is no longer valid, and
    // the stage fails naming the peer.
    for (int dir = 0; dir < 2; dir++) {
        OhciConnTable* t = dir ? pSends : pRecvs;
        for (uint32_t i = 0; t && i < t->count; i++) {
            if (assigned(dir, t->entry[i].peer)) continue;
            if (CardHandle(0)) {
                XELO_WARN("CommRtInitOhci: no OHCI card assigned to %s logical node %d: card # 0 carries it",
                          dir ? "send to" : "receive from", int(t->entry[i].peer));
                continue;
            }
            XELO_ERR("CommRtInitOhci: no OHCI card assigned to %s logical node %d, and card # 0 is not open here",
                     dir ? "send to" : "receive from", int(t->entry[i].peer));
            XeloSetErrorStatus(32, "CommRtInitOhci");
            return 22;
        }
    }
    uint8_t block[10];
    // A hand-built block of 10 bytes: data length 4, this node, stage 0 and four zero bytes of
    // data. It carries no GUIDs and serves just the meeting at the controller.
    XeloPutU16(block, 0, 4);
    XeloPutU16(block, 2, uint16_t(XeloLogicalNode));
    XeloPutU16(block, 4, 0);
    XeloPutField<uint32_t>(block, 6, 0);
    uint8_t* second = nullptr;
    int rc = SendCommrtExtraInfo(0, reinterpret_cast<const ExtraInfoBlock*>(block), &second);
    free(second);
    if (rc != 0) return rc;
    *done = 1;
    PlatSleepMs(200);
    // The cards were closed and opened again since the first probe. The bus is therefore read anew
    // through the handles now open, before CommRtSendPrepOhci looks for the remote cards.
    rc = ProbeOhciCards();
    if (rc != 0) return rc;
    uint32_t limit = 0;
    for (int c = 0; c < OHCI_MAX_CARDS; c++) {
        OhciHandle h = CardHandle(c);
        const uint32_t m = h ? OhciGetMaxRecBytes(h) : 0;
        // Keeps the smallest maximum of the open cards: with 2048 and 4096 the limit is 2048,
        // whichever card a connection uses. A card that reports 0 is ignored, and if no card gives
        // a value the size check is skipped.
        if (m && (!limit || m < limit)) limit = m;
    }
    for (uint32_t i = 0; limit && pRecvs && i < pRecvs->count; i++) {
        const CommRtBlkList* b = CommRtBlocks(pRecvs->entry[i].conn);
        const uint32_t total = b ? b->total : 0;
        if (total > limit) {
            XELO_ERR("CommRtInitOhci: data size (%d) from logical node %d is bigger than OHCI card's max transfer size (%u)",
                     int(total), int(pRecvs->entry[i].peer), unsigned(limit));
            XeloSetErrorStatus(2, "CommRtInitOhci");
            return 5;
        }
    }
    OhciInitDone = 1;
    return 0;
}

}  // namespace

// Drops the local map on success and on failure, as the tables hold the assigned cards by now. The
// GUID list stays, because the per-connection preparation still looks up GUIDs in it.
int OhciExtraInitFunc(uint8_t* reply, int* done) {
    int rc = SecondStage(reply, done);
    DropLocalMap();
    if (rc != 0) XeloSetErrorStatus(32, "CommRtInitOhci");
    return rc;
}

// The table passed on holds pointers and no copies, so the assignment is written straight into the
// records' maps and card tables. For the master itself that is the private copy, which
// PutBackAssignment then carries into the shared map.
int AssignOhciCards(void) {
    CommRtAssignTable t;
    memset(&t, 0, sizeof t);
    t.count = int32_t(bossMap.count);
    for (uint32_t i = 0; i < bossMap.count; i++) {
        t.machine[i].address = bossMap.rec[i].address;
        t.machine[i].localMap = bossMap.rec[i].localMap;
        t.machine[i].cards = bossMap.rec[i].cards->card;
    }
    return CommRtAssignCards(&commRtOhciAssignDesc, &t);
}

// ---- Per-step transfer ----
namespace {
// After the wait for the previous packet of e's descriptor d: counts it when
// it was not acknowledged complete, with a warning at the first of the run.
// The packet of this step still goes out.
void NoteUnacknowledged(OhciConnEntry* e, const OhciAsyncSendDescr* d) {
    const bool noted = e->lostNoted == d->lastPosted;  // counted already, while a receive waited
    // Cleared because the descriptor is about to be used again. If the next packet were posted at
    // the same address, an old mark would make its loss look as if it had been counted already.
    e->lostNoted = nullptr;
    // The upper 16 bits of this descriptor word hold the status the controller stores when the
    // packet ends, and the event field in them is the acknowledge code. Without the active bit no
    // status was stored, and then the code means nothing and is not compared.
    const uint32_t status = d->lastPosted[3];
    const bool stored = (status & OHCI_DESC_STATUS_ACTIVE) != 0;
    const uint32_t ack = (status >> 16) & OHCI_CTX_EVENT;
    if (noted || (stored && ack == OHCI_ACK_COMPLETE)) return;
    // fetch_add returns the count before the addition, so the warning is given when it was 0.
    // Later losses are only counted, and CommRtCloseOhci reports the sum.
    if (ohciNotAcked.fetch_add(1) != 0) return;
    if (stored)
        XELO_WARN("IEEE 1394: (card # %d) a packet to logical node %d was not acknowledged complete (ack 0x%02x); "
                  "the run goes on, the losses are counted",
                  e->localCard, int(e->peer), ack);
    else
        XELO_WARN("IEEE 1394: (card # %d) a packet to logical node %d got no status (the transmit context died); "
                  "the run goes on, the losses are counted",
                  e->localCard, int(e->peer));
}

OhciConnEntry* FindEntry(OhciConnTable* t, int peer) {
    for (uint32_t i = 0; t && i < t->count; i++)
        if (t->entry[i].peer == peer) return &t->entry[i];
    return nullptr;
}

// While a receive waits: a packet of a send connection whose status came in
// without ack_complete (a bus reset flushed it, say) is counted and said
// now, as the peer may wait for it, and the send that would see it may never
// come. Its send's own wait then passes over it.
void NoteLostWhileWaiting(void) {
    for (uint32_t i = 0; pSends && i < pSends->count; i++) {
        OhciConnEntry& e = pSends->entry[i];
        if (!e.send || e.lostNoted == e.send->lastPosted) continue;
        const uint32_t status = e.send->lastPosted[3];
        // A packet without a stored status may still be on its way, so it is left for its send to
        // judge. One acknowledged complete needs no note.
        if (!(status & OHCI_DESC_STATUS_ACTIVE) || ((status >> 16) & OHCI_CTX_EVENT) == OHCI_ACK_COMPLETE) continue;
        NoteUnacknowledged(&e, e.send);
        // Remembers the descriptor that was counted. Both this loop and the next send compare
        // against it, so one lost packet adds 1 however often the receive goes round.
        e.lostNoted = e.send->lastPosted;
    }
}

// Whether the card whose packets req takes is still on the card's bus.
bool PeerOnBus(OhciDeviceStruct* o, const OhciRecvRequest* req) {
    for (int r = 1; r < o->nodeCount && r < OHCI_REMOTE_CARDS; r++) {
        const OhciRemoteCard& rc = o->remote[r];
        if (rc.fwNodeId == 62 || (rc.guidHi == 0 && rc.guidLo == 0)) continue;
        // A request with GUID 0/0 is not bound to one card, so any card still present is enough. A
        // bound request needs its own card's GUID on the bus.
        if ((req->guidHi == 0 && req->guidLo == 0) || (rc.guidHi == req->guidHi && rc.guidLo == req->guidLo)) return true;
    }
    return false;
}
}  // namespace

// Binds a receive connection to its peer's card and attaches its request. The request is part of
// the table entry, so the entry must not move or be freed while the request is attached. The entry
// itself becomes the context of CommRtRecvOhci.
int CommRtRecvPrepOhci(int peer, void** context, CommRtXferFunc* xferFunc) {
    OhciConnEntry* e = FindEntry(pRecvs, peer);
    if (!e) {
        XELO_ERR("CommRtRecvPrepOhci : cannot find logical node %d.", peer);
        XeloSetErrorStatus(14, "CommRtRecvPrepOhci");
        return 22;
    }
    *context = e;
    *xferFunc = CommRtRecvOhci;
    OhciGuid g = {0, 0};
    GetRemoteGuid(peer, e->remoteCard, &g);
    e->request.guidHi = g.hi;
    e->request.guidLo = g.lo;
    OhciHandle h = CardHandle(e->localCard);
    OhciDeviceStruct* o = h ? OhciGetDeviceStruct(h) : nullptr;
    if (!o) {
        XELO_ERR("CommRtRecvPrepOhci: card # %d is not open for logical node %d", e->localCard, peer);
        XeloSetErrorStatus(14, "CommRtRecvPrepOhci");
        return 22;
    }
    // a request never takes the place of another connection's
    for (int r = 0; r < OHCI_REMOTE_CARDS; r++) {
        const OhciRemoteCard& rc = o->remote[r];
        // A GUID of 0/0, which GetRemoteGuid leaves when it finds nothing, covers the cards of the
        // whole bus. It is therefore refused as soon as one of them already serves another
        // connection.
        const bool covered = (g.hi == 0 && g.lo == 0) || (rc.guidHi == g.hi && rc.guidLo == g.lo);
        if (covered && rc.recvRequest && rc.recvRequest != &e->request) {
            XELO_ERR("CommRtRecvPrepOhci: card # %d already receives from GUID 0x%08x%08x for another connection (logical node %d)",
                     e->localCard, rc.guidHi, rc.guidLo, peer);
            XeloSetErrorStatus(14, "CommRtRecvPrepOhci");
            return 22;
        }
    }
    return OhciAddRecvRequest(h, &e->request);
}

// Decides how the connection's packets are addressed. A remote of null means broadcast, and
// CommRtSendOhci passes it on to the driver as it stands.
int CommRtSendPrepOhci(int peer, void** context, CommRtXferFunc* xferFunc) {
    OhciConnEntry* e = FindEntry(pSends, peer);
    if (!e) {
        XELO_ERR("CommRtSendPrepOhci : cannot find logical node %d.", peer);
        XeloSetErrorStatus(14, "CommRtSendPrepOhci");
        return 22;
    }
    *context = e;
    *xferFunc = CommRtSendOhci;
    e->remote = nullptr;
    OhciHandle h = CardHandle(e->localCard);
    OhciDeviceStruct* o = h ? OhciGetDeviceStruct(h) : nullptr;
    const char* nb = getenv("OHCI_NO_BROADCAST");
    // With two nodes on the bus the peer is the only other one, so a broadcast reaches it and
    // nobody else. With three or more nodes, or with OHCI_NO_BROADCAST set to on, the remote card
    // is looked up and the packets are addressed to it.
    if (o && o->nodeCount == 2 && !(nb && strcasecmp(nb, "on") == 0)) {
        TRACE("CommRtSendPrepOhci: (card %d) using broadcast to send to logical node %d", e->localCard, peer);
        return 0;
    }
    OhciGuid g = {0, 0};
    GetRemoteGuid(peer, e->remoteCard, &g);
    if (!o || OhciFindRemoteCardByGuid(h, &g, &e->remote) != 0 || !e->remote) {
        const char* ip = GetIpAddrFromLogNode(peer);
        XELO_ERR("CommRtSendPrepOhci: Ohci connection error, couldn't find card # %d on remote node with IP %s (GUID 0x%08x%08x) connected to local card # %d",
                 e->remoteCard, ip ? ip : "?", g.hi, g.lo, e->localCard);
        e->remote = nullptr;
        XeloSetErrorStatus(14, "CommRtSendPrepOhci");
        return 22;
    }
    return 0;
}

int CommRtBufPrepOhci(void* context, CommRtBlkList*, int direction, void** xferArg1, void**) {
    // Direction 0 is the receive side, which needs no buffer of its own: CommRtRecvOhci copies
    // from the driver's buffers straight into the blocks.
    if (direction == 0) return 0;
    // the layer keeps one connection per peer and table: the context's entry is
    // the one entry with its card and peer
    OhciConnEntry& e = *static_cast<OhciConnEntry*>(context);
    const CommRtBlkList* b = CommRtBlocks(e.conn);
    OhciAsyncSendDescr* d = nullptr;
    // The buffer is sized for the sum of the connection's blocks, so the copies in CommRtSendOhci
    // fit as long as the block list stays the same. A longer list needs a new call of this
    // function.
    const int rc = OhciAllocAsyncSendDescr(CardHandle(e.localCard), b ? b->total : 0, &d);
    if (rc != 0) {
        XELO_ERR("CommRtBufPrepOhci: error %d from OhciAllocAsyncSendDescr", rc);
        return rc;
    }
    // The old descriptor is freed after the new one has been obtained. If the allocation fails,
    // the entry keeps a valid descriptor that CommRtCloseOhci can still free.
    if (e.send) OhciFreeAsyncSendDescr(CardHandle(e.localCard), e.send);
    e.send = d;
    *xferArg1 = d;
    return 0;
}

// Waits for the peer's packet of this step and spreads it over the connection's blocks. It returns
// 4 when stopped, 11 when the peer's card has left the bus, 5 for a packet of the wrong size and
// 22 for other failures.
int CommRtRecvOhci(void* context, void*, void*) {
    if (ohciInternalError) return 22;
    OhciConnEntry* e = static_cast<OhciConnEntry*>(context);
    OhciHandle h = CardHandle(e->localCard);
    for (;;) {
        OhciDeviceStruct* o = h ? OhciGetDeviceStruct(h) : nullptr;
        if (!o) return 22;
        // Waits in turns of 1000 ms. The result 11 means that the turn passed without a packet;
        // the loop then notes lost sends, looks at the stop flag and at the bus, and waits again,
        // so those conditions are noticed within about a second.
        const int rc = OhciWaitRecvReqAvail(h, &e->request, nullptr, 1000);
        if (rc == 0) break;
        if (rc != 11) {
            if (TestStop()) return 4;  // a stop's signal ended the driver's wait
            XELO_PRINT_AT(2, XELO_PREFIX_WARNING, "CommRtRecvOhci: Error from OhciWaitRecvReqAvail (%d)", rc);
            return 22;
        }
        NoteLostWhileWaiting();
        if (TestStop()) return 4;
        if (!PeerOnBus(o, &e->request)) {
            XELO_ERR("CommRtRecvOhci: the card of logical node %d has left the IEEE 1394 bus of card # %d", int(e->peer),
                     e->localCard);
            XeloSetErrorStatus(31, "CommRtRecvOhci");
            return 11;
        }
    }
    const int slot = e->request.readIndex;
    if (!e->request.full[slot]) {
        // The wait counted a packet for a slot the driver did not mark: its
        // pieces may point at a recycled receive buffer or at nothing, so the
        // blocks keep the last step's data and the receive fails. The slot
        // is still released: every counted packet moves the read index on,
        // as every stored one moves the driver's store index, and the two
        // slots stay in turn for the packets that follow.
        XELO_ERR("CommRtRecvOhci: current buffer does not contain data");
        OhciSetRecvReqDone(h, &e->request);
        return 22;
    }
    // A missing second piece is passed with length 0, whatever its length field holds, as
    // OhciScatter refuses a length without data.
    const int rc = OhciScatter(CommRtBlocks(e->conn), e->request.data[slot], e->request.length[slot],
                               e->request.data2[slot], e->request.data2[slot] ? e->request.length2[slot] : 0);
    // Released after the copy, since the slot's pieces point into the driver's receive buffers. It
    // is released also when the size was wrong, so that the next step reads the next packet.
    OhciSetRecvReqDone(h, &e->request);
    return rc;
}

// Packs the connection's blocks into one buffer and starts the send without waiting for it to
// finish. The outcome is looked at by the next call, by a receive that waits in between, or at the
// close.
int CommRtSendOhci(void* context, void* xferArg1, void*) {
    if (ohciInternalError) return 22;
    OhciConnEntry* e = static_cast<OhciConnEntry*>(context);
    OhciAsyncSendDescr* d = static_cast<OhciAsyncSendDescr*>(xferArg1);
    OhciHandle h = CardHandle(e->localCard);
    if (!h || !OhciGetDeviceStruct(h)) {
        ohciInternalError = 1;
        return 22;
    }
    // The previous packet must be done before its buffer is filled again. Its status is read right
    // after this wait, because starting the new packet reuses the descriptor.
    if (!d || OhciWaitLastSendDone(h, d) != 0) return 5;
    NoteUnacknowledged(e, d);
    const CommRtBlkList* b = CommRtBlocks(e->conn);
    uint32_t off = 0;
    for (uint16_t i = 0; b && i < b->count; i++) {
        // The blocks are laid back to back in list order, the order in which OhciScatter takes
        // them out again. Blocks of 4 and 6 bytes go to offsets 0 and 4. Both ends must therefore
        // have the same block lengths in the same order.
        memcpy(d->data + off, b->blocks[i].data, b->blocks[i].length);
        off += b->blocks[i].length;
    }
    return OhciStartAsyncSend(h, d, e->remote) != 0 ? 5 : 0;
}
