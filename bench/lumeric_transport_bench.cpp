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
// What it checks (exit status 1 when any fails): every round trip of both
// comes back carrying what was sent and both subsystems end cleanly; the
// round-trip times are figures only.
// Usage: bench_lumeric_transport [round trips] (default 5000; needs the rights
// to make namespaces, as inside tools/testsupport/xelo_machine)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "XeloGlobals.h"
#include "XeloSystemCtrl.h"
#include "plat/clock.h"
#include "plat/lumeric_model.h"
#include "transport_bench_support.h"

namespace {

char gModelName[] = "lumericbench";
constexpr uint32_t kMaxBytes = 4084;

// One subsystem: joins the controller, becomes a machine of its own, sets up
// the transport and runs the round trips. The exit status of the child.
int Node(int node, const std::string& controller, const std::string& cable, uint32_t bytes, int rounds) {
    MODEL_NAME = gModelName;
    cpuSpeedMhz = uint32_t(SysPageCyclesPerSec() / 1000000u);
    SystemControlMemory* mem = nullptr;
    int fd = -1;
    const int started = TransportNodeStart(node, "VE_TR_SYS_lumericbench_", controller, "32m",
                                           "bench_lumeric_transport", &mem, &fd);
    if (started != 0) return started;
    PlatLumericBoardDesc d = {};
    d.device = 0x1B;  // with the port-0 DMA ring
    d.irq = 5;
    d.index = 0;
    d.ports = 2;
    d.cable[0] = cable.c_str();
    d.cable[1] = "chain:3";
    PlatLumericBoard* board = PlatLumericAddBoard(&d);
    if (!board) return 5;
    const int rc = TransportRoundTrips(node, COMMRT_TYPE_LUMERIC, "Lumeric transport", bytes, rounds);
    PlatLumericRemoveBoard(board);
    XeloSystemCtrl_Stop(&mem, &fd);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "bench_lumeric_transport [round trips, 1-10000000] (default 5000)";
    BenchArgCount(argc, argv, 1, usage);
    const int rounds = int(BenchWholeArg(argc, argv, 1, 5000, 1, 10000000, usage));
    BenchSayCpus("bench_lumeric_transport");
    setenv("DISPLAY_PRINTF", "OFF", 1);
    for (uint32_t bytes : {24u, kMaxBytes}) {
        TransportPair("Lumeric transport", "cable", Node, bytes, rounds);
        BenchRawFutex<kMaxBytes>(bytes, rounds, kTransportWidth);
    }
    return BenchExitStatus("bench_lumeric_transport");
}
