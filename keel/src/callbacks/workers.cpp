// The callbacks manager and its executors.  The manager reads the functions
// registered for each event in keel_db and runs them one at a time, each in
// an executor connected to the function's database as its executor role,
// within the time budget of the event.  An executor finds the function by
// its registered name and the event's argument types and calls it with the
// event's values bound as arguments; no SQL text is built from them.
#include "host/pg.hpp"

// Takes events from shared memory and, for each, looks up the registered functions and runs them
// in separate short-lived processes. The manager copies one row and one event into a fresh segment
// per callback, starts an executor on it and waits for that process to stop before starting the
// next. The executor copies the pair out, connects with the database and role named in the row,
// and calls the function through the function manager in its own transaction. Errors in a callback
// end in the executor's log, so the manager goes on with the following row.
CRV_PG_BEGIN
#include "access/xact.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "parser/parse_func.h"
#include "pgstat.h"
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/dsm.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "tcop/tcopprot.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/regproc.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"
#include "utils/timestamp.h"
#include "utils/varlena.h"

PGDLLEXPORT void keel_callbacks_manager_main(Datum arg);
// Found by its name as a string when the worker starts, so the name here and the one in
// start_executor_bgw must change together.
PGDLLEXPORT void keel_callback_executor_main(Datum arg);
CRV_PG_END

#include <cstring>

#include "callbacks/callbacks.hpp"
#include "callbacks/shm.hpp"
#include "basics/settings.hpp"
#include "basics/log.hpp"

