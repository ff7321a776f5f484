// MAT-files written through the engine's file requests, as an acquisition
// group writing to file drives them: open (header with 0 columns), frames of
// samples whose rings start anywhere, each frame's columns counted in the
// header as soon as the frame is written (a program killed then leaves a file
// that loads), close (header rewritten with the final column count). The file is read back with Python's scipy.io.loadmat and
// with GNU Octave's load (python3-scipy and octave, installed by
// scripts/deps.sh) as the matrix written; a file still open at shut-down gets
// its final column count from the close; a disk that fills up while the file
// is written leaves the file with the columns written in full (the host told
// how many, and why), one that is full before the header is written leaves
// no file. No group's file reaches the target's own files (its log, its
// dump, its snapshots) or another group's open file, by any name; a file
// removed or cut by another program while it is written is told of at its
// close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "XeloCommUtil.h"
#include "XeloMatFile.h"
#include "engine_peer.h"

using namespace enginetest;

namespace {

constexpr int kRows = 4;       // signals of the group (time first, then three signals)
constexpr int kSamples = 100;  // samples of one frame
constexpr int kFrameBytes = kRows * kSamples * 8;
constexpr int kFramesInArea = 3;

double Value(int column, int row) { return column * 10.0 + row + 0.25; }

// An acquisition group (target client 6) writing to file, driven as the
// acquisition does: each request waits for its buffer's release.
struct FileGroup {
    ClientRegistration reg{};
    int frames = 0;  // frames written so far
    int client = 6;  // the target client: group index + 6

    void Register(const std::string& path) {
        reg.targetClient = client;
        reg.frameCount = 1;
        reg.dataSize = 1066 + kFramesInArea * kFrameBytes + 4 * kFramesInArea + 11;
        CHECK(CS_Register(getpid(), 0, &reg, 1) == 0, "registered");
        ClientControlBlock* b = reg.control;
        ClientFrameRecord* fr = &b->frame[0];
        fr->framePrefixPosition = 1024;
        fr->frameLength = kFrameBytes;
        fr->fileDataArea = kFramesInArea * kFrameBytes;
        b->matRows = kRows;
        snprintf(b->matName, sizeof b->matName, "acq1");
        ClientDataPrefix* p = Prefix();
        snprintf(p->filePath, sizeof p->filePath, "%s", path.c_str());
        p->releasedCount = 0;
        p->takeCount = 0;
    }
    ClientDataPrefix* Prefix() { return reinterpret_cast<ClientDataPrefix*>(reg.frameBuffer[0]); }
    uint8_t* Data() { return reg.frameBuffer[0] + CS_DATA_PREFIX_SIZE; }
    void Post(int mode) {
        reg.control->frame[0].mode = mode;
        CHECK(CS_PostFrameRequest(&reg, 0) == 0, "posted");
    }
    // A file's frames start at the file data area's start, as the acquisition writes them.
    void Open() {
        CHECK(OpenWith() != XELO_FILE_HANDLE_FAILED, "file open");
    }
    // The handle the prefix holds after the open (XELO_FILE_HANDLE_FAILED when refused).
    uint32_t OpenWith() {
        reg.control->writePosition = 0;
        Post(CS_MODE_MAT_OPEN);
        CHECK(XeloWaitForRequestDone(&Prefix()->releasedCount) == 0, "opened");
        CHECK(Prefix()->fileHandle != 0, "an open leaves a handle");
        return Prefix()->fileHandle;
    }
    void Rename(const std::string& path) {
        snprintf(Prefix()->filePath, sizeof Prefix()->filePath, "%s", path.c_str());
        frames = 0;
    }
    // One frame of samples, its ring read offset ringSample samples in.
    void Frame(int ringSample) {
        ClientControlBlock* b = reg.control;
        const int slot = b->writePosition;  // the file write position, in frames of the area
        uint8_t* frame = Data() + 1066 + slot * kFrameBytes;
        for (int s = 0; s < kSamples; ++s) {
            const int at = (ringSample + s) % kSamples;  // oldest sample at the read offset
            for (int r = 0; r < kRows; ++r) {
                double v = Value(frames * kSamples + s, r);
                memcpy(frame + (at * kRows + r) * 8, &v, 8);
            }
        }
        int32_t readOffset = ringSample * kRows * 8;
        memcpy(Data() + 1066 + kFramesInArea * kFrameBytes + 4 * slot, &readOffset, 4);
        b->writePosition = (slot + 1) % kFramesInArea;
        CS_AddWaiting(b, 1);
        Post(CS_MODE_MAT_FRAME);
        CHECK(XeloWaitForRequestDone(&Prefix()->releasedCount) == 0, "frame %d written", frames);
        frames++;
    }
    // The handle the prefix holds after the close (0 when the file is whole).
    uint32_t CloseWith() {
        CHECK(reg.control->waitingRequests == 0, "no frame waits");
        Post(CS_MODE_MAT_CLOSE);
        CHECK(XeloWaitForRequestDone(&Prefix()->releasedCount) == 0, "closed");
        return Prefix()->fileHandle;
    }
    void Close() { CHECK(CloseWith() == 0, "file closed"); }
};

// The header and the columns, read as the format says.
void CheckMatBytes(const std::string& file, int columns) {
    const int nameLength = 5;  // "acq1" and its NUL
    CHECK(int(file.size()) == 20 + nameLength + columns * kRows * 8, "file of %d bytes", int(file.size()));
    CHECK(Get<int32_t>(file, 0) == 0 && Get<int32_t>(file, 4) == kRows && Get<int32_t>(file, 8) == columns &&
              Get<int32_t>(file, 12) == 0 && Get<int32_t>(file, 16) == nameLength &&
              file.compare(20, 5, std::string("acq1\0", 5)) == 0,
          "header: type %d rows %d columns %d", Get<int32_t>(file, 0), Get<int32_t>(file, 4), Get<int32_t>(file, 8));
    for (int c = 0; c < columns; ++c)
        for (int r = 0; r < kRows; ++r) {
            double v = Get<double>(file, size_t(25 + (c * kRows + r) * 8));
            CHECK(v == Value(c, r), "column %d row %d: %g", c, r, v);
        }
}

// Runs cmd through the shell; its output into out. The exit status, -1 when
// it cannot be started.
int RunAndCapture(const std::string& cmd, std::string* out) {
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) *out += buf;
    return pclose(p);
}

