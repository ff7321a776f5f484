// What the OHCI driver's tests share: simulated cards on a bus file in a
// temporary directory, opened and closed around each test, the probing that
// waits until cards have found each other, a capture of the driver's
// messages, packets in the form the controller stores them, and a pair of
// probed cards of which one sends to the other.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Ohci.h"
#include "OhciRegs.h"
#include "XeloClientServer.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloSystemCtrl.h"
#include "plat/clock.h"
#include "plat/mem.h"
#include "plat/ohci_model.h"
#include "xelo_process.h"

class Ohci : public ::testing::Test {
protected:
    xelotest::TempDir dir_;
    std::string bus_ = dir_.File("bus");
    std::vector<PlatOhciCard*> cards_;
    std::vector<uint64_t> guids_;
    std::vector<OhciHandle> open_;

    void TearDown() override {
        XeloActualStep = nullptr;
        for (OhciHandle h : open_) OhciClose(h);
        for (PlatOhciCard* c : cards_) PlatOhciRemoveCard(c);
        unsetenv("OHCI_MAX_REC_BYTES");
    }
    PlatOhciCard* Add(uint64_t guid, uint16_t vendor = 0x104C, uint16_t device = 0x8023, uint8_t irq = 10) {
        PlatOhciCardDesc d = {vendor, device, irq, guid, bus_.c_str()};
        PlatOhciCard* c = PlatOhciAddCard(&d);
        if (c) {
            cards_.push_back(c);
            guids_.push_back(guid);
        }
        return c;
    }
    OhciHandle Open(int card) {
        OhciHandle h = nullptr;
        uint32_t speed = 0;
        int32_t ports = 0;
        if (!OhciOpenAndInitCard(card, &h, 400, &speed, &ports)) return nullptr;
        open_.push_back(h);
        return h;
    }
    void Forget(OhciHandle h) {
        for (size_t i = 0; i < open_.size(); i++)
            if (open_[i] == h) open_.erase(open_.begin() + long(i));
    }
    // The model of an open card (cards are numbered in table order, so look it up by GUID).
    PlatOhciCard* ModelOf(OhciHandle h) {
        for (size_t i = 0; i < guids_.size(); i++)
            if (uint32_t(guids_[i]) == h->guidLo && uint32_t(guids_[i] >> 32) == h->guidHi) return cards_[i];
        return nullptr;
    }
    // Takes a model off the bus and out of the fixture (the test closed its card).
    void RemoveModel(PlatOhciCard* c) {
        for (size_t i = 0; i < cards_.size(); i++)
            if (cards_[i] == c) {
                cards_.erase(cards_.begin() + long(i));
                guids_.erase(guids_.begin() + long(i));
            }
        PlatOhciRemoveCard(c);
    }
};

// Polls the engines of the cards until pred holds, bounded: at least the
// rounds given and 30 s of real time, as a round is over at once when an
// event comes and what the test waits for needs the card models' threads,
// which a loaded machine may hold up for a while.
template <class P>
bool PollUntil(const std::vector<OhciHandle>& cards, P pred, int rounds = 400) {
    const uint64_t from = PlatNowNs();
    for (int i = 0; !pred() && (i < rounds || PlatNowNs() - from < 30000000000ull); i++)
        for (OhciHandle h : cards) {
            OhciSearchArg s = {h, 5};
            OhciSearchPacket(&s);
        }
    return pred();
}
// Polls the engines of the cards for the rounds given (what they do meanwhile).
inline void PollRounds(const std::vector<OhciHandle>& cards, int rounds) {
    for (int i = 0; i < rounds; i++)
        for (OhciHandle h : cards) {
            OhciSearchArg s = {h, 5};
            OhciSearchPacket(&s);
        }
}
template <class P>
bool PollUntil(OhciHandle a, OhciHandle b, P pred) {
    return PollUntil(std::vector<OhciHandle>{a, b}, pred);
}

// The remote entry of a card for a GUID, or null.
inline OhciRemoteCard* Remote(OhciHandle h, uint32_t hi, uint32_t lo) {
    OhciRemoteCard* r = nullptr;
    OhciGuid g = {hi, lo};
    return OhciFindRemoteCardByGuid(h, &g, &r) == 0 ? r : nullptr;
}
inline OhciRemoteCard* Remote(OhciHandle h, OhciHandle peer) { return Remote(h, peer->guidHi, peer->guidLo); }

// Probes the cards of this process until each has every other on its bus.
inline ::testing::AssertionResult ProbeAll(const std::vector<OhciHandle>& cards) {
    if (OhciProbeAllConnectedCards(1, 10000, nullptr) != 0) return ::testing::AssertionFailure() << "probe failed";
    // resets may follow one another while cards join: settle
    bool ok = PollUntil(cards, [&] {
        for (OhciHandle a : cards) {
            if (a->nodeCount != cards.size()) return false;
            for (OhciHandle b : cards) {
                if (a == b) continue;
                OhciRemoteCard* r = Remote(a, b);
                if (!r || r->fwNodeId != b->localFwNodeId || a->nodeMap[b->localFwNodeId] != r) return false;
            }
        }
        return true;
    });
    return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "the cards did not find each other";
}
inline void ProbeBoth(OhciHandle a, OhciHandle b) { ASSERT_TRUE(ProbeAll({a, b})); }

