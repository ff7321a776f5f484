// Kernel services other than interrupts: pulses and kernel time-outs, names
// on the machine, thread control, the semaphore, the injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "plat/clock.h"
#include "plat/kernel.h"
#include "plat/sem.h"

namespace {

void ReceiveTimeoutMs(uint64_t ms) {
    uint64_t ns = ms * 1000000u;
    nto_sigevent ev;
    NTO_SIGEV_UNBLOCK_INIT(&ev);
    TimerTimeout(CLOCK_MONOTONIC, NTO_TIMEOUT_RECEIVE, &ev, &ns, nullptr);
}

TEST(Pulses, QueueInOrderAndTimeOut) {
    int chid = ChannelCreate(NTO_CHF_FIXED_PRIORITY);
    ASSERT_GT(chid, 0);
    int coid = ConnectAttach(0, 0, chid, NTO_SIDE_CHANNEL, 0);
    ASSERT_GT(coid, 0);
    EXPECT_EQ(0, MsgSendPulse(coid, 10, 1, 111));
    EXPECT_EQ(0, MsgSendPulse(coid, 10, 2, 222));
    nto_pulse p{};
    ASSERT_EQ(0, MsgReceivePulse(chid, &p, sizeof p, nullptr));
    EXPECT_EQ(1, p.code);
    EXPECT_EQ(111, p.value);
    ASSERT_EQ(0, MsgReceivePulse(chid, &p, sizeof p, nullptr));
    EXPECT_EQ(222, p.value);

    // Nothing pending: a 0 time-out returns at once, a 50 ms one after about 50 ms.
    ReceiveTimeoutMs(0);
    EXPECT_EQ(-1, MsgReceivePulse(chid, &p, sizeof p, nullptr));
    EXPECT_EQ(ETIMEDOUT, errno);
    uint64_t t0 = PlatNowNs();
    ReceiveTimeoutMs(50);
    EXPECT_EQ(-1, MsgReceivePulse(chid, &p, sizeof p, nullptr));
    uint64_t dt = PlatNowNs() - t0;
    EXPECT_GE(dt, 45000000u);
    EXPECT_LT(dt, 10050000000u);  // the time-out runs on the real clock, which a stall moves: held only to end

    // A pulse from another thread wakes a waiter at once.
    std::thread sender([&] {
        PlatSleepMs(20);
        MsgSendPulse(coid, 10, 0, 7);
    });
    ReceiveTimeoutMs(5000);
    EXPECT_EQ(0, MsgReceivePulse(chid, &p, sizeof p, nullptr)) << "the pulse, not the time-out (-1)";
    sender.join();

    EXPECT_EQ(0, ConnectDetach(coid));
    EXPECT_EQ(-1, MsgSendPulse(coid, 10, 0, 0));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(0, ChannelDestroy(chid));
}

TEST(Names, ExclusiveAndReleasedWhenTheHolderDies) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        name_attach_t* a = name_attach(nullptr, "Xelo/TestName", 0);
        char c = a ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        for (;;) pause();
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ('y', c);
    errno = 0;
    EXPECT_EQ(nullptr, name_attach(nullptr, "Xelo/TestName", 0));
    EXPECT_EQ(EEXIST, errno);
    name_attach_t* other = name_attach(nullptr, "Xelo/OtherName", 0);
    EXPECT_NE(nullptr, other);
    name_detach(other, 0);

    kill(child, SIGKILL);
    // the holder's death releases the name (bounded in time: a loaded machine
    // may take a while to end the process)
    name_attach_t* mine = nullptr;
    const uint64_t until = PlatNowNs() + 10000000000u;
    while (!(mine = name_attach(nullptr, "Xelo/TestName", 0)) && PlatNowNs() < until) PlatSleepMs(10);
    EXPECT_NE(nullptr, mine);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(0, name_detach(mine, 0));
    close(ready[0]);
    close(ready[1]);
}

