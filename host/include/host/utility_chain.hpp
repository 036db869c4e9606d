// Running a utility statement through the ProcessUtility hook installed
// before one's own, or through the standard processing when there is none.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "tcop/utility.h"
CRV_PG_END

namespace crv::host {

inline void run_previous_utility(ProcessUtility_hook_type prev, PlannedStmt *pstmt,
                                 const char *queryString, bool readOnlyTree,
                                 ProcessUtilityContext context, ParamListInfo params,
                                 QueryEnvironment *queryEnv, DestReceiver *dest,
                                 QueryCompletion *qc) {
    if (prev)
        prev(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
    else
        standard_ProcessUtility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest,
                                qc);
}

}  // namespace crv::host
