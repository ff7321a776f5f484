// The real-time kernel's calls that the executive and the drivers make:
// interrupts on virtual IRQ lines, the clock period and its IRQ 0 tick,
// kernel time-outs, channels and pulses, thread control (I/O privilege, run
// masks) and name registration. The calls keep the kernel's names, arguments
// and results so that the code above them is the real code; the types and
// constants carry an NTO_ / nto_ prefix where a Linux name would clash.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

// ---- Events ---------------------------------------------------------------
enum : int32_t {
    NTO_SIGEV_NONE = 0,
    NTO_SIGEV_PULSE = 4,
    NTO_SIGEV_UNBLOCK = 5,
    NTO_SIGEV_INTR = 6,
};

// The kernel's event record: what an interrupt handler returns, what a pulse
// event or a time-out carries.
struct nto_sigevent {
    int32_t sigev_notify;    // NTO_SIGEV_*
    int32_t sigev_coid;      // pulse: connection id
    int32_t sigev_value;     // pulse: value
    int16_t sigev_code;      // pulse: code
    int16_t sigev_priority;  // pulse: priority
};
static_assert(sizeof(nto_sigevent) == 16, "event record size");

static inline void NTO_SIGEV_INTR_INIT(nto_sigevent* ev) {
    *ev = nto_sigevent{NTO_SIGEV_INTR, 0, 0, 0, 0};
}
static inline void NTO_SIGEV_UNBLOCK_INIT(nto_sigevent* ev) {
    *ev = nto_sigevent{NTO_SIGEV_UNBLOCK, 0, 0, 0, 0};
}
static inline void NTO_SIGEV_PULSE_INIT(nto_sigevent* ev, int coid, int priority, int code, int value) {
    *ev = nto_sigevent{NTO_SIGEV_PULSE, coid, value, int16_t(code), int16_t(priority)};
}

// ---- Interrupts -----------------------------------------------------------
// Lines 0 to 15 sit behind the two 8259s (ports 0x20/0x21, 0xA0/0xA1), whose
// mask bytes gate delivery; lines 16 to NTO_IRQ_LINES-1 are ungated.
enum { NTO_IRQ_LINES = 64 };
enum : unsigned { NTO_INTR_FLAGS_END = 0x01, NTO_INTR_FLAGS_PROCESS = 0x04, NTO_INTR_FLAGS_TRK_MSK = 0x08 };

// An interrupt handler: runs in the interrupt dispatcher (never in the
// attaching thread); returns the event to deliver, or null for none. It may
// call InterruptMask/InterruptUnmask and read the clock; nothing that blocks.
typedef const nto_sigevent* (*nto_isr_t)(void* area, int id);

// Attaches handler to line intr. The interrupt event it returns wakes only
// the calling thread. The id (>= 0), or -1 with errno (EPERM without I/O
// privilege, EINVAL for a bad line, EAGAIN when the table is full).
int InterruptAttach(int intr, nto_isr_t handler, const void* area, int size, unsigned flags);
// Attaches an event: each interrupt masks the line and delivers *event to the
// calling thread, which unmasks the line when it has served the device.
int InterruptAttachEvent(int intr, const nto_sigevent* event, unsigned flags);
// Detaches; after it returns the handler no longer runs. 0, or -1/EINVAL.
int InterruptDetach(int id);
// Masks / unmasks the line (counted: each mask needs an unmask). The new mask
// count, or -1/EINVAL.
int InterruptMask(int intr, int id);
int InterruptUnmask(int intr, int id);
// Waits for an interrupt event delivered to the calling thread. 0, or -1 with
// errno ETIMEDOUT (kernel time-out) or EINTR (a signal). Events that came
// while the thread was not waiting are kept as one.
int InterruptWait(int flags, const uint64_t* timeout);
// The word the calling thread sleeps on in InterruptWait: a test that
// watches a thread (the futex address in /proc/<pid>/task/<tid>/syscall)
// can tell that wait from any other.
const void* PlatThreadIntrWaitWord(void);

