// The board system layer's registry for I/O blocks: module descriptors and
// their accessors, functionality descriptors attached to found modules, and
// the process's one board synchronisation feature (reservation, the
// semaphore that the receive path posts and the pulse event of the watchdog).
// Hazards: nothing here is locked (start-up runs in one thread); the waits
// for the synchronisation are bounded, so a silent module cannot hold a step.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "XeloPrint.h"
#include "XeloSemaphores.h"
#include "velumeric.h"
#include "velumeric_internal.h"

#define TAG_FILE "vesystemlib"

// -1 means the environment has not been read yet. vesystem_checkSyncEnv replaces it on its first
// call, and vesystem_len_step is set together with vesystem_single_step.
int32_t vesystem_single_step = -1, vesystem_len_step = -1, vesystem_tqw_sync = -1;

namespace {
constexpr uint32_t kSyncMediaWaitMs = 3000;  // the watchdog posts a silent synchronisation within 3 s

// The head node l carries no payload, so the walk starts at its successor and ends on returning to
// the head or at a null link. A null list visits nothing. The callback cannot stop the walk and
// must not free the node it is visiting, because e->next is read afterwards.
template <typename F>
void ForEach(VeListNode* l, F f) {
    for (VeListNode* e = l ? l->next : nullptr; e && e != l; e = e->next) f(e->data);
}

velumericModule* FindModule(VeListNode* l, const char* name) {
    velumericModule* found = nullptr;
    ForEach(l, [&](void* p) {
        velumericModule* m = static_cast<velumericModule*>(p);
        // The test on found keeps the first match, since ForEach runs on to the end of the list.
        // Modules without a descriptor are skipped.
        if (!found && m->data && strncmp(m->data->name, name, sizeof m->data->name) == 0) found = m;
    });
    return found;
}

// Shared base of the descriptor creators. The zeroed allocation means that a field a creator does
// not set reads as 0 or null, and that a name cut to fit its array is still terminated. Returns
// null when memory runs out.
moduleData* Desc(const char* name, int search, int product, vesystemAttachCB cb, void* userData) {
    moduleData* d = static_cast<moduleData*>(calloc(1, sizeof(moduleData)));
    if (!d) return nullptr;
    if (name) strncpy(d->name, name, sizeof d->name - 1);
    d->boardType = VELUMERIC_BOARD_TYPE;
    d->searchType = search;
    d->productMajor = product;
    // Stored untyped; vesystem_attachToModule casts it back to vesystemAttachCB before calling it.
    d->attachCallback = reinterpret_cast<void*>(cb);
    d->userData = userData;
    return d;
}

// Gate for both wait functions. The flag comes from vesystem_getSyncStatus, not from
// vesystem_reserveSync, so a module must have had 1 from the former before it can wait.
bool HoldsSync(velumericModule* m) {
    if (!m || !m->holdsSync) {
        XELO_INFO(4, "vesystem_waitForSync: sync feature not reserved by this module");
        return false;
    }
    return m->board != nullptr;
}
}  // namespace

// ---- Boards ----------------------------------------------------------------------------
FcnPtrs* vesystem_getFcnPtrs(velumericModule* m) { return m && m->board ? &m->board->fcnPtrs : nullptr; }

uint64_t vesystem_getRemoteId(int type, int flag) {
    if (flag) XELO_INFO(4, "Unsupported board type (%d)", type);
    return 0;
}

int vesystem_BIMSonly(uint16_t device, uint8_t index, int ports) {
    // Only -1 is accepted as the port count; any other number, even 1, is refused.
    if (ports != -1) {
        XELO_INFO(4, "vesystem_BIMSonly is not implemented for multi-port boards yet");
        return -1;
    }
    return velumeric_BIMSonly(device, index, 0);
}

