// Starts the controller stand-in for a test that runs a target program's
// start-up in process or as a child: the stand-in listens on a port of its
// own choosing and the test passes "127.0.0.1:<port>" as the sixth argument.
#pragma once
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "xelo_process.h"

namespace xelotest {

struct ControllerStandIn {
    pid_t pid = -1;
    std::string address;  // "127.0.0.1:<port>", empty when it did not start
    std::string portFile;

    // tools: the folder of controller_standin.py.
    bool Start(const std::string& tools, int subsystems = 1, int timeoutSeconds = 120) {
        char tmpl[] = "/tmp/xelo-ctrl-port.XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) return false;
        close(fd);
        portFile = tmpl;
        unlink(portFile.c_str());
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            std::string script = tools + "/controller_standin.py";
            std::string subs = std::to_string(subsystems), tmo = std::to_string(timeoutSeconds);
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, 2);
            execlp("python3", "python3", script.c_str(), "--subsystems", subs.c_str(), "--listen", "127.0.0.1:0",
                   "--port-file", portFile.c_str(), "--timeout", tmo.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 1000; i++) {
            std::string port = ReadFile(portFile);
            while (!port.empty() && (port.back() == '\n' || port.back() == ' ')) port.pop_back();
            if (!port.empty()) {
                address = "127.0.0.1:" + port;
                return true;
            }
            struct timespec ts{0, 10 * 1000000L};
            nanosleep(&ts, nullptr);
        }
        return false;
    }

    ~ControllerStandIn() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!portFile.empty()) unlink(portFile.c_str());
    }
};

}  // namespace xelotest
