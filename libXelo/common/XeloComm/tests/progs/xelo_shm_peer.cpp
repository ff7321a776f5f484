// Peer process of the shared-memory and semaphore tests. "create-exit NAME
// SIZE" creates the region, fills it with 0xAB and exits still holding it
// (a creator that died); "share NAME" opens the test's region, tries to
// create it anew (which must be refused) and posts the test's semaphore.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "XeloCommUtil.h"
#include "XeloSemaphores.h"
#include "xelo_shm_peer.h"

static int CreateAndExit(const char* name, size_t size) {
    int fd = -1;
    void* region = XeloShMemInit(name, size, &fd, 1);
    if (region == XELO_SHMEM_FAILED) return 2;
    memset(region, 0xAB, size);
    _exit(0);  // no unmap, no close, no unlink: the name is left stale
}

static int Share(const char* name) {
    int fd = -1;
    void* mapped = XeloShMemInit(name, sizeof(XeloPeerRegion), &fd, 0);
    if (mapped == XELO_SHMEM_FAILED) return 2;
    XeloPeerRegion* region = static_cast<XeloPeerRegion*>(mapped);

    int fd2 = -1;
    errno = 0;
    void* again = XeloShMemInit(name, sizeof(XeloPeerRegion), &fd2, 1);
    region->createErrno = errno;
    region->createRefused = again == XELO_SHMEM_FAILED ? 1 : 0;
    VeSemPost(&region->ready);

    if (XeloWait(&region->go, 10000) != 0) return 3;
    usleep(200000);
    __atomic_store_n(&region->postMonoNs, XeloPeerMonoNs(), __ATOMIC_RELEASE);
    VeSemPost(&region->wake);
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 4 && strcmp(argv[1], "create-exit") == 0) return CreateAndExit(argv[2], size_t(atol(argv[3])));
    if (argc >= 3 && strcmp(argv[1], "share") == 0) return Share(argv[2]);
    fprintf(stderr, "usage: xelo_shm_peer create-exit NAME SIZE | share NAME\n");
    return 1;
}
