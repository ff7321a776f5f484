// One subsystem of a two-machine Lumeric test: node 1 (host alpha, board 0)
// or node 2 (host beta, board 3), each board with two ports, one of them on
// the shared cable file. It joins the controller stand-in, then becomes a
// machine of its own (network and mount namespace, a fresh /dev/shm), sets
// up the transport through the connection layer and runs STEPS steps in lock
// step with the other node (node 1 sends then receives, node 2 receives then
// sends), every message stamped with its step and filled from it. Prints
// "init RC status S", "steps N" when every message matched, or the first
// failing transfer as "step I recv|send RC status S", then "map gone" when no
// local map is left, and the transport's messages ("MSG ...").
// Usage: commrt_lumeric_node NODE CONTROLLER CABLE RECV_BYTES SEND_BYTES STEPS [FAULT]
// FAULT: "port1" (the cable on the board's port 1), "noboard" (no board at
// all), "hold" (stops after the set-up and waits to be killed), "three"
// (three subsystems: node 3 on alpha too, in node 1's machine, with alpha's
// board 1 on the cable CABLE2 to beta's board 4; node 2 talks to both,
// receiving from each, then sending to each).
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "CommRt.h"
#include "XeloController.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloSystemCtrl.h"
#include "plat/clock.h"
#include "plat/lumeric_model.h"
#include "xelo_startup_messages.h"
#include "xelo_transport_node.h"

static char gModelName[] = "lumericnode";

