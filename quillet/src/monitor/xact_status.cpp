// quillet.xact_status: what this group, as coordinator, knows durably about
// the outcome of one of its transactions; the resolver of other groups
// decides from it alone.  It takes the full 64-bit id the identifiers of
// prepared parts carry, or a 32-bit one read against the next id, and
// with the id's origin (pgfdw/gid.cpp) answers "diverged" when this server's
// history does not hold the record that made the id durable: the id may
// then name another transaction here.
// quillet.parse_gid_test reads an identifier.
#include "quillet.hpp"
#include "ddl/routing.hpp"
#include "host/quillet_host.hpp"
#include "pgfdw/pgfdw.hpp"

CRV_PG_BEGIN
#include "access/clog.h"
#include "access/timeline.h"
#include "access/transam.h"
#include "access/xlog.h"
#include "access/xlogrecovery.h"
#include "miscadmin.h"
#include "replication/syncrep.h"
#include "replication/walsender_private.h"
#include "storage/latch.h"
#include "storage/lwlock.h"
#include "storage/procarray.h"
#include "utils/builtins.h"
#include "utils/pg_lsn.h"
#include "utils/timestamp.h"
#include "utils/wait_event.h"
#include "utils/xid8.h"

PGDLLEXPORT Datum xact_status(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(xact_status);
PGDLLEXPORT Datum xact_status_xid8(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(xact_status_xid8);
PGDLLEXPORT Datum xact_status_on_history(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(xact_status_on_history);
PGDLLEXPORT Datum parse_gid_test(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(parse_gid_test);
CRV_PG_END

namespace quillet {

namespace {

// A commit counts once its record is on disk: an asynchronous commit whose
// record a crash could still lose is made durable before it is answered.
// The log keeps one position per group of ids, the latest asynchronous
// commit's of the group, so a synchronous commit beside a later one would
// otherwise read as not flushed until the WAL writer came by.
bool committed_durably(TransactionId xid, bool *committed) {
    XLogRecPtr lsn;
    XidStatus status = TransactionIdGetStatus(xid, &lsn);
    *committed = status == TRANSACTION_STATUS_COMMITTED;
    if (!*committed || RecoveryInProgress() || XLogRecPtrIsInvalid(lsn))
        return *committed;
    XLogFlush(lsn);
    return true;
}

// The commit log no longer holds the id.
const char *too_old() { return crv::host::min_clog_size >= 1024000 ? "unknown" : "ambiguous"; }

// The outcome of an id inside the kept commit log.  Running first: a
// commit waiting for its synchronous standbys is in the log already but
// still running, and until they confirm it a failover can lose it, so
// nobody may commit a part on its word yet.  A transaction leaves the
// running ones only after its outcome is in the log, so the log read next
// is final.
const char *logged_status(TransactionId xid) {
    if (TransactionIdIsInProgress(xid))
        return "active";
    bool committed;
    if (committed_durably(xid, &committed))
        return "committed";
    if (committed)
        return "active";
    if (TransactionIdDidAbort(xid))
        return "aborted";
    // Inside the kept range, neither committed nor aborted nor running: the
    // server stopped before the transaction ended, which is an abort.
    return "unknown";
}

// The commit log keeps statuses from oldestClogXid up to the next id;
// outside that range nothing here can tell what happened.
const char *status_of(TransactionId xid) {
    if (TransactionIdPrecedes(xid, TransamVariables->oldestClogXid) ||
        TransactionIdFollowsOrEquals(xid, ReadNextTransactionId()))
        return too_old();
    return logged_status(xid);
}

// An id at or past the next one was never handed out by this server: a
// coordinator restored from an older backup, or another cluster's.  It
// decides nothing, whatever the commit log keeps.
const char *full_status_of(FullTransactionId xid) {
    FullTransactionId next = ReadNextFullTransactionId();
    if (FullTransactionIdFollowsOrEquals(xid, next))
        return "ambiguous";
    FullTransactionId oldest =
        FullTransactionIdFromAllowableAt(next, TransamVariables->oldestClogXid);
    if (FullTransactionIdPrecedes(xid, oldest))
        return too_old();
    return logged_status(XidFromFullTransactionId(xid));
}

// The record that made the id durable is not in this server's history, or
// the history forked after it while the outcome was still open there.
constexpr const char *kDiverged = "diverged";

// Whether this server's history holds the record that made `origin`'s id
// durable; `*forked` tells that a timeline switch came after it.
bool history_holds(const GidOrigin &origin, bool *forked) {
    *forked = false;
    if (origin.system_identifier != GetSystemIdentifier())
        return false;
    TimeLineID current;
    XLogRecPtr end;
    if (RecoveryInProgress())
        end = GetXLogReplayRecPtr(&current);
    else
        end = GetFlushRecPtr(&current);
    if (origin.timeline == current)
        return origin.id_record_end <= end;
    ListCell *cell;
    foreach (cell, readTimeLineHistory(current)) {
        auto *entry = static_cast<TimeLineHistoryEntry *>(lfirst(cell));
        if (entry->tli != origin.timeline)
            continue;
        *forked = true;
        // The timeline's WAL ends at the switch: a record ending past it
        // was never replayed by the server that went on.
        return origin.id_record_end <= entry->end;
    }
    return false;
}

// With a switch since, an id without outcome is decided only when the
// commit waited for the synchronous standbys before any part committed:
// otherwise the old timeline may have committed it, and parts with it,
// after the switch.
const char *status_on_history(FullTransactionId xid, const GidOrigin &origin, bool *forked) {
    if (!history_holds(origin, forked))
        return kDiverged;
    const char *status = full_status_of(xid);
    if (*forked && !origin.commit_waits_for_standbys && strcmp(status, "unknown") == 0)
        return kDiverged;
    return status;
}

// Whether the synchronous standbys hold what this server has flushed so
// far, waited for a moment.  A commit whose wait for them was cancelled is
// committed here only: a standby promoted now would not have it.
bool standbys_hold_flushed() {
    if (RecoveryInProgress())
        return true;
    XLogRecPtr flushed = GetFlushRecPtr(nullptr);
    TimestampTz deadline = TimestampTzPlusMilliseconds(GetCurrentTimestamp(), 1000);
    for (;;) {
        LWLockAcquire(SyncRepLock, LW_SHARED);
        bits8 standbys = WalSndCtl->sync_standbys_status;
        bool held = WalSndCtl->lsn[SYNC_REP_WAIT_FLUSH] >= flushed ||
                    (standbys & SYNC_STANDBY_INIT) == 0 || (standbys & SYNC_STANDBY_DEFINED) == 0;
        LWLockRelease(SyncRepLock);
        if (held)
            return true;
        if (GetCurrentTimestamp() >= deadline)
            return false;
        (void)WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, 10,
                        WAIT_EVENT_SYNC_REP);
        ResetLatch(MyLatch);
        CHECK_FOR_INTERRUPTS();
    }
}

}  // namespace

}  // namespace quillet

using namespace quillet;

Datum xact_status(PG_FUNCTION_ARGS) {
    sanitize_param(fcinfo, 0);
    TransactionId xid = DatumGetTransactionId(PG_GETARG_DATUM(0));
    if (!TransactionIdIsValid(xid))
        PG_RETURN_NULL();
    if (!TransactionIdIsNormal(xid))
        PG_RETURN_TEXT_P(cstring_to_text("committed"));  // bootstrap and frozen
    LWLockAcquire(XactTruncationLock, LW_SHARED);
    const char *status = status_of(xid);
    LWLockRelease(XactTruncationLock);
    PG_RETURN_TEXT_P(cstring_to_text(status));
}

Datum xact_status_xid8(PG_FUNCTION_ARGS) {
    sanitize_param(fcinfo, 0);
    FullTransactionId xid = PG_GETARG_FULLTRANSACTIONID(0);
    if (!FullTransactionIdIsValid(xid))
        PG_RETURN_NULL();
    if (!FullTransactionIdIsNormal(xid))
        PG_RETURN_TEXT_P(cstring_to_text("committed"));  // bootstrap and frozen
    LWLockAcquire(XactTruncationLock, LW_SHARED);
    const char *status = full_status_of(xid);
    LWLockRelease(XactTruncationLock);
    PG_RETURN_TEXT_P(cstring_to_text(status));
}

Datum xact_status_on_history(PG_FUNCTION_ARGS) {
    for (int i = 0; i < 5; i++)
        sanitize_param(fcinfo, i);
    FullTransactionId xid = PG_GETARG_FULLTRANSACTIONID(0);
    GidOrigin origin;
    origin.system_identifier = static_cast<uint64>(PG_GETARG_INT64(1));
    origin.timeline = static_cast<TimeLineID>(PG_GETARG_INT32(2));
    origin.id_record_end = PG_GETARG_LSN(3);
    origin.commit_waits_for_standbys = PG_GETARG_BOOL(4);
    if (!FullTransactionIdIsValid(xid))
        PG_RETURN_NULL();
    if (!FullTransactionIdIsNormal(xid))
        PG_RETURN_TEXT_P(cstring_to_text("committed"));  // bootstrap and frozen
    LWLockAcquire(XactTruncationLock, LW_SHARED);
    bool forked;
    const char *status = status_on_history(xid, origin, &forked);
    LWLockRelease(XactTruncationLock);
    // Its parts wait until the commit is as safe as the commit asked.
    if (origin.commit_waits_for_standbys && !forked && strcmp(status, "committed") == 0 &&
        !standbys_hold_flushed())
        status = "active";
    PG_RETURN_TEXT_P(cstring_to_text(status));
}

Datum parse_gid_test(PG_FUNCTION_ARGS) {
    sanitize_param(fcinfo, 0);
    char *gid = text_to_cstring(PG_GETARG_TEXT_PP(0));
    int rgid;
    uint64 xid;
    if (!ParseTwophaseGid(gid, &rgid, &xid))
        PG_RETURN_BOOL(false);
    ereport(NOTICE,
            (errhidestmt(true), errhidecontext(true),
             errmsg("coordinator rgid=%d, xid=%llu", rgid, static_cast<unsigned long long>(xid))));
    PG_RETURN_BOOL(true);
}
