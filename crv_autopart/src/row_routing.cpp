// Row routing through a private executor state, the way the server applies
// replicated rows: one range-table entry for the partitioned table, tuple
// routing to find the leaf, then the simple-relation insert, update and
// delete on that leaf.  AFTER triggers of the leaves fire when the routing
// ends, inside the statement that fired the view's trigger.
#include "row_routing.hpp"

#include "row_lookup.hpp"

#include "host/crv_autopart_routing.hpp"

CRV_PG_BEGIN
#include "access/htup_details.h"
#include "access/sysattr.h"
#include "access/tableam.h"
#include "access/xact.h"
#include "commands/trigger.h"
#include "executor/executor.h"
#include "executor/tuptable.h"
#include "miscadmin.h"
#include "nodes/execnodes.h"
#include "nodes/makefuncs.h"
#include "parser/parse_relation.h"
#include "utils/acl.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/rls.h"
#include "utils/snapmgr.h"
CRV_PG_END

namespace crv::autopart {

namespace {

// Everything one routed write needs; lives in the executor state's memory.
struct Routing {
    EState *estate;
    ModifyTableState *mtstate;
    ResultRelInfo *root;
    PartitionTupleRouting *proute;
};

// The executor state's permission record is never checked here (the view's
// statement checked the view; leaves are checked one by one below): it only
// carries the updated columns, which decide which generated columns are
// recomputed and which column triggers of the leaves fire.
Routing begin_routing(Relation table, CmdType operation, Bitmapset *updated_table_cols) {
    Routing r{};
    r.estate = CreateExecutorState();

    RangeTblEntry *rte = makeNode(RangeTblEntry);
    rte->rtekind = RTE_RELATION;
    rte->relid = RelationGetRelid(table);
    rte->relkind = table->rd_rel->relkind;
    rte->rellockmode = RowExclusiveLock;
    List *perminfos = NIL;
    RTEPermissionInfo *perminfo = addRTEPermissionInfo(&perminfos, rte);
    perminfo->requiredPerms = operation == CMD_INSERT ? ACL_INSERT : ACL_UPDATE;
    perminfo->updatedCols = updated_table_cols;
    ExecInitRangeTable(r.estate, list_make1(rte), perminfos);

    r.root = makeNode(ResultRelInfo);
    InitResultRelInfo(r.root, table, 1, nullptr, 0);
    // Listed so that trigger code finds it; not closed by the executor state,
    // since the caller owns the table's reference.
    r.estate->es_opened_result_relations = lappend(r.estate->es_opened_result_relations, r.root);
    r.estate->es_output_cid = GetCurrentCommandId(true);

    AfterTriggerBeginQuery();

    r.mtstate = makeNode(ModifyTableState);
    r.mtstate->ps.plan = nullptr;
    r.mtstate->ps.state = r.estate;
    r.mtstate->operation = operation;
    r.mtstate->resultRelInfo = r.root;
    r.proute = ExecSetupPartitionTupleRouting(r.estate, table);
    return r;
}

void end_routing(Routing &r) {
    AfterTriggerEndQuery(r.estate);
    // Closes every leaf routing opened, with its indexes.
    ExecCleanupTupleRouting(r.mtstate, r.proute);
    ExecResetTupleTable(r.estate->es_tupleTable, false);
    FreeExecutorState(r.estate);
}

// The view row in the partitioned table's layout (dropped columns null).
TupleTableSlot *table_slot_for_row(Routing &r, Relation table, Relation view,
                                   const ViewLayout &layout, HeapTuple row) {
    TupleDesc tdesc = RelationGetDescr(table);
    TupleTableSlot *slot = ExecInitExtraTupleSlot(r.estate, tdesc, &TTSOpsVirtual);
    ExecClearTuple(slot);
    for (int i = 0; i < tdesc->natts; i++) {
        slot->tts_values[i] = (Datum)0;
        slot->tts_isnull[i] = true;
    }
    for (int v = 0; v < layout.natts; v++) {
        int t = layout.table_attno[v] - 1;
        slot->tts_values[t] =
            heap_getattr(row, v + 1, RelationGetDescr(view), &slot->tts_isnull[t]);
    }
    return ExecStoreVirtualTuple(slot);
}

ResultRelInfo *find_leaf(Routing &r, TupleTableSlot *slot) {
    MemoryContext old = MemoryContextSwitchTo(GetPerTupleMemoryContext(r.estate));
    ResultRelInfo *leaf =
        crv::host::ExecFindPartitionExtended(r.mtstate, r.root, r.proute, slot, r.estate, false);
    MemoryContextSwitchTo(old);

    // The simple-relation writes store through the table access method; a
    // foreign-table partition has none and would crash the backend.
    Relation rel = leaf->ri_RelationDesc;
    if (rel->rd_rel->relkind != RELKIND_RELATION)
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("cannot route a row into partition \"%s\"", RelationGetRelationName(rel)),
                 errdetail("Only plain tables are supported as partitions.")));
    return leaf;
}

