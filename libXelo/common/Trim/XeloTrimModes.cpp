// The modal analysis: state selection, the state matrix, the eigen
// decomposition and the mode classification. orthes and hqr2 follow the
// published EISPACK routines ORTHES/ORTRAN and HQR2 over the whole matrix
// (no balancing), indexed from 0, with a bound on the QR iterations.
#include "XeloTrimModes.h"

#include <cmath>
#include <cstring>

#include "XeloMorvex.h"
#include "XeloPrint.h"
#include "XeloTrimNumeric.h"
#include "XeloTrimReport.h"

// Picks nine named states out of a model, computes the eigenvalues and eigenvectors of a real
// square matrix, and sorts them into flight modes for the report. eigenValVec drives the numerics
// on a private copy: orthes reduces it to Hessenberg form and seeds the vectors, hqr2 iterates to
// the eigenvalues and back-substitutes, and normalize scales the columns. identifyVal reads the
// vector rows through the index table that filterState fills, so the matrix rows must follow that
// numbering. normalize and identifyVal both rely on a complex pair occupying two adjacent columns,
// positive imaginary part first. cdiv returns its quotient in two globals, so the solver cannot
// run in two threads at once.
#define TAG_FILE "XeloTrimModes"

// The order is fixed: position k here is position k in the index table, and the constants
// kAlphaDot, kVvel and kWvel point into it.
const char* const VeModalStateNames[9] = {"AlphaDot", "PHIang", "THETAang", "Uvel", "Vvel",
                                          "Wvel",     "Prate",  "Qrate",    "Rrate"};
// Real and imaginary parts of the last cdiv quotient. The next call overwrites them, so hqr2
// copies both out straight after each call.
double cdivr = 0.0, cdivi = 0.0;

namespace {
const double kEps = 2.220446049250313e-16;  // 2^-52
enum { kAlphaDot = 0, kVvel = 4, kWvel = 5 };
}  // namespace

int min1(int a, int b) { return a < b ? a : b; }
int max1(int a, int b) { return a > b ? a : b; }
double max2(double a, double b) { return a > b ? a : b; }

// Numbers the matching states in model order, not in the order of the name table: if Wvel comes
// first in the model and Uvel second, index[5] is 0 and index[3] is 1. The caller must fill index
// with -1 beforehand, because that value marks a name not yet seen. Returns how many were found,
// which may be below 9, or -1 on a duplicate.
int filterState(int nSt, uint8_t* selectColumns, uint8_t* selectRows, char* const* names, int32_t index[9]) {
    int found = 0;
    for (int i = 0; i < nSt; i++) {
        for (int k = 0; k < 9; k++) {
            if (!names[i] || strcmp(names[i], VeModalStateNames[k]) != 0) continue;
            // On this return the flags already cleared and the positions already assigned stay
            // changed.
            if (index[k] != -1) return -1;  // a second state of that name
            index[k] = found++;
            // A zero flag selects the state's column and row; the flags of states that do not
            // match are left as the caller set them.
            selectColumns[i] = 0;
            selectRows[i] = 0;
        }
    }
    return found;
}

void cdiv(double xr, double xi, double yr, double yi) {
    double r, d;
    if (fabs(yr) > fabs(yi)) {
        r = yi / yr;
        d = yr + r * yi;
        cdivr = (xr + r * xi) / d;
        cdivi = (xi - r * xr) / d;
    } else {
        r = yr / yi;
        d = yi + r * yr;
        cdivr = (r * xr + xi) / d;
        cdivi = (r * xi - xr) / d;
    }
}

