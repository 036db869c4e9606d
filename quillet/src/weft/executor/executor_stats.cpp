// Relation statistics in the executor worker: sending a relation's planner
// statistics to the node that asks, and storing the statistics another node
// sends.  Without the host's statistics functions the rows are stock
// pg_statistic rows of the relation (same server version on both ends).
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/relation.h"
#include "access/table.h"
#include "access/xact.h"
#include "catalog/indexing.h"
#include "catalog/namespace.h"
#include "catalog/pg_statistic.h"
#include "catalog/pg_type.h"
#include "executor/tuptable.h"
#include "libpq/pqformat.h"
#include "utils/acl.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "pgstat.h"
#include "storage/lmgr.h"
#include "utils/fmgroids.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/rls.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"
CRV_PG_END

#include "foreign_servers/foreign.hpp"
#include "host/quillet_stats.hpp"
#include "catalog/meta.hpp"
#include "weft/stream/stream.hpp"
#include "weft/weft_relstats.hpp"
#include "weft/executor/executor.hpp"

namespace quillet {

namespace {

void push_step(ErrorContextCallback *step, const char *text) {
    step->callback = [](void *arg) { errcontext("%s", static_cast<const char *>(arg)); };
    step->arg = const_cast<char *>(text);
    step->previous = error_context_stack;
    error_context_stack = step;
}

// The relation, locked without waiting; InvalidOid when it does not exist
// (tolerated) or another session holds a conflicting lock.
Oid lookup_locked(const char *nspname, const char *relname, LOCKMODE mode, bool missing_ok) {
    RangeVar *rv = makeRangeVar(pstrdup(nspname), pstrdup(relname), -1);
    return RangeVarGetRelidExtended(rv, mode, (missing_ok ? RVR_MISSING_OK : 0) | RVR_SKIP_LOCKED,
                                    nullptr, nullptr);
}

// Every row of the relation, its inheritance tree's included, with no time
// bound: the host's option has no stock counterpart.
void send_statistic_rows(Oid relid, uint32 channel) {
    List *rows = crv::host::ExtractRelationStatistics(relid, true, MIN_TIMESTAMP);
    foreach_ptr(HeapTupleData, tuple, rows) SendTuple(channel, tuple);
    list_free_deep(rows);
}

// The type the values of a statistics slot of this kind hold for a column of
// this type, as ANALYZE makes them; InvalidOid: any (a kind an extension
// defines and reads itself).
Oid slot_values_type(int16 kind, Oid column_type) {
    switch (kind) {
    case STATISTIC_KIND_MCV:
    case STATISTIC_KIND_HISTOGRAM:
    case STATISTIC_KIND_BOUNDS_HISTOGRAM: {
        Oid range = get_multirange_range(column_type);
        return kind == STATISTIC_KIND_BOUNDS_HISTOGRAM && OidIsValid(range) ? range : column_type;
    }
    case STATISTIC_KIND_MCELEM:
        return getBaseType(column_type) == TSVECTOROID ? TEXTOID
                                                       : get_base_element_type(column_type);
    case STATISTIC_KIND_RANGE_LENGTH_HISTOGRAM: return FLOAT8OID;
    default: return kind >= 100 ? InvalidOid : static_cast<Oid>(-1);
    }
}

// The planner reads the values of a row with the column's own operators:
// values of another type (a peer's bug or forgery) would be read as garbage.
void check_statistic_row(Oid relid, const Datum *values, const bool *nulls) {
    int16 attnum = DatumGetInt16(values[Anum_pg_statistic_staattnum - 1]);
    Oid column_type = get_atttype(relid, attnum);
    if (!OidIsValid(column_type))
        ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                        errmsg("cannot set statistics: column %d does not exist", attnum)));
    for (int slot = 0; slot < STATISTIC_NUM_SLOTS; slot++) {
        int values_at = Anum_pg_statistic_stavalues1 - 1 + slot;
        if (nulls[values_at])
            continue;
        int16 kind = DatumGetInt16(values[Anum_pg_statistic_stakind1 - 1 + slot]);
        Oid want = slot_values_type(kind, column_type);
        Oid have = ARR_ELEMTYPE(DatumGetArrayTypeP(values[values_at]));
        if (want == InvalidOid || have == want)
            continue;
        ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                        errmsg("cannot set statistics: column %d holds %s, the values sent are %s",
                               attnum, format_type_be(column_type),
                               format_type_extended(have, -1, FORMAT_TYPE_ALLOW_INVALID))));
    }
}

