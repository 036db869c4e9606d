// How deep this backend is inside the executor: ExecutorRun and
// ExecutorFinish calls now active.  The SQL runner's asynchronous sends use
// it to tell a top-level statement from one nested in a function.
#include "quillet.hpp"
#include "sql_runner/sql.hpp"

CRV_PG_BEGIN
#include "executor/executor.h"
CRV_PG_END

namespace quillet {

namespace {

int nesting_level = 0;
ExecutorRun_hook_type prev_executor_run = nullptr;
ExecutorFinish_hook_type prev_executor_finish = nullptr;

void nesting_executor_run(QueryDesc *query, ScanDirection direction, uint64 count,
                          bool execute_once) {
    nesting_level++;
    PG_TRY();
    {
        if (prev_executor_run != nullptr)
            prev_executor_run(query, direction, count, execute_once);
        else
            standard_ExecutorRun(query, direction, count, execute_once);
    }
    PG_FINALLY();
    {
        nesting_level--;
    }
    PG_END_TRY();
}

void nesting_executor_finish(QueryDesc *query) {
    nesting_level++;
    PG_TRY();
    {
        if (prev_executor_finish != nullptr)
            prev_executor_finish(query);
        else
            standard_ExecutorFinish(query);
    }
    PG_FINALLY();
    {
        nesting_level--;
    }
    PG_END_TRY();
}

}  // namespace

int GetExecutorNestingLevel() { return nesting_level; }

void InstallExecutorNestingHooks() {
    prev_executor_run = ExecutorRun_hook;
    ExecutorRun_hook = nesting_executor_run;
    prev_executor_finish = ExecutorFinish_hook;
    ExecutorFinish_hook = nesting_executor_finish;
}

}  // namespace quillet
