// MAT-file (MATLAB Level 4) headers: built field by field, little-endian,
// into the acquisition buffer from which the send side writes them.
#include "XeloMatFile.h"

#include <bit>
#include <cstring>

// Sizes and fills a Level 4 matrix header and turns a sample byte count into whole columns;
// integers are copied in native byte order, so the format rests on this assertion.
static_assert(std::endian::native == std::endian::little, "MAT-files are written little-endian, as the host reads them");

namespace {

size_t NameChars(const char* name) { return name ? strnlen(name, XELO_MAT_NAME_MAX) : 0; }

// Copying bytes lets p have any alignment.
void PutInt32(uint8_t* p, int32_t v) { memcpy(p, &v, sizeof v); }

}  // namespace

int32_t XeloMatFile_HeaderLength(const char* name) {
    return int32_t(XELO_MAT_FIXED_HEADER + NameChars(name) + 1);
}

int32_t XeloMatFile_BuildHeader(uint8_t* out, int32_t room, int32_t rows, int32_t columns, const char* name) {
    const int32_t length = XeloMatFile_HeaderLength(name);
    // Checked before the first write, so a refused call leaves out untouched.
    if (out == nullptr || room < length || rows < 0 || columns < 0) return -1;
    const size_t chars = NameChars(name);
    PutInt32(out + offsetof(XeloMatHeader, type), XELO_MAT_TYPE_DOUBLE);
    PutInt32(out + offsetof(XeloMatHeader, rows), rows);
    PutInt32(out + offsetof(XeloMatHeader, columns), columns);
    PutInt32(out + offsetof(XeloMatHeader, imaginary), 0);
    PutInt32(out + offsetof(XeloMatHeader, nameLength), int32_t(chars + 1));
    if (chars) memcpy(out + XELO_MAT_FIXED_HEADER, name, chars);
    // Name "abc" stores length 4 and puts its NUL at offset 23, giving 24 bytes.
    out[XELO_MAT_FIXED_HEADER + chars] = '\0';
    return length;
}

int32_t XeloMatFile_Columns(int32_t bytes, int32_t rows) {
    if (rows < 1 || bytes < 0) return 0;
    // The 64-bit product cannot overflow for large rows; 100 bytes at 3 rows give 100 / 24 = 4
    // columns.
    return int32_t(int64_t(bytes) / (int64_t(rows) * 8));
}
