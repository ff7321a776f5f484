// Start-up and shut-down of a target program, in the fixed order of the
// services they create and remove, with the failed start-up's message dump,
// QZR masking, the CPU assignment of subsystems, the overrun report, the
// redirection of standard output and the simulation-information tables.
#include "XeloRtMain.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <strings.h>
#include <unistd.h>

#include "CommRt.h"
#include "XeloCmdLine.h"
#include "XeloCommUtil.h"
#include "XeloController.h"
#include "XeloCpuInfo.h"
#include "XeloDataServices.h"
#include "XeloGlobals.h"
#include "XeloHostRequest.h"
#include "XeloIOUtil.h"
#include "XeloMRate.h"
#include "XeloMorvex.h"
#include "XeloNodeMap.h"
#include "XeloParameters.h"
#include "XeloPrint.h"
#include "XeloRtShMem.h"
#include "XeloSharedMem.h"
#include "XeloSignals.h"
#include "XeloStatus.h"
#include "XeloSysNotify.h"
#include "XeloSyncOs.h"
#include "XeloSystemCtrl.h"
#include "XeloTargetRequest.h"
#include "XeloVersion.h"
#include "plat/clock.h"
#include "plat/kernel.h"
#include "plat/ports.h"
#include "plat/realtime.h"
#include "simstruc.h"

#define TAG_FILE "XeloRtMain"

SystemControlMemory* sysMem = nullptr;
// Both pointers are filled by InitXeloSharedMem in XeloInit and set back to null by XeloClose.
// XeloRunExitStatus reads a null xeloEntry as a step loop that was not reached, so the exit status
// has to be taken before XeloClose.
XeloRtRegistry* xeloRegistry = nullptr;
SubsystemEntry* xeloEntry = nullptr;
int32_t sendProcPid = 0;
int32_t ohciInfoPresent = 0;

namespace {

int gSysHandle = -1;
int gRegistryHandle = -1;
VeSem* gRegistryLock = nullptr;
int gRtHandle = -1;
nto_clockperiod oldTickSize{};
// Set when ClockPeriod has stored the old period in oldTickSize. XeloClose tests it so that a
// structure still full of zeros is not written back as the clock period.
bool gClockSaved = false;
// Standard error as the program was started with, kept when the run
// redirects it to /dev/null: the errors that end a run still reach it.
int gTerminalError = -1;

// The CPU speed assumed when the system reports none.
constexpr uint32_t kAssumedCpuMhz = 1000;

#define INFO XELO_INFO
#define WARN XELO_WARN
#define ERR XELO_ERR
// Logs the source line number at level 1, so the log shows how far start-up got before it ended.
#define LINE() INFO(1, "Line %d", __LINE__)

void ClearStatus(SubsysStatus* s) { memset(s, 0, sizeof *s); }

// The command occupies the low three bits of word 0 and the other bits are kept: word 0x1D with
// command 2 becomes 0x18 | 2 = 0x1A. A command above 7 loses its upper bits.
void SetStatusCommand(SubsysStatus* s, uint32_t cmd) { s->word[0] = (s->word[0] & ~7u) | (cmd & 7u); }

// A run in real time holds the processors' wake-up latency at 0 and locks
// the program's memory until XeloClose; a part the machine refuses warns
// and the run goes on without it.
void HoldMachineForRealTime(void) {
    int latencyErrno = 0, lockErrno = 0;
    PlatRealTimeHold(&latencyErrno, &lockErrno);
    if (latencyErrno != 0)
        WARN("Cannot hold the processors' wake-up latency at 0 (/dev/cpu_dma_latency, errno %d): steps may start later",
             latencyErrno);
    if (lockErrno != 0)
        WARN("Cannot lock the program's memory (mlockall, errno %d): a page fault may delay a step", lockErrno);
}

// The release number from the release text "6.3.0": 100 x 6 + 3.
}  // namespace

