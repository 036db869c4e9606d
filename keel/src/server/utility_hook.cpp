// keel's one ProcessUtility hook.  ALTER SYSTEM of a replication setting keel
// manages is refused: keel writes those values itself, and a value in
// postgresql.auto.conf would override it.  ALTER SYSTEM of any other setting
// is also let run from inside a function.  COMMIT PREPARED is refused while
// the write fence stands.  COPY TO and FETCH pass the read gate: a table
// copied out is scanned without the executor, and a cursor kept from an
// earlier transaction is fetched from its store.  DO passes it too: its
// block may fetch such a cursor itself, which calls no function (CALL is
// gated as a function's execution).
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/parsenodes.h"
#include "tcop/utility.h"
#include "utils/elog.h"
CRV_PG_END

#include <cstring>

#include "host/keel_ha.hpp"
#include "host/utility_chain.hpp"
#include "basics/log.hpp"
#include "server/executor_check.hpp"
#include "server/utility_hook.hpp"
#include "server/write_fence.hpp"

namespace keel {

namespace {

PreAlterSystem_hook_type prev_pre_alter_system = nullptr;
ProcessUtility_hook_type prev_process_utility = nullptr;

constexpr const char *kManagedSettings[] = {"primary_conninfo", "primary_slot_name",
                                            "synchronous_standby_names"};

bool is_managed_setting(const char *name) {
    for (const char *managed : kManagedSettings)
        if (strcmp(name, managed) == 0)
            return true;
    return false;
}

// ALTER SYSTEM RESET ALL names no parameter: nothing to check.
bool AlterSystemCheck(const char *name) {
    if (name == nullptr)
        return true;
    KEEL_MSG(DEBUG1, "%s(%s) called", "AlterSystemCheck", name);
    bool allowed = true;
    if (prev_pre_alter_system != nullptr) {
        KEEL_MSG(DEBUG1, "calling previous PreAlterSystem_hook");
        allowed = prev_pre_alter_system(name);
    }
    if (is_managed_setting(name) || !allowed)
        ereport(ERROR, (errcode(ERRCODE_CANT_CHANGE_RUNTIME_PARAM),
                        errmsg("ALTER SYSTEM is not allowed: this option is managed by Keel")));
    return true;
}

// ALTER SYSTEM runs as top level, so that a function (or keel through SPI)
// may issue it; an explicit transaction block still refuses it.
void KeelProcessUtility(PlannedStmt *pstmt, const char *query_string, bool read_only_tree,
                        ProcessUtilityContext context, ParamListInfo params,
                        QueryEnvironment *query_env, DestReceiver *dest, QueryCompletion *qc) {
    Node *stmt = pstmt->utilityStmt;
    if (IsA(stmt, AlterSystemStmt)) {
        elog(DEBUG1, "KeelProcessUtility(): modify context to PROCESS_UTILITY_TOPLEVEL");
        context = PROCESS_UTILITY_TOPLEVEL;
        crv::host::keel_ask_pre_alter_system(castNode(AlterSystemStmt, stmt));
    } else if (IsA(stmt, TransactionStmt) &&
               castNode(TransactionStmt, stmt)->kind == TRANS_STMT_COMMIT_PREPARED) {
        keel_refuse_commit_prepared_if_fenced();
    } else if ((IsA(stmt, CopyStmt) && !castNode(CopyStmt, stmt)->is_from) ||
               (IsA(stmt, FetchStmt) && !castNode(FetchStmt, stmt)->ismove) || IsA(stmt, DoStmt)) {
        keel_refuse_gated_read();
    }
    crv::host::run_previous_utility(prev_process_utility, pstmt, query_string, read_only_tree,
                                    context, params, query_env, dest, qc);
}

}  // namespace

void keel_install_utility_hooks() {
    prev_pre_alter_system = PreAlterSystem_hook;
    PreAlterSystem_hook = AlterSystemCheck;
    prev_process_utility = ProcessUtility_hook;
    ProcessUtility_hook = KeelProcessUtility;
}

}  // namespace keel
