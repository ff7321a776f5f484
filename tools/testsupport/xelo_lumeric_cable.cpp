// Pulls or puts back a simulated Lumeric cable from outside the programs that
// drive its boards: the end-to-end tests run it beside the rig's machines on
// the cable file the two boards share (outside every machine's /dev/shm).
// Usage: xelo_lumeric_cable CABLEFILE pull|plug
// Exit status 0, 1 when the file is no plugged cable, 2 for a bad command line
// (with the usage); --help prints the usage.
#include <cstdio>
#include <cstring>

#include "plat/lumeric_model.h"

static const char kUsage[] = "usage: xelo_lumeric_cable CABLEFILE pull|plug\n";

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 3 || argv[1][0] == '-' || (strcmp(argv[2], "pull") != 0 && strcmp(argv[2], "plug") != 0)) {
        fputs(kUsage, stderr);
        return 2;
    }
    if (PlatLumericCablePull(argv[1], strcmp(argv[2], "pull") == 0) != 0) {
        fprintf(stderr, "xelo_lumeric_cable: %s is no plugged Lumeric cable\n", argv[1]);
        return 1;
    }
    return 0;
}
