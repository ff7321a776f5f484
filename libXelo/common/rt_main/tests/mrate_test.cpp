// The multi-rate region and the clocking plan: the plan over tables of rate
// records, one subsystem through the whole set-up, the bounds of the
// region's waits and the stop flag, the step wait of a paced subsystem, and
// real processes of one machine meeting in the region through a controller
// stand-in (the boss creating and removing it, a clock releasing a slower
// subsystem every fifth step, a region left by a crashed run not joined).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "XeloCommUtil.h"
#include "XeloController.h"
#include "XeloGlobals.h"
#include "XeloMRate.h"
#include "XeloPrint.h"
#include "XeloSystemCtrl.h"
#include "plat/clock.h"
#include "plat/sem.h"

namespace {

// ---- A platform clock that runs gFast times faster than real time ----------
// (the wall clock stays real: semaphore deadlines are kernel time). It
// magnifies a stall of the machine as much, so a wait on it is held to its
// bound from below and from above only to end (kEnds platform seconds, 10 s
// of real time, past its bound); one that ends at once is told by the
// thread's sleeps, one ended by a release or the stop flag by its result.
std::atomic<uint64_t> gFast{100};
constexpr double kEnds = 1000;
uint64_t gOrigin = 0;  // the system clock when the pace was set
uint64_t gBase = 0;    // the platform clock then
uint64_t SysNs(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
uint64_t FastMonotonic() { return gBase + (SysNs(CLOCK_MONOTONIC) - gOrigin) * gFast.load(); }
// Another pace from now on, the clock going on from where it is (only while
// no other thread reads it).
void SetPace(uint64_t fast) {
    const uint64_t base = FastMonotonic();
    gOrigin = SysNs(CLOCK_MONOTONIC);
    gBase = base;
    gFast.store(fast);
}
uint64_t RealRealtime() { return SysNs(CLOCK_REALTIME); }
void FastSleep(uint64_t ns) {
    const uint64_t real = ns / gFast.load();
    timespec ts{time_t(real / 1000000000u), long(real % 1000000000u)};
    nanosleep(&ts, nullptr);
}
const PlatClockOps kFastClock = {FastMonotonic, RealRealtime, FastSleep};

double Seconds(uint64_t t0) { return double(PlatNowNs() - t0) / 1e9; }

// The calling thread's voluntary context switches: one more each time it slept.
long SleepsOfThisThread() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

bool ShmExists(const std::string& name) {
    struct stat st;
    return stat(("/dev/shm/" + name).c_str(), &st) == 0;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// ---- Rate records ------------------------------------------------------------
constexpr uint32_t kHostA = 0x0100000A;  // 10.0.0.1
constexpr uint32_t kHostB = 0x0200000A;  // 10.0.0.2

struct RecordSpec {
    uint32_t node;
    double ts;
    uint32_t host;
    bool io = false;
    bool syncHard = false;
    bool qzr = false;
    uint32_t onMachine = 1;
    uint32_t recvFrom = 0;  // a receive link from this node, when not 0
    double recvPeriod = 0.0;
};

MRateSubsysInfo Record(const RecordSpec& s) {
    MRateSubsysInfo r;
    memset(static_cast<void*>(&r), 0, sizeof r);
    r.numCpus = 1;
    r.logicalNode = s.node;
    r.numSubsysOnMachine = s.onMachine;
    r.machineAddress = s.host;
    r.IO = s.io;
    r.subSysSampleTime = s.ts;
    r.VeSyncHard = s.syncHard;
    r.qzr = s.qzr;
    if (s.recvFrom) {
        r.recvLinks[0].node = s.recvFrom;
        r.recvLinks[0].period = s.recvPeriod;
        r.numRecvLinks = 1;
    }
    r.typeOfClock = 1;
    r.clockFactor = 1;
    snprintf(r.subSysName, sizeof r.subSysName, "%s_n%u", s.node == 1 ? "sm" : "ss", s.node);
    return r;
}

// Prints go to a system-control memory of the test, read back by Messages();
// the executive's values start as a real-time run paced by the OS clock.
class MRateTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/xelo_mrate_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        unsetenv("PRINT_LOG_LEVEL");
        setenv("DISPLAY_PRINTF", "OFF", 1);  // the shared-memory helpers' lines
        unsetenv("nODE_mAP_lOG_nAME");
        unsetenv("nODE_mAP_lOG_sUBsYSnAME");
        unsetenv("nODE_mAP_nAME_iPaDDR");
        static int counter = 0;
        const std::string id = std::to_string(getpid()) + "_" + std::to_string(counter++);
        sysName_ = "VE_TR_SYS_mratetest_" + id;
        ASSERT_EQ(XeloSystemCtrl_Init(sysName_.c_str(), &sys_, &sysFd_, 1000), 0);
        snprintf(model_, sizeof model_, "mrt%s_1_sm_fast", id.c_str());
        regionName_ = "MRATE_mrt" + id + "_1";
        MODEL_NAME = model_;
        global_print_level = 3;
        XeloErrorStatus.store(0);
        XeloSourceError[0] = '\0';
        GBLbuf.stop.store(0);
        XeloTimeoutExt = 0;
        XeloSimulationMode = 0;
        XeloSyncOS = 1;
        XeloAutoRunMode = 0;
        XeloInstanceId = 1;
        XeloMaster = 1;
        XeloNumCpus = 1;
        nbSubSys = 1;
        XeloStatusDecimation = 1;
        XeloWaitTimerQZR = 0;
        TrigIOAtReception = 0;
        gFast.store(100);
        gOrigin = SysNs(CLOCK_MONOTONIC);
        gBase = gOrigin;
        PlatSetClock(&kFastClock);
        region_ = static_cast<MRateShMem*>(calloc(1, sizeof(MRateShMem)));
    }
    void TearDown() override {
        PlatSetClock(nullptr);
        XeloMRateServ.exchange = SendCommrtExtraInfo;
        GBLbuf.stop.store(0);
        if (mrate) XeloSubSysRateClose(regionName_.c_str(), &mrate, &mRateHandle);
        shm_unlink(("/" + regionName_).c_str());
        if (rt_) {
            munmap(rt_, 7528);
            shm_unlink(("/" + rtName_).c_str());
            close(rtFd_);
        }
        free(region_);
        XeloErrorStatus.store(0);
        XeloSystemCtrl_Stop(&sys_, &sysFd_);
        MODEL_NAME = nullptr;
        global_print_level = 4;
        XeloTimeoutExt = 0;
        unsetenv("nODE_mAP_lOG_nAME");
        unsetenv("DISPLAY_PRINTF");
        if (chdir(oldCwd_) != 0) ADD_FAILURE() << "cannot return to " << oldCwd_;
        std::string rm = "rm -rf " + dir_;
        if (system(rm.c_str()) != 0) ADD_FAILURE() << rm;
    }
    std::string Messages() {
        std::string out;
        for (SystemRequestSlot* s = XeloSystemCtrl_NextStartupSlot(); s; s = XeloSystemCtrl_NextStartupSlot()) {
            int len = 0;
            const char* text = XeloSystemCtrl_SlotText(s, &len);
            if (text) out.append(text, size_t(len));
        }
        return out;
    }
    // This process's real-time memory, as start-up makes it, with one
    // receive link (from node, of period) when node is not 0.
    void MakeRtMemory(int node = 0, double period = 0.0) {
        rtName_ = "RT_" + std::string(model_) + "_" + std::to_string(getpid());
        rt_ = static_cast<uint8_t*>(XeloShMemInit(rtName_.c_str(), 7528, &rtFd_, 1));
        ASSERT_NE(static_cast<void*>(rt_), XELO_SHMEM_FAILED);
        if (node) {
            const uint32_t one = 1;
            memcpy(rt_ + 60 * node, &one, 4);
            memcpy(rt_ + 60 * node + 52, &period, 8);
        }
    }
    int Init(int node, double ts, double orig) {
        return XeloSubSysRateInit(regionName_.c_str(), &mrate, &mRateHandle, node, ts, orig, 0);
    }

    std::string dir_;
    char oldCwd_[4096];
    std::string sysName_;
    SystemControlMemory* sys_ = nullptr;
    int sysFd_ = -1;
    char model_[96];
    std::string regionName_;
    std::string rtName_;
    uint8_t* rt_ = nullptr;
    int rtFd_ = -1;
    MRateShMem* region_ = nullptr;  // a region in process memory for the plan
};

// ---- The clocking plan over tables of records ---------------------------------

struct PlanCase {
    const char* what;
    std::vector<RecordSpec> records;
    int self;                    // index of this subsystem's record
    double original;
    int simulationMode;
    int syncOS;
    int rc;
    int error;                   // error status after the plan
    std::vector<uint32_t> types;   // typeOfClock of every record (empty: not checked)
    std::vector<uint32_t> factors; // clockFactor of every record (empty: not checked)
    int decimation;              // 0: not checked
    double statusST;             // 0: not checked
    int needSync;
    const char* message;         // must be printed (null: nothing asked)
};

TEST_F(MRateTest, ClockPlan) {
    global_print_level = 2;
    // the hosts of the records' nodes, for records that carry no address
    setenv("nODE_mAP_lOG_nAME", "1 hostA 2 hostB 3 hostB", 1);
    const std::vector<PlanCase> cases = {
        {"one subsystem in real time", {{1, 0.001, kHostA}}, 0, 0.001, 0, 1, 0, 0, {3}, {1}, 1, 0.001, 0,
         "sm_n1 have 1000 points ( 1000+0+0+0+0+0 )"},
        {"one subsystem in simulation", {{1, 0.001, kHostA}}, 0, 0.001, 1, 0, 0, 0, {1}, {1}, 1, 0.001, 0,
         nullptr},
        {"1 ms and 5 ms, seen by the clock",
         {{1, 0.001, kHostA}, {2, 0.005, kHostA, true}}, 0, 0.001, 0, 1, 0, 0, {3, 2}, {1, 5}, 5, 0.005, 1,
         "ss_n2 have 21 points ( 15+0+6+0+0+0 )"},
        {"1 ms and 5 ms, seen by the slower",
         {{1, 0.001, kHostA}, {2, 0.005, kHostA, true}}, 1, 0.001, 0, 1, 0, 0, {3, 2}, {1, 5}, 1, 0.005, 0,
         nullptr},
        {"a slower subsystem without I/O follows data",
         {{1, 0.001, kHostA}, {2, 0.002, kHostA}}, 0, 0.001, 0, 1, 0, 0, {3, 1}, {1, 2}, 2, 0.002, 0,
         "ss_n2 have 37 points ( 37+0+0+0+0+0 )"},
        {"a synchronisation block in the slower subsystem",
         {{1, 0.001, kHostA}, {2, 0.002, kHostA, false, true}}, 0, 0.001, 0, 0, 5, 42, {}, {}, 0, 0, 0,
         "Invalid model: The VeSync icon must be in the fastest subsystem. (0.001000)"},
        {"no subsystem at the model's rate", {{1, 0.002, kHostA}}, 0, 0.001, 0, 1, 5, 42, {}, {}, 0, 0, 0,
         "Invalid model: At least 1 subsystem (SM or SS) must have the same sampleTime as the original model. "
         "(0.001000)"},
        {"a hardware clock on a QZR machine", {{1, 0.001, kHostA, false, true, true}}, 0, 0.001, 0, 0, 5, 35, {},
         {}, 0, 0, 0, "Hardware synchronized currently not supported on a QZR node"},
        {"a remote local clock with a link at its own rate",
         {{1, 0.001, kHostA}, {2, 0.002, kHostB, true, false, false, 2, 1, 0.002}, {3, 0.004, kHostB, false, false,
                                                                                    false, 2}},
         2, 0.001, 0, 1, 0, 0, {3, 1, 1}, {1, 2, 2}, 1, 0.004, 0, nullptr},
        {"the same local clock, seen by itself",
         {{1, 0.001, kHostA}, {2, 0.002, kHostB, true, false, false, 2, 1, 0.002}, {3, 0.004, kHostB, false, false,
                                                                                    false, 2}},
         1, 0.001, 0, 1, 0, 0, {3, 1, 1}, {1, 2, 2}, 2, 0.004, 0,
         "Synchronized I/Os will be executed once data has been received."},
        {"a remote local clock faster than the status exchange, no link",
         {{1, 0.001, kHostA}, {2, 0.002, kHostB, true, false, false, 2}, {3, 0.004, kHostB, false, false, false, 2}},
         1, 0.001, 0, 1, 5, 35, {3, 6, 4}, {}, 0, 0, 1, "You must connect an external clock to this subSystem."},
        {"the same, seen by the subsystem it would clock",
         {{1, 0.001, kHostA}, {2, 0.002, kHostB, true, false, false, 2}, {3, 0.004, kHostB, false, false, false, 2}},
         2, 0.001, 0, 1, 0, 0, {3, 6, 4}, {1, 2, 2}, 1, 0.004, 0, nullptr},
        {"two machines without addresses: their host names tell them apart",
         {{1, 0.001, 0}, {2, 0.002, 0, true}}, 0, 0.001, 0, 1, 0, 0, {3, 5}, {1, 2}, 2, 0.002, 0, nullptr},
        {"a sample time below half the model's",
         {{1, 0.001, kHostA}, {2, 0.0004, kHostA}}, 0, 0.001, 0, 1, 5, 42, {}, {}, 0, 0, 0,
         "Invalid model: The sample time of ss_n2 (0.000400) must be at least half the sample time of the original "
         "model. (0.001000)"},
        {"a local clock slower than a subsystem it would clock",
         {{1, 0.001, kHostA}, {2, 0.030, kHostB, false, false, false, 2}, {3, 0.070, kHostB, true, false, false, 2}},
         0, 0.001, 0, 1, 5, 42, {}, {}, 0, 0, 0,
         "Invalid model: The sample time of ss_n2 (0.030000) must be at least half the sample time of ss_n3"},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<MRateSubsysInfo> table;
        for (const RecordSpec& s : c.records) table.push_back(Record(s));
        memset(static_cast<void*>(region_), 0, sizeof *region_);
        XeloErrorStatus.store(0);
        XeloSimulationMode = c.simulationMode;
        XeloSyncOS = c.syncOS;
        XeloStatusDecimation = 0;
        Messages();
        EXPECT_EQ(XeloMRateClockPlan(table.data(), int(table.size()), c.self, c.original, region_), c.rc);
        EXPECT_EQ(XeloErrorStatus.load(), c.error);
        for (size_t i = 0; i < c.types.size(); ++i) EXPECT_EQ(table[i].typeOfClock, c.types[i]) << "record " << i;
        for (size_t i = 0; i < c.factors.size(); ++i)
            EXPECT_EQ(table[i].clockFactor, c.factors[i]) << "record " << i;
        if (c.decimation) { EXPECT_EQ(XeloStatusDecimation, c.decimation); }
        if (c.statusST > 0) { EXPECT_DOUBLE_EQ(region_->StatusST, c.statusST); }
        EXPECT_EQ(XeloMRateNeedSync(region_), c.needSync);
        const std::string m = Messages();
        if (c.message) { EXPECT_NE(m.find(c.message), std::string::npos) << m; }
    }
}

// ---- One subsystem through the whole set-up -----------------------------------

TEST_F(MRateTest, OneSubsystemRealTimeCreatesAndRemovesTheRegion) {
    MakeRtMemory(2, 0.01);  // a link of 10 ms raises the status period
    SetPace(1);  // the clock in real time: a bound of 30 s or more lasts as long
    const uint64_t t0 = PlatNowNs();
    ASSERT_EQ(Init(1, 0.001, 0.001), 0) << Messages();
    EXPECT_LT(Seconds(t0), 25.0) << "alone: no rendezvous bound waited for";
    SetPace(100);
    ASSERT_NE(mrate, nullptr);
    EXPECT_TRUE(ShmExists(regionName_));
    EXPECT_EQ(XeloSyncType, 3);
    EXPECT_EQ(subSysInfo.typeOfClock, 3u);
    EXPECT_STREQ(subSysInfo.subSysName, "sm_fast");
    EXPECT_STREQ(subSysInfo.clockName, "sm_fast");
    ASSERT_EQ(subSysInfo.numRecvLinks, 1u);
    EXPECT_EQ(subSysInfo.recvLinks[0].node, 2u);
    EXPECT_DOUBLE_EQ(mrate->StatusST, 0.01);
    EXPECT_EQ(XeloStatusDecimation, 10);
    EXPECT_EQ(mrate->creator.creatorPid, uint32_t(getpid()));
    const std::string m = Messages();
    EXPECT_NE(m.find("Shared memory MRate created"), std::string::npos) << m;
    EXPECT_NE(m.find("BossClk : sm_fast"), std::string::npos) << m;
    EXPECT_NE(m.find("Status sample time: 0.010000"), std::string::npos) << m;

    XeloSubSysRateClose(regionName_.c_str(), &mrate, &mRateHandle);
    EXPECT_EQ(mrate, nullptr);
    EXPECT_EQ(mRateHandle, -1);
    EXPECT_FALSE(ShmExists(regionName_));
}

TEST_F(MRateTest, WithoutItsRealTimeMemoryTheSetUpFails) {
    EXPECT_EQ(Init(1, 0.001, 0.001), 5);
    EXPECT_EQ(XeloErrorStatus.load(), 1);
    EXPECT_EQ(XeloSyncType, 1);
    EXPECT_NE(Messages().find("XeloSubSysRateInit: Cannot open shared memory RT"), std::string::npos);
}

// ---- The exchange of rate records through the controller ----------------------

// Stands in for SendCommrtExtraInfo: keeps the block sent and answers with
// the reply the case prepared (body of message 28: count, then the blocks).
std::vector<uint8_t> gSent;
std::vector<uint8_t> gReply;
int FakeExchange(uint16_t stage, const ExtraInfoBlock* block, uint8_t** reply) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(block);
    gSent.assign(b, b + 6 + (b[0] | (b[1] << 8)));
    gSent[4] = uint8_t(stage);
    *reply = static_cast<uint8_t*>(malloc(gReply.size()));
    memcpy(*reply, gReply.data(), gReply.size());
    return 0;
}
void AddBlock(std::vector<uint8_t>* reply, uint16_t node, const MRateSubsysInfo& rec, uint16_t length = 828) {
    const uint8_t head[6] = {uint8_t(length), uint8_t(length >> 8), uint8_t(node), uint8_t(node >> 8), 0, 0};
    reply->insert(reply->end(), head, head + 6);
    const uint8_t* data = reinterpret_cast<const uint8_t*>(&rec);
    reply->insert(reply->end(), data, data + std::min<size_t>(length, sizeof rec));
    reply->resize(reply->size() + (length > sizeof rec ? length - sizeof rec : 0));
    (*reply)[0] = uint8_t((*reply)[0] + 1);  // the block count (below 256 here)
}

