// Global sequences at run time.  Each group's sequence is an ordinary local
// sequence that hands out values only inside the block the group reserved
// from the shared interval.  Running past the block's end reserves the next
// block under allocation locks taken on every group in group order; every
// group's seqmin moves to the end of the new block, so no two blocks ever
// overlap.  nextval of a global sequence reaches this code through
// quillet.next_value, into which the planner rewrites it.
#include "quillet.hpp"
#include "ddl/create_table.hpp"  // QLET_FAILED
#include "catalog/meta.hpp"
#include "pgfdw/pgfdw.hpp"
#include "ddl/routing.hpp"
#include "sequences/sequence_runtime.hpp"
#include "sql_runner/sql.hpp"

CRV_PG_BEGIN
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "commands/sequence.h"
#include "commands/tablecmds.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "nodes/nodeFuncs.h"
#include "optimizer/planner.h"
#include "parser/parse_func.h"
#include "storage/lmgr.h"
#include "storage/lock.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/resowner.h"
#include "utils/syscache.h"
#include "catalog/pg_proc.h"
#include "nodes/plannodes.h"

PGDLLEXPORT Datum sequence_reserve_begin(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sequence_reserve_end(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum next_value(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum lock_global_sequence(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(lock_global_sequence);
PG_FUNCTION_INFO_V1(sequence_reserve_begin);
PG_FUNCTION_INFO_V1(sequence_reserve_end);
PG_FUNCTION_INFO_V1(next_value);
CRV_PG_END

#include <cinttypes>
#include <cstdio>

namespace quillet {

namespace {

// Allocation locks: an advisory-kind tag {database, sequence, 0, space}
// whose lock spaces no advisory lock of the server or of the cluster-wide
// locks uses.
constexpr uint16 kLocalAllocationLock = 0x0C01;
constexpr uint16 kGlobalAllocationLock = 0x0C02;

LOCKTAG allocation_tag(Oid seqid, uint16 space) {
    LOCKTAG tag;
    SET_LOCKTAG_ADVISORY(tag, MyDatabaseId, seqid, 0, space);
    return tag;
}

[[noreturn]] void lock_failed() {
    ereport(ERROR, (errmsg("failed to acquire a global sequence lock")));
    pg_unreachable();
}

void lock_local(Oid seqid) {
    LOCKTAG tag = allocation_tag(seqid, kLocalAllocationLock);
    if (LockAcquire(&tag, ExclusiveLock, false, false) != LOCKACQUIRE_OK)
        lock_failed();
}

void unlock_local(Oid seqid) {
    LOCKTAG tag = allocation_tag(seqid, kLocalAllocationLock);
    LockRelease(&tag, ExclusiveLock, false);
}

// The global lock lives in the top transaction's resource owner: it outlasts
// the function that takes it, until the reservation releases it or the
// transaction ends.
void lock_global(Oid seqid) {
    LOCKTAG tag = allocation_tag(seqid, kGlobalAllocationLock);
    ResourceOwner saved = CurrentResourceOwner;
    CurrentResourceOwner = TopTransactionResourceOwner;
    LockAcquireResult result = LockAcquire(&tag, ExclusiveLock, false, false);
    CurrentResourceOwner = saved;
    if (result != LOCKACQUIRE_OK) {
        if (result == LOCKACQUIRE_ALREADY_HELD || result == LOCKACQUIRE_ALREADY_CLEAR) {
            // The count just taken goes back; the one held stays.
            CurrentResourceOwner = TopTransactionResourceOwner;
            LockRelease(&tag, ExclusiveLock, false);
            CurrentResourceOwner = saved;
        }
        lock_failed();
    }
}

void unlock_global(Oid seqid) {
    LOCKTAG tag = allocation_tag(seqid, kGlobalAllocationLock);
    ResourceOwner saved = CurrentResourceOwner;
    CurrentResourceOwner = TopTransactionResourceOwner;
    LockRelease(&tag, ExclusiveLock, false);
    CurrentResourceOwner = saved;
}

void key_scan(ScanKeyData *keys, const char *seqns, const char *seqname, NameData *names) {
    namestrcpy(&names[0], seqns);
    namestrcpy(&names[1], seqname);
    ScanKeyInit(&keys[0], 1, BTEqualStrategyNumber, F_NAMEEQ, NameGetDatum(&names[0]));
    ScanKeyInit(&keys[1], 2, BTEqualStrategyNumber, F_NAMEEQ, NameGetDatum(&names[1]));
}

// The sequence named by a remote reservation call; the caller needs USAGE
// or UPDATE on it.
Oid resolve_for_reservation(FunctionCallInfo fcinfo) {
    const char *seqns = NameStr(*PG_GETARG_NAME(0));
    const char *seqname = NameStr(*PG_GETARG_NAME(1));
    Oid nspid = get_namespace_oid(seqns, false);
    Oid seqid = get_relname_relid(seqname, nspid);
    if (!OidIsValid(seqid) || get_rel_relkind(seqid) != RELKIND_SEQUENCE)
        ereport(ERROR, (errmsg("not a valid global sequence")));
    if (pg_class_aclcheck(seqid, GetUserId(), ACL_USAGE | ACL_UPDATE) != ACLCHECK_OK)
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE), errmsg("permission denied")));
    return seqid;
}

// Reservation calls move the interval every group draws from, as setval
// moves a sequence: only a role that may UPDATE the sequence passes (its
// owner, a superuser, or one it granted that right).  Another group's
// nextval makes them over the link of such a role.  Nothing a session says
// about itself (its application name, a role it may set) lets another in.
void restrict_reservation_call(Oid seqid) {
    if (pg_class_aclcheck(seqid, GetUserId(), ACL_UPDATE) == ACLCHECK_OK)
        return;
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("restricted manual call for unprivileged user"),
                    errdetail("Only a role that may update sequence \"%s\" reserves its blocks.",
                              get_rel_name(seqid))));
}

Oid sequence_owner(Oid seqid) {
    HeapTuple tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(seqid));
    if (!HeapTupleIsValid(tuple))
        elog(ERROR, "cache lookup failed for relation %u", seqid);
    Oid owner = reinterpret_cast<Form_pg_class>(GETSTRUCT(tuple))->relowner;
    ReleaseSysCache(tuple);
    return owner;
}

