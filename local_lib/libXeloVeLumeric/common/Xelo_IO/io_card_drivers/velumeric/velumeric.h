// The Lumeric link board driver and the board system layer above it: board
// enumeration (once per process, or once per machine through the shared
// "velumeric" memory), board initialisation and close, the board operations
// table the inter-node transport uses, packets sent and polled through a
// port's registers, the port-0 DMA ring and the interrupt handler with its
// point-to-point mode. Records here are private to one process, except the
// shared enumeration memory (VesystemShared).
#pragma once
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "VeDmaAccess.h"
#include "XeloIOUtil.h"
#include "XeloListUtils.h"
#include "plat/lumeric_model.h"
#include "plat/sem.h"

enum : int {
    VELUMERIC_MAX_BOARDS = 16,
    VELUMERIC_MAX_PORTS = 4,
    VELUMERIC_WINDOW_WORDS = 1024,  // a port's data window
    VELUMERIC_MAX_SEND_WORDS = 1023,  // the link's trailing word must fit the far window
    VELUMERIC_BOARD_TYPE = 1,
    VELUMERIC_CLOSED = -9,          // result of the operations a closed board refuses
    velumericNumEntries = 10,
};
// The buffer of the board-level polling receive: count word, header word,
// then up to a window of data words.
enum : int { VELUMERIC_RECV_BUFFER_WORDS = VELUMERIC_WINDOW_WORDS + 2 };

// ---- Records ---------------------------------------------------------------------------
struct velumericSpec {
    uint32_t vendorId;
    uint32_t deviceId;
    uint32_t ioBank;
    uint32_t dma;
    uint32_t extendedRegisters;
    uint32_t boardIndexRegister;
};
extern const velumericSpec velumericDevSpec[velumericNumEntries];

struct bdMode {
    uint32_t noHardware;
    uint32_t doTrace;
    uint32_t doLoopback;
    uint32_t findMode;
    uint32_t doIRQ;
    uint32_t doNotReset;
    uint32_t seventh;  // always 1
};

struct headAndCount {
    uint32_t inHeader;
    uint32_t inCount;
};

// One entry of the port-0 DMA ring as the board writes it.
struct velumericDmaEntry {
    uint32_t header;
    uint32_t count;  // bits 2-13 words (data plus trailing word), bit 31 ready
    uint32_t data[1];
};
static_assert(offsetof(velumericDmaEntry, count) == 4 && offsetof(velumericDmaEntry, data) == 8,
              "ring entry layout");

struct bdData;

struct bdIrqArea {
    int32_t iid;  // 0 none, -1 the attach failed
    volatile uint8_t* intStatusReg;
    volatile uint8_t* intMaskReg;
    volatile uint8_t* lastPortStatusReg;
    volatile uint8_t* intStatusReg2;
    volatile uint8_t* markerReg;
    uint32_t irqCount;
    uint32_t handledMask;
    uint32_t lastStatus;
    uint32_t lastDmaStatus;
    uint8_t* dmaReadPos;
    int32_t noHardware;
    int32_t traceRegs;  // always 0: the handler never prints
    int32_t quit;
    int32_t p2pMode;
    int32_t waiting;
    int32_t initDone;
    uint32_t firsts;
    uint32_t postCount;
    VeNtoMedia* threadMedia;
    VeNtoMedia* dmaMedia;
    bdData* data;
    int32_t* irqStateWord;
};

struct bdPort {
    uint32_t controlShadow;
    volatile uint8_t* controlReg;
    uint32_t statusShadow;
    volatile uint8_t* statusReg;
    volatile uint8_t* statusReg2;
    volatile uint8_t* outData;
    volatile uint8_t* outCount;
    volatile uint8_t* outHP;
    volatile uint8_t* inData;
    volatile uint8_t* inCount;
    volatile uint8_t* inHP;
    uint32_t monitorValue;
    volatile uint8_t* monitorReg;
    volatile uint8_t* monitorReg2;
    uint32_t hostWords[2];
    volatile uint8_t* hostPairReg;
    // port 0 only
    uint32_t dmaControlShadow;
    volatile uint8_t* dmaControlReg;
    volatile uint8_t* dmaAddrReg;
    volatile uint8_t* dmaSizeReg;
    volatile uint8_t* dmaPosReg;
    VeDmaBuffer* dmaBuffer;
    int32_t dmaActive;
    uint8_t* dmaReadPos;
    int32_t linkUp;
};

struct bdStruct;

struct bdData {
    int32_t boardIndex;
    uint32_t clockPeriodPs;
    uint32_t numPorts;
    const velumericSpec* spec;
    pthread_mutex_t* mutex;
    uint32_t portMask;
    bdPort port[VELUMERIC_MAX_PORTS];
    uint32_t intMaskShadow;
    volatile uint8_t* intMaskReg;
    volatile uint8_t* reg1048;
    volatile uint8_t* intStatusReg;
    volatile uint8_t* markerReg;
    uint32_t timeBasePeriod;
    volatile uint8_t* timeBasePeriodReg;
    volatile uint8_t* reg1054;
    uint32_t configValue;
    uint32_t timeBaseControlShadow;
    volatile uint8_t* configReg;
    volatile uint8_t* intStatusReg2;
    volatile uint8_t* timeBaseControlReg;
    bdIrqArea irqArea;
    VeListNode* recvList;
    VeListNode* HPRecvList;
    void* timerRegistration;
    int32_t bimCounter;
    VeListNode* bimList[VELUMERIC_MAX_PORTS];
    // driver's own
    volatile uint8_t* base;
    bdMode* mode;
    int32_t closed;  // 1 after velumeric_closeBoard: sends and ids refuse with -9 or -1
};

