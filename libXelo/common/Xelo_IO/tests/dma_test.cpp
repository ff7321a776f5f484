// DMA buffers and ISA DMA channel programming: what VeSetupDma leaves in the
// 8237 model, a simulated transfer over the buffer it programmed, the Micro
// Channel port sequence, and the refusals that must touch no port.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "VeDmaAccess.h"
#include "VeDmaUtils.h"
#include "plat/devices.h"
#include "plat/kernel.h"
#include "plat/mem.h"
#include "plat/ports.h"

namespace {

// Compares the upper 16 bits of the addresses of the first and last byte. With phys 0x2FF00, size
// 0x100 ends at 0x2FFFF and passes, while 0x101 ends at 0x30000 and fails. The 8237 counts only
// the offset and leaves the page register alone, so a block across that border would wrap. A size
// of at least 1 is required, as the last byte is found by subtracting 1.
bool InOne64k(uint32_t phys, uint32_t size) { return (phys >> 16) == ((phys + size - 1) >> 16); }

// 65536 is the hardest size: it stays inside one 64 KB page only if the block starts exactly on a
// page border.
TEST(VeDmaBufferAlloc, AllocGivesContiguousMemoryInsideOne64k) {
    for (int32_t size : {1, 4096, 10000, 65536}) {
        SCOPED_TRACE(size);
        VeDmaBuffer rec{};
        // VeAllocDmaBuf and VeFreeDmaBuf take the address of a pointer to the record. The record
        // itself belongs to the caller, so p must point at one before the call.
        VeDmaBuffer* p = &rec;
        ASSERT_EQ(VeAllocDmaBuf(&p, size), 0);
        EXPECT_EQ(rec.size, uint32_t(size));
        EXPECT_TRUE(InOne64k(rec.paddr, rec.size)) << std::hex << rec.paddr;
        // The physical address is that of the mapping's first byte.
        EXPECT_EQ(PlatDmaPhysToVirt(rec.paddr, size_t(size)), rec.vaddr);
        // Writes through the virtual address up to the last requested byte, so that the mapping is
        // used over its whole length.
        memset(rec.vaddr, 0x3C, size_t(size));
        EXPECT_EQ(VeFreeDmaBuf(&p), 0);
        // Freeing through p also clears the address in the record that p points at.
        EXPECT_EQ(rec.vaddr, nullptr);

        // The second pair of calls takes the record directly and must keep the same promises.
        VeDmaBuffer direct{};
        ASSERT_EQ(VeAllocDMABuf(&direct, size), 0);
        EXPECT_EQ(direct.size, uint32_t(size));
        EXPECT_TRUE(InOne64k(direct.paddr, direct.size));
        EXPECT_EQ(PlatDmaPhysToVirt(direct.paddr, size_t(size)), direct.vaddr);
        EXPECT_EQ(VeCloseDMAB(&direct), 0);
    }
}

// The two forms leave different records after a failure: the pointer form leaves size 0, the
// direct form the requested size. A null vaddr is therefore the sign of failure, not the size.
TEST(VeDmaBufferAlloc, FailedAllocReturnsMinus4AndMapsNothing) {
    VeDmaBuffer rec{};
    VeDmaBuffer* p = &rec;
    // An injected failure serves one allocation, so it is armed again before the direct call
    // below.
    PlatDmaFailNext(1);
    EXPECT_EQ(VeAllocDmaBuf(&p, 4096), -4);
    EXPECT_EQ(rec.vaddr, nullptr);
    EXPECT_EQ(rec.size, 0u);

    VeDmaBuffer direct{};
    PlatDmaFailNext(1);
    EXPECT_EQ(VeAllocDMABuf(&direct, 8192), -4);
    EXPECT_EQ(direct.vaddr, nullptr);
    EXPECT_EQ(direct.size, 8192u) << "the size is stored first";

    // A block the arena cannot give (larger than the arena).
    EXPECT_EQ(VeAllocDMABuf(&direct, 32 << 20), -4);
    EXPECT_EQ(direct.vaddr, nullptr);
    // Size 0 is refused with the same -4 and does not count as an empty success.
    EXPECT_EQ(VeAllocDMABuf(&direct, 0), -4);

    // The injected failure was consumed and nothing is held: allocation works.
    ASSERT_EQ(VeAllocDMABuf(&direct, 4096), 0);
    EXPECT_EQ(VeFreeDMABuf(&direct), 0);
}

// Gives each test a reset controller and owns the buffers it asks for, so a test body frees
// nothing itself.
class VeDmaChannelSetup : public ::testing::Test {
protected:
    void SetUp() override {
        // QNX lets a thread touch I/O ports only after this request, so it comes first; if it
        // fails, the test body is not run.
        ASSERT_EQ(ThreadCtl(NTO_TCTL_IO, nullptr), 0);
        // Without the reset, a mode or mask left by an earlier test could pass for the result of
        // this one.
        PlatDma8237Reset();
    }
    void TearDown() override {
        // Runs even when an ASSERT has left the test body early.
        for (VeDmaBuffer& b : buffers_) VeFreeDMABuf(&b);
    }
    // A failed allocation is reported here but the record is returned all the same, with a null
    // vaddr, so a caller that touches the memory checks vaddr first.
    VeDmaBuffer* Buffer(int32_t size) {
        buffers_.emplace_back();
        VeDmaBuffer* b = &buffers_.back();
        EXPECT_EQ(VeAllocDMABuf(b, size), 0);
        return b;
    }
    static PlatDmaChannelState State(int ch) {
        PlatDmaChannelState s{};
        PlatDma8237State(ch, &s);
        return s;
    }
    // Buffer hands out pointers to the elements. A deque keeps them valid when it grows at the
    // end, where a vector could move them.
    std::deque<VeDmaBuffer> buffers_;
};

// count is in units of the transfer, bytes or 16-bit words: 300 with VE_DMA_16BIT covers 600
// bytes.
struct SetupCase {
    const char* what;
    uint32_t flags;
    int32_t channel;
    int32_t count;
    uint8_t mode;  // what the mode register must hold
};

TEST_F(VeDmaChannelSetup, SetupProgramsTheControllerForATransferOverTheBuffer) {
    // The expected mode is the direction, 0x04 to memory or 0x08 from memory, plus the channel's
    // number within its controller. Channel 6 to memory gives 0x04 + (6 & 3) = 0x06, channel 2
    // from memory 0x08 + 2 = 0x0A.
    const SetupCase cases[] = {
        {"8-bit, device to memory", 0, 1, 100, 0x05},
        {"8-bit, memory to device", VE_DMA_MEM_TO_DEVICE, 2, 256, 0x0A},
        {"8-bit, one byte", 0, 0, 1, 0x04},
        {"16-bit, memory to device", VE_DMA_16BIT | VE_DMA_MEM_TO_DEVICE, 5, 300, 0x09},
        {"16-bit, device to memory", VE_DMA_16BIT, 6, 1000, 0x06},
        {"8-bit, whole 64 KB", 0, 3, 65536, 0x07},
    };
    for (const SetupCase& c : cases) {
        SCOPED_TRACE(c.what);
        PlatDma8237Reset();
        const bool words = c.flags & VE_DMA_16BIT;
        const size_t bytes = size_t(c.count) * (words ? 2 : 1);
        // Shorter transfers get 64 spare bytes, so that a write past the end can be seen. The
        // 65536-byte case gets none, as a larger block could not lie inside one 64 KB page.
        VeDmaBuffer* buf = Buffer(int32_t(bytes < 65536 ? bytes + 64 : bytes));
        ASSERT_NE(buf->vaddr, nullptr);
        uint8_t* mem = static_cast<uint8_t*>(buf->vaddr);
        for (size_t i = 0; i < buf->size; i++) mem[i] = uint8_t(i * 3 + 1);
        // Copied before the transfer, which overwrites the buffer when the direction is device to
        // memory.
        const std::vector<uint8_t> mem_before(mem, mem + buf->size);

        uint32_t row[VE_DMA_PORTS_PER_CHANNEL] = {};
        ASSERT_EQ(VeSetupDma(c.flags, buf, c.count, c.channel, row), 0);
        EXPECT_EQ(0, memcmp(row, regtable[c.channel], sizeof row));

        // The controller holds the page, offset and count of the buffer.
        const PlatDmaChannelState s = State(c.channel);
        // Word channels take the address halved and an even page. For P = 0x3A000 the page is 0x03
        // & 0xFE = 0x02 and the address is the low half of 0x1D000, 0xD000; 0x20000 + 2 * 0xD000
        // gives P again.
        const uint32_t P = buf->paddr;
        EXPECT_EQ(s.page, words ? uint8_t((P >> 16) & 0xFE) : uint8_t(P >> 16));
        EXPECT_EQ(s.address, words ? uint16_t(P >> 1) : uint16_t(P));
        // The register holds one less than the units to move: 100 is written as 99, and 65536 as
        // 0xFFFF, which still fits 16 bits.
        EXPECT_EQ(s.count, uint16_t(c.count - 1));
        EXPECT_EQ(s.current_count, uint16_t(c.count - 1));
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.masked, 0);
        EXPECT_EQ(VeReadDma(c.flags, c.channel), (c.count - 1) & 0xFFFF);

        // The device side plays the transfer: exactly count units move.
        std::vector<uint8_t> dev(bytes + 64, 0xEE);
        // At equal indexes this pattern differs from the memory's in every byte, since 8 * i + 6
        // is not a multiple of 256, so a transfer that moved nothing or went the wrong way shows
        // at once.
        for (size_t i = 0; i < bytes; i++) dev[i] = uint8_t(i * 11 + 7);
        const std::vector<uint8_t> dev_before = dev;
        // The result is in units, not bytes. dev is 64 bytes longer than the transfer, so it is
        // the programmed count that must end it.
        ASSERT_EQ(PlatDma8237Transfer(c.channel, dev.data(), dev.size()), long(c.count));
        if (c.flags & VE_DMA_MEM_TO_DEVICE) {
            EXPECT_EQ(0, memcmp(dev.data(), mem_before.data(), bytes));
            EXPECT_EQ(dev[bytes], 0xEE);
        } else {
            EXPECT_EQ(0, memcmp(mem, dev_before.data(), bytes));
            // In the 64 KB case the buffer ends with the transfer, and mem[bytes] would lie
            // outside it.
            if (buf->size > bytes) {
                EXPECT_EQ(mem[bytes], mem_before[bytes]) << "past the end";
            }
        }
        // Starting at count - 1, the register steps down once for each unit and passes 0 on the
        // last one, which leaves 0xFFFF.
        EXPECT_EQ(VeReadDma(c.flags, c.channel), 0xFFFF) << "count register after the end of process";
    }
}

