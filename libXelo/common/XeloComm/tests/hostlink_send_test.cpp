// Tests of the host link's send side over loopback, with the send thread and
// with the calling thread: a 3000-byte frame in three acknowledged pieces
// (also to a host that answers after 200 ms), a frame that is only a header,
// the bounded wait for the acknowledgement and frames lost while the link is
// down, the file requests and their paths, files that are not regular, a
// full disk, and the coupling to the receive side: disconnect 14 drops the
// send link and the host reconnects both; a host that comes and goes while
// start-up waits for it, and the next one; a peer dropped for its slowness,
// one whose going the receive side sees only after the next host's send link
// was taken, and a connection that came and went on the send port leave the
// next host its send link; strays on the send port (bytes, another address,
// a silent one from the host's own address, also one taken before the host's
// own came, and one right behind the host's own); the file entries the send
// thread performs while it waits for the host, and a wake-up of the thread
// that nothing explains.
#include "XeloHostSend.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "XeloClientServer.h"
#include "XeloHostLink.h"
#include "XeloHostRequest.h"
#include "hostlink_peer.h"

namespace {

using hostlink::Fd;
using hostlink::kWideMs;
using hostlink::WaitFor;


int32_t Le32(const uint8_t* p) { return int32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }
int16_t Le16(const uint8_t* p) { return int16_t(p[0] | p[1] << 8); }

// The send side of one test, fed the way the target-request engine feeds it.
struct SendSide {
    int32_t where[2];
    SendLocation* loc[2] = {nullptr, nullptr};
    uint16_t port = 0;
    std::vector<std::vector<uint8_t>> memory;
    bool threadStarted = false;
    int ok = 0;

    SendSide(int hostLocation, int fileLocation) : where{hostLocation, fileLocation} {
        if (hostLocation == XELO_LOCATION_CALLER || fileLocation == XELO_LOCATION_CALLER)
            loc[0] = XeloHostSend_NewLocation(1, XELO_SEND_QUEUE_CALLER);
        loc[1] = XeloHostSend_NewLocation(0, XELO_SEND_QUEUE_THREAD);
        XeloHostSendSettings s{where, 1, &port, 0, loc};
        ok = XeloHostSend_Init(&s);
        if (ok && (hostLocation == XELO_LOCATION_THREAD || fileLocation == XELO_LOCATION_THREAD)) {
            threadStarted = SendThread_Start(10) != -1;
            ok = threadStarted;
        }
    }
    ~SendSide() {
        if (threadStarted) SendThread_Stop(30);
        XeloToHost_Close();
        XeloToFile_Close();
        XeloHostSend_Close();
        XeloHostSend_FreeLocation(loc[0]);
        XeloHostSend_FreeLocation(loc[1]);
    }
    // A data buffer of the client (prefix and size bytes), known to both locations.
    uint8_t* Buffer(int client, int buffer, size_t size) {
        memory.emplace_back(XELO_SEND_PREFIX + size, 0);
        uint8_t* b = memory.back().data();
        for (SendLocation* l : loc) {
            if (l == nullptr) continue;
            l->dataBuffer[client][buffer] = b;
            l->buffersSet[client] = 1;
        }
        return b;
    }
    // Posts one entry to destination dest: queued for the send thread, or performed at once.
    bool Post(int dest, int priority, const std::function<void(TargetRequestEntry*)>& fill) {
        SendLocation* l = loc[where[dest]];
        TargetRequestQueue* q = l->queue[priority];
        TargetRequestEntry* e = &q->entries[q->writeIndex];
        if (!WaitFor([&] { return e->busy.load() == 0; }, 10000)) return false;
        fill(e);
        e->destination = dest;
        e->busy.store(1);
        q->writeIndex = (q->writeIndex + 1) % q->capacity;
        if (where[dest] == XELO_LOCATION_THREAD) {
            q->postedCount.fetch_add(1);
            l->postedWake.fetch_add(1);
        } else if (dest == XELO_DEST_HOST) {
            XeloToHost_Request(0, XELO_LOCATION_CALLER, 0, nullptr, e);
        } else {
            XeloToFile_Request(0, XELO_LOCATION_CALLER, 0, nullptr, e);
        }
        return true;
    }
    bool Idle(int dest) {
        SendLocation* l = loc[where[dest]];
        for (TargetRequestQueue* q : l->queue)
            for (int32_t i = 0; i < q->capacity; ++i)
                if (q->entries[i].busy.load()) return false;
        return true;
    }
};

// One piece of a client frame: the 35-byte header at offset 0, a segment of the data behind it.
void Piece(TargetRequestEntry* e, int client, int32_t offset, int32_t length, int32_t counter, bool last,
           bool release) {
    e->client = uint8_t(client);
    e->buffer = 0;
    e->release = release ? 1 : 0;
    e->segments = 1;
    e->segment[0] = {offset, length};
    e->host.headerOffset = 0;
    e->host.headerLength = 35;
    e->host.headerPresent = 1;
    e->host.frameCounter = counter;
    e->host.totalLength = length + 35;
    e->host.lastPiece = last ? 1 : 0;
}

// A frame piece as the host reads it.
struct HostPiece {
    std::vector<uint8_t> header;
    std::vector<uint8_t> data;
    int32_t counter() const { return Le32(&header[4]); }
    int32_t total() const { return Le32(&header[31]); }
};

// Reads one piece; false on close or time-out.
bool ReadPiece(int fd, HostPiece* p, int timeoutMs = 5000) {
    p->header.assign(35, 0);
    if (hostlink::ReadExactly(fd, p->header.data(), 35, timeoutMs) != 35) return false;
    const int32_t total = p->total();
    if (total < 35 || total > 1 << 20) return false;
    p->data.assign(size_t(total - 35), 0);
    return total == 35 || hostlink::ReadExactly(fd, p->data.data(), p->data.size(), timeoutMs) == int(p->data.size());
}

// A client frame's record in a data buffer: header (marker 31, client, code) and data.
uint8_t* FrameRecord(SendSide& side, int client, const std::vector<uint8_t>& data) {
    uint8_t* b = side.Buffer(client, 0, 35 + data.size());
    uint8_t* h = b + XELO_SEND_PREFIX;
    h[0] = 31;
    h[2] = uint8_t(client);
    h[9] = 51;
    memcpy(h + 35, data.data(), data.size());
    return b;
}

int32_t Released(const uint8_t* buffer) {
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(const_cast<uint8_t*>(buffer) + 4)).load();
}

struct FrameCase {
    int hostLocation;
    int ackDelayMs;
};

class HostSendFrames : public ::testing::TestWithParam<FrameCase> {};

std::string FrameCaseName(const ::testing::TestParamInfo<FrameCase>& info) {
    return std::string(info.param.hostLocation ? "thread" : "calling_thread") + "_ack_after_" +
           std::to_string(info.param.ackDelayMs) + "ms";
}

TEST_P(HostSendFrames, A3000ByteFrameLeavesAsThreePiecesEachAfterThePreviousAck) {
    // The clock stands: the 3 s bound on each acknowledgement never passes
    // while the host takes its 200 ms, however slow the machine.
    hostlink::MovableClock clock(true);
    const FrameCase fc = GetParam();
    SendSide side(fc.hostLocation, fc.hostLocation);
    ASSERT_EQ(1, side.ok);
    ASSERT_NE(0, side.port) << "the send port is in the registry's slot";
    Fd host(hostlink::Connect(side.port));
    ASSERT_GE(host, 0);
    ASSERT_EQ(1, XeloToHost_Connect());

    const std::vector<uint8_t> data = hostlink::Pattern(42, 3000);
    uint8_t* buffer = FrameRecord(side, 4, data);
    std::vector<HostPiece> pieces;
    std::atomic<bool> early{false};
    std::thread peer([&] {
        for (int i = 0; i < 3; ++i) {
            HostPiece p;
            if (!ReadPiece(host, &p)) return;
            pieces.push_back(p);
            // Nothing more may come before the acknowledgement.
            if (fc.ackDelayMs > 0 && hostlink::WaitReadable(host, fc.ackDelayMs)) early.store(true);
            const uint8_t ack = 0x5A;
            if (!hostlink::WriteAll(host, &ack, 1)) return;
        }
    });
    const int32_t lengths[3] = {1400, 1400, 200};
    int32_t offset = 35;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(side.Post(XELO_DEST_HOST, 1, [&](TargetRequestEntry* e) {
            Piece(e, 4, offset, lengths[i], i, i == 2, i == 2);
        }));
        offset += lengths[i];
    }
    peer.join();
    EXPECT_TRUE(WaitFor([&] { return side.Idle(XELO_DEST_HOST); }, 5000));
    EXPECT_FALSE(early.load()) << "a piece was sent before the previous acknowledgement";
    ASSERT_EQ(3u, pieces.size());
    std::vector<uint8_t> joined;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(31, Le16(&pieces[i].header[0]));
        EXPECT_EQ(4, Le16(&pieces[i].header[2]));
        EXPECT_EQ(i, pieces[i].counter());
        EXPECT_EQ(i == 2 ? 1 : 0, pieces[i].header[8]);
        EXPECT_EQ(51, Le16(&pieces[i].header[9]));
        EXPECT_EQ(lengths[i] + 35, pieces[i].total());
        joined.insert(joined.end(), pieces[i].data.begin(), pieces[i].data.end());
    }
    EXPECT_TRUE(joined == data);
    EXPECT_EQ(1, Released(buffer)) << "released once, after the last piece";
    EXPECT_EQ(-1, hostlink::ReadExactly(host, joined.data(), 1, 200)) << "nothing more was sent";
    EXPECT_EQ(0u, XeloToHost_LostFrames());
}

