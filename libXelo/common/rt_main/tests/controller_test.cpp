// The controller connection against the controller stand-in (tools/): the
// start-up report, the set-up block exchanges and the barrier for one to
// three subsystems (forked processes), replies that break the layout, an
// early close, time-outs, the stop flag and auto-run. What the subsystems
// sent is decoded again by the stand-in's Python decoder from the tables.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../../../tools/testsupport/xelo_controller.h"
#include "../../../../tools/testsupport/xelo_process.h"
#include "CommRt.h"
#include "XeloComm.h"
#include "XeloController.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloStatus.h"
#include "XeloSystemCtrl.h"
#include "plat/clock.h"

namespace {

// ---- A clock that runs speed times faster than the real one ----
uint64_t gClockSpeed = 1;
// The real time at which the fast clock was started. Both clocks agree at that instant and drift
// apart from there.
uint64_t gClockBase = 0;
// Reads the system clock directly and not through the platform's clock table, which holds the fast
// clock during the test that uses it.
uint64_t RealNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
// Only the time since the base is multiplied. With a base of 1000, a real time of 1010 and speed
// 100, the result is 1000 + 10 * 100 = 2000.
uint64_t FastMonotonic() { return gClockBase + (RealNs() - gClockBase) * gClockSpeed; }
uint64_t FastRealtime() { return FastMonotonic(); }
// Divides where the clock multiplies, so a sleeper sees the time it asked for go by: at speed 100
// a sleep of one second takes 10 ms.
void FastSleep(uint64_t ns) {
    const uint64_t real = ns / gClockSpeed;
    struct timespec ts{time_t(real / 1000000000u), long(real % 1000000000u)};
    nanosleep(&ts, nullptr);
}
const PlatClockOps kFastClock = {FastMonotonic, FastRealtime, FastSleep};
// Speed and base are set before the table is installed, so the first reading already uses them.
// The fixture's TearDown takes the clock out again.
void UseFastClock(uint64_t speed) {
    gClockSpeed = speed;
    gClockBase = RealNs();
    PlatSetClock(&kFastClock);
}

char gModelName[] = "ctrltest";

// Stands in for the status notification hook and reports success without passing anything on.
int NoNotify(int, int, const char*, int) { return 0; }

// ---- Prints queued since the last call ----
std::string Messages() {
    // Empties the queue as it reads: a text returned once is not returned again. Tests that need
    // several checks on the same messages therefore keep the result in a string. In an assertion's
    // message the call runs only when that assertion fails.
    std::string out;
    for (SystemRequestSlot* s = XeloSystemCtrl_NextStartupSlot(); s; s = XeloSystemCtrl_NextStartupSlot()) {
        int len = 0;
        const char* text = XeloSystemCtrl_SlotText(s, &len);
        if (text) out.append(text, size_t(len));
    }
    return out;
}

// ---- The controller stand-in ----
using Controller = xelotest::RecordingController;

// Runs the recording decoder on what the subsystems sent; its output and status.
std::pair<int, std::string> Decode(const Controller& c, const std::string& expectJson) {
    const std::string expect = c.dir.File("expect.json");
    FILE* f = fopen(expect.c_str(), "w");
    if (!f) return {-1, "cannot write " + expect};
    fputs(expectJson.c_str(), f);
    fclose(f);
    // The time limit keeps a hanging decoder from blocking the test, the variable keeps Python
    // from leaving bytecode in the tools directory, and the redirection brings the decoder's error
    // text into the output shown on a failure.
    std::string cmd = "PYTHONDONTWRITEBYTECODE=1 timeout 30 python3 '" + xelotest::ToolsDir() +
                      "/tests/test_controller_standin.py' --decode '" + c.record + "' --expect '" + expect + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {-1, "popen"};
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// ---- A peer subsystem of raw bytes, for the barrier's other side ----
void Put16(std::vector<uint8_t>& m, size_t at, uint16_t v) {
    // The low byte goes first, as in the messages of the link: 23 is stored as 17 00 in
    // hexadecimal.
    m[at] = uint8_t(v);
    m[at + 1] = uint8_t(v >> 8);
}
// The message starts with its own length in bytes 0 and 1, then the code in byte 2; the node
// number sits in bytes 5 and 6. The fields in between and after stay 0.
std::vector<uint8_t> Raw24(uint16_t node) {
    std::vector<uint8_t> m(23, 0);
    Put16(m, 0, 23);
    m[2] = 24;
    Put16(m, 5, node);
    return m;
}
// Extends the layout of message 24 by a port in bytes 7 and 8 (6002 for node 2) and a status from
// byte 15 on. The 24 bytes from 15 to 38 are the six status words, and byte 15 is the low byte of
// the first one, which carries the command.
std::vector<uint8_t> Raw25(uint16_t node) {
    std::vector<uint8_t> m(39, 0);
    Put16(m, 0, 39);
    m[2] = 25;
    Put16(m, 5, node);
    Put16(m, 7, uint16_t(6000 + node));
    m[15] = 2;  // paused
    return m;
}

// Plays another subsystem from a thread of this process. The thread uses the object's stop flag,
// so the object must stay in place until the thread has been joined; the destructor sees to that,
// even when an assertion leaves the test early.
struct RawPeer {
    std::thread t;
    std::atomic<bool> stop{false};
    // Connects as node, sends message 24, then 25 when nodeOk, or closes at
    // once when closeEarly; reads until the controller closes or Stop().
    void Start(const std::string& address, uint16_t node, bool nodeOk, bool closeEarly) {
        // Address and flags are captured by copy because the thread goes on using them after Start
        // has returned.
        t = std::thread([this, address, node, nodeOk, closeEarly] {
            int s = XeloInitializeSend(address.c_str(), 5);
            if (s <= 0) return;
            std::vector<uint8_t> m = Raw24(node);
            XeloSend(s, int(m.size()), m.data());
            // The peer has named itself with message 24 before it goes, so the controller loses a
            // subsystem it already knows.
            if (closeEarly) {
                XeloTerminateSend(s);
                return;
            }
            if (nodeOk) {
                m = Raw25(node);
                XeloSend(s, int(m.size()), m.data());
            }
            // The bound is taken from the standard library's clock, which the fast platform clock
            // does not touch. It ends the thread even if neither a close nor a Stop comes.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (!stop && std::chrono::steady_clock::now() < until) {
                // A negative length ends the loop and 0 means that nothing has come yet. Whatever
                // does arrive is read and dropped, so the controller's sends to this peer do not
                // pile up.
                int n = XeloRecvAvailLenWait(s, 50);
                if (n < 0) break;
                std::vector<uint8_t> scratch(size_t(n > 0 ? n : 1));
                if (n > 0 && XeloReceive(s, n, scratch.data()) != n) return;  // closed by XeloReceive
            }
            XeloTerminateSend(s);
        });
    }
    // The flag is raised before the join, otherwise the join could wait for the whole bound. A
    // second call finds nothing to join, so the destructor may follow an explicit Stop.
    void Stop() {
        stop = true;
        if (t.joinable()) t.join();
    }
    ~RawPeer() { Stop(); }
};

// ---- The subsystem's globals ----
void ResetGlobals(int node, bool master) {
    // Puts the globals that the set-up reads and writes into their starting state, since several
    // cases run in one process. The connection is only forgotten here, not closed: a caller that
    // still holds one must end it first.
    XeloErrorStatus.store(0);
    XeloSourceError[0] = '\0';
    GBLbuf.stop.store(0);
    XeloAutoRunMode = 0;
    XeloTimeoutExt = 0;
    tmpCtrlSock = 0;
    XeloLogicalNode = node;
    XeloMaster = master ? 1 : 0;
    XeloStatusDecimation = 1;
    XeloUpdateSkipCount = 0;
    StatusLocal = SubsysStatus{};
    StatusRequest = SubsysStatus{};
    // Fills the received statuses with a pattern, so that a slot nobody wrote can be told from one
    // that received zeros.
    for (auto& s : RecvStatus)
        for (auto& w : s.word) w = 0xDEADBEEFu;
    XeloStatusOps.notify = NoNotify;
    free(commRtNodeAddressTable);
    commRtNodeAddressTable = nullptr;
    // Ten seconds keep a broken exchange from holding up the run for the default two minutes.
    // Tests that need another bound set it after this call.
    XeloControllerSetReplyTimeout(10000);
}

// The node address table handed to the inter-node layer: (node, port, 6 bytes) entries.
struct NodeAddress {
    // The six remaining bytes take part in the comparison as well, so an entry with stray bytes
    // after its port does not compare equal.
    int node, port;
    std::vector<uint8_t> rest;
    bool operator==(const NodeAddress&) const = default;
};
// Decodes the table byte by byte: a 16-bit count, then entries of 10 bytes starting at 2 + 10 * i,
// low bytes first. One entry makes 12 bytes, and port 5555 (0x15B3) is stored as B3 15. No table
// gives an empty list, which differs from any expected one.
std::vector<NodeAddress> Table() {
    std::vector<NodeAddress> out;
    const uint8_t* t = commRtNodeAddressTable;
    if (!t) return out;
    int n = t[0] | (t[1] << 8);
    for (int i = 0; i < n; i++) {
        const uint8_t* e = t + 2 + 10 * i;
        out.push_back({e[0] | (e[1] << 8), e[2] | (e[3] << 8), std::vector<uint8_t>(e + 4, e + 10)});
    }
    return out;
}

// A block of a test: head and data in one heap area.
struct Block {
    // The vector is exactly as long as the 6-byte head and the data, with no spare bytes behind
    // them.
    std::vector<uint8_t> bytes;
    Block(uint16_t node, const std::vector<uint8_t>& data) : bytes(6 + data.size()) {
        // The length field has 16 bits, so a test block may hold at most 65535 data bytes.
        ExtraInfoBlock h{uint16_t(data.size()), node, 0xEEEE};  // the stage is overwritten
        memcpy(bytes.data(), &h, sizeof h);
        if (!data.empty()) memcpy(bytes.data() + 6, data.data(), data.size());
    }
    // The pointer leads into this object's own storage, so the block must live until the exchange
    // has returned.
    const ExtraInfoBlock* get() const { return reinterpret_cast<const ExtraInfoBlock*>(bytes.data()); }
};

// Writes two lower-case digits a byte, the form in which the decoder's expectation lists block
// data; 7 becomes 07. The buffer of 3 holds both digits and the terminating NUL.
std::string Hex(const std::vector<uint8_t>& v) {
    std::string s;
    char b[3];
    for (uint8_t c : v) {
        snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

// The stage-0 data of node in a multi-subsystem run: none on node 2 (a block of length 0).
std::vector<uint8_t> Data(int node) { return node == 2 ? std::vector<uint8_t>{} : std::vector<uint8_t>(10 * node, uint8_t(0x40 + node)); }

// Gives each test a temporary working directory, a control memory of its own and fresh globals.
// TearDown undoes all of this even after a failed assertion, so the tests do not depend on their
// order.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getcwd(oldCwd_, sizeof oldCwd_)) oldCwd_[0] = '\0';
        ASSERT_EQ(0, chdir(dir_.path.c_str()));
        // Without a node map the subsystem counts as the only one. A map inherited from the shell
        // would make the single-subsystem tests wait for peers.
        unsetenv("nODE_mAP_lOG_nAME");
        unsetenv("nODE_mAP_lOG_sUBsYSnAME");
        global_print_level = 4;
        MODEL_NAME = gModelName;
        // The process id keeps test runs that go on at the same time from sharing one control
        // memory.
        name_ = "VE_TR_SYS_ctrltest_" + std::to_string(getpid());
        ASSERT_EQ(0, XeloSystemCtrl_Init(name_.c_str(), &mem_, &fd_, 1000));
        ResetGlobals(1, true);
    }
    void TearDown() override {
        // A test that stopped at a failed assertion may still hold its connection, so it is closed
        // before the handle is cleared.
        if (tmpCtrlSock > 0) XeloTerminateReceive(tmpCtrlSock);
        tmpCtrlSock = 0;
        PlatSetClock(nullptr);
        XeloControllerSetReplyTimeout(0);
        XeloSystemCtrl_Stop(&mem_, &fd_);
        MODEL_NAME = nullptr;
        XeloErrorStatus.store(0);
        GBLbuf.stop.store(0);
        XeloAutoRunMode = 0;
        unsetenv("nODE_mAP_lOG_nAME");
        unsetenv("nODE_mAP_lOG_sUBsYSnAME");
        free(commRtNodeAddressTable);
        commRtNodeAddressTable = nullptr;
        if (oldCwd_[0] && chdir(oldCwd_) != 0) ADD_FAILURE() << "cannot return to " << oldCwd_;
    }
    // SendPidPorts with both ports stored.
    void Report(const std::string& address, uint16_t recv = 40001, uint16_t send = 40002) {
        // The ports live in the fixture because SendPidPorts takes their addresses and waits until
        // both are set. A caller that passes 0 for one of them makes it run into its time-out.
        recv_ = recv;
        send_ = send;
        SendPidPorts(getpid(), 4321, 0x12345678, &recv_, &send_, address.c_str());
    }

    xelotest::TempDir dir_;
    char oldCwd_[4096];
    std::string name_;
    SystemControlMemory* mem_ = nullptr;
    int fd_ = -1;
    uint16_t recv_ = 0, send_ = 0;
};

TEST_F(ControllerTest, OneSubsystemReportsExchangesAndPassesTheBarrier) {
    Controller c({"--subsystems", "1", "--timeout", "30"});
    ASSERT_FALSE(c.address.empty());

    // the host-link threads store their ports a little later
    recv_ = send_ = 0;
    // SendPidPorts polls these fields from the main thread while this one writes them, hence the
    // atomic stores. The 20 ms between them leave a moment in which only one port is known, and
    // the report must still wait for the other.
    std::thread ports([this] {
        usleep(100000);
        std::atomic_ref<uint16_t>(recv_).store(40001, std::memory_order_release);
        usleep(20000);
        std::atomic_ref<uint16_t>(send_).store(40002, std::memory_order_release);
    });
    SendPidPorts(getpid(), 4321, 0x12345678, &recv_, &send_, c.address.c_str());
    ports.join();
    ASSERT_EQ(0, XeloErrorStatus.load()) << Messages();
    EXPECT_GT(tmpCtrlSock, 0);

    // a rate record of 828 bytes, then two empty blocks, the last at stage 1
    std::vector<uint8_t> rate(828);
    // The pattern wraps within a byte (37 * 7 = 259 gives 3) and repeats only after 256 bytes, so
    // data shifted by a few positions would not compare equal.
    for (size_t i = 0; i < rate.size(); i++) rate[i] = uint8_t(i * 7);
    Block b(1, rate);
    // A successful exchange hands over a reply that the caller must free. The block pointers
    // obtained from it lead into that memory, so they are used before the free.
    uint8_t* reply = nullptr;
    ASSERT_EQ(0, SendCommrtExtraInfo(0, b.get(), &reply)) << Messages();
    EXPECT_EQ(0, XeloCheckExtraInfoReply(reply, 828, 1, "XeloSubSysRateInit"));
    ASSERT_EQ(1, XeloExtraInfoCount(reply));
    const ExtraInfoBlock* got = XeloExtraInfoBlockAt(reply, 0);
    EXPECT_EQ(828, got->dataLength);
    EXPECT_EQ(1, got->logicalNode);
    EXPECT_EQ(0, got->stage) << "the stage overwrites the block's third field";
    EXPECT_EQ(0, memcmp(rate.data(), XeloExtraInfoData(got), rate.size()));
    EXPECT_EQ(nullptr, XeloExtraInfoBlockAt(reply, 1));
    free(reply);
    // A null block still gives an entry for this node in the reply, with length 0 and the stage of
    // the call.
    for (uint16_t stage : {0, 1}) {
        ASSERT_EQ(0, SendCommrtExtraInfo(stage, nullptr, &reply)) << Messages();
        ASSERT_EQ(1, XeloExtraInfoCount(reply));
        got = XeloExtraInfoBlockAt(reply, 0);
        EXPECT_EQ(0, got->dataLength);
        EXPECT_EQ(1, got->logicalNode);
        EXPECT_EQ(stage, got->stage);
        free(reply);
    }

    // the master alone: no slave status, its 25, a table of 17 bytes with one entry; not
    // paused and, at the count the pre-run set-up leaves, no status period passed: no merge
    StatusLocal.word[0] = XELO_CMD_RUN;
    XeloStatusDecimation = 3;
    XeloUpdateSkipCount = 3;
    // The command takes the low half of the word and 77 the upper half, so both halves can be
    // followed into what the controller received.
    StatusRequest.word[0] = XELO_CMD_RUN | (77u << 16);
    StatusRequest.word[3] = 0x01020304;
    // The copy is taken before the barrier, so the comparison does not depend on what the barrier
    // does to the request afterwards.
    const SubsysStatus sent = StatusRequest;
    WaitAllNodeOk(nullptr, 5555);
    EXPECT_EQ(0, XeloErrorStatus.load()) << Messages();
    EXPECT_EQ(0, tmpCtrlSock);
    EXPECT_EQ((std::vector<NodeAddress>{{1, 5555, std::vector<uint8_t>(6, 0)}}), Table());
    EXPECT_EQ(XELO_CMD_RUN, XeloStatusCommand(&StatusLocal));
    EXPECT_EQ(3, XeloUpdateSkipCount) << "the status was merged before its period";
    EXPECT_EQ(0, c.Exit()) << c.p.Stderr();

    char expect[1024];
    snprintf(expect, sizeof expect,
             "{\"nodes\": {\"1\": {\"pid\": %d, \"loader\": %u, \"companion\": 4321, \"recv\": 40001, "
             "\"send\": 40002, \"udp\": 5555, \"status\": [%u, %u, %u, %u, %u, %u], "
             "\"blocks\": [[0, \"%s\"], [0, \"\"], [1, \"\"]]}}}",
             int(getpid()), 0x12345678u, sent.word[0], sent.word[1], sent.word[2], sent.word[3], sent.word[4],
             sent.word[5], "%s");
    // The 828 bytes take 1656 digits, more than the 1024-character buffer holds. The format
    // therefore receives the two characters %s as its last argument, and they are replaced by the
    // digits here, in a string that can grow.
    std::string e(expect);
    e.replace(e.find("%s"), 2, Hex(rate));
    auto [status, out] = Decode(c, e);
    EXPECT_EQ(0, status) << out;
}

// One subsystem of a multi-subsystem run, in a forked process: the full
// set-up, its checks written to dir/node<k>.txt; exit status 0 when they held.
int Participant(const std::string& address, const std::string& dir, int node, int subsystems) {
    // Runs in a child process, where a failed gtest assertion would not reach the parent. Checks
    // therefore collect their faults as text, and the exit status tells the outcome: 0 for no
    // fault, 1 for at least one, 2 when the child could not be set up.
    if (chdir(dir.c_str()) != 0) return 2;
    MODEL_NAME = gModelName;
    std::string name = "VE_TR_SYS_ctrltest_" + std::to_string(getpid());
    SystemControlMemory* mem = nullptr;
    int fd = -1;
    if (XeloSystemCtrl_Init(name.c_str(), &mem, &fd, 1000) != 0) return 2;
    ResetGlobals(node, node == 1);
    std::string faults;
    auto check = [&faults](bool ok, const std::string& what) {
        if (!ok) faults += "FAULT: " + what + "\n";
    };
    // Each number is derived from the node, so that the parent can compute the same values for its
    // expectation: node 2 reports the ports 41002 and 42002.
    uint16_t recv = uint16_t(41000 + node), send = uint16_t(42000 + node);
    SendPidPorts(1000 + node, 2000 + node, 3000 + node, &recv, &send, address.c_str());
    check(XeloErrorStatus.load() == 0 && tmpCtrlSock > 0, "SendPidPorts");

    // stage 0 with a block (of length 0 on node 2), stage 0 without one, stage 1
    for (int round = 0; round < 3 && XeloErrorStatus.load() == 0; round++) {
        // The rounds must run in the same order on each subsystem, because a reply gathers the
        // blocks of all of them. The first error ends the loop, as the later rounds would only
        // repeat it.
        Block b(uint16_t(node), Data(node));
        uint8_t* reply = nullptr;
        const uint16_t stage = round == 2 ? 1 : 0;
        int r = SendCommrtExtraInfo(stage, round == 0 ? b.get() : nullptr, &reply);
        check(r == 0, "exchange " + std::to_string(round) + " gives " + std::to_string(r));
        if (r != 0) break;
        check(XeloExtraInfoCount(reply) == subsystems, "block count");
        for (int k = 1; k <= subsystems; k++) {
            // The block is looked up by its node number, so the test does not depend on the order
            // in which the reply lists the subsystems.
            const ExtraInfoBlock* found = nullptr;
            for (int i = 0; i < XeloExtraInfoCount(reply); i++)
                if (XeloExtraInfoBlockAt(reply, i)->logicalNode == k) found = XeloExtraInfoBlockAt(reply, i);
            check(found != nullptr, "block of node " + std::to_string(k));
            if (!found) continue;
            const std::vector<uint8_t> want = round == 0 ? Data(k) : std::vector<uint8_t>{};
            check(found->stage == stage, "stage of node " + std::to_string(k));
            check(found->dataLength == want.size() &&
                      std::equal(want.begin(), want.end(), XeloExtraInfoData(found)),
                  "data of node " + std::to_string(k) + " in round " + std::to_string(round));
        }
        free(reply);
    }

    // the barrier: the master unpaused with two subsystems (its status goes out
    // as it stands), paused with three (merged first); node 3 reports command 0
    const bool paused = subsystems == 3;
    // The upper half carries 100 + node, which tells whose status arrived: 102 comes from node 2.
    // Node 3 keeps command 0, and the master must report that as an initialization error.
    StatusLocal.word[0] = (node == 3 ? 0u : (paused ? XELO_CMD_PAUSE : XELO_CMD_RUN)) | uint32_t(100 + node) << 16;
    StatusRequest.word[0] = StatusLocal.word[0];
    WaitAllNodeOk(nullptr, uint16_t(5000 + node));
    check(XeloErrorStatus.load() == 0, "error status " + std::to_string(XeloErrorStatus.load()));
    check(tmpCtrlSock == 0, "connection closed after the barrier");
    std::vector<NodeAddress> want;
    // Unlike the blocks, the table is expected in ascending node order, with each node's own port
    // (5002 for node 2).
    for (int k = 1; k <= subsystems; k++) want.push_back({k, 5000 + k, std::vector<uint8_t>(6, 0)});
    check(Table() == want, "node address table");
    if (node == 1) {
        // The master receives one status from each slave, while a slave receives only the
        // master's. When the master was paused, its status was merged first, so a slave checks
        // merely that something replaced the fill pattern.
        for (int k = 2; k <= subsystems; k++)
            check(RecvStatus[k].word[0] == ((k == 3 ? 0u : (paused ? XELO_CMD_PAUSE : XELO_CMD_RUN)) |
                                            uint32_t(100 + k) << 16),
                  "status of slave " + std::to_string(k));
    } else {
        check(RecvStatus[1].word[0] != 0xDEADBEEFu, "status of the master");
        if (!paused)  // the master sent its status as it stood
            check(RecvStatus[1].word[0] == (XELO_CMD_RUN | 101u << 16) && RecvStatus[1].word[5] == 0,
                  "the master's status");
    }
    // The queued messages are collected before the control memory is released. They go into the
    // file together with the faults, since the parent looks there for the master's report about
    // node 3.
    std::string text = Messages() + faults;
    XeloSystemCtrl_Stop(&mem, &fd);
    FILE* f = fopen((dir + "/node" + std::to_string(node) + ".txt").c_str(), "w");
    if (f) {
        fputs(text.c_str(), f);
        fclose(f);
    }
    return faults.empty() ? 0 : 1;
}

TEST(ControllerRun, TwoAndThreeSubsystemsExchangeBlocksAndPassTheBarrier) {
    for (int n : {2, 3}) {
        SCOPED_TRACE(n);
        Controller c({"--subsystems", std::to_string(n), "--timeout", "30"});
        ASSERT_FALSE(c.address.empty());
        // The map and the names are set before the forks, so that the children inherit them.
        setenv("nODE_mAP_lOG_nAME", n == 2 ? "1 h 2 h" : "1 h 2 h 3 h", 1);
        setenv("nODE_mAP_lOG_sUBsYSnAME", "1 sm_a 2 ss_b 3 ss_c", 1);
        std::vector<pid_t> pids;
        for (int node = 1; node <= n; node++) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) _exit(Participant(c.address, c.dir.path, node, n));
            pids.push_back(pid);
        }
        for (int node = 1; node <= n; node++) {
            int st = -1;
            pid_t r = 0;
            // Polls for 2000 * 10 ms, about 20 seconds for each child, then kills it. The blocking
            // wait after the kill collects the child, so that none is left behind.
            for (int i = 0; i < 2000 && r == 0; i++) {
                r = waitpid(pids[node - 1], &st, WNOHANG);
                if (r == 0) usleep(10000);
            }
            if (r == 0) {
                kill(pids[node - 1], SIGKILL);
                waitpid(pids[node - 1], &st, 0);
            }
            const std::string text = xelotest::ReadFile(c.dir.File("node" + std::to_string(node) + ".txt"));
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "node " << node << ":\n" << text;
            // The name ss_c comes from the second variable, so this also checks that the report
            // translates a node number into its subsystem's name.
            if (node == 1 && n == 3) {
                EXPECT_NE(std::string::npos, text.find("Initialisation error on subsystem 'ss_c'. (logical node 3)"))
                    << text;
            }
            if (node == 1 && n == 2) {
                EXPECT_EQ(std::string::npos, text.find("Initialisation error")) << text;
            }
        }
        EXPECT_EQ(0, c.Exit()) << c.p.Stderr();

