// Tests of the host link's receive side over loopback, with the receive
// thread and with the step loop reading the link: pipelined messages split at
// random into a slow dispatcher, refused headers, empty and largest payloads,
// a host that dies mid-message, back-pressure of a full store and a full
// message list, the disconnect and reset commands, the silence watchdog and
// the bound on the time a message may take from its header.
#include "XeloHostRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "hostlink_peer.h"

namespace {

using hostlink::Fd;
using hostlink::kWideMs;
using hostlink::WaitFor;

struct Received {
    int32_t client;
    std::vector<uint8_t> payload;
};

std::mutex gMutex;
std::vector<Received> gGot;
std::atomic<int> gMaxDelayUs{0};

int Record(void* data, const uint8_t* payload, int32_t length) {
    static thread_local std::minstd_rand rng(7);
    if (gMaxDelayUs.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % gMaxDelayUs.load()));
    std::lock_guard<std::mutex> lock(gMutex);
    gGot.push_back({int32_t(reinterpret_cast<intptr_t>(data)), std::vector<uint8_t>(payload, payload + length)});
    return 0;
}

size_t GotCount() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gGot.size();
}


// The receive side of one test, its handlers recording what they get.
struct RecvSide {
    uint8_t loopStarted = 0;
    int rc = -1;
    explicit RecvSide(int threadLocation, int timeoutExt = 0) {
        {
            std::lock_guard<std::mutex> lock(gMutex);
            gGot.clear();
        }
        for (int c = 0; c < XELO_HOST_CLIENTS; ++c)
            XeloHostRequest_RegisterHandler(c, Record, reinterpret_cast<void*>(intptr_t(c)));
        XeloHostRequest_SetBuffers();
        XeloHostRequestSettings s{1, threadLocation, 11, 0, timeoutExt, &loopStarted, 1000};
        rc = XeloHostRequest_Init(&s);
    }
    ~RecvSide() { XeloHostRequest_Close(); }
    uint16_t Port() const { return XeloGetHostRequestPort(); }
    void StartLoop() { std::atomic_ref<uint8_t>(loopStarted).store(1); }
};

// The step loop's part: one XeloHostRequest_Handle per pass, in its own thread.
struct Pump {
    std::atomic<bool> run{true};
    std::thread t;
    Pump() {
        t = std::thread([this] {
            while (run.load())
                if (XeloHostRequest_Handle(-1, nullptr) == 11) std::this_thread::sleep_for(std::chrono::microseconds(100));
        });
    }
    ~Pump() {
        run.store(false);
        t.join();
    }
};

