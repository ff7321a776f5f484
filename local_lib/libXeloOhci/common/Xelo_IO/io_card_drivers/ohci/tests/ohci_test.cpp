// The OHCI driver on simulated controllers sharing a bus file: the card's
// life cycle and its initialisation writes, failed opens that leave nothing
// behind, the first interrupts after an open, the configuration ROM as a
// peer reads it, discovery of the other cards (and of nodes whose ROM
// answers wrongly), and block writes between cards over receive-buffer
// recycling and split packets.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ohci_fixture.h"
#include "plat/clock.h"
#include "plat/kernel.h"

namespace {

bool Wrote(const std::vector<PlatOhciAccess>& t, uint32_t off, uint32_t value) {
    for (auto& a : t)
        if (a.write && a.offset == off && a.value == value) return true;
    return false;
}

TEST_F(Ohci, CardsAreNumberedInTableOrderAndInitialisationWritesTheControllerSetUp) {
    ASSERT_TRUE(Add(0x1111, 0x1033, 0x0063, 11));  // first on PCI, later in the table
    ASSERT_TRUE(Add(0x2222, 0x104C, 0x8023, 10));
    uint16_t v = 0, d = 0;
    uint8_t idx = 9;
    ASSERT_EQ(FindOhciID(&v, &d, 0, &idx), 1);
    EXPECT_EQ(v, 0x104C);
    EXPECT_EQ(d, 0x8023);
    ASSERT_EQ(FindOhciID(&v, &d, 1, &idx), 1);
    EXPECT_EQ(v, 0x1033);
    EXPECT_EQ(FindOhciID(&v, &d, 2, &idx), 0);

    PlatOhciTraceStart(100000);
    OhciHandle h = Open(0);
    std::vector<PlatOhciAccess> t(100000);
    size_t n = PlatOhciTraceStop(t.data(), t.size());
    t.resize(n < t.size() ? n : t.size());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->guidLo, 0x2222u);
    EXPECT_TRUE(Wrote(t, OHCI_REG_BUSOPTIONS, (0xF000A002u & 0x6700FFFFu) | 0x60000000u)) << "BusOptions set-up";
    EXPECT_TRUE(Wrote(t, OHCI_REG_NODEID, 0x0000FFC0u));
    EXPECT_TRUE(Wrote(t, OHCI_REG_ATRETRIES, 0x111u));
    EXPECT_TRUE(Wrote(t, OHCI_REG_INTMASKSET, 0x80030015u));
    EXPECT_EQ(h->maxRecBytes, 2048u) << "S400 link: 2048 bytes";
    // a second init reports the stored speed and ports and counts one more client, as a second open does (error 18);
    // each close only uncounts one, the last closes the card, one more fails
    OhciHandle again = nullptr;
    uint32_t speed = 0;
    int32_t ports = -1;
    EXPECT_EQ(OhciOpenAndInitCard(0, &again, 400, &speed, &ports), 1);
    EXPECT_EQ(again, h);
    EXPECT_EQ(speed, 100u) << "the card's own speed (no port connected: S100), not the one asked";
    EXPECT_EQ(ports, 0);
    EXPECT_EQ(h->clients, 2);
    EXPECT_EQ(OhciOpen(0, &again), 0);
    EXPECT_EQ(OhciGetLastError(), 18);
    EXPECT_EQ(h->clients, 3);
    for (int left = 2; left >= 1; left--) {
        EXPECT_EQ(OhciClose(h), 1);
        EXPECT_EQ(OhciGetDeviceStruct(h), h) << "still open";
        EXPECT_EQ(h->clients, left);
    }
    Forget(h);
    EXPECT_EQ(OhciClose(h), 1) << "the last client closes the card";
    EXPECT_EQ(OhciCardDevice[0], nullptr);
    EXPECT_EQ(OhciClose(h), 0);
    EXPECT_EQ(OhciGetLastError(), 5000);
}

