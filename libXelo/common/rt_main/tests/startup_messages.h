// What the start-up tests read back of the system-control memory: every
// message queued in its start-up list, in order, and how many of them hold a
// text.
#pragma once
#include <string>
#include <vector>

#include "XeloSystemCtrl.h"

namespace startuptest {

// Every message queued in the system-control memory's start-up list (none
// without a memory).
inline std::vector<std::string> Messages() {
    std::vector<std::string> texts;
    SystemControlMemory* mem = XeloSystemCtrl_Memory();
    if (!mem) return texts;
    const int32_t slots = XeloSystemCtrl_SlotCount(mem);
    for (int32_t i = 0; i < mem->startupCount && i < slots; i++) {
        const SystemRequestSlot* s = XeloSystemCtrl_Slot(mem, i);
        texts.emplace_back(s->text, size_t(s->header.textLength > 0 ? s->header.textLength : 0));
    }
    return texts;
}

// How many queued messages hold the text what.
inline int CountMessages(const std::string& what) {
    int n = 0;
    for (const auto& t : Messages())
        if (t.find(what) != std::string::npos) n++;
    return n;
}

}  // namespace startuptest
