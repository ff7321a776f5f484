// Printing, the system-control memory and the system-request writer: line
// forms of every print level, the 511-byte cut, the flood guard and its drop
// notes, the header and slot fields as an independent reader of the live
// region decodes them, slot counts from XELO_PRINT_MAX, old-log deletion,
// the wait for a released request, and texts from outside as a line shows them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "XeloClientServer.h"
#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloSystemCtrl.h"
#include "plat/clock.h"

namespace {

using Fields = std::map<std::string, std::string>;

// Builds the reader's path from the directory part of __FILE__. SetUp moves the process into a
// temporary directory, so the compiler has to be given an absolute source path for the result to
// stay valid there.
std::string ReaderScript() {
    std::string file = __FILE__;
    return file.substr(0, file.find_last_of('/')) + "/sysmem_reader.py";
}

// Turns two hex digits into one byte, so "6100" becomes 'a' followed by a NUL. Zero bytes survive,
// which the file name and path requests need. An odd digit at the end is ignored, and a pair that
// is not hex makes stoi throw.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Splits a record at white space and each word at its first '=', so "SLOT code=5 step=42" gives
// code "5" and step "42". Words without '=' are skipped. A value cannot hold a blank, so texts
// have to arrive encoded.
Fields ParseFields(const std::string& line) {
    Fields f;
    std::istringstream in(line);
    std::string word;
    in >> word;  // the record kind
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos) f[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return f;
}

// What the independent reader decoded of a live region.
struct ReaderView {
    // Stays -1 when the reader cannot be started or does not exit normally, so a check for 0
    // covers those cases too.
    int status = -1;
    std::string output;
    Fields header;
    std::map<std::string, Fields> lists;
    std::vector<Fields> slots;
};

// Runs the script as a separate process that gets the region's name and this process id. Its error
// output is merged into the same pipe, so a failed check on status can print the reason.
ReaderView RunReader(const std::string& name) {
    ReaderView v;
    std::string cmd = "python3 " + ReaderScript() + " " + name + " --pid " + std::to_string(getpid()) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return v;
    char buf[8192];
    // A record has to fit into 8191 characters, because only the first piece of a longer line
    // would begin with the keyword looked for below. A text of 511 bytes needs 1022 hex digits.
    while (fgets(buf, sizeof buf, p)) {
        std::string line(buf);
        v.output += line;
        if (line.rfind("HEADER ", 0) == 0) v.header = ParseFields(line);
        if (line.rfind("LIST ", 0) == 0) {
            Fields f = ParseFields(line);
            v.lists[f["name"]] = f;
        }
        if (line.rfind("SLOT ", 0) == 0) v.slots.push_back(ParseFields(line));
    }
    int rc = pclose(p);
    v.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return v;
}

int ToInt(const std::string& s) { return std::stoi(s); }

// A fresh working directory, model name and memory name per case; the print
// switches back at their defaults.
class SysCtrlTest : public ::testing::Test {
protected:
    // The old working directory is saved before the change, since TearDown returns to it. The
    // globals are reset because they outlive a case, and a value left by an earlier one would
    // alter line forms, slot counts or the wait.
    void SetUp() override {
        char tmpl[] = "/tmp/xelo_print_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        unsetenv("XELO_PRINT_MAX");
        unsetenv("PRINT_LOG_LEVEL");
        global_print_level = 4;
        // A value left at 1 would make the prints return 0 without queueing anything.
        XeloIntDisabled.store(0);
        bFromModelExec = 0;
        XeloTimeoutExt = 0;
        GBLbuf.stop.store(0);
        XeloActualStep = nullptr;
        MODEL_NAME = modelName_;
        static int counter = 0;
        // The process id keeps test programs running side by side apart, and the counter does the
        // same for cases within one process.
        name_ = "VE_TR_SYS_printtest_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    }
    // Also runs after a test that has already stopped the memory; Stop then finds a null pointer
    // and returns 0. The two global pointers are cleared because they may point into the test's
    // locals and the fixture. The working directory is left before it is deleted.
    void TearDown() override {
        XeloSystemCtrl_Stop(&mem_, &fd_);
        XeloActualStep = nullptr;
        MODEL_NAME = nullptr;
        global_print_level = 4;
        unsetenv("XELO_PRINT_MAX");
        if (chdir(oldCwd_) != 0) ADD_FAILURE() << "cannot return to " << oldCwd_;
        std::string rm = "rm -rf " + dir_;
        if (system(rm.c_str()) != 0) ADD_FAILURE() << rm;
    }
    // XELO_PRINT_MAX, MODEL_NAME and any old log files must be in place before this call, because
    // the region size and the log deletion result from it. The reader later shows the 1000 as mhz.
    void Create() {
        ASSERT_EQ(XeloSystemCtrl_Init(name_.c_str(), &mem_, &fd_, 1000), 0);
        ASSERT_NE(mem_, nullptr);
    }
    // The released count starts at the number of slots and the take count at 0, so the difference
    // is the number of free slots: 205 - 0 in a fresh default region, 205 - 199 = 6 after 199
    // prints.
    int32_t Free() const { return mem_->system.releasedCount - mem_->system.takeCount; }

    char modelName_[16] = "printtest";
    std::string dir_;
    char oldCwd_[4096];
    std::string name_;
    SystemControlMemory* mem_ = nullptr;
    int fd_ = -1;
};

// An expected slot: exact text, or a pattern when it carries a time stamp.
struct Expect {
    // The request code: 5 for prints, 30 for a file name, 29 for a path; a feedback request
    // carries the number passed to it.
    int code;
    std::string text;
    // When true, text is a regular expression that has to match the whole slot text.
    bool pattern;
    int step;
};

// Each request that should take a slot also appends an entry to want in the same order, so entry i
// describes slot i. A missing or extra entry would shift every later comparison.
TEST_F(SysCtrlTest, LiveRegionAsTheIndependentReaderSeesIt) {
    Create();
    std::vector<Expect> want;
    double step = 0.0;
    // The prints read the step through this pointer at the time of the call, so changing the local
    // variable later is enough to give the following slots a new step.
    XeloActualStep = &step;

    // Level 4: prefix, blank, message; with a tag padded to 20 and a colon.
    EXPECT_EQ(XeloPrintDebug(XELO_PREFIX_ERROR, "", "plain error %d", 1), 0);
    want.push_back({5, "ERROR:    plain error 1\n", false, 0});
    EXPECT_EQ(XeloPrintDebug(XELO_PREFIX_WARNING, "XeloPrintTest", "tagged %s", "warn"), 0);
    // The prefix fills 9 columns. The 13 letters of the tag are padded with 7 blanks to 20, and
    // then come a blank, the colon and another blank.
    want.push_back({5, "WARNING: XeloPrintTest        : tagged warn\n", false, 0});
    EXPECT_EQ(XeloPrint("raw text %d", 3), 0);
    // The raw print adds neither a prefix nor a newline.
    want.push_back({5, "raw text 3", false, 0});

    // Below 4: the bracketed time (10 characters, 3 decimals); a tag cut to 20.
    step = 42.0;
    global_print_level = 3;
    EXPECT_EQ(XeloPrintDebug(XELO_PREFIX_INFO, "AVeryLongSourceFileNameBeyondTwenty", "timed %d", 7), 0);
    // INFO contributes blanks in place of a word, and the tag keeps its first 20 letters. The time
    // varies from run to run, hence the pattern.
    want.push_back({5, R"(\[ [ 0-9]{6}\.[0-9]{3} \]          AVeryLongSourceFileN : timed 7\n)", true, 42});
    EXPECT_EQ(XeloPrintDebug(XELO_PREFIX_ERROR, "", "untagged"), 0);
    want.push_back({5, R"(\[ [ 0-9]{6}\.[0-9]{3} \] ERROR:    untagged\n)", true, 42});
    global_print_level = 4;

    // The cut at 511 bytes; a long line loses its final newline.
    step = 43.0;
    std::string longText(600, 'x');
    EXPECT_EQ(XeloPrint("%s", longText.c_str()), 0);
    want.push_back({5, std::string(511, 'x'), false, 43});
    EXPECT_EQ(XeloPrintDebug(XELO_PREFIX_WARNING, "", "%s", longText.c_str()), 0);
    // The prefix and its blanks take 10 of the 511 bytes, which leaves room for 501 of the 600
    // letters and none for the newline.
    want.push_back({5, ("WARNING:  " + std::string(600, 'x')).substr(0, 511), false, 43});

    // Interrupts masked: nothing is queued.
    XeloIntDisabled.store(1);
    // A masked print reports 0, unlike a dropped one, which reports -1. No entry goes into want,
    // so a slot written here by mistake would show up in the comparison.
    EXPECT_EQ(XeloPrint("masked"), 0);
    EXPECT_EQ(XeloPrintDebug(XELO_PREFIX_ERROR, "", "masked"), 0);
    XeloIntDisabled.store(0);

    // File name and path notifications: the text with its NUL.
    EXPECT_EQ(XeloSendFileName("acq/group1.mat", 1, 77), 0);
    // The NUL counts towards the stored length, so the 14 letters give a length of 15. The
    // arguments 1 and 77 are looked up again in the slot as b37 and v38.
    want.push_back({30, std::string("acq/group1.mat") + '\0', false, 43});
    EXPECT_EQ(XeloSendPathNotification("/data/run"), 0);
    want.push_back({29, std::string("/data/run") + '\0', false, 43});
    // Nine requests are queued by now. They count as start-up requests and are not posted to the
    // list.
    const int beforePump = int(want.size());

    // Once the pump flag is set, every request is posted to clients 0-5's list.
    XeloSystemCtrl_SetPumpFlag(1);
    EXPECT_EQ(XeloSystemCtrl_PumpFlag(), 1);
    EXPECT_EQ(XeloPrint("after pump"), 0);
    want.push_back({5, "after pump", false, 43});
    EXPECT_EQ(XeloSendSysAsyncFeedback(21), 0);
    want.push_back({21, "", false, 43});
    const int posted = int(want.size()) - beforePump;

    // Flood: prints fill the ring until 6 slots are left; the next one becomes
    // the warning; later prints are dropped while notifications use the last 5.
    const int n = XeloSystemCtrl_SlotCount(mem_);
    // The default of 200 prints plus 5 slots kept back for other requests.
    ASSERT_EQ(n, 205);
    testing::internal::CaptureStdout();
    int k = 0;
    // Eleven slots are in use here, so 194 are free and the loop writes 188 prints, leaving k at
    // 188.
    while (Free() > 6) {
        ASSERT_EQ(XeloPrint("flood %d\n", k), 0);
        want.push_back({5, "flood " + std::to_string(k) + "\n", false, 43});
        ++k;
    }
    // The call reports success although its own text is lost: the warning is written into the slot
    // instead, and 5 slots stay free.
    EXPECT_EQ(XeloPrint("the print that gives way"), 0);
    want.push_back({5,
                    "\nWARNING: *** There are too many prints from this target subsystem (max. per execution "
                    "cycle = 200).\nWARNING: *** Some messages may be dropped! Use the \"XELO_PRINT_MAX\" user "
                    "variable for more prints.\n\n",
                    false, 43});
    // With 5 slots left both kinds of print are refused, and the take count does not move.
    EXPECT_EQ(XeloPrint("dropped print"), -1);
    EXPECT_EQ(XeloPrintDebug(XELO_PREFIX_ERROR, "", "dropped error"), -1);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(XeloSendSysAsyncFeedback(22), 0);
        want.push_back({22, "", false, 43});
    }
    // The ring is now completely full, so even a request that may use the last slots fails.
    EXPECT_EQ(XeloSendSysAsyncFeedback(23), -1);
    fflush(stdout);
    std::string notes = testing::internal::GetCapturedStdout();
    EXPECT_NE(notes.find("*** system print buffer is full, adding \"buffer full\" message."), std::string::npos)
        << notes;
    EXPECT_NE(notes.find("*** system print command dropped (dropped print)"), std::string::npos) << notes;
    EXPECT_NE(notes.find("*** system print command dropped (ERROR:    dropped error\n)"), std::string::npos) << notes;
    EXPECT_NE(notes.find("XeloClientServer.cpp: *** system command 23 dropped\n"), std::string::npos) << notes;
    // 11 + 188 + 1 + 5 = 205: every slot was written exactly once, so none of the expected texts
    // has been overwritten by the ring coming round.
    ASSERT_EQ(int(want.size()), n);

