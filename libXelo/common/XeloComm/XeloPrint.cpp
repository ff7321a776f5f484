// Printing: formats a message, builds the line of the current print level,
// queues it through the writer of system requests and, once the host link is
// up, lets the printing thread serve the target-request engine.
#include "XeloPrint.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "XeloClientServer.h"
#include "XeloGlobals.h"
#include "XeloSystemCtrl.h"
#include "XeloTargetRequest.h"

int32_t global_print_level = 4;

namespace {

// The first error message: claimed by one printer (0 free, 1 being written, 2 kept).
std::atomic<int> gFirstErrorState{0};
char gFirstError[CS_SYS_TEXT_MAX + 1];

void KeepFirstError(const char* prefix, const char* text) {
    int expected = 0;
    if (!gFirstErrorState.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    // a longer message is cut to the buffer
    if (snprintf(gFirstError, sizeof gFirstError, "%s %s", prefix, text) < 0) gFirstError[0] = '\0';
    size_t n = strlen(gFirstError);
    while (n > 0 && (gFirstError[n - 1] == '\n' || gFirstError[n - 1] == '\r')) gFirstError[--n] = '\0';
    gFirstErrorState.store(2, std::memory_order_release);
}

// Queues a line of length bytes (cut to 511) as a print request; serves the
// engine when asked and the host link is up. 0 or the writer's result.
int XeloQueueLine(const char* line, int length, bool serveEngine) {
    if (length < 0) length = 0;
    if (length > CS_SYS_TEXT_MAX) length = CS_SYS_TEXT_MAX;
    int r = CS_RequestSysSendData(CS_MakeSysRequest(CS_SYS_CMD_PRINT, -1.0, 0, 1), line, length);
    if (r != 0) return r;
    if (serveEngine && bFromModelExec == 1 && XeloSystemCtrl_PumpFlag() == 1) XeloTargetRequest_Handle(-1, 0);
    return 0;
}

}  // namespace

int XeloPrint(const char* format, ...) {
    if (XeloIntDisabled.load(std::memory_order_acquire) != 0 || format == nullptr) return 0;
    char text[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) return 0;
    // At the default level only the step loop sends plain prints.
    return XeloQueueLine(text, int(strnlen(text, sizeof text)), global_print_level < 4);
}

const char* XeloShownText(const char* text, char* out, size_t size) {
    if (out == nullptr || size == 0) return "";
    size_t i = 0;
    for (; text != nullptr && text[i] != '\0' && i + 1 < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out[i] = (c < 0x20 || c == 0x7F) ? '?' : text[i];
    }
    out[i] = '\0';
    return out;
}

const char* XeloFirstErrorMessage(void) {
    return gFirstErrorState.load(std::memory_order_acquire) == 2 ? gFirstError : nullptr;
}

int XeloPrintDebug(const char* prefix, const char* tag, const char* format, ...) {
    if (XeloIntDisabled.load(std::memory_order_acquire) != 0 || format == nullptr) return 0;
    if (prefix == nullptr) prefix = "";
    if (tag == nullptr) tag = "";
    char text[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) return 0;
    if (strcmp(prefix, XELO_PREFIX_ERROR) == 0) KeepFirstError(prefix, text);

    char line[640];  // the time, prefix, tag and a 511-byte message fit
    int length;
    if (global_print_level >= 4) {
        length = tag[0] ? snprintf(line, sizeof line, "%s%-20.20s : %s\n", prefix, tag, text)
                        : snprintf(line, sizeof line, "%s %s\n", prefix, text);
    } else {
        const double t = XeloSystemCtrl_Seconds();
        length = tag[0] ? snprintf(line, sizeof line, "[ %10.3f ] %s%-20.20s : %s\n", t, prefix, tag, text)
                        : snprintf(line, sizeof line, "[ %10.3f ] %s %s\n", t, prefix, text);
    }
    if (length < 0) return 0;
    if (length >= int(sizeof line)) length = int(sizeof line) - 1;
    // At the default level errors and warnings are sent at once; information
    // waits for the step loop.
    const bool serve = global_print_level < 4 || strcmp(prefix, XELO_PREFIX_INFO) != 0;
    return XeloQueueLine(line, length, serve);
}
