// SQL functions over the host's statistics records (transport bytes,
// relation statistics received, monitor outcomes, transaction times), the
// in-doubt list, and send_statistics, which ships a local relation's
// planner statistics to a relation of another replication group.
#include "stats/stats.hpp"

#include "host/quillet_stats.hpp"
#include "catalog/meta.hpp"
#include "pgfdw/pgfdw.hpp"
#include "quillet.hpp"
#include "ddl/routing.hpp"
#include "sql_runner/sql.hpp"
#include "weft/weft_relstats.hpp"

// Turns 64-bit slot arrays fetched from the host into single composite rows, lists in-doubt
// transactions as a set, and sends one relation's statistics to another group. Each single-row
// function pairs a column table with the slot array of the matching fetch; the two meet by
// position alone in MakeStatsRow, so their order must agree. The set-returning function fills a
// tuplestore and hands it back through the ReturnSetInfo. The sender resolves and locks the
// relation first, then extracts its statistics and passes them on with a description of its
// attributes.
CRV_PG_BEGIN
#include "access/htup_details.h"
#include "access/relation.h"
#include "catalog/namespace.h"
#include "catalog/objectaddress.h"
#include "nodes/makefuncs.h"
#include "catalog/pg_type.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"

#define STATS_FUNCTION(name)                  \
    PGDLLEXPORT Datum name(PG_FUNCTION_ARGS); \
    PG_FUNCTION_INFO_V1(name)

STATS_FUNCTION(pg_stat_get_foreign_stat_bytes);
STATS_FUNCTION(pg_stat_get_netusage);
STATS_FUNCTION(pg_stat_get_monitor);
STATS_FUNCTION(pg_stat_get_xact_time);
STATS_FUNCTION(pg_get_indoubt_xacts);
STATS_FUNCTION(send_statistics);
CRV_PG_END

#include <iterator>

namespace quillet {

namespace {

// Column i is filled from slot i in this table and the three below, so reordering entries here
// puts values under the wrong names without any error.
constexpr StatColumn kForeignStatBytesColumns[] = {
    {"foreign_stat_recv_bytes", INT8OID},
    {"stats_reset", TIMESTAMPTZOID},
};
constexpr StatColumn kNetUsageColumns[] = {
    {"netusage_recv_bytes", NUMERICOID},
    {"netusage_sent_bytes", NUMERICOID},
    {"stats_reset", TIMESTAMPTZOID},
};
constexpr StatColumn kMonitorColumns[] = {
    {"resolved_deadlocks", INT8OID}, {"aborted_xacts", INT8OID},
    {"committed_xacts", INT8OID},    {"errors", INT8OID},
    {"stats_reset", TIMESTAMPTZOID},
};
constexpr StatColumn kXactTimeColumns[] = {
    {"overall_committed_xact_time", INT8OID},
    {"overall_aborted_xact_time", INT8OID},
    {"overall_commit_time", INT8OID},
    {"local_commit_time", INT8OID},
    {"global_commit_time", INT8OID},
    {"overall_abort_time", INT8OID},
    {"local_abort_time", INT8OID},
    {"global_abort_time", INT8OID},
    {"stats_reset", TIMESTAMPTZOID},
};
// These compare lengths only: a slot added on the host side stops the build until a column is
// added here, but order and types stay unchecked.
static_assert(std::size(kForeignStatBytesColumns) == crv::host::kForeignStatBytesSlots);
static_assert(std::size(kNetUsageColumns) == crv::host::kNetUsageSlots);
static_assert(std::size(kMonitorColumns) == crv::host::kMonitorSlots);
static_assert(std::size(kXactTimeColumns) == crv::host::kXactTimeSlots);

// A record of int8 counts whose last slot is the reset time.
template <size_t N>
Datum counts_row(const StatColumn (&columns)[N], const int64 *slots) {
    // For the monitor row N is 5: slots 0 to 3 become int8 counts and slot 4 becomes stats_reset.
    Datum values[N];
    for (size_t i = 0; i + 1 < N; i++)
        values[i] = Int64GetDatum(slots[i]);
    // TimestampTz is itself a 64-bit integer, so the slot holds the reset time without conversion.
    values[N - 1] = TimestampTzGetDatum(slots[N - 1]);
    return MakeStatsRow(columns, N, values);
}

// An unsigned 64-bit count as numeric, exact above the int8 range.
Datum unsigned_numeric(uint64 value) {
    // The largest input, 18446744073709551615, has 20 digits and fits the buffer. Going through
    // text avoids int8, which ends at 9223372036854775807; the typmod of -1 puts no limit on
    // precision or scale.
    char text[32];
    snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(value));
    return DirectFunctionCall3(numeric_in, CStringGetDatum(text), ObjectIdGetDatum(InvalidOid),
                               Int32GetDatum(-1));
}

// The rows of pg_statistic hold values of the relation's columns, which
// stock shows only to those who may read them: so must the sender.  Checked
// while the name is looked up, before the relation is locked.
void check_select_right(const RangeVar *rv, Oid relid, Oid, void *) {
    // The lookup calls back even when the name matches nothing; returning here leaves the "does
    // not exist" error to RangeVarGetRelidExtended.
    if (!OidIsValid(relid))
        return;
    // The lookup may call back again if the name comes to mean another relation meanwhile, so the
    // check depends on nothing but the relid it is given.
    AclResult acl = pg_class_aclcheck(relid, GetUserId(), ACL_SELECT);
    if (acl != ACLCHECK_OK) {
        char relkind = get_rel_relkind(relid);
        aclcheck_error(acl, get_relkind_objtype(relkind), rv->relname);
    }
}

// Serves as the filter for GetInDoubtList: only whether the gid parses counts, and the parsed
// coordinator and xid are dropped.
bool is_distributed_gid(const char *gid) {
    int coordinator;
    uint64 xid;
    return ParseTwophaseGid(gid, &coordinator, &xid);
}

}  // namespace

