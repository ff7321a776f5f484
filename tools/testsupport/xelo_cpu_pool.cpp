// The computer's pool of CPUs: one lock file per CPU ("cpu<N>"), one for
// taking ("take", the pool lock) and a queue of waiting requests
// ("waiting/<ticket>") in a directory outside every checkout, shared by every
// process of the computer (test commands of several clones, the main job,
// benchmarks). A machine holds its CPUs by an flock on their files for as
// long as it runs; the kernel drops the locks when the holder dies, however
// it dies, so nothing is ever left held. (Helpers of older clones take under
// "pool" and wait holding it: they and these never wait on each other's
// lock, and the CPUs' own locks keep every set disjoint. Their requests for a
// number leave alone CPUs marked wanted, a shared lock on "want<N>": a request
// here for given CPUs marks them so while it waits.)
// A request takes a ticket, a file it holds by flock while it waits and that
// says what it asks for; a waiter that dies drops out, as its lock goes with
// it (the next look removes its file). Taking happens under the pool lock, all
// or nothing, so two machines never hold parts of each other's sets; the pool
// lock is held only for one look at the queue and the take, never while a
// request waits. Each look walks the queue in ticket order over the CPUs free
// at that moment: a request that can be met has its CPUs set aside for it, one
// that cannot keeps the free CPUs it could use (all its given ones, or the
// free ones among its candidates), and a request takes its CPUs when its own
// turn in the walk meets it. So a large set is not starved by small ones,
// given CPUs come free, and a request whose CPUs no earlier waiter can use
// takes them at once; a later request may wait while CPUs it could use are
// free, when an earlier waiter keeps them. A waiter looks every 20 ms, says
// that it waits at once and again every 30 s (XELO_CPU_POOL_REMIND=S, for the
// pool's tests) with what it waits for.
// Hazards: files of the queue are made and removed only under the pool lock
// (a ticket could otherwise be read half written, or a new one removed for a
// dead one of the same name); a process stopped while it holds the pool lock
// stops every take of the computer (a waiter says so after 2 s).
#include "xelo_cpu_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <utility>

