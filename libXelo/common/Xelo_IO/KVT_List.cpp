// Reserved-counter list of the Am9513 chips: a singly linked list of records,
// one per base address, searched from the head. No locking: reservations are
// made by the main thread during start-up.
#include "KVT_List.h"

#include <cstdlib>

KVT_List* gpKVT = nullptr;
void* (*VeKvtListAlloc)(size_t size) = malloc;

int Counter9513Used(uint32_t base, int chip, int8_t counter) {
    if (chip < 1 || chip > 4 || counter < 1 || counter > 5) return -1;
    uint8_t bit = uint8_t(1u << (counter - 1));

    KVT_List* rec = gpKVT;
    while (rec && rec->base != base) rec = rec->next;
    if (rec && (rec->chip[chip - 1] & bit)) return bit;

    if (!rec) {
        rec = static_cast<KVT_List*>(VeKvtListAlloc(sizeof(KVT_List)));
        if (!rec) return -1;
        rec->base = base;
        for (uint8_t& c : rec->chip) c = 0;
        rec->next = gpKVT;
        gpKVT = rec;
    }
    rec->chip[chip - 1] |= bit;
    return 0;
}
