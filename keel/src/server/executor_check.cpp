// Queries on a node that must not serve them: a node in NODE_ERROR, or a
// follower whose reads are switched off (keel.flw_ro).  Monitoring roles and
// the cluster-management role still run queries there.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "catalog/pg_authid_d.h"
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

bool may_query_anyway() {
    Oid user = GetUserId();
    if (has_privs_of_role(user, ROLE_PG_MONITOR))
        return true;
    Oid management = get_role_oid(kClusterManagementRole, true);
    return OidIsValid(management) && has_privs_of_role(user, management);
}

void ExecutorStarting(QueryDesc *query, int eflags) {
    // The flags first: the role look-up is needed only for a refusal.
    uint32 state = pg_atomic_read_u32(&keel_shared->node_state);
    bool node_error = state == NODE_ERROR;
    // The flag is kept from the node's last time as a follower: a leader
    // elected from a follower with reads off still serves its clients.
    bool reads_off = pg_atomic_read_u32(&keel_shared->follower_read) == 0 && state != LEADER_RO &&
                     state != LEADER_RW;
    if ((node_error || reads_off) && !may_query_anyway()) {
        if (node_error)
            ereport(ERROR, (errmsg("The request cannot be processed because the node is in the "
                                   "NODE_ERROR state")));
        ereport(ERROR, (errmsg("The request cannot be processed because RO mode disabled")));
    }
    if (prev_executor_start != nullptr)
        prev_executor_start(query, eflags);
    else
        standard_ExecutorStart(query, eflags);
}

}  // namespace

void keel_install_executor_check() {
    prev_executor_start = ExecutorStart_hook;
    ExecutorStart_hook = ExecutorStarting;
}

}  // namespace keel