TEST_P(HostSendFrames, AFrameThatIsOnlyAHeaderIsSentStraightFromItsSlot) {
    const FrameCase fc = GetParam();
    SendSide side(fc.hostLocation, fc.hostLocation);
    ASSERT_EQ(1, side.ok);
    Fd host(hostlink::Connect(side.port));
    ASSERT_GE(host, 0);
    ASSERT_EQ(1, XeloToHost_Connect());
    // A system request: its whole slot (46 bytes and the text) is the header.
    const char text[] = "hello host\n";
    uint8_t* slot = side.Buffer(0, 0, 46 + sizeof text);
    uint8_t* h = slot + XELO_SEND_PREFIX;
    h[0] = 31;
    h[9] = 5;
    h[25] = uint8_t(sizeof text);
    memcpy(h + 46, text, sizeof text);
    std::thread peer([&] {
        HostPiece p;
        if (!ReadPiece(host, &p)) return;
        EXPECT_EQ(0, p.counter());
        EXPECT_EQ(1, p.header[8]);
        EXPECT_EQ(int32_t(46 + sizeof text), p.total());
        EXPECT_EQ(0, memcmp(p.data.data() + 11, text, sizeof text));
        const uint8_t ack = 1;
        hostlink::WriteAll(host, &ack, 1);
    });
    ASSERT_TRUE(side.Post(XELO_DEST_HOST, 1, [&](TargetRequestEntry* e) {
        e->client = 0;
        e->buffer = 0;
        e->release = 1;
        e->segments = 0;
        e->host.headerOffset = 0;
        e->host.headerLength = int32_t(46 + sizeof text);
        e->host.headerPresent = 1;
        e->host.frameCounter = 0;
        e->host.totalLength = int32_t(46 + sizeof text);
        e->host.lastPiece = 1;
    }));
    peer.join();
    EXPECT_TRUE(WaitFor([&] { return Released(slot) == 1; }, 5000));
}

// The host does not acknowledge: after the bound the link is dropped and the
// frame counted lost; a frame while the link is down is lost too; the host
// connects again and a late byte on the old link is never taken for the new
// frame's acknowledgement.
class HostSendLink : public ::testing::TestWithParam<int> {};

TEST_P(HostSendLink, AMissingAckDropsTheLinkAndLostFramesAreCounted) {
    // The clock stands until the test moves it: the acknowledgement's bound
    // passes when the test says, not when a slow machine has spent 3 s.
    hostlink::MovableClock clock(true);
    SendSide side(GetParam(), GetParam());
    ASSERT_EQ(1, side.ok);
    Fd host(hostlink::Connect(side.port));
    ASSERT_GE(host, 0);
    ASSERT_EQ(1, XeloToHost_Connect());
    const std::vector<uint8_t> data = hostlink::Pattern(7, 100);
    uint8_t* buffer = FrameRecord(side, 5, data);

    std::thread silent([&] {
        HostPiece p;
        if (!ReadPiece(host, &p)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(hostlink::WaitReadable(host, 0)) << "the link is still up while the wait runs";
        clock.Advance(XELO_SEND_ACK_TIMEOUT_MS + 500);
    });
    ASSERT_TRUE(side.Post(XELO_DEST_HOST, 1, [&](TargetRequestEntry* e) { Piece(e, 5, 35, 100, 0, true, true); }));
    silent.join();
    EXPECT_TRUE(WaitFor([&] { return XeloToHost_LostFrames() == 1; }, 5000));
    EXPECT_TRUE(hostlink::ClosedWithin(host, kWideMs)) << "the send link was dropped";
    EXPECT_TRUE(WaitFor([&] { return Released(buffer) == 1; }, kWideMs));

    // Down: nothing goes out, the frame is counted.
    ASSERT_TRUE(side.Post(XELO_DEST_HOST, 1, [&](TargetRequestEntry* e) { Piece(e, 5, 35, 100, 0, true, true); }));
    EXPECT_TRUE(WaitFor([&] { return XeloToHost_LostFrames() == 2; }, 5000));
    EXPECT_TRUE(WaitFor([&] { return Released(buffer) == 2; }, kWideMs));

    // The host connects again.
    Fd again(hostlink::Connect(side.port));
    ASSERT_GE(again, 0);
    ASSERT_EQ(1, XeloToHost_Connect());
    std::atomic<bool> got{false};
    std::thread peer([&] {
        HostPiece p;
        if (!ReadPiece(again, &p)) return;
        got.store(p.data == data);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uint8_t ack = 1;
        hostlink::WriteAll(again, &ack, 1);
    });
    ASSERT_TRUE(side.Post(XELO_DEST_HOST, 1, [&](TargetRequestEntry* e) { Piece(e, 5, 35, 100, 0, true, true); }));
    peer.join();
    EXPECT_TRUE(got.load());
    EXPECT_TRUE(WaitFor([&] { return Released(buffer) == 3; }, kWideMs));
    EXPECT_EQ(2u, XeloToHost_LostFrames());
}

// The acknowledgement came while the sending thread was held off past its
// bound (it wakes from a slice that saw nothing to find the bound passed):
// one last look takes it, the frame is not lost and the link stays up.
TEST_P(HostSendLink, AnAckThereWhenTheBoundPassedIsTaken) {
    hostlink::LateWakeClock clock(true);  // the bound passes only with the shot's jump
    SendSide side(GetParam(), GetParam());
    ASSERT_EQ(1, side.ok);
    Fd host(hostlink::Connect(side.port));
    ASSERT_GE(host, 0);
    ASSERT_EQ(1, XeloToHost_Connect());
    const std::vector<uint8_t> data = hostlink::Pattern(9, 100);
    uint8_t* buffer = FrameRecord(side, 5, data);

    std::thread late([&] {
        HostPiece p;
        if (!ReadPiece(host, &p)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the wait is in its first slice
        clock.Arm(host, {1}, XELO_SEND_ACK_TIMEOUT_MS + 500);
    });
    ASSERT_TRUE(side.Post(XELO_DEST_HOST, 1, [&](TargetRequestEntry* e) { Piece(e, 5, 35, 100, 0, true, true); }));
    late.join();
    EXPECT_TRUE(WaitFor([&] { return Released(buffer) == 1; }, 5000));
    EXPECT_TRUE(clock.Fired());
    EXPECT_EQ(0u, XeloToHost_LostFrames());
    EXPECT_FALSE(hostlink::ClosedWithin(host, 300)) << "the send link stays up";
}

// A frame larger than the 1436-byte frame buffer grows it once (with a note
// on standard output) and leaves intact.
TEST_P(HostSendLink, ALargerFrameGrowsTheFrameBufferOnce) {
    SendSide side(GetParam(), GetParam());
    ASSERT_EQ(1, side.ok);
    Fd host(hostlink::Connect(side.port));
    ASSERT_GE(host, 0);
    ASSERT_EQ(1, XeloToHost_Connect());
    const std::vector<uint8_t> data = hostlink::Pattern(21, 5000);
    FrameRecord(side, 3, data);
    std::vector<std::vector<uint8_t>> got;
    std::thread peer([&] {
        for (int i = 0; i < 2; ++i) {
            HostPiece p;
            if (!ReadPiece(host, &p)) return;
            got.push_back(p.data);
            const uint8_t ack = 1;
            hostlink::WriteAll(host, &ack, 1);
        }
    });
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(side.Post(XELO_DEST_HOST, 1, [&](TargetRequestEntry* e) { Piece(e, 3, 35, 5000, 0, true, false); }));
    peer.join();
    ASSERT_TRUE(WaitFor([&] { return side.Idle(XELO_DEST_HOST); }, 5000));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(2u, got.size());
    EXPECT_TRUE(got[0] == data);
    EXPECT_TRUE(got[1] == data);
    EXPECT_NE(std::string::npos, out.find("please report: local buf resize 1436 -> 5035")) << out;
    EXPECT_EQ(out.find("local buf resize"), out.rfind("local buf resize")) << "grown only once";
}

// Stopping the send thread performs what is still queued, then drops the
// link and ends the thread before its memory is freed.
TEST(HostSendThread, StopPerformsTheQueuedEntriesThenEnds) {
    SendSide side(XELO_LOCATION_THREAD, XELO_LOCATION_THREAD);
    ASSERT_EQ(1, side.ok);
    Fd host(hostlink::Connect(side.port));
    ASSERT_GE(host, 0);
    ASSERT_EQ(1, XeloToHost_Connect());
    const std::vector<uint8_t> data = hostlink::Pattern(11, 20);
    uint8_t* buffer = FrameRecord(side, 2, data);
    const int kFrames = 30;
    std::atomic<int> got{0};
    std::thread peer([&] {
        HostPiece p;
        while (ReadPiece(host, &p)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a slow host: entries pile up
            got.fetch_add(1);
            const uint8_t ack = 1;
            if (!hostlink::WriteAll(host, &ack, 1)) return;
        }
    });
    for (int i = 0; i < kFrames; ++i)
        ASSERT_TRUE(side.Post(XELO_DEST_HOST, 1, [&](TargetRequestEntry* e) { Piece(e, 2, 35, 20, 0, true, true); }));
    EXPECT_EQ(1, SendThread_Stop(30));
    side.threadStarted = false;
    EXPECT_EQ(kFrames, Released(buffer));
    EXPECT_TRUE(hostlink::ClosedWithin(host, kWideMs));
    peer.join();
    EXPECT_EQ(kFrames, got.load());
    EXPECT_EQ(1, SendThread_Stop(30)) << "no thread runs any more";
}

INSTANTIATE_TEST_SUITE_P(Variants, HostSendFrames,
                         ::testing::Values(FrameCase{0, 0}, FrameCase{0, 200}, FrameCase{1, 0}, FrameCase{1, 200}),
                         FrameCaseName);
INSTANTIATE_TEST_SUITE_P(Variants, HostSendLink, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param ? "thread" : "calling_thread");
                         });