// Connects the host and completes start-up's wait for it.
int ConnectHost(RecvSide& side) {
    int fd = hostlink::Connect(side.Port());
    if (fd < 0) return -1;
    if (XeloHostRequest_FinishInit() != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one message and waits for its acknowledgement: 1 acknowledged, 0 closed, -1 none in time.
int SendAndAck(int fd, int32_t client, const std::vector<uint8_t>& payload, int timeoutMs = kWideMs) {
    std::vector<uint8_t> m = hostlink::Message(client, payload);
    if (!hostlink::WriteAll(fd, m.data(), m.size())) return 0;
    uint8_t ack = 0;
    return hostlink::ReadExactly(fd, &ack, 1, timeoutMs) == 1 ? 1 : hostlink::ReadExactly(fd, &ack, 1, 0);
}

class HostRecv : public ::testing::TestWithParam<int> {};

const char* VariantName(const ::testing::TestParamInfo<int>& info) { return info.param ? "thread" : "step_loop"; }

TEST_P(HostRecv, PipelinedMessagesArriveIntactInOrderWithOneAckEachAfterTheLastByte) {
    RecvSide side(GetParam());
    ASSERT_EQ(0, side.rc);
    Fd fd(ConnectHost(side));
    ASSERT_GE(fd, 0);
    gMaxDelayUs.store(2000);  // a slow dispatcher: the store fills and wraps

    const int kCount = 500;
    std::mt19937 rng(12345);
    std::vector<std::vector<uint8_t>> payloads(kCount);
    std::vector<int32_t> clients(kCount);
    std::vector<uint8_t> stream;
    std::vector<size_t> ends(kCount);
    for (int i = 0; i < kCount; ++i) {
        size_t len = rng() % 60001;
        if (i % 50 == 0) len = 0;
        if (i % 97 == 1) len = 60000;
        payloads[i] = hostlink::Pattern(uint32_t(i), len);
        clients[i] = 1 + i % 5;
        std::vector<uint8_t> m = hostlink::Message(clients[i], payloads[i]);
        stream.insert(stream.end(), m.begin(), m.end());
        ends[i] = stream.size();
    }

    std::atomic<int> acks{0};
    std::atomic<bool> premature{false};
    std::thread reader([&] {
        uint8_t b;
        while (acks.load() < kCount && hostlink::ReadExactly(fd, &b, 1, 20000) == 1) acks.fetch_add(1);
    });
    std::thread writer([&] {
        std::mt19937 wr(99);
        size_t pos = 0;
        int completed = 0;  // messages whose last byte has been written
        while (pos < stream.size()) {
            if (acks.load() > completed) premature.store(true);
            size_t chunk = (wr() % 4 == 0) ? 1 + wr() % 16 : 1 + wr() % 9000;  // small ones split headers
            chunk = std::min(chunk, stream.size() - pos);
            const size_t last = ends[completed] - 1;
            if (last >= pos && last < pos + chunk && wr() % 6 == 0) {
                // Hold the message's last byte back a while: no acknowledgement may come.
                chunk = last - pos;
                if (chunk > 0 && !hostlink::WriteAll(fd, stream.data() + pos, chunk)) return;
                pos += chunk;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (acks.load() > completed) premature.store(true);
                chunk = 1;
            }
            if (!hostlink::WriteAll(fd, stream.data() + pos, chunk)) return;
            pos += chunk;
            while (completed < kCount && ends[completed] <= pos) ++completed;
            if (wr() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    {
        Pump pump;
        EXPECT_TRUE(WaitFor([&] { return GotCount() == size_t(kCount); }, 25000));
        writer.join();
        reader.join();
    }
    gMaxDelayUs.store(0);
    EXPECT_FALSE(premature.load()) << "an acknowledgement came before the message's last byte";
    EXPECT_EQ(kCount, acks.load());
    uint8_t extra;
    EXPECT_EQ(-1, hostlink::ReadExactly(fd, &extra, 1, 200)) << "more acknowledgements than messages";
    std::lock_guard<std::mutex> lock(gMutex);
    ASSERT_EQ(size_t(kCount), gGot.size());
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(clients[i], gGot[i].client) << "message " << i;
        ASSERT_TRUE(payloads[i] == gGot[i].payload) << "message " << i << " differs";
    }
}

TEST_P(HostRecv, BadHeadersAreRefusedAndTheLinkClosedWhileTheProgramGoesOn) {
    RecvSide side(GetParam());
    ASSERT_EQ(0, side.rc);
    Fd fd(ConnectHost(side));
    ASSERT_GE(fd, 0);
    Pump pump;
    struct Case {
        int32_t client;
        int32_t length;
    };
    const Case cases[] = {{-1, 0},       {6, 0},        {1000000, 10}, {INT32_MIN, 4},
                          {1, -1},       {1, INT32_MIN}, {1, 131066},   {2, INT32_MAX}};
    size_t handled = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "client " << c.client << " length " << c.length);
        uint8_t bad[16] = {};
        memcpy(bad, &c.client, 4);
        memcpy(bad + 4, &c.length, 4);
        ASSERT_TRUE(hostlink::WriteAll(fd, bad, sizeof bad));  // a header and some bytes behind it
        uint8_t ack = 0;
        EXPECT_EQ(0, hostlink::ReadExactly(fd, &ack, 1, kWideMs)) << "no acknowledgement, and the link closed";
        // The host connects again and is served.
        fd.Reset(hostlink::Connect(side.Port()));
        ASSERT_GE(fd, 0);
        EXPECT_EQ(1, SendAndAck(fd, 2, hostlink::Pattern(5, 100)));
        ++handled;
        EXPECT_TRUE(WaitFor([&] { return GotCount() == handled; }, kWideMs));
    }
    std::lock_guard<std::mutex> lock(gMutex);
    for (const Received& r : gGot) {
        EXPECT_EQ(2, r.client);
        EXPECT_EQ(100u, r.payload.size());
    }
}

TEST_P(HostRecv, EmptyAndLargestPayloadsAreAcknowledged) {
    RecvSide side(GetParam());
    ASSERT_EQ(0, side.rc);
    Fd fd(ConnectHost(side));
    ASSERT_GE(fd, 0);
    Pump pump;
    EXPECT_EQ(1, SendAndAck(fd, 4, {}));
    const std::vector<uint8_t> largest = hostlink::Pattern(3, XELO_HOST_MSG_MAX_PAYLOAD);
    EXPECT_EQ(1, SendAndAck(fd, 5, largest));
    EXPECT_EQ(1, SendAndAck(fd, 4, {}));
    ASSERT_TRUE(WaitFor([] { return GotCount() == 3; }, kWideMs));
    std::lock_guard<std::mutex> lock(gMutex);
    EXPECT_TRUE(gGot[0].payload.empty());
    EXPECT_TRUE(gGot[1].payload == largest);
    EXPECT_TRUE(gGot[2].payload.empty());
}

TEST_P(HostRecv, AHostThatDiesMidMessageIsADisconnectAndThePartIsDiscarded) {
    RecvSide side(GetParam());
    ASSERT_EQ(0, side.rc);
    Fd fd(ConnectHost(side));
    ASSERT_GE(fd, 0);
    Pump pump;
    // Dies after half a payload.
    std::vector<uint8_t> m = hostlink::Message(3, hostlink::Pattern(1, 1000));
    ASSERT_TRUE(hostlink::WriteAll(fd, m.data(), 508));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fd.Reset(hostlink::Connect(side.Port()));
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> second = hostlink::Pattern(2, 1000);
    EXPECT_EQ(1, SendAndAck(fd, 3, second));
    // Dies in the middle of a header.
    std::vector<uint8_t> h = hostlink::Message(1, hostlink::Pattern(9, 64));
    ASSERT_TRUE(hostlink::WriteAll(fd, h.data(), 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fd.Reset(hostlink::Connect(side.Port()));
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> third = hostlink::Pattern(3, 64);
    EXPECT_EQ(1, SendAndAck(fd, 1, third));
    ASSERT_TRUE(WaitFor([] { return GotCount() == 2; }, kWideMs));
    std::lock_guard<std::mutex> lock(gMutex);
    EXPECT_EQ(3, gGot[0].client);
    EXPECT_TRUE(gGot[0].payload == second);
    EXPECT_EQ(1, gGot[1].client);
    EXPECT_TRUE(gGot[1].payload == third);
}

TEST_P(HostRecv, DisconnectCommandClosesTheLinkAndTheHostReconnects) {
    RecvSide side(GetParam());
    ASSERT_EQ(0, side.rc);
    Fd fd(ConnectHost(side));
    ASSERT_GE(fd, 0);
    Pump pump;
    EXPECT_EQ(1, SendAndAck(fd, 0, {0, 0, XELO_HOST_SYS_DISCONNECT, 0}));
    EXPECT_TRUE(hostlink::ClosedWithin(fd, kWideMs));
    fd.Reset(hostlink::Connect(side.Port()));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1, SendAndAck(fd, 1, hostlink::Pattern(4, 10)));
    ASSERT_TRUE(WaitFor([] { return GotCount() == 2; }, kWideMs));
    std::lock_guard<std::mutex> lock(gMutex);
    EXPECT_EQ(0, gGot[0].client);
    EXPECT_EQ(XELO_HOST_SYS_DISCONNECT, gGot[0].payload[2]);
    EXPECT_EQ(1, gGot[1].client);
}

TEST_P(HostRecv, ResetCommandIsQueuedAndNothingAfterItIsRead) {
    RecvSide side(GetParam());
    ASSERT_EQ(0, side.rc);
    Fd fd(ConnectHost(side));
    ASSERT_GE(fd, 0);
    Pump pump;
    EXPECT_EQ(1, SendAndAck(fd, 0, {0, 0, XELO_HOST_SYS_RESET, 0}));
    EXPECT_EQ(-1, SendAndAck(fd, 1, hostlink::Pattern(4, 10), 500));
    ASSERT_TRUE(WaitFor([] { return GotCount() == 1; }, kWideMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, GotCount());
}

// The silence watchdog is armed by data after the loop started, closes the
// link 7 s after the last data and lets the host connect again; XELO_DEBUG
// switches it off. The clock moves only as the test moves it, so that the
// silences are the ones named however slow the machine.
TEST_P(HostRecv, SilenceWatchdogClosesTheLinkSevenSecondsAfterTheLastData) {
    hostlink::MovableClock clock(true);
    RecvSide side(GetParam());
    ASSERT_EQ(0, side.rc);
    Fd fd(ConnectHost(side));
    ASSERT_GE(fd, 0);
    Pump pump;
    EXPECT_EQ(1, SendAndAck(fd, 1, {1}));
    clock.Advance(8000);
    EXPECT_FALSE(hostlink::ClosedWithin(fd, 500)) << "not armed before the loop started";

    side.StartLoop();
    EXPECT_EQ(1, SendAndAck(fd, 1, {2}));
    clock.Advance(6000);
    EXPECT_FALSE(hostlink::ClosedWithin(fd, 500)) << "6 s of silence are allowed";
    EXPECT_EQ(1, SendAndAck(fd, 1, {3}));  // re-arms
    clock.Advance(6000);
    EXPECT_FALSE(hostlink::ClosedWithin(fd, 300));
    clock.Advance(1500);
    EXPECT_TRUE(hostlink::ClosedWithin(fd, 10000)) << "7.5 s of silence";  // the waits for what comes: wide

    fd.Reset(hostlink::Connect(side.Port()));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1, SendAndAck(fd, 1, {4}, 10000));
    EXPECT_TRUE(WaitFor([] { return GotCount() == 4; }, 10000));
}

// Data that came while the receiving thread was held off past its wait's
// bound (it wakes from a slice that saw nothing to find 7.5 s of silence on
// the clock) is read at one last look: no silence, the link stays up.
TEST_P(HostRecv, DataThereWhenAWaitsBoundPassedIsNoSilence) {
    hostlink::LateWakeClock clock;
    RecvSide side(GetParam());
    ASSERT_EQ(0, side.rc);
    Fd fd(ConnectHost(side));
    ASSERT_GE(fd, 0);
    Pump pump;
    side.StartLoop();
    EXPECT_EQ(1, SendAndAck(fd, 1, {1}));  // arms the silence watchdog
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    clock.Arm(fd, hostlink::Message(1, {2}), 7500);
    uint8_t ack = 0;
    EXPECT_EQ(1, hostlink::ReadExactly(fd, &ack, 1, kWideMs)) << "the message is taken";
    EXPECT_TRUE(clock.Fired());
    EXPECT_TRUE(WaitFor([] { return GotCount() == 2; }, kWideMs));
    EXPECT_FALSE(hostlink::ClosedWithin(fd, 300)) << "no silence";
}

// A message must arrive whole within the 7 s bound from its header: a host
// that sends the largest header and then a byte a second loses the link as a
// silent one does, and the next host is served; a message that comes in
// pieces within the bound is stored and acknowledged.
TEST_P(HostRecv, AMessageMustArriveWholeWithinSevenSecondsOfItsHeader) {
    // The clock moves only as the test moves it, and each move comes once
    // the target has taken what was sent before it: the times from the
    // header are the ones named however slow the machine.
    hostlink::MovableClock clock(true);
    RecvSide side(GetParam());
    ASSERT_EQ(0, side.rc);
    Fd fd(ConnectHost(side));
    ASSERT_GE(fd, 0);
    Pump pump;
    side.StartLoop();
    auto settle = [&] { ASSERT_TRUE(hostlink::TargetTookAll(fd, kWideMs)) << "the bytes sent are read"; };

    // In pieces, 6 s from header to last byte: stored.
    const std::vector<uint8_t> pieces = hostlink::Message(1, hostlink::Pattern(3, 12));
    ASSERT_TRUE(hostlink::WriteAll(fd, pieces.data(), 5));  // part of the header
    settle();
    clock.Advance(3000);
    ASSERT_TRUE(hostlink::WriteAll(fd, pieces.data() + 5, 9));
    settle();
    clock.Advance(3000);
    ASSERT_TRUE(hostlink::WriteAll(fd, pieces.data() + 14, pieces.size() - 14));
    uint8_t ack = 0;
    EXPECT_EQ(1, hostlink::ReadExactly(fd, &ack, 1, kWideMs)) << "whole within the bound";
    EXPECT_TRUE(WaitFor([] { return GotCount() == 1; }, kWideMs));

    // The largest header, then a byte a second.
    std::vector<uint8_t> slow = hostlink::Message(1, std::vector<uint8_t>(XELO_HOST_MSG_MAX_PAYLOAD, 7));
    ASSERT_TRUE(hostlink::WriteAll(fd, slow.data(), XELO_HOST_HEADER_LENGTH + 1));
    settle();
    bool closed = false;
    for (int second = 1; second <= 9 && !closed; ++second) {
        clock.Advance(1000);
        closed = !hostlink::WriteAll(fd, slow.data() + XELO_HOST_HEADER_LENGTH + second, 1) ||
                 hostlink::ClosedWithin(fd, 150);
        if (second <= 5) {
            EXPECT_FALSE(closed) << second << " s after the header";
        }
    }
    EXPECT_TRUE(closed || hostlink::ClosedWithin(fd, kWideMs)) << "the link is dropped 7 s after the header";
    EXPECT_EQ(1u, GotCount()) << "the partial message is discarded";

    fd.Reset(hostlink::Connect(side.Port()));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1, SendAndAck(fd, 1, {4})) << "the next host is served";
    EXPECT_TRUE(WaitFor([] { return GotCount() == 2; }, kWideMs));
}

TEST_P(HostRecv, SilenceWatchdogIsOffWithXeloDebug) {
    hostlink::MovableClock clock;
    RecvSide side(GetParam(), 1);
    ASSERT_EQ(0, side.rc);
    Fd fd(ConnectHost(side));
    ASSERT_GE(fd, 0);
    Pump pump;
    side.StartLoop();
    EXPECT_EQ(1, SendAndAck(fd, 1, {1}));
    clock.Advance(20000);
    EXPECT_FALSE(hostlink::ClosedWithin(fd, 500));
    EXPECT_EQ(1, SendAndAck(fd, 1, {2}));
}

INSTANTIATE_TEST_SUITE_P(Variants, HostRecv, ::testing::Values(0, 1), VariantName);

// With nothing dispatched, the receive thread stores and acknowledges until
// the message list (16384 entries) or the store is full; each message
// handled lets exactly one more in.
TEST(HostRecvBackPressure, AFullMessageListHoldsTheHostBackInsteadOfDropping) {
    RecvSide side(1);
    ASSERT_EQ(0, side.rc);
    Fd fd(ConnectHost(side));
    ASSERT_GE(fd, 0);
    const int kCount = XELO_HOST_REQ_SLOTS + 6;
    std::vector<uint8_t> stream;
    for (int i = 0; i < kCount; ++i) {
        std::vector<uint8_t> m = hostlink::Message(1 + i % 5, {});
        stream.insert(stream.end(), m.begin(), m.end());
    }
    std::atomic<int> acks{0};
    std::thread reader([&] {
        uint8_t b;
        while (acks.load() < kCount && hostlink::ReadExactly(fd, &b, 1, 10000) == 1) acks.fetch_add(1);
    });
    ASSERT_TRUE(hostlink::WriteAll(fd, stream.data(), stream.size()));
    EXPECT_TRUE(WaitFor([&] { return acks.load() == XELO_HOST_REQ_SLOTS; }, 15000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(XELO_HOST_REQ_SLOTS, acks.load());
    EXPECT_EQ(0, XeloHostRequest_Handle(-1, nullptr));
    EXPECT_TRUE(WaitFor([&] { return acks.load() == XELO_HOST_REQ_SLOTS + 1; }, kWideMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(XELO_HOST_REQ_SLOTS + 1, acks.load());
    {
        Pump pump;
        EXPECT_TRUE(WaitFor([&] { return GotCount() == size_t(kCount); }, 15000));
    }
    reader.join();
    EXPECT_EQ(kCount, acks.load());
}

TEST(HostRecvBackPressure, AMessageWithoutRoomWaitsForTheOldestAndThenTakesTheBufferStart) {
    RecvSide side(1);
    ASSERT_EQ(0, side.rc);
    Fd fd(ConnectHost(side));
    ASSERT_GE(fd, 0);
    // Two of 60008 bytes fill the store up to 11057 bytes before its end; the
    // third fits only at the start, exactly, once the first is handled.
    std::vector<std::vector<uint8_t>> payloads;
    for (uint32_t i = 0; i < 3; ++i) {
        payloads.push_back(hostlink::Pattern(100 + i, 60000));
        std::vector<uint8_t> m = hostlink::Message(4, payloads.back());
        ASSERT_TRUE(hostlink::WriteAll(fd, m.data(), m.size()));
    }
    uint8_t ack;
    EXPECT_EQ(1, hostlink::ReadExactly(fd, &ack, 1, kWideMs));
    EXPECT_EQ(1, hostlink::ReadExactly(fd, &ack, 1, kWideMs));
    EXPECT_EQ(-1, hostlink::ReadExactly(fd, &ack, 1, 300)) << "the third has no room yet";
    EXPECT_EQ(0, XeloHostRequest_Handle(-1, nullptr));
    EXPECT_EQ(1, hostlink::ReadExactly(fd, &ack, 1, kWideMs));
    EXPECT_EQ(0, XeloHostRequest_Handle(-1, nullptr));
    EXPECT_EQ(0, XeloHostRequest_Handle(-1, nullptr));
    EXPECT_EQ(11, XeloHostRequest_Handle(-1, nullptr));
    std::lock_guard<std::mutex> lock(gMutex);
    ASSERT_EQ(3u, gGot.size());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(gGot[i].payload == payloads[i]) << i;
}

TEST(HostRecvDispatch, AClientWithoutHandlerDropsItsRequestAndLaterOnesAreHandled) {
    RecvSide side(1);
    ASSERT_EQ(0, side.rc);
    XeloHostRequest_RegisterHandler(3, nullptr, nullptr);  // the default: logged and dropped
    EXPECT_EQ(22, XeloHostRequest_RegisterHandler(6, Record, nullptr));
    Fd fd(ConnectHost(side));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1, SendAndAck(fd, 3, {1, 2, 3}));
    EXPECT_EQ(1, SendAndAck(fd, 2, {4}));
    EXPECT_TRUE(WaitFor([] { return XeloHostRequest_IsPending() == 1; }, kWideMs));
    EXPECT_EQ(0, XeloHostRequest_Handle(-1, nullptr));
    EXPECT_EQ(0, XeloHostRequest_Handle(-1, nullptr));
    EXPECT_EQ(11, XeloHostRequest_Handle(-1, nullptr));
    std::lock_guard<std::mutex> lock(gMutex);
    ASSERT_EQ(1u, gGot.size());
    EXPECT_EQ(2, gGot[0].client);
}

// Closing wakes the receive thread out of its wait for data (7 s) and joins
// it before the store is freed.
TEST(HostRecvThread, CloseWakesTheWaitingThread) {
    // The clock stands: the thread's 7 s wait cannot end by itself, only the
    // close ends it. Should the close not return within 30 s of real time, a
    // helper moves the clock past the wait (the test then fails, and ends).
    hostlink::MovableClock clock(true);
    auto side = std::make_unique<RecvSide>(1);
    ASSERT_EQ(0, side->rc);
    Fd fd(ConnectHost(*side));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1, SendAndAck(fd, 1, {1}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the thread waits for data now
    std::atomic<bool> closed{false}, moved{false};
    std::thread helper([&] {
        if (WaitFor([&] { return closed.load(); }, 30000)) return;
        moved.store(true);
        clock.Advance(XELO_HOST_RECV_DATA_WAIT_MS + 1000);
    });
    side.reset();
    closed.store(true);
    helper.join();
    EXPECT_FALSE(moved.load()) << "woken by the close, not at the end of its 7 s wait";
    EXPECT_TRUE(hostlink::ClosedWithin(fd, kWideMs));
    EXPECT_EQ(14, XeloHostRequest_Handle(-1, nullptr));
}

TEST(HostRecvDispatch, NotInitialisedAndInvalidSettings) {
    EXPECT_EQ(14, XeloHostRequest_Handle(-1, nullptr));
    int out = 0;
    XeloHostRequest_Handle(-1, &out);
    EXPECT_EQ(-1, out);
    uint8_t loop = 0;
    XeloHostRequestSettings bad{1, 2, 11, 0, 0, &loop, 1000};
    EXPECT_EQ(22, XeloHostRequest_Init(&bad));
    XeloHostRequestSettings badProtocol{7, 1, 11, 0, 0, &loop, 1000};
    EXPECT_EQ(32, XeloHostRequest_Init(&badProtocol));
    EXPECT_EQ(14, XeloHostRequest_Handle(-1, nullptr));
}

}  // namespace
