// Device access for the device blocks and drivers: I/O privilege, the PCI
// server, device memory and port mapping, interrupt and pulse events, detached
// threads, interrupt blocks and the hexadecimal and terminal helpers. Nothing
// here locks: callers serialise, as they all run in start-up except the pulse
// sends and receives.
#include "XeloIOUtil.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>

#include "XeloPrint.h"
#include "plat/mem.h"
#include "plat/pci.h"
#include "plat/ports.h"

// Wraps kernel, PCI, terminal and thread calls in small helpers that report failure through their
// result. VePciFindDevice turns a vendor and device pair into a BAR address, which VeMapPciAddr
// maps and VeUnmapPciAddr releases from the same arguments. A pulse event carries its slot index:
// sending looks up the connection in VeNtoPulseData and receiving looks up the channel, so both
// ends meet through that table. Interrupt events use no slot and are polled with VeMsgCheckPulse.
int VeNtoPCIServerHandle = -1;
VeNtoPulseSlot VeNtoPulseData[VE_NTO_PULSE_SLOTS];
int32_t VeNtoPulseCount = 0;
alignas(8) char pulseBuf[50];

namespace {

constexpr uint32_t kPage = 4096;

// Maps pages pages from physical rounded down to a page; the in-page offset
// is added back to the address handed out.
int MapPhysical(void** out, uint32_t physical, int32_t pages) {
    // Tested before the multiplication below, since a negative count cast to size_t would ask for
    // a huge mapping.
    if (pages <= 0) {
        *out = MAP_FAILED;
        return 0;
    }
    // Mappings start on a page boundary. For physical 0xFEBF0010 the offset is 0x10, the mapping
    // starts at 0xFEBF0000 and the caller gets its address plus 0x10, so one page leaves 4080
    // usable bytes.
    uint32_t offset = physical % kPage;
    void* p = mmap_device_memory(nullptr, size_t(pages) * kPage, PROT_READ | PROT_WRITE | NTO_PROT_NOCACHE,
                                 NTO_MAP_PHYS | MAP_SHARED, uint64_t(physical - offset));
    if (p == MAP_FAILED) {
        *out = MAP_FAILED;
        return 0;
    }
    *out = static_cast<char*>(p) + offset;
    return 1;
}

// The pulse slot a media names, or null when it names none handed out.
VeNtoPulseSlot* SlotOf(const VeNtoMedia* media) {
    // The bound is the number of slots handed out, not the table size, so an index whose slot
    // holds no channel yet is refused.
    if (!media || media->sigev_value < 0 || media->sigev_value >= VeNtoPulseCount) return nullptr;
    return &VeNtoPulseData[media->sigev_value];
}

constexpr size_t kSmallStackSize = 64 * 1024;

}  // namespace

// ---- I/O and PCI ----------------------------------------------------------------------

int VeInitIOAccess(void) { return ThreadCtl(NTO_TCTL_IO, nullptr); }

int VeInitPciFunc(void) {
    int handle = pci_attach(0);
    if (handle == -1) {
        // errno is copied first because printing may change it before it is returned.
        int e = errno;
        XeloPrint("Error initializing PCI access (error %d %s)\n", e, strerror(e));
        return e;
    }
    VeNtoPCIServerHandle = handle;
    return 0;
}

int VeClosePciFunc(void) { return pci_detach(unsigned(VeNtoPCIServerHandle)); }

uintptr_t VeInitPortAccess(int32_t first, int32_t count) {
    if (first < 0 || count <= 0) return NTO_MAP_DEVICE_FAILED;
    return mmap_device_io(size_t(count), uint64_t(first));
}

int VeVerifyPciBus(void) {
    unsigned lastbus = 0, version = 0, hardware = 0;
    return pci_present(&lastbus, &version, &hardware) == NTO_PCI_SUCCESS ? 1 : 0;
}

int VePciFindDevice(VePciDevice* device) {
    if (!device || device->barNum > 5) return 0;
    unsigned bus = 0, devfunc = 0;
    if (pci_find_device(device->deviceId, device->vendorId, device->index, &bus, &devfunc) != NTO_PCI_SUCCESS)
        return 0;
    // Results stay in locals until both configuration reads succeed, which keeps the record
    // unchanged on failure.
    uint8_t irq = 0;
    if (pci_read_config_bus(bus, devfunc, 0x3C, 1, 1, &irq) != NTO_PCI_SUCCESS) return 0;
    uint32_t bar = 0;
    if (pci_read_config_bus(bus, devfunc, 0x10 + 4u * device->barNum, 1, 4, &bar) != NTO_PCI_SUCCESS) return 0;

    device->irq = irq;
    device->busNum = bus;
    device->devFuncNum = devfunc;
    // Bit 0 tells an I/O BAR from a memory BAR, and the low bits are flags rather than address.
    // For example 0xE401 gives ioBase and barBase 0xE400, while 0xFEBF0008 gives barBase
    // 0xFEBF0000 and leaves ioBase as it was.
    if (bar & 1) {
        device->ioBase = bar & ~3u;
        device->barBase = bar & ~1u;
    } else {
        device->memWord = 0;
        device->barBase = bar & ~0xFu;
    }
    return 1;
}