int vesystem_checkHardware(velumericModule* m) {
    if (!m || !m->board || !m->data) return -1;
    if (m->board->boardType != VELUMERIC_BOARD_TYPE) {
        XELO_ERR("vesystem_checkHardware not implemented for board type %d", m->board->boardType);
        return -1;
    }
    // Any result other than 1 is folded into -1, so callers have just two outcomes to test.
    return velumeric_checkHardware(&vesystemEnum, m->board, m->data->port) == 1 ? 1 : -1;
}

// ---- Module descriptors ------------------------------------------------------------------
moduleData* vesystem_createPindleLumericCtrlDesc(int id, int portType, int product, int boardIndex, int port, int node,
                                                 void* userData) {
    char name[32];
    // The id in decimal becomes the module's name: id 42 gives "42", and a functionality attaches
    // to this module by using "42" as its ctrlName.
    snprintf(name, sizeof name, "%d", id);
    moduleData* d = Desc(name, VESYSTEM_SEARCH_PORT, product, nullptr, userData);
    if (!d) return nullptr;
    d->id = id;
    d->portType = portType;
    d->boardIndex = boardIndex;
    d->port = port;
    d->nodeId = node;
    return d;
}

// No callback is set here, so vesystem_attachToModule returns null for a functionality bound to
// such a module.
moduleData* vesystem_createLumericCtrlDesc(const char* name, int product, int boardIndex, int port, void* userData) {
    moduleData* d = Desc(name, VESYSTEM_SEARCH_PORT, product, nullptr, userData);
    if (!d) return nullptr;
    d->boardIndex = boardIndex;
    d->port = port;
    return d;
}

moduleData* vesystem_createNLumericCtrlDesc(const char* name, const char* blockName, int boardIndex, int port, int node,
                                            int product, vesystemAttachCB cb, void* userData) {
    // 0 is also what nodeId holds in a descriptor created without a node, so it cannot serve as a
    // real one. The test comes before the allocation, leaving nothing to release.
    if (node == 0) {
        XELO_INFO(4, "Node ID must be different from 0");
        return nullptr;
    }
    moduleData* d = Desc(name, VESYSTEM_SEARCH_PORT, product, cb, userData);
    if (!d) return nullptr;
    // Only the pointer is kept, so the caller's string must live as long as the descriptor.
    d->blockName = blockName;
    d->boardIndex = boardIndex;
    d->port = port;
    d->nodeId = node;
    return d;
}

moduleData* vesystem_createTQWLumericCtrlDesc(const char* name, const char* blockName, int chassis, int slot,
                                              int product, vesystemAttachCB cb, void* userData) {
    // Only the chassis is checked; slot 0 is accepted.
    if (chassis == 0) {
        XELO_INFO(4, "Chassis ID must be different from 0");
        return nullptr;
    }
    moduleData* d = Desc(name, VESYSTEM_SEARCH_CHASSIS_SLOT, product, cb, userData);
    if (!d) return nullptr;
    d->blockName = blockName;
    d->chassis = chassis;
    d->slot = slot;
    return d;
}

moduleData* vesystem_createTQWpLumericCtrlDesc(const char* name, const char* blockName, int product,
                                               vesystemAttachCB cb, void* userData) {
    // The product number is the only search key stored here, so it may not be left at 0.
    if (product == 0) {
        XELO_INFO(4, "Product ID must be different from 0");
        return nullptr;
    }
    moduleData* d = Desc(name, VESYSTEM_SEARCH_PRODUCT, product, cb, userData);
    if (d) d->blockName = blockName;
    return d;
}

moduleData* vesystem_createIoCtrlDesc(const char* name, int boardIndex, vesystemAttachCB cb, void* userData) {
    // vesystem_attachToFcts looks for this search type to decide which modules need a board with
    // the synchronisation reserved.
    moduleData* d = Desc(name, VESYSTEM_SEARCH_IO_BANK, 0, cb, userData);
    if (d) d->boardIndex = boardIndex;
    return d;
}

int vesystem_attachToBdStruct(velumericModule* m, bdStruct* board) {
    if (m) m->board = board;
    return 1;
}