Datum MakeStatsRow(const StatColumn *columns, int ncolumns, const Datum *values) {
    TupleDesc desc = CreateTemplateTupleDesc(ncolumns);
    for (int i = 0; i < ncolumns; i++)
        TupleDescInitEntry(desc, static_cast<AttrNumber>(i + 1), columns[i].name, columns[i].type,
                           -1, 0);
    // Blessing registers the anonymous row type, so that whoever receives the datum can find its
    // columns again. The zeroed nulls array then marks every column as present.
    desc = BlessTupleDesc(desc);
    bool *nulls = static_cast<bool *>(palloc0(sizeof(bool) * ncolumns));
    HeapTuple tuple = heap_form_tuple(desc, const_cast<Datum *>(values), nulls);
    return HeapTupleGetDatum(tuple);
}

}  // namespace quillet

Datum pg_stat_get_foreign_stat_bytes(PG_FUNCTION_ARGS) {
    return quillet::counts_row(quillet::kForeignStatBytesColumns,
                               crv::host::pgstat_fetch_foreign_stat_bytes());
}

Datum pg_stat_get_netusage(PG_FUNCTION_ARGS) {
    using namespace quillet;
    uint64 *slots = crv::host::pgstat_fetch_stat_netusage();
    Datum values[] = {unsigned_numeric(slots[0]), unsigned_numeric(slots[1]),
                      TimestampTzGetDatum(static_cast<TimestampTz>(slots[2]))};
    return MakeStatsRow(kNetUsageColumns, crv::host::kNetUsageSlots, values);
}

Datum pg_stat_get_monitor(PG_FUNCTION_ARGS) {
    return quillet::counts_row(quillet::kMonitorColumns, crv::host::pgstat_fetch_monitor());
}

Datum pg_stat_get_xact_time(PG_FUNCTION_ARGS) {
    return quillet::counts_row(quillet::kXactTimeColumns, crv::host::pgstat_fetch_stat_xact_time());
}

