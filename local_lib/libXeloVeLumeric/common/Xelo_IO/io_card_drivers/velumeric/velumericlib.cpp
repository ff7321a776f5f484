// The Lumeric board driver's board level: the table of supported boards, the
// mode switches, board initialisation, enumeration, close and port reset, the
// board's id on a host-to-host link, the operations table, and packets sent
// and polled through a port's registers (FIFO or, on port 0, the DMA ring).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VeDmaUtils.h"
#include "XeloCpuInfo.h"
#include "XeloGlobals.h"
#include "XeloIO.h"
#include "XeloPrint.h"
#include "plat/clock.h"
#include "plat/mem.h"
#include "velumeric.h"
#include "velumericRegs.h"
#include "velumeric_internal.h"

#define TAG_FILE "velumericlib"

// Both velumericSpecForDevice and velumeric_getBoards walk this table in order, so it decides
// which boards initialise and in what order they are found. A vendor and device pair missing here
// makes velumeric_initBoard return -1.
const velumericSpec velumericDevSpec[velumericNumEntries] = {
    {0xEDDD, 0x0F, 1, 0, 0, 0}, {0xEDDD, 0x10, 0, 0, 0, 0}, {0xEDDD, 0x11, 0, 0, 0, 0},
    {0xEDDD, 0x17, 0, 0, 0, 1}, {0xEDDD, 0x1A, 0, 0, 0, 1}, {0xEDDD, 0x1B, 0, 1, 1, 0},
    {0xEDDD, 0x1E, 0, 1, 1, 0}, {0xEDDD, 0x1F, 0, 1, 1, 0}, {0xEDDD, 0x20, 0, 1, 1, 0},
    {0xEDDD, 0x26, 0, 1, 1, 0},
};
// Stands in for a table entry when there is no hardware, so that d->spec is never null past that
// point while the DMA, extended register and index register branches are all skipped.
static const velumericSpec kNoHardwareSpec = {0, 0, 0, 0, 0, 0};

// Header, count word and first data word of the latest velumeric_bdSend call, shared by all
// boards. An empty packet leaves 0 in odsent.
uint32_t ohsent = 0, ocsent = 0, odsent = 0;
// Switched on by the mere presence of their environment variables, re-read at each
// velumeric_initBoard, and common to all boards.
int sendDebug = 0, recvDebug = 0;

// ---- Register access -------------------------------------------------------------------
uint32_t VelumericRead(bdData* d, volatile uint8_t* reg) {
    // A null register reads as 0, as does any register in no-hardware mode. Callers can therefore
    // run the same code without a mapped board, but must accept 0 as a possible answer.
    if (!reg || (d->mode && d->mode->noHardware)) return 0;
    uint32_t v = VeRead32(reg);
    if (d->mode && d->mode->doTrace) XeloPrint("read reg %x , val = %x\n", unsigned(reg - d->base), v);
    return v;
}

void VelumericWrite(bdData* d, volatile uint8_t* reg, uint32_t value) {
    // Writes are dropped in the same two cases, while the shadow copies kept by the callers still
    // change.
    if (!reg || (d->mode && d->mode->noHardware)) return;
    if (d->mode && d->mode->doTrace) XeloPrint("set reg %x = %x\n", unsigned(reg - d->base), value);
    VeWrite32(reg, value);
}

// Returns null when nothing is mapped. Adding the offset to a null base would give a small
// non-null address that the checks in VelumericRead and VelumericWrite could not catch.
static volatile uint8_t* Reg(bdData* d, uint32_t offset) { return d->base ? d->base + offset : nullptr; }

// The sign is tested before the cast, since -1 as unsigned would be a huge port number. Success
// also proves that b and b->data are set, which callers rely on when they use them straight
// afterwards.
static bool ValidPort(bdStruct* b, int port) {
    return b && b->data && port >= 0 && uint32_t(port) < b->data->numPorts;
}

// ---- Table and modes --------------------------------------------------------------------
const velumericSpec* velumericSpecForDevice(uint32_t vendor, uint32_t device) {
    // The result points into the static table, so it stays valid for the whole run and must not be
    // freed.
    for (const auto& s : velumericDevSpec)
        if (s.vendorId == vendor && s.deviceId == device) return &s;
    return nullptr;
}

bdMode* velumeric_createModeStruct(uint32_t noHardware, uint32_t doTrace, uint32_t doLoopback, uint32_t findMode,
                                   uint32_t doIRQ, uint32_t doNotReset, uint32_t seventh) {
    // The caller owns the record. The initialiser below is positional, so its order must follow
    // the fields of bdMode.
    bdMode* m = static_cast<bdMode*>(calloc(1, sizeof(bdMode)));
    if (!m) return nullptr;
    *m = bdMode{noHardware, doTrace, doLoopback, findMode, doIRQ, doNotReset, seventh};
    return m;
}

bdMode* velumeric_getenvModeStruct(void) {
    // This variable only produces a log line; it does not reach the mode record.
    const char* hps = getenv("VELUMERIC_NOHPS");
    if (hps && strcmp(hps, "OFF") == 0) XELO_INFO(4, "VELUMERIC_NOHPS == OFF");
    bool loop = getenv("VELUMERIC_DOLOOPBACK") != nullptr;
    // The variables count by presence, not by value: VELUMERIC_DOTRACE=0 still turns tracing on.
    // Find mode is 1 for loopback or echo and 2 otherwise, and interrupts are on unless
    // VELUMERIC_POLLING is set.
    return velumeric_createModeStruct(getenv("VELUMERIC_NOHARDWARE") != nullptr, getenv("VELUMERIC_DOTRACE") != nullptr,
                                      loop, loop || getenv("VELUMERIC_FINDMODE_ECHO") ? 1u : 2u,
                                      getenv("VELUMERIC_POLLING") ? 0u : 1u, getenv("VELUMERIC_DONOTRESET") != nullptr, 1);
}