// Reduces H in place to upper Hessenberg form with one Householder reflection per column, then
// builds their product in V. The parts of each reflection vector below the subdiagonal stay in H
// until V is built, so those entries are not zero on return.
void orthes(int n, double* ort, double** H, double** V) {
    const int low = 0, high = n - 1;
    for (int m = low + 1; m <= high - 1; m++) {
        // Dividing the column by its absolute sum keeps the squares below from overflowing or
        // underflowing. A sum of zero means the column is already reduced and needs no reflection.
        double scale = 0.0;
        for (int i = m; i <= high; i++) scale += fabs(H[i][m - 1]);
        if (scale == 0.0) continue;
        double h = 0.0;
        for (int i = high; i >= m; i--) {
            ort[i] = H[i][m - 1] / scale;
            h += ort[i] * ort[i];
        }
        double g = sqrt(h);
        // g takes the sign opposite to ort[m], so the subtraction below adds magnitudes and loses
        // no digits. For a column (3, 4) the scale is 7, g is -5/7, h becomes 40/49 and the new
        // subdiagonal entry is -5.
        if (ort[m] > 0) g = -g;
        // h becomes half the squared length of the reflection vector, the divisor both updates
        // below use. It must be computed before ort[m] changes.
        h -= ort[m] * g;
        ort[m] -= g;
        // H = (I - u u'/h) H (I - u u'/h)
        for (int j = m; j < n; j++) {
            double f = 0.0;
            for (int i = high; i >= m; i--) f += ort[i] * H[i][j];
            f /= h;
            for (int i = m; i <= high; i++) H[i][j] -= f * ort[i];
        }
        for (int i = 0; i <= high; i++) {
            double f = 0.0;
            for (int j = high; j >= m; j--) f += ort[j] * H[i][j];
            f /= h;
            for (int j = m; j <= high; j++) H[i][j] -= f * ort[j];
        }
        // Returns the leading component to the column's own scale, matching the other components,
        // which remain unscaled in H below the subdiagonal.
        ort[m] *= scale;
        H[m][m - 1] = scale * g;
    }
    // ORTRAN: accumulate the transformations, starting from the identity.
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) V[i][j] = i == j ? 1.0 : 0.0;
    // Going backwards means each reflection only touches the trailing block of V, since the rows
    // and columns before m are still those of the identity.
    for (int m = high - 1; m >= low + 1; m--) {
        // A zero subdiagonal marks a column that was skipped above, so there is no reflection to
        // apply.
        if (H[m][m - 1] == 0.0) continue;
        for (int i = m + 1; i <= high; i++) ort[i] = H[i][m - 1];
        for (int j = m; j <= high; j++) {
            double g = 0.0;
            for (int i = m; i <= high; i++) g += ort[i] * V[i][j];
            // ort[m] times H[m][m - 1] equals minus half the squared vector length, which is why
            // the update below adds instead of subtracting. For the column (3, 4) it is 8 * -5 =
            // -40.
            g = (g / ort[m]) / H[m][m - 1];  // two divisions avoid an underflow
            for (int i = m; i <= high; i++) V[i][j] += g * ort[i];
        }
    }
}