int vesystem_setHalvoDescriptor(velumericModule* m) {
    if (!m || !m->data || m->data->boardType != VELUMERIC_BOARD_TYPE) return -1;
    m->data->descriptor = velumeric_getHalvoDescriptor();
    return 1;
}

int vesystem_unRegisterCtrl(velumericModule* m) {
    if (!m) return -1;
    // The module leaves its list before the close function runs, and the cleared element keeps a
    // second call from removing it twice. -1 from the missing-function test below therefore still
    // means that the module has been unlinked.
    if (m->element) VeListRemove(m->element);
    m->element = nullptr;
    FcnPtrs* f = vesystem_getFcnPtrs(m);
    if (!f || !f->slot[VELUMERIC_FCN_CLOSE_MODULE]) return -1;
    return reinterpret_cast<int (*)(velumericModule*)>(f->slot[VELUMERIC_FCN_CLOSE_MODULE])(m);
}

int vesystem_checkLinkStatus(velumericModule* m) {
    if (!m) return -1;
    return m->request ? 1 : 0;
}

// ---- Accessors ---------------------------------------------------------------------------
const char* vesystem_getCtrlName(velumericModule* m) { return m && m->data ? m->data->name : nullptr; }
// Without a descriptor the product, chassis and slot getters return 0, while the node, minor and
// release getters return -1. For a slot, 0 can also be a genuine value.
int vesystem_getProductId(velumericModule* m) { return m && m->data ? m->data->productMajor : 0; }
int vesystem_getChassisId(velumericModule* m) { return m && m->data ? m->data->chassis : 0; }
int vesystem_getSlotId(velumericModule* m) { return m && m->data ? m->data->slot : 0; }
int vesystem_getNodeId(velumericModule* m) { return m && m->data ? m->data->nodeId : -1; }
int vesystem_getMinorId(velumericModule* m) { return m && m->data ? m->data->productMinor : -1; }
int vesystem_getDeviceRelease(velumericModule* m) { return m && m->data ? m->data->deviceRelease : -1; }

int vesystem_resetError(velumericModule* m) {
    if (!m) return -1;
    m->timeouts = 0;
    return 1;
}

int vesystem_checkError(velumericModule* m) {
    if (!m) return -1;
    const velumericRecvEntry* e = static_cast<const velumericRecvEntry*>(m->recvRegistration);
    // A nonzero CRC count replaces the timeouts instead of adding to them: timeouts 2 and crcCount
    // 5 return 5. vesystem_resetError clears only the timeouts.
    if (e && e->crcCount != 0) m->timeouts = e->crcCount;
    return m->timeouts;
}

int vesystem_getSyncErrorStatus(velumericModule* m) { return m && m->board ? m->board->syncStatus : -1; }

// ---- Functionalities ---------------------------------------------------------------------
fctData* vesystem_createFctData(int type, const uint32_t* numbers, int count, const char* ctrlName,
                                const char* blockName) {
    fctData* f = static_cast<fctData*>(calloc(1, sizeof(fctData)));
    if (!f) return nullptr;
    if (ctrlName) strncpy(f->ctrlName, ctrlName, sizeof f->ctrlName - 1);
    f->type = type;
    // The number array is borrowed and must outlive the functionality, whereas ctrlName and
    // blockName are copied.
    f->numbers = numbers;
    // A null array or a negative count becomes 0, so the clash loops in vesystem_registerFct never
    // touch the pointer.
    f->count = numbers && count > 0 ? count : 0;
    f->blockName = blockName ? strdup(blockName) : nullptr;
    return f;
}

velumericFct* vesystem_createFctHandle(fctData* data) {
    velumericFct* h = static_cast<velumericFct*>(calloc(1, sizeof(velumericFct)));
    if (h) h->data = data;
    return h;
}

