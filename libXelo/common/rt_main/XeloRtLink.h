// The subsystem link's registration of data links and its per-step exchange:
// deferred sends, status sends, and the multi-receive of every incoming link
// that forwards and merges the peers' status words.
#pragma once
#include <cstdint>

#include "CommRt.h"

struct RtShMem;

// ---- Node lists of RtShMem (count, then the nodes) ----
// Appends node. 0, or -1 when the list is full (22 nodes).
int XeloRtListAdd(int32_t* list, int32_t node);
// 1 when node is in the list, else 0.
int XeloRtListHas(const int32_t* list, int32_t node);

// ---- Registration ----
// Registers a receive link from node. 0; 22 after "Invalid logical node (%d)"
// when node is not 0 to 22; or CommRtRecvInit's failure.
int XeloRecvRtInit(RtShMem* mem, int node, double period, const CommRtBlkList* blockList);
// Registers a send link to node. 0; 22 as above; CommRtSendInit's failure;
// 1 (error status 42) when, with orderCheck set, a send to the master comes
// after a receive link (a send to another node after a receive only warns).
int XeloSendRtInit(RtShMem* mem, int node, int orderCheck, double period, const CommRtBlkList* blockList);

// ---- Per step ----
// A send block's hook: sends the link to node now or defers it to
// XeloMultiSend. 0 (also for a node outside 0 to 22, which is ignored).
int XeloSendRt(RtShMem* mem, int node);
// A receive block's hook: runs this step's exchange once (sends, status,
// multi-receive in the subsystem's order). 0 (a node outside 0 to 22 is ignored).
int XeloRecvRt(RtShMem* mem, int node);
// Sends every deferred link, then empties the deferred list. A failure
// outside reset sets error status 13.
void XeloMultiSend(RtShMem* mem);
// Sends the status links of the listed nodes (count, then nodes; null: none).
// A failure outside reset sets error status 13.
void XeloSendStatus(RtShMem* mem, const int32_t* nodeList);
// Builds the XferLists of all receive links and of the status receive links.
// 0; 22 when a link in use has a kind outside 1 to 9; 12 out of memory.
int XeloInitMultiRecvLists(RtShMem* mem);
// Receives the links of one list (statusOnly 0: all links; otherwise the
// status links), forwards the master's status, runs the execute-I/O
// callbacks at reception and merges the status words. Failures request stop
// on error (error status 17 for a link with a peer outside 1 to 22).
void XeloMultiReceive(RtShMem* mem, int statusOnly);

// Sets up the status links between the master and its slaves. Returns
// whether this subsystem sends its status every step (NeedSendStatus).
// Placeholder until the master/slave links land: a model of one subsystem
// has none, so 0.
int LienMasterSlave(RtShMem* mem);
