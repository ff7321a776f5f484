// Printing of every part of the target program: each message is formatted
// for the print level and queued as a print request in the system-control
// memory, from which it reaches the host and the system log.
#pragma once
#include <cstddef>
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

// A text from outside (a name the host gave: a file, a snapshot, a blob id,
// a MAT variable) as a line may show it: every control character (0x00 to
// 0x1F and 0x7F) as '?', so that the text can neither end the line nor
// begin a line of its own; cut to size - 1 bytes. Returns out ("" when
// text is null).
const char* XeloShownText(const char* text, char* out, size_t size);

// The first message printed with the error prefix since the program began,
// as "<prefix> <message>" without the time, tag or newline (the start-up's
// cause, for the terminal); null while there is none.
const char* XeloFirstErrorMessage(void);

// The one pattern every caller follows: a message of level `level` prints
// when the level setting is that level or lower, with the module's tag at
// levels 3 and below. A module defines TAG_FILE (its source base name)
// before using XELO_INFO, XELO_WARN and XELO_ERR.
#define XELO_PRINT_AT(level, prefix, ...)                                                             \
    do {                                                                                              \
        if (global_print_level <= (level))                                                            \
            XeloPrintDebug(prefix, global_print_level <= 3 ? TAG_FILE : "", __VA_ARGS__);             \
    } while (0)
#define XELO_INFO(level, ...) XELO_PRINT_AT(level, XELO_PREFIX_INFO, __VA_ARGS__)
#define XELO_WARN(...) XELO_PRINT_AT(4, XELO_PREFIX_WARNING, __VA_ARGS__)
#define XELO_ERR(...) XELO_PRINT_AT(4, XELO_PREFIX_ERROR, __VA_ARGS__)
