// Fuzz target: one host request to the handler of its host client, as the
// step loop dispatches it, then what the step loop runs after a handler
// raised its command: the parameter update and the blob run. The first byte
// picks the host client (modulo 6: 0 system control, 1 parameters, 2
// snapshots, 3 probe control, 4 return signals, 5 blobs); the rest is the
// payload, in a buffer of exactly its length. Every service is set up as the
// pre-run set-up does it, with the engine taking back every frame it sends.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Signals.h"
#include "XeloHostRequest.h"
#include "XeloMRate.h"
#include "XeloMorvex.h"
#include "XeloParameters.h"
#include "XeloRtBlobs.h"
#include "XeloRtSnapshot.h"
#include "XeloStatus.h"
#include "XeloSyncOs.h"
#include "XeloSysNotify.h"
#include "../libXelo/common/rt_main/tests/snapshot_fixture.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_nomodel.h"

// No model in this program but the fixture: the names the executive's code uses.
namespace {

using namespace xelofuzz;
using namespace snapfixture;

// ---- Blob callbacks: an echo, a get of `value` bytes, one with nothing ----
enum { kBigSize = 65537 };
uint8_t gEcho[kBigSize];
int32_t gEchoLength = 0;
uint8_t gBig[kBigSize];

void Echo(int32_t mode, void* data, int32_t* length, int32_t) {
    if (mode == 0) {
        const int32_t n = *length < 0 ? 0 : (*length > kBigSize ? kBigSize : *length);
        memcpy(gEcho, data, size_t(n));
        gEchoLength = n;
        return;
    }
    *static_cast<void**>(data) = gEchoLength > 0 ? gEcho : nullptr;
    *length = gEchoLength;
}
void Big(int32_t mode, void* data, int32_t* length, int32_t value) {
    if (mode != 1) return;
    *static_cast<void**>(data) = gBig;
    *length = value;
}
void Nothing(int32_t mode, void* data, int32_t* length, int32_t) {
    if (mode != 1) return;
    *static_cast<void**>(data) = nullptr;
    *length = 0;
}

double gConsole[3];
double gStepCounter = 0.0;

// The globals a request may change, as the start-up leaves them.
void ResetRun() {
    XeloMaster = 1;
    XeloLogicalNode = 1;
    nbSubSys = 1;
    XeloExecState.store(XELO_STATE_PAUSED);
    StatusLocal = SubsysStatus{};
    ButtonCommand = 0;
    MorvexCommand = 0;
    parameterCommand = 0;
    blobsCommand = 0;
    snapshotCommand = 0;
    statusParam = 0;
    statusBlobs = 0;
    statusSnapshot = 0;
    speedFactor = 1;
    calcStep = 0.1;
    sync_OS_ld = nullptr;
    XeloSyncType = 3;
    XeloSyncOS = 1;
    XeloSimulationMode = 2;
    morvexOnTarget = 0;
    memset(&morvexTrim, 0, sizeof morvexTrim);
    memset(&morvexRun, 0, sizeof morvexRun);
    morvexOutPath[0] = '\0';
    gSysFeedbackSent = 1;
    memset(&gLastSysCmd, 0, sizeof gLastSysCmd);
    Fill(1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseSkipClock();
    const std::string& dir = EnterPrivateDir();
    StartEngine();
    global_print_level = 3;
    XeloMaster = 1;
    XeloLogicalNode = 1;
    nbSubSys = 1;
    snprintf(originalModelPath, sizeof originalModelPath, "%s", dir.c_str());

    // the model: its parameter vector, snapshots of it
    BuildFixture();
    Fill(1);
    pModelSimStruct = &F.model;
    XeloActualStep = &gStepCounter;
    snapshotEnabled = 1;
    if (XeloSnapshot_Init(&F.model) != 1) Fail("snapshots");
    XeloParameter_SetPaging(xeloSizeRTP);
    if (XeloParameter_Init() != 0) Fail("parameters");

    // the console receive block of width 3
    XeloRecvSimulinkData = {1, 3, gConsole};
    if (XeloReturnSignals_Register(24) != 0 || XeloReturnSignals_Alloc() != 0) Fail("return signals");

    // blobs with the callbacks registered before target client 5
    for (int32_t i = 0; i < kBigSize; ++i) gBig[i] = uint8_t(i % 251);
    if (XeloBlobs_Initialize() != 0 || XeloBlobs_RegisterCallback("echo", Echo, 0) != 0 ||
        XeloBlobs_RegisterCallback("blob65536", Big, 65536) != 0 ||
        XeloBlobs_RegisterCallback("blob65537", Big, 65537) != 0 ||
        XeloBlobs_RegisterCallback("noblob", Nothing, 0) != 0 || XeloBlobs_MemInit() != 0)
        Fail("blobs");

    XeloHostCommands_SetBuffers();
    Settle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 + XELO_HOST_MSG_MAX_PAYLOAD) return -1;
    ResetRun();
    const int client = data[0] % XELO_HOST_CLIENTS;
    // the payload alone, so that a read past it is seen; never null, as the
    // dispatch hands a payload of 0 bytes too
    const size_t length = size - 1;
    uint8_t* payload = new uint8_t[length];
    if (length > 0) memcpy(payload, data + 1, length);
    HandlerData* h = handlerDataList[client];
    if (!h || !h->handler) Fail("no handler record");
    h->handler(h->data, payload, int32_t(length));
    delete[] payload;

    // what the step loop runs once the status word has spread the command
    if (parameterCommand != 0) {
        statusParam = 2;
        XeloParameter_Update(&F.model);
    }
    if (blobsCommand != 0) {
        statusBlobs = 2;
        XeloBlobs_Hanlde();
    }
    Settle();
    return 0;
}
