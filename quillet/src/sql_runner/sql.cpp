// The SQL runner component: running a command on the local group, on one
// replication group or on all of them, and what belongs to that alone: the
// outstanding asynchronous sends (sql_async), the rows gathered for a
// set-returning caller (sql_results), the executor nesting depth that tells
// a top-level statement from a nested one (executor_nesting) and the SQL
// functions through which users reach it (sql_functions).  The DDL router,
// global tables and sequences, subpartitions, cluster-wide locks and cluster
// management all run their remote statements through it.
//
// The SQL runner: where a command runs and with what.  On the local group
// it runs through SPI in the caller's transaction, with the runner's three
// settings for its duration; on another group through the current user's
// connection to the group's server, after the settings that travel with
// every remote command (search path, quillet.sync_schema,
// quillet.manual_execution); on every group in ascending rgid order.
#include "quillet.hpp"
#include "foreign_servers/foreign.hpp"
#include "catalog/meta.hpp"
#include "pgfdw/pgfdw.hpp"
#include "seams.hpp"
#include "shared_state.hpp"
#include "sql_runner/sql.hpp"
#include "weft/tracelog.hpp"

CRV_PG_BEGIN
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "executor/spi.h"
#include "libpq/libpq-be-fe-helpers.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "nodes/parsenodes.h"
#include "storage/latch.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/varlena.h"
CRV_PG_END

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillet {

namespace {

void require_coordinator() {
    if (!IsCoordinator())
        ereport(ERROR, (errmsg("command execution must be initiated by coordinator")));
}

// Whether a command text may be traced: role passwords are never written
// to the log, neither in role statements nor in the calls that hand a
// global user's password to the extension.
bool traceable(const char *command) {
    return strcasestr(command, "password") == nullptr && strstr(command, "global_user") == nullptr;
}

char *spi_value(void *, uint64 row, int column) {
    return SPI_getvalue(SPI_tuptable->vals[row], SPI_tuptable->tupdesc, column + 1);
}

char *pg_value(void *source, uint64 row, int column) {
    auto *res = static_cast<PGresult *>(source);
    int r = static_cast<int>(row);
    return PQgetisnull(res, r, column) ? nullptr : PQgetvalue(res, r, column);
}

void execute_local(FunctionCallInfo fcinfo, const char *command, int flags) {
    int nest = NewGUCNestLevel();
    (void)set_config_option("quillet.broadcast_ddl", "false", PGC_USERSET, PGC_S_SESSION,
                            GUC_ACTION_SAVE, true, 0, false);
    if (flags & BCST_NO_SYNC_SCHEMA)
        (void)set_config_option("quillet.sync_schema", "false", PGC_USERSET, PGC_S_SESSION,
                                GUC_ACTION_SAVE, true, 0, false);
    if (flags & BCST_MANUAL_EXECUTION)
        (void)set_config_option("quillet.manual_execution", "true", PGC_USERSET, PGC_S_SESSION,
                                GUC_ACTION_SAVE, true, 0, false);
    if (traceable(command))
        WEFT_TRACE(TRACE_QUERY, "[%s%s%s] executing local command %s", command);

    int rc = SPI_connect();
    if (rc != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed: %d", rc);
    rc = SPI_exec(command, 0);
    if (rc < 0)
        elog(ERROR, "SPI_exec failed: %d", rc);
    if (fcinfo != nullptr && SPI_tuptable != nullptr) {
        char *rgid_text = psprintf("%i", MyRgid);
        AddResultRows(fcinfo, SPI_tuptable->tupdesc, flags, rgid_text, SPI_processed, spi_value,
                      nullptr);
    }
    SPI_finish();
    AtEOXact_GUC(true, nest);
}

// The session's search path as a list of literals: "'a', 'b'", or "''".
char *QuoteSearchPath() {
    char *raw = pstrdup(GetConfigOption("search_path", false, false));
    List *elements = nullptr;
    if (!SplitGUCList(raw, ',', &elements))
        ereport(ERROR, (errmsg("invalid list syntax in search_path")));
    if (elements == nullptr)
        return pstrdup("''");
    StringInfoData buf;
    initStringInfo(&buf);
    ListCell *cell;
    foreach (cell, elements) {
        if (buf.len > 0)
            appendStringInfoString(&buf, ", ");
        appendStringInfoString(&buf, quote_literal_cstr(static_cast<char *>(lfirst(cell))));
    }
    return buf.data;
}

void execute_connection(FunctionCallInfo fcinfo, PGconn *conn, Oid serverid, const char *command,
                        int flags) {
    require_coordinator();
    char *sync = (flags & BCST_NO_SYNC_SCHEMA)
                     ? pstrdup("SET quillet.sync_schema to false")
                     : psprintf("SET quillet.sync_schema TO %d", sync_schema ? 1 : 0);
    char *manual = (flags & BCST_MANUAL_EXECUTION)
                       ? pstrdup("SET quillet.manual_execution to true")
                       : psprintf("SET quillet.manual_execution to %d", manual_execution ? 1 : 0);
    char *path = QuoteSearchPath();
    const char *text;
    if (flags & BCST_NON_TRANSACTIONAL) {
        (void)ExSendQuery(conn, psprintf("set search_path=%s;%s;%s;", path, sync, manual), false,
                          false);
        text = command;
    } else {
        text = psprintf("set search_path=%s;%s;%s;%s;", path, sync, manual, command);
    }

    if (fcinfo == nullptr) {
        (void)ExSendQuery(conn, text, false, (flags & BCST_ASYNC) != 0);
        return;
    }
    PrepTuplestoreResult(fcinfo);
    PGresult *res = ExSendQuery(conn, text, true, false);
    ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_TUPLES_OK && (flags & BCST_RETURN_ROWS)) {
        PG_TRY();
        {
            int nfields = PQnfields(res);
            TupleDesc desc = CreateTemplateTupleDesc(nfields);
            for (int i = 0; i < nfields; i++) {
                Oid type = PQftype(res, i);
                // Types of the remote catalog beyond the built-in ones may
                // differ here: they come back as text.
                TupleDescInitEntry(desc, static_cast<AttrNumber>(i + 1), PQfname(res, i),
                                   type < FirstNormalObjectId ? type : TEXTOID, -1, 0);
            }
            char *rgid_text = psprintf("%d", RgidByServerId(serverid));
            AddResultRows(fcinfo, desc, flags, rgid_text, static_cast<uint64>(PQntuples(res)),
                          pg_value, res);
        }
        PG_FINALLY();
        {
            PQclear(res);
        }
        PG_END_TRY();
        return;
    }
    if (status == PGRES_COMMAND_OK) {
        PQclear(res);
        return;
    }
    pgfdw_report_error(ERROR, res, conn, true, command);
}

void finish_execution(PGconn *conn, UserMapping *user, int flags) {
    if (!IsCoordinator() && (flags & BCST_MANUAL_EXECUTION))
        require_coordinator();
    (void)ExSendQuery(conn,
                      psprintf("set search_path = pg_catalog; set quillet.sync_schema to %d; set "
                               "quillet.manual_execution to %d;",
                               sync_schema ? 1 : 0, manual_execution ? 1 : 0),
                      false, false);
    if (user == nullptr)
        return;
    if (flags & BCST_NON_TRANSACTIONAL)
        FreeConnection(user);
    else
        set_transaction_modify(user);
    pfree(user);
}

// Awaits the request sent on the server's connection; the rows its last
// command reported (0 where it reports none).
uint64 wait_async(Oid serverid) {
    async_execution_sanity_checks(nullptr, true);
    UserMapping *user = GetUserMapping(GetUserId(), serverid);
    char *command = take_async_request(user->umid);
    PGconn *conn = GetConnection(user, false, nullptr, true);
    PGresult *res = pgfdw_get_result(conn);
    ExecStatusType status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        pgfdw_report_error(ERROR, res, conn, true, command);
    uint64 rows = strtoull(PQcmdTuples(res), nullptr, 10);
    PQclear(res);
    finish_execution(conn, user, 0);
    return rows;
}

}  // namespace

bool IsCoordinator() { return RemotePartRgid() == 0; }

PGresult *ExSendQuery(PGconn *conn, const char *sql, bool return_result, bool async) {
    PGresult *res;
    if (PQsendQuery(conn, sql)) {
        if (async)
            return nullptr;
        res = pgfdw_get_result(conn);
    } else {
        res = PQmakeEmptyPGresult(conn, PGRES_FATAL_ERROR);
    }
    ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        if (return_result)
            return res;
        PQclear(res);
        return nullptr;
    }
    if (return_result)
        return res;
    pgfdw_report_error(ERROR, res, conn, true, sql);
    return nullptr;
}

