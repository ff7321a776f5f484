// Runs eigenValVec on matrices read from standard input, for the oracle
// script. Each case: "n", then n*n elements row by row; the answer: the
// result, then wr, wi and the eigenvector rows, all with 17 digits.
#include <cstdio>
#include <vector>

#include "XeloTrimModes.h"
#include "XeloTrimNumeric.h"

int main() {
    int n;
    while (scanf("%d", &n) == 1) {
        double** a = VeDMatrix(n, n);
        double** z = VeDMatrix(n, n);
        std::vector<double> wr(size_t(n) + 1), wi(size_t(n) + 1);
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++) {
                if (scanf("%lf", &a[i][j]) != 1) return 2;
                z[i][j] = 0.0;
            }
        int r = eigenValVec(n, a, wr.data(), wi.data(), z);
        printf("%d\n", r);
        for (int i = 0; i < n; i++) printf("%.17g ", wr[size_t(i)]);
        printf("\n");
        for (int i = 0; i < n; i++) printf("%.17g ", wi[size_t(i)]);
        printf("\n");
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++) printf("%.17g ", z[i][j]);
        printf("\n");
        fflush(stdout);
        VeFreeDMatrix(a, n, n);
        VeFreeDMatrix(z, n, n);
    }
    return 0;
}