// ---- Initialisation ---------------------------------------------------------------------
int velumeric_initBoard(bdStruct* b) {
    // Returns the board index, 0 to 15, or -1. A caller that gets -1 still has to release whatever
    // was attached to b->data before the failure.
    if (!b || !b->mode) return -1;
    bdData* d = static_cast<bdData*>(calloc(1, sizeof(bdData)));
    if (!d) return -1;
    GetCpuSpeedHz(&cpuSpeedHz);
    sendDebug = getenv("VELUMERIC_SEND_DEBUG") != nullptr;
    recvDebug = getenv("VELUMERIC_RECV_DEBUG") != nullptr;
    // Attached before any step that can fail, so that ReleaseBoardData can find and undo a
    // half-finished initialisation.
    b->data = d;
    b->boardType = VELUMERIC_BOARD_TYPE;
    d->mode = b->mode;
    const bool noHw = b->mode->noHardware;
    d->spec = noHw ? &kNoHardwareSpec : velumericSpecForDevice(uint32_t(b->vendorId), uint32_t(b->deviceId));
    if (!d->spec) return -1;
    if (!noHw) {
        void* base = nullptr;
        // ReleaseBoardData repeats this page count when it unmaps the board, so the two
        // expressions have to change together.
        int pages = d->spec->extendedRegisters || d->spec->boardIndexRegister ? 64 : 10;
        if (VeMapPciAddr(&base, b->barBase, pages) != 1) {
            XELO_ERR("Cannot map bar address");
            return -1;
        }
        d->base = static_cast<volatile uint8_t*>(base);
    }
    // Without hardware the base is null and each of these pointers becomes null too, which turns
    // later accesses into no-ops.
    d->intMaskReg = Reg(d, VELUMERIC_REG_INTMASK);
    d->reg1048 = Reg(d, VELUMERIC_REG_1048);
    d->intStatusReg = Reg(d, VELUMERIC_REG_INTSTATUS);
    d->intStatusReg2 = d->intStatusReg;
    d->configReg = Reg(d, VELUMERIC_REG_CONFIG);
    d->timeBasePeriodReg = Reg(d, VELUMERIC_REG_TBPERIOD);
    d->reg1054 = Reg(d, VELUMERIC_REG_1054);
    d->timeBaseControlReg = Reg(d, VELUMERIC_REG_TBCONTROL);
    // On boards without extended registers the pointer keeps the null from calloc, so reading it
    // gives 0 and writing it does nothing.
    if (d->spec->extendedRegisters) d->markerReg = Reg(d, VELUMERIC_REG_MARKER);
    // Interrupts are masked and the time base stopped first, before the ports are set up and
    // before the interrupt data below is filled in.
    VelumericWrite(d, d->intMaskReg, VELUMERIC_INT_ALL_OFF);
    VelumericWrite(d, d->timeBaseControlReg, 0);
    // One word holds four values: index in bits 28 to 31, port count in 24 to 27, FIFO size in 16
    // to 23 and timer period in 0 to 15. For example 0x12400FA0 gives index 1, 2 ports, FIFO size
    // 0x40 and period 4000.
    d->configValue = VelumericRead(d, d->configReg);
    uint32_t index = d->configValue >> 28;
    // Some boards report the index in a register of their own. Either source is four bits wide,
    // and velumeric_getBoards uses the result as the board's slot in its array.
    if (d->spec->boardIndexRegister) index = VelumericRead(d, Reg(d, VELUMERIC_REG_BOARDINDEX)) & 0xFu;
    // The configuration word reads as 0 without hardware, which would mean no ports, so one port
    // is assumed instead.
    uint32_t ports = noHw ? 1u : (d->configValue >> 24) & 0xFu;
    XELO_INFO(3, "boardIndex = %x", index);
    XELO_INFO(3, "fifosize = %x", (d->configValue >> 16) & 0xFFu);
    XELO_INFO(3, "nbPorts = %x", ports);
    XELO_INFO(3, "timerPeriod = %x", d->configValue & 0xFFFFu);
    d->clockPeriodPs = d->configValue & 0xFFFFu;
    d->boardIndex = int32_t(index);
    if (index > 15) {
        XELO_ERR("Board Index (%d) is larger than max supported (%d)", int(index), 16);
        return -1;
    }
    // The four-bit field can express up to 15, so the count is checked before it bounds the loop
    // over d->port.
    if (ports > 4) {
        XELO_ERR("Number of ports (%d) is larger than max supported (%d)", int(ports), 4);
        return -1;
    }
    d->numPorts = ports;
    // One bit per port: 2 ports give 3, 4 ports give 15, and no ports give 0.
    d->portMask = (1u << ports) - 1u;
    XELO_INFO(3, "Initialize mutex");
    d->mutex = static_cast<pthread_mutex_t*>(calloc(1, sizeof(pthread_mutex_t)));
    // A failed allocation is turned into ENOMEM so that both failures share one exit. The pointer
    // is then set to null, which keeps ReleaseBoardData from destroying a mutex that was never
    // initialised.
    int merr = d->mutex ? pthread_mutex_init(d->mutex, nullptr) : ENOMEM;
    if (merr != 0) {
        XELO_ERR("Cannot initialize mutex = %x", unsigned(merr));
        free(d->mutex);
        d->mutex = nullptr;
        return -1;
    }
    // With this variable set, each port is held in loopback during its FIFO reset, then released
    // and given a full second, so a four-port board takes at least four seconds.
    const bool reset = getenv("VELUMERIC_DORESET") != nullptr;
    b->nbConnectedPorts = 0;
    for (uint32_t p = 0; p < ports; p++) {
        bdPort& pt = d->port[p];
        // Every port has the same register layout, shifted by a fixed stride: port 0 starts at
        // offset 0 and port 2 at twice the stride.
        uint32_t o = p * VELUMERIC_PORT_STRIDE;
        XELO_INFO(3, "Set output port registers ");
        pt.outData = Reg(d, o + VELUMERIC_REG_DATA);
        pt.outCount = Reg(d, o + VELUMERIC_REG_COUNT);
        pt.outHP = Reg(d, o + VELUMERIC_REG_HP);
        XELO_INFO(3, "Set input port registers ");
        // Input and output share the same addresses. A write there fills the outgoing packet, as
        // in velumeric_bdSend, and a read returns the received one, as in TakeOne.
        pt.inData = pt.outData;
        pt.inCount = pt.outCount;
        pt.inHP = pt.outHP;
        XELO_INFO(3, "Set status register ");
        pt.statusReg = Reg(d, o + VELUMERIC_REG_STATUS1);
        pt.statusReg2 = Reg(d, o + VELUMERIC_REG_STATUS2);
        XELO_INFO(3, "Set control register ");
        pt.controlReg = Reg(d, o + VELUMERIC_REG_CONTROL);
        XELO_INFO(3, "Set monitoring timer register ");
        pt.monitorReg = Reg(d, o + VELUMERIC_REG_MONITOR);
        pt.monitorReg2 = Reg(d, o + VELUMERIC_REG_MONITOR2);
        // Changes to the control register go through this shadow, so that setting or clearing one
        // bit leaves the others as they were.
        pt.controlShadow = 0;
        if (b->mode->doLoopback) {
            pt.controlShadow |= VELUMERIC_CTL_LOOPBACK;
            VelumericWrite(d, pt.controlReg, pt.controlShadow);
        }
        if (reset) pt.controlShadow |= VELUMERIC_CTL_LOOPBACK;
        // The reset is a pulse: the bit is written as 1 and then as 0 with the other bits
        // unchanged.
        pt.controlShadow |= VELUMERIC_CTL_FIFO_RESET;
        VelumericWrite(d, pt.controlReg, pt.controlShadow);
        pt.controlShadow &= ~VELUMERIC_CTL_FIFO_RESET;
        VelumericWrite(d, pt.controlReg, pt.controlShadow);
        if (reset) {
            pt.controlShadow &= ~VELUMERIC_CTL_LOOPBACK;
            VelumericWrite(d, pt.controlReg, pt.controlShadow);
            PlatSleepMs(1000);
        }
        // Cleared after the FIFO reset, so that status left from before it is not taken for new
        // events.
        VelumericWrite(d, pt.statusReg, VELUMERIC_STATUS_CLEAR_ALL);
        velumeric_resetRTUID(b, int(p));
        PlatSleepMs(1);
        pt.monitorValue = VelumericRead(d, pt.monitorReg);
        // A low byte of 0xFF means the link is up. The register gets one second chance before the
        // port is counted as not connected.
        if ((pt.monitorValue & 0xFFu) != 0xFFu) {
            XELO_INFO(3, "rmontim = %x", pt.monitorValue);
            pt.monitorValue = VelumericRead(d, pt.monitorReg);
            XELO_INFO(3, "retry rmontim = %x", pt.monitorValue);
        }
        // without hardware the monitoring register reads 0 like every other:
        // the port is not linked, and the board system layer counts no board
        if ((pt.monitorValue & 0xFFu) == 0xFFu) {
            b->nbConnectedPorts++;
            pt.linkUp = 1;
        }
        XELO_INFO(3, "bdStruct->nbConnectedPorts = %d", b->nbConnectedPorts);
        XELO_INFO(3, "Set Host-To-Host Communication register");
        pt.hostPairReg = Reg(d, o + VELUMERIC_REG_HOSTPAIR);
        pt.hostWords[0] = pt.hostWords[1] = 0;
    }
    if (!d->recvList) d->recvList = VeCreateList();
    if (!d->HPRecvList) d->HPRecvList = VeCreateList();
    XELO_INFO(3, "bdData->recvList = %x", unsigned(uintptr_t(d->recvList)));
    XELO_INFO(3, "bdData->HPRecvList = %x", unsigned(uintptr_t(d->HPRecvList)));
    bdIrqArea& a = d->irqArea;
    a.noHardware = int32_t(noHw);
    a.traceRegs = 0;
    a.intStatusReg = d->intStatusReg;
    a.intMaskReg = d->intMaskReg;
    // With no ports, ports - 1 would wrap to a huge unsigned index, so the pointer is left null.
    a.lastPortStatusReg = ports ? d->port[ports - 1].statusReg : nullptr;
    a.intStatusReg2 = d->intStatusReg2;
    // This points into the structure passed in. velumeric_getBoards copies that structure and
    // frees it, so it has to redirect this pointer to the stored copy.
    a.irqStateWord = &b->irqState;
    a.data = d;
    // Only port 0 has DMA registers. The enable bit is cleared here while the other bits read from
    // the register are kept, so the engine starts out stopped.
    if (d->spec->dma) {
        bdPort& p0 = d->port[0];
        p0.dmaAddrReg = Reg(d, VELUMERIC_REG_DMAADDR);
        p0.dmaSizeReg = Reg(d, VELUMERIC_REG_DMASIZE);
        p0.dmaPosReg = Reg(d, VELUMERIC_REG_DMAPOS);
        p0.dmaControlReg = Reg(d, VELUMERIC_REG_DMACONTROL);
        XELO_INFO(3, "pADDR = %x", unsigned(VELUMERIC_REG_DMAADDR));
        XELO_INFO(3, "pSIZE = %x", unsigned(VELUMERIC_REG_DMASIZE));
        XELO_INFO(3, "pENABLE = %x", unsigned(VELUMERIC_REG_DMACONTROL));
        p0.dmaControlShadow = VelumericRead(d, p0.dmaControlReg) & ~VELUMERIC_DMA_ENABLE;
        VelumericWrite(d, p0.dmaControlReg, p0.dmaControlShadow);
    } else {
        a.handledMask = 0;
    }
    // Placed after the last failure exit, so a board whose initialisation fails is not registered
    // for interrupts.
    RegisterIrqBoard(uint16_t(d->spec->deviceId), uint16_t(d->spec->vendorId), b->irq, b->pciIndex, "VeLumeric board");
    return d->boardIndex;
}

