// Partition parameters: from the trigger arguments and a row of the view to
// the name and bounds of the partition that must hold the row.
#include "partition_params.hpp"

#include "integer_ranges.hpp"

CRV_PG_BEGIN
#include "access/htup_details.h"
#include "access/table.h"
#include "catalog/namespace.h"
#include "catalog/pg_class_d.h"
#include "catalog/pg_type_d.h"
#include "common/hashfn.h"
#include "datatype/timestamp.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "pgtime.h"
#include "utils/acl.h"
#include "utils/date.h"
#include "utils/datetime.h"
#include "utils/lsyscache.h"
#include "utils/partcache.h"
#include "utils/rel.h"
#include "utils/timestamp.h"
CRV_PG_END

#include <cstring>
#include <optional>

namespace crv::autopart {

namespace {

// One date unit: the range that holds a day starts on day 1 of its month
// (of its year for "year", of its quarter's first month for "quarter"; the
// day itself for "day") and spans `months` months or `days` days.
struct DateUnit {
    const char *name;
    int months;
    int days;
};

constexpr DateUnit kDateUnits[] = {
    {"month", 1, 0},
    {"year", 12, 0},
    {"day", 0, 1},
    {"quarter", 3, 0},
};

const DateUnit *find_date_unit(const char *name) {
    for (const DateUnit &unit : kDateUnits)
        if (std::strcmp(unit.name, name) == 0)
            return &unit;
    return nullptr;
}

// A calendar day; year 0 is 1 BC, -1 is 2 BC, as the server counts.
struct Day {
    int year;
    int month;
    int day;
};

[[noreturn]] void timestamp_out_of_range() {
    ereport(ERROR,
            (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE), errmsg("timestamp out of range")));
    pg_unreachable();
}

// The day of a key: a DATE as it is, a TIMESTAMP by its date, a TIMESTAMPTZ
// by its date in the session's time zone.  Worked out on calendar days, not
// through a timestamp, so DATE keys past the timestamp range are placed too.
Day key_day(Datum key, Oid keytype) {
    Day d{};
    if (keytype == DATEOID) {
        DateADT date = DatumGetDateADT(key);
        // infinity and -infinity have no month to name a partition after.
        if (DATE_NOT_FINITE(date))
            timestamp_out_of_range();
        j2date(date + POSTGRES_EPOCH_JDATE, &d.year, &d.month, &d.day);
        return d;
    }
    Timestamp ts = DatumGetTimestamp(key);
    if (TIMESTAMP_NOT_FINITE(ts))
        timestamp_out_of_range();
    struct pg_tm tm;
    fsec_t fsec;
    int tz;
    if (timestamp2tm(ts, keytype == TIMESTAMPTZOID ? &tz : nullptr, &tm, &fsec, nullptr, nullptr) !=
        0)
        timestamp_out_of_range();
    return Day{tm.tm_year, tm.tm_mon, tm.tm_mday};
}

Day add_months(Day d, int months) {
    int m = d.year * 12 + (d.month - 1) + months;
    // Floor division: years before 1 BC are negative.
    int year = m >= 0 ? m / 12 : -((-m + 11) / 12);
    return Day{year, m - year * 12 + 1, d.day};
}

Day add_days(Day d, int days) {
    Day r{};
    j2date(date2j(d.year, d.month, d.day) + days, &r.year, &r.month, &r.day);
    return r;
}

// Midnight of day d as a value of the key type, or nothing when the type
// cannot hold it (before its first or after its last value).
std::optional<Datum> day_bound(Day d, Oid keytype) {
    if (!IS_VALID_JULIAN(d.year, d.month, d.day))
        return std::nullopt;
    if (keytype == DATEOID) {
        int date = date2j(d.year, d.month, d.day) - POSTGRES_EPOCH_JDATE;
        if (!IS_VALID_DATE(date))
            return std::nullopt;
        return DateADTGetDatum(date);
    }
    struct pg_tm tm{};
    tm.tm_year = d.year;
    tm.tm_mon = d.month;
    tm.tm_mday = d.day;
    Timestamp ts;
    int tz = 0;
    if (keytype == TIMESTAMPTZOID)
        tz = DetermineTimeZoneOffset(&tm, session_timezone);
    if (tm2timestamp(&tm, 0, keytype == TIMESTAMPTZOID ? &tz : nullptr, &ts) != 0 ||
        !IS_VALID_TIMESTAMP(ts))
        return std::nullopt;
    return TimestampGetDatum(ts);
}

// A bound as text in the key type's own output form, which its input
// function reads back in this session whatever the year or era.
char *bound_text(Datum value, Oid keytype) {
    Oid output;
    bool varlena;
    getTypeOutputInfo(keytype, &output, &varlena);
    return OidOutputFunctionCall(output, value);
}

// The name suffix of the range that holds day d, from d itself: YYYY_MM,
// YYYY, YYYY_MM_DD or YYYY_Q, and "_bc" after it for a year before Christ
// (the year alone would give 44 BC the name of AD 44).
char *date_suffix(const DateUnit &unit, Day d) {
    bool bc = d.year <= 0;
    int year = bc ? 1 - d.year : d.year;
    const char *era = bc ? "_bc" : "";
    if (std::strcmp(unit.name, "month") == 0)
        return psprintf("%04d_%02d%s", year, d.month, era);
    if (std::strcmp(unit.name, "year") == 0)
        return psprintf("%04d%s", year, era);
    if (std::strcmp(unit.name, "day") == 0)
        return psprintf("%04d_%02d_%02d%s", year, d.month, d.day, era);
    return psprintf("%04d_%d%s", year, (d.month - 1) / 3 + 1, era);
}

// Partition names are relation names, at most NAMEDATALEN - 1 bytes.  Cutting
// the end of a long one would give every range of the table the same name,
// so the range suffix is kept whole and the table name is shortened instead,
// followed by a hash of the whole table name so that two long table names
// that share their beginning still give different names.
char *partition_name(const char *table, const char *suffix) {
    const int table_len = static_cast<int>(std::strlen(table));
    const int suffix_len = static_cast<int>(std::strlen(suffix));
    if (table_len + 1 + suffix_len <= NAMEDATALEN - 1)
        return psprintf("%s_%s", table, suffix);
    constexpr int kHashChars = 8;
    const uint32 hash = hash_bytes(reinterpret_cast<const unsigned char *>(table), table_len);
    const int room = NAMEDATALEN - 1 - (1 + kHashChars + 1 + suffix_len);
    const int keep = pg_mbcliplen(table, table_len, room);
    return psprintf("%.*s_%08x_%s", keep, table, hash, suffix);
}

PartitionTarget date_target(Datum key, Oid keytype, const TriggerArgs &args) {
    const DateUnit *unit = find_date_unit(args.interval);
    if (unit == nullptr)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("invalid interval: %s", args.interval)));
    Day day = key_day(key, keytype);

    Day start = day;
    if (unit->months > 0)
        start.day = 1;
    if (unit->months == 12)
        start.month = 1;
    if (unit->months == 3)
        start.month -= (start.month - 1) % 3;
    Day end = unit->months > 0 ? add_months(start, unit->months) : add_days(start, unit->days);

    // The first and the last range of the type's span begin before its first
    // value or end after its last: they run from MINVALUE or to MAXVALUE, so
    // that every key the type holds has a partition.
    std::optional<Datum> lower = day_bound(start, keytype);
    std::optional<Datum> upper = day_bound(end, keytype);
    PartitionTarget target{};
    target.lower_is_min = !lower.has_value();
    target.upper_is_max = !upper.has_value();
    target.lower = lower ? bound_text(*lower, keytype) : nullptr;
    target.upper = upper ? bound_text(*upper, keytype) : nullptr;
    target.name = partition_name(args.table, date_suffix(*unit, day));
    return target;
}

