// TCP and UDP socket helpers: waits for input, sends and receives, listening,
// accepting and connecting with time-outs, the orderly close, UDP sockets.
// Every socket is close-on-exec, TCP ones use TCP_NODELAY, and descriptor 0
// (which means "no socket" to the callers) is never handed out.
#include "XeloComm.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "XeloCommUtil.h"
#include "plat/clock.h"

int32_t tries = 0;
int32_t InitReceiveDebug = 0;
int32_t InitSendDebug = 0;

// Descriptor 0 once the system handed it out as a socket: kept open for the
// life of the process so that no later socket can be 0.
static std::atomic<int> sZeroSetAside{-1};

static const uint64_t kNsPerSec = 1000000000ull;
// How often a connection attempt or its pause asks whether to give up.
static const int kStopSliceMs = 20;

// One debug line in the form "<file path><line>:-><value>".
#define XELO_DEBUG_LINE(fmt, value)                                                \
    do {                                                                           \
        if (XeloStdoutEnabled()) printf("%s<%d>:->" fmt "\n", __FILE__, __LINE__, value); \
    } while (0)

void toggleInitReceiveDebug(void) { InitReceiveDebug = InitReceiveDebug ? 0 : 1; }

void toggleInitSendDebug(void) { InitSendDebug = InitSendDebug ? 0 : 1; }

// A new IPv4 socket of the type, close-on-exec, never descriptor 0. The
// descriptor, or -1 with errno.
static int XeloNewSocket(int type) {
    int sock = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (sock == 0) {
        sZeroSetAside.store(0);
        sock = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    }
    return sock;
}

// Moves a descriptor that came out as 0 (from accept) to a higher number and
// puts a placeholder on 0, so that closing the returned descriptor really
// ends the connection. The descriptor to use, or -1 with errno.
static int XeloMoveOffZero(int fd) {
    if (fd != 0) return fd;
    int moved = fcntl(0, F_DUPFD_CLOEXEC, 1);
    int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // >= 1: 0 is still taken
    if (moved < 0 || holder < 0 || dup3(holder, 0, O_CLOEXEC) < 0) {
        int e = errno;
        if (moved >= 0) close(moved);
        if (holder >= 0) close(holder);
        close(0);
        errno = e;
        return -1;
    }
    close(holder);
    sZeroSetAside.store(0);
    return moved;
}