// The first value of a remote group's answer.
int64 parse_reserve_answer(PGresult *res, PGconn *conn, const char *sql) {
    if (PQresultStatus(res) != PGRES_TUPLES_OK)
        pgfdw_report_error(ERROR, res, conn, true, sql);
    long value;
    char tail;
    bool ok = PQntuples(res) > 0 && PQnfields(res) > 0 && !PQgetisnull(res, 0, 0) &&
              sscanf(PQgetvalue(res, 0, 0), "%ld%c", &value, &tail) == 1;
    PQclear(res);
    if (!ok)
        ereport(ERROR, (errmsg("allocation failed")));
    return value;
}

// Runs `fn` as the sequence's owner: moving the local sequence needs UPDATE,
// which a caller with USAGE alone lacks.
void setval_as_owner(Oid seqid, int64 value) {
    Oid saved_user;
    int saved_context;
    GetUserIdAndSecContext(&saved_user, &saved_context);
    SetUserIdAndSecContext(sequence_owner(seqid), saved_context | SECURITY_LOCAL_USERID_CHANGE);
    DirectFunctionCall3(setval3_oid, ObjectIdGetDatum(seqid), Int64GetDatum(value),
                        BoolGetDatum(false));
    SetUserIdAndSecContext(saved_user, saved_context);
}

// -- the planner stand-in: nextval(seq) becomes quillet.next_value(seq) ----------
// The rewrite runs on the finished plan, so that nextval inside SQL functions
// the planner inlined is found as well.  The wrapper is found by its oid: a
// role without USAGE on quillet's schema still draws its own sequences.

planner_hook_type prev_planner = nullptr;

struct RewriteContext {
    Oid wrapper;  // quillet.next_value, looked up at the first nextval
    bool looked_up;
};

Oid lookup_wrapper() {
    Oid nspid = get_namespace_oid("quillet", true);
    if (!OidIsValid(nspid))
        return InvalidOid;
    Oid argtypes[1] = {OIDOID};
    return GetSysCacheOid3(PROCNAMEARGSNSP, Anum_pg_proc_oid, CStringGetDatum("next_value"),
                           PointerGetDatum(buildoidvector(argtypes, 1)), ObjectIdGetDatum(nspid));
}

