// The planner side of remote scans over weft: after the whole plan is made,
// every ForeignScan that reads quillet partitions (or a join or aggregate of
// them pushed down by postgres_fdw) of a server with a weft_port is wrapped
// in a WeftScan.  Done once per finished plan rather than per path, so the
// remote SQL postgres_fdw deparsed at plan creation is there to take, and
// joins and aggregates pushed down are covered as base scans are.
#include "weft_scan/weft_scan.hpp"

CRV_PG_BEGIN
#include "access/nbtree.h"
#include "catalog/pg_proc.h"
#include "nodes/extensible.h"
#include "nodes/nodeFuncs.h"
#include "nodes/value.h"
#include "optimizer/planner.h"
#include "parser/parsetree.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/typcache.h"
CRV_PG_END

#include "foreign_servers/foreign.hpp"
#include "catalog/meta.hpp"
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

// The scans of each server in a finished plan: a WeftScan may read with a
// snapshot of its own only where it is its server's only scan and is run
// once (not below a join's inner side, a recursive union's recursive side
// or a subplan, all of which may run it again).
struct Census {
    List *servers;   // server of each foreign scan, WeftScans' included
    List *wrappers;  // WeftScans run once
    List *rerun;     // WeftScans that may run again
};

void count_scans(Plan *plan, bool rerun, Census *census);

void count_list(List *plans, bool rerun, Census *census) {
    ListCell *lc;
    foreach (lc, plans)
        count_scans(static_cast<Plan *>(lfirst(lc)), rerun, census);
}

void count_scans(Plan *plan, bool rerun, Census *census) {
    if (plan == nullptr)
        return;
    bool inner_rerun = rerun || IsA(plan, NestLoop) || IsA(plan, RecursiveUnion);
    count_scans(plan->lefttree, rerun, census);
    count_scans(plan->righttree, inner_rerun, census);
    switch (nodeTag(plan)) {
    case T_Append: count_list(castNode(Append, plan)->appendplans, rerun, census); break;
    case T_MergeAppend: count_list(castNode(MergeAppend, plan)->mergeplans, rerun, census); break;
    case T_SubqueryScan: count_scans(castNode(SubqueryScan, plan)->subplan, rerun, census); break;
    case T_ForeignScan:
        census->servers = lappend_oid(census->servers, castNode(ForeignScan, plan)->fs_server);
        break;
    case T_CustomScan: {
        auto *custom = castNode(CustomScan, plan);
        count_list(custom->custom_plans, rerun, census);
        if (custom->methods == &weft_scan_plan_methods) {
            census->servers = lappend_oid(census->servers, WeftScanForeignPlan(custom)->fs_server);
            if (rerun)
                census->rerun = lappend(census->rerun, custom);
            else
                census->wrappers = lappend(census->wrappers, custom);
        }
        break;
    }
    default: break;
    }
}

int scans_of(const List *servers, Oid server) {
    int count = 0;
    ListCell *lc;
    foreach (lc, servers)
        count += lfirst_oid(lc) == server ? 1 : 0;
    return count;
}

// A function the statement calls may run statements of its own, which
// read in the same transaction: one not built in, a volatile one, or a
// stable built-in that reads tables it is given by name.
bool may_run_statements(Oid func, void *) {
    switch (func) {
    case F_TABLE_TO_XML:
    case F_TABLE_TO_XML_AND_XMLSCHEMA:
    case F_SCHEMA_TO_XML:
    case F_SCHEMA_TO_XML_AND_XMLSCHEMA:
    case F_DATABASE_TO_XML:
    case F_DATABASE_TO_XML_AND_XMLSCHEMA: return true;
    default: break;
    }
    return func >= FirstGenbkiObjectId || func_volatile(func) == PROVOLATILE_VOLATILE;
}

bool calls_statements_walker(Node *node, void *context);

bool support_may_run_statements(Oid func) {
    return OidIsValid(func) && may_run_statements(func, nullptr);
}

