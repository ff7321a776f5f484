// The subsystem's real-time shared memory "RT_<model>_<pid>": its links to
// the model's other subsystems, the lists of the per-step exchange, the step
// counter, and the words it shares with the watchdog program, which RT_Init
// starts and RT_Stop stops.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "CommRt.h"
#include "XeloNodeMap.h"
#include "plat/sem.h"

enum { XELO_RT_MEMORY_SIZE = 7528 };

// A word that another process (the watchdog) or another thread reads or
// writes: assignments are release stores, reads acquire loads. Trivially
// copyable, so the record stays a plain layout.
template <class T>
struct RtShared {
    T value;
    RtShared& operator=(T v) {
        std::atomic_ref<T>(value).store(v, std::memory_order_release);
        return *this;
    }
    operator T() const { return std::atomic_ref<T>(const_cast<T&>(value)).load(std::memory_order_acquire); }
};
static_assert(sizeof(RtShared<uint32_t>) == 4 && alignof(RtShared<uint32_t>) == 4, "shared word");

// A list of logical nodes: the count, then the nodes (UpdateStatusGlobal's form).
enum { XELO_RT_LIST_NODES = 22 };

// One link to a peer in one direction, 60 bytes.
struct RtNode {
    uint32_t inUse;              // 1 once a link is registered
    uint32_t sentBeforeAnyRecv;  // this send link was registered before any receive link
    uint32_t sendOrder;          // the send-link count after this registration
    uint32_t statusSend;         // the link carries the status word to the peer
    uint32_t statusRecv;         // the link carries the peer's status word
    RtConn rtConn;
};
static_assert(sizeof(RtNode) == 60 && offsetof(RtNode, rtConn) == 20, "RtNode is 60 bytes");

struct RtShMem {
    RtNode nodeRecv[XELO_MAX_NODES];              // 0: one per source logical node
    RtNode nodeSend[XELO_MAX_NODES];              // 1380: one per destination logical node
    RtShared<uint32_t> exchangePending;           // 2760: this step's exchange is still to be done
    int32_t deferredSends[XELO_MAX_NODES];        // 2764: nodes whose send waits for XeloMultiSend
    uint32_t nbDeferredSends;                     // 2856
    uint32_t ioRealTime;                          // 2860: the pre-run set-up ORs IORealTime in
    uint32_t statusSize;                          // 2864: 24, written at creation
    RtF64 currentStep;                            // 2868: step in force, seconds
    RtF64 stepCounter;                            // 2876: behind XeloActualStep
    uint32_t recvXferLists;                       // 2884: handle of the XferLists of all receive links
    uint32_t statusXferLists;                     // 2888: handle of the XferLists of the status receive links
    int32_t dataSendList[1 + XELO_RT_LIST_NODES];    // 2892: registered by XeloSendRtInit
    int32_t statusSendList[1 + XELO_RT_LIST_NODES];  // 2984: nodes with an explicit status send
    int32_t slaveList[1 + XELO_RT_LIST_NODES];       // 3076: the model's nodes after the master
    int32_t masterList[2];                           // 3168: 1, the master's node
    int32_t statusPeerList[1 + XELO_RT_LIST_NODES];  // 3176: every node status is exchanged with
    int32_t forwardList[1 + XELO_RT_LIST_NODES];     // 3268: send slots that forward the master's status
    uint32_t nbSendLinks;                         // 3360: send links registered
    uint32_t nbRecvLinks;                         // 3364: receive links registered
    RtShared<uint32_t> stopWord;                  // 3368: 1 once the step loop has ended
    RtShared<uint32_t> heartbeat;                 // 3372: 1 on every loop pass; the watchdog clears it
    RtShared<uint32_t> watchdogOn;                // 3376
    RtShared<int32_t> watchdogPid;                // 3380: written by the watchdog
    VeSem watchdogSem;                            // 3384: the watchdog's start semaphore
    uint32_t ioSync;                              // 3392: the pre-run set-up ORs IOSync in
    RtShared<uint32_t> externalSync;              // 3396: a synchronisation block outside this subsystem
    uint32_t rateFactor;                          // 3400
    uint8_t unused3404[3094];
    uint16_t defaultCommType;                     // 6498: transport kind from COMM_RT
    RtShared<uint8_t> ready;                      // 6500: readiness byte, only read here
    uint8_t unused6501;
    char workingDirectory[1024];                  // 6502
    uint8_t unused7526[2];
};
static_assert(sizeof(RtShMem) == XELO_RT_MEMORY_SIZE && alignof(RtShMem) == 4, "RtShMem is 7528 bytes");
static_assert(offsetof(RtShMem, nodeRecv) == 0 && offsetof(RtShMem, nodeSend) == 1380 &&
                  offsetof(RtShMem, exchangePending) == 2760 && offsetof(RtShMem, deferredSends) == 2764 &&
                  offsetof(RtShMem, nbDeferredSends) == 2856 && offsetof(RtShMem, ioRealTime) == 2860 &&
                  offsetof(RtShMem, statusSize) == 2864 && offsetof(RtShMem, currentStep) == 2868 &&
                  offsetof(RtShMem, stepCounter) == 2876 && offsetof(RtShMem, recvXferLists) == 2884 &&
                  offsetof(RtShMem, statusXferLists) == 2888 && offsetof(RtShMem, dataSendList) == 2892 &&
                  offsetof(RtShMem, statusSendList) == 2984 && offsetof(RtShMem, slaveList) == 3076 &&
                  offsetof(RtShMem, masterList) == 3168 && offsetof(RtShMem, statusPeerList) == 3176 &&
                  offsetof(RtShMem, forwardList) == 3268 && offsetof(RtShMem, nbSendLinks) == 3360 &&
                  offsetof(RtShMem, nbRecvLinks) == 3364 && offsetof(RtShMem, stopWord) == 3368 &&
                  offsetof(RtShMem, heartbeat) == 3372 && offsetof(RtShMem, watchdogOn) == 3376 &&
                  offsetof(RtShMem, watchdogPid) == 3380 && offsetof(RtShMem, watchdogSem) == 3384 &&
                  offsetof(RtShMem, ioSync) == 3392 && offsetof(RtShMem, externalSync) == 3396 &&
                  offsetof(RtShMem, rateFactor) == 3400 && offsetof(RtShMem, unused3404) == 3404 &&
                  offsetof(RtShMem, defaultCommType) == 6498 && offsetof(RtShMem, ready) == 6500 &&
                  offsetof(RtShMem, workingDirectory) == 6502,
              "RtShMem offsets");