    // The independent reader decodes the live region.
    ReaderView v = RunReader(name_);
    // Ends the test on failure, since the lookups with at() below throw when a field is missing.
    ASSERT_EQ(v.status, 0) << v.output;
    const Fields& h = v.header;
    EXPECT_EQ(ToInt(h.at("pid")), int(getpid()));
    EXPECT_EQ(ToInt(h.at("slots")), 205);
    // 558 bytes for each slot and 16416 for the rest: 114390 + 16416 = 130806, the same figure as
    // the file size.
    EXPECT_EQ(ToInt(h.at("size")), 558 * 205 + 16416);
    EXPECT_EQ(ToInt(h.at("filesize")), 130806);
    EXPECT_EQ(ToInt(h.at("slot_area")), 558 * 205);
    EXPECT_EQ(ToInt(h.at("mhz")), 1000);
    EXPECT_EQ(ToInt(h.at("pump")), 1);
    EXPECT_EQ(ToInt(h.at("released")), 205);
    EXPECT_EQ(ToInt(h.at("take")), 205);
    EXPECT_EQ(ToInt(h.at("write")), 0);  // the ring has come round
    EXPECT_EQ(ToInt(h.at("send")), 0);
    EXPECT_EQ(ToInt(h.at("startup")), beforePump);
    EXPECT_EQ(ToInt(h.at("startup_sent")), 0);
    EXPECT_EQ(ToInt(h.at("flood")), 200 - 1);  // set to N - 5 by the warning, then lowered by its own write
    EXPECT_EQ(ToInt(h.at("announced")), 1);
    EXPECT_NE(std::stoull(h.at("cycles")), 0u);
    const time_t ctime = time_t(ToInt(h.at("ctime")));
    // Allows 5 seconds between the creation of the region and this check, which includes the
    // reader's run.
    EXPECT_LE(std::llabs(static_cast<long long>(ctime - time(nullptr))), 5);
    char logName[304];
    ASSERT_EQ(XeloSystemCtrl_LogName(logName, "printtest", ctime), 0);
    EXPECT_EQ(FromHex(h.at("logname")), logName);
    EXPECT_TRUE(std::regex_match(logName, std::regex(R"(printtest_[0-9]{3}_[0-9]{6}\.log)"))) << logName;

