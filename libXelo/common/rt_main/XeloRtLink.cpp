// The subsystem link's data-link registration and per-step exchange over the
// links of the real-time shared memory. Everything here runs in the thread
// that carries the inter-node communication, so nothing is locked; the
// transfers themselves are the connection layer's.
#include "XeloRtLink.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "XeloBytes.h"
#include "XeloController.h"
#include "XeloDataServices.h"
#include "XeloGlobals.h"
#include "XeloIO.h"
#include "XeloMRate.h"
#include "XeloNodeMap.h"
#include "XeloPrint.h"
#include "XeloRtShMem.h"
#include "XeloStatus.h"
#include "XeloTasking.h"
#include "plat/ports.h"

#define TAG_FILE "XeloRtIf"

namespace {

const char* Tag() { return global_print_level <= 3 ? TAG_FILE : ""; }

#define ERR(...) XeloPrintDebug(XELO_PREFIX_ERROR, Tag(), __VA_ARGS__)
#define WARN(...) XeloPrintDebug(XELO_PREFIX_WARNING, Tag(), __VA_ARGS__)
#define INFO(level, ...)                                                                        \
    do {                                                                                        \
        if (global_print_level <= (level)) XeloPrintDebug(XELO_PREFIX_INFO, Tag(), __VA_ARGS__); \
    } while (0)

inline void Marker(uint8_t v) {
    if (timing_outp) out8(0x378, v);
}

inline bool ValidNode(int node) { return node >= 0 && node < XELO_MAX_NODES; }

inline int MasterNode(void) { return LogicalNodes.node[0]; }

inline int ListCount(const int32_t* list) {
    if (!list || list[0] <= 0) return 0;
    return list[0] < XELO_RT_LIST_NODES ? list[0] : XELO_RT_LIST_NODES;
}

// A set error status asks every peer to stop.
inline void StopOnErrorIfSet(void) {
    if (XeloErrorStatus.load() != 0) XeloStatusSetCommand(&StatusRequest, XELO_CMD_STOP_ON_ERROR);
}

// The decimation rule: true when this call transfers. With everyCall set
// every call does; otherwise the link's counter rises and the link transfers
// when it reaches its decimation, the counter then restarting at 0.
bool Due(RtConn* c, bool everyCall) {
    if (everyCall) return true;
    if (++c->stepCount < c->decimation) return false;
    c->stepCount = 0;
    return true;
}

inline bool RunningState(void) {
    const int32_t s = XeloExecState.load();
    return s == XELO_STATE_RUNNING || s == XELO_STATE_SINGLE_STEP;
}

int Send(RtConn* c) {
    Marker(0x22);
    const int rc = CommRtXfer(c);
    Marker(2);
    return rc;
}

// The name of node for a message: "unknow" when the node map has none.
void SubsystemName(int node, char* out, size_t size) {
    const char* n = GetSubSysNameFromLogNode(node);
    snprintf(out, size, "%s", n ? n : "unknow");
}

void FreeXferLists(uint32_t* slot) {
    XferLists* l = static_cast<XferLists*>(CommRtPointer(*slot));
    if (l) {
        for (int k = 0; k < l->count && k < COMMRT_NUMBER_TYPES; k++) free(l->lists[k]);
        free(l);
        CommRtPointerRelease(*slot);
    }
    *slot = 0;
}

// One XferLists of the receive links in use (statusOnly: those that carry
// status), per kind in ascending commType, the links in node order.
// 0, 22 or 12; *out is null on failure.
int BuildXferLists(RtShMem* mem, bool statusOnly, XferLists** out) {
    *out = nullptr;
    int perKind[COMMRT_NUMBER_TYPES] = {};
    for (int n = 0; n < XELO_MAX_NODES; n++) {
        const RtNode& r = mem->nodeRecv[n];
        if (!r.inUse || (statusOnly && !r.statusRecv)) continue;
        const uint16_t k = r.rtConn.commType;
        if (k == COMMRT_TYPE_UNKNOWN || k >= COMMRT_NUMBER_TYPES) return 22;
        perKind[k]++;
    }
    XferLists* lists = static_cast<XferLists*>(calloc(1, sizeof(XferLists)));
    if (!lists) return 12;
    for (uint16_t k = 1; k < COMMRT_NUMBER_TYPES; k++) {
        if (perKind[k] == 0) continue;
        XferList* l = static_cast<XferList*>(calloc(1, sizeof(XferList)));
        if (!l) {
            for (int i = 0; i < lists->count; i++) free(lists->lists[i]);
            free(lists);
            return 12;
        }
        for (int n = 0; n < XELO_MAX_NODES; n++) {
            RtNode& r = mem->nodeRecv[n];
            if (!r.inUse || (statusOnly && !r.statusRecv) || r.rtConn.commType != k) continue;
            l->xfers[l->numXfers++] = &r.rtConn;
            const CommRtBlkList* b = CommRtBlocks(&r.rtConn);
            if (b) l->total += b->total;
        }
        lists->lists[lists->count++] = l;
    }
    *out = lists;
    return 0;
}

}  // namespace