// Shifted double QR on the Hessenberg matrix H, working up from the bottom row n and splitting off
// one or two roots at a time. d and e receive the real and imaginary parts, V must enter holding
// the transformations from orthes and leaves with the eigenvectors in its columns, and H is
// destroyed. Returns 1 once the iteration limit is passed; d, e and V are then incomplete.
int hqr2(int nn, double*, double** H, double** V, double* d, double* e) {
    int n = nn - 1;
    const int low = 0, high = nn - 1;
    // Sum of the shifts subtracted from the diagonal so far. It is added back when a root splits
    // off, otherwise the eigenvalues would be displaced.
    double exshift = 0.0;
    double p = 0, q = 0, r = 0, s = 0, z = 0, t, w, x, y;

    double norm = 0.0;
    for (int i = 0; i < nn; i++)
        for (int j = max1(i - 1, 0); j < nn; j++) norm += fabs(H[i][j]);

    int iter = 0;
    long total = 0;
    // The limit covers the whole matrix, not one root: total is never reset, while iter restarts
    // at each split and only times the special shifts.
    const long limit = 30L * nn;
    while (n >= low) {
        // a single small subdiagonal element
        int l = n;
        while (l > low) {
            s = fabs(H[l - 1][l - 1]) + fabs(H[l][l]);
            // When both diagonal neighbours are zero there is no local scale to compare with, so
            // the norm of the whole matrix stands in.
            if (s == 0.0) s = norm;
            if (fabs(H[l][l - 1]) < kEps * s) break;
            l--;
        }
        if (l == n) {  // one root
            H[n][n] += exshift;
            d[n] = H[n][n];
            e[n] = 0.0;
            n--;
            iter = 0;
        } else if (l == n - 1) {  // two roots
            w = H[n][n - 1] * H[n - 1][n];
            p = (H[n - 1][n - 1] - H[n][n]) / 2.0;
            // q is the discriminant of the trailing 2 by 2 block; its sign decides between a real
            // and a complex pair.
            q = p * p + w;
            z = sqrt(fabs(q));
            H[n][n] += exshift;
            H[n - 1][n - 1] += exshift;
            x = H[n][n];
            if (q >= 0) {  // a real pair
                // Adding magnitudes of equal sign avoids cancellation; the second root then
                // follows from w / z. For the block [4 1; 2 3], w = 2, p = 0.5, q = 2.25 and z =
                // 2, giving roots 5 and 2.
                z = p >= 0 ? p + z : p - z;
                d[n - 1] = x + z;
                d[n] = d[n - 1];
                if (z != 0.0) d[n] = x - w / z;
                e[n - 1] = 0.0;
                e[n] = 0.0;
                // Builds the rotation that makes this block triangular. It is applied to the full
                // rows and columns and to V, because the back-substitution needs the complete
                // triangular form and not just the roots.
                x = H[n][n - 1];
                s = fabs(x) + fabs(z);
                p = x / s;
                q = z / s;
                r = sqrt(p * p + q * q);
                p /= r;
                q /= r;
                for (int j = n - 1; j < nn; j++) {
                    z = H[n - 1][j];
                    H[n - 1][j] = q * z + p * H[n][j];
                    H[n][j] = q * H[n][j] - p * z;
                }
                for (int i = 0; i <= n; i++) {
                    z = H[i][n - 1];
                    H[i][n - 1] = q * z + p * H[i][n];
                    H[i][n] = q * H[i][n] - p * z;
                }
                for (int i = low; i <= high; i++) {
                    z = V[i][n - 1];
                    V[i][n - 1] = q * z + p * V[i][n];
                    V[i][n] = q * V[i][n] - p * z;
                }
            } else {  // a complex pair, positive imaginary part first
                d[n - 1] = x + p;
                d[n] = x + p;
                e[n - 1] = z;
                e[n] = -z;
            }
            n -= 2;
            iter = 0;
        } else {  // no convergence yet
            // Counted before the sweep, so a matrix of order 9 gets at most 270 sweeps.
            if (++total > limit) return 1;
            x = H[n][n];
            y = 0.0;
            w = 0.0;
            if (l < n) {
                y = H[n - 1][n - 1];
                w = H[n][n - 1] * H[n - 1][n];
            }
            // Ordinary shifts can cycle without progress, so after ten sweeps on the same root the
            // diagonal is moved by x and artificial shift values replace the block's own.
            if (iter == 10) {  // the exceptional shift
                exshift += x;
                for (int i = low; i <= n; i++) H[i][i] -= x;
                s = fabs(H[n][n - 1]) + fabs(H[n - 1][n - 2]);
                x = y = 0.75 * s;
                w = -0.4375 * s * s;
            }
            if (iter == 30) {  // a second try
                s = (y - x) / 2.0;
                s = s * s + w;
                if (s > 0) {
                    s = sqrt(s);
                    if (y < x) s = -s;
                    s = x - w / ((y - x) / 2.0 + s);
                    for (int i = low; i <= n; i++) H[i][i] -= s;
                    exshift += s;
                    x = y = w = 0.964;
                }
            }
            iter++;
            // two consecutive small subdiagonal elements
            int m = n - 2;
            // Looks upwards for a row where the sweep can start. The loop always leaves by a
            // break, at the latest at m == l, and the p, q and r it leaves behind define the first
            // reflection of the sweep.
            while (m >= l) {
                z = H[m][m];
                r = x - z;
                s = y - z;
                p = (r * s - w) / H[m + 1][m] + H[m][m + 1];
                q = H[m + 1][m + 1] - z - r - s;
                r = H[m + 2][m + 1];
                s = fabs(p) + fabs(q) + fabs(r);
                p /= s;
                q /= s;
                r /= s;
                if (m == l) break;
                if (fabs(H[m][m - 1]) * (fabs(q) + fabs(r)) <
                    kEps * (fabs(p) * (fabs(H[m - 1][m - 1]) + fabs(z) + fabs(H[m + 1][m + 1]))))
                    break;
                m--;
            }
            for (int i = m + 2; i <= n; i++) {
                // Clears what orthes and earlier sweeps left below the subdiagonal; the sweep
                // updates and reads these places as part of its bulge and needs them to start at
                // zero.
                H[i][i - 2] = 0.0;
                if (i > m + 2) H[i][i - 3] = 0.0;
            }
            // the double QR step on rows l..n and columns m..n
            for (int k = m; k <= n - 1; k++) {
                // The last reflection spans two rows instead of three, so everything touching row
                // or column k + 2 is skipped.
                const bool notlast = k != n - 1;
                if (k != m) {
                    p = H[k][k - 1];
                    q = H[k + 1][k - 1];
                    r = notlast ? H[k + 2][k - 1] : 0.0;
                    // x is the scale of the column. It is multiplied back in when the new
                    // subdiagonal entry is stored, before x is reused below.
                    x = fabs(p) + fabs(q) + fabs(r);
                    if (x == 0.0) continue;
                    p /= x;
                    q /= x;
                    r /= x;
                }
                s = sqrt(p * p + q * q + r * r);
                // Giving s the sign of p makes p + s a sum of like signs, so no digits cancel.
                if (p < 0) s = -s;
                if (s == 0) continue;
                if (k != m)
                    H[k][k - 1] = -s * x;
                else if (l != m)
                    H[k][k - 1] = -H[k][k - 1];
                p += s;
                // From here x, y, z and 1, q, r are the two factors of the reflection; the row,
                // column and V updates below all use them.
                x = p / s;
                y = q / s;
                z = r / s;
                q /= p;
                r /= p;
                // Runs to the last column, beyond the active block, so that the finished part of
                // the triangular form stays consistent for the back-substitution.
                for (int j = k; j < nn; j++) {
                    p = H[k][j] + q * H[k + 1][j];
                    if (notlast) {
                        p += r * H[k + 2][j];
                        H[k + 2][j] -= p * z;
                    }
                    H[k][j] -= p * x;
                    H[k + 1][j] -= p * y;
                }
                // Rows below k + 3 hold zeros in these columns, so the update can stop there.
                for (int i = 0; i <= min1(n, k + 3); i++) {
                    p = x * H[i][k] + y * H[i][k + 1];
                    if (notlast) {
                        p += z * H[i][k + 2];
                        H[i][k + 2] -= p * r;
                    }
                    H[i][k] -= p;
                    H[i][k + 1] -= p * q;
                }
                for (int i = low; i <= high; i++) {
                    p = x * V[i][k] + y * V[i][k + 1];
                    if (notlast) {
                        p += z * V[i][k + 2];
                        V[i][k + 2] -= p * r;
                    }
                    V[i][k] -= p;
                    V[i][k + 1] -= p * q;
                }
            }
        }
    }

    // back-substitution for the vectors of the triangular form
    if (norm == 0.0) return 0;
    // Each vector overwrites its own column of H from the diagonal up. Going from the last column
    // to the first is safe because the earlier vectors only read columns to their left, and the
    // eigenvalues are already kept in d and e.
    for (n = nn - 1; n >= 0; n--) {
        p = d[n];
        q = e[n];
        if (q == 0) {  // a real vector
            int l = n;
            H[n][n] = 1.0;
            for (int i = n - 1; i >= 0; i--) {
                w = H[i][i] - p;
                r = 0.0;
                for (int j = l; j <= n; j++) r += H[i][j] * H[j][n];
                // Row i is the lower half of a 2 by 2 block. Its pivot and sum are put aside, and
                // both unknowns are solved together when the loop reaches the upper row.
                if (e[i] < 0.0) {
                    z = w;
                    s = r;
                    continue;
                }
                l = i;
                if (e[i] == 0.0) {
                    // A zero pivot means a repeated eigenvalue; a tiny divisor of the matrix's own
                    // scale replaces it, which gives a large but finite component.
                    H[i][n] = w != 0.0 ? -r / w : -r / (kEps * norm);
                } else {
                    x = H[i][i + 1];
                    y = H[i + 1][i];
                    q = (d[i] - p) * (d[i] - p) + e[i] * e[i];
                    t = (x * s - z * r) / q;
                    H[i][n] = t;
                    // The second unknown can come from either row of the block; the larger divisor
                    // is chosen for accuracy.
                    H[i + 1][n] = fabs(x) > fabs(z) ? (-r - w * t) / x : (-s - y * t) / z;
                }
                t = fabs(H[i][n]);
                // Holds once t exceeds 2^26. The computed part of the column is then divided by t,
                // which keeps its direction and prevents overflow further up.
                if ((kEps * t) * t > 1)
                    for (int j = i; j <= n; j++) H[j][n] /= t;
            }
        } else if (q < 0) {  // a complex vector, columns n - 1 (real) and n (imaginary)
            int l = n - 1;
            // The vector's last component is fixed as 0 + 1i, and the one above it is solved from
            // the row with the larger off-diagonal entry.
            if (fabs(H[n][n - 1]) > fabs(H[n - 1][n])) {
                H[n - 1][n - 1] = q / H[n][n - 1];
                H[n - 1][n] = -(H[n][n] - p) / H[n][n - 1];
            } else {
                cdiv(0.0, -H[n - 1][n], H[n - 1][n - 1] - p, q);
                H[n - 1][n - 1] = cdivr;
                H[n - 1][n] = cdivi;
            }
            H[n][n - 1] = 0.0;
            H[n][n] = 1.0;
            for (int i = n - 2; i >= 0; i--) {
                double ra = 0.0, sa = 0.0, vr, vi;
                for (int j = l; j <= n; j++) {
                    ra += H[i][j] * H[j][n - 1];
                    sa += H[i][j] * H[j][n];
                }
                w = H[i][i] - p;
                if (e[i] < 0.0) {
                    z = w;
                    r = ra;
                    s = sa;
                    continue;
                }
                l = i;
                if (e[i] == 0) {
                    cdiv(-ra, -sa, w, q);
                    H[i][n - 1] = cdivr;
                    H[i][n] = cdivi;
                } else {
                    x = H[i][i + 1];
                    y = H[i + 1][i];
                    // vr and vi form the complex determinant of the 2 by 2 block. If it vanishes
                    // exactly, a small value of the matrix's scale replaces it so that cdiv has a
                    // nonzero divisor.
                    vr = (d[i] - p) * (d[i] - p) + e[i] * e[i] - q * q;
                    vi = (d[i] - p) * 2.0 * q;
                    if (vr == 0.0 && vi == 0.0)
                        vr = kEps * norm * (fabs(w) + fabs(q) + fabs(x) + fabs(y) + fabs(z));
                    cdiv(x * r - z * ra + q * sa, x * s - z * sa - q * ra, vr, vi);
                    H[i][n - 1] = cdivr;
                    H[i][n] = cdivi;
                    if (fabs(x) > fabs(z) + fabs(q)) {
                        H[i + 1][n - 1] = (-ra - w * H[i][n - 1] + q * H[i][n]) / x;
                        H[i + 1][n] = (-sa - w * H[i][n] - q * H[i][n - 1]) / x;
                    } else {
                        cdiv(-r - y * H[i][n - 1], -s - y * H[i][n], z, q);
                        H[i + 1][n - 1] = cdivr;
                        H[i + 1][n] = cdivi;
                    }
                }
                // Both columns are scaled by the same factor, because they are the two parts of
                // one vector.
                t = max2(fabs(H[i][n - 1]), fabs(H[i][n]));
                if ((kEps * t) * t > 1)
                    for (int j = i; j <= n; j++) {
                        H[j][n - 1] /= t;
                        H[j][n] /= t;
                    }
            }
        }
    }
    // back-transformation to the vectors of the original matrix
    for (int j = nn - 1; j >= low; j--)
        for (int i = low; i <= high; i++) {
            z = 0.0;
            // Column j of the product needs only columns 0 to j of V, as H is triangular here.
            // Running j downwards therefore lets V be overwritten in place.
            for (int k = low; k <= min1(j, high); k++) z += V[i][k] * H[k][j];
            V[i][j] = z;
        }
    return 0;
}