// The board operations table: slot order as the transport and the board
// system layer index it.
struct BdFcnPtrs {
    int (*getBoardId)(bdStruct*);                                          // 0
    int (*getPortCount)(bdStruct*);                                        // 1
    int (*setLocalIdFcn)(bdStruct*, int, uint64_t);                        // 2
    int (*getRemoteIdFcn)(bdStruct*, int, uint64_t*);                      // 3
    int (*resetBoard)(bdStruct*, int);                                     // 4
    int (*sendHostFcn)(bdStruct*, int, const uint32_t*, int);              // 5
    int (*bdTimeRecvHost)(bdStruct*, int, int, uint32_t*, int*);           // 6
    int (*bdDmaInit)(bdStruct*, int, int, uint8_t**, VeNtoMedia**);        // 7
    int (*bdflagQZRMode)(bdStruct*, int);                                  // 8
    int (*bdCheckDmaSupport)(bdStruct*);                                   // 9
    int (*bdEnableRecvIrq)(bdStruct*, int, int);                           // 10
    void (*bdSetP2PMode)(bdStruct*);                                       // 11
    int (*bdSend)(bdStruct*, int, int, const uint32_t*, int, int);         // 12
    int (*bdTimeRecvPolling)(bdStruct*, int, int, uint32_t*, int*);        // 13
    void* empty14;
    void* empty15;
    void* empty16;
    void* empty17;
    int (*bdCloseBoard)(bdStruct*);                                        // 18
    void (*bdSetWaiting)(bdStruct*);                                       // 19
    int (*bdGetWaiting)(bdStruct*);                                        // 20
    uint32_t (*getFirsts)(bdStruct*);                                      // 21
    int (*statIRQForBoard)(bdStruct*);                                     // 22
    int (*enableIRQForBoard)(bdStruct*);                                   // 23
    void (*setInitDone)(bdStruct*);                                        // 24
    uint32_t (*getIRQCntForBoard)(bdStruct*);                              // 25
};
static_assert(offsetof(BdFcnPtrs, bdCloseBoard) == 18 * sizeof(void*) &&
                  offsetof(BdFcnPtrs, getIRQCntForBoard) == 25 * sizeof(void*),
              "board operations in slot order");

// The module operations table: 53 slots in slot order, each holding its
// operation's address (callers cast it to the operation's type); slot 4 is
// empty, every other slot is filled.
enum : int {
    VELUMERIC_FCN_FIND_MODULE = 0,
    VELUMERIC_FCN_RESET_MODULE = 1,
    VELUMERIC_FCN_CLOSE_MODULE = 5,
    VELUMERIC_FCN_TRY_RECV = 13,
    VELUMERIC_FCN_REQUEST_STATUS = 27,
    VELUMERIC_FCN_REQUEST_DAQ = 28,
    VELUMERIC_FCN_PROGRAM_SYNC = 31,
    VELUMERIC_FCN_PROGRAM_LEDS = 39,
    VELUMERIC_FCN_MAX_MESSAGE_LEN = 45,
    VELUMERIC_FCN_COMP_MESSAGE_BYTE = 46,
    VELUMERIC_FCN_COMP_MESSAGE_WORD = 47,
    VELUMERIC_FCN_PROCESS_MESSAGE_POLLING = 52,
    VELUMERIC_FCN_INIT_MODULE = 2,
    VELUMERIC_FCN_START_MODULE = 3,
    VELUMERIC_FCN_BUILD_WRITE = 6,
    VELUMERIC_FCN_BUILD_WRITE2 = 7,
    VELUMERIC_FCN_BUILD_READ = 8,
    VELUMERIC_FCN_SEND_REQUEST = 9,
    VELUMERIC_FCN_SEND = 10,
    VELUMERIC_FCN_RECV = 11,
    VELUMERIC_FCN_TIME_RECV = 12,
    VELUMERIC_FCN_TIME_RECV_POLLING = 14,
    VELUMERIC_FCN_INIT_TIME_BASE = 23,
    VELUMERIC_FCN_REGISTER_RECEIVE_CB = 24,
    VELUMERIC_FCN_REGISTER_TIMER_CB = 25,
    VELUMERIC_FCN_WAIT_RESPONSE = 29,
    VELUMERIC_FCN_BOARD_FREQUENCY = 30,
    VELUMERIC_FCN_PROGRAM_SYNC_SLAVE = 32,
    VELUMERIC_FCN_READ_RESPONSE = 49,
    VELUMERIC_FCN_READ_RESPONSE_NO_LIMIT = 50,
    VELUMERIC_FCN_PROCESS_MESSAGE = 51,
    VELUMERIC_FCN_BUILD_READ_MULTI_RESP = 35,
    VELUMERIC_FCN_PREPARE_DATA = 48,
};
struct FcnPtrs {
    void* slot[53];
};

