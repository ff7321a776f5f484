// The client/server memory and the request writers: each target client's
// registration, data memory and request slots; the writer of system requests
// (every print, notification and feedback of every thread goes into a slot of
// the system-control memory) and the writer of client frames, both posting
// for the target-request engine.
#pragma once
#include <cstddef>
#include <cstdint>

struct SystemControlMemory;

// Target clients 0 to 5 (priority 1) and 6 to 35 (acquisition groups, priority 0).
enum {
    CS_NB_TARGET_CLIENTS = 36,
    CS_NB_PRIORITY_CLIENTS = 6,
    CS_FRAME_MARKER = 31,
    CS_SYS_CMD_PRINT = 5,          // system command code of a message
    CS_SYS_TEXT_MAX = 511,         // text bytes a slot holds, its NUL excluded
    CS_SYS_HEADER_LENGTH = 46,     // slot bytes in front of the text
    CS_REQUEST_LIST_ENTRIES = 1000,
};

// Request queue lengths of target clients 0 to 5; entry 0 is the number of
// system-request slots, raised by XELO_PRINT_MAX at start-up.
extern int32_t CS_CLIENT_MAX_QUEUE[CS_NB_PRIORITY_CLIENTS];

#pragma pack(push, 1)
// The header of every frame piece to the host (wire format, packed).
struct ClientFrameHeader {
    int16_t marker;        // 31
    int16_t targetClient;  // 0 to 35
    int32_t frameCounter;  // number of the piece within its request
    uint8_t lastPiece;     // 1 on the last piece of a request
    int16_t code;          // system command / notification code, or the client's request code
    double value;          // -1.0 for prints and notifications, 0 for feedback
    int16_t value1;        // first small value
    int16_t clientValue;   // client-specific (not written for system requests)
    int16_t value2;        // second small value (1 for prints and notifications)
    int16_t textLength;    // text bytes, 0 when none
    int32_t stepNumber;    // written by the request writers
    int32_t totalLength;   // bytes of this piece, header included
};

// The in-process record in which a system request is built; its first 46
// bytes are those of a slot.
struct SystemRequest {
    ClientFrameHeader header;
    uint8_t ready;
    uint8_t taken;
    uint8_t byte37;    // request-specific (the flag of a file-name notification)
    int32_t value38;   // request-specific (the value of a file-name notification)
    int16_t value42;   // request-specific (the host model state of the model information)
    int16_t value44;   // request-specific
    uint8_t unused[249];
};

// One slot of the system-request ring in the system-control memory.
struct SystemRequestSlot {
    ClientFrameHeader header;  // total length = text length + 46
    uint8_t ready;             // 0 while the writer fills the slot, 1 when complete
    uint8_t taken;             // set by the sender when it abandoned a slot that stayed unready
    uint8_t byte37;
    int32_t value38;
    int16_t value42;
    int16_t value44;
    char text[CS_SYS_TEXT_MAX + 1];  // text, then a NUL
};
#pragma pack(pop)

static_assert(sizeof(ClientFrameHeader) == 35, "ClientFrameHeader is 35 bytes");
static_assert(offsetof(ClientFrameHeader, targetClient) == 2 && offsetof(ClientFrameHeader, frameCounter) == 4 &&
                  offsetof(ClientFrameHeader, lastPiece) == 8 && offsetof(ClientFrameHeader, code) == 9 &&
                  offsetof(ClientFrameHeader, value) == 11 && offsetof(ClientFrameHeader, value1) == 19 &&
                  offsetof(ClientFrameHeader, clientValue) == 21 && offsetof(ClientFrameHeader, value2) == 23 &&
                  offsetof(ClientFrameHeader, textLength) == 25 && offsetof(ClientFrameHeader, stepNumber) == 27 &&
                  offsetof(ClientFrameHeader, totalLength) == 31,
              "ClientFrameHeader offsets");
static_assert(sizeof(SystemRequest) == 295, "SystemRequest is 295 bytes");
static_assert(offsetof(SystemRequest, ready) == 35 && offsetof(SystemRequest, taken) == 36 &&
                  offsetof(SystemRequest, byte37) == 37 && offsetof(SystemRequest, value38) == 38 &&
                  offsetof(SystemRequest, value42) == 42 && offsetof(SystemRequest, value44) == 44 &&
                  offsetof(SystemRequest, unused) == 46,
              "SystemRequest offsets");
