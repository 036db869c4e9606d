// When a remote scan may use the transport instead of postgres_fdw's libpq
// connection.  The transport's worker runs each query in a fresh read
// committed transaction of its own on the serving node, so it must not
// serve a scan whose answer depends on postgres_fdw's remote transaction:
// - a transaction at repeatable read or serializable, where postgres_fdw
//   keeps one remote snapshot for the whole local transaction;
// - a transaction that already wrote (or locked rows) through a libpq
//   connection: the write is uncommitted on the serving node and visible
//   only to that connection.  Writes are tracked here for the whole
//   transaction: any statement that writes or locks rows and names a
//   foreign or partitioned table (partition routing reaches foreign
//   partitions that the statement does not name), COPY FROM and TRUNCATE;
// - rows whose values would not keep their meaning on another node: types
//   other than the server's own base, range and multirange types (an enum
//   value, a composite or an array of a user type carries object ids of
//   the node that made it).
#include "weft_scan/weft_scan.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "catalog/pg_class.h"
#include "catalog/pg_type.h"
#include "executor/executor.h"
#include "tcop/utility.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
CRV_PG_END

#include "weft_scan/weft_conn.hpp"

namespace quillet {

namespace {

ExecutorStart_hook_type prev_executor_start = nullptr;
ProcessUtility_hook_type prev_process_utility = nullptr;

// Set when this transaction wrote through libpq; reset at its end.
bool wrote_through_libpq = false;

bool names_remote_tables(const List *rtable) {
    ListCell *lc;
    foreach (lc, rtable) {
        const auto *rte = static_cast<const RangeTblEntry *>(lfirst(lc));
        if (rte->rtekind == RTE_RELATION &&
            (rte->relkind == RELKIND_FOREIGN_TABLE || rte->relkind == RELKIND_PARTITIONED_TABLE))
            return true;
    }
    return false;
}

void note_writes(QueryDesc *desc, int eflags) {
    const PlannedStmt *stmt = desc->plannedstmt;
    if ((eflags & EXEC_FLAG_EXPLAIN_ONLY) != 0)
        return;
    bool writes = stmt->commandType != CMD_SELECT || stmt->rowMarks != NIL || stmt->hasModifyingCTE;
    if (writes && names_remote_tables(stmt->rtable))
        wrote_through_libpq = true;
}

void weft_scan_executor_start(QueryDesc *desc, int eflags) {
    note_writes(desc, eflags);
    if (prev_executor_start != nullptr)
        prev_executor_start(desc, eflags);
    else
        standard_ExecutorStart(desc, eflags);
}

void weft_scan_process_utility(PlannedStmt *pstmt, const char *query_string, bool read_only_tree,
                               ProcessUtilityContext context, ParamListInfo params,
                               QueryEnvironment *query_env, DestReceiver *dest,
                               QueryCompletion *qc) {
    const Node *tree = pstmt->utilityStmt;
    if ((IsA(tree, CopyStmt) && castNode(CopyStmt, tree)->is_from) || IsA(tree, TruncateStmt))
        wrote_through_libpq = true;
    if (prev_process_utility != nullptr)
        prev_process_utility(pstmt, query_string, read_only_tree, context, params, query_env, dest,
                             qc);
    else
        standard_ProcessUtility(pstmt, query_string, read_only_tree, context, params, query_env,
                                dest, qc);
}

void forget_writes(XactEvent event, void *) {
    if (event == XACT_EVENT_COMMIT || event == XACT_EVENT_ABORT ||
        event == XACT_EVENT_PARALLEL_COMMIT || event == XACT_EVENT_PARALLEL_ABORT ||
        event == XACT_EVENT_PREPARE)
        wrote_through_libpq = false;
}

bool travels_intact(Oid type) {
    if (type >= FirstGenbkiObjectId)
        return false;
    char kind = get_typtype(type);
    return kind == TYPTYPE_BASE || kind == TYPTYPE_RANGE || kind == TYPTYPE_MULTIRANGE;
}

}  // namespace

const char *WeftScanLibpqReason(TupleDesc stream_desc) {
    if (!weftIsEnabled())
        return "quillet.query_engine_mode is none";
    if (IsolationUsesXactSnapshot())
        return "repeatable read or serializable transaction";
    if (wrote_through_libpq)
        return "transaction wrote through libpq";
    for (int i = 0; i < stream_desc->natts; i++) {
        Oid type = TupleDescAttr(stream_desc, i)->atttypid;
        if (!travels_intact(type))
            return psprintf("column of type %s", format_type_be(type));
    }
    return nullptr;
}

void InstallWeftScanWriteTracking() {
    prev_executor_start = ExecutorStart_hook;
    ExecutorStart_hook = weft_scan_executor_start;
    prev_process_utility = ProcessUtility_hook;
    ProcessUtility_hook = weft_scan_process_utility;
    RegisterXactCallback(forget_writes, nullptr);
}

}  // namespace quillet