struct bdStruct {
    int32_t vendorId;
    int32_t deviceId;
    int32_t boardType;
    int32_t portCount;
    uint8_t pciIndex;
    int32_t irq;
    uint32_t barBase;
    bdData* data;
    bdMode* mode;
    FcnPtrs fcnPtrs;
    BdFcnPtrs bdFcnPtrs;
    int32_t syncPeriod;
    int32_t syncFlag;
    VeSem syncSem;
    VeNtoMedia* syncMedia;
    int32_t syncNode;
    int32_t statusReplyPending;
    int32_t silentTicks;
    int32_t syncStatus;
    int32_t present;
    int32_t irqState;
    int32_t modulesInUse;
    int32_t ioBankAssigned;
    int32_t qzrMode;
    int32_t nbConnectedPorts;
    int32_t enumerated;
};

struct vesystemEnumStruct {
    bdStruct* boards;  // 16, indexed by board index
    VeListNode* foundModules;
    VeListNode* notFoundModules;
    VeListNode* functionalities;
    int32_t enumerated;
    int32_t fctsAttached;
};
extern vesystemEnumStruct vesystemEnum;

// The shared enumeration memory "velumeric" of a machine.
enum : uint32_t {
    VESYSTEM_SHARED_SIZE = 27557,
    VESYSTEM_SHARED_MODULES = 0,   // s32 modules attached by all processes
    VESYSTEM_SHARED_DONE = 4,      // byte: the creator has enumerated
    VESYSTEM_SHARED_BOARDS = 5,    // 16 records of 1722 bytes
    VESYSTEM_SHARED_BOARD_SIZE = 1722,
    VESYSTEM_SHARED_PRESENT = 20,  // within a board record
    VESYSTEM_SHARED_PORT_USED = 21,
};
static_assert(VESYSTEM_SHARED_BOARDS + 16 * VESYSTEM_SHARED_BOARD_SIZE == VESYSTEM_SHARED_SIZE,
              "shared enumeration size");
// The mapping while this process has one (null otherwise).
extern uint8_t* vesystemShared;

// ---- Board system layer ----------------------------------------------------------------
// A found PCI device record, or null.
VePciDevice* vesystem_searchBoard(uint16_t vendor, uint16_t device, uint8_t index, int noHardware);
// A zeroed board record for the device, or null when out of memory.
bdStruct* vesystem_createBoardStruct(VePciDevice* device, bdMode* mode);
bdStruct* vesystem_createDummyBoardStruct(bdMode* mode);
// Enumerates once; the count of boards with a connected port and their
// records at their board index in boards (other elements untouched). 1, or -1.
int vesystem_getBoards(int type, int* count, bdStruct** boards);
// The board's operations table, null for a null board.
BdFcnPtrs* vesystem_getBdFcnPtrs(bdStruct* board);

// ---- Board driver ----------------------------------------------------------------------
const velumericSpec* velumericSpecForDevice(uint32_t vendor, uint32_t device);
bdMode* velumeric_createModeStruct(uint32_t noHardware, uint32_t doTrace, uint32_t doLoopback, uint32_t findMode,
                                   uint32_t doIRQ, uint32_t doNotReset, uint32_t seventh);
bdMode* velumeric_getenvModeStruct(void);
// Finds, initialises and stores every supported board. 1.
int velumeric_getBoards(vesystemEnumStruct* e);
// Builds the driver record, maps and resets the board. The board index, or -1.
int velumeric_initBoard(bdStruct* board);
// Fills both operations tables. 1, or -1 for null.
int velumeric_setFcnsPtrs(bdStruct* board);
// Stops interrupt handling, frees the DMA ring, resets the ports. 1.
int velumeric_closeBoard(bdStruct* board);
int velumeric_bdCloseBoard(bdStruct* board);
int velumeric_resetBoard(bdStruct* board, int port);
int velumeric_resetRTUID(bdStruct* board, int port);
int velumeric_getBoardId(bdStruct* board);
int velumeric_getPortCount(bdStruct* board);
// The id as four high-priority words on a linked port. 1 (also unlinked), -1
// null board or a failed unlock, -9 closed board.
int velumeric_setLocalId(bdStruct* board, int port, uint64_t id);
int velumeric_bdSendHPId(bdStruct* board, int port, uint64_t id);
// 1 a non-zero far id read, 0 none yet, -1 link down or null board, -2
// modules answer on the port.
int velumeric_getRemoteId(bdStruct* board, int port, uint64_t* id);
// The port's link as the board sees it now: 1 up (the monitoring reads the
// link and the far end answers), 0 down (cable pulled, or no live board at
// the far end), -1 for a null or closed board or a port it does not have.
// Without hardware a link always reads up.
int velumeric_bdGetLinkStatus(bdStruct* board, int port);

