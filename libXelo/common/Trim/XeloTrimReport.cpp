// The trim reports, byte for byte as the analysis tool and the user read
// them. Write errors are ignored; a report that cannot be created is
// reported and ends the trim (result 5), a dump that cannot be created is
// simply not written. The start time comes from the platform's clock, so a
// test can fix the names and the date line.
#include "XeloTrimReport.h"

#include <cstdlib>
#include <cstring>

#include "XeloCommUtil.h"
#include "XeloMorvex.h"
#include "XeloPrint.h"
#include "plat/clock.h"

// Turns trim data into fixed-width text: some functions build names and open streams, the others
// print to a stream the caller hands in. One start time from VeTrimStartTime serves both the file
// name and the date line, so the two agree. VeOpenTrimReports sets the shared fpOut and
// VeOpenEvaluationDump sets fpSimout; once opened, both are left for the callers to close. The
// table sections read names, freeze flags and current values from the global trim tables, so those
// must be built first and the moment of the call decides which values are shown.
#define TAG_FILE "XeloTrimReport"

FILE* fpOut = nullptr;
FILE* fpSimout = nullptr;
// Both counters are increased before the name is built, so the first files carry 1. A file that
// cannot be created still uses up its number.
int paramDumpCounter = 0;
int simoutDumpCounter = 0;

namespace {

// The rule carries its own newline, so printing it with "%s " puts the blank at the start of the
// title line.
const char kRule[] = "----------------------------------------------------------------------\n";
// Each of the four heading formats takes exactly six strings; unused columns are passed as " " or
// "".
const char kHead1[] = "%-24s %-9s %-9s %-9s %-6s %-6s\n";
const char kHeadNl[] = "\n%-24s %-9s %-9s %-9s %-6s %-6s\n";
// Differs from kHead1 by a second blank before the last column. It matches the state rows of
// VeWriteTrimReportHeader; those of VeWritePresentTables use one blank and go with kHead1.
const char kStateHead[] = "%-24s %-9s %-9s %-9s %-6s  %-6s\n";
const char kStateHeadNl[] = "\n%-24s %-9s %-9s %-9s %-6s  %-6s\n";
const char kEq24[] = "========================";
const char kEq9[] = "=========";
const char kEq6[] = "======";

// Any nonzero flag means frozen. VeStateDerivFloat has the opposite sense, which is why the state
// rows choose its words themselves instead of calling this.
const char* Status(int frozen) { return frozen ? "Freeze" : "Float"; }

// Opens name for writing from its start (a regular file only).
FILE* Create(const char* name) {
    FILE* f = nullptr;
    // Every failure becomes null, so the callers decide whether it ends the trim or is passed
    // over.
    return XeloOpenRegularFile(name, XELO_OPEN_WRITE, &f) == 0 ? f : nullptr;
}

// States and outputs are reached through tables of pointers, so the table and the single entry are
// both tested; a missing one prints as 0.0. Inputs are a plain array and need only the first test.
double StateValue(int i) { return VeVectPtrStates && VeVectPtrStates[i] ? *VeVectPtrStates[i] : 0.0; }
double OutputValue(int i) { return VeVectPtrOutp && VeVectPtrOutp[i] ? *VeVectPtrOutp[i] : 0.0; }
double InputValue(int i) { return VeVectPtrInp ? VeVectPtrInp[i] : 0.0; }

void WriteValue(FILE* file, double value, int precision) {
    // The width of 12 is a minimum. With precision 6, 0.5 is padded to 12 characters, but
    // 1234567.5 becomes "1234567.500000", 14 characters, and pushes the rest of the line right.
    if (precision < 0)
        fprintf(file, "%12lg", value);
    else
        fprintf(file, "%12.*lf", precision, value);
}

}  // namespace

void PrintVar(FILE* file, const char* name, double value, int precision) {
    // The width pads short names and the precision cuts long ones, so the value field starts after
    // 26 characters whatever the name.
    fprintf(file, "%-25.25s ", name);
    WriteValue(file, value, precision);
    fputc('\n', file);
}

void PrintVar2(FILE* file, const char* name, double value1, double value2, int precision) {
    fprintf(file, "%-15.15s ", name);
    WriteValue(file, value1, precision);
    fputc(' ', file);
    WriteValue(file, value2, precision);
    fputc('\n', file);
}

