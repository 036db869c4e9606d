// crv_bindump start-up, the replication-module descriptor, the module state
// and the procedure through which a replication connection reaches the
// commands.
#include "bindump.hpp"

#include "dirtmap.hpp"
#include "host/bindump_command_host.hpp"
#include "host/preload_only.hpp"

// Sets the module up in the postmaster and offers its backup commands as a table of names and
// handlers. _PG_init defines the settings, installs the hooks and registers the background worker.
// A connection gets the table through _PG_replication_module_init or crv_bindump_serve, and its
// state is created by crvbk_module_init and released by crvbk_module_fini.
CRV_PG_BEGIN
#include "miscadmin.h"
#include "postmaster/bgworker.h"
#include "utils/guc.h"
#include "utils/memutils.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
PGDLLEXPORT const ReplicationModule *_PG_replication_module_init(void);
PGDLLEXPORT void crvbk_module_init(void **state);
PGDLLEXPORT void crvbk_module_fini(void **state);
PGDLLEXPORT Datum crv_bindump_serve(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(crv_bindump_serve);
CRV_PG_END

bool crvbk_allow_externals = false;

namespace {

// Clients select a handler by the first string, so renaming one breaks them.
const ReplicationCommand commands[] = {
    {"just-noop", "Do nothing command", crvbk_just_noop},
    {"start_backup", "Start backup in qz3 format", CrvBackup3StartBackup},
    {"copy_files", "Copy files in qz3 format", CrvBackup3CopyFiles},
    {"stop_backup", "Stop backup in qz3 format", CrvBackup3StopBackup},
    {"dirtmap_get_changed_blocks", "Get numbers of changed blocks for file",
     DirtmapGetChangedBlocks},
};

const ReplicationModuleOption module_options[] = {{"do-nothing", "true"}};

const ReplicationModule module = {
    commands,          lengthof(commands), "0.0.1", module_options, lengthof(module_options),
    crvbk_module_init, crvbk_module_fini,
};

void register_dirtmap_worker() {
    // Zeroed, so the fields not set below have defined values.
    BackgroundWorker worker{};
    worker.bgw_flags = BGWORKER_SHMEM_ACCESS;
    // The worker starts once recovery is over, and after a crash it is restarted 5 seconds later.
    worker.bgw_start_time = BgWorkerStart_RecoveryFinished;
    worker.bgw_restart_time = 5;
    strlcpy(worker.bgw_library_name, "crv_bindump", BGW_MAXLEN);
    // Looked up by name in the library, so it must match the exported function.
    strlcpy(worker.bgw_function_name, "crvbk_dirtmap_worker_main", BGW_MAXLEN);
    strlcpy(worker.bgw_name, "qz3_dirtmap WAL follower", BGW_MAXLEN);
    strlcpy(worker.bgw_type, "qz3_dirtmap", BGW_MAXLEN);
    RegisterBackgroundWorker(&worker);
}

}  // namespace

void _PG_init(void) {
    // Comes first because background workers of this kind can be registered only during
    // preloading.
    crv::host::require_preload(
        {ERRCODE_INTERNAL_ERROR,
         "crv_bindump module must be initialized by Postmaster. Put the following line to "
         "configuration file: shared_preload_libraries='crv_bindump'",
         nullptr, nullptr});
    qz3_dirtmap_define_setting();
    DefineCustomBoolVariable("crv_bindump.allow_externals",
                             "Lets backup commands read the external directories a client names.",
                             "Off by default: external directories lie outside the data directory.",
                             &crvbk_allow_externals, false, PGC_SUSET, 0, nullptr, nullptr,
                             nullptr);
    qz3_dirtmap_install_hooks();
    // Also with the map off: the worker then drops the slot a map left.
    register_dirtmap_worker();
    ereport(LOG, (errmsg("crv_bindump extension was initialized.")));
}

const ReplicationModule *_PG_replication_module_init(void) { return &module; }

void crvbk_module_init(void **state) {
    // Zeroed, so the start position and both buffers are unset until a command fills them.
    auto *s = static_cast<crvbk_module_state *>(
        MemoryContextAllocZero(TopMemoryContext, sizeof(crvbk_module_state)));
    // A child of TopMemoryContext, so its contents last from one command to the next.
    s->context = AllocSetContextCreate(TopMemoryContext, "CrvBackup3", 0, 8192, 8 * 1024 * 1024);
    *state = s;
}

void crvbk_module_fini(void **state) {
    auto *s = static_cast<crvbk_module_state *>(*state);
    if (s == nullptr)
        return;
    // The state lies outside its own context, so it is freed separately, after the context pointer
    // was used.
    MemoryContextDelete(s->context);
    pfree(s);
    *state = nullptr;
}

Datum crv_bindump_serve(PG_FUNCTION_ARGS) {
    crv::host::serve_replication_module(fcinfo, _PG_replication_module_init());
}
