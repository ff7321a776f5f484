// The host's system-control commands (host client 0): each raises a pending
// command that the status word spreads to every subsystem, or is answered at
// once; and the installation of the handlers of every host client.
// A handler never changes the execution state itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Signals.h"
#include "XeloBytes.h"
#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloHostRequest.h"
#include "XeloHostSend.h"
#include "XeloMRate.h"
#include "XeloMorvex.h"
#include "XeloParameters.h"
#include "XeloPrint.h"
#include "XeloRtBlobs.h"
#include "XeloRtSnapshot.h"
#include "XeloStatus.h"
#include "XeloSync.h"
#include "XeloSyncOs.h"
#include "XeloSysNotify.h"

#define TAG_FILE "XeloHostCommands"

XeloLastSysCmd* XeloRecvMainCtrlData = &gLastSysCmd;

namespace {

#define INFO XELO_INFO
#define WARN XELO_WARN
#define ERR XELO_ERR

// The outcome of one command: whether it is answered at once, and with what.
struct Answer {
    bool immediate = false;
    bool refused = false;
    char text[CS_SYS_TEXT_MAX + 1] = "";
};

// The command is refused: answered at once, marked refused, with the text
// (also printed, as an error or a warning).
void RefuseWith(Answer* a, const char* text, bool warning = false) {
    a->immediate = true;
    a->refused = true;
    snprintf(a->text, sizeof a->text, "%s", text);
    if (warning)
        WARN("%s", text);
    else
        ERR("%s", text);
}

// The float step as "%.6f" prints it, read back.
double PrintedStep(float f) {
    char text[64];
    snprintf(text, sizeof text, "%.6f", double(f));
    return strtod(text, nullptr);
}

// The float step of codes 8 and 9; NaN when the payload ends before it.
float StepField(const uint8_t* m, int32_t len) {
    float f = NAN;
    if (len >= XELO_SYSCTRL_STEP_OFFSET + 4) memcpy(&f, m + XELO_SYSCTRL_STEP_OFFSET, sizeof f);
    return f;
}

// The step of codes 8 and 9 (times speedFactor, which becomes 1 when 0), or
// false with the refusal.
bool CommandedStep(const uint8_t* m, int32_t len, const char* command, double* step, Answer* a) {
    if (speedFactor == 0) speedFactor = 1;
    *step = PrintedStep(StepField(m, len)) * speedFactor;
    const char* why = "";
    if (XeloStepCanBePaced(*step, &why)) return true;
    char text[CS_SYS_TEXT_MAX + 1];
    snprintf(text, sizeof text, "%s command ignored. Step %f s refused: %s.", command, *step, why);
    RefuseWith(a, text);
    return false;
}

// Copies the NUL-ended text from offset of the payload into field (size
// bytes), bounded by the payload and the field. False when the text does not
// fit the field.
bool CopyName(const uint8_t* m, int32_t len, int32_t offset, char* field, size_t size) {
    field[0] = '\0';
    if (len <= offset) return true;
    const size_t avail = size_t(len - offset);
    const char* text = reinterpret_cast<const char*>(m + offset);
    const size_t n = strnlen(text, avail < size ? avail : size);
    if (n >= size) return false;
    memcpy(field, text, n);
    field[n] = '\0';
    return true;
}

// A file name the trim and time-vector commands may turn into a path under
// the model's directory: one that is absolute, has a ".." component or a
// control character is refused, with the reason.
bool NameIsConfined(const char* name, const char* command, const char* what, Answer* a) {
    const char* why = name[0] == '/' ? "an absolute path is not allowed" : XeloHostNameRefusal(name);
    if (why == nullptr) return true;
    char text[CS_SYS_TEXT_MAX + 1];
    snprintf(text, sizeof text, "%s command ignored. The %s file must be a name in the model's directory: %s.",
             command, what, why);
    RefuseWith(a, text);
    return false;
}

// Copies the named file of the model's directory into the analysis tool's
// output directory, when that is set; failures are reported and ignored.
// Both ends must be regular files (the copy may make the second) and are
// opened without waiting; a copy that cannot be written whole is removed.
// When both names reach the same file (the output directory is the model's,
// by whatever spelling: ".", a symbolic link, a hard link), nothing is
// copied: opening the destination for writing would empty the source, and
// the request goes on with the file as it is.
void CopyToOutPath(const char* name) {
    if (morvexOutPath[0] == '\0') return;
    char from[4096], to[4096];
    int a = snprintf(from, sizeof from, "%s/%s", originalModelPath, name);
    int b = snprintf(to, sizeof to, "%s/%s", morvexOutPath, name);
    if (a < 0 || size_t(a) >= sizeof from || b < 0 || size_t(b) >= sizeof to) {
        ERR("Could not copy %s to %s: path too long", name, morvexOutPath);
        return;
    }
    FILE* in = nullptr;
    FILE* out = nullptr;
    const char* failed = nullptr;  // the file that failed
    const char* why = nullptr;
    int r = XeloOpenRegularFile(from, XELO_OPEN_READ, &in, &why);
    if (r != 0) {
        failed = from;
    } else {
        struct stat source, destination;
        if (fstat(fileno(in), &source) == 0 && stat(to, &destination) == 0 && source.st_dev == destination.st_dev &&
            source.st_ino == destination.st_ino) {
            fclose(in);
            return;
        }
        r = XeloOpenRegularFile(to, XELO_OPEN_WRITE, &out, &why);
        if (r != 0) failed = to;
    }
    if (failed) {
        if (r == XELO_OPEN_REFUSED)
            ERR("Could not copy %s to %s: %s is %s", from, to, failed, why);
        else
            ERR("Could not copy %s to %s: %s", from, to, strerror(errno));
        if (in) fclose(in);
        return;
    }
    char buf[4096];
    int err = 0;
    for (;;) {
        const size_t n = fread(buf, 1, sizeof buf, in);
        if (n > 0 && fwrite(buf, 1, n, out) != n) {
            err = errno;
            break;
        }
        if (n < sizeof buf) {
            if (ferror(in)) err = errno != 0 ? errno : EIO;
            break;
        }
    }
    fclose(in);
    if (fflush(out) != 0 && err == 0) err = errno;
    if (fclose(out) != 0 && err == 0) err = errno;
    if (err != 0) {
        unlink(to);
        ERR("Could not copy %s to %s: %s; the copy is removed", from, to, strerror(err));
    }
}

bool Paused(void) { return XeloExecState.load() == XELO_STATE_PAUSED; }

// A trim is answered at once; one that cannot start is refused, so that the
// host waits for no result.
void Trim(const uint8_t* m, int32_t len, Answer* a) {
    a->immediate = true;
    if (!morvexOnTarget) return RefuseWith(a, "TRIM command ignored. Model has not been loaded for MORVEX.");
    char name[sizeof morvexTrim.fileName];
    if (!CopyName(m, len, XELO_SYSCTRL_TRIM_NAME_OFFSET, name, sizeof name))
        return RefuseWith(a, "TRIM command ignored. The trim file name is too long.");
    if (name[0] == '\0') {
        if (morvexTrim.trimming)
            morvexTrim.abort = 1;
        else
            WARN("ABORT TRIM command ignored. Not trimming");
        return;
    }
    if (!Paused()) return RefuseWith(a, "TRIM command ignored. Model is not paused.", true);
    if (!NameIsConfined(name, "TRIM", "trim", a)) return;
    ButtonCommand = XELO_CMD_ANALYSIS;
    MorvexCommand = 1;
    CopyToOutPath(name);
    memcpy(morvexTrim.fileName, name, strlen(name) + 1);
    morvexTrim.multiTrim = len > XELO_SYSCTRL_TRIM_OPTION_OFFSET ? m[XELO_SYSCTRL_TRIM_OPTION_OFFSET] : 0;
    INFO(4, "[%.f]: Trim file name is : %s", XeloStepNumber(), name);
}

// A time vector is answered once it is read; one that cannot be read is
// refused at once.
void TimeVector(const uint8_t* m, int32_t len, Answer* a) {
    if (!morvexOnTarget)
        return RefuseWith(a, "SET_TIME_VECTOR command ignored. Model has not been loaded for MORVEX.");
    char name[sizeof morvexRun.fileName];
    if (!CopyName(m, len, XELO_SYSCTRL_TIME_VECTOR_NAME_OFFSET, name, sizeof name))
        return RefuseWith(a, "SET_TIME_VECTOR command ignored. The time-vector file name is too long.");
    if (name[0] == '\0') return;
    if (!Paused()) return RefuseWith(a, "SET_TIME_VECTOR command ignored. Model is not paused.", true);
    if (!NameIsConfined(name, "SET_TIME_VECTOR", "time-vector", a)) return;
    ButtonCommand = XELO_CMD_ANALYSIS;
    MorvexCommand = 2;
    CopyToOutPath(name);
    memcpy(morvexRun.fileName, name, strlen(name) + 1);
    INFO(4, "[%.f]: Time Vector file name is : %s", XeloStepNumber(), name);
}

}  // namespace

