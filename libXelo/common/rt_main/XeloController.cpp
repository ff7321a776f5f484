// The controller connection: the start-up report (message 24), the set-up
// block exchanges (27 and 28) and the final barrier (25, 23 and 26). Every
// message from the controller is checked against the bytes received before it
// is used, and every wait on it is bounded in time and ends on the stop flag.
#include "XeloController.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CommRt.h"
#include "XeloBytes.h"
#include "XeloComm.h"
#include "XeloGlobals.h"
#include "XeloNodeMap.h"
#include "XeloPrint.h"
#include "XeloRtShMem.h"
#include "XeloStatus.h"
#include "plat/clock.h"

// Runs this node's start-up dialogue over one socket, held in tmpCtrlSock. SendPidPorts opens it,
// SendCommrtExtraInfo then does one request and reply per call, and WaitAllNodeOk does the last
// exchange and closes it. A failed send or receive closes the socket and its caller records an
// error status, so a later exchange finds tmpCtrlSock below 1 and gives up early. The functions
// share that global without a lock, so the calls must follow one another and not overlap.
#define TAG_FILE "XeloRtIf"

int tmpCtrlSock = 0;

namespace {

const char* Tag() { return global_print_level <= 3 ? TAG_FILE : ""; }

#define PRINT_AT(level, prefix, ...)                                                   \
    do {                                                                               \
        if (global_print_level <= (level)) XeloPrintDebug(prefix, Tag(), __VA_ARGS__); \
    } while (0)
#define ERR(...) PRINT_AT(4, XELO_PREFIX_ERROR, __VA_ARGS__)

constexpr const char* kPidPorts = "SendPidPorts";
constexpr const char* kExtraInfo = "SendCommrtExtraInfo";
constexpr const char* kBarrier = "WaitAllNodeOk";

constexpr uint64_t kNsPerMs = 1000000u;
constexpr uint64_t kNsPerSec = 1000000000u;
constexpr int kPollSliceMs = 50;  // the stop flag and the bound are tested at least this often

// Atomic, so the limit can be changed while another thread waits on a reply; that wait keeps the
// limit it started with.
std::atomic<int32_t> gReplyTimeoutMs{0};  // 0: the default

bool NodeInRange(uint32_t node) { return node >= XELO_CTRL_NODE_MIN && node <= XELO_CTRL_NODE_MAX; }

// length counts the whole message, header included. Header fields not set here go out as zero.
InitMsgHeader Header(uint16_t length, uint8_t code) {
    InitMsgHeader h{};
    h.length = length;
    h.code = code;
    return h;
}

// Ends the connection: closes the socket unless a socket helper already did.
void CtrlClose(void) {
    if (tmpCtrlSock > 0) XeloTerminateReceive(tmpCtrlSock);
    tmpCtrlSock = 0;
    XeloCleanup();
}

// Sends len bytes in one write. False after a short or failed write, with the
// connection closed.
bool CtrlSend(int len, const void* data) {
    int r = XeloSend(tmpCtrlSock, len, data);
    if (r == len) return true;
    // Cleared before CtrlClose so that the descriptor is not closed a second time. After a short
    // write the socket is still open, and CtrlClose closes it.
    if (r == -1) tmpCtrlSock = 0;  // closed by XeloSend
    CtrlClose();
    return false;
}

enum CtrlRecvResult { CTRL_RECV_OK, CTRL_RECV_CLOSED, CTRL_RECV_TIMEOUT, CTRL_RECV_STOPPED };

// Receives n bytes within limitNs of the platform clock, testing the stop
// flag between polls. On any failure the connection is closed.
CtrlRecvResult CtrlReceive(int n, void* buffer, uint64_t limitNs) {
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    int got = 0;
    const uint64_t t0 = PlatNowNs();
    CtrlRecvResult failure = CTRL_RECV_OK;
    while (got < n) {
        if (TestStop()) {
            failure = CTRL_RECV_STOPPED;
            break;
        }
        if (PlatNowNs() - t0 >= limitNs) {
            failure = CTRL_RECV_TIMEOUT;
            break;
        }
        // Waits one short slice at a time instead of the full limit, so a stop request is noticed
        // soon. No data in a slice is not an error: the loop returns to its tests.
        int avail = XeloRecvAvailLenWait(tmpCtrlSock, kPollSliceMs);
        if (avail < 0) {
            failure = CTRL_RECV_CLOSED;
            break;
        }
        if (avail == 0) continue;
        // Takes no more than this message still needs, so the start of a following message stays
        // in the socket. With n 31, got 20 and 40 bytes available, take is 11.
        int take = avail < n - got ? avail : n - got;
        if (XeloReceive(tmpCtrlSock, take, bytes + got) != take) {
            tmpCtrlSock = 0;  // closed by XeloReceive
            failure = CTRL_RECV_CLOSED;
            break;
        }
        got += take;
    }
    if (failure != CTRL_RECV_OK) CtrlClose();
    return failure;
}

// Widened to 64 bits before the multiplication: 5000 ms is 5000000000 ns, more than 32 bits hold.
// Each CtrlReceive call gets this limit anew, so a header and its body are timed separately.
uint64_t ReplyLimitNs(void) { return uint64_t(XeloControllerReplyTimeout()) * kNsPerMs; }

// The receive failure's message and error status 29 for source.
void ReceiveFailed(CtrlRecvResult r, const char* source) {
    ERR("Error receiving initialization data");
    switch (r) {
        case CTRL_RECV_TIMEOUT:
            ERR("%s: no answer from the controller within %d ms", source, XeloControllerReplyTimeout());
            break;
        case CTRL_RECV_STOPPED:
            ERR("%s: stop requested while waiting for the controller", source);
            break;
        default:
            ERR("%s: the controller closed the connection", source);
            break;
    }
    XeloSetErrorStatus(29, source);
}

// A reply that is not what this exchange expects: the message, what is
// wrong, error status code, and the connection closed (its stream is no
// longer in step).
void BadMessage(const char* message, const char* why, int32_t code, const char* source) {
    ERR("%s", message);
    ERR("%s: %s", source, why);
    XeloSetErrorStatus(code, source);
    CtrlClose();
}

// Checks the body of message 28: a count, then that many blocks inside len
// bytes, each naming a logical node 1 to 22. False with the reason in why.
bool CheckReplyBody(const uint8_t* body, size_t len, char* why, size_t whySize) {
    if (len < 2) {
        snprintf(why, whySize, "reply of %zu bytes has no block count", len + sizeof(InitMsgHeader));
        return false;
    }
    const unsigned count = XeloGetU16(body, 0);
    size_t at = 2;
    for (unsigned i = 0; i < count; i++) {
        // The block's head must fit before its length and node are read, and before the next test
        // subtracts the head's size.
        if (len - at < sizeof(ExtraInfoBlock)) {
            snprintf(why, whySize, "block %u of %u starts past the end of the %zu-byte reply", i + 1, count,
                     len + sizeof(InitMsgHeader));
            return false;
        }
        const unsigned dataLength = XeloGetU16(body, at);
        const unsigned node = XeloGetU16(body, at + 2);
        if (len - at - sizeof(ExtraInfoBlock) < dataLength) {
            snprintf(why, whySize, "block %u of %u (%u data bytes) runs past the end of the %zu-byte reply", i + 1,
                     count, dataLength, len + sizeof(InitMsgHeader));
            return false;
        }
        if (!NodeInRange(node)) {
            snprintf(why, whySize, "block %u of %u names logical node %u", i + 1, count, node);
            return false;
        }
        // Moves past the head and its data to the next block; the tests above guarantee that this
        // does not pass len.
        at += sizeof(ExtraInfoBlock) + dataLength;
    }
    return true;
}

// The acquire load pairs with the thread that stores the port. A null pointer reads as 0, the same
// as a port not yet known.
uint16_t Load(uint16_t* p) { return p ? std::atomic_ref<uint16_t>(*p).load(std::memory_order_acquire) : 0; }

// The barrier's lists: a count, then logical nodes, as UpdateStatusGlobal takes them.
struct NodeLists {
    int32_t slaves[1 + XELO_MAX_NODES];  // the model's nodes after the master
    int32_t master[2];                   // 1, the master's node (0 when unknown)
};

// The lists of the link set-up in rtShMem; the node map's (the same nodes)
// when there is no memory or its master list is not filled.
NodeLists BuildNodeLists(const RtShMem* mem) {
    NodeLists l{};
    l.master[0] = 1;
    if (mem && mem->masterList[0] == 1 && NodeInRange(uint32_t(mem->masterList[1]))) {
        l.master[1] = mem->masterList[1];
        // The stored count is capped at the list's room before it bounds the loop; a negative
        // count gives no slaves.
        const int32_t n = mem->slaveList[0] < XELO_RT_LIST_NODES ? mem->slaveList[0] : XELO_RT_LIST_NODES;
        for (int32_t i = 0; i < n; i++)
            if (NodeInRange(uint32_t(mem->slaveList[1 + i]))) l.slaves[1 + l.slaves[0]++] = mem->slaveList[1 + i];
        return l;
    }
    LogicalNodeList all = GetAllLogicalNodesOfModel();
    // The map's list ends at the first 0. Its first node is taken as the master and the others as
    // slaves.
    int n = 0;
    while (n < XELO_MAX_NODES && all.node[n] != 0) n++;
    // With an empty map a master names itself. A slave gets 0, which ReceiveMasterStatus cannot
    // match to a valid sender.
    l.master[1] = n > 0 ? all.node[0] : (XeloMaster ? XeloLogicalNode : 0);
    for (int i = 1; i < n; i++) l.slaves[1 + l.slaves[0]++] = all.node[i];
    return l;
}

bool Listed(const int32_t* list, uint32_t node) {
    for (int32_t i = 0; i < list[0]; i++)
        if (list[1 + i] == int32_t(node)) return true;
    return false;
}

// Merges RecvStatus over list: while paused always, otherwise when a status
// period has passed since the last merge.
void MergeIfDue(const int32_t* list) {
    if (XeloStatusCommand(&StatusLocal) == XELO_CMD_PAUSE) {
        UpdateStatusGlobal(RecvStatus, list);
    } else if (XeloUpdateSkipCount > XeloStatusDecimation) {
        UpdateStatusGlobal(RecvStatus, list);
        XeloUpdateSkipCount = 1;
    }
}

bool SendNodeOk(const SubsysStatus& status, uint16_t udpPort) {
    XeloCtrlNodeOkMsg m{};
    m.header = Header(sizeof m, XELO_CTRL_NODE_OK);
    m.logicalNode = uint16_t(XeloLogicalNode);
    m.udpPort = udpPort;
    memcpy(m.status, &status, sizeof m.status);
    if (CtrlSend(sizeof m, &m)) return true;
    ERR("Error sending initialization data");
    XeloSetErrorStatus(28, kBarrier);
    return false;
}

// Master: one message 23 from every slave within 60 s of the start.
bool GatherSlaves(const int32_t* slaves) {
    bool heard[XELO_MAX_NODES] = {};
    // Taken once before the loop, so the time limit is shared by all slaves and does not restart
    // with each message.
    const uint64_t t0 = PlatNowNs();
    for (int32_t i = 0; i < slaves[0]; i++) {
        for (;;) {
            if (TestStop()) {
                CtrlClose();
                ReceiveFailed(CTRL_RECV_STOPPED, kBarrier);
                return false;
            }
            int avail = XeloRecvAvailLenWait(tmpCtrlSock, 60);
            // Waits until a whole message is there, so CtrlReceive below does not use up its own
            // limit on a partial one.
            if (avail >= int(sizeof(XeloCtrlStatusMsg))) break;
            if (avail < 0) {
                CtrlClose();
                ReceiveFailed(CTRL_RECV_CLOSED, kBarrier);
                return false;
            }
            if (PlatNowNs() - t0 > uint64_t(XELO_CTRL_GATHER_TIMEOUT_S) * kNsPerSec) {
                ERR("Timeout (%d sec) receiving initialization data", int(XELO_CTRL_GATHER_TIMEOUT_S));
                XeloSetErrorStatus(8, kBarrier);
                // The connection is still open on this path; WaitAllNodeOk closes it.
                return false;
            }
            XeloSleepUnlessStopped(500);
        }
        XeloCtrlStatusMsg m;
        CtrlRecvResult r = CtrlReceive(sizeof m, &m, ReplyLimitNs());
        if (r != CTRL_RECV_OK) {
            ReceiveFailed(r, kBarrier);
            return false;
        }
        char why[160];
        // An empty text means no objection so far. The range test comes before heard is indexed
        // with the received node.
        why[0] = '\0';
        if (m.header.length != sizeof m || m.header.code != XELO_CTRL_STATUS)
            snprintf(why, sizeof why, "status message of %u bytes and code %u (31 bytes, code 23 expected)",
                     unsigned(m.header.length), unsigned(m.header.code));
        else if (!NodeInRange(m.logicalNode) || !Listed(slaves, m.logicalNode))
            snprintf(why, sizeof why, "status of logical node %u, which is not a slave", unsigned(m.logicalNode));
        else if (heard[m.logicalNode])
            snprintf(why, sizeof why, "second status of logical node %u", unsigned(m.logicalNode));
        if (why[0] != '\0') {
            BadMessage("Error receiving initialization data", why, 29, kBarrier);
            return false;
        }
        heard[m.logicalNode] = true;
        memcpy(&RecvStatus[m.logicalNode], m.status, sizeof m.status);
        // A slave that reports no command is named in an error message, but its status is kept and
        // the gathering goes on.
        if (XeloStatusCommand(&RecvStatus[m.logicalNode]) == XELO_CMD_NONE) {
            const char* name = GetSubSysNameFromLogNode(m.logicalNode);
            ERR("Initialisation error on subsystem '%s'. (logical node %d)", name ? name : "", int(m.logicalNode));
        }
    }
    return true;
}

// Slave: the master's message 23.
bool ReceiveMasterStatus(int32_t masterNode) {
    // Reads the expected size before looking at the header, so a message that is too short shows
    // up as a timeout unless more bytes follow it.
    XeloCtrlStatusMsg m;
    CtrlRecvResult r = CtrlReceive(sizeof m, &m, ReplyLimitNs());
    if (r != CTRL_RECV_OK) {
        ReceiveFailed(r, kBarrier);
        return false;
    }
    char why[160];
    if (m.header.length != sizeof m) {
        snprintf(why, sizeof why, "status message of %u bytes (31 expected)", unsigned(m.header.length));
        BadMessage("Error receiving initialization data", why, 29, kBarrier);
        return false;
    }
    // A wrong code or sender is recorded as status 14, a wrong length above as 29.
    if (m.header.code != XELO_CTRL_STATUS || !NodeInRange(m.logicalNode) || m.logicalNode != masterNode) {
        snprintf(why, sizeof why, "message of code %u from logical node %u (code 23 from the master %d expected)",
                 unsigned(m.header.code), unsigned(m.logicalNode), int(masterNode));
        BadMessage("Error in initialization data", why, 14, kBarrier);
        return false;
    }
    memcpy(&RecvStatus[masterNode], m.status, sizeof m.status);
    return true;
}

// Message 26 of exactly size bytes holding one entry per subsystem, into buffer.
bool ReceiveNodeTable(uint8_t* buffer, size_t size, int32_t subsystems) {
    CtrlRecvResult r = CtrlReceive(sizeof(InitMsgHeader), buffer, ReplyLimitNs());
    if (r != CTRL_RECV_OK) {
        ReceiveFailed(r, kBarrier);
        return false;
    }
    InitMsgHeader h;
    memcpy(&h, buffer, sizeof h);
    char why[160];
    if (h.length != size || h.code != XELO_CTRL_NODE_TABLE) {
        snprintf(why, sizeof why, "node table of %u bytes and code %u (%zu bytes, code 26 expected)",
                 unsigned(h.length), unsigned(h.code), size);
        BadMessage("Error receiving initialization data", why, 29, kBarrier);
        return false;
    }
    r = CtrlReceive(int(size - sizeof h), buffer + sizeof h, ReplyLimitNs());
    if (r != CTRL_RECV_OK) {
        ReceiveFailed(r, kBarrier);
        return false;
    }
    const uint8_t* body = buffer + sizeof h;
    const unsigned count = XeloGetU16(body, 0);
    if (count != unsigned(subsystems)) {
        snprintf(why, sizeof why, "node table with %u entries (%d expected)", count, int(subsystems));
        BadMessage("Error receiving initialization data", why, 29, kBarrier);
        return false;
    }
    for (unsigned i = 0; i < count; i++) {
        // Entries start after the 2-byte count, each with its logical node first.
        const unsigned node = XeloGetU16(body, 2 + i * sizeof(XeloNodeAddress));
        if (!NodeInRange(node)) {
            snprintf(why, sizeof why, "node table entry %u names logical node %u", i + 1, node);
            BadMessage("Error receiving initialization data", why, 29, kBarrier);
            return false;
        }
    }
    return true;
}

}  // namespace

