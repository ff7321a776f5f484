// Test support for the target-request engine: a small host peer on the send
// link (it connects to the send port, reads every frame piece, decodes its
// 35-byte header from the wire layout's own offsets and acknowledges it with
// one byte), a target set up in process (system-control memory, engine and
// send side in a fresh working directory) and a runner that plays each
// scenario in a child process of its own, since the engine's state is
// process-wide.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "XeloClientServer.h"
#include "XeloGlobals.h"
#include "XeloHostSend.h"
#include "XeloPrint.h"
#include "XeloSystemCtrl.h"
#include "XeloTargetRequest.h"
#include "plat/clock.h"

namespace enginetest {

// A failed check ends the scenario's process with a message.
#define CHECK(cond, ...)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond);      \
            fprintf(stderr, __VA_ARGS__);                                                 \
            fprintf(stderr, "\n");                                                        \
            fflush(stderr);                                                               \
            _exit(1);                                                                     \
        }                                                                                 \
    } while (0)

template <typename T>
T Get(const std::string& b, size_t at) {
    T v;
    memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// One frame piece as the host received it.
struct Piece {
    int16_t marker = 0, client = 0, code = 0, value1 = 0, value2 = 0, textLength = 0;
    int32_t counter = 0, step = 0, total = 0;
    uint8_t last = 0;
    double value = 0;
    std::string data;  // the bytes behind the 35-byte header
    // A system request's text (its slot bytes from 46, textLength of them).
    std::string Text() const {
        if (data.size() < 11) return "";
        size_t n = size_t(textLength > 0 ? textLength : 0);
        std::string t = data.substr(11, n);
        while (!t.empty() && t.back() == '\0') t.pop_back();
        return t;
    }
};

// The host's end of the send link.
class HostPeer {
   public:
    // Connects to port on the loopback in its own thread and serves frames
    // until the target closes. With watchOverlap, the peer looks for bytes
    // of a second frame before it acknowledges the first (two senders at once).
    void Start(int port, bool watchOverlap = false) {
        watch_ = watchOverlap;
        thread_ = std::thread([this, port] { Run(port); });
    }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    ~HostPeer() {
        stop_ = true;
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        Join();
        if (fd_ >= 0) close(fd_);
    }
    std::vector<Piece> Pieces() {
        std::lock_guard<std::mutex> g(m_);
        return pieces_;
    }
    // Texts of the prints (client 0, code 5) received so far.
    std::vector<std::string> Prints() {
        std::vector<std::string> out;
        for (const Piece& p : Pieces())
            if (p.client == 0 && p.code == 5) out.push_back(p.Text());
        return out;
    }
    bool connected() const { return connected_; }
    bool closed() const { return closed_; }
    int overlaps() const { return overlaps_; }
    int badFrames() const { return bad_; }
    // Waits until pred() holds (true) or ms passed (false).
    template <typename F>
    bool WaitFor(F pred, int ms) {
        for (int waited = 0; waited < ms; waited += 5) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }

   private:
    bool ReadAll(void* p, size_t n) {
        uint8_t* b = static_cast<uint8_t*>(p);
        while (n) {
            ssize_t r = recv(fd_, b, n, 0);
            if (r <= 0) return false;
            b += r;
            n -= size_t(r);
        }
        return true;
    }
    void Run(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = false;
        for (int i = 0; i < 200 && !stop_; ++i) {
            if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                ok = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ok) {
            closed_ = true;
            return;
        }
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connected_ = true;
        for (;;) {
            std::string h(35, '\0');
            if (!ReadAll(h.data(), 35)) break;
            Piece p;
            p.marker = Get<int16_t>(h, 0);
            p.client = Get<int16_t>(h, 2);
            p.counter = Get<int32_t>(h, 4);
            p.last = uint8_t(h[8]);
            p.code = Get<int16_t>(h, 9);
            p.value = Get<double>(h, 11);
            p.value1 = Get<int16_t>(h, 19);
            p.value2 = Get<int16_t>(h, 23);
            p.textLength = Get<int16_t>(h, 25);
            p.step = Get<int32_t>(h, 27);
            p.total = Get<int32_t>(h, 31);
            if (p.marker != 31 || p.total < 35 || p.total > 1435) {
                bad_++;
                break;
            }
            p.data.resize(size_t(p.total - 35));
            if (!ReadAll(p.data.data(), p.data.size())) break;
            if (watch_) {
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                char c;
                if (recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1) overlaps_++;
            }
            {
                std::lock_guard<std::mutex> g(m_);
                pieces_.push_back(p);
            }
            char ack = 1;
            if (send(fd_, &ack, 1, MSG_NOSIGNAL) != 1) break;
        }
        closed_ = true;
    }

    std::thread thread_;
    int fd_ = -1;
    bool watch_ = false;
    std::atomic<bool> stop_{false}, connected_{false}, closed_{false};
    std::atomic<int> overlaps_{0}, bad_{0};
    std::mutex m_;
    std::vector<Piece> pieces_;
};

inline std::string ReadWholeFile(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// A target in this process: the system-control memory, the engine and the
// send side, in a fresh working directory.
struct Target {
    std::string dir;
    SystemControlMemory* mem = nullptr;
    int handle = -1;
    HostPeer peer;
    uint16_t sendPort = 0;

    // hostThread / fileThread: 1 send thread, 0 calling thread.
    void Create(int hostThread, int fileThread, int autoRun = 0) {
        char tmpl[] = "/tmp/xeloengine.XXXXXX";
        CHECK(mkdtemp(tmpl) != nullptr, "mkdtemp");
        dir = tmpl;
        CHECK(chdir(dir.c_str()) == 0, "chdir");
        MODEL_NAME = strdup("enginetest");
        bFromModelExec = 1;
        char name[128];
        snprintf(name, sizeof name, "VE_TR_SYS_enginetest_%d", int(getpid()));
        CHECK(XeloSystemCtrl_Init(name, &mem, &handle, 1000) == 0, "system-control memory");
        XeloTargetRequestSettings s{mem, nullptr, &sendPort, nullptr, 1, hostThread, fileThread, 0,
                                    autoRun, 0, 1000, nullptr};
        int r = XeloTargetRequest_Init(&s);
        CHECK(r == 0, "XeloTargetRequest_Init gave %d", r);
    }
    // The port the send side listens on (the send thread opens it by itself).
    int Port() {
        for (int i = 0; i < 500; ++i) {
            int p = XeloToHost_GetTcpPort();
            if (p > 0) return p;
            PlatSleepMs(10);
        }
        return -1;
    }
    // Lets the host connect and finishes the start-up. The result of FinishInit.
    int Connect(bool watchOverlap = false) {
        int port = Port();
        CHECK(port > 0, "no send port");
        peer.Start(port, watchOverlap);
        return XeloTargetRequest_FinishInit();
    }
    std::string LogPath() const { return dir + "/" + mem->system.filePath; }
    std::string Log() const { return ReadWholeFile(LogPath()); }
    int32_t FreeSlots() const {
        return std::atomic_ref<int32_t>(mem->system.releasedCount).load() -
               std::atomic_ref<int32_t>(mem->system.takeCount).load();
    }
    // Serves the engine until nothing is pending and every slot is back, or ms passed.
    bool Settle(int ms) {
        const int32_t n = XeloSystemCtrl_SlotCount(mem);
        for (int waited = 0; waited < ms; waited += 2) {
            int r = XeloTargetRequest_Handle(-1, 0);
            if (r == 3 && FreeSlots() == n) return true;
            PlatSleepMs(2);
        }
        return false;
    }
    // Closes the engine, then the memory; the peer sees the link close.
    void Close() {
        XeloTargetRequest_Close();
        peer.WaitFor([&] { return peer.closed() || !peer.connected(); }, 5000);
        peer.Join();
    }
    void Remove() {
        XeloSystemCtrl_Stop(&mem, &handle);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
};

// Runs scenario in a child process; "" when it passed, else its message.
template <typename F>
std::string RunScenario(F scenario, int timeoutMs = 25000) {
    fflush(stdout);
    fflush(stderr);
    int pipefd[2];
    if (pipe(pipefd) != 0) return "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        dup2(pipefd[1], 2);
        scenario();
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    close(pipefd[1]);
    fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    std::string err;
    int status = 0;
    bool ended = false;
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        char buf[4096];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0) err.append(buf, size_t(n));
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        err += "\nscenario timed out";
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) err.append(buf, size_t(n));
    close(pipefd[0]);
    if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return err.empty() ? "scenario failed" : err;
}

}  // namespace enginetest