TEST_F(MRateTest, RateRecordsThroughTheController) {
    setenv("nODE_mAP_lOG_nAME", "1 hostA 2 hostB", 1);
    MakeRtMemory();
    nbSubSys = 2;
    XeloMRateServ.exchange = FakeExchange;
    const MRateSubsysInfo other = Record({2, 0.004, kHostB});
    MRateSubsysInfo self = Record({1, 0.001, 0});  // the node map gives no addresses
    struct Case {
        const char* what;
        std::vector<std::pair<uint16_t, uint16_t>> blocks;  // node and data length; node 1 is this subsystem
        int rc;
        int error;
        const char* message;
    } cases[] = {
        {"both records", {{1, 828}, {2, 828}}, 0, 0, nullptr},
        {"a block of another length", {{1, 828}, {2, 100}}, 5, 14, "Error in initialization data"},
        {"two records of one node", {{1, 828}, {2, 828}, {2, 828}}, 5, 14, "two rate records of one logical node"},
        {"none of this subsystem", {{2, 828}}, 5, 14, "no rate record of this subsystem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XeloErrorStatus.store(0);
        Messages();
        gReply.assign(2, 0);
        for (const auto& b : c.blocks) AddBlock(&gReply, b.first, b.first == 1 ? self : other, b.second);
        EXPECT_EQ(Init(1, 0.001, 0.001), c.rc);
        EXPECT_EQ(XeloErrorStatus.load(), c.error);
        if (c.message) {
            EXPECT_NE(Messages().find(c.message), std::string::npos);
        }
        // the block sent: this subsystem's record as every subsystem sends it
        ASSERT_EQ(gSent.size(), 6u + 828u);
        EXPECT_EQ(gSent[0] | (gSent[1] << 8), 828);
        EXPECT_EQ(gSent[2] | (gSent[3] << 8), 1);
        MRateSubsysInfo sent;
        memcpy(static_cast<void*>(&sent), gSent.data() + 6, sizeof sent);
        EXPECT_EQ(sent.logicalNode, 1u);
        EXPECT_DOUBLE_EQ(sent.subSysSampleTime, 0.001);
        EXPECT_EQ(sent.typeOfClock, 1u);
        EXPECT_EQ(sent.clockFactor, 1u);
        EXPECT_STREQ(sent.clockName, "");
        EXPECT_STREQ(sent.subSysName, "sm_fast");
        if (c.rc == 0) {
            EXPECT_EQ(XeloSyncType, 3);
            EXPECT_EQ(XeloStatusDecimation, 4);  // the other subsystem's 4 ms
        } else {
            EXPECT_EQ(XeloSyncType, 1);
        }
        if (mrate) XeloSubSysRateClose(regionName_.c_str(), &mrate, &mRateHandle);
    }
}

// ---- Bounds of the region's waits, and the stop flag ----------------------------

// Stands in for the other subsystem of the machine at the first rendezvous:
// opens the region once it is set up and counts itself in.
void ArriveFirst(const std::string& name, std::atomic<bool>* done) {
    for (int i = 0; i < 3000 && !*done; ++i) {
        int fd = -1;
        void* p = XeloShMemInit(name.c_str(), sizeof(MRateShMem), &fd, 0);
        if (p != XELO_SHMEM_FAILED) {
            MRateShMem* r = static_cast<MRateShMem*>(p);
            if (std::atomic_ref<uint32_t>(r->creator.magic).load() == XELO_MRATE_MAGIC) {
                while (VeSemTryWait(&r->sem) != 0) usleep(100);
                std::atomic_ref<uint32_t>(r->arrivals1).fetch_add(1);
                VeSemPost(&r->sem);
                munmap(p, sizeof(MRateShMem));
                close(fd);
                return;
            }
            munmap(p, sizeof(MRateShMem));
            close(fd);
        }
        usleep(1000);
    }
}

struct BoundCase {
    const char* what;
    bool boss;       // this subsystem is the machine's boss (else it opens)
    bool peerFirst;  // the other subsystem arrives at the first rendezvous
    int debug;       // XELO_DEBUG "ON"
    double least;    // the wait lasts at least this (platform seconds)
    int error;       // error status
    const char* message;
};

TEST_F(MRateTest, WaitsEndAtTheirBounds) {
    setenv("nODE_mAP_lOG_nAME", "1 hostA 2 hostA", 1);
    MakeRtMemory();
    XeloAutoRunMode = 1;  // no controller: the table holds this record alone
    const BoundCase cases[] = {
        {"first rendezvous", true, false, 0, 60, 0, nullptr},
        {"first rendezvous with XELO_DEBUG", true, false, 1, 180, 0, nullptr},
        {"second rendezvous", true, true, 0, 30, 0, nullptr},
        {"second rendezvous with XELO_DEBUG", true, true, 1, 90, 0, nullptr},
        {"opening a region nobody made", false, false, 0, 29, 1, "XeloSubSysRateInit: Cannot open shared memory MRate"},
        {"opening with XELO_DEBUG", false, false, 1, 89, 1, "XeloSubSysRateInit: Cannot open shared memory MRate"},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.what);
        XeloTimeoutExt = c.debug;
        XeloErrorStatus.store(0);
        Messages();
        std::atomic<bool> done{false};
        std::thread peer;
        if (c.peerFirst) peer = std::thread(ArriveFirst, regionName_, &done);
        const uint64_t t0 = PlatNowNs();
        const int rc = Init(c.boss ? 1 : 2, 0.001, 0.001);
        const double waited = Seconds(t0);
        done = true;
        if (peer.joinable()) peer.join();
        EXPECT_EQ(rc, 5);
        EXPECT_GE(waited, c.least);
        EXPECT_LE(waited, c.least + kEnds);
        EXPECT_EQ(XeloErrorStatus.load(), c.error);
        if (c.message) { EXPECT_NE(Messages().find(c.message), std::string::npos); }
        if (mrate) XeloSubSysRateClose(regionName_.c_str(), &mrate, &mRateHandle);
        EXPECT_FALSE(ShmExists(regionName_));
    }
}