int VeMapPciAddr(void** out, uint32_t bar, int32_t pages) {
    // An I/O BAR holds a port number, which must not be mapped as a memory address. The low bits
    // of a memory BAR become page offset in MapPhysical, so it is passed with its flag bits
    // cleared, as in barBase.
    if (bar & 1) return 0;
    return MapPhysical(out, bar, pages);
}

int VeUnmapPciAddr(void* address, uint32_t bar, int32_t pages) {
    if (!address || pages <= 0) {
        errno = EINVAL;
        return -1;
    }
    // bar % kPage is the offset MapPhysical added; taking it off gives back the page-aligned start
    // of the mapping.
    return munmap_device_memory(static_cast<char*>(address) - bar % kPage, size_t(pages) * kPage);
}

int VeMapIsaAddr(void** out, uint32_t physical, int8_t pages) { return MapPhysical(out, physical, pages); }

// ---- Text and terminal ------------------------------------------------------------------

uint32_t ascii_to_hexa(const char* text) {
    if (!text) return 0;
    // A lower-case x is looked for first, even when an X stands before it. Both "0x2A0" and "2A0"
    // give 0x2A0, and parsing stops at the first character that is no hexadecimal digit.
    const char* digits = strchr(text, 'x');
    if (!digits) digits = strchr(text, 'X');
    digits = digits ? digits + 1 : text;
    return uint32_t(strtoul(digits, nullptr, 16));
}

int term_raw(int fd) {
    struct termios t;
    if (tcgetattr(fd, &t) == -1) return -1;
    t.c_lflag &= ~tcflag_t(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSAFLUSH, &t);
}

int term_unraw(int fd) {
    struct termios t;
    if (tcgetattr(fd, &t) == -1) return -1;
    t.c_lflag |= tcflag_t(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL);
    t.c_oflag |= tcflag_t(OPOST);
    return tcsetattr(fd, TCSAFLUSH, &t);
}

int VeKbhit(void) {
    term_raw(0);
    int waiting = 0;
    if (ioctl(0, FIONREAD, &waiting) == -1) waiting = 0;
    term_unraw(0);
    return waiting;
}

// ---- Events and pulses ---------------------------------------------------------------

int ve_nto_media_init(VeNtoMedia* media) {
    NTO_SIGEV_INTR_INIT(media);
    return 0;
}

int ve_nto_media_init_not_int_only(VeNtoMedia* media, int32_t priority) {
    if (!media || VeNtoPulseCount >= VE_NTO_PULSE_SLOTS) return -1;
    int chid = ChannelCreate(NTO_CHF_FIXED_PRIORITY);
    if (chid == -1) return -1;
    int coid = ConnectAttach(0, 0, chid, NTO_SIDE_CHANNEL, 0);
    if (coid == -1) {
        ChannelDestroy(chid);
        return -1;
    }
    int slot = VeNtoPulseCount;
    VeNtoPulseData[slot] = VeNtoPulseSlot{chid, coid};
    NTO_SIGEV_PULSE_INIT(media, coid, priority, 0, slot);
    // Counted only now, so that SlotOf cannot find the slot until its channel and connection are
    // stored.
    VeNtoPulseCount = slot + 1;
    return 0;
}

int ve_nto_send_media(VeNtoMedia media, int32_t priority) {
    VeNtoPulseSlot* slot = SlotOf(&media);
    if (!slot) return -1;
    return MsgSendPulse(slot->coid, priority, 0, 0);
}

int VeMsgCheckMedia(VeNtoMedia* media, uint32_t timeout_ms) {
    VeNtoPulseSlot* slot = SlotOf(media);
    if (!slot) return -1;
    nto_sigevent unblock;
    NTO_SIGEV_UNBLOCK_INIT(&unblock);
    // Widened before multiplying: 5000 ms is 5000000000 ns, beyond 32 bits.
    uint64_t ns = uint64_t(timeout_ms) * 1000000u;
    // The time-out applies to the next blocking kernel call only, so no other may stand between it
    // and the receive.
    if (TimerTimeout(CLOCK_MONOTONIC, NTO_TIMEOUT_RECEIVE, &unblock, &ns, nullptr) == -1) return -1;
    if (MsgReceivePulse(slot->chid, pulseBuf, int(sizeof pulseBuf), nullptr) == -1) return -1;
    return 0;
}