PartitionTarget integer_target(int64 key, IntKeyWidth width, const TriggerArgs &args) {
    int64_t step = 0;
    int64_t origin = 0;
    // A step of 0 cannot divide the key space and a negative one gives empty
    // ranges: both are refused before any partition is made.
    if (!parse_decimal_int64(args.interval, &step) || step <= 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("invalid interval: %s", args.interval),
                        errdetail("For an integer partition key the interval is the step of the "
                                  "ranges, a positive decimal integer.")));
    if (!parse_decimal_int64(args.origin, &origin))
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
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

// The rights a lock mode asks for, as LOCK TABLE asks for them; creating a
// partition asks for ownership, which CREATE TABLE demands of a parent.
void check_table_access(const RangeVar *rv, Oid relid, Oid, void *arg) {
    if (!OidIsValid(relid))
        return;  // the caller reports the missing table
    const TableAccess access = *static_cast<const TableAccess *>(arg);
    const ObjectType objtype = get_relkind_objtype(get_rel_relkind(relid));
    if (access == TableAccess::Create) {
        if (!object_ownercheck(RelationRelationId, relid, GetUserId()))
            aclcheck_error(ACLCHECK_NOT_OWNER, objtype, rv->relname);
        return;
    }
    AclMode rights = ACL_MAINTAIN | ACL_UPDATE | ACL_DELETE | ACL_TRUNCATE | ACL_INSERT;
    if (access == TableAccess::Read)
        rights |= ACL_SELECT;
    AclResult result = pg_class_aclcheck(relid, GetUserId(), rights);
    if (result != ACLCHECK_OK)
        aclcheck_error(result, objtype, rv->relname);
}

}  // namespace

Relation open_partitioned_table(const TriggerArgs &args, TableAccess access) {
    LOCKMODE lockmode = table_access_lockmode(access);
    // Rights are checked before the lock is queued for, as LOCK TABLE does:
    // otherwise any role could point a view's trigger at a table it may not
    // touch and hold up the owner's sessions behind its lock request.
    Oid relid =
        RangeVarGetRelidExtended(makeRangeVar(pstrdup(args.schema), pstrdup(args.table), -1),
                                 lockmode, 0, check_table_access, &access);
    Relation rel = table_open(relid, NoLock);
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
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("%s: view and partitions with different columns are not supported",
                               funcname)));
    return layout;
}

void ap_get_new_partition_parameters(const TriggerArgs &args, Relation view, const char *funcname,
                                     HeapTuple new_row, PartitionTarget *new_target,
                                     HeapTuple old_row, PartitionTarget *old_target) {
    Relation table = open_partitioned_table(args, TableAccess::Read);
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

    *new_target = ap_get_new_partition_parameters_by_datum(new_key, keytype, args);
    if (old_row != nullptr)
        *old_target = ap_get_new_partition_parameters_by_datum(old_key, keytype, args);
}

PartitionTarget ap_get_new_partition_parameters_by_datum(Datum key, Oid keytype,
                                                         const TriggerArgs &args) {
    switch (keytype) {
    case INT2OID: return integer_target(DatumGetInt16(key), IntKeyWidth::k16, args);
    case INT4OID: return integer_target(DatumGetInt32(key), IntKeyWidth::k32, args);
    case INT8OID: return integer_target(DatumGetInt64(key), IntKeyWidth::k64, args);
    case DATEOID:
    case TIMESTAMPOID:
    case TIMESTAMPTZOID: return date_target(key, keytype, args);
    default:
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("unsupported type OID: %u", keytype)));
    }
    pg_unreachable();
}

}  // namespace crv::autopart
