// ALTER TABLE of in-memory tables against their stored rows.  The server
// neither scans nor rewrites a foreign table's rows, so what a heap table
// checks or fills in is done here: a new column's default is given to the
// rows already stored, NOT NULL and CHECK constraints are checked over them
// once the ALTER has run, a type change converts every stored value to see
// that it fits and stays the same, and a change that would have to rewrite
// stored values (a value rounded or padded, a per-row default) is refused
// while the table has rows.
#include "host/ramtab_csn.hpp"
#include "table.hpp"

CRV_PG_BEGIN
#include "access/relation.h"
#include "catalog/heap.h"
#include "catalog/namespace.h"
#include "catalog/pg_inherits.h"
#include "executor/executor.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "optimizer/optimizer.h"
#include "parser/parse_coerce.h"
#include "rewrite/rewriteHandler.h"
#include "utils/datum.h"
#include "utils/lsyscache.h"
#include "utils/partcache.h"
#include "utils/rel.h"
#include "utils/syscache.h"
CRV_PG_END

namespace ramtab {

namespace {

// Every row committed or written by this transaction: the ALTER holds the
// table's exclusive lock, so no writer is still running.
uint64_t latest_csn() { return crv::host::crv_csn_current(); }

}  // namespace

// The descriptor of a table that has stored rows, or nullptr when it never
// stored any (it has no trees yet).
TableDescr *stored_descr(Oid relid) {
    DescrEntry shared;
    if (!descr_shared_lookup(MyDatabaseId, relid, &shared))
        return nullptr;
    return rmxFetchDescrForOidWithShared(relid, &shared);
}

BtreeIterator *open_rows(TableDescr *d) {
    auto *it = static_cast<BtreeIterator *>(palloc(sizeof(BtreeIterator)));
    btree_iterator_open(engine_backend(), *it, &d->indices[0].tree, nullptr, KeyTuple,
                        latest_csn());
    return it;
}

bool has_rows(Oid relid) {
    TableDescr *d = stored_descr(relid);
    if (!d)
        return false;
    BtreeIterator *it = open_rows(d);
    bool any = btree_iterate(engine_backend(), *it) != nullptr;
    pfree(it);
    return any;
}

namespace {

[[noreturn]] void refuse_rewrite(Oid relid, const char *column, const char *why) {
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                    errmsg("cannot alter column \"%s\" of in-memory table \"%s\": %s", column,
                           get_rel_name(relid), why),
                    errhint("Empty the table first, or copy its rows into a new table.")));
    pg_unreachable();
}

// The conversion of the column's values to the new type, planned; nullptr
// when it takes them as they are (it reduces to the column itself, as the
// server decides for a heap table whether to rewrite it).
Expr *conversion(Oid relid, AttrNumber attnum, Oid newtype, int32 newtypmod) {
    Oid oldtype, oldcoll;
    int32 oldtypmod;
    get_atttypetypmodcoll(relid, attnum, &oldtype, &oldtypmod, &oldcoll);
    Node *var = reinterpret_cast<Node *>(makeVar(1, attnum, oldtype, oldtypmod, oldcoll, 0));
    Node *expr = coerce_to_target_type(nullptr, var, oldtype, newtype, newtypmod,
                                       COERCION_ASSIGNMENT, COERCE_IMPLICIT_CAST, -1);
    if (!expr)
        return nullptr;  // the server refuses the change itself
    Expr *planned = expression_planner(reinterpret_cast<Expr *>(expr));
    Node *n = reinterpret_cast<Node *>(planned);
    while (IsA(n, RelabelType))
        n = reinterpret_cast<Node *>(reinterpret_cast<RelabelType *>(n)->arg);
    return IsA(n, Var) && reinterpret_cast<Var *>(n)->varattno == attnum ? nullptr : planned;
}