void ExServer(FunctionCallInfo fcinfo, Oid serverid, const char *command, int flags) {
    require_coordinator();
    bool transactional = !(flags & BCST_NON_TRANSACTIONAL);
    if (flags & BCST_ASYNC)
        async_execution_sanity_checks(fcinfo, transactional);
    UserMapping *user = GetUserMapping(GetUserId(), serverid);
    error_if_async_request_exists(user->umid);
    PGconn *conn = GetConnection(user, false, nullptr, transactional);
    execute_connection(fcinfo, conn, serverid, command, flags);
    if (flags & BCST_ASYNC)
        register_async_request(user->umid, command);
    else
        finish_execution(conn, user, flags);
}

void Ex(FunctionCallInfo fcinfo, int rgid, const char *command, int flags) {
    if (flags & BCST_ASYNC)
        async_execution_sanity_checks(fcinfo, !(flags & BCST_NON_TRANSACTIONAL));
    if (fcinfo != nullptr)
        PrepTuplestoreResult(fcinfo);
    if (rgid == MyRgid) {
        execute_local(fcinfo, command, flags);
        return;
    }
    Oid serverid = ServerIdByRgid(rgid, nullptr);
    if (traceable(command))
        WEFT_TRACE(TRACE_QUERY, "[%s%s%s] executing command %s on external replication group id %d",
                   command, rgid);
    ExServer(fcinfo, serverid, command, flags);
}

