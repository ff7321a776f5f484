// A host stand-in for the host link's tests: connects to the target's two
// ports over loopback, writes requests, reads acknowledgements and frame
// pieces with time limits; a clock that a test can move forward; a
// scratch directory.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "plat/clock.h"

namespace hostlink {

// The bound on a wait for what the target does at once (a frame, an
// acknowledgement, a close, a message handed on, a file written): wide,
// since a loaded machine may hold the target's threads off for seconds; the
// wait ends as soon as it is there. Waits that a bound of the target's on
// the real clock could also end keep bounds below it.
constexpr int kWideMs = 10000;

// Polls pred every millisecond until it holds or timeoutMs have passed.
template <typename Pred>
bool WaitFor(Pred pred, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A connected socket to 127.0.0.1:port, or -1.
inline int Connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval limit{20, 0};  // a test that went wrong must not hang in a write
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

// A connected socket to 127.0.0.1:port from the local address from (another
// address of the loopback, such as "127.0.0.2"), or -1.
inline int ConnectFrom(uint16_t port, const char* from) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool WriteAll(int fd, const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// 1 readable, 0 time-out.
inline int WaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    return r > 0 ? 1 : 0;
}

// Reads exactly n bytes within timeoutMs in total. n on success, 0 when the
// peer closed first, -1 on time-out or error.
inline int ReadExactly(int fd, void* data, size_t n, int timeoutMs) {
    uint8_t* p = static_cast<uint8_t*>(data);
    size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < n) {
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0 || !WaitReadable(fd, left)) return -1;
        ssize_t r = recv(fd, p + got, n - got, 0);
        if (r == 0) return 0;
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno == ECONNRESET ? 0 : -1;
        }
        got += size_t(r);
    }
    return int(n);
}

// true when the peer closed the connection within timeoutMs (unread bytes are skipped).
inline bool ClosedWithin(int fd, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0 || !WaitReadable(fd, left)) return false;
        uint8_t scratch[4096];
        ssize_t r = recv(fd, scratch, sizeof scratch, 0);
        if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    }
}

// Waits up to timeoutMs until the target (in this process) has read every
// byte the host sent on fd: all of them acknowledged by the target's end
// (so they are there), and that end, found among this process's
// descriptors, holds none unread. A test that moves the clock once the
// target has taken some bytes waits for this instead of sleeping.
inline bool TargetTookAll(int fd, int timeoutMs) {
    sockaddr_in own{}, peer{};
    socklen_t n = sizeof own;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &n) != 0) return false;
    n = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0) return false;
    auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (int other = 0; other < 1024; ++other) {
            if (other == fd) continue;
            sockaddr_in local{}, remote{};
            socklen_t l = sizeof local, r = sizeof remote;
            if (getsockname(other, reinterpret_cast<sockaddr*>(&local), &l) != 0 || l != sizeof local ||
                local.sin_family != AF_INET || getpeername(other, reinterpret_cast<sockaddr*>(&remote), &r) != 0 ||
                !same(local, peer) || !same(remote, own))
                continue;
            int unacked = -1, unread = -1;
            if (ioctl(fd, TIOCOUTQ, &unacked) == 0 && unacked == 0 && ioctl(other, FIONREAD, &unread) == 0 &&
                unread == 0)
                return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A request: HostRequestHeader (little-endian) and its payload.
inline std::vector<uint8_t> Message(int32_t client, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> m(8 + payload.size());
    const int32_t length = int32_t(payload.size());
    memcpy(m.data(), &client, 4);
    memcpy(m.data() + 4, &length, 4);
    if (!payload.empty()) memcpy(m.data() + 8, payload.data(), payload.size());
    return m;
}

// Payload bytes that depend on seed and position.
inline std::vector<uint8_t> Pattern(uint32_t seed, size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = uint8_t(x);
    }
    return v;
}

