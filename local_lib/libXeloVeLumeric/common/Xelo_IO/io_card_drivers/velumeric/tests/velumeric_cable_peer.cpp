// A process at one end of a Lumeric cable, for the tests: puts one board on
// its PCI bus, enumerates through the board system layer and prints what it
// found.
//   velumeric_cable_peer cable PATH ID_HEX HOLD_MS  - sends its id on port 0
//     until the far id is read, keeps sending it for HOLD_MS, prints
//     "boards=%d connected=%d remote=%016llx result=%d"
//   velumeric_cable_peer share PATH|- HOLD_MS       - enumerates (with a board on
//     PATH, none for "-"), prints "result=%d count=%d", stays HOLD_MS
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "XeloGlobals.h"
#include "plat/clock.h"
#include "plat/lumeric_model.h"
#include "velumeric.h"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    cpuSpeedMhz = uint32_t(SysPageCyclesPerSec() / 1000000u);
    bool share = strcmp(argv[1], "share") == 0;
    PlatLumericBoardDesc d = {};
    d.device = 0x10;
    d.irq = 5;
    d.index = 0;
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
    bdStruct* b = boards[0];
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
