// Remote transactions of the stock postgres_fdw taken into the distributed
// transaction.
//
// Writes to sharded tables run on postgres_fdw's own connections, and
// postgres_fdw commits each of them on its own at pre-commit: a transaction
// that wrote on two groups could commit on one and fail on the other.  The
// executor hooks here find those connections in the state of the statements
// that use them (postgres_fdw keeps it private; the leading fields of its
// PostgreSQL 17 structures are mirrored below and checked against the
// relation they belong to).  Each remote transaction of a group gets the
// coordinator's mark, so the deadlock detectors join its session to this
// transaction; one that changed data counts as a changed part, is prepared
// with the others when more than one group changed, and ends with COMMIT or
// ROLLBACK PREPARED over this layer's own connection once the local
// transaction has ended.  The transaction callback of this layer moves in
// front of postgres_fdw's, which then commits the empty transaction left
// behind the PREPARE.
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "pgfdw/conn_cache.hpp"
#include "sql_runner/sql.hpp"
#include "pgfdw/stock_copy.hpp"
#include "weft_scan/weft_scan.hpp"

CRV_PG_BEGIN
#include "access/table.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_inherits.h"
#include "executor/executor.h"
#include "foreign/fdwapi.h"
#include "foreign/foreign.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "nodes/nodeFuncs.h"
#include "storage/lmgr.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "tcop/tcopprot.h"
#include "tcop/dest.h"
#include "utils/snapmgr.h"
CRV_PG_END

