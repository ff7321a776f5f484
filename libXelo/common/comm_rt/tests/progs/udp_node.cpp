// Logical node 1 of a UDP test: sets up the UDP transport with node 2 (one
// receive and one send connection of the given data length, auto-run mode,
// no controller), prints "port N", reads node 2's port from standard input,
// then receives (recv N) or sends (send N) N messages of a step stamp (a
// double) and a value, printing one line per transfer (a sender then keeps
// its transport, which answers requests, until its standard input ends), and
// ends with the messages the transport printed (one "MSG" line each). It has the program's
// signal handlers, so a signal (SIGCHLD, say) interrupts its waits.
// Usage: commrt_udp_node recv|send|nofd LENGTH N  (nofd: set-up with room for
// one more descriptor only, so the receive thread cannot open its socket)
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CommRt.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloSignals.h"
#include "XeloSystemCtrl.h"
#include "xelo_startup_messages.h"

static char gModelName[] = "udpnode";

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const bool recv = strcmp(argv[1], "recv") == 0;
    const uint32_t length = uint32_t(atoi(argv[2]));
    const int steps = atoi(argv[3]);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    XeloInstallSignalHandlers();
    MODEL_NAME = gModelName;
    const std::string name = "VE_TR_SYS_udpnode_" + std::to_string(getpid());
    SystemControlMemory* mem = nullptr;
    int fd = -1;
    if (XeloSystemCtrl_Init(name.c_str(), &mem, &fd, 1000) != 0) return 2;
    global_print_level = 1;
    XeloLogicalNode = 1;
    logNodeMax = 10;
    XeloAutoRunMode = 1;
    subSysSampleTime = 0.001;
    XeloStatusDecimation = 1;
    setenv("nODE_mAP_lOG_nAME", "1 hostA 2 hostB", 1);
    setenv("nODE_mAP_nAME_iPaDDR", "hostA 127.0.0.1 hostB 127.0.0.1", 1);
    std::vector<uint8_t> in(length + 8), out(length + 8);
    RtConn r{}, s{};
    r.period = s.period = 0.001;
    CommRtBlock ib{in.data(), length}, ob{out.data(), length};
    CommRtBlkList il{1, length, &ib}, ol{1, length, &ob};
    CommRtRecvInit(&r, 2, &il);
    CommRtSendInit(&s, 2, &ol);
    if (strcmp(argv[1], "nofd") == 0) {
        const int next = dup(0);  // the lowest free descriptor
        close(next);
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rlim_t(next + 1);  // the send socket's
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    uint16_t port = 0;
    const int rc = CommRtInit(COMMRT_TYPE_UDP, &port);
    printf("init %d status %d port %d\n", rc, int(XeloErrorStatus.load()), int(port));
    if (rc == 0) {
        unsigned peerPort = 0;
        if (scanf("%u", &peerPort) != 1) return 3;
        uint8_t table[22] = {};
        table[0] = 2;  // two entries
        table[2] = 1;
        table[4] = uint8_t(port), table[5] = uint8_t(port >> 8);
        table[12] = 2;
        table[14] = uint8_t(peerPort), table[15] = uint8_t(peerPort >> 8);
        CommRtSetNodeAddresses(table);
        XeloExecState.store(XELO_STATE_RUNNING);
        for (int i = 1; i <= steps; i++) {
            if (recv) {
                const int x = CommRtXfer(&r);
                double stamp = 0;
                if (length >= 8) memcpy(&stamp, in.data(), 8);
                printf("recv %d status %d stamp %.0f\n", x, int(XeloErrorStatus.load()), stamp);
                if (x != 0) break;
            } else {
                const double stamp = i;
                if (length >= 8) memcpy(out.data(), &stamp, 8);
                printf("send %d\n", CommRtXfer(&s));
                usleep(100000);
            }
        }
        // requests that come late, from a peer the machine held off, are still answered
        if (!recv)
            while (getchar() != EOF) {
            }
    }
    CommRtClose();
    xelotest::PrintStartupMessages();
    XeloSystemCtrl_Stop(&mem, &fd);
    return 0;
}
