// The utility-logging hook of crv_usage driven from a ProcessUtility wrapper:
// the statement runs through the previous hook or the standard processing,
// and when it returns the hook hears of it as a successful statement.  A
// statement that raises an error never reaches the hook here.
#include "host/crv_usage_hooks.hpp"
#include "host/utility_chain.hpp"

namespace crv::host::usage {

LogUtility_hook_type LogUtility_hook = nullptr;

namespace {

ProcessUtility_hook_type prev_ProcessUtility = nullptr;

void process_utility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
                     ProcessUtilityContext context, ParamListInfo params, QueryEnvironment *queryEnv,
                     DestReceiver *dest, QueryCompletion *qc) {
    run_previous_utility(prev_ProcessUtility, pstmt, queryString, readOnlyTree, context, params,
                         queryEnv, dest, qc);
    if (LogUtility_hook)
        LogUtility_hook(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc, nullptr,
                        true);
}

}  // namespace

void install_utility_hook() {
    prev_ProcessUtility = ProcessUtility_hook;
    ProcessUtility_hook = process_utility;
}

}  // namespace crv::host::usage
