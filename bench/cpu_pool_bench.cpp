// The CPU pool's hand-over (tools/testsupport/xelo_cpu_pool.h): how soon a
// waiting request has its CPUs once they come free, for the mixes of
// requests that once waited for good or behind one another. Each round takes
// from a pool of its own (a directory on the machine's private /dev/shm, the
// CPUs being names of lock files there), with threads as the machines:
//   number, then given, behind a holder: a holder has A; a request for 2 of
//     {A, B} waits; a request for B waits behind it; the holder lets go (the
//     first has A and B), then the first lets go (the second has B);
//   given behind a holder: a holder has A; a request for A waits;
//   a number of held CPUs: a holder has A and B; a request for 2 of them;
//   given and free behind a waiting number: a holder has A; a request for 1
//     of {A} waits; a request for B has it at once.
// Figures: for each mix, the time from the release (or, for a request whose
// CPUs are free, from its start) to the request's return, p50 and max.
// What it checks (exit status 1 when any fails, each named on a "FAILED:"
// line): every request is served with the CPUs it must get, none within 10 s
// being a failure, and each within 0.1 s of its CPUs' release (the pool's
// promise: a waiter looks every 20 ms).
// Usage: bench_cpu_pool [rounds per mix]
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench_check.h"
#include "xelo_cpu_pool.h"

namespace {

const double kServedWithin = 0.1;  // s from the release
const double kWaitBound = 10;      // s: a request not served by then is a failure
const int A = 0, B = 1;

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::string gQueue;  // the pool's queue of waiting requests

// The requests waiting in the pool's queue now.
size_t Waiting() {
    size_t n = 0;
    if (DIR* d = opendir(gQueue.c_str())) {
        while (dirent* e = readdir(d)) n += e->d_name[0] >= '0' && e->d_name[0] <= '9';
        closedir(d);
    }
    return n;
}

// Waits until `n` requests wait in the queue; false after kWaitBound.
bool UntilWaiting(size_t n) {
    for (const double end = Now() + kWaitBound; Now() < end;) {
        if (Waiting() == n) return true;
        usleep(1000);
    }
    return false;
}

// One request in a thread of its own, as a machine would make it.
struct Request {
    std::vector<int> candidates, wanted;
    size_t count = 0;
    XeloCpuHold hold;
    std::atomic<bool> done{false};
    bool ok = false;
    double servedAt = 0;
    std::string error;
    std::thread thread;

