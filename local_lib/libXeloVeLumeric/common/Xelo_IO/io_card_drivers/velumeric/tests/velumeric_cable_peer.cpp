// A process at one end of a Lumeric cable, for the tests: puts one board on
// its PCI bus, enumerates through the board system layer and prints what it
// found.
//   velumeric_cable_peer cable PATH ID_HEX HOLD_MS INDEX - with a board of that
//     index switch (the machine's boards differ in it), sends its id on port 0
//     until the far id is read, keeps sending it for HOLD_MS, prints
//     "boards=%d connected=%d remote=%016llx result=%d"
//   velumeric_cable_peer boss PATH ID_HEX HOLD_MS    - the DMA board 0x1B index 0 on
//     PATH: enumerates, prints "boss ready", sends its id on port 0 until SIGTERM
//     (for HOLD_MS at most), prints "boss boards=%d"
//   velumeric_cable_peer owner PATH COUNT           - the same board, driven from a
//     second process: sets up its DMA ring point to point, prints "ready", takes
//     COUNT packets (packet i: i % 1000 + 1 words of value i) waiting for the
//     pulses, printing "took %d" after each, then "owner got=%d bad=%d"
//   velumeric_cable_peer share PATH|- HOLD_MS       - enumerates (with a board on
//     PATH, none for "-"), prints "result=%d count=%d", stays HOLD_MS
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "XeloGlobals.h"
#include "plat/clock.h"
#include "plat/lumeric_model.h"
#include "velumeric.h"
#include "velumericRegs.h"

namespace {
volatile sig_atomic_t gStop = 0;
void Stop(int) { gStop = 1; }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    cpuSpeedMhz = uint32_t(SysPageCyclesPerSec() / 1000000u);
    bool share = strcmp(argv[1], "share") == 0;
    if (strcmp(argv[1], "boss") == 0 || strcmp(argv[1], "owner") == 0) {
        bool boss = argv[1][0] == 'b';
        PlatLumericBoardDesc rd = {};
        rd.device = 0x1B;
        rd.irq = 5;
        rd.ports = 1;
        rd.cable[0] = argv[2];
        PlatLumericBoard* model = PlatLumericAddBoard(&rd);
        if (!model) return 3;
        bdStruct* all[16] = {};
        int n = 0;
        if (vesystem_getBoards(1, &n, all) != 1 || !all[0]) return 4;
        bdStruct* b = all[0];
        if (boss) {
            if (argc < 5) return 2;
            signal(SIGTERM, Stop);
            printf("boss ready\n");
            fflush(stdout);
            uint64_t id = strtoull(argv[3], nullptr, 16);
            uint64_t until = PlatNowNs() + uint64_t(atoi(argv[4])) * 1000000u;
            while (!gStop && PlatNowNs() < until) {
                velumeric_setLocalId(b, 0, id);
                PlatSleepMs(10);
            }
            printf("boss boards=%d\n", n);
        } else {
            int count = atoi(argv[3]);
            velumeric_bdSetP2PMode(b);
            uint8_t* ring = nullptr;
            VeNtoMedia* media = nullptr;
            if (velumeric_bdDmaInit(b, 0, 8192, &ring, &media) != 1 || !ring || !media) return 5;
            velumeric_enableIRQForBoard(b);
            velumeric_setInitDone(b);
            printf("ready\n");
            fflush(stdout);
            uint8_t* curr = ring;
            int got = 0, bad = 0;
            auto ready = [&] { return __atomic_load_n(reinterpret_cast<uint32_t*>(curr + 4), __ATOMIC_ACQUIRE) & VELUMERIC_COUNT_READY; };
            for (int i = 0; i < count; i++) {
                if (!ready()) {
                    velumeric_bdSetWaiting(b);
                    if (!ready()) VeMsgCheckMedia(media, 3000);
                }
                uint64_t end = PlatNowNs() + 3000000000ull;
                while (!ready() && PlatNowNs() < end) {
                }
                if (!ready()) break;
                const uint32_t* e = reinterpret_cast<const uint32_t*>(curr);
                uint32_t words = (e[1] >> 2) & 0xFFFu;
                bool ok = words == uint32_t(i % 1000 + 2);
                for (uint32_t k = 0; ok && k + 1 < words; k++) ok = e[2 + k] == uint32_t(i);
                got++;
                bad += ok ? 0 : 1;
                printf("took %d\n", got);
                fflush(stdout);
                curr = ring + velumeric_nextEntryOffset(uint32_t(curr - ring), words, 32768);
            }
            printf("owner got=%d bad=%d\n", got, bad);
        }
        fflush(stdout);
        velumeric_closeBoard(b);
        PlatLumericRemoveBoard(model);
        return 0;
    }
    PlatLumericBoardDesc d = {};
    d.device = 0x10;
    d.irq = 5;
    d.index = uint8_t(!share && argc > 5 ? atoi(argv[5]) : 0);
    d.ports = 1;
    d.cable[0] = argv[2];
    PlatLumericBoard* board = nullptr;
    if (!share || strcmp(argv[2], "-") != 0) {
        board = PlatLumericAddBoard(&d);
        if (!board) return 3;
    }
    bdStruct* boards[16] = {};
    int count = -1;
    int result = vesystem_getBoards(1, &count, boards);
    if (share) {
        printf("result=%d count=%d\n", result, count);
        fflush(stdout);
        PlatSleepMs(uint32_t(atoi(argv[3])));
        for (auto* b : boards)
            if (b) velumeric_closeBoard(b);
        PlatLumericRemoveBoard(board);
        return 0;
    }
    if (argc < 5) return 2;
    uint64_t id = strtoull(argv[3], nullptr, 16);
    int hold = atoi(argv[4]);
    bdStruct* b = boards[d.index];
    uint64_t remote = 0;
    int r = -3;
    if (b) {
        uint64_t end = PlatNowNs() + 5000000000ull;
        while (PlatNowNs() < end) {
            velumeric_setLocalId(b, 0, id);
            r = velumeric_getRemoteId(b, 0, &remote);
            if (r == 1) break;
            PlatSleepMs(10);
        }
        uint64_t until = PlatNowNs() + uint64_t(hold) * 1000000u;
        while (PlatNowNs() < until) {
            velumeric_setLocalId(b, 0, id);
            PlatSleepMs(10);
        }
    }
    printf("boards=%d connected=%d remote=%016llx result=%d\n", count, b ? b->nbConnectedPorts : -1,
           static_cast<unsigned long long>(remote), r);
    fflush(stdout);
    if (b) velumeric_closeBoard(b);
    PlatLumericRemoveBoard(board);
    return 0;
}