namespace {

// One request in the queue, as its ticket file tells it.
struct Request {
    unsigned long long ticket = 0;
    bool exact = false;     // exactly `cpus`, else `need` of them
    size_t need = 0;
    std::vector<int> cpus;  // given ones, or candidates in the order they are taken
};

// How often a waiter says again that it waits, in seconds.
double RemindPeriod() {
    const char* t = getenv("XELO_CPU_POOL_REMIND");
    const double s = t && *t ? atof(t) : 30.0;
    return s > 0 ? s : 30.0;
}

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

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void Nap(long ms) {
    timespec ts{0, ms * 1000000};
    nanosleep(&ts, nullptr);
}

bool Fail(std::string* error, const std::string& what) {
    *error = what + ": " + strerror(errno);
    return false;
}

// The ticket file's text: "exact N LIST" or "count N LIST", then the pid.
std::string RequestText(const Request& r) {
    return std::string(r.exact ? "exact " : "count ") + std::to_string(r.need) + " " + XeloCpuListText(r.cpus) +
           " pid " + std::to_string(getpid()) + "\n";
}

// False for a text that is not a request (one of another kind of program).
bool ParseRequest(const std::string& text, Request* r) {
    char kind[8] = "", list[1024] = "";
    unsigned long need = 0;
    if (sscanf(text.c_str(), "%7s %lu %1023s", kind, &need, list) != 3) return false;
    r->exact = strcmp(kind, "exact") == 0;
    if (!r->exact && strcmp(kind, "count") != 0) return false;
    if (!XeloCpuListParse(list, &r->cpus) || need == 0 || need > r->cpus.size()) return false;
    if (r->exact && need != r->cpus.size()) return false;
    r->need = need;
    if (!r->exact) std::sort(r->cpus.rbegin(), r->cpus.rend());  // the computer's CPU 0, the busiest, last
    return true;
}

// Takes the pool lock, trying until `deadline` (Now()'s time; none when
// negative). False when the deadline passed first.
bool LockPool(int pool, double deadline, bool* told) {
    const double start = Now();
    while (Flock(pool, LOCK_EX | LOCK_NB) != 0) {
        const double now = Now();
        if (deadline >= 0 && now >= deadline) return false;
        if (!*told && now - start > 2.0) {
            fprintf(stderr, "xelo_machine: waiting for the CPU pool's lock (another process has held it for 2 s)\n");
            *told = true;
        }
        Nap(1);
    }
    return true;
}

// The requests waiting in `queue` (the directory), in ticket order; removes
// the files of those whose waiter died. Under the pool lock. `mine` is the
// caller's ticket, taken as alive.
std::vector<Request> ReadQueue(const std::string& queue, unsigned long long mine, unsigned long long* highest) {
    std::vector<Request> out;
    *highest = 0;
    DIR* d = opendir(queue.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const unsigned long long ticket = strtoull(e->d_name, &end, 10);
        if (!isdigit(static_cast<unsigned char>(e->d_name[0])) || *end != '\0') continue;
        *highest = std::max(*highest, ticket);
        if (ticket == mine) continue;
        const std::string path = queue + "/" + e->d_name;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        if (Flock(fd, LOCK_SH | LOCK_NB) == 0) {  // nobody holds it: its waiter is gone
            unlink(path.c_str());
            close(fd);
            continue;
        }
        char text[1200];
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        Request r;
        if (n > 0 && (text[n] = '\0', ParseRequest(text, &r))) {
            r.ticket = ticket;
            out.push_back(r);
        }
    }
    closedir(d);
    return out;
}

// One walk of the queue (the requests before the caller's, then the caller's
// `me`) over the CPUs free now: true when the caller's turn meets it, with
// *take its CPUs. `isFree` tells whether a CPU is free.
template <typename IsFree>
bool Walk(const std::vector<Request>& ahead, const Request& me, IsFree isFree, std::vector<int>* take) {
    std::set<int> used;  // set aside for, or kept by, a request before the one looked at
    auto meet = [&](const Request& r, std::vector<int>* got) {
        got->clear();
        for (int cpu : r.cpus)
            if (!used.count(cpu) && isFree(cpu) && got->size() < r.need) got->push_back(cpu);
        used.insert(got->begin(), got->end());  // set aside for it when they meet it, else kept for it
        return got->size() == r.need;
    };
    std::vector<int> got;
    for (const Request& r : ahead) meet(r, &got);
    return meet(me, take);
}

}  // namespace

