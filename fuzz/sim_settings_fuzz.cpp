// Fuzz target: the platform's simulated-hardware settings, as a program's
// start reads them: XELO_SIM_OHCI ("busfile,guid[,guid...]": IEEE 1394
// cards on a bus file) and XELO_SIM_LUMERIC ("device,index,cable0[,...]"
// boards separated by ";": Lumeric boards on cable files or chains of
// modules). The first byte picks the setting (even: IEEE 1394, odd:
// Lumeric); the rest is its value. What a value installs is taken off again
// after it, and the files it made are removed. The files a value names stay
// in the target's private working directory: a value with a "/" is not run.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "plat/lumeric_model.h"
#include "plat/ohci_model.h"
#include "simstruc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_nomodel.h"

namespace {

using namespace xelofuzz;

// Removes every file the run left in the working directory.
void RemoveFiles() {
    DIR* d = opendir(".");
    if (!d) return;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlink(e->d_name);
    closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseSkipClock();
    EnterPrivateDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096 || memchr(data, '/', size)) return -1;
    const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);  // up to its first NUL
    if (data[0] % 2 == 0) {
        PlatOhciInstallFromEnv(value.c_str());
        PlatOhciRemoveInstalled();
    } else {
        PlatLumericInstallFromEnv(value.c_str());
        PlatLumericRemoveInstalled();
    }
    RemoveFiles();
    return 0;
}
