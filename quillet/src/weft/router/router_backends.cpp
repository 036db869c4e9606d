// The router's side of each local process's pair of queues: reading the
// process's messages, writing messages for it (straight into its queue, or
// through a backlog when the queue is full), waking it, and tearing its
// channel down with an error to every peer of its routes.
#include "host/pg.hpp"

// Carries messages between the router and each local process over a pair of shared queues.
// do_bk_read takes messages from the process and dispatches them, keeping at most one aside when
// its link is full; pushAsync sends to the process directly while nothing waits, and do_bk_write
// sends the backlog in arrival order. The two directions can close at different times:
// bk_detach_onwrite closes the write side and raises a read event, while unlinkBackend removes the
// routes, closes the read side and then the write side if it is still open.
CRV_PG_BEGIN
#include "miscadmin.h"
#include "storage/proc.h"
#include "utils/memutils.h"
CRV_PG_END

#include <csignal>
#include <cstring>

#include "quillet.hpp"
#include "weft/tracelog.hpp"
#include "weft/router/flow_control.hpp"
#include "weft/message/msgformat_server.hpp"
#include "weft/router/routes.hpp"
#include "weft/shm/weft_state.hpp"
#include "weft/router/weftinfo_answer.hpp"

namespace quillet {

namespace {

MemoryContext router_context() {
    return DPGMemoryContext != nullptr ? DPGMemoryContext : TopMemoryContext;
}

shm_mqe_result push_one(BkChannel *ch, const void *msg, uint32_t len) {
    shm_mqe_iovec iov = {static_cast<const char *>(msg), len};
    // The last argument asks for a send that does not wait: a full queue returns
    // SHM_MQE_WOULD_BLOCK. Part of the message may be in the queue by then, so the same message
    // has to be the next one offered.
    return shm_mqe_sendv_impl(ch->out_queue, &iov, 1, true);
}

void start_writing(BkChannel *ch) { ev_io_start(EV_DEFAULT, ch->write_watcher); }

uint16_t message_flags(const void *msg) {
    uint16_t flags;
    memcpy(&flags, static_cast<const char *>(msg) + offsetof(MpHeader, flags), sizeof(flags));
    return flags;
}

void log_series(const char *what, int32_t bk, const BlockStats &stats) {
    // Also keeps the average below from dividing by zero.
    if (stats.count == 0)
        return;
    ereport(DEBUG1, (errhidestmt(true), errhidecontext(true),
                     errmsg_internal("weft stats: bk #%d was %s %u times, %lu usec in total; "
                                     "min/max/avg: %lu/%lu/%lu usec",
                                     bk, what, stats.count, stats.total_us, stats.min_us,
                                     stats.max_us, stats.total_us / stats.count)));
}

void forget_held(BkChannel *ch) {
    if (ch->held != nullptr)
        pfree(ch->held);
    ch->held = nullptr;
}

// A process whose backlog waits and that has nothing else to wake it for.
bool may_be_idle(const BkChannel *ch) {
    return hash_get_num_entries(ch->routes) == 0 && !ch->isWorker;
}

// Dispatches one message read from the process; false when it was held
// because its link is over its limit.
bool dispatch_from_process(BkChannel *ch, const void *data, const MpHeader &h) {
    if (h.flags & MpFlag_FlowControl) {
        // A worker's announcement names no stream; the notice that it ended
        // a job names the job's.
        if (ch->isWorker && h.channel_id != 0)
            workerJobDone(ch, h);
        else
            workerAnnounced(ch);
        return true;
    }
    if (h.flags & MpFlag_InfoRequest) {
        weftinfoAnswer(ch, data, h);
        return true;
    }
    return bkDispatchMessage(data, h, ch);
}

}  // namespace

void notifyBackend(BkChannel *ch) {
    int64_t start = flow_now_ns();
    weft_state()->router_activity = RA_NOTIFY;
    // The receiver is taken from the queue and not from a stored pid, and the check below raises
    // FATAL before a signal could reach a process with another number.
    PGPROC *proc =
        ch->out_queue != nullptr ? shm_mqe_get_receiver(shm_mqe_get_queue(ch->out_queue)) : nullptr;
    if (proc == nullptr || proc->pid == 0) {
        WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] cannot notify bk #%d cause it was detached", ch->bk);
        return;
    }
    if (GetNumberFromPGProc(proc) != ch->bk)
        ereport(FATAL, (errmsg_internal("Failed \"GetNumberFromPGProc(proc) == bk\": receiver of "
                                        "the queue of bk #%d is another process; File: \"%s\", "
                                        "Line: %d, PID: %d",
                                        ch->bk, __FILE__, __LINE__, MyProcPid)));
    kill(proc->pid, SIGUSR1);
    int64_t elapsed = flow_now_ns() - start;
    // Nanoseconds are cut to whole microseconds: 2500 ns counts as 2, and a zero or negative
    // difference as 0.
    block_stats_add(&ch->notify_stats, elapsed > 0 ? static_cast<uint64_t>(elapsed / 1000) : 0);
}