TEST_F(MRateTest, StopFlagEndsTheRendezvousAndTheOpening) {
    setenv("nODE_mAP_lOG_nAME", "1 hostA 2 hostA", 1);
    MakeRtMemory();
    for (int node : {1, 2}) {
        SCOPED_TRACE(node == 1 ? "boss at the first rendezvous" : "opener between its tries");
        SetPace(4);  // the bounds (30 s and more) last 7.5 s of real time or more
        GBLbuf.stop.store(0);
        XeloErrorStatus.store(0);
        std::thread stopper([] {
            usleep(50000);
            XeloSetStop();
        });
        const uint64_t t0 = PlatNowNs();
        EXPECT_EQ(Init(node, 0.001, 0.001), 5);
        stopper.join();
        EXPECT_LT(Seconds(t0), 25.0) << "ended by the stop (50 ms of real time), not by a bound of 30 s or more";
        EXPECT_EQ(XeloErrorStatus.load(), 0);
        if (mrate) XeloSubSysRateClose(regionName_.c_str(), &mrate, &mRateHandle);
    }
}

// ---- The step wait of a paced subsystem ------------------------------------------

struct StepWaitCase {
    const char* what;
    bool qzr;        // QZR on the machine: the spin counter
    int posts;       // releases by the clock before the wait
    bool postLater;  // the clock releases it during the wait
    bool stop;       // the stop flag is set during the wait
    int rc;
    double least;  // platform seconds; -1: at once, without sleeping
    int error;
};