bool rewrite_nextval_walker(Node *node, void *arg) {
    if (node == nullptr)
        return false;
    auto *context = static_cast<RewriteContext *>(arg);
    if (IsA(node, FuncExpr)) {
        auto *call = reinterpret_cast<FuncExpr *>(node);
        Node *first = call->args != NIL ? static_cast<Node *>(linitial(call->args)) : nullptr;
        bool null_const =
            first != nullptr && IsA(first, Const) && reinterpret_cast<Const *>(first)->constisnull;
        if (call->funcid == F_NEXTVAL && !null_const) {
            if (!context->looked_up) {
                context->wrapper = lookup_wrapper();
                context->looked_up = true;
            }
            if (OidIsValid(context->wrapper))
                call->funcid = context->wrapper;
        }
    }
    if (IsA(node, Query))
        return query_tree_walker(reinterpret_cast<Query *>(node), rewrite_nextval_walker, arg, 0);
    return expression_tree_walker(node, rewrite_nextval_walker, arg);
}

void rewrite_expressions(Node *node, RewriteContext *context) {
    (void)rewrite_nextval_walker(node, context);
}

// Every expression a plan node carries, then its children.  SubPlans name
// their plans by number: those are walked from the statement's list.
void rewrite_plan(Plan *plan, RewriteContext *context) {
    if (plan == nullptr)
        return;
    rewrite_expressions(reinterpret_cast<Node *>(plan->targetlist), context);
    rewrite_expressions(reinterpret_cast<Node *>(plan->qual), context);
    List *children = NIL;
    switch (nodeTag(plan)) {
    case T_Result:
        rewrite_expressions(reinterpret_cast<Result *>(plan)->resconstantqual, context);
        break;
    case T_ModifyTable: {
        auto *modify = reinterpret_cast<ModifyTable *>(plan);
        rewrite_expressions(reinterpret_cast<Node *>(modify->onConflictSet), context);
        rewrite_expressions(modify->onConflictWhere, context);
        rewrite_expressions(reinterpret_cast<Node *>(modify->returningLists), context);
        rewrite_expressions(reinterpret_cast<Node *>(modify->withCheckOptionLists), context);
        // MERGE keeps each action's values and condition here, outside
        // every child plan.
        rewrite_expressions(reinterpret_cast<Node *>(modify->mergeActionLists), context);
        rewrite_expressions(reinterpret_cast<Node *>(modify->mergeJoinConditions), context);
        break;
    }
    case T_WindowAgg:
        rewrite_expressions(reinterpret_cast<WindowAgg *>(plan)->startOffset, context);
        rewrite_expressions(reinterpret_cast<WindowAgg *>(plan)->endOffset, context);
        break;
    case T_Memoize:
        rewrite_expressions(
            reinterpret_cast<Node *>(reinterpret_cast<Memoize *>(plan)->param_exprs), context);
        break;
    case T_TidScan:
        rewrite_expressions(reinterpret_cast<Node *>(reinterpret_cast<TidScan *>(plan)->tidquals),
                            context);
        break;
    case T_ForeignScan:
        rewrite_expressions(
            reinterpret_cast<Node *>(reinterpret_cast<ForeignScan *>(plan)->fdw_exprs), context);
        break;
    case T_BitmapAnd: children = reinterpret_cast<BitmapAnd *>(plan)->bitmapplans; break;
    case T_BitmapOr: children = reinterpret_cast<BitmapOr *>(plan)->bitmapplans; break;
    case T_ValuesScan:
        rewrite_expressions(
            reinterpret_cast<Node *>(reinterpret_cast<ValuesScan *>(plan)->values_lists), context);
        break;
    case T_FunctionScan:
        rewrite_expressions(
            reinterpret_cast<Node *>(reinterpret_cast<FunctionScan *>(plan)->functions), context);
        break;
    case T_TableFuncScan:
        rewrite_expressions(
            reinterpret_cast<Node *>(reinterpret_cast<TableFuncScan *>(plan)->tablefunc), context);
        break;
    case T_NestLoop:
    case T_MergeJoin:
    case T_HashJoin:
        rewrite_expressions(reinterpret_cast<Node *>(reinterpret_cast<Join *>(plan)->joinqual),
                            context);
        break;
    case T_Limit:
        rewrite_expressions(reinterpret_cast<Limit *>(plan)->limitOffset, context);
        rewrite_expressions(reinterpret_cast<Limit *>(plan)->limitCount, context);
        break;
    case T_Append: children = reinterpret_cast<Append *>(plan)->appendplans; break;
    case T_MergeAppend: children = reinterpret_cast<MergeAppend *>(plan)->mergeplans; break;
    case T_SubqueryScan:
        rewrite_plan(reinterpret_cast<SubqueryScan *>(plan)->subplan, context);
        break;
    case T_CustomScan:
        rewrite_expressions(
            reinterpret_cast<Node *>(reinterpret_cast<CustomScan *>(plan)->custom_exprs), context);
        children = reinterpret_cast<CustomScan *>(plan)->custom_plans;
        break;
    default: break;
    }
    ListCell *cell;
    foreach (cell, children)
        rewrite_plan(static_cast<Plan *>(lfirst(cell)), context);
    rewrite_plan(plan->lefttree, context);
    rewrite_plan(plan->righttree, context);
}

}  // namespace

