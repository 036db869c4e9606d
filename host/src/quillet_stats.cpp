// The host's cumulative statistics of the sharding library, its in-doubt
// list and its relation-statistics extraction (see quillet_stats.hpp and
// docs/host-stand-ins.md).
#include "host/quillet_stats.hpp"
#include "host/quillet_host.hpp"

CRV_PG_BEGIN
#include <time.h>
#include "access/genam.h"
#include "access/heaptoast.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "catalog/pg_statistic.h"
#include "executor/spi.h"
#include "pgstat.h"
#include "port/atomics.h"
#include "portability/instr_time.h"
#include "storage/shmem.h"
#include "utils/fmgroids.h"
#include "utils/rel.h"
CRV_PG_END

#include <cstring>

namespace crv::host {

namespace {

// Every counter is a lone atomic: readers may see one counter of a record
// updated and the next not yet, as with the server's own statistics.
struct HostStats {
    TimestampTz started;  // set once when the block is created
    pg_atomic_uint64 foreign_stat_bytes;
    pg_atomic_uint64 net_received;
    pg_atomic_uint64 net_sent;
    pg_atomic_uint64 monitor[kMonitorSlots - 1];  // deadlocks, aborted, committed, errors
    pg_atomic_uint64 xact_time[kXactTimePhases];  // nanoseconds per phase
};

HostStats *host_stats = nullptr;

// Start of each open phase of this backend's transaction-time statistics.
instr_time phase_start[kXactTimePhases];
bool phase_open[kXactTimePhases];

enum MonitorSlot { kDeadlocks = 0, kAborted = 1, kCommitted = 2, kErrors = 3 };

void add(pg_atomic_uint64 *counter, uint64 value) {
    if (host_stats != nullptr && value != 0)
        pg_atomic_fetch_add_u64(counter, value);
}

uint64 load(pg_atomic_uint64 *counter) {
    return host_stats != nullptr ? pg_atomic_read_u64(counter) : 0;
}

TimestampTz started() { return host_stats != nullptr ? host_stats->started : 0; }

template <typename T>
T *new_record(int slots) {
    return static_cast<T *>(palloc0(sizeof(T) * slots));
}

}  // namespace

Size quillet_stats_shmem_size() { return MAXALIGN(sizeof(HostStats)); }

void quillet_stats_shmem_init() {
    bool found;
    host_stats = static_cast<HostStats *>(
        ShmemInitStruct("quillet_host_stats", quillet_stats_shmem_size(), &found));
    if (found)
        return;
    host_stats->started = GetCurrentTimestamp();
    pg_atomic_init_u64(&host_stats->foreign_stat_bytes, 0);
    pg_atomic_init_u64(&host_stats->net_received, 0);
    pg_atomic_init_u64(&host_stats->net_sent, 0);
    for (auto &counter : host_stats->monitor)
        pg_atomic_init_u64(&counter, 0);
    for (auto &counter : host_stats->xact_time)
        pg_atomic_init_u64(&counter, 0);
}

void pgstat_netusage_add(uint64 received, uint64 sent) {
    if (host_stats == nullptr)
        return;
    add(&host_stats->net_received, received);
    add(&host_stats->net_sent, sent);
}

void pgstat_foreign_stat_bytes_report(uint64 bytes) {
    if (host_stats != nullptr)
        add(&host_stats->foreign_stat_bytes, bytes);
}

void pgstat_monitor_report(bool deadlock, bool committed, bool aborted, bool error) {
    if (host_stats == nullptr)
        return;
    add(&host_stats->monitor[kDeadlocks], deadlock ? 1 : 0);
    add(&host_stats->monitor[kAborted], aborted ? 1 : 0);
    add(&host_stats->monitor[kCommitted], committed ? 1 : 0);
    add(&host_stats->monitor[kErrors], error ? 1 : 0);
}

void pgstat_xact_time_start_phase(int phase) {
    if (phase < 0 || phase >= kXactTimePhases)
        return;
    INSTR_TIME_SET_CURRENT(phase_start[phase]);
    phase_open[phase] = true;
}

void pgstat_xact_time_end_phase(int phase) {
    if (phase < 0 || phase >= kXactTimePhases || !phase_open[phase])
        return;
    phase_open[phase] = false;
    instr_time elapsed;
    INSTR_TIME_SET_CURRENT(elapsed);
    INSTR_TIME_SUBTRACT(elapsed, phase_start[phase]);
    if (host_stats != nullptr)
        add(&host_stats->xact_time[phase], INSTR_TIME_GET_NANOSEC(elapsed));
}

int64 *pgstat_fetch_csn() {
    // CSN snapshots are off (enable_csn_snapshot): nothing is imported and
    // no CSN map is kept, so every figure stays 0.
    auto *record = new_record<int64>(kCsnStatSlots);
    record[kCsnStatSlots - 1] = started();
    return record;
}

int64 *pgstat_fetch_foreign_stat_bytes() {
    auto *record = new_record<int64>(kForeignStatBytesSlots);
    if (host_stats != nullptr)
        record[0] = static_cast<int64>(load(&host_stats->foreign_stat_bytes));
    record[1] = started();
    return record;
}

uint64 *pgstat_fetch_stat_netusage() {
    auto *record = new_record<uint64>(kNetUsageSlots);
    if (host_stats != nullptr) {
        record[0] = load(&host_stats->net_received);
        record[1] = load(&host_stats->net_sent);
    }
    record[2] = static_cast<uint64>(started());
    return record;
}

int64 *pgstat_fetch_monitor() {
    auto *record = new_record<int64>(kMonitorSlots);
    if (host_stats != nullptr)
        for (int i = 0; i < kMonitorSlots - 1; i++)
            record[i] = static_cast<int64>(load(&host_stats->monitor[i]));
    record[kMonitorSlots - 1] = started();
    return record;
}

// Phases last microseconds or less: they are summed in nanoseconds so that
// short ones are not lost, and shown in microseconds.
int64 *pgstat_fetch_stat_xact_time() {
    auto *record = new_record<int64>(kXactTimeSlots);
    if (host_stats != nullptr)
        for (int i = 0; i < kXactTimePhases; i++)
            record[i] = static_cast<int64>(load(&host_stats->xact_time[i]) / 1000);
    record[kXactTimeSlots - 1] = started();
    return record;
}

uint64 monotonic_now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64>(ts.tv_sec) * 1000000000ULL + static_cast<uint64>(ts.tv_nsec);
}

