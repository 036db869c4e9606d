// The foreign-data wrapper of in-memory tables: planning with key
// conditions turned into look-ups and ranges, paths ordered by the key and
// paths looking the key up from a join's outer side, scans through the
// B-tree at the query's snapshot, and INSERT, UPDATE and DELETE by key.
#include <cmath>

#include "fdw_plan.hpp"

CRV_PG_BEGIN
#include "access/detoast.h"
#include "access/table.h"
#include "catalog/pg_type.h"
#include "commands/explain.h"
#include "commands/vacuum.h"
#include "executor/executor.h"
#include "foreign/fdwapi.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "nodes/nodeFuncs.h"
#include "optimizer/appendinfo.h"
#include "optimizer/clauses.h"
#include "optimizer/cost.h"
#include "optimizer/optimizer.h"
#include "optimizer/pathnode.h"
#include "optimizer/paths.h"
#include "optimizer/planmain.h"
#include "optimizer/restrictinfo.h"
#include "parser/parse_coerce.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/datum.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/sampling.h"

PGDLLEXPORT Datum ramtab_fdw_handler(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(ramtab_fdw_handler);
CRV_PG_END

namespace ramtab {

int btree_modify(const Btree *t, int op, const void *data, const void *search, int search_kind,
                 ModifyCallback cb, void *arg, uint64_t snapshot_csn, CommandId cid) {
    Backend &b = engine_backend();
    uint64_t x = assign_rmxid();
    volatile int result = 0;
    PG_TRY();
    {
        b.writeMark = command_write_mark(cid);
        b.writeCommand = cid;
        result = btree_modify_internal(b, t, op, data, KeyTuple, search, search_kind, cb, arg, x,
                                       snapshot_csn);
    }
    PG_CATCH();
    {
        b.writeMark = kNone64;
        b.writeCommand = kNoCommand;
        unlock_all_pages(b);
        undo_release_reserved(b);
        PG_RE_THROW();
    }
    PG_END_TRY();
    b.writeMark = kNone64;
    b.writeCommand = kNoCommand;
    // A version its own command wrote is skipped; one a later command wrote
    // (a BEFORE trigger of this statement changing a row the statement has
    // yet to reach) is an error, as on a heap: skipping it would lose the
    // statement's change silently.
    if (result == BtreeSelfModified && command_of_record(b.selfModifiedUndo) != cid)
        ereport(ERROR,
                (errcode(ERRCODE_TRIGGERED_DATA_CHANGE_VIOLATION),
                 errmsg("tuple to be %s was already modified by an operation triggered by the "
                        "current command",
                        data ? "updated" : "deleted"),
                 errhint("Consider using an AFTER trigger instead of a BEFORE trigger to "
                         "propagate changes to other rows.")));
    return result;
}

void btree_check_tuple_size(uint32_t length, const char *relname) {
    if (length > kMaxTupleLength)
        ereport(ERROR, (errcode(ERRCODE_FDW_ERROR),
                        errmsg("tuple is too large for in-memory table \"%s\"", relname),
                        errdetail("Tuple length %d exceeds the maximum allowed %d value.",
                                  int(length), int(kMaxTupleLength))));
}

namespace {

// In-memory rows keep no record of what a transaction read, so the
// serializable guarantee (no write skew) cannot be given: refused rather
// than run as repeatable read.
void refuse_serializable(Relation rel) {
    if (IsolationIsSerializable())
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("in-memory table \"%s\" cannot be used in a SERIALIZABLE transaction",
                        RelationGetRelationName(rel)),
                 errhint("Use REPEATABLE READ or READ COMMITTED.")));
}

// A stored row into a slot.  A row stored before a column was added lacks
// it; the slot of a foreign scan has a copy of the table's descriptor
// without the columns' missing values, so those are filled in from the
// table's own descriptor (`missing`, nullptr when it has none).
void store_row(TupleTableSlot *slot, const char *row, TupleDesc missing) {
    auto *mt = reinterpret_cast<MinimalTuple>(const_cast<char *>(row));
    if (!missing || HeapTupleHeaderGetNatts(mt) >= slot->tts_tupleDescriptor->natts) {
        ExecForceStoreMinimalTuple(mt, slot, false);
        return;
    }
    ExecClearTuple(slot);
    HeapTupleData htup;
    htup.t_len = mt->t_len + MINIMAL_TUPLE_OFFSET;
    htup.t_data =
        reinterpret_cast<HeapTupleHeader>(reinterpret_cast<char *>(mt) - MINIMAL_TUPLE_OFFSET);
    heap_deform_tuple(&htup, missing, slot->tts_values, slot->tts_isnull);
    ExecStoreVirtualTuple(slot);
}

TupleDesc missing_values(Relation rel) {
    TupleDesc desc = RelationGetDescr(rel);
    return desc->constr && desc->constr->missing ? desc : nullptr;
}

struct PlanInfo {
    TableDescr *descr;
    double pages;
    double rows;      // table estimate
    double key_rows;  // rows within the restrictions' key ranges
    KeyConds conds;   // of the restrictions
};

const IndexDescr &primary(const TableDescr *d) { return d->indices[0]; }

Selectivity selectivity(PlannerInfo *root, List *clauses, RelOptInfo *rel) {
    return clauselist_selectivity(root, clauses, int(rel->relid), JOIN_INNER, nullptr);
}

void ramtabGetForeignRelSize(PlannerInfo *root, RelOptInfo *baserel, Oid foreigntableid) {
    auto *ps = static_cast<PlanInfo *>(palloc0(sizeof(PlanInfo)));
    ps->descr = descr_for_relation(foreigntableid);
    classify_key_conds(root, baserel->relid, primary(ps->descr), baserel->baserestrictinfo,
                       &ps->conds);
    ps->pages =
        std::max(1.0, double(btree_leaf_estimate(engine_backend(), &primary(ps->descr).tree)));
    if (baserel->pages > 0 && baserel->tuples > 0)
        ps->rows = ps->pages * (baserel->tuples / baserel->pages);
    else
        ps->rows = ps->pages * 1024.0 / (align8(uint32_t(baserel->reltarget->width)) + 16) * 0.5;
    ps->rows = clamp_row_est(ps->rows);
    baserel->rows = clamp_row_est(selectivity(root, baserel->baserestrictinfo, baserel) * ps->rows);
    // Usually every restriction is a key condition: no second estimate then.
    ps->key_rows =
        list_length(ps->conds.key_clauses) == list_length(baserel->baserestrictinfo)
            ? baserel->rows
            : clamp_row_est(selectivity(root, ps->conds.key_clauses, baserel) * ps->rows);
    baserel->fdw_private = ps;
}

// The orderings the key gives that the query can use: each key field in
// turn with its own direction, as far as the query or a merge join wants it.
List *key_pathkeys(PlannerInfo *root, RelOptInfo *baserel, const IndexDescr &ix) {
    List *pathkeys = NIL;
    for (int i = 0; i < ix.nfields; i++) {
        const IndexField &f = ix.fields[i];
        Oid opno =
            get_opfamily_member(f.opfamily, f.opcintype, f.opcintype,
                                f.ascending ? BTLessStrategyNumber : BTGreaterStrategyNumber);
        if (!OidIsValid(opno))
            break;
        Form_pg_attribute a = TupleDescAttr(ix.table->tupdesc, f.attnum - 1);
        Expr *e = reinterpret_cast<Expr *>(
            makeVar(int(baserel->relid), f.attnum, a->atttypid, a->atttypmod, a->attcollation, 0));
        // Ordered by a collation of its own: the column as ORDER BY ... COLLATE shows it.
        if (f.collation != a->attcollation)
            e = reinterpret_cast<Expr *>(
                makeRelabelType(e, a->atttypid, a->atttypmod, f.collation, COERCE_IMPLICIT_CAST));
        List *pk = build_expression_pathkey(root, e, opno, baserel->relids, false);
        if (pk == NIL)
            break;
        PathKey *key = static_cast<PathKey *>(linitial(pk));
        // A field fixed to one value orders nothing; the next field may.
        if (EC_MUST_BE_REDUNDANT(key->pk_eclass) || list_member_ptr(pathkeys, key))
            continue;
        pathkeys = lappend(pathkeys, key);
    }
    return truncate_useless_pathkeys(root, baserel, pathkeys);
}

bool matches_key_column(PlannerInfo *, RelOptInfo *rel, EquivalenceClass *, EquivalenceMember *em,
                        void *arg) {
    Node *e = reinterpret_cast<Node *>(em->em_expr);
    while (e && IsA(e, RelabelType))
        e = reinterpret_cast<Node *>(reinterpret_cast<RelabelType *>(e)->arg);
    const IndexField *f = static_cast<const IndexField *>(arg);
    return e && IsA(e, Var) && reinterpret_cast<Var *>(e)->varno == int(rel->relid) &&
           reinterpret_cast<Var *>(e)->varlevelsup == 0 &&
           reinterpret_cast<Var *>(e)->varattno == f->attnum;
}

// Join clauses that can look the key up from the outer side's values: one
// parameterisation per distinct set of outer relations.
List *key_parameterisations(PlannerInfo *root, RelOptInfo *baserel, const IndexDescr &ix) {
    List *clauses = NIL;
    ListCell *lc;
    foreach (lc, baserel->joininfo) {
        RestrictInfo *ri = static_cast<RestrictInfo *>(lfirst(lc));
        if (join_clause_is_movable_to(ri, baserel) &&
            usable_key_clause(root, baserel->relid, ix, reinterpret_cast<Node *>(ri->clause)))
            clauses = lappend(clauses, ri);
    }
    if (baserel->has_eclass_joins)
        for (int i = 0; i < ix.nfields; i++) {
            List *implied = generate_implied_equalities_for_column(
                root, baserel, matches_key_column, const_cast<IndexField *>(&ix.fields[i]),
                baserel->lateral_referencers);
            foreach (lc, implied) {
                RestrictInfo *ri = static_cast<RestrictInfo *>(lfirst(lc));
                if (join_clause_is_movable_to(ri, baserel) &&
                    usable_key_clause(root, baserel->relid, ix,
                                      reinterpret_cast<Node *>(ri->clause)))
                    clauses = lappend(clauses, ri);
            }
        }
    List *outers = NIL;
    foreach (lc, clauses) {
        RestrictInfo *ri = static_cast<RestrictInfo *>(lfirst(lc));
        Relids outer =
            bms_difference(bms_union(ri->clause_relids, baserel->lateral_relids), baserel->relids);
        if (bms_is_empty(outer))
            continue;
        bool seen = false;
        ListCell *oc;
        foreach (oc, outers)
            seen |= bms_equal(static_cast<Relids>(lfirst(oc)), outer);
        if (!seen)
            outers = lappend(outers, outer);
    }
    return outers;
}

void ramtabGetForeignPaths(PlannerInfo *root, RelOptInfo *baserel, Oid) {
    auto *ps = static_cast<PlanInfo *>(baserel->fdw_private);
    const IndexDescr &ix = primary(ps->descr);
    Cost startup =
        baserel->baserestrictcost.startup + std::log(ps->pages * 8) * cpu_index_tuple_cost;
    Cost total = startup + ps->key_rows * (baserel->baserestrictcost.per_tuple + cpu_tuple_cost);
    add_path(baserel, reinterpret_cast<Path *>(create_foreignscan_path(
                          root, baserel, nullptr, baserel->rows, startup, total, NIL,
                          baserel->lateral_relids, nullptr, NIL, nullptr)));

    List *pathkeys = key_pathkeys(root, baserel, ix);
    if (pathkeys != NIL)
        add_path(baserel, reinterpret_cast<Path *>(create_foreignscan_path(
                              root, baserel, nullptr, baserel->rows, startup, total, pathkeys,
                              baserel->lateral_relids, nullptr, NIL, nullptr)));

    ListCell *lc;
    foreach (lc, key_parameterisations(root, baserel, ix)) {
        Relids outer = static_cast<Relids>(lfirst(lc));
        ParamPathInfo *ppi = get_baserel_parampathinfo(root, baserel, outer);
        KeyConds conds;
        classify_key_conds(root, baserel->relid, ix, ppi->ppi_clauses, &conds);
        if (conds.key_clauses == NIL)
            continue;
        List *all = list_concat_copy(ppi->ppi_clauses, baserel->baserestrictinfo);
        double rows = clamp_row_est(selectivity(root, all, baserel) * ps->rows);
        QualCost join_cost;
        cost_qual_eval(&join_cost, ppi->ppi_clauses, root);
        List *keys = list_concat_copy(conds.key_clauses, ps->conds.key_clauses);
        double key_rows = clamp_row_est(selectivity(root, keys, baserel) * ps->rows);
        Cost pstartup = startup + join_cost.startup;
        Cost ptotal =
            pstartup +
            (baserel->baserestrictcost.per_tuple + cpu_tuple_cost + join_cost.per_tuple) * key_rows;
        add_path(baserel, reinterpret_cast<Path *>(
                              create_foreignscan_path(root, baserel, nullptr, rows, pstartup,
                                                      ptotal, NIL, outer, nullptr, NIL, nullptr)));
    }
}

ForeignScan *ramtabGetForeignPlan(PlannerInfo *root, RelOptInfo *baserel, Oid, ForeignPath *,
                                  List *tlist, List *scan_clauses, Plan *outer_plan) {
    auto *ps = static_cast<PlanInfo *>(baserel->fdw_private);
    KeyConds conds;
    classify_key_conds(root, baserel->relid, primary(ps->descr), scan_clauses, &conds);
    List *exprs = NIL;
    List *tree = build_cond_tree(conds.nodes, &exprs);
    // Clauses that the key ranges answer exactly need no filter.
    List *quals = extract_actual_clauses(conds.filters, false);
    List *recheck = extract_actual_clauses(conds.key_clauses, false);
    return make_foreignscan(tlist, quals, baserel->relid, exprs, tree, NIL, recheck, outer_plan);
}

// ------------------------------------------------------------------ scans

struct ScanState {
    TableDescr *descr;
    List *exprs;        // ExprState *, in the plan's order
    MemoryContext cxt;  // "ramtab_fdw plan data"
    bool build;
    RangeSet *ranges;
    BoxCursor cursor;
    Box box;
    BtreeIterator *it;
    TupleBuf *fetched;
    uint64_t csn;
    CommandId cid;  // of the snapshot: own changes of this command and later are not seen
    TupleDesc missing;
};

// Evaluates the run-time values and builds the ranges, in the plan-data context.
void build_ranges(ScanState *st, ForeignScanState *node) {
    auto *fs = reinterpret_cast<ForeignScan *>(node->ss.ps.plan);
    ExprContext *econtext = node->ss.ps.ps_ExprContext;
    MemoryContext old = MemoryContextSwitchTo(st->cxt);
    int n = list_length(st->exprs);
    CondValues vals{static_cast<Datum *>(palloc0(sizeof(Datum) * size_t(n + 1))),
                    static_cast<bool *>(palloc0(sizeof(bool) * size_t(n + 1))),
                    static_cast<Oid *>(palloc0(sizeof(Oid) * size_t(n + 1)))};
    for (int i = 0; i < n; i++) {
        ExprState *es = static_cast<ExprState *>(list_nth(st->exprs, i));
        Oid type = exprType(reinterpret_cast<Node *>(es->expr));
        int16 len;
        bool byval;
        get_typlenbyval(type, &len, &byval);
        Datum d = ExecEvalExpr(es, econtext, &vals.nulls[i]);
        // Copied: the value may live in memory the executor resets per row.
        vals.values[i] = vals.nulls[i] ? Datum(0) : datumCopy(d, byval, len);
        vals.types[i] = type;
    }
    st->ranges = ranges_from_tree(primary(st->descr), fs->fdw_private, vals);
    box_cursor_start(st->cursor, st->ranges);
    MemoryContextSwitchTo(old);
}

const char *lock_strength_name(LockClauseStrength s) {
    switch (s) {
    case LCS_FORKEYSHARE: return "FOR KEY SHARE";
    case LCS_FORSHARE: return "FOR SHARE";
    case LCS_FORNOKEYUPDATE: return "FOR NO KEY UPDATE";
    default: return "FOR UPDATE";
    }
}

// The engine keeps no row locks: a row lock asked of an in-memory table would
// be granted and lock nothing, and a read-modify-write through it would lose
// a concurrent update.  Every way of asking (subqueries, views, functions,
// cursors) starts a scan, which is where it is refused: not when the scan is
// planned, since a generic plan of a partitioned parent holds the scans of
// partitions that its parameters prune away before they start.
void refuse_row_locks(ForeignScanState *node) {
    EState *estate = node->ss.ps.state;
    Index rti = reinterpret_cast<Scan *>(node->ss.ps.plan)->scanrelid;
    if (!estate->es_rowmarks || rti == 0 || rti > estate->es_range_table_size)
        return;
    ExecRowMark *erm = estate->es_rowmarks[rti - 1];
    if (!erm || erm->strength == LCS_NONE)
        return;
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                    errmsg("%s is not supported on in-memory table \"%s\"",
                           lock_strength_name(erm->strength),
                           RelationGetRelationName(node->ss.ss_currentRelation)),
                    errdetail("In-memory tables take no row locks.")));
}

