// Figures of the acquisition's cost per step: XeloAcq_Data for 24 groups of
// 50 fixed signals (100 samples each) and the monitoring group 25 (50
// dynamic signals read from the monitoring values), against the real
// target-request engine with a host peer on the send link. Two runs: the
// rings rolling (no console ready: nothing sent), and every group sending a
// frame each time its ring is full (the console ready again after each
// frame; the engine served once per step, as the loop does). What it checks
// (exit status 1 when any fails): the rolling rings send nothing, and the
// host gets frames of every group when the console is ready; the times are
// figures only.
// Usage: bench_acquisition [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../libXelo/common/XeloComm/tests/engine_peer.h"
#include "XeloAcquisition.h"
#include "XeloBytes.h"
#include "XeloStatus.h"
#include "XeloSync.h"
#include "bench_check.h"
#include "simstruc.h"

using namespace enginetest;

int_T xeloSizeBlockIO = 0;

namespace {

constexpr int kGroups = 24;
constexpr int kSignals = 50;
constexpr int kSamples = 100;

Target gTarget;
double gValues[kGroups][kSignals];
double* gTable[kGroups][kSignals];
double gMonitoring[kSignals];
int32_t gMonIds[kSignals];

// One probe message of one (code, value) record for group index g.
int Probe(int32_t g, int32_t code, int32_t value) {
    uint8_t m[28] = {};
    XeloPutI32(m, 0, g);
    XeloPutI32(m, 4, 1);
    XeloPutI32(m, 8, 1);
    XeloPutI32(m, 20, code);
    XeloPutI32(m, 24, value);
    return XeloProbeCtrl_Recv(probeCtrlParam, m, int32_t(sizeof m));
}

void SetUp() {
    unsetenv("MaxDynamicSignals");
    std::string memory;
    for (int g = 0; g <= XELO_ACQ_MONITORING_INDEX; ++g) memory += std::to_string(g) + "," + std::to_string(kSamples) + ",";
    setenv("AcquisitionMemory", memory.c_str(), 1);
    XeloMaster = 1;
    nbSubSys = 1;
    FWrate = 1;
    gTarget.Create(0, 0);
    CHECK(gTarget.Connect() == 1, "host connected");
    CHECK(XeloAcq_Init(&probeCtrlParam) == 0, "init");
    for (int g = 0; g < kGroups; ++g) {
        for (int i = 0; i < kSignals; ++i) gTable[g][i] = &gValues[g][i];
        CHECK(XeloAcq_Register(gTable[g], kSignals, g) == 0, "group %d", g + 1);
    }
    // group 25 as the monitoring describes it: dynamic signals only
    AcqGroupParams d{};
    for (int i = 0; i < kSignals; ++i) gMonIds[i] = i;
    d.maxDyn = kSignals;
    d.dynCount = kSignals;
    d.dynIds = gMonIds;
    CHECK(XeloAcq_MonitoringInit(&d) == 0, "monitoring group");
    CHECK(XeloAcq_MemInit(gMonitoring) == 0, "memory");
    CHECK(XeloProbeCtrl_Init() == 0, "probe control");
    for (int g = 0; g <= XELO_ACQ_MONITORING_INDEX; ++g) {
        CHECK(XeloAcqData.group[g].dataSize > 0, "group %d has no buffers", g + 1);
        CHECK(Probe(g, XELO_PROBE_CODE_SAMPLES, kSamples) == 0, "samples of group %d", g + 1);
    }
    XeloAcq_Data(nullptr, 0);  // a paused pass applies them
    for (int g = 0; g <= XELO_ACQ_MONITORING_INDEX; ++g)
        CHECK(XeloAcqData.group[g].samples == kSamples, "group %d: %d samples", g + 1, XeloAcqData.group[g].samples);
    CHECK(XeloAcqData.group[XELO_ACQ_MONITORING_INDEX].dynCount == kSignals, "monitoring signals");
}

void Touch(double step) {
    for (int g = 0; g < kGroups; ++g) gValues[g][0] = step;
    gMonitoring[0] = step;
}

// Code 57 pieces of group index g the host received (g < 0: of every group).
size_t FramePieces(int g) {
    size_t n = 0;
    for (const Piece& p : gTarget.peer.Pieces())
        if (p.code == 57 && (g < 0 || p.client == g + 6)) ++n;
    return n;
}

size_t gRollingPieces = 0;  // what the host got while no console was ready
bool gSendingRan = false;

void BM_AcqDataRolling(benchmark::State& state) {
    double step = 0;
    for (auto _ : state) {
        Touch(++step);
        XeloAcq_Data(nullptr, 1);
    }
    state.counters["signals"] = double((kGroups + 1) * kSignals);
    gTarget.Settle(2000);  // whatever was handed over reaches the host
    gRollingPieces = FramePieces(-1);
}
BENCHMARK(BM_AcqDataRolling);

void BM_AcqDataSending(benchmark::State& state) {
    double step = 0;
    uint64_t pieces = 0;
    for (auto _ : state) {
        for (int g = 0; g <= XELO_ACQ_MONITORING_INDEX; ++g)
            StatusLocal.word[XeloStatusAcqWord(g)] |= 4u << XeloStatusAcqShift(g);  // the console is ready
        Touch(++step);
        XeloAcq_Data(nullptr, 1);
        XeloTargetRequest_Handle(-1, 0);
    }
    for (const Piece& p : gTarget.peer.Pieces())
        if (p.code == 57) ++pieces;
    state.counters["pieces"] = double(pieces);
    gSendingRan = true;
}
// a fixed number of steps: the host peer keeps every piece it receives
BENCHMARK(BM_AcqDataSending)->Iterations(5000);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    SetUp();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gTarget.Settle(2000);
    if (gRollingPieces != 0) BenchFail("the rolling rings sent %zu pieces with no console ready", gRollingPieces);
    if (gSendingRan)
        for (int g = 0; g <= XELO_ACQ_MONITORING_INDEX; ++g)
            if (FramePieces(g) == 0) BenchFail("group %d: no frame reached the host with its console ready", g + 1);
    gTarget.Close();
    gTarget.Remove();
    return BenchExitStatus("bench_acquisition");
}
