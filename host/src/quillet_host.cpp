// Stand-ins for the host interface the sharding library uses; see
// quillet_host.hpp and docs/host-stand-ins.md.
#include "host/pg.hpp"
#include "host/quillet_host.hpp"

namespace crv::host {

namespace {
// Ordinary process memory: SetDistributedMode changes it for the calling process alone, not for
// other running backends.
bool distributed_mode = false;
}  // namespace

NetUsage pgNetUsage = {};

void SetDistributedMode(bool on) { distributed_mode = on; }
bool IsDistributedMode() { return distributed_mode; }

bool sync_cluster_settings = true;
char *sync_cluster_settings_blacklist = nullptr;
char *sync_cluster_settings_forcelist = nullptr;
HTAB *sync_cluster_settings_blacklist_hash = nullptr;
HTAB *sync_cluster_settings_forcelist_hash = nullptr;

// Both pointers start null and are only defined here, so a caller must test them first.
process_interrupts_hook_type process_interrupts_hook = nullptr;
pre_create_tablespace_directories_hook_type pre_create_tablespace_directories_hook = nullptr;

// This body and the next three are empty: calls return at once, and the flush flags are ignored.
void limit_process_priority() {}

void postgres_fdw_clear_csn() {}

void pgstat_monitor_flush(bool) {}
void pgstat_csn_flush(bool) {}

deadlock_timeout_hook_type deadlock_timeout_hook = nullptr;

}  // namespace crv::host