void ramtabBeginForeignScan(ForeignScanState *node, int eflags) {
    if (eflags & EXEC_FLAG_EXPLAIN_ONLY)
        return;
    refuse_serializable(node->ss.ss_currentRelation);
    refuse_row_locks(node);
    auto *fs = reinterpret_cast<ForeignScan *>(node->ss.ps.plan);
    auto *st = static_cast<ScanState *>(palloc0(sizeof(ScanState)));
    st->descr = descr_for_relation(RelationGetRelid(node->ss.ss_currentRelation));
    st->exprs = ExecInitExprList(fs->fdw_exprs, reinterpret_cast<PlanState *>(node));
    st->cxt = AllocSetContextCreate(node->ss.ps.state->es_query_cxt, "ramtab_fdw plan data", 0,
                                    8192, 8 * 1024 * 1024);
    st->build = true;
    st->csn = snapshot_csn(node->ss.ps.state->es_snapshot);
    st->cid = node->ss.ps.state->es_snapshot->curcid;
    st->missing = missing_values(node->ss.ss_currentRelation);
    st->fetched = static_cast<TupleBuf *>(palloc(sizeof(TupleBuf)));
    node->fdw_state = st;
}

TupleTableSlot *iterate_scan(ForeignScanState *node);

// The marks move as the statement writes, so they are looked up per row.
TupleTableSlot *ramtabIterateForeignScan(ForeignScanState *node) {
    auto *st = static_cast<ScanState *>(node->fdw_state);
    Backend &b = engine_backend();
    b.readMark = command_read_mark(st->cid);
    b.readCommand = st->cid;
    TupleTableSlot *slot = iterate_scan(node);
    b.readMark = kNone64;
    b.readCommand = kNoCommand;
    return slot;
}

