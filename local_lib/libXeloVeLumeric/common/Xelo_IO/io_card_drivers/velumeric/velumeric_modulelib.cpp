// What a Lumeric board exchanges with the I/O modules on its ports: module
// identification (the port's list of replies), module handles, request
// buffers of subpackets and their sending, polling for a module's reply,
// parsing and applying responses to an I/O block's windows, the board's time
// base and the slave synchronisation programming of a module.
// Hazards: a received message is walked only within its own word count, and
// a window takes only the words that fit it.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "XeloPrint.h"
#include "XeloSemaphores.h"
#include "plat/clock.h"
#include "velumeric.h"
#include "velumericRegs.h"
#include "velumeric_internal.h"

#define TAG_FILE "velumericlib"

// These count the write and read replies still outstanding, for all boards and modules of the
// process together. The request builders and the synchronisation programming raise them, and
// velumeric_processMessage lowers them for each matching reply. They are plain integers, so code
// that changes them from several threads needs its own ordering.
int32_t GlobalNbWR = 0, GlobalNbRR = 0;

// The time of day of an "Error at" report, in a buffer the next call reuses.
static const char* TimeOfDay(void) {
    static char when[32];
    time_t now = time(nullptr);
    struct tm local;
    // When strftime returns 0 the contents of the buffer are unspecified, so the text is cut to an
    // empty string instead of being printed as it is.
    if (!localtime_r(&now, &local) || strftime(when, sizeof when, "%H:%M:%S", &local) == 0) when[0] = 0;
    return when;
}

// The acknowledgement of a synchronisation programming (see its definition).
static int VelumericSyncAck(velumericModule* m, int sent, int dmaTries, bool report);

// ---- Modules ---------------------------------------------------------------------------
moduleData* vesystem_createModuleData(int node, int productMajor, int port) {
    // The zeroed block gives every other field its start value: searchType 0 (port and node),
    // descriptor 0, and an empty name that the caller fills in before velumeric_findModule and
    // FindByName use it.
    moduleData* d = static_cast<moduleData*>(calloc(1, sizeof(moduleData)));
    if (!d) return nullptr;
    d->nodeId = node;
    d->productMajor = productMajor;
    d->port = port;
    d->boardType = VELUMERIC_BOARD_TYPE;
    return d;
}

// The handle keeps the pointer to data and makes no copy, so data must live as long as the handle.
// velumeric_closeModule frees the handle but not data, which therefore stays with the caller.
velumericModule* vesystem_createModuleHandle(moduleData* data) {
    velumericModule* m = static_cast<velumericModule*>(calloc(1, sizeof(velumericModule)));
    if (m) m->data = data;
    return m;
}

// Sends an empty packet with descriptor 1 to node 63, takes the first packet back as the echo of
// that request, then collects one reply after another into the port's list until something other
// than an identification arrives. It makes at most two attempts. The result is 1 on all paths, bad
// arguments included, so a caller learns what was found only from bimList[port].
int velumeric_requestBIMs(bdStruct* b, int port, int verbose) {
    if (!b || !b->data || port < 0 || uint32_t(port) >= b->data->numPorts) return 1;
    bdData* d = b->data;
    XELO_INFO(4, "VELUMERIC Request BIMS");
    if (!d->bimList[port]) d->bimList[port] = VeCreateList();
    if (!d->bimList[port]) return 1;
    // The buffer is static and therefore shared by all calls, whatever the board or port. Two
    // threads must not run an identification at the same time.
    static uint32_t buf[VELUMERIC_RECV_BUFFER_WORDS];
    for (int attempt = 0; attempt < 2; attempt++) {
        velumeric_bdSend(b, port, 63, nullptr, 0, 1);
        XELO_INFO(3, "send Done");
        int status = 0;
        velumeric_bdTimeRecvPolling(b, port, 2, buf, &status);
        if (status == 1) {
            XELO_INFO(3, "S: BIM request sent");
            XELO_INFO(3, "R: Desc= %d", int((buf[1] >> 12) & 0x3F));
            XELO_INFO(3, "R: Sce= %d", int((buf[1] >> 6) & 0x3F));
            XELO_INFO(3, "R: Data size= %d", int((buf[0] >> 2) & 0xFFF));
            for (;;) {
                buf[0] = buf[1] = 0;  // a time-out shows an empty packet
                velumeric_bdTimeRecvPolling(b, port, 2, buf, &status);
                // A reply needs descriptor 5 (bits 12 to 17 of the second header word) and at
                // least two data words (count in bits 2 to 13 of the first). Anything else ends
                // the collection. The number of modules is not known beforehand, so a time-out
                // after the last reply is the ordinary way out, and the "Error at" lines are
                // logged after a successful collection too.
                if (status != 1 || ((buf[1] >> 12) & 0x3F) != 5 || ((buf[0] >> 2) & 0xFFF) < 2) {
                    uint32_t words = status == 1 ? (buf[0] >> 2) & 0xFFFu : 0u;
                    XELO_INFO(3, "Error at %s", TimeOfDay());
                    XELO_INFO(3, "S: BIM request sent");
                    XELO_INFO(3, "R: Desc= %d", int((buf[1] >> 12) & 0x3F));
                    XELO_INFO(3, "R: Sce= %d", int((buf[1] >> 6) & 0x3F));
                    XELO_INFO(3, "R: Data size= %d", int(words));
                    for (uint32_t i = 0; i < words && i < VELUMERIC_WINDOW_WORDS; i++)
                        XELO_INFO(3, "R: Data[%d]= 0x%08x", int(i), buf[2 + i]);
                    break;
                }
                BimInfo* info = static_cast<BimInfo*>(calloc(1, sizeof(BimInfo)));
                if (!info) break;
                // The counter belongs to the board and not to the port, so numbers keep rising
                // across ports and repeated requests, and an entry's number is not its place in
                // the list.
                info->number = ++d->bimCounter;
                info->nodeId = int32_t((buf[1] >> 6) & 0x3F);
                info->word0 = buf[2];
                info->word1 = buf[3];
                // The list owns the entry only once the insertion has succeeded; until then it has
                // to be freed here.
                if (!VeListInsert(d->bimList[port], info)) {
                    free(info);
                    break;
                }
                // Example for the first word: 0x00A30001 has vendor 0x0001 in the low 16 bits,
                // minor 3 in the next five bits and major 5 from bit 21 up. Claim compares and
                // stores the same fields, so a change of layout has to be made in both places.
                if (verbose) {
                    XELO_INFO(4, "R: VendorId     = %x", info->word0 & 0xFFFFu);
                    XELO_INFO(4, "R: ProdMinorId  = %x", (info->word0 >> 16) & 0x1Fu);
                    XELO_INFO(4, "R: ProdMajorId  = %x", info->word0 >> 21);
                    XELO_INFO(4, "R: DeviceRelease= %x", info->word1 & 0xFFFFu);
                    XELO_INFO(4, "R: SlotId       = %x", (info->word1 >> 16) & 0x1Fu);
                    XELO_INFO(4, "R: ChassisId    = %x", (info->word1 >> 21) & 0x7u);
                    XELO_INFO(4, "R: CableId      = %x", (info->word1 >> 24) & 0x1Fu);
                }
                XELO_INFO(4, "R: Node Id     = %x", unsigned(info->nodeId));
            }
        } else {
            XELO_INFO(3, "request for BIM failed to receive echo message");
        }
        // The count covers what the list already held before this call, so a list filled earlier
        // ends the loop after one attempt. velumeric_checkHardware empties the list before it asks
        // again.
        if (d->bimList[port]->count > 0) {
            XELO_INFO(3, "Number of BIMS received for port %d = %d", port, d->bimList[port]->count);
            break;
        }
        // The port is reset after an attempt that left the list empty, so leftovers of that
        // attempt are not taken for the echo of the next one.
        velumeric_resetBoard(b, port);
        XELO_INFO(3, attempt == 0 ? "No BIMS received, trying again..."
                                  : "No BIMS received, maximum try number reached, aborting.");
    }
    return 1;
}

// The reset is a packet without data whose descriptor is 2. The result is that of the send; it
// says nothing about whether the node carried out the reset.
int velumeric_bdResetModule(bdStruct* b, int port, int node) {
    int r = velumeric_bdSend(b, port, node, nullptr, 0, 2);
    if (r != 1) XELO_INFO(4, "Error sending Reset Application message to node %x", unsigned(node));
    return r;
}

// Resets the module and gives it its request buffer. Without a buffer the result is -1. Otherwise
// it is the result of the reset, 1 in echo find mode where no reset is sent, or 0 for searchType
// 3, the I/O bank, which has no node to reset. A second call keeps the buffer and any subpackets
// already in it.
int velumeric_InitModule(velumericModule* m) {
    if (!m || !m->data) return -1;
    int r = 0;
    if (m->data->searchType != 3) {
        bool echo = m->board && m->board->mode && m->board->mode->findMode == 1;
        r = echo ? 1 : velumeric_bdResetModule(m->board, m->data->port, m->data->nodeId);
    }
    if (!m->request) m->request = static_cast<velumericRequestBuffer*>(calloc(1, sizeof(velumericRequestBuffer)));
    return m->request ? r : -1;
}

// ---- Requests --------------------------------------------------------------------------
static int WriteRequest(velumericModule* m, uint32_t address, const uint32_t* data, int count, bool flag) {
    // Appends the data as subpackets of at most 255 words, because the size field has eight bits.
    // Each header holds code 2 in bits 28 to 31, the size in bits 20 to 27, the flag in bit 19 and
    // a 19-bit address. For example, 300 words at 0x100 become header 0x2FF00100 with 255 words,
    // then 0x22D001FF with the other 45. A count of 0 still writes one header.
    if (!m || !m->request || count < 0 || (count > 0 && !data)) return -1;
    velumericRequestBuffer* r = m->request;
    // The room is checked for data and headers together before anything is stored, so a refused
    // request leaves the buffer as it was. count / 255 + 1 is an upper bound for the headers: 300
    // words need two, while 255 words need one but are charged two.
    if (r->used + count + count / 255 + 1 >= VELUMERIC_REQUEST_WORDS) return -1;
    // One reply is noted for each call, however many subpackets the data was split into.
    // velumeric_sendRequest hands the sum over to the receive registration. Without a registration
    // nobody waits on a semaphore, so nothing is counted.
    if (!flag && m->recvRegistration) m->pendingReplies++;
    for (int k = 0; k * 255 < count || (count == 0 && k == 0); k++) {
        int size = count - 255 * k < 255 ? count - 255 * k : 255;
        r->words[r->used++] = 2u << 28 | uint32_t(size) << 20 | (flag ? 1u << 19 : 0u) |
                              ((address + 255u * uint32_t(k)) & 0x7FFFFu);
        memcpy(&r->words[r->used], data + 255 * k, size_t(size) * 4u);
        r->used += size;
        if (count == 0) break;
    }
    return 1;
}

// The plain form leaves bit 19 clear and counts a write reply, which velumeric_processMessage
// takes off again when a subpacket with code 4 arrives.
int velumeric_buildWriteRequest(velumericModule* m, uint32_t address, const uint32_t* data, int count) {
    GlobalNbWR++;
    return WriteRequest(m, address, data, count, false);
}

// Sets bit 19 in each header and counts no reply, neither in GlobalNbWR nor in pendingReplies. Do
// not wait on the module's registration for a request made only of such writes.
int velumeric_buildWriteRequest2(velumericModule* m, uint32_t address, const uint32_t* data, int count) {
    return WriteRequest(m, address, data, count, true);
}

// A read is a single header with code 1 and no data; count is the number of words asked for. Only
// its low eight bits are sent, so it has to stay within 255. Reading 4 words at 0x40 gives
// 0x10400040.
int velumeric_buildReadRequest(velumericModule* m, uint32_t address, int count) {
    GlobalNbRR++;
    if (!m || !m->request || m->request->used + 1 > 1023) return -1;
    m->request->words[m->request->used++] = 1u << 28 | (uint32_t(count) & 0xFFu) << 20 | (address & 0x7FFFFu);
    if (m->recvRegistration) m->pendingReplies++;
    return 1;
}

// A module with searchType 3 stands for the I/O bank and has no node on the link, so nothing can
// be sent to it. For other modules the port, node and descriptor come from the module data, so
// velumeric_setDescriptor affects the next send.
int velumeric_send(velumericModule* m, const uint32_t* data, int count) {
    if (!m || !m->data || !m->board || m->data->searchType == 3) return -1;
    return velumeric_bdSend(m->board, m->data->port, m->data->nodeId, data, count, m->data->descriptor);
}

