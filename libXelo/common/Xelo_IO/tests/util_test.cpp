// The small helpers: the hexadecimal parser, interrupt blocks, detached
// threads and their scheduling, raw terminal mode and the key-press count.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "XeloIOUtil.h"

namespace {

TEST(VeAsciiToHexa, SkipsThroughTheFirstXThenReadsHex) {
    const struct {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"0x350", 0x350}, {"350", 0x350},   {"X1F", 0x1F},           {"0X1F", 0x1F},
        {"ff", 0xFF},     {"12x34", 0x34},  {"1X2x3", 0x3},          {"0xFFFFFFFF", 0xFFFFFFFF},
        {"", 0},          {"zz", 0},        {"x", 0},                {" 1a", 0x1A},
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_to_hexa(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(ascii_to_hexa(nullptr), 0u);
}

TEST(VeIrqShmemBlock, AllocGivesOneHeapBlockUnderThreeNames) {
    VeIrqShmem d{};
    d.size = 2072;
    ASSERT_EQ(VeIrqAllocShmem(&d), 0);
    ASSERT_NE(d.virtAddr, nullptr);
    EXPECT_EQ(d.physAddr, d.virtAddr);
    EXPECT_EQ(d.kernAddr, d.virtAddr);
    memset(d.virtAddr, 0x11, d.size);  // the whole block is usable (ASan)
    VeIrqFreeShmem(&d);
    EXPECT_EQ(d.virtAddr, nullptr);
    VeIrqFreeShmem(&d);  // nothing to free a second time
    VeIrqFreeShmem(nullptr);
    EXPECT_EQ(VeIrqAllocShmem(nullptr), 22);
}

// What a started thread sees of itself.
struct Seen {
    std::atomic<int> done{0};
    void* arg = nullptr;
    int detach_state = -1;
    size_t stack_size = 0;
    int policy = -1;
    int priority = -1;
};
Seen* gSeen = nullptr;

// 24 KiB of thread-local data, as a program's libraries may hold: every
// thread's stack holds it, so a stack above the system minimum may not.
thread_local volatile char tPacketBuffers[24 * 1024];

void* Observe(void* arg) {
    Seen* s = gSeen;
    tPacketBuffers[sizeof tPacketBuffers - 1] = 1;
    s->arg = arg;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getdetachstate(&attr, &s->detach_state);
        pthread_attr_getstacksize(&attr, &s->stack_size);
        pthread_attr_destroy(&attr);
    }
    sched_param p{};
    pthread_getschedparam(pthread_self(), &s->policy, &p);
    s->priority = p.sched_priority;
    s->done.store(1, std::memory_order_release);
    return nullptr;
}

bool WaitDone(Seen* s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!s->done.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The thread may still be leaving; it touches nothing of ours any more.
    return true;
}

TEST(VeThreads, BeginThreadStartsADetachedThread) {
    Seen s;
    gSeen = &s;
    int token = 0;
    ASSERT_EQ(ve_begin_thread(Observe, &token), 0);
    ASSERT_TRUE(WaitDone(&s));
    EXPECT_EQ(s.arg, &token);
    EXPECT_EQ(s.detach_state, PTHREAD_CREATE_DETACHED);
}

// Runs ve_begin_thread2 from a creator thread at FIFO priority 7.
struct Begin2Case {
    int32_t priority;
    int32_t stack;
    int want_priority;  // -2: the highest FIFO priority
    size_t min_stack;
};

// The thread-local data of every module loaded now, which each thread's
// stack holds besides its guard page.
size_t StaticTlsBytes() {
    size_t total = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* sum) {
            for (int i = 0; i < info->dlpi_phnum; i++)
                if (info->dlpi_phdr[i].p_type == PT_TLS) *static_cast<size_t*>(sum) += info->dlpi_phdr[i].p_memsz;
            return 0;
        },
        &total);
    return total;
}

TEST(VeThreads, BeginThread2RunsFifo) {
    const int highest = sched_get_priority_max(SCHED_FIFO);
    // the thread-local data and a guard page with less than a thread needs left over
    const size_t cramped = StaticTlsBytes() + 4096 + 1024;
    const Begin2Case cases[] = {
        {-1, 256 * 1024, 7, 256 * 1024},  // inherited priority, FIFO policy
        {-2, 128 * 1024, -2, 128 * 1024},
        {20, 1000, 20, 64 * 1024},  // below the system minimum: 64 KiB
        {20, int32_t(cramped), 20, 64 * 1024},  // no room for a thread of this program: 64 KiB too
    };
    for (const Begin2Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "priority " << c.priority << ", stack " << c.stack);
        Seen s;
        gSeen = &s;
        int rc = -99;
        bool fifo_refused = false;
        std::thread creator([&] {
            sched_param p{};
            p.sched_priority = 7;
            if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) {
                fifo_refused = true;
                return;
            }
            rc = ve_begin_thread2(Observe, c.stack, &s, c.priority);
        });
        creator.join();
        if (fifo_refused) GTEST_SKIP() << "FIFO scheduling is not permitted here";
        ASSERT_EQ(rc, 0);
        ASSERT_TRUE(WaitDone(&s));
        EXPECT_EQ(s.arg, &s);
        EXPECT_EQ(s.detach_state, PTHREAD_CREATE_DETACHED);
        EXPECT_EQ(s.policy, SCHED_FIFO);
        EXPECT_EQ(s.priority, c.want_priority == -2 ? highest : c.want_priority);
        EXPECT_GE(s.stack_size, c.min_stack);
    }
}

TEST(VeTerminal, RawAndUnrawSetTheLineDiscipline) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);

    const tcflag_t lflags = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL;
    termios t{};
    ASSERT_EQ(term_raw(slave), 0);
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(t.c_lflag & lflags, 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    ASSERT_EQ(term_unraw(slave), 0);
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(t.c_lflag & lflags, lflags);
    EXPECT_EQ(t.c_oflag & OPOST, tcflag_t(OPOST));
    close(slave);
    close(master);

    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    EXPECT_EQ(term_raw(pipefd[0]), -1) << "not a terminal";
    EXPECT_EQ(term_unraw(pipefd[0]), -1);
    close(pipefd[0]);
    close(pipefd[1]);
}

TEST(VeTerminal, KbhitCountsWaitingCharacters) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(pipefd[0], 0), 0);
    const int none = VeKbhit();
    ASSERT_EQ(write(pipefd[1], "abc", 3), 3);
    const int three = VeKbhit();
    dup2(saved, 0);
    close(saved);
    close(pipefd[0]);
    close(pipefd[1]);
    EXPECT_EQ(none, 0);
    EXPECT_EQ(three, 3);
}

}  // namespace
