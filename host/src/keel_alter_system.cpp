// PreAlterSystem_hook on stock PostgreSQL: a ProcessUtility hook that asks it
// before ALTER SYSTEM changes a parameter.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/parsenodes.h"
#include "tcop/utility.h"
CRV_PG_END

#include "host/keel_ha.hpp"

namespace crv::host {

namespace {

ProcessUtility_hook_type prev_process_utility = nullptr;

void keel_alter_system_utility(PlannedStmt *pstmt, const char *query_string,
                               bool read_only_tree, ProcessUtilityContext context,
                               ParamListInfo params, QueryEnvironment *query_env,
                               DestReceiver *dest, QueryCompletion *qc) {
    Node *stmt = pstmt->utilityStmt;
    if (PreAlterSystem_hook != nullptr && IsA(stmt, AlterSystemStmt)) {
        auto *alter = reinterpret_cast<AlterSystemStmt *>(stmt);
        // The hook raises an ERROR to refuse; its answer is advisory.
        (void)PreAlterSystem_hook(alter->setstmt->name);
    }
    if (prev_process_utility)
        prev_process_utility(pstmt, query_string, read_only_tree, context, params, query_env,
                             dest, qc);
    else
        standard_ProcessUtility(pstmt, query_string, read_only_tree, context, params, query_env,
                                dest, qc);
}

}  // namespace

void keel_install_alter_system_hook() {
    prev_process_utility = ProcessUtility_hook;
    ProcessUtility_hook = keel_alter_system_utility;
}

}  // namespace crv::host