// Scales each eigenvector to unit length. A complex pair shares one norm over both columns: real
// part (3, 0) and imaginary part (0, 4) are both divided by 5. The column of a negative wi is
// skipped since its partner has already scaled it, and an all-zero vector is left alone.
void normalize(int n, double** vectors, const double* wi) {
    for (int i = 0; i < n; i++) {
        double sum = 0.0;
        if (wi[i] == 0.0) {
            for (int r = 0; r < n; r++) sum += vectors[r][i] * vectors[r][i];
            const double norm = sqrt(sum);
            if (norm != 0.0)
                for (int r = 0; r < n; r++) vectors[r][i] /= norm;
        } else if (wi[i] > 0.0 && i + 1 < n) {
            for (int r = 0; r < n; r++) sum += vectors[r][i] * vectors[r][i] + vectors[r][i + 1] * vectors[r][i + 1];
            const double norm = sqrt(sum);
            if (norm != 0.0)
                for (int r = 0; r < n; r++) {
                    vectors[r][i] /= norm;
                    vectors[r][i + 1] /= norm;
                }
        }
    }
}

// Leaves matrix untouched, as orthes and hqr2 work on the copy H. Vector i is column i of vectors,
// with a pair's real and imaginary parts in columns i and i + 1. Returns 0, 12 when memory runs
// out, or 34 without convergence, in which case the vectors are not normalised.
int eigenValVec(int n, double** matrix, double* wr, double* wi, double** vectors) {
    double** H = VeDMatrix(n, n);
    double* ort = VeDVector(n);
    if (!H || !ort) {
        XELO_ERR("eigenValVec: Cannot allocate temporary memory for Trim internal data structures... exiting Trim routine");
        VeFreeDMatrix(H, n, n);
        VeFreeDVector(ort);
        return 12;
    }
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) H[i][j] = matrix[i][j];
    orthes(n, ort, H, vectors);
    int result = 0;
    if (hqr2(n, ort, H, vectors, wr, wi) != 0) {
        XELO_ERR("eigenValVec: The eigenvalues did not converge in %d iterations... exiting modal analyzis and Trim routine",
                 30 * n);
        result = 34;
    } else {
        normalize(n, vectors, wi);
    }
    VeFreeDMatrix(H, n, n);
    VeFreeDVector(ort);
    return result;
}