static_assert(sizeof(SystemRequestSlot) == 558, "SystemRequestSlot is 558 bytes");
static_assert(offsetof(SystemRequestSlot, ready) == 35 && offsetof(SystemRequestSlot, taken) == 36 &&
                  offsetof(SystemRequestSlot, byte37) == 37 && offsetof(SystemRequestSlot, value38) == 38 &&
                  offsetof(SystemRequestSlot, value42) == 42 && offsetof(SystemRequestSlot, value44) == 44 &&
                  offsetof(SystemRequestSlot, text) == 46,
              "SystemRequestSlot offsets");

// A ring of (target client, frame record) pairs for the target-request
// engine (shared memory). Producers own the write index and the posted
// count, the engine the read index and the handled count. Full when
// posted - handled (unsigned) reaches 1000.
struct RequestListEntry {
    int32_t targetClient;
    int32_t frameRecord;  // 0 for client 0
};
struct RequestList {
    RequestListEntry entries[CS_REQUEST_LIST_ENTRIES];
    int32_t writeIndex;    // 0 to 999
    int32_t readIndex;     // 0 to 999
    int32_t postedCount;
    int32_t handledCount;
};
static_assert(sizeof(RequestListEntry) == 8, "request list entry is two words");
static_assert(sizeof(RequestList) == 8016, "RequestList is 8016 bytes");
static_assert(offsetof(RequestList, writeIndex) == 8000 && offsetof(RequestList, readIndex) == 8004 &&
                  offsetof(RequestList, postedCount) == 8008 && offsetof(RequestList, handledCount) == 8012,
              "RequestList offsets");

// The first 320 bytes of every frame buffer of a client's data memory (for
// client 0, the system area of the system-control memory).
struct ClientDataPrefix {
    uint32_t fileHandle;     // open file of a file destination (the system log for client 0)
    int32_t releasedCount;   // raised by the send side; client 0 starts at the slot count
    int32_t takeCount;       // client 0: slots taken by writers
    char filePath[304];      // file of a file destination (the system log for client 0)
    int32_t announcedValue;  // value announced with the file name
};
static_assert(sizeof(ClientDataPrefix) == 320, "data prefix is 320 bytes");
static_assert(offsetof(ClientDataPrefix, releasedCount) == 4 && offsetof(ClientDataPrefix, takeCount) == 8 &&
                  offsetof(ClientDataPrefix, filePath) == 12 && offsetof(ClientDataPrefix, announcedValue) == 316,
              "data prefix offsets");

// A system request with code, value and the two small values (19 and 23);
// every other field 0.
SystemRequest CS_MakeSysRequest(int16_t code, double value, int16_t value1, int16_t value2);
// The header of a client frame: marker 31, targetClient, code, value, the
// values at 19, 21 and 23, text length and total length; every other field 0
// (the request writer stamps the step).
ClientFrameHeader CS_MakeFrameHeader(int16_t targetClient, int16_t code, double value, int16_t value1,
                                     int16_t clientValue, int16_t value2, int16_t textLength, int32_t totalLength);

// Writes one system request and length bytes of text (cut to 511, a NUL
// added) into the next slot of this process's system-control memory and,
// once the pump flag is set, posts it to the request list of clients 0 to 5
// (before, it counts it as a start-up request). Safe from every thread (not
// from a signal handler): writers are serialised by a process-private mutex.
// 0, or -1 when dropped: no memory, no free slot, or a print that would
// take one of the last 5 slots (notes on standard output).
int CS_RequestSysSendData(SystemRequest request, const char* text, int length);

// Posts (client, frame record) to list, serialised with the writers.
// 0, or -1 when the list is full ("*** Please report request buffer FULL"
// on standard output).
int CS_PostRequest(RequestList* list, int32_t targetClient, int32_t frameRecord);

// Makes memory (or null) the system-control memory the writers use; waits
// for a writer in progress. Called by XeloSystemCtrl. The previous one.
SystemControlMemory* CS_SetSystemMemory(SystemControlMemory* memory);
// The system-control memory the writers use, or null.
SystemControlMemory* CS_GetSystemMemory(void);
// 1 when the writers' system-control memory exists and its pump flag is set, else 0.
int CS_SystemPumpFlag(void);

// ---- Client/server memory ----

