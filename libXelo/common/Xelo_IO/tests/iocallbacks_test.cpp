// The I/O callback registry: the order in which each list calls its
// callbacks, the sample-time groups and their look-up, the messages of the
// registrations, and the start-up scan for PCI functions sharing an IRQ line
// with a registered board (over the simulated PCI table).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "XeloGlobals.h"
#include "XeloIO.h"
#include "XeloPrint.h"
#include "XeloSystemCtrl.h"
#include "plat/pci.h"

namespace {

// Every callback records its user value, a label.
std::vector<std::string> gCalls;
// The label is copied into gCalls, so it has to live only until the callback has run. It must be a
// NUL-terminated text, never null.
void Record(void* user) { gCalls.push_back(static_cast<const char*>(user)); }
// A wait callback returns a number, hence a recorder of its own; the tests do not check the 7.
uint64_t RecordWait(void* user) {
    gCalls.push_back(static_cast<const char*>(user));
    return 7;
}
// Hook for XeloIOWaitStamp, which is called with 0 before the wait callback and with a non-zero
// value after it.
void Stamp(int after) { gCalls.push_back(after ? "stamp-after" : "stamp-before"); }
// Drops the const only to fit the void* user value; the recorders just read it, so string literals
// may be passed.
void* Label(const char* text) { return const_cast<char*>(text); }
// Stands in for malloc through XeloIOAllocator, to make every registration run out of memory.
void* FailingAllocator(size_t) { return nullptr; }

// A fresh registry and a system-control memory of our own whose slots hold
// what the registry printed.
class IoRegistry : public ::testing::Test {
protected:
    // The registry and its settings are process-wide globals, so each test first releases the
    // lists and sets the globals it depends on, whatever ran before.
    void SetUp() override {
        XeloIOReleaseAll();
        XeloIOAllocator = malloc;
        XeloIOWaitStamp = nullptr;
        gCalls.clear();
        unsetenv("PRINT_LOG_LEVEL");
        unsetenv("XELO_PRINT_MAX");
        // With XeloSyncOS at 1 a first execute-I/O registration prints no warning, so tests that
        // compare printed lines are not disturbed by one.
        XeloSyncOS = 1;
        XeloSimulationMode = 0;
        MODEL_NAME = modelName_;
        static int counter = 0;
        // The process id keeps test programs running side by side apart, and the counter does the
        // same for the tests within one process.
        const std::string name = "VE_TR_SYS_iocbtest_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        ASSERT_EQ(XeloSystemCtrl_Init(name.c_str(), &mem_, &fd_, 1000), 0);
        // At level 4 warnings and errors still appear, while the level 1 traces and the level 3
        // lines stay out.
        global_print_level = 4;
        // Read after the initialisation, so that nothing printed by it is returned by Printed.
        base_ = mem_->slotWriteIndex;
    }
    void TearDown() override {
        XeloIOReleaseAll();
        XeloIOAllocator = malloc;
        XeloIOWaitStamp = nullptr;
        XeloSyncOS = 0;
        XeloSimulationMode = 0;
        global_print_level = 4;
        XeloSystemCtrl_Stop(&mem_, &fd_);
        // MODEL_NAME points into this fixture object and must not outlive it.
        MODEL_NAME = nullptr;
    }
    // The lines printed since SetUp (or the last call), the time stamp of the
    // levels below 4 taken off.
    std::vector<std::string> Printed() {
        static const std::regex stamp(R"(^\[ [ 0-9]{6}\.[0-9]{3} \] )");
        std::vector<std::string> lines;
        // The slots form a ring. With 100 slots, a base of 98 and a write index of 2, slots 98,
        // 99, 0 and 1 are read. The loop ends on equality, so exactly one full lap of new lines
        // would look like none; fewer must be printed between two calls.
        for (int32_t i = base_; i != mem_->slotWriteIndex; i = (i + 1) % XeloSystemCtrl_SlotCount(mem_)) {
            int length = 0;
            const char* text = XeloSystemCtrl_SlotText(XeloSystemCtrl_Slot(mem_, i), &length);
            if (text) lines.push_back(std::regex_replace(std::string(text, size_t(length)), stamp, ""));
        }
        // Moves the start on, so each line is returned once. Tests also call Printed and drop the
        // result to discard earlier output.
        base_ = mem_->slotWriteIndex;
        return lines;
    }
    // A line as XeloPrintDebug builds it at the current level.
    static std::string Line(const char* prefix, const std::string& text) {
        // The format follows the level at the moment of this call, so the expected line must be
        // built at the same global_print_level as the printed one. Below 4 the name is padded to
        // 20 characters and followed by a colon; the time stamp is left out because Printed
        // removes it.
        if (global_print_level >= 4) return std::string(prefix) + " " + text + "\n";
        char tagged[64];
        snprintf(tagged, sizeof tagged, "%s%-20.20s : ", prefix, "XeloIO");
        return tagged + text + "\n";
    }
    // The sample times of the groups of a step list, in chain order.
    static std::vector<double> Groups(const IOCallbackEntry* head) {
        // Follows only the links between group heads, so a group counts once however many members
        // it has.
        std::vector<double> times;
        for (; head; head = head->nextGroup) times.push_back(head->sampleTime);
        return times;
    }

