// dayspan: the canonical function of a date range type whose ranges are kept
// with both bounds inclusive.  The server's own daterange does the opposite
// (upper bound exclusive); this is its mirror image.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "datatype/timestamp.h"
#include "nodes/miscnodes.h"
#include "utils/date.h"
#include "utils/rangetypes.h"

PG_MODULE_MAGIC;

PGDLLEXPORT Datum dayspan_canonical(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(dayspan_canonical);
CRV_PG_END

namespace {

// Only a finite, exclusive bound on a finite date moves; everything else
// (inclusive, unbounded, -infinity/infinity) is already canonical.
bool bound_needs_shift(const RangeBound &bound) {
    return !bound.infinite && !DATE_NOT_FINITE(DatumGetDateADT(bound.val)) && !bound.inclusive;
}

}  // namespace

Datum dayspan_canonical(PG_FUNCTION_ARGS) {
    RangeType *range = PG_GETARG_RANGE_P(0);
    // Set by callers that want soft errors (pg_input_is_valid, COPY ... ON_ERROR).
    Node *escontext = fcinfo->context;

    TypeCacheEntry *typcache = range_get_typcache(fcinfo, RangeTypeGetOid(range));
    RangeBound lower;
    RangeBound upper;
    bool empty;
    range_deserialize(typcache, range, &lower, &upper, &empty);
    if (empty)
        PG_RETURN_RANGE_P(range);

    if (bound_needs_shift(lower)) {
        // Finite dates lie well inside int32, so the step cannot overflow;
        // it can only leave the span of storable dates.
        DateADT day = DatumGetDateADT(lower.val) + 1;
        if (!IS_VALID_DATE(day))
            ereturn(escontext, (Datum)0,
                    (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE), errmsg("date out of range")));
        lower.val = DateADTGetDatum(day);
        lower.inclusive = true;
    }

    if (bound_needs_shift(upper)) {
        DateADT day = DatumGetDateADT(upper.val) - 1;
        if (!IS_VALID_DATE(day))
            ereturn(escontext, (Datum)0,
                    (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE), errmsg("date out of range")));
        upper.val = DateADTGetDatum(day);
        upper.inclusive = true;
    }

    // "(d,d+1)" holds no day at all, yet its shifted bounds cross ([d+1,d]);
    // it is the empty range, not an error.
    if (range_cmp_bounds(typcache, &lower, &upper) > 0)
        PG_RETURN_RANGE_P(make_empty_range(typcache));

    // range_serialize reports into escontext as well, and then returns NULL:
    // like the early returns above, that hands back no value.
    PG_RETURN_RANGE_P(range_serialize(typcache, &lower, &upper, false, escontext));
}
