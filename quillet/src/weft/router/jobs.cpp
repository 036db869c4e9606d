// Job assignment to executor workers, in the router: the workers that
// announced themselves, the free ones (the last freed is used first), the
// bounded queue of jobs waiting for a worker, and the replies of a worker
// routed by the job it serves.  A full queue refuses at once: the router
// never waits.
#include "weft/router/routes.hpp"

// Matches requests arriving from links with executor workers and carries the workers' replies back
// to the link that asked. A request goes straight to a free worker or, if it allows waiting,
// becomes a pending job whose messages collect on its route until onAvailableWorker moves them
// into a worker's backlog. A worker can take a job only when it holds no route and job_open is
// false; the two can come about in either order, which is why workerRouteGone and workerJobDone
// both lead back to onAvailableWorker. The pending queue and pending_count must change together.
CRV_PG_BEGIN
#include "miscadmin.h"
#include "utils/memutils.h"
CRV_PG_END

#include <cstring>

#include "quillet.hpp"
#include "weft/tracelog.hpp"
#include "weft/router/flow_control.hpp"
#include "weft/shm/weft_state.hpp"

namespace quillet {

// Holds the key and no route pointer; the route points back through pending_job, so a job can be
// dropped from either end and both links must go together.
struct PendingJob {
    dlist_node node;
    RouteKey key;
};

namespace {

Bitmapset *worker_set = nullptr;
List *free_workers = NIL;  // BkChannel *, most recently freed last
dlist_head pending_jobs = DLIST_STATIC_INIT(pending_jobs);
uint32_t pending_count = 0;

// Lists, sets and queued messages outlive the call that makes them, so they are allocated here and
// not in whatever context is current.
MemoryContext router_context() {
    return DPGMemoryContext != nullptr ? DPGMemoryContext : TopMemoryContext;
}

void set_job(BkChannel *ch, const RouteKey &key) {
    ch->job_ip = key.ip;
    ch->job_port = key.port;
    ch->job_channel = key.channel;
    ch->job_cn_index = key.cn_index;
}

// The link index -1 is what marks the worker as jobless: is_job_of then matches nothing, not even
// a header whose address, port and channel are all zero.
void clear_job(BkChannel *ch) { set_job(ch, RouteKey{0, 0, 0, -1}); }

// All three must hold: a queue to write the job into, no route left and no job still running.
// Without the last, set_job would overwrite the key of the running job and its remaining replies
// would no longer match.
bool can_serve(const BkChannel *ch) {
    return ch->out_queue != nullptr && hash_get_num_entries(ch->routes) == 0 && !ch->job_open;
}

bool is_job_of(const BkChannel *ch, const MpHeader &h) {
    return ch->job_cn_index >= 0 && h.origin_ip == ch->job_ip && h.origin_port == ch->job_port &&
           h.channel_id == ch->job_channel;
}

// Node and bytes share one allocation, but only the message bytes are added to *len: a 100-byte
// message raises it by 100.
void append_copy(dlist_head *list, uint64_t *len, const void *msg, uint32_t size) {
    auto *m = static_cast<QueuedMessage *>(
        MemoryContextAlloc(router_context(), offsetof(QueuedMessage, data) + size));
    m->len = size;
    m->router_answer = 0;
    memcpy(m->data, msg, size);
    dlist_push_tail(list, &m->node);
    *len += size;
}

void forget_job_node(RouteEntry *route) {
    PendingJob *job = route->pending_job;
    dlist_delete(&job->node);
    pending_count--;
    pfree(job);
    route->pending_job = nullptr;
}

uint16_t flags_of(const QueuedMessage *m) {
    uint16_t flags;
    memcpy(&flags, m->data + offsetof(MpHeader, flags), sizeof(flags));
    return flags;
}

void remove_free_worker(BkChannel *ch) { free_workers = list_delete_ptr(free_workers, ch); }

}  // namespace

void raiseWorkerWriteEvent(BkChannel *ch) { raiseBkWriteEvent(ch); }

// The visitor must not remove the job it is given, because the loop reads cur->next after the
// call.
void forEachPendingJob(void (*visit)(const RouteEntry *route, void *arg), void *arg) {
    // (dlist_foreach is C-only.)
    for (dlist_node *cur = pending_jobs.head.next; cur != &pending_jobs.head; cur = cur->next) {
        RouteEntry *route = lookupRoute(node_owner<PendingJob>(cur)->key);
        if (route != nullptr)
            visit(route, arg);
    }
}

void workerAnnounced(BkChannel *ch) {
    weft_state()->router_activity = RA_HELLO;
    // The ERROR lands in do_bk_read's PG_CATCH, which unlinks the channel, so a second
    // announcement costs that process its connection but not the router.
    if (ch->isWorker || hash_get_num_entries(ch->routes) > 0)
        ereport(ERROR, (errcode(ERRCODE_PROTOCOL_VIOLATION), errmsg("unexpected worker handshake"),
                        errdetail("Got misordered \"hello\" from [%d] but it is a worker that "
                                  "should be busy.",
                                  ch->bk)));
    // Must precede onAvailableWorker, which raises FATAL for a channel not marked as a worker.
    ch->isWorker = true;
    onAvailableWorker(ch);
    MemoryContext old = MemoryContextSwitchTo(router_context());
    worker_set = bms_add_member(worker_set, ch->bk);
    MemoryContextSwitchTo(old);
    if (bms_num_members(worker_set) == weft_num_workers)
        ereport(LOG, (errmsg("all worms initialized")));
}

void onAvailableWorker(BkChannel *ch) {
    if (!ch->isWorker)
        ereport(FATAL, (errmsg_internal("Failed \"ch->isWorker\": bk #%d is not a worker; File: "
                                        "\"%s\", Line: %d, PID: %d",
                                        ch->bk, __FILE__, __LINE__, MyProcPid)));
    // Taken before the loop: a backlog that already held messages has its write under way, so only
    // one that was empty needs a write event.
    bool write_needed = dlist_is_empty(&ch->backlog) && pending_count != 0;
    // One pass can hand over several jobs: a stream that has already closed leaves the worker with
    // no route and job_open false, so can_serve still holds. The first job that stays open ends
    // the loop.
    while (pending_count != 0 && can_serve(ch)) {
        auto *job = node_owner<PendingJob>(dlist_head_node(&pending_jobs));
        RouteEntry *route = lookupRoute(job->key);
        if (route == nullptr)
            ereport(FATAL, (errmsg_internal("Failed \"route\": internal error: orphaned "
                                            "unassigned job")));
        if (route->backend_id != -1 || bms_num_members(route->cn_refs) != 1)
            ereport(FATAL, (errmsg_internal("Failed \"route->backend_id == -1\": internal error: "
                                            "inconsistent state of unassigned job")));
        if (dlist_is_empty(&route->pending))
            ereport(FATAL, (errmsg_internal("Failed \"mq_length(&route->pending) != 0\": "
                                            "internal error: message queue of unnasigned job "
                                            "cannot be empty")));
        // Moved, not copied: the nodes change lists.
        while (!dlist_is_empty(&route->pending))
            dlist_push_tail(&ch->backlog, dlist_pop_head_node(&route->pending));
        ch->backlog_len += route->pending_len;
        route->pending_len = 0;
        // Copied before forget_job_node frees the job it sits in.
        RouteKey key = job->key;
        forget_job_node(route);
        // The route had at least one message, so the backlog's tail is now this job's last one.
        auto *last = node_owner<QueuedMessage>(dlist_tail_node(&ch->backlog));
        if (flags_of(last) & MpFlag_Closing) {
            // The whole stream is there already: no route to keep.
            WeftConnect *cn = getConnectByIndex(key.cn_index);
            // The link slot may have been taken over by another peer since; its route_refs are
            // touched only if address and port still match the key.
            if (cn != nullptr && cn->reg_ipn == key.ip && cn->reg_port == key.port)
                set_remove(cn->route_refs, key);
            WEFT_TRACE(TRACE_ROUTING,
                       "[%s%s%s] MP drop route early %u.%u.%u.%u:%u:%u on assign worker = %d, "
                       "cn_index = %d",
                       IP_OCTETS(key.ip), key.port, key.channel, ch->bk, key.cn_index);
            removeRoute(route);
        } else {
            route->backend_id = ch->bk;
            set_add(ch->routes, key);
            set_job(ch, key);
            ch->job_open = true;
        }
        WEFT_TRACE(TRACE_ROUTING,
                   "[%s%s%s] assign pending job (%u.%u.%u.%u:%u:%u) to newly available worker "
                   "#%d, %d jobs pending",
                   IP_OCTETS(key.ip), key.port, key.channel, ch->bk, pending_count);
    }
    // The loop may have filled the worker; only one still idle is listed, and the membership test
    // keeps a repeated call from listing it twice.
    if (can_serve(ch)) {
        clear_job(ch);
        if (!list_member_ptr(free_workers, ch)) {
            MemoryContext old = MemoryContextSwitchTo(router_context());
            free_workers = lappend(free_workers, ch);
            MemoryContextSwitchTo(old);
        }
        WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] MP added available worker #%d (total %d)", ch->bk,
                   list_length(free_workers));
    }
    // Moving the nodes wrote nothing to the process's queue; the write event makes do_bk_write do
    // it.
    if (write_needed && !dlist_is_empty(&ch->backlog))
        raiseWorkerWriteEvent(ch);
}

