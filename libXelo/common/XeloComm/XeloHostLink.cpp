// The host link's shared connection record: made on first use by whichever
// side opens first, counted per user, freed by the last side to close.
#include "XeloHostLink.h"

#include <new>

namespace {

HostLinkConnection* gConnection = nullptr;
int32_t gUsers = 0;

}  // namespace

int TargetComm_Init(HostLinkConnection** out) {
    if (out == nullptr) return 22;
    if (gConnection == nullptr) {
        gConnection = new (std::nothrow) HostLinkConnection{};
        if (gConnection == nullptr) return 12;
        gUsers = 0;
    }
    ++gUsers;
    *out = gConnection;
    return 0;
}

void TargetComm_Close(void) {
    if (gConnection == nullptr) return;
    if (--gUsers > 0) return;
    delete gConnection;
    gConnection = nullptr;
    gUsers = 0;
}

void XeloHostLinkNotice(HostLinkConnection* link) {
    if (link == nullptr) return;
    link->sendNoticesRaised.fetch_add(1, std::memory_order_release);
    link->sendNotice.store(1, std::memory_order_release);
    if (link->sendWakeCounter != nullptr) link->sendWakeCounter->fetch_add(1, std::memory_order_release);
}