// A chip outside the table is looked for only when both variables name it,
// and says so with the card search's tag; a chip the table holds already is
// not looked for twice.
TEST_F(Ohci, TheVariablesAddAChipOutsideTheTableOnce) {
    ASSERT_TRUE(Add(0x3333, 0x1180, 0xE832, 11));
    ASSERT_TRUE(Add(0x4444, 0x104C, 0x8023, 10));
    const struct {
        const char *vendor, *device;
        int cards;
        bool says;
    } cases[] = {
        {nullptr, nullptr, 1, false},
        {"0x1180", nullptr, 1, false},
        {"0x1180", "0xE832", 2, true},
        {"104C", "8023", 1, false},  // in the table: counted once
    };
    for (const auto& c : cases) {
        PrintCapture prints;
        global_print_level = 3;
        if (c.vendor) setenv("ADD_OHCI_VENDOR_ID", c.vendor, 1);
        if (c.device) setenv("ADD_OHCI_DEVICE_ID", c.device, 1);
        uint16_t v = 0, d = 0;
        uint8_t idx = 9;
        int found = 0;
        while (found < 4 && FindOhciID(&v, &d, found, &idx) == 1) found++;
        unsetenv("ADD_OHCI_VENDOR_ID");
        unsetenv("ADD_OHCI_DEVICE_ID");
        EXPECT_EQ(found, c.cards) << (c.vendor ? c.vendor : "-") << " " << (c.device ? c.device : "-");
        std::string out = prints.Take();
        const std::string line = std::string(XELO_PREFIX_INFO) + "OhciUtil             : Using environment variable "
                                 "for finding OHCI card (Ven=0x1180, Dev=0xE832)\n";
        EXPECT_EQ(out.find(line) != std::string::npos, c.says) << out;
        EXPECT_EQ(out.find("OhciLib"), std::string::npos) << out;
    }
}

TEST_F(Ohci, TheRegisterDumpDecodesEveryRegisterBitByBit) {
    ASSERT_TRUE(Add(0x0012345600ABCDEFull));
    OhciHandle h = Open(0);
    ASSERT_TRUE(h);
    ASSERT_TRUE(ProbeAll({h}));
    PrintCapture prints;
    VeOhciDisplayRegister(h);
    std::string dump = prints.Take();
    char node[96];
    snprintf(node, sizeof node, "(iDValid 1, root 1, CPS 1, busNumber 0x3ff, nodeNumber %d)", h->localFwNodeId);
    const char* want[] = {
        "ohci:\n--------- Registers/GUID_ROM --------- \n",
        "(version 1.10, GUID_ROM 1)",
        "(maxATReqRetries 1, maxATRespRetries 1, maxPhysRespRetries 1, cycleLimit 0, secondLimit 0)",
        "(\"1394\")",
        "(irmc 0, cmc 1, isc 1, bmc 0, pmc 0)",
        "(cyc_clk_acc 0, max_rec 10 (2048 bytes), g 0, Lnk_spd 2)",
        "(node_vendor_ID 0x001234, chip_ID_hi 0x56)",
        "(chip_ID_lo 0x00abcdef)",
        "LPS 1, postedWriteEnable 1, linkEnable 1, softReset 0)",
        "IntMask        = 0x80030015  (reqTxComplete 1, respTxComplete 0, ARRQ 1, ARRS 0, RQPkt 1, RSPkt 0, isochTx 0, isochRx 0)",
        "(selfIDComplete 1, busReset 1, regAccessFail 0, phy 0, cycleSynch 0, cycle64Seconds 0, cycleLost 0, cycleInconsistent 0)",
        "softInterrupt 0, vendorSpecific 0, masterIntEnable 1)",
        "rcvSelfID 1)",
        node,
        "AsReqRcvContextControl = ",
        "(run 1, wake 0, dead 0, active 1,",
        "ohci:----------------------------------------------------------------\n\n",
        "\n----  PHY registers ----\n",
        "PHY Register 4 = 0x80 \n",
    };
    for (const char* w : want) EXPECT_NE(dump.find(w), std::string::npos) << w << "\n" << dump;
    VeOhciDisplayRegister(nullptr);
    EXPECT_EQ(prints.Take(), "ohci: invalid OhciHandle\n");
    EXPECT_EQ(OhciGetLastError(), 6000);
}

