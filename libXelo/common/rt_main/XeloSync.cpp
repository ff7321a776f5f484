// Probe control: reads the console's probe messages (host client 3) into the
// pending parameters of the acquisition groups, records a synchronised
// command for the status protocol, and answers through target client 1.
// Every record of a message is checked against the payload before it is
// read. Step loop's thread only.
#include "XeloSync.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "MonLogger.h"
#include "XeloAcquisition.h"
#include "XeloBytes.h"
#include "XeloGlobals.h"
#include "XeloHostSend.h"
#include "XeloPrint.h"
#include "XeloStatus.h"
#include "plat/realtime.h"

#define TAG_FILE "XeloSync"

// Links the two halves of a synchronised command: XeloProbeCtrl_Recv stores its code, subsystem
// count and group here, and feedbackSent tells XeloProbeCtrl_Feedback whether an answer is still
// due.
XeloProbeControl probe;
// Starts at the largest int32, so no real count reaches it before a synchronised message puts its
// own number of subsystems here.
int32_t probeNbSubsysToWait = 2147483647;
int32_t statusProbe = 0;
void* probeCtrlParam = nullptr;
AcqGroupParams mon_ctrl_init;

namespace {

// Offsets from a file record's base: the on flag is byte 24, the path starts at 25, and the name
// fills 329 to 356, so the record ends at 329 + 28 = 357.
constexpr int kFileOn = 24, kFilePath = 25, kFileName = 329, kFileNameField = 28, kFileEnd = 357;
// Shared by XeloProbeCtrl_Feedback and the nameless form of XeloMonitoring_ReturnInfos; each
// clears it and builds its frame anew.
uint8_t gFrame[XELO_PROBE_FRAME];  // feedback frames are built here
uint8_t* gDescription = nullptr;   // the monitoring description frame (64 + names)
int32_t gDescriptionSize = 0;
// This is the address of the handle, not its value, so Monitoring() sees a later change of the
// handle. What it points to must therefore outlive the controller.
int32_t* gMonitoringLogger = nullptr;  // the logger handle XeloMonitoring_InitController remembered

// The monitoring logger, when one is remembered and on.
MonLoggerRecord* Monitoring() {
    MonLoggerRecord* l = gMonitoringLogger && *gMonitoringLogger ? XeloMonitoring_GetLogger() : nullptr;
    return l && l->enabled ? l : nullptr;
}

#define NOTE(...) XELO_PRINT_AT(4, XELO_PREFIX_INFO, __VA_ARGS__)

// A byte view of the command frame. The group sits at the odd offset 35, so it is read and written
// through the XeloBytes helpers instead of a 16-bit pointer.
uint8_t* ProbeRaw() { return reinterpret_cast<uint8_t*>(&probe.command); }

// The end (from the record's base) of a sub-command's arguments, and its
// advance; false for an unknown code.
bool Layout(int32_t code, const uint8_t* m, int64_t b, int64_t* end, int64_t* advance) {
    // The two results differ on purpose of use: end bounds what may be read, advance moves the
    // base to the next record. For a decimation at base 0 the value occupies bytes 24 to 27, so
    // end is 28, while the next base is 24. Checking only the advance would let the last value be
    // read past the message.
    switch (code) {
        case XELO_PROBE_CODE_DECIMATION:
        case XELO_PROBE_CODE_SAMPLES:
        case XELO_PROBE_CODE_LOW_WATER: *end = 28; *advance = 24; return true;
        case XELO_PROBE_CODE_REPEAT:
        case XELO_PROBE_CODE_CONTINUOUS: *end = 32; *advance = 28; return true;
        case XELO_PROBE_CODE_NOP36: *end = 24; *advance = 24; return true;
        case XELO_PROBE_CODE_NOP37: *end = 24; *advance = 40; return true;
        case XELO_PROBE_CODE_START:
        case XELO_PROBE_CODE_STOP:
        case XELO_PROBE_CODE_ONE_FRAME: *end = 24; *advance = 0; return true;
        case XELO_PROBE_CODE_CONSOLE_READY: *end = 24; *advance = XeloMaster ? 22 : 0; return true;
        case XELO_PROBE_CODE_FILE: *end = kFileEnd; *advance = kFileEnd; return true;
        case XELO_PROBE_CODE_SIGNAL_LIST: {
            (void)m;
            (void)b;
            *end = 32;  // n and m first; the lists are checked once they are read
            *advance = 28;
            return true;
        }
        // The length of an unknown record cannot be known, so the caller has no way to step over
        // it and gives up the message.
        default: return false;
    }
}

// Why no command for the group can take effect in this subsystem (written
// to out), or null. *told: whether this subsystem says so; that no block
// registered the group is the master's to say in a model of several
// subsystems.
const char* GroupRefusal(int32_t group, char* out, size_t size, bool* told) {
    // Example: on a slave of a two-subsystem model, an unregistered group gives a reason but *told
    // is false, so the slave stays silent. The master, a model with a single subsystem, or any
    // other reason gives true.
    const int use = XeloAcq_GroupUse(group);
    *told = use != XELO_ACQ_GROUP_UNREGISTERED || nbSubSys <= 1 || XeloMaster;
    return XeloAcq_GroupUseText(use, group, out, size);
}

}  // namespace

