// Runs svdcmp and svbksb on matrices read from standard input, for the
// oracle script. Each case: "m n", m*n elements row by row, m elements of b;
// the answer: the result, then W, U (m x n), V (n x n) row by row, and x
// solved after every W <= 1e-8 was set to 0.0, all with 17 digits.
#include <cstdio>
#include <vector>

#include "XeloTrimNumeric.h"

int main() {
    int m, n;
    while (scanf("%d %d", &m, &n) == 2) {
        double** a = VeDMatrix(m, n);
        double** v = VeDMatrix(n, n);
        std::vector<double> w(size_t(n) + 1), b(size_t(m) + 1), x(size_t(n) + 1);
        for (int i = 0; i < m; i++)
            for (int j = 0; j < n; j++)
                if (scanf("%lf", &a[i][j]) != 1) return 2;
        for (int i = 0; i < m; i++)
            if (scanf("%lf", &b[size_t(i)]) != 1) return 2;
        int r = svdcmp(a, m, n, w.data(), v);
        printf("%d\n", r);
        if (r == 0) {
            for (int j = 0; j < n; j++) printf("%.17g ", w[size_t(j)]);
            printf("\n");
            for (int i = 0; i < m; i++)
                for (int j = 0; j < n; j++) printf("%.17g ", a[i][j]);
            printf("\n");
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++) printf("%.17g ", v[i][j]);
            printf("\n");
            for (int j = 0; j < n; j++)
                if (w[size_t(j)] <= 1e-8) w[size_t(j)] = 0.0;
            if (svbksb(a, w.data(), v, m, n, b.data(), x.data()) != 0) return 3;
            for (int j = 0; j < n; j++) printf("%.17g ", x[size_t(j)]);
            printf("\n");
        }
        fflush(stdout);
        VeFreeDMatrix(a, m, n);
        VeFreeDMatrix(v, n, n);
    }
    return 0;
}