    const Fields& high = v.lists.at("high");
    // 2 + 188 + 1 + 5 = 196 requests were posted; together with the 9 start-up requests they make
    // up the 205 slots.
    EXPECT_EQ(ToInt(high.at("posted")), posted + k + 1 + 5);
    EXPECT_EQ(ToInt(high.at("handled")), 0);
    EXPECT_EQ(high.at("entries").substr(0, 8), "0:0,0:0,");
    EXPECT_EQ(ToInt(v.lists.at("low").at("posted")), 0);

    // Has to stop on a mismatch, because the loop indexes both vectors with the same i.
    ASSERT_EQ(v.slots.size(), want.size()) << v.output.substr(0, 2000);
    for (size_t i = 0; i < want.size(); ++i) {
        const Fields& s = v.slots[i];
        const Expect& e = want[i];
        SCOPED_TRACE("slot " + std::to_string(i));
        EXPECT_EQ(ToInt(s.at("code")), e.code);
        EXPECT_EQ(ToInt(s.at("step")), e.step);
        EXPECT_EQ(std::stod(s.at("value")), -1.0);
        EXPECT_EQ(ToInt(s.at("v19")), 0);
        EXPECT_EQ(ToInt(s.at("v23")), 1);
        EXPECT_EQ(ToInt(s.at("taken")), 0);
        const std::string text = FromHex(s.at("text"));
        // The length field and the decoded bytes are reported separately, so this shows that they
        // agree.
        EXPECT_EQ(ToInt(s.at("len")), int(text.size()));
        if (e.pattern)
            EXPECT_TRUE(std::regex_match(text, std::regex(e.text))) << text;
        else
            EXPECT_EQ(text, e.text);
        if (e.code == 30) {
            EXPECT_EQ(ToInt(s.at("b37")), 1);
            EXPECT_EQ(ToInt(s.at("v38")), 77);
        }
    }
}

// The slot count is the value plus 5, with at least 205 and at most 100000 slots: "1000" gives
// 1005, while "99995" and "99996" both give 100000. Negative and non-numeric values fall back to
// 205, and numbers too large for 32 bits end at the upper limit instead of wrapping.
TEST_F(SysCtrlTest, SlotCountAndRegionSizeFromPrintMax) {
    const struct {
        const char* value;  // null: unset
        int slots;
    } cases[] = {
        {nullptr, 205}, {"100", 205},       {"200", 205},        {"0", 205},          {"-50", 205},
        {"abc", 205},   {"201", 206},       {"1000", 1005},      {"99995", 100000},   {"99996", 100000},
        {"4000000000", 100000},             {"999999999999999999999999", 100000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("XELO_PRINT_MAX", c.value, 1);
        else
            unsetenv("XELO_PRINT_MAX");
        // The variable is read while the memory is created, so each case sets it first and needs a
        // new region.
        Create();
        const int size = 558 * c.slots + 16416;
        EXPECT_EQ(CS_CLIENT_MAX_QUEUE[0], c.slots);
        EXPECT_EQ(XeloSystemCtrl_SlotCount(mem_), c.slots);
        EXPECT_EQ(mem_->regionSize, size);
        EXPECT_EQ(mem_->slotAreaSize, 558 * c.slots);
        EXPECT_EQ(mem_->system.releasedCount, c.slots);
        struct stat st;
        ASSERT_EQ(fstat(fd_, &st), 0);
        EXPECT_EQ(st.st_size, size);
        // Removes the region so that the next case can create one of another size under the same
        // name.
        XeloSystemCtrl_Stop(&mem_, &fd_);
    }
    // The figures of the rule itself.
    EXPECT_EQ(558 * 1005 + 16416, 577206);
    EXPECT_EQ(558 * 205 + 16416, 130806);
}

// The first loop writes 199 prints, the warning takes one slot and 5 stay free. Releasing 100
// makes 105 free, the second loop writes 99, and the next print is the hundredth. It keeps its
// text because the countdown has not reached 0.
TEST_F(SysCtrlTest, FloodWarningComesBackOnlyAfterNMinusFivePrints) {
    Create();
    testing::internal::CaptureStdout();
    while (Free() > 6) ASSERT_EQ(XeloPrint("p"), 0);
    ASSERT_EQ(XeloPrint("gives way"), 0);  // the warning
    ASSERT_EQ(mem_->floodCountdown, 199);
    // The send side releases 100 slots; the ring refills to 6 free without a
    // second warning while the countdown runs.
    mem_->system.releasedCount += 100;
    while (Free() > 6) ASSERT_EQ(XeloPrint("q"), 0);
    ASSERT_EQ(XeloPrint("written normally"), 0);
    EXPECT_EQ(XeloPrint("dropped"), -1);
    fflush(stdout);
    std::string notes = testing::internal::GetCapturedStdout();
    size_t first = notes.find("adding \"buffer full\"");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(notes.find("adding \"buffer full\"", first + 1), std::string::npos) << notes;
    // Adding 205 before subtracting 1 keeps the index from going negative when the write index is
    // 0. Here 300 writes put the write index at 95, so the last slot is 94.
    const int last = (mem_->slotWriteIndex + 205 - 1) % 205;
    SystemRequestSlot* s = XeloSystemCtrl_Slot(mem_, last);
    EXPECT_EQ(std::string(s->text, size_t(s->header.textLength)), "written normally");
    EXPECT_EQ(mem_->floodCountdown, 199 - 100);  // lowered by each of the 100 prints
}

// 4 threads with 45 lines each make 180 prints, which stays below the 199 that fit before the
// flood warning and does not bring the ring round. Slots 0 to 179 therefore hold one line each.
TEST_F(SysCtrlTest, ConcurrentWritersTakeDistinctSlots) {
    Create();
    XeloSystemCtrl_SetPumpFlag(1);
    constexpr int kThreads = 4, kEach = 45;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) XeloPrint("thread %d line %d", t, i);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mem_->system.takeCount, kThreads * kEach);
    EXPECT_EQ(mem_->slotWriteIndex, kThreads * kEach);
    EXPECT_EQ(mem_->highList.postedCount, kThreads * kEach);
    EXPECT_EQ(mem_->highList.writeIndex, kThreads * kEach);
    std::map<std::string, int> seen;
    for (int i = 0; i < kThreads * kEach; ++i) {
        SystemRequestSlot* s = XeloSystemCtrl_Slot(mem_, i);
        EXPECT_EQ(s->ready, 1);
        seen[std::string(s->text, size_t(s->header.textLength))]++;
    }
    // Each line is unique, so two writers sharing a slot would lose a text and leave fewer than
    // 180 different ones.
    EXPECT_EQ(int(seen.size()), kThreads * kEach);
}

