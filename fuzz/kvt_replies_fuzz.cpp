// Fuzz target: the KVT synchronisation block (sfun_sync_kvt10p) on a KVT
// card that answers wrongly: its Am9513 chips read back what the input says
// (registers as written, XORed with the input), and its interrupts come as
// the input says: during the start's self-test at each of its polls, and in
// the run whenever the step thread waits for the card, from a card thread
// that acts only while the step thread is blocked in that wait (so the
// order of everything is the input's): an interrupt of the card, one that
// is not the card's (a PCI card's status at B + 8 says so), two at once, or
// none (the wait ends as its time-out would, by a signal). Through the
// block's start, outputs (step changes), waits, pauses and terminate, a card
// that answers wrongly may only cost the block's error, never a crash, a
// hang, an overrun record written past its log, or a handler left behind
// (the next run's interrupts would reach it, in a block freed), and a sound
// card's start (no replies at all) always succeeds.
//
// Input: a flags byte (bit 0 PCI, bits 1-2 the card type less one, modulo
// 3, bits 3-4 the time base less one, modulo 3, bit 5 low precision, bits
// 6-7 the IRQ choice less one), a byte for the external clock's frequency
// (kHz, plus 1), the calculation step (byte 2: 0.5 ms units, plus 1), the
// overrun limit (byte 3 modulo 4), the number of steps (1 + byte 4 modulo
// 24; overruns count from step 11 on), a byte per step (bit 0 a step change, to the next byte's units; bit
// 1 a pause after the step; bits 2-3 the card's interrupts while the step
// runs, before its wait: an overrun); then one stream for the chips' reads and the
// interrupts, in the order they happen. Zero bytes, and an input spent, are
// a sound card that interrupts once per wait.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "KVT_List.h"
#include "XeloGlobals.h"
#include "XeloIO.h"
#include "kvt10plib.h"
#include "one_block_model.h"
#include "plat/clock.h"
#include "plat/irq.h"
#include "plat/kernel.h"
#include "plat/pci.h"
#include "plat/ports.h"
#include "rt_mx.h"
#include "sfun_sync_kvt10p.h"
#include "simstruc.h"
#include "sync_kvt10p_misc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_input.h"
#include "xelo_fuzz_nomodel.h"
#include "../tools/testsupport/xelo_process.h"