int velumeric_setFcnsPtrs(bdStruct* b) {
    if (!b) return -1;
    // Cleared first, so slots not assigned below are null and a caller can test for an operation
    // that this driver does not provide.
    memset(&b->fcnPtrs, 0, sizeof b->fcnPtrs);
    // The slots hold untyped pointers. A caller has to cast each one back to the exact signature
    // of the function stored there, so changing a signature means changing its callers without
    // help from the compiler.
    void** f = b->fcnPtrs.slot;
    f[VELUMERIC_FCN_INIT_MODULE] = reinterpret_cast<void*>(velumeric_InitModule);
    f[VELUMERIC_FCN_START_MODULE] = reinterpret_cast<void*>(velumeric_startModule);
    f[VELUMERIC_FCN_BUILD_WRITE] = reinterpret_cast<void*>(velumeric_buildWriteRequest);
    f[VELUMERIC_FCN_BUILD_WRITE2] = reinterpret_cast<void*>(velumeric_buildWriteRequest2);
    f[VELUMERIC_FCN_BUILD_READ] = reinterpret_cast<void*>(velumeric_buildReadRequest);
    f[VELUMERIC_FCN_SEND_REQUEST] = reinterpret_cast<void*>(velumeric_sendRequest);
    f[VELUMERIC_FCN_SEND] = reinterpret_cast<void*>(velumeric_send);
    f[VELUMERIC_FCN_RECV] = reinterpret_cast<void*>(velumeric_recv);
    f[VELUMERIC_FCN_TIME_RECV] = reinterpret_cast<void*>(velumeric_timeRecv);
    f[VELUMERIC_FCN_TIME_RECV_POLLING] = reinterpret_cast<void*>(velumeric_timeRecvPolling);
    f[VELUMERIC_FCN_INIT_TIME_BASE] = reinterpret_cast<void*>(velumeric_initTimeBase);
    f[VELUMERIC_FCN_REGISTER_RECEIVE_CB] = reinterpret_cast<void*>(velumeric_registerReceiveCB);
    f[VELUMERIC_FCN_REGISTER_TIMER_CB] = reinterpret_cast<void*>(velumeric_registerTimerCB);
    f[VELUMERIC_FCN_WAIT_RESPONSE] = reinterpret_cast<void*>(velumeric_waitResponse);
    f[VELUMERIC_FCN_BOARD_FREQUENCY] = reinterpret_cast<void*>(velumeric_getBoardFrequency);
    f[VELUMERIC_FCN_PROGRAM_SYNC_SLAVE] = reinterpret_cast<void*>(velumeric_programSyncSlave);
    f[VELUMERIC_FCN_READ_RESPONSE] = reinterpret_cast<void*>(velumeric_readResponseInBuffer);
    f[VELUMERIC_FCN_READ_RESPONSE_NO_LIMIT] = reinterpret_cast<void*>(velumeric_readResponseInBufferNoLimit);
    f[VELUMERIC_FCN_PROCESS_MESSAGE] = reinterpret_cast<void*>(velumeric_processMessage);
    f[VELUMERIC_FCN_FIND_MODULE] = reinterpret_cast<void*>(velumeric_findModule);
    f[VELUMERIC_FCN_RESET_MODULE] = reinterpret_cast<void*>(velumeric_resetModule);
    f[VELUMERIC_FCN_CLOSE_MODULE] = reinterpret_cast<void*>(velumeric_closeModule);
    f[VELUMERIC_FCN_TRY_RECV] = reinterpret_cast<void*>(velumeric_tryRecv);
    f[VELUMERIC_FCN_REQUEST_STATUS] = reinterpret_cast<void*>(velumeric_requestStatus);
    f[VELUMERIC_FCN_REQUEST_DAQ] = reinterpret_cast<void*>(velumeric_requestDAQ);
    f[VELUMERIC_FCN_PROGRAM_SYNC] = reinterpret_cast<void*>(velumeric_programSync);
    f[VELUMERIC_FCN_PROGRAM_LEDS] = reinterpret_cast<void*>(velumeric_programLEDS);
    f[VELUMERIC_FCN_MAX_MESSAGE_LEN] = reinterpret_cast<void*>(velumeric_getMaxMessageLen);
    f[VELUMERIC_FCN_COMP_MESSAGE_BYTE] = reinterpret_cast<void*>(velumeric_compMessageByte);
    f[VELUMERIC_FCN_COMP_MESSAGE_WORD] = reinterpret_cast<void*>(velumeric_CompMessageWord);
    f[VELUMERIC_FCN_PROCESS_MESSAGE_POLLING] = reinterpret_cast<void*>(velumeric_processMessageInPolling);
    f[VELUMERIC_FCN_RECV_SYNC_MEDIA] = reinterpret_cast<void*>(velumeric_recvSyncMedia);
    // These slots are known by number alone. A number equal to one of the named constants would
    // silently replace the entry assigned earlier, so check both groups before adding one.
    f[15] = reinterpret_cast<void*>(velumeric_HPRecv);
    f[16] = reinterpret_cast<void*>(velumeric_timeHPRecv);
    f[17] = reinterpret_cast<void*>(velumeric_tryHPRecv);
    f[18] = reinterpret_cast<void*>(velumeric_timeHPRecvPolling);
    f[19] = reinterpret_cast<void*>(velumeric_pollLoop);
    f[20] = reinterpret_cast<void*>(velumeric_enableRecvIrq);
    f[21] = reinterpret_cast<void*>(velumeric_enableHPRecvIrq);
    f[22] = reinterpret_cast<void*>(velumeric_enableTimeBaseIrq);
    f[26] = reinterpret_cast<void*>(velumeric_registerHPReceiveCB);
    f[33] = reinterpret_cast<void*>(velumeric_programSyncReconfigIO);
    f[34] = reinterpret_cast<void*>(velumeric_programSyncSlaveReconfigIO);
    f[36] = reinterpret_cast<void*>(velumeric_resetFifos);
    f[37] = reinterpret_cast<void*>(velumeric_updateModeStruct);
    f[38] = reinterpret_cast<void*>(velumeric_flagQZRMode);
    f[40] = reinterpret_cast<void*>(velumeric_dmaInit);
    f[41] = reinterpret_cast<void*>(velumeric_resetCode1Module);
    f[42] = reinterpret_cast<void*>(velumeric_checkDmaSupport);
    f[44] = reinterpret_cast<void*>(velumeric_setDescriptor);
    f[VELUMERIC_FCN_BUILD_READ_MULTI_RESP] = reinterpret_cast<void*>(velumeric_buildReadRequestMultiResp);
    f[VELUMERIC_FCN_PREPARE_DATA] = reinterpret_cast<void*>(velumeric_prepareData);
    // The second table has typed members, so here the compiler does check the signatures. Its
    // members work on a board and a port number.
    BdFcnPtrs& t = b->bdFcnPtrs;
    t = BdFcnPtrs{};
    t.getBoardId = velumeric_getBoardId;
    t.getPortCount = velumeric_getPortCount;
    t.setLocalIdFcn = velumeric_setLocalId;
    t.getRemoteIdFcn = velumeric_getRemoteId;
    t.resetBoard = velumeric_resetBoard;
    t.sendHostFcn = velumeric_bdHostSend;
    t.bdTimeRecvHost = velumeric_bdTimeRecvHost;
    t.bdDmaInit = velumeric_bdDmaInit;
    t.bdflagQZRMode = velumeric_bdflagQZRMode;
    t.bdCheckDmaSupport = velumeric_bdCheckDmaSupport;
    t.bdEnableRecvIrq = velumeric_bdEnableRecvIrq;
    t.bdSetP2PMode = velumeric_bdSetP2PMode;
    t.bdSend = velumeric_bdSend;
    t.bdTimeRecvPolling = velumeric_bdTimeRecvPolling;
    t.bdCloseBoard = velumeric_bdCloseBoard;
    t.bdSetWaiting = velumeric_bdSetWaiting;
    t.bdGetWaiting = velumeric_bdGetWaiting;
    t.getFirsts = velumeric_getFirsts;
    t.statIRQForBoard = velumeric_statIRQForBoard;
    t.enableIRQForBoard = velumeric_enableIRQForBoard;
    t.setInitDone = velumeric_setInitDone;
    t.getIRQCntForBoard = velumeric_getIRQCntForBoard;
    return 1;
}

