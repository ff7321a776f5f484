// Pulls or puts back the cable of one simulated IEEE 1394 card from outside
// the programs that drive it: the end-to-end tests run it beside the rig's
// machines on the bus file they share (outside every machine's /dev/shm).
// Usage: xelo_ohci_cable BUSFILE GUID in|out   (GUID in hexadecimal)
// Exit status 0, 1 when the bus file cannot be had, 2 for a bad command line
// (with the usage); --help prints the usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/ohci_model.h"

static const char kUsage[] = "usage: xelo_ohci_cable BUSFILE GUID in|out   (GUID in hexadecimal)\n";

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 4 || argv[1][0] == '-' || (strcmp(argv[3], "in") != 0 && strcmp(argv[3], "out") != 0)) {
        fputs(kUsage, stderr);
        return 2;
    }
    char* end = nullptr;
    const unsigned long long guid = strtoull(argv[2], &end, 16);
    if (end == argv[2] || *end || guid == 0) {
        fprintf(stderr, "xelo_ohci_cable: %s is not a GUID in hexadecimal\n%s", argv[2], kUsage);
        return 2;
    }
    if (PlatOhciBusCable(argv[1], guid, strcmp(argv[3], "in") == 0) != 0) {
        fprintf(stderr, "xelo_ohci_cable: the bus file %s could not be had\n", argv[1]);
        return 1;
    }
    return 0;
}