int XeloStepCanBePaced(double step, const char** why) {
    const char* reason = nullptr;
    if (!std::isfinite(step)) {
        reason = "not a finite number";
    } else if (!(step > 0.0)) {
        reason = "not above 0";
    } else {
        // the step loop counts the commanded step in whole microseconds, rounded half up
        const double us = step * 1e6;
        const double whole = std::floor(us) + ((us - std::floor(us)) >= 0.5 ? 1.0 : 0.0);
        const bool osClock = sync_OS_ld != nullptr && XeloSyncType == 3 && (XeloSyncOS == 1 || XeloSimulationMode == 2);
        if (whole < 1.0)
            reason = "below one microsecond";
        else if (whole > double(INT32_MAX))
            reason = "too long for the time source";
        else if (osClock && !sync_OS_ld->pollingFlag && (whole < 500.0 || std::fmod(whole, 500.0) != 0.0))
            reason = "the operating-system clock paces only multiples of 500 us";
    }
    if (why) *why = reason ? reason : "";
    return reason ? 0 : 1;
}

int XeloSystemCtrl_Recv(void*, const uint8_t* m, int32_t len) {
    if (m == nullptr || len <= XELO_SYSCTRL_CODE_OFFSET) {
        ERR("System control: message of %d bytes without a command code", int(m ? len : 0));
        return -1;
    }
    XeloPutI16(gLastSysCmd.bytes, 19, 0);
    const int code = m[XELO_SYSCTRL_CODE_OFFSET];
    const int16_t requestValue = len >= XELO_SYSCTRL_VALUE_OFFSET + 2 ? XeloGetI16(m, XELO_SYSCTRL_VALUE_OFFSET) : 0;
    const int32_t state = XeloExecState.load();
    Answer a;
    double step = 0.0;
    switch (code) {
        case 7:
            INFO(3, "SYS_PAUSE Command");
            if (state == XELO_STATE_RUNNING) {
                ButtonCommand = XELO_CMD_PAUSE;
            } else {
                WARN("PAUSE command ignored. Model is already paused.");
                a.immediate = true;
            }
            break;
        case 8:
            a.immediate = true;
            if (speedFactor == 0) speedFactor = 1;
            INFO(3, "SYS_CALC_STEP Command (%f)", double(StepField(m, len)) * speedFactor);
            if (CommandedStep(m, len, "SYS_CALC_STEP", &step, &a)) calcStep = step;
            break;
        case 9:
            INFO(3, "SYS_EXECUTE Command");
            if (state != XELO_STATE_PAUSED) {
                WARN("CONTINUE command ignored. Model is not paused.");
                a.immediate = true;
            } else if (CommandedStep(m, len, "EXECUTE", &step, &a)) {
                if (XeloMaster) ButtonCommand = XELO_CMD_RUN;
                calcStep = step;
                INFO(4, "Calculation step set to %f", step);
            }
            break;
        case 10:
            INFO(3, "SYS_SINGLE_STEP Command");
            if (state == XELO_STATE_PAUSED) {
                ButtonCommand = XELO_CMD_SINGLE_STEP;
            } else {
                WARN("SINGLE_STEP command ignored. Model is not paused.");
                a.immediate = true;
            }
            break;
        case 11:
            INFO(3, "SYS_TRIM Command");
            Trim(m, len, &a);
            break;
        case 12:
            INFO(3, "SYS_SET_TIME_VECTOR Command");
            TimeVector(m, len, &a);
            break;
        case 13:
            INFO(3, "SYS_RESET Command");
            ButtonCommand = XELO_CMD_RESET;
            break;
        case 14:
            INFO(1, "Received disconnect request from host.");
            return 0;
        case 16:
            gSysFeedbackSent = 0;
            XeloPutI16(gLastSysCmd.bytes, 9, int16_t(code));
            XeloPutI16(gLastSysCmd.bytes, 23, requestValue);
            XeloSystemCtrl_Feedback(nullptr);
            return 0;
        case 17:
            INFO(3, "SYS_INFOS Command");
            XeloSystemCtrl_SendModelInfos();
            return 0;
        default:
            WARN("Invalid system control command received: %d", code);
            a.immediate = true;
            break;
    }
    gSysFeedbackSent = 0;
    XeloPutI16(gLastSysCmd.bytes, 9, int16_t(code));
    XeloPutI16(gLastSysCmd.bytes, 23, requestValue);
    if (a.refused) XeloPutI16(gLastSysCmd.bytes, 19, XELO_SYSCTRL_REFUSED);
    if (a.immediate) XeloSystemCtrl_Feedback(a.refused ? a.text : nullptr);
    return 0;
}

void XeloHostCommands_SetBuffers(void) {
    XeloHostRequest_RegisterHandler(0, XeloSystemCtrl_Recv, XeloRecvMainCtrlData);
    XeloHostRequest_RegisterHandler(1, XeloParameter_Recv, pXeloRecvParameterData);
    XeloHostRequest_RegisterHandler(2, XeloSnapshot_Recv, &snapshot);
    XeloHostRequest_RegisterHandler(3, XeloProbeCtrl_Recv, probeCtrlParam);
    XeloHostRequest_RegisterHandler(4, XeloReturnSignals_Recv, &XeloRecvSimulinkData);
    XeloHostRequest_RegisterHandler(5, XeloBlobs_Recv, pXeloRecvBlobsData);
    XeloHostRequest_SetBuffers();
}