// Frees the driver record of a board that the enumeration leaves out (nothing
// refers to it afterwards); a stored board keeps its record for good.
static void ReleaseBoardData(bdStruct* b) {
    bdData* d = b->data;
    if (!d) return;
    // The queued entries are freed one by one before their list is destroyed. The loop ends
    // because each removal lowers the count.
    for (auto* l : d->bimList)
        if (l) {
            while (l->count > 0) free(VeListRemove(l->next));
            DestroyList(l);
        }
    if (d->recvList) DestroyList(d->recvList);
    if (d->HPRecvList) DestroyList(d->HPRecvList);
    if (d->mutex) {
        pthread_mutex_destroy(d->mutex);
        free(d->mutex);
    }
    // The base is null when mapping failed or was never attempted. The page count must equal the
    // one used by velumeric_initBoard.
    if (d->base && d->spec)
        VeUnmapPciAddr(const_cast<uint8_t*>(d->base), b->barBase,
                       d->spec->extendedRegisters || d->spec->boardIndexRegister ? 64 : 10);
    free(d);
    // Makes a second call return at the top instead of freeing the record twice.
    b->data = nullptr;
}

void VelumericReleaseBoardData(bdStruct* b) { ReleaseBoardData(b); }

static void MarkShared(int index) {
    // Writes the presence byte of one board: for index 3 it lies three board sizes past the start
    // of the board area, plus the offset of the flag. Without shared memory, or with an index
    // outside 0 to 15, nothing happens.
    if (vesystemShared && index >= 0 && index < 16)
        vesystemShared[VESYSTEM_SHARED_BOARDS + uint32_t(index) * VESYSTEM_SHARED_BOARD_SIZE +
                       VESYSTEM_SHARED_PRESENT] = 1;
}

