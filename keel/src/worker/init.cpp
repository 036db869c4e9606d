// Library entry: settings, shared state, the host hooks and the registration
// of the keel worker.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "postmaster/bgworker.h"
#include "replication/slot.h"
#include "utils/guc.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
CRV_PG_END

#include "host/keel_ha.hpp"
#include "server/divergence.hpp"
#include "server/executor_check.hpp"
#include "config/keel_conf.hpp"
#include "controller/node_controller.hpp"
#include "basics/settings.hpp"
#include "basics/wal_heartbeat.hpp"
#include "basics/log.hpp"
#include "server/recovery.hpp"
#include "server/running_mark.hpp"
#include "basics/shmem.hpp"
#include "server/utility_hook.hpp"
#include "server/write_fence.hpp"

namespace keel {

namespace {

void register_keel_worker() {
    KEEL_MSG(LOG, "Registering Keel worker");
    if (!process_shared_preload_libraries_in_progress)
        return;
    BackgroundWorker worker;
    memset(&worker, 0, sizeof worker);
    snprintf(worker.bgw_library_name, BGW_MAXLEN, "keel");
    snprintf(worker.bgw_function_name, BGW_MAXLEN, "keel_main");
    snprintf(worker.bgw_name, BGW_MAXLEN, "Keel worker: node %d", keel_id);
    snprintf(worker.bgw_type, BGW_MAXLEN, "Keel worker");
    worker.bgw_flags = BGWORKER_SHMEM_ACCESS;
    worker.bgw_start_time = crv::host::kBgWorkerStartBeforeStartup;
    worker.bgw_restart_time = 5;
    worker.bgw_main_arg = (Datum)0;
    worker.bgw_notify_pid = 0;
    RegisterBackgroundWorker(&worker);
}

// The replication hooks answer from the configuration area.
const char *get_primary_conninfo_hook() { return kc_get_primary_conninfo(); }
const char *get_primary_slot_name_hook() { return kc_get_primary_slot_name(); }
const char *get_sync_standby_names_hook() { return kc_get_sync_standby_names(); }
const void *get_sync_rep_config_hook() { return kc_get_sync_rep_config(); }

// The forming node waits for this flag before it takes a role.
void consistency_reached_hook() { pg_atomic_write_u32(&keel_shared->consistency_reached, 1); }

}  // namespace

}  // namespace keel

void _PG_init(void) {
    using namespace keel;
    KEEL_MSG(LOG, "Initializing Keel extension");
    keel_hb_callback = keel_hb_receive;
    crv::host::keel_install_walmsg_redo();
    keel_shmem_install_hooks();
    keel_define_settings();
    MarkGUCPrefixReserved("keel");

    if (!keel_node_configured()) {
        KEEL_MSG(WARNING, "Keel worker start failed: keel.host, keel.port and keel.id must be set");
        return;
    }
    CheckSlotRequirements();
    keel_check_interrupted_rewind();
    // The control file is read by now; the start-up process starts later.
    if (process_shared_preload_libraries_in_progress && !IsUnderPostmaster)
        keel_remove_skipped_timelines();
    keel_check_and_mark_running();
    keel_check_socket_directories();
    pg_start_pg_as_replica();

    // Recovery and start-up hooks come with the recovery control; the
    // replication-setting hooks answer from keel.conf's area.
    keel_install_utility_hooks();
    crv::host::keel_install_log_signals();
    keel_install_divergence_hooks();
    keel_install_checkpoint_hook();
    crv::host::keel_include_replication_settings();
    // The source this node streamed from before the start is not trusted:
    // the start-up process would fetch its timeline history and stream
    // before the worker compares histories.  Only the worker sets one again.
    if (!IsUnderPostmaster)
        crv::host::keel_clear_replication_source();
    KEEL_MSG(LOG, "SetupExecutorStart");
    keel_install_executor_check();
    keel_install_write_fence();
    GetPrimaryConnInfo_hook = get_primary_conninfo_hook;
    GetPrimarySlotName_hook = get_primary_slot_name_hook;
    GetSyncRepStandbyNames_hook = get_sync_standby_names_hook;
    GetSyncRepConfig_hook = get_sync_rep_config_hook;
    ConsistencyReached_hook = consistency_reached_hook;

    register_keel_worker();
}
