// The router's side of each local process's pair of queues: reading the
// process's messages, writing messages for it (straight into its queue, or
// through a backlog when the queue is full), waking it, and tearing its
// channel down with an error to every peer of its routes.
#include "host/pg.hpp"

// Outgoing messages enter through pushAsync, which tries the process's queue first and falls back
// to a backlog that do_bk_write drains while the write watcher runs. Incoming messages are drained
// by do_bk_read, which hands ordinary ones to bkDispatchMessage and ends in unlinkBackend once the
// process is gone or an error is caught. The two directions close separately: bk_detach_onwrite
// gives up only the outgoing queue, while unlinkBackend drops the routes and closes both. A null
// queue pointer marks a closed direction, and backlog_len must stay equal to the summed lengths of
// the queued messages.
CRV_PG_BEGIN
#include "miscadmin.h"
#include "storage/proc.h"
#include "utils/memutils.h"
CRV_PG_END

#include <csignal>
#include <cstring>

#include "quillet.hpp"
#include "utils/tracelog.hpp"
#include "weft/msgformat_server.hpp"
#include "weft/routes.hpp"
#include "weft/weft_state.hpp"

namespace quillet {

namespace {

MemoryContext router_context() {
    return DPGMemoryContext != nullptr ? DPGMemoryContext : TopMemoryContext;
}

// Sends without waiting: a full queue comes back as SHM_MQE_WOULD_BLOCK, which the callers answer
// by keeping the message in the backlog.
shm_mqe_result push_one(BkChannel *ch, const void *msg, uint32_t len) {
    shm_mqe_iovec iov = {static_cast<const char *>(msg), len};
    return shm_mqe_sendv_impl(ch->out_queue, &iov, 1, true);
}

void start_writing(BkChannel *ch) { ev_io_start(EV_DEFAULT, ch->write_watcher); }

}  // namespace

void notifyBackend(BkChannel *ch) {
    weft_state()->router_activity = RA_NOTIFY;
    PGPROC *proc =
        ch->out_queue != nullptr ? shm_mqe_get_receiver(shm_mqe_get_queue(ch->out_queue)) : nullptr;
    // No receiver is a normal state here, as when the outgoing queue is already closed, so the
    // wake-up is just skipped.
    if (proc == nullptr || proc->pid == 0) {
        WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] cannot notify bk #%d cause it was detached", ch->bk);
        return;
    }
    // The pid comes from the queue's receiver slot; this check keeps the signal from reaching a
    // process other than the one this channel serves.
    if (GetNumberFromPGProc(proc) != ch->bk)
        ereport(FATAL, (errmsg_internal("Failed \"GetNumberFromPGProc(proc) == bk\": receiver of "
                                        "the queue of bk #%d is another process; File: \"%s\", "
                                        "Line: %d, PID: %d",
                                        ch->bk, __FILE__, __LINE__, MyProcPid)));
    kill(proc->pid, SIGUSR1);
}

// The message must begin with a full MpHeader, since the route and the flags are read from it. The
// caller keeps its buffer: what cannot be sent at once is copied.
void pushAsync(BkChannel *ch, const void *msg, uint32_t len) {
    if (ch->out_queue == nullptr) {
        MpHeader h;
        memcpy(&h, msg, sizeof(h));
        ereport(WARNING, (errmsg("drop stale message for semi-closed bk %d, route: "
                                 "%u.%u.%u.%u:%u:%u",
                                 ch->bk, IP_OCTETS(h.origin_ip), h.origin_port, h.channel_id)));
        return;
    }
    uint16_t flags;
    memcpy(&flags, static_cast<const char *>(msg) + offsetof(MpHeader, flags), sizeof(flags));
    // A direct send is allowed only when nothing is waiting; otherwise this message would overtake
    // older ones in the backlog.
    if (dlist_is_empty(&ch->backlog)) {
        shm_mqe_result r = push_one(ch, msg, len);
        if (r == SHM_MQE_SUCCESS) {
            if (flags & MpFlag_Urgent)
                notifyBackend(ch);
            return;
        }
        if (r == SHM_MQE_DETACHED) {
            bk_detach_onwrite(ch);
            return;
        }
        // Needed only when the backlog goes from empty to non-empty; the watcher then stays on
        // until do_bk_write has emptied it.
        start_writing(ch);
    }
    auto *m = static_cast<QueuedMessage *>(
        MemoryContextAlloc(router_context(), offsetof(QueuedMessage, data) + len));
    m->len = len;
    m->router_answer = 0;
    memcpy(m->data, msg, len);
    dlist_push_tail(&ch->backlog, &m->node);
    ch->backlog_len += len;
}

