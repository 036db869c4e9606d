// The relations a plan reads and modifies, for the plan and modify hooks of
// host/statement_hooks.hpp.
//
// The plan hook is fired right after ExecutorStart, when initial partition
// pruning has already dropped the subplans it could; the modify hook is
// fired at ExecutorEnd, when tuple routing has opened every partition it
// sent rows to.
#include "statement_hooks_parts.hpp"

CRV_PG_BEGIN
#include "catalog/pg_class.h"
#include "executor/executor.h"
#include "nodes/nodeFuncs.h"
#include "utils/rel.h"
CRV_PG_END

namespace crv::host::statement_hooks {

namespace {

// -- relations a plan reads -----------------------------------------------

struct ScanWalk {
    List *resultRelations;  // RT indexes the plan modifies: not reads
    List *relids;
};

bool is_relation_scan(const PlanState *ps) {
    switch (nodeTag(ps)) {
    case T_SeqScanState:
    case T_SampleScanState:
    case T_IndexScanState:
    case T_IndexOnlyScanState:
    case T_BitmapHeapScanState:
    case T_TidScanState:
    case T_TidRangeScanState:
    case T_ForeignScanState:
    case T_CustomScanState: return true;
    default: return false;
    }
}

bool collect_scans(PlanState *ps, void *arg) {
    if (ps == nullptr)
        return false;
    auto *walk = static_cast<ScanWalk *>(arg);
    if (is_relation_scan(ps)) {
        auto *ss = reinterpret_cast<ScanState *>(ps);
        Index scanrelid = reinterpret_cast<Scan *>(ps->plan)->scanrelid;
        // Foreign and custom joins scan no single relation (scanrelid 0).
        if (ss->ss_currentRelation != nullptr && scanrelid > 0 &&
            !list_member_int(walk->resultRelations, static_cast<int>(scanrelid)))
            walk->relids =
                list_append_unique_oid(walk->relids, RelationGetRelid(ss->ss_currentRelation));
    }
    return planstate_tree_walker(ps, collect_scans, arg);
}

// Subplans of CTEs are reached only through the executor state's list, not
// through the tree; walking both may visit a node twice, which the unique
// append absorbs.
void walk_all(QueryDesc *queryDesc, bool (*walker)(PlanState *, void *), void *arg) {
    walker(queryDesc->planstate, arg);
    ListCell *lc;
    foreach (lc, queryDesc->estate->es_subplanstates)
        walker(static_cast<PlanState *>(lfirst(lc)), arg);
}

}  // namespace

void report_plan_reads(QueryDesc *queryDesc) {
    ScanWalk walk{queryDesc->plannedstmt->resultRelations, NIL};
    walk_all(queryDesc, collect_scans, &walk);
    ExecutePlan_hook(queryDesc->plannedstmt->rtable, walk.relids);
    list_free(walk.relids);
}

namespace {

// -- relations a plan modifies --------------------------------------------

bool collect_modify_nodes(PlanState *ps, void *arg) {
    if (ps == nullptr)
        return false;
    if (IsA(ps, ModifyTableState)) {
        auto **nodes = static_cast<List **>(arg);
        *nodes = list_append_unique_ptr(*nodes, ps);
    }
    return planstate_tree_walker(ps, collect_modify_nodes, arg);
}

// True when the permission check did not already count this command for the
// relation: the check leaves partitions, relations reached without a
// permission record of their own (inheritance children, routed partitions),
// and plain targets whose record asks for UPDATE to this hook.
bool modification_left_to_count(EState *estate, ResultRelInfo *rri) {
    Relation rel = rri->ri_RelationDesc;
    if (rel->rd_rel->relispartition || rri->ri_RangeTableIndex == 0)
        return true;
    RangeTblEntry *rte = exec_rt_fetch(rri->ri_RangeTableIndex, estate);
    if (rte->perminfoindex == 0)
        return true;
    auto *perminfo = static_cast<RTEPermissionInfo *>(
        list_nth(estate->es_rteperminfos, static_cast<int>(rte->perminfoindex) - 1));
    return (perminfo->requiredPerms & ACL_UPDATE) &&
           rel->rd_rel->relkind != RELKIND_PARTITIONED_TABLE;
}

// A MERGE is reported as the kinds of action it has, one call for each, in
// the order INSERT, UPDATE, DELETE: its command alone says nothing of what
// it writes.
void report_merge_actions(ModifyTableState *mt, List *relids) {
    bool kinds[3] = {false, false, false};
    auto *plan = reinterpret_cast<ModifyTable *>(mt->ps.plan);
    ListCell *lc;
    foreach (lc, plan->mergeActionLists) {
        ListCell *ac;
        foreach (ac, static_cast<List *>(lfirst(lc))) {
            CmdType kind = lfirst_node(MergeAction, ac)->commandType;
            if (kind == CMD_INSERT)
                kinds[0] = true;
            else if (kind == CMD_UPDATE)
                kinds[1] = true;
            else if (kind == CMD_DELETE)
                kinds[2] = true;
        }
    }
    const CmdType order[3] = {CMD_INSERT, CMD_UPDATE, CMD_DELETE};
    for (int i = 0; i < 3; i++)
        if (kinds[i])
            ExecModifyTable_hook(order[i], relids);
}

}  // namespace

void report_modifications(QueryDesc *queryDesc) {
    EState *estate = queryDesc->estate;
    List *nodes = NIL;
    walk_all(queryDesc, collect_modify_nodes, &nodes);

    ListCell *lc;
    foreach (lc, nodes) {
        auto *mt = static_cast<ModifyTableState *>(lfirst(lc));
        List *relids = NIL;
        for (int i = 0; i < mt->mt_nrels; i++) {
            ResultRelInfo *rri = &mt->resultRelInfo[i];
            if (modification_left_to_count(estate, rri))
                relids = list_append_unique_oid(relids, RelationGetRelid(rri->ri_RelationDesc));
        }
        // Partitions that tuple routing opened on this node's behalf.
        ListCell *rc;
        foreach (rc, estate->es_tuple_routing_result_relations) {
            auto *rri = static_cast<ResultRelInfo *>(lfirst(rc));
            if (rri->ri_RootResultRelInfo == mt->rootResultRelInfo &&
                modification_left_to_count(estate, rri))
                relids = list_append_unique_oid(relids, RelationGetRelid(rri->ri_RelationDesc));
        }
        if (mt->operation == CMD_MERGE)
            report_merge_actions(mt, relids);
        else
            ExecModifyTable_hook(mt->operation, relids);
        list_free(relids);
    }
    list_free(nodes);
}

}  // namespace crv::host::statement_hooks