// Sends the collected subpackets as one packet and empties the buffer. The buffer is cleared after
// a failed send too, so a caller that wants to repeat the request has to build it again.
int velumeric_sendRequest(velumericModule* m) {
    if (!m || !m->request) return -1;
    velumericRecvEntry* e = static_cast<velumericRecvEntry*>(m->recvRegistration);
    // The counters are raised before the send because the reply can be dispatched by another
    // thread before velumeric_send returns. Raised afterwards, they would miss that reply, and the
    // watchdog would go on waiting for it.
    if (e) {
        std::atomic_ref<int32_t>(e->repliesExpected).fetch_add(m->pendingReplies);
        std::atomic_ref<int32_t>(e->postsOwed).fetch_add(m->pendingReplies);
    }
    int r = velumeric_send(m, m->request->words, m->request->used);
    if (r != 1) {
        XELO_INFO(4, "ERROR SENDING");
        // Nothing went out, so no reply is expected; otherwise the watchdog would report a
        // time-out three ticks later.
        if (e) std::atomic_ref<int32_t>(e->repliesExpected).store(0);
    }
    m->pendingReplies = 0;
    memset(m->request, 0, sizeof *m->request);
    return r;
}

// Polls the module's port once and copies the data words behind the two header words. The return
// value only says whether the arguments were usable; the outcome is in status: 1 for a reply of
// this module, -11 for one from another node. The word count can reach 4095, so data needs room
// for the largest packet expected. Words of a foreign reply are copied as well.
int velumeric_timeRecvPolling(velumericModule* m, int timeoutMs, uint32_t* data, int* count, int* status) {
    if (!m || !m->board || !m->data) return -1;
    static uint32_t buf[VELUMERIC_RECV_BUFFER_WORDS];
    int st = -1;
    VelumericTimeRecvPolling(m->board, m->data->port, timeoutMs, buf, &st, false);  // a CRC error is an error here
    int n = 0;
    if (st == 1) {
        n = int((buf[0] >> 2) & 0xFFFu);
        if (data) memcpy(data, buf + 2, size_t(n) * 4u);
        if (int((buf[1] >> 6) & 0x3Fu) != m->data->nodeId && !(m->board->mode && m->board->mode->noHardware))
            st = -11;
    }
    if (count) *count = n;
    if (status) *status = st;
    return 1;
}

// Polls until a reply of this module arrives or a poll fails. Packets from other nodes give -11
// and are passed over, and each new poll gets the full time-out again.
int velumeric_waitResponse(velumericModule* m, uint32_t* data, int* count) {
    if (!m || !m->board) return -1;
    int t = 2;
    double period = double(m->board->syncPeriod) / 62.5e6;
    // syncPeriod counts ticks of 62.5 MHz. From half a millisecond up, the time-out is two periods
    // in whole milliseconds: 125000 ticks are 2 ms and give 4. Shorter periods, and a board
    // without one, keep the 2 ms set above.
    if (period >= 0.0005) t = int(double(m->board->syncPeriod) * 1000.0 / 62.5e6 * 2.0);
    int status = -11;
    while (status == -11) velumeric_timeRecvPolling(m, t, data, count, &status);
    return status == 1 ? 1 : -1;
}

// ---- Responses -------------------------------------------------------------------------
#undef TAG_FILE
#define TAG_FILE "velumeric_tqwlib"

// Decodes the subpacket at pos and returns the position behind it, or -1 for a code above 10. For
// 0x30200040 at position 0 it yields code 3, address 0x40 and size 2, and returns 3. It does not
// know where the message ends: the caller checks that the data words are there, as
// velumeric_processMessage does, and gives data room for up to 255 words. Output pointers may be
// null.
int velumeric_readResponseInBuffer(const uint32_t* buffer, int pos, int* code, uint32_t* address, uint32_t* data,
                                   int* size) {
    uint32_t h = buffer[pos];
    int c = int(h >> 28);
    if (c > 10) {
        XELO_ERR("Invalid access code (%d) in subpacket", c);
        XELO_INFO(4, "--------------------");
        XELO_INFO(4, "last sent: header=%x, count=%x", ohsent, ocsent);
        XELO_INFO(4, "--------------------");
        return -1;
    }
    int n = int((h >> 20) & 0xFFu);
    if (code) *code = c;
    if (address) *address = h & 0x7FFFFu;
    if (size) *size = n;
    if (data) memcpy(data, buffer + pos + 1, size_t(n) * 4u);
    return pos + n + 1;
}

// Despite the name this is the same decoder with the same refusal of codes above 10, so the same
// duties fall on the caller.
int velumeric_readResponseInBufferNoLimit(const uint32_t* buffer, int pos, int* code, uint32_t* address,
                                          uint32_t* data, int* size) {
    return velumeric_readResponseInBuffer(buffer, pos, code, address, data, size);
}

// Writes one subpacket, header first, at the start of buffer. The size limit comes from the
// eight-bit size field; a larger size would spill into the code bits.
int velumeric_loadResponse(void* ignored, uint32_t* buffer, int code, uint32_t address, const uint32_t* data, int size) {
    (void)ignored;
    if (size > 255 || size < 0) {
        XELO_ERR("Subpacket size (%d) exceeds limit (%d)", size, 255);
        return -1;
    }
    // Bit 19 is taken over from what buffer[0] held before, so the caller must have set or cleared
    // that word first.
    buffer[0] = uint32_t(code & 0xF) << 28 | uint32_t(size) << 20 | (buffer[0] & (1u << 19)) | (address & 0x7FFFFu);
    if (size) memcpy(buffer + 1, data, size_t(size) * 4u);
    return 1;
}

// Copies a response's words into the window, only those that fit it.
static void CopyIntoWindow(velumericWindow& w, uint32_t address, const uint32_t* data, int size) {
    if (!w.data || address < w.first || address > w.last) return;
    // The room is counted from the address up to and including the last word of the window. With a
    // window from 0x10 to 0x13, four words for 0x12 find room for two, stored at offsets 2 and 3.
    // This matters for code 10, whose window is chosen by the first address alone.
    uint32_t room = w.last - address + 1;
    uint32_t n = uint32_t(size) < room ? uint32_t(size) : room;
    memcpy(w.data + (address - w.first), data, n * 4u);
}

// Walks all subpackets of one message, finds the window for each and updates the flags, counters
// and window contents. Masks, flags, unmatched and subpackets describe this message only, while
// messages, the windows' hits and the two status counters keep adding up. The result is
// windowCount, or -1 if at least one subpacket matched no window; windows that did match have been
// filled even then.
int velumeric_processMessage(velumericResponse* r, const uint32_t* buffer, int count) {
    if (!r || !buffer) return -1;
    r->windowMask = 0;
    r->replyFlags = 0;
    r->anomalyFlags = 0;
    r->unmatched = 0;
    r->subpackets = 0;
    r->messages++;
    int pos = 0;
    while (pos < count) {
        // a subpacket whose words run past the message's end ends the walk
        if (pos + 1 + int((buffer[pos] >> 20) & 0xFFu) > count) break;
        int next = velumeric_readResponseInBuffer(buffer, pos, &r->lastCode, &r->lastAddress, r->lastData, &r->lastSize);
        if (next < 0) break;
        pos = next;
        r->subpackets++;
        uint32_t a = r->lastAddress;
        // The whole range of a subpacket has to lie in one window: four words at 0x40 reach 0x43,
        // so a window ending at 0x42 does not match. An empty subpacket, or one with code 10, is
        // judged by its first address only. Without the special case, size 0 would give an end
        // below the start.
        uint32_t last = (r->lastSize == 0 || r->lastCode == 10) ? a : a + uint32_t(r->lastSize) - 1;
        velumericWindow* w = nullptr;
        // The first matching window in array order wins, so where windows overlap their order
        // decides. The count is limited to the array in case windowCount is larger.
        int n = r->windowCount < VELUMERIC_MAX_WINDOWS ? r->windowCount : VELUMERIC_MAX_WINDOWS;
        for (int i = 0; i < n && !w; i++)
            if (r->windows[i].first <= a && last <= r->windows[i].last) w = &r->windows[i];
        if (!w) {
            r->unmatched++;
            continue;
        }
        r->windowMask |= w->mask;
        w->hits++;
        switch (r->lastCode) {
        // Codes 1 and 2 are what this code sends as read and write requests, so receiving them
        // from a module is noted as an anomaly and not as a reply. Their data is not copied, nor
        // is that of codes 0 and 6.
        case 0: r->anomalyFlags |= 2; break;
        case 1:
        case 2: r->anomalyFlags |= 1; break;
        case 6: r->anomalyFlags |= 4; break;
        case 8: r->replyFlags |= 16; break;
        case 9: r->replyFlags |= 8; break;
        case 3:
        case 10:
            r->replyFlags |= 1;
            CopyIntoWindow(*w, a, r->lastData, r->lastSize);
            // Each read reply takes one off the outstanding reads. The count stops at zero: a
            // reply nobody counted is reported, and its words are in the window all the same.
            if (GlobalNbRR > 0)
                GlobalNbRR--;
            else
                XELO_ERR("UNEXPECTED MESSAGE RR");
            break;
        case 4:
            r->replyFlags |= 2;
            if (GlobalNbWR > 0)
                GlobalNbWR--;
            else
                XELO_ERR("UNEXPECTED MESSAGE WR");
            break;
        case 5:
            XELO_INFO(4, a == 0 && r->lastSize == 0 ? "CRCError message received from unknown module"
                                                   : "CRCError message received");
            break;
        case 7:
            // Code 7 is the reply to the word that velumeric_requestStatus sends. It needs no
            // outstanding count, and the kind of the window decides which status counter goes up.
            r->replyFlags |= 4;
            CopyIntoWindow(*w, a, r->lastData, r->lastSize);
            if (w->kind == 0)
                r->statusKind0++;
            else
                r->statusOther++;
            break;
        default: break;
        }
    }
    return r->unmatched ? -1 : r->windowCount;
}

// ---- Time base and synchronisation -------------------------------------------------------
#undef TAG_FILE
#define TAG_FILE "velumericlib"

// Sets the board's periodic timer, with the period in seconds. At 16000 ps per tick, which is also
// assumed when the board gives no clock period, 1.0 becomes 62500000 ticks. Fewer than 5000 ticks,
// or 80 microseconds at that clock, are raised to 5000, and a negative period is treated as 0 and
// raised likewise. The ticks must fit 32 bits, which allows about 68 s at that clock.
int velumeric_bdInitTimeBase(bdStruct* b, float period) {
    if (!b || !b->data) return -1;
    bdData* d = b->data;
    double p = period < 0 ? 0.0 : double(period);
    uint32_t ps = d->clockPeriodPs ? d->clockPeriodPs : 16000u;
    uint32_t ticks = uint32_t(p * 1e12 / double(ps));
    if (ticks < 5000) {
        XELO_WARN("VELUMERIC timeBase: period=%f(%d) lower than min. allowed, resetting to 5000 clock ticks", p,
                  int(ticks));
        ticks = 5000;
    }
    // The time base is stopped through bit 0 before the period changes and started again
    // afterwards, so it does not run with a period being replaced. The shadow holds the other
    // control bits, which have to be written back unchanged.
    d->timeBaseControlShadow &= ~1u;
    VelumericWrite(d, d->timeBaseControlReg, d->timeBaseControlShadow);
    VelumericWrite(d, d->timeBasePeriodReg, ticks);
    d->timeBasePeriod = ticks;
    d->timeBaseControlShadow |= 1u;
    VelumericWrite(d, d->timeBaseControlReg, d->timeBaseControlShadow);
    return 1;
}

int velumeric_initTimeBase(velumericModule* m, float period) {
    return m ? velumeric_bdInitTimeBase(m->board, period) : -1;
}

int velumeric_bdAckTimeBaseIrq(bdStruct* b, uint32_t value) {
    if (!b || !b->data) return -1;
    // The time base bit is always part of the written word; value lets the caller acknowledge
    // further interrupt sources with the same write.
    VelumericWrite(b->data, b->data->intStatusReg, value | VELUMERIC_INT_TIMEBASE);
    return 1;
}

int velumeric_ackTimeBaseIrq(velumericModule* m, uint32_t value) {
    return m ? velumeric_bdAckTimeBaseIrq(m->board, value) : -1;
}

// The result is in MHz: a clock period of 16000 ps gives 62.5. An unknown board or clock gives 0,
// so check for that before dividing by it.
float velumeric_getBoardFrequency(velumericModule* m) {
    if (!m || !m->board || !m->board->data || !m->board->data->clockPeriodPs) return 0.0f;
    return float(1e6 / double(m->board->data->clockPeriodPs));
}

