// What the statement-hook files share among themselves (see
// host/statement_hooks.hpp).
#pragma once

#include "host/statement_hooks.hpp"

CRV_PG_BEGIN
#include "executor/execdesc.h"
CRV_PG_END

namespace crv::host::statement_hooks {

// statement_hooks_plan.cpp: the relations a started plan reads, for
// ExecutePlan_hook, and those an ending plan modified, for
// ExecModifyTable_hook.
void report_plan_reads(QueryDesc *queryDesc);
void report_modifications(QueryDesc *queryDesc);

// statement_hooks_utility.cpp
void install_utility_hook();

}  // namespace crv::host::statement_hooks