// ---- Files ------------------------------------------------------------------------------

class HostSendFiles : public ::testing::TestWithParam<int> {};

// Runs a test in a fresh working directory, restoring the old one after.
struct InDirectory {
    hostlink::TempDir dir;
    char previous[4096] = "";
    InDirectory() {
        if (getcwd(previous, sizeof previous) == nullptr) previous[0] = '\0';
        EXPECT_EQ(0, chdir(dir.path.c_str()));
    }
    ~InDirectory() {
        if (previous[0] && chdir(previous) != 0) ADD_FAILURE() << "cannot go back";
    }
};

void SetPath(uint8_t* buffer, const std::string& path) {
    ClientDataPrefix* prefix = reinterpret_cast<ClientDataPrefix*>(buffer);
    snprintf(prefix->filePath, sizeof prefix->filePath, "%s", path.c_str());
}

void FileEntry(TargetRequestEntry* e, int client, int command, int mode, bool release) {
    e->client = uint8_t(client);
    e->buffer = 0;
    e->release = release ? 1 : 0;
    e->segments = 0;
    e->messageLevel = 4;
    e->file.command = command;
    e->file.mode = mode;
    e->file.seekOffset = 0;
    e->file.seekOrigin = SEEK_SET;
}

TEST_P(HostSendFiles, PathsAreOpenedAsGivenDirectoriesMadeDotDotAndControlCharactersRefused) {
    InDirectory here;
    const std::string cwd = here.dir.path;
    SendSide side(GetParam(), GetParam());
    ASSERT_EQ(1, side.ok);
    const int loc = GetParam();

    // An absolute path two of whose directories are missing.
    uint8_t* a = side.Buffer(6, 0, 64);
    memcpy(a + XELO_SEND_PREFIX, "0123456789abcdefXYZ", 19);
    const std::string absolute = cwd + "/abs/one/two/out.bin";
    SetPath(a, absolute);
    auto post = [&](int client, int command, int mode, bool release, std::function<void(TargetRequestEntry*)> more) {
        ASSERT_TRUE(side.Post(XELO_DEST_FILE, 0, [&](TargetRequestEntry* e) {
            FileEntry(e, client, command, mode, release);
            if (more) more(e);
        }));
    };
    post(6, XELO_FILE_OPEN, XELO_FILE_MODE_WRITE, false, nullptr);
    post(6, XELO_FILE_WRITE, 0, false, [](TargetRequestEntry* e) {
        e->segments = 2;
        e->segment[0] = {0, 10};
        e->segment[1] = {10, 6};
    });
    post(6, XELO_FILE_SEEK, 0, false, [](TargetRequestEntry* e) { e->file.seekOffset = 0; });
    post(6, XELO_FILE_WRITE, 0, false, [](TargetRequestEntry* e) {
        e->segments = 1;
        e->segment[0] = {16, 3};
    });
    post(6, XELO_FILE_FLUSH, 0, false, nullptr);
    post(6, XELO_FILE_CLOSE, 0, true, nullptr);

    // A relative path, appended to twice.
    uint8_t* r = side.Buffer(7, 0, 16);
    SetPath(r, "rel/sub/log.txt");
    for (const char* line : {"line1\n", "line2\n"}) {
        memcpy(r + XELO_SEND_PREFIX, line, 6);
        post(7, XELO_FILE_OPEN, XELO_FILE_MODE_APPEND, false, nullptr);
        post(7, XELO_FILE_WRITE, 0, false, [](TargetRequestEntry* e) {
            e->segments = 1;
            e->segment[0] = {0, 6};
        });
        post(7, XELO_FILE_CLOSE, 0, true, nullptr);
        ASSERT_TRUE(WaitFor([&] { return side.Idle(XELO_DEST_FILE); }, 5000));
    }

    // Paths with a ".." component or a control character are refused; what
    // follows does nothing.
    uint8_t* d = side.Buffer(8, 0, 16);
    memcpy(d + XELO_SEND_PREFIX, "nope", 4);
    const std::string refused[] = {"up/../escaped.txt", cwd + "/x/../escaped.txt", "..", "new\nline.txt",
                                   "tab\tname.txt", cwd + "/esc\x1b[2J.txt", "dir\x7f/f.txt", "cr\r"};
    for (const std::string& bad : refused) {
        SetPath(d, bad);
        post(8, XELO_FILE_OPEN, XELO_FILE_MODE_WRITE, false, nullptr);
        post(8, XELO_FILE_WRITE, 0, false, [](TargetRequestEntry* e) {
            e->segments = 1;
            e->segment[0] = {0, 4};
        });
        post(8, XELO_FILE_CLOSE, 0, true, nullptr);
    }

    // A name with bytes of 0x80 and above (UTF-8 "ä") is a name like any other.
    uint8_t* u = side.Buffer(9, 0, 16);
    memcpy(u + XELO_SEND_PREFIX, "utf8", 4);
    SetPath(u, "rel/\xC3\xA4.mat");
    post(9, XELO_FILE_OPEN, XELO_FILE_MODE_WRITE, false, nullptr);
    post(9, XELO_FILE_WRITE, 0, false, [](TargetRequestEntry* e) {
        e->segments = 1;
        e->segment[0] = {0, 4};
    });
    post(9, XELO_FILE_CLOSE, 0, true, nullptr);
    ASSERT_TRUE(WaitFor([&] { return side.Idle(XELO_DEST_FILE); }, 5000));

    EXPECT_EQ("XYZ3456789abcdef", hostlink::ReadFile(absolute));
    EXPECT_EQ(1, Released(a));
    EXPECT_EQ("line1\nline2\n", hostlink::ReadFile(cwd + "/rel/sub/log.txt"));
    EXPECT_EQ(2, Released(r));
    EXPECT_EQ(int32_t(std::size(refused)), Released(d));
    EXPECT_FALSE(hostlink::FileExists(cwd + "/escaped.txt"));
    EXPECT_EQ("utf8", hostlink::ReadFile(cwd + "/rel/\xC3\xA4.mat"));
    EXPECT_EQ(1, Released(u));
    std::vector<std::string> made;
    if (DIR* dir = opendir(cwd.c_str())) {
        while (const dirent* e = readdir(dir))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) made.push_back(e->d_name);
        closedir(dir);
    }
    std::sort(made.begin(), made.end());
    EXPECT_EQ((std::vector<std::string>{"abs", "rel"}), made) << "nothing made for a refused name";
    char now[4096];
    ASSERT_NE(nullptr, getcwd(now, sizeof now));
    EXPECT_EQ(cwd, std::string(now)) << "the working directory never changes";

    // The files opened are recorded, by the paths they were opened at (the
    // file appended to twice once).
    ASSERT_EQ(3, HSI_FileNameCount(loc));
    SendFileName f;
    ASSERT_EQ(0, HSI_GetFileName(loc, 0, &f));
    EXPECT_EQ(absolute, std::string(f.path));
    EXPECT_EQ('b', f.modeLetter);
    ASSERT_EQ(0, HSI_GetFileName(loc, 1, &f));
    EXPECT_EQ(cwd + "/rel/sub/log.txt", std::string(f.path));
    EXPECT_EQ('a', f.modeLetter);
    ASSERT_EQ(0, HSI_GetFileName(loc, 2, &f));
    EXPECT_EQ(cwd + "/rel/\xC3\xA4.mat", std::string(f.path));
    EXPECT_EQ(2, HSI_GetFileName(loc, 3, &f));
}

uint32_t Handle(const uint8_t* buffer) { return reinterpret_cast<const ClientDataPrefix*>(buffer)->fileHandle; }