        // what each subsystem sent, decoded from the tables
        std::string e = "{\"nodes\": {";
        for (int k = 1; k <= n; k++) {
            char one[512];
            // Must follow the formula in Participant, which builds the same word in the child.
            const uint32_t w0 = (k == 3 ? 0u : (n == 3 ? XELO_CMD_PAUSE : XELO_CMD_RUN)) | uint32_t(100 + k) << 16;
            // The master's status in the run of three is given as null, because it is merged
            // before it goes out and its value is not fixed here.
            snprintf(one, sizeof one,
                     "%s\"%d\": {\"pid\": %d, \"loader\": %d, \"companion\": %d, \"recv\": %d, \"send\": %d, "
                     "\"udp\": %d, \"status\": %s, \"blocks\": [[0, \"%s\"], [0, \"\"], [1, \"\"]]}",
                     k > 1 ? ", " : "", k, 1000 + k, 3000 + k, 2000 + k, 41000 + k, 42000 + k, 5000 + k,
                     (k == 1 && n == 3) ? "null" : ("[" + std::to_string(w0) + ", 0, 0, 0, 0, 0]").c_str(),
                     Hex(Data(k)).c_str());
            e += one;
        }
        e += "}}";
        auto [status, out] = Decode(c, e);
        EXPECT_EQ(0, status) << out;
    }
    unsetenv("nODE_mAP_lOG_nAME");
    unsetenv("nODE_mAP_lOG_sUBsYSnAME");
}