// Expressions stock evaluates without planning (a CALL's arguments).
void RewriteNextvalCalls(Node *node) {
    if (!IsTransactionState() || !IsExtensionInstalled())
        return;
    RewriteContext context = {InvalidOid, false};
    rewrite_expressions(node, &context);
}

namespace {

PlannedStmt *sequence_planner(Query *query, const char *text, int cursor_options,
                              ParamListInfo params) {
    PlannedStmt *planned = prev_planner != nullptr
                               ? prev_planner(query, text, cursor_options, params)
                               : standard_planner(query, text, cursor_options, params);
    if (IsTransactionState() && IsExtensionInstalled()) {
        RewriteContext context = {InvalidOid, false};
        rewrite_plan(planned->planTree, &context);
        ListCell *cell;
        foreach (cell, planned->subplans)
            rewrite_plan(static_cast<Plan *>(lfirst(cell)), &context);
    }
    return planned;
}

}  // namespace

SequenceRow *seq_beginscan(const char *seqns, const char *seqname, Relation *rel, bool missing_ok) {
    if (seqns == nullptr)
        QLET_FAILED("seqns", "invalid argument");
    if (seqname == nullptr)
        QLET_FAILED("seqname", "invalid argument");
    *rel = table_open(GetSequenceRelid(), RowExclusiveLock);
    ScanKeyData keys[2];
    NameData names[2];
    key_scan(keys, seqns, seqname, names);
    SysScanDesc scan = systable_beginscan(*rel, GetSequencePkeyRelid(), true, nullptr, 2, keys);
    HeapTuple tuple = systable_getnext(scan);
    SequenceRow *row = nullptr;
    if (HeapTupleIsValid(tuple)) {
        row = static_cast<SequenceRow *>(palloc(sizeof(SequenceRow)));
        *row = *reinterpret_cast<SequenceRow *>(GETSTRUCT(tuple));
    }
    systable_endscan(scan);
    if (row == nullptr && !missing_ok)
        ereport(ERROR, (errmsg("not a global sequence")));
    return row;
}

void seq_write_inplace(const char *seqns, const char *seqname, int64 seqmin, bool write_end,
                       int64 seqend) {
    Relation rel = table_open(GetSequenceRelid(), RowExclusiveLock);
    ScanKeyData keys[2];
    NameData names[2];
    key_scan(keys, seqns, seqname, names);
    HeapTuple tuple;
    void *state;
    systable_inplace_update_begin(rel, GetSequencePkeyRelid(), true, nullptr, 2, keys, &tuple,
                                  &state);
    if (!HeapTupleIsValid(tuple))
        ereport(ERROR, (errmsg("not a global sequence")));
    auto *row = reinterpret_cast<SequenceRow *>(GETSTRUCT(tuple));
    row->seqmin = seqmin;
    if (write_end)
        row->seqend = seqend;
    systable_inplace_update_finish(state, tuple);
    table_close(rel, RowExclusiveLock);
}

bool sequence_init_hook(Oid seqid, int64 *limit) {
    if (!IsExtensionInstalled())
        return false;
    char *seqname = get_rel_name(seqid);
    char *seqns = seqname != nullptr ? get_namespace_name(get_rel_namespace(seqid)) : nullptr;
    if (seqns == nullptr)
        return false;
    Relation rel;
    SequenceRow *row = seq_beginscan(seqns, seqname, &rel, true);
    table_close(rel, RowExclusiveLock);
    if (row == nullptr)
        return false;
    *limit = row->seqend;
    return true;
}

