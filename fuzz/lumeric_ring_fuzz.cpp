// Fuzz target: the port-0 DMA ring of a Lumeric board as the board leaves
// it, walked by its three readers: the driver's polling receive, the
// driver's DMA receive loop (entries handed to a module's registration or to
// the board's receive callback) and the Lumeric transport's per-step
// receive (in QZR mode, with the stop flag set, so that an empty entry ends
// it). The board's registers (interrupt status, DMA position) say what the
// input says (xelo_fuzz_lumeric.h). The ring is the smallest the driver
// takes (2048 words), so that the wrap rule comes into play after one long
// entry; the memory after it may not be touched.
//
// Input: a flags byte (bit 0 register trace, bit 1 receive trace, bit 2 the
// board's receive callback instead of the module's registration), the node
// of the port-0 module, the number of operations (at most 16) and one byte
// per operation, a 16-bit length and that many bytes of the ring from its
// start (the rest of the ring is 0); the rest is the register stream (at most
// 256 words).
//
// With XELO_FUZZ_WRITE_SEEDS=DIR the program instead has the modules of a
// simulated board answer requests into the ring by the board's own DMA, and
// writes the ring and what the board answered the readers as the seeds.
#include <sanitizer/asan_interface.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "XeloGlobals.h"
#include "commrt_lumeric.h"
#include "simstruc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_nomodel.h"
#include "xelo_fuzz_input.h"
#include "xelo_fuzz_lumeric.h"

