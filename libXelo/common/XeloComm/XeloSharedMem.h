// The machine's subsystem registry "XELORT": one shared memory per machine in
// which every target program holds an entry (process id, ports, names, state),
// shared with the node's loading process, guarded by a semaphore inside it,
// created by the first subsystem that finds none and removed by the last to leave.
#pragma once
#include <cstddef>
#include <cstdint>

#include "plat/sem.h"

#define XELO_RT_SHMEM_NAME "XELORT"           // object "/XELORT"
enum : uint32_t { XELO_RT_VERSION = 2 };      // layout version this build writes and accepts
enum : int32_t { XELO_RT_MAX_ENTRIES = 20 };  // entries of a registry
enum : int32_t { XELO_RT_LOCK_TIMEOUT_MS = 5000 };
enum : size_t { XELO_RT_TEXT_WIDTH = 1024, XELO_RT_SUBSYS_NAME_WIDTH = 1030 };

// One subsystem's entry. Each field has one writer (see the comments); the
// in-use byte, the count and the claim change only under the registry lock.
// Fields read by another thread or process are accessed with std::atomic_ref.
struct SubsystemEntry {
    uint8_t inUse;                                   // 1 while a subsystem holds it (claim, leave)
    uint8_t unused1[3];
    int32_t pid;                                     // the target program (claim)
    int32_t companionPid;                            // companion process (node's loading process)
    int32_t loaderWord;                              // reported to the controller (node's loading process)
    uint16_t sendPort;                               // host link send side's TCP port
    uint16_t recvPort;                               // host link receive side's TCP port (start-up)
    uint16_t udpPort;                                // inter-node UDP receive port (CommRtInit)
    uint8_t unused2[2];
    int32_t simulationMode;                          // as given on the command line (start-up)
    int32_t logicalNode;                             // (start-up)
    int32_t modelState;                              // model state for the host (status protocol)
    uint16_t instanceId;                             // 0 in auto-run (start-up)
    char originalModelName[XELO_RT_TEXT_WIDTH];      // OriginalModelName (claim)
    char originalModelPath[XELO_RT_TEXT_WIDTH];      // OriginalModelPath, ends with a backslash (claim)
    char lastLoaderMachineName[XELO_RT_TEXT_WIDTH];  // LastLoaderMachineName or "AUTORUN MODE" (claim)
    char subsystemName[XELO_RT_SUBSYS_NAME_WIDTH];   // FindSubSysName (start-up)
    uint8_t loopStarted;                             // 1 once the step loop begins (step loop)
    uint8_t companionFlag;                           // companionPid is to be watched (node's loading process)
    uint8_t unused3[54];
};
static_assert(sizeof(SubsystemEntry) == 4196, "registry entry is 4196 bytes");
static_assert(offsetof(SubsystemEntry, inUse) == 0);
static_assert(offsetof(SubsystemEntry, pid) == 4);
static_assert(offsetof(SubsystemEntry, companionPid) == 8);
static_assert(offsetof(SubsystemEntry, loaderWord) == 12);
static_assert(offsetof(SubsystemEntry, sendPort) == 16);
static_assert(offsetof(SubsystemEntry, recvPort) == 18);
static_assert(offsetof(SubsystemEntry, udpPort) == 20);
static_assert(offsetof(SubsystemEntry, simulationMode) == 24);
static_assert(offsetof(SubsystemEntry, logicalNode) == 28);
static_assert(offsetof(SubsystemEntry, modelState) == 32);
static_assert(offsetof(SubsystemEntry, instanceId) == 36);
static_assert(offsetof(SubsystemEntry, originalModelName) == 38);
static_assert(offsetof(SubsystemEntry, originalModelPath) == 1062);
static_assert(offsetof(SubsystemEntry, lastLoaderMachineName) == 2086);
static_assert(offsetof(SubsystemEntry, subsystemName) == 3110);
static_assert(offsetof(SubsystemEntry, loopStarted) == 4140);
static_assert(offsetof(SubsystemEntry, companionFlag) == 4141);
static_assert(offsetof(SubsystemEntry, unused3) == 4142);
static_assert(alignof(SubsystemEntry) == 4, "entries follow one another without padding");

// The registry object. A new one is all zero until its creator has written
// the lock, the count and, last, the version.
struct XeloRtRegistry {
    uint32_t version;  // XELO_RT_VERSION; 0 while the creator is still building it
    int32_t count;     // subsystems attached
    VeSem lock;        // 1 free, 0 held
    SubsystemEntry entries[XELO_RT_MAX_ENTRIES];
};
static_assert(sizeof(XeloRtRegistry) == 83936, "registry is 16 + 20 x 4196 bytes");
static_assert(offsetof(XeloRtRegistry, version) == 0);
static_assert(offsetof(XeloRtRegistry, count) == 4);
static_assert(offsetof(XeloRtRegistry, lock) == 8 && sizeof(VeSem) == 8, "the lock fills bytes 8 to 15");
static_assert(offsetof(XeloRtRegistry, entries) == 16);
enum : size_t { XELO_RT_SHMEM_SIZE = sizeof(XeloRtRegistry) };

// Stores the registry's size in bytes (83936) and its number of entries (20). Never fails.
void GetXeloRtShMemSize(int32_t* size, int32_t* count);

// Claims an entry of this process (creating the registry when there is none)
// and stores the registry's address, the entry's address, the descriptor and
// the lock's address. 0 claimed; 1 claimed but OriginalModelName or
// OriginalModelPath is unset; -1 the registry could neither be opened nor
// created; 2 the lock could not be obtained (some registered process lives);
// 3 the registry is full; 4 the registry has another layout version.
int InitXeloSharedMem(XeloRtRegistry** registry, SubsystemEntry** entry, int* handle, VeSem** lock);

// Frees the entry of pid (or, failing that, of companionPid; 0 and -1 match
// nothing; unusedPid is not used) and removes the registry when it was the
// last. The mapping that InitXeloSharedMem made is released: the addresses it
// stored are no longer valid afterwards. 0; 1 no registry; 2 lock not obtained
// (the registry and the entry are left as they are).
int CloseXeloSharedMem(int pid, int unusedPid, int companionPid);

// Called after a lock time-out: removes the registry when no registered
// process (or watched companion) runs any more. 0 found abandoned and removed;
// -2 some registered process is alive (a lock taken on trial is given back);
// 1 no registry.
int CheckXeloSharedMem(void);

// Opens the registry without creating it, copies "XELORT" into name (7 bytes
// or more) and finds the entry of pid; on success stores the entry's address,
// the registry's address and the descriptor (the caller unmaps
// XELO_RT_SHMEM_SIZE bytes and closes it). 0 found; 1 no entry of that pid;
// 4 another layout version; -1 no registry. On failure nothing stays open.
int findSubsysXeloRT(int pid, SubsystemEntry** entry, char* name, XeloRtRegistry** registry, int* handle);

// The process id in the registry of this machine of the subsystem of logical
// node node and that instance id (an entry in use); 0 when there is no
// registry or no such entry. Reads without the lock.
int XeloRtPidOfLogicalNode(int node, uint16_t instanceId);

// 1 when an entry in use of the registry of this machine holds logical node
// node (of any instance), 0 when none does, -1 when there is no registry of
// this layout to read. Reads without the lock.
int XeloRtLogicalNodeListed(int node);
