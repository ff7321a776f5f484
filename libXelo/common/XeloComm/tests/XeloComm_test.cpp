// Tests of the TCP and UDP socket helpers over the loopback interface:
// listening and connecting with their time-outs, a peer's close, waits cut by
// a signal, the orderly close, descriptor 0, UDP sockets.
#include "XeloComm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "plat/clock.h"
#include "xelo_signal_scope.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

bool IsCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

bool HasNoDelay(int fd) {
    int on = 0;
    socklen_t len = sizeof on;
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

uint16_t BoundPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A listening socket and a connected pair made by the helpers under test.
struct TcpPair {
    int listenSock = -1;
    int client = -1;
    int server = -1;
    ~TcpPair() {
        for (int fd : {listenSock, client, server})
            if (fd > 0) close(fd);
    }
};

void MakePair(TcpPair& p) {
    char port[8] = "";
    p.listenSock = XeloListen("0.0.0.0:0", port);
    ASSERT_GT(p.listenSock, 0);
    p.client = XeloInitializeSend(("127.0.0.1:" + std::string(port)).c_str(), 2);
    ASSERT_GT(p.client, 0);
    p.server = XeloAcceptNC(p.listenSock, 2);
    ASSERT_GT(p.server, 0);
}

// A TCP port on 127.0.0.1 that refuses connections: bound, not listening,
// so no one else can take it; listen() on sock opens it.
struct ClosedPort {
    int sock = -1;
    uint16_t port = 0;
    ClosedPort() {
        sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        port = BoundPort(sock);
    }
    ~ClosedPort() { close(sock); }
};

// The sockets' own waits (poll, connect) run on the real clock, which a
// stalled machine moves by any amount: a wait is held to its time-out from
// below, and from above only to end (kEnds seconds past its time-out), or
// told by its result; the retries' sleeps run on the injected clock below.
constexpr double kEnds = 10.0;

// The calling thread's voluntary context switches: one more each time it slept.
long SleepsOfThisThread() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

// A clock whose sleeps pass at once: each sleep advances monotonic time.
std::atomic<uint64_t> gFakeNowNs{0};
std::atomic<int> gFakeSleeps{0};
uint64_t FakeMonotonic() { return gFakeNowNs.load(); }
uint64_t FakeRealtime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
void FakeSleep(uint64_t ns) {
    gFakeNowNs.fetch_add(ns);
    gFakeSleeps.fetch_add(1);
}
const PlatClockOps kFakeClock = {FakeMonotonic, FakeRealtime, FakeSleep};

struct FakeClockScope {
    FakeClockScope() {
        gFakeNowNs = 1000000000000ull;
        gFakeSleeps = 0;
        PlatSetClock(&kFakeClock);
    }
    ~FakeClockScope() { PlatSetClock(nullptr); }
};

// ---- Listening and accepting ----------------------------------------------------------------

TEST(XeloListen, PortZeroIsChosenAndReported) {
    for (const char* addr : {"0.0.0.0:0", "", "somehost"}) {
        SCOPED_TRACE(addr);
        char port[8] = "x";
        int ls = XeloListen(addr, port);
        ASSERT_GT(ls, 0);
        EXPECT_EQ(std::to_string(BoundPort(ls)), port);
        EXPECT_NE(std::string(port), "0");
        EXPECT_TRUE(IsCloseOnExec(ls));
        EXPECT_TRUE(HasNoDelay(ls));
        int client = XeloInitializeSend(("127.0.0.1:" + std::string(port)).c_str(), 2);
        ASSERT_GT(client, 0);
        int server = XeloAccept(ls, 2);
        ASSERT_GT(server, 0);
        EXPECT_TRUE(IsCloseOnExec(client) && IsCloseOnExec(server));
        EXPECT_TRUE(HasNoDelay(client) && HasNoDelay(server));
        close(client);
        close(server);
        close(ls);
    }
}

TEST(XeloListen, TakenPortGivesUpAfterThirtyBinds) {
    char port[8] = "";
    int holder = XeloListen(":0", port);  // someone else listens on the port
    ASSERT_GT(holder, 0);
    FakeClockScope clock;
    char unused[8] = "";
    EXPECT_EQ(XeloListen((std::string("x:") + port).c_str(), unused), -1);
    EXPECT_EQ(tries, 0);
    EXPECT_EQ(gFakeSleeps.load(), 29);  // a second between the thirty binds
    EXPECT_STREQ(unused, "");
    close(holder);
}

TEST(XeloListen, NonBlockingListenerAcceptsAndBadPortFails) {
    char port[8] = "";
    int ls = XeloListenNB(":0", port);
    ASSERT_GT(ls, 0);
    EXPECT_NE(fcntl(ls, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(XeloAcceptNC(ls, 0), -2);  // nothing pending: no blocking, no failure
    int client = XeloInitializeSend(("127.0.0.1:" + std::string(port)).c_str(), 2);
    ASSERT_GT(client, 0);
    int server = XeloAcceptNC(ls, 2);
    EXPECT_GT(server, 0);
    close(server);
    close(client);
    close(ls);
    EXPECT_EQ(XeloListen("host:70000", port), -1);
    EXPECT_EQ(XeloListen("host:12ab", port), -1);
}

TEST(XeloAccept, TimeOutGivesMinusTwoAndClosesOnlyInXeloAccept) {
    char port[8] = "";
    int ls = XeloListen(":0", port);
    ASSERT_GT(ls, 0);
    auto t0 = Clock::now();
    EXPECT_EQ(XeloAcceptNC(ls, 1), -2);
    double waited = SecondsSince(t0);
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 1 + kEnds);
    EXPECT_TRUE(IsOpen(ls));
    EXPECT_EQ(XeloAccept(ls, 0), -2);
    EXPECT_FALSE(IsOpen(ls));
}

// ---- Connecting ----------------------------------------------------------------------------

TEST(XeloInitializeSend, UnusableTextFailsAtOnce) {
    struct Case {
        const char* text;
        int timeoutS;
        int expected;
    } cases[] = {
        {"10.0.0.2", 15, -1}, {"10.0.0.2", 0, -2},  {"127.0.0.1:", 15, -1},
        {"127.0.0.1:http", 15, -1}, {"127.0.0.1:0", 15, -1}, {"127.0.0.1:99999", 15, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const long slept = SleepsOfThisThread();
        EXPECT_EQ(XeloInitializeSend(c.text, c.timeoutS), c.expected);
        EXPECT_EQ(SleepsOfThisThread(), slept) << "no wait, no retry";
    }
}

TEST(XeloInitializeSend, ClosedPortRetriesUntilTheTimeOut) {
    ClosedPort closed;
    auto t0 = Clock::now();
    EXPECT_EQ(XeloInitializeSend(Loopback(closed.port).c_str(), 2), -2);
    double waited = SecondsSince(t0);
    EXPECT_GE(waited, 1.95);
    EXPECT_LT(waited, 2 + kEnds);
}

TEST(XeloInitializeSend, ConnectsWhenThePeerStartsListeningDuringTheRetries) {
    ClosedPort later;
    // t0 before the opener starts: its 1.3 s are counted from a time after
    // t0 however late either thread runs
    auto t0 = Clock::now();
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        listen(later.sock, 4);
    });
    int sock = XeloInitializeSend(("localhost:" + std::to_string(later.port)).c_str(), 30);
    double waited = SecondsSince(t0);
    opener.join();
    ASSERT_GT(sock, 0) << "connected within the time-out";
    EXPECT_GE(waited, 1.3);
    EXPECT_LT(waited, 2 + kEnds) << "connected at a retry soon after the peer listens, not at the end of the 30 s";
    close(sock);
}

TEST(XeloInitializeSend, FifteenSecondsOfRetriesOnTheInjectedClock) {
    ClosedPort closed;
    FakeClockScope clock;
    const uint64_t fakeStart = gFakeNowNs.load();
    EXPECT_EQ(XeloInitializeSend(Loopback(closed.port).c_str(), 15), -2);
    const double fakeSeconds = double(gFakeNowNs.load() - fakeStart) / 1e9;
    EXPECT_GE(fakeSeconds, 15.0);
    EXPECT_LE(fakeSeconds, 16.0);
    EXPECT_EQ(gFakeSleeps.load(), 15);  // tries at 0 to 14 s, one second apart
}

TEST(XeloInitializeSend, AnAttemptToASilentPeerIsBoundedByTheTimeOut) {
    // A listener whose accept queue is full drops new connection requests, so
    // a connect to it hangs instead of failing.
    int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(full, 0), 0);
    int queued = XeloInitializeSend(Loopback(BoundPort(full)).c_str(), 2);
    ASSERT_GT(queued, 0);
    auto t0 = Clock::now();
    EXPECT_EQ(XeloInitializeSend(Loopback(BoundPort(full)).c_str(), 2), -2);
    double waited = SecondsSince(t0);
    EXPECT_GE(waited, 1.95);
    EXPECT_LT(waited, 2 + kEnds);
    close(queued);
    close(full);
}

