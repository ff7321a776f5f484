// Reading of the trim file. Every line holds at most 1022 characters before
// its line feed; a longer one is refused as malformed rather than read in
// two pieces. Only a real line feed is removed before a line is matched, so
// a last line without one reads whole. Fields of the Flight_Trimming line
// and of the entry lines are split at "=" and "|", runs counting as one.
#include "XeloTrimFile.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "XeloCommUtil.h"
#include "XeloMorvex.h"
#include "XeloPrint.h"
#include "plat/mem.h"

#define TAG_FILE "XeloTrimFile"

const char* const szTrimPreferencesList[5] = {"TrimInputPerturbation", "TrimMaxIteration", "TrimRelaxationFactor",
                                              "TrimStatePerturbation", "TrimTolerance"};

namespace {

// Where the error that ends the current VeReadTrimFile goes besides the log
// (nullptr: the log only).
char* gErrorText = nullptr;
size_t gErrorTextSize = 0;

// Prints an error of the trim file (cut to 511 characters) and keeps its
// text for the caller of VeReadTrimFile.
void TrimError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TrimError(const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    XELO_ERR("%s", text);
    if (gErrorText != nullptr && gErrorTextSize > 0) snprintf(gErrorText, gErrorTextSize, "%s", text);
}

constexpr int kLineMax = 1022;          // characters before the line feed
constexpr int kLineBuffer = kLineMax + 2;  // the line feed and the NUL
// The most positions a Flight_Trimming line can hold: each takes a digit
// and a separator at least.
constexpr int kFlightPositionsMax = kLineMax / 2;

enum LineRead { LINE_OK, LINE_MISSING, LINE_TOO_LONG };

// Reads one line into buf (kLineBuffer bytes) and removes its line feed,
// when it has one.
LineRead ReadLine(FILE* f, char* buf) {
    if (!fgets(buf, kLineBuffer, f)) return LINE_MISSING;
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') {
        buf[n - 1] = '\0';
        return LINE_OK;
    }
    // no line feed: the file's last line, or one beyond the limit
    return n > size_t(kLineMax) ? LINE_TOO_LONG : LINE_OK;
}

