// Counts committed changes of role and database defaults by role and
// database name.  They live in pg_db_role_setting, which the server reads
// at a login only and about which it sends no cache invalidation: the
// statements that change it are seen here instead, in whichever session
// runs them, and counted once their transaction has committed (a login
// after that reads the new defaults).  A transaction made ready with
// PREPARE TRANSACTION is not counted.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "tcop/utility.h"
#include "utils/acl.h"
CRV_PG_END

#include <string.h>

#include "extension/wd_defaults_changes.hpp"
#include "host/utility_chain.hpp"
#include "pool/wd_defaults_epoch.hpp"

namespace {

constexpr const char *k_segment = "wendrel defaults epoch";

wd_defaults_epochs *g_counters = nullptr;
ProcessUtility_hook_type prev_process_utility = nullptr;

// What this transaction changed, counted at its commit.
struct pending_changes {
    bool any;
    bool all;
    bool roles[WD_DEFAULTS_EPOCH_SLOTS];
    bool databases[WD_DEFAULTS_EPOCH_SLOTS];
};
pending_changes g_pending = {};

void internal__note(const Node *stmt) {
    if (IsA(stmt, AlterDatabaseSetStmt)) {
        g_pending.databases[wd_defaults_epoch_slot(castNode(AlterDatabaseSetStmt, stmt)->dbname)] =
            true;
    } else {
        const auto *alter = castNode(AlterRoleSetStmt, stmt);
        if (alter->role != nullptr)
            g_pending.roles[wd_defaults_epoch_slot(get_rolespec_name(alter->role))] = true;
        else if (alter->database != nullptr)  // ALTER ROLE ALL IN DATABASE
            g_pending.databases[wd_defaults_epoch_slot(alter->database)] = true;
        else
            g_pending.all = true;
    }
    g_pending.any = true;
}

void internal__process_utility(PlannedStmt *pstmt, const char *query_string, bool read_only_tree,
                               ProcessUtilityContext context, ParamListInfo params,
                               QueryEnvironment *query_env, DestReceiver *dest,
                               QueryCompletion *qc) {
    const Node *stmt = pstmt->utilityStmt;
    crv::host::run_previous_utility(prev_process_utility, pstmt, query_string, read_only_tree,
                                    context, params, query_env, dest, qc);
    // ALTER ROLE [IN DATABASE] / ALTER ROLE ALL / ALTER DATABASE ... SET, RESET;
    // reached only when it succeeded.
    if (IsA(stmt, AlterRoleSetStmt) || IsA(stmt, AlterDatabaseSetStmt))
        internal__note(stmt);
}

void internal__count(uint64_t *counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELEASE); }

void internal__xact(XactEvent event, void *) {
    if (!g_pending.any)
        return;
    if ((event == XACT_EVENT_COMMIT || event == XACT_EVENT_PARALLEL_COMMIT) && g_counters) {
        // Called once the commit is visible to other sessions.
        if (g_pending.all)
            internal__count(&g_counters->all);
        for (size_t slot = 0; slot < WD_DEFAULTS_EPOCH_SLOTS; ++slot) {
            if (g_pending.roles[slot])
                internal__count(&g_counters->roles[slot]);
            if (g_pending.databases[slot])
                internal__count(&g_counters->databases[slot]);
        }
    }
    if (event == XACT_EVENT_COMMIT || event == XACT_EVENT_PARALLEL_COMMIT ||
        event == XACT_EVENT_ABORT || event == XACT_EVENT_PARALLEL_ABORT ||
        event == XACT_EVENT_PREPARE)
        g_pending = {};
}

}  // namespace

void wd_defaults_changes_shmem_request() { RequestAddinShmemSpace(sizeof(wd_defaults_epochs)); }

void wd_defaults_changes_shmem_startup() {
    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
    bool found = false;
    g_counters = static_cast<wd_defaults_epochs *>(
        ShmemInitStruct(k_segment, sizeof(wd_defaults_epochs), &found));
    if (!found)
        memset(g_counters, 0, sizeof *g_counters);
    LWLockRelease(AddinShmemInitLock);
    // Inherited by the pooler's process.
    wd_defaults_epoch_set_source(g_counters);
}

void wd_defaults_changes_install() {
    prev_process_utility = ProcessUtility_hook;
    ProcessUtility_hook = internal__process_utility;
    RegisterXactCallback(internal__xact, nullptr);
}