// Runs the numbered steps in order, since later ones read what earlier ones set. Returns 0, or 1
// when a step fails that the run cannot do without. A return of 1 removes nothing here: whatever
// the earlier steps created is still in place. *model must point to a valid SimStruct, and argv
// must reach index 6, which the report to the controller reads.
int XeloInit(int argc, char** argv, SimStruct** model, int numberOfSampleTimes, int firstTask, int releaseBuild,
             int osRelease) {
    SimStruct* S = *model;

    // 1. status records
    ClearStatus(&StatusLocal);
    ClearStatus(&StatusRequest);
    ClearStatus(&StatusAcqSync);
    for (int i = 0; i < XELO_MAX_NODES; i++) previousState[i] = 2;

    // 2. identity
    const char* name = ssGetModelName(S) ? ssGetModelName(S) : "";
    MODEL_NAME = strdup(name);
    // A model without a name has already become an empty string, so a null here means that memory
    // ran out. There is no message because the system-control memory that prints need is created
    // in step 5.
    if (!MODEL_NAME) return 1;
    // A model without mdlInfo is accepted: its block I/O pointer is null here and its sample time
    // becomes 0.0 in step 8.
    ModelBaseIOPtr = S->mdlInfo ? S->mdlInfo->blockIO : nullptr;
    pModelSimStruct = S;
    FindOriginalModelName(MODEL_NAME, originalModelName);
    if (!getcwd(originalModelPath, sizeof originalModelPath)) originalModelPath[0] = '\0';
    {
        // the dump of a failed start-up (XeloSysLogDump) is the target's own: no name from outside reaches it
        char dump[1100];
        // XeloSysLogDump builds this same name when it writes the file, so the two formats must
        // change together.
        snprintf(dump, sizeof dump, "%s.dump", MODEL_NAME);
        XeloOwnFile_Claim(dump, XELO_OWN_DUMP_FILE, -1);
    }

    // 3. signals
    XeloInstallSignalHandlers();

    // 4. processor
    GetCpuType(&cpuType);
    GetCpuSpeedHz(&cpuSpeedHz);
    // Whole megahertz, rounded down: 2,400,500,000 Hz gives 2400.
    cpuSpeedMhz = cpuSpeedHz / 1000000u;
    // Type 0 suppresses the speed message of step 16, and 0 MHz makes step 17 warn and take the
    // assumed speed. The replacement waits until then, which is why step 5 has to choose between
    // the two values itself.
    if (cpuSpeedHz == 0) {
        cpuType = 0;
        cpuSpeedMhz = 0;
    }

    // 5. system-control memory (its result is not tested: prints are then dropped)
    char sysName[1100];
    // The process id keeps two runs of the same model on one machine from sharing a memory; the
    // real-time memory in step 21 is named in the same way.
    snprintf(sysName, sizeof sysName, "%s_%s_%u", "VE_TR_SYS", MODEL_NAME, unsigned(getpid()));
    XeloSystemCtrl_Init(sysName, &sysMem, &gSysHandle, cpuSpeedMhz ? cpuSpeedMhz : kAssumedCpuMhz);
    XeloReclaimStaleMemories();  // those of ended programs, announced in this run's log

    // 6. banner
    INFO(1, "XeloInit()");
    if (releaseBuild == 0)
        INFO(4, "Model '%s' compiled in DEBUG mode.", MODEL_NAME);
    else
        INFO(4, "Model '%s' compiled in RELEASE mode.", MODEL_NAME);
    if (osRelease != 0) INFO(4, "QNX version: %d", osRelease);
    if (VeGetNumCpus(&XeloNumCpus) != 0)
        WARN("Error getting number of CPUs");
    else if (XeloNumCpus > 1)
        INFO(4, "%d CPUs active on this Computer", XeloNumCpus);
    BrinexVersionTag version;
    GetBrinexVersionInfo(&version);
    INFO(4, "libXelo.a (Simulink - R14): %s", version.version);
    LINE();

    // 7. trim requests
    memset(&morvexTrim, 0, sizeof morvexTrim);
    memset(&morvexRun, 0, sizeof morvexRun);

    // 8. sizes from the model and the node map
    subSysSampleTime = S->mdlInfo ? S->mdlInfo->fixedStepSize : 0.0;
    nbSubSys = VeGetNumSubSys();
    logNodeMax = VeGetRealTimeLogNodeMax();

    // 9. command line
    if (XeloParseCommandLine(argc, argv) != 0) return 1;
    // This and the mode mapping below use command-line values, so they must stay after the
    // parsing. A refused command line has returned 1 without a message here; XeloWriteExitError
    // prints the problem and the usage.
    bFromModelExec = XeloInstanceId != 0 ? 1 : 0;
    XeloMapSimulationMode(argXeloSimMode);
    LINE();

    // 10. system clock period of 10 ms
    nto_clockperiod ten_ms{10000000u, 0};
    gClockSaved = ClockPeriod(CLOCK_REALTIME, &ten_ms, &oldTickSize, 0) == 0;

    // 11. QZR set-up and CPU map
    XeloDisableInt = 0;
    XeloIntDisabled.store(0);
    XeloReadDisableInt();
    // The second test covers a machine with one active CPU whose number is not 0. Step 37 uses the
    // same condition before it reads the map, so both must change together.
    if (XeloNumCpus > 1 || VeHighestCpuNum() > 0) VeGetSsToCpuAssignment(assignedCpuMap);

    // 12. QZR checks
    if (XeloDisableInt) {
        // A refused QZR request does not end start-up. Each refusal logs an error, sets status 35
        // and clears XeloDisableInt, and the run goes on without QZR.
        if (XeloSyncOS != 1 && XeloSimulationMode == 1) {
            ERR("Model execution must be set to Synchronized mode (Hardware or Software) to enable QZR mode.");
            XeloSetErrorStatus(35, "XeloInit");
            XeloDisableInt = 0;
        } else {
            int onMachine = NumSubsysAssignedToSamePhysNode(XeloLogicalNode);
            if (onMachine > XeloNumCpus) {
                ERR("There are not enough active CPUs (%d) on this computer to run %d subsystems in QZR mode",
                    XeloNumCpus, onMachine);
                XeloSetErrorStatus(35, "XeloInit");
                XeloDisableInt = 0;
            }
            // The flag is tested again because the CPU count check above may just have cleared it.
            // A first task of -1 means a single-tasking model, which has no separate rates to
            // place.
            if (XeloDisableInt && firstTask != -1) {
                if (onMachine > 1) {
                    ERR("Multiple subsystems with multiple rates in a machine are not supported in QZR mode.");
                    XeloSetErrorStatus(35, "XeloInit");
                    XeloDisableInt = 0;
                }
                // With 4 sample times and a first task of 1 there are 3 rates, so a machine with 2
                // active CPUs is refused.
                int rates = numberOfSampleTimes - firstTask;
                if (rates > XeloNumCpus) {
                    ERR("There are not enough active CPUs (%d) on this computer to run %d rates in QZR mode",
                        XeloNumCpus, rates);
                    XeloSetErrorStatus(35, "XeloInit");
                    XeloDisableInt = 0;
                }
            }
        }
    }

    // 13.
    XeloReadTimeoutExt();

    // 14. a run starts paused
    SetStatusCommand(&StatusLocal, 2);
    SetStatusCommand(&StatusRequest, 0);
    XeloExecState.store(XELO_STATE_PAUSED);
    XeloSwitchState = 1;
    NUMST = numberOfSampleTimes;
    FIRST_TID = firstTask;
    // Frees the array of an earlier XeloInit in the same process; on the first call the pointer is
    // null and free does nothing.
    free(sampleTimeInterval);
    // One element more than the number of sample times, with a negative number taken as 0, so the
    // request is at least one double: 3 sample times give 4 elements.
    sampleTimeInterval = static_cast<double*>(calloc(size_t(NUMST > 0 ? NUMST : 0) + 1, sizeof(double)));
    LINE();

    // 15. main thread scheduling, applied by the step loop
    if ((XeloSimulationMode == 1 && XeloSyncOS != 1) || XeloReadDebugMainProc()) {
        // These runs share the processor round-robin at a modest priority and do not hold the
        // machine. The other branch takes the highest FIFO priority and therefore also asks for
        // the wake-up latency and memory locking.
        desiredPrio = 10;
        desiredAlgo = SCHED_RR;
    } else {
        desiredPrio = sched_get_priority_max(SCHED_FIFO);
        desiredAlgo = SCHED_FIFO;
        HoldMachineForRealTime();
    }

    // 16, 17. processor speed
    if (cpuType != 0) INFO(3, "Calculated cpu speed = %d MHz", int(cpuSpeedMhz));
    if (cpuSpeedMhz == 0) {
        cpuSpeedMhz = kAssumedCpuMhz;
        WARN("Error evaluating cpu Speed. CPU speed assumed to be %d MHz", int(cpuSpeedMhz));
    }
    // Recomputed from the megahertz so that both values agree, also when the speed was assumed:
    // 2400 MHz gives 2,400,000,000 Hz, without the fraction dropped earlier.
    cpuSpeedHz = cpuSpeedMhz * 1000000u;

    // 18. auto-run
    XeloReadAutoRun();

    // 19. registry entry: the machine's boss claims at once, the others after 2.5 s
    if (IsBossOfMachine(XeloLogicalNode) == 0) XeloSleepUnlessStopped(2500);
    int r = InitXeloSharedMem(&xeloRegistry, &xeloEntry, &gRegistryHandle, &gRegistryLock);
    // Results 0 and 1 both count as success. The pointer is tested as well because the rest of
    // start-up writes through xeloEntry without further checks.
    if (r > 1 || r < 0 || !xeloEntry) {
        ERR("XeloInit: error adding subsys in shared memory (err %d)", r);
        XeloSetErrorStatus(1, "XeloInit");
        return 1;
    }
    LINE();

    // 20. the entry's start-up fields
    xeloEntry->simulationMode = argXeloSimMode;
    xeloEntry->logicalNode = XeloLogicalNode;
    xeloEntry->instanceId = XeloAutoRunMode ? 0 : XeloInstanceId;
    if (!FindSubSysName(MODEL_NAME, XeloMaster, xeloEntry->subsystemName)) {
        ERR("Error building subsystemName");
        return 1;
    }

    // 21. real-time shared memory
    char rtName[1100];
    snprintf(rtName, sizeof rtName, "%s_%s_%u", "RT", MODEL_NAME, unsigned(getpid()));
    INFO(3, "RT_mem_name = %s", rtName);
    // its failure has printed its message and set the error status
    if (RT_Init(rtName, &memRT, &gRtHandle) != 0 || !memRT) return 1;
    if (memRT) {
        // The step counter lives inside the real-time memory, so this pointer is valid as long as
        // that memory is mapped. XeloClose clears it just before RT_Stop.
        XeloActualStep = &memRT->stepCounter;
        *XeloActualStep = 0.0;
    }

    // 22.
    XeloReadCacheInitLoop();
    if (memRT) memRT->defaultCommType = XeloReadCommRt();

    // 23.
    sendStateFirst = 1;
    if (nbSubSys != 1) {
        INFO(3, "State and status will be send first.");
        INFO(4, "A Unit delay is applied on status exchange.");
    }

    // 24. step in force
    XeloCalculationStep = subSysSampleTime * (cacheInitLoop != 0 ? 3.0 : 1.0);
    // Publishes the step just computed, which depends on the cache setting read in step 22: a
    // sample time of 0.001 s gives 0.003 s when cacheInitLoop is not 0, otherwise 0.001 s.
    if (memRT) memRT->currentStep = XeloCalculationStep;
    LINE();

    // 25. monitoring
    XeloReadMonitoring();
    mon_compute_id = 12;
    mon_logger = G_MONITORING_ON;
    XeloMonLoggerSetup logger{};
    if (G_MONITORING_ON) {
        INFO(4, "Monitoring is enabled");
        pMonLogger = &mon_logger;
        logger = XeloMonLoggerSetup{pMonLogger,
                                    IsBossOfMachine(XeloLogicalNode),
                                    NumSubsysAssignedToSamePhysNode(XeloLogicalNode),
                                    nbSubSys,
                                    cpuSpeedMhz,
                                    XeloLogicalNode,
                                    XeloMaster,
                                    XeloTimeoutExt,
                                    originalModelName};
        int e = XeloMonitoring_InitLogger(&logger);
        // Result 2 means that only the synchronization between nodes is lacking. Setting it back
        // to 0 lets the chain below continue with monitoring enabled.
        if (e == 2) {
            WARN("Monitoring init: synchronization hardware needed but not found!");
            WARN("Monitoring values from different nodes will not be synchronised.");
            e = 0;
        }
        // Each later monitoring step runs only if the one before it succeeded, so e holds the code
        // of the first failure and fail the matching text. Each text is used as a format string
        // and must contain exactly one %d.
        const char* fail = nullptr;
        if (e != 0) {
            fail = "Init logger error %d. The Monitoring will be disabled";
        } else if ((e = XeloMonitoring_InitAnalyzer(pMonLogger)) != 0) {
            fail = "Init analyzer error %d. The Monitoring will be disabled";
        } else if ((e = XeloMonitoring_RegisterInternalProbes()) != 0) {
            fail = "Probes registration error %d. The Monitoring will be disabled";
        } else if ((e = XeloMonitoring_InitController(pMonLogger)) != 0) {
            fail = "Init controller error %d, The Monitoring will be disabled";
        }
        if (fail) {
            WARN(fail, e);
            // A monitoring failure switches monitoring off without ending start-up. pMonLogger
            // still points to mon_logger afterwards, so it does not tell whether a logger exists;
            // step 26 also asks XeloMonitoring_GetLogger.
            G_MONITORING_ON = 0;
            mon_logger = 0;
        }
    }

    // 26. acquisition
    INFO(1, "XeloAcq_Init()");
    if (XeloAcq_Init(&probeCtrlParam) != 0) {
        ERR("Error starting acquisition process");
        return 1;
    }
    // the logger's own record, which probe control reads back
    if (pMonLogger && XeloMonitoring_GetLogger()) XeloMonitoring_GetLogger()->probeCtrlArea = probeCtrlParam;

    // 27. blobs
    if (XeloBlobs_Initialize() != 0) {
        ERR("Error initializing blobs control");
        return 1;
    }
    LINE();

    // 28. host link, receive side
    XeloHostRequestSettings recv{XeloHostRecvType,
                                 XeloThreadFlag("RECV_FROM_HOST"),
                                 XeloSimulationMode != 0 ? 12 : 11,
                                 XeloAutoRunMode,
                                 XeloTimeoutExt,
                                 &xeloEntry->loopStarted,
                                 cpuSpeedMhz};
    // The settings hold the address of a field inside the registry entry. The entry must therefore
    // stay mapped while the host link is open, which is why XeloClose closes both links before it
    // leaves the registry.
    r = XeloHostRequest_Init(&recv);
    if (r != 0) {
        ERR("Host request: initialisation error %d", r);
        XeloSetErrorStatus(29, "XeloInit");
        return 1;
    }
    xeloEntry->recvPort = XeloGetHostRequestPort();

    // 29. host link, send side
    XeloTargetRequestSettings send{sysMem,
                                   memRT,
                                   &xeloEntry->sendPort,
                                   &xeloEntry->companionFlag,
                                   XeloHostSendType,
                                   XeloThreadFlag("SEND_TO_HOST"),
                                   XeloThreadFlag("SEND_TO_FILE"),
                                   XeloSimulationMode != 0 ? 11 : 10,
                                   XeloAutoRunMode,
                                   XeloTimeoutExt,
                                   cpuSpeedMhz,
                                   memRT};
    r = XeloTargetRequest_Init(&send);
    if (r != 0) {
        ERR("Target request: initialisation error %d", r);
        XeloSetErrorStatus(28, "XeloInit");
        return 1;
    }

    // 30.
    if (xeloEntry->inUse == 0) WARN("2- XeloInit: subsystem %s is no longer active.", MODEL_NAME);

    // 31. report to the controller
    sendProcPid = xeloEntry->companionPid;
    // Must follow both link initialisations: the receive port was stored after the first one, and
    // the second was given the address of the send port. It comes before the waits below, which
    // need a host that can connect to those ports.
    SendPidPorts(xeloEntry->pid, xeloEntry->companionPid, xeloEntry->loaderWord, &xeloEntry->recvPort,
                 &xeloEntry->sendPort, argv[6]);
    LINE();

    // 32. wait for the host on both links
    if (XeloHostRequest_FinishInit() == 0) {
        ERR("RECV: error connecting to host");
        XeloSetErrorStatus(29, "XeloInit");
        return 1;
    }
    // Both FinishInit calls report failure with 0, the opposite of the Init calls above, where 0
    // is success.
    if (XeloTargetRequest_FinishInit() == 0) {
        ERR("SEND: error connecting to host");
        XeloSetErrorStatus(28, "XeloInit");
        return 1;
    }
    XeloServeSignals();

    // 33. snapshot, parameter, blob and probe status
    statusSnapshot = 0;
    statusParam = 0;
    statusBlobs = 0;
    snapshotPending[0] = snapshotPending[1] = 0;
    XeloReadSnapshot();
    statusProbe = 0;
    probeNbSubsysToWait = 2147483647;

    // 34. run-time switches
    XeloReadTcpip();
    // The run continues without the log. PrintOverrunMsg tests the Overrun pointer before it lists
    // the recorded steps.
    if (XeloReadMaxOverruns() != 0) WARN("Cannot allocate the overrun log");
    XeloReadTimingOutp();
    XeloReadNoAcq();
    XeloReadHighPrio();

    // 35. tasking
    if (FIRST_TID != -1) {
        // A first task other than -1 means that the rates run as separate tasks; these become
        // threads only in simulation mode 0.
        XeloMultiTaskingMode = 1;
        XeloMultiThreadMode = XeloSimulationMode == 0 ? 1 : 0;
    } else {
        XeloMultiTaskingMode = 0;
        XeloMultiThreadMode = 0;
    }
    // Without multithreading the calling thread does the base-rate work itself, so its own id is
    // recorded. In the multithreaded case both ids are left as they are here.
    if (!(XeloMultiThreadMode && XeloSimulationMode == 0)) {
        baseRatePid = pthread_self();
        fireWirePid = pthread_self();
    }

    // 36.
    XeloSetMessagePrecisionFactor();

    // 37. CPU of the main thread
    if (XeloNumCpus > 1 || VeHighestCpuNum() > 0) {
        // The CPU map is indexed by the subsystem's rank among those on this machine, not by its
        // logical node. A rank outside the table falls back to CPU 0.
        int rank = NthAssignedToPhysNode(XeloLogicalNode);
        int cpu = (rank >= 0 && rank < XELO_MAX_NODES) ? assignedCpuMap[rank] : 0;
        // a CPU the mask cannot name (a manual assignment past 31) is refused as one the machine lacks
        uint32_t mask = (cpu >= 0 && cpu < 32) ? (1u << cpu) : 0u;
        // CPU 3 gives mask 0x8, while CPU 40 gives mask 0. A refusal is only warned about, and the
        // main thread keeps the CPUs it had.
        int e = VeAssignCpuMask(mask);
        if (e != 0)
            WARN("Could not assign main thread to CPU %d (mask 0x%x, error %d %s)", cpu, mask, e, strerror(e));
        else
            INFO(3, "Assigned main thread to CPU %d (mask 0x%x)", cpu, mask);
    }

    // 38. simulation information
    simIcon.enable = 0;
    simIcon.subsystemCount = nbSubSys;
    simIcon.current.cycleMarkPeriod = 0;
    ohciInfoPresent = 0;

    // 39.
    XeloEnableDisablePrintf(releaseBuild);
    return 0;
}

