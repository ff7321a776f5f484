// Fuzz target: the map packets of the IEEE 1394 transport's local-map
// exchange (a machine's card table and local map, as the master gathers them
// and sends each machine its result). Bytes 0 and 1 give where the packet is
// split between its two pieces (a packet that continues in the receive
// buffer's other half), byte 2 bit 0 whether the result is applied to a map
// of the same subsystems (else to this machine's own two-subsystem map);
// the rest is the packet. A packet the check lets through must decompress
// to what was received, compress back to the same card table, and apply
// only where its subsystems, nodes and peers match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commrt_ohci.h"
#include "simstruc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_nomodel.h"

namespace {

using namespace xelofuzz;

// This machine's own map: logical nodes 1 and 2, each sending to and
// receiving from 3.
std::vector<uint8_t> OwnMap() {
    std::vector<uint8_t> m(CommRtLocalMapBytes(2), 0);
    m[0] = 2;
    for (int s = 0; s < 2; s++) {
        OhciSubsysMapEntry* e = CommRtMapEntry(m.data(), s);
        e->logicalNode = uint8_t(1 + s);
        e->count = 1;
        e->conn[0].peer = 3;
        e->conn[0].flags = COMMRT_CONN_SENDS | COMMRT_CONN_RECVS;
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseSkipClock();
    EnterPrivateDir();
    StartEngine();
    global_print_level = 1;
    Settle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return -1;
    const uint8_t* packet = data + 3;
    const uint32_t total = uint32_t(size - 3);
    const uint32_t l1 = (uint32_t(data[0]) | uint32_t(data[1]) << 8) % (total + 1);
    const bool sameSubsystems = data[2] & 1;
    // the two pieces in allocations of their own, so that a read past either
    // is seen; as in a receive slot, the first is never null and the second
    // null when empty
    uint8_t* p1 = static_cast<uint8_t*>(malloc(l1));
    uint8_t* p2 = total > l1 ? static_cast<uint8_t*>(malloc(total - l1)) : nullptr;
    if (!p1 || (total > l1 && !p2)) Fail("no memory");
    memcpy(p1, packet, l1);
    if (p2) memcpy(p2, packet + l1, total - l1);
    OhciCardMap* cards = nullptr;
    uint8_t* map = nullptr;
    uint32_t cl = 0, ml = 0;
    const int rc = DecompressLocalMap(&cards, &cl, &map, &ml, p1, l1, p2, total - l1);
    free(p1);
    free(p2);
    if (rc == 0) {
        if (cl + ml > total) Fail("more decompressed than received");
        if (ml != CommRtLocalMapBytes(map[0])) Fail("a local map of another size than its count says");
        if (memcmp(map, packet + cl, ml) != 0) Fail("the local map is not the one received");
        uint8_t* again = nullptr;
        uint32_t al = 0;
        if (CompressLocalMap(cards, &again, &al) != 0) Fail("no memory");
        if (al != cl || memcmp(again, packet, cl) != 0) Fail("the card table does not compress back to what came");
        free(again);

        OhciCardMap own = {};
        std::vector<uint8_t> ownMap = sameSubsystems ? std::vector<uint8_t>(map, map + ml) : OwnMap();
        for (int s = 0; sameSubsystems && s < ownMap[0]; s++)
            for (auto& c : CommRtMapEntry(ownMap.data(), s)->conn) c.flags &= COMMRT_CONN_SENDS | COMMRT_CONN_RECVS;
        const std::vector<uint8_t> before = ownMap;
        const int applied = OhciApplyResult(&own, ownMap.data(), cards, map);
        if (applied != 0 && ownMap != before) Fail("a refused result changed the map");
        if (applied == 0 && sameSubsystems) {
            for (int s = 0; s < ownMap[0]; s++) {
                const OhciSubsysMapEntry* e = CommRtMapEntry(ownMap.data(), s);
                const OhciSubsysMapEntry* g = CommRtMapEntry(map, s);
                for (int k = 0; k < e->count && k < COMMRT_MAP_MAX_CONNS; k++) {
                    const uint8_t want = g->conn[k].flags & (COMMRT_CONN_SEND_ASSIGNED | COMMRT_CONN_RECV_ASSIGNED);
                    if ((e->conn[k].flags & want) != want) Fail("an assignment was not applied");
                }
            }
        }
        free(cards);
        free(map);
    } else if (rc != 32) {
        Fail("an unexpected result");
    }
    Settle();
    return 0;
}
