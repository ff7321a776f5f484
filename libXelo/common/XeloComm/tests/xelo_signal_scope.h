// Test help for waits cut by a signal: SIGUSR1 with a counting handler
// installed without SA_RESTART, and a runner that signals a waiting thread.
#pragma once
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

inline std::atomic<int> gXeloSignals{0};

inline void XeloCountSignal(int) { gXeloSignals.fetch_add(1); }

// SIGUSR1 counted, without SA_RESTART, while the scope lasts.
struct XeloSignalScope {
    struct sigaction old {};
    XeloSignalScope() {
        struct sigaction sa {};
        sa.sa_handler = XeloCountSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old);
        gXeloSignals = 0;
    }
    ~XeloSignalScope() { sigaction(SIGUSR1, &old, nullptr); }
};

// Runs call in a thread and sends it SIGUSR1 every 50 ms from 100 ms on,
// for at most signalMs; then runs release (which must end the call) if it
// has not returned. The call's result.
template <class Call, class Release>
int XeloRunSignalled(Call call, Release release, int signalMs) {
    std::atomic<bool> done{false};
    int result = 0;
    std::thread worker([&] {
        result = call();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int t = 100; t < signalMs && !done; t += 50) {
        pthread_kill(worker.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!done) release();
    worker.join();
    return result;
}