TEST_F(Ohci, FailedOpensReportTheirCodeAndLeaveTheSlotEmpty) {
    PlatOhciCard* c = Add(0x3333);
    ASSERT_TRUE(c);
    struct Case {
        const char* name;
        unsigned faults;
        int dmaFails;
        int error;
    } cases[] = {
        {"BusID not 1394", PLAT_OHCI_FAULT_BUS_ID, 0, 700},
        {"stuck soft reset", PLAT_OHCI_FAULT_STUCK_SOFT_RESET, 0, 8000},
        {"full DMA arena", 0, 1, 17},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        PlatOhciSetFaults(c, k.faults, 0);
        PlatDmaFailNext(k.dmaFails);
        OhciHandle h = nullptr;
        EXPECT_EQ(OhciOpen(0, &h), 0);
        EXPECT_EQ(OhciGetLastError(), k.error);
        EXPECT_EQ(OhciCardDevice[0], nullptr);
        EXPECT_EQ(pciInitDone, 0);
        PlatDmaFailNext(0);
    }
    PlatOhciSetFaults(c, 0, 0);
    OhciHandle h = Open(0);
    ASSERT_TRUE(h) << "a later open works";
    EXPECT_EQ(OhciGetLastError(), 3);
}

// The moment of a close when card 0's handler is off and its interrupt block
// out of the table, its record freed but its slot not yet cleared: card 1's
// handler, taking a bus reset, reads no record but its own (the freed one is
// a page that cannot be read).
TEST_F(Ohci, AHandlerReadsOnlyItsOwnCardsRecordWhileAnotherCardCloses) {
    ASSERT_TRUE(Add(0x1111));
    ASSERT_TRUE(Add(0x2222));
    OhciHandle h0 = Open(0), h1 = Open(1);
    ASSERT_TRUE(h0 && h1);
    ASSERT_EQ(OhciCardDevice[0], h0);
    OhciCloseHandler(h0);
    OhciIsrInfo* isr0 = OhciCardIsr[0];
    OhciCardIsr[0] = nullptr;
    const size_t size = (sizeof(OhciDeviceStruct) + 4095) & ~size_t(4095);
    void* gone = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    OhciCardDevice[0] = static_cast<OhciDeviceStruct*>(gone);
    std::atomic_ref<uint32_t> written(h1->isr->writeIndex);
    const uint32_t before = written.load();
    PlatOhciBusResetFromOutside(ModelOf(h1));
    bool taken = false;
    for (const uint64_t from = PlatNowNs(); !(taken = written.load() != before) && PlatNowNs() - from < 20000000000ull;)
        PlatSleepMs(1);
    OhciCardDevice[0] = h0;
    OhciCardIsr[0] = isr0;
    munmap(gone, size);
    EXPECT_TRUE(taken) << "card 1's handler put the reset in its ring";
}

TEST_F(Ohci, MaxRecBytesVariablePicksTheCode) {
    struct Case {
        const char* value;
        int code;
        uint32_t bytes;
    } cases[] = {{"3000", 11, 4096}, {"100000", 15, 65536}, {"0", 10, 2048}};
    ASSERT_TRUE(Add(0x4444));
    for (auto& k : cases) {
        SCOPED_TRACE(k.value);
        setenv("OHCI_MAX_REC_BYTES", k.value, 1);
        OhciHandle h = Open(0);
        ASSERT_TRUE(h);
        EXPECT_EQ(OhciGetDesiredMaxRecCode(h), k.code);
        EXPECT_EQ(OhciGetMaxRecBytes(h), k.bytes);
        OhciClose(h);
        Forget(h);
    }
}

std::string PythonCrc(const uint8_t* bytes, size_t n) {
    std::string hex;
    char buf[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "%02x", bytes[i]);
        hex += buf;
    }
    std::string cmd = "python3 -c \"import binascii;print(binascii.crc_hqx(bytes.fromhex('" + hex + "'),0))\"";
    FILE* p = popen(cmd.c_str(), "r");
    char out[32] = {};
    if (p) {
        if (!fgets(out, sizeof out, p)) out[0] = 0;
        pclose(p);
    }
    return out;
}