enum {
    CS_NB_NODES_MAX = 64,           // node numbers CS_SetMainMemory accepts (only 0 is used)
    CS_DATA_PREFIX_SIZE = 320,      // data prefix in front of every frame buffer
    CS_DATA_EXTRA = 642,            // bytes a data memory holds beyond the requested size
    CS_FRAME_PREFIX_POSITION = 1024,  // where an acquisition buffer's frame header lies (behind the prefix)
    CS_MAT_NAME_SIZE = 32,          // the MAT variable name's field (31 characters and a NUL)
    CS_MAX_FRAME_RECORDS = 2,
};

// What the engine does with a frame record's request.
enum {
    CS_MODE_SEND = 0,          // frame to the host
    CS_MODE_MAT_OPEN = 1,      // open a MAT-file and write its header
    CS_MODE_MAT_FRAME = 2,     // append a frame of samples to the MAT-file
    CS_MODE_MAT_CLOSE = 3,     // rewrite the header's column count and close
    CS_MODE_DATA_TO_FILE = 4,  // write the record's data to the file in the prefix
};

// One frame buffer's slot in a client's control block (process-private).
struct ClientFrameRecord {
    uint8_t* bufferAddress;       // the frame buffer: its data prefix, then its data
    int32_t index;                // data-buffer number (0 or 1)
    int32_t mode;                 // CS_MODE_*
    int32_t usableSize;           // request slot size of clients 1 to 5
    int32_t fileDataArea;         // bytes of the file data area (acquisition to file)
    int32_t frameLength;          // bytes of the frame
    int32_t chunkBytes;           // sample bytes of one request (acquisition)
    int32_t readOffset;           // bytes: where the frame's ring starts reading
    int32_t slotOffset;
    int32_t framePrefixPosition;  // where the frame's header lies behind the data prefix
};

// A target client's control block in the client/server memory.
struct ClientControlBlock {
    int32_t clientNumber;
    int32_t active;
    int32_t dataSize;          // bytes requested for the data memory
    int32_t continuous;        // acquisition: its low byte goes with every acquisition frame
    int32_t frameCount;        // frame buffers in use (1 or 2)
    int32_t currentFrame;      // frame record the producer fills
    ClientFrameRecord frame[CS_MAX_FRAME_RECORDS];
    int32_t matColumns;        // columns written to the MAT-file so far
    int32_t matRows;           // signals per sample
    char matName[CS_MAT_NAME_SIZE];
    int32_t writePosition;     // clients 1 to 5: next request slot a writer fills; acquisition: file write position
    int32_t readPosition;      // clients 1 to 5: next request slot the engine sends; acquisition: file read position
    int32_t waitingRequests;   // requests posted and not yet done (engine and producer: atomic)
};

// The client/server memory of a process (allocated by the target-request engine).
struct ClientMainMemory {
    int32_t allocatedSize[CS_NB_TARGET_CLIENTS];  // data memory allocated per client
    ClientControlBlock block[CS_NB_TARGET_CLIENTS];
    RequestList* lowList;                         // the list of target clients 6 to 35
    uint8_t* dataBuffer[CS_NB_TARGET_CLIENTS][CS_MAX_FRAME_RECORDS];  // frame buffers 0 and 1
};

// A target client's registration, owned by the client's module.
struct ClientRegistration {
    int32_t active;
    int32_t targetClient;          // 0 to 35
    ClientMainMemory* mainMemory;
    ClientMainMemory* mainMemoryAgain;
    ClientControlBlock* control;
    int32_t dataSize;              // bytes requested
    int32_t frameCount;            // 1 or 2
    RequestList* requestList;      // the list of the client's priority
    uint8_t* frameBuffer[CS_MAX_FRAME_RECORDS];
};