void VeTrimStem(const char* trimFileName, char stem[48]) {
    const size_t n = strlen(trimFileName);
    // The length is unsigned, so without the test a name shorter than five would wrap to a huge
    // count. "cubic.trim" has 10 characters and keeps "cubic"; the five dropped characters are not
    // looked at.
    size_t keep = n > 5 ? n - 5 : 0;
    // Leaves the last of the 48 bytes for the terminator: a name of 60 characters would keep 55
    // and is cut to 47.
    if (keep > 47) keep = 47;
    memcpy(stem, trimFileName, keep);
    stem[keep] = '\0';
}

void VeTrimStartTime(struct tm* start) {
    const time_t t = time_t(PlatRealtimeNs() / 1000000000u);
    // A failed conversion leaves no usable fields, so they are zeroed and strftime still has
    // defined input; the stamp then reads "00-01-00_000000".
    if (!localtime_r(&t, start)) memset(start, 0, sizeof *start);
}

void VeTrimReportName(const char* stem, const struct tm* start, char* name, size_t size) {
    char stamp[64];
    // The stamp has 15 characters: 2 March 2024, 04:05:06 gives "24-03-02_040506". With a stem of
    // at most 47 characters the whole name is at most 67, well within the 128 bytes
    // VeOpenTrimReports provides.
    strftime(stamp, sizeof stamp, "%y-%m-%d_%H%M%S", start);
    snprintf(name, size, "%s_%s.out", stem, stamp);
}

void VeMultiTrimReportName(const char* stem, const struct tm* start, char* name, size_t size) {
    char stamp[64];
    strftime(stamp, sizeof stamp, "%y-%m-%d_%H%M%S", start);
    // The "MTrim" part keeps a series apart from a single trim with the same stem and start
    // second.
    snprintf(name, size, "%s_%s_%s.out", "MTrim", stem, stamp);
}

int VeOpenTrimReports(const char* stem, const struct tm* start, FILE** stepReport) {
    char name[128];
    VeTrimReportName(stem, start, name, sizeof name);
    if (!(fpOut = Create(name))) {
        XELO_ERR("Cannot create trim file %s", name);
        return 5;
    }
    // The name is fixed, so each trim replaces the step report of the one before. On failure
    // *stepReport has already become null through this assignment.
    if (!(*stepReport = Create("TrimReport.txt"))) {
        XELO_ERR("Cannot create trim report file TrimReport.txt");
        fclose(fpOut);
        // Keeps the rule that fpOut is null when closed; otherwise a later test of it would find a
        // stream that no longer exists.
        fpOut = nullptr;
        return 5;
    }
    return 0;
}

int VeOpenMultiTrimReport(const char* stem, const struct tm* start, const char* systemName, const char* const* keys,
                          int nbKeys, FILE** file) {
    char name[128];
    VeMultiTrimReportName(stem, start, name, sizeof name);
    FILE* f = Create(name);
    if (!f) {
        XELO_ERR("Cannot create multi-trim file %s", name);
        return 5;
    }
    fprintf(f, "\n\n%s ", kRule);
    fprintf(f, "\tBRINEX MULTI-TRIM REPORT FILE for %s\n", systemName);
    fprintf(f, "%s\n\n", kRule);
    // Each title takes 22 characters, the same as a value in VeWriteMultiTrimRow. The rows begin
    // with six flight values, so six keys are needed for the columns to line up.
    for (int i = 0; i < nbKeys; i++) fprintf(f, "%-20s  ", keys[i]);
    for (int i = 0; i < VE_NB_OUTPUTS; i++) fprintf(f, "%-20s  ", VeOutputNames[i]);
    fprintf(f, "Status\n");
    *file = f;
    return 0;
}

void VeWriteMultiTrimRow(FILE* file, const double flight[6], const double* outputs, int nbOutputs, int success) {
    // The newline comes first, so a blank line separates the titles from the first row and the
    // last row ends without one. Values keep five significant digits: 12345.678 prints as 12346.
    fprintf(file, "\n%-20.5g  %-20.5g  %-20.5g  %-20.5g  %-20.5g  %-20.5g  ", flight[0], flight[1], flight[2],
            flight[3], flight[4], flight[5]);
    // nbOutputs has to equal VE_NB_OUTPUTS, the count used for the titles, or the success column
    // slips out of place.
    for (int i = 0; i < nbOutputs; i++) fprintf(file, "%-20.5g  ", outputs[i]);
    fprintf(file, "%d", success);
}

