// The controller connection: the one TCP connection of a subsystem to the
// framework's controller on the host, which carries the start-up report of
// process ids and ports, the set-up block exchanges of every stage and the
// final barrier of all subsystems. Nothing of it is used in auto-run mode.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

struct RtShMem;

// The process-wide controller socket; 0 when there is none (before
// SendPidPorts, after a failure and after the barrier).
extern int tmpCtrlSock;

// ---- Wire layout (little-endian, packed) ----
static_assert(std::endian::native == std::endian::little, "the controller messages are little-endian");

enum : uint8_t {
    XELO_CTRL_STATUS = 23,       // controller to subsystem: one subsystem's status
    XELO_CTRL_PID_PORTS = 24,    // subsystem to controller: process ids and host-link ports
    XELO_CTRL_NODE_OK = 25,      // subsystem to controller: ready at the barrier
    XELO_CTRL_NODE_TABLE = 26,   // controller to subsystem: node address table
    XELO_CTRL_EXTRA_INFO = 27,   // subsystem to controller: a set-up block
    XELO_CTRL_EXTRA_REPLY = 28,  // controller to subsystem: the blocks of all subsystems
};

// Logical nodes that a controller message may name.
enum { XELO_CTRL_NODE_MIN = 1, XELO_CTRL_NODE_MAX = 22 };

#pragma pack(push, 1)
// Head of every message in both directions.
struct InitMsgHeader {
    uint16_t length;    // whole message, header included
    uint8_t code;
    uint8_t unused[2];  // neither set nor read
};
// Message 24.
struct XeloCtrlPidPortsMsg {
    InitMsgHeader header;
    uint16_t logicalNode;
    uint32_t pid;
    uint32_t loaderWord;    // byte 12 of the registry entry
    uint32_t companionPid;  // byte 8 of the registry entry
    uint16_t recvPort;      // host link receive side
    uint16_t sendPort;      // host link send side
};
// Message 25.
struct XeloCtrlNodeOkMsg {
    InitMsgHeader header;
    uint16_t logicalNode;
    uint16_t udpPort;
    uint8_t reserved[6];  // sent as zero
    uint8_t status[24];   // SubsysStatus
};
// Message 23.
struct XeloCtrlStatusMsg {
    InitMsgHeader header;
    uint16_t logicalNode;  // the subsystem whose status follows
    uint8_t status[24];
};
// One entry of the node address table (body of message 26 after its count).
struct XeloNodeAddress {
    uint16_t logicalNode;
    uint16_t udpPort;
    uint8_t reserved[6];  // as the node sent them at bytes 9-14 of its message 25
};
#pragma pack(pop)
static_assert(sizeof(InitMsgHeader) == 5);
static_assert(offsetof(InitMsgHeader, code) == 2);
static_assert(sizeof(XeloCtrlPidPortsMsg) == 23);
static_assert(offsetof(XeloCtrlPidPortsMsg, logicalNode) == 5 && offsetof(XeloCtrlPidPortsMsg, pid) == 7);
static_assert(offsetof(XeloCtrlPidPortsMsg, loaderWord) == 11 && offsetof(XeloCtrlPidPortsMsg, companionPid) == 15);
static_assert(offsetof(XeloCtrlPidPortsMsg, recvPort) == 19 && offsetof(XeloCtrlPidPortsMsg, sendPort) == 21);
static_assert(sizeof(XeloCtrlNodeOkMsg) == 39);
static_assert(offsetof(XeloCtrlNodeOkMsg, udpPort) == 7 && offsetof(XeloCtrlNodeOkMsg, reserved) == 9);
static_assert(offsetof(XeloCtrlNodeOkMsg, status) == 15);
static_assert(sizeof(XeloCtrlStatusMsg) == 31 && offsetof(XeloCtrlStatusMsg, status) == 7);
static_assert(sizeof(XeloNodeAddress) == 10 && offsetof(XeloNodeAddress, udpPort) == 2);

// A set-up block: its head, then dataLength bytes of data. Message 27
// carries one from its byte 5; the body of message 28 is a 16-bit count
// followed by that many blocks, each directly after the one before.
struct ExtraInfoBlock {
    uint16_t dataLength;
    uint16_t logicalNode;
    uint16_t stage;  // written by SendCommrtExtraInfo
};
static_assert(sizeof(ExtraInfoBlock) == 6 && offsetof(ExtraInfoBlock, logicalNode) == 2 &&
              offsetof(ExtraInfoBlock, stage) == 4);
