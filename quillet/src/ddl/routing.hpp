// DDL routing: the table of utility statements the library checks, runs and
// broadcasts to every replication group, the session flags of the flow, and
// the shared checks that statement handlers use.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "catalog/objectaccess.h"
#include "fmgr.h"
#include "nodes/nodes.h"
#include "nodes/parsenodes.h"
CRV_PG_END

namespace quillet {

// One row of the routing table: a statement kind and its callbacks, each of
// which may be empty.  Every callback takes the utility statement; the
// dispatcher calls them in a fixed order (see routing.cpp).
struct QletRoutingEntry {
    NodeTag tag;
    const char *(*short_name)(Node *stmt) = nullptr;  // display name, e.g. "REINDEX SCHEMA"
    void (*post_analyze)(Node *stmt) = nullptr;       // at parse analysis
    void (*check_supported)(Node *stmt) = nullptr;    // raises on unsupported forms
    bool (*is_transactional)(Node *stmt) = nullptr;   // empty: transactional
    bool (*bcst_needed)(Node *stmt) = nullptr;        // touches a sharded or global object
    bool (*bcst_allowed)(Node *stmt) = nullptr;       // may go out under quillet.broadcast_ddl
    void (*pre_exec)(Node *stmt) = nullptr;
    void (*post_exec)(Node *stmt) = nullptr;  // after local execution and broadcast
    void (*prepare_state)(Node *stmt) = nullptr;
    void (*reset_state)() = nullptr;          // called for every row
    bool (*skip_exec)(Node *stmt) = nullptr;  // the callback ran the statement itself
    // The commands that take a non-transactional statement back on the
    // groups that ran it when another refuses it, taken before it runs
    // anywhere; NIL: nothing.
    List *(*undo_commands)(Node *stmt) = nullptr;
    // With undo commands: the other groups run the statement before this
    // one, whose own failure then undoes it there (what this group does
    // cannot be taken back once its transaction aborts).
    bool broadcast_first = false;
};

// Shared callbacks.
bool Qlet_return_true(Node *stmt);
bool Qlet_return_false(Node *stmt);

// The row of a statement kind, or NULL.
const QletRoutingEntry *FindRoutingEntry(NodeTag tag);
// Statement kinds broadcast under quillet.broadcast_ddl when their row has
// no bcst_allowed callback.
bool InGenericBroadcastSet(NodeTag tag);
// The backend routes utility statements now: in a transaction, the
// extension installed, a group member, no broadcast running, no extension
// script running.
bool IsRoutedStatement();

// The text broadcast for the statement being routed leaves out the value of
// the PASSWORD option at `location` of the query string: `value` (a literal,
// palloc'd in a context that outlives the statement) or NULL in its place.
void SetBroadcastRedaction(int location, const char *value = nullptr);

// -- session flags --------------------------------------------------------------
void SetBroadcastInProgress(bool on);
void SetRemoteDDLProcessing();
bool IsRemoteDDLProcessing();
void EnterUtilityScript();
void LeaveUtilityScript();
int InUtilityScript();
// DROP EXTENSION names only quillet and postgres_fdw: their drop may pass.
void SetExtensionDropAllowed(bool on);
bool IsExtensionDropAllowed();

// -- shared checks of handlers and SQL functions ----------------------------------
// Refuses `operation` ("DROP", "RENAME") on a foreign server of the cluster.
void QletErrorIfQuilletServer(Node *server_name, const char *operation);
void quillet_restrict_remote_execution();
// Takes a cluster-wide lock on a name of `kind` on every group, in group
// order, so that two nodes creating the same object queue up instead of
// waiting for each other's groups.
void LockClusterName(const char *kind, const char *nspname, const char *relname);
// Refuses a NULL argument `argno` of an SQL-callable function.
void sanitize_param(FunctionCallInfo fcinfo, int argno);

// -- pre-promote filter (cluster_mgmt/pre_promote_filter.cpp) ---------------------------
bool IsKeelDatabase();
void QletCheckCommandAllowedPrePromote(Query *query);

// Object-access work of global sequences, called for every access.
void QletSequenceObjectAccess(ObjectAccessType access, Oid classId, Oid objectId, int subId,
                              void *arg);

}  // namespace quillet
