// For the end-to-end tests of start failures: before main runs, sets
// parameters of the model from TESSIK_TEST_RTP ("index=value,..."), so that a
// block of the real program refuses its start.
#include <cstdlib>

#include "tessikmpcna1_1_sm_master.h"

namespace {

struct Override {
    Override() {
        const char* s = getenv("TESSIK_TEST_RTP");
        while (s && *s) {
            char* end;
            const long i = strtol(s, &end, 10);
            if (end == s || *end != '=') return;
            s = end + 1;
            const double v = strtod(s, &end);
            if (end == s) return;
            if (i >= 0 && i < TESSIK_NUM_RTP) rtP[i] = v;
            s = *end == ',' ? end + 1 : end;
        }
    }
};
const Override gOverride;

}  // namespace