void cancelWorkerJob(BkChannel *ch) {
    // It must be read again to end the job: its answer and its notice.
    unpauseWorker(ch);
    PGPROC *proc =
        ch->out_queue != nullptr ? shm_mqe_get_receiver(shm_mqe_get_queue(ch->out_queue)) : nullptr;
    if (proc == nullptr || proc->pid == 0 || GetNumberFromPGProc(proc) != ch->bk)
        return;
    WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] cancelling the job of worker #%d (pid %d)", ch->bk,
               proc->pid);
    // SIGINT is PostgreSQL's signal for cancelling the running query, not for ending the process,
    // which must still report the end of its job.
    kill(proc->pid, SIGINT);
}

void pushAsync(BkChannel *ch, const void *msg, uint32_t len) {
    MpHeader h;
    memcpy(&h, msg, sizeof(h));
    if (ch->out_queue == nullptr) {
        ereport(WARNING, (errmsg("drop stale message for semi-closed bk %d, route: "
                                 "%u.%u.%u.%u:%u:%u",
                                 ch->bk, IP_OCTETS(h.origin_ip), h.origin_port, h.channel_id)));
        return;
    }
    uint16_t flags = h.flags;
    weft_count_message(msg, h);
    // Only with an empty backlog may a message go straight to the queue; otherwise it would
    // overtake those waiting.
    if (dlist_is_empty(&ch->backlog)) {
        shm_mqe_result r = push_one(ch, msg, len);
        ch->last_write_time = flow_now_ns();
        if (r == SHM_MQE_SUCCESS) {
            // The process is told here only when the whole message is in the queue; an urgent one
            // that ends in the backlog is announced by do_bk_write.
            if (flags & MpFlag_Urgent) {
                WEFT_TRACE(TRACE_ROUTING,
                           "[%s%s%s] notifying bk#%d from pushAsync cause urgent message arrived",
                           ch->bk);
                notifyBackend(ch);
            }
            return;
        }
        if (r == SHM_MQE_DETACHED) {
            bk_detach_onwrite(ch);
            return;
        }
        if (may_be_idle(ch)) {
            WEFT_TRACE(TRACE_ROUTING,
                       "[%s%s%s] notifying client bk#%d from pushAsync cause it may be "
                       "unsubscribed and idle",
                       ch->bk);
            notifyBackend(ch);
        }
        start_writing(ch);
        // The message is appended below, after the event is raised. That works because the event
        // is only queued and not handled within this call.
        raiseBkWriteEvent(ch);
    }
    auto *m = static_cast<QueuedMessage *>(
        MemoryContextAlloc(router_context(), offsetof(QueuedMessage, data) + len));
    m->len = len;
    m->router_answer = 0;
    memcpy(m->data, msg, len);
    dlist_push_tail(&ch->backlog, &m->node);
    ch->backlog_len += len;
}

