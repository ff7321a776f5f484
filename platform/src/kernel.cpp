// Per-thread kernel state, kernel time-outs, channels and pulses, thread
// control and name registration.
//
// A kernel time-out (TimerTimeout) is kept in the calling thread's context
// and consumed by its next blocking call in a matching state, as the real
// kernel does. Pulses queue on their channel (256 at most) and a receiver
// sleeps on the channel's futex word, so a signal ends the wait with EINTR.
// I/O privilege is a flag of the calling thread; the run mask maps to
// sched_setaffinity on the processors the process started on (cpus.cpp). A
// name is an abstract-namespace Unix socket bound exclusively: the kernel
// releases it when the holder dies, and it is scoped to the machine's network
// namespace.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <new>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "internal.h"
#include "plat/clock.h"
#include "plat/kernel.h"
#include "thread_ctx.h"

// Gives each thread a context for interrupt waits and time-outs, passes pulses through channel and
// connection tables, and serves thread control and name registration. TimerTimeout arms the
// calling thread's context; PlatThreadCtxWaitIntr or MsgReceivePulse takes that time-out and
// sleeps in TimedFutexWait, checking its condition again after a wake-up. The waking side changes
// the futex word before it wakes, so a thread about to sleep sees the change. MsgSendPulse
// resolves the connection under gChanTableLock, then queues under the channel's own lock; where
// both locks are held, the table lock comes first.
struct PlatThreadCtx {
    uint32_t intr;  // futex word: 1 when an interrupt event is pending
    int timeout_flags;
    bool timeout_immediate;
    uint64_t timeout_deadline;  // monotonic ns
    PlatThreadCtx* next;
};

namespace {

std::mutex gCtxLock;
PlatThreadCtx* gCtxList = nullptr;  // every context made, kept reachable
// Only its own thread reads or sets this pointer, so PlatThreadCtxSelf needs gCtxLock just for the
// first call, which links the new context into the list.
thread_local PlatThreadCtx* tCtx = nullptr;

timespec ToTimespec(uint64_t ns) { return timespec{time_t(ns / 1000000000u), long(ns % 1000000000u)}; }

uint64_t MonoNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Waits on word while it equals expected, under the time-out taken for state.
// 0 when woken (recheck), ETIMEDOUT, EINTR.
int TimedFutexWait(uint32_t* word, uint32_t expected, bool have_timeout, bool immediate, uint64_t deadline) {
    // The callers test their condition before they wait, so an immediate time-out acts as a poll:
    // a pending event is still returned, and only an empty check ends here.
    if (have_timeout && immediate) return ETIMEDOUT;
    if (!have_timeout) return PlatFutexWait(word, expected, nullptr, CLOCK_MONOTONIC, false);
    // The deadline is absolute, so waiting again after a wake-up that brought nothing doesn't
    // extend the limit. The clock must be the one MonoNs reads.
    timespec abs = ToTimespec(deadline);
    return PlatFutexWait(word, expected, &abs, CLOCK_MONOTONIC, false);
}

// ---- channels ----
constexpr int kChannels = 256;
constexpr int kConnections = 1024;
constexpr int kQueue = 256;

// A ring of pulses: the count entries starting at head, modulo kQueue, are the queued ones, oldest
// first. lock guards q, head and changes to count while the channel is in use.
struct Channel {
    bool used;
    std::mutex lock;
    uint32_t count;  // futex word: pulses queued
    nto_pulse q[kQueue];
    int head;
};
Channel gChan[kChannels];
int gConn[kConnections];  // channel index + 1, 0 = free
// Guards gConn and changes to the used flags.
std::mutex gChanTableLock;

// Ids run from 1 to kChannels and map to slots 0 to 255, which leaves 0 free to mean no channel in
// gConn.
Channel* ChanOf(int chid) {
    if (chid < 1 || chid > kChannels) return nullptr;
    Channel* c = &gChan[chid - 1];
    return c->used ? c : nullptr;
}

}  // namespace

