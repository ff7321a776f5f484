// Runs a program of the project as a child process for a test: its own
// working directory, its own environment, standard output and error
// captured to files, a bounded wait for its end.
#pragma once
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace xelotest {

// How often a thread of this process has blocked, while it sleeps ('S');
// -1 while it runs (or when it is gone).
inline long SleepingSwitches(pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/status", int(tid));
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char line[256];
    bool sleeping = false;
    long switches = -1;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "State:", 6) == 0) {  // "State:\tS (sleeping)": the letter after the tag
            char state = 0;
            sleeping = sscanf(line + 6, " %c", &state) == 1 && state == 'S';
        }
        if (strncmp(line, "voluntary_ctxt_switches:", 24) == 0) switches = strtol(line + 24, nullptr, 10);
    }
    fclose(f);
    return sleeping ? switches : -1;
}

// Whether a thread of this process is blocked in a futex wait on word (for
// a thread's interrupt wait, the word PlatThreadIntrWaitWord gives it), not
// on a lock or in any other sleep.
inline bool InFutexWait(pid_t tid, const void* word) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/syscall", int(tid));
    FILE* f = fopen(path, "r");
    if (!f) return false;
    long nr = -1;
    unsigned long addr = 0;
    const bool ok = fscanf(f, "%ld %lx", &nr, &addr) == 2;
    fclose(f);
    return ok && nr == SYS_futex && addr == reinterpret_cast<uintptr_t>(word);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A fresh directory under /tmp, removed with its files by the destructor.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/xelotest.XXXXXX";
        char* p = mkdtemp(tmpl);
        path = p ? p : "/tmp";
    }
    ~TempDir() {
        if (path.rfind("/tmp/xelotest.", 0) == 0) {
            std::string cmd = "rm -rf '" + path + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
};

struct Process {
    pid_t pid = -1;
    int status = 0;
    bool ended = false;
    std::string out, err;  // paths of the captured streams

    // Starts program with args in dir; env entries are added to (or, with an
    // empty value and unset=true, removed from) the test's own environment.
    bool Start(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
               const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& unset = {}) {
        out = dir + "/stdout.txt";
        err = dir + "/stderr.txt";
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(127);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0) _exit(127);
            dup2(o, 1);
            dup2(e, 2);
            for (const auto& u : unset) unsetenv(u.c_str());
            for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        return true;
    }

    // Waits up to ms for the end. True when it ended (status in status).
    bool Wait(int ms) {
        if (ended) return true;
        for (int waited = 0; waited <= ms; waited += 10) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                ended = true;
                return true;
            }
            struct timespec ts{0, 10 * 1000000L};
            nanosleep(&ts, nullptr);
        }
        return false;
    }

    void Signal(int sig) {
        if (pid > 0 && !ended) kill(pid, sig);
    }

    int ExitCode() const { return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

    std::string Stdout() const { return ReadFile(out); }
    std::string Stderr() const { return ReadFile(err); }

    ~Process() {
        if (pid > 0 && !ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
};

// Names of /dev/shm entries that contain text.
inline std::vector<std::string> ShmEntriesWith(const std::string& text) {
    std::vector<std::string> names;
    FILE* p = popen("ls /dev/shm", "r");
    if (!p) return names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (s.find(text) != std::string::npos) names.push_back(s);
    }
    pclose(p);
    return names;
}

}  // namespace xelotest
