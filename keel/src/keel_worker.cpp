// The keel worker: loads keel.conf and keel.state, then runs the event loop
// that serves the SQL request slots and drives the node.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "pgstat.h"
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "storage/proc.h"
#include "tcop/tcopprot.h"
#include "utils/guc.h"
#include "utils/memutils.h"

PGDLLEXPORT void keel_main(Datum arg);
CRV_PG_END

#include <csignal>

#include "host/keel_ha.hpp"
#include "kc_config.hpp"
#include "keel_guc.hpp"
#include "keel_log.hpp"
#include "keel_shmem.hpp"
#include "ks_state.hpp"

namespace keel {

namespace {

// Loads both files; a file that cannot be loaded stops the server, since a
// node must not run on a configuration it cannot trust.
void try_keel_files_init() {
    MemoryContext cxt = CurrentMemoryContext;
    PG_TRY();
    {
        kc_reset_shared();
        keel_config_load();
        ks_load();
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(cxt);
        ErrorData *edata = CopyErrorData();
        FlushErrorState();
        ereport(WARNING, (errmsg_internal("Keel files are corrupted. Stopping Postgres."),
                          errdetail_internal("%s", edata->message),
                          errhint("You can remove 'keel' from %s and start Postgres without "
                                  "prestartup checks.",
                                  "shared_preload_libraries"),
                          errhidestmt(true), errhidecontext(true)));
        // Any exit status but 0 or 1 would count as a crash and restart the
        // whole server in a loop; ask the postmaster for a fast shutdown.
        kill(PostmasterPid, SIGINT);
        proc_exit(0);
    }
    PG_END_TRY();
}

}  // namespace

}  // namespace keel

void keel_main(Datum) {
    using namespace keel;
    pqsignal(SIGHUP, SignalHandlerForConfigReload);
    pqsignal(SIGTERM, die);
    BackgroundWorkerUnblockSignals();

    MemoryContextSwitchTo(TopMemoryContext);
    keel_shared->worker_latch = MyLatch;
    KEEL_MSG(LOG, "Keel worker started");
    try_keel_files_init();

    for (;;) {
        CHECK_FOR_INTERRUPTS();
        limit_process_priority();
        if (ConfigReloadPending) {
            ConfigReloadPending = false;
            ProcessConfigFile(PGC_SIGHUP);
        }
        (void)WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH,
                        keel_heartbeat_send_period, PG_WAIT_EXTENSION);
        ResetLatch(MyLatch);
        crv::host::keel_poll_recovery_events();
    }
}
