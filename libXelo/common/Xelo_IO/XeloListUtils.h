// Circular doubly linked lists of data pointers, used by the drivers for
// module registrations and replies. A list is its head: a sentinel element
// whose head and data pointers point to itself and whose count is the
// number of elements.
#pragma once
#include <cstdint>

// One element (or the head) of a list. Process-private.
struct VeListNode {
    VeListNode* head;      // the list's head (the head: itself)
    VeListNode* next;
    VeListNode* previous;
    void* data;            // the head: itself
    int32_t count;         // the head: number of elements; unused elsewhere
};

// A new empty list (its head), or null when out of memory.
VeListNode* VeCreateList(void);
// Appends data at the tail of the list and counts it. The new element, or
// null for a null head or when out of memory.
VeListNode* VeListInsert(VeListNode* head, void* data);
// Unlinks and frees element and uncounts it. Its data, or null (nothing
// changed) for null or a list head.
void* VeListRemove(VeListNode* element);
// Frees every element of element's list, then its head. 0, or -1 for null.
int DestroyList(VeListNode* element);
// The next element (the head after the last), or null for null.
VeListNode* VeListGetNext(VeListNode* element);
// The previous element (the head before the first), or null for null.
VeListNode* VeListGetPrevious(VeListNode* element);