// Counts groups from 0. It gives -1 after XeloProbeCtrl_Init, until a synchronised command stores
// its group.
int32_t XeloProbeCtrl_Group(void) { return XeloGetI16(ProbeRaw(), 35); }

// Takes data as the table of group parameters, which needs an entry for each index up to and
// including XELO_ACQ_MONITORING_INDEX. Records are stored in the group's entry as they are read,
// so when a later one is malformed the earlier values stay there, but the call returns -1 before
// it raises changed or probeCommand.
int XeloProbeCtrl_Recv(void* data, const uint8_t* m, int32_t length) {
    if (data == nullptr || m == nullptr) {
        XELO_ERR("Data pointers null (0x%x, 0x%x)", unsigned(uintptr_t(data)), unsigned(uintptr_t(m)));
        return -1;
    }
    AcqGroupParams* table = static_cast<AcqGroupParams*>(data);
    // The five header fields below, at offsets 0 to 16, are read without further checks and rely
    // on this one.
    if (length < XELO_PROBE_HEADER) {
        XELO_ERR("Probe: message of %d bytes is shorter than its header (%d)", int(length), int(XELO_PROBE_HEADER));
        return -1;
    }
    const int32_t group = XeloGetI32(m, 0);
    const uint32_t count = XeloGetField<uint32_t>(m, 4);
    const int32_t subsystems = XeloGetI32(m, 8);
    const int32_t synchronise = XeloGetI32(m, 12);
    const int32_t masterOnly = XeloGetI32(m, 16);
    // The code of the first record, or 0 when the message carries none. It is needed before the
    // loop to recognise monitoring requests, and it later names the whole message in the
    // synchronised command.
    const int32_t first = length >= XELO_PROBE_HEADER + 4 ? XeloGetI32(m, XELO_PROBE_HEADER) : 0;
    // A request for the monitoring description is answered at once, without pending parameters or
    // synchronisation. A signal list is refused because the lists of this group are filled by
    // XeloProbeCtrl_Init, not by the console.
    if (group == XELO_ACQ_MONITORING_INDEX && length >= XELO_PROBE_HEADER + 4) {
        if (first == XELO_PROBE_CODE_MONITORING) {
            XELO_INFO(1, "Monitoring: received request for number of probes");
            return XeloMonitoring_ReturnInfos(XELO_PROBE_CODE_MONITORING);
        }
        if (first == XELO_PROBE_CODE_SIGNAL_LIST) {
            XELO_ERR("Monitoring: received invalid command %d", int(first));
            return -1;
        }
    }
    // The monitoring index itself is valid, hence > and not >=. This test must come before
    // table[group] and before the status nibble is worked out from the group.
    if (group < 0 || group > XELO_ACQ_MONITORING_INDEX) {
        XELO_ERR("Invalid acquisition group %d", int(group));
        return -1;
    }
    AcqGroupParams* p = &table[group];
    // False only on the master for a master-only message: its records are then not read at all,
    // and only the bookkeeping for the synchronisation below is done. A slave ignores the
    // masterOnly flag.
    const bool apply = !(XeloMaster && masterOnly);
    bool any = false;
    // A group that can take no command here: a request to log it is refused
    // with its reason; the message's other commands are kept as pending
    // parameters (never applied), and one line says why.
    char refusal[160];
    bool tell = false;
    const char* unusable = GroupRefusal(group, refusal, sizeof refusal, &tell);
    // These decide what is reported after the loop: asked means a record other than console ready
    // was seen, explained means a file record has already dealt with the refusal, and ready means
    // the console waits for a frame.
    bool asked = false, explained = false, ready = false;
    if (apply) {
        // Groups count from 0 in the code and from 1 in the texts for the user, hence the + 1 in
        // the messages.
        XELO_INFO(1, "Group %d: Receive %d cmd from probe", int(group + 1), int(count));
        // The base is 64 bits wide so that adding offsets and list sizes to it cannot wrap, even
        // when the length is close to the int32 limit.
        int64_t b = 0;
        for (uint32_t i = 0; i < count; ++i) {
            // The code lies just behind the header-sized gap at the record's base, so those four
            // bytes must be inside the message before the code is read.
            if (b + XELO_PROBE_HEADER + 4 > length) {
                XELO_ERR("Probe: command %u of group %d lies past the message's end (%d bytes)", unsigned(i + 1),
                         int(group + 1), int(length));
                return -1;
            }
            const int32_t code = XeloGetI32(m, size_t(b + XELO_PROBE_HEADER));
            int64_t end = 0, advance = 0;
            if (!Layout(code, m, b, &end, &advance)) {
                XELO_ERR("Probe: received unknown command %d", int(code));
                return -1;
            }
            // Covers the fixed arguments that the cases below read. The signal list has a variable
            // part and checks again once its counts are known.
            if (b + end > length) {
                XELO_ERR("Probe: command %d of group %d does not fit the message (%d bytes)", int(code),
                         int(group + 1), int(length));
                return -1;
            }
            const size_t a = size_t(b + 24);  // the record's arguments
            switch (code) {
                case XELO_PROBE_CODE_DECIMATION:
                    p->decimation = XeloGetI32(m, a);
                    // Decimation has a flag of its own besides changed; the other values stored
                    // here do not.
                    p->decimationChanged = 1;
                    break;
                case XELO_PROBE_CODE_SAMPLES: p->samples = XeloGetI32(m, a); break;
                case XELO_PROBE_CODE_LOW_WATER: p->lowWater = XeloGetI32(m, a); break;
                case XELO_PROBE_CODE_REPEAT:
                    p->repeatFactor = XeloGetI32(m, a);
                    p->syncDecimation = XeloGetI32(m, a + 4);
                    break;
                case XELO_PROBE_CODE_CONTINUOUS:
                    p->continuous = XeloGetI32(m, a);
                    p->frameDelay = XeloGetI32(m, a + 4);
                    break;
                case XELO_PROBE_CODE_SIGNAL_LIST: {
                    const int64_t n = XeloGetU16(m, a), pairs = XeloGetU16(m, a + 4);
                    // The ids take 4 bytes each and the pairs 8, after two 4-byte slots for the
                    // counts. With n = 3 and 2 pairs the lists take 4 x (3 + 4) = 28 bytes: ids at
                    // b + 32 to b + 43, pairs at b + 44 to b + 59. The advance is 56 and the
                    // record needs b + 60 bytes. Both counts are unsigned 16-bit values, so they
                    // cannot be negative.
                    advance = 28 + 4 * (n + 2 * pairs);
                    if (b + 32 + 4 * (n + 2 * pairs) > length) {
                        XELO_ERR("Probe: signal list of group %d (%d ids, %d pairs) does not fit the message (%d "
                                 "bytes)",
                                 int(group + 1), int(n), int(pairs), int(length));
                        return -1;
                    }
                    // maxDyn is the room in both arrays, so this must precede the copies. Only
                    // this record is dropped: the group keeps its former lists, and the loop goes
                    // on with the next record.
                    if (n > p->maxDyn || pairs > p->maxDyn) {
                        XELO_ERR("SetSignalList command ignored. Please report DynaSig Error 1.");
                        asked = true;  // a group that can take no command says why after it
                        b += advance;
                        continue;
                    }
                    p->dynCount = int32_t(n);
                    // A count of 0 is stored and empties the list, but the copy is left out, since
                    // the arrays may be null (XeloProbeCtrl_Init tests for that too).
                    if (n > 0) memcpy(p->dynIds, m + a + 8, size_t(n) * 4);
                    p->pairCount = int32_t(pairs);
                    if (pairs > 0) memcpy(p->pairs, m + a + 8 + 4 * n, size_t(pairs) * 8);
                    break;
                }
                // Start, stop and one frame share one field, so the last of them in a message
                // wins.
                case XELO_PROBE_CODE_START: p->modeCommand = 2; break;
                case XELO_PROBE_CODE_STOP: p->modeCommand = 1; break;
                case XELO_PROBE_CODE_ONE_FRAME: p->modeCommand = 3; break;
                case XELO_PROBE_CODE_CONSOLE_READY:
                    ready = true;
                    // Sets the console-ready bit at once instead of leaving it pending. Group 10
                    // has its nibble in word 10 / 8 + 1 = 2 at shift 4 x 2 = 8, so 0x400 is set
                    // there. Only the master keeps these bits.
                    if (XeloMaster)
                        statusAcq.word[XeloStatusAcqWord(group)] |= 4u << XeloStatusAcqShift(group);
                    else
                        XELO_WARN("Please report NTReady warning 1!");
                    break;
                case XELO_PROBE_CODE_FILE: {
                    const uint8_t on = m[size_t(b) + kFileOn];
                    const char* path = reinterpret_cast<const char*>(m + b + kFilePath);
                    const char* name = reinterpret_cast<const char*>(m + b + kFileName);
                    // A result equal to the field size means no terminator was found. The fields
                    // are used as C strings from here on, so this has to come first.
                    if (strnlen(path, XELO_ACQ_PATH_SIZE) >= XELO_ACQ_PATH_SIZE ||
                        strnlen(name, kFileNameField) >= kFileNameField) {
                        XELO_ERR("Probe: the file name or variable name of group %d is not terminated in its field",
                                 int(group + 1));
                        return -1;
                    }
                    // a variable name is refused as a file name is (the file's name is checked at its open)
                    char shown[kFileNameField];
                    // The name matters only when logging is switched on; an "off" record is
                    // accepted whatever its name field says. A refusal drops this record alone and
                    // leaves the group's file settings as they were.
                    const char* why = on ? XeloHostNameRefusal(name, shown, sizeof shown) : nullptr;
                    if (why != nullptr) {
                        XELO_ERR("Probe: data logging to file for group %d refused (variable %s): %s",
                                 int(group + 1), shown, why);
                        b += advance;
                        continue;
                    }
                    // Filled only for "on" with a path that is not empty, the same two conditions
                    // that guard its copy into filePath below. Keep them in step, or an unset
                    // buffer would be copied.
                    char full[XELO_ACQ_PATH_SIZE];
                    if (on && path[0] != '\0' && XeloAcq_MakeFilePath(full, path) != 0) {
                        XELO_ERR("Probe: the file path of group %d is longer than %d characters once in the "
                                 "working directory",
                                 int(group + 1), int(XELO_ACQ_PATH_SIZE - 1));
                        return -1;
                    }
                    if (on && path[0] != '\0') {
                        // Nothing would ever open or write the file: the host is told.
                        char logs[XELO_ACQ_PATH_SIZE + 96];
                        // The group's own refusal takes precedence; a file already being logged to
                        // is looked up only when the group is usable.
                        const char* why = unusable;
                        const char* current = why == nullptr ? XeloAcq_FileLoggedTo(group) : nullptr;
                        if (current != nullptr) {
                            char shownPath[XELO_ACQ_PATH_SIZE];
                            snprintf(logs, sizeof logs,
                                     "the group logs to %s already (its logging must be switched off first)",
                                     XeloShownText(current, shownPath, sizeof shownPath));
                            why = logs;
                        }
                        if (why != nullptr) {
                            // Comparing the pointer with logs tells the two reasons apart:
                            // "already logging" is reported by every subsystem that finds it, a
                            // group refusal only by the one meant to tell it.
                            if (tell || why == logs)
                                XELO_ERR("Data logging to file for group %d refused: %s", int(group + 1), why);
                            // Keeps the general refusal after the loop from repeating the reason.
                            explained = true;
                            b += advance;
                            continue;
                        }
                    }
                    if ((p->toFile || p->fileCommand == 1) && on == 0)
                        NOTE("Stopping data logging to file for group %d. Acquisition to the console will start",
                             int(group + 1));
                    if (on == 0) p->fileCommand = 0;  // a file asked for behind the last one's close is not opened
                    p->toFile = on ? 1 : 0;
                    if (on) {
                        // An "on" without a path ends up as "off": toFile goes back to 0, while
                        // the stored path and variable name keep their former values.
                        if (path[0] == '\0') {
                            p->toFile = 0;
                            printf("ACQUISITION ERROR: FileName length == 0. \n");
                        } else {
                            // Copies the whole buffer, so filePath needs at least
                            // XELO_ACQ_PATH_SIZE bytes.
                            memcpy(p->filePath, full, sizeof full);
                            // The copy below leaves out the terminator; the zeros written here
                            // supply it and remove the rest of a longer former name.
                            memset(p->varName, 0, sizeof p->varName);
                            memcpy(p->varName, name, strlen(name));
                            // An "off" not yet carried out still has the last file open: it is
                            // closed first, and this one opened then.
                            if (XeloAcqData.group[group].toFile) p->fileCommand = 1;
                            NOTE("Starting data logging to file for group %d. Acquisition to the console will stop",
                                 int(group + 1));
                        }
                    }
                    break;
                }
                default: break;  // 36, 37: a change without values
            }
            // Refused records jump over this with continue, so a message in which all were refused
            // does not mark the parameters as changed.
            any = true;
            asked = asked || code != XELO_PROBE_CODE_CONSOLE_READY;  // console ready follows a request
            b += advance;
        }
    }
    // At most one line per message, and none when the message holds only console-ready records.
    if (unusable != nullptr && tell && asked && !explained)
        XELO_ERR("Acquisition of group %d refused: %s", int(group + 1), unusable);
    // A group that logs to a file sends no frame to the console: the host
    // waiting for one is told at once (its commands are applied all the same).
    const char* file = ready && unusable == nullptr ? XeloAcq_FileLoggedTo(group) : nullptr;
    if (file != nullptr) {
        char shown[XELO_ACQ_PATH_SIZE];
        XELO_WARN("Acquisition of group %d: no frame to the console while the group logs to the file %s",
                  int(group + 1), XeloShownText(file, shown, sizeof shown));
    }
    // Without synchronisation the new parameters are released here by changed. A synchronised
    // message leaves changed alone and hands over through probeCommand and syncPending instead.
    if (!synchronise) {
        if (any) p->changed = 1;
        return 0;
    }
    // The warning does not hold the new command back: its code, count and group replace those of
    // the previous one below.
    if (probeCommand)
        XELO_WARN("Probe cmd %d, group %d: not done synchronizing previous cmd (status %d)!!!", int(first),
                  int(group + 1), int(probeCommand));
    // A master-only message leaves probeCommand as it is, since nothing was stored for this
    // subsystem to apply.
    if (apply) probeCommand = 1;
    probe.command.header.code = int16_t(first);
    probe.command.header.value2 = int16_t(subsystems);
    XeloPutI16(ProbeRaw(), 35, int16_t(group));
    // Arms XeloProbeCtrl_Feedback for exactly one answer to this command.
    probe.feedbackSent = 0;
    probeNbSubsysToWait = subsystems;
    // A count and not a flag, so commands that arrive before the earlier ones are done are not
    // lost from it.
    p->syncPending++;
    if (!apply)
        XELO_INFO(3, "Probe cmd %d for %d subSys. Master SYNC Only (group %d)\n", int(first), int(subsystems),
                  int(group + 1));
    else
        XELO_INFO(3, "Probe cmd %d for %d subSys (group %d)", int(first), int(subsystems), int(group + 1));
    return 0;
}