TEST_F(VeDmaChannelSetup, SetupPrintsPageOffsetAndAddress) {
    VeDmaBuffer* buf = Buffer(4096);
    testing::internal::CaptureStdout();
    ASSERT_EQ(VeSetupDma(VE_DMA_16BIT, buf, 16, 7, nullptr), 0);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    char want[80];
    // The line prints the word address, not the byte address. A buffer at 0x3A000 gives A =
    // 0x1D000, hence page 02, offset d000 and Paddr 1d000.
    const uint32_t A = buf->paddr / 2;
    snprintf(want, sizeof want, "Page: %2.2x, Offset: %4.4x, Paddr: %x\n", unsigned((A >> 16) * 2 & 0xFF),
             unsigned(A & 0xFFFF), A);
    EXPECT_EQ(out, want);
}

TEST_F(VeDmaChannelSetup, AutoInitAndLeaveMaskedFlags) {
    VeDmaBuffer* buf = Buffer(4096);
    std::vector<uint8_t> dev(64, 0x42);

    ASSERT_EQ(VeSetupDma(VE_DMA_AUTO_INIT, buf, 32, 3, nullptr), 0);
    // 0x10 for auto-init, 0x04 for device to memory and 3 for the channel. At the end of a
    // transfer the channel reloads its address and count instead of masking itself, so a second
    // transfer runs without new programming.
    EXPECT_EQ(State(3).mode, 0x17);
    ASSERT_EQ(PlatDma8237Transfer(3, dev.data(), dev.size()), 32);
    EXPECT_EQ(PlatDma8237Transfer(3, dev.data(), dev.size()), 32) << "reloaded and still unmasked";

    // The channel is fully programmed but refuses transfers with -1 until VeEnableDma lifts the
    // mask; no second set-up is needed.
    ASSERT_EQ(VeSetupDma(VE_DMA_LEAVE_MASKED, buf, 32, 0, nullptr), 0);
    EXPECT_EQ(State(0).masked, 1);
    EXPECT_EQ(PlatDma8237Transfer(0, dev.data(), dev.size()), -1);
    EXPECT_EQ(VeEnableDma(0, 0), 0);
    EXPECT_EQ(State(0).masked, 0);
    EXPECT_EQ(PlatDma8237Transfer(0, dev.data(), dev.size()), 32);

    ASSERT_EQ(VeSetupDma(0, buf, 32, 4, nullptr), 0);
    EXPECT_EQ(VeDisableDma(0, 4), 0);
    EXPECT_EQ(State(4).masked, 1);
    // Channel 5 has not been enabled since the reset, so this shows that setting up channel 4 left
    // its neighbour masked.
    EXPECT_EQ(State(5).masked, 1);
}

