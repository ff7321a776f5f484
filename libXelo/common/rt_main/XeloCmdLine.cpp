// The command line and the start-up environment. Arguments are read as one
// number each, with blanks allowed around it and nothing else; numbers that
// overflow or that leave the ranges a per-node table or a step can take are
// refused. Environment values are outside input: compared, never copied.
#include "XeloCmdLine.h"

#include <cerrno>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "XeloGlobals.h"
#include "XeloIOUtil.h"
#include "XeloPrint.h"
#include "plat/realtime.h"

// Turns the six arguments and the start-up variables into globals the rest of the program reads.
// The parser tests the five numeric arguments before it stores the first result, and keeps a
// description of the last refusal for XeloCmdLineProblem. The XeloRead functions do not depend on
// one another: each looks up its own variables through the XeloEnv helpers and sets globals or
// returns a value. An unset variable selects a default, except that DISABLE_INT and HIGH_PRIO then
// leave their globals as they were. The globals are written without a lock.
#define TAG_FILE "XeloCmdLine"

namespace {

const char* Tag(void) { return global_print_level <= 3 ? TAG_FILE : ""; }

// Judges the tail that strtod or strtol left unread: "0.001 " passes, "0.001s" does not. The cast
// is needed because isspace is undefined for negative char values.
bool OnlyBlanks(const char* s) {
    while (*s && isspace(static_cast<unsigned char>(*s))) s++;
    return *s == '\0';
}

// One floating-point number with optional blanks around it.
bool ReadDouble(const char* s, double* out) {
    if (!s) return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(s, &end);
    // end == s means nothing was converted, so an empty or blank argument is refused. Overflow is
    // left to the caller: strtod then gives an infinity, which its isfinite test refuses.
    if (end == s || !OnlyBlanks(end)) return false;
    *out = v;
    return true;
}

// One decimal integer with optional blanks around it, within 32 bits.
bool ReadInt(const char* s, long* out) {
    if (!s) return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    // Where long has 64 bits, 3000000000 converts without ERANGE and the INT32 bounds refuse it;
    // where long has 32 bits, ERANGE reports it.
    if (end == s || errno == ERANGE || v < INT32_MIN || v > INT32_MAX || !OnlyBlanks(end)) return false;
    *out = v;
    return true;
}

void PrintError(const char* text) {
    if (global_print_level <= 4) XeloPrintDebug(XELO_PREFIX_ERROR, Tag(), "%s", text);
}

char gProblem[256];
// Tells whether gProblem belongs to the last parse, so the text itself need not be cleared.
bool gHasProblem = false;

// Notes that argument `index` (1 to 5) was refused, with what it held (cut
// and with unprintable bytes shown as '?') and what it takes.
void NoteBadArgument(int index, const char* given) {
    // Both tables begin with an unused entry so that index can be the argument's own number.
    static const char* const kWhat[] = {"", "the calculation step in seconds", "the logical node", "the instance id",
                                        "the master flag", "the simulation mode"};
    static const char* const kTakes[] = {"", "one number above 0", "one whole number from 1 to 22",
                                         "one whole number whose low 16 bits are not all 0", "one whole number",
                                         "one whole number from 0 to 4"};
    char shown[48];
    size_t n = 0;
    // Keeps at most 47 characters and room for the NUL: a 60-character argument shows its first
    // 47, then "...". A null argument shows as empty text.
    for (const char* p = given ? given : ""; *p && n + 1 < sizeof shown; p++)
        shown[n++] = isprint(static_cast<unsigned char>(*p)) ? *p : '?';
    shown[n] = '\0';
    const bool cut = given && strlen(given) > n;
    snprintf(gProblem, sizeof gProblem, "argument %d, %s, is \"%s%s\" (%s expected)", index, kWhat[index], shown,
             cut ? "..." : "", kTakes[index]);
    gHasProblem = true;
}

void Info(int level, const char* text) {
    if (global_print_level <= level) XeloPrintDebug(XELO_PREFIX_INFO, Tag(), "%s", text);
}

}  // namespace

int XeloEnvIs(const char* name, const char* text) {
    const char* v = getenv(name);
    return v && strcmp(v, text) == 0;
}

int XeloEnvIsAnyCase(const char* name, const char* text) {
    const char* v = getenv(name);
    return v && strcasecmp(v, text) == 0;
}

// Text that does not start with a number gives 0, not dflt: the default stands for an unset
// variable only.
int XeloEnvInt(const char* name, int dflt) {
    const char* v = getenv(name);
    return v ? atoi(v) : dflt;
}

