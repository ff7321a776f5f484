// The snapshot service with a fixture model of its own (states, derivatives,
// work vectors, zero crossings, modes, an auxiliary record, an ode3 solver,
// rtB, rtP, rtDWork, five children of which two are console blocks, a user
// region), in process with the real client/server memory and target-request
// engine: take, run on, restore; damaged files; host requests; feedback.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../../XeloComm/tests/engine_peer.h"
#include "XeloRtSnapshot.h"
#include "snapshot_fixture.h"
#include "XeloStatus.h"
#include "simstruc.h"

// No model in this program but the fixture: the names the executive's code uses.
void MdlOutputs(int_T) {}
void MdlUpdate(int_T) {}
// These are defined with zero here and get their real values in BuildFixture, which has to run
// before the service is set up.
int_T xeloSizeRTP = 0;
int_T xeloSizeBlockIO = 0;
int_T xeloSizeDwork = 0;

using namespace enginetest;
using namespace snapfixture;

namespace {

XeloStepDouble* const gStepPtr = &gStep;

// The bytes of every saved item (children's sample-time data included), in one string.
std::string State() {
    // Two states are equal when these strings are equal byte for byte. An item newly added to the
    // snapshot needs a line here and a value in Fill, or a restore that misses it would go
    // unnoticed.
    Fixture& f = F;
    std::string s;
    auto add = [&](const void* p, size_t n) { s.append(static_cast<const char*>(p), n); };
    add(f.x, sizeof f.x), add(f.dx, sizeof f.dx), add(f.xd, sizeof f.xd), add(f.u, sizeof f.u), add(f.y, sizeof f.y);
    add(f.rwork, sizeof f.rwork), add(f.mdlX, sizeof f.mdlX), add(f.odeY, sizeof f.odeY), add(f.odeF, sizeof f.odeF);
    add(f.extra, sizeof f.extra), add(f.zcVals, sizeof f.zcVals), add(f.auxReals, sizeof f.auxReals);
    add(f.rtB, sizeof f.rtB), add(f.rtP, sizeof f.rtP), add(f.dwork, sizeof f.dwork), add(f.taskTimes, 8);
    add(f.region, sizeof f.region), add(f.iwork, sizeof f.iwork), add(f.modes, 4), add(f.zc, 4), add(f.zcDirs, 4);
    add(f.aux1, 8), add(f.aux2, 8), add(f.hits, 4), add(f.model.simStatusWords, 8), add(f.info.timingWords, 12);
    add(f.model.sampleTimeRecord, 12), add(f.disabled, 2), add(f.timing, 36), add(f.info.solverRecord, 40);
    add(&f.info.tFinal, 8), add(&f.info.tNextHit, 8), add(&f.info.solverWord, 4), add(&f.info.solverStopTime, 8);
    add(&f.info.infoWord, 4), add(&gStep, 8);
    // Children 2 and 3 are the console blocks and are not saved, so including them would make the
    // comparison after a restore fail.
    for (int c : {0, 1, 4}) add(f.childSt[c], 8), add(f.childOff[c], 8);
    return s;
}

// A target with the engine, the fixture set up for snapshots, the host peer connected.
void SetUp(Target& t) {
    t.Create(1, 1);
    CHECK(t.Connect() == 1, "host connected");
    CHECK(t.Settle(5000), "settled");
    // The fixture is built first because Fill relies on its layout, and both run before
    // XeloSnapshot_Init is given the model. The user region is registered before that call too.
    BuildFixture();
    Fill(1);
    XeloMaster = 1;
    // The service reaches the step number through this pointer, so a restore changes gStep itself.
    XeloActualStep = gStepPtr;
    // Relative paths in host requests are resolved against this directory, which keeps their files
    // inside the target's own folder.
    snprintf(originalModelPath, sizeof originalModelPath, "%s", t.dir.c_str());
    CHECK(XeloSnapshotRegister(F.region, int32_t(sizeof F.region), "my region") == 1, "region registered");
    CHECK(XeloSnapshot_Init(&F.model) == 1, "set up");
    CHECK(snapshot.counter == 1 && snapshot.setUp == 1, "counter 1");
}

// Takes a snapshot into path as the step loop does; the file's bytes.
std::string Take(Target& t, const std::string& path) {
    snprintf(snapshot.path, sizeof snapshot.path, "%s", path.c_str());
    // The status is the order that XeloSnapshot_Take acts on, so it has to be set before each
    // call. The call only posts the data and returns with the status at writing; the file is
    // finished later.
    statusSnapshot = XELO_SNAP_TAKE_NOW;
    CHECK(XeloSnapshot_Take(&F.model, 1, 0) == XELO_SNAP_WRITING, "take posted (%d)", statusSnapshot);
    // The test plays the part of the step loop: each pass serves the target requests and then asks
    // whether the file is written. With 1 ms sleeps this gives up after roughly 3 seconds, and the
    // check below reports the status reached.
    for (int i = 0; i < 3000 && XeloSnapshot_IsDone() != XELO_SNAP_TAKEN; i++) {
        XeloTargetRequest_Handle(-1, 0);
        PlatSleepMs(1);
    }
    CHECK(statusSnapshot == XELO_SNAP_TAKEN, "written (%d)", statusSnapshot);
    CHECK(t.Settle(5000), "settled after the take");
    return ReadWholeFile(path);
}

// Runs only the first half of a restore, which reads and verifies the file. The model must not
// change until XeloSnapshot_Restore is called with the status set to restore now.
int Prep(const std::string& path) {
    snprintf(snapshot.path, sizeof snapshot.path, "%s", path.c_str());
    statusSnapshot = XELO_SNAP_PREPARE_RESTORE;
    return XeloSnapshot_RestorePrep(&F.model);
}

void WriteFile(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    CHECK(f && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(), "write %s", path.c_str());
    fclose(f);
}

template <typename T>
T Get(const std::string& s, size_t at) {
    T v;
    // The fields are packed, so offsets such as 2, 6 and 22 are not aligned for their types and
    // are copied out, not read through a cast pointer. Nothing checks the range: the caller makes
    // sure the string reaches at + sizeof(T).
    memcpy(&v, s.data() + at, sizeof v);
    return v;
}
template <typename T>
void Put(std::string& s, size_t at, T v) {
    // Overwrites bytes in place and never lengthens the string. T sets how many bytes are written,
    // so callers name it explicitly: a plain 3009 would write four bytes over the two-byte version
    // and part of the size.
    memcpy(&s[at], &v, sizeof v);
}

std::string ReaderPath() {
    std::string here = __FILE__;
    // Going up four levels from the tests folder leaves libXelo, where the tools folder sits
    // beside it.
    return here.substr(0, here.rfind('/')) + "/../../../../tools/tests/snapshot_reader.py";
}

// ---- Scenarios ----

void TakeRunOnRestore() {
    Target t;
    SetUp(t);
    const std::string path = t.dir + "/fix_1.snap";
    Fill(7);  // the state at step 7
    const std::string at7 = State();
    std::string file = Take(t, path);
    CHECK(snapshot.counter == 2, "counter raised");
    // The header is packed: version at 0, file size at 2, four structure counts from 6 to 21, the
    // fixed step at 22, the number of saved children at 30 and the number of user regions at 32.
    // DamagedFiles changes these same offsets.
    CHECK(file.size() > 40 && Get<int16_t>(file, 0) == 3010, "version");
    CHECK(Get<int32_t>(file, 2) == int32_t(file.size()), "recorded size %d = length %zu", Get<int32_t>(file, 2),
          file.size());
    // These are the fixture's 9 blocks, 5 S-functions, 4 block outputs and 5 parameters, in that
    // order.
    CHECK(Get<int32_t>(file, 6) == 9 && Get<int32_t>(file, 10) == 5 && Get<int32_t>(file, 14) == 4 &&
              Get<int32_t>(file, 18) == 5,
          "structure counts");
    CHECK(Get<double>(file, 22) == 0.1, "fixed step");
    CHECK(Get<uint16_t>(file, 30) == 3, "three of five children saved (%d)", Get<uint16_t>(file, 30));
    CHECK(Get<int32_t>(file, 32) == 1, "one user region");
    // The length 4 is given explicitly so that the closing NUL is compared as well.
    CHECK(file.compare(file.size() - 4, 4, std::string("fin\0", 4)) == 0, "ends with fin");
    CHECK(file.find("VeRec") == std::string::npos && file.find("VeSend") == std::string::npos,
          "console blocks not saved");
    CHECK(file.find("Fix/Stepper/S-Function") != std::string::npos, "stepper saved");
    CHECK(int64_t(file.size()) <= XeloSnapshot_FileSize(), "within the reserved size");

    // the independent reader agrees on size, counts and "fin"
    std::string cmd = "python3 '" + ReaderPath() + "' '" + path + "' --counts 9 5 4 5 --children 3 --regions 1";
    // Needs python3 on the path. The reader gets the expected counts as arguments, and any exit
    // code but 0 fails the test.
    CHECK(system(cmd.c_str()) == 0, "the Python reader accepts the file");

    Fill(12);  // run on
    CHECK(State() != at7, "the state moved on");
    // Read after Fill(12), so these hold step 12's values. A restore that wrongly wrote the
    // console blocks would put back step 7's.
    const double console0 = F.childSt[2][0], console1 = F.childSt[3][0];
    CHECK(Prep(path) == XELO_SNAP_READY_RESTORE, "file verified (%d)", statusSnapshot);
    statusSnapshot = XELO_SNAP_RESTORE_NOW;
    CHECK(XeloSnapshot_Restore(&F.model) == XELO_SNAP_RESTORED, "restored (%d)", statusSnapshot);
    CHECK(State() == at7, "every saved vector as at step 7");
    CHECK(gStep == 7.0, "step number %f", gStep);
    CHECK(F.childSt[2][0] == console0 && F.childSt[3][0] == console1, "console blocks untouched");
    CHECK(t.Settle(5000), "settled");
    // The line carries the step number after the restore, 7 and not 12, and the file's name
    // without its directory.
    CHECK(t.Log().find("[7]: Snapshot (fix_1.snap) restored.") != std::string::npos, "restored line with step 7");

    // command 2 writes nothing
    const int32_t released = reinterpret_cast<ClientDataPrefix*>(XeloSnapshot_Client()->frameBuffer[0])->releasedCount;
    statusSnapshot = 0;
    CHECK(XeloSnapshot_Take(&F.model, 2, 0) == 0 && snapshot.counter == 2, "command 2: nothing");
    // Settling first gives a wrongly posted frame time to be released, so an unchanged count means
    // that none was posted.
    CHECK(t.Settle(2000) &&
              reinterpret_cast<ClientDataPrefix*>(XeloSnapshot_Client()->frameBuffer[0])->releasedCount == released,
          "nothing posted");
    t.Close();
    t.Remove();
}

void DamagedFiles() {
    Target t;
    SetUp(t);
    const std::string path = t.dir + "/good.snap";
    Fill(3);
    const std::string good = Take(t, path);
    // The model moves on from step 3 to step 20, so even a partly applied file would change the
    // state compared below.
    Fill(20);
    const std::string untouched = State();
    const int32_t n = int32_t(good.size());
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::string message;  // empty: none checked
    };
    std::vector<Case> cases;
    // Each case starts from its own copy of the good file, so the damages do not add up.
    auto with = [&](auto change) {
        std::string b = good;
        change(b);
        return b;
    };
    cases.push_back({"version 3009", with([](std::string& b) { Put<int16_t>(b, 0, 3009); }), 12,
                     "Bad version of snapshot, snapshot not restored"});
    // The header still records n bytes while only n - 1 can be read, and the message must give
    // both numbers.
    cases.push_back({"one byte short", good.substr(0, good.size() - 1), 12,
                     "file size checksum test failed (required = " + std::to_string(n) + ", read = " +
                         std::to_string(n - 1) + ")"});
    cases.push_back({"wrong block count", with([](std::string& b) { Put<int32_t>(b, 6, 10); }), 12,
                     "Snapshot : model checksum test failed, snapshot not restored"});
    cases.push_back({"wrong parameter count", with([](std::string& b) { Put<int32_t>(b, 18, 6); }), 12,
                     "model checksum test failed"});
    // A step off by 0.0001 is refused, while the last case, off by 0.0000005, is accepted, so the
    // comparison has a tolerance between the two.
    cases.push_back({"step 0.1001", with([](std::string& b) { Put<double>(b, 22, 0.1001); }), 12,
                     "Snapshot : sample time test failed, snapshot not restored"});
    cases.push_back({"wrong child count", with([](std::string& b) { Put<uint16_t>(b, 30, 2); }), 12,
                     "wrong count of saved child blocks"});
    cases.push_back({"wrong region count", with([](std::string& b) { Put<int32_t>(b, 32, 2); }), 12,
                     "wrong count of user regions"});
    // The file ends in "fin" and a NUL, so the second byte from the end is the n and the mark
    // becomes "fix".
    cases.push_back({"missing fin", with([](std::string& b) { b[b.size() - 2] = 'x'; }), 12, "missing \"fin\""});
    cases.push_back({"oversized region", with([&](std::string& b) {
                         // the region's size word (after its name) grows by 8 and 8 bytes more are there
                         size_t at = b.rfind("my region");
                         // Skips the name and its NUL to reach the size word, which goes from 32
                         // to 40. The 8 extra bytes go in before "fin" and the total size is
                         // corrected too, so the region's size is the only thing left to refuse.
                         size_t sizeAt = at + strlen("my region") + 1;
                         Put<int32_t>(b, sizeAt, Get<int32_t>(b, sizeAt) + 8);
                         b.insert(b.size() - 4, std::string(8, '\x55'));
                         Put<int32_t>(b, 2, int32_t(b.size()));
                     }),
                     12, "wrong user region size"});
    // The size field is made to match, so the refusal comes from the length itself, which is past
    // the largest size the service reserves.
    cases.push_back({"longer than any file", with([&](std::string& b) {
                         b.append(size_t(XeloSnapshot_FileSize()), 'z');
                         Put<int32_t>(b, 2, int32_t(b.size()));
                     }),
                     12, "SNAPSHOT: Cannot read snapshot file."});
    cases.push_back({"comment not ended", with([&](std::string& b) {
                         // the whole file after the header is one text without NUL
                         size_t at = b.rfind("my region");
                         for (size_t i = 40; i < at; i++)
                             if (b[i] == 0) b[i] = 'c';
                     }),
                     12, "snapshot not restored"});
    cases.push_back({"step 0.1000005", with([](std::string& b) { Put<double>(b, 22, 0.1000005); }), 13, ""});
    for (const Case& c : cases) {
        const std::string p = t.dir + "/damaged.snap";
        WriteFile(p, c.bytes);
        // Several cases share a message and the log keeps growing, so the search starts where the
        // log ended before this case.
        const size_t logBefore = t.Log().size();
        int st = Prep(p);
        CHECK(st == c.status, "%s: status %d", c.name, st);
        if (st == 12) {
            statusSnapshot = XELO_SNAP_RESTORE_NOW;  // even an order to restore changes nothing
            CHECK(XeloSnapshot_Restore(&F.model) == XELO_SNAP_FAILED, "%s: restore refused", c.name);
        }
        // This also holds for the accepted file: verification alone must leave the model as it
        // was.
        CHECK(State() == untouched, "%s: model untouched", c.name);
        if (!c.message.empty()) {
            CHECK(t.Settle(5000), "settled");
            CHECK(t.Log().find(c.message, logBefore) != std::string::npos, "%s: message '%s'", c.name,
                  c.message.c_str());
        }
    }
    t.Close();
    t.Remove();
}