// Needs XeloMonitoring_InitController to have run first if probe names are to be sent: the room
// for them is measured here, and without a remembered logger it is 0.
int XeloProbeCtrl_Init(void) {
    MonLoggerRecord* l = Monitoring();
    const int32_t names = l ? l->concatLength : 0;
    // Room for a full queue of the largest frame, the description with all its names.
    const int64_t size = int64_t(XELO_PROBE_FRAME + names) * CS_CLIENT_MAX_QUEUE[XELO_PROBE_TARGET_CLIENT];
    const int r = CS_RegisterSingleFrame(getpid(), &probe.reg, XELO_PROBE_TARGET_CLIENT, size);
    if (r != 0) {
        XELO_ERR("XeloProbeCtrl_Init : error %d registering", r);
        return r;
    }
    XeloPutI16(ProbeRaw(), 35, -1);
    // Nothing is waiting for an answer yet, so XeloProbeCtrl_Feedback does nothing until a
    // synchronised command arrives.
    probe.feedbackSent = 1;
    // Releases the buffer of an earlier call, so a repeated initialisation does not leak it; on
    // the first call the pointer is null, which free accepts.
    free(gDescription);
    gDescriptionSize = XELO_PROBE_FRAME + names;
    gDescription = static_cast<uint8_t*>(calloc(1, size_t(gDescriptionSize)));
    // A failed allocation does not fail the initialisation: the description is then sent from
    // gFrame, without names.
    if (gDescription == nullptr) gDescriptionSize = 0;
    (void)PlatPrefault(gDescription, size_t(gDescriptionSize));  // filled by the step loop
    // The monitoring group reads every probe's two values.
    AcqGroupParams* g = &XeloAcqData.params[XELO_ACQ_MONITORING_INDEX];
    if (l && g->dynIds && g->pairs) {
        for (int32_t i = 0; i < g->maxDyn; ++i) {
            // Ids count from 0 but the first number of a pair from 1: for i = 2, id 2 is stored
            // and pair (3, 0) goes to elements 4 and 5. All maxDyn entries are filled;
            // XeloMonitoring_FinishCtrlInit sets how many are in use.
            g->dynIds[i] = i;
            g->pairs[2 * i] = i + 1;
            g->pairs[2 * i + 1] = 0;
        }
    }
    return 0;
}

