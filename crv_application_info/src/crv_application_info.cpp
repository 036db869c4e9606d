// crv_application_info: sessions publish their module, action and client
// information and the progress of long operations in shared memory, where
// every session can read them.  This file loads the library: it refuses to
// load outside shared_preload_libraries (it owns shared memory) and chains
// the shared-memory hooks.
#include "dai_shmem.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "storage/ipc.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
CRV_PG_END

namespace {

shmem_request_hook_type prev_shmem_request_hook = nullptr;
shmem_startup_hook_type prev_shmem_startup_hook = nullptr;

void dai_shmem_request_hook() {
    if (prev_shmem_request_hook)
        prev_shmem_request_hook();
    dai::dai_shmem_request();
}

void dai_shmem_startup_hook() {
    if (prev_shmem_startup_hook)
        prev_shmem_startup_hook();
    dai::dai_shmem_init();
}

}  // namespace

void _PG_init(void) {
    if (!process_shared_preload_libraries_in_progress)
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("crv_application_info module could be loaded only on startup."),
                        errdetail("Add 'crv_application_info' to the shared_preload_libraries list.")));

    prev_shmem_request_hook = shmem_request_hook;
    shmem_request_hook = dai_shmem_request_hook;
    prev_shmem_startup_hook = shmem_startup_hook;
    shmem_startup_hook = dai_shmem_startup_hook;
}
