// Checks shared by the library's SQL-callable functions.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "fmgr.h"
CRV_PG_END

namespace quillet {

// Refuses a NULL in any argument: 22004 "invalid argument <n>".
void CheckArguments(FunctionCallInfo fcinfo);
// Internal functions run when the library calls them itself and otherwise
// only for superusers.
void RestrictManualCall();

}  // namespace quillet
