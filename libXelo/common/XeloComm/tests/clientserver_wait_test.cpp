// Waiting for the partner of a client/server memory, on an injected clock
// whose sleeps pass at once: the partner is a script run at the clock's
// times. CS_InitWait looks once a second up to its bound; CS_Stop asks the
// partner to stop, waits up to 5 s for its answer and up to 5 s more while
// it still uses the memory, then detaches and clears the node's entry.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

#include "XeloClientServer.h"
#include "plat/clock.h"

namespace {

constexpr uint64_t kSec = 1000000000ull;
constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kStart = 1000 * kSec;
constexpr uint64_t kNever = ~0ull;

// The partner: what it does once the clock has reached each time (offsets from the start).
struct Step {
    uint64_t at;
    std::function<void()> act;
};
std::vector<Step> gScript;
uint64_t gNow = kStart;

void RunScript() {
    for (Step& s : gScript)
        if (s.act && gNow - kStart >= s.at) {
            s.act();
            s.act = nullptr;
        }
}
uint64_t Monotonic() { return gNow; }
uint64_t Realtime() { return uint64_t(time(nullptr)) * kSec; }
void Sleep(uint64_t ns) {
    gNow += ns;
    RunScript();
}
const PlatClockOps kClock = {Monotonic, Realtime, Sleep};

class ClientServerWaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        gNow = kStart;
        gScript.clear();
        PlatSetClock(&kClock);
    }
    void TearDown() override {
        PlatSetClock(nullptr);
        gScript.clear();
    }
    static void Set(int32_t& word, int32_t v) { std::atomic_ref<int32_t>(word).store(v); }
    static uint64_t Elapsed() { return gNow - kStart; }
};

TEST_F(ClientServerWaitTest, InitWaitLooksOnceASecondUpToItsBound) {
    struct Case {
        const char* name;
        int seconds;
        uint64_t readyAt;  // when the partner writes 1 (kNever: never)
        int32_t written;   // what it writes
        int result;
        uint64_t returnsAt;
    };
    const Case cases[] = {
        {"ready already", 5, 0, CS_WAIT_READY, 0, 0},
        {"ready between two looks", 5, 2500 * kMs, CS_WAIT_READY, 0, 3 * kSec},
        {"ready at the last look", 5, 5 * kSec, CS_WAIT_READY, 0, 5 * kSec},
        {"ready too late", 5, 5 * kSec + 1, CS_WAIT_READY, -1, 5 * kSec},
        {"never ready", 4, kNever, CS_WAIT_READY, -1, 4 * kSec},
        {"a stop is not ready", 5, 1 * kSec, CS_WAIT_STOP, -1, 5 * kSec},
        {"no time given", 0, kNever, CS_WAIT_READY, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ClientServerWait record{};
        if (c.readyAt == 0)
            record.status = c.written;
        else if (c.readyAt != kNever)
            gScript.push_back({c.readyAt, [&record, &c] { Set(record.status, c.written); }});
        EXPECT_EQ(CS_InitWait(&record, c.seconds), c.result);
        EXPECT_EQ(Elapsed(), c.returnsAt);
    }
    EXPECT_EQ(CS_InitWait(nullptr, 5), -1);
}

TEST_F(ClientServerWaitTest, StopAsksWaitsForTheAnswerThenForThePartnerToLeave) {
    struct Case {
        const char* name;
        int32_t statusBefore;
        uint64_t answersAt;  // the partner, having seen 2, writes 3 (kNever: never)
        uint64_t leavesAt;   // the partner clears its flag (kNever: never)
        uint64_t returnsAt;
        int32_t statusAfter;
    };
    const Case cases[] = {
        {"answers and leaves", CS_WAIT_READY, 1500 * kMs, 3 * kSec, 3 * kSec, CS_WAIT_STOPPED},
        {"answers, stays", CS_WAIT_READY, 2 * kSec, kNever, 7 * kSec, CS_WAIT_STOPPED},
        {"silent, stays", CS_WAIT_READY, kNever, kNever, 10 * kSec, CS_WAIT_STOP},
        {"silent, leaves", CS_WAIT_READY, kNever, 1 * kSec, 5 * kSec, CS_WAIT_STOP},
        {"answers late, stays", CS_WAIT_READY, 7 * kSec, kNever, 10 * kSec, CS_WAIT_STOPPED},
        {"stopped already, gone", CS_WAIT_STOPPED, kNever, 0, 0, CS_WAIT_STOPPED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ClientMainMemory* memory = static_cast<ClientMainMemory*>(calloc(1, sizeof(ClientMainMemory)));
        ASSERT_NE(memory, nullptr);
        ASSERT_EQ(CS_SetMainMemory(0, memory), 0);
        ClientServerWait record{1, c.statusBefore, c.leavesAt == 0 ? 0 : 1, memory};
        bool sawStop = false;
        if (c.answersAt != kNever)
            gScript.push_back({c.answersAt, [&] {
                                   sawStop = std::atomic_ref<int32_t>(record.status).load() == CS_WAIT_STOP;
                                   Set(record.status, CS_WAIT_STOPPED);
                               }});
        if (c.leavesAt != kNever && c.leavesAt != 0) gScript.push_back({c.leavesAt, [&] { Set(record.partner, 0); }});

        EXPECT_EQ(CS_Stop(0, &record), 0);
        EXPECT_GE(Elapsed(), c.returnsAt);
        EXPECT_LE(Elapsed(), c.returnsAt + 10 * kMs);
        EXPECT_EQ(record.status, c.statusAfter);
        if (c.answersAt != kNever) {
            EXPECT_TRUE(sawStop) << "the partner was asked to stop";
        }
        EXPECT_EQ(record.active, 0);
        EXPECT_EQ(record.memory, nullptr);
        EXPECT_EQ(CS_GetMainMemory(0), nullptr) << "the node's entry is cleared";
        CS_SetMainMemory(0, nullptr);
        free(memory);
    }
}

TEST_F(ClientServerWaitTest, StopOfARecordNotActiveChangesNothing) {
    ClientMainMemory* memory = static_cast<ClientMainMemory*>(calloc(1, sizeof(ClientMainMemory)));
    ASSERT_NE(memory, nullptr);
    ASSERT_EQ(CS_SetMainMemory(0, memory), 0);
    ClientServerWait record{0, CS_WAIT_READY, 1, memory};
    EXPECT_EQ(CS_Stop(0, &record), -2);
    EXPECT_EQ(CS_Stop(0, nullptr), -2);
    EXPECT_EQ(Elapsed(), 0u);
    EXPECT_EQ(record.status, CS_WAIT_READY);
    EXPECT_EQ(record.memory, memory);
    EXPECT_EQ(CS_GetMainMemory(0), memory);
    CS_SetMainMemory(0, nullptr);
    free(memory);
}

}  // namespace
