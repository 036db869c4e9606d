// pg_stat_get_csn: the host's CSN statistics as one row.
#include "stats/stats.hpp"
#include "host/quillet_stats.hpp"

// Fetches the host's statistics as an array of 64-bit slots, converts each slot according to the
// type its column declares, and returns them as a single row. The column table drives both the
// conversion and the row's description.
CRV_PG_BEGIN
#include "catalog/pg_type.h"
#include "utils/timestamp.h"

PGDLLEXPORT Datum pg_stat_get_csn(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(pg_stat_get_csn);
CRV_PG_END

#include <iterator>

namespace quillet {

namespace {

// Entry i describes slot i, so the order must follow the host's array; the assertion below
// compares only the counts.
constexpr StatColumn kCsnColumns[] = {
    {"csn_snapshots_imported", INT8OID},
    {"csn_total_import_delay", INTERVALOID},
    {"csn_max_shift", INT8OID},
    {"local_oldest_csn", INT8OID},
    {"local_oldest_xid", XIDOID},
    {"indoubt_threshold_incidents", INT8OID},
    {"CSNXidMap_head_csn", INT8OID},
    {"CSNXidMap_head_xid", XIDOID},
    {"CSNXidMap_tail_csn", INT8OID},
    {"CSNXidMap_tail_xid", XIDOID},
    {"CSNXidMap_last_trim", TIMESTAMPTZOID},
    {"stats_reset", TIMESTAMPTZOID},
};
static_assert(std::size(kCsnColumns) == crv::host::kCsnStatSlots);

// Microseconds as an interval of microseconds only.
Datum delay_interval(int64 usec) {
    struct pg_itm_in itm = {};
    // Nothing is carried into days or months: 90000000000 gives 25 hours, not 1 day 1 hour.
    itm.tm_usec = usec;
    auto *span = static_cast<Interval *>(palloc(sizeof(Interval)));
    if (itmin2interval(&itm, span) != 0 || INTERVAL_NOT_FINITE(span))
        ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
                        errmsg("cannot convert total_import_delay to interval: out of range")));
    return IntervalPGetDatum(span);
}

}  // namespace

}  // namespace quillet

Datum pg_stat_get_csn(PG_FUNCTION_ARGS) {
    using namespace quillet;
    int64 *slots = crv::host::pgstat_fetch_csn();
    Datum values[crv::host::kCsnStatSlots];
    for (int i = 0; i < crv::host::kCsnStatSlots; i++) {
        switch (kCsnColumns[i].type) {
        // Narrows the slot to 32 bits: 4294967301 becomes 5.
        case XIDOID: values[i] = TransactionIdGetDatum(static_cast<TransactionId>(slots[i])); break;
        case INTERVALOID: values[i] = delay_interval(slots[i]); break;
        // A timestamptz is itself a 64-bit microsecond count, so the slot is used unchanged.
        case TIMESTAMPTZOID: values[i] = TimestampTzGetDatum(slots[i]); break;
        default: values[i] = Int64GetDatum(slots[i]); break;
        }
    }
    return MakeStatsRow(kCsnColumns, crv::host::kCsnStatSlots, values);
}