// Takes the services down in an order that matters: the links are drained and closed while the
// registry entry still exists, and the system-control memory goes last so that the steps before it
// can still log. It leaves the execution state at reset and xeloEntry at null, both of which
// XeloRunExitStatus reads, so that function must be called first. Returns 0.
int XeloClose(SimStruct** model) {
    (void)model;
    // 1. below the host link's threads: the priority alone, the policy kept
    //    (a round-robin thread stays round-robin); the default policy has
    //    only priority 0, which it keeps.
    INFO(1, "XeloClose()");
    {
        int policy = SCHED_OTHER;
        sched_param sp{};
        if (pthread_getschedparam(pthread_self(), &policy, &sp) == 0 && policy != SCHED_OTHER) {
            sp.sched_priority = 10;
            pthread_setschedparam(pthread_self(), policy, &sp);
        }
        int pol;
        sched_param now{};
        // Reads the priority back instead of logging the requested one, so the message shows what
        // is really in force, also when the change was refused.
        pthread_getschedparam(pthread_self(), &pol, &now);
        INFO(1, "Main priority set to %d", now.sched_priority);
    }

    // 2. clock period; the processors' latency and the memory given back
    if (gClockSaved) ClockPeriod(CLOCK_REALTIME, &oldTickSize, nullptr, 0);
    PlatRealTimeRelease();

    // 3. final state report
    int32_t state = XeloExecState.exchange(XELO_STATE_RESET);
    XeloServeSignals();
    // Works on the state the run ended in. The atomic exchange above took it and left reset in its
    // place in one step, so a change by another thread cannot slip in between.
    switch (state) {
        case XELO_STATE_RESET: {
            gSysFeedbackSent = 0;
            // Three 16-bit values go into the stored last system command before the feedback call.
            // They are copied with memcpy because offsets 9, 19 and 23 are odd, where a direct
            // 16-bit store would be misaligned.
            uint16_t code = 13, subsys = uint16_t(nbSubSys), zero = 0;
            memcpy(&gLastSysCmd.bytes[9], &code, 2);
            memcpy(&gLastSysCmd.bytes[23], &subsys, 2);
            memcpy(&gLastSysCmd.bytes[19], &zero, 2);
            XeloStatusOps.systemFeedback(nullptr);
            break;
        }
        case XELO_STATE_MODEL_STOP:
            XeloStatusOps.notify(14, 0, nullptr, 1);
            break;
        case XELO_STATE_STOPPING:
            XeloStatusOps.notify(15, 0, nullptr, 1);
            break;
        default: {
            // The warning is limited to one case: the child that died is the watchdog and the step
            // loop had started. Any other unexpected state is reported as a stop with code 15,
            // without a warning.
            pid_t died = pidChildDied.load();
            if (died > 0 && died == XeloWatchdogPid() && xeloEntry && xeloEntry->loopStarted)
                WARN("Model state (%d) not expected", int(state));
            XeloStatusOps.notify(15, 0, nullptr, 1);
            break;
        }
    }

    // 4. clock pacing
    if (XeloSyncOS && XeloSyncType == 3) XeloClose_sync_OS(sync_OS_ld);
    // 5. multi-rate region
    if (IsBossOfMachine(XeloLogicalNode)) XeloSubSysRateClose(mRateShMemName, &mrate, &mRateHandle);
    // 6.
    PrintOverrunMsg();
    // 7.
    INFO(1, "XeloParameter_Close()");
    XeloParameter_Close();
    INFO(1, "XeloMorvexRunReset()");
    XeloMorvexRunReset();
    INFO(1, "XeloMorvexClose()");
    XeloMorvexClose();
    INFO(1, "CommRtClose()");
    CommRtClose();
    // 8.
    XeloSnapshot_FreeData();
    free(sampleTimeInterval);
    sampleTimeInterval = nullptr;
    // 9.
    XeloMonitoring_CloseLogger();
    XeloBlobs_Close();
    XeloAcq_CloseAll();
    // 10. drain the target requests
    for (;;) {
        // Repeats until the result is something other than 0, 11 or 16. A 0 asks again at once, 11
        // after 1 ms and 16 after 100 ms, so there is no upper limit on the time spent here.
        int r = XeloTargetRequest_Handle(-1, 0);
        if (r == 16) {
            PlatSleepMs(100);
            continue;
        }
        if (r != 0 && r != 11) break;
        if (r == 11) PlatSleepMs(1);
    }
    // 11.
    XeloHostRequest_Close();
    // Both links must be closed before the registry is left, because they were given addresses
    // inside xeloEntry.
    XeloTargetRequest_Close();
    // 12. leave the registry
    CloseXeloSharedMem(getpid(), 0, sendProcPid);
    xeloEntry = nullptr;
    xeloRegistry = nullptr;
    // 13. real-time memory and watchdog
    XeloActualStep = nullptr;
    RT_Stop(&memRT, &gRtHandle);
    // 14. last: the system-control memory
    XeloSystemCtrl_Stop(&sysMem, &gSysHandle);
    free(MODEL_NAME);
    // With a null name XeloSysLogDump returns at once, so a late call does not touch the freed
    // string.
    MODEL_NAME = nullptr;
    return 0;
}