List *GetInDoubtList(bool (*is_distributed_gid)(const char *gid)) {
    MemoryContext caller = CurrentMemoryContext;
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    int rc = SPI_execute(
        "SELECT transaction, gid, prepared FROM pg_catalog.pg_prepared_xacts "
        "ORDER BY prepared",
        true, 0);
    if (rc != SPI_OK_SELECT)
        elog(ERROR, "SPI_execute failed: %d", rc);

    // The view gives the wall-clock time of PREPARE; the list carries the
    // monotonic clock, so the age is carried over from one to the other.
    TimestampTz now = GetCurrentTimestamp();
    uint64 mono_now = monotonic_now_ns();
    List *result = NIL;
    for (uint64 i = 0; i < SPI_processed; i++) {
        HeapTuple row = SPI_tuptable->vals[i];
        TupleDesc desc = SPI_tuptable->tupdesc;
        char *gid = SPI_getvalue(row, desc, 2);
        if (gid == nullptr || !is_distributed_gid(gid))
            continue;
        bool isnull;
        Datum xid = SPI_getbinval(row, desc, 1, &isnull);
        Datum prepared = SPI_getbinval(row, desc, 3, &isnull);
        uint64 start = 0;
        if (!isnull) {
            int64 age_us = now - DatumGetTimestampTz(prepared);
            uint64 age_ns = age_us > 0 ? static_cast<uint64>(age_us) * 1000 : 0;
            start = age_ns < mono_now ? mono_now - age_ns : 1;
        }
        auto *entry = static_cast<InDoubtXact *>(MemoryContextAlloc(caller, sizeof(InDoubtXact)));
        entry->xid = DatumGetTransactionId(xid);
        entry->start_ns = start;
        MemoryContext spi = MemoryContextSwitchTo(caller);
        result = lappend(result, entry);
        MemoryContextSwitchTo(spi);
    }
    SPI_finish();
    return result;
}

List *ExtractRelationStatistics(Oid relid, bool with_inherited, TimestampTz since) {
    if (since > MIN_TIMESTAMP) {
        PgStat_StatTabEntry *entry = pgstat_fetch_stat_tabentry(relid);
        TimestampTz analyzed = 0;
        if (entry != nullptr)
            analyzed = Max(entry->last_analyze_time, entry->last_autoanalyze_time);
        if (analyzed < since)
            return NIL;
    }

    Relation statistic = table_open(StatisticRelationId, AccessShareLock);
    ScanKeyData key;
    ScanKeyInit(&key, Anum_pg_statistic_starelid, BTEqualStrategyNumber, F_OIDEQ,
                ObjectIdGetDatum(relid));
    SysScanDesc scan =
        systable_beginscan(statistic, StatisticRelidAttnumInhIndexId, true, nullptr, 1, &key);
    List *result = NIL;
    HeapTuple tuple;
    while (HeapTupleIsValid(tuple = systable_getnext(scan))) {
        auto *form = reinterpret_cast<Form_pg_statistic>(GETSTRUCT(tuple));
        if (form->stainherit && !with_inherited)
            continue;
        // Long value arrays live out of line in pg_statistic's own storage:
        // the copy carries them, so that it means the same anywhere.
        HeapTuple copy = HeapTupleHasExternal(tuple)
                             ? toast_flatten_tuple(tuple, RelationGetDescr(statistic))
                             : heap_copytuple(tuple);
        result = lappend(result, copy);
    }
    systable_endscan(scan);
    table_close(statistic, AccessShareLock);
    return result;
}

}  // namespace crv::host
