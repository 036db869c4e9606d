// The "prepared xacts resolver": prepared parts of distributed transactions
// whose coordinator went away between the two phases are finished according
// to the coordinator's own outcome of the transaction, asked with
// quillet.xact_status.  Nothing is decided without that answer: a
// coordinator that cannot be reached, or that cannot tell, leaves the part
// prepared, with a warning at every tick.  The question names where the id
// was handed out (the identifier's origin): after a failover the promoted
// coordinator may have handed the same id out again, and only the history
// that holds it may answer for it.
#include "monitor/monitor.hpp"
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "ddl/routing.hpp"
#include "host/quillet_host.hpp"
#include "pgfdw/pgfdw.hpp"
#include "sql_runner/sql.hpp"

CRV_PG_BEGIN
#include "access/twophase.h"
#include "access/xact.h"
#include "executor/spi.h"
#include "foreign/foreign.h"
#include "miscadmin.h"
#include "utils/backend_status.h"
#include "utils/builtins.h"
#include "utils/snapmgr.h"
#include "utils/timestamp.h"
CRV_PG_END

#include <cstdlib>

namespace quillet {

namespace {

void report(const char *activity) { pgstat_report_activity(STATE_RUNNING, activity); }

// The identifiers of this database's prepared transactions older than
// `timeout` seconds, copied into `context`.
List *outdated_prepared_xacts(int timeout, MemoryContext context) {
    int rc = SPI_connect();
    if (rc != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed: %d", rc);
    char *sql = psprintf(
        "SELECT gid FROM pg_catalog.pg_prepared_xacts WHERE database = "
        "pg_catalog.current_database() AND prepared < pg_catalog.clock_timestamp() - "
        "pg_catalog.make_interval(secs => %d) ORDER BY prepared",
        timeout);
    rc = SPI_execute(sql, true, 0);
    if (rc != SPI_OK_SELECT)
        elog(ERROR, "SPI_execute failed: %d", rc);
    List *gids = NIL;
    for (uint64 i = 0; i < SPI_processed; i++) {
        char *gid = SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1);
        gids = lappend(gids, MemoryContextStrdup(context, gid));
    }
    SPI_finish();
    return gids;
}

// One value asked of the coordinator outside the distributed transaction;
// NULL when the answer is not exactly one non-null value.  `failure` is the
// error of an answer that is no row set.
char *ask_coordinator(PGconn *conn, const char *sql, const char *failure) {
    PGresult *res = ExSendQuery(conn, sql, true, false);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
        PQclear(res);
        ereport(ERROR, (errmsg_internal("%s", failure)));
    }
    char *value = nullptr;
    if (PQntuples(res) == 1 && PQnfields(res) == 1 && !PQgetisnull(res, 0, 0))
        value = pstrdup(PQgetvalue(res, 0, 0));
    PQclear(res);
    return value;
}

// A part whose outcome nobody can tell for sure stays prepared, said at
// every tick.
void cannot_resolve(const char *gid, const char *why) {
    ereport(WARNING,
            (errcode(ERRCODE_WARNING), errmsg("unable to resolve prepared transaction \"%s\"", gid),
             errdetail_internal("%s", why),
             errhint("Find the outcome on the groups and finish it with COMMIT PREPARED "
                     "or ROLLBACK PREPARED.")));
}

void resolve_one(const char *gid, int coordinator, uint64 xid) {
    bool found;
    Oid srvid = ServerIdByRgid(coordinator, &found);
    if (!found)
        ereport(ERROR, (errmsg("replication group with id %d not found", coordinator)));
    if (!OidIsValid(srvid))
        ereport(ERROR, (errmsg("wrong prepared transaction with local coordinator: \"%s\"", gid)));
    GidOrigin origin;
    if (!ParseTwophaseGidOrigin(gid, &origin)) {
        cannot_resolve(gid,
                       "The identifier does not say where its coordinator handed the "
                       "transaction id out, so the id may name another transaction there.");
        return;
    }

    report("dxact resolve: getting transaction's status");
    UserMapping *user = GetUserMapping(GetUserId(), srvid);
    PGconn *conn = GetConnection(user, false, nullptr, false);
    if (PQstatus(conn) != CONNECTION_OK) {
        FreeConnection(user);
        ereport(ERROR, (errmsg("invalid connection status for replication group with id %d",
                               coordinator)));
    }
    char *status = ask_coordinator(
        conn,
        // The full id: a 32-bit one would be read against the coordinator's
        // current epoch and could name another transaction.
        psprintf("SELECT quillet.xact_status('%llu'::pg_catalog.xid8, %lld, %u, "
                 "'%X/%X'::pg_catalog.pg_lsn, %s)",
                 static_cast<unsigned long long>(xid),
                 static_cast<long long>(origin.system_identifier), origin.timeline,
                 static_cast<uint32>(origin.id_record_end >> 32),
                 static_cast<uint32>(origin.id_record_end),
                 origin.commit_waits_for_standbys ? "true" : "false"),
        psprintf("skipping prepared transaction \"%s\": unable to request status on coordinator",
                 gid));
    if (status == nullptr) {
        FreeConnection(user);
        ereport(ERROR, (errmsg("skipping prepared transaction \"%s\" without valid status on "
                               "coordinator",
                               gid)));
    }

    if (strcmp(status, "committed") == 0) {
        // With CSN snapshots off (the only mode here) the commit carries no CSN.
        if (crv::host::enable_csn_snapshot)
            ereport(WARNING, (errhidestmt(true), errhidecontext(true),
                              errmsg("unable to get csn by xid = %llu on coordinator",
                                     static_cast<unsigned long long>(xid))));
        FreeConnection(user);
        report("dxact resolve: committing outdated transaction");
        FinishPreparedTransaction(gid, true);
        crv::host::pgstat_monitor_report(false, true, false, false);
    } else if (strcmp(status, "active") == 0) {
        FreeConnection(user);  // the coordinator is still working on it
    } else if (strcmp(status, "ambiguous") == 0) {
        FreeConnection(user);
        ereport(
            WARNING,
            (errcode(ERRCODE_WARNING), errmsg("unable to resolve prepared transaction \"%s\"", gid),
             errdetail("Unable to resolve prepared transaction \"%s\" without valid status and "
                       "due insufficient \"min_clog_size\".",
                       gid),
             errhint("Set \"min_clog_size\" on coordinator node to 1024000 for guaranteed "
                     "prepared transaction resolution.")));
    } else if (strcmp(status, "diverged") == 0) {
        FreeConnection(user);
        cannot_resolve(gid, psprintf("The history of replication group %d no longer holds its "
                                     "transaction %llu for sure (a failover or a restore since): "
                                     "the id may name another transaction there.",
                                     coordinator, static_cast<unsigned long long>(xid)));
    } else if (strcmp(status, "aborted") == 0 || strcmp(status, "unknown") == 0) {
        FreeConnection(user);
        report("dxact resolve: aborting outdated transaction");
        FinishPreparedTransaction(gid, false);
        crv::host::pgstat_monitor_report(false, false, true, false);
    } else {
        // An answer this version does not know decides nothing.
        FreeConnection(user);
        ereport(ERROR, (errmsg("skipping prepared transaction \"%s\" without valid status on "
                               "coordinator",
                               gid)));
    }
}

// A failure only skips this part for this tick.
void try_resolve(const char *gid, int coordinator, uint64 xid, MemoryContext context) {
    PG_TRY();
    {
        resolve_one(gid, coordinator, xid);
    }
    PG_CATCH();
    {
        // The safe outcome of any failure: the part stays prepared.
        MemoryContextSwitchTo(context);
        char *detail = psprintf(
            "Prepared transaction \"%s\" stays prepared until its coordinator, "
            "replication group %d, reports the outcome of transaction %llu.",
            gid, coordinator, static_cast<unsigned long long>(xid));
        MonitorRecoverFromError(context, WARNING, "", true, detail);
    }
    PG_END_TRY();
}

}  // namespace