// A row in the leaf's own layout, which may differ from the table's.
TupleTableSlot *leaf_slot_for_row(Routing &r, ResultRelInfo *leaf, TupleTableSlot *table_slot) {
    Relation rel = leaf->ri_RelationDesc;
    TupleTableSlot *slot = table_slot_create(rel, &r.estate->es_tupleTable);
    TupleConversionMap *map = ExecGetRootToChildMap(leaf, r.estate);
    if (map != nullptr)
        return execute_attr_map_slot(map->attrMap, table_slot, slot);
    ExecCopySlot(slot, table_slot);
    slot_getallattrs(slot);
    return slot;
}

// Row-level security policies are not applied on this path, so it refuses
// tables where they would apply to the current user instead of ignoring them.
void check_no_row_security(Relation rel) {
    if (check_enable_rls(RelationGetRelid(rel), InvalidOid, false) == RLS_ENABLED)
        ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                        errmsg("cannot write through this view into \"%s\": row-level security "
                               "is enabled on it",
                               RelationGetRelationName(rel))));
}

// The accesses reported for the current statement: tables and their kinds
// of access, side by side, in the trigger call site's memory.
struct StatementReports {
    MemoryContext memory;
    List *relations;
    List *modes;
};
StatementReports *statement_reports = nullptr;

// Whether the access was reported for the statement already; notes it if not.
bool reported_before(Oid relid, AclMode mode) {
    StatementReports *r = statement_reports;
    if (r == nullptr)
        return false;
    ListCell *rc, *mc;
    forboth(rc, r->relations, mc, r->modes) {
        if (lfirst_oid(rc) == relid && AclMode(lfirst_int(mc)) == mode)
            return true;
    }
    MemoryContext old = MemoryContextSwitchTo(r->memory);
    r->relations = lappend_oid(r->relations, relid);
    r->modes = lappend_int(r->modes, int(mode));
    MemoryContextSwitchTo(old);
    return false;
}

// Passes a granted access through the server's permission check, whose
// hook tells the libraries that audit or count accesses of the rows
// written here, which no plan of the executor carries.  Raises nothing:
// an access the check refuses is not reported.
void report_access(Relation rel, AclMode mode) {
    if (reported_before(RelationGetRelid(rel), mode))
        return;
    RangeTblEntry *rte = makeNode(RangeTblEntry);
    rte->rtekind = RTE_RELATION;
    rte->relid = RelationGetRelid(rel);
    rte->relkind = rel->rd_rel->relkind;
    rte->rellockmode = mode == ACL_SELECT ? AccessShareLock : RowExclusiveLock;
    List *perminfos = NIL;
    RTEPermissionInfo *perminfo = addRTEPermissionInfo(&perminfos, rte);
    perminfo->requiredPerms = mode;
    (void)ExecCheckPermissions(list_make1(rte), perminfos, false);
}

void require_privilege(Relation rel, AclMode mode) {
    AclResult result = pg_class_aclcheck(RelationGetRelid(rel), GetUserId(), mode);
    if (result != ACLCHECK_OK)
        aclcheck_error(result, get_relkind_objtype(rel->rd_rel->relkind),
                       RelationGetRelationName(rel));
    check_no_row_security(rel);
    report_access(rel, mode);
}

// Routing opens a leaf's indexes when it first sets the leaf up and closes
// them in end_routing; this only covers a leaf set up without them.
void ensure_indexes_open(ResultRelInfo *leaf) {
    if (leaf->ri_IndexRelationDescs == nullptr)
        ExecOpenIndices(leaf, false);
}

void insert_into_leaf(Routing &r, ResultRelInfo *leaf, TupleTableSlot *slot) {
    require_privilege(leaf->ri_RelationDesc, ACL_INSERT);
    ensure_indexes_open(leaf);
    ExecSimpleRelationInsert(leaf, r.estate, slot);
}

