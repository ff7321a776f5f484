// Bus resets: checking the self-ID packets, the local node, the GUIDs of the
// other nodes read from their configuration ROMs (quadlet reads, each taking
// only its own answer), the remote table and node map (never a GUID of 0 nor
// the local card's for another node), retried resets; the probing that
// waits for every card's first handled reset, and the look-ups by GUID.
#include <cstdlib>
#include <cstring>

#include "Ohci.h"
#include "OhciRegs.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "plat/clock.h"

// Rebuilds what a card's record says about its bus each time node numbers are dealt out anew, and
// answers look-ups from that record. OhciHandleBusReset validates the self-ID buffer, then asks
// each link-active node for its GUID through ReadQuadlet and files it with Ve1394FindRemCard; a
// failed check goes to RetryStep, which forces another reset. The probe functions poll
// OhciSearchPacket and watch busResetGeneration, which OhciHandleBusReset writes, to learn that a
// reset was handled. Results travel two ways: the return value, and g_OhciCurrentErr, where 3
// stands for success.
#define TAG_FILE "OhciLib"

namespace {

// Clears the run bit once, then reads the context control up to tries times until run, active and
// dead all read 0. Active can outlast run while the controller finishes its current descriptor,
// hence the polling. The limit counts register reads, not time.
bool Stop(OhciDeviceStruct* o, uint32_t clear, uint32_t set, int tries) {
    OhciWrite(o, clear, OHCI_CTX_RUN);
    for (int i = 0; i < tries; i++)
        if (!(OhciRead(o, set) & (OHCI_CTX_RUN | OHCI_CTX_ACTIVE | OHCI_CTX_DEAD))) return true;
    return false;
}

// The second call writes the clear register again before polling, so a context gets two clears and
// at most 99 + 39 = 138 reads.
bool StopTwice(OhciDeviceStruct* o, uint32_t clear, uint32_t set) {
    if (Stop(o, clear, set, 99)) return true;
    return Stop(o, clear, set, 39);
}

// Returns 0 in both branches so that OhciHandleBusReset can return it directly; the caller sets
// g_OhciCurrentErr first. Counts 0 to 20 each start a reset, so 21 attempts are made in a row
// before only the error is printed. A pass that reaches the end of OhciHandleBusReset sets the
// count back to 0.
int RetryStep(OhciDeviceStruct* o) {
    if (o->busResetRetries <= 20) {
        o->busResetRetries++;
        OhciBusReset(o, 0, 16);
        XELO_PRINT_AT(3, XELO_PREFIX_INFO, "OhciHandleBusReset: (card # %d) retrying Bus Reset", o->cardNumber);
    } else {
        XELO_ERR("OhciHandleBusReset: (card # %d) max number of reset retries", o->cardNumber);
    }
    return 0;
}

// The fields of one self-ID packet, by its kind (printed with verbose init).
void DumpSelfId(const OhciDeviceStruct* o, int index, uint32_t q) {
    // Rows are indexed by the sequence field of an extended packet (bits 20 to 22, values 0 to 2),
    // columns by printed line. The argument lists below must keep the order of the conversions in
    // every row.
    static const char* const kExtended[3][4] = {
        {"OhciHandleBusReset: (card # %d)   phy_ID %d  (selfid packet 1)",
         "OhciHandleBusReset: (card # %d)   rsv %d, p3 %d, p4 %d, p5 %d",
         "OhciHandleBusReset: (card # %d)   p6 %d, p7 %d, p8 %d, p9 %d",
         "OhciHandleBusReset: (card # %d)   p10 %d, r %d, m %d"},
        {"OhciHandleBusReset: (card # %d)   phy_ID %d  (selfid packet 2)",
         "OhciHandleBusReset: (card # %d)   rsv %d, p11 %d, p12 %d, p13 %d",
         "OhciHandleBusReset: (card # %d)   p14 %d, p15 %d, p16 %d, p17 %d",
         "OhciHandleBusReset: (card # %d)   p18 %d, r %d, m %d"},
        {"OhciHandleBusReset: (card # %d)   phy_ID %d  (selfid packet 3)",
         "OhciHandleBusReset: (card # %d)   rsv %d, p19 %d, p20 %d, p21 %d",
         "OhciHandleBusReset: (card # %d)   p22 %d, p23 %d, p24 %d, p25 %d",
         "OhciHandleBusReset: (card # %d)   p26 %d, r %d, m %d"},
    };
    // Takes width bits of q starting at bit at. For q = 0x82000000, bits(24, 6) gives 0x82 & 0x3F
    // = 2, the node number, and bits(30, 2) gives 2, the identifier of a self-ID packet.
    auto bits = [q](int at, int width) { return int((q >> at) & ((1u << width) - 1)); };
    const int card = o->cardNumber, phy = bits(24, 6);
    if (bits(30, 2) != 2) {
        XELO_INFO(1, "OhciHandleBusReset: (card # %d)   packet_identifier not 01 (self id %d)", card, index);
    } else if (!bits(23, 1)) {
        XELO_INFO(1, "OhciHandleBusReset: (card # %d)   phy_ID %d  (selfid packet 0)", card, phy);
        XELO_INFO(1, "OhciHandleBusReset: (card # %d)   L %d, gap_cnt %d, sp %d, del %d", card, bits(22, 1), bits(16, 6),
                  bits(14, 2), bits(12, 2));
        XELO_INFO(1, "OhciHandleBusReset: (card # %d)   c %d, pwr %d, p0 %d, p1 %d", card, bits(11, 1), bits(8, 3),
                  bits(6, 2), bits(4, 2));
        XELO_INFO(1, "OhciHandleBusReset: (card # %d)   p2 %d, i %d, m %d", card, bits(2, 2), bits(1, 1), bits(0, 1));
    } else if (bits(20, 3) > 2) {
        // Sequence values 3 to 7 have no row in the table. One is added because packet 0 is the
        // unextended one, so value 3 prints as packet 4.
        XELO_INFO(1, "OhciHandleBusReset: (card # %d)   phy_ID %d (self id packet %d) format not disassembled", card, phy,
                  bits(20, 3) + 1);
    } else if (global_print_level <= 1) {
        const char* const* f = kExtended[bits(20, 3)];
        XeloPrintDebug(XELO_PREFIX_INFO, TAG_FILE, f[0], card, phy);
        XeloPrintDebug(XELO_PREFIX_INFO, TAG_FILE, f[1], card, bits(18, 2), bits(16, 2), bits(14, 2), bits(12, 2));
        XeloPrintDebug(XELO_PREFIX_INFO, TAG_FILE, f[2], card, bits(10, 2), bits(8, 2), bits(6, 2), bits(4, 2));
        XeloPrintDebug(XELO_PREFIX_INFO, TAG_FILE, f[3], card, bits(2, 2), bits(1, 1), bits(0, 1));
    }
}

}  // namespace

