// Counts committed changes of role and database defaults by role and
// database name.  They live in pg_db_role_setting, which the server reads
// at a login only and about which it sends no cache invalidation: the
// statements that change it are seen here instead, in whichever session
// runs them, and counted once their transaction has committed (a login
// after that reads the new defaults), or for a prepared transaction once
// COMMIT PREPARED has.  A role or a database renamed or dropped counts for
// its name too: one given that name later is another.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/htup_details.h"
#include "access/xact.h"
#include "catalog/pg_authid.h"
#include "catalog/pg_database.h"
#include "commands/dbcommands.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "tcop/utility.h"
#include "utils/acl.h"
#include "utils/syscache.h"
CRV_PG_END

#include <string.h>

#include "extension/wd_defaults_changes.hpp"
#include "extension/wd_defaults_prepared.hpp"
#include "host/utility_chain.hpp"
#include "pool/wd_defaults_epoch.hpp"

namespace {

constexpr const char *k_segment = "wendrel defaults epoch";

wd_defaults_epochs *g_counters = nullptr;
ProcessUtility_hook_type prev_process_utility = nullptr;

// What this transaction changed, counted at its commit.
wd_defaults_pending g_pending = {};
// The name PREPARE TRANSACTION gives this transaction, if it ran.
char g_prepare_gid[GIDSIZE] = "";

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

// A role's name that stops naming it (ALTER ROLE ... RENAME, DROP ROLE):
// the pool's sessions of that name are the old role's, never a new one's
// given the name.
void internal__note_role_name(const char *name) {
    if (name == nullptr)
        return;
    g_pending.roles[wd_defaults_epoch_slot(name)] = true;
    g_pending.any = true;
}

// Likewise a database's name (ALTER DATABASE ... RENAME, DROP DATABASE): a
// database made again under it has defaults of its own.
void internal__note_database_name(const char *name) {
    if (name == nullptr)
        return;
    g_pending.databases[wd_defaults_epoch_slot(name)] = true;
    g_pending.any = true;
}

bool internal__sets_option(const List *options, const char *name) {
    const ListCell *cell;
    foreach (cell, options)
        if (strcmp(lfirst_node(DefElem, cell)->defname, name) == 0)
            return true;
    return false;
}

void internal__note_names(const Node *stmt) {
    if (IsA(stmt, RenameStmt)) {
        const auto *rename = castNode(RenameStmt, stmt);
        if (rename->renameType == OBJECT_ROLE) {
            internal__note_role_name(rename->subname);
            internal__note_role_name(rename->newname);
        } else if (rename->renameType == OBJECT_DATABASE) {
            internal__note_database_name(rename->subname);
            internal__note_database_name(rename->newname);
        }
    } else if (IsA(stmt, DropdbStmt)) {
        internal__note_database_name(castNode(DropdbStmt, stmt)->dbname);
    } else if (IsA(stmt, AlterRoleStmt)) {
        // A connection limit set: the pool's idle sessions of the role,
        // which the server counts against it, go.
        const auto *alter = castNode(AlterRoleStmt, stmt);
        if (internal__sets_option(alter->options, "connectionlimit")) {
            g_pending.limit_roles[wd_defaults_epoch_slot(get_rolespec_name(alter->role))] = true;
            g_pending.any = true;
        }
    } else if (IsA(stmt, AlterDatabaseStmt)) {
        const auto *alter = castNode(AlterDatabaseStmt, stmt);
        if (internal__sets_option(alter->options, "connection_limit")) {
            g_pending.limit_databases[wd_defaults_epoch_slot(alter->dbname)] = true;
            g_pending.any = true;
        }
    } else if (IsA(stmt, DropRoleStmt)) {
        ListCell *cell;
        foreach (cell, castNode(DropRoleStmt, stmt)->roles)
            internal__note_role_name(castNode(RoleSpec, lfirst(cell))->rolename);
    }
}

// PREPARE TRANSACTION keeps the changes for the COMMIT PREPARED that
// counts them; ROLLBACK PREPARED drops them.
void internal__note_prepared(const TransactionStmt *stmt) {
    if (stmt->kind == TRANS_STMT_PREPARE) {
        strlcpy(g_prepare_gid, stmt->gid, sizeof g_prepare_gid);
    } else if (stmt->kind == TRANS_STMT_COMMIT_PREPARED) {
        wd_defaults_prepared_take(stmt->gid, &g_pending);
    } else if (stmt->kind == TRANS_STMT_ROLLBACK_PREPARED) {
        wd_defaults_pending dropped = {};
        wd_defaults_prepared_take(stmt->gid, &dropped);
    }
}

void internal__count(uint64_t *counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELEASE); }

