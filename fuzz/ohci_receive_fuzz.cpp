// Fuzz target: the stream of received packets the IEEE 1394 driver parses
// out of its two request receive buffers. Byte 0 chooses the buffers' size
// (128 << (bits 0-2) bytes), whether a's request keeps only the newest
// packet (bit 3), whether the step is 0 (bit 4: LOCAL_MAPS_DONE is counted
// then), whether the consumer holds a packet until the next one comes
// (bit 5), and whether the engine runs on interrupts with the traces on
// (bit 6) or polls with the messages off; byte 1 the size of the pieces
// (4 * (1 + byte 1) bytes). The rest
// is what the controller stores (headers, data, trailers), written piece by
// piece into card b's receive buffers as the controller would write them,
// with b's event engine run after each piece and the packets it hands to
// a's and c's requests read and released. Every slot must lie inside the
// receive buffers; block read requests in the stream go to the responder.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ohci_fuzz.h"

namespace {

using namespace xelofuzz;

OhciRecvRequest gFromA, gFromC;

void Attach(OhciRecvRequest& r, OhciHandle from, bool async) {
    r.guidHi = from->guidHi;
    r.guidLo = from->guidLo;
    r.async = async ? 1 : 0;
    if (OhciAddRecvRequest(gOhci.b, &r) != 0) OhciFail("request not attached");
}

// Takes what the requests hold: all of it, or (holding) all but the newest.
void Consume(bool hold) {
    for (OhciRecvRequest* r : {&gFromA, &gFromC}) {
        while (r->counters->available > (hold ? 1 : 0)) {
            if (!r->full[r->readIndex]) OhciFail("a packet counted in a slot that is not full");
            r->counters->available--;
            OhciTake(*r);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseSkipClock();
    EnterPrivateDir();
    StartEngine();
    OhciStart();
    Settle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return -1;
    const uint8_t mode = data[0];
    const uint32_t piece = 4u * (1u + data[1]);
    gOhciStep = (mode & 0x10) ? 0 : 5;
    XeloIntDisabled.store((mode & 0x40) ? 0 : 1);  // messages are off while polling
    global_print_level = (mode & 0x40) ? 2 : 4;
    OhciRemoveAllRecvRequests(gOhci.b);
    OhciFreshReceive(128u << (mode & 7));
    Attach(gFromA, gOhci.a, mode & 0x08);
    Attach(gFromC, gOhci.c, false);
    const bool hold = mode & 0x20;
    bool failed = false;
    for (size_t at = 2; at < size && !failed;) {
        const uint32_t n = uint32_t(size - at < piece ? size - at : piece);
        if (PlatOhciReceiveRaw(gOhci.mb, data + at, n)) {
            at += n;
        } else {  // no room: the consumer lets go of everything; still none: the rest is lost
            Consume(false);
            failed = !OhciPoll();
            if (!failed && !PlatOhciReceiveRaw(gOhci.mb, data + at, n)) break;
            at += n;
        }
        failed = failed || !OhciPoll();
        Consume(hold);
    }
    for (int i = 0; i < 4 && !failed; i++) {
        failed = !OhciPoll();
        Consume(false);
    }
    OhciRemoveAllRecvRequests(gOhci.b);
    Settle();
    return 0;
}
