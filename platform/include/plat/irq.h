// The side of the virtual IRQ lines that device models use: a card model
// raises its line; the 8259 model calls PlatIrqKick when a mask byte opens.
#pragma once

// Latches a request on line (0 to NTO_IRQ_LINES-1); the interrupt dispatcher
// runs the line's handlers once the line is unmasked (8259 and kernel masks).
// Several requests before delivery count as one, as on an edge-triggered line.
// Safe from any thread, not from a signal handler.
void PlatIrqRaise(int line);
// Asks the dispatcher to look at the lines again (a mask was lifted).
void PlatIrqKick(void);
// Requests delivered to handlers on the line since the start of the process.
unsigned long PlatIrqDelivered(int line);
// The clock deadline (monotonic ns) of the IRQ 0 tick raised last; 0 before
// the first. For latency measurements.
unsigned long long PlatTickLastDeadlineNs(void);
// The deadline (monotonic ns of the platform clock) the tick source waits
// for next; 0 while it does not run. For tests and measurements.
unsigned long long PlatTickNextDeadlineNs(void);
// Inside an IRQ 0 handler: the clock periods before this tick that passed
// without a request (the tick source woke that many periods late); 0 on time.
// Meaningless outside an IRQ 0 handler.
unsigned PlatTickPeriodsLost(void);
// The stamps of the IRQ 0 tick raised last (monotonic ns of the platform
// clock): its deadline, the tick source's wake-up for it (its sleep and spin
// over) and the instant it ran the handlers or latched the request. A tick
// raised meanwhile may mix two ticks' stamps: the deadline tells. For
// latency measurements.
struct PlatTickStamps {
    unsigned long long deadline, woke, raised;
};
void PlatTickLastStamps(PlatTickStamps* out);
// The tick source sleeps until ns before each deadline and spins the rest
// (0, the default: it only sleeps). Safe from any thread.
void PlatTickSetSpinNs(unsigned long long ns);
