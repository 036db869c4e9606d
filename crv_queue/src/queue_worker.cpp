// A retry worker: connects to one database and either recovers its waiting
// messages after a server start (mode 0) or applies the shared entries of
// that database to the queue tables (mode 1), then exits.
//
// Every statement runs as the owner of the relation it touches, in a
// restricted security context with a safe search path, so a queue table's
// triggers cannot act with the worker's rights.  Table names reach the SQL
// text only as quoted identifiers.
#include "queue_names.hpp"
#include "queue_shmem.hpp"
#include "queue_worker.hpp"

// Carries the state of retried messages between the shared retry list and the queue tables. The
// entry point attaches the control segment, connects, and runs either process_recovery once or
// retry_loop until nothing is left to do for this database. Recovery reads waiting rows, lists
// those not yet due and makes the others ready. The loop copies entries out under list_lock,
// changes each message's row in a transaction of its own, and touches the shared entry only after
// the commit. The atomic worker state in the segment settles whether the worker may exit or must
// look again.
CRV_PG_BEGIN
#include <signal.h>

#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_type.h"
#include "commands/dbcommands.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/dsm.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "tcop/tcopprot.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"
#include "utils/timestamp.h"
#include "catalog/pg_class.h"

PGDLLEXPORT void queue_retry_worker_workhorse(Datum);
CRV_PG_END

