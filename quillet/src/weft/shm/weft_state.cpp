// Creation and look-up of the transport's shared block.
#include "host/pg.hpp"

// Reserves, fills and finds the shared block that holds the router's state and the per-process
// slots. The request step asks for the space and a lock tranche, and must run before startup
// creates the block. Each process keeps its own pointer to it, which later calls reach through
// weft_state().
CRV_PG_BEGIN
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
CRV_PG_END

#include "seams.hpp"
#include "weft/executor/executor.hpp"
#include "weft/shm/weft_state.hpp"

namespace quillet {

namespace {

constexpr const char *kTranche = "weft";
WeftState *state = nullptr;

// Run with AddinShmemInitLock held.  Returns the block; fills it only when
// this call created it.
WeftState *attach_block() {
    bool found;
    auto *block =
        static_cast<WeftState *>(ShmemInitStruct("weft_state", sizeof(WeftState), &found));
    if (found)
        return block;
    // The tranche was requested with a single lock, so its first element is the whole of it.
    block->lock = &GetNamedLWLockTranche(kTranche)->lock;
    block->next_channel_id.store(0);
    block->router_ready = 0;
    block->router_activity = RA_IDLE;
    block->known_peer_count = -1;
    for (auto &slot : block->slots) {
        slot.in_queue_handle = 0;
        slot.out_queue_handle = 0;
    }
    ereport(INFO, (errhidestmt(true), errhidecontext(true),
                   errmsg("WeftShmemStartup: MaxBackends=%d", MaxBackends)));
    return block;
}

}  // namespace

void WeftShmemRequest() {
    RequestAddinShmemSpace(add_size(sizeof(WeftState), WeftJobRolesShmemSize()));
    RequestNamedLWLockTranche(kTranche, 1);
}

// Takes no lock itself, so the caller must already hold AddinShmemInitLock.
void WeftShmemStartup() {
    state = attach_block();
    WeftJobRolesShmemInit();
}

WeftState *weft_state() {
    // A process that did not inherit the pointer looks the block up once, under the lock
    // attach_block() needs.
    if (state == nullptr) {
        LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
        state = attach_block();
        LWLockRelease(AddinShmemInitLock);
    }
    return state;
}

const char *weft_activity_text(uint32_t code) {
    // Indexed by RouterActivity, so the order must match the enum: code 1, RA_IDLE, gives "idle".
    static const char *const texts[] = {
        "init",
        "idle",
        "sending handshake message",
        "processing handshake message",
        "accepting incoming connection",
        "connecting to remote",
        "processing network message",
        "processing SIGHUP",
        "notifying backend",
        "processing io events",
        "processing weftinfo message",
        "processing generic queue message",
        "writing to backend",
        "processing FDS request",
        "terminating process",
    };
    return code < lengthof(texts) ? texts[code] : "???";
}

// fetch_add returns the old value, so the first id is 1; after 2^32 - 1 the count wraps to 0.
uint32_t weft_next_channel_id() { return weft_state()->next_channel_id.fetch_add(1) + 1; }

}  // namespace quillet
