// The host's system-control commands (host client 0) in process: every code
// with the command it raises, its message and whether the host is answered
// at once; the step of codes 8 and 9 and the steps refused; the trim and
// time-vector commands with bounded names and the file copy.
// System requests go into a process-private system-control memory whose
// slots the test reads back in order.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "XeloClientServer.h"
#include "XeloGlobals.h"
#include "XeloMRate.h"
#include "XeloMorvex.h"
#include "XeloParameters.h"
#include "XeloPrint.h"
#include "XeloStatus.h"
#include "XeloSyncOs.h"
#include "XeloSysNotify.h"
#include "XeloSystemCtrl.h"
#include "simstruc.h"

// No model in this program: what the executive's code names of one.
int_T xeloSizeRTP = 0;
int_T xeloSizeBlockIO = 0;
int_T xeloSizeDwork = 0;
void MdlOutputs(int_T) {}
void MdlUpdate(int_T) {}

namespace {

constexpr int kSlots = 200;

struct Request {
    int code;
    double value;
    int value19, value23;
    std::string text;
};

class HostCommands : public ::testing::Test {
protected:
    std::vector<uint8_t> region;
    SystemControlMemory* mem = nullptr;
    int32_t read = 0;

    void SetUp() override {
        region.assign(XELO_SYSCTRL_FIXED_SIZE + 558 * kSlots, 0);
        mem = reinterpret_cast<SystemControlMemory*>(region.data());
        mem->slotAreaSize = 558 * kSlots;
        mem->system.releasedCount = kSlots;
        CS_SetSystemMemory(mem);
        global_print_level = 3;
        XeloMaster = 1;
        XeloExecState.store(XELO_STATE_PAUSED);
        ButtonCommand = 0;
        MorvexCommand = 0;
        speedFactor = 1;
        calcStep = 0.1;
        sync_OS_ld = nullptr;
        XeloSyncType = 3;
        XeloSyncOS = 1;
        XeloSimulationMode = 2;
        morvexOnTarget = 0;
        memset(&morvexTrim, 0, sizeof morvexTrim);
        memset(&morvexRun, 0, sizeof morvexRun);
        morvexOutPath[0] = '\0';
        gSysFeedbackSent = 1;
        memset(&gLastSysCmd, 0, sizeof gLastSysCmd);
    }
    void TearDown() override { CS_SetSystemMemory(nullptr); }