    char modelName_[16] = "iocbtest";
    SystemControlMemory* mem_ = nullptr;
    int fd_ = -1;
    int32_t base_ = 0;
};

// The three lists grouped by sample time share their rules; each case names
// one of them.
struct GroupedList {
    // head and flag point at the registry's own globals and are read anew at each check, so they
    // show the state after the latest registration.
    const char* name;
    int (*reg)(void*, XeloIOCallback, uint8_t, double);
    void (*dispatch)(double);
    IOCallbackEntry** head;
    int32_t* flag;
    int list;
};
const GroupedList kGroupedLists[] = {
    {"execute-I/O", Register_CB_ExecuteIO2, CB_XeloExecuteIO, &headExecuteIO2, &ExecuteIO, XELO_IO_EXECUTE},
    {"pre-execute", Register_CB_PreExecute, CB_XeloPreExecute, &headPreExecute, &PreExecute, XELO_IO_PRE_EXECUTE},
    {"post-execute", Register_CB_PostExecute, CB_XeloPostExecute, &headPostExecute, &PostExecute,
     XELO_IO_POST_EXECUTE},
};

// A lower number runs earlier. The 10 goes in front of the first 50, the second 50 behind its
// equal, and the 0 in front of them all.
TEST_F(IoRegistry, GroupMembersRunByPriorityAndEqualPrioritiesInRegistrationOrder) {
    for (const GroupedList& list : kGroupedLists) {
        SCOPED_TRACE(list.name);
        // The lists are released between the passes, or the flag of the previous list would still
        // be set and the sum below would exceed 1.
        XeloIOReleaseAll();
        gCalls.clear();
        EXPECT_EQ(*list.flag, 0);
        EXPECT_EQ(XeloIOListHasEntries(list.list), 0);
        EXPECT_EQ(list.reg(Label("50 first"), Record, 50, 0.1), 0);
        EXPECT_EQ(list.reg(Label("10"), Record, 10, 0.1), 0);
        EXPECT_EQ(list.reg(Label("50 second"), Record, 50, 0.1), 0);
        EXPECT_EQ(list.reg(Label("0"), Record, 0, 0.1), 0);
        EXPECT_EQ(*list.flag, 1);
        list.dispatch(0.1);
        EXPECT_EQ(gCalls, (std::vector<std::string>{"0", "10", "50 first", "50 second"}));
        EXPECT_EQ(Groups(*list.head), std::vector<double>{0.1}) << "one group";
        EXPECT_EQ(ExecuteIO + PreExecute + PostExecute, 1) << "only this list's flag";
        for (const GroupedList& other : kGroupedLists)
            EXPECT_EQ(XeloIOListHasEntries(other.list), &other == &list ? 1 : 0) << other.name;
    }
}

// The group registered first stays at the front whatever its time, and only the later ones are
// sorted. From 0.1, 0.05, 0.0 the last goes between the other two, giving 0.1, 0.0, 0.05. In the
// second row the repeated 0.2 and 0.05 + 5e-8 join existing groups, so six registrations make four
// groups.
TEST_F(IoRegistry, FirstGroupKeepsItsPlaceAndTheOthersAscend) {
    const struct {
        std::vector<double> registered;
        std::vector<double> groups;
    } cases[] = {
        {{0.1, 0.05, 0.0}, {0.1, 0.0, 0.05}},
        {{0.05, 0.2, 0.1, 0.01, 0.2, 0.05 + 5e-8}, {0.05, 0.01, 0.1, 0.2}},
        {{0.0, 0.3, 0.1, 0.2}, {0.0, 0.1, 0.2, 0.3}},
    };
    for (const GroupedList& list : kGroupedLists) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(list.name) + " from " + ::testing::PrintToString(c.registered));
            // Each case needs an empty list, since its first registration decides which group
            // stays in front.
            XeloIOReleaseAll();
            for (double t : c.registered) ASSERT_EQ(list.reg(Label("x"), Record, 50, t), 0);
            EXPECT_EQ(Groups(*list.head), c.groups);
        }
    }
}

TEST_F(IoRegistry, DispatchFindsTheGroupWithin1e7AndNoOtherGroup) {
    for (const GroupedList& list : kGroupedLists) {
        SCOPED_TRACE(list.name);
        XeloIOReleaseAll();
        ASSERT_EQ(list.reg(Label("0.1"), Record, 50, 0.1), 0);
        ASSERT_EQ(list.reg(Label("0.05"), Record, 50, 0.05), 0);
        ASSERT_EQ(list.reg(Label("0"), Record, 50, 0.0), 0);
        ASSERT_EQ(list.reg(Label("0.05 second"), Record, 60, 0.05 - 9e-8), 0);  // joins the 0.05 group
        // The time is compared with that of the group, not of each member: 0.05 + 5e-8 lies 1.4e-7
        // from the time given for "0.05 second", yet that callback runs with its group. The
        // difference counts in both directions, so -5e-8 finds the group at 0, while 0.0500002 and
        // 0.0499998 are 2e-7 off and find nothing.
        const struct {
            double t;
            std::vector<std::string> calls;
        } cases[] = {
            {0.05 + 5e-8, {"0.05", "0.05 second"}},
            {0.05, {"0.05", "0.05 second"}},
            {0.0500002, {}},
            {0.0499998, {}},
            {0.1 - 9e-8, {"0.1"}},
            {0.0, {"0"}},
            {-5e-8, {"0"}},
            {2e-7, {}},
            {0.2, {}},
        };
        for (const auto& c : cases) {
            gCalls.clear();
            list.dispatch(c.t);
            EXPECT_EQ(gCalls, c.calls) << "dispatch at " << c.t;
        }
    }
}

