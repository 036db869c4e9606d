// Waiting for remote results and reporting remote errors.  Ordinary waits
// process interrupts, so a cancel or statement_timeout ends them; the
// aborting transaction then cancels the remote command.  Cleanup while a
// transaction ends cannot process interrupts and waits up to a deadline.
#include "quillet.hpp"
#include "pgfdw/conn_cache.hpp"

CRV_PG_BEGIN
#include "libpq/libpq-be-fe-helpers.h"
#include "miscadmin.h"
#include "storage/latch.h"
#include "utils/timeout.h"
#include "utils/wait_event.h"
CRV_PG_END

namespace quillet {

namespace {

uint32 result_wait_event() {
    static uint32 event = 0;
    if (event == 0)
        event = WaitEventExtensionNew("QuilletServerResult");
    return event;
}

}  // namespace

uint32 ServerConnectWaitEvent() {
    static uint32 event = 0;
    if (event == 0)
        event = WaitEventExtensionNew("QuilletServerConnect");
    return event;
}

PGresult *pgfdw_get_result(PGconn *conn) {
    return libpqsrv_get_result_last(conn, result_wait_event());
}

namespace {

char *field(PGresult *res, int code) {
    const char *value = res != nullptr ? PQresultErrorField(res, code) : nullptr;
    return value != nullptr ? pstrdup(value) : nullptr;
}

}  // namespace

void pgfdw_report_error(int elevel, PGresult *res, PGconn *conn, bool clear, const char *sql) {
    // Copied first: the result may be freed before the report is raised.
    char *sqlstate = field(res, PG_DIAG_SQLSTATE);
    char *primary = field(res, PG_DIAG_MESSAGE_PRIMARY);
    char *detail = field(res, PG_DIAG_MESSAGE_DETAIL);
    char *hint = field(res, PG_DIAG_MESSAGE_HINT);
    char *context = field(res, PG_DIAG_CONTEXT);
    // Without a message of its own the failure is the connection's.
    char *message = primary != nullptr ? primary : pchomp(PQerrorMessage(conn));
    if (clear)
        PQclear(res);
    int code = ERRCODE_CONNECTION_FAILURE;
    if (sqlstate != nullptr && strlen(sqlstate) == 5)
        code = MAKE_SQLSTATE(sqlstate[0], sqlstate[1], sqlstate[2], sqlstate[3], sqlstate[4]);
    ereport(elevel,
            (errcode(code),
             message[0] != '\0' ? errmsg_internal("%s", message)
                                : errmsg("could not obtain message string for remote error"),
             detail != nullptr ? errdetail_internal("%s", detail) : 0,
             hint != nullptr ? errhint("%s", hint) : 0,
             context != nullptr ? errcontext("%s", context) : 0,
             sql != nullptr ? errcontext("remote SQL command: %s", sql) : 0));
}

namespace pgfdw {

void do_sql_command(PGconn *conn, const char *sql) {
    if (!PQsendQuery(conn, sql))
        pgfdw_report_error(ERROR, nullptr, conn, false, sql);
    PGresult *res = pgfdw_get_result(conn);
    ExecStatusType status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        pgfdw_report_error(ERROR, res, conn, true, sql);
    PQclear(res);
}

namespace {

// A termination request, or a cancel a user sent: a cancel raised by a
// statement or lock timeout does not cut short the end of a transaction,
// which has its own bound.
bool stop_requested() {
    if (ProcDiePending)
        return true;
    return QueryCancelPending && !get_timeout_indicator(STATEMENT_TIMEOUT, false) &&
           !get_timeout_indicator(LOCK_TIMEOUT, false) &&
           !get_timeout_indicator(TRANSACTION_TIMEOUT, false);
}

// Reads results until the command is done; false on timeout, a broken
// connection, a stop request, or the postmaster's death.  These waits run
// while a transaction ends, with interrupts held and, after a commit, where
// no error may be raised: a request stops the wait (the caller warns and
// gives the connection up) and stays pending for the next point that may
// act on it; the backend never exits from here.  `*last` gets the status
// of the last result.
bool drain_results(PGconn *conn, TimestampTz deadline, ExecStatusType *last) {
    *last = PGRES_COMMAND_OK;
    for (;;) {
        while (PQisBusy(conn)) {
            long timeout = TimestampDifferenceMilliseconds(GetCurrentTimestamp(), deadline);
            if (timeout <= 0 || stop_requested())
                return false;
            int rc = WaitLatchOrSocket(
                MyLatch, WL_POSTMASTER_DEATH | WL_LATCH_SET | WL_SOCKET_READABLE | WL_TIMEOUT,
                PQsocket(conn), timeout, result_wait_event());
            if (rc & WL_POSTMASTER_DEATH)
                return false;
            if (rc & WL_LATCH_SET)
                ResetLatch(MyLatch);
            if ((rc & WL_SOCKET_READABLE) && PQconsumeInput(conn) == 0)
                return false;
        }
        PGresult *res = PQgetResult(conn);
        if (res == nullptr)
            return PQstatus(conn) == CONNECTION_OK;
        *last = PQresultStatus(res);
        PQclear(res);
    }
}

}  // namespace

bool exec_cleanup_command(PGconn *conn, const char *sql, TimestampTz deadline) {
    if (PQstatus(conn) != CONNECTION_OK || !PQsendQuery(conn, sql))
        return false;
    ExecStatusType last;
    if (!drain_results(conn, deadline, &last))
        return false;
    return last == PGRES_COMMAND_OK || last == PGRES_TUPLES_OK;
}

bool cancel_and_drain(PGconn *conn, TimestampTz deadline) {
    if (PQstatus(conn) != CONNECTION_OK)
        return false;
    if (libpqsrv_cancel(conn, deadline) != nullptr)
        return false;
    ExecStatusType last;
    return drain_results(conn, deadline, &last);
}

}  // namespace pgfdw

}  // namespace quillet
