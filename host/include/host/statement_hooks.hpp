// The host server's statement hooks, which the audit and usage extensions
// observe statements through.
//
// The host calls a per-relation permission hook from inside its permission
// check (with the result of the check, before it raises its error), a plan
// hook each time a plan runs, a modify hook from each modifying plan node, a
// utility-logging hook after each utility statement (with its success flag
// and error text), and a session-close hook once when a client session
// ends.  Stock PostgreSQL 17 has none of them; install() drives them from
// stock mechanisms:
//
// - ExecCheckOneRelPerms_hook: an ExecutorStart wrapper walks the
//   statement's permission records before the standard ExecutorStart,
//   checks each with the stock check, and reports it; it stops after the
//   first refused record, whose error the standard check then raises.
//   Permission checks outside executor start (COPY of a table, the initial
//   check of a new foreign key) are reported from ExecutorCheckPerms_hook,
//   which the server calls only once every record has been granted.  A
//   library that installs its own ExecutorStart hook after install() sees
//   the walk run inside it.  Not fired in parallel workers: the leader has
//   reported the plan.
// - ExecutePlan_hook: right after ExecutorStart, when initial partition
//   pruning has already dropped the subplans it could (not for EXPLAIN
//   without ANALYZE).
// - ExecModifyTable_hook: at ExecutorEnd, when tuple routing has opened
//   every partition it sent rows to.  A MERGE is reported once for each kind
//   of action it has (CMD_INSERT, CMD_UPDATE, CMD_DELETE), never as CMD_MERGE.
// - LogUtility_hook: a ProcessUtility wrapper.  On success it calls the
//   hook with success true.  A failed statement cannot be reported where
//   the host reports it, since the catalog cannot be read once an error is
//   raised; so before the statement runs the wrapper calls the hook with
//   success false inside a "prepared failure" scope (utility_failure_
//   preparing() is true there), and a library that reports failures keeps
//   what it would write without writing it.  If the statement then fails,
//   UtilityOutcome_hook hears (false, error text) from the wrapper's error
//   handling and must write what it kept without touching the catalog; on
//   success it hears (true, NULL) first, then the LogUtility_hook call.
// - closeSession_hook: a before_shmem_exit callback, registered by
//   register_session_close() once the session is authenticated.
//
// A library sets a hook by keeping the previous value and chaining to it, as
// with the server's own.  This layer is linked into each extension with
// hidden symbols, so every extension keeps its own copy of the hooks.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/execnodes.h"
#include "nodes/parsenodes.h"
#include "nodes/plannodes.h"
#include "tcop/utility.h"
CRV_PG_END

namespace crv::host {

using ExecCheckOneRelPerms_hook_type = void (*)(RangeTblEntry *rte, RTEPermissionInfo *perminfo,
                                                bool granted);

// Once per execution of a plan: its range table and the relations its scans
// read (result relations of the plan excluded, each relation once).
using ExecutePlan_hook_type = void (*)(List *rangeTable, List *readRelids);

// Once per modifying plan node at the end of its execution: the command and
// the relations it modified that the permission check did not already count
// for this command (partitions, and targets whose record asks for UPDATE).
using ExecModifyTable_hook_type = void (*)(CmdType operation, List *relids);

using LogUtility_hook_type = void (*)(PlannedStmt *pstmt, const char *queryString,
                                      bool readOnlyTree, ProcessUtilityContext context,
                                      ParamListInfo params, QueryEnvironment *queryEnv,
                                      DestReceiver *dest, QueryCompletion *qc, const char *errtext,
                                      bool success);

using UtilityOutcome_hook_type = void (*)(bool success, const char *errtext);

using closeSession_hook_type = void (*)();

extern ExecCheckOneRelPerms_hook_type ExecCheckOneRelPerms_hook;
extern ExecutePlan_hook_type ExecutePlan_hook;
extern ExecModifyTable_hook_type ExecModifyTable_hook;
extern LogUtility_hook_type LogUtility_hook;
extern UtilityOutcome_hook_type UtilityOutcome_hook;
extern closeSession_hook_type closeSession_hook;

// True while the wrapper asks the libraries for a statement's failure records.
bool utility_failure_preparing();

// Whether a TRUNCATE statement the wrapper is running names the relation,
// or a partitioned table it is a partition of.
// A TRUNCATE carried out by a hook run before the wrapper's (which never
// reaches the wrapper) is seen only through the object-access hook's
// OAT_TRUNCATE; this tells such a relation from one the statement records.
// A hook inside the wrapper may shorten the statement's relation list; the
// wrapper reports and leaves the statement with its list as written.
bool utility_truncate_names(Oid relid);

// Wires the stock hooks.  Call from _PG_init while shared_preload_libraries
// are loading, before installing the library's own ExecutorStart and
// ProcessUtility hooks; later calls do nothing.
void install_statement_hooks();

// Called by a library in a client backend once it is authenticated: the
// session-close hook then runs when the backend exits.
void register_session_close();

}  // namespace crv::host