// A new head has to take over the old head's link to the next group as well as the link from the
// group before it. If either were missed, the groups behind would drop out of the chain or the old
// head would stay in it.
TEST_F(IoRegistry, NewLowestPriorityBecomesTheGroupHeadInItsPlace) {
    ASSERT_EQ(Register_CB_PostExecute(Label("0.1/20"), Record, 20, 0.1), 0);
    ASSERT_EQ(Register_CB_PostExecute(Label("0/20"), Record, 20, 0.0), 0);
    ASSERT_EQ(Register_CB_PostExecute(Label("0.05/20"), Record, 20, 0.05), 0);
    ASSERT_EQ(Register_CB_PostExecute(Label("0/5"), Record, 5, 0.0), 0);     // middle group's new head
    ASSERT_EQ(Register_CB_PostExecute(Label("0.1/1"), Record, 1, 0.1), 0);   // first group's new head
    ASSERT_EQ(Register_CB_PostExecute(Label("0/20b"), Record, 20, 0.0), 0);  // behind the old head
    EXPECT_EQ(Groups(headPostExecute), (std::vector<double>{0.1, 0.0, 0.05}));
    EXPECT_STREQ(static_cast<const char*>(headPostExecute->userValue), "0.1/1");
    EXPECT_STREQ(static_cast<const char*>(headPostExecute->nextGroup->userValue), "0/5");
    // Members that are not a group's head never link groups.
    for (const IOCallbackEntry* g = headPostExecute; g; g = g->nextGroup)
        for (const IOCallbackEntry* m = g->nextInGroup; m; m = m->nextInGroup) EXPECT_EQ(m->nextGroup, nullptr);
    // Dispatched in another order than the chain's 0.1, 0.0, 0.05, so each group must be found by
    // its time and not by its position.
    CB_XeloPostExecute(0.0);
    CB_XeloPostExecute(0.1);
    CB_XeloPostExecute(0.05);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"0/5", "0/20", "0/20b", "0.1/1", "0.1/20", "0.05/20"}));
}

// The plain form carries neither priority nor time. Registered third, it must land behind the
// earlier 50 and ahead of the 51, just as an explicit priority 50 at time 0 would.
TEST_F(IoRegistry, ExecuteIOIsPriority50AtSampleTime0) {
    ASSERT_EQ(Register_CB_ExecuteIO2(Label("51"), Record, 51, 0.0), 0);
    ASSERT_EQ(Register_CB_ExecuteIO2(Label("50 before"), Record, 50, 0.0), 0);
    ASSERT_EQ(Register_CB_ExecuteIO(Label("plain"), Record), 0);
    ASSERT_EQ(Register_CB_ExecuteIO2(Label("49"), Record, 49, 0.0), 0);
    EXPECT_EQ(ExecuteIO, 1);
    EXPECT_EQ(PreExecute, 0);
    EXPECT_EQ(PostExecute, 0);
    CB_XeloExecuteIO(0.0);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"49", "50 before", "plain", "51"}));
    EXPECT_EQ(Groups(headExecuteIO2), std::vector<double>{0.0});
    gCalls.clear();
    CB_XeloPreExecute(0.0);
    CB_XeloPostExecute(0.0);
    EXPECT_TRUE(gCalls.empty()) << "the other step lists hold nothing";
}

// The warning needs both conditions, simulation mode 1 and a XeloSyncOS other than 1; the value 2
// warns just as 0 does.
TEST_F(IoRegistry, FirstExecuteIORegistrationWarnsWhenSynchronisedIOIsOff) {
    const std::string warning = Line(XELO_PREFIX_WARNING,
                                     "Some(s) Synchronised I/O Icon(s) have been detected.\n          They will be "
                                     "disabled since non synchronise mode was selected.");
    const struct {
        int32_t syncOS, simulationMode;
        bool warns;
    } cases[] = {{0, 1, true}, {2, 1, true}, {1, 1, false}, {0, 0, false}, {0, 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "XeloSyncOS " << c.syncOS << ", simulation mode " << c.simulationMode);
        XeloIOReleaseAll();
        // Discards what earlier passes printed, so that the comparison below sees only this case.
        Printed();
        // Both globals must be set before the registrations, because the warning is decided while
        // registering and not at dispatch.
        XeloSyncOS = c.syncOS;
        XeloSimulationMode = c.simulationMode;
        EXPECT_EQ(Register_CB_ExecuteIO(Label("a"), Record), 0);
        EXPECT_EQ(Register_CB_ExecuteIO2(Label("b"), Record, 3, 0.1), 0);
        // Both registrations lie before this call, so a single line shows that the second one
        // added none.
        EXPECT_EQ(Printed(), c.warns ? std::vector<std::string>{warning} : std::vector<std::string>{})
            << "only the first registration";
        EXPECT_EQ(ExecuteIO, 1) << "registered all the same";
        gCalls.clear();
        CB_XeloExecuteIO(0.0);
        CB_XeloExecuteIO(0.1);
        EXPECT_EQ(gCalls, (std::vector<std::string>{"a", "b"}));
    }
}

