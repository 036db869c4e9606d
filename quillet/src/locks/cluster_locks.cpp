// Cluster-wide advisory locks: a transaction-level lock taken on every
// replication group at once, so sessions on different nodes serialise on
// one key.  The local group's lock is taken here; every other group's by
// quillet.qlet_lock over the transaction's connection to it, so those go
// with the distributed transaction.  Lock space 3 keeps them apart from the
// server's own advisory locks on the same key.
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "pgfdw/pgfdw.hpp"
#include "ddl/routing.hpp"
#include "sql_runner/sql.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "common/hashfn.h"
#include "storage/lock.h"

#define LOCK_FUNCTION(name)                   \
    PGDLLEXPORT Datum name(PG_FUNCTION_ARGS); \
    PG_FUNCTION_INFO_V1(name)

LOCK_FUNCTION(advisory_xact_lock);
LOCK_FUNCTION(advisory_xact_lock_shared);
LOCK_FUNCTION(try_advisory_xact_lock);
LOCK_FUNCTION(try_advisory_xact_lock_shared);
LOCK_FUNCTION(qlet_lock);
CRV_PG_END

#include <cinttypes>
#include <cstring>

namespace quillet {

namespace {

constexpr int kClusterLockSpace = 3;

void lock_failed(const char *detail) {
    ereport(ERROR, (errmsg("lock operation failed"), errdetail("%s", detail)));
}

bool QletLockLocal(int space, bool acquire, int64 key, bool shared, bool wait) {
    LOCKTAG tag;
    SET_LOCKTAG_ADVISORY(tag, MyDatabaseId, static_cast<uint32>(static_cast<uint64>(key) >> 32),
                         static_cast<uint32>(key), space);
    LOCKMODE mode = shared ? ShareLock : ExclusiveLock;
    if (!acquire)
        return LockRelease(&tag, mode, false);
    return LockAcquire(&tag, mode, false, !wait) != LOCKACQUIRE_NOT_AVAIL;
}

bool qlet_lock_broadcast(int64 key, bool shared, bool wait) {
    // The key goes as the signed number it is: the remote argument is a
    // bigint, which refuses the unsigned spelling of a negative key.
    char *sql = psprintf("SELECT quillet.qlet_lock(true, %" PRId64 ", %s, %s)", key,
                         shared ? "true" : "false", wait ? "true" : "false");
    List *connections = GetRepgroupConnections();
    bool answer = true;
    bool first = true;
    ListCell *cell;
    foreach (cell, connections) {
        auto *conn = static_cast<PGconn *>(lfirst(cell));
        bool got;
        if (conn == nullptr) {
            got = QletLockLocal(kClusterLockSpace, true, key, shared, wait);
        } else {
            PGresult *res = ExSendQuery(conn, sql, true, false);
            if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) < 1) {
                char *message = pstrdup(PQresultErrorMessage(res));
                PQclear(res);
                lock_failed(message);
            }
            got = PQgetvalue(res, 0, 0)[0] == 't';
            PQclear(res);
        }
        if (!first && got != answer)
            lock_failed("Rgids returned different results after lock operation.");
        answer = got;
        first = false;
    }
    return answer;
}

bool cluster_lock(FunctionCallInfo fcinfo, bool shared, bool wait) {
    int nargs = PG_NARGS();
    if (nargs != 1 && nargs != 2)
        elog(ERROR,
             "Failed \"nargs == 1 || nargs == 2\": invalid arguments (nargs = %d); File: \"%s\", "
             "Line: %d, PID: %d",
             nargs, __FILE__, __LINE__, MyProcPid);
    if (!IsCoordinator())
        ereport(ERROR, (errmsg("only coordinator can manipulate with global locks")));
    int64 key = nargs == 1 ? PG_GETARG_INT64(0)
                           : static_cast<int64>(PG_GETARG_INT32(0)) * INT64CONST(4294967296) +
                                 static_cast<int64>(PG_GETARG_INT32(1));
    return qlet_lock_broadcast(key, shared, wait);
}

}  // namespace

void LockClusterName(const char *kind, const char *nspname, const char *relname) {
    char *name = psprintf("%s %s.%s", kind, nspname, relname);
    int64 key = static_cast<int64>(
        hash_bytes_extended(reinterpret_cast<const unsigned char *>(name), strlen(name), 0));
    (void)qlet_lock_broadcast(key, false, true);
}

}  // namespace quillet

Datum advisory_xact_lock(PG_FUNCTION_ARGS) {
    (void)quillet::cluster_lock(fcinfo, false, true);
    PG_RETURN_VOID();
}

Datum advisory_xact_lock_shared(PG_FUNCTION_ARGS) {
    (void)quillet::cluster_lock(fcinfo, true, true);
    PG_RETURN_VOID();
}

Datum try_advisory_xact_lock(PG_FUNCTION_ARGS) {
    PG_RETURN_BOOL(quillet::cluster_lock(fcinfo, false, false));
}

Datum try_advisory_xact_lock_shared(PG_FUNCTION_ARGS) {
    PG_RETURN_BOOL(quillet::cluster_lock(fcinfo, true, false));
}

// Runs on every group for the coordinator's broadcast; the fifth argument
// selects the server's own advisory space (0) instead of the cluster's.
Datum qlet_lock(PG_FUNCTION_ARGS) {
    int space = PG_GETARG_BOOL(4) ? 0 : quillet::kClusterLockSpace;
    PG_RETURN_BOOL(quillet::QletLockLocal(space, PG_GETARG_BOOL(0), PG_GETARG_INT64(1),
                                          PG_GETARG_BOOL(2), PG_GETARG_BOOL(3)));
}