// ---- Packets ---------------------------------------------------------------------------
extern uint32_t ohsent, ocsent, odsent;
// One packet to the node; 1, or -1 (mutex, closed board, more than 1023 words).
int velumeric_bdSend(bdStruct* board, int port, int node, const uint32_t* data, int count, int descriptor);
// One host-to-host packet; 1, -1 (mutex, more than 1023 words), -9 closed board.
int velumeric_bdHostSend(bdStruct* board, int port, const uint32_t* data, int count);
// One packet into buffer (count word, header word, data words; at least
// VELUMERIC_RECV_BUFFER_WORDS). Returns 1; status 1 taken, -1 damaged or time-out.
int velumeric_bdTimeRecvPolling(bdStruct* board, int port, int timeoutMs, uint32_t* buffer, int* status);
int velumeric_bdTimeRecvHost(bdStruct* board, int port, int timeoutMs, uint32_t* buffer, int* status);

// ---- Interrupts and DMA ----------------------------------------------------------------
int velumeric_bdEnableRecvIrq(bdStruct* board, int port, int on);
int velumeric_bdEnableHPRecvIrq(bdStruct* board, int port, int on);
int velumeric_bdEnableTimeBaseIrq(bdStruct* board, int on);
const nto_sigevent* velumeric_irq_handler(void* area, int id);
// Sets up the port-0 DMA ring of words 32-bit words. 1 or -1.
int velumeric_bdDmaInit(bdStruct* board, int port, int words, uint8_t** ring, VeNtoMedia** media);
// Waits at most timeoutMs for the DMA event and drains the ring. 1 or -1.
int velumeric_bdDmaRecv(bdStruct* board, int timeoutMs);
int velumeric_dmaRecvLoop(bdIrqArea* area);
int velumeric_bdCheckDmaSupport(bdStruct* board);
int velumeric_bdflagQZRMode(bdStruct* board, int on);
void velumeric_bdSetP2PMode(bdStruct* board);
void velumeric_bdSetWaiting(bdStruct* board);
int velumeric_bdGetWaiting(bdStruct* board);
uint32_t velumeric_getFirsts(bdStruct* board);
void velumeric_setInitDone(bdStruct* board);
int velumeric_statIRQForBoard(bdStruct* board);
uint32_t velumeric_getIRQCntForBoard(bdStruct* board);
int velumeric_enableIRQForBoard(bdStruct* board);
// Starts the receive thread (its stack and priority as XELO_SUBSYS_THREAD_STACK
// says) and the interrupt handler. 1 or -1.
int velumeric_startBoardIrq(bdStruct* board);
// The largest receive-thread stack XELO_SUBSYS_THREAD_STACK may ask for.
enum : int32_t { VELUMERIC_THREAD_STACK_MAX = 64 * 1024 * 1024 };
// The receive thread's stack size in bytes that a XELO_SUBSYS_THREAD_STACK
// value gives (its leading decimal number, as atoi reads it): 1 to
// VELUMERIC_THREAD_STACK_MAX; 0, the default stack, for null, 0 or a text
// without a number, and, after a warning, for a negative size, one above the
// bound or one that no 32-bit count holds.
int32_t velumeric_threadStackSize(const char* setting);
// The receive thread's body on the board's interrupt area.
void* velumeric_CBThread(void* area);
// The board's time-base callback, or null.
struct VelumericTimer {
    int (*callback)(void* arg);
    void* arg;
};
// Handles the port-0 sources of the interrupt status last recorded in the
// area: the time base (the timer's callback), high-priority and normal
// receptions (dispatched to the two lists), overflows (reported and
// cleared); then re-enables the enabled sources. The port count is not used. 1.
int velumeric_recvLoop(int portCount, bdIrqArea* area, bdData* regs, VeListNode* recvList, VeListNode* hpList,
                       VelumericTimer* timer);
int velumeric_closeBoardIrq(bdStruct* board);
// The receive callback the DMA loop hands each entry to (data words less
// the trailing word); null: entries are only taken. For a transport or test
// without module registrations.
typedef int (*velumericRecvCB)(int count, const uint32_t* data, void* user);
void velumeric_setBoardRecvCB(bdStruct* board, velumericRecvCB cb, void* user);

// ---- Modules, requests and responses ---------------------------------------------------
struct moduleData {
    void* userData;
    char name[256];
    const char* blockName;
    int32_t id;
    int32_t portType;
    int32_t boardType;
    int32_t nodeId;
    int32_t searchType;  // 0 port, product and node; 1 product, chassis and slot; 2 product; 3 I/O bank
    int32_t productMajor;
    int32_t productMinor;
    int32_t deviceRelease;
    int32_t boardIndex;
    int32_t port;
    int32_t slot;
    int32_t chassis;
    int32_t descriptor;
    void* attachCallback;
};

// A module's request buffer: 1024 words of subpackets and the words in use.
enum : int { VELUMERIC_REQUEST_WORDS = 1024 };
struct velumericRequestBuffer {
    uint32_t words[VELUMERIC_REQUEST_WORDS];
    int32_t used;
};

