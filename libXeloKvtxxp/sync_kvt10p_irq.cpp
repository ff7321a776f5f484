// The KVT card's interrupt handler: runs in interrupt context and touches
// only the shared block (count, event flag, the interrupt's time on the
// platform clock) and, with execution monitoring on, the sync handler's stamp.
#include <atomic>

#include "MonLogger.h"
#include "XeloGlobals.h"
#include "kvt10plib.h"
#include "plat/clock.h"
#include "plat/ports.h"
#include "sync_kvt10p_misc.h"

const nto_sigevent* ve_sync_kvtxp_handler(void* area, int) {
    DsSyncKvtXp* ds = static_cast<DsSyncKvtXp*>(area);
    if (ds->busCode == 0) {
        std::atomic_ref<uint64_t>(ds->stampNs).store(PlatNowNs(), std::memory_order_relaxed);
        std::atomic_ref<uint32_t>(ds->count).fetch_add(1, std::memory_order_acq_rel);
        std::atomic_ref<uint8_t>(ds->eventFlag).store(1, std::memory_order_release);
        return &ds->event;
    }
    // A PCI line may be shared: the interrupt is the card's when its status says so.
    if (in8(uintptr_t(ds->base + KVT_INT_STATUS)) != 1) return nullptr;
    std::atomic_ref<uint64_t>(ds->stampNs).store(PlatNowNs(), std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(ds->count).fetch_add(1, std::memory_order_acq_rel);
    std::atomic_ref<uint8_t>(ds->eventFlag).store(1, std::memory_order_release);
    if (G_MONITORING_ON)
        std::atomic_ref<uint64_t>(mon_sync_hdl_start).store(ClockCycles(), std::memory_order_release);
    return &ds->event;
}