// Posts the sequence open, write of the buffer's first n bytes (one segment),
// flush, close with release, as a data-to-file request makes it.
void WriteWholeFile(SendSide& side, int client, int mode, int32_t n, bool flush = true) {
    auto post = [&](int command, std::function<void(TargetRequestEntry*)> more) {
        ASSERT_TRUE(side.Post(XELO_DEST_FILE, 0, [&](TargetRequestEntry* e) {
            FileEntry(e, client, command, mode, command == XELO_FILE_CLOSE);
            if (more) more(e);
        }));
    };
    post(XELO_FILE_OPEN, nullptr);
    post(XELO_FILE_WRITE, [n](TargetRequestEntry* e) {
        e->segments = 1;
        e->segment[0] = {0, n};
    });
    if (flush) post(XELO_FILE_FLUSH, nullptr);
    post(XELO_FILE_CLOSE, nullptr);
}

// A name that is not a regular file (a FIFO with or without a reader, a
// device, a directory) is refused at once, in either open mode: nothing
// waits, nothing reaches it, the request is still released and the buffer's
// handle tells of the failure. A regular file (also through a symbolic link)
// is opened and emptied, and the next good open on the same buffer clears
// the failure.
TEST_P(HostSendFiles, NonRegularFilesAreRefusedWithoutWaiting) {
    InDirectory here;
    const std::string cwd = here.dir.path;
    SendSide side(GetParam(), GetParam());
    ASSERT_EQ(1, side.ok);
    const std::string lonely = cwd + "/lonely.fifo", heard = cwd + "/heard.fifo";
    ASSERT_EQ(0, mkfifo(lonely.c_str(), 0666));
    ASSERT_EQ(0, mkfifo(heard.c_str(), 0666));
    const int reader = open(heard.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(0, mkdir((cwd + "/dir").c_str(), 0777));

    uint8_t* b = side.Buffer(6, 0, 64);
    memcpy(b + XELO_SEND_PREFIX, "snapshot bytes", 14);
    int32_t released = 0;
    for (const std::string& bad : {lonely, heard, std::string("/dev/null"), cwd + "/dir"}) {
        for (int mode : {XELO_FILE_MODE_WRITE, XELO_FILE_MODE_APPEND}) {
            SCOPED_TRACE(bad + (mode == XELO_FILE_MODE_WRITE ? " wb" : " a+"));
            SetPath(b, bad);
            WriteWholeFile(side, 6, mode, 14);
            ASSERT_TRUE(WaitFor([&] { return side.Idle(XELO_DEST_FILE); }, 5000)) << "the open waited";
            EXPECT_EQ(++released, Released(b));
            EXPECT_EQ(XELO_FILE_HANDLE_FAILED, Handle(b));
        }
    }
    char got[32];
    EXPECT_LE(read(reader, got, sizeof got), 0) << "nothing reached the FIFO";
    close(reader);

    // A regular file behind a symbolic link: emptied and written.
    const std::string target = cwd + "/target.snap";
    {
        FILE* f = fopen(target.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs("an older and much longer content", f);
        fclose(f);
    }
    ASSERT_EQ(0, symlink(target.c_str(), (cwd + "/link.snap").c_str()));
    SetPath(b, cwd + "/link.snap");
    WriteWholeFile(side, 6, XELO_FILE_MODE_WRITE, 14);
    ASSERT_TRUE(WaitFor([&] { return side.Idle(XELO_DEST_FILE); }, 5000));
    EXPECT_EQ("snapshot bytes", hostlink::ReadFile(target));
    EXPECT_EQ(0u, Handle(b));
}

// A file system of its own (a small tmpfs in this test's mount namespace),
// filled up to the last byte.
struct FullDisk {
    hostlink::TempDir dir;
    bool mounted = false;
    std::string filler;
    FullDisk() {
        mounted = !dir.path.empty() && mount("hostlink", dir.path.c_str(), "tmpfs", 0, "size=64k") == 0;
        filler = dir.path + "/filler";
        Fill();
    }
    ~FullDisk() {
        if (mounted) umount2(dir.path.c_str(), MNT_DETACH);
    }
    void Fill() {
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        if (fd < 0) return;
        char block[4096] = {};
        for (size_t n = sizeof block; n > 0;)
            if (write(fd, block, n) < 0) n /= 2;
        close(fd);
    }
    void Free() { unlink(filler.c_str()); }
};

// On a full disk the target writes nothing it would call written: a write
// that stdio cannot take, a flush and a close that find no room (a small
// file fails only there) each fail the file, which is then removed; the
// request is still released and its handle tells of the failure. Appended
// files (the system log) keep what they hold and take nothing more. With room
// again, the next file on the same buffer is written whole.
TEST_P(HostSendFiles, FullDiskFailsTheFileAndRemovesIt) {
    FullDisk disk;
    ASSERT_TRUE(disk.mounted) << "a tmpfs of its own needs the test's machine: " << strerror(errno);
    SendSide side(GetParam(), GetParam());
    ASSERT_EQ(1, side.ok);
    const int32_t kBig = 20000;  // more than stdio holds back
    uint8_t* b = side.Buffer(6, 0, size_t(kBig));
    for (int32_t i = 0; i < kBig; ++i) b[XELO_SEND_PREFIX + i] = uint8_t('a' + i % 26);

    struct Case {
        const char* what;
        int32_t bytes;
        bool flush;
    };
    const Case cases[] = {{"write too large for stdio", kBig, true},
                          {"small write, failing flush", 100, true},
                          {"small write, failing close", 100, false}};
    int32_t released = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = disk.dir.path + "/out.snap";
        SetPath(b, path);
        WriteWholeFile(side, 6, XELO_FILE_MODE_WRITE, c.bytes, c.flush);
        ASSERT_TRUE(WaitFor([&] { return side.Idle(XELO_DEST_FILE); }, 5000));
        EXPECT_EQ(++released, Released(b));
        EXPECT_EQ(XELO_FILE_HANDLE_FAILED, Handle(b));
        EXPECT_FALSE(hostlink::FileExists(path)) << "a partial file was left";
    }

    // An appended file keeps its lines; after the failure nothing more reaches
    // it. (Its first page is full, so the next line needs room the disk lacks.)
    uint8_t* log = side.Buffer(0, 0, 64);
    const std::string logPath = disk.dir.path + "/run.log";
    SetPath(log, logPath);
    disk.Free();
    const std::string banner(4096 - 6, '*');
    {
        FILE* f = fopen(logPath.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs(banner.c_str(), f);
        ASSERT_EQ(0, fclose(f));
    }
    ASSERT_TRUE(side.Post(XELO_DEST_FILE, 1, [&](TargetRequestEntry* e) {
        FileEntry(e, 0, XELO_FILE_OPEN, XELO_FILE_MODE_APPEND, false);
    }));
    auto logLine = [&](const char* text) {
        memcpy(log + XELO_SEND_PREFIX, text, 6);
        ASSERT_TRUE(side.Post(XELO_DEST_FILE, 1, [&](TargetRequestEntry* e) {
            FileEntry(e, 0, XELO_FILE_WRITE, 0, false);
            e->segments = 1;
            e->segment[0] = {0, 6};
        }));
        ASSERT_TRUE(side.Post(XELO_DEST_FILE, 1, [&](TargetRequestEntry* e) {
            FileEntry(e, 0, XELO_FILE_FLUSH, 0, true);
        }));
        ASSERT_TRUE(WaitFor([&] { return side.Idle(XELO_DEST_FILE); }, 5000));
    };
    logLine("line1\n");
    disk.Fill();
    logLine("line2\n");
    EXPECT_EQ(XELO_FILE_HANDLE_FAILED, Handle(log));
    disk.Free();
    logLine("line3\n");
    EXPECT_EQ(banner + "line1\n", hostlink::ReadFile(logPath));

    // Room again: the same buffer's next file is whole and its handle clean.
    const std::string path = disk.dir.path + "/again.snap";
    SetPath(b, path);
    WriteWholeFile(side, 6, XELO_FILE_MODE_WRITE, kBig);
    ASSERT_TRUE(WaitFor([&] { return side.Idle(XELO_DEST_FILE); }, 5000));
    EXPECT_EQ(0u, Handle(b));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b) + XELO_SEND_PREFIX, size_t(kBig)), hostlink::ReadFile(path));
}

