// The IEEE 1394 transport in process, over the simulated OHCI cards: the boss
// test (forwarded, unlisted, no map, host names that extend each other), the
// refusals of auto-run and of a second boss, the local map as an independent
// reader sees it, the packet fixtures (scatter over one or two pieces, a wrong
// length, an empty slot, malformed map packets, a result for another map),
// the packets after an unmarked slot read in turn on a second card's sends,
// and a scripted master whose notification comes before its result.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../../../tools/testsupport/xelo_process.h"
#include "CommRt.h"
#include "XeloBytes.h"
#include "XeloController.h"
#include "XeloGlobals.h"
#include "XeloNodeMap.h"
#include "XeloPrint.h"
#include "XeloRtLink.h"
#include "XeloSystemCtrl.h"
#include "commrt_ohci.h"
#include "plat/clock.h"
#include "plat/kernel.h"
#include "plat/ohci_model.h"
#include "xelo_startup_messages.h"


namespace {

// Whether text stands in the messages on a warning's line.
bool Warned(const std::string& m, const std::string& text) {
    const size_t at = m.find(text);
    if (at == std::string::npos) return false;
    const size_t from = m.rfind('\n', at);
    const size_t begin = from == std::string::npos ? 0 : from;
    return m.substr(begin, at - begin).find("WARNING: ") != std::string::npos;
}

class Transport : public ::testing::Test {
public:
    void SetUp() override {
        name_ = "VE_TR_SYS_ohcitest_" + std::to_string(getpid());
        ASSERT_EQ(0, XeloSystemCtrl_Init(name_.c_str(), &mem_, &fd_, 1000));
        unsetenv("nODE_mAP_lOG_nAME");
        unsetenv("nODE_mAP_nAME_iPaDDR");
        unsetenv("OHCI_IP_USES_CARD_NUMBER");
        XeloErrorStatus.store(0);
        XeloAutoRunMode = 0;
        XeloLogicalNode = 1;
        XeloInstanceId = 7;
        XeloMaster = 1;
        nbSubSys = 1;
        nbStatusToRem = 0;
        global_print_level = 2;
        GBLbuf.stop.store(0);
    }
    void TearDown() override {
        global_print_level = 4;
        for (PlatOhciCard* c : cards_) PlatOhciRemoveCard(c);
        XeloSystemCtrl_Stop(&mem_, &fd_);
    }
    std::string Messages() { return xelotest::TakeStartupMessages(&seen_); }
    PlatOhciCard* Add(uint64_t guid) {
        PlatOhciCardDesc d = {0x104C, 0x8023, 10, guid, bus_.c_str()};
        PlatOhciCard* c = PlatOhciAddCard(&d);
        if (c) cards_.push_back(c);
        return c;
    }
    xelotest::TempDir dir_;
    std::string bus_ = dir_.File("bus");
    std::vector<PlatOhciCard*> cards_;
    std::string name_, seen_;
    SystemControlMemory* mem_ = nullptr;
    int fd_ = -1;
};

TEST_F(Transport, BossTestComparesWholeHostNamesAndPassesOverForwardedNodes) {
    struct Case {
        const char* name;
        const char* map;  // null: unset
        std::vector<int> forwarded;
        int node, boss;
    } cases[] = {
        {"no node map: every node is a boss", nullptr, {}, 3, 1},
        {"an unlisted node is a boss", "1 alpha 2 beta", {}, 5, 1},
        {"a lower node on the same host", "1 alpha 2 alpha", {}, 2, 0},
        {"the lowest node of its host", "1 alpha 2 beta 3 beta", {}, 2, 1},
        {"alpha1 is not alpha12's machine", "1 alpha12 2 alpha1", {}, 2, 1},
        {"alpha12 is not alpha1's machine", "1 alpha1 2 alpha12", {}, 2, 1},
        {"a forwarded node is never a boss", "1 alpha 2 beta 3 beta", {2}, 2, 0},
        {"a forwarded lower node does not count", "1 alpha 2 beta 3 beta", {2}, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.map) setenv("nODE_mAP_lOG_nAME", c.map, 1);
        else unsetenv("nODE_mAP_lOG_nAME");
        nbStatusToRem = int8_t(c.forwarded.size());
        for (size_t i = 0; i < c.forwarded.size(); i++) listRemoveStatus[i] = c.forwarded[i];
        EXPECT_EQ(c.boss, IsBossOfOhci(c.node));
    }
}

TEST_F(Transport, AutoRunAndASecondBossAreRefused) {
    ExtraInfoBlock* block = nullptr;
    CommRtExtraFunc func = nullptr;
    XeloAutoRunMode = 1;
    EXPECT_EQ(5, CommRtInitOhci(nullptr, nullptr, &block, &func));
    EXPECT_EQ(32, XeloErrorStatus.load());
    XeloAutoRunMode = 0;
    XeloErrorStatus.store(0);
    name_attach_t* other = name_attach(nullptr, "Xelo/CommRtOhci", 0);
    ASSERT_TRUE(other) << "the machine's name is free at first";
    EXPECT_EQ(5, CommRtInitOhci(nullptr, nullptr, &block, &func));
    EXPECT_EQ(32, XeloErrorStatus.load());
    EXPECT_EQ(nullptr, block);
    EXPECT_NE(std::string::npos, Messages().find("CommRtInitOhci: OHCI device already in use"));
    name_detach(other, 0);
}

TEST_F(Transport, TheCardNumberListOpensOnlyThisMachinesCardAndAnOddSpeedIsIgnored) {
    ASSERT_TRUE(Add(0x1111));
    ASSERT_TRUE(Add(0x2222));
    setenv("nODE_mAP_lOG_nAME", "1 alpha", 1);
    setenv("nODE_mAP_nAME_iPaDDR", "alpha 10.0.0.1", 1);
    setenv("OHCI_IP_USES_CARD_NUMBER", "10.0.0.9 0 10.0.0.1 1", 1);
    setenv("OHCI_SPEED", "200 ", 1);
    ExtraInfoBlock* block = nullptr;
    CommRtExtraFunc func = nullptr;
    ASSERT_EQ(0, CommRtInitOhci(nullptr, nullptr, &block, &func));
    unsetenv("OHCI_IP_USES_CARD_NUMBER");
    unsetenv("OHCI_SPEED");
    ASSERT_TRUE(block);
    EXPECT_EQ(16, block->dataLength) << "cards 0 and 1 in the block";
    EXPECT_EQ(0u, XeloGetField<uint32_t>(XeloExtraInfoData(block), 4)) << "card 0 not opened";
    EXPECT_EQ(0x2222u, XeloGetField<uint32_t>(XeloExtraInfoData(block), 12));
    free(block);
    EXPECT_EQ(1, ohciCards.handles[1].open);
    EXPECT_EQ(0, ohciCards.handles[0].open);
    const std::string m = Messages();
    EXPECT_NE(std::string::npos, m.find("CommRtInitOhci: card # 1 specified by env var OHCI_IP_USES_CARD_NUMBER")) << m;
    EXPECT_EQ(std::string::npos, m.find("Ohci desired speed")) << m;
    shm_unlink("/OHCI_LOCAL_MAP_7");
}

// A card number the driver does not have (4 or more, however large) is
// still this machine's choice: only it is tried, it fails with both
// messages and 22, and no card is left open.
TEST_F(Transport, ACardNumberOfFourOrMoreIsTriedAloneAndFailsWithBothMessages) {
    ASSERT_TRUE(Add(0x1111));
    ASSERT_TRUE(Add(0x2222));
    setenv("nODE_mAP_lOG_nAME", "1 alpha", 1);
    setenv("nODE_mAP_nAME_iPaDDR", "alpha 10.0.0.1", 1);
    struct Case {
        const char* value;
        int card;
    } cases[] = {{"10.0.0.1 4", 4}, {"10.0.0.9 1 10.0.0.1 7", 7}, {"10.0.0.1 99999999999", 2147483647}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("OHCI_IP_USES_CARD_NUMBER", c.value, 1);
        XeloErrorStatus.store(0);
        ExtraInfoBlock* block = nullptr;
        CommRtExtraFunc func = nullptr;
        EXPECT_EQ(22, CommRtInitOhci(nullptr, nullptr, &block, &func));
        EXPECT_EQ(nullptr, block);
        EXPECT_EQ(32, XeloErrorStatus.load());
        const std::string m = Messages();
        const std::string n = std::to_string(c.card);
        EXPECT_NE(std::string::npos, m.find("card # " + n + " specified by env var OHCI_IP_USES_CARD_NUMBER")) << m;
        EXPECT_NE(std::string::npos, m.find("Could not open OHCI card (# " + n + ")")) << m;
        EXPECT_NE(std::string::npos, m.find("Could not open OHCI card # " + n)) << m;
        for (OhciDeviceStruct* o : OhciCardDevice) EXPECT_EQ(nullptr, o) << "no card opened";
        CommRtCloseOhci();
    }
    unsetenv("OHCI_IP_USES_CARD_NUMBER");
    shm_unlink("/OHCI_LOCAL_MAP_7");
}

// A card that another client of the process holds and reserved: the boss's
// open of every card counts it once more and gives that back at once, so
// after the transport's close only that client's open remains.
TEST_F(Transport, ACardAnotherClientHoldsIsLeftWithThatClientsOpenAloneAfterTheClose) {
    ASSERT_TRUE(Add(0x1111));
    ASSERT_TRUE(Add(0x2222));
    setenv("nODE_mAP_lOG_nAME", "1 alpha", 1);
    setenv("nODE_mAP_nAME_iPaDDR", "alpha 10.0.0.1", 1);
    OhciHandle other = nullptr;
    uint32_t speed = 0;
    int32_t ports = 0;
    ASSERT_EQ(1, OhciOpenAndInitCard(1, &other, 400, &speed, &ports));
    ASSERT_EQ(1, OhciReserveCard(other, 2));
    ExtraInfoBlock* block = nullptr;
    CommRtExtraFunc func = nullptr;
    ASSERT_EQ(0, CommRtInitOhci(nullptr, nullptr, &block, &func)) << Messages();
    free(block);
    EXPECT_EQ(1, ohciCards.handles[0].open);
    EXPECT_EQ(0, ohciCards.handles[1].open);
    ASSERT_EQ(other, OhciCardDevice[1]) << "the other client's card is still open";
    EXPECT_EQ(1, other->clients) << "the transport's open of the reserved card was given back";
    CommRtCloseOhci();
    EXPECT_EQ(nullptr, OhciCardDevice[0]) << "the transport's own card is closed";
    ASSERT_EQ(other, OhciCardDevice[1]) << "the other client's card is still open";
    EXPECT_EQ(1, OhciClose(other));
    EXPECT_EQ(nullptr, OhciCardDevice[1]);
    shm_unlink("/OHCI_LOCAL_MAP_7");
}

// Connections of node 1: to and from 2, to 3, from 4; one 12-byte block each.
struct Links {
    uint8_t data[4][12] = {};
    CommRtBlock block[4];
    CommRtBlkList list[4];
    RtConn conn[4] = {};
    XferList send{}, recv{};
    Links() {
        const int peers[4] = {2, 3, 2, 4};
        for (int i = 0; i < 4; i++) {
            block[i] = {data[i], 12};
            list[i] = {1, 12, &block[i]};
            conn[i].commType = COMMRT_TYPE_OHCI;
            EXPECT_EQ(0, i < 2 ? CommRtSendInit(&conn[i], peers[i], &list[i]) : CommRtRecvInit(&conn[i], peers[i], &list[i]));
        }
        send.numXfers = 2;
        send.xfers[0] = &conn[0];
        send.xfers[1] = &conn[1];
        recv.numXfers = 2;
        recv.xfers[0] = &conn[2];
        recv.xfers[1] = &conn[3];
    }
    ~Links() { CommRtClose(); }
};

TEST_F(Transport, TheBossPublishesTheLocalMapAsAnIndependentReaderSeesItAndHandsOverItsGuids) {
    ASSERT_TRUE(Add(0x0011223344556677ull));
    Links l;
    ExtraInfoBlock* block = nullptr;
    CommRtExtraFunc func = nullptr;
    ASSERT_EQ(0, CommRtInitOhci(&l.send, &l.recv, &block, &func));
    EXPECT_EQ(OhciExtraInitFunc, func);
    ASSERT_TRUE(block);
    EXPECT_EQ(8, block->dataLength);
    EXPECT_EQ(1, block->logicalNode);
    EXPECT_EQ(0x00112233u, XeloGetField<uint32_t>(XeloExtraInfoData(block), 0));
    EXPECT_EQ(0x44556677u, XeloGetField<uint32_t>(XeloExtraInfoData(block), 4));
    free(block);

    // the reader knows only the layout: count, then 135-byte entries (node,
    // flags, count, 22 six-byte connections)
    const std::string script =
        "import sys\n"
        "b = open('/dev/shm/OHCI_LOCAL_MAP_7', 'rb').read()\n"
        "assert len(b) == 136, len(b)\n"
        "e = b[1:136]\n"
        "conns = [tuple(e[3 + 6 * k: 9 + 6 * k]) for k in range(e[2])]\n"
        "print(b[0], e[0], e[1], e[2], ' '.join('%d:%d' % (c[0], c[1]) for c in conns))\n";
    const std::string py = dir_.File("reader.py");
    FILE* f = fopen(py.c_str(), "w");
    ASSERT_TRUE(f);
    fputs(script.c_str(), f);
    fclose(f);
    FILE* p = popen(("python3 " + py).c_str(), "r");
    ASSERT_TRUE(p);
    char line[256] = {};
    ASSERT_TRUE(fgets(line, sizeof line, p));
    pclose(p);
    EXPECT_EQ(std::string("1 1 1 3 2:3 3:1 4:2\n"), line) << "one entry, node 1, published, flags 0x03, 0x01, 0x02";

    // a slot the driver did not fill is never read (and is released); a
    // packet of another length is dropped
    OhciConnEntry e{};
    e.peer = 2;
    e.localCard = 0;
    e.conn = &l.conn[2];
    OhciRecvReqCounters counters{0, 1};
    uint8_t packet[16];
    memset(packet, 0xAB, sizeof packet);
    e.request.counters = &counters;
    e.request.data[0] = packet;
    e.request.length[0] = 12;
    e.request.full[0] = 0;
    memset(l.data[2], 0, 12);
    EXPECT_EQ(22, CommRtRecvOhci(&e, nullptr, nullptr));
    EXPECT_EQ(0, l.data[2][0]) << "nothing copied from an empty slot";
    counters.available = 1;
    e.request.readIndex = 0;
    e.request.full[0] = 1;
    e.request.length[0] = 16;
    EXPECT_EQ(5, CommRtRecvOhci(&e, nullptr, nullptr));
    EXPECT_EQ(0, l.data[2][0]) << "nothing copied from a packet of another length";
    counters.available = 1;
    e.request.full[0] = 1;
    e.request.readIndex = 0;
    e.request.length[0] = 12;
    EXPECT_EQ(0, CommRtRecvOhci(&e, nullptr, nullptr));
    EXPECT_EQ(0xAB, l.data[2][11]);
    e.request.counters = nullptr;
    // node 2's request takes every remote card (its GUID is unknown): node 4's
    // may not take its place
    void* context = nullptr;
    CommRtXferFunc xfer = nullptr;
    EXPECT_EQ(0, CommRtRecvPrepOhci(2, &context, &xfer));
    EXPECT_EQ(0, XeloErrorStatus.load());
    EXPECT_EQ(22, CommRtRecvPrepOhci(4, &context, &xfer));
    EXPECT_EQ(14, XeloErrorStatus.load());
    const std::string m = Messages();
    EXPECT_NE(std::string::npos, m.find("CommRtRecvOhci: current buffer does not contain data")) << m;
    shm_unlink("/OHCI_LOCAL_MAP_7");
}

TEST_F(Transport, APacketIsScatteredOverOneOrTwoPiecesOnlyWhenItHasTheConnectionsLength) {
    uint8_t src[16];
    for (int i = 0; i < 16; i++) src[i] = uint8_t(i + 1);
    struct Case {
        const char* name;
        std::vector<uint32_t> blocks;
        uint32_t first, second;  // piece lengths (second 0: one piece)
        int result;
    } cases[] = {
        {"one piece", {3, 5, 4}, 12, 0, 0},
        {"wrap in the middle of a block", {3, 5, 4}, 5, 7, 0},
        {"wrap between two blocks", {3, 5, 4}, 8, 4, 0},
        {"padding to 4 bytes is not scattered", {3, 5, 2}, 12, 0, 0},
        {"a short packet is dropped", {3, 5, 4}, 8, 0, 5},
        {"a long packet is dropped", {3, 5, 4}, 12, 4, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t dest[20];
        memset(dest, 0xEE, sizeof dest);
        std::vector<CommRtBlock> b;
        uint32_t off = 0, total = 0;
        for (uint32_t n : c.blocks) {
            b.push_back({dest + off, n});
            off += n + 1;  // a guard byte after each block
            total += n;
        }
        CommRtBlkList list{uint16_t(b.size()), total, b.data()};
        // the two pieces lie apart, as round the end of the driver's buffer
        uint8_t p1[16], p2[16];
        memcpy(p1, src, c.first);
        memcpy(p2, src + c.first, c.second);
        EXPECT_EQ(c.result, OhciScatter(&list, p1, c.first, c.second ? p2 : nullptr, c.second));
        uint32_t k = 0;
        for (size_t i = 0; i < b.size(); i++) {
            const uint8_t* d = static_cast<uint8_t*>(b[i].data);
            for (uint32_t j = 0; j < b[i].length; j++, k++)
                EXPECT_EQ(c.result == 0 ? src[k] : 0xEE, d[j]) << "block " << i << " byte " << j;
            EXPECT_EQ(0xEE, d[b[i].length]) << "guard after block " << i;
        }
    }
}

// Node 1's transport on card 0 of the bus, its connections in l.
void InitNodeOneOnCardZero(Links& l) {
    setenv("nODE_mAP_lOG_nAME", "1 alpha", 1);
    setenv("nODE_mAP_nAME_iPaDDR", "alpha 10.0.0.1", 1);
    setenv("OHCI_IP_USES_CARD_NUMBER", "10.0.0.1 0", 1);
    ExtraInfoBlock* block = nullptr;
    CommRtExtraFunc func = nullptr;
    ASSERT_EQ(0, CommRtInitOhci(&l.send, &l.recv, &block, &func));
    unsetenv("OHCI_IP_USES_CARD_NUMBER");
    free(block);
    shm_unlink("/OHCI_LOCAL_MAP_7");
    ASSERT_EQ(1, ohciCards.handles[0].open);
}

// One search for packets on each card.
void SearchBoth(OhciHandle a, OhciHandle b) {
    OhciSearchArg x = {a, 5}, y = {b, 5};
    OhciSearchPacket(&x);
    OhciSearchPacket(&y);
}

// Card 1, on the same bus as node 1's card mine, opened here as node 2's
// (peer), probed, once the two cards see each other: mine as peer sees it,
// peer as mine sees it.
void OpenPeerCard(OhciHandle mine, OhciHandle* peer, OhciRemoteCard** mineSeen, OhciRemoteCard** peerSeen) {
    uint32_t speed = 0;
    int32_t ports = 0;
    ASSERT_TRUE(OhciOpenAndInitCard(1, peer, 400, &speed, &ports));
    ASSERT_EQ(0, OhciProbeAllConnectedCards(1, 10000, nullptr));
    OhciGuid toMine = {mine->guidHi, mine->guidLo}, toPeer = {(*peer)->guidHi, (*peer)->guidLo};
    *mineSeen = *peerSeen = nullptr;
    for (const uint64_t until = PlatNowNs() + 10000000000ull;
         !*mineSeen || (*mineSeen)->fwNodeId != mine->localFwNodeId || !*peerSeen ||
         (*peerSeen)->fwNodeId != (*peer)->localFwNodeId;) {
        ASSERT_LT(PlatNowNs(), until) << "the cards never saw each other";
        SearchBoth(*peer, mine);
        *mineSeen = *peerSeen = nullptr;
        OhciFindRemoteCardByGuid(*peer, &toMine, mineSeen);
        OhciFindRemoteCardByGuid(mine, &toPeer, peerSeen);
    }
}

// Card 0 is the transport's (node 1 receives from node 2 on it); card 1, on
// the same bus, is opened here and sends node 2's 12-byte packets to it.
// Once a counted packet's slot is found unmarked (the driver's marks and
// count disagree), that receive fails without reading; the packets after it
// are each read in the step they came, the two slots still in turn.
TEST_F(Transport, AnUnmarkedSlotIsNotReadAndThePacketsAfterItComeInTurn) {
    ASSERT_TRUE(Add(0x1111));
    ASSERT_TRUE(Add(0x2222));
    Links l;
    ASSERT_NO_FATAL_FAILURE(InitNodeOneOnCardZero(l));
    ASSERT_EQ(0, ohciCards.handles[1].open);
    OhciHandle mine = ohciCards.handles[0].handle;
    OhciHandle peer = nullptr;
    OhciRemoteCard *remote = nullptr, *mineAsSeen = nullptr;
    struct Closer {
        OhciHandle* h;
        ~Closer() {
            if (*h) OhciClose(*h);
        }
    } closer{&peer};
    ASSERT_NO_FATAL_FAILURE(OpenPeerCard(mine, &peer, &remote, &mineAsSeen));
    OhciAsyncSendDescr* d = nullptr;
    ASSERT_EQ(0, OhciAllocAsyncSendDescr(peer, 12, &d));
    auto send = [&](uint8_t mark) {
        ASSERT_EQ(0, OhciWaitLastSendDone(peer, d));
        memset(d->data, mark, 12);
        ASSERT_EQ(0, OhciStartAsyncSend(peer, d, remote));
    };

    OhciConnEntry e{};
    e.peer = 2;
    e.localCard = 0;
    e.conn = &l.conn[2];
    e.request.guidHi = peer->guidHi;
    e.request.guidLo = peer->guidLo;
    ASSERT_EQ(0, OhciAddRecvRequest(mine, &e.request));
    send(0x01);
    for (const uint64_t until = PlatNowNs() + 10000000000ull; e.request.counters->available == 0;) {
        ASSERT_LT(PlatNowNs(), until) << "the first packet never came";
        OhciSearchArg a = {mine, 5};
        OhciSearchPacket(&a);
    }
    e.request.full[e.request.readIndex] = 0;  // counted, not marked
    EXPECT_EQ(22, CommRtRecvOhci(&e, nullptr, nullptr));
    EXPECT_EQ(0, l.data[2][0]) << "the unmarked slot was read";
    const size_t seen = Messages().size();
    EXPECT_NE(std::string::npos, Messages().find("CommRtRecvOhci: current buffer does not contain data"));
    for (uint8_t mark = 0x02; mark <= 0x05; mark++) {
        SCOPED_TRACE(int(mark));
        send(mark);
        ASSERT_EQ(0, CommRtRecvOhci(&e, nullptr, nullptr));
        EXPECT_EQ(mark, l.data[2][0]);
        EXPECT_EQ(mark, l.data[2][11]);
    }
    EXPECT_EQ(std::string::npos, Messages().find("does not contain data", seen)) << "once only";
    OhciRemoveAllRecvRequests(mine);
    OhciFreeAsyncSendDescr(peer, d);
    free(e.request.counters);
}

// Node 1's transport on card 0 exchanges with node 2, whose card 1 on the
// same bus the test drives. A bus reset from elsewhere flushes node 1's
// packet of one step: node 1, waiting for node 2's answer that cannot come,
// says the loss (card, peer, ack); the next step's send is not failed and its
// own packet goes out, the exchange goes on both ways, and the loss is
// counted once, at the transport's close.
TEST_F(Transport, APacketABusResetFlushedIsSaidAndCountedAndTheExchangeGoesOn) {
    ASSERT_TRUE(Add(0x1111));
    ASSERT_TRUE(Add(0x2222));
    Links l;
    ASSERT_NO_FATAL_FAILURE(InitNodeOneOnCardZero(l));
    OhciHandle mine = ohciCards.handles[0].handle;
    PlatOhciCard* mineModel = mine->guidLo == 0x1111 ? cards_[0] : cards_[1];
    OhciHandle peer = nullptr;
    OhciRemoteCard *mineSeen = nullptr, *peerSeen = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenPeerCard(mine, &peer, &mineSeen, &peerSeen));
    ASSERT_EQ(2, mine->nodeCount);
    // node 1's connections with node 2, through the transport's own calls
    void *sendCtx = nullptr, *recvCtx = nullptr, *arg1 = nullptr, *arg2 = nullptr;
    CommRtXferFunc xfer = nullptr;
    ASSERT_EQ(0, CommRtSendPrepOhci(2, &sendCtx, &xfer));
    ASSERT_EQ(0, CommRtBufPrepOhci(sendCtx, nullptr, 1, &arg1, &arg2));
    ASSERT_EQ(0, CommRtRecvPrepOhci(2, &recvCtx, &xfer));
    OhciAsyncSendDescr* d = static_cast<OhciAsyncSendDescr*>(arg1);
    // node 2's side
    OhciRecvRequest fromMine{};
    fromMine.guidHi = mine->guidHi;
    fromMine.guidLo = mine->guidLo;
    ASSERT_EQ(0, OhciAddRecvRequest(peer, &fromMine));
    OhciAsyncSendDescr* back = nullptr;
    ASSERT_EQ(0, OhciAllocAsyncSendDescr(peer, 12, &back));
    struct Closer {
        OhciHandle h;
        OhciAsyncSendDescr* d;
        OhciRecvRequest* r;
        ~Closer() {
            OhciRemoveAllRecvRequests(h);
            OhciFreeAsyncSendDescr(h, d);
            free(r->counters);
            OhciClose(h);
        }
    } closer{peer, back, &fromMine};
    double step = 0;
    XeloActualStep = &step;
    // one step: node 1 sends its mark, node 2 takes it (when it comes) and
    // answers with the mark + 0x80, which node 1 receives
    auto exchange = [&](uint8_t mark, bool arrives) {
        step = mark;
        memset(l.data[0], mark, 12);
        ASSERT_EQ(0, CommRtSendOhci(sendCtx, arg1, nullptr)) << "the send of step " << int(mark);
        if (arrives) {
            ASSERT_EQ(0, OhciWaitRecvReqAvail(peer, &fromMine, nullptr, 10000)) << "node 2 got step " << int(mark);
            EXPECT_EQ(mark, fromMine.data[fromMine.readIndex][0]);
            EXPECT_EQ(mark, fromMine.data[fromMine.readIndex][11]);
            OhciSetRecvReqDone(peer, &fromMine);
        }
        ASSERT_EQ(0, OhciWaitLastSendDone(peer, back));
        memset(back->data, mark | 0x80, 12);
        ASSERT_EQ(0, OhciStartAsyncSend(peer, back, mineSeen));
        ASSERT_EQ(0, CommRtRecvOhci(recvCtx, nullptr, nullptr));
        EXPECT_EQ(mark | 0x80, l.data[2][0]);
    };
    exchange(1, true);
    // the reset: node 1's card stays in its self-ID phase, sending flushes
    PlatOhciSetSelfIdDelay(mineModel, 600000000000ull);
    const uint8_t genMine = mine->busResetGeneration, genPeer = peer->busResetGeneration;
    PlatOhciBusResetFromOutside(mineModel);
    step = 2;
    memset(l.data[0], 2, 12);
    ASSERT_EQ(0, CommRtSendOhci(sendCtx, arg1, nullptr));
    EXPECT_EQ(0x0Fu, (d->lastPosted[3] >> 16) & 0x1F) << "flushed";
    EXPECT_EQ(std::string::npos, Messages().find("not acknowledged")) << "said once its status is seen";
    PlatOhciSetSelfIdDelay(mineModel, 0);
    for (const uint64_t until = PlatNowNs() + 10000000000ull;
         mine->busResetGeneration == genMine || peer->busResetGeneration == genPeer;) {
        ASSERT_LT(PlatNowNs(), until) << "the reset was never handled";
        SearchBoth(peer, mine);
    }
    // node 2 waits for step 2's packet, node 1 for node 2's answer: the loss
    // is said while node 1 waits (a stop, once it is, ends the wait)
    std::thread stopper([] {
        for (const uint64_t until = PlatNowNs() + 20000000000ull; ohciNotAcked.load() == 0 && PlatNowNs() < until;)
            PlatSleepMs(1);
        GBLbuf.stop.store(1);
    });
    EXPECT_EQ(4, CommRtRecvOhci(recvCtx, nullptr, nullptr));
    stopper.join();
    GBLbuf.stop.store(0);
    EXPECT_EQ(1u, ohciNotAcked.load());
    EXPECT_EQ(0, fromMine.counters->available) << "step 2's packet never came";
    const std::string m = Messages();
    EXPECT_TRUE(Warned(m, "IEEE 1394: (card # 0) a packet to logical node 2 was not acknowledged complete (ack 0x0f)")) << m;
    for (uint8_t mark = 3; mark <= 6; mark++) exchange(mark, true);
    EXPECT_EQ(std::string::npos, Messages().find("not acknowledged", m.size())) << "the first loss only is warned of";
    EXPECT_EQ(0, XeloErrorStatus.load());
    XeloActualStep = nullptr;
    CommRtCloseOhci();
    const std::string end = Messages();
    EXPECT_TRUE(Warned(end, "IEEE 1394: 1 packets were not acknowledged complete")) << end;
}

// A map packet: card count, per card owner, bus count and entries; then the
// subsystem count and 135-byte entries.
std::vector<uint8_t> MapPacket(std::vector<int> busCounts, int subsystems, int conns) {
    std::vector<uint8_t> p;
    p.push_back(uint8_t(busCounts.size()));
    for (int bc : busCounts) {
        p.push_back(3);
        p.push_back(uint8_t(bc));
        for (int e = 0; e < bc * 13; e++) p.push_back(uint8_t(e));
    }
    p.push_back(uint8_t(subsystems));
    for (int s = 0; s < subsystems; s++) {
        std::vector<uint8_t> e(135, 0);
        e[0] = uint8_t(s + 1);
        e[2] = uint8_t(conns);
        e[3] = 9;
        p.insert(p.end(), e.begin(), e.end());
    }
    return p;
}

TEST_F(Transport, MalformedMapPacketsAreRefusedBeforeAnythingIsAllocated) {
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        size_t cut;  // bytes taken off the end
        int result;
    } cases[] = {
        {"well formed", MapPacket({2, 0}, 2, 22), 0, 0},
        {"five cards", MapPacket({1, 1, 1, 1, 1}, 1, 1), 0, 32},
        {"64 bus entries", MapPacket({64}, 1, 1), 0, 32},
        {"23 subsystems", MapPacket({1}, 23, 1), 0, 32},
        {"23 connections", MapPacket({1}, 1, 23), 0, 32},
        {"card table past the packet", MapPacket({2}, 0, 0), 14, 32},
        {"local map past the packet", MapPacket({1}, 2, 1), 1, 32},
        {"empty", {}, 0, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> p = c.packet;
        p.resize(p.size() - c.cut);
        // split in two pieces wherever it falls
        const uint32_t first = uint32_t(p.size() / 3), second = uint32_t(p.size()) - first;
        std::vector<uint8_t> a(p.begin(), p.begin() + first), b(p.begin() + first, p.end());
        OhciCardMap* cards = nullptr;
        uint8_t* map = nullptr;
        uint32_t cl = 0, ml = 0;
        EXPECT_EQ(c.result, DecompressLocalMap(&cards, &cl, &map, &ml, a.data(), first, b.data(), second));
        if (c.result == 0) {
            ASSERT_TRUE(cards && map);
            EXPECT_EQ(2, cards->count);
            EXPECT_EQ(2, cards->card[0].busCount);
            EXPECT_EQ(25, cards->card[0].bus[1].b[12]);
            EXPECT_EQ(3, cards->card[1].owner);
            EXPECT_EQ(1u + 2 + 26 + 2, cl);
            EXPECT_EQ(271u, ml);
            EXPECT_EQ(2, map[0]);
            EXPECT_EQ(2, CommRtMapEntry(map, 1)->logicalNode);
            EXPECT_EQ(22, CommRtMapEntry(map, 1)->count);
            EXPECT_EQ(9, CommRtMapEntry(map, 1)->conn[0].peer);
        } else {
            EXPECT_EQ(nullptr, cards);
            EXPECT_EQ(nullptr, map);
        }
        free(cards);
        free(map);
    }
    EXPECT_NE(std::string::npos, Messages().find("malformed map packet"));
}

TEST_F(Transport, AResultIsAppliedOnlyToTheMapItWasMadeFor) {
    auto make = [](int node, int peer) {
        std::vector<uint8_t> m(CommRtLocalMapBytes(1), 0);
        m[0] = 1;
        OhciSubsysMapEntry* e = CommRtMapEntry(m.data(), 0);
        e->logicalNode = uint8_t(node);
        e->count = 1;
        e->conn[0].peer = uint8_t(peer);
        e->conn[0].flags = 3;
        return m;
    };
    struct Case {
        const char* name;
        int node, peer;
        int result;
    } cases[] = {{"another subsystem", 3, 1, 32}, {"another peer", 2, 4, 32}, {"the same map", 2, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> own = make(2, 1), got = make(c.node, c.peer);
        OhciSubsysMapEntry* g = CommRtMapEntry(got.data(), 0);
        g->conn[0].flags = 0x0F;
        g->conn[0].localSendCardNumber = 1;
        g->conn[0].remRecvCardNumber = 2;
        OhciCardMap mine{}, theirs{};
        mine.count = theirs.count = 2;
        theirs.card[1].owner = 2;
        XeloErrorStatus.store(0);
        EXPECT_EQ(c.result, OhciApplyResult(&mine, own.data(), &theirs, got.data()));
        const OhciConnMapEntry& x = CommRtMapEntry(own.data(), 0)->conn[0];
        EXPECT_EQ(c.result ? 3 : 0x0F, x.flags);
        EXPECT_EQ(c.result ? 0 : 1, x.localSendCardNumber);
        EXPECT_EQ(c.result ? 0 : 2, x.remRecvCardNumber);
        EXPECT_EQ(c.result ? 0 : 2, mine.card[1].owner);
        EXPECT_EQ(c.result ? 32 : 0, XeloErrorStatus.load());
    }
}

// The master's side, scripted on a card of its own in a child process: asks
// for the map until it comes, announces the end, and only then sends the
// result, with the assigned directions of the one connection on card 0.
[[noreturn]] void ScriptedMaster(const std::string& bus, uint64_t guid, uint64_t peerGuid, uint8_t assigned) {
    PlatOhciCardDesc d = {0x104C, 0x8023, 10, guid, bus.c_str()};
    PlatOhciCard* card = PlatOhciAddCard(&d);
    OhciHandle h = nullptr;
    uint32_t speed = 0;
    int32_t ports = 0;
    if (!card || !OhciOpenAndInitCard(0, &h, 400, &speed, &ports)) _exit(2);
    const uint64_t deadline = PlatNowNs() + 20000000000ull;
    OhciGuid g = {uint32_t(peerGuid >> 32), uint32_t(peerGuid)};
    OhciRemoteCard* remote = nullptr;
    while (OhciFindRemoteCardByGuid(h, &g, &remote) != 0 || !remote) {
        OhciSearchArg a = {h, 50};
        OhciSearchPacket(&a);
        if (PlatNowNs() > deadline) _exit(3);
    }
    OhciRecvRequest req{};
    req.guidHi = g.hi;
    req.guidLo = g.lo;
    OhciAsyncSendDescr* ask = nullptr;
    if (OhciAddRecvRequest(h, &req) != 0 || OhciAllocAsyncSendDescr(h, 8, &ask) != 0) _exit(4);
    const uint8_t request[8] = {0xA5, 0x5A, 0xB4, 0x4B, 0xC3, 0x3C, 0xD2, 0x2D};
    std::vector<uint8_t> map;
    while (map.empty()) {
        OhciWaitLastSendDone(h, ask);
        memcpy(ask->data, request, 8);
        if (OhciStartAsyncSend(h, ask, remote) != 0) _exit(5);
        if (OhciWaitRecvReqAvail(h, &req, nullptr, 750) == 0) {
            const int s = req.readIndex;
            map.assign(req.data[s], req.data[s] + req.length[s]);
            if (req.data2[s]) map.insert(map.end(), req.data2[s], req.data2[s] + req.length2[s]);
            OhciSetRecvReqDone(h, &req);
        }
        if (PlatNowNs() > deadline) _exit(6);
    }
    // the result: the machine's own tables with its one connection on card 0
    size_t off = 1;
    for (int c = 0; c < map[0]; c++) off += 2 + 13 * size_t(map[off + 1]);
    if (off >= map.size() || map[off] != 1) _exit(10);  // the machine has one subsystem
    OhciSubsysMapEntry* e = reinterpret_cast<OhciSubsysMapEntry*>(&map[off + 1]);
    e->conn[0].flags |= assigned;
    map[1] = 2;  // card 0 serves node 2
    if (OhciBroadcastLocalMapsDone(h, 0x0100000A) != 0) _exit(7);
    for (uint64_t until = PlatNowNs() + 400000000ull; PlatNowNs() < until;) {
        OhciSearchArg a = {h, 20};
        OhciSearchPacket(&a);
    }
    OhciAsyncSendDescr* result = nullptr;
    if (OhciAllocAsyncSendDescr(h, uint32_t(map.size()), &result) != 0) _exit(8);
    memcpy(result->data, map.data(), map.size());
    if (OhciStartAsyncSend(h, result, remote) != 0) _exit(9);
    for (uint64_t until = PlatNowNs() + 2000000000ull; PlatNowNs() < until;) {
        OhciSearchArg a = {h, 20};
        OhciSearchPacket(&a);
    }
    _exit(0);
}

void RunExchange(Transport* t, const std::string& bus, uint8_t assigned, int expect, std::string* messages,
                 int countByte = -1);

TEST_F(Transport, AnotherBossLeavesTheExchangeOnlyWithBothTheResultAndTheNotification) {
    std::string m;
    RunExchange(this, bus_, 0x0C, 22, &m);  // 22: no controller for the second exchange
    EXPECT_NE(std::string::npos, m.find("ExchangeLocalMap: (card # 0) got map from master")) << m;
    EXPECT_NE(std::string::npos, m.find("ExchangeLocalMap: logical node 2 send to logical node 1 through card # 0")) << m;
    EXPECT_NE(std::string::npos, m.find("CommRtInitOhci: OpenOneOhciCard done for card # 0")) << m;
    EXPECT_EQ(std::string::npos, m.find("Cannot communicate with all OHCI cards.")) << m;
}

// A direction the master left without a card goes over card 0 when the
// other direction opened it here (a warning says so), else the stage fails
// naming the peer. (Either way the stage then ends for want of a controller.)
TEST_F(Transport, ADirectionTheMasterLeftWithoutACardTakesCardZeroOnlyWhenItIsOpenHere) {
    std::string m;
    RunExchange(this, bus_, 0x04, 22, &m);  // the send direction on card 0
    EXPECT_NE(std::string::npos, m.find("CommRtInitOhci: OpenOneOhciCard done for card # 0")) << m;
    EXPECT_TRUE(Warned(m, "CommRtInitOhci: no OHCI card assigned to receive from logical node 1: card # 0 carries it")) << m;
    EXPECT_EQ(std::string::npos, m.find("card # 0 is not open here")) << m;
}

TEST_F(Transport, ADirectionTheMasterLeftWithoutACardFailsTheStageWhenCardZeroIsNotOpenHere) {
    std::string m;
    RunExchange(this, bus_, 0x00, 22, &m);  // nothing assigned: no card opened
    EXPECT_NE(std::string::npos,
              m.find("CommRtInitOhci: no OHCI card assigned to receive from logical node 1, and card # 0 is not open here"))
        << m;
    EXPECT_EQ(std::string::npos, m.find("OpenOneOhciCard done")) << m;
}

// Another program of the machine changed the local map's count byte after
// the boss wrote it: the boss sends the master, and takes its result into,
// only the entries it wrote.
TEST_F(Transport, ACountByteAnotherProgramChangedMakesTheBossSendAndTakeNoMoreThanItWrote) {
    std::string m;
    RunExchange(this, bus_, 0x0C, 22, &m, 200);  // entries far past the map's end
    EXPECT_NE(std::string::npos, m.find("ExchangeLocalMap: (card # 0) got map from master")) << m;
    EXPECT_NE(std::string::npos, m.find("ExchangeLocalMap: logical node 2 send to logical node 1 through card # 0")) << m;
}

void RunExchange(Transport* t, const std::string& bus, uint8_t assigned, int expect, std::string* messages,
                 int countByte) {
    const uint64_t masterGuid = 0x00A0A0A0000000A0ull, ownGuid = 0x00B0B0B0000000B0ull;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        global_print_level = 4;
        ScriptedMaster(bus, masterGuid, ownGuid, assigned);
    }
    setenv("nODE_mAP_lOG_nAME", "1 alpha 2 beta", 1);
    setenv("nODE_mAP_nAME_iPaDDR", "alpha 10.0.0.1 beta 10.0.0.2", 1);
    XeloLogicalNode = 2;
    XeloMaster = 0;
    nbSubSys = 2;
    ASSERT_TRUE(t->Add(ownGuid));
    uint8_t in[8] = {}, out[8] = {};
    CommRtBlock bi{in, 8}, bo{out, 8};
    CommRtBlkList li{1, 8, &bi}, lo{1, 8, &bo};
    RtConn rc{}, sc{};
    rc.commType = sc.commType = COMMRT_TYPE_OHCI;
    ASSERT_EQ(0, CommRtRecvInit(&rc, 1, &li));
    ASSERT_EQ(0, CommRtSendInit(&sc, 1, &lo));
    XferList send{}, recv{};
    send.numXfers = recv.numXfers = 1;
    send.xfers[0] = &sc;
    recv.xfers[0] = &rc;
    ExtraInfoBlock* block = nullptr;
    CommRtExtraFunc func = nullptr;
    ASSERT_EQ(0, CommRtInitOhci(&send, &recv, &block, &func));
    free(block);
    if (countByte >= 0) {  // another program of the machine writes the map's count byte
        const int fd = shm_open("/OHCI_LOCAL_MAP_7", O_RDWR, 0);
        ASSERT_GE(fd, 0);
        const uint8_t b = uint8_t(countByte);
        ASSERT_EQ(1, pwrite(fd, &b, 1, 0));
        close(fd);
    }
    // the controller's reply to stage 0: both machines' GUIDs
    uint8_t reply[2 + 2 * 14] = {};
    XeloPutU16(reply, 0, 2);
    const uint64_t guids[2] = {masterGuid, ownGuid};
    for (int i = 0; i < 2; i++) {
        uint8_t* b = reply + 2 + 14 * i;
        XeloPutU16(b, 0, 8);
        XeloPutU16(b, 2, uint16_t(i + 1));
        XeloPutField<uint32_t>(b, 6, uint32_t(guids[i] >> 32));
        XeloPutField<uint32_t>(b, 10, uint32_t(guids[i]));
    }
    int done = 0;
    tmpCtrlSock = 0;
    EXPECT_EQ(expect, OhciExtraInitFunc(reply, &done));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    *messages = t->Messages();
    EXPECT_EQ(32, XeloErrorStatus.load()) << "a failing stage without its own status names the transport";
    EXPECT_NE(0, access("/dev/shm/OHCI_LOCAL_MAP_7", F_OK)) << "the boss removed the local map";
    CommRtClose();
}

// Machines whose cards sit on the bus but never answer: a child process with
// one card per GUID, handling its events until it is killed.
[[noreturn]] void SilentMachines(const std::string& bus, std::vector<uint64_t> guids) {
    std::vector<OhciHandle> h;
    for (size_t i = 0; i < guids.size(); i++) {
        PlatOhciCardDesc d = {0x104C, 0x8023, 10, guids[i], bus.c_str()};
        OhciHandle o = nullptr;
        uint32_t speed = 0;
        int32_t ports = 0;
        if (!PlatOhciAddCard(&d) || !OhciOpenAndInitCard(int32_t(i), &o, 400, &speed, &ports)) _exit(2);
        h.push_back(o);
    }
    for (;;)
        for (OhciHandle o : h) {
            OhciSearchArg a = {o, 10};
            OhciSearchPacket(&a);
        }
}

// A clock whose long sleeps (the gathering's rounds) pass fifty times faster
// than they count; short polls keep their pace.
std::atomic<uint64_t> gExtraNs{0};
uint64_t RealNs(clockid_t c) {
    timespec t;
    clock_gettime(c, &t);
    return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}
uint64_t FastMono(void) { return RealNs(CLOCK_MONOTONIC) + gExtraNs.load(); }
uint64_t FastReal(void) { return RealNs(CLOCK_REALTIME) + gExtraNs.load(); }
void FastSleep(uint64_t ns) {
    const uint64_t real = ns >= 100000000ull ? ns / 50 : ns;
    timespec t = {time_t(real / 1000000000ull), long(real % 1000000000ull)};
    nanosleep(&t, nullptr);
    gExtraNs += ns - real;
}

void RunSilent(Transport* t, int silent);

// One silent machine, then two (the wait for the second finds nothing left to
// handle): either way the gathering asks again every round and fails in the 76th.
TEST_F(Transport, OneSilentMachineIsAskedAgainEveryRoundUntilTheGatheringFailsInThe76th) { RunSilent(this, 1); }
TEST_F(Transport, TwoSilentMachinesAreAskedAgainEveryRoundUntilTheGatheringFailsInThe76th) { RunSilent(this, 2); }

void RunSilent(Transport* t, int silent) {
    {
        const std::vector<uint64_t> guids = {0x00C0C0C0000000C0ull, 0x00D0D0D0000000D0ull};
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            closefrom(3);  // nothing of the parent's (its machine's name) stays held here
            global_print_level = 4;
            SilentMachines(t->bus_, std::vector<uint64_t>(guids.begin(), guids.begin() + silent));
        }
        setenv("nODE_mAP_lOG_nAME", silent == 1 ? "1 alpha 2 beta" : "1 alpha 2 beta 3 gamma", 1);
        setenv("nODE_mAP_nAME_iPaDDR", "alpha 10.0.0.1 beta 10.0.0.2 gamma 10.0.0.3", 1);
        nbSubSys = 3;
        ASSERT_TRUE(t->Add(0x00A0A0A0000000A0ull));
        ExtraInfoBlock* block = nullptr;
        CommRtExtraFunc func = nullptr;
        XeloErrorStatus.store(0);
        ASSERT_EQ(0, CommRtInitOhci(nullptr, nullptr, &block, &func)) << t->Messages();
        free(block);
        uint8_t reply[2 + 3 * 14] = {};
        const int blocks = 1 + silent;
        XeloPutU16(reply, 0, uint16_t(blocks));
        const uint64_t all[3] = {0x00A0A0A0000000A0ull, guids[0], guids[1]};
        for (int i = 0; i < blocks; i++) {
            uint8_t* b = reply + 2 + 14 * i;
            XeloPutU16(b, 0, 8);
            XeloPutU16(b, 2, uint16_t(i + 1));
            XeloPutField<uint32_t>(b, 6, uint32_t(all[i] >> 32));
            XeloPutField<uint32_t>(b, 10, uint32_t(all[i]));
        }
        // the silent cards are on the bus before the probe
        OhciHandle own = ohciCards.handles[0].handle;
        for (int t = 0; t < 500 && own->nodeCount < 1 + silent; t++) {
            OhciSearchArg a = {own, 20};
            OhciSearchPacket(&a);
        }
        ASSERT_EQ(1 + silent, own->nodeCount);
        PlatOhciBusResetFromOutside(t->cards_[0]);  // the probe counts from a reset it sees
        static const PlatClockOps fast = {FastMono, FastReal, FastSleep};
        PlatSetClock(&fast);
        global_print_level = 3;  // the rounds' detail lines would fill the print ring
        const unsigned long sentBefore = PlatOhciPacketsSent(t->cards_[0]);
        int done = 0;
        EXPECT_EQ(22, OhciExtraInitFunc(reply, &done));
        PlatSetClock(nullptr);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        EXPECT_EQ(32, XeloErrorStatus.load());
        const std::string m = t->Messages();
        EXPECT_NE(std::string::npos, m.find("ERROR:   ")) << m;
        EXPECT_NE(std::string::npos, m.find("Couldn't get all local maps from OHCI hosts")) << m;
        EXPECT_LE(76ul * unsigned(silent), PlatOhciPacketsSent(t->cards_[0]) - sentBefore)
            << "every silent machine is asked once a round, 76 rounds";
        global_print_level = 2;
        CommRtClose();
        for (OhciDeviceStruct* c : OhciCardDevice) EXPECT_EQ(nullptr, c) << "the failed set-up's cards are closed";
    }
}