    // The system requests written since the last call.
    std::vector<Request> Take() {
        std::vector<Request> out;
        for (; read < mem->slotWriteIndex; read++) {
            SystemRequestSlot* s = XeloSystemCtrl_Slot(mem, read);
            const size_t n = s->header.textLength > 0 ? size_t(s->header.textLength) : 0;
            out.push_back({s->header.code, s->header.value, s->header.value1, s->header.value2,
                           std::string(s->text, strnlen(s->text, n < sizeof s->text ? n : sizeof s->text))});
        }
        return out;
    }
    static int Feedbacks(const std::vector<Request>& r, int code) {
        int n = 0;
        for (auto& q : r) n += q.code == code && q.value == 0.0;
        return n;
    }
    // Feedbacks of code that refuse it with text.
    static int Refusals(const std::vector<Request>& r, int code, const std::string& text) {
        int n = 0;
        for (auto& q : r) n += q.code == code && q.value == 0.0 && q.value19 == XELO_SYSCTRL_REFUSED && q.text == text;
        return n;
    }
    static bool Printed(const std::vector<Request>& r, const std::string& what) {
        for (auto& q : r)
            if (q.code == CS_SYS_CMD_PRINT && q.text.find(what) != std::string::npos) return true;
        return false;
    }
};

std::vector<uint8_t> Command(int code, int16_t requestValue, float step = 0.0f) {
    std::vector<uint8_t> m(9, 0);
    m[2] = uint8_t(code);
    memcpy(&m[3], &requestValue, 2);
    memcpy(&m[5], &step, 4);
    return m;
}
std::vector<uint8_t> Named(int code, int16_t requestValue, const std::string& name, int option = 0) {
    std::vector<uint8_t> m(5, 0);
    m[2] = uint8_t(code);
    memcpy(&m[3], &requestValue, 2);
    if (code == 11) m.push_back(uint8_t(option));
    m.insert(m.end(), name.begin(), name.end());
    m.push_back(0);
    return m;
}
int Send(const std::vector<uint8_t>& m) { return XeloSystemCtrl_Recv(XeloRecvMainCtrlData, m.data(), int32_t(m.size())); }

// Every code: the command it raises, its message, whether the feedback is
// immediate and whether it refuses the command (a trim or time vector that
// cannot start: the host waits for no result).
TEST_F(HostCommands, TableOfCodes) {
    struct Case {
        int code;
        int32_t state;
        int32_t button;
        const char* message;
        bool immediate;
        bool refused = false;
    };
    const Case cases[] = {
        {7, XELO_STATE_RUNNING, 2, "SYS_PAUSE Command", false},
        {7, XELO_STATE_PAUSED, 0, "PAUSE command ignored. Model is already paused.", true},
        {8, XELO_STATE_RUNNING, 0, "SYS_CALC_STEP Command (0.050000)", true},
        {9, XELO_STATE_PAUSED, 1, "Calculation step set to 0.050000", false},
        {9, XELO_STATE_RUNNING, 0, "CONTINUE command ignored. Model is not paused.", true},
        {10, XELO_STATE_PAUSED, 3, "SYS_SINGLE_STEP Command", false},
        {10, XELO_STATE_RUNNING, 0, "SINGLE_STEP command ignored. Model is not paused.", true},
        {11, XELO_STATE_PAUSED, 0, "TRIM command ignored. Model has not been loaded for MORVEX.", true, true},
        {12, XELO_STATE_PAUSED, 0, "SET_TIME_VECTOR command ignored. Model has not been loaded for MORVEX.", true, true},
        {13, XELO_STATE_RUNNING, 5, "SYS_RESET Command", false},
        {13, XELO_STATE_PAUSED, 5, "SYS_RESET Command", false},
        {17, XELO_STATE_PAUSED, 0, "SYS_INFOS Command", false},
        {99, XELO_STATE_PAUSED, 0, "Invalid system control command received: 99", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + " in state " + std::to_string(c.state));
        XeloExecState.store(c.state);
        ButtonCommand = 0;
        calcStep = 0.1;
        gSysFeedbackSent = 1;
        auto m = c.code == 11 || c.code == 12 ? Named(c.code, 41, "file.txt") : Command(c.code, 41, 0.05f);
        EXPECT_EQ(0, Send(m));
        auto r = Take();
        EXPECT_EQ(c.button, ButtonCommand);
        EXPECT_TRUE(Printed(r, c.message)) << c.message;
        if (c.code != 17) {  // 17 answers with the model information (below)
            EXPECT_EQ(c.immediate ? 1 : 0, Feedbacks(r, c.code));
            // recorded for the feedback that follows the state change
            int16_t code, value;
            memcpy(&code, gLastSysCmd.bytes + 9, 2);
            memcpy(&value, gLastSysCmd.bytes + 23, 2);
            EXPECT_EQ(c.code, code);
            EXPECT_EQ(41, value);
            EXPECT_EQ(c.immediate ? 1 : 0, gSysFeedbackSent);
        }
        if (c.immediate) {
            for (auto& q : r) {
                if (q.code == c.code && q.value == 0.0) {
                    EXPECT_EQ(41, q.value23);
                    EXPECT_EQ(c.refused ? XELO_SYSCTRL_REFUSED : 0, q.value19);
                    if (c.refused) {
                        EXPECT_EQ(c.message, q.text);
                    }
                }
            }
        }
    }
}

// 14 is not recorded; 16 records itself and is answered; 17 sends the model information.
TEST_F(HostCommands, DisconnectFeedbackRequestAndInformation) {
    global_print_level = 1;
    EXPECT_EQ(0, Send(Command(7, 5)));
    Take();
    EXPECT_EQ(0, Send(Command(14, 6)));
    auto r = Take();
    EXPECT_TRUE(Printed(r, "Received disconnect request from host."));
    int16_t code;
    memcpy(&code, gLastSysCmd.bytes + 9, 2);
    EXPECT_EQ(7, code);

    gSysFeedbackSent = 1;
    EXPECT_EQ(0, Send(Command(16, 77)));
    r = Take();
    ASSERT_EQ(1, Feedbacks(r, 16));
    for (auto& q : r) {
        if (q.code == 16) {
            EXPECT_EQ(77, q.value23);
        }
    }

    XeloExecState.store(XELO_STATE_RUNNING);
    EXPECT_EQ(0, Send(Command(17, 1)));
    bool info = false;
    for (int32_t i = 0; i < mem->slotWriteIndex; i++) {
        SystemRequestSlot* s = XeloSystemCtrl_Slot(mem, i);
        if (s->header.code == 17 && s->header.value == 0.0) {
            info = true;
            EXPECT_EQ(5, s->value42);
            EXPECT_EQ(-1, s->value44);
        }
    }
    EXPECT_TRUE(info);
    // a message too short for its code reads nothing past its end
    uint8_t two[2] = {0, 0};
    EXPECT_EQ(-1, XeloSystemCtrl_Recv(nullptr, two, 2));
}

// The step of codes 8 and 9: the float printed with "%.6f" and read back, times speedFactor.
TEST_F(HostCommands, StepAsPrintedTimesSpeedFactor) {
    speedFactor = 0;  // becomes 1
    EXPECT_EQ(0, Send(Command(8, 1, 0.1f)));
    EXPECT_EQ(1, speedFactor);
    EXPECT_EQ(strtod("0.100000", nullptr), calcStep);  // not the float's 0.100000001490116
    speedFactor = 3;
    EXPECT_EQ(0, Send(Command(8, 2, 0.0123456789f)));
    EXPECT_EQ(strtod("0.012346", nullptr) * 3, calcStep);
    auto r = Take();
    EXPECT_TRUE(Printed(r, "SYS_CALC_STEP Command (0.037037)"));

    // code 9: the master raises the run, a slave only takes the step
    speedFactor = 2;
    EXPECT_EQ(0, Send(Command(9, 3, 0.05f)));
    EXPECT_EQ(1, ButtonCommand);
    EXPECT_EQ(strtod("0.050000", nullptr) * 2, calcStep);
    r = Take();
    EXPECT_TRUE(Printed(r, "Calculation step set to 0.100000"));
    ButtonCommand = 0;
    XeloMaster = 0;
    EXPECT_EQ(0, Send(Command(9, 4, 0.2f)));
    EXPECT_EQ(0, ButtonCommand);
    EXPECT_EQ(strtod("0.200000", nullptr) * 2, calcStep);
}

// Steps that are not finite, not above 0 or that the time source cannot pace
// are refused: the step is unchanged, no run is raised, the host is told at once.
TEST_F(HostCommands, StepsRefused) {
    SyncOsDescr clock{};
    struct Case {
        float step;
        bool osClock, polling;
        bool accepted;
    };
    const Case cases[] = {
        {NAN, false, false, false},       {INFINITY, false, false, false}, {-INFINITY, false, false, false},
        {0.0f, false, false, false},      {-0.1f, false, false, false},    {4e-7f, false, false, false},
        {3e-6f, false, false, true},      {0.0007f, false, false, true},   {0.0007f, true, false, false},
        {0.0007f, true, true, true},      {0.0004f, true, false, false},   {0.0015f, true, false, true},
        {3.0e9f, false, false, false},
    };
    for (const Case& c : cases) {
        for (int code : {8, 9}) {
            SCOPED_TRACE("step " + std::to_string(c.step) + " code " + std::to_string(code) +
                         (c.osClock ? " OS clock" : "") + (c.polling ? " polling" : ""));
            clock.pollingFlag = c.polling;
            sync_OS_ld = c.osClock ? &clock : nullptr;
            XeloExecState.store(XELO_STATE_PAUSED);
            ButtonCommand = 0;
            calcStep = 0.1;
            gSysFeedbackSent = 1;
            EXPECT_EQ(0, Send(Command(code, 9, c.step)));
            auto r = Take();
            if (c.accepted) {
                EXPECT_NE(0.1, calcStep);
                EXPECT_EQ(code == 9 ? 1 : 0, ButtonCommand);
            } else {
                EXPECT_EQ(0.1, calcStep);
                EXPECT_EQ(0, ButtonCommand);
                ASSERT_EQ(1, Feedbacks(r, code));
                for (auto& q : r)
                    if (q.code == code && q.value == 0.0) {
                        EXPECT_EQ(XELO_SYSCTRL_REFUSED, q.value19);
                        EXPECT_NE(std::string::npos, q.text.find("refused")) << q.text;
                    }
            }
        }
    }
    // a step field cut off by the payload's end is refused, never read past it
    auto m = Command(8, 1, 0.2f);
    EXPECT_EQ(0, XeloSystemCtrl_Recv(nullptr, m.data(), 7));
    EXPECT_EQ(0.1, calcStep);
}

std::string TempDir() {
    char t[] = "/tmp/xelo_hostcmd_XXXXXX";
    return mkdtemp(t) ? t : "";
}

// Trim and time vector hand over to the analysis tool: names bounded by
// their field and the payload, the file copied into MORVEX_OUT_PATH.
TEST_F(HostCommands, TrimAndTimeVector) {
    std::string model = TempDir(), out = TempDir();
    ASSERT_FALSE(model.empty() || out.empty());
    snprintf(originalModelPath, sizeof originalModelPath, "%s", model.c_str());
    snprintf(morvexOutPath, sizeof morvexOutPath, "%s", out.c_str());
    FILE* f = fopen((model + "/trim1.txt").c_str(), "w");
    ASSERT_TRUE(f);
    fputs("trim data\n", f);
    fclose(f);
    morvexOnTarget = 1;

    EXPECT_EQ(0, Send(Named(11, 2, "trim1.txt", 3)));
    EXPECT_EQ(XELO_CMD_ANALYSIS, ButtonCommand);
    EXPECT_EQ(1, MorvexCommand);
    EXPECT_STREQ("trim1.txt", morvexTrim.fileName);
    EXPECT_EQ(3, morvexTrim.multiTrim);
    auto r = Take();
    EXPECT_TRUE(Printed(r, "]: Trim file name is : trim1.txt"));
    EXPECT_EQ(1, Feedbacks(r, 11));
    char copied[64] = "";
    f = fopen((out + "/trim1.txt").c_str(), "r");
    ASSERT_TRUE(f);
    EXPECT_TRUE(fgets(copied, sizeof copied, f));
    fclose(f);
    EXPECT_STREQ("trim data\n", copied);

    // a FIFO at either end is refused at once, and nothing is left at the destination
    ASSERT_EQ(0, mkfifo((model + "/fifo.txt").c_str(), 0666));
    ASSERT_EQ(0, mkfifo((out + "/trim2.txt").c_str(), 0666));
    f = fopen((model + "/trim2.txt").c_str(), "w");
    ASSERT_TRUE(f);
    fclose(f);
    for (const char* name : {"fifo.txt", "trim2.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(0, Send(Named(11, 2, name, 3)));
        EXPECT_TRUE(Printed(Take(), "is not a regular file"));
    }
    struct stat st;
    EXPECT_NE(0, stat((out + "/fifo.txt").c_str(), &st));
    ASSERT_EQ(0, stat((out + "/trim2.txt").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(0, Send(Named(11, 2, "trim1.txt", 3)));
    Take();

    // not paused; empty name aborts a running trim or is refused
    ButtonCommand = MorvexCommand = 0;
    XeloExecState.store(XELO_STATE_RUNNING);
    for (int code : {11, 12}) {
        Send(Named(code, 2, "trim1.txt"));
        r = Take();
        const std::string text = code == 11 ? "TRIM command ignored. Model is not paused."
                                            : "SET_TIME_VECTOR command ignored. Model is not paused.";
        EXPECT_TRUE(Printed(r, text.c_str()));
        EXPECT_EQ(1, Refusals(r, code, text)) << "refused at once";
        EXPECT_EQ(0, ButtonCommand);
    }
    Send(Named(11, 2, ""));
    EXPECT_TRUE(Printed(Take(), "ABORT TRIM command ignored. Not trimming"));
    morvexTrim.trimming = 1;
    Send(Named(11, 2, ""));
    EXPECT_EQ(1, morvexTrim.abort);

    // a name without its NUL is bounded by the payload; one longer than the field is refused
    XeloExecState.store(XELO_STATE_PAUSED);
    auto m = Named(12, 4, "tv.dat");
    m.pop_back();
    EXPECT_EQ(0, Send(m));
    EXPECT_STREQ("tv.dat", morvexRun.fileName);
    EXPECT_EQ(2, MorvexCommand);
    r = Take();
    EXPECT_TRUE(Printed(r, "]: Time Vector file name is : tv.dat"));
    EXPECT_EQ(0, Feedbacks(r, 12));  // the time-vector code answers
    ButtonCommand = MorvexCommand = 0;
    gSysFeedbackSent = 1;
    EXPECT_EQ(0, Send(Named(12, 4, std::string(sizeof morvexRun.fileName, 'x'))));
    EXPECT_EQ(0, MorvexCommand);
    EXPECT_STREQ("tv.dat", morvexRun.fileName);
    EXPECT_EQ(1, Feedbacks(Take(), 12));
    EXPECT_EQ(0, Send(Named(11, 4, std::string(sizeof morvexTrim.fileName, 'y'))));
    EXPECT_EQ(0, MorvexCommand);
    EXPECT_STREQ("trim1.txt", morvexTrim.fileName);
    // a name that would leave the model's directory, or with a control
    // character: refused with the reason, and the name never printed
    const std::pair<const char*, const char*> refused[] = {{"../etc/passwd", "'..' is not allowed in a path"},
                                                           {"/etc/passwd", "an absolute path is not allowed"},
                                                           {"t\n[9]: forged line", "a control character is not allowed in a name"},
                                                           {"esc\x1b[2J.txt", "a control character is not allowed in a name"}};
    for (const auto& [name, why] : refused) {
        for (int code : {11, 12}) {
            SCOPED_TRACE(std::to_string(code) + " " + name);
            EXPECT_EQ(0, Send(Named(code, 4, name)));
            EXPECT_EQ(0, MorvexCommand);
            r = Take();
            const std::string text =
                std::string(code == 11 ? "TRIM command ignored. The trim" : "SET_TIME_VECTOR command ignored. The time-vector") +
                " file must be a name in the model's directory: " + why + ".";
            EXPECT_EQ(1, Refusals(r, code, text));
            EXPECT_FALSE(Printed(r, "file name is : "));
        }
    }
    // an empty time-vector name does nothing
    gSysFeedbackSent = 1;
    EXPECT_EQ(0, Send(Named(12, 4, "")));
    EXPECT_EQ(0, Feedbacks(Take(), 12));
    EXPECT_EQ(0, ButtonCommand);

    std::string cmd = "rm -rf '" + model + "' '" + out + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
}

}  // namespace