// A leading decimal integer (0 when the text does not begin with one),
// saturated to the 32-bit range.
int32_t ReadCount(const char* s) {
    errno = 0;
    long v = strtol(s, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return int32_t(v);
}

// The index of name among count names, or -1.
int FindName(char** names, int32_t count, const char* name) {
    if (!names) return -1;
    for (int32_t i = 0; i < count; i++)
        if (names[i] && strcmp(names[i], name) == 0) return i;
    return -1;
}

// "true" 1, "false" 0, anything else -1.
int ReadFlag(const char* field) {
    if (strcmp(field, "true") == 0) return 1;
    if (strcmp(field, "false") == 0) return 0;
    return -1;
}

// The three sections' texts for their messages.
struct Section {
    const char* title;  // "Inputs"
    const char* noun;   // "Input"
};
constexpr Section kInputs{"Inputs", "Input"};
constexpr Section kOutputs{"Outputs", "Output"};
constexpr Section kStates{"States", "State"};

// What one entry line's reading found.
enum EntryResult { ENTRY_OK, ENTRY_FORMAT, ENTRY_NAME, ENTRY_FLAG };

// Reads the fields of entry line k of a section (line already without its
// line feed, split in place) and applies each as it is read.
EntryResult ReadEntry(const Section& s, int k, char* line) {
    char* save = nullptr;
    char* field = strtok_r(line, "=|", &save);
    char index[16];
    snprintf(index, sizeof index, "%d", k);
    if (!field || strcmp(field, index) != 0) return ENTRY_FORMAT;
    if (!(field = strtok_r(nullptr, "=|", &save))) return ENTRY_FORMAT;
    int j;
    if (&s == &kInputs)
        j = FindName(VeInputNames, VE_NB_INPUTS, field);
    else if (&s == &kOutputs)
        j = FindName(VeOutputNames, VE_NB_OUTPUTS, field);
    else
        j = FindName(VeStateNames, VE_NB_STATES, field);
    if (j < 0) return ENTRY_NAME;
    if (!(field = strtok_r(nullptr, "=|", &save))) return ENTRY_FORMAT;
    const int flag = ReadFlag(field);
    if (flag < 0) return ENTRY_FLAG;
    if (&s == &kInputs) {
        VeInputFreeze[j] = uint8_t(flag);
        if (!(field = strtok_r(nullptr, "=|", &save))) return ENTRY_FORMAT;
        if (VeVectPtrInp) VeVectPtrInp[j] = atof(field);
        if (!(field = strtok_r(nullptr, "=|", &save))) return ENTRY_FORMAT;
        g_pVeInputPerturbValues[j] = atof(field);
    } else if (&s == &kOutputs) {
        VeOutputFreeze[j] = uint8_t(flag);
        if (!(field = strtok_r(nullptr, "=|", &save))) return ENTRY_FORMAT;
        if (VeVectPtrOutp && VeVectPtrOutp[j]) *VeVectPtrOutp[j] = atof(field);
    } else {
        VeStateFreeze[j] = uint8_t(flag);
        if (!(field = strtok_r(nullptr, "=|", &save))) return ENTRY_FORMAT;
        if (VeVectPtrStates && VeVectPtrStates[j]) *VeVectPtrStates[j] = atof(field);
        if (!(field = strtok_r(nullptr, "=|", &save))) return ENTRY_FORMAT;
        const int held = ReadFlag(field);
        if (held < 0) return ENTRY_FLAG;
        VeStateDerivFloat[j] = held ? 0 : 1;
        if (!(field = strtok_r(nullptr, "=|", &save))) return ENTRY_FORMAT;
        g_pVeStatePerturbValues[j] = atof(field);
    }
    return strtok_r(nullptr, "=|", &save) ? ENTRY_FORMAT : ENTRY_OK;
}

// Reads a section: its title line, count entry lines and (unless last) the
// line after them. 0, or 13 after the error.
int ReadSection(FILE* f, const char* name, const Section& s, int32_t count, bool last) {
    char line[kLineBuffer];
    char title[16];
    snprintf(title, sizeof title, "[%s]", s.title);
    LineRead r = ReadLine(f, line);
    if (r == LINE_MISSING) {
        TrimError("Cannot read \"%s\" keyword in trim file \"%s\". ", title, name);
        return 13;
    }
    if (r == LINE_TOO_LONG || strcmp(line, title) != 0) {
        TrimError("Trim file \"%s\" does not contain \"%s\" section line. ", name, title);
        return 13;
    }
    for (int k = 0; k < count; k++) {
        r = ReadLine(f, line);
        if (r == LINE_MISSING) {
            TrimError("Cannot read info in \"%s\" section in trim file \"%s\". ", title, name);
            return 13;
        }
        const EntryResult e = r == LINE_TOO_LONG ? ENTRY_FORMAT : ReadEntry(s, k, line);
        if (e == ENTRY_FORMAT) {
            TrimError("Info in line %d in \"%s\" section for trim file \"%s\" has bad format. ", k, title, name);
            return 13;
        }
        if (e == ENTRY_NAME) {
            TrimError("%s name on line %d in \"%s\" section for trim file \"%s\" does not match with model info. ",
                      s.noun, k, title, name);
            return 13;
        }
        if (e == ENTRY_FLAG) {
            TrimError("Info in line %d in \"%s\" section for trim file \"%s\" does not contain a good setting for the "
                      "freeze. ",
                      k, title, name);
            return 13;
        }
    }
    if (!last && ReadLine(f, line) != LINE_OK) {
        TrimError("Cannot read an empty line in trim file \"%s\" after \"%s\" section. ", name, title);
        return 13;
    }
    return 0;
}

// Reads the Flight_Trimming line (without its line feed) into
// ParamTrimmingPos and nbParamTrimming. 0, 12 or 13 after the error.
int ReadFlightTrimming(char* line, const char* name) {
    static const char kKey[] = "Flight_Trimming";
    char* save = nullptr;
    char* field = strtok_r(line, "=|", &save);
    if (!field || strcmp(field, kKey) != 0) {
        TrimError("Bad format for trim file \"%s\", %s does not appear in the \"[General]\" section. ", name, kKey);
        return 13;
    }
    field = strtok_r(nullptr, "=|", &save);
    const int32_t p = field ? ReadCount(field) : 0;
    if (!field || p < 0 || p > kFlightPositionsMax) {
        TrimError("Info for %s variable has a bad format in \"[General]\" section for trim file \"%s\". ", kKey, name);
        return 13;
    }
    void* table = PlatRealloc(ParamTrimmingPos, size_t(p) * sizeof(int32_t));
    if (!table) {
        TrimError("Cannot allocate memory for %d bytes for trim file \"%s\". ", 4 * p, name);
        return 12;
    }
    ParamTrimmingPos = static_cast<int32_t*>(table);
    memset(ParamTrimmingPos, 0, size_t(p) * sizeof(int32_t));  // positions not read stay 0
    nbParamTrimming = p;
    for (int32_t i = 0; i <= p; i++) {  // p positions, then no further field
        field = strtok_r(nullptr, "=|", &save);
        if (i < p && field) ParamTrimmingPos[i] = ReadCount(field);
        if ((i < p) != (field != nullptr)) {
            TrimError("Info for %s variable has a bad format in \"[General]\" section for trim file \"%s\". ", kKey,
                      name);
            return 13;
        }
    }
    return 0;
}

// Reads a [Size] count line "<key><n>" into *count and checks it against
// the model's count. 0, or 13 after the error.
int ReadSizeLine(FILE* f, const char* name, const char* key, const char* plural, int32_t modelCount,
                 int32_t* count) {
    char line[kLineBuffer];
    const LineRead r = ReadLine(f, line);
    if (r == LINE_MISSING) {
        TrimError("Cannot read info for %s in trim file \"%s\". ", plural, name);
        return 13;
    }
    const size_t n = strlen(key);
    if (r == LINE_TOO_LONG || strncmp(line, key, n) != 0) {
        TrimError("Bad format for trim file \"%s\". A line should contain \"%s...\"", name, key);
        return 13;
    }
    *count = ReadCount(line + n);
    if (*count > modelCount) {
        TrimError("Number of %s in trim file \"%s\" do not correspond to model info. ", plural, name);
        return 13;
    }
    return 0;
}

// Reads the file from its top; the caller closes it.
int ReadOpenTrimFile(FILE* f, const char* name, uint8_t* modal) {
    char line[kLineBuffer];
    LineRead r;

    // 1 to 4: [General], the version, the modal flag, the Flight_Trimming positions
    if ((r = ReadLine(f, line)) == LINE_MISSING) {
        TrimError("Cannot read \"[General]\" keyword in trim file \"%s\". ", name);
        return 13;
    }
    if (r == LINE_TOO_LONG || strcmp(line, "[General]") != 0) {
        TrimError("Bad format for trim file \"%s\", \"[General]\" section name does not appear or is incorrect. ",
                  name);
        return 13;
    }
    if ((r = ReadLine(f, line)) == LINE_MISSING) {
        TrimError("Cannot read version number in trim file \"%s\". ", name);
        return 13;
    }
    if (r == LINE_TOO_LONG || strncmp(line, "Version=", 8) != 0) {
        TrimError("Bad format for trim file \"%s\", keyword \"Version=\" does not appear or is incorrect. ", name);
        return 13;
    }
    const int32_t version = ReadCount(line + 8);
    if (version != 3) {
        TrimError("Trim file \"%s\" version (%d) not supported. Current file version is %d. ", name, version, 3);
        return 13;
    }
    if ((r = ReadLine(f, line)) == LINE_MISSING) {
        TrimError("Cannot read Modal info in trim file \"%s\". ", name);
        return 13;
    }
    if (r == LINE_TOO_LONG || strncmp(line, "Modal=", 6) != 0) {
        TrimError("Bad format for trim file \"%s\" for the Modal setting. ", name);
        return 13;
    }
    *modal = uint8_t(ReadCount(line + 6));
    if ((r = ReadLine(f, line)) == LINE_MISSING) {
        TrimError("Cannot read %s info in trim file \"%s\". ", "Flight_Trimming", name);
        return 13;
    }
    if (r == LINE_TOO_LONG) {
        TrimError("Info for %s variable has a bad format in \"[General]\" section for trim file \"%s\". ",
                  "Flight_Trimming", name);
        return 13;
    }
    int result = ReadFlightTrimming(line, name);
    if (result != 0) return result;

    // 5 to 9: the preferences
    if (ReadTrimPreferences(f, &morvexTrim.TrimInputPerturbation, &morvexTrim.TrimRelaxationFactor,
                            &morvexTrim.TrimStatePerturbation, &morvexTrim.TrimTolerance,
                            &morvexTrim.TrimMaxIteration) != 0) {
        TrimError("Trimming preferences cannot be read in \"[General]\" section for trim file \"%s\". ", name);
        return 13;
    }

    // 10 to 17: the line before [Size], [Size], the three counts, three lines
    if (ReadLine(f, line) != LINE_OK) {
        TrimError("Cannot read empty line in trim file \"%s\" before [Size] section. ", name);
        return 13;
    }
    if ((r = ReadLine(f, line)) == LINE_MISSING) {
        TrimError("Cannot read \"[Size]\" keyword in trim file \"%s\". ", name);
        return 13;
    }
    if (r == LINE_TOO_LONG || strcmp(line, "[Size]") != 0) {
        TrimError("Bad format for trim file \"%s\", \"[Size]\" section name does not appear or is incorrect. ", name);
        return 13;
    }
    int32_t n = 0, m = 0, s = 0;
    if ((result = ReadSizeLine(f, name, "Inputs=", "inputs", VE_NB_INPUTS, &n)) != 0) return result;
    if ((result = ReadSizeLine(f, name, "Outputs=", "outputs", VE_NB_OUTPUTS, &m)) != 0) return result;
    if ((result = ReadSizeLine(f, name, "States=", "states", VE_NB_STATES, &s)) != 0) return result;
    for (int i = 0; i < 3; i++)
        if (ReadLine(f, line) != LINE_OK) {
            TrimError("Cannot read the 3 lines: \"Parameters=...\", \"Others\" and the empty line in \"[Size]\" "
                      "section in trim file \"%s\". ",
                      name);
            return 13;
        }

    // the defaults, then the entries
    TrimInit();
    if ((result = ReadSection(f, name, kInputs, n, false)) != 0) return result;
    if ((result = ReadSection(f, name, kOutputs, m, false)) != 0) return result;
    return ReadSection(f, name, kStates, s, true);
}

}  // namespace