TEST_F(Ohci, TwoCardsFindEachOtherAndThePeerReadsTheRomWithItsCrcs) {
    ASSERT_TRUE(Add(0x0001020304050607ull, 0x104C, 0x8023, 10));
    ASSERT_TRUE(Add(0x08090A0B0C0D0E0Full, 0x104C, 0x8024, 11));
    OhciHandle a = Open(0), b = Open(1);
    ASSERT_TRUE(a && b);
    ProbeBoth(a, b);
    EXPECT_NE(a->localFwNodeId, b->localFwNodeId);
    OhciRemoteCard* r = nullptr;
    OhciGuid gb = {b->guidHi, b->guidLo};
    ASSERT_EQ(OhciFindRemoteCardByGuid(a, &gb, &r), 0);
    EXPECT_EQ(r->fwNodeId, b->localFwNodeId);
    EXPECT_EQ(a->nodeMap[b->localFwNodeId], r);

    // the peer's view of the ROM: 38 quadlets from 0xFFFF:F0000400
    uint8_t rom[38 * 4];
    for (int q = 0; q < 38; q++) {
        uint32_t v = 0;
        ASSERT_EQ(ReadQuadlet(a, b->localFwNodeId, 0xFFFF, 0xF0000400u + 4u * q, &v), 1) << q;
        memcpy(rom + 4 * q, &v, 4);
    }
    EXPECT_EQ(rom[0], 0x04);
    EXPECT_EQ(rom[1], 0x04);
    EXPECT_EQ(memcmp(rom + 4, "1394", 4), 0);
    const int heads[5][2] = {{0, 4}, {5, 4}, {10, 4}, {15, 8}, {24, 12}};
    for (auto& h : heads) {
        unsigned crc = unsigned(rom[4 * h[0] + 2]) << 8 | rom[4 * h[0] + 3];
        EXPECT_EQ(std::to_string(crc) + "\n", PythonCrc(rom + 4 * (h[0] + 1), size_t(4 * h[1]))) << "header " << h[0];
    }
    uint32_t v = 0;
    EXPECT_EQ(ReadQuadlet(a, 40, 0xFFFF, 0xF0000404u, &v), 0) << "no such node";
    EXPECT_EQ(OhciGetLastError(), 15002);
}

// The interrupt block comes from the heap as an earlier user left it: the
// first interrupts after the open (the open's own bus reset) are taken by the
// engine and leave no event behind for the opening thread, which does not wait.
TEST_F(Ohci, TheFirstInterruptsAfterTheOpenLeaveNoEventBehind) {
    ASSERT_TRUE(Add(0xC2));
    void* used = malloc(32768);  // heap the open's allocations are carved from
    ASSERT_NE(used, nullptr);
    memset(used, 0xFF, 32768);
    free(used);
    OhciHandle h = Open(0);
    ASSERT_TRUE(h);
    ASSERT_TRUE(PollUntil({h}, [&] { return h->nodeCount == 1 && h->nodeMap[h->localFwNodeId] == &h->remote[0]; }));
    EXPECT_EQ(VeMsgCheckPulse(), -1) << "an interrupt event was left for a thread that never waited";
}

// A bus reset made from outside at card a's model, polled until a's reset
// is over with no retry left; seen gets what was printed meanwhile.
bool ResetFromOutside(OhciHandle a, OhciHandle b, PlatOhciCard* ma, PrintCapture& prints, std::string* seen) {
    const uint8_t generation = a->busResetGeneration;
    PlatOhciBusResetFromOutside(ma);
    const bool over = PollUntil({a, b}, [&] {
        *seen += prints.Take();
        return a->busResetGeneration != generation && a->busResetRetries == 0;
    });
    *seen += prints.Take();
    return over;
}

