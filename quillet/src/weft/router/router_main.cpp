// The router worker "weftroad": registration, start-up, its event loop and
// exit, and the per-backend records its descriptor hand-over prepares.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "pgstat.h"
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/dsm.h"
#include "storage/fd.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "postmaster/postmaster.h"
#include "storage/pmsignal.h"
#include "storage/proc.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
PGDLLEXPORT void Weftroad_main(Datum arg);
CRV_PG_END

#include <ev.h>

#include <csignal>

#include <sys/resource.h>

#include "quillet.hpp"
#include "seams.hpp"
#include "weft/tracelog.hpp"
#include "weft/shm/fds_transfer.hpp"
#include "weft/router/flow_control.hpp"
#include "weft/link/peers.hpp"
#include "weft/link/links.hpp"
#include "weft/router/router.hpp"
#include "weft/router/routes.hpp"
#include "weft/sched.hpp"
#include "weft/shm/weft_state.hpp"

namespace quillet {

namespace {

// Values of quillet.weft_scheduler_mode.
constexpr int kSchedulerFifo = 1;
// Beyond the server's own budget: its reserve for system calls, and the
// router's sockets.
constexpr rlim_t kSpareFds = 64;

// One entry per backend slot, indexed by slot number from 0 to MaxBackends - 1. Weftroad_main
// allocates the array once in the router process, and the watchers keep pointers into it, so it
// must not be moved or reallocated.
BkChannel *channels = nullptr;
ev_io *read_watchers = nullptr;
ev_io *write_watchers = nullptr;
ev_signal sigterm_watcher, sigint_watcher, sighup_watcher;
ev_io postmaster_watcher;
// Set by RegisterWeftRouterWorker; it stays 0 when that function returns early.
TimestampTz registration_time;

// The router holds four eventfds per slot for its whole life.  Finding out
// at start that they cannot fit beside the server's own files is better than
// running out of descriptors under load.
void check_descriptor_limit() {
    // With MaxBackends 100 and max_safe_fds 1000 the need is 4 * 100 + 1000 + 64 = 1464. The casts
    // come before the multiplication so that it is not done in int.
    rlim_t needed = static_cast<rlim_t>(4) * static_cast<rlim_t>(MaxBackends) +
                    static_cast<rlim_t>(max_safe_fds) + kSpareFds;
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        ereport(ERROR, (errmsg("could not read the open-files limit of weftroad: %m")));
    if (limit.rlim_cur >= needed)
        return;
    // An unprivileged process may raise its soft limit up to the hard one. With 1464 needed, soft
    // 1024 and hard 4096, the soft limit becomes 1464 and the hard limit is passed back unchanged.
    // If setrlimit refuses, control falls through to the error below.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed) {
        limit.rlim_cur = needed;
        if (setrlimit(RLIMIT_NOFILE, &limit) == 0)
            return;
    }
    ereport(ERROR,
            (errcode(ERRCODE_CONFIGURATION_LIMIT_EXCEEDED),
             errmsg("weftroad needs %lu file descriptors for %d backend slots, but the process "
                    "limit is %lu",
                    static_cast<unsigned long>(needed), MaxBackends,
                    static_cast<unsigned long>(limit.rlim_max)),
             errhint("Raise the open-files limit of the server, or lower max_connections.")));
}

void bk_read_cb(struct ev_loop *, ev_io *watcher, int events) {
    auto *ch = static_cast<BkChannel *>(watcher->data);
    WEFT_TRACE(TRACE_EVENTS, "[%s%s%s] bk_read_cb FIRED(%d), bk: %d(%s), ev: %d, last: %d",
               static_cast<int>(ev_iteration(EV_DEFAULT)), ch->bk, ch->isWorker ? "w" : "b", events,
               ch->read_status);
    // Regular backends are read at once; workers take turns under flow
    // control.
    if (!flow_control_on() || !ch->isWorker || (events & (EV_PREPARE | EV_CHECK))) {
        // An ev_io watcher reports EV_READ or EV_WRITE by itself, so EV_PREPARE or EV_CHECK marks
        // a call from another stage of the loop. Such a call does the work at once; sent down the
        // other path it would only be deferred again.
        do_bk_read(ch, events);
        weft_state()->router_activity = RA_IDLE;
        return;
    }
    deferBkRead(ch, events);
}

// Unlike bk_read_cb this makes no exception for regular backends: with flow control on, their
// writes are deferred just as those of workers are.
void bk_write_cb(struct ev_loop *, ev_io *watcher, int events) {
    auto *ch = static_cast<BkChannel *>(watcher->data);
    if (!flow_control_on() || (events & (EV_PREPARE | EV_CHECK))) {
        do_bk_write(ch, events);
        weft_state()->router_activity = RA_IDLE;
        return;
    }
    deferBkWrite(ch, events);
}

// Holds the shared lock exclusively from clearing router_ready to setting it, so a process that
// takes the lock cannot see the flag at 1 while latches are half built.
void init_slots() {
    WeftState *state = weft_state();
    LWLockAcquire(state->lock, LW_EXCLUSIVE);
    state->router_ready = 0;
    for (int i = 0; i < MaxBackends; i++) {
        WeftBackendSlot &slot = state->slots[i];
        // Latches 0 and 2 are the receiving ends of the two queues, and 1 and 3 the sending ends;
        // ReattachBackend pairs them as 3 to 0 for incoming and 1 to 2 for outgoing. The initial
        // values and flags follow that split, so both places must change together.
        efd_latch_init(&slot.latches[0], 0, EFD_LATCH_PULSE);
        efd_latch_init(&slot.latches[1], 1, 0);
        efd_latch_init(&slot.latches[2], 0, EFD_LATCH_PULSE);
        efd_latch_init(&slot.latches[3], 1, 0);
        BkChannel &ch = channels[i];
        ch.bk = i;
        ch.in_latch = &slot.latches[0];
        ch.out_latch = &slot.latches[1];
        ev_io_init(&read_watchers[i], bk_read_cb, slot.latches[0].fd_router, EV_READ);
        // libev runs pending watchers of higher priority first, so reads at 1 go before writes at
        // -2. A priority may be set only while the watcher is inactive, hence before ev_io_start.
        ev_set_priority(&read_watchers[i], 1);
        read_watchers[i].data = &ch;
        ch.read_watcher = &read_watchers[i];
        ch.blocked_by = -1;
        ev_io_start(EV_DEFAULT, &read_watchers[i]);
        // The write side also waits for EV_READ, because it waits for a wake-up on the latch's
        // eventfd. An eventfd is nearly always writable, so EV_WRITE would fire without pause.
        ev_io_init(&write_watchers[i], bk_write_cb, slot.latches[1].fd_router, EV_READ);
        ev_set_priority(&write_watchers[i], -2);
        write_watchers[i].data = &ch;
        // The write watcher is only prepared and tied to its channel here; unlike the read watcher
        // it is not started.
        ch.write_watcher = &write_watchers[i];
        dlist_init(&ch.backlog);
    }
    // Comes after the loop because the latches' descriptors must exist before they can be handed
    // over.
    fds_transfer_serve();
    state->router_ready = 1;
    LWLockRelease(state->lock);
}

// libev calls this from the loop and not from the signal handler itself, so tracing is allowed
// here. Breaking the loop makes ev_run return in Weftroad_main, which then does the shutdown.
void stop_cb(struct ev_loop *loop, ev_signal *watcher, int) {
    WEFT_TRACE(TRACE_EVENTS, "[%s%s%s] %s",
               watcher->signum == SIGTERM ? "sigterm fired" : "sigint fired");
    ev_break(loop, EVBREAK_ALL);
}

void sighup_cb(struct ev_loop *, ev_signal *, int) {
    weft_state()->router_activity = RA_SIGHUP;
    ProcessConfigFile(PGC_SIGHUP);
    // Requested after the configuration is read, so that the refresh works with the new settings.
    weft_request_peer_refresh();
    WEFT_TRACE(TRACE_ALL, "[%s%s%s] weftroad config updated");
    weft_state()->router_activity = RA_IDLE;
}

// The watched descriptor is a pipe whose other end the postmaster holds open, so it turns readable
// when the postmaster dies. The check filters out a wake-up without a death.
void postmaster_cb(struct ev_loop *loop, ev_io *, int) {
    if (PostmasterIsAlive())
        return;
    WEFT_TRACE(TRACE_EVENTS, "[%s%s%s] postmaster is dead");
    ev_break(loop, EVBREAK_ALL);
}

// Attaches the router's end of a slot's queue, creating its segment on the
// first use and finding the one an earlier router left otherwise.
shm_mqe_handle *prepare_queue(dsm_segment **segment, uint32_t *handle, efd_latch *sender_latch,
                              efd_latch *receiver_latch, bool router_sends) {
    // Room for two messages of the largest size: a limit of 1 MB gives a 2 MB segment. Widening to
    // Size before doubling avoids int overflow.
    Size size = static_cast<Size>(weft_max_message) * 2;
    // A segment already mapped is used as it is. A handle without a mapping is attached, and if
    // dsm_attach returns null because the segment is gone, a new one is created and its handle
    // replaces the old.
    if (*segment == nullptr && *handle != 0) {
        *segment = dsm_attach(*handle);
        if (*segment != nullptr)
            dsm_pin_mapping(*segment);
    }
    if (*segment == nullptr) {
        *segment = dsm_create(size, 0);
        // Pinning the segment keeps it alive with no process attached, which lets a later router
        // find it by its handle. Pinning the mapping keeps it attached beyond the current resource
        // owner.
        dsm_pin_segment(*segment);
        dsm_pin_mapping(*segment);
        *handle = dsm_segment_handle(*segment);
    }
    shm_mqe *mq = shm_mqe_create(dsm_segment_address(*segment), size, sender_latch, receiver_latch);
    if (router_sends)
        shm_mqe_set_sender(mq, MyProc);
    else
        shm_mqe_set_receiver(mq, MyProc);
    return shm_mqe_attach(mq, *segment, nullptr);
}

}  // namespace

