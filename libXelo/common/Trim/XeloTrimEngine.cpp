// The trim engine. VeTrim drives the steps and decides on convergence: a
// step within the tolerance is a success, the first one included (the
// improvement test only stops a trim that is not yet within it); a NaN
// norm never counts as converged. Then the checks of a single trim, the
// row of a series, the modal analysis and the release of everything, on
// every path.
#include "XeloTrimEngine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "XeloGlobals.h"
#include "XeloMorvex.h"
#include "XeloPrint.h"
#include "XeloTrimEval.h"
#include "XeloTrimModes.h"
#include "XeloTrimNumeric.h"
#include "XeloTrimReport.h"
#include "simstruc.h"

#define TAG_FILE "XeloTrimEngine"

namespace {

// Serves two tests: a singular value must exceed it to count towards a rank, and a sum of squared
// residuals must exceed it for Norm to report anything but 0.0.
const double kRankLimit = 1e-8;

// Adds the flag values themselves, so the result is a count only while the flags are 0 or 1.
// VeTrimCompute sizes its matrices from it, whereas the loops that fill them just test for
// nonzero.
int Count(const uint8_t* flags, int n) {
    int c = 0;
    for (int i = 0; i < n; i++) c += flags[i];
    return c;
}

// NaN fails both comparisons and so counts as not finite, as do the infinities and huge finite
// values such as 1e120.
bool Finite(double v) { return v > -1e99 && v < 1e99; }

// The held equations' residual norm at (derivs, outputs): sqrt(S) above
// 1e-8, else 0.0. A NaN sum stays NaN, so that it never reads as a
// converged step.
double Norm(int nSt, const double* derivs, const double* derivTargets, const uint8_t* derivFloat, int nOut,
            const double* outputs, const double* outTargets, const uint8_t* outHeld) {
    // The cutoff below applies to the sum before the root: a sum of 4e-8 gives 2e-4, while 1e-8 or
    // less gives 0.0. A nonzero norm is therefore always above 1e-4.
    double sum = 0.0;
    for (int i = 0; i < nSt; i++)
        if (!derivFloat[i]) sum += (derivs[i] - derivTargets[i]) * (derivs[i] - derivTargets[i]);
    for (int i = 0; i < nOut; i++)
        if (outHeld[i]) sum += (outputs[i] - outTargets[i]) * (outputs[i] - outTargets[i]);
    if (std::isnan(sum)) return sum;
    return sum > kRankLimit ? sqrt(sum) : 0.0;
}

}  // namespace

