// The reservation of storage for shared memories and mapped files (plat/shm.h).
// Stands in for what the real kernel's shared memory gives at its sizing: pages
// that exist. On Linux, fallocate(2) allocates them (tmpfs, the file system of
// /dev/shm, and the disk file systems support it) and sets the size only once
// all of them are had. Where the file system cannot reserve, the part past the
// object's end is written with zeros, which allocates it or fails with the
// write's error; glibc's posix_fallocate would instead also write a byte into
// every block already inside the object, under the feet of a process that
// has it mapped, so it is not used.
// Hazards: not for a handler; an object already mapped by others may be
// reserved (the existing bytes are not written), but never shrunk here.
#include "plat/shm.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes zeros over [from, to) of fd. 0 or the error number.
int WriteZeros(int fd, off_t from, off_t to) {
    static const char kZeros[4096] = {};
    while (from < to) {
        const size_t n = size_t(to - from) < sizeof kZeros ? size_t(to - from) : sizeof kZeros;
        const ssize_t w = pwrite(fd, kZeros, n, from);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        if (w == 0) return ENOSPC;
        from += w;
    }
    return 0;
}

}  // namespace

int PlatShmReserve(int fd, size_t size) {
    if (fd < 0) return EBADF;
    if (size > size_t(INT64_MAX)) return EFBIG;
    if (size == 0) return 0;
    int e = 0;
    for (;;) {
        if (fallocate(fd, 0, 0, off_t(size)) == 0) return 0;
        e = errno;
        if (e != EINTR) break;
    }
    if (e != EOPNOTSUPP && e != ENOSYS) return e;
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    if (st.st_size >= off_t(size)) return 0;
    e = WriteZeros(fd, st.st_size, off_t(size));
    if (e != 0) {
        // back to the size it had; what was written past it is given back
        const int cut = ftruncate(fd, st.st_size);
        (void)cut;
    }
    return e;
}
