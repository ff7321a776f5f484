// The snapshot service: set-up, taking, checking and restoring snapshot
// files, user regions, and the feedback frames of target client 3.
#pragma once
#include <cstdint>

struct SimStruct;
struct ClientRegistration;

extern int32_t statusSnapshot;
extern int32_t snapshotPending[2];
extern void* snapshotData;  // the restore buffer (the file size of this program's snapshots)

// The snapshot service's naming state: the path of the next snapshot, the
// default and step-0 base names, the take request's use-index flag and
// comment, and the snapshot counter (1 at set-up).
struct XeloSnapshotService {
    int16_t setUp;
    char path[308];
    char baseName[611];
    char baseNameStep0[611];
    int16_t useIndex;
    char comment[2050];
    int32_t counter;
};
extern XeloSnapshotService snapshot;

enum {
    XELO_SNAPSHOT_VERSION = 3010,
    XELO_SNAPSHOT_FIXED_HEADER = 38,     // bytes before the model's name
    XELO_SNAPSHOT_FEEDBACK_MAX = 548,    // largest feedback frame: 36 + 512
    XELO_SNAPSHOT_TARGET_CLIENT = 3,
    XELO_SNAPSHOT_HOST_PATH_AT = 8,      // the request's path field: bytes 8 to 310
    XELO_SNAPSHOT_HOST_COMMENT_AT = 311, // the request's comment field: 2050 bytes from 311
};

// Sets the service up (pre-run set-up): 1, -1 (registration) or 12 (memory).
int XeloSnapshot_Init(SimStruct* model);
// Registers target client 3 with its two buffers; 0 or the registration's error.
int XeloSnapshot_Alloc(ClientRegistration* snapshotClient);
// Adds a user region before XeloSnapshot_Init; 1, or -1 (snapshots off, set up already, bad region, memory).
int XeloSnapshotRegister(void* address, int32_t size, const char* name);
// Frees everything the service holds (close).
void XeloSnapshot_FreeData(void);
// Command 1 writes the data part into buffer 0 and posts its write to the
// file at snapshot.path; other commands do nothing. Returns statusSnapshot
// (12 when the take is refused: not set up, path too long, the previous
// snapshot still being written, request list full).
int XeloSnapshot_Take(SimStruct* model, int command, int announce);
// When the engine has released buffer 0: takes it back, statusSnapshot = 9,
// or 12 when the file could not be written (reported). Returns statusSnapshot.
int XeloSnapshot_IsDone(void);
// Reads and checks the whole file at snapshot.path; 14 becomes 13 or 12. Returns statusSnapshot.
int XeloSnapshot_RestorePrep(SimStruct* model);
// Applies the checked file (checked again first; nothing changes on a failure); 10 becomes 11 (12 on failure).
int XeloSnapshot_Restore(SimStruct* model);
// Sends a feedback frame to the host on the master (0 elsewhere); the request writer's result.
int XeloSnapshot_Feedback(int command, int value, const char* text);
// Waits until the engine has released buffer 0; 0, or -1 at the bound or the
// stop flag, or when the file could not be written (reported).
int XeloSnapshot_WaitIsDone(void);
// Marks the name in snapshot.path as one the target gave its own snapshot
// (reason: XELO_OWN_STEP0_SNAPSHOT or XELO_OWN_TRIM_SNAPSHOT), or, with
// null, as one the host gave. The next take of an own name makes the file
// one of the target's own (XeloOwnFile_Claim): no name from outside reaches
// it afterwards, while the target itself may write it again.
void XeloSnapshot_NameOwn(const char* reason);
// Takes the step-0 snapshot and waits until it is written; 0, or -1 when it failed.
int XeloSnapshot_TakeStepZero(SimStruct* model);
// Handler of host client 2; len is the payload's length. 0, or -1 on a malformed request.
int XeloSnapshot_Recv(void* data, const uint8_t* message, int32_t len);

// The registration of target client 3 (null before XeloSnapshot_Init).
ClientRegistration* XeloSnapshot_Client(void);
// The bytes a snapshot file of this program holds at most (0 before set-up or when off).
int32_t XeloSnapshot_FileSize(void);
