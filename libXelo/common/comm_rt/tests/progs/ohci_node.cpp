// One subsystem of a two-machine IEEE 1394 test: node 1 (the master, host
// alpha) or node 2 (host beta), each with one simulated card on a shared bus
// file. It joins the controller stand-in, then becomes a machine of its own
// (network and mount namespace, a fresh /dev/shm), sets up the transport
// through the connection layer and runs STEPS steps in lock step with the
// other node (node 1 sends then receives, node 2 receives then sends), every
// message stamped with its step and filled from it. Prints "init RC status S",
// "steps N" when every message matched, or the first failing transfer as
// "step I recv|send RC status S", then the transport's messages ("MSG ...").
// Usage: commrt_ohci_node NODE CONTROLLER BUSFILE GUID LENGTH STEPS [FAULT]
// FAULT: "unplugged" (the card's cable is out from the start), "pull:N" (node
// 2 pulls its cable after N steps and stops), "hold" (node 2 stops after the
// set-up and waits to be killed).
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
#include "plat/ohci_model.h"
#include "xelo_startup_messages.h"
#include "xelo_transport_node.h"

static char gModelName[] = "ohcinode";

int main(int argc, char** argv) {
    if (argc < 7) return 2;
    const int node = atoi(argv[1]);
    const char* controller = argv[2];
    const char* bus = argv[3];
    const uint64_t guid = strtoull(argv[4], nullptr, 16);
    const uint32_t length = uint32_t(atoi(argv[5]));
    const int steps = atoi(argv[6]);
    const std::string fault = argc > 7 ? argv[7] : "";
    const int pullAt = fault.rfind("pull:", 0) == 0 ? atoi(fault.c_str() + 5) : -1;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    MODEL_NAME = gModelName;
    const std::string name = "VE_TR_SYS_ohcinode_" + std::to_string(getpid());
    SystemControlMemory* mem = nullptr;
    int fd = -1;
    if (XeloSystemCtrl_Init(name.c_str(), &mem, &fd, 1000) != 0) return 2;
    // the memory stays mapped; its name goes before this process changes machine
    shm_unlink(("/" + name).c_str());
    global_print_level = 1;
    if (xelotest::JoinAsTransportNode(node, 2, "1 alpha 2 beta", controller) != 0) return 3;
    if (xelotest::EnterOwnMachine("16m") != 0) {
        perror("machine");
        return 4;
    }
    PlatOhciCardDesc d = {0x104C, 0x8023, 10, guid, bus};
    PlatOhciCard* card = PlatOhciAddCard(&d);
    if (!card) return 5;
    if (fault == "unplugged") PlatOhciCable(card, 0);
    std::vector<uint8_t> in(length), out(length), want(length);
    RtConn r{}, s{};
    r.period = s.period = 0.001;
    CommRtBlock ib{in.data(), length}, ob{out.data(), length};
    CommRtBlkList il{1, length, &ib}, ol{1, length, &ob};
    const int peer = node == 1 ? 2 : 1;
    CommRtRecvInit(&r, peer, &il);
    CommRtSendInit(&s, peer, &ol);
    const int rc = CommRtInit(COMMRT_TYPE_OHCI, nullptr);
    printf("init %d status %d\n", rc, int(XeloErrorStatus.load()));
    xelotest::PrintStartupMessages();
    global_print_level = 4;  // the run itself: errors and warnings only
    bool ok = rc == 0;
    if (ok && fault == "hold" && node == 2) {
        printf("holding\n");
        pause();
    }
    XeloExecState.store(XELO_STATE_RUNNING);
    for (int i = 1; ok && i <= steps; i++) {
        if (node == 2 && i == pullAt + 1) {
            PlatOhciCable(card, 0);
            printf("pulled\n");
            pause();
        }
        for (int phase = 0; phase < 2 && ok; phase++) {
            const bool sending = (node == 1) == (phase == 0);
            if (sending) {
                xelotest::FillStampedPayload(out.data(), length, node, i);
                const int x = CommRtXfer(&s);
                if (x != 0) {
                    printf("step %d send %d status %d\n", i, x, int(XeloErrorStatus.load()));
                    ok = false;
                }
            } else {
                const int x = CommRtXfer(&r);
                xelotest::FillStampedPayload(want.data(), length, peer, i);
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
    xelotest::PrintStartupMessages();
    XeloSystemCtrl_Stop(&mem, &fd);
    return 0;
}