int XeloRtListAdd(int32_t* list, int32_t node) {
    if (!list) return -1;
    if (list[0] < 0) list[0] = 0;
    if (list[0] >= XELO_RT_LIST_NODES) return -1;
    list[1 + list[0]] = node;
    list[0]++;
    return 0;
}

int XeloRtListHas(const int32_t* list, int32_t node) {
    const int n = ListCount(list);
    for (int i = 0; i < n; i++)
        if (list[1 + i] == node) return 1;
    return 0;
}

int XeloRecvRtInit(RtShMem* mem, int node, double period, const CommRtBlkList* blockList) {
    assert(mem != nullptr);
    if (!ValidNode(node)) {
        ERR("Invalid logical node (%d)", node);
        return 22;
    }
    RtNode* r = &mem->nodeRecv[node];
    const int rc = CommRtRecvInit(&r->rtConn, node, blockList);
    if (rc != 0) return rc;
    r->inUse = 1;
    r->rtConn.period = period;
    mem->nbRecvLinks++;
    return 0;
}

int XeloSendRtInit(RtShMem* mem, int node, int orderCheck, double period, const CommRtBlkList* blockList) {
    assert(mem != nullptr);
    if (!ValidNode(node)) {
        ERR("Invalid logical node (%d)", node);
        return 22;
    }
    RtNode* s = &mem->nodeSend[node];
    const int rc = CommRtSendInit(&s->rtConn, node, blockList);
    if (rc != 0) return rc;
    s->inUse = 1;
    s->rtConn.period = period;
    // (a full list already holds every node a link can go to)
    XeloRtListAdd(mem->dataSendList, node);
    mem->nbSendLinks++;
    s->sendOrder = mem->nbSendLinks;
    if (mem->nbRecvLinks == 0) s->sentBeforeAnyRecv = 1;

    if (mem->nbRecvLinks > 0 && orderCheck) {
        char self[XELO_NODEMAP_BUFFER], peer[XELO_NODEMAP_BUFFER];
        SubsystemName(XeloLogicalNode, self, sizeof self);
        SubsystemName(node, peer, sizeof peer);
        if (node == MasterNode()) {
            ERR("'%s' must send data to the Master before receiving its input.\n"
                "          '%s' must currently wait for data from another subsystem before it can send data to '%s'.\n"
                "          The model should be modified accordingly.",
                self, self, peer);
            XeloSetErrorStatus(42, "XeloSendRtInit");
            return 1;
        }
        WARN("Risk of Deadlock.\n"
             "          '%s' must currently wait for data from another subsystem before\n"
             "          it can send data to subsystem '%s'. To maximize parallel communication,\n"
             "          have '%s' send data to '%s' before receiving data from other subsystem.\n"
             "          Just adding an _s to the outport name does not create a state variable.\n"
             "          The model should be modified accordingly.",
             self, peer, self, peer);
    }
    return 0;
}

