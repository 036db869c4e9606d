// The "deadlock detector" monitor task: once some lock wait of this server
// has lasted the deadlock timeout, it collects the wait-for edges of every
// replication group, looks for a cycle that crosses groups, checks that it
// still stands and cancels its victim when the victim is a backend of this
// group.  Every group's detector picks the same victim for a cycle, so one
// cycle costs one transaction.
#include "monitor/deadlock_graph.hpp"
#include "monitor/deadlock_report.hpp"
#include "monitor/monitor.hpp"
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "shared_state.hpp"
#include "host/quillet_host.hpp"
#include "pgfdw/pgfdw.hpp"
#include "sql_runner/sql.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "executor/spi.h"
#include "foreign/foreign.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "port/atomics.h"
#include "storage/lock.h"
#include "storage/proc.h"
#include "storage/procarray.h"
#include "utils/backend_status.h"
#include "utils/snapmgr.h"
CRV_PG_END

#include <cstring>

namespace quillet {

namespace {

constexpr const char *kGraphQuery =
    "select wait_rgid, wait_vxid, hold_rgid, hold_vxid, waiter_application_name, "
    "holder_application_name from quillet.lock_graph";

// The stand-in of the host's deadlock-timeout hook: a lock wait of this
// server older than deadlock_timeout.
constexpr const char *kLongWaitQuery =
    "select 1 from pg_catalog.pg_locks where not granted and waitstart < "
    "pg_catalog.clock_timestamp() - pg_catalog.current_setting('deadlock_timeout')::interval "
    "limit 1";

bool armed = false;

void report(const char *activity) { pgstat_report_activity(STATE_RUNNING, activity); }

void spi_connect() {
    int rc = SPI_connect();
    if (rc != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed: %d", rc);
}

void spi_execute(const char *sql) {
    int rc = SPI_execute(sql, true, 0);
    if (rc != SPI_OK_SELECT)
        elog(ERROR, "SPI_execute failed: %d", rc);
}

bool long_lock_wait() {
    spi_connect();
    spi_execute(kLongWaitQuery);
    bool found = SPI_processed > 0;
    SPI_finish();
    return found;
}

void deadlock_timeout_hook(bool deadlock_found) {
    if (!deadlock_found && quillet_state != nullptr)
        pg_atomic_write_u32(&quillet_state->deadlock_check_requested, 1);
}

void add_local_edges(HTAB *graph) {
    spi_connect();
    spi_execute(kGraphQuery);
    // The edges go to the graph's context, not SPI's.
    for (uint64 i = 0; i < SPI_processed; i++) {
        HeapTuple row = SPI_tuptable->vals[i];
        TupleDesc desc = SPI_tuptable->tupdesc;
        add_to_lock_graph(graph, SPI_getvalue(row, desc, 1), SPI_getvalue(row, desc, 2),
                          SPI_getvalue(row, desc, 3), SPI_getvalue(row, desc, 4),
                          SPI_getvalue(row, desc, 5), SPI_getvalue(row, desc, 6));
    }
    SPI_finish();
}

char *value_or_null(PGresult *res, int row, int column) {
    return PQgetisnull(res, row, column) ? nullptr : PQgetvalue(res, row, column);
}

// The result is cleared also when a row fails to parse.
void add_result_edges(HTAB *graph, PGresult *res) {
    PG_TRY();
    {
        for (int i = 0; i < PQntuples(res); i++)
            add_to_lock_graph(graph, value_or_null(res, i, 0), value_or_null(res, i, 1),
                              value_or_null(res, i, 2), value_or_null(res, i, 3),
                              value_or_null(res, i, 4), value_or_null(res, i, 5));
    }
    PG_CATCH();
    {
        PQclear(res);
        PG_RE_THROW();
    }
    PG_END_TRY();
    PQclear(res);
}

void add_remote_edges(HTAB *graph, int rgid) {
    UserMapping *user;
    PGconn *conn = GroupConnection(rgid, &user, "");
    if (conn == nullptr)
        return;
    PGresult *res = ExSendQuery(conn, kGraphQuery, true, false);
    if (PQresultStatus(res) == PGRES_TUPLES_OK && PQnfields(res) == 6)
        add_result_edges(graph, res);
    else
        PQclear(res);
    FreeConnection(user);
}

void add_group_edges(HTAB *graph, int rgid, MemoryContext context) {
    PG_TRY();
    {
        if (rgid == MyRgid)
            add_local_edges(graph);
        else
            add_remote_edges(graph, rgid);
    }
    PG_CATCH();
    {
        MonitorRecoverFromError(context, WARNING, "", true);
    }
    PG_END_TRY();
}

HTAB *build_lock_graph(List *rgids) {
    MemoryContext context = GetDeadlockMonitorContext();
    HTAB *graph = lock_graph_create(context);
    ListCell *cell;
    foreach (cell, rgids)
        add_group_edges(graph, lfirst_int(cell), context);
    lock_graph_freeze(graph);
    return graph;
}

List *cycle_groups(List *cycle) {
    List *rgids = NIL;
    ListCell *cell;
    foreach (cell, cycle)
        rgids = list_append_unique_int(rgids, static_cast<GraphNode *>(lfirst(cell))->rgid);
    return rgids;
}

bool cycle_stands(List *cycle) {
    HTAB *again = build_lock_graph(cycle_groups(cycle));
    ListCell *cell;
    foreach (cell, cycle)
        if (!lock_graph_has_waiter(again, *static_cast<GraphNode *>(lfirst(cell))))
            return false;
    return true;
}

bool node_less(const GraphNode &a, const GraphNode &b) {
    if (a.rgid != b.rgid)
        return a.rgid < b.rgid;
    if (a.proc != b.proc)
        return a.proc < b.proc;
    return a.lxid < b.lxid;
}

// The victim of a cycle, the same for every group's detector: among the
// nodes that wait for a lock of their own server (the next node of the
// cycle is in the same group; a crossing edge is a session waiting for
// its other half), those of applications not to be avoided when there are
// any, the smallest.  Cancelling it ends its lock wait.
const GraphNode *choose_victim(List *cycle) {
    const GraphNode *best = nullptr;
    bool best_skip = true;
    for (int i = 0; i + 1 < list_length(cycle); i++) {
        const auto *node = static_cast<GraphNode *>(list_nth(cycle, i));
        const auto *next = static_cast<GraphNode *>(list_nth(cycle, i + 1));
        if (node->rgid != next->rgid)
            continue;
        if (best == nullptr || (best_skip && !node->skip) ||
            (best_skip == node->skip && node_less(*node, *best))) {
            best = node;
            best_skip = node->skip;
        }
    }
    return best;
}

// The lock wait of the victim's backend: its identity is taken once the
// cycle is found and checked again right before the cancel, so that a
// backend whose wait ended meanwhile (it got the lock, or gave up) is not
// cancelled for a cycle it has left.
struct VictimWait {
    int32 proc_number;
    int pid;
    uint32 lxid;
    LOCKTAG tag;
    LOCKMODE mode;
    uint64 wait_start;
};

LWLock *partition_lock(const LOCKTAG &tag) { return LockHashPartitionLock(LockTagHashCode(&tag)); }

// Whether the backend still waits in the same wait.  The caller holds the
// partition lock of wait.tag: nobody can grant that lock or take the
// backend off its queue meanwhile, and a waitLock whose tag matches is that
// partition's lock.
bool still_waits(PGPROC *proc, const VictimWait &wait) {
    const LOCK *lock = proc->waitLock;
    return lock != nullptr && proc->waitStatus == PROC_WAIT_STATUS_WAITING &&
           proc->pid == wait.pid && static_cast<uint32>(proc->vxid.lxid) == wait.lxid &&
           proc->waitLockMode == wait.mode && memcmp(&lock->tag, &wait.tag, sizeof(LOCKTAG)) == 0 &&
           pg_atomic_read_u64(&proc->waitStart) == wait.wait_start;
}

// The wait of the victim's backend while it still runs the cycle's
// transaction and waits for a lock; false otherwise.
bool capture_wait(const GraphNode &victim, VictimWait *wait) {
    PGPROC *proc = ProcNumberGetProc(victim.proc);
    if (proc == nullptr)
        return false;
    LWLockAcquire(&proc->fpInfoLock, LW_EXCLUSIVE);
    bool same = static_cast<uint32>(proc->vxid.lxid) == victim.lxid;
    int pid = proc->pid;
    LWLockRelease(&proc->fpInfoLock);
    if (!same || pid == 0)
        return false;
    // Read unlocked, then confirmed under the partition lock the tag names:
    // a torn read fails the confirmation.
    const LOCK *lock = *static_cast<LOCK *const volatile *>(&proc->waitLock);
    if (lock == nullptr)
        return false;
    *wait = VictimWait{victim.proc,        pid,
                       victim.lxid,        {},
                       proc->waitLockMode, pg_atomic_read_u64(&proc->waitStart)};
    memcpy(&wait->tag, &lock->tag, sizeof(LOCKTAG));
    LWLock *partition = partition_lock(wait->tag);
    LWLockAcquire(partition, LW_SHARED);
    bool waiting = still_waits(proc, *wait);
    LWLockRelease(partition);
    return waiting;
}

enum class CancelResult { kCanceled, kNotWaiting, kFailed };

// Cancels the victim only while it still waits in the captured wait: the
// check and the signal happen under the lock's partition lock, so the lock
// cannot be granted in between.  A cancel that arrives later still finds
// the backend in that wait, or on its way out of it by the cancel.  Under
// that lock nothing may raise, allocate, read catalogs or wait: every lock
// request of this partition queues behind it.  The backend status copy and
// the sweep of dead marks are done before it is taken.
CancelResult cancel_if_still_waiting(const VictimWait &wait) {
    PGPROC *proc = ProcNumberGetProc(wait.proc_number);
    if (proc == nullptr)
        return CancelResult::kNotWaiting;
    TimestampTz started;
    if (!PrepareDeadlockVictim(wait.pid, &started))
        return CancelResult::kNotWaiting;
    LWLock *partition = partition_lock(wait.tag);
    int signal_errno = 0;
    bool waiting = false;
    VictimSignal sent = VictimSignal::kFailed;
    LWLockAcquire(partition, LW_SHARED);
    if (still_waits(proc, wait)) {
        waiting = true;
        sent = SignalDeadlockVictim(wait.pid, started, &signal_errno);
    }
    LWLockRelease(partition);
    if (!waiting)
        return CancelResult::kNotWaiting;
    ReportVictimSignalFailure(wait.pid, sent, signal_errno);
    return sent == VictimSignal::kSent ? CancelResult::kCanceled : CancelResult::kFailed;
}

void break_cycle(List *cycle, const VictimWait &wait) {
    char *details = describe_cycle(cycle);
    if (details == nullptr)
        return;  // a member no longer runs its transaction: the cycle moved on
    CancelResult result = cancel_if_still_waiting(wait);
    if (result == CancelResult::kNotWaiting)
        ereport(LOG, (errhidestmt(true), errhidecontext(true),
                      errmsg("distributed deadlock victim PID %d no longer waits for its lock, "
                             "not canceled",
                             wait.pid)));
    if (result != CancelResult::kCanceled)
        return;
    ereport(LOG, (errcode(ERRCODE_T_R_DEADLOCK_DETECTED), errhidestmt(true), errhidecontext(true),
                  errmsg("distributed deadlock detected"), errdetail_log("%s", details)));
}

void detect() {
    MemoryContext context = GetDeadlockMonitorContext();
    MemoryContextSwitchTo(context);
    List *rgids = GetRepgroups();
    HTAB *graph = nullptr;
    if (rgids != NIL) {
        report("deadlock detection: building graph of locks");
        graph = build_lock_graph(rgids);
    }
    report("deadlock detection: looking for deadlock in graph");
    List *cycle = graph != nullptr ? lock_graph_search(graph) : NIL;
    if (cycle == NIL) {
        armed = false;
        return;
    }
    // The victim's wait is taken before the re-check: the cancel then
    // requires that the victim never left it.
    const GraphNode *victim = choose_victim(cycle);
    VictimWait wait{};
    bool ours = victim != nullptr && victim->rgid == MyRgid;
    if (ours && !capture_wait(*victim, &wait))
        return;
    // A cycle seen in pieces may have moved on meanwhile.
    if (!cycle_stands(cycle))
        return;
    report("deadlock detection: breaking deadlock");
    if (ours)
        break_cycle(cycle, wait);  // otherwise another group's detector owns it
    crv::host::pgstat_monitor_report(true, false, false, false);
}

}  // namespace

void DeadlockMonitorRegister() { crv::host::deadlock_timeout_hook = deadlock_timeout_hook; }

void MonitorDeadlockDetector() {
    MemoryContext context = GetDeadlockMonitorContext();
    StartTransactionCommand();
    pgstat_report_activity(STATE_RUNNING, "deadlock detection: starting");
    if (!CheckExtensionVersion(true)) {
        CommitTransactionCommand();
        return;
    }
    uint32 expected = 1;
    if (pg_atomic_compare_exchange_u32(&quillet_state->deadlock_check_requested, &expected, 0))
        armed = true;
    PushActiveSnapshot(GetTransactionSnapshot());
    PG_TRY();
    {
        if (!armed && long_lock_wait())
            armed = true;
        if (armed)
            detect();
        PopActiveSnapshot();
        CommitTransactionCommand();
    }
    PG_CATCH();
    {
        MonitorRecoverFromError(context, WARNING, "", false);
    }
    PG_END_TRY();
    MemoryContextSwitchTo(context);
}

}  // namespace quillet