// Writes the start-up messages to the model's dump file in the current directory. It needs the
// system-control memory and the model name, so it works between step 5 of XeloInit and the end of
// XeloClose; otherwise, or when the file cannot be opened, it returns silently.
void XeloSysLogDump(void) {
    if (!XeloSystemCtrl_Memory() || !MODEL_NAME) return;
    char name[1100];
    snprintf(name, sizeof name, "%s.dump", MODEL_NAME);
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    for (SystemRequestSlot* slot; (slot = XeloSystemCtrl_NextStartupSlot()) != nullptr;) {
        int len = 0;
        const char* text = XeloSystemCtrl_SlotText(slot, &len);
        if (text && len > 0) {
            ssize_t off = 0;
            // write may accept only part of the text: if 600 of 1000 bytes are taken, the next
            // pass sends the remaining 400 from offset 600. An error or a result of 0 drops the
            // rest of this message, and the loop goes on to the next slot.
            while (off < len) {
                ssize_t w = write(fd, text + off, size_t(len - off));
                if (w <= 0) break;
                off += w;
            }
        }
    }
    close(fd);
}

// Prints printf-style to the terminal even after standard error has gone to /dev/null, through the
// descriptor saved by XeloEnableDisablePrintf; before that it uses the normal one. The flush comes
// first because vdprintf bypasses the stdio buffer, and older text would otherwise appear after
// this message.
void XeloTerminalError(const char* format, ...) {
    fflush(stderr);
    va_list ap;
    va_start(ap, format);
    vdprintf(gTerminalError >= 0 ? gTerminalError : STDERR_FILENO, format, ap);
    va_end(ap);
}