TupleTableSlot *iterate_scan(ForeignScanState *node) {
    auto *st = static_cast<ScanState *>(node->fdw_state);
    TupleTableSlot *slot = node->ss.ss_ScanTupleSlot;
    ExecClearTuple(slot);
    Backend &b = engine_backend();
    const IndexDescr &ix = primary(st->descr);
    if (st->build) {
        build_ranges(st, node);
        st->build = false;
        st->it = nullptr;
    }
    for (;;) {
        if (st->it) {
            const char *t = btree_iterate(b, *st->it);
            if (t && (st->box.high_unbounded ||
                      rmx_fdw_cmp(&ix.tree, t, KeyTuple, &st->box.high, KeyArray) <= 0)) {
                store_row(slot, t, st->missing);
                return slot;
            }
            st->it = nullptr;  // its memory goes with the plan-data context
        }
        if (!next_box(ix, st->ranges, st->cursor, &st->box))
            return slot;
        if (st->box.point) {
            if (btree_fetch(b, &ix.tree, &st->box.low, KeyArray, st->csn, *st->fetched)) {
                store_row(slot, st->fetched->data, st->missing);
                return slot;
            }
            continue;
        }
        st->it = static_cast<BtreeIterator *>(MemoryContextAlloc(st->cxt, sizeof(BtreeIterator)));
        btree_iterator_open(b, *st->it, &ix.tree, &st->box.low, KeyArray, st->csn);
    }
}

