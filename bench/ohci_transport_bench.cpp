// Per-step round trip through the IEEE 1394 transport between two machines:
// two subsystems (forked children, node 1 and node 2) set up through the
// controller stand-in, each then a machine of its own (network and mount
// namespace, a fresh /dev/shm) with one simulated card on one bus file. Node
// 1 sends a step's message and waits for node 2's, which receives and sends
// it back, as the step loop of two subsystems in lock step does. Beside it,
// in the same run, a raw futex ping-pong in shared memory carrying the same
// bytes. Messages of 24 and 1000 bytes; prints the median, the 99th
// percentile and the maximum in microseconds.
// What it checks (exit status 1 when any fails): every round trip of both
// comes back carrying what was sent and both subsystems end cleanly; the
// round-trip times are figures only.
// Usage: bench_ohci_transport [round trips] (default 5000; needs the rights
// to make namespaces, as inside tools/testsupport/xelo_machine)
#include <cstdlib>
#include <string>

#include "XeloGlobals.h"
#include "XeloSystemCtrl.h"
#include "plat/ohci_model.h"
#include "transport_bench_support.h"

namespace {

char gModelName[] = "ohcibench";

// One subsystem: joins the controller, becomes a machine of its own, sets up
// the transport and runs the round trips. The exit status of the child.
int Node(int node, const std::string& controller, const std::string& bus, uint32_t bytes, int rounds) {
    MODEL_NAME = gModelName;
    SystemControlMemory* mem = nullptr;
    int fd = -1;
    const int started = TransportNodeStart(node, "VE_TR_SYS_ohcibench_", controller, "16m", "bench_ohci_transport",
                                           &mem, &fd);
    if (started != 0) return started;
    PlatOhciCardDesc d = {0x104C, 0x8023, 10, node == 1 ? 0xA0A0A0A0000000A1ull : 0xB0B0B0B0000000B2ull, bus.c_str()};
    if (!PlatOhciAddCard(&d)) return 5;
    const int rc = TransportRoundTrips(node, COMMRT_TYPE_OHCI, "IEEE 1394 transport", bytes, rounds);
    XeloSystemCtrl_Stop(&mem, &fd);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "bench_ohci_transport [round trips, 1-10000000] (default 5000)";
    BenchArgCount(argc, argv, 1, usage);
    const int rounds = int(BenchWholeArg(argc, argv, 1, 5000, 1, 10000000, usage));
    BenchSayCpus("bench_ohci_transport");
    setenv("DISPLAY_PRINTF", "OFF", 1);
    for (uint32_t bytes : {24u, 1000u}) {
        TransportPair("IEEE 1394 transport", "bus", Node, bytes, rounds);
        BenchRawFutex<1000>(bytes, rounds, kTransportWidth);
    }
    return BenchExitStatus("bench_ohci_transport");
}
