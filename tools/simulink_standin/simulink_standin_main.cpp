// simulink_standin: runs a host-side S-function library as Simulink would,
// for a number of hits, and prints what it declared, printed and output.
//   simulink_standin [--param V,V,...]... [--input PORT=V,V,...]... [--hits N]
//                    [--port-limit N] [--echo] LIBRARY
// Standard output, one record per line:
//   sizes params P cont C disc D inputs W,W,... outputs W,W,... sample T offset O options 0x...
//   hit K T          then  text N  and N bytes of printed text and a line end,
//                    then  output PORT V V ...  per output port (%.17g)
// A refusal or error is printed to standard error as Simulink reports it;
// the exit status is then 1 (2 for a malformed command line).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "simulink_standin.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: simulink_standin [--param V,V,...]... [--input PORT=V,V,...]... [--hits N] "
                 "[--port-limit N] [--echo] LIBRARY\n");
    return 2;
}

// Parses "V,V,..." into values; false on anything that is not a number.
bool ParseValues(const char* text, std::vector<double>* values) {
    values->clear();
    if (*text == '\0') return true;
    const char* p = text;
    for (;;) {
        char* end = nullptr;
        const double v = std::strtod(p, &end);
        if (end == p) return false;
        values->push_back(v);
        if (*end == '\0') return true;
        if (*end != ',') return false;
        p = end + 1;
    }
}

bool ParseCount(const char* text, long long low, long long high, long long* value) {
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

void PrintWidths(const MexPortInfo* ports, int count) {
    if (count == 0) std::printf("-");
    for (int p = 0; p < count; ++p) std::printf("%s%d", p ? "," : "", ports[p].width);
}

}  // namespace

int main(int argc, char** argv) {
    SimulinkStandin sl;
    struct InputValues {
        int port;
        std::vector<double> values;
    };
    std::vector<InputValues> inputValues;
    long long hits = 1;
    bool echo = false;
    const char* library = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(a, "--param") == 0 && hasValue) {
            std::vector<double> values;
            if (!ParseValues(argv[++i], &values)) return Usage();
            sl.parameters.push_back(values);
        } else if (std::strcmp(a, "--input") == 0 && hasValue) {
            const char* arg = argv[++i];
            const char* eq = std::strchr(arg, '=');
            long long port = 0;
            std::vector<double> values;
            if (eq == nullptr || !ParseCount(std::string(arg, eq).c_str(), 0, MEX_MAX_PORTS - 1, &port) ||
                !ParseValues(eq + 1, &values))
                return Usage();
            inputValues.push_back({static_cast<int>(port), values});
        } else if (std::strcmp(a, "--hits") == 0 && hasValue) {
            if (!ParseCount(argv[++i], 0, 100000000, &hits)) return Usage();
        } else if (std::strcmp(a, "--port-limit") == 0 && hasValue) {
            long long limit = 0;
            if (!ParseCount(argv[++i], 0, MEX_MAX_PORTS, &limit)) return Usage();
            sl.portLimit = static_cast<int>(limit);
        } else if (std::strcmp(a, "--echo") == 0) {
            echo = true;
        } else if (a[0] != '-' && library == nullptr) {
            library = a;
        } else {
            return Usage();
        }
    }
    if (library == nullptr) return Usage();

    int rc = SimulinkStandinLoad(&sl, library);
    if (rc == 0) rc = SimulinkStandinInitialize(&sl);
    if (rc == 0) {
        const SimStruct& S = sl.S;
        std::printf("sizes params %d cont %d disc %d inputs ", S.sizes.numSFcnParams, S.sizes.numContStates,
                    S.sizes.numDiscStates);
        PrintWidths(S.inputs, S.sizes.numInputPorts);
        std::printf(" outputs ");
        PrintWidths(S.outputs, S.sizes.numOutputPorts);
        std::printf(" sample %.17g offset %.17g options 0x%08x\n", S.sampleTimes[0], S.offsetTimes[0],
                    S.sizes.options);
        for (const InputValues& in : inputValues) {
            if (in.port >= static_cast<int>(sl.inputs.size()) || in.values.size() != sl.inputs[in.port].size()) {
                std::fprintf(stderr, "simulink_standin: --input %d: the block's input port %d takes %zu values\n",
                             in.port, in.port, in.port < static_cast<int>(sl.inputs.size()) ? sl.inputs[in.port].size() : 0);
                SimulinkStandinUnload(&sl);
                return 2;
            }
            std::copy(in.values.begin(), in.values.end(), sl.inputs[in.port].begin());  // the block holds the buffer
        }
        XeloMexSetEcho(echo ? 1 : 0);
    }
    for (long long k = 0; rc == 0 && k < hits; ++k) {
        rc = SimulinkStandinHit(&sl);
        std::printf("hit %lld %.17g\ntext %zu\n", k, sl.S.t, sl.text.size());
        std::fwrite(sl.text.data(), 1, sl.text.size(), stdout);
        std::printf("\n");
        for (size_t p = 0; rc == 0 && p < sl.outputs.size(); ++p) {
            std::printf("output %zu", p);
            for (int e = 0; e < sl.S.outputs[p].width; ++e) std::printf(" %.17g", sl.outputs[p][e]);
            std::printf("\n");
        }
    }
    if (rc != 0) std::fprintf(stderr, "%s\n", sl.error.c_str());
    SimulinkStandinUnload(&sl);
    XeloMexReleaseAll();
    return rc == 0 ? 0 : 1;
}