// scipy.io.loadmat reads the file as the rows x columns matrix written.
void CheckWithScipy(const std::string& dir, const std::string& path, int columns) {
    const std::string script = dir + "/check_mat.py";
    FILE* f = fopen(script.c_str(), "w");
    CHECK(f != nullptr, "script");
    fprintf(f,
            "import sys\n"
            "import numpy as np\n"
            "import scipy.io\n"
            "m = scipy.io.loadmat(sys.argv[1])\n"
            "a = m['acq1']\n"
            "rows, cols = %d, %d\n"
            "want = np.array([[c * 10.0 + r + 0.25 for c in range(cols)] for r in range(rows)])\n"
            "assert a.shape == (rows, cols), a.shape\n"
            "assert a.dtype == np.float64, a.dtype\n"
            "assert np.array_equal(a, want), 'values differ'\n"
            "print('MAT OK')\n",
            kRows, columns);
    fclose(f);
    std::string out;
    int status = RunAndCapture("/usr/bin/python3 " + script + " " + path + " 2>&1", &out);
    CHECK(status == 0 && out.find("MAT OK") != std::string::npos,
          "scipy.io.loadmat (python3-scipy, scripts/deps.sh): %s", out.c_str());
}

// GNU Octave's load reads the file as the same matrix.
void CheckWithOctave(const std::string& dir, const std::string& path, int columns) {
    const std::string script = dir + "/check_mat.m";
    FILE* f = fopen(script.c_str(), "w");
    CHECK(f != nullptr, "script");
    fprintf(f,
            "s = load('%s');\n"
            "a = s.acq1;\n"
            "rows = %d; cols = %d;\n"
            "[c, r] = meshgrid(0:cols-1, 0:rows-1);\n"
            "want = c * 10.0 + r + 0.25;\n"
            "if ~isequal(size(a), [rows cols]) || ~isa(a, 'double') || ~isequal(a, want)\n"
            "  disp('values differ'); exit(1);\n"
            "end\n"
            "disp('MAT OK');\n",
            path.c_str(), kRows, columns);
    fclose(f);
    std::string out;
    int status = RunAndCapture("octave-cli --no-gui --norc --quiet " + script + " 2>&1", &out);
    CHECK(status == 0 && out.find("MAT OK") != std::string::npos, "octave load (octave, scripts/deps.sh): %s",
          out.c_str());
}

