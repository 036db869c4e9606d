// The router's routes (see routes.hpp): the routing table, dispatch of a
// local process's messages to links and of links' replies to processes, and
// the errors the router sends when a link fails.
#include "weft/router/routes.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "utils/memutils.h"
CRV_PG_END

#include <arpa/inet.h>

#include <cstring>

#include "quillet.hpp"
#include "weft/tracelog.hpp"
#include "weft/router/flow_control.hpp"
#include "weft/message/msgformat_server.hpp"
#include "weft/shm/weft_state.hpp"

namespace quillet {

namespace {

// Maps a RouteKey to its RouteEntry. A route is also listed in the channel's routes and in
// route_refs of the links it uses, and these must be kept in step with the table.
HTAB *routing = nullptr;

MemoryContext router_context() {
    return DPGMemoryContext != nullptr ? DPGMemoryContext : TopMemoryContext;
}

// Creates a set: the entry is just the key. HASH_BLOBS hashes and compares raw bytes, so two keys
// match only if every byte of RouteKey agrees.
HTAB *key_set(const char *name) {
    HASHCTL ctl{};
    ctl.keysize = sizeof(RouteKey);
    ctl.entrysize = sizeof(RouteKey);
    ctl.hcxt = router_context();
    return hash_create(name, 32, &ctl, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
}

}  // namespace

// Adding a key twice leaves one entry, which bkDispatchMessage relies on when it adds the route
// again for later messages.
void set_add(HTAB *set, const RouteKey &key) { hash_search(set, &key, HASH_ENTER, nullptr); }
// Removing an absent key does nothing.
void set_remove(HTAB *set, const RouteKey &key) { hash_search(set, &key, HASH_REMOVE, nullptr); }

// The caller must have found no route under this key. HASH_ENTER fills in only the key of a new
// entry, so the other fields must be set here. A negative backend_id stands for a job that still
// waits for a worker.
RouteEntry *createRoute(const RouteKey &key, int32_t cn_index, int32_t backend_id, bool traced) {
    bool found;
    auto *route = static_cast<RouteEntry *>(hash_search(routing, &key, HASH_ENTER, &found));
    Assert(!found);
    // The set of links lives as long as the route, so it must not be allocated in a shorter-lived
    // current context.
    MemoryContext old = MemoryContextSwitchTo(router_context());
    route->cn_refs = bms_make_singleton(cn_index);
    MemoryContextSwitchTo(old);
    route->backend_id = backend_id;
    route->traced = traced;
    dlist_init(&route->pending);
    route->pending_len = 0;
    route->pending_job = nullptr;
    route->paused = false;
    if (traced)
        TracedRoutesCount++;
    WEFT_TRACE(TRACE_ROUTING,
               "[%s%s%s] MP create route %u.%u.%u.%u:%u:%u for bk = %d, cn_index = %d",
               IP_OCTETS(key.ip), key.port, key.channel, backend_id, cn_index);
    return route;
}

HTAB *routing_table() { return routing; }

// Pending data counts only while no process is assigned; afterwards the result is 0 whatever
// pending_len holds.
uint64_t routePendingBytes(const RouteEntry *route) {
    return route->backend_id < 0 ? route->pending_len : 0;
}

uint32_t routePendingCount(const RouteEntry *route) {
    if (route->backend_id >= 0)
        return 0;
    // The list is circular: when empty, head.next points back to the head and the count is 0. The
    // null test covers a zeroed list that was never initialised. The cost grows with the list's
    // length.
    uint32_t n = 0;
    // (dlist_foreach is C-only.)
    for (const dlist_node *cur = route->pending.head.next;
         cur != nullptr && cur != &route->pending.head; cur = cur->next)
        n++;
    return n;
}

// Must run after the channel array is allocated and before a message is dispatched. The 32 is a
// starting size; the tables grow as needed.
void routes_init() {
    HASHCTL ctl{};
    ctl.keysize = sizeof(RouteKey);
    ctl.entrysize = sizeof(RouteEntry);
    ctl.hcxt = router_context();
    routing = hash_create("MP RoutingTable", 32, &ctl, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
    for (int32_t i = 0; i < router_channel_count(); i++)
        router_channel(i)->routes = key_set("MP Backend routes refs");
}

// Takes a snapshot so that the caller can change the set while walking the keys; a dynahash scan
// allows deleting only the entry it has just returned. The extra element keeps the allocation
// non-empty for an empty set. The caller frees the array.
RouteKey *copyRouteKeys(HTAB *set, long *count) {
    RouteKey *keys =
        static_cast<RouteKey *>(palloc(sizeof(RouteKey) * (hash_get_num_entries(set) + 1)));
    HASH_SEQ_STATUS seq;
    hash_seq_init(&seq, set);
    long n = 0;
    for (RouteKey *k; (k = static_cast<RouteKey *>(hash_seq_search(&seq))) != nullptr;)
        keys[n++] = *k;
    *count = n;
    return keys;
}

// Takes over a caught error and leaves the error state clean. The context stack is restored first,
// since the jump out of the failed code skipped its own clean-up. The report must precede
// FlushErrorState, which discards what it prints. On return the current context is the one given,
// and the caller owes a releaseRouterError.
ErrorData *takeRouterError(MemoryContext context, ErrorContextCallback *error_context,
                           bool report) {
    error_context_stack = error_context;
    // The copy gets a context of its own: CopyErrorData also copies the file,
    // function and message-domain names, which FreeErrorData leaves behind,
    // and the router catches errors for as long as the server runs.
    MemoryContextSwitchTo(
        AllocSetContextCreate(router_context(), "weft caught error", ALLOCSET_SMALL_SIZES));
    ErrorData *error = CopyErrorData();
    MemoryContextSwitchTo(context);
    if (report)
        EmitErrorReport();
    FlushErrorState();
    return error;
}

// The ErrorData lies in the context deleted here, so neither it nor its strings may be used
// afterwards.
void releaseRouterError(ErrorData *error) { MemoryContextDelete(error->assoc_context); }

RouteEntry *lookupRoute(const RouteKey &key) {
    return static_cast<RouteEntry *>(hash_search(routing, &key, HASH_FIND, nullptr));
}

// Frees the entry but leaves the key in the channel's routes and the links' route_refs; callers
// must take it out of those. The route pointer is invalid on return.
void removeRoute(RouteEntry *route) {
    if (route->paused && route->backend_id >= 0) {
        BkChannel *ch = router_channel(route->backend_id);
        if (ch->paused_streams > 0)
            ch->paused_streams--;
    }
    if (route->cn_refs != nullptr)
        bms_free(route->cn_refs);
    if (route->traced)
        TracedRoutesCount--;
    // Copied out because the original key is part of the entry being removed.
    RouteKey key = route->key;
    hash_search(routing, &key, HASH_REMOVE, nullptr);
}

// Takes one link off a route and drops the route with its last link. With cn_refs {2, 5}, closing
// link 2 leaves {5} and the route stays; closing link 5 then removes it. Callers must not use the
// route afterwards, as it may be gone.
void deleteCnRefCascade(RouteEntry *route, WeftConnect *cn) {
    route->cn_refs = bms_del_member(route->cn_refs, cn->index);
    set_remove(cn->route_refs, route->key);
    if (!bms_is_empty(route->cn_refs))
        return;
    BkChannel *ch = route->backend_id >= 0 ? router_channel(route->backend_id) : nullptr;
    if (ch != nullptr) {
        set_remove(ch->routes, route->key);
        // The byte count covers a stretch of activity, so it starts again from 0 once the process
        // has no routes left.
        if (hash_get_num_entries(ch->routes) == 0)
            ch->bytes_sent = 0;
    }
    WEFT_TRACE(TRACE_ROUTING,
               "[%s%s%s] MP drop route %u.%u.%u.%u:%u:%u on cascade for bk = %d, cn_index = %d",
               IP_OCTETS(route->key.ip), route->key.port, route->key.channel, route->backend_id,
               cn->index);
    removeRoute(route);
    // Called after removeRoute, so that the callee finds the route already gone from the table.
    if (ch != nullptr && hash_get_num_entries(ch->routes) == 0)
        workerRouteGone(ch);
}

// Builds an error message in the current memory context; the caller frees it. The target address
// is left at zero, and the caller must fill it in for the recipient. A null error gives the
// default text with ERRCODE_CONNECTION_FAILURE.
MpErrorMessage *makeRouterError(const RouteKey &key, const char *default_message,
                                ErrorData *error) {
    const char *message = default_message;
    const char *detail = "";
    const char *context = "";
    int code = ERRCODE_CONNECTION_FAILURE;
    if (error != nullptr) {
        if (error->message != nullptr)
            message = error->message;
        if (error->detail != nullptr)
            detail = error->detail;
        if (error->context != nullptr)
            context = error->context;
        if (error->sqlerrcode != 0)
            code = error->sqlerrcode;
    }
    size_t size = weftmsg_error_size(message, detail, context);
    // An oversized error falls back to the short default text and code, losing detail and context,
    // so that the message stays within the limit.
    if (size > static_cast<size_t>(weft_max_message)) {
        message = default_message;
        detail = context = "";
        code = ERRCODE_CONNECTION_FAILURE;
        size = weftmsg_error_size(message, detail, context);
    }
    auto *err = static_cast<MpErrorMessage *>(palloc0(size));
    err->header.magic = MP_MAGIC;
    // Both dispatch paths treat Closing as the end of the route on that link, and
    // bkDispatchMessage drops a Reuse message whose route is gone instead of opening a new one.
    err->header.flags = MpFlag_Reuse | MpFlag_Closing | MpFlag_Error | MpFlag_Urgent;
    err->header.channel_id = key.channel;
    err->header.origin_ip = key.ip;
    err->header.origin_port = static_cast<uint16_t>(key.port);
    weftmsg_fill_error_body(err, MyProcPid, WeftIdentityAddress,
                            static_cast<uint16_t>(weft_use_port), code, message, detail, context);
    return err;
}

// Returns true when the message is done with, which includes dropping it, and false when the link
// is over its limit and the channel has been blocked on it. Bad addressing raises an error before
// a route or link is touched.
bool bkDispatchMessage(const void *msg, const MpHeader &h, BkChannel *ch) {
    weft_state()->router_activity = RA_QUEUE_MESSAGE;
    weftmsg_raise_check(weftmsg_check_addressing(h), msg, h, h.len);
    // A message whose target is its own origin needs no link, so workerReply takes it before the
    // route lookup.
    if (h.origin_ip == h.target_ip && h.origin_port == h.target_port) {
        return workerReply(msg, h, ch);
    }
    // The last field is -1 in each key built from a header here; a different value would make the
    // bytewise lookup miss.
    RouteKey key{h.origin_ip, h.origin_port, h.channel_id, -1};
    RouteEntry *route = lookupRoute(key);
    if ((h.flags & MpFlag_Reuse) && route == nullptr) {
        WEFT_TRACE(TRACE_ROUTING,
                   "[%s%s%s] BK: WARNING: Channel %u.%u.%u.%u:%u:%u does not exist, but reuse flag "
                   "is set.  Stale message, dropping",
                   IP_OCTETS(h.origin_ip), h.origin_port, h.channel_id);
        return true;
    }
    WeftConnect *cn = findRemoteLink(h.target_ip, h.target_port);
    if (cn == nullptr) {
        cn = connectTo(h.target_ip, h.target_port);
        registerRemoteLink(h.target_ip, h.target_port, cn);
    }
    // Checked before bytes are counted or a route is created, so a refused message can be offered
    // again without being counted twice.
    if (linkOverLimit(cn, h.len)) {
        blockBkByCn(ch, cn);
        return false;
    }
    ch->bytes_sent += h.len;
    if (route == nullptr) {
        route = createRoute(key, cn->index, ch->bk, (h.flags & MpFlag_Tracelog) != 0);
        set_add(ch->routes, key);
    }
    // The two directions must match: unlinkConnect finds a failed link's routes through
    // route_refs, while netDispatchReply accepts a reply only from a link in cn_refs. An existing
    // route gains a further link here when its process writes to another target.
    set_add(cn->route_refs, key);
    MemoryContext old = MemoryContextSwitchTo(router_context());
    route->cn_refs = bms_add_member(route->cn_refs, cn->index);
    MemoryContextSwitchTo(old);
    queueOnConnect(cn, msg, h.len);
    // Done after queueing, because the closing message itself still has to go out on this link.
    if (h.flags & MpFlag_Closing)
        deleteCnRefCascade(route, cn);
    return true;
}

// Hands a peer's reply to the process that owns the route. A missing route, one without a process
// or a link that is not part of it makes the message count as handled, so the link goes on
// reading.
bool netDispatchReply(const void *msg, const MpHeader &h, WeftConnect *cn) {
    RouteKey key{h.origin_ip, h.origin_port, h.channel_id, -1};
    RouteEntry *route = lookupRoute(key);
    if (route == nullptr || route->backend_id < 0) {
        WEFT_TRACE(TRACE_ROUTING,
                   "[%s%s%s] CN: Channel %u.%u.%u.%u:%u:%u does not exist, but reuse flag is "
                   "set. Stale message, dropping",
                   IP_OCTETS(h.origin_ip), h.origin_port, h.channel_id);
        return true;
    }
    // Only a link the route uses may answer on it.
    if (!bms_is_member(cn->index, route->cn_refs))
        return true;
    return deliverToProcess(route, msg, h, cn);
}

namespace {

// The requester ends a job before its answer: its scan was cancelled,
// stopped early or its transaction aborted.
bool requester_gives_up(const void *msg, const MpHeader &h) {
    if (!(h.flags & MpFlag_Closing))
        return false;
    if (h.flags & MpFlag_Error)
        return true;
    // Too short to hold a type field, so reading one would run past the message.
    if (h.len < MP_TYPED_SIZE)
        return false;
    uint16_t type;
    // Copied bytewise, as the message buffer need not be aligned for a direct read.
    memcpy(&type, static_cast<const char *>(msg) + offsetof(MpMessage, MT_TYPE), sizeof(type));
    return type == MT_ABORT || type == MT_EOS || type == MT_ERROR;
}

}  // namespace

// The route must already have a process. A false result means nothing was queued and the link is
// now blocked on the channel. Cancelling comes before the backlog test, so a worker with a full
// queue still learns that its job is no longer wanted.
bool deliverToProcess(RouteEntry *route, const void *msg, const MpHeader &h, WeftConnect *cn) {
    BkChannel *ch = router_channel(route->backend_id);
    // A statement may run long between two looks at its stream: the worker
    // is cancelled now, not at its next batch.
    if (ch->isWorker && ch->job_open && requester_gives_up(msg, h))
        cancelWorkerJob(ch);
    // A process that does not drain its queue must not make the router hold
    // whatever the peer sends: the link waits, its message stays unread.
    if (backlogOverLimit(ch, h.len) && !pauseStreamInstead(ch, route, cn, h.len)) {
        // Reached only if the backlog is over the limit and pauseStreamInstead declined; when that
        // call accepts, the message is queued despite the limit.
        blockCnByBk(ch, cn);
        return false;
    }
    pushAsync(ch, msg, h.len);
    if (h.flags & MpFlag_Closing)
        deleteCnRefCascade(route, cn);
    return true;
}

// Undoes both halves of a block, the link's blocked_by and its bit in the channel's blocked_links.
// A link that is not blocked is left alone.
void unblockConnectFromBackend(WeftConnect *cn) {
    if (cn->blocked_by < 0)
        return;
    BkChannel *ch = router_channel(cn->blocked_by);
    ch->blocked_links = bms_del_member(ch->blocked_links, cn->index);
    cn->blocked_by = -1;
}

// Ends the routes that used a failed link, telling the local process and the other links of each
// one. A null error yields the plain "Connection failure" text.
void unlinkConnect(WeftConnect *cn, ErrorData *error) {
    long count = hash_get_num_entries(cn->route_refs);
    if (count > 0) {
        WEFT_TRACE(TRACE_ROUTING,
                   "[%s%s%s] unlinking %u.%u.%u.%u:%u (reg: %u.%u.%u.%u:%u), %ld routes",
                   IP_OCTETS(cn->address.sin_addr.s_addr), ntohs(cn->address.sin_port),
                   IP_OCTETS(cn->reg_ipn), cn->reg_port, count);
        long n;
        // The loop removes keys from this set and may drop routes on the way, so it walks a copy
        // and looks each route up afresh.
        RouteKey *keys = copyRouteKeys(cn->route_refs, &n);
        for (long i = 0; i < n; i++) {
            set_remove(cn->route_refs, keys[i]);
            RouteEntry *route = lookupRoute(keys[i]);
            if (route == nullptr)
                continue;
            if (route->backend_id < 0) {
                // A job still waiting for a worker: nobody to tell.
                pruneUnassignedJob(route, cn, "link failure");
                continue;
            }
            MpErrorMessage *err = makeRouterError(keys[i], "Connection failure", error);
            err->header.target_ip = cn->reg_ipn;
            err->header.target_port = cn->reg_port;
            // Remembers a channel that lost its last route, so that workerRouteGone runs only
            // after removeRoute, the same order as in deleteCnRefCascade.
            BkChannel *freed = nullptr;
            if (route->backend_id >= 0) {
                BkChannel *ch = router_channel(route->backend_id);
                WEFT_TRACE(TRACE_ROUTING,
                           "[%s%s%s] sending MpError (route %u.%u.%u.%u:%u:%u) to bk#%d",
                           IP_OCTETS(keys[i].ip), keys[i].port, keys[i].channel, ch->bk);
                pushAsync(ch, err, err->header.len);
                // The error alone waits in the queue until the worker reads it; cancelling stops a
                // job whose route has failed sooner.
                if (ch->isWorker && ch->job_open)
                    cancelWorkerJob(ch);
                set_remove(ch->routes, keys[i]);
                if (hash_get_num_entries(ch->routes) == 0) {
                    ch->bytes_sent = 0;
                    freed = ch;
                }
            }
            int member = -1;
            // With cn_refs {1, 4, 6} and link 4 failing, links 1 and 6 get the error. The same
            // buffer is readdressed for each of them, and their route_refs entry is removed
            // because the route is about to go.
            while ((member = bms_next_member(route->cn_refs, member)) >= 0) {
                WeftConnect *other = getConnectByIndex(member);
                if (other == nullptr || other == cn || other->connectState == C_FREE)
                    continue;
                err->header.target_ip = other->reg_ipn;
                err->header.target_port = other->reg_port;
                queueOnConnect(other, err, err->header.len);
                set_remove(other->route_refs, keys[i]);
            }
            pfree(err);
            removeRoute(route);
            if (freed != nullptr)
                workerRouteGone(freed);
        }
        pfree(keys);
    }
    // Clears the address only while it still leads to this link; a newer link registered for the
    // same peer must stay reachable. This runs even if the link had no routes.
    if (cn->reg_ipn != 0 && findRemoteLink(cn->reg_ipn, cn->reg_port) == cn)
        registerRemoteLink(cn->reg_ipn, cn->reg_port, nullptr);
}

}  // namespace quillet
