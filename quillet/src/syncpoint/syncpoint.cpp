// Syncpoints: a cluster-wide consistent cut (one CSN and, per replication
// group, the WAL position that matches it), written into every group's WAL
// and found again by a server in recovery.  Forming a cut needs the host's
// CSN snapshots; a server without them answers "CSN snapshots are not
// enabled".  The rest works everywhere: the empty transaction that gives
// every group a fresh commit, the rows of the syncpoint a server in recovery
// finds ahead of its replay (syncpoint/syncpoint_wal.cpp) and the recovery target that
// stops replay at the cut.
#include "quillet.hpp"
#include "ddl/routing.hpp"
#include "host/quillet_host.hpp"
#include "sql_runner/sql.hpp"
#include "syncpoint/syncpoint.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "access/xlog.h"
#include "access/xlogrecovery.h"
#include "executor/spi.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "postmaster/postmaster.h"
#include "tcop/pquery.h"
#include "utils/pg_lsn.h"
#include "utils/fmgrprotos.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"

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
    Syncpoint *syncpoint = GetSyncpoint();
    if (syncpoint == nullptr)
        elog(ERROR,
             "Failed \"syncpoint\": cannot get last syncpoint; File: \"%s\", Line: %d, PID: %d",
             __FILE__, __LINE__, MyProcPid);
    if (syncpoint->num_repgroups <= 0)
        elog(ERROR,
             "Failed \"syncpoint->num_repgroups > 0\": syncpoint replication groups %d; File: "
             "\"%s\", Line: %d, PID: %d",
             syncpoint->num_repgroups, __FILE__, __LINE__, MyProcPid);
    if (TIMESTAMP_NOT_FINITE(syncpoint->timestamp))
        elog(ERROR,
             "Failed \"!TIMESTAMP_NOT_FINITE(syncpoint->timestamp)\": timestamp should be finite "
             "(nobegin = %d, noend = %d); File: \"%s\", Line: %d, PID: %d",
             TIMESTAMP_IS_NOBEGIN(syncpoint->timestamp), TIMESTAMP_IS_NOEND(syncpoint->timestamp),
             __FILE__, __LINE__, MyProcPid);

    auto *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);
    TupleDesc desc;
    if (get_call_result_type(fcinfo, nullptr, &desc) != TYPEFUNC_COMPOSITE)
        ereport(ERROR,
                (errcode(ERRCODE_DATATYPE_MISMATCH), errmsg("return type must be a row type")));
    MemoryContext old = MemoryContextSwitchTo(rsinfo->econtext->ecxt_per_query_memory);
    rsinfo->setDesc = CreateTupleDescCopy(desc);
    rsinfo->setResult = tuplestore_begin_heap(true, false, work_mem);
    AttInMetadata *meta = TupleDescGetAttInMetadata(rsinfo->setDesc);
    char csn[32];
    snprintf(csn, sizeof csn, "%llu", static_cast<unsigned long long>(syncpoint->csn));
    char *timestamp = DatumGetCString(
        DirectFunctionCall1(timestamptz_out, TimestampTzGetDatum(syncpoint->timestamp)));
    for (int i = 0; i < syncpoint->num_repgroups; i++) {
        char rgid[16], lsn[32];
        snprintf(rgid, sizeof rgid, "%d", syncpoint->repgroups[i].rgid);
        snprintf(lsn, sizeof lsn, "%X/%X", CRV_LSN_ARGS(syncpoint->repgroups[i].lsn));
        char *values[] = {csn, timestamp, rgid, lsn};
        tuplestore_puttuple(rsinfo->setResult, BuildTupleFromCStrings(meta, values));
    }
    MemoryContextSwitchTo(old);
    return (Datum)0;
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
