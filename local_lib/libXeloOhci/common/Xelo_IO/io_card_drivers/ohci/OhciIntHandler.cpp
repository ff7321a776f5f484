// The card's interrupt handler and event ring, the event engine
// (OhciSearchPacket) that waits, drains the ring, hands bus resets on and
// parses the request receive buffers into the senders' receive requests, the
// receive requests themselves, and the block read responder.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Ohci.h"
#include "OhciRegs.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "plat/clock.h"
#include "plat/mem.h"

#define TAG_FILE "OhciIntHandler"

// One value for the handlers of all cards: nonzero, it is the second count a handler writes back
// into the cycle timer at each OHCI_INT_CYCLE64SECONDS; 0 leaves the timer alone. OhciSearchPacket
// sets it to 64 minus the period. With a period of 10 the count restarts at 54 and reaches 64,
// where the event comes, ten seconds later.
int32_t tmpSyncPeriod = 0;

namespace {

// Guards the waiting and pending flags between the handler and the engine's thread. With one CPU
// no lock is taken, since a handler spinning there would keep the holder from running. Lock and
// Unlock test the same two globals, which must therefore not change between a pair of calls.
void Lock(OhciIsrInfo* isr) {
    if (XeloNumCpus > 1 && XeloLocalQzrMode != 1)
        while (std::atomic_ref<int32_t>(isr->lock).exchange(1, std::memory_order_acquire) != 0) {
        }
}
void Unlock(OhciIsrInfo* isr) {
    if (XeloNumCpus > 1 && XeloLocalQzrMode != 1) std::atomic_ref<int32_t>(isr->lock).store(0, std::memory_order_release);
}

uint32_t* SeenWrite(OhciIsrInfo* isr) { return &isr->writeIndex; }

// Queues an event word. More than a ring's worth undrained: the words are
// ORed into the newest one, so no event is lost.
void RingPut(OhciDeviceStruct* o, uint32_t ev) {
    // Only the write index is moved here; the read index belongs to the draining side in
    // OhciSearchPacket. One slot stays empty, so equal indices mean an empty ring.
    OhciIsrInfo* isr = o->isr;
    uint32_t w = std::atomic_ref<uint32_t>(*SeenWrite(isr)).load(std::memory_order_relaxed);
    uint32_t next = w + 1 >= OHCI_RING_WORDS ? 0 : w + 1;
    // Advancing would make the indices equal and the full ring look empty, so the word is merged
    // into the slot before w, and w - 1 wraps to the last slot when w is 0.
    if (next == o->ringReadIndex) {
        uint32_t prev = w == 0 ? OHCI_RING_WORDS - 1 : w - 1;
        std::atomic_ref<uint32_t>(isr->ring[prev]).fetch_or(ev, std::memory_order_release);
        return;
    }
    // The word is stored before the index is published with release order. The drain loads the
    // index with acquire order, so it sees the word in every slot the index covers.
    std::atomic_ref<uint32_t>(isr->ring[w]).store(ev, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(*SeenWrite(isr)).store(next, std::memory_order_release);
}

// The card record of an interrupt block: its own card, open while its
// handler is attached (no other card's record is read: it may be going).
OhciDeviceStruct* CardOf(OhciIsrInfo* isr) {
    // Matching is by the address of the block itself. The acquire load keeps the read of
    // OhciCardDevice[i] behind it. A null result makes the handler leave the ring alone, while its
    // flags and wake-up still work.
    for (int i = 0; i < OHCI_MAX_CARDS; i++)
        if (std::atomic_ref<OhciIsrInfo*>(OhciCardIsr[i]).load(std::memory_order_acquire) == isr)
            return OhciCardDevice[i];
    return nullptr;
}

}  // namespace

// Runs in interrupt context with the card's OhciIsrInfo as its area. It acknowledges the events,
// queues them for the engine, and returns the block's event when a thread waits; otherwise it
// leaves the pending flag, so that the next wait does not sleep. A null return wakes nobody.
const nto_sigevent* Ohci_irq_handler(void* area, int) {
    OhciIsrInfo* isr = static_cast<OhciIsrInfo*>(area);
    // Reading the clear register yields the events that are also enabled in the interrupt mask and
    // clears nothing. Zero means that this card did not raise the interrupt, as can happen on a
    // shared line.
    uint32_t events = VeRead32(isr->regs + OHCI_REG_INTEVENTCLEAR);
    if (events == 0) return nullptr;
    if (events & OHCI_INT_CYCLE64SECONDS) {
        uint64_t now = ClockCycles();
        uint32_t* st = simIcon.current.stamps;
        uint64_t last = uint64_t(st[SIMICON_CYCLE_MARK_STAMP_LO]) | uint64_t(st[SIMICON_CYCLE_MARK_STAMP_HI]) << 32;
        // Cycles divided by MHz give microseconds; an unset speed counts as 1 to avoid dividing by
        // zero. At 1000 MHz, 600000 cycles are 600 us and take a new stamp, while 400000 are 400
        // us and leave the earlier one. Events close together, from several cards for example,
        // thus share one mark.
        uint32_t mhz = cpuSpeedMhz ? cpuSpeedMhz : 1;
        if (uint32_t(now - last) / mhz > 500) {
            st[SIMICON_CYCLE_MARK_STAMP_LO] = uint32_t(now);
            st[SIMICON_CYCLE_MARK_STAMP_HI] = uint32_t(now >> 32);
        }
        st[SIMICON_CYCLE_MARK_WORD] = 10;
        if (tmpSyncPeriod) {
            uint32_t t = VeRead32(isr->regs + OHCI_REG_ISOCYCLETIMER);
            // Only the top seven bits, the seconds, are replaced. The low 25 bits, cycle count and
            // offset, are kept so that the bus cycle goes on without a jump.
            VeWrite32(isr->regs + OHCI_REG_ISOCYCLETIMER, (t & 0x01FFFFFFu) | (uint32_t(tmpSyncPeriod) << 25));
        }
        // With no other event there is nothing for the engine to do, so the event is acknowledged
        // and neither the ring nor the waiting thread is touched.
        if ((events & ~OHCI_INT_CYCLE64SECONDS) == 0) {
            VeWrite32(isr->regs + OHCI_REG_INTEVENTCLEAR, events);
            return nullptr;
        }
    }
    // The events are acknowledged before the ring shows them: once the engine
    // has taken one it may cause the next of the same kind (the next send's
    // completion), which an acknowledgement written after that would erase.
    VeWrite32(isr->regs + OHCI_REG_INTEVENTCLEAR, events & ~OHCI_INT_BUSRESET);
    // The bus reset bit was left out of the acknowledgement above and stays set, so it is masked
    // here; otherwise it would raise the interrupt again and again until the self-IDs are
    // complete.
    if (events & OHCI_INT_BUSRESET) VeWrite32(isr->regs + OHCI_REG_INTMASKCLEAR, OHCI_INT_BUSRESET);
    // With the self-IDs in, the bus reset bit is cleared first and unmasked second. The other way
    // round, the old bit would interrupt once more.
    if (events & OHCI_INT_SELFIDCOMPLETE) {
        VeWrite32(isr->regs + OHCI_REG_INTEVENTCLEAR, OHCI_INT_BUSRESET);
        VeWrite32(isr->regs + OHCI_REG_INTMASKSET, OHCI_INT_BUSRESET);
    }
    // The word goes into the ring before the flags are looked at, so a thread woken below already
    // finds it there.
    if (OhciDeviceStruct* o = CardOf(isr)) RingPut(o, events);
    Lock(isr);
    // The handler takes the waiting flag down as it wakes the thread, so one wait gets one event.
    // After a timeout the engine looks at the same flag to tell whether an interrupt came at the
    // last moment.
    if (std::atomic_ref<int32_t>(isr->waiting).load()) {
        std::atomic_ref<int32_t>(isr->waiting).store(0);
        Unlock(isr);
        return &isr->event;
    }
    std::atomic_ref<int32_t>(isr->pending).store(1);
    Unlock(isr);
    return nullptr;
}

// Returns 0, or 19 without a usable block or when the attach fails. The isr block and its shared
// memory must exist already.
int OhciInitHandler(OhciDeviceStruct* o) {
    if (!o || !o->isr) {
        XELO_ERR("OhciHandler: Invalid handle");
        return 19;
    }
    OhciIsrInfo* isr = o->isr;
    // Indices, lock and flags are all set before the attach, because the handler may run as soon
    // as it is attached.
    isr->writeIndex = 0;
    o->ringReadIndex = 0;
    isr->lock = 0;
    // the block comes from the heap as it was left: no event pending, no thread waiting
    isr->pending = 0;
    isr->waiting = 0;
    ve_nto_media_init(&isr->event);
    // The handler gets the block by its kernel address, and that is the pointer CardOf compares.
    // OhciCardIsr must hold this same address, or the events never reach the ring. The flag has
    // the kernel keep track of this handler's masking, so that a detach leaves the line's mask
    // count right.
    isr->intId = InterruptAttach(isr->pci.irq, Ohci_irq_handler, o->isrShmem.kernAddr, 2072, NTO_INTR_FLAGS_TRK_MSK);
    if (isr->intId < 0) {
        XELO_ERR("OhciHandler : Unable to attach interrupt %d.", isr->pci.irq);
        return 19;
    }
    o->handlerAttached = 1;
    XELO_INFO(2, "OhciInitHandler: attached handler to interrupt %d for card # %d (ID = %d)", isr->pci.irq, o->cardNumber,
              isr->intId);
    InterruptUnmask(isr->pci.irq, isr->intId);
    XELO_INFO(2, "OhciInitHandler done");
    return 0;
}

// Can be called again after a close: the detach is tried only while handlerAttached is set. A
// failed detach is reported, and the flag is cleared all the same.
void OhciCloseHandler(OhciDeviceStruct* o) {
    if (!o) {
        XELO_ERR("OhciCloseHandler: Invalid handle (%d)", 0);
        return;
    }
    if (o->handlerAttached && InterruptDetach(o->isr->intId) != 0)
        XELO_ERR("Ohci: Cannot Release irq handler (ID = %d), errno = %d", o->isr->intId, errno);
    o->handlerAttached = 0;
    XELO_INFO(2, "OhciCloseHandler done (card # %d).", o->cardNumber);
}

// ---- Receive parsing ------------------------------------------------------------------------
namespace {

// The controller keeps the number of bytes still free in the low half of the descriptor's last
// word. Written turns it into quadlets filled: a 4096 byte buffer with 4000 bytes free holds 96
// bytes, so 24 quadlets.
uint32_t ResCount(OhciDeviceStruct* o, uint32_t b) { return o->recvDescr[b][3] & 0xFFFF; }
uint32_t Written(OhciDeviceStruct* o, uint32_t b) { return (o->recvSize - ResCount(o, b)) / 4; }

// Tells the engine not to sleep, since there is work without a new interrupt. The start of a
// packet still being written counts too, because the parser leaves readPos in front of it.
bool DataPending(OhciDeviceStruct* o) {
    if (!o->recvData[0]) return false;
    // a passed buffer waiting for its slots: every call looks whether it can
    // be recycled (no controller event comes while the controller waits for it)
    if (o->heldBuffer) return true;
    uint32_t b = o->currentBuffer;
    if (o->readPos == 0 && ResCount(o, b) == 0) return false;
    return Written(o, b) != o->readPos;
}

// Does any slot of any request point into buffer b?
bool BufferHeld(OhciDeviceStruct* o, uint32_t b) {
    // Both parts of a packet are tested, as one that runs over the end of a buffer holds the two
    // of them. Only requests still attached to a remote entry count, so a reader must be finished
    // with its data before its request is removed or replaced.
    uint8_t* lo = o->recvData[b];
    uint8_t* hi = lo + o->recvSize;
    for (auto& r : o->remote) {
        OhciRecvRequest* q = r.recvRequest;
        if (!q) continue;
        for (int s = 0; s < 2; s++) {
            if (!q->full[s]) continue;
            if ((q->data[s] >= lo && q->data[s] < hi) || (q->data2[s] && q->data2[s] >= lo && q->data2[s] < hi)) return true;
        }
    }
    return false;
}

// Recycles buffer b: it becomes the end of the program again.
void Recycle(OhciDeviceStruct* o, uint32_t b) {
    // The order matters. Buffer b gets its full free count and an end mark (a branch with block
    // count 0) before the other descriptor is linked to it. Linked earlier, the controller could
    // run through b into the other buffer, whose packets may be unread. The wake makes it look at
    // the changed branch again.
    uint32_t other = 1 - b;
    o->recvDescr[b][3] = o->recvSize;
    o->recvDescr[b][2] = o->recvDescrPhys[other] | 0;
    o->recvDescr[other][2] = o->recvDescrPhys[b] | 1;
    OhciWrite(o, OHCI_REG_ARREQ_CTXSET, OHCI_CTX_WAKE);
}

// A quadlet of the stream at quadlet position pos of buffer b, continuing
// into the other buffer past its end; false when not written yet.
bool Quad(OhciDeviceStruct* o, uint32_t b, uint32_t pos, uint32_t* q) {
    // On false, *q is left as it was. With 1024 quadlets to a buffer, position 1026 is quadlet 2
    // of the other one.
    uint32_t words = o->recvSize / 4;
    if (pos >= words) {
        if (o->heldBuffer) return false;  // the other buffer still holds old packets
        b = 1 - b;
        pos -= words;
        if (pos >= Written(o, b)) return false;
    } else if (pos >= Written(o, b)) {
        return false;
    }
    memcpy(q, o->recvData[b] + 4 * pos, 4);
    return true;
}

// Quadlets of the stream written from buffer b, position pos on.
uint32_t Avail(OhciDeviceStruct* o, uint32_t b, uint32_t pos) {
    uint32_t words = o->recvSize / 4;
    uint32_t w = Written(o, b);
    uint32_t n = w > pos ? w - pos : 0;
    // The other buffer counts only when this one is full, as the controller fills them in turn.
    // With 1024 quadlets to a buffer, position 1020 and 10 quadlets in the other, 4 + 10 = 14 are
    // available.
    if (w == words && !o->heldBuffer) n += Written(o, 1 - b);
    return n;
}

// Hands the packet over without copying: the slot points into the receive buffer, which stays out
// of the controller's hands until OhciSetRecvReqDone frees the slot. The second part has length 0
// unless the packet runs over the buffer's end.
void StorePacket(OhciDeviceStruct* o, OhciRecvRequest* r, uint8_t* p1, uint32_t l1, uint8_t* p2, uint32_t l2) {
    OhciRecvReqCounters* c = r->counters;
    int s = c->storeIndex;
    // An asynchronous request never holds up the sender. With its next slot still full, both slots
    // are given up and the new packet becomes the only one, in slot 0, with the read and store
    // indices set to match.
    if (r->full[s] && r->async) {
        r->data[0] = p1;
        r->length[0] = l1;
        r->data2[0] = p2;
        r->length2[0] = l2;
        r->full[0] = 1;
        r->full[1] = 0;
        r->readIndex = 0;
        c->storeIndex = 1;
        c->available = 1;
        return;
    }
    (void)o;
    // For other requests ParseReceive has checked that slot s is free. Slots are filled in turn,
    // 0, 1, 0, in the same order as OhciSetRecvReqDone frees them.
    r->data[s] = p1;
    r->length[s] = l1;
    r->data2[s] = p2;
    r->length2[s] = l2;
    r->full[s] = 1;
    c->available++;
    c->storeIndex = 1 - s;
}

// Parses what the controller wrote. 0, or -1 when the parse ran away.
int ParseReceive(OhciDeviceStruct* o) {
    // Goes packet by packet from readPos, which moves on only past packets that are finished with.
    // Returning early therefore means that the same packet is looked at again, from its header, on
    // the next call.
    if (!o->recvData[0]) return 0;
    uint32_t words = o->recvSize / 4;
    // Bounds one call: more than two buffers' worth of quadlets cannot be waiting, so a count
    // beyond that shows that the position or the descriptors no longer make sense.
    uint32_t consumed = 0;
    bool storedAny = false;
    double step = XeloStepNumber();
    for (;;) {
        uint32_t b = o->currentBuffer;
        // a buffer passed while a slot pointed into it is recycled once freed
        if (o->heldBuffer && !BufferHeld(o, uint32_t(o->heldBuffer - 1))) {
            // heldBuffer is the buffer's number plus one, so that 0 can stand for none held.
            Recycle(o, uint32_t(o->heldBuffer - 1));
            o->heldBuffer = 0;
            o->lateRecycle = 1;
        }
        // past the end of this buffer: parsing goes on in the other one; this
        // one is recycled at once, or once nothing points into it (packets of
        // other requests may lie in the other buffer meanwhile)
        if (o->readPos >= words) {
            if (o->heldBuffer) return 0;  // the other buffer is not recycled yet: nothing new in it
            // after a late recycle this buffer is recycled only once the
            // controller has moved on into the other one
            if (o->lateRecycle && Written(o, 1 - b) == 0) return 0;
            o->lateRecycle = 0;
            // The packet just stored may itself lie in this buffer, so this branch is taken
            // whenever its reader has not freed the slot yet.
            if (BufferHeld(o, b))
                o->heldBuffer = uint8_t(1 + b);
            else
                Recycle(o, b);
            o->currentBuffer = 1 - b;
            // A packet that ran over the end leaves the position inside the other buffer: with
            // 1024 quadlets, 1030 becomes 6.
            o->readPos -= words;
            continue;
        }
        uint32_t avail = Avail(o, b, o->readPos);
        if (avail == 0) return 0;
        if (consumed > 2 * words) {
            XELO_ERR("Please report this problem with the following information");
            XELO_ERR("  -> ACT resCount <%6d> <%6d> (card # %d)", int(ResCount(o, 0)), int(ResCount(o, 1)), o->cardNumber);
            XELO_ERR("  -> currentBuffNum = %d", int(o->currentBuffer));
            XELO_ERR("  -> currentBuffPos = %d", int(o->readPos));
            return -1;
        }
        uint32_t q0 = 0, q1 = 0, q2 = 0, q3 = 0;
        Quad(o, b, o->readPos, &q0);
        // The transaction code decides where the length stands, and with it where the next packet
        // begins. Every length below includes the quadlets the controller appends as a trailer.
        uint32_t tcode = (q0 >> 4) & 0xF;
        uint32_t need;  // quadlets of the whole packet
        switch (tcode) {
        case 1: case 7: case 9: case 11:
            if (avail < 4) return 0;
            Quad(o, b, o->readPos + 3, &q3);
            // Four header quadlets, the data rounded up to whole quadlets, and one trailer. A
            // length of 12 gives 4 + 3 + 1 = 8, and 13 gives 4 + 4 + 1 = 9.
            need = 4 + ((q3 >> 16) + 3) / 4 + 1;
            break;
        case 0: case 6: need = 5; break;
        case 2: case 4: case 14: need = 4; break;
        case 5: need = 5; break;
        case 10:
            if (avail < 2) return 0;
            Quad(o, b, o->readPos + 1, &q1);
            need = 1 + ((q1 >> 16) + 3) / 4 + 2;
            break;
        default:
            // unknown length: drop what is written and resume at its end
            XELO_WARN("Step %.f, Invalid tCode (%d),  card # %d", step, int(tcode), o->cardNumber);
            consumed += avail;
            // The count may reach into the other buffer; the check at the top of the loop then
            // changes buffers and carries the rest over.
            o->readPos += avail;
            continue;
        }
        // a block packet is taken only once written whole, and never longer
        // than max_rec: such a header cannot be trusted to end anywhere, so
        // what is written is dropped, and said
        if (tcode == 1 && (q3 >> 16) > o->maxRecBytes) {
            Quad(o, b, o->readPos + 1, &q1);
            XELO_WARN("Step %.f, (card # %d) block write of %u bytes from FW node ID %d is longer than max_rec (%u bytes): "
                      "%u buffered bytes dropped",
                      step, o->cardNumber, unsigned(q3 >> 16), int((q1 >> 16) & 0x3F), unsigned(o->maxRecBytes),
                      unsigned(4 * avail));
            consumed += avail;
            o->readPos += avail;
            continue;
        }
        // The packet is still being written. Nothing has been moved, so the next call starts at
        // its header again. From here on the reads of its quadlets cannot fail.
        if (avail < need) return 0;
        Quad(o, b, o->readPos + 1, &q1);
        Quad(o, b, o->readPos + 2, &q2);
        uint32_t start = o->readPos;
        if (tcode == 1) {
            uint32_t src = (q1 >> 16) & 0x3F;
            uint32_t len = q3 >> 16;
            uint32_t dataPos = start + 4;
            uint8_t *p1, *p2 = nullptr;
            uint32_t l1 = len, l2 = 0;
            // The data lies wholly in the other buffer, wholly in this one, or in both. With 1024
            // quadlets to a buffer and a packet at 1018 with 40 bytes, the data starts at 1022: 8
            // bytes fit here, and the remaining 32 start the other buffer.
            if (dataPos >= words) {
                p1 = o->recvData[1 - b] + 4 * (dataPos - words);
            } else {
                p1 = o->recvData[b] + 4 * dataPos;
                uint32_t room = 4 * (words - dataPos);
                if (len > room) {
                    l1 = room;
                    l2 = len - room;
                    p2 = o->recvData[1 - b];
                }
            }
            if (o->verboseRecv) {
                uint32_t tr = 0;
                Quad(o, b, start + need - 1, &tr);
                // The trailer is the packet's last quadlet, and its bits 21 to 23 give the speed,
                // with 2 for 400 Mbit/s. Another speed is only reported; the packet is used all
                // the same.
                if (((tr >> 21) & 7) != 2)
                    XELO_INFO(1, "OhciSearchPacket (card # %d): received speed code not 400 Mbs (%lu)", o->cardNumber,
                              (unsigned long)((tr >> 21) & 7));
            }
            uint32_t first = 0;
            memcpy(&first, p1, l1 >= 4 ? 4 : 0);
            const uint8_t cafe[4] = {0xCA, 0xFE, 0xBA, 0xBE};
            // Such a 12 byte message counts only while the step number is 0. It raises
            // localMapsDone and goes to no receive request, so it takes up no slot.
            if (len == 12 && l1 >= 4 && memcmp(p1, cafe, 4) == 0 && step == 0) {
                o->localMapsDone++;
                XELO_INFO(2, "SearchPacket: (card # %d) LOCAL_MAPS_DONE, FW NodeID %d", o->cardNumber, int(src));
            } else {
                // The node number comes from the packet, so it is checked against nodeCount before
                // it indexes the map, and the entry must carry the same number. A packet that fits
                // no entry, or whose entry has no request, is skipped, and reported only once
                // steps are running.
                OhciRemoteCard* e = src < o->nodeCount ? o->nodeMap[src] : nullptr;
                if (!e || e->fwNodeId != src) {
                    if (step > 0)
                        XELO_ERR("Step %.f, (card # %d) received from invalid FW node ID (%d)", step, o->cardNumber, int(src));
                } else if (!e->recvRequest || !e->recvRequest->counters) {
                    if (step >= 1)
                        XELO_ERR("Step %.f, (card # %d) no request posted for this packet : FW id %d", step, o->cardNumber,
                                 int(src));
                } else {
                    OhciRecvRequest* r = e->recvRequest;
                    int s = r->counters->storeIndex;
                    if (r->full[s] && !r->async) {
                        // Returning here, before readPos moves, gives the reader a chance to free
                        // a slot between two calls. If nothing was stored in this call the packet
                        // is reported and skipped instead, as waiting for the slot would hold up
                        // the packets of all the other senders.
                        if (storedAny) return 0;  // parsed again on the next call
                        if (step <= 0)
                            XELO_PRINT_AT(3, XELO_PREFIX_WARNING,
                                          "[%.f] Received more than 2 packets in the same step (card # %d, remote card GUID "
                                          "0x%08x%08x, storeIndex %d, readIndex %d)",
                                          step, o->cardNumber, e->guidHi, e->guidLo, s, r->readIndex);
                        else
                            XELO_ERR("[%.f] Received more than 2 packets in the same step (card # %d, remote card GUID "
                                     "0x%08x%08x, storeIndex %d, readIndex %d)",
                                     step, o->cardNumber, e->guidHi, e->guidLo, s, r->readIndex);
                    } else {
                        StorePacket(o, r, p1, l1, p2, l2);
                        storedAny = true;
                    }
                }
            }
        } else if (tcode == 5) {
            uint16_t srcId = uint16_t(q1 >> 16);
            uint16_t hi = uint16_t(q1 & 0xFFFF);
            uint16_t len = uint16_t(q3 >> 16);
            Quad(o, b, start + 3, &q3);
            len = uint16_t(q3 >> 16);
            XELO_INFO(2, "OhciSearchPaquet (card # %d) READ_BLOCK_REQ  from FW ID %d, address 0x%04x %08x  data len %d",
                      o->cardNumber, srcId & 0x3F, hi, q2, len);
            // The position is moved on here because the continue passes by the common advance at
            // the end of the loop. The responder's result is not looked at: a response that could
            // not be sent does not stop the parsing.
            o->readPos = start + need;
            consumed += need;
            OhciHandleBlockReadReq(o, q0, srcId, hi, q2, len);
            continue;
        } else {
            // Codes 1 and 5 are dealt with above and the unknown ones leave through the default
            // case, so the null entries are never printed. The packets named here are only logged
            // and skipped.
            static const char* kNames[16] = {"tCode_WRITE_QUADLET_REQUEST", nullptr, "tCode_WRITE_RESPONSE", nullptr,
                                             "tCode_READ_QUADLET_REQUEST", nullptr, "tCode_READ_QUADLET_RESPONSE",
                                             "tCode_READ_BLOCK_RESPONSE", nullptr, "tCode_LOCK_REQUEST",
                                             "tCode_ISOCH_DATA_BLOCK", "tCode_LOCK_RESPONSE", nullptr, nullptr,
                                             "tCode_RESERVED_14", nullptr};
            XELO_INFO(2, "Step %.f, (card # %d) %s", step, o->cardNumber, kNames[tcode]);
            if (tcode == 10)
                XELO_INFO(2, "OhciSearchPacket (card # %d)  flushing packet dataLen %d length %d", o->cardNumber,
                          int(q1 >> 16), int(4 * need));
        }
        o->readPos = start + need;
        consumed += need;
    }
}

void CountTxComplete(OhciDeviceStruct* o, uint32_t ev) {
    if (ev & OHCI_INT_REQTXCOMPLETE) o->reqTxCompleteCount++;
}

// Does the handler's part for events the engine has read itself. Both callers do so while the
// master interrupt enable is masked, which leaves the ring a single writer. Bus reset is not
// acknowledged here either; that waits for the self-IDs.
void QueuePolled(OhciDeviceStruct* o, uint32_t ev) {
    RingPut(o, ev);
    OhciWrite(o, OHCI_REG_INTEVENTCLEAR, ev & ~OHCI_INT_BUSRESET);
}

}  // namespace

// A wait of -1 only looks, a positive one is a limit in milliseconds, and 0 waits without a limit.
// Returns 0 after a timeout as well, so callers must look at their own counters or states to learn
// whether anything came. It gives -1 for an unknown handle, a failed wait or a runaway parse.
int OhciSearchPacket(OhciSearchArg* arg) {
    OhciDeviceStruct* o = arg ? arg->handle : nullptr;
    bool valid = false;
    // The handle is compared with the registered cards before anything is read through it, so one
    // that is not registered is refused without being touched.
    for (auto* c : OhciCardDevice) valid = valid || (c && c == o);
    if (!valid) {
        XELO_ERR("OhciSearchPacket: system error, invalid Ohci Handle");
        return -1;
    }
    OhciIsrInfo* isr = o->isr;
    bool pendingData = DataPending(o);
    bool polled = false;
    // Polling takes the place of the handler while interrupts are disabled. The card's master
    // enable is masked once on entry, and polling remembers that it has to be restored.
    if (XeloIntDisabled.load() != 0) {
        if (!o->polling) {
            OhciWrite(o, OHCI_REG_INTMASKCLEAR, OHCI_INT_MASTERENABLE);
            o->polling = 1;
        }
        isr->waiting = 0;
        if (!isr->pending) {
            // One look is enough if the caller does not want to wait or data is there already.
            // Otherwise the number of register reads bounds the wait, and the milliseconds in
            // arg->wait play no part.
            int reads = (arg->wait == -1 || pendingData) ? 1 : 100000;
            for (int i = 0; i < reads; i++) {
                // Reading the set register gives the raw events, whether enabled in the mask or
                // not. The master enable bit is no event and is taken out.
                uint32_t ev = OhciRead(o, OHCI_REG_INTEVENTSET) & ~OHCI_INT_MASTERENABLE;
                if (ev) {
                    QueuePolled(o, ev);
                    polled = true;
                    break;
                }
            }
        }
        isr->pending = 0;
    } else {
        bool queued = false;
        if (o->polling) {
            // leaving polling mode: every event the controller still shows is queued
            isr->waiting = 0;
            uint32_t ev = OhciRead(o, OHCI_REG_INTEVENTSET) & ~OHCI_INT_MASTERENABLE;
            if (ev) {
                QueuePolled(o, ev);
                isr->pending = 1;
                queued = true;
            }
            // Unmasked only after the remaining events are queued, because the handler may write
            // to the ring from this moment on.
            OhciWrite(o, OHCI_REG_INTMASKSET, OHCI_INT_MASTERENABLE);
            o->polling = 0;
        }
        if (!queued && !pendingData &&
            std::atomic_ref<uint32_t>(isr->writeIndex).load(std::memory_order_acquire) == o->ringReadIndex) {
            Lock(isr);
            // Testing pending and setting waiting form one step under the lock. An interrupt
            // falling between them would otherwise set pending after the test, and the thread
            // would sleep although its event had come.
            if (std::atomic_ref<int32_t>(isr->pending).load()) {
                std::atomic_ref<int32_t>(isr->pending).store(0);
                Unlock(isr);
            } else if (arg->wait == -1) {
                Unlock(isr);
            } else {
                std::atomic_ref<int32_t>(isr->waiting).store(1);
                Unlock(isr);
                int r = 0;
                if (arg->wait > 0) {
                    uint64_t ns = uint64_t(arg->wait) * 1000000u;
                    // The timeout applies to the next blocking kernel call alone, so it is armed
                    // right before InterruptWait, and armed afresh on each round of the loop
                    // below.
                    if (TimerTimeout(CLOCK_MONOTONIC, NTO_TIMEOUT_INTR, nullptr, &ns, nullptr) == -1)
                        XELO_WARN("Unable to attach timer.");  // the wait has no limit
                    r = InterruptWait(0, nullptr);
                } else {
                    // bounded by the stop of the program: wake at least every 5 s
                    for (;;) {
                        uint64_t ns = 5000000000ull;
                        if (TimerTimeout(CLOCK_MONOTONIC, NTO_TIMEOUT_INTR, nullptr, &ns, nullptr) == -1)
                            XELO_WARN("Unable to attach timer.");
                        r = InterruptWait(0, nullptr);
                        if (r == 0 || errno != ETIMEDOUT) break;
                        // The flag is already down although the timer ran out: the handler took it
                        // at the last moment, so this counts as a wake-up.
                        if (!std::atomic_ref<int32_t>(isr->waiting).load()) {
                            r = 0;
                            break;
                        }
                    }
                }
                // A timeout is a normal end of the wait. After another error the flag is taken
                // down, so that the handler does not signal a thread that is no longer waiting.
                if (r != 0 && errno != ETIMEDOUT) {
                    std::atomic_ref<int32_t>(isr->waiting).store(0);
                    return -1;
                }
                Lock(isr);
                // A flag still set means that no interrupt took it, hence a timeout. The ring is
                // looked at once more before giving up.
                bool timedOut = std::atomic_ref<int32_t>(isr->waiting).exchange(0) != 0;
                std::atomic_ref<int32_t>(isr->pending).store(0);
                Unlock(isr);
                if (timedOut && std::atomic_ref<uint32_t>(isr->writeIndex).load() == o->ringReadIndex) return 0;
            }
        }
    }
    (void)polled;
    // drain
    uint32_t events = DataPending(o) ? uint32_t(OHCI_INT_RQPKT) : 0u;
    // The index is taken once: words queued during the drain stay for the next call, which then
    // finds the ring not empty and does not sleep.
    uint32_t w = std::atomic_ref<uint32_t>(isr->writeIndex).load(std::memory_order_acquire);
    while (o->ringReadIndex != w) {
        uint32_t ev = std::atomic_ref<uint32_t>(isr->ring[o->ringReadIndex]).exchange(0);
        // Counted word by word, before the words are ORed together: two completions in two words
        // raise the count by two, where the merged events would show just one.
        CountTxComplete(o, ev);
        events |= ev;
        o->ringReadIndex = o->ringReadIndex + 1 >= OHCI_RING_WORDS ? 0 : o->ringReadIndex + 1;
    }
    if (!events) return 0;
    // While polling no handler runs, so its masking of the bus reset is done here, in the same
    // order: clear, then unmask.
    if (o->polling) {
        if (events & OHCI_INT_BUSRESET) OhciWrite(o, OHCI_REG_INTMASKCLEAR, OHCI_INT_BUSRESET);
        if (events & OHCI_INT_SELFIDCOMPLETE) {
            OhciWrite(o, OHCI_REG_INTEVENTCLEAR, OHCI_INT_BUSRESET);
            OhciWrite(o, OHCI_REG_INTMASKSET, OHCI_INT_BUSRESET);
        }
    }
    // A bus reset gives the nodes new numbers, and ParseReceive finds a sender by its number. The
    // reset is therefore handed on before the packets are parsed.
    if (events & OHCI_INT_SELFIDCOMPLETE) {
        OhciHandleBusReset(o);
        int8_t p = int8_t(simIcon.current.cycleMarkPeriod);
        if (p != 0) {
            // Every card gets its cycle timer enabled, but only the root may be cycle master on
            // the bus. A period of 0 leaves both as they are.
            OhciWrite(o, OHCI_REG_LINKCONTROLSET, OHCI_LC_CYCLETIMERENABLE | (o->root ? uint32_t(OHCI_LC_CYCLEMASTER) : 0u));
            if (o->root) {
                XELO_INFO(3, "Enabling cycleMaster & cycleTimer (card # %d)", o->cardNumber);
                tmpSyncPeriod = 64 - p;
                uint32_t t = OhciRead(o, OHCI_REG_ISOCYCLETIMER);
                // The first round starts here, and the handler repeats this write at each later
                // event. With a period of 10 the seconds are set to 54.
                OhciWrite(o, OHCI_REG_ISOCYCLETIMER, (t & 0x01FFFFFFu) | (uint32_t(tmpSyncPeriod) << 25));
                XELO_PRINT_AT(4, XELO_PREFIX_INFO, "Synchronization of simEvents2 will be made at every %d sec  (card # %d).",
                              p, o->cardNumber);
            } else {
                tmpSyncPeriod = 0;
                XELO_INFO(3, "Enabled cycleTimer  (card # %d)", o->cardNumber);
            }
        }
    }
    if (events & (OHCI_INT_RQPKT | OHCI_INT_ARRQ)) {
        if (ParseReceive(o) < 0) return -1;
    }
    if (events & 0xC7C803EAu) XELO_INFO(2, "[%.f] (card # %d) IRQ 0x%X", XeloStepNumber(), o->cardNumber, events);
    return 0;
}

// ---- Receive requests ---------------------------------------------------------------------
int OhciAddRecvRequest(OhciHandle handle, OhciRecvRequest* r) {
    if (!handle || !r) {
        XELO_ERR("OhciAddRecvRequest: Invalid handle");
        return 22;
    }
    OhciDeviceStruct* o = handle;
    // The new counters are allocated before the old ones are freed, so running out of memory
    // leaves the request as it was.
    OhciRecvReqCounters* c = static_cast<OhciRecvReqCounters*>(calloc(1, sizeof(OhciRecvReqCounters)));
    if (!c) {
        XELO_ERR("OhciAddRecvRequest: insufficient memory");
        return 12;
    }
    // The counters must be null or come from an earlier call. OhciWaitRecvReqAvail keeps this
    // pointer while it waits, so a request must not be added again during such a wait.
    free(r->counters);
    r->counters = c;
    r->full[0] = r->full[1] = 0;
    r->data[0] = r->data[1] = r->data2[0] = r->data2[1] = nullptr;
    r->length[0] = r->length[1] = r->length2[0] = r->length2[1] = 0;
    r->readIndex = 0;
    char a = r->async ? 'a' : ' ';
    if (r->guidHi == 0 && r->guidLo == 0) {
        for (auto& e : o->remote) {
            if (e.recvRequest)
                XELO_INFO(2, "OhciAddRecvRequest: (card # %d) remote card with GUID  0x%08x%08x already has a recv request: overwriting",
                          o->cardNumber, e.guidHi, e.guidLo);
            // The one request serves all senders, and they share its two slots.
            e.recvRequest = r;
        }
        XELO_INFO(1, "OhciAddRecvRequest: (card # %d) added %csynchronous recv request from any remote card", o->cardNumber, a);
        return 0;
    }
    // every used entry: after a node left, its GUID may sit beyond the node count
    for (auto& e : o->remote)
        if (e.guidHi == r->guidHi && e.guidLo == r->guidLo) {
            if (e.recvRequest)
                XELO_INFO(2, "OhciAddRecvRequest: (card # %d) remote card with GUID  0x%08x%08x already has a recv request: overwriting",
                          o->cardNumber, e.guidHi, e.guidLo);
            else
                XELO_INFO(1, "OhciAddRecvRequest: (card # %d) adding %csynchronous recv request from remote card with GUID  0x%08x%08x",
                          o->cardNumber, a, e.guidHi, e.guidLo);
            e.recvRequest = r;
            return 0;
        }
    XELO_ERR("OhciAddRecvRequest: (card # %d) could not find remote card with GUID  0x%08x%08x", o->cardNumber, r->guidHi,
             r->guidLo);
    return 22;
}

// Detaches the request but leaves its counters allocated; adding it again frees them. A GUID with
// no entry gives a warning and still 0.
int OhciRemoveRecvRequest(OhciHandle handle, OhciRecvRequest* r) {
    if (!handle || !r) {
        XELO_ERR("OhciRemoveRecvRequest: Invalid handle");
        return 22;
    }
    OhciDeviceStruct* o = handle;
    // GUID 0 clears the requests of all entries, including those added for a single card.
    if (r->guidHi == 0 && r->guidLo == 0) return OhciRemoveAllRecvRequests(handle);
    for (auto& e : o->remote)
        if (e.guidHi == r->guidHi && e.guidLo == r->guidLo && (e.guidHi || e.guidLo)) {
            e.recvRequest = nullptr;
            XELO_INFO(1, "OhciRemoveRecvRequest: (card # %d) removed recv request from remote card with GUID  0x%08x%08x",
                      o->cardNumber, e.guidHi, e.guidLo);
            return 0;
        }
    XELO_PRINT_AT(3, XELO_PREFIX_WARNING,
                  "OhciRemoveRecvRequest: (card # %d) could not find recv request from remote card with GUID  0x%08x%08x",
                  o->cardNumber, r->guidHi, r->guidLo);
    return 0;
}

int OhciRemoveAllRecvRequests(OhciHandle handle) {
    if (!handle) return 22;
    for (auto& e : handle->remote) e.recvRequest = nullptr;
    return 0;
}

// Returns 0 with one packet taken, 4 when the abort test says so, 11 when the time is up and 5 on
// failure. The caller reads slot readIndex and then calls OhciSetRecvReqDone.
int OhciWaitRecvReqAvail(OhciHandle handle, OhciRecvRequest* r, OhciAbortTest abort, int32_t timeoutMs) {
    if (!handle || !r || !r->counters) return 5;
    OhciRecvReqCounters* c = r->counters;
    if (c->available > 0) {
        c->available--;
        return 0;
    }
    uint64_t start = PlatNowNs();
    // With an abort test the wait is cut into slices of 1 ms, so that the test is asked often.
    // Without one the engine gets the whole limit. A timeout of -1 makes a single look without
    // waiting.
    int32_t wait = (abort && timeoutMs != -1) ? 1 : timeoutMs;
    for (;;) {
        OhciSearchArg a = {handle, wait};
        if (OhciSearchPacket(&a) < 0) return 5;
        // The engine returns for any event, also for another sender's packet, so the counter
        // decides and the loop goes on until it rises.
        if (c->available > 0) {
            c->available--;
            return 0;
        }
        if (timeoutMs == -1) return (abort && abort()) ? 4 : 11;
        if (timeoutMs > 0) {
            uint64_t ms = (PlatNowNs() - start) / 1000000u;
            if (ms >= uint64_t(timeoutMs)) return 11;
            if (abort && abort()) return 4;
            // Only the rest of the time is waited for: 30 ms into a limit of 100 leaves 70. The
            // check above keeps this above 0, which the engine would take as no limit.
            if (!abort) wait = int32_t(uint64_t(timeoutMs) - ms);
        } else if (abort && abort()) {
            return 4;
        }
    }
}

// Never waits. A packet reported as available is also taken from the count, so each 1 in
// *available calls for one OhciSetRecvReqDone.
int OhciTestRecvReqAvail(OhciHandle handle, OhciRecvRequest* r, int32_t* available) {
    *available = 0;
    if (!r || !r->counters) return 5;
    if (r->counters->available == 0) {
        OhciSearchArg a = {handle, -1};
        if (OhciSearchPacket(&a) < 0) return 5;
    }
    if (r->counters->available > 0) {
        r->counters->available--;
        *available = 1;
    }
    return 0;
}

// To be called once for each packet taken, after its data has been read: from then on the buffer
// behind it may go back to the controller. The index moves to the other slot, following the order
// in which StorePacket fills them.
int OhciSetRecvReqDone(OhciHandle, OhciRecvRequest* r) {
    r->full[r->readIndex] = 0;
    r->readIndex = 1 - r->readIndex;
    return 0;
}

// ---- Block read responder ------------------------------------------------------------------
namespace {

// The index of the range registered at the address, or -1.
int RangeIndex(const OhciDeviceStruct* o, uint16_t hi, uint32_t lo) {
    // Only the exact start address matches; a request for an address further inside a range finds
    // nothing.
    for (uint32_t i = 0; i < o->rangeCount; i++)
        if (o->ranges[i]->addrHi == hi && o->ranges[i]->addrLo == lo) return int(i);
    return -1;
}

// The response transmit context takes a new program only once stopped.
void StopRespTx(OhciDeviceStruct* o) { OhciStopContext(o, OHCI_REG_ATRESP_CTXSET, OHCI_REG_ATRESP_CTXCLEAR, 200); }

// Sends the range's data (len bytes) in a complete response.
int Respond(OhciDeviceStruct* o, OhciAddressRangeData* r, uint16_t dest, uint32_t q0, uint16_t len) {
    // The data is copied when the response is sent, so the requester gets what the range's memory
    // holds at that moment. The length has been checked against the range in
    // OhciHandleBlockReadReq, also for a request that was held.
    if (len) memcpy(r->resp->data, r->data, len);
    return OhciStartAsyncResp(o, dest, &r->resp->node, q0, 0, len);
}

// Answers the held request with the data set now; the range waits again.
void AnswerHeld(OhciDeviceStruct* o, OhciAddressRangeData* r) {
    // Expects state 3, with the requester, length and first quadlet saved by
    // OhciHandleBlockReadReq.
    StopRespTx(o);
    Respond(o, r, r->pendingRequester, r->pendingQuadlet0, r->pendingLength);
    r->state = 1;
    XELO_INFO(1,
              "OhciSetAddressRangeData (card #%d): sent data reponse to FW id %d for pending request for address "
              "0x%04x%08x, len %d  (wait)",
              o->cardNumber, r->pendingRequester & 0x3F, r->addrHi, r->addrLo, r->pendingLength);
}

// 0 while the response context runs its program; else its line and 5. A
// context that has already sent the response is idle again, so only one
// whose program's status is not stored counts as not active.
int RespContextFailed(const OhciDeviceStruct* o, uint32_t ctl, const uint32_t* status) {
    if (ctl & OHCI_CTX_DEAD)
        XELO_INFO(2, "OhciStartAsyncResp (card # %d)  dead sending response to BLOCK_READ_REQUEST, status 0x%x", o->cardNumber,
                  ctl);
    else if (!(ctl & OHCI_CTX_RUN))
        XELO_INFO(2, "OhciStartAsyncResp (card # %d)  not run sending response to BLOCK_READ_REQUEST, status 0x%x",
                  o->cardNumber, ctl);
    else if (!(ctl & OHCI_CTX_ACTIVE) && !(*status & OHCI_DESC_STATUS_ACTIVE))
        XELO_INFO(2, "OhciStartAsyncResp (card # %d)  not active sending response to BLOCK_READ_REQUEST, status 0x%x",
                  o->cardNumber, ctl);
    else
        return 0;
    return 5;
}

}  // namespace

// Registers memory that other nodes can read with block read requests. Returns 0, 19 for a null
// handle, 22 for an address already registered, 12 without memory, or the error of the descriptor
// allocation.
int OhciAddAddressRangeData(OhciHandle handle, const OhciAddress48* addr, const void* data, uint16_t length,
                            uint16_t wait, OhciAddressRangeData** out) {
    if (!handle) {
        XELO_ERR("OhciAddAddressRangeData: Invalid handle");
        return 19;
    }
    OhciDeviceStruct* o = handle;
    if (RangeIndex(o, addr->hi, addr->lo) >= 0) {
        XELO_ERR("OhciAddAddressRangeData: (card # %d) address range 0x%04x:%08x already specified", o->cardNumber, addr->hi,
                 addr->lo);
        return 22;
    }
    OhciAddressRangeData* r = static_cast<OhciAddressRangeData*>(calloc(1, sizeof(OhciAddressRangeData)));
    OhciAddressRangeData** t =
        static_cast<OhciAddressRangeData**>(realloc(o->ranges, sizeof(OhciAddressRangeData*) * (o->rangeCount + 1)));
    // A successful realloc has already given up the old array, so its result is kept even when the
    // other allocation failed.
    if (!r || !t) {
        free(r);
        if (t) o->ranges = t;
        return 12;
    }
    o->ranges = t;
    r->addrHi = addr->hi;
    r->addrLo = addr->lo;
    // Only the pointer is kept, so the memory must stay valid until the range is removed.
    r->data = data;
    r->length = length;
    // State 0 answers every request at once. A waiting range moves between 1 (no data set), 2
    // (data set, not read yet) and 3 (a request is held until data is set).
    r->state = wait ? 1 : 0;
    int e = OhciAllocAsyncSendDescr(o, length, &r->resp);
    if (e != 0) {
        XELO_ERR("OhciAddAddressRangeData: (card # %d) error allocating send descriptor for address range 0x%04x:%08x",
                 o->cardNumber, addr->hi, addr->lo);
        free(r);
        return e;
    }
    // Counted only once its descriptor exists, so a failure above leaves the registered ranges
    // unchanged.
    o->ranges[o->rangeCount++] = r;
    XELO_INFO(1, "OhciAddAddressRangeData: (card # %d) added address data range 0x%04x:%08x, len %d, %swait", o->cardNumber,
              addr->hi, addr->lo, length, wait ? "" : "no ");
    if (out) *out = r;
    return 0;
}

int OhciRemoveAddressRangeData(OhciHandle handle, const OhciAddress48* addr) {
    if (!handle) {
        XELO_ERR("OhciRemoveAddressRangeData: Invalid handle");
        return 19;
    }
    OhciDeviceStruct* o = handle;
    const int i = RangeIndex(o, addr->hi, addr->lo);
    if (i < 0) {
        XELO_INFO(1, "OhciRemoveAddressRangeData (card #%d) address data range 0x%04x%08x to be removed does not exist",
                  o->cardNumber, addr->hi, addr->lo);
        return 22;
    }
    OhciFreeAsyncSendDescr(o, o->ranges[i]->resp);
    free(o->ranges[i]);
    // The last entry fills the gap, so the order may change: removing entry 0 of three puts entry
    // 2 in its place. The pointer handed out when the range was added is no longer valid.
    o->ranges[i] = o->ranges[--o->rangeCount];
    XELO_INFO(1, "OhciRemoveAddressRangeData (card #%d) removed address data for range 0x%04x%08x", o->cardNumber, addr->hi,
              addr->lo);
    return 0;
}

// Marks the data of a waiting range as ready, or answers the held request with it. For a range in
// state 0 it only runs the engine once. Returns 4 on abort, 5 when the engine fails and 19 for a
// null handle.
int OhciSetAddressRangeData(OhciHandle handle, OhciAddressRangeData* r, OhciAbortTest abort) {
    if (!handle) {
        XELO_ERR("OhciSetAddressRangeData: Invalid Ohci handle");
        return 19;
    }
    OhciDeviceStruct* o = handle;
    if (r->state == 2) {  // the previous data not read yet: wait until a request takes it
        XELO_INFO(1, "OhciSetAddressRangeData (card #%d) setting address data when previous set has not been consumed",
                  o->cardNumber);
        // With an abort test the engine returns at least every 10 ms, so that the test can be
        // asked; without one it waits with no limit.
        OhciSearchArg a = {o, abort ? 10 : 0};
        while (r->state == 2) {
            // The state changes inside this call: the engine parses the read request, and
            // OhciHandleBlockReadReq sends the data and sets the state back to 1, or to 3 if
            // another request follows.
            if (OhciSearchPacket(&a) < 0) return 5;
            if (r->state == 2 && abort && abort()) return 4;
        }
        // a second request held meanwhile is answered below with this data
        if (r->state == 1) {
            r->state = 2;
            XELO_INFO(1, "OhciSetAddressRangeData (card #%d) previous set consumed, setting address data ready", o->cardNumber);
        }
    } else if (r->state == 1) {
        r->state = 2;
        XELO_INFO(1, "OhciSetAddressRangeData (card #%d) setting address data ready", o->cardNumber);
    }
    // Covers both a request held before this call and one that came during the wait above.
    if (r->state == 3) AnswerHeld(o, r);
    // One look without waiting, so that a request already received is answered now and not at the
    // next call of the engine.
    OhciSearchArg poll = {o, -1};
    return OhciSearchPacket(&poll) < 0 ? 5 : 0;
}

// Called by ParseReceive for each block read request. It answers at once, refuses, or holds the
// request until OhciSetAddressRangeData brings data.
int OhciHandleBlockReadReq(OhciDeviceStruct* o, uint32_t q0, uint16_t source, uint16_t hi, uint32_t lo, uint16_t len) {
    const int i = RangeIndex(o, hi, lo);
    OhciAddressRangeData* r = i >= 0 ? o->ranges[i] : nullptr;
    StopRespTx(o);
    // A longer request would read past the end of the range, so it is refused like an unknown
    // address: response code 7, an address error, with no data. Without the spare program no
    // answer is sent.
    if (!r || len > r->length) {
        if (o->spare) OhciStartAsyncResp(o, source, &o->spare->node, q0, 7, 0);
        XELO_INFO(1, "OhciHandleBlockReadReq (card #%d): request for address with no associated data (0x%04x%08x)",
                  o->cardNumber, hi, lo);
        return 0;
    }
    switch (r->state) {
    case 0:
        Respond(o, r, source, q0, len);
        XELO_INFO(1, "OhciHandleBlockReadReq (card #%d): sending data for request for address 0x%04x%08x, len %d  (no wait)",
                  o->cardNumber, hi, lo, len);
        return 0;
    case 2:
        Respond(o, r, source, q0, len);
        // The data counts as read and the next request is held until new data is set. This is the
        // change a waiting OhciSetAddressRangeData looks for.
        r->state = 1;
        XELO_INFO(1, "OhciHandleBlockReadReq (card #%d): sending data for request for address 0x%04x%08x, len %d  (wait)",
                  o->cardNumber, hi, lo, len);
        return 0;
    case 1:
        XELO_INFO(1,
                  "OhciHandleBlockReadReq (card #%d): pending response to request for data for address 0x%04x%08x, len %d  "
                  "(wait)",
                  o->cardNumber, hi, lo, len);
        break;
    default:
        XELO_WARN("OhciHandleBlockReadReq (card #%d): received data request from FW id %d while previous request was still "
                  "pending for FW id %d",
                  o->cardNumber, source & 0x3F, r->pendingRequester & 0x3F);
    }
    r->state = 3;  // held (a newer request replaces an older one)
    r->pendingRequester = source;
    r->pendingLength = len;
    r->pendingQuadlet0 = q0;
    return 0;
}

// Builds the response in the program's descriptor memory, starts the context and waits until the
// controller has stored its status. The context must be stopped beforehand, as both callers of
// this file do with StopRespTx, since the program is written over.
int OhciStartAsyncResp(OhciDeviceStruct* o, uint16_t dest, DmaNode* program, uint32_t q0, uint32_t rcode, uint16_t len) {
    uint32_t* s = static_cast<uint32_t*>(program->descr->virtAddr);
    uint32_t t = OhciRead(o, OHCI_REG_ISOCYCLETIMER);
    // The time up to which the controller may send the response: the low three bits of the seconds
    // plus one, then the 13 bit cycle count. Second 3, cycle 100 gives 4 * 8192 + 100 = 32868;
    // second 7 wraps to 0 and gives 100.
    uint32_t stamp = ((((t >> 25) + 1) & 7) << 13) | ((t >> 12) & 0x1FFF);
    // The first descriptor carries the 16 byte packet header inside itself, in s[4] to s[7].
    s[0] = (0u << 28) | (2u << 24) | 16;
    s[3] = stamp;
    // The transaction label, bits 10 to 15, is copied from the request, so that the requester can
    // match the answer to it. The 7 in bits 4 to 7 is the code for a block read response.
    s[4] = (q0 & ((0x3Fu << 10) | (7u << 16) | (1u << 23))) | (1u << 8) | (7u << 4);
    s[5] = (uint32_t(dest) << 16) | ((rcode & 0xF) << 12);
    s[6] = 0;
    s[7] = uint32_t(len) << 16;
    // The last descriptor points at the data. Without data its length and address are both 0, and
    // the zero branch in s[10] ends the program.
    s[8] = (1u << 28) | (3u << 20) | (3u << 18) | len;
    s[9] = len && program->data ? program->data->physAddr : 0;
    s[10] = 0;
    // Cleared before the start: the loop below waits for the status to appear here, and an old one
    // would pass for this response's.
    s[11] = 0;
    // The low bits give the number of 16 byte blocks the controller fetches: the twelve words
    // above are 48 bytes, so 3.
    const int retries = OhciWriteCommandPtr(o, OHCI_REG_ATRESP_CMDPTR, program->descr->physAddr | 3);
    if (retries != 0) {
        XELO_ERR("OhciStartAsyncResp could not send to FW id %d. Please report this problem (0x%X)", dest & 0x3F,
                 OhciRead(o, OHCI_REG_ATRESP_CTXSET) & OHCI_CTX_EVENT);
        if (retries < 0)
            XELO_ERR("OhciStartAsyncResp: Exceeded maximum number of retries");
        else
            XELO_PRINT_AT(2, XELO_PREFIX_WARNING, "OhciStartAsyncResp: number of retries = %d", retries);
    }
    OhciWrite(o, OHCI_REG_ATRESP_CTXSET, OHCI_CTX_RUN);
    uint32_t w[4] = {OhciRead(o, OHCI_REG_ATRESP_CTXSET), 0, 0, 0};
    if (RespContextFailed(o, w[OHCI_CTX_LINE_ORIG], &s[11])) return 5;
    // bounded: the status is stored within a bus transaction
    const uint64_t start = PlatNowNs();
    int loops = 0;
    w[OHCI_CTX_LINE_CURR] = w[OHCI_CTX_LINE_ORIG];
    // The status appears in memory once the controller is done with the descriptor. The register
    // is read on each round as well, so that a context that died or stopped ends the wait early.
    for (; !(s[11] & OHCI_DESC_STATUS_ACTIVE); loops++) {
        w[OHCI_CTX_LINE_CURR] = OhciRead(o, OHCI_REG_ATRESP_CTXSET);
        if (RespContextFailed(o, w[OHCI_CTX_LINE_CURR], &s[11])) return 5;
        // The limit is 100 ms, given in nanoseconds.
        if (PlatNowNs() - start > 100000000ull) {
            XELO_INFO(2, "OhciStartAsyncResp (card # %d)  no status after %d loops sending response to BLOCK_READ_REQUEST, status 0x%x",
                      o->cardNumber, loops, w[OHCI_CTX_LINE_CURR]);
            return 5;
        }
    }
    XELO_INFO(1, "OhciStartAsyncResp (card # %d)  sent response to BLOCK_READ_REQUEST, %d loops", o->cardNumber, loops);
    if (global_print_level <= 1) {
        w[OHCI_CTX_LINE_TXDESCRIPTOR] = s[11] >> 16;
        w[OHCI_CTX_LINE_POST] = OhciRead(o, OHCI_REG_ATRESP_CTXSET);
        OhciPrintCtxLines(1, TAG_FILE, w, OHCI_CTX_LINE_ORIG);
    }
    return 0;
}