namespace {

using namespace xelofuzz;
using namespace lumfuzz;

enum Op : uint8_t { OP_POLL, OP_DMA_LOOP, OP_TRANSPORT, OP_POSITION, OP_COUNT };

constexpr int kRingWords = 0x800;
// The register stream's words are the interrupt status a DMA loop reads
// after each round and the positions it resynchronises on: a few hundred are
// plenty, and each round may walk 255 entries.
constexpr size_t kMaxStream = 4 * 256;
bdStruct* gBoard = nullptr;
velumericModule* gModule = nullptr;
uint8_t* gRing = nullptr;
uint32_t gRingBytes = 0;
LumericConnEntry gEntry{};
volatile unsigned gSink = 0;

int ReadAll(int count, const uint32_t* data, void*) {
    unsigned s = 0;
    for (int i = 0; i < count; i++) s += data[i];
    gSink = gSink + s;
    return 1;
}

void Reset(uint8_t flags, uint8_t node) {
    bdData* d = gBoard->data;
    gBoard->mode->doTrace = flags & 1;
    recvDebug = (flags >> 1) & 1;
    velumeric_setBoardRecvCB(gBoard, (flags & 4) ? ReadAll : nullptr, nullptr);
    gModule->data->nodeId = node & 0x3F;
    auto* e = static_cast<velumericRecvEntry*>(gModule->recvRegistration);
    e->repliesExpected = e->postsOwed = e->crcCount = e->silentTicks = 0;
    VeSemInit(&e->sem, 1, 0);
    memset(gRing, 0, gRingBytes);
    d->port[0].dmaReadPos = gRing;
    d->irqArea.irqCount = 0;
    d->irqArea.lastStatus = d->irqArea.lastDmaStatus = 0;
    gEntry.currPacket = gRing;
}

void Run(Op op, uint32_t planned = 0) {
    bdData* d = gBoard->data;
    switch (op) {
    case OP_POLL: {
        std::vector<uint32_t> buffer(VELUMERIC_RECV_BUFFER_WORDS);
        int status = 0;
        velumeric_bdTimeRecvPolling(gBoard, 0, 2, buffer.data(), &status);
        if (status == 1) ReadAll(int((buffer[0] >> 2) & 0xFFFu), buffer.data() + 2, nullptr);
        break;
    }
    case OP_DMA_LOOP:
        d->irqArea.lastDmaStatus = TakeWord(planned);
        d->irqArea.irqCount = 1;
        velumeric_dmaRecvLoop(&d->irqArea);
        break;
    case OP_TRANSPORT: {
        const uint32_t total = TakeWord(planned) % (LUMERIC_MAX_TRANSFER + 1);
        std::vector<uint8_t> message(total);
        CommRtBlock block = {message.data(), total};
        CommRtBlkList blocks = {1, total, &block};
        GBLbuf.stop.store(1);
        CommRtRecvLumeric(&gEntry, &blocks, nullptr);
        GBLbuf.stop.store(0);
        break;
    }
    case OP_POSITION: {
        uint32_t readPos = 0, dmaPos = 0;
        velumeric_getDmaPos(gModule, &readPos, &dmaPos);
        break;
    }
    default: break;
    }
}

// The seeds: requests to the simulated board's modules (nodes 1 and 2 on
// port 0), their answers written into the ring by the board, then the
// readers' operations on that ring.
std::vector<uint8_t> gRecord;

void WriteSeeds(const std::string& dir) {
    struct Scenario {
        const char* name;
        uint8_t flags;
        std::vector<uint8_t> readNodes;  // a read request of 4 words to each
        std::vector<uint8_t> ops;
        uint32_t planned;  // the interrupt status of a DMA loop, the total of a transport receive
    };
    const std::vector<Scenario> scenarios = {
        {"poll", 0x00, {1, 2}, {OP_POLL, OP_POLL, OP_POLL}, 0},
        {"dma_loop", 0x02, {1, 2}, {OP_DMA_LOOP, OP_POSITION}, 0x00028000u},
        {"dma_callback", 0x04, {2}, {OP_DMA_LOOP, OP_POLL}, 0x00018000u},
        {"transport", 0x00, {1, 1, 1}, {OP_TRANSPORT, OP_TRANSPORT, OP_TRANSPORT, OP_TRANSPORT}, 20},
        {"mixed", 0x01, {1, 2, 1}, {OP_POLL, OP_DMA_LOOP, OP_TRANSPORT}, 0x00018000u},
    };
    for (const Scenario& s : scenarios) {
        Reset(s.flags, 1);
        // the board writes from the ring's start again
        VeWrite32(gStream.model + VELUMERIC_REG_DMASIZE, gRingBytes);
        const unsigned long before = PlatLumericDmaEntries(gStream.modelBoard);
        for (uint8_t node : s.readNodes) {
            const uint32_t request = 1u << 28 | 4u << 20 | 0x100u;
            velumeric_bdSend(gBoard, 0, node, &request, 1, 0);
        }
        // the board writes the answers in its own time (bounded in real time)
        for (int i = 0; i < 2000 && PlatLumericDmaEntries(gStream.modelBoard) < before + s.readNodes.size(); i++)
            usleep(1000);
        std::vector<uint8_t> seed = {s.flags, 1, uint8_t(s.ops.size())};
        seed.insert(seed.end(), s.ops.begin(), s.ops.end());
        seed.push_back(uint8_t(gRingBytes));
        seed.push_back(uint8_t(gRingBytes >> 8));
        seed.insert(seed.end(), gRing, gRing + gRingBytes);
        gRecord.clear();
        for (uint8_t op : s.ops) Run(Op(op), s.planned);
        seed.insert(seed.end(), gRecord.begin(), gRecord.end());
        Settle();
        WriteFile(dir + "/" + s.name + ".seed", seed);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* seeds = Start(&gBoard, &gRecord);
    gModule = MakeModule(gBoard, "ring", ReadAll);
    uint8_t* ring = nullptr;
    VeNtoMedia* media = nullptr;
    if (velumeric_bdDmaInit(gBoard, 0, kRingWords, &ring, &media) != 1 || !ring) {
        fprintf(stderr, "fuzz: the ring was not set up\n");
        abort();
    }
    gRing = ring;
    gRingBytes = gBoard->data->port[0].dmaBuffer->size;
    // the arena after the ring: an entry read past the ring's end touches it
    const uint32_t after = gBoard->data->port[0].dmaBuffer->paddr + gRingBytes;
    if (void* guard = PlatDmaPhysToVirt(after, 4104)) ASAN_POISON_MEMORY_REGION(guard, 4104);
    // the transport's receive connection on the board, as its preparation leaves it
    lumericCards.cards[0].handle = gBoard;
    gEntry.cardId = 0;
    gEntry.port = 0;
    gEntry.ringStart = gRing;
    gEntry.ringSize = gRingBytes;
    gEntry.ringLimit = gRing + gRingBytes - 4096;
    XeloLocalQzrMode = 1;
    Settle();
    if (seeds) {
        WriteSeeds(seeds);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t head[3] = {};
    memcpy(head, data, size < 3 ? size : 3);
    const size_t ops = head[2] % 17;
    size_t at = 3 + ops < size ? 3 + ops : size;
    Reset(head[0], head[1]);
    size_t image = 0;
    if (at + 2 <= size) {
        image = size_t(data[at]) | size_t(data[at + 1]) << 8;
        at += 2;
    }
    if (image > size - at) image = size - at;
    if (image > gRingBytes) image = gRingBytes;
    memcpy(gRing, data + at, image);
    at += image;
    gStream.data = data + at;
    gStream.size = size - at < kMaxStream ? size - at : kMaxStream;
    gStream.at = 0;
    for (size_t i = 0; i < ops && 3 + i < size; i++) Run(Op(data[3 + i] % OP_COUNT));
    Settle();
    return 0;
}
