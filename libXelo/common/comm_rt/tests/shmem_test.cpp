// The shared-memory transport between two subsystems of one machine: this
// test is logical node 2, a forked child is node 1 (the lower node, so it
// creates both regions). Messages stamped with the sender's step in both
// modes; the rendezvous errors (a length that never matches, a message
// larger than the region, a stale region); the stop flag; and a peer killed
// while the other waits for it, in both modes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "CommRt.h"
#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloSharedMem.h"
#include "XeloSystemCtrl.h"
#include "plat/clock.h"
#include "xelo_startup_messages.h"

namespace {

char gModelName[] = "shmemtest";

// ---- A clock that runs 1000 times faster: the 15 s rendezvous passes at once ----
uint64_t gBase = 0;
uint64_t RealNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
uint64_t FastNs() { return gBase + (RealNs() - gBase) * 1000; }
void FastSleep(uint64_t ns) {
    const uint64_t real = ns / 1000;
    struct timespec ts{time_t(real / 1000000000u), long(real % 1000000000u)};
    nanosleep(&ts, nullptr);
}
const PlatClockOps kFastClock = {FastNs, FastNs, FastSleep};

// A message: the sender's step and a value.
struct Message {
    double step;
    double value;
};

struct Side {
    RtConn send{}, recv{};
    Message out{}, in{};
};

// Registers this process as node, in the registry too (its pid is what a
// waiting peer looks for), and sets up the connections with peer.
int Join(Side* s, int node, int peer, uint32_t sendBytes, uint32_t recvBytes) {
    XeloLogicalNode = node;
    XeloInstanceId = 0;
    XeloAutoRunMode = 1;
    logNodeMax = 10;
    subSysSampleTime = 0.001;
    XeloStatusDecimation = 1;
    XeloRtRegistry* r = nullptr;
    SubsystemEntry* e = nullptr;
    int fd = -1;
    VeSem* lock = nullptr;
    if (InitXeloSharedMem(&r, &e, &fd, &lock) > 1 || !e) return -1;
    e->logicalNode = node;
    e->instanceId = 0;
    CommRtBlock ob{&s->out, sendBytes}, ib{&s->in, recvBytes};
    CommRtBlkList ol{1, sendBytes, &ob}, il{1, recvBytes, &ib};
    if (sendBytes && CommRtSendInit(&s->send, peer, &ol) != 0) return -1;
    if (recvBytes && CommRtRecvInit(&s->recv, peer, &il) != 0) return -1;
    s->send.period = s->recv.period = 0.001;
    s->send.commType = s->recv.commType = COMMRT_TYPE_SHMEM;
    return CommRtInit(COMMRT_TYPE_SHMEM, nullptr);
}

// Ping-pong of steps messages; the receiver checks every stamp. 0 when all matched.
int PingPong(Side* s, int steps, bool first) {
    for (int i = 1; i <= steps; i++) {
        if (first) {
            s->out = {double(i), i * 3.0};
            if (CommRtXfer(&s->send) != 0) return 1;
        }
        if (CommRtXfer(&s->recv) != 0) return 2;
        if (s->in.step != double(i) || s->in.value != i * 3.0) return 3;
        if (!first) {
            s->out = s->in;
            if (CommRtXfer(&s->send) != 0) return 1;
        }
    }
    return 0;
}

// Node 1 in a child: sets up, writes a byte to ready, then runs what follows
// (LEAVE: once a byte comes on go, leaves the registry and ends as a program
// does).
enum Then { PING_PONG, STAY, LEAVE };
pid_t StartPeer(int ready, uint32_t sendBytes, uint32_t recvBytes, Then then, int steps, int go = -1) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    Side s;
    const int rc = Join(&s, 1, 2, sendBytes, recvBytes);
    const char c = rc == 0 ? 'r' : 'f';
    if (write(ready, &c, 1) != 1) _exit(9);
    if (rc != 0) _exit(8);
    if (then == STAY) {
        for (;;) pause();
    }
    if (then == LEAVE) {
        char g = 0;
        if (read(go, &g, 1) != 1) _exit(7);
        CloseXeloSharedMem(getpid(), 0, 0);
        _exit(0);
    }
    const int r = PingPong(&s, steps, true);
    CommRtClose();
    _exit(r);
}