// Every worker holds a stream its reader paused (an idle cursor): a job
// queued now would wait for another session's cursor, for ever perhaps.
bool every_worker_paused() {
    // With no worker announced yet the answer is no, so that jobs arriving then can queue instead
    // of being refused.
    if (bms_is_empty(worker_set))
        return false;
    for (int bk = -1; (bk = bms_next_member(worker_set, bk)) >= 0;)
        if (!router_channel(bk)->paused)
            return false;
    return true;
}

const char *const kAllWorkersPaused = "Every executor worker serves a paused stream.";

void assignNewJob(const void *msg, const MpHeader &h, WeftConnect *cn, const RouteKey &key) {
    bool traced = (h.flags & MpFlag_Tracelog) != 0;
    if (free_workers == NIL && every_worker_paused()) {
        rejectCnMsg(msg, h, cn, kAllWorkersPaused);
        return;
    }
    if (free_workers != NIL) {
        auto *ch = static_cast<BkChannel *>(llast(free_workers));
        free_workers = list_delete_last(free_workers);
        RouteEntry *route = createRoute(key, cn->index, ch->bk, traced);
        WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] assign new worker for %u.%u.%u.%u:%u:%u",
                   IP_OCTETS(key.ip), key.port, key.channel);
        set_add(ch->routes, key);
        set_add(cn->route_refs, key);
        set_job(ch, key);
        if (!deliverToProcess(route, msg, h, cn))
            // A free worker has an empty backlog; never reached.
            ereport(ERROR, (errmsg_internal("a free worker refused its first message")));
        // A request that closed its stream at once wants no answer; any
        // other keeps the worker until it ends the job itself.
        if (lookupRoute(key) != nullptr)
            ch->job_open = true;
        return;
    }
    if (!(h.flags & MpFlag_Wait4Worker)) {
        rejectCnMsg(msg, h, cn, "'MpFlag_Wait4Worker' not set");
        return;
    }
    // Refused at the limit, not above it: with a size of 100 the queue holds 100 jobs and the
    // 101st is turned away.
    if (pending_count >= static_cast<uint32_t>(weft_unassigned_job_queue_size)) {
        rejectCnMsg(msg, h, cn, "\"quillet.weft_unassigned_job_queue_size\" reached");
        return;
    }
    auto *job = static_cast<PendingJob *>(MemoryContextAlloc(router_context(), sizeof(PendingJob)));
    job->key = key;
    dlist_push_tail(&pending_jobs, &job->node);
    pending_count++;
    RouteEntry *route = createRoute(key, cn->index, -1, traced);
    route->pending_job = job;
    set_add(cn->route_refs, key);
    append_copy(&route->pending, &route->pending_len, msg, h.len);
    WEFT_TRACE(TRACE_ROUTING,
               "[%s%s%s] no available workers just now. Enqueued.. (%u.%u.%u.%u:%u:%u)",
               IP_OCTETS(key.ip), key.port, key.channel);
}

