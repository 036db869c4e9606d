// The report of a distributed deadlock: who waits for what, running which
// statement, in every group of the cycle.  The details come from the
// member's own group through pg_stat_activity and pg_locks, read with the
// detector's rights there (SPI here, the user mapping elsewhere): a
// statement the views hide from that user stays hidden in the report.
#include "monitor/deadlock_report.hpp"
#include "monitor/monitor.hpp"
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "pgfdw/pgfdw.hpp"
#include "sql_runner/sql.hpp"

CRV_PG_BEGIN
#include "executor/spi.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "utils/guc.h"
CRV_PG_END

#include <cstdio>
#include <cstring>

namespace quillet {

namespace {

// One row per backend running the transaction: its process id, statement,
// application and the lock it waits for.  A row lock wait is a wait for
// the holder's transaction; the tuple lock the waiter holds meanwhile names
// the relation.  Relations are named with their schema whatever the
// search_path, and by number when they belong to another database.
constexpr const char *kLockInfoQuery =
    "SELECT DISTINCT a.pid, a.query, a.application_name, "
    "w.mode || ' on ' || CASE w.locktype "
    "WHEN 'relation' THEN 'relation ' || r.name "
    "WHEN 'tuple' THEN 'tuple (' || w.page || ',' || w.tuple || ') of relation ' || r.name "
    "WHEN 'page' THEN 'page ' || w.page || ' of relation ' || r.name "
    "WHEN 'transactionid' THEN 'transaction ' || w.transactionid || "
    "COALESCE(' (a row of relation ' || r.name || ')', '') "
    "WHEN 'virtualxid' THEN 'virtual transaction ' || w.virtualxid "
    "WHEN 'advisory' THEN 'advisory lock [' || w.classid || ',' || w.objid || ',' || "
    "w.objsubid || ']' "
    "ELSE w.locktype END "
    "FROM pg_catalog.pg_stat_activity a "
    "LEFT JOIN pg_catalog.pg_locks w ON w.pid = a.pid AND NOT w.granted "
    "LEFT JOIN LATERAL (SELECT COALESCE(pg_catalog.quote_ident(n.nspname) || '.' || "
    "pg_catalog.quote_ident(c.relname), x.relation::text) AS name "
    "FROM (SELECT w.relation, w.database WHERE w.relation IS NOT NULL "
    "UNION ALL (SELECT t.relation, t.database FROM pg_catalog.pg_locks t "
    "WHERE w.relation IS NULL AND t.pid = a.pid AND t.locktype = 'tuple' AND t.granted "
    "LIMIT 1)) x "
    "LEFT JOIN pg_catalog.pg_class c ON c.oid = x.relation AND x.database = "
    "(SELECT d.oid FROM pg_catalog.pg_database d "
    "WHERE d.datname = pg_catalog.current_database()) "
    "LEFT JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace) r ON true "
    "WHERE quillet.vxid_current(a.pid) = '%d/%u'";

char *copy_or_null(const char *value) {
    return value == nullptr ? nullptr : MemoryContextStrdup(GetDeadlockMonitorContext(), value);
}

int parse_pid(const char *text) {
    int pid;
    char tail;
    if (text == nullptr || sscanf(text, "%d%c", &pid, &tail) != 1)
        ereport(ERROR, (errmsg("fetch_lock_info: error parsing integer result")));
    return pid;
}

int fetch_local(const char *sql, LockInfo *info) {
    // The detector runs as a superuser: an operator that a schema owner puts
    // on the search_path can match the query's operators better than the
    // built-in ones and would run with those rights.  Remote groups read it
    // with their connection's search_path of pg_catalog alone.
    int nest = NewGUCNestLevel();
    (void)set_config_option("search_path", "pg_catalog", PGC_USERSET, PGC_S_SESSION,
                            GUC_ACTION_SAVE, true, 0, false);
    int rc = SPI_connect();
    if (rc != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed: %d", rc);
    rc = SPI_execute(sql, true, 0);
    if (rc != SPI_OK_SELECT)
        elog(ERROR, "SPI_execute failed: %d", rc);
    int result = kLockInfoNotFound;
    if (SPI_processed == 1) {
        HeapTuple row = SPI_tuptable->vals[0];
        TupleDesc desc = SPI_tuptable->tupdesc;
        info->pid = parse_pid(SPI_getvalue(row, desc, 1));
        info->query = copy_or_null(SPI_getvalue(row, desc, 2));
        info->application = copy_or_null(SPI_getvalue(row, desc, 3));
        info->wait = copy_or_null(SPI_getvalue(row, desc, 4));
        result = kLockInfoFound;
    }
    SPI_finish();
    AtEOXact_GUC(true, nest);
    return result;
}

char *value_or_null(PGresult *res, int column) {
    return PQgetisnull(res, 0, column) ? nullptr : PQgetvalue(res, 0, column);
}

// The result is cleared also when the process id does not parse.
int read_remote(PGresult *res, LockInfo *info) {
    if (PQntuples(res) != 1 || PQnfields(res) != 4) {
        PQclear(res);
        return kLockInfoNotFound;
    }
    PG_TRY();
    {
        info->pid = parse_pid(value_or_null(res, 0));
    }
    PG_CATCH();
    {
        PQclear(res);
        PG_RE_THROW();
    }
    PG_END_TRY();
    info->query = copy_or_null(value_or_null(res, 1));
    info->application = copy_or_null(value_or_null(res, 2));
    info->wait = copy_or_null(value_or_null(res, 3));
    PQclear(res);
    return kLockInfoFound;
}

int fetch_remote(int rgid, const char *sql, LockInfo *info) {
    UserMapping *user;
    PGconn *conn = GroupConnection(rgid, &user, "fetch_lock_info: ");
    if (conn == nullptr)
        ereport(ERROR,
                (errmsg("fetch_lock_info: cannot find server for replication group %d", rgid)));
    PGresult *res = ExSendQuery(conn, sql, true, false);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
        char *message = pstrdup(res != nullptr ? PQresultErrorMessage(res) : PQerrorMessage(conn));
        size_t length = strlen(message);
        while (length > 0 && message[length - 1] == '\n')
            message[--length] = '\0';
        PQclear(res);
        FreeConnection(user);
        ereport(ERROR, (errmsg("fetch_lock_info: %s while fetching deadlock details from "
                               "replication group %d",
                               message, rgid)));
    }
    int result = read_remote(res, info);
    FreeConnection(user);
    return result;
}

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

void append_edge(StringInfo out, const GraphNode &waiter, const LockInfo &w,
                 const GraphNode &holder, const LockInfo &h) {
    appendStringInfo(out,
                     "replication group %d, PID %d (application \"%s\"), executed query \"%s\"",
                     waiter.rgid, w.pid, or_empty(w.application), or_empty(w.query));
    if (w.wait != nullptr)
        appendStringInfo(out, ", waiting for %s,", w.wait);
    appendStringInfo(out,
                     " is blocked by repgroup %d, PID %d (application \"%s\"), executed query "
                     "\"%s\"\n",
                     holder.rgid, h.pid, or_empty(h.application), or_empty(h.query));
}

}  // namespace

PGconn *GroupConnection(int rgid, UserMapping **user, const char *prefix) {
    bool found;
    Oid srvid = ServerIdByRgid(rgid, &found);
    if (!found || !OidIsValid(srvid))
        return nullptr;
    *user = GetUserMapping(GetUserId(), srvid);
    PGconn *conn = GetConnection(*user, false, nullptr, false);
    if (PQstatus(conn) != CONNECTION_OK) {
        FreeConnection(*user);
        ereport(ERROR,
                (errmsg("%sinvalid connection status for replication group %d", prefix, rgid)));
    }
    return conn;
}

int fetch_lock_info(const GraphNode &node, LockInfo *info) {
    MemoryContext context = GetDeadlockMonitorContext();
    char *sql = psprintf(kLockInfoQuery, node.proc, node.lxid);
    *info = LockInfo{};
    volatile int result = kLockInfoError;
    PG_TRY();
    {
        if (node.rgid == MyRgid)
            result = fetch_local(sql, info);
        else
            result = fetch_remote(node.rgid, sql, info);
    }
    PG_CATCH();
    {
        MonitorRecoverFromError(context, WARNING, "", true);
        result = kLockInfoError;
    }
    PG_END_TRY();
    return result;
}

char *describe_cycle(List *cycle) {
    StringInfoData out;
    initStringInfo(&out);
    bool failed = false;
    LockInfo previous;
    const GraphNode *previous_node = nullptr;
    ListCell *cell;
    foreach (cell, cycle) {
        const auto *node = static_cast<GraphNode *>(lfirst(cell));
        LockInfo info;
        int result = fetch_lock_info(*node, &info);
        if (result == kLockInfoNotFound)
            return nullptr;
        if (result == kLockInfoError && !failed) {
            appendStringInfo(&out, "unable to fetch lock info from replication group %d\n",
                             node->rgid);
            failed = true;
        }
        if (!failed && previous_node != nullptr)
            append_edge(&out, *previous_node, previous, *node, info);
        previous = info;
        previous_node = node;
    }
    return out.data;
}

}  // namespace quillet