void RefusalsAndBuffers() {
    Target t;
    SetUp(t);
    ClientRegistration* reg = XeloSnapshot_Client();
    CHECK(reg && reg->control->frameCount == 2, "two buffers");
    // Buffer 0 holds a prefix followed by at most a whole snapshot. If it ran into buffer 1, a
    // feedback message could overwrite a file still being written.
    const uint8_t* end0 = reg->frameBuffer[0] + CS_DATA_PREFIX_SIZE + XeloSnapshot_FileSize();
    CHECK(end0 <= reg->frameBuffer[1], "buffer 0 ends before buffer 1 begins");
    CHECK(CS_FrameBufferRoom(reg->mainMemory, 3, 1) >= 5 * 548, "buffer 1 holds five feedback frames");
    CHECK(reg->control->frame[0].mode == CS_MODE_DATA_TO_FILE && reg->control->frame[1].usableSize == 5 * 548,
          "buffer layout");

    // a take while the previous one is still being written is refused
    snprintf(snapshot.path, sizeof snapshot.path, "%s/a_1.snap", t.dir.c_str());
    statusSnapshot = XELO_SNAP_TAKE_NOW;
    CHECK(XeloSnapshot_Take(&F.model, 1, 0) == XELO_SNAP_WRITING, "first take posted");
    // The first call left the status at writing, so the order is given again. No requests are
    // served between the two calls, which keeps the first snapshot unfinished and forces the
    // refusal.
    statusSnapshot = XELO_SNAP_TAKE_NOW;
    CHECK(XeloSnapshot_Take(&F.model, 1, 0) == XELO_SNAP_FAILED, "second take refused");
    CHECK(XeloSnapshot_WaitIsDone() == 0, "first written");
    // The refused take left the path alone, so this still names the first file. Its recorded size
    // shows that the second attempt did not disturb it.
    std::string first = ReadWholeFile(snapshot.path);
    CHECK(Get<int32_t>(first, 2) == int32_t(first.size()), "the first file is whole");

    // a full comment field still leaves "fin" in the file
    std::string longComment(2049, 'k');
    snprintf(snapshot.comment, sizeof snapshot.comment, "%s", longComment.c_str());
    std::string full = Take(t, t.dir + "/long_1.snap");
    CHECK(Get<int32_t>(full, 2) == int32_t(full.size()) && full.compare(full.size() - 4, 4, std::string("fin\0", 4)) == 0,
          "whole file with a 2049-character comment");
    // Finding all 2049 characters shows that the comment was cut neither in the field nor in the
    // file.
    CHECK(full.find(longComment) != std::string::npos, "comment as it is");

    // a path longer than the file-path field is refused
    std::string longPath = t.dir + "/" + std::string(320, 'p');
    snprintf(snapshot.path, sizeof snapshot.path, "%s", longPath.c_str());
    statusSnapshot = XELO_SNAP_TAKE_NOW;
    CHECK(XeloSnapshot_Take(&F.model, 1, 0) == XELO_SNAP_FAILED, "long path refused");
    t.Close();
    t.Remove();
}