TEST_F(VeDmaChannelSetup, MicroChannelUsesTheExtendedFunctionPorts) {
    VeDmaBuffer* buf = Buffer(4096);
    const uint32_t A = buf->paddr / 2;
    const int32_t N = 0x123;
    PlatPortAccess trace[64];
    // Room for far more than the 12 expected writes, so that a surplus access shows in n.
    PlatPortTraceStart(64);
    ASSERT_EQ(VeSetupDma(VE_DMA_MICRO_CHANNEL | VE_DMA_16BIT | VE_DMA_MEM_TO_DEVICE, buf, N, 5, nullptr), 0);
    const size_t n = PlatPortTraceStop(trace, 64);

    // A command goes to port 0x18, with the function in the high digit and the channel in the low
    // one, and its data bytes follow on 0x1A, lowest first. N - 1 = 0x122 is sent as 0x22, then
    // 0x01.
    struct W {
        uint16_t port;
        uint8_t value;
    };
    const W want[] = {
        {0x18, 0x95},                                                         // mask (disable)
        {0x18, 0x95},                                                         // mask
        {0x18, 0x25}, {0x1A, uint8_t(A)}, {0x1A, uint8_t(A >> 8)}, {0x1A, uint8_t(A >> 16)},  // address
        {0x18, 0x45}, {0x1A, uint8_t(N - 1)}, {0x1A, uint8_t((N - 1) >> 8)},  // count
        {0x18, 0x75}, {0x1A, 0x4C},                                           // mode
        {0x18, 0xA5},                                                         // unmask
    };
    // Must stop the test on a mismatch, because the loop indexes want by n.
    ASSERT_EQ(n, sizeof want / sizeof want[0]);
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(trace[i].write, 1);
        EXPECT_EQ(trace[i].width, 1);
        EXPECT_EQ(trace[i].port, want[i].port);
        EXPECT_EQ(trace[i].value, want[i].value);
    }
    EXPECT_EQ(State(5).masked, 1) << "the 8237 is not touched";
}

