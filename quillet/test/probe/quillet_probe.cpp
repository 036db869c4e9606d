// Test-only module: SQL entry points into functions of the sharding library
// that other modules call from C.  It carries none of the library's code: it
// is linked against quillet.so and calls the preloaded library's functions,
// so the settings, callbacks, shared state and transport attachment it
// reaches are the library's own.
#include "quillet.hpp"
#include "xact/callbacks.hpp"
#include "host/quillet_host.hpp"
#include "shared_state.hpp"
#include "sql_runner/sql.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/guc.h"

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
PGDLLEXPORT Datum deadlock_victims(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum check_deadlock_cancelation(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum tracelog_mask(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum sync_list_keys(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(deadlock_victims);
PG_FUNCTION_INFO_V1(check_deadlock_cancelation);
PG_FUNCTION_INFO_V1(tracelog_mask);
PG_FUNCTION_INFO_V1(sync_list_keys);
PGDLLEXPORT Datum mark_self_victim(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum mark_stale_victim(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum clear_victims(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(mark_self_victim);
PG_FUNCTION_INFO_V1(mark_stale_victim);
PG_FUNCTION_INFO_V1(clear_victims);
CRV_PG_END

// Needed even when empty: without it the server would find quillet.so's
// _PG_init through this module's dependencies and run it a second time.
void _PG_init(void) {
    // A preloaded quillet set everything up at start.  Without it the library
    // came in as this module's dependency, with no start-up: give it what
    // its functions need to reach the "not preloaded" refusals the tests
    // check (no shared state exists then).
    if (GetConfigOption("quillet.rgid", true, false) != nullptr)
        return;
    quillet::CreateTransactionServersCacheContext();
    quillet::RegisterTransactionCallbacks();
    quillet::RegisterInvalidationCallbacks();
    quillet::InstallExecutorNestingHooks();
}

Datum deadlock_victims(PG_FUNCTION_ARGS) {
    LWLockAcquire(quillet::QuilletDeadlockBackendsLock, LW_EXCLUSIVE);
    long n = hash_get_num_entries(quillet::QuilletDeadlockBackendsHash);
    LWLockRelease(quillet::QuilletDeadlockBackendsLock);
    PG_RETURN_INT32(static_cast<int32>(n));
}

// Runs the interrupt hook as the host would, with a cancel pending or not
// and cancels held off or not; the pending flag is restored afterwards so
// the probe itself is never cancelled.
Datum check_deadlock_cancelation(PG_FUNCTION_ARGS) {
    bool pending = PG_GETARG_BOOL(0);
    bool holdoff = PG_GETARG_BOOL(1);
    QueryCancelPending = pending;
    if (holdoff)
        HOLD_CANCEL_INTERRUPTS();
    PG_TRY();
    {
        quillet::check_deadlock_cancelation();
    }
    PG_FINALLY();
    {
        if (holdoff)
            RESUME_CANCEL_INTERRUPTS();
        QueryCancelPending = false;
    }
    PG_END_TRY();
    PG_RETURN_VOID();
}

Datum tracelog_mask(PG_FUNCTION_ARGS) {
    char *value = guc_strdup(ERROR, text_to_cstring(PG_GETARG_TEXT_PP(0)));
    void *extra = nullptr;
    bool ok = quillet::check_tracelog_categories(&value, &extra, PGC_S_SESSION);
    guc_free(value);
    if (!ok)
        ereport(ERROR, (errmsg("refused: %s",
                               GUC_check_errdetail_string ? GUC_check_errdetail_string : "")));
    uint32 mask = *static_cast<uint32 *>(extra);
    guc_free(extra);
    PG_RETURN_INT32(static_cast<int32>(mask));
}

// Keys in the hash the assign hook built for the session's current value.
Datum sync_list_keys(PG_FUNCTION_ARGS) {
    char *list = text_to_cstring(PG_GETARG_TEXT_PP(0));
    HTAB *hash = strcmp(list, "blacklist") == 0 ? crv::host::sync_cluster_settings_blacklist_hash
                                                : crv::host::sync_cluster_settings_forcelist_hash;
    PG_RETURN_INT32(static_cast<int32>(hash_get_num_entries(hash)));
}

// Marks without a signal: the interrupt hook and the stale-mark rule are
// tested on their own.
static void mark_victim(int32 pid, TimestampTz started) {
    LWLockAcquire(quillet::QuilletDeadlockBackendsLock, LW_EXCLUSIVE);
    auto *victim = static_cast<quillet::DeadlockVictim *>(
        hash_search(quillet::QuilletDeadlockBackendsHash, &pid, HASH_ENTER, nullptr));
    victim->backend_start = started;
    LWLockRelease(quillet::QuilletDeadlockBackendsLock);
}

Datum mark_self_victim(PG_FUNCTION_ARGS) {
    mark_victim(MyProcPid, MyStartTimestamp);
    PG_RETURN_VOID();
}

// A mark as an earlier backend with this process id would have left it.
Datum mark_stale_victim(PG_FUNCTION_ARGS) {
    mark_victim(PG_GETARG_INT32(0), MyStartTimestamp - 1000000);
    PG_RETURN_VOID();
}

Datum clear_victims(PG_FUNCTION_ARGS) {
    LWLockAcquire(quillet::QuilletDeadlockBackendsLock, LW_EXCLUSIVE);
    HASH_SEQ_STATUS scan;
    hash_seq_init(&scan, quillet::QuilletDeadlockBackendsHash);
    while (auto *victim = static_cast<quillet::DeadlockVictim *>(hash_seq_search(&scan)))
        (void)hash_search(quillet::QuilletDeadlockBackendsHash, &victim->pid, HASH_REMOVE, nullptr);
    LWLockRelease(quillet::QuilletDeadlockBackendsLock);
    PG_RETURN_VOID();
}
