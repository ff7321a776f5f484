// Card assignment between machines, written once for both transports: the
// walk over limits and ordered machine pairs, the unidirectional, bidirectional
// and multipoint choices and the searches for cards to share. A description
// per transport says how its cards look (IEEE 1394 cards on buses, Lumeric
// boards with four ports) and how its messages read. Runs only in the set-up
// thread; keeps no state between calls.
#include "commrt_assign.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "XeloBytes.h"
#include "XeloCommUtil.h"
#include "XeloPrint.h"
#include "commrt_ohci.h"

// Nonzero lets Trace print for the Lumeric description, provided the print level is at most 1.
// Trace1, Detail and Error don't look at it.
int32_t lumericVerboseInit = 0;
// AssignLumericCards works on this table in place: machine addresses, card maps and connection
// maps must be filled in before the call, and the chosen card numbers, flags and owners are found
// here afterwards.
CommRtAssignTable lumericBossMap;

namespace {

// ---- The two descriptions ----
int OhciBusCountOf(const void* cards, int c) { return static_cast<const OhciCardEntry*>(cards)[c].busCount; }
// Bounds the loops over bus[], while OhciBusCountOf still reports the raw count. A bus with more
// cards than OHCI_BUS_ENTRIES therefore stays above every limit FreePairs is called with, since
// that is also this transport's limitMax.
int OhciEntryCountOf(const void* cards, int c) {
    const int n = OhciBusCountOf(cards, c);
    return n > OHCI_BUS_ENTRIES ? OHCI_BUS_ENTRIES : n;
}
int OhciEntryOf(const void* cards, int c, int e, uint32_t* address, int* card) {
    const OhciBusEntry* b = &static_cast<const OhciCardEntry*>(cards)[c].bus[e];
    *address = OhciBusAddress(b);
    *card = b->b[12];
    return 1;
}
// Hands out the address of the owner byte, so that the walk can both test and claim a card through
// the description.
uint8_t* OhciOwnerOf(void* cards, int c) { return &static_cast<OhciCardEntry*>(cards)[c].owner; }

const LumericCardSlot* Slot(const void* cards, int c) { return &static_cast<const LumericCardMap*>(cards)->slot[c]; }
// Connected ports play the part that the cards on a bus play for the other transport: the limit L
// is compared with this number.
int LumericBusCountOf(const void* cards, int c) { return Slot(cards, c)->connectedPorts; }
// The connected ports need not be the first ones, so every port is looked at and LumericEntryOf
// turns down the empty ones.
int LumericEntryCountOf(const void*, int) { return LUMERIC_PORTS; }
int LumericEntryOf(const void* cards, int c, int e, uint32_t* address, int* card) {
    // The low 32 bits are the remote machine's address and the next 8 its card number: 0x300000005
    // gives address 5, card 3. Zero marks a port with nothing to report.
    const uint64_t gid = XeloGetField<uint64_t>(Slot(cards, c)->remoteGid[e], 0);
    if (gid == 0) return 0;
    *address = uint32_t(gid);
    *card = int((gid >> 32) & 0xFF);
    return 1;
}
uint8_t* LumericOwnerOf(void* cards, int c) { return &static_cast<LumericCardMap*>(cards)->slot[c].owner; }

// ---- Messages ----
void Say(const CommRtAssignDesc* d, const char* prefix, const char* format, va_list ap) {
    char text[512];
    // Longer messages are cut to 511 characters. The finished text is then printed through "%s",
    // so a percent sign in it is not taken for a conversion again.
    vsnprintf(text, sizeof text, format, ap);
    XeloPrintDebug(prefix, global_print_level <= 3 ? d->tag : "", "%s", text);
}
// The walk's trace messages (Lumeric: also only with its verbose flag).
void Trace(const CommRtAssignDesc* d, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Trace(const CommRtAssignDesc* d, const char* format, ...) {
    if (global_print_level > 1 || (d->lumeric && !lumericVerboseInit)) return;
    va_list ap;
    va_start(ap, format);
    Say(d, XELO_PREFIX_INFO, format, ap);
    va_end(ap);
}
// Trace messages that both copies print at print level 1.
void Trace1(const CommRtAssignDesc* d, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Trace1(const CommRtAssignDesc* d, const char* format, ...) {
    if (global_print_level > 1) return;
    va_list ap;
    va_start(ap, format);
    Say(d, XELO_PREFIX_INFO, format, ap);
    va_end(ap);
}
void Detail(const CommRtAssignDesc* d, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Detail(const CommRtAssignDesc* d, const char* format, ...) {
    // Lower print levels print more: these messages appear up to level 2, those of Trace and
    // Trace1 only up to level 1.
    if (global_print_level > 2) return;
    va_list ap;
    va_start(ap, format);
    Say(d, XELO_PREFIX_INFO, format, ap);
    va_end(ap);
}
void Error(const CommRtAssignDesc* d, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Error(const CommRtAssignDesc* d, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Say(d, XELO_PREFIX_ERROR, format, ap);
    va_end(ap);
}

// Dotted address text that survives the next VeInetNtoa call.
struct Ip {
    // The longest dotted address takes 15 characters and the terminator, so 20 bytes are enough.
    char text[20];
    explicit Ip(uint32_t a) { snprintf(text, sizeof text, "%s", VeInetNtoa(a)); }
};

// ---- The walk ----
struct Walk {
    // Both pointers are borrowed. Every change goes straight into the caller's table, and later
    // visits rely on seeing the owners and flags set by earlier ones.
    const CommRtAssignDesc* d;
    CommRtAssignTable* t;

    CommRtAssignMachine& M(int i) { return t->machine[i]; }
    // The first element of the map is the number of subsystems; the entries themselves are reached
    // through CommRtMapEntry.
    int Subsystems(int i) { return M(i).localMap[0]; }
    OhciSubsysMapEntry* S(int i, int s) { return CommRtMapEntry(M(i).localMap, s); }
    int Conns(int i, int s) {
        // The count comes from the map and is capped here, so that the loops stay inside conn[].
        const int n = S(i, s)->count;
        return n > COMMRT_MAP_MAX_CONNS ? COMMRT_MAP_MAX_CONNS : n;
    }
    int Node(int i, int s) { return S(i, s)->logicalNode; }
    // 0 means a free card, anything else the logical node that holds it. The reference is used for
    // reading and for claiming.
    uint8_t& Owner(int i, int c) { return *d->owner(M(i).cards, c); }
    int BusCount(int i, int c) { return d->busCount(M(i).cards, c); }
    int Entries(int i, int c) { return d->entryCount(M(i).cards, c); }
    // Remote card numbers are read from the entries, so they must pass this test before they index
    // another machine's owners.
    bool ValidCard(int c) { return c >= 0 && c < d->cards; }

    // Open directions of one entry, 0 to 2: an entry that sends and receives with only its send
    // side assigned gives 1.
    static int Unassigned(const OhciConnMapEntry* e) {
        int n = 0;
        if ((e->flags & COMMRT_CONN_SENDS) && !(e->flags & COMMRT_CONN_SEND_ASSIGNED)) n++;
        if ((e->flags & COMMRT_CONN_RECVS) && !(e->flags & COMMRT_CONN_RECV_ASSIGNED)) n++;
        return n;
    }

    // Finds the first connection between the two machines that still needs a card, in subsystem
    // order, then connection order. The four indices are written only on success. The order is
    // fixed, so a repeated call without an assignment in between finds the same connection.
    int FindDanglingConn(int b1, int b2, int* s1, int* s2, int* k, int* l) {
        for (int a = 0; a < Subsystems(b1); a++)
            for (int b = 0; b < Subsystems(b2); b++)
                for (int x = 0; x < Conns(b1, a); x++)
                    for (int y = 0; y < Conns(b2, b); y++) {
                        const OhciConnMapEntry* e1 = &S(b1, a)->conn[x];
                        const OhciConnMapEntry* e2 = &S(b2, b)->conn[y];
                        // The two entries must name each other: if node 3 lists peer 7, the entry
                        // on the other machine must belong to node 7 and list peer 3.
                        if (e1->peer != Node(b2, b) || e2->peer != Node(b1, a)) continue;
                        if (!Unassigned(e1) || !Unassigned(e2)) continue;
                        *s1 = a;
                        *s2 = b;
                        *k = x;
                        *l = y;
                        return 0;
                    }
        return 22;
    }

    // The free pairs from machine i to machine j at limit L: their count, the
    // first two (card on i, card on j), and the largest bus count of i.
    int FreePairs(int i, int j, int L, int pairs[2][2], int* maxBus, bool sayFirst) {
        int counted = 0;
        *maxBus = 0;
        for (int c = 0; c < d->cards; c++) {
            const int bc = BusCount(i, c);
            // Taken before the filter below, so cards that are owned or above the limit count too.
            // Visit needs this to know whether a higher limit could still bring in more cards.
            if (bc > *maxBus) *maxBus = bc;
            // With L = 2, a free card with 2 connections is considered and one with 3 is left for
            // a later round.
            if (bc < 1 || bc > L || Owner(i, c) != 0) continue;
            for (int e = 0; e < Entries(i, c); e++) {
                uint32_t addr;
                int rc;
                if (!d->entry(M(i).cards, c, e, &addr, &rc)) continue;
                if (addr != M(j).address || !ValidCard(rc) || Owner(j, rc) != 0) continue;
                const Ip a(M(i).address), b(M(j).address);
                if (d->lumeric)
                    Trace(d, sayFirst ? "%s: available: card ID %d on IP %s connected to card ID %d on IP %s"
                                      : "%s: available: card # %d on IP %s connected to card # %d on IP %s",
                          d->name, c, a.text, rc, b.text);
                else
                    Trace(d, "%s: available: card # %d on IP %s connected to card # %d on IP %s (%d cards on FW bus)",
                          d->name, c, a.text, rc, b.text, bc);
                // Two pairs suffice, since one connection has at most two directions to place.
                if (counted < 2) {
                    pairs[counted][0] = c;
                    pairs[counted][1] = rc;
                }
                counted++;
                // One match per card: a card with two entries leading to machine j still counts
                // once, because it can be claimed only once.
                break;
            }
        }
        return counted;
    }

    void Counts(int i, int* conns, int* dirs) {
        *conns = *dirs = 0;
        // Counts the connections to all peers, not just those to the other machine of the visit,
        // so Visit compares free cards with the machine's whole remaining need. One connection
        // open both ways and one open one way give conns 2, dirs 3.
        for (int s = 0; s < Subsystems(i); s++)
            for (int k = 0; k < Conns(i, s); k++) {
                const int n = Unassigned(&S(i, s)->conn[k]);
                if (n) ++*conns;
                *dirs += n;
            }
    }

    // Both steps of one connection: e2 on b2 sends over (A1, B1), receives over (A2, B2).
    void Apply(const char* fn, int b1, int b2, int s1, int s2, int k, int l, int A1, int B1, int A2, int B2) {
        // Only the flags of e2 decide what is done; e1 gets the mirror image, its receive side
        // matching e2's send side. Callers pass cards that are free or already held by the same
        // node, so claiming them takes nothing from another node.
        OhciConnMapEntry* e1 = &S(b1, s1)->conn[k];
        OhciConnMapEntry* e2 = &S(b2, s2)->conn[l];
        const int n1 = Node(b1, s1), n2 = Node(b2, s2);
        if ((e2->flags & COMMRT_CONN_SENDS) && !(e2->flags & COMMRT_CONN_SEND_ASSIGNED)) {
            Owner(b2, B1) = uint8_t(n2);
            Owner(b1, A1) = uint8_t(n1);
            e2->flags |= COMMRT_CONN_SEND_ASSIGNED;
            e2->localSendCardNumber = uint8_t(B1);
            e2->remSendCardNumber = uint8_t(A1);
            e1->flags |= COMMRT_CONN_RECV_ASSIGNED;
            e1->localRecvCardNumber = uint8_t(A1);
            e1->remRecvCardNumber = uint8_t(B1);
            Detail(d, "%s: log node %d card # %d sending to log node %d card # %d", fn, n2, B1, n1, A1);
        }
        if (d->lumeric && strcmp(fn, "AssignBidirConn") == 0) Trace(d, "AssignBidirConn: 2 iSubsys1 %d, iSubsys2 %d, iConn1 %d, iConn2 %d", s1, s2, k, l);
        // Tested separately from the send side, so a direction assigned earlier keeps its cards.
        if ((e2->flags & COMMRT_CONN_RECVS) && !(e2->flags & COMMRT_CONN_RECV_ASSIGNED)) {
            Owner(b2, B2) = uint8_t(n2);
            Owner(b1, A2) = uint8_t(n1);
            e2->flags |= COMMRT_CONN_RECV_ASSIGNED;
            e2->localRecvCardNumber = uint8_t(B2);
            e2->remRecvCardNumber = uint8_t(A2);
            e1->flags |= COMMRT_CONN_SEND_ASSIGNED;
            e1->localSendCardNumber = uint8_t(A2);
            e1->remSendCardNumber = uint8_t(B2);
            Detail(d, "%s: log node %d card # %d receiving from log node %d card # %d", fn, n2, B2, n1, A2);
        }
        if (d->lumeric && strcmp(fn, "AssignBidirConn") == 0) Trace(d, "AssignBidirConn: 3 iSubsys1 %d, iSubsys2 %d, iConn1 %d, iConn2 %d", s1, s2, k, l);
    }

    int None(const char* fn, int b1, int b2) {
        const Ip a(M(b1).address), b(M(b2).address);
        Detail(d, "%s: no unassigned connection between IPs %s and %s", fn, a.text, b.text);
        return 22;
    }

    int AssignUnidirConn(int b1, int b2, int A1, int A2, int B1, int B2) {
        int s1, s2, k, l;
        // Visit has just found a connection with the same arguments and nothing has changed since,
        // so this search yields that same one.
        if (FindDanglingConn(b1, b2, &s1, &s2, &k, &l) != 0) return None("AssignUnidirConn", b1, b2);
        // a direction without a second pair takes the first
        if (A2 < 0 || B2 < 0) {
            // Needed even for a single open direction: if e2 receives, Apply uses A2 and B2, which
            // are -1 when there was one free pair and would index outside the cards.
            A2 = A1;
            B2 = B1;
        }
        Apply("AssignUnidirConn", b1, b2, s1, s2, k, l, A1, B1, A2, B2);
        return 0;
    }

    int AssignBidirConn(int b1, int b2, int A, int B) {
        if (d->lumeric) Trace(d, "AssignBidirConn: iBoss1 %d, iBoss2 %d", b1, b2);
        int s1, s2, k, l;
        if (FindDanglingConn(b1, b2, &s1, &s2, &k, &l) != 0) return None("AssignBidirConn", b1, b2);
        if (d->lumeric) Trace(d, "AssignBidirConn: iSubsys1 %d, iSubsys2 %d, iConn1 %d, iConn2 %d", s1, s2, k, l);
        // The same pair is passed for both directions, so sending and receiving share one card on
        // each machine.
        Apply("AssignBidirConn", b1, b2, s1, s2, k, l, A, B, A, B);
        return 0;
    }

    // Card of machine b with owner wanted (0: free) whose entry names machine
    // rem's card remCard (-1: any card of rem satisfying remOwner). 1 found.
    bool Match(int b, int wantOwner, int rem, int remCard, int remOwner, int* card, int* cardRem) {
        for (int c = 0; c < d->cards; c++) {
            // No limit L applies here: any connected card with the wanted owner will do.
            if (BusCount(b, c) < 1 || Owner(b, c) != wantOwner) continue;
            for (int e = 0; e < Entries(b, c); e++) {
                uint32_t addr;
                int rc;
                if (!d->entry(M(b).cards, c, e, &addr, &rc) || addr != M(rem).address || !ValidCard(rc)) continue;
                // With a given remCard its owner is not examined and remOwner is ignored; the
                // caller has to know that the card may be used.
                if (remCard >= 0 ? rc != remCard : Owner(rem, rc) != remOwner) continue;
                *card = c;
                *cardRem = rc;
                return true;
            }
        }
        return false;
    }

    int FindReuseableCards(int b1, int b2, int s1, int s2, int* c1, int* c2) {
        Trace(d, "FindReuseableCards: iBoss1 %d  iBoss2 %d  iSubsys1 %d  iSubsys2 %d", b1, b2, s1, s2);
        const int n1 = Node(b1, s1), n2 = Node(b2, s2);
        // The searches go from least to most new cards claimed: both already held by these nodes,
        // then one held and one free, then two free. Free cards are thus kept for other
        // connections as long as possible.
        if (Match(b1, n1, b2, -1, n2, c1, c2)) {
            Trace1(d, "FindReuseableCards: found 2 reuseable cards: %d for boss %d,  %d for boss %d", *c1, b1, *c2, b2);
            return 0;
        }
        if (Match(b1, n1, b2, -1, 0, c1, c2)) {
            Trace1(d, "FindReuseableCards: found reuseable card %d on boss %d, free card %d on boss %d", *c1, b1, *c2, b2);
            return 0;
        }
        // Searched from b2's side, so the output pointers are swapped to keep c1 on b1 and c2 on
        // b2.
        if (Match(b2, n2, b1, -1, 0, c2, c1)) {
            Trace1(d, "FindReuseableCards: found free card %d on boss %d, reuseable card %d on boss %d", *c1, b1, *c2, b2);
            return 0;
        }
        if (Match(b1, 0, b2, -1, 0, c1, c2)) {
            Trace1(d, "FindReuseableCards: found 2 free cards: %d on boss %d, %d on boss %d", *c1, b1, *c2, b2);
            return 0;
        }
        const Ip a(M(b1).address), b(M(b2).address);
        Error(d, "FindReuseableCards: could not find card to connect logical node %d on IP %s to logical node %d on IP %s", n1,
              a.text, n2, b.text);
        return 5;
    }

    int FindReuseableCard(int b, int rem, int s, int remCard, int* card) {
        Trace(d, "FindReuseableCard: iBoss %d  iBossRem %d  iSubsys %d  iCardRem %d", b, rem, s, remCard);
        int got;
        // A card the node already holds is preferred to a free one.
        if (Match(b, Node(b, s), rem, remCard, 0, card, &got) || Match(b, 0, rem, remCard, 0, card, &got)) return 0;
        const Ip a(M(b).address), r(M(rem).address);
        // Not reported as an error, because AssignMultipointConn goes on to search with both cards
        // open.
        Detail(d, "FindReuseableCard: could not find card to connect logical node %d on IP %s to IP %s", Node(b, s), a.text,
               r.text);
        return 5;
    }

    int AssignMultipointConn(int b1, int b2, int c1, int c2, int nCards1, int nCards2, int nConn1, int nConn2) {
        Trace(d, "AssignMultipointConn: iBoss1 %d  iBoss2 %d  cardNum1 %d  cardNum2 %d", b1, b2, c1, c2);
        Trace(d, "AssignMultipointConn: numCards1 %d  numCards2 %d  numConn1 %d  numConn2 %d", nCards1, nCards2, nConn1, nConn2);
        int s1, s2, k, l;
        if (FindDanglingConn(b1, b2, &s1, &s2, &k, &l) != 0) return None("AssignMultipointConn", b1, b2);
        // Visit passes at most one known card, as it takes the bidirectional branch when both
        // machines have enough. The known card is kept if a partner is found; otherwise both are
        // dropped and the full search starts afresh.
        if (c1 < 0 && c2 >= 0) {
            if (FindReuseableCard(b1, b2, s1, c2, &c1) != 0) c1 = c2 = -1;
        } else if (c1 >= 0 && c2 < 0) {
            if (FindReuseableCard(b2, b1, s2, c1, &c2) != 0) c1 = c2 = -1;
        }
        if (c1 < 0 && c2 < 0) {
            const int rc = FindReuseableCards(b1, b2, s1, s2, &c1, &c2);
            // A failure here is returned through Visit and ends the whole walk.
            if (rc != 0) return rc;
        }
        Apply("AssignMultipointConn", b1, b2, s1, s2, k, l, c1, c2, c1, c2);
        return 0;
    }

    int Visit(int i, int j, int L) {
        int s1, s2, k, l;
        // Nothing left to assign between these two is a normal outcome, so the walk goes on.
        if (FindDanglingConn(i, j, &s1, &s2, &k, &l) != 0) return 0;
        int conn_i, dir_i, conn_j, dir_j;
        Counts(i, &conn_i, &dir_i);
        Counts(j, &conn_j, &dir_j);
        if (dir_i == 0 || dir_j == 0) return 0;
        int pi[2][2] = {{-1, -1}, {-1, -1}};
        int pj[2][2] = {{-1, -1}, {-1, -1}};
        int maxBus_i, maxBus_j;
        const int free_i = FreePairs(i, j, L, pi, &maxBus_i, true);
        // Seen from the other side: pj holds the card on j first and the card on i second, the
        // reverse of pi.
        const int free_j = FreePairs(j, i, L, pj, &maxBus_j, false);
        const Ip ai(M(i).address), aj(M(j).address);
        if (free_i >= 1)
            Trace(d, "%s: candidates, card %d on IP %s connected to card %d on IP %s", d->name, pi[0][0], ai.text, pi[0][1],
                  aj.text);
        if (free_i >= 2)
            Trace(d, "%s: second candidates, card %d on IP %s connected to card %d on IP %s", d->name, pi[1][0], ai.text,
                  pi[1][1], aj.text);
        auto counts = [&]() {
            Trace(d, "%s: %d  unassigned connections (%d unidirectional)  on IP %s", d->name, conn_i, dir_i, ai.text);
            Trace(d, "%s: %d  unassigned connections (%d unidirectional)  on IP %s", d->name, conn_j, dir_j, aj.text);
            Trace(d,
                  d->lumeric ? "%s: %d free cards at IP addr %s, and %d free cards at IP addr %s (with limit of %d cards)"
                             : "%s: %d free cards at IP addr %s, and %d free cards at IP addr %s (with limit of %d cards on FW bus)",
                  d->name, free_i, ai.text, free_j, aj.text, L);
        };
        // Enough free cards for each direction to have its own. For one connection open both ways
        // (conn 1, dir 2), two free cards on each machine lead here, one on each leads to the
        // bidirectional choice below.
        if (free_i >= dir_i && free_j >= dir_j) {
            counts();
            return AssignUnidirConn(i, j, pi[0][0], pi[1][0], pi[0][1], pi[1][1]);
        }
        if (free_i >= conn_i && free_j >= conn_j) {
            counts();
            return AssignBidirConn(i, j, pi[0][0], pi[0][1]);
        }
        // Sharing is the last resort: it waits until the limit exceeds every bus count on both
        // machines, when raising it can free no further card. With a largest count of 3, limits 2
        // and 3 return here and limit 4 goes on.
        if (L <= maxBus_i || L <= maxBus_j) return 0;
        counts();
        // -1 asks AssignMultipointConn to look for a card, since this machine has fewer free cards
        // than connections. Otherwise at least one pair was found and pi[0][0] is valid.
        int card1 = free_i < conn_i ? -1 : pi[0][0];
        // the first machine found no pair: the second's first free pair gives its card
        int first_j = free_i >= 1 ? pi[0][1] : pj[0][0];
        int card2 = free_j < conn_j ? -1 : first_j;
        return AssignMultipointConn(i, j, card1, card2, free_i, free_j, conn_i, conn_j);
    }
};

}  // namespace

// The initializers are positional and must follow the member order of CommRtAssignDesc. The bus
// entry and port constants serve as the highest limit of the walk.
const CommRtAssignDesc commRtOhciAssignDesc = {"AssignOhciCards", "commrt_ohci", 0, OHCI_BUS_ENTRIES, OHCI_MAX_CARDS,
                                               OhciBusCountOf, OhciEntryCountOf, OhciEntryOf, OhciOwnerOf};
const CommRtAssignDesc commRtLumericAssignDesc = {"AssignLumericCards", "commrt_lumeric", 1, LUMERIC_PORTS,
                                                  LUMERIC_MAX_BOARDS, LumericBusCountOf, LumericEntryCountOf,
                                                  LumericEntryOf, LumericOwnerOf};

int CommRtAssignCards(const CommRtAssignDesc* desc, CommRtAssignTable* table) {
    Walk w{desc, table};
    const int n = table->count > COMMRT_MAX_MACHINES ? COMMRT_MAX_MACHINES : table->count;
    // Low limits come first, so cards with few connections are used up before those on fuller
    // buses are considered.
    for (int L = 2; L <= desc->limitMax; L++)
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++) {
                // Each pair is visited in both orders, and a visit assigns at most one connection.
                // Three machines make 6 visits per limit, and a pair can gain two connections in
                // one round.
                if (i == j) continue;
                const int rc = w.Visit(i, j, L);
                // Stops at the first failure; assignments made up to then remain in the table.
                if (rc != 0) return rc;
            }
    return 0;
}

int AssignLumericCards(void) { return CommRtAssignCards(&commRtLumericAssignDesc, &lumericBossMap); }
