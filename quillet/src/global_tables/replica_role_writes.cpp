// Writes to global tables under session_replication_role = replica.  The
// shipping triggers fire only in the origin role: such a write would stay on
// this group while the others keep the old rows.  Every way of writing a
// global table (statements through the executor, TRUNCATE, COPY FROM) is
// refused in that role, unless the session turned quillet.sync_schema off:
// as for the shipping triggers themselves, it then means what it does.
#include "quillet.hpp"
#include "catalog/meta.hpp"
#include "seams.hpp"
#include "ddl/statement_handlers.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "catalog/namespace.h"
#include "commands/trigger.h"
#include "executor/executor.h"
#include "nodes/parsenodes.h"
#include "parser/parsetree.h"
#include "utils/lsyscache.h"
CRV_PG_END

namespace quillet {

namespace {

ExecutorStart_hook_type prev_executor_start = nullptr;

bool replica_role() {
    return SessionReplicationRole == SESSION_REPLICATION_ROLE_REPLICA && sync_schema &&
           IsTransactionState() && IsExtensionInstalled();
}

void refuse_if_global(Oid relid) {
    if (!OidIsValid(relid) || !IsGlobalRel(relid))
        return;
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                    errmsg("cannot write global table \"%s\" while session_replication_role is "
                           "\"replica\"",
                           get_rel_name(relid)),
                    errdetail("Its changes reach the other groups through triggers, which do not "
                              "fire in that role.")));
}

void replica_executor_start(QueryDesc *desc, int eflags) {
    if (replica_role() && (eflags & EXEC_FLAG_EXPLAIN_ONLY) == 0) {
        ListCell *cell;
        foreach (cell, desc->plannedstmt->resultRelations)
            refuse_if_global(rt_fetch(lfirst_int(cell), desc->plannedstmt->rtable)->relid);
    }
    if (prev_executor_start != nullptr)
        prev_executor_start(desc, eflags);
    else
        standard_ExecutorStart(desc, eflags);
}

}  // namespace

void RefuseReplicaRoleWrites(Node *stmt) {
    if (!replica_role())
        return;
    if (IsA(stmt, TruncateStmt)) {
        ListCell *cell;
        foreach (cell, castNode(TruncateStmt, stmt)->relations)
            refuse_if_global(RangeVarGetRelid(lfirst_node(RangeVar, cell), NoLock, true));
    } else if (IsA(stmt, CopyStmt)) {
        auto *copy = castNode(CopyStmt, stmt);
        if (copy->is_from && copy->relation != nullptr)
            refuse_if_global(RangeVarGetRelid(copy->relation, NoLock, true));
    }
}

void InstallReplicaRoleHook() {
    prev_executor_start = ExecutorStart_hook;
    ExecutorStart_hook = replica_executor_start;
}

}  // namespace quillet
