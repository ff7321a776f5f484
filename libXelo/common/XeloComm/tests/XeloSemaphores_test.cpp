// Tests of the semaphore wait: its results, a wait cut by a signal, and two
// processes sharing a semaphore inside a shared memory made by XeloShMemInit.
#include "XeloSemaphores.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "XeloCommUtil.h"
#include "progs/xelo_shm_peer.h"
#include "xelo_signal_scope.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

TEST(XeloWait, Results) {
    EXPECT_EQ(XeloWait(nullptr, 0), 3);
    EXPECT_EQ(XeloWait(nullptr, -1), 3);
    struct Case {
        unsigned tokens;
        int timeoutMs;
        int expected;
        double minS, maxS;
    } cases[] = {
        {0, 0, 1, 0.0, 0.1},   // only a try
        {1, 0, 0, 0.0, 0.1},
        {1, -1, 0, 0.0, 0.1},
        {2, 5000, 0, 0.0, 0.1},
        {0, 200, 1, 0.195, 0.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tokens << " tokens, " << c.timeoutMs << " ms");
        VeSem sem;
        VeSemInit(&sem, 0, c.tokens);
        auto t0 = Clock::now();
        EXPECT_EQ(XeloWait(&sem, c.timeoutMs), c.expected);
        double waited = SecondsSince(t0);
        EXPECT_GE(waited, c.minS);
        EXPECT_LT(waited, c.maxS);
        int left = -1;
        VeSemGetValue(&sem, &left);
        EXPECT_EQ(left, int(c.tokens) - (c.expected == 0 ? 1 : 0));
    }
}

TEST(XeloWait, ASignalEndsTheWaitWithAnError) {
    XeloSignalScope signals;
    static VeSem sem;  // outlives the waiting thread's last touch of it
    for (int timeoutMs : {5000, -1}) {
        SCOPED_TRACE(timeoutMs);
        VeSemInit(&sem, 0, 0);
        gXeloSignals = 0;
        testing::internal::CaptureStdout();
        auto t0 = Clock::now();
        int r = XeloRunSignalled([&] { return XeloWait(&sem, timeoutMs); }, [] { VeSemPost(&sem); }, 3000);
        double waited = SecondsSince(t0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, 2);
        EXPECT_GT(gXeloSignals.load(), 0);
        EXPECT_LT(waited, 1.0);
        EXPECT_EQ(out, timeoutMs < 0 ? "XeloSemaphores.cpp: XeloWait: Wait Failed.\n" : "");
    }
}

TEST(XeloWait, TwoProcessesShareASemaphoreInASharedMemory) {
    const std::string name = "xelo_test_" + std::to_string(getpid()) + "_sem";
    int fd = -1;
    void* mapped = XeloShMemInit(name.c_str(), sizeof(XeloPeerRegion), &fd, 1);
    ASSERT_NE(mapped, XELO_SHMEM_FAILED);
    XeloPeerRegion* region = static_cast<XeloPeerRegion*>(mapped);
    VeSemInit(&region->ready, 1, 0);
    VeSemInit(&region->go, 1, 0);
    VeSemInit(&region->wake, 1, 0);

    pid_t peer = XeloStartPeer("share", name.c_str());
    ASSERT_GT(peer, 0) << "helper program missing: " << XeloPeerPath();
    ASSERT_EQ(XeloWait(&region->ready, 10000), 0);
    // The peer's own create of the name was refused: this creator holds it.
    EXPECT_EQ(region->createRefused, 1);
    EXPECT_EQ(region->createErrno, EEXIST);

    // Nobody posts: the wait ends at its bound.
    auto t0 = Clock::now();
    EXPECT_EQ(XeloWait(&region->wake, 300), 1);
    double waited = SecondsSince(t0);
    EXPECT_GE(waited, 0.295);
    EXPECT_LT(waited, 0.8);

    // The peer posts 200 ms after being told to: the wait ends at once.
    VeSemPost(&region->go);
    t0 = Clock::now();
    EXPECT_EQ(XeloWait(&region->wake, 10000), 0);
    const uint64_t wokeNs = XeloPeerMonoNs();
    waited = SecondsSince(t0);
    const uint64_t postNs = __atomic_load_n(&region->postMonoNs, __ATOMIC_ACQUIRE);
    EXPECT_GE(waited, 0.15);
    EXPECT_LT(waited, 1.2);
    ASSERT_NE(postNs, 0u);
    EXPECT_LT(double(wokeNs - postNs) / 1e9, 1.0);

    EXPECT_EQ(XeloReapPeer(peer, 10000), 0);
    shm_unlink(("/" + name).c_str());  // before closing: the lock guards the name until then
    munmap(mapped, sizeof(XeloPeerRegion));
    close(fd);
}

}  // namespace