void WriteAndLoad(int fileThread) {
    Target t;
    t.Create(1, fileThread);
    CHECK(t.Connect() == 1, "host connected");
    const std::string path = t.dir + "/logs/run/group1.mat";  // two directory levels made on open
    FileGroup g;
    g.Register(path);
    g.Open();
    // Five frames: the file data area (three frames) wraps; the rings start at 0, 37, 99, 50, 1.
    // Once a frame is written, the open file holds it and counts it (a kill leaves it readable).
    for (int ring : {0, 37, 99, 50, 1}) {
        g.Frame(ring);
        CheckMatBytes(ReadWholeFile(path), g.frames * kSamples);
        if (g.frames == 2) CheckWithScipy(t.dir, path, 2 * kSamples);
    }
    g.Close();
    const std::string file = ReadWholeFile(path);
    CheckMatBytes(file, 5 * kSamples);
    CheckWithScipy(t.dir, path, 5 * kSamples);
    CheckWithOctave(t.dir, path, 5 * kSamples);
    CHECK(t.Settle(5000), "settled");
    // The host was told of the file (system command 30, the path as text).
    bool announced = false;
    for (const Piece& p : t.peer.Pieces()) announced |= p.code == 30 && p.Text() == path;
    CHECK(announced, "file announced");
    t.Close();
    t.Remove();
}

TEST(EngineMatFile, WrittenThroughFileRequestsLoadsAsTheMatrix) {
    for (int mode : {1, 0}) {
        SCOPED_TRACE("file thread location " + std::to_string(mode));
        EXPECT_EQ(RunScenario([mode] { WriteAndLoad(mode); }), "");
    }
}

void OpenAtClose() {
    Target t;
    t.Create(1, 1);
    CHECK(t.Connect() == 1, "host connected");
    const std::string path = t.dir + "/open.mat";
    FileGroup g;
    g.Register(path);
    g.Open();
    g.Frame(10);
    g.Frame(0);
    t.Close();  // shut-down with the file open
    CheckMatBytes(ReadWholeFile(path), 2 * kSamples);
    CheckWithScipy(t.dir, path, 2 * kSamples);
    t.Remove();
}

TEST(EngineMatFile, FileOpenAtShutDownGetsItsFinalColumnCount) { EXPECT_EQ(RunScenario(OpenAtClose), ""); }

// Fills the file system of dir up to its last byte.
void FillDisk(const std::string& dir) {
    const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    CHECK(fd >= 0, "filler");
    char block[4096] = {};
    for (size_t n = sizeof block; n > 0;)
        if (write(fd, block, n) < 0) n /= 2;
    close(fd);
}

// The texts of the prints the host got that begin with "ERROR:" and name path.
std::vector<std::string> ErrorsAbout(Target& t, const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& text : t.peer.Prints())
        if (text.find("ERROR:") == 0 && text.find(path) != std::string::npos) out.push_back(text);
    return out;
}

