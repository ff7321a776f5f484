// Return signals, with a host peer on the send link: code 50 writes the
// console's values into the block's outputs (K 3 with length 34 accepted;
// length 30, records past the payload, an inactive block refused; a position
// past the block warned and skipped); the answers 51 and 52 (the values of a
// block of width 3, 45 bytes for width 0 and before the block started); a
// second registration of the console's bytes fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../XeloComm/tests/engine_peer.h"
#include "Signals.h"

using namespace enginetest;

namespace {

// A code-50 message: K records {u16 position, double value} with the given length field.
std::string SetValues(const std::vector<std::pair<uint16_t, double>>& records, int16_t lengthField) {
    // The header is 8 bytes: code at 0, K at 4 and the length field at 6, with bytes 2 and 3 left
    // zero. The caller passes the length field separately so that it can disagree with the
    // records. A matching length is 4 + 10 * K, so three records give 34 and one gives 14.
    std::string m(8, '\0');
    int16_t code = 50, k = int16_t(records.size());
    memcpy(&m[0], &code, 2);
    memcpy(&m[4], &k, 2);
    memcpy(&m[6], &lengthField, 2);
    for (const auto& r : records) {
        // Each record is packed by hand into 10 bytes, because a struct of a uint16_t and a double
        // would normally be padded and shift the value.
        char rec[10];
        memcpy(rec, &r.first, 2);
        memcpy(rec + 2, &r.second, 8);
        m.append(rec, 10);
    }
    return m;
}
std::string Request(int16_t code) {
    std::string m(8, '\0');
    // A request carries no records, so K stays 0 and the length is the bare 4 of the same formula.
    int16_t four = 4;
    memcpy(&m[0], &code, 2);
    memcpy(&m[6], &four, 2);
    return m;
}
int Recv(const std::string& m) {
    // The string's real size goes in as the payload size, independent of the length field, which
    // is what lets a shortened string test the bounds.
    return XeloReturnSignals_Recv(&XeloRecvSimulinkData, reinterpret_cast<const uint8_t*>(m.data()),
                                  int32_t(m.size()));
}

// One whole answer put together from its pieces: the header values come from the first piece, the
// data from all of them in order. The total counts 35 header bytes, so an answer of 45 bytes has
// 10 bytes of data, a uint16_t and one double.
struct Frame {
    Piece first;
    std::string data;
    int Total() const { return 35 + int(data.size()); }
};

// Returns every complete frame of client 4 received so far, not just the new ones, so callers ask
// for a running total and index the latest. A timeout is not reported here; it shows up as too few
// frames in the caller's size check. Pieces after the last complete frame are dropped.
std::vector<Frame> Frames(Target& t, size_t count) {
    CHECK(t.Settle(5000), "sent");
    t.peer.WaitFor([&] {
        size_t n = 0;
        for (const Piece& p : t.peer.Pieces()) n += p.client == 4 && p.last;
        return n >= count;
    }, 3000);
    std::vector<Frame> out;
    Frame f;
    bool open = false;
    for (const Piece& p : t.peer.Pieces()) {
        if (p.client != 4) continue;
        if (!open) f.first = p;
        open = true;
        f.data += p.data;
        if (p.last) {
            out.push_back(f);
            f = Frame();
            open = false;
        }
    }
    return out;
}

bool Printed(Target& t, const std::string& text) {
    return t.peer.WaitFor([&] {
        for (const std::string& p : t.peer.Prints())
            if (p.find(text) != std::string::npos) return true;
        return false;
    }, 2000);
}

void StartTarget(Target& t) {
    t.Create(1, 1);
    CHECK(t.Connect() == 1, "host connected");
    CHECK(t.Settle(5000), "settled");
}

void ValuesAndAnswers() {
    Target t;
    StartTarget(t);
    // Before the block started: an answer of no signals (and target client 4 registered on the way).
    CHECK(Recv(Request(51)) == 0, "51 before the start");
    std::vector<Frame> f = Frames(t, 1);
    CHECK(f.size() == 1 && f[0].first.code == 51 && f[0].Total() == 45 && Get<uint16_t>(f[0].data, 0) == 0,
          "45-byte answer with n 0");
    // The record and its length of 14 agree, so only the inactive block can cause the refusal.
    CHECK(Recv(SetValues({{0, 1.0}}, 14)) == -1 && Printed(t, "RECV_Param icon parameters invalid"), "inactive block");

    // The outputs live in this local array, so each write or refusal can be read back directly.
    double y[3] = {0, 0, 0};
    XeloRecvSimulinkData = {1, 3, y};
    CHECK(XeloReturnSignals_Register(24) == 0, "24 bytes");
    CHECK(XeloReturnSignals_Register(24) == -1 &&
              Printed(t, "number of signal bytes to return being set more than once."),
          "a second block fails its registration");
    CHECK(XeloReturnSignals_Register(-8) == -1 && Printed(t, "received -8 as number of bytes of data."), "negative");
    CHECK(XeloReturnSignals_Alloc() == 0, "registered");

    CHECK(Recv(SetValues({{0, 1.5}, {1, -2.25}, {2, 3.0}}, 34)) == 0, "K 3, length 34");
    CHECK(y[0] == 1.5 && y[1] == -2.25 && y[2] == 3.0, "values written");
    CHECK(Recv(SetValues({{0, 9.0}, {1, 9.0}, {2, 9.0}}, 30)) == -1 && Printed(t, "RECV_Param DATA FORMAT ERROR"),
          "length 30 refused");
    // The length field still says 34, but only 33 of the 38 bytes are passed, cutting the third
    // record. The first two records are complete and must not be applied either, which the check
    // on y below confirms.
    std::string cut = SetValues({{0, 9.0}, {1, 9.0}, {2, 9.0}}, 34);
    cut.resize(cut.size() - 5);
    CHECK(Recv(cut) == -1, "records past the payload refused");
    CHECK(Recv(SetValues({{0, 9.0}}, 14).substr(0, 6)) == -1, "header cut");
    CHECK(y[0] == 1.5 && y[1] == -2.25 && y[2] == 3.0, "refusals change nothing");
    // Position 7 is past width 3, yet the call succeeds and goes on to the next record, so y[1]
    // becomes 4.0.
    CHECK(Recv(SetValues({{7, 5.0}, {1, 4.0}}, 24)) == 0 && y[1] == 4.0, "one of two applied");
    CHECK(Printed(t, "Ignoring received signal (5.000000) at position 7. Does not exist."), "warning");
    CHECK(Recv(Request(49)) == -1 && Printed(t, "Signals: received invalid code 49"), "invalid code");
    CHECK(XeloReturnSignals_Recv(&XeloRecvSimulinkData, nullptr, 0) == -1 && Printed(t, "RECV_Param Data pointer invalid"),
          "no message");

    XeloLogicalNode = 2;
    CHECK(Recv(Request(51)) == 0, "51");
    // The answer sent before the start is still f[0], so this one is f[1].
    f = Frames(t, 2);
    CHECK(f.size() == 2, "%d answers", int(f.size()));
    const Frame& v = f[1];
    CHECK(v.first.code == 51 && v.Total() == 37 + 24 && Get<uint16_t>(v.data, 0) == 3 && Get<double>(v.data, 2) == 1.5 &&
              Get<double>(v.data, 10) == 4.0 && Get<double>(v.data, 18) == 3.0,
          "the values, %d bytes", v.Total());
    CHECK(v.first.value1 == 0 && v.first.value2 == 1 && v.first.value == 0.0 && v.first.textLength == 0, "header");
    CHECK(Recv(Request(52)) == 0, "52");
    f = Frames(t, 3);
    // The answer to 52 reports the count 3 but stays at 45 bytes, with room for one double only.
    CHECK(f.size() == 3 && f[2].first.code == 52 && f[2].Total() == 45 && Get<uint16_t>(f[2].data, 0) == 3, "count 3");
    t.Close();
    t.Remove();
}

void WidthZero() {
    Target t;
    StartTarget(t);
    double none = 0;
    // With width 0 the pointer is still valid, although no element of it belongs to the block.
    XeloRecvSimulinkData = {1, 0, &none};
    CHECK(XeloReturnSignals_Register(0) == 0 && XeloReturnSignals_Alloc() == 0, "width 0 registered");
    CHECK(XeloReturnSignals_ReqValues(&XeloRecvSimulinkData) == 0, "answer queued");
    std::vector<Frame> f = Frames(t, 1);
    CHECK(f.size() == 1 && f[0].Total() == 45 && Get<uint16_t>(f[0].data, 0) == 0, "45 bytes with n 0");
    t.Close();
    t.Remove();
}

TEST(ReturnSignals, ValuesRequestsAndRefusals) { EXPECT_EQ(RunScenario(ValuesAndAnswers), ""); }
TEST(ReturnSignals, WidthZeroAnswersFortyFiveBytes) { EXPECT_EQ(RunScenario(WidthZero), ""); }

}  // namespace