// Unlike the step lists, these two keep a single chain ordered by priority alone, and the
// dispatcher picks the entries whose sample time matches.
TEST_F(IoRegistry, InitAndCloseChainsRunByPriorityForTheirSampleTime) {
    const struct {
        const char* name;
        int (*reg)(void*, XeloIOCallback, uint8_t, double);
        void (*dispatch)(double);
        IOCallbackEntry** head;
        const char* word;
    } chains[] = {
        {"after-init", Register_CB_Init, CB_XeloAfterInit, &headAfterInit, "INIT"},
        {"close", Register_CB_Close, CB_XeloClose, &headClose, "CLOSE"},
    };
    for (const auto& chain : chains) {
        SCOPED_TRACE(chain.name);
        XeloIOReleaseAll();
        // The previous pass leaves the level at 1, at which traces would be printed during the
        // first dispatch.
        global_print_level = 4;
        gCalls.clear();
        ASSERT_EQ(chain.reg(Label("5 at 0"), Record, 5, 0.0), 0);
        ASSERT_EQ(chain.reg(Label("1 at 0.1"), Record, 1, 0.1), 0);
        ASSERT_EQ(chain.reg(Label("5 at 0.1"), Record, 5, 0.1), 0);
        ASSERT_EQ(chain.reg(Label("1 at 0"), Record, 1, 0.0), 0);
        // 5e-8 lies within the 1e-7 tolerance, so this entry runs when time 0 is dispatched.
        ASSERT_EQ(chain.reg(Label("3 at 0"), Record, 3, 5e-8), 0);
        // One chain by priority, the sample time playing no part.
        std::vector<std::string> order;
        for (const IOCallbackEntry* e = *chain.head; e; e = e->nextInGroup) {
            order.push_back(static_cast<const char*>(e->userValue));
            EXPECT_EQ(e->nextGroup, nullptr);
        }
        // Equal priorities keep their order of registration: "1 at 0.1" came before "1 at 0", and
        // "5 at 0" before "5 at 0.1".
        EXPECT_EQ(order, (std::vector<std::string>{"1 at 0.1", "1 at 0", "3 at 0", "5 at 0", "5 at 0.1"}));
        EXPECT_EQ(ExecuteIO + PreExecute + PostExecute, 0);

        Printed();
        chain.dispatch(0.0);
        EXPECT_EQ(gCalls, (std::vector<std::string>{"1 at 0", "3 at 0", "5 at 0"}));
        EXPECT_TRUE(Printed().empty()) << "traces are level 1";

        gCalls.clear();
        // The search line and the line for each call are printed only from here on; the expected
        // lines below are built at this level too, so they carry the padded name.
        global_print_level = 1;
        chain.dispatch(0.1);
        EXPECT_EQ(gCalls, (std::vector<std::string>{"1 at 0.1", "5 at 0.1"}));
        EXPECT_EQ(Printed(), (std::vector<std::string>{
                                 Line(XELO_PREFIX_INFO, std::string("Searching call back ") + chain.word +
                                                            " for sample time 0.100000 ..."),
                                 Line(XELO_PREFIX_INFO, "   Calling prio 1"),
                                 Line(XELO_PREFIX_INFO, "   Calling prio 5"),
                             }));
        // A time without entries still prints the search line but calls nothing.
        gCalls.clear();
        chain.dispatch(0.2);
        EXPECT_TRUE(gCalls.empty());
        EXPECT_EQ(Printed().size(), 1u) << "only the search line";
    }
}

// These lists take neither priority nor sample time, so the order of registration is the only
// order they have.
TEST_F(IoRegistry, FifoListsRunInRegistrationOrderWithTheirUserValues) {
    const struct {
        const char* name;
        int (*reg)(void*, XeloIOCallback);
        void (*dispatch)(void);
    } lists[] = {
        {"pause", Register_CB_Pause, CB_XeloPause},
        {"from-pause", Register_CB_FromPause, CB_XeloFromPause},
        {"during-pause", Register_CB_DuringPause, CB_XeloDuringPause},
        {"single-step", Register_CB_SingleStep, CB_XeloSingleStep},
        {"end-of-trim", Register_CB_EndOfTrim, CB_XeloEndOfTrim},
    };
    // Every dispatcher on empty lists does nothing.
    for (const auto& list : lists) list.dispatch();
    // The wait dispatcher is included here, because it too must cope with no callback being
    // registered.
    CB_XeloWaitForTimer();
    EXPECT_TRUE(gCalls.empty());

    // Filled completely before the first registration, since the registry keeps pointers into
    // these strings and a growing vector could move them.
    std::vector<std::string> labels;
    for (const auto& list : lists)
        for (const char* n : {"1", "2", "3"}) labels.push_back(std::string(list.name) + " " + n);
    // k walks through the 15 labels, three for each list, so list number i owns labels 3 * i to 3
    // * i + 2.
    size_t k = 0;
    for (const auto& list : lists)
        for (int i = 0; i < 3; i++) ASSERT_EQ(list.reg(Label(labels[k++].c_str()), Record), 0);
    k = 0;
    for (const auto& list : lists) {
        gCalls.clear();
        list.dispatch();
        EXPECT_EQ(gCalls, (std::vector<std::string>(labels.begin() + long(k), labels.begin() + long(k) + 3)))
            << list.name << " calls its own nodes only";
        k += 3;
    }
    // The tail must be the last node registered, as the next registration is linked behind it.
    EXPECT_EQ(tailPause->next, nullptr);
    EXPECT_STREQ(static_cast<const char*>(tailPause->userValue), "pause 3");
    EXPECT_EQ(ExecuteIO + PreExecute + PostExecute + IOSync + IORealTime, 0) << "no flag for these lists";
    EXPECT_TRUE(Printed().empty());
}