// Refuses a functionality that shares its type, its ctrlName and at least one number with a
// registered one. On failure it returns null with -11 in code, and data stays with the caller.
// Null data is turned away here, which lets the list walks read each handle's data unchecked.
velumericFct* vesystem_registerFct(fctData* data, int* code) {
    if (!vesystemEnum.functionalities) vesystemEnum.functionalities = VeCreateList();
    if (!data || !vesystemEnum.functionalities) {
        if (code) *code = -11;
        return nullptr;
    }
    bool clash = false;
    ForEach(vesystemEnum.functionalities, [&](void* p) {
        const fctData* r = static_cast<velumericFct*>(p)->data;
        if (clash || r->type != data->type || strncmp(r->ctrlName, data->ctrlName, sizeof r->ctrlName) != 0) return;
        // Compares every pair until the first hit: registered {1, 2} against new {2, 3} clashes at
        // i = 1, j = 0. An empty number set on either side never clashes.
        for (int i = 0; i < r->count && !clash; i++)
            for (int j = 0; j < data->count && !clash; j++)
                if (r->numbers[i] == data->numbers[j]) {
                    XELO_INFO(3, "nums = %d (%d), uiFctNums = %d (%d)", int(r->numbers[i]), i, int(data->numbers[j]), j);
                    XELO_INFO(3, "ctrl: %s (%s)", data->ctrlName, r->ctrlName);
                    XELO_INFO(3, "type: %d (%d)", data->type, r->type);
                    clash = true;
                }
    });
    velumericFct* h = clash ? nullptr : vesystem_createFctHandle(data);
    if (h) h->element = VeListInsert(vesystemEnum.functionalities, h);
    // A handle that could not be linked would be unreachable from the registry, so it is dropped
    // and reported as a failure.
    if (h && !h->element) {
        free(h);
        h = nullptr;
    }
    if (code) *code = h ? 1 : -11;
    return h;
}

int vesystem_attachFctsToModules(void) {
    VeListNode* fl = vesystemEnum.functionalities;
    if (!fl || fl->count == 0) {
        XELO_WARN("Cannot attach functionality blocks to module blocks. No functionality blocks are currently registered");
        // Having nothing to attach counts as success, but fctsAttached stays 0, so a later call
        // looks again.
        return 1;
    }
    VeListNode* found = vesystemEnum.foundModules;
    if (!found || found->count == 0) {
        XELO_ERR("Cannot attach functionality blocks to module blocks. No module blocks are currently registered");
        return -1;
    }
    int result = 1;
    ForEach(fl, [&](void* p) {
        velumericFct* f = static_cast<velumericFct*>(p);
        // Once a reservation has failed, the remaining functionalities are passed over, as ForEach
        // cannot be left early.
        if (result != 1) return;
        velumericModule* m = FindModule(found, f->data->ctrlName);
        if (!m) {
            // Status 2 means that the module is known but was not found, 1 that its name is in
            // neither list; 0 marks a bound functionality.
            f->status = FindModule(vesystemEnum.notFoundModules, f->data->ctrlName) ? 2 : 1;
            return;
        }
        if (f->data->type != VESYSTEM_FCT_SYNC_UNIT) {
            f->module = m;
            f->status = 0;
            return;
        }
        if (m->holdsSync) return;
        f->module = m;
        f->status = 0;
        // Succeeds as well when the same board already has the reservation, so only a second board
        // or a failed set-up ends the pass.
        if (vesystem_reserveSync(m) != 1) {
            XELO_ERR("Synchro already attributed to another board");
            result = -1;
        }
    });
    if (result != 1) return result;
    // From here on vesystem_attachToModule and vesystem_attachToFcts skip this pass. A
    // functionality registered later is bound only by calling this function again.
    vesystemEnum.fctsAttached = 1;
    return 1;
}

void* vesystem_attachToModule(velumericFct* f) {
    // The first caller triggers the attach pass, so start-up code need not run it separately, but
    // modules and functionalities must be registered by then.
    if (!vesystemEnum.fctsAttached && vesystem_attachFctsToModules() == -1) return nullptr;
    if (!f || !f->module || !f->module->data) return nullptr;
    moduleData* md = f->module->data;
    if (!md->attachCallback) return nullptr;
    void* r = reinterpret_cast<vesystemAttachCB>(md->attachCallback)(f->data->type, f->data->numbers, f->data->count,
                                                                     md->userData);
    // A null result leaves the attachResult of an earlier call in place.
    if (r) f->attachResult = r;
    return r;
}