// Returns the index of the entry holding this GUID, else the first free index, else -1 when all 64
// are taken. The index alone does not tell a match from a free entry, and nothing is reserved: a
// caller either compares the GUID afterwards, as OhciFindRemoteCardByGuid does, or fills the entry
// in, as OhciHandleBusReset does.
int Ve1394FindRemCard(OhciDeviceStruct* o, const OhciGuid* g) {
    // every used entry: a GUID that left the bus may sit beyond the node count
    for (int i = 0; i < OHCI_REMOTE_CARDS; i++)
        if (o->remote[i].guidHi == g->hi && o->remote[i].guidLo == g->lo && (g->hi || g->lo)) return i;
    // Free entries are looked at only after the whole table was searched for a match; taking the
    // first free one earlier could give a known GUID a second entry.
    for (int i = 0; i < OHCI_REMOTE_CARDS; i++)
        if (o->remote[i].guidHi == 0 && o->remote[i].guidLo == 0) return i;
    XELO_ERR("Ve1394FindRemCard could not find free entry for remote card");
    return -1;
}

// Gives 0 with the entry, 2 when the GUID is not in the table, 22 for a null handle. The entry
// found may belong to a card that has left the bus; its fwNodeId is then 62.
int OhciFindRemoteCardByGuid(OhciHandle handle, const OhciGuid* g, OhciRemoteCard** out) {
    if (!handle) return 22;
    int i = Ve1394FindRemCard(handle, g);
    // An unknown GUID comes back as the index of a free entry, so the GUID is compared again
    // before the entry counts as found.
    if (i < 0 || handle->remote[i].guidHi != g->hi || handle->remote[i].guidLo != g->lo) return 2;
    *out = &handle->remote[i];
    return 0;
}