bool XeloCpuPoolTake(const std::vector<int>& candidates, size_t count, const std::vector<int>& wanted,
                     double waitLimit, XeloCpuHold* hold, std::string* error) {
    XeloCpuPoolRelease(hold);
    Request me;
    me.exact = !wanted.empty();
    me.cpus = me.exact ? wanted : candidates;
    std::sort(me.cpus.begin(), me.cpus.end());
    me.cpus.erase(std::unique(me.cpus.begin(), me.cpus.end()), me.cpus.end());
    if (!me.exact) std::sort(me.cpus.rbegin(), me.cpus.rend());  // the computer's CPU 0, the busiest, last
    me.need = me.exact ? me.cpus.size() : std::min(count, me.cpus.size());
    if (me.need == 0) {
        *error = "no CPU to take";
        return false;
    }
    const std::string dir = PoolDir(), queue = dir + "/waiting";
    if (!MakeDirs(queue)) return Fail(error, "the CPU pool's directory " + queue);
    const int pool = OpenLock(dir + "/take");
    if (pool < 0) return Fail(error, dir + "/take");
    const double start = Now(), deadline = waitLimit < 0 ? -1 : start + waitLimit;
    std::string ticketPath;
    int ticketFd = -1;
    std::vector<int> wants;  // the given CPUs' marks, held while it waits
    for (int cpu : me.exact ? me.cpus : std::vector<int>{}) {
        const int fd = OpenLock(dir + "/want" + std::to_string(cpu));
        if (fd >= 0 && Flock(fd, LOCK_SH) == 0) wants.push_back(fd);
    }
    bool toldLock = false, ok = false, late = false;
    double toldWaitAt = -1;  // when it last said that it waits
    size_t freeNow = 0, aheadNow = 0;
    for (;;) {
        if (!LockPool(pool, deadline, &toldLock)) {
            late = true;
            break;
        }
        unsigned long long highest = 0;
        std::vector<Request> ahead = ReadQueue(queue, me.ticket, &highest);
        if (ticketFd < 0) {  // the first look: the request joins the queue at its end
            me.ticket = highest + 1;
            ticketPath = queue + "/" + std::to_string(me.ticket);
            ticketFd = open(ticketPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            const std::string text = RequestText(me);
            if (ticketFd < 0 || Flock(ticketFd, LOCK_EX) != 0 ||
                write(ticketFd, text.data(), text.size()) != ssize_t(text.size())) {
                Fail(error, ticketPath);
                break;
            }
        } else {
            ahead.erase(std::remove_if(ahead.begin(), ahead.end(),
                                       [&](const Request& r) { return r.ticket > me.ticket; }),
                        ahead.end());
        }
        std::map<int, int> probed;  // CPU -> its file, locked when it was free, else -1
        auto isFree = [&](int cpu) {
            auto it = probed.find(cpu);
            if (it != probed.end()) return it->second >= 0;
            int fd = OpenLock(dir + "/cpu" + std::to_string(cpu));
            if (fd >= 0 && Flock(fd, LOCK_EX | LOCK_NB) != 0) {
                close(fd);
                fd = -1;
            }
            probed[cpu] = fd;
            return fd >= 0;
        };
        std::vector<int> take;
        ok = Walk(ahead, me, isFree, &take);
        if (ok) {
            for (int cpu : take) {
                hold->cpus.push_back(cpu);
                hold->fds.push_back(probed[cpu]);
                probed[cpu] = -1;
            }
        }
        freeNow = 0;
        for (int cpu : me.cpus) freeNow += isFree(cpu) ? 1 : 0;
        for (auto& [cpu, fd] : probed)
            if (fd >= 0) close(fd);
        aheadNow = ahead.size();
        late = !ok && deadline >= 0 && Now() >= deadline;
        if (ok || late) {
            unlink(ticketPath.c_str());
            close(ticketFd);
            ticketFd = -1;
        }
        Flock(pool, LOCK_UN);
        if (ok || late) break;
        if (toldWaitAt < 0) {
            fprintf(stderr, "xelo_machine: waiting for %zu CPUs of %s (%zu of them free now; requests waiting "
                    "ahead of it: %zu; the others are held by other machines)\n", me.need,
                    XeloCpuListText(me.cpus).c_str(), freeNow, aheadNow);
            toldWaitAt = Now();
        } else if (Now() - toldWaitAt >= RemindPeriod()) {
            fprintf(stderr, "xelo_machine: still waiting after %.0f s for %zu CPUs of %s (%zu of them free now, "
                    "kept for requests waiting ahead of it: %zu)\n", Now() - start, me.need,
                    XeloCpuListText(me.cpus).c_str(), freeNow, aheadNow);
            toldWaitAt = Now();
        }
        Nap(20);
    }
    if (ticketFd >= 0) close(ticketFd);  // its entry drops out (removed by the next look)
    for (int fd : wants) close(fd);
    close(pool);
    if (late) {
        char text[160];
        snprintf(text, sizeof text, "waited %.0f s for %zu CPUs of ", Now() - start, me.need);
        *error = text + XeloCpuListText(me.cpus) + " and did not get them (" + std::to_string(freeNow) +
                 " of them free at the last look; requests waiting ahead of it: " + std::to_string(aheadNow) +
                 "): other machines of the computer hold them";
    }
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
