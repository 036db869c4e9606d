// The keel worker: loads keel.conf and keel.state, then runs the event loop
// that serves the SQL request slots and drives the node.
//
// This folder is the extension's frame, the top of keel: the library entry
// that defines the settings and installs the hooks (init.cpp), this
// worker, which owns the transport, the node controller and the two state
// files and calls each of them once a loop pass, and its side of the request
// slots (external_events).  Nothing below includes it; the shared basics every
// folder uses are in basics/.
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
#include "config/keel_conf.hpp"
#include "basics/settings.hpp"
#include "basics/log.hpp"
#include "basics/shmem.hpp"
#include "basics/measure.hpp"
#include "server/recovery.hpp"
#include "basics/requests.hpp"
#include "config/keel_state.hpp"
#include "transport/transport.hpp"
#include "controller/node_controller.hpp"
#include "controller/write_fence.hpp"
#include "server/alter_system.hpp"
#include "server/restart.hpp"
#include "server/slots.hpp"
#include "worker/external_events.hpp"

namespace keel {

namespace {

constexpr int kMaxWaitEvents = 100;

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

// The transport starts from the configured nodes.
KcpTransport *start_transport() {
    int count = kc_node_count();
    auto *nodes = static_cast<KtNodeAddr *>(palloc0(sizeof(KtNodeAddr) * (count + 1)));
    kc_first();
    for (int i = 0; i < count; i++, kc_next())
        nodes[i] = {kc_node_id(), kc_node_host(), kc_node_keel_port()};
    KcpTransport *kt = kt_init(nodes, count);
    pfree(nodes);
    return kt;
}

// Every message the transport reads goes to the node controller.
void to_node_controller(void *nc, int32 node_id, uint32 type, void *body) {
    nc_handle_message(static_cast<NodeController *>(nc), node_id, type, body);
}

}  // namespace

}  // namespace keel

void keel_main(Datum) {
    using namespace keel;
    // The postgres controller's two records are created here once it exists.
    pqsignal(SIGHUP, SignalHandlerForConfigReload);
    pqsignal(SIGTERM, keel_die_handler);
    BackgroundWorkerUnblockSignals();

    MemoryContextSwitchTo(TopMemoryContext);
    keel_shared->worker_latch = MyLatch;
    KEEL_MSG(LOG, "Keel worker started");
    try_keel_files_init();
    pgc_collect_rewind_result();
    pgc_block_walreceiver_at_start();
    kc_publish_managed_settings();
    // A node error that survived the restart is handled again.
    if (ks_get_node_error()->kind != NO_ERROR)
        keel_post_node_error(*ks_get_node_error());

    NodeController *nc = nc_create();
    KcpTransport *kt = start_transport();
    kt_set_receiver(kt, to_node_controller, nc);
    nc_set_transport(nc, kt);

    auto *waits = static_cast<KtWaitEvent *>(palloc(sizeof(KtWaitEvent) * kMaxWaitEvents));
    auto *occurred = static_cast<WaitEvent *>(palloc(sizeof(WaitEvent) * kMaxWaitEvents));
    auto *ready = static_cast<KtOccurred *>(palloc(sizeof(KtOccurred) * kMaxWaitEvents));
    for (;;) {
        measure_start("main_loop");
        CHECK_FOR_INTERRUPTS();
        limit_process_priority();
        if (ConfigReloadPending) {
            ConfigReloadPending = false;
            ProcessConfigFile(PGC_SIGHUP);
        }

        WaitEventSet *set = CreateWaitEventSet(nullptr, kMaxWaitEvents);
        AddWaitEventToSet(set, WL_LATCH_SET, PGINVALID_SOCKET, MyLatch, nullptr);
        AddWaitEventToSet(set, WL_EXIT_ON_PM_DEATH, PGINVALID_SOCKET, nullptr, nullptr);
        // The latch and postmaster death take two of the entries.
        int nwaits = kt_get_wait_events(kt, waits, kMaxWaitEvents - 2);
        for (int i = 0; i < nwaits; i++)
            AddWaitEventToSet(set, static_cast<uint32>(waits[i].events), waits[i].sock, nullptr,
                              waits[i].conn);
        long timeout = nc_get_wait_time(nc);

        measure_start("wait_events");
        int n = WaitEventSetWait(set, timeout, occurred, kMaxWaitEvents, PG_WAIT_EXTENSION);
        measure_end("wait_events");
        nc_fence_after_stall(nc);
        int nready = 0;
        for (int i = 0; i < n; i++) {
            if (occurred[i].events & (WL_LATCH_SET | WL_POSTMASTER_DEATH))
                continue;
            ready[nready++] = {static_cast<int>(occurred[i].events), occurred[i].fd,
                               static_cast<KcpConnection *>(occurred[i].user_data)};
        }
        FreeWaitEventSet(set);

        crv::host::keel_poll_recovery_events();
        keel_apply_replay_pause();
        // Settings changes need the catalogs, readable once consistent.
        if (!keel_catalogs_connected() &&
            pg_atomic_read_u32(&keel_shared->consistency_reached) != 0) {
            keel_connect_catalogs();
            pgc_block_walreceiver_after_startup();
        }
        measure_start("check_events");
        check_external_events(nc);
        measure_end("check_events");
        measure_start("kt_process");
        kt_process(kt, ready, nready);
        measure_end("kt_process");
        measure_start("nc_process");
        nc_process(nc);  // the write fence checks included
        measure_end("nc_process");
        measure_start("pgc_process");
        pgc_process_restart();
        // A restart goes first; slots wait until the server is consistent
        // (the start-up process has loaded the slots on disk by then).
        if (!pgc_restart_pending() && pg_atomic_read_u32(&keel_shared->consistency_reached) != 0)
            pgc_process_slots();
        measure_end("pgc_process");
        measure_end("main_loop");
    }
}