// Reads one quadlet from another node and waits for it by polling, taking over the card's request
// transmit and response receive contexts meanwhile. Returns 1 with the value in the byte order it
// arrived in, so callers swap it where needed. Returns 0 with g_OhciCurrentErr 15001 (null card or
// no DMA memory), 15002 (no usable answer) or 15003 (a context would not stop or run); with a
// valid card the value is then 0xFFFFFFFF.
int ReadQuadlet(OhciDeviceStruct* o, uint8_t node, uint16_t hi, uint32_t lo, uint32_t* value) {
    if (!o) {
        g_OhciCurrentErr = 15001;
        return 0;
    }
    *value = 0xFFFFFFFFu;
    int result = 0;
    DmaNode *resp = nullptr, *req = nullptr;
    uint32_t* rd = nullptr;
    uint32_t* td = nullptr;
    uint32_t label = 0;
    // If the first allocation fails the second is not tried and req stays null, which is why the
    // clean-up tests each node separately.
    if (!DmaAllocDmaNode(16, 400, &resp, o->rxPool) || !DmaAllocDmaNode(32, 0, &req, o->txPool)) {
        XeloPrint("ERROR: Unable to allocate DMA node or descriptor or data\n");
        XELO_ERR("ReadQuadlet: (card # %d) Unable to allocate DMA node or descriptor or data", o->cardNumber);
        g_OhciCurrentErr = 15001;
        goto done;
    }
    rd = static_cast<uint32_t*>(resp->descr->virtAddr);
    // One input descriptor with room for 20 bytes: the 16 bytes of a quadlet read response plus
    // the 4-byte trailer the controller appends. A single answer fills it, and as the branch
    // address below is 0 the context then goes inactive. That drop of the active bit is what the
    // later polling takes as the arrival.
    rd[0] = (2u << 28) | (1u << 27) | (3u << 18) | 20;
    rd[1] = resp->data->physAddr;
    rd[2] = 0;
    rd[3] = 20;
    // CommandPtr may only be written while the context is stopped, so both contexts are stopped
    // before they get their new programs.
    if (!StopTwice(o, OHCI_REG_ARRESP_CTXCLEAR, OHCI_REG_ARRESP_CTXSET)) {
        XeloPrint("ERROR: Receive DMA is not ready\n");
        XELO_ERR("ReadQuadlet: (card # %d) Receive DMA is not ready", o->cardNumber);
        g_OhciCurrentErr = 15003;
        goto done;
    }
    // The low four bits of CommandPtr count the 16-byte blocks of the first descriptor: 1 here, 2
    // for the request, whose packet header sits in the descriptor itself.
    OhciWrite(o, OHCI_REG_ARRESP_CMDPTR, resp->descr->physAddr | 1);
    // Reception starts before the request is sent, so that even a very quick answer finds a
    // buffer.
    OhciWrite(o, OHCI_REG_ARRESP_CTXSET, OHCI_CTX_RUN);
    td = static_cast<uint32_t*>(req->descr->virtAddr);
    // An immediate output descriptor: the 12 bytes to send are the three header quadlets td[4] to
    // td[6], not a separate buffer.
    td[0] = (1u << 28) | (2u << 24) | (3u << 20) | (3u << 18) | 12;
    label = GetNextTLabel();
    // Transaction code 4 is a quadlet read request. The label is what ties the answer to this
    // request; the answer's label is read as 6 bits, so a match needs a label from 0 to 63.
    td[4] = (label << 10) | (1u << 8) | (4u << 4);
    // 0xFFC0 is the local bus (1023) in the upper ten bits of the destination. Node 2 gives
    // 0xFFC2, and with hi = 0xFFFF the quadlet is 0xFFC2FFFF.
    td[5] = ((0xFFC0u | node) << 16) | hi;
    td[6] = lo;
    // The transmit context is about to be stopped and given a new program, so no later send may
    // chain onto the descriptor posted before.
    o->lastPosted = nullptr;
    if (!StopTwice(o, OHCI_REG_ATREQ_CTXCLEAR, OHCI_REG_ATREQ_CTXSET)) {
        XeloPrint("ERROR: Transmit DMA is not ready\n");
        XELO_ERR("ReadQuadlet: (card # %d) Transmit DMA is not ready", o->cardNumber);
        g_OhciCurrentErr = 15003;
        goto done;
    }
    OhciWrite(o, OHCI_REG_ATREQ_CMDPTR, req->descr->physAddr | 2);
    if (!(OhciRead(o, OHCI_REG_ARRESP_CTXSET) & OHCI_CTX_ACTIVE)) {
        XELO_ERR("ReadQuadlet: (card # %d)  response receive DMA context was done before request was sent!", o->cardNumber);
        OhciWrite(o, OHCI_REG_ARRESP_CMDPTR, resp->descr->physAddr | 1);
        OhciWrite(o, OHCI_REG_ARRESP_CTXSET, OHCI_CTX_RUN);
    }
    OhciWrite(o, OHCI_REG_ATREQ_CTXSET, OHCI_CTX_RUN);
    {
        uint32_t ctl = OhciRead(o, OHCI_REG_ATREQ_CTXSET);
        if (ctl & OHCI_CTX_DEAD) {
            XELO_INFO(2, "ReadQuadlet (card # %d)  dead sending QUADLET_READ_REQUEST, status 0x%x", o->cardNumber, ctl);
            g_OhciCurrentErr = 15003;
            goto done;
        }
        if (!(ctl & OHCI_CTX_RUN)) {
            XELO_INFO(2, "ReadQuadlet (card # %d)  not run sending QUADLET_READ_REQUEST, status 0x%x", o->cardNumber, ctl);
            g_OhciCurrentErr = 15003;
            goto done;
        }
        int loops = 0;
        while (loops < 2000 && !(td[3] & OHCI_DESC_STATUS_ACTIVE)) loops++;
        // The upper half of td[3] is the transfer status, and its low five bits are the event
        // code: 0x8412 & 0x1F = 0x12, pending. Both complete and pending let the read go on
        // quietly; another code is only logged, and the bounded wait for an answer still follows.
        uint32_t ack = (td[3] >> 16) & 0x1F;
        if (ack != OHCI_ACK_COMPLETE && ack != OHCI_ACK_PENDING)
            XELO_INFO(2, "ReadQuadlet (card # %d)  error sending QUADLET_READ_REQUEST to FW id %d, status 0x%x", o->cardNumber,
                      node, td[3] >> 16);
        if (o->verboseInit) {
            const uint32_t curr = OhciRead(o, OHCI_REG_ATREQ_CTXSET);
            XELO_INFO(1, "ReadQuadlet (card # %d)  sent QUADLET_READ_REQUEST to FW id %d, %d loops", o->cardNumber, node, loops);
            const uint32_t w[4] = {ctl, curr, td[3] >> 16, OhciRead(o, OHCI_REG_ATREQ_CTXSET)};
            OhciPrintCtxLines(1, TAG_FILE, w, OHCI_CTX_LINE_ORIG);
        }
        int tests = 0;
        while (tests < 4000 && (OhciRead(o, OHCI_REG_ARRESP_CTXSET) & OHCI_CTX_ACTIVE)) tests++;
        // The loop ends either on an answer or on its limit of 4000 reads, so the state is read
        // once more to tell the two apart.
        if (OhciRead(o, OHCI_REG_ARRESP_CTXSET) & OHCI_CTX_ACTIVE) {
            if (o->verboseInit)
                XELO_INFO(1, "ReadQuadlet (card #%d): NO response from FW id %d after %d tests", o->cardNumber, node, tests);
            g_OhciCurrentErr = 15002;
            goto done;
        }
        if (o->verboseInit)
            XELO_INFO(1, "ReadQuadlet (card #%d): response from FW id %d after %d tests", o->cardNumber, node, tests);
        uint32_t ev = OhciRead(o, OHCI_REG_ARRESP_CTXSET) & OHCI_CTX_EVENT;
        const uint32_t* r = static_cast<const uint32_t*>(resp->data->virtAddr);
        // Fields of the response header: label in bits 10 to 15 and transaction code in bits 4 to
        // 7 of the first quadlet, sender and response code in the second. Only the node part of
        // the sender, its low six bits, is kept, to compare with node.
        const uint32_t tcode = (r[0] >> 4) & 0xF, rlabel = (r[0] >> 10) & 0x3F, source = (r[1] >> 16) & 0x3F,
                       rcode = (r[1] >> 12) & 0xF;
        if (ev == OHCI_ACK_COMPLETE && (tcode != 6 || rlabel != label || source != node || rcode != 0)) {
            // an answer to another request (a late one, another node's) or an error response: no value
            XELO_INFO(1,
                      "ReadQuadlet (card #%d): the response from FW id %d is not this read's value (tCode %d, tLabel %d, "
                      "source %d, rCode %d)",
                      o->cardNumber, node, int(tcode), int(rlabel), int(source), int(rcode));
            g_OhciCurrentErr = 15002;
        } else if (ev == OHCI_ACK_COMPLETE) {
            // The first three quadlets are the header; the fourth is the data.
            memcpy(value, r + 3, 4);
            g_OhciCurrentErr = 3;
            result = 1;
        } else {
            XELO_INFO(1, "ReadQuadlet (card #%d): event_code 0x%x while waiting for answer from FW id %d", o->cardNumber, ev,
                      node);
            g_OhciCurrentErr = 15002;
        }
    }
// Successful and failed reads both leave through here. The contexts are told to stop before the
// nodes go back to the pools, because a running context reads its descriptors and writes its
// buffer.
done: {
    // The error code is kept aside and put back at the end, so that calls made during clean-up
    // cannot replace the reason the read failed.
    int32_t err = g_OhciCurrentErr;
    OhciWrite(o, OHCI_REG_ARRESP_CTXCLEAR, OHCI_CTX_RUN);
    OhciWrite(o, OHCI_REG_ATREQ_CTXCLEAR, OHCI_CTX_RUN);
    o->lastPosted = nullptr;
    if (!Stop(o, OHCI_REG_ARRESP_CTXCLEAR, OHCI_REG_ARRESP_CTXSET, 99)) {
        uint32_t c = OhciRead(o, OHCI_REG_ARRESP_CTXSET);
        XELO_INFO(1, "ReadQuadlet: (card #%d) couldn't stop resp recv dma ctx (run %d, active %d, dead %d)", o->cardNumber,
                  !!(c & OHCI_CTX_RUN), !!(c & OHCI_CTX_ACTIVE), !!(c & OHCI_CTX_DEAD));
    }
    if (!Stop(o, OHCI_REG_ATREQ_CTXCLEAR, OHCI_REG_ATREQ_CTXSET, 99)) {
        uint32_t c = OhciRead(o, OHCI_REG_ATREQ_CTXSET);
        XELO_INFO(1, "ReadQuadlet: (card #%d) couldn't stop req tx dma ctx (run %d, active %d, dead %d)", o->cardNumber,
                  !!(c & OHCI_CTX_RUN), !!(c & OHCI_CTX_ACTIVE), !!(c & OHCI_CTX_DEAD));
    }
    if (resp) {
        // Two separate releases: DmaFreeDmaNode gives the blocks back to the pool, free releases
        // the node record that pointed to them. The pool must be the one the node came from,
        // rxPool for the answer and txPool for the request.
        DmaFreeDmaNode(resp, o->rxPool);
        free(resp);
    }
    if (req) {
        DmaFreeDmaNode(req, o->txPool);
        free(req);
    }
    g_OhciCurrentErr = err;
}
    return result;
}