// The module itself as a synchronisation slave (refused on the board that
// holds the synchronisation): three words, or four for a reconfigurable I/O module.
static int ProgramSlave(velumericModule* m, double period, bool four) {
    // A board that already runs its own synchronisation must not have one of its modules
    // reprogrammed as a slave from here. The check comes before syncPeriod is touched, so a
    // refused call leaves the waits of that board as they were.
    if (!m || !m->board || !m->data) return -1;
    bdStruct* b = m->board;
    if (b->syncFlag) {
        XELO_INFO(3, "velumeric_programSyncSlave: Sync is registered for this board");
        return -1;
    }
    uint32_t ticks = uint32_t(period * 62500000.0);
    // syncPeriod is stored before the send because the wait for the acknowledgement derives its
    // time-outs from it.
    b->syncPeriod = int32_t(ticks);
    // Only 22 bits of the period are sent, so it has to stay below about 67 ms. For 0.001 s the
    // ticks are 62500, or 0xF424, and the second of the three words becomes 0x0040F424. The first
    // word is a write header: code 2, two words, address 8. The longer form writes three words at
    // 0x2000.
    uint32_t t22 = ticks & 0x3FFFFFu;
    uint32_t w3[3] = {0x20200008u, 0x00400000u | t22, 0}, w4[4] = {0x20302000u, 0x00010003u, 0, t22};
    GlobalNbWR++;
    if (four)
        XELO_INFO(4, "VELUMERIC slave sync(%d): %x, %x, %x, %x", m->data->nodeId, w4[0], w4[1], w4[2], w4[3]);
    else
        XELO_INFO(4, "VELUMERIC slave sync(%d): %x, %x, %x", m->data->nodeId, w3[0], w3[1], w3[2]);
    int r = four ? velumeric_send(m, w4, 4) : velumeric_send(m, w3, 3);
    if (r != 1) return r;
    return VelumericSyncAck(m, r, 0, false);
}

int velumeric_programSyncSlave(velumericModule* m, double period) { return ProgramSlave(m, period, false); }

int velumeric_programSyncSlaveReconfigIO(velumericModule* m, double period) { return ProgramSlave(m, period, true); }

// ---- Receive registrations, waits and the communication watchdog ---------------------------
namespace {
// One watchdog serves the whole process. The flag drops to 0 only after a timer callback has been
// registered, so a failed registration can be tried again by a later call.
int gWatchdogOnce = 1;
// The note about a board without synchronisation is logged once per process; otherwise it would
// return with each timer tick.
int gSyncWarned = 0;
constexpr int kRecvBoundMs = 3000;  // a receive without a watchdog gives up after 3 s
}  // namespace

// Creates a registration's process-shared semaphore (count 0); a failure
// prints the result and error number, then the semaphore, with the prefix.
static bool InitRegistrationSem(VeSem* sem, const char* prefix) {
    int r = VeSemInit(sem, 1, 0);
    if (r == 0) return true;
    // errno is saved at once, because the logging below may call functions that change it.
    int err = errno;
    XELO_PRINT_AT(4, prefix, "semerror = %d %d", r, err);
    XELO_PRINT_AT(4, prefix, "sem = %d, %x", int(sem->value), unsigned(uintptr_t(sem)));
    return false;
}

// Creates the record through which a module's replies reach a waiting caller. A module can have
// one; a second call fails and leaves the first in place. The callback may be null, in which case
// each message posts the semaphore. velumeric_closeModule removes and frees the record.
int velumeric_registerReceiveCB(velumericModule* m, velumericModuleCB cb, void* user) {
    if (!m || !m->board || !m->board->data) return -1;
    if (m->recvRegistration) {
        XELO_INFO(3, "Receive structure already registered for this module");
        return -1;
    }
    bdData* d = m->board->data;
    if (!d->recvList) d->recvList = VeCreateList();
    velumericRecvEntry* e = static_cast<velumericRecvEntry*>(calloc(1, sizeof(velumericRecvEntry)));
    if (!e || !d->recvList) {
        free(e);
        return -1;
    }
    if (!InitRegistrationSem(&e->sem, XELO_PREFIX_ERROR)) {
        free(e);
        return -1;
    }
    // All fields, the semaphore included, are filled before the entry goes into the list, because
    // the dispatcher can find it there from the moment it is inserted.
    e->module = m;
    e->data = m->data;
    e->callback = cb;
    e->user = user;
    if (!VeListInsert(d->recvList, e)) {
        free(e);
        return -1;
    }
    m->recvRegistration = e;
    return 1;
}

// Hands a received message to the registration of its sender. The source node is in bits 6 to 11
// of the header, and bit 31 marks a CRC error, for which the callback gets a count of 0. The list
// is circular with its head as the end mark. Only entries on port 0 are considered, and the walk
// stops at the first match, so one message wakes at most one waiter.
void VelumericDispatch(VeListNode* recvList, uint32_t header, int count, const uint32_t* data) {
    if (!recvList) return;
    int32_t source = int32_t((header >> 6) & 0x3Fu);
    for (VeListNode* n = recvList->next; n && n != recvList; n = n->next) {
        velumericRecvEntry* e = static_cast<velumericRecvEntry*>(n->data);
        if (!e->data || e->data->port != 0 || e->data->nodeId != source) continue;
        // A message from the module ends its silence even when the callback rejects it. The check
        // for a positive count keeps an unrequested message from driving it below zero.
        if (std::atomic_ref<int32_t>(e->repliesExpected).load() > 0) {
            std::atomic_ref<int32_t>(e->silentTicks).store(0);
            std::atomic_ref<int32_t>(e->repliesExpected).fetch_sub(1);
        }
        int r;
        if (header & 0x80000000u) {
            e->crcCount++;
            r = e->callback ? e->callback(0, data, e->user) : 1;
        } else {
            r = e->callback ? e->callback(count, data, e->user) : 1;
        }
        // A callback that returns something other than 1 holds back the post, for instance until
        // further messages have completed its data. The post then stays owed, so the watchdog can
        // still release the waiter if the rest does not come.
        if (r == 1) {
            std::atomic_ref<int32_t>(e->postsOwed).fetch_sub(1);
            VeSemPost(&e->sem);
        }
        return;
    }
}

static int DmaTimeoutMs(bdStruct* b) {
    // Two synchronisation periods in whole milliseconds, at least 1, and 2 when no period is set.
    // For 62500 ticks (1 ms) the result is 2; for 12500 ticks (0.2 ms) the 0.4 is cut to 0 and
    // raised to 1.
    if (b->syncPeriod <= 0) return 2;
    int t = int(double(b->syncPeriod) * 1000.0 / 62.5e6 * 2.0);
    return t > 0 ? t : 1;
}

// Waits for the post of this module's registration. On a DMA board the caller drains the ring
// itself, and that dispatch posts the semaphore; otherwise the post comes from another thread and
// the wait runs in slices of 100 ms. The slices let the time bound be checked when there is no
// watchdog.
int velumeric_recv(velumericModule* m) {
    if (!m || !m->board || !m->recvRegistration) return -1;
    velumericRecvEntry* e = static_cast<velumericRecvEntry*>(m->recvRegistration);
    bdStruct* b = m->board;
    const bool dma = b->data->spec->dma != 0;
    const bool watched = b->data->timerRegistration != nullptr;
    uint64_t end = PlatNowNs() + uint64_t(kRecvBoundMs) * 1000000u;
    for (;;) {
        if (VeSemTryWait(&e->sem) == 0) break;
        if (dma)
            velumeric_bdDmaRecv(b, DmaTimeoutMs(b));
        else if (XeloWait(&e->sem, 100) == 0)
            break;
        // the watchdog posts a receive whose replies stopped; without it the wait is bounded here
        if (!watched && PlatNowNs() > end) return -1;
    }
    // The post may have come from the watchdog and not from a reply, and timeouts tells the two
    // apart. It is tested here but not cleared, so later receives on the module report -1 as well
    // for as long as it is set.
    return m->timeouts != 0 ? -1 : 1;
}

int velumeric_timeRecv(velumericModule* m, int timeoutMs) {
    if (!m || !m->recvRegistration) return -1;
    velumericRecvEntry* e = static_cast<velumericRecvEntry*>(m->recvRegistration);
    // A DMA board gets a single drain. It may bring a message for another module, so success of
    // the drain alone is not enough: this module's own semaphore has to have been posted.
    if (m->board->data->spec->dma) {
        if (velumeric_bdDmaRecv(m->board, timeoutMs) != 1) {
            XELO_INFO(4, "dmaRecv timeout dans timeRecvFcn");
            return -1;
        }
        return VeSemTryWait(&e->sem) == 0 ? 1 : -1;
    }
    return XeloWait(&e->sem, timeoutMs < 0 ? 0 : timeoutMs) == 0 ? 1 : -1;
}

// Installs a callback for the board's time base interrupt. A module can register one timer, while
// the board has a single slot, so a registration by another module of that board takes the place
// of the earlier one.
int velumeric_registerTimerCB(velumericModule* m, int (*cb)(void*), void* arg) {
    if (!m || !m->board || !m->board->data || m->timeBaseRegistration) return -1;
    VelumericTimer* t = static_cast<VelumericTimer*>(calloc(1, sizeof(VelumericTimer)));
    if (!t) return -1;
    t->callback = cb;
    t->arg = arg;
    m->timeBaseRegistration = t;
    // The pointer is published last and atomically, so whoever reads the slot finds the callback
    // and its argument already filled in.
    std::atomic_ref<void*>(m->board->data->timerRegistration).store(t);
    return 1;
}

// ---- The communication watchdog ------------------------------------------------------------
#undef TAG_FILE
#define TAG_FILE "velumeric_tqwlib"

static int TimerCallback(void* arg) { return velumeric_tqw_timer_callback(static_cast<velumericModule*>(arg)); }

// Starts the time base with a period of one second and registers the timer callback, once per
// process. Later calls only set the time base again. One tick per second is what makes the limit
// of three silent ticks in velumeric_tqw_timer_callback about three seconds.
int velumeric_tqw_watchdog_init(velumericModule* m) {
    if (!m || !m->board) return -1;
    velumeric_bdInitTimeBase(m->board, 1.0f);
    if (!gWatchdogOnce) return 1;
    int r = velumeric_registerTimerCB(m, TimerCallback, m);
    if (r != 1) {
        XELO_INFO(4, "Could not register Timer CB");
        return r;
    }
    r = velumeric_bdEnableTimeBaseIrq(m->board, 1);
    gWatchdogOnce = 0;
    return r;
}

// Runs on each tick of the time base and looks for replies that stopped coming: first for each
// receive registration of the board, then for the synchronisation itself. A waiter is not told
// directly; timeouts goes up and its semaphore is posted, so velumeric_recv wakes and returns -1.
int velumeric_tqw_timer_callback(velumericModule* m) {
    bdStruct* b = m->board;
    bdData* d = b->data;
    for (VeListNode* n = d->recvList ? d->recvList->next : nullptr; n && n != d->recvList; n = n->next) {
        velumericRecvEntry* e = static_cast<velumericRecvEntry*>(n->data);
        if (std::atomic_ref<int32_t>(e->repliesExpected).load() > 0)
            std::atomic_ref<int32_t>(e->silentTicks).fetch_add(1);
        else
            std::atomic_ref<int32_t>(e->silentTicks).store(0);
        // With one reply expected and none arriving, the ticks count 1, 2, 3. The third adds a
        // time-out, takes the reply off the expected ones and posts. If more replies are expected,
        // the count starts again from 0 for the next one.
        if (std::atomic_ref<int32_t>(e->silentTicks).load() >= 3) {
            if (e->module) std::atomic_ref<int32_t>(e->module->timeouts).fetch_add(1);
            XELO_INFO(4, "Timeout recv");
            std::atomic_ref<int32_t>(e->silentTicks).store(0);
            std::atomic_ref<int32_t>(e->repliesExpected).fetch_sub(1);
            // A post is given only if one is owed. The synchronisation module's status reply is
            // expected but owes no post, and posting for it would leave the semaphore raised for a
            // later receive that has no data.
            if (std::atomic_ref<int32_t>(e->postsOwed).load() > 0) {
                std::atomic_ref<int32_t>(e->postsOwed).fetch_sub(1);
                VeSemPost(&e->sem);
            }
        }
    }
    if (!b->syncFlag) {
        if (!gSyncWarned) XELO_INFO(3, "velumeric_tqw_timer_callback: Synchro is not started on this board");
        gSyncWarned = 1;
        return -1;
    }
    // No status request is open, so the silence counter starts again. velumeric_requestStatus sets
    // the pending word when it sends.
    if (!b->statusReplyPending) {
        b->silentTicks = 0;
        return 1;
    }
    // The first two silent ticks give syncStatus 1, a warning level. From the third on it is -1,
    // and the event is posted so that a caller in velumeric_recvSyncMedia does not wait for a
    // reply that is not coming.
    if (++b->silentTicks < 3) {
        b->syncStatus = 1;
    } else {
        m->timeouts++;
        b->syncStatus = -1;
        XELO_INFO(4, " watchdog IRQ (%d)", b->silentTicks);
        // Clears the silent ticks; only the board's synchronisation node posts
        // and clears the pending word, so another module counts again from 0.
        vesystem_postSyncMedia(m);
    }
    return 1;
}

