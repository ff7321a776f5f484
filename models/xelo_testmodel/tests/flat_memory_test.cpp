// Work a host asks for again and again keeps no memory: snapshot takes and
// file switches of group 1 handed to the test model's step loop in process
// (xelo_host_asks.h). After a warm-up, the blocks and bytes the program
// holds through malloc and new (xelo_alloc_count.h) are the same before and
// after many more of each, and the close says how many of the files
// opened it no longer announces to the host.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "xelo_alloc_count.h"
#include "xelo_host_asks.h"

namespace {

constexpr int kWarmUp = 120;  // more names than the send side's file-name list keeps
constexpr int kRepeats = 150;

struct Live {
    long blocks, bytes;
    bool operator==(const Live& o) const { return blocks == o.blocks && bytes == o.bytes; }
};
Live LiveNow() { return {xelotest::gLiveBlocks.load(), xelotest::gLiveBytes.load()}; }

void Fail(const char* what, int round) {
    fprintf(stderr, "round %d: %s\n", round, what);
    _exit(1);
}

void Round(int round) {
    if (const char* failed = xelotest::HostAsksTake()) Fail(failed, round);
    if (const char* failed = xelotest::HostAsksSwitch()) Fail(failed, round);
}

void Scenario() {
    // the counter itself: a new and a grown block are one block each until freed
    const Live empty = LiveNow();
    int* p = new int(1);
    void* q = realloc(malloc(10), 4000);
    if (LiveNow().blocks != empty.blocks + 2 || LiveNow().bytes < empty.bytes + 4000) Fail("not counted", 0);
    free(q);
    delete p;
    if (!(LiveNow() == empty)) Fail("not counted free", 0);

    if (const char* failed = xelotest::HostAsksStart("0.001", "2", true)) Fail(failed, 0);
    for (int i = 1; i <= kWarmUp; i++) Round(i);
    const Live warm = LiveNow();
    for (int i = 1; i <= kRepeats; i++) Round(kWarmUp + i);
    // the last writes end in the send thread: wait for what it still holds to go
    xelotest::AsksWaitFor([&] { return LiveNow() == warm; }, 2000);
    const Live after = LiveNow();
    const std::string log = xelotest::HostAsksStop();
    // the close re-announces the files the list kept and says how many it let go
    const size_t at = log.find(" earlier files announced when opened only: the last 100 are announced again");
    if (at == std::string::npos || at == 0 || atoi(log.c_str() + log.rfind(' ', at - 1) + 1) < kWarmUp + kRepeats - 100)
        Fail("the close did not say how many files it no longer announces", kWarmUp + kRepeats);
    if (!(after == warm)) {
        fprintf(stderr, "%d takes and file switches: %ld blocks and %ld bytes live after the warm-up, %ld and %ld after\n",
                kRepeats, warm.blocks, warm.bytes, after.blocks, after.bytes);
        _exit(1);
    }
    _exit(0);
}

TEST(FlatMemoryDeathTest, RepeatedTakesAndFileSwitchesKeepNoMemory) {
    EXPECT_EXIT(Scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
