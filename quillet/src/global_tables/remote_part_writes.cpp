// Writes of global tables inside another group's remote part.  Such a
// session does not ship what it writes: the coordinator ships every change
// of its own statement itself, as statements that name the global table
// alone.  Anything else written there (a trigger of a partition that
// postgres_fdw wrote, a rule's action, a trigger of the global table itself
// firing again here) the coordinator never saw, and it would stay on this
// group alone: it is refused.  The shipping trigger refuses writes made
// below the statement the session runs; the executor's start refuses
// statements that write a global table beside other relations.
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "seams.hpp"
#include "global_tables/global_tables.hpp"
#include "sql_runner/sql.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "executor/executor.h"
#include "parser/parsetree.h"
#include "utils/fmgrprotos.h"
#include "utils/lsyscache.h"
CRV_PG_END

namespace quillet {

namespace {

ExecutorStart_hook_type prev_executor_start = nullptr;

int trigger_depth() {
    LOCAL_FCINFO(fcinfo, 0);
    InitFunctionCallInfoData(*fcinfo, nullptr, 0, InvalidOid, nullptr, nullptr);
    return DatumGetInt32(pg_trigger_depth(fcinfo));
}

// A statement the coordinator ships names its global table and nothing
// else, and sets the command's result (a rule's added action does not).
void check_statement(const PlannedStmt *stmt) {
    ListCell *cell;
    foreach (cell, stmt->resultRelations) {
        Oid relid = rt_fetch(lfirst_int(cell), stmt->rtable)->relid;
        if (!IsGlobalRel(relid))
            continue;
        bool alone = stmt->canSetTag;
        ListCell *rte;
        foreach (rte, stmt->rtable) {
            auto *entry = lfirst_node(RangeTblEntry, rte);
            alone &= entry->rtekind != RTE_RELATION || entry->relid == relid;
        }
        if (!alone)
            RefuseRemotePartWrite(relid);
    }
}

void remote_part_executor_start(QueryDesc *desc, int eflags) {
    if ((eflags & EXEC_FLAG_EXPLAIN_ONLY) == 0 && desc->operation != CMD_SELECT &&
        IsTransactionState() && IsExtensionInstalled() && !IsCoordinator())
        check_statement(desc->plannedstmt);
    if (prev_executor_start != nullptr)
        prev_executor_start(desc, eflags);
    else
        standard_ExecutorStart(desc, eflags);
}

}  // namespace

// The shipping trigger of the statement itself fires at depth 1, from the
// statement's own executor run (COPY and TRUNCATE run none); one fired by a
// statement inside a trigger or a function is deeper.
bool ShippedByCoordinator() { return trigger_depth() == 1 && GetExecutorNestingLevel() <= 1; }

void RefuseRemotePartWrite(Oid relid) {
    ereport(ERROR,
            (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
             errmsg("cannot write global table \"%s\" inside another group's remote part",
                    get_rel_name(relid)),
             errdetail("Only the changes the coordinator ships reach a global table there; a "
                       "write of a trigger, rule or function run there would reach no other "
                       "group."),
             errhint("Write the global table in the coordinator's own statement.")));
}

void InstallRemotePartWriteHook() {
    prev_executor_start = ExecutorStart_hook;
    ExecutorStart_hook = remote_part_executor_start;
}

}  // namespace quillet
