// The KVT synchronisation block (sfun_sync_kvt10p): makes a KVT timer card
// the model's time base. Parameters (7): base address (ISA) or card index
// (PCI) as hexadecimal text; IRQ choice 0 to 5 (IRQ 0, 3, 5, 6, 7, 9); bus
// (1 ISA, 2 PCI); card type 1 to 3; time base (1 internal 1 us, 2 internal
// 0.5 us, 3 external clock); external clock frequency in Hz; precision
// (1 high, 2 low). No ports, no states, 20 integer work words.
#pragma once

#include "simstruc.h"

enum {
    SFUN_SYNC_KVT10P_PARAMS = 7,
    SFUN_SYNC_KVT10P_OPTIONS = 2,  // the block's options word
    SFUN_SYNC_KVT10P_START_ERROR = 2,
};

// Fills the block's method slots. Called by the model's registration function.
void sfun_sync_kvt10p(SimStruct* S);
