// Typmods of a function's arguments, read from the expression that calls it.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "fmgr.h"
CRV_PG_END

namespace quillet {

// -1 when the call has no expression, the expression is of another kind or
// the argument does not exist.
int32 GetFnExprArgTypmod(FmgrInfo *flinfo, int argnum);

}  // namespace quillet