void ramtabReScanForeignScan(ForeignScanState *node) {
    auto *st = static_cast<ScanState *>(node->fdw_state);
    MemoryContextReset(st->cxt);
    st->build = true;
    st->it = nullptr;
}

void ramtabEndForeignScan(ForeignScanState *) {
    if (debug_slot_number > 0)
        debug_event(16);
}

void ramtabExplainForeignScan(ForeignScanState *node, ExplainState *es) {
    auto *fs = reinterpret_cast<ForeignScan *>(node->ss.ps.plan);
    Relation rel = node->ss.ss_currentRelation;
    TableDescr *d = descr_for_relation(RelationGetRelid(rel));
    StringInfoData out;
    initStringInfo(&out);
    print_cond_tree(&out, fs->fdw_private, rel, primary(d));
    if (out.len > 0)
        ExplainPropertyText("Pk conds", out.data, es);
}

// ------------------------------------------------------------ modification

struct ModifyState {
    TableDescr *descr;
    AttrNumber key_cols[kMaxIndexFields];
    TupleBuf *old_row;
    uint64_t csn;
    bool skip_duplicates;  // INSERT ... ON CONFLICT DO NOTHING
    bool changes_rows;     // UPDATE or DELETE
};

// Rows carry no command ids, so a second UPDATE or DELETE of the table in
// the same statement (data-modifying WITH) would change rows the first one
// changed, where a heap table skips them: refused.
void refuse_second_change(EState *estate, ResultRelInfo *rinfo) {
    Oid relid = RelationGetRelid(rinfo->ri_RelationDesc);
    ListCell *lc;
    foreach (lc, estate->es_opened_result_relations) {
        auto *other = static_cast<ResultRelInfo *>(lfirst(lc));
        if (other == rinfo || !other->ri_FdwState ||
            RelationGetRelid(other->ri_RelationDesc) != relid)
            continue;
        if (static_cast<ModifyState *>(other->ri_FdwState)->changes_rows)
            ereport(ERROR,
                    (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                     errmsg("in-memory table \"%s\" cannot be updated or deleted from twice in "
                            "one statement",
                            RelationGetRelationName(rinfo->ri_RelationDesc))));
    }
}

