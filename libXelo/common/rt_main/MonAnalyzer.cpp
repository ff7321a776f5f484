// Monitoring's analysis: once per step the loop closes the cycle (the step
// size, idle and jitter probes take the sync handler's stamps, the stamps
// are copied for the analysis) and the analyser turns the copy into the
// monitoring values vector, in microseconds, that acquisition group 25
// reads. Step loop's thread only; allocates nothing.
#include <atomic>
#include <cstdint>
#include <cstring>

#include <plat/clock.h>

#include "MonLogger.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"

#define TAG_FILE "MonAnalyzer"

namespace {

MonLoggerRecord* gAnalyzed = nullptr;  // the logger the analysis reads
bool gAnalysisOn = true;

constexpr double kTwo64 = 18446744073709551616.0;

double Load(const double* t, int32_t i) { return std::atomic_ref<const double>(t[i]).load(std::memory_order_relaxed); }
void Put(double* t, int32_t i, double v) { std::atomic_ref<double>(t[i]).store(v, std::memory_order_relaxed); }

// stop - start in microseconds; a stop below its start wrapped the counter.
double Micro(const MonLoggerRecord* l, double start, double stop) {
    if (l->cpuMhz <= 0) return 0.0;
    const double ticks = stop < start ? stop + kTwo64 - start : stop - start;
    return ticks / double(l->cpuMhz);
}

// A stamp on the machine's shared time scale, in microseconds (0 for none).
double OnScale(const MonLoggerRecord* l, double stamp) {
    if (stamp == 0.0 || l->cpuMhz <= 0) return 0.0;
    return (stamp - double(l->origin)) / double(l->cpuMhz) + double(l->startOffsetUs);
}

// A probe is enabled while group 25's applied list names one of its two values.
void ReadEnabled(MonLoggerRecord* l) {
    memset(l->probeEnabled, 0, size_t(l->probeCount));
    const AcqGroupState* g = &XeloAcqData.group[XELO_ACQ_MONITORING_INDEX];
    if (!g->active || g->dynIds == nullptr) return;
    for (int32_t i = 0; i < g->dynCount; ++i) {
        const int32_t id = g->dynIds[i];
        if (id >= 0 && id < 2 * l->probeCount) l->probeEnabled[id / 2] = 1;
    }
}

}  // namespace

int XeloMonitoring_InitAnalyzer(int32_t* logger) {
    (void)logger;
    gAnalyzed = XeloMonitoring_GetLogger();
    gAnalysisOn = true;
    return 0;
}

int XeloMonitoring_Analyze(int32_t* logger) {
    if (logger != nullptr) gAnalyzed = XeloMonitoring_GetLogger();
    MonLoggerRecord* l = gAnalyzed;
    if (l == nullptr || l->analysisStamps == nullptr || l->values == nullptr || l->probeEnabled == nullptr) return -1;
    // 1.
    l->analysisCount++;
    ReadEnabled(l);
    const double* t = l->analysisStamps;
    double* v = l->values;
    // 2. durations, and the time spent with the peers
    double peers = 0.0;
    int32_t peersLeft = l->commProbes;
    for (int32_t i = 0; i < l->probeCount; ++i) {
        if (!l->probeEnabled[i] || i == MON_IDLE || i == MON_NUMBER_OF_OVERRUNS) continue;
        const double d = Micro(l, t[2 * i], t[2 * i + 1]);
        v[2 * i] = d;
        v[2 * i + 1] = 0.0;
        if (i > MON_NUMBER_OF_OVERRUNS && peersLeft > 0) {
            peers += d;
            peersLeft--;
        }
    }
    // 3. the computation without the exchanges with the peers
    if (l->probeEnabled[MON_COMPUTATION_TIME]) v[2 * MON_COMPUTATION_TIME] -= peers;
    // 4.
    const double overruns = t[2 * MON_NUMBER_OF_OVERRUNS + 1];
    v[2 * MON_NUMBER_OF_OVERRUNS] = overruns;
    // 5. idle: what the step left; after an overrun, the step less what it took
    if (overruns > double(l->lastOverruns)) {
        const double jitter = Micro(l, t[2 * MON_SYNC_HANDLER_JITTER], t[2 * MON_SYNC_HANDLER_JITTER + 1]);
        const double total = Micro(l, t[2 * MON_TOTAL_STEP_SIZE], t[2 * MON_TOTAL_STEP_SIZE + 1]);
        v[2 * MON_IDLE] = t[2 * MON_NUMBER_OF_OVERRUNS] * 1e6 + jitter - total;
        v[2 * MON_IDLE + 1] = 0.0;
    } else {
        v[2 * MON_IDLE] = Micro(l, t[2 * MON_IDLE], t[2 * MON_IDLE + 1]);
        v[2 * MON_IDLE + 1] = OnScale(l, t[2 * MON_IDLE]);
    }
    // 6.
    l->lastOverruns = int32_t(overruns);
    v[2 * MON_NUMBER_OF_OVERRUNS + 1] = 0.0;
    return 0;
}