// Linearises the model around (inputs, states) by central differences and fills the caller's A, B,
// C and D. Only free variables get a column and only held equations get a row, both packed without
// gaps, so the blocks must be sized from the same flags. Returns 0, or 12 when memory runs out.
int VeLin(int nIn, const double* inputs, const double* inPerturb, const uint8_t* inFreeze, int nSt,
          const double* states, const double* stPerturb, const uint8_t* stFreeze, const uint8_t* derivFloat, int nOut,
          const uint8_t* outHeld, double** A, double** B, double** C, double** D, FILE* stepReport) {
    double* u = VeDVector(nIn);
    double* x = VeDVector(nSt);
    double* dLow = VeDVector(nSt);
    double* dHigh = VeDVector(nSt);
    double* yLow = VeDVector(nOut);
    double* yHigh = VeDVector(nOut);
    int result = 0;
    if (!u || !x || !dLow || !dHigh || !yLow || !yHigh) {
        XELO_ERR("VeLin: Cannot allocate temporary memory for Trim internal data structures... exiting Trim routine");
        result = 12;
    } else {
        // The four blocks in their order: A and C by the free states, B and
        // D by the free inputs; derivatives first, then outputs.
        for (int pass = 0; pass < 4; pass++) {
            // Passes 0 to 3 fill A, B, C and D: even passes perturb states, odd ones inputs; the
            // first two read derivatives, the last two outputs.
            const bool byState = pass == 0 || pass == 2;
            const bool derivatives = pass < 2;
            double** block = pass == 0 ? A : pass == 1 ? B : pass == 2 ? C : D;
            const int n = byState ? nSt : nIn;
            const uint8_t* frozen = byState ? stFreeze : inFreeze;
            const double* p = byState ? stPerturb : inPerturb;
            int col = 0;
            for (int j = 0; j < n; j++) {
                // A frozen variable is skipped without advancing col: with variable 1 of 0, 1, 2
                // frozen, variable 2 lands in column 1.
                if (frozen[j]) continue;
                // Both vectors are restored from the base point for every column, so that the
                // previous variable's perturbation does not leak into this one.
                memcpy(u, inputs, size_t(nIn) * sizeof(double));
                memcpy(x, states, size_t(nSt) * sizeof(double));
                double* var = byState ? x : u;
                const double start = var[j];
                // Half the perturbation goes to each side: a start of 10 with p = 0.2 is evaluated
                // at 9.9 and 10.1, and the difference is divided by the full 0.2. A free variable
                // therefore needs a nonzero perturbation.
                var[j] = start - p[j] / 2.0;
                subsys_simout(nIn, u, nSt, x, dLow, nOut, yLow, stepReport);
                var[j] = start + p[j] / 2.0;
                subsys_simout(nIn, u, nSt, x, dHigh, nOut, yHigh, stepReport);
                // Rows are packed like the columns: row advances only for a held equation, in
                // index order. VeTrimCompute fills its right-hand side in the same order.
                int row = 0;
                if (derivatives) {
                    for (int i = 0; i < nSt; i++)
                        if (!derivFloat[i]) block[row++][col] = (dHigh[i] - dLow[i]) / p[j];
                } else {
                    for (int i = 0; i < nOut; i++)
                        if (outHeld[i]) block[row++][col] = (yHigh[i] - yLow[i]) / p[j];
                }
                col++;
            }
        }
    }
    // Reached after a failed allocation too, so some of these pointers may be null.
    VeFreeDVector(u);
    VeFreeDVector(x);
    VeFreeDVector(dLow);
    VeFreeDVector(dHigh);
    VeFreeDVector(yLow);
    VeFreeDVector(yHigh);
    return result;
}

