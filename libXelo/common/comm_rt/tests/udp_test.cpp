// The UDP transport's receive thread and the tables it works on: a close
// that cannot end the thread in time (it is held in a wait of its own)
// leaves them to it, and the next set-up waits for the thread to end before
// it frees them and builds its own; while the thread still runs the set-up
// is refused and the thread's tables stay as they are.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "CommRt.h"
#include "XeloBytes.h"
#include "XeloGlobals.h"
#include "XeloSystemCtrl.h"
#include "plat/clock.h"
#include "xelo_startup_messages.h"

namespace {

char gModelName[] = "commrtudptest";

// ---- A clock whose sleeps take no time while gSkip is set ----
// (else they are real), except the sleeps of threads other than the test's
// while gHold is set: those wait until it is cleared (gHeld counts them).
std::atomic<bool> gSkip{false};
std::atomic<bool> gHold{false};
std::atomic<int> gHeld{0};
std::atomic<uint64_t> gSkipped{0};
pid_t gTestThread = 0;

uint64_t SystemNs(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
uint64_t SkipMonotonic() { return SystemNs(CLOCK_MONOTONIC) + gSkipped.load(); }
uint64_t SkipRealtime() { return SystemNs(CLOCK_REALTIME) + gSkipped.load(); }
void HoldingSleep(uint64_t ns) {
    if (gettid() != gTestThread && gHold.load()) {
        gHeld.fetch_add(1);
        while (gHold.load()) usleep(1000);
        gHeld.fetch_sub(1);
    }
    if (gSkip.load()) {
        gSkipped.fetch_add(ns);
    } else {
        timespec ts = {time_t(ns / 1000000000u), long(ns % 1000000000u)};
        nanosleep(&ts, nullptr);
    }
}
const PlatClockOps kHoldingClock = {SkipMonotonic, SkipRealtime, HoldingSleep};

// Waits up to 10 s of real time for done(). Its last value.
template <typename F>
bool WaitFor(F done) {
    const uint64_t end = SystemNs(CLOCK_MONOTONIC) + 10000000000u;
    while (!done()) {
        if (SystemNs(CLOCK_MONOTONIC) >= end) return done();
        usleep(1000);
    }
    return true;
}

// Node 1 (this process) receives 8-byte messages from node 2, whose
// datagrams come from 127.0.0.2.
class Udp : public ::testing::Test {
protected:
    void SetUp() override {
        gTestThread = gettid();
        MODEL_NAME = gModelName;
        name_ = "VE_TR_SYS_commrtudptest_" + std::to_string(getpid());
        ASSERT_EQ(0, XeloSystemCtrl_Init(name_.c_str(), &mem_, &fd_, 1000));
        setenv("nODE_mAP_lOG_nAME", "1 here 2 peer", 1);
        setenv("nODE_mAP_nAME_iPaDDR", "here 127.0.0.1 peer 127.0.0.2", 1);
        unsetenv("COMMRT_UDP_VERBOSE");
        XeloLogicalNode = 1;
        logNodeMax = 8;
        XeloErrorStatus.store(0);
        GBLbuf.stop.store(0);
        XeloExecState.store(XELO_STATE_PAUSED);
        PlatSetClock(&kHoldingClock);

        peer_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
        ASSERT_EQ(0, bind(peer_, reinterpret_cast<sockaddr*>(&sa), sizeof sa)) << strerror(errno);

        conn_.peer = 2;
        conn_.dataDescr = CommRtPointerHandle(&list_);
        recvs_.numXfers = 1;
        recvs_.total = 8;
        recvs_.xfers[0] = &conn_;
    }
    void TearDown() override {
        gHold.store(false);
        gSkip.store(false);
        CommRtCloseUdp();
        WaitFor([] { return gHeld.load() == 0; });
        PlatSetClock(nullptr);
        if (peer_ >= 0) close(peer_);
        unsetenv("nODE_mAP_lOG_nAME");
        unsetenv("nODE_mAP_nAME_iPaDDR");
        XeloSystemCtrl_Stop(&mem_, &fd_);
    }
    // Node 2's data message seq, its 8 bytes all value.
    void SendFromNode2(uint16_t port, uint32_t seq, uint8_t value) {
        uint8_t d[16 + 8 + 3] = {};
        XeloPutField<uint16_t>(d, 2, 2);    // source
        XeloPutField<uint32_t>(d, 8, 8);    // data length
        XeloPutField<uint32_t>(d, 12, seq);
        memset(d + 16, value, 8);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ASSERT_EQ(ssize_t(sizeof d), sendto(peer_, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    }

    std::string name_;
    SystemControlMemory* mem_ = nullptr;
    int fd_ = -1;
    int peer_ = -1;
    uint8_t data_[8] = {};
    CommRtBlock block_{data_, 8};
    CommRtBlkList list_{1, 8, &block_};
    RtConn conn_{};
    XferList recvs_{};
};

TEST_F(Udp, ASetUpAfterACloseThatCouldNotEndTheReceiveThreadWaitsForIt) {
    uint16_t port = 0;
    ASSERT_EQ(0, CommRtInitUdp(nullptr, &recvs_, &port));
    ASSERT_NE(0, port);
    // Three messages fill node 2's ring; with the fourth the thread waits
    // for a free slot, and that wait is held.
    gHold.store(true);
    for (uint32_t seq = 1; seq <= 4; seq++) SendFromNode2(port, seq, uint8_t(seq));
    ASSERT_TRUE(WaitFor([] { return gHeld.load() == 1; })) << "the receive thread never waited for a slot";

    gSkip.store(true);
    CommRtCloseUdp();  // its waits pass at once: the thread is still held
    xelotest::TakeStartupMessages();
    uint16_t again = 0;
    EXPECT_EQ(5, CommRtInitUdp(nullptr, &recvs_, &again)) << "a set-up over the tables of a running thread";
    EXPECT_EQ(26, XeloErrorStatus.load());
    EXPECT_NE(std::string::npos, xelotest::TakeStartupMessages().find(
                                     "CommRtInitUdp: the receive thread of the previous set-up has not ended"));
    EXPECT_EQ(1, gHeld.load()) << "the thread was not held to the end of the refused set-up";

    // Let go, the thread stores its message in its own ring and ends; then
    // a set-up is taken and works.
    gHold.store(false);
    gSkip.store(false);
    int rc = -1;
    EXPECT_TRUE(WaitFor([&] {
        XeloErrorStatus.store(0);
        rc = CommRtInitUdp(nullptr, &recvs_, &again);
        return rc == 0;
    })) << "no set-up after the thread was let go: " << rc;
    ASSERT_EQ(0, rc);
    void* context = nullptr;
    CommRtXferFunc f = nullptr;
    ASSERT_EQ(0, CommRtRecvPrepUdp(2, &context, &f));
    SendFromNode2(again, 1, 0x5A);
    ASSERT_EQ(0, CommRtRecvUdp(context, &list_, nullptr));
    for (uint8_t b : data_) EXPECT_EQ(0x5A, b);
}

}  // namespace