// Returns 1 once the reset is handled, and 0 for a null card or when a check failed and RetryStep
// was called. The order matters: the self-ID data is checked first, the local card is entered
// next, and only then are other nodes read. A node that cannot be identified is skipped and does
// not fail the reset.
int OhciHandleBusReset(OhciDeviceStruct* o) {
    if (!o) {
        g_OhciCurrentErr = 402;
        XELO_ERR("OhciHandleBusReset: invalid OHCI handle (%d)", 0);
        XELO_ERR("OhciHandleBusReset return not Ohci_OK (%d)", 402);
        return 0;
    }
    // Node numbers are valid only until the next reset, so every entry is marked absent (62) and
    // the map emptied. The GUIDs stay, so a card that comes back under another number gets its old
    // entry again.
    for (auto& e : o->remote) e.fwNodeId = 62;
    memset(o->nodeMap, 0, sizeof o->nodeMap);
    o->contender = 0;
    uint32_t nid = OhciRead(o, OHCI_REG_NODEID);
    if (!(nid & OHCI_NODEID_VALID)) {
        XELO_INFO(1, "OhciHandleBusReset: (card #%d) NodeID register says ID is not valid, retrying", o->cardNumber);
        g_OhciCurrentErr = 401;
        return RetryStep(o);
    }
    OhciSetOptValues(o);
    if (!(nid & OHCI_NODEID_CPS)) XELO_WARN("OhciHandleBusReset: (card # %d)   Cable Power Status not OK", o->cardNumber);
    // The low six bits are the node number and the next ten the bus number: 0xFFC2 gives node 2 on
    // bus 1023.
    o->localFwNodeId = uint8_t(nid & 0x3F);
    o->localBusNumber = (nid >> 6) & 0x3FF;
    o->root = (nid & OHCI_NODEID_ROOT) ? 1 : 0;
    uint32_t sc = OhciRead(o, OHCI_REG_SELFIDCOUNT);
    // Stored before the packets are checked, so the probe functions see a new generation even when
    // this pass ends in a retry.
    o->busResetGeneration = uint8_t((sc >> 16) & 0xFF);
    uint32_t size = (sc >> 2) & 0x1FF;
    const uint32_t* buf = static_cast<const uint32_t*>(o->poolBuf[2].vaddr);
    // The buffer holds one header quadlet and then two per packet, the packet and its inverse. A
    // size of 7 quadlets means (7 - 1) / 2 = 3 packets.
    uint32_t n = size > 0 ? (size - 1) / 2 : 0;
    if (n > (4096 / 4 - 1) / 2) n = (4096 / 4 - 1) / 2;
    if (o->verboseInit)
        XELO_INFO(1, "OhciHandleBusReset: (card # %d) SelfID generation %d,  size: %d quadlets, %d SelfIDs", o->cardNumber,
                  int((buf[0] >> 16) & 0xFF), int(size), int(n));
    o->nodeCount = 0;
    o->linkActiveCount = 0;
    uint8_t active[64];
    int lastP0 = -1;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t q = buf[1 + 2 * i], q2 = buf[2 + 2 * i];
        if (o->verboseInit) {
            XELO_INFO(1, "OhciHandleBusReset: (card # %d) SelfID[%d] = 0x%x", o->cardNumber, int(i), q);
            DumpSelfId(o, int(i), q);
        }
        // A damaged packet is dropped, not retried at once. If it was a node's packet 0 and
        // another node follows, the sequence check below finds the gap and starts the retry.
        if (q2 != ~q) {
            XELO_INFO(1, "OhciHandleBusReset: (card # %d) self ID error (inverse check incorrect), ignoring element",
                      o->cardNumber);
            continue;
        }
        // Bit 23 marks an extended packet, which only carries more ports of a node already
        // counted.
        if (q & (1u << 23)) continue;
        uint32_t phy = (q >> 24) & 0x3F;
        // Nodes report in ascending order from 0, so the count so far is the number expected next.
        // Numbers 0, 1, 3 fail at the third, where 2 was expected.
        if (phy != o->nodeCount) {
            XELO_INFO(3, "OhciHandleBusReset: (card # %d) self ID error (failed monotony check, expecting %d got %d)",
                      o->cardNumber, o->nodeCount, int(phy));
            g_OhciCurrentErr = 401;
            return RetryStep(o);
        }
        o->nodeCount++;
        lastP0 = int(i);
        // Bit 22 says the node's link layer is active. A node without it still counts in
        // nodeCount, but could not answer a read, so it is left out of the list queried below.
        if (q & (1u << 22)) {
            if (o->linkActiveCount < 64) active[o->linkActiveCount++] = uint8_t(phy);
            if ((nid & 0x3F) != 63 && (q & (1u << 11)) && phy == o->localFwNodeId) o->contender = 1;
        } else {
            XELO_INFO(2, "OhciHandleBusReset: (card # %d) ignoring card with FW ID %d because its Link is not active",
                      o->cardNumber, int(phy));
        }
    }
    if (lastP0 < 0) {
        XELO_PRINT_AT(3, XELO_PREFIX_WARNING, "OhciHandleBusReset: (card # %d) self ID error (invalid number of self ID packets)",
                      o->cardNumber);
        g_OhciCurrentErr = 400;
        return RetryStep(o);
    }
    {
        // The last node to report has the highest number and must be the root. A port value of 2
        // means connected to a parent, which the root cannot have, so finding one shows that later
        // self-IDs are missing. For example, 0x80 in the low byte is p0 = 2.
        uint32_t q = buf[1 + 2 * lastP0];
        bool bad = ((q >> 6) & 3) == 2 || ((q >> 4) & 3) == 2 || ((q >> 2) & 3) == 2;
        // Bit 0 says another packet of the same node follows. Each extended packet holds eight
        // two-bit ports, at bits 16 down to 2.
        for (uint32_t i = uint32_t(lastP0) + 1; (q & 1) && i < n; i++) {
            q = buf[1 + 2 * i];
            for (int s = 16; s >= 2; s -= 2) bad = bad || ((q >> s) & 3) == 2;
        }
        if (bad) {
            XELO_PRINT_AT(3, XELO_PREFIX_WARNING, "OhciHandleBusReset: (card # %d) self ID error (failed root check)",
                          o->cardNumber);
            g_OhciCurrentErr = 400;
            return RetryStep(o);
        }
    }
    // The register and the buffer header each carry a generation. When they differ, the buffer
    // belongs to another reset than the count read above, and the nodes parsed from it cannot be
    // relied on.
    if ((sc & OHCI_SELFIDCOUNT_ERROR) || ((sc >> 16) & 0xFF) != ((buf[0] >> 16) & 0xFF)) {
        XELO_PRINT_AT(3, XELO_PREFIX_WARNING, "OhciHandleBusReset: (card # %d) self ID error (error set or inconsistent generation)",
                      o->cardNumber);
        g_OhciCurrentErr = 400;
        return RetryStep(o);
    }
    OhciGuid local = {o->guidHi, o->guidLo};
    int li = Ve1394FindRemCard(o, &local);
    // Entry 0 is reserved for the local card. The search gives 0 when the table is still empty or
    // already holds this card there; another index means that entry 0 is taken by a different
    // GUID.
    if (li != 0) {
        XELO_PRINT_AT(3, XELO_PREFIX_WARNING, "OhciHandleBusReset: (card # %d)  invalid index (%d) for local card", o->cardNumber,
                      li);
        g_OhciCurrentErr = 400;
        return RetryStep(o);
    }
    o->remote[0].guidHi = o->guidHi;
    o->remote[0].guidLo = o->guidLo;
    o->remote[0].fwNodeId = o->localFwNodeId;
    o->nodeMap[o->localFwNodeId & 0x3F] = &o->remote[0];
    XELO_INFO(2, "OhciHandleBusReset: (card # %d) local FW ID %d, GUID 0x%08x%08x", o->cardNumber, o->localFwNodeId,
              o->guidHi, o->guidLo);
    for (int k = 0; k < o->linkActiveCount; k++) {
        uint8_t id = active[k];
        if (id == o->localFwNodeId) continue;
        uint32_t v = 0;
        bool ok = false;
        // Up to 20 reads, since a node may not answer right after a reset. The error tested below
        // is that of the last attempt.
        for (int t = 0; t < 20 && !ok; t++) ok = ReadQuadlet(o, id, 0xFFFF, 0xF0000404u, &v);
        if (!ok) {
            if (g_OhciCurrentErr == 15002)
                XELO_PRINT_AT(2, XELO_PREFIX_WARNING,
                              "OhciHandleBusReset: (card # %d) could not read CONFIG_ROM_SIGNATURE_ADDRESS from FW id %d "
                              "(probably: remote card is not initialized)",
                              o->cardNumber, id);
            else
                XELO_PRINT_AT(2, XELO_PREFIX_WARNING,
                              "OhciHandleBusReset: (card # %d) could not read CONFIG_ROM_SIGNATURE_ADDRESS from FW id %d",
                              o->cardNumber, id);
            continue;
        }
        // The bus name in the configuration ROM, the characters 1394. They arrive as bytes 0x31
        // 0x33 0x39 0x34, which a little-endian load turns into 0x34393331.
        if (v != 0x34393331u) {
            XELO_PRINT_AT(3, XELO_PREFIX_WARNING,
                          "OhciHandleBusReset: (card # %d) FW id %d, IEEE1394 id not found (expecting 0x%x, got 0x%x)",
                          o->cardNumber, id, 0x34393331u, v);
            continue;
        }
        uint32_t ghi = 0, glo = 0;
        ok = false;
        for (int t = 0; t < 10 && !ok; t++) ok = ReadQuadlet(o, id, 0xFFFF, 0xF000040Cu, &ghi);
        if (!ok) {
            XELO_PRINT_AT(3, XELO_PREFIX_WARNING,
                          "OhciHandleBusReset: (card # %d) could not read CONFIG_ROM_NODE_UNIQUE_ID_HI_ADDR from FW id %d",
                          o->cardNumber, id);
            continue;
        }
        ok = false;
        for (int t = 0; t < 10 && !ok; t++) ok = ReadQuadlet(o, id, 0xFFFF, 0xF0000410u, &glo);
        if (!ok) {
            XELO_PRINT_AT(3, XELO_PREFIX_WARNING,
                          "OhciHandleBusReset: (card # %d) could not read CONFIG_ROM_NODE_UNIQUE_ID_LO_ADDR from FW id %d",
                          o->cardNumber, id);
            continue;
        }
        // The ROM is big-endian and ReadQuadlet does not swap: bytes 00 11 22 33 load as
        // 0x33221100 and become 0x00112233.
        OhciGuid g = {__builtin_bswap32(ghi), __builtin_bswap32(glo)};
        if ((g.hi == 0 && g.lo == 0) || (g.hi == o->guidHi && g.lo == o->guidLo)) {
            // 0 marks a free entry and entry 0 is the local card's: neither may describe another node
            XELO_PRINT_AT(3, XELO_PREFIX_WARNING,
                          "OhciHandleBusReset: (card # %d) FW id %d answers GUID 0x%08x%08x, %s; the node is left out",
                          o->cardNumber, id, g.hi, g.lo, (g.hi == 0 && g.lo == 0) ? "no card's" : "the local card's");
            continue;
        }
        XELO_INFO(2, "OhciHandleBusReset: (card # %d) connected to FW id %d, GUID 0x%08x%08x", o->cardNumber, id, g.hi, g.lo);
        // Gives the entry the GUID had before the reset, or a free one for a new card; filling in
        // all three fields below suits both cases.
        int e = Ve1394FindRemCard(o, &g);
        if (e < 0) continue;  // a full table: the node is left out, entry 63 kept
        o->remote[e].guidHi = g.hi;
        o->remote[e].guidLo = g.lo;
        o->remote[e].fwNodeId = id;
        o->nodeMap[id & 0x3F] = &o->remote[e];
    }
    // Reached only when every check passed, so the retry limit applies to failures in a row.
    o->busResetRetries = 0;
    if (o->verboseInit) VeOhciDisplayRegister(o);
    // Overwrites any error left by reads of nodes that were skipped.
    g_OhciCurrentErr = 3;
    return 1;
}

