// The process-wide list of reserved Am9513 counters: one record per timer-chip
// base address, a byte of counter bits for each of the (up to four) chips at
// that base. Monitoring and the KVT time base reserve their counters here
// before programming them, so that two users never share a counter.
#pragma once
#include <cstddef>
#include <cstdint>

// One base address's reservations. Records are added at the head of gpKVT and
// never freed (they stay reachable from it until the process ends).
struct KVT_List {
    uint32_t base;        // chip base address
    uint8_t chip[4];      // chip 1 to 4: bit n - 1 set when counter n is reserved
    KVT_List* next;
};

// Head of the list; null until the first reservation.
extern KVT_List* gpKVT;

// Allocator of new records (malloc). A test may replace it to make the
// allocation fail; null results are reported, never dereferenced.
extern void* (*VeKvtListAlloc)(size_t size);

// Reserves counter (1 to 5) of chip (1 to 4) at base. 0 when newly reserved;
// the counter's bit (1 << (counter - 1)) when it was reserved already; -1 when
// no record could be allocated, or for a chip or counter out of range (nothing
// is changed then).
int Counter9513Used(uint32_t base, int chip, int8_t counter);
