// The error table of the error status and its look-up. Codes without a text
// (37, 44, 45) have an empty row.
#include "XeloErrors.h"

#include <cstdio>

// Keeps the error texts in a fixed two-dimensional array indexed directly by error code, and
// copies one row into a caller's buffer on request. Because the position is the code, a text
// inserted or removed in the middle shifts the codes of all later rows. Each row is zero-filled up
// to XELO_ERROR_TEXT bytes, so a copy bounded by that size takes any row whole.
const char ErrorString[XELO_ERROR_ROWS][XELO_ERROR_TEXT] = {
    "Must not be used ",
    "Shared-memory error ",
    "Invalid parameters or configuration ",
    "Cannot initialize I/O card ",
    "Port width does not match definition ",
    "You cannot use two synchronized icons ",
    "Cannot associate logical node with a physical node ",
    "Cannot establish contact with Master node ",
    "Cannot establish contact with Slave nodes ",
    "Cannot create name for attachment ",
    "FireWire initialization error ",                     // 10
    "VME card communication error ",
    "Error receiving a packet ",
    "Error sending a packet ",
    "Invalid physical node ",
    "Output vector has changed ",
    "Acquisition group number error ",
    "Error receiving a packet ",
    "Cannot register ExecuteIO event ",
    "Cannot register WaitForTimer event ",
    "Overruns detected ",                                 // 20
    "Invalid VeWriteFile filename ",
    "Error sending a message ",
    "Memory allocation error ",
    "Cannot register function",
    "Invalid name ",
    "BEGIN_THREAD error ",
    "Cannot establish contact with controller ",
    "Error sending data over IP ",
    "Error receiving data over IP ",
    "Invalid group or acq mem size ",                     // 30
    "Real-time communications timeout ",
    "OHCI initialization error ",
    "Timeout expired ",
    "Cannot find/invalid structure of *.io and *.states files  ",
    "This mode is not supported ",
    "Resource unavailable; please try again ",
    "",                                                   // 37: no text
    "Invalid time while running maneuver in Morvex ",
    "Error initializing Non-Realtime Mode ",
    "The NRT Server is no longer active. ",               // 40
    "Error waiting for semaphore. ",
    "Error in model configuration. ",
    "Error during execution of an IO block. ",
    "",                                                   // 44
    "",                                                   // 45
    "",                                                   // 46
};

// The buffer must hold XELO_ERROR_TEXT bytes, since the copies are bounded by that constant and
// not by the buffer's real size. The result is 1 on every path, so it does not tell whether the
// code was known.
int FindErrorString(int32_t code, char* text) {
    if (text == nullptr) return 1;
    // Code 0 and code 46 fail this test and give the invalid-code text, while 37, 44 and 45 pass
    // it and give an empty string.
    if (code >= 1 && code <= XELO_ERROR_CODE_MAX)
        snprintf(text, XELO_ERROR_TEXT, "%s", ErrorString[code]);
    else
        snprintf(text, XELO_ERROR_TEXT, "%s", "Invalid error code was provided to ERROR_STATUS");
    return 1;
}