void VeWriteTrimReportHeader(FILE* file, const char* systemName, const struct tm* start, const char* trimFileName,
                             const double* derivTargets) {
    fprintf(file, "\n\n%s ", kRule);
    fprintf(file, "\tBRINEX TRIM REPORT FILE for %s\n", systemName);
    fprintf(file, "%s\n\n", kRule);
    char date[64];
    // The literal text is part of the strftime format; the result has 28 characters, so the buffer
    // is ample.
    strftime(date, sizeof date, "  Date: %y/%m/%d at %H:%M:%S", start);
    fprintf(file, "%s\n", date);
    fprintf(file, "  Trim file: %s\n\n\n", trimFileName);

    fprintf(file, "INITIAL CONFIGURATION:\n\n");
    fprintf(file, " Initial Inputs:\n");
    fprintf(file, kHead1, " ", "NOMINAL", "PERTURB.", " ", "STATUS", " ");
    fprintf(file, kHead1, " ", "VALUE", "VECTOR", " ", " ", " ");
    fprintf(file, kHead1, kEq24, kEq9, kEq9, " ", kEq6, " ");
    // The run of blanks replaces the unused fourth column: 24+1+9+1+9 characters and then 11
    // blanks put the status at offset 55, below its heading. The perturbation and freeze tables
    // are indexed without a null test and need VE_NB_INPUTS entries.
    for (int i = 0; i < VE_NB_INPUTS; i++)
        fprintf(file, "%-24s %-9.3f %-9.3f           %-6s\n", VeInputNames[i], InputValue(i), g_pVeInputPerturbValues[i],
                Status(VeInputFreeze[i]));

    // No newline here, because kStateHeadNl begins with one.
    fprintf(file, "\n\n Initial States :");
    fprintf(file, kStateHeadNl, " ", "NOMINAL", "PERTURB.", "DERIV.", "STATUS", "DERIV.");
    fprintf(file, kStateHead, " ", "VALUE", "VECTOR", "VECTOR", " ", "STATUS");
    fprintf(file, kStateHead, kEq24, kEq9, kEq9, kEq9, kEq6, kEq6);
    // The derivative column shows the targets in this report, whereas VeWritePresentTables puts
    // the present derivatives there. Without targets it shows 0.0.
    for (int i = 0; i < VE_NB_STATES; i++)
        fprintf(file, "%-24s %-9.3f %-9.3f %-9.3f %-6s  %-6s\n", VeStateNames[i], StateValue(i),
                g_pVeStatePerturbValues[i], derivTargets ? derivTargets[i] : 0.0, Status(VeStateFreeze[i]),
                VeStateDerivFloat[i] ? "Float" : "Freeze");

    fprintf(file, "\n\n Initial Outputs:");
    fprintf(file, kHeadNl, " ", "NOMINAL", "", "", "STATUS", "");
    fprintf(file, kHead1, " ", "VALUE", " ", " ", " ", " ");
    fprintf(file, kHead1, kEq24, kEq9, " ", " ", kEq9, " ");
    for (int i = 0; i < VE_NB_OUTPUTS; i++)
        fprintf(file, "%-24s %-9.3f                     %-6s\n", VeOutputNames[i], OutputValue(i),
                Status(VeOutputFreeze[i]));

    fprintf(file, "\n\n\n\nTRIM RESULTS:\n");
    fprintf(file, "------------\n");
}

void VeWriteTrimRank(FILE* file, int equations, int unknowns, int rank) {
    // The pieces bring their own blanks in addition to those of the format, so the line has double
    // ones: "There are  3  equations and  4  unknowns." Joining the strings would change the
    // bytes.
    fprintf(file, "\n%s %d %s %d %s\n%s %d\n\n", "TRIM--> There are ", equations, " equations and ", unknowns,
            " unknowns.", "TRIM--> The rank of the problem is ", rank);
}

void VeWriteTrimStep(FILE* file, int step, double norm) {
    // 1.2345e-07 prints as "1.2345E-07", which fills the ten characters exactly.
    fprintf(file, "Step %d %s %-10.4E\n", step, "System trimmed, norm of the trim error=", norm);
}