namespace {

using namespace xelofuzz;

constexpr uint16_t kIsaBase = 0x300, kPciBase = 0x2C0;
constexpr int kPciLine = 10;
constexpr int kOverrunRoom = 2;

// ---- The stream of the chips' reads and the interrupts ----
std::mutex gStreamLock;
InputReader gStream{nullptr, 0, 0};
uint8_t NextByte() {
    std::lock_guard<std::mutex> g(gStreamLock);
    return gStream.Byte();
}

// ---- The card: its chips' registers as written, and the interrupt ports ----
struct Chip {
    uint16_t reg[32];  // by the data pointer the command loads: mode 0x01-0x05, load 0x09-, hold 0x11-, master 0x17
    uint8_t pointer;
    bool high;         // the next data byte is the register's high byte
};
struct KvtCard {
    uint16_t base;
    int chips;
    Chip chip[4];
    uint8_t control;                 // B + 9
    std::atomic<int> mine{0};        // B + 8: the interrupt raised last is the card's (read clears it)
    std::atomic<int> statusReads{0};
};
KvtCard gCard;

uint32_t CardRead(void*, uint16_t port, int) {
    const int off = port - gCard.base;
    if (off == KVT_INT_STATUS) {  // read by the handler, in interrupt context: not from the stream
        gCard.statusReads.fetch_add(1);
        return uint32_t(gCard.mine.exchange(0));
    }
    if (off == KVT_INT_CONTROL) return gCard.control ^ NextByte();
    const int k = off / KVT_CHIP_STRIDE;
    if (k >= gCard.chips) return 0xFF;
    Chip& c = gCard.chip[k];
    if (off % KVT_CHIP_STRIDE == 1) return NextByte();  // the status register: nothing pending
    const uint16_t v = c.reg[c.pointer & 31];
    const uint8_t byte = c.high ? uint8_t(v >> 8) : uint8_t(v);
    c.high = !c.high;
    return byte ^ NextByte();
}

void CardWrite(void*, uint16_t port, int, uint32_t value) {
    const int off = port - gCard.base;
    const uint8_t v = uint8_t(value);
    if (off == KVT_INT_CONTROL) {
        gCard.control = v;
        return;
    }
    const int k = off / KVT_CHIP_STRIDE;
    if (off >= KVT_INT_STATUS || k >= gCard.chips) return;
    Chip& c = gCard.chip[k];
    if (off % KVT_CHIP_STRIDE == 1) {  // a command
        if (v == 0xFF) {               // master reset
            c = Chip{};
        } else if ((v & 0xE0) == 0) {  // load the data pointer
            c.pointer = v;
            c.high = false;
        }
        return;
    }
    uint16_t& r = c.reg[c.pointer & 31];
    r = c.high ? uint16_t((r & 0x00FF) | (v << 8)) : uint16_t((r & 0xFF00) | v);
    c.high = !c.high;
}

const PlatPortOps kCardOps = {CardRead, CardWrite};

// ---- Interrupts ----
int gLine = 0;
pid_t gStepTid = 0;
pthread_t gStepThread;
const void* gStepWaitWord = nullptr;
bool gPci = false;

// Raises one interrupt (the card's or not) and waits, within 20 ms, until
// its handler has run: on PCI it reads B + 8 first. Raised by the step
// thread itself (outside its waits), until the event the handler returns has
// landed on the step thread's word too; by the card thread, while the step
// thread waits, only until the handler has run (the step thread takes the
// event).
void RaiseOne(bool mine, bool byStepThread) {
    const unsigned long before = PlatIrqDelivered(gLine);
    const int reads = gCard.statusReads.load();
    gCard.mine.store(mine ? 1 : 0);
    PlatIrqRaise(gLine);
    const uint64_t end = RealNs(CLOCK_MONOTONIC) + 20000000u;
    while (PlatIrqDelivered(gLine) == before && RealNs(CLOCK_MONOTONIC) < end) sched_yield();
    const auto* word = static_cast<const uint32_t*>(gStepWaitWord);
    const bool event = !gPci || mine;
    while (RealNs(CLOCK_MONOTONIC) < end) {
        if (gPci && gCard.statusReads.load() == reads) {
            sched_yield();
            continue;
        }
        if (event && byStepThread && std::atomic_ref<const uint32_t>(*word).load(std::memory_order_acquire) == 0) {
            sched_yield();
            continue;
        }
        break;
    }
}

// An interrupt byte of the stream: 0 or 2 one of the card's, 1 one that is
// not the card's (on ISA the handler cannot tell: it counts it), 3 none.
// False for none.
bool Interrupt(uint8_t b, bool byStepThread) {
    if ((b & 3) == 3) return false;
    RaiseOne((b & 3) != 1, byStepThread);
    return true;
}

// The self-test's polls (its sleeps of 2 ms and of KVT_SELFTEST_POLL_MS)
// each let the card interrupt as the stream says; the clock's sleeps take no
// time.
std::atomic<bool> gSelfTest{false};
void CardSleep(uint64_t ns) {
    SkipSleep(ns);
    if (gSelfTest.load() && (ns == 2000000u || ns == uint64_t(KVT_SELFTEST_POLL_MS) * 1000000u))
        Interrupt(NextByte(), true);
}
const PlatClockOps kCardClock = {SkipMonotonic, SkipRealtime, CardSleep};

// Whether the step thread is blocked in its interrupt wait, and the
// voluntary switches it has made (each wait is one): the same count before
// and after the look at its wait, so that it is this wait's.
bool InWait(long* switches) {
    *switches = xelotest::SleepingSwitches(gStepTid);
    return *switches >= 0 && xelotest::InFutexWait(gStepTid, gStepWaitWord) &&
           xelotest::SleepingSwitches(gStepTid) == *switches;
}

// The card thread: while the step thread waits in the run (gWaiting), each
// of its waits gets the stream's interrupts; none ends the wait by a signal.
std::atomic<bool> gWaiting{false}, gStop{false};
void CardThread() {
    long acted = -1;
    while (!gStop.load()) {
        long switches = -1;
        if (!gWaiting.load() || !InWait(&switches) || switches == acted) {
            usleep(20);
            continue;
        }
        const uint8_t b = NextByte();
        if (gPci && (b & 3) == 1) {  // not the card's: the wait goes on, and takes the next byte
            RaiseOne(false, false);
            continue;
        }
        acted = switches;
        if (!Interrupt(b, false)) pthread_kill(gStepThread, SIGRTMIN + 2);
    }
}

void EndTheWait(int) {}

// ---- The block ----
XeloStepDouble gStep = 0.0;
OverrunRecord gOverrun[kOverrunRoom + 2];

struct KvtBlock : rigtest::OneBlockModel {
    real_T rec[7][3 + 8];
    const mxArray* params[7];
    int_T words[SYNC_KVT10P_WORK_WORDS];