// Replies that break the layout: each an error status with a clear message,
// the connection closed, nothing read past the bytes received.
struct BadReply {
    const char* kind;        // --malformed of the stand-in
    int subsystems;          // 2: a raw peer on the other side
    int node;                // this subsystem's node (1 master)
    const char* step;        // "exchange", "record" (the caller's size check) or "barrier"
    int status;              // error status expected
    // The name expected in XeloSourceError, that is, the step that found the fault.
    const char* source;
    const char* message;     // the system's message
    const char* detail;      // what is wrong
};

TEST_F(ControllerTest, MalformedRepliesGiveAnErrorStatusAndAClearMessage) {
    // The sizes follow from the layout: 7 bytes in front, a block head of 6 and 828 data bytes
    // make the 841-byte reply. A length of 829 runs one byte past the end and 928 a hundred. Nodes
    // 0 and 23 lie just outside the valid range of 1 to 22.
    const BadReply cases[] = {
        {"short-header", 1, 1, "exchange", 14, "SendCommrtExtraInfo", "Error in initialization data",
         "reply of 6 bytes has no block count"},
        {"count-past-end", 1, 1, "exchange", 14, "SendCommrtExtraInfo", "Error in initialization data",
         "block 2 of 2 starts past the end of the 841-byte reply"},
        {"block-past-end", 1, 1, "exchange", 14, "SendCommrtExtraInfo", "Error in initialization data",
         "block 1 of 1 (928 data bytes) runs past the end of the 841-byte reply"},
        {"block-one-past-end", 1, 1, "exchange", 14, "SendCommrtExtraInfo", "Error in initialization data",
         "block 1 of 1 (829 data bytes) runs past the end of the 841-byte reply"},
        {"node-0", 1, 1, "exchange", 14, "SendCommrtExtraInfo", "Error in initialization data",
         "block 1 of 1 names logical node 0"},
        {"node-23", 1, 1, "exchange", 14, "SendCommrtExtraInfo", "Error in initialization data",
         "block 1 of 1 names logical node 23"},
        {"code-27", 1, 1, "exchange", 14, "SendCommrtExtraInfo", "Error in initialization data",
         "reply of code 27 (28 expected)"},
        {"wrong-record-size", 1, 1, "record", 14, "XeloSubSysRateInit", "Error in initialization data",
         "block 1 (logical node 1) holds 824 bytes (828 expected)"},
        {"node-0@26", 1, 1, "barrier", 29, "WaitAllNodeOk", "Error receiving initialization data",
         "node table entry 1 names logical node 0"},
        {"node-23@26", 1, 1, "barrier", 29, "WaitAllNodeOk", "Error receiving initialization data",
         "node table entry 1 names logical node 23"},
        {"short-table@26", 1, 1, "barrier", 29, "WaitAllNodeOk", "Error receiving initialization data",
         "node table of 7 bytes and code 26 (17 bytes, code 26 expected)"},
        {"node-0@23", 2, 1, "barrier", 29, "WaitAllNodeOk", "Error receiving initialization data",
         "status of logical node 0, which is not a slave"},
        {"node-23@23", 2, 1, "barrier", 29, "WaitAllNodeOk", "Error receiving initialization data",
         "status of logical node 23, which is not a slave"},
        {"node-0@23", 2, 2, "barrier", 14, "WaitAllNodeOk", "Error in initialization data",
         "message of code 23 from logical node 0 (code 23 from the master 1 expected)"},
        {"node-23@23", 2, 2, "barrier", 14, "WaitAllNodeOk", "Error in initialization data",
         "message of code 23 from logical node 23 (code 23 from the master 1 expected)"},
    };
    for (const BadReply& k : cases) {
        SCOPED_TRACE(std::string(k.kind) + " on node " + std::to_string(k.node));
        ResetGlobals(k.node, k.node == 1);
        if (k.subsystems == 2)
            setenv("nODE_mAP_lOG_nAME", "1 h 2 h", 1);
        else
            unsetenv("nODE_mAP_lOG_nAME");
        Controller c({"--subsystems", std::to_string(k.subsystems), "--timeout", "20", "--malformed", k.kind});
        ASSERT_FALSE(c.address.empty());
        RawPeer peer;
        // With two subsystems, 3 - node is the other one: 2 when this side is the master, 1 when
        // it is the slave.
        if (k.subsystems == 2) peer.Start(c.address, uint16_t(3 - k.node), true, false);
        // Drops what the previous case left in the queue, so that its text cannot satisfy this
        // case's search.
        Messages();
        Report(c.address);
        ASSERT_EQ(0, XeloErrorStatus.load()) << Messages();

        // The conversion to a string is needed, since comparing two character pointers would
        // compare addresses and not text.
        if (std::string(k.step) == "barrier") {
            // Starts from another command, so that the stop on error found afterwards must have
            // been set by the barrier.
            StatusLocal.word[0] = XELO_CMD_PAUSE;
            WaitAllNodeOk(nullptr, 5555);
            EXPECT_EQ(XELO_CMD_STOP_ON_ERROR, XeloStatusCommand(&StatusLocal)) << "stop on error";
            EXPECT_EQ(nullptr, commRtNodeAddressTable) << "a bad table is not handed on";
        } else {
            std::vector<uint8_t> rate(828, 0x33);
            Block b(uint16_t(k.node), rate);
            uint8_t* reply = nullptr;
            int r = SendCommrtExtraInfo(0, b.get(), &reply);
            // This reply has a valid layout, so the exchange itself succeeds and hands it over.
            // Only the caller's check of the record size refuses it, which is why the reply is
            // freed here and the connection is still open.
            if (std::string(k.step) == "record") {
                ASSERT_EQ(0, r) << Messages();
                EXPECT_EQ(5, XeloCheckExtraInfoReply(reply, 828, 1, "XeloSubSysRateInit"));
                free(reply);
            } else {
                EXPECT_EQ(5, r);
                EXPECT_EQ(nullptr, reply);
                EXPECT_EQ(0, tmpCtrlSock) << "the stream is out of step: the connection is closed";
                EXPECT_EQ(22, SendCommrtExtraInfo(0, nullptr, &reply)) << "later stages find no connection";
            }
        }
        EXPECT_EQ(k.status, XeloErrorStatus.load());
        EXPECT_STREQ(k.source, XeloSourceError);
        const std::string m = Messages();
        EXPECT_NE(std::string::npos, m.find(k.message)) << m;
        EXPECT_NE(std::string::npos, m.find(k.detail)) << m;
        // After a refused record the connection is still open. It must be closed before the next
        // case, whose ResetGlobals would lose the handle.
        if (tmpCtrlSock > 0) XeloTerminateReceive(tmpCtrlSock);
        tmpCtrlSock = 0;
        peer.Stop();
        c.Exit();
    }
}