// Zero or a negative value brings back the default.
void XeloControllerSetReplyTimeout(int32_t ms) { gReplyTimeoutMs.store(ms > 0 ? ms : 0); }

int32_t XeloControllerReplyTimeout(void) {
    int32_t ms = gReplyTimeoutMs.load();
    if (ms > 0) return ms;
    return XeloTimeoutExt ? XELO_CTRL_REPLY_TIMEOUT_DEBUG_MS : XELO_CTRL_REPLY_TIMEOUT_MS;
}

// Opens the connection, waits for both ports, then sends message 24; no reply is read. Each
// failure leaves tmpCtrlSock at 0, so SendCommrtExtraInfo then returns 22.
void SendPidPorts(int32_t pid, int32_t companionPid, int32_t loaderWord, uint16_t* recvPort, uint16_t* sendPort,
                  const char* address) {
    if (XeloAutoRunMode) return;
    if (tmpCtrlSock > 0) CtrlClose();  // a connection of an earlier call
    const char* shown = address ? address : "";
    if (XeloStartup() != 0) {
        ERR("Cannot initialize IP layer.");
        XeloSetErrorStatus(27, kPidPorts);
        CtrlClose();
        return;
    }
    int sock = XeloInitializeSendUntil(address, XELO_CTRL_CONNECT_TIMEOUT_S, TestStop);
    // No error status is recorded for a stop, here or in the wait for the ports.
    if (sock == -3) {  // a stop by signal is not a failure of the connection
        ERR("%s: stop requested while connecting to %s", kPidPorts, shown);
        CtrlClose();
        return;
    }
    if (sock <= 0) {
        ERR("Cannot connect to address %s for initialization exchanges.", shown);
        XeloSetErrorStatus(27, kPidPorts);
        CtrlClose();
        return;
    }
    tmpCtrlSock = sock;

    // the host-link threads store their ports once they listen
    const uint64_t t0 = PlatNowNs();
    uint16_t recv = 0, send = 0;
    // The message later uses these same local copies, so it carries the values that were tested. A
    // null port pointer keeps the loop going until the timeout or a stop.
    for (;;) {
        recv = Load(recvPort);
        send = Load(sendPort);
        if (recv != 0 && send != 0) break;
        if (TestStop()) {
            ERR("%s: stop requested while waiting for ports from RECV_Proc and SEND_Proc", kPidPorts);
            CtrlClose();
            return;
        }
        if (PlatNowNs() - t0 > uint64_t(XELO_CTRL_PORTS_TIMEOUT_S) * kNsPerSec) {
            ERR("Timeout (%d sec) waiting for ports from RECV_Proc and SEND_Proc", int(XELO_CTRL_PORTS_TIMEOUT_S));
            XeloSetErrorStatus(7, kPidPorts);
            CtrlClose();
            return;
        }
        PlatSleepMs(5);
    }

    XeloCtrlPidPortsMsg m{};
    m.header = Header(sizeof m, XELO_CTRL_PID_PORTS);
    m.logicalNode = uint16_t(XeloLogicalNode);
    m.pid = uint32_t(pid);
    m.loaderWord = uint32_t(loaderWord);
    m.companionPid = uint32_t(companionPid);
    m.recvPort = recv;
    m.sendPort = send;
    if (!CtrlSend(sizeof m, &m)) {
        ERR("Error sending initialization data to %s", shown);
        XeloSetErrorStatus(28, kPidPorts);
    }
}