int ExitOf(pid_t pid, int ms) {
    int st = 0;
    for (int i = 0; i < ms / 10; i++) {
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
}

bool Exists(const char* name) {
    const int fd = shm_open(name, O_RDONLY, 0);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

class Shmem : public ::testing::Test {
protected:
    void SetUp() override {
        MODEL_NAME = gModelName;
        name_ = "VE_TR_SYS_shmemtest_" + std::to_string(getpid());
        ASSERT_EQ(0, XeloSystemCtrl_Init(name_.c_str(), &mem_, &fd_, 1000));
        unsetenv("nODE_mAP_lOG_nAME");
        unsetenv("DISABLE_INT");
        unsetenv("XELO_DEBUG");
        XeloErrorStatus.store(0);
        XeloCommrtPollingMode = 0;
        global_print_level = 1;  // the traces too
        GBLbuf.stop.store(0);
        ASSERT_EQ(0, pipe(ready_));
    }
    void TearDown() override {
        if (peer_ > 0) {
            kill(peer_, SIGKILL);
            waitpid(peer_, nullptr, 0);
        }
        CommRtClose();
        PlatSetClock(nullptr);
        XeloSystemCtrl_Stop(&mem_, &fd_);
        close(ready_[0]);
        close(ready_[1]);
    }
    bool PeerReady() {
        char c = 0;
        return read(ready_[0], &c, 1) == 1 && c == 'r';
    }
    std::string Messages() { return xelotest::TakeStartupMessages(); }
    std::string name_;
    SystemControlMemory* mem_ = nullptr;
    int fd_ = -1;
    int ready_[2] = {-1, -1};
    pid_t peer_ = 0;
};

TEST_F(Shmem, StampedMessagesBothWaysInBothModes) {
    for (int polling : {0, 1}) {
        SCOPED_TRACE(polling ? "polling" : "semaphores");
        XeloCommrtPollingMode = polling;
        peer_ = StartPeer(ready_[1], 16, 16, PING_PONG, 2000);
        Side s;
        ASSERT_EQ(0, Join(&s, 2, 1, 16, 16));
        ASSERT_TRUE(PeerReady());
        EXPECT_TRUE(Exists("/S1_R2_0_mem") && Exists("/S2_R1_0_mem")) << "node 1 created both";
        EXPECT_EQ(0, PingPong(&s, 2000, false));
        EXPECT_EQ(0, ExitOf(peer_, 20000)) << "the peer saw every stamp";
        peer_ = 0;
        const std::string m = Messages();
        EXPECT_NE(std::string::npos, m.find("useFlag " + std::to_string(polling) + " to send to logical node 1")) << m;
        EXPECT_NE(std::string::npos, m.find("useFlag " + std::to_string(polling) + " to recv from logical node 1"));
        CommRtClose();
        EXPECT_FALSE(Exists("/S1_R2_0_mem") || Exists("/S2_R1_0_mem")) << "both sides remove at close";
    }
}

// A region mapped as the peer maps it, in polling mode: its size, the data
// length at 0, the ready flag at 24, the free flag at 28 and the message at
// 32, for what this side sends and for what a peer hands it.
TEST_F(Shmem, ThePeersViewOfARegion) {
    XeloCommrtPollingMode = 1;
    peer_ = StartPeer(ready_[1], 16, 16, STAY, 0);
    Side s;
    ASSERT_EQ(0, Join(&s, 2, 1, 16, 16));
    ASSERT_TRUE(PeerReady());
    auto map = [](const char* name) {
        const int fd = shm_open(name, O_RDWR, 0);
        struct stat st {};
        EXPECT_TRUE(fd >= 0 && fstat(fd, &st) == 0 && st.st_size == 16 + 40) << name << " size " << st.st_size;
        void* p = fd >= 0 ? mmap(nullptr, 16 + 40, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
        if (fd >= 0) close(fd);
        return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    };
    auto word = [](uint8_t* region, size_t at) { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(region + at)); };
    uint8_t* out = map("/S2_R1_0_mem");
    uint8_t* in = map("/S1_R2_0_mem");
    ASSERT_TRUE(out && in);
    EXPECT_EQ(16u, word(out, 0).load());
    EXPECT_EQ(0u, word(out, 24).load());
    EXPECT_EQ(1u, word(out, 28).load());

    s.out = {7.0, 21.0};
    ASSERT_EQ(0, CommRtXfer(&s.send));
    EXPECT_EQ(1u, word(out, 24).load()) << "ready";
    EXPECT_EQ(0u, word(out, 28).load()) << "not free";
    EXPECT_EQ(0, memcmp(out + 32, &s.out, 16)) << "the message at 32";

    const Message m{8.0, 24.0};
    memcpy(in + 32, &m, 16);
    word(in, 28).store(0);
    word(in, 24).store(1, std::memory_order_release);
    ASSERT_EQ(0, CommRtXfer(&s.recv));
    EXPECT_TRUE(s.in.step == 8.0 && s.in.value == 24.0) << s.in.step << " " << s.in.value;
    EXPECT_EQ(0u, word(in, 24).load()) << "taken";
    EXPECT_EQ(1u, word(in, 28).load()) << "handed back";
    munmap(out, 16 + 40);
    munmap(in, 16 + 40);
}

TEST_F(Shmem, RendezvousErrors) {
    struct Case {
        const char* name;
        uint32_t ownSend, ownRecv;  // node 2's messages; node 1 makes its regions 8 bytes long
        int result, status;
        const char* message;
    } cases[] = {
        {"length never matches", 16, 0, 5, 1,
         "CommRtInitShmem : opening shared memory S2_R1_0_mem initialized to length 8, need 16"},
        {"message larger than the region", 0, 16, 7, 2, "CommRtBufPrepShmem : need buffer of 16, but 8 were allocated."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XeloErrorStatus.store(0);
        peer_ = StartPeer(ready_[1], 8, 8, STAY, 0);
        ASSERT_TRUE(PeerReady());
        gBase = RealNs();
        PlatSetClock(&kFastClock);
        Side s;
        EXPECT_EQ(c.result, Join(&s, 2, 1, c.ownSend, c.ownRecv));
        PlatSetClock(nullptr);
        EXPECT_EQ(c.status, XeloErrorStatus.load());
        EXPECT_NE(std::string::npos, Messages().find(c.message));
        CommRtClose();
        kill(peer_, SIGKILL);
        waitpid(peer_, nullptr, 0);
        peer_ = 0;
    }
}

// A message is checked against the region as it was mapped: a length word
// that the peer rewrites after the opening does not make the mapping larger
// (the transport's own calls, in the connection layer's order, with the peer
// in this process).
TEST_F(Shmem, AMessageIsCheckedAgainstTheRegionAsItWasMapped) {
    int fd = -1;
    void* region = XeloShMemInit("S1_R2_0_mem", 8 + 40, &fd, 1);
    ASSERT_NE(XELO_SHMEM_FAILED, region);
    uint32_t* length = static_cast<uint32_t*>(region);
    *length = 8;
    XeloLogicalNode = 2;
    XeloInstanceId = 0;
    logNodeMax = 10;
    Message in{};
    CommRtBlock block{&in, 16};
    CommRtBlkList blocks{1, 16, &block};
    RtConn conn{};
    conn.peer = 1;
    conn.dataDescr = CommRtPointerHandle(&blocks);
    XferList recvs{};
    recvs.numXfers = 1;
    recvs.total = 16;
    recvs.xfers[0] = &conn;
    ASSERT_EQ(0, CommRtInitShmem(nullptr, &recvs));
    *length = 100000;  // the peer, after the opening
    void* context = nullptr;
    CommRtXferFunc f = nullptr;
    void* arg1 = nullptr;
    void* arg2 = nullptr;
    ASSERT_EQ(0, CommRtRecvPrepShmem(1, &context, &f));
    EXPECT_EQ(7, CommRtBufPrepShmem(context, &blocks, 0, &arg1, &arg2));
    EXPECT_EQ(2, XeloErrorStatus.load());
    EXPECT_NE(std::string::npos, Messages().find("CommRtBufPrepShmem : need buffer of 16, but 8 were allocated."));
    CommRtCloseShmem();
    CommRtPointerRelease(conn.dataDescr);
    munmap(region, 8 + 40);
    close(fd);
}

TEST_F(Shmem, AStaleRegionIsNeverJoined) {
    // a creator that ended without removing its region
    const pid_t creator = fork();
    if (creator == 0) {
        int fd = -1;
        void* p = XeloShMemInit("S1_R2_0_mem", 16 + 40, &fd, 1);
        if (p == XELO_SHMEM_FAILED) _exit(1);
        *static_cast<uint32_t*>(p) = 16;
        _exit(0);
    }
    ASSERT_EQ(0, ExitOf(creator, 5000));
    ASSERT_TRUE(Exists("/S1_R2_0_mem"));
    gBase = RealNs();
    PlatSetClock(&kFastClock);
    Side s;
    EXPECT_EQ(5, Join(&s, 2, 1, 0, 16));
    PlatSetClock(nullptr);
    EXPECT_EQ(1, XeloErrorStatus.load());
    EXPECT_NE(std::string::npos, Messages().find("CommRtInitShmem : could not open shared memory S1_R2_0_mem"));
}

TEST_F(Shmem, StopFlagAndAKilledPeerEndTheWaitsInBothModes) {
    for (int polling : {0, 1}) {
        SCOPED_TRACE(polling ? "polling" : "semaphores");
        XeloCommrtPollingMode = polling;
        XeloErrorStatus.store(0);
        peer_ = StartPeer(ready_[1], 16, 16, STAY, 0);
        Side s;
        ASSERT_EQ(0, Join(&s, 2, 1, 16, 16));
        ASSERT_TRUE(PeerReady());
        // the stop flag ends a receive with nothing to take
        GBLbuf.stop.store(1);
        EXPECT_EQ(4, CommRtXfer(&s.recv));
        GBLbuf.stop.store(0);
        EXPECT_NE(std::string::npos, Messages().find("CommRtRecvShmem returns EINTR"));
        // the first send fills the slot; the second waits for a reader that is gone
        ASSERT_EQ(0, CommRtXfer(&s.send));
        kill(peer_, SIGKILL);
        const uint64_t t0 = RealNs();
        EXPECT_EQ(11, CommRtXfer(&s.send));
        EXPECT_EQ(11, CommRtXfer(&s.recv));
        // on the real clock, which a stall moves: told from the 15 s bound by a wide margin
        EXPECT_LT(RealNs() - t0, 12000000000u) << "noticed before the bound of 15 s";
        EXPECT_EQ(31, XeloErrorStatus.load());
        EXPECT_NE(std::string::npos, Messages().find("CommRtSendShmem: logical node 1 stopped running"));
        waitpid(peer_, nullptr, 0);
        peer_ = 0;
        CommRtClose();
    }
}

TEST_F(Shmem, APeerThatLeftTheRegistryBeforeTheFirstLookEndsTheWaits) {
    // the peer ends between the barrier and this side's first look for its
    // process: no entry holds its logical node any more
    for (int polling : {0, 1}) {
        SCOPED_TRACE(polling ? "polling" : "semaphores");
        XeloCommrtPollingMode = polling;
        XeloErrorStatus.store(0);
        int go[2];
        ASSERT_EQ(0, pipe(go));
        peer_ = StartPeer(ready_[1], 16, 16, LEAVE, 0, go[0]);
        Side s;
        ASSERT_EQ(0, Join(&s, 2, 1, 16, 16));
        ASSERT_TRUE(PeerReady());
        ASSERT_EQ(1, write(go[1], "g", 1));
        ASSERT_EQ(0, ExitOf(peer_, 5000));
        peer_ = 0;
        close(go[0]);
        close(go[1]);
        // a bounded wait: a receive that never notices ends on the stop flag (4)
        std::atomic<bool> done{false};
        std::thread bound([&] {
            for (int i = 0; i < 1000 && !done.load(); i++) usleep(10000);
            GBLbuf.stop.store(1);
        });
        ASSERT_EQ(0, CommRtXfer(&s.send));  // the slot is free
        EXPECT_EQ(11, CommRtXfer(&s.recv));
        EXPECT_EQ(11, CommRtXfer(&s.send));
        done.store(true);
        bound.join();
        GBLbuf.stop.store(0);
        EXPECT_EQ(31, XeloErrorStatus.load());
        const std::string m = Messages();
        EXPECT_NE(std::string::npos, m.find("CommRtRecvShmem: logical node 1 stopped running (no longer registered)"))
            << m;
        CommRtClose();
    }
}

}  // namespace
