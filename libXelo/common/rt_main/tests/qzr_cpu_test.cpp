// QZR mode on and off through the simulated interrupt controllers, and the
// CPU assignment of the subsystems of a machine.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "XeloClientServer.h"
#include "XeloCpuInfo.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloRtMain.h"
#include "XeloStatus.h"
#include "XeloSystemCtrl.h"
#include "plat/kernel.h"
#include "plat/ports.h"

namespace {

std::vector<int> gNotes;
int Record(int code, int, const char*, int) {
    gNotes.push_back(code);
    return 0;
}

int QueuedCount() {
    SystemControlMemory* m = XeloSystemCtrl_Memory();
    return m ? m->startupCount : -1;
}

TEST(Qzr, TheBossMasksBothControllersAndNothingPrintsUntilRestored) {
    ASSERT_EQ(0, ThreadCtl(NTO_TCTL_IO, nullptr));
    unsetenv("nODE_mAP_lOG_nAME");  // every subsystem is its machine's boss
    SystemControlMemory* mem = nullptr;
    int handle = -1;
    std::string name = "VE_TR_SYS_qzrtest_" + std::to_string(getpid());
    ASSERT_EQ(0, XeloSystemCtrl_Init(name.c_str(), &mem, &handle, 1000));
    XeloStatusOps.notify = Record;
    XeloLogicalNode = 1;

    EXPECT_EQ(1, EnableInterrupts(1)) << "never masked: nothing to restore";
    EXPECT_TRUE(gNotes.empty());

    out8(0x21, 0x12);
    out8(0xA1, 0x34);
    EXPECT_EQ(0, DisableInterrupts(0));
    EXPECT_EQ(std::vector<int>{19}, gNotes);
    EXPECT_EQ(0, DisableInterrupts(1));
    EXPECT_EQ(0xFF, in8(0x21));
    EXPECT_EQ(0xFF, in8(0xA1));
    EXPECT_EQ(0x12, savePIC1);
    EXPECT_EQ(0x34, savePIC2);
    int before = QueuedCount();
    XeloPrint("masked\n");
    XeloPrintDebug(XELO_PREFIX_ERROR, "", "masked too");
    EXPECT_EQ(before, QueuedCount()) << "nothing is printed while the controllers are masked";

    EXPECT_EQ(0, EnableInterrupts(1));
    EXPECT_EQ(0x12, in8(0x21));
    EXPECT_EQ(0x34, in8(0xA1));
    EXPECT_EQ((std::vector<int>{19, 18}), gNotes);
    EXPECT_GT(QueuedCount(), before) << "printing again";
    EXPECT_EQ(1, EnableInterrupts(1));
    out8(0x21, 0);
    out8(0xA1, 0);
    XeloSystemCtrl_Stop(&mem, &handle);
}

struct CpuCase {
    const char* map;        // nODE_mAP_lOG_nAME
    const char* exes;       // nODE_mAP_lOG_eXEnAME
    const char* disable;    // DISABLE_INT, or null
    const char* manual;     // CPU_ASSIGNMENT, or null
    const char* subsys;     // nODE_mAP_lOG_sUBsYSnAME, or null
    int node;               // this subsystem
    int cpus;               // XeloNumCpus
    std::vector<int> expected;  // the map's first entries
};

void SetOrUnset(const char* name, const char* v) {
    if (v)
        setenv(name, v, 1);
    else
        unsetenv(name);
}

TEST(CpuAssignment, QzrFirstFromCpuOneThenTheOthersWithOverrides) {
    const CpuCase cases[] = {
        // three subsystems, none in QZR mode: CPUs 1, 2, 3
        {"1 rt1 2 rt1 3 rt1", "1 a 2 b 3 c", nullptr, nullptr, nullptr, 1, 16, {1, 2, 3}},
        // the QZR subsystem (node 2) first: it gets CPU 1, the others 2 and 3
        {"1 rt1 2 rt1 3 rt1", "1 a 2 b 3 c", "b", nullptr, nullptr, 1, 16, {2, 1, 3}},
        // another machine's subsystems are not counted
        {"1 rt1 2 rt10 3 rt1", "1 a 2 b 3 c", nullptr, nullptr, nullptr, 3, 16, {1, 2}},
        // one CPU: every subsystem gets the lowest present CPU
        {"1 rt1 2 rt1 3 rt1", "1 a 2 b 3 c", nullptr, nullptr, nullptr, 1, 1, {0, 0, 0}},
        // a manual CPU for subsystem "sm_b"
        {"1 rt1 2 rt1", "1 a 2 b", nullptr, "sm_b 7", "1 sm_a 2 sm_b", 1, 16, {1, 7}},
    };
    for (const auto& c : cases) {
        SetOrUnset("nODE_mAP_lOG_nAME", c.map);
        SetOrUnset("nODE_mAP_lOG_eXEnAME", c.exes);
        SetOrUnset("DISABLE_INT", c.disable);
        SetOrUnset("CPU_ASSIGNMENT", c.manual);
        SetOrUnset("nODE_mAP_lOG_sUBsYSnAME", c.subsys);
        XeloLogicalNode = c.node;
        XeloNumCpus = c.cpus;
        int32_t map[XELO_MAX_NODES];
        for (auto& m : map) m = -1;
        VeGetSsToCpuAssignment(map);
        for (size_t i = 0; i < c.expected.size(); i++)
            EXPECT_EQ(c.expected[i], map[i]) << c.map << " / " << (c.disable ? c.disable : "-") << " entry " << i;
    }
    for (const char* v : {"nODE_mAP_lOG_nAME", "nODE_mAP_lOG_eXEnAME", "DISABLE_INT", "CPU_ASSIGNMENT",
                          "nODE_mAP_lOG_sUBsYSnAME"})
        unsetenv(v);
}

TEST(CpuAssignment, TheCountWrapsToCpuZeroAndStaysThere) {
    // h + 3 subsystems on one machine whose highest CPU is h: 1 to h, then 0 for the rest
    int h = VeHighestCpuNum();
    int n_sub = h + 3;
    if (n_sub > XELO_MAX_NODES - 1) GTEST_SKIP() << "more CPUs than a model has subsystems";
    std::string map, exes;
    for (int n = 1; n <= n_sub; n++) {
        map += std::to_string(n) + " rt1 ";
        exes += std::to_string(n) + " e" + std::to_string(n) + " ";
    }
    setenv("nODE_mAP_lOG_nAME", map.c_str(), 1);
    setenv("nODE_mAP_lOG_eXEnAME", exes.c_str(), 1);
    unsetenv("DISABLE_INT");
    unsetenv("CPU_ASSIGNMENT");
    XeloLogicalNode = 1;
    XeloNumCpus = h + 1;
    int32_t cpuMap[XELO_MAX_NODES];
    VeGetSsToCpuAssignment(cpuMap);
    for (int i = 0; i < h; i++) EXPECT_EQ(i + 1, cpuMap[i]) << i;
    for (int i = h; i < n_sub; i++) EXPECT_EQ(0, cpuMap[i]) << i;
    unsetenv("nODE_mAP_lOG_nAME");
    unsetenv("nODE_mAP_lOG_eXEnAME");
}

TEST(CpuAssignment, ATaskThreadGoesRoundTheCpusFromItsSubsystemsCpu) {
    struct Case {
        int cpus, cpu, task, firstTask, expected;
    };
    const Case cases[] = {
        {4, 1, 3, 1, 3},        // two tasks past the base rate's
        {3, 2, 2, 0, 1},        // round past the last CPU
        {40, 31, 1, 0, 0},      // at most 32 CPUs
        {3, INT_MAX, 1, 0, 2},  // a manual CPU as high as it can be written
    };
    const int32_t savedCpus = XeloNumCpus, savedFirst = FIRST_TID;
    for (const Case& c : cases) {
        XeloNumCpus = c.cpus;
        FIRST_TID = c.firstTask;
        EXPECT_EQ(c.expected, XeloTaskCpu(c.cpu, c.task)) << c.cpus << " CPUs, CPU " << c.cpu << ", task " << c.task;
    }
    XeloNumCpus = savedCpus;
    FIRST_TID = savedFirst;
}

}  // namespace
