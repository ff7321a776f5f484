// CPU information: the system page's figures as the executive reads them, the
// processor mask built on the count, and the binding of a thread to CPUs.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "XeloCpuInfo.h"
#include "plat/clock.h"

namespace {

TEST(CpuInfo, FiguresFromTheSystemPage) {
    int32_t n = -1;
    ASSERT_EQ(VeGetNumCpus(&n), 0);
    EXPECT_GE(n, 1);
    EXPECT_EQ(n, int32_t(SysPageNumCpu()));

    uint32_t speed = 0;
    GetCpuSpeedHz(&speed);
    EXPECT_NE(speed, 0u);
    EXPECT_EQ(speed, uint32_t(SysPageCyclesPerSec()));  // the low 32 bits

    uint32_t type = 0;
    GetCpuType(&type);
    EXPECT_EQ(type, SysPageCpuType());

    uint32_t mask = 0;
    ASSERT_EQ(VeGetPhysCpuMask(&mask), 0);
    int bits = n < 32 ? n : 32;
    EXPECT_EQ(__builtin_popcount(mask), bits);
    EXPECT_EQ(mask & 1u, 1u);
    EXPECT_EQ(mask & (mask + 1u), 0u);  // bits 0 to n - 1, no gap
    EXPECT_EQ(VeHighestCpuNum(), bits - 1);

    EXPECT_EQ(VeGetNumCpus(nullptr), EINVAL);
    EXPECT_EQ(VeGetPhysCpuMask(nullptr), EINVAL);
    GetCpuType(nullptr);
    GetCpuSpeedHz(nullptr);
}

// The CPUs (below 32) the process may run on.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int c = 0; c < 32; c++)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

int CpusOfThisThread(cpu_set_t* set) {
    CPU_ZERO(set);
    return pthread_getaffinity_np(pthread_self(), sizeof *set, set);
}

TEST(CpuInfo, AssignMaskBindsTheCallingThreadOnly) {
    std::vector<int> allowed = AllowedCpus();
    ASSERT_FALSE(allowed.empty());
    cpu_set_t before;
    ASSERT_EQ(CpusOfThisThread(&before), 0);

    std::vector<int> targets = {allowed.back(), allowed.front()};
    std::thread worker([&] {
        for (int cpu : targets) {
            SCOPED_TRACE(cpu);
            ASSERT_EQ(VeAssignCpuMask(uint32_t(1) << cpu), 0);
            cpu_set_t now;
            ASSERT_EQ(CpusOfThisThread(&now), 0);
            EXPECT_EQ(CPU_COUNT(&now), 1);
            EXPECT_TRUE(CPU_ISSET(cpu, &now));
            sched_yield();
            EXPECT_EQ(sched_getcpu(), cpu);
        }
    });
    worker.join();

    cpu_set_t after;
    ASSERT_EQ(CpusOfThisThread(&after), 0);
    EXPECT_TRUE(CPU_EQUAL(&before, &after));  // the test's own thread is unbound
}

TEST(CpuInfo, AssignMaskReportsAnErrorForAnEmptyOrUnusableMask) {
    // CPUs below 32 that this machine does not have.
    long present = sysconf(_SC_NPROCESSORS_CONF);
    uint32_t absent = 0;
    for (long c = present > 0 ? present : 32; c < 32; c++) absent |= uint32_t(1) << c;

    std::thread worker([&] {
        cpu_set_t before;
        ASSERT_EQ(CpusOfThisThread(&before), 0);
        EXPECT_EQ(VeAssignCpuMask(0), EINVAL);
        if (absent != 0) {
            EXPECT_EQ(VeAssignCpuMask(absent), EINVAL);
        }
        cpu_set_t after;
        ASSERT_EQ(CpusOfThisThread(&after), 0);
        EXPECT_TRUE(CPU_EQUAL(&before, &after));  // a refused mask changes nothing
    });
    worker.join();
}

}  // namespace