typedef int (*velumericModuleCB)(int count, const uint32_t* data, void* user);
struct velumericModule;
// A module's receive registration, the entry of the board's receive list.
struct velumericRecvEntry {
    moduleData* data;
    velumericModuleCB callback;
    VeSem sem;
    void* user;
    int32_t crcCount;
    int32_t repliesExpected;
    int32_t postsOwed;
    int32_t silentTicks;
    velumericModule* module;
};

// A module handle.
struct velumericModule {
    VeListNode* element;
    bdStruct* board;
    moduleData* data;
    void* hpRegistration;
    void* recvRegistration;
    void* timeBaseRegistration;
    velumericRequestBuffer* request;
    int32_t holdsSync;
    int32_t found;
    int32_t timeouts;
    int32_t pendingReplies;
};

// One identification reply kept in a port's list.
struct BimInfo {
    int32_t number;
    int32_t nodeId;
    int32_t taken;
    uint32_t word0;
    uint32_t word1;
};

extern int32_t GlobalNbWR, GlobalNbRR;

// The record an I/O block passes to velumeric_processMessage.
enum : int { VELUMERIC_MAX_WINDOWS = 20 };
struct velumericWindow {
    uint32_t mask;
    uint32_t first;
    uint32_t last;
    int32_t hits;
    int32_t kind;
    uint32_t* data;  // last - first + 1 words
};
struct velumericResponse {
    uint32_t windowMask;
    uint8_t replyFlags;
    uint8_t anomalyFlags;
    int32_t unmatched;
    int32_t subpackets;
    int32_t messages;
    int32_t windowCount;
    velumericWindow windows[VELUMERIC_MAX_WINDOWS];
    int32_t lastCode;
    uint32_t lastAddress;
    int32_t lastSize;
    uint32_t lastData[VELUMERIC_REQUEST_WORDS];
    uint32_t recvBuffer[VELUMERIC_REQUEST_WORDS];
    int32_t recvWords;
    int32_t statusKind0;
    int32_t statusOther;
};

moduleData* vesystem_createModuleData(int node, int productMajor, int port);
velumericModule* vesystem_createModuleHandle(moduleData* data);
// Refills the port's identification list. 1.
int velumeric_requestBIMs(bdStruct* board, int port, int verbose);
// Empty packet with descriptor 2 (Reset Application) to the node; the send's result.
int velumeric_bdResetModule(bdStruct* board, int port, int node);
// Reset Application (0 for an I/O bank) and the request buffer; the reset's result.
int velumeric_InitModule(velumericModule* m);
// Appends write subpackets of at most 255 words. 1, or -1 when they do not fit.
int velumeric_buildWriteRequest(velumericModule* m, uint32_t address, const uint32_t* data, int count);
int velumeric_buildWriteRequest2(velumericModule* m, uint32_t address, const uint32_t* data, int count);
int velumeric_buildReadRequest(velumericModule* m, uint32_t address, int count);
int velumeric_sendRequest(velumericModule* m);
int velumeric_send(velumericModule* m, const uint32_t* data, int count);
// Polls the module's port: returns 1 (-1 for null); status 1 from the
// module's node, -11 another node, -1 damaged or time-out.
int velumeric_timeRecvPolling(velumericModule* m, int timeoutMs, uint32_t* data, int* count, int* status);
int velumeric_waitResponse(velumericModule* m, uint32_t* data, int* count);
// Parses the subpacket at pos: the position after it, or -1 for an invalid code.
int velumeric_readResponseInBuffer(const uint32_t* buffer, int pos, int* code, uint32_t* address, uint32_t* data,
                                   int* size);
// The same parse (the module table's slot 50).
int velumeric_readResponseInBufferNoLimit(const uint32_t* buffer, int pos, int* code, uint32_t* address,
                                          uint32_t* data, int* size);