// The gathering takes a slot whose packet the driver counted but did not
// mark full: it says so and reads the slot all the same, and what the slot
// holds is checked as every map packet is. The slot is forged in the
// master's first round wait, on the request for the silent machine's card.
std::vector<uint8_t> gForged;
uint64_t gForgedGuid = 0;
void ForgingSleep(uint64_t ns) {
    if (ns >= 750000000ull && !gForged.empty() && OhciCardDevice[0]) {
        for (OhciRemoteCard& r : OhciCardDevice[0]->remote) {
            OhciRecvRequest* q = r.recvRequest;
            if (!q || !q->counters || (uint64_t(q->guidHi) << 32 | q->guidLo) != gForgedGuid) continue;
            const int slot = q->readIndex;
            q->data[slot] = gForged.data();
            q->length[slot] = uint32_t(gForged.size());
            q->data2[slot] = nullptr;
            q->length2[slot] = 0;
            q->full[slot] = 0;
            q->counters->available = 1;
            gForgedGuid = 0;  // once
            break;
        }
    }
    FastSleep(ns);
}

TEST_F(Transport, AnUnmarkedSlotOfTheGatheringIsStillReadAndItsPacketChecked) {
    struct Case {
        const char* name;
        std::vector<int> busCounts;
        std::vector<const char*> said, unsaid;
    } cases[] = {
        {"a well-formed map", {0}, {"GetAllLocalMaps: (card # 0 ) got map from remote IP 10.0.0.2"},
         {"Internal error getting local maps"}},
        {"five cards", {0, 0, 0, 0, 0}, {"malformed map packet (card count 5", "Internal error getting local maps"},
         {"got map from remote IP"}},
    };
    const uint64_t own = 0x00A0A0A0000000A0ull;
    uint64_t silent = 0x00C0C0C0000000C0ull;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        silent++;  // a card of its own each time: the last one's node may not have left yet
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            closefrom(3);
            global_print_level = 4;
            SilentMachines(bus_, {silent});
        }
        struct Reaper {
            pid_t pid;
            ~Reaper() {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        } reaper{child};
        setenv("nODE_mAP_lOG_nAME", "1 alpha 2 beta", 1);
        setenv("nODE_mAP_nAME_iPaDDR", "alpha 10.0.0.1 beta 10.0.0.2", 1);
        nbSubSys = 2;
        ASSERT_TRUE(Add(own));  // after the fork: the child has no card but its own
        ExtraInfoBlock* block = nullptr;
        CommRtExtraFunc func = nullptr;
        XeloErrorStatus.store(0);
        ASSERT_EQ(0, CommRtInitOhci(nullptr, nullptr, &block, &func)) << Messages();
        free(block);
        uint8_t reply[2 + 2 * 14] = {};
        XeloPutU16(reply, 0, 2);
        const uint64_t guids[2] = {own, silent};
        for (int i = 0; i < 2; i++) {
            uint8_t* b = reply + 2 + 14 * i;
            XeloPutU16(b, 0, 8);
            XeloPutU16(b, 2, uint16_t(i + 1));
            XeloPutField<uint32_t>(b, 6, uint32_t(guids[i] >> 32));
            XeloPutField<uint32_t>(b, 10, uint32_t(guids[i]));
        }
        OhciHandle mine = ohciCards.handles[0].handle;
        for (int t = 0; t < 500 && mine->nodeCount < 2; t++) {
            OhciSearchArg a = {mine, 20};
            OhciSearchPacket(&a);
        }
        ASSERT_EQ(2, mine->nodeCount);
        PlatOhciBusResetFromOutside(cards_[0]);
        gForged = MapPacket(c.busCounts, 1, 0);
        gForged[1 + 2 * c.busCounts.size() + 1] = 2;  // beta's one subsystem, node 2
        gForgedGuid = silent;
        static const PlatClockOps forging = {FastMono, FastReal, ForgingSleep};
        PlatSetClock(&forging);
        int done = 0;
        EXPECT_NE(0, OhciExtraInitFunc(reply, &done));  // at the latest the second exchange fails: no controller
        PlatSetClock(nullptr);
        EXPECT_EQ(0u, gForgedGuid) << "the slot was forged";
        const std::string m = Messages();
        EXPECT_NE(std::string::npos, m.find("ERROR:   ")) << m;
        EXPECT_NE(std::string::npos, m.find("GetAllLocalMaps: current buffer does not contain data")) << m;
        for (const char* t : c.said) EXPECT_NE(std::string::npos, m.find(t)) << t << "\n" << m;
        for (const char* t : c.unsaid) EXPECT_EQ(std::string::npos, m.find(t)) << t << "\n" << m;
        seen_.clear();
        CommRtClose();
        gForged.clear();
        for (PlatOhciCard* card : cards_) PlatOhciRemoveCard(card);
        cards_.clear();
    }
}

}  // namespace
