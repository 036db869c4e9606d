// The launcher: recovers waiting messages after a server start, then starts
// a retry worker for a database whenever the shared list holds work for it
// or a waiting entry falls due.
#include "queue_names.hpp"
#include "queue_shmem.hpp"
#include "queue_worker.hpp"

CRV_PG_BEGIN
#include <signal.h>

#include "access/xact.h"
#include "commands/dbcommands.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "postmaster/bgworker.h"
#include "storage/dsm.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"

PGDLLEXPORT void queue_launcher_workhorse(Datum);
CRV_PG_END

namespace crv::queue {

namespace {

// One slot per database. A null handle means that no worker is known and that start_needed_workers
// should start one.
struct retry_worker_slot {
    Oid database_oid;  // hash key
    BackgroundWorkerHandle *handle;
    dsm_segment *segment;
};

// Private copy of a waiting entry's key and due time. The shared entry can change or vanish
// meanwhile, so handle_due_entries looks it up again before acting on it.
struct PendingEntry {
    RetryKey key;
    TimestampTz next_try_at;
};

// Stands for no due time. It is the upper bound in the search for the earliest entry, and goes
// together with earliest_pos being -1.
constexpr TimestampTz kNoTime = 9223371331200000000LL;
// After a worker could not be started, look at the list again this soon.
constexpr long kRetryStartMs = 5000;

volatile sig_atomic_t got_sigterm = false;
volatile sig_atomic_t got_sigusr2 = true;  // the first pass scans the list
// Set by ensure_retry_worker, which runs under list_lock. The start itself waits for another
// process, so it is put off until the lock is released.
bool workers_need_start = false;
bool postmaster_died = false;
// Asks the main loop to purge the shared entries of the databases in dropped_databases.
bool drop_entries = false;
bool start_failed = false;

HTAB *workers;
// Unordered; earliest and earliest_pos must be brought up to date after each change to the list.
List *pending;  // of PendingEntry *
TimestampTz earliest = kNoTime;
int earliest_pos = -1;
List *dropped_databases;

void handle_sigterm(SIGNAL_ARGS) {
    got_sigterm = true;
    SetLatch(MyLatch);
}

void handle_sigusr2(SIGNAL_ARGS) {
    got_sigusr2 = true;
    SetLatch(MyLatch);
}

RetryWorkerControl *control_of(dsm_segment *segment) {
    return static_cast<RetryWorkerControl *>(dsm_segment_address(segment));
}

// Does not stop the worker: it only drops this process's mapping and handle. The pointers are
// nulled so that a second call does nothing, and the slot itself stays in the hash.
void forget_worker(retry_worker_slot *slot) {
    if (slot->segment != nullptr)
        dsm_detach(slot->segment);
    if (slot->handle != nullptr)
        pfree(slot->handle);
    slot->segment = nullptr;
    slot->handle = nullptr;
}

// Consumers must not signal a pid that may be reused once we are gone.
void clear_launcher_pid(int, Datum) {
    LWLockAcquire(queue_state->state_lock, LW_EXCLUSIVE);
    // Leaves kLauncherGone rather than kNoLauncherYet, so a launcher started later skips the
    // recovery pass.
    if (queue_state->launcher_pid == MyProcPid)
        queue_state->launcher_pid = kLauncherGone;
    LWLockRelease(queue_state->state_lock);
}

// Asks the known retry workers to terminate without waiting for them. The nonzero status keeps the
// launcher registered, so a running postmaster can start it again; status 0 would end it for good.
[[noreturn]] void launcher_exit() {
    HASH_SEQ_STATUS seq;
    hash_seq_init(&seq, workers);
    retry_worker_slot *slot;
    while ((slot = static_cast<retry_worker_slot *>(hash_seq_search(&seq))) != nullptr) {
        if (slot->handle == nullptr)
            continue;
        if (slot->segment != nullptr)
            dsm_detach(slot->segment);
        slot->segment = nullptr;
        TerminateBackgroundWorker(slot->handle);
    }
    proc_exit(1);
}

// Waits until the worker has started (started true) or stopped (started false). False means
// failure, SIGTERM or the death of the postmaster; callers tell these apart by got_sigterm and
// postmaster_died.
bool wait_for_retry_worker(BackgroundWorkerHandle *handle, dsm_segment *segment, bool started) {
    while (!got_sigterm) {
        CHECK_FOR_INTERRUPTS();
        pid_t pid;
        BgwHandleStatus status = GetBackgroundWorkerPid(handle, &pid);
        if (status == BGWH_POSTMASTER_DIED) {
            postmaster_died = true;
            return false;
        }
        if (started && status == BGWH_STARTED)
            return true;
        // A short-lived worker can start and stop between two looks. While waiting for the start,
        // a state that has moved on from kWorkerCreated proves that it ran, which counts as
        // success.
        if (status == BGWH_STOPPED)
            return !started ||
                   pg_atomic_read_u32(&control_of(segment)->worker_state) != kWorkerCreated;
        int rc = WaitLatch(MyLatch, WL_LATCH_SET | WL_POSTMASTER_DEATH, -1, PG_WAIT_EXTENSION);
        if (rc & WL_POSTMASTER_DEATH) {
            postmaster_died = true;
            return false;
        }
        // Reset before the status is read again, so a change after this point sets the latch anew.
        // This can also swallow the wake-up of a SIGUSR2, which is why the main loop tests that
        // flag again before it sleeps.
        ResetLatch(MyLatch);
    }
    return false;
}

// In retry mode returns once the worker has started; in recovery mode only after it has also
// stopped. On failure the slot may still hold a segment and a handle, so the caller must call
// forget_worker.
bool start_retry_worker(retry_worker_slot *slot, WorkerMode mode, const char *database_name) {
    slot->segment = dsm_create(sizeof(RetryWorkerControl), 0);
    RetryWorkerControl *ctl = control_of(slot->segment);
    memset(ctl->database_name, 0, sizeof(ctl->database_name));
    ctl->mode = mode;
    if (mode == kModeRetry) {
        ctl->database_oid = slot->database_oid;
    } else {
        ctl->database_oid = InvalidOid;
        if (database_name != nullptr)
            strlcpy(ctl->database_name, database_name, sizeof(ctl->database_name));
    }
    // The control block must be complete before registration, as the worker may attach to it as
    // soon as it is registered.
    pg_atomic_init_u32(&ctl->worker_state, kWorkerCreated);

    BackgroundWorker worker = {};
    worker.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
    worker.bgw_start_time = BgWorkerStart_ConsistentState;
    // The launcher decides on each new start. A worker restarted by the postmaster would receive
    // the handle of an old segment that may be gone.
    worker.bgw_restart_time = BGW_NEVER_RESTART;
    snprintf(worker.bgw_library_name, BGW_MAXLEN, "crv_queue");
    snprintf(worker.bgw_function_name, BGW_MAXLEN, "queue_retry_worker_workhorse");
    snprintf(worker.bgw_name, BGW_MAXLEN, "crv_queue retry worker");
    snprintf(worker.bgw_type, BGW_MAXLEN, "crv_queue retry worker");
    worker.bgw_main_arg = UInt32GetDatum(dsm_segment_handle(slot->segment));
    // Makes the postmaster signal this process when the worker starts or stops, which sets the
    // latch wait_for_retry_worker sleeps on.
    worker.bgw_notify_pid = MyProcPid;
    // The handle is allocated in the current context and must outlive any transaction, since the
    // slot keeps it.
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    bool registered = RegisterDynamicBackgroundWorker(&worker, &slot->handle);
    MemoryContextSwitchTo(old);
    if (!registered) {
        slot->handle = nullptr;
        ereport(WARNING,
                (errcode(ERRCODE_CONFIGURATION_LIMIT_EXCEEDED),
                 errmsg("cannot register retry worker for db: %d", int(slot->database_oid)),
                 errhint("You might need to increase max_worker_processes.")));
        return false;
    }
    if (!wait_for_retry_worker(slot->handle, slot->segment, true)) {
        ereport(LOG,
                (errmsg("cannot start retry worker for database %d", int(slot->database_oid))));
        return false;
    }
    if (mode == kModeRetry)
        return true;
    if (wait_for_retry_worker(slot->handle, slot->segment, false))
        return true;
    ereport(LOG, (errmsg("retry worker for database %d did not stop as expected",
                         int(slot->database_oid))));
    return false;
}

// Makes sure that a worker will look at the database's entries, either by telling a live one that
// there is more work or by clearing the slot for a new start. It never waits, so it may be called
// with list_lock held.
void ensure_retry_worker(Oid database) {
    if (list_member_oid(dropped_databases, database))
        return;
    bool found;
    auto *slot =
        static_cast<retry_worker_slot *>(hash_search(workers, &database, HASH_ENTER, &found));
    if (!found) {
        slot->handle = nullptr;
        slot->segment = nullptr;
    }
    if (slot->handle != nullptr && slot->segment != nullptr) {
        pid_t pid;
        if (GetBackgroundWorkerPid(slot->handle, &pid) == BGWH_STARTED) {
            // A failed exchange stores the actual state in expected. A running worker is moved to
            // kWorkerMoreWork; one already in that state or not yet running is left alone; a
            // finished one has stopped looking and needs a successor.
            uint32 expected = kWorkerRunning;
            // Either this succeeds or the worker's own 1 -> 2 does: never both.
            if (pg_atomic_compare_exchange_u32(&control_of(slot->segment)->worker_state, &expected,
                                               kWorkerMoreWork) ||
                expected != kWorkerFinished)
                return;
        }
    }
    forget_worker(slot);
    workers_need_start = true;
}

// Returns whether the database still exists. After false the slot may have been removed from the
// hash and must not be used. Pass own_transaction as true when no transaction is open, because the
// catalog lookup needs one.
bool check_retry_database(retry_worker_slot *slot, bool own_transaction) {
    Oid database = slot->database_oid;
    if (list_member_oid(dropped_databases, database))
        return false;
    if (own_transaction)
        StartTransactionCommand();
    // Only the test result is kept, since the name itself does not survive the commit.
    bool exists = get_database_name(database) != nullptr;
    if (own_transaction)
        CommitTransactionCommand();
    if (exists)
        return true;
    // The list is used after the surrounding transaction ends, so its cells cannot live in that
    // transaction's memory.
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    dropped_databases = lappend_oid(dropped_databases, database);
    MemoryContextSwitchTo(old);
    forget_worker(slot);
    hash_search(workers, &database, HASH_REMOVE, nullptr);
    drop_entries = true;
    return false;
}

// On failure the slot stays with a null handle, and start_failed makes the main loop scan again
// within kRetryStartMs. On SIGTERM or postmaster death this does not return.
void start_or_exit(retry_worker_slot *slot) {
    if (start_retry_worker(slot, kModeRetry, nullptr))
        return;
    forget_worker(slot);
    start_failed = true;
    if (got_sigterm || postmaster_died)
        launcher_exit();
}

// Linear search; of several entries with the same time, the first in the list wins. An empty list
// leaves earliest_pos at -1.
void recompute_earliest() {
    earliest = kNoTime;
    earliest_pos = -1;
    for (int i = 0; i < list_length(pending); i++) {
        auto *p = static_cast<PendingEntry *>(list_nth(pending, i));
        if (p->next_try_at < earliest) {
            earliest = p->next_try_at;
            earliest_pos = i;
        }
    }
}

// A waiting entry to wake up for.  An entry already listed takes the entry's
// current time: a consumer may have entered the message again meanwhile.
void add_pending(const retry_entry *entry) {
    ListCell *lc;
    foreach (lc, pending) {
        auto *p = static_cast<PendingEntry *>(lfirst(lc));
        if (memcmp(&p->key, &entry->key, sizeof(RetryKey)) == 0) {
            if (p->next_try_at != entry->next_try_at) {
                p->next_try_at = entry->next_try_at;
                recompute_earliest();
            }
            return;
        }
    }
    auto *p =
        static_cast<PendingEntry *>(MemoryContextAlloc(TopMemoryContext, sizeof(PendingEntry)));
    p->key = entry->key;
    p->next_try_at = entry->next_try_at;
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    pending = lappend(pending, p);
    MemoryContextSwitchTo(old);
    if (p->next_try_at < earliest) {
        earliest = p->next_try_at;
        earliest_pos = list_length(pending) - 1;
    }
}

// Sorts shared entries into work for now and work for later. A pending entry, or one already due,
// calls for a worker; a waiting entry due in 3 seconds goes to the private list. A shared lock is
// enough, because the entries are only read.
void scan_shared_list() {
    TimestampTz now = GetCurrentTimestamp();
    LWLockAcquire(queue_state->list_lock, LW_SHARED);
    HASH_SEQ_STATUS seq;
    hash_seq_init(&seq, shared_retry_list);
    retry_entry *entry;
    while ((entry = static_cast<retry_entry *>(hash_seq_search(&seq))) != nullptr) {
        if (entry->entry_state == kEntryPending || entry->next_try_at <= now)
            ensure_retry_worker(entry->key.database_oid);
        else
            add_pending(entry);
    }
    LWLockRelease(queue_state->list_lock);
}

// Works in two passes. The catalog lookups share one transaction, which is closed before any
// start: a segment created inside it would be detached at commit, and the transaction would stay
// open during the waits.
void start_needed_workers() {
    StartTransactionCommand();
    HASH_SEQ_STATUS seq;
    hash_seq_init(&seq, workers);
    retry_worker_slot *slot;
    while ((slot = static_cast<retry_worker_slot *>(hash_seq_search(&seq))) != nullptr)
        if (slot->handle == nullptr)
            check_retry_database(slot, false);  // may remove the current element: allowed
    CommitTransactionCommand();
    hash_seq_init(&seq, workers);
    while ((slot = static_cast<retry_worker_slot *>(hash_seq_search(&seq))) != nullptr)
        if (slot->handle == nullptr)
            start_or_exit(slot);
}

// Each round either drops the earliest entry or moves it to a later time, so the loop ends once
// nothing is due. An entry missing from the shared list is simply dropped.
void handle_due_entries() {
    while (earliest_pos >= 0 && GetCurrentTimestamp() >= earliest) {
        auto *p = static_cast<PendingEntry *>(list_nth(pending, earliest_pos));
        LWLockAcquire(queue_state->list_lock, LW_SHARED);
        auto *entry =
            static_cast<retry_entry *>(hash_search(shared_retry_list, &p->key, HASH_FIND, nullptr));
        bool later = entry != nullptr && entry->entry_state == kEntryWaiting &&
                     entry->next_try_at > GetCurrentTimestamp();
        if (later)
            p->next_try_at = entry->next_try_at;  // entered again with a later time
        else if (entry != nullptr)
            ensure_retry_worker(p->key.database_oid);
        LWLockRelease(queue_state->list_lock);
        if (later) {
            recompute_earliest();
            continue;
        }
        // Started only after list_lock is released, since consumers need that lock while the start
        // waits. Clearing the flag here keeps the main loop from repeating the work.
        if (entry != nullptr && workers_need_start) {
            workers_need_start = false;
            auto *slot = static_cast<retry_worker_slot *>(
                hash_search(workers, &p->key.database_oid, HASH_FIND, nullptr));
            if (slot != nullptr && check_retry_database(slot, true))
                start_or_exit(slot);
        }
        // The position is still valid: nothing called since it was read changes the pending list.
        pending = list_delete_nth_cell(pending, earliest_pos);
        pfree(p);
        recompute_earliest();
    }
}

// Removing the element a hash scan has just returned is allowed. Private pending copies stay
// behind until they fall due, when handle_due_entries finds no shared entry and discards them.
void remove_dropped_entries() {
    LWLockAcquire(queue_state->list_lock, LW_EXCLUSIVE);
    HASH_SEQ_STATUS seq;
    hash_seq_init(&seq, shared_retry_list);
    retry_entry *entry;
    while ((entry = static_cast<retry_entry *>(hash_seq_search(&seq))) != nullptr)
        if (list_member_oid(dropped_databases, entry->key.database_oid))
            hash_search(shared_retry_list, &entry->key, HASH_REMOVE, nullptr);
    LWLockRelease(queue_state->list_lock);
    list_free(dropped_databases);
    dropped_databases = NIL;
}

// Recovery runs only if no launcher has published its pid before. The databases are handled one
// after another, as each recovery worker is waited for until it stops; one failure does not keep
// the others from their turn.
void recover_managed_databases() {
    LWLockAcquire(queue_state->state_lock, LW_SHARED);
    bool first = queue_state->launcher_pid == kNoLauncherYet;
    LWLockRelease(queue_state->state_lock);
    bool empty = crv_queue_managed_databases == nullptr || crv_queue_managed_databases[0] == '\0';
    if (first && !empty) {
        List *names = split_database_list(crv_queue_managed_databases);
        ListCell *lc;
        foreach (lc, names) {
            // Kept outside the workers hash, because that is keyed by oid and only the name is
            // known here.
            retry_worker_slot slot{InvalidOid, nullptr, nullptr};
            bool ok =
                start_retry_worker(&slot, kModeRecovery, static_cast<const char *>(lfirst(lc)));
            forget_worker(&slot);
            if (!ok && (got_sigterm || postmaster_died))
                launcher_exit();
        }
    }
    if (empty)
        ereport(WARNING, (errmsg("nothing is specified in crv_queue.database_with_managed_retry "
                                 "configurational parameter"),
                          errdetail("messages with the WAITING status will be lost from all "
                                    "databases if the server stops")));
}

}  // namespace

}  // namespace crv::queue

