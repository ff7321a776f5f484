// What the rig card targets share: a card that answers wrongly. The
// simulated card sits kShadow ports above its own base; the card's own ports
// forward every access to it, and every read comes back XORed with the
// input's next bytes, so that zero bytes are the sound card and any other
// byte is a reply it got wrong: a flag, a status, a data byte. Once the
// input is spent the card goes on as its last byte says (sound after a 0;
// after a 1, say, a busy flag or a conversion that never ends), so that a
// wait without a bound would hang. Writes reach the card as they are.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "plat/ports.h"

namespace portfuzz {

constexpr uint16_t kShadow = 0x8000;  // above every port the rig's cards use

struct Replies {
    const uint8_t* data = nullptr;
    size_t size = 0, at = 0;
};
inline Replies gReplies;

inline uint32_t NextBytes(int width) {
    uint32_t v = 0;
    for (int i = 0; i < width && gReplies.size > 0; i++) {
        const size_t at = gReplies.at < gReplies.size ? gReplies.at++ : gReplies.size - 1;
        v |= uint32_t(gReplies.data[at]) << (8 * i);
    }
    return v;
}

inline uint32_t WrongRead(void*, uint16_t port, int width) {
    const uintptr_t at = uintptr_t(port) + kShadow;
    const uint32_t v = width == 1 ? in8(at) : width == 2 ? in16(at) : in32(at);
    return v ^ NextBytes(width);
}
inline void PassWrite(void*, uint16_t port, int width, uint32_t value) {
    const uintptr_t at = uintptr_t(port) + kShadow;
    if (width == 1) out8(at, uint8_t(value));
    else if (width == 2) out16(at, uint16_t(value));
    else out32(at, value);
}
inline const PlatPortOps kWrongCard = {WrongRead, PassWrite};

// Puts the card whose sound model sits at first + kShadow on ports first to
// first + count - 1. Aborts when the ports are taken.
inline void AnswerWrongly(uint16_t first, uint32_t count) {
    if (PlatPortClaim(first, count, &kWrongCard, nullptr, "card answering wrongly") != 0) abort();
}
inline void StopAnswering(uint16_t first, uint32_t count) { PlatPortRelease(first, count, nullptr); }

// The replies of the next accesses: the input from data on.
inline void ReplyFrom(const uint8_t* data, size_t size) { gReplies = Replies{data, size, 0}; }

}  // namespace portfuzz
