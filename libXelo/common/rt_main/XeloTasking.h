// The per-step inter-node exchange and the multi-rate task threads.
#pragma once

// Runs the step's deferred sends, status send and multi-receive.
void XeloUpdateSR(void);