// The disk (a small tmpfs of this test's own) fills up after two frames,
// when part of the file already lies on it: the failed write is reported to
// the host with the reason and the columns the file keeps; the file keeps
// its header and the columns that reached the disk whole, its header's count
// set to them (scipy and Octave load them), the rest of the group's requests
// still complete, and the buffer's handle tells of the failure. A disk full
// before the header is written leaves no file, and the host is told so. With
// room again the next file of the group is whole.
void DiskFullWhileWriting(int fileThread) {
    Target t;
    t.Create(1, fileThread);
    CHECK(t.Connect() == 1, "host connected");
    const std::string disk = t.dir + "/disk";
    CHECK(mkdir(disk.c_str(), 0777) == 0, "disk directory");
    CHECK(mount("enginetest", disk.c_str(), "tmpfs", 0, "size=64k") == 0, "a tmpfs of its own: %s", strerror(errno));
    const std::string path = disk + "/group1.mat";
    FileGroup g;
    g.Register(path);
    g.Open();
    g.Frame(0);
    g.Frame(37);
    FillDisk(disk);
    for (int ring : {99, 50, 1}) g.Frame(ring);
    CHECK(g.CloseWith() == XELO_FILE_HANDLE_FAILED, "the failure is kept in the prefix");
    const std::string kept = ReadWholeFile(path);
    const int columns = (int(kept.size()) - 25) / (kRows * 8);
    CHECK(columns > 0 && columns < 5 * kSamples, "the file keeps some columns: %d bytes", int(kept.size()));
    CheckMatBytes(kept, columns);
    CheckWithScipy(t.dir, path, columns);
    CheckWithOctave(t.dir, path, columns);
    CHECK(t.Settle(5000), "settled");
    std::vector<std::string> told = ErrorsAbout(t, path);
    const std::string count = "the " + std::to_string(columns) + " columns written in full";
    CHECK(told.size() == 1 && told[0].find("No space left on device") != std::string::npos &&
              told[0].find(count) != std::string::npos,
          "the host is told once, with the reason and \"%s\": %s", count.c_str(), told.empty() ? "" : told[0].c_str());

    // Full before the header is written: nothing readable, nothing left.
    const std::string empty = disk + "/empty.mat";
    snprintf(g.Prefix()->filePath, sizeof g.Prefix()->filePath, "%s", empty.c_str());
    g.frames = 0;
    g.OpenWith();  // the header, flushed with the open's count, may already fail there
    g.Frame(0);
    CHECK(g.CloseWith() == XELO_FILE_HANDLE_FAILED, "the failure is kept in the prefix");
    CHECK(access(empty.c_str(), F_OK) != 0, "the unreadable file was removed");
    CHECK(t.Settle(5000), "settled");
    told = ErrorsAbout(t, empty);
    CHECK(told.size() == 1 && told[0].find("removed") != std::string::npos, "the host is told: %s",
          told.empty() ? "" : told[0].c_str());

    CHECK(unlink((disk + "/filler").c_str()) == 0, "filler removed");
    snprintf(g.Prefix()->filePath, sizeof g.Prefix()->filePath, "%s", path.c_str());
    g.frames = 0;
    g.Open();
    for (int ring : {0, 37, 99}) g.Frame(ring);
    g.Close();
    CheckMatBytes(ReadWholeFile(path), 3 * kSamples);
    umount2(disk.c_str(), MNT_DETACH);
    t.Close();
    t.Remove();
}

TEST(EngineMatFile, DiskFullWhileWritingKeepsTheWholeColumnsAndTellsTheHost) {
    for (int mode : {1, 0}) {
        SCOPED_TRACE("file thread location " + std::to_string(mode));
        EXPECT_EQ(RunScenario([mode] { DiskFullWhileWriting(mode); }, 60000), "");  // scipy and Octave run twice
    }
}

// The texts of the prints the host got from the first that holds first on.
std::vector<std::string> PrintsFrom(Target& t, const std::string& first) {
    std::vector<std::string> all = t.peer.Prints(), out;
    for (const std::string& text : all)
        if (!out.empty() || text.find(first) != std::string::npos) out.push_back(text);
    return out;
}