int VeMsgCheckPulse(void) {
    nto_sigevent unblock;
    NTO_SIGEV_UNBLOCK_INIT(&unblock);
    uint64_t ns = 0;
    if (TimerTimeout(CLOCK_MONOTONIC, NTO_TIMEOUT_INTR, &unblock, &ns, nullptr) == -1) return -1;
    return InterruptWait(0, nullptr);
}

// ---- Threads ---------------------------------------------------------------------------

int ve_begin_thread(VeThreadEntry entry, void* arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    // No thread id is handed out for a later join; a detached thread releases its resources when
    // it ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

// Settles priority and stack first, then tries to create a FIFO thread. EINVAL with a stack under
// 64 KiB leads to one retry at that size, and EPERM from either attempt leads to one under the
// default policy, so up to three creations can be tried.
int ve_begin_thread2(VeThreadEntry entry, int32_t stack_size, void* arg, int32_t priority) {
    const int lowest = sched_get_priority_min(SCHED_FIFO);
    const int highest = sched_get_priority_max(SCHED_FIFO);
    int prio = priority;
    if (priority == VE_PRIORITY_INHERITED) {
        // A creator outside the real-time policies has no FIFO priority of its
        // own; it gets the lowest one.
        int policy = SCHED_OTHER;
        struct sched_param own {};
        pthread_getschedparam(pthread_self(), &policy, &own);
        prio = (policy == SCHED_FIFO || policy == SCHED_RR) ? own.sched_priority : lowest;
    } else if (priority == VE_PRIORITY_HIGHEST) {
        prio = highest;
    }
    // Also catches negative values other than the two named ones: -5 becomes the lowest priority.
    if (prio < lowest) prio = lowest;
    if (prio > highest) prio = highest;

    size_t stack = stack_size > 0 ? size_t(stack_size) : 0;
    if (stack < size_t(PTHREAD_STACK_MIN)) stack = kSmallStackSize;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_attr_setstacksize(&attr, stack) != 0) {
        pthread_attr_destroy(&attr);
        return -1;
    }
    struct sched_param param {};
    param.sched_priority = prio;
    // Without explicit scheduling the new thread would take its creator's policy and priority, and
    // the two settings below would be ignored.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &param);

    pthread_t tid;
    int rc = pthread_create(&tid, &attr, entry, arg);
    if (rc == EINVAL && stack < kSmallStackSize) {
        // Above the system minimum, yet too small for a thread of this
        // program: its stack holds the thread-local data and a guard page
        // too. It gets the small stack a size below the minimum gets.
        XeloPrintDebug(XELO_PREFIX_WARNING, "XeloIOUtil",
                       "a stack of %d bytes cannot hold a thread of this program: %d bytes are used",
                       int(stack), int(kSmallStackSize));
        stack = kSmallStackSize;
        if (pthread_attr_setstacksize(&attr, stack) == 0) rc = pthread_create(&tid, &attr, entry, arg);
    }
    if (rc == EPERM) {
        XeloPrintDebug(XELO_PREFIX_WARNING, "XeloIOUtil",
                       "FIFO priority %d refused: the thread runs under the default policy", prio);
        // The default policy takes no real-time priority; on Linux 0 is the only valid value.
        param.sched_priority = 0;
        pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
        pthread_attr_setschedparam(&attr, &param);
        rc = pthread_create(&tid, &attr, entry, arg);
    }
    pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

// ---- Interrupt blocks -------------------------------------------------------------------

int VeIrqAllocShmem(VeIrqShmem* desc) {
    if (!desc) return EINVAL;
    // malloc(0) may return null, which would look like running out of memory; one byte avoids
    // that.
    void* block = malloc(desc->size ? desc->size : 1);
    if (!block) return ENOMEM;
    desc->virtAddr = block;
    desc->physAddr = block;
    desc->kernAddr = block;
    return 0;
}

void VeIrqFreeShmem(VeIrqShmem* desc) {
    if (!desc || !desc->virtAddr) return;
    free(desc->virtAddr);
    // A null virtAddr makes a second call return early. physAddr and kernAddr keep the freed
    // address and must not be used afterwards.
    desc->virtAddr = nullptr;
}