int XeloSendRt(RtShMem* mem, int node) {
    if (!mem || !ValidNode(node)) return 0;
    RtNode* s = &mem->nodeSend[node];
    bool defer = false;
    if (!sendStateFirst) {
        if (XeloMaster)
            defer = s->sentBeforeAnyRecv || mem->nbRecvLinks == 0;
        else
            defer = node == MasterNode() && s->sentBeforeAnyRecv && nbSubSys > 2;
    }
    if (defer) {
        if (mem->nbDeferredSends < XELO_MAX_NODES) mem->deferredSends[mem->nbDeferredSends++] = node;
        return 0;
    }
    if (!Due(&s->rtConn, !RunningState())) return 0;
    StopOnErrorIfSet();
    Send(&s->rtConn);
    return 0;
}

int XeloRecvRt(RtShMem* mem, int node) {
    if (!mem || !ValidNode(node)) return 0;
    Marker(2);
    if (mem->exchangePending) {
        if (!XeloMaster || sendStateFirst) {
            if (mem->nbDeferredSends) XeloMultiSend(mem);
            if (NeedSendStatus) XeloSendStatus(mem, mem->statusSendList);
            XeloMultiReceive(mem, 0);
        } else {
            XeloMultiReceive(mem, 0);
            if (mem->nbDeferredSends) XeloMultiSend(mem);
            if (NeedSendStatus) XeloSendStatus(mem, mem->statusSendList);
        }
        mem->exchangePending = 0;
    }
    Marker(2);
    return 0;
}

void XeloMultiSend(RtShMem* mem) {
    if (!mem) return;
    const uint32_t n = mem->nbDeferredSends < uint32_t(XELO_MAX_NODES) ? mem->nbDeferredSends : uint32_t(XELO_MAX_NODES);
    const bool everyCall = !RunningState();
    for (uint32_t i = 0; i < n; i++) {
        const int node = mem->deferredSends[i];
        if (!ValidNode(node)) continue;
        RtNode* s = &mem->nodeSend[node];
        if (s->statusSend) StopOnErrorIfSet();
        if (!Due(&s->rtConn, everyCall)) continue;
        if (Send(&s->rtConn) != 0 && XeloExecState.load() != XELO_STATE_RESET) {
            ERR("XeloMultiSend: Cannot send data to logical node %d", node);
            XeloSetErrorStatus(13, "XeloMultiSend");
        }
    }
    mem->nbDeferredSends = 0;
}

void XeloSendStatus(RtShMem* mem, const int32_t* nodeList) {
    if (!mem || !nodeList) return;
    XeloMonitoring_LogStart(MON_SEND_STATUS);
    const int n = ListCount(nodeList);
    const bool everyCall = XeloSwitchState == XELO_STATE_PAUSED;
    for (int i = 0; i < n; i++) {
        const int node = nodeList[1 + i];
        if (!ValidNode(node)) continue;  // a slot beyond the records
        StopOnErrorIfSet();
        RtConn* c = &mem->nodeSend[node].rtConn;
        if (!CommRtBlocks(c)) continue;
        if (!Due(c, everyCall)) continue;
        const int rc = Send(c);
        if (rc != 0 && XeloExecState.load() != XELO_STATE_RESET) {
            ERR("XeloSendStatus: Cannot send status to logical node %d (rc=%d)", node, rc);
            XeloSetErrorStatus(13, "XeloSendStatus");
        }
    }
    XeloMonitoring_LogStop(MON_SEND_STATUS);
}

int XeloInitMultiRecvLists(RtShMem* mem) {
    if (!mem) return 22;
    XferLists* all = nullptr;
    XferLists* status = nullptr;
    int rc = BuildXferLists(mem, false, &all);
    if (rc == 0) rc = BuildXferLists(mem, true, &status);
    uint32_t hAll = 0, hStatus = 0;
    if (rc == 0) {
        hAll = CommRtPointerHandle(all);
        hStatus = CommRtPointerHandle(status);
        if (hAll == 0 || hStatus == 0) rc = 12;
    }
    if (rc != 0) {
        CommRtPointerRelease(hAll);
        CommRtPointerRelease(hStatus);
        XferLists* built[2] = {all, status};
        for (XferLists* l : built) {
            if (!l) continue;
            for (int k = 0; k < l->count; k++) free(l->lists[k]);
            free(l);
        }
        return rc;
    }
    FreeXferLists(&mem->recvXferLists);
    FreeXferLists(&mem->statusXferLists);
    mem->recvXferLists = hAll;
    mem->statusXferLists = hStatus;
    return 0;
}

