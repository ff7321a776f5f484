// Circular doubly linked lists with a counting sentinel head. Elements are
// heap records; nothing is locked, the owner of a list serialises its use.
#include "XeloListUtils.h"

#include <cstdlib>

// Keeps each list as a ring through a sentinel head, so insertion and removal need no special case
// for an empty list or an end. Every node points to its head, which lets an element stand for its
// list in VeListInsert and DestroyList. The data pointers stay the caller's: removal hands one
// back, and destroying a list frees only nodes.
VeListNode* VeCreateList(void) {
    VeListNode* head = static_cast<VeListNode*>(malloc(sizeof(VeListNode)));
    if (!head) return nullptr;
    head->head = head;
    head->next = head;
    head->previous = head;
    head->data = head;
    head->count = 0;
    return head;
}

VeListNode* VeListInsert(VeListNode* head, void* data) {
    if (!head) return nullptr;
    head = head->head;
    VeListNode* element = static_cast<VeListNode*>(malloc(sizeof(VeListNode)));
    if (!element) return nullptr;
    element->head = head;
    element->data = data;
    element->count = 0;
    element->next = head;
    element->previous = head->previous;
    head->previous->next = element;
    head->previous = element;
    head->count++;
    return element;
}

void* VeListRemove(VeListNode* element) {
    // Only a head is its own head; removing it would orphan the elements.
    if (!element || element->head == element) return nullptr;
    element->previous->next = element->next;
    element->next->previous = element->previous;
    element->head->count--;
    void* data = element->data;
    free(element);
    return data;
}

int DestroyList(VeListNode* element) {
    if (!element) return -1;
    VeListNode* head = element->head;
    VeListNode* e = head->next;
    while (e != head) {
        // Read before the free, as e is gone afterwards.
        VeListNode* next = e->next;
        free(e);
        e = next;
    }
    free(head);
    return 0;
}

VeListNode* VeListGetNext(VeListNode* element) { return element ? element->next : nullptr; }

VeListNode* VeListGetPrevious(VeListNode* element) { return element ? element->previous : nullptr; }
