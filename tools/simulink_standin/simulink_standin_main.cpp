// simulink_standin: runs a host-side S-function library as Simulink would,
// for a number of hits, and prints what it declared, printed and output.
//   simulink_standin [--param V,V,...]... [--input PORT=V,V,...]... [--hits N]
//                    [--port-limit N] [--echo] [--hex] [--hit-inputs] LIBRARY
// --input sets an input port before the first hit (the port keeps it); with
// --hit-inputs a line of standard input is read before every hit, holding
// PORT=V,V,... settings separated by blanks (an empty line, or the end of
// the input, leaves the inputs as they are).
// Standard output, one record per line:
//   sizes params P cont C disc D inputs W,W,... outputs W,W,... sample T offset O options 0x...
//   hit K T          then  text N  and N bytes of printed text and a line end,
//                    then  output PORT V V ...  per output port,
//                    then  states V V ...  when the block has discrete states
// Values are printed with %.17g, or with --hex as the 16 hex digits of each
// double's bits (so that two builds can be compared bit for bit).
// A refusal or error is printed to standard error as Simulink reports it;
// the exit status is then 1 (2 for a malformed command line or input, with
// the usage; --help prints the usage, status 0).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "simulink_standin.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

// Prints the usage on to and returns status: a refused command line's 2 by
// default, 0 for --help.
int Usage(std::FILE* to = stderr, int status = 2) {
    std::fprintf(to,
                 "usage: simulink_standin [--param V,V,...]... [--input PORT=V,V,...]... [--hits N] "
                 "[--port-limit N] [--echo] [--hex] [--hit-inputs] LIBRARY\n");
    return status;
}

struct InputValues {
    int port;
    std::vector<double> values;
};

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

// Parses "PORT=V,V,..."; false when it is malformed.
bool ParseInput(const char* text, InputValues* in) {
    const char* eq = std::strchr(text, '=');
    long long port = 0;
    if (eq == nullptr || !ParseCount(std::string(text, eq).c_str(), 0, MEX_MAX_PORTS - 1, &port) ||
        !ParseValues(eq + 1, &in->values))
        return false;
    in->port = static_cast<int>(port);
    return true;
}

// Writes the values into the block's input buffer (which the block holds);
// false, with the reason on standard error, when the port or width is not
// the block's.
bool ApplyInput(SimulinkStandin* sl, const InputValues& in) {
    const size_t width = in.port < static_cast<int>(sl->inputs.size()) ? sl->inputs[in.port].size() : 0;
    if (in.values.size() != width || width == 0) {
        std::fprintf(stderr, "simulink_standin: input %d: the block's input port %d takes %zu values\n", in.port,
                     in.port, width);
        return false;
    }
    std::copy(in.values.begin(), in.values.end(), sl->inputs[in.port].begin());
    return true;
}

// Reads one line of standard input into *line, less its line end; false at
// the end of the input.
bool ReadLine(std::string* line) {
    line->clear();
    char chunk[1024];
    bool any = false;
    while (std::fgets(chunk, sizeof chunk, stdin) != nullptr) {
        any = true;
        line->append(chunk);
        if (line->back() == '\n') break;
    }
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    return any;
}

// Applies the settings of one --hit-inputs line; false when one is malformed.
bool ApplyInputLine(SimulinkStandin* sl, const std::string& line) {
    size_t at = 0;
    while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
        const size_t end = std::min(line.find_first_of(" \t", at), line.size());
        const std::string item = line.substr(at, end - at);
        InputValues in;
        if (!ParseInput(item.c_str(), &in)) {
            std::fprintf(stderr, "simulink_standin: malformed input setting \"%s\"\n", item.c_str());
            return false;
        }
        if (!ApplyInput(sl, in)) return false;
        at = end;
    }
    return true;
}

void PrintWidths(const MexPortInfo* ports, int count) {
    if (count == 0) std::printf("-");
    for (int p = 0; p < count; ++p) std::printf("%s%d", p ? "," : "", ports[p].width);
}

// " V V ..." for n doubles, with %.17g or as the hex digits of their bits.
void PrintValues(const double* values, size_t n, bool hex) {
    for (size_t i = 0; i < n; ++i) {
        if (!hex) {
            std::printf(" %.17g", values[i]);
            continue;
        }
        uint64_t bits;
        std::memcpy(&bits, &values[i], sizeof bits);
        std::printf(" %016" PRIx64, bits);
    }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);  // the printed text's bytes as they are, no CR added
#endif
    SimulinkStandin sl;
    std::vector<InputValues> inputValues;
    long long hits = 1;
    bool echo = false, hex = false, hitInputs = false;
    const char* library = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(a, "--param") == 0 && hasValue) {
            std::vector<double> values;
            if (!ParseValues(argv[++i], &values)) return Usage();
            sl.parameters.push_back(values);
        } else if (std::strcmp(a, "--input") == 0 && hasValue) {
            InputValues in;
            if (!ParseInput(argv[++i], &in)) return Usage();
            inputValues.push_back(in);
        } else if (std::strcmp(a, "--hits") == 0 && hasValue) {
            if (!ParseCount(argv[++i], 0, 100000000, &hits)) return Usage();
        } else if (std::strcmp(a, "--port-limit") == 0 && hasValue) {
            long long limit = 0;
            if (!ParseCount(argv[++i], 0, MEX_MAX_PORTS, &limit)) return Usage();
            sl.portLimit = static_cast<int>(limit);
        } else if (std::strcmp(a, "--echo") == 0) {
            echo = true;
        } else if (std::strcmp(a, "--hex") == 0) {
            hex = true;
        } else if (std::strcmp(a, "--hit-inputs") == 0) {
            hitInputs = true;
        } else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            return Usage(stdout, 0);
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
            if (!ApplyInput(&sl, in)) {
                SimulinkStandinUnload(&sl);
                return 2;
            }
        }
        XeloMexSetEcho(echo ? 1 : 0);
    }
    for (long long k = 0; rc == 0 && k < hits; ++k) {
        std::string line;
        if (hitInputs && ReadLine(&line) && !ApplyInputLine(&sl, line)) {
            SimulinkStandinUnload(&sl);
            return 2;
        }
        rc = SimulinkStandinHit(&sl);
        std::printf("hit %lld %.17g\ntext %zu\n", k, sl.S.t, sl.text.size());
        std::fwrite(sl.text.data(), 1, sl.text.size(), stdout);
        std::printf("\n");
        for (size_t p = 0; rc == 0 && p < sl.outputs.size(); ++p) {
            std::printf("output %zu", p);
            PrintValues(sl.outputs[p].data(), static_cast<size_t>(sl.S.outputs[p].width), hex);
            std::printf("\n");
        }
        if (rc == 0 && !sl.discStates.empty()) {
            std::printf("states");
            PrintValues(sl.discStates.data(), sl.discStates.size(), hex);
            std::printf("\n");
        }
    }
    if (rc != 0) std::fprintf(stderr, "%s\n", sl.error.c_str());
    SimulinkStandinUnload(&sl);
    XeloMexReleaseAll();
    return rc == 0 ? 0 : 1;
}