namespace crv::queue {

namespace {

constexpr const char *kSchema = "crv_queue_data";

volatile sig_atomic_t got_sighup = true;  // the first pass reads the settings
volatile sig_atomic_t got_sigterm = false;

dsm_segment *segment;
RetryWorkerControl *control;
// Whether reload_settings found this database in the managed list. While false, process_item
// deletes the messages it is given instead of retrying them.
bool managed;
// The setting's value as last read, kept in TopMemoryContext so that reload_settings can skip the
// parsing when a reload did not change it.
char *settings_copy;

void handle_sighup(SIGNAL_ARGS) {
    got_sighup = true;
    SetLatch(MyLatch);
}

// Besides the flag, the stock termination request: a worker waiting inside a
// statement (for a row a consumer holds) must not keep its launcher or a
// shutdown waiting.
void handle_sigterm(SIGNAL_ARGS) {
    // Set before die, so that retry_loop, which tests the flag ahead of CHECK_FOR_INTERRUPTS, can
    // leave through worker_exit with code 0 when the signal arrives between items.
    got_sigterm = true;
    die(postgres_signal_arg);
}

[[noreturn]] void worker_exit(int code) {
    if (segment != nullptr)
        dsm_detach(segment);
    segment = nullptr;
    proc_exit(code);
}

// Moves the state from running to finished in one atomic step. If the launcher has stored
// kWorkerMoreWork in the meantime, the exchange fails, the state stays as it is, and the caller
// must look for work again instead of exiting.
bool finish_if_idle() {
    uint32 expected = kWorkerRunning;
    return pg_atomic_compare_exchange_u32(&control->worker_state, &expected, kWorkerFinished);
}

// Runs as the owner of `relid`; undone by leave_owner or by an abort.
struct OwnerContext {
    Oid saved_user;
    int saved_context;
    // The level opened by NewGUCNestLevel; leave_owner rolls back the settings made since then.
    int guc_level;
};

// Needs an open transaction for the catalog lookup. The previous user and security context are
// saved first, and the new flags are added to the old ones rather than replacing them.
OwnerContext enter_owner(Oid relid) {
    OwnerContext ctx;
    GetUserIdAndSecContext(&ctx.saved_user, &ctx.saved_context);
    HeapTuple tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
    if (!HeapTupleIsValid(tuple))
        elog(ERROR, "cache lookup failed for relation %u", relid);
    Oid owner = reinterpret_cast<Form_pg_class>(GETSTRUCT(tuple))->relowner;
    ReleaseSysCache(tuple);
    SetUserIdAndSecContext(
        owner, ctx.saved_context | SECURITY_LOCAL_USERID_CHANGE | SECURITY_RESTRICTED_OPERATION);
    // The level must be opened before the search path is restricted; otherwise leave_owner would
    // not undo that change. With the path restricted, the worker's own statements have to name the
    // schema, which is why they all carry it.
    ctx.guc_level = NewGUCNestLevel();
    RestrictSearchPath();
    return ctx;
}

void leave_owner(const OwnerContext &ctx) {
    // Passing false discards the settings of this level instead of keeping them, so the caller
    // gets its search path back.
    AtEOXact_GUC(false, ctx.guc_level);
    SetUserIdAndSecContext(ctx.saved_user, ctx.saved_context);
}

// Uses the type's own output function, so the literal is read back under the same session settings
// that wrote it. The text is allocated in the current memory context.
const char *timestamptz_text(TimestampTz t) {
    return DatumGetCString(DirectFunctionCall1(timestamptz_out, TimestampTzGetDatum(t)));
}

// Tells apply_outcome what to do with the shared entry: kLeave keeps it untouched, kMadeWaiting
// turns it from pending into waiting, and kDone removes it.
enum Outcome { kLeave = 0, kMadeWaiting = 1, kDone = 2 };

// The UPDATE that makes a row waiting or ready, and the outcome it has.
char *build_retry_update(const retry_entry &entry, const char *table, Outcome *outcome) {
    TimestampTz now = GetCurrentTimestamp();
    int state = 0;
    TimestampTz at = now;
    *outcome = kDone;
    // Only a pending entry with a future time becomes a waiting row. At 12:00:00, a pending entry
    // for 12:00:30 gives state 1 and 12:00:30. The same entry handled at 12:01:00, or a waiting
    // one that has come due, gives state 0 with the current time.
    if (entry.entry_state == kEntryPending && entry.next_try_at > now) {
        state = 1;
        at = entry.next_try_at;
        *outcome = kMadeWaiting;
    }
    return psprintf(
        "UPDATE %s.%s SET state = %d, next_try_at = '%s', remaining_retries = %d WHERE msgid = "
        "%lld",
        kSchema, quote_identifier(table), state, timestamptz_text(at), entry.remaining_retries,
        static_cast<long long>(entry.key.msgid));
}

// A queue table: in crv_queue_data, named <queue>_qt.  An oid that no longer
// names one is treated as dropped.
char *queue_table_name(Oid relid, Oid nsp) {
    if (get_rel_namespace(relid) != nsp)
        return nullptr;
    char *name = get_rel_name(relid);
    size_t len = name != nullptr ? strlen(name) : 0;
    // The length is tested first because a shorter name would put the suffix pointer before the
    // start of the string.
    if (len < 3 || strcmp(name + len - 3, "_qt") != 0 ||
        (get_rel_relkind(relid) != RELKIND_RELATION &&
         get_rel_relkind(relid) != RELKIND_PARTITIONED_TABLE))
        return nullptr;
    return name;
}

// ---- recovery (mode 0) ---------------------------------------------------

[[noreturn]] void process_SPI_recovery_failure(const char *query, int result) {
    SPI_finish();
    AbortCurrentTransaction();
    ereport(ERROR, (errmsg("%d database recovery retry worker's SPI_execute call failed executing "
                           "query \"%s\": %s",
                           int(MyDatabaseId), query, SPI_result_code_string(result))));
}

struct RecoveredRow {
    int64 msgid;
    TimestampTz next_try_at;
    int32 remaining_retries;
};

// Returns false when the shared list ran out of room.
bool recover_table(Oid nsp, const char *table) {
    Oid relid = get_relname_relid(table, nsp);
    if (!OidIsValid(relid))
        ereport(ERROR,
                (errcode(ERRCODE_UNDEFINED_TABLE), errmsg("cannot obtain queue table's valid id")));
    const char *quoted = quote_identifier(table);
    OwnerContext owner = enter_owner(relid);
    char *query =
        psprintf("SELECT msgid, next_try_at, remaining_retries FROM %s.%s WHERE state = %d",
                 kSchema, quoted, kEntryWaiting);
    int ret = SPI_execute(query, true, 0);
    if (ret != SPI_OK_SELECT)
        process_SPI_recovery_failure(query, ret);
    TupleDesc desc = SPI_tuptable->tupdesc;
    // The binary values are decoded by fixed type further down, so other column types must be
    // turned away here.
    if (SPI_gettypeid(desc, 1) != INT8OID || SPI_gettypeid(desc, 2) != TIMESTAMPTZOID ||
        SPI_gettypeid(desc, 3) != INT4OID) {
        leave_owner(owner);
        ereport(WARNING,
                (errcode(ERRCODE_DATATYPE_MISMATCH),
                 errmsg("%s's column has an unexpected type for the queue table", quoted)));
        // True means only that the list still has room: this table is skipped and the caller goes
        // on with the next one.
        return true;
    }
    // Copied first: the updates below replace SPI_tuptable.
    uint64 n = SPI_processed;
    auto *rows = static_cast<RecoveredRow *>(palloc0(sizeof(RecoveredRow) * (n > 0 ? n : 1)));
    uint64 kept = 0;
    for (uint64 i = 0; i < n; i++) {
        bool null1, null2, null3;
        HeapTuple tuple = SPI_tuptable->vals[i];
        Datum msgid = SPI_getbinval(tuple, desc, 1, &null1);
        Datum at = SPI_getbinval(tuple, desc, 2, &null2);
        Datum remaining = SPI_getbinval(tuple, desc, 3, &null3);
        if (null1 || null2 || null3)
            continue;  // not a row this library wrote
        rows[kept++] =
            RecoveredRow{DatumGetInt64(msgid), DatumGetTimestampTz(at), DatumGetInt32(remaining)};
    }
    bool room = true;
    TimestampTz now = GetCurrentTimestamp();
    for (uint64 i = 0; i < kept && room; i++) {
        // The row's state was waiting, so the entry starts as waiting too: its row is already
        // written and needs no further change until it is due.
        retry_entry entry{{rows[i].msgid, relid, MyDatabaseId},
                          rows[i].next_try_at,
                          rows[i].remaining_retries,
                          kEntryWaiting};
        // Rows not yet due go into the shared list and the table stays as it is. Rows whose time
        // passed, for instance while the server was down, are made ready right here and never
        // enter the list.
        if (entry.next_try_at > now) {
            LWLockAcquire(queue_state->list_lock, LW_EXCLUSIVE);
            bool found = false;
            retry_entry *shared = nullptr;
            // A message that is already listed takes no new slot, so it may be refreshed even when
            // entries plus reservations fill the list. A new key must leave the reserved slots
            // alone, since consumers were promised them for their aborts.
            if (queue_list_has_room() ||
                hash_search(shared_retry_list, &entry.key, HASH_FIND, nullptr) != nullptr)
                shared = static_cast<retry_entry *>(
                    hash_search(shared_retry_list, &entry.key, HASH_ENTER_NULL, &found));
            if (shared != nullptr)
                *shared = entry;
            // The lock is released before the warning is raised, so other backends do not wait on
            // the reporting.
            LWLockRelease(queue_state->list_lock);
            if (shared == nullptr) {
                ereport(
                    WARNING,
                    (errcode(ERRCODE_OUT_OF_MEMORY),
                     errmsg(
                         "CRV Queue Shared Retry List HTAB out of memory, messages stay unchanged"),
                     errhint("Try to increase crv_queue.shared_retry_list_size value")));
                // Ends this loop and, through the return value, the caller's loop over the tables.
                // Rows made ready so far are still committed.
                room = false;
            }
            continue;
        }
        Outcome outcome;
        // The entry is waiting, not pending, so the statement always sets state 0 and the current
        // time; the outcome is of no use here, as there is no shared entry to settle.
        char *update = build_retry_update(entry, table, &outcome);
        ret = SPI_execute(update, false, 0);
        if (ret != SPI_OK_UPDATE)
            process_SPI_recovery_failure(update, ret);
    }
    leave_owner(owner);
    return room;
}

// Does the whole recovery in one transaction and one SPI connection. The view is read as its own
// owner, then each table is handled as the owner of that table.
void process_recovery(Oid nsp) {
    StartTransactionCommand();
    PushActiveSnapshot(GetTransactionSnapshot());
    Oid view = get_relname_relid("queue_stat_messages", nsp);
    if (!OidIsValid(view))
        ereport(ERROR, (errmsg("cannot obtain queue_stat_messages view's valid id")));
    OwnerContext owner = enter_owner(view);
    int ret = SPI_connect();
    if (ret != SPI_OK_CONNECT)
        ereport(ERROR, (errmsg("%d database recovery retry worker's SPI_connect call failed: %s",
                               int(MyDatabaseId), SPI_result_code_string(ret))));
    const char *query =
        "SELECT queue_name FROM crv_queue_data.queue_stat_messages WHERE waiting >= 1";
    ret = SPI_execute(query, true, 0);
    if (ret != SPI_OK_SELECT)
        process_SPI_recovery_failure(query, ret);
    // The names are copied into a list because the statements run by recover_table replace the
    // result they come from.
    List *tables = NIL;
    for (uint64 i = 0; i < SPI_processed; i++) {
        char *name = SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1);
        if (name != nullptr)
            tables = lappend(tables, psprintf("%s_qt", name));
    }
    // The view's owner is left before the first table, so that recover_table saves and restores
    // the worker's own identity.
    leave_owner(owner);
    ListCell *lc;
    foreach (lc, tables)
        if (!recover_table(nsp, static_cast<const char *>(lfirst(lc))))
            break;
    SPI_finish();
    PopActiveSnapshot();
    CommitTransactionCommand();
}

// ---- retry processing (mode 1) -------------------------------------------

struct WorkItem {
    // A copy made when the pass began. The shared entry may change after that, and apply_outcome
    // compares the two before it acts.
    retry_entry entry;
    Outcome outcome;
    // Set once the item was handled or its table was found gone; retry_loop then passes over it.
    bool done;
};

void reload_settings() {
    // Cleared before the file is read, so a signal that arrives during the read causes another
    // reload instead of being lost.
    got_sighup = false;
    ProcessConfigFile(PGC_SIGHUP);
    const char *value = crv_queue_managed_databases != nullptr ? crv_queue_managed_databases : "";
    if (settings_copy != nullptr && strcmp(settings_copy, value) == 0)
        return;
    settings_copy = MemoryContextStrdup(TopMemoryContext, value);
    if (value[0] == '\0')
        return;
    List *names = split_database_list(value);
    // Looking up the database name reads the catalogs, which needs a transaction.
    StartTransactionCommand();
    char *current = get_database_name(MyDatabaseId);
    ListCell *lc;
    foreach (lc, names)
        if (current != nullptr && strcmp(static_cast<const char *>(lfirst(lc)), current) == 0)
            managed = true;  // never lowered while the worker runs
    CommitTransactionCommand();
}

// Copies this database's entries that need work, so that no lock is held while statements run. The
// array lives in the caller's memory context, which retry_loop resets with each pass.
WorkItem *collect_items(int *count) {
    TimestampTz now = GetCurrentTimestamp();
    LWLockAcquire(queue_state->list_lock, LW_SHARED);
    // The shared lock keeps others from adding entries under the exclusive lock, so the count
    // taken here bounds the scan. The extra element covers an empty list.
    auto *items = static_cast<WorkItem *>(
        palloc(sizeof(WorkItem) * (hash_get_num_entries(shared_retry_list) + 1)));
    int n = 0;
    HASH_SEQ_STATUS seq;
    hash_seq_init(&seq, shared_retry_list);
    retry_entry *entry;
    while ((entry = static_cast<retry_entry *>(hash_seq_search(&seq))) != nullptr) {
        if (entry->key.database_oid != MyDatabaseId)
            continue;
        // A waiting entry not yet due has its row written already and is left alone. A pending one
        // is taken whatever its time, because its row must still be changed. In an unmanaged
        // database nothing is skipped, since every listed message is to be deleted.
        if (managed && entry->entry_state == kEntryWaiting && entry->next_try_at > now)
            continue;
        items[n++] = WorkItem{*entry, kLeave, false};
    }
    LWLockRelease(queue_state->list_lock);
    *count = n;
    return items;
}

void remove_shared_entry(const RetryKey &key) {
    LWLockAcquire(queue_state->list_lock, LW_EXCLUSIVE);
    hash_search(shared_retry_list, &key, HASH_REMOVE, nullptr);
    LWLockRelease(queue_state->list_lock);
}

// The table is gone: its entries go too.
void drop_table_items(WorkItem *items, int count, int from) {
    // Starting at the current item is enough, as the loop has dealt with all items before it.
    // Marking the rest as done spares a failed lookup or statement for each further message of the
    // same table.
    Oid relid = items[from].entry.key.queue_relid;
    for (int i = from; i < count; i++) {
        if (items[i].done || items[i].entry.key.queue_relid != relid)
            continue;
        items[i].done = true;
        remove_shared_entry(items[i].entry.key);
    }
}

// A consumer may have entered the message again while this item ran: such an
// entry is left for the next pass rather than overwritten or removed.
bool unchanged(const retry_entry *shared, const retry_entry &seen) {
    // If the item was copied with 3 retries left and the entry now says 2, a newer registration
    // has replaced it, and the result of this item no longer applies.
    return shared->entry_state == seen.entry_state && shared->next_try_at == seen.next_try_at &&
           shared->remaining_retries == seen.remaining_retries;
}

// Settles the shared entry after the row's change was committed. The entry is looked up again by
// key, since a pointer from the earlier scan would not be valid once the lock was released.
void apply_outcome(const WorkItem &item) {
    if (item.outcome == kLeave)
        return;
    LWLockAcquire(queue_state->list_lock, LW_EXCLUSIVE);
    auto *shared = static_cast<retry_entry *>(
        hash_search(shared_retry_list, &item.entry.key, HASH_FIND, nullptr));
    bool wake = false;
    if (shared != nullptr && unchanged(shared, item.entry)) {
        if (item.outcome == kMadeWaiting) {
            shared->entry_state = kEntryWaiting;
            wake = true;
        } else {
            hash_search(shared_retry_list, &item.entry.key, HASH_REMOVE, nullptr);
        }
    }
    LWLockRelease(queue_state->list_lock);
    // The launcher is signalled only after list_lock is released, because queue_wake_launcher
    // takes a lock of its own.
    if (wake)
        queue_wake_launcher();
}

// Handles one entry in its own transaction, so a failure does not undo the items before it. An
// error other than a missing table or column ends the worker and leaves the shared entry in place,
// ready to be collected again.
void process_item(WorkItem *items, int count, int index, Oid nsp) {
    WorkItem &item = items[index];
    MemoryContext worker_cxt = CurrentMemoryContext;
    StartTransactionCommand();
    // An invalid schema counts as a missing table, so entries are also cleared in a database where
    // crv_queue is not set up.
    char *table = OidIsValid(nsp) ? queue_table_name(item.entry.key.queue_relid, nsp) : nullptr;
    if (table == nullptr) {
        CommitTransactionCommand();
        drop_table_items(items, count, index);
        return;
    }
    PushActiveSnapshot(GetTransactionSnapshot());
    OwnerContext owner = enter_owner(item.entry.key.queue_relid);
    int ret = SPI_connect();
    if (ret != SPI_OK_CONNECT)
        ereport(ERROR, (errmsg("%d database retry worker's SPI_connect call failed: %s",
                               int(MyDatabaseId), SPI_result_code_string(ret))));
    char *query;
    int expected;
    // A pending entry with -1 has used up its retries, so its message is deleted. A waiting entry
    // with -1 does not match: its last try is still to come, and it goes to the update below to be
    // made ready.
    if ((item.entry.remaining_retries == -1 && item.entry.entry_state == kEntryPending) ||
        !managed) {
        query = psprintf("DELETE FROM %s.%s WHERE msgid = %lld", kSchema, quote_identifier(table),
                         static_cast<long long>(item.entry.key.msgid));
        expected = SPI_OK_DELETE;
        item.outcome = kDone;
        if (!managed)
            ereport(LOG, (errmsg("crv_queue: deleting message %lld of queue table \"%s\": database "
                                 "\"%s\" is not "
                                 "in crv_queue.database_with_managed_retry",
                                 static_cast<long long>(item.entry.key.msgid), table,
                                 get_database_name(MyDatabaseId))));
    } else {
        Outcome outcome;
        query = build_retry_update(item.entry, table, &outcome);
        expected = SPI_OK_UPDATE;
        item.outcome = outcome;
    }
    bool failed = false;
    ErrorData *error = nullptr;
    PG_TRY();
    {
        ret = SPI_execute(query, false, 0);
    }
    PG_CATCH();
    {
        // The error is copied into the context that was current before the transaction began; a
        // copy in the transaction's memory would be gone after the abort.
        MemoryContextSwitchTo(worker_cxt);
        error = CopyErrorData();
        FlushErrorState();
        failed = true;
    }
    PG_END_TRY();
    if (failed) {
        // The abort ends SPI and restores the user and the settings.
        AbortCurrentTransaction();
        // The table was dropped or altered after its name was looked up. This is treated like a
        // table that was already missing.
        if (error->sqlerrcode == ERRCODE_UNDEFINED_TABLE ||
            error->sqlerrcode == ERRCODE_UNDEFINED_COLUMN) {
            FreeErrorData(error);
            drop_table_items(items, count, index);
            return;
        }
        // This path does not pass through worker_exit, so the segment is detached here before the
        // error is thrown on.
        if (segment != nullptr)
            dsm_detach(segment);
        segment = nullptr;
        ReThrowError(error);
    }
    if (ret != expected) {
        ereport(
            LOG,
            (errmsg("%d database retry worker's SPI_execute call failed executing query \"%s\": %s",
                    int(MyDatabaseId), query, SPI_result_code_string(ret))));
        // The entry is kept as it was, so a later pass can collect it again.
        item.outcome = kLeave;
    }
    leave_owner(owner);
    SPI_finish();
    PopActiveSnapshot();
    CommitTransactionCommand();
    item.done = true;
    // Must follow the commit. Were the entry removed first and the commit then failed, the message
    // would lose its retry; in this order, a worker that stops in between merely leaves an entry
    // whose work is repeated.
    apply_outcome(item);
}

// Repeats passes over the shared list until one finds nothing and the launcher has announced
// nothing since that pass began.
[[noreturn]] void retry_loop(Oid nsp) {
    MemoryContext pass_cxt =
        AllocSetContextCreate(TopMemoryContext, "crv_queue retry pass", ALLOCSET_DEFAULT_SIZES);
    for (;;) {
        if (got_sigterm)
            worker_exit(0);
        CHECK_FOR_INTERRUPTS();
        // Must come before the list is read. Work announced earlier is seen by the scan that
        // follows; work announced later changes the state again, so finish_if_idle fails and
        // another pass is made.
        pg_atomic_write_u32(&control->worker_state, kWorkerRunning);
        if (got_sighup)
            reload_settings();
        MemoryContextReset(pass_cxt);
        MemoryContext old = MemoryContextSwitchTo(pass_cxt);
        int count;
        WorkItem *items = collect_items(&count);
        if (count == 0) {
            if (finish_if_idle())
                worker_exit(0);
            MemoryContextSwitchTo(old);
            continue;  // the launcher announced more work
        }
        for (int i = 0; i < count; i++) {
            if (got_sigterm)
                worker_exit(0);
            if (!items[i].done)
                process_item(items, count, i, nsp);
            // Transactions in process_item change the current context; the next item must start in
            // the one that outlives them.
            MemoryContextSwitchTo(pass_cxt);
        }
        MemoryContextSwitchTo(old);
    }
}

}  // namespace

}  // namespace crv::queue