// The driver's messages, read back from a private system-control memory.
struct PrintCapture {
    static constexpr int kSlots = 2000;
    std::vector<uint8_t> region;
    SystemControlMemory* mem;
    int32_t read = 0;
    int32_t oldLevel = global_print_level;
    PrintCapture() : region(XELO_SYSCTRL_FIXED_SIZE + 558 * size_t(kSlots), 0) {
        mem = reinterpret_cast<SystemControlMemory*>(region.data());
        mem->slotAreaSize = 558 * kSlots;
        mem->system.releasedCount = kSlots;
        CS_SetSystemMemory(mem);
    }
    ~PrintCapture() {
        CS_SetSystemMemory(nullptr);
        global_print_level = oldLevel;
    }
    // Every line printed since the last call, joined.
    std::string Take() {
        std::string out;
        for (; read < mem->slotWriteIndex; read++) {
            SystemRequestSlot* s = XeloSystemCtrl_Slot(mem, read);
            const size_t n = s->header.textLength > 0 ? size_t(s->header.textLength) : 0;
            if (s->header.code == CS_SYS_CMD_PRINT) out.append(s->text, strnlen(s->text, n < sizeof s->text ? n : sizeof s->text));
        }
        mem->system.releasedCount = read + kSlots;  // the ring never fills
        return out;
    }
};

// A block write request (tCode 1) as the receiving controller stores it:
// four header quadlets, the data padded to a quadlet, the trailer.
inline std::vector<uint8_t> BlockWriteFrame(uint16_t source, uint16_t dest, const void* data, uint32_t len,
                                            uint32_t lengthField = 0xFFFFFFFFu, uint32_t tcode = 1) {
    uint32_t h[4] = {(uint32_t(dest) << 16) | (5u << 10) | (1u << 8) | (tcode << 4), (uint32_t(source) << 16) | 0x000F, 0,
                     (lengthField == 0xFFFFFFFFu ? len : lengthField) << 16};
    std::vector<uint8_t> f(16 + ((len + 3) & ~3u) + 4, 0);
    memcpy(f.data(), h, 16);
    if (len) memcpy(f.data() + 16, data, len);
    uint32_t trailer = (2u << 21) | (0x11u << 16);
    memcpy(f.data() + f.size() - 4, &trailer, 4);
    return f;
}

// Two probed cards: a sends, b receives with a request for a's packets.
class OhciRecv : public Ohci {
protected:
    OhciHandle a = nullptr, b = nullptr;
    PlatOhciCard* mb = nullptr;
    OhciRecvRequest req = {};
    double step = 5;
    PrintCapture prints;

    void SetUp() override {
        ASSERT_TRUE(Add(0xA1, 0x104C, 0x8023, 10));
        ASSERT_TRUE(Add(0xB2, 0x104C, 0x8024, 11));
        a = Open(0);
        b = Open(1);
        ASSERT_TRUE(a && b);
        ProbeBoth(a, b);
        mb = ModelOf(b);
        XeloActualStep = &step;
    }
    void TearDown() override {
        if (b) OhciRemoveAllRecvRequests(b);
        free(req.counters);
        Ohci::TearDown();
    }
    void Attach(bool async) {
        req.guidHi = a->guidHi;
        req.guidLo = a->guidLo;
        req.async = async ? 1 : 0;
        ASSERT_EQ(OhciAddRecvRequest(b, &req), 0);
    }
    uint16_t SourceA() const { return uint16_t(0xFFC0 | a->localFwNodeId); }
    uint16_t DestB() const { return uint16_t(0xFFC0 | b->localFwNodeId); }
    // A numbered block write from a, as b's controller stores it.
    std::vector<uint8_t> FromA(uint8_t mark, uint32_t len = 64) {
        std::vector<uint8_t> d(len);
        for (uint32_t k = 0; k < len; k++) d[k] = uint8_t(mark + k);
        return BlockWriteFrame(SourceA(), DestB(), d.data(), len);
    }
    void Feed(const std::vector<uint8_t>& bytes) { ASSERT_EQ(PlatOhciReceiveRaw(mb, bytes.data(), uint32_t(bytes.size())), 1); }
    void Poll(OhciHandle h, int times = 3) {
        for (int i = 0; i < times; i++) {
            OhciSearchArg s = {h, -1};
            ASSERT_EQ(OhciSearchPacket(&s), 0);
        }
    }
    // The packet in the slot at the read index, both parts joined.
    std::vector<uint8_t> Slot() {
        int s = req.readIndex;
        std::vector<uint8_t> out(req.data[s], req.data[s] + req.length[s]);
        if (req.data2[s]) out.insert(out.end(), req.data2[s], req.data2[s] + req.length2[s]);
        return out;
    }
    std::vector<uint8_t> Payload(uint8_t mark, uint32_t len = 64) {
        std::vector<uint8_t> d(len);
        for (uint32_t k = 0; k < len; k++) d[k] = uint8_t(mark + k);
        return d;
    }
};
