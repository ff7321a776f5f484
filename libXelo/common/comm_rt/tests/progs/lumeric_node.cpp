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
// all), "hold" (stops after the set-up and waits to be killed).
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CommRt.h"
#include "XeloController.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloSystemCtrl.h"
#include "plat/clock.h"
#include "plat/lumeric_model.h"

static char gModelName[] = "lumericnode";

// Prints the messages queued so far, one "MSG" line each.
static void Drain(void) {
    for (SystemRequestSlot* slot = XeloSystemCtrl_NextStartupSlot(); slot; slot = XeloSystemCtrl_NextStartupSlot()) {
        int len = 0;
        const char* text = XeloSystemCtrl_SlotText(slot, &len);
        if (text) printf("MSG %.*s\n", len, text);
    }
}

static void Fill(uint8_t* p, uint32_t length, int node, int step) {
    for (uint32_t i = 0; i < length; i++) p[i] = uint8_t(step * 7 + node + i);
    if (length >= 8) {
        const double stamp = step;
        memcpy(p, &stamp, 8);
    }
}

int main(int argc, char** argv) {
    if (argc < 7) return 2;
    const int node = atoi(argv[1]);
    const char* controller = argv[2];
    const char* cable = argv[3];
    const uint32_t recvBytes = uint32_t(atoi(argv[4])), sendBytes = uint32_t(atoi(argv[5]));
    const int steps = atoi(argv[6]);
    const std::string fault = argc > 7 ? argv[7] : "";
    setvbuf(stdout, nullptr, _IOLBF, 0);
    MODEL_NAME = gModelName;
    const std::string name = "VE_TR_SYS_lumericnode_" + std::to_string(getpid());
    SystemControlMemory* mem = nullptr;
    int fd = -1;
    if (XeloSystemCtrl_Init(name.c_str(), &mem, &fd, 4000) != 0) return 2;
    shm_unlink(("/" + name).c_str());
    global_print_level = 2;
    cpuSpeedMhz = uint32_t(SysPageCyclesPerSec() / 1000000u);
    XeloLogicalNode = node;
    XeloMaster = node == 1;
    XeloInstanceId = 7;
    nbSubSys = 2;
    logNodeMax = 10;
    XeloAutoRunMode = 0;
    subSysSampleTime = 0.001;
    XeloStatusDecimation = 1;
    XeloControllerSetReplyTimeout(30000);
    setenv("nODE_mAP_lOG_nAME", "1 alpha 2 beta", 1);
    setenv("nODE_mAP_nAME_iPaDDR", "alpha 10.0.0.1 beta 10.0.0.2", 1);
    uint16_t recvPort = 41000, sendPort = 42000;
    SendPidPorts(getpid(), 0, 0, &recvPort, &sendPort, controller);
    if (tmpCtrlSock <= 0) return 3;
    // a machine of its own from here: the controller's socket stays where it was made
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=32m") != 0) {
        perror("machine");
        return 4;
    }
    PlatLumericBoard* board = nullptr;
    if (fault != "noboard") {
        PlatLumericBoardDesc d = {};
        d.device = 0x1B;
        d.irq = 5;
        d.index = uint8_t(node == 1 ? 0 : 3);
        d.ports = 2;
        d.cable[fault == "port1" ? 1 : 0] = cable;
        board = PlatLumericAddBoard(&d);
        if (!board) return 5;
    }
    std::vector<uint8_t> in(recvBytes), out(sendBytes), want(recvBytes);
    RtConn r{}, s{};
    r.period = s.period = 0.001;
    CommRtBlock ib{in.data(), recvBytes}, ob{out.data(), sendBytes};
    CommRtBlkList il{1, recvBytes, &ib}, ol{1, sendBytes, &ob};
    const int peer = node == 1 ? 2 : 1;
    CommRtRecvInit(&r, peer, &il);
    CommRtSendInit(&s, peer, &ol);
    const int rc = CommRtInit(COMMRT_TYPE_LUMERIC, nullptr);
    printf("init %d status %d\n", rc, int(XeloErrorStatus.load()));
    if (access("/dev/shm/LUMERIC_LOCAL_MAP_7", F_OK) != 0) printf("map gone\n");
    Drain();
    global_print_level = 4;  // the run itself: errors and warnings only
    bool ok = rc == 0;
    if (ok && fault == "hold") {
        printf("holding\n");
        pause();
    }
    XeloExecState.store(XELO_STATE_RUNNING);
    for (int i = 1; ok && i <= steps; i++) {
        for (int phase = 0; phase < 2 && ok; phase++) {
            const bool sending = (node == 1) == (phase == 0);
            if (sending) {
                Fill(out.data(), sendBytes, node, i);
                const int x = CommRtXfer(&s);
                if (x != 0) {
                    printf("step %d send %d status %d\n", i, x, int(XeloErrorStatus.load()));
                    ok = false;
                }
            } else {
                const int x = CommRtXfer(&r);
                Fill(want.data(), recvBytes, peer, i);
                if (x != 0) {
                    printf("step %d recv %d status %d\n", i, x, int(XeloErrorStatus.load()));
                    ok = false;
                } else if (in != want) {
                    printf("step %d recv mismatch\n", i);
                    ok = false;
                }
            }
        }
        if (ok && i == steps) printf("steps %d\n", steps);
    }
    CommRtClose();
    Drain();
    if (board) PlatLumericRemoveBoard(board);
    XeloSystemCtrl_Stop(&mem, &fd);
    return 0;
}