uint64 ExWaitAsync(int rgid) {
    if (rgid == MyRgid)
        return 0;
    return wait_async(ServerIdByRgid(rgid, nullptr));
}

namespace {

struct BroadcastState {
    FunctionCallInfo fcinfo;
    const char *command;
    int flags;
    List *awaited;        // servers whose asynchronous request Bcst awaits
    List *awaited_rgids;  // their groups, in the same order
    int current_rgid;     // group being served, -1 between groups
    List *done;           // servers that ran a command outside the transaction
};

// Errors of a broadcast name the group they come from.
void broadcast_error_context(void *arg) {
    int rgid = static_cast<BroadcastState *>(arg)->current_rgid;
    if (rgid != -1)
        errcontext("replication group %d", rgid);
}

void broadcast_to(int rgid, Oid srvid, void *arg) {
    auto *state = static_cast<BroadcastState *>(arg);
    state->current_rgid = rgid;
    if (!OidIsValid(srvid)) {
        if (state->flags & BCST_INCLUDE_LOCAL)
            Ex(state->fcinfo, MyRgid, state->command, state->flags);
    } else {
        ExServer(state->fcinfo, srvid, state->command, state->flags);
        if (state->flags & BCST_NON_TRANSACTIONAL)
            state->done = lappend_oid(state->done, srvid);
        if (state->flags & BCST_ASYNC) {
            state->awaited = lappend_oid(state->awaited, srvid);
            state->awaited_rgids = lappend_int(state->awaited_rgids, rgid);
        }
    }
    state->current_rgid = -1;
}

}  // namespace