// A node whose configuration ROM answers the GUID 0 (a free entry's) or the
// local card's own is left out with a warning: entry 0 stays the local card
// at its node, no entry is taken for it, and once its ROM answers its own
// GUID again it is back in its old entry.
TEST_F(Ohci, ANodeWhoseRomAnswersNoGuidOrTheLocalCardsIsLeftOut) {
    ASSERT_TRUE(Add(0xA1, 0x104C, 0x8023, 10));
    ASSERT_TRUE(Add(0xB2, 0x104C, 0x8024, 11));
    OhciHandle a = Open(0), b = Open(1);
    ASSERT_TRUE(a && b);
    ProbeBoth(a, b);
    OhciRemoteCard* entry = Remote(a, b);
    PlatOhciCard* ma = ModelOf(a);
    PrintCapture prints;
    global_print_level = 3;
    uint32_t* rom = static_cast<uint32_t*>(b->romBuf.vaddr);  // bus byte order; latched at each reset
    const uint32_t hi = rom[3], lo = rom[4];
    struct Case {
        const char* name;
        uint32_t hi, lo;
        const char* says;
    } cases[] = {{"no GUID", 0, 0, "no card's"}, {"the local card's GUID", a->guidHi, a->guidLo, "the local card's"}};
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        rom[3] = __builtin_bswap32(k.hi);
        rom[4] = __builtin_bswap32(k.lo);
        prints.Take();
        std::string seen;
        ASSERT_TRUE(ResetFromOutside(a, b, ma, prints, &seen));
        EXPECT_NE(seen.find(std::string(k.says) + "; the node is left out"), std::string::npos) << seen;
        EXPECT_EQ(a->nodeMap[b->localFwNodeId], nullptr);
        EXPECT_EQ(entry->fwNodeId, 62);
        EXPECT_EQ(a->remote[0].guidHi, a->guidHi);
        EXPECT_EQ(a->remote[0].guidLo, a->guidLo);
        EXPECT_EQ(a->remote[0].fwNodeId, a->localFwNodeId);
        EXPECT_EQ(a->nodeMap[a->localFwNodeId], &a->remote[0]);
        for (int i = 1; i < OHCI_REMOTE_CARDS; i++)
            EXPECT_TRUE(&a->remote[i] == entry || (a->remote[i].guidHi == 0 && a->remote[i].guidLo == 0)) << i;
    }
    rom[3] = hi;
    rom[4] = lo;
    PlatOhciBusResetFromOutside(ma);
    EXPECT_TRUE(PollUntil({a, b}, [&] {
        return a->nodeMap[b->localFwNodeId] == entry && entry->fwNodeId == b->localFwNodeId;
    }));
}

// A quadlet read takes only its own answer: an error response (no data) and
// a late answer to the read before (its tLabel and value) are no value, and
// the read is tried again. Here the node's GUID high read gets two such
// answers: the node still gets its own entry, with its own GUID, and no
// entry holds a GUID made of a wrong answer.
TEST_F(Ohci, AnAnswerThatIsNotTheReadsOwnIsNoValueAndTheReadIsTriedAgain) {
    ASSERT_TRUE(Add(0xA1, 0x104C, 0x8023, 10));
    ASSERT_TRUE(Add(0xB2, 0x104C, 0x8024, 11));
    OhciHandle a = Open(0), b = Open(1);
    ASSERT_TRUE(a && b);
    ProbeBoth(a, b);
    OhciRemoteCard* entry = Remote(a, b);
    PlatOhciCard *ma = ModelOf(a), *mb = ModelOf(b);
    PrintCapture prints;
    global_print_level = 1;
    struct Case {
        const char* name;
        int how;
    } cases[] = {{"an error response", PLAT_OHCI_ANSWER_ERROR}, {"a late answer", PLAT_OHCI_ANSWER_LATE}};
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        prints.Take();
        PlatOhciAnswerWronglyNext(mb, 1, 2, k.how);  // the bus name soundly, then GUID high twice wrongly
        std::string seen;
        ASSERT_TRUE(ResetFromOutside(a, b, ma, prints, &seen));
        EXPECT_NE(seen.find("is not this read's value"), std::string::npos);
        EXPECT_EQ(a->nodeMap[b->localFwNodeId], entry);
        EXPECT_EQ(entry->fwNodeId, b->localFwNodeId);
        for (int i = 1; i < OHCI_REMOTE_CARDS; i++)
            EXPECT_TRUE(&a->remote[i] == entry || (a->remote[i].guidHi == 0 && a->remote[i].guidLo == 0)) << i;
    }
}

