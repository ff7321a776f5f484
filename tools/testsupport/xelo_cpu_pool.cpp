// The computer's pool of CPUs: one lock file per CPU ("cpu<N>") and one for
// taking ("pool") in a directory outside every checkout, shared by every
// process of the computer (test commands of several clones, the main job,
// benchmarks). A machine holds its CPUs by an flock on their files for as
// long as it runs; the kernel drops the locks when the holder dies, however
// it dies, so nothing is ever left held.
// Taking happens under the pool lock, all or nothing, so two machines never
// hold parts of each other's sets. A request for a number of CPUs that are
// not free keeps the pool lock while it waits (the next request waits behind
// it, so a large set is not starved by small ones); a request for given CPUs
// waits without it, so the others go on meanwhile, but marks them wanted
// (a shared lock on "want<N>"), and a request for a number takes no wanted
// CPU, so the given ones come free.
#include "xelo_cpu_pool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

namespace {

std::string PoolDir() {
    const char* d = getenv("XELO_CPU_POOL_DIR");
    return d && *d ? d : "/run/lock/xelo-cpus";
}

bool MakeDirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/') continue;
        if (mkdir(path.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

int OpenLock(const std::string& path) { return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); }

int Flock(int fd, int op) {
    int r;
    while ((r = flock(fd, op)) != 0 && errno == EINTR) {
    }
    return r;
}

// True when no waiting request marks the CPU wanted.
bool Unwanted(const std::string& dir, int cpu) {
    const int fd = OpenLock(dir + "/want" + std::to_string(cpu));
    if (fd < 0) return true;
    const bool free = Flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

void Nap() {
    timespec ts{0, 20000000};
    nanosleep(&ts, nullptr);
}

bool Fail(std::string* error, const std::string& what) {
    *error = what + ": " + strerror(errno);
    return false;
}

}  // namespace

bool XeloCpuPoolTake(const std::vector<int>& candidates, size_t count, const std::vector<int>& wanted,
                     XeloCpuHold* hold, std::string* error) {
    XeloCpuPoolRelease(hold);
    const bool exact = !wanted.empty();
    std::vector<int> order = exact ? wanted : candidates;
    if (!exact) std::sort(order.rbegin(), order.rend());  // the computer's CPU 0, the busiest, last
    const size_t need = exact ? order.size() : std::min(count, order.size());
    if (need == 0) {
        *error = "no CPU to take";
        return false;
    }
    const std::string dir = PoolDir();
    if (!MakeDirs(dir)) return Fail(error, "the CPU pool's directory " + dir);
    const int pool = OpenLock(dir + "/pool");
    if (pool < 0) return Fail(error, dir + "/pool");
    std::vector<int> wants;  // held while waiting for given CPUs
    for (int cpu : exact ? order : std::vector<int>{}) {
        const int fd = OpenLock(dir + "/want" + std::to_string(cpu));
        if (fd >= 0 && Flock(fd, LOCK_SH) == 0) wants.push_back(fd);
    }
    bool ok = true, told = false;
    while (ok) {
        // another machine taking holds the pool lock for a moment; one waiting for CPUs, for longer
        for (int tries = 0; Flock(pool, LOCK_EX | LOCK_NB) != 0; tries++) {
            if (tries < 50) {
                Nap();
                continue;
            }
            if (!told) fprintf(stderr, "xelo_machine: waiting for the CPU pool (another machine waits for CPUs)\n");
            told = true;
            if (!(ok = Flock(pool, LOCK_EX) == 0)) Fail(error, "locking " + dir + "/pool");
            break;
        }
        for (size_t i = 0; ok && i < order.size() && hold->cpus.size() < need; i++) {
            if (!exact && !Unwanted(dir, order[i])) continue;
            const std::string path = dir + "/cpu" + std::to_string(order[i]);
            const int fd = OpenLock(path);
            if (!(ok = fd >= 0)) {
                Fail(error, path);
            } else if (Flock(fd, LOCK_EX | LOCK_NB) == 0) {
                hold->cpus.push_back(order[i]);
                hold->fds.push_back(fd);
            } else {
                close(fd);
            }
        }
        if (!ok || hold->cpus.size() == need) break;
        if (!told)
            fprintf(stderr, "xelo_machine: waiting for %zu CPUs of %s (%zu free now; the others are held or awaited by "
                    "other machines)\n", need, XeloCpuListText(order).c_str(), hold->cpus.size());
        told = true;
        XeloCpuPoolRelease(hold);
        if (exact) Flock(pool, LOCK_UN);
        Nap();
    }
    for (int w : wants) close(w);
    close(pool);  // lets the next request take
    if (!ok) {
        XeloCpuPoolRelease(hold);
        return false;
    }
    std::vector<std::pair<int, int>> held;
    for (size_t i = 0; i < hold->cpus.size(); i++) held.emplace_back(hold->cpus[i], hold->fds[i]);
    std::sort(held.begin(), held.end());
    for (size_t i = 0; i < held.size(); i++) {
        hold->cpus[i] = held[i].first;
        hold->fds[i] = held[i].second;
    }
    return true;
}

void XeloCpuPoolRelease(XeloCpuHold* hold) {
    for (int fd : hold->fds) close(fd);
    hold->fds.clear();
    hold->cpus.clear();
}

std::string XeloCpuListText(const std::vector<int>& cpus) {
    std::vector<int> c = cpus;
    std::sort(c.begin(), c.end());
    std::string out;
    for (size_t i = 0; i < c.size();) {
        size_t j = i;
        while (j + 1 < c.size() && c[j + 1] == c[j] + 1) j++;
        if (!out.empty()) out += ",";
        out += std::to_string(c[i]);
        if (j > i) {
            out += '-';
            out += std::to_string(c[j]);
        }
        i = j + 1;
    }
    return out;
}

bool XeloCpuListParse(const std::string& text, std::vector<int>* cpus) {
    cpus->clear();
    const char* p = text.c_str();
    while (*p) {
        char* end = nullptr;
        errno = 0;
        long a = strtol(p, &end, 10);
        if (end == p || errno != 0 || a < 0 || a >= 4096) return false;
        long b = a;
        p = end;
        if (*p == '-') {
            b = strtol(++p, &end, 10);
            if (end == p || errno != 0 || b < a || b >= 4096) return false;
            p = end;
        }
        for (long c = a; c <= b; c++) cpus->push_back(int(c));
        if (*p == ',') {
            if (!*++p) return false;
        } else if (*p) {
            return false;
        }
    }
    std::sort(cpus->begin(), cpus->end());
    cpus->erase(std::unique(cpus->begin(), cpus->end()), cpus->end());
    return !cpus->empty();
}
