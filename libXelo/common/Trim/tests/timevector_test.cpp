// The time-vector file read on the host's set-time-vector command: a valid
// file and its variants, the failures that leave the loaded vector as it
// was and those that clear it, a second load, a row that outgrows the line
// buffer; every path ends returning the model to pause and answering
// command 12 with its result and text, the file closed.
#include <dirent.h>

#include "XeloBytes.h"
#include "XeloGlobals.h"
#include "XeloLastSysCmd.h"
#include "XeloMorvex.h"
#include "XeloSysNotify.h"
#include "plat/mem.h"
#include "trim_fixture.h"

namespace {

// Only the difference between two calls means anything: each total also counts "." and ".." and
// the descriptor that opendir itself holds during the walk.
int OpenDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n;
}

// The tests replace, remove or cut lines by these indices, so a line added here shifts their
// tables. "0|2" marks the first and third of three inputs, giving the flags 1, 0, 1. "RUDDER"
// against the model's "Rudder" makes each load of this text also check that column names match
// whatever their case.
const std::vector<std::string> kValid = {
    "Version\t2",                          // 0
    "NbInputs\t3",                         // 1
    "NbTimes\t2",                          // 2
    "StopTime\t5.5",                       // 3
    "DiscreteInputs\t0|2",                 // 4
    "Time\tthrust\tRUDDER\tflap",          // 5
    "0\t1\t2\t3",                          // 6
    "1.5\t4\t5\t6",                        // 7
};

std::string Text(const std::vector<std::string>& lines) {
    std::string t;
    for (auto& l : lines) t += l + "\n";
    return t;
}

class TimeVector : public TrimFixture {
protected:
    // The model gets four inputs while kValid names three, so "gear" stays free for the
    // extra-column and wide-row tests, and the expected column map is 0, 1, 2.
    void SetUp() override {
        TrimFixture::SetUp();
        VE_NB_INPUTS = 4;
        // Table and names come from the C heap because XeloMorvexClose releases them; string
        // literals or a local array would not survive that.
        VeInputNames = static_cast<char**>(calloc(4, sizeof(char*)));
        const char* names[] = {"Thrust", "Rudder", "Flap", "Gear"};
        for (int i = 0; i < 4; i++) VeInputNames[i] = strdup(names[i]);
        morvexOnTarget = 1;
        // Load looks for this 3 again in the feedback, both in the command's bytes and in the
        // request's second value.
        nbSubSys = 3;
        memset(&morvexRun, 0, sizeof morvexRun);
    }
    void TearDown() override {
        // The order matters: the loaded vector goes first, then the names, and morvexOnTarget
        // drops to 0 last, because XeloMorvexClose leaves the names in place once it is 0.
        XeloMorvexRunReset();
        XeloMorvexClose();
        morvexOnTarget = 0;
        VE_NB_INPUTS = 0;
        TrimFixture::TearDown();
    }
    // Loads name and checks that the request ended as every path ends it:
    // paused, status command 2, command 12's feedback with result, the
    // subsystems and text, the file closed.
    int Load(const std::string& name, const std::string& text = "") {
        // The name is written before the call and stays there when a load fails early, so the
        // tables of one file can then stand under the name of another.
        snprintf(morvexRun.fileName, sizeof morvexRun.fileName, "%s", name.c_str());
        // Starting from running makes the paused state found afterwards the work of the call.
        XeloExecState.store(XELO_STATE_RUNNING);
        // The word goes from 0xF5 to 0xF2: the low four bits become 2 and the upper ones must
        // survive. A plain assignment of 2 would give 0x02 and fail.
        StatusLocal.word[0] = 0xF5;
        gSysFeedbackSent = 1;
        // Empties the queue of what earlier loads wrote, so that the feedback count of one below
        // concerns this call alone.
        Take();
        const int fds = OpenDescriptors();
        const int result = VeSetTimeVectorStruct();
        EXPECT_EQ(fds, OpenDescriptors());
        EXPECT_EQ(XELO_STATE_PAUSED, XeloExecState.load());
        EXPECT_EQ(0xF2u, StatusLocal.word[0]);
        // The last command is read as 16-bit numbers at byte offsets: 9 holds the command, 19 the
        // result, 23 the number of subsystems.
        EXPECT_EQ(12, XeloGetI16(gLastSysCmd.bytes, 9));
        EXPECT_EQ(result, XeloGetI16(gLastSysCmd.bytes, 19));
        EXPECT_EQ(3, XeloGetI16(gLastSysCmd.bytes, 23));
        EXPECT_EQ(1, gSysFeedbackSent);
        int feedbacks = 0;
        std::string error;
        // Take moves the read position on, so feedback and error text have to be picked out in
        // this single pass; a second call would return an empty list.
        for (auto& r : Take()) {
            if (r.code == 12 && r.value == 0.0) {
                feedbacks++;
                EXPECT_EQ(result, r.value1);
                EXPECT_EQ(3, r.value2);
                EXPECT_EQ(text, r.text.substr(0, r.text.find('\0')));
            } else if (r.code == CS_SYS_CMD_PRINT && r.text.rfind(XELO_PREFIX_ERROR, 0) == 0) {
                // The extra 1 skips the character between the prefix and the message. With several
                // errors the last one is kept; with none the string stays empty, which is what a
                // successful load expects.
                error = r.text.substr(strlen(XELO_PREFIX_ERROR) + 1);
                if (!error.empty() && error.back() == '\n') error.pop_back();
            }
        }
        EXPECT_EQ(1, feedbacks);
        EXPECT_EQ(text, error);
        return result;
    }
    // The name is a parameter of its own because after an early failure the values of a.tv are
    // expected under the name b.tv. The two counts are asserted first: a wrong one leaves this
    // function before the tables are read beyond their size. It does not stop the calling test.
    void ExpectValidLoaded(const char* fileName) {
        EXPECT_STREQ(fileName, morvexRun.fileName);
        ASSERT_EQ(2, morvexRun.NbTimes);
        ASSERT_EQ(3, morvexRun.NbInputs);
        EXPECT_EQ(5.5, morvexRun.StopTime);
        EXPECT_EQ(0.0, morvexRun.times[0]);
        EXPECT_EQ(1.5, morvexRun.times[1]);
        EXPECT_EQ((std::vector<double>{1, 2, 3}), std::vector<double>(morvexRun.rows[0], morvexRun.rows[0] + 3));
        EXPECT_EQ((std::vector<double>{4, 5, 6}), std::vector<double>(morvexRun.rows[1], morvexRun.rows[1] + 3));
        EXPECT_EQ((std::vector<int32_t>{0, 1, 2}), std::vector<int32_t>(morvexRun.columnMap, morvexRun.columnMap + 3));
        EXPECT_EQ((std::vector<uint8_t>{1, 0, 1}), std::vector<uint8_t>(morvexRun.discrete, morvexRun.discrete + 3));
    }
    // Compares the bytes of the whole request, so a leftover file name, count or pointer each
    // makes it false.
    static bool Cleared() {
        static const MorvexRunRequest zero{};
        return memcmp(&morvexRun, &zero, sizeof zero) == 0;
    }
};