void do_bk_write(BkChannel *ch, int events) {
    WEFT_TRACE(TRACE_EVENTS, "[%s%s%s] do_bk_write (%d), bk: %d, pending: %d",
               static_cast<int>(ev_iteration(EV_DEFAULT)), ch->bk,
               static_cast<int>(ch->backlog_len));
    weft_state()->router_activity = RA_WRITING_TO_BACKEND;
    // The latch is waited on only when it was reported readable; with no pulse to take, the wait
    // would stop the router.
    if (events & EV_READ) {
        // The process made room: take its sticky set.
        wait_efd_latch(ch->out_latch, 0);
        ch->pending_write_events = 0;
    }
    if (ch->out_queue == nullptr)
        return;
    while (!dlist_is_empty(&ch->backlog)) {
        // The head stays in the list until it is fully sent, so a send cut short resumes with the
        // same message.
        auto *m = node_owner<QueuedMessage>(dlist_head_node(&ch->backlog));
        shm_mqe_result r = push_one(ch, m->data, m->len);
        ch->last_write_time = flow_now_ns();
        if (r == SHM_MQE_WOULD_BLOCK) {
            // Two cases need a signal besides the full queue: a process that may not be reading at
            // all, and one whose backlog still keeps links stopped, where others using those links
            // wait for it too.
            if (may_be_idle(ch) ||
                (!bms_is_empty(ch->blocked_links) &&
                 backlogUnwritten(ch) > static_cast<uint64_t>(flow_unblock_limit()))) {
                WEFT_TRACE(TRACE_ROUTING,
                           "[%s%s%s] notifying client bk#%d from bk_write_cb cause it may be "
                           "unsubscribed and idle",
                           ch->bk);
                notifyBackend(ch);
            }
            // Needed even though pushAsync starts it too: a backlog moved in by onAvailableWorker
            // can arrive without the watcher running, and starting an active one does nothing.
            start_writing(ch);
            break;
        }
        if (r == SHM_MQE_DETACHED) {
            // Frees the whole backlog, m included, so m must not be touched after it.
            bk_detach_onwrite(ch);
            return;
        }
        if (message_flags(m->data) & MpFlag_Urgent) {
            WEFT_TRACE(TRACE_ROUTING,
                       "[%s%s%s] notifying bk#%d from bk_write_cb cause urgent message arrived",
                       ch->bk);
            notifyBackend(ch);
        }
        MpHeader h;
        memcpy(&h, m->data, sizeof(h));
        weft_count_message(m->data, h);
        dlist_delete(&m->node);
        ch->backlog_len -= m->len;
        pfree(m);
    }
    // Release waits for the lower limit, not the one that blocked: with weft_max_message at 8192,
    // links stop above 32768 buffered bytes and resume at 16384 or fewer, so that they do not flip
    // on every message.
    if (backlogUnwritten(ch) <= static_cast<uint64_t>(flow_unblock_limit())) {
        unblockAllCnsForBk(ch);
        resumePausedStreams(ch);
    }
    if (dlist_is_empty(&ch->backlog))
        ev_io_stop(EV_DEFAULT, ch->write_watcher);
}

void bk_detach_onwrite(BkChannel *ch) {
    if (!dlist_is_empty(&ch->backlog)) {
        int n = 0;
        while (!dlist_is_empty(&ch->backlog)) {
            pfree(node_owner<QueuedMessage>(dlist_pop_head_node(&ch->backlog)));
            n++;
        }
        ereport(WARNING,
                (errmsg("[bk->MP]: cleanup pending messages (%d) queue for bk:%d", n, ch->bk)));
        ch->backlog_len = 0;
    }
    WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] unblocks all peers for bk: %d, out_len: %zu", ch->bk,
               static_cast<size_t>(ch->backlog_len));
    // With the backlog gone nothing will drain it any more, so links waiting for that are released
    // here or they would stay unread.
    unblockAllCnsForBk(ch);
    ch->pending_write_events = 0;
    ev_io_stop(EV_DEFAULT, ch->write_watcher);
    if (ch->out_queue != nullptr)
        shm_mqe_detach(ch->out_queue);
    // Set before the read event is raised, because do_bk_read takes a null out_queue together with
    // an empty in_queue as the sign to unlink.
    ch->out_queue = nullptr;
    // A partial detach: the read side must find it too.
    if (ch->in_queue != nullptr)
        raiseBkReadEvent(ch);
    WEFT_TRACE(TRACE_SHMEM, "[%s%s%s] TRACE DETACH on write (%d), %s", ch->bk,
               ch->in_queue != nullptr ? "partial" : "final");
}

void unlinkBackend(BkChannel *ch, ErrorData *error) {
    forget_held(ch);
    ch->read_status = 2;
    workerDetached(ch);
    // Pausing a worker stops this watcher; the slot's next process must find it running.
    ev_io_start(EV_DEFAULT, ch->read_watcher);
    long count = hash_get_num_entries(ch->routes);
    if (count > 0) {
        ereport(WARNING, (errmsg("unlinking backend #%d with %ld active routes", ch->bk, count)));
        long n;
        RouteKey *keys = copyRouteKeys(ch->routes, &n);
        for (long i = 0; i < n; i++) {
            hash_search(ch->routes, &keys[i], HASH_REMOVE, nullptr);
            RouteEntry *route = lookupRoute(keys[i]);
            if (route == nullptr)
                continue;
            MpErrorMessage *err = makeRouterError(keys[i], "Backend detached", error);
            int member = -1;
            while ((member = bms_next_member(route->cn_refs, member)) >= 0) {
                WeftConnect *cn = getConnectByIndex(member);
                if (cn == nullptr || cn->connectState == C_FREE)
                    continue;
                WEFT_TRACE(TRACE_ROUTING,
                           "[%s%s%s] sending MpError_BackendDetached (%u.%u.%u.%u:%u:%u) to "
                           "%u.%u.%u.%u:%u (cn #%d)",
                           IP_OCTETS(keys[i].ip), keys[i].port, keys[i].channel,
                           IP_OCTETS(cn->reg_ipn), cn->reg_port, cn->index);
                // One error message serves the links of the route, readdressed for each before it
                // is queued.
                err->header.target_ip = cn->reg_ipn;
                err->header.target_port = cn->reg_port;
                queueOnConnect(cn, err, err->header.len);
                hash_search(cn->route_refs, &keys[i], HASH_REMOVE, nullptr);
            }
            pfree(err);
            removeRoute(route);
        }
        pfree(keys);
    }
    ch->bytes_sent = 0;
    forgetBlockingLink(ch);
    if (ch->in_queue != nullptr)
        shm_mqe_detach(ch->in_queue);
    // Null before bk_detach_onwrite runs below, which would otherwise raise a read event for a
    // channel already torn down.
    ch->in_queue = nullptr;
    WEFT_TRACE(TRACE_SHMEM, "[%s%s%s] TRACE DETACH on read (%d), %s", ch->bk,
               ch->out_queue != nullptr ? "partial" : "final");
    log_series("blocked", ch->bk, ch->block_stats);
    log_series("notified", ch->bk, ch->notify_stats);
    if (ch->out_queue != nullptr)
        bk_detach_onwrite(ch);
}