static int XeloSetNoDelay(int sock) {
    int on = 1;
    return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The port after the first ':' of text into *port (0 when there is no ':').
// 0, or -1 when the port part is not a number from 0 to 65535. A port part
// that is not a number is refused rather than read as the number it begins
// with (0 for none): a mistyped port would otherwise become one the system
// chooses, and the peer would look for the listener where it is not.
static int XeloParsePort(const char* colon, long* port) {
    *port = 0;
    if (colon == nullptr) return 0;
    const char* digits = colon + 1;
    if (*digits == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    long value = strtol(digits, &end, 10);
    if (end == digits || *end != '\0' || errno != 0 || value < 0 || value > 65535) return -1;
    *port = value;
    return 0;
}

// Copies the text before colon (or all of text) into host. 0, or -1 when it
// does not fit.
static int XeloCopyHost(const char* text, const char* colon, char* host, size_t hostSize) {
    size_t len = colon ? size_t(colon - text) : strlen(text);
    if (len >= hostSize) return -1;
    memcpy(host, text, len);
    host[len] = '\0';
    return 0;
}

// A dotted IPv4 address or a host name resolved to IPv4. 0, or -1.
static int XeloResolveIPv4(const char* host, struct in_addr* out) {
    if (inet_aton(host, out) != 0) return 0;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return -1;
    *out = reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 0;
}

// A poll result's events as ReceiveAvail's result: -1 for a bad descriptor,
// else 1 (input, end of stream or an error all make a read return at once).
static int XeloReadableResult(short revents) {
    if (revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    return 1;
}

int ReceiveAvail(int sock, int timeoutMs) {
    if (sock < 0) {  // poll would ignore it and wait for nothing
        errno = EBADF;
        return -1;
    }
    struct pollfd pfd;
    pfd.fd = sock;
    pfd.events = POLLIN;
    pfd.revents = 0;
    if (timeoutMs < 0) {
        int r = poll(&pfd, 1, -1);
        if (r < 0) return -1;  // an interrupted wait without limit included
        return XeloReadableResult(pfd.revents);
    }
    // A signal does not cut the wait short unless the time-out, rounded up to
    // whole seconds, has passed.
    const uint64_t wholeSeconds = (uint64_t(timeoutMs) + 999u) / 1000u;
    const uint64_t deadline = PlatNowNs() + wholeSeconds * kNsPerSec;
    for (;;) {
        int r = poll(&pfd, 1, timeoutMs);
        if (r > 0) return XeloReadableResult(pfd.revents);
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
        if (PlatNowNs() >= deadline) return 0;
    }
}

int XeloRecvAvailLenWait(int sock, int timeoutMs) {
    int r = ReceiveAvail(sock, timeoutMs);
    if (r < 0) return -1;
    if (r == 0) return 0;
    int count = 0;
    if (ioctl(sock, FIONREAD, &count) != 0) return 0;
    return count == 0 ? -1 : count;
}

int XeloRecvAvailLen(int sock) { return XeloRecvAvailLenWait(sock, 0); }

int XeloSend(int sock, int len, const void* data) {
    if (len < 0 || (data == nullptr && len > 0)) {
        errno = EINVAL;
        return -1;
    }
    ssize_t written = send(sock, data, size_t(len), MSG_NOSIGNAL);
    if (written >= 0) return int(written);
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return -4;
    switch (e) {
        case EINTR: case EBADF: case EPIPE: case ENOTSOCK: case ENETDOWN: case ECONNRESET:
        case ENOTCONN: case ESHUTDOWN: case ETIMEDOUT: case EHOSTDOWN:
            e = EBADF;
            break;
        default:
            break;
    }
    XeloTerminateSend(sock);
    errno = e;
    return -1;
}

// Reads n bytes; keepOnSignal makes an interrupted read return the count so far.
static int XeloReceiveAll(int sock, int n, void* buffer, bool keepOnSignal) {
    if (n < 0 || (buffer == nullptr && n > 0)) {
        errno = EINVAL;
        return -1;
    }
    char* bytes = static_cast<char*>(buffer);
    int got = 0;
    while (got < n) {
        ssize_t r = recv(sock, bytes + got, size_t(n - got), 0);
        if (r > 0) {
            got += int(r);
            continue;
        }
        if (r < 0 && errno == EINTR && keepOnSignal) return got;
        int e = errno;
        XeloTerminateReceive(sock);
        errno = e;
        return -1;  // the read's negative result, or the peer closed
    }
    return n;
}

int XeloReceive(int sock, int n, void* buffer) { return XeloReceiveAll(sock, n, buffer, false); }

int XeloReceiveND(int sock, int n, void* buffer) { return XeloReceiveAll(sock, n, buffer, true); }

int XeloStartup(void) { return 0; }

void XeloCleanup(void) {}

int XeloListenEx(const char* addr, char* portText, int backlog, int blocking) {
    long port = 0;
    const char* colon = addr ? strchr(addr, ':') : nullptr;
    if (XeloParsePort(colon, &port) != 0) {
        errno = EINVAL;
        return -1;
    }
    if (InitReceiveDebug) {
        XELO_DEBUG_LINE("%s", addr ? addr : "");
        XELO_DEBUG_LINE("%x", unsigned(INADDR_ANY));
        XELO_DEBUG_LINE("%d", int(port));
        XELO_DEBUG_LINE("%x", unsigned(port));
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);

    int sock = -1;
    bool madeNonBlocking = false;
    tries = 30;
    while (tries > 0) {
        --tries;
        sock = XeloNewSocket(SOCK_STREAM);
        if (sock < 0) return -1;
        int on = 1;
        if (port != 0 && setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) goto fail;
        if (XeloSetNoDelay(sock) != 0) goto fail;
        if (!blocking) {
            if (ioctl(sock, FIONBIO, &on) != 0) goto fail;
            madeNonBlocking = true;
        }
        if (bind(sock, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0) break;
        close(sock);
        sock = -1;
        madeNonBlocking = false;
        if (tries > 0) PlatSleepNs(kNsPerSec);
    }
    if (sock < 0) return -1;
    if (port == 0) {
        struct sockaddr_in bound;
        socklen_t len = sizeof bound;
        if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&bound), &len) != 0) goto fail;
        if (portText) snprintf(portText, 6, "%u", unsigned(ntohs(bound.sin_port)));
    }
    if (listen(sock, backlog) != 0) goto fail;
    return sock;

fail:
    int e = errno;
    if (madeNonBlocking) {
        int off = 0;
        ioctl(sock, FIONBIO, &off);
    }
    XeloTerminateReceive(sock);
    errno = e;
    return -1;
}

int XeloListen(const char* addr, char* portText) { return XeloListenEx(addr, portText, 1, 1); }

int XeloListenNB(const char* addr, char* portText) { return XeloListenEx(addr, portText, 1, 0); }

int XeloAcceptNC(int listenSock, int timeoutS) {
    int ms = -1;
    if (timeoutS >= 0) ms = timeoutS > INT_MAX / 1000 ? INT_MAX : timeoutS * 1000;
    struct pollfd pfd;
    pfd.fd = listenSock;
    pfd.events = POLLIN;
    pfd.revents = 0;
    if (poll(&pfd, 1, ms) <= 0) return -2;  // time-out, or the wait failed
    int sock = accept4(listenSock, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) return -1;
    sock = XeloMoveOffZero(sock);
    if (sock < 0) return -1;
    if (XeloSetNoDelay(sock) != 0) {
        int e = errno;
        close(sock);
        errno = e;
        return -1;
    }
    return sock;
}

uint32_t XeloPeerAddress(int sock) {
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    if (sock <= 0 || getpeername(sock, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0 ||
        peer.ss_family != AF_INET)
        return 0;
    return reinterpret_cast<const struct sockaddr_in*>(&peer)->sin_addr.s_addr;
}

int XeloAccept(int listenSock, int timeoutS) {
    int sock = XeloAcceptNC(listenSock, timeoutS);
    if (sock <= 0) {
        int e = errno;
        XeloTerminateReceive(listenSock);
        errno = e;
    }
    return sock;
}

int XeloInitializeReceive(const char* addr, int timeoutS) {
    char portText[8] = "";
    int listenSock = XeloListen(addr, portText);
    if (listenSock < 0) return listenSock;
    int sock = XeloAccept(listenSock, timeoutS);
    if (sock > 0) XeloTerminateReceive(listenSock);  // XeloAccept closed it otherwise
    return sock;
}

// Connects the non-blocking sock, waiting at most waitNs (UINT64_MAX: no
// limit) for the connection to complete, in slices that ask stop (when not
// null). 0, or -1 with errno (EINTR when stop said so).
static int XeloConnectWithin(int sock, const struct sockaddr_in* sa, uint64_t waitNs, int (*stop)(void)) {
    if (connect(sock, reinterpret_cast<const struct sockaddr*>(sa), sizeof *sa) == 0) return 0;
    if (errno != EINPROGRESS) return -1;
    const uint64_t t0 = PlatNowNs();
    uint64_t polledNs = 0;  // time spent in the polls, also when an injected clock stands still
    for (;;) {
        if (stop && stop()) {
            errno = EINTR;
            return -1;
        }
        int ms = -1;
        if (waitNs != UINT64_MAX) {
            uint64_t spent = PlatNowNs() - t0;
            if (spent < polledNs) spent = polledNs;
            const uint64_t left = spent < waitNs ? waitNs - spent : 0;
            uint64_t waitMs = (left + 999999u) / 1000000u;
            ms = waitMs > uint64_t(INT_MAX) ? INT_MAX : int(waitMs);
        }
        const bool sliced = stop && (ms < 0 || ms > kStopSliceMs);
        if (sliced) ms = kStopSliceMs;
        struct pollfd pfd;
        pfd.fd = sock;
        pfd.events = POLLOUT;
        pfd.revents = 0;
        int r = poll(&pfd, 1, ms);
        if (r < 0 && errno == EINTR && stop) continue;  // a signal: ask stop again
        if (r < 0) return -1;
        if (r == 0) {
            if (!sliced) {
                errno = ETIMEDOUT;
                return -1;
            }
            polledNs += uint64_t(ms) * 1000000u;
            continue;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
        if (err != 0) {
            errno = err;
            return -1;
        }
        return 0;
    }
}

int XeloInitializeSend(const char* hostPort, int timeoutS) {
    return XeloInitializeSendUntil(hostPort, timeoutS, nullptr);
}

int XeloInitializeSendUntil(const char* hostPort, int timeoutS, int (*stop)(void)) {
    const int early = timeoutS == 0 ? -2 : -1;  // result of a text that cannot be used
    if (hostPort == nullptr) return early;
    const char* colon = strchr(hostPort, ':');
    long port = 0;
    char host[256];
    if (colon == nullptr || colon[1] == '\0' || XeloParsePort(colon, &port) != 0 || port == 0) return early;
    if (XeloCopyHost(hostPort, colon, host, sizeof host) != 0) return early;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (XeloResolveIPv4(host, &sa.sin_addr) != 0) return early;
    if (InitSendDebug) {
        XELO_DEBUG_LINE("%s", host);
        XELO_DEBUG_LINE("%x", unsigned(ntohl(sa.sin_addr.s_addr)));
        XELO_DEBUG_LINE("%d", int(port));
        XELO_DEBUG_LINE("%x", unsigned(port));
    }

    // Elapsed time comes from the platform clock, so that an injected clock
    // lets the retries' seconds pass at once; each attempt waits at most for
    // the time that is left.
    const bool noLimit = timeoutS < 0;
    const uint64_t limitNs = noLimit ? 0 : uint64_t(timeoutS) * kNsPerSec;
    const uint64_t t0 = PlatNowNs();
    for (;;) {
        if (stop && stop()) return -3;
        uint64_t elapsed = PlatNowNs() - t0;
        if (!noLimit && elapsed >= limitNs) return -2;
        int sock = XeloNewSocket(SOCK_STREAM | SOCK_NONBLOCK);
        if (sock < 0) return (noLimit || PlatNowNs() - t0 < limitNs) ? -1 : -2;
        if (XeloConnectWithin(sock, &sa, noLimit ? UINT64_MAX : limitNs - elapsed, stop) == 0) {
            int flags = fcntl(sock, F_GETFL);
            if (flags < 0 || fcntl(sock, F_SETFL, flags & ~O_NONBLOCK) != 0 || XeloSetNoDelay(sock) != 0) {
                int e = errno;
                close(sock);
                errno = e;
                return (noLimit || PlatNowNs() - t0 < limitNs) ? -1 : -2;
            }
            return sock;
        }
        close(sock);
        if (stop && stop()) return -3;
        elapsed = PlatNowNs() - t0;
        if (!noLimit && elapsed >= limitNs) return -2;
        uint64_t pause = kNsPerSec;
        if (!noLimit && limitNs - elapsed < pause) pause = limitNs - elapsed;
        if (!stop) {
            PlatSleepNs(pause);
            continue;
        }
        // the pause between tries, in slices that ask stop
        const uint64_t slice = uint64_t(kStopSliceMs) * 1000000u;
        const uint64_t pauseEnd = PlatNowNs() + pause;
        for (uint64_t now = PlatNowNs(); now < pauseEnd; now = PlatNowNs()) {
            if (stop()) return -3;
            PlatSleepNs(pauseEnd - now < slice ? pauseEnd - now : slice);
        }
    }
}

// Shuts the sending direction, reads what the peer still sends (up to 1000
// waits of 100 ms, ending after the fourth that brought nothing; between()
// after each wait) and closes. A listening or unconnected socket has nothing
// to drain. The close's result.
static int XeloDrainAndClose(int sock, void (*between)(void) = nullptr) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) listening = 0;
    if (!listening && shutdown(sock, SHUT_WR) == 0) {
        // With work between the waits they are cut into tenths: as long in all.
        const int slice = between != nullptr ? 10 : 100, waits = 100 / slice;
        char scratch[256];
        int empty = 0;
        for (int i = 0; i < 1000 * waits && empty < 4 * waits; ++i) {
            int r = ReceiveAvail(sock, slice);
            if (r < 0) break;
            if (r == 0 || recv(sock, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) ++empty;
            if (between != nullptr) between();
        }
    }
    return close(sock);
}

int XeloTerminateReceive(int sock) {
    if (sock == 0) return 0;
    return XeloDrainAndClose(sock);
}

int XeloTerminateReceiveServing(int sock, void (*between)(void)) {
    if (sock == 0) return 0;
    return XeloDrainAndClose(sock, between);
}

int XeloDiscardConnection(int sock) {
    if (sock <= 0) return 0;
    return close(sock);
}

void XeloTerminateSend(int sock) {
    if (sock == 0) return;
    XeloDrainAndClose(sock);
}

int XeloOpenUdpSock(const char* addr, uint16_t* port) {
    int sock = XeloNewSocket(SOCK_DGRAM);
    if (sock < 0) return -1;
    if (addr != nullptr) {
        const char* colon = strchr(addr, ':');
        char host[256];
        long portNum = 0;
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        if (XeloCopyHost(addr, colon, host, sizeof host) != 0 || XeloParsePort(colon, &portNum) != 0) {
            errno = EINVAL;
            goto fail;
        }
        sa.sin_port = htons(uint16_t(portNum));
        if (host[0] != '\0' && XeloResolveIPv4(host, &sa.sin_addr) != 0) {
            errno = EHOSTUNREACH;
            goto fail;
        }
        if (InitSendDebug) {
            XELO_DEBUG_LINE("%s", host);
            XELO_DEBUG_LINE("%x", unsigned(ntohl(sa.sin_addr.s_addr)));
            XELO_DEBUG_LINE("%d", int(portNum));
            XELO_DEBUG_LINE("%x", unsigned(portNum));
        }
        if ((host[0] != '\0' || portNum != 0) &&
            bind(sock, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0)
            goto fail;
    }
    if (port != nullptr) {
        struct sockaddr_in bound;
        socklen_t len = sizeof bound;
        if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&bound), &len) != 0) goto fail;
        *port = ntohs(bound.sin_port);
    }
    return sock;

fail:
    int e = errno;
    XeloCloseUdpSock(sock);
    errno = e;
    return -1;
}

void XeloCloseUdpSock(int sock) {
    if (sock == 0) return;
    shutdown(sock, SHUT_RDWR);
    close(sock);
}
