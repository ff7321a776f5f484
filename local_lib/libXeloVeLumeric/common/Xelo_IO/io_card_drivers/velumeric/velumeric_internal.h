// What the driver's files share between them and no caller needs: traced
// register access and the release of the shared enumeration.
#pragma once
#include <cstdint>

#include "velumeric.h"

// A register read (0 in no-hardware mode), traced with doTrace.
uint32_t VelumericRead(bdData* d, volatile uint8_t* reg);
// A register write (none in no-hardware mode), traced with doTrace.
void VelumericWrite(bdData* d, volatile uint8_t* reg, uint32_t value);
// Unmaps and removes the shared enumeration and releases its name when no
// module of any process uses it.
void VesystemReleaseShared(void);
// Allocates the board array of the enumeration when missing. 1, or -1 when
// out of memory.
int VesystemAllocBoards(void);
// Enumerates the boards once per process (once per machine with
// VELUMERIC_SHARE_MEM, the others waiting for the enumeration-done byte).
// forAttach adds the module attach's messages. The driver's enumeration
// result, 1 when already enumerated or enumerated by another process, -1
// when the shared memory cannot be created or opened or is never completed.
int VesystemEnumerate(int forAttach);
// The read position of port 0's DMA ring after a damaged entry: where the
// board's DMA position register says it writes next, or the ring's start
// when that cannot be an entry's start (beyond the ring, not on a word, or
// without room for the largest entry before the ring's end).
uint8_t* VelumericRingResync(bdData* d);
// The polling receive of velumeric_bdTimeRecvPolling (boardCall true: a
// damaged FIFO packet is the information "CRC error") and of the module's
// velumeric_timeRecvPolling (false: the error "CRC error H:%x C:%x").
int VelumericTimeRecvPolling(bdStruct* b, int port, int timeoutMs, uint32_t* buffer, int* status, bool boardCall);
// Frees a board's driver record (lists, mutex, register mapping).
void VelumericReleaseBoardData(bdStruct* board);
// Hands a received port-0 packet (data words less the trailing word) to the
// first registration of the board's receive list for a port-0 module of the
// packet's source node. A damaged packet (header bit 31) passes 0 words and
// is counted.
void VelumericDispatch(VeListNode* recvList, uint32_t header, int count, const uint32_t* data);
// VELUMERIC_SEND_DEBUG and VELUMERIC_RECV_DEBUG, read by board initialisation:
// every word written for a send, every word received, is traced.
extern int sendDebug, recvDebug;
