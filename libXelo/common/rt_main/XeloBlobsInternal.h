// The registry of blob callbacks: parts of the target program (device
// blocks, user code) register one callback per blob id while the model
// starts; the blob service looks them up when the host puts or gets a blob.
#pragma once
#include <cstdint>

enum {
    XELO_BLOB_ID_SIZE = 256,  // characters of an id that count (and that a cell stores)
};

// A blob callback. mode 0 (put): data points at the blob and *length holds
// its size. mode 1 (get): data is a void** where the callback stores the
// address of the blob to send, and *length receives its size in bytes (0 or
// a null address: no blob). value is the user value given at registration.
typedef void (*XeloBlobCallback)(int32_t mode, void* data, int32_t* length, int32_t value);

// One registered id (a singly linked list in registration order).
struct BlobCallbackCell {
    char id[XELO_BLOB_ID_SIZE];  // NUL-padded; not NUL-ended when 256 characters long
    XeloBlobCallback callback;
    int32_t value;
    BlobCallbackCell* next;
};

// The head cell of the list (its id is empty; the cells follow it); null
// until the first registration.
extern BlobCallbackCell* g_pHead;

// Registers callback and value for id (its first 256 characters). 0; 22
// when the id has a callback already (the first stays); 12 without memory
// (also for a null id).
int XeloBlobs_RegisterCallback(const char* id, XeloBlobCallback callback, int32_t value);
// The number of registered ids.
int XeloBlobs_GetRegisteredIdCount(void);
// Copies the ids (256 characters each, registration order) into buffer of
// capacity ids. The number copied; 0 when buffer is null, the registry is
// empty or capacity is below the count.
int XeloBlobs_GetRegisteredIdList(char* buffer, int capacity);
// 1 when the first cell with id has a callback, else 0.
int XeloBlobs_IdHasCallbackRegistered(const char* id);
// Fills *callback and *value from the first cell with id; leaves them
// unchanged when there is none.
void XeloBlobs_GetCallbackFromId(const char* id, XeloBlobCallback* callback, int32_t* value);
// 1 when any cell has callback, else 0.
int XeloBlobs_IsCallbackRegistered(XeloBlobCallback callback);
// Frees every cell and leaves the registry empty. 0.
int XeloBlobs_Reset(void);

// ---- List helpers ----
// A zero-filled cell, or null without memory.
BlobCallbackCell* AllocateBlobCell(void);
// The head cell, or null when the list has not been created.
BlobCallbackCell* GetListHead(void);
// 1 when the list holds no cell behind its head (or does not exist).
int IsListEmpty(void);
// Creates the head cell when missing. 0, or 12 without memory.
int InitializeList(void);
// Frees the head and every cell.
void DestroyList(void);
// Appends cell at the tail. 0, or 12 when the list cannot be created.
int AddToCallbackList(BlobCallbackCell* cell);
