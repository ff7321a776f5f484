// The trim engine on the trim test model, from trim files: the cubic to
// x = 2, u = 8; the linear model converged by its first step; a NaN, an
// overdetermined and a rank-deficient problem refused with their boxes;
// relaxation 0.5 halving the step; the abort raised during a step; a
// series of three configurations in one multi-trim report, a configuration
// that cannot be read adding no row to it; the nine-state
// aircraft converged and analysed.
#include <cmath>

#include "XeloTrimEngine.h"
#include "XeloTrimReport.h"
#include "trim_model_fixture.h"

namespace {

struct TrimText {
    int modal = 0;
    double relax = 1.0, tol = 1e-6;
    int maxIter = 50;
    std::vector<std::string> inputs, outputs, states;
};

std::string Text(const TrimText& t) {
    char general[512];
    snprintf(general, sizeof general,
             "[General]\nVersion=3\nModal=%d\nFlight_Trimming|2|5|7\nTrimInputPerturbation=0.001\n"
             "TrimMaxIteration=%d\nTrimRelaxationFactor=%.17g\nTrimStatePerturbation=0.001\nTrimTolerance=%.17g\n\n",
             t.modal, t.maxIter, t.relax, t.tol);
    std::string s = general;
    s += "[Size]\nInputs=" + std::to_string(t.inputs.size()) + "\nOutputs=" + std::to_string(t.outputs.size()) +
         "\nStates=" + std::to_string(t.states.size()) + "\nParameters=0\nOthers\n\n[Inputs]\n";
    for (auto& l : t.inputs) s += l + "\n";
    s += "\n[Outputs]\n";
    for (auto& l : t.outputs) s += l + "\n";
    s += "\n[States]\n";
    for (auto& l : t.states) s += l + "\n";
    return s;
}

// The cubic: u0 and x0 free, y0 held at 2, dx0 held at 0.
TrimText Cubic() {
    TrimText t;
    t.inputs = {"0|u0|false|1|0.001", "1|u1|true|0|0.001", "2|u2|true|0|0.001"};
    t.outputs = {"0|y0|true|2", "1|y1|false|0", "2|y2|false|0"};
    t.states = {"0|x0|false|1|true|0.001"};
    return t;
}

int abortAtCall = -1, calls = 0;
void CubicAborting(const real_T* u, const real_T* x, real_T* dx, real_T* y) {
    dx[0] = u[0] - x[0] * x[0] * x[0];
    y[0] = x[0];
    y[1] = y[2] = 0.0;
    if (++calls == abortAtCall) morvexTrim.abort = 1;
}

// The cubic's layout, linear (dx0 = u0 - x0, y0 = x0 - 2) away from its
// solution x0 = u0 = 2; within 0.01 of it dx0 = 0 and y0 = 1e-4, so that the
// squared error there is exactly 1e-8.
void AtTheNormFloor(const real_T* u, const real_T* x, real_T* dx, real_T* y) {
    const bool there = std::fabs(x[0] - 2.0) < 0.01 && std::fabs(u[0] - 2.0) < 0.01;
    dx[0] = there ? 0.0 : u[0] - x[0];
    y[0] = there ? 1e-4 : x[0] - 2.0;
    y[1] = y[2] = 0.0;
}

class Engine : public TrimModelFixture {
protected:
    std::string errors, printed;  // the errors and all texts the last trim printed
    int Trim(const std::string& text, const char* name = "case.trim") {
        WriteFile(name, text);
        snprintf(morvexTrim.fileName, sizeof morvexTrim.fileName, "%s", name);
        morvexTrim.reportSwitch = 1;
        Take();
        const int r = XeloTrimFromFile();
        errors.clear();
        printed.clear();
        for (auto& p : Prints()) {
            printed += p;
            if (p.rfind(XELO_PREFIX_ERROR, 0) == 0) errors += p;
        }
        return r;
    }
    // The trim report file of the last single trim.
    std::string Report() {
        for (auto& e : std::filesystem::directory_iterator("."))
            if (e.path().extension() == ".out" && e.path().filename().string().rfind("case_", 0) == 0)
                return ReadFile(e.path().string());
        return "<none>";
    }
    std::vector<double> Norms() {
        std::vector<double> out;
        const std::string r = Report();
        const std::string key = "norm of the trim error=";
        for (size_t at = r.find(key); at != std::string::npos; at = r.find(key, at + 1))
            out.push_back(atof(r.c_str() + at + key.size()));
        return out;
    }
    bool Printed(const std::string& text) { return printed.find(text) != std::string::npos; }
};

TEST_F(Engine, TheCubicTrimsToTwoAndEight) {
    EXPECT_EQ(0, Trim(Text(Cubic()))) << errors;
    EXPECT_NEAR(2.0, XeloTrimTest_x[0], 1e-9);
    EXPECT_NEAR(8.0, XeloTrimTest_u[0], 1e-9);
    // step 1 reaches x = 2 exactly (y = x is linear), u = 4 + p^2/4; step 2 u = 8
    const std::vector<double> norms = Norms();
    ASSERT_EQ(2u, norms.size());
    EXPECT_NEAR(4.0, norms[0], 1e-3);
    EXPECT_EQ(0.0, norms[1]);
    const std::string r = Report();
    EXPECT_NE(std::string::npos, r.find("* SUCCESS ! ! !")) << r;
    EXPECT_NE(std::string::npos, r.find("TRIM--> There are  2  equations and  2  unknowns."));
    EXPECT_NE(std::string::npos, ReadFile("TrimReport.txt").find("subsys_simout() iterations: 2"));
    EXPECT_EQ(nullptr, fpOut);
    EXPECT_EQ(nullptr, previous_dx);
    EXPECT_EQ(0.0, trimming);
}

TEST_F(Engine, ALinearModelConvergesInItsFirstStep) {
    UseVariant("linear");
    TrimText t;
    t.inputs = {"0|u0|false|0|0.001", "1|u1|true|0|0.001", "2|u2|true|0|0.001"};
    t.outputs = {"0|y0|true|1", "1|y1|false|0", "2|y2|false|0"};
    t.states = {"0|x0|false|0|true|0.001", "1|x1|false|0|true|0.001"};
    EXPECT_EQ(0, Trim(Text(t)));
    EXPECT_EQ(std::vector<double>{0.0}, Norms());
    EXPECT_TRUE(Printed("Trim convergence successful."));
}

// A squared error of exactly 1e-8 is no error: the first step converges.
TEST_F(Engine, ASquaredErrorOf1e8IsANormOfZero) {
    static_assert(1e-4 * 1e-4 == 1e-8);
    XeloTrimTest_script = AtTheNormFloor;
    TrimText t = Cubic();
    t.outputs[0] = "0|y0|true|0";
    EXPECT_EQ(0, Trim(Text(t))) << errors;
    EXPECT_EQ(std::vector<double>{0.0}, Norms());
    EXPECT_NEAR(2.0, XeloTrimTest_x[0], 0.01);
}

TEST_F(Engine, RelaxationHalvesEveryCorrection) {
    TrimText t = Cubic();
    t.relax = 0.5;
    t.maxIter = 1;
    Trim(Text(t));  // one step from x = 1, u = 1: the whole correction is (1, 3 + p^2/4)
    EXPECT_NEAR(1.5, XeloTrimTest_x[0], 1e-12);
    EXPECT_NEAR(1.0 + 0.5 * (3.0 + 0.25e-6), XeloTrimTest_u[0], 1e-9);
}

TEST_F(Engine, ProblemsThatMustNotSucceed) {
    struct Case {
        const char* name;
        const char* variant;
        TrimText text;
        const char* box;
        const char* warning;
    };
    TrimText nan = Cubic();
    TrimText over = Cubic();  // u0 frozen: two equations, one unknown
    over.inputs[0] = "0|u0|true|8|0.001";
    over.outputs[0] = "0|y0|true|3";
    TrimText deficient = Cubic();  // y1 held at 0 while nothing moves it: J has a zero row
    deficient.outputs[1] = "1|y1|true|0";
    deficient.inputs[1] = "1|u1|false|0|0.001";  // and a free input nothing reads: a zero column
    const Case cases[] = {
        {"a NaN output at the proposed point", "nan", nan, "contains one or more NaN", "Output contains one or more NaN's"},
        {"more equations than unknowns", "cubic", over, "", ""},
        {"rank-deficient", "cubic", deficient, "do not match", "Equations (  3), unknowns (  3) and rank (  2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseVariant(c.variant);
        for (auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove(e.path());
        EXPECT_EQ(34, Trim(Text(c.text)));
        const std::string r = Report();
        EXPECT_NE(std::string::npos, r.find("* WARNING ! ! !")) << r;
        if (*c.box) {
            EXPECT_NE(std::string::npos, r.find(c.box)) << r;
        }
    }
}

TEST_F(Engine, AnAbortRaisedDuringAStepStopsAfterIt) {
    XeloTrimTest_script = CubicAborting;
    TrimText t = Cubic();
    t.relax = 0.5;
    calls = 0;
    abortAtCall = 3;  // inside the first step's Jacobian
    EXPECT_EQ(34, Trim(Text(t)));  // stopped unconverged: the checks of a single trim
    EXPECT_EQ(1u, Norms().size());
    EXPECT_TRUE(Printed("Norm of trim error did not converge to 0."));
    abortAtCall = -1;
}

TEST_F(Engine, ASeriesWritesOneReportOfThreeRows) {
    const std::string config =
        "[Configurations]\n0=Flight_alt=1\n1=Flight_cg=2\n2=Flight_flapslat=3\n3=Flight_lgdown=4\n"
        "4=Flight_Speed_value=5\n5=Flight_weight=6\n";
    TrimText t = Cubic();
    const int modes[3] = {1, 1, 2};
    for (int k = 0; k < 3; k++) {
        morvexTrim.multiTrim = uint8_t(modes[k]);
        EXPECT_EQ(0, Trim(Text(t) + config, "series.trim"));
        if (k < 2) {
            EXPECT_NE(nullptr, morvexTrim.multiTrimReport);
        }
    }
    EXPECT_EQ(nullptr, morvexTrim.multiTrimReport);
    std::string report;
    for (auto& e : std::filesystem::directory_iterator("."))
        if (e.path().filename().string().rfind("MTrim_series_", 0) == 0) report = ReadFile(e.path().string());
    size_t rows = 0;
    for (size_t at = report.find("\n1 "); at != std::string::npos; at = report.find("\n1 ", at + 1)) rows++;
    EXPECT_EQ(3u, rows) << report;
    EXPECT_FALSE(std::filesystem::exists("TrimReport.txt"));

    // a NaN in a series: its row shows 0 and the trim fails
    UseVariant("nan");
    morvexTrim.multiTrim = 2;
    EXPECT_EQ(34, Trim(Text(t) + config, "series.trim"));
    EXPECT_TRUE(Printed("Trim failed")) << printed;

    // a missing key or a fourth field: 13 and no row
    morvexTrim.multiTrim = 2;
    EXPECT_EQ(13, Trim(Text(t) + "[Configurations]\n0=Flight_alt=1=2\n", "series.trim"));
    EXPECT_TRUE(Printed("has bad format")) << printed;

    // within an open series: a configuration that cannot be read (a missing key, a fourth
    // field, CR line ends) ends its trim with 13 and adds no row; the series goes on
    for (auto& e : std::filesystem::directory_iterator("."))
        if (e.path().filename().string().rfind("MTrim_series_", 0) == 0) std::filesystem::remove(e.path());
    UseVariant("cubic");
    morvexTrim.multiTrim = 1;
    ASSERT_EQ(0, Trim(Text(t) + config, "series.trim"));
    const std::string unreadable[] = {
        config.substr(0, config.find("5=Flight_weight")),  // no Flight_weight
        "[Configurations]\n0=Flight_alt=1=2\n",
        "[Configurations]\r\n" + config.substr(config.find('\n') + 1),
    };
    for (const std::string& c : unreadable) {
        SCOPED_TRACE(c);
        morvexTrim.multiTrim = 1;
        EXPECT_EQ(13, Trim(Text(t) + c, "series.trim"));
        EXPECT_NE(nullptr, morvexTrim.multiTrimReport);  // still open for the series
    }
    morvexTrim.multiTrim = 2;
    ASSERT_EQ(0, Trim(Text(t) + config, "series.trim"));
    EXPECT_EQ(nullptr, morvexTrim.multiTrimReport);
    report.clear();
    for (auto& e : std::filesystem::directory_iterator("."))
        if (e.path().filename().string().rfind("MTrim_series_", 0) == 0) report = ReadFile(e.path().string());
    rows = 0;
    for (size_t at = report.find("\n1 "); at != std::string::npos; at = report.find("\n1 ", at + 1)) rows++;
    EXPECT_EQ(2u, rows) << report;
}

TEST_F(Engine, TheNineStateAircraftConvergesAndIsAnalysed) {
    UseVariant("aircraft");
    TrimText t;
    t.modal = 1;
    t.inputs = {"0|u0|true|0|0.001", "1|u1|true|0|0.001", "2|u2|true|0|0.001"};
    t.outputs = {"0|y0|false|0", "1|y1|false|0", "2|y2|false|0"};
    for (int i = 0; i < 9; i++) t.states.push_back(std::to_string(i) + "|" + VeStateNames[i] + "|false|0|true|0.001");
    // the state names the modal analysis looks for
    const char* names[9] = {"AlphaDot", "PHIang", "THETAang", "Uvel", "Vvel", "Wvel", "Prate", "Qrate", "Rrate"};
    for (int i = 0; i < 9; i++) {
        free(VeStateNames[i]);
        VeStateNames[i] = strdup(names[i]);
        t.states[size_t(i)] = std::to_string(i) + "|" + names[i] + "|false|0|true|0.001";
    }
    EXPECT_EQ(0, Trim(Text(t)));
    for (int i = 0; i < 9; i++) EXPECT_NEAR(1.0, XeloTrimTest_x[i], 1e-9) << names[i];
    const std::string r = Report();
    EXPECT_NE(std::string::npos, r.find("  SHORT PERIOD MODE     :    STABLE\n"
                                        "    Natural Frequency   :       4.00 rad/s\n"))
        << r;
    EXPECT_NE(std::string::npos, r.find("  PHUGOID MODE          :    STABLE\n"
                                        "    Natural Frequency   :       0.10 rad/s\n"));
    EXPECT_NE(std::string::npos, r.find("  DUTCH ROLL MODE       :    STABLE\n"
                                        "    Natural Frequency   :       2.00 rad/s\n"));
    EXPECT_NE(std::string::npos, r.find("    Eigenvalue          :    -0.0500\n\n"));
    EXPECT_NE(std::string::npos, r.find("    Eigenvalue          :    -5.0000\n\n\n"));

    // a modal state named twice: refused before the matrix
    free(VeStateNames[8]);
    VeStateNames[8] = strdup("Qrate");
    t.states[8] = "8|Qrate|false|0|true|0.001";
    EXPECT_EQ(34, Trim(Text(t)));
    EXPECT_TRUE(Printed("VeTrim: Some states don't exist... exiting modal analyzis and Trim routine"));
}

}  // namespace
