// What the IEEE 1394 fuzz targets share: three simulated cards on a bus file
// in the target's private directory, opened and probed by the real driver
// once (b receives, a and c are the other nodes), a fresh receive program on
// b before each run, and the checks that every packet the driver hands out
// lies inside b's receive buffers.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Ohci.h"
#include "XeloGlobals.h"
#include "plat/ohci_model.h"
#include "xelo_fuzz.h"

namespace xelofuzz {

struct OhciBus {
    OhciHandle a = nullptr, b = nullptr, c = nullptr;
    PlatOhciCard* mb = nullptr;
};
inline OhciBus gOhci;
inline XeloStepDouble gOhciStep = 5;

inline void OhciFail(const char* what) {
    fprintf(stderr, "fuzz: %s\n", what);
    abort();
}

// The cards, opened and probed until each has the others in its node map.
inline void OhciStart() {
    const std::string bus = gDir + "/bus";
    const uint64_t guids[3] = {0x00A1, 0x00B2, 0x00C3};
    PlatOhciCard* models[3];
    for (int i = 0; i < 3; i++) {
        PlatOhciCardDesc d = {0x104C, 0x8023, uint8_t(9 + i), guids[i], bus.c_str()};
        models[i] = PlatOhciAddCard(&d);
        if (!models[i]) OhciFail("no card model");
    }
    OhciHandle h[3];
    for (int i = 0; i < 3; i++) {
        uint32_t speed = 0;
        int32_t ports = 0;
        if (!OhciOpenAndInitCard(i, &h[i], 400, &speed, &ports)) OhciFail("a card did not open");
    }
    for (OhciHandle x : h) {  // cards are numbered in table order: find them by GUID
        if (x->guidLo == 0xA1) gOhci.a = x;
        if (x->guidLo == 0xB2) gOhci.b = x;
        if (x->guidLo == 0xC3) gOhci.c = x;
    }
    gOhci.mb = models[1];
    if (OhciProbeAllConnectedCards(1, 10000, nullptr) != 0) OhciFail("the cards were not probed");
    auto known = [](OhciHandle from, OhciHandle to) {
        const OhciRemoteCard* e = from->nodeMap[to->localFwNodeId];
        return e && e->guidLo == to->guidLo;
    };
    for (int i = 0; i < 100000 && !(known(gOhci.b, gOhci.a) && known(gOhci.b, gOhci.c) && known(gOhci.a, gOhci.b) &&
                                    known(gOhci.c, gOhci.b));
         i++)
        for (OhciHandle x : h) {
            OhciSearchArg s = {x, -1};
            OhciSearchPacket(&s);
        }
    if (!known(gOhci.b, gOhci.a) || !known(gOhci.b, gOhci.c)) OhciFail("the cards did not find each other");
    XeloActualStep = &gOhciStep;
}

// b's receive program made anew with buffers of size bytes (the parse
// starts again at the first one).
inline void OhciFreshReceive(uint32_t size) {
    OhciDeviceStruct* o = gOhci.b;
    for (auto& n : o->recvNode)
        if (n.descr) DmaFreeDmaNode(&n, o->rxPool);
    o->recvData[0] = o->recvData[1] = nullptr;
    if (!BufPrepInt(o, int32_t(size))) OhciFail("no receive program");
}

// Aborts unless every full slot of r points into b's receive buffers: the
// first part within one buffer, the second from the other buffer's start.
inline void OhciCheckSlots(const OhciRecvRequest& r) {
    const OhciDeviceStruct* o = gOhci.b;
    auto inBuffer = [o](const uint8_t* p, uint32_t n, bool fromStart) {
        for (int k = 0; k < 2; k++) {
            const uint8_t* lo = o->recvData[k];
            if (p >= lo && p + n <= lo + o->recvSize && (!fromStart || p == lo)) return true;
        }
        return false;
    };
    for (int s = 0; s < 2; s++) {
        if (!r.full[s]) continue;
        if (!inBuffer(r.data[s], r.length[s], false)) OhciFail("a slot's first part lies outside the receive buffers");
        if (r.data2[s] && !inBuffer(r.data2[s], r.length2[s], true)) OhciFail("a slot's second part lies elsewhere");
        if (!r.data2[s] && r.length2[s]) OhciFail("a second part without its place");
        if (r.length[s] + r.length2[s] > o->maxRecBytes) OhciFail("a packet longer than max_rec");
    }
}

// Reads every byte of the slot at r's read index and releases it.
inline void OhciTake(OhciRecvRequest& r) {
    OhciCheckSlots(r);
    const int s = r.readIndex;
    unsigned sum = 0;
    for (uint32_t k = 0; k < r.length[s]; k++) sum += r.data[s][k];
    for (uint32_t k = 0; r.data2[s] && k < r.length2[s]; k++) sum += r.data2[s][k];
    static volatile unsigned sink;
    sink = sink + sum;
    OhciSetRecvReqDone(gOhci.b, &r);
}

// One poll of b's engine (a failed one counts as a card that failed: the
// run ends for it).
inline bool OhciPoll() {
    OhciSearchArg s = {gOhci.b, -1};
    return OhciSearchPacket(&s) == 0;
}

}  // namespace xelofuzz
