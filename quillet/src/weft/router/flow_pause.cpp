// Pausing one stream instead of a whole link.  A local backend that does not
// drain its queue (an idle cursor) would otherwise make the router stop
// reading the link it shares with every other session reading that node.
// Its stream's worker on the other node is asked to wait instead (its
// router stops reading that worker) and to go on once the backend drained;
// what was already on its way is kept in the backend's backlog, bounded.
// Router process only.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "utils/memutils.h"
CRV_PG_END

#include <cstring>

#include "quillet.hpp"
#include "weft/tracelog.hpp"
#include "weft/router/flow_control.hpp"
#include "weft/router/routes.hpp"

namespace quillet {

namespace {

// The control message's type field: what the producer is asked to do (apart
// from the message types, which stay below 18).
constexpr uint16_t kPauseStream = 0x0101;
constexpr uint16_t kResumeStream = 0x0102;

// Beyond this the backlog of a paused stream's reader stops the link after
// all: a peer that goes on sending must not grow it without end.
uint64_t paused_backlog_bound() { return 4 * static_cast<uint64_t>(flow_block_limit()); }

void send_flow(const RouteEntry *route, WeftConnect *cn, uint16_t what) {
    MpMessage msg{};
    msg.header.magic = MP_MAGIC;
    msg.header.len = MP_TYPED_SIZE;
    msg.header.flags = MpFlag_FlowControl | MpFlag_Reuse;
    msg.header.channel_id = route->key.channel;
    msg.header.origin_ip = route->key.ip;
    msg.header.origin_port = static_cast<uint16_t>(route->key.port);
    msg.header.target_ip = cn->reg_ipn;
    msg.header.target_port = cn->reg_port;
    msg.MT_TYPE = what;
    queueOnConnect(cn, &msg, MP_TYPED_SIZE);
}

}  // namespace

bool pauseStreamInstead(BkChannel *ch, RouteEntry *route, WeftConnect *cn, uint32_t len) {
    if (ch->isWorker || route->key.cn_index != -1 || cn->connectState != C_CONNECTED)
        return false;
    if (backlogUnwritten(ch) + len > paused_backlog_bound())
        return false;
    if (!route->paused) {
        route->paused = true;
        ch->paused_streams++;
        WEFT_TRACE(TRACE_ROUTING, "[%s%s%s] pausing stream %u.%u.%u.%u:%u:%u for bk #%d",
                   IP_OCTETS(route->key.ip), route->key.port, route->key.channel, ch->bk);
        send_flow(route, cn, kPauseStream);
    }
    return true;
}

void resumePausedStreams(BkChannel *ch) {
    if (ch->paused_streams == 0)
        return;
    long n;
    RouteKey *keys = copyRouteKeys(ch->routes, &n);
    for (long i = 0; i < n; i++) {
        RouteEntry *route = lookupRoute(keys[i]);
        if (route == nullptr || !route->paused)
            continue;
        route->paused = false;
        int member = bms_next_member(route->cn_refs, -1);
        WeftConnect *cn = member >= 0 ? getConnectByIndex(member) : nullptr;
        if (cn != nullptr && cn->connectState == C_CONNECTED)
            send_flow(route, cn, kResumeStream);
    }
    pfree(keys);
    ch->paused_streams = 0;
}

void unpauseWorker(BkChannel *ch) {
    if (!ch->paused)
        return;
    ch->paused = false;
    if (!flow_control_on())
        ev_io_start(EV_DEFAULT, ch->read_watcher);
    raiseBkReadEvent(ch);
}

bool takeFlowMessage(const void *msg, const MpHeader &h, WeftConnect *cn) {
    if (cn->connectState != C_CONNECTED || !(h.flags & MpFlag_FlowControl) ||
        h.len != MP_TYPED_SIZE)
        return false;
    uint16_t what;
    memcpy(&what, static_cast<const char *>(msg) + offsetof(MpMessage, MT_TYPE), sizeof(what));
    RouteKey key{h.origin_ip, h.origin_port, h.channel_id, cn->index};
    RouteEntry *route = lookupRoute(key);
    // The job may have ended meanwhile: nothing to pause then.
    if (route == nullptr || route->backend_id < 0)
        return true;
    BkChannel *ch = router_channel(route->backend_id);
    if (!ch->isWorker)
        return true;
    if (what == kPauseStream && !ch->paused) {
        ch->paused = true;
        ev_io_stop(EV_DEFAULT, ch->read_watcher);
        rejectPendingJobsIfAllPaused();
    } else if (what == kResumeStream) {
        unpauseWorker(ch);
    }
    return true;
}

}  // namespace quillet