void ramtabAddForeignUpdateTargets(PlannerInfo *root, Index rtindex, RangeTblEntry *,
                                   Relation target) {
    TableDescr *d = descr_for_relation(RelationGetRelid(target));
    const IndexDescr &ix = primary(d);
    for (int i = 0; i < ix.nfields; i++) {
        Form_pg_attribute a = TupleDescAttr(RelationGetDescr(target), ix.fields[i].attnum - 1);
        Var *v = makeVar(int(rtindex), a->attnum, a->atttypid, a->atttypmod, a->attcollation, 0);
        add_row_identity_var(root, v, rtindex, psprintf("rmxfdwkey$%d", i));
    }
}

// The state of every way rows come in: INSERT, UPDATE and DELETE plans, and
// rows that COPY FROM or partition routing hand over (COPY runs no plan).
ModifyState *new_modify_state(ModifyTableState *mtstate, ResultRelInfo *rinfo) {
    refuse_serializable(rinfo->ri_RelationDesc);
    auto *ms = static_cast<ModifyState *>(palloc0(sizeof(ModifyState)));
    ms->descr = descr_for_relation(RelationGetRelid(rinfo->ri_RelationDesc));
    ms->old_row = static_cast<TupleBuf *>(palloc(sizeof(TupleBuf)));
    auto *plan = reinterpret_cast<ModifyTable *>(mtstate->ps.plan);
    // COPY's executor state never went through the executor start, which
    // keeps the CSN of a plan's snapshot.
    ms->csn = plan ? snapshot_csn(mtstate->ps.state->es_snapshot) : snapshot_csn_now();
    if (plan) {
        // Only the form without a conflict target gets here: a foreign
        // table has no index the server could infer one from.
        if (plan->onConflictAction == ONCONFLICT_NOTHING)
            ms->skip_duplicates = true;
        else if (plan->onConflictAction != ONCONFLICT_NONE)
            ereport(ERROR,
                    (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                     errmsg("ON CONFLICT DO UPDATE is not supported on in-memory table \"%s\"",
                            RelationGetRelationName(rinfo->ri_RelationDesc))));
    }
    rinfo->ri_FdwState = ms;
    return ms;
}

