// The trim file read as a trim reads it, with the tables filled as the
// analysis load fills them: a valid file, then one-line changes of it, each
// with its message and result and with the tables, inputs, output signals,
// states, preferences and Flight_Trimming positions left exactly as far as
// the reading got.
#include <functional>
#include <sstream>

#include "XeloMorvex.h"
#include "XeloTrimFile.h"
#include "plat/mem.h"
#include "trim_fixture.h"

namespace {

// The mutations address these lines by index. The file names two inputs, outputs and states where
// the model has three, so the third entry of each table shows what the defaults alone leave. The
// fifth field of a state line is stored inverted: "true" gives a derivative flag of 0, "false"
// gives 1.
const std::vector<std::string> kValid = {
    "[General]",                                  // 0
    "Version=3",                                  // 1
    "Modal=1",                                    // 2
    "Flight_Trimming|2|5|7",                      // 3
    "TrimInputPerturbation=0.002",                // 4
    "TrimMaxIteration=50",                        // 5
    "TrimRelaxationFactor=0.5",                   // 6
    "TrimStatePerturbation=0.003",                // 7
    "TrimTolerance=1e-6",                         // 8
    "",                                           // 9
    "[Size]",                                     // 10
    "Inputs=2",                                   // 11
    "Outputs=2",                                  // 12
    "States=2",                                   // 13
    "Parameters=0",                               // 14
    "Others",                                     // 15
    "",                                           // 16
    "[Inputs]",                                   // 17
    "0|thrust|false|1.5|0.01",                    // 18
    "1|rudder|true|-2|0.02",                      // 19
    "",                                           // 20
    "[Outputs]",                                  // 21
    "0|speed|true|3.25",                          // 22
    "1|heading|false|4",                          // 23
    "",                                           // 24
    "[States]",                                   // 25
    "0|x|false|10|true|0.1",                      // 26
    "1|y|true|20|false|0.001",                    // 27
};

// Everything a trim file's reading may write.
struct World {
    std::vector<uint8_t> inFreeze, outFreeze, stFreeze, derivFloat, randProc;
    std::vector<double> in, inPert, out, st, stPert;
    double prefs[4];  // input perturbation, relaxation, state perturbation, tolerance
    int32_t maxIter;
    std::vector<int32_t> positions;
    // Doubles are compared exactly. That works because the expected values are the same decimal
    // literals as in the file, and it also catches a write to an entry that should have been left
    // alone.
    bool operator==(const World&) const = default;
};

std::string Show(const World& w) {
    std::ostringstream o;
    auto bytes = [&](const char* n, const std::vector<uint8_t>& v) {
        o << n << "=";
        // A uint8_t would be streamed as a character, so it is turned into a number first.
        for (auto x : v) o << int(x) << ",";
        o << " ";
    };
    auto doubles = [&](const char* n, const std::vector<double>& v) {
        o << n << "=";
        for (auto x : v) o << x << ",";
        o << " ";
    };
    bytes("inFreeze", w.inFreeze);
    doubles("in", w.in);
    doubles("inPert", w.inPert);
    bytes("outFreeze", w.outFreeze);
    doubles("out", w.out);
    bytes("stFreeze", w.stFreeze);
    bytes("derivFloat", w.derivFloat);
    doubles("st", w.st);
    doubles("stPert", w.stPert);
    bytes("rand", w.randProc);
    o << "prefs=" << w.prefs[0] << "," << w.prefs[1] << "," << w.prefs[2] << "," << w.prefs[3] << " max=" << w.maxIter
      << " positions=";
    for (auto p : w.positions) o << p << ",";
    return o.str();
}

class TrimFile : public TrimFixture {
protected:
    // The values themselves live in the fixture, and the model tables point at them. That is why a
    // write made by the reader is visible here without going through the tables.
    double inputs[3], signals[3], states[3];
    double* signalRefs[3] = {&signals[0], &signals[1], &signals[2]};
    double* stateRefs[3] = {&states[0], &states[1], &states[2]};