// Makes one relaxed Newton step: VeLin gives the Jacobian, singular value decomposition solves J
// dx = b for the negated residuals b, and the scaled dx is added to the free variables. The
// current point stays untouched; the proposal goes to the prop arrays and its residual to norm,
// and VeTrim decides whether to adopt it. Returns 0, 12 for memory, or 34 for an ill-posed setup
// or a failed solve.
int VeTrimCompute(int nIn, const double* inputs, const double* inPerturb, const uint8_t* inFreeze,
                  char* const* /*inNames*/, const double* inRelax, int nSt, const double* states,
                  const double* stPerturb, const uint8_t* stFreeze, char* const* /*stNames*/, const double* stRelax,
                  const double* derivTargets, const uint8_t* derivFloat, int nOut, const double* outTargets,
                  const uint8_t* outHeld, char* const* /*outNames*/, double* propInputs, double* propStates,
                  double* propDerivs, double* propOutputs, int* equations, int* unknowns, int* rank,
                  const char* /*systemName*/, double* norm, FILE* stepReport, int step) {
    // The flags have opposite senses: a set freeze or float flag removes an unknown or an
    // equation, while a set outHeld flag adds an equation.
    const int nFI = nIn - Count(inFreeze, nIn);
    const int nHO = Count(outHeld, nOut);
    const int nFS = nSt - Count(stFreeze, nSt);
    const int nHD = nSt - Count(derivFloat, nSt);
    // These three checks return directly because nothing has been allocated yet; later failures
    // must go through release.
    if (nSt == 0) {
        XELO_ERR("TRIM --> System must have dynamic states to be trimmed.");
        return 34;
    }
    if (nFS == 0) {
        XELO_ERR("TRIM --> Cannot freeze all dynamic states.");
        return 34;
    }
    if (nHD == 0) {
        XELO_ERR("TRIM --> Cannot float all derivatives.");
        return 34;
    }
    // Each held derivative or output is one equation and each free state or input one unknown.
    // With 12 states, 3 derivatives floated, 1 output held, 4 states frozen and 2 inputs free,
    // both counts are 10.
    const int neq = nHD + nHO, nunk = nFS + nFI;
    // Zero rows pad each matrix until it has at least as many rows as columns. For 3 equations and
    // 5 unknowns, J gets 5 rows and the augmented matrix, one column wider, gets 6.
    const int rows = neq > nunk ? neq : nunk;
    const int rowsAug = neq > nunk + 1 ? neq : nunk + 1;
    const int rowsAB = nHD > nunk ? nHD : nunk;
    // The steps of a series stay out of the step reports; VeTrim writes one row for the whole trim
    // instead.
    const bool report = morvexTrim.multiTrim == 0 && morvexTrim.reportSwitch;

    double* u0 = VeDVector(nIn);
    double** A = VeDMatrix(nHD, nFS);
    double** B = VeDMatrix(nHD, nFI);
    double** C = VeDMatrix(nHO, nFS);
    double** D = VeDMatrix(nHO, nFI);
    double* d0 = VeDVector(nSt);
    double* y0 = VeDVector(nOut);
    double** J = VeDMatrix(rows, nunk);
    double** aug = VeDMatrix(rowsAug, nunk + 1);
    double** AB = VeDMatrix(rowsAB, nunk);
    double** vJ = VeDMatrix(nunk, nunk);
    double** vAug = VeDMatrix(nunk + 1, nunk + 1);
    double** vAB = VeDMatrix(nunk, nunk);
    double* b = VeDVector(rows);
    double* wJ = VeDVector(nunk);
    double* wAug = VeDVector(nunk + 1);
    double* wAB = VeDVector(nunk);
    double* dx = VeDVector(nunk);
    // Declared ahead of the first goto, since C++ forbids jumping forward past an initialised
    // variable that is still in scope at the label. The later counters sit in their own braces for
    // the same reason.
    int result = 0;
    if (!u0 || !A || !B || !C || !D || !d0 || !y0 || !J || !aug || !AB || !vJ || !vAug || !vAB || !b || !wJ || !wAug ||
        !wAB || !dx) {
        XELO_ERR("VeTrimCompute: Cannot allocate temporary memory for Trim internal data structures... exiting Trim "
                 "routine");
        result = 12;
        goto release;
    }
    memcpy(u0, inputs, size_t(nIn) * sizeof(double));
    if ((result = VeLin(nIn, u0, inPerturb, inFreeze, nSt, states, stPerturb, stFreeze, derivFloat, nOut, outHeld, A,
                        B, C, D, stepReport)) != 0)
        goto release;
    // Evaluates the unperturbed point; d0 and y0 supply the residuals for the right-hand side.
    subsys_simout(nIn, u0, nSt, states, d0, nOut, y0, stepReport);
    if (report && stepReport) VeWritePresentTables(stepReport, d0);

    // Assembles J from the blocks, with A and B side by side above C and D. Columns hold the free
    // states first, then the free inputs; rows hold the held derivatives first, then the held
    // outputs. Rows from neq on are zero padding.
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < nunk; c++) {
            double v = 0.0;
            if (r < nHD)
                v = c < nFS ? A[r][c] : B[r][c - nFS];
            else if (r < neq)
                v = c < nFS ? C[r - nHD][c] : D[r - nHD][c - nFS];
            J[r][c] = v;
        }
        b[r] = 0.0;
    }
    {
        // k runs on from the derivatives into the outputs, matching the row order of J. The sign
        // is negative because dx has to cancel the residual: a derivative of 0.3 with target 0
        // gives -0.3.
        int k = 0;
        for (int i = 0; i < nSt; i++)
            if (!derivFloat[i]) b[k++] = -(d0[i] - derivTargets[i]);
        for (int i = 0; i < nOut; i++)
            if (outHeld[i]) b[k++] = -(y0[i] - outTargets[i]);
    }
    // The augmented matrix is J with b as an extra last column. It and AB must be copied before J
    // is decomposed, because svdcmp replaces J by the factor that svbksb later uses.
    for (int r = 0; r < rowsAug; r++)
        for (int c = 0; c <= nunk; c++) aug[r][c] = r < rows && r < neq ? (c < nunk ? J[r][c] : b[r]) : 0.0;
    for (int r = 0; r < rowsAB; r++)
        for (int c = 0; c < nunk; c++) AB[r][c] = r < nHD ? J[r][c] : 0.0;

    {
        if (svdcmp(aug, rowsAug, nunk + 1, wAug, vAug) != 0) {
            XELO_ERR("Error in svdcmp during Trim routine");
            result = 34;
            goto release;
        }
        int rankAug = 0;
        // The limit is absolute, not relative to the largest singular value, so the scaling of
        // states, inputs and equations affects the rank.
        for (int j = 0; j <= nunk; j++) rankAug += wAug[j] > kRankLimit;
        if (svdcmp(J, rows, nunk, wJ, vJ) != 0) {
            XELO_ERR("Error in svdcmp during Trim routine");
            result = 34;
            goto release;
        }
        int rankJ = 0;
        for (int j = 0; j < nunk; j++) {
            // Zeroing a negligible singular value makes the back-substitution drop that direction
            // instead of dividing by a tiny number, which would produce an enormous dx.
            if (wJ[j] > kRankLimit)
                rankJ++;
            else
                wJ[j] = 0.0;
        }
        *equations = neq;
        *unknowns = nunk;
        *rank = rankJ;
        // Written for the first step only, although the rank is computed anew in every step.
        if (step == 1 && report && fpOut) VeWriteTrimRank(fpOut, neq, nunk, rankJ);
        // A higher rank with b appended means that b lies outside the range of J, so the
        // linearised equations contradict each other. With 10 equations, rank 9 for J and 10 for
        // the augmented matrix, no dx meets them all.
        if (rankJ < neq && rankJ < rankAug && report && stepReport) VeWriteOverspecifiedNote(stepReport);
        // With contradictory equations this gives the least-squares step, and with spare unknowns
        // the smallest dx that fits, so neither case stops the trim here.
        if (svbksb(J, wJ, vJ, rows, nunk, b, dx) != 0) {
            XELO_ERR("Error in svbksb during Trim routine");
            result = 34;
            goto release;
        }
        if (svdcmp(AB, rowsAB, nunk, wAB, vAB) != 0) {
            XELO_ERR("Error in svdcmp during Trim routine");
            result = 34;
            goto release;
        }
        int rankAB = 0;
        // AB holds just the held-derivative rows. A rank below nHD means that the free states and
        // inputs cannot move all the held derivatives independently; this is only noted, not
        // treated as an error.
        for (int j = 0; j < nunk; j++) rankAB += wAB[j] > kRankLimit;
        if (rankAB < nHD && report && stepReport) VeWriteFreeIntegratorNote(stepReport);
    }
    {
        // k must walk dx in the column order of J, states before inputs, without a reset between
        // the loops. Each correction is scaled by its relaxation: dx = 0.4 with a factor of 0.5
        // moves the variable by 0.2.
        int k = 0;
        for (int i = 0; i < nSt; i++) {
            propStates[i] = states[i];
            if (!stFreeze[i]) propStates[i] += dx[k++] * stRelax[i];
        }
        for (int i = 0; i < nIn; i++) {
            propInputs[i] = u0[i];
            if (!inFreeze[i]) propInputs[i] += dx[k++] * inRelax[i];
        }
    }
    // The norm belongs to the proposed point, from a fresh model evaluation, and not to the point
    // the step started from.
    subsys_simout(nIn, propInputs, nSt, propStates, propDerivs, nOut, propOutputs, stepReport);
    *norm = Norm(nSt, propDerivs, derivTargets, derivFloat, nOut, propOutputs, outTargets, outHeld);
    if (report && fpOut) VeWriteTrimStep(fpOut, step, *norm);

