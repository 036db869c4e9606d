// The audit extension's host hooks driven from stock PostgreSQL 17.
#include "host/pg_crvaudit_hooks.hpp"
#include "host/utility_chain.hpp"

// Wraps the server's executor-start and utility hooks so that the hook pointers defined here are
// called at matching moments of a statement. install() saves the earlier hooks and puts the
// wrappers in front, so each wrapper reports and then passes control down the chain. Permission
// records are reported before the executor starts; a utility command is reported before it runs,
// then its outcome, then, on success, once more. A null pointer turns its reports off. Session
// close is registered separately, through register_session_close().
CRV_PG_BEGIN
#include "access/parallel.h"
#include "executor/executor.h"
#include "miscadmin.h"
#include "storage/ipc.h"
#include "utils/memutils.h"
CRV_PG_END

namespace crv::host::audit {

ExecCheckOneRelPerms_hook_type ExecCheckOneRelPerms_hook = nullptr;
LogUtility_hook_type LogUtility_hook = nullptr;
UtilityOutcome_hook_type UtilityOutcome_hook = nullptr;
closeSession_hook_type closeSession_hook = nullptr;

namespace {

bool installed = false;
// True only during the first LogUtility_hook call of a command; utility_failure_preparing()
// exposes it.
bool preparing = false;
ExecutorStart_hook_type prev_ExecutorStart = nullptr;
ProcessUtility_hook_type prev_ProcessUtility = nullptr;

// The stock check of one permission record, without the check hook that
// ExecCheckPermissions calls when every record passes: other libraries
// hear of the statement's records once, from the standard ExecutorStart.
bool check_one_record(RTEPermissionInfo *perminfo) {
    ExecutorCheckPerms_hook_type saved = ExecutorCheckPerms_hook;
    bool granted;
    ExecutorCheckPerms_hook = nullptr;
    PG_TRY();
    {
        // Passing false makes a denial come back as a result instead of an error, so the caller
        // can report it.
        granted = ExecCheckPermissions(NIL, list_make1(perminfo), false);
    }
    // Runs on error too; otherwise the other libraries' check hook would stay off for the rest of
    // the process.
    PG_FINALLY();
    {
        ExecutorCheckPerms_hook = saved;
    }
    PG_END_TRY();
    return granted;
}

// Calls ExecCheckOneRelPerms_hook without a null test, so the caller must have made it.
void report_permission_records(QueryDesc *queryDesc) {
    PlannedStmt *stmt = queryDesc->plannedstmt;
    ListCell *lc;
    foreach (lc, stmt->rtable) {
        auto *rte = lfirst_node(RangeTblEntry, lc);
        // The index counts from 1 and 0 means no record: with three records, index 3 reads list
        // position 2 and index 4 is skipped.
        if (rte->perminfoindex == 0 ||
            rte->perminfoindex > Index(list_length(stmt->permInfos)))
            continue;
        auto *perminfo = static_cast<RTEPermissionInfo *>(
            list_nth(stmt->permInfos, int(rte->perminfoindex) - 1));
        bool granted = check_one_record(perminfo);
        ExecCheckOneRelPerms_hook(rte, perminfo, granted);
        if (!granted)
            break;  // the standard check raises the error for this one
    }
}

void executor_start(QueryDesc *queryDesc, int eflags) {
    // Parallel workers start the leader's plan again; the leader reports it.
    if (ExecCheckOneRelPerms_hook && !IsParallelWorker())
        report_permission_records(queryDesc);
    if (prev_ExecutorStart)
        prev_ExecutorStart(queryDesc, eflags);
    else
        standard_ExecutorStart(queryDesc, eflags);
}

void run_utility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
                 ProcessUtilityContext context, ParamListInfo params, QueryEnvironment *queryEnv,
                 DestReceiver *dest, QueryCompletion *qc) {
    run_previous_utility(prev_ProcessUtility, pstmt, queryString, readOnlyTree, context, params,
                         queryEnv, dest, qc);
}

void process_utility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
                     ProcessUtilityContext context, ParamListInfo params,
                     QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc) {
    // Without LogUtility_hook the command just runs, and UtilityOutcome_hook is not called either.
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
    // An error raised by the hook clears the flag and travels on, so the command never runs.
    PG_FINALLY();
    {
        preparing = false;
    }
    PG_END_TRY();

    // Saved because an error arrives here in ErrorContext, where CopyErrorData must not allocate.
    MemoryContext caller = CurrentMemoryContext;
    PG_TRY();
    {
        run_utility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
    }
    PG_CATCH();
    {
        // Only the error's text is taken; the error itself goes on.
        MemoryContextSwitchTo(caller);
        if (UtilityOutcome_hook) {
            ErrorData *edata = CopyErrorData();
            // The text is freed right after this call, so a hook that needs it longer must copy
            // it.
            UtilityOutcome_hook(false, edata->message);
            FreeErrorData(edata);
        }
        PG_RE_THROW();
    }
    PG_END_TRY();

    if (UtilityOutcome_hook)
        UtilityOutcome_hook(true, nullptr);
    // Reached only on success, after the outcome; the final true tells this call from the first.
    LogUtility_hook(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc,
                    nullptr, true);
}

void session_close(int, Datum) {
    if (closeSession_hook)
        closeSession_hook();
}

}  // namespace

bool utility_failure_preparing() { return preparing; }

void install() {
    // A second pass would save the wrappers as their own predecessors, and they would call
    // themselves without end.
    if (installed)
        return;
    installed = true;
    prev_ExecutorStart = ExecutorStart_hook;
    ExecutorStart_hook = executor_start;
    prev_ProcessUtility = ProcessUtility_hook;
    ProcessUtility_hook = process_utility;
}

// The callback belongs to the calling process and runs while shared memory is still attached; each
// call adds another one.
void register_session_close() { before_shmem_exit(session_close, 0); }

}  // namespace crv::host::audit