// ---- Data, a peer's close, the orderly close -------------------------------------------------------

TEST(XeloTransfer, BytesArriveWholeAndAreCounted) {
    TcpPair p;
    MakePair(p);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(XeloRecvAvailLen(p.server), 0);  // nothing yet: a time-out, not a close
    const char first[] = "hello ";
    const char second[] = "world";
    std::thread writer([&] {
        XeloSend(p.client, 6, first);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        XeloSend(p.client, 5, second);
    });
    char buf[12] = {};
    EXPECT_EQ(XeloReceive(p.server, 11, buf), 11);  // across the two writes
    writer.join();
    EXPECT_STREQ(buf, "hello world");
    EXPECT_EQ(XeloSend(p.server, 4, "abcd"), 4);
    EXPECT_EQ(XeloRecvAvailLenWait(p.client, 1000 * int(kEnds)), 4);
}

TEST(XeloTransfer, APeersCloseIsSeenByTheReceiveHelpers) {
    TcpPair p;
    MakePair(p);
    ASSERT_FALSE(HasFailure());
    XeloSend(p.client, 3, "abc");
    close(p.client);
    p.client = -1;
    char buf[8];
    EXPECT_EQ(XeloReceive(p.server, 3, buf), 3);  // what was sent before the close
    EXPECT_EQ(XeloRecvAvailLenWait(p.server, 5000), -1) << "the close, not the time-out (0)";
    EXPECT_TRUE(IsOpen(p.server));
    EXPECT_EQ(XeloReceive(p.server, 1, buf), -1);
    EXPECT_FALSE(IsOpen(p.server));  // closed by the helper that found it
    p.server = -1;
}

