// The error table and its look-up, and the version tag block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "XeloErrors.h"
#include "XeloVersion.h"

namespace {

// The result is 1 for invalid codes too, so a caller can tell them only by the text. Codes 37, 44
// and 45 are valid rows with an empty text, while 0, negative codes and those from 46 up give the
// invalid-code message; row 0's own text is not handed out.
TEST(FindErrorString, KnownRowsEmptyRowsAndInvalidCodes) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {1, "Shared-memory error "},
        {2, "Invalid parameters or configuration "},
        {12, "Error receiving a packet "},
        {17, "Error receiving a packet "},
        {20, "Overruns detected "},
        {24, "Cannot register function"},
        {34, "Cannot find/invalid structure of *.io and *.states files  "},
        {36, "Resource unavailable; please try again "},
        {37, ""},
        {38, "Invalid time while running maneuver in Morvex "},
        {43, "Error during execution of an IO block. "},
        {44, ""},
        {45, ""},
        {0, "Invalid error code was provided to ERROR_STATUS"},
        {46, "Invalid error code was provided to ERROR_STATUS"},
        {-1, "Invalid error code was provided to ERROR_STATUS"},
        {1000, "Invalid error code was provided to ERROR_STATUS"},
    };
    for (const auto& c : cases) {
        char text[200];
        // The filler proves that the terminator is written, even for an empty text.
        memset(text, 'Z', sizeof text);
        EXPECT_EQ(FindErrorString(c.code, text), 1);
        EXPECT_STREQ(text, c.text) << "code " << c.code;
    }
    EXPECT_STREQ(ErrorString[0], "Must not be used ");
    // Every text is NUL-terminated within its 200 characters.
    for (int c = 0; c < XELO_ERROR_ROWS; ++c) EXPECT_LT(strnlen(ErrorString[c], 200), 200u) << c;
}

TEST(GetBrinexVersionInfo, CopiesFiveNulPaddedFields) {
    unsigned char block[160];
    // Five fields of 32 bytes make 160. The 0xAA filler ensures that zeros found later came from
    // the call.
    memset(block, 0xAA, sizeof block);
    GetBrinexVersionInfo(block);
    const char* want[5] = {"Brinex information tag", "v1.0", "v7.2.4", "", "20051025161816"};
    for (int f = 0; f < 5; ++f) {
        const char* field = reinterpret_cast<const char*>(block + 32 * f);
        EXPECT_STREQ(field, want[f]) << "field " << f;
        // Checks the padding from the end of the text to the end of the field: bytes 4 to 31 for
        // "v1.0", all 32 for the empty field.
        for (size_t i = strlen(want[f]); i < 32; ++i) EXPECT_EQ(block[32 * f + i], 0) << f << ":" << i;
    }
}

}  // namespace