    void Start() {
        thread = std::thread([this] {
            ok = XeloCpuPoolTake(candidates, count, wanted, kWaitBound, &hold, &error);
            servedAt = Now();
            done = true;
        });
    }
    // Waits for its end; false (named) when it failed or got other CPUs than `expect`.
    bool Served(const char* mix, const char* who, const std::vector<int>& expect) {
        thread.join();
        if (!ok) return BenchFail("%s: the %s was not served: %s", mix, who, error.c_str());
        if (hold.cpus != expect)
            return BenchFail("%s: the %s got %s, not %s", mix, who, XeloCpuListText(hold.cpus).c_str(),
                             XeloCpuListText(expect).c_str());
        return true;
    }
};

bool Hold(const std::vector<int>& cpus, XeloCpuHold* hold) {
    std::string error;
    if (XeloCpuPoolTake({}, 0, cpus, kWaitBound, hold, &error)) return true;
    return BenchFail("the holder did not get %s: %s", XeloCpuListText(cpus).c_str(), error.c_str());
}

// A release at `from` and its waiter served at `to`: the latency, checked.
void Latency(const char* mix, const char* who, double from, double to, std::vector<double>* figures) {
    const double s = to - from;
    figures->push_back(s);
    if (s > kServedWithin) BenchFail("%s: the %s was served %.3f s after its CPUs came free", mix, who, s);
}

// The rounds of each mix; each leaves nothing held.
void NumberThenGiven(std::vector<double>* figures) {
    const char* mix = "number, then given, behind a holder";
    XeloCpuHold holder;
    if (!Hold({A}, &holder)) return;
    Request first, second;
    first.candidates = {A, B};
    first.count = 2;
    second.wanted = {B};
    first.Start();
    if (!UntilWaiting(1)) BenchFail("%s: the first request did not wait", mix);
    second.Start();
    if (!UntilWaiting(2)) BenchFail("%s: the second request did not wait", mix);
    const double released = Now();
    XeloCpuPoolRelease(&holder);
    if (first.Served(mix, "first request", {A, B})) Latency(mix, "first request", released, first.servedAt, figures);
    if (second.done) BenchFail("%s: the second request took B from the first", mix);
    const double firstReleased = Now();
    XeloCpuPoolRelease(&first.hold);
    if (second.Served(mix, "second request", {B}))
        Latency(mix, "second request", firstReleased, second.servedAt, figures);
    XeloCpuPoolRelease(&second.hold);
}

void GivenBehindHolder(std::vector<double>* figures) {
    const char* mix = "given behind a holder";
    XeloCpuHold holder;
    if (!Hold({A}, &holder)) return;
    Request waiter;
    waiter.wanted = {A};
    waiter.Start();
    if (!UntilWaiting(1)) BenchFail("%s: the request did not wait", mix);
    const double released = Now();
    XeloCpuPoolRelease(&holder);
    if (waiter.Served(mix, "request", {A})) Latency(mix, "request", released, waiter.servedAt, figures);
    XeloCpuPoolRelease(&waiter.hold);
}

void NumberOfHeld(std::vector<double>* figures) {
    const char* mix = "a number of held CPUs";
    XeloCpuHold holder;
    if (!Hold({A, B}, &holder)) return;
    Request waiter;
    waiter.candidates = {A, B};
    waiter.count = 2;
    waiter.Start();
    if (!UntilWaiting(1)) BenchFail("%s: the request did not wait", mix);
    const double released = Now();
    XeloCpuPoolRelease(&holder);
    if (waiter.Served(mix, "request", {A, B})) Latency(mix, "request", released, waiter.servedAt, figures);
    XeloCpuPoolRelease(&waiter.hold);
}

void FreeBehindNumber(std::vector<double>* figures) {
    const char* mix = "given and free behind a waiting number";
    XeloCpuHold holder;
    if (!Hold({A}, &holder)) return;
    Request waiter, later;
    waiter.candidates = {A};
    waiter.count = 1;
    later.wanted = {B};
    waiter.Start();
    if (!UntilWaiting(1)) BenchFail("%s: the first request did not wait", mix);
    const double asked = Now();
    later.Start();
    if (later.Served(mix, "later request", {B})) Latency(mix, "later request", asked, later.servedAt, figures);
    XeloCpuPoolRelease(&holder);
    waiter.Served(mix, "first request", {A});
    XeloCpuPoolRelease(&waiter.hold);
    XeloCpuPoolRelease(&later.hold);
}

// Removes the directory `path` and the files in it, one level down.
void RemoveTree(const std::string& path) {
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string full = path + "/" + name;
            if (unlink(full.c_str()) != 0) RemoveTree(full);
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

void Report(const char* mix, std::vector<double> s) {
    if (s.empty()) {
        printf("  %-40s no figure\n", mix);
        return;
    }
    std::sort(s.begin(), s.end());
    printf("  %-40s p50 %6.1f ms  max %6.1f ms  (%zu hand-overs)\n", mix, 1e3 * s[s.size() / 2], 1e3 * s.back(),
           s.size());
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "bench_cpu_pool [rounds per mix, 1-10000] (default 20)";
    BenchArgCount(argc, argv, 1, usage);
    const int rounds = int(BenchWholeArg(argc, argv, 1, 20, 1, 10000, usage));
    char dir[] = "/dev/shm/xelo_cpu_pool_bench.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("bench_cpu_pool: a pool directory");
        return 1;
    }
    setenv("XELO_CPU_POOL_DIR", dir, 1);
    gQueue = std::string(dir) + "/waiting";
    // the pool says on the error output when a request waits: once a request here, nothing to read
    const int err = dup(2), null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    struct Mix {
        const char* name;
        void (*round)(std::vector<double>*);
        std::vector<double> figures;
    } mixes[] = {{"number, then given, behind a holder", NumberThenGiven, {}},
                 {"given behind a holder", GivenBehindHolder, {}},
                 {"a number of held CPUs", NumberOfHeld, {}},
                 {"given and free behind a waiting number", FreeBehindNumber, {}}};
    for (int r = 0; r < rounds; r++)
        for (Mix& m : mixes) m.round(&m.figures);
    if (err >= 0) dup2(err, 2);
    printf("CPU pool: a waiter's CPUs from their release to its return, %d rounds per mix\n", rounds);
    for (const Mix& m : mixes) Report(m.name, m.figures);
    RemoveTree(dir);
    return BenchExitStatus("bench_cpu_pool");
}
