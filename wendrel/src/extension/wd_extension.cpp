// The wendrel library's entry: loaded by shared_preload_libraries, it
// defines the pooler's settings and registers the pooler worker.
//
// This folder is the only code that calls the server: the entry and the
// settings definition, the pooler worker's main, its system thread and
// start-up steps, the server calls behind client authentication and HBA,
// and the pooler-secret login check.  dedicated/ holds the session tracking
// that runs in the server backends the pooler opens.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "postmaster/bgworker.h"
#include "utils/guc.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
CRV_PG_END

#include <stdio.h>
#include <string.h>

#include "extension/dedicated/wd_dedicated_hooks.hpp"
#include "extension/wd_defaults_changes.hpp"
#include "extension/wd_guc_define.hpp"
#include "extension/wd_host_call.hpp"
#include "extension/wd_keel_shmem.hpp"
#include "host/shmem_hooks.hpp"
#include "extension/wd_host_glue.hpp"
#include "extension/dedicated/wd_host_session.hpp"
#include "extension/wd_pooler_secret.hpp"
#include "guc/wd_guc.hpp"
#include "logger/wd_log.hpp"

// The library the server loads the pooler worker from (a test build's copy
// has its own name).
#ifndef WD_LIBRARY_NAME
#define WD_LIBRARY_NAME "wendrel"
#endif

namespace {

constexpr int k_restart_seconds = 1;

int internal__node_id() {
    if (!wd_guc_s_equals(wd_gucs.cluster_mode, "keel"))
        return wd_guc_get_i(wd_gucs.cluster_node_id);
    const char *text = GetConfigOption("keel.id", false, false);
    int id = 0;
    if (!parse_int(text, &id, 0, NULL)) {
        ereport(LOG, errmsg("[WENDREL:E] %s: couldn't parse keel.id (%s)",
                            "wd_background_worker_init", text ? text : "(null)"));
        id = 0;
    }
    return id;
}

void internal__background_worker_init() {
    BackgroundWorker worker;
    memset(&worker, 0, sizeof worker);
    // The stock server opens a worker's database session only for workers
    // registered with the connection flag.
    worker.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
    worker.bgw_start_time = BgWorkerStart_ConsistentState;
    worker.bgw_restart_time = k_restart_seconds;
    snprintf(worker.bgw_library_name, BGW_MAXLEN, "%s", WD_LIBRARY_NAME);
    snprintf(worker.bgw_function_name, BGW_MAXLEN, "wd_main");
    snprintf(worker.bgw_type, BGW_MAXLEN, "Wendrel extension");
    snprintf(worker.bgw_name, BGW_MAXLEN, "wendrel (node-%i)", internal__node_id());
    worker.bgw_main_arg = (Datum)0;
    worker.bgw_notify_pid = 0;
    RegisterBackgroundWorker(&worker);
}

// The server's own hooks of later components: the keel event memory, the
// dedicated-session flags, the count of changed role and database defaults.
void internal__later_hooks() {
    wd_host::install();
    wd_defaults_changes_install();
    wd_dedicated_hooks_init();
    wd_dedicated_define_settings();
}

// The library's shared memory: the pooler secret, the keel event memory and
// the epoch of role and database defaults.
void internal__shmem_request() {
    wd_pooler_secret_shmem_request();
    wd_keel_shmem_request();
    wd_defaults_changes_shmem_request();
}

void internal__shmem_startup() {
    wd_pooler_secret_shmem_startup();
    wd_keel_shmem_startup();
    wd_defaults_changes_shmem_startup();
}

}  // namespace

void _PG_init(void) {
    if (!process_shared_preload_libraries_in_progress)
        return;
    wd_host_thread_enter();
    wd_host_glue_install();
    // Through the pooler's logger, so the line carries the thread and
    // coroutine prefix of every other line.
    wd_log_info("Starting Wendrel extension");
    crv::host::install_shmem_hooks(internal__shmem_request, internal__shmem_startup);
    wd_pooler_secret_install_hooks();
    internal__later_hooks();
    wd_guc_define_with_host();
    internal__background_worker_init();
}