int32_t router_channel_count() { return MaxBackends; }

int64_t weft_registration_time() { return registration_time; }

// Makes no range check: callers must first rule out routes whose backend_id is negative.
BkChannel *router_channel(int32_t bk) { return &channels[bk]; }

void ReattachBackend(int32_t bk) {
    BkChannel &ch = channels[bk];
    WeftBackendSlot &slot = weft_state()->slots[bk];
    workerDetached(&ch);
    // A new holder of the number: whatever the old one left queued is lost,
    // and the old handles are detached first so neither side waits on them.
    if (ch.in_queue != nullptr) {
        ereport(WARNING, (errmsg("reattaching incoming queue of potentially active backend slot; "
                                 "lost messages are possible")));
        unlinkBackend(&ch, nullptr);
    }
    if (ch.out_queue != nullptr) {
        ereport(WARNING, (errmsg("reattaching outcoming queue of potentially active backend "
                                 "slot; lost messages are possible")));
        bk_detach_onwrite(&ch);
    }
    // The queue handles must outlive the current call, so they are allocated in TopMemoryContext.
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    ch.in_queue = prepare_queue(&ch.in_segment, &slot.in_queue_handle, &slot.latches[3],
                                &slot.latches[0], false);
    ch.out_queue = prepare_queue(&ch.out_segment, &slot.out_queue_handle, &slot.latches[1],
                                 &slot.latches[2], true);
    MemoryContextSwitchTo(old);
    ch.block_stats = BlockStats{};
}