void rejectPendingJobsIfAllPaused() {
    if (!every_worker_paused())
        return;
    // (dlist_foreach_modify is C-only)
    for (dlist_node *n = pending_jobs.head.next, *next; n != &pending_jobs.head; n = next) {
        // Read first, since pruning frees the node that n stands on.
        next = n->next;
        PendingJob *job = node_owner<PendingJob>(n);
        RouteEntry *route = lookupRoute(job->key);
        WeftConnect *cn = getConnectByIndex(job->key.cn_index);
        if (route == nullptr || cn == nullptr || dlist_is_empty(&route->pending))
            continue;
        auto *first = node_owner<QueuedMessage>(dlist_head_node(&route->pending));
        MpHeader h;
        memcpy(&h, first->data, sizeof(h));
        // The refusal reads the stored first message, so it comes before pruneUnassignedJob frees
        // the list.
        rejectCnMsg(first->data, h, cn, kAllWorkersPaused);
        pruneUnassignedJob(route, cn, "every worker paused");
    }
}

void addToPendingJob(RouteEntry *route, const void *msg, const MpHeader &h, WeftConnect *cn) {
    // Head equals tail when a single message waits. A close arriving as the second one drops the
    // job unserved, whereas a close after, say, three messages is appended and onAvailableWorker
    // later hands over the finished stream.
    bool only_first = dlist_head_node(&route->pending) == dlist_tail_node(&route->pending);
    if (only_first && (h.flags & MpFlag_Closing)) {
        pruneUnassignedJob(route, cn, "got closing message");
        return;
    }
    append_copy(&route->pending, &route->pending_len, msg, h.len);
}