// The pump flag is not set here, so the three requests count as start-up requests and can be
// fetched one by one for the dump. Before the memory exists a print fails and there is nothing to
// fetch.
TEST_F(SysCtrlTest, StartupSlotsForTheDumpAndRemoval) {
    EXPECT_EQ(XeloPrint("before the memory"), -1);  // dropped
    EXPECT_EQ(XeloSystemCtrl_NextStartupSlot(), nullptr);
    Create();
    XeloPrint("first\n");
    XeloSendSysAsyncFeedback(21);
    XeloPrint("second\n");
    std::string dump;
    int slots = 0;
    // Each call hands out the next start-up slot and advances both the sent count and the send
    // index; null marks the end.
    for (SystemRequestSlot* s = XeloSystemCtrl_NextStartupSlot(); s; s = XeloSystemCtrl_NextStartupSlot()) {
        int len = 0;
        const char* text = XeloSystemCtrl_SlotText(s, &len);
        // The feedback request has no text and yields null, so three slots give only two pieces of
        // the dump.
        if (text) dump.append(text, size_t(len));
        ++slots;
    }
    EXPECT_EQ(slots, 3);
    EXPECT_EQ(dump, "first\nsecond\n");
    EXPECT_EQ(mem_->startupSentCount, 3);
    EXPECT_EQ(mem_->slotSendIndex, 3);

    // Registering the memory by name (as a foreign process would) and back.
    EXPECT_EQ(XeloSystemCtrl_Register("VE_TR_SYS_no_such_memory"), -1);
    ASSERT_EQ(XeloSystemCtrl_Register(name_.c_str()), 0);
    EXPECT_EQ(XeloPrint("through the registration"), 0);
    // The count is read through the pointer from Create and still includes the print made after
    // Register, so both lead to the same region.
    EXPECT_EQ(mem_->system.takeCount, 4);
    EXPECT_EQ(XeloSystemCtrl_UnRegister(), 0);
    EXPECT_EQ(XeloSystemCtrl_Memory(), mem_);

    // On Linux a POSIX shared memory object shows up as a file in this directory, so stat can tell
    // whether it still exists.
    std::string path = "/dev/shm/" + name_;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(XeloSystemCtrl_Stop(&mem_, &fd_), 0);
    EXPECT_EQ(mem_, nullptr);
    EXPECT_NE(stat(path.c_str(), &st), 0);
    EXPECT_EQ(XeloSystemCtrl_Memory(), nullptr);
    EXPECT_EQ(XeloPrint("after the removal"), -1);
    EXPECT_EQ(XeloSystemCtrl_Stop(&mem_, &fd_), 0);  // nothing left to remove
}