#undef TAG_FILE
#define TAG_FILE "velumericlib"

// Interrupts are started only if the mode asks for them. Read irqState to learn whether they run:
// it is set only when velumeric_startBoardIrq succeeded, while the result is 1 in that case and in
// the others alike, except for a missing board or mode.
int velumeric_configBoardIrq(bdStruct* b) {
    if (!b || !b->mode) return -1;
    if (!b->mode->doIRQ) return 1;
    int r = velumeric_startBoardIrq(b);
    if (r == 1) b->irqState = 1;
    return 1;
}

// Brings up the board's interrupts if no module has done so yet, then the watchdog. DMA boards
// return before the watchdog, so velumeric_recv bounds its own wait for them, as it does wherever
// no timer is registered.
int velumeric_startModule(velumericModule* m) {
    if (!m || !m->board || !m->data) return -1;
    bdStruct* b = m->board;
    int r = 1;
    if (b->irqState == 0) {
        XELO_INFO(3, "Calling velumeric_configBoardIrq");
        r = velumeric_configBoardIrq(b);
    }
    if (b->data->spec->dma) return r;
    if (m->data->portType != 0) {
        XELO_INFO(3, "velumeric_startModule: Communication watchdog NOT started (portType=%d)", m->data->portType);
        return r;
    }
    r = velumeric_tqw_watchdog_init(m);
    if (r == -1)
        XELO_WARN("velumeric_startModule: Communication watchdog not started");
    else
        XELO_INFO(3, "velumeric_startModule: Communication watchdog started");
    return r;
}

// Identifies the modules on a port again and gives the handles already attached to it their
// entries back. In loopback mode it changes nothing.
int velumeric_checkHardware(vesystemEnumStruct* e, bdStruct* b, int port) {
    if (!b || !b->data || port < 0 || uint32_t(port) >= b->data->numPorts) return 1;
    if (b->mode->doLoopback) {
        XELO_INFO(4, "velumeric_checkHardware does nothing in loopback mode");
        return 1;
    }
    bdData* d = b->data;
    // Each port has six interrupt sources, eight bits apart: for port 1 the word is 0x3F00.
    // Written without bit 31 it switches them off, so the interrupt side does not take the replies
    // that velumeric_requestBIMs polls for.
    VelumericWrite(d, d->intMaskReg, 63u << (8 * port));
    if (d->bimList[port])
        while (d->bimList[port]->count > 0) free(VeListRemove(d->bimList[port]->next));
    // The new list has no taken marks. The loop below runs velumeric_findModule for each handle on
    // this port so that it claims its entry again; otherwise the entry would look free to a new
    // handle.
    velumeric_requestBIMs(b, port, 0);
    VeListNode* l = e ? e->foundModules : nullptr;
    for (VeListNode* n = l ? l->next : nullptr; n && n != l; n = n->next) {
        velumericModule* m = static_cast<velumericModule*>(n->data);
        if (m->board == b && m->data && m->data->port == port) velumeric_findModule(m);
    }
    // the shadow goes back as enables (bit 31 set), else the sources stay off
    VelumericWrite(d, d->intMaskReg, d->intMaskShadow | 0x80000000u);
    return 1;
}

// ---- Byte messages, echo and round trip ----------------------------------------------------
#undef TAG_FILE
#define TAG_FILE "velumeric_msglib"

namespace {
constexpr uint64_t kRoundTripWaitNs = 100000000;  // a reply comes within 100 ms or not at all
}