// The three numbers are printed only for VE_BOX_MISMATCH; the other boxes ignore them.
void VeWriteTrimBox(FILE* file, VeTrimBox box, int equations, int unknowns, int rank) {
    static const char kTop[] =
        "\n\n******************************************************\n"
        "*                                                    *\n";
    static const char kBottom[] =
        "*                                                    *\n"
        "******************************************************\n";
    static const char kWarning[] =
        "* WARNING ! ! !                                      *\n"
        "*                                                    *\n";
    fputs(kTop, file);
    // There is no default branch: a value outside the enumeration would give a frame with no text
    // in it.
    switch (box) {
        case VE_BOX_SUCCESS:
            fputs("* SUCCESS ! ! !                                      *\n"
                  "*                                                    *\n"
                  "* Trim converged.                                    *\n",
                  file);
            break;
        case VE_BOX_NAN:
            fputs(kWarning, file);
            fputs("* Output contains one or more NaN's.  Results        *\n"
                  "* are certainly erroneous.                           *\n",
                  file);
            break;
        case VE_BOX_NOT_CONVERGED:
            fputs(kWarning, file);
            fputs("* Norm of trim error did not converge to 0.          *\n", file);
            break;
        case VE_BOX_NO_IMPROVEMENT:
            fputs(kWarning, file);
            fputs("* No further improvements within trim tolerance.     *\n", file);
            break;
        case VE_BOX_MISMATCH:
            fputs(kWarning, file);
            // Three-character fields keep the right-hand border straight for numbers up to 999.
            fprintf(file,
                    "* Equations (%3d), unknowns (%3d) and                *\n"
                    "* rank (%3d) do not match.  Results might be         *\n"
                    "* inaccurate or erroneous.                           *\n",
                    equations, unknowns, rank);
            break;
    }
    fputs(kBottom, file);
}

void VeWriteTrimmedValues(FILE* file, const double* inputs, const double* states, const double* derivs,
                          const double* outputs) {
    // The values come from the caller's arrays, not from the model's pointers, but names and
    // lengths still follow the global tables. Each array therefore needs the matching VE_NB_ count
    // of entries.
    fprintf(file, "\n\nTRIMMED INPUTS:\n--------------\n");
    for (int i = 0; i < VE_NB_INPUTS; i++) PrintVar(file, VeInputNames[i], inputs[i], 6);
    fprintf(file, "\n\nTRIMMED STATES, DERIVATIVES:\n");
    fprintf(file, "--------------  -----------\n");
    for (int i = 0; i < VE_NB_STATES; i++) PrintVar2(file, VeStateNames[i], states[i], derivs[i], 6);
    fprintf(file, "\n\nTRIMMED OUTPUTS:\n---------------\n");
    for (int i = 0; i < VE_NB_OUTPUTS; i++) PrintVar(file, VeOutputNames[i], outputs[i], 6);
}

void VeWriteStepReportHeader(FILE* file, const char* systemName) {
    fprintf(file, "\nTrimming system: %s \n\n", systemName);
}

void VeWritePresentTables(FILE* file, const double* derivs) {
    fprintf(file, "\nP R E S E N T  I N P U T S :");
    fprintf(file, kHeadNl, "NAME", "NOMINAL", "PERTURB.", " ", "STATUS", " ");
    fprintf(file, kHead1, " ", "VALUE", "VECTOR", " ", " ", " ");
    fprintf(file, kHead1, kEq24, kEq9, kEq9, " ", kEq6, " ");
    // Same row layout as the initial inputs, read again from the model at the time of the call.
    for (int i = 0; i < VE_NB_INPUTS; i++)
        fprintf(file, "%-24s %-9.3f %-9.3f           %-6s\n", VeInputNames[i], InputValue(i), g_pVeInputPerturbValues[i],
                Status(VeInputFreeze[i]));
    fprintf(file, "\nP R E S E N T  S T A T E S :");
    fprintf(file, kHeadNl, "NAME", "NOMINAL", "PERTURB.", "DERIV.", "STATUS", "DERIV.");
    fprintf(file, kHead1, " ", "VALUE", "VECTOR", "VECTOR", " ", "STATUS");
    fprintf(file, kHead1, kEq24, kEq9, kEq9, kEq9, kEq6, kEq6);
    for (int i = 0; i < VE_NB_STATES; i++)
        fprintf(file, "%-24s %-9.3f %-9.3f %-9.3f %-6s %-6s\n", VeStateNames[i], StateValue(i),
                g_pVeStatePerturbValues[i], derivs ? derivs[i] : 0.0, Status(VeStateFreeze[i]),
                VeStateDerivFloat[i] ? "Float" : "Freeze");
    fprintf(file, "\nP R E S E N T  O U T P U T S :");
    fprintf(file, kHeadNl, "NAME", "NOMINAL", "", "", "STATUS", "");
    fprintf(file, kHead1, " ", "VALUE", " ", " ", " ", " ");
    fprintf(file, kHead1, kEq24, kEq9, " ", " ", kEq9, " ");
    for (int i = 0; i < VE_NB_OUTPUTS; i++)
        fprintf(file, "%-24s %-9.3f                     %-6s\n", VeOutputNames[i], OutputValue(i),
                Status(VeOutputFreeze[i]));
}

