// The trim reports: the trim report file and the trim step report of a
// single trim, the multi-trim report of a series, and with DEBUG_MORVEX
// the parameter and evaluation dumps; their names, openings and contents.
// The trim engine and the model evaluation write them at their points.
#pragma once
#include <cstdio>
#include <ctime>

// The open trim report file and evaluation dump; null when closed.
extern FILE* fpOut;
extern FILE* fpSimout;
// The dump counters (0 at start-up); each file takes the increased value.
extern int paramDumpCounter;
extern int simoutDumpCounter;

// One result line: the name cut or padded to 25 characters, " ", the value
// ("%12.*lf", or "%12lg" for a negative precision), a newline.
void PrintVar(FILE* file, const char* name, double value, int precision);
// The same with the name in 15 characters and two values.
void PrintVar2(FILE* file, const char* name, double value1, double value2, int precision);

// The trim file's name less its last five characters (empty for five or
// fewer), cut to 47 characters.
void VeTrimStem(const char* trimFileName, char stem[48]);
// The local time of the platform's clock, taken once at the start of a trim.
void VeTrimStartTime(struct tm* start);
// The names of the trim report and multi-trim report files.
void VeTrimReportName(const char* stem, const struct tm* start, char* name, size_t size);
void VeMultiTrimReportName(const char* stem, const struct tm* start, char* name, size_t size);

// Opens the trim report file (fpOut) and then "TrimReport.txt" (mode "w").
// 0; 5 after "Cannot create trim file %s" or "Cannot create trim report
// file TrimReport.txt" (then neither stays open).
int VeOpenTrimReports(const char* stem, const struct tm* start, FILE** stepReport);
// Creates the multi-trim report file with its header: the flight keys and
// the output names as column titles. 0 with *file, or 5 after "Cannot
// create multi-trim file %s".
int VeOpenMultiTrimReport(const char* stem, const struct tm* start, const char* systemName, const char* const* keys,
                          int nbKeys, FILE** file);
// A row of a series: six flight parameters, the proposed outputs, success.
void VeWriteMultiTrimRow(FILE* file, const double flight[6], const double* outputs, int nbOutputs, int success);

// The trim report file's sections up to "TRIM RESULTS" (header, date, trim
// file, the initial inputs, states and outputs from the trim tables;
// derivTargets: one derivative target per state).
void VeWriteTrimReportHeader(FILE* file, const char* systemName, const struct tm* start, const char* trimFileName,
                             const double* derivTargets);
void VeWriteTrimRank(FILE* file, int equations, int unknowns, int rank);
void VeWriteTrimStep(FILE* file, int step, double norm);
enum VeTrimBox { VE_BOX_SUCCESS, VE_BOX_NAN, VE_BOX_NOT_CONVERGED, VE_BOX_NO_IMPROVEMENT, VE_BOX_MISMATCH };
void VeWriteTrimBox(FILE* file, VeTrimBox box, int equations, int unknowns, int rank);
// The trimmed inputs, states with derivatives and outputs.
void VeWriteTrimmedValues(FILE* file, const double* inputs, const double* states, const double* derivs,
                          const double* outputs);

// The trim step report's parts.
void VeWriteStepReportHeader(FILE* file, const char* systemName);
// The present inputs, states (with the present derivatives) and outputs.
void VeWritePresentTables(FILE* file, const double* derivs);
void VeWriteOverspecifiedNote(FILE* file);
void VeWriteFreeIntegratorNote(FILE* file);
void VeWriteRandomOutput(FILE* file, const char* name, double previous, double current);
void VeWriteRandomState(FILE* file, const char* name, double previous, double current);
void VeWriteIterations(FILE* file, int passes);

// 1 when DEBUG_MORVEX is present (any value).
int VeDebugMorvex(void);
// Writes PARAM_TRIM_<n>.txt of the n parameters (after the counter is
// increased); nothing when it cannot be created.
void VeDumpParameters(const double* rtP, int n);
// Opens SUBSYS_SIMOUT_<n>.txt into fpSimout (after the counter is
// increased); fpSimout stays null when it cannot be created.
void VeOpenEvaluationDump(void);
// The dump of one settling pass: before and after the model step.
void VeWriteEvaluationBefore(FILE* file, const double* inputs, int nbInputs, const double* states, int nbStates);
void VeWriteEvaluationAfter(FILE* file, const double* inputs, int nbInputs, const double* states, int nbStates,
                            const double* derivs, const double* outputs, int nbOutputs);
