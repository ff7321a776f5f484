// Notifications and feedback to the host: every one is a system request
// built here and stored by the writer of system requests, from whichever
// thread calls (the executive, the status protocol, the trim engine).
#include "XeloSysNotify.h"

#include <cstdio>
#include <cstring>

#include "XeloBytes.h"
#include "XeloClientServer.h"
#include "XeloGlobals.h"
#include "XeloLastSysCmd.h"
#include "XeloPrint.h"

int32_t gSysFeedbackSent = 0;

// The executive (the host-command handlers) may define its own record; this
// one serves the programs and tests that link the host link without it.
XeloLastSysCmd gLastSysCmd;

namespace {

const char kTag[] = "XeloTarget";
char gLastSysNotifMsg[512];


// Writes request with text and its NUL (cut to 510 characters); no text for null.
int SendWithText(SystemRequest request, const char* text) {
    if (text == nullptr) return CS_RequestSysSendData(request, nullptr, 0);
    const size_t n = strnlen(text, CS_SYS_TEXT_MAX - 1);
    char copy[CS_SYS_TEXT_MAX + 1];
    memcpy(copy, text, n);
    copy[n] = '\0';
    return CS_RequestSysSendData(request, copy, int(n) + 1);
}

}  // namespace

int XeloSystemCtrl_Feedback(const char* text) {
    if (gSysFeedbackSent) return 0;
    const int16_t code = XeloGetI16(gLastSysCmd.bytes, 9);
    SystemRequest r =
        CS_MakeSysRequest(code, 0.0, XeloGetI16(gLastSysCmd.bytes, 19), XeloGetI16(gLastSysCmd.bytes, 23));
    gSysFeedbackSent = 1;
    if (code != 16 && global_print_level <= 3)
        XeloPrintDebug(XELO_PREFIX_INFO, kTag, "Sending feedback request for system control (cmd %d)", int(code));
    return SendWithText(r, text);
}

int XeloSystemCtrl_Notify(int code, int value, const char* text, int flag) {
    SystemRequest r = CS_MakeSysRequest(int16_t(code), -1.0, int16_t(value), int16_t(flag));
    if (global_print_level <= 3)
        XeloPrintDebug(XELO_PREFIX_INFO, kTag, "Sending notification request for system control (cmd %d)", code);
    return SendWithText(r, text);
}

int XeloSystemCtrl_SendModelInfos(void) {
    SystemRequest r = CS_MakeSysRequest(17, 0.0, 0, 1);
    r.value42 = int16_t(GetHostModelState());
    r.value44 = -1;
    return CS_RequestSysSendData(r, nullptr, 0);
}

int GetHostModelState(void) {
    int32_t state = XeloExecState.load();
    if (state == XELO_STATE_PAUSED) return 4;
    if (state == XELO_STATE_RUNNING || state == XELO_STATE_SINGLE_STEP) return 5;
    return 1;
}

char* XeloSetSysNotifcationMsg(const char* text) {
    if (text == nullptr) return nullptr;
    snprintf(gLastSysNotifMsg, sizeof gLastSysNotifMsg, "%s", text);
    return gLastSysNotifMsg;
}

char* XeloGetSysNotifcationMsg(void) { return gLastSysNotifMsg; }

void ve_splitpath(const char* path, char** directory, char** name, char** extension) {
    static char dir[1026];
    static char base[256];
    static char ext[257];
    char full[1025];
    const size_t n = path ? strnlen(path, sizeof full - 1) : 0;
    if (n) memcpy(full, path, n);
    full[n] = '\0';
    const char* slash = strrchr(full, '/');
    const char* file = slash ? slash + 1 : full;
    const size_t dirChars = slash ? size_t(slash - full) : 0;
    if (slash) {
        memcpy(dir, full, dirChars);
        dir[dirChars] = '/';
        dir[dirChars + 1] = '\0';
    } else {
        dir[0] = '\0';
    }
    char fileName[256];
    const size_t fileChars = strnlen(file, sizeof fileName - 1);
    memcpy(fileName, file, fileChars);
    fileName[fileChars] = '\0';
    char* dot = strchr(fileName, '.');
    ext[0] = '\0';
    if (dot) {
        memcpy(ext, dot, strlen(dot) + 1);
        *dot = '\0';
    }
    memcpy(base, fileName, strlen(fileName) + 1);
    if (directory) *directory = dir;
    if (name) *name = base;
    if (extension) *extension = ext;
}