// Applies the subpackets of a message: the number of windows, or -1 when one matched none.
int velumeric_processMessage(velumericResponse* r, const uint32_t* buffer, int count);
// Writes one response subpacket. 1, or -1 above 255 words.
int velumeric_loadResponse(void* ignored, uint32_t* buffer, int code, uint32_t address, const uint32_t* data, int size);
// Programs and starts the time base. 1.
int velumeric_bdInitTimeBase(bdStruct* board, float period);
int velumeric_initTimeBase(velumericModule* m, float period);
// Writes value with bit 7 set (the time-base event's acknowledgement) to the
// interrupt status register. 1, or -1 for a board (module) without its record.
int velumeric_bdAckTimeBaseIrq(bdStruct* board, uint32_t value);
int velumeric_ackTimeBaseIrq(velumericModule* m, uint32_t value);
float velumeric_getBoardFrequency(velumericModule* m);
int velumeric_programSyncSlave(velumericModule* m, double period);
// Registers the module's receive callback. 1; -1 when already registered.
int velumeric_registerReceiveCB(velumericModule* m, velumericModuleCB cb, void* user);
// Waits for the module's reception: 1, or -1 after a watchdog time-out (or,
// without a watchdog, after 3 s).
int velumeric_recv(velumericModule* m);
int velumeric_timeRecv(velumericModule* m, int timeoutMs);
int velumeric_registerTimerCB(velumericModule* m, int (*cb)(void*), void* arg);
// One-second time base and the watchdog callback.
int velumeric_tqw_watchdog_init(velumericModule* m);
int velumeric_tqw_timer_callback(velumericModule* m);
int velumeric_configBoardIrq(bdStruct* board);
// Board interrupt handling and the communication watchdog. 1 or the failing step's.
int velumeric_startModule(velumericModule* m);
// Re-identifies the port's modules. 1.
int velumeric_checkHardware(vesystemEnumStruct* e, bdStruct* board, int port);
// Sends the blank-separated hexadecimal bytes of text (each at most 0xFF). The
// send's result, -1 for an invalid token.
int velumeric_bdSendMessageByte(bdStruct* board, int port, int node, const char* text, int descriptor);
// One message as "%2x" bytes joined by blanks (text of 3 x 4088 bytes). 1 or -1.
int velumeric_bdRecvMessageByte(bdStruct* board, int port, char* text, int* length);
// The echo test: 1 when the reply repeats the text, else -1.
int velumeric_bdCompMessageByte(bdStruct* board, int port, int node, const char* text, int verbose, int descriptor);
// Round trip in microseconds, -1.0 on failure (also when no reply comes within 100 ms).
double velumeric_bdCompMessageWord(bdStruct* board, int port, int node, const uint32_t* data, int count);
// Matches the module against its board's identification lists by its search
// type (0 port, product and node; 1 product, chassis and slot; 2 product; 3
// I/O bank). 1 found, else -1.
int velumeric_findModule(velumericModule* m);
// Enumerates and attaches the module to its board. 1 when attached.
int vesystem_attachToBoard(velumericModule* m);
// A module handle (code 1), or null with code -5 (name registered) or -3 (not attached).
velumericModule* vesystem_registerCtrl(moduleData* data, int* code);
// Releases the module (and its handle); the board's last module closes the board. 1.
int velumeric_closeModule(velumericModule* m);
int velumeric_tryRecv(velumericModule* m);
int velumeric_timeWaitResponse(velumericModule* m, uint32_t* data, int* count, int timeoutMs);
// 1016 bytes for a module with a product id, else 4088.
int velumeric_getMaxMessageLen(velumericModule* m);
// Waits for one reply and applies it: the messages processed, or -1.
int velumeric_processMessageInPolling(velumericModule* m, velumericResponse* r);
// Broadcasts a status request (the module must answer the synchronisation).
int velumeric_requestStatus(velumericModule* m);
int velumeric_requestDAQ(velumericModule* m);
// Programs the port's taken modules for the period: master words to the
// board's sync node, slave words (no reply) to the others.
int velumeric_programSync(velumericModule* m, double period);
int velumeric_programLEDS(velumericModule* m, int on);
int velumeric_resetModule(velumericModule* m);
int velumeric_compMessageByte(velumericModule* m, const char* text, int verbose);
double velumeric_CompMessageWord(velumericModule* m, int port, int node, const uint32_t* data, int count);

// ---- Functionalities and the board synchronisation feature ------------------------------
enum : int {
    VESYSTEM_FCT_SYNC_UNIT = 28,  // the functionality type of a synchronisation unit
    VESYSTEM_SEARCH_PORT = 0,
    VESYSTEM_SEARCH_CHASSIS_SLOT = 1,
    VESYSTEM_SEARCH_PRODUCT = 2,
    VESYSTEM_SEARCH_IO_BANK = 3,
    VELUMERIC_FCN_RECV_SYNC_MEDIA = 43,
    VELUMERIC_HALVO_DESCRIPTOR = 3,
};
// A functionality descriptor: what an I/O block asks of a controller.
struct fctData {
    char ctrlName[256];  // the controller it belongs to
    int32_t type;
    const uint32_t* numbers;
    int32_t count;
    char* blockName;  // private copy
};
// A functionality handle; status 0 attached, 1 no such controller, 2 the
// controller is registered but was not found on a board.
struct velumericFct {
    VeListNode* element;
    fctData* data;
    velumericModule* module;
    void* attachResult;
    int32_t status;
};
// The attach callback of a module descriptor: a non-zero handle on success.
typedef void* (*vesystemAttachCB)(int type, const uint32_t* numbers, int count, void* userData);

extern int32_t vesystem_single_step, vesystem_len_step, vesystem_tqw_sync;

// The module operations of the handle's board, null without a board.
FcnPtrs* vesystem_getFcnPtrs(velumericModule* m);
// 0 always; a non-zero flag first reports an unsupported board type.
uint64_t vesystem_getRemoteId(int type, int flag);
// Identification on one single-port board (ports -1); -1 for multi-port boards.
int vesystem_BIMSonly(uint16_t device, uint8_t index, int ports);
// 1 when the module's port re-identified, else -1.
int vesystem_checkHardware(velumericModule* m);
// Module descriptors (board type 1); null when out of memory or when a zero
// node, chassis or product is refused.
moduleData* vesystem_createPindleLumericCtrlDesc(int id, int portType, int product, int boardIndex, int port, int node,
                                                 void* userData);
