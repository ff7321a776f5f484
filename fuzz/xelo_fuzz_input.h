// What the fuzz targets share to read their inputs and write their seeds: a
// reader of little-endian fields that gives 0 once the input is spent, the
// input's NUL-ended texts, a start-up variable set from them, and a file
// writer that aborts when the file cannot be written.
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
    // The next text: the bytes up to a NUL or the input's end, the NUL
    // passed. False once the input is spent.
    bool Text(std::string* text) {
        if (at >= size) return false;
        const uint8_t* end = static_cast<const uint8_t*>(memchr(data + at, 0, size - at));
        const size_t n = end ? size_t(end - (data + at)) : size - at;
        text->assign(reinterpret_cast<const char*>(data + at), n);
        at += n + 1;
        return true;
    }
};

// A start-up variable of a name shorter than 64 characters and a value of at
// most ValueMax - 1 (a longer one is cut): its "NAME=value" is handed to
// putenv once and rewritten in place after (setenv would keep every value
// ever set).
template <size_t ValueMax>
struct EnvVariable {
    const char* name;
    char text[64 + ValueMax] = {};
    bool set = false;

    // The value as the environment now holds it.
    const char* Set(const char* value, size_t n) {
        if (n > ValueMax - 1) n = ValueMax - 1;
        const size_t len = strlen(name);
        memcpy(text, name, len);
        text[len] = '=';
        memcpy(text + len + 1, value, n);
        text[len + 1 + n] = '\0';
        if (!set && putenv(text) != 0) abort();
        set = true;
        return text + len + 1;
    }
    void Unset() {
        if (set) unsetenv(name);
        set = false;
    }
    // Unset when value is missing or the text "\x01", else set to it.
    const char* SetOrUnset(const char* value) {
        if (!value || strcmp(value, "\x01") == 0) {
            Unset();
            return nullptr;
        }
        return Set(value, strlen(value));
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