TEST_F(TimeVector, ValidFileAndItsVariants) {
    WriteFile("a.tv", Text(kValid));
    EXPECT_EQ(0, Load("a.tv"));
    ExpectValidLoaded("a.tv");

    struct Variant {
        const char* what;
        int line;
        const char* text;  // null: the line is removed
        std::vector<uint8_t> discrete;
    };
    // The loads follow one another without a reset, so each also replaces the vector before it.
    // With NbInputs 3 just the first three column names are looked up: "more" is no model input
    // and still passes. In the same way values after the third of a row are ignored.
    const std::vector<Variant> variants = {
        {"keywords in capitals and small letters", 1, "NBINPUTS 3", {1, 0, 1}},
        {"small letters", 3, "stoptime\t5.5", {1, 0, 1}},
        {"no discrete line", 4, nullptr, {0, 0, 0}},
        {"a single index", 4, "discreteinputs\t1", {0, 1, 0}},
        {"a word marking none", 4, "DiscreteInputs\tnone", {0, 0, 0}},
        {"extra header names", 5, "Time\tthrust\trudder\tflap\tgear\tmore", {1, 0, 1}},
        {"anything after the last value", 7, "1.5\t4\t5\t6\t7\tjunk", {1, 0, 1}},
    };
    for (auto& v : variants) {
        SCOPED_TRACE(v.what);
        std::vector<std::string> lines = kValid;
        // A null text takes out this one line and the rest moves up, so the header directly
        // follows StopTime. In the failure table below, null cuts the file there instead.
        if (v.text)
            lines[size_t(v.line)] = v.text;
        else
            lines.erase(lines.begin() + v.line);
        WriteFile("v.tv", Text(lines));
        EXPECT_EQ(0, Load("v.tv"));
        ASSERT_EQ(3, morvexRun.NbInputs);
        EXPECT_EQ(v.discrete, std::vector<uint8_t>(morvexRun.discrete, morvexRun.discrete + 3));
        // The last value of the last row: it is 6 only if both rows were read to their end and in
        // step with the columns.
        EXPECT_EQ(6.0, morvexRun.rows[1][2]);
    }
}