// A clock that runs with the system's monotonic clock plus an offset that a
// test raises, or (still) stands where it was made until the test moves it,
// however long the machine takes; sleeps are real.
struct MovableClock {
    static std::atomic<uint64_t>& Offset() {
        static std::atomic<uint64_t> offset{0};
        return offset;
    }
    // The still clock's readings where it was made; 0 while it runs.
    static std::atomic<uint64_t>& StillMono() {
        static std::atomic<uint64_t> at{0};
        return at;
    }
    static std::atomic<uint64_t>& StillReal() {
        static std::atomic<uint64_t> at{0};
        return at;
    }
    static uint64_t Now(clockid_t id) {
        timespec ts;
        clock_gettime(id, &ts);
        return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
    }
    static uint64_t Mono() {
        const uint64_t at = StillMono().load();
        return (at ? at : Now(CLOCK_MONOTONIC)) + Offset().load();
    }
    static uint64_t Real() {
        const uint64_t at = StillReal().load();
        return (at ? at : Now(CLOCK_REALTIME)) + Offset().load();
    }
    static void Sleep(uint64_t ns) {
        timespec ts{time_t(ns / 1000000000u), long(ns % 1000000000u)};
        nanosleep(&ts, nullptr);
    }
    explicit MovableClock(bool still = false) {
        static const PlatClockOps ops = {Mono, Real, Sleep};
        Offset().store(0);
        StillMono().store(still ? Now(CLOCK_MONOTONIC) : 0);
        StillReal().store(still ? Now(CLOCK_REALTIME) : 0);
        PlatSetClock(&ops);
    }
    ~MovableClock() { PlatSetClock(nullptr); }
    void Advance(uint64_t ms) { Offset().fetch_add(ms * 1000000u); }
};

// A movable clock with a one-shot action: once armed, the next read of the
// clock by a thread other than the arming one first writes the given bytes
// to a host socket and then moves the clock on by a jump. The target's
// thread that waits in slices reads the clock right after a slice that saw
// nothing: it then finds its bound passed, with the bytes already there, as
// a thread held off that long by the machine would.
struct LateWakeClock : MovableClock {
    struct Shot {
        std::atomic<bool> armed{false};
        std::atomic<pthread_t> armer{};
        int fd = -1;
        std::vector<uint8_t> bytes;
        uint64_t jumpNs = 0;
        std::atomic<bool> fired{false};
    };
    static Shot& TheShot() {
        static Shot shot;
        return shot;
    }
    static uint64_t Mono() {
        Shot& s = TheShot();
        if (s.armed.load() && !pthread_equal(s.armer.load(), pthread_self()) && s.armed.exchange(false)) {
            size_t done = 0;
            while (done < s.bytes.size()) {
                const ssize_t n = send(s.fd, s.bytes.data() + done, s.bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += size_t(n);
            }
            Offset().fetch_add(s.jumpNs);
            s.fired.store(true);
        }
        return MovableClock::Mono();
    }
    // still: the clock stands until the shot or the test moves it.
    explicit LateWakeClock(bool still = false) : MovableClock(still) {
        static const PlatClockOps ops = {Mono, MovableClock::Real, MovableClock::Sleep};
        TheShot().armed.store(false);
        TheShot().fired.store(false);
        PlatSetClock(&ops);
    }
    // Arms the shot (called with the target's thread inside its wait).
    void Arm(int fd, std::vector<uint8_t> bytes, uint64_t jumpMs) {
        Shot& s = TheShot();
        s.fd = fd;
        s.bytes = std::move(bytes);
        s.jumpNs = jumpMs * 1000000u;
        s.fired.store(false);
        s.armer.store(pthread_self());
        s.armed.store(true);
    }
    bool Fired() const { return TheShot().fired.load(); }
};

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(-1); }
    void Reset(int f) {
        if (fd >= 0) close(fd);
        fd = f;
    }
    operator int() const { return fd; }
};

// A fresh directory under /tmp, removed with its contents at the end.
struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/hostlink.XXXXXX";
        const char* p = mkdtemp(pattern);
        path = p ? p : "";
    }
    ~TempDir() {
        if (path.rfind("/tmp/hostlink.", 0) != 0) return;
        const std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace hostlink
