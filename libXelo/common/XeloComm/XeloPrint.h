// Printing of every part of the target program: each message is formatted
// for the print level and queued as a print request in the system-control
// memory, from which it reaches the host and the system log.
#pragma once
#include <cstdint>

// 4 (the default: errors, warnings, main start-up lines) down to 1 (traces);
// a message of level n is printed when this is n or lower. Set once by
// XeloRegisterPrints from PRINT_LOG_LEVEL.
extern int32_t global_print_level;

#define XELO_PREFIX_ERROR "ERROR:   "
#define XELO_PREFIX_WARNING "WARNING: "
#define XELO_PREFIX_INFO "         "

// Queues the formatted text as it stands (cut to 511 bytes). 0 (also when
// interrupts are masked or the format is null: nothing is printed), or the
// writer's -1 when the request was dropped (no system-control memory, or the
// slot ring full). Any thread, never a signal handler.
int XeloPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Queues a line of prefix, file tag (may be empty) and message in the form
// of the current print level ("%s %s\n" / "%s%-20.20s : %s\n" at 4, the same
// behind "[ %10.3f ] " and the seconds since the memory's creation below 4).
// The caller decides whether the message's level is printed. Results as
// XeloPrint.
int XeloPrintDebug(const char* prefix, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