void ramtabBeginForeignModify(ModifyTableState *mtstate, ResultRelInfo *rinfo, List *, int,
                              int eflags) {
    if (eflags & EXEC_FLAG_EXPLAIN_ONLY)
        return;
    ModifyState *ms = new_modify_state(mtstate, rinfo);
    ms->changes_rows = mtstate->operation == CMD_UPDATE || mtstate->operation == CMD_DELETE;
    if (ms->changes_rows)
        refuse_second_change(mtstate->ps.state, rinfo);
    if (ms->changes_rows) {
        Plan *sub = outerPlanState(mtstate)->plan;
        for (int i = 0; i < primary(ms->descr).nfields; i++) {
            char *name = psprintf("rmxfdwkey$%d", i);
            ms->key_cols[i] = ExecFindJunkAttributeInTlist(sub->targetlist, name);
            if (!AttributeNumberIsValid(ms->key_cols[i]))
                elog(ERROR, "could not find junk %s column", name);
        }
    }
}

void ramtabBeginForeignInsert(ModifyTableState *mtstate, ResultRelInfo *rinfo) {
    // An UPDATE that moves a row into a partition it also updates: the
    // engine has no command ids, so that partition's scan would meet the
    // moved row again and update it a second time.
    if (rinfo->ri_FdwState)
        ereport(
            ERROR,
            (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
             errmsg("cannot move a row into in-memory table \"%s\" that the same UPDATE changes",
                    RelationGetRelationName(rinfo->ri_RelationDesc)),
             errhint("Delete the row and insert it again, or update the partitions one by one.")));
    new_modify_state(mtstate, rinfo);
}

void ramtabEndForeignInsert(EState *, ResultRelInfo *) {}

// The row with every value in line: a value that came TOASTed from another
// table would otherwise be stored as a pointer into that table's storage,
// dangling once the source row is vacuumed, and would slip under the size
// limit; a compressed one is stored and sized as it reads.
MinimalTuple plain_row(TupleTableSlot *slot) {
    TupleDesc desc = slot->tts_tupleDescriptor;
    slot_getallattrs(slot);
    Datum *values = nullptr;
    for (int i = 0; i < desc->natts; i++) {
        Form_pg_attribute a = TupleDescAttr(desc, i);
        if (a->attlen != -1 || slot->tts_isnull[i])
            continue;
        auto *v = reinterpret_cast<struct varlena *>(DatumGetPointer(slot->tts_values[i]));
        if (!VARATT_IS_EXTERNAL(v) && !VARATT_IS_COMPRESSED(v))
            continue;
        if (!values) {
            values = static_cast<Datum *>(palloc(sizeof(Datum) * size_t(desc->natts)));
            memcpy(values, slot->tts_values, sizeof(Datum) * size_t(desc->natts));
        }
        values[i] = PointerGetDatum(detoast_attr(v));
    }
    if (values)
        return heap_form_minimal_tuple(desc, values, slot->tts_isnull);
    bool should_free;
    return ExecFetchSlotMinimalTuple(slot, &should_free);
}

// Called in the per-tuple memory context, which the executor resets.
MinimalTuple checked_row(EState *estate, ResultRelInfo *rinfo, TupleTableSlot *slot) {
    Relation rel = rinfo->ri_RelationDesc;
    if (rel->rd_att->constr)
        ExecConstraints(rinfo, slot, estate);
    if (rel->rd_rel->relispartition)
        ExecPartitionCheck(rinfo, slot, estate, true);
    MinimalTuple mt = plain_row(slot);
    btree_check_tuple_size(mt->t_len, RelationGetRelationName(rel));
    return mt;
}

[[noreturn]] void duplicate_key(Relation rel, const IndexDescr &ix, MinimalTuple row) {
    StringInfoData key;
    initStringInfo(&key);
    AttrNumber cols[kMaxIndexFields];
    for (int i = 0; i < ix.nfields; i++)
        cols[i] = ix.fields[i].attnum;
    print_tuple_values(&key, RelationGetDescr(rel), reinterpret_cast<const char *>(row), cols,
                       ix.nfields);
    ereport(ERROR, (errcode(ERRCODE_UNIQUE_VIOLATION),
                    errmsg("duplicate key value violates unique constraint \"%s\"", "pk"),
                    errdetail("Key %s already exists", key.data), errtableconstraint(rel, "pk")));
    pg_unreachable();
}