TEST_F(MRateTest, StepWaitEndsOnReleaseStopOrBound) {
    const StepWaitCase cases[] = {
        {"released before", false, 1, false, false, 0, -1, 0},
        {"released during the wait", false, 0, true, false, 0, 0, 0},
        {"stop flag", false, 0, false, true, 1, 0, 0},
        {"no release: the bound", false, 0, false, false, -1, 10, 31},
        {"spin: released before", true, 1, false, false, 0, -1, 0},
        {"spin: released during the wait", true, 0, true, false, 0, 0, 0},
        {"spin: stop flag", true, 0, false, true, 1, 0, 0},
        {"spin: no release", true, 0, false, false, -1, 10, 31},
    };
    for (const StepWaitCase& c : cases) {
        SCOPED_TRACE(c.what);
        memset(static_cast<void*>(region_), 0, sizeof *region_);
        region_->qzrMachine = c.qzr;
        MRateSubsysInfo* slot = XeloMRateSlot(region_, 2);
        ASSERT_NE(slot, nullptr);
        slot->typeOfClock = 2;
        slot->clockFactor = 5;
        slot->subSysSampleTime = 0.005;
        VeSemInit(&slot->sem, 1, 0);
        for (int i = 0; i < c.posts; ++i) {
            if (c.qzr)
                std::atomic_ref<int8_t>(slot->spin).fetch_add(1);
            else
                VeSemPost(&slot->sem);
        }
        GBLbuf.stop.store(0);
        XeloErrorStatus.store(0);
        std::thread helper([&] {
            if (!c.postLater && !c.stop) return;
            usleep(30000);
            if (c.stop) XeloSetStop();
            if (c.postLater && c.qzr) std::atomic_ref<int8_t>(slot->spin).fetch_add(1);
            if (c.postLater && !c.qzr) VeSemPost(&slot->sem);
        });
        MRateShMem* r = region_;
        const uint64_t t0 = PlatNowNs();
        const long slept = SleepsOfThisThread();
        EXPECT_EQ(XeloWaitForShMem(&r, 2), c.rc);  // a release 0, the stop 1, the bound -1
        const double waited = Seconds(t0);
        const long sleeps = SleepsOfThisThread() - slept;
        helper.join();
        if (c.least < 0) {
            EXPECT_EQ(sleeps, 0) << "at once";
        } else {
            EXPECT_GE(waited, c.least);
            EXPECT_LE(waited, c.least + kEnds);
        }
        EXPECT_EQ(XeloErrorStatus.load(), c.error);
        if (c.rc == 0) { EXPECT_EQ(c.qzr ? int(slot->spin) : int(slot->sem.value), 0); }
    }
    GBLbuf.stop.store(0);
    MRateShMem* none = nullptr;
    EXPECT_EQ(XeloWaitForShMem(&none, 2), -1);
    MRateShMem* r = region_;
    EXPECT_EQ(XeloWaitForShMem(&r, 23), -1);  // no slot past node 22
    EXPECT_EQ(XeloMRateSlot(region_, 0), nullptr);
}