// Converts every stored value: one the new type refuses fails as it would
// on a heap table; one it would change (rounded, padded) refuses the ALTER,
// since the stored rows are not rewritten.
void check_conversion(Oid relid, AttrNumber attnum, const char *column, Expr *conv) {
    TableDescr *d = stored_descr(relid);
    if (!d)
        return;
    Relation rel = relation_open(relid, NoLock);
    TupleDesc desc = RelationGetDescr(rel);
    Form_pg_attribute a = TupleDescAttr(desc, attnum - 1);
    EState *estate = CreateExecutorState();
    ExprContext *econtext = GetPerTupleExprContext(estate);
    ExprState *es = ExecPrepareExpr(conv, estate);
    TupleTableSlot *slot = MakeSingleTupleTableSlot(desc, &TTSOpsMinimalTuple);
    econtext->ecxt_scantuple = slot;
    Backend &b = engine_backend();
    BtreeIterator *it = open_rows(d);
    while (const char *t = btree_iterate(b, *it)) {
        CHECK_FOR_INTERRUPTS();
        ExecForceStoreMinimalTuple(reinterpret_cast<MinimalTuple>(const_cast<char *>(t)), slot,
                                   false);
        bool isnull;
        Datum before = slot_getattr(slot, attnum, &isnull);
        if (!isnull) {
            bool after_null;
            Datum after = ExecEvalExprSwitchContext(es, econtext, &after_null);
            if (after_null || !datum_image_eq(before, after, a->attbyval, a->attlen))
                refuse_rewrite(relid, column, "its stored values would have to be converted");
        }
        ResetExprContext(econtext);
        ExecClearTuple(slot);
    }
    pfree(it);
    ExecDropSingleTupleTableSlot(slot);
    FreeExecutorState(estate);
    relation_close(rel, NoLock);
}

// A new column's value for the rows already stored: a constant default
// becomes the column's missing value, which reading a stored row that
// lacks the column yields; a default with a value per row is refused.
void fill_new_column(Oid relid, const char *column) {
    AttrNumber attnum = get_attnum(relid, column);
    if (attnum == InvalidAttrNumber)
        return;
    Relation rel = relation_open(relid, NoLock);
    Form_pg_attribute a = TupleDescAttr(RelationGetDescr(rel), attnum - 1);
    if (a->attgenerated || a->attidentity) {
        if (has_rows(relid))
            refuse_rewrite(relid, column, "the stored rows would need a value each");
        relation_close(rel, NoLock);
        return;
    }
    Expr *def = reinterpret_cast<Expr *>(build_column_default(rel, attnum));
    if (def) {
        if (contain_volatile_functions(reinterpret_cast<Node *>(def))) {
            if (has_rows(relid))
                refuse_rewrite(relid, column, "the stored rows would need a value each");
        } else {
            EState *estate = CreateExecutorState();
            ExprState *es = ExecPrepareExpr(def, estate);
            bool isnull;
            Datum v = ExecEvalExprSwitchContext(es, GetPerTupleExprContext(estate), &isnull);
            if (!isnull)
                StoreAttrMissingVal(rel, attnum, v);
            FreeExecutorState(estate);
            CommandCounterIncrement();
        }
    }
    relation_close(rel, NoLock);
}

struct Check {
    const char *name;
    ExprState *state;
};

// NOT NULL, validated CHECK constraints and a partition's bounds over every
// stored row, with the errors a heap table's ALTER gives.
void check_stored_rows(Oid relid) {
    TableDescr *d = stored_descr(relid);
    if (!d)
        return;
    Relation rel = relation_open(relid, NoLock);
    TupleDesc desc = RelationGetDescr(rel);
    EState *estate = CreateExecutorState();
    ExprContext *econtext = GetPerTupleExprContext(estate);
    int nchecks = 0;
    Check *checks = nullptr;
    if (desc->constr && desc->constr->num_check > 0) {
        checks = static_cast<Check *>(palloc(sizeof(Check) * desc->constr->num_check));
        for (int i = 0; i < desc->constr->num_check; i++) {
            const ConstrCheck &c = desc->constr->check[i];
            if (!c.ccvalid)
                continue;
            Expr *e = static_cast<Expr *>(stringToNode(c.ccbin));
            checks[nchecks++] = Check{c.ccname, ExecPrepareExpr(e, estate)};
        }
    }
    // A partition's bounds, which the server checks over a heap table's rows
    // when it is attached.
    List *bounds = rel->rd_rel->relispartition ? RelationGetPartitionQual(rel) : NIL;
    ExprState *partition = bounds != NIL ? ExecPrepareCheck(bounds, estate) : nullptr;
    TupleTableSlot *slot = MakeSingleTupleTableSlot(desc, &TTSOpsMinimalTuple);
    econtext->ecxt_scantuple = slot;
    Backend &b = engine_backend();
    BtreeIterator *it = open_rows(d);
    while (const char *t = btree_iterate(b, *it)) {
        CHECK_FOR_INTERRUPTS();
        ExecForceStoreMinimalTuple(reinterpret_cast<MinimalTuple>(const_cast<char *>(t)), slot,
                                   false);
        slot_getallattrs(slot);
        if (partition && !ExecCheck(partition, econtext))
            ereport(ERROR,
                    (errcode(ERRCODE_CHECK_VIOLATION),
                     errmsg("partition constraint of relation \"%s\" is violated by some row",
                            RelationGetRelationName(rel)),
                     errtable(rel)));
        for (int i = 0; i < desc->natts; i++) {
            Form_pg_attribute a = TupleDescAttr(desc, i);
            if (a->attnotnull && !a->attisdropped && slot->tts_isnull[i])
                ereport(ERROR, (errcode(ERRCODE_NOT_NULL_VIOLATION),
                                errmsg("column \"%s\" of relation \"%s\" contains null values",
                                       NameStr(a->attname), RelationGetRelationName(rel)),
                                errtablecol(rel, i + 1)));
        }
        for (int i = 0; i < nchecks; i++)
            if (!ExecCheck(checks[i].state, econtext))
                ereport(
                    ERROR,
                    (errcode(ERRCODE_CHECK_VIOLATION),
                     errmsg("check constraint \"%s\" of relation \"%s\" is violated by some row",
                            checks[i].name, RelationGetRelationName(rel)),
                     errtableconstraint(rel, checks[i].name)));
        ResetExprContext(econtext);
        ExecClearTuple(slot);
    }
    pfree(it);
    ExecDropSingleTupleTableSlot(slot);
    FreeExecutorState(estate);
    relation_close(rel, NoLock);
}