// Sends count numbered packets of len bytes from a to b, one at a time,
// each checked on arrival.
void Exchange(OhciHandle a, OhciHandle b, int count, uint32_t len) {
    OhciRecvRequest req = {};
    req.guidHi = a->guidHi;
    req.guidLo = a->guidLo;
    ASSERT_EQ(OhciAddRecvRequest(b, &req), 0);
    OhciAsyncSendDescr* d = nullptr;
    ASSERT_EQ(OhciAllocAsyncSendDescr(a, len, &d), 0);
    OhciRemoteCard* r = nullptr;
    OhciGuid gb = {b->guidHi, b->guidLo};
    ASSERT_EQ(OhciFindRemoteCardByGuid(a, &gb, &r), 0);
    std::vector<uint8_t> got(len);
    int split = 0;
    for (int i = 0; i < count; i++) {
        ASSERT_EQ(OhciWaitLastSendDone(a, d), 0) << i;
        for (uint32_t k = 0; k < len; k++) d->data[k] = uint8_t(i * 7 + k);
        memcpy(d->data, &i, 4);
        uint8_t before = a->reqTxCompleteCount;
        ASSERT_EQ(OhciStartAsyncSend(a, d, r), 0);
        ASSERT_EQ(OhciWaitRecvReqAvail(b, &req, nullptr, 20000), 0) << i;
        int s = req.readIndex;
        ASSERT_EQ(req.length[s] + req.length2[s], len);
        memcpy(got.data(), req.data[s], req.length[s]);
        if (req.data2[s]) {
            memcpy(got.data() + req.length[s], req.data2[s], req.length2[s]);
            split++;
        }
        OhciSetRecvReqDone(b, &req);
        for (uint32_t k = 4; k < len; k++) ASSERT_EQ(got[k], uint8_t(i * 7 + k)) << i << " byte " << k;
        int n = 0;
        memcpy(&n, got.data(), 4);
        ASSERT_EQ(n, i);
        for (const uint64_t from = PlatNowNs(); a->reqTxCompleteCount == before && PlatNowNs() - from < 20000000000ull;) {
            OhciSearchArg s1 = {a, 5};
            OhciSearchPacket(&s1);
        }
        ASSERT_NE(a->reqTxCompleteCount, before) << "the transmission count rises per send";
    }
    EXPECT_GT(split, 0) << "some packets continued in the other buffer";
    OhciFreeAsyncSendDescr(a, d);
    OhciRemoveAllRecvRequests(b);
    free(req.counters);
}

TEST_F(Ohci, BlockWritesArriveIntactOverRecyclesAndSplitPackets) {
    ASSERT_TRUE(Add(0xA1, 0x104C, 0x8023, 10));
    ASSERT_TRUE(Add(0xB2, 0x104C, 0x8024, 11));
    OhciHandle a = Open(0), b = Open(1);
    ASSERT_TRUE(a && b);
    ProbeBoth(a, b);
    Exchange(a, b, 1000, 1000);
    Exchange(b, a, 300, 1000);
}

}  // namespace

namespace {

TEST_F(Ohci, LocalMapsDoneIsCountedAndTheNextSendStillGoesOut) {
    ASSERT_TRUE(Add(0xC1, 0x104C, 0x8023, 10));
    ASSERT_TRUE(Add(0xD2, 0x104C, 0x8024, 11));
    OhciHandle a = Open(0), b = Open(1);
    ASSERT_TRUE(a && b);
    ProbeBoth(a, b);
    OhciRecvRequest req = {};
    req.guidHi = a->guidHi;
    req.guidLo = a->guidLo;
    ASSERT_EQ(OhciAddRecvRequest(b, &req), 0);
    OhciAsyncSendDescr* d = nullptr;
    ASSERT_EQ(OhciAllocAsyncSendDescr(a, 64, &d), 0);
    OhciRemoteCard* r = nullptr;
    OhciGuid gb = {b->guidHi, b->guidLo};
    ASSERT_EQ(OhciFindRemoteCardByGuid(a, &gb, &r), 0);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        uint8_t before = b->localMapsDone;
        ASSERT_EQ(OhciBroadcastLocalMapsDone(a, 0x0100007F), 0);
        EXPECT_TRUE(PollUntil(a, b, [&] { return b->localMapsDone == uint8_t(before + 1); }));
        ASSERT_EQ(OhciWaitLastSendDone(a, d), 0);
        d->data[0] = uint8_t(round + 1);
        ASSERT_EQ(OhciStartAsyncSend(a, d, r), 0);
        ASSERT_EQ(OhciWaitRecvReqAvail(b, &req, nullptr, 20000), 0) << "the send after LOCAL_MAPS_DONE went out";
        EXPECT_EQ(req.data[req.readIndex][0], uint8_t(round + 1));
        OhciSetRecvReqDone(b, &req);
    }
    OhciFreeAsyncSendDescr(a, d);
    OhciRemoveAllRecvRequests(b);
    free(req.counters);
}