    static char** Names(std::initializer_list<const char*> names) {
        char** t = static_cast<char**>(calloc(names.size(), sizeof(char*)));
        size_t i = 0;
        for (auto n : names) t[i++] = strdup(n);
        return t;
    }
    void SetUp() override {
        TrimFixture::SetUp();
        morvexOnTarget = 1;
        // The counts are one above what the file declares, so a file with fewer entries than the
        // model is the normal case here and 4 is the first count to be refused.
        VE_NB_INPUTS = VE_NB_OUTPUTS = VE_NB_STATES = 3;
        VeInputNames = Names({"thrust", "rudder", "spare_in"});
        VeOutputNames = Names({"speed", "heading", "spare_out"});
        VeStateNames = Names({"x", "y", "z"});
        VeInputFreeze = static_cast<uint8_t*>(calloc(3, 1));
        VeOutputFreeze = static_cast<uint8_t*>(calloc(3, 1));
        VeStateFreeze = static_cast<uint8_t*>(calloc(3, 1));
        VeStateDerivFloat = static_cast<uint8_t*>(calloc(3, 1));
        randProcessForState = static_cast<uint8_t*>(calloc(3, 1));
        g_pVeInputPerturbValues = static_cast<double*>(calloc(3, sizeof(double)));
        g_pVeStatePerturbValues = static_cast<double*>(calloc(3, sizeof(double)));
        VeVectPtrInp = inputs;
        VeVectPtrOutp = signalRefs;
        // Although stateRefs already holds these pointers, the table is copied to the heap,
        // because XeloMorvexClose releases it. The output table is a member instead, and TearDown
        // only clears the pointer to it.
        VeVectPtrStates = static_cast<double**>(calloc(3, sizeof(double*)));
        for (int i = 0; i < 3; i++) VeVectPtrStates[i] = stateRefs[i];
        // Needs all the tables in place, since it writes through them.
        Fill(Untouched());
        // The reader takes no name as an argument; it finds the file through this field, and the
        // same name is expected in its messages.
        snprintf(morvexTrim.fileName, sizeof morvexTrim.fileName, "pitch.trim");
    }
    void TearDown() override {
        // Must run before the counts and the flag are cleared, as it works on the tables they
        // describe.
        XeloMorvexClose();
        VeVectPtrInp = nullptr;
        VeVectPtrOutp = nullptr;
        VE_NB_INPUTS = VE_NB_OUTPUTS = VE_NB_STATES = 0;
        morvexOnTarget = 0;
        memset(&morvexTrim, 0, sizeof morvexTrim);
        TrimFixture::TearDown();
    }

    // Values no reading writes: 7s and 5s, no positions.
    static World Untouched() {
        World w;
        w.inFreeze = w.outFreeze = w.stFreeze = w.derivFloat = w.randProc = {5, 5, 5};
        w.in = w.inPert = w.out = w.st = w.stPert = {7, 7, 7};
        w.prefs[0] = w.prefs[1] = w.prefs[2] = w.prefs[3] = 7;
        w.maxIter = 7;
        return w;
    }
    // What the defaults make of w.
    static World Defaults(World w) {
        // Covers all three entries, including the one the file does not name. Preferences and
        // positions are left alone: they belong to [General], which has been read by the time the
        // defaults are set.
        w.inFreeze = {1, 1, 1};
        w.in = {0, 0, 0};
        w.inPert = {0.001, 0.001, 0.001};
        w.outFreeze = {0, 0, 0};
        w.out = {0, 0, 0};
        w.stFreeze = {1, 1, 1};
        w.derivFloat = {1, 1, 1};
        w.st = {0, 0, 0};
        w.stPert = {0.001, 0.001, 0.001};
        w.randProc = {0, 0, 0};
        return w;
    }
    static World WithGeneral(World w) {
        // The first position field is the count, so "2|5|7" leaves 5 and 7. The prefs slots do not
        // follow the file's order: the iteration limit is the second line of the file but has its
        // own member here.
        w.positions = {5, 7};
        w.prefs[0] = 0.002;
        w.prefs[1] = 0.5;
        w.prefs[2] = 0.003;
        w.prefs[3] = 1e-6;
        w.maxIter = 50;
        return w;
    }
    // Kept apart from Inputs because one case ends the file between the two input lines and
    // expects just this entry.
    static void Input0(World& w) { w.inFreeze[0] = 0, w.in[0] = 1.5, w.inPert[0] = 0.01; }
    static void Inputs(World& w) { Input0(w), w.inFreeze[1] = 1, w.in[1] = -2, w.inPert[1] = 0.02; }
    static void Outputs(World& w) { w.outFreeze[0] = 1, w.out[0] = 3.25, w.outFreeze[1] = 0, w.out[1] = 4; }
    static World Full() {
        // Built in the order of the reading: general settings, then the defaults over all the
        // entries, then the named entries. Defaults applied last would wipe out the entries.
        World w = Defaults(WithGeneral(Untouched()));
        Inputs(w);
        Outputs(w);
        // State line "0|x|false|10|true|0.1": not frozen, value 10, the "true" stored as
        // derivative flag 0, perturbation 0.1.
        w.stFreeze[0] = 0, w.st[0] = 10, w.derivFloat[0] = 0, w.stPert[0] = 0.1;
        w.stFreeze[1] = 1, w.st[1] = 20, w.derivFloat[1] = 1, w.stPert[1] = 0.001;
        return w;
    }

