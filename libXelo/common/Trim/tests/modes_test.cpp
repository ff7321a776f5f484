// The modal analysis without a model: the selection of the nine states by
// whole, case-sensitive name (a name found twice refused), the mode
// classification over chosen eigenvalues and vectors with its report lines,
// and a nine-state aircraft matrix of chosen modes through eigenValVec and
// identifyVal against its report written by hand.
#include <cmath>

#include "XeloMorvex.h"
#include "XeloTrimModes.h"
#include "XeloTrimNumeric.h"
#include "trim_fixture.h"

namespace {

class Modes : public TrimFixture {
protected:
    void SetUp() override {
        TrimFixture::SetUp();
        morvexTrim.reportSwitch = 1;
    }
    void TearDown() override {
        morvexTrim.reportSwitch = 0;
        TrimFixture::TearDown();
    }
};

TEST_F(Modes, StatesAreSelectedByTheirWholeNameAndATwiceFoundNameIsRefused) {
    char* names[12] = {(char*)"Uvel",   (char*)"alphadot", (char*)"AlphaDot", (char*)"PHIang",
                       (char*)"THETAang", (char*)"Extra",   (char*)"Vvel",     (char*)"Wvel",
                       (char*)"Prate",  (char*)"Qrate",    (char*)"Rrate",    (char*)"Rrate2"};
    uint8_t cols[12], rows[12];
    int32_t index[9];
    memset(cols, 1, sizeof cols);
    memset(rows, 1, sizeof rows);
    for (auto& i : index) i = -1;
    EXPECT_EQ(9, filterState(12, cols, rows, names, index));
    const int32_t want[9] = {1, 2, 3, 0, 4, 5, 6, 7, 8};  // counted in the model's state order
    for (int k = 0; k < 9; k++) EXPECT_EQ(want[k], index[k]) << VeModalStateNames[k];
    const uint8_t selected[12] = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(selected[i], cols[i]) << names[i];
        EXPECT_EQ(selected[i], rows[i]) << names[i];
    }

    char* twice[3] = {(char*)"Qrate", (char*)"Uvel", (char*)"Qrate"};
    for (auto& i : index) i = -1;
    EXPECT_EQ(-1, filterState(3, cols, rows, twice, index));
}

// Eigenvalues and vectors laid out by hand: each mode longitudinal (its
// Wvel component larger than its Vvel one) or lateral, with an AlphaDot
// component; the index table is the identity (row k = modal state k).
struct Mode {
    double wr, wi;
    bool longitudinal;
    double alpha;
};