namespace keel {

namespace {

// Maps the segment whose handle came in as the worker's start argument. Nothing here detaches it,
// so the returned address stays valid for the process's further work. A handle whose segment is
// already gone raises an error, which ends the worker.
void *attach(Datum arg) {
    dsm_segment *seg = dsm_attach(DatumGetUInt32(arg));
    if (seg == nullptr)
        KEEL_MSG(ERROR, "Could not attach to shmem");
    return dsm_segment_address(seg);
}

// A background worker starts with signals blocked, so the handlers go in before they are let
// through. With die as the SIGTERM handler, the termination sent by wait_executor becomes an error
// at the next interrupt check, even in the middle of a callback.
void worker_signals() {
    pqsignal(SIGHUP, SignalHandlerForConfigReload);
    pqsignal(SIGTERM, die);
    BackgroundWorkerUnblockSignals();
}

// The registrations of one event, in priority order (NIL when none or when
// they cannot be read).
List *get_callbacks_by_event(int32 event) {
    // Assigned inside PG_TRY and read after it, hence volatile: without it the longjmp of an error
    // could leave the local with an undefined value.
    List *volatile rows = NIL;
    // Taken before the transaction starts, since that switches to a context that is gone at
    // commit. The rows returned to the caller must live here.
    MemoryContext cxt = CurrentMemoryContext;
    StartTransactionCommand();
    PushActiveSnapshot(GetTransactionSnapshot());
    PG_TRY();
    {
        if (SPI_connect() != SPI_OK_CONNECT)
            KEEL_MSG(ERROR, "could not connect using SPI");
        Oid types[1] = {TEXTOID};
        Datum values[1] = {CStringGetTextDatum(keel_event_name(event))};
        int rc = SPI_execute_with_args(
            "SELECT func, db, executor, priority FROM keel.callbacks WHERE event = $1 "
            "ORDER BY priority ASC, id ASC",
            1, types, values, nullptr, true, 0);
        // An unexpected result code or an empty result is no error: the list stays NIL, and SPI
        // and the transaction are still closed below.
        if (rc != SPI_OK_SELECT) {
            KEEL_MSG(WARNING, "Could not select callbacks list");
        } else if (SPI_processed == 0) {
            KEEL_MSG(DEBUG1, "There are no callbacks for event \"%s\"", keel_event_name(event));
        } else {
            for (uint64 i = 0; i < SPI_processed; i++) {
                HeapTuple tup = SPI_tuptable->vals[i];
                TupleDesc desc = SPI_tuptable->tupdesc;
                // The row goes into the caller's context because SPI_finish frees what was
                // allocated in SPI's own context, including the strings SPI_getvalue returns. That
                // is why their bytes are copied into the row's fixed arrays.
                auto *row = static_cast<KcbRow *>(MemoryContextAllocZero(cxt, sizeof(KcbRow)));
                row->event = event;
                char *func = SPI_getvalue(tup, desc, 1);
                char *db = SPI_getvalue(tup, desc, 2);
                char *executor = SPI_getvalue(tup, desc, 3);
                char *priority = SPI_getvalue(tup, desc, 4);
                // A null column becomes an empty string and a null priority becomes 0. strlcpy
                // cuts a value to the array and always terminates it; registration refuses names
                // that would not fit.
                strlcpy(row->func, func ? func : "", sizeof row->func);
                strlcpy(row->db, db ? db : "", sizeof row->db);
                strlcpy(row->executor, executor ? executor : "", sizeof row->executor);
                row->priority = priority ? pg_strtoint32(priority) : 0;
                // lappend allocates the list in the current context, which here is SPI's, so it
                // too must be made in the caller's context to outlive SPI_finish.
                MemoryContext old = MemoryContextSwitchTo(cxt);
                rows = lappend(rows, row);
                MemoryContextSwitchTo(old);
            }
        }
        if (SPI_finish() != SPI_OK_FINISH)
            KEEL_MSG(WARNING, "Could not finish SPI when getting callbacks list");
        PopActiveSnapshot();
        CommitTransactionCommand();
    }
    PG_CATCH();
    {
        // The error leaves the process in the error context, so the switch comes before anything
        // else. The report is sent, the error state cleared and the transaction aborted, which
        // also drops the snapshot and the SPI connection. The event then counts as having no
        // callbacks and the manager lives on.
        MemoryContextSwitchTo(cxt);
        KEEL_MSG(WARNING, "Query for getting callbacks failed");
        EmitErrorReport();
        FlushErrorState();
        AbortCurrentTransaction();
        rows = NIL;
    }
    PG_END_TRY();
    // Commit and abort change the current context, so the caller's is put back on both paths.
    MemoryContextSwitchTo(cxt);
    return rows;
}

// Returns a handle the caller must pfree, or null when no worker slot was free, in which case this
// callback is skipped. The name and type are cut to BGW_MAXLEN by snprintf.
BackgroundWorkerHandle *start_executor_bgw(const KcbRow *row, dsm_handle handle) {
    BackgroundWorker worker;
    // Fills the whole structure, which is uninitialised until then, so it has to precede the
    // writes to the name and type.
    kcb_describe_worker(&worker, "keel_callback_executor_main", handle);
    snprintf(worker.bgw_name, BGW_MAXLEN, "Callback executor %s %s %s", row->func, row->db,
             row->executor);
    snprintf(worker.bgw_type, BGW_MAXLEN, "Keel Callback executor");
    BackgroundWorkerHandle *out = nullptr;
    if (!RegisterDynamicBackgroundWorker(&worker, &out)) {
        KEEL_MSG(WARNING,
                 "Could not create background worker for executing callbacks."
                 "Probably you need to increase \"max_worker_processes\".");
        return nullptr;
    }
    return out;
}

// Waits for the executor to stop, at most budget_ms; terminates it when the
// budget runs out.
void wait_executor(BackgroundWorkerHandle *handle, long budget_ms) {
    TimestampTz start = GetCurrentTimestamp();
    for (;;) {
        // Lets a SIGTERM sent to the manager end it here, where it spends the time a callback
        // takes.
        CHECK_FOR_INTERRUPTS();
        pid_t pid;
        // Only a stopped worker ends the wait. One that has not started yet is waited for like a
        // running one, so start-up time counts against the budget.
        if (GetBackgroundWorkerPid(handle, &pid) == BGWH_STOPPED)
            return;
        // Timestamps are in microseconds and the budget in milliseconds. With a budget of 5000 and
        // 1200000 microseconds gone, 3800 is left. It is computed anew on each pass, so unrelated
        // latch wakeups do not lengthen the wait.
        long left = budget_ms - static_cast<long>((GetCurrentTimestamp() - start) / 1000);
        if (left <= 0) {
            KEEL_MSG(DEBUG1, "Background worker timeout expired (timeout: %ld)", budget_ms);
            // Termination is a request, so the shutdown is awaited as well; otherwise the next
            // callback could start while this one is still running.
            TerminateBackgroundWorker(handle);
            (void)WaitForBackgroundWorkerShutdown(handle);
            return;
        }
        int rc = WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_POSTMASTER_DEATH, left,
                           WAIT_EVENT_BGWORKER_SHUTDOWN);
        // The reset comes before the loop looks at the worker's state again, so a stop reported in
        // between sets the latch anew and is not missed.
        ResetLatch(MyLatch);
        if (rc & WL_POSTMASTER_DEATH)
            return;
    }
}

// All callbacks of one event share one budget, counted from after the rows are read. With a
// timeout of 5000 ms and a first callback that takes 3000, the second may use 2000. Rows left when
// the budget goes below zero are not run. The next event starts with the full budget again.
void run_event(const KeelEvent &event) {
    List *rows = get_callbacks_by_event(event.type);
    TimestampTz start = GetCurrentTimestamp();
    long budget = keel_callbacks_timeout;
    foreach_ptr(KcbRow, row, rows) {
        dsm_segment *seg = dsm_create(sizeof(KcbExecutorSegment), 0);
        auto *shm = static_cast<KcbExecutorSegment *>(dsm_segment_address(seg));
        // Both are copied in before the worker is registered, so the executor finds them complete
        // whenever it attaches.
        shm->row = *row;
        shm->event = event;
        BackgroundWorkerHandle *handle = start_executor_bgw(row, dsm_segment_handle(seg));
        if (handle != nullptr) {
            wait_executor(handle, budget);
            pfree(handle);
        }
        // The manager keeps its mapping until the executor has stopped, because a segment with no
        // mapping left is destroyed and a late executor could not attach. When no worker could be
        // started, this detach is what frees the segment.
        dsm_detach(seg);
        budget = keel_callbacks_timeout - static_cast<long>((GetCurrentTimestamp() - start) / 1000);
        if (budget < 0) {
            KEEL_MSG(WARNING, "Callbacks timed out! (Timeout: %d, Event: %s)",
                     keel_callbacks_timeout, keel_event_name(event.type));
            break;
        }
    }
    list_free_deep(rows);
    KEEL_MSG(LOG, "All callbacks have been executed for event %s", keel_event_name(event.type));
}

// The function registered under name for this event's argument types.
Oid find_callback(const char *name, int32 event, Oid *types, int *nargs) {
    *nargs = keel_event_signature(event, types);
    // The lookup is done afresh in the function's own database, where it may have been dropped or
    // replaced since it was registered. A missing function raises an error, which the executor's
    // main function catches.
    List *names = stringToQualifiedNameList(name, nullptr);
    Oid fn = LookupFuncName(names, *nargs, types, false);
    HeapTuple tup = SearchSysCache1(PROCOID, ObjectIdGetDatum(fn));
    if (!HeapTupleIsValid(tup))
        elog(ERROR, "cache lookup failed for function %u", fn);
    auto *proc = reinterpret_cast<Form_pg_proc>(GETSTRUCT(tup));
    // proc points into the cached tuple, so the answer is taken before the tuple is released.
    // Procedures, aggregates, window functions and set-returning functions are refused, as this
    // call expects one plain result.
    bool usable = !proc->proretset && proc->prokind == PROKIND_FUNCTION;
    ReleaseSysCache(tup);
    if (!usable)
        ereport(ERROR, (errcode(ERRCODE_WRONG_OBJECT_TYPE),
                        errmsg("[Keel] callback %s must be a function returning one value", name)));
    return fn;
}

// Builds the arguments by hand and calls the function directly. The order and types in each case
// must agree with what keel_event_signature gives for that event, since the Datums carry no type
// of their own. The row was selected for this event's type, so row.event and ev.type are the same.
void call_callback(const KcbRow &row, const KeelEvent &ev) {
    Oid types[4];
    int nargs = 0;
    Oid fn = find_callback(row.func, row.event, types, &nargs);
    Datum args[4] = {};
    switch (ev.type) {
    case LEADER_CHANGED:
    case LEADER_STATE_IS_RW:
    case LEADER_CHANGE_STARTED:
        args[0] = Int32GetDatum(ev.first);
        args[1] = CStringGetTextDatum(ev.host);
        args[2] = Int32GetDatum(ev.port);
        break;
    case TERM_CHANGED:
        args[0] = Int32GetDatum(ev.first);
        args[1] = Int32GetDatum(ev.second);
        break;
    case NODE_ADDED:
        args[0] = Int32GetDatum(ev.first);
        args[1] = CStringGetTextDatum(ev.host);
        args[2] = Int32GetDatum(ev.port);
        args[3] = CStringGetTextDatum(ev.mode);
        break;
    case NODE_REMOVED: args[0] = Int32GetDatum(ev.first); break;
    default: break;
    }
    FmgrInfo flinfo;
    fmgr_info(fn, &flinfo);
    // Room for four arguments, the most an event has here (NODE_ADDED). A larger event needs this,
    // types and args to grow together.
    LOCAL_FCINFO(fcinfo, 4);
    InitFunctionCallInfoData(*fcinfo, &flinfo, nargs, InvalidOid, nullptr, nullptr);
    for (int i = 0; i < nargs; i++) {
        fcinfo->args[i].value = args[i];
        fcinfo->args[i].isnull = false;
    }
    // The function may be strict, and its result is not used.
    (void)FunctionCallInvoke(fcinfo);
}

}  // namespace

}  // namespace keel