// Makes the context on the thread's first use. It is never freed, because other threads keep
// pointers to it, such as the owner of an interrupt attachment.
PlatThreadCtx* PlatThreadCtxSelf(void) {
    if (tCtx) return tCtx;
    std::lock_guard<std::mutex> g(gCtxLock);
    PlatThreadCtx* c = new (std::nothrow) PlatThreadCtx{};
    if (!c) abort();  // a thread without its kernel context cannot go on
    c->next = gCtxList;
    gCtxList = c;
    tCtx = c;
    return c;
}

const void* PlatThreadIntrWaitWord(void) { return &PlatThreadCtxSelf()->intr; }

// Stores 1 rather than counting, so two posts before the thread waits are consumed as one event.
// The store must precede the wake: a thread just entering the futex wait then finds 1 instead of
// the expected 0 and returns.
void PlatThreadCtxPostIntr(PlatThreadCtx* ctx) {
    if (!ctx) return;
    std::atomic_ref<uint32_t>(ctx->intr).store(1, std::memory_order_release);
    PlatFutexWake(&ctx->intr, 1, false);
}

bool PlatThreadCtxTakeTimeout(int state, uint64_t* deadline_ns, bool* immediate) {
    PlatThreadCtx* c = PlatThreadCtxSelf();
    // A time-out armed for other states stays armed, and the outputs are left untouched.
    if (!(c->timeout_flags & state)) return false;
    *deadline_ns = c->timeout_deadline;
    *immediate = c->timeout_immediate;
    c->timeout_flags = 0;
    return true;
}

int PlatThreadCtxWaitIntr(void) {
    PlatThreadCtx* c = PlatThreadCtxSelf();
    uint64_t deadline = 0;
    bool immediate = false;
    // Taken before the event is checked, so the time-out is used up even when an event is already
    // pending and the call returns at once.
    bool have = PlatThreadCtxTakeTimeout(NTO_TIMEOUT_INTR, &deadline, &immediate);
    std::atomic_ref<uint32_t> w(c->intr);
    for (;;) {
        if (w.exchange(0, std::memory_order_acq_rel)) return 0;
        int r = TimedFutexWait(&c->intr, 0, have, immediate, deadline);
        if (r == ETIMEDOUT) {
            // An event posted between the expiry and this point wins over the time-out.
            if (w.exchange(0, std::memory_order_acq_rel)) return 0;
            errno = ETIMEDOUT;
            return -1;
        }
        if (r == EINTR) {
            errno = EINTR;
            return -1;
        }
    }
}

namespace {
std::atomic<int> gTimerFailNext{0};
}  // namespace

void PlatTimerFailNext(int n) { gTimerFailNext.store(n > 0 ? n : 0); }

int TimerTimeout(clockid_t id, int flags, const nto_sigevent* notify, const uint64_t* ntime, uint64_t* otime) {
    (void)id;
    (void)notify;  // the unblock kind is the only one the callers use
    PlatThreadCtx* c = PlatThreadCtxSelf();
    if (otime) *otime = 0;
    // Disarming comes before the injected failure, so a cancelling call neither fails nor uses up
    // one of the armed failures.
    if (!ntime || flags == 0) {
        c->timeout_flags = 0;
        return 0;
    }
    // A failed exchange reloads n, so threads racing here use up exactly the armed number of
    // failures between them.
    for (int n = gTimerFailNext.load(); n > 0;) {
        if (gTimerFailNext.compare_exchange_weak(n, n - 1)) {
            c->timeout_flags = 0;  // no time-out armed: the next blocking call has no limit
            errno = EAGAIN;
            return -1;
        }
    }
    c->timeout_flags = flags;
    c->timeout_immediate = *ntime == 0;
    // The limit runs from the arming, not from the blocking call: with 5 ms armed and 3 ms spent
    // before the wait, about 2 ms remain.
    c->timeout_deadline = MonoNs() + *ntime;
    return 0;
}