std::string Classify(std::initializer_list<Mode> modes) {
    double wr[9] = {}, wi[9] = {};
    double** z = VeDMatrix(9, 9);
    for (int r = 0; r < 9; r++)
        for (int c = 0; c < 9; c++) z[r][c] = 0.0;
    int i = 0;
    for (const Mode& m : modes) {
        wr[i] = m.wr;
        wi[i] = m.wi;
        z[m.longitudinal ? 5 : 4][i] = 1.0;
        z[0][i] = m.alpha;
        if (m.wi > 0) {
            wr[i + 1] = m.wr;
            wi[i + 1] = -m.wi;
            i++;
        }
        i++;
    }
    const int32_t index[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    FILE* f = fopen("modes.txt", "w");
    identifyVal(i > 0 ? 9 : 0, wr, wi, z, index, f);  // unused positions: 0.0 with a zero vector, ignored
    fclose(f);
    VeFreeDMatrix(z, 9, 9);
    return TrimFixture::ReadFile("modes.txt");
}

std::string Oscillatory(const char* title, const char* stable, const char* wn, const char* period, const char* zeta,
                        const char* eigen) {
    char b[512];
    snprintf(b, sizeof b,
             "%-24s:%s\n    Natural Frequency   : %10s rad/s\n    Natrual Period      : %10s s\n"
             "    Damping Ratio       : %10s\n    Eigenvalue          : %s i\n\n",
             title, stable, wn, period, zeta, eigen);
    return b;
}

TEST_F(Modes, LongitudinalModesTakeTheFastestAsShortPeriodAndTheSlowestAsPhugoid) {
    // 5, 1 and 3 rad/s, all with damping 0.6 (wr = -0.6 wn, wi = 0.8 wn),
    // besides the AlphaDot root; one lateral real root closes the report.
    const std::string text = Classify({{-10.0, 0.0, true, 1.0},
                                       {-3.0, 4.0, true, 0.1},
                                       {-0.6, 0.8, true, 0.1},
                                       {-1.8, 2.4, true, 0.1},
                                       {-2.0, 0.0, false, 0.0}});
    EXPECT_EQ("\n[Modal Analysis]\n" +
                  Oscillatory("  SHORT PERIOD MODE", "    STABLE", "5.00", "1.26", "0.60", "   -3.0000          4.0000") +
                  Oscillatory("  PHUGOID MODE", "    STABLE", "1.00", "6.28", "0.60", "   -0.6000          0.8000") +
                  "  Only ONE real root was found for the lateral modes\n"
                  "  Check your state matrix, this does not look like an Aircraft!\n\n",
              text);
}

TEST_F(Modes, TheLateralRealRootsDecideRollSpiralAndTheReportsEnd) {
    struct Case {
        const char* name;
        std::initializer_list<Mode> modes;
        std::string tail;
    };
    const std::string oneMode =
        Oscillatory("  SHORT PERIOD MODE", "    UNSTABLE", "2.00", "3.14", "-0.00", "    0.0000          2.0000");
    const std::string phugoidTwice =
        oneMode + Oscillatory("  PHUGOID MODE", "    UNSTABLE", "2.00", "3.14", "-0.00", "    0.0000          2.0000");
    const std::string unstableSpiral =
        "  There is no Dutch Roll Mode\n\n"
        "  SPIRAL MODE           :    UNSTABLE\n"
        "    Time Constant       :      20.00 s\n"
        "    Time to Half Ampl   :      13.86 s\n"
        "    Eigenvalue          :     0.0500\n\n"
        "  ROLL MODE             :    STABLE\n"
        "    Time Constant       :       0.50 s\n"
        "    Time to Half Ampl   :       0.35 s\n"
        "    Eigenvalue          :    -2.0000\n\n\n";
    const Case cases[] = {
        // a damping ratio of exactly 0 (-wr / wn of wr = 0.0) is unstable; one counted mode is
        // both short period and phugoid; T0 = -20 s, T1 = 0.5 s
        {"unstable spiral", {{-10, 0, true, 1}, {0.0, 2.0, true, 0}, {0.05, 0, false, 0}, {-2.0, 0, false, 0}},
         phugoidTwice + unstableSpiral},
        {"split phugoid",
         {{-10, 0, true, 1}, {0.0, 2.0, true, 0}, {-0.3, 0, true, 0}, {0.05, 0, false, 0}, {-2.0, 0, false, 0}},
         oneMode + "  Phugoid Mode has splitted into two real modes\n\n" + unstableSpiral},
        {"no real lateral root", {{-10, 0, true, 1}, {-1.0, 1.0, false, 0}},
         "  There is no Short Period Mode and Phugoid Mode\n\n"
         "  No real root was found for the lateral modes\n"
         "  This Aircraft seems to have a Coulped roll-spiral mode shape!\n\n"},
        {"one real lateral root hides the Dutch roll", {{-10, 0, true, 1}, {-1.0, 1.0, false, 0}, {-2.0, 0, false, 0}},
         "  There is no Short Period Mode and Phugoid Mode\n\n"
         "  Only ONE real root was found for the lateral modes\n"
         "  Check your state matrix, this does not look like an Aircraft!\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("\n[Modal Analysis]\n" + c.tail, Classify(c.modes));
    }
    // T0 = 20 s, T1 = 0.5 s: the roll is the second root, the spiral the first
    const std::string text = Classify({{-10, 0, true, 1}, {-0.05, 0, false, 0}, {-2.0, 0, false, 0}});
    EXPECT_NE(std::string::npos, text.find("  SPIRAL MODE           :    STABLE\n"
                                           "           Time Constant:      20.00 s\n"
                                           "       Time to Half Ampl:      13.86 s\n"
                                           "    Eigenvalue          :    -0.0500\n\n"
                                           "  ROLL MODE             :    STABLE\n"
                                           "    Time Constant       :       0.50 s\n"))
        << text;

    morvexTrim.reportSwitch = 0;
    EXPECT_EQ("", Classify({{-10, 0, true, 1}, {-0.05, 0, false, 0}, {-2.0, 0, false, 0}}));
}

// The aircraft of chosen modes, in the state order of the index table:
// AlphaDot -10 (felt in Wvel), short period 4 rad/s and 0.5 in (Wvel,
// Qrate), phugoid 0.1 rad/s and 0.1 in (Uvel, THETAang) felt in Wvel,
// Dutch roll 2 rad/s and 0.1 in (Vvel, Rrate), roll -5 in Prate, spiral
// -0.05 in PHIang.
double** AircraftMatrix() {
    double** a = VeDMatrix(9, 9);
    for (int r = 0; r < 9; r++)
        for (int c = 0; c < 9; c++) a[r][c] = 0.0;
    auto pair = [a](int i, int j, double wn, double zeta) {
        const double re = -zeta * wn, im = wn * sqrt(1 - zeta * zeta);
        a[i][i] = re;
        a[i][j] = im;
        a[j][i] = -im;
        a[j][j] = re;
    };
    a[0][0] = -10.0;
    a[5][0] = 1.0;
    pair(5, 7, 4.0, 0.5);
    pair(3, 2, 0.1, 0.1);
    a[5][3] = 0.1;
    pair(4, 8, 2.0, 0.1);
    a[6][6] = -5.0;
    a[1][1] = -0.05;
    return a;
}

TEST_F(Modes, AnAircraftOfChosenModesGivesItsFiveBlocks) {
    double** a = AircraftMatrix();
    double** z = VeDMatrix(9, 9);
    double wr[9], wi[9];
    ASSERT_EQ(0, eigenValVec(9, a, wr, wi, z));
    const int32_t index[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    FILE* f = fopen("modes.txt", "w");
    identifyVal(9, wr, wi, z, index, f);
    fclose(f);
    EXPECT_EQ(
        "\n[Modal Analysis]\n"
        "  SHORT PERIOD MODE     :    STABLE\n"
        "    Natural Frequency   :       4.00 rad/s\n"
        "    Natrual Period      :       1.57 s\n"
        "    Damping Ratio       :       0.50\n"
        "    Eigenvalue          :    -2.0000          3.4641 i\n\n"
        "  PHUGOID MODE          :    STABLE\n"
        "    Natural Frequency   :       0.10 rad/s\n"
        "    Natrual Period      :      62.83 s\n"
        "    Damping Ratio       :       0.10\n"
        "    Eigenvalue          :    -0.0100          0.0995 i\n\n"
        "  DUTCH ROLL MODE       :    STABLE\n"
        "    Natural Frequency   :       2.00 rad/s\n"
        "    Natrual Period      :       3.14 s\n"
        "    Damping Ratio       :       0.10\n"
        "    Eigenvalue          :    -0.2000          1.9900 i\n\n"
        "  SPIRAL MODE           :    STABLE\n"
        "           Time Constant:      20.00 s\n"
        "       Time to Half Ampl:      13.86 s\n"
        "    Eigenvalue          :    -0.0500\n\n"
        "  ROLL MODE             :    STABLE\n"
        "    Time Constant       :       0.20 s\n"
        "    Time to Half Ampl   :       0.14 s\n"
        "    Eigenvalue          :    -5.0000\n\n\n",
        ReadFile("modes.txt"));
    VeFreeDMatrix(a, 9, 9);
    VeFreeDMatrix(z, 9, 9);
}

}  // namespace
