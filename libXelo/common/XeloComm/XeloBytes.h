// Fields of the packed little-endian records exchanged with the host, the
// controller and the files, read and written at their byte offsets (the
// target is little-endian; memcpy keeps unaligned offsets defined).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

template <class T>
inline T XeloGetField(const uint8_t* p, size_t offset) {
    T v;
    memcpy(&v, p + offset, sizeof v);
    return v;
}
template <class T>
inline void XeloPutField(uint8_t* p, size_t offset, T v) {
    memcpy(p + offset, &v, sizeof v);
}

inline uint16_t XeloGetU16(const uint8_t* p, size_t offset) { return XeloGetField<uint16_t>(p, offset); }
inline int16_t XeloGetI16(const uint8_t* p, size_t offset) { return XeloGetField<int16_t>(p, offset); }
inline int32_t XeloGetI32(const uint8_t* p, size_t offset) { return XeloGetField<int32_t>(p, offset); }
inline double XeloGetF64(const uint8_t* p, size_t offset) { return XeloGetField<double>(p, offset); }
inline void XeloPutU16(uint8_t* p, size_t offset, uint16_t v) { XeloPutField(p, offset, v); }
inline void XeloPutI16(uint8_t* p, size_t offset, int16_t v) { XeloPutField(p, offset, v); }
inline void XeloPutI32(uint8_t* p, size_t offset, int32_t v) { XeloPutField(p, offset, v); }
inline void XeloPutF64(uint8_t* p, size_t offset, double v) { XeloPutField(p, offset, v); }
