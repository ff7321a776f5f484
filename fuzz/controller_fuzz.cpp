// Fuzz target: what the controller sends a subsystem. The first byte picks
// the exchange (modulo 3): 0 a set-up block exchange (message 27 out, the
// reply 28 in, then the reply's checks as the rate and link set-ups make
// them), 1 the final barrier as the master, 2 the final barrier as a slave;
// the second byte the number of slaves (modulo 4) of the link set-up's node
// lists. The rest is the controller's byte stream, closed after its end. The
// controller socket is one end of a local stream pair; the clock's sleeps
// take no time, so a stream that stops short ends at its bound at once.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CommRt.h"
#include "XeloComm.h"
#include "XeloController.h"
#include "XeloBytes.h"
#include "XeloRtShMem.h"
#include "XeloStatus.h"
#include "simstruc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_nomodel.h"

namespace {

using namespace xelofuzz;

int NoNotify(int, int, const char*, int) { return 0; }

RtShMem* gRt = nullptr;

void ResetRun(bool master, int slaves) {
    XeloErrorStatus.store(0);
    XeloSourceError[0] = '\0';
    GBLbuf.stop.store(0);
    XeloAutoRunMode = 0;
    XeloTimeoutExt = 0;
    XeloMaster = master ? 1 : 0;
    XeloLogicalNode = master ? 1 : 2;
    XeloStatusDecimation = 1;
    XeloUpdateSkipCount = 0;
    StatusLocal = SubsysStatus{};
    StatusRequest = SubsysStatus{};
    for (auto& s : RecvStatus)
        for (auto& w : s.word) w = 0;
    free(commRtNodeAddressTable);
    commRtNodeAddressTable = nullptr;
    // the link set-up's lists: the master 1, its slaves 2 to slaves + 1
    memset(gRt->slaveList, 0, sizeof gRt->slaveList);
    gRt->masterList[0] = 1;
    gRt->masterList[1] = 1;
    gRt->slaveList[0] = slaves;
    for (int i = 0; i < slaves; i++) gRt->slaveList[1 + i] = 2 + i;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseSkipClock();
    EnterPrivateDir();
    StartEngine();
    global_print_level = 3;
    XeloStatusOps.notify = NoNotify;
    XeloControllerSetReplyTimeout(10000);
    gRt = static_cast<RtShMem*>(calloc(1, sizeof(RtShMem)));
    if (!gRt) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 200000) return -1;
    const int mode = data[0] % 3;
    ResetRun(mode != 2, data[1] % 4);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) abort();
    // the whole stream first (the pair holds it), then the controller's close
    int big = 1 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    size_t at = 2;
    while (at < size) {
        const ssize_t n = send(pair[1], data + at, size - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer
        if (n <= 0) abort();
        at += size_t(n);
    }
    shutdown(pair[1], SHUT_WR);
    tmpCtrlSock = pair[0];

    if (mode == 0) {
        uint8_t* reply = nullptr;
        static const uint8_t rate[828] = {};
        uint8_t block[6 + sizeof rate];
        ExtraInfoBlock h{uint16_t(sizeof rate), 1, 0};
        memcpy(block, &h, sizeof h);
        memcpy(block + sizeof h, rate, sizeof rate);
        if (SendCommrtExtraInfo(0, reinterpret_cast<const ExtraInfoBlock*>(block), &reply) == 0) {
            XeloCheckExtraInfoReply(reply, 828, -1, "XeloSubSysRateInit");
            XeloCheckExtraInfoReply(reply, 108, 2, "XeloRtLinkInit");
            // every block as a caller walks them
            const int count = XeloExtraInfoCount(reply);
            unsigned sum = 0;
            for (int i = 0; i < count; i++) {
                const ExtraInfoBlock* b = XeloExtraInfoBlockAt(reply, i);
                const uint8_t* d = XeloExtraInfoData(b);
                const unsigned n = XeloGetU16(reinterpret_cast<const uint8_t*>(b), 0);
                for (unsigned k = 0; k < n; k++) sum += d[k];
            }
            if (sum == 0xFFFFFFFFu) fprintf(stderr, "fuzz: sum\n");
            free(reply);
        }
    } else {
        WaitAllNodeOk(gRt, 5555);
    }
    if (tmpCtrlSock > 0) XeloTerminateReceive(tmpCtrlSock);
    tmpCtrlSock = 0;
    close(pair[1]);
    free(commRtNodeAddressTable);
    commRtNodeAddressTable = nullptr;
    Settle();
    return 0;
}
