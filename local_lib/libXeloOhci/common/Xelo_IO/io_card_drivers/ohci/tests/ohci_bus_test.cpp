// The OHCI driver on a bus shared between processes: three nodes, two cards
// here and one in a peer process, that find each other, lose the peer when
// it is killed and take it back in its old entry when it restarts; self-ID
// faults retried up to the driver's limit; and numbered block writes in lock
// step with a peer process, in interrupt and in polling mode.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ohci_fixture.h"
#include "plat/clock.h"

#ifndef OHCI_PEER_PATH
#error "OHCI_PEER_PATH names the peer program"
#endif

namespace {

std::string Hex(uint64_t g) {
    char b[24];
    snprintf(b, sizeof b, "%016llx", (unsigned long long)g);
    return b;
}

// The peer's remote table from its status file: entry index and node id by GUID.
struct PeerTable {
    int count = -1, local = -1;
    std::vector<std::pair<uint64_t, std::pair<int, int>>> entries;
    const std::pair<int, int>* Find(uint64_t g) const {
        for (auto& e : entries)
            if (e.first == g) return &e.second;
        return nullptr;
    }
};
PeerTable ReadTable(const std::string& path) {
    PeerTable t;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return t;
    char line[128];
    while (fgets(line, sizeof line, f)) {
        int a = 0, b = 0;
        unsigned long long g = 0;
        if (sscanf(line, "count %d local %d", &a, &b) == 2) {
            t.count = a;
            t.local = b;
        } else if (sscanf(line, "entry %d guid %llx id %d", &a, &g, &b) == 3) {
            t.entries.push_back({uint64_t(g), {a, b}});
        }
    }
    fclose(f);
    return t;
}

class OhciBus : public Ohci {
protected:
    static constexpr uint64_t kA = 0x0000AAAA00000001ull, kB = 0x0000BBBB00000002ull, kP = 0x0000CCCC00000003ull;
    OhciHandle a = nullptr, b = nullptr;
    std::string status_ = dir_.File("peer.status");

    bool StartNode(xelotest::Process& p, const std::string& sub) {
        std::string d = dir_.File(sub);
        if (system(("mkdir -p '" + d + "'").c_str()) != 0) return false;
        remove(status_.c_str());
        return p.Start(OHCI_PEER_PATH, {"node", bus_, Hex(kP), status_}, d);
    }
    // Polls this process's cards until both and the peer see the three nodes.
    bool AllSeeEachOther() {
        return PollUntil(
            {a, b},
            [&] {
                PeerTable t = ReadTable(status_);
                const auto *pa = t.Find(kA), *pb = t.Find(kB);
                OhciRemoteCard *ap = Remote(a, uint32_t(kP >> 32), uint32_t(kP)),
                               *bp = Remote(b, uint32_t(kP >> 32), uint32_t(kP));
                return a->nodeCount == 3 && b->nodeCount == 3 && t.count == 3 && pa && pb &&
                       pa->second == a->localFwNodeId && pb->second == b->localFwNodeId && ap && bp &&
                       ap->fwNodeId == t.local && bp->fwNodeId == t.local && Remote(a, b) &&
                       Remote(a, b)->fwNodeId == b->localFwNodeId && Remote(b, a) &&
                       Remote(b, a)->fwNodeId == a->localFwNodeId;
            },
            3000);
    }
};

TEST_F(OhciBus, ThreeNodesInTwoProcessesFindEachOtherAndAKilledNodeReturnsToItsEntry) {
    ASSERT_TRUE(Add(kA, 0x104C, 0x8023, 10));
    ASSERT_TRUE(Add(kB, 0x104C, 0x8024, 11));
    a = Open(1);  // the 0x8024 card is card 0
    b = Open(0);
    ASSERT_TRUE(a && b);
    if (a->guidLo != uint32_t(kA)) std::swap(a, b);
    ASSERT_TRUE(ProbeAll({a, b}));
    xelotest::Process peer;
    ASSERT_TRUE(StartNode(peer, "p1"));
    ASSERT_TRUE(AllSeeEachOther()) << peer.Stderr();
    long ia = Remote(b, a) - b->remote, ip = Remote(a, uint32_t(kP >> 32), uint32_t(kP)) - a->remote;
    int peerEntryOfA = ReadTable(status_).Find(kA)->first;

    // killed: its node leaves the bus, its entry stays, off the bus
    peer.Signal(SIGKILL);
    ASSERT_TRUE(peer.Wait(20000));
    ASSERT_TRUE(PollUntil({a, b}, [&] { return a->nodeCount == 2 && b->nodeCount == 2; }, 3000));
    OhciRemoteCard* gone = Remote(a, uint32_t(kP >> 32), uint32_t(kP));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->fwNodeId, 62);
    EXPECT_EQ(Remote(a, b)->fwNodeId, b->localFwNodeId);

