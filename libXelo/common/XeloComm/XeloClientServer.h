// The client/server memory's records and the writer of system requests: every
// print, notification and feedback of every thread is stored here in a slot
// of the system-control memory and posted for the target-request engine.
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
