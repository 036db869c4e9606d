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
// "MP RoutingTable": its hash values name routes in information answers.
HTAB *routing_table();
// Bytes and messages a route holds for a worker that has not taken it.
uint64_t routePendingBytes(const RouteEntry *route);
uint32_t routePendingCount(const RouteEntry *route);
// One message read from a local process's queue.  False when its link is
// over its limit: the process is blocked and the caller holds the message.
bool bkDispatchMessage(const void *msg, const MpHeader &h, BkChannel *ch);
// A reply from a link for a local stream.  False when the process's backlog
// is full: the link is blocked until the process drains it.
bool netDispatchReply(const void *msg, const MpHeader &h, WeftConnect *cn);
// Delivers a message into a process's queue, or its backlog.
void pushAsync(BkChannel *ch, const void *msg, uint32_t len);
// events: the libev mask; with EV_READ the latch of that side is consumed.
void do_bk_read(BkChannel *ch, int events);
void do_bk_write(BkChannel *ch, int events);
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

}  // namespace quillet
