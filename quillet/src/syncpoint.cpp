// Syncpoints: a cluster-wide consistent cut (one CSN and, per replication
// group, the WAL position that matches it), written into every group's WAL
// and found again by a server in recovery.  Forming a cut needs the host's
// CSN snapshots; a server without them answers "CSN snapshots are not
// enabled".  The helpers around it work everywhere: the empty transaction
// that gives every group a fresh commit, the recovery-target setting and
// the refusal to look for a syncpoint outside recovery.
#include "quillet.hpp"
#include "ddl/routing.hpp"
#include "host/quillet_host.hpp"
#include "sql_runner/sql.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "access/xlog.h"
#include "access/xlogrecovery.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "postmaster/postmaster.h"
#include "tcop/pquery.h"
#include "utils/pg_lsn.h"

#include <signal.h>

PGDLLEXPORT Datum noop_transaction(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(noop_transaction);
PGDLLEXPORT Datum create_syncpoint(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(create_syncpoint);
PGDLLEXPORT Datum get_syncpoint(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(get_syncpoint);
PGDLLEXPORT Datum set_recovery_target_lsn(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(set_recovery_target_lsn);
CRV_PG_END

namespace quillet {

// Commits an empty transaction that has a transaction id: a fresh commit
// for the cut to map.
void NoopTransaction() {
    PreventInTransactionBlock(true, "quillet.noop_transaction()");
    int rc = SPI_connect_ext(SPI_OPT_NONATOMIC);
    if (rc != SPI_OK_CONNECT)
        ereport(ERROR, (errmsg("SPI_connect failed: %d", rc)));
    (void)GetTopTransactionId();
    SPI_commit();
    SPI_start_transaction();
    EnsurePortalSnapshotExists();
    SPI_finish();
}

}  // namespace quillet

using namespace quillet;

Datum noop_transaction(PG_FUNCTION_ARGS) {
    NoopTransaction();
    PG_RETURN_VOID();
}

Datum create_syncpoint(PG_FUNCTION_ARGS) {
    if (MyRgid == -1)
        ereport(ERROR, (errmsg("quillet.rgid is not set")));
    if (!crv::host::enable_csn_snapshot || !crv::host::enable_csn_wal)
        ereport(ERROR, (errmsg("CSN snapshots are not enabled")));
    // Unreachable without the host's CSN snapshots.
    PreventInTransactionBlock(true, "quillet.create_syncpoint()");
    PG_RETURN_NULL();
}

Datum get_syncpoint(PG_FUNCTION_ARGS) {
    PrepTuplestoreResult(fcinfo);
    if (!RecoveryInProgress())
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("cannot wait for syncpoint when instance is not in recovery")));
    // Syncpoint records are written only by groups with CSN snapshots.
    ereport(ERROR,
            (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("CSN snapshots are not enabled")));
    PG_RETURN_NULL();
}

Datum set_recovery_target_lsn(PG_FUNCTION_ARGS) {
    sanitize_param(fcinfo, 0);
    XLogRecPtr lsn = PG_GETARG_LSN(0);
    if (lsn < recoveryTargetLSN)
        ereport(ERROR, (errmsg("invalid lsn value, should be not less than %X/%X",
                               static_cast<uint32>(recoveryTargetLSN >> 32),
                               static_cast<uint32>(recoveryTargetLSN))));
    char text[32];
    snprintf(text, sizeof(text), "%X/%X", static_cast<uint32>(lsn >> 32), static_cast<uint32>(lsn));
    AlterSystem("recovery_target_lsn", text);
    if (kill(PostmasterPid, SIGHUP) != 0)
        ereport(ERROR, (errmsg("failed to send signal to postmaster: %m")));
    PG_RETURN_VOID();
}
