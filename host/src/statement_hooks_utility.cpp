// The utility-logging hook of host/statement_hooks.hpp driven from a
// ProcessUtility wrapper: failure records are prepared before the statement
// runs, written from the error handling if it fails, and the hook hears of
// a statement that returns as a successful one.
#include "statement_hooks_parts.hpp"
#include "host/utility_chain.hpp"

CRV_PG_BEGIN
#include "catalog/namespace.h"
#include "catalog/partition.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
CRV_PG_END

namespace crv::host {

LogUtility_hook_type LogUtility_hook = nullptr;
UtilityOutcome_hook_type UtilityOutcome_hook = nullptr;

namespace {

bool preparing = false;
ProcessUtility_hook_type prev_ProcessUtility = nullptr;

// The TRUNCATE statements this wrapper runs, innermost first, each with its
// relation list as written: a hook run inside may carry out some of the
// relations itself and hand on a shorter list.
struct RunningTruncate {
    TruncateStmt *stmt;
    List *as_written;
    RunningTruncate *outer;
};
RunningTruncate *running_truncates = nullptr;

void run_utility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
                 ProcessUtilityContext context, ParamListInfo params, QueryEnvironment *queryEnv,
                 DestReceiver *dest, QueryCompletion *qc) {
    run_previous_utility(prev_ProcessUtility, pstmt, queryString, readOnlyTree, context, params,
                         queryEnv, dest, qc);
}

void process_utility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
                     ProcessUtilityContext context, ParamListInfo params,
                     QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc) {
    if (!LogUtility_hook) {
        run_utility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
        return;
    }

    preparing = true;
    PG_TRY();
    {
        LogUtility_hook(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc,
                        nullptr, false);
    }
    PG_FINALLY();
    {
        preparing = false;
    }
    PG_END_TRY();

    MemoryContext caller = CurrentMemoryContext;
    RunningTruncate truncate{nullptr, NIL, running_truncates};
    if (IsA(pstmt->utilityStmt, TruncateStmt)) {
        truncate.stmt = castNode(TruncateStmt, pstmt->utilityStmt);
        // The list itself, not a copy: it lives as long as the statement.
        truncate.as_written = truncate.stmt->relations;
        running_truncates = &truncate;
    }
    PG_TRY();
    {
        run_utility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
    }
    PG_CATCH();
    {
        // Only the error's text is taken; the error itself goes on.
        MemoryContextSwitchTo(caller);
        running_truncates = truncate.outer;
        if (truncate.stmt)
            truncate.stmt->relations = truncate.as_written;
        if (UtilityOutcome_hook) {
            ErrorData *edata = CopyErrorData();
            UtilityOutcome_hook(false, edata->message);
            FreeErrorData(edata);
        }
        PG_RE_THROW();
    }
    PG_END_TRY();
    running_truncates = truncate.outer;
    // The statement is reported, and kept in a cached plan, as written.
    if (truncate.stmt)
        truncate.stmt->relations = truncate.as_written;

    if (UtilityOutcome_hook)
        UtilityOutcome_hook(true, nullptr);
    LogUtility_hook(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc, nullptr,
                    true);
}

}  // namespace

bool utility_failure_preparing() { return preparing; }

bool utility_truncate_names(Oid relid) {
    if (!running_truncates)
        return false;
    // A partition is emptied with the partitioned table named above it, by
    // the server, before which the statement may still fail.
    List *covering = list_make1_oid(relid);
    if (get_rel_relispartition(relid))
        covering = list_concat(covering, get_partition_ancestors(relid));
    for (RunningTruncate *t = running_truncates; t; t = t->outer) {
        ListCell *lc;
        foreach (lc, t->as_written) {
            if (list_member_oid(covering,
                                RangeVarGetRelid(lfirst_node(RangeVar, lc), NoLock, true)))
                return true;
        }
    }
    return false;
}

namespace statement_hooks {

void install_utility_hook() {
    prev_ProcessUtility = ProcessUtility_hook;
    ProcessUtility_hook = process_utility;
}

}  // namespace statement_hooks

}  // namespace crv::host