// Returns 0, 22 without a connection, 12 when the block is too large or memory is short, and 5
// when the exchange failed. On success *reply is a malloc'd body that the caller frees; with a
// null reply the body is checked and dropped.
int SendCommrtExtraInfo(uint16_t stage, const ExtraInfoBlock* block, uint8_t** reply) {
    // Cleared before the first return, so a caller can free *reply after any result.
    if (reply) *reply = nullptr;
    if (tmpCtrlSock < 1) return 22;

    // message 27: the header, the block's head and data, the stage at byte 9
    const unsigned dataLength = block ? block->dataLength : 0u;
    // Refused before anything is sent, so the connection stays usable. The bound also comes before
    // total is narrowed to the header's 16-bit length.
    if (dataLength > XELO_EXTRA_INFO_MAX_DATA) {
        ERR("%s: a block of %u bytes does not fit a message", kExtraInfo, dataLength);
        XeloSetErrorStatus(23, kExtraInfo);
        return 12;
    }
    const size_t total = sizeof(InitMsgHeader) + sizeof(ExtraInfoBlock) + dataLength;
    uint8_t* msg = static_cast<uint8_t*>(malloc(total));
    if (!msg) {
        XeloSetErrorStatus(23, kExtraInfo);
        return 12;
    }
    InitMsgHeader h = Header(uint16_t(total), XELO_CTRL_EXTRA_INFO);
    memcpy(msg, &h, sizeof h);
    if (block) {
        // The data must lie directly behind the block's head in memory, since one copy takes both.
        memcpy(msg + sizeof h, block, sizeof(ExtraInfoBlock) + dataLength);
    } else {
        // Without a block the message still carries a head: 0 data bytes and this node's number.
        XeloPutU16(msg, 5, 0);
        XeloPutU16(msg, 7, uint16_t(XeloLogicalNode));
    }
    // Written after the copy, so the stage argument replaces whatever the block held there.
    XeloPutU16(msg, 9, stage);
    const bool sent = CtrlSend(int(total), msg);
    free(msg);
    if (!sent) {
        ERR("Error sending initialization data");
        XeloSetErrorStatus(28, kExtraInfo);
        return 5;
    }

    // message 28
    CtrlRecvResult r = CtrlReceive(sizeof h, &h, ReplyLimitNs());
    if (r != CTRL_RECV_OK) {
        ReceiveFailed(r, kExtraInfo);
        return 5;
    }
    char why[160];
    if (h.code != XELO_CTRL_EXTRA_REPLY) {
        snprintf(why, sizeof why, "reply of code %u (28 expected)", unsigned(h.code));
        BadMessage("Error in initialization data", why, 14, kExtraInfo);
        return 5;
    }
    // length includes the header. This test leaves at least the 2-byte count and keeps the
    // subtraction below from wrapping.
    if (h.length < sizeof h + 2) {
        snprintf(why, sizeof why, "reply of %u bytes has no block count", unsigned(h.length));
        BadMessage("Error in initialization data", why, 14, kExtraInfo);
        return 5;
    }
    const size_t bodyLength = size_t(h.length) - sizeof h;
    uint8_t* body = static_cast<uint8_t*>(malloc(bodyLength));
    if (!body) {
        CtrlClose();  // its body stays unread: the stream is no longer in step
        return 12;
    }
    r = CtrlReceive(int(bodyLength), body, ReplyLimitNs());
    if (r != CTRL_RECV_OK) {
        free(body);
        ReceiveFailed(r, kExtraInfo);
        return 5;
    }
    // Checked before the body is handed out, because the functions that read blocks from it do no
    // bounds checks of their own.
    if (!CheckReplyBody(body, bodyLength, why, sizeof why)) {
        free(body);
        BadMessage("Error in initialization data", why, 14, kExtraInfo);
        return 5;
    }
    if (reply)
        *reply = body;
    else
        free(body);
    return 0;
}

