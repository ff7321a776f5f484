// The model evaluation on the trim test model with scripted functions: the
// passes it takes to settle (1, 2, the DBL_EPSILON boundary), a signal that
// never settles reported at pass 30 (a state once per trim), a NaN
// returned, the clock put back after each step; and the flight parameters
// of a multi-trim configuration.
#include <cfloat>
#include <cmath>

#include "trim_model_fixture.h"

namespace {

// Shared by the scripted functions, which pick their value by the number of the call, so it must
// be 0 before an evaluation whose sequence is to start afresh.
int calls = 0;
double first = 0.0, later = 0.0;  // the scripted output and derivative: first call, then every call after

void FirstThenLater(const real_T*, const real_T*, real_T* dx, real_T* y) {
    y[0] = dx[0] = calls++ == 0 ? first : later;
    y[1] = y[2] = 0.0;
}
// Successive calls differ by 2.0, far beyond DBL_EPSILON, so no pass can find the signal settled.
void SignFlipper(const real_T*, const real_T*, real_T* dx, real_T* y) {
    y[0] = dx[0] = calls++ % 2 ? -1.0 : 1.0;
    y[1] = y[2] = 0.0;
}
// With x[0] = 2.0 the first call moves the output from 0.0 to 2.0, which forces a second pass;
// that pass meets the NaN.
void NaNOnSecond(const real_T*, const real_T* x, real_T* dx, real_T* y) {
    dx[0] = 1.0;
    y[0] = calls++ == 1 ? NAN : x[0];
    y[1] = y[2] = 0.0;
}

class Eval : public TrimModelFixture {
protected:
    FILE* report = nullptr;
    // The inputs are distinct binary fractions, held exactly in a double, so the test can look for
    // them in the model with EXPECT_EQ.
    double u[3] = {0.5, 0.25, 0.125}, x[1] = {2.0}, dx[1], y[3];
    void SetUp() override {
        TrimModelFixture::SetUp();
        calls = 0;
        morvexTrim.reportSwitch = 1;
        report = fopen("step.txt", "w");
    }
    // One evaluation; the step report's text written by it.
    std::string Evaluate() {
        // The report stays open over several evaluations, so the offset taken here cuts off what
        // earlier ones wrote.
        const long at = ftell(report);
        subsys_simout(3, u, 1, x, dx, 3, y, report);
        // ReadFile opens the file by name and would miss text still in this stream's buffer.
        fflush(report);
        return ReadFile("step.txt").substr(size_t(at));
    }
    void TearDown() override {
        fclose(report);
        TrimModelFixture::TearDown();
    }
};

TEST_F(Eval, PassesUntilOutputsAndDerivativesSettle) {
    // DBL_EPSILON is the spacing of doubles just above 1.0, so 1.0 + eps and 1.0 + 2 * eps are
    // exact and differ from 1.0 by exactly one and two eps.
    const double eps = DBL_EPSILON;
    // A pass compares the values before its step with those after it. For 1.0 + 2 * eps: pass 0
    // moves from 0.0, pass 1 moves by 2 * eps to 1.0, pass 2 stays at 1.0, so three passes. With
    // 1.0 + eps, pass 1 already settles and 1.0 + eps is returned.
    struct Case {
        const char* name;
        double first, later;
        int passes;
        double returned;
    } cases[] = {
        {"all zero: pass 0 settles", 0.0, 0.0, 1, 0.0},
        {"constant: moves from 0.0, then settles", 3.5, 3.5, 2, 3.5},
        {"a change of exactly DBL_EPSILON is settled", 1.0 + eps, 1.0, 2, 1.0 + eps},
        {"a change just beyond it moves", 1.0 + 2 * eps, 1.0, 3, 1.0},
    };
    XeloTrimTest_script = FirstThenLater;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls = 0;
        first = c.first;
        later = c.later;
        EXPECT_EQ("subsys_simout() iterations: " + std::to_string(c.passes) + "\n", Evaluate());
        EXPECT_EQ(c.returned, y[0]);  // the outputs at the start of the settling pass
        // The derivative, unlike the output, comes from the last step: in the DBL_EPSILON case
        // y[0] is 1.0 + eps while dx[0] is 1.0.
        EXPECT_EQ(c.later, dx[0]);
    }
    // the inputs and states went into the model; its clock is back at 0
    EXPECT_EQ(0.5, XeloTrimTest_u[0]);
    EXPECT_EQ(0.125, XeloTrimTest_u[2]);
    EXPECT_EQ(2.0, XeloTrimTest_x[0]);
    EXPECT_EQ(0.0, ssGetT(S));
    EXPECT_EQ(0.0, ssGetTNextHit(S));
    EXPECT_EQ(0.0, step);
}