moduleData* vesystem_createLumericCtrlDesc(const char* name, int product, int boardIndex, int port, void* userData);
moduleData* vesystem_createNLumericCtrlDesc(const char* name, const char* blockName, int boardIndex, int port, int node,
                                            int product, vesystemAttachCB cb, void* userData);
moduleData* vesystem_createTQWLumericCtrlDesc(const char* name, const char* blockName, int chassis, int slot,
                                              int product, vesystemAttachCB cb, void* userData);
moduleData* vesystem_createTQWpLumericCtrlDesc(const char* name, const char* blockName, int product,
                                               vesystemAttachCB cb, void* userData);
moduleData* vesystem_createIoCtrlDesc(const char* name, int boardIndex, vesystemAttachCB cb, void* userData);
// Sets the handle's board. 1.
int vesystem_attachToBdStruct(velumericModule* m, bdStruct* board);
// The Halvo message descriptor for a board-type-1 module. 1, or -1.
int vesystem_setHalvoDescriptor(velumericModule* m);
// Removes the handle from its list and closes the module: the close's result.
int vesystem_unRegisterCtrl(velumericModule* m);
// The request-buffer word (non-zero once initialised), -1 for null.
int vesystem_checkLinkStatus(velumericModule* m);
fctData* vesystem_createFctData(int type, const uint32_t* numbers, int count, const char* ctrlName,
                                const char* blockName);
velumericFct* vesystem_createFctHandle(fctData* data);
// A functionality handle (code 1), or null with code -11 when a number of the
// same controller and type is registered already.
velumericFct* vesystem_registerFct(fctData* data, int* code);
// Attaches every registered functionality to its found module. 1, or -1.
int vesystem_attachFctsToModules(void);
// The attach callback's handle, or 0.
void* vesystem_attachToModule(velumericFct* f);
// 1, or -1 when an I/O bank controller has no synchronisation unit.
int vesystem_attachToFcts(velumericModule* m);
const char* vesystem_getCtrlName(velumericModule* m);
int vesystem_getProductId(velumericModule* m);
int vesystem_getChassisId(velumericModule* m);
int vesystem_getSlotId(velumericModule* m);
int vesystem_getNodeId(velumericModule* m);
int vesystem_getMinorId(velumericModule* m);
int vesystem_getDeviceRelease(velumericModule* m);
int vesystem_resetError(velumericModule* m);
int vesystem_checkError(velumericModule* m);
int vesystem_getSyncErrorStatus(velumericModule* m);
// Reserves the process's one synchronisation feature for the module's board. 1, or -1.
int vesystem_reserveSync(velumericModule* m);
// 1 when the module is the last taken node of its port (it answers the
// synchronisation), 0 otherwise, -1 without an identification list.
int vesystem_getSyncStatus(velumericModule* m);
// Takes the board's synchronisation semaphore within ms. 1, or -1.
int vesystem_waitForSync(velumericModule* m, int ms);
int vesystem_postSyncSem(velumericModule* m);
// Waits for the next synchronisation pulse (at most 3 s). 1, or -1 (also
// when a pulse was already waiting: it is consumed).
int vesystem_waitForSyncMedia(velumericModule* m);
int vesystem_postSyncMedia(velumericModule* m);
void vesystem_checkSyncEnv(void);

// ---- Driver operations for the functionalities -------------------------------------------
int velumeric_getHalvoDescriptor(void);
// The DMA wait of a module: -1 once it had a watchdog time-out.
int velumeric_dmaRecv(velumericModule* m, int timeoutMs);
// The echo test of a link, up to 10 times. 1, or -1.
int velumeric_waitForSync(bdStruct* board, int port, int node);
// Waits for the board's synchronisation pulse (at most 3 s). 1, or -1 when one
// was already waiting or none came.
int velumeric_recvSyncMedia(velumericModule* m);
// Initialises the board of vendor 0xEDDD and identifies the port's modules. 1, or -1.
int velumeric_BIMSonly(uint16_t device, uint8_t index, int port);

