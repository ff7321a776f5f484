// The DM6210 analog input block on the board model: sizes and parameter
// count, a distinct voltage per channel by the output method and by the
// execute-I/O callback in each range (an off-by-one scan fails), the scale
// of each range, the address texts, the start's refusals (range, count on
// the full width, I/O privilege, port map, callback registration), external
// I/O in unpaced simulation, a board stuck converting in the run, a scan held
// off past its wait's bound on a board that finished, and a work
// record rewritten by a snapshot restore. Each case needs a process of its
// own: the block's table and the callback registry live for the program.
#include <gtest/gtest.h>

#include <cmath>

#include "XeloGlobals.h"
#include "XeloIO.h"
#include "dm6210_fixture.h"
#include "plat/dm6210_model.h"
#include "plat/kernel.h"
#include "plat/ports.h"

namespace {

using dm6210test::AinBlock;
using dm6210test::Volts;
using rigtest::Write;
using rigtest::Writes;
using rigtest::gNow;

constexpr uint16_t B = 0x350;

// Channel i's distinct code.
uint16_t Code(int ch) { return uint16_t(130 + 251 * ch); }

class Dm6210Block : public ::testing::Test {
protected:
    void SetUp() override {
        RIGTEST_NEEDS_OWN_PROCESS();
        PlatSetClock(&rigtest::kFakeClock);
        board = PlatDm6210Create(B);
        ASSERT_NE(board, nullptr);
        for (int ch = 0; ch < 16; ch++) PlatDm6210SetRaw(board, ch, Code(ch));
        XeloSyncOS = 1;
        XeloSimulationMode = 0;
    }
    void TearDown() override {
        PlatDm6210Destroy(board);
        PlatSetClock(nullptr);
    }
    // The writes of a scan of n channels (the output method's ends on channel 0).
    static std::vector<Write> ScanWrites(int n, bool outputMethod) {
        std::vector<Write> w = {{B + 4, 0}};
        for (int i = 0; i < n; i++) {
            w.push_back({B + 0, 0});
            w.push_back({B + 4, uint8_t(i + 1)});
        }
        if (outputMethod) w.push_back({B + 4, 0});
        return w;
    }
    PlatDm6210* board = nullptr;
    rigtest::Prints prints_;
};

TEST_F(Dm6210Block, SizesAndTheParameterCount) {
    AinBlock b("0x350", 1, 0, 16);
    EXPECT_EQ(ssGetNumSFcnParams(&b.S), 3);
    EXPECT_EQ(ssGetNumInputPorts(&b.S), 0);
    EXPECT_EQ(ssGetNumOutputPorts(&b.S), 1);
    EXPECT_EQ(ssGetOutputPortWidth(&b.S, 0), 16) << "the model's width stands";
    EXPECT_EQ(ssGetNumIWork(&b.S), 23);
    EXPECT_EQ(ssGetOptions(&b.S), 18u);
    EXPECT_EQ(b.st[0], 0.0);
    EXPECT_EQ(b.off[0], 1.0);
    EXPECT_EQ(ssGetErrorStatus(&b.S), nullptr);

    AinBlock two("0x350", 1, 0, 16, 2);
    EXPECT_STREQ(ssGetErrorStatus(&two.S), "Needs 3 parameters");
    EXPECT_EQ(ssGetNumOutputPorts(&two.S), 0);
    EXPECT_EQ(ssGetOptions(&two.S), 0u);
}

// Output i is channel i in every range, by the output method: the scan
// latches each channel as its conversion starts.
TEST_F(Dm6210Block, EachOutputIsItsOwnChannelByTheOutputMethodInEveryRange) {
    for (int range = 1; range <= 3; range++) {
        AinBlock b("0x350", range, 0, 16);
        rigtest::Trace trace;
        b.Start();
        EXPECT_EQ(Writes(trace.Stop()), (std::vector<Write>{{B + 6, 0}})) << "the start clears the interrupt";
        ASSERT_EQ(XeloErrorStatus.load(), 0);
        EXPECT_EQ(b.Work()->base, 0x350);
        EXPECT_EQ(b.Work()->range, range - 1);
        EXPECT_EQ(b.Work()->count, 16);
        for (int step = 0; step < 2; step++) {
            rigtest::Trace scan;
            b.Outputs(0.1 * step);
            EXPECT_EQ(Writes(scan.Stop()), ScanWrites(16, true)) << "range " << range;
            for (int i = 0; i < 16; i++)
                EXPECT_NEAR(b.outputs[size_t(i)], Volts(range - 1, Code(i)), 1e-12) << "range " << range << " out " << i;
        }
        EXPECT_TRUE(b.GuardsIntact());
    }
}

// With external I/O the executive's callback scans (leaving channel count
// selected) and the output method only converts.
TEST_F(Dm6210Block, EachOutputIsItsOwnChannelByTheExecuteIoCallbackInEveryRange) {
    for (int range = 1; range <= 3; range++) {
        AinBlock b("0x350", range, 1, 16);
        b.Start();
        ASSERT_EQ(XeloErrorStatus.load(), 0);
        for (int step = 0; step < 2; step++) {
            rigtest::Trace scan;
            CB_XeloExecuteIO(0.0);
            std::vector<Write> w = Writes(scan.Stop());
            // Every block registered so far scans its board: keep this block's last scan.
            std::vector<Write> last(w.end() - std::ptrdiff_t(ScanWrites(16, false).size()), w.end());
            EXPECT_EQ(last, ScanWrites(16, false)) << "range " << range;
            rigtest::Trace quiet;
            b.Outputs(0.1 * step);
            EXPECT_TRUE(quiet.Stop(false).empty()) << "the output method does not touch the board";
            for (int i = 0; i < 16; i++)
                EXPECT_NEAR(b.outputs[size_t(i)], Volts(range - 1, Code(i)), 1e-12) << "range " << range << " out " << i;
        }
    }
}

TEST_F(Dm6210Block, TheScaleOfEachRangeAndAnAbsentBoardReadingFullScale) {
    const struct {
        int range;
        uint16_t raw;
        double volts;  // to three decimals
    } cases[] = {{1, 2048, 0.0}, {1, 4095, 4.998}, {1, 0, -5.0}, {2, 0, -10.0}, {3, 4095, 9.998}};
    for (const auto& c : cases) {
        PlatDm6210SetRaw(board, 0, c.raw);
        AinBlock b("0x350", c.range, 0, 1);
        b.Start();
        b.Outputs(0.0);
        EXPECT_NEAR(std::round(b.outputs[0] * 1000) / 1000, c.volts, 1e-9) << c.range << " " << c.raw;
    }
    // No board answers: the status reads done and the data all ones.
    PlatDm6210Destroy(board);
    board = nullptr;
    AinBlock b("0x350", 3, 0, 2);
    b.Start();
    b.Outputs(0.0);
    EXPECT_EQ(XeloErrorStatus.load(), 0) << "nothing checks that a board answers";
    EXPECT_NEAR(b.outputs[0], 4095 / 409.6, 1e-12);
    EXPECT_NEAR(b.outputs[1], 4095 / 409.6, 1e-12);
}

TEST_F(Dm6210Block, TheAddressTextsWithAndWithoutPrefixGiveTheSameBase) {
    for (const char* text : {"0x350", "350", "0X350"}) {
        AinBlock b(text, 1, 0, 2);
        b.Start();
        EXPECT_EQ(b.Work()->base, 0x350) << text;
        b.Outputs(0.0);
        EXPECT_NEAR(b.outputs[1], Volts(0, Code(1)), 1e-12) << text;
    }
    global_print_level = 3;
    AinBlock b("0x350", 1, 0, 2);
    b.Start();
    EXPECT_TRUE(rigtest::Prints::Has(prints_.Take(), "Address: 0x350"));
}

// A bad range or too many outputs fails the start with its message and
// status 3; the count is checked on the output width in full (272 would
// pass as 16 in its low byte). The failed blocks leave the board alone.
TEST_F(Dm6210Block, BadRangesAndTooManyOutputsFailTheStartWithStatus3) {
    const struct {
        double range;
        int width;
        const char* message;
    } cases[] = {{4, 16, "Voltage range error (0,1,2)"}, {0, 16, "Voltage range error (0,1,2)"},
                 {-1e300, 16, "Voltage range error (0,1,2)"}, {std::nan(""), 16, "Voltage range error (0,1,2)"},
                 {1, 17, "Too many outputs (16 max.)"},  {1, 272, "Too many outputs (16 max.)"}};
    for (const auto& c : cases) {
        XeloErrorStatus = 0;
        XeloSourceError[0] = 0;
        AinBlock b("0x350", c.range, 0, c.width);
        rigtest::Trace trace;
        b.Start();
        b.Outputs(0.0);
        EXPECT_TRUE(trace.Stop(false).empty()) << c.range << " " << c.width;
        EXPECT_EQ(XeloErrorStatus.load(), 3) << c.range << " " << c.width;
        EXPECT_STREQ(XeloSourceError, "sfun_dm6210_ain");
        EXPECT_EQ(b.Work()->error, 1);
        std::vector<std::string> printed = prints_.Take();
        EXPECT_TRUE(rigtest::Prints::Has(printed, c.message)) << c.range << " " << c.width;
        EXPECT_TRUE(rigtest::Prints::Has(printed, "Ve DM6210 AIn icon: Initialization ERROR"));
        EXPECT_TRUE(rigtest::Prints::Has(printed, "ERROR_STATUS"));
        EXPECT_EQ(ssGetErrorStatus(&b.S), nullptr) << "the model's error status is not the block's";
        EXPECT_TRUE(b.GuardsIntact());
    }
}

// Each step of the board's opening is checked: a refused I/O privilege, a
// port range that cannot be mapped, a refused callback registration (which
// would otherwise leave the outputs frozen while the start reports success).
// A failed block makes no port access afterwards (one would end the program
// without privilege).
TEST_F(Dm6210Block, ARefusedPrivilegeMapOrCallbackFailsTheStart) {
    ASSERT_EQ(PlatThreadHasIo(), 0);
    const struct {
        const char* what;
        const char* address;
        const char* message;
    } cases[] = {{"privilege", "0x350", "No I/O privilege for the DM6210 board"},
                 {"map", "0xFFF8", "Cannot map the DM6210 ports at 0xfff8"},
                 {"callback", "0x350", "Cannot register the DM6210 execute-I/O callback"}};
    for (const auto& c : cases) {
        XeloErrorStatus = 0;
        const bool callback = std::string(c.what) == "callback";
        if (std::string(c.what) == "privilege") PlatIoFailNext(1);
        if (callback) XeloIOAllocator = [](size_t) -> void* { return nullptr; };
        AinBlock b(c.address, 1, callback ? 1 : 0, 4);
        b.outputs[0] = 7.0;
        b.Start();
        XeloIOAllocator = malloc;
        EXPECT_EQ(XeloErrorStatus.load(), 3) << c.what;
        EXPECT_STREQ(XeloSourceError, "sfun_dm6210_ain");
        EXPECT_EQ(b.Work()->error, 1) << c.what;
        EXPECT_TRUE(rigtest::Prints::Has(prints_.Take(), c.message)) << c.what;
        rigtest::Trace trace;
        CB_XeloExecuteIO(0.0);
        b.Outputs(0.0);
        EXPECT_TRUE(trace.Stop(false).empty()) << c.what;
        EXPECT_EQ(b.outputs[0], 7.0) << c.what;
    }
}

// Unpaced simulation runs no execute-I/O callback: a block set for external
// I/O keeps its initial outputs and does not touch the board.
TEST_F(Dm6210Block, ExternalIoInUnpacedSimulationKeepsTheInitialOutputs) {
    XeloSyncOS = 0;
    XeloSimulationMode = 1;
    AinBlock b("0x350", 3, 1, 16);
    for (int i = 0; i < 16; i++) b.outputs[size_t(i)] = 0.5 * i;
    b.Start();
    ASSERT_EQ(XeloErrorStatus.load(), 0);
    rigtest::Trace trace;
    for (int k = 0; k < 3; k++) b.Outputs(0.1 * k);
    EXPECT_TRUE(trace.Stop(false).empty());
    for (int i = 0; i < 16; i++) EXPECT_EQ(b.outputs[size_t(i)], 0.5 * i) << i;

    // Paced, the same block converts what its callback scanned.
    XeloSyncOS = 1;
    CB_XeloExecuteIO(0.0);
    b.Outputs(0.3);
    EXPECT_NEAR(b.outputs[5], Volts(2, Code(5)), 1e-12);
}

// A board that stops converting in the run: error status 43 within one
// bound, the board named, then left alone; the outputs keep the last
// samples. The same by the callback.
TEST_F(Dm6210Block, ABoardStuckConvertingInTheRunSetsStatus43OnceAndIsLeftAlone) {
    for (int ext = 0; ext <= 1; ext++) {
        XeloErrorStatus = 0;
        AinBlock b("0x350", 1, ext, 16);
        b.Start();
        auto step = [&](double t) {
            if (ext) CB_XeloExecuteIO(0.0);
            b.Outputs(t);
        };
        step(0.0);
        ASSERT_EQ(XeloErrorStatus.load(), 0);
        PlatDm6210SetFaults(board, PLAT_DM6210_FAULT_STUCK);
        const uint64_t t0 = gNow.load();
        step(0.1);
        const uint64_t took = gNow.load() - t0;
        EXPECT_EQ(XeloErrorStatus.load(), 43) << ext;
        EXPECT_STREQ(XeloSourceError, "sfun_dm6210_ain");
        EXPECT_GE(took, kDm6210ConversionBoundNs);
        EXPECT_LT(took, 2 * kDm6210ConversionBoundNs) << "one bound, not one per channel";
        EXPECT_TRUE(rigtest::Prints::Has(prints_.Take(), "DM6210 board at 0x350 does not end its conversions"));
        rigtest::Trace trace;
        for (int k = 2; k < 5; k++) step(0.1 * k);
        EXPECT_TRUE(trace.Stop(false).empty()) << ext;
        for (int i = 0; i < 16; i++) EXPECT_NEAR(b.outputs[size_t(i)], Volts(0, Code(i)), 1e-12) << i;
        PlatDm6210SetFaults(board, 0);
    }
}

// The board at 0x350 seen through ports that hold the scanning thread off:
// once armed, the status read that gives a conversion's second "converting"
// returns and then the injected clock moves on by twice the wait's bound, as
// if the thread had been preempted right after that look. The board itself
// sits at kAt and ends the conversion meanwhile.
struct HeldOffPorts {
    static constexpr uint16_t kAt = 0x3A0;
    int armed = 0;       // hold-offs still to make
    int converting = 0;  // "converting" reads since the last conversion start
    int made = 0;
    static uint32_t Read(void* ctx, uint16_t port, int width) {
        auto* h = static_cast<HeldOffPorts*>(ctx);
        const uint16_t at = uint16_t(kAt + (port - B));
        const uint32_t v = width == 2 ? in16(at) : in8(at);
        if (port == B + 6 && (v & 1) == 0 && h->armed > 0 && ++h->converting == 2) {
            gNow += 2 * kDm6210ConversionBoundNs;
            h->armed--;
            h->made++;
        }
        return v;
    }
    static void Write(void* ctx, uint16_t port, int width, uint32_t v) {
        auto* h = static_cast<HeldOffPorts*>(ctx);
        if (port == B) h->converting = 0;
        const uint16_t at = uint16_t(kAt + (port - B));
        if (width == 2)
            out16(at, uint16_t(v));
        else
            out8(at, uint8_t(v));
    }
};

// A scanning thread held off past the wait's bound after it saw "converting"
// looks at the status once more: the board has finished, so the run goes
// on without an error and every output is its own channel.
TEST_F(Dm6210Block, AScanHeldOffPastTheBoundAfterSeeingConvertingLooksOnceMore) {
    PlatDm6210Destroy(board);
    board = PlatDm6210Create(HeldOffPorts::kAt);
    ASSERT_NE(board, nullptr);
    for (int ch = 0; ch < 16; ch++) PlatDm6210SetRaw(board, ch, Code(ch));
    HeldOffPorts held;
    static const PlatPortOps ops = {HeldOffPorts::Read, HeldOffPorts::Write};
    ASSERT_EQ(PlatPortClaim(B, 16, &ops, &held, "held-off DM6210"), 0);
    XeloErrorStatus = 0;
    AinBlock b("0x350", 1, 0, 16);
    b.Start();
    b.Outputs(0.0);
    ASSERT_EQ(XeloErrorStatus.load(), 0);
    held.armed = 1;
    const uint64_t t0 = gNow.load();
    b.Outputs(0.1);
    EXPECT_EQ(held.made, 1) << "the scan looked at the status twice while converting";
    EXPECT_GE(gNow.load() - t0, 2 * kDm6210ConversionBoundNs);
    EXPECT_EQ(XeloErrorStatus.load(), 0) << "a board that finished is not silent";
    EXPECT_FALSE(rigtest::Prints::Has(prints_.Take(), "does not end its conversions"));
    for (int i = 0; i < 16; i++) EXPECT_NEAR(b.outputs[size_t(i)], Volts(0, Code(i)), 1e-12) << i;
    PlatPortRelease(B, 16, &held);
}

// A snapshot restore rewrites the work record: a count of 255, a wild
// output address, another base, range and external-I/O flag. The block
// still scans its own board's 16 channels into the raw samples and writes
// only its own 16 outputs in its own range.
TEST_F(Dm6210Block, ARestoredWorkRecordChangesNothingButTheRawSamples) {
    AinBlock b("0x350", 2, 0, 16);
    b.Start();
    b.Outputs(0.0);
    Dm6210AInWork* w = b.Work();
    EXPECT_GT(w->outputs, 0u);
    EXPECT_LE(w->outputs, uint32_t(DM6210_AIN_MAX_BLOCKS)) << "a handle, not an address";
    w->count = 255;
    w->outputs = 0xDEADBEEF;
    w->base = 0x1234;
    w->range = 9;
    w->extIO = 1;
    rigtest::Trace trace;
    b.Outputs(0.1);
    EXPECT_EQ(Writes(trace.Stop()), ScanWrites(16, true));
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(w->raw[i], Code(i)) << i;
        EXPECT_NEAR(b.outputs[size_t(i)], Volts(1, Code(i)), 1e-12) << i;
    }
    EXPECT_TRUE(b.GuardsIntact());

    // With external I/O, restored raw samples are what the output method converts.
    AinBlock e("0x350", 3, 1, 4);
    e.Start();
    Dm6210AInWork* we = e.Work();
    we->count = 255;
    we->outputs = 0xFFFFFFFF;
    we->range = -1;
    we->extIO = 0;
    for (int i = 0; i < 16; i++) we->raw[i] = (i == 2) ? -2147483647 - 1 : 409 * i;
    rigtest::Trace quiet;
    e.Outputs(0.0);
    EXPECT_TRUE(quiet.Stop(false).empty()) << "still external I/O";
    EXPECT_NEAR(e.outputs[1], 409 / 409.6, 1e-12);
    EXPECT_NEAR(e.outputs[2], (-2147483647.0 - 1) / 409.6, 1e-3);
    EXPECT_TRUE(e.GuardsIntact());
}

}  // namespace