// ---- What the machine's other programs write into the region ---------------------

// Node 2's slot written by another program of the machine while node 2 waits
// at the second rendezvous (its names to the end of their fields, its clock
// made the boss's): node 2 takes the names cut to their fields, and prints
// no more of them, also when its step wait times out.
TEST_F(MRateTest, NamesAPeerWroteToTheEndOfTheirFieldsAreReadNoFurther) {
    setenv("nODE_mAP_lOG_nAME", "1 hostA 2 hostA", 1);
    MakeRtMemory();
    XeloAutoRunMode = 1;  // no controller: the table holds this record alone
    // the boss's part: the region made and marked, the boss at the first rendezvous
    int fd = -1;
    void* p = XeloShMemInit(regionName_.c_str(), sizeof(MRateShMem), &fd, 1);
    ASSERT_NE(p, XELO_SHMEM_FAILED);
    MRateShMem* boss = static_cast<MRateShMem*>(p);
    memset(static_cast<void*>(boss), 0, sizeof *boss);
    VeSemInit(&boss->sem, 1, 1);
    boss->creator.creatorPid = uint32_t(getpid());
    boss->creator.bossNode = 1;
    boss->creator.instanceId = XeloInstanceId;
    boss->arrivals1 = 1;
    std::atomic_ref<uint32_t>(boss->creator.magic).store(XELO_MRATE_MAGIC);

    int rc = -1;
    std::thread node2([&] { rc = Init(2, 0.001, 0.001); });
    std::atomic_ref<uint32_t> arrived(boss->arrivals2);
    // bounded in real time (20 s): node 2 first opens the region and passes the first rendezvous
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived.load() == 0 && std::chrono::steady_clock::now() < until) usleep(10);
    ASSERT_EQ(arrived.load(), 1u) << "node 2 never reached the second rendezvous";
    MRateSubsysInfo* slot = XeloMRateSlot(boss, 2);
    slot->typeOfClock = 2;
    memset(slot->clockName, 'c', sizeof slot->clockName);
    memset(slot->subSysName, 's', sizeof slot->subSysName);
    arrived.store(2);  // the boss at the second rendezvous
    node2.join();
    ASSERT_EQ(rc, 0) << Messages();
    EXPECT_EQ(strnlen(subSysInfo.subSysName, sizeof subSysInfo.subSysName), sizeof subSysInfo.subSysName - 1);
    EXPECT_EQ(strnlen(subSysInfo.clockName, sizeof subSysInfo.clockName), sizeof subSysInfo.clockName - 1);
    const std::string clocked = std::string(99, 's') + " internally Clocked by " + std::string(99, 'c') + " at every";
    EXPECT_NE(Messages().find(clocked), std::string::npos);

    EXPECT_EQ(XeloWaitForShMem(&mrate, 2), -1);  // no release: the bound
    EXPECT_NE(Messages().find("no step from " + std::string(100, 'c') + " within"), std::string::npos);
    munmap(p, sizeof(MRateShMem));
    close(fd);
}

