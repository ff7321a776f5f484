// The state matrix of the modal analysis: central differences of the
// selected derivatives through model evaluations (kept apart from the
// numerics, which need no model).
#include "XeloPrint.h"
#include "XeloTrimEval.h"
#include "XeloTrimModes.h"
#include "XeloTrimNumeric.h"

#define TAG_FILE "XeloTrimModes"

int VeModes(int nIn, const double* inputs, int nSt, const double* states, const double* perturbations,
            const uint8_t* selectColumns, const uint8_t* selectRows, int nOut, double** matrix, FILE* stepReport) {
    double* low = VeDVector(nSt);
    double* high = VeDVector(nSt);
    double* dxLow = VeDVector(nSt);
    double* dxHigh = VeDVector(nSt);
    double* yLow = VeDVector(nOut);
    double* yHigh = VeDVector(nOut);
    int result = 0;
    // All six vectors are checked together, so a single failure skips every model evaluation and
    // still reaches the shared frees below.
    if (!low || !high || !dxLow || !dxHigh || !yLow || !yHigh) {
        XELO_ERR("VeModes: Cannot allocate temporary memory for Trim internal data structures... exiting Trim routine");
        result = 12;
    } else {
        // c and r count only selected states, so the matrix is filled without gaps: with
        // selectColumns {1, 0, 0}, state 1 goes to column 0 and state 2 to column 1.
        int c = 0;
        for (int j = 0; j < nSt; j++) {
            // A zero entry means selected; non-zero skips the state.
            if (selectColumns[j] != 0) continue;
            // Both points restart from the given states, so no earlier column's perturbation
            // carries over.
            for (int i = 0; i < nSt; i++) low[i] = high[i] = states[i];
            low[j] -= perturbations[j] / 2.0;
            high[j] += perturbations[j] / 2.0;
            subsys_simout(nIn, inputs, nSt, low, dxLow, nOut, yLow, stepReport);
            subsys_simout(nIn, inputs, nSt, high, dxHigh, nOut, yHigh, stepReport);
            int r = 0;
            for (int l = 0; l < nSt; l++) {
                if (selectRows[l] != 0) continue;
                // The two points lie one whole perturbation apart, hence the undivided divisor,
                // which must not be zero: state 10 with perturbation 0.5 is evaluated at 9.75 and
                // 10.25.
                matrix[r][c] = (dxHigh[l] - dxLow[l]) / perturbations[j];
                r++;
            }
            c++;
        }
    }
    // Vectors that were never allocated are null here, which free ignores.
    VeFreeDVector(low);
    VeFreeDVector(high);
    VeFreeDVector(dxLow);
    VeFreeDVector(dxHigh);
    VeFreeDVector(yLow);
    VeFreeDVector(yHigh);
    return result;
}

