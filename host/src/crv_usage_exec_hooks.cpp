// Executor-side hooks of crv_usage driven from the stock executor hooks.
//
// The permission-check hook is fired from ExecutorCheckPerms_hook, which the
// server calls once every permission record of a statement has been granted.
// The plan-execution hook is fired right after ExecutorStart, when initial
// partition pruning has already dropped the subplans it could; the modify
// hook is fired at ExecutorEnd, when tuple routing has opened every partition
// it sent rows to.
#include "host/crv_usage_hooks.hpp"

CRV_PG_BEGIN
#include "catalog/pg_class.h"
#include "executor/executor.h"
#include "miscadmin.h"
#include "nodes/nodeFuncs.h"
#include "utils/rel.h"
CRV_PG_END

namespace crv::host::usage {

ExecCheckOneRelPerms_hook_type ExecCheckOneRelPerms_hook = nullptr;
ExecutePlan_hook_type ExecutePlan_hook = nullptr;
ExecModifyTable_hook_type ExecModifyTable_hook = nullptr;

void install_utility_hook();  // crv_usage_utility_log.cpp

namespace {

bool installed = false;
ExecutorStart_hook_type prev_ExecutorStart = nullptr;
ExecutorEnd_hook_type prev_ExecutorEnd = nullptr;
ExecutorCheckPerms_hook_type prev_ExecutorCheckPerms = nullptr;

bool check_perms(List *rangeTable, List *rtePermInfos, bool ereport_on_violation) {
    bool granted = true;
    if (prev_ExecutorCheckPerms)
        granted = prev_ExecutorCheckPerms(rangeTable, rtePermInfos, ereport_on_violation);
    if (!granted || !ExecCheckOneRelPerms_hook)
        return granted;

    // Views keep their permission record after being turned into subqueries,
    // so any kind of entry may carry one.
    ListCell *lc;
    foreach (lc, rangeTable) {
        auto *rte = lfirst_node(RangeTblEntry, lc);
        if (rte->perminfoindex == 0 || rte->perminfoindex > static_cast<Index>(list_length(rtePermInfos)))
            continue;
        auto *perminfo =
            static_cast<RTEPermissionInfo *>(list_nth(rtePermInfos, static_cast<int>(rte->perminfoindex) - 1));
        ExecCheckOneRelPerms_hook(rte, perminfo, true);
    }
    return granted;
}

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
        case T_CustomScanState:
            return true;
        default:
            return false;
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
            walk->relids = list_append_unique_oid(walk->relids, RelationGetRelid(ss->ss_currentRelation));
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

void report_plan_reads(QueryDesc *queryDesc) {
    ScanWalk walk{queryDesc->plannedstmt->resultRelations, NIL};
    walk_all(queryDesc, collect_scans, &walk);
    ExecutePlan_hook(queryDesc->plannedstmt->rtable, walk.relids);
    list_free(walk.relids);
}

void executor_start(QueryDesc *queryDesc, int eflags) {
    if (prev_ExecutorStart)
        prev_ExecutorStart(queryDesc, eflags);
    else
        standard_ExecutorStart(queryDesc, eflags);
    if (ExecutePlan_hook && !(eflags & EXEC_FLAG_EXPLAIN_ONLY))
        report_plan_reads(queryDesc);
}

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
    return (perminfo->requiredPerms & ACL_UPDATE) && rel->rd_rel->relkind != RELKIND_PARTITIONED_TABLE;
}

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
        ExecModifyTable_hook(mt->operation, relids);
        list_free(relids);
    }
    list_free(nodes);
}

void executor_end(QueryDesc *queryDesc) {
    if (ExecModifyTable_hook && queryDesc->estate != nullptr &&
        !(queryDesc->estate->es_top_eflags & EXEC_FLAG_EXPLAIN_ONLY))
        report_modifications(queryDesc);
    if (prev_ExecutorEnd)
        prev_ExecutorEnd(queryDesc);
    else
        standard_ExecutorEnd(queryDesc);
}

}  // namespace

void install() {
    if (installed)
        return;
    installed = true;
    prev_ExecutorStart = ExecutorStart_hook;
    ExecutorStart_hook = executor_start;
    prev_ExecutorEnd = ExecutorEnd_hook;
    ExecutorEnd_hook = executor_end;
    prev_ExecutorCheckPerms = ExecutorCheckPerms_hook;
    ExecutorCheckPerms_hook = check_perms;
    install_utility_hook();
}

}  // namespace crv::host::usage