namespace quillet::pgfdw {

namespace {

// Leading fields of postgres_fdw's execution states (PgFdwScanState,
// PgFdwModifyState, PgFdwDirectModifyState of PostgreSQL 17): each starts
// with the relation it serves, which is checked before the connection is
// read.  A direct modification over a foreign join leaves `rel` NULL and
// keeps its target in `resultRel`, checked instead.
struct StockScanState {
    Relation rel;
    TupleDesc tupdesc;
    AttInMetadata *attinmeta;
    char *query;
    List *retrieved_attrs;
    PGconn *conn;
};

struct StockModifyState {
    Relation rel;
    AttInMetadata *attinmeta;
    PGconn *conn;
};

struct StockDirectModifyState {
    Relation rel;
    AttInMetadata *attinmeta;
    char *query;
    bool has_returning;
    List *retrieved_attrs;
    bool set_processed;
    PGconn *conn;
    void *conn_state;
    int numParams;
    FmgrInfo *param_flinfo;
    List *param_exprs;
    const char **param_values;
    PGresult *result;
    int num_tuples;
    int next_tuple;
    void *result_callback[3];  // a memory-context callback of the 17.12 build
    Relation resultRel;        // the target of a join sent whole, whose `rel` is NULL
};
// Where the 17.12 build keeps the target of a join sent whole; a build that
// keeps it elsewhere fails the check below and the write goes unnoticed
// (tested by an UPDATE ... FROM sent whole to one group).
static_assert(offsetof(StockDirectModifyState, resultRel) == 17 * sizeof(void *));

struct StockPart {
    PGconn *conn;  // postgres_fdw's; it stays open while its transaction does
    Oid userid;
    Oid serverid;
    Oid umid;          // set when the part is prepared
    int rgid;          // -1: not a replication group; the part is left alone
    bool modified;     // a write ran on it
    int marked_level;  // nest level of the coordinator's mark; 0: none
    bool prepared;     // PREPARE TRANSACTION of `gid` succeeded
    PGconn *finisher;  // this layer's connection that ends the prepared part
    char gid[GIDSIZE];
};

List *parts = NIL;  // StockPart *, in TopMemoryContext, for the current transaction

ExecutorStart_hook_type prev_executor_start = nullptr;
ExecutorEnd_hook_type prev_executor_end = nullptr;

bool is_stock_server(Oid serverid) {
    ForeignServer *server = GetForeignServer(serverid);
    ForeignDataWrapper *fdw = GetForeignDataWrapper(server->fdwid);
    return strcmp(fdw->fdwname, "postgres_fdw") == 0;
}

// The remote transaction sits at the current level's savepoint: the mark
// taken there is released if that savepoint rolls back, and taken again.
void mark(StockPart *part) {
    if (part->rgid < 0 || MyRgid < 0 || part->marked_level > 0 ||
        PQtransactionStatus(part->conn) != PQTRANS_INTRANS)
        return;
    // The session runs the rest as this group's remote part once it has
    // seen the proof (given once per session).
    ProveRemotePart(part->conn, psprintf("SET LOCAL application_name = 'pgfdw:%d'%s", MyRgid,
                                         coordinator_mark()));
    part->marked_level = GetCurrentTransactionNestLevel();
}

void note(PGconn *conn, Oid serverid, Oid userid, bool write) {
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK)
        return;
    StockPart *part = nullptr;
    ListCell *cell;
    foreach (cell, parts) {
        auto *candidate = static_cast<StockPart *>(lfirst(cell));
        if (candidate->conn == conn)
            part = candidate;
    }
    if (part == nullptr) {
        int rgid = RgidByServerId(serverid);
        part =
            static_cast<StockPart *>(MemoryContextAllocZero(TopMemoryContext, sizeof(StockPart)));
        *part = {conn, userid, serverid, InvalidOid, rgid, false, 0, false, nullptr, ""};
        MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
        parts = lappend(parts, part);
        MemoryContextSwitchTo(old);
        // postgres_fdw registered its callback when it first connected:
        // this layer's must come before it to prepare first (and forget
        // the parts when the transaction ends).
        MoveXactCallbackToFront();
    }
    if (part->rgid < 0)
        return;
    if (write)
        part->modified = true;
    mark(part);
}

void note_result_relation(ResultRelInfo *info, EState *estate) {
    if (info->ri_FdwRoutine == nullptr || info->ri_FdwState == nullptr ||
        info->ri_usesFdwDirectModify)
        return;
    Relation rel = info->ri_RelationDesc;
    if (rel->rd_rel->relkind != RELKIND_FOREIGN_TABLE)
        return;
    Oid serverid = GetForeignServerIdByRelId(RelationGetRelid(rel));
    if (!is_stock_server(serverid))
        return;
    auto *state = static_cast<StockModifyState *>(info->ri_FdwState);
    if (state->rel == rel)
        note(state->conn, serverid, ExecGetResultRelCheckAsUser(info, estate), true);
}

bool note_plan_state(PlanState *planstate, void *arg) {
    if (planstate == nullptr)
        return false;
    if (IsA(planstate, ForeignScanState)) {
        auto *node = reinterpret_cast<ForeignScanState *>(planstate);
        auto *plan = reinterpret_cast<ForeignScan *>(planstate->plan);
        if (node->fdw_state != nullptr && is_stock_server(plan->fs_server)) {
            if (plan->operation == CMD_SELECT) {
                auto *state = static_cast<StockScanState *>(node->fdw_state);
                Oid userid = OidIsValid(plan->checkAsUser) ? plan->checkAsUser : GetUserId();
                if (state->rel == node->ss.ss_currentRelation)
                    note(state->conn, plan->fs_server, userid, false);
            } else if (node->resultRelInfo != nullptr) {
                auto *state = static_cast<StockDirectModifyState *>(node->fdw_state);
                Relation target = node->resultRelInfo->ri_RelationDesc;
                bool join = plan->scan.scanrelid == 0;
                if (join ? state->rel == nullptr && state->resultRel == target
                         : state->rel == target)
                    note(state->conn, plan->fs_server,
                         ExecGetResultRelCheckAsUser(node->resultRelInfo, node->ss.ps.state), true);
            }
        }
    }
    // A WeftScan reading over libpq runs postgres_fdw's scan inside it.
    if (IsA(planstate, CustomScanState)) {
        PlanState *kept = WeftScanLibpqState(reinterpret_cast<CustomScanState *>(planstate));
        if (kept != nullptr)
            (void)note_plan_state(kept, arg);
    }
    return planstate_tree_walker(planstate, note_plan_state, arg);
}

void note_statement(QueryDesc *desc) {
    if (desc->planstate == nullptr || !IsTransactionState() || !IsExtensionInstalled() ||
        (desc->estate->es_top_eflags & EXEC_FLAG_EXPLAIN_ONLY) != 0)
        return;
    EState *estate = desc->estate;
    ListCell *cell;
    foreach (cell, estate->es_opened_result_relations)
        note_result_relation(static_cast<ResultRelInfo *>(lfirst(cell)), estate);
    foreach (cell, estate->es_tuple_routing_result_relations)
        note_result_relation(static_cast<ResultRelInfo *>(lfirst(cell)), estate);
    (void)note_plan_state(desc->planstate, nullptr);
}

// After the start every result relation and scan has its connection, in
// its remote transaction: the marks go out before any remote statement can
// wait.  Partitions that tuple routing opens later are found at the end.
void stock_executor_start(QueryDesc *desc, int eflags) {
    if (prev_executor_start != nullptr)
        prev_executor_start(desc, eflags);
    else
        standard_ExecutorStart(desc, eflags);
    note_statement(desc);
}

void stock_executor_end(QueryDesc *desc) {
    note_statement(desc);
    if (prev_executor_end != nullptr)
        prev_executor_end(desc);
    else
        standard_ExecutorEnd(desc);
}

// postgres_fdw's BeginForeignInsert, taken from the first routine wrapped.
BeginForeignInsert_function stock_begin_foreign_insert = nullptr;
// postgres_fdw's routine with the insert followed, put back into a held
// partition's relcache entry that a rebuild left without one.
FdwRoutine *following_routine = nullptr;
// The partitions the running COPYs follow (Relation), held open so that a
// rebuild of their entries happens in place, in TopMemoryContext.
List *held = NIL;

void follow_begin_foreign_insert(ModifyTableState *mtstate, ResultRelInfo *info) {
    stock_begin_foreign_insert(mtstate, info);
    if (IsTransactionState() && IsExtensionInstalled())
        note_result_relation(info, mtstate->ps.state);
}

bool follows_inserts(Relation rel) {
    return rel->rd_fdwroutine != nullptr &&
           rel->rd_fdwroutine->BeginForeignInsert == follow_begin_foreign_insert;
}

// A part of the current user on `serverid` already counts as written.
bool written_on(Oid serverid) {
    ListCell *cell;
    foreach (cell, parts) {
        auto *part = static_cast<StockPart *>(lfirst(cell));
        if (part->serverid == serverid && part->userid == GetUserId() && part->modified)
            return true;
    }
    return false;
}

void forget_parts() {
    list_free_deep(parts);
    parts = NIL;
}

// Starts and ends postgres_fdw's scan of foreign table `relid` without
// reading it: starting it takes the current user's connection, in its remote
// transaction, which the executor hook above then notes.  The scan needs no
// right of its own (TRUNCATE's is enough): it never sends a query.
void reach_stock_connection(Oid relid) {
    char *sql = psprintf("SELECT FROM ONLY %s",
                         quote_qualified_identifier(get_namespace_name(get_rel_namespace(relid)),
                                                    get_rel_name(relid)));
    auto *raw = linitial_node(RawStmt, pg_parse_query(sql));
    List *queries = pg_analyze_and_rewrite_fixedparams(raw, sql, nullptr, 0, nullptr);
    PlannedStmt *plan = pg_plan_query(linitial_node(Query, queries), sql, 0, nullptr);
    foreach_node(RTEPermissionInfo, perm, plan->permInfos) perm->requiredPerms = 0;
    bool pushed = !ActiveSnapshotSet();
    if (pushed)
        PushActiveSnapshot(GetTransactionSnapshot());
    QueryDesc *desc = CreateQueryDesc(plan, sql, GetActiveSnapshot(), InvalidSnapshot,
                                      None_Receiver, nullptr, nullptr, 0);
    ExecutorStart(desc, 0);
    ExecutorFinish(desc);
    ExecutorEnd(desc);
    FreeQueryDesc(desc);
    if (pushed)
        PopActiveSnapshot();
}

}  // namespace