// count stands before channel here, the reverse of SetupCase; mind this when moving rows between
// the two tables.
struct RefusedCase {
    const char* what;
    uint32_t flags;
    int32_t count;
    int32_t channel;
};

TEST_F(VeDmaChannelSetup, RefusedSetupsWriteNoPort) {
    VeDmaBuffer* buf = Buffer(4096);
    const RefusedCase cases[] = {
        {"channel 8", 0, 16, 8},
        {"negative channel", 0, 16, -1},
        {"count 0", 0, 0, 1},
        {"negative count", 0, -5, 1},
        {"count above 65536", 0, 65537, 1},
        {"more bytes than the buffer", 0, 4097, 1},
        {"more words than the buffer", VE_DMA_16BIT, 2049, 5},
        {"Micro Channel, beyond the buffer", VE_DMA_MICRO_CHANNEL, 5000, 1},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t row[VE_DMA_PORTS_PER_CHANNEL];
        // The filler shows that a refused call leaves the caller's row unwritten as well.
        for (uint32_t& r : row) r = 0xAAAA;
        PlatPortTraceStart(16);
        EXPECT_EQ(VeSetupDma(c.flags, buf, c.count, c.channel, row), -1);
        // With no array to fill, the stop only returns how many accesses were recorded.
        EXPECT_EQ(PlatPortTraceStop(nullptr, 0), 0u) << "a port was written";
        for (uint32_t r : row) EXPECT_EQ(r, 0xAAAAu);
    }
    // A record larger than any one transfer: the count alone is refused.
    VeDmaBuffer large = *buf;
    // Only the copy claims 262144 bytes, while the memory behind it is still the 4096 of buf.
    // 65537 words are 131074 bytes and would fit the claim, so the limit of 65536 units must be
    // what refuses them. The copy shares its address with buf and must not be freed.
    large.size = 0x40000;
    PlatPortTraceStart(16);
    EXPECT_EQ(VeSetupDma(0, &large, 65537, 1, nullptr), -1);
    EXPECT_EQ(VeSetupDma(VE_DMA_16BIT, &large, 65537, 5, nullptr), -1);
    EXPECT_EQ(VeSetupDma(0, nullptr, 16, 1, nullptr), -1);
    EXPECT_EQ(VeEnableDma(0, 8), -1);
    EXPECT_EQ(VeDisableDma(0, 8), -1);
    EXPECT_EQ(VeReadDma(0, 8), -1);
    EXPECT_EQ(PlatPortTraceStop(nullptr, 0), 0u);

    // The largest counts that fit are taken.
    EXPECT_EQ(VeSetupDma(VE_DMA_16BIT, buf, 2048, 5, nullptr), 0);
    EXPECT_EQ(VeSetupDma(0, buf, 4096, 1, nullptr), 0);
}

}  // namespace
