// One subsystem of a multi-rate test model, as a process of its own: it
// makes its real-time memory, connects to the test's controller, joins the
// machine's multi-rate region and then plays its part: the clock that
// triggers the subsystems it paces, the subsystem that waits for its clock,
// or a boss that dies without removing the region.
//
// mrate_node <role> <node> <sample time> <original sample time> <io 0|1>
//            <controller host:port or -> <region name> <model name> <count>
// role: clock (trigger count steps), waiter (wait for count releases),
//       crash (leave at once without closing anything).
// MRATE_FAST_CLOCK=k runs the platform clock k times faster than real time;
// MRATE_GATE names the file by which the clock tells the waiter it is done.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "XeloCommUtil.h"
#include "XeloController.h"
#include "XeloGlobals.h"
#include "XeloIO.h"
#include "XeloMRate.h"
#include "XeloNodeMap.h"
#include "XeloPrint.h"
#include "XeloComm.h"
#include "XeloSystemCtrl.h"
#include "plat/clock.h"
#include "plat/sem.h"

namespace {

uint64_t gFactor = 1;
uint64_t gOrigin = 0;

uint64_t SysNs(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
uint64_t FastMonotonic() { return gOrigin + (SysNs(CLOCK_MONOTONIC) - gOrigin) * gFactor; }
uint64_t RealRealtime() { return SysNs(CLOCK_REALTIME); }
void FastSleep(uint64_t ns) {
    uint64_t real = ns / gFactor;
    timespec ts{time_t(real / 1000000000u), long(real % 1000000000u)};
    nanosleep(&ts, nullptr);
}
const PlatClockOps kFast = {FastMonotonic, RealRealtime, FastSleep};

void IoCallback(void*) {}

void DumpMessages() {
    for (SystemRequestSlot* s = XeloSystemCtrl_NextStartupSlot(); s; s = XeloSystemCtrl_NextStartupSlot()) {
        int len = 0;
        const char* text = XeloSystemCtrl_SlotText(s, &len);
        if (text) printf("MSG %.*s\n", len, text);
    }
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 10) {
        fprintf(stderr, "usage: mrate_node role node ts orig io controller region model count\n");
        return 2;
    }
    const std::string role = argv[1];
    const int node = atoi(argv[2]);
    const double ts = strtod(argv[3], nullptr);
    const double orig = strtod(argv[4], nullptr);
    const int io = atoi(argv[5]);
    const std::string controller = argv[6];
    const char* region = argv[7];
    const int count = atoi(argv[9]);
    if (const char* f = getenv("MRATE_FAST_CLOCK")) {
        gFactor = uint64_t(strtoul(f, nullptr, 10));
        if (gFactor < 1) gFactor = 1;
        gOrigin = SysNs(CLOCK_MONOTONIC);
        PlatSetClock(&kFast);
    }

    MODEL_NAME = strdup(argv[8]);
    XeloLogicalNode = node;
    XeloMaster = node == 1 ? 1 : 0;
    XeloInstanceId = 1;
    XeloSimulationMode = 0;
    XeloSyncOS = 1;
    XeloNumCpus = 1;
    nbSubSys = VeGetNumSubSys();

    SystemControlMemory* sys = nullptr;
    int sysFd = -1;
    std::string sysName = "VE_TR_SYS_mratenode_" + std::to_string(getpid());
    XeloSystemCtrl_Init(sysName.c_str(), &sys, &sysFd, 1000);
    global_print_level = 3;
    if (io) Register_CB_ExecuteIO(nullptr, IoCallback);

    // the real-time memory this subsystem's links are read from
    char rtName[300];
    snprintf(rtName, sizeof rtName, "RT_%s_%u", MODEL_NAME, unsigned(getpid()));
    int rtFd = -1;
    void* rt = XeloShMemInit(rtName, 7528, &rtFd, 1);
    if (rt == XELO_SHMEM_FAILED) return 3;

    if (controller != "-") {
        XeloStartup();
        tmpCtrlSock = XeloInitializeSend(controller.c_str(), 15);
        if (tmpCtrlSock <= 0) {
            printf("no controller\n");
            return 4;
        }
    }

    int rc = XeloSubSysRateInit(region, &mrate, &mRateHandle, node, ts, orig, 0);
    printf("rc=%d type=%d factor=%u decimation=%d needsync=%d error=%d\n", rc, XeloSyncType,
           unsigned(subSysInfo.clockFactor), int(XeloStatusDecimation), XeloMRateNeedSync(mrate),
           int(XeloErrorStatus.load()));
    if (role == "crash") {  // the region stays, with nobody holding it
        DumpMessages();
        munmap(rt, 7528);
        char obj[310];
        snprintf(obj, sizeof obj, "/%s", rtName);
        shm_unlink(obj);
        XeloSystemCtrl_Stop(&sys, &sysFd);
        _exit(0);
    }

    int status = rc == 0 ? 0 : 1;
    // The clock triggers all its steps first and notes after each one the
    // releases pending in the slots it paces; the waiter waits only once the
    // gate file says the clock is done, takes those releases, and its next
    // wait ends at the bound.
    const char* gate = getenv("MRATE_GATE");
    if (rc == 0 && role == "clock") {
        std::string pending;
        for (int s = 1; s <= count; ++s) {
            TrigSubSys(&mrate);
            int total = 0;
            for (int n = 1; n <= 22; ++n) {
                MRateSubsysInfo* slot = XeloMRateSlot(mrate, n);
                if (slot->typeOfClock != 2 && slot->typeOfClock != 4) continue;
                int v = 0;
                VeSemGetValue(&slot->sem, &v);
                total += v;
            }
            pending += " " + std::to_string(total);
        }
        printf("pending:%s\n", pending.c_str());
        if (gate) {
            FILE* f = fopen(gate, "w");
            if (f) fclose(f);
        }
    } else if (rc == 0 && role == "waiter") {
        for (int i = 0; gate && i < 2000 && access(gate, F_OK) != 0; ++i) usleep(10000);
        int got = 0, last = 0;
        while (got < count && (last = XeloWaitForShMem(&mrate, node)) == 0) ++got;
        if (got == count) last = XeloWaitForShMem(&mrate, node);
        printf("waits: %d then %d\n", got, last);
        if (got != count || last != -1) status = 6;
    }

    if (IsBossOfMachine(node)) XeloSubSysRateClose(region, &mrate, &mRateHandle);
    DumpMessages();
    if (tmpCtrlSock > 0) close(tmpCtrlSock);
    munmap(rt, 7528);
    char obj[310];
    snprintf(obj, sizeof obj, "/%s", rtName);
    shm_unlink(obj);
    close(rtFd);
    XeloSystemCtrl_Stop(&sys, &sysFd);
    free(MODEL_NAME);
    MODEL_NAME = nullptr;
    return status;
}