int XeloMonitoring_InitController(int32_t* logger) {
    gMonitoringLogger = logger;
    XELO_INFO(3, "Monitoring Controller initialization, step 1 done");
    return 0;
}

// Sets the monitoring group's counts from the number of probes. With no active logger it returns 0
// and leaves the group as it is.
int XeloMonitoring_FinishCtrlInit(AcqGroupParams* group) {
    MonLoggerRecord* l = Monitoring();
    if (l == nullptr || group == nullptr) return 0;
    const int32_t P = l->probeCount;
    // Tested before the group is touched and before 2 x P is narrowed to 16 bits for maxDyn.
    if (2 * P > XELO_ACQ_DYN_LIMIT) {
        XELO_ERR("Monitoring: %d probes are more than the monitoring group can carry (%d values)", int(P),
                 int(XELO_ACQ_DYN_LIMIT));
        return -1;
    }
    group->decimation = 1;
    // Each probe gives two values but one pair: 5 probes make 10 ids, 5 pairs and a maxDyn of 10.
    group->dynCount = 2 * P;
    group->pairCount = P;
    group->maxDyn = uint16_t(2 * P);
    XELO_INFO(3, "Monitoring Controller initialization completed.");
    return 0;
}

// Answers the host once per synchronised command, from the master only; other calls return 0
// without sending. The two unused parameters are there to match the probeFeedback entry of
// XeloStatusServices.
int XeloProbeCtrl_Feedback(int32_t group, void* params, int32_t subsystems, int32_t command) {
    (void)params;
    (void)subsystems;
    if (!XeloMaster || probe.feedbackSent) return 0;
    memset(gFrame, 0, sizeof gFrame);
    const ClientFrameHeader h =
        CS_MakeFrameHeader(XELO_PROBE_TARGET_CLIENT, int16_t(command), 0.0, 0, 0, 1, 0, XELO_PROBE_FRAME);
    memcpy(gFrame, &h, sizeof h);
    XeloPutI16(gFrame, 35, int16_t(group));
    if (probe.reg.control) {
        probe.reg.control->currentFrame = 0;
        probe.reg.control->frame[0].mode = CS_MODE_SEND;
    }
    XELO_INFO(3, "Sending feedback request for probe (cmd %d, group %d)", int(command), int(group + 1));
    // Set before the send, so a failed send is reported through the result but not tried again by
    // the next call.
    probe.feedbackSent = 1;
    return CS_RequestSendData(gFrame, &probe.reg);
}