void DxactMonitorStart() {
    // The host's enable_csn_visibility is turned off here; stock servers have
    // no CSN visibility to turn off.
}

void MonitorResolveOutdatedPrepXacts() {
    SetCurrentStatementStartTimestamp();
    StartTransactionCommand();
    report("dxact resolve: starting");
    if (MyRgid == -1 || !IsExtensionInstalled()) {
        CommitTransactionCommand();
        return;
    }
    PushActiveSnapshot(GetTransactionSnapshot());
    report("dxact resolve: fetching outdated prepared transactions");
    MemoryContext context = GetDxactMonitorContext();
    List *gids = outdated_prepared_xacts(monitor_dxact_timeout, context);

    ListCell *cell;
    foreach (cell, gids) {
        const char *gid = static_cast<const char *>(lfirst(cell));
        int coordinator;
        uint64 xid;
        if (!ParseTwophaseGid(gid, &coordinator, &xid)) {
            ereport(DEBUG1, (errhidestmt(true), errhidecontext(true),
                             errmsg_internal("skipping prepared transaction '%s': unable to parse "
                                             "gid",
                                             gid)));
            continue;
        }
        try_resolve(gid, coordinator, xid, context);
        // Each finished part ends its own transaction, so one that fails
        // later cannot undo it.
        PopActiveSnapshot();
        CommitTransactionCommand();
        StartTransactionCommand();
        PushActiveSnapshot(GetTransactionSnapshot());
        MemoryContextSwitchTo(context);
    }
    PopActiveSnapshot();
    CommitTransactionCommand();
    MemoryContextSwitchTo(context);
}

}  // namespace quillet