using namespace crv::queue;

void queue_retry_worker_workhorse(Datum arg) {
    pqsignal(SIGHUP, handle_sighup);
    pqsignal(SIGTERM, handle_sigterm);
    // Signals are let in only after both handlers are in place.
    BackgroundWorkerUnblockSignals();
    segment = dsm_attach(DatumGetUInt32(arg));
    if (segment == nullptr)
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("retry worker unable to map dynamic shared memory segment")));
    control = static_cast<RetryWorkerControl *>(dsm_segment_address(segment));
    // A segment already marked as finished asks for no work, so the worker leaves without
    // connecting.
    if (pg_atomic_read_u32(&control->worker_state) == kWorkerFinished)
        worker_exit(0);
    pg_atomic_write_u32(&control->worker_state, kWorkerRunning);

    WorkerMode mode = static_cast<WorkerMode>(control->mode);
    if (mode == kModeRecovery) {
        char name[sizeof(control->database_name)];
        strlcpy(name, control->database_name, sizeof(name));
        if (name[0] == '\0')
            ereport(ERROR, (errmsg("Database name cannot be empty")));
        BackgroundWorkerInitializeConnection(name, nullptr, 0);
    } else {
        if (!OidIsValid(control->database_oid))
            ereport(ERROR, (errmsg("Invalid database id")));
        BackgroundWorkerInitializeConnectionByOid(control->database_oid, InvalidOid, 0);
    }

    StartTransactionCommand();
    Oid nsp = get_namespace_oid(kSchema, true);
    CommitTransactionCommand();

    if (!OidIsValid(nsp)) {
        ereport(LOG,
                (errmsg("crv_queue has not been initialized in database %d", int(MyDatabaseId))));
        if (mode == kModeRecovery) {
            // A plain write is enough here and after process_recovery: a recovery worker makes a
            // single pass and does not look for announced work.
            pg_atomic_write_u32(&control->worker_state, kWorkerFinished);
            worker_exit(0);
        }
        LWLockAcquire(queue_state->list_lock, LW_EXCLUSIVE);
        HASH_SEQ_STATUS seq;
        hash_seq_init(&seq, shared_retry_list);
        retry_entry *entry;
        // Removing the entry that the scan has just returned is allowed by the hash table; the
        // exclusive lock keeps others out meanwhile.
        while ((entry = static_cast<retry_entry *>(hash_seq_search(&seq))) != nullptr)
            if (entry->key.database_oid == MyDatabaseId)
                hash_search(shared_retry_list, &entry->key, HASH_REMOVE, nullptr);
        LWLockRelease(queue_state->list_lock);
        // If more work was announced, the worker falls through to retry_loop with the invalid
        // schema, and process_item drops the entries it finds there.
        if (finish_if_idle())
            worker_exit(0);
    }
    if (mode == kModeRecovery) {
        process_recovery(nsp);
        pg_atomic_write_u32(&control->worker_state, kWorkerFinished);
        worker_exit(0);
    }
    retry_loop(nsp);
}
