// Tests of the semaphore wait: its results, a wait cut by a signal, and two
// processes sharing a semaphore inside a shared memory made by XeloShMemInit.
#include "XeloSemaphores.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

// The waits run on the real clock, which a stalled machine moves by any
// amount: a wait is held to its time-out from below and from above only to
// end (kEnds seconds past it); one that ends at once is told by the thread's
// sleeps, one woken by a post or a signal by its result.
constexpr double kEnds = 10.0;

// The calling thread's voluntary context switches: one more each time it slept.
long SleepsOfThisThread() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

TEST(XeloWait, Results) {
    EXPECT_EQ(XeloWait(nullptr, 0), 3);
    EXPECT_EQ(XeloWait(nullptr, -1), 3);
    struct Case {
        unsigned tokens;
        int timeoutMs;
        int expected;
        double minS;  // -1: a token taken at once, without sleeping
    } cases[] = {
        {0, 0, 1, 0.0},  // only a try (the kernel's expired time-out may still count a switch)
        {1, 0, 0, -1},
        {1, -1, 0, -1},
        {2, 5000, 0, -1},
        {0, 200, 1, 0.195},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tokens << " tokens, " << c.timeoutMs << " ms");
        VeSem sem;
        VeSemInit(&sem, 0, c.tokens);
        auto t0 = Clock::now();
        const long slept = SleepsOfThisThread();
        EXPECT_EQ(XeloWait(&sem, c.timeoutMs), c.expected);
        double waited = SecondsSince(t0);
        if (c.minS < 0) {
            EXPECT_EQ(SleepsOfThisThread(), slept) << "at once";
        } else {
            EXPECT_GE(waited, c.minS);
            EXPECT_LT(waited, c.minS + kEnds);
        }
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
        int r = XeloRunSignalled([&] { return XeloWait(&sem, timeoutMs); }, [] { VeSemPost(&sem); }, 3000);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, 2) << "the signal's error, not the post's 0 nor the time-out's 1";
        EXPECT_GT(gXeloSignals.load(), 0);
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
    EXPECT_LT(waited, 0.3 + kEnds);

    // The peer posts 200 ms after being told to: the wait ends on the post.
    VeSemPost(&region->go);
    t0 = Clock::now();
    EXPECT_EQ(XeloWait(&region->wake, 1000 * int(3 * kEnds)), 0);
    const uint64_t wokeNs = XeloPeerMonoNs();
    waited = SecondsSince(t0);
    const uint64_t postNs = __atomic_load_n(&region->postMonoNs, __ATOMIC_ACQUIRE);
    EXPECT_GE(waited, 0.15);
    ASSERT_NE(postNs, 0u);
    EXPECT_LT(double(wokeNs - postNs) / 1e9, kEnds) << "woken by the post, not at the end of the time-out";

    EXPECT_EQ(XeloReapPeer(peer, 10000), 0);
    shm_unlink(("/" + name).c_str());  // before closing: the lock guards the name until then
    munmap(mapped, sizeof(XeloPeerRegion));
    close(fd);
}

}  // namespace