// Joins the first logged error and the command-line problem on one line when both exist. A problem
// without a logged error prints just the usage. The hint comes last and may be null.
void XeloWriteExitError(const char* program, const char* hint) {
    const char* first = XeloFirstErrorMessage();
    const char* problem = XeloCmdLineProblem();
    if (first && problem)
        XeloTerminalError("%s: %s\n", first, problem);
    else if (first)
        XeloTerminalError("%s\n", first);
    if (problem) XeloTerminalError("%s\n", XeloCmdLineUsage(program));
    if (hint) XeloTerminalError("%s\n", hint);
}

// Returns 0 for a normal end and 1 for a failure; the order of the tests decides. A failed model,
// a loop that was not reached or a watchdog stop gives 1 even if a signal also arrived, while a
// stop signal outranks an error status or a stopping state. Call it before XeloClose.
int XeloRunExitStatus(int modelFailed) {
    if (modelFailed) return 1;
    // the loop-started byte is written by the step loop before its first pass
    const bool loopReached = xeloEntry && std::atomic_ref<uint8_t>(xeloEntry->loopStarted).load() != 0;
    if (!loopReached || XeloStoppedByWatchdog()) return 1;
    if (XeloStopSignal() != 0) return 0;  // stopped by a signal before anything went wrong
    if (XeloErrorStatus.load() != 0 || XeloExecState.load() == XELO_STATE_STOPPING) return 1;
    return 0;  // the host's reset or the model's stop block
}