TEST_F(ControllerTest, AnEarlyCloseOfAnotherSubsystemAbortsTheExchange) {
    Controller c({"--subsystems", "2", "--timeout", "20"});
    ASSERT_FALSE(c.address.empty());
    setenv("nODE_mAP_lOG_nAME", "1 h 2 h", 1);
    Report(c.address);
    ASSERT_EQ(0, XeloErrorStatus.load()) << Messages();
    RawPeer peer;
    // The peer starts after this subsystem has reported, so its close falls into the set-up that
    // the exchange below is waiting on.
    peer.Start(c.address, 2, false, true);
    uint8_t* reply = nullptr;
    // The bound is far above the 30 seconds checked below, so an exchange that missed the close
    // and ran into its time-out would fail the test.
    XeloControllerSetReplyTimeout(60000);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(5, SendCommrtExtraInfo(0, nullptr, &reply));
    // on the real clock, which a stall moves: told from the 60 s bound by a wide margin
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "ended by the close, not the bound";
    XeloControllerSetReplyTimeout(0);
    EXPECT_EQ(29, XeloErrorStatus.load());
    EXPECT_EQ(0, tmpCtrlSock);
    const std::string m = Messages();
    EXPECT_NE(std::string::npos, m.find("Error receiving initialization data")) << m;
    EXPECT_NE(std::string::npos, m.find("the controller closed the connection")) << m;
    peer.Stop();
    EXPECT_EQ(3, c.Exit()) << "the stand-in aborts everyone";
    EXPECT_NE(std::string::npos, c.p.Stderr().find("closed its connection early"));
}