// Turns text of hexadecimal bytes separated by spaces into words, lowest byte first, and sends
// them. "a5 5a 10 11 12" becomes 0x11105AA5 and 0x00000012; the last word is filled up with zero
// bytes. One unusable token stops the whole message, while bytes beyond 4088 are dropped with a
// warning.
int velumeric_bdSendMessageByte(bdStruct* b, int port, int node, const char* text, int descriptor) {
    if (!b || !b->data || !text) return -1;
    if (b->mode->doTrace) XELO_INFO(4, "data: %s", text);
    static uint32_t words[VELUMERIC_WINDOW_WORDS];
    uint8_t bytes[4088];
    int count = 0;
    char token[64];
    const char* p = text;
    while (*p) {
        while (*p == ' ') p++;
        if (!*p) break;
        int len = 0;
        while (p[len] && p[len] != ' ') len++;
        if (count >= 4088) {
            XELO_WARN("Maximum data length in velumeric_sendMessageByte is 128 bytes. Remaining data will be discarded");
            break;
        }
        // The token is cut to the local buffer, but p moves past its full length, so the rest of
        // an overlong token is not read as another byte.
        int n = len < 63 ? len : 63;
        memcpy(token, p, size_t(n));
        token[n] = 0;
        p += len;
        char* end = nullptr;
        unsigned long v = strtoul(token, &end, 16);
        // A token is refused if it does not begin with a hexadecimal number or if the value
        // exceeds one byte. A minus sign is caught as well, since strtoul turns -1 into a very
        // large value.
        if (end == token || v > 0xFF) {
            XELO_INFO(4, "Invalid data read in velumeric_sendMessageByte (%s> FF). Data will not be sent", token);
            return -1;
        }
        bytes[count++] = uint8_t(v);
    }
    int nWords = (count + 3) / 4;
    // The words are static and the bytes are joined in with OR, so the remains of an earlier
    // message have to be cleared first.
    memset(words, 0, size_t(nWords) * 4u);
    for (int i = 0; i < count; i++) words[i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
    if (b->mode->doTrace) {
        XELO_INFO(4, "numTok = %d", count);
        for (int i = 0; i < count; i++) XELO_INFO(4, "ucData[%d] = %x", i, unsigned(bytes[i]));
        for (int i = 0; i < nWords; i++) XELO_INFO(4, "data[%d] = 0x%08x", i, words[i]);
    }
    return velumeric_bdSend(b, port, node, words, nWords, descriptor);
}

// Polls for one packet and prints its bytes in the form velumeric_bdSendMessageByte reads. The
// text needs three characters per byte, the final zero included. In noHardware mode the fixed
// words stand for a reply: the second counts as the trailing word, so the text is "ab cd ef 12"
// and the length 11.
int velumeric_bdRecvMessageByte(bdStruct* b, int port, char* text, int* length) {
    if (!b || !b->data || !text) return -1;
    static uint32_t buf[VELUMERIC_RECV_BUFFER_WORDS];
    int status = -1;
    uint32_t n = 0;
    const uint32_t* data = buf + 2;
    static const uint32_t fixed[2] = {0x12EFCDABu, 0x5634u};
    if (b->mode->noHardware) {
        data = fixed;
        n = 2;
        status = 1;
    } else {
        velumeric_bdTimeRecvPolling(b, port, 2, buf, &status);
        n = (buf[0] >> 2) & 0xFFFu;
    }
    if (status != 1) {
        XELO_INFO(4, "Timeout occured");
        return -1;
    }
    // The last word of a packet is not data, so n words carry (n - 1) * 4 bytes. The loop further
    // down also removes zero bytes at the end, since padding and real zeros cannot be told apart;
    // a message of zeros alone gives -1.
    uint32_t bytes = n > 0 ? (n - 1) * 4 : 0;
    if (bytes > 4088) {
        XELO_WARN("Maximum data length in velumeric_recvMessageByte is 128 bytes. Remaining data will be discarded");
        bytes = 4088;
    }
    while (bytes > 0 && ((data[(bytes - 1) / 4] >> (8 * ((bytes - 1) % 4))) & 0xFFu) == 0) bytes--;
    if (bytes == 0) return -1;
    int pos = 0;
    // Each step writes at most a space and two digits, which with the final zero makes the limit
    // of 4. A value below 0x10 is padded with a space and not a zero: 0x05 is printed as " 5".
    for (uint32_t i = 0; i < bytes; i++)
        pos += snprintf(text + pos, 4, i ? " %2x" : "%2x", unsigned((data[i / 4] >> (8 * (i % 4))) & 0xFFu));
    if (length) *length = int(3 * bytes - 1);
    return 1;
}

// Sends the text and checks that the reply is the beginning of it. The comparison is by
// characters, so the text has to look as the receiver prints it: lower case, single spaces, no
// leading zeros. The reply may be shorter than the text, because the receiver drops zero bytes at
// the end. The result is 1 or -1, and verbose only adds the log.
int velumeric_bdCompMessageByte(bdStruct* b, int port, int node, const char* text, int verbose, int descriptor) {
    static char reply[3 * 4088 + 4];
    int len = 0;
    char when[32];
    // The time is taken before the send and copied, because the buffer of TimeOfDay can be
    // overwritten by another call in the meantime.
    snprintf(when, sizeof when, "%s", TimeOfDay());
    if (velumeric_bdSendMessageByte(b, port, node, text, descriptor) != 1) {
        if (verbose) {
            XELO_INFO(4, "Error at %s", when);
            XELO_INFO(4, "S: %s", text);
            XELO_INFO(4, "S: INVALID DATA");
            XELO_INFO(4, "R: No Data\n");
        }
        return -1;
    }
    if (velumeric_bdRecvMessageByte(b, port, reply, &len) == 1 && strncmp(reply, text, size_t(len)) == 0 &&
        strlen(text) >= size_t(len))
        return 1;
    if (verbose) {
        XELO_INFO(4, "Error at %s", when);
        XELO_INFO(4, "S: %s", text);
        if (len > 0)
            XELO_INFO(4, "R: %s\n", reply);
        else
            XELO_INFO(4, "R: Error Receive\n");
    }
    return -1;
}

// Sends words as an echo request with descriptor 9 and measures in microseconds how long the reply
// takes to show up. The clock starts after the last header write and stops before the data is read
// out. The result is -1.0 if the link stays busy, no reply comes, or the reply differs in length
// or content.
double velumeric_bdCompMessageWord(bdStruct* b, int port, int node, const uint32_t* data, int count) {
    if (!b || !b->data || port < 0 || uint32_t(port) >= b->data->numPorts) return -1.0;
    bdData* d = b->data;
    if (d->mode->noHardware) {
        XELO_INFO(4, "Performace tests are not available in NoHardware mode");
        return -1.0;
    }
    if (count < 0 || count > VELUMERIC_MAX_SEND_WORDS || (count > 0 && !data) || d->closed) return -1.0;
    bdPort& p = d->port[port];
    // For node 5 and two words the header is 0x9005 and the count word 8, the count starting at
    // bit 2.
    uint32_t header = uint32_t(node & 0x3F) | 9u << 12;
    uint32_t cw = (uint32_t(count) & 0xFFFu) << 2;
    uint64_t start = PlatNowNs();
    while (VelumericRead(d, p.statusReg2) & (1u << 5))
        if (PlatNowNs() - start > 100000000u) {
            XELO_INFO(4, "Send timeout occured");
            velumeric_resetBoard(b, port);
            return -1.0;
        }
    // The lock spans data, count and header, so that no other sender puts its words between them.
    // The wait for the link above and the wait for the reply below run without it.
    if (pthread_mutex_lock(d->mutex) != 0) return -1.0;
    for (int i = 0; i < count; i++) VelumericWrite(d, p.outData + 4 * i, data[i]);
    VelumericWrite(d, p.outCount, cw);
    VelumericWrite(d, p.outCount + 4, header);
    pthread_mutex_unlock(d->mutex);
    uint64_t sent = PlatNowNs();
    // bounded: a node that does not answer must not hold the caller
    while (((VelumericRead(d, p.statusReg) >> 20) & 0xFu) == 0)
        if (PlatNowNs() - sent > kRoundTripWaitNs) {
            XELO_INFO(4, "Receive timeout occured");
            velumeric_resetBoard(b, port);
            return -1.0;
        }
    double us = double(PlatNowNs() - sent) / 1000.0;
    uint32_t rc = VelumericRead(d, p.inCount);
    VelumericRead(d, p.inCount + 4);
    uint32_t n = (rc >> 2) & 0xFFFu;
    // The reply carries one trailing word in addition to the echoed ones, hence the count plus
    // one. The log takes it off again so that both numbers can be compared.
    if (n != uint32_t(count) + 1) {
        XELO_INFO(4, "cnt sent=%d, cnt recv=%d", count, int(n) - 1);
        return -1.0;
    }
    for (int i = 0; i < count; i++) {
        uint32_t v = VelumericRead(d, p.inData + 4 * i);
        if (v != data[i]) {
            XELO_INFO(4, "[%d] sent=%x, recv=%x", i, data[i], v);
            return -1.0;
        }
    }
    return us;
}

// ---- Finding modules and the registry of the board system layer ----------------------------
#undef TAG_FILE
#define TAG_FILE "velumericlib"

// Takes the first free entry of the port's list that fits the module and copies its place and
// identity into the module data. The product must match in each case, the node if matchNode is
// set, and chassis and slot for searchType 1. A node id of 0 matches nothing when the node is
// asked for. A list that exists but is empty is not requested again.
static bool Claim(velumericModule* m, int port, bool matchNode) {
    bdData* d = m->board->data;
    if (!d->bimList[port]) velumeric_requestBIMs(m->board, port, 0);
    VeListNode* l = d->bimList[port];
    if (!l) return false;
    moduleData* md = m->data;
    for (VeListNode* e = l->next; e != l; e = e->next) {
        BimInfo* b = static_cast<BimInfo*>(e->data);
        if (b->taken || int32_t(b->word0 >> 21) != md->productMajor) continue;
        if (matchNode && (md->nodeId == 0 || b->nodeId != md->nodeId)) continue;
        if (md->searchType == 1 &&
            (int32_t((b->word1 >> 21) & 7u) != md->chassis || int32_t((b->word1 >> 16) & 0x1Fu) != md->slot))
            continue;
        // The mark keeps a second handle with the same product from getting the same module.
        // velumeric_closeModule takes it away again.
        b->taken = 1;
        // Example for the second word: 0x00450012 gives chassis 2, slot 5 and device release 0x12.
        md->chassis = int32_t((b->word1 >> 21) & 7u);
        md->slot = int32_t((b->word1 >> 16) & 0x1Fu);
        md->nodeId = b->nodeId;
        md->port = port;
        md->productMinor = int32_t((b->word0 >> 16) & 0x1Fu);
        md->deviceRelease = int32_t(b->word1 & 0xFFFFu);
        md->boardIndex = d->boardIndex;
        m->found = 1;
        // The shared table records that this port of the board is in use, where other processes
        // with the shared enumeration can see it. Without shared memory the step is skipped.
        if (vesystemShared)
            vesystemShared[VESYSTEM_SHARED_BOARDS + uint32_t(d->boardIndex) * VESYSTEM_SHARED_BOARD_SIZE +
                           VESYSTEM_SHARED_PORT_USED + uint32_t(port)] = 1;
        XELO_INFO(4, "VELUMERIC module found - nodeId=%d", md->nodeId);
        return true;
    }
    return false;
}

// The 50 text bytes of the echo that finds a module in echo find mode (every
// byte two digits, as the reply is printed back).
static const char kEchoPayload[] = "a5 5a 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e";
// 17 bytes of two digits with 16 spaces between them make 50 characters, and the final zero makes
// 51.
static_assert(sizeof kEchoPayload == 51, "50 bytes of echo text");

// Decides whether the module is there, by a method set through the board's mode: no test at all
// without hardware, an echo in find mode 1, or the identification list in find mode 2. Another
// find mode gives -1. In find mode 2 the searchType selects the rule; the echo path pays no
// attention to it and claims no list entry.
int velumeric_findModule(velumericModule* m) {
    if (!m || !m->board || !m->board->data || !m->data) return -1;
    bdStruct* b = m->board;
    if (b->mode->noHardware) return 1;
    if (b->mode->findMode == 1) {
        // echo find mode: the link answers the echo, no identification is asked
        if (b->mode->doLoopback) m->data->nodeId = 62;
        XELO_INFO(4, "findModule : ECHO (node=%x)", unsigned(m->data->nodeId));
        // velumeric_compMessageByte takes the descriptor from the module data, so it is set to 9
        // for the echo and put back afterwards, whether or not the echo succeeded.
        int saved = m->data->descriptor;
        m->data->descriptor = 9;
        int r = velumeric_compMessageByte(m, kEchoPayload, 1);
        m->data->descriptor = saved;
        return r;
    }
    if (b->mode->findMode != 2) return -1;
    m->found = 0;
    moduleData* md = m->data;
    switch (md->searchType) {
    case 0:
        XELO_INFO(4, "VELUMERIC look for module on port,product=%d,%x", md->port, unsigned(md->productMajor));
        if (md->port < 0 || uint32_t(md->port) >= b->data->numPorts) return -1;
        return Claim(m, md->port, true) ? 1 : -1;
    case 1:
    case 2:
        // Both types try the ports in ascending order and take the first fit. Type 2 asks for the
        // product alone, so with several equal modules the order of attaching decides which handle
        // gets which module.
        if (md->searchType == 1) {
            XELO_INFO(4, "VELUMERIC look for module on product,chassis,slot %d,%d,%d", md->productMajor, md->chassis,
                      md->slot);
        } else {
            XELO_INFO(4, "VELUMERIC look for module on product=%d", md->productMajor);
            XELO_INFO(1, "nbports=%d", int(b->data->numPorts));
        }
        for (uint32_t p = 0; p < b->data->numPorts; p++)
            if (Claim(m, int(p), false)) return 1;
        return -1;
    case 3:
        if (!b->data->spec->ioBank) {
            XELO_ERR("[%s] IO bank is not supported on this board", md->name);
            return -1;
        }
        if (b->ioBankAssigned) {
            XELO_ERR("[%s] IO bank is already assigned to another controller block", md->name);
            return -1;
        }
        // The I/O bank can be held by one handle per board, and this flag is the claim.
        b->ioBankAssigned = 1;
        return 1;
    default: return -1;
    }
}

static velumericModule* FindByName(VeListNode* l, const char* name) {
    for (VeListNode* e = l ? l->next : nullptr; e && e != l; e = e->next) {
        velumericModule* m = static_cast<velumericModule*>(e->data);
        // The comparison stops at the size of the name array, so a name that fills it without a
        // final zero is still handled within its bounds.
        if (m->data && strncmp(m->data->name, name, sizeof m->data->name) == 0) return m;
    }
    return nullptr;
}

// Enumerates the boards, looks for the module and puts the handle into the list of found or of
// missing modules. An early failure leaves the handle in neither list, with element still null,
// and vesystem_registerCtrl relies on that to decide who frees it.
int vesystem_attachToBoard(velumericModule* m) {
    if (!m || !m->data) return -1;
    if (VesystemAllocBoards() != 1) return -1;
    moduleData* md = m->data;
    int r = -1;
    if (md->boardType == VELUMERIC_BOARD_TYPE) {
        r = VesystemEnumerate(1);
    } else {
        XELO_INFO(4, "Unknown board type (%d)", md->boardType);
    }
    if (r != 1) {
        XELO_INFO(4, "Board Enumeration failed");
        return r;
    }
    r = -1;
    if (md->searchType == 1 || md->searchType == 2) {
        // With searchType 1 or 2 the board is not given, so each present board of the right type
        // is tried until one has the module. m->board has to be set before each try because
        // velumeric_findModule works on it; after a failure it still points to the last board
        // tried.
        for (int i = 0; i < VELUMERIC_MAX_BOARDS && r != 1; i++) {
            bdStruct* b = &vesystemEnum.boards[i];
            if (!b->present || b->boardType != md->boardType) continue;
            m->board = b;
            r = velumeric_findModule(m);
            if (r == 1) md->boardIndex = i;
        }
    } else if (md->searchType == 0 || md->searchType == 3) {
        if (md->boardIndex < 0 || md->boardIndex >= VELUMERIC_MAX_BOARDS || !vesystemEnum.boards[md->boardIndex].present) {
            XELO_INFO(4, "No board found with board index (%d)", md->boardIndex);
            r = -1;
        } else if (vesystemEnum.boards[md->boardIndex].boardType != md->boardType) {
            XELO_INFO(4, "Board type does not match handle's (%d - %d)", vesystemEnum.boards[md->boardIndex].boardType,
                      md->boardType);
            r = -1;
        } else {
            m->board = &vesystemEnum.boards[md->boardIndex];
            r = velumeric_findModule(m);
        }
    } else {
        XELO_INFO(4, "Unknown searchType (%d)", md->searchType);
        return -1;
    }
    if (r == 1) {
        bdStruct* b = m->board;
        if (velumeric_bdCheckDmaSupport(b) == 1) r = velumeric_bdDmaInit(b, md->port, 20480, nullptr, nullptr);
        velumeric_InitModule(m);
        XELO_INFO(3, "Board Index = %d", md->boardIndex);
        // The list element is kept so that velumeric_closeModule can take the handle out of
        // whichever list it is in. The board's own count and the count in shared memory go up
        // together here and go down together there.
        m->element = VeListInsert(vesystemEnum.foundModules, m);
        b->modulesInUse++;
        if (vesystemShared) std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(vesystemShared)).fetch_add(1);
    } else {
        XELO_INFO(3, "Board not found (err=%d)", r);
        m->element = VeListInsert(vesystemEnum.notFoundModules, m);
    }
    return r;
}

// Creates a handle for md and attaches it. code becomes 1 on success, -5 for missing data or a
// name already registered, and -3 if the module could not be attached. A handle whose module was
// not found stays in the list of missing modules, so a second try with the same name gives -5.
velumericModule* vesystem_registerCtrl(moduleData* md, int* code) {
    vesystem_checkSyncEnv();
    if (!vesystemEnum.foundModules) vesystemEnum.foundModules = VeCreateList();
    if (!vesystemEnum.notFoundModules) vesystemEnum.notFoundModules = VeCreateList();
    if (!md || FindByName(vesystemEnum.foundModules, md->name) || FindByName(vesystemEnum.notFoundModules, md->name)) {
        if (code) *code = -5;
        return nullptr;
    }
    velumericModule* m = vesystem_createModuleHandle(md);
    if (!m) return nullptr;
    if (vesystem_attachToBoard(m) == 1) {
        if (code) *code = 1;
        return m;
    }
    // a failed enumeration put the handle in no list: nothing else refers to it
    if (!m->element) free(m);
    if (code) *code = -3;
    return nullptr;
}

// Undoes registration and attachment, then frees the handle; m must not be used afterwards. The
// module data is left to the caller. A handle without a board is left as it is, and the result is
// 1 on all paths.
int velumeric_closeModule(velumericModule* m) {
    if (!m || !m->board) return 1;
    bdStruct* b = m->board;
    velumericRecvEntry* e = static_cast<velumericRecvEntry*>(m->recvRegistration);
    if (e && b->data->recvList) {
        // The entry leaves the list before its semaphore is destroyed and its memory freed,
        // because the dispatcher reaches it through the list.
        for (VeListNode* n = b->data->recvList->next; n != b->data->recvList; n = n->next)
            if (n->data == e) {
                VeListRemove(n);
                break;
            }
        VeSemDestroy(&e->sem);
        free(e);
        m->recvRegistration = nullptr;
    }
    velumericHPEntry* h = static_cast<velumericHPEntry*>(m->hpRegistration);
    if (h && b->data->HPRecvList) {
        for (VeListNode* n = b->data->HPRecvList->next; n != b->data->HPRecvList; n = n->next)
            if (n->data == h) {
                VeListRemove(n);
                break;
            }
        VeSemDestroy(&h->sem);
        free(h);
        m->hpRegistration = nullptr;
    }
    // The reset has to go out here, while the board is still open; the last module closes the
    // board a few lines below.
    if (!b->mode->doNotReset && m->data) velumeric_bdResetModule(b, m->data->port, m->data->nodeId);
    // the modules of every process of the machine, with the shared enumeration
    int32_t* global = vesystemShared ? reinterpret_cast<int32_t*>(vesystemShared) : nullptr;
    if (global) {
        XELO_INFO(4, "modulesInUse avant decrementation:%d", b->modulesInUse);
        XELO_INFO(4, "global modulesInUse avant decrementation:%d", int(std::atomic_ref<int32_t>(*global).load()));
    }
    // The check keeps the board's count from going below zero, and the shared count is lowered
    // only together with it, so a handle that was never counted does not take a module away from
    // another process.
    if (b->modulesInUse) {
        b->modulesInUse--;
        if (global) {
            int left = std::atomic_ref<int32_t>(*global).fetch_sub(1) - 1;
            XELO_INFO(4, "modulesInUse decremented = %d", b->modulesInUse);
            XELO_INFO(4, "global modulesInUse apres decrementation:%d", left);
        }
    }
    XELO_INFO(3, "modulesInUse apres decrementation:%d", b->modulesInUse);
    if (b->modulesInUse == 0) velumeric_closeBoard(b);
    if (m->data && m->data->port >= 0 && m->data->port < VELUMERIC_MAX_PORTS) {
        // This relies on b->data outliving velumeric_closeBoard; velumeric_BIMSonly likewise
        // releases the data in a separate step after closing. Clearing taken lets a later handle
        // claim the same module.
        VeListNode* l = b->data->bimList[m->data->port];
        for (VeListNode* n = l ? l->next : nullptr; n && n != l; n = n->next) {
            BimInfo* bi = static_cast<BimInfo*>(n->data);
            if (bi->nodeId == m->data->nodeId) bi->taken = 0;
        }
    }
    if (m->element) VeListRemove(m->element);
    free(m->request);
    // A timer still installed in the board's slot is not freed, because the board can still reach
    // it through that pointer.
    free(m->timeBaseRegistration == b->data->timerRegistration ? nullptr : m->timeBaseRegistration);
    free(m);
    return 1;
}