// ---- Processes of one machine, through a controller stand-in ----------------------

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

bool ReadAll(int fd, uint8_t* buf, size_t n, int timeoutMs) {
    size_t got = 0;
    while (got < n) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, timeoutMs) <= 0) return false;
        ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

// The controller's part in the rate exchange: takes message 27 (a 6-byte
// block head and its data after the 5-byte header) from each of its
// subsystems, then sends every one message 28 with all blocks in node order.
struct ControllerStandIn {
    int listenFd = -1;
    uint16_t port = 0;
    int expected;
    std::thread thread;
    std::vector<int> conns;
    std::atomic<bool> served{false};

    explicit ControllerStandIn(int subsystems) : expected(subsystems) {
        listenFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        listen(listenFd, 8);
        thread = std::thread([this] { Serve(); });
    }
    ~ControllerStandIn() {
        thread.join();
        for (int c : conns) close(c);
        close(listenFd);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
    void Serve() {
        std::map<uint16_t, std::vector<uint8_t>> blocks;
        while (int(conns.size()) < expected) {
            pollfd pfd{listenFd, POLLIN, 0};
            if (poll(&pfd, 1, 30000) <= 0) return;
            int c = accept(listenFd, nullptr, nullptr);
            if (c < 0) return;
            conns.push_back(c);
        }
        for (int c : conns) {
            uint8_t head[5];
            if (!ReadAll(c, head, 5, 30000) || head[2] != 27) return;
            std::vector<uint8_t> body(Get16(head) - 5u);
            if (!ReadAll(c, body.data(), body.size(), 30000)) return;
            blocks[Get16(body.data() + 2)] = body;
        }
        std::vector<uint8_t> reply(7);
        reply[2] = 28;
        Put16(reply.data() + 5, uint16_t(blocks.size()));
        for (auto& b : blocks) reply.insert(reply.end(), b.second.begin(), b.second.end());
        Put16(reply.data(), uint16_t(reply.size()));
        for (int c : conns)
            if (write(c, reply.data(), reply.size()) != ssize_t(reply.size())) return;
        served = true;
    }
};

std::string ProgDir() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string s(path);
    return s.substr(0, s.rfind('/'));
}

