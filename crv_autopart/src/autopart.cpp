// crv_autopart: INSTEAD OF triggers for a view over a range-partitioned
// table.  Each row written through the view gets the partition its key needs
// (created on first use), then goes into the partitioned table.
#include "host/pg.hpp"

#include "partition_create.hpp"
#include "partition_params.hpp"
#include "row_routing.hpp"
#include "trigger_call.hpp"

CRV_PG_BEGIN
#include "access/table.h"
#include "nodes/makefuncs.h"

PG_MODULE_MAGIC;

PGDLLEXPORT Datum ap_instead_of_insert_trigger_func(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum ap_instead_of_update_trigger_func(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(ap_instead_of_insert_trigger_func);
PG_FUNCTION_INFO_V1(ap_instead_of_update_trigger_func);
CRV_PG_END

using namespace crv::autopart;

namespace {

constexpr const char *kInsertFunc = "ap_instead_of_insert_trigger_func";
constexpr const char *kUpdateFunc = "ap_instead_of_update_trigger_func";

void create_partition_if_missing(const TriggerArgs &args, const PartitionTarget &target) {
    if (!partition_exists(args, target))
        ap_create_partition(args, target);
}

}  // namespace

Datum ap_instead_of_insert_trigger_func(PG_FUNCTION_ARGS) {
    TriggerData *trigdata = check_trigger_call(fcinfo, WriteEvent::Insert, kInsertFunc);
    TriggerArgs args = trigger_args(trigdata);
    Relation view = trigdata->tg_relation;
    HeapTuple row = trigdata->tg_trigtuple;

    PartitionTarget target;
    ap_get_new_partition_parameters(args, view, kInsertFunc, row, &target, nullptr, nullptr);
    create_partition_if_missing(args, target);

    Relation table = open_partitioned_table(args, TableAccess::Write);
    ViewLayout layout = match_view_columns(table, view, kInsertFunc);
    void *outer_reports = begin_statement_reports(fcinfo->flinfo);
    route_insert(table, view, layout, row);
    end_statement_reports(outer_reports);
    table_close(table, NoLock);

    // Returned as given: the view counts the row as inserted.
    return PointerGetDatum(row);
}

Datum ap_instead_of_update_trigger_func(PG_FUNCTION_ARGS) {
    TriggerData *trigdata = check_trigger_call(fcinfo, WriteEvent::Update, kUpdateFunc);
    TriggerArgs args = trigger_args(trigdata);
    Relation view = trigdata->tg_relation;

    PartitionTarget new_target;
    PartitionTarget old_target;
    ap_get_new_partition_parameters(args, view, kUpdateFunc, trigdata->tg_newtuple, &new_target,
                                    trigdata->tg_trigtuple, &old_target);
    // A key that stays in its range needs no partition the row is not in yet.
    if (strcmp(new_target.name, old_target.name) != 0)
        create_partition_if_missing(args, new_target);

    Relation table = open_partitioned_table(args, TableAccess::Write);
    ViewLayout layout = match_view_columns(table, view, kUpdateFunc);
    void *outer_reports = begin_statement_reports(fcinfo->flinfo);
    bool updated = route_update(table, view, layout, trigdata->tg_trigtuple, trigdata->tg_newtuple,
                                trigdata->tg_updatedcols);
    end_statement_reports(outer_reports);
    table_close(table, NoLock);

    // NULL skips the row: it was deleted or changed since the view read it.
    if (!updated)
        return PointerGetDatum(nullptr);
    return PointerGetDatum(trigdata->tg_newtuple);
}