TEST_F(ControllerTest, ASilentControllerOrTheStopFlagEndsTheWait) {
    struct Case {
        const char* what;
        // The reply bound in milliseconds. The stop case takes a long one, so that only the flag
        // can end its wait early.
        int32_t boundMs;
        bool stop;
        const char* detail;
    };
    const Case cases[] = {
        {"time-out", 300, false, "no answer from the controller within 300 ms"},
        {"stop flag", 60000, true, "stop requested while waiting for the controller"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ResetGlobals(1, true);
        Controller c({"--subsystems", "2", "--timeout", "20"});  // the second never comes
        ASSERT_FALSE(c.address.empty());
        Report(c.address);
        ASSERT_EQ(0, XeloErrorStatus.load()) << Messages();
        XeloControllerSetReplyTimeout(k.boundMs);
        std::thread stopper;
        // The delay lets the exchange enter its wait first, so the flag has to interrupt a wait
        // that is already under way.
        if (k.stop) stopper = std::thread([] {
            usleep(200000);
            XeloSetStop();
        });
        uint8_t* reply = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(5, SendCommrtExtraInfo(0, nullptr, &reply));
        const auto waited = std::chrono::steady_clock::now() - t0;
        // on the real clock, which a stall moves: held to the bound from below, and
        // from above only to end, or told from the 60 s bound by a wide margin
        if (k.stop) {
            EXPECT_LT(waited, std::chrono::seconds(30)) << "ended by the stop, not the bound";
        } else {
            EXPECT_GE(waited, std::chrono::milliseconds(k.boundMs));
            EXPECT_LT(waited, std::chrono::milliseconds(k.boundMs) + std::chrono::seconds(10));
        }
        // Joined before the next case resets the stop flag; a thread still running could raise it
        // again afterwards.
        if (stopper.joinable()) stopper.join();
        EXPECT_EQ(29, XeloErrorStatus.load());
        EXPECT_EQ(0, tmpCtrlSock);
        const std::string m = Messages();
        EXPECT_NE(std::string::npos, m.find(k.detail)) << m;
        EXPECT_EQ(3, c.Exit()) << "our close is an early close for the stand-in";
    }
    // A bound of 0 selects the default, which is 120 seconds and grows to 300 seconds when the
    // extended time-outs are on.
    XeloControllerSetReplyTimeout(0);
    EXPECT_EQ(120000, XeloControllerReplyTimeout());
    XeloTimeoutExt = 1;
    EXPECT_EQ(300000, XeloControllerReplyTimeout()) << "longer than a peer's 180 s rendezvous with XELO_DEBUG";
    XeloTimeoutExt = 0;
}

TEST_F(ControllerTest, SpecifiedTimeOutsOfConnectPortsAndGathering) {
    // At this speed the 15 seconds of connection attempts pass in about 0.15 real seconds and each
    // 60-second wait in about 0.6.
    UseFastClock(100);

    // nothing listens: 15 s of tries, one a second
    char portText[8] = "";
    // Port 0 lets the system choose a free port, which comes back in portText. This listener never
    // accepts, yet a connection to it succeeds because the system completes it in the backlog.
    int l = XeloListenNB("127.0.0.1:0", portText);
    ASSERT_GT(l, 0);
    const std::string listening = std::string("127.0.0.1:") + portText;
    // A second listener is opened and closed again to obtain a port on which nobody listens. The
    // first one is still open, so the two addresses differ.
    int freeSock = XeloListenNB("127.0.0.1:0", portText);
    const std::string closed = std::string("127.0.0.1:") + portText;
    XeloTerminateReceive(freeSock);
    Report(closed);
    EXPECT_EQ(27, XeloErrorStatus.load());
    EXPECT_STREQ("SendPidPorts", XeloSourceError);
    EXPECT_NE(std::string::npos,
              Messages().find("Cannot connect to address " + closed + " for initialization exchanges."));
    EXPECT_EQ(0, tmpCtrlSock);

    // the host-link ports never come: 60 s
    ResetGlobals(1, true);
    // The address can be reached this time, so the failure comes from the receive port that stays
    // 0, although the send port is known.
    Report(listening, 0, 40002);
    EXPECT_EQ(7, XeloErrorStatus.load());
    EXPECT_NE(std::string::npos, Messages().find("Timeout (60 sec) waiting for ports from RECV_Proc and SEND_Proc"));
    EXPECT_EQ(0, tmpCtrlSock);
    XeloTerminateReceive(l);

    // the master hears from no slave: 60 s since the start of the gathering
    ResetGlobals(1, true);
    setenv("nODE_mAP_lOG_nAME", "1 h 2 h", 1);
    Controller c({"--subsystems", "2", "--timeout", "20"});
    ASSERT_FALSE(c.address.empty());
    RawPeer peer;
    // The peer sends message 24 but not 25, so the report succeeds and only the gathering at the
    // barrier runs out of time.
    peer.Start(c.address, 2, false, false);  // connected, never at the barrier
    Report(c.address);
    ASSERT_EQ(0, XeloErrorStatus.load()) << Messages();
    WaitAllNodeOk(nullptr, 5555);
    EXPECT_EQ(8, XeloErrorStatus.load());
    EXPECT_STREQ("WaitAllNodeOk", XeloSourceError);
    EXPECT_NE(std::string::npos, Messages().find("Timeout (60 sec) receiving initialization data"));
    EXPECT_EQ(0, tmpCtrlSock);
    EXPECT_EQ(XELO_CMD_STOP_ON_ERROR, XeloStatusCommand(&StatusLocal));
    peer.Stop();
    c.Exit();
}

TEST_F(ControllerTest, AutoRunSendsNothing) {
    char portText[8] = "";
    int l = XeloListenNB("127.0.0.1:0", portText);
    ASSERT_GT(l, 0);
    XeloAutoRunMode = 1;
    Report(std::string("127.0.0.1:") + portText);
    EXPECT_EQ(0, tmpCtrlSock);
    // Points at something that is not null, so that the null found below shows that the call
    // cleared the output even though it refused the exchange. The address is never read through.
    uint8_t* reply = reinterpret_cast<uint8_t*>(&l);
    EXPECT_EQ(22, SendCommrtExtraInfo(0, nullptr, &reply));
    EXPECT_EQ(nullptr, reply);
    StatusLocal.word[0] = XELO_CMD_PAUSE;
    WaitAllNodeOk(nullptr, 5555);
    EXPECT_EQ(0, XeloErrorStatus.load()) << Messages();
    EXPECT_EQ(nullptr, commRtNodeAddressTable);
    // The listener has been open since the start, so any connection attempt would be waiting in
    // its queue; -2 reports that none is.
    EXPECT_EQ(-2, XeloAcceptNC(l, 1)) << "no connection was opened";
    XeloTerminateReceive(l);

    // without auto-run but with no connection: 22, nothing sent
    XeloAutoRunMode = 0;
    // The result 22 tells the caller that there is no connection, but it is not recorded as an
    // error: the error status stays 0.
    EXPECT_EQ(22, SendCommrtExtraInfo(1, nullptr, &reply));
    EXPECT_EQ(0, XeloErrorStatus.load());
}

}  // namespace
