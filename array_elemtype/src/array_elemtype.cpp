// array_elemtype: the element type of any array value, whether it arrives
// flat (on-disk form) or expanded (as PL/pgSQL keeps arrays it modifies).
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "utils/array.h"

PG_MODULE_MAGIC;

PGDLLEXPORT Datum anyarray_elemtype(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(anyarray_elemtype);
CRV_PG_END

Datum anyarray_elemtype(PG_FUNCTION_ARGS) {
    // Reading through AnyArrayType keeps an expanded array expanded: no copy.
    AnyArrayType *array = PG_GETARG_ANY_ARRAY_P(0);
    PG_RETURN_OID(AARR_ELEMTYPE(array));
}
