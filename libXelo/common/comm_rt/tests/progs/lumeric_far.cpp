// The far end of a Lumeric link for the transport's set-up tests: a board of
// another machine (beta, 10.0.0.2) plugged into the test's cable on port 0.
// It enumerates, writes the file DIR/ready, and writes its identity on the
// port every 10 ms, as a far boss's probe does (mode "now"; the near board's
// initialisation forgets what came before it), or each time DIR/go appears
// (mode "ask": the file is removed, the identity written, DIR/done written). With a controller
// address it also takes part in the set-up exchanges as logical node 2, the
// boss of beta: its block holds its card map (its board linked to the first
// identity it reads on the port) and its local map (node 2, connected both
// ways to node 1; RECV|SEND|BOTH|NONE gives the directions). It ends at
// SIGTERM, or after 60 s.
// Usage: commrt_lumeric_far CABLE INDEX GID_HEX DIR now|ask [CONTROLLER [DIRECTIONS]]
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "XeloBytes.h"
#include "XeloController.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "plat/clock.h"
#include "plat/lumeric_model.h"
#include "velumeric.h"

static volatile sig_atomic_t gEnd = 0;
static void OnTerm(int) { gEnd = 1; }

static bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
static void Touch(const std::string& p) {
    FILE* f = fopen(p.c_str(), "w");
    if (f) fclose(f);
}

int main(int argc, char** argv) {
    if (argc < 6) return 2;
    struct sigaction sa = {};
    sa.sa_handler = OnTerm;  // no restart: a wait on the controller ends too
    sigaction(SIGTERM, &sa, nullptr);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    global_print_level = 4;
    cpuSpeedMhz = uint32_t(SysPageCyclesPerSec() / 1000000u);  // the driver's receive times count in it
    const std::string dir = argv[4], mode = argv[5];
    const int index = atoi(argv[2]);
    const uint64_t gid = strtoull(argv[3], nullptr, 16);
    PlatLumericBoardDesc d = {};
    d.device = 0x10;
    d.irq = 9;
    d.index = uint8_t(index);
    d.ports = 1;
    d.cable[0] = argv[1];
    PlatLumericBoard* model = PlatLumericAddBoard(&d);
    if (!model) return 3;
    bdStruct* boards[16] = {};
    int count = 0;
    if (vesystem_getBoards(1, &count, boards) != 1 || !boards[index]) return 4;
    bdStruct* b = boards[index];
    Touch(dir + "/ready");
    if (mode == "now") velumeric_setLocalId(b, 0, gid);
    if (argc > 6) {
        const std::string ways = argc > 7 ? argv[7] : "BOTH";
        XeloLogicalNode = 2;
        XeloAutoRunMode = 0;
        XeloControllerSetReplyTimeout(30000);
        uint16_t recvPort = 41002, sendPort = 42002;
        SendPidPorts(getpid(), 0, 0, &recvPort, &sendPort, argv[6]);
        if (tmpCtrlSock <= 0) return 5;
        uint64_t far = 0;
        for (uint64_t end = PlatNowNs() + 20000000000ull; PlatNowNs() < end && !gEnd;) {
            velumeric_setLocalId(b, 0, gid);
            if (velumeric_getRemoteId(b, 0, &far) == 1) break;
            PlatSleepMs(5);
        }
        // the block: card map (slot index), then the local map of one entry
        std::vector<uint8_t> block(6 + 672 + 136, 0);
        XeloPutU16(block.data(), 0, uint16_t(672 + 136));
        XeloPutU16(block.data(), 2, 2);
        uint8_t* slot = block.data() + 6 + 42 * index;
        XeloPutField<uint64_t>(slot, 0, gid);
        slot[9] = far ? 1 : 0;
        XeloPutField<uint64_t>(slot, 10, far);
        uint8_t* map = block.data() + 6 + 672;
        map[0] = 1;
        map[1] = 2;     // node 2
        map[2] = 0x01;  // published
        const uint8_t flags = ways == "RECV" ? 0x02 : ways == "SEND" ? 0x01 : ways == "NONE" ? 0 : 0x03;
        map[3] = flags ? 1 : 0;
        map[4] = 1;  // peer 1
        map[5] = flags;
        uint8_t* reply = nullptr;
        int rc = SendCommrtExtraInfo(0, reinterpret_cast<const ExtraInfoBlock*>(block.data()), &reply);
        free(reply);
        reply = nullptr;
        if (rc == 0) rc = SendCommrtExtraInfo(0, nullptr, &reply);
        free(reply);
        reply = nullptr;
        if (rc == 0) rc = SendCommrtExtraInfo(1, nullptr, &reply);
        free(reply);
        printf("far exchanges %d remote %016llx\n", rc, static_cast<unsigned long long>(far));
    }
    for (uint64_t end = PlatNowNs() + 60000000000ull, next = 0; !gEnd && PlatNowNs() < end;) {
        if (mode == "now" && PlatNowNs() >= next) {
            velumeric_setLocalId(b, 0, gid);
            next = PlatNowNs() + 10000000u;
        }
        if (mode == "ask" && Exists(dir + "/go")) {
            unlink((dir + "/go").c_str());
            velumeric_setLocalId(b, 0, gid);
            Touch(dir + "/done");
        }
        PlatSleepMs(1);
    }
    velumeric_closeBoard(b);
    PlatLumericRemoveBoard(model);
    return 0;
}
