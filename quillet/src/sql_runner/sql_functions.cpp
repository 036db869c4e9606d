// SQL-callable functions of the library: running SQL on one group or on all
// groups, the manual-call guard, maintenance and pre-promote modes, the
// answers of the CSN functions on a server without CSN snapshots, versions
// and time.
#include "quillet.hpp"
#include "host/quillet_host.hpp"
#include "catalog/meta.hpp"
#include "pgfdw/pgfdw.hpp"
#include "ddl/routing.hpp"
#include "seams.hpp"
#include "shared_state.hpp"
#include "sql_runner/sql.hpp"
#include "sql_runner/sql_functions.hpp"

// Turns SQL calls into calls of the library. The execute_ and broadcast_ functions that take a
// command refuse NULL arguments first, then apply the manual-call guard, and only then fold their
// boolean arguments into BCST_ flags and hand the text to Ex or Bcst. Variants that return rows
// pass their fcinfo down for the rows to be stored in; the others pass null and return SQL NULL.
// The remaining functions report or change server state, such as the maintenance flag in shared
// state, or end in an error where CSN snapshots would be needed.
CRV_PG_BEGIN
#include "access/xact.h"
#include "access/xlog.h"
#include "commands/extension.h"
#include "miscadmin.h"
#include "postmaster/postmaster.h"
#include "utils/builtins.h"

#define SQL_FUNCTION(name)                    \
    PGDLLEXPORT Datum name(PG_FUNCTION_ARGS); \
    PG_FUNCTION_INFO_V1(name)

SQL_FUNCTION(execute_sql);
SQL_FUNCTION(execute_sql_wait_finish);
SQL_FUNCTION(execute_query);
SQL_FUNCTION(broadcast_sql);
SQL_FUNCTION(broadcast_all_sql);
SQL_FUNCTION(broadcast_query);
SQL_FUNCTION(restrict_manual_call);
SQL_FUNCTION(take_locks);
SQL_FUNCTION(dictionary_check);
SQL_FUNCTION(am_coordinator);
SQL_FUNCTION(end_remote_ddl_processing);
SQL_FUNCTION(enable_maintenance);
SQL_FUNCTION(disable_maintenance);
SQL_FUNCTION(maintenance_enabled);
SQL_FUNCTION(set_pre_promote_mode);
SQL_FUNCTION(check_creating_extension);
SQL_FUNCTION(get_library_version);
SQL_FUNCTION(crv_version_num);
SQL_FUNCTION(get_instr_time);
SQL_FUNCTION(get_attrs_definition);
SQL_FUNCTION(trim_csnxid_map);
SQL_FUNCTION(trim_csnxid_map_ext);
SQL_FUNCTION(xact_csn);
SQL_FUNCTION(oldest_csn_snapshot);
SQL_FUNCTION(get_twophase_gid);
SQL_FUNCTION(break_distributed_deadlock);
CRV_PG_END

#include <cerrno>
#include <csignal>
#include <ctime>

namespace quillet {

namespace {

constexpr int32 kProductVersionNum = 17000501;

// The argument must already be known not to be NULL, since the macro reads it as a pointer; the
// callers run CheckArguments first.
char *arg_text(FunctionCallInfo fcinfo, int n) { return text_to_cstring(PG_GETARG_TEXT_PP(n)); }

// Shared body of the broadcast_ functions, which must agree on the first four arguments: 0 the SQL
// text, 1 transactional, 2 take locks, 3 async. With (text, false, true, false) it takes the
// locks, then sends with BCST_MANUAL_EXECUTION and BCST_NON_TRANSACTIONAL added to the caller's
// flags.
void broadcast(FunctionCallInfo fcinfo, bool rows, int flags) {
    if (PG_GETARG_BOOL(2))
        QLET_TakeLocks();
    flags |= BCST_MANUAL_EXECUTION;
    // The argument and the flag have opposite senses: true means transactional and sets nothing.
    if (!PG_GETARG_BOOL(1))
        flags |= BCST_NON_TRANSACTIONAL;
    if (PG_GETARG_BOOL(3))
        flags |= BCST_ASYNC;
    // A non-null fcinfo marks a caller that needs rows; async_execution_sanity_checks refuses that
    // combination with async sending.
    Bcst(rows ? fcinfo : nullptr, arg_text(fcinfo, 0), flags);
}

// Being noreturn, it can stand as the last statement of a function that returns Datum, with no
// return after it.
[[noreturn]] void csn_not_enabled() {
    ereport(ERROR,
            (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("CSN snapshots are not enabled")));
    pg_unreachable();
}

}  // namespace

void CheckArguments(FunctionCallInfo fcinfo) {
    // Positions count from zero, so a NULL in the second SQL argument is reported as "invalid
    // argument 1".
    for (int i = 0; i < PG_NARGS(); i++)
        if (PG_ARGISNULL(i))
            ereport(ERROR,
                    (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("invalid argument %i", i)));
}

// Internal functions run when the library itself calls them (from an
// extension script of a DDL handler, or while remote DDL is processed);
// otherwise only for superusers.
void RestrictManualCall() {
    if (InUtilityScript() > 0 || IsRemoteDDLProcessing())
        return;
    // The outer user is not changed by SECURITY DEFINER functions, so being called through one
    // owned by a superuser does not satisfy this check.
    if (!superuser_arg(GetOuterUserId()))
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("restricted manual call for unprivileged user")));
}

}  // namespace quillet

