// Partition parameters: from the trigger arguments and a row of the view to
// the name and bounds of the partition that must hold the row.
#include "partition_params.hpp"

#include "integer_ranges.hpp"

CRV_PG_BEGIN
#include "access/htup_details.h"
#include "access/table.h"
#include "catalog/pg_collation_d.h"
#include "catalog/pg_type_d.h"
#include "datatype/timestamp.h"
#include "nodes/makefuncs.h"
#include "parser/scansup.h"
#include "utils/builtins.h"
#include "utils/datetime.h"
#include "utils/fmgrprotos.h"
#include "utils/partcache.h"
#include "utils/rel.h"
#include "utils/timestamp.h"
CRV_PG_END

#include <cstring>

namespace crv::autopart {

namespace {

// One date unit: its step and how bounds and name suffixes are written.
struct DateUnit {
    const char *name;
    int months;
    int days;
    const char *bound_format;
    const char *suffix_format;
    bool from_quarter_start;
};

constexpr DateUnit kDateUnits[] = {
    {"month", 1, 0, "YYYY-MM-01", "YYYY_MM", false},
    {"year", 12, 0, "YYYY-01-01", "YYYY", false},
    {"day", 0, 1, "YYYY-MM-DD", "YYYY_MM_DD", false},
    {"quarter", 3, 0, "YYYY-MM-DD", "YYYY_Q", true},
};

const DateUnit *find_date_unit(const char *name) {
    for (const DateUnit &unit : kDateUnits)
        if (std::strcmp(unit.name, name) == 0)
            return &unit;
    return nullptr;
}

char *format_timestamp(Timestamp ts, const char *format) {
    Datum formatted = DirectFunctionCall2Coll(timestamp_to_char, DEFAULT_COLLATION_OID,
                                              TimestampGetDatum(ts),
                                              PointerGetDatum(cstring_to_text(format)));
    return text_to_cstring(DatumGetTextPP(formatted));
}

// Partition names are relation names: cut them as the parser cuts an
// identifier, or catalog look-ups would never find the created partition.
char *partition_name(const char *table, const char *suffix) {
    char *name = psprintf("%s_%s", table, suffix);
    truncate_identifier(name, static_cast<int>(std::strlen(name)), false);
    return name;
}

Timestamp key_as_timestamp(Datum key, Oid keytype) {
    switch (keytype) {
        case DATEOID:
            return DatumGetTimestamp(DirectFunctionCall1(date_timestamp, key));
        case TIMESTAMPTZOID:
            // In the session's time zone, as the bounds are read back.
            return DatumGetTimestamp(DirectFunctionCall1(timestamptz_timestamp, key));
        default:
            return DatumGetTimestamp(key);
    }
}

[[noreturn]] void timestamp_out_of_range(const char *what) {
    ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE), errmsg("%s", what)));
    pg_unreachable();
}

// Day 1 of the first month of the quarter that holds ts.
Timestamp quarter_start(Timestamp ts) {
    struct pg_tm tm;
    fsec_t fsec;
    if (timestamp2tm(ts, nullptr, &tm, &fsec, nullptr, nullptr) != 0)
        timestamp_out_of_range("timestamp out of range");
    tm.tm_mon -= (tm.tm_mon - 1) % 3;
    tm.tm_mday = 1;
    Timestamp start;
    if (tm2timestamp(&tm, fsec, nullptr, &start) != 0)
        timestamp_out_of_range("start timestamp out of range");
    return start;
}

PartitionTarget date_target(Datum key, Oid keytype, const TriggerArgs &args) {
    Timestamp ts = key_as_timestamp(key, keytype);
    const DateUnit *unit = find_date_unit(args.interval);
    if (unit == nullptr)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("invalid interval: %s", args.interval)));
    // infinity and -infinity have no month to name a partition after.
    if (TIMESTAMP_NOT_FINITE(ts))
        timestamp_out_of_range("timestamp out of range");

    Timestamp start = unit->from_quarter_start ? quarter_start(ts) : ts;
    Interval step{};
    step.month = unit->months;
    step.day = unit->days;
    Timestamp end = DatumGetTimestamp(DirectFunctionCall2(
        timestamp_pl_interval, TimestampGetDatum(start), IntervalPGetDatum(&step)));

    PartitionTarget target{};
    target.lower = format_timestamp(start, unit->bound_format);
    target.upper = format_timestamp(end, unit->bound_format);
    target.name = partition_name(args.table, format_timestamp(ts, unit->suffix_format));
    return target;
}

PartitionTarget integer_target(int64 key, IntKeyWidth width, const TriggerArgs &args) {
    int64_t step = 0;
    int64_t origin = 0;
    // A step of 0 cannot divide the key space and a negative one gives empty
    // ranges: both are refused before any partition is made.
    if (!parse_decimal_int64(args.interval, &step) || step <= 0)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("invalid interval: %s", args.interval),
                 errdetail("For an integer partition key the interval is the step of the "
                           "ranges, a positive decimal integer.")));
    if (!parse_decimal_int64(args.origin, &origin))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("invalid origin: %s", args.origin),
                 errdetail("For an integer partition key the origin of the ranges is a "
                           "decimal integer.")));

    IntRange range = integer_range_for_key(key, origin, step, width);
    PartitionTarget target{};
    target.lower = psprintf(INT64_FORMAT, static_cast<int64>(range.lower));
    target.upper = psprintf(INT64_FORMAT, static_cast<int64>(range.upper));
    target.upper_is_max = range.upper_is_max;
    target.name = partition_name(args.table, psprintf("%s_%s", target.lower, target.upper));
    return target;
}

bool is_integer_type(Oid type) { return type == INT2OID || type == INT4OID || type == INT8OID; }

