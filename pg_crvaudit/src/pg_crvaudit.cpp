// pg_crvaudit: start-up of the audit extension.  Defines the settings,
// requests and attaches the shared rule table, creates the audit pipe in
// the postmaster, installs the hooks that capture events and registers the
// logger worker that drains the pipe.
#include "host/pg.hpp"

#include "host/statement_hooks.hpp"
#include "host/preload_only.hpp"
#include "host/shmem_hooks.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "postmaster/bgworker.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
CRV_PG_END

#include "audit_pipe.hpp"
#include "capture.hpp"
#include "rule_table.hpp"
#include "settings.hpp"

namespace {

void audit_start_shmem() {
    if (!IsUnderPostmaster)
        crvaudit::audit_pipe_create();
    crvaudit::rule_table_shmem_init();
}

void register_logger_worker() {
    BackgroundWorker worker;
    memset(&worker, 0, sizeof worker);
    strlcpy(worker.bgw_name, "pg_crvaudit logging worker", BGW_MAXLEN);
    worker.bgw_type[0] = '\0';
    worker.bgw_flags = BGWORKER_SHMEM_ACCESS;
    worker.bgw_start_time = BgWorkerStart_ConsistentState;
    worker.bgw_restart_time = 5;
    strlcpy(worker.bgw_library_name, "pg_crvaudit", MAXPGPATH);
    strlcpy(worker.bgw_function_name, "auditLoggerWorker", BGW_MAXLEN);
    worker.bgw_main_arg = Datum(0);
    worker.bgw_notify_pid = 0;
    RegisterBackgroundWorker(&worker);
}

}  // namespace

void _PG_init(void) {
    crv::host::require_preload({ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE,
                                "pg_crvaudit must be loaded via shared_preload_libraries", nullptr,
                                nullptr});

    crvaudit::define_settings();

    crv::host::install_shmem_hooks(crvaudit::rule_table_shmem_request, audit_start_shmem);
    // The host layer's hooks first: ours wrap them.
    crv::host::install_statement_hooks();
    crvaudit::install_utility_capture();
    crvaudit::install_exec_capture();
    crvaudit::install_session_capture();
    if (!IsUnderPostmaster)
        register_logger_worker();
}
