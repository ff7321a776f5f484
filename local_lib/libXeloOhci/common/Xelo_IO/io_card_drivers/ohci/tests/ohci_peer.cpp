// A node in a process of its own for the OHCI driver's tests and benchmark:
// one simulated card on the test's bus file, driven by the real driver.
//   ohci_peer node BUS GUID STATUS      serves the bus until SIGTERM, writing its
//                                       remote table to STATUS after each change
//   ohci_peer echo BUS GUID PEER COUNT LEN POLL
//                                       sends back each numbered block write of
//                                       the card PEER, COUNT of them (0: until
//                                       SIGTERM), checking the number and the
//                                       bytes, then stays on the bus until
//                                       SIGTERM (a minute at most), so that
//                                       its leaving never overtakes its last
//                                       echo; POLL 1 runs the engine polling
// Exit 0 when everything came as expected; 1 with the reason on stderr.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "Ohci.h"
#include "XeloGlobals.h"
#include "plat/clock.h"
#include "plat/ohci_model.h"

namespace {

std::atomic<int> gStop{0};
PlatOhciCard* gCard = nullptr;
void OnTerm(int) { gStop.store(1); }
int Stopped(void) { return gStop.load(); }

OhciHandle OpenCard(const char* bus, uint64_t guid) {
    PlatOhciCardDesc d = {0x104C, 0x8023, 10, guid, bus};
    gCard = PlatOhciAddCard(&d);
    if (!gCard) return nullptr;
    OhciHandle h = nullptr;
    uint32_t speed = 0;
    int32_t ports = 0;
    if (!OhciOpenAndInitCard(0, &h, 400, &speed, &ports)) return nullptr;
    if (OhciProbeAllConnectedCards(1, 10000, Stopped) != 0) return nullptr;
    return h;
}

std::string Table(OhciHandle h) {
    std::string s;
    char line[96];
    snprintf(line, sizeof line, "count %d local %d\n", h->nodeCount, h->localFwNodeId);
    s += line;
    for (int i = 0; i < OHCI_REMOTE_CARDS; i++) {
        const OhciRemoteCard& e = h->remote[i];
        if (!e.guidHi && !e.guidLo) continue;
        snprintf(line, sizeof line, "entry %d guid %08x%08x id %d\n", i, e.guidHi, e.guidLo, e.fwNodeId);
        s += line;
    }
    return s;
}

int Node(OhciHandle h, const char* status) {
    std::string last;
    while (!Stopped()) {
        OhciSearchArg a = {h, 5};
        if (OhciSearchPacket(&a) < 0 && !Stopped()) return 1;  // a signal ends the interrupt wait
        std::string t = Table(h);
        if (t != last) {
            std::string tmp = std::string(status) + ".tmp";
            FILE* f = fopen(tmp.c_str(), "w");
            if (!f) return 1;
            fputs(t.c_str(), f);
            fclose(f);
            if (rename(tmp.c_str(), status) != 0) return 1;
            last = t;
        }
    }
    return 0;
}

int Echo(OhciHandle h, uint64_t peer, long count, uint32_t len) {
    OhciGuid g = {uint32_t(peer >> 32), uint32_t(peer)};
    OhciRemoteCard* r = nullptr;
    for (int i = 0; i < 2000 && (OhciFindRemoteCardByGuid(h, &g, &r) != 0 || r->fwNodeId == 62); i++) {
        OhciSearchArg a = {h, 5};
        OhciSearchPacket(&a);
    }
    if (OhciFindRemoteCardByGuid(h, &g, &r) != 0) {
        fprintf(stderr, "peer card not found\n");
        return 1;
    }
    OhciRecvRequest req = {};
    req.guidHi = g.hi;
    req.guidLo = g.lo;
    OhciAsyncSendDescr* d = nullptr;
    if (OhciAddRecvRequest(h, &req) != 0 || OhciAllocAsyncSendDescr(h, len, &d) != 0) {
        fprintf(stderr, "no request or descriptor\n");
        return 1;
    }
    puts("ready");
    fflush(stdout);
    for (long i = 0; count == 0 || i < count; i++) {
        int w = 11;
        while (w == 11 && !Stopped()) w = OhciWaitRecvReqAvail(h, &req, nullptr, 200);
        if (Stopped()) {
            fprintf(stderr, "stopped waiting for packet %ld: buffer %u at %u, resCounts %u %u, available %d\n", i,
                    h->currentBuffer, h->readPos, h->recvDescr[0][3] & 0xFFFF, h->recvDescr[1][3] & 0xFFFF,
                    req.counters->available);
            break;
        }
        if (w != 0) {
            fprintf(stderr, "wait %ld gave %d\n", i, w);
            return 1;
        }
        int s = req.readIndex;
        if (req.length[s] + req.length2[s] != len) {
            fprintf(stderr, "packet %ld of %u bytes\n", i, req.length[s] + req.length2[s]);
            return 1;
        }
        if (OhciWaitLastSendDone(h, d) != 0) {
            fprintf(stderr, "send %ld not done\n", i);
            return 1;
        }
        memcpy(d->data, req.data[s], req.length[s]);
        if (req.data2[s]) memcpy(d->data + req.length[s], req.data2[s], req.length2[s]);
        OhciSetRecvReqDone(h, &req);
        int32_t n = -1;
        memcpy(&n, d->data, len >= 4 ? 4 : len);
        if (count != 0 && len >= 4 && n != int32_t(i)) {
            fprintf(stderr, "packet %ld carries %d\n", i, n);
            return 1;
        }
        if (OhciStartAsyncSend(h, d, r) != 0) return 1;
    }
    OhciWaitLastSendDone(h, d);
    const uint64_t end = PlatNowNs() + 60000000000ull;
    while (!Stopped() && PlatNowNs() < end) usleep(1000);
    OhciFreeAsyncSendDescr(h, d);
    OhciRemoveAllRecvRequests(h);
    free(req.counters);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction sa = {};
    sa.sa_handler = OnTerm;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (argc < 4) {
        fprintf(stderr, "usage: ohci_peer node BUS GUID STATUS | echo BUS GUID PEER COUNT LEN POLL\n");
        return 2;
    }
    std::string mode = argv[1];
    uint64_t guid = strtoull(argv[3], nullptr, 16);
    if (mode == "echo" && argc >= 8 && atoi(argv[7]) == 1) XeloIntDisabled.store(1);
    OhciHandle h = OpenCard(argv[2], guid);
    if (!h) {
        fprintf(stderr, "card not opened (%d)\n", OhciGetLastError());
        return 1;
    }
    int r = 2;
    if (mode == "node" && argc >= 5) r = Node(h, argv[4]);
    if (mode == "echo" && argc >= 8)
        r = Echo(h, strtoull(argv[4], nullptr, 16), atol(argv[5]), uint32_t(strtoul(argv[6], nullptr, 10)));
    OhciClose(h);
    PlatOhciRemoveCard(gCard);
    return r;
}