// Compares word by word. With the list "alpha model2" and the name "model", the second word
// matches five characters but goes on with '2', so the result is 0.
int XeloNameInList(const char* list, const char* model) {
    if (!list || !model || !*model) return 0;
    size_t n = strlen(model);
    const char* p = list;
    while (*p == ' ' || *p == '\t') p++;
    while (*p) {
        // Fewer characters remain than the name has, so no later word can match; this also keeps
        // p[n] below within the string.
        if (strlen(p) < n) return 0;
        if (strncasecmp(p, model, n) == 0 && (p[n] == '\0' || p[n] == ' ' || p[n] == '\t')) return 1;
        while (*p && *p != ' ' && *p != '\t') p++;
        while (*p == ' ' || *p == '\t') p++;
    }
    return 0;
}

// Stops at the first refusal, so one problem is reported at a time. A refused line leaves the
// executive's globals as they were, because they are assigned after the last test.
int XeloParseCommandLine(int argc, char** argv) {
    gHasProblem = false;
    // argc counts the program name too. The sixth argument, the controller address, is counted but
    // not examined here.
    if (argc != 7) {
        PrintError("Invalid number of arguments received");
        snprintf(gProblem, sizeof gProblem, "%d arguments given, 6 expected", argc > 0 ? argc - 1 : 0);
        gHasProblem = true;
        return 1;
    }
    // The negated comparison below also refuses NaN, for which step > 0.0 is false.
    double step;
    long node, instance, master, mode;
    // A step must be a finite number above 0; a node indexes tables of 23
    // entries (1 to 22); an instance id needs non-zero low 16 bits.
    if (!ReadDouble(argv[1], &step) || !(step > 0.0) || !std::isfinite(step)) {
        PrintError("Invalid argument");
        NoteBadArgument(1, argv[1]);
        return 1;
    }
    if (!ReadInt(argv[2], &node) || node < 1 || node >= XELO_MAX_NODES) {
        PrintError("Invalid argument");
        NoteBadArgument(2, argv[2]);
        return 1;
    }
    // 65536 has zero low bits and is refused, 65537 is stored as 1, and -1 wraps to give 65535.
    if (!ReadInt(argv[3], &instance) || (uint32_t(instance) & 0xFFFFu) == 0) {
        PrintError("Invalid argument");
        NoteBadArgument(3, argv[3]);
        return 1;
    }
    if (!ReadInt(argv[4], &master)) {
        PrintError("Invalid argument");
        NoteBadArgument(4, argv[4]);
        return 1;
    }
    // Modes other than 0 to 4 would be neither real time nor simulation for
    // the rest of the executive: they are refused.
    if (!ReadInt(argv[5], &mode) || mode < 0 || mode > 4) {
        PrintError("Invalid argument");
        NoteBadArgument(5, argv[5]);
        return 1;
    }
    calcStep = step;
    initialCalcStep = step;
    XeloLogicalNode = int32_t(node);
    XeloInstanceId = uint16_t(uint32_t(instance) & 0xFFFFu);
    XeloMaster = int32_t(master);
    argXeloSimMode = int32_t(mode);
    return 0;
}

const char* XeloCmdLineProblem(void) { return gHasProblem ? gProblem : nullptr; }

// Each call rewrites the same static buffer, so an earlier result changes with it.
// "/opt/run/model" is shown as "model", and a null or empty name as "program".
const char* XeloCmdLineUsage(const char* program) {
    static char usage[512];
    const char* name = program ? strrchr(program, '/') : nullptr;
    name = name ? name + 1 : (program && *program ? program : "program");
    snprintf(usage, sizeof usage,
             "Usage: %.200s STEP NODE INSTANCE MASTER MODE HOST:PORT (step in seconds above 0, logical node 1 to 22, "
             "instance id, master flag, simulation mode 0 to 4, controller address)",
             name);
    return usage;
}

// Modes 1, 3 and 4 end as mode 1, and mode 2 is mode 0 with XeloSyncOS set. XeloSyncOS is cleared
// first so that an earlier mode 2 leaves no trace.
void XeloMapSimulationMode(int32_t given) {
    XeloSyncOS = 0;
    switch (given) {
        case 0:
            XeloSimulationMode = 0;
            break;
        case 1:
        case 4:
            XeloSimulationMode = 1;
            break;
        case 2:
            XeloSimulationMode = 0;
            XeloSyncOS = 1;
            break;
        case 3:
            Info(4, "Simulation without data loss is no longer supported.");
            Info(4, "Switching to simulation mode.");
            XeloSimulationMode = 1;
            break;
        default:
            XeloSimulationMode = given;
            break;
    }
}

// Can set the flag but does not clear it. The variable holds either ON or a list of model names,
// of which MODEL_NAME must be one.
void XeloReadDisableInt(void) {
    const char* v = getenv("DISABLE_INT");
    if (!v) return;
    if (strcasecmp(v, "ON") == 0 || XeloNameInList(v, MODEL_NAME)) XeloDisableInt = 1;
}

