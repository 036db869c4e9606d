// crv_application_info: sessions publish their module, action and client
// information and the progress of long operations in shared memory, where
// every session can read them.  This file loads the library: it refuses to
// load outside shared_preload_libraries (it owns shared memory) and chains
// the shared-memory hooks.
#include "dai_shmem.hpp"

#include "host/shmem_hooks.hpp"
#include "host/preload_only.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
CRV_PG_END

void _PG_init(void) {
    crv::host::require_preload({ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE,
                                "crv_application_info module could be loaded only on startup.",
                                "Add 'crv_application_info' to the shared_preload_libraries list.",
                                nullptr});

    crv::host::install_shmem_hooks(dai::dai_shmem_request, dai::dai_shmem_init);
}