static bool PresentAlready(int index) {
    // With sharing requested and available, the shared flags decide; otherwise the local table
    // does. The index is not checked here, so callers must first rule out a negative result from
    // velumeric_initBoard.
    if (getenv("VELUMERIC_SHARE_MEM") && vesystemShared)
        return vesystemShared[VESYSTEM_SHARED_BOARDS + uint32_t(index) * VESYSTEM_SHARED_BOARD_SIZE +
                              VESYSTEM_SHARED_PRESENT] != 0;
    return vesystemEnum.boards[index].present != 0;
}

int velumeric_getBoards(vesystemEnumStruct* e) {
    // One mode record serves all boards found in this call. The function returns 1 and marks the
    // enumeration as done even when no board was found; -1 means that there was no mode record or
    // no array to fill.
    bdMode* mode = velumeric_getenvModeStruct();
    if (!mode || !e->boards) return -1;
    const bool shared = getenv("VELUMERIC_SHARE_MEM") != nullptr;
    bool used = false;  // a stored board holds the mode record
    // A single dummy board goes through the same initialisation and tables as a real one, without
    // the PCI search or the requests to modules.
    if (mode->noHardware) {
        bdStruct* b = vesystem_createDummyBoardStruct(mode);
        int index = b ? velumeric_initBoard(b) : -1;
        if (b && index >= 0 && index < 16) {
            velumeric_setFcnsPtrs(b);
            b->portCount = int32_t(b->data->numPorts);
            // This is a shallow copy: the stored board takes over the data and mode pointers,
            // which is why the temporary structure can be freed without releasing them.
            e->boards[index] = *b;
            e->boards[index].present = 1;
            // The interrupt data still points at the temporary structure, which is about to be
            // freed, so it is redirected to the stored copy.
            e->boards[index].data->irqArea.irqStateWord = &e->boards[index].irqState;
            if (shared) MarkShared(index);
            used = true;
        } else if (b) {
            ReleaseBoardData(b);
        }
        free(b);
    } else {
        for (const auto& spec : velumericDevSpec) {
            // The pause comes once per table entry, whether or not a board is found, so ten
            // entries cost at least one second.
            PlatSleepMs(100);
            // j selects the next board with the same ids. It also advances past a rejected board,
            // so one failure does not hide those behind it, and the loop ends when the search
            // returns null.
            for (uint8_t j = 0;; j++) {
                VePciDevice* dev = vesystem_searchBoard(uint16_t(spec.vendorId), uint16_t(spec.deviceId), j, 0);
                if (!dev) break;
                bdStruct* b = vesystem_createBoardStruct(dev, mode);
                free(dev);
                if (!b) break;
                b->enumerated = 1;
                int index = velumeric_initBoard(b);
                XELO_INFO(3, "Board index = %d", index);
                // When two boards report the same index, the first one found keeps the slot and
                // the later one is released.
                if (index < 0 || PresentAlready(index)) {
                    ReleaseBoardData(b);
                    free(b);
                    continue;
                }
                b->portCount = int32_t(b->data->numPorts);
                XELO_INFO(3, "Nb ports = %d", b->portCount);
                // Must come before the copy into e->boards, since the tables are part of the
                // structure being copied.
                velumeric_setFcnsPtrs(b);
                // Modules are asked to identify themselves only outside loopback and echo mode.
                if (!mode->doLoopback && mode->findMode != 1)
                    for (uint32_t p = 0; p < b->data->numPorts; p++) velumeric_requestBIMs(b, int(p), 0);
                e->boards[index] = *b;
                e->boards[index].present = 1;
                e->boards[index].data->irqArea.irqStateWord = &e->boards[index].irqState;
                if (shared) MarkShared(index);
                used = true;
                free(b);
            }
        }
    }
    // Stored boards keep a pointer to the mode record, so it may be freed only when none was
    // stored.
    if (!used) free(mode);
    e->enumerated = 1;
    return 1;
}