// The file-name list of a location, for the host's re-announcement at close,
// stays bounded however many files a long run opens: one entry a path (a
// path opened again moves to the end with its new mode and value) and the
// latest XELO_SEND_FILE_NAMES_MAX of them, the older ones let go and counted.
TEST(HostSendFileNames, OneEntryAPathAndTheLatestFilesAreKept) {
    SendSide side(XELO_LOCATION_CALLER, XELO_LOCATION_CALLER);
    ASSERT_TRUE(side.ok);
    const int loc = XELO_LOCATION_CALLER;
    auto path = [](int k) { return "/data/run/file" + std::to_string(k) + ".mat"; };
    auto names = [&] {
        std::vector<std::string> out;
        SendFileName f;
        for (int32_t i = 0; HSI_GetFileName(loc, i, &f) == 0; ++i) out.push_back(f.path);
        return out;
    };
    ASSERT_EQ(0, HSI_SaveFileName(loc, path(0).c_str(), 1, 'b'));
    ASSERT_EQ(0, HSI_SaveFileName(loc, path(1).c_str(), 2, 'b'));
    ASSERT_EQ(0, HSI_SaveFileName(loc, path(0).c_str(), 7, 'a'));  // opened again
    EXPECT_EQ((std::vector<std::string>{path(1), path(0)}), names());
    SendFileName f;
    ASSERT_EQ(0, HSI_GetFileName(loc, 1, &f));
    EXPECT_EQ('a', f.modeLetter);
    EXPECT_EQ(7, f.value);
    EXPECT_EQ(0, HSI_FileNamesDropped(loc));

    // 150 files more: the list holds the latest 100, the 52 before them let go
    for (int k = 2; k < 152; ++k) ASSERT_EQ(0, HSI_SaveFileName(loc, path(k).c_str(), k, 'b'));
    std::vector<std::string> latest;
    for (int k = 52; k < 152; ++k) latest.push_back(path(k));
    EXPECT_EQ(latest, names());
    EXPECT_EQ(52, HSI_FileNamesDropped(loc));
    // a file of the full list opened again lets none go
    ASSERT_EQ(0, HSI_SaveFileName(loc, path(60).c_str(), 60, 'b'));
    latest.erase(latest.begin() + 8);
    latest.push_back(path(60));
    EXPECT_EQ(latest, names());
    EXPECT_EQ(52, HSI_FileNamesDropped(loc));
}

INSTANTIATE_TEST_SUITE_P(Variants, HostSendFiles, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param ? "thread" : "calling_thread");
                         });

// ---- Both sides -------------------------------------------------------------------------

int NoHandler(void*, const uint8_t*, int32_t) { return 0; }

// The host disconnects (14): the receive link closes, the send side drops its
// link and a frame meanwhile is lost; the host reconnects both after the step
// loop started and the send link is accepted again.
class HostLinkBothSides : public ::testing::TestWithParam<int> {};

TEST_P(HostLinkBothSides, DisconnectDropsTheSendLinkAndTheHostReconnectsBoth) {
    const int location = GetParam();  // 1: both threads; 0: the step loop reads and the calling thread sends
    SendSide send(location, location);
    ASSERT_EQ(1, send.ok);
    uint8_t loopStarted = 0;
    for (int c = 0; c < XELO_HOST_CLIENTS; ++c) XeloHostRequest_RegisterHandler(c, NoHandler, nullptr);
    XeloHostRequest_SetBuffers();
    XeloHostRequestSettings rs{1, location, 11, 0, 0, &loopStarted, 1000};
    ASSERT_EQ(0, XeloHostRequest_Init(&rs));
    HostLinkConnection* link = nullptr;
    ASSERT_EQ(0, TargetComm_Init(&link));

    Fd recvFd(hostlink::Connect(XeloGetHostRequestPort()));
    Fd sendFd(hostlink::Connect(send.port));
    ASSERT_GE(recvFd, 0);
    ASSERT_GE(sendFd, 0);
    ASSERT_EQ(1, XeloHostRequest_FinishInit());
    ASSERT_EQ(1, XeloToHost_Connect());
    std::atomic_ref<uint8_t>(loopStarted).store(1);
    std::atomic<bool> run{true};
    std::thread pump([&] {
        while (run.load())
            if (XeloHostRequest_Handle(-1, nullptr) == 11) std::this_thread::sleep_for(std::chrono::microseconds(200));
    });

    const std::vector<uint8_t> data = hostlink::Pattern(3, 50);
    FrameRecord(send, 4, data);
    auto frame = [&] {
        return send.Post(XELO_DEST_HOST, 1, [](TargetRequestEntry* e) { Piece(e, 4, 35, 50, 0, true, false); });
    };
    auto deliver = [&](int fd) {
        std::atomic<bool> got{false};
        std::thread peer([&] {
            HostPiece p;
            if (!ReadPiece(fd, &p)) return;
            got.store(p.data == data);
            const uint8_t ack = 1;
            hostlink::WriteAll(fd, &ack, 1);
        });
        EXPECT_TRUE(frame());
        peer.join();
        return got.load();
    };
    EXPECT_TRUE(deliver(sendFd));

    // Disconnect.
    std::vector<uint8_t> m = hostlink::Message(0, {0, 0, XELO_HOST_SYS_DISCONNECT, 0});
    ASSERT_TRUE(hostlink::WriteAll(recvFd, m.data(), m.size()));
    uint8_t ack;
    EXPECT_EQ(1, hostlink::ReadExactly(recvFd, &ack, 1, 3000));
    EXPECT_TRUE(hostlink::ClosedWithin(recvFd, kWideMs));
    EXPECT_TRUE(WaitFor([&] { return link->sendConnected.load() == 0; }, 3000)) << "the send link is dropped";
    EXPECT_TRUE(frame());
    EXPECT_TRUE(WaitFor([&] { return XeloToHost_LostFrames() == 1; }, 3000));
    EXPECT_FALSE(hostlink::WaitReadable(sendFd, 200)) << "nothing is sent while the link is down";

    // The host reconnects both links.
    recvFd.Reset(hostlink::Connect(XeloGetHostRequestPort()));
    Fd sendAgain(hostlink::Connect(send.port));
    ASSERT_GE(recvFd, 0);
    ASSERT_GE(sendAgain, 0);
    EXPECT_TRUE(WaitFor([&] { return link->recvConnected.load() == 1; }, 3000));
    EXPECT_TRUE(deliver(sendAgain));
    EXPECT_EQ(1, link->sendConnected.load());
    EXPECT_TRUE(hostlink::ClosedWithin(sendFd, kWideMs)) << "the old send socket is closed";
    m = hostlink::Message(1, {9});
    ASSERT_TRUE(hostlink::WriteAll(recvFd, m.data(), m.size()));
    EXPECT_EQ(1, hostlink::ReadExactly(recvFd, &ack, 1, 3000));
    EXPECT_EQ(1u, XeloToHost_LostFrames());

    run.store(false);
    pump.join();
    XeloHostRequest_Close();
    TargetComm_Close();
}