int StockPartsChanged() {
    int changed = 0;
    ListCell *cell;
    foreach (cell, parts) {
        auto *part = static_cast<StockPart *>(lfirst(cell));
        if (part->rgid >= 0 && part->modified && PQtransactionStatus(part->conn) == PQTRANS_INTRANS)
            changed++;
    }
    return changed;
}

void PrepareStockParts(FullTransactionId xid, const GidOrigin &origin) {
    ListCell *cell;
    foreach (cell, parts) {
        auto *part = static_cast<StockPart *>(lfirst(cell));
        if (part->rgid < 0 || !part->modified || PQtransactionStatus(part->conn) != PQTRANS_INTRANS)
            continue;
        UserMapping *user = GetUserMapping(part->userid, part->serverid);
        part->umid = user->umid;
        // The connection that will end the part is taken before it is
        // prepared: failing to connect then still aborts everything.
        part->finisher = GetConnection(user, false, nullptr, false);
        // The identifier differs from this layer's own part of the same
        // user mapping; the resolver reads both alike.
        char *gid = psprintf("%spostgres_fdw",
                             pgfdw_make_twophase_gid(xid, origin, part->rgid, user->umid));
        strlcpy(part->gid, gid, sizeof(part->gid));
        do_sql_command(part->conn, psprintf("PREPARE TRANSACTION %s", quote_literal_cstr(gid)));
        part->prepared = true;
        // postgres_fdw still holds its transaction open: it commits this one.
        do_sql_command(part->conn, "START TRANSACTION");
    }
}