// ---- Reset and close --------------------------------------------------------------------
int velumeric_resetBoard(bdStruct* b, int port) {
    // The result is 1 even for an invalid port, so it does not tell whether a reset took place.
    if (!ValidPort(b, port)) return 1;
    bdData* d = b->data;
    bdPort& p = d->port[port];
    // Pulses the reset bit through the shadow, so a loopback setting survives. Status is cleared
    // only afterwards, and the port then gets a millisecond to settle.
    p.controlShadow |= VELUMERIC_CTL_FIFO_RESET;
    VelumericWrite(d, p.controlReg, p.controlShadow);
    p.controlShadow &= ~VELUMERIC_CTL_FIFO_RESET;
    VelumericWrite(d, p.controlReg, p.controlShadow);
    VelumericWrite(d, p.statusReg, VELUMERIC_STATUS_CLEAR_ALL);
    PlatSleepMs(1);
    return 1;
}

int velumeric_resetRTUID(bdStruct* b, int port) {
    // As in velumeric_resetBoard, an invalid port is ignored and still gives 1.
    if (!ValidPort(b, port)) return 1;
    bdData* d = b->data;
    bdPort& p = d->port[port];
    p.controlShadow |= VELUMERIC_CTL_RTUID_RESET;
    VelumericWrite(d, p.controlReg, p.controlShadow);
    p.controlShadow &= ~VELUMERIC_CTL_RTUID_RESET;  // the register keeps it until the next write
    return 1;
}

// Shuts down in a fixed order: interrupts, then DMA and its buffers, then the ports, and the
// closed flag last. The record itself stays allocated, because later calls read d->closed from it;
// closing again just returns 1.
int velumeric_closeBoard(bdStruct* b) {
    if (!b || !b->data) return 1;
    bdData* d = b->data;
    if (d->closed) return 1;
    // The mutex is destroyed here only when interrupts were in use. The port resets further down
    // take no lock, so they still work afterwards.
    if (b->irqState == 1 && d->irqArea.initDone) {
        velumeric_closeBoardIrq(b);
        int r = pthread_mutex_destroy(d->mutex);
        if (r != 0) XELO_ERR("VE_MUTEX_SEM_DESTROY error %d", r);
        b->irqState = 0;
    }
    if (d->spec->dma) {
        bdPort& p0 = d->port[0];
        // The engine has to stop before the buffers are freed, or the board could go on writing
        // into memory that has been given back.
        p0.dmaControlShadow &= ~VELUMERIC_DMA_ENABLE;
        VelumericWrite(d, p0.dmaControlReg, p0.dmaControlShadow);
        for (uint32_t p = 0; p < d->numPorts; p++)
            if (d->port[p].dmaBuffer) {
                // The DMA memory goes first, because the descriptor freed on the next line is what
                // identifies it. With dmaActive at 0, TakeOne no longer looks at the ring.
                VeFreeDMABuf(d->port[p].dmaBuffer);
                free(d->port[p].dmaBuffer);
                d->port[p].dmaBuffer = nullptr;
                d->port[p].dmaActive = 0;
            }
    }
    if (!b->mode->doNotReset)
        for (uint32_t p = 0; p < d->numPorts; p++) velumeric_resetBoard(b, int(p));
    d->closed = 1;
    if (getenv("VELUMERIC_SHARE_MEM")) {
        XELO_INFO(3, "clear share mem");
        VesystemReleaseShared();
    }
    return 1;
}

int velumeric_bdCloseBoard(bdStruct* b) { return velumeric_closeBoard(b); }

// Answered from the value stored at initialisation, so it also works after the board was closed;
// -1 means that there is no driver record.
int velumeric_getBoardId(bdStruct* b) { return b && b->data ? b->data->boardIndex : -1; }

int velumeric_getPortCount(bdStruct* b) { return b && b->data ? int(b->data->numPorts) : -1; }

// ---- Ids on a host-to-host link -----------------------------------------------------------
int velumeric_bdSendHPId(bdStruct* b, int port, uint64_t id) {
    if (!b || !b->data) return -1;
    bdData* d = b->data;
    if (d->closed) return VELUMERIC_CLOSED;
    // A missing or unlinked port gives 1 without anything being sent, so 1 does not prove that the
    // id went out.
    if (!ValidPort(b, port) || !d->port[port].linkUp) return 1;
    for (uint32_t i = 0; i < 4; i++) {
        // Each word carries 16 bits of the id on top, its position in bits 14 and 15, and 254
        // below. The id 0x1122334455667788 goes out as 0x778800FE, 0x556640FE, 0x334480FE and
        // 0x1122C0FE.
        uint32_t word = uint32_t((id >> (16 * i)) & 0xFFFFu) << 16 | i << 14 | 254u;
        // The lock is taken per word, so other senders may get in between two words; the position
        // bits tell the pieces apart.
        if (pthread_mutex_lock(d->mutex) != 0) continue;
        VelumericWrite(d, d->port[port].outHP, word);
        if (pthread_mutex_unlock(d->mutex) != 0) return -1;
    }
    return 1;
}

int velumeric_setLocalId(bdStruct* b, int port, uint64_t id) { return velumeric_bdSendHPId(b, port, id); }

int velumeric_getRemoteId(bdStruct* b, int port, uint64_t* id) {
    // Cleared first, so the caller finds 0 after every failure. The result is 1 for an id, 0 for
    // none yet, -1 for a bad or unlinked port and -2 for a port with modules.
    if (id) *id = 0;
    if (!b || !b->data || !ValidPort(b, port)) return -1;
    bdData* d = b->data;
    bdPort& p = d->port[port];
    if (!p.linkUp) return -1;
    // A port whose module list has entries is connected to modules rather than to another host, so
    // there is no remote id to read.
    if (d->bimList[port] && d->bimList[port]->count > 0) return -2;
    p.statusShadow = VelumericRead(d, p.statusReg);
    uint32_t s2 = VelumericRead(d, p.statusReg2);
    uint64_t v = 0;
    // The register pair is read only if at least one of bits 10 to 13 is set; otherwise the id
    // stays 0.
    if (s2 & (0xFu << 10)) {
        uint32_t lo = VelumericRead(d, p.hostPairReg);
        uint32_t hi = VelumericRead(d, p.hostPairReg + 4);
        // The low half comes from the first register: 0x55667788 and then 0x11223344 give
        // 0x1122334455667788.
        v = uint64_t(hi) << 32 | lo;
    }
    if (id) *id = v;
    // An id of 0 cannot be told apart from no id at all.
    return v != 0 ? 1 : 0;
}

