// What the shared-memory and semaphore tests share with their peer program:
// the layout of the region both map, and how a test finds, starts and reaps
// the peer (it is built next to the test binaries).
#pragma once
#include <csignal>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "plat/sem.h"

struct XeloPeerRegion {
    VeSem ready;             // peer -> test: region opened, create attempt done
    VeSem go;                // test -> peer: post `wake` now
    VeSem wake;              // the semaphore the test waits on
    int32_t createRefused;   // 1 when the peer's create of the held name gave the all-ones address
    int32_t createErrno;     // errno after that create
    uint64_t postMonoNs;     // CLOCK_MONOTONIC of the peer's post of `wake`
};

static inline uint64_t XeloPeerMonoNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The peer program's path: beside the running test binary.
static inline std::string XeloPeerPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "xelo_shm_peer";
    buf[n] = '\0';
    std::string self(buf);
    return self.substr(0, self.rfind('/') + 1) + "xelo_shm_peer";
}

// Starts the peer with up to three arguments. Its pid, or -1.
static inline pid_t XeloStartPeer(const char* mode, const char* name, const char* extra = nullptr) {
    std::string path = XeloPeerPath();
    if (access(path.c_str(), X_OK) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        execl(path.c_str(), "xelo_shm_peer", mode, name, extra, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Reaps the peer within limitMs (killing it after that). Its exit status,
// or -1 when it had to be killed or did not exit normally.
static inline int XeloReapPeer(pid_t pid, int limitMs) {
    int status = 0;
    for (int waited = 0; waited < limitMs; waited += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}