// Works in two phases. A call with a non-zero mask masks the interrupts and sets the flags that
// EnableInterrupts tests; a call with 0 only announces that QZR mode is on. The value of a
// non-zero mask is not used otherwise. Returns 0 in both cases.
int DisableInterrupts(int mask) {
    if (mask == 0) {
        XeloQzrState = 1;
        INFO(4, "QZR mode enabled");
        XeloStatusOps.notify(19, 0, nullptr, 1);
        return 0;
    }
    // Up to 11 tests with 10 pauses of 100 ms, so at most about one second. When the time is up
    // the masking goes ahead even if the memory is not ready.
    for (int i = 0; i <= 10; i++) {
        if (!memRT || memRT->ready) break;
        if (i < 10) PlatSleepMs(100);
    }
    // The interrupt controllers belong to the whole machine, so one subsystem masks them for all.
    // EnableInterrupts makes the same test, so the subsystem that saved the masks is the one that
    // restores them.
    if (IsBossOfMachine(XeloLogicalNode)) {
        fflush(stdout);
        VeInitIOAccess();
        PlatSleepMs(200);
        // Ports 0x21 and 0xA1 are the mask registers of the two PC interrupt controllers. They are
        // read before 0xFF masks all eight lines of each, because the saved values are the only
        // record of what was enabled.
        savePIC1 = in8(0x21);
        savePIC2 = in8(0xA1);
        out8(0xA1, 0xFF);
        out8(0x21, 0xFF);
    }
    XeloIntDisabled.store(1);
    QzrInitDone = 1;
    return 0;
}

// Undoes the masking of DisableInterrupts and reports it. Returns 1 when there is nothing to undo;
// clearing QzrInitDone first makes a second call end there, so old masks are not written twice.
int EnableInterrupts(int n) {
    (void)n;
    if (QzrInitDone == 0) return 1;
    QzrInitDone = 0;
    if (XeloIntDisabled.load() == 0) return 1;
    XeloIntDisabled.store(0);
    if (IsBossOfMachine(XeloLogicalNode)) {
        // Writes back the saved masks rather than 0, so lines that were already masked before QZR
        // mode stay masked.
        out8(0xA1, savePIC2);
        out8(0x21, savePIC1);
        fflush(stdout);
    }
    INFO(4, "QZR mode disabled");
    XeloQzrState = 0;
    XeloStatusOps.notify(18, 0, nullptr, 1);
    return 0;
}