void XeloMultiReceive(RtShMem* mem, int statusOnly) {
    if (!mem) return;
    // 1. a reset or, on a slave, a stop on error ends the exchange
    const uint32_t local = XeloStatusCommand(&StatusLocal);
    if (local == XELO_CMD_RESET) {
        XeloExecState.store(XELO_STATE_RESET);
        return;
    }
    if (local == XELO_CMD_STOP_ON_ERROR && !XeloMaster) {
        XeloExecState.store(XELO_STATE_STOPPING);
        return;
    }

    // 2. receive (lists that were never built receive nothing: a failure)
    const XferLists* lists =
        static_cast<const XferLists*>(CommRtPointer(statusOnly ? mem->statusXferLists : mem->recvXferLists));
    XeloMonitoring_LogStart(MON_MULTI_RECEIVE);
    Marker(0x12);
    const RtConn* failed = nullptr;
    int rc = lists ? CommRtMultiRecv(lists, &failed) : 5;
    Marker(2);
    XeloMonitoring_LogStop(MON_MULTI_RECEIVE);
    if (rc != 0 && XeloExecState.load() == XELO_STATE_RESET)
        INFO(3, "[%.f] Was blocked on MultiReceive during Reset command", XeloStepNumber());

    // 3. forward the master's status
    if (ListCount(mem->forwardList) > 0) XeloSendStatus(mem, mem->forwardList);

    // 4. synchronised I/O at reception
    if (!statusOnly && TrigIOAtReception) {
        XeloMonitoring_LogStart(MON_SYNCHRONIZED_IOS);
        Marker(1);
        CB_XeloExecuteIO(0.0);
        Marker(0);
        XeloMonitoring_LogStop(MON_SYNCHRONIZED_IOS);
    }

    // 5. every receive link must name a peer
    if (rc == 0) {
        for (int n = 0; n < XELO_MAX_NODES; n++) {
            const RtNode& r = mem->nodeRecv[n];
            if (!r.inUse || (r.rtConn.peer >= 1 && r.rtConn.peer <= XELO_MAX_NODE_NUMBER)) continue;
            ERR("[%.f] XeloMultiReceive received from sourceNode %d", XeloStepNumber(), int(r.rtConn.peer));
            XeloSetErrorStatus(17, "XeloMultiReceive");
            rc = 17;
            break;
        }
    }

    // 6. a failed receive stops the run. One that neither its transport
    // reported (an error status) nor a stop asked for (a wait that the
    // watchdog's end interrupted, a bad packet) names the peer whose message
    // did not come, once: the error status then set ends the run.
    if (rc != 0) {
        if (XeloExecState.load() != XELO_STATE_RESET) {
            if (failed && !TestStop() && XeloErrorStatus.load() == 0) {
                const int peer = failed->peer > logNodeMax ? failed->peer - logNodeMax : failed->peer;
                ERR("[%.f] XeloMultiReceive: no message received from logical node %d (result %d)", XeloStepNumber(),
                    peer, rc);
                XeloSetErrorStatus(17, "XeloMultiReceive");
            }
            if (!XeloMaster) {
                XeloStatusSetCommand(&StatusLocal, XELO_CMD_STOP_ON_ERROR);
            } else {
                XeloStatusSetCommand(&StatusRequest, XELO_CMD_STOP_ON_ERROR);
                XeloStatusSetCommand(&StatusLocal, XELO_CMD_STOP_ON_ERROR);
                XeloExecState.store(XELO_STATE_STOPPING);
            }
        }
        return;
    }

    // 7. merge: on every call while paused, else once per status period
    if (XeloStatusCommand(&StatusLocal) != XELO_CMD_PAUSE) {
        if (XeloUpdateSkipCount <= XeloStatusDecimation) return;
        XeloUpdateSkipCount = 1;
    }
    if (!XeloMaster)
        UpdateStatusGlobal(RecvStatus, mem->masterList);
    else if (nbSubSys <= 1)
        UpdateStatusGlobal(&StatusLocal, nullptr);
    else
        UpdateStatusGlobal(RecvStatus, mem->slaveList);
}

