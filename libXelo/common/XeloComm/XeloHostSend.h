// The host link's send side: the entries the target-request engine queues
// for the host or for a file, the send thread (or the calling thread) that
// performs them, the second TCP listener the host connects to for frames,
// and the file operations behind MAT-files, data written to file and the log.
#pragma once
#include <atomic>
#include <cstdint>

enum {
    XELO_SEND_PREFIX = 320,              // data prefix in front of every data buffer
    XELO_SEND_MAX_SEGMENTS = 3,          // data stretches of one entry
    XELO_SEND_CLIENTS = 36,              // target clients 0 to 35
    XELO_SEND_LOCAL_FRAME = 1436,        // first size of a location's local frame buffer
    XELO_SEND_QUEUE_THREAD = 1000,       // entries of a send-thread queue
    XELO_SEND_QUEUE_CALLER = 1,          // entries of a calling-thread queue
    XELO_SEND_FILE_PATH = 1024,          // characters of a recorded file name
    XELO_SEND_FILE_NAMES_STEP = 10,      // growth of a location's file-name list
    XELO_SEND_FILE_NAMES_MAX = 100,      // names a location's list keeps: the latest files opened
    // Wait for the host's acknowledgement of a frame. Bounded, since a host
    // that stopped reading would otherwise hold the send side and every frame
    // behind it for good; the price is that a host slower than this loses its
    // frame link, and the frames until it connects again.
    XELO_SEND_ACK_TIMEOUT_MS = 3000,
    XELO_SEND_ACK_TIMEOUT_EXT_MS = 300000,  // the same with XELO_DEBUG
};

// Destinations and thread locations.
enum { XELO_DEST_HOST = 0, XELO_DEST_FILE = 1 };
enum { XELO_LOCATION_CALLER = 0, XELO_LOCATION_THREAD = 1 };
// File request commands and open modes.
enum { XELO_FILE_OPEN = 0, XELO_FILE_WRITE = 1, XELO_FILE_SEEK = 2, XELO_FILE_FLUSH = 3, XELO_FILE_CLOSE = 4 };
enum { XELO_FILE_MODE_WRITE = 0, XELO_FILE_MODE_APPEND = 1 };
// The file handle a data prefix holds after a file request on it failed (the
// open refused or failed, or a write, seek, flush or close failed; the file
// was then closed, kept whole as far as it was written when appended to or a
// MAT-file, else removed), until the next open on that buffer. After a clean
// close the handle is 0.
#define XELO_FILE_HANDLE_FAILED 0xFFFFFF00u

struct TargetRequestSegment {
    int32_t offset;  // counted from the end of the data buffer's 320-byte prefix
    int32_t length;
};

// Fields of a request to the host.
struct TargetRequestHostFields {
    int32_t headerOffset;   // where the frame's ClientFrameHeader lies (counted like the segments)
    int32_t headerLength;   // 35, or a system request's whole length
    uint8_t headerPresent;  // 1 when the frame starts with that header
    int32_t frameCounter;   // written into the header's frame counter at send time
    int32_t totalLength;    // written into the header's total length at send time
    uint8_t lastPiece;      // written into the header's byte 8 at send time
};

// Fields of a request to a file.
struct TargetRequestFileFields {
    int32_t command;     // XELO_FILE_OPEN ... XELO_FILE_CLOSE
    int32_t mode;        // open mode: 0 "wb", 1 append
    int32_t seekOffset;
    int32_t seekOrigin;  // SEEK_SET, SEEK_CUR or SEEK_END
    // The open of a MAT-file: its header's bytes and a column's (0 for
    // another file). A MAT-file whose write fails keeps its whole columns.
    int32_t matHeaderBytes;
    int32_t matColumnBytes;
};