// Waits for a reset to be handled after the call began, then for the bus to settle. Returns 0 when
// done, 4 on abort, 5 when the card cannot be polled, 11 on timeout and 22 for a null card. With
// timeoutMs 0 it polls once and also returns 0 if nothing has happened yet, so such a caller must
// look at probed.
int OhciProbeConnectedCards(OhciDeviceStruct* o, int32_t timeoutMs, OhciAbortTest abort) {
    if (!o) return 22;
    uint8_t gen = o->busResetGeneration;
    uint64_t start = PlatRealtimeNs() / 1000000000ull;
    OhciSearchArg a = {o, -1};
    for (;;) {
        if (abort && abort()) return 4;
        if (OhciSearchPacket(&a) < 0) {
            XELO_ERR("Cannot communicate with OHCI card # %d.", o->cardNumber);
            return 5;
        }
        if (o->busResetGeneration != gen) break;
        if (timeoutMs == 0) return 0;
        if (abort && abort()) return 4;
        // Time is compared in whole seconds, so a timeout of 2500 ms counts as 2.
        if (PlatRealtimeNs() / 1000000000ull - start >= uint64_t(timeoutMs / 1000)) {
            XELO_ERR("Cannot communicate with OHCI card # %d.", o->cardNumber);
            return 11;
        }
        PlatSleepMs(1);
    }
    // One reset often brings on another, so polling goes on until a whole poll leaves the
    // generation unchanged.
    for (;;) {
        gen = o->busResetGeneration;
        if (abort && abort()) return 4;
        if (OhciSearchPacket(&a) < 0) {
            XELO_ERR("Cannot communicate with OHCI card # %d.", o->cardNumber);
            return 5;
        }
        if (o->busResetGeneration == gen) break;
    }
    // Events the interrupt handler has already put in the ring are worked off before the card is
    // declared probed.
    while (o->ringReadIndex != o->isr->writeIndex) {
        if (OhciSearchPacket(&a) < 0) {
            XELO_ERR("Cannot communicate with OHCI card # %d.", o->cardNumber);
            return 5;
        }
    }
    o->probed = 1;
    return 0;
}