// The database a statement waits to have alone (no other session in it,
// else 55006 after five seconds): DROP DATABASE, ALTER DATABASE ... RENAME
// or SET TABLESPACE, CREATE DATABASE from its template.  NULL for others.
const char *internal__database_wanted_alone(const Node *stmt) {
    if (IsA(stmt, DropdbStmt))
        return castNode(DropdbStmt, stmt)->dbname;
    if (IsA(stmt, RenameStmt) && castNode(RenameStmt, stmt)->renameType == OBJECT_DATABASE)
        return castNode(RenameStmt, stmt)->subname;
    if (IsA(stmt, AlterDatabaseStmt) &&
        internal__sets_option(castNode(AlterDatabaseStmt, stmt)->options, "tablespace"))
        return castNode(AlterDatabaseStmt, stmt)->dbname;
    if (IsA(stmt, CreatedbStmt)) {
        const ListCell *cell;
        foreach (cell, castNode(CreatedbStmt, stmt)->options) {
            const DefElem *option = lfirst_node(DefElem, cell);
            if (strcmp(option->defname, "template") == 0)
                return option->arg && IsA(option->arg, String) ? strVal(option->arg) : nullptr;
        }
        return "template1";  // the server's default template
    }
    return nullptr;
}

// Only a statement the server may run gives the pool's sessions up: anyone
// may try DROP DATABASE IF EXISTS, and must not empty the pool by it.  The
// others need the database's owner (a superuser is one), CREATE DATABASE the
// right to create one.
bool internal__may_want_alone(const Node *stmt, const char *name) {
    Oid database = get_database_oid(name, true);
    if (!OidIsValid(database))
        return false;
    if (!IsA(stmt, CreatedbStmt))
        return object_ownercheck(DatabaseRelationId, database, GetUserId());
    if (superuser())
        return true;
    HeapTuple role = SearchSysCache1(AUTHOID, ObjectIdGetDatum(GetUserId()));
    if (!HeapTupleIsValid(role))
        return false;
    bool createdb = ((Form_pg_authid)GETSTRUCT(role))->rolcreatedb;
    ReleaseSysCache(role);
    return createdb;
}

void internal__process_utility(PlannedStmt *pstmt, const char *query_string, bool read_only_tree,
                               ProcessUtilityContext context, ParamListInfo params,
                               QueryEnvironment *query_env, DestReceiver *dest,
                               QueryCompletion *qc) {
    const Node *stmt = pstmt->utilityStmt;
    // The pool's idle sessions of that database would make the statement
    // wait and fail: they go at the pool's next purge pass (within about a
    // second; the server waits five), as under a connection limit set then.
    // Counted at once, not at commit: the statement waits before it commits.
    const char *alone = internal__database_wanted_alone(stmt);
    if (alone && g_counters && internal__may_want_alone(stmt, alone))
        internal__count(&g_counters->limit_databases[wd_defaults_epoch_slot(alone)]);
    crv::host::run_previous_utility(prev_process_utility, pstmt, query_string, read_only_tree,
                                    context, params, query_env, dest, qc);
    // ALTER ROLE [IN DATABASE] / ALTER ROLE ALL / ALTER DATABASE ... SET, RESET;
    // reached only when it succeeded.
    if (IsA(stmt, AlterRoleSetStmt) || IsA(stmt, AlterDatabaseSetStmt))
        internal__note(stmt);
    else if (IsA(stmt, TransactionStmt))
        internal__note_prepared(castNode(TransactionStmt, stmt));
    else
        internal__note_names(stmt);
}

void internal__xact(XactEvent event, void *) {
    if (event == XACT_EVENT_PREPARE && g_pending.any)
        wd_defaults_prepared_keep(g_prepare_gid, &g_pending);
    if (event == XACT_EVENT_COMMIT || event == XACT_EVENT_PARALLEL_COMMIT ||
        event == XACT_EVENT_ABORT || event == XACT_EVENT_PARALLEL_ABORT ||
        event == XACT_EVENT_PREPARE)
        g_prepare_gid[0] = '\0';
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
            if (g_pending.limit_roles[slot])
                internal__count(&g_counters->limit_roles[slot]);
            if (g_pending.limit_databases[slot])
                internal__count(&g_counters->limit_databases[slot]);
        }
    }
    if (event == XACT_EVENT_COMMIT || event == XACT_EVENT_PARALLEL_COMMIT ||
        event == XACT_EVENT_ABORT || event == XACT_EVENT_PARALLEL_ABORT ||
        event == XACT_EVENT_PREPARE)
        g_pending = {};
}

}  // namespace

void wd_defaults_changes_shmem_request() {
    RequestAddinShmemSpace(sizeof(wd_defaults_epochs));
    wd_defaults_prepared_shmem_request();
}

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
    wd_defaults_prepared_shmem_startup();
}

void wd_defaults_changes_install() {
    prev_process_utility = ProcessUtility_hook;
    ProcessUtility_hook = internal__process_utility;
    RegisterXactCallback(internal__xact, nullptr);
}