void keel_callbacks_manager_main(Datum arg) {
    using namespace keel;
    worker_signals();
    auto *shm = static_cast<KcbManagerSegment *>(attach(arg));
    // With no role given, the connection runs as the bootstrap superuser. The roles of the
    // callbacks come into play in the executors.
    BackgroundWorkerInitializeConnection("keel_db", nullptr, 0);
    for (uint64 i = 0; i < shm->count; i++)
        run_event(shm->events[i]);
}

void keel_callback_executor_main(Datum arg) {
    using namespace keel;
    worker_signals();
    // The segment is read before connecting because the database and the role to connect with are
    // in it.
    auto *shm = static_cast<KcbExecutorSegment *>(attach(arg));
    // Private copies, so nothing after this point depends on the shared memory.
    KcbRow row = shm->row;
    KeelEvent event = shm->event;
    BackgroundWorkerInitializeConnection(row.db, row.executor, 0);
    KEEL_MSG(LOG, "Executing callback - sql func: %s, db: %s, user: %s, priority: %d", row.func,
             row.db, row.executor, row.priority);
    MemoryContext cxt = CurrentMemoryContext;
    StartTransactionCommand();
    // A function that runs queries needs an active snapshot, and a direct call, unlike a query,
    // does not set one up.
    PushActiveSnapshot(GetTransactionSnapshot());
    PG_TRY();
    {
        call_callback(row, event);
        KEEL_MSG(LOG, "Successfully executed %s", row.func);
        PopActiveSnapshot();
        CommitTransactionCommand();
    }
    PG_CATCH();
    {
        // A failing callback is logged and rolled back, and the worker then returns normally. The
        // manager learns just that the process stopped, not whether the function succeeded.
        MemoryContextSwitchTo(cxt);
        EmitErrorReport();
        FlushErrorState();
        KEEL_MSG(WARNING, "There was an error when executing \"%s\"", row.func);
        AbortCurrentTransaction();
    }
    PG_END_TRY();
}