void Bcst(FunctionCallInfo fcinfo, const char *command, int flags) {
    if ((flags & BCST_RETURN_ROWS) && fcinfo == nullptr)
        elog(ERROR, "FunctionCallInfo should be present to get results");
    if (flags & BCST_NON_TRANSACTIONAL)
        flags &= ~BCST_ASYNC;
    if (!(flags & BCST_RETURN_ROWS))
        flags &= ~BCST_ADD_RGID;

    BroadcastState state = {fcinfo, command, flags, NIL, NIL, -1, NIL};
    ErrorContextCallback context;
    context.callback = broadcast_error_context;
    context.arg = &state;
    context.previous = error_context_stack;
    error_context_stack = &context;
    ForEachRepgroup(false, broadcast_to, &state);
    ListCell *cell;
    foreach (cell, state.awaited) {
        state.current_rgid = list_nth_int(state.awaited_rgids, foreach_current_index(cell));
        (void)wait_async(lfirst_oid(cell));
    }
    error_context_stack = context.previous;
}

void UndoOnServers(List *servers, List *undo, int flags) {
    flags = (flags | BCST_NON_TRANSACTIONAL) & ~(BCST_ASYNC | BCST_RETURN_ROWS | BCST_ADD_RGID);
    MemoryContext caller = CurrentMemoryContext;
    ListCell *cell;
    foreach (cell, servers) {
        Oid srvid = lfirst_oid(cell);
        PG_TRY();
        {
            ListCell *step;
            foreach (step, undo)
                ExServer(nullptr, srvid, static_cast<const char *>(lfirst(step)), flags);
        }
        PG_CATCH();
        {
            MemoryContextSwitchTo(caller);
            ErrorData *failure = CopyErrorData();
            FlushErrorState();
            ereport(WARNING, (errmsg("could not undo on replication group %d: %s",
                                     RgidByServerId(srvid), failure->message),
                              errdetail("The statement stays done there.")));
        }
        PG_END_TRY();
    }
}

List *BcstOrUndo(const char *command, int flags, List *undo) {
    flags = (flags | BCST_NON_TRANSACTIONAL) & ~(BCST_ASYNC | BCST_RETURN_ROWS | BCST_ADD_RGID);
    BroadcastState state = {nullptr, command, flags, NIL, NIL, -1, NIL};
    ErrorContextCallback context;
    context.callback = broadcast_error_context;
    context.arg = &state;
    context.previous = error_context_stack;
    error_context_stack = &context;
    MemoryContext caller = CurrentMemoryContext;
    PG_TRY();
    {
        ForEachRepgroup(false, broadcast_to, &state);
    }
    PG_CATCH();
    {
        error_context_stack = context.previous;
        MemoryContextSwitchTo(caller);
        ErrorData *refusal = CopyErrorData();
        FlushErrorState();
        UndoOnServers(state.done, undo, flags);
        ReThrowError(refusal);
    }
    PG_END_TRY();
    error_context_stack = context.previous;
    return state.done;
}