    KvtBlock(const char* address, const double v[6]) : OneBlockModel(0.0, 0.0) {
        const size_t n = strlen(address);
        rec[0][0] = 1.0;
        rec[0][1] = double(n);
        for (size_t i = 0; i < n; i++) rec[0][2 + i] = double(address[i]);
        for (int i = 0; i < 6; i++) {
            rec[i + 1][0] = rec[i + 1][1] = 1.0;
            rec[i + 1][2] = v[i];
        }
        for (int i = 0; i < 7; i++) params[i] = rt_mxFromRecord(rec[i]);
        S.sfcnParams.numParams = 7;
        S.sfcnParams.params = params;
        memset(words, 0, sizeof words);
        S.work.iWork = words;
        Register(sfun_sync_kvt10p);
    }
};

void CheckStatus() {
    const int32_t e = XeloErrorStatus.load();
    if (e == 0) return;
    const char* s = XeloSourceError;
    const bool ok = (e == 2 && (strcmp(s, "sfun_sync_kvt10p") == 0 || strcmp(s, "\"SYNC_KVT10P\"") == 0)) ||
                    (e == 3 && strcmp(s, "ICON_NAME") == 0) ||
                    ((e == 20 || e == 33) && strcmp(s, "\"SYNC_KVT10P\"") == 0);
    if (!ok) Fail("an error status that is not the synchronisation block's");
}

// What a run leaves in the process that the next start would trip on: the
// reserved counters of the card, the list of cards reset, the callbacks.
void Forget() {
    for (KVT_List* k = gpKVT; k; k = k->next)
        if (k->base == kIsaBase || k->base == kPciBase) memset(k->chip, 0, sizeof k->chip);
    NbKvtXpISACard = 0;
    XeloIOReleaseAll();
    XeloErrorStatus.store(0);
    XeloSourceError[0] = '\0';
    XeloNbOverrun = 0;
    XeloLastOverrunStep = -1;
    KvtLastPause = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PlatSetClock(&kCardClock);
    EnterPrivateDir();
    StartEngine();
    global_print_level = 4;
    XeloActualStep = &gStep;
    XeloSimulationMode = 0;
    XeloSyncOS = 0;
    XeloStatusDecimation = 1;
    if (ThreadCtl(NTO_TCTL_IO, nullptr) != 0) Fail("no I/O privilege");
    struct sigaction sa = {};
    sa.sa_handler = EndTheWait;  // without SA_RESTART: the interrupt wait returns
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGRTMIN + 2, &sa, nullptr) != 0) Fail("no signal for the card thread");
    gStepTid = pid_t(syscall(SYS_gettid));
    gStepThread = pthread_self();
    gStepWaitWord = PlatThreadIntrWaitWord();
    static std::thread card(CardThread);
    atexit([] {
        gStop.store(true);
        card.join();
    });
    Settle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader in{data, size, 0};
    const uint8_t flags = in.Byte();
    gPci = flags & 1;
    const int type = 1 + ((flags >> 1) & 3) % 3, timeBase = 1 + ((flags >> 3) & 3) % 3;
    const double frequency = 1000.0 * (1 + in.Byte());
    XeloCalculationStep = 0.0005 * (1 + in.Byte());
    XeloStopOnOverrun = in.Byte() % 4;
    const int steps = 1 + in.Byte() % 24;
    uint8_t stepBytes[24][2] = {};
    for (int s = 0; s < steps; s++) {
        stepBytes[s][0] = in.Byte();
        if (stepBytes[s][0] & 1) stepBytes[s][1] = in.Byte();
    }
    {
        std::lock_guard<std::mutex> g(gStreamLock);
        gStream = InputReader{data + in.at, in.at < size ? size - in.at : 0, 0};
    }

    gCard.base = gPci ? kPciBase : kIsaBase;
    gCard.chips = type == 1 ? 4 : type == 2 ? 2 : 1;
    for (Chip& c : gCard.chip) c = Chip{};
    gCard.control = 0;
    gCard.mine.store(0);
    gLine = gPci ? kPciLine : INTERRUPT_CHOICE[1 + (flags >> 6)];
    if (PlatPortClaim(gCard.base, KVT_PORTS, &kCardOps, nullptr, "fuzzed KVT card") != 0) Fail("KVT ports taken");
    unsigned devfunc = 0;
    if (gPci) {
        static const uint16_t kDevices[3] = {KVT_DEVICE_TYPE1, KVT_DEVICE_TYPE2, KVT_DEVICE_TYPE3};
        PlatPciFunctionDesc d = {KVT_VENDOR_ID, kDevices[type - 1], 0x11800000u, {0, 0, uint32_t(kPciBase) | 1u, 0, 0, 0},
                                 uint8_t(kPciLine)};
        if (PlatPciAddFunction(&d, &devfunc) != 0) Fail("no PCI function for the card");
    }
    gStep = 0.0;
    for (OverrunRecord& r : gOverrun) r = OverrunRecord{-7.0, 7, 7};
    Overrun = gOverrun;
    XeloOverrunCapacity = kOverrunRoom;

    const double v[6] = {double(flags >> 6) + 1.0, gPci ? 2.0 : 1.0, double(type), double(timeBase), frequency,
                         (flags & 0x20) ? 2.0 : 1.0};
    KvtBlock b(gPci ? "0" : "0x300", v);
    gSelfTest.store(true);
    sfcnInitializeConditions(&b.S);
    gSelfTest.store(false);
    CheckStatus();
    const bool started = headWait != nullptr && XeloErrorStatus.load() == 0;
    if (!started && gStream.size == 0) Fail("a sound card's start refused");
    int waits = 0;
    bool lineOpen = false;  // attached by the first wait, masked by a pause until the next wait
    for (int s = 0; started && s < steps; s++) {
        if (stepBytes[s][0] & 1) XeloCalculationStep = 0.0005 * (1 + stepBytes[s][1]);
        sfcnOutputs(&b.S, 0);
        for (int k = 0; lineOpen && k < ((stepBytes[s][0] >> 2) & 3); k++) RaiseOne(true, true);
        gWaiting.store(true);
        WaitForTimer(headWait->userValue);
        gWaiting.store(false);
        waits++;
        gStep = gStep + 1.0;
        lineOpen = !(stepBytes[s][0] & 2);
        if (!lineOpen) Pause_timer(headWait->userValue);
        CheckStatus();
    }
    sfcnTerminate(&b.S);
    CheckStatus();
    if (XeloNbOverrun > waits) Fail("more overruns than waits");
    for (int i = kOverrunRoom; i < kOverrunRoom + 2; i++)
        if (gOverrun[i].step != -7.0) Fail("an overrun record past the log");
    if (kvtSharedInfoAdd.virtAddr != nullptr) Fail("the shared block outlived the terminate");
    Overrun = nullptr;
    XeloOverrunCapacity = 0;
    if (gPci) PlatPciRemoveFunction(devfunc);
    PlatPortRelease(gCard.base, KVT_PORTS, nullptr);
    Forget();
    Settle();
    // The input is freed once this returns: the card thread, which may have
    // seen the last wait just before it ended, reads nothing of it after.
    {
        std::lock_guard<std::mutex> g(gStreamLock);
        gStream = InputReader{nullptr, 0, 0};
    }
    return 0;
}
