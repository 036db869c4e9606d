// The planner side of remote scans over weft: after the whole plan is made,
// every ForeignScan that reads quillet partitions (or a join or aggregate of
// them pushed down by postgres_fdw) of a server with a weft_port is wrapped
// in a WeftScan.  Done once per finished plan rather than per path, so the
// remote SQL postgres_fdw deparsed at plan creation is there to take, and
// joins and aggregates pushed down are covered as base scans are.
#include "weft_scan/weft_scan.hpp"

CRV_PG_BEGIN
#include "nodes/extensible.h"
#include "nodes/value.h"
#include "optimizer/planner.h"
#include "parser/parsetree.h"
CRV_PG_END

#include "foreign_servers/foreign.hpp"
#include "meta.hpp"
#include "quillet.hpp"
#include "seams.hpp"

namespace quillet {

namespace {

planner_hook_type prev_planner = nullptr;

// postgres_fdw's fdw_private of a scan: remote SQL, retrieved attributes,
// fetch size (and, for joins and upper relations, the relations text).
bool has_postgres_fdw_private(const ForeignScan *scan) {
    const List *priv = scan->fdw_private;
    if (list_length(priv) < 3 || !IsA(linitial(priv), String))
        return false;
    const Node *retrieved = static_cast<const Node *>(lsecond(priv));
    return (retrieved == nullptr || IsA(retrieved, IntList)) && IsA(lthird(priv), Integer);
}

bool server_has_weft_port(Oid server) {
    int weft_port = -1;
    if (!IsPostgresFdwServer(server) ||
        !GetForeignServerOpts(server, nullptr, nullptr, &weft_port, true))
        return false;
    return weft_port > 0;
}

bool reads_quillet_partitions(const ForeignScan *scan, const List *rtable) {
    if (scan->operation != CMD_SELECT || bms_is_empty(scan->fs_base_relids))
        return false;
    int rti = -1;
    while ((rti = bms_next_member(scan->fs_base_relids, rti)) >= 0) {
        const RangeTblEntry *rte = rt_fetch(rti, rtable);
        if (rte->rtekind != RTE_RELATION || !RelationIsQuilletRel(rte->relid))
            return false;
    }
    return true;
}

Plan *wrap(ForeignScan *scan) {
    ForeignScan *kept = static_cast<ForeignScan *>(copyObjectImpl(scan));
    // The wrapper owns the init plans and is never run asynchronously.
    kept->scan.plan.initPlan = NIL;
    kept->scan.plan.async_capable = false;
    CustomScan *wrapper = makeNode(CustomScan);
    wrapper->scan.plan = scan->scan.plan;
    wrapper->scan.plan.type = T_CustomScan;
    wrapper->scan.plan.async_capable = false;
    wrapper->scan.scanrelid = scan->scan.scanrelid;
    wrapper->flags = 0;
    wrapper->custom_plans = NIL;
    wrapper->custom_exprs = NIL;
    wrapper->custom_private = list_make1(kept);
    wrapper->custom_scan_tlist = scan->fdw_scan_tlist;
    wrapper->custom_relids = scan->fs_relids;
    wrapper->methods = &weft_scan_plan_methods;
    return &wrapper->scan.plan;
}

struct Walk {
    const List *rtable;
};

Plan *replace(Plan *plan, Walk *walk);

void replace_list(List *plans, Walk *walk) {
    ListCell *lc;
    foreach (lc, plans)
        lfirst(lc) = replace(static_cast<Plan *>(lfirst(lc)), walk);
}

Plan *replace(Plan *plan, Walk *walk) {
    if (plan == nullptr)
        return nullptr;
    plan->lefttree = replace(plan->lefttree, walk);
    plan->righttree = replace(plan->righttree, walk);
    switch (nodeTag(plan)) {
    case T_Append: replace_list(castNode(Append, plan)->appendplans, walk); break;
    case T_MergeAppend: replace_list(castNode(MergeAppend, plan)->mergeplans, walk); break;
    case T_SubqueryScan: {
        auto *sub = castNode(SubqueryScan, plan);
        sub->subplan = replace(sub->subplan, walk);
        break;
    }
    case T_CustomScan: replace_list(castNode(CustomScan, plan)->custom_plans, walk); break;
    case T_ForeignScan: {
        auto *scan = castNode(ForeignScan, plan);
        if (has_postgres_fdw_private(scan) && reads_quillet_partitions(scan, walk->rtable) &&
            server_has_weft_port(scan->fs_server))
            return wrap(scan);
        break;
    }
    default: break;
    }
    return plan;
}

PlannedStmt *weft_scan_planner(Query *parse, const char *query_string, int cursor_options,
                               ParamListInfo bound_params) {
    PlannedStmt *stmt = prev_planner != nullptr
                            ? prev_planner(parse, query_string, cursor_options, bound_params)
                            : standard_planner(parse, query_string, cursor_options, bound_params);
    // Only plain reads: locking reads and writes keep postgres_fdw's
    // remote transaction, which holds their locks and changes.
    if (stmt->commandType != CMD_SELECT || stmt->rowMarks != NIL || stmt->hasModifyingCTE)
        return stmt;
    if (MyRgid == -1 || !IsExtensionInstalled())
        return stmt;
    Walk walk{stmt->rtable};
    stmt->planTree = replace(stmt->planTree, &walk);
    replace_list(stmt->subplans, &walk);
    return stmt;
}

}  // namespace

const CustomScanMethods weft_scan_plan_methods = {"WeftScan", CreateWeftScanState};

ForeignScan *WeftScanForeignPlan(const CustomScan *plan) {
    return castNode(ForeignScan, linitial(plan->custom_private));
}

void InstallWeftScanPlanner() {
    prev_planner = planner_hook;
    planner_hook = weft_scan_planner;
}

void RegisterWeftTransport() {
    RegisterCustomScanMethods(&weft_scan_plan_methods);
    InstallWeftScanPlanner();
    InstallWeftScanWriteTracking();
}

}  // namespace quillet
