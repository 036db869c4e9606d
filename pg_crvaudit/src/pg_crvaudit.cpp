// pg_crvaudit: start-up of the audit extension.  Defines the settings,
// requests and attaches the shared rule table, and creates the audit pipe
// in the postmaster.  The statement, login and logout hooks that produce
// events, and the logger worker that drains the pipe, join here as they
// come; until then nothing writes into the pipe.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "storage/ipc.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
CRV_PG_END

#include "audit_pipe.hpp"
#include "rule_table.hpp"
#include "settings.hpp"

namespace {

shmem_request_hook_type prev_shmem_request_hook = nullptr;
shmem_startup_hook_type prev_shmem_startup_hook = nullptr;

void audit_shmem_request() {
    if (prev_shmem_request_hook)
        prev_shmem_request_hook();
    crvaudit::rule_table_shmem_request();
}

void audit_start_shmem() {
    if (prev_shmem_startup_hook)
        prev_shmem_startup_hook();
    if (!IsUnderPostmaster)
        crvaudit::audit_pipe_create();
    crvaudit::rule_table_shmem_init();
}

}  // namespace

void _PG_init(void) {
    if (!process_shared_preload_libraries_in_progress)
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("pg_crvaudit must be loaded via shared_preload_libraries")));

    crvaudit::define_settings();

    prev_shmem_request_hook = shmem_request_hook;
    shmem_request_hook = audit_shmem_request;
    prev_shmem_startup_hook = shmem_startup_hook;
    shmem_startup_hook = audit_start_shmem;
}