// One request to the host or to a file. The engine fills it while busy is 0
// and sets busy last; the performer clears busy when it is done.
struct TargetRequestEntry {
    int32_t destination;  // XELO_DEST_HOST or XELO_DEST_FILE
    uint8_t client;       // target client 0 to 35
    uint8_t buffer;       // the client's data buffer (0 or 1) that holds the data
    uint8_t release;      // 1: raise that buffer's released count when done
    uint8_t segments;     // data segments used, 0 to 3
    TargetRequestSegment segment[XELO_SEND_MAX_SEGMENTS];
    std::atomic<uint8_t> busy;  // 1 from posting until performed
    uint8_t early;              // a file entry performed ahead of its turn: handed back in its turn (send thread)
    int32_t messageLevel;       // print level of the open and close lines (file requests)
    union {
        TargetRequestHostFields host;
        TargetRequestFileFields file;
    };
};

// A queue of entries of one priority at one thread location. The engine owns
// writeIndex and postedCount, the performer readIndex and takenCount.
struct TargetRequestQueue {
    int32_t capacity;  // 1 for the calling thread, 1000 for the send thread
    int32_t readIndex;
    int32_t writeIndex;
    std::atomic<int32_t> postedCount;
    std::atomic<int32_t> takenCount;
    TargetRequestEntry* entries;  // capacity entries
};

// A file the send side opened, recorded for the host.
struct SendFileName {
    char path[XELO_SEND_FILE_PATH];
    int32_t modeLetter;  // 'b' or 'a'
    int32_t value;       // the 32-bit value of the data buffer's prefix
};

// One thread location: the calling thread or the send thread.
struct SendLocation {
    uint8_t callingThread;                   // 1 for the calling-thread location
    std::atomic<int32_t> postedWake;         // raised by the engine for every posted entry
    std::atomic<int32_t> takenWake;          // raised by the send thread for every wake-up taken
    std::atomic<int32_t> unexplainedWake;    // wake-ups that nothing explained, each reported when taken
    uint8_t buffersSet[XELO_SEND_CLIENTS];   // the client's data-buffer addresses are set
    uint8_t* dataBuffer[XELO_SEND_CLIENTS][2];  // each client's two data buffers (prefix first)
    uint8_t* localFrame;                     // a frame is gathered here
    int32_t localFrameSize;
    int (*sendDone)(void);                   // IsTcpSendDone where the calling thread sends to the host
    SendFileName* fileNames;                 // oldest first, one entry a path
    int32_t fileNameCapacity;
    int32_t fileNameCount;
    int32_t fileNamesDropped;                // older names the full list let go
    TargetRequestQueue* queue[2];            // priority 0, then priority 1
};

// Settings of XeloHostSend_Init, in the order start-up fills them.
struct XeloHostSendSettings {
    const int32_t* threadLocation;   // [host, file]: 0 calling thread, 1 send thread
    int32_t protocolKind;            // XeloHostSendType: 1 TCP, 2 no link
    uint16_t* sendPort;              // the registry entry's send-port word (may be null)
    uint8_t timeoutExt;              // XELO_DEBUG
    SendLocation* const* locations;  // [calling thread, send thread]; the two pointers are copied
};

// A zeroed location with its two queues of capacity entries (1 for the
// calling thread, which also sets its calling-thread flag). Null when out of memory.
SendLocation* XeloHostSend_NewLocation(int callingThread, int32_t capacity);
// Frees a location made by XeloHostSend_NewLocation (its queues, local frame
// buffer and file-name list). Nothing for null.
void XeloHostSend_FreeLocation(SendLocation* location);
// A queue of capacity entries, all idle. Null when out of memory.
TargetRequestQueue* XeloHostSend_NewQueue(int32_t capacity);
// Frees a queue. Nothing for null.
void XeloHostSend_FreeQueue(TargetRequestQueue* queue);