Datum pg_get_indoubt_xacts(PG_FUNCTION_ARGS) {
    using namespace quillet;
    PrepTuplestoreResult(fcinfo);
    auto *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);

    // The descriptor and the tuplestore are read after this function returns, so they must live in
    // per-query memory; the switch back keeps the rest out of it.
    MemoryContext old = MemoryContextSwitchTo(rsinfo->econtext->ecxt_per_query_memory);
    TupleDesc desc = CreateTemplateTupleDesc(2);
    TupleDescInitEntry(desc, 1, "xid", XIDOID, -1, 0);
    TupleDescInitEntry(desc, 2, "duration_msec", INT8OID, -1, 0);
    bool random_access = (rsinfo->allowedModes & SFRM_Materialize_Random) != 0;
    Tuplestorestate *store = tuplestore_begin_heap(random_access, false, work_mem);
    MemoryContextSwitchTo(old);

    List *xacts = crv::host::GetInDoubtList(is_distributed_gid);
    ListCell *lc;
    foreach (lc, xacts) {
        auto *xact = static_cast<crv::host::InDoubtXact *>(lfirst(lc));
        Datum values[2] = {TransactionIdGetDatum(xact->xid), 0};
        // A start_ns of 0 means no start time is known, and the duration is then NULL rather than
        // the time since the clock's origin.
        bool nulls[2] = {false, xact->start_ns == 0};
        if (xact->start_ns != 0) {
            // Subtracting as doubles lets a start later than now give a negative number instead of
            // wrapping. The division turns nanoseconds into milliseconds and the cast cuts the
            // fraction: 2500000 ns gives 2.
            double elapsed = static_cast<double>(crv::host::monotonic_now_ns()) -
                             static_cast<double>(xact->start_ns);
            values[1] = Int64GetDatum(static_cast<int64>(elapsed / 1000000.0));
        }
        // The tuplestore keeps its own copy of the row, so the arrays can be reused on the next
        // turn and the list freed afterwards.
        tuplestore_putvalues(store, desc, values, nulls);
    }
    list_free_deep(xacts);

    rsinfo->setResult = store;
    rsinfo->setDesc = desc;
    return static_cast<Datum>(0);
}

Datum send_statistics(PG_FUNCTION_ARGS) {
    using namespace quillet;
    // Must precede the argument reads below, since the PG_GETARG macros do not test for NULL.
    for (int i = 0; i < 5; i++)
        sanitize_param(fcinfo, i);
    char *nspname = text_to_cstring(PG_GETARG_TEXT_PP(0));
    char *relname = text_to_cstring(PG_GETARG_TEXT_PP(1));
    int32 rgid = PG_GETARG_INT32(2);
    char *target_nspname = text_to_cstring(PG_GETARG_TEXT_PP(3));
    char *target_relname = text_to_cstring(PG_GETARG_TEXT_PP(4));

    if (rgid == MyRgid)
        ereport(ERROR, (errmsg_internal("cannot send statistics to local server")));
    Oid server = ServerIdByRgid(rgid, nullptr);

    RangeVar *rv = makeRangeVar(nspname, relname, -1);
    // The lock is taken here, once check_select_right has passed, which is why relation_open below
    // asks for NoLock.
    Oid relid = RangeVarGetRelidExtended(rv, AccessShareLock, 0, check_select_right, nullptr);
    Relation rel = relation_open(relid, NoLock);

    char *attrs = GetAttrsDefinition(nspname, relname);
    List *stats = crv::host::ExtractRelationStatistics(RelationGetRelid(rel), false, MIN_TIMESTAMP);
    // Nothing is sent when the list is empty or when its first tuple has exactly one attribute;
    // later tuples are not looked at for this decision.
    if (stats != NIL &&
        HeapTupleHeaderGetNatts(static_cast<HeapTuple>(linitial(stats))->t_data) != 1)
        WeftSetRelationStats(server, target_nspname, target_relname, attrs, stats);

    list_free_deep(stats);
    relation_close(rel, AccessShareLock);
    pfree(rv);
    PG_RETURN_VOID();
}