// Stores the client/server memory of node (only 0 is used); replacing one
// frees the old after a note on standard output. 0, or 12 for a node out of
// range (0 to 63) or no room to grow the table.
int CS_SetMainMemory(int node, ClientMainMemory* memory);
// The client/server memory of node; null when none is set, (ClientMainMemory*)-1
// when node is out of range.
ClientMainMemory* CS_GetMainMemory(int node);
// Binds registration (its targetClient and frameCount set) to node's memory
// and its control block, marks both active, picks the request list of the
// client's priority and, when sizeIt is set, allocates its data memory.
// 0; -1 for a client above 35, a node out of range or a frame count other
// than 1 or 2; -8 when sizing fails.
int CS_Register(int processId, int node, ClientRegistration* registration, int sizeIt);
// Registers targetClient with one frame whose data memory holds dataSize
// bytes, then marks its control block: client number, not continuous, frame
// 0 at index 0 in send mode with the room of the client's queue. 0, or
// CS_Register's error (a size too large is refused by the sizing); on an
// error the registration is cleared.
int CS_RegisterSingleFrame(int processId, ClientRegistration* registration, int32_t targetClient, int64_t dataSize);
// (Re)allocates the client's data memory (registration->dataSize + 642
// bytes, zeroed), cuts it into its frames and hands the buffers to the send
// side. 0 (also for the same size again, or an inactive block, with a
// warning); -8 without a main memory or when the allocation fails.
int CS_SetBufferSize(ClientRegistration* registration, ClientMainMemory* memory);
// Frees the data memories of clients 1 to 35 of memory. Nothing for null.
void CS_FreeDataMemories(ClientMainMemory* memory);

// ---- Waiting for the partner of a client/server memory ----

// The status word of a wait record: the partner writes 1 (ready) and 3
// (stop seen); CS_Stop writes 2 (stop asked).
enum {
    CS_WAIT_NONE = 0,
    CS_WAIT_READY = 1,
    CS_WAIT_STOP = 2,
    CS_WAIT_STOPPED = 3,
    CS_STOP_WAIT_SECONDS = 5,  // each of CS_Stop's two waits
};

// The hand-over between a client/server memory and its partner (the other
// side that uses it). The status word and the partner flag are written by
// the partner from another thread: read and write them atomically
// (std::atomic_ref, acquire/release).
struct ClientServerWait {
    int32_t active;            // 1 while the record is attached to its node's memory
    int32_t status;            // CS_WAIT_*
    int32_t partner;           // 1 while the partner still uses the memory
    ClientMainMemory* memory;  // the memory the record is attached to; null once detached
};

// Waits until the partner sets the record's status word to 1, looking once
// a second for at most seconds seconds (the clock of plat/clock.h). 0 when
// it became 1, -1 when it did not (or for a null record).
int CS_InitWait(ClientServerWait* record, int seconds);
// Stops the partner: sets the status word to 2 unless the partner already
// wrote 3, waits up to 5 s for 3 and then up to 5 s more while the partner
// flag is 1 (each wait that runs out is reported as a warning), detaches
// the record, clears node's client/server memory entry (the memory itself
// stays its owner's) and the record's active flag. 0, or -2 when the record
// is not active.
int CS_Stop(int node, ClientServerWait* record);

// Stores one frame of a client 1 to 5 (a ClientFrameHeader with its total
// length at bytes 31 to 34, then its data) in the client's next request slot
// and posts it. 0; -7 when the client's queue is full, the record is larger
// than a request slot or shorter than its header, or the request list is
// full (the slot is then given back); -8 when not registered.
int CS_RequestSendData(void* record, ClientRegistration* registration);
// Posts (client, frameRecord) of a registered client to its request list.
// 0; -1 when the list is full: the buffer is then given back to its producer
// (its released count raised, so it reads as free again); -8 when not registered.
int CS_PostFrameRequest(ClientRegistration* registration, int32_t frameRecord);
// Raises a frame buffer's released count by one (prefix first). Nothing for null.
void CS_ReleaseBuffer(uint8_t* frameBuffer);
// The start of request slot j of a frame record (clients 1 to 5), behind the
// data prefix: (usable size x j) / queue length. -1 when out of range.
int32_t CS_RequestSlotOffset(const ClientFrameRecord* frame, int32_t queueLength, int32_t j);
// The bytes one request slot of a frame record holds. 0 when none.
int32_t CS_RequestSlotRoom(const ClientFrameRecord* frame, int32_t queueLength);
// The bytes behind the data prefix of a client's frame buffer k. 0 when none.
int32_t CS_FrameBufferRoom(const ClientMainMemory* memory, int client, int k);
// Raises (by delta, may be negative) a control block's waiting count; the
// new count.
int32_t CS_AddWaiting(ClientControlBlock* block, int32_t delta);

// Sets the pump flag of the writers' system-control memory under the
// writers' lock, so that every request is either counted as a start-up
// request or posted. Nothing without a memory.
void CS_SetPumpFlag(int on);
// Raises the start-up counter by one under the writers' lock (the engine's
// start-up flush tries one more slot). Nothing without a memory.
void CS_RaiseStartupCount(void);