TEST_F(TimeVector, FailuresLeaveTheVectorOrClearItWithTheirMessage) {
    struct Failure {
        const char* what;
        int line;
        const char* text;  // null: the file ends before the line
        int result;
        const char* message;  // %s: the file's name
        bool clears;
    };
    // One character over the limit of 255. It is built at run time, so its table entry has a null
    // text and the loop has to recognise it by its description before it looks at the text.
    const std::string longWord(256, '7');
    const std::vector<Failure> failures = {
        {"no such file", -1, nullptr, 13, "Could not open time vector file \"%s\". ", false},
        {"empty file", 0, nullptr, 13, "Invalid time vector file \"%s\". ", false},
        {"version keyword", 0, "Versions 2", 13, "Invalid time vector file. Expected \"Version\", found \"Versions\". ",
         false},
        {"version 3", 0, "Version 3", 13, "Input file version (3) not supported. Current file version is 2. ", false},
        {"inputs keyword", 1, "Inputs 3", 13, "Invalid time vector file. Expected \"NbInputs\", found \"Inputs\". ",
         false},
        {"no inputs", 1, "NbInputs 0", 13, "Invalid time vector file \"%s\". ", false},
        {"no times", 2, "NbTimes 0", 13, "Invalid time vector file \"%s\". ", false},
        {"negative times", 2, "NbTimes -2", 13, "Invalid time vector file \"%s\". ", false},
        {"count beyond 32 bits", 2, "NbTimes 4294967298", 13, "Invalid time vector file \"%s\". ", false},
        {"times keyword", 2, "NbTime 2", 13, "Invalid time vector file.\n\nExpected \"NbTimes\", found \"NbTime\"",
         false},
        {"stop keyword", 3, "Stop 5", 13, "Invalid time vector file. Expected \"StopTime\", found \"Stop\". ", false},
        {"no header", 5, nullptr, 13, "Invalid time vector file \"%s\". ", false},
        {"index equal to the inputs", 4, "DiscreteInputs 0|3", 13,
         "Invalid time vector file. The discrete input index 3 exceeds the number of inputs 3", false},
        {"negative index in a list", 4, "DiscreteInputs 1|-1", 13,
         "Invalid time vector file. The discrete input index -1 exceeds the number of inputs 3", false},
        {"header keyword", 5, "Times thrust rudder flap", 13,
         "Invalid time vector file. Expected \"Time\", found \"Times\". ", false},
        {"unknown column", 5, "Time thrust rudders flap", 13,
         "Invalid time vector file. Input \"rudders\" not found in input list. ", false},
        {"word beyond 255 characters", 5, nullptr, 13, "Invalid time vector file \"%s\". ", false},  // set below
        {"first time 0.5", 6, "0.5\t1\t2\t3", 13, "Invalid time vector file. First time should be 0. Found \"0.5\". ",
         true},
        {"a row missing", 7, nullptr, 13, "Invalid time vector file \"%s\". ", true},
        {"a short row", 7, "1.5\t4\t5", 13, "Invalid time vector file. Line 1 of inputs does not contain 3 inputs.",
         true},
    };
    for (auto& f : failures) {
        SCOPED_TRACE(f.what);
        // Loaded afresh in each round, because a clearing failure leaves no vector for the next
        // case to keep.
        WriteFile("a.tv", Text(kValid));
        ASSERT_EQ(0, Load("a.tv"));
        std::vector<std::string> lines = kValid;
        if (std::string(f.what) == "word beyond 255 characters")
            lines[5] = "Time\tthrust\t" + longWord + "\tflap";
        else if (f.text)
            lines[size_t(f.line)] = f.text;
        else if (f.line >= 0)
            lines.resize(size_t(f.line));
        // With line -1 nothing is written, and no round removes b.tv. The missing-file case
        // therefore has to stay first in the table, before another case creates the file.
        if (f.line >= 0) WriteFile("b.tv", Text(lines));
        char message[1024];
        // The message serves as the format: those without %s ignore the name, and a literal
        // percent sign in one would have to be doubled.
        snprintf(message, sizeof message, f.message, "b.tv");
        EXPECT_EQ(f.result, Load("b.tv", message));
        if (f.clears)
            EXPECT_TRUE(Cleared());
        else
            ExpectValidLoaded("b.tv");  // the tables of a.tv under the name the handler wrote
    }
}