using namespace crv::queue;

void queue_launcher_workhorse(Datum) {
    HASHCTL info;
    info.keysize = sizeof(Oid);
    info.entrysize = sizeof(retry_worker_slot);
    workers = hash_create("CRV Queue Retry Workers HTAB", 100, &info, HASH_ELEM | HASH_BLOBS);
    // Handlers go in before signals are unblocked, so an early signal cannot meet the default
    // action.
    pqsignal(SIGTERM, handle_sigterm);
    pqsignal(SIGUSR2, handle_sigusr2);
    BackgroundWorkerUnblockSignals();
    // Connects to no particular database; the shared catalogs are readable, which is enough to
    // look up database names.
    BackgroundWorkerInitializeConnection(nullptr, nullptr, 0);

    recover_managed_databases();
    // Registered before the pid is published, so that every later orderly exit clears it, and
    // after recovery, so that an exit during recovery lets the next launcher recover again.
    // Entries added before publication are found by the first scan, as got_sigusr2 starts out
    // true.
    before_shmem_exit(clear_launcher_pid, 0);
    LWLockAcquire(queue_state->state_lock, LW_EXCLUSIVE);
    queue_state->launcher_pid = MyProcPid;
    LWLockRelease(queue_state->state_lock);

    for (;;) {
        if (got_sigterm)
            launcher_exit();
        // Reset before the SIGUSR2 flag is read: a signal after this point sets the latch again
        // and ends the sleep below.
        ResetLatch(MyLatch);
        CHECK_FOR_INTERRUPTS();
        if (got_sigusr2) {
            // Cleared before the scan, so a signal during the scan leads to another one.
            got_sigusr2 = false;
            scan_shared_list();
        }
        if (workers_need_start) {
            workers_need_start = false;
            start_needed_workers();
        }
        handle_due_entries();
        if (drop_entries) {
            drop_entries = false;
            remove_dropped_entries();
        }
        if (got_sigusr2)
            continue;
        long timeout = -1;
        if (earliest_pos >= 0) {
            long secs;
            int usecs;
            TimestampDifference(GetCurrentTimestamp(), earliest, &secs, &usecs);
            // The extra millisecond makes up for the truncation, so the launcher does not wake
            // just before the entry is due: 2 s and 500400 us give 2000 + 500 + 1 = 2501 ms.
            timeout = secs * 1000 + usecs / 1000 + 1;
        }
        // Entries whose worker could not start are looked at again later.
        if (start_failed) {
            start_failed = false;
            // Forces a full scan after the sleep. An endless wait (-1) or one of 60000 ms becomes
            // 5000 ms, while one of 2000 ms stays.
            got_sigusr2 = true;
            if (timeout < 0 || timeout > kRetryStartMs)
                timeout = kRetryStartMs;
        }
        int rc =
            WaitLatch(MyLatch, WL_LATCH_SET | WL_POSTMASTER_DEATH | (timeout >= 0 ? WL_TIMEOUT : 0),
                      timeout, PG_WAIT_EXTENSION);
        if (rc & WL_POSTMASTER_DEATH)
            launcher_exit();
    }
}
