// Stand-ins for the items of the host's extended interface that the sharding
// library reads or sets.  Stock PostgreSQL 17 has none of them: each item
// keeps the value or the call here, and the sharding code uses it as it would
// use the host's.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "utils/hsearch.h"
CRV_PG_END

namespace crv::host {

// Host settings without a prefix cannot be defined by an extension, and
// SetConfigOption on an unknown name raises.  They are constants here, at the
// values a server without CSN snapshots runs with.
inline constexpr bool enable_csn_snapshot = false;
inline constexpr bool enable_csn_wal = false;
inline constexpr int min_clog_size = 0;
inline constexpr bool track_fdw_wait_timing = false;

// The host's per-backend network statistics: bytes the transport received
// and sent, and nanoseconds spent waiting for it.  Stock 17 keeps no such
// record; it is a variable here, filled the same way.  The host collects
// the byte counts into its server-wide network statistics; here every
// addition also goes to those totals at once (quillet_stats.hpp).
enum class NetDirection { kReceived, kSent };

void pgstat_netusage_add(uint64 received, uint64 sent);

template <NetDirection direction>
struct NetByteCount {
    uint64 count;

    NetByteCount &operator+=(uint64 bytes) {
        count += bytes;
        if constexpr (direction == NetDirection::kReceived)
            pgstat_netusage_add(bytes, 0);
        else
            pgstat_netusage_add(0, bytes);
        return *this;
    }
};

struct NetUsage {
    NetByteCount<NetDirection::kReceived> bytes_received;
    NetByteCount<NetDirection::kSent> bytes_sent;
    uint64 wait_time;
};
extern NetUsage pgNetUsage;

// Distributed mode of the host: kept, read by nothing in a stock server.
void SetDistributedMode(bool on);
bool IsDistributedMode();

// The variables the host reads when it copies session settings into remote
// sessions.  The sharding library binds its three sync settings to them and
// rebuilds the two hashes (keys: addresses of setting variables).
extern bool sync_cluster_settings;
extern char *sync_cluster_settings_blacklist;
extern char *sync_cluster_settings_forcelist;
extern HTAB *sync_cluster_settings_blacklist_hash;
extern HTAB *sync_cluster_settings_forcelist_hash;

// The host calls this hook while it processes interrupts.  Stock 17 has no
// such call; the variable is kept so the library installs its handler as it
// would on the host.
using process_interrupts_hook_type = void (*)(void);
extern process_interrupts_hook_type process_interrupts_hook;

// The host calls this hook before it creates the directories of a new
// tablespace at `location` (the second value is the host's own; its result
// is returned to the host).  Stock 17 has no such call: the library's
// utility hook calls it before CREATE TABLESPACE runs.
using pre_create_tablespace_directories_hook_type = int (*)(const char *location, Oid spcoid);
extern pre_create_tablespace_directories_hook_type pre_create_tablespace_directories_hook;

// The host's process-priority limiter, called at every interrupt check.
// Stock 17 has no priority limiter: nothing to do.
void limit_process_priority();

// The host's postgres_fdw keeps the CSN of the current distributed
// transaction; stock postgres_fdw keeps none, so there is nothing to clear.
void postgres_fdw_clear_csn();

// Host statistics of the time a transaction spends in its phases: the time
// between the start and the end of phase n (microseconds) adds to slot n of
// the transaction-time record (quillet_stats.hpp).
void pgstat_xact_time_start_phase(int phase);
void pgstat_xact_time_end_phase(int phase);

// Host statistics of the monitor workers: a broken deadlock, a committed and
// an aborted prepared transaction, an error of a routine, each added to the
// shared monitor record at once; so the flushes of the monitor and CSN
// statistics have nothing left to do.
void pgstat_monitor_report(bool deadlock, bool committed, bool aborted, bool error);
void pgstat_monitor_flush(bool force);
void pgstat_csn_flush(bool force);

// The host calls this hook in a backend whose lock wait has lasted the
// deadlock timeout (false: the server's own check found no deadlock).
// Stock 17 has no such call; the deadlock detector polls the lock waits of
// its server instead (see docs/host-stand-ins.md).
using deadlock_timeout_hook_type = void (*)(bool deadlock_found);
extern deadlock_timeout_hook_type deadlock_timeout_hook;

}  // namespace crv::host
