// The remote transactions end with the local one.
//
// Pre-commit: a command still in flight (sent without waiting) is read
// first, and its error fails the commit.  When more than one group changed
// data (the local group counts when this transaction has an id), every
// changed remote part is prepared with a global identifier before the local
// commit record (once the record holding the id is on the synchronous
// standbys), and committed with COMMIT PREPARED after it; a part that
// cannot be committed then stays prepared, and its identifier names this
// group and transaction for the resolver.  Otherwise each part simply
// commits.  Abort cancels what is in flight and rolls back, prepared parts
// included.  Subtransactions map to savepoints.  The stock postgres_fdw's
// changed remote transactions (stock_parts.cpp) count and are prepared
// alongside.
#include "quillet.hpp"
#include "pgfdw/conn_cache.hpp"

CRV_PG_BEGIN
#include "access/twophase.h"
#include "access/xact.h"
#include "libpq/libpq-be-fe-helpers.h"
#include "miscadmin.h"
#include "access/xlog.h"
#include "replication/syncrep.h"
#include "replication/walsender.h"
#include "replication/walsender_private.h"
#include "storage/proc.h"
#include "utils/builtins.h"
CRV_PG_END

#include <cinttypes>
#include <cstdio>
#include <initializer_list>

namespace quillet {

namespace {

// How long the end of a transaction may wait for one remote group: a dead
// peer must not hold it forever (a cancel or terminate ends it sooner).
constexpr int kCleanupTimeoutMs = 30000;

}  // namespace

namespace pgfdw {

namespace {

TimestampTz cleanup_deadline() {
    return TimestampTzPlusMilliseconds(GetCurrentTimestamp(), kCleanupTimeoutMs);
}

template <typename Fn>
void for_each_entry(Fn fn) {
    HTAB *table = ConnectionTable();
    if (table == nullptr)
        return;
    HASH_SEQ_STATUS scan;
    hash_seq_init(&scan, table);
    while (auto *entry = static_cast<ConnEntry *>(hash_seq_search(&scan)))
        fn(entry);
}

// A command sent without waiting must be read before the transaction ends;
// its failure is the transaction's.
void read_pending_result(PGconn *conn) {
    if (conn == nullptr || PQtransactionStatus(conn) != PQTRANS_ACTIVE)
        return;
    PGresult *res = pgfdw_get_result(conn);
    ExecStatusType status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        pgfdw_report_error(ERROR, res, conn, true, nullptr);
    PQclear(res);
}

// Errors of ending a part name its group.
void end_command_context(void *arg) {
    errcontext("replication group %d", static_cast<ConnEntry *>(arg)->rgid);
}

void end_command(ConnEntry *entry, const char *sql) {
    ErrorContextCallback context;
    context.callback = end_command_context;
    context.arg = entry;
    context.previous = error_context_stack;
    error_context_stack = &context;
    entry->changing_state = true;
    do_sql_command(entry->conn, sql);
    entry->changing_state = false;
    error_context_stack = context.previous;
}

// The identifiers carry this transaction's id, so it must survive a crash
// before any part is prepared: recovery sets the next id only from
// checkpoints and from commit and abort records, and would otherwise hand
// the id out again, and the resolver would take another transaction's
// outcome for this one.  A subtransaction that gets an id of its own and
// rolls back writes an abort record naming both ids; it is flushed here.
void make_xid_durable() {
    MemoryContext context = CurrentMemoryContext;
    ResourceOwner owner = CurrentResourceOwner;
    BeginInternalSubTransaction(nullptr);
    (void)GetCurrentTransactionId();
    RollbackAndReleaseCurrentSubTransaction();
    MemoryContextSwitchTo(context);
    CurrentResourceOwner = owner;
    XLogFlush(XactLastRecEnd);
}

// The record that holds the id must also reach the synchronous standbys
// before any part is prepared: a standby promoted without it hands the id
// out again, and the resolvers would judge the parts by that other
// transaction.  Durability is all that is needed here, so remote_apply
// waits for the flush only.  A cancelled wait rolls everything back.
// Whether this commit waits for synchronous standbys: before any part is
// committed, then.
bool waits_for_standbys() {
    if (!SyncRepRequested())
        return false;
    LWLockAcquire(SyncRepLock, LW_SHARED);
    bool defined = (WalSndCtl->sync_standbys_status & SYNC_STANDBY_DEFINED) != 0;
    LWLockRelease(SyncRepLock);
    return defined;
}

void wait_for_standbys(XLogRecPtr lsn) {
    if (!SyncRepRequested())
        return;
    HOLD_INTERRUPTS();
    SyncRepWaitForLSN(lsn, false);
    RESUME_INTERRUPTS();
    int mode = synchronous_commit == SYNCHRONOUS_COMMIT_REMOTE_WRITE ? SYNC_REP_WAIT_WRITE
                                                                     : SYNC_REP_WAIT_FLUSH;
    LWLockAcquire(SyncRepLock, LW_SHARED);
    bits8 status = WalSndCtl->sync_standbys_status;
    // Not confirmed, yet released: the wait was cancelled (or the session
    // is terminated); standbys no longer configured release it too.
    bool confirmed = WalSndCtl->lsn[mode] >= lsn || (status & SYNC_STANDBY_INIT) == 0 ||
                     (status & SYNC_STANDBY_DEFINED) == 0;
    LWLockRelease(SyncRepLock);
    if (!confirmed)
        ereport(ERROR, (errcode(ERRCODE_QUERY_CANCELED),
                        errmsg("canceling the commit while it waited for synchronous replication"),
                        errdetail("The transaction has been rolled back on every replication "
                                  "group: none of its parts was prepared yet.")));
}

void pre_commit() {
    int changed = TransactionIdIsValid(GetTopTransactionIdIfAny()) ? 1 : 0;
    for_each_entry([&](ConnEntry *entry) {
        read_pending_result(entry->conn);
        read_pending_result(entry->side_conn);
        if (entry->xact_depth > 0 && entry->modified)
            changed++;
    });
    changed += StockPartsChanged();
    bool two_phase = changed > 1;
    // The identifiers carry this transaction's full id, epoch included: the
    // resolver asks this group for its outcome, and a 32-bit id would name
    // another transaction once the ids wrap around.
    FullTransactionId xid = two_phase ? GetTopFullTransactionId() : InvalidFullTransactionId;
    GidOrigin origin{};
    if (two_phase) {
        make_xid_durable();
        // The identifiers name the history that holds the id, so that a
        // history that lost it cannot answer for another transaction.
        origin = CurrentGidOrigin(XactLastRecEnd, waits_for_standbys());
        wait_for_standbys(XactLastRecEnd);
        // The commit record decides every part, and COMMIT PREPARED leaves
        // right after it: it must be on disk first, whatever
        // synchronous_commit says, or a crash loses the commit here while
        // the parts are committed elsewhere.
        ForceSyncCommit();
        PrepareStockParts(xid, origin);
    }
    // Remote parts that changed nothing commit first: should the changed part then
    // fail to commit, the local transaction still aborts with nothing
    // committed anywhere.
    for (bool changed_pass : {false, true}) {
        for_each_entry([&](ConnEntry *entry) {
            if (entry->xact_depth <= 0 || entry->modified != changed_pass)
                return;
            if (two_phase && entry->modified) {
                char *gid = pgfdw_make_twophase_gid(xid, origin, entry->rgid, entry->umid);
                strlcpy(entry->gid, gid, sizeof(entry->gid));
                end_command(entry, psprintf("PREPARE TRANSACTION %s", quote_literal_cstr(gid)));
                entry->prepared = true;
            } else {
                end_command(entry, "COMMIT TRANSACTION");
                entry->xact_depth = 0;
                entry->modified = false;
            }
        });
    }
}

void commit_prepared(ConnEntry *entry) {
    char *sql = psprintf("COMMIT PREPARED %s", quote_literal_cstr(entry->gid));
    if (!exec_cleanup_command(entry->conn, sql, cleanup_deadline())) {
        ereport(WARNING,
                (errmsg("could not commit prepared transaction \"%s\" on replication group %d",
                        entry->gid, entry->rgid),
                 errdetail_internal("%s", pchomp(PQerrorMessage(entry->conn))),
                 errhint("The transaction committed here; the prepared part stays until it is "
                         "resolved.")));
        CloseConnection(entry);
    }
}

// Rolls back what the transaction left on one connection; a connection in
// a state that cannot be known or repaired is closed.
void abort_entry(ConnEntry *entry) {
    if (entry->side_conn != nullptr) {
        if (PQtransactionStatus(entry->side_conn) == PQTRANS_ACTIVE)
            (void)cancel_and_drain(entry->side_conn, cleanup_deadline());
        libpqsrv_disconnect(entry->side_conn);
        entry->side_conn = nullptr;
    }
    if (entry->conn == nullptr)
        return;
    if (entry->changing_state) {
        CloseConnection(entry);
        return;
    }
    TimestampTz deadline = cleanup_deadline();
    bool ok = true;
    // A COPY that failed half-way leaves the connection non-blocking.
    (void)PQsetnonblocking(entry->conn, 0);
    if (PQtransactionStatus(entry->conn) == PQTRANS_ACTIVE)
        ok = cancel_and_drain(entry->conn, deadline);
    if (ok && entry->prepared)
        ok = exec_cleanup_command(entry->conn,
                                  psprintf("ROLLBACK PREPARED %s", quote_literal_cstr(entry->gid)),
                                  deadline);
    else if (ok && entry->xact_depth > 0)
        ok = exec_cleanup_command(entry->conn, "ABORT TRANSACTION", deadline);
    if (!ok) {
        if (entry->prepared)
            ereport(WARNING,
                    (errmsg("could not roll back prepared transaction \"%s\" on replication "
                            "group %d",
                            entry->gid, entry->rgid),
                     errhint("The transaction aborted here; the prepared part stays until it "
                             "is resolved.")));
        CloseConnection(entry);
        return;
    }
    // Settings sent inside the remote transaction went with it.
    if (entry->xact_depth > 0)
        entry->settings_known = false;
}

void reset_entry(ConnEntry *entry) {
    entry->xact_depth = 0;
    entry->modified = false;
    entry->prepared = false;
    entry->gid[0] = '\0';
    if (entry->conn != nullptr && PQstatus(entry->conn) != CONNECTION_OK)
        CloseConnection(entry);
}

// Whether the commit record reached the synchronous standbys it waited
// for.  A cancelled or terminated wait ends the commit anyway ("already
// committed locally"); a standby promoted then has no commit, so no part may
// be committed on it yet.
bool commit_reached_standbys() {
    if (!SyncRepRequested() || XLogRecPtrIsInvalid(XactLastCommitEnd))
        return true;
    int mode = synchronous_commit == SYNCHRONOUS_COMMIT_REMOTE_WRITE   ? SYNC_REP_WAIT_WRITE
               : synchronous_commit == SYNCHRONOUS_COMMIT_REMOTE_APPLY ? SYNC_REP_WAIT_APPLY
                                                                       : SYNC_REP_WAIT_FLUSH;
    LWLockAcquire(SyncRepLock, LW_SHARED);
    bits8 status = WalSndCtl->sync_standbys_status;
    bool confirmed = WalSndCtl->lsn[mode] >= XactLastCommitEnd ||
                     (status & SYNC_STANDBY_INIT) == 0 || (status & SYNC_STANDBY_DEFINED) == 0;
    LWLockRelease(SyncRepLock);
    return confirmed;
}

// The parts stay prepared: the resolvers commit them once this group's
// commit is safe on its standbys, or roll them back after a failover that
// lost it.
void leave_parts_prepared() {
    LeaveStockPartsPrepared();
    for_each_entry([](ConnEntry *entry) {
        if (entry->prepared)
            ereport(WARNING,
                    (errmsg("prepared transaction \"%s\" on replication group %d is left to "
                            "the resolver",
                            entry->gid, entry->rgid),
                     errdetail("The commit did not reach the synchronous standbys.")));
        reset_entry(entry);
    });
}

void xact_callback(XactEvent event, void *) {
    switch (event) {
    case XACT_EVENT_PRE_COMMIT:
    case XACT_EVENT_PARALLEL_PRE_COMMIT: pre_commit(); break;
    case XACT_EVENT_PRE_PREPARE:
        for_each_entry([](ConnEntry *entry) {
            if (entry->xact_depth > 0)
                ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                                errmsg("cannot PREPARE a transaction that has operated on "
                                       "remote replication groups")));
        });
        break;
    case XACT_EVENT_COMMIT:
    case XACT_EVENT_PARALLEL_COMMIT:
        if (!commit_reached_standbys()) {
            leave_parts_prepared();
            break;
        }
        FinishStockParts(true);
        for_each_entry([](ConnEntry *entry) {
            if (entry->prepared && entry->conn != nullptr)
                commit_prepared(entry);
            reset_entry(entry);
        });
        break;
    case XACT_EVENT_ABORT:
    case XACT_EVENT_PARALLEL_ABORT:
        FinishStockParts(false);
        for_each_entry([](ConnEntry *entry) {
            abort_entry(entry);
            reset_entry(entry);
        });
        break;
    case XACT_EVENT_PREPARE: FinishStockParts(false); break;
    }
}

void subxact_callback(SubXactEvent event, SubTransactionId, SubTransactionId, void *) {
    if (event != SUBXACT_EVENT_PRE_COMMIT_SUB && event != SUBXACT_EVENT_ABORT_SUB)
        return;
    int level = GetCurrentTransactionNestLevel();
    if (event == SUBXACT_EVENT_ABORT_SUB)
        ForgetStockMarks(level);
    for_each_entry([&](ConnEntry *entry) {
        if (entry->conn == nullptr || entry->xact_depth < level)
            return;
        if (event == SUBXACT_EVENT_PRE_COMMIT_SUB) {
            read_pending_result(entry->conn);
            end_command(entry, psprintf("RELEASE SAVEPOINT s%d", level));
        } else if (!entry->changing_state) {
            TimestampTz deadline = cleanup_deadline();
            bool ok = PQtransactionStatus(entry->conn) != PQTRANS_ACTIVE ||
                      cancel_and_drain(entry->conn, deadline);
            ok = ok &&
                 exec_cleanup_command(
                     entry->conn,
                     psprintf("ROLLBACK TO SAVEPOINT s%d; RELEASE SAVEPOINT s%d", level, level),
                     deadline);
            // The remote transaction is lost: the top transaction cannot
            // use this connection again and must fail.
            if (!ok)
                entry->changing_state = true;
            // Settings sent inside the savepoint were rolled back with it.
            entry->settings_known = false;
        }
        entry->xact_depth--;
    });
}

}  // namespace

void RegisterRemoteXactCallbacks() {
    RegisterXactCallback(xact_callback, nullptr);
    RegisterSubXactCallback(subxact_callback, nullptr);
}

void MoveXactCallbackToFront() {
    EnsureConnectionTable();
    UnregisterXactCallback(xact_callback, nullptr);
    RegisterXactCallback(xact_callback, nullptr);
}

}  // namespace pgfdw

}  // namespace quillet