void FinishStockParts(bool commit) {
    ListCell *cell;
    foreach (cell, parts) {
        auto *part = static_cast<StockPart *>(lfirst(cell));
        if (!part->prepared)
            continue;
        char *sql = psprintf("%s PREPARED %s", commit ? "COMMIT" : "ROLLBACK",
                             quote_literal_cstr(part->gid));
        TimestampTz deadline = TimestampTzPlusMilliseconds(GetCurrentTimestamp(), 30000);
        if (!exec_cleanup_command(part->finisher, sql, deadline))
            ereport(WARNING,
                    (errmsg("could not %s prepared transaction \"%s\" on replication group %d",
                            commit ? "commit" : "roll back", part->gid, part->rgid),
                     errhint("The transaction %s here; the prepared part stays until it is "
                             "resolved.",
                             commit ? "committed" : "aborted")));
        UserMapping user = {};
        user.umid = part->umid;
        FreeConnection(&user);
    }
    forget_parts();
}

void LeaveStockPartsPrepared() {
    ListCell *cell;
    foreach (cell, parts) {
        auto *part = static_cast<StockPart *>(lfirst(cell));
        if (!part->prepared)
            continue;
        UserMapping user = {};
        user.umid = part->umid;
        FreeConnection(&user);
    }
    forget_parts();
}

List *FollowCopyWrites(const CopyStmt *stmt) {
    if (!stmt->is_from || stmt->relation == nullptr)
        return NIL;
    // The lock COPY takes next; stock takes it before checking rights too.
    Oid relid = RangeVarGetRelid(stmt->relation, RowExclusiveLock, true);
    if (!OidIsValid(relid))
        return NIL;  // stock reports it
    // A role with no right to insert is refused by COPY itself, before any
    // partition's lock is waited for; one column's right is enough here.
    if (pg_class_aclcheck(relid, GetUserId(), ACL_INSERT) != ACLCHECK_OK &&
        pg_attribute_aclcheck_all(relid, GetUserId(), ACL_INSERT, ACLMASK_ANY) != ACLCHECK_OK)
        return NIL;
    char kind = get_rel_relkind(relid);
    if (kind != RELKIND_PARTITIONED_TABLE && kind != RELKIND_FOREIGN_TABLE)
        return NIL;
    List *followed = NIL;
    ListCell *cell;
    foreach (cell, find_all_inheritors(relid, NoLock, nullptr)) {
        Oid child = lfirst_oid(cell);
        if (get_rel_relkind(child) != RELKIND_FOREIGN_TABLE ||
            !is_stock_server(GetForeignServerIdByRelId(child)))
            continue;
        // Held until the transaction ends: no DDL changes the partition.
        LockRelationOid(child, RowExclusiveLock);
        Relation rel = table_open(child, NoLock);
        // The first call fills the cache but hands back a copy of its own.
        (void)GetFdwRoutineForRelation(rel, false);
        FdwRoutine *routine = rel->rd_fdwroutine;
        if (stock_begin_foreign_insert == nullptr &&
            routine->BeginForeignInsert != follow_begin_foreign_insert) {
            stock_begin_foreign_insert = routine->BeginForeignInsert;
            following_routine =
                static_cast<FdwRoutine *>(MemoryContextAlloc(TopMemoryContext, sizeof(FdwRoutine)));
            *following_routine = *routine;
            following_routine->BeginForeignInsert = follow_begin_foreign_insert;
        }
        if (routine->BeginForeignInsert == stock_begin_foreign_insert)
            routine->BeginForeignInsert = follow_begin_foreign_insert;
        if (!follows_inserts(rel)) {
            table_close(rel, NoLock);
            continue;
        }
        // Open until the COPY ends (closed at abort by its resource owner).
        followed = lappend(followed, rel);
        MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
        held = lappend(held, rel);
        MemoryContextSwitchTo(old);
    }
    return followed;
}

