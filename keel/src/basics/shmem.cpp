// Creation of the shared state "keel" and of the timing table, and the
// sequence-counter protocol that gives readers consistent copies.
#include "host/pg.hpp"

// Reserves and builds the memory through which the backends, the start-up process and the keel
// worker meet. The request hook reserves space and locks before the server sizes its shared
// memory; the startup hook then creates the structures, or attaches to them, and sets this
// process's pointers. From then on a writer brackets each change with keel_seq_begin and
// keel_seq_end, while keel_seq_read repeats its copy until no change overlapped it. The counter
// does not keep two writers apart, so the node-view functions rely on having a single caller
// process.
CRV_PG_BEGIN
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/shmem.h"
#include "utils/hsearch.h"
CRV_PG_END

#include <cstring>

#include "host/keel_ha.hpp"
#include "host/shmem_hooks.hpp"
#include "basics/measure.hpp"
#include "basics/shmem.hpp"

namespace keel {

// Both pointers are null until keel_shmem_startup has run.
KeelShared *keel_shared = nullptr;
HTAB *keel_measure_table = nullptr;

namespace {

Size keel_shmem_size() { return MAXALIGN(sizeof(KeelShared)); }

Size keel_measure_size() {
    return hash_estimate_size(kKeelMeasureEntries, sizeof(KeelMeasureTime));
}

// next is passed by reference, so each call uses up one lock of the tranche.
void init_slot(KeelSlotState &slot, LWLockPadded *locks, int &next) {
    slot.lock = &locks[next++].lock;
    slot.t.init();
}

// Runs on a newly created segment only. The memset gives the plain fields their start values, such
// as a null worker_latch and zero counts; atomics still need their own init calls.
void keel_shmem_init(KeelShared *shared) {
    memset(shared, 0, sizeof *shared);
    LWLockPadded *locks = GetNamedLWLockTranche("keel");
    int next = 0;
    init_slot(shared->fatal_restart, locks, next);
    init_slot(shared->add_node.s, locks, next);
    init_slot(shared->remove_node.s, locks, next);
    init_slot(shared->offer_leader.s, locks, next);
    for (auto &slot : shared->values)
        init_slot(slot.s, locks, next);
    shared->timing_lock = &locks[next++].lock;
    // Four single slots, nine value slots and the timing lock make 14. A new slot needs a higher
    // kKeelLockCount, as the tranche holds no more locks than were requested.
    Assert(next == kKeelLockCount);

    pg_atomic_init_u32(&shared->hb.seq, 0);
    pg_atomic_init_u32(&shared->hb_new, 0);
    pg_atomic_init_u32(&shared->node_view.seq, 0);
    pg_atomic_init_u32(&shared->config.seq, 0);
    pg_atomic_init_u32(&shared->kt_status.seq, 0);
    pg_atomic_init_u32(&shared->startup_allowed, 0);
    pg_atomic_init_u32(&shared->consistency_reached, 0);
    pg_atomic_init_u32(&shared->walreceiver_blocked, 0);
    pg_atomic_init_u32(&shared->node_error.seq, 0);
    // Starts at 1 because 0 would announce an error that nobody posted.
    pg_atomic_init_u32(&shared->node_error.handled, 1);
    pg_atomic_init_u64(&shared->checkpoint_redo_lsn, 0);
    pg_atomic_init_u32(&shared->node_state, 0);
    pg_atomic_init_u32(&shared->write_fence, 0);
    pg_atomic_init_u64(&shared->worker_pass_ms, 0);
    pg_atomic_init_u32(&shared->follower_read, 1);
    shared->keel_db_oid = 1;
    shared->postgres_db_present = false;
    pg_atomic_init_u32(&shared->walrcv_wal_missing, 0);
}

// The sizes must cover what keel_shmem_startup allocates, and the tranche name must match the one
// keel_shmem_init looks up.
void keel_shmem_request() {
    RequestAddinShmemSpace(keel_shmem_size());
    RequestNamedLWLockTranche("keel", kKeelLockCount);
    RequestAddinShmemSpace(keel_measure_size());
}

// Set in the postmaster, which keeps it across its crash restarts.
bool shmem_made_before = false;

void keel_shmem_startup() {
    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
    bool found = false;
    keel_shared = static_cast<KeelShared *>(ShmemInitStruct("keel", keel_shmem_size(), &found));
    // When the structure already exists, its contents stay untouched and only the pointers are
    // set.
    if (!found) {
        keel_shmem_init(keel_shared);
        // A crash restart: a leader's server comes back writable, and its
        // fence must stand until its new worker has judged its quorum, not
        // from the worker's first pass on.
        if (shmem_made_before)
            pg_atomic_write_u32(&keel_shared->write_fence, 1);
        shmem_made_before = true;
    }
    // Set outside the test above, since a process that merely attaches needs the pointer too.
    crv::host::keel_wal_missing_flag = &keel_shared->walrcv_wal_missing;

    HASHCTL ctl;
    memset(&ctl, 0, sizeof ctl);
    // HASH_STRINGS keys end in a zero byte, so a name has at most 63 characters.
    ctl.keysize = kKeelMeasureNameSize;
    ctl.entrysize = sizeof(KeelMeasureTime);
    keel_measure_table = ShmemInitHash("KeelMeasureTime", kKeelMeasureEntries, kKeelMeasureEntries,
                                       &ctl, HASH_ELEM | HASH_STRINGS);
    LWLockRelease(AddinShmemInitLock);
}

}  // namespace

void keel_shmem_install_hooks() {
    crv::host::install_shmem_hooks(keel_shmem_request, keel_shmem_startup);
}

// Moves the counter from even to odd, say 4 to 5, before any data changes. Inside the critical
// section an ERROR becomes a PANIC, so the counter cannot be left odd by an error exit; keep the
// code up to keel_seq_end free of anything that may fail.
void keel_seq_begin(pg_atomic_uint32 *seq) {
    START_CRIT_SECTION();
    pg_atomic_fetch_add_u32(seq, 1);
    pg_write_barrier();
}

// The barrier makes the new data visible before the counter turns even again.
void keel_seq_end(pg_atomic_uint32 *seq) {
    pg_write_barrier();
    pg_atomic_fetch_add_u32(seq, 1);
    END_CRIT_SECTION();
}

void keel_seq_read(const pg_atomic_uint32 *seq, void *dst, const void *src, size_t size) {
    auto *counter = const_cast<pg_atomic_uint32 *>(seq);
    for (;;) {
        uint32 before = pg_atomic_read_u32(counter);
        pg_read_barrier();
        memcpy(dst, src, size);
        pg_read_barrier();
        uint32 after = pg_atomic_read_u32(counter);
        // 4 before and 4 after is a good copy; 4 and 6 means a change came between, and 5 and 5
        // that one was under way. Until the return, dst may hold a mixed copy.
        if (before == after && (before & 1) == 0)
            return;
        // Writers never block inside their critical section: just try again.
        pg_spin_delay();
    }
}

void keel_node_view_clear() {
    KeelNodeView &view = keel_shared->node_view;
    keel_seq_begin(&view.seq);
    view.count = 0;
    keel_seq_end(&view.seq);
}

void keel_node_view_append(const KeelNodeViewEntry &entry) {
    KeelNodeView &view = keel_shared->node_view;
    // A cluster larger than the view keeps its extra nodes out of it.
    if (view.count >= kKeelMaxNodes)
        return;
    // The entry and the higher count change under one bracket, so no reader counts an entry that
    // is not filled in.
    keel_seq_begin(&view.seq);
    view.entries[view.count++] = entry;
    keel_seq_end(&view.seq);
}

// An unknown node_id is ignored. The six fields change under one bracket, so a reader never pairs
// a new term with an old leader.
void keel_node_view_update(int32 node_id, int32 leader_id, int32 term, bool online, int32 state,
                           int64 hb_sec, int64 hb_nsec) {
    KeelNodeView &view = keel_shared->node_view;
    for (int i = 0; i < view.count; i++) {
        KeelNodeViewEntry &e = view.entries[i];
        if (e.node_id != node_id)
            continue;
        keel_seq_begin(&view.seq);
        e.leader_id = leader_id;
        e.term = term;
        e.online = online;
        e.state = state;
        e.hb_sec = hb_sec;
        e.hb_nsec = hb_nsec;
        keel_seq_end(&view.seq);
        return;
    }
}

// An id that is not in the view changes nothing, not even the counter.
void keel_node_view_remove(int32 node_id) { keel_seq_remove_node(keel_shared->node_view, node_id); }

}  // namespace keel