using namespace quillet;

// Arguments: 0 group, 1 SQL text, 2 skip the schema sync, 3 transactional, 4 async. Argument 3 is
// inverted into its flag, while 2 and 4 map directly.
Datum execute_sql(PG_FUNCTION_ARGS) {
    CheckArguments(fcinfo);
    RestrictManualCall();
    int flags = BCST_MANUAL_EXECUTION;
    if (PG_GETARG_BOOL(2))
        flags |= BCST_NO_SYNC_SCHEMA;
    if (!PG_GETARG_BOOL(3))
        flags |= BCST_NON_TRANSACTIONAL;
    if (PG_GETARG_BOOL(4))
        flags |= BCST_ASYNC;
    Ex(nullptr, PG_GETARG_INT32(0), arg_text(fcinfo, 1), flags);
    PG_RETURN_NULL();
}

// Counterpart of execute_sql with async set: waits for the command outstanding on the given group.
// The outcome is discarded, so the caller gets NULL.
Datum execute_sql_wait_finish(PG_FUNCTION_ARGS) {
    CheckArguments(fcinfo);
    RestrictManualCall();
    (void)ExWaitAsync(PG_GETARG_INT32(0));
    PG_RETURN_NULL();
}

// Takes the same first four arguments as execute_sql but has no async one, because the rows are
// needed before it returns.
Datum execute_query(PG_FUNCTION_ARGS) {
    CheckArguments(fcinfo);
    RestrictManualCall();
    int flags = BCST_RETURN_ROWS | BCST_MANUAL_EXECUTION;
    if (PG_GETARG_BOOL(2))
        flags |= BCST_NO_SYNC_SCHEMA;
    if (!PG_GETARG_BOOL(3))
        flags |= BCST_NON_TRANSACTIONAL;
    Ex(fcinfo, PG_GETARG_INT32(0), arg_text(fcinfo, 1), flags);
    // The rows travel in the ReturnSetInfo behind fcinfo; in materialize mode the executor does
    // not use this Datum.
    return static_cast<Datum>(0);
}

Datum broadcast_sql(PG_FUNCTION_ARGS) {
    CheckArguments(fcinfo);
    RestrictManualCall();
    broadcast(fcinfo, false, 0);
    PG_RETURN_NULL();
}

Datum broadcast_all_sql(PG_FUNCTION_ARGS) {
    CheckArguments(fcinfo);
    RestrictManualCall();
    broadcast(fcinfo, false, BCST_INCLUDE_LOCAL);
    PG_RETURN_NULL();
}

// Arguments 4 and 5 extend the four that broadcast() reads. With argument 5 true, AddResultRows
// puts an "rgid" column first, so a two-column query needs a three-column definition list in the
// FROM clause.
Datum broadcast_query(PG_FUNCTION_ARGS) {
    CheckArguments(fcinfo);
    RestrictManualCall();
    int flags = BCST_RETURN_ROWS;
    if (PG_GETARG_BOOL(4))
        flags |= BCST_INCLUDE_LOCAL;
    if (PG_GETARG_BOOL(5))
        flags |= BCST_ADD_RGID;
    broadcast(fcinfo, true, flags);
    return static_cast<Datum>(0);
}

Datum restrict_manual_call(PG_FUNCTION_ARGS) {
    RestrictManualCall();
    PG_RETURN_NULL();
}

Datum take_locks(PG_FUNCTION_ARGS) {
    QLET_TakeLocks();
    PG_RETURN_NULL();
}

// The catalog comparison of the extension script, which asks every group.
Datum dictionary_check(PG_FUNCTION_ARGS) {
    // Marks the query as the library's own work, which RestrictManualCall lets through without a
    // superuser; the matching leave below ends that state.
    EnterUtilityScript();
    Ex(fcinfo, MyRgid,
       "select (e).relname, (e).message, (e).repgroups from quillet.dictionary_check_internal() "
       "as e;",
       0);
    LeaveUtilityScript();
    return static_cast<Datum>(0);
}

Datum am_coordinator(PG_FUNCTION_ARGS) { PG_RETURN_BOOL(IsCoordinator()); }

// Once the state is cleared, RestrictManualCall no longer passes on account of remote DDL and
// falls back to its other tests.
Datum end_remote_ddl_processing(PG_FUNCTION_ARGS) {
    ClearRemoteDDLProcessing();
    ereport(DEBUG3,
            (errmsg("END_REMOTE_DDL_PROCESSING (sql)"), errhidestmt(true), errhidecontext(true)));
    PG_RETURN_NULL();
}

// Without CSN snapshots there is no snapshot to export: the CSN stays.
Datum enable_maintenance(PG_FUNCTION_ARGS) {
    // A plain store in shared state, outside transaction control: rolling back the calling
    // transaction does not undo it.
    quillet_state->maintenance_mode = 1;
    PG_RETURN_NULL();
}