void ForgetCopyWritesFollowed(List *followed) {
    ListCell *cell;
    foreach (cell, followed)
        held = list_delete_ptr(held, lfirst(cell));
}

void CheckCopyWritesFollowed(List *followed) {
    ForgetCopyWritesFollowed(followed);
    ListCell *cell;
    foreach (cell, followed) {
        auto *rel = static_cast<Relation>(lfirst(cell));
        bool lost =
            !follows_inserts(rel) && !written_on(GetForeignServerIdByRelId(RelationGetRelid(rel)));
        char *name = pstrdup(RelationGetRelationName(rel));
        table_close(rel, NoLock);
        // The routine was rebuilt without the callback below putting it
        // back: the partition's rows may be on its group, unknown to the
        // commit.
        if (lost)
            ereport(
                ERROR,
                (errcode(ERRCODE_T_R_SERIALIZATION_FAILURE),
                 errmsg("could not follow the rows COPY sent to foreign partition \"%s\"", name),
                 errdetail("Its definition was reloaded while COPY ran."),
                 errhint("Run the COPY again.")));
    }
    list_free(followed);
}

void KeepCopyWritesFollowed(Oid relid) {
    ListCell *cell;
    foreach (cell, held) {
        auto *rel = static_cast<Relation>(lfirst(cell));
        if ((relid == InvalidOid || RelationGetRelid(rel) == relid) &&
            rel->rd_fdwroutine == nullptr) {
            auto *routine = static_cast<FdwRoutine *>(
                MemoryContextAlloc(CacheMemoryContext, sizeof(FdwRoutine)));
            *routine = *following_routine;
            rel->rd_fdwroutine = routine;
        }
    }
}

void FollowTruncateWrites(const TruncateStmt *stmt) {
    // One foreign partition per server: postgres_fdw keeps one connection
    // per user mapping, and truncates as the current user.
    List *servers = NIL;
    List *rels = NIL;
    ListCell *cell;
    foreach (cell, stmt->relations) {
        auto *rv = static_cast<RangeVar *>(lfirst(cell));
        Oid relid = RangeVarGetRelid(rv, NoLock, true);
        if (!OidIsValid(relid))
            continue;
        List *tree = rv->inh ? find_all_inheritors(relid, NoLock, nullptr) : list_make1_oid(relid);
        ListCell *member;
        foreach (member, tree) {
            Oid child = lfirst_oid(member);
            if (get_rel_relkind(child) != RELKIND_FOREIGN_TABLE)
                continue;
            Oid serverid = GetForeignServerIdByRelId(child);
            if (list_member_oid(servers, serverid) || !is_stock_server(serverid) ||
                RgidByServerId(serverid) < 0)
                continue;
            servers = lappend_oid(servers, serverid);
            rels = lappend_oid(rels, child);
        }
    }
    ListCell *rel;
    forboth(cell, servers, rel, rels) {
        reach_stock_connection(lfirst_oid(rel));
        foreach_ptr(StockPart, part, parts) {
            if (part->serverid == lfirst_oid(cell) && part->userid == GetUserId() &&
                PQtransactionStatus(part->conn) == PQTRANS_INTRANS)
                part->modified = true;
        }
    }
}

void ForgetStockMarks(int level) {
    ListCell *cell;
    foreach (cell, parts) {
        auto *part = static_cast<StockPart *>(lfirst(cell));
        if (part->marked_level >= level)
            part->marked_level = 0;
    }
}

}  // namespace quillet::pgfdw

namespace quillet {

PGconn *StockScanConnection(ForeignScanState *node) {
    auto *plan = reinterpret_cast<ForeignScan *>(node->ss.ps.plan);
    if (node->fdw_state == nullptr || plan->operation != CMD_SELECT ||
        !pgfdw::is_stock_server(plan->fs_server))
        return nullptr;
    auto *state = static_cast<pgfdw::StockScanState *>(node->fdw_state);
    return state->rel == node->ss.ss_currentRelation ? state->conn : nullptr;
}

void InstallStockFdwHooks() {
    pgfdw::prev_executor_start = ExecutorStart_hook;
    ExecutorStart_hook = pgfdw::stock_executor_start;
    pgfdw::prev_executor_end = ExecutorEnd_hook;
    ExecutorEnd_hook = pgfdw::stock_executor_end;
}

}  // namespace quillet
