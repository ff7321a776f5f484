// The time-vector file: the values of some trim inputs at a series of
// times, read into morvexRun on the host's set-time-vector command while the
// model is paused; every path ends by returning the model to pause and
// answering the command. Words are whitespace-delimited, keywords and column
// names compared without regard to case; the header and rows may be of any
// length (the line buffer doubles until a line fits).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "XeloBytes.h"
#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloLastSysCmd.h"
#include "XeloMorvex.h"
#include "XeloPrint.h"
#include "XeloSysNotify.h"
#include "plat/mem.h"

#define TAG_FILE "XeloTimeVector"

namespace {

constexpr size_t kFirstBuffer = 10240;
constexpr size_t kWordMax = 255;
constexpr int kVersion = 2;

struct Reader {
    FILE* file = nullptr;
    char* line = nullptr;
    size_t size = 0;
};

enum LineRead { LINE_OK, LINE_MISSING, LINE_NO_MEMORY };

// Reads the next line whole: a line that fills the buffer is read again
// from its start into a buffer of twice the size.
LineRead ReadLine(Reader& r) {
    for (;;) {
        const long start = ftell(r.file);
        if (start < 0 || !fgets(r.line, int(r.size), r.file)) return LINE_MISSING;
        if (strlen(r.line) < r.size - 1) return LINE_OK;
        if (fseek(r.file, start, SEEK_SET) != 0) return LINE_MISSING;
        char* bigger = static_cast<char*>(PlatRealloc(r.line, r.size * 2));
        if (!bigger) return LINE_NO_MEMORY;
        r.line = bigger;
        r.size *= 2;
    }
}

// The next whitespace-delimited word after *p into word (kWordMax + 1
// bytes); *p moves past it. False at the end of the line; *tooLong set for
// a word beyond kWordMax characters (then nothing is copied).
bool NextWord(const char** p, char* word, bool* tooLong) {
    const char* s = *p + strspn(*p, " \t\r\n\v\f");
    const size_t n = strcspn(s, " \t\r\n\v\f");
    *p = s + n;
    word[0] = '\0';
    if (n == 0) return false;
    if (n > kWordMax) {
        *tooLong = true;
        return false;
    }
    memcpy(word, s, n);
    word[n] = '\0';
    return true;
}

// A leading decimal integer of word; false when it does not fit 32 bits.
bool ReadCount(const char* word, long* value) {
    errno = 0;
    *value = strtol(word, nullptr, 10);
    return errno != ERANGE && *value >= INT32_MIN && *value <= INT32_MAX;
}

// The size of the open file in bytes (0 when it cannot be had).
uint64_t FileBytes(FILE* f) {
    struct stat st;
    return fstat(fileno(f), &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
}

// The index of name among the trim input names, without regard to case; -1.
int FindInput(const char* name) {
    for (int32_t i = 0; VeInputNames && i < VE_NB_INPUTS; i++)
        if (VeInputNames[i] && strcasecmp(VeInputNames[i], name) == 0) return i;
    return -1;
}

// One load: what it reads before morvexRun is touched, and its message.
struct Load {
    Reader in;
    const char* name;
    char message[1024];
    int32_t nbInputs = 0, nbTimes = 0;
    double stopTime = 0.0;
    uint8_t* discrete = nullptr;
    int32_t* columnMap = nullptr;
};

int Fail(Load& l, int result, const char* format, ...) __attribute__((format(printf, 3, 4)));
int Fail(Load& l, int result, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(l.message, sizeof l.message, format, ap);
    va_end(ap);
    XELO_ERR("%s", l.message);
    return result;
}

int Invalid(Load& l) { return Fail(l, 13, "Invalid time vector file \"%s\". ", l.name); }

// Reads a keyword line: its first word into word, its second into value.
int ReadKeywordLine(Load& l, char* word, char* value) {
    const LineRead r = ReadLine(l.in);
    if (r == LINE_NO_MEMORY) return Fail(l, 12, "Memory allocation error. ");
    if (r == LINE_MISSING) return Invalid(l);
    bool tooLong = false;
    const char* p = l.in.line;
    NextWord(&p, word, &tooLong);
    NextWord(&p, value, &tooLong);
    return tooLong ? Invalid(l) : 0;
}

// Steps 2 to 4: the keyword lines, the discrete inputs and the header, into l.
int ReadHead(Load& l) {
    char word[kWordMax + 1], value[kWordMax + 1];
    long count = 0;
    int result;
    if ((result = ReadKeywordLine(l, word, value)) != 0) return result;
    if (strcasecmp(word, "Version") != 0)
        return Fail(l, 13, "Invalid time vector file. Expected \"Version\", found \"%s\". ", word);
    if (!ReadCount(value, &count) || count != kVersion)
        return Fail(l, 13, "Input file version (%d) not supported. Current file version is %d. ",
                    int(count < INT32_MIN ? INT32_MIN : count > INT32_MAX ? INT32_MAX : count), kVersion);
    if ((result = ReadKeywordLine(l, word, value)) != 0) return result;
    if (strcasecmp(word, "NbInputs") != 0)
        return Fail(l, 13, "Invalid time vector file. Expected \"%s\", found \"%s\". ", "NbInputs", word);
    if (!ReadCount(value, &count) || count <= 0) return Invalid(l);
    l.nbInputs = int32_t(count);
    if ((result = ReadKeywordLine(l, word, value)) != 0) return result;
    if (strcasecmp(word, "NbTimes") != 0)
        return Fail(l, 13, "Invalid time vector file.\n\nExpected \"%s\", found \"%s\"", "NbTimes", word);
    if (!ReadCount(value, &count) || count <= 0) return Invalid(l);
    l.nbTimes = int32_t(count);
    if ((result = ReadKeywordLine(l, word, value)) != 0) return result;
    if (strcasecmp(word, "StopTime") != 0)
        return Fail(l, 13, "Invalid time vector file. Expected \"%s\", found \"%s\". ", "StopTime", word);
    l.stopTime = atof(value);
    // Each row holds its time and NbInputs values, each a word after a
    // separator: counts the whole file could not hold are refused here, before
    // the tables they size are taken.
    if (uint64_t(l.nbTimes) * (2u * uint64_t(l.nbInputs) + 1u) > FileBytes(l.in.file)) return Invalid(l);
    XELO_INFO(2, "NB INPUTS is %d", l.nbInputs);
    XELO_INFO(2, "NB TIMES is %d", l.nbTimes);
    XELO_INFO(2, "STOP TIME is %f", l.stopTime);

    // 3. the discrete inputs, when line 5 names them
    l.discrete = static_cast<uint8_t*>(PlatCalloc(size_t(l.nbInputs), 1));
    l.columnMap = static_cast<int32_t*>(PlatMalloc(size_t(l.nbInputs) * sizeof(int32_t)));
    if (!l.discrete || !l.columnMap) return Fail(l, 12, "Memory allocation error. ");
    for (int32_t c = 0; c < l.nbInputs; c++) l.columnMap[c] = -1;
    const long line5 = ftell(l.in.file);
    if ((result = ReadKeywordLine(l, word, value)) != 0) return result;
    if (strcasecmp(word, "DiscreteInputs") == 0) {
        const bool list = strchr(value, '|') != nullptr;
        if (list || (value[0] >= '0' && value[0] <= '9')) {
            char* save = nullptr;
            for (char* index = strtok_r(value, "|", &save); index; index = strtok_r(nullptr, "|", &save)) {
                const bool fits = ReadCount(index, &count);
                if (!fits || count < 0 || count >= l.nbInputs)
                    return Fail(l, 13,
                                "Invalid time vector file. The discrete input index %d exceeds the number of inputs %d",
                                fits ? int(count) : count < 0 ? INT32_MIN : INT32_MAX, l.nbInputs);
                l.discrete[count] = 1;
                if (!list) break;
            }
        }
    } else if (line5 < 0 || fseek(l.in.file, line5, SEEK_SET) != 0) {
        return Invalid(l);
    }

    // 4. the header
    const LineRead r = ReadLine(l.in);
    if (r == LINE_NO_MEMORY) return Fail(l, 12, "Memory allocation error. ");
    if (r == LINE_MISSING) return Invalid(l);
    bool tooLong = false;
    const char* p = l.in.line;
    NextWord(&p, word, &tooLong);
    if (tooLong) return Invalid(l);
    if (strcasecmp(word, "Time") != 0)
        return Fail(l, 13, "Invalid time vector file. Expected \"Time\", found \"%s\". ", word);
    for (int32_t c = 0; c < l.nbInputs && NextWord(&p, word, &tooLong); c++) {
        XELO_INFO(2, "%s", word);
        const int j = FindInput(word);
        if (j < 0) return Fail(l, 13, "Invalid time vector file. Input \"%s\" not found in input list. ", word);
        XELO_INFO(2, l.discrete[c] ? "Input signal %s is discrete" : "Input signal %s is not discrete",
                  VeInputNames[j]);
        l.columnMap[c] = j;
    }
    return tooLong ? Invalid(l) : 0;
}

// Steps 5 to 8: the tables of morvexRun for the new sizes, then the rows.
// Any failure leaves morvexRun for the caller to clear.
int ReadRows(Load& l) {
    // 5. release the previous time vector, then take the new tables;
    // NbTimes always counts the rows the row table holds
    char fileName[sizeof morvexRun.fileName];
    memcpy(fileName, morvexRun.fileName, sizeof fileName);
    XeloMorvexRunReset();
    memcpy(morvexRun.fileName, fileName, sizeof fileName);
    morvexRun.columnMap = static_cast<int32_t*>(PlatMalloc(size_t(l.nbInputs) * sizeof(int32_t)));
    morvexRun.times = static_cast<double*>(PlatCalloc(size_t(l.nbTimes), sizeof(double)));
    morvexRun.discrete = static_cast<uint8_t*>(PlatCalloc(size_t(l.nbInputs), 1));
    morvexRun.rows = static_cast<double**>(PlatCalloc(size_t(l.nbTimes), sizeof(double*)));
    if (!morvexRun.columnMap || !morvexRun.times || !morvexRun.discrete || !morvexRun.rows)
        return Fail(l, 12, "Memory allocation error. ");
    for (int32_t r = 0; r < l.nbTimes; r++) {
        morvexRun.rows[r] = static_cast<double*>(PlatCalloc(size_t(l.nbInputs), sizeof(double)));
        if (!morvexRun.rows[r]) return Fail(l, 12, "Memory allocation error. ");
        morvexRun.NbTimes = r + 1;
    }
    // 6. the sizes and the column map
    morvexRun.NbInputs = l.nbInputs;
    morvexRun.StopTime = l.stopTime;
    memcpy(morvexRun.columnMap, l.columnMap, size_t(l.nbInputs) * sizeof(int32_t));

    // 7. the rows
    char word[kWordMax + 1];
    for (int32_t r = 0; r < l.nbTimes; r++) {
        const LineRead got = ReadLine(l.in);
        if (got == LINE_NO_MEMORY) return Fail(l, 12, "Memory allocation error. ");
        if (got == LINE_MISSING) return Invalid(l);
        bool tooLong = false;
        const char* p = l.in.line;
        NextWord(&p, word, &tooLong);
        if (tooLong) return Invalid(l);
        morvexRun.times[r] = atof(word);
        if (r == 0 && morvexRun.times[0] != 0.0)
            return Fail(l, 13, "Invalid time vector file. First time should be 0. Found \"%s\". ", word);
        int32_t c = 0;
        while (c < l.nbInputs && NextWord(&p, word, &tooLong)) morvexRun.rows[r][c++] = atof(word);
        if (tooLong) return Invalid(l);
        if (c < l.nbInputs)
            return Fail(l, 13, "Invalid time vector file. Line %d of inputs does not contain %d inputs.", r,
                        l.nbInputs);
    }
    // 8. the discrete flags
    memcpy(morvexRun.discrete, l.discrete, size_t(l.nbInputs));
    return 0;
}

}  // namespace

int VeSetTimeVectorStruct(void) {
    Load l;
    l.name = morvexRun.fileName;
    l.message[0] = '\0';
    int result = 0;
    // 1. the file and the line buffer
    if (XeloOpenRegularFile(l.name, XELO_OPEN_READ, &l.in.file) != 0) {
        l.in.file = nullptr;
        result = Fail(l, 13, "Could not open time vector file \"%s\". ", l.name);
    } else if (!(l.in.line = static_cast<char*>(PlatMalloc(kFirstBuffer)))) {
        result = Fail(l, 12, "Memory allocation error. ");
    } else {
        l.in.size = kFirstBuffer;
        result = ReadHead(l);           // morvexRun unchanged on failure
        if (result == 0) {
            result = ReadRows(l);       // morvexRun cleared on failure
            if (result != 0) XeloMorvexRunReset();
        }
    }
    free(l.discrete);
    free(l.columnMap);

    // 10. answer the command and return to pause
    XeloPutI16(gLastSysCmd.bytes, 9, 12);
    XeloPutI16(gLastSysCmd.bytes, 19, int16_t(result));
    XeloPutI16(gLastSysCmd.bytes, 23, int16_t(nbSubSys));
    gSysFeedbackSent = 0;
    XeloExecState.store(XELO_STATE_PAUSED);
    StatusLocal.word[0] = (StatusLocal.word[0] & ~7u) | 2u;
    XeloSystemCtrl_Feedback(l.message);
    if (l.in.file) fclose(l.in.file);
    free(l.in.line);
    return result;
}