    void Fill(const World& w) {
        for (int i = 0; i < 3; i++) {
            VeInputFreeze[i] = w.inFreeze[i], inputs[i] = w.in[i], g_pVeInputPerturbValues[i] = w.inPert[i];
            VeOutputFreeze[i] = w.outFreeze[i], signals[i] = w.out[i];
            VeStateFreeze[i] = w.stFreeze[i], VeStateDerivFloat[i] = w.derivFloat[i], states[i] = w.st[i];
            g_pVeStatePerturbValues[i] = w.stPert[i], randProcessForState[i] = w.randProc[i];
        }
        morvexTrim.TrimInputPerturbation = w.prefs[0];
        morvexTrim.TrimRelaxationFactor = w.prefs[1];
        morvexTrim.TrimStatePerturbation = w.prefs[2];
        morvexTrim.TrimTolerance = w.prefs[3];
        morvexTrim.TrimMaxIteration = w.maxIter;
        // The reader allocates the positions, so those of the previous case are freed and the
        // count set to 0; otherwise a case that fails before that line would still show them.
        free(ParamTrimmingPos);
        ParamTrimmingPos = nullptr;
        nbParamTrimming = 0;
    }
    World Now() const {
        World w;
        w.inFreeze.assign(VeInputFreeze, VeInputFreeze + 3);
        w.in.assign(inputs, inputs + 3);
        w.inPert.assign(g_pVeInputPerturbValues, g_pVeInputPerturbValues + 3);
        w.outFreeze.assign(VeOutputFreeze, VeOutputFreeze + 3);
        w.out.assign(signals, signals + 3);
        w.stFreeze.assign(VeStateFreeze, VeStateFreeze + 3);
        w.derivFloat.assign(VeStateDerivFloat, VeStateDerivFloat + 3);
        w.st.assign(states, states + 3);
        w.stPert.assign(g_pVeStatePerturbValues, g_pVeStatePerturbValues + 3);
        w.randProc.assign(randProcessForState, randProcessForState + 3);
        w.prefs[0] = morvexTrim.TrimInputPerturbation;
        w.prefs[1] = morvexTrim.TrimRelaxationFactor;
        w.prefs[2] = morvexTrim.TrimStatePerturbation;
        w.prefs[3] = morvexTrim.TrimTolerance;
        w.maxIter = morvexTrim.TrimMaxIteration;
        // Without a table the list stays empty, which is what Untouched and the count of 0 expect.
        if (ParamTrimmingPos) w.positions.assign(ParamTrimmingPos, ParamTrimmingPos + nbParamTrimming);
        return w;
    }
    static std::string Text(const std::vector<std::string>& lines, bool finalFeed = true) {
        std::string t;
        // The last line gets its line feed only when asked for; the lines before it have one in
        // either case.
        for (size_t i = 0; i < lines.size(); i++) t += lines[i] + (i + 1 < lines.size() || finalFeed ? "\n" : "");
        return t;
    }
};

TEST_F(TrimFile, ValidFileFillsEverything) {
    for (bool finalFeed : {true, false}) {
        SCOPED_TRACE(finalFeed ? "with a final line feed" : "without a final line feed");
        // The second round has to start from the filler values again, or the results of the first
        // would hide a field that is no longer written.
        Fill(Untouched());
        WriteFile("pitch.trim", Text(kValid, finalFeed));
        // 9 is neither of the values the flag can take from this file, so a flag left unwritten
        // shows up.
        uint8_t modal = 9;
        ASSERT_EQ(0, VeReadTrimFile(&modal));
        EXPECT_EQ("", OneError());
        EXPECT_EQ(1, modal);
        EXPECT_EQ(Full(), Now()) << Show(Now());
    }
}

struct Mutation {
    const char* what;
    int line;          // the line replaced
    const char* text;  // its new text; null: the file ends before it
    int result;
    const char* error;  // with %s for the file's name; "" for none
    // A function rather than a value, called once the case has run. The entry with null gets its
    // function inside the loop, before the call.
    std::function<World()> expected;
};

TEST_F(TrimFile, OneLineChangesGiveTheirMessageAndStopWhereTheyFail) {
    auto untouched = [] { return Untouched(); };
    // The state between the end of [General] and the setting of the defaults, which errors in
    // [Size] leave behind.
    auto general = [] { return WithGeneral(Untouched()); };
    auto defaults = [] { return Defaults(WithGeneral(Untouched())); };
    auto full = [] { return Full(); };
    // Keywords, names and flags must match in case, unlike in the time-vector file. 1073741824 is
    // 2^30; times 4 bytes it is 2^32, which is 0 in 32 bits, so the count has to be refused before
    // a table is sized by it. "=" and "|" separate alike, and a run of them counts as one, also at
    // the start of a line. "3.1 beta" is read as version 3 and the rest is ignored.
    const std::vector<Mutation> cases = {
        {"carriage return after [General]", 0, "[General]\r", 13,
         "Bad format for trim file \"%s\", \"[General]\" section name does not appear or is incorrect. ", untouched},
        {"empty file", 0, nullptr, 13, "Cannot read \"[General]\" keyword in trim file \"%s\". ", untouched},
        {"version 2", 1, "Version=2", 13, "Trim file \"%s\" version (2) not supported. Current file version is 3. ",
         untouched},
        {"version 3 and text", 1, "Version=3.1 beta", 0, "", full},
        {"version keyword", 1, "version=3", 13,
         "Bad format for trim file \"%s\", keyword \"Version=\" does not appear or is incorrect. ", untouched},
        {"no version", 1, nullptr, 13, "Cannot read version number in trim file \"%s\". ", untouched},
        {"modal keyword", 2, "Modal:1", 13, "Bad format for trim file \"%s\" for the Modal setting. ", untouched},
        {"no modal line", 2, nullptr, 13, "Cannot read Modal info in trim file \"%s\". ", untouched},
        {"flight key", 3, "Flight_trimming|2|5|7", 13,
         "Bad format for trim file \"%s\", Flight_Trimming does not appear in the \"[General]\" section. ", untouched},
        {"no flight line", 3, nullptr, 13, "Cannot read Flight_Trimming info in trim file \"%s\". ", untouched},
        {"flight position missing", 3, "Flight_Trimming|2|5", 13,
         "Info for Flight_Trimming variable has a bad format in \"[General]\" section for trim file \"%s\". ",
         [] {
             World w = Untouched();
             // The count of 2 sizes the table before the fields are read; the missing second
             // position stays 0 and the count stays 2.
             w.positions = {5, 0};
             return w;
         }},
        {"flight field beyond", 3, "Flight_Trimming|1|5|7", 13,
         "Info for Flight_Trimming variable has a bad format in \"[General]\" section for trim file \"%s\". ",
         [] {
             World w = Untouched();
             // The one announced position is stored before the surplus field is noticed.
             w.positions = {5};
             return w;
         }},
        {"flight count negative", 3, "Flight_Trimming|-1", 13,
         "Info for Flight_Trimming variable has a bad format in \"[General]\" section for trim file \"%s\". ",
         untouched},
        {"flight count beyond a line", 3, "Flight_Trimming|1073741824|1", 13,
         "Info for Flight_Trimming variable has a bad format in \"[General]\" section for trim file \"%s\". ",
         untouched},
        {"flight count 0", 3, "Flight_Trimming=0", 0, "",
         [] {
             World w = Full();
             // A count of 0 is valid: no positions are kept and the rest of the file is read as
             // usual.
             w.positions = {};
             return w;
         }},
        {"flight line too long", 3, nullptr, 13, "", untouched},  // replaced below
        {"preferences out of order", 5, "TrimRelaxationFactor=0.5", 13,
         "Trimming preferences cannot be read in \"[General]\" section for trim file \"%s\". ",
         [] {
             World w = Untouched();
             // The preferences are expected in a fixed order. The first is stored, then the
             // relaxation line stands where the iteration limit should be, and its 0.5 is not
             // taken.
             w.positions = {5, 7};
             w.prefs[0] = 0.002;
             return w;
         }},
        {"last preference missing", 8, nullptr, 13,
         "Trimming preferences cannot be read in \"[General]\" section for trim file \"%s\". ",
         [] {
             World w = WithGeneral(Untouched());
             // Four of the five preferences were stored; the tolerance still has the 7 that Fill
             // put there.
             w.prefs[3] = 7;
             return w;
         }},
        {"preference without its =", 8, "TrimTolerance", 0, "",
         [] {
             World w = Full();
             // A keyword with no value after it is not an error: the tolerance becomes 0 and
             // reading goes on to the end.
             w.prefs[3] = 0;
             return w;
         }},
        {"no line before [Size]", 9, nullptr, 13,
         "Cannot read empty line in trim file \"%s\" before [Size] section. ", general},
        {"size keyword", 10, "[size]", 13,
         "Bad format for trim file \"%s\", \"[Size]\" section name does not appear or is incorrect. ", general},
        {"inputs keyword", 11, "Input=2", 13, "Bad format for trim file \"%s\". A line should contain \"Inputs=...\"",
         general},
        {"inputs above the model", 11, "Inputs=4", 13,
         "Number of inputs in trim file \"%s\" do not correspond to model info. ", general},
        {"outputs above the model", 12, "Outputs=4", 13,
         "Number of outputs in trim file \"%s\" do not correspond to model info. ", general},
        {"no outputs line", 12, nullptr, 13, "Cannot read info for outputs in trim file \"%s\". ", general},
        {"states above the model", 13, "States=4", 13,
         "Number of states in trim file \"%s\" do not correspond to model info. ", general},
        {"states keyword", 13, "State=2", 13, "Bad format for trim file \"%s\". A line should contain \"States=...\"",
         general},
        {"three lines cut", 15, nullptr, 13,
         "Cannot read the 3 lines: \"Parameters=...\", \"Others\" and the empty line in \"[Size]\" section in trim "
         "file \"%s\". ",
         general},
        {"inputs section", 17, "[inputs]", 13, "Trim file \"%s\" does not contain \"[Inputs]\" section line. ",
         defaults},
        {"no inputs section", 17, nullptr, 13, "Cannot read \"[Inputs]\" keyword in trim file \"%s\". ", defaults},
        {"input index", 18, "1|thrust|false|1.5|0.01", 13,
         "Info in line 0 in \"[Inputs]\" section for trim file \"%s\" has bad format. ", defaults},
        {"input name", 18, "0|Thrust|false|1.5|0.01", 13,
         "Input name on line 0 in \"[Inputs]\" section for trim file \"%s\" does not match with model info. ",
         defaults},
        {"input flag in capitals", 18, "0|thrust|True|1.5|0.01", 13,
         "Info in line 0 in \"[Inputs]\" section for trim file \"%s\" does not contain a good setting for the freeze. ",
         defaults},
        {"input without perturbation", 18, "0|thrust|false|1.5", 13,
         "Info in line 0 in \"[Inputs]\" section for trim file \"%s\" has bad format. ",
         [] {
             World w = Defaults(WithGeneral(Untouched()));
             // Fields are stored as they are read. Freeze flag and value are in place before the
             // missing fifth field is noticed, and the perturbation keeps its default of 0.001.
             w.inFreeze[0] = 0, w.in[0] = 1.5;
             return w;
         }},
        {"= for | and separator runs", 18, "||0=thrust==false|=1.5||0.01", 0, "", full},
        {"input line cut", 19, nullptr, 13, "Cannot read info in \"[Inputs]\" section in trim file \"%s\". ",
         [] {
             World w = Defaults(WithGeneral(Untouched()));
             // The first input is complete and the second keeps its defaults; entries already read
             // are not taken back.
             Input0(w);
             return w;
         }},
        {"no line after inputs", 20, nullptr, 13,
         "Cannot read an empty line in trim file \"%s\" after \"[Inputs]\" section. ",
         [] {
             World w = Defaults(WithGeneral(Untouched()));
             // Both inputs are stored, yet the file is refused, because the line that closes the
             // section is required.
             Inputs(w);
             return w;
         }},
        {"outputs section", 21, "[Output]", 13, "Trim file \"%s\" does not contain \"[Outputs]\" section line. ",
         [] {
             World w = Defaults(WithGeneral(Untouched()));
             // The same tables as in the case before, although the reading got one line further: a
             // wrong section name fails before an output is written.
             Inputs(w);
             return w;
         }},
        {"output fifth field", 22, "0|speed|true|3.25|9", 13,
         "Info in line 0 in \"[Outputs]\" section for trim file \"%s\" has bad format. ",
         [] {
             World w = Defaults(WithGeneral(Untouched()));
             Inputs(w);
             // As with the inputs, the flag and value are stored first; the surplus fifth field is
             // found after that.
             w.outFreeze[0] = 1, w.out[0] = 3.25;
             return w;
         }},
        {"output name", 23, "1|heading2|false|4", 13,
         "Output name on line 1 in \"[Outputs]\" section for trim file \"%s\" does not match with model info. ",
         [] {
             World w = Defaults(WithGeneral(Untouched()));
             Inputs(w);
             // The name is checked before the fields are stored, so output 1 keeps its defaults
             // while output 0 from the line above stays.
             w.outFreeze[0] = 1, w.out[0] = 3.25;
             return w;
         }},
        {"states section", 25, "[State]", 13, "Trim file \"%s\" does not contain \"[States]\" section line. ",
         [] {
             World w = Defaults(WithGeneral(Untouched()));
             // Inputs and outputs are done, and the states still have the defaults that were set
             // before the first section.
             Inputs(w);
             Outputs(w);
             return w;
         }},
        {"state derivative flag", 26, "0|x|false|10|yes|0.1", 13,
         "Info in line 0 in \"[States]\" section for trim file \"%s\" does not contain a good setting for the freeze. ",
         [] {
             World w = Defaults(WithGeneral(Untouched()));
             Inputs(w);
             Outputs(w);
             // The reading stops at "yes": flag and value of state 0 are stored, its derivative
             // flag stays 1 and its perturbation 0.001.
             w.stFreeze[0] = 0, w.st[0] = 10;
             return w;
         }},
        {"state line too long", 27, nullptr, 13, "", nullptr},  // replaced below
        {"state name given twice", 27, "1|x|true|11|false|0.5", 0, "",
         [] {
             World w = Full();
             w.stFreeze[1] = 1, w.st[1] = 0, w.derivFloat[1] = 1, w.stPert[1] = 0.001;
             w.stFreeze[0] = 1, w.st[0] = 11, w.derivFloat[0] = 1, w.stPert[0] = 0.5;
             return w;
         }},
    };
    // Taken by value, since two entries have their error or expected state filled in below while
    // the table itself is const.
    for (Mutation c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> lines = kValid;
        if (std::string(c.what) == "flight line too long") {
            // The part before the digits has 18 characters, so the line comes to 1023, or 1024
            // with its line feed. It is refused as a whole and no position is stored.
            lines[3] = "Flight_Trimming|1|" + std::string(1023 - 18, '1');
            c.error = "Info for Flight_Trimming variable has a bad format in \"[General]\" section for trim file "
                      "\"%s\". ";
        } else if (std::string(c.what) == "state line too long") {
            // a valid entry longer than the limit is refused, not read in two pieces
            lines[27] = "1|y|true|20|false|0.0" + std::string(1023 - 21, '1');
            c.error = "Info in line 1 in \"[States]\" section for trim file \"%s\" has bad format. ";
            // State x from the line above is stored. State y keeps its defaults, none of its
            // fields being taken although each would be well formed.
            c.expected = [] {
                World w = Full();
                w.stFreeze[1] = 1, w.st[1] = 0, w.derivFloat[1] = 1, w.stPert[1] = 0.001;
                return w;
            };
        } else if (c.text) {
            lines[size_t(c.line)] = c.text;
        } else {
            // Ends the file before the given line. Text still closes the last remaining line with
            // a line feed, so what the reader meets is a missing line, not a broken one.
            lines.resize(size_t(c.line));
        }
        // Puts the filler values back and drops the positions, so that each case shows only what
        // its own reading wrote.
        Fill(Untouched());
        WriteFile("pitch.trim", Text(lines));
        uint8_t modal = 9;
        EXPECT_EQ(c.result, VeReadTrimFile(&modal));
        char message[2048];
        snprintf(message, sizeof message, c.error, "pitch.trim");
        // OneError gives an empty string when nothing was printed and a count when there were
        // several, so this checks for exactly one message on failure and for none on success.
        EXPECT_EQ(std::string(message), OneError());
        const World want = c.expected();
        EXPECT_EQ(want, Now()) << "want " << Show(want) << "\n got " << Show(Now());
    }
}

TEST_F(TrimFile, ModalFlagIsTheCountsLowByte) {
    // 256 is 0x100 and its low byte is 0; 257 is 0x101 and gives 1. Text that is no number counts
    // as 0 and is not refused.
    for (auto [text, want] : std::vector<std::pair<const char*, int>>{{"Modal=0", 0}, {"Modal=256", 0},
                                                                      {"Modal=257", 1}, {"Modal=x", 0}}) {
        SCOPED_TRACE(text);
        std::vector<std::string> lines = kValid;
        lines[2] = text;
        WriteFile("pitch.trim", Text(lines));
        uint8_t modal = 9;
        EXPECT_EQ(0, VeReadTrimFile(&modal));
        EXPECT_EQ(want, modal);
    }
}

TEST_F(TrimFile, MissingFileAndTableThatCannotBeSized) {
    uint8_t modal = 0;
    // The working directory is new for each test, so pitch.trim does not exist yet; the file has
    // to be written after this call.
    EXPECT_EQ(13, VeReadTrimFile(&modal));
    EXPECT_EQ("CallTrim: Cannot open trim data file... exiting Trim routine", OneError());

    WriteFile("pitch.trim", Text(kValid));
    // The first allocation is the table of positions: the line announces 2 of them at 4 bytes
    // each, hence the 8 bytes in the message.
    PlatHeapFailAt(1);
    EXPECT_EQ(12, VeReadTrimFile(&modal));
    EXPECT_EQ("Cannot allocate memory for 8 bytes for trim file \"pitch.trim\". ", OneError());
    // Holds for both failed calls at once, as the tables were last filled in SetUp: neither wrote
    // a preference, a default or a position.
    EXPECT_EQ(Untouched(), Now());
}

TEST_F(TrimFile, PreferencesTakeTheirOwnArgumentOrderAndRefuseMissingDestinations) {
    WriteFile("prefs.txt", Text({kValid.begin() + 4, kValid.begin() + 9}));
    FILE* f = fopen("prefs.txt", "r");
    ASSERT_NE(nullptr, f);
    double in = 0, relax = 0, st = 0, tol = 0;
    int32_t iter = 0;
    // A refused call must not consume a line. The complete call below uses the same stream and
    // succeeds only if it still starts at the first preference.
    EXPECT_EQ(22, ReadTrimPreferences(f, &in, nullptr, &st, &tol, &iter));
    EXPECT_EQ(22, ReadTrimPreferences(nullptr, &in, &relax, &st, &tol, &iter));
    // The iteration limit is the last argument but the second line of the file, so the values
    // below also show that each line reaches its own destination.
    EXPECT_EQ(0, ReadTrimPreferences(f, &in, &relax, &st, &tol, &iter));
    EXPECT_EQ(0.002, in);
    EXPECT_EQ(0.5, relax);
    EXPECT_EQ(0.003, st);
    EXPECT_EQ(1e-6, tol);
    EXPECT_EQ(50, iter);
    EXPECT_EQ(13, ReadTrimPreferences(f, &in, &relax, &st, &tol, &iter));  // no more lines
    fclose(f);
    // The function reports failure through its result alone, even when the lines run out; the
    // message about preferences seen in the whole-file test is printed by its caller.
    EXPECT_TRUE(Prints().empty());
}

}  // namespace