// A second wait callback is refused with 2, distinct from the 1 for lack of memory, and the first
// one stays in place. A single registration raises both IOSync and IORealTime.
TEST_F(IoRegistry, OneWaitForTimerCallbackOnlyAndTheFirstStays) {
    EXPECT_EQ(XeloIOSyncRegistered(), 0);
    EXPECT_EQ(Register_CB_WaitForTimer(Label("first"), RecordWait), 0);
    EXPECT_EQ(IOSync, 1);
    EXPECT_EQ(IORealTime, 1);
    EXPECT_EQ(XeloIOSyncRegistered(), 1);
    EXPECT_TRUE(Printed().empty());
    EXPECT_EQ(Register_CB_WaitForTimer(Label("second"), RecordWait), 2);
    EXPECT_EQ(Printed(), std::vector<std::string>{Line(XELO_PREFIX_WARNING,
                                                       "Register_CB_WaitForTimer: MANY synchronisation icons "
                                                       "detected,\n            only ONE allowed. Will be ignored")});
    CB_XeloWaitForTimer();
    EXPECT_EQ(gCalls, std::vector<std::string>{"first"});
    // Asserted because the next line reads through the pointer.
    ASSERT_NE(headWait, nullptr);
    EXPECT_EQ(headWait->next, nullptr);

    // The stamp hook brackets the callback.
    gCalls.clear();
    // The hook is a process-wide global; TearDown sets it back to null for the tests that follow.
    XeloIOWaitStamp = Stamp;
    CB_XeloWaitForTimer();
    EXPECT_EQ(gCalls, (std::vector<std::string>{"stamp-before", "first", "stamp-after"}));
}

TEST_F(IoRegistry, OutOfMemoryPrintsTheOperationAndLinksNothing) {
    XeloSyncOS = 1;  // no synchronised-I/O warning in the way
    // The message is part of the expected behaviour and is not uniform: Register_CB_DuringPause
    // has a text of its own, and Register_CB_ExecuteIO reports under the name
    // Register_CB_ExecuteIO2. The lambdas capture nothing, so they fit the plain function pointer.
    const struct {
        const char* name;
        int (*call)(void);
        const char* message;  // after the name
    } cases[] = {
        {"Register_CB_Init", [] { return Register_CB_Init(nullptr, Record, 1, 0.0); },
         ": ELEMENT INVALID IN THE FILE"},
        {"Register_CB_Close", [] { return Register_CB_Close(nullptr, Record, 1, 0.0); },
         ": ELEMENT INVALID IN THE FILE"},
        {"Register_CB_ExecuteIO2", [] { return Register_CB_ExecuteIO2(nullptr, Record, 1, 0.0); },
         ": ELEMENT INVALID IN THE FILE"},
        {"Register_CB_ExecuteIO2", [] { return Register_CB_ExecuteIO(nullptr, Record); },
         ": ELEMENT INVALID IN THE FILE"},
        {"Register_CB_PreExecute", [] { return Register_CB_PreExecute(nullptr, Record, 1, 0.0); },
         ": ELEMENT INVALID IN THE FILE"},
        {"Register_CB_PostExecute", [] { return Register_CB_PostExecute(nullptr, Record, 1, 0.0); },
         ": ELEMENT INVALID IN THE FILE"},
        {"Register_CB_Pause", [] { return Register_CB_Pause(nullptr, Record); }, ": ELEMENT INVALID IN THE FILE"},
        {"Register_CB_FromPause", [] { return Register_CB_FromPause(nullptr, Record); },
         ": ELEMENT INVALID IN THE FILE"},
        {"Register_CB_DuringPause", [] { return Register_CB_DuringPause(nullptr, Record); }, ": INSUFFICIENT MEMORY"},
        {"Register_CB_SingleStep", [] { return Register_CB_SingleStep(nullptr, Record); },
         ": ELEMENT INVALID IN THE FILE"},
        {"Register_CB_WaitForTimer", [] { return Register_CB_WaitForTimer(nullptr, RecordWait); },
         ": ELEMENT INVALID IN THE FILE"},
        {"Register_CB_EndOfTrim", [] { return Register_CB_EndOfTrim(nullptr, Record); },
         ": ELEMENT INVALID IN THE FILE"},
    };
    XeloIOAllocator = FailingAllocator;
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), 1) << c.name;
        EXPECT_EQ(Printed(), std::vector<std::string>{Line(XELO_PREFIX_ERROR, std::string(c.name) + c.message)})
            << c.name;
    }
    // The board list reports the lack of memory differently from the callback lists: it returns 12
    // instead of 1 and prints nothing.
    EXPECT_EQ(RegisterIrqBoard(0x5258, 0x135E, 11, 0, "VeLumeric board"), 12);
    EXPECT_TRUE(Printed().empty());
    // Put back before the last registration below, which must succeed.
    XeloIOAllocator = malloc;

    for (IOCallbackEntry* head : {headAfterInit, headClose, headExecuteIO2, headPreExecute, headPostExecute})
        EXPECT_EQ(head, nullptr);
    for (XeloIOFifoNode* head : {headPause, headFromPause, headDuringPause, headSingleStep, headEndOfTrim})
        EXPECT_EQ(head, nullptr);
    EXPECT_EQ(headWait, nullptr);
    EXPECT_EQ(IrqHead, nullptr);
    // A flag may be raised only once an entry is linked, otherwise it would announce a list that
    // holds nothing.
    EXPECT_EQ(ExecuteIO + PreExecute + PostExecute + IOSync + IORealTime, 0);

    // The registry works once memory is back.
    EXPECT_EQ(Register_CB_Pause(Label("back"), Record), 0);
    CB_XeloPause();
    EXPECT_EQ(gCalls, std::vector<std::string>{"back"});
}

