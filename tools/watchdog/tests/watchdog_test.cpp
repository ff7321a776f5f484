// The watchdog stand-in on its own, over a real-time memory laid out here by
// its offsets: refused arguments, its pid, its start and heartbeat check, its
// end on SIGINT and with the program that started it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

#include "plat/sem.h"
#include "xelo_process.h"

namespace {

using namespace std::chrono_literals;

std::string Program() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = '\0';
    std::string p(buf);
    return p.substr(0, p.rfind('/')) + "/watchdog";
}

// A 7528-byte memory with the words the watchdog uses.
struct Memory {
    std::string name;
    uint8_t* base = nullptr;
    explicit Memory(const std::string& tag) : name("RT_watchdogtest_" + tag + "_" + std::to_string(getpid())) {
        int fd = shm_open(("/" + name).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(0, ftruncate(fd, 7528));
        base = static_cast<uint8_t*>(mmap(nullptr, 7528, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        close(fd);
        Word(3376).store(1);  // watchdog on
        VeSemInit(reinterpret_cast<VeSem*>(base + 3384), 1, 0);
    }
    ~Memory() {
        munmap(base, 7528);
        shm_unlink(("/" + name).c_str());
    }
    std::atomic_ref<uint32_t> Word(size_t offset) { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + offset)); }
    uint32_t WaitPid() {
        for (int i = 0; i < 2000 && Word(3380).load() == 0; i++) std::this_thread::sleep_for(10ms);
        return Word(3380).load();
    }
};

TEST(WatchdogProgram, RefusesBadArguments) {
    xelotest::TempDir dir;
    Memory m("args");
    const std::vector<std::vector<std::string>> cases = {
        {}, {m.name}, {m.name, "abc"}, {m.name, "0"}, {m.name, "-3"}, {m.name, "100ms"},
        {"a/b", "100"}, {"RT_watchdogtest_none", "100"}, {m.name, "100", "extra"},
    };
    for (const auto& args : cases) {
        xelotest::Process p;
        ASSERT_TRUE(p.Start(Program(), args, dir.path));
        ASSERT_TRUE(p.Wait(20000));
        EXPECT_EQ(2, p.ExitCode()) << (args.empty() ? "(none)" : args.back());
        EXPECT_FALSE(p.Stderr().empty());
    }
    EXPECT_EQ(0u, m.Word(3380).load()) << "no pid written by a refused start";
}

TEST(WatchdogProgram, WritesItsPidWaitsForTheStartAndEndsOnSigint) {
    xelotest::TempDir dir;
    Memory m("sigint");
    xelotest::Process p;
    ASSERT_TRUE(p.Start(Program(), {m.name, "500"}, dir.path));
    ASSERT_EQ(uint32_t(p.pid), m.WaitPid());
    std::this_thread::sleep_for(1200ms);  // more than two delays
    EXPECT_FALSE(p.Wait(0)) << "no heartbeat is checked before the start";
    // After the start the watchdog clears the heartbeat once per delay; the
    // test sets it again as soon as it finds it clear, so that only a stall
    // of this thread longer than a whole delay could let a check find none.
    m.Word(3372).store(1);
    VeSemPost(reinterpret_cast<VeSem*>(m.base + 3384));
    int checks = 0;
    for (int i = 0; i < 4000 && checks < 3; i++) {
        if (m.Word(3372).exchange(1) == 0) checks++;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(3, checks) << "the heartbeat was checked once per delay";
    EXPECT_FALSE(p.Wait(0)) << p.Stderr();
    EXPECT_EQ(0u, m.Word(3384).load()) << "the start token was taken";
    p.Signal(SIGINT);
    ASSERT_TRUE(p.Wait(20000));
    EXPECT_EQ(0, p.ExitCode());
}

TEST(WatchdogProgram, EndsWithTheProgramThatStartedIt) {
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));  // the orphan comes back to this test
    xelotest::TempDir dir;
    Memory m("parent");
    const std::string program = Program();
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        pid_t w = fork();
        if (w == 0) {
            execl(program.c_str(), program.c_str(), m.name.c_str(), "100", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 2000 && m.Word(3380).load() == 0; i++) usleep(10000);
        _exit(0);  // the starter ends, the watchdog stays behind
    }
    int status = 0;
    ASSERT_EQ(starter, waitpid(starter, &status, 0));
    const pid_t watchdog = pid_t(m.Word(3380).load());
    ASSERT_GT(watchdog, 0);
    int st = -1;
    for (int i = 0; i < 2000; i++) {
        if (waitpid(watchdog, &st, WNOHANG) == watchdog) break;
        st = -1;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(-1, st) << "the watchdog did not end with its parent";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