// Every control character (0x00 to 0x1F and DEL) shows as '?', every other
// byte (UTF-8 included) as it is; the text is cut to the room left for it.
TEST(XeloShownText, ControlCharactersAsQuestionMarksOtherBytesAsGiven) {
    // size is the whole room including the final NUL, so 4 leaves three letters of "abcdef" and 1
    // leaves an empty text. The third literal is split because the hex escape before the letter c
    // would otherwise take that letter in.
    struct Case {
        std::string text;
        size_t size;
        std::string shown;
    } cases[] = {
        {"x\rERROR: forged", 64, "x?ERROR: forged"},
        {"x\nERROR: forged", 64, "x?ERROR: forged"},
        {"a\tb\x7f" "c\x1b[2J\x01\x1f", 64, "a?b?c?[2J??"},
        {"\x20~\x80\xC3\xA4.mat", 64, " ~\x80\xC3\xA4.mat"},  // the first printable byte, the last, 0x80 and above
        {"abcdef", 4, "abc"},
        {"abc", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char out[80];
        // The filler makes a write past the given room visible: out[c.size] must still be 'Z'. The
        // buffer is larger than the biggest size, 64, so that index exists.
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(out, XeloShownText(c.text.c_str(), out, c.size));
        EXPECT_EQ(c.shown, std::string(out));
        EXPECT_EQ('Z', out[c.size]) << "nothing past its room";
    }
    char out[8] = "zzz";
    EXPECT_STREQ("", XeloShownText(nullptr, out, sizeof out));
    // A null target gives an empty string rather than null, so the result can go straight into a
    // format.
    EXPECT_STREQ("", XeloShownText("abc", nullptr, 8));
}

// Days count from 0 within the year, so 10 March 2024 is 31 + 29 + 10 - 1 = 69. The field holds
// 303 characters and a NUL; the day, time and extension take 15, which leaves 288 for the model
// name.
TEST(SysCtrlLogName, FitsItsFieldAndCutsALongModelName) {
    struct tm t = {};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 10;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    t.tm_isdst = -1;
    const time_t when = mktime(&t);
    char name[304];
    ASSERT_EQ(XeloSystemCtrl_LogName(name, "tessik_mpc_u_1_sm_master", when), 0);
    EXPECT_STREQ(name, "tessik_mpc_u_1_sm_master_069_090507.log");
    std::string longModel(400, 'm');
    ASSERT_EQ(XeloSystemCtrl_LogName(name, longModel.c_str(), when), 0);
    EXPECT_EQ(strlen(name), 303u);
    EXPECT_EQ(std::string(name), std::string(288, 'm') + "_069_090507.log");
}

// Noon keeps the date the same when daylight saving moves the clock by an hour, and -1 lets mktime
// work out which time applies.
time_t LocalNoon(int year, int month, int day) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return mktime(&t);
}