int vesystem_attachToFcts(velumericModule* m) {
    if (!vesystemEnum.fctsAttached && vesystem_attachFctsToModules() == -1) return -1;
    // Only an IO bank module must have a board with the synchronisation reserved; other modules,
    // and a null one, pass.
    if (!m || !m->data || m->data->searchType != VESYSTEM_SEARCH_IO_BANK || (m->board && m->board->syncFlag)) return 1;
    XELO_ERR("No SynchronizationUnit functionality was registered to IO bank controller");
    XELO_INFO(3, "[Block: %s]", m->data->blockName ? m->data->blockName : "");
    return -1;
}

// ---- The synchronisation feature ---------------------------------------------------------
int vesystem_reserveSync(velumericModule* m) {
    if (!m || !m->board) return -1;
    bdStruct* b = m->board;
    // A repeated call for the same board must not reach the initialisation below, which would
    // reset a semaphore already in use.
    if (b->syncFlag) return 1;
    for (int i = 0; vesystemEnum.boards && i < VELUMERIC_MAX_BOARDS; i++)
        if (vesystemEnum.boards[i].syncFlag) {
            XELO_ERR("Synchronization feature is already affected to another board");
            return -1;
        }
    VeSemInit(&b->syncSem, 1, 0);
    if (!b->syncMedia) b->syncMedia = static_cast<VeNtoMedia*>(calloc(1, sizeof(VeNtoMedia)));
    if (!b->syncMedia || ve_nto_media_init_not_int_only(b->syncMedia, 63) != 0) {
        // Clearing the pointer lets a later attempt allocate afresh. Since syncFlag is set only
        // after this point, a failed attempt leaves the board unreserved.
        free(b->syncMedia);
        b->syncMedia = nullptr;
        XELO_INFO(4, "Could not initialize sync Media");
        return -1;
    }
    b->syncFlag = 1;
    b->syncStatus = 1;
    // -1 means that the synchronising node is not known yet; vesystem_getSyncStatus fills it in.
    b->syncNode = -1;
    return 1;
}

int vesystem_getSyncStatus(velumericModule* m) {
    if (!m || !m->board || !m->board->data || !m->data) return -1;
    bdStruct* b = m->board;
    // Cleared before the lookup, so a failure further down also stops this module from waiting.
    m->holdsSync = 0;
    // The node is looked up once per board and then kept, so later calls only compare node
    // numbers.
    if (b->syncNode == -1) {
        int port = m->data->port;
        VeListNode* l = port >= 0 && port < VELUMERIC_MAX_PORTS ? b->data->bimList[port] : nullptr;
        if (!l) {
            XELO_INFO(4, "Cannot get sync status of module - no modules were found for this board");
            return -1;
        }
        // no entry claimed yet: nothing is recorded and the next call looks again
        ForEach(l, [&](void* p) {
            const BimInfo* bi = static_cast<const BimInfo*>(p);
            // Each claimed entry overwrites the one before, so the last wins: with nodes 3 and 7
            // claimed, syncNode becomes 7, and the module with node 7 gets 1 while the one with
            // node 3 gets 0.
            if (bi->taken) b->syncNode = bi->nodeId;
        });
        if (b->syncNode != -1) XELO_INFO(3, "Node %d is the last node active", b->syncNode);
    }
    if (b->syncNode != -1 && b->syncNode == m->data->nodeId) m->holdsSync = 1;
    return m->holdsSync;
}

