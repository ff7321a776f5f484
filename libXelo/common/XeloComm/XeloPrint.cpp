// Printing. Until the system-control memory and the request engine exist,
// lines go straight to standard output in the level-4 form.
#include "XeloPrint.h"

#include <cstdarg>
#include <cstdio>

int32_t global_print_level = 4;

int XeloPrint(const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) return 0;
    fputs(text, stdout);
    return n < int(sizeof text) ? n : int(sizeof text) - 1;
}

int XeloPrintDebug(const char* prefix, const char* tag, const char* format, ...) {
    (void)tag;
    char text[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) return 0;
    return XeloPrint("%s %s\n", prefix, text);
}