void pruneUnassignedJob(RouteEntry *route, WeftConnect *cn, const char *cause) {
    // The job node, the link's reference and the stored messages go first and the route last,
    // because the consistency check still reads its cn_refs.
    RouteKey key = route->key;
    WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] pruning unassigned yet job: %u.%u.%u.%u:%u:%u cause %s",
               IP_OCTETS(key.ip), key.port, key.channel, cause);
    if (route->pending_job != nullptr)
        forget_job_node(route);
    set_remove(cn->route_refs, key);
    while (!dlist_is_empty(&route->pending))
        pfree(node_owner<QueuedMessage>(dlist_pop_head_node(&route->pending)));
    route->pending_len = 0;
    if (bms_num_members(route->cn_refs) != 1 || !bms_is_member(cn->index, route->cn_refs))
        ereport(FATAL,
                (errmsg_internal("Failed \"bms_num_members(route->cn_refs) == 1 && "
                                 "bms_is_member(cn->index, route->cn_refs)\": internal error: "
                                 "inconsistent state (bms members: %d, cn is member: %d)",
                                 bms_num_members(route->cn_refs),
                                 bms_is_member(cn->index, route->cn_refs))));
    removeRoute(route);
}

// True means the message is finished with, whether sent or dropped; false means the link is full
// and do_bk_read must hold the message and offer it again.
bool workerReply(const void *msg, const MpHeader &h, BkChannel *ch) {
    if (!ch->isWorker || !is_job_of(ch, h)) {
        WEFT_TRACE(TRACE_ROUTING,
                   "[%s%s%s] BK: WARNING: channel %u.%u.%u.%u:%u:%u does not match with "
                   "registered %u.%u.%u.%u:%u:%u (cn#%d) for reply. Wrong or stale message, "
                   "dropping",
                   IP_OCTETS(h.origin_ip), h.origin_port, h.channel_id, IP_OCTETS(ch->job_ip),
                   ch->job_port, ch->job_channel, ch->job_cn_index);
        return true;
    }
    RouteKey key{ch->job_ip, ch->job_port, ch->job_channel, ch->job_cn_index};
    WeftConnect *cn = getConnectByIndex(key.cn_index);
    RouteEntry *route = lookupRoute(key);
    // A route of the same key that this worker does not hold is a new
    // request: the peer came back on the same link slot and asked on the
    // same channel after this job's route went.  The reply is the old job's.
    if (route != nullptr && route->backend_id != ch->bk)
        route = nullptr;
    if (cn == nullptr || route == nullptr) {
        WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] BK: reply for a gone route %u.%u.%u.%u:%u:%u, dropping",
                   IP_OCTETS(key.ip), key.port, key.channel);
        // A closing reply still ends the job, so the worker can become free although nobody
        // receives the answer.
        if (h.flags & MpFlag_Closing)
            workerJobDone(ch, h);
        return true;
    }
    if (linkOverLimit(cn, h.len)) {
        blockBkByCn(ch, cn);
        return false;
    }
    ch->bytes_sent += h.len;
    queueOnConnect(cn, msg, h.len);
    if (h.flags & MpFlag_Closing) {
        // Cleared before the route goes: can_serve needs both, and a worker whose last route
        // disappears while job_open is set would not be taken as free.
        ch->job_open = false;
        deleteCnRefCascade(route, cn);
    }
    return true;
}

void workerJobDone(BkChannel *ch, const MpHeader &h) {
    // After a closing reply the worker's notice finds job_open already false and does nothing; a
    // late notice for an earlier job fails the key test.
    if (!ch->isWorker || !ch->job_open || !is_job_of(ch, h))
        return;
    ch->job_open = false;
    WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] worker #%d ended job %u.%u.%u.%u:%u:%u", ch->bk,
               IP_OCTETS(h.origin_ip), h.origin_port, h.channel_id);
    if (hash_get_num_entries(ch->routes) == 0)
        workerRouteGone(ch);
}

void workerRouteGone(BkChannel *ch) {
    if (ch->isWorker && ch->out_queue != nullptr)
        onAvailableWorker(ch);
}

void workerDetached(BkChannel *ch) {
    // unlinkBackend calls this before it removes the routes, so that with isWorker cleared none of
    // those removals can hand a pending job to the departing worker.
    if (!ch->isWorker)
        return;
    remove_free_worker(ch);
    worker_set = bms_del_member(worker_set, ch->bk);
    ch->isWorker = false;
    ch->job_open = false;
    ch->paused = false;
    clear_job(ch);
    ereport(LOG, (errmsg("weft service degradation: worker bk #%d detached, %d workers left",
                         ch->bk, bms_num_members(worker_set))));
}

}  // namespace quillet