// ---- Status and DAQ requests, synchronisation and LEDs, polling helpers ---------------------
int velumeric_tryRecv(velumericModule* m) {
    if (!m || !m->recvRegistration || !m->board) return -1;
    velumericRecvEntry* e = static_cast<velumericRecvEntry*>(m->recvRegistration);
    // On a DMA board the semaphore is posted only when somebody drains the ring, so one short
    // drain comes first. Other boards just look at the semaphore.
    if (m->board->data->spec->dma) velumeric_bdDmaRecv(m->board, 1);
    return VeSemTryWait(&e->sem) == 0 ? 1 : -1;
}

// A single poll: a packet from another node counts as a failure here, whereas
// velumeric_waitResponse passes over it and polls again.
int velumeric_timeWaitResponse(velumericModule* m, uint32_t* data, int* count, int timeoutMs) {
    int status = -1;
    if (velumeric_timeRecvPolling(m, timeoutMs, data, count, &status) != 1) return -1;
    return status == 1 ? 1 : -1;
}

// The limit is in bytes: 1016 are 254 words for a module with a product number, 4088 are 1022
// words for one without. The text functions size their local buffers for the larger value.
int velumeric_getMaxMessageLen(velumericModule* m) { return m && m->data && m->data->productMajor ? 1016 : 4088; }

int velumeric_processMessageInPolling(velumericModule* m, velumericResponse* r) {
    if (!r) return -1;
    int n = 0;
    // The count includes the trailing word, so n - 1 words go to the parser; otherwise that word
    // would be read as a subpacket header. A missing reply is noted as unmatched, so r reports a
    // failure and not the state of the message before. The result is the running number of
    // messages or -1.
    if (velumeric_waitResponse(m, r->recvBuffer, &n) == 1 && n > 0) {
        r->recvWords = n - 1;
        velumeric_processMessage(r, r->recvBuffer, n - 1);
    } else {
        r->unmatched = 1;
    }
    return r->unmatched ? -1 : r->messages;
}

// Every module handle of the enumeration on the board.
template <typename F>
static void ForModulesOf(bdStruct* b, F f) {
    VeListNode* l = vesystemEnum.foundModules;
    for (VeListNode* e = l ? l->next : nullptr; e && e != l; e = e->next) {
        velumericModule* m = static_cast<velumericModule*>(e->data);
        if (m->board == b) f(m);
    }
}

// Asks for the status of all modules with one word to node 63 and prepares the bookkeeping for a
// reply from each. Only the module that holds the synchronisation may ask.
int velumeric_requestStatus(velumericModule* m) {
    if (!m || !m->board || !m->data) return -1;
    if (!m->holdsSync) {
        XELO_ERR("velumeric_requestStatus module Is Not Sync");
        return -1;
    }
    bdStruct* b = m->board;
    auto raise = [](velumericModule* o, int by) {
        velumericRecvEntry* e = static_cast<velumericRecvEntry*>(o->recvRegistration);
        if (!o->found || !e) return;
        std::atomic_ref<int32_t>(e->repliesExpected).fetch_add(by);
        // Only the other modules are owed a post on their semaphore. For the synchronisation
        // module the reply is expected but no post is owed, which the watchdog checks before it
        // posts.
        if (!o->holdsSync) std::atomic_ref<int32_t>(e->postsOwed).fetch_add(by);
    };
    // Counters and the pending word are set before the send, since the first replies can be
    // dispatched before it returns. A failed send takes the same amounts back.
    ForModulesOf(b, [&](velumericModule* o) { raise(o, 1); });
    b->silentTicks = 0;
    b->statusReplyPending = 1;
    uint32_t word = 0x70000000u;
    int r = velumeric_bdSend(b, m->data->port, 63, &word, 1, m->data->descriptor);
    if (r != 1) {
        XELO_INFO(4, "Error send Request Status");
        b->statusReplyPending = 0;
        ForModulesOf(b, [&](velumericModule* o) { raise(o, -1); });
    }
    return r;
}

int velumeric_requestDAQ(velumericModule* m) {
    if (!m || !m->board || !m->data) return -1;
    // The word is a header with code 9, no data and address 0. Unlike velumeric_requestStatus, no
    // expected reply is counted, so the watchdog does not observe this request.
    uint32_t word = 0x90000000u;
    return velumeric_bdSend(m->board, m->data->port, 63, &word, 1, m->data->descriptor);
}

// Programs the port's taken modules: the master words to the board's sync
// node, the slave words to the others; three words, or four for a
// reconfigurable I/O module. Then the acknowledgement, and the board's
// synchronisation flag.
static int ProgramSyncAll(velumericModule* m, double period, bool four) {
    if (!m || !m->board || !m->data) return -1;
    bdStruct* b = m->board;
    bdData* d = b->data;
    int port = m->data->port;
    uint32_t ticks = uint32_t(period * 62500000.0);
    // The period is stored first, because the time-outs of the acknowledgement wait at the end
    // depend on it.
    b->syncPeriod = int32_t(ticks);
    if (!b->qzrMode) velumeric_tqw_watchdog_init(m);
    velumericRecvEntry* e = static_cast<velumericRecvEntry*>(m->recvRegistration);
    // One reply is expected for the whole programming and not one per module. It is counted before
    // the first word goes out, for the same reason as in velumeric_sendRequest.
    if (e) {
        std::atomic_ref<int32_t>(e->repliesExpected).fetch_add(1);
        std::atomic_ref<int32_t>(e->postsOwed).fetch_add(1);
    }
    int r = 0;
    VeListNode* l = port >= 0 && port < VELUMERIC_MAX_PORTS ? d->bimList[port] : nullptr;
    for (VeListNode* n = l ? l->next : nullptr; n && n != l; n = n->next) {
        BimInfo* bi = static_cast<BimInfo*>(n->data);
        // An entry that no handle has claimed is not programmed, so a module has to be found
        // before this call in order to take part.
        if (!bi->taken) continue;
        bool master = bi->nodeId == b->syncNode;
        uint32_t w[4];
        if (four) {
            w[0] = 0x20302000u;
            w[1] = master ? 0x00010021u : 0x00010003u;
            w[2] = 0;
            w[3] = ticks & 0x3FFFFFu;
        } else {
            // Both headers write two words at address 8; the slave's also has bit 19 set, as in
            // velumeric_buildWriteRequest2. For 0.001 s the second word is 0x08C0F424 for the
            // master and 0x0040F424 for a slave, with the 62500 ticks in the low 22 bits.
            w[0] = master ? 0x20200008u : 0x20280008u;
            w[1] = (master ? 0x08C00000u : 0x00400000u) | (ticks & 0x3FFFFFu);
            w[2] = 0;
        }
        // Only the master's write is entered as an outstanding write reply.
        if (master) GlobalNbWR++;
        if (!b->qzrMode) {
            if (four)
                XELO_INFO(4, master ? "VELUMERIC master sync(%d): %x, %x, %x, %x" : "VELUMERIC slave sync(%d): %x, %x, %x, %x",
                          bi->nodeId, w[0], w[1], w[2], w[3]);
            else
                XELO_INFO(4, master ? "VELUMERIC master sync(%d): %x, %x, %x" : "VELUMERIC slave sync(%d): %x, %x, %x",
                          bi->nodeId, w[0], w[1], w[2]);
        }
        r = velumeric_bdSend(b, port, bi->nodeId, w, four ? 4 : 3, 0);
    }
    r = VelumericSyncAck(m, r, four ? 5 : 0, true);
    if (four && !b->qzrMode) XELO_INFO(4, "Program sync done");
    // From here on velumeric_tqw_timer_callback also checks the status replies of this board, and
    // ProgramSlave refuses its modules.
    b->syncFlag = 1;
    return r;
}

int velumeric_programSync(velumericModule* m, double period) { return ProgramSyncAll(m, period, false); }

int velumeric_programSyncReconfigIO(velumericModule* m, double period) { return ProgramSyncAll(m, period, true); }

int velumeric_programLEDS(velumericModule* m, int on) {
    if (!m || !m->board || !m->data) return -1;
    bdStruct* b = m->board;
    int port = m->data->port;
    VeListNode* l = port >= 0 && port < VELUMERIC_MAX_PORTS ? b->data->bimList[port] : nullptr;
    int r = 0;
    for (VeListNode* n = l ? l->next : nullptr; n && n != l; n = n->next) {
        BimInfo* bi = static_cast<BimInfo*>(n->data);
        if (!bi->taken) continue;
        // The header writes one word at address 3 with bit 19 set, so no reply is counted. The
        // result of the function is that of the last send, or 0 if the port has no taken module.
        uint32_t w[2] = {0x20180003u, on ? 1u : 0u};
        if (!b->qzrMode) XELO_INFO(3, "VELUMERIC leds(%d): %x, %x", bi->nodeId, w[0], w[1]);
        r = velumeric_bdSend(b, port, bi->nodeId, w, 2, 0);
    }
    if (!b->qzrMode) XELO_INFO(3, "Program leds done");
    return r;
}

int velumeric_resetModule(velumericModule* m) {
    if (!m || !m->board || !m->data) return -1;
    return velumeric_bdResetModule(m->board, m->data->port, m->data->nodeId);
}

int velumeric_compMessageByte(velumericModule* m, const char* text, int verbose) {
    if (!m || !m->board || !m->data) return -1;
    return velumeric_bdCompMessageByte(m->board, m->data->port, m->data->nodeId, text, verbose, m->data->descriptor);
}

double velumeric_CompMessageWord(velumericModule* m, int port, int node, const uint32_t* data, int count) {
    if (!m) return -1.0;
    return velumeric_bdCompMessageWord(m->board, port, node, data, count);
}

// ---- Synchronisation waits and single-board identification ---------------------------------

int velumeric_getHalvoDescriptor(void) { return VELUMERIC_HALVO_DESCRIPTOR; }

// The ring is drained even if the module has timed out before, but the result is then -1
// regardless of what the drain delivered.
int velumeric_dmaRecv(velumericModule* m, int timeoutMs) {
    if (!m || !m->board) return -1;
    int r = velumeric_bdDmaRecv(m->board, timeoutMs);
    return m->timeouts != 0 ? -1 : r;
}

// Repeats the echo up to ten times, with a pause of 1 ms between tries, until the node answers
// correctly. The port is reset after each try, the successful one included, so a late or partial
// reply is not compared with the next echo.
int velumeric_waitForSync(bdStruct* b, int port, int node) {
    for (int i = 0; i < 10; i++) {
        int r = velumeric_bdCompMessageByte(b, port, node, kEchoPayload, 1, 9);
        velumeric_resetBoard(b, port);
        if (r == 1) return 1;
        PlatSleepMs(1);
    }
    PlatSleepMs(1);
    return -1;
}

