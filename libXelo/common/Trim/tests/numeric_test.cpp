// The numerical toolbox's checks and edge cases: the refused shapes and
// values with their messages, the identity, the all-zero solve, and a
// matrix whose third row cannot be allocated.
#include <cmath>

#include "XeloTrimNumeric.h"
#include "plat/mem.h"
#include "trim_fixture.h"

namespace {

class Numeric : public TrimFixture {};

// Fills the matrix row by row from the list. A short list leaves the remaining elements 0.0 and
// surplus values are not read. The caller owns the result and frees it with the same r and c.
double** Matrix(int r, int c, std::initializer_list<double> values) {
    double** m = VeDMatrix(r, c);
    auto it = values.begin();
    for (int i = 0; i < r; i++)
        for (int j = 0; j < c; j++) m[i][j] = it == values.end() ? 0.0 : *it++;
    return m;
}

TEST_F(Numeric, TwoByThreeIsRefusedAndItsPaddedSquareDecomposes) {
    double** a = Matrix(2, 3, {1, 2, 3, 4, 5, 6});
    double** v = VeDMatrix(3, 3);
    double w[3] = {-7, -7, -7};
    EXPECT_EQ(1, svdcmp(a, 2, 3, w, v));
    EXPECT_EQ("SVDCMP, you must augment A with extra zero rows", OneError());
    // svdcmp decomposes in place, so the refusal has to come before its first write: the corners
    // of a and the -7 put into w beforehand must still be there.
    EXPECT_EQ(1.0, a[0][0]);
    EXPECT_EQ(6.0, a[1][2]);
    EXPECT_EQ(-7.0, w[0]);
    VeFreeDMatrix(a, 2, 3);

    double** p = Matrix(3, 3, {1, 2, 3, 4, 5, 6, 0, 0, 0});
    ASSERT_EQ(0, svdcmp(p, 3, 3, w, v));
    EXPECT_EQ("", OneError());
    // rank 2: one zero singular value; the others those of [[1,2,3],[4,5,6]]
    double sorted[3] = {w[0], w[1], w[2]};
    // The order in which svdcmp leaves the singular values is not part of the check, so a copy is
    // sorted ascending and w keeps its pairing with the columns of p and v.
    std::sort(sorted, sorted + 3);
    EXPECT_NEAR(0.0, sorted[0], 1e-12);
    // The squares of the singular values add up to the sum of the squared elements: 0.5973 +
    // 90.4027 = 91 = 1 + 4 + 9 + 16 + 25 + 36.
    EXPECT_NEAR(0.7728696356734838, sorted[1], 1e-12);
    EXPECT_NEAR(9.508032000695723, sorted[2], 1e-12);
    VeFreeDMatrix(p, 3, 3);
    VeFreeDMatrix(v, 3, 3);
}

TEST_F(Numeric, ValuesAtOrBeyondTheLimitAreRefusedAsNaNs) {
    // The limit itself, 1e99, is already refused, with either sign. NAN needs a case of its own
    // because it compares false with every bound.
    const double bad[] = {1e99, -1e99, NAN, INFINITY, -INFINITY};
    for (double x : bad) {
        SCOPED_TRACE(x);
        // The bad value is the last element, so the whole matrix has to be checked before the work
        // starts; a later refusal would have altered the first column, which is compared below.
        double** a = Matrix(2, 2, {1, 2, 3, x});
        double** v = VeDMatrix(2, 2);
        double w[2];
        EXPECT_EQ(1, svdcmp(a, 2, 2, w, v));
        EXPECT_EQ("SVDCMP, Matrix A contains NaN's", OneError());
        EXPECT_EQ(1.0, a[0][0]);
        EXPECT_EQ(3.0, a[1][0]);
        VeFreeDMatrix(a, 2, 2);
        VeFreeDMatrix(v, 2, 2);
    }
    // just inside the limit is decomposed
    double** a = Matrix(1, 1, {9.9e98});
    double** v = VeDMatrix(1, 1);
    double w[1];
    EXPECT_EQ(0, svdcmp(a, 1, 1, w, v));
    // The singular value of a 1 x 1 matrix is the magnitude of its element, so it is expected back
    // exactly, without a tolerance.
    EXPECT_EQ(9.9e98, w[0]);
    VeFreeDMatrix(a, 1, 1);
    VeFreeDMatrix(v, 1, 1);
}

TEST_F(Numeric, IdentityGivesOnesAndUVtIsTheIdentity) {
    const int n = 4;
    double** a = VeDMatrix(n, n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) a[i][j] = i == j;
    double** v = VeDMatrix(n, n);
    double w[n];
    ASSERT_EQ(0, svdcmp(a, n, n, w, v));
    for (int i = 0; i < n; i++) {
        EXPECT_DOUBLE_EQ(1.0, w[i]);
        for (int j = 0; j < n; j++) {
            double s = 0;
            // a now holds U, and v holds V itself rather than its transpose, hence v[j][k]. With
            // every w equal to 1 the product U Vt must give the input back; a column negated in
            // both U and V does not change the sum.
            for (int k = 0; k < n; k++) s += a[i][k] * v[j][k];
            EXPECT_NEAR(i == j ? 1.0 : 0.0, s, 1e-15);
        }
    }
    VeFreeDMatrix(a, n, n);
    VeFreeDMatrix(v, n, n);
}

TEST_F(Numeric, SolveWithEveryWZeroGivesZero) {
    double** u = Matrix(2, 2, {1, 2, 3, 4});
    double** v = Matrix(2, 2, {5, 6, 7, 8});
    // A zero w means that its direction is left out, not divided by, so x becomes 0.0 instead of
    // infinite or NaN. The 9s in x show that the result is really written.
    const double w[2] = {0.0, 0.0}, b[2] = {1, 1};
    double x[2] = {9, 9};
    EXPECT_EQ(0, svbksb(u, w, v, 2, 2, b, x));
    EXPECT_EQ(0.0, x[0]);
    EXPECT_EQ(0.0, x[1]);
    VeFreeDMatrix(u, 2, 2);
    VeFreeDMatrix(v, 2, 2);
}

TEST_F(Numeric, ZeroElementRequestsAreFreeableBlocks) {
    // Null is the sign of a failed allocation, so an empty request must still return a block,
    // which is released in the usual way.
    double* e = VeDVector(0);
    EXPECT_NE(nullptr, e);
    VeFreeDVector(e);
    double** m = VeDMatrix(0, 5);
    EXPECT_NE(nullptr, m);
    VeFreeDMatrix(m, 0, 5);
    m = VeDMatrix(3, 0);
    EXPECT_NE(nullptr, m);
    VeFreeDMatrix(m, 3, 0);
    VeFreeDMatrix(nullptr, 3, 3);  // nothing to do
    double** a = VeDMatrix(0, 0);
    double** v = VeDMatrix(0, 0);
    // With n = 0 there is no singular value to store, so w may be null.
    EXPECT_EQ(0, svdcmp(a, 0, 0, nullptr, v));
    VeFreeDMatrix(a, 0, 0);
    VeFreeDMatrix(v, 0, 0);
    EXPECT_EQ("", OneError());
}

// Under the leak checker the failed matrix must leave nothing behind.
TEST_F(Numeric, AllocationFailuresAreReportedAndReleaseWhatWasTaken) {
    PlatHeapFailAt(4);  // the table, two rows, then the third row fails
    EXPECT_EQ(nullptr, VeDMatrix(5, 3));
    EXPECT_EQ("Allocation failure in VeDMatrix during Trim routine", OneError());
    PlatHeapFailAt(1);  // the row table itself
    EXPECT_EQ(nullptr, VeDMatrix(5, 3));
    EXPECT_EQ("Allocation failure in VeDMatrix during Trim routine", OneError());
    PlatHeapFailAt(1);
    EXPECT_EQ(nullptr, VeDVector(3));
    EXPECT_EQ("Allocation failure in VeDVector during Trim routine", OneError());

    // svdcmp without its working vector, svbksb without its own
    double** a = Matrix(2, 2, {1, 2, 3, 4});
    double** v = VeDMatrix(2, 2);
    double w[2] = {1, 1}, b[2] = {1, 1}, x[2];
    // Armed only after the matrices are there, so that the first allocation counted is the one
    // inside svdcmp. The failure fires once, and is therefore armed again before svbksb.
    PlatHeapFailAt(1);
    EXPECT_EQ(1, svdcmp(a, 2, 2, w, v));
    EXPECT_EQ("Allocation failure in VeDVector during Trim routine", OneError());
    PlatHeapFailAt(1);
    EXPECT_EQ(1, svbksb(a, w, v, 2, 2, b, x));
    EXPECT_EQ("Allocation failure in VeDVector during Trim routine", OneError());
    VeFreeDMatrix(a, 2, 2);
    VeFreeDMatrix(v, 2, 2);
}

}  // namespace