// ---- High-priority reception --------------------------------------------------------------
// A high-priority callback: (code, (port status bits 28-31) << 16 | 12-bit value, user); 1 posts.
typedef int (*velumericHPCB)(uint32_t code, uint32_t value, void* user);
// A module's high-priority registration, the entry of the board's high-priority list.
struct velumericHPEntry {
    moduleData* data;
    velumericHPCB callback;
    VeSem sem;
    void* user;
    int32_t anyNode;  // 1: messages from any node
    velumericModule* module;
};
// 1; -1 when already registered.
int velumeric_registerHPReceiveCB(velumericModule* m, velumericHPCB cb, void* user, int anyNode);
// Polls the module's port for one high-priority message: returns 1 (-1 for
// null); status 1 from the module's node (value = bits 20-31), -1 another
// node or time-out; code 255 when none.
int velumeric_timeHPRecvPolling(velumericModule* m, int timeoutMs, uint32_t* value, uint32_t* code, int* status);
int velumeric_HPRecv(velumericModule* m);
int velumeric_timeHPRecv(velumericModule* m, int timeoutMs);
int velumeric_tryHPRecv(velumericModule* m);
// Hands a port-0 high-priority word to the first registration of a port-0
// module that takes any node or the word's source. 1 when one took it.
int velumeric_dispatchHP(VeListNode* hpList, uint32_t word, uint32_t status);
// Without interrupts: runs the receive loop once on the last recorded status. 1.
int velumeric_pollLoop(velumericModule* m);
// Stores a descriptor of 0 to 9 (1), else -1.
int velumeric_setDescriptor(velumericModule* m, int descriptor);
int velumeric_getDescriptor(velumericModule* m);
// Empty packet with descriptor 1 to the node; the send's result.
int velumeric_bdresetCode1Module(bdStruct* board, int port, int node);
int velumeric_resetCode1Module(velumericModule* m);
// Four-word synchronisation programming of reconfigurable I/O modules, as
// velumeric_programSync and velumeric_programSyncSlave.
int velumeric_programSyncReconfigIO(velumericModule* m, double period);
int velumeric_programSyncSlaveReconfigIO(velumericModule* m, double period);
// Module forms of the board operations (the module's board and port).
int velumeric_enableRecvIrq(velumericModule* m, int on);
int velumeric_enableHPRecvIrq(velumericModule* m, int on);
int velumeric_enableTimeBaseIrq(velumericModule* m, int on);
// velumeric_resetBoard on the module's port. 1.
int velumeric_resetFifos(velumericModule* m);
// Re-reads the switches into the board's mode record. 1, or -1 for a null module, board or mode.
int velumeric_updateModeStruct(velumericModule* m);
int velumeric_flagQZRMode(velumericModule* m, int on);
int velumeric_dmaInit(velumericModule* m, int words, uint8_t** ring, VeNtoMedia** media);
int velumeric_checkDmaSupport(velumericModule* m);
// The DMA position register and, in readPos, the ring's read position; -1
// when the module is not on port 0 of an active ring.
int velumeric_getDmaPos(velumericModule* m, uint32_t* readPos, uint32_t* dmaPos);

// ---- Text messages of a module ------------------------------------------------------------
enum : int {
    VELUMERIC_TEXT_WORDS = 28,         // words velumeric_recvMessage renders (256 characters)
    VELUMERIC_SUBPACKET_WORDS = 255,   // a subpacket's 8-bit size
};
// Parses blank-separated hexadecimal words into words (room for byteLimit / 4). The number of words.
int velumeric_prepareData(const char* text, uint32_t* words, int byteLimit);
// Renders the words as blank-separated "%8x" (9 characters a word less one). The length.
int velumeric_extractData8b(char* text, const uint32_t* words, int count);
int velumeric_buildReadRequestMultiResp(velumericModule* m, uint32_t address, int count, int replies);
// Sends the text's hexadecimal words to the module. The send's result.
int velumeric_sendMessage(velumericModule* m, const char* text);
// The module's next reply (2 ms) rendered into text (at least 256 characters). 1, or -1.
int velumeric_recvMessage(velumericModule* m, char* text, int* length);
int velumeric_compMessage(velumericModule* m, const char* text, int verbose);
// One write subpacket (code 2) of the text's words at the hexadecimal address;
// -1 above 255 words (the size field's limit).
int velumeric_writeRequestChar(velumericModule* m, const char* address, const char* data);
// One read subpacket (code 1) of count words; -1 above 255.
int velumeric_readRequestChar(velumericModule* m, const char* address, int count);
// The code-3 reply of that address rendered as "%2x" words (text of at least
// 9 x 255 characters). 1, or -1.
int velumeric_readResponseChar(velumericModule* m, const char* address, char* text, int* length);
// 1 when the reply is the code-4 acknowledgement of a write at that address, else -1.
int velumeric_writeResponseChar(velumericModule* m, const char* address);
int velumeric_sendMessageByte(velumericModule* m, const char* text);
int velumeric_recvMessageByte(velumericModule* m, char* text, int* length);
// Host-to-host handshake (descriptor 7) on every port without modules. 1.
int velumeric_initCommunication(bdStruct* board);
// Reads the DMA position register into value. 1, or -1 without an active port-0 ring.
int velumeric_gethwDmaPos(velumericModule* m, uint32_t* value);
// The interrupt area's last status and post count (0 for a null board).
uint32_t velumeric_getIRQStatusForBoard(bdStruct* board);
uint32_t velumeric_getIRQPostMediaCntForBoard(bdStruct* board);
// Sets or clears qzrMode of the module's board. 1, or -1 for null.
int velumeric_flagIRQMode(velumericModule* m, int on);
// Kept for callers of the board's debug and sharing hooks: they do nothing.
void velumeric_flipDebugBitForBoard(void);
void velumeric_unflipDebugBitForBoard(void);
void ClearShareMemoryForBoard(void);
int CreateShareMemoryForBoard(void);
