// MAT-files (MATLAB Level 4) of acquisition groups written to file: the
// header the target-request engine writes when a file is opened and rewrites
// with the final column count when it is closed. The samples follow the
// header as doubles, one column (all signals of one sample) after the other.
#pragma once
#include <cstddef>
#include <cstdint>

enum {
    XELO_MAT_TYPE_DOUBLE = 0,     // little-endian, double precision, full numeric matrix
    XELO_MAT_NAME_MAX = 31,       // characters of a variable name (the control block's 32-byte field)
    XELO_MAT_FIXED_HEADER = 20,   // bytes in front of the name
};

#pragma pack(push, 1)
// The fixed part of a Level 4 matrix header (file format, little-endian).
struct XeloMatHeader {
    int32_t type;        // XELO_MAT_TYPE_DOUBLE
    int32_t rows;        // signals of the group
    int32_t columns;     // samples written so far (0 when opened)
    int32_t imaginary;   // 0
    int32_t nameLength;  // name characters and the terminating NUL
};
#pragma pack(pop)
static_assert(sizeof(XeloMatHeader) == XELO_MAT_FIXED_HEADER, "MAT header is 20 bytes before the name");
static_assert(offsetof(XeloMatHeader, rows) == 4 && offsetof(XeloMatHeader, columns) == 8 &&
                  offsetof(XeloMatHeader, imaginary) == 12 && offsetof(XeloMatHeader, nameLength) == 16,
              "MAT header offsets");

// Bytes of the header of a variable named name (cut to 31 characters): 20 +
// its length + 1. 21 for a null name.
int32_t XeloMatFile_HeaderLength(const char* name);
// Writes the header of a rows x columns double matrix named name (cut to 31
// characters) into out. The bytes written, or -1 when room is too small or
// rows or columns are negative.
int32_t XeloMatFile_BuildHeader(uint8_t* out, int32_t room, int32_t rows, int32_t columns, const char* name);
// The columns that bytes of samples of rows signals make (whole columns;
// 0 for rows below 1).
int32_t XeloMatFile_Columns(int32_t bytes, int32_t rows);
