// The router's routes: which local process serves a stream and which links
// carry it, with both directions of dispatch and the tear-down of a process's
// channel or of a link.  Router process only.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/bitmapset.h"
#include "utils/elog.h"
CRV_PG_END

#include <cstdint>

#include "msgformat.hpp"
#include "router.hpp"
#include "server.hpp"

namespace quillet {

struct RouteKey {
    uint32_t ip;
    uint32_t port;
    uint32_t channel;
    int32_t cn_index;  // -1: a stream of a local backend
};
static_assert(sizeof(RouteKey) == 16);

struct RouteEntry {
    RouteKey key;
    Bitmapset *cn_refs;
    int32_t backend_id;
    bool traced;
};

void routes_init();
// One message read from a local process's queue.
void bkDispatchMessage(const void *msg, const MpHeader &h, BkChannel *ch);
// A reply from a link for a local stream.  False when the process's backlog
// is full: the link is paused until the process drains it.
bool netDispatchReply(const void *msg, const MpHeader &h, WeftConnect *cn);
// Resumes the links a process paused.
void unblockAllCnsForBk(BkChannel *ch);
// Delivers a message into a process's queue, or its backlog.
void pushAsync(BkChannel *ch, const void *msg, uint32_t len);
void do_bk_read(BkChannel *ch);
void do_bk_write(BkChannel *ch);
void unlinkBackend(BkChannel *ch, ErrorData *error);
void bk_detach_onwrite(BkChannel *ch);
void notifyBackend(BkChannel *ch);
// Drops the reference of one link to a route; the route goes with its last.
void deleteCnRefCascade(RouteEntry *route, WeftConnect *cn);
RouteEntry *lookupRoute(const RouteKey &key);
void removeRoute(RouteEntry *route);
// A router-made error for a route: "default_message" unless a caught error
// gives its own texts.  The caller sets the target; palloc'd.
MpErrorMessage *makeRouterError(const RouteKey &key, const char *default_message, ErrorData *error);
WeftConnect *findRemoteLink(uint32_t ip, uint16_t port);
// The keys of a set of routes, copied (palloc'd): the set changes while the
// routes go.
RouteKey *copyRouteKeys(HTAB *set, long *count);
// In a router's error trap: restores the caller's state, writes the error to
// the log and returns a copy of it (the caller releases it with
// releaseRouterError).
ErrorData *takeRouterError(MemoryContext context, ErrorContextCallback *error_context);
void releaseRouterError(ErrorData *error);
void registerRemoteLink(uint32_t ip, uint16_t port, WeftConnect *cn);

// Bytes of a link's queue (besides the router's own answers) beyond which
// the router stops reading the local processes that write to it: a peer that
// stops reading must not make the router hold whatever this node's sessions
// keep sending.  They wait for room in their own queues (a cancel ends that)
// until the link drains to half, or fails.
int64_t link_queue_limit();
void pauseBackendForLink(BkChannel *ch, WeftConnect *cn);
// drained_only: only once the link's queue is down to half the limit.
void resumeBackendsPausedBy(WeftConnect *cn, bool drained_only);
void resumeBackendRead(BkChannel *ch);

}  // namespace quillet