// ---- Master/slave status links ------------------------------------------------------

int32_t listRemoveStatus[XELO_MAX_NODES];
int8_t nbStatusToRem = 0;
XeloLienServices XeloLienServ = {SendCommrtExtraInfo};

namespace {

constexpr const char* kLien = "LienMasterSlave";

// One 24-byte status block on a link: sets its in-use word and its status
// send or receive word, registers the block with the peer node. A second
// record (node + logNodeMax) registers with that number as its peer, so that
// the connection layer keeps it apart from the first link with the node and
// the transports name it as a second connection. The registration's result
// is not examined.
void RegisterStatusBlock(RtShMem* mem, bool send, int slot, int peer, SubsysStatus* status) {
    RtNode* r = send ? &mem->nodeSend[slot] : &mem->nodeRecv[slot];
    CommRtBlock block = {status, uint32_t(sizeof *status)};
    CommRtBlkList list = {1, uint32_t(sizeof *status), &block};
    r->inUse = 1;
    if (send) {
        r->statusSend = 1;
        (void)CommRtSendInit(&r->rtConn, peer, &list);
    } else {
        r->statusRecv = 1;
        (void)CommRtRecvInit(&r->rtConn, peer, &list);
    }
}

bool InModel(int node) {
    for (int i = 0; i < XELO_MAX_NODES && LogicalNodes.node[i] != 0; i++)
        if (LogicalNodes.node[i] == node) return true;
    return false;
}

// The slot of a second link to node: node + logNodeMax, when that is a
// record of its own (below 23 and no listed node). Else -1, after the error.
int SecondSlot(int node) {
    const int slot = node + logNodeMax;
    if (slot >= XELO_MAX_NODES) {
        ERR("%s: the second link with logical node %d would be record %d, beyond the last (%d): status cannot "
            "be forwarded through it",
            kLien, node, slot, XELO_MAX_NODES - 1);
    } else if (InModel(slot)) {
        ERR("%s: the second link with logical node %d would be record %d, logical node %d's own: status cannot "
            "be forwarded through it",
            kLien, node, slot, slot);
    } else {
        return slot;
    }
    XeloSetErrorStatus(2, kLien);
    return -1;
}

// Algorithm 1: this subsystem asks for status forwarding.
uint32_t ForwardRequest(const RtShMem* mem) {
    const char* v = getenv("DISABLE_FORWARD_STATUS");
    if (v && strcmp(v, "ON") == 0) {
        INFO(4, "Forward status option Disabled.");
        return 0;
    }
    const int master = MasterNode();
    if (XeloMaster || !ValidNode(master)) return 0;
    if (mem->nodeRecv[master].inUse || mem->nodeSend[master].inUse) return 0;
    if (XeloSameMachine(master, XeloLogicalNode)) return 0;
    for (int n = 0; n < XELO_MAX_NODES; n++) {
        if (n == master) continue;
        if (!mem->nodeSend[n].inUse && !mem->nodeRecv[n].inUse) continue;
        if (!XeloSameMachine(n, XeloLogicalNode)) return 0;  // a remote data link
    }
    if (NumSubsysAssignedToSamePhysNode(XeloLogicalNode) < 2) return 0;
    INFO(3, "Forward status option Enabled.");
    return 1;
}

// The link records of the controller's reply, by logical node (records[n]
// valid when have[n]). 0, or 5 after "Error in initialization data" and
// error status 14 when the reply does not hold well-formed link records with
// this subsystem's among them.
int RecordsFromReply(const uint8_t* reply, LinkRecord* records, bool* have) {
    if (XeloCheckExtraInfoReply(reply, XELO_LINK_RECORD_SIZE, -1, kLien) != 0) return 5;
    const int n = XeloExtraInfoCount(reply);
    const char* why = n < 1 || n > XELO_MAX_NODES - 1 ? "link records for more subsystems than logical nodes, or none"
                                                      : nullptr;
    for (int i = 0; !why && i < n; i++) {
        const ExtraInfoBlock* b = XeloExtraInfoBlockAt(reply, i);
        LinkRecord rec;
        memcpy(&rec, XeloExtraInfoData(b), sizeof rec);
        const uint16_t blockNode = XeloGetU16(reinterpret_cast<const uint8_t*>(b), 2);
        if (rec.logicalNode != blockNode)
            why = "a link record of another logical node than its block";
        else if (rec.logicalNode < 1 || rec.logicalNode > uint32_t(XELO_MAX_NODE_NUMBER) || have[rec.logicalNode])
            why = "two link records of one logical node";
        else if (!InModel(int(rec.logicalNode)))
            why = "a link record of a logical node outside the model";
        if (why) break;
        records[rec.logicalNode] = rec;
        have[rec.logicalNode] = true;
    }
    if (!why && !have[XeloLogicalNode]) why = "no link record of this subsystem";
    if (!why) return 0;
    ERR("Error in initialization data");
    ERR("%s: %s", kLien, why);
    XeloSetErrorStatus(14, kLien);
    return 5;
}

}  // namespace