int main(int argc, char** argv) {
    if (argc < 7) return 2;
    const int node = atoi(argv[1]);
    const char* controller = argv[2];
    const char* cable = argv[3];
    const uint32_t recvBytes = uint32_t(atoi(argv[4])), sendBytes = uint32_t(atoi(argv[5]));
    const int steps = atoi(argv[6]);
    const std::string fault = argc > 7 ? argv[7] : "";
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool three = fault == "three";
    MODEL_NAME = gModelName;
    const std::string name = "VE_TR_SYS_lumericnode_" + std::to_string(getpid());
    SystemControlMemory* mem = nullptr;
    int fd = -1;
    if (XeloSystemCtrl_Init(name.c_str(), &mem, &fd, 4000) != 0) return 2;
    shm_unlink(("/" + name).c_str());
    global_print_level = 2;
    cpuSpeedMhz = uint32_t(SysPageCyclesPerSec() / 1000000u);
    if (xelotest::JoinAsTransportNode(node, three ? 3 : 2, three ? "1 alpha 2 beta 3 alpha" : "1 alpha 2 beta",
                                      controller) != 0)
        return 3;
    // a machine of its own from here (node 3 joins node 1's): the controller's
    // socket stays where it was made
    const std::string alpha = std::string(cable) + ".alpha";
    if (node == 3) {
        int pid = 0;
        for (uint64_t end = PlatNowNs() + 30000000000ull; PlatNowNs() < end && pid == 0; PlatSleepMs(10)) {
            FILE* f = fopen(alpha.c_str(), "r");
            if (f && fscanf(f, "%d", &pid) != 1) pid = 0;
            if (f) fclose(f);
        }
        const int net = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY);
        const int mnt = open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY);
        if (pid == 0 || net < 0 || mnt < 0 || setns(net, CLONE_NEWNET) != 0 || setns(mnt, CLONE_NEWNS) != 0) {
            perror("machine alpha");
            return 4;
        }
        close(net);
        close(mnt);
    } else if (xelotest::EnterOwnMachine("32m") != 0) {
        perror("machine");
        return 4;
    }
    // the boards: node 1 every board of alpha, node 3 its own one of them, node 2 beta's
    const std::string cable2 = std::string(cable) + "2";
    std::vector<std::pair<int, std::string>> mine;
    if (fault != "noboard") {
        if (node != 3) mine.push_back({node == 1 ? 0 : 3, cable});
        if (three && node != 2) mine.push_back({1, cable2});
        if (three && node == 2) mine.push_back({4, cable2});
    }
    std::vector<PlatLumericBoard*> boards;
    for (auto& [index, path] : mine) {
        PlatLumericBoardDesc d = {};
        d.device = 0x1B;
        d.irq = uint8_t(5 + index);
        d.index = uint8_t(index);
        d.ports = 2;
        d.cable[fault == "port1" ? 1 : 0] = path.c_str();
        PlatLumericBoard* b = PlatLumericAddBoard(&d);
        if (!b) return 5;
        boards.push_back(b);
    }
    if (node == 1 && three) {
        FILE* f = fopen((alpha + ".tmp").c_str(), "w");
        if (!f) return 6;
        fprintf(f, "%d\n", int(getpid()));
        fclose(f);
        rename((alpha + ".tmp").c_str(), alpha.c_str());
    }
    // one receive and one send per peer
    std::vector<int> peers = node == 2 ? (three ? std::vector<int>{1, 3} : std::vector<int>{1}) : std::vector<int>{2};
    const size_t n = peers.size();
    std::vector<std::vector<uint8_t>> in(n, std::vector<uint8_t>(recvBytes)), out(n, std::vector<uint8_t>(sendBytes));
    std::vector<uint8_t> want(recvBytes);
    std::vector<RtConn> r(n), s(n);
    std::vector<CommRtBlock> ib(n), ob(n);
    std::vector<CommRtBlkList> il(n), ol(n);
    for (size_t k = 0; k < n; k++) {
        r[k] = s[k] = RtConn{};
        r[k].period = s[k].period = 0.001;
        ib[k] = {in[k].data(), recvBytes};
        ob[k] = {out[k].data(), sendBytes};
        il[k] = {1, recvBytes, &ib[k]};
        ol[k] = {1, sendBytes, &ob[k]};
        CommRtRecvInit(&r[k], peers[k], &il[k]);
        CommRtSendInit(&s[k], peers[k], &ol[k]);
    }
    const int rc = CommRtInit(COMMRT_TYPE_LUMERIC, nullptr);
    printf("init %d status %d\n", rc, int(XeloErrorStatus.load()));
    if (access("/dev/shm/LUMERIC_LOCAL_MAP_7", F_OK) != 0) printf("map gone\n");
    xelotest::PrintStartupMessages();
    global_print_level = 4;  // the run itself: errors and warnings only
    bool ok = rc == 0;
    if (ok && fault == "hold") {
        printf("holding\n");
        pause();
    }
    XeloExecState.store(XELO_STATE_RUNNING);
    for (int i = 1; ok && i <= steps; i++) {
        for (int phase = 0; phase < 2 && ok; phase++) {
            const bool sending = (node != 2) == (phase == 0);
            for (size_t k = 0; k < n && ok; k++) {
                if (sending) {
                    xelotest::FillStampedPayload(out[k].data(), sendBytes, node, i);
                    const int x = CommRtXfer(&s[k]);
                    if (x != 0) {
                        printf("step %d send %d status %d\n", i, x, int(XeloErrorStatus.load()));
                        ok = false;
                    }
                } else {
                    const int x = CommRtXfer(&r[k]);
                    xelotest::FillStampedPayload(want.data(), recvBytes, peers[k], i);
                    if (x != 0) {
                        printf("step %d recv %d status %d\n", i, x, int(XeloErrorStatus.load()));
                        ok = false;
                    } else if (in[k] != want) {
                        printf("step %d recv mismatch\n", i);
                        ok = false;
                    }
                }
            }
        }
        if (ok && i == steps) printf("steps %d\n", steps);
    }
    CommRtClose();
    xelotest::PrintStartupMessages();
    for (PlatLumericBoard* b : boards) PlatLumericRemoveBoard(b);
    XeloSystemCtrl_Stop(&mem, &fd);
    return 0;
}