TEST_F(Eval, ASignalThatNeverSettlesIsAcceptedAtPass30AndAStateReportedOncePerTrim) {
    XeloTrimTest_script = SignFlipper;
    // Pass 29 makes the 30th call, whose index 29 is odd and gives -1.0; the call before it gave
    // 1.0. Hence the previous and current values in both lines.
    const std::string both =
        "Possible random process for output \"y0\"    PrevOut=1.000000    currOut=-1.000000.\n"
        "Possible random process for state \"x0\"     PrevSD=1.000000   CurrSD=-1.000000.\n"
        "subsys_simout() iterations: 30\n";
    EXPECT_EQ(both, Evaluate());
    EXPECT_EQ(1.0, y[0]);  // seen at the start of pass 29 (the step of pass 28)
    EXPECT_EQ(-1.0, dx[0]);
    // Restarting the count repeats the same signs, so the second text differs from the first only
    // by the missing state line.
    calls = 0;
    EXPECT_EQ("Possible random process for output \"y0\"    PrevOut=1.000000    currOut=-1.000000.\n"
              "subsys_simout() iterations: 30\n",
              Evaluate());
    // in a series nothing is reported
    morvexTrim.multiTrim = 1;
    calls = 0;
    EXPECT_EQ("", Evaluate());
    // The silence comes from the reporting alone: the evaluation still runs its full 30 passes.
    EXPECT_EQ(30, calls);
}

TEST_F(Eval, ANaNIsReturnedNotHidden) {
    XeloTrimTest_script = NaNOnSecond;
    Evaluate();
    // The NaN comes back in place of the 2.0 seen at the start of that pass, and no third call
    // follows.
    EXPECT_TRUE(std::isnan(y[0]));
    EXPECT_EQ(2, calls);
}

TEST_F(Eval, FlightParametersOfAConfiguration) {
    // getMTrimInputs takes no path; it reads the file named here, and its messages quote this
    // name.
    strcpy(morvexTrim.fileName, "series.trim");
    const std::string head = "[General]\nVersion=1\n[Configurations]\n";
    // The second line uses | where the others use =, and the Other line lies between needed keys:
    // both separators must work, and an unknown key must be skipped without shifting the values
    // after it.
    const std::string six =
        "0=Flight_alt=1000\n1|Flight_cg|0.25\n2=Flight_flapslat=3\nx=Other=9\n3=Flight_lgdown=1\n"
        "4=Flight_Speed_value=120.5\n5=Flight_weight=5e4\n";
    struct Case {
        const char* name;
        std::string text;
        int result;
        // Compared whole, so the space that ends the bad-format message counts.
        std::string error;
    } cases[] = {
        {"all six", head + six, 0, ""},
        {"five", head + "0=Flight_alt=1\n1=Flight_cg=2\n2=Flight_flapslat=3\n3=Flight_lgdown=4\n5=Flight_weight=6\n", 13,
         "getMTrimInputs: Cannot find the required flight_params \"Flight_Speed_value\" for the Multi-Trim in trim file "
         "\"series.trim\"... exiting Multi-Trim routine"},
        {"a fourth field", head + "0=Flight_alt=1=2\n", 13,
         "getMTrimInputs: Info in \"[Configurations]\" section for trim file \"series.trim\" has bad format... exiting "
         "Multi-Trim routine "},
        {"a flight parameter without its value", head + "0=Flight_alt\n", 13,
         "getMTrimInputs: Info in \"[Configurations]\" section for trim file \"series.trim\" has bad format... exiting "
         "Multi-Trim routine "},
        {"CR line ends", "[Configurations]\r\n" + six, 13,
         "getMTrimInputs: Cannot find \"[Configurations]\" key in trim file \"series.trim\"... exiting Multi-Trim "
         "routine"},
        {"the last line without its newline is not used", head + six.substr(0, six.size() - 1), 13,
         "getMTrimInputs: Cannot find the required flight_params \"Flight_weight\" for the Multi-Trim in trim file "
         "\"series.trim\"... exiting Multi-Trim routine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile("series.trim", c.text);
        // Zeroed for each case, so values read by an earlier one cannot satisfy the checks below.
        double flight[6] = {};
        EXPECT_EQ(c.result, getMTrimInputs(flight, VeFlightKeys));
        EXPECT_EQ(c.error, OneError());
        if (c.result == 0) {
            // In the order of VeFlightKeys, which is also the order of the results.
            const double want[6] = {1000, 0.25, 3, 1, 120.5, 5e4};
            for (int k = 0; k < 6; k++) EXPECT_EQ(want[k], flight[k]) << VeFlightKeys[k];
        }
    }
    remove("series.trim");
    double flight[6];
    // The code is 13 here as for a malformed file; only the message tells the causes apart.
    EXPECT_EQ(13, getMTrimInputs(flight, VeFlightKeys));
    EXPECT_EQ("getMTrimInputs: Cannot open trim file \"series.trim\"... exiting Multi-Trim routine", OneError());
}

}  // namespace