// Polls the cards in turn, one poll each per round, so that a silent card does not hold up the
// others. Returns 0 when every card that counts is probed, 2 when there is none, 11 on timeout, or
// the first non-zero result of a card.
int OhciProbeAllConnectedCards(uint32_t mask, int32_t timeoutMs, OhciAbortTest abort) {
    uint64_t start = PlatRealtimeNs() / 1000000000ull;
    for (;;) {
        if (abort && abort()) return 4;
        bool any = false, all = true;
        for (auto* c : OhciCardDevice) {
            if (!c || c->clients <= 0) continue;
            // Reserved cards neither delay the result nor count as present: if all open cards are
            // reserved, the function returns 2.
            if (OhciIsReserved(c, mask)) {
                XELO_INFO(1, "OhciProbeAllConnectedCards: card %d reserved for client 0x%x", c->cardNumber, c->reservation);
                continue;
            }
            any = true;
            int r = OhciProbeConnectedCards(c, 0, abort);
            if (r != 0) return r;
            // The flag stays set between rounds, so a card probed in an earlier round or call
            // needs no new reset.
            if (!c->probed) all = false;
        }
        if (!any) return 2;
        if (all) return 0;
        if (abort && abort()) return 4;
        // A timeout of 0 or less means no limit here, unlike in OhciProbeConnectedCards, where 0
        // means a single poll.
        if (timeoutMs > 0 && PlatRealtimeNs() / 1000000000ull - start >= uint64_t(timeoutMs / 1000)) {
            XELO_ERR("Cannot communicate with all OHCI cards.");
            return 11;
        }
        PlatSleepMs(1);
    }
}

