// The engine's view of this server backend: transaction ids and commit
// numbers, pages of the pool, waits through the lock manager (so that they
// can be cancelled and take part in deadlock detection) or for holders of
// undo ring space, and errors raised as the server's own.
#include "host/pg.hpp"

#include "host/ramtab_csn.hpp"
#include "ramtab.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "storage/lock.h"
#include "storage/proc.h"
#include "storage/latch.h"
#include "storage/s_lock.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
#include "utils/wait_event.h"
CRV_PG_END

namespace ramtab {

namespace {

// How long a writer waits for a holder of old undo records that sits idle
// in its transaction (waiting for its client) before giving up.
constexpr long kIdleHolderWaitMs = 1000;

// The writer's wait for one holder, kept across the calls of one wait.
struct HolderWait {
    uint32_t entry = UINT32_MAX;
    LocalTransactionId lxid = InvalidLocalTransactionId;
    TimestampTz idle_since = 0;
};
HolderWait holder_wait;

[[noreturn]] void report_idle_holder(int pid) {
    ereport(ERROR,
            (errcode(ERRCODE_LOCK_NOT_AVAILABLE),
             errmsg("undo ring is full: waiting for the transaction of backend with PID %d, which "
                    "is idle in transaction",
                    pid),
             errdetail("Its transaction holds undo records from before the ring wrapped; no "
                       "writer can reuse that space until the transaction ends."),
             errhint("End that transaction, or raise ramtab.undo_size.")));
    pg_unreachable();
}

// One round of waiting until the transaction of process `entry` ends, so
// that the ring space it holds can be reused.  A holder that is running a
// statement is waited for; one idle in its transaction (waiting for its
// client) may never end, so after a short grace the writer fails naming it
// rather than block every writer until a timeout.
void wait_for_undo_holder(uint32_t entry) {
    CHECK_FOR_INTERRUPTS();
    if (entry >= ProcGlobal->allProcCount || entry == uint32_t(MyProcNumber)) {
        pg_usleep(1000);
        return;
    }
    PGPROC *proc = GetPGProcByNumber(entry);
    VirtualTransactionId vxid;
    vxid.procNumber = proc->vxid.procNumber;
    vxid.localTransactionId = proc->vxid.lxid;
    if (!VirtualTransactionIdIsValid(vxid) || VirtualXactLock(vxid, false)) {
        pg_usleep(1000);
        return;
    }
    uint32 event = proc->wait_event_info;
    if ((event & 0xFF000000) == PG_WAIT_LOCK) {
        // Blocked on a lock, perhaps one this writer holds: waiting in the
        // lock manager lets the deadlock detector see the cycle.
        VirtualXactLock(vxid, true);
        return;
    }
    if (holder_wait.entry != entry || holder_wait.lxid != vxid.localTransactionId)
        holder_wait = HolderWait{entry, vxid.localTransactionId, 0};
    if (event == WAIT_EVENT_CLIENT_READ) {
        TimestampTz now = GetCurrentTimestamp();
        if (holder_wait.idle_since == 0)
            holder_wait.idle_since = now;
        else if (TimestampDifferenceExceeds(holder_wait.idle_since, now, int(kIdleHolderWaitMs)))
            report_idle_holder(proc->pid);
    } else {
        holder_wait.idle_since = 0;
    }
    (void)WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, 10,
                    PG_WAIT_EXTENSION);
    ResetLatch(MyLatch);
}

class ServerBackend final : public Backend {
public:
    uint64_t current_rmxid() override { return ramtab::current_rmxid(); }
    uint64_t assign_rmxid() override { return ramtab::assign_rmxid(); }
    uint64_t rmxid_csn(uint64_t x) override { return get_rmxid_csn(x); }
    void wait_for_rmxid(uint64_t x) override { ramtab::wait_for_rmxid(x); }

    void wait_for_backend(uint32_t entry) override { wait_for_undo_holder(entry); }
    uint64_t next_csn() override { return crv::host::crv_csn_next(); }
    uint32_t get_page() override { return fsm_get_page(); }
    void free_page(uint32_t page) override { fsm_free_page(page); }
    void defer_page_free(uint32_t page) override { ramtab::defer_page_free(page); }
    void *alloc_action(size_t size) override {
        // Actions run at the end of the top-level transaction at the latest.
        return MemoryContextAllocZero(TopTransactionContext, size);
    }
    void push_action(UndoAction *a) override { undo_push_action(a); }
    bool has_actions() override { return undo_has_actions(); }
    uint64_t subxact_undo_mark() override { return ramtab::subxact_undo_mark(); }
    bool uses_xact_snapshot() override { return IsolationUsesXactSnapshot(); }
    uint32_t own_entry() override { return uint32_t(MyProcNumber); }
    void spin_delay(SpinWait &w) override {
        static_assert(sizeof(SpinDelayStatus) <= sizeof(w.opaque));
        auto *st = reinterpret_cast<SpinDelayStatus *>(w.opaque);
        if (w.spins++ == 0)
            init_spin_delay(st, __FILE__, __LINE__, w.name);
        perform_spin_delay(st);
    }
    void wait_page_unlock(SpinWait &w, uint32_t page, uint32_t *state) override {
        if (page_wait_can_sleep())
            page_wait(w, page, state);
        else
            spin_delay(w);  // the postmaster at start-up: nobody to wait for
    }
    void page_unlocked(uint32_t page) override { page_wake(page); }
    void debug_event(int event) override { ramtab::debug_event(event); }
    bool debug_enabled() override { return debug_slot_number > 0; }
    [[noreturn]] void fail(EngineError e) override { report_engine_error(e); }
};

ServerBackend backend;

}  // namespace

Backend &engine_backend() {
    backend.pool = engine.page_pool;
    return backend;
}

void report_engine_error(EngineError e) {
    switch (e) {
    case EngineError::SnapshotTooOld:
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("snapshot too old")));
        break;
    case EngineError::UndoOverflow:
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("failed to add an undo record: undo size is exceeded")));
        break;
    case EngineError::PoolFull: report_oom();
    case EngineError::SerializationFailure:
        ereport(ERROR, (errcode(ERRCODE_T_R_SERIALIZATION_FAILURE),
                        errmsg("could not serialize access due to concurrent update")));
        break;
    case EngineError::MapOverflow:
        elog(ERROR, "Failed to fetch tuple because of map overflow");
        break;
    }
    pg_unreachable();
}

}  // namespace ramtab