// One subsystem process of the test model, in its own directory.
struct Node {
    pid_t pid = -1;
    int status = 0;
    bool ended = false;
    std::string dir;
    Node(const std::string& parent, const std::string& tag, const std::vector<std::string>& args,
         const std::map<std::string, std::string>& env) {
        dir = parent + "/" + tag;
        mkdir(dir.c_str(), 0755);
        const std::string prog = ProgDir() + "/mrate_node";
        pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(127);
            int o = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0) _exit(127);
            dup2(o, 1);
            dup2(o, 2);
            for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(prog.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
    }
    bool Wait(int ms) {
        for (int waited = 0; !ended && waited <= ms; waited += 10) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                ended = true;
            else
                usleep(10000);
        }
        return ended;
    }
    int ExitCode() const { return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    std::string Output() const { return ReadFile(dir + "/stdout.txt"); }
    ~Node() {
        if (pid > 0 && !ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
};

class MRateMachineTest : public MRateTest {
protected:
    std::map<std::string, std::string> Env(const char* map) {
        return {{"nODE_mAP_lOG_nAME", map},
                {"MRATE_GATE", dir_ + "/gate"},
                {"nODE_mAP_nAME_iPaDDR", "hostA 10.0.0.1"},
                {"MRATE_FAST_CLOCK", "10"},
                {"DISPLAY_PRINTF", "OFF"}};
    }
    std::vector<std::string> Args(const char* role, int node, const char* ts, int io, const std::string& ctrl,
                                  const char* subsystem, int count) {
        const std::string base = regionName_.substr(6, regionName_.size() - 8);  // "mrt<id>"
        return {role, std::to_string(node), ts, "0.001", std::to_string(io), ctrl, regionName_,
                base + "_" + std::to_string(node) + subsystem, std::to_string(count)};
    }
};

void ExpectClockAndWaiter(Node& clock, Node& waiter) {
    ASSERT_TRUE(clock.Wait(25000));
    ASSERT_TRUE(waiter.Wait(25000));
    const std::string c = clock.Output(), w = waiter.Output();
    EXPECT_EQ(clock.ExitCode(), 0) << c;
    EXPECT_EQ(waiter.ExitCode(), 0) << w;
    EXPECT_NE(c.find("rc=0 type=3 factor=1 decimation=5 needsync=1"), std::string::npos) << c;
    EXPECT_NE(w.find("rc=0 type=2 factor=5 decimation=1"), std::string::npos) << w;
    // released at the first step, then every fifth: 1, 6, 11
    EXPECT_NE(c.find("pending: 1 1 1 1 1 2 2 2 2 2 3\n"), std::string::npos) << c;
    EXPECT_NE(w.find("waits: 3 then -1"), std::string::npos) << w;
    EXPECT_NE(c.find("Shared memory MRate created"), std::string::npos) << c;
    EXPECT_NE(w.find("Shared memory MRate opened"), std::string::npos) << w;
    EXPECT_NE(w.find("ss_slow internally Clocked by sm_fast at every 5 step"), std::string::npos) << w;
}

TEST_F(MRateMachineTest, BossClocksTheSlowerSubsystemEveryFifthStep) {
    ControllerStandIn ctrl(2);
    Node waiter(dir_, "slow", Args("waiter", 2, "0.005", 1, ctrl.Address(), "_ss_slow", 3), Env("1 hostA 2 hostA"));
    Node clock(dir_, "fast", Args("clock", 1, "0.001", 0, ctrl.Address(), "_sm_fast", 11), Env("1 hostA 2 hostA"));
    ExpectClockAndWaiter(clock, waiter);
    EXPECT_TRUE(ctrl.served);
    EXPECT_FALSE(ShmExists(regionName_)) << "the boss removes the region at close";
}

TEST_F(MRateMachineTest, RegionOfACrashedRunIsNotJoined) {
    {
        Node crashed(dir_, "crashed", Args("crash", 1, "0.001", 0, "-", "_sm_fast", 0), Env("1 hostA"));
        ASSERT_TRUE(crashed.Wait(20000));
        ASSERT_NE(crashed.Output().find("rc=0 type=3"), std::string::npos) << crashed.Output();
    }
    ASSERT_TRUE(ShmExists(regionName_)) << "the crashed boss left its region";

    // the slower subsystem comes first and finds the old region
    ControllerStandIn ctrl(2);
    Node waiter(dir_, "slow", Args("waiter", 2, "0.005", 1, ctrl.Address(), "_ss_slow", 3), Env("1 hostA 2 hostA"));
    usleep(400000);
    Node clock(dir_, "fast", Args("clock", 1, "0.001", 0, ctrl.Address(), "_sm_fast", 11), Env("1 hostA 2 hostA"));
    ExpectClockAndWaiter(clock, waiter);
    // the opener refuses the old region at once (its creator's lock is free)
    // and joins the new one: the run above shows it
    EXPECT_FALSE(ShmExists(regionName_));
}

}  // namespace
