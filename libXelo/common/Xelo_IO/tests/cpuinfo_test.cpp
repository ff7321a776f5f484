// CPU information: the system page's figures as the executive reads them, the
// processor mask built on the count, and the binding of a thread to CPUs, all
// in the numbering of the CPUs the program was started on.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "XeloCpuInfo.h"
#include "plat/clock.h"
#include "plat/kernel.h"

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

// The computer's CPUs the calling thread may run on.
std::vector<int> CpusOfThisThread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

bool RunsOn(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// The machine's CPUs are the process's CPUs at its start, numbered from 0.
std::vector<int> MachineCpus() {
    std::vector<int> cpus;
    for (int n = 0; PlatCpuOfNumber(n) >= 0; n++) cpus.push_back(PlatCpuOfNumber(n));
    return cpus;
}

TEST(CpuInfo, AssignMaskBindsTheCallingThreadOnlyToTheMachinesCpuOfEachBit) {
    const std::vector<int> machine = MachineCpus();
    ASSERT_EQ(machine.size(), size_t(SysPageNumCpu()));
    ASSERT_EQ(machine, CpusOfThisThread()) << "the machine's CPUs are the ones the test was started on";
    const std::vector<int> before = CpusOfThisThread();

    std::thread worker([&] {
        for (int n : {int(machine.size()) - 1, 0}) {
            SCOPED_TRACE(n);
            ASSERT_EQ(VeAssignCpuMask(uint32_t(1) << n), 0);
            EXPECT_EQ(CpusOfThisThread(), std::vector<int>{machine[size_t(n)]});
            sched_yield();
            EXPECT_EQ(sched_getcpu(), machine[size_t(n)]);
        }
        // bits past the machine's CPUs are ignored beside one it has
        ASSERT_EQ(VeAssignCpuMask(0xFFFFFFFFu), 0);
        EXPECT_EQ(CpusOfThisThread(), std::vector<int>(machine.begin(), machine.begin() + std::min<size_t>(32, machine.size())));
    });
    worker.join();
    EXPECT_EQ(before, CpusOfThisThread());  // the test's own thread is unbound
}

TEST(CpuInfo, AssignMaskReportsAnErrorForAnEmptyOrUnusableMask) {
    // the bits below 32 of CPUs this machine does not have
    uint32_t absent = 0;
    for (int n = SysPageNumCpu(); n < 32; n++) absent |= uint32_t(1) << n;

    std::thread worker([&] {
        const std::vector<int> before = CpusOfThisThread();
        EXPECT_EQ(VeAssignCpuMask(0), EINVAL);
        if (absent != 0) {
            EXPECT_EQ(VeAssignCpuMask(absent), EINVAL);
        }
        EXPECT_EQ(before, CpusOfThisThread());  // a refused mask changes nothing
    });
    worker.join();
}

// In a process started on the computer's CPUs `first` and `other` only: what
// it sees of its machine. Exits 0 when all holds, else 1 with the reason.
void CheckMachineOfTwo(int first, int other) {
    auto fail = [](const char* what) {
        fprintf(stderr, "%s\n", what);
        _exit(1);
    };
    int32_t n = 0;
    uint32_t mask = 0;
    if (VeGetNumCpus(&n) != 0 || n != 2) fail("not two CPUs");
    if (VeGetPhysCpuMask(&mask) != 0 || mask != 3u) fail("mask is not 0x3");
    if (VeHighestCpuNum() != 1) fail("highest CPU is not 1");
    if (PlatCpuOfNumber(0) != first || PlatCpuOfNumber(1) != other || PlatCpuOfNumber(2) != -1)
        fail("CPUs 0 and 1 are not the two it was started on");
    if (VeAssignCpuMask(2u) != 0 || CpusOfThisThread() != std::vector<int>{other}) fail("bit 1 is not its second CPU");
    if (VeAssignCpuMask(1u) != 0 || CpusOfThisThread() != std::vector<int>{first}) fail("bit 0 is not its first CPU");
    if (VeAssignCpuMask(4u) != EINVAL || CpusOfThisThread() != std::vector<int>{first}) fail("bit 2 was not refused");
    _exit(0);
}

TEST(CpuInfoDeathTest, AProgramStartedOnSomeCpusOfTheComputerNumbersThemFromZero) {
    // two of the test's CPUs with one between them, so the numbering cannot be the computer's;
    // the child, this program started anew on those two, runs this body again and finds them
    // in the environment
    const std::vector<int> mine = CpusOfThisThread();
    int first = -1, other = -1;
    if (const char* pair = getenv("XELO_CPUINFO_TEST_PAIR")) {
        ASSERT_EQ(sscanf(pair, "%d,%d", &first, &other), 2);
    } else {
        ASSERT_GE(mine.size(), 3u) << "the test's machine needs three CPUs";
        first = mine[0];
        other = mine[2];
        setenv("XELO_CPUINFO_TEST_PAIR", (std::to_string(first) + "," + std::to_string(other)).c_str(), 1);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(RunsOn({first, other}));
    EXPECT_EXIT(CheckMachineOfTwo(first, other), testing::ExitedWithCode(0), "");
    ASSERT_TRUE(RunsOn(mine));
    unsetenv("XELO_CPUINFO_TEST_PAIR");
}

}  // namespace