enum { XELO_EXTRA_INFO_MAX_DATA = 0xFFFF - 11 };  // data that fits one message 27

// The data that follows a block's head.
static inline uint8_t* XeloExtraInfoData(ExtraInfoBlock* b) { return reinterpret_cast<uint8_t*>(b + 1); }
static inline const uint8_t* XeloExtraInfoData(const ExtraInfoBlock* b) {
    return reinterpret_cast<const uint8_t*>(b + 1);
}

// ---- Bounds of the waits on the controller ----
// A reply waits at most 120 s (300 s with XELO_DEBUG): longer than the
// longest stage a peer may spend before it answers (the multi-rate region's
// rendezvous of 60 s, 180 s with XELO_DEBUG). The gathering of the slaves'
// status at the barrier keeps its 60 s.
enum : int32_t {
    XELO_CTRL_REPLY_TIMEOUT_MS = 120000,
    XELO_CTRL_REPLY_TIMEOUT_DEBUG_MS = 300000,
    XELO_CTRL_CONNECT_TIMEOUT_S = 15,
    XELO_CTRL_PORTS_TIMEOUT_S = 60,
    XELO_CTRL_GATHER_TIMEOUT_S = 60,
};

// Sets the bound on a controller reply in milliseconds; 0 or less restores
// the default above. No result.
void XeloControllerSetReplyTimeout(int32_t ms);
// The bound on a controller reply now in force, in milliseconds.
int32_t XeloControllerReplyTimeout(void);

// ---- The connection ----

// Opens the connection to address ("host:port") and sends message 24 with
// the process ids, the loader's word and both host-link ports, waiting up to
// 60 s for the host-link threads to store the ports. Nothing in auto-run
// mode. No result: a failure sets the error status (27 no socket layer or no
// connection within 15 s, 7 ports not stored, 28 short send) and closes the
// connection.
void SendPidPorts(int32_t pid, int32_t companionPid, int32_t loaderWord, uint16_t* recvPort, uint16_t* sendPort,
                  const char* address);

// One exchange of set-up blocks at stage: sends block (or, when null, an
// empty block of this node) as message 27 and waits for the controller's
// message 28. 0 with *reply a heap copy of its body from the block count on
// (the caller frees it), whose count and blocks lie inside the buffer and
// name logical nodes 1 to 22; 22 without a controller socket; 12 out of
// memory (error status 23 when the message could not be built); 5 when the
// exchange fails (error status 28 send, 29 receive or time-out, 14 a reply
// that is not a well-formed message 28), after which the connection is closed.
int SendCommrtExtraInfo(uint16_t stage, const ExtraInfoBlock* block, uint8_t** reply);

// The block count of a reply of SendCommrtExtraInfo.
uint16_t XeloExtraInfoCount(const uint8_t* reply);
// Block index of a reply of SendCommrtExtraInfo, in reply order; null when
// index is not below the count.
const ExtraInfoBlock* XeloExtraInfoBlockAt(const uint8_t* reply, int index);
// Checks a reply of SendCommrtExtraInfo for a caller whose blocks all carry a
// record of dataLength bytes (828 for the rate records, 108 for the link
// records, 240 for acquisition): expectedCount blocks (any number when
// negative), each of that data length. 0 when it fits; otherwise prints
// "Error in initialization data" and what is wrong, sets error status 14 with
// source, and returns 5.
int XeloCheckExtraInfoReply(const uint8_t* reply, uint16_t dataLength, int32_t expectedCount, const char* source);

// The final barrier: the master gathers every slave's status (message 23),
// then every subsystem sends message 25 with its status and udpPort, a slave
// takes the master's status, and all take the node address table (message
// 26), which goes to CommRtSetNodeAddresses; the connection is closed at the
// end. In auto-run mode it only merges the received status. The slave and
// master lists are those of rtShMem, or, when it is null or its master list
// is not filled, the node map's nodes after the first and the first. No
// result: a failure sets the error status (8, 14,
// 23, 28, 29) and, like any error status set by then, turns the command of
// StatusLocal into 4 (stop on error).
void WaitAllNodeOk(RtShMem* rtShMem, uint16_t udpPort);