// ---- Clock ----------------------------------------------------------------
struct nto_clockperiod {
    uint32_t nsec;
    int32_t fract;
};
// Reads (oldp) and sets (newp, when not null) the period of the system tick
// that drives IRQ 0. 1 ms at start. 0, or -1/EINVAL (period below 10 us).
int ClockPeriod(clockid_t id, const nto_clockperiod* newp, nto_clockperiod* oldp, int reserved);

// ---- Kernel time-outs -------------------------------------------------------
// The states a time-out applies to: the next blocking call of the calling
// thread in one of these states ends with ETIMEDOUT once *ntime nanoseconds
// have passed (at once when *ntime is 0). One-shot: consumed by that call.
enum : int { NTO_TIMEOUT_RECEIVE = 1 << 0, NTO_TIMEOUT_SEND = 1 << 1, NTO_TIMEOUT_INTR = 1 << 2 };
// 0, or -1/EAGAIN when the time-out cannot be created (then none is armed).
int TimerTimeout(clockid_t id, int flags, const nto_sigevent* notify, const uint64_t* ntime, uint64_t* otime);
// Fault injection: the next n time-outs armed with TimerTimeout (by any
// thread) cannot be created, as when the kernel has no timer left.
void PlatTimerFailNext(int n);

// ---- Channels and pulses ------------------------------------------------------
enum : unsigned { NTO_CHF_FIXED_PRIORITY = 0x0001 };
enum : int { NTO_SIDE_CHANNEL = 0x40000000 };
enum : uint16_t { NTO_PULSE_TYPE = 0 };

// A received pulse.
struct nto_pulse {
    uint16_t type;
    uint16_t subtype;
    int8_t code;
    uint8_t zero[3];
    int32_t value;
    int32_t scoid;
};
static_assert(sizeof(nto_pulse) == 16, "pulse record size");

// A channel id (> 0), or -1/EAGAIN when the table is full.
int ChannelCreate(unsigned flags);
int ChannelDestroy(int chid);
// A connection to a channel of this process (nd 0, pid 0 or ours). The id, or -1.
int ConnectAttach(uint32_t nd, pid_t pid, int chid, unsigned index, int flags);
int ConnectDetach(int coid);
// Queues a pulse on the connection's channel. 0, or -1 (EBADF, EAGAIN when full).
int MsgSendPulse(int coid, int priority, int code, int value);
// Receives one pulse into pulse (bytes >= sizeof(nto_pulse) are filled).
// 0, or -1 with errno ETIMEDOUT, EINTR, EBADF.
int MsgReceivePulse(int chid, void* pulse, int bytes, void* info);

// ---- Thread control ---------------------------------------------------------
enum : int { NTO_TCTL_RUNMASK = 4, NTO_TCTL_IO = 14 };
// NTO_TCTL_IO: gives the calling thread I/O privilege (ports and interrupts).
// NTO_TCTL_RUNMASK: data is the processor mask for the thread: bit n is the
// machine's CPU n, the n-th (from 0) of the CPUs the process was started on;
// a mask that names none of them is refused with EINVAL.
// 0, or -1 with errno.
int ThreadCtl(int cmd, void* data);
// The computer's own number of the machine's CPU n (the n-th CPU the process
// was started on), or -1 when the machine has no CPU n.
int PlatCpuOfNumber(int n);
// Non-zero when the calling thread has I/O privilege.
int PlatThreadHasIo(void);
// Fault injection: the next n ThreadCtl(NTO_TCTL_IO) calls of any thread are
// refused (-1/EPERM) as an unprivileged process's would be.
void PlatIoFailNext(int n);

// ---- Names on the machine -----------------------------------------------------
// An exclusive name on this machine (its network namespace); released when the
// holder detaches or dies.
struct name_attach_t {
    int chid;  // unused here: 0
    int fd;    // the descriptor that holds the name
    char path[108];
};
// Claims path; null with errno EEXIST when another holder has it.
name_attach_t* name_attach(void* dpp, const char* path, unsigned flags);
// Releases the name. 0, or -1/EINVAL.
int name_detach(name_attach_t* attach, unsigned flags);
