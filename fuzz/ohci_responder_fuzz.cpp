// Fuzz target: the IEEE 1394 driver's block read responder on card b. The
// input is a list of operations, each a byte (its low 3 bits the kind)
// followed by its operands:
//   0 register a range: address high (2), low (4), length (2, at most 1024),
//     wait flag (1)
//   1 remove the range of index (1), or of the address (6) that follows when
//     the index names none
//   2 a block read request as b's controller stores it: tLabel and priority
//     byte (1), source (1: a, c, b itself or another node), the range index
//     (1) or, when it names none, an address (6), requested length (2)
//   3 fresh data for the range of index (1); while its previous data is
//     unread, a request for it arrives during the wait
//   4 new content for every range's client data (1)
//   5 b's event engine once
// Requests go through b's receive parse to the responder, which answers on
// b's response transmit context; every range is removed at the end of the
// run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ohci_fuzz.h"

namespace {

using namespace xelofuzz;

constexpr int kRanges = 8;
struct Range {
    OhciAddress48 at;
    bool wait;
    OhciAddressRangeData* data;
    uint8_t content[1024];
};
Range gRange[kRanges];
int gCount = 0;

struct Reader {
    const uint8_t* p;
    size_t n;
    bool Take(void* out, size_t k) {
        if (n < k) return false;
        memcpy(out, p, k);
        p += k;
        n -= k;
        return true;
    }
};

int StopAtOnce(void) { return 1; }

uint16_t Source(uint8_t who) {
    switch (who & 3) {
    case 0: return uint16_t(0xFFC0 | gOhci.a->localFwNodeId);
    case 1: return uint16_t(0xFFC0 | gOhci.c->localFwNodeId);
    case 2: return uint16_t(0xFFC0 | gOhci.b->localFwNodeId);
    default: return uint16_t(0xFFC0 | (who >> 2));
    }
}

void Request(uint8_t q0low, uint16_t source, uint16_t hi, uint32_t lo, uint16_t len) {
    const uint32_t q[5] = {(uint32_t(0xFFC0u | gOhci.b->localFwNodeId) << 16) | (uint32_t(q0low) << 8 & 0xFC00u) |
                               (1u << 8) | (5u << 4) | (q0low & 0xF),
                           (uint32_t(source) << 16) | hi, lo, uint32_t(len) << 16, (2u << 21) | (0x11u << 16)};
    if (!PlatOhciReceiveRaw(gOhci.mb, q, sizeof q)) {  // the buffers are full of requests: parse them first
        OhciPoll();
        PlatOhciReceiveRaw(gOhci.mb, q, sizeof q);
    }
}

void RemoveAt(int i) {
    if (OhciRemoveAddressRangeData(gOhci.b, &gRange[i].at) != 0) OhciFail("a registered range was not removed");
    gRange[i] = gRange[--gCount];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseSkipClock();
    EnterPrivateDir();
    StartEngine();
    global_print_level = 1;
    OhciStart();
    Settle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    OhciFreshReceive(1024);
    Reader in = {data, size};
    uint8_t op;
    while (in.Take(&op, 1)) {
        switch (op & 7) {
        case 0: {
            uint16_t hi, len;
            uint32_t lo;
            uint8_t wait;
            if (!in.Take(&hi, 2) || !in.Take(&lo, 4) || !in.Take(&len, 2) || !in.Take(&wait, 1)) break;
            if (gCount == kRanges) break;
            Range& r = gRange[gCount];
            r.at = {hi, lo};
            r.wait = wait & 1;
            memset(r.content, op, sizeof r.content);
            if (OhciAddAddressRangeData(gOhci.b, &r.at, r.content, uint16_t(len % 1025), wait & 1, &r.data) == 0) {
                if (r.data->addrHi != hi || r.data->addrLo != lo || r.data->state != (wait & 1))
                    OhciFail("a range registered otherwise than asked");
                gCount++;
            }
            break;
        }
        case 1: {
            uint8_t index;
            if (!in.Take(&index, 1)) break;
            if (index < gCount) {
                RemoveAt(index);
            } else {
                OhciAddress48 at;
                if (!in.Take(&at.hi, 2) || !in.Take(&at.lo, 4)) break;
                bool known = false;
                for (int i = 0; i < gCount; i++) known = known || (gRange[i].at.hi == at.hi && gRange[i].at.lo == at.lo);
                if (!known && OhciRemoveAddressRangeData(gOhci.b, &at) != 22) OhciFail("an unknown range was removed");
            }
            break;
        }
        case 2: {
            uint8_t q0low, who, index;
            uint16_t len;
            if (!in.Take(&q0low, 1) || !in.Take(&who, 1) || !in.Take(&index, 1)) break;
            OhciAddress48 at = {0, 0};
            if (index < gCount) {
                at = gRange[index].at;
            } else if (!in.Take(&at.hi, 2) || !in.Take(&at.lo, 4)) {
                break;
            }
            if (!in.Take(&len, 2)) break;
            Request(q0low, Source(who), at.hi, at.lo, len);
            OhciPoll();
            break;
        }
        case 3: {
            uint8_t index;
            if (!in.Take(&index, 1) || index >= gCount) break;
            OhciAddressRangeData* r = gRange[index].data;
            if (r->state == 2)
                Request(0, Source(0), r->addrHi, r->addrLo, r->length);  // read during the wait
            const int rc = OhciSetAddressRangeData(gOhci.b, r, StopAtOnce);
            if (rc != 0 && rc != 4) OhciFail("setting data failed");
            break;
        }
        case 4: {
            uint8_t v;
            if (!in.Take(&v, 1)) break;
            for (int i = 0; i < gCount; i++) memset(gRange[i].content, v, sizeof gRange[i].content);
            break;
        }
        case 5:
            OhciPoll();
            break;
        default:
            break;
        }
        for (int i = 0; i < gCount; i++)  // a range without wait stays in state 0, one with wait never is
            if (gRange[i].data->state > 3 || (gRange[i].data->state == 0) == gRange[i].wait)
                OhciFail("a range in a state of the other mode");
    }
    OhciPoll();
    while (gCount > 0) RemoveAt(gCount - 1);
    Settle();
    return 0;
}
