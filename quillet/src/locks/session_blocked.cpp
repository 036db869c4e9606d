// quillet.quillet_test_session_is_blocked: the cluster-wide form of the
// isolation tester's blocking test; a session counts as blocked when any
// group sees it waiting on one of the given sessions.
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "sql_runner/sql_functions.hpp"
#include "sql_runner/sql.hpp"

// Builds one SQL text from the pid and the integer array, then runs it against the replication
// groups in the order of their connection list. A null connection entry makes the query run here
// through SPI, and any other entry sends it over libpq. The first group that answers true ends the
// loop, so later groups are not asked. A failed query raises an error instead of counting as not
// blocked.
CRV_PG_BEGIN
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "utils/array.h"

PGDLLEXPORT Datum quillet_test_session_is_blocked(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(quillet_test_session_is_blocked);
CRV_PG_END

namespace quillet {

namespace {

char *blocked_query(int pid, ArrayType *pids) {
    if (ARR_ELEMTYPE(pids) != INT4OID)
        ereport(ERROR, (errmsg("array must be of INT4 elements")));
    if (array_contains_nulls(pids))
        ereport(ERROR, (errmsg("array must not contain nulls")));
    Datum *elems;
    int count;
    deconstruct_array_builtin(pids, INT4OID, &elems, nullptr, &count);
    StringInfoData list;
    initStringInfo(&list);
    // Writes the array as literal text, so that one string serves both SPI and libpq: 7 and 8 give
    // "{7, 8}", and an empty array skips the loop and gives "{}".
    for (int i = 0; i < count; i++)
        appendStringInfo(&list, "%s%d", i == 0 ? "{" : ", ", DatumGetInt32(elems[i]));
    appendStringInfoString(&list, count == 0 ? "{}" : "}");
    return psprintf(
        "SELECT quillet_node_test_session_is_blocked FROM "
        "quillet.quillet_node_test_session_is_blocked(%d, '%s')",
        pid, list.data);
}

bool blocked_locally(const char *sql) {
    int rc = SPI_connect();
    if (rc != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed: %d", rc);
    rc = SPI_execute(sql, true, 0);
    if (rc < 0)
        elog(ERROR, "SPI_execute failed: %d", rc);
    bool blocked = false;
    if (SPI_processed > 0) {
        // The boolean comes back as text, "t" or "f". It must be read before SPI_finish, which
        // frees the row. A null or a missing row counts as not blocked here, while
        // blocked_remotely raises an error for either.
        const char *value = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);
        blocked = value != nullptr && value[0] == 't';
    }
    SPI_finish();
    return blocked;
}

bool blocked_remotely(PGconn *conn, const char *sql) {
    PGresult *res = ExSendQuery(conn, sql, true, false);
    bool answered =
        PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0 && !PQgetisnull(res, 0, 0);
    // The answer is copied out before PQclear frees the result, and the error is raised only after
    // that, since ereport does not return and would leave the result allocated.
    bool blocked = answered && PQgetvalue(res, 0, 0)[0] == 't';
    PQclear(res);
    if (!answered)
        ereport(ERROR, (errmsg("call quillet_node_test_session_is_blocked() failed")));
    return blocked;
}

bool session_is_blocked(FunctionCallInfo fcinfo) {
    CheckArguments(fcinfo);
    if (MyRgid == -1)
        ereport(ERROR, (errmsg("parameter \"quillet.rgid\" is not set")));
    char *sql = blocked_query(PG_GETARG_INT32(0), PG_GETARG_ARRAYTYPE_P(1));
    ListCell *cell;
    foreach (cell, GetRepgroupConnections()) {
        auto *conn = static_cast<PGconn *>(lfirst(cell));
        if (conn == nullptr ? blocked_locally(sql) : blocked_remotely(conn, sql))
            return true;
    }
    return false;
}

}  // namespace

}  // namespace quillet

Datum quillet_test_session_is_blocked(PG_FUNCTION_ARGS) {
    PG_RETURN_BOOL(quillet::session_is_blocked(fcinfo));
}
