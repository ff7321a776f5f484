// The entry of every target program: builds the model, starts the
// executive, initialises and starts the model, runs the pre-run set-up and
// the step loop, terminates the model and closes the executive.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "XeloDataServices.h"
#include "XeloGlobals.h"
#include "XeloMorvex.h"
#include "XeloPreRun.h"
#include "XeloPrint.h"
#include "XeloRtMain.h"
#include "XeloTasking.h"
#include "XeloTrimControl.h"
#include "plat/ports.h"
#include "plat/ohci_model.h"
#include "plat/lumeric_model.h"
#include "plat/rig.h"
#include "rt_nonfinite.h"
#include "rt_onestep.h"
#include "rt_sim.h"
#include "simstruc.h"

// Sets the non-finite constants for doubles of size bytes; any size but 8
// and 4 ends the program.
static void localrt_InitInfAndNaN(int size) {
    if (rt_InitInfAndNaN(size) != 0) {
        fputs("Unable to initialize rtInf, rtMinusInf, and rtNaN\n", stderr);
        exit(1);
    }
}

// The operating system's release as a number: "6.3.0" gives 603; 0 when unknown
// (on this platform the kernel's release text).
static int OsRelease(void) {
    char text[64];
    FILE* f = fopen("/proc/sys/kernel/osrelease", "r");
    if (!f) return 0;
    bool ok = fgets(text, sizeof text, f) != nullptr;
    fclose(f);
    if (!ok) return 0;
    int major = atoi(text);
    int minor = text[0] && text[1] ? atoi(text + 2) : 0;
    return 100 * major + minor;
}

static bool gRigInstalled = false;  // the simulated rig is on the port bus

// The one install point of the simulated cards a program's blocks drive, on
// the simulated port bus only, each on request of its platform variable:
// XELO_SIM_RIG=1 puts the thruster rig's cards on the bus.
static void InstallSimulatedHardware(void) {
    if (PlatPortBackendIsHardware()) return;
    const char* rig = getenv("XELO_SIM_RIG");
    if (rig && strcmp(rig, "1") == 0) {
        gRigInstalled = PlatRigInstall() == 0;
        if (!gRigInstalled) fputs("The simulated rig could not be put on the port bus\n", stderr);
    }
    // IEEE 1394 cards: XELO_SIM_OHCI="busfile,guid[,guid...]" (off when unset)
    if (PlatOhciInstallFromEnv(getenv("XELO_SIM_OHCI")) != 0)
        fputs("The simulated IEEE 1394 cards could not be installed\n", stderr);
    // Lumeric boards: XELO_SIM_LUMERIC="device,index,cable0[,cable1...][;...]" (off when unset)
    if (PlatLumericInstallFromEnv(getenv("XELO_SIM_LUMERIC")) != 0)
        fputs("The simulated Lumeric boards could not be installed\n", stderr);
    // a board's memory lives in the machine's /dev/shm: its last program takes it off at its end
    atexit(PlatLumericRemoveInstalled);
}

// What a run that failed on its cards (error status 3 at their start, 43 in
// the run) adds on standard error when no card can answer: the simulated
// port bus without the simulated rig. Null otherwise.
static const char* MissingCardsHint(void) {
    const int status = XeloErrorStatus.load();
    if (PlatPortBackendIsHardware() || gRigInstalled || (status != 3 && status != 43)) return nullptr;
    return "No I/O card is on the simulated port bus: XELO_SIM_RIG=1 puts the simulated rig on it";
}

int main(int argc, char** argv) {
    static char outBuf[512], errBuf[512];
    setvbuf(stdout, outBuf, _IOLBF, sizeof outBuf);
    setvbuf(stderr, errBuf, _IOLBF, sizeof errBuf);
    localrt_InitInfAndNaN(8);
    InstallSimulatedHardware();

    SimStruct* S = XeloModelRegistration();
    int release = OsRelease();
    if (XeloInit(argc, argv, &S, 1, -1, 1, release) == 1) {
        XeloSysLogDump();
        fputs("XeloInit error \n", stderr);
        XeloWriteExitError(argv[0], nullptr);
        exit(1);
    }

    ssSetTFinal(S, 0.0);
    if (ssGetTStart(S) != 0.0) {
        XeloPrint("WARNING:  Start time must be 0.0, ignoring value of %f\n", ssGetTStart(S));
        ssSetTStart(S, 0.0);
    }
    MdlInitializeSizes();
    MdlInitializeSampleTimes();
    const char* status = rt_InitTimingEngine(S);
    if (status) {
        XeloTerminalError("Failed to initialize sample time engine: %s\n", status);
        exit(1);
    }
    ssSetSolverName(S, "FixedStepDiscrete");
    XeloTrimControl_Install();  // a program with a model can be trimmed
    MdlStart();

    bool ran = false;
    int failed = 0;  // a block that failed to start, or a model error after the run
    if (ssGetErrorStatus(S) != nullptr) {
        XeloPrint("ERROR:    Simulink block initialization error.\n");
        XeloPrint("ERROR:    '%s'\n", ssGetErrorStatus(S));
        XeloTerminalError("Simulink icon initialization error.\n");
        failed = 1;
    } else {
        XeloMainLoop(&S, rt_UpdateContinuousStates_NCSTATE0, nullptr, nullptr);
        ran = true;
    }
    MdlTerminate();
    if (ran && ssGetErrorStatus(S) != nullptr) {
        XeloPrint("ERROR:    %s\n", ssGetErrorStatus(S));
        XeloTerminalError("%s\n", ssGetErrorStatus(S));
        failed = 1;
    }
    // Only a run stopped by its host, its stop block or a signal ends with 0.
    const int exitStatus = XeloRunExitStatus(failed);
    XeloClose(&S);
    if (exitStatus != 0) XeloWriteExitError(argv[0], MissingCardsHint());
    return exitStatus;
}
