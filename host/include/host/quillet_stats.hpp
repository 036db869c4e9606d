// Stand-ins for the host's cumulative statistics and the in-doubt list that
// the sharding library shows from SQL.  Stock PostgreSQL 17 keeps none of
// them: the counters live in a small shared-memory block of their own
// ("quillet_host_stats"), asked for from the library's shared-memory hooks,
// and are added to where the library already reports to the host (the
// monitor workers, the transaction callback, the transport's byte counts).
// Each fetch function returns its record as the host lays it out: 8-byte
// values in column order, the last one the time the counters started.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/pg_list.h"
#include "utils/timestamp.h"
CRV_PG_END

namespace crv::host {

inline constexpr int kCsnStatSlots = 12;
inline constexpr int kForeignStatBytesSlots = 2;
inline constexpr int kNetUsageSlots = 3;
inline constexpr int kMonitorSlots = 5;
inline constexpr int kXactTimeSlots = 9;
// Phases of the transaction-time statistics: phase n adds to slot n.
inline constexpr int kXactTimePhases = kXactTimeSlots - 1;

Size quillet_stats_shmem_size();
// Creates or attaches the block; call under AddinShmemInitLock.
void quillet_stats_shmem_init();

// Server-wide totals of the transport's byte counts, fed by pgNetUsage.
void pgstat_netusage_add(uint64 received, uint64 sent);
// Bytes of relation statistics an executor worker stored.
void pgstat_foreign_stat_bytes_report(uint64 bytes);

// The records, palloc'd in the current memory context.  Before the block
// exists (the library not preloaded) every count reads 0.
int64 *pgstat_fetch_csn();
int64 *pgstat_fetch_foreign_stat_bytes();
uint64 *pgstat_fetch_stat_netusage();
int64 *pgstat_fetch_monitor();
int64 *pgstat_fetch_stat_xact_time();

// One prepared transaction of a distributed transaction whose outcome this
// node has not learnt yet.
struct InDoubtXact {
    TransactionId xid;
    uint64 start_ns;  // CLOCK_MONOTONIC nanoseconds when it was prepared; 0: unknown
};

// The server's prepared transactions (all databases) whose global
// identifier `is_distributed_gid` accepts, oldest first; a list of
// palloc'd InDoubtXact in the current memory context.  Runs a query: call
// inside a transaction.
List *GetInDoubtList(bool (*is_distributed_gid)(const char *gid));

// CLOCK_MONOTONIC in nanoseconds, the clock of InDoubtXact.start_ns.
uint64 monotonic_now_ns();

// The planner statistics of a relation as rows of pg_statistic (heap tuple
// copies in the current memory context, values out of line brought in), or NIL: rows of the relation's
// own data, and with `with_inherited` also those of its inheritance tree.
// Stock keeps no time of its rows; the relation's last analyze (manual or
// automatic, from the cumulative statistics) stands for it, and a relation
// last analyzed before `since` gives NIL.
List *ExtractRelationStatistics(Oid relid, bool with_inherited, TimestampTz since);

}  // namespace crv::host