int ReadTrimPreferences(FILE* file, double* inputPerturbation, double* relaxationFactor, double* statePerturbation,
                        double* tolerance, int32_t* maxIteration) {
    if (!file || !inputPerturbation || !relaxationFactor || !statePerturbation || !tolerance || !maxIteration)
        return 22;
    for (int i = 0; i < 5; i++) {
        char line[kLineBuffer];
        if (ReadLine(file, line) != LINE_OK) return 13;
        const char* key = szTrimPreferencesList[i];
        const size_t n = strlen(key);
        if (strncmp(line, key, n) != 0) return 13;
        // the value starts one character after the name (normally "=")
        const char* value = line[n] != '\0' ? line + n + 1 : line + n;
        switch (i) {
            case 0: *inputPerturbation = atof(value); break;
            case 1: *maxIteration = ReadCount(value); break;
            case 2: *relaxationFactor = atof(value); break;
            case 3: *statePerturbation = atof(value); break;
            default: *tolerance = atof(value); break;
        }
    }
    return 0;
}

void TrimInit(void) {
    for (int32_t i = 0; i < VE_NB_INPUTS; i++) {
        VeInputFreeze[i] = 1;
        if (VeVectPtrInp) VeVectPtrInp[i] = 0.0;
        g_pVeInputPerturbValues[i] = 0.001;
    }
    for (int32_t i = 0; i < VE_NB_OUTPUTS; i++) {
        VeOutputFreeze[i] = 0;
        if (VeVectPtrOutp && VeVectPtrOutp[i]) *VeVectPtrOutp[i] = 0.0;
    }
    for (int32_t i = 0; i < VE_NB_STATES; i++) {
        VeStateFreeze[i] = 1;
        VeStateDerivFloat[i] = 1;
        if (VeVectPtrStates && VeVectPtrStates[i]) *VeVectPtrStates[i] = 0.0;
        g_pVeStatePerturbValues[i] = 0.001;
        randProcessForState[i] = 0;
    }
}

int VeReadTrimFile(uint8_t* modal, char* message, size_t size) {
    const char* name = morvexTrim.fileName;
    if (message != nullptr && size > 0) message[0] = '\0';
    gErrorText = message;
    gErrorTextSize = size;
    FILE* f = nullptr;
    int result;
    if (XeloOpenRegularFile(name, XELO_OPEN_READ, &f) != 0) {
        TrimError("CallTrim: Cannot open trim data file... exiting Trim routine");
        result = 13;
    } else {
        uint8_t flag = 0;
        result = ReadOpenTrimFile(f, name, &flag);
        fclose(f);
        if (modal) *modal = flag;
    }
    gErrorText = nullptr;
    gErrorTextSize = 0;
    return result;
}
