// Fuzz target: the target program's command line and the environment the
// loader gives it. The first byte is argc (modulo 9); the rest is split at
// NUL bytes into the arguments after the program's name, then one value per
// start-up variable in the order of kVariables (a missing field or the field
// "\x01" leaves the variable unset). Then everything start-up reads of them
// runs: the command line, the simulation-mode mapping, every switch, the
// node map's queries and the names derived from it.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "XeloCmdLine.h"
#include "XeloMorvex.h"
#include "XeloNodeMap.h"
#include "XeloStatus.h"
#include "simstruc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_input.h"
#include "xelo_fuzz_nomodel.h"

namespace {

using namespace xelofuzz;

const char* const kVariables[] = {
    "nODE_mAP_lOG_nAME", "nODE_mAP_lOG_sUBsYSnAME", "nODE_mAP_lOG_eXEnAME", "nODE_mAP_nAME_iPaDDR",
    "DISABLE_INT",       "XELO_DEBUG",              "DEBUG_MAIN_PROC",      "XeLoAuToRuN",
    "CACHE_INIT_LOOP",   "COMM_RT",                 "MONITORING",           "MONITORING_BLOCK",
    "RECV_FROM_HOST",    "SNAPSHOT",                "TCPIP_DELAY",          "TCPIP_PERIOD",
    "MAX_OVERRUNS",      "TIMING_OUTP",             "NO_ACQ",               "HIGH_PRIO",
    "MSG_PRECISION_FACTOR", "MORVEX_LOAD",          "MORVEX_OUT_PATH",
};
constexpr int kCount = int(sizeof kVariables / sizeof kVariables[0]);
constexpr size_t kValueMax = 8192;

EnvVariable<kValueMax> gVar[kCount];

char gModel[] = "xelofuzz_1_sm_master";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseSkipClock();
    EnterPrivateDir();
    StartEngine();
    global_print_level = 3;
    for (int i = 0; i < kCount; i++) {
        gVar[i].name = kVariables[i];
        unsetenv(kVariables[i]);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1000000) return -1;
    const int argc = data[0] % 9;
    // the fields, each NUL-ended in a copy of its own
    char* fields[8 + kCount] = {};
    int nFields = 0;
    size_t at = 1;
    while (at < size && nFields < 8 + kCount) {
        const uint8_t* end = static_cast<const uint8_t*>(memchr(data + at, 0, size - at));
        const size_t n = end ? size_t(end - (data + at)) : size - at;
        fields[nFields] = static_cast<char*>(malloc(n + 1));
        memcpy(fields[nFields], data + at, n);
        fields[nFields][n] = '\0';
        nFields++;
        at += n + 1;
    }
    char program[] = "xelofuzz_1_sm_master";
    char* argv[10] = {program};
    const int given = argc > 0 ? argc - 1 : 0;
    for (int i = 0; i < given; i++) argv[1 + i] = i < nFields && fields[i] ? fields[i] : program;
    for (int v = 0; v < kCount; v++) gVar[v].SetOrUnset(given + v < nFields ? fields[given + v] : nullptr);

    MODEL_NAME = gModel;
    if (XeloParseCommandLine(argc, argv) == 0) XeloMapSimulationMode(argXeloSimMode);
    XeloReadDisableInt();
    XeloReadTimeoutExt();
    XeloReadDebugMainProc();
    XeloReadAutoRun();
    XeloReadCacheInitLoop();
    XeloReadCommRt();
    XeloReadMonitoring();
    XeloThreadFlag("RECV_FROM_HOST");
    XeloReadSnapshot();
    XeloReadTcpip();
    XeloReadMaxOverruns();
    XeloReadTimingOutp();
    XeloReadNoAcq();
    XeloReadHighPrio();
    XeloSetMessagePrecisionFactor();
    isMorvex();
    MorvexInit(nullptr);

    // the node map as start-up and the set-ups query it
    LogicalNodeList all = GetAllLogicalNodesOfModel();
    unsigned sink = unsigned(all.node[0]) + unsigned(VeGetNumSubSys()) + unsigned(VeGetRealTimeLogNodeMax()) +
                    unsigned(XeloAllSubsysLocal());
    int32_t list[XELO_MAX_NODES];
    // the listed nodes and the edges of the range (every query parses the map again)
    int nodes[XELO_MAX_NODES + 8] = {-1, 0, 1, 2, XELO_MAX_NODE_NUMBER, XELO_MAX_NODES};
    int nNodes = 6;
    for (int i = 0; i < XELO_MAX_NODES && all.node[i] != 0; i++) nodes[nNodes++] = all.node[i];
    for (int k = 0; k < nNodes; k++) {
        const int node = nodes[k];
        for (char* s : {GetHostNameFromLogNode(node), GetSubSysNameFromLogNode(node), GetExeNameFromLogNode(node),
                        GetIpAddrFromLogNode(node)})
            sink += s ? unsigned(strlen(s)) : 0u;
        sink += unsigned(IsBossOfMachine(node)) + unsigned(NthAssignedToPhysNode(node)) +
                unsigned(NumSubsysAssignedToSamePhysNode(node)) +
                unsigned(GetLogicalNodeListAssignedToSamePhysNode(node, list)) +
                unsigned(GetQzrSettingForLogicalNode(node));
    }
    for (int i = 0; i < nFields; i++) sink += unsigned(GetLogNodeFromSubSysName(fields[i]));
    char sub[128];
    for (int master = 0; master <= 1; master++) sink += XeloFindSubSysNameN(gModel, master, sub, sizeof sub) ? 1u : 0u;
    if (sink == 0xFFFFFFFFu) fprintf(stderr, "fuzz: sink\n");

    // what the reads allocate, and the switches a later read would see
    free(Overrun);
    Overrun = nullptr;
    XeloOverrunCapacity = 0;
    XeloDisableInt = 0;
    for (int i = 0; i < nFields; i++) free(fields[i]);
    Settle();
    return 0;
}