void VeWriteOverspecifiedNote(FILE* file) {
    fprintf(file, "%s%s\n%s\n", "TRIM--> System is overspecified or rank deficient. ", "Solution may be approximate.",
            "TRIM--> Results may improve if some constraints are removed.");
}

void VeWriteFreeIntegratorNote(FILE* file) {
    fprintf(file, "%s\n%s\n%s\n", "TRIM--> System has free integrators.  Solution may be approximate.",
            "        Results may improve if some constraints are removed, or if",
            "        some derivatives ares set floating.");
}

void VeWriteRandomOutput(FILE* file, const char* name, double previous, double current) {
    // With six decimals, two values that differ by less than about 1e-6 can look equal in this
    // line.
    fprintf(file, "Possible random process for output \"%s\"    PrevOut=%f    currOut=%f.\n", name, previous, current);
}

void VeWriteRandomState(FILE* file, const char* name, double previous, double current) {
    fprintf(file, "Possible random process for state \"%s\"     PrevSD=%f   CurrSD=%f.\n", name, previous, current);
}

void VeWriteIterations(FILE* file, int passes) { fprintf(file, "subsys_simout() iterations: %d\n", passes); }

// Reads the environment on each call and keeps nothing, and only presence counts: a value of "0"
// also gives 1.
int VeDebugMorvex(void) { return getenv("DEBUG_MORVEX") != nullptr; }

void VeDumpParameters(const double* rtP, int n) {
    char name[64];
    snprintf(name, sizeof name, "PARAM_TRIM_%d.txt", ++paramDumpCounter);
    // Sent before the file is created, so the message appears even when no dump follows.
    XELO_INFO(4, "\nDump in parameter file %s\n", name);
    FILE* f = Create(name);
    if (!f) return;
    for (int i = 0; i < n; i++) {
        fprintf(f, "%d: %f  ", i, rtP[i]);
        // Ten parameters to a line: with n = 12 the break comes after index 9, and indices 10 and
        // 11 end the file without a newline.
        if ((i + 1) % 10 == 0) fputc('\n', f);
    }
    fclose(f);
}

void VeOpenEvaluationDump(void) {
    char name[64];
    snprintf(name, sizeof name, "SUBSYS_SIMOUT_%d.txt", ++simoutDumpCounter);
    // A stream still held in fpSimout is not closed here, so the caller has to close it before
    // opening the next dump.
    fpSimout = Create(name);
}

namespace {
// Writes one value per line without an index, so the position below the title identifies it. A
// count of 0 leaves the title alone.
void DumpValues(FILE* file, const char* title, const double* values, int n) {
    fputs(title, file);
    for (int i = 0; i < n; i++) fprintf(file, "%f\n", values[i]);
}
}  // namespace

// The stream must not be null, and fpSimout is null when its dump could not be created, so the
// caller has to test it first.
void VeWriteEvaluationBefore(FILE* file, const double* inputs, int nbInputs, const double* states, int nbStates) {
    fputs("\n\n-------------------------BEFORE-----------------------------\n", file);
    DumpValues(file, "\nINPUTS :\n", inputs, nbInputs);
    DumpValues(file, "\nSTATES:\n", states, nbStates);
}

void VeWriteEvaluationAfter(FILE* file, const double* inputs, int nbInputs, const double* states, int nbStates,
                            const double* derivs, const double* outputs, int nbOutputs) {
    fputs("\n\n-------------------------AFTER-----------------------------\n", file);
    DumpValues(file, "\nINPUTS :\n", inputs, nbInputs);
    DumpValues(file, "\nSTATES:\n", states, nbStates);
    // Derivatives share the count of the states. They and the outputs appear only in this half of
    // the dump, which shows inputs and states again for comparison.
    DumpValues(file, "\nSTATES_DERIVATIVES:\n", derivs, nbStates);
    DumpValues(file, "\nOUTPUTS :\n", outputs, nbOutputs);
}