// Replaces the rows of one column (and inheritance flag) with the sender's,
// re-pointed at this node's relation and at the column of the position sent.
void store_statistic_rows(Oid relid, List *tuples) {
    Relation target = relation_open(relid, NoLock);  // locked by the caller
    Relation statistic = table_open(StatisticRelationId, RowExclusiveLock);
    TupleDesc desc = RelationGetDescr(statistic);
    ListCell *cell;
    foreach (cell, tuples) {
        auto *sent = static_cast<HeapTuple>(lfirst(cell));
        Datum values[Natts_pg_statistic];
        bool nulls[Natts_pg_statistic];
        heap_deform_tuple(sent, desc, values, nulls);
        int position = DatumGetInt16(values[Anum_pg_statistic_staattnum - 1]);
        AttrNumber attnum = AttnumOfLivePosition(target, position);
        if (attnum == InvalidAttrNumber)
            ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION),
                            errmsg("malformed MT_SET_RELATION_STATS request"),
                            errdetail("Column %d of \"%s\" does not exist.", position,
                                      RelationGetRelationName(target))));
        values[Anum_pg_statistic_starelid - 1] = ObjectIdGetDatum(relid);
        values[Anum_pg_statistic_staattnum - 1] = Int16GetDatum(attnum);
        check_statistic_row(relid, values, nulls);
        HeapTuple row = heap_form_tuple(desc, values, nulls);
        HeapTuple old = SearchSysCacheCopy3(STATRELATTINH, ObjectIdGetDatum(relid),
                                            values[Anum_pg_statistic_staattnum - 1],
                                            values[Anum_pg_statistic_stainherit - 1]);
        if (HeapTupleIsValid(old)) {
            CatalogTupleUpdate(statistic, &old->t_self, row);
            heap_freetuple(old);
        } else {
            CatalogTupleInsert(statistic, row);
        }
        heap_freetuple(row);
    }
    table_close(statistic, RowExclusiveLock);
    relation_close(target, NoLock);
    CommandCounterIncrement();
}

}  // namespace

void ExecutorGetRelationStats(const MpMessage &request, StringInfo body) {
    ErrorContextCallback step;
    push_step(&step, "while processing MT_GET_RELATION_STATS message");
    const char *nspname = pq_getmsgstring(body);
    const char *relname = pq_getmsgstring(body);
    const char *rolename = pq_getmsgstring(body);
    (void)pq_getmsgint64(body);  // the host's extraction option: stock has one form
    pq_getmsgend(body);
    SetCurrentStatementStartTimestamp();
    pgstat_report_activity(STATE_RUNNING,
                           psprintf("getting statistics about \"%s\".\"%s\"", nspname, relname));
    weftworm_start_tx(nullptr);
    uint32 channel = request.header.channel_id;
    StreamSubscribeForMessage(&request);
    PushActiveSnapshot(GetTransactionSnapshot());
    StreamReceiverPoll();
    Oid relid = lookup_locked(nspname, relname, AccessShareLock, true);
    if (OidIsValid(relid)) {
        CheckRoleSelectPermission(relid, rolename);
        // As pg_stats: the most common values of rows a policy hides from
        // the role would show them.
        if (check_enable_rls(relid, get_role_oid(rolename, false), true) != RLS_ENABLED) {
            ereport(DEBUG1, (errmsg("sending result for \"%s\".\"%s\"", nspname, relname)));
            send_statistic_rows(relid, channel);
        }
    }
    SendEOT(channel);
    PopActiveSnapshot();
    StreamUnsubscribe(channel);
    weftworm_end_tx();
    error_context_stack = step.previous;
}

void ExecutorSetRelationStats(const MpMessage &request, StringInfo body) {
    ErrorContextCallback step;
    push_step(&step, "while processing MT_SET_RELATION_STATS message");
    weftworm_start_tx(nullptr);
    uint32 channel = request.header.channel_id;
    StreamSubscribeForMessage(&request);
    SetCurrentStatementStartTimestamp();
    PushActiveSnapshot(GetTransactionSnapshot());
    SetRelationStatsRequest *req = WeftReadSetRelationStatsRequest(body, channel);
    pgstat_report_activity(STATE_RUNNING, psprintf("setting statistics for \"%s\".\"%s\"",
                                                   req->nspname, req->relname));
    StreamReceiverPoll();
    // Statistics are written by this job: its transaction may write.
    XactReadOnly = false;
    bool failed = true;
    Oid relid = lookup_locked(req->nspname, req->relname, ShareUpdateExclusiveLock, false);
    if (OidIsValid(relid)) {
        char *mine = GetAttrsDefinition(req->nspname, req->relname);
        if (strcmp(mine, req->attrs_definition) != 0)
            ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                            errmsg("cannot set statistics: table definitions do not match")));
        if (req->tuples != NIL) {
            CheckRoleSelectPermission(relid, req->username);
            // Statistics steer every plan on the relation: storing them takes
            // what ANALYZE takes.
            if (pg_class_aclcheck(relid, get_role_oid(req->username, false), ACL_MAINTAIN) !=
                ACLCHECK_OK)
                ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                                errmsg("permission denied to set statistics of \"%s\".\"%s\"",
                                       req->nspname, req->relname),
                                errdetail("Role \"%s\" needs the MAINTAIN privilege on it.",
                                          req->username)));
            store_statistic_rows(relid, req->tuples);
            uint64 bytes = 0;
            foreach_ptr(HeapTupleData, tuple, req->tuples) bytes += tuple->t_len;
            crv::host::pgstat_foreign_stat_bytes_report(bytes);
        }
        failed = false;
    }
    TupleDesc desc = CreateTemplateTupleDesc(1);
    TupleDescInitEntry(desc, 1, "failed", BOOLOID, -1, 0);
    Datum value = BoolGetDatum(failed);
    bool isnull = false;
    HeapTuple answer = heap_form_tuple(desc, &value, &isnull);
    SendTuple(channel, answer);
    SendEOT(channel);
    PopActiveSnapshot();
    StreamUnsubscribe(channel);
    weftworm_end_tx();
    error_context_stack = step.previous;
}

}  // namespace quillet
