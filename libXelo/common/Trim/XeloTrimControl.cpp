// The trim control module: the analysis load (MorvexInit: the .io and
// .states files into the trim tables, the timing copy, the output
// directory) and the trim request (CallTrim: the trim file, the trim
// engine, the trim snapshot, the return to pause and the notification).
// Main thread only.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Signals.h"
#include "XeloAcquisition.h"
#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloIO.h"
#include "XeloMorvex.h"
#include "XeloNodeMap.h"
#include "XeloPrint.h"
#include "XeloRtSnapshot.h"
#include "XeloStatus.h"
#include "XeloSysNotify.h"
#include "XeloTrimControl.h"
#include "XeloTrimEngine.h"
#include "XeloTrimFile.h"
#include "plat/mem.h"
#include "rt_sim.h"
#include "simstruc.h"

// Prepares a model for trimming and runs trims on request, through the two functions that
// XeloTrimControl_Install puts in XeloTrimControlOps. The load reads the .io file, compares its
// counts with the console blocks, reads the .states file against the model, copies the timing
// record and last changes directory; the first failure ends it, and tables already taken stay in
// the globals for XeloMorvexClose. A trim request relies on a load that succeeded: it reads the
// trim file, runs VeTrim on working copies of the states and targets, may take a snapshot, then
// pauses the model and notifies the host, on success and failure alike.
#define TAG_FILE "XeloTrimControl"

