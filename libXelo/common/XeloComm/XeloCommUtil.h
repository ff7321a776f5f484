// Operating-system helpers of the target program: named shared memories, a
// wall-clock stopwatch, IPv4 address text, threads with explicit scheduling
// and committed stacks, the test whether a process still runs, and the
// opening of files named from outside.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <pthread.h>

// The address XeloShMemInit returns on failure (all ones).
#define XELO_SHMEM_FAILED (reinterpret_cast<void*>(intptr_t(-1)))
// The thread id VeBeginThread and VeBeginThread2 return on failure.
#define VE_THREAD_FAILED (static_cast<pthread_t>(-1))

typedef void* (*VeThreadEntry)(void* arg);

// 1 unless DISPLAY_PRINTF is "OFF" (any case): whether these helpers' own
// messages reach standard output.
int XeloStdoutEnabled(void);
// Prints "<file>: <text>\n" to standard output unless silenced. Nothing.
void XeloStdoutMessage(const char* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same for a failure the user must see at any stage: once standard
// output has been sent away (XeloStdoutKeepTerminal), to the terminal's.
void XeloStdoutFailure(const char* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Keeps the terminal's standard output for XeloStdoutFailure, before the
// program sends its own standard output away. Nothing.
void XeloStdoutKeepTerminal(void);

// Maps the shared memory "/<name>" (name of at most 1022 characters) of size
// bytes; with create set, makes it anew and zeroed, replacing a stale object
// of that name but never one whose creator still holds it; without create,
// opens it only while its creator holds it (a stale one fails with ESTALE). The descriptor
// goes to *fd (-1 on failure; with fd null it stays open for good) and must
// stay open while mapped: a creator's lock lives on it, so a creator removes
// the name before closing it.
// The mapping, or XELO_SHMEM_FAILED after a message on standard output.
void* XeloShMemInit(const char* name, size_t size, int* fd, int create);
// Gives the new shared memory "/<name>" open on fd its size of `size` bytes,
// all of it backed by the machine's shared-memory space before anything touches
// it (a region sized but not backed kills its first toucher with SIGBUS when that
// space is full). objName is the name with its slash, for the message. 0, or
// the error number (ENOSPC when the space is full) after the line "Could not
// reserve <size> bytes for shared memory named <objName>, error <text>" on
// standard output; errno is that number. The caller removes the name.
int XeloShMemReserve(int fd, const char* objName, size_t size);
// Removes the shared memory "/<name>" when nobody holds its creator's lock
// (its creator has ended): 1 removed; 0 kept, because a creator holds it or
// the name was made anew meanwhile; -1 when there is no such memory or it
// cannot be examined (errno).
int XeloShMemRemoveStale(const char* name);
// Calls visit(name, size, arg) for every shared memory of this machine whose
// name (without the "/") begins with prefix, with its size in bytes. The
// number visited, or -1 when the machine's list of shared memories cannot be read.
int XeloShMemForEach(const char* prefix, void (*visit)(const char* name, int64_t size, void* arg), void* arg);
// 0 when handle is not 0; otherwise -1, with a message when errno is set.
int XeloCheckHandle(intptr_t handle, const char* text);

// Stores the real-time clock as the origin of CLK_Time. 0, or -1 after a message.
int CLK_Start(void);
// Seconds since CLK_Start; 0 after a message when the clock cannot be read.
double CLK_Time(void);

// The IPv4 address of a text of up to four numbers (network byte order); 0
// for a text without a leading number.
uint32_t VeInetAddr(const char* text);
// The dotted decimal text of addr (network byte order) in a static buffer
// that the next call overwrites. Never fails.
char* VeInetNtoa(uint32_t addr);

// A detached thread running entry(arg) with that stack size and the default
// scheduling. The thread id, or VE_THREAD_FAILED with errno.
pthread_t VeBeginThread(VeThreadEntry entry, void* arg, size_t stackSize);
// A detached thread with explicit scheduling: policy (or -1 for the default
// policy) and priority (or -1 for the caller's), capped at the policy's
// maximum; the stack is committed before entry runs. The thread id, or
// VE_THREAD_FAILED with errno (EPERM when the scheduling asked for is
// refused for lack of privilege: no thread is started under another).
pthread_t VeBeginThread2(VeThreadEntry entry, void* arg, size_t stackSize, int priority, int policy);
// Sets the priority and policy (-1: keep) of thread (0: the calling thread);
// a priority given with a policy is capped at its maximum. The previous
// priority, or -1 with errno.
int VeSetThreadPrio(pthread_t thread, int priority, int policy);

// 1 when process pid exists and is not a zombie, else 0 (also for pid <= 0).
int testOneProc(int pid);

// What XeloOpenRegularFile opens.
enum {
    XELO_OPEN_READ = 0,    // an existing file, for reading
    XELO_OPEN_WRITE = 1,   // for writing from its start: made when missing, else emptied
    XELO_OPEN_APPEND = 2,  // for reading and appending: made when missing
};
// The result of XeloOpenRegularFile for a name it refuses.
#define XELO_OPEN_REFUSED (-2)
// Why a file at path may not be opened for writing, as far as its name
// shows (the deepest part of the path that exists, resolved through symbolic
// links): "one of the machine's shared memories" (in the shared-memory
// directory or on its file system), "a file of the kernel (/proc, /sys)", or
// "not a regular file" (a device, a FIFO, a socket, a directory, a symbolic
// link to a missing file); nullptr
// when it may (also when the path cannot be resolved: the open says why).
// Checked before anything is made on the way to the file.
const char* XeloFileWriteRefusal(const char* path);
// Opens path (how says XELO_OPEN_*) as a stdio stream, but only when it is a
// regular file (a symbolic link to one will do) or, for writing, a file it
// makes; for writing, never a file XeloFileWriteRefusal refuses, checked
// again on the opened descriptor so that a name changed meanwhile reaches no
// such file, and never one of the target's own files (unless writer may
// write it, see XeloOwnFile_Claim) or a file it has open for writing now,
// whatever the name it is reached by. The name is opened without blocking
// and looked at before anything is read, written or emptied, so a FIFO, a
// device or a directory never holds up the caller (for writing, a device or
// a FIFO is not even opened). 0 with the stream in *out; XELO_OPEN_REFUSED
// with the reason in *why (when why is given); or -1 with errno set.
int XeloOpenRegularFile(const char* path, int how, FILE** out, const char** why = nullptr, int writer = -1);

// The reasons XeloOpenRegularFile gives for the target's own files.
extern const char XELO_OWN_SYSTEM_LOG[];     // "one of the target's own files (its system log)"
extern const char XELO_OWN_DUMP_FILE[];      // "... (its dump file)"
extern const char XELO_OWN_STEP0_SNAPSHOT[];  // "... (its step-0 snapshot)"
extern const char XELO_OWN_TRIM_SNAPSHOT[];  // "... (its snapshot after a trim)"
// Makes the file at path (relative to the working directory, which is taken
// now) one of the target's own: no open for writing reaches it by any name
// from now on, except one by writer (a target client, or -1 for none) for
// each claim (its own next write, until XeloOwnFile_EndWrites withdraws
// what is left). reason is one of the XELO_OWN_* texts.
// 0, or -1 when the path does not fit or the table is full (32 files; the
// oldest of the same kind then gives way).
int XeloOwnFile_Claim(const char* path, const char* reason, int writer);
// Withdraws the writes writer's claims left unused (its write is done, or
// was never posted).
void XeloOwnFile_EndWrites(int writer);
// Records the file open on fd under key (0 to 255: the opener's slot) as
// open for writing now, and forgets it again: no other open for writing
// reaches it meanwhile.
void XeloOwnFile_Opened(int key, int fd);
void XeloOwnFile_Closed(int key);
// Forgets every claim and open file (for tests).
void XeloOwnFile_Reset(void);