void ExCopyCommand(int rgid, const char *command, const char *data, int len) {
    require_coordinator();
    Oid serverid = ServerIdByRgid(rgid, nullptr);
    if (traceable(command))
        WEFT_TRACE(TRACE_QUERY, "[%s%s%s] executing command %s on external rgid %d", command, rgid);
    UserMapping *user = GetUserMapping(GetUserId(), serverid);
    error_if_async_request_exists(user->umid);
    PGconn *conn = GetConnection(user, false, nullptr, true);
    if (PQsetnonblocking(conn, 1) != 0)
        ereport(ERROR, (errmsg("nonblocking status must be set for connection")));
    if (!PQsendQuery(conn, command))
        pgfdw_report_error(ERROR, nullptr, conn, false, command);
    PGresult *res = pgfdw_get_result(conn);
    if (PQresultStatus(res) != PGRES_COPY_IN)
        pgfdw_report_error(ERROR, res, conn, true, command);
    PQclear(res);
    register_async_request(user->umid, command);

    // Non-blocking: push the data out while the socket takes it, with
    // interrupts processed in between.
    auto flush = [conn]() {
        int rc;
        while ((rc = PQflush(conn)) > 0) {
            (void)WaitLatchOrSocket(
                MyLatch,
                WL_EXIT_ON_PM_DEATH | WL_LATCH_SET | WL_SOCKET_WRITEABLE | WL_SOCKET_READABLE,
                PQsocket(conn), 0, PG_WAIT_EXTENSION);
            ResetLatch(MyLatch);
            CHECK_FOR_INTERRUPTS();
            if (PQconsumeInput(conn) == 0)
                return false;
        }
        return rc == 0;
    };
    int rc = PQputCopyData(conn, data, len);
    if (rc >= 1 && flush())
        rc = PQputCopyEnd(conn, nullptr);
    if (rc < 1 || !flush())
        pgfdw_report_error(ERROR, nullptr, conn, false, PQerrorMessage(conn));
    (void)PQsetnonblocking(conn, 0);
}

PGconn *ConnectPgServerOpts(List *server_options, List *user_options) {
    PGconn *conn = OpenConnection(server_options, user_options, nullptr, nullptr);
    const char *password = nullptr;
    ListCell *cell;
    foreach (cell, user_options) {
        DefElem *def = static_cast<DefElem *>(lfirst(cell));
        if (strcmp(def->defname, "password") == 0)
            password = defGetString(def);
    }
    CheckConnectionOrClose(conn, password);
    return conn;
}

void ExPgServerOpts(FunctionCallInfo fcinfo, List *server_options, List *user_options,
                    const char *command, int flags) {
    if (flags & BCST_ASYNC)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("asynchronous execution not supported")));
    if (fcinfo != nullptr)
        PrepTuplestoreResult(fcinfo);
    PGconn *conn = ConnectPgServerOpts(server_options, user_options);
    PG_TRY();
    {
        execute_connection(fcinfo, conn, InvalidOid, command, flags);
    }
    PG_FINALLY();
    {
        libpqsrv_disconnect(conn);
    }
    PG_END_TRY();
}

// The metadata lock: a shared transaction advisory lock keyed by the oid of
// quillet.repgroups, which cluster-wide operations take exclusively.  Taken
// directly, with no query: a role without rights on quillet's schema routes
// statements too, and no name the session could shadow is looked up.
void QLET_TakeLocks() {
    Datum taken = DirectFunctionCall1(pg_try_advisory_xact_lock_shared_int8,
                                      Int64GetDatum(static_cast<int64>(GetRepgroupsRelid())));
    if (!DatumGetBool(taken))
        elog(ERROR, "failed to get metadata lock: cluster-wide operation is in progress");
    // CSN snapshots are off here: no snapshot can predate a maintenance CSN.
}

void AlterSystem(const char *name, const char *value) {
    if (name == nullptr || value == nullptr)
        elog(ERROR, "name and value should be set for ALTER SYSTEM");
    VariableSetStmt *set = makeNode(VariableSetStmt);
    set->kind = VAR_SET_VALUE;
    set->name = pstrdup(name);
    A_Const *arg = makeNode(A_Const);
    arg->val.sval.type = T_String;
    arg->val.sval.sval = pstrdup(value);
    arg->location = -1;
    set->args = list_make1(arg);
    AlterSystemStmt *stmt = makeNode(AlterSystemStmt);
    stmt->setstmt = set;
    AlterSystemSetConfigFile(stmt);
}

Datum TextArrayFromString(const char *text) {
    return OidFunctionCall3(F_ARRAY_IN, CStringGetDatum(text), ObjectIdGetDatum(TEXTOID),
                            Int32GetDatum(-1));
}

}  // namespace quillet

int GetCoordinatorRgid(void) {
    return quillet::RemotePartRgid() > 0 ? quillet::RemotePartRgid() : 0;
}