int LienMasterSlave(RtShMem* mem) {
    assert(mem != nullptr);
    memset(listRemoveStatus, 0, sizeof listRemoveStatus);
    nbStatusToRem = 0;
    const int self = XeloLogicalNode;
    const int master = MasterNode();
    // (without a node map the barrier takes its lists from the map's defaults)
    if (self < 1 || self > XELO_MAX_NODE_NUMBER || master < 1 || master > XELO_MAX_NODE_NUMBER) return 0;

    // 1. this subsystem's record
    uint8_t* buffer = static_cast<uint8_t*>(calloc(1, sizeof(ExtraInfoBlock) + XELO_LINK_RECORD_SIZE));
    if (!buffer) {
        XeloSetErrorStatus(23, kLien);
        return 12;
    }
    LinkRecord own;
    memset(&own, 0, sizeof own);
    own.numSubsysOnMachine = uint32_t(NumSubsysAssignedToSamePhysNode(self));
    own.logicalNode = uint32_t(self);
    own.forwardRequest = ForwardRequest(mem);
    for (int n = 0; n < XELO_MAX_NODES; n++)
        own.sentBeforeAnyRecv[n] = mem->nodeSend[n].inUse && mem->nodeSend[n].sentBeforeAnyRecv ? 1 : 0;

    // 2.1 the records of all subsystems, in ascending node order
    LinkRecord records[XELO_MAX_NODES];
    bool have[XELO_MAX_NODES] = {};
    memset(records, 0, sizeof records);
    if (nbSubSys <= 1 || XeloAutoRunMode) {
        records[self] = own;
        have[self] = true;
    } else {
        XeloPutU16(buffer, 0, XELO_LINK_RECORD_SIZE);
        XeloPutU16(buffer, 2, uint16_t(self));
        XeloPutU16(buffer, 4, 0);
        memcpy(buffer + sizeof(ExtraInfoBlock), &own, sizeof own);
        uint8_t* reply = nullptr;
        int rc = XeloLienServ.exchange(0, reinterpret_cast<const ExtraInfoBlock*>(buffer), &reply);
        if (rc == 0) rc = RecordsFromReply(reply, records, have);
        free(reply);
        if (rc != 0) {
            free(buffer);
            return 5;
        }
    }
    free(buffer);

    // 2.2 forwarders, machine by machine
    int myForwarder = 0;          // set when this subsystem is forwarded
    bool forwards[XELO_MAX_NODES] = {};  // the nodes this subsystem forwards
    for (int r = 1; r < XELO_MAX_NODES; r++) {
        if (!have[r] || !records[r].forwardRequest) continue;
        int chosen = 0, lowestRequesting = 0;
        for (int m = 1; m < XELO_MAX_NODES; m++) {
            if (!have[m] || !XeloSameMachine(m, r)) continue;
            if (!records[m].forwardRequest && chosen == 0) chosen = m;
            if (records[m].forwardRequest && lowestRequesting == 0) lowestRequesting = m;
        }
        if (chosen == 0) chosen = lowestRequesting;
        for (int m = 1; m < XELO_MAX_NODES; m++)
            if (have[m] && XeloSameMachine(m, r)) records[m].forwarder = uint32_t(chosen);
        if (chosen == r) continue;
        if (r == self) myForwarder = chosen;
        if (chosen == self) forwards[r] = true;
        if (nbStatusToRem < XELO_MAX_NODES) listRemoveStatus[nbStatusToRem++] = r;
    }
    auto removed = [](int node) {
        for (int i = 0; i < nbStatusToRem; i++)
            if (listRemoveStatus[i] == node) return true;
        return false;
    };

    if (XeloMaster) {
        // 3.1 a status link with every slave reached directly
        for (int i = 1; i < XELO_MAX_NODES && LogicalNodes.node[i] != 0; i++) {
            const int slave = LogicalNodes.node[i];
            if (!ValidNode(slave)) continue;
            const bool dataSend = XeloRtListHas(mem->dataSendList, slave);
            if (dataSend) XeloRtListAdd(mem->statusPeerList, slave);
            if (removed(slave)) continue;
            if (!dataSend) {
                XeloRtListAdd(mem->statusSendList, slave);
                XeloRtListAdd(mem->statusPeerList, slave);
            }
            RegisterStatusBlock(mem, true, slave, slave, &StatusRequest);
            RegisterStatusBlock(mem, false, slave, slave, &RecvStatus[slave]);
        }
        // 3.2 the forwarded slaves' status rides on their forwarder's link
        for (int r = 1; r < XELO_MAX_NODES; r++) {
            if (!have[r] || !removed(r)) continue;
            const int fw = int(records[r].forwarder);
            if (!ValidNode(fw) || fw == 0) continue;
            RegisterStatusBlock(mem, false, fw, fw, &RecvStatus[r]);
        }
    } else if (myForwarder == 0) {
        // 4. a status link with the master, and the nodes forwarded through this one
        if (!XeloRtListHas(mem->dataSendList, master)) XeloRtListAdd(mem->statusSendList, master);
        XeloRtListAdd(mem->statusPeerList, master);
        RegisterStatusBlock(mem, true, master, master, &StatusRequest);
        RegisterStatusBlock(mem, false, master, master, &RecvStatus[master]);
        for (int f = 1; f < XELO_MAX_NODES; f++) {
            if (!forwards[f]) continue;
            RegisterStatusBlock(mem, false, f, f, &RecvStatus[f]);
            RegisterStatusBlock(mem, true, master, master, &RecvStatus[f]);
            int slot = f;
            if (mem->nodeSend[f].inUse && mem->nodeSend[f].sentBeforeAnyRecv) slot = SecondSlot(f);
            if (slot < 0) continue;
            XeloRtListAdd(mem->forwardList, slot);
            RegisterStatusBlock(mem, true, slot, slot, &RecvStatus[master]);
        }
    } else {
        // 5. a forwarded slave: its status goes to its forwarder, the master's comes back from it
        const int fw = myForwarder;
        if (!XeloRtListHas(mem->dataSendList, fw)) XeloRtListAdd(mem->statusSendList, fw);
        XeloRtListAdd(mem->statusPeerList, fw);
        RegisterStatusBlock(mem, true, fw, fw, &StatusRequest);
        const int slot = records[fw].sentBeforeAnyRecv[self] ? SecondSlot(fw) : fw;
        if (slot >= 0) RegisterStatusBlock(mem, false, slot, slot, &RecvStatus[master]);
    }

    // 6. the slave and master lists
    for (int i = 1; i < XELO_MAX_NODES && LogicalNodes.node[i] != 0; i++)
        XeloRtListAdd(mem->slaveList, LogicalNodes.node[i]);
    XeloRtListAdd(mem->masterList, master);
    return ListCount(mem->statusSendList) > 0 ? 1 : 0;
}