void old_key(ModifyState *ms, TupleTableSlot *plan_slot, KeyValues *key) {
    const IndexDescr &ix = primary(ms->descr);
    key->count = ix.nfields;
    for (int i = 0; i < ix.nfields; i++) {
        bool isnull;
        Datum d = ExecGetJunkAttribute(plan_slot, ms->key_cols[i], &isnull);
        if (isnull)
            elog(ERROR, "rmxfdwkey$%d is null", i);
        key->values[i] = KeyValue{d, ix.fields[i].type, KeyEqual, true};
    }
}

int replace_with(const char *, const void **data, int *kind, void *arg) {
    *data = arg;
    *kind = KeyTuple;
    return 1;
}

int delete_it(const char *, const void **, int *, void *) { return 2; }

int delete_and_copy(const char *stored, const void **, int *, void *arg) {
    memcpy(arg, stored, reinterpret_cast<const MinimalTupleData *>(stored)->t_len);
    return 2;
}

TupleTableSlot *ramtabExecForeignInsert(EState *estate, ResultRelInfo *rinfo, TupleTableSlot *slot,
                                        TupleTableSlot *) {
    auto *ms = static_cast<ModifyState *>(rinfo->ri_FdwState);
    MemoryContext old = MemoryContextSwitchTo(GetPerTupleMemoryContext(estate));
    MinimalTuple row = checked_row(estate, rinfo, slot);
    const IndexDescr &ix = primary(ms->descr);
    KeyValues key;
    rmx_fdw_form_key_array(&ix, row, KeyTuple, &key);
    bool inserted = btree_modify(&ix.tree, BtreeInsert, row, &key, KeyArray, nullptr, nullptr,
                                 ms->csn, GetCurrentCommandId(true)) == BtreeNew;
    if (!inserted && !ms->skip_duplicates)
        duplicate_key(rinfo->ri_RelationDesc, ix, row);
    MemoryContextSwitchTo(old);
    return inserted ? slot : nullptr;
}

// A row its statement already changed, reached again (an UPDATE ... FROM or
// DELETE ... USING that matches it through several source rows), is skipped
// as on a heap.  But the server has run the row's BEFORE triggers again
// before asking, which a heap does not: the statement is refused, so that
// what the triggers did is rolled back rather than done twice.
void refuse_second_match_after_before_trigger(ResultRelInfo *rinfo, int result, CmdType op) {
    TriggerDesc *td = rinfo->ri_TrigDesc;
    if (result != BtreeSelfModified || !td ||
        !(op == CMD_UPDATE ? td->trig_update_before_row : td->trig_delete_before_row))
        return;
    const char *command = op == CMD_UPDATE ? "UPDATE" : "DELETE";
    ereport(ERROR,
            (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
             errmsg("row of in-memory table \"%s\" matched more than once by one %s with a "
                    "BEFORE %s row trigger",
                    RelationGetRelationName(rinfo->ri_RelationDesc), command, command),
             errdetail("The trigger has run again for the row, where an ordinary table runs it "
                       "once."),
             errhint("Join each row of the table to one source row.")));
}

TupleTableSlot *ramtabExecForeignUpdate(EState *estate, ResultRelInfo *rinfo, TupleTableSlot *slot,
                                        TupleTableSlot *plan_slot) {
    auto *ms = static_cast<ModifyState *>(rinfo->ri_FdwState);
    MemoryContext old = MemoryContextSwitchTo(GetPerTupleMemoryContext(estate));
    MinimalTuple row = checked_row(estate, rinfo, slot);
    MemoryContextSwitchTo(old);
    const IndexDescr &ix = primary(ms->descr);
    KeyValues oldk, newk;
    CommandId cid = estate->es_output_cid;
    old_key(ms, plan_slot, &oldk);
    rmx_fdw_form_key_array(&ix, row, KeyTuple, &newk);
    if (rmx_fdw_cmp(&ix.tree, &oldk, KeyArray, &newk, KeyArray) == 0) {
        // Only a row that still exists is replaced: one deleted meanwhile
        // must not come back.
        int r = btree_modify(&ix.tree, BtreeUpdate, row, &oldk, KeyArray, replace_with, row,
                             ms->csn, cid);
        refuse_second_match_after_before_trigger(rinfo, r, CMD_UPDATE);
        return r == BtreeReplaced ? slot : nullptr;
    }
    int r =
        btree_modify(&ix.tree, BtreeUpdate, row, &oldk, KeyArray, delete_it, nullptr, ms->csn, cid);
    refuse_second_match_after_before_trigger(rinfo, r, CMD_UPDATE);
    if (r != BtreeDeleted)
        return nullptr;
    if (btree_modify(&ix.tree, BtreeInsert, row, &newk, KeyArray, nullptr, nullptr, ms->csn, cid) !=
        BtreeNew)
        duplicate_key(rinfo->ri_RelationDesc, ix, row);
    return slot;
}

