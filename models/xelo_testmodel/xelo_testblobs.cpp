// The test model's blob callbacks, for the blob service's tests: an echo id
// that keeps what a put sends and returns it on a get, two ids that return
// 65536 and 65537 bytes, and one that returns nothing. Registered at the
// model's start when XELO_TESTMODEL_BLOBS is set.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "XeloBlobsInternal.h"
#include "xelo_testmodel.h"

namespace {

enum { kBigSize = 65537 };

uint8_t gEcho[kBigSize];
int32_t gEchoLength = 0;
uint8_t gBig[kBigSize];

void Echo(int32_t mode, void* data, int32_t* length, int32_t) {
    if (mode == 0) {
        int32_t n = *length < 0 ? 0 : (*length > kBigSize ? kBigSize : *length);
        memcpy(gEcho, data, size_t(n));
        gEchoLength = n;
        return;
    }
    *static_cast<void**>(data) = gEchoLength > 0 ? gEcho : nullptr;
    *length = gEchoLength;
}

// A get of `value` bytes.
void Big(int32_t mode, void* data, int32_t* length, int32_t value) {
    if (mode != 1) return;
    for (int32_t i = 0; i < kBigSize; ++i) gBig[i] = uint8_t(i % 251);
    *static_cast<void**>(data) = gBig;
    *length = value;
}

void Nothing(int32_t mode, void* data, int32_t* length, int32_t) {
    if (mode != 1) return;
    *static_cast<void**>(data) = nullptr;
    *length = 0;
}

}  // namespace

int XeloTest_RegisterBlobs(void) {
    if (getenv("XELO_TESTMODEL_BLOBS") == nullptr) return 0;
    gEchoLength = 0;
    int r = XeloBlobs_RegisterCallback("echo", Echo, 0);
    if (r == 0) r = XeloBlobs_RegisterCallback("blob65536", Big, 65536);
    if (r == 0) r = XeloBlobs_RegisterCallback("blob65537", Big, 65537);
    if (r == 0) r = XeloBlobs_RegisterCallback("noblob", Nothing, 0);
    return r;
}