bool is_date_type(Oid type) {
    return type == DATEOID || type == TIMESTAMPOID || type == TIMESTAMPTZOID;
}

// The key of one view row, checked against the key family of argument 5.
Datum row_key(HeapTuple row, TupleDesc viewdesc, const ViewLayout &layout, Oid keytype,
              const TriggerArgs &args) {
    bool isnull;
    Datum key = heap_getattr(row, layout.key_column + 1, viewdesc, &isnull);
    if (isnull)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("null value of partition key is not supported")));
    if (is_integer_type(keytype)) {
        if (args.family[0] != '0')
            ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                            errmsg("only partition key of types SMALLINT, INT, BIGINT is "
                                   "supported")));
    } else if (is_date_type(keytype)) {
        if (args.family[0] != '1')
            ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                            errmsg("only partition key of types DATE, TIMESTAMP, TIMESTAMPTZ "
                                   "is supported")));
    } else {
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("unsupported type OID of partition key: %u", keytype)));
    }
    return key;
}

}  // namespace

Relation open_partitioned_table(const TriggerArgs &args, LOCKMODE lockmode) {
    Relation rel = table_openrv(makeRangeVar(pstrdup(args.schema), pstrdup(args.table), -1),
                                lockmode);
    if (rel->rd_rel->relkind != RELKIND_PARTITIONED_TABLE)
        ereport(ERROR, (errcode(ERRCODE_INVALID_TABLE_DEFINITION),
                        errmsg("\"%s\" is not partitioned", RelationGetRelationName(rel))));
    PartitionKey key = RelationGetPartitionKey(rel);
    if (get_partition_strategy(key) != PARTITION_STRATEGY_RANGE)
        ereport(ERROR, (errcode(ERRCODE_INVALID_TABLE_DEFINITION),
                        errmsg("only RANGE partitioning is supported")));
    if (get_partition_natts(key) != 1)
        ereport(ERROR, (errcode(ERRCODE_INVALID_TABLE_DEFINITION),
                        errmsg("composite partition keys are not supported")));
    if (get_partition_col_attnum(key, 0) == 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_TABLE_DEFINITION),
                        errmsg("partition key expressions are not supported")));
    return rel;
}

ViewLayout match_view_columns(Relation table, Relation view, const char *funcname) {
    TupleDesc tdesc = RelationGetDescr(table);
    TupleDesc vdesc = RelationGetDescr(view);
    AttrNumber keyattno = get_partition_col_attnum(RelationGetPartitionKey(table), 0);

    ViewLayout layout{};
    layout.natts = vdesc->natts;
    layout.table_attno = static_cast<AttrNumber *>(palloc0(sizeof(AttrNumber) * vdesc->natts));
    layout.key_column = -1;

    bool same = true;
    int v = 0;
    for (int t = 0; t < tdesc->natts && same; t++) {
        Form_pg_attribute tatt = TupleDescAttr(tdesc, t);
        if (tatt->attisdropped)
            continue;
        if (v >= vdesc->natts) {
            same = false;
            break;
        }
        Form_pg_attribute vatt = TupleDescAttr(vdesc, v);
        if (vatt->attisdropped || vatt->atttypid != tatt->atttypid ||
            std::strcmp(NameStr(vatt->attname), NameStr(tatt->attname)) != 0) {
            same = false;
            break;
        }
        layout.table_attno[v] = tatt->attnum;
        if (tatt->attnum == keyattno)
            layout.key_column = v;
        v++;
    }
    if (!same || v != vdesc->natts || layout.key_column < 0)
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("%s: view and partitions with different columns are not supported",
                        funcname)));
    return layout;
}

void _ap_get_new_partition_parameters(const TriggerArgs &args, Relation view,
                                      const char *funcname, HeapTuple new_row,
                                      PartitionTarget *new_target, HeapTuple old_row,
                                      PartitionTarget *old_target) {
    Relation table = open_partitioned_table(args, AccessShareLock);
    // The key is read from the view by column position: a view that does not
    // match would hand over another column's value and create a partition
    // for it, so the columns are checked before any key is looked at.
    ViewLayout layout = match_view_columns(table, view, funcname);
    Oid keytype = get_partition_col_typid(RelationGetPartitionKey(table), 0);
    TupleDesc viewdesc = RelationGetDescr(view);

    Datum new_key = row_key(new_row, viewdesc, layout, keytype, args);
    Datum old_key = old_row != nullptr ? row_key(old_row, viewdesc, layout, keytype, args) : 0;

    // Released at once, not at commit: a session that goes on to create a
    // partition asks for the strongest lock, and two sessions both holding
    // this one while waiting for that one would deadlock.
    table_close(table, AccessShareLock);

    *new_target = _ap_get_new_partition_parameters_by_datum(new_key, keytype, args);
    if (old_row != nullptr)
        *old_target = _ap_get_new_partition_parameters_by_datum(old_key, keytype, args);
}

PartitionTarget _ap_get_new_partition_parameters_by_datum(Datum key, Oid keytype,
                                                          const TriggerArgs &args) {
    switch (keytype) {
        case INT2OID:
            return integer_target(DatumGetInt16(key), IntKeyWidth::k16, args);
        case INT4OID:
            return integer_target(DatumGetInt32(key), IntKeyWidth::k32, args);
        case INT8OID:
            return integer_target(DatumGetInt64(key), IntKeyWidth::k64, args);
        case DATEOID:
        case TIMESTAMPOID:
        case TIMESTAMPTZOID:
            return date_target(key, keytype, args);
        default:
            ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                            errmsg("unsupported type OID: %u", keytype)));
    }
    pg_unreachable();
}

}  // namespace crv::autopart