int vesystem_waitForSync(velumericModule* m, int ms) {
    if (!HoldsSync(m)) return -1;
    bdStruct* b = m->board;
    // A synchronisation that has already been posted is taken at once, without a receive or a
    // wait.
    bool taken = VeSemTryWait(&b->syncSem) == 0;
    if (!taken && velumeric_bdCheckDmaSupport(b) == 1) {
        // On a DMA board the receive is driven from here: at most two rounds, each followed by a
        // look at the semaphore, as the received data may have posted it.
        for (int i = 0; i < 2 && !taken; i++) {
            velumeric_dmaRecv(m, 1000);
            taken = VeSemTryWait(&b->syncSem) == 0;
        }
    }
    // ms limits only this last wait; the DMA rounds above come on top of it.
    if (!taken) taken = XeloWait(&b->syncSem, ms) == 0;
    if (taken) return 1;
    XELO_INFO(4, "Sync Sem NOT received");
    return -1;
}

int vesystem_postSyncSem(velumericModule* m) {
    // The semaphore is initialised by vesystem_reserveSync, so an unreserved board must not be
    // posted to.
    if (!m || !m->board || !m->board->syncFlag) return -1;
    VeSemPost(&m->board->syncSem);
    m->board->statusReplyPending = 0;
    return 1;
}

int vesystem_waitForSyncMedia(velumericModule* m) {
    if (!HoldsSync(m)) return -1;
    bdStruct* b = m->board;
    FcnPtrs* f = vesystem_getFcnPtrs(m);
    // A receive function supplied by the board takes the place of the generic wait, and any result
    // but 1 is an error.
    if (f && f->slot[VELUMERIC_FCN_RECV_SYNC_MEDIA]) {
        if (reinterpret_cast<int (*)(velumericModule*)>(f->slot[VELUMERIC_FCN_RECV_SYNC_MEDIA])(m) == 1) return 1;
        XELO_INFO(3, "vesystem_waitForSync: recvsyncMedia returns on error");
        return -1;
    }
    if (!b->syncMedia) return -1;
    // A pulse that is already there before the wait begins is reported as -1; only one that
    // arrives during the wait below gives 1.
    if (VeMsgCheckMedia(b->syncMedia, 0) == 0) {
        XELO_INFO(4, "syncMedia already there");
        return -1;
    }
    return VeMsgCheckMedia(b->syncMedia, kSyncMediaWaitMs) == 0 ? 1 : -1;
}

int vesystem_postSyncMedia(velumericModule* m) {
    if (!m || !m->board || !m->data) return -1;
    bdStruct* b = m->board;
    // Reset ahead of the node test, so a call from a module that is not the synchronising one also
    // restarts the silence count, though it sends no pulse.
    b->silentTicks = 0;
    if (b->syncNode != m->data->nodeId || !b->syncMedia) return -1;
    ve_nto_send_media(*b->syncMedia, 255);
    b->statusReplyPending = 0;
    return 1;
}

void vesystem_checkSyncEnv(void) {
    if (vesystem_single_step == -1) {
        const char* s = getenv("VELUMERIC_SINGLE_STEP");
        vesystem_single_step = s ? 1 : 0;
        // Base 0 accepts prefixes: "16" and "0x10" both give 16, and "010" gives 8. Text without a
        // number gives length 0, with single step still on.
        vesystem_len_step = s ? int32_t(strtol(s, nullptr, 0)) : 0;
        XELO_INFO(3, "vesystem_single_step = %d, len = %d", vesystem_single_step, vesystem_len_step);
    }
    if (vesystem_tqw_sync == -1) {
        const char* s = getenv("TQW_SYNCHRONIZED");
        // Unset and "AUTO" both switch the synchronisation on. The comparison is case-sensitive,
        // so "off" lands in the unknown branch, which logs it and ends at 0, just like "OFF".
        if (!s || strcmp(s, "AUTO") == 0) {
            vesystem_tqw_sync = 1;
        } else if (strcmp(s, "OFF") == 0) {
            vesystem_tqw_sync = 0;
        } else {
            XELO_INFO(4, "Unknown value %s for TQW_SYNCHRONIZED. Will be ignored", s);
            vesystem_tqw_sync = 0;
        }
        XELO_INFO(3, "vesystem_tqw_sync = %d", vesystem_tqw_sync);
    }
}
