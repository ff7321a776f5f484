// The generated code's base types.
#pragma once
#include <cstdint>

typedef double real_T;
typedef double time_T;
typedef float real32_T;
typedef double real64_T;
typedef int int_T;
typedef unsigned int uint_T;
typedef char char_T;
typedef unsigned char uchar_T;
typedef bool boolean_T;
typedef int8_t int8_T;
typedef uint8_t uint8_T;
typedef int16_t int16_T;
typedef uint16_t uint16_T;
typedef int32_t int32_T;
typedef uint32_t uint32_T;
typedef unsigned char byte_T;

// Data type codes of ports and work records.
enum : int_T {
    SS_DOUBLE = 0,
    SS_SINGLE = 1,
    SS_INT8 = 2,
    SS_UINT8 = 3,
    SS_INT16 = 4,
    SS_UINT16 = 5,
    SS_INT32 = 6,
    SS_UINT32 = 7,
    SS_BOOLEAN = 8,
    SS_POINTER = 9,
    SS_INTEGER = 10,  // a 32-bit integer work record
};
