// The real-time hold: the latency file held open with a 0 written to it, the
// memory locked, both given back; a latency file that cannot be opened is
// reported and the memory is locked all the same.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "plat/realtime.h"

namespace {

// The address sanitizer's run-time replaces mlockall with a call that locks
// nothing and reports success: the locked size is only seen without it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLockSeen = false;
#else
constexpr bool kLockSeen = true;
#endif

long LockedKb() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmLck:", 6) == 0) kb = strtol(line + 6, nullptr, 10);
    fclose(f);
    return kb;
}

bool HoldsOpen(const std::string& path) {
    for (int fd = 0; fd < 1024; fd++) {
        char link[64], target[512];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (path == target) return true;
    }
    return false;
}

TEST(RealTimeHold, HoldsBothAndGivesThemBack) {
    char dir[] = "/tmp/xelo_rthold_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string device = std::string(dir) + "/latency";
    FILE* f = fopen(device.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("junk", f);
    fclose(f);

    struct Case {
        std::string path;
        int held;
        int latencyErrno;
    } cases[] = {
        {device, PLAT_RT_LATENCY_HELD | PLAT_RT_MEMORY_LOCKED, 0},
        {std::string(dir) + "/missing", PLAT_RT_MEMORY_LOCKED, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        PlatSetLatencyDevice(c.path.c_str());
        int latencyErrno = -1, lockErrno = -1;
        EXPECT_EQ(PlatRealTimeHold(&latencyErrno, &lockErrno), c.held);
        EXPECT_EQ(PlatRealTimeHeld(), c.held);
        EXPECT_EQ(latencyErrno, c.latencyErrno);
        EXPECT_EQ(lockErrno, 0);
        if (kLockSeen) {
            EXPECT_GT(LockedKb(), 0);
        }
        EXPECT_EQ(HoldsOpen(c.path), c.latencyErrno == 0);
        // a second hold keeps what is held
        EXPECT_EQ(PlatRealTimeHold(nullptr, nullptr), c.held);
        PlatRealTimeRelease();
        EXPECT_EQ(PlatRealTimeHeld(), 0);
        EXPECT_EQ(LockedKb(), 0);
        EXPECT_FALSE(HoldsOpen(c.path));
    }
    PlatSetLatencyDevice(nullptr);
    PlatRealTimeRelease();  // nothing held: nothing happens

    // the latency written is a 32-bit 0, from the start of the file
    f = fopen(device.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char bytes[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    const size_t n = fread(bytes, 1, sizeof bytes, f);
    fclose(f);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(memcmp(bytes, "\0\0\0\0", 4), 0);
    unlink(device.c_str());
    rmdir(dir);
}

}  // namespace