// Called straight from XeloProbeCtrl_Recv, so it neither tests nor changes feedbackSent and is not
// limited to the master.
int XeloMonitoring_ReturnInfos(int32_t command) {
    // Without a monitoring logger the description carries no probe.
    const MonLoggerRecord* l = Monitoring();
    // Taken from the size allocated at initialisation and not from the logger's present length, so
    // the copy below always fits the buffer.
    const int32_t names = l && gDescription ? gDescriptionSize - XELO_PROBE_FRAME : 0;
    // gFrame has no room for names; it is chosen only when names is 0, which includes the case of
    // a missing description buffer.
    uint8_t* f = gDescription && names > 0 ? gDescription : gFrame;
    memset(f, 0, size_t(XELO_PROBE_FRAME + names));
    const ClientFrameHeader h = CS_MakeFrameHeader(XELO_PROBE_TARGET_CLIENT, int16_t(command), 0.0, 0, 0, 1, 0,
                                                   XELO_PROBE_FRAME + names);
    memcpy(f, &h, sizeof h);
    // Without a logger the cleared fields go out as they are, so the host reads a probe count of
    // 0.
    if (l) {
        // The 64-bit origin goes out as two halves, low one first: 0x100000002 puts 2 at offset 35
        // and 1 at offset 39.
        XeloPutI32(f, 35, int32_t(uint32_t(l->origin)));
        XeloPutI32(f, 39, int32_t(uint32_t(l->origin >> 32)));
        XeloPutI32(f, 43, int32_t(uint32_t(l->startOffsetUs)));
        XeloPutI32(f, 47, l->commProbes);
        XeloPutI32(f, 51, l->probeCount);
        XeloPutI32(f, 55, l->cpuMhz);
        XeloPutI32(f, 59, names);
        // The names start at 63 in a frame of 64 + names bytes, so the last byte stays 0 from the
        // memset and ends the text.
        if (names > 0) memcpy(f + 63, l->concatNames, size_t(names));
    }
    if (probe.reg.control) {
        probe.reg.control->currentFrame = 0;
        probe.reg.control->frame[0].mode = CS_MODE_SEND;
    }
    XELO_INFO(3, "Sending feedback request for monitoring (cmd %d)", int(command));
    return CS_RequestSendData(f, &probe.reg);
}
