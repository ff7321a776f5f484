// The subsystem link's registration of data links and its per-step exchange:
// deferred sends, status sends, and the multi-receive of every incoming link
// that forwards and merges the peers' status words.
#pragma once
#include <cstddef>
#include <cstdint>

#include "CommRt.h"
#include "XeloGlobals.h"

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

// ---- Master/slave status links ----
struct ExtraInfoBlock;

// The link record each subsystem sends to all others through the controller
// (the data of its ExtraInfoBlock, 108 bytes, little-endian words).
struct LinkRecord {
    uint32_t numSubsysOnMachine;           // 0: subsystems assigned to this machine, this one included
    uint32_t logicalNode;                  // 4
    uint32_t forwardRequest;               // 8: 1 when this subsystem asks for status forwarding
    uint32_t forwarder;                    // 12: 0 when sent; filled in by each receiver
    uint32_t sentBeforeAnyRecv[XELO_MAX_NODES];  // 16: per node, the send link to it came before any receive
};
static_assert(sizeof(LinkRecord) == 108, "LinkRecord is 108 bytes");
static_assert(offsetof(LinkRecord, logicalNode) == 4 && offsetof(LinkRecord, forwardRequest) == 8 &&
                  offsetof(LinkRecord, forwarder) == 12 && offsetof(LinkRecord, sentBeforeAnyRecv) == 16,
              "LinkRecord offsets");
enum { XELO_LINK_RECORD_SIZE = 108 };

// The slaves whose status reaches the master through a forwarder, and their count.
extern int32_t listRemoveStatus[XELO_MAX_NODES];
extern int8_t nbStatusToRem;

// What the status-link set-up calls outside itself (a test replaces the exchange).
struct XeloLienServices {
    int (*exchange)(uint16_t stage, const ExtraInfoBlock* block, uint8_t** reply);
};
extern XeloLienServices XeloLienServ;

// Builds the status links between the master and its slaves: exchanges the
// link records through the controller, chooses the status forwarders, fills
// the status send, status peer, slave, master and forward lists of mem and
// registers the status blocks on its links. 1 when the status send list is
// not empty (NeedSendStatus), else 0; 12 when the record cannot be had
// (error status 23); 5 when the exchange fails or its reply is not a set of
// well-formed link records (error status set by the exchange, or 14). A
// forwarding slot (node + logNodeMax) beyond the last record or on a listed
// node is refused with error status 2 and that status is not forwarded.
int LienMasterSlave(RtShMem* mem);