release:
    // Every path after the allocations ends here. The sizes passed must repeat those used for
    // allocating, which is why the counts are const.
    VeFreeDVector(u0);
    VeFreeDMatrix(A, nHD, nFS);
    VeFreeDMatrix(B, nHD, nFI);
    VeFreeDMatrix(C, nHO, nFS);
    VeFreeDMatrix(D, nHO, nFI);
    VeFreeDVector(d0);
    VeFreeDVector(y0);
    VeFreeDMatrix(J, rows, nunk);
    VeFreeDMatrix(aug, rowsAug, nunk + 1);
    VeFreeDMatrix(AB, rowsAB, nunk);
    VeFreeDMatrix(vJ, nunk, nunk);
    VeFreeDMatrix(vAug, nunk + 1, nunk + 1);
    VeFreeDMatrix(vAB, nunk, nunk);
    VeFreeDVector(b);
    VeFreeDVector(wJ);
    VeFreeDVector(wAug);
    VeFreeDVector(wAB);
    VeFreeDVector(dx);
    return result;
}

namespace {

// The working data of one trim, released on every path.
struct TrimWork {
    double* inRelax = nullptr;
    double* stRelax = nullptr;
    double* propInputs = nullptr;
    double* propStates = nullptr;
    double* propDerivs = nullptr;
    double* propOutputs = nullptr;
    // These two come from malloc and are released with free, unlike the vectors and matrices
    // around them.
    uint8_t* selectColumns = nullptr;
    uint8_t* selectRows = nullptr;
    double** matrix = nullptr;
    double** vectors = nullptr;
    double* wr = nullptr;
    double* wi = nullptr;
    // Not closed by Release; VeTrim closes it at done.
    FILE* stepReport = nullptr;
};

// Members not yet allocated are still null here, for example the modal ones when no modal analysis
// ran. The 9 by 9 sizes must match the allocations in VeTrim.
void Release(TrimWork& w) {
    VeFreeDVector(w.inRelax);
    VeFreeDVector(w.stRelax);
    VeFreeDVector(w.propInputs);
    VeFreeDVector(w.propStates);
    VeFreeDVector(w.propDerivs);
    VeFreeDVector(w.propOutputs);
    free(w.selectColumns);
    free(w.selectRows);
    VeFreeDMatrix(w.matrix, 9, 9);
    VeFreeDMatrix(w.vectors, 9, 9);
    VeFreeDVector(w.wr);
    VeFreeDVector(w.wi);
}

}  // namespace

