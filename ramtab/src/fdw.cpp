// The foreign-data wrapper of in-memory tables: planning with conditions on
// the first key field turned into key look-ups and ranges, scans through the
// B-tree at the query's snapshot, and INSERT, UPDATE and DELETE by key.
// Every condition also stays a filter, so a scan may read more than it needs
// but never returns a row the conditions refuse.
#include <cmath>

#include "table.hpp"

CRV_PG_BEGIN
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
#include "optimizer/planmain.h"
#include "optimizer/restrictinfo.h"
#include "parser/parse_coerce.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/sampling.h"

PGDLLEXPORT Datum ramtab_fdw_handler(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(ramtab_fdw_handler);
CRV_PG_END

namespace ramtab {

int btree_modify(const Btree *t, int op, const void *data, const void *search, int search_kind,
                 ModifyCallback cb, void *arg, uint64_t snapshot_csn) {
    Backend &b = engine_backend();
    uint64_t x = assign_rmxid();
    volatile int result = 0;
    PG_TRY();
    {
        result = btree_modify_internal(b, t, op, data, KeyTuple, search, search_kind, cb, arg, x,
                                       snapshot_csn);
    }
    PG_CATCH();
    {
        unlock_all_pages(b);
        undo_release_reserved(b);
        PG_RE_THROW();
    }
    PG_END_TRY();
    return result;
}

void btree_check_tuple_size(uint32_t length, const char *relname) {
    if (length > kMaxTupleLength)
        ereport(ERROR, (errcode(ERRCODE_FDW_ERROR),
                        errmsg("tuple is too large for in-memory table \"%s\"", relname),
                        errdetail("Tuple length %d exceeds the maximum allowed %d value.", int(length),
                                  int(kMaxTupleLength))));
}

namespace {

// Codes of the condition list kept in the plan.
constexpr int kCondTrue = 48;
constexpr int kCondAnd = 32;
constexpr int kCondArray = 8;
constexpr int kCondAny = 16;

const char *const kStrategyText[] = {"", "%s < ", "%s <= ", "%s = ", "%s >= ", "%s > "};

struct PlanInfo {
    TableDescr *descr;
    double pages;
    double rows;
    double key_rows;
    List *key_clauses;   // RestrictInfos on the first key field
};

bool is_key_var(Node *n, Index relid, const IndexField &f) {
    while (n && IsA(n, RelabelType))
        n = reinterpret_cast<Node *>(reinterpret_cast<RelabelType *>(n)->arg);
    if (!n || !IsA(n, Var))
        return false;
    Var *v = reinterpret_cast<Var *>(n);
    return v->varno == int(relid) && v->varlevelsup == 0 && v->varattno == f.attnum;
}

// A value that does not change during the scan: no column of this table,
// nothing volatile, no subplan.
bool usable_value(PlannerInfo *root, Node *n, Index relid) {
    return !contain_volatile_functions(n) && !contain_subplans(n) &&
           !bms_is_member(int(relid), pull_varnos(root, n));
}

// A comparison of the first key field usable as a key condition: its code
// (strategy, array and ANY bits) and the compared expression.
bool classify(PlannerInfo *root, Index relid, const IndexField &f, Expr *clause, int *code, Expr **value) {
    if (IsA(clause, OpExpr)) {
        OpExpr *op = reinterpret_cast<OpExpr *>(clause);
        if (list_length(op->args) != 2)
            return false;
        Node *l = static_cast<Node *>(linitial(op->args));
        Node *r = static_cast<Node *>(lsecond(op->args));
        int strategy = get_op_opfamily_strategy(op->opno, f.opfamily);
        if (strategy < 1 || strategy > 5)
            return false;
        if (is_key_var(l, relid, f) && usable_value(root, r, relid)) {
            *code = strategy;
            *value = reinterpret_cast<Expr *>(r);
            return true;
        }
        if (is_key_var(r, relid, f) && usable_value(root, l, relid)) {
            *code = 6 - strategy;   // the key column on the right: mirrored
            *value = reinterpret_cast<Expr *>(l);
            return true;
        }
        return false;
    }
    if (IsA(clause, ScalarArrayOpExpr)) {
        ScalarArrayOpExpr *sa = reinterpret_cast<ScalarArrayOpExpr *>(clause);
        Node *l = static_cast<Node *>(linitial(sa->args));
        Node *r = static_cast<Node *>(lsecond(sa->args));
        int strategy = get_op_opfamily_strategy(sa->opno, f.opfamily);
        if (strategy != BTEqualStrategyNumber || !sa->useOr)
            return false;
        if (!is_key_var(l, relid, f) || !usable_value(root, r, relid))
            return false;
        *code = strategy + kCondArray + kCondAny;
        *value = reinterpret_cast<Expr *>(r);
        return true;
    }
    return false;
}

void ramtabGetForeignRelSize(PlannerInfo *root, RelOptInfo *baserel, Oid foreigntableid) {
    auto *ps = static_cast<PlanInfo *>(palloc0(sizeof(PlanInfo)));
    ps->descr = descr_for_relation(foreigntableid);
    const IndexField &f = ps->descr->indices[0].fields[0];
    ListCell *lc;
    foreach (lc, baserel->baserestrictinfo) {
        RestrictInfo *ri = static_cast<RestrictInfo *>(lfirst(lc));
        int code;
        Expr *value;
        if (classify(root, baserel->relid, f, ri->clause, &code, &value))
            ps->key_clauses = lappend(ps->key_clauses, ri);
    }
    ps->pages = std::max(1.0, double(btree_leaf_estimate(engine_backend(), &ps->descr->indices[0].tree)));
    if (baserel->pages > 0 && baserel->tuples > 0)
        ps->rows = ps->pages * (baserel->tuples / baserel->pages);
    else
        ps->rows = ps->pages * 1024.0 / (align8(uint32_t(baserel->reltarget->width)) + 16) * 0.5;
    ps->rows = clamp_row_est(ps->rows);
    baserel->rows = clamp_row_est(
        clauselist_selectivity(root, baserel->baserestrictinfo, int(baserel->relid), JOIN_INNER, nullptr) *
        ps->rows);
    ps->key_rows = clamp_row_est(
        clauselist_selectivity(root, ps->key_clauses, int(baserel->relid), JOIN_INNER, nullptr) * ps->rows);
    baserel->fdw_private = ps;
}

void ramtabGetForeignPaths(PlannerInfo *root, RelOptInfo *baserel, Oid) {
    auto *ps = static_cast<PlanInfo *>(baserel->fdw_private);
    Cost startup = baserel->baserestrictcost.startup + std::log(ps->pages * 8) * cpu_index_tuple_cost;
    Cost total = startup + ps->key_rows * (baserel->baserestrictcost.per_tuple + cpu_tuple_cost);
    add_path(baserel, reinterpret_cast<Path *>(create_foreignscan_path(
                          root, baserel, nullptr, baserel->rows, startup, total, NIL, nullptr, nullptr,
                          NIL, nullptr)));
}

ForeignScan *ramtabGetForeignPlan(PlannerInfo *root, RelOptInfo *baserel, Oid, ForeignPath *,
                                  List *tlist, List *scan_clauses, Plan *outer_plan) {
    auto *ps = static_cast<PlanInfo *>(baserel->fdw_private);
    const IndexField &f = ps->descr->indices[0].fields[0];
    List *conds = NIL;
    List *exprs = NIL;
    ListCell *lc;
    foreach (lc, scan_clauses) {
        RestrictInfo *ri = static_cast<RestrictInfo *>(lfirst(lc));
        int code;
        Expr *value;
        if (ri->pseudoconstant || !classify(root, baserel->relid, f, ri->clause, &code, &value))
            continue;
        Node *v;
        if (IsA(value, Const)) {
            v = static_cast<Node *>(copyObjectImpl(value));
        } else {
            v = reinterpret_cast<Node *>(makeInteger(list_length(exprs)));
            exprs = lappend(exprs, value);
        }
        conds = lappend(conds, list_make3(makeInteger(code), makeInteger(0), v));
    }
    List *tree = conds == NIL ? list_make1(makeInteger(kCondTrue))
                              : list_make2(makeInteger(kCondAnd), conds);
    // Every condition stays a filter: the key ranges only narrow the scan.
    List *quals = extract_actual_clauses(scan_clauses, false);
    return make_foreignscan(tlist, quals, baserel->relid, exprs, tree, NIL, NIL, outer_plan);
}

// ------------------------------------------------------------------ scans

struct Box {
    KeyValues low;
    KeyValues high;
    bool point;
    bool high_unbounded;
};

struct ScanState {
    TableDescr *descr;
    List *exprs;           // ExprState *, in the plan's order
    MemoryContext cxt;     // "ramtab_fdw plan data"
    bool build;
    Box *boxes;
    int nboxes;
    int next_box;
    Box *current;
    BtreeIterator *it;
    TupleBuf *fetched;
    uint64_t csn;
};

const IndexDescr &primary(const TableDescr *d) { return d->indices[0]; }

void unbounded(const IndexDescr &ix, KeyValues &k, bool low) {
    k.count = ix.nfields;
    for (int i = 0; i < ix.nfields; i++)
        k.values[i] = KeyValue{0, InvalidOid, uint16(KeyInfinite | (low ? KeyLower : KeyUpper)), true};
}

KeyValue make_value(const IndexField &f, Datum d, Oid type, uint16 flags) {
    bool own = type == f.opcintype || type == f.type || IsBinaryCoercible(type, f.opcintype);
    return KeyValue{d, type, flags, own};
}

// Builds the boxes of the scan from the conditions on the first key field:
// the points of the first equality, else the first lower and upper bound.
void build_boxes(ScanState *st, ForeignScanState *node) {
    auto *fs = reinterpret_cast<ForeignScan *>(node->ss.ps.plan);
    List *tree = fs->fdw_private;
    const IndexDescr &ix = primary(st->descr);
    const IndexField &f = ix.fields[0];
    ExprContext *econtext = node->ss.ps.ps_ExprContext;
    MemoryContext old = MemoryContextSwitchTo(st->cxt);

    List *points = NIL;   // of KeyValue *
    bool have_points = false;
    KeyValue *lower = nullptr, *upper = nullptr;
    bool empty = false;
    if (intVal(linitial(tree)) == kCondAnd) {
        ListCell *lc;
        foreach (lc, static_cast<List *>(lsecond(tree))) {
            List *c = static_cast<List *>(lfirst(lc));
            int code = intVal(linitial(c));
            Node *vn = static_cast<Node *>(lthird(c));
            Datum d;
            bool isnull;
            Oid type;
            if (IsA(vn, Const)) {
                Const *k = reinterpret_cast<Const *>(vn);
                d = k->constvalue;
                isnull = k->constisnull;
                type = k->consttype;
            } else if (IsA(vn, Integer)) {
                ExprState *es = static_cast<ExprState *>(list_nth(st->exprs, intVal(vn)));
                d = ExecEvalExpr(es, econtext, &isnull);
                type = exprType(reinterpret_cast<Node *>(es->expr));
            } else {
                elog(ERROR, "rmxFetchDatum Invalid node tag - neither T_Const, nor T_Integer");
            }
            if (isnull) {
                empty = true;   // a comparison with null holds for no row
                break;
            }
            int strategy = code & 7;
            if (code & kCondArray) {
                if (have_points)
                    continue;
                have_points = true;
                ArrayType *arr = DatumGetArrayTypeP(d);
                Oid elemtype = ARR_ELEMTYPE(arr);
                int16 len;
                bool byval;
                char align;
                get_typlenbyvalalign(elemtype, &len, &byval, &align);
                Datum *elems;
                bool *enulls;
                int n;
                deconstruct_array(arr, elemtype, len, byval, align, &elems, &enulls, &n);
                for (int i = 0; i < n; i++) {
                    if (enulls[i])
                        continue;
                    auto *v = static_cast<KeyValue *>(palloc(sizeof(KeyValue)));
                    *v = make_value(f, elems[i], elemtype, KeyEqual);
                    bool dup = false;
                    ListCell *pc;
                    foreach (pc, points)
                        dup |= compare_key_values(f, *v, *static_cast<KeyValue *>(lfirst(pc))) == 0;
                    if (!dup)
                        points = lappend(points, v);
                }
                continue;
            }
            auto *v = static_cast<KeyValue *>(palloc(sizeof(KeyValue)));
            if (strategy == BTEqualStrategyNumber) {
                if (have_points)
                    continue;
                have_points = true;
                *v = make_value(f, d, type, KeyEqual);
                points = lappend(points, v);
                continue;
            }
            // On a descending field key order runs backwards: a "<" bound
            // is a lower bound in key order.
            bool is_upper = (strategy == BTLessStrategyNumber || strategy == BTLessEqualStrategyNumber);
            if (!f.ascending)
                is_upper = !is_upper;
            bool inclusive = strategy == BTLessEqualStrategyNumber || strategy == BTGreaterEqualStrategyNumber;
            *v = make_value(f, d, type, uint16((is_upper ? KeyUpper : KeyLower) | (inclusive ? KeyEqual : 0)));
            if (is_upper && !upper)
                upper = v;
            if (!is_upper && !lower)
                lower = v;
        }
    }
    st->nboxes = 0;
    if (!empty) {
        int n = have_points ? list_length(points) : 1;
        st->boxes = static_cast<Box *>(palloc0(sizeof(Box) * size_t(std::max(n, 1))));
        for (int i = 0; i < n; i++) {
            Box &b = st->boxes[st->nboxes++];
            unbounded(ix, b.low, true);
            unbounded(ix, b.high, false);
            if (have_points) {
                KeyValue *p = static_cast<KeyValue *>(list_nth(points, i));
                b.low.values[0] = *p;
                b.high.values[0] = *p;
                b.point = ix.nfields == 1;
                if (!b.point) {
                    // The rest of the key: every value of the given first field.
                    b.low.values[0].flags = KeyEqual | KeyLower;
                    b.high.values[0].flags = KeyEqual | KeyUpper;
                }
            } else {
                if (lower)
                    b.low.values[0] = *lower;
                if (upper)
                    b.high.values[0] = *upper;
                b.high_unbounded = !upper;
            }
        }
    }
    MemoryContextSwitchTo(old);
}

void ramtabBeginForeignScan(ForeignScanState *node, int eflags) {
    if (eflags & EXEC_FLAG_EXPLAIN_ONLY)
        return;
    auto *fs = reinterpret_cast<ForeignScan *>(node->ss.ps.plan);
    auto *st = static_cast<ScanState *>(palloc0(sizeof(ScanState)));
    st->descr = descr_for_relation(RelationGetRelid(node->ss.ss_currentRelation));
    st->exprs = ExecInitExprList(fs->fdw_exprs, reinterpret_cast<PlanState *>(node));
    st->cxt = AllocSetContextCreate(node->ss.ps.state->es_query_cxt, "ramtab_fdw plan data", 0, 8192,
                                    8 * 1024 * 1024);
    st->build = true;
    st->csn = snapshot_csn(node->ss.ps.state->es_snapshot);
    st->fetched = static_cast<TupleBuf *>(palloc(sizeof(TupleBuf)));
    node->fdw_state = st;
}

TupleTableSlot *ramtabIterateForeignScan(ForeignScanState *node) {
    auto *st = static_cast<ScanState *>(node->fdw_state);
    TupleTableSlot *slot = node->ss.ss_ScanTupleSlot;
    ExecClearTuple(slot);
    Backend &b = engine_backend();
    const IndexDescr &ix = primary(st->descr);
    if (st->build) {
        build_boxes(st, node);
        st->build = false;
        st->next_box = 0;
        st->it = nullptr;
    }
    for (;;) {
        if (st->it) {
            const char *t = btree_iterate(b, *st->it);
            if (t && (st->current->high_unbounded ||
                      rmx_fdw_cmp(&ix.tree, t, KeyTuple, &st->current->high, KeyArray) <= 0)) {
                ExecForceStoreMinimalTuple(reinterpret_cast<MinimalTuple>(const_cast<char *>(t)), slot, false);
                return slot;
            }
            st->it = nullptr;   // its memory goes with the plan-data context
        }
        if (st->next_box >= st->nboxes)
            return slot;
        Box *box = &st->boxes[st->next_box++];
        st->current = box;
        if (box->point) {
            if (btree_fetch(b, &ix.tree, &box->low, KeyArray, st->csn, *st->fetched)) {
                ExecForceStoreMinimalTuple(reinterpret_cast<MinimalTuple>(st->fetched->data), slot, false);
                return slot;
            }
            continue;
        }
        st->it = static_cast<BtreeIterator *>(MemoryContextAlloc(st->cxt, sizeof(BtreeIterator)));
        btree_iterator_open(b, *st->it, &ix.tree, &box->low, KeyArray, st->csn);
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

void explain_value(StringInfo out, Node *v, const ForeignScan *) {
    if (IsA(v, Integer)) {
        appendStringInfo(out, "$%i", intVal(v) + 1);
        return;
    }
    Const *c = reinterpret_cast<Const *>(v);
    if (c->constisnull) {
        appendStringInfoString(out, "NULL");
    } else if (c->consttype == INT2OID) {
        appendStringInfo(out, "%i", int(DatumGetInt16(c->constvalue)));
    } else if (c->consttype == INT4OID) {
        appendStringInfo(out, "%i", DatumGetInt32(c->constvalue));
    } else if (c->consttype == INT8OID) {
        appendStringInfo(out, "%ld", long(DatumGetInt64(c->constvalue)));
    } else {
        Oid output;
        bool varlena;
        getTypeOutputInfo(c->consttype, &output, &varlena);
        appendStringInfo(out, "'%s'", OidOutputFunctionCall(output, c->constvalue));
    }
}

void ramtabExplainForeignScan(ForeignScanState *node, ExplainState *es) {
    auto *fs = reinterpret_cast<ForeignScan *>(node->ss.ps.plan);
    List *tree = fs->fdw_private;
    if (intVal(linitial(tree)) != kCondAnd)
        return;
    Relation rel = node->ss.ss_currentRelation;
    TableDescr *d = descr_for_relation(RelationGetRelid(rel));
    StringInfoData out;
    initStringInfo(&out);
    List *conds = static_cast<List *>(lsecond(tree));
    if (list_length(conds) > 1)
        appendStringInfoChar(&out, '(');
    ListCell *lc;
    foreach (lc, conds) {
        List *c = static_cast<List *>(lfirst(lc));
        if (lc != list_head(conds))
            appendStringInfoString(&out, " AND ");
        int code = intVal(linitial(c));
        const IndexField &f = primary(d).fields[intVal(lsecond(c))];
        const char *col = NameStr(TupleDescAttr(RelationGetDescr(rel), f.attnum - 1)->attname);
        appendStringInfo(&out, kStrategyText[code & 7], col);
        if (code & kCondArray)
            appendStringInfo(&out, "%s (", (code & kCondAny) ? "ANY" : "ALL");
        explain_value(&out, static_cast<Node *>(lthird(c)), fs);
        if (code & kCondArray)
            appendStringInfoChar(&out, ')');
    }
    if (list_length(conds) > 1)
        appendStringInfoChar(&out, ')');
    ExplainPropertyText("Pk conds", out.data, es);
}

// ------------------------------------------------------------ modification

struct ModifyState {
    TableDescr *descr;
    AttrNumber key_cols[kMaxIndexFields];
    TupleBuf *old_row;
    uint64_t csn;
};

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

void ramtabBeginForeignModify(ModifyTableState *mtstate, ResultRelInfo *rinfo, List *, int,
                              int eflags) {
    if (eflags & EXEC_FLAG_EXPLAIN_ONLY)
        return;
    auto *ms = static_cast<ModifyState *>(palloc0(sizeof(ModifyState)));
    ms->descr = descr_for_relation(RelationGetRelid(rinfo->ri_RelationDesc));
    ms->old_row = static_cast<TupleBuf *>(palloc(sizeof(TupleBuf)));
    ms->csn = snapshot_csn(mtstate->ps.state->es_snapshot);
    if (mtstate->operation == CMD_UPDATE || mtstate->operation == CMD_DELETE) {
        Plan *sub = outerPlanState(mtstate)->plan;
        for (int i = 0; i < primary(ms->descr).nfields; i++) {
            char *name = psprintf("rmxfdwkey$%d", i);
            ms->key_cols[i] = ExecFindJunkAttributeInTlist(sub->targetlist, name);
            if (!AttributeNumberIsValid(ms->key_cols[i]))
                elog(ERROR, "could not find junk %s column", name);
        }
    }
    rinfo->ri_FdwState = ms;
}

MinimalTuple checked_row(EState *estate, ResultRelInfo *rinfo, TupleTableSlot *slot) {
    Relation rel = rinfo->ri_RelationDesc;
    if (rel->rd_att->constr)
        ExecConstraints(rinfo, slot, estate);
    if (rel->rd_rel->relispartition)
        ExecPartitionCheck(rinfo, slot, estate, true);
    bool should_free;
    MinimalTuple mt = ExecFetchSlotMinimalTuple(slot, &should_free);
    btree_check_tuple_size(mt->t_len, RelationGetRelationName(rel));
    return mt;
}

[[noreturn]] void duplicate_key(Relation rel, const IndexDescr &ix, MinimalTuple row) {
    StringInfoData key;
    initStringInfo(&key);
    AttrNumber cols[kMaxIndexFields];
    for (int i = 0; i < ix.nfields; i++)
        cols[i] = ix.fields[i].attnum;
    print_tuple_values(&key, RelationGetDescr(rel), reinterpret_cast<const char *>(row), cols, ix.nfields);
    ereport(ERROR, (errcode(ERRCODE_UNIQUE_VIOLATION),
                    errmsg("duplicate key value violates unique constraint \"%s\"", "pk"),
                    errdetail("Key %s already exists", key.data),
                    errtableconstraint(rel, "pk")));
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
    MinimalTuple row = checked_row(estate, rinfo, slot);
    const IndexDescr &ix = primary(ms->descr);
    KeyValues key;
    rmx_fdw_form_key_array(&ix, row, KeyTuple, &key);
    if (btree_modify(&ix.tree, BtreeInsert, row, &key, KeyArray, nullptr, nullptr, ms->csn) != BtreeNew)
        duplicate_key(rinfo->ri_RelationDesc, ix, row);
    return slot;
}

TupleTableSlot *ramtabExecForeignUpdate(EState *estate, ResultRelInfo *rinfo, TupleTableSlot *slot,
                                        TupleTableSlot *plan_slot) {
    auto *ms = static_cast<ModifyState *>(rinfo->ri_FdwState);
    MinimalTuple row = checked_row(estate, rinfo, slot);
    const IndexDescr &ix = primary(ms->descr);
    KeyValues oldk, newk;
    old_key(ms, plan_slot, &oldk);
    rmx_fdw_form_key_array(&ix, row, KeyTuple, &newk);
    if (rmx_fdw_cmp(&ix.tree, &oldk, KeyArray, &newk, KeyArray) == 0) {
        // Only a row that still exists is replaced: one deleted meanwhile
        // must not come back.
        int r = btree_modify(&ix.tree, BtreeUpdate, row, &oldk, KeyArray, replace_with, row, ms->csn);
        return r == BtreeReplaced ? slot : nullptr;
    }
    if (btree_modify(&ix.tree, BtreeUpdate, row, &oldk, KeyArray, delete_it, nullptr, ms->csn) !=
        BtreeDeleted)
        return nullptr;
    if (btree_modify(&ix.tree, BtreeInsert, row, &newk, KeyArray, nullptr, nullptr, ms->csn) != BtreeNew)
        duplicate_key(rinfo->ri_RelationDesc, ix, row);
    return slot;
}

TupleTableSlot *ramtabExecForeignDelete(EState *, ResultRelInfo *rinfo, TupleTableSlot *slot,
                                        TupleTableSlot *plan_slot) {
    auto *ms = static_cast<ModifyState *>(rinfo->ri_FdwState);
    const IndexDescr &ix = primary(ms->descr);
    KeyValues key;
    old_key(ms, plan_slot, &key);
    if (btree_modify(&ix.tree, BtreeUpdate, nullptr, &key, KeyArray, delete_and_copy, ms->old_row->data,
                     ms->csn) != BtreeDeleted)
        return nullptr;
    ExecClearTuple(slot);
    ExecForceStoreMinimalTuple(reinterpret_cast<MinimalTuple>(ms->old_row->data), slot, false);
    return slot;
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
        HeapTuple ht = heap_tuple_from_minimal_tuple(reinterpret_cast<MinimalTuple>(const_cast<char *>(t)));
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
    r->ExplainForeignScan = ramtabExplainForeignScan;
    r->AnalyzeForeignTable = ramtabAnalyzeForeignTable;
    PG_RETURN_POINTER(r);
}