bool checks_rows(AlterTableType t) {
    return t == AT_AddColumn || t == AT_SetNotNull || t == AT_AddConstraint ||
           t == AT_ValidateConstraint || t == AT_AttachPartition;
}

int column_count(Oid relid) {
    HeapTuple tup = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
    if (!HeapTupleIsValid(tup))
        return 0;
    int n = reinterpret_cast<Form_pg_class>(GETSTRUCT(tup))->relnatts;
    ReleaseSysCache(tup);
    return n;
}

// The tables an ALTER reaches: the one it names, and with recursion its
// partitions and inheritors.
List *tables_altered(AlterTableStmt *stmt) {
    Oid relid = RangeVarGetRelid(stmt->relation, NoLock, true);
    if (!OidIsValid(relid))
        return NIL;
    return stmt->relation->inh ? find_all_inheritors(relid, NoLock, nullptr)
                               : list_make1_oid(relid);
}

}  // namespace

void check_type_change_against_rows(Oid relid, const char *column, Oid newtype, int32 newtypmod,
                                    bool with_using) {
    AttrNumber attnum = get_attnum(relid, column);
    if (attnum == InvalidAttrNumber)
        return;
    // The server refuses USING on a foreign table after this check: the
    // stored rows, which a cast would not convert as USING says, must not
    // answer first with an error of their own.
    if (with_using)
        return;
    if (Expr *conv = conversion(relid, attnum, newtype, newtypmod))
        check_conversion(relid, attnum, column, conv);
}

List *columns_before_alter(AlterTableStmt *stmt) {
    List *out = NIL;
    ListCell *lc;
    foreach (lc, stmt->cmds)
        if (static_cast<AlterTableCmd *>(lfirst(lc))->subtype == AT_AddColumn) {
            ListCell *tc;
            foreach (tc, tables_altered(stmt)) {
                Oid child = lfirst_oid(tc);
                if (is_ramtab_table(child))
                    out = lappend_oid(lappend_oid(out, child), Oid(column_count(child)));
            }
            break;
        }
    return out;
}

void check_altered_rows(AlterTableStmt *stmt, List *columns_before) {
    bool any = false;
    ListCell *lc;
    foreach (lc, stmt->cmds)
        any |= checks_rows(static_cast<AlterTableCmd *>(lfirst(lc))->subtype);
    if (!any)
        return;
    CommandCounterIncrement();
    foreach (lc, tables_altered(stmt)) {
        Oid child = lfirst_oid(lc);
        if (!is_ramtab_table(child))
            continue;
        // Only a column this ALTER added takes a default for the stored rows.
        int natts = -1;
        for (int i = 0; i + 1 < list_length(columns_before); i += 2)
            if (list_nth_oid(columns_before, i) == child)
                natts = int(list_nth_oid(columns_before, i + 1));
        ListCell *cc;
        foreach (cc, stmt->cmds) {
            AlterTableCmd *cmd = static_cast<AlterTableCmd *>(lfirst(cc));
            if (cmd->subtype != AT_AddColumn || natts < 0)
                continue;
            const char *column = reinterpret_cast<ColumnDef *>(cmd->def)->colname;
            if (get_attnum(child, column) > natts)
                fill_new_column(child, column);
        }
        check_stored_rows(child);
    }
}

}  // namespace ramtab