void do_bk_write(BkChannel *ch) {
    weft_state()->router_activity = RA_WRITING_TO_BACKEND;
    while (ch->out_queue != nullptr && !dlist_is_empty(&ch->backlog)) {
        auto *m = node_owner<QueuedMessage>(dlist_head_node(&ch->backlog));
        shm_mqe_result r = push_one(ch, m->data, m->len);
        // The message stays at the head and the watcher stays on, so the next call retries this
        // same message and order is kept.
        if (r == SHM_MQE_WOULD_BLOCK)
            return;
        if (r == SHM_MQE_DETACHED) {
            bk_detach_onwrite(ch);
            return;
        }
        uint16_t flags;
        memcpy(&flags, m->data + offsetof(MpHeader, flags), sizeof(flags));
        if (flags & MpFlag_Urgent)
            notifyBackend(ch);
        dlist_delete(&m->node);
        ch->backlog_len -= m->len;
        pfree(m);
        // Links held back by this backlog resume before it is empty. With weft_max_message at
        // 1000, sending a 600-byte message from a backlog of 2500 leaves 1900, which is within
        // 2000, so they are released.
        if (!bms_is_empty(ch->blocked_links) &&
            ch->backlog_len <= 2 * static_cast<uint64_t>(weft_max_message))
            unblockAllCnsForBk(ch);
    }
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
    // With the backlog discarded, do_bk_write has no further message to send that would release
    // these links, so it must happen here.
    unblockAllCnsForBk(ch);
    ev_io_stop(EV_DEFAULT, ch->write_watcher);
    if (ch->out_queue != nullptr)
        shm_mqe_detach(ch->out_queue);
    ch->out_queue = nullptr;
    WEFT_TRACE(TRACE_SHMEM, "[%s%s%s] TRACE DETACH on write (%d), %s", ch->bk,
               ch->in_queue != nullptr ? "partial" : "final");
}

// `error` is null when the process simply detached; otherwise it is the caught error, passed on
// into the message for each peer.
void unlinkBackend(BkChannel *ch, ErrorData *error) {
    ch->read_status = 2;
    workerDetached(ch);
    if (ch->paused_by_link >= 0) {
        ch->paused_by_link = -1;
        ev_io_start(EV_DEFAULT, ch->read_watcher);
    }
    long count = hash_get_num_entries(ch->routes);
    if (count > 0) {
        ereport(WARNING, (errmsg("unlinking backend #%d with %ld active routes", ch->bk, count)));
        long n;
        // The loop deletes from ch->routes as it goes, so it walks a copy of the keys.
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
                // One error message serves the whole route; only its target address changes from
                // link to link.
                err->header.target_ip = cn->reg_ipn;
                err->header.target_port = cn->reg_port;
                queueOnConnect(cn, err, err->header.len);
                // The link must forget the route before removeRoute drops it below.
                hash_search(cn->route_refs, &keys[i], HASH_REMOVE, nullptr);
            }
            pfree(err);
            removeRoute(route);
        }
        pfree(keys);
    }
    ch->bytes_sent = 0;
    if (ch->in_queue != nullptr)
        shm_mqe_detach(ch->in_queue);
    ch->in_queue = nullptr;
    WEFT_TRACE(TRACE_SHMEM, "[%s%s%s] TRACE DETACH on read (%d), %s", ch->bk,
               ch->out_queue != nullptr ? "partial" : "final");
    // Runs after in_queue is cleared, so that its trace reports the detach as final.
    if (ch->out_queue != nullptr)
        bk_detach_onwrite(ch);
}

void do_bk_read(BkChannel *ch) {
    MemoryContext old = CurrentMemoryContext;
    ErrorContextCallback *saved_context = error_context_stack;
    PG_TRY();
    {
        ch->read_status = 0;
        // Both conditions are tested again for each message, because handling one may pause or
        // close this channel. Leaving through a pause keeps read_status at 0, so the channel is
        // not unlinked.
        while (ch->in_queue != nullptr && ch->paused_by_link < 0) {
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
            WEFT_TRACE(TRACE_IO, "[%s%s%s] popMessage[@%d]: got %zu bytes", ch->bk, size);
            MpHeader h = weftmsg_check_received(data, size);
            if (h.flags & MpFlag_FlowControl) {
                workerAnnounced(ch);
                continue;
            }
            if (h.flags & MpFlag_InfoRequest)
                // Introspection requests: nothing on this node answers them yet.
                continue;
            bkDispatchMessage(data, h, ch);
        }
        // A process whose outgoing queue is already closed is unlinked only when its input runs
        // empty, so messages it had already queued are still handled first.
        if (ch->read_status == 2 || (ch->read_status == 1 && ch->out_queue == nullptr))
            unlinkBackend(ch, nullptr);
    }
    PG_CATCH();
    {
        // An error while reading costs this channel, not the router: it is taken over, reported to
        // the route's peers, and released only after unlinkBackend has used it.
        ErrorData *error = takeRouterError(old, saved_context);
        unlinkBackend(ch, error);
        releaseRouterError(error);
    }
    PG_END_TRY();
}

}  // namespace quillet
