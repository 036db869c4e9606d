// The shared state "keel": request slots, the WAL heartbeat buffer, the node
// view, start-up flags, the node-error record, the configuration area and the
// transport status.  Structures with a sequence counter have one writer (the
// keel worker, or the start-up process for the heartbeat buffer) that makes
// the counter odd inside a critical section while it changes them; readers
// copy and retry while the counter was odd or moved.
//
// This folder holds what every other folder of keel uses and that uses none of
// them but core/: the message levels (log.hpp), the keel.* settings
// (settings), this shared state with its sequence-counter snapshots, the
// request slots through which SQL backends reach the worker (requests), the
// WAL heartbeat buffer the start-up process fills (wal_heartbeat) and the
// phase timing of the worker loop (measure).
#pragma once

#include "host/pg.hpp"

#include <cstring>

#include "core/request_slot.hpp"
#include "core/node_error.hpp"

CRV_PG_BEGIN
#include "port/atomics.h"
#include "storage/latch.h"
#include "storage/lwlock.h"
CRV_PG_END

namespace keel {

inline constexpr int kKeelMaxNodes = 31;         // node view, status and config area
inline constexpr int kKeelHbBufferSize = 1024;   // WAL heartbeat copy
inline constexpr int kKeelTextSize = 2048;       // each managed text of the config area
inline constexpr int kKeelHostSize = 255;        // add-node host (254 characters)
inline constexpr int kKeelStatusHostSize = 256;  // transport status host (254 kept)
inline constexpr int kKeelLockCount = 14;        // thirteen slots and the timing table
inline constexpr int kKeelMeasureEntries = 100;
inline constexpr int kKeelMeasureNameSize = 64;
inline constexpr int kKeelMeasureBands = 12;  // see core/measure_band.hpp

// Common tail of every request slot.  The slot's lock guards the ticket
// record and the slot's arguments: a caller claims a ticket and fills the
// arguments under it, then waits without the lock; the worker copies the
// arguments with the ticket under it, serves them without it, and its answer
// is stored only while that ticket is still pending; the requester's latch
// is set last.
struct KeelSlotState {
    LWLock *lock;
    KeelSlotTicket t;
};

struct KeelAddNodeSlot {
    int32 node_id;
    int32 pg_port;
    int32 keel_port;
    char host[kKeelHostSize];
    int32 mode;
    KeelSlotState s;
};

struct KeelIdSlot {  // remove node, offer leader
    int32 node_id;
    KeelSlotState s;
};

struct KeelValueSlot {  // the nine settings requests (the pooler's is 0 or 1)
    int32 arg1;
    int32 arg2;
    KeelSlotState s;
};

enum KeelValueSlotKind {
    kSlotSetNquorumAndMinnodes,
    kSlotSetNquorum,
    kSlotSetMinnodes,
    kSlotSetHbSendPeriod,
    kSlotSetHbMaxLost,
    kSlotSetLsnUnchangedTimeout,
    kSlotSetSyncStandbysMin,
    kSlotSetWendrel,
    kSlotSetSyncStandbysCount,
    kKeelValueSlotCount
};

struct KeelHbBuffer {  // written by the start-up process only
    pg_atomic_uint32 seq;
    uint64 length;
    char data[kKeelHbBufferSize];
};

struct KeelNodeViewEntry {
    int32 node_id;
    int32 leader_id;
    int32 term;
    bool online;
    int32 state;
    int64 hb_sec;
    int64 hb_nsec;
};

struct KeelNodeView {  // written by the worker only
    pg_atomic_uint32 seq;
    int32 count;
    KeelNodeViewEntry entries[kKeelMaxNodes];
};

struct KeelNodeErrorRecord {  // details written by the worker, handled flag by both sides
    pg_atomic_uint32 seq;
    pg_atomic_uint32 handled;  // 1 = nothing waits
    KsNodeError error;         // the same fields keel.state keeps
};
// The details follow the two counters without a gap, as when they were
// listed here field by field.
static_assert(offsetof(KeelNodeErrorRecord, error) == 2 * sizeof(pg_atomic_uint32));

// One entry per configured node, as keel_nc_config shows it.
struct KcNodeViewEntry {
    int32 node_id;
    int32 term;
    int32 mode;
    int32 nquorum;
    int32 minnodes;
    int32 hb_send_period;
    int32 hb_max_lost;
    int32 no_wal_on_follower;
    int32 sync_standbys_min;
    int32 wendrel_status;
    int32 sync_standbys_count;
    int32 node_priority;
    bool can_be_leader;
    bool can_vote;
    int64 reserved;
};

// Where a configured node is reached, as keel.conf lists it.
struct KcNodeAddress {
    int32 node_id;
    int32 pg_port;
    char host[kKeelHostSize];
};

struct KcSharedConfig {  // written by the worker only
    pg_atomic_uint32 seq;
    int32 count;
    KcNodeViewEntry nodes[kKeelMaxNodes];
    int32 address_count;
    KcNodeAddress addresses[kKeelMaxNodes];
    char primary_conninfo[kKeelTextSize];
    char primary_slot_name[kKeelTextSize];
    char sync_standby_names[kKeelTextSize];
    char sync_rep_config[kKeelTextSize];  // flat copy, starts with its own size
};

struct KtStatusEntry {
    int32 node_id;
    char host[kKeelStatusHostSize];
    int32 port;
    int32 state;  // connection state number, 6 = no connection
    int64 since;  // -1 none
    int32 established;
};

struct KtSharedStatus {  // written by the worker only
    pg_atomic_uint32 seq;
    int32 count;
    KtStatusEntry entries[kKeelMaxNodes];
};

struct KeelShared {
    Latch *worker_latch;  // null until the worker runs
    KeelAddNodeSlot add_node;
    KeelIdSlot remove_node;
    KeelIdSlot offer_leader;
    KeelSlotState fatal_restart;
    KeelHbBuffer hb;
    pg_atomic_uint32 hb_new;  // 1 = a heartbeat waits; taken by CAS 1 -> 0
    KeelNodeView node_view;
    KcSharedConfig config;
    KtSharedStatus kt_status;
    // Start-up flags: set with an atomic exchange, read plainly.
    pg_atomic_uint32 startup_allowed;
    pg_atomic_uint32 consistency_reached;
    pg_atomic_uint32 walreceiver_blocked;
    KeelNodeErrorRecord node_error;
    KeelValueSlot values[kKeelValueSlotCount];
    pg_atomic_uint64 checkpoint_redo_lsn;
    pg_atomic_uint32 node_state;     // 7 once the node is in NODE_ERROR
    pg_atomic_uint32 follower_read;  // 1 = reads allowed on a follower
    LWLock *timing_lock;             // guards the KeelMeasureTime table
    uint64 keel_db_oid;
    bool postgres_db_present;
    // Stand-in for the WAL-missing flag of the host's WAL receiver state: set
    // by the WAL receiver, read and cleared by the worker.
    pg_atomic_uint32 walrcv_wal_missing;
    // The leader's write fence after a stall of its worker's loop, and the
    // time (ms) of the worker's last pass: see server/write_fence.hpp.
    pg_atomic_uint32 write_fence;
    pg_atomic_uint64 worker_pass_ms;
};

extern KeelShared *keel_shared;
extern struct HTAB *keel_measure_table;

void keel_shmem_install_hooks();

// Sequence-counter writer side: odd while changing.
void keel_seq_begin(pg_atomic_uint32 *seq);
void keel_seq_end(pg_atomic_uint32 *seq);

// Copies size bytes of a structure guarded by seq into dst, retrying until the
// copy was taken while the counter stayed even and unchanged.
void keel_seq_read(const pg_atomic_uint32 *seq, void *dst, const void *src, size_t size);

// Removes the entry of node_id from a sequence-counted table (seq, count,
// entries), keeping the others in order. Only the table's writer calls it.
template <typename Table>
void keel_seq_remove_node(Table &table, int32 node_id) {
    for (int i = 0; i < table.count; i++) {
        if (table.entries[i].node_id != node_id)
            continue;
        keel_seq_begin(&table.seq);
        memmove(&table.entries[i], &table.entries[i + 1],
                sizeof table.entries[0] * static_cast<size_t>(table.count - i - 1));
        table.count--;
        keel_seq_end(&table.seq);
        return;
    }
}

// Node-view writers (worker only).
void keel_node_view_clear();
void keel_node_view_append(const KeelNodeViewEntry &entry);
void keel_node_view_update(int32 node_id, int32 leader_id, int32 term, bool online, int32 state,
                           int64 hb_sec, int64 hb_nsec);
void keel_node_view_remove(int32 node_id);

}  // namespace keel
