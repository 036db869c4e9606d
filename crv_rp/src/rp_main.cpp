// crv_rp: resource plans that give each role CPU and IO weights, chosen when
// a session logs in.  This file loads the library: it refuses to load outside
// shared_preload_libraries (it owns shared memory), defines the session
// weight settings and chains the shared-memory hooks.
#include "rp_cache.hpp"

#include "host/crv_rp_session.hpp"
#include "host/preload_only.hpp"
#include "host/shmem_hooks.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
CRV_PG_END

void _PG_init(void) {
    crv::host::require_preload({ERRCODE_FEATURE_NOT_SUPPORTED,
                                "crv_rp module could be loaded only on startup.",
                                "Add 'crv_rp' into the shared_preload_libraries list.", nullptr});
    crv::host::session_weights_init();
    crv::host::install_shmem_hooks(crv::rp::rp_shmem_request, crv::rp::rp_shmem_startup);
}
