// The subsystem link's per-step exchange: deferred sends, status sends and
// the multi-receive that merges the peers' status words.
#pragma once
#include <cstdint>

struct RtShMem;

// Sends every deferred link.
void XeloMultiSend(RtShMem* mem);
// Sends the status links of the listed nodes (0-ended).
void XeloSendStatus(RtShMem* mem, const int32_t* nodeList);
// Receives the links of one list (0 all, otherwise the status links only)
// and merges the status.
void XeloMultiReceive(RtShMem* mem, int statusOnly);
// Builds the receive lists. 0, 22 or 12.
int XeloInitMultiRecvLists(RtShMem* mem);
// The per-step send and receive hooks of a model's send and receive blocks. 0.
int XeloSendRt(RtShMem* mem, int node);
int XeloRecvRt(RtShMem* mem, int node);
