// What the fuzz targets share to read their inputs and write their seeds: a
// reader of little-endian fields that gives 0 once the input is spent, and
// a file writer that aborts when the file cannot be written.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace xelofuzz {

struct InputReader {
    const uint8_t* data;
    size_t size, at;
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    // An unsigned field of bytes (1 to 4) bytes.
    uint32_t Field(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; i++) v |= uint32_t(Byte()) << (8 * i);
        return v;
    }
    double Double() {
        uint8_t b[8];
        for (uint8_t& x : b) x = Byte();
        double v;
        memcpy(&v, b, sizeof v);
        return v;
    }
};

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        perror(path.c_str());
        abort();
    }
}

}  // namespace xelofuzz