    // restarted with the same GUID: the same entries on every side
    xelotest::Process again;
    ASSERT_TRUE(StartNode(again, "p2"));
    ASSERT_TRUE(AllSeeEachOther()) << again.Stderr();
    EXPECT_EQ(Remote(a, uint32_t(kP >> 32), uint32_t(kP)) - a->remote, ip);
    EXPECT_EQ(Remote(b, a) - b->remote, ia);
    EXPECT_EQ(ReadTable(status_).Find(kA)->first, peerEntryOfA) << "the new process finds a in the same order";
    again.Signal(SIGTERM);
    EXPECT_TRUE(again.Wait(20000));
    EXPECT_EQ(again.ExitCode(), 0) << again.Stderr();
}

TEST_F(OhciBus, SelfIdFaultsAreRetriedAndTheTwentySecondFailureInARowStopsTheRetries) {
    ASSERT_TRUE(Add(kA, 0x104C, 0x8023, 10));
    ASSERT_TRUE(Add(kB, 0x104C, 0x8024, 11));
    a = Open(1);
    b = Open(0);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(ProbeAll({a, b}));
    xelotest::Process peer;
    ASSERT_TRUE(StartNode(peer, "p1"));
    ASSERT_TRUE(AllSeeEachOther()) << peer.Stderr();
    PlatOhciCard* ma = ModelOf(a);
    PrintCapture prints;
    global_print_level = 3;
    struct Case {
        const char* name;
        unsigned fault;
        const char* message;
    } cases[] = {
        {"complements wrong", PLAT_OHCI_FAULT_SELFID_COMPLEMENT, "invalid number of self ID packets"},
        {"selfIDError", PLAT_OHCI_FAULT_SELFID_ERROR, "error set or inconsistent generation"},
        {"generations differ", PLAT_OHCI_FAULT_GENERATION, "error set or inconsistent generation"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        prints.Take();
        unsigned resets = PlatOhciResets(ma);
        PlatOhciSetFaults(ma, k.fault, 3);  // the next three resets are faulty
        PlatOhciBusResetFromOutside(ma);
        std::string seen;
        EXPECT_TRUE(PollUntil({a, b}, [&] {
            seen += prints.Take();
            return PlatOhciResets(ma) >= resets + 3 && a->busResetRetries == 0 && seen.find("retrying Bus Reset") != std::string::npos &&
                   a->nodeCount == 3 && a->nodeMap[b->localFwNodeId] == Remote(a, b);
        }, 3000));
        EXPECT_NE(seen.find(k.message), std::string::npos);
        EXPECT_EQ(seen.find("max number of reset retries"), std::string::npos);
        EXPECT_TRUE(AllSeeEachOther());
    }

    // faulty every time: 21 retries, then the message and no further reset from the driver
    prints.Take();
    unsigned resets = PlatOhciResets(ma);
    PlatOhciSetFaults(ma, PLAT_OHCI_FAULT_SELFID_ERROR, 0);
    PlatOhciBusResetFromOutside(ma);
    char want[96];
    snprintf(want, sizeof want, "OhciHandleBusReset: (card # %d) max number of reset retries", a->cardNumber);
    std::string seen;
    ASSERT_TRUE(PollUntil({a, b}, [&] {
        seen += prints.Take();
        return seen.find(want) != std::string::npos;
    }, 6000));
    EXPECT_EQ(PlatOhciResets(ma), resets + 22) << "the reset from outside and 21 retries";
    EXPECT_EQ(a->busResetRetries, 21u);
    size_t retries = 0;
    for (size_t at = seen.find("retrying Bus Reset"); at != std::string::npos; at = seen.find("retrying Bus Reset", at + 1)) retries++;
    EXPECT_EQ(retries, 21u);
    PollRounds({a, b}, 20);
    EXPECT_EQ(PlatOhciResets(ma), resets + 22) << "no more resets from the driver";
    // a reset from elsewhere with the fault gone is handled and starts the count again
    PlatOhciSetFaults(ma, 0, 0);
    PlatOhciBusResetFromOutside(ma);
    EXPECT_TRUE(PollUntil({a, b}, [&] { return a->busResetRetries == 0; }, 3000));
    EXPECT_TRUE(AllSeeEachOther());
    peer.Signal(SIGTERM);
    EXPECT_TRUE(peer.Wait(20000));
}

// Sends count numbered packets of len bytes to an echoing peer process in
// lock step and checks every echo and the transmission count.
void LockStep(OhciHandle a, xelotest::Process& peer, uint64_t peerGuid, long count, uint32_t len) {
    OhciRemoteCard* r = nullptr;
    ASSERT_TRUE(PollUntil({a}, [&] {
        r = Remote(a, uint32_t(peerGuid >> 32), uint32_t(peerGuid));
        return r && r->fwNodeId != 62 && peer.Stdout().find("ready") != std::string::npos;
    }, 3000)) << peer.Stderr();
    // The card's reads that found the peer went through the same context: the
    // first send starts once their completions are all counted (the context
    // idle, no completion left on the card or in the event ring), so that
    // each send's count below is its own.
    ASSERT_TRUE(PollUntil({a}, [&] {
        return !(VeRead32(a->regs + OHCI_REG_ATREQ_CTXSET) & OHCI_CTX_ACTIVE) &&
               !(VeRead32(a->regs + OHCI_REG_INTEVENTSET) & OHCI_INT_REQTXCOMPLETE) &&
               std::atomic_ref<uint32_t>(a->isr->writeIndex).load() == a->ringReadIndex;
    }, 3000));
    OhciRecvRequest req = {};
    req.guidHi = uint32_t(peerGuid >> 32);
    req.guidLo = uint32_t(peerGuid);
    ASSERT_EQ(OhciAddRecvRequest(a, &req), 0);
    OhciAsyncSendDescr* d = nullptr;
    ASSERT_EQ(OhciAllocAsyncSendDescr(a, len, &d), 0);
    std::vector<uint8_t> got(len);
    long split = 0;
    for (long i = 0; i < count; i++) {
        ASSERT_EQ(OhciWaitLastSendDone(a, d), 0) << i;
        for (uint32_t k = 0; k < len; k++) d->data[k] = uint8_t(i * 13 + k);
        int32_t n = int32_t(i);
        memcpy(d->data, &n, 4);
        uint8_t before = a->reqTxCompleteCount;
        ASSERT_EQ(OhciStartAsyncSend(a, d, r), 0);
        int w = OhciWaitRecvReqAvail(a, &req, nullptr, 20000);
        if (w != 0) {
            peer.Signal(SIGTERM);
            peer.Wait(20000);
        }
        ASSERT_EQ(w, 0) << "echo " << i << ": send " << OhciWaitLastSendDone(a, d) << ", buffer " << a->currentBuffer << " at "
                        << a->readPos << ", resCounts " << (a->recvDescr[0][3] & 0xFFFF) << " " << (a->recvDescr[1][3] & 0xFFFF)
                        << "; peer: " << peer.Stderr();
        int s = req.readIndex;
        ASSERT_EQ(req.length[s] + req.length2[s], len);
        memcpy(got.data(), req.data[s], req.length[s]);
        if (req.data2[s]) {
            memcpy(got.data() + req.length[s], req.data2[s], req.length2[s]);
            split++;
        }
        OhciSetRecvReqDone(a, &req);
        memcpy(&n, got.data(), 4);
        ASSERT_EQ(n, int32_t(i));
        for (uint32_t k = 4; k < len; k++) ASSERT_EQ(got[k], uint8_t(i * 13 + k)) << i << " byte " << k;
        const uint64_t end = PlatNowNs() + 20000000000ull;
        while (a->reqTxCompleteCount == before && PlatNowNs() < end) {
            OhciSearchArg s1 = {a, 1};
            OhciSearchPacket(&s1);
        }
        ASSERT_EQ(a->reqTxCompleteCount, uint8_t(before + 1)) << "one transmission counted for send " << i;
    }
    EXPECT_GT(split, 0) << "some packets continued in the other buffer";
    OhciWaitLastSendDone(a, d);
    OhciFreeAsyncSendDescr(a, d);
    OhciRemoveAllRecvRequests(a);
    free(req.counters);
}

TEST_F(OhciBus, TenThousandNumberedBlockWritesGoBackAndForthIntactInInterruptAndPollingMode) {
    ASSERT_TRUE(Add(kA, 0x104C, 0x8023, 10));
    a = Open(0);
    ASSERT_TRUE(a);
    for (int polling = 0; polling <= 1; polling++) {
        SCOPED_TRACE(polling ? "polling" : "interrupt");
        uint64_t peerGuid = kP + uint64_t(polling);
        xelotest::Process peer;
        std::string d = dir_.File(polling ? "poll" : "irq");
        ASSERT_EQ(system(("mkdir -p '" + d + "'").c_str()), 0);
        ASSERT_TRUE(peer.Start(OHCI_PEER_PATH, {"echo", bus_, Hex(peerGuid), Hex(kA), "10000", "1000", polling ? "1" : "0"}, d));
        XeloIntDisabled.store(polling);
        LockStep(a, peer, peerGuid, 10000, 1000);
        peer.Signal(SIGTERM);
        bool ended = peer.Wait(20000);
        XeloIntDisabled.store(0);
        ASSERT_TRUE(ended);
        EXPECT_EQ(peer.ExitCode(), 0) << peer.Stderr();
        ASSERT_TRUE(PollUntil({a}, [&] { return a->nodeCount == 1; }, 3000)) << "the peer left";
    }
}

}  // namespace