// Repeats VeTrimCompute until the norm is within tolerance, stops improving, turns NaN, or the
// iteration limit or an abort ends the loop. inputs and states are the starting point and are
// overwritten as steps are adopted, so a failed trim can leave them changed. Returns 0 for
// success, 34 for a trim that failed its checks, or the error code of the call that failed.
int VeTrim(int nIn, double* inputs, const uint8_t* inFreeze, const double* inPerturb, char* const* inNames, int nSt,
           double* states, const uint8_t* stFreeze, const double* stPerturb, char* const* stNames,
           const double* derivTargets, const uint8_t* derivFloat, int nOut, const double* outTargets,
           const uint8_t* outHeld, char* const* outNames, const char* systemName, uint8_t modal) {
    const bool single = morvexTrim.multiTrim == 0;
    const bool report = single && morvexTrim.reportSwitch;
    morvexTrim.trimming = 1;
    // Global flag for the duration of the trim; it is cleared after the modal analysis and again
    // at done, which covers the early exits.
    trimming = 1.0;
    TrimWork w;
    int result = 0;
    double flight[6] = {};
    double prev = 0.0, norm = 0.0;
    int equations = 0, unknowns = 0, rank = 0;
    uint32_t iteration = 0;
    int success = 0;
    int32_t index[9];
    struct tm start;

    if (VeDebugMorvex() && pModelSimStruct && pModelSimStruct->mdlInfo)
        VeDumpParameters(static_cast<const double*>(pModelSimStruct->mdlInfo->defaultParam), int(ssGetNumBlockParams(pModelSimStruct)));
    XELO_INFO(4, "trimming model ...");
    if (single && VeDebugMorvex()) VeOpenEvaluationDump();

    w.inRelax = VeDVector(nIn);
    w.stRelax = VeDVector(nSt);
    if (!w.inRelax || !w.stRelax) {
        XELO_ERR("VeTrim: Cannot allocate temporary memory for Trim internal data structures... exiting Trim routine");
        result = 12;
        goto done;
    }
    // One factor serves every variable: 1.0 takes the full Newton step, and a smaller value
    // shortens each step at the price of more iterations.
    for (int i = 0; i < nIn; i++) w.inRelax[i] = morvexTrim.TrimRelaxationFactor;
    for (int i = 0; i < nSt; i++) w.stRelax[i] = morvexTrim.TrimRelaxationFactor;
    free(previous_dx);  // null outside a trim; never two at once
    // The extra element keeps the requested size above zero, since calloc of zero bytes may return
    // null and would look like a failure.
    previous_dx = static_cast<double*>(calloc(size_t(nSt) + 1, sizeof(double)));
    if (!previous_dx) {
        XELO_ERR("VeTrim: Cannot allocate temporary memory for MORVEX previous_dx structures.... exiting Trim routine");
        result = 12;
        goto done;
    }
    VeTrimStartTime(&start);
    {
        char stem[48];
        VeTrimStem(morvexTrim.fileName, stem);
        if (!single) {
            if ((result = getMTrimInputs(flight, VeFlightKeys)) != 0) goto done;
            // The report file of a series outlives a single call: the first trim opens it, and
            // later ones find the pointer set and append their row.
            if (!morvexTrim.multiTrimReport &&
                (result = VeOpenMultiTrimReport(stem, &start, systemName, VeFlightKeys, 6,
                                                &morvexTrim.multiTrimReport)) != 0)
                goto done;
        }
        w.propInputs = VeDVector(nIn);
        w.propStates = VeDVector(nSt);
        w.propDerivs = VeDVector(nSt);
        w.propOutputs = VeDVector(nOut);
        if (!w.propInputs || !w.propStates || !w.propDerivs || !w.propOutputs) {
            XELO_ERR("VeTrim: Cannot allocate temporary memory for Trim internal data structures... exiting Trim routine");
            result = 12;
            goto done;
        }
        // No step run leaves the proposed point at the starting point.
        memcpy(w.propInputs, inputs, size_t(nIn) * sizeof(double));
        memcpy(w.propStates, states, size_t(nSt) * sizeof(double));
        memset(w.propDerivs, 0, size_t(nSt) * sizeof(double));
        memset(w.propOutputs, 0, size_t(nOut) * sizeof(double));
        if (report) {
            if ((result = VeOpenTrimReports(stem, &start, &w.stepReport)) != 0) goto done;
            VeWriteTrimReportHeader(fpOut, systemName, &start, morvexTrim.fileName, derivTargets);
            VeWriteStepReportHeader(w.stepReport, systemName);
        }
    }
    // Writes nSt entries, so the model's derivative vector must be at least that long.
    if (pModelSimStruct && ssGetdX(pModelSimStruct))
        for (int i = 0; i < nSt; i++) ssGetdX(pModelSimStruct)[i] = 0.0;

    // With an iteration limit of 0 or an abort already set, no step runs; NaN then makes the
    // single trim end as failed, where 0.0 would pass as converged.
    norm = NAN;  // no step yet
    // The abort flag is looked at between steps only, so a step under way is completed first.
    while (iteration < uint32_t(morvexTrim.TrimMaxIteration) && !morvexTrim.abort) {
        iteration++;
        if ((result = VeTrimCompute(nIn, inputs, inPerturb, inFreeze, inNames, w.inRelax, nSt, states, stPerturb,
                                    stFreeze, stNames, w.stRelax, derivTargets, derivFloat, nOut, outTargets, outHeld,
                                    outNames, w.propInputs, w.propStates, w.propDerivs, w.propOutputs, &equations,
                                    &unknowns, &rank, systemName, &norm, w.stepReport, int(iteration))) != 0)
            goto done;
        const double tol = morvexTrim.TrimTolerance;
        if (norm <= tol) {  // within the tolerance: converged, the first step too
            if (report && fpOut) VeWriteTrimBox(fpOut, VE_BOX_SUCCESS, equations, unknowns, rank);
            XELO_INFO(4, "Trim convergence successful.");
            success = 1;
            break;
        }
        // NaN needs its own test because every comparison with it is false, and the loop would go
        // on to adopt the NaN point. prev starts at 0.0, so the first step cannot stop here: its
        // norm is already above the tolerance. With a tolerance of 0.001, a move from 0.5 to
        // 0.4996 stops the trim, while a clearly growing norm does not.
        if (std::isnan(norm) || fabs(norm - prev) <= tol) {
            XELO_WARN("No further improvements within trim tolerance\n");
            break;
        }
        prev = norm;
        // The proposal becomes the next starting point only here, so a step that ends the loop by
        // a break is not copied.
        memcpy(states, w.propStates, size_t(nSt) * sizeof(double));
        memcpy(inputs, w.propInputs, size_t(nIn) * sizeof(double));
    }

    if (modal && success) {
        w.selectColumns = static_cast<uint8_t*>(malloc(size_t(nSt) + 1));
        w.selectRows = static_cast<uint8_t*>(malloc(size_t(nSt) + 1));
        w.matrix = VeDMatrix(9, 9);
        w.vectors = VeDMatrix(9, 9);
        w.wr = VeDVector(9);
        w.wi = VeDVector(9);
        if (!w.selectColumns || !w.selectRows || !w.matrix || !w.vectors || !w.wr || !w.wi) {
            XELO_ERR("VeTrim: Cannot allocate temporary memory for Trim internal data structures... exiting Trim routine");
            result = 12;
            goto done;
        }
        memset(w.selectColumns, 1, size_t(nSt));
        memset(w.selectRows, 1, size_t(nSt));
        // -1 marks a state that was not found. Both the returned count and the nine slots are
        // checked, because each slot is later used to identify a mode.
        for (auto& i : index) i = -1;
        bool missing = filterState(nSt, w.selectColumns, w.selectRows, stNames, index) != 9;
        for (int k = 0; k < 9; k++) missing = missing || index[k] == -1;
        if (missing) {
            XELO_ERR("VeTrim: Some states don't exist... exiting modal analyzis and Trim routine");
            result = 34;
            goto done;
        }
        for (int r = 0; r < 9; r++)
            for (int c = 0; c < 9; c++) w.matrix[r][c] = w.vectors[r][c] = 0.0;
        // Linearises at the proposed point, the one that met the tolerance, not at the start of
        // the last step.
        if ((result = VeModes(nIn, w.propInputs, nSt, w.propStates, stPerturb, w.selectColumns, w.selectRows, nOut,
                              w.matrix, w.stepReport)) != 0)
            goto done;
        if ((result = eigenValVec(9, w.matrix, w.wr, w.wi, w.vectors)) != 0) goto done;
    }
    trimming = 0.0;
    // A converged trim leaves the model at its trimmed point (the modal
    // analysis left it at a perturbed one), so that the trim snapshot
    // holds that point.
    if (success) {
        memcpy(inputs, w.propInputs, size_t(nIn) * sizeof(double));
        // Writes through the model's own state pointers; a missing table or a null entry is
        // skipped.
        for (int i = 0; i < nSt; i++)
            if (VeVectPtrStates && VeVectPtrStates[i]) *VeVectPtrStates[i] = w.propStates[i];
    }

    if (!single) {
        // A failed trim gets its row as well, marked by success, so the row has to be written
        // before the failure exit below. A trim that broke off with an error code has already
        // jumped to done and leaves no row.
        VeWriteMultiTrimRow(morvexTrim.multiTrimReport, flight, w.propOutputs, nOut, success);
        // The value 2 closes the series. Clearing the pointer lets the next series open a report
        // of its own.
        if (morvexTrim.multiTrim == 2) {
            fclose(morvexTrim.multiTrimReport);
            morvexTrim.multiTrimReport = nullptr;
        }
        if (!success) {
            XELO_WARN("Trim failed\n");
            result = 34;
            goto done;
        }
    } else {
        if (report && fpOut) {
            VeWriteTrimmedValues(fpOut, w.propInputs, w.propStates, w.propDerivs, w.propOutputs);
        }
        const double tol = morvexTrim.TrimTolerance;
        bool finite = true;
        for (int i = 0; i < nSt; i++) finite = finite && Finite(w.propStates[i]) && Finite(w.propDerivs[i]);
        for (int i = 0; i < nIn; i++) finite = finite && Finite(w.propInputs[i]);
        for (int i = 0; i < nOut; i++) finite = finite && Finite(w.propOutputs[i]);
        // The first matching case wins, with NaN ahead of the norm test because a NaN norm would
        // also fail that one. A converged trim still returns 34 when the counts disagree, for
        // example 10 equations, 11 unknowns and rank 10. A series skips these checks and goes by
        // success alone.
        VeTrimBox box = VE_BOX_SUCCESS;
        if (!finite || std::isnan(norm)) {
            box = VE_BOX_NAN;
            XELO_WARN("Output contains one or more NaN's. Results are certainly erroneous.");
        } else if (!(norm <= tol)) {
            box = VE_BOX_NOT_CONVERGED;
            XELO_WARN("Norm of trim error did not converge to 0.\n");
        } else if (!success) {
            box = VE_BOX_NO_IMPROVEMENT;
            XELO_WARN("No further improvements within trim tolerance.");
        } else if (equations != unknowns || equations != rank) {
            box = VE_BOX_MISMATCH;
            XELO_WARN("Equations (%3d), unknowns (%3d) and rank (%3d) do not match. Results might be inaccurate or "
                      "erroneous.\n",
                      equations, unknowns, rank);
        }
        if (box != VE_BOX_SUCCESS) {
            if (report && fpOut) VeWriteTrimBox(fpOut, box, equations, unknowns, rank);
            result = 34;
            goto done;
        }
        // Runs only after the checks above have passed; without a report it gets a null stream.
        if (modal && success) identifyVal(9, w.wr, w.wi, w.vectors, index, report ? fpOut : nullptr);
    }

done:
    // A series leaves these streams alone. Resetting the globals to null matters because the
    // writers test fpOut before using it, and a closed stream would pass that test in the next
    // trim.
    if (single) {
        if (fpOut) fclose(fpOut);
        fpOut = nullptr;
        if (w.stepReport) fclose(w.stepReport);
        w.stepReport = nullptr;
        if (fpSimout) fclose(fpSimout);
        fpSimout = nullptr;
    }
    Release(w);
    // Cleared as well as freed, because the next trim frees whatever the pointer holds before
    // allocating.
    free(previous_dx);
    previous_dx = nullptr;
    trimming = 0.0;
    return result;
}
