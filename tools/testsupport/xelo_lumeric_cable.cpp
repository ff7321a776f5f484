// Pulls or puts back a simulated Lumeric cable from outside the programs that
// drive its boards: the end-to-end tests run it beside the rig's machines on
// the cable file the two boards share (outside every machine's /dev/shm).
// Usage: xelo_lumeric_cable CABLEFILE pull|plug
// Exit status 0, 1 when the file is no plugged cable, 2 for a bad command line.
#include <cstdio>
#include <cstring>

#include "plat/lumeric_model.h"

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[2], "pull") != 0 && strcmp(argv[2], "plug") != 0)) {
        fprintf(stderr, "usage: xelo_lumeric_cable CABLEFILE pull|plug\n");
        return 2;
    }
    if (PlatLumericCablePull(argv[1], strcmp(argv[2], "pull") == 0) != 0) {
        fprintf(stderr, "xelo_lumeric_cable: %s is no plugged Lumeric cable\n", argv[1]);
        return 1;
    }
    return 0;
}