// A host request of client 2 as the host sends it: flag, code, index, path, comment.
std::string Request(int16_t useIndex, int16_t code, int16_t index, const std::string& path, const std::string& comment,
                    bool nul = true) {
    // 311 bytes are an 8-byte header and a path field of 303; the comment follows. The zero fill
    // ends any shorter path, while a path of 303 characters or more fills the field and leaves no
    // NUL.
    std::string r(311, '\0');
    Put<int16_t>(r, 0, useIndex);
    Put<int16_t>(r, 2, code);
    Put<int16_t>(r, 6, index);
    memcpy(&r[8], path.data(), path.size() < 303 ? path.size() : 303);
    r += comment;
    if (nul) r += '\0';
    return r;
}

int Recv(const std::string& r) {
    return XeloSnapshot_Recv(&snapshot, reinterpret_cast<const uint8_t*>(r.data()), int32_t(r.size()));
}

void HostRequests() {
    Target t;
    SetUp(t);
    // The command is cleared before a request so that a value seen afterwards comes from that
    // request. Code 48 raises 1 for a take and code 49 raises 14 for a restore.
    snapshotCommand = 0;
    CHECK(Recv(Request(0, 48, 0, "snaps/run", "hello")) == 0 && snapshotCommand == 1, "take raised");
    // A take's path gets the counter and the ending .snap added, and a relative one is put under
    // originalModelPath.
    CHECK(std::string(snapshot.path) == t.dir + "/snaps/run_1.snap", "relative path: %s", snapshot.path);
    CHECK(std::string(snapshot.comment) == "hello", "comment");
    snapshotCommand = 0;
    snapshot.counter = 4;
    // With the counter at 4, a requested index of 9 becomes 4, while the index 2 in the next
    // request is used as it is.
    CHECK(Recv(Request(1, 48, 9, "/tmp/abs", "")) == 0 && std::string(snapshot.path) == "/tmp/abs_4.snap",
          "index above the count uses the count: %s", snapshot.path);
    CHECK(Recv(Request(1, 48, 2, "/tmp/abs", "")) == 0 && std::string(snapshot.path) == "/tmp/abs_2.snap", "index 2");
    snapshotCommand = 0;
    // A restore names an existing file, so neither a number nor an ending is added.
    CHECK(Recv(Request(0, 49, 0, "/tmp/abs_2.snap", "")) == 0 && snapshotCommand == 14 &&
              std::string(snapshot.path) == "/tmp/abs_2.snap",
          "restore raised");
    // a comment without its NUL: bounded by the payload
    std::string r = Request(0, 48, 0, "/tmp/c", "abc", false);
    CHECK(Recv(r) == 0 && std::string(snapshot.comment) == "abc", "comment cut at the payload's end");
    // a path that does not end within its field, a path too long for the file-path field
    std::string unended(311, 'q');
    // Only the flag and the code are set. The other bytes stay 'q', so the path field has no NUL
    // anywhere.
    Put<int16_t>(unended, 0, 0);
    Put<int16_t>(unended, 2, 48);
    CHECK(Recv(unended) == -1, "path without NUL refused");
    // These 301 characters fit the 303-byte field of the request with their NUL, so it is the
    // smaller file-path field that refuses them.
    CHECK(Recv(Request(0, 48, 0, "/" + std::string(300, 'x'), "")) == -1, "path past the file-path field refused");
    CHECK(Recv(Request(0, 47, 0, "/tmp/x", "")) == -1, "invalid code");
    CHECK(XeloSnapshot_Recv(&snapshot, nullptr, 0) == -1, "no message");
    // The feedback leaves only when target requests are served, so the wait condition has to serve
    // them itself on each poll.
    CHECK(t.peer.WaitFor([&] {
        XeloTargetRequest_Handle(-1, 0);
        for (const Piece& p : t.peer.Pieces())
            if (p.client == 3 && p.code == 48 && p.value1 == 1) return true;
        return false;
    }, 3000), "refusal feedback to the host");
    // a name with a ".." component or a control character: refused before
    // anything is taken (no path, no number used), the host told why
    const std::string pathBefore = snapshot.path;
    const int32_t counterBefore = snapshot.counter;
    // Counts the refusals with exactly this code and reason. The text starts after one leading
    // byte of data, hence the size check and the + 1.
    auto refusals = [&](int16_t code, const std::string& why) {
        int n = 0;
        for (const Piece& p : t.peer.Pieces())
            n += p.client == 3 && p.code == code && p.value1 == 1 && p.data.size() > 1 &&
                 std::string(p.data.c_str() + 1) == "Snapshot request refused: " + why + ".";
        return n;
    };
    const std::string control = "a control character is not allowed in a name";
    const std::pair<const char*, std::string> refused[] = {
        {"../up", "'..' is not allowed in a path"}, {"a\nb", control}, {"/tmp/esc\x1b[2J", control}, {"tab\there", control}};
    snapshotCommand = 0;
    for (const auto& [bad, why] : refused)
        for (int16_t code : {int16_t(48), int16_t(49)}) {
            // Three names share the control-character reason, so earlier answers match as well.
            // Waiting for one more than before ties the answer to this request.
            const int before = refusals(code, why);
            CHECK(Recv(Request(0, code, 0, bad, "")) == -1 && snapshotCommand == 0 &&
                      snapshot.counter == counterBefore && snapshot.path == pathBefore,
                  "name refused (code %d)", int(code));
            CHECK(t.peer.WaitFor([&] {
                XeloTargetRequest_Handle(-1, 0);
                return refusals(code, why) == before + 1;
            }, 3000), "refusal answered with its reason (code %d: %s)", int(code), why.c_str());
        }

    // snapshots off: the refusal feedback, first frame 0.0 then notifications -1.0
    snapshotEnabled = 0;
    snapshotCommand = 0;
    // A request while snapshots are off is not an error: the call returns 0, raises no command and
    // answers the host with value1 19, not the 1 of a refused name.
    CHECK(Recv(Request(0, 48, 0, "/tmp/off", "")) == 0 && snapshotCommand == 0, "nothing raised when off");
    CHECK(Recv(Request(0, 49, 0, "/tmp/off", "")) == 0, "restore when off");
    CHECK(t.peer.WaitFor([&] {
        XeloTargetRequest_Handle(-1, 0);
        int n = 0;
        for (const Piece& p : t.peer.Pieces())
            n += p.client == 3 && p.value1 == 19;
        return n == 2;
    }, 3000), "two refusal frames");
    std::vector<Piece> off;
    for (const Piece& p : t.peer.Pieces())
        if (p.client == 3 && p.value1 == 19) off.push_back(p);
    // The total is 36 plus the text: the 35 header bytes and the one byte of data ahead of the
    // text.
    CHECK(off[0].code == 48 && off[0].value == 0.0 && off[0].value2 == 1 && off[0].total == 36 + off[0].textLength,
          "take refusal frame");
    CHECK(off[0].data.size() >= 1 && std::string(off[0].data.c_str() + 1) == "Snapshot not taken because snapshot is disabled.",
          "take refusal text '%s'", off[0].data.c_str() + 1);
    CHECK(off[1].code == 49 && std::string(off[1].data.c_str() + 1) == "Snapshot not restored because snapshot is disabled.",
          "restore refusal text");
    t.Close();
    t.Remove();
}

// RunScenario gives back a string, and anything but an empty one fails the test and is shown in
// its output.
TEST(Snapshot, TakeRunOnRestoreGivesBackStepK) { EXPECT_EQ(RunScenario(TakeRunOnRestore), ""); }
TEST(Snapshot, DamagedFilesLeaveTheModelUntouched) { EXPECT_EQ(RunScenario(DamagedFiles), ""); }
TEST(Snapshot, RefusedTakesAndSeparateBuffers) { EXPECT_EQ(RunScenario(RefusalsAndBuffers), ""); }
TEST(Snapshot, HostRequestsBoundedAndRefusedWhenOff) { EXPECT_EQ(RunScenario(HostRequests), ""); }

}  // namespace
