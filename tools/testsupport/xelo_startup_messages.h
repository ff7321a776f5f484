// Test support: the start-up messages an executive's process has queued in
// its system-control memory, taken out of the queue as they are read.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "XeloSystemCtrl.h"

namespace xelotest {

// Appends every queued message to *into and returns it.
inline std::string& TakeStartupMessages(std::string* into) {
    for (SystemRequestSlot* s = XeloSystemCtrl_NextStartupSlot(); s; s = XeloSystemCtrl_NextStartupSlot()) {
        int len = 0;
        const char* text = XeloSystemCtrl_SlotText(s, &len);
        if (text) into->append(text, size_t(len));
    }
    return *into;
}

// The queued messages as a new string.
inline std::string TakeStartupMessages() {
    std::string out;
    return TakeStartupMessages(&out);
}

// Prints every queued message as one "MSG <text>" line (a helper program's
// report to the test that runs it).
inline void PrintStartupMessages() {
    for (SystemRequestSlot* s = XeloSystemCtrl_NextStartupSlot(); s; s = XeloSystemCtrl_NextStartupSlot()) {
        int len = 0;
        const char* text = XeloSystemCtrl_SlotText(s, &len);
        if (text) printf("MSG %.*s\n", len, text);
    }
}

// A test payload of length bytes for node's message of a step: a pattern
// from both, its first 8 bytes the step as a double when it has them.
inline void FillStampedPayload(uint8_t* p, uint32_t length, int node, int step) {
    for (uint32_t i = 0; i < length; i++) p[i] = uint8_t(step * 7 + node + i);
    if (length >= 8) {
        const double stamp = step;
        memcpy(p, &stamp, 8);
    }
}

}  // namespace xelotest
