// quillet.xact_status: what this group, as coordinator, knows durably about
// the outcome of one of its transactions; the resolver of other groups
// decides from it alone.  It takes the full 64-bit id the identifiers of
// prepared parts carry, or a 32-bit one read against the next id.
// quillet.parse_gid_test reads an identifier.
#include "quillet.hpp"
#include "ddl/routing.hpp"
#include "host/quillet_host.hpp"
#include "pgfdw/pgfdw.hpp"

CRV_PG_BEGIN
#include "access/clog.h"
#include "access/transam.h"
#include "access/xlog.h"
#include "storage/lwlock.h"
#include "storage/procarray.h"
#include "utils/builtins.h"
#include "utils/xid8.h"

PGDLLEXPORT Datum xact_status(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(xact_status);
PGDLLEXPORT Datum xact_status_xid8(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(xact_status_xid8);
PGDLLEXPORT Datum parse_gid_test(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(parse_gid_test);
CRV_PG_END

namespace quillet {

namespace {

// A commit counts once its record is on disk: an asynchronous commit whose
// record a crash could still lose is not an outcome yet.
bool committed_durably(TransactionId xid, bool *committed) {
    XLogRecPtr lsn;
    XidStatus status = TransactionIdGetStatus(xid, &lsn);
    *committed = status == TRANSACTION_STATUS_COMMITTED;
    if (!*committed || RecoveryInProgress() || XLogRecPtrIsInvalid(lsn))
        return *committed;
    return lsn <= GetFlushRecPtr(nullptr);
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