TEST(ThreadControl, RunMaskAndPrivilege) {
    std::thread t([] {
        EXPECT_EQ(0, PlatThreadHasIo());
        EXPECT_EQ(0, ThreadCtl(NTO_TCTL_IO, nullptr));
        EXPECT_EQ(1, PlatThreadHasIo());
        EXPECT_EQ(0, ThreadCtl(NTO_TCTL_RUNMASK, reinterpret_cast<void*>(uintptr_t(1))));
        EXPECT_EQ(PlatCpuOfNumber(0), sched_getcpu());  // the machine's CPU 0: the first it started on
        EXPECT_EQ(-1, ThreadCtl(NTO_TCTL_RUNMASK, nullptr));
    });
    t.join();
    EXPECT_EQ(0, PlatThreadHasIo());  // privilege belongs to the thread that asked
    EXPECT_GE(SysPageNumCpu(), 1);
    EXPECT_GT(SysPageCyclesPerSec(), 0u);
    EXPECT_EQ(86u, SysPageCpuType() % 100);
}

timespec InMs(int ms) {
    uint64_t ns = PlatRealtimeNs() + uint64_t(ms) * 1000000u;
    return timespec{time_t(ns / 1000000000u), long(ns % 1000000000u)};
}

void OnUsr1(int) {}

TEST(Semaphore, CountsTimesOutAndIsInterrupted) {
    VeSem s;
    ASSERT_EQ(0, VeSemInit(&s, 1, 2));
    EXPECT_EQ(0, VeSemTryWait(&s));
    EXPECT_EQ(0, VeSemWait(&s));
    EXPECT_EQ(-1, VeSemTryWait(&s));
    EXPECT_EQ(EAGAIN, errno);
    timespec d = InMs(50);
    EXPECT_EQ(-1, VeSemTimedWait(&s, &d));
    EXPECT_EQ(ETIMEDOUT, errno);
    timespec bad{0, 2000000000L};
    EXPECT_EQ(-1, VeSemTimedWait(&s, &bad));
    EXPECT_EQ(EINVAL, errno);

    std::thread poster([&] {
        PlatSleepMs(20);
        VeSemPost(&s);
    });
    d = InMs(5000);
    EXPECT_EQ(0, VeSemTimedWait(&s, &d));
    poster.join();

    struct sigaction sa{};
    sa.sa_handler = OnUsr1;  // no SA_RESTART: the wait must end with EINTR
    sigaction(SIGUSR1, &sa, nullptr);
    // The signal comes again every 10 ms until the wait has ended: one that
    // came before the waiter reached its wait would leave nothing to end it.
    pthread_t self = pthread_self();
    std::atomic<bool> ended{false};
    std::thread kicker([&] {
        while (!ended.load()) {
            PlatSleepMs(10);
            pthread_kill(self, SIGUSR1);
        }
    });
    d = InMs(5000);
    const int interrupted = VeSemTimedWait(&s, &d);
    const int interruptedErrno = errno;
    ended = true;
    kicker.join();
    EXPECT_EQ(-1, interrupted);
    EXPECT_EQ(EINTR, interruptedErrno);
    int v = -1;
    VeSemGetValue(&s, &v);
    EXPECT_EQ(0, v);
}

uint64_t gFakeNs = 1000;
uint64_t FakeNow() { return gFakeNs; }
void FakeSleep(uint64_t ns) { gFakeNs += ns; }
const PlatClockOps kFake = {FakeNow, FakeNow, FakeSleep};

TEST(Clock, InjectedClockAdvancesOnlyBySleeps) {
    PlatSetClock(&kFake);
    uint64_t t0 = PlatNowNs();
    PlatSleepMs(15000);
    EXPECT_EQ(t0 + 15000000000u, PlatNowNs());
    EXPECT_EQ(PlatNowNs(), ClockCycles());
    PlatSetClock(nullptr);
    uint64_t a = ClockCycles(), b = ClockCycles();
    EXPECT_LE(a, b);
}

}  // namespace