bool sequence_nextval_hook(Oid seqid, int64 *limit) {
    char *seqname = get_rel_name(seqid);
    char *seqns = get_namespace_name(get_rel_namespace(seqid));
    lock_local(seqid);
    Relation rel;
    SequenceRow *seq = seq_beginscan(seqns, seqname, &rel, false);
    table_close(rel, RowExclusiveLock);
    if (seq->seqend != *limit) {
        // Another backend of this group reserved a block meanwhile.
        *limit = seq->seqend;
        unlock_local(seqid);
        return true;
    }

    const char *literals =
        psprintf("%s, %s", quote_literal_cstr(seqns), quote_literal_cstr(seqname));
    // The other groups let only a role that may update the sequence
    // reserve: a caller with USAGE alone draws through the owner's links.
    Oid link_user = pg_class_aclcheck(seqid, GetUserId(), ACL_UPDATE) == ACLCHECK_OK
                        ? GetUserId()
                        : sequence_owner(seqid);
    List *connections = GetRepgroupConnectionsAs(link_user);
    int64 maxfree = 0;
    ListCell *cell;
    foreach (cell, connections) {
        auto *conn = static_cast<PGconn *>(lfirst(cell));
        if (conn == nullptr) {
            lock_global(seqid);
            maxfree = Max(maxfree, seq->seqmin);
            continue;
        }
        char *sql = psprintf("select quillet.sequence_reserve_begin(%s)", literals);
        int64 seqmin = parse_reserve_answer(ExSendQuery(conn, sql, true, false), conn, sql);
        maxfree = Max(maxfree, seqmin);
        pfree(sql);
    }
    if (maxfree == seq->seqmax)
        ereport(ERROR, (errcode(ERRCODE_SEQUENCE_GENERATOR_LIMIT_EXCEEDED),
                        errmsg("global sequence interval exhausted")));
    if (maxfree <= seq->seqend)
        elog(ERROR,
             "Failed \"maxfree > seq->seqend\": global sequence internal error: maxfree = %" PRId64
             ", seqend = %" PRId64 "; File: \"%s\", Line: %d, PID: %d",
             maxfree, seq->seqend, __FILE__, __LINE__, MyProcPid);

    setval_as_owner(seqid, maxfree);
    int64 grant = Min(seq->seqmax - maxfree, seq->seqblk);
    int64 end = maxfree + grant;
    seq->seqmin = end;
    seq->seqend = end - 1;

    foreach (cell, connections) {
        auto *conn = static_cast<PGconn *>(lfirst(cell));
        if (conn == nullptr) {
            seq_write_inplace(seqns, seqname, seq->seqmin, true, seq->seqend);
            unlock_global(seqid);
            continue;
        }
        char *sql = psprintf("select quillet.sequence_reserve_end(%s, %" PRId64 ")", literals, end);
        (void)ExSendQuery(conn, sql, false, false);
        pfree(sql);
    }
    unlock_local(seqid);
    *limit = seq->seqend;
    return true;
}

void ResetLocalSequence(const char *seqns, const char *seqname) {
    RangeVar *rv = makeRangeVar(pstrdup(seqns), pstrdup(seqname), -1);
    // The lock ALTER SEQUENCE takes: it waits for every transaction that
    // drew the sequence here, each of which read a limit the reset ends.
    Oid seqid = RangeVarGetRelid(rv, ShareRowExclusiveLock, false);
    DirectFunctionCall3(setval3_oid, ObjectIdGetDatum(seqid), Int64GetDatum(1),
                        BoolGetDatum(false));
    // The values below the current block's end may have been handed out:
    // with no block, the next value reserves a fresh one.
    Relation rel;
    SequenceRow *row = seq_beginscan(seqns, seqname, &rel, true);
    table_close(rel, RowExclusiveLock);
    if (row != nullptr && row->seqend != 0)
        seq_write_inplace(seqns, seqname, row->seqmin, true, 0);
}

namespace {

Oid lock_for_alter(const char *seqns, const char *seqname) {
    RangeVar *rv = makeRangeVar(pstrdup(seqns), pstrdup(seqname), -1);
    return RangeVarGetRelidExtended(rv, ShareRowExclusiveLock, 0, RangeVarCallbackOwnsRelation,
                                    nullptr);
}

}  // namespace

