// Latency of a host-to-host packet between two simulated Lumeric boards on one
// cable: from the send to the entry complete in the receiver's port-0 DMA
// ring, and to the point-to-point pulse a waiting receiver gets. What it
// checks (exit status 1 when any fails): every packet's entry complete, with
// the packet's words, and its pulse received; the latencies are figures only.
// Usage: bench_lumeric [samples] [words]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "XeloGlobals.h"
#include "bench_check.h"
#include "plat/clock.h"
#include "plat/lumeric_model.h"
#include "velumeric.h"
#include "velumericRegs.h"

namespace {

void Report(const char* what, std::vector<uint64_t>& v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    printf("%-34s samples %6zu  median %8.1f us  p99 %8.1f us  max %8.1f us\n", what, n, double(v[n / 2]) / 1e3,
           double(v[std::min(n - 1, n * 99 / 100)]) / 1e3, double(v[n - 1]) / 1e3);
}

bool Ready(const uint8_t* e) {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(e + 4), __ATOMIC_ACQUIRE) & VELUMERIC_COUNT_READY;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "bench_lumeric [samples, 10-10000000] [words, 0-1023] (defaults 2000 and 256)";
    BenchArgCount(argc, argv, 2, usage);
    const int samples = int(BenchWholeArg(argc, argv, 1, 2000, 10, 10000000, usage));
    const int words = int(BenchWholeArg(argc, argv, 2, 256, 0, VELUMERIC_MAX_SEND_WORDS, usage));
    BenchSayCpus("bench_lumeric");
    cpuSpeedMhz = uint32_t(SysPageCyclesPerSec() / 1000000u);
    char dir[] = "/tmp/bench_lumeric.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string cable = std::string(dir) + "/cable";
    PlatLumericBoardDesc tx = {0x10, 9, 1, 1, {cable.c_str()}};
    PlatLumericBoardDesc rx = {0x1B, 5, 0, 1, {cable.c_str()}};
    PlatLumericBoard* mt = PlatLumericAddBoard(&tx);
    PlatLumericBoard* mr = PlatLumericAddBoard(&rx);
    bdStruct* boards[16] = {};
    int count = 0;
    if (!mt || !mr || vesystem_getBoards(1, &count, boards) != 1 || !boards[0] || !boards[1]) {
        fprintf(stderr, "bench_lumeric: boards not set up\n");
        return 1;
    }
    bdStruct* r = boards[0];
    bdStruct* t = boards[1];
    velumeric_bdSetP2PMode(r);
    uint8_t* ring = nullptr;
    VeNtoMedia* media = nullptr;
    if (velumeric_bdDmaInit(r, 0, 8192, &ring, &media) != 1 || !media) return 1;
    velumeric_enableIRQForBoard(r);
    velumeric_setInitDone(r);
    std::vector<uint32_t> data(size_t(words), 0x5A5A5A5Au);
    std::vector<uint64_t> toEntry, toPulse;
    uint8_t* curr = ring;
    int lost = 0, incomplete = 0, changed = 0;
    for (int i = 0; i < samples; i++) {
        if (words > 0) data[0] = uint32_t(i);  // each packet its own
        velumeric_bdSetWaiting(r);
        uint64_t t0 = PlatNowNs();
        velumeric_bdHostSend(t, 0, data.data(), words);
        uint64_t end = t0 + 1000000000u;
        while (!Ready(curr) && PlatNowNs() < end) {
        }
        uint64_t t1 = PlatNowNs();
        if (!Ready(curr)) {
            incomplete++;
            break;  // the ring's place of the next entry is unknown
        }
        if (VeMsgCheckMedia(media, 1000) != 0) {
            lost++;
            continue;
        }
        uint64_t t2 = PlatNowNs();
        toEntry.push_back(t1 - t0);
        toPulse.push_back(t2 - t0);
        const uint32_t* entry = reinterpret_cast<const uint32_t*>(curr);
        uint32_t n = (entry[1] >> 2) & 0xFFFu;
        // the packet's words, then the link's trailing word
        if (n != uint32_t(words) + 1 || !std::equal(data.begin(), data.end(), entry + 2)) changed++;
        curr = ring + velumeric_nextEntryOffset(uint32_t(curr - ring), n, 32768);
    }
    printf("bench_lumeric: %d-word host packets, board to board over a cable file\n", words);
    if (!toEntry.empty()) {
        Report("send to ring entry", toEntry);
        Report("send to pulse", toPulse);
    }
    if (incomplete) BenchFail("packet %zu's ring entry not complete within 1 s", toEntry.size() + size_t(lost));
    if (lost) BenchFail("pulses not received: %d of %d", lost, samples);
    if (changed) BenchFail("ring entries without the packet's words: %d of %d", changed, samples);
    velumeric_closeBoard(r);
    velumeric_closeBoard(t);
    PlatLumericRemoveBoard(mt);
    PlatLumericRemoveBoard(mr);
    unlink(cable.c_str());
    rmdir(dir);
    return BenchExitStatus("bench_lumeric");
}