TEST(XeloTransfer, SendWouldBlockKeepsTheSocketAndABrokenLinkClosesIt) {
    TcpPair p;
    MakePair(p);
    ASSERT_FALSE(HasFailure());
    fcntl(p.client, F_SETFL, fcntl(p.client, F_GETFL) | O_NONBLOCK);
    static char chunk[65536];
    int r = 0;
    for (int i = 0; i < 10000 && r >= 0; ++i) r = XeloSend(p.client, sizeof chunk, chunk);
    EXPECT_EQ(r, -4);
    EXPECT_TRUE(IsOpen(p.client));

    close(p.server);  // unread data: the peer resets the link
    p.server = -1;
    for (int i = 0; i < 100 && r != -1; ++i) {
        r = XeloSend(p.client, 16, chunk);
        if (r != -1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(r, -1);  // and no SIGPIPE ended the test
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(IsOpen(p.client));
    p.client = -1;
}

TEST(XeloTerminate, ThePeerSeesAnOrderlyEndAndZeroIsLeftAlone) {
    TcpPair p;
    MakePair(p);
    ASSERT_FALSE(HasFailure());
    // The client never reads what the server sent: a plain close would reset.
    ASSERT_EQ(send(p.server, "unread", 6, 0), 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread closer([&] { XeloTerminateSend(p.client); });
    char buf[8];
    ssize_t r = recv(p.server, buf, sizeof buf, 0);
    int e = errno;
    closer.join();
    p.client = -1;
    EXPECT_EQ(r, 0) << strerror(e);

    EXPECT_EQ(XeloTerminateReceive(p.server), 0);
    p.server = -1;
    EXPECT_EQ(XeloTerminateReceive(0), 0);
    XeloTerminateSend(0);
    XeloCloseUdpSock(0);
    EXPECT_TRUE(IsOpen(0));
}

// ---- Waits cut by a signal ------------------------------------------------------------------

TEST(XeloSignals, WaitsInterruptedByASignal) {
    XeloSignalScope signals;
    TcpPair p;
    MakePair(p);
    ASSERT_FALSE(HasFailure());
    auto release = [&] { XeloSend(p.client, 1, "r"); };
    char buf[8];

    // Without a limit, an interrupted wait is an error.
    EXPECT_EQ(XeloRunSignalled([&] { return ReceiveAvail(p.server, -1); }, release, 3000), -1);
    EXPECT_GT(gXeloSignals.load(), 0);
    while (XeloRecvAvailLen(p.server) > 0) recv(p.server, buf, 1, 0);

    // With a limit, signals before the deadline do not end the wait: data
    // sent after them is still seen.
    gXeloSignals = 0;
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        XeloSend(p.client, 1, "d");
    });
    auto t0 = Clock::now();
    EXPECT_EQ(XeloRunSignalled([&] { return ReceiveAvail(p.server, 1000 * int(2 * kEnds)); }, [] {}, 400), 1);
    late.join();
    EXPECT_GT(gXeloSignals.load(), 0);
    EXPECT_LT(SecondsSince(t0), 2 * kEnds - 1) << "woken by the data, not at the deadline";
    recv(p.server, buf, 1, 0);

    // The no-drop receive returns what it has when a signal comes.
    ASSERT_EQ(XeloSend(p.client, 4, "part"), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(XeloRunSignalled([&] { return XeloReceiveND(p.server, 8, buf); },
                           [&] { XeloSend(p.client, 4, "rest"); }, 3000),
              4);
    EXPECT_TRUE(IsOpen(p.server));
}

TEST(ReceiveAvail, WaitsAboutTheTimeOut) {
    TcpPair p;
    MakePair(p);
    ASSERT_FALSE(HasFailure());
    for (int ms : {0, 100, 300}) {
        SCOPED_TRACE(ms);
        auto t0 = Clock::now();
        EXPECT_EQ(ReceiveAvail(p.server, ms), 0);
        double waited = SecondsSince(t0) * 1000;
        EXPECT_GE(waited, ms - 1);
        EXPECT_LT(waited, ms + 1000 * kEnds);
    }
    XeloSend(p.client, 1, "x");
    EXPECT_EQ(ReceiveAvail(p.server, 0), 1);
    EXPECT_EQ(ReceiveAvail(-5, 0), -1);
}

// ---- Descriptor 0 -----------------------------------------------------------------------------

// Frees descriptor 0 for the duration (stdin is kept aside and put back).
struct ZeroFreed {
    int saved;
    ZeroFreed() {
        saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
        close(0);
    }
    ~ZeroFreed() {
        dup2(saved, 0);
        close(saved);
    }
};

TEST(XeloDescriptorZero, NeverHandedOutAndStaysTaken) {
    {
        ZeroFreed freed;
        int udp = XeloOpenUdpSock(nullptr, nullptr);
        EXPECT_GT(udp, 0);
        EXPECT_TRUE(IsOpen(0));  // the socket that came out as 0 is kept
        XeloCloseUdpSock(udp);
    }
    TcpPair p;
    char port[8] = "";
    p.listenSock = XeloListen(":0", port);
    ASSERT_GT(p.listenSock, 0);
    p.client = XeloInitializeSend(("127.0.0.1:" + std::string(port)).c_str(), 2);
    ASSERT_GT(p.client, 0);
    {
        ZeroFreed freed;
        p.server = XeloAcceptNC(p.listenSock, 2);
        EXPECT_GT(p.server, 0);
        EXPECT_TRUE(IsOpen(0));
        close(p.server);  // must end the connection: no copy of it stays on 0
        p.server = -1;
        EXPECT_EQ(XeloRecvAvailLenWait(p.client, 1000 * int(kEnds)), -1);
    }
}

// ---- UDP ----------------------------------------------------------------------------------------

TEST(XeloUdp, BoundReceiverAndUnboundSender) {
    uint16_t port = 0;
    int receiver = XeloOpenUdpSock("0.0.0.0", &port);
    ASSERT_GT(receiver, 0);
    EXPECT_NE(port, 0);
    EXPECT_EQ(BoundPort(receiver), port);
    EXPECT_TRUE(IsCloseOnExec(receiver));

    int sender = XeloOpenUdpSock(nullptr, nullptr);
    ASSERT_GT(sender, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(sender, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    char buf[8] = {};
    ASSERT_EQ(ReceiveAvail(receiver, 1000 * int(kEnds)), 1);
    EXPECT_EQ(recv(receiver, buf, sizeof buf, 0), 4);
    EXPECT_STREQ(buf, "ping");

    uint16_t loopPort = 0;
    int onLoop = XeloOpenUdpSock("localhost:0", &loopPort);
    EXPECT_GT(onLoop, 0);
    EXPECT_NE(loopPort, 0);

    // A port already bound cannot be bound again: -1, nothing left open.
    uint16_t unused = 0;
    EXPECT_EQ(XeloOpenUdpSock(("127.0.0.1:" + std::to_string(port)).c_str(), &unused), -1);
    EXPECT_EQ(XeloOpenUdpSock("127.0.0.1:port", &unused), -1);
    XeloCloseUdpSock(onLoop);
    XeloCloseUdpSock(sender);
    XeloCloseUdpSock(receiver);
}

}  // namespace
