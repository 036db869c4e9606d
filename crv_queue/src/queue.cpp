// crv_queue start-up: settings, shared memory and the launcher worker.
#include "queue_names.hpp"
#include "queue_shmem.hpp"

#include "host/shmem_hooks.hpp"
#include "host/preload_only.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "postmaster/bgworker.h"
#include "utils/guc.h"
#include "utils/varlena.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
CRV_PG_END

char *crv_queue_managed_databases;
bool crv_queue_debug_print;

namespace {

// SplitIdentifierString writes into its input, so the check works on a copy and leaves the
// proposed value as it was. The names in the list point into that copy, so freeing the list cells
// and the copy releases everything. Returning false makes the server refuse the new value.
bool check_database_list(char **newval, void **, GucSource) {
    List *names = NIL;
    char *copy = pstrdup(*newval);
    bool ok = SplitIdentifierString(copy, ',', &names);
    list_free(names);
    pfree(copy);
    if (!ok)
        GUC_check_errdetail("List syntax is invalid.");
    return ok;
}

// Must run in the postmaster while libraries are preloaded. The function name has to match the
// exported entry point, since it is looked up by that string. A launcher that exits with a nonzero
// status is started again after 10 seconds.
void register_launcher() {
    BackgroundWorker worker = {};
    worker.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
    worker.bgw_start_time = BgWorkerStart_ConsistentState;
    worker.bgw_restart_time = 10;
    snprintf(worker.bgw_library_name, BGW_MAXLEN, "crv_queue");
    snprintf(worker.bgw_function_name, BGW_MAXLEN, "queue_launcher_workhorse");
    snprintf(worker.bgw_name, BGW_MAXLEN, "crv_queue launcher");
    snprintf(worker.bgw_type, BGW_MAXLEN, "crv_queue launcher");
    RegisterBackgroundWorker(&worker);
}

}  // namespace

// The preload check comes first because a postmaster-level setting, shared memory requests and a
// static worker can only be set up at server start.
void _PG_init(void) {
    crv::host::require_preload({ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE,
                                "crv_queue must be loaded via shared_preload_libraries", nullptr,
                                nullptr});
    DefineCustomStringVariable("crv_queue.database_with_managed_retry",
                               "The list of databases that accept retry management logic", nullptr,
                               &crv_queue_managed_databases, "postgres", PGC_SIGHUP, GUC_LIST_INPUT,
                               check_database_list, nullptr, nullptr);
    // Fixed at server start, since shared memory cannot grow afterwards.
    DefineCustomIntVariable(
        "crv_queue.shared_retry_list_size", "The size of Shared Retry List",
        "The capacity of hash table in shared memory containing retry waiting messages to be "
        "processed by launcher",
        &crv::queue::shared_retry_list_size, 10000, 1000, INT_MAX, PGC_POSTMASTER, 0, nullptr,
        nullptr, nullptr);
    DefineCustomBoolVariable("crv_queue.debug_print", "Log additional debug info", nullptr,
                             &crv_queue_debug_print, false, PGC_SUSET,
                             GUC_NO_SHOW_ALL | GUC_NOT_IN_SAMPLE, nullptr, nullptr, nullptr);
    // Comes after the definitions, because it rejects settings under this prefix that are still
    // unknown.
    MarkGUCPrefixReserved("crv_queue");
    crv::host::install_shmem_hooks(crv::queue::queue_shmem_request,
                                   crv::queue::queue_shmem_startup);
    // Child processes may run this function again where they do not inherit the postmaster's
    // memory; only the postmaster may register the launcher.
    if (!IsUnderPostmaster)
        register_launcher();
}
