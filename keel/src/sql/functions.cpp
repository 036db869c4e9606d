// SQL functions of the worker's interfaces: the transport status, the phase
// timing table and the debug restart.
//
// This folder is keel's SQL interface: the functions of the extension script
// (this file and functions_manage.cpp, which posts cluster changes to the
// worker through the request slots), called by SQL backends.  The right they
// ask for is in basics/rights; the callbacks on cluster events, with their
// own registration functions, are in callbacks/.
#include "host/pg.hpp"

// Backends run these functions in two ways. The readers copy shared state into palloc'd memory, or
// walk the timing table under its lock, and put one row per item into a tuplestore. The actions
// check the caller's right first, then reset the timings, post a request to the worker or start
// the demotion. The readers themselves check no right.
CRV_PG_BEGIN
#include "funcapi.h"
#include "access/xlog.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/hsearch.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"

PGDLLEXPORT Datum keel_kt_status(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_nc_status(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_debug_measure(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_debug_measure_reset(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_pg_fatal_restart(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_pg_demote(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_nodes(PG_FUNCTION_ARGS);
// The server looks up this record when it resolves a C-language function and raises an error if it
// is missing, so a new function needs both a declaration and this line.
PG_FUNCTION_INFO_V1(keel_kt_status);
PG_FUNCTION_INFO_V1(keel_nc_status);
PG_FUNCTION_INFO_V1(keel_debug_measure);
PG_FUNCTION_INFO_V1(keel_debug_measure_reset);
PG_FUNCTION_INFO_V1(keel_pg_fatal_restart);
PG_FUNCTION_INFO_V1(keel_pg_demote);
PG_FUNCTION_INFO_V1(keel_nodes);
CRV_PG_END

#include "config/keel_conf.hpp"
#include "basics/settings.hpp"
#include "basics/log.hpp"
#include "basics/measure.hpp"
#include "basics/requests.hpp"
#include "basics/rights.hpp"
#include "basics/shmem.hpp"
#include "transport/transport.hpp"
#include "core/node_states.hpp"
#include "server/restart.hpp"

using namespace keel;

namespace {

// The fill callback for a request that carries no arguments.
void no_args(void *) {}

}  // namespace

// The first row is this node itself, built from its own settings; the rows after it come from the
// transport's status entries.
Datum keel_kt_status(PG_FUNCTION_ARGS) {
    // Checks that the caller accepts a set and creates the tuplestore. With flags 0 the row type
    // comes from the SQL declaration, so the values arrays must match its columns in number, type
    // and order.
    InitMaterializedSRF(fcinfo, 0);
    auto *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);
    Datum values[6];
    // This node has no connection to itself, so state, since and established are null in its row,
    // and their values stay unset.
    bool nulls[6] = {false, false, false, true, true, true};
    values[0] = Int32GetDatum(keel_id);
    values[1] = CStringGetTextDatum(keel_host ? keel_host : "");
    values[2] = Int32GetDatum(keel_port);
    tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);

    auto *entries = static_cast<KtStatusEntry *>(palloc(sizeof(KtStatusEntry) * kKeelMaxNodes));
    int n = kt_status_read(entries, kKeelMaxNodes);
    for (int i = 0; i < n; i++) {
        const KtStatusEntry &e = entries[i];
        // A since below 1 means no time is known: the column is null rather than a date in 1970.
        bool enulls[6] = {false, false, false, false, e.since < 1, false};
        values[0] = Int32GetDatum(e.node_id);
        values[1] = CStringGetTextDatum(e.host);
        values[2] = Int32GetDatum(e.port);
        values[3] = CStringGetTextDatum(kt_state_name(e.state));
        values[4] = TimestampTzGetDatum(time_t_to_timestamptz(static_cast<pg_time_t>(e.since)));
        values[5] = Int32GetDatum(e.established);
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, enulls);
    }
    // The rows travel in the tuplestore, so this return value carries nothing.
    return (Datum)0;
}

Datum keel_nc_status(PG_FUNCTION_ARGS) {
    InitMaterializedSRF(fcinfo, 0);
    auto *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);
    auto *view = static_cast<KeelNodeView *>(palloc(sizeof(KeelNodeView)));
    // Rows are built from this local copy, so a change the worker makes meanwhile does not reach a
    // row half built.
    keel_seq_read(&keel_shared->node_view.seq, view, &keel_shared->node_view, sizeof(KeelNodeView));
    for (int i = 0; i < Min(view->count, kKeelMaxNodes); i++) {
        const KeelNodeViewEntry &e = view->entries[i];
        Datum values[6];
        // The heartbeat time is null for this node's own row and for a node with no heartbeat
        // second recorded.
        bool nulls[6] = {false, false, false, false, false, e.node_id == keel_id || e.hb_sec < 1};
        values[0] = Int32GetDatum(e.node_id);
        values[1] = Int32GetDatum(e.leader_id);
        values[2] = Int32GetDatum(e.term);
        values[3] = Int32GetDatum(e.online ? 1 : 0);
        values[4] = CStringGetTextDatum(node_state_name(e.state));
        // TimestampTz counts microseconds, hence the division: 1,500,000 ns adds 1500.
        TimestampTz hb = time_t_to_timestamptz(static_cast<pg_time_t>(e.hb_sec)) + e.hb_nsec / 1000;
        values[5] = TimestampTzGetDatum(hb);
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    return (Datum)0;
}

Datum keel_debug_measure(PG_FUNCTION_ARGS) {
    InitMaterializedSRF(fcinfo, 0);
    auto *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);
    // Held for the whole scan, since entries must not change or vanish under it. If building a row
    // raises an error, the transaction's abort releases the lock.
    LWLockAcquire(keel_shared->timing_lock, LW_EXCLUSIVE);
    HASH_SEQ_STATUS seq;
    hash_seq_init(&seq, keel_measure_table);
    // The loop runs until hash_seq_search returns null, which also ends the scan; leaving it early
    // would need hash_seq_term.
    while (auto *e = static_cast<KeelMeasureTime *>(hash_seq_search(&seq))) {
        if (e->name[0] == '\0')
            continue;
        Datum values[1 + kKeelMeasureBands];
        bool nulls[1 + kKeelMeasureBands] = {};
        values[0] = CStringGetTextDatum(e->name);
        for (int i = 0; i < kKeelMeasureBands; i++)
            values[1 + i] = Int32GetDatum(e->counters[i]);
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    LWLockRelease(keel_shared->timing_lock);
    return (Datum)0;
}

Datum keel_debug_measure_reset(PG_FUNCTION_ARGS) {
    (void)fcinfo;
    keel_require_cluster_manager();
    measure_reset(nullptr);
    PG_RETURN_VOID();
}

Datum keel_pg_fatal_restart(PG_FUNCTION_ARGS) {
    (void)fcinfo;
    keel_require_cluster_manager();
    // The answer is dropped: the SQL function returns void whether or not the request was taken.
    keel_slot_request(&keel_shared->fatal_restart, no_args, nullptr, false);
    PG_RETURN_VOID();
}

// A debug aid: the server restarts as a standby.
Datum keel_pg_demote(PG_FUNCTION_ARGS) {
    (void)fcinfo;
    keel_require_cluster_manager();
    KEEL_MSG(LOG, "keel_pg_demote() SQL function called");
    if (RecoveryInProgress())
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("recovery is in progress"),
                        errhint("keel_pg_demote function cannot be executed during recovery.")));
    // Reached only outside recovery, as a standby has nothing to step down from.
    if (!pgc_perform_demote_now())
        ereport(ERROR, (errmsg_internal("[Keel] could not start the demotion")));
    PG_RETURN_VOID();
}

// One row per configured node: id, host, server port.
Datum keel_nodes(PG_FUNCTION_ARGS) {
    InitMaterializedSRF(fcinfo, 0);
    auto *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);
    // Sized for the largest cluster, so the read needs no count beforehand.
    auto *nodes = static_cast<KcNodeAddress *>(palloc(sizeof(KcNodeAddress) * kKeelMaxNodes));
    int n = kc_addresses_read(nodes, kKeelMaxNodes);
    for (int i = 0; i < n; i++) {
        Datum values[3] = {Int32GetDatum(nodes[i].node_id), CStringGetTextDatum(nodes[i].host),
                           Int32GetDatum(nodes[i].pg_port)};
        bool nulls[3] = {};
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    return (Datum)0;
}