// Creates the send interface, writes the send fields of the shared
// connection record, gives the host destination's location its 1436-byte
// frame buffer and opens the destinations the calling thread serves.
// 1 created; 0 on failure (also when it exists already).
int XeloHostSend_Init(const XeloHostSendSettings* settings);
// Drops the connection record, frees the frame buffers and the interface.
void XeloHostSend_Close(void);
// Opens the host destination: listens on a port the system picks and stores
// it in the registry's send-port word. 0, 22 without an interface or
// connection record, 3 for an unknown protocol, or the listener's error.
int XeloToHost_Init(int row);
// Opens the file destination. 0, or 12 without an interface.
int XeloToFile_Init(void);
// Asks for the host's send connection and waits for it (from the calling
// thread one connection step; with the send thread up to the accept time-out).
// 1 when the link is connected or a connection was accepted since the last
// wait (the first: since the link was opened; a host that came and went is a
// disconnect), else 0.
int XeloToHost_Connect(void);
// Performs one host entry at location (or, with no entry, one connection
// step); *out = -1 when out is given. 0; 2 without an interface, 3 for an
// unknown protocol, 12 when the frame buffer cannot grow (the entry stays
// busy), 22 for an entry that names no data, or the statechart's error.
int XeloToHost_Request(int row, int location, int ignored, int* out, TargetRequestEntry* entry);
// Performs one file entry at location: opens only regular files (or makes
// one), checks every write, seek, flush and close; a failure is reported,
// the file closed, and the prefix's handle becomes XELO_FILE_HANDLE_FAILED.
// A file appended to keeps what it holds; a MAT-file keeps its header and
// the columns written in full, its column count set to them (removed only
// when not even its header is whole); any other file is removed. A file
// another program removed or cut while it was written gets a warning line
// after "Close file done". 0, or 2 without an interface.
int XeloToFile_Request(int row, int location, int ignored, int* out, TargetRequestEntry* entry);
// Closes the send link's connection (the listener stays).
void XeloToHost_Close(void);
// Closes the files still open (a failed close is reported and the file kept
// or removed as after a failed write) and frees the file-name lists of both
// locations.
void XeloToFile_Close(void);
// Why a name from the host may not become a file's path or stand in a line
// of the log: "'..' is not allowed in a path" (a ".." component) or "a
// control character is not allowed in a name"; nullptr when it may. When
// shown is given, it receives the name as a refusal may print it (control
// characters as '?', cut to size - 1 bytes).
const char* XeloHostNameRefusal(const char* name, char* shown = nullptr, size_t size = 0);
// The send side's last error code, its text (up to 1025 characters with the
// NUL) into text when not null. 0 without an interface.
int XeloToHost_LastErr(char* text);
// The send listener's port, 0 until known, -1 without an interface.
int XeloToHost_GetTcpPort(void);
// Frames the send side could not deliver since start-up (link down, or the
// host's acknowledgement not in time).
uint32_t XeloToHost_LostFrames(void);

// Starts the send thread at priority (the caller's scheduling policy).
// The thread's id, or -1 (no interface, no send-thread location, or the
// thread could not be made).
long SendThread_Start(int priority);
// Stops the send thread: it performs what is still queued, drops its link
// and ends; waits up to seconds for it, then closes what it served. The
// exited flag: 1 (also at once when no thread runs), 0 when it did not end
// in time (its state is then left allocated).
int SendThread_Stop(int seconds);
// 1 when the calling thread is the send thread (which never runs the engine).
int XeloHostSend_InSendThread(void);
// The send-done test of a calling-thread host destination: always 1.
int IsTcpSendDone(void);
// Records path at location and announces it to the host (system command 30).
// The list keeps the latest XELO_SEND_FILE_NAMES_MAX files, one entry a path
// (a path opened again moves to the end with its new mode and value); it
// grows by 10 up to that and then lets the oldest name go, counted. A run
// that opens a file per request therefore holds a bounded list. 0, or 12 when
// the list cannot grow.
int HSI_SaveFileName(int location, const char* path, int32_t value, int modeLetter);
// The number of file names recorded at location (0 for an unknown location).
int32_t HSI_FileNameCount(int location);
// The number of names the full list of location let go (0 for an unknown location).
int32_t HSI_FileNamesDropped(int location);
// Copies recorded file name index of location into *out, safe while the send
// thread records more. 0, or 2 when there is no such entry.
int HSI_GetFileName(int location, int32_t index, SendFileName* out);
// The send thread's work loop over the send-thread location; returns when
// the stop request is seen (after draining). 0.
int XeloHostSend_Loop(int row);
