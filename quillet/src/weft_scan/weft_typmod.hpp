// A remote column may carry a wider type modifier than the local column (a
// partition altered on its node alone).  libpq reads each value through the
// type's input function with the local modifier, which rounds a number or a
// time and refuses a string or bit string too long; the transport hands
// over binary values as they are, so it applies the same modifier itself
// with the type's length coercion, or leaves the scan to libpq where it has
// none to apply (arrays of such types, base types without one).
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/tupdesc.h"
#include "fmgr.h"
CRV_PG_END

namespace quillet {

// The length coercion of each column of desc, in the current memory
// context; fn_oid is InvalidOid where a column has no modifier to apply.
FmgrInfo *WeftTypmodCasts(TupleDesc desc);
// A column of type with typmod that the transport cannot read as libpq.
bool WeftTypmodNeedsLibpq(Oid type, int32 typmod);
// The value with the column's modifier applied (the cast raises as the
// type's input function would).
Datum WeftApplyTypmod(const FmgrInfo *cast, Datum value, int32 typmod);

}  // namespace quillet