// A sort or a grouping calls its operators' functions and the comparison
// and hash functions of their families, none of which the tree names.
bool sorts_with_statements(const SortGroupClause *clause) {
    Oid family;
    Oid type;
    int16 strategy;
    if (OidIsValid(clause->sortop) &&
        (support_may_run_statements(get_opcode(clause->sortop)) ||
         (get_ordering_op_properties(clause->sortop, &family, &type, &strategy) &&
          support_may_run_statements(get_opfamily_proc(family, type, type, BTORDER_PROC)))))
        return true;
    RegProcedure left;
    RegProcedure right;
    return OidIsValid(clause->eqop) &&
           (support_may_run_statements(get_opcode(clause->eqop)) ||
            (get_op_hash_functions(clause->eqop, &left, &right) &&
             (support_may_run_statements(left) || support_may_run_statements(right))));
}

// A value coerced to a domain runs the domain's checks (its base domains'
// included), which the tree does not show either.
bool checks_run_statements(Oid domain) {
    // Lives in the context it registers a reset callback with.
    auto *ref = static_cast<DomainConstraintRef *>(palloc(sizeof(DomainConstraintRef)));
    InitDomainConstraintRef(domain, ref, CurrentMemoryContext, false);
    ListCell *lc;
    foreach (lc, ref->constraints) {
        auto *check = static_cast<DomainConstraintState *>(lfirst(lc));
        if (calls_statements_walker(reinterpret_cast<Node *>(check->check_expr), nullptr))
            return true;
    }
    return false;
}

bool calls_statements_walker(Node *node, void *context) {
    if (node == nullptr)
        return false;
    if (check_functions_in_node(node, may_run_statements, context))
        return true;
    if (IsA(node, SortGroupClause) && sorts_with_statements(castNode(SortGroupClause, node)))
        return true;
    if (IsA(node, CoerceToDomain) &&
        checks_run_statements(castNode(CoerceToDomain, node)->resulttype))
        return true;
    if (IsA(node, Query))
        return query_tree_walker(castNode(Query, node), calls_statements_walker, context,
                                 QTW_EXAMINE_SORTGROUP);
    return expression_tree_walker(node, calls_statements_walker, context);
}

// Marks each WeftScan whether it is alone in the sense above; a statement
// whose functions may run statements has no scan alone.
void mark_alone(PlannedStmt *stmt, bool calls_statements) {
    Census census{};
    count_scans(stmt->planTree, false, &census);
    count_list(stmt->subplans, true, &census);
    ListCell *lc;
    foreach (lc, census.wrappers) {
        auto *wrapper = static_cast<CustomScan *>(lfirst(lc));
        bool alone = !calls_statements &&
                     scans_of(census.servers, WeftScanForeignPlan(wrapper)->fs_server) == 1;
        wrapper->custom_private = lappend(wrapper->custom_private, makeBoolean(alone));
    }
    foreach (lc, census.rerun) {
        auto *wrapper = static_cast<CustomScan *>(lfirst(lc));
        wrapper->custom_private = lappend(wrapper->custom_private, makeBoolean(false));
    }
}

PlannedStmt *weft_scan_planner(Query *parse, const char *query_string, int cursor_options,
                               ParamListInfo bound_params) {
    // Judged before planning, which rewrites the tree in place.
    bool calls_statements = parse->commandType == CMD_SELECT &&
                            calls_statements_walker(reinterpret_cast<Node *>(parse), nullptr);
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
    mark_alone(stmt, calls_statements);
    return stmt;
}

}  // namespace

const CustomScanMethods weft_scan_plan_methods = {"WeftScan", CreateWeftScanState};

ForeignScan *WeftScanForeignPlan(const CustomScan *plan) {
    return castNode(ForeignScan, linitial(plan->custom_private));
}

bool WeftScanAloneInPlan(const CustomScan *plan) {
    return list_length(plan->custom_private) > 1 && boolVal(lsecond(plan->custom_private));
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