void XeloMonitoring_CloseCycle(int timer) {
    MonLoggerRecord* l = XeloMonitoring_GetLogger();
    if (l == nullptr || !l->enabled || l->stamps == nullptr || !G_MONITORING_ON) return;
    double* t = l->stamps;
    const double now = double(ClockCycles());
    const double syncStart = double(std::atomic_ref<uint64_t>(mon_sync_hdl_start).load(std::memory_order_acquire));
    // 1. the step sizes and the idle time end at the sync handler (or now)
    const double idleStop = timer ? syncStart : now;
    const double totalStop = now;
    Put(t, 2 * MON_REAL_STEP_SIZE, Load(t, 2 * MON_REAL_STEP_SIZE + 1));
    Put(t, 2 * MON_REAL_STEP_SIZE + 1, idleStop);
    Put(t, 2 * MON_IDLE + 1, idleStop);
    Put(t, 2 * MON_TOTAL_STEP_SIZE, Load(t, 2 * MON_TOTAL_STEP_SIZE + 1));
    Put(t, 2 * MON_TOTAL_STEP_SIZE + 1, totalStop);
    // 2.
    Put(t, 2 * MON_NUMBER_OF_OVERRUNS + 1, double(XeloNbOverrun));
    for (int32_t i = 0; i < 2 * l->probeCount; ++i) l->analysisStamps[i] = Load(t, i);
    // 3.
    if (gAnalysisOn) {
        if (l->values == nullptr) {
            XELO_ERR("VeMonitor: memory allocation error.");
            XELO_ERR("VeMonitor: the block will be disabled.");
            gAnalysisOn = false;
        } else {
            const int e = XeloMonitoring_Analyze(pMonLogger);
            if (e != 0) {
                XELO_ERR("VeMonitor: error %d analyzing monitoring values.", e);
                XELO_ERR("VeMonitor: the block will be disabled.");
                gAnalysisOn = false;
            }
        }
    }
    // 4. the exchange probes start afresh every step
    for (int32_t id : {int32_t(MON_SEND_STATUS), int32_t(MON_MULTI_RECEIVE), int32_t(MON_STATUS_UPDATE)}) {
        Put(t, 2 * id, 0.0);
        Put(t, 2 * id + 1, 0.0);
    }
    for (int32_t n = 0; n < l->peerTableSize; ++n) {
        for (uint16_t id : {l->sendProbes[n], l->recvProbes[n]}) {
            if (id == 0xFFFF || id >= l->probeCount) continue;
            Put(t, 2 * id, 0.0);
            Put(t, 2 * id + 1, 0.0);
        }
    }
    // 5. the sync handler's own time
    Put(t, 2 * MON_SYNC_HANDLER_JITTER, timer ? syncStart : 0.0);
    Put(t, 2 * MON_SYNC_HANDLER_JITTER + 1, timer ? now : 0.0);
}
