// The one copy of the shared-memory hook chaining (see shmem_hooks.hpp).
#include "host/shmem_hooks.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "storage/ipc.h"
CRV_PG_END

namespace crv::host {

namespace {

shmem_request_hook_type prev_request_hook = nullptr;
shmem_startup_hook_type prev_startup_hook = nullptr;
ShmemFunction library_request = nullptr;
ShmemFunction library_startup = nullptr;
bool installed = false;

void chained_request() {
    if (prev_request_hook)
        prev_request_hook();
    if (library_request)
        library_request();
}

void chained_startup() {
    if (prev_startup_hook)
        prev_startup_hook();
    if (library_startup)
        library_startup();
}

}  // namespace

void install_shmem_hooks(ShmemFunction request, ShmemFunction startup) {
    // A second call would make the chain call itself.
    if (installed)
        elog(ERROR, "shared-memory hooks of this library are already installed");
    installed = true;
    library_request = request;
    library_startup = startup;
    prev_request_hook = shmem_request_hook;
    shmem_request_hook = chained_request;
    prev_startup_hook = shmem_startup_hook;
    shmem_startup_hook = chained_startup;
}

}  // namespace crv::host