// Considers only cards with at least one client. Gives 0 with the card, or 2 with out left
// unchanged.
int OhciFindLocalCardByGuid(const OhciGuid* g, OhciDeviceStruct** out) {
    for (auto* c : OhciCardDevice)
        if (c && c->clients > 0 && c->guidHi == g->hi && c->guidLo == g->lo) {
            *out = c;
            return 0;
        }
    return 2;
}

// Finds the first open card, in card order, whose remote table holds the GUID. Entry 0 of each
// table is the card itself, so a local card's own GUID matches too.
int OhciFindLocalConnectedToGuid(const OhciGuid* g, OhciDeviceStruct** out) {
    for (auto* c : OhciCardDevice) {
        if (!c || c->clients <= 0) continue;
        for (int i = 0; i < c->nodeCount && i < OHCI_REMOTE_CARDS; i++)
            if (c->remote[i].guidHi == g->hi && c->remote[i].guidLo == g->lo) {
                *out = c;
                return 0;
            }
    }
    return 2;
}

// A single poll without waiting (wait is -1), so pending events are served while the caller has
// nothing else to do. Any result that is not negative counts as success.
int OhciHandleIdle(OhciDeviceStruct* o) {
    OhciSearchArg a = {o, -1};
    return OhciSearchPacket(&a) < 0 ? 5 : 0;
}