// Fills cpuMap by rank on this machine: QZR subsystems choose first, starting at CPU 1, then the
// others continue from there, and CPU_ASSIGNMENT overrides the result. With CPUs 0 to 3 and three
// subsystems of which the second uses QZR, the second gets CPU 1, the first CPU 2 and the third
// CPU 3.
void VeGetSsToCpuAssignment(int32_t* cpuMap) {
    int h = VeHighestCpuNum();
    if (h < 0) h = 0;
    // The CPU mask has 32 bits, so the highest number is held between 0 and 31 to keep the shifts
    // valid. An empty mask is replaced by CPU 0 below.
    if (h > 31) h = 31;
    uint32_t m = 0;
    VeGetPhysCpuMask(&m);
    if (m == 0) m = 1;
    for (int i = 0; i <= h && i < XELO_MAX_NODES; i++) cpuMap[i] = 0;
    int32_t nodes[XELO_MAX_NODES];
    int k = GetLogicalNodeListAssignedToSamePhysNode(XeloLogicalNode, nodes);
    int count = NumSubsysAssignedToSamePhysNode(XeloLogicalNode);
    if (k > count) k = count;
    if (k > XELO_MAX_NODES) k = XELO_MAX_NODES;
    // Returns c itself if that CPU is in the mask, else the next one that is, wrapping after h:
    // with mask 1010 binary and h = 3, 2 gives 3 and 0 gives 1. The guard ends the search after h
    // + 1 steps if no bit from 0 to h is set.
    auto next = [&](int c) {
        for (int guard = 0; guard <= h && !((m >> c) & 1u); guard++) c = (c + 1) % (h + 1);
        return c;
    };
    if (XeloNumCpus > 1) {
        // Starting at 1 leaves CPU 0 for last. The modulo gives 0 when CPU 0 is the highest
        // number.
        int c = 1 % (h + 1);
        for (int i = 0; i < k; i++) {
            if (!GetQzrSettingForLogicalNode(nodes[i])) continue;
            c = next(c);
            cpuMap[i] = c;
            c = (c + 1) % (h + 1);
        }
        for (int i = 0; i < k; i++) {
            if (GetQzrSettingForLogicalNode(nodes[i])) continue;
            c = next(c);
            cpuMap[i] = c;
            // Once this pass reaches CPU 0 it stays there, so the remaining subsystems without QZR
            // share CPU 0 instead of wrapping onto CPUs handed out earlier. The QZR pass above
            // does wrap.
            if (c != 0) c = (c + 1) % (h + 1);
        }
        // The variable holds pairs of subsystem name and CPU number separated by white space, such
        // as "ss_a 2 ss_b 3". It is applied after the automatic choice, so it wins for the
        // subsystems it names.
        const char* manual = getenv("CPU_ASSIGNMENT");
        const char* myHostRaw = GetHostNameFromLogNode(XeloLogicalNode);
        if (manual && myHostRaw) {
            char myHost[256];
            // Copied because the loop calls the same function for other nodes, and the comparison
            // must not depend on what the returned pointer refers to by then.
            snprintf(myHost, sizeof myHost, "%s", myHostRaw);
            const char* p = manual;
            for (;;) {
                while (*p == ' ' || *p == '\t' || *p == '\n') p++;
                if (!*p) break;
                char sub[256];
                size_t n = 0;
                while (*p && *p != ' ' && *p != '\t' && *p != '\n') {
                    // A name longer than 255 characters is cut, but the whole word is still
                    // consumed so that the number after it is found.
                    if (n + 1 < sizeof sub) sub[n++] = *p;
                    p++;
                }
                sub[n] = '\0';
                while (*p == ' ' || *p == '\t' || *p == '\n') p++;
                // A missing number, or one that does not begin with a digit, ends the parsing.
                // Pairs already read stay applied.
                if (!*p || *p < '0' || *p > '9') break;
                long cpu = strtol(p, const_cast<char**>(&p), 10);
                int node = GetLogNodeFromSubSysName(sub);
                if (node <= 0) continue;
                const char* host = GetHostNameFromLogNode(node);
                // Skips subsystems of other machines, so one common list can serve all of them.
                if (!host || strcmp(host, myHost) != 0) continue;
                int rank = NthAssignedToPhysNode(node);
                if (rank < 0 || rank >= XELO_MAX_NODES || cpu < 0 || cpu > INT_MAX) continue;
                // The number is not checked against the CPU mask. XeloInit turns one above 31 into
                // an empty mask, and the assignment then fails with a warning.
                cpuMap[rank] = int32_t(cpu);
                INFO(1, "VeGetSsToCpuAssignment: subsystem %s manually assigned to CPU %d", sub, int(cpu));
            }
        }
    } else {
        // With one active CPU all subsystems share the lowest one in the mask: mask 0x4 gives CPU
        // 2.
        int lowest = 0;
        for (int i = 0; i < 32; i++)
            if ((m >> i) & 1u) {
                lowest = i;
                break;
            }
        for (int i = 0; i < k; i++) cpuMap[i] = lowest;
    }
}

// Spreads tasks over the CPUs, beginning with the subsystem's own for the first task: with 4 CPUs,
// cpu 3 and first task 1, task 1 gets CPU 3 and task 2 gets CPU 0. The second modulo repairs
// negative remainders: task 0 on cpu 0 gives -1, then 3.
int XeloTaskCpu(int cpu, int task) {
    const int64_t cpus = XeloNumCpus < 1 ? 1 : (XeloNumCpus > 32 ? 32 : XeloNumCpus);
    // in 64 bits: a manual assignment may name any CPU number up to INT_MAX
    return int(((int64_t(task) + cpu - FIRST_TID) % cpus + cpus) % cpus);
}

