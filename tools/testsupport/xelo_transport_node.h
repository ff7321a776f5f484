// Test support: one subsystem of a two- or three-subsystem transport test or
// benchmark, started in a process of its own: the executive's state of a
// subsystem at 1 ms, the node map of machines alpha (10.0.0.1) and beta
// (10.0.0.2), joining the controller, and a machine of its own.
#pragma once
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "XeloController.h"
#include "XeloGlobals.h"

namespace xelotest {

// The state of logical node (the master when 1) of subsystems subsystems,
// nodeMap its nODE_mAP_lOG_nAME, then its pid and ports sent to the
// controller at controller. 0, or 3 when the controller did not take it.
inline int JoinAsTransportNode(int node, int subsystems, const char* nodeMap, const char* controller) {
    XeloLogicalNode = node;
    XeloMaster = node == 1;
    XeloInstanceId = 7;
    nbSubSys = subsystems;
    logNodeMax = 10;
    XeloAutoRunMode = 0;
    subSysSampleTime = 0.001;
    XeloStatusDecimation = 1;
    XeloControllerSetReplyTimeout(30000);
    setenv("nODE_mAP_lOG_nAME", nodeMap, 1);
    setenv("nODE_mAP_nAME_iPaDDR", "alpha 10.0.0.1 beta 10.0.0.2", 1);
    uint16_t recvPort = 41000, sendPort = 42000;
    SendPidPorts(getpid(), 0, 0, &recvPort, &sendPort, controller);
    return tmpCtrlSock <= 0 ? 3 : 0;
}

// A machine of its own from here: network and mount namespaces and a fresh
// /dev/shm of shmSize (such as "16m"); the controller's socket stays where it
// was made. 0, or -1 with errno set.
inline int EnterOwnMachine(const char* shmSize) {
    const std::string size = std::string("size=") + shmSize;
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", 0, size.c_str()) != 0)
        return -1;
    return 0;
}

}  // namespace xelotest
