// Acquisition in process, against the real target-request engine and a host
// peer on the send link: the set-up table (MaxDynamicSignals,
// AcquisitionMemory and the buffer sizes), frames to the host (decimation,
// the rolling ring, oldest first, the start), triggers (edges, NaN,
// pre-trigger and post-trigger offsets), a write-to-file group whose MAT-file
// GNU Octave and scipy read back, and the probe messages of host client 3.
// Each scenario runs in a child process: the acquisition is process-wide.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>
#include <unistd.h>

#include "../../XeloComm/tests/engine_peer.h"
#include "XeloAcquisition.h"
#include "XeloBytes.h"
#include "XeloStatus.h"
#include "XeloSync.h"
#include "simstruc.h"

using namespace enginetest;

int_T xeloSizeBlockIO = 0;

namespace {

// Sets the environment, a target with the engine in this thread, and the
// acquisition; the host peer connected.
struct Rig {
    Target t;
    double signal[3] = {0, 0, 0};
    double* table[3] = {&signal[0], &signal[1], &signal[2]};
    double blockIO[16];

    void Start(const char* maxDyn, const char* memory, bool connect = true) {
        if (maxDyn) setenv("MaxDynamicSignals", maxDyn, 1); else unsetenv("MaxDynamicSignals");
        if (memory) setenv("AcquisitionMemory", memory, 1); else unsetenv("AcquisitionMemory");
        XeloMaster = 1;
        nbSubSys = 1;
        FWrate = 1;
        t.Create(0, 0);
        if (connect) CHECK(t.Connect() == 1, "host connected");
        for (int i = 0; i < 16; ++i) blockIO[i] = 100.0 + i;
        ModelBaseIOPtr = blockIO;
        xeloSizeBlockIO = int_T(sizeof blockIO);
    }
    int Init() { return XeloAcq_Init(&probeCtrlParam); }
    void Finish() {
        CHECK(XeloAcq_MemInit(nullptr) == 0, "memory");
        CHECK(XeloProbeCtrl_Init() == 0, "probe control");
    }
    // One probe message for group index g: (code, args) records laid out as the host does.
    int Probe(int32_t g, const std::vector<std::vector<int32_t>>& records, int32_t sync = 0, int32_t masterOnly = 0) {
        std::vector<uint8_t> m(20, 0);
        XeloPutI32(m.data(), 0, g);
        XeloPutI32(m.data(), 4, int32_t(records.size()));
        XeloPutI32(m.data(), 8, 1);
        XeloPutI32(m.data(), 12, sync);
        XeloPutI32(m.data(), 16, masterOnly);
        for (const auto& r : records) {
            const size_t b = m.size() - 20;
            const int32_t code = r[0];
            size_t advance = (code == 32 || code == 33 || code == 34 || code == 36) ? 24
                             : (code == 35 || code == 38)                          ? 28
                             : code == 37                                          ? 40
                             : code == 43                                          ? 22
                                                                                   : 0;
            size_t need = 20 + b + 4 + 4 * (r.size() - 1);
            if (code == 39) advance = 28 + 4 * (r.size() - 3);
            if (advance) need = std::max(need, 20 + b + advance);
            if (m.size() < need) m.resize(need, 0);
            XeloPutI32(m.data(), 20 + b, code);
            for (size_t i = 1; i < r.size(); ++i) XeloPutI32(m.data(), 20 + b + 24 - 20 + 4 * (i - 1) + 0, r[i]);
        }
        return XeloProbeCtrl_Recv(probeCtrlParam, m.data(), int32_t(m.size()));
    }
    void ConsoleReady(int32_t g) { StatusLocal.word[XeloStatusAcqWord(g)] |= 4u << XeloStatusAcqShift(g); }
    // One running pass: the step, then the engine.
    void Pass() {
        XeloAcq_Data(nullptr, 1);
        XeloTargetRequest_Handle(-1, 0);
    }
    // Code 57 frames of target client c received so far (the bytes behind each piece's header).
    std::vector<std::string> Frames(int c, size_t count, int ms = 5000) {
        std::vector<std::string> out;
        t.peer.WaitFor(
            [&] {
                XeloTargetRequest_Handle(-1, 0);
                out.clear();
                for (const Piece& p : t.peer.Pieces())
                    if (p.client == c && p.code == 57) out.push_back(p.data);
                return out.size() >= count;
            },
            ms);
        return out;
    }
    bool Logged(const std::string& text) {
        t.Settle(2000);
        return t.Log().find(text) != std::string::npos;
    }
    // True once the host has a print holding text (within 5 s).
    bool Told(const std::string& text) {
        bool told = false;
        t.peer.WaitFor(
            [&] {
                XeloTargetRequest_Handle(-1, 0);
                for (const std::string& p : t.peer.Prints()) told = told || p.find(text) != std::string::npos;
                return told;
            },
            5000);
        return told;
    }
    // Passes until the log holds text (at most 200).
    bool PassUntilLogged(const std::string& text) {
        for (int i = 0; i < 200; ++i) {
            Pass();
            if (t.Log().find(text) != std::string::npos) return true;
            PlatSleepMs(2);
        }
        return Logged(text);
    }
    // A code 44 record (on with a path and variable name, or off) followed by
    // a decimation of 7, for group index g.
    int FileRequest(int32_t g, const std::string& path, int32_t sync = 0) {
        std::vector<uint8_t> m(20 + 357 + 24, 0);
        XeloPutI32(m.data(), 0, g);
        XeloPutI32(m.data(), 4, 2);
        XeloPutI32(m.data(), 8, 1);
        XeloPutI32(m.data(), 12, sync);
        XeloPutI32(m.data(), 20, 44);
        m[24] = path.empty() ? 0 : 1;
        memcpy(m.data() + 25, path.data(), std::min<size_t>(path.size(), 303));
        memcpy(m.data() + 329, "v", 1);
        XeloPutI32(m.data(), 20 + 357, 32);
        XeloPutI32(m.data(), 20 + 357 + 4, 7);
        return XeloProbeCtrl_Recv(probeCtrlParam, m.data(), int32_t(m.size()));
    }
};

// The samples of a received host frame of V values per sample.
struct HostFrame {
    int32_t decimation = 0;
    int16_t fixed = 0, dyn = 0, pairs = 0;
    double start = 0;
    std::vector<double> values;
};
HostFrame Decode(const std::string& d) {
    HostFrame f;
    CHECK(d.size() >= 7 + 26, "frame of %d bytes", int(d.size()));
    const uint8_t* h = reinterpret_cast<const uint8_t*>(d.data()) + 7;
    f.decimation = XeloGetI32(h, 0);
    f.fixed = XeloGetI16(h, 4);
    f.dyn = XeloGetI16(h, 6);
    f.pairs = XeloGetI16(h, 8);
    f.start = XeloGetF64(h, 10);
    for (size_t at = 7 + 26 + 8 * size_t(f.pairs); at + 8 <= d.size(); at += 8) f.values.push_back(Get<double>(d, at));
    return f;
}

std::string Scenario(void (*f)()) { return RunScenario(f, 60000); }

// ---- Set-up ----

TEST(AcqSetUp, MaxDynamicSignals) {
    EXPECT_EQ(Scenario([] {
                  Rig r;
                  r.Start("2/3/10/24/5", nullptr, false);
                  CHECK(r.Init() == 0, "init");
                  CHECK(XeloAcqData.params[3].maxDyn == 10, "group 4 has %d", XeloAcqData.params[3].maxDyn);
                  CHECK(XeloAcqData.params[3].dynIds && XeloAcqData.params[3].dynIds[9] == -1, "ids -1");
                  CHECK(XeloAcqData.params[24].maxDyn == 0, "group 25 untouched");
              }),
              "");
    struct Case { const char* text; int result; };
    for (Case c : {Case{"1/25/4", -2}, Case{"1/2/-1", -3}, Case{"1/2/40000", -3}, Case{"3/1/5/2", 0}}) {
        static const char* text;
        static int result;
        text = c.text;
        result = c.result;
        EXPECT_EQ(Scenario([] {
                      Rig r;
                      r.Start(text, nullptr, false);
                      int got = r.Init();
                      CHECK(got == result, "%s gave %d", text, got);
                      if (result == 0) CHECK(XeloAcqData.params[1].maxDyn == 5, "a pair without maximum ends it");
                  }),
                  "")
            << c.text;
    }
}

TEST(AcqSetUp, BufferSizes) {
    EXPECT_EQ(Scenario([] {
                  Rig r;
                  r.Start(nullptr, "0,100,26,50,1,1000,2,100000000,2147483647,5");
                  CHECK(r.Init() == 0, "init");
                  CHECK(XeloAcq_Register(r.table, 1, 0) == 0, "group 1");
                  CHECK(XeloAcq_Register(r.table, 3, 1) == 0, "group 2");
                  CHECK(XeloAcq_Register(r.table, 3, 2) == 0, "group 3");
                  CHECK(XeloAcq_Register(r.table, 1, 3) == 0, "group 4, not listed");
                  r.Finish();
                  CHECK(XeloAcqData.group[0].dataSize == 2 * (16 * 100 + 1092), "group 1: %ld",
                        long(XeloAcqData.group[0].dataSize));
                  CHECK(XeloAcqData.group[1].dataSize == 66184, "group 2: %ld", long(XeloAcqData.group[1].dataSize));
                  CHECK(XeloAcqData.group[2].dataSize == 0, "group 3 too large");
                  CHECK(XeloAcqData.group[3].dataSize == 0, "group 4 unlisted");
                  CHECK(r.Logged("AcqInit: Invalid acquisition group 27."), "27 refused");
                  CHECK(r.Logged("AcqInit: Invalid acquisition group 2147483648."), "the highest index refused");
                  CHECK(r.Logged("AcqInit: Invalid acquisition memory size (100000000) for group 3."), "too large");
                  // the unlisted group stays idle: its parameters are never applied
                  CHECK(r.Probe(3, {{33, 10}}) == 0, "probe");
                  for (int i = 0; i < 5; ++i) r.Pass();
                  CHECK(XeloAcqData.params[3].changed == 1 && XeloAcqData.group[3].samples == 1, "idle");
              }),
              "");
    EXPECT_EQ(Scenario([] {
                  Rig r;
                  r.Start("1/0/4", "0,");
                  CHECK(r.Init() == 0, "init");
                  r.Finish();  // group 1 registered with dynamic signals only
                  CHECK(XeloAcqData.group[0].active == 1, "registered by the finish");
                  CHECK(XeloAcqData.group[0].dataSize == 2 * (1092 + 8 * 4), "0 samples: %ld",
                        long(XeloAcqData.group[0].dataSize));
              }),
              "");
}

// ---- Frames to the host ----

// Group 1, one signal = the pass number, 100 samples, decimation 3: samples
// at passes 1, 4, 7...; a full ring rolls until the console is ready, then
// the latest 100 arrive oldest first with their start.
void DecimationAndRolling() {
    Rig r;
    r.Start(nullptr, "0,100");
    CHECK(r.Init() == 0, "init");
    CHECK(XeloAcq_Register(r.table, 1, 0) == 0, "group 1");
    r.Finish();
    CHECK(r.Probe(0, {{32, 3}, {33, 100}}) == 0, "probe");
    XeloAcq_Data(nullptr, 0);  // a paused pass applies them
    CHECK(XeloAcqData.group[0].decimation == 3 && XeloAcqData.group[0].samples == 100, "applied together");
    int pass = 0;
    for (; pass < 400; ++pass) {
        r.signal[0] = pass + 1;  // the value of the pass being stored
        r.Pass();
    }
    CHECK(r.Frames(6, 1, 300).empty(), "nothing before the console is ready");
    r.ConsoleReady(0);
    r.signal[0] = ++pass;
    r.Pass();
    std::vector<std::string> frames = r.Frames(6, 1);
    CHECK(frames.size() == 1, "one frame");
    HostFrame f = Decode(frames[0]);
    CHECK(f.decimation == 3 && f.fixed == 1 && f.pairs == 0 && f.values.size() == 100, "header %d %d %d, %d values",
          f.decimation, f.fixed, f.pairs, int(f.values.size()));
    // stored passes 1, 4, 7, ..., the last stored is 400 (= 1 + 3 x 133): the latest 100 end there
    for (int i = 0; i < 100; ++i) CHECK(f.values[size_t(i)] == 400 - 3 * (99 - i), "sample %d is %g", i, f.values[size_t(i)]);
    CHECK(f.start == f.values[0] - 1, "start %g is the pass of the oldest sample (%g)", f.start, f.values[0] - 1);
}

TEST(AcqFrames, DecimationRollingOldestFirst) { EXPECT_EQ(Scenario(DecimationAndRolling), ""); }

// ---- Triggers ----

struct TriggerRig : Rig {
    double trig = 0, level = 0.5, out = -1;
    double* trigPtr = &trig;
    double* levelPtr = &level;
    void Set(int type, int offset, int samples) {
        Start(nullptr, "0,200");
        CHECK(Init() == 0, "init");
        CHECK(XeloAcq_Register(table, 1, 0) == 0, "group 1");
        CHECK(XeloAcq_TriggerRegister(&trigPtr, &levelPtr, &out, 0, type, offset) == 0, "trigger");
        Finish();
        CHECK(Probe(0, {{33, samples}}) == 0, "samples");
        XeloAcq_Data(nullptr, 0);
        ConsoleReady(0);
    }
};

// (type as registered, previous, current, fires)
struct Edge { int type; double previous, current; bool fires; };

void EdgeCase(const Edge& e) {
    TriggerRig r;
    r.Set(e.type, 0, 10);
    r.trig = e.previous;
    r.Pass();  // the first pass: previous = current
    CHECK(r.out == 0.0 || (r.out == 1.0 && (e.type >= 4)), "first pass output %g", r.out);
    r.out = 0.0;
    r.trig = e.current;
    r.Pass();
    CHECK((r.out == 1.0) == e.fires, "type %d %g -> %g: output %g", e.type, e.previous, e.current, r.out);
}

TEST(AcqTrigger, EdgesAndNaN) {
    const double nan = std::nan("");
    const Edge cases[] = {
        {2, 0.4, 0.5, true}, {2, 0.5, 0.6, false}, {2, 0.6, 0.5, false}, {3, 0.6, 0.5, true}, {3, 0.5, 0.4, false},
        {1, 0.4, 0.5, true}, {1, 0.6, 0.5, true},  {1, 0.5, 0.5, false}, {2, nan, 0.5, false}, {2, 0.4, nan, false},
        {1, nan, 0.6, false},
        // at or above / at or below the level: equal to it fires, the level itself counts
        {4, 0.4, 0.5, true},  {4, 0.4, 0.49, false}, {4, 0.4, nan, false},
        {5, 0.6, 0.5, true},  {5, 0.6, 0.51, false}, {5, 0.6, nan, false},
    };
    for (const Edge& e : cases) {
        static Edge c;
        c = e;
        EXPECT_EQ(Scenario([] { EdgeCase(c); }), "") << "type " << e.type << " " << e.previous << " -> " << e.current;
    }
}

// Offset -10, N = 100: the frame holds the 10 samples before the trigger,
// the trigger's and 89 after it. Offset +5: the first sample five passes
// after the trigger's.
void Offsets(int offset) {
    TriggerRig r;
    r.Set(2, offset, 100);
    for (int pass = 1; pass <= 400; ++pass) {
        r.signal[0] = pass;
        r.trig = pass == 50 ? 1.0 : 0.0;  // rises at pass 50
        r.Pass();
    }
    std::vector<std::string> frames = r.Frames(6, 1);
    CHECK(!frames.empty(), "a frame");
    HostFrame f = Decode(frames[0]);
    CHECK(f.values.size() == 100, "%d values", int(f.values.size()));
    const double first = offset < 0 ? 50 + offset : 50 + offset;
    for (int i = 0; i < 100; ++i) CHECK(f.values[size_t(i)] == first + i, "sample %d is %g (want %g)", i, f.values[size_t(i)], first + i);
}

TEST(AcqTrigger, PreAndPostTriggerOffsets) {
    EXPECT_EQ(Scenario([] { Offsets(-10); }), "");
    EXPECT_EQ(Scenario([] { Offsets(5); }), "");
}

// ---- A write-to-file group ----

// Group 26, four signals, 100 samples of five values (time first): frames of
// 4000 bytes; a limit of 10000 bytes with a 10-character name (31 bytes of
// header) writes two frames, then closes the file.
void WriteToFile() {
    Rig r;
    r.Start(nullptr, nullptr);
    CHECK(r.Init() == 0, "init");
    static double sig[4];
    static double* tab[4] = {&sig[0], &sig[1], &sig[2], &sig[3]};
    const std::string path = r.t.dir + "/group26.mat";
    int32_t* state = XeloAcq_WriteFileRegister(4, tab, 0.1, path.c_str(), "rampvalues", 25, 1, 100, 12100, 10000);
    CHECK(state != nullptr, "registered");
    r.Finish();
    XeloAcq_OpenCloseFile(-1, 1);  // the step loop's call at the start of the run
    CHECK(*state == 2, "file open (%d)", *state);
    for (int pass = 0; pass < 400; ++pass) {
        XeloAcqData.time = 0.1 * pass;
        for (int k = 0; k < 4; ++k) sig[k] = pass * 10.0 + k;
        r.Pass();
    }
    r.t.Settle(2000);
    CHECK(*state == 0, "file closed (%d) frame state %d cmd %d changed %d waiting %d written %d", *state,
          XeloAcqData.group[25].frameState, XeloAcqData.params[25].fileCommand, XeloAcqData.params[25].changed,
          XeloAcqData.group[25].reg.control->waitingRequests, XeloAcqData.group[25].bytesWritten);
    CHECK(r.Logged("Write to file, group 26: specified limit (10000) reached. Closing file."), "limit message");
    const std::string script = r.t.dir + "/check.py";
    FILE* f = fopen(script.c_str(), "w");
    fprintf(f,
            "import sys, numpy as np, scipy.io\n"
            "a = scipy.io.loadmat(sys.argv[1])['rampvalues']\n"
            "assert a.shape == (5, 200), a.shape\n"
            "p = np.arange(200)\n"
            "assert np.allclose(a[0], 0.1 * p), a[0][:5]\n"
            "for k in range(4): assert np.array_equal(a[k + 1], p * 10.0 + k), (k, a[k + 1][:5])\n"
            "print('MAT OK')\n");
    fclose(f);
    std::string out;
    FILE* p = popen(("/usr/bin/python3 " + script + " " + path + " 2>&1").c_str(), "r");
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    CHECK(pclose(p) == 0 && out.find("MAT OK") != std::string::npos, "scipy: %s", out.c_str());
    const std::string m = r.t.dir + "/check.m";
    f = fopen(m.c_str(), "w");
    fprintf(f,
            "s = load('%s'); a = s.rampvalues; p = 0:199;\n"
            "if ~isequal(size(a), [5 200]) || max(abs(a(1,:) - 0.1 * p)) > 1e-12 || ~isequal(a(2:5,:), p .* 10 + (0:3)')\n"
            "  disp('values differ'); exit(1);\nend\ndisp('MAT OK');\n",
            path.c_str());
    fclose(f);
    out.clear();
    p = popen(("octave-cli --no-gui --quiet " + m + " 2>&1").c_str(), "r");
    while (fgets(buf, sizeof buf, p)) out += buf;
    CHECK(pclose(p) == 0 && out.find("MAT OK") != std::string::npos, "octave: %s", out.c_str());
    r.t.Close();
    r.t.Remove();
}

TEST(AcqFile, LimitWritesTwoFramesThenCloses) { EXPECT_EQ(Scenario(WriteToFile), ""); }

// The time row of a MAT-file of R rows, as pass numbers (time 0.1 x pass).
std::vector<int> LoggedPasses(const std::string& path, int* rows) {
    const std::string file = ReadWholeFile(path);
    CHECK(file.size() >= 20, "MAT-file %s of %d bytes", path.c_str(), int(file.size()));
    *rows = Get<int32_t>(file, 4);
    const int32_t columns = Get<int32_t>(file, 8), name = Get<int32_t>(file, 16);
    CHECK(file.size() == size_t(20 + name) + size_t(*rows) * size_t(columns) * 8, "%d columns of %d rows in %d bytes",
          int(columns), int(*rows), int(file.size()));
    std::vector<int> passes;
    for (int32_t c = 0; c < columns; ++c)
        passes.push_back(int(std::lround(Get<double>(file, size_t(20 + name) + size_t(c * *rows) * 8) / 0.1)));
    return passes;
}

// Group 26, frames of 10 samples of five values, room for three frames:
// while the engine is not served (the file's writer held up), the frames
// fill the room and the group loses the steps it has no room for; once the
// writer has caught up, every step reaches the file again, across every
// later turn of the room, and the steps lost are reported once. (After the
// hold the room's first frames are written at once: a group that took a
// written frame for the room's only free one lost a step every frame.)
void WriterHeldUp() {
    Rig r;
    r.Start(nullptr, nullptr);
    CHECK(r.Init() == 0, "init");
    static double sig[4];
    static double* tab[4] = {&sig[0], &sig[1], &sig[2], &sig[3]};
    const std::string path = r.t.dir + "/held.mat";
    int32_t* state = XeloAcq_WriteFileRegister(4, tab, 0.1, path.c_str(), "held", 25, 1, 10, 1300, 0);
    CHECK(state != nullptr, "registered");
    r.Finish();
    XeloAcq_OpenCloseFile(-1, 1);
    CHECK(*state == 2, "file open (%d)", *state);
    CHECK(XeloAcqData.group[25].framesPerBuffer == 3 || XeloAcqData.group[25].framesPerBuffer == 0, "room");
    auto step = [&](int pass, bool served) {
        XeloAcqData.time = 0.1 * pass;
        for (int k = 0; k < 4; ++k) sig[k] = pass * 10.0 + k;
        XeloAcq_Data(nullptr, 1);
        if (served) XeloTargetRequest_Handle(-1, 0);
    };
    int pass = 0;
    for (; pass < 100; ++pass) step(pass, true);   // ten frames: the room turns over three times
    for (; pass < 160; ++pass) step(pass, false);  // the writer is held up
    for (; pass < 400; ++pass) step(pass, true);
    const std::string told = (r.t.Settle(2000), r.t.Log());  // while the file is still logged
    CHECK(XeloAcq_WriteFileChangeName(25, nullptr, nullptr) == 0, "close asked");
    for (int n = 0; n < 100 && *state != 0; ++n, ++pass) step(pass, true);
    CHECK(*state == 0, "file closed (%d)", *state);
    r.t.Settle(2000);

    int rows = 0;
    const std::vector<int> got = LoggedPasses(path, &rows);
    CHECK(rows == 5 && !got.empty() && got[0] == 0, "%d rows, first pass %d", rows, got.empty() ? -1 : got[0]);
    std::vector<std::pair<int, int>> gaps;
    for (size_t i = 1; i < got.size(); ++i)
        if (got[i] != got[i - 1] + 1) gaps.push_back({got[i - 1], got[i]});
    std::string shown;
    for (auto [a, b] : gaps) shown += " " + std::to_string(a) + "->" + std::to_string(b);
    CHECK(gaps.size() == 1 && gaps[0].first >= 100 && gaps[0].second <= 163, "one gap, in the hold:%s",
          shown.c_str());
    CHECK(got.back() >= 390, "logged up to pass %d", got.back());
    const int lost = gaps[0].second - gaps[0].first - 1;
    char line[160];
    snprintf(line, sizeof line, "Data logging to file for group 26: %d steps not logged", lost);
    CHECK(told.find(line) != std::string::npos, "no line \"%s\" in the log once logging went on:\n%s", line,
          told.c_str());
    const std::string log = r.t.Log();
    CHECK(log.find("steps not logged") == log.rfind("steps not logged"), "the loss is told once:\n%s", log.c_str());
    r.t.Close();
    r.t.Remove();
}

TEST(AcqFile, AWriterHeldUpLosesOnlyTheStepsItHadNoRoomForAndSaysSo) { EXPECT_EQ(Scenario(WriterHeldUp), ""); }

// ---- Probe messages ----

void ProbeTable() {
    Rig r;
    r.Start("1/3/4", "3,50");
    CHECK(r.Init() == 0, "init");
    CHECK(XeloAcq_Register(r.table, 1, 3) == 0, "group 4");
    r.Finish();
    AcqGroupParams* p = &XeloAcqData.params[3];
    // a list above the maximum changes nothing
    CHECK(r.Probe(3, {{39, 5, 0, 1, 2, 3, 4, 5}}) == 0, "too many ids");
    CHECK(p->dynCount == 0, "no change");
    CHECK(r.Probe(3, {{39, 1, 5, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}}) == 0, "too many pairs");
    CHECK(p->pairCount == 0, "no change");
    CHECK(r.Logged("SetSignalList command ignored. Please report DynaSig Error 1."), "message");
    // ids: 2 (a block output), 99 (outside: the dummy)
    CHECK(r.Probe(3, {{39, 2, 1, 2, 99, 7, 8}}) == 0, "list");
    CHECK(p->dynCount == 2 && p->dynIds[0] == 2 && p->dynIds[1] == 99 && p->pairCount == 1 && p->pairs[0] == 7 &&
              p->pairs[1] == 8,
          "list stored");
    XeloAcq_Data(nullptr, 0);
    AcqGroupState* s = &XeloAcqData.group[3];
    CHECK(s->dynCount == 2 && *s->signals[1] == 102.0 && *s->signals[2] == 1.8, "ids read %g, %g", *s->signals[1],
          *s->signals[2]);
    // n = m = 0 clears
    CHECK(r.Probe(3, {{39, 0, 0}}) == 0, "clear");
    XeloAcq_Data(nullptr, 0);
    CHECK(s->dynCount == 0 && s->pairCount == 0, "cleared");
    // unknown codes, monitoring, short payloads, bad groups
    CHECK(r.Probe(3, {{45}}) == -1, "45 on index 3");
    CHECK(r.Logged("Probe: received unknown command 45"), "unknown");
    CHECK(r.Probe(24, {{39, 0, 0}}) == -1, "39 on index 24");
    CHECK(r.Logged("Monitoring: received invalid command 39"), "invalid");
    CHECK(r.Probe(25, {{36}}) == -1 && r.Probe(-1, {{36}}) == -1, "bad groups");
    uint8_t shortMsg[28] = {};
    XeloPutI32(shortMsg, 0, 3);
    XeloPutI32(shortMsg, 4, 1);
    XeloPutI32(shortMsg, 20, 32);
    CHECK(XeloProbeCtrl_Recv(probeCtrlParam, shortMsg, 24) == -1, "32 without its value");
    CHECK(XeloProbeCtrl_Recv(probeCtrlParam, shortMsg, 12) == -1, "short header");
    XeloPutI32(shortMsg, 20, 39);
    XeloPutI32(shortMsg, 24, 4);
    CHECK(XeloProbeCtrl_Recv(probeCtrlParam, shortMsg, 28) == -1, "39 with ids past the end");
    XeloPutI32(shortMsg, 4, 2);
    XeloPutI32(shortMsg, 20, 36);
    CHECK(XeloProbeCtrl_Recv(probeCtrlParam, shortMsg, 28) == -1, "second record past the end");
    CHECK(XeloProbeCtrl_Recv(nullptr, shortMsg, 28) == -1, "null table");
    // master only: no parameter changes, the command recorded
    p->changed = 0;
    const int32_t pending = p->syncPending;
    CHECK(r.Probe(3, {{32, 7}}, 1, 1) == 0, "master only");
    CHECK(p->decimation != 7 && p->syncPending == pending + 1 && XeloProbeCtrl_Group() == 3 && probeCommand == 0,
          "recorded, not applied");
    // console ready on the master
    CHECK(r.Probe(3, {{43}}) == 0, "ready");
    CHECK(XeloStatusAcqNibble(&statusAcq, 3) & 4, "console-ready bit of group 4");
}

TEST(AcqProbe, MessagesAndTheirErrors) { EXPECT_EQ(Scenario(ProbeTable), ""); }

// Each code's record is followed by a decimation of 9: the second record is
// found only where the first code's advance puts it.
void Advances() {
    Rig r;
    r.Start(nullptr, "3,50");
    CHECK(r.Init() == 0, "init");
    CHECK(XeloAcq_Register(r.table, 1, 3) == 0, "group 4");
    r.Finish();
    const AcqGroupParams* p = &XeloAcqData.params[3];
    const struct {
        std::vector<int32_t> record;
        bool (*applied)(const AcqGroupParams*);
    } rows[] = {
        {{32, 5}, [](const AcqGroupParams*) { return true; }},
        {{33, 40}, [](const AcqGroupParams* q) { return q->samples == 40; }},
        {{34, 6}, [](const AcqGroupParams* q) { return q->lowWater == 6; }},
        {{35, 4, 2}, [](const AcqGroupParams* q) { return q->repeatFactor == 4 && q->syncDecimation == 2; }},
        {{36}, [](const AcqGroupParams*) { return true; }},
        {{37}, [](const AcqGroupParams*) { return true; }},
        {{38, 0, 3}, [](const AcqGroupParams* q) { return q->continuous == 0 && q->frameDelay == 3; }},
        {{43}, [](const AcqGroupParams*) { return (XeloStatusAcqNibble(&statusAcq, 3) & 4) != 0; }},
    };
    for (const auto& row : rows) {
        XeloAcqData.params[3].decimation = 1;
        statusAcq = {};
        CHECK(r.Probe(3, {row.record, {32, 9}}) == 0, "code %d then 32", row.record[0]);
        CHECK(p->decimation == 9, "code %d: the next record not found (decimation %d)", row.record[0], p->decimation);
        CHECK(row.applied(p), "code %d not applied", row.record[0]);
    }
}

TEST(AcqProbe, EachCodeAdvancesToTheNextRecord) { EXPECT_EQ(Scenario(Advances), ""); }

// A group with neither fixed nor dynamic signals (V = 0) takes its
// parameters and passes without dividing by its sample size.
void NoSignals() {
    Rig r;
    r.Start(nullptr, "0,50");
    CHECK(r.Init() == 0, "init");
    CHECK(XeloAcq_Register(r.table, 0, 0) == 0, "group 1 without signals");
    r.Finish();
    CHECK(r.Probe(0, {{33, 20}}) == 0, "samples");
    XeloAcq_Data(nullptr, 0);
    CHECK(XeloAcqData.group[0].samples == 20, "applied: %d samples", XeloAcqData.group[0].samples);
    for (int i = 0; i < 5; ++i) r.Pass();
}

TEST(AcqSetUp, AGroupWithoutSignalsTakesItsParameters) { EXPECT_EQ(Scenario(NoSignals), ""); }

// Code 44: a relative path goes under the working directory, a long one is refused, and so is a
// variable name with a control character.
void FilePaths() {
    Rig r;
    r.Start(nullptr, "0,50", false);
    CHECK(r.Init() == 0, "init");
    CHECK(XeloAcq_Register(r.table, 1, 0) == 0, "group 1");
    CHECK(XeloAcq_MemInit(nullptr) == 0, "memory");
    snprintf(originalModelPath, sizeof originalModelPath, "/home/run");
    std::vector<uint8_t> m(357, 0);
    XeloPutI32(m.data(), 0, 0);
    XeloPutI32(m.data(), 4, 1);
    XeloPutI32(m.data(), 20, 44);
    AcqGroupParams* p = &XeloAcqData.params[0];
    // each request is followed by an "off": a group logging to a file takes no other
    auto send = [&](const std::string& path, const std::string& name) {
        m[24] = 0;
        memset(m.data() + 25, 0, 304 + 28);
        CHECK(XeloProbeCtrl_Recv(probeCtrlParam, m.data(), int32_t(m.size())) == 0 && !p->toFile, "off");
        m[24] = 1;
        memcpy(m.data() + 25, path.data(), std::min<size_t>(path.size(), 304));
        memcpy(m.data() + 329, name.data(), std::min<size_t>(name.size(), 28));
        return XeloProbeCtrl_Recv(probeCtrlParam, m.data(), int32_t(m.size()));
    };
    int rr = send("data.mat", "v");
    CHECK(rr == 0 && std::string(p->filePath) == "/home/run/data.mat", "%d %s", rr, p->filePath);
    CHECK(send("logs/data.mat", "v") == 0 && std::string(p->filePath) == "/home/run/logs/data.mat", "%s",
          p->filePath);
    CHECK(send("/abs/x.mat", "var") == 0 && std::string(p->filePath) == "/abs/x.mat" && std::string(p->varName) == "var",
          "%s", p->filePath);
    for (const char* c : {"\r", "\n", "\t", "\x7f", "\x1b", "\x01"}) {  // refused as in a file name: nothing taken
        const std::string var = std::string("a") + c + "b";
        CHECK(send("y.mat", var) == 0 && std::string(p->filePath) == "/abs/x.mat" && std::string(p->varName) == "var",
              "variable name with 0x%02x: %s %s", unsigned(uint8_t(*c)), p->filePath, p->varName);
    }
    CHECK(send(std::string(300, 'a'), "v") == -1 && std::string(p->filePath) == "/abs/x.mat", "too long with the directory");
    CHECK(send(std::string(304, 'a'), "v") == -1, "path field without its NUL");
    CHECK(send("x.mat", std::string(28, 'n')) == -1, "name field without its NUL");
}

TEST(AcqProbe, FilePathsOfCode44) { EXPECT_EQ(Scenario(FilePaths), ""); }

// A group that an error disabled for the run (samples -1) can log to no
// file: a request to log it is refused with a line that says so, which the
// host gets; the group's pending parameters keep it off the file.
void DisabledGroupFile() {
    Rig r;
    r.Start(nullptr, "0,50");
    CHECK(r.Init() == 0, "init");
    CHECK(XeloAcq_Register(r.table, 1, 0) == 0, "group 1");
    r.Finish();
    CHECK(r.Probe(0, {{33, -1}}) == 0, "samples -1");
    r.Pass();
    CHECK(r.Logged("Acquisition group 1 : update parameter error. This group has been disabled"), "disabled");
    std::vector<uint8_t> m(357, 0);
    XeloPutI32(m.data(), 4, 1);
    XeloPutI32(m.data(), 20, 44);
    m[24] = 1;
    const std::string path = r.t.dir + "/never.mat";
    memcpy(m.data() + 25, path.data(), path.size());
    memcpy(m.data() + 329, "v", 1);
    CHECK(XeloProbeCtrl_Recv(probeCtrlParam, m.data(), int32_t(m.size())) == 0, "a refusal is no bad message");
    CHECK(!XeloAcqData.params[0].toFile, "the group is kept off the file");
    CHECK(XeloAcqData.params[0].changed == 0, "the refused record marks the group's parameters changed");
    const char* refused = "Data logging to file for group 1 refused: the group was disabled by an error for this run";
    CHECK(r.Logged(refused), "no refusal in the log:\n%s", r.t.Log().c_str());
    CHECK(!r.Logged("Starting data logging to file for group 1"), "a start is announced");
    bool told = false;
    r.t.peer.WaitFor(
        [&] {
            XeloTargetRequest_Handle(-1, 0);
            for (const std::string& text : r.t.peer.Prints()) told = told || text.find(refused) != std::string::npos;
            return told;
        },
        5000);
    CHECK(told, "the host is not told");
    for (int i = 0; i < 5; ++i) r.Pass();
    CHECK(access(path.c_str(), F_OK) != 0, "a file was made");
}

TEST(AcqProbe, AGroupDisabledForTheRunRefusesToLogToAFile) { EXPECT_EQ(Scenario(DisabledGroupFile), ""); }

// A request to log a group that nothing would ever log: the group has no
// buffer (AcquisitionMemory does not list it) or no block registered it. It
// is refused with a line that says why, to the log and the host, and never
// announced as started; the record is skipped and the message's next record
// (a decimation of 7) is taken, its synchronisation recorded as ever. A
// console request (one frame) for such a group gets the reason too, and so
// does a signal list, after its own line; so does a request to a program
// that runs no acquisition (NO_ACQ). A group with no
// fixed signals but room for dynamic ones logs as any other.
void UnusableGroupsRefuseFiles() {
    Rig r;
    r.Start("1/3/4", "3,50");
    CHECK(r.Init() == 0, "init");
    CHECK(XeloAcq_Register(r.table, 1, 0) == 0, "group 1");  // no buffer: AcquisitionMemory lists only index 3
    r.Finish();                                               // group 4: no fixed signals, room for 4 dynamic ones
    const struct {
        int32_t g;
        const char* reason;
    } refused[] = {
        {0, "the group has no buffer: AcquisitionMemory gives it none (AcquisitionMemory=0,<samples> gives it one)"},
        {1, "no block of the model registered the group"},
        {9, "no block of the model registered the group"},
    };
    for (const auto& c : refused) {
        AcqGroupParams* p = &XeloAcqData.params[c.g];
        const std::string path = r.t.dir + "/never" + std::to_string(c.g + 1) + ".mat";
        const int32_t pending = p->syncPending;
        CHECK(r.FileRequest(c.g, path, 1) == 0, "group %d: a refusal is no bad message", c.g + 1);
        const std::string line = "Data logging to file for group " + std::to_string(c.g + 1) + " refused: " + c.reason;
        CHECK(r.Logged(line), "group %d: no \"%s\" in the log:\n%s", c.g + 1, line.c_str(), r.t.Log().c_str());
        CHECK(r.Told(line), "group %d: the host is not told", c.g + 1);
        CHECK(!p->toFile && p->decimation == 7, "group %d: to file %d, decimation %d", c.g + 1, p->toFile,
              p->decimation);
        CHECK(p->syncPending == pending + 1 && probeCommand == 1 && XeloProbeCtrl_Group() == c.g,
              "group %d: the synchronisation is not recorded", c.g + 1);
        probeCommand = 0;
        const std::string started = "Starting data logging to file for group " + std::to_string(c.g + 1) + ".";
        CHECK(!r.Logged(started), "group %d: a start is announced", c.g + 1);
        const std::string acq = "Acquisition of group " + std::to_string(c.g + 1) + " refused: " + c.reason;
        CHECK(r.t.Log().find(acq) == std::string::npos, "group %d: the file's refusal is told twice", c.g + 1);
        CHECK(r.Probe(c.g, {{42}}) == 0, "one frame");
        CHECK(r.Logged(acq) && r.Told(acq), "group %d: no \"%s\"", c.g + 1, acq.c_str());
        // a signal list the group has no room for: its own line, then the group's refusal
        const size_t before = r.t.Log().size();
        CHECK(r.Probe(c.g, {{39, 1, 0, 2}}) == 0, "group %d: a signal list", c.g + 1);
        const std::string after = r.t.Log().substr(before);
        const size_t dyna = after.find("SetSignalList command ignored. Please report DynaSig Error 1.");
        CHECK(dyna != std::string::npos && after.find(acq, dyna) != std::string::npos,
              "group %d: no \"%s\" after the signal list's line:\n%s", c.g + 1, acq.c_str(), after.c_str());
        for (int i = 0; i < 5; ++i) r.Pass();
        CHECK(access(path.c_str(), F_OK) != 0, "group %d: a file was made", c.g + 1);
    }
    callAcq = 0;  // NO_ACQ: no step runs the acquisition
    CHECK(r.FileRequest(3, r.t.dir + "/never.mat") == 0 && !XeloAcqData.params[3].toFile, "group 4 without acquisition");
    const char* off = "Data logging to file for group 4 refused: this subsystem runs no acquisition (NO_ACQ is set, or it "
                      "is a QZR node)";
    CHECK(r.Logged(off), "no \"%s\" in the log", off);
    callAcq = 1;
    const std::string path = r.t.dir + "/dynamic.mat";
    CHECK(r.FileRequest(3, path) == 0, "group 4");
    CHECK(r.Logged("Starting data logging to file for group 4"), "group 4 is not started");
    CHECK(r.PassUntilLogged("Open file done (" + path + ")"), "group 4's file not opened:\n%s", r.t.Log().c_str());
    const std::string log = r.t.Log();
    CHECK(log.find("group 4 refused") == log.rfind("group 4 refused"), "group 4 refused but without acquisition:\n%s",
          log.c_str());
}

TEST(AcqProbe, ARequestToLogAGroupWithoutBufferOrBlockIsRefusedWithItsReason) {
    EXPECT_EQ(Scenario(UnusableGroupsRefuseFiles), "");
}

// A second request to log a group that logs to a file is refused, with the
// file it logs to, and that file goes on; its "off" closes it. An "off"
// followed by a request for another file before the group has carried the
// "off" out closes the first file and opens the second. A request that
// comes once the group's file failed (its open refused), before the group
// has ended that file, is taken.
void SecondFileRequests() {
    Rig r;
    r.Start(nullptr, "0,50");
    CHECK(r.Init() == 0, "init");
    CHECK(XeloAcq_Register(r.table, 1, 0) == 0, "group 1");
    r.Finish();
    const AcqGroupParams* p = &XeloAcqData.params[0];
    const std::string a = r.t.dir + "/a.mat", b = r.t.dir + "/b.mat", c = r.t.dir + "/c.mat", d = r.t.dir + "/d.mat";
    // an off, then another file, while the first file's open is still to be
    // asked for (its request taken on a pass without a step)
    const std::string e = r.t.dir + "/e.mat", f = r.t.dir + "/f.mat";
    int rows = 0;
    CHECK(r.FileRequest(0, e) == 0, "e");
    XeloAcq_Data(nullptr, 0);
    CHECK(XeloAcqData.group[0].toFile && XeloAcqData.group[0].fileState == 0, "e not taken without its open");
    CHECK(r.FileRequest(0, "") == 0 && r.FileRequest(0, f) == 0, "off, f");
    CHECK(r.PassUntilLogged("Open file done (" + f + ")"), "f not opened:\n%s", r.t.Log().c_str());
    for (int i = 0; i < 20; ++i) r.Pass();
    CHECK(r.FileRequest(0, "") == 0, "off");
    CHECK(r.PassUntilLogged("Close file done (" + f + ")"), "f not closed");
    CHECK(!LoggedPasses(f, &rows).empty(), "f holds no column");
    const std::string log = r.t.Log();
    CHECK(log.find("Close file done (" + e + ")") < log.find("Open file done (" + f + ")"), "e is not closed first");

    // a second request while the group logs
    CHECK(r.FileRequest(0, a) == 0, "a");
    CHECK(r.PassUntilLogged("Open file done (" + a + ")"), "a not opened:\n%s", r.t.Log().c_str());
    XeloAcqData.params[0].decimation = 1;
    CHECK(r.FileRequest(0, b) == 0, "b");
    const std::string line = "Data logging to file for group 1 refused: the group logs to " + a +
                             " already (its logging must be switched off first)";
    CHECK(r.Logged(line) && r.Told(line), "no \"%s\" in the log:\n%s", line.c_str(), r.t.Log().c_str());
    CHECK(std::string(p->filePath) == a && p->toFile && p->decimation == 7, "pending %s, decimation %d", p->filePath,
          p->decimation);
    for (int i = 0; i < 20; ++i) r.Pass();
    CHECK(r.FileRequest(0, "") == 0, "off");
    CHECK(r.PassUntilLogged("Close file done (" + a + ")"), "a not closed:\n%s", r.t.Log().c_str());
    CHECK(access(b.c_str(), F_OK) != 0, "b was made");
    CHECK(LoggedPasses(a, &rows).size() >= 2, "a holds too few columns");

    // off, then another file, in one pass
    CHECK(r.FileRequest(0, c) == 0, "c");
    CHECK(r.PassUntilLogged("Open file done (" + c + ")"), "c not opened");
    for (int i = 0; i < 5; ++i) r.Pass();
    CHECK(r.FileRequest(0, "") == 0 && r.FileRequest(0, d) == 0, "off, d");
    CHECK(r.PassUntilLogged("Open file done (" + d + ")"), "d not opened:\n%s", r.t.Log().c_str());
    CHECK(r.Logged("Close file done (" + c + ")"), "c not closed");
    CHECK(!LoggedPasses(c, &rows).empty(), "c holds no column");
    for (int i = 0; i < 20; ++i) r.Pass();
    CHECK(r.FileRequest(0, "") == 0, "off");
    CHECK(r.PassUntilLogged("Close file done (" + d + ")"), "d not closed");
    CHECK(!LoggedPasses(d, &rows).empty(), "d holds no column");

    // a file whose open was refused: the next request is taken at once
    const std::string bad = r.t.dir + "/../bad.mat", good = r.t.dir + "/good.mat";
    CHECK(r.FileRequest(0, bad) == 0, "bad");
    CHECK(r.PassUntilLogged("Open file refused (" + bad), "bad not refused:\n%s", r.t.Log().c_str());
    CHECK(p->toFile, "the group ended its refused file before the next request came");
    CHECK(r.FileRequest(0, good) == 0, "good");
    CHECK(std::string(p->filePath) == good, "the request after a refused file is not taken: %s", p->filePath);
    CHECK(r.PassUntilLogged("Open file done (" + good + ")"), "good not opened:\n%s", r.t.Log().c_str());
}

TEST(AcqProbe, ASecondRequestToLogAGroupThatLogsIsRefusedAndAnOffThenARequestSwitchesFiles) {
    EXPECT_EQ(Scenario(SecondFileRequests), "");
}

}  // namespace