void PrintOverrunMsg(void) {
    INFO(1, "PrintOverrunMsg()");
    // A negative limit silences the whole report, including the lost steps.
    if (XeloStopOnOverrun < 0) return;
    if (XeloNbOverrun != 0) {
        INFO(4, "\n\n");
        const char* plural = XeloNbOverrun > 1 ? "S" : "";
        // With a limit of 5, the fifth overrun makes this an error and 4 overruns stay a warning.
        // A limit of 0 means that overruns do not stop the run, so they are only warned about.
        if (XeloNbOverrun >= XeloStopOnOverrun && XeloStopOnOverrun != 0) {
            ERR("%d OVERRUN%s detected.", XeloNbOverrun, plural);
            ERR("Stopping simulation.");
        } else {
            WARN("%d OVERRUN%s detected.", XeloNbOverrun, plural);
        }
    }
    if (XeloStopOnOverrun > 0 && Overrun) {
        // The count may exceed the log's capacity; with 120 overruns and room for 100, the first
        // 100 entries are listed.
        int n = XeloNbOverrun < XeloOverrunCapacity ? XeloNbOverrun : XeloOverrunCapacity;
        for (int i = 0; i < n; i++) WARN("[%.f] Overrun detected.", Overrun[i].step);
    }
    // the steps the late steps lost, also those of the grace, where no overrun is counted
    const long long lost = XeloStepsLostCount();
    if (XeloNbOverrun != 0 || lost != 0) WARN("Total of %lld step%s lost to late steps.", lost, lost == 1 ? "" : "s");
}

// DISPLAY_PRINTF decides if it is set: OFF in any letter case disables the output, and any other
// value, even an empty one, enables it. If it is unset, debug builds print and release builds do
// not. Disabling sends all three standard streams to /dev/null.
void XeloEnableDisablePrintf(int releaseBuild) {
    const char* v = getenv("DISPLAY_PRINTF");
    if (v)
        displayPrintfEnabled = strcasecmp(v, "OFF") != 0;
    else
        displayPrintfEnabled = releaseBuild == 0;
    if (displayPrintfEnabled) {
        INFO(4, "Display of standard output is enabled");
        return;
    }
    INFO(4, "Display of standard output will be disabled");
    fflush(stdout);
    fflush(stderr);
    // Must run before standard error is reopened, or the copy would lead to /dev/null; the test
    // keeps a second call from replacing the good copy. The minimum of 3 avoids the standard
    // descriptors, and close-on-exec keeps the copy out of programs started later. If it fails,
    // XeloTerminalError uses the normal descriptor.
    if (gTerminalError < 0) gTerminalError = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    XeloStdoutKeepTerminal();  // a shared memory that cannot be made still says why there
    if (freopen("/dev/null", "w", stdout))
        INFO(1, "Standard output has been redirected to /dev/null");
    else
        ERR("Cannot redirect standard output to /dev/null");
    if (freopen("/dev/null", "w", stderr))
        INFO(1, "Standard error has been redirected to /dev/null");
    else
        ERR("Cannot redirect standard error to /dev/null");
    if (freopen("/dev/null", "r", stdin))
        INFO(1, "Standard input has been redirected to /dev/null");
    else
        ERR("Cannot redirect standard input to /dev/null");
}

// Allocates or releases the current and previous tables, each a single zeroed block divided among
// nine pointers. Does nothing while simIcon.enable is 0, as XeloInit leaves it. Release before
// allocating again, because the base pointers are simply overwritten.
void SetSimIconMemory(int subsystemCount, int release) {
    if (!simIcon.enable) return;
    if (release) {
        // Only the two base pointers own memory. The table entries point inside those blocks, so
        // they are cleared and not freed.
        free(simIcon.currentBase);
        free(simIcon.previousBase);
        simIcon.currentBase = simIcon.previousBase = nullptr;
        memset(simIcon.currentTable, 0, sizeof simIcon.currentTable);
        memset(simIcon.previousTable, 0, sizeof simIcon.previousTable);
        return;
    }
    size_t n = size_t(subsystemCount > 0 ? subsystemCount : 0);
    // per group: a first array (8-byte elements, 20-byte in the third group),
    // an array of 8-byte elements, an array of 32-bit elements
    const size_t first[3] = {8, 8, 20};
    size_t size = 0;
    // Each subsystem takes 20 + 20 + 32 = 72 bytes over the three groups, so 3 subsystems need 216
    // bytes.
    for (int g = 0; g < 3; g++) size += n * (first[g] + 8 + 4);
    for (int t = 0; t < 2; t++) {
        // Asks for at least one byte, so a null result means that memory ran out and not that the
        // count was 0.
        uint8_t* base = static_cast<uint8_t*>(calloc(1, size ? size : 1));
        void** table = t == 0 ? simIcon.currentTable : simIcon.previousTable;
        (t == 0 ? simIcon.currentBase : simIcon.previousBase) = base;
        if (!base) continue;
        size_t off = 0;
        for (int g = 0; g < 3; g++) {
            // For 3 subsystems the arrays start at 0, 24 and 48, then 60, 84 and 108, then 120,
            // 180 and 204, and end at 216. The sizes added here must match the sum above, or the
            // last array would run past the block.
            table[3 * g] = base + off;
            off += n * first[g];
            table[3 * g + 1] = base + off;
            off += n * 8;
            table[3 * g + 2] = base + off;
            off += n * 4;
        }
    }
    memset(&simIcon.current, 0, sizeof simIcon.current);
    memset(&simIcon.previous, 0, sizeof simIcon.previous);
}