TEST_F(IoRegistry, IrqBoardsAreRecordedOnceAndFoundByAllFourValues) {
    // The registration lines are of level 3, so they would be missing at the fixture's level 4.
    global_print_level = 3;
    EXPECT_EQ(RegisterIrqBoard(0x5258, 0x135E, 11, 0, "VeLumeric board"), 0);
    // Repeating all four values succeeds, but adds no entry, prints no line and leaves the first
    // name in place. That is why five successful calls for two cards and three more boards end in
    // four entries and four lines.
    EXPECT_EQ(RegisterIrqBoard(0x5258, 0x135E, 11, 0, "another name"), 0);
    EXPECT_EQ(RegisterIrqBoard(0x5258, 0x135E, 11, 1, "VeLumeric board"), 0);
    // Longer than the name field of 204 bytes, so it must be cut to 203 characters and a
    // terminator.
    const std::string longName(300, 'n');
    EXPECT_EQ(RegisterIrqBoard(0x00F0, 0x104C, 9, 0, longName.c_str()), 0);
    // A null name is accepted and is found again as an empty text.
    EXPECT_EQ(RegisterIrqBoard(0x9005, 0x135E, 5, 0, nullptr), 0);
    EXPECT_EQ(Printed(), (std::vector<std::string>{
                             Line(XELO_PREFIX_INFO,
                                  "RegisterIrqBoard: VendorID = 0x135E, DeviceID = 0x5258, Irq = "
                                  "11, Index = 0"),
                             Line(XELO_PREFIX_INFO,
                                  "RegisterIrqBoard: VendorID = 0x135E, DeviceID = 0x5258, Irq = "
                                  "11, Index = 1"),
                             Line(XELO_PREFIX_INFO,
                                  "RegisterIrqBoard: VendorID = 0x104C, DeviceID = 0xF0, Irq = 9, "
                                  "Index = 0"),
                             Line(XELO_PREFIX_INFO,
                                  "RegisterIrqBoard: VendorID = 0x135E, DeviceID = 0x9005, Irq = "
                                  "5, Index = 0"),
                         }));
    int entries = 0;
    for (const IrqBoardEntry* b = IrqHead; b; b = b->next) entries++;
    EXPECT_EQ(entries, 4);

    // Eight bytes more than a name can take, so that a write past the field hits the filler.
    char name[XELO_IRQ_BOARD_NAME + 8];
    memset(name, 'Z', sizeof name);
    EXPECT_EQ(FindIrqBoard(0x5258, 0x135E, 11, 0, name), 0);
    EXPECT_STREQ(name, "VeLumeric board") << "the first name stays";
    memset(name, 'Z', sizeof name);
    EXPECT_EQ(FindIrqBoard(0x00F0, 0x104C, 9, 0, name), 0);
    EXPECT_EQ(std::string(name), longName.substr(0, 203));
    EXPECT_EQ(name[XELO_IRQ_BOARD_NAME], 'Z') << "nothing written past the 204 bytes";
    EXPECT_EQ(FindIrqBoard(0x9005, 0x135E, 5, 0, name), 0);
    EXPECT_STREQ(name, "");
    // Each row differs from a registered board in exactly one value, in turn the index, the line,
    // the device and the vendor, so leaving any one of them out of the comparison would give a
    // false match.
    const struct {
        uint16_t device, vendor;
        int32_t irq, index;
    } absent[] = {{0x5258, 0x135E, 11, 2}, {0x5258, 0x135E, 10, 0}, {0x5259, 0x135E, 11, 0}, {0x5258, 0x135F, 11, 0}};
    for (const auto& a : absent) EXPECT_EQ(FindIrqBoard(a.device, a.vendor, a.irq, a.index, name), 6);
}

// ---- The IRQ conflict scan over the simulated PCI table ----

