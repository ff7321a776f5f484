// The registry of blob callbacks: a singly linked list of cells in
// registration order behind a head cell. Ids compare on their first 256
// characters. Registration runs while the model starts and lookups in the
// step loop, both in the main thread, so no lock is taken.
#include "XeloBlobsInternal.h"

#include <cstdlib>
#include <cstring>

#include "XeloPrint.h"

#define TAG_FILE "XeloBlobsInternal"

BlobCallbackCell* g_pHead = nullptr;

namespace {

// The id of a cell as a comparable text (at most 256 characters).
bool SameId(const BlobCallbackCell* cell, const char* id) {
    return strncmp(cell->id, id, XELO_BLOB_ID_SIZE) == 0;
}

BlobCallbackCell* FindCell(const char* id) {
    if (id == nullptr || g_pHead == nullptr) return nullptr;
    for (BlobCallbackCell* c = g_pHead->next; c != nullptr; c = c->next)
        if (SameId(c, id)) return c;
    return nullptr;
}

}  // namespace

BlobCallbackCell* AllocateBlobCell(void) {
    return static_cast<BlobCallbackCell*>(calloc(1, sizeof(BlobCallbackCell)));
}

BlobCallbackCell* GetListHead(void) { return g_pHead; }

int IsListEmpty(void) { return g_pHead == nullptr || g_pHead->next == nullptr; }

int InitializeList(void) {
    if (g_pHead != nullptr) return 0;
    g_pHead = AllocateBlobCell();
    return g_pHead ? 0 : 12;
}

void DestroyList(void) {
    BlobCallbackCell* c = g_pHead;
    while (c != nullptr) {
        BlobCallbackCell* next = c->next;
        free(c);
        c = next;
    }
    g_pHead = nullptr;
}

int AddToCallbackList(BlobCallbackCell* cell) {
    if (InitializeList() != 0) return 12;
    BlobCallbackCell* tail = g_pHead;
    while (tail->next != nullptr) tail = tail->next;
    cell->next = nullptr;
    tail->next = cell;
    return 0;
}

int XeloBlobs_RegisterCallback(const char* id, XeloBlobCallback callback, int32_t value) {
    if (id == nullptr) return 12;
    if (FindCell(id) != nullptr) return 22;
    BlobCallbackCell* cell = AllocateBlobCell();
    if (cell == nullptr) return 12;
    // 256 characters at most; the zero-filled cell pads it with NULs
    memcpy(cell->id, id, strnlen(id, XELO_BLOB_ID_SIZE));
    cell->callback = callback;
    cell->value = value;
    if (AddToCallbackList(cell) != 0) {
        free(cell);
        return 12;
    }
    XELO_INFO(1, "blobs: new callback function registered for blob id \"%.256s\"", cell->id);
    return 0;
}

int XeloBlobs_GetRegisteredIdCount(void) {
    int n = 0;
    if (g_pHead != nullptr)
        for (const BlobCallbackCell* c = g_pHead->next; c != nullptr; c = c->next) n++;
    return n;
}

int XeloBlobs_GetRegisteredIdList(char* buffer, int capacity) {
    if (buffer == nullptr || IsListEmpty()) return 0;
    const int count = XeloBlobs_GetRegisteredIdCount();
    if (capacity < count) return 0;
    int n = 0;
    for (const BlobCallbackCell* c = g_pHead->next; c != nullptr; c = c->next, n++)
        memcpy(buffer + size_t(n) * XELO_BLOB_ID_SIZE, c->id, XELO_BLOB_ID_SIZE);
    return n;
}

int XeloBlobs_IdHasCallbackRegistered(const char* id) {
    const BlobCallbackCell* c = FindCell(id);
    return c != nullptr && c->callback != nullptr ? 1 : 0;
}

void XeloBlobs_GetCallbackFromId(const char* id, XeloBlobCallback* callback, int32_t* value) {
    const BlobCallbackCell* c = FindCell(id);
    if (c == nullptr) return;
    if (callback) *callback = c->callback;
    if (value) *value = c->value;
}

int XeloBlobs_IsCallbackRegistered(XeloBlobCallback callback) {
    if (g_pHead == nullptr) return 0;
    for (const BlobCallbackCell* c = g_pHead->next; c != nullptr; c = c->next)
        if (c->callback == callback) return 1;
    return 0;
}

int XeloBlobs_Reset(void) {
    DestroyList();
    return 0;
}