TupleTableSlot *ramtabExecForeignDelete(EState *estate, ResultRelInfo *rinfo, TupleTableSlot *slot,
                                        TupleTableSlot *plan_slot) {
    auto *ms = static_cast<ModifyState *>(rinfo->ri_FdwState);
    const IndexDescr &ix = primary(ms->descr);
    KeyValues key;
    old_key(ms, plan_slot, &key);
    int r = btree_modify(&ix.tree, BtreeUpdate, nullptr, &key, KeyArray, delete_and_copy,
                         ms->old_row->data, ms->csn, estate->es_output_cid);
    refuse_second_match_after_before_trigger(rinfo, r, CMD_DELETE);
    if (r != BtreeDeleted)
        return nullptr;
    ExecClearTuple(slot);
    store_row(slot, ms->old_row->data, missing_values(rinfo->ri_RelationDesc));
    return slot;
}

// TRUNCATE, after the server's own checks (read-only transactions, tables
// in use by this session, rights) and with its sequence restarts and
// partition recursion: the trees are emptied inside the transaction.
void ramtabExecForeignTruncate(List *rels, DropBehavior, bool) {
    ListCell *lc;
    foreach (lc, rels) {
        TableDescr *d = descr_for_relation(RelationGetRelid(static_cast<Relation>(lfirst(lc))));
        for (int i = 0; i < d->nindices; i++)
            btree_truncate(engine_backend(), &d->indices[i].tree);
    }
}

// ---------------------------------------------------------------- analyse

int rmxAcquireSampleRows(Relation rel, int elevel, HeapTuple *rows, int targrows, double *totalrows,
                         double *totaldeadrows) {
    TableDescr *d = descr_for_relation(RelationGetRelid(rel));
    Backend &b = engine_backend();
    auto *it = static_cast<BtreeIterator *>(palloc(sizeof(BtreeIterator)));
    btree_iterator_open(b, *it, &primary(d).tree, nullptr, KeyTuple, 0);
    ReservoirStateData rstate;
    reservoir_init_selection_state(&rstate, targrows);
    double live = 0, dead = 0, skip = -1;
    int n = 0;
    for (;;) {
        bool deleted, end;
        const char *t = btree_sample_next(b, *it, &deleted, &end);
        if (end)
            break;
        if (deleted) {
            dead++;
            continue;
        }
        CHECK_FOR_INTERRUPTS();
        HeapTuple ht =
            heap_tuple_from_minimal_tuple(reinterpret_cast<MinimalTuple>(const_cast<char *>(t)));
        if (n < targrows) {
            rows[n++] = ht;
        } else {
            if (skip < 0)
                skip = reservoir_get_next_S(&rstate, live, targrows);
            if (skip <= 0) {
                int k = int(targrows * sampler_random_fract(&rstate.randstate));
                heap_freetuple(rows[k]);
                rows[k] = ht;
                skip = reservoir_get_next_S(&rstate, live, targrows);
            } else {
                heap_freetuple(ht);
                skip -= 1;
            }
        }
        live++;
    }
    pfree(it);
    ereport(elevel, (errmsg("\"%s\": table contains %.0f rows, %.0f dead rows, %d rows in sample",
                            RelationGetRelationName(rel), live, dead, n)));
    *totalrows = live;
    *totaldeadrows = dead;
    return n;
}

bool ramtabAnalyzeForeignTable(Relation rel, AcquireSampleRowsFunc *func, BlockNumber *totalpages) {
    TableDescr *d = descr_for_relation(RelationGetRelid(rel));
    *func = rmxAcquireSampleRows;
    *totalpages = btree_leaf_estimate(engine_backend(), &primary(d).tree) >> 3;
    return true;
}

}  // namespace

}  // namespace ramtab

using namespace ramtab;

Datum ramtab_fdw_handler(PG_FUNCTION_ARGS) {
    ramtab_check_shmem();
    FdwRoutine *r = makeNode(FdwRoutine);
    r->GetForeignRelSize = ramtabGetForeignRelSize;
    r->GetForeignPaths = ramtabGetForeignPaths;
    r->GetForeignPlan = ramtabGetForeignPlan;
    r->BeginForeignScan = ramtabBeginForeignScan;
    r->IterateForeignScan = ramtabIterateForeignScan;
    r->ReScanForeignScan = ramtabReScanForeignScan;
    r->EndForeignScan = ramtabEndForeignScan;
    r->AddForeignUpdateTargets = ramtabAddForeignUpdateTargets;
    r->BeginForeignModify = ramtabBeginForeignModify;
    r->ExecForeignInsert = ramtabExecForeignInsert;
    r->ExecForeignUpdate = ramtabExecForeignUpdate;
    r->ExecForeignDelete = ramtabExecForeignDelete;
    r->BeginForeignInsert = ramtabBeginForeignInsert;
    r->EndForeignInsert = ramtabEndForeignInsert;
    r->ExplainForeignScan = ramtabExplainForeignScan;
    r->AnalyzeForeignTable = ramtabAnalyzeForeignTable;
    r->ExecForeignTruncate = ramtabExecForeignTruncate;
    PG_RETURN_POINTER(r);
}