Datum disable_maintenance(PG_FUNCTION_ARGS) {
    quillet_state->maintenance_mode = 0;
    PG_RETURN_NULL();
}

Datum maintenance_enabled(PG_FUNCTION_ARGS) {
    PG_RETURN_BOOL(quillet_state->maintenance_mode != 0);
}

Datum set_pre_promote_mode(PG_FUNCTION_ARGS) {
    if (pre_promote_mode)
        ereport(ERROR, (errmsg("database already in pre-promote mode")));
    // The setting has to be written before the signal below, since SIGHUP makes the postmaster
    // reread the configuration and pass the reload on to its children.
    AlterSystem("quillet.pre_promote_mode", "on");
    if (kill(PostmasterPid, SIGHUP) != 0)
        ereport(ERROR, (errmsg("failed to send signal to postmaster: %m")));
    PG_RETURN_NULL();
}

// Meant to be called from an extension script: it raises an error unless such a script is running
// and otherwise has no effect.
Datum check_creating_extension(PG_FUNCTION_ARGS) {
    if (!creating_extension)
        ereport(ERROR, (errmsg("operation is not supported for the execution outside of CREATE "
                               "EXTENSION or ALTER EXTENSION UPDATE")));
    PG_RETURN_NULL();
}

Datum get_library_version(PG_FUNCTION_ARGS) {
    CheckArguments(fcinfo);
    // The check's return value is ignored, and the same version string is returned whether or not
    // it ran.
    if (PG_GETARG_BOOL(0))
        (void)CheckExtensionVersion(false);
    PG_RETURN_TEXT_P(cstring_to_text(kLibraryVersion));
}

Datum crv_version_num(PG_FUNCTION_ARGS) { PG_RETURN_INT32(kProductVersionNum); }

Datum get_instr_time(PG_FUNCTION_ARGS) {
    struct timespec now;
    // A monotonic clock has no relation to the time of day; only the difference of two readings on
    // one running machine is meaningful. A reading of 5 s and 20 ns gives 5000000020.
    clock_gettime(CLOCK_MONOTONIC, &now);
    PG_RETURN_INT64(static_cast<int64>(now.tv_sec) * INT64CONST(1000000000) + now.tv_nsec);
}

Datum get_attrs_definition(PG_FUNCTION_ARGS) {
    CheckArguments(fcinfo);
    PG_RETURN_TEXT_P(cstring_to_text(GetAttrsDefinition(arg_text(fcinfo, 0), arg_text(fcinfo, 1))));
}

// Each path ends in an error. A missing group id is reported first, then the disabled feature;
// with the setting on, a call inside a transaction block gets its own error before the general
// one.
Datum trim_csnxid_map(PG_FUNCTION_ARGS) {
    if (MyRgid == -1)
        ereport(ERROR, (errmsg("parameter \"quillet.rgid\" is not set")));
    if (!crv::host::enable_csn_snapshot)
        csn_not_enabled();
    PreventInTransactionBlock(true, "quillet.trim_csnxid_map()");
    csn_not_enabled();
}

Datum trim_csnxid_map_ext(PG_FUNCTION_ARGS) {
    ereport(ERROR, (errmsg("trim_csnxid_map_ext() function is deprecated")));
    PG_RETURN_NULL();
}

Datum xact_csn(PG_FUNCTION_ARGS) {
    CheckArguments(fcinfo);
    if (!crv::host::enable_csn_snapshot)
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("cannot get transaction state in the log when "
                               "\"enable_csn_snapshot\" is \"off\"")));
    // Reached with the setting on, and still answers with an error.
    csn_not_enabled();
}

// There is no oldest CSN snapshot without CSN snapshots.
Datum oldest_csn_snapshot(PG_FUNCTION_ARGS) { csn_not_enabled(); }

Datum get_twophase_gid(PG_FUNCTION_ARGS) {
    // The gid is built from the current transaction's id, which would be of no use once a
    // single-statement transaction had ended.
    RequireTransactionBlock(true, "quillet.get_twophase_gid");
    // Assigns an id if the transaction has none yet, so calling this in a read-only transaction
    // consumes one.
    FullTransactionId xid = GetTopFullTransactionId();
    if (!FullTransactionIdIsValid(xid))
        elog(ERROR,
             "Failed \"TransactionIdIsValid(current_xid)\": internal error: could not get valid "
             "xid; File: \"%s\", Line: %d, PID: %d",
             __FILE__, __LINE__, MyProcPid);
    PG_RETURN_TEXT_P(cstring_to_text(
        pgfdw_make_twophase_gid(xid, CurrentGidOrigin(GetXLogInsertRecPtr(), false), 0, 0)));
}

Datum break_distributed_deadlock(PG_FUNCTION_ARGS) {
    CheckArguments(fcinfo);
    // Tests the current user, which a SECURITY DEFINER function does change, unlike the outer user
    // that RestrictManualCall tests.
    if (!superuser())
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("must be a superuser to break the query")));
    PG_RETURN_BOOL(BreakDistributedDeadlock(PG_GETARG_INT32(0)));
}
