// Start-up of the sharding library.  The server loads it only from
// shared_preload_libraries; _PG_init runs once in the postmaster and every
// child inherits what it sets up: settings, memory contexts, callbacks,
// hooks, shared-memory requests, workers and the resolved weft addresses.
#include "quillet.hpp"
#include "xact/callbacks.hpp"
#include "host/quillet_host.hpp"
#include "host/preload_only.hpp"
#include "host/quillet_syncpoint.hpp"
#include "weft/link/net.hpp"
#include "seams.hpp"
#include "sql_runner/sql.hpp"
#include "shared_state.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "utils/elog.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
CRV_PG_END

namespace quillet {

namespace {

void quillet_error_context_callback(void *arg) { errcontext("%s", static_cast<const char *>(arg)); }

void install_hooks() {
    InstallRoutingHooks();
    InstallExecutorNestingHooks();
    InstallLimitPushdownHook();
    InstallSequenceHooks();
    InstallDeadlockCancelReport();
    InstallSharedMemoryHooks();
    InstallPreCreateTablespaceHook();
    InstallStockFdwHooks();
    InstallReplicaRoleHook();
    InstallRemotePartWriteHook();
}

// Errors here carry the context line; with quillet.weft_never_restart they
// become PANIC, as the critical section promotes them.
void init_weft_transport() {
    ErrorContextCallback context;
    context.callback = quillet_error_context_callback;
    context.arg = const_cast<char *>("while initializing weft transport");
    context.previous = error_context_stack;
    error_context_stack = &context;
    if (weft_never_restart)
        START_CRIT_SECTION();

    CreateExchangeMemoryContext();
    // Both default to the host name, which not every machine resolves.
    WeftIdentityAddress = static_cast<uint32>(resolve_hostname(weft_use_ip, "quillet.weft_use_ip"));
    WeftListenAddress =
        static_cast<uint32>(resolve_hostname(weft_listen_ip, "quillet.weft_listen_ip"));
    RegisterWeftRouterWorker();
    RegisterWeftExecutorWorkers();

    if (weft_never_restart)
        END_CRIT_SECTION();
    error_context_stack = context.previous;
}

}  // namespace

}  // namespace quillet

void _PG_init(void) {
    using namespace quillet;

    crv::host::require_preload({ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE,
                                "quillet module can be loaded only on startup", nullptr,
                                "Add \"quillet\" into the \"shared_preload_libraries\" list."});

    DefineSettings();
    CreateTransactionServersCacheContext();
    RegisterTransactionCallbacks();
    RegisterLogicalWorkerWriteCheck();
    install_hooks();
    ResetRoutingState();
    crv::host::SetDistributedMode(true);

    // Neither setting may come from a file; sessions can still SET them.
    SetConfigOption("quillet.broadcast_ddl", "off", PGC_SUSET, PGC_S_OVERRIDE);
    SetConfigOption("quillet.sync_schema", "on", PGC_SUSET, PGC_S_OVERRIDE);

    RegisterInvalidationCallbacks();
    crv::host::RegisterSyncpointRmgr();
    RegisterMonitorWorkers();
    RegisterWeftTransport();
    init_weft_transport();
}
