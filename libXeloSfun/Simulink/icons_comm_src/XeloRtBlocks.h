// The model's inter-subsystem send and receive blocks: each carries one
// message of a size set per run to or from one peer subsystem, through the
// subsystem link (XeloSendRtInit/XeloRecvRtInit at start, XeloSendRt/
// XeloRecvRt every step). A message starts with the sender's step number (a
// double) and is filled with bytes derived from it; the receiver checks both,
// so a lost, repeated, reordered or corrupted message sets an error status.
#pragma once
#include <cstdint>

struct RtShMem;

enum { XELO_RT_BLOCK_MIN_SIZE = 8, XELO_RT_BLOCK_MAX = 22 };

struct XeloRtBlock {
    int send;           // 1 send block, 0 receive block
    int node;           // the peer's logical node
    uint32_t size;      // message bytes, at least 8
    double period;      // seconds
    uint8_t* message;   // size bytes
    int received;       // receive: messages taken so far
    double lastStamp;   // receive: the step the last message carried
    double lastOwnStep; // receive: this subsystem's step when it came
    // receive, set after the start: the stamp advances by peerSteps for every
    // ownSteps of this subsystem's steps (the sender's steps are shorter or
    // longer when the two run at different rates); 0 counts as 1
    uint32_t peerSteps;
    uint32_t ownSteps;
};

// Starts a send block to node (orderCheck as XeloSendRtInit's). 0; 22 for a
// size below 8 or a bad node; 12 out of memory; XeloSendRtInit's failure.
int XeloRtSendBlockStart(RtShMem* mem, XeloRtBlock* b, int node, uint32_t size, double period, int orderCheck);
// Starts a receive block from node. Results as XeloRtSendBlockStart.
int XeloRtRecvBlockStart(RtShMem* mem, XeloRtBlock* b, int node, uint32_t size, double period);
// A send block's outputs: stamps the message with this step and sends it. 0.
int XeloRtSendBlockOutputs(RtShMem* mem, XeloRtBlock* b);
// A receive block's outputs: runs the step's exchange and checks the message
// it received: its filler must match its stamp, and its stamp must have
// advanced as this subsystem's step did since the last one (scaled by
// peerSteps / ownSteps). 0, or 17 after an error line (the step expected, from
// the last message taken) and error status 17 (source "XeloRtRecvBlock") when
// the check fails. Nothing is checked when the exchange failed (an error
// status is set) or a stop cut it short.
int XeloRtRecvBlockOutputs(RtShMem* mem, XeloRtBlock* b);
// Frees the block's message. Nothing for a block never started.
void XeloRtBlockTerminate(XeloRtBlock* b);

// The blocks of a run from a text of blank-separated items
// "send:NODE:SIZE:PERIOD" or "recv:NODE:SIZE:PERIOD" (for instance the value
// of XELO_RT_BLOCKS), in their order, into blocks (room for max). The number
// read, or -1 for an item that does not parse (nothing started).
int XeloRtBlocksParse(const char* text, XeloRtBlock* blocks, int max);
// Starts every parsed block in order (sends with orderCheck 1). 0 or the
// first failure.
int XeloRtBlocksStart(RtShMem* mem, XeloRtBlock* blocks, int count);
