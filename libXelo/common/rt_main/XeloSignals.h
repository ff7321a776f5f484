// The executive's signal handling. The handlers only record what arrived and
// set the stop flag; what they would print and decide is done by
// XeloServeSignals, which the set-up waits and the step loop call.
#pragma once

// Installs the handlers (SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGUSR1, SIGUSR2),
// without SA_RESTART so that blocking waits end with EINTR.
void XeloInstallSignalHandlers(void);
// Prints the warnings of the signals received since the last call and reaps
// ended children, stopping the run when the watchdog is gone.
void XeloServeSignals(void);
// The signal (SIGTERM, SIGHUP, SIGINT or SIGUSR1) that stopped the program
// when it came before any other stop and before any error status; else 0.
int XeloStopSignal(void);
// 1 when the watchdog's death stopped the run, else 0.
int XeloStoppedByWatchdog(void);
