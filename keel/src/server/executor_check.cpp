// The read gate: a node in NODE_ERROR, or a follower whose reads are
// switched off (keel.flw_ro), serves no rows.  Monitoring roles and the
// cluster-management role still read there.
//
// Every way the server reads a table for a client passes one of these:
// - the executor's start (queries, EXPLAIN ANALYZE, COPY (query) TO,
//   CREATE TABLE AS, REFRESH MATERIALIZED VIEW, cursors, prepared
//   statements, SQL run by functions through SPI);
// - the executor's run, for a portal started before the gate came down (a
//   cursor, or a protocol-level portal fetched in parts);
// - keel's utility hook, for COPY table TO (which scans the table without
//   the executor), FETCH of a cursor kept from an earlier transaction, and
//   DO (its block may fetch such a cursor);
// - a function's execution, for a function called by the protocol's
//   function call message, which runs neither of the above (large-object
//   reads among them).
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "catalog/objectaccess.h"
#include "catalog/pg_authid_d.h"
#include "catalog/pg_proc_d.h"
#include "executor/executor.h"
#include "miscadmin.h"
#include "utils/acl.h"
CRV_PG_END

#include "server/executor_check.hpp"
#include "basics/rights.hpp"
#include "basics/shmem.hpp"
#include "core/node_states.hpp"

namespace keel {

namespace {

ExecutorStart_hook_type prev_executor_start = nullptr;
ExecutorRun_hook_type prev_executor_run = nullptr;
object_access_hook_type prev_object_access = nullptr;

bool may_query_anyway() {
    Oid user = GetUserId();
    if (has_privs_of_role(user, ROLE_PG_MONITOR))
        return true;
    Oid management = get_role_oid(kClusterManagementRole, true);
    return OidIsValid(management) && has_privs_of_role(user, management);
}

void ExecutorStarting(QueryDesc *query, int eflags) {
    keel_refuse_gated_read();
    if (prev_executor_start != nullptr)
        prev_executor_start(query, eflags);
    else
        standard_ExecutorStart(query, eflags);
}

void ExecutorRunning(QueryDesc *query, ScanDirection direction, uint64 count, bool execute_once) {
    keel_refuse_gated_read();
    if (prev_executor_run != nullptr)
        prev_executor_run(query, direction, count, execute_once);
    else
        standard_ExecutorRun(query, direction, count, execute_once);
}

void FunctionAccess(ObjectAccessType access, Oid class_id, Oid object_id, int sub_id, void *arg) {
    if (prev_object_access != nullptr)
        prev_object_access(access, class_id, object_id, sub_id, arg);
    if (access == OAT_FUNCTION_EXECUTE && class_id == ProcedureRelationId)
        keel_refuse_gated_read();
}

}  // namespace

void keel_refuse_gated_read() {
    // The flags first: the role look-up is needed only for a refusal.
    uint32 state = pg_atomic_read_u32(&keel_shared->node_state);
    bool node_error = state == NODE_ERROR;
    // The flag is kept from the node's last time as a follower: a leader
    // elected from a follower with reads off still serves its clients.
    bool reads_off = pg_atomic_read_u32(&keel_shared->follower_read) == 0 && state != LEADER_RO &&
                     state != LEADER_RW;
    if (!(node_error || reads_off) || may_query_anyway())
        return;
    if (node_error)
        ereport(ERROR, (errmsg("The request cannot be processed because the node is in the "
                               "NODE_ERROR state")));
    ereport(ERROR, (errmsg("The request cannot be processed because RO mode disabled")));
}

void keel_install_executor_check() {
    prev_executor_start = ExecutorStart_hook;
    ExecutorStart_hook = ExecutorStarting;
    prev_executor_run = ExecutorRun_hook;
    ExecutorRun_hook = ExecutorRunning;
    prev_object_access = object_access_hook;
    object_access_hook = FunctionAccess;
}

}  // namespace keel