int ChannelCreate(unsigned flags) {
    (void)flags;
    std::lock_guard<std::mutex> g(gChanTableLock);
    for (int i = 0; i < kChannels; i++) {
        if (gChan[i].used) continue;
        std::lock_guard<std::mutex> cg(gChan[i].lock);
        gChan[i].used = true;
        gChan[i].head = 0;
        std::atomic_ref<uint32_t>(gChan[i].count).store(0);
        return i + 1;
    }
    errno = EAGAIN;
    return -1;
}

int ChannelDestroy(int chid) {
    std::lock_guard<std::mutex> g(gChanTableLock);
    Channel* c = ChanOf(chid);
    if (!c) {
        errno = EINVAL;
        return -1;
    }
    // Connections to the channel are cleared with it, since the slot's id is handed out again and
    // an old coid would otherwise reach the new channel.
    c->used = false;
    for (int& conn : gConn)
        if (conn == chid) conn = 0;
    return 0;
}

int ConnectAttach(uint32_t nd, pid_t pid, int chid, unsigned index, int flags) {
    (void)index;
    (void)flags;
    // Only channels of this process can be reached: node 0, and pid 0 or the process's own.
    if (nd != 0 || (pid != 0 && pid != getpid())) {
        errno = ESRCH;
        return -1;
    }
    std::lock_guard<std::mutex> g(gChanTableLock);
    if (!ChanOf(chid)) {
        errno = ESRCH;
        return -1;
    }
    for (int i = 0; i < kConnections; i++) {
        if (gConn[i]) continue;
        gConn[i] = chid;
        return i + 1;
    }
    errno = EAGAIN;
    return -1;
}

int ConnectDetach(int coid) {
    std::lock_guard<std::mutex> g(gChanTableLock);
    if (coid < 1 || coid > kConnections || !gConn[coid - 1]) {
        errno = EINVAL;
        return -1;
    }
    gConn[coid - 1] = 0;
    return 0;
}

int MsgSendPulse(int coid, int priority, int code, int value) {
    (void)priority;
    Channel* c;
    {
        std::lock_guard<std::mutex> g(gChanTableLock);
        if (coid < 1 || coid > kConnections || !gConn[coid - 1]) {
            errno = EBADF;
            return -1;
        }
        c = ChanOf(gConn[coid - 1]);
    }
    if (!c) {
        errno = EBADF;
        return -1;
    }
    {
        std::lock_guard<std::mutex> cg(c->lock);
        std::atomic_ref<uint32_t> n(c->count);
        uint32_t k = n.load(std::memory_order_relaxed);
        // A full queue refuses the new pulse and keeps the 256 already waiting.
        if (k >= uint32_t(kQueue)) {
            errno = EAGAIN;
            return -1;
        }
        // The first free slot follows the queued ones and wraps: with head 254 and 3 queued, the
        // pulse goes to (254 + 3) % 256 = 1.
        nto_pulse& p = c->q[(c->head + int(k)) % kQueue];
        // The code is narrowed to 8 bits, so only -128 to 127 arrive unchanged; 200 would arrive
        // as -56.
        p = nto_pulse{NTO_PULSE_TYPE, 0, int8_t(code), {0, 0, 0}, value, 0};
        n.store(k + 1, std::memory_order_release);
    }
    // Woken after the lock is released, so the receiver doesn't run straight into a lock the
    // sender still holds.
    PlatFutexWake(&c->count, 1, false);
    return 0;
}