namespace {

// One complex pair as the report shows it. wn is the distance of the eigenvalue from the origin
// and zeta is -wr / wn, so a positive zeta means decay: -0.3 + 0.4i gives wn = 0.5 and zeta = 0.6.
struct OscillatoryMode {
    int found;
    double wn, zeta, wr, wi;
};

void WriteOscillatory(FILE* f, const char* title, const OscillatoryMode& m) {
    fprintf(f, "%-24s:%s\n", title, m.zeta > 0 ? "    STABLE" : "    UNSTABLE");
    fprintf(f, "    %-20s: %10.2f %s\n", "Natural Frequency", m.wn, "rad/s");
    // The period comes from wn and not from the imaginary part, so it is that of the undamped
    // motion: 12.57 s for wn = 0.5.
    fprintf(f, "    %-20s: %10.2f %s\n", "Natrual Period", 2 * 3.1415926 / m.wn, "s");
    fprintf(f, "    %-20s: %10.2f\n", "Damping Ratio", m.zeta);
    fprintf(f, "    %-20s: %10.4f      %10.4f i\n\n", "Eigenvalue", m.wr, m.wi);
}

// Prints one real root. H carries the sign of stability: positive when the motion decays, negative
// when it grows, in which case its magnitude is printed.
void WriteReal(FILE* f, const char* title, double T, double H, double eigenvalue, bool spiral) {
    const bool stable = H > 0;
    fprintf(f, "%-24s:%s\n", title, stable ? "    STABLE" : "    UNSTABLE");
    const char* format = spiral && stable ? "    %20s: %10.2f %s\n" : "    %-20s: %10.2f %s\n";
    fprintf(f, format, "Time Constant", spiral ? fabs(T) : T, "s");
    fprintf(f, format, "Time to Half Ampl", stable ? H : -H, "s");
    fprintf(f, spiral ? "    %-20s: %10.4f\n\n" : "    %-20s: %10.4f\n\n\n", "Eigenvalue", eigenvalue);
}

}  // namespace