int velumeric_recvSyncMedia(velumericModule* m) {
    if (!m || !m->board || !m->board->syncMedia || !m->board->data) return -1;
    bdStruct* b = m->board;
    // An event that is already waiting means that the caller came after the synchronisation it
    // wanted to wait for. That is reported as -1 at once and not taken as the event of the current
    // period.
    if (VeMsgCheckMedia(b->syncMedia, 0) == 0) {
        XELO_INFO(4, "velumeric_recvSyncMedia: syncMedia already there");
        return -1;
    }
    // the watchdog posts the event of a silent synchronisation within 3 s; beyond that it is lost
    if (!b->data->spec->dma) return VeMsgCheckMedia(b->syncMedia, uint32_t(kRecvBoundMs)) == 0 ? 1 : -1;
    // On a DMA board the event comes out of the ring, so the caller has to drain it between the
    // checks. The result of the drain is not needed, since only the event counts.
    uint64_t end = PlatNowNs() + uint64_t(kRecvBoundMs) * 1000000u;
    for (;;) {
        velumeric_dmaRecv(m, DmaTimeoutMs(b));
        if (VeMsgCheckMedia(b->syncMedia, 0) == 0) return 1;
        if (PlatNowNs() > end) return -1;
    }
}

// Opens one board just for the identification on a port, logs the modules in detail and takes
// everything down again. The board is not entered in the enumeration. -1 means that the board was
// missing or did not initialise; an empty port still gives 1.
int velumeric_BIMSonly(uint16_t device, uint8_t index, int port) {
    VePciDevice* dev = vesystem_searchBoard(0xEDDD, device, index, 0);
    if (!dev) return -1;
    bdMode* mode = velumeric_getenvModeStruct();
    bdStruct* b = mode ? vesystem_createBoardStruct(dev, mode) : nullptr;
    free(dev);
    int r = -1;
    if (b && velumeric_initBoard(b) >= 0) {
        velumeric_setFcnsPtrs(b);
        r = velumeric_requestBIMs(b, port, 1);
        // The order matters: the board is closed while its data still exists, then the data is
        // released, and the structures it refers to are freed last.
        velumeric_closeBoard(b);
    }
    if (b) VelumericReleaseBoardData(b);
    free(b);
    free(mode);
    return r;
}

// ---- High-priority reception ----------------------------------------------------------------

int velumeric_registerHPReceiveCB(velumericModule* m, velumericHPCB cb, void* user, int anyNode) {
    if (!m || !m->board || !m->board->data) return -1;
    if (m->hpRegistration) {
        XELO_INFO(4, "HighPriorityReceive structure already registered for this module");
        return -1;
    }
    bdData* d = m->board->data;
    if (!d->HPRecvList) d->HPRecvList = VeCreateList();
    velumericHPEntry* e = static_cast<velumericHPEntry*>(calloc(1, sizeof(velumericHPEntry)));
    if (!e || !d->HPRecvList) {
        free(e);
        return -1;
    }
    if (!InitRegistrationSem(&e->sem, XELO_PREFIX_INFO)) {
        free(e);
        return -1;
    }
    e->module = m;
    e->data = m->data;
    e->callback = cb;
    e->user = user;
    e->anyNode = anyNode;
    if (!VeListInsert(d->HPRecvList, e)) {
        free(e);
        return -1;
    }
    m->hpRegistration = e;
    return 1;
}

// Looks for a high-priority word until the time-out. The result is 1 for usable arguments even if
// nothing came; status says whether a word of this module was read, and code stays 255 without
// one. A word from another node ends the wait with status -1: its code is reported but its value
// is not.
int velumeric_timeHPRecvPolling(velumericModule* m, int timeoutMs, uint32_t* value, uint32_t* code, int* status) {
    if (!m || !m->board || !m->board->data || !m->data) return -1;
    bdStruct* b = m->board;
    bdData* d = b->data;
    int port = m->data->port;
    if (code) *code = 255;
    if (status) *status = -1;
    if (port < 0 || uint32_t(port) >= d->numPorts) return 1;
    const bool noHw = b->mode && b->mode->noHardware;
    const uint64_t limitNs = timeoutMs > 0 ? uint64_t(timeoutMs) * 1000000u : 0;
    const uint64_t start = PlatNowNs();
    for (;;) {
        // A nonzero value in the top four bits of the status register means that a word is
        // waiting. The register is read before the clock is checked, so a time-out of 0 or less
        // still looks once.
        uint32_t s = VelumericRead(d, d->port[port].statusReg);
        if (noHw || (s >> 28) != 0) {
            uint32_t w = VelumericRead(d, d->port[port].inHP);
            // In the word, the low eight bits are the code, bits 14 to 19 the source node and the
            // top twelve the value: 0x12314007 is code 7 from node 5 with value 0x123.
            uint32_t c = noHw ? 255u : (w & 0xFFu);
            XELO_INFO(1, "code = %d", int(c));
            if (code) *code = c;
            bool mine = noHw || int((w >> 14) & 0x3Fu) == m->data->nodeId;
            if (mine && value) *value = w >> 20;
            if (status) *status = mine ? 1 : -1;
            return 1;
        }
        if (PlatNowNs() - start >= limitNs) break;
    }
    XELO_INFO(4, "(HP) Timeout occured");
    return 1;
}

static velumericHPEntry* HPEntry(velumericModule* m) {
    return m ? static_cast<velumericHPEntry*>(m->hpRegistration) : nullptr;
}

int velumeric_HPRecv(velumericModule* m) {
    velumericHPEntry* e = HPEntry(m);
    if (!e) return -1;
    // bounded like velumeric_recv without a watchdog: a silent far end must not hold the caller
    return XeloWait(&e->sem, kRecvBoundMs) == 0 ? 1 : -1;
}

int velumeric_timeHPRecv(velumericModule* m, int timeoutMs) {
    velumericHPEntry* e = HPEntry(m);
    if (!e) return -1;
    return XeloWait(&e->sem, timeoutMs < 0 ? 0 : timeoutMs) == 0 ? 1 : -1;
}

int velumeric_tryHPRecv(velumericModule* m) {
    velumericHPEntry* e = HPEntry(m);
    return e && VeSemTryWait(&e->sem) == 0 ? 1 : -1;
}

// Gives a high-priority word to the first registration that fits its source node. The result is 1
// if one was found, even if its callback declined the post, and 0 if the word belongs to nobody.
int velumeric_dispatchHP(VeListNode* hpList, uint32_t word, uint32_t status) {
    if (!hpList) return 0;
    int32_t source = int32_t((word >> 14) & 0x3Fu);
    for (VeListNode* n = hpList->next; n && n != hpList; n = n->next) {
        velumericHPEntry* e = static_cast<velumericHPEntry*>(n->data);
        if (!e->data || e->data->port != 0 || (!e->anyNode && e->data->nodeId != source)) continue;
        // The callback gets the value and the top four status bits in one word: value 0x123 with
        // status 0x20000000 gives 0x20123.
        uint32_t packed = (status >> 28) << 16 | (word >> 20);
        int r = e->callback ? e->callback(word & 0xFFu, packed, e->user) : 1;
        if (r == 1) {
            XELO_INFO(1, "velumeric_CBThread post semaphore");
            VeSemPost(&e->sem);
        }
        return 1;
    }
    return 0;
}

// The descriptor is used for the module's following sends. Values outside 0 to 9 are refused and
// leave the old one in place.
int velumeric_setDescriptor(velumericModule* m, int descriptor) {
    if (!m || !m->data || descriptor < 0 || descriptor > 9) return -1;
    m->data->descriptor = descriptor;
    return 1;
}

int velumeric_getDescriptor(velumericModule* m) { return m && m->data ? m->data->descriptor : -1; }

// Sends an empty packet with descriptor 1, the one velumeric_requestBIMs uses, but to a single
// node. Nothing is received here, so a reply is left for the next receive on the port.
int velumeric_bdresetCode1Module(bdStruct* b, int port, int node) {
    int r = velumeric_bdSend(b, port, node, nullptr, 0, 1);
    if (r != 1) XELO_INFO(4, "Error sending Reset Application message to node %x", unsigned(node));
    return r;
}

int velumeric_resetCode1Module(velumericModule* m) {
    if (!m || !m->board || !m->data) return -1;
    return velumeric_bdresetCode1Module(m->board, m->data->port, m->data->nodeId);
}

// The acknowledgement of a synchronisation programming: polled in polling or
// QZR mode; with interrupts, the module's receive registration is posted by
// the receive thread (no DMA) or by the ring drained here (DMA: at most
// dmaTries drains, 0 for no limit in count). Bounded in time either way.
static int VelumericSyncAck(velumericModule* m, int sent, int dmaTries, bool report) {
    bdStruct* b = m->board;
    // With interrupts on and no receive registration there is nothing to wait on, so the result of
    // the send is returned as it is.
    int r = sent;
    velumericRecvEntry* e = static_cast<velumericRecvEntry*>(m->recvRegistration);
    if (!b->mode->doIRQ || b->qzrMode) {
        // The buffer has the full receive size because velumeric_waitResponse copies as many words
        // as the packet announces.
        uint32_t reply[VELUMERIC_RECV_BUFFER_WORDS];
        int n = 0;
        r = velumeric_waitResponse(m, reply, &n);
        if (r != 1 && report && !b->qzrMode) XELO_INFO(4, "Program sync ack not received");
    } else if (e) {
        if (!b->data->spec->dma) {
            r = XeloWait(&e->sem, kRecvBoundMs) == 0 ? 1 : -1;
        } else {
            uint64_t end = PlatNowNs() + uint64_t(kRecvBoundMs) * 1000000u;
            r = -1;
            for (int i = 0; dmaTries == 0 || i < dmaTries; i++) {
                velumeric_dmaRecv(m, DmaTimeoutMs(b));
                if (VeSemTryWait(&e->sem) == 0) {
                    r = 1;
                    break;
                }
                // The time is checked after the semaphore, so a post from the last drain still
                // counts. It also ends the loop when dmaTries is 0.
                if (PlatNowNs() > end) break;
            }
        }
    }
    return r;
}

// ---- Module forms of the board operations ---------------------------------------------------
static bool HasBoard(velumericModule* m) { return m && m->board && m->board->data && m->data; }

// These forms take port and board from the handle. HasBoard checks all the pointers used, so a
// handle that was never attached gives -1.
int velumeric_enableRecvIrq(velumericModule* m, int on) {
    return HasBoard(m) ? velumeric_bdEnableRecvIrq(m->board, m->data->port, on) : -1;
}
int velumeric_enableHPRecvIrq(velumericModule* m, int on) {
    return HasBoard(m) ? velumeric_bdEnableHPRecvIrq(m->board, m->data->port, on) : -1;
}
int velumeric_enableTimeBaseIrq(velumericModule* m, int on) {
    return HasBoard(m) ? velumeric_bdEnableTimeBaseIrq(m->board, on) : -1;
}
int velumeric_resetFifos(velumericModule* m) {
    if (HasBoard(m)) velumeric_resetBoard(m->board, m->data->port);
    return 1;
}
int velumeric_updateModeStruct(velumericModule* m) {
    if (!m || !m->board || !m->board->mode) return -1;
    // The environment is read into a new structure whose contents are copied over the old one. The
    // address of the mode stays the same, so pointers to it remain valid, and settings changed in
    // the meantime are lost.
    bdMode* fresh = velumeric_getenvModeStruct();
    if (!fresh) return -1;
    *m->board->mode = *fresh;
    free(fresh);
    return 1;
}
int velumeric_flagQZRMode(velumericModule* m, int on) { return m ? velumeric_bdflagQZRMode(m->board, on) : -1; }
int velumeric_dmaInit(velumericModule* m, int words, uint8_t** ring, VeNtoMedia** media) {
    return HasBoard(m) ? velumeric_bdDmaInit(m->board, m->data->port, words, ring, media) : -1;
}
int velumeric_checkDmaSupport(velumericModule* m) { return m ? velumeric_bdCheckDmaSupport(m->board) : -1; }

// Reports how far the ring has been read, as a byte offset from the start of the buffer, next to
// the position register of the hardware. It is available only for port 0 with DMA running. The
// result is the hardware position itself, with -1 for failure.
int velumeric_getDmaPos(velumericModule* m, uint32_t* readPos, uint32_t* dmaPos) {
    if (!HasBoard(m) || m->data->port != 0) return -1;
    bdPort& p = m->board->data->port[0];
    if (!p.dmaActive || !p.dmaBuffer) return -1;
    uint32_t pos = VelumericRead(m->board->data, p.dmaPosReg);
    if (readPos) *readPos = uint32_t(p.dmaReadPos - static_cast<uint8_t*>(p.dmaBuffer->vaddr));
    if (dmaPos) *dmaPos = pos;
    return int(pos);
}

// ---- Text messages of a module --------------------------------------------------------------
#undef TAG_FILE
#define TAG_FILE "velumeric_msglib"