struct PciCard {
    // Vendor stands first here, whereas RegisterIrqBoard and FindIrqBoard take the device first.
    uint16_t vendor, device;
    uint8_t baseClass;
    uint8_t irq;
};
// These three cards share IRQ 11. RegisterBoards registers the first two, and the network card
// stays unregistered.
constexpr PciCard kLumeric = {0x135E, 0x5258, 0x07, 11};
constexpr PciCard kKvt = {0x135E, 0x9005, 0x08, 11};
constexpr PciCard kNetwork = {0x8086, 0x100E, 0x02, 11};

// Adds the simulated PCI table to the registry fixture. The order of the Put calls matters,
// because the scan reports the cards in that order.
class IrqConflictScan : public IoRegistry {
protected:
    void SetUp() override {
        IoRegistry::SetUp();
        PlatPciReset();
        // The server state is global and one test switches it off, so it is set both before and
        // after each test.
        PlatPciSetServerUp(1);
    }
    void TearDown() override {
        PlatPciReset();
        PlatPciSetServerUp(1);
        IoRegistry::TearDown();
    }
    // A failed ASSERT in here leaves only this helper, not the test that called it.
    static void Put(const PciCard& card) {
        PlatPciFunctionDesc d{};
        d.vendor = card.vendor;
        d.device = card.device;
        // The base class fills the top byte and the revision the lowest: 0x02 becomes 0x02000001.
        d.class_rev = uint32_t(card.baseClass) << 24 | 0x01;
        d.irq = card.irq;
        unsigned devfunc = 0;
        ASSERT_EQ(PlatPciAddFunction(&d, &devfunc), 0);
    }
    // Builds one line of the list under the header, with the name padded to 20 characters so that
    // the columns line up.
    static std::string Board(const char* name, const PciCard& c, int index) {
        char text[160];
        snprintf(text, sizeof text, "    %-20s: VendorID = 0x%X, DeviceID = 0x%X, Irq = %d, Index = %d", name,
                 unsigned(c.vendor), unsigned(c.device), int(c.irq), index);
        return Line(XELO_PREFIX_INFO, text);
    }
    // The line for an unregistered card that shares a line. It says PciDeviceID where the list
    // lines say DeviceID, and is printed at level 3 but not at level 4.
    static std::string Possible(const PciCard& c, int index) {
        char text[160];
        snprintf(text, sizeof text,
                 "Possible IRQ Conflict: VendorID = 0x%X, PciDeviceID = 0x%X, Irq = %d, Index = %d",
                 unsigned(c.vendor), unsigned(c.device), int(c.irq), index);
        return Line(XELO_PREFIX_WARNING, text);
    }
    static std::string Header() {
        return Line(XELO_PREFIX_WARNING, "Possibility of IRQ conflict between these boards :");
    }
    // Registers the two boards on IRQ 11, quietly.
    void RegisterBoards() {
        // Registering at level 3 would print a line for each board, so the level is raised for the
        // two calls and then restored.
        const int32_t level = global_print_level;
        global_print_level = 4;
        ASSERT_EQ(RegisterIrqBoard(kLumeric.device, kLumeric.vendor, 11, 0, "VeLumeric board"), 0);
        ASSERT_EQ(RegisterIrqBoard(kKvt.device, kKvt.vendor, 11, 0, "KVTxxp Timer"), 0);
        global_print_level = level;
        Printed();
    }
};

// The network card was not registered, so its name comes from its base class. With a registered
// board found first on the line, there is no separate line for it, which makes the output the same
// at both levels.
TEST_F(IrqConflictScan, RegisteredBoardsFirstGiveOneHeaderAndALineForEach) {
    Put(kLumeric);
    Put(kKvt);
    Put(kNetwork);
    Put({0x1000, 0x0030, 0x01, 10});  // alone on its line
    RegisterBoards();
    for (int32_t level : {4, 3}) {
        SCOPED_TRACE(::testing::Message() << "print level " << level);
        global_print_level = level;
        DisplayIrqConflict();
        EXPECT_EQ(Printed(),
                  (std::vector<std::string>{Header(), Board("VeLumeric board", kLumeric, 0),
                                            Board("KVTxxp Timer", kKvt, 0), Board("Network", kNetwork, 0)}));
    }
}

// The scan reaches the network card before any registered board on IRQ 11, so that card first gets
// a line of its own. The list that follows still names it, in table order and ahead of the boards.
TEST_F(IrqConflictScan, AnUnregisteredFunctionListedFirstGetsItsOwnLineFirst) {
    Put(kNetwork);
    Put(kLumeric);
    Put(kKvt);
    RegisterBoards();
    global_print_level = 3;
    DisplayIrqConflict();
    EXPECT_EQ(Printed(),
              (std::vector<std::string>{Possible(kNetwork, 0), Header(), Board("Network", kNetwork, 0),
                                        Board("VeLumeric board", kLumeric, 0), Board("KVTxxp Timer", kKvt, 0)}));
    global_print_level = 4;
    DisplayIrqConflict();
    EXPECT_EQ(Printed(),
              (std::vector<std::string>{Header(), Board("Network", kNetwork, 0),
                                        Board("VeLumeric board", kLumeric, 0), Board("KVTxxp Timer", kKvt, 0)}))
        << "the level-3 line is not printed at level 4";
}