int MsgReceivePulse(int chid, void* pulse, int bytes, void* info) {
    (void)info;
    Channel* c = ChanOf(chid);
    if (!c) {
        errno = EBADF;
        return -1;
    }
    uint64_t deadline = 0;
    bool immediate = false;
    bool have = PlatThreadCtxTakeTimeout(NTO_TIMEOUT_RECEIVE, &deadline, &immediate);
    for (;;) {
        {
            std::lock_guard<std::mutex> cg(c->lock);
            std::atomic_ref<uint32_t> n(c->count);
            uint32_t k = n.load(std::memory_order_relaxed);
            if (k > 0) {
                nto_pulse p = c->q[c->head];
                c->head = (c->head + 1) % kQueue;
                n.store(k - 1, std::memory_order_release);
                // The pulse has already left the queue, so a null buffer discards it and a short
                // one receives only its first bytes.
                if (pulse && bytes > 0)
                    memcpy(pulse, &p, size_t(bytes) < sizeof p ? size_t(bytes) : sizeof p);
                return 0;
            }
        }
        int r = TimedFutexWait(&c->count, 0, have, immediate, deadline);
        if (r == ETIMEDOUT) {
            std::lock_guard<std::mutex> cg(c->lock);
            // A pulse queued just as the wait expired is still delivered: the loop goes back to
            // dequeue it. If another receiver takes it first, the next wait meets the expired
            // deadline again.
            if (std::atomic_ref<uint32_t>(c->count).load() > 0) continue;
            errno = ETIMEDOUT;
            return -1;
        }
        if (r == EINTR) {
            errno = EINTR;
            return -1;
        }
    }
}

namespace {
std::atomic<int> gIoFailNext{0};
}  // namespace

void PlatIoFailNext(int n) { gIoFailNext.store(n > 0 ? n : 0); }

int ThreadCtl(int cmd, void* data) {
    switch (cmd) {
        case NTO_TCTL_IO:
            // An injected refusal returns before PlatGrantIo, so the thread's privilege is not
            // touched.
            for (int n = gIoFailNext.load(); n > 0;) {
                if (gIoFailNext.compare_exchange_weak(n, n - 1)) {
                    errno = EPERM;
                    return -1;
                }
            }
            if (PlatGrantIo() != 0) {
                errno = EPERM;
                return -1;
            }
            return 0;
        case NTO_TCTL_RUNMASK: {
            cpu_set_t set;
            // The mask is passed in the pointer value itself; data is never dereferenced.
            const int e = PlatRunMaskCpus(reinterpret_cast<uintptr_t>(data), &set);
            if (e != 0) {
                errno = e;
                return -1;
            }
            if (sched_setaffinity(0, sizeof set, &set) != 0) return -1;
            return 0;
        }
        default:
            errno = EINVAL;
            return -1;
    }
}

name_attach_t* name_attach(void* dpp, const char* path, unsigned flags) {
    (void)dpp;
    (void)flags;
    // The limit keeps the socket name whole: a leading zero byte, the 10-character prefix and 90
    // characters make 101 of Linux's 108 bytes in sun_path.
    if (!path || !*path || strlen(path) > 90) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Writing from the second byte leaves the first one zero, which is what marks an abstract
    // name.
    int n = snprintf(sa.sun_path + 1, sizeof sa.sun_path - 1, "xelo-name:%s", path);
    // Every byte within the length belongs to an abstract name, so it must be exact: for the path
    // "a", n is 11 and the terminator isn't counted.
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(n));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        // errno is saved before close, which may overwrite it. A name already held is reported as
        // EEXIST.
        int e = errno == EADDRINUSE ? EEXIST : errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    name_attach_t* a = new (std::nothrow) name_attach_t{};
    if (!a) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    // The bound socket is the registration: the name stays taken while this descriptor is open,
    // and name_detach closes it and frees the structure.
    a->fd = fd;
    snprintf(a->path, sizeof a->path, "%s", path);
    return a;
}

int name_detach(name_attach_t* attach, unsigned flags) {
    (void)flags;
    if (!attach) {
        errno = EINVAL;
        return -1;
    }
    close(attach->fd);
    delete attach;
    return 0;
}