// Splits the text at spaces and tabs and converts each piece into one word. words must have room
// for byteLimit / 4 entries: 1016 bytes allow 254. Further pieces are dropped with a warning, and
// the result is the number of words stored.
int velumeric_prepareData(const char* text, uint32_t* words, int byteLimit) {
    if (!text || !words) return 0;
    const int limit = byteLimit > 0 ? byteLimit / 4 : 0;
    int n = 0;
    const char* s = text;
    for (;;) {
        while (*s == ' ' || *s == '\t') s++;
        if (!*s) break;
        if (n >= limit) {
            XELO_WARN("Maximum data length in velumeric_sendMessage is %d bytes. Remaining data will be discarded",
                      byteLimit);
            break;
        }
        char token[32];
        size_t k = 0;
        while (*s && *s != ' ' && *s != '\t') {
            // Characters beyond 31 are skipped but still consumed, so an overlong piece gives one
            // word and not two.
            if (k + 1 < sizeof token) token[k++] = *s;
            s++;
        }
        token[k] = 0;
        words[n++] = ascii_to_hexa(token);
    }
    return n;
}

int velumeric_extractData8b(char* text, const uint32_t* words, int count) {
    if (!text) return 0;
    int pos = 0;
    text[0] = 0;
    // Each word takes eight characters, padded with spaces, and all but the first have a space in
    // front: 1 and 0xabc give 17 characters. The text needs nine characters per word plus the
    // final zero.
    for (int i = 0; words && i < count; i++) pos += snprintf(text + pos, 10, i ? " %8x" : "%8x", words[i]);
    return pos;
}

// For a read that is answered more than once: the request is a single header, but the outstanding
// reads and the pending replies go up by the number of replies. Counted as one, the further
// replies would be reported as unexpected.
int velumeric_buildReadRequestMultiResp(velumericModule* m, uint32_t address, int count, int replies) {
    GlobalNbRR += replies;
    if (!m || !m->request || m->request->used + 1 > 1023) return -1;
    m->request->words[m->request->used++] = 1u << 28 | (uint32_t(count) & 0xFFu) << 20 | (address & 0x7FFFFu);
    if (m->recvRegistration) m->pendingReplies += replies;
    return 1;
}

int velumeric_sendMessage(velumericModule* m, const char* text) {
    if (!m || !m->board || !m->data || !text) return -1;
    uint32_t words[4088 / 4];
    int n = velumeric_prepareData(text, words, velumeric_getMaxMessageLen(m));
    if (m->board->mode->doTrace)
        for (int i = 0; i < n; i++) XELO_INFO(4, "data[%d] = 0x%08x", i, words[i]);
    return velumeric_send(m, words, n);
}

// The module's next reply within 2 ms: its words (trailing word included) in
// buffer, their number, or -1.
static int PollReply(velumericModule* m, uint32_t* buffer) {
    int n = 0, status = -1;
    velumeric_timeRecvPolling(m, 2, buffer, &n, &status);
    return status == 1 ? n : -1;
}

// Receives a packet and prints its words. A packet with nothing but the trailing word counts as no
// message. What does not fit VELUMERIC_TEXT_WORDS is dropped, so text needs nine characters for
// each of those words and one more. Without hardware the text is "12efcdab".
int velumeric_recvMessage(velumericModule* m, char* text, int* length) {
    if (!m || !m->board || !m->data || !text) return -1;
    static uint32_t buf[VELUMERIC_RECV_BUFFER_WORDS];
    static const uint32_t fixed[2] = {0x12EFCDABu, 0x5634u};
    const uint32_t* data = buf;
    int n;
    if (m->board->mode->noHardware) {
        data = fixed;
        n = 2;
    } else {
        n = PollReply(m, buf);
    }
    if (n <= 1) return -1;
    int words = n - 1;
    if (words > 4088 / 4) {
        XELO_WARN("Maximum data length in velumeric_recvMessage is 128 bytes. Remaining data will be discarded");
        words = 4088 / 4;
    }
    if (words > VELUMERIC_TEXT_WORDS) {
        XELO_INFO(3, "Data string would be longer than 256 characters. Remaining data will be discarded");
        words = VELUMERIC_TEXT_WORDS;
    }
    int len = velumeric_extractData8b(text, data, words);
    if (length) *length = len;
    return 1;
}

// The text echo in words: success means that the reply, as printed, is the beginning of the text
// sent. The printed form has eight characters per word, padded with spaces, so the text matches
// only if its words are written in lower case with eight digits and no leading zero.
int velumeric_compMessage(velumericModule* m, const char* text, int verbose) {
    if (!text) return -1;
    char reply[VELUMERIC_TEXT_WORDS * 9 + 4];
    int len = 0;
    int sent = velumeric_sendMessage(m, text);
    XELO_INFO(3, "send Done");
    int got = sent == 1 ? velumeric_recvMessage(m, reply, &len) : -1;
    XELO_INFO(3, "recv Done");
    if (got == 1 && strlen(text) >= size_t(len) && strncmp(reply, text, size_t(len)) == 0) return 1;
    if (verbose) {
        XELO_INFO(4, "Error at %s", TimeOfDay());
        XELO_INFO(4, "S: %s", text);
        if (got == 1)
            XELO_INFO(4, "R: %s\n", reply);
        else
            XELO_INFO(4, "R: No Data\n");
    }
    return -1;
}

// Sends one write subpacket directly, past the request buffer and without counting a reply;
// velumeric_writeResponseChar polls for the answer. The data goes behind words[0], which is kept
// free for the header. Two words for address 0x40 give the header 0x20200040. More data than one
// subpacket holds is refused and not split.
int velumeric_writeRequestChar(velumericModule* m, const char* address, const char* data) {
    if (!m || !m->data || !address || !data) return -1;
    uint32_t words[1 + 4088 / 4];
    int n = velumeric_prepareData(data, words + 1, velumeric_getMaxMessageLen(m));
    if (n > VELUMERIC_SUBPACKET_WORDS) {
        XELO_ERR("Subpacket size (%d) exceeds limit (%d)", n, VELUMERIC_SUBPACKET_WORDS);
        return -1;
    }
    words[0] = 2u << 28 | uint32_t(n) << 20 | (ascii_to_hexa(address) & 0x7FFFFu);
    return velumeric_send(m, words, n + 1);
}

int velumeric_readRequestChar(velumericModule* m, const char* address, int count) {
    if (!m || !m->data || !address || count < 0 || count > VELUMERIC_SUBPACKET_WORDS) return -1;
    uint32_t word = 1u << 28 | uint32_t(count) << 20 | (ascii_to_hexa(address) & 0x7FFFFu);
    return velumeric_send(m, &word, 1);
}

// Polls for the answer to velumeric_readRequestChar. The packet must begin with a code 3 subpacket
// for the same address, of which only the low 19 bits are compared; anything else gives -1, and
// the packet has been taken from the port by then. Only this first subpacket is printed.
int velumeric_readResponseChar(velumericModule* m, const char* address, char* text, int* length) {
    if (!m || !m->board || !m->data || !address || !text || m->board->mode->noHardware) return -1;
    static uint32_t buf[VELUMERIC_RECV_BUFFER_WORDS];
    int n = PollReply(m, buf);
    if (n < 1) return -1;
    uint32_t h = buf[0];
    if ((h >> 28) != 3u || (h & 0x7FFFFu) != (ascii_to_hexa(address) & 0x7FFFFu)) return -1;
    int size = int((h >> 20) & 0xFFu);
    if (size > n - 1) size = n - 1;  // no further than the message goes
    int pos = 0;
    text[0] = 0;
    for (int i = 0; i < size; i++) pos += snprintf(text + pos, 10, i ? " %2x" : "%2x", buf[1 + i]);
    if (length) *length = pos;
    return 1;
}

// The answer to a write is a bare header with code 4, size 0 and the address written, such as
// 0x40000040, followed by the trailing word. That is why fewer than two words cannot be an
// acknowledgement.
int velumeric_writeResponseChar(velumericModule* m, const char* address) {
    if (!m || !m->board || !m->data || !address || m->board->mode->noHardware) return -1;
    static uint32_t buf[VELUMERIC_RECV_BUFFER_WORDS];
    int n = PollReply(m, buf);
    if (n <= 1) return -1;
    uint32_t h = buf[0];
    bool ack = (h >> 28) == 4u && ((h >> 20) & 0xFFu) == 0 && (h & 0x7FFFFu) == (ascii_to_hexa(address) & 0x7FFFFu);
    return ack ? 1 : -1;
}

int velumeric_sendMessageByte(velumericModule* m, const char* text) {
    if (!m || !m->data) return -1;
    return velumeric_bdSendMessageByte(m->board, m->data->port, m->data->nodeId, text, m->data->descriptor);
}

int velumeric_recvMessageByte(velumericModule* m, char* text, int* length) {
    if (!m || !m->data) return -1;
    return velumeric_bdRecvMessageByte(m->board, m->data->port, text, length);
}

// Greets a far end on each port without I/O modules, by a packet with descriptor 7 to node 0, and
// waits for the same from the other side. Ports with entries in their identification list are left
// alone. The result is 1 whether or not somebody answered; only the log tells the difference.
int velumeric_initCommunication(bdStruct* b) {
    if (!b || !b->data) return 1;
    bdData* d = b->data;
    bool waiting[VELUMERIC_MAX_PORTS] = {};
    for (uint32_t p = 0; p < d->numPorts && p < VELUMERIC_MAX_PORTS; p++) {
        if (!d->bimList[p] || d->bimList[p]->count == 0) {
            velumeric_bdSend(b, int(p), 0, nullptr, 0, 7);
            waiting[p] = true;
        } else {
            XELO_INFO(4, "Port %d  is used for I/Os", int(p));
        }
    }
    for (uint32_t p = 0; p < d->numPorts && p < VELUMERIC_MAX_PORTS; p++) {
        if (!waiting[p]) continue;
        VelumericRead(d, d->port[p].statusReg);
        if (VelumericRead(d, d->port[p].statusReg2) & 8u) {
            XELO_INFO(4, "Communication is down on port %d", int(p));
            waiting[p] = false;
        }
    }
    static uint32_t buf[VELUMERIC_RECV_BUFFER_WORDS];
    // Each round polls the waiting ports for 2 ms each, so a single silent port costs about 200 ms
    // and several silent ones correspondingly more.
    for (int round = 0; round < 100; round++) {
        for (uint32_t p = 0; p < d->numPorts && p < VELUMERIC_MAX_PORTS; p++) {
            if (!waiting[p]) continue;
            // Tracing is switched off around the poll, as up to a hundred empty polls per port
            // would fill the log, and the former value is put back at once.
            uint32_t trace = b->mode->doTrace;
            b->mode->doTrace = 0;
            int status = -1;
            velumeric_bdTimeRecvPolling(b, int(p), 2, buf, &status);
            b->mode->doTrace = trace;
            if (status == 1 && ((buf[1] >> 12) & 0x3Fu) == 7u) {
                XELO_INFO(4, "Request received");
                // The greeting is answered with another one, so a far end that began listening
                // only after the first packet still receives one. Then the port is done.
                velumeric_bdSend(b, int(p), 0, nullptr, 0, 7);
                waiting[p] = false;
            }
        }
    }
    return 1;
}

// Unlike velumeric_getDmaPos, the position comes back through value and the result is only 1 or
// -1, so a large position cannot be mistaken for an error.
int velumeric_gethwDmaPos(velumericModule* m, uint32_t* value) {
    if (!HasBoard(m) || m->data->port != 0 || !m->board->data->port[0].dmaActive) return -1;
    uint32_t pos = VelumericRead(m->board->data, m->board->data->port[0].dmaPosReg);
    if (value) *value = pos;
    return 1;
}
// Status and post count are read atomically because the interrupt side changes them while other
// threads ask. 0 also stands for a missing board.
uint32_t velumeric_getIRQStatusForBoard(bdStruct* b) {
    return b && b->data ? std::atomic_ref<uint32_t>(b->data->irqArea.lastStatus).load() : 0;
}
uint32_t velumeric_getIRQPostMediaCntForBoard(bdStruct* b) {
    return b && b->data ? std::atomic_ref<uint32_t>(b->data->irqArea.postCount).load() : 0;
}
// Another name for the switch of velumeric_flagQZRMode; there is no separate state for it.
int velumeric_flagIRQMode(velumericModule* m, int on) { return velumeric_flagQZRMode(m, on); }
// These last functions keep no state and do nothing, so calling them has no effect; the one with a
// result returns 0.
void velumeric_flipDebugBitForBoard(void) {}
void velumeric_unflipDebugBitForBoard(void) {}
void ClearShareMemoryForBoard(void) {}
int CreateShareMemoryForBoard(void) { return 0; }
