// Validation of existing rows for a global unique gbtree index.  Each leaf
// index is built on its own partition, so the B-tree alone never compares
// rows of different partitions; this pass does, under a SHARE lock on the
// partitioned table.  Inserters hold ROW EXCLUSIVE on it from their first
// insert through the index to their commit, so once the lock is granted no
// entry of another transaction is still in progress, and later inserters
// read the tree, with its new members, only after this transaction ends.
#include "gbt_validate.hpp"
#include "gbt_tree.hpp"
#include "gbt_unique.hpp"

CRV_PG_BEGIN
#include "access/genam.h"
#include "access/heapam.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "access/tableam.h"
#include "catalog/index.h"
#include "catalog/pg_class.h"
#include "catalog/pg_inherits.h"
#include "commands/defrem.h"
#include "miscadmin.h"
#include "commands/event_trigger.h"
#include "executor/executor.h"
#include "nodes/parsenodes.h"
#include "catalog/namespace.h"
#include "storage/lmgr.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"

PGDLLEXPORT Datum gbt_ddl_check(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(gbt_ddl_check);
CRV_PG_END

namespace crv::gbtree {

namespace {

// Probes every leaf (from `first` on) for the index values of each live row
// of `leaf`'s partition.
void validate_leaf(GbtTree *tree, int leaf, int first, Snapshot snapshot) {
    Relation heap = table_open(tree->leaves[leaf].heap, AccessShareLock);
    Relation index = index_open(tree->leaves[leaf].index, AccessShareLock);
    IndexInfo *info = BuildIndexInfo(index);
    int nkeys = IndexRelationGetNumberOfKeyAttributes(index);
    EState *estate = CreateExecutorState();
    ExprContext *econtext = GetPerTupleExprContext(estate);
    TupleTableSlot *slot = table_slot_create(heap, nullptr);
    econtext->ecxt_scantuple = slot;
    ExprState *predicate = ExecPrepareQual(info->ii_Predicate, estate);
    auto *keys = static_cast<ScanKey>(palloc(sizeof(ScanKeyData) * nkeys));
    Datum values[INDEX_MAX_KEYS];
    bool isnull[INDEX_MAX_KEYS];

    TableScanDesc scan = table_beginscan(heap, snapshot, 0, nullptr);
    while (table_scan_getnextslot(scan, ForwardScanDirection, slot)) {
        CHECK_FOR_INTERRUPTS();
        ResetExprContext(econtext);
        if (predicate != nullptr && !ExecQual(predicate, econtext))
            continue;  // not in a partial index
        FormIndexDatum(info, slot, estate, values, isnull);
        bool any_null = false;
        for (int i = 0; i < nkeys; i++)
            any_null |= isnull[i];
        if (any_null)
            continue;
        for (int j = first; j < tree->nleaves; j++) {
            bool own = j == leaf;
            Relation other_heap = own ? heap : table_open(tree->leaves[j].heap, AccessShareLock);
            Relation other_index = own ? index : index_open(tree->leaves[j].index, AccessShareLock);
            gbt_build_keys(other_index, values, keys);
            GbtProbe probe = gbt_probe_leaf(other_heap, other_index, keys, nkeys, snapshot,
                                            own ? &slot->tts_tid : nullptr);
            if (probe.found)
                gbt_report_duplicate(tree->root_name, index, values, isnull, other_heap);
            if (!own) {
                index_close(other_index, NoLock);
                table_close(other_heap, NoLock);
            }
        }
    }
    table_endscan(scan);
    ExecDropSingleTupleTableSlot(slot);
    FreeExecutorState(estate);
    index_close(index, NoLock);
    table_close(heap, NoLock);
}

// The leaf indexes of this method under `rel` (a table or an index).
List *leaf_indexes_under(Oid rel, Oid am) {
    List *out = NIL;
    List *members = find_all_inheritors(rel, NoLock, nullptr);
    ListCell *lc;
    foreach (lc, members) {
        Oid member = lfirst_oid(lc);
        char kind = get_rel_relkind(member);
        if (kind == RELKIND_INDEX && get_rel_relam(member) == am) {
            out = lappend_oid(out, member);
        } else if (kind == RELKIND_RELATION) {
            Relation table = table_open(member, AccessShareLock);
            List *indexes = RelationGetIndexList(table);
            ListCell *ic;
            foreach (ic, indexes)
                if (get_rel_relam(lfirst_oid(ic)) == am)
                    out = lappend_oid(out, lfirst_oid(ic));
            table_close(table, NoLock);
        }
    }
    return out;
}

// Validates the leaves that a new or attached partition brought, grouped by
// tree.
void validate_attached(Oid attached, Oid am) {
    List *leaves = leaf_indexes_under(attached, am);
    List *done = NIL;
    ListCell *lc;
    foreach (lc, leaves) {
        Oid root = gbt_unique_root(lfirst_oid(lc));
        if (!OidIsValid(root) || list_member_oid(done, root))
            continue;
        done = lappend_oid(done, root);
        List *changed = NIL;
        ListCell *mc;
        foreach (mc, leaves)
            if (gbt_unique_root(lfirst_oid(mc)) == root)
                changed = lappend_oid(changed, lfirst_oid(mc));
        gbt_validate_tree(root, changed);
    }
}

bool names_option(List *options, const char *name) {
    ListCell *lc;
    foreach (lc, options)
        if (strcmp(lfirst_node(DefElem, lc)->defname, name) == 0)
            return true;
    return false;
}

// Only indexes made by this transaction bring rows together anew.
bool created_in_this_transaction(Oid index) {
    Relation rel = index_open(index, AccessShareLock);
    bool created = rel->rd_createSubid != InvalidSubTransactionId;
    index_close(rel, AccessShareLock);
    return created;
}

// Validates every tree with a leaf under `table` that this transaction
// rebuilt: a type change (USING k::int, lower(k)), a new collation or a new
// generation expression gives the rows keys they did not have, and each
// leaf is rebuilt on its own partition.
void validate_rebuilt(List *tables, Oid am) {
    List *done = NIL;
    ListCell *tc;
    foreach (tc, tables) {
        ListCell *lc;
        foreach (lc, leaf_indexes_under(lfirst_oid(tc), am)) {
            Oid root = gbt_unique_root(lfirst_oid(lc));
            if (!OidIsValid(root) || list_member_oid(done, root) ||
                !created_in_this_transaction(lfirst_oid(lc)))
                continue;
            done = lappend_oid(done, root);
            gbt_validate_tree(root, NIL);
        }
    }
}

// The tables of composite type `type` (CREATE TABLE ... OF): ALTER TYPE ...
// ALTER ATTRIBUTE ... CASCADE changes their columns and rebuilds their
// indexes as ALTER TABLE would.
List *typed_tables_of(Oid type) {
    List *out = NIL;
    Relation classes = table_open(RelationRelationId, AccessShareLock);
    TableScanDesc scan = table_beginscan_catalog(classes, 0, nullptr);
    HeapTuple tuple;
    while ((tuple = heap_getnext(scan, ForwardScanDirection)) != nullptr) {
        auto *form = reinterpret_cast<Form_pg_class>(GETSTRUCT(tuple));
        if (form->reloftype == type)
            out = lappend_oid(out, form->oid);
    }
    table_endscan(scan);
    table_close(classes, AccessShareLock);
    return out;
}

// A foreign table at or under `rel`, or InvalidOid.  Its rows have no leaf
// index, so no insert into it could be checked against the tree.
Oid foreign_member(Oid rel) {
    List *members = find_all_inheritors(rel, NoLock, nullptr);
    ListCell *lc;
    foreach (lc, members)
        if (get_rel_relkind(lfirst_oid(lc)) == RELKIND_FOREIGN_TABLE)
            return lfirst_oid(lc);
    return InvalidOid;
}

// Whether a partition of `parent` falls under a unique tree.
bool under_unique_tree(Oid parent, Oid am) {
    Relation rel = table_open(parent, AccessShareLock);
    List *indexes = RelationGetIndexList(rel);
    table_close(rel, NoLock);
    ListCell *lc;
    foreach (lc, indexes)
        if (get_rel_relam(lfirst_oid(lc)) == am && OidIsValid(gbt_unique_root(lfirst_oid(lc))))
            return true;
    return false;
}

// CREATE FOREIGN TABLE ... PARTITION OF a table under a unique tree: refused
// as the server refuses a foreign partition under its own unique indexes.
void refuse_foreign_partition(CreateStmt *create, Oid am) {
    if (create->partbound == nullptr || create->inhRelations == NIL)
        return;
    Oid parent = RangeVarGetRelid(linitial_node(RangeVar, create->inhRelations), NoLock, true);
    if (!OidIsValid(parent) || !under_unique_tree(parent, am))
        return;
    const char *name = get_rel_name(parent);
    ereport(ERROR, (errcode(ERRCODE_WRONG_OBJECT_TYPE),
                    errmsg("cannot create foreign partition of partitioned table \"%s\"", name),
                    errdetail("Table \"%s\" contains indexes that are unique.", name)));
}

// ATTACH PARTITION of a foreign table, or of a partitioned table holding
// one, to a table under a unique tree: refused as the server refuses it.
void refuse_foreign_attach(Oid parent, Oid attached, Oid am) {
    Oid foreign = foreign_member(attached);
    if (!OidIsValid(foreign) || !under_unique_tree(parent, am))
        return;
    const char *name = get_rel_name(parent);
    ereport(ERROR, (errcode(ERRCODE_WRONG_OBJECT_TYPE),
                    errmsg("cannot attach foreign table \"%s\" as partition of partitioned "
                           "table \"%s\"",
                           get_rel_name(foreign), name),
                    errdetail("Partitioned table \"%s\" contains unique indexes.", name)));
}

Oid gbtree_am_oid() { return get_index_am_oid("gbtree", false); }

}  // namespace

void gbt_validate_tree(Oid root, List *changed) {
    GbtTree *tree = gbt_tree_load(root, ShareLock, CurrentMemoryContext);
    if (!tree->global_unique)
        return;
    // A new unique index, or unique = on given to one, over a foreign
    // partition: refused as the server refuses its own unique index there.
    if (OidIsValid(foreign_member(tree->root_table))) {
        const char *name = get_rel_name(tree->root_table);
        ereport(ERROR,
                (errcode(ERRCODE_WRONG_OBJECT_TYPE),
                 errmsg("cannot create unique index on partitioned table \"%s\"", name),
                 errdetail("Table \"%s\" contains partitions that are foreign tables.", name)));
    }
    Snapshot snapshot = RegisterSnapshot(GetLatestSnapshot());
    for (int i = 0; i < tree->nleaves; i++) {
        if (changed == NIL)
            validate_leaf(tree, i, i, snapshot);  // every pair once
        else if (list_member_oid(changed, tree->leaves[i].index))
            validate_leaf(tree, i, 0, snapshot);
    }
    UnregisterSnapshot(snapshot);
}

}  // namespace crv::gbtree

using namespace crv::gbtree;

// ddl_command_end trigger: CREATE INDEX ... USING gbtree, CREATE [FOREIGN]
// TABLE ... PARTITION OF, ALTER TABLE ... ATTACH PARTITION, ALTER INDEX ...
// ATTACH PARTITION, and ALTER TABLE or ALTER TYPE that rebuilds indexes.
Datum gbt_ddl_check(PG_FUNCTION_ARGS) {
    if (!CALLED_AS_EVENT_TRIGGER(fcinfo))
        ereport(ERROR, (errcode(ERRCODE_E_R_I_E_TRIGGER_PROTOCOL_VIOLATED),
                        errmsg("gbt_ddl_check must be called as an event trigger")));
    auto *data = reinterpret_cast<EventTriggerData *>(fcinfo->context);
    Node *stmt = data->parsetree;
    Oid am = gbtree_am_oid();
    if (IsA(stmt, IndexStmt)) {
        auto *index_stmt = castNode(IndexStmt, stmt);
        if (index_stmt->accessMethod == nullptr || strcmp(index_stmt->accessMethod, "gbtree") != 0)
            PG_RETURN_VOID();
        Oid table = RangeVarGetRelid(index_stmt->relation, NoLock, true);
        if (!OidIsValid(table))
            PG_RETURN_VOID();
        Relation rel = table_open(table, AccessShareLock);
        List *indexes = RelationGetIndexList(rel);
        table_close(rel, NoLock);
        ListCell *lc;
        foreach (lc, indexes) {
            Oid index = lfirst_oid(lc);
            if (get_rel_relam(index) == am && created_in_this_transaction(index) &&
                gbt_unique_root(index) == index)
                gbt_validate_tree(index, NIL);
        }
    } else if (IsA(stmt, CreateStmt) && castNode(CreateStmt, stmt)->partbound != nullptr) {
        // Empty, but its inserters would not be seen by other transactions'
        // checks until it commits: the lock keeps those out meanwhile.
        Oid created = RangeVarGetRelid(castNode(CreateStmt, stmt)->relation, NoLock, true);
        if (OidIsValid(created))
            validate_attached(created, am);
    } else if (IsA(stmt, CreateForeignTableStmt)) {
        refuse_foreign_partition(&castNode(CreateForeignTableStmt, stmt)->base, am);
    } else if (IsA(stmt, AlterTableStmt)) {
        auto *alter = castNode(AlterTableStmt, stmt);
        bool rebuilt = false;
        ListCell *lc;
        foreach (lc, alter->cmds) {
            auto *cmd = lfirst_node(AlterTableCmd, lc);
            if (cmd->subtype == AT_AlterColumnType || cmd->subtype == AT_SetExpression) {
                rebuilt = true;
                continue;
            }
            if (cmd->subtype == AT_SetRelOptions || cmd->subtype == AT_ResetRelOptions) {
                // An index that now carries unique = on must hold it already.
                if (!names_option(castNode(List, cmd->def), "unique"))
                    continue;
                Oid index =
                    RangeVarGetRelid(castNode(AlterTableStmt, stmt)->relation, NoLock, true);
                if (OidIsValid(index) && get_rel_relam(index) == am &&
                    OidIsValid(gbt_unique_root(index)))
                    gbt_validate_tree(gbt_unique_root(index), NIL);
                continue;
            }
            if (cmd->subtype != AT_AttachPartition)
                continue;
            Oid attached = RangeVarGetRelid(castNode(PartitionCmd, cmd->def)->name, NoLock, true);
            if (!OidIsValid(attached))
                continue;
            Oid parent = RangeVarGetRelid(alter->relation, NoLock, true);
            if (OidIsValid(parent) && alter->objtype == OBJECT_TABLE)
                refuse_foreign_attach(parent, attached, am);
            validate_attached(attached, am);
        }
        Oid table = rebuilt ? RangeVarGetRelid(alter->relation, NoLock, true) : InvalidOid;
        if (OidIsValid(table))
            validate_rebuilt(alter->objtype == OBJECT_TYPE ? typed_tables_of(get_rel_type_id(table))
                                                           : list_make1_oid(table),
                             am);
    }
    PG_RETURN_VOID();
}
