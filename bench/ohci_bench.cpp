// The IEEE 1394 OHCI driver on the simulated bus between two processes:
// round trip of a block write echoed by the other process (send, the peer's
// wait, copy and send back, the wait for the echo) for payloads of 8 to 2048
// bytes, with the engine waiting on interrupts and polling; and the latency
// from a controller event to the return of the engine's interrupt wait.
// What it checks (exit status 1 when any fails): every round trip comes back
// in time carrying what was sent, the echoing process ends cleanly, every
// controller event wakes the engine's wait within 2 s; the latencies are
// figures only.
// Usage: bench_ohci [samples per size] (the process runs itself with --echo BUS POLL
// for the other side)
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Ohci.h"
#include "OhciRegs.h"
#include "XeloGlobals.h"
#include "bench_check.h"
#include "plat/clock.h"
#include "plat/mem.h"
#include "plat/ohci_model.h"

namespace {

constexpr uint64_t kHere = 0x0000B0B000000001ull, kPeer = 0x0000B0B000000002ull;
const uint32_t kSizes[] = {8, 32, 128, 512, 1024, 2048};

std::atomic<int> gStop{0};
void OnTerm(int) { gStop.store(1); }

OhciHandle OpenCard(const std::string& bus, uint64_t guid, PlatOhciCard** model) {
    PlatOhciCardDesc d = {0x104C, 0x8023, 10, guid, bus.c_str()};
    *model = PlatOhciAddCard(&d);
    if (!*model) return nullptr;
    OhciHandle h = nullptr;
    uint32_t speed = 0;
    int32_t ports = 0;
    if (!OhciOpenAndInitCard(0, &h, 400, &speed, &ports)) return nullptr;
    if (OhciProbeAllConnectedCards(1, 10000, nullptr) != 0) return nullptr;
    return h;
}

// Waits (bounded) until the card has the other card on its bus.
OhciRemoteCard* FindPeer(OhciHandle h, uint64_t guid) {
    OhciGuid g = {uint32_t(guid >> 32), uint32_t(guid)};
    OhciRemoteCard* r = nullptr;
    for (int i = 0; i < 4000 && !gStop.load(); i++) {
        if (OhciFindRemoteCardByGuid(h, &g, &r) == 0 && r->fwNodeId != 62) return r;
        OhciSearchArg a = {h, 5};
        OhciSearchPacket(&a);
    }
    return nullptr;
}

// The echoing process: sends back every packet of the other card until SIGTERM.
int Echo(const std::string& bus, bool polling) {
    signal(SIGTERM, OnTerm);
    if (polling) XeloIntDisabled.store(1);
    PlatOhciCard* model = nullptr;
    OhciHandle h = OpenCard(bus, kPeer, &model);
    OhciRemoteCard* r = h ? FindPeer(h, kHere) : nullptr;
    if (!r) return 1;
    OhciRecvRequest req = {};
    req.guidHi = uint32_t(kHere >> 32);
    req.guidLo = uint32_t(kHere);
    if (OhciAddRecvRequest(h, &req) != 0) return 1;
    std::map<uint32_t, OhciAsyncSendDescr*> descr;
    OhciAsyncSendDescr* last = nullptr;
    while (!gStop.load()) {
        if (OhciWaitRecvReqAvail(h, &req, nullptr, 200) != 0) continue;
        int s = req.readIndex;
        uint32_t len = req.length[s] + req.length2[s];
        OhciAsyncSendDescr*& d = descr[len];
        if (!d && OhciAllocAsyncSendDescr(h, len, &d) != 0) return 1;
        if (last) OhciWaitLastSendDone(h, last);
        OhciWaitLastSendDone(h, d);
        memcpy(d->data, req.data[s], req.length[s]);
        if (req.data2[s]) memcpy(d->data + req.length[s], req.data2[s], req.length2[s]);
        OhciSetRecvReqDone(h, &req);
        OhciStartAsyncSend(h, d, r);
        last = d;
    }
    for (auto& kv : descr) OhciFreeAsyncSendDescr(h, kv.second);
    OhciRemoveAllRecvRequests(h);
    free(req.counters);
    OhciClose(h);
    PlatOhciRemoveCard(model);
    return 0;
}

void Report(const char* what, uint32_t size, std::vector<uint64_t>& v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    char bytes[32] = "";
    if (size) snprintf(bytes, sizeof bytes, "%5u bytes", size);
    printf("%-24s %11s  samples %6zu  median %8.1f us  p99 %8.1f us  max %8.1f us\n", what, bytes, n, v[n / 2] / 1e3,
           v[std::min(n - 1, n * 99 / 100)] / 1e3, v[n - 1] / 1e3);
}

// Round trips of every size through the echoing process.
bool RoundTrips(OhciHandle h, OhciRemoteCard* r, int samples, const char* what) {
    OhciRecvRequest req = {};
    req.guidHi = uint32_t(kPeer >> 32);
    req.guidLo = uint32_t(kPeer);
    if (OhciAddRecvRequest(h, &req) != 0) return false;
    // the other side is ready once it echoes; then whatever it still sends back is drained
    OhciAsyncSendDescr* ping = nullptr;
    if (OhciAllocAsyncSendDescr(h, 8, &ping) != 0) return false;
    bool ready = false;
    for (int k = 0; k < 100 && !ready; k++) {
        OhciWaitLastSendDone(h, ping);
        OhciStartAsyncSend(h, ping, r);
        ready = OhciWaitRecvReqAvail(h, &req, nullptr, 100) == 0;
        if (ready) OhciSetRecvReqDone(h, &req);
    }
    while (ready && OhciWaitRecvReqAvail(h, &req, nullptr, 300) == 0) OhciSetRecvReqDone(h, &req);
    OhciWaitLastSendDone(h, ping);
    OhciFreeAsyncSendDescr(h, ping);
    if (!ready) {
        fprintf(stderr, "the echoing process did not answer\n");
        return false;
    }
    for (uint32_t size : kSizes) {
        OhciAsyncSendDescr* d = nullptr;
        if (OhciAllocAsyncSendDescr(h, size, &d) != 0) return false;
        std::vector<uint64_t> t;
        t.reserve(size_t(samples));
        for (int i = -samples / 10; i < samples; i++) {  // the first tenth warms up
            OhciWaitLastSendDone(h, d);
            memcpy(d->data, &i, 4);
            uint64_t t0 = PlatNowNs();
            if (OhciStartAsyncSend(h, d, r) != 0 || OhciWaitRecvReqAvail(h, &req, nullptr, 2000) != 0) {
                fprintf(stderr, "round trip %d of %u bytes failed\n", i, size);
                return false;
            }
            uint64_t t1 = PlatNowNs();
            int32_t n = 0;
            memcpy(&n, req.data[req.readIndex], 4);
            OhciSetRecvReqDone(h, &req);
            if (n != i) {
                fprintf(stderr, "echo %d carries %d\n", i, n);
                return false;
            }
            if (i >= 0) t.push_back(t1 - t0);
        }
        Report(what, size, t);
        OhciWaitLastSendDone(h, d);
        OhciFreeAsyncSendDescr(h, d);
    }
    OhciRemoveAllRecvRequests(h);
    free(req.counters);
    return true;
}

// A controller event raised by another thread, to the return of the
// engine's wait; false when an event did not wake it within 2 s.
bool WakeLatency(OhciHandle h, int samples) {
    std::atomic<uint64_t> raisedAt{0};
    std::atomic<int> go{0};  // the event to raise next; -1: no more
    std::thread raiser([&] {
        for (int i = 0; i < samples; i++) {
            int g;
            while ((g = go.load()) != i + 1 && g >= 0) std::this_thread::yield();
            if (g < 0) return;
            PlatSleepNs(200000);  // the engine is in its wait by now
            raisedAt.store(PlatNowNs());
            VeWrite32(h->regs + OHCI_REG_INTEVENTSET, OHCI_INT_REQTXCOMPLETE);
        }
    });
    std::vector<uint64_t> t;
    bool woke = true;
    for (int i = 0; i < samples && woke; i++) {
        uint8_t before = h->reqTxCompleteCount;
        go.store(i + 1);
        const uint64_t end = PlatNowNs() + 2000000000u;
        while (h->reqTxCompleteCount == before && (woke = PlatNowNs() < end)) {
            OhciSearchArg a = {h, 1000};
            OhciSearchPacket(&a);
        }
        if (woke) t.push_back(PlatNowNs() - raisedAt.load());
    }
    go.store(-1);
    raiser.join();
    if (!t.empty()) Report("interrupt to wake", 0, t);
    if (!woke) BenchFail("interrupt to wake: event %zu of %d did not wake the wait within 2 s", t.size() + 1, samples);
    return woke;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--echo") == 0) return Echo(argv[2], atoi(argv[3]) != 0);
    const char* usage = "bench_ohci [samples, 10-10000000] (default 2000)";
    BenchArgCount(argc, argv, 1, usage);
    const int samples = int(BenchWholeArg(argc, argv, 1, 2000, 10, 10000000, usage));
    BenchSayCpus("bench_ohci");
    char dir[] = "/tmp/bench_ohci.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string bus = std::string(dir) + "/bus";
    bool ok = true;
    for (int polling = 0; polling <= 1 && ok; polling++) {
        // the echoing side in a process of its own (a fresh image: no threads of ours)
        pid_t child = fork();
        if (child == 0) {
            const char* mode = polling ? "1" : "0";
            execl("/proc/self/exe", argv[0], "--echo", bus.c_str(), mode, static_cast<char*>(nullptr));
            _exit(127);
        }
        if (polling) XeloIntDisabled.store(1);
        PlatOhciCard* model = nullptr;
        OhciHandle h = OpenCard(bus, kHere, &model);
        OhciRemoteCard* r = h ? FindPeer(h, kPeer) : nullptr;
        const char* what = polling ? "round trip (polling)" : "round trip (interrupt)";
        if (!r)
            ok = BenchFail("%s: the other card was not found on the bus", what);
        else if (!RoundTrips(h, r, samples, what))
            ok = BenchFail("%s: the round trips failed", what);
        XeloIntDisabled.store(0);
        if (h && !polling && ok) ok = WakeLatency(h, samples);
        kill(child, SIGTERM);
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ok = BenchFail("%s: the echoing process ended with status 0x%x", what, status);
        if (h) OhciClose(h);
        if (model) PlatOhciRemoveCard(model);
        unlink(bus.c_str());
    }
    rmdir(dir);
    return BenchExitStatus("bench_ohci");
}
