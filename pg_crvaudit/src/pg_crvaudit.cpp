// pg_crvaudit: start-up of the audit extension.  Defines the settings,
// requests and attaches the shared rule table, and creates the audit pipe
// in the postmaster.  The statement, login and logout hooks that produce
// events, and the logger worker that drains the pipe, join here as they
// come; until then nothing writes into the pipe.
#include "host/pg.hpp"

#include "host/shmem_hooks.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
CRV_PG_END

#include "audit_pipe.hpp"
#include "rule_table.hpp"
#include "settings.hpp"

namespace {

void audit_start_shmem() {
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

    crv::host::install_shmem_hooks(crvaudit::rule_table_shmem_request, audit_start_shmem);
}
