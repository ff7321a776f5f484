// Fuzz target: the machine's subsystem registry "XELORT" as other programs
// of the machine (target programs, the node's loader, one that crashed
// while it held the lock) may have left it. Each run writes the registry's
// object from the input, then this program claims an entry in it as its
// start does, looks up logical nodes as the shared-memory transport does,
// judges it as after a lock time-out, and leaves it as its close does; the
// object is removed after the run. The claim must give an entry of this
// process in use, or one of the claim's errors; every wait on a held lock
// is ended by a signal, as a wait that a signal interrupts is, and every
// look at the clock moves it on by 100 ms, so that the polls for a registry
// still under construction end after a few looks.
//
// Input: a flags byte (bit 0 keeps the input's version word, else the
// registry is of this layout; bit 1 keeps the input's lock word, else the
// lock is free; bit 2 cuts the object to the length of the next byte x 512;
// bit 3: no registry at all), that length byte, a byte of the logical node
// and an instance id (16 bits) to look up, then the registry's header
// (version, count, lock:
// 16 bytes) and per entry, in order, its first 40 bytes (in use, process
// ids, ports, mode, logical node, model state, instance id) and its
// companion flag. What the input leaves out is zero.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "XeloGlobals.h"
#include "XeloSharedMem.h"
#include "simstruc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_input.h"
#include "xelo_fuzz_nomodel.h"

namespace {

using namespace xelofuzz;

enum : uint8_t { KEEP_VERSION = 1, KEEP_LOCK = 2, CUT = 4, ABSENT = 8 };
constexpr size_t kEntryHead = 40;

// Writes the registry object as the input gives it. False when none is made.
bool WriteRegistry(InputReader& in, uint8_t flags, size_t length) {
    static XeloRtRegistry image;
    memset(&image, 0, sizeof image);
    uint8_t* header = reinterpret_cast<uint8_t*>(&image);
    for (size_t i = 0; i < 16; i++) header[i] = in.Byte();
    for (SubsystemEntry& e : image.entries) {
        uint8_t* p = reinterpret_cast<uint8_t*>(&e);
        for (size_t i = 0; i < kEntryHead; i++) p[i] = in.Byte();
        e.companionFlag = in.Byte();
    }
    if (!(flags & KEEP_VERSION)) image.version = XELO_RT_VERSION;
    if (!(flags & KEEP_LOCK)) image.lock = VeSem{1, 0};
    if (flags & ABSENT) return false;
    const int fd = shm_open("/" XELO_RT_SHMEM_NAME, O_CREAT | O_EXCL | O_RDWR, 0666);
    if (fd < 0) Fail("the registry object could not be made");
    if (ftruncate(fd, off_t(length)) != 0 || pwrite(fd, &image, length, 0) != ssize_t(length)) Fail("registry write");
    close(fd);
    return true;
}

void Run(const uint8_t* data, size_t size) {
    InputReader in{data, size, 0};
    const uint8_t flags = in.Byte();
    const uint8_t cut = in.Byte();
    const int node = in.Byte();
    const uint16_t instance = uint16_t(in.Field(2));
    size_t length = sizeof(XeloRtRegistry);
    if (flags & CUT) length = size_t(cut) * 512 < length ? size_t(cut) * 512 : length;
    WriteRegistry(in, flags, length);

    WakeEvery(50000);  // the lock's waits end early
    XeloRtRegistry* r = nullptr;
    SubsystemEntry* e = nullptr;
    int handle = -1;
    VeSem* lock = nullptr;
    const int claimed = InitXeloSharedMem(&r, &e, &handle, &lock);
    if (claimed == 0 || claimed == 1) {
        if (!r || !e || e < r->entries || e >= r->entries + XELO_RT_MAX_ENTRIES || lock != &r->lock)
            Fail("a claim outside the registry");
        if (std::atomic_ref<uint8_t>(e->inUse).load() != 1 || e->pid != int32_t(getpid()))
            Fail("a claimed entry not in use by this process");
    } else if (claimed != -1 && claimed != 2 && claimed != 3 && claimed != 4) {
        Fail("a claim result it does not give");
    } else if (r || e || lock) {
        Fail("a refused claim that still gave an entry");
    }
    const int pid = XeloRtPidOfLogicalNode(node, instance);
    const int listed = XeloRtLogicalNodeListed(node);
    if (listed < -1 || listed > 1 || (pid != 0 && listed != 1)) Fail("a look-up that disagrees with itself");
    const int judged = CheckXeloSharedMem();
    if (judged != 0 && judged != -2 && judged != 1) Fail("a judgement it does not give");
    const int left = CloseXeloSharedMem(int(getpid()), 0, 0);
    if (left < 0 || left > 2) Fail("a leave result it does not give");
    StopWaking();
    shm_unlink("/" XELO_RT_SHMEM_NAME);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseLookClock(100000000);  // a wait for a registry under construction ends after some 50 looks
    EnterPrivateDir();
    StartEngine();
    global_print_level = 3;
    shm_unlink("/" XELO_RT_SHMEM_NAME);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    Run(data, size);
    Settle();
    return 0;
}
