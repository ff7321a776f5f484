// The board system layer above the Lumeric driver: boards found on PCI, the
// board records, the process-wide enumeration of at most 16 boards and, with
// VELUMERIC_SHARE_MEM, the machine-wide "velumeric" memory through which the
// first process tells the others that the boards are enumerated.
// Hazards: the wait for the enumeration-done byte is bounded (a creator that
// died before setting it must not hold the others for ever).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "XeloCommUtil.h"
#include "XeloPrint.h"
#include "plat/clock.h"
#include "plat/kernel.h"
#include "velumeric.h"
#include "velumeric_internal.h"

#define TAG_FILE "vesystemlib"

vesystemEnumStruct vesystemEnum = {};
uint8_t* vesystemShared = nullptr;

namespace {
name_attach_t* gName = nullptr;
int gSharedFd = -1;
constexpr uint64_t kDoneWaitNs = 10000000000ull;  // 10 s for the creator to enumerate
}  // namespace

VePciDevice* vesystem_searchBoard(uint16_t vendor, uint16_t device, uint8_t index, int noHardware) {
    VePciDevice* d = static_cast<VePciDevice*>(calloc(1, sizeof(VePciDevice)));
    if (!d) return nullptr;
    VeInitIOAccess();
    VeInitPciFunc();
    if (noHardware) {
        d->vendorId = vendor;
        d->deviceId = device;
        d->irq = 1;
        XELO_INFO(3, "board found");
        return d;
    }
    if (!VeVerifyPciBus()) {
        free(d);
        return nullptr;
    }
    d->vendorId = vendor;
    d->deviceId = device;
    d->index = index;
    d->barNum = 0;
    if (VePciFindDevice(d) == 1) {
        XELO_INFO(3, "Board found (0x%04x 0x%04x %d)", vendor, device, index);
        return d;
    }
    XELO_INFO(3, "Board not found");
    free(d);
    return nullptr;
}

bdStruct* vesystem_createBoardStruct(VePciDevice* dev, bdMode* mode) {
    XELO_INFO(3, "vesystem_createBoardStruct");
    bdStruct* b = static_cast<bdStruct*>(calloc(1, sizeof(bdStruct)));
    if (!b || !dev) return b;
    b->mode = mode;
    b->vendorId = dev->vendorId;
    b->deviceId = dev->deviceId;
    b->pciIndex = dev->index;
    b->irq = dev->irq;
    b->barBase = dev->barBase;
    b->syncNode = -1;
    return b;
}

bdStruct* vesystem_createDummyBoardStruct(bdMode* mode) {
    XELO_INFO(3, "vesystem_createDummyBoardStruct");
    bdStruct* b = static_cast<bdStruct*>(calloc(1, sizeof(bdStruct)));
    if (b) {
        b->mode = mode;
        b->syncNode = -1;
    }
    return b;
}

BdFcnPtrs* vesystem_getBdFcnPtrs(bdStruct* b) { return b ? &b->bdFcnPtrs : nullptr; }

void VesystemReleaseShared(void) {
    if (!vesystemShared) return;
    int32_t inUse = 0;
    memcpy(&inUse, vesystemShared + VESYSTEM_SHARED_MODULES, 4);
    if (inUse != 0) return;
    if (gName) {  // the creator removes the name before closing what holds its lock
        shm_unlink("/velumeric");
        name_detach(gName, 0);
        gName = nullptr;
    }
    munmap(vesystemShared, VESYSTEM_SHARED_SIZE);
    vesystemShared = nullptr;
    if (gSharedFd >= 0) close(gSharedFd);
    gSharedFd = -1;
}

// Allocates the board array when missing. 1, or -1 when out of memory.
int VesystemAllocBoards(void) {
    if (!vesystemEnum.boards) {
        vesystemEnum.boards = static_cast<bdStruct*>(calloc(VELUMERIC_MAX_BOARDS, sizeof(bdStruct)));
        if (!vesystemEnum.boards) return -1;
    }
    return 1;
}

int VesystemEnumerate(int forAttach) {
    if (!getenv("VELUMERIC_SHARE_MEM")) return vesystemEnum.enumerated ? 1 : velumeric_getBoards(&vesystemEnum);
    if (vesystemShared) return 1;
    gName = name_attach(nullptr, "Xelo/velumeric", 0);
    if (gName) {
        void* m = XeloShMemInit("velumeric", VESYSTEM_SHARED_SIZE, &gSharedFd, 1);
        if (m == XELO_SHMEM_FAILED) {
            if (forAttach) XELO_INFO(4, "share memory error");
            name_detach(gName, 0);
            gName = nullptr;
            return -1;
        }
        vesystemShared = static_cast<uint8_t*>(m);
        if (forAttach) XELO_INFO(4, "Looking for Single-Port VELUMERIC boards");
        int result = velumeric_getBoards(&vesystemEnum);
        std::atomic_ref<uint8_t>(vesystemShared[VESYSTEM_SHARED_DONE]).store(1, std::memory_order_release);
        return result;
    }
    XELO_INFO(4, "share memory deja initialise par un autre");
    void* m = XeloShMemInit("velumeric", VESYSTEM_SHARED_SIZE, &gSharedFd, 0);
    if (m == XELO_SHMEM_FAILED) {
        if (forAttach) {
            XELO_INFO(3, "name_detach");
            XELO_INFO(4, "share memory error");
        }
        return -1;
    }
    vesystemShared = static_cast<uint8_t*>(m);
    uint64_t end = PlatNowNs() + kDoneWaitNs;
    while (!std::atomic_ref<uint8_t>(vesystemShared[VESYSTEM_SHARED_DONE]).load(std::memory_order_acquire)) {
        if (PlatNowNs() > end) {
            XELO_ERR("The boards of the machine were not enumerated in time");
            // let the next call wait again rather than take the boards as enumerated
            munmap(vesystemShared, VESYSTEM_SHARED_SIZE);
            vesystemShared = nullptr;
            close(gSharedFd);
            gSharedFd = -1;
            return -1;
        }
        if (forAttach) {
            XELO_INFO(3, "attend la creation de la share mem");
            PlatSleepMs(1);
        } else {
            PlatSleepMs(100);
        }
    }
    return 1;
}

int vesystem_getBoards(int type, int* count, bdStruct** boards) {
    if (VesystemAllocBoards() != 1) return -1;
    if (type != VELUMERIC_BOARD_TYPE) {
        XELO_INFO(4, "Unsupported board type (%d)", type);
        return -1;
    }
    int result = VesystemEnumerate(0);
    if (count) *count = 0;
    for (int i = 0; i < VELUMERIC_MAX_BOARDS; i++)
        if (vesystemEnum.boards[i].nbConnectedPorts != 0) {
            if (count) (*count)++;
            if (boards) boards[i] = &vesystemEnum.boards[i];
        }
    return result;
}
