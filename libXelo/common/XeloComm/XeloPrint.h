// Printing of every part of the target program. Each message is formatted
// here and queued for the host and the system log.
#pragma once
#include <cstdint>

extern int32_t global_print_level;  // 4 unless the print level setting lowers it

#define XELO_PREFIX_ERROR "ERROR:   "
#define XELO_PREFIX_WARNING "WARNING: "
#define XELO_PREFIX_INFO "         "

// Queues the formatted text as it stands. The number of bytes queued.
int XeloPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Queues a line with prefix and, at levels 3 and below, the file tag.
int XeloPrintDebug(const char* prefix, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
