// The blob service: the callback registry's edge cases (duplicate ids, one
// callback under two ids, ids equal in their first 256 characters, the id
// list's capacity), and, with a host peer on the send link, the replies 54,
// 55 and 56 and the feedback frames: the id count and list with no id and
// with more than 256 ids (a larger data memory), a 65536-byte blob in pieces,
// a 65537-byte one refused, a callback with nothing to send, a missing
// callback, the refusal of puts that run past the payload or the buffer
// (nothing stored, no handshake), a master-sync-only request, and feedback
// texts up to and past their length field's bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../XeloComm/tests/engine_peer.h"
#include "XeloRtBlobs.h"
#include "XeloStatus.h"

using namespace enginetest;

namespace {

void Nop(int32_t, void*, int32_t*, int32_t) {}
void Other(int32_t, void*, int32_t*, int32_t) {}

TEST(BlobRegistry, DuplicatesSharedCallbacksAndLongIds) {
    XeloBlobs_Reset();
    EXPECT_EQ(0, XeloBlobs_GetRegisteredIdCount());
    char list[4 * 256];
    EXPECT_EQ(0, XeloBlobs_GetRegisteredIdList(list, 4)) << "empty registry";

    EXPECT_EQ(0, XeloBlobs_RegisterCallback("a", Nop, 1));
    EXPECT_EQ(22, XeloBlobs_RegisterCallback("a", Other, 2)) << "duplicate id";
    XeloBlobCallback cb = nullptr;
    int32_t value = -1;
    XeloBlobs_GetCallbackFromId("a", &cb, &value);
    EXPECT_EQ(cb, &Nop) << "the first callback stays";
    EXPECT_EQ(1, value);
    EXPECT_EQ(0, XeloBlobs_RegisterCallback("b", Nop, 3)) << "same callback, another id";
    EXPECT_EQ(1, XeloBlobs_IsCallbackRegistered(Nop));
    EXPECT_EQ(0, XeloBlobs_IsCallbackRegistered(Other));
    EXPECT_EQ(0, XeloBlobs_RegisterCallback("nocb", nullptr, 0));
    EXPECT_EQ(0, XeloBlobs_IdHasCallbackRegistered("nocb"));
    EXPECT_EQ(1, XeloBlobs_IdHasCallbackRegistered("b"));
    EXPECT_EQ(0, XeloBlobs_IdHasCallbackRegistered("zz"));
    cb = Other;
    value = 77;
    XeloBlobs_GetCallbackFromId("zz", &cb, &value);
    EXPECT_TRUE(cb == &Other && value == 77) << "unknown id leaves the outputs";

    // Ids of 300 characters that differ only after 256 are one id.
    std::string longA(300, 'x'), longB(300, 'x');
    longB[280] = 'y';
    EXPECT_EQ(0, XeloBlobs_RegisterCallback(longA.c_str(), Other, 9));
    EXPECT_EQ(22, XeloBlobs_RegisterCallback(longB.c_str(), Nop, 9));
    EXPECT_EQ(1, XeloBlobs_IdHasCallbackRegistered(std::string(256, 'x').c_str())) << "stored to 256 characters";

    EXPECT_EQ(4, XeloBlobs_GetRegisteredIdCount());
    EXPECT_EQ(0, XeloBlobs_GetRegisteredIdList(list, 3)) << "capacity below the count";
    EXPECT_EQ(0, XeloBlobs_GetRegisteredIdList(nullptr, 4));
    ASSERT_EQ(4, XeloBlobs_GetRegisteredIdList(list, 4));
    EXPECT_STREQ("a", list);
    EXPECT_STREQ("b", list + 256);
    EXPECT_STREQ("nocb", list + 512);
    EXPECT_EQ(std::string(256, 'x'), std::string(list + 768, 256)) << "256 characters, no NUL";
    EXPECT_EQ(0, XeloBlobs_Reset());
    EXPECT_EQ(0, XeloBlobs_GetRegisteredIdCount());
    EXPECT_EQ(1, IsListEmpty());
}

// ---- With the engine and a host peer ----

// A blob request as the host sends it: code, subsystems, master-sync-only
// flag, id (NUL-padded to 256), L, the data, one byte more.
std::string BlobRequest(int16_t code, const std::string& id, const std::string& data = "", int32_t subsystems = 1,
                        uint8_t masterOnly = 0, int32_t lengthField = -1) {
    std::string r(267, '\0');
    memcpy(&r[0], &code, 2);
    memcpy(&r[2], &subsystems, 4);
    r[6] = char(masterOnly);
    memcpy(&r[7], id.data(), id.size() < 256 ? id.size() : 256);
    int32_t l = lengthField >= 0 ? lengthField : int32_t(data.size());
    memcpy(&r[263], &l, 4);
    return r + data + std::string(1, '\0');
}

int Recv(const std::string& m) {
    return XeloBlobs_Recv(nullptr, reinterpret_cast<const uint8_t*>(m.data()), int32_t(m.size()));
}

// A reassembled frame of client 5: the first piece and all data bytes.
struct Frame {
    Piece first;
    std::string data;
    int pieces = 0;
    int Total() const { return 35 + int(data.size()); }
    std::string Text() const {
        std::string t = data.size() > 1 ? data.substr(1) : "";
        size_t nul = t.find('\0');
        return nul == std::string::npos ? t : t.substr(0, nul);
    }
};

// Serves the engine until `count` frames of client 5 arrived; the frames.
std::vector<Frame> Frames(Target& t, size_t count) {
    std::vector<Frame> out;
    CHECK(t.Settle(10000), "sent");
    t.peer.WaitFor([&] {
        size_t n = 0;
        for (const Piece& p : t.peer.Pieces()) n += p.client == 5 && p.last;
        return n >= count;
    }, 5000);
    Frame f;
    for (const Piece& p : t.peer.Pieces()) {
        if (p.client != 5) continue;
        if (f.pieces == 0) f.first = p;
        CHECK(p.counter == f.pieces, "piece %d numbered %d", f.pieces, int(p.counter));
        f.data += p.data;
        f.pieces++;
        if (p.last) {
            out.push_back(f);
            f = Frame();
        }
    }
    return out;
}

std::string gEcho;
void Echo(int32_t mode, void* data, int32_t* length, int32_t) {
    if (mode == 0) {
        gEcho.assign(static_cast<const char*>(data), size_t(*length));
        return;
    }
    *static_cast<void**>(data) = gEcho.empty() ? nullptr : gEcho.data();
    *length = int32_t(gEcho.size());
}
std::string gBig;
void Big(int32_t mode, void* data, int32_t* length, int32_t value) {
    if (mode != 1) return;
    gBig.resize(65537);
    for (size_t i = 0; i < gBig.size(); ++i) gBig[i] = char(i % 251);
    *static_cast<void**>(data) = gBig.data();
    *length = value;
}
int gCalls = 0;
void Counting(int32_t, void*, int32_t*, int32_t) { gCalls++; }

void StartTarget(Target& t) {
    t.Create(1, 1);
    CHECK(t.Connect() == 1, "host connected");
    CHECK(t.Settle(5000), "settled");
    CHECK(XeloBlobs_Initialize() == 0 && pXeloRecvBlobsData != nullptr, "receive buffer");
    XeloLogicalNode = 3;
}

void NoIdsReplies() {
    Target t;
    StartTarget(t);
    CHECK(XeloBlobs_MemInit() == 0, "registered");
    CHECK(Recv(BlobRequest(56, "")) == 0 && blobsCommand == 0, "56 runs at once");
    Frames(t, 1);
    CHECK(Recv(BlobRequest(55, "")) == 0, "55 runs at once");
    std::vector<Frame> f = Frames(t, 2);
    CHECK(f.size() == 2, "%d frames", int(f.size()));
    CHECK(f[0].first.code == 56 && f[0].Total() == 39 && Get<int32_t>(f[0].data, 0) == 0 && f[0].first.value2 == 1,
          "reply 56 of %d bytes with count 0", f[0].Total());
    CHECK(f[1].first.code == 55 && f[1].Total() == 295 && Get<int32_t>(f[1].data, 0) == 0, "reply 55 carries 0");
    CHECK(statusBlobs == 0, "no handshake for 55 and 56");
    XeloBlobs_Close();
    t.Close();
    t.Remove();
}

void ManyIds() {
    Target t;
    StartTarget(t);
    for (int i = 0; i < 300; ++i) CHECK(XeloBlobs_RegisterCallback(("id" + std::to_string(i)).c_str(), Nop, i) == 0, "id %d", i);
    CHECK(XeloBlobs_MemInit() == 0, "registered");
    ClientMainMemory* mem = CS_GetMainMemory(0);
    CHECK(mem->block[5].dataSize == 300 * 256 + 551, "data memory of %d bytes", int(mem->block[5].dataSize));
    CHECK(Recv(BlobRequest(55, "")) == 0, "reply 55");
    Frames(t, 1);
    // The single queue slot: a reply while the previous one waits is refused.
    CHECK(Recv(BlobRequest(56, "")) == 0 && XeloBlobs_ReplyToReqIdNum() == -7, "reply 56, then one refused");
    std::vector<Frame> f = Frames(t, 2);
    CHECK(f.size() == 2 && Get<int32_t>(f[0].data, 0) == 300, "count 300");
    CHECK(f[1].Total() == 39 + 256 * 300 && Get<int32_t>(f[1].data, 0) == 300, "list of %d bytes", f[1].Total());
    for (int i = 0; i < 300; ++i)
        CHECK(std::string(f[1].data.c_str() + 4 + 256 * i) == "id" + std::to_string(i), "id %d in order", i);
    // An id registered after the count was taken: the list no longer matches it.
    CHECK(XeloBlobs_RegisterCallback("late", Nop, 0) == 0, "late id");
    CHECK(Recv(BlobRequest(56, "")) == 0, "56 after a late id");
    CHECK(t.Settle(5000), "settled");
    CHECK(Frames(t, 2).size() == 2, "no third reply");
    XeloBlobs_Close();
    t.Close();
    t.Remove();
}

// Stores a request and runs it as the step loop does after the handshake.
int Handshake(const std::string& m) {
    statusBlobs = 0;
    CHECK(Recv(m) == 0 && blobsCommand == 1, "request held");
    blobsCommand = 0;
    statusBlobs = 2;
    int r = XeloBlobs_Hanlde();
    CHECK(statusBlobs == 3, "handshake done (%d)", int(statusBlobs));
    return r;
}

void GetAndPut() {
    Target t;
    StartTarget(t);
    XeloMaster = 1;
    nbSubSys = 2;  // a model of two subsystems: requests name 1 or 2 of them
    CHECK(XeloBlobs_RegisterCallback("big65536", Big, 65536) == 0 && XeloBlobs_RegisterCallback("big65537", Big, 65537) == 0 &&
              XeloBlobs_RegisterCallback("echo", Echo, 0) == 0 && XeloBlobs_RegisterCallback("count", Counting, 0) == 0,
          "callbacks");
    std::string id256(256, 'q');
    CHECK(XeloBlobs_RegisterCallback(id256.c_str(), Echo, 0) == 0, "256-character id");
    CHECK(XeloBlobs_MemInit() == 0, "registered");
    size_t seen = 0;

    CHECK(Handshake(BlobRequest(54, "big65536", "", 2)) == 0, "65536 bytes sent");
    std::vector<Frame> f = Frames(t, ++seen);
    const Frame& blob = f.back();
    CHECK(blob.first.code == 54 && blob.Total() == 65575 && blob.pieces == 47, "reply of %d bytes in %d pieces",
          blob.Total(), blob.pieces);
    CHECK(Get<int32_t>(blob.data, 0) == 65536 && blob.data.substr(4) == gBig.substr(0, 65536), "the blob");
    CHECK(blob.first.value2 == 2 && blob.first.value1 == 0, "the caller's value");

    CHECK(Handshake(BlobRequest(54, "big65537", "", 2)) == 7, "65537 bytes refused");
    f = Frames(t, ++seen);
    CHECK(f.back().first.code == 54 && f.back().first.value1 == 7 && f.back().first.value2 == 2 &&
              f.back().Text() == "Requested blob is too big (65537 bytes). Maximum size is 65536" &&
              f.back().first.textLength == int16_t(f.back().Text().size() + 1) &&
              f.back().Total() == 36 + f.back().first.textLength,
          "feedback 7: '%s'", f.back().Text().c_str());

    CHECK(Handshake(BlobRequest(54, "echo")) == 2, "nothing to send");
    f = Frames(t, ++seen);
    CHECK(f.back().first.value1 == 2 && f.back().Text() == "The registered callback function did not return any blob.",
          "feedback 2");
    CHECK(Handshake(BlobRequest(53, "missing", "x")) == 2, "no callback");
    f = Frames(t, ++seen);
    CHECK(f.back().first.code == 53 && f.back().first.value1 == 2 &&
              f.back().Text() == "No function registered for this blob id.",
          "feedback without a callback");

    // The largest put fits; its bytes reach the callback; the feedback has no text.
    std::string data(65536, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 % 256);
    CHECK(Handshake(BlobRequest(53, "echo", data)) == 0, "put of 65536");
    CHECK(gEcho == data, "put stored whole");
    f = Frames(t, ++seen);
    CHECK(f.back().first.code == 53 && f.back().first.value1 == 0 && f.back().first.textLength == 0 &&
              f.back().Total() == 36,
          "put feedback");
    CHECK(Handshake(BlobRequest(54, id256)) == 0, "an id of 256 characters without its NUL");
    f = Frames(t, ++seen);
    CHECK(f.back().data.substr(4) == data, "echo returned");

    // Refused puts: nothing stored, no command raised, error feedback.
    std::string before(reinterpret_cast<const char*>(pXeloRecvBlobsData), XELO_BLOB_RECV_SIZE);
    statusBlobs = 0;
    std::string tooBig = BlobRequest(53, "echo", std::string(65537, 'z'));
    CHECK(Recv(tooBig) == -1 && blobsCommand == 0 && statusBlobs == 0, "put past the buffer refused");
    f = Frames(t, ++seen);
    CHECK(f.back().first.code == 53 && f.back().first.value1 == 7 && f.back().first.value2 == 1 &&
              f.back().Text().find("does not fit the blob buffer") != std::string::npos,
          "refusal: '%s'", f.back().Text().c_str());
    std::string pastPayload = BlobRequest(53, "echo", "abc", 1, 0, 100);
    CHECK(Recv(pastPayload) == -1 && blobsCommand == 0, "length past the payload refused");
    f = Frames(t, ++seen);
    CHECK(f.back().first.value1 == 22 && f.back().Text().find("runs past") != std::string::npos, "refusal 22");
    CHECK(Recv(BlobRequest(53, "echo").substr(0, 200)) == -1, "request shorter than its header");
    f = Frames(t, ++seen);
    CHECK(f.back().first.value1 == 22, "short request refused");
    // a request no subsystem or more subsystems than the model has take part in never completes
    CHECK(Recv(BlobRequest(54, "echo", "", 0)) == -1 && blobsCommand == 0, "taken part in by no subsystem");
    f = Frames(t, ++seen);
    CHECK(f.back().first.value1 == 22 && f.back().Text().find("subsystems") != std::string::npos, "refusal 22");
    CHECK(Recv(BlobRequest(53, "echo", "x", 3)) == -1 && blobsCommand == 0, "more subsystems than the model");
    f = Frames(t, ++seen);
    CHECK(Recv(BlobRequest(57, "echo")) == -1 && Recv(std::string(4, '\0')) == -1, "bad code, too short");
    CHECK(XeloBlobs_Recv(nullptr, nullptr, 0) == -1, "no message");
    CHECK(memcmp(before.data(), pXeloRecvBlobsData, XELO_BLOB_RECV_SIZE) == 0, "nothing stored");
    CHECK(statusBlobs == 0, "refusals raise no handshake");

    // Only the payload's bytes are copied: a put sent without the trailing byte.
    std::string exact = BlobRequest(53, "echo", "hello");
    exact.pop_back();
    memset(pXeloRecvBlobsData, 0xEE, XELO_BLOB_RECV_SIZE);
    CHECK(Handshake(exact) == 0 && gEcho == "hello", "exact put");
    CHECK(pXeloRecvBlobsData[267 + 5] == 0 && pXeloRecvBlobsData[267 + 6] == 0xEE, "span cleared, nothing beyond");
    f = Frames(t, ++seen);

    // Master-sync-only: the master answers nothing and ends its handshake.
    gCalls = 0;
    CHECK(Handshake(BlobRequest(53, "count", "x", 1, 1)) == 0 && gCalls == 0, "master does not run it");
    XeloMaster = 0;
    CHECK(Handshake(BlobRequest(53, "count", "x", 1, 1)) == 0 && gCalls == 1, "a slave runs it");
    CHECK(t.Settle(5000), "settled");
    CHECK(Frames(t, seen + 1).size() == seen + 1, "one feedback, from the slave");
    XeloBlobs_Close();
    CHECK(pXeloRecvBlobsData == nullptr && XeloBlobs_GetRegisteredIdCount() == 0, "closed");
    t.Close();
    t.Remove();
}

// Feedback texts past a print slot's 511 characters go out whole up to the
// 16-bit length field's 32766 characters (and their NUL); a longer one is cut
// there, with a warning that says so.
void LongFeedback() {
    Target t;
    StartTarget(t);
    CHECK(XeloBlobs_MemInit() == 0, "registered");
    const int lengths[] = {600, 32766, 32767, 40000};
    size_t seen = 0;
    for (int n : lengths) {
        std::string text(size_t(n), 'a');
        for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
        statusBlobs = 0;
        XeloBlobs_Feedback(53, 1, 4, text.c_str());
        std::vector<Frame> f = Frames(t, ++seen);
        const int kept = n < 32766 ? n : 32766;
        CHECK(f.size() == seen && f.back().first.code == 53 && f.back().first.value1 == 4, "feedback of %d", n);
        CHECK(f.back().first.textLength == kept + 1 && f.back().Total() == 36 + kept + 1,
              "text of %d: length field %d, frame of %d bytes", n, int(f.back().first.textLength), f.back().Total());
        CHECK(f.back().Text() == text.substr(0, size_t(kept)), "text of %d arrived as sent", n);
        CHECK(statusBlobs == 3, "handshake");
    }
    t.peer.WaitFor([&] {
        for (const std::string& l : t.peer.Prints())
            if (l.find("text cut to its first 32766 characters") != std::string::npos) return true;
        return false;
    }, 5000);
    int cut = 0;
    for (const std::string& l : t.peer.Prints()) cut += l.find("Blob feedback (cmd 53): text cut to its first 32766 characters") != std::string::npos;
    CHECK(cut == 2, "%d warnings of a cut text, 2 expected", cut);
    XeloBlobs_Close();
    t.Close();
    t.Remove();
}

TEST(BlobService, IdCountAndListWithNoIds) { EXPECT_EQ(RunScenario(NoIdsReplies), ""); }
TEST(BlobService, MoreThan256IdsEnlargeTheDataMemory) { EXPECT_EQ(RunScenario(ManyIds), ""); }
TEST(BlobService, GetPutFeedbackAndRefusals) { EXPECT_EQ(RunScenario(GetAndPut, 60000), ""); }
TEST(BlobService, FeedbackTextsGoOutWholeUpToTheirLengthFieldsBound) { EXPECT_EQ(RunScenario(LongFeedback, 60000), ""); }

}  // namespace