int velumeric_bdGetLinkStatus(bdStruct* b, int port) {
    if (!ValidPort(b, port) || b->data->closed) return -1;
    bdData* d = b->data;
    // Reports the link as up without hardware, although velumeric_initBoard leaves linkUp at 0 in
    // that mode.
    if (d->mode && d->mode->noHardware) return 1;
    bdPort& p = d->port[port];
    // Reads the register afresh instead of using linkUp, which records only the state at
    // initialisation.
    if ((VelumericRead(d, p.monitorReg) & 0xFFu) != 0xFFu) return 0;
    return (VelumericRead(d, p.statusReg2) & 8u) ? 0 : 1;  // bit 3: the far end is down
}

// ---- Sending ---------------------------------------------------------------------------
int velumeric_bdSend(bdStruct* b, int port, int node, const uint32_t* data, int count, int descriptor) {
    // A closed board gives -1 here, whereas velumeric_bdHostSend returns VELUMERIC_CLOSED for it.
    if (!b || !b->data || b->data->closed || !ValidPort(b, port)) return -1;
    // A packet of more than 1023 words would run past the window into the
    // port's registers, and its trailing word would not fit the far window.
    if (count < 0 || count > VELUMERIC_MAX_SEND_WORDS || (count > 0 && !data)) return -1;
    bdData* d = b->data;
    // Descriptors above 8 all become 9, so 12 is sent as 9. Others keep their low six bits, which
    // turns -1 into 63.
    uint32_t desc = descriptor > 8 ? 9u : uint32_t(descriptor) & 0x3Fu;
    // The node is in bits 0 to 5 and the descriptor in bits 12 to 17. Node 5 with descriptor 2
    // gives 0x2005; node 63 also sets bits 18 to 23, so with descriptor 0 it gives 0xFC003F.
    uint32_t header = uint32_t(node & 0x3F) | desc << 12 | (node == 63 ? 0x3Fu << 18 : 0u);
    // The word count sits above two low bits, which makes the value a byte count: 10 words give
    // 0x28. TakeOne undoes this with a right shift by 2.
    uint32_t cw = (uint32_t(count) % 4096u) << 2;
    ohsent = header;
    ocsent = cw;
    // Held for the whole packet, because all senders on a port fill the same window and would
    // otherwise mix their words.
    if (pthread_mutex_lock(d->mutex) != 0) return -1;
    bdPort& p = d->port[port];
    if (!d->mode->noHardware) {
        // Data goes in first, then the count, and the header last. velumeric_bdHostSend keeps the
        // same order, so that the count and header describe words already in place.
        for (int i = 0; i < count; i++) {
            if (sendDebug) XeloPrint("set reg %x = %x\n", unsigned(p.outData + 4 * i - d->base), data[i]);
            VelumericWrite(d, p.outData + 4 * i, data[i]);
        }
        if (sendDebug) XeloPrint("set reg %x = %x\n", unsigned(p.outCount - d->base), cw);
        VelumericWrite(d, p.outCount, cw);
        if (sendDebug) XeloPrint("set reg %x = %x\n", unsigned(p.outCount + 4 - d->base), header);
        VelumericWrite(d, p.outCount + 4, header);
    }
    if (pthread_mutex_unlock(d->mutex) != 0) return -1;
    // The data pointer may be null for an empty packet, so it is read only when there is at least
    // one word.
    odsent = count > 0 ? data[0] : 0;
    return 1;
}

int velumeric_bdHostSend(bdStruct* b, int port, const uint32_t* data, int count) {
    if (!b || !b->data || !ValidPort(b, port)) return -1;
    bdData* d = b->data;
    if (d->closed) return VELUMERIC_CLOSED;
    if (count < 0 || count > VELUMERIC_MAX_SEND_WORDS || (count > 0 && !data)) return -1;
    if (pthread_mutex_lock(d->mutex) != 0) return -1;
    bdPort& p = d->port[port];
    // The values are discarded: these reads exist for the trace lines that VelumericRead prints.
    if (d->mode->doTrace) {
        VelumericRead(d, p.statusReg);
        VelumericRead(d, p.statusReg2);
    }
    for (int i = 0; i < count; i++) VelumericWrite(d, p.outData + 4 * i, data[i]);
    VelumericWrite(d, p.outCount, (uint32_t(count) & 0xFFFu) << 2);
    // Host packets use a fixed header. Read with the layout of velumeric_bdSend it is node 0 with
    // descriptor 8, since 8 shifted left by 12 is 0x8000.
    VelumericWrite(d, p.outCount + 4, 0x8000u);
    if (pthread_mutex_unlock(d->mutex) != 0) return -1;
    return 1;
}

// ---- Polling ---------------------------------------------------------------------------
uint8_t* VelumericRingResync(bdData* d) {
    // Needs a DMA buffer on port 0. The result is a place inside the ring where reading can resume
    // after an entry of unknown length.
    bdPort& p = d->port[0];
    uint8_t* start = static_cast<uint8_t*>(p.dmaBuffer->vaddr);
    // Turns the board's bus address into an offset: 0x10000100 with a buffer at 0x10000000 gives
    // 0x100. An address below the buffer wraps to a large value, which the 64-bit size test below
    // rejects in favour of the ring's start.
    uint32_t pos = VelumericRead(d, p.dmaPosReg) - p.dmaBuffer->paddr;
    // the board's own wrap rule never leaves an entry less room than this
    const bool entryStart = pos % 4 == 0 && uint64_t(pos) + 8u + 4u * VELUMERIC_WINDOW_WORDS <= p.dmaBuffer->size;
    return start + (entryStart ? pos : 0);
}

static uint64_t ElapsedUs(uint64_t start) {
    // The clock rate in MHz is also the number of cycles per microsecond: 6,000,000 cycles at 3000
    // MHz are 2000 microseconds. With an unknown rate the answer stays 0, so a positive time limit
    // would not run out.
    if (cpuSpeedMhz < 1) return 0;
    return (ClockCycles() - start) / cpuSpeedMhz;
}

