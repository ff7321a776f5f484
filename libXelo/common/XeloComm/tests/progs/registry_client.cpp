// A stand-in subsystem for the registry tests: claims an entry of "XELORT"
// as start-up does, fills the fields start-up and the host link write, reports
// on standard output, and leaves on SIGUSR1 (or holds the registry lock until killed).
//
//   registry_client claim|hold [sim=N] [node=N] [inst=N] [subsys=NAME] [recv=P] [send=P] [udp=P] [loop=1]
// Lines: "CLAIMED <result> <index> <count>", then "LEFT <result>" after SIGUSR1;
// in hold mode "LOCKED <result>" once it holds the lock. Without a signal it
// exits by itself after 60 s (status 3), leaving its entry behind.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "XeloSemaphores.h"
#include "XeloSharedMem.h"

static long Option(int argc, char** argv, const char* key, long fallback) {
    const size_t n = strlen(key);
    for (int i = 2; i < argc; ++i)
        if (strncmp(argv[i], key, n) == 0 && argv[i][n] == '=') return strtol(argv[i] + n + 1, nullptr, 10);
    return fallback;
}

static const char* Text(int argc, char** argv, const char* key) {
    const size_t n = strlen(key);
    for (int i = 2; i < argc; ++i)
        if (strncmp(argv[i], key, n) == 0 && argv[i][n] == '=') return argv[i] + n + 1;
    return nullptr;
}

// Waits for SIGUSR1 at most 60 s. 1 when it came.
static int WaitForLeave(void) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    struct timespec limit = {60, 0};
    return sigtimedwait(&set, nullptr, &limit) == SIGUSR1 ? 1 : 0;
}

int main(int argc, char** argv) {
    if (argc < 2 || (strcmp(argv[1], "claim") != 0 && strcmp(argv[1], "hold") != 0)) {
        fprintf(stderr, "usage: registry_client claim|hold [key=value...]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);  // taken by sigtimedwait only

    XeloRtRegistry* registry = nullptr;
    SubsystemEntry* entry = nullptr;
    int handle = -1;
    VeSem* lock = nullptr;
    const int result = InitXeloSharedMem(&registry, &entry, &handle, &lock);
    if (result > 1) {
        printf("CLAIMED %d -1 -1\n", result);
        return 1;
    }
    // What start-up and the host link write after the claim.
    entry->simulationMode = int32_t(Option(argc, argv, "sim", 0));
    entry->logicalNode = int32_t(Option(argc, argv, "node", 1));
    entry->instanceId = uint16_t(Option(argc, argv, "inst", 1));
    if (const char* subsys = Text(argc, argv, "subsys"))
        snprintf(entry->subsystemName, sizeof entry->subsystemName, "%s", subsys);
    entry->recvPort = uint16_t(Option(argc, argv, "recv", 0));
    entry->sendPort = uint16_t(Option(argc, argv, "send", 0));
    entry->udpPort = uint16_t(Option(argc, argv, "udp", 0));
    std::atomic_ref<uint8_t>(entry->loopStarted).store(uint8_t(Option(argc, argv, "loop", 0)), std::memory_order_release);
    printf("CLAIMED %d %d %d\n", result, int(entry - registry->entries), int(registry->count));

    if (strcmp(argv[1], "hold") == 0) {
        printf("LOCKED %d\n", XeloWait(lock, 5000));
        WaitForLeave();  // the test kills it while it holds the lock
        return 3;
    }
    if (!WaitForLeave()) return 3;
    printf("LEFT %d\n", CloseXeloSharedMem(int(getpid()), 0, entry->companionPid));
    return 0;
}