// Splits the modes into longitudinal and lateral by comparing velocity components of each
// eigenvector, then names them by frequency or time constant. It only writes to the report and
// returns nothing to the caller. Rows of Z are addressed through index, columns by eigenvalue.
void identifyVal(int n, const double* wr, const double* wi, double** Z, const int32_t index[9], FILE* report) {
    const int alpha = index[kAlphaDot], vv = index[kVvel], ww = index[kWvel];
    // The local tables below have 64 places.
    if (n > 64) n = 64;
    if (alpha < 0 || vv < 0 || ww < 0 || alpha >= n || vv >= n || ww >= n) return;  // filterState found them all
    int longitudinal[64] = {};
    for (int i = 0; i < n; i++) {
        // A mode is longitudinal when its Wvel entry outweighs its Vvel entry; a tie counts as
        // lateral. The second member of a pair takes its partner's answer, so the two are never
        // separated.
        if (wi[i] >= 0)
            longitudinal[i] = fabs(Z[vv][i]) < fabs(Z[ww][i]);
        else
            longitudinal[i] = i > 0 ? longitudinal[i - 1] : 0;
    }
    // the eigenvalue dominated by AlphaDot
    int alphaPos = -1;
    // Below any magnitude, so the first longitudinal candidate is taken.
    double best = -10000.0;
    for (int i = 0; i < n; i++) {
        if (!longitudinal[i] || wi[i] < 0) continue;
        // For a pair the magnitude combines the real and imaginary columns; for a real root it is
        // the single entry.
        const double v = wi[i] == 0.0 || i + 1 >= n ? fabs(Z[alpha][i]) : sqrt(Z[alpha][i] * Z[alpha][i] + Z[alpha][i + 1] * Z[alpha][i + 1]);
        if (v > best) {
            best = v;
            alphaPos = i;
        }
    }
    OscillatoryMode shortPeriod{}, phugoid{}, dutchRoll{};
    int counted = 0, split = 0;
    for (int i = 0; i < n; i++) {
        // The AlphaDot mode is left out, as it would otherwise compete for the short period and
        // phugoid places.
        if (!longitudinal[i] || wi[i] < 0 || i == alphaPos) continue;
        // A remaining longitudinal root that is real means the slow pair has split; the report
        // then prints a note in place of the phugoid.
        if (wi[i] < kEps) {
            split = 1;
            continue;
        }
        // The highest wn ends as short period and the lowest as phugoid. The first pair fills
        // both, so with pairs at 2.0 and 0.1 rad/s the second only replaces the phugoid.
        const double wn = sqrt(wr[i] * wr[i] + wi[i] * wi[i]);
        const OscillatoryMode m{1, wn, -wr[i] / wn, wr[i], wi[i]};
        if (counted == 0)
            shortPeriod = phugoid = m;
        else if (wn > shortPeriod.wn)
            shortPeriod = m;
        else if (wn < phugoid.wn)
            phugoid = m;
        counted++;
    }
    double realT[64], realH[64], realWr[64];
    int nReal = 0;
    for (int i = 0; i < n; i++) {
        if (longitudinal[i] || wi[i] < 0) continue;
        if (wi[i] > kEps) {
            const double wn = sqrt(wr[i] * wr[i] + wi[i] * wi[i]);
            // If several lateral pairs exist, the last one is kept.
            dutchRoll = OscillatoryMode{1, wn, -wr[i] / wn, wr[i], wi[i]};
        } else if (wr[i] != 0.0) {
            realT[nReal] = -1.0 / wr[i];
            // Time to half amplitude: wr = -2 gives a time constant of 0.5 s and 0.35 s here,
            // while wr = 0.05 gives -20 s and -13.86 s.
            realH[nReal] = realT[nReal] * log(2.0);
            realWr[nReal] = wr[i];
            nReal++;
        }
    }
    if (!morvexTrim.reportSwitch || !report) return;
    fprintf(report, "\n%s\n", "[Modal Analysis]");
    if (counted == 0) {
        fprintf(report, "  There is no Short Period Mode and Phugoid Mode\n\n");
    } else {
        WriteOscillatory(report, "  SHORT PERIOD MODE", shortPeriod);
        if (split)
            fprintf(report, "  Phugoid Mode has splitted into two real modes\n\n");
        else
            WriteOscillatory(report, "  PHUGOID MODE", phugoid);
    }
    // This return and the next guarantee at least two real roots below, where realT[1] is read.
    // They also end the report before any Dutch roll is printed.
    if (nReal == 1) {
        fprintf(report, "  Only ONE real root was found for the lateral modes\n");
        fprintf(report, "  Check your state matrix, this does not look like an Aircraft!\n\n");
        return;
    }
    if (nReal == 0) {
        fprintf(report, "  No real root was found for the lateral modes\n");
        fprintf(report, "  This Aircraft seems to have a Coulped roll-spiral mode shape!\n\n");
        return;
    }
    if (dutchRoll.found)
        WriteOscillatory(report, "  DUTCH ROLL MODE", dutchRoll);
    else
        fprintf(report, "  There is no Dutch Roll Mode\n\n");
    int roll = 0, spiral = 1;
    // Of the first two roots, the roll is the one with the shorter positive time constant, and a
    // growing first root is taken as the spiral. Time constants {20, 0.5} and {-20, 0.5} both make
    // the second root the roll.
    if ((realT[1] > 0 && realT[1] < realT[0]) || realT[0] < 0) {
        roll = 1;
        spiral = 0;
    }
    // the printed eigenvalues: the largest |wr| for the roll, the smallest
    // below 1000 for the spiral (0.0 when every root is 1000 or more)
    double rollWr = 0.0, spiralWr = 0.0, largest = -1000.0, smallest = 1000.0;
    for (int k = 0; k < nReal; k++) {
        if (fabs(realWr[k]) > largest) {
            largest = fabs(realWr[k]);
            rollWr = realWr[k];
        }
        if (fabs(realWr[k]) < smallest) {
            smallest = fabs(realWr[k]);
            spiralWr = realWr[k];
        }
    }
    WriteReal(report, "  SPIRAL MODE", realT[spiral], realH[spiral], spiralWr, true);
    WriteReal(report, "  ROLL MODE", realT[roll], realH[roll], rollWr, false);
}