void do_bk_read(BkChannel *ch, int events) {
    WEFT_TRACE(TRACE_EVENTS, "[%s%s%s] do_bk_read (%d), bk: %d(%s), ev: %d, last: %d",
               static_cast<int>(ev_iteration(EV_DEFAULT)), ch->bk, ch->isWorker ? "w" : "b", events,
               ch->read_status);
    MemoryContext old = CurrentMemoryContext;
    ErrorContextCallback *saved_context = error_context_stack;
    // An error while reading or dispatching costs this process its channel, not the router: the
    // catch block unlinks it and passes the error to the peers of its routes.
    PG_TRY();
    {
        if (events & EV_READ) {
            // Consume the pulse: the descriptor is readable, so this does not block.
            wait_efd_latch(ch->in_latch, 0);
            ch->pending_read_events = 0;
        }
        // A worker whose requester asked its job to wait is not read; its
        // queue fills and the worker waits for room.
        bool paused = ch->paused && ch->in_queue != nullptr;
        if (paused)
            ev_io_stop(EV_DEFAULT, ch->read_watcher);
        // Under flow control a worker gives one message per call, so that
        // the workers take turns in the chosen order.
        bool one_only = flow_control_on() && ch->isWorker;
        bool dispatched = false;
        // The held message goes first, before anything newer is read, which keeps the process's
        // messages in order.
        if (ch->in_queue != nullptr && ch->held != nullptr && !paused) {
            MpHeader h;
            memcpy(&h, ch->held, sizeof(h));
            if (dispatch_from_process(ch, ch->held, h)) {
                forget_held(ch);
                dispatched = true;
            }
        }
        // A channel whose queue is gone reports it, so that no caller keeps
        // it waiting for more.
        bool attached = ch->in_queue != nullptr;
        // A paused channel reports empty so that callers do not come back for more. The value
        // stays 0 when the loop stops with messages possibly left, after a hold or a worker's
        // single turn.
        ch->read_status = attached ? (paused ? 1 : 0) : 2;
        // A held message ends the loop, since only one can be kept and later ones must not pass
        // it.
        while (!paused && ch->in_queue != nullptr && ch->held == nullptr &&
               !(one_only && dispatched)) {
            size_t size = 0;
            void *data = nullptr;
            shm_mqe_result r = shm_mqe_receive_impl(ch->in_queue, &size, &data, true);
            if (r == SHM_MQE_WOULD_BLOCK) {
                ch->read_status = 1;
                break;
            }
            if (r == SHM_MQE_DETACHED) {
                ch->read_status = 2;
                break;
            }
            ch->last_read_time = flow_now_ns();
            WEFT_TRACE(TRACE_IO, "[%s%s%s] popMessage[@%d]: got %zu bytes", ch->bk, size);
            MpHeader h = weftmsg_check_received(data, size);
            weft_count_message(data, h);
            if (!dispatch_from_process(ch, data, h)) {
                // The queue's buffer is reused by the next read: keep a copy.
                ch->held = static_cast<char *>(MemoryContextAlloc(router_context(), size));
                memcpy(ch->held, data, size);
            }
            dispatched = true;
        }
        // Unlinks only on a call that began with the queue still there: either the process has
        // closed it, or the write side is gone and the queue is empty or its worker paused.
        if (attached &&
            (ch->read_status == 2 || (ch->read_status == 1 && ch->out_queue == nullptr)))
            unlinkBackend(ch, nullptr);
    }
    PG_CATCH();
    {
        ErrorData *error = takeRouterError(old, saved_context);
        unlinkBackend(ch, error);
        releaseRouterError(error);
    }
    PG_END_TRY();
}

}  // namespace quillet
