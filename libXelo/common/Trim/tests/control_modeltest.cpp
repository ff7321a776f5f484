// The trim control module on the trim test model: the analysis load over
// one-line mutations of valid .io and .states files (13, 22), an
// allocation made to fail (12), a console receive or send block of another
// width (6 with the block's message and error status), a model without its
// vectors (22), the output directory; and the trim request's results
// without a snapshot: a short trim name or an over-long snapshot name (2), a
// snapshot the service cannot take (5), the notification of each with the
// error that ended the request (the trim file's, the allocation's).
#include <cmath>

#include "Signals.h"
#include "XeloAcquisition.h"
#include "XeloNodeMap.h"
#include "XeloTrimControl.h"
#include "plat/mem.h"
#include "trim_model_fixture.h"

namespace {

// Drives XeloTrimControl_MorvexInit and XeloTrimControl_CallTrim through real files in a scratch
// directory and checks result codes, printed errors and notifications. Control prepares the
// model's globals, and its Load writes both files, closes the previous analysis, drains the
// records and runs the load. Request builds on a successful Load, then runs trims and splits the
// recorded output into printed errors and the closing notification. The module's state is global,
// so each test must undo what it changes, either itself or through TearDown.
const std::vector<std::string> kIo = {"[Size]", "Inputs=3",   "Outputs=3", "",       "[Inputs]", "0=u0",
                                      "1=u1",   "2=u2",       "",          "[Outputs]", "0=y0",   "1=y1",
                                      "2=y2"};
// The mutation cases address both lists by index: kIo[6] is "1=u1", kIo[12] the last output,
// kStates[5] the only state. Inserting a line here shifts those cases.
const std::vector<std::string> kStates = {"[Size]", "NumContStates=1", "NumDiscStates=0", "", "[ContStates]", "0=x0"};

std::string Join(const std::vector<std::string>& lines) {
    // The last line gets its newline too, and an empty list gives an empty file.
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
}

// Fixture for the analysis load. It extends the model fixture with the two file names, a known
// state of the module's globals and the Load helper.
class Control : public TrimModelFixture {
protected:
    std::string base, ioName, stName;
    void SetUp() override {
        TrimModelFixture::SetUp();
        FreeTables();  // MorvexInit builds them
        morvexOnTarget = 1;
        // The load needs both vectors in place before it starts;
        // AllocationFailuresAndMissingVectors shows that a null one gives 22.
        VeVectPtrInp = XeloTrimTest_u;
        VeVectPtrOutp = outPtrs;
        char copy[XELO_NODEMAP_BUFFER] = "XeloTrimTest_1_sm_Master", b[XELO_NODEMAP_BUFFER] = "";
        // Takes the base name from the name lookup instead of spelling it out, so the files
        // written are the ones the load will look for.
        FindOriginalModelName(copy, b);
        base = b;
        ioName = base + ".io";
        stName = base + ".states";
        XeloErrorStatus = 0;
        // A value inherited from the shell would otherwise send the loads to another directory.
        unsetenv("MORVEX_OUT_PATH");
    }
    void TearDown() override {
        // Disarmed before anything else, because a test that stopped early may have left a failure
        // pending that would hit the clean-up.
        PlatHeapFailAt(0);
        XeloErrorStatus = 0;
        XeloRecvSimulinkData = XeloRecvSimulinkDataRec{};
        unsetenv("MORVEX_OUT_PATH");
        TrimModelFixture::TearDown();
    }
    // Writes the two files and performs a fresh load, returning its result. It can be called
    // repeatedly within one test.
    int Load(const std::vector<std::string>& io, const std::vector<std::string>& st) {
        WriteFile(ioName, Join(io));
        WriteFile(stName, Join(st));
        // Ends the analysis of an earlier Load. The flag is then set again, so the load starts
        // with it at 1 whatever the close left there.
        XeloMorvexClose();
        morvexOnTarget = 1;
        // Zeroed so that counts seen afterwards come from this load and not from the previous one.
        VE_NB_INPUTS = VE_NB_OUTPUTS = VE_NB_STATES = 0;
        // Throws away the records gathered so far; OneError then reports on this load alone.
        Take();
        return XeloTrimControl_MorvexInit(S);
    }
    // The error printed, with the file names in place of %s.
    std::string Expand(std::string text, const std::string& file) {
        // Replaces the first "%s" only, which suffices as each expected text names its file once.
        // A text without it, such as the empty one for success, comes back unchanged.
        const size_t at = text.find("%s");
        if (at != std::string::npos) text.replace(at, 2, file);
        return text;
    }
};

TEST_F(Control, AValidLoadPointsTheTablesAtTheModel) {
    ASSERT_EQ(0, Load(kIo, kStates));
    EXPECT_EQ("", OneError());
    ASSERT_EQ(3, VE_NB_INPUTS);
    EXPECT_STREQ("u2", VeInputNames[2]);
    EXPECT_STREQ("y0", VeOutputNames[0]);
    ASSERT_EQ(1, VE_NB_STATES);
    EXPECT_STREQ("x0", VeStateNames[0]);
    // Compares addresses, not values: the table has to point at the model's own state for the trim
    // to act on it.
    EXPECT_EQ(&XeloTrimTest_x[0], VeVectPtrStates[0]);
    ASSERT_NE(nullptr, timingDataMorvex.period);
    EXPECT_EQ(0.1, timingDataMorvex.period[0]);
}

// Each case changes one line of one file, or ends the file there, and loads the result. Unreadable
// or malformed content gives 13; a well-formed state count that disagrees with the model gives 22.
// So "NumContStates=-1" is a format error, while "NumContStates=2" against one logged state is a
// mismatch.
TEST_F(Control, OneLineMutationsOfTheFilesGiveTheirErrors) {
    struct Case {
        bool stateFile;
        size_t line;
        const char* text;  // null: the file ends before that line
        int result;
        std::string error;
    };
    // Headings have to match exactly: a different case, a trailing blank or a carriage return is
    // refused. An index must be written plainly too, so "01=u1" fails although its number is
    // right.
    const Case cases[] = {
        {false, 0, "[size]", 13, "Bad format for io file \"%s\", \"[Size]\" section name does not appear or is incorrect. "},
        {false, 0, nullptr, 13, "Cannot read \"[Size]\" keyword in io file \"%s\". "},
        {false, 1, "Input=3", 13, "Bad format for io file \"%s\". A line should contain \"Inputs=...\""},
        {false, 1, "Inputs=-1", 13, "Bad format for io file \"%s\". A line should contain \"Inputs=...\""},
        {false, 2, "Outputs=-2", 13, "Bad format for io file \"%s\". A line should contain \"Outputs=...\""},
        {false, 3, nullptr, 13, "Cannot read empty line in io file \"%s\". "},
        {false, 4, "[inputs]", 13, "IO file \"%s\" does not contain \"[Inputs]\" section line. "},
        {false, 6, "01=u1", 13, "Info in line 1 in \"[Inputs]\" section for io file \"%s\" has bad format. "},
        {false, 6, "1=u1=extra", 13, "Info in line 1 in \"[Inputs]\" section for io file \"%s\" has bad format. "},
        {false, 6, "1=", 13, "Info in line 1 in \"[Inputs]\" section for io file \"%s\" has bad format. "},
        {false, 9, "[Output]", 13, "IO file \"%s\" does not contain \"[Outputs]\" section line. "},
        {false, 12, nullptr, 13, "Cannot read info in \"[Outputs]\" section in io file \"%s\". "},
        {false, 12, "3=y2", 13, "Info in line 2 in \"[Outputs]\" section for io file \"%s\" has bad format. "},
        {true, 0, "[Size] ", 13,
         "Bad format for state file \"%s\", \"[Size]\" section name does not appear or is incorrect. "},
        {true, 1, "NumContStates=2", 22,
         "Number of continuous states 2, read in state file \"%s\", is different from the one logged in the SimStruct "
         "(1). "},
        {true, 1, "NumContStates=-1", 13,
         "Bad format for state file \"%s\". A line should contain \"NumContStates=...\""},
        {true, 2, "NumDiscState=0", 13,
         "Bad format for state file \"%s\". A line should contain \"NumDiscStates=...\""},
        {true, 4, "[ContStates]\r", 13, "State file \"%s\" does not contain \"[ContStates]\" section line. "},
        {true, 5, nullptr, 13, "Cannot read info in \"[ContStates]\" section in state file \"%s\". "},
        {true, 5, "0==x0", 0, ""},  // a run of separators counts as one
    };
    for (const Case& c : cases) {
        // Fresh copies for each case, so mutations do not add up and the other file stays valid.
        std::vector<std::string> io = kIo, st = kStates;
        std::vector<std::string>& f = c.stateFile ? st : io;
        SCOPED_TRACE((c.stateFile ? "states line " : "io line ") + std::to_string(c.line) + ": " +
                     (c.text ? c.text : "<end>"));
        if (c.text)
            f[c.line] = c.text;
        else
            f.resize(c.line);
        EXPECT_EQ(c.result, Load(io, st));
        // For a load that succeeds the expected text is empty, which also checks that nothing was
        // reported.
        EXPECT_EQ(Expand(c.error, c.stateFile ? stName : ioName), OneError());
    }
    // no state: 22
    UseVariant("cubic");
    FreeTables();
    // The model's count goes to 0 along with the file's. Otherwise the load would stop on the
    // mismatch, which also gives 22, and only the message would tell the two apart.
    S->sizes.numContStates = 0;
    VeVectPtrInp = XeloTrimTest_u;
    VeVectPtrOutp = outPtrs;
    std::vector<std::string> none = kStates;
    none[1] = "NumContStates=0";
    // Drops the state line and keeps everything up to the "[ContStates]" heading, which matches a
    // count of 0.
    none.resize(5);
    EXPECT_EQ(22, Load(kIo, none));
    EXPECT_EQ("Model has no continuous states... cannot be computed by Morvex", OneError());
    S->sizes.numContStates = 1;
    // missing files
    remove(ioName.c_str());
    Take();
    // Calls the load directly because the Load helper would write the removed io file again.
    EXPECT_EQ(13, XeloTrimControl_MorvexInit(S));
    EXPECT_EQ("MorvexInit: Cannot open io file " + ioName + "... exiting MORVEX Initialization routine", OneError());
}

TEST_F(Control, AllocationFailuresAndMissingVectors) {
    // the first allocation of the load is the input freeze table
    PlatHeapFailAt(1);
    // The failure was armed before Load, so this relies on the close and the drain inside it
    // taking nothing from that heap. An allocation added there would use up the count.
    EXPECT_EQ(12, Load(kIo, kStates));
    EXPECT_EQ("Not enough memory for MORVEX input freeze.... exiting MorvexInit", OneError());
    PlatHeapFailAt(0);

    // The three vectors are removed one at a time and each is put back before the next, so every
    // 22 has a single cause.
    VeVectPtrOutp = nullptr;  // no console send block
    EXPECT_EQ(22, Load(kIo, kStates));
    EXPECT_NE(std::string::npos, OneError().find("no console send block"));
    VeVectPtrOutp = outPtrs;
    VeVectPtrInp = nullptr;
    EXPECT_EQ(22, Load(kIo, kStates));
    VeVectPtrInp = XeloTrimTest_u;
    S->dX = nullptr;
    EXPECT_EQ(22, Load(kIo, kStates));
    S->dX = XeloTrimTest_dX;
}

TEST_F(Control, AConsoleBlockOfAnotherWidthStopsTheLoadWithItsMessage) {
    XeloRecvSimulinkData.active = 1;
    // Two signals against the three inputs of the io file; the block is compared only once the
    // file's count is known, as the message quotes both.
    XeloRecvSimulinkData.count = 2;
    EXPECT_EQ(6, Load(kIo, kStates));
    bool printed = false;
    // Searches all prints for the text, since other output may surround it.
    for (auto& p : Prints())
        printed = printed || p.find("RECV_Param icon: Error (6) Input number 3 found by MorvexInit different from "
                                    "RECV_PARAM configuration (2 inputs).") != std::string::npos;
    EXPECT_TRUE(printed);
    EXPECT_EQ(6, XeloErrorStatus.load());
    EXPECT_STREQ("RECV_Param", XeloSourceError);

    // the console send block whose signals the trim reads, of another width
    XeloRecvSimulinkData.count = 3;
    // Cleared so that the 6 found below can come only from the second load.
    XeloErrorStatus = 0;
    AcqGroupState saved = XeloAcqData.group[0];
    // The group is given the same signal table as VeVectPtrOutp, which makes it the block whose
    // outputs the trim reads. Its fixed count of 2 then conflicts with the three outputs.
    XeloAcqData.group[0].signals = outPtrs;
    XeloAcqData.group[0].fixedCount = 2;
    EXPECT_EQ(6, Load(kIo, kStates));
    // Put back by the test itself, as TearDown of Control resets only the receive record.
    XeloAcqData.group[0] = saved;
    printed = false;
    for (auto& p : Prints())
        printed = printed || p.find("SEND icon: Error (6) Output number 3 found by MorvexInit different from SEND "
                                    "configuration (2).") != std::string::npos;
    EXPECT_TRUE(printed);
    EXPECT_EQ(6, XeloErrorStatus.load());
    EXPECT_STREQ("VE_SEND", XeloSourceError);
}

TEST_F(Control, TheOutputDirectoryIsEnteredOrRefused) {
    const std::string out = dir + "/out";
    std::filesystem::create_directory(out);
    setenv("MORVEX_OUT_PATH", out.c_str(), 1);
    EXPECT_EQ(0, Load(kIo, kStates));
    EXPECT_EQ(out, std::filesystem::current_path().string());
    EXPECT_STREQ(out.c_str(), morvexOutPath);
    // The successful load moved the whole process into the output directory. Going back gives the
    // refused loads a known start, which the last check of this test compares against.
    std::filesystem::current_path(dir);

    setenv("MORVEX_OUT_PATH", (dir + "/missing").c_str(), 1);
    EXPECT_EQ(13, Load(kIo, kStates));
    EXPECT_EQ("MorvexInit: Cannot switch to directory path " + dir + "/missing... exiting MORVEX Initialization routine",
              OneError());
    // longer than its field: refused, never cut to a directory it did not name
    std::string longPath = out;
    // Adds five components of 220 letters, 1105 characters with the slashes. Each component stays
    // below the usual 255 limit, so the directories can really be created.
    for (int i = 0; i < 5; i++) longPath += "/" + std::string(220, char('a' + i));
    std::filesystem::create_directories(longPath);  // it exists: only its length refuses it
    setenv("MORVEX_OUT_PATH", longPath.c_str(), 1);
    EXPECT_EQ(13, Load(kIo, kStates));
    // A refused path must leave the working directory alone, so that no output lands in a
    // shortened name.
    EXPECT_EQ(dir, std::filesystem::current_path().string());
}

// Fixture for trim requests: reads the records a request leaves behind and separates the
// notification from the printed errors.
class Request : public Control {
protected:
    // The trim request's notification: its value and text.
    std::pair<int, std::string> Notified() {
        for (auto& r : Take())
            if (r.code != CS_SYS_CMD_PRINT) return {r.value1, r.text};
        return {-99, ""};
    }
    // The notification's value and text, and every error printed before it
    // (without prefix and newline).
    struct Ending {
        // Stays at -99 when no notification arrives, a value no case expects.
        int value = -99;
        std::string text;
        std::vector<std::string> errors;
    };
    // Walks the records in order and stops at the first one that is not a print, taking it as the
    // notification. An error printed after it is therefore not collected, and the comparison fails
    // if the order is wrong.
    Ending Ended() {
        Ending e;
        for (auto& r : Take()) {
            if (r.code != CS_SYS_CMD_PRINT) {
                e.value = r.value1;
                e.text = r.text;
                break;
            }
            // A search limited to position 0 is a test for the prefix; prints of other kinds are
            // passed over.
            if (r.text.rfind(XELO_PREFIX_ERROR, 0) == 0) {
                // The extra character skips the separator between prefix and message.
                std::string t = r.text.substr(strlen(XELO_PREFIX_ERROR) + 1);
                if (!t.empty() && t.back() == '\n') t.pop_back();
                e.errors.push_back(t);
            }
        }
        return e;
    }
};

TEST_F(Request, NamesThatCannotMakeASnapshotGive2AndNone) {
    ASSERT_EQ(0, Load(kIo, kStates));
    MODEL_NAME = strdup("XeloTrimTest_1_sm_Master");
    XeloMaster = 1;
    // The long trim name runs through this directory, which has to exist before the file can be
    // written.
    std::filesystem::create_directory(std::string(200, 'd'));
    // Only u0 is marked false among the inputs, and it is the one the trim moves, from 1 to 8.
    const std::string trim =
        "[General]\nVersion=3\nModal=0\nFlight_Trimming|2|5|7\nTrimInputPerturbation=0.001\nTrimMaxIteration=50\n"
        "TrimRelaxationFactor=1\nTrimStatePerturbation=0.001\nTrimTolerance=1e-6\n\n[Size]\nInputs=3\nOutputs=3\n"
        "States=1\nParameters=0\nOthers\n\n[Inputs]\n0|u0|false|1|0.001\n1|u1|true|0|0.001\n2|u2|true|0|0.001\n\n"
        "[Outputs]\n0|y0|true|2\n1|y1|false|0\n2|y2|false|0\n\n[States]\n0|x0|false|1|true|0.001\n";
    const std::string longName = std::string(200, 'd') + "/" + std::string(100, 'n') + ".trim";
    // Builds the name the module is expected to form. The trim name has 200+1+105 = 306
    // characters; less five, plus a slash and the 17 of the suffix, that makes 319 before the
    // model path is counted, already beyond 303.
    const std::string longSnapshot =
        std::string(originalModelPath) + "/" + longName.substr(0, longName.size() - 5) + "_sm_Master_0.snap";
    struct Case {
        std::string name;
        int result;
        std::string message;  // the error printed and notified ("" for none)
    } cases[] = {
        // under five characters
        {"a.tr", 2,
         "Cannot build the trim snapshot's name from trim file \"a.tr\": the name has fewer than the 5 characters "
         "its extension takes. No snapshot written"},
        // the snapshot's name beyond its field
        {longName, 2,
         "Trim snapshot name \"" + longSnapshot + "\" too long (" + std::to_string(longSnapshot.size()) +
             " characters, at most 303). No snapshot written"},
        // the snapshot service is not set up here
        {"cubic.trim", 5, ""},
    };
    for (const Case& c : cases) {
        // Traces the length instead of the name, which would be over 300 characters in one case.
        SCOPED_TRACE(c.name.size());
        WriteFile(c.name, trim);
        snprintf(morvexTrim.fileName, sizeof morvexTrim.fileName, "%s", c.name.c_str());
        // The previous case left 8 here, so without the reset the convergence check below would
        // pass even if no trim had run.
        XeloTrimTest_u[0] = 1.0;
        Take();
        EXPECT_EQ(c.result, XeloTrimControl_CallTrim());
        EXPECT_NEAR(8.0, XeloTrimTest_u[0], 1e-9);  // the trim itself converged
        const Ending e = Ended();
        EXPECT_EQ(c.result, e.value);
        // The case with result 5 has no text of its own to compare; only its value is checked.
        if (!c.message.empty()) {
            // Printed and notified text are both cut to 511 characters, so the expected message is
            // cut alike before comparing.
            EXPECT_EQ(c.message.substr(0, 511), e.text);
            EXPECT_EQ(std::vector<std::string>{c.message.substr(0, 511)}, e.errors);
        }
        // A request that ends on an error must also clear the trimming flag and leave the
        // execution state at 1, or the next case would start from a request still in progress.
        EXPECT_EQ(0, morvexTrim.trimming);
        EXPECT_EQ(1, XeloExecState.load());
    }
    free(MODEL_NAME);
    MODEL_NAME = nullptr;
}

// A trim that ends on an error of the trim file (missing, malformed) or on
// the allocation of its working vectors: the notification carries the
// result and the text of that error, the one printed.
TEST_F(Request, TheNotificationCarriesTheErrorThatEndedTheTrim) {
    ASSERT_EQ(0, Load(kIo, kStates));
    const std::string trim =
        "[General]\nVersion=3\nModal=0\nFlight_Trimming|2|5|7\nTrimInputPerturbation=0.001\nTrimMaxIteration=50\n"
        "TrimRelaxationFactor=1\nTrimStatePerturbation=0.001\nTrimTolerance=1e-6\n\n[Size]\nInputs=3\nOutputs=3\n"
        "States=1\nParameters=0\nOthers\n\n[Inputs]\n0|u0|false|1|0.001\n1|u1|true|0|0.001\n2|u2|true|0|0.001\n\n"
        "[Outputs]\n0|y0|true|2\n1|y1|false|0\n2|y2|false|0\n\n[States]\n0|x0|false|1|true|0.001\n";
    WriteFile("cubic.trim", trim);
    // Stops at the version line, so the sections that would normally follow are not needed.
    WriteFile("bad.trim", "[General]\nVersion=2\n");
    const std::string noMemory =
        "CallTrim: Cannot allocate temporary memory for Trim internal data structures... exiting Trim routine";
    // Failure 1 hits the trim file's own allocation, with a message naming that file. Failures 2
    // to 4 hit the working vectors, which share one message. A new allocation in this path shifts
    // these numbers.
    struct Case {
        const char* name;
        int failAt;  // the allocation made to fail (0: none); the trim file's own is the first
        int result;
        std::string message;
    } cases[] = {
        {"missing.trim", 0, 13, "CallTrim: Cannot open trim data file... exiting Trim routine"},
        {"bad.trim", 0, 13, "Trim file \"bad.trim\" version (2) not supported. Current file version is 3. "},
        {"cubic.trim", 1, 12, "Cannot allocate memory for 8 bytes for trim file \"cubic.trim\". "},
        {"cubic.trim", 2, 12, noMemory},
        {"cubic.trim", 3, 12, noMemory},
        {"cubic.trim", 4, 12, noMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.failAt));
        snprintf(morvexTrim.fileName, sizeof morvexTrim.fileName, "%s", c.name);
        Take();
        // Armed directly before the request and disarmed directly after it, so the count covers
        // only the request's own allocations.
        PlatHeapFailAt(c.failAt);
        EXPECT_EQ(c.result, XeloTrimControl_CallTrim());
        PlatHeapFailAt(0);
        const Ending e = Ended();
        EXPECT_EQ(c.result, e.value);
        EXPECT_EQ(c.message, e.text);
        // Comparing the whole list also proves that exactly one error was printed, and that it
        // came before the notification.
        EXPECT_EQ(std::vector<std::string>{c.message}, e.errors);
        EXPECT_EQ(1, XeloExecState.load());
    }
}

}  // namespace