void RegisterWeftRouterWorker() {
    // PostgreSQL accepts static background workers only while shared_preload_libraries is loading;
    // when loaded later, the library registers nothing.
    if (!process_shared_preload_libraries_in_progress)
        return;
    BackgroundWorker worker{};
    snprintf(worker.bgw_name, BGW_MAXLEN, "weftroad");
    snprintf(worker.bgw_type, BGW_MAXLEN, "weftroad");
    snprintf(worker.bgw_library_name, MAXPGPATH, "quillet");
    // Looked up by name in the library, so it must match the exported function exactly.
    snprintf(worker.bgw_function_name, BGW_MAXLEN, "Weftroad_main");
    worker.bgw_flags = BGWORKER_SHMEM_ACCESS;
    worker.bgw_start_time = BgWorkerStart_ConsistentState;
    // The value 10 is in seconds, the wait before the postmaster starts an exited router again.
    worker.bgw_restart_time = weft_never_restart ? BGW_NEVER_RESTART : 10;
    worker.bgw_main_arg = Int32GetDatum(0);
    RegisterBackgroundWorker(&worker);
    registration_time = GetCurrentTimestamp();
}

}  // namespace quillet

using namespace quillet;

void Weftroad_main(Datum) {
    // init_slots starts its watchers on EV_DEFAULT, which is this same loop, so a loop of another
    // kind here would leave them unserved.
    struct ev_loop *loop = ev_default_loop(EVFLAG_AUTO);
    ErrorContextCallback context{};
    context.callback = [](void *arg) { errcontext("%s", static_cast<const char *>(arg)); };
    context.arg = const_cast<char *>("while starting WeftRoad worker");
    context.previous = error_context_stack;
    error_context_stack = &context;

    weft_worker_type = SW_MP;
    weft_state()->router_activity = RA_INIT;
    if (weft_scheduler_mode == kSchedulerFifo) {
        weft_setscheduler_fifo(weftroad_sched_priority, "weftroad");
        if (weft_set_affinity)
            weft_setprocaffinity(true, "weftroad");
    }
    // PostgreSQL turns an ERROR inside a critical section into a PANIC, so in this mode a failed
    // start-up step is not just the exit of one worker.
    if (weft_never_restart)
        START_CRIT_SECTION();
    ereport(LOG, (errmsg("starting weftroad...")));
    check_descriptor_limit();

    channels = static_cast<BkChannel *>(
        MemoryContextAllocZero(TopMemoryContext, sizeof(BkChannel) * MaxBackends));
    read_watchers =
        static_cast<ev_io *>(MemoryContextAllocZero(TopMemoryContext, sizeof(ev_io) * MaxBackends));
    write_watchers =
        static_cast<ev_io *>(MemoryContextAllocZero(TopMemoryContext, sizeof(ev_io) * MaxBackends));
    // Needs the three arrays above, and routes_init then fills in each channel's route set. The
    // read watchers are already started, but no callback runs before ev_run, so none can meet a
    // missing routing table.
    init_slots();
    routes_init();
    serverInit();
    flow_control_init(loop);
    weft_request_peer_refresh();

    ev_signal_init(&sigterm_watcher, stop_cb, SIGTERM);
    ev_signal_init(&sigint_watcher, stop_cb, SIGINT);
    ev_signal_init(&sighup_watcher, sighup_cb, SIGHUP);
    ev_signal_start(loop, &sigterm_watcher);
    ev_signal_start(loop, &sigint_watcher);
    ev_signal_start(loop, &sighup_watcher);
    ev_io_init(&postmaster_watcher, postmaster_cb, postmaster_alive_fds[POSTMASTER_FD_WATCH],
               EV_READ);
    ev_io_start(loop, &postmaster_watcher);

    // Background workers start with signals blocked. Unblocking after the watchers are started
    // means a SIGTERM that came during start-up is held and then reaches stop_cb.
    BackgroundWorkerUnblockSignals();
    ereport(LOG, (errmsg("weftroad started... MyProcPid=%d", MyProcPid)));
    if (weft_never_restart)
        END_CRIT_SECTION();
    // The context record lives on this stack frame and speaks of start-up, so it is removed before
    // the loop runs.
    error_context_stack = context.previous;
    weft_state()->router_activity = RA_IDLE;
    ev_run(loop, 0);

    // Reached after stop_cb or postmaster_cb breaks the loop. The ready flag is cleared before the
    // hand-over point is removed.
    weft_state()->router_activity = RA_TERMINATING;
    weft_state()->router_ready = 0;
    fds_transfer_unlink();
    // FATAL ends the process with exit code 1, which leaves the restart interval in force; exit
    // code 0 would make the postmaster drop the worker's registration.
    ereport(FATAL, (errmsg_internal("weftroad exit due to administrator command")));
}