// A log is old unless its day is yesterday, today or tomorrow, since the name holds no year and a
// day number alone cannot tell past from future. The model name has to match in full, and the rest
// must be exactly three digits, six digits and the extension.
TEST_F(SysCtrlTest, OldLogDeletionOverATableOfNamesAndDates) {
    const struct {
        time_t today;
        const char* file;
        bool deleted;
    } cases[] = {
        // 10 March 2024 is day 69 (days counted from 0).
        {LocalNoon(2024, 3, 10), "rig_069_101010.log", false},      // today
        {LocalNoon(2024, 3, 10), "rig_068_235959.log", false},      // yesterday
        {LocalNoon(2024, 3, 10), "rig_070_000000.log", false},      // tomorrow (clock set back)
        {LocalNoon(2024, 3, 10), "rig_067_120000.log", true},       // two days ago
        {LocalNoon(2024, 3, 10), "rig_200_120000.log", true},
        {LocalNoon(2024, 3, 10), "rig_400_120000.log", false},      // no such day
        {LocalNoon(2024, 3, 10), "rig_mpc_067_120000.log", false},  // another model "rig_mpc"
        {LocalNoon(2024, 3, 10), "rig_2_067_120000.log", false},    // another model "rig_2"
        {LocalNoon(2024, 3, 10), "rig_abc_120000.log", false},      // non-digit day
        {LocalNoon(2024, 3, 10), "rig_06x_120000.log", false},
        {LocalNoon(2024, 3, 10), "rig_67_120000.log", false},       // day not three digits
        {LocalNoon(2024, 3, 10), "rig_0067_120000.log", false},
        {LocalNoon(2024, 3, 10), "rig_067_12000a.log", false},      // non-digit time
        {LocalNoon(2024, 3, 10), "rig_067_120000.txt", false},      // other extension
        {LocalNoon(2024, 3, 10), "rig_067_120000.log.bak", false},
        {LocalNoon(2024, 3, 10), "rig_067_120000.LOG", false},
        {LocalNoon(2024, 3, 10), "rigx_067_120000.log", false},
        {LocalNoon(2024, 3, 10), "other_067_120000.log", false},
        // New Year: 1 January 2025 is day 0; 31 December 2024 (leap) day 365.
        {LocalNoon(2025, 1, 1), "rig_365_120000.log", false},       // yesterday
        {LocalNoon(2025, 1, 1), "rig_364_120000.log", true},        // two days ago
        {LocalNoon(2025, 1, 1), "rig_000_120000.log", false},
        {LocalNoon(2025, 1, 1), "rig_001_120000.log", false},
        {LocalNoon(2025, 1, 1), "rig_002_120000.log", true},
        {LocalNoon(2026, 1, 1), "rig_364_120000.log", false},       // 31 December 2025
        {LocalNoon(2026, 1, 1), "rig_365_120000.log", true},        // only in 2024
        {LocalNoon(2024, 12, 31), "rig_000_120000.log", false},     // tomorrow, across New Year
        {LocalNoon(2024, 12, 31), "rig_364_120000.log", false},
        {LocalNoon(2024, 12, 31), "rig_363_120000.log", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        FILE* f = fopen(c.file, "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        // The name is judged by itself first and then through the directory scan, which returns
        // the number of files it deleted.
        EXPECT_EQ(XeloSystemCtrl_IsOldLog(c.file, "rig", c.today), c.deleted ? 1 : 0);
        EXPECT_EQ(XeloSystemCtrl_DeleteOldLogs(".", "rig", c.today), c.deleted ? 1 : 0);
        struct stat st;
        EXPECT_EQ(stat(c.file, &st) == 0, !c.deleted);
        // Removes a file that was rightly kept, so the next case's scan counts its own file alone.
        unlink(c.file);
    }
    // A directory with a log's name is not a regular file.
    ASSERT_EQ(mkdir("rig_067_120000.log", 0755), 0);
    EXPECT_EQ(XeloSystemCtrl_DeleteOldLogs(".", "rig", LocalNoon(2024, 3, 10)), 0);
    rmdir("rig_067_120000.log");
}

TEST_F(SysCtrlTest, StartUpDeletesThisModelsOldLogsInTheWorkingDirectory) {
    const time_t now = time(nullptr);
    char old[304], today[304], other[304];
    // Three days back stays clear of yesterday even if the clock was changed by an hour in
    // between.
    ASSERT_EQ(XeloSystemCtrl_LogName(old, "printtest", now - 3 * 86400), 0);
    ASSERT_EQ(XeloSystemCtrl_LogName(today, "printtest", now), 0);
    ASSERT_EQ(XeloSystemCtrl_LogName(other, "othermodel", now - 3 * 86400), 0);
    for (const char* f : {old, today, other}) {
        FILE* fp = fopen(f, "w");
        ASSERT_NE(fp, nullptr);
        fclose(fp);
    }
    // Creating the memory triggers the deletion, so the three files have to exist before this
    // call.
    Create();
    struct stat st;
    EXPECT_NE(stat(old, &st), 0);
    EXPECT_EQ(stat(today, &st), 0);
    EXPECT_EQ(stat(other, &st), 0);
}

TEST_F(SysCtrlTest, PrintLevelFromTheEnvironment) {
    const struct {
        const char* value;
        int level;
    } cases[] = {{nullptr, 4}, {"ALWAYS", 4}, {"DEBUG_INIT", 3}, {"DEBUG_RUN", 2},
                 {"DEBUG_ALL", 1}, {"debug_all", 4}, {"VERBOSE", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Set again for each case, so a level chosen by the previous value cannot pass for the
        // result of this one. The names are case-sensitive: "debug_all" leaves the level at 4.
        global_print_level = 4;
        if (c.value)
            setenv("PRINT_LOG_LEVEL", c.value, 1);
        else
            unsetenv("PRINT_LOG_LEVEL");
        XeloRegisterPrints();
        EXPECT_EQ(global_print_level, c.level);
    }
    unsetenv("PRINT_LOG_LEVEL");
    global_print_level = 4;
}

// ---- The wait for a released request ----

std::atomic<uint64_t> gFakeNs{0};
uint64_t FakeNow() { return gFakeNs.load(); }
uint64_t FakeRealtime() { return 1700000000ull * 1000000000ull + gFakeNs.load(); }
// Sleeping moves the fake time forward and returns at once, so a wait of 305 seconds takes hardly
// any real time.
void FakeSleep(uint64_t ns) { gFakeNs.fetch_add(ns); }
const PlatClockOps kFakeClock = {FakeNow, FakeRealtime, FakeSleep};

// counters[0] counts released requests and counters[1] those taken. A wait succeeds once the first
// is ahead of the second, and then raises the second by one; a failed wait leaves both as they
// were.
TEST_F(SysCtrlTest, WaitForRequestDone) {
    // Already released: taken at once.
    int32_t counters[2] = {3, 2};
    EXPECT_EQ(XeloWaitForRequestDone(counters), 0);
    EXPECT_EQ(counters[0], 3);
    EXPECT_EQ(counters[1], 3);

    // Released by the send side while waiting.
    std::thread sender([&counters] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The counter is a plain int32_t shared by two threads, so the increment has to go through
        // an atomic reference.
        std::atomic_ref<int32_t>(counters[0]).fetch_add(1);
    });
    EXPECT_EQ(XeloWaitForRequestDone(counters), 0);
    // The thread is joined before the counters are read directly again.
    sender.join();
    EXPECT_EQ(counters[0], 4);
    EXPECT_EQ(counters[1], 4);

    // The stop flag ends the wait; the take count stays.
    XeloSetStop();
    EXPECT_EQ(XeloWaitForRequestDone(counters), -1);
    EXPECT_EQ(counters[1], 4);
    // Left set, the flag would end the following waits at once and the time limits would not be
    // reached.
    GBLbuf.stop.store(0);

    // The bound: 35 s, or 305 s with the extended time-outs, of the platform clock.
    for (int ext : {0, 1}) {
        SCOPED_TRACE(ext);
        XeloTimeoutExt = ext;
        gFakeNs.store(0);
        PlatSetClock(&kFakeClock);
        int r = XeloWaitForRequestDone(counters);
        // The elapsed time is read before the fake clock is taken out, and the checks come after
        // both.
        uint64_t waited = gFakeNs.load();
        PlatSetClock(nullptr);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(counters[0], 4);
        EXPECT_EQ(counters[1], 4);
        const uint64_t bound = (ext ? 305ull : 35ull) * 1000000000ull;
        EXPECT_GE(waited, bound);
        // The wait may overshoot its limit by part of one sleep, but by less than 10 ms.
        EXPECT_LT(waited, bound + 10000000ull);
    }
    XeloTimeoutExt = 0;
    EXPECT_EQ(XeloWaitForRequestDone(nullptr), -1);
}

}  // namespace
