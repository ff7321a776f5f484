// Fuzz target: what a Lumeric board and the modules on its ports answer the
// driver: replies to requests and their subpackets applied to an I/O
// block's windows, identification replies and the module search over them,
// the text messages (words and bytes: sent, echoed, rendered), read and
// write responses of the text layer, high-priority words, the receive loop's
// packets handed to a module's registration, the far end's id and the round
// trip. The board's registers say what the input says (xelo_fuzz_lumeric.h).
//
// Input: a flags byte (bit 0 register trace, bits 1-2 the module's port, bit
// 3 a product id, bit 4 the high-priority registration takes any node, bit
// 5 receive trace, bits 6-7 the searched module's search type), the module's
// node, the replies of reads and of writes still expected, the number of
// operations (at most 16) and one byte per operation; the rest is the
// board's register stream, from which the operations also take their texts
// and counts.
//
// With XELO_FUZZ_WRITE_SEEDS=DIR the program instead runs each operation
// against a simulated board whose ports carry chains of answering modules,
// and writes what the board answered as the seeds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "simstruc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_nomodel.h"
#include "xelo_fuzz_input.h"
#include "xelo_fuzz_lumeric.h"

namespace {

using namespace xelofuzz;
using namespace lumfuzz;

enum Op : uint8_t {
    OP_READ_REQUEST,   // a read request of 4 words at 0x100, sent
    OP_WRITE_REQUEST,  // a write request of 3 words at 0x200, sent
    OP_POLL_RESPONSE,  // the reply polled for and applied to the windows
    OP_WAIT_RESPONSE,  // one poll for a reply into a block's buffer
    OP_PROCESS_BUFFER, // a message of the stream applied to the windows
    OP_BIMS_AND_FIND,  // the port's identification replies, then the search of the second module
    OP_TEXT_WORDS,     // hexadecimal words sent and the reply compared
    OP_TEXT_BYTES,     // hexadecimal bytes sent and the reply compared
    OP_READ_CHAR,      // the text layer's read request and response
    OP_WRITE_CHAR,     // the text layer's write request and acknowledgement
    OP_HP_POLL,        // a high-priority word polled for
    OP_RECV_LOOP,      // the receive loop on an interrupt status of the stream
    OP_REMOTE_ID,      // the far end's id and the link
    OP_ROUND_TRIP,     // the round-trip test of four words
    OP_COUNT
};

bdStruct* gBoard = nullptr;
velumericModule* gModule = nullptr;  // the I/O block's module
velumericModule* gSearched = nullptr;  // a module the search places
velumericResponse gResponse;
uint32_t gWindow0[16], gWindow1[256], gWindow2[256];
volatile unsigned gSink = 0;
int gTimerCalls = 0;

int ReadAll(int count, const uint32_t* data, void*) {
    unsigned s = 0;
    for (int i = 0; i < count; i++) s += data[i];
    gSink = gSink + s;
    return 1;
}
int TakeHp(uint32_t code, uint32_t value, void*) {
    gSink = gSink + code + value;
    return 1;
}
int Timer(void*) { return ++gTimerCalls; }
VelumericTimer gTimer = {Timer, nullptr};

void FreeBims(bdData* d) {
    for (auto& l : d->bimList) {
        if (!l) continue;
        while (l->next != l) free(VeListRemove(l->next));
        DestroyList(l);
        l = nullptr;
    }
    d->bimCounter = 0;
}

// Everything the operations change, as after the I/O block's start.
void Reset(uint8_t flags, uint8_t node, uint8_t rr, uint8_t wr) {
    bdData* d = gBoard->data;
    gBoard->mode->doTrace = flags & 1;
    recvDebug = (flags >> 5) & 1;
    gBoard->ioBankAssigned = 0;
    gBoard->syncPeriod = 0;
    FreeBims(d);
    moduleData* md = gModule->data;
    md->port = (flags >> 1) & 3;
    md->nodeId = node & 0x3F;
    md->productMajor = (flags >> 3) & 1;
    md->descriptor = 0;
    md->searchType = 0;
    memset(gModule->request, 0, sizeof *gModule->request);
    gModule->pendingReplies = gModule->found = gModule->timeouts = 0;
    auto* e = static_cast<velumericRecvEntry*>(gModule->recvRegistration);
    e->repliesExpected = e->postsOwed = e->crcCount = e->silentTicks = 0;
    VeSemInit(&e->sem, 1, 0);
    auto* h = static_cast<velumericHPEntry*>(gModule->hpRegistration);
    h->anyNode = (flags >> 4) & 1;
    VeSemInit(&h->sem, 1, 0);
    moduleData* sd = gSearched->data;
    sd->searchType = flags >> 6;
    sd->port = md->port;
    sd->nodeId = 2;
    sd->productMajor = 7;
    sd->chassis = 1;
    sd->slot = 2;
    gSearched->found = 0;
    GlobalNbRR = rr & 7;
    GlobalNbWR = wr & 7;
    gResponse = velumericResponse{};
    gResponse.windowCount = 3;
    gResponse.windows[0] = {1, 0x100, 0x10F, 0, 0, gWindow0};
    gResponse.windows[1] = {2, 0x200, 0x2FF, 0, 1, gWindow1};
    gResponse.windows[2] = {4, 0x7FF00, 0x7FFFF, 0, 0, gWindow2};
}

void Run(Op op) {
    bdData* d = gBoard->data;
    const int port = gModule->data->port, node = gModule->data->nodeId;
    switch (op) {
    case OP_READ_REQUEST:
        velumeric_buildReadRequest(gModule, 0x100, 4);
        velumeric_sendRequest(gModule);
        break;
    case OP_WRITE_REQUEST: {
        static const uint32_t words[3] = {1, 2, 3};
        velumeric_buildWriteRequest(gModule, 0x200, words, 3);
        velumeric_sendRequest(gModule);
        break;
    }
    case OP_POLL_RESPONSE: velumeric_processMessageInPolling(gModule, &gResponse); break;
    case OP_WAIT_RESPONSE: {
        std::vector<uint32_t> reply(VELUMERIC_REQUEST_WORDS);
        int n = 0;
        if (velumeric_timeWaitResponse(gModule, reply.data(), &n, 2) == 1) ReadAll(n, reply.data(), nullptr);
        break;
    }
    case OP_PROCESS_BUFFER: {
        const uint32_t n = TakeWord(3) % (VELUMERIC_REQUEST_WORDS + 1);
        static const uint32_t planned[3] = {3u << 28 | 1u << 20 | 0x100u, 7, 4u << 28 | 0x200u};
        std::vector<uint32_t> message(n);
        for (uint32_t i = 0; i < n; i++) message[i] = TakeWord(planned[i % 3]);
        velumeric_processMessage(&gResponse, message.data(), int(n));
        break;
    }
    case OP_BIMS_AND_FIND:
        velumeric_requestBIMs(gBoard, port, 1);
        velumeric_findModule(gSearched);
        break;
    case OP_TEXT_WORDS: {
        char* text = TakeText("a5 5a 10 11");
        velumeric_compMessage(gModule, text, 1);
        free(text);
        break;
    }
    case OP_TEXT_BYTES: {
        char* text = TakeText("a5 5a 10 11 12");
        velumeric_compMessageByte(gModule, text, 1);
        free(text);
        break;
    }
    case OP_READ_CHAR: {
        char* address = TakeText("100");
        velumeric_readRequestChar(gModule, address, int(TakeWord(4) % 256));
        std::vector<char> text(9 * 255);
        int length = 0;
        velumeric_readResponseChar(gModule, address, text.data(), &length);
        free(address);
        break;
    }
    case OP_WRITE_CHAR: {
        char* address = TakeText("200");
        char* data = TakeText("1 2 3");
        velumeric_writeRequestChar(gModule, address, data);
        velumeric_writeResponseChar(gModule, address);
        free(address);
        free(data);
        break;
    }
    case OP_HP_POLL: {
        uint32_t value = 0, code = 0;
        int status = 0;
        velumeric_timeHPRecvPolling(gModule, 2, &value, &code, &status);
        break;
    }
    case OP_RECV_LOOP:
        d->irqArea.lastStatus = TakeWord(0x8Cu);
        velumeric_recvLoop(int(d->numPorts), &d->irqArea, d, d->recvList, d->HPRecvList, &gTimer);
        break;
    case OP_REMOTE_ID: {
        uint64_t id = 0;
        velumeric_getRemoteId(gBoard, port, &id);
        velumeric_bdGetLinkStatus(gBoard, port);
        break;
    }
    case OP_ROUND_TRIP: {
        static const uint32_t words[4] = {0x11, 0x22, 0x33, 0x44};
        velumeric_bdCompMessageWord(gBoard, port, node, words, 4);
        break;
    }
    default: break;
    }
}

// Runs one input's operations on the stream.
void RunInput(const uint8_t* data, size_t size) {
    uint8_t head[5] = {};
    memcpy(head, data, size < 5 ? size : 5);
    const size_t ops = head[4] % 17;
    const size_t start = 5 + ops < size ? 5 + ops : size;
    Reset(head[0], head[1], head[2], head[3]);
    gStream.data = data + start;
    gStream.size = size - start;
    gStream.at = 0;
    for (size_t i = 0; i < ops && 5 + i < size; i++) Run(Op(data[5 + i] % OP_COUNT));
    Settle();
}

// The seeds: each scenario run against the simulated board's modules.
std::vector<uint8_t> gRecord;

void WriteSeeds(const std::string& dir) {
    std::vector<uint8_t>& record = gRecord;
    struct Scenario {
        const char* name;
        uint8_t flags, node;
        std::vector<uint8_t> ops;
    };
    const std::vector<Scenario> scenarios = {
        {"read_reply", 0x00, 1, {OP_READ_REQUEST, OP_POLL_RESPONSE}},
        {"write_reply", 0x02, 2, {OP_WRITE_REQUEST, OP_POLL_RESPONSE}},
        {"replies_waited", 0x08, 1, {OP_READ_REQUEST, OP_WRITE_REQUEST, OP_WAIT_RESPONSE, OP_WAIT_RESPONSE}},
        {"identification", 0x40, 1, {OP_BIMS_AND_FIND}},
        {"identification_product", 0x80, 2, {OP_BIMS_AND_FIND, OP_REMOTE_ID}},
        {"texts", 0x01, 1, {OP_TEXT_WORDS, OP_TEXT_BYTES}},
        {"text_requests", 0x00, 2, {OP_READ_CHAR, OP_WRITE_CHAR}},
        {"round_trip", 0x04, 1, {OP_ROUND_TRIP, OP_HP_POLL}},
        {"receive_loop", 0x20, 1, {OP_READ_REQUEST, OP_RECV_LOOP}},
        {"message", 0x10, 1, {OP_PROCESS_BUFFER, OP_RECV_LOOP}},
    };
    for (const Scenario& s : scenarios) {
        record.assign({s.flags, s.node, 1, 1, uint8_t(s.ops.size())});
        record.insert(record.end(), s.ops.begin(), s.ops.end());
        Reset(s.flags, s.node, 1, 1);
        for (uint8_t op : s.ops) Run(Op(op));
        Settle();
        WriteFile(dir + "/" + s.name + ".seed", record);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* seeds = Start(&gBoard, &gRecord);
    gModule = MakeModule(gBoard, "fuzzed", ReadAll);
    gSearched = MakeModule(gBoard, "searched", nullptr);
    if (velumeric_registerHPReceiveCB(gModule, TakeHp, nullptr, 0) != 1) {
        fprintf(stderr, "fuzz: the module was not set up\n");
        abort();
    }
    Settle();
    if (seeds) {
        WriteSeeds(seeds);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunInput(data, size);
    return 0;
}