extern RtShMem* memRT;
// The model's logical nodes, the master first (read by RT_Init).
extern LogicalNodeList LogicalNodes;

// Creates the memory of that name (at most 1023 characters) and starts the
// watchdog unless WATCHDOG is "OFF". 0; 1 when the memory cannot be created
// (error status 1), 25 when the start semaphore cannot be made (error status
// 25, no watchdog started; the memory exists).
int RT_Init(const char* name, RtShMem** mem, int* handle);
// Sends SIGINT to the watchdog this process started (while it is still an
// unreaped child), unmaps the memory, removes its name and closes the
// descriptor; *mem becomes null and *handle -1. Nothing for a null memory.
void RT_Stop(RtShMem** mem, int* handle);

// The watchdog's process id as spawned, once the watchdog has written the
// same id into the memory; 0 otherwise (none started, not yet written, a
// different id written, or after RT_Stop). Async-signal-safe.
pid_t XeloWatchdogPid(void);
// Sets the watchdog's priority (round-robin) for the process XeloWatchdogPid
// names, while it is still this process's child. 0, or -1 with errno (ESRCH
// when there is no such watchdog, EPERM when refused).
int XeloWatchdogSetPriority(int priority);
// Posts the watchdog's start semaphore. 0, or -1 when the memory does not
// exist or the watchdog is off.
int XeloWatchdogPostStart(void);
// Builds the watchdog's path from QNXNTO_XELORT_ROOT (default "/usr/xelort/"):
// "<root>/common/bin/watchdog", or "watchdog" for an empty root. 0, or -1
// when it does not fit in size bytes (path then empty).
int XeloWatchdogPath(char* path, size_t size);
// The watchdog delay from WATCHDOG: 5000 ms when unset or "ON"; 0 for "OFF"
// (no watchdog); else its decimal value, and 5000 after the warning "Invalid
// WATCH_DOG delay. Setting to default value: 5000 ms." when that is not a
// positive number.
int32_t XeloWatchdogDelay(void);

// Removes the system-control and real-time memories ("VE_TR_SYS_<model>_<pid>",
// "RT_<model>_<pid>") that earlier target programs of this machine left: those
// whose process no longer runs and whose creator's lock is free. A memory
// whose pid runs is kept even with its lock free (its creator may be between
// creating it and locking it; a process that reused the pid only delays the
// removal until it ends). Each removal is announced in the log. The number
// removed.
int XeloReclaimStaleMemories(void);

#include "XeloController.h"  // SendPidPorts, for the start-up that still finds it here