TEST_F(Ohci, AFullReceiverMakesTheVerboseWaitReportBusy) {
    PlatOhciCard* c1 = Add(0xE1, 0x104C, 0x8023, 10);
    PlatOhciCard* c2 = Add(0xF2, 0x104C, 0x8024, 11);
    ASSERT_TRUE(c1 && c2);
    OhciHandle a = Open(0), b = Open(1);
    ASSERT_TRUE(a && b);
    PlatOhciCard* cb = b->guidLo == 0xE1 ? c1 : c2;  // the receiver's model
    ProbeBoth(a, b);
    OhciAsyncSendDescr* d = nullptr;
    ASSERT_EQ(OhciAllocAsyncSendDescr(a, 64, &d), 0);
    OhciRemoteCard* r = nullptr;
    OhciGuid gb = {b->guidHi, b->guidLo};
    ASSERT_EQ(OhciFindRemoteCardByGuid(a, &gb, &r), 0);
    PlatOhciSetFaults(cb, PLAT_OHCI_FAULT_FULL_RECEIVER, 0);
    double step = 5;
    XeloActualStep = &step;
    ASSERT_EQ(OhciStartAsyncSend(a, d, r), 0);
    EXPECT_EQ(OhciWaitLastSendDone(a, d), 0) << "without verbose send no ack is looked at";
    EXPECT_EQ((d->lastPosted[3] >> 16) & 0x1F, OHCI_ACK_BUSY_X);
    a->verboseSend = 1;
    ASSERT_EQ(OhciStartAsyncSend(a, d, r), 0);
    EXPECT_EQ(OhciWaitLastSendDone(a, d), 16);
    a->verboseSend = 0;
    PlatOhciSetFaults(cb, 0, 0);
    ASSERT_EQ(OhciStartAsyncSend(a, d, r), 0);
    EXPECT_EQ(OhciWaitLastSendDone(a, d), 0);
    XeloActualStep = nullptr;
    OhciFreeAsyncSendDescr(a, d);
}

// An event wait whose timer cannot be created says so and waits without
// limit: the event still ends it. With its timer it says nothing.
TEST_F(Ohci, AnEventWaitWithoutItsTimerWarnsAndStillTakesTheEvent) {
    ASSERT_TRUE(Add(0xC1));
    OhciHandle h = Open(0);
    ASSERT_TRUE(h);
    PrintCapture prints;
    for (int i = 0; i < 3; i++) {
        OhciSearchArg s = {h, -1};
        OhciSearchPacket(&s);
    }
    prints.Take();
    for (bool fail : {true, false}) {
        SCOPED_TRACE(fail ? "no timer" : "timer");
        VeMsgCheckPulse();  // an event the opening's own waits left behind would end the wait at once
        uint8_t before = h->reqTxCompleteCount;
        // the event comes once the engine waits for it (it wakes only the thread that attached)
        std::thread raiser([&] {
            uint64_t end = PlatNowNs() + 20000000000ull;
            while (!std::atomic_ref<int32_t>(h->isr->waiting).load() && PlatNowNs() < end) PlatSleepMs(1);
            VeWrite32(h->regs + OHCI_REG_INTEVENTSET, OHCI_INT_REQTXCOMPLETE);
        });
        if (fail) PlatTimerFailNext(1);
        OhciSearchArg s = {h, 10000};
        EXPECT_EQ(OhciSearchPacket(&s), 0);
        raiser.join();
        PlatTimerFailNext(0);
        EXPECT_EQ(h->reqTxCompleteCount, uint8_t(before + 1)) << "the event ended the wait";
        std::string out = prints.Take();
        EXPECT_EQ(out.find("WARNING:  Unable to attach timer.") != std::string::npos, fail) << out;
    }
}

}  // namespace