// A group's MAT-file named as one of the target's own files (its system log,
// its dump file, its step-0 snapshot), by another spelling or through a
// link (symbolic or hard), or as the file another group has open, is refused: the host is told
// why, the file holds what it held byte for byte, and the group's requests
// still complete. The open file is whole when its group closes it, and once
// closed it is a file like any other: the second group logs to it.
void OwnFilesRefused(int fileThread) {
    Target t;
    t.Create(1, fileThread);
    CHECK(t.Connect() == 1, "host connected");
    const std::string dump = t.dir + "/enginetest.dump", snap = t.dir + "/veenginetest_sm_master_0.snap";
    for (const std::string& own : {dump, snap}) {
        FILE* f = fopen(own.c_str(), "w");
        CHECK(f != nullptr && fputs("the target's own bytes", f) >= 0 && fclose(f) == 0, "%s", own.c_str());
    }
    CHECK(XeloOwnFile_Claim("enginetest.dump", XELO_OWN_DUMP_FILE, -1) == 0, "dump claimed");
    CHECK(XeloOwnFile_Claim(snap.c_str(), XELO_OWN_STEP0_SNAPSHOT, 3) == 0, "snapshot claimed");
    XeloOwnFile_EndWrites(3);  // the snapshot service's write is over
    CHECK(symlink(snap.c_str(), (t.dir + "/snap.mat").c_str()) == 0, "link");
    CHECK(mkdir((t.dir + "/sub").c_str(), 0777) == 0, "sub");

    const std::string other = t.dir + "/group2.mat";
    FileGroup second;
    second.client = 7;
    second.Register(other);
    second.Open();
    second.Frame(0);
    CHECK(link(other.c_str(), (t.dir + "/sub/hard.mat").c_str()) == 0, "hard link");
    CHECK(t.Settle(5000), "settled");
    const std::string logBefore = t.Log();

    const std::string open = "a file the target has open for writing now";
    struct Case {
        std::string path;
        std::string why;
    } cases[] = {
        {t.LogPath(), XELO_OWN_SYSTEM_LOG},
        {t.dir + "/./" + t.mem->system.filePath, XELO_OWN_SYSTEM_LOG},
        {dump, XELO_OWN_DUMP_FILE},
        {snap, XELO_OWN_STEP0_SNAPSHOT},
        {t.dir + "/snap.mat", XELO_OWN_STEP0_SNAPSHOT},
        {other, open},
        {t.dir + "//./group2.mat", open},
        {t.dir + "/sub/hard.mat", open},
    };
    FileGroup first;
    first.Register(cases[0].path);
    for (const Case& c : cases) {
        first.Rename(c.path);
        CHECK(first.OpenWith() == XELO_FILE_HANDLE_FAILED, "%s opened", c.path.c_str());
        first.Frame(0);
        CHECK(first.CloseWith() == XELO_FILE_HANDLE_FAILED, "%s: the failure is kept", c.path.c_str());
        CHECK(t.Settle(5000), "settled");
        const std::string told = "Open file refused (" + c.path + "): " + c.why;
        CHECK(!PrintsFrom(t, told).empty(), "the host is not told \"%s\"", told.c_str());
    }
    CHECK(ReadWholeFile(dump) == "the target's own bytes", "the dump was written");
    CHECK(ReadWholeFile(snap) == "the target's own bytes", "the snapshot was written");
    const std::string logAfter = t.Log();
    CHECK(logAfter.compare(0, logBefore.size(), logBefore) == 0 && logAfter.find("acq1") == std::string::npos,
          "the log was written over:\n%s", logAfter.c_str());

    second.Frame(37);
    second.Close();
    CheckMatBytes(ReadWholeFile(other), 2 * kSamples);
    first.Rename(other);  // closed now: a file like any other
    first.Open();
    first.Frame(0);
    first.Close();
    CheckMatBytes(ReadWholeFile(other), kSamples);
    t.Close();
    t.Remove();
}

TEST(EngineMatFile, TheTargetsOwnFilesAndAnotherGroupsOpenFileAreRefusedUnchanged) {
    for (int mode : {1, 0}) {
        SCOPED_TRACE("file thread location " + std::to_string(mode));
        EXPECT_EQ(RunScenario([mode] { OwnFilesRefused(mode); }), "");
    }
}

