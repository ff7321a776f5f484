// Starts the controller stand-in (tools/controller_standin.py) for a test
// that runs subsystems' start-up in process or as children: it listens on a
// port of its own choosing, records every message of the exchange, and the
// test passes "127.0.0.1:<port>" as the sixth argument.
#pragma once
#include <unistd.h>

#include <string>
#include <vector>

#include "xelo_process.h"

namespace xelotest {

// The tools folder, beside this one: XELO_TOOLS_DIR when the build gives it
// (a program run from another directory: a compiler cache may make __FILE__
// relative to the build directory).
inline std::string ToolsDir() {
#ifdef XELO_TOOLS_DIR
    return XELO_TOOLS_DIR;
#else
    std::string s(__FILE__);
    return s.substr(0, s.rfind('/')) + "/..";
#endif
}

struct RecordingController {
    TempDir dir;
    Process p;
    std::string address, record;  // address empty when it did not start

    // options: the stand-in's own ("--subsystems", "2", "--malformed", ...).
    explicit RecordingController(const std::vector<std::string>& options) {
        record = dir.File("record.jsonl");
        std::vector<std::string> args = {"python3", ToolsDir() + "/controller_standin.py", "--port-file",
                                         dir.File("port"), "--record", record};
        args.insert(args.end(), options.begin(), options.end());
        if (!p.Start("/usr/bin/env", args, dir.path, {{"PYTHONDONTWRITEBYTECODE", "1"}})) return;
        for (int i = 0; i < 1000 && !FileExists(dir.File("port")); i++) {
            if (p.Wait(0)) break;
            usleep(10000);
        }
        std::string port = ReadFile(dir.File("port"));
        while (!port.empty() && port.back() == '\n') port.pop_back();
        if (!port.empty()) address = "127.0.0.1:" + port;
    }
    // The stand-in's exit status (-1 when it did not end within ms).
    int Exit(int ms = 10000) { return p.Wait(ms) ? p.ExitCode() : -1; }
};

}  // namespace xelotest