TEST_F(TimeVector, AllocationFailuresBeforeAndDuringTheTables) {
    WriteFile("a.tv", Text(kValid));
    ASSERT_EQ(0, Load("a.tv"));
    // The count starts again at each call, so 1 is the first allocation of the next load. At that
    // point the old vector has not been touched.
    PlatHeapFailAt(1);  // the line buffer
    EXPECT_EQ(12, Load("a.tv", "Memory allocation error. "));
    ExpectValidLoaded("a.tv");
    PlatHeapFailAt(8);  // buffer, flags, map, then the new tables (4) and the first row
    EXPECT_EQ(12, Load("a.tv", "Memory allocation error. "));
    EXPECT_TRUE(Cleared());
    // The vector is already empty here, so the check shows that the first row and the tables taken
    // by this very attempt are given back.
    PlatHeapFailAt(9);  // the second row
    EXPECT_EQ(12, Load("a.tv", "Memory allocation error. "));
    EXPECT_TRUE(Cleared());
}

// A header whose counts the file cannot hold is refused before any table is
// taken (the second allocation, the discrete flags, is armed to fail: a
// reader that went on to size its tables by such counts answers 12 here,
// where it would otherwise reach for gigabytes).
TEST_F(TimeVector, CountsTheFileCannotHoldAreRefusedBeforeTheTables) {
    const struct {
        const char* what;
        int line;
        const char* text;
    } cases[] = {
        {"two billion rows", 2, "NbTimes 2000000000"},
        {"a billion inputs", 1, "NbInputs 1000000000"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("a.tv", Text(kValid));
        ASSERT_EQ(0, Load("a.tv"));
        std::vector<std::string> lines = kValid;
        lines[size_t(c.line)] = c.text;
        lines.resize(6);  // the header, without the rows
        WriteFile("b.tv", Text(lines) + "0 1 2 3\n1 4 5 6\n");
        PlatHeapFailAt(2);
        EXPECT_EQ(13, Load("b.tv", "Invalid time vector file \"b.tv\". "));
        // A refusal in time never reaches the second allocation, so the failure is still armed;
        // without this the next round's load of a.tv would meet it.
        PlatHeapFailAt(0);
        ExpectValidLoaded("b.tv");
    }
}

TEST_F(TimeVector, SecondLoadReplacesTheFirstAndLongRowsGrowTheBuffer) {
    WriteFile("a.tv", Text(kValid));
    ASSERT_EQ(0, Load("a.tv"));
    // 4000 columns of 10 characters: a row of 40000 characters, a header of 28000
    const int n = 4000;
    std::string header = "Time", row0 = "0", row1 = "1";
    // Each column adds a tab and nine digits to row 0, so it reaches 1 + 4000 × 10 = 40001
    // characters and loses one below. The same input name may stand in all the columns; each then
    // maps to index 3.
    for (int c = 0; c < n; c++) {
        header += "\tgear";
        char v[16];
        snprintf(v, sizeof v, "\t%09d", c);
        row0 += v;
        row1 += "\t1";
    }
    row0.resize(row0.size() - 1);
    ASSERT_EQ(40000u, row0.size());
    // The file has no DiscreteInputs line, so the flag of column 0, which a.tv had set to 1, must
    // come back as 0.
    WriteFile("big.tv", Text({"VERSION 2", "NbInputs 4000", "NbTimes 3", "StopTime 9", header, row0, row1, row1}));
    EXPECT_EQ(0, Load("big.tv"));
    ASSERT_EQ(3, morvexRun.NbTimes);
    ASSERT_EQ(n, morvexRun.NbInputs);
    EXPECT_EQ(3, morvexRun.columnMap[n - 1]);
    EXPECT_EQ(0.0, morvexRun.rows[0][0]);
    EXPECT_EQ(3998.0, morvexRun.rows[0][n - 2]);
    // The last column was written as 000003999 and lost its final 9, leaving 00000399.
    EXPECT_EQ(399.0, morvexRun.rows[0][n - 1]);  // its last digit cut to make 40000 characters
    EXPECT_EQ(1.0, morvexRun.rows[2][n - 1]);
    EXPECT_EQ(0, morvexRun.discrete[0]);
}

TEST_F(TimeVector, ResetTwiceAndCloseWithoutTheLoadAreHarmless) {
    WriteFile("a.tv", Text(kValid));
    ASSERT_EQ(0, Load("a.tv"));
    XeloMorvexRunReset();
    EXPECT_TRUE(Cleared());
    XeloMorvexRunReset();
    EXPECT_TRUE(Cleared());
    // With the flag at 0 the close must leave the names alone; the same call with the flag at 1
    // then releases them and sets the pointer to null.
    morvexOnTarget = 0;
    XeloMorvexClose();  // releases nothing without the analysis load
    EXPECT_NE(nullptr, VeInputNames);
    morvexOnTarget = 1;
    XeloMorvexClose();
    EXPECT_EQ(nullptr, VeInputNames);
    XeloMorvexClose();  // every table already released
}

}  // namespace
