// The client/server memory and the engine's client frames: registration,
// the request queue of a client and its refusals, a 3000-byte frame cut into
// 1400-byte pieces behind their own headers, an acquisition frame whose
// samples wrap the ring, data written to file while the client's other
// buffer sends a frame, and buffers given back when their posting fails.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "engine_peer.h"

using namespace enginetest;

namespace {

// A client 1 to 5 frame: header with code and total length, then data.
std::string ClientRecord(int16_t client, int16_t code, int dataBytes, int seed) {
    std::string r(size_t(35 + dataBytes), '\0');
    int32_t total = 35 + dataBytes;
    memcpy(&r[2], &client, 2);
    memcpy(&r[9], &code, 2);
    memcpy(&r[31], &total, 4);
    for (int i = 0; i < dataBytes; ++i) r[size_t(35 + i)] = char((i * 7 + seed) % 251);
    return r;
}

ClientRegistration Register(int client, int frames, int32_t dataSize) {
    ClientRegistration reg{};
    reg.targetClient = client;
    reg.frameCount = frames;
    reg.dataSize = dataSize;
    int r = CS_Register(getpid(), 0, &reg, 1);
    CHECK(r == 0, "client %d registered: %d", client, r);
    return reg;
}

ClientDataPrefix* Prefix(const ClientRegistration& reg, int k) {
    return reinterpret_cast<ClientDataPrefix*>(reg.frameBuffer[k]);
}

void ReturnSignalFrames(int hostThread) {
    Target t;
    t.Create(hostThread, hostThread);
    CHECK(t.Connect() == 1, "host connected");
    CHECK(t.Settle(5000), "settled");

    // Five requests of up to 3100 bytes, as return signals queue them.
    ClientRegistration reg = Register(4, 1, 3100 * 5);
    CHECK(reg.control->frame[0].usableSize == 3100 * 5 && CS_RequestSlotRoom(&reg.control->frame[0], 5) == 3100,
          "request slots of 3100 bytes");
    std::string big = ClientRecord(4, 51, 3000, 1);
    CHECK(CS_RequestSendData(big.data(), &reg) == 0, "3000-byte frame queued");
    CHECK(t.Settle(5000), "sent");
    CHECK(t.peer.WaitFor([&] {
        int n = 0;
        for (const Piece& p : t.peer.Pieces()) n += p.client == 4;
        return n >= 3;
    }, 3000), "three pieces");
    std::vector<Piece> pieces;
    for (const Piece& p : t.peer.Pieces())
        if (p.client == 4) pieces.push_back(p);
    CHECK(pieces.size() == 3, "%d pieces", int(pieces.size()));
    const int sizes[3] = {1400, 1400, 200};
    std::string joined;
    for (int i = 0; i < 3; ++i) {
        const Piece& p = pieces[size_t(i)];
        CHECK(p.marker == 31 && p.code == 51 && p.counter == i && p.last == (i == 2 ? 1 : 0), "piece %d header", i);
        CHECK(int(p.data.size()) == sizes[i] && p.total == sizes[i] + 35, "piece %d of %d bytes", i,
              int(p.data.size()));
        joined += p.data;
    }
    CHECK(joined == big.substr(35), "data as written");
    CHECK(reg.control->waitingRequests == 0, "nothing waits");

    // The queue holds five: the sixth waits for room; nothing is served meanwhile.
    for (int k = 0; k < 5; ++k) {
        std::string r = ClientRecord(4, 51, 100, k);
        CHECK(CS_RequestSendData(r.data(), &reg) == 0, "request %d queued", k);
    }
    std::string sixth = ClientRecord(4, 51, 100, 9);
    CHECK(CS_RequestSendData(sixth.data(), &reg) == -7, "the sixth is refused");
    // A record larger than its slot, or shorter than its header, is refused.
    std::string tooBig = ClientRecord(4, 51, 3100 - 35 + 1, 0);
    int32_t shortTotal = 20;
    std::string tooShort = ClientRecord(4, 51, 0, 0);
    memcpy(&tooShort[31], &shortTotal, 4);
    CHECK(t.Settle(5000), "the five sent");
    CHECK(CS_RequestSendData(tooBig.data(), &reg) == -7, "record larger than its slot refused");
    CHECK(CS_RequestSendData(tooShort.data(), &reg) == -7, "record shorter than its header refused");
    int queued = 0;
    for (const Piece& p : t.peer.Pieces()) queued += p.client == 4 && p.data.size() == 100;
    CHECK(queued == 5, "%d of the five arrived", queued);

    // Not registered, and out of range.
    ClientRegistration none{};
    none.targetClient = 4;
    CHECK(CS_RequestSendData(big.data(), &none) == -8, "unregistered client refused");
    CHECK(CS_RequestSendData(big.data(), nullptr) == -8, "no registration refused");
    ClientRegistration c36{};
    c36.targetClient = 36;
    c36.frameCount = 1;
    CHECK(CS_Register(getpid(), 0, &c36, 1) == -1, "client 36 refused");
    CHECK(CS_GetMainMemory(1) == nullptr && CS_GetMainMemory(-1) == reinterpret_cast<ClientMainMemory*>(-1),
          "node table");
    t.Close();
    t.Remove();
}

TEST(EngineFrames, ClientFramesPiecesAndRefusals) {
    for (int mode : {1, 0}) {
        SCOPED_TRACE("thread location " + std::to_string(mode));
        EXPECT_EQ(RunScenario([mode] { ReturnSignalFrames(mode); }), "");
    }
}

// An acquisition frame of 1 pair and 2 signals x 100 samples whose oldest
// sample is at sample 40 of the ring: the host gets the 7 bytes, the frame
// header and the samples oldest first, the first piece in three segments.
void AcquisitionFrame() {
    Target t;
    t.Create(1, 1);
    CHECK(t.Connect() == 1, "host connected");
    CHECK(t.Settle(5000), "settled");
    ClientRegistration reg = Register(6, 1, 1066 + 1634 + 11 + 512);
    ClientFrameRecord* fr = &reg.control->frame[0];
    fr->framePrefixPosition = 1024;
    fr->mode = CS_MODE_SEND;
    fr->frameLength = 26 + 8 + 2 * 100 * 8;  // 1634
    fr->chunkBytes = 1600;
    fr->readOffset = 40 * 16;
    reg.control->continuous = 1;
    uint8_t* frame = reg.frameBuffer[0] + CS_DATA_PREFIX_SIZE + 1066;
    int32_t decimation = 3;
    int16_t fixed = 2, dynamic = 0, pairs = 1;
    double start = 12.0;
    memcpy(frame, &decimation, 4);
    memcpy(frame + 4, &fixed, 2);
    memcpy(frame + 6, &dynamic, 2);
    memcpy(frame + 8, &pairs, 2);
    memcpy(frame + 10, &start, 8);
    int32_t pair[2] = {7, 9};
    memcpy(frame + 26, pair, 8);
    uint8_t* ring = frame + 34;  // not 8-byte aligned: the pair table is 8 bytes behind a 26-byte header
    for (int s = 0; s < 100; ++s)  // sample s of the ring holds its age order (s - 40) mod 100
        for (int v = 0; v < 2; ++v) {
            const double x = double(((s + 60) % 100) * 10 + v);
            memcpy(ring + (s * 2 + v) * 8, &x, 8);
        }
    const int32_t releasedBefore = Prefix(reg, 0)->releasedCount;
    CHECK(CS_PostFrameRequest(&reg, 0) == 0, "posted");
    CHECK(t.Settle(5000), "sent");
    CHECK(t.peer.WaitFor([&] {
        int n = 0;
        for (const Piece& p : t.peer.Pieces()) n += p.client == 6;
        return n >= 2;
    }, 3000), "two pieces");
    std::vector<Piece> pieces;
    for (const Piece& p : t.peer.Pieces())
        if (p.client == 6) pieces.push_back(p);
    CHECK(pieces.size() == 2 && pieces[0].data.size() == 1400 && pieces[1].data.size() == 1641 - 1400,
          "pieces of 1400 and 241 bytes");
    for (int i = 0; i < 2; ++i)
        CHECK(pieces[size_t(i)].code == 57 && pieces[size_t(i)].counter == i && pieces[size_t(i)].last == i &&
                  pieces[size_t(i)].value == 0.0 && pieces[size_t(i)].textLength == 0,
              "piece %d header", i);
    std::string all = pieces[0].data + pieces[1].data;
    CHECK(Get<int16_t>(all, 0) == 0 && Get<int32_t>(all, 2) == 1634 && all[6] == 1, "buffer, length, continuous");
    CHECK(Get<int32_t>(all, 7) == 3 && Get<int16_t>(all, 15) == 1 && Get<double>(all, 17) == 12.0 &&
              Get<int32_t>(all, 33) == 7 && Get<int32_t>(all, 37) == 9,
          "frame header and pair table");
    for (int s = 0; s < 100; ++s)
        for (int v = 0; v < 2; ++v) {
            double got = Get<double>(all, size_t(41 + (s * 2 + v) * 8));
            CHECK(got == double(s * 10 + v), "sample %d value %d: %g", s, v, got);
        }
    CHECK(Prefix(reg, 0)->releasedCount == releasedBefore + 1, "buffer released once, after the frame");
    t.Close();
    t.Remove();
}

TEST(EngineFrames, AcquisitionFrameWrapsTheRingOldestFirst) { EXPECT_EQ(RunScenario(AcquisitionFrame), ""); }

// A client with two buffers (as snapshots): buffer 0 writes 5000 bytes to a
// file, buffer 1 sends a frame meanwhile; both complete, neither is lost.
void DataToFileBesideAFrame(int fileThread) {
    Target t;
    t.Create(1, fileThread);
    CHECK(t.Connect() == 1, "host connected");
    CHECK(t.Settle(5000), "settled");
    ClientRegistration reg = Register(3, 2, 2 * 6000);
    ClientFrameRecord* file = &reg.control->frame[0];
    file->mode = CS_MODE_DATA_TO_FILE;
    file->frameLength = 5000;
    uint8_t* data = reg.frameBuffer[0] + CS_DATA_PREFIX_SIZE;
    for (int i = 0; i < 5000; ++i) data[i] = uint8_t(i * 13 % 256);
    const std::string path = t.dir + "/snap_0.snap";
    snprintf(Prefix(reg, 0)->filePath, sizeof Prefix(reg, 0)->filePath, "%s", path.c_str());
    reg.control->currentFrame = 0;
    CHECK(CS_PostFrameRequest(&reg, 0) == 0, "file request posted");
    XeloTargetRequest_Handle(-1, 0);  // the file is under way
    reg.control->currentFrame = 1;
    reg.control->frame[1].mode = CS_MODE_SEND;
    std::string feedback = ClientRecord(3, 48, 60, 3);
    CHECK(CS_RequestSendData(feedback.data(), &reg) == 0, "feedback queued");
    CHECK(XeloWaitForRequestDone(&Prefix(reg, 0)->releasedCount) == 0, "file written and released");
    CHECK(t.Settle(5000), "all served");
    CHECK(t.peer.WaitFor([&] {
        for (const Piece& p : t.peer.Pieces())
            if (p.client == 3 && p.code == 48) return true;
        return false;
    }, 3000), "feedback frame arrived");
    std::string written = ReadWholeFile(path);
    CHECK(written.size() == 5000 && memcmp(written.data(), data, 5000) == 0, "file of %d bytes as written",
          int(written.size()));
    t.Close();
    t.Remove();
}

TEST(EngineFrames, DataToFileWhileTheOtherBufferSends) {
    for (int mode : {1, 0}) {
        SCOPED_TRACE("file thread location " + std::to_string(mode));
        EXPECT_EQ(RunScenario([mode] { DataToFileBesideAFrame(mode); }), "");
    }
}

// With its request list full, a posting gives the buffer back to its
// producer (it reads as free again) and CS_RequestSendData gives its slot back.
void PostingFailsGivesBack() {
    Target t;
    t.Create(1, 1);
    ClientRegistration acq = Register(7, 1, 4096);
    for (int i = 0; i < CS_REQUEST_LIST_ENTRIES; ++i)
        CHECK(CS_PostRequest(&t.mem->lowList, 6, 0) == 0, "post %d", i);
    ClientDataPrefix* p = Prefix(acq, 0);
    p->takeCount = 0;  // equal counts: the producer holds the buffer
    p->releasedCount = 0;
    CHECK(CS_PostFrameRequest(&acq, 0) == -1, "refused with the list full");
    CHECK(p->releasedCount == 1 && p->takeCount == 0, "buffer given back (free: the counts differ)");

    ClientRegistration ret = Register(4, 1, 3100 * 5);
    for (int i = 0; i < CS_REQUEST_LIST_ENTRIES; ++i) CS_PostRequest(&t.mem->highList, 0, 0);
    std::string r = ClientRecord(4, 51, 100, 0);
    CHECK(CS_RequestSendData(r.data(), &ret) == -7, "refused with the list full");
    CHECK(ret.control->waitingRequests == 0 && ret.control->writePosition == 0, "slot given back");
    // the lists are full of made-up requests: no close; the threads still
    // run in the memory, so only its name goes
    shm_unlink(("/VE_TR_SYS_enginetest_" + std::to_string(getpid())).c_str());
    _exit(0);
}

TEST(EngineFrames, FailedPostingGivesTheBufferBack) { EXPECT_EQ(RunScenario(PostingFailsGivesBack), ""); }

}  // namespace
