// The error table of the error status: the text of each error code 1 to 45
// that a failing part stores in XeloErrorStatus.
#pragma once
#include <cstdint>

enum { XELO_ERROR_ROWS = 47, XELO_ERROR_TEXT = 200, XELO_ERROR_CODE_MAX = 45 };

// Row c holds the text of code c; row 0 is never used.
extern const char ErrorString[XELO_ERROR_ROWS][XELO_ERROR_TEXT];

// Writes into text (200 bytes) the row of code 1 to 45, or "Invalid error
// code was provided to ERROR_STATUS" for any other code. 1.
int FindErrorString(int32_t code, char* text);