namespace {

enum { kLine = 1024, kSnapshotPathMax = 303 };

// One text file read line by line, its last character (the line feed)
// removed.
struct LineFile {
    FILE* f = nullptr;
    const char* name = "";
    char line[kLine];
    // false at the end of the file (or a read error).
    bool Read() {
        // fgets stores at most 1023 characters, so a line has to fit in that, line feed included,
        // to arrive whole.
        if (!f || !fgets(line, sizeof line, f)) return false;
        const size_t n = strlen(line);
        // With the line feed gone, a section line such as "[Size]" can be compared whole with
        // strcmp, and a name cut out by EntryLine carries no line end.
        if (n > 0) line[n - 1] = '\0';
        return true;
    }
};

// Prints an error of MorvexInit with the file's name for %s (and the
// entry's index for %d where the message has one) and returns result.
int Fail(int result, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Text beyond 511 characters is cut. Handing result back lets a caller print the error and leave
// in one return statement.
int Fail(int result, const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    XELO_ERR("%s", text);
    return result;
}

// A count line "<key><number>": the leading decimal integer after the key.
// 0 with *count, 1 when the line does not begin with the key, 2 for a
// negative count or one beyond what a table can hold.
int CountLine(const char* line, const char* key, int32_t* count) {
    const size_t k = strlen(key);
    if (strncmp(line, key, k) != 0) return 1;
    // strtol stops at the first character that isn't part of the number: "Inputs=12" gives 12, and
    // a key with nothing after it gives 0.
    const long v = strtol(line + k, nullptr, 10);
    // The limit is 2147483647 / 16 = 134217727. Table adds one entry, and 134217728 entries of 8
    // bytes take 1073741824 bytes, which still fits a 32-bit size. A refused line leaves *count as
    // it was.
    if (v < 0 || v > INT_MAX / 16) return 2;
    *count = int32_t(v);
    return 0;
}

// An entry line "k=name": fields split at runs of "="; the first must be
// k in decimal, the second is the name, no third. The name, in a new
// allocation, through *name: 0, 1 (bad format) or 2 (memory).
int EntryLine(char* line, int k, char** name) {
    char* save = nullptr;
    char* first = strtok_r(line, "=", &save);
    char* second = first ? strtok_r(nullptr, "=", &save) : nullptr;
    // For k = 3, "3=alt" gives the name alt, while "3=" has no second field and "3=a=b" has a
    // third, so both give 1. strtok_r cuts the line in place, so the caller can't use its text
    // again.
    if (!first || !second || strtok_r(nullptr, "=", &save)) return 1;
    // The key is compared as text, so "03" is refused for k = 3. This ties an entry's place in the
    // file to its index, which the freeze and perturbation tables share.
    if (std::to_string(k) != first) return 1;
    const size_t n = strlen(second);
    *name = static_cast<char*>(PlatMalloc(n + 1));
    if (!*name) return 2;
    memcpy(*name, second, n + 1);
    return 0;
}

// Takes n zero-filled entries and one spare. The spare keeps the request above zero bytes when n
// is 0, so null means only that memory ran out; the zero fill makes unread names null, which
// ReleaseNames can pass to free.
template <typename T>
T* Table(int32_t n) {
    return static_cast<T*>(PlatCalloc(size_t(n) + 1, sizeof(T)));
}

// The io file after its open: sizes, names and the tables of inputs and
// outputs.
int ReadIo(LineFile& io) {
    const char* n = io.name;
    if (!io.Read()) return Fail(13, "Cannot read \"[Size]\" keyword in io file \"%s\". ", n);
    if (strcmp(io.line, "[Size]") != 0)
        return Fail(13, "Bad format for io file \"%s\", \"[Size]\" section name does not appear or is incorrect. ", n);
    if (!io.Read()) return Fail(13, "Cannot read info for inputs in io file \"%s\". ", n);
    // The count goes straight into the global, which later tells XeloMorvexClose how many names to
    // free. A missing key and a count out of range give the same message and 13.
    if (CountLine(io.line, "Inputs=", &VE_NB_INPUTS) != 0)
        return Fail(13, "Bad format for io file \"%s\". A line should contain \"Inputs=...\"", n);
    if (!io.Read()) return Fail(13, "Cannot read info for outputs in io file \"%s\". ", n);
    if (CountLine(io.line, "Outputs=", &VE_NB_OUTPUTS) != 0)
        return Fail(13, "Bad format for io file \"%s\". A line should contain \"Outputs=...\"", n);
    // This line only has to exist; its content isn't looked at.
    if (!io.Read()) return Fail(13, "Cannot read empty line in io file \"%s\". ", n);
    if (!io.Read()) return Fail(13, "Cannot read \"[Inputs]\" keyword in io file \"%s\". ", n);
    if (strcmp(io.line, "[Inputs]") != 0)
        return Fail(13, "IO file \"%s\" does not contain \"[Inputs]\" section line. ", n);
    if (!(VeInputFreeze = Table<uint8_t>(VE_NB_INPUTS)))
        return Fail(12, "Not enough memory for MORVEX input freeze.... exiting MorvexInit");
    if (!(g_pVeInputPerturbValues = Table<double>(VE_NB_INPUTS)))
        return Fail(12, "Not enough memory for MORVEX input perturbation values.... exiting MorvexInit");
    if (!(VeInputNames = Table<char*>(VE_NB_INPUTS)))
        return Fail(12, "Not enough memory for MORVEX input names.... exiting MorvexInit");
    // If an entry fails, the names read so far stay in VeInputNames and the rest are null. Nothing
    // is released here.
    for (int k = 0; k < VE_NB_INPUTS; k++) {
        if (!io.Read()) return Fail(13, "Cannot read info in \"[Inputs]\" section in io file \"%s\". ", n);
        const int r = EntryLine(io.line, k, &VeInputNames[k]);
        if (r == 1)
            return Fail(13, "Info in line %d in \"[Inputs]\" section for io file \"%s\" has bad format. ", k, n);
        if (r == 2) return Fail(12, "Not enough memory for some MORVEX input names.... exiting MorvexInit");
    }
    if (!io.Read()) return Fail(13, "Cannot read an empty line in io file \"%s\" after \"[Inputs]\" section. ", n);
    if (!io.Read()) return Fail(13, "Cannot read \"[Outputs]\" keyword in io file \"%s\". ", n);
    if (strcmp(io.line, "[Outputs]") != 0)
        return Fail(13, "IO file \"%s\" does not contain \"[Outputs]\" section line. ", n);
    if (!(VeOutputFreeze = Table<uint8_t>(VE_NB_OUTPUTS)))
        return Fail(12, "Not enough memory for MORVEX output freeze... exiting MorvexInit");
    if (!(VePrevOutput = Table<double>(VE_NB_OUTPUTS)))
        return Fail(12, "Not enough memory for MORVEX previous output... exiting MorvexInit");
    if (!(VeOutputNames = Table<char*>(VE_NB_OUTPUTS)))
        return Fail(12, "Not enough memory for MORVEX output names... exiting MorvexInit");
    for (int k = 0; k < VE_NB_OUTPUTS; k++) {
        if (!io.Read()) return Fail(13, "Cannot read info in \"[Outputs]\" section in io file \"%s\". ", n);
        // The output entries are numbered from 0 again, independently of the inputs.
        const int r = EntryLine(io.line, k, &VeOutputNames[k]);
        if (r == 1)
            return Fail(13, "Info in line %d in \"[Outputs]\" section for io file \"%s\" has bad format. ", k, n);
        if (r == 2) return Fail(12, "Not enough memory for some MORVEX output names.... exiting MorvexInit");
    }
    return 0;
}

// The width of the console send block whose signals the trim reads: the
// acquisition group whose signal table VeVectPtrOutp is; -1 when none.
int32_t SendWidth(void) {
    // The group is found by comparing table addresses, not by name or number. A result of -1 makes
    // CheckConsoleBlocks skip the width comparison.
    if (!VeVectPtrOutp) return -1;
    for (int g = 0; g < XELO_ACQ_NB_GROUPS; g++)
        if (XeloAcqData.group[g].signals == VeVectPtrOutp) return XeloAcqData.group[g].fixedCount;
    return -1;
}

// The io counts against the console blocks that the trim writes and reads
// through, and the vectors the counts need.
int CheckConsoleBlocks(void) {
    // A count of 0 needs no vector, so a model without trim inputs passes even when it has no
    // receive block.
    if (VE_NB_INPUTS > 0 && !VeVectPtrInp)
        return Fail(22, "Model has no console receive block for its %d trim inputs... cannot be computed by Morvex",
                    int(VE_NB_INPUTS));
    if (VE_NB_OUTPUTS > 0 && !VeVectPtrOutp)
        return Fail(22, "Model has no console send block for its %d trim outputs... cannot be computed by Morvex",
                    int(VE_NB_OUTPUTS));
    // Trim input i is entry i of the receive block's vector, so the counts must be equal: 12
    // inputs in the file against a block of 10 gives 6 and sets the error status. An inactive
    // block isn't compared.
    if (XeloRecvSimulinkData.active && VE_NB_INPUTS != XeloRecvSimulinkData.count) {
        XELO_ERR("RECV_Param icon: Error (%d) Input number %d found by MorvexInit different from RECV_PARAM "
                 "configuration (%d inputs).\n",
                 6, int(VE_NB_INPUTS), int(XeloRecvSimulinkData.count));
        XeloSetErrorStatus(6, "RECV_Param");
        return 6;
    }
    const int32_t sendWidth = SendWidth();
    if (VeVectPtrOutp && sendWidth >= 0 && VE_NB_OUTPUTS != sendWidth) {
        XELO_ERR("SEND icon: Error (%d) Output number %d found by MorvexInit different from SEND configuration (%d).\n",
                 6, int(VE_NB_OUTPUTS), int(sendWidth));
        XeloSetErrorStatus(6, "VE_SEND");
        return 6;
    }
    return 0;
}

// Checks the file against the model before any table is taken. VE_NB_STATES sizes every state
// table and bounds the pointers made into the model's vector, so a count that differs from the
// model's must not get past this point.
int ReadStates(LineFile& st, SimStruct* model) {
    const char* n = st.name;
    if (!st.Read()) return Fail(13, "Cannot read \"[Size]\" keyword in state file \"%s\". ", n);
    if (strcmp(st.line, "[Size]") != 0)
        return Fail(13, "Bad format for state file \"%s\", \"[Size]\" section name does not appear or is incorrect. ",
                    n);
    if (!st.Read()) return Fail(13, "Cannot read info for continuous state number in state file \"%s\". ", n);
    if (CountLine(st.line, "NumContStates=", &VE_NB_STATES) != 0)
        return Fail(13, "Bad format for state file \"%s\". A line should contain \"NumContStates=...\"", n);
    const int modelStates = ssGetNumContStates(model);
    if (VE_NB_STATES != modelStates)
        return Fail(22,
                    "Number of continuous states %d, read in state file \"%s\", is different from the one logged in "
                    "the SimStruct (%d). ",
                    int(VE_NB_STATES), n, modelStates);
    // Tested after the comparison above, so this message appears only when the file and the model
    // agree on 0.
    if (VE_NB_STATES == 0) return Fail(22, "Model has no continuous states... cannot be computed by Morvex");
    if (!ssGetContStates(model) || !ssGetdX(model))
        return Fail(22, "Model has no continuous-state or derivative vector... cannot be computed by Morvex");
    // The discrete-state count is checked for its form and range and then dropped; no table
    // depends on it.
    int32_t discrete = 0;
    if (!st.Read()) return Fail(13, "Cannot read discrete state number in state file \"%s\". ", n);
    if (CountLine(st.line, "NumDiscStates=", &discrete) != 0)
        return Fail(13, "Bad format for state file \"%s\". A line should contain \"NumDiscStates=...\"", n);
    if (!st.Read()) return Fail(13, "Cannot read empty line in state file \"%s\". ", n);
    if (!st.Read()) return Fail(13, "Cannot read \"[ContStates]\" keyword in state file \"%s\". ", n);
    if (strcmp(st.line, "[ContStates]") != 0)
        return Fail(13, "State file \"%s\" does not contain \"[ContStates]\" section line. ", n);
    if (!(VeVectPtrStates = Table<double*>(VE_NB_STATES)))
        return Fail(12, "Not enough memory for MORVEX state vector... exiting MorvexInit");
    // Each entry is the address of a state inside the model, so a later read through the table
    // gives the value of that moment. The vector must stay where it is while the table is in use.
    for (int i = 0; i < VE_NB_STATES; i++) VeVectPtrStates[i] = &ssGetContStates(model)[i];
    if (!(VeStateFreeze = Table<uint8_t>(VE_NB_STATES)))
        return Fail(12, "Not enough memory for MORVEX state freeze... exiting MorvexInit");
    if (!(VeStateDerivFloat = Table<uint8_t>(VE_NB_STATES)))
        return Fail(12, "Not enough memory for MORVEX state derivative float... exiting MorvexInit");
    if (!(g_pVeStatePerturbValues = Table<double>(VE_NB_STATES)))
        return Fail(12, "Not enough memory for MORVEX state perturbation values ... exiting MorvexInit");
    if (!(VeStateNames = Table<char*>(VE_NB_STATES)))
        return Fail(12, "Not enough memory for MORVEX state names... exiting MorvexInit");
    if (!(randProcessForState = Table<uint8_t>(VE_NB_STATES)))
        return Fail(12, "Not enough memory for MORVEX random state info vector... exiting MorvexInit");
    for (int k = 0; k < VE_NB_STATES; k++) {
        if (!st.Read()) return Fail(13, "Cannot read info in \"[ContStates]\" section in state file \"%s\". ", n);
        const int r = EntryLine(st.line, k, &VeStateNames[k]);
        if (r == 1)
            return Fail(13, "Info in line %d in \"[ContStates]\" section for state file \"%s\" has bad format. ", k,
                        n);
        if (r == 2) return Fail(12, "Not enough memory for some MORVEX state names.... exiting MorvexInit");
    }
    return 0;
}

}  // namespace

int morInitTimingStruct(SimStruct* model) {
    // Relies on morvexOnTarget being set before the load. With the flag clear nothing is taken,
    // which matches XeloMorvexClose, as that releases nothing in the same case.
    if (!morvexOnTarget || !model || !model->mdlInfo || !ssGetTimingData(model)) return 0;
    const int_T n = ssGetNumSampleTimes(model);
    TimingDataTables t = rt_TimingDataTables(static_cast<TimingData*>(ssGetTimingData(model)), n);
    if (!t.period) return 0;
    timingDataMorvex.period = Table<double>(n);
    timingDataMorvex.offset = Table<double>(n);
    timingDataMorvex.clockTick = Table<double>(n);
    timingDataMorvex.taskCounter = Table<int32_t>(n);
    timingDataMorvex.nTaskTicks = Table<int32_t>(n);
    // After a failure the tables that were obtained stay in timingDataMorvex for XeloMorvexClose
    // to free.
    if (!timingDataMorvex.period || !timingDataMorvex.offset || !timingDataMorvex.clockTick ||
        !timingDataMorvex.taskCounter || !timingDataMorvex.nTaskTicks)
        return 1;
    memcpy(timingDataMorvex.period, t.period, size_t(n) * sizeof(double));
    memcpy(timingDataMorvex.offset, t.offset, size_t(n) * sizeof(double));
    memcpy(timingDataMorvex.clockTick, t.clockTick, size_t(n) * sizeof(double));
    memcpy(timingDataMorvex.taskCounter, t.taskCounter, size_t(n) * sizeof(int32_t));
    memcpy(timingDataMorvex.nTaskTicks, t.nTaskTicks, size_t(n) * sizeof(int32_t));
    // firstDiscIdx is reached through a pointer into the model's record, so the value is copied
    // here, not the address.
    timingDataMorvex.firstDiscTaskIdx = *t.firstDiscIdx;
    return 0;
}

int XeloTrimControl_MorvexInit(SimStruct* model) {
    // Drops a stop request set before the load, so it can't end the first trim.
    morvexTrim.abort = 0;
    if (!model) return Fail(22, "Model has no continuous states... cannot be computed by Morvex");
    char copy[XELO_NODEMAP_BUFFER], base[XELO_NODEMAP_BUFFER] = "";
    // MODEL_NAME comes first, then the name in the model, then an empty name.
    // FindOriginalModelName is given a local copy, so the source string isn't exposed to it.
    snprintf(copy, sizeof copy, "%s", MODEL_NAME ? MODEL_NAME : model->modelName ? model->modelName : "");
    FindOriginalModelName(copy, base);
    // No directory is put in front of base here, so both files have to be opened before the chdir
    // below changes what a relative name refers to.
    const std::string ioName = std::string(base) + ".io", stName = std::string(base) + ".states";

    LineFile io;
    io.name = ioName.c_str();
    if (!(io.f = fopen(io.name, "r")))
        return Fail(13, "MorvexInit: Cannot open io file %s... exiting MORVEX Initialization routine", io.name);
    int result = ReadIo(io);
    // Closed before the result is looked at, so a failed read doesn't leave the file open.
    fclose(io.f);
    if (result == 0) result = CheckConsoleBlocks();
    if (result != 0) return result;

    LineFile st;
    st.name = stName.c_str();
    if (!(st.f = fopen(st.name, "r")))
        return Fail(13, "MorvexInit: Cannot open state file %s... exiting MORVEX Initialization routine", st.name);
    result = ReadStates(st, model);
    // The timing copy and the change of directory run only after both files were accepted; a
    // failure in either still reaches the fclose at the end.
    if (result == 0 && morInitTimingStruct(model) != 0)
        result = Fail(13, "Error initializing timing data structures for Morvex\n");
    if (result == 0) {
        const char* path = getenv("MORVEX_OUT_PATH");
        morvexOutPath[0] = '\0';
        // The buffer has 1024 bytes with the ending NUL, so 1023 characters are accepted and 1024
        // refused. Without this test snprintf would cut the path to a different directory name.
        if (path && strlen(path) >= sizeof morvexOutPath) {
            result = Fail(13, "MorvexInit: Cannot switch to directory path %.900s... exiting MORVEX Initialization "
                              "routine",
                          path);
        } else if (path) {
            snprintf(morvexOutPath, sizeof morvexOutPath, "%s", path);
            if (chdir(path) != 0)
                result = Fail(13, "MorvexInit: Cannot switch to directory path %s... exiting MORVEX Initialization "
                                  "routine",
                              path);
            else
                XELO_INFO(4, "MorvexInit: Switched to directory \"%s\".", path);
        }
    }
    fclose(st.f);
    return result;
}

int XeloTrimFromFile(char* message, size_t size) {
    uint8_t modal = 0;
    int result = VeReadTrimFile(&modal, message, size);
    // The file is read before any vector is taken, so this return has nothing to free.
    if (result != 0) return result;
    double* states = Table<double>(VE_NB_STATES);
    // Passed on zero-filled, which is a target of 0 for every state's derivative; outTargets gets
    // the present outputs below.
    double* derivTargets = Table<double>(VE_NB_STATES);
    double* outTargets = Table<double>(VE_NB_OUTPUTS);
    if (!states || !derivTargets || !outTargets) {
        static const char kNoMemory[] =
            "CallTrim: Cannot allocate temporary memory for Trim internal data structures... exiting Trim routine";
        XELO_ERR("%s", kNoMemory);
        if (message != nullptr && size > 0) snprintf(message, size, "%s", kNoMemory);
        result = 12;
    } else {
        // The engine gets a copy of the states, read through the pointers into the model only
        // after the trim file has been processed.
        for (int i = 0; i < VE_NB_STATES; i++) states[i] = *VeVectPtrStates[i];
        for (int i = 0; i < VE_NB_OUTPUTS; i++) outTargets[i] = *VeVectPtrOutp[i];
        // Unlike the states, the inputs go in as the live VeVectPtrInp vector. CheckConsoleBlocks
        // made sure during the load that it exists whenever there are inputs.
        result = VeTrim(VE_NB_INPUTS, VeVectPtrInp, VeInputFreeze, g_pVeInputPerturbValues, VeInputNames, VE_NB_STATES,
                        states, VeStateFreeze, g_pVeStatePerturbValues, VeStateNames, derivTargets, VeStateDerivFloat,
                        VE_NB_OUTPUTS, outTargets, VeOutputFreeze, VeOutputNames, MODEL_NAME ? MODEL_NAME : "", modal);
    }
    // Reached after an allocation failure too, where some of the three may be null, which free
    // accepts.
    free(states);
    free(derivTargets);
    free(outTargets);
    return result;
}

namespace {

// The trim snapshot of a converged single trim: "<dir>/<trim file less
// its last five characters>_<subsystem>_0.snap". 0, 2 (no name) or 5 (not
// written within the wait's bound). A trim file name of fewer than five
// characters is refused rather than cut into the directory part, and a
// name beyond the snapshot record's path field rather than cut to another
// file's name; each with a message naming the snapshot name, not the
// subsystem's.
int TrimSnapshot(char* message, size_t size) {
    // Without an output directory from the load, the snapshot goes to the original model's path.
    const char* dir = morvexOutPath[0] ? morvexOutPath : originalModelPath;
    const size_t nameLength = strlen(morvexTrim.fileName);
    char subsystem[XELO_NODEMAP_BUFFER];
    char copy[XELO_NODEMAP_BUFFER];
    snprintf(copy, sizeof copy, "%s", MODEL_NAME ? MODEL_NAME : "");
    if (!XeloFindSubSysNameN(copy, XeloMaster, subsystem, sizeof subsystem)) {
        snprintf(message, size, "Error building subsystemName during trim");
        XELO_ERR("%s", message);
        return 2;
    }
    // Guards the resize below, which takes five characters off the joined path: with a shorter
    // file name it would eat into the separator and the directory.
    if (nameLength < 5) {
        snprintf(message, size,
                 "Cannot build the trim snapshot's name from trim file \"%s\": the name has fewer than the 5 "
                 "characters its extension takes. No snapshot written",
                 morvexTrim.fileName);
        XELO_ERR("%s", message);
        return 2;
    }
    std::string path = std::string(dir) + "/" + morvexTrim.fileName;
    // With directory "/run/out", trim file "climb.trim" and subsystem "sm_master", the 19
    // characters of "/run/out/climb.trim" become the 14 of "/run/out/climb", and the result is
    // "/run/out/climb_sm_master_0.snap".
    path.resize(path.size() - 5);
    path += std::string("_") + subsystem + "_0" + ".snap";
    if (path.size() > kSnapshotPathMax) {
        snprintf(message, size, "Trim snapshot name \"%s\" too long (%d characters, at most %d). No snapshot written",
                 path.c_str(), int(path.size()), int(kSnapshotPathMax));
        XELO_ERR("%s", message);
        return 2;
    }
    // The shared snapshot record is borrowed for this one file: path and useIndex are saved here
    // and put back at the end, whether or not the write worked. The refusals above return before
    // the record is touched.
    char savedPath[sizeof snapshot.path];
    memcpy(savedPath, snapshot.path, sizeof savedPath);
    const int16_t savedIndex = snapshot.useIndex;
    snprintf(snapshot.path, sizeof snapshot.path, "%s", path.c_str());
    XeloSnapshot_NameOwn(XELO_OWN_TRIM_SNAPSHOT);
    snapshot.useIndex = 1;
    XELO_INFO(3, "Waiting for SEND Process to finish writing snaphot file ...");
    // Must be set before XeloSnapshot_Take, because the test after the call reads the same
    // variable to see whether a write began.
    statusSnapshot = XELO_SNAP_TAKE_NOW;
    XeloSnapshot_Take(pModelSimStruct, 1, 0);
    int result = 0;
    // The wait runs only if XeloSnapshot_Take left the status at XELO_SNAP_WRITING; any other
    // status gives 5 at once.
    if (statusSnapshot != XELO_SNAP_WRITING || XeloSnapshot_WaitIsDone() != 0) {
        snprintf(message, size, "Trim snapshot %s not written", path.c_str());
        XELO_ERR("%s", message);
        result = 5;
    }
    statusSnapshot = result == 0 ? XELO_SNAP_TAKEN : XELO_SNAP_IDLE;
    memcpy(snapshot.path, savedPath, sizeof savedPath);
    snapshot.useIndex = savedIndex;
    return result;
}

}  // namespace

// Runs one request from start to finish. Each outcome, whether the file is bad, the trim fails, is
// aborted or converges, falls through to the same ending, so the model is paused and the host
// answered exactly once.
int XeloTrimControl_CallTrim(void) {
    char message[512] = "";
    morvexTrim.reportSwitch = 1;
    // Only the file name of the time vector is cleared; rows already loaded stay in morvexRun.
    morvexRun.fileName[0] = '\0';
    if (XeloActualStep) *XeloActualStep = 0.0;
    int result = XeloTrimFromFile(message, sizeof message);
    // An abort isn't an error: result stays 0, the message tells the host and no snapshot is
    // taken. The flag is cleared so that it doesn't carry over to the next trim.
    if (result == 0 && morvexTrim.abort) {
        snprintf(message, sizeof message, "Trim Aborted.\n");
        XELO_INFO(4, "%s", message);
        morvexTrim.abort = 0;
    } else if (result == 0) {
        // Trims of a series (multiTrim 1 or 2) write no snapshot here. For a single trim, a
        // snapshot failure becomes the result of the whole request, 2 or 5, although the trim
        // itself converged.
        if (morvexTrim.multiTrim == 0) result = TrimSnapshot(message, sizeof message);
        XELO_INFO(4, "Trim Done.\n");
    }
    morvexTrim.trimming = 0;
    XeloExecState.store(XELO_STATE_PAUSED);
    // Replaces the low three bits with 2 and keeps the others: 13 becomes 8 and then 10.
    StatusLocal.word[0] = (StatusLocal.word[0] & ~7u) | 2u;
    CB_XeloEndOfTrim();
    // Sent last, when the paused state and the status word are already in place. The message is
    // empty after an ordinary success.
    XeloSystemCtrl_Notify(11, result, message, 1);
    return result;
}

// Has to run before the first MorvexInit or CallTrim, which return 13 while these pointers are
// null.
void XeloTrimControl_Install(void) {
    XeloTrimControlOps.morvexInit = XeloTrimControl_MorvexInit;
    XeloTrimControlOps.callTrim = XeloTrimControl_CallTrim;
}