// A host that connects both links and closes them again while start-up
// waits for it has come: both waits end with success, its going is a
// disconnect, and the next host (still before the step loop started) gets
// both links served.
TEST_P(HostLinkBothSides, AHostThatComesAndGoesDuringStartUpIsADisconnectAndTheNextIsServed) {
    hostlink::MovableClock clock;
    const int location = GetParam();
    SendSide send(location, location);
    ASSERT_EQ(1, send.ok);
    uint8_t loopStarted = 0;
    for (int c = 0; c < XELO_HOST_CLIENTS; ++c) XeloHostRequest_RegisterHandler(c, NoHandler, nullptr);
    XeloHostRequest_SetBuffers();
    XeloHostRequestSettings rs{1, location, 11, 0, 0, &loopStarted, 1000};
    ASSERT_EQ(0, XeloHostRequest_Init(&rs));

    {
        Fd recvFd(hostlink::Connect(XeloGetHostRequestPort()));
        Fd sendFd(hostlink::Connect(send.port));
        ASSERT_GE(recvFd, 0);
        ASSERT_GE(sendFd, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the receive thread sees it come and go
    // Each wait, when it does not end by itself, is ended by moving the
    // clock past its time-out. With the threads both end by themselves once
    // the threads have seen the host come and go, which a loaded machine may
    // hold off for seconds: the clock moves only after 30 s. The step loop's
    // start-up wait has nobody reading the link and ends by its time-out:
    // the clock moves after 2 s.
    const auto patience = std::chrono::seconds(location == XELO_LOCATION_THREAD ? 30 : 2);
    auto wait = [&](int (*fn)()) {
        std::future<int> f = std::async(std::launch::async, fn);
        if (f.wait_for(patience) != std::future_status::ready) clock.Advance(400000);
        return f.get();
    };
    EXPECT_EQ(1, wait(XeloHostRequest_FinishInit)) << "the host came";
    EXPECT_EQ(1, wait(XeloToHost_Connect)) << "the host came";

    std::atomic<bool> run{true};
    std::thread pump([&] {
        while (run.load())
            if (XeloHostRequest_Handle(-1, nullptr) == 11) std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    Fd recvFd(hostlink::Connect(XeloGetHostRequestPort()));
    Fd sendFd(hostlink::Connect(send.port));
    ASSERT_GE(recvFd, 0);
    ASSERT_GE(sendFd, 0);
    std::vector<uint8_t> m = hostlink::Message(1, {9});
    ASSERT_TRUE(hostlink::WriteAll(recvFd, m.data(), m.size()));
    uint8_t ack = 0;
    EXPECT_EQ(1, hostlink::ReadExactly(recvFd, &ack, 1, kWideMs)) << "the next host's request is acknowledged";

    const std::vector<uint8_t> data = hostlink::Pattern(5, 40);
    FrameRecord(send, 4, data);
    HostLinkConnection* link = nullptr;
    ASSERT_EQ(0, TargetComm_Init(&link));
    EXPECT_TRUE(WaitFor([&] { return link->sendConnected.load() == 1; }, kWideMs)) << "its send link is accepted";
    std::atomic<bool> got{false};
    std::thread peer([&] {
        HostPiece p;
        if (!ReadPiece(sendFd, &p)) return;
        got.store(p.data == data);
        const uint8_t one = 1;
        hostlink::WriteAll(sendFd, &one, 1);
    });
    EXPECT_TRUE(send.Post(XELO_DEST_HOST, 1, [](TargetRequestEntry* e) { Piece(e, 4, 35, 40, 0, true, false); }));
    peer.join();
    EXPECT_TRUE(got.load()) << "the next host gets the frame";

    run.store(false);
    pump.join();
    XeloHostRequest_Close();
    TargetComm_Close();
}

// Posts a 30-byte frame of client 4 and reads it as the host on fd (answering
// its acknowledgement); true when the host got it whole.
bool DeliverFrame(SendSide& send, int fd, uint32_t seed, int waitMs = 3000) {
    const std::vector<uint8_t> data = hostlink::Pattern(seed, 30);
    FrameRecord(send, 4, data);
    std::atomic<bool> got{false};
    std::thread peer([&] {
        HostPiece p;
        if (!ReadPiece(fd, &p, waitMs)) return;
        got.store(p.data == data);
        const uint8_t one = 1;
        hostlink::WriteAll(fd, &one, 1);
    });
    const bool posted = send.Post(XELO_DEST_HOST, 1, [](TargetRequestEntry* e) { Piece(e, 4, 35, 30, 0, true, false); });
    peer.join();
    return posted && got.load();
}

// Both sides at location (0: the step loop reads and the calling thread
// sends; 1: both threads) after a first host's start-up and its going, the
// step loop started. The receive side is served by a pump thread, or, when
// not pumped, by Until itself.
struct AfterFirstHost {
    SendSide send;
    const int location;
    const bool pumped;
    uint8_t loopStarted = 0;
    HostLinkConnection* link = nullptr;
    std::atomic<bool> run{true};
    std::thread pump;

    AfterFirstHost(int where, bool withPump) : send(where, where), location(where), pumped(withPump) {}
    ~AfterFirstHost() {
        run.store(false);
        if (pump.joinable()) pump.join();
        XeloHostRequest_Close();
        if (link != nullptr) TargetComm_Close();
    }
    // false when a step of the start-up or the first host's going failed.
    bool Start() {
        if (send.ok != 1) return false;
        for (int c = 0; c < XELO_HOST_CLIENTS; ++c) XeloHostRequest_RegisterHandler(c, NoHandler, nullptr);
        XeloHostRequest_SetBuffers();
        XeloHostRequestSettings rs{1, location, 11, 0, 0, &loopStarted, 1000};
        if (XeloHostRequest_Init(&rs) != 0 || TargetComm_Init(&link) != 0) return false;
        {
            Fd recvFd(hostlink::Connect(XeloGetHostRequestPort()));
            Fd sendFd(hostlink::Connect(send.port));
            if (XeloHostRequest_FinishInit() != 1 || XeloToHost_Connect() != 1) return false;
        }  // the first host leaves
        std::atomic_ref<uint8_t>(loopStarted).store(1);
        if (pumped) {
            pump = std::thread([this] {
                while (run.load())
                    if (XeloHostRequest_Handle(-1, nullptr) == 11)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
            });
        }
        return Until([this] { return link->recvConnected.load() == 0 && link->sendConnected.load() == 0; });
    }
    // Waits up to 10 s for done (below the 15 s the send thread waits for a
    // send link a receive link asked for).
    bool Until(const std::function<bool()>& done) {
        return WaitFor([&] {
            if (!pumped) XeloHostRequest_Handle(-1, nullptr);
            return done();
        }, kWideMs);
    }
};

// A peer that connects only the receive link after the step loop started,
// sends part of a header and is dropped once its message is not whole 7 s
// after the header (the clock moved on): that is the end of its connection
// only. The next host gets its send link and every frame (the send thread no
// longer waits for the dropped peer's send link either).
TEST_P(HostLinkBothSides, APeerDroppedForItsSlownessLeavesTheNextHostItsSendLink) {
    hostlink::MovableClock clock;
    AfterFirstHost t(GetParam(), true);
    ASSERT_TRUE(t.Start());
    HostLinkConnection* link = t.link;

    Fd slow(hostlink::Connect(XeloGetHostRequestPort()));
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(t.Until([&] { return link->recvConnected.load() == 1; }));
    const std::vector<uint8_t> m = hostlink::Message(1, {9});
    ASSERT_TRUE(hostlink::WriteAll(slow, m.data(), 4));
    ASSERT_TRUE(hostlink::TargetTookAll(slow, kWideMs)) << "the header's first bytes are read";
    clock.Advance(8000);
    EXPECT_TRUE(hostlink::ClosedWithin(slow, kWideMs)) << "the slow peer is dropped";
    ASSERT_TRUE(t.Until([&] { return link->recvConnected.load() == 0; }));
    const uint32_t lost = XeloToHost_LostFrames();
    FrameRecord(t.send, 4, hostlink::Pattern(3, 30));
    EXPECT_TRUE(t.send.Post(XELO_DEST_HOST, 1, [](TargetRequestEntry* e) { Piece(e, 4, 35, 30, 0, true, false); }));
    EXPECT_TRUE(t.Until([&] { return XeloToHost_LostFrames() == lost + 1; }))
        << "a frame meanwhile is performed (lost): nothing waits for the dropped peer's send link";

    Fd recvFd(hostlink::Connect(XeloGetHostRequestPort()));
    Fd sendFd(hostlink::Connect(t.send.port));
    ASSERT_GE(recvFd, 0);
    ASSERT_GE(sendFd, 0);
    ASSERT_TRUE(hostlink::WriteAll(recvFd, m.data(), m.size()));
    uint8_t ack = 0;
    EXPECT_EQ(1, hostlink::ReadExactly(recvFd, &ack, 1, kWideMs));
    // The send thread accepts the host's send link when its receive link
    // comes up; a calling thread does so at the first frame after that (its
    // host may connect the link only after the receive side saw the other).
    if (t.location == XELO_LOCATION_THREAD) {
        EXPECT_TRUE(t.Until([&] { return link->sendConnected.load() == 1; })) << "its send link is accepted";
    }
    EXPECT_TRUE(DeliverFrame(t.send, sendFd, 1)) << "the next host gets a frame";
    EXPECT_TRUE(DeliverFrame(t.send, sendFd, 2)) << "and the next";
    EXPECT_EQ(1, link->sendConnected.load());
}

// A connection to the send port that came and went while no host was there
// waits in the listener; the next host's receive link asks for its send link,
// the dead connection is taken and closed, and the host's own, which comes
// later, is still accepted while its receive link is up.
TEST_P(HostLinkBothSides, AConnectionThatCameAndWentOnTheSendPortIsNotTakenForTheNextHosts) {
    AfterFirstHost t(GetParam(), true);
    ASSERT_TRUE(t.Start());
    HostLinkConnection* link = t.link;

    const uint32_t refused = link->sendRefused.load();
    { Fd stray(hostlink::Connect(t.send.port)); }  // comes and goes
    Fd recvFd(hostlink::Connect(XeloGetHostRequestPort()));
    ASSERT_GE(recvFd, 0);
    ASSERT_TRUE(t.Until([&] { return link->recvConnected.load() == 1; }));
    if (t.location == XELO_LOCATION_THREAD) {
        ASSERT_TRUE(t.Until([&] { return link->sendRefused.load() == refused + 1; })) << "the dead one is taken";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the host's send link comes late
    Fd sendFd(hostlink::Connect(t.send.port));
    ASSERT_GE(sendFd, 0);
    EXPECT_TRUE(DeliverFrame(t.send, sendFd, 1)) << "the host gets a frame on its own send link";
    EXPECT_EQ(1, link->sendConnected.load());
}

// Connections to the send port that are no host's send link, each made
// before the next host's receive link, the host's own send link only after
// the receive link was seen: one that sent bytes and closed, one from
// another address, and one that stays open from the host's own address (it
// is taken on trial, gets the first frame and gives way to the host's own
// once the acknowledgement's bound has passed: the frame goes out again on
// the host's link). Each is closed, and the host gets its frames on its own
// link.
struct SendStray {
    const char* what;
    const char* from;
    size_t bytes;
    bool stays;
    bool takenFirst;  // looks like the host's until the host's own comes
};

TEST_P(HostLinkBothSides, AStrayOnTheSendPortIsClosedAndTheNextHostGetsItsFrames) {
    const SendStray strays[] = {{"1 byte, then closed", "127.0.0.1", 1, false, false},
                                {"16 bytes, then closed", "127.0.0.1", 16, false, false},
                                {"16 bytes, staying", "127.0.0.1", 16, true, false},
                                {"silent from 127.0.0.2", "127.0.0.2", 0, true, false},
                                {"silent from 127.0.0.2, then closed", "127.0.0.2", 0, false, false},
                                {"silent from the host's address", "127.0.0.1", 0, true, true}};
    hostlink::MovableClock clock;
    AfterFirstHost t(GetParam(), true);
    ASSERT_TRUE(t.Start());
    HostLinkConnection* link = t.link;
    uint32_t seed = 1;
    for (const SendStray& k : strays) {
        SCOPED_TRACE(k.what);
        const uint32_t refused = link->sendRefused.load();
        Fd stray(hostlink::ConnectFrom(t.send.port, k.from));
        ASSERT_GE(stray, 0);
        if (k.bytes > 0) {
            const std::vector<uint8_t> junk = hostlink::Pattern(seed, k.bytes);
            ASSERT_TRUE(hostlink::WriteAll(stray, junk.data(), junk.size()));
        }
        if (!k.stays) stray.Reset(-1);
        Fd recvFd(hostlink::Connect(XeloGetHostRequestPort()));
        ASSERT_GE(recvFd, 0);
        if (k.takenFirst) {
            ASSERT_TRUE(t.Until([&] { return link->sendConnected.load() == 1; })) << "taken for the host's";
        } else {
            ASSERT_TRUE(t.Until([&] { return link->sendRefused.load() == refused + 1; })) << "not closed at once";
            EXPECT_EQ(0, link->sendConnected.load());
        }
        Fd sendFd(hostlink::Connect(t.send.port));
        ASSERT_GE(sendFd, 0);
        if (k.takenFirst) {
            // the host's read waits for the stray's read and the clock's move before the frame comes
            // again: its bound is wide, its read returns as soon as the frame is there
            std::future<bool> first =
                std::async(std::launch::async, [&, s = seed] { return DeliverFrame(t.send, sendFd, s, 30000); });
            HostPiece p;
            EXPECT_TRUE(ReadPiece(stray, &p)) << "the stray on trial gets the first frame";
            clock.Advance(XELO_SEND_ACK_TIMEOUT_MS + 500);
            EXPECT_TRUE(first.get()) << "the frame goes out again on the host's own send link";
            ++seed;
        } else {
            EXPECT_TRUE(DeliverFrame(t.send, sendFd, seed++)) << "the host gets a frame on its own send link";
        }
        EXPECT_TRUE(DeliverFrame(t.send, sendFd, seed++)) << "and the next";
        EXPECT_EQ(refused + 1, link->sendRefused.load()) << "the stray is closed as no host's";
        if (k.stays) {
            EXPECT_TRUE(hostlink::ClosedWithin(stray, kWideMs)) << "the stray is closed";
        }
        recvFd.Reset(-1);  // the host leaves
        ASSERT_TRUE(t.Until([&] { return link->recvConnected.load() == 0 && link->sendConnected.load() == 0; }));
    }
}

// A silent stray from the host's own address that was taken for the host's
// send link before the host's own came gets the first frame and never
// acknowledges it: after the acknowledgement's bound it is closed and the
// host's own link, waiting on the send port, takes its place; the frame goes
// out again on it, once, and none is lost: the host gets every frame.
TEST_P(HostLinkBothSides, AStrayTakenForTheHostsSendLinkGivesWayToTheHostsOwn) {
    hostlink::MovableClock clock;
    AfterFirstHost t(GetParam(), true);
    ASSERT_TRUE(t.Start());
    HostLinkConnection* link = t.link;
    Fd stray(hostlink::Connect(t.send.port));
    Fd recvFd(hostlink::Connect(XeloGetHostRequestPort()));
    ASSERT_GE(stray, 0);
    ASSERT_GE(recvFd, 0);
    ASSERT_TRUE(t.Until([&] { return link->recvConnected.load() == 1; }));
    if (t.location == XELO_LOCATION_THREAD) {
        ASSERT_TRUE(t.Until([&] { return link->sendConnected.load() == 1; })) << "the stray is taken";
    }
    const uint32_t lost = XeloToHost_LostFrames();
    FrameRecord(t.send, 4, hostlink::Pattern(9, 30));
    // (A calling thread waits for the acknowledgement inside the post.)
    std::future<bool> posted = std::async(std::launch::async, [&] {
        return t.send.Post(XELO_DEST_HOST, 1, [](TargetRequestEntry* e) { Piece(e, 4, 35, 30, 0, true, false); });
    });
    HostPiece p;
    ASSERT_TRUE(ReadPiece(stray, &p)) << "the stray got the frame";
    Fd sendFd(hostlink::Connect(t.send.port));  // the host's own, late
    ASSERT_GE(sendFd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    clock.Advance(XELO_SEND_ACK_TIMEOUT_MS + 500);
    HostPiece again;
    ASSERT_TRUE(ReadPiece(sendFd, &again)) << "the frame goes out again on the host's own link";
    EXPECT_EQ(p.data, again.data);
    const uint8_t one = 1;
    ASSERT_TRUE(hostlink::WriteAll(sendFd, &one, 1));
    EXPECT_TRUE(posted.get());
    EXPECT_TRUE(hostlink::ClosedWithin(stray, kWideMs)) << "the stray is dropped";
    EXPECT_TRUE(DeliverFrame(t.send, sendFd, 1)) << "the host gets the next frame on its own link";
    EXPECT_TRUE(DeliverFrame(t.send, sendFd, 2));
    EXPECT_EQ(lost, XeloToHost_LostFrames()) << "no frame is lost";
    EXPECT_EQ(1, link->sendConnected.load());
}

// A silent stray from the host's own address made right behind the host's
// own send link (waiting with it on the send port when the link is taken,
// or coming after it was taken and before the first frame) is held behind
// the host's link and never takes it: the host acknowledges the first frame,
// the stray is closed, and the host gets every frame, none lost and none
// twice.
TEST_P(HostLinkBothSides, AStrayRightBehindTheHostsOwnSendLinkNeverTakesIt) {
    AfterFirstHost t(GetParam(), true);
    ASSERT_TRUE(t.Start());
    HostLinkConnection* link = t.link;
    uint32_t seed = 1;
    for (const bool queuedTogether : {true, false}) {
        SCOPED_TRACE(queuedTogether ? "both wait on the send port" : "the stray comes after the host's is taken");
        const uint32_t refused = link->sendRefused.load();
        const uint32_t lost = XeloToHost_LostFrames();
        Fd recvFd, sendFd, stray;
        if (queuedTogether) {  // the host's receive link comes last: the send port holds both when it is seen
            sendFd.Reset(hostlink::Connect(t.send.port));
            stray.Reset(hostlink::Connect(t.send.port));
            recvFd.Reset(hostlink::Connect(XeloGetHostRequestPort()));
        } else {
            recvFd.Reset(hostlink::Connect(XeloGetHostRequestPort()));
            sendFd.Reset(hostlink::Connect(t.send.port));
            if (t.location == XELO_LOCATION_THREAD) {
                ASSERT_TRUE(t.Until([&] { return link->sendConnected.load() == 1; })) << "the host's is taken";
            }
            stray.Reset(hostlink::Connect(t.send.port));
        }
        ASSERT_GE(recvFd, 0);
        ASSERT_GE(sendFd, 0);
        ASSERT_GE(stray, 0);
        ASSERT_TRUE(t.Until([&] { return link->recvConnected.load() == 1; }));
        EXPECT_TRUE(DeliverFrame(t.send, sendFd, seed++)) << "the host gets the first frame on its own link";
        uint8_t byte = 0;
        EXPECT_EQ(0, hostlink::ReadExactly(stray, &byte, 1, kWideMs)) << "the stray is closed, and sent no frame";
        EXPECT_TRUE(DeliverFrame(t.send, sendFd, seed++)) << "and the next";
        EXPECT_FALSE(hostlink::WaitReadable(sendFd, 100)) << "no frame reaches the host twice";
        EXPECT_EQ(refused + 1, link->sendRefused.load());
        EXPECT_EQ(lost, XeloToHost_LostFrames());
        recvFd.Reset(-1);  // the host leaves
        ASSERT_TRUE(t.Until([&] { return link->recvConnected.load() == 0 && link->sendConnected.load() == 0; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, HostLinkBothSides, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param ? "threads" : "step_loop_and_calling_thread");
                         });

// Posts a file entry of client at the send thread: command on the client's
// buffer 0 (a write: its first n bytes), released when asked.
void PostFile(SendSide& side, int client, int command, bool release, int32_t n = 0) {
    ASSERT_TRUE(side.Post(XELO_DEST_FILE, client < 6 ? 1 : 0, [&](TargetRequestEntry* e) {
        FileEntry(e, client, command, XELO_FILE_MODE_WRITE, release);
        if (command == XELO_FILE_WRITE) {
            e->segments = 1;
            e->segment[0] = {0, n};
        }
    }));
}

// A print as the engine posts it: its frame (client 0's slot, released by
// its log entry), then its text to the log (write, flush with the release).
void PostPrint(SendSide& side, uint8_t* slot, const char* text) {
    uint8_t* h = slot + XELO_SEND_PREFIX;
    h[0] = 31;
    h[9] = 5;
    h[25] = uint8_t(strlen(text));
    memcpy(h + 46, text, strlen(text));
    ASSERT_TRUE(side.Post(XELO_DEST_HOST, 1, [&](TargetRequestEntry* e) {
        e->client = 0;
        e->buffer = 0;
        e->release = 0;
        e->segments = 0;
        e->host.headerOffset = 0;
        e->host.headerLength = int32_t(46 + strlen(text));
        e->host.headerPresent = 1;
        e->host.frameCounter = 0;
        e->host.totalLength = int32_t(46 + strlen(text));
        e->host.lastPiece = 1;
    }));
    ASSERT_TRUE(side.Post(XELO_DEST_FILE, 1, [&](TargetRequestEntry* e) {
        FileEntry(e, 0, XELO_FILE_WRITE, 0, false);
        e->segments = 1;
        e->segment[0] = {46, int32_t(strlen(text))};
    }));
    ASSERT_TRUE(side.Post(XELO_DEST_FILE, 1, [](TargetRequestEntry* e) { FileEntry(e, 0, XELO_FILE_FLUSH, 0, true); }));
}

// While the send thread waits for the host (the send link a receive link
// asked for, 15 s at most; then a frame's acknowledgement, 3 s at most) the
// file entries behind the frames are performed: a MAT-file is written
// whole meanwhile. The frames wait for the link as before and reach the host
// once it connects; a print's log entries wait for its frame (they release
// the slot the frame is sent from).
TEST(HostLinkSendThread, FileEntriesArePerformedWhileTheThreadWaitsForTheHost) {
    InDirectory here;
    // The clock stands: the accept's and the acknowledgement's bounds never
    // pass while the test, on a slow machine, takes its time to connect and
    // answer, so the frames are not lost meanwhile.
    hostlink::MovableClock clock(true);
    AfterFirstHost t(XELO_LOCATION_THREAD, true);
    ASSERT_TRUE(t.Start());
    HostLinkConnection* link = t.link;
    const std::string path = here.dir.path + "/group.mat";
    uint8_t* group = t.send.Buffer(6, 0, 64);
    memcpy(group + XELO_SEND_PREFIX, "0123456789", 10);
    SetPath(group, path);
    uint8_t* slot = t.send.Buffer(0, 0, 128);
    SetPath(slot, here.dir.path + "/system.log");
    PostFile(t.send, 0, XELO_FILE_OPEN, false);

    Fd recvFd(hostlink::Connect(XeloGetHostRequestPort()));  // a receive link only: the thread waits to accept
    ASSERT_GE(recvFd, 0);
    ASSERT_TRUE(t.Until([&] { return link->recvConnected.load() == 1; }));
    PostPrint(t.send, slot, "a line\n");
    PostFile(t.send, 6, XELO_FILE_OPEN, false);
    PostFile(t.send, 6, XELO_FILE_WRITE, false, 10);
    PostFile(t.send, 6, XELO_FILE_CLOSE, true);
    EXPECT_TRUE(WaitFor([&] { return Released(group) == 1; }, kWideMs)) << "the MAT-file waits behind the accept";
    EXPECT_EQ("0123456789", hostlink::ReadFile(path));
    EXPECT_EQ(0, link->sendConnected.load()) << "the accept still waits";
    EXPECT_EQ(0, Released(slot)) << "the print's log entries wait for its frame";
    EXPECT_EQ(0u, XeloToHost_LostFrames());

    // The host's send link: the print reaches it, then its log.
    Fd sendFd(hostlink::Connect(t.send.port));
    ASSERT_GE(sendFd, 0);
    HostPiece print;
    ASSERT_TRUE(ReadPiece(sendFd, &print));
    EXPECT_EQ("a line\n", std::string(print.data.begin() + 11, print.data.end()));

    // While the print's acknowledgement is awaited, a second file is written.
    const std::string second = here.dir.path + "/second.mat";
    SetPath(group, second);
    PostFile(t.send, 6, XELO_FILE_OPEN, false);
    PostFile(t.send, 6, XELO_FILE_WRITE, false, 4);
    PostFile(t.send, 6, XELO_FILE_CLOSE, true);
    EXPECT_TRUE(WaitFor([&] { return Released(group) == 2; }, kWideMs))
        << "the MAT-file waits behind the acknowledgement";
    EXPECT_EQ("0123", hostlink::ReadFile(second));
    const uint8_t one = 1;
    ASSERT_TRUE(hostlink::WriteAll(sendFd, &one, 1));
    EXPECT_TRUE(WaitFor([&] { return Released(slot) == 1; }, kWideMs));
    EXPECT_EQ("a line\n", hostlink::ReadFile(here.dir.path + "/system.log"));
    EXPECT_TRUE(DeliverFrame(t.send, sendFd, 7)) << "the link goes on";
    EXPECT_TRUE(WaitFor([&] { return t.send.Idle(XELO_DEST_FILE); }, kWideMs));
    EXPECT_EQ(0u, XeloToHost_LostFrames());
}

// Notices raised together are served by one wake-up and the other wake-ups
// find nothing, which is no fault; a wake-up that nothing explains prints the
// loop's internal error line.
TEST(HostLinkSendThread, AWakeUpThatNothingExplainsIsReportedAndNoticesTogetherAreNot) {
    SendSide side(XELO_LOCATION_THREAD, XELO_LOCATION_THREAD);
    ASSERT_EQ(1, side.ok);
    HostLinkConnection* link = nullptr;
    ASSERT_EQ(0, TargetComm_Init(&link));
    SendLocation* loc = side.loc[XELO_LOCATION_THREAD];
    auto settled = [&] { return WaitFor([&] { return loc->takenWake.load() == loc->postedWake.load(); }, kWideMs); };
    Fd host(hostlink::Connect(side.port));
    ASSERT_GE(host, 0);
    ASSERT_EQ(1, XeloToHost_Connect());
    FrameRecord(side, 4, hostlink::Pattern(1, 10));
    testing::internal::CaptureStdout();
    // While the thread waits for a frame's acknowledgement, three notices
    // (connection steps with nothing to accept) come; one wake-up serves them.
    ASSERT_TRUE(side.Post(XELO_DEST_HOST, 1, [](TargetRequestEntry* e) { Piece(e, 4, 35, 10, 0, true, false); }));
    HostPiece p;
    ASSERT_TRUE(ReadPiece(host, &p));
    for (int i = 0; i < 3; ++i) XeloHostLinkNotice(link);
    const uint8_t one = 1;
    ASSERT_TRUE(hostlink::WriteAll(host, &one, 1));
    ASSERT_TRUE(settled());
    // (The last wake-up taken may still be served: a line it printed late
    // would land in the next capture, and its count below.)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string together = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, together.find("internal error 1")) << together;

    testing::internal::CaptureStdout();
    loc->postedWake.fetch_add(1);
    // the wake-up is counted once its line is out
    const bool reported = WaitFor([&] { return loc->unexplainedWake.load(std::memory_order_acquire) >= 1; }, kWideMs);
    const std::string stray = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(reported);
    EXPECT_NE(std::string::npos, stray.find("*** Handle target request loop: please report internal error 1")) << stray;
    EXPECT_EQ(1, loc->unexplainedWake.load()) << "only the wake-up nothing explains is reported";
    TargetComm_Close();
}

// The step loop reads the receive link, so the receive side sees a host's
// going only when it is polled: a peer that connected only its receive link
// has closed it, unseen, when the next host connects both links and the send
// side takes the host's send link (with a frame). The send link belongs to
// the host waiting on the receive port, not to the peer: the peer's close,
// seen afterwards, leaves it, and the host gets every frame.
TEST(HostLinkStepLoop, ASendLinkAcceptedBeforeTheLastReceiveLinkIsSeenGoneBelongsToTheWaitingHost) {
    AfterFirstHost t(XELO_LOCATION_CALLER, false);
    ASSERT_TRUE(t.Start());
    HostLinkConnection* link = t.link;

    Fd peer(hostlink::Connect(XeloGetHostRequestPort()));
    ASSERT_TRUE(t.Until([&] { return link->recvConnected.load() == 1; }));
    peer.Reset(-1);  // gone, not yet seen
    Fd recvFd(hostlink::Connect(XeloGetHostRequestPort()));
    Fd sendFd(hostlink::Connect(t.send.port));
    ASSERT_GE(recvFd, 0);
    ASSERT_GE(sendFd, 0);
    EXPECT_TRUE(DeliverFrame(t.send, sendFd, 1)) << "the host's send link is taken for the frame";
    ASSERT_TRUE(t.Until([&] { return link->recvAccepts.load() == 3 && link->recvConnected.load() == 1; }))
        << "the peer's going seen, the host's receive link accepted";
    EXPECT_EQ(1, link->sendConnected.load()) << "the peer's close left the host's send link";
    EXPECT_TRUE(DeliverFrame(t.send, sendFd, 2));
}

}  // namespace
