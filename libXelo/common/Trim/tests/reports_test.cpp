// The trim reports written with the platform's clock fixed at 14:05:09 on
// 3 March 2006, compared byte for byte with golden files written by hand
// (golden/README says how they are written); the names, the stem and the
// result lines' widths.
#include <sys/stat.h>

#include "XeloMorvex.h"
#include "XeloTrimReport.h"
#include "plat/clock.h"
#include "trim_fixture.h"

namespace {

// Nanoseconds since 1970; the product, about 1.14e18, needs the 64-bit ull factors.
uint64_t FixedRealtime() { return 1141394709ull * 1000000000ull; }  // 2006-03-03 14:05:09 UTC
uint64_t Monotonic() { return 1; }
void NoSleep(uint64_t) {}
const PlatClockOps kClock = {Monotonic, FixedRealtime, NoSleep};

// A golden file with its notation expanded.
std::string Golden(const std::string& name) {
    // The notation: backslash and t stand for a tab, {12} for 12 spaces, {54*} for 54 asterisks,
    // and {EOF} ends the text. Other characters are copied as they are.
    std::string text = TrimFixture::ReadFile(std::string(TRIM_GOLDEN_DIR) + "/" + name), out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 't') {
            out += '\t';
            i++;
        } else if (text.compare(i, 5, "{EOF}") == 0) {
            break;  // the file ends without its newline
        } else if (text[i] == '{') {
            size_t end = text.find('}', i);
            const int n = atoi(text.c_str() + i + 1);
            // The character before the closing brace is the one to repeat, unless it is a digit,
            // which belongs to the count: {38} is 38 spaces, not three eights.
            const char c = text[end - 1] >= '0' && text[end - 1] <= '9' ? ' ' : text[end - 1];
            out.append(size_t(n), c);
            i = end;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Sets up the analysis globals by hand for two inputs, one output and one state, so that the
// report writers run without a model, under the fixed clock.
class Reports : public TrimFixture {
protected:
    double inputs[2] = {1.5, -2.25}, state = 0.1, signal = 1000;
    // Inputs are handed over as a plain array of values, but outputs and states as arrays of
    // pointers; the address of signalRef serves as such an array with one element.
    double* signalRef = &signal;
    double* stateRef = &state;

    void SetUp() override {
        TrimFixture::SetUp();
        // Report names and headers carry the time of day, so the zone is pinned as well; otherwise
        // 14:05:09 could shift with the machine's setting.
        setenv("TZ", "UTC", 1);
        tzset();
        PlatSetClock(&kClock);
        morvexOnTarget = 1;
        VE_NB_INPUTS = 2, VE_NB_OUTPUTS = 1, VE_NB_STATES = 1;
        VeInputNames = static_cast<char**>(calloc(2, sizeof(char*)));
        VeInputNames[0] = strdup("elevator");
        // 30 characters, more than the 25 that PrintVar prints of a name.
        VeInputNames[1] = strdup("a_very_long_input_name_of_30ch");
        VeOutputNames = static_cast<char**>(calloc(1, sizeof(char*)));
        VeOutputNames[0] = strdup("alt");
        VeStateNames = static_cast<char**>(calloc(1, sizeof(char*)));
        VeStateNames[0] = strdup("theta");
        // calloc leaves the second input's flag 0, so the report has one input of each kind.
        VeInputFreeze = static_cast<uint8_t*>(calloc(2, 1));
        VeInputFreeze[0] = 1;
        g_pVeInputPerturbValues = static_cast<double*>(calloc(2, sizeof(double)));
        g_pVeInputPerturbValues[0] = 0.001, g_pVeInputPerturbValues[1] = 0.01;
        VeOutputFreeze = static_cast<uint8_t*>(calloc(1, 1));
        VeOutputFreeze[0] = 1;
        VeStateFreeze = static_cast<uint8_t*>(calloc(1, 1));
        VeStateFreeze[0] = 1;
        VeStateDerivFloat = static_cast<uint8_t*>(calloc(1, 1));
        VeStateDerivFloat[0] = 1;
        g_pVeStatePerturbValues = static_cast<double*>(calloc(1, sizeof(double)));
        g_pVeStatePerturbValues[0] = 0.001;
        VeVectPtrStates = static_cast<double**>(calloc(1, sizeof(double*)));
        VeVectPtrStates[0] = stateRef;
        VeVectPtrInp = inputs;
        VeVectPtrOutp = &signalRef;
    }
    void TearDown() override {
        XeloMorvexClose();
        // Both pointers lead to members of this fixture, which the globals outlive.
        VeVectPtrInp = nullptr, VeVectPtrOutp = nullptr;
        VE_NB_INPUTS = VE_NB_OUTPUTS = VE_NB_STATES = 0;
        morvexOnTarget = 0;
        PlatSetClock(nullptr);
        TrimFixture::TearDown();
    }
};

TEST_F(Reports, SingleTrimReportsMatchTheirGoldenFiles) {
    struct tm start;
    // Taken once and passed on, so that the file name and the header show the same time.
    VeTrimStartTime(&start);
    char stem[48];
    VeTrimStem("pitch.trim", stem);
    FILE* step = nullptr;
    // Opens two files: the main report, named from stem and time, through the global fpOut, and
    // the step report TrimReport.txt, which has a fixed name, through step.
    ASSERT_EQ(0, VeOpenTrimReports(stem, &start, &step));
    ASSERT_NE(nullptr, fpOut);
    const double targets[1] = {0.0}, derivs[1] = {-0.125};
    VeWriteTrimReportHeader(fpOut, "xelotest", &start, "pitch.trim", targets);
    VeWriteTrimRank(fpOut, 3, 2, 2);
    VeWriteTrimStep(fpOut, 1, 0.00123456);
    VeWriteTrimBox(fpOut, VE_BOX_SUCCESS, 0, 0, 0);
    const double states[1] = {0.1}, outputs[1] = {1000}, zero[1] = {0};
    VeWriteTrimmedValues(fpOut, inputs, states, zero, outputs);
    // One report gets both a success and a mismatch box, to cover both layouts in a single golden
    // file, not to mirror the course of a trim.
    VeWriteTrimBox(fpOut, VE_BOX_MISMATCH, 12, 7, 5);
    // Closing flushes the text before it is read back. fpOut is global, and a later test expects
    // it to be null.
    fclose(fpOut);
    fpOut = nullptr;

    VeWriteStepReportHeader(step, "xelotest");
    VeWriteRandomOutput(step, "alt", 1.0, 2.5);
    VeWriteRandomState(step, "theta", 0.0, -0.125);
    VeWriteIterations(step, 4);
    VeWritePresentTables(step, derivs);
    VeWriteOverspecifiedNote(step);
    VeWriteFreeIntegratorNote(step);
    fclose(step);

    EXPECT_EQ(Golden("pitch_report.out"), ReadFile("pitch_06-03-03_140509.out"));
    EXPECT_EQ(Golden("TrimReport.txt"), ReadFile("TrimReport.txt"));
    EXPECT_EQ("", OneError());
}

TEST_F(Reports, BoxesAreFiftyFourWide) {
    FILE* f = fopen("boxes.txt", "w");
    // 12, 100 and 999 bring numbers of two and three digits into the mismatch box, whose lines
    // must keep their width with either.
    for (VeTrimBox b : {VE_BOX_SUCCESS, VE_BOX_NAN, VE_BOX_NOT_CONVERGED, VE_BOX_NO_IMPROVEMENT, VE_BOX_MISMATCH})
        VeWriteTrimBox(f, b, 12, 100, 999);
    fclose(f);
    std::string text = ReadFile("boxes.txt");
    int lines = 0;
    // Goes from newline to newline. Empty lines around the boxes are skipped, and the width does
    // not count the newline.
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        const size_t n = nl - at;
        if (n != 0) {
            EXPECT_EQ(54u, n) << text.substr(at, n);
            lines++;
        }
    }
    // Lines of each box in the order of the loop above: success 7, NaN 8, not converged 7, no
    // improvement 7, mismatch 9, together 38.
    EXPECT_EQ(7 + 8 + 7 + 7 + 9, lines);
    EXPECT_NE(std::string::npos, text.find("* Equations ( 12), unknowns (100) and"));
}

TEST_F(Reports, SeriesReportAndParameterDumpMatchTheirGoldenFiles) {
    struct tm start;
    VeTrimStartTime(&start);
    char stem[48];
    VeTrimStem("pitch.trim", stem);
    const char* keys[6] = {"Flight_alt", "Flight_cg", "Flight_flapslat", "Flight_lgdown", "Flight_Speed_value",
                           "Flight_weight"};
    FILE* series = nullptr;
    ASSERT_EQ(0, VeOpenMultiTrimReport(stem, &start, "xelotest", keys, 6, &series));
    // The values stand in the order of keys: altitude 1000, cg 0.25, flapslat 1, lgdown 0, speed
    // 120.5, weight 55000.
    const double flight1[6] = {1000, 0.25, 1, 0, 120.5, 55000}, flight2[6] = {1200, 0.25, 1, 0, 130, 55000};
    const double out1[1] = {999.5}, out2[1] = {123456};
    VeWriteMultiTrimRow(series, flight1, out1, 1, 1);
    VeWriteMultiTrimRow(series, flight2, out2, 1, 0);
    fclose(series);
    EXPECT_EQ(Golden("MTrim_pitch.out"), ReadFile("MTrim_pitch_06-03-03_140509.out"));

    double rtP[25];
    // Each value equals its index, so a skipped or misplaced parameter shows up in the dump.
    for (int i = 0; i < 25; i++) rtP[i] = i;
    // The counter numbers the dump files and is process-wide; starting from 0, the two dumps below
    // become PARAM_TRIM_1 and PARAM_TRIM_2.
    paramDumpCounter = 0;
    VeDumpParameters(rtP, 25);
    EXPECT_EQ(Golden("PARAM_TRIM_1.txt"), ReadFile("PARAM_TRIM_1.txt"));
    VeDumpParameters(rtP, 0);
    EXPECT_EQ("", ReadFile("PARAM_TRIM_2.txt"));
}

TEST_F(Reports, NamesStemsAndResultLines) {
    struct tm start;
    VeTrimStartTime(&start);
    char stem[48], name[128];
    // Five characters are dropped from the end, whatever they are: a.trm has just five and leaves
    // nothing, and so does the shorter abcd. The last name leaves 60 characters, cut to 47 to fit
    // stem[48] with its terminator.
    const std::vector<std::pair<std::string, std::string>> stems = {
        {"pitch.trim", "pitch"}, {"a.trm", ""}, {"abcd", ""}, {std::string(60, 's') + ".trim", std::string(47, 's')}};
    for (auto& [file, want] : stems) {
        VeTrimStem(file.c_str(), stem);
        EXPECT_EQ(want, stem) << file;
    }
    VeTrimReportName("", &start, name, sizeof name);
    EXPECT_STREQ("_06-03-03_140509.out", name);

    FILE* f = fopen("lines.txt", "w");
    // PrintVar cuts or pads the name to 25 characters and right-aligns the value in 13, so each
    // line is 38 wide. The last argument is the number of decimals, and -1 gives the short form
    // 0.5. PrintVar2 has 15 for the name and 13 for each of its two values.
    PrintVar(f, "short", 1.0, 6);
    PrintVar(f, "abcdefghijklmnopqrstuvwxyz0123", -1.0, 2);
    PrintVar(f, "g", 0.5, -1);
    PrintVar2(f, "abcdefghijklmnopqrst", 1.0, 2.0, 3);
    fclose(f);
    EXPECT_EQ("short                         1.000000\n"
              "abcdefghijklmnopqrstuvwxy        -1.00\n"
              "g                                  0.5\n"
              "abcdefghijklmno        1.000        2.000\n",
              ReadFile("lines.txt"));

    // a report that cannot be created: a directory in its place
    mkdir("TrimReport.txt", 0700);
    FILE* step = nullptr;
    EXPECT_EQ(5, VeOpenTrimReports("pitch", &start, &step));
    EXPECT_EQ("Cannot create trim report file TrimReport.txt", OneError());
    // After a failed open no stream may be left in the global, even though two files are involved.
    EXPECT_EQ(nullptr, fpOut);
    // The fixed clock makes the name known beforehand, so a directory can be put in the file's
    // place.
    mkdir("MTrim_pitch_06-03-03_140509.out", 0700);
    EXPECT_EQ(5, VeOpenMultiTrimReport("pitch", &start, "x", nullptr, 0, &step));
    EXPECT_EQ("Cannot create multi-trim file MTrim_pitch_06-03-03_140509.out", OneError());
}

}  // namespace
