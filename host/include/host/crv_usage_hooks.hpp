// Executor and utility hooks that crv_usage counts through.
//
// The host server calls these from inside its executor and after each utility
// statement.  Stock PostgreSQL 17 has no such hooks, so this layer drives them
// from the stock ones (ExecutorStart, ExecutorEnd, ExecutorCheckPerms_hook and
// ProcessUtility_hook) once install() has run.  A library sets a hook by
// keeping the previous value and chaining to it, as with the server's own.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/execnodes.h"
#include "nodes/parsenodes.h"
#include "nodes/plannodes.h"
#include "tcop/utility.h"
CRV_PG_END

namespace crv::host::usage {

// One permission record of a statement, after the server has checked it.
// Here only granted records are reported: the stock hook runs once every
// record of the statement has passed.
using ExecCheckOneRelPerms_hook_type = void (*)(RangeTblEntry *rte, RTEPermissionInfo *perminfo,
                                                bool granted);

// Once per execution of a plan: its range table and the relations its scans
// read (result relations of the plan excluded, each relation once).
using ExecutePlan_hook_type = void (*)(List *rangeTable, List *readRelids);

// Once per modifying plan node at the end of its execution: the command and
// the relations it modified that the permission check did not already count
// for this command (partitions, and targets whose record asks for UPDATE).
using ExecModifyTable_hook_type = void (*)(CmdType operation, List *relids);

// After each utility statement.  Here only successful statements are reported
// (success is always true and errtext NULL).
using LogUtility_hook_type = void (*)(PlannedStmt *pstmt, const char *queryString,
                                      bool readOnlyTree, ProcessUtilityContext context,
                                      ParamListInfo params, QueryEnvironment *queryEnv,
                                      DestReceiver *dest, QueryCompletion *qc,
                                      const char *errtext, bool success);

extern ExecCheckOneRelPerms_hook_type ExecCheckOneRelPerms_hook;
extern ExecutePlan_hook_type ExecutePlan_hook;
extern ExecModifyTable_hook_type ExecModifyTable_hook;
extern LogUtility_hook_type LogUtility_hook;

// Wires the stock hooks that fire the ones above.  Call from _PG_init while
// shared_preload_libraries are loading; later calls do nothing.
void install();

}  // namespace crv::host::usage
