// Fuzz target: the byte stream the host writes on the receive link. The input
// goes over a real loopback connection to the receive side (read by the step
// loop, as with RECV_FROM_HOST=main_thread), then the host closes; the step
// loop's pass is repeated until the receive side has read, acknowledged,
// stored and dispatched everything and closed its end. Headers, payloads
// split in any way, the message store's placement and the dispatch are all
// on the road. Every handler reads each byte of the payload it is given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "XeloHostLink.h"
#include "XeloHostRequest.h"
#include "simstruc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_nomodel.h"

namespace {

using namespace xelofuzz;

HostLinkConnection* gLink = nullptr;
volatile unsigned gSink = 0;
int gMessages = 0;

int ReadAll(void*, const uint8_t* payload, int32_t length) {
    unsigned s = 0;
    for (int32_t i = 0; i < length; i++) s += payload[i];
    gSink = gSink + s;
    gMessages++;
    return 0;
}

void OpenReceiveSide() {
    XeloHostRequestSettings s{1, 0, 12, 1, 0, nullptr, 1000};
    if (XeloHostRequest_Init(&s) != 0) Fail("receive side not created");
    for (int c = 0; c < XELO_HOST_CLIENTS; c++) XeloHostRequest_RegisterHandler(c, ReadAll, nullptr);
    XeloHostRequest_SetBuffers();
    if (XeloHostRequest_FinishInit() != 1) Fail("receive side not finished");
    if (XeloGetHostRequestPort() == 0) Fail("no receive port");
}

// Each run connects from a new port; the host's end closes first and so
// keeps its port in TIME_WAIT for a minute. The loopback's addresses are taken
// in turn, so that millions of runs never run out of ports.
int Connect(uint16_t port) {
    static unsigned run = 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + run++ % 250);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // interrupted (libFuzzer's timer): the connection goes on by itself
        pollfd p{fd, POLLOUT, 0};
        int err = errno;
        socklen_t n = sizeof err;
        if (err != EINTR || poll(&p, 1, 10000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) != 0 ||
            err != 0) {
            errno = err;
            perror("fuzz: connect");
            Fail("connect");
        }
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Closes at once (whatever the target left unread is dropped).
void Abort(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseSkipClock();
    EnterPrivateDir();
    StartEngine();
    global_print_level = 3;
    if (TargetComm_Init(&gLink) != 0) Fail("connection record");
    OpenReceiveSide();
    Settle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1000000) return -1;
    const int fd = Connect(XeloGetHostRequestPort());
    size_t sent = 0;
    bool closedByTarget = false;
    uint8_t acks[4096];
    if (size == 0) shutdown(fd, SHUT_WR);
    // the host writes what it can, reads acknowledgements, and closes after
    // its last byte; the step loop passes in between
    for (int pass = 0; pass < 200000 && !closedByTarget; pass++) {
        if (sent < size) {
            const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) sent = size;  // the target closed
            if (sent == size) shutdown(fd, SHUT_WR);
        }
        XeloHostRequest_Handle(0, nullptr);
        for (;;) {
            const ssize_t r = recv(fd, acks, sizeof acks, MSG_DONTWAIT);
            if (r > 0 || (r < 0 && errno == EINTR)) continue;
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closedByTarget = true;
            break;
        }
        if (gLink->resetReceived.load()) break;  // a reset ends the receive side
    }
    // messages stored before the close are still handled
    while (XeloHostRequest_IsPending()) XeloHostRequest_Handle(0, nullptr);
    if (gLink->resetReceived.load()) {
        XeloHostRequest_Close();
        gLink->resetReceived.store(0);
        OpenReceiveSide();
    } else if (!closedByTarget) {
        fprintf(stderr, "fuzz: sent %zu of %zu, connected %d, messages %d\n", sent, size, int(gLink->recvConnected.load()), gMessages);
        Fail("the receive side did not close the link after the host closed");
    }
    Abort(fd);
    Settle();
    return 0;
}
