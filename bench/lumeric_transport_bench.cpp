// Per-step round trip through the Lumeric transport between two machines:
// two subsystems (forked children, node 1 and node 2) set up through the
// controller stand-in, each then a machine of its own (network and mount
// namespace, a fresh /dev/shm) with one simulated board, port 0 on one cable
// file, port 1 on a chain of I/O modules. Node 1 sends a step's message and
// waits for node 2's, which receives and sends it back, as the step loop of
// two subsystems in lock step does. Beside it, in the same run, a raw futex
// ping-pong in shared memory carrying the same bytes. Messages of 24 and
// 4084 bytes (the largest a board takes); prints the median, the 99th
// percentile and the maximum in microseconds.
// Usage: bench_lumeric_transport [round trips] (default 5000; needs the rights
// to make namespaces, as inside tools/testsupport/xelo_machine)
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "plat/sem.h"
#include "xelo_controller.h"

namespace {

char gModelName[] = "lumericbench";
constexpr uint32_t kMaxBytes = 4084;

void Report(const char* what, uint32_t bytes, std::vector<uint64_t>& ns) {
    if (ns.empty()) {
        printf("%-32s %5u bytes: failed\n", what, bytes);
        fflush(stdout);
        return;
    }
    std::sort(ns.begin(), ns.end());
    const double med = ns[ns.size() / 2] / 1000.0, p99 = ns[ns.size() * 99 / 100] / 1000.0, max = ns.back() / 1000.0;
    printf("%-32s %5u bytes: median %8.1f us  p99 %8.1f us  max %8.1f us  (%zu round trips)\n", what, bytes, med, p99,
           max, ns.size());
    fflush(stdout);
}

// One subsystem: joins the controller, becomes a machine of its own, sets up
// the transport and runs the round trips. The exit status of the child.
int Node(int node, const std::string& controller, const std::string& cable, uint32_t bytes, int rounds) {
    MODEL_NAME = gModelName;
    const std::string name = "VE_TR_SYS_lumericbench_" + std::to_string(getpid());
    SystemControlMemory* mem = nullptr;
    int fd = -1;
    if (XeloSystemCtrl_Init(name.c_str(), &mem, &fd, 1000) != 0) return 2;
    shm_unlink(("/" + name).c_str());  // stays mapped; the name goes before the machine changes
    global_print_level = 4;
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
    SendPidPorts(getpid(), 0, 0, &recvPort, &sendPort, controller.c_str());
    if (tmpCtrlSock <= 0) return 3;
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=32m") != 0) {
        perror("bench_lumeric_transport: a machine of its own");
        return 4;
    }
    PlatLumericBoardDesc d = {};
    d.device = 0x1B;  // with the port-0 DMA ring
    d.irq = 5;
    d.index = 0;
    d.ports = 2;
    d.cable[0] = cable.c_str();
    d.cable[1] = "chain:3";
    PlatLumericBoard* board = PlatLumericAddBoard(&d);
    if (!board) return 5;
    std::vector<uint8_t> in(bytes), out(bytes);
    RtConn r{}, s{};
    r.period = s.period = 0.001;
    CommRtBlock ib{in.data(), bytes}, ob{out.data(), bytes};
    CommRtBlkList il{1, bytes, &ib}, ol{1, bytes, &ob};
    const int peer = node == 1 ? 2 : 1;
    CommRtRecvInit(&r, peer, &il);
    CommRtSendInit(&s, peer, &ol);
    int rc = CommRtInit(COMMRT_TYPE_LUMERIC, nullptr);
    XeloExecState.store(XELO_STATE_RUNNING);
    std::vector<uint64_t> ns;
    ns.reserve(size_t(rounds));
    for (int i = 0; rc == 0 && i < rounds; i++) {
        if (node == 1) {
            memcpy(out.data(), &i, sizeof i);
            const uint64_t t0 = PlatNowNs();
            if (CommRtXfer(&s) != 0 || CommRtXfer(&r) != 0 || memcmp(in.data(), &i, sizeof i) != 0) {
                rc = 6;
                break;
            }
            ns.push_back(PlatNowNs() - t0);
        } else {
            if (CommRtXfer(&r) != 0) rc = 6;
            memcpy(out.data(), in.data(), bytes);
            if (rc == 0 && CommRtXfer(&s) != 0) rc = 6;
        }
    }
    if (node == 1) {
        if (rc != 0) ns.clear();
        Report("Lumeric transport", bytes, ns);
    }
    CommRtClose();
    PlatLumericRemoveBoard(board);
    XeloSystemCtrl_Stop(&mem, &fd);
    return rc;
}

void Transport(uint32_t bytes, int rounds) {
    xelotest::RecordingController ctrl{{"--subsystems", "2", "--timeout", "300"}};
    xelotest::TempDir dir;  // the cable file
    if (ctrl.address.empty()) {
        printf("Lumeric transport: the controller stand-in did not start\n");
        return;
    }
    fflush(stdout);
    pid_t kids[2];
    for (int node = 1; node <= 2; node++) {
        kids[node - 1] = fork();
        if (kids[node - 1] == 0) _exit(Node(node, ctrl.address, dir.File("cable"), bytes, rounds));
    }
    for (pid_t k : kids) {
        int st = 0;
        if (k > 0) waitpid(k, &st, 0);
        if (k > 0 && (!WIFEXITED(st) || WEXITSTATUS(st) != 0))
            printf("Lumeric transport: a subsystem ended with status 0x%x\n", st);
    }
    ctrl.Exit();
}

void RawFutex(uint32_t bytes, int rounds) {
    struct Pair {
        VeSem ping, pong;
        uint8_t data[2][kMaxBytes];
    };
    Pair* p = static_cast<Pair*>(mmap(nullptr, sizeof(Pair), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (p == MAP_FAILED) return;
    VeSemInit(&p->ping, 1, 0);
    VeSemInit(&p->pong, 1, 0);
    const pid_t child = fork();
    if (child == 0) {
        for (int i = 0; i < rounds; i++) {
            VeSemWait(&p->ping);
            memcpy(p->data[1], p->data[0], bytes);
            VeSemPost(&p->pong);
        }
        _exit(0);
    }
    std::vector<uint64_t> ns;
    ns.reserve(size_t(rounds));
    static uint8_t local[kMaxBytes] = {};
    for (int i = 0; i < rounds; i++) {
        const uint64_t t0 = PlatNowNs();
        memcpy(p->data[0], local, bytes);
        VeSemPost(&p->ping);
        VeSemWait(&p->pong);
        memcpy(local, p->data[1], bytes);
        ns.push_back(PlatNowNs() - t0);
    }
    waitpid(child, nullptr, 0);
    munmap(p, sizeof(Pair));
    Report("raw futex ping-pong", bytes, ns);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 5000;
    if (rounds < 1) {
        fprintf(stderr, "usage: bench_lumeric_transport [round trips >= 1]\n");
        return 2;
    }
    setenv("DISPLAY_PRINTF", "OFF", 1);
    for (uint32_t bytes : {24u, kMaxBytes}) {
        Transport(bytes, rounds);
        RawFutex(bytes, rounds);
    }
    return 0;
}
