// Counts committed changes of role and database defaults.  They live in
// pg_db_role_setting, which the server reads at a login only and about
// which it sends no cache invalidation: the statements that change it are
// seen here instead, in whichever session runs them, and counted once their
// transaction has committed (a login after that reads the new defaults).
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "tcop/utility.h"
CRV_PG_END

#include "extension/wd_defaults_changes.hpp"
#include "host/utility_chain.hpp"
#include "pool/wd_defaults_epoch.hpp"

namespace {

constexpr const char *k_segment = "wendrel defaults epoch";

uint64_t *g_counter = nullptr;
ProcessUtility_hook_type prev_process_utility = nullptr;
// This transaction ran a statement that changes defaults.
bool g_changed = false;

void internal__process_utility(PlannedStmt *pstmt, const char *query_string, bool read_only_tree,
                               ProcessUtilityContext context, ParamListInfo params,
                               QueryEnvironment *query_env, DestReceiver *dest,
                               QueryCompletion *qc) {
    NodeTag tag = nodeTag(pstmt->utilityStmt);
    crv::host::run_previous_utility(prev_process_utility, pstmt, query_string, read_only_tree,
                                    context, params, query_env, dest, qc);
    // ALTER ROLE [IN DATABASE] / ALTER ROLE ALL / ALTER DATABASE ... SET, RESET.
    if (tag == T_AlterRoleSetStmt || tag == T_AlterDatabaseSetStmt)
        g_changed = true;
}

void internal__xact(XactEvent event, void *) {
    switch (event) {
    case XACT_EVENT_COMMIT:
    case XACT_EVENT_PARALLEL_COMMIT:
        // Called once the commit is visible to other sessions.
        if (g_changed && g_counter)
            __atomic_fetch_add(g_counter, 1, __ATOMIC_RELEASE);
        g_changed = false;
        break;
    case XACT_EVENT_ABORT:
    case XACT_EVENT_PARALLEL_ABORT:
    case XACT_EVENT_PREPARE: g_changed = false; break;
    default: break;
    }
}

}  // namespace

void wd_defaults_changes_shmem_request() { RequestAddinShmemSpace(sizeof(uint64_t)); }

void wd_defaults_changes_shmem_startup() {
    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
    bool found = false;
    g_counter = static_cast<uint64_t *>(ShmemInitStruct(k_segment, sizeof(uint64_t), &found));
    if (!found)
        *g_counter = 0;
    LWLockRelease(AddinShmemInitLock);
    // Inherited by the pooler's process.
    wd_defaults_epoch_set_source(g_counter);
}

void wd_defaults_changes_install() {
    prev_process_utility = ProcessUtility_hook;
    ProcessUtility_hook = internal__process_utility;
    RegisterXactCallback(internal__xact, nullptr);
}