// A MAT-file that another program removes (or whose directory it removes),
// or cuts (to 0 while frames still come, or short just before the close),
// while the group writes it: the close still says "Close file done", and the
// next line the host gets is a warning of what became of the file. A file
// left alone gets no warning.
void GoneAtClose(int fileThread) {
    Target t;
    t.Create(1, fileThread);
    CHECK(t.Connect() == 1, "host connected");
    struct Case {
        const char* what;
        const char* told;  // nullptr: nothing to tell
        std::function<void(const std::string& path)> act;
        bool framesAfter;
    } cases[] = {
        {"left alone", nullptr, [](const std::string&) {}, true},
        {"removed", "was removed while the target wrote it: nothing of it is left",
         [](const std::string& path) { CHECK(unlink(path.c_str()) == 0, "unlink"); }, true},
        {"its directory removed", "was removed while the target wrote it: nothing of it is left",
         [](const std::string& path) {
             const std::string dir = path.substr(0, path.rfind('/'));
             CHECK(system(("rm -rf '" + dir + "'").c_str()) == 0, "rm -r");
         },
         true},
        {"cut to 0, written on", "was cut by another program while the target wrote it (to 0 bytes, when it held",
         [](const std::string& path) { CHECK(truncate(path.c_str(), 0) == 0, "truncate"); }, true},
        {"cut short before the close", "was cut by another program while the target wrote it (to 100 bytes, when it held",
         [](const std::string& path) { CHECK(truncate(path.c_str(), 100) == 0, "truncate"); }, false},
    };
    FileGroup g;
    g.Register(t.dir + "/x.mat");
    int k = 0;
    for (const Case& c : cases) {
        const std::string path = t.dir + "/case" + std::to_string(k++) + "/group1.mat";
        g.Rename(path);
        g.Open();
        g.Frame(0);
        g.Frame(37);
        c.act(path);
        if (c.framesAfter) {
            g.Frame(99);
            g.Frame(50);
        }
        CHECK(g.CloseWith() == 0, "%s: the close failed", c.what);
        CHECK(t.Settle(5000), "settled");
        const std::vector<std::string> after = PrintsFrom(t, "Close file done (" + path + ")");
        CHECK(!after.empty(), "%s: no \"Close file done\"", c.what);
        if (c.told == nullptr) {
            CHECK(after.size() == 1, "%s: told \"%s\"", c.what, after.back().c_str());
            CheckMatBytes(ReadWholeFile(path), 4 * kSamples);
        } else {
            const std::string warning = "WARNING: ";
            CHECK(after.size() == 2 && after[1].find(warning) == 0 &&
                      after[1].find("The file (" + path + ") " + c.told) != std::string::npos,
                  "%s: told \"%s\"", c.what, after.size() > 1 ? after[1].c_str() : "nothing");
        }
    }
    t.Close();
    t.Remove();
}

TEST(EngineMatFile, AFileRemovedOrCutWhileWrittenIsToldOfAtItsClose) {
    for (int mode : {1, 0}) {
        SCOPED_TRACE("file thread location " + std::to_string(mode));
        EXPECT_EQ(RunScenario([mode] { GoneAtClose(mode); }), "");
    }
}

TEST(EngineMatFile, HeaderBytes) {
    uint8_t b[64];
    EXPECT_EQ(XeloMatFile_BuildHeader(b, sizeof b, 3, 7, "x"), 22);
    EXPECT_EQ(XeloMatFile_HeaderLength("abcdefghijabcdefghijabcdefghijabcdefghij"), 20 + 31 + 1);  // cut to 31
    EXPECT_EQ(XeloMatFile_BuildHeader(b, 21, 3, 7, "x"), -1);  // no room for the NUL
    EXPECT_EQ(XeloMatFile_BuildHeader(b, sizeof b, -1, 7, "x"), -1);
    EXPECT_EQ(XeloMatFile_Columns(3200, 4), 100);
}

}  // namespace