// XeloControllerReplyTimeout uses its debug default when this flag is set.
void XeloReadTimeoutExt(void) { XeloTimeoutExt = XeloEnvIs("XELO_DEBUG", "ON") ? 1 : 0; }

int XeloReadDebugMainProc(void) { return XeloEnvIsAnyCase("DEBUG_MAIN_PROC", "ON"); }

// With XeloAutoRunMode set, SendPidPorts returns at once and WaitAllNodeOk does no more than a
// status merge.
void XeloReadAutoRun(void) {
    int on = XeloEnvIs("XeLoAuToRuN", "RECONNECT");
    XeloAutoRunMode = on ? 1 : 0;
    XeloAutoStart = on ? 1 : 0;
}

void XeloReadCacheInitLoop(void) { cacheInitLoop = XeloEnvInt("CACHE_INIT_LOOP", 0); }

// Case matters: "udp/ip" matches neither text and gives 6, as an unset variable does.
int16_t XeloReadCommRt(void) {
    if (XeloEnvIs("COMM_RT", "UDP/IP")) return 5;
    if (XeloEnvIs("COMM_RT", "LUMERIC")) return 8;
    return 6;
}

void XeloReadMonitoring(void) {
    G_MONITORING_ON = (XeloEnvIsAnyCase("MONITORING", "ON") || XeloEnvIsAnyCase("MONITORING_BLOCK", "ON")) ? 1 : 0;
}

int XeloThreadFlag(const char* name) { return XeloEnvIsAnyCase(name, "main_thread") ? 0 : 1; }

void XeloReadSnapshot(void) {
    if (XeloEnvIsAnyCase("SNAPSHOT", "OFF")) {
        snapshotEnabled = 0;
        if (global_print_level <= 4) XeloPrintDebug(XELO_PREFIX_WARNING, Tag(), "Snapshot disabled.");
    } else {
        snapshotEnabled = 1;
        Info(1, "Snapshot enabled.");
    }
}

void XeloReadTcpip(void) {
    int d = XeloEnvInt("TCPIP_DELAY", 0), p = XeloEnvInt("TCPIP_PERIOD", 0);
    TCPIP_time = d > 0 ? d : 0;
    TCPIP_ready = p > 0 ? p : 0;
}

// Unset gives -1 and no log; 5 allocates 10 records. The cap is applied before the doubling, so n
// is at most 2000000 and fits 32 bits.
int XeloReadMaxOverruns(void) {
    XeloStopOnOverrun = XeloEnvInt("MAX_OVERRUNS", -1);
    if (XeloStopOnOverrun > XELO_MAX_OVERRUNS_CAP) XeloStopOnOverrun = XELO_MAX_OVERRUNS_CAP;
    if (XeloStopOnOverrun < -1) XeloStopOnOverrun = 0;  // any other number: counted and totalled
    if (XeloStopOnOverrun > 0) {
        int32_t n = 2 * XeloStopOnOverrun;
        Overrun = static_cast<OverrunRecord*>(calloc(size_t(n), sizeof(OverrunRecord)));
        if (!Overrun) return 1;
        (void)PlatPrefault(Overrun, size_t(n) * sizeof(OverrunRecord));  // written by the step that overruns
        // Stored after the allocation succeeded, so the capacity does not promise records that
        // were not obtained.
        XeloOverrunCapacity = n;
    }
    return 0;
}

void XeloReadTimingOutp(void) {
    if (XeloEnvIsAnyCase("TIMING_OUTP", "ON")) {
        timing_outp = 1;
        VeInitIOAccess();
    } else {
        timing_outp = 0;
    }
}

void XeloReadNoAcq(void) {
    if (XeloEnvIsAnyCase("NO_ACQ", "ON") || XeloEnvIsAnyCase("NO_ACQ", "1")) {
        callAcq = 0;
        if (global_print_level <= 4)
            XeloPrintDebug(XELO_PREFIX_WARNING, Tag(), "No call to the function XeloAcq_Data() will be made.");
    } else if (XeloEnvIsAnyCase("NO_ACQ", "QZR")) {
        callAcq = 2;
    } else {
        callAcq = 1;
    }
}

// The mask keeps the low 8 bits: 300 becomes 44 and -1 becomes 255.
void XeloReadHighPrio(void) {
    if (!getenv("HIGH_PRIO")) return;
    hiPrioSimulation = XeloEnvInt("HIGH_PRIO", 0) & 0xFF;
    if (global_print_level <= 4)
        XeloPrintDebug(XELO_PREFIX_WARNING, Tag(), "Main Process priority increased to %d", hiPrioSimulation);
}

void XeloSetMessagePrecisionFactor(void) { XeloMessagePrecisionFactor = XeloEnvInt("MSG_PRECISION_FACTOR", 0); }