uint16_t XeloExtraInfoCount(const uint8_t* reply) { return reply ? XeloGetU16(reply, 0) : 0; }

// Blocks vary in size, so the walk starts at the first one each time. Pass only a reply that
// SendCommrtExtraInfo accepted. The result points into the reply and ends with it.
const ExtraInfoBlock* XeloExtraInfoBlockAt(const uint8_t* reply, int index) {
    if (!reply || index < 0 || index >= XeloExtraInfoCount(reply)) return nullptr;
    size_t at = 2;
    for (int i = 0; i < index; i++) at += sizeof(ExtraInfoBlock) + XeloGetU16(reply, at);
    return reinterpret_cast<const ExtraInfoBlock*>(reply + at);
}

// A negative expectedCount accepts any number of blocks, but a null reply is refused even then.
// Unlike BadMessage, a refusal here leaves the connection open, and the reply still belongs to the
// caller.
int XeloCheckExtraInfoReply(const uint8_t* reply, uint16_t dataLength, int32_t expectedCount, const char* source) {
    const char* src = source ? source : kExtraInfo;
    const int count = XeloExtraInfoCount(reply);
    if (!reply || (expectedCount >= 0 && count != expectedCount)) {
        ERR("Error in initialization data");
        ERR("%s: %d blocks in the controller's reply (%d expected)", src, count, int(expectedCount));
        XeloSetErrorStatus(14, src);
        return 5;
    }
    for (int i = 0; i < count; i++) {
        const ExtraInfoBlock* b = XeloExtraInfoBlockAt(reply, i);
        // Read through the byte helper because a block can start at any byte offset, odd ones
        // included.
        const unsigned got = XeloGetU16(reinterpret_cast<const uint8_t*>(b), 0);
        if (got != dataLength) {
            const unsigned node = XeloGetU16(reinterpret_cast<const uint8_t*>(b), 2);
            ERR("Error in initialization data");
            ERR("%s: block %d (logical node %u) holds %u bytes (%u expected)", src, i + 1, node, got,
                unsigned(dataLength));
            XeloSetErrorStatus(14, src);
            return 5;
        }
    }
    return 0;
}

