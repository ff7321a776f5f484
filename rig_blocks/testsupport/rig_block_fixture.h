// What the rig blocks' tests share: a block in a one-block model
// (one_block_model.h), an injected clock that moves on a little at every look
// (so that busy polls end and time-outs come without real waiting), the port
// writes of a stretch of calls, and the messages printed through the
// system-control memory.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloSystemCtrl.h"
#include "one_block_model.h"
#include "plat/clock.h"
#include "plat/ports.h"
#include "simstruc.h"

namespace rigtest {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kLookNs = 50;  // each look at the clock takes this long

inline std::atomic<uint64_t> gNow{1000 * kMs};
inline uint64_t FakeNs() { return gNow.fetch_add(kLookNs) + kLookNs; }
inline void FakeSleep(uint64_t ns) { gNow += ns; }
inline const PlatClockOps kFakeClock = {FakeNs, FakeNs, FakeSleep};

// The port accesses made while it lives (writes only, or all).
struct Trace {
    Trace() { PlatPortTraceStart(size_t(1) << 22); }
    std::vector<PlatPortAccess> Stop(bool writesOnly = true) {
        std::vector<PlatPortAccess> all(size_t(1) << 22);
        size_t n = PlatPortTraceStop(all.data(), all.size());
        EXPECT_LE(n, all.size()) << "trace overflowed";
        all.resize(n < all.size() ? n : all.size());
        if (!writesOnly) return all;
        std::vector<PlatPortAccess> w;
        for (auto& a : all)
            if (a.write) w.push_back(a);
        return w;
    }
};

struct Write {
    uint16_t port;
    uint8_t value;
    bool operator==(const Write&) const = default;
};
inline std::vector<Write> Writes(const std::vector<PlatPortAccess>& trace) {
    std::vector<Write> w;
    for (auto& a : trace)
        if (a.write) w.push_back({a.port, uint8_t(a.value)});
    return w;
}
inline void PrintTo(const Write& w, std::ostream* os) {
    char b[32];
    snprintf(b, sizeof b, "0x%03X<-0x%02X", w.port, w.value);
    *os << b;
}

// The system-control memory that printing needs, and the messages printed.
struct Prints {
    SystemControlMemory* mem = nullptr;
    int handle = -1;
    std::string name = "VE_TR_SYS_rigblock_test_" + std::to_string(getpid());
    Prints() {
        global_print_level = 4;
        EXPECT_EQ(0, XeloSystemCtrl_Init(name.c_str(), &mem, &handle, 1000));
    }
    ~Prints() { XeloSystemCtrl_Stop(&mem, &handle); }
    std::vector<std::string> Take() {
        std::vector<std::string> out;
        for (SystemRequestSlot* s; (s = XeloSystemCtrl_NextStartupSlot()) != nullptr;) {
            int len = 0;
            const char* t = XeloSystemCtrl_SlotText(s, &len);
            if (t) out.emplace_back(t, size_t(len));
        }
        return out;
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& text) {
        for (auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

// The blocks keep process-wide state for the program's life: a case that is
// not the first of its process skips (ctest runs every case alone).
inline bool FirstCaseOfProcess() {
    static int cases = 0;
    return ++cases == 1;
}
#define RIGTEST_NEEDS_OWN_PROCESS()                                                   \
    do {                                                                              \
        if (!rigtest::FirstCaseOfProcess()) GTEST_SKIP() << "needs a process of its own"; \
    } while (0)

}  // namespace rigtest