// One attempt at a packet: 1 taken (buffer filled), -1 damaged, 0 none.
static int TakeOne(bdStruct* b, int port, uint32_t* buffer, bool quietCrc) {
    // Expects arguments already checked by VelumericTimeRecvPolling, and a buffer with room for
    // two words plus a full window.
    bdData* d = b->data;
    bdPort& p = d->port[port];
    if (port == 0 && p.dmaActive && p.dmaBuffer) {
        uint8_t* start = static_cast<uint8_t*>(p.dmaBuffer->vaddr);
        uint32_t size = p.dmaBuffer->size;
        uint32_t off = uint32_t(p.dmaReadPos - start);
        uint32_t* e = reinterpret_cast<uint32_t*>(p.dmaReadPos);
        // The count word is loaded first, with acquire ordering, so that the header and data read
        // afterwards are not older than the ready bit that announced them.
        uint32_t cw = __atomic_load_n(&e[1], __ATOMIC_ACQUIRE);
        if (!(cw & VELUMERIC_COUNT_READY)) return 0;
        uint32_t header = __atomic_load_n(&e[0], __ATOMIC_RELAXED);
        uint32_t n = (cw >> 2) & 0xFFFu;
        if (n > VELUMERIC_WINDOW_WORDS) {
            // a count no entry can have: the entry is damaged and its length
            // unknown, so the board's own write position is where the next is
            XELO_ERR("CRC error H:%x C:%x", header, cw);
            // Without the ready bit, this entry is not taken for a new packet when reading comes
            // round the ring again.
            __atomic_store_n(&e[1], cw & ~VELUMERIC_COUNT_READY, __ATOMIC_RELAXED);
            p.dmaReadPos = VelumericRingResync(d);
            return -1;
        }
        int result = 1;
        // The count is still plausible here, so the damaged entry can be stepped over by its
        // length without a resync. Nothing is copied to the buffer.
        if (header & VELUMERIC_HEADER_ERRORS) {
            XELO_ERR("CRC error H:%x C:%x", header, cw);
            result = -1;
        } else {
            // The ring stores the header before the count, but the caller's buffer has the count
            // first. The FIFO path below fills it in the same order.
            buffer[0] = cw;
            buffer[1] = header;
            memcpy(buffer + 2, e + 2, n * 4u);
            if (d->mode->doTrace) {
                XELO_INFO(4, "headAndCount.inHeader = %x", header);
                XELO_INFO(4, "headAndCount.inCount= %x", cw);
                for (uint32_t i = 0; i < n; i++) XELO_INFO(4, "data[%d] =%x", int(i), buffer[2 + i]);
            }
        }
        // Marked as consumed only after the copy, for damaged entries too.
        __atomic_store_n(&e[1], cw & ~VELUMERIC_COUNT_READY, __ATOMIC_RELAXED);
        // The helper turns the current offset and the word count into the next entry's offset,
        // taking the ring's size into account for the wrap.
        p.dmaReadPos = start + velumeric_nextEntryOffset(off, n, size);
        return result;
    }
    if (!d->mode->noHardware) {
        // Bits 20 to 23 are zero when no received packet is waiting; a status of 0x00300000 gives
        // 3, so reading goes on.
        uint32_t s = VelumericRead(d, p.statusReg);
        if (((s >> 20) & 0xFu) == 0) return 0;
    }
    uint32_t cw = VelumericRead(d, p.inCount);
    uint32_t header = VelumericRead(d, p.inCount + 4);
    if (header & VELUMERIC_HEADER_ERRORS) {
        // The flag changes only how loudly the damage is logged; the result is -1 either way.
        if (quietCrc)
            XELO_INFO(4, "CRC error");
        else
            XELO_ERR("CRC error H:%x C:%x", header, cw);
        return -1;
    }
    // Without hardware both words read as 0, so each attempt at once yields an empty packet with
    // result 1.
    uint32_t n = d->mode->noHardware ? 0u : (cw >> 2) & 0xFFFu;
    if (n > VELUMERIC_WINDOW_WORDS) {  // more than the window holds: damaged, nothing copied
        XELO_ERR("CRC error H:%x C:%x", header, cw);
        return -1;
    }
    buffer[0] = cw;
    buffer[1] = header;
    for (uint32_t i = 0; i < n; i++) {
        buffer[2 + i] = VelumericRead(d, p.inData + 4 * i);
        if (recvDebug || d->mode->doTrace)
            XeloPrint("read: reg=%x,  val=%x\n", unsigned(p.inData + 4 * i - d->base), buffer[2 + i]);
    }
    return 1;
}

int velumeric_bdTimeRecvPolling(bdStruct* b, int port, int timeoutMs, uint32_t* buffer, int* status) {
    return VelumericTimeRecvPolling(b, port, timeoutMs, buffer, status, true);
}

int VelumericTimeRecvPolling(bdStruct* b, int port, int timeoutMs, uint32_t* buffer, int* status, bool boardCall) {
    // The return value is 1 in every case. The outcome is in status: 1 for a packet, -1 for a
    // time-out, a damaged packet or bad arguments.
    if (status) *status = -1;
    if (!b || !b->data || !ValidPort(b, port) || !buffer) return 1;
    uint64_t start = ClockCycles();
    // Polls without sleeping, so the calling thread keeps its processor busy until a packet
    // arrives or the time is up.
    for (;;) {
        // The attempt comes before the time check, so a limit of 0 still polls exactly once.
        int r = TakeOne(b, port, buffer, boardCall);
        uint64_t us = ElapsedUs(start);
        // Milliseconds are converted to microseconds, 5 becoming 5000, and a negative limit counts
        // as 0.
        if (us >= uint64_t(timeoutMs > 0 ? timeoutMs : 0) * 1000u) {
            // at the limit a packet keeps its own status, damaged or not
            if (r != 0) {
                if (status) *status = r;
                if (r == 1) XELO_INFO(4, "Data received but timeout occured");
            } else {
                if (status) *status = -1;
                XELO_INFO(4, "(bd) Timeout occured (diff=%f, timeout=%d)", double(us), timeoutMs);
            }
            return 1;
        }
        if (r != 0) {
            if (status) *status = r;
            return 1;
        }
    }
}

int velumeric_bdTimeRecvHost(bdStruct* b, int port, int timeoutMs, uint32_t* buffer, int* status) {
    // Host packets arrive through the same window or ring as others, so ordinary polling serves
    // both.
    return velumeric_bdTimeRecvPolling(b, port, timeoutMs, buffer, status);
}