// The header and the list need at least one registered board on the shared line. IRQ 5 has none,
// so each of the two cards gets just its own level 3 line, and level 4 shows nothing.
TEST_F(IrqConflictScan, UnregisteredPairGivesTwoLevel3LinesAndNoHeader) {
    const PciCard a = {0x1102, 0x0002, 0x04, 5}, b = {0x10EC, 0x8139, 0x02, 5};
    Put(a);
    Put(b);
    Put(kLumeric);  // registered but alone on its line
    RegisterBoards();
    global_print_level = 3;
    DisplayIrqConflict();
    EXPECT_EQ(Printed(), (std::vector<std::string>{Possible(a, 0), Possible(b, 0)}));
    global_print_level = 4;
    DisplayIrqConflict();
    EXPECT_TRUE(Printed().empty());
}

TEST_F(IrqConflictScan, TheIndexCountsFunctionsWithTheSameIdsAndPicksTheRegisteredOne) {
    // Two KVT cards: the first on IRQ 5 alone, the second (index 1) registered
    // on IRQ 11 beside an unknown-class function.
    const PciCard kvtFirst = {kKvt.vendor, kKvt.device, kKvt.baseClass, 5};
    // Base class 0x40 has no name in the scan, which gives "Unknown board" in the list.
    const PciCard unknown = {0x1234, 0x5678, 0x40, 11};
    Put(kvtFirst);
    Put(unknown);
    Put(kKvt);
    // Index 1 means the second card with these ids, whatever its line. If the index were counted
    // for each IRQ separately, the card on IRQ 11 would be number 0 and would not match this
    // registration.
    ASSERT_EQ(RegisterIrqBoard(kKvt.device, kKvt.vendor, 11, 1, "KVTxxp Timer"), 0);
    global_print_level = 3;
    Printed();
    DisplayIrqConflict();
    EXPECT_EQ(Printed(), (std::vector<std::string>{Possible(unknown, 0), Header(), Board("Unknown board", unknown, 0),
                                                   Board("KVTxxp Timer", kKvt, 1)}));
}

TEST_F(IrqConflictScan, NothingPrintedWithoutAConflict) {
    const struct {
        const char* what;
        std::vector<PciCard> cards;
    } cases[] = {
        {"every function on its own line", {kLumeric, {0x8086, 0x100E, 0x02, 10}, {0x1102, 0x0002, 0x04, 5}}},
        {"lines 0 and above 15 are not interrupts of the scan",
         {{0x135E, 0x5258, 0x07, 0},
          {0x8086, 0x100E, 0x02, 0},
          {0x135E, 0x9005, 0x08, 16},
          {0x1102, 0x0002, 0x04, 16}}},
        {"no PCI function", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlatPciReset();
        // RegisterBoards runs once for each case and has to start from an empty registry.
        XeloIOReleaseAll();
        for (const PciCard& card : c.cards) Put(card);
        RegisterBoards();
        ASSERT_EQ(RegisterIrqBoard(0x5258, 0x135E, 0, 0, "VeLumeric board"), 0);
        ASSERT_EQ(RegisterIrqBoard(0x9005, 0x135E, 16, 0, "KVTxxp Timer"), 0);
        global_print_level = 3;
        Printed();
        DisplayIrqConflict();
        EXPECT_TRUE(Printed().empty());
        global_print_level = 4;
    }
}

// With 18 fillers the boards are numbers 19 and 20 and both are recorded. With 19 the second one
// is number 21 and is dropped, which leaves the first alone on IRQ 11.
TEST_F(IrqConflictScan, OnlyTheFirst20FunctionsAreRecorded) {
    for (int filler : {18, 19}) {
        SCOPED_TRACE(::testing::Message() << filler << " functions before the boards");
        PlatPciReset();
        XeloIOReleaseAll();
        // The fillers share IRQ 3 among themselves, away from the boards, and none is registered,
        // so they cannot bring about a header.
        for (int i = 0; i < filler; i++) Put({0x1AF4, uint16_t(0x1000 + i), 0x02, 3});
        Put(kLumeric);
        Put(kKvt);
        RegisterBoards();
        global_print_level = 4;  // the fillers' own level-3 lines stay out
        DisplayIrqConflict();
        if (filler == 18)
            EXPECT_EQ(Printed(), (std::vector<std::string>{Header(), Board("VeLumeric board", kLumeric, 0),
                                                           Board("KVTxxp Timer", kKvt, 0)}))
                << "the boards are the 19th and 20th";
        else
            EXPECT_TRUE(Printed().empty()) << "the timer card is the 21st: the other board shares with nobody";
    }
}

// The two cards share IRQ 11 and one is registered, so a working server would give a header here.
TEST_F(IrqConflictScan, AFailingPciServerEndsTheScanSilently) {
    Put(kLumeric);
    Put(kNetwork);
    RegisterBoards();
    PlatPciSetServerUp(0);
    global_print_level = 3;
    DisplayIrqConflict();
    // Only lines that mention an IRQ are ruled out; an empty output passes as well.
    for (const std::string& line : Printed()) EXPECT_EQ(line.find("IRQ"), std::string::npos) << line;
}

}  // namespace
