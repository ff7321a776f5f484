// The target-request engine: empties the request lists of the system-control
// memory and turns each request into entries for the send side: frames to
// the host cut into pieces of at most 1400 data bytes, MAT-file and
// data-to-file operations, and an append to the system log for every print.
// It also writes the log's banner, flushes the requests queued before the
// host connected and, at close, drains and purges everything.
#pragma once
#include <cstdint>

struct RtShMem;
struct RequestList;

enum {
    TR_PIECE_MAX = 1400,       // data bytes of one frame piece
    TR_REQUESTS_PER_CALL = 10, // requests XeloTargetRequest_Handle serves at most
    TR_PURGE_COUNTDOWN = 5,    // requests between two purge feedbacks
    TR_FEEDBACK_PURGING = 21,  // asynchronous feedback while purging at close
    TR_FEEDBACK_RESET_DONE = 22,
    TR_ACQ_FRAME_CODE = 57,    // request code of acquisition frames
};

// Settings of the engine, in the order start-up fills them.
struct XeloTargetRequestSettings {
    void* sysMem;              // the system-control memory
    RtShMem* memRT;
    uint16_t* sendPort;        // the registry entry's send-port word
    uint8_t* companion;        // a byte of the registry entry (kept, not used)
    int32_t protocolKind;      // XeloHostSendType
    int32_t hostThread;        // 1 send thread, 0 the calling thread
    int32_t fileThread;        // 1 send thread, 0 the calling thread
    int32_t threadPriority;    // of the send thread
    int32_t autoRun;           // do not wait for the host
    int32_t timeoutExt;        // XELO_DEBUG
    uint32_t cpuMhz;
    RtShMem* memRT2;
};
// The send side's protocol: 1 TCP, 2 no link.
extern int32_t XeloHostSendType;

// Creates the engine, the send side (and its thread where used), the
// client/server memory, and writes the system log's banner. 0; 12 no memory
// or a client/server memory already set; 22 a thread location above 1; 32
// the send interface not created; 10 the send thread not started; 13 the
// system log not opened (or no system-control memory).
int XeloTargetRequest_Init(const XeloTargetRequestSettings* settings);
// Asks for the host's send connection (taken as made in auto-run), sets the
// pump flag and sends the system requests queued before. 1 when connected,
// 0 when not (or when the send thread did not finish in time).
int XeloTargetRequest_FinishInit(void);
// Serves up to 10 requests; client is the count of requests to serve:
// every caller passes -1 (up to 10), 0 serves nothing; flags is not used.
// 3 nothing (more) pending; 11 the count served with more pending; 14 not
// initialised; 16 busy (a send-side entry still in use, or the engine is
// running in another thread or in this one); or the error of the request
// that failed. Any thread but the send thread; never blocks on another run.
int XeloTargetRequest_Handle(int client, int flags);
// Drains the lists, writes the final MAT-file headers, purges the send
// queues with feedback 21 and 22 and "Reset done", stops the send side and
// frees everything. Nothing when not initialised.
void XeloTargetRequest_Close(void);

// Copies the two data-buffer addresses of client (client 0: the system area,
// twice) into the send location (0 calling thread, 1 send thread). 0; 22 for
// a client above 35 or a location above 1; 2 when that location is not used.
int XeloTargetRequest_SetClientBuf(int location, int client);
// Re-announces the next recorded file of the file destination to the host.
// The result of XeloSendFileName, or -1 when none is left.
int XeloSendSysFiles(int location);

// Would show the system log on the target itself: nothing to do, the log's
// messages reach the host as prints and stay in the log file. Always 0; no
// caller in these programs.
int TR_DisplaySysLogFile(void);

// Writes the priority (1 for clients 0 to 5, 0 for 6 to 35) and request list
// of every client into the engine's tables. Nothing when not initialised.
void TR_SetPriorities(void);
// The priority of client (0 or 1); -1 when out of range or not initialised.
int TR_GetClientPriority(int client);
// The request list of client's priority; null when out of range or not initialised.
RequestList* TR_GetClientRequestList(int client);
