// Space for the machine's shared memories and the files mapped in their place.
// A POSIX shared memory (or a mapped file) sized with ftruncate owns no storage
// yet: the first touch of a page that its file system cannot supply (a full
// /dev/shm) raises SIGBUS in whichever process touches it. Every object a
// program makes and maps is given its size through PlatShmReserve instead, so
// that a full file system is an error of the call and never a fault later.
#pragma once
#include <cstddef>

// Gives the object open on fd (for writing) a size of at least `size` bytes,
// with every byte up to `size` backed by storage of its file system, so that
// no access through a mapping of them can fault for want of space. 0, or the
// error number (ENOSPC when the file system is full, EFBIG beyond its limits);
// on failure the object's size is as before. A file system that cannot
// reserve (EOPNOTSUPP) gets the bytes past the object's end written as
// zeros instead; bytes already within its size are never written.
int PlatShmReserve(int fd, size_t size);
