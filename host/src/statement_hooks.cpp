// The statement hooks driven from stock PostgreSQL 17 (see
// host/statement_hooks.hpp): the executor wrappers, the permission records
// and the session close.
#include "statement_hooks_parts.hpp"

CRV_PG_BEGIN
#include "access/parallel.h"
#include "executor/executor.h"
#include "miscadmin.h"
#include "storage/ipc.h"
CRV_PG_END

namespace crv::host {

ExecCheckOneRelPerms_hook_type ExecCheckOneRelPerms_hook = nullptr;
ExecutePlan_hook_type ExecutePlan_hook = nullptr;
ExecModifyTable_hook_type ExecModifyTable_hook = nullptr;
closeSession_hook_type closeSession_hook = nullptr;

namespace {

bool installed = false;
ExecutorStart_hook_type prev_ExecutorStart = nullptr;
ExecutorEnd_hook_type prev_ExecutorEnd = nullptr;
ExecutorCheckPerms_hook_type prev_ExecutorCheckPerms = nullptr;

// The permission records of the statement whose start walked them already:
// the standard check of the same records inside ExecutorStart reports none.
List *walked_perminfos = nullptr;

// The stock check of one permission record, without the check hook that
// ExecCheckPermissions calls when every record passes: other libraries
// hear of the statement's records once, from the standard ExecutorStart.
bool check_one_record(RTEPermissionInfo *perminfo) {
    ExecutorCheckPerms_hook_type saved = ExecutorCheckPerms_hook;
    bool granted;
    ExecutorCheckPerms_hook = nullptr;
    PG_TRY();
    {
        granted = ExecCheckPermissions(NIL, list_make1(perminfo), false);
    }
    PG_FINALLY();
    {
        ExecutorCheckPerms_hook = saved;
    }
    PG_END_TRY();
    return granted;
}

// Views keep their permission record after being turned into subqueries, so
// any kind of entry may carry one.
RTEPermissionInfo *record_of(RangeTblEntry *rte, List *perminfos) {
    if (rte->perminfoindex == 0 || rte->perminfoindex > Index(list_length(perminfos)))
        return nullptr;
    return static_cast<RTEPermissionInfo *>(list_nth(perminfos, int(rte->perminfoindex) - 1));
}

void report_permission_records(PlannedStmt *stmt) {
    ListCell *lc;
    foreach (lc, stmt->rtable) {
        auto *rte = lfirst_node(RangeTblEntry, lc);
        RTEPermissionInfo *perminfo = record_of(rte, stmt->permInfos);
        if (perminfo == nullptr)
            continue;
        bool granted = check_one_record(perminfo);
        ExecCheckOneRelPerms_hook(rte, perminfo, granted);
        if (!granted)
            break;  // the standard check raises the error for this one
    }
}

// Every other permission check of the server (COPY of a table, the initial
// check of a new foreign key) reaches here only when all its records passed.
bool check_perms(List *rangeTable, List *rtePermInfos, bool ereport_on_violation) {
    bool granted = true;
    if (prev_ExecutorCheckPerms)
        granted = prev_ExecutorCheckPerms(rangeTable, rtePermInfos, ereport_on_violation);
    if (!granted || !ExecCheckOneRelPerms_hook || IsParallelWorker() ||
        (rtePermInfos != NIL && rtePermInfos == walked_perminfos))
        return granted;
    ListCell *lc;
    foreach (lc, rangeTable) {
        auto *rte = lfirst_node(RangeTblEntry, lc);
        if (RTEPermissionInfo *perminfo = record_of(rte, rtePermInfos))
            ExecCheckOneRelPerms_hook(rte, perminfo, true);
    }
    return granted;
}

void run_executor_start(QueryDesc *queryDesc, int eflags) {
    if (prev_ExecutorStart)
        prev_ExecutorStart(queryDesc, eflags);
    else
        standard_ExecutorStart(queryDesc, eflags);
}

void executor_start(QueryDesc *queryDesc, int eflags) {
    // Parallel workers start the leader's plan again; the leader reports it.
    if (ExecCheckOneRelPerms_hook && !IsParallelWorker()) {
        PlannedStmt *stmt = queryDesc->plannedstmt;
        report_permission_records(stmt);
        List *outer = walked_perminfos;
        walked_perminfos = stmt->permInfos;
        PG_TRY();
        {
            run_executor_start(queryDesc, eflags);
        }
        PG_FINALLY();
        {
            walked_perminfos = outer;
        }
        PG_END_TRY();
    } else {
        run_executor_start(queryDesc, eflags);
    }
    if (ExecutePlan_hook && !(eflags & EXEC_FLAG_EXPLAIN_ONLY))
        statement_hooks::report_plan_reads(queryDesc);
}

void executor_end(QueryDesc *queryDesc) {
    if (ExecModifyTable_hook && queryDesc->estate != nullptr &&
        !(queryDesc->estate->es_top_eflags & EXEC_FLAG_EXPLAIN_ONLY))
        statement_hooks::report_modifications(queryDesc);
    if (prev_ExecutorEnd)
        prev_ExecutorEnd(queryDesc);
    else
        standard_ExecutorEnd(queryDesc);
}

void session_close(int, Datum) {
    if (closeSession_hook)
        closeSession_hook();
}

}  // namespace

void install_statement_hooks() {
    if (installed)
        return;
    installed = true;
    prev_ExecutorStart = ExecutorStart_hook;
    ExecutorStart_hook = executor_start;
    prev_ExecutorEnd = ExecutorEnd_hook;
    ExecutorEnd_hook = executor_end;
    prev_ExecutorCheckPerms = ExecutorCheckPerms_hook;
    ExecutorCheckPerms_hook = check_perms;
    statement_hooks::install_utility_hook();
}

void register_session_close() { before_shmem_exit(session_close, 0); }

}  // namespace crv::host
