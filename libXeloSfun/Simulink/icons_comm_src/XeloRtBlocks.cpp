// The inter-subsystem send and receive blocks of a model, set per run: the
// message is stamped with the sender's step and checked by the receiver.
#include "XeloRtBlocks.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CommRt.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloRtLink.h"

#define TAG_FILE "XeloRtBlocks"

namespace {

uint8_t Filler(double stamp, uint32_t i) { return uint8_t((uint64_t(stamp) * 131u + i) & 0xFF); }

int Start(RtShMem* mem, XeloRtBlock* b, int send, int node, uint32_t size, double period, int orderCheck) {
    if (!b || size < XELO_RT_BLOCK_MIN_SIZE) return 22;
    memset(b, 0, sizeof *b);
    b->message = static_cast<uint8_t*>(calloc(1, size));
    if (!b->message) return 12;
    b->send = send;
    b->node = node;
    b->size = size;
    b->period = period;
    CommRtBlock blk{b->message, size};
    CommRtBlkList list{1, size, &blk};
    const int rc = send ? XeloSendRtInit(mem, node, orderCheck, period, &list) : XeloRecvRtInit(mem, node, period, &list);
    if (rc != 0) XeloRtBlockTerminate(b);
    return rc;
}

}  // namespace

int XeloRtSendBlockStart(RtShMem* mem, XeloRtBlock* b, int node, uint32_t size, double period, int orderCheck) {
    return Start(mem, b, 1, node, size, period, orderCheck);
}

int XeloRtRecvBlockStart(RtShMem* mem, XeloRtBlock* b, int node, uint32_t size, double period) {
    return Start(mem, b, 0, node, size, period, 0);
}

int XeloRtSendBlockOutputs(RtShMem* mem, XeloRtBlock* b) {
    const double stamp = XeloStepNumber();
    memcpy(b->message, &stamp, sizeof stamp);
    for (uint32_t i = sizeof stamp; i < b->size; i++) b->message[i] = Filler(stamp, i);
    return XeloSendRt(mem, b->node);
}

int XeloRtRecvBlockOutputs(RtShMem* mem, XeloRtBlock* b) {
    XeloRecvRt(mem, b->node);
    // A stop (a signal) cuts the step's receive short, and a receive that
    // failed sets the error status: the message is then still the previous
    // step's, which the block does not check again.
    if (TestStop() || XeloErrorStatus.load() != 0) return 0;
    double stamp = 0;
    memcpy(&stamp, b->message, sizeof stamp);
    const double own = XeloStepNumber();
    // a step number is whole and below 2^53 (the filler takes it as an integer)
    bool ok = std::isfinite(stamp) && stamp >= 0 && stamp < 0x1p53 && std::floor(stamp) == stamp;
    for (uint32_t i = sizeof stamp; ok && i < b->size; i++) ok = b->message[i] == Filler(stamp, i);
    // the step this message should carry, from the last one taken
    const double peer = b->peerSteps ? double(b->peerSteps) : 1.0;
    const double mine = b->ownSteps ? double(b->ownSteps) : 1.0;
    const double expected = b->lastStamp + (own - b->lastOwnStep) * peer / mine;
    // both sides of the comparison are whole numbers: exact in doubles
    if (ok && b->received > 0) ok = (stamp - b->lastStamp) * mine == (own - b->lastOwnStep) * peer;
    if (!ok) {
        // a damaged stamp may be any double: printed short
        if (b->received > 0)
            XELO_ERR("XeloRtRecvBlock: message from logical node %d carries step %.15g, %.0f expected", b->node, stamp,
                     expected);
        else
            XELO_ERR("XeloRtRecvBlock: first message from logical node %d is damaged (it carries step %.15g)", b->node,
                     stamp);
        XeloSetErrorStatus(17, "XeloRtRecvBlock");
        return 17;
    }
    b->received++;
    b->lastStamp = stamp;
    b->lastOwnStep = own;
    return 0;
}

void XeloRtBlockTerminate(XeloRtBlock* b) {
    if (!b) return;
    free(b->message);
    b->message = nullptr;
}

int XeloRtBlocksParse(const char* text, XeloRtBlock* blocks, int max) {
    if (!text || !blocks) return -1;
    int n = 0;
    const char* p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n') p++;
        if (!*p) break;
        char kind[5] = {};
        int node = 0, used = 0;
        unsigned size = 0;
        double period = 0;
        if (n >= max || sscanf(p, "%4[a-z]:%d:%u:%lf%n", kind, &node, &size, &period, &used) != 4) return -1;
        const bool send = strcmp(kind, "send") == 0;
        if ((!send && strcmp(kind, "recv") != 0) || size < XELO_RT_BLOCK_MIN_SIZE || !(period >= 0)) return -1;
        if (p[used] && p[used] != ' ' && p[used] != '\t' && p[used] != '\n') return -1;
        blocks[n] = XeloRtBlock{};
        blocks[n].send = send ? 1 : 0;
        blocks[n].node = node;
        blocks[n].size = size;
        blocks[n].period = period;
        n++;
        p += used;
    }
    return n;
}

int XeloRtBlocksStart(RtShMem* mem, XeloRtBlock* blocks, int count) {
    for (int i = 0; i < count; i++) {
        XeloRtBlock& b = blocks[i];
        const int rc = b.send ? XeloRtSendBlockStart(mem, &b, b.node, b.size, b.period, 1)
                              : XeloRtRecvBlockStart(mem, &b, b.node, b.size, b.period);
        if (rc != 0) return rc;
    }
    return 0;
}