// Deletes the old version of a row that moves to another partition, with the
// leaf's row triggers.  The deleted version is marked as moved, as the
// server marks a row an UPDATE of the table moves: a concurrent writer of it
// then gets a serialization error instead of losing its change.  False when
// a BEFORE DELETE trigger skipped the row, which then stays where it is.
bool delete_moved_row(Routing &r, ResultRelInfo *leaf, EPQState *epq, TupleTableSlot *stored) {
    Relation rel = leaf->ri_RelationDesc;
    ItemPointer tid = &stored->tts_tid;
    CheckCmdReplicaIdentity(rel, CMD_DELETE);
    if (leaf->ri_TrigDesc != nullptr && leaf->ri_TrigDesc->trig_delete_before_row &&
        !ExecBRDeleteTriggers(r.estate, epq, leaf, tid, nullptr, nullptr, nullptr, nullptr))
        return false;

    TM_FailureData tmfd;
    TM_Result result = table_tuple_delete(rel, tid, GetCurrentCommandId(true), GetActiveSnapshot(),
                                          InvalidSnapshot, true, &tmfd, true);
    // The row is locked by this transaction, so only its own triggers can
    // have changed it meanwhile.
    if (result == TM_SelfModified)
        elog(ERROR, "tuple already updated by self");
    else if (result != TM_Ok)
        elog(ERROR, "unrecognized table_tuple_delete status: %d", static_cast<int>(result));
    ExecARDeleteTriggers(r.estate, leaf, tid, nullptr, nullptr, false);
    return true;
}

// Updated view columns as attribute numbers of the table.
Bitmapset *table_columns(const ViewLayout &layout, const Bitmapset *view_cols) {
    Bitmapset *cols = nullptr;
    int member = -1;
    while ((member = bms_next_member(view_cols, member)) >= 0) {
        int attno = member + FirstLowInvalidHeapAttributeNumber;
        if (attno >= 1 && attno <= layout.natts)
            attno = layout.table_attno[attno - 1];
        cols = bms_add_member(cols, attno - FirstLowInvalidHeapAttributeNumber);
    }
    return cols;
}

}  // namespace

void *begin_statement_reports(FmgrInfo *flinfo) {
    StatementReports *outer = statement_reports;
    if (flinfo->fn_extra == nullptr) {
        auto *r = static_cast<StatementReports *>(
            MemoryContextAllocZero(flinfo->fn_mcxt, sizeof(StatementReports)));
        r->memory = flinfo->fn_mcxt;
        flinfo->fn_extra = r;
    }
    statement_reports = static_cast<StatementReports *>(flinfo->fn_extra);
    return outer;
}

void end_statement_reports(void *outer) {
    statement_reports = static_cast<StatementReports *>(outer);
}

void route_insert(Relation table, Relation view, const ViewLayout &layout, HeapTuple row) {
    check_no_row_security(table);
    report_access(table, ACL_INSERT);
    Routing r = begin_routing(table, CMD_INSERT, nullptr);
    TupleTableSlot *table_slot = table_slot_for_row(r, table, view, layout, row);
    ResultRelInfo *leaf = find_leaf(r, table_slot);
    insert_into_leaf(r, leaf, leaf_slot_for_row(r, leaf, table_slot));
    end_routing(r);
}

bool route_update(Relation table, Relation view, const ViewLayout &layout, HeapTuple old_row,
                  HeapTuple new_row, const Bitmapset *updated_cols) {
    check_no_row_security(table);
    report_access(table, ACL_UPDATE);
    Routing r = begin_routing(table, CMD_UPDATE, table_columns(layout, updated_cols));
    TupleTableSlot *old_table_slot = table_slot_for_row(r, table, view, layout, old_row);
    TupleTableSlot *new_table_slot = table_slot_for_row(r, table, view, layout, new_row);

    ResultRelInfo *old_leaf = find_leaf(r, old_table_slot);
    Relation old_rel = old_leaf->ri_RelationDesc;
    require_privilege(old_rel, ACL_SELECT);

    TupleTableSlot *search = leaf_slot_for_row(r, old_leaf, old_table_slot);
    TupleTableSlot *stored = table_slot_create(old_rel, &r.estate->es_tupleTable);
    bool updated = lock_row_read_by_statement(old_rel, search, stored);
    if (updated) {
        TupleTableSlot *replacement = leaf_slot_for_row(r, old_leaf, new_table_slot);
        EPQState epq;
        EvalPlanQualInit(&epq, r.estate, nullptr, NIL, -1, NIL);
        EvalPlanQualSetSlot(&epq, replacement);

        if (ExecPartitionCheck(old_leaf, replacement, r.estate, false)) {
            require_privilege(old_rel, ACL_UPDATE);
            ensure_indexes_open(old_leaf);
            ExecSimpleRelationUpdate(old_leaf, r.estate, &epq, stored, replacement);
        } else {
            // The key left the old partition: delete there, insert where the
            // new key is routed.
            ResultRelInfo *new_leaf = find_leaf(r, new_table_slot);
            require_privilege(old_rel, ACL_DELETE);
            ensure_indexes_open(old_leaf);
            updated = delete_moved_row(r, old_leaf, &epq, stored);
            if (updated)
                insert_into_leaf(r, new_leaf, leaf_slot_for_row(r, new_leaf, new_table_slot));
        }
        EvalPlanQualEnd(&epq);
    }
    end_routing(r);
    return updated;
}

}  // namespace crv::autopart