// Every group's sequence is locked before any group changes its row or
// resets its sequence.  A session that drew the sequence holds its own
// group's lock until it ends and may meanwhile reserve a block, which
// writes every group's row: were one group's row changed first, that
// reservation would wait for the ALTER there while the ALTER waits for the
// session here.  Locked first, in group order, no reservation runs during
// the change, and an ALTER waits for drawing sessions without one waiting
// for it.
void LockSequenceOnEveryGroup(const char *seqns, const char *seqname) {
    char *sql = psprintf("select quillet.lock_global_sequence(%s, %s)", quote_literal_cstr(seqns),
                         quote_literal_cstr(seqname));
    ListCell *cell;
    foreach (cell, GetRepgroupConnections()) {
        auto *conn = static_cast<PGconn *>(lfirst(cell));
        if (conn == nullptr)
            (void)lock_for_alter(seqns, seqname);
        else
            (void)ExSendQuery(conn, sql, false, false);
    }
    pfree(sql);
}

void InstallSequenceHooks() {
    prev_planner = planner_hook;
    planner_hook = sequence_planner;
}

}  // namespace quillet

using namespace quillet;

Datum sequence_reserve_begin(PG_FUNCTION_ARGS) {
    sanitize_param(fcinfo, 0);
    sanitize_param(fcinfo, 1);
    Oid seqid = resolve_for_reservation(fcinfo);
    restrict_reservation_call(seqid);
    lock_global(seqid);
    Relation rel;
    SequenceRow *row =
        seq_beginscan(NameStr(*PG_GETARG_NAME(0)), NameStr(*PG_GETARG_NAME(1)), &rel, false);
    table_close(rel, RowExclusiveLock);
    PG_RETURN_INT64(row->seqmin);
}

Datum sequence_reserve_end(PG_FUNCTION_ARGS) {
    sanitize_param(fcinfo, 0);
    sanitize_param(fcinfo, 1);
    sanitize_param(fcinfo, 2);
    Oid seqid = resolve_for_reservation(fcinfo);
    restrict_reservation_call(seqid);
    // Only the reservation this transaction began may end, and only
    // forward within the interval: a block below the free interval's
    // start could hold values already handed out.
    LOCKTAG tag = allocation_tag(seqid, kGlobalAllocationLock);
    if (!LockHeldByMe(&tag, ExclusiveLock, false))
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("no reservation of global sequence \"%s\" is in progress",
                               NameStr(*PG_GETARG_NAME(1)))));
    Relation rel;
    SequenceRow *row =
        seq_beginscan(NameStr(*PG_GETARG_NAME(0)), NameStr(*PG_GETARG_NAME(1)), &rel, false);
    table_close(rel, RowExclusiveLock);
    int64 end = PG_GETARG_INT64(2);
    if (end <= row->seqmin || end > row->seqmax)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("block end %" PRId64 " lies outside the free interval of global "
                               "sequence \"%s\"",
                               end, NameStr(*PG_GETARG_NAME(1)))));
    seq_write_inplace(NameStr(*PG_GETARG_NAME(0)), NameStr(*PG_GETARG_NAME(1)), end, false, 0);
    unlock_global(seqid);
    PG_RETURN_VOID();
}

// quillet.lock_global_sequence(seqns, seqname): the lock an ALTER of the
// sequence takes here, taken by its owner before any group changes.
Datum lock_global_sequence(PG_FUNCTION_ARGS) {
    sanitize_param(fcinfo, 0);
    sanitize_param(fcinfo, 1);
    (void)lock_for_alter(NameStr(*PG_GETARG_NAME(0)), NameStr(*PG_GETARG_NAME(1)));
    PG_RETURN_VOID();
}

// nextval with the block limit of a global sequence: the limit is read
// before the local sequence moves, so a value at or below it lies in the
// block the limit belongs to.  The sequence is locked as nextval locks it
// (until the transaction ends) before the limit is read: a reset of the
// local sequence, which ALTER SEQUENCE makes, then waits for this
// transaction, and cannot fall between reading the limit and drawing.
Datum next_value(PG_FUNCTION_ARGS) {
    sanitize_param(fcinfo, 0);
    Oid seqid = PG_GETARG_OID(0);
    LockRelationOid(seqid, RowExclusiveLock);
    int64 limit;
    if (!sequence_init_hook(seqid, &limit))
        PG_RETURN_INT64(nextval_internal(seqid, true));
    for (;;) {
        int64 value = nextval_internal(seqid, true);
        if (value <= limit)
            PG_RETURN_INT64(value);
        (void)sequence_nextval_hook(seqid, &limit);
    }
}
