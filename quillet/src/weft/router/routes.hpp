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

#include "weft/message/msgformat.hpp"
#include "weft/router/router.hpp"
#include "weft/link/links.hpp"

namespace quillet {

struct RouteKey {
    uint32_t ip;
    uint32_t port;
    uint32_t channel;
    int32_t cn_index;  // -1: a stream of a local backend
};
static_assert(sizeof(RouteKey) == 16);

struct PendingJob;

struct RouteEntry {
    RouteKey key;
    Bitmapset *cn_refs;
    int32_t backend_id;  // -1 while the route is a job waiting for a worker
    bool traced;
    // A waiting job only: the messages that wait with it, and its node in
    // the pending-job queue.
    dlist_head pending;
    uint64_t pending_len;
    PendingJob *pending_job;
    // A local backend's stream whose producer was asked to wait.
    bool paused;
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
ErrorData *takeRouterError(MemoryContext context, ErrorContextCallback *error_context,
                           bool report = true);
void releaseRouterError(ErrorData *error);
void registerRemoteLink(uint32_t ip, uint16_t port, WeftConnect *cn);
RouteEntry *createRoute(const RouteKey &key, int32_t cn_index, int32_t backend_id, bool traced);
void set_add(HTAB *set, const RouteKey &key);
void set_remove(HTAB *set, const RouteKey &key);
// Delivers a message of a route to the process that serves it; false when
// the link must wait (the process's backlog is full).
bool deliverToProcess(RouteEntry *route, const void *msg, const MpHeader &h, WeftConnect *cn);

// -- executor workers and their jobs (jobs.cpp) ---------------------------------
void workerAnnounced(BkChannel *ch);
void onAvailableWorker(BkChannel *ch);
// A request from a link that opens a new stream: a free worker takes it, or
// it waits in the pending-job queue, or it is refused.
void assignNewJob(const void *msg, const MpHeader &h, WeftConnect *cn, const RouteKey &key);
// Another message of a job still waiting for a worker.
void addToPendingJob(RouteEntry *route, const void *msg, const MpHeader &h, WeftConnect *cn);
void pruneUnassignedJob(RouteEntry *route, WeftConnect *cn, const char *cause);
// Once every worker serves a paused stream, the jobs waiting for one are
// refused ("no available workers"): their readers go to libpq instead.
void rejectPendingJobsIfAllPaused();
// The reply of a worker, routed by the job it serves.  False when its link
// is over its limit: the worker is blocked and the caller holds the reply.
bool workerReply(const void *msg, const MpHeader &h, BkChannel *ch);
// A worker lost its last route: it may take new work.
void workerRouteGone(BkChannel *ch);
// The worker's notice that it ended the job of the header's origin and
// channel, whatever became of its route.
void workerJobDone(BkChannel *ch, const MpHeader &h);
// The requester of a worker's job is gone: the worker is told to cancel the
// statement it runs (SIGINT, as pg_cancel_backend does).
void cancelWorkerJob(BkChannel *ch);
void workerDetached(BkChannel *ch);
void rejectCnMsg(const void *msg, const MpHeader &h, WeftConnect *cn, const char *detail);
// Makes the router write a process's backlog on its next turn.
void raiseWorkerWriteEvent(BkChannel *ch);
// Visits the routes of the jobs waiting for a worker, oldest first.
void forEachPendingJob(void (*visit)(const RouteEntry *route, void *arg), void *arg);

}  // namespace quillet