// Master and slaves act in opposite order so that neither waits for the other: a slave sends its
// status and then waits for the master's, while the master gathers the slaves first and then
// sends. All of them then receive the node table.
void WaitAllNodeOk(RtShMem* rtShMem, uint16_t udpPort) {
    const NodeLists lists = BuildNodeLists(rtShMem);
    const bool master = XeloMaster != 0;
    if (XeloAutoRunMode) {
        MergeIfDue(master ? lists.slaves : lists.master);
        return;
    }

    const int32_t slaves = lists.slaves[0];
    // One entry per slave and one for the master: two slaves make a table of three entries.
    const size_t tableSize = sizeof(InitMsgHeader) + 2 + sizeof(XeloNodeAddress) * size_t(slaves + 1);
    uint8_t* table = static_cast<uint8_t*>(malloc(tableSize));
    if (!table) {
        XeloSetErrorStatus(23, kBarrier);
    } else if (tmpCtrlSock < 1) {
        ERR("Error sending initialization data");
        ERR("%s: no connection to the controller", kBarrier);
        XeloSetErrorStatus(28, kBarrier);
    } else {
        bool ok;
        if (master) {
            ok = GatherSlaves(lists.slaves);
            if (ok) {
                // Merged before the send, so that what the slaves reported can take effect before
                // the master's status leaves.
                MergeIfDue(lists.slaves);
                ok = SendNodeOk(StatusRequest, udpPort);
            }
        } else {
            ok = SendNodeOk(StatusLocal, udpPort) && ReceiveMasterStatus(lists.master[1]);
            if (ok) MergeIfDue(lists.master);
        }
        // The address table is handed over without the header, starting at its count, and only
        // when each earlier step succeeded.
        if (ok && ReceiveNodeTable(table, tableSize, slaves + 1)) CommRtSetNodeAddresses(table + sizeof(InitMsgHeader));
    }
    free(table);
    // Runs on success and failure alike: the connection does not outlive the barrier.
    CtrlClose();
    // Looks at the program's error status, not at ok, so an error recorded by an earlier exchange
    // also turns the local command into a stop.
    if (XeloErrorStatus.load() != 0) XeloStatusSetCommand(&StatusLocal, XELO_CMD_STOP_ON_ERROR);
}
