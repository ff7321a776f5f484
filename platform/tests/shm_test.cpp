// The reservation of space for shared memories and mapped files: on a small
// tmpfs of the test's own (its machine's mount namespace) a reserved object is
// touched whole after the file system has been filled, a full one refuses with
// ENOSPC and keeps its size; on ramfs, which cannot reserve, the bytes past the
// end are written and those within it are left as they were.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plat/shm.h"

namespace {

constexpr size_t kPage = 4096;

// A file system of type `type` mounted on a fresh directory, unmounted at the end.
class Mounted {
public:
    Mounted(const char* type, const char* options) {
        char dir[] = "/tmp/plat_shm_XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        mounted_ = mount("plat_shm_test", dir, type, MS_NOSUID | MS_NODEV, options) == 0;
    }
    ~Mounted() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    bool ok() const { return mounted_; }
    std::string Path(const char* name) const { return dir_ + "/" + name; }
    size_t Free() const {
        struct statvfs st;
        return statvfs(dir_.c_str(), &st) == 0 ? size_t(st.f_bavail) * st.f_frsize : 0;
    }

private:
    std::string dir_;
    bool mounted_ = false;
};

off_t SizeOf(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Takes every free byte of the file system with a file of its own. True when nothing is left.
bool FillUp(const Mounted& m) {
    const int fd = open(m.Path("filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const char kBlock[kPage] = {1};
    while (write(fd, kBlock, sizeof kBlock) > 0) {
    }
    close(fd);
    return m.Free() == 0;
}

// Writes every page of the first size bytes of fd through a shared mapping in
// a child process. Its end: 0 when all were written, else the signal that killed it.
int TouchInChild(int fd, size_t size) {
    const pid_t child = fork();
    if (child == 0) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) _exit(2);
        for (size_t at = 0; at < size; at += kPage) static_cast<volatile char*>(p)[at] = 7;
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(PlatShmReserve, AReservedObjectIsWholeOnAFullTmpfsAndAFullOneRefusesKeepingItsSize) {
    Mounted m("tmpfs", "size=256k");
    ASSERT_TRUE(m.ok()) << strerror(errno);
    const size_t size = 64 * 1024 + 100;  // not a whole number of pages
    const int fd = open(m.Path("reserved").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, PlatShmReserve(fd, size));
    EXPECT_EQ(off_t(size), SizeOf(fd));
    ASSERT_TRUE(FillUp(m));
    EXPECT_EQ(0, TouchInChild(fd, size)) << "a page of the reserved object was not there";

    // nothing left: refused, the object as it was
    const int full = open(m.Path("refused").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(full, 0);
    EXPECT_EQ(ENOSPC, PlatShmReserve(full, kPage));
    EXPECT_EQ(0, SizeOf(full));
    EXPECT_EQ(ENOSPC, PlatShmReserve(fd, size + 8 * kPage)) << "growing past the room";
    EXPECT_EQ(off_t(size), SizeOf(fd));
    EXPECT_EQ(0, PlatShmReserve(fd, size)) << "what it has is had";
    close(full);
    close(fd);
}

TEST(PlatShmReserve, WithoutReservationInTheFileSystemOnlyThePartPastTheEndIsWritten) {
    Mounted m("ramfs", "");
    ASSERT_TRUE(m.ok()) << strerror(errno);
    const int fd = open(m.Path("grown").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(-1, fallocate(fd, 0, 0, off_t(kPage)));
    ASSERT_EQ(EOPNOTSUPP, errno) << "ramfs reserves nothing (the case under test)";
    ASSERT_EQ(0, PlatShmReserve(fd, 3 * kPage));
    EXPECT_EQ(off_t(3 * kPage), SizeOf(fd));

    // a holder's bytes inside the object stay; the new part reads as zeros
    char* p = static_cast<char*>(mmap(nullptr, 5 * kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void*>(p));
    memset(p, 0x5A, 3 * kPage);
    ASSERT_EQ(0, PlatShmReserve(fd, 5 * kPage));
    EXPECT_EQ(off_t(5 * kPage), SizeOf(fd));
    for (size_t i = 0; i < 5 * kPage; ++i)
        ASSERT_EQ(i < 3 * kPage ? 0x5A : 0, p[i]) << "byte " << i;
    munmap(p, 5 * kPage);
    EXPECT_EQ(EBADF, PlatShmReserve(-1, kPage));
    close(fd);
}

}  // namespace
