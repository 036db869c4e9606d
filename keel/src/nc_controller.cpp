// The node controller's seam in the worker loop: the node's heartbeat and the
// intake of messages, without elections yet.
#include "host/pg.hpp"

// Sends the node's heartbeat on a wall-clock schedule, logs what arrives from peers, and answers
// cluster change requests with a refusal. nc_create makes the one record these functions share,
// and nc_set_transport has to fill in its transport before the first nc_process, which sends
// through it. nc_wait_time_ms tells a caller how long it may sleep, and nc_process then sends if
// the time has come; both go by next_hb_ms. Incoming messages leave the record unchanged.
CRV_PG_BEGIN
#include "access/xlog.h"
#include "access/xlogrecovery.h"
#include "utils/memutils.h"
CRV_PG_END

#include <ctime>

#include "kc_config.hpp"
#include "kcp_messages.hpp"
#include "keel_guc.hpp"
#include "keel_log.hpp"
#include "ks_state.hpp"
#include "nc_controller.hpp"

namespace keel {

namespace {

int64 wall_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds are widened before the multiplication, and the nanoseconds are cut to whole
    // milliseconds: 12 s and 345678901 ns give 12345.
    return static_cast<int64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void send_heartbeat(NodeController *nc) {
    KcpHeartbeat hb;
    memset(&hb, 0, sizeof hb);
    hb.node_id = keel_id;
    hb.term = ks_get_term();
    // Incremented before use, so the first heartbeat after nc_create carries number 1.
    hb.hb_number = ++nc->hb_number;
    hb.state = kNodeStateStartup;
    hb.leader_id = ks_get_leader_id();
    hb.leader_alive = false;
    // A server in recovery writes no WAL of its own, so its position is how far it has replayed;
    // otherwise it is how far it has written.
    hb.current_lsn = RecoveryInProgress() ? GetXLogReplayRecPtr(nullptr) : GetXLogWriteRecPtr();
    hb.nquorum = keel_nquorum;
    hb.minnodes = keel_minnodes;
    hb.hb_send_period = keel_heartbeat_send_period;
    hb.hb_max_lost = keel_heartbeat_max_lost;
    hb.no_wal_on_follower = keel_no_wal_on_follower;
    hb.node_priority = keel_node_priority;
    hb.can_be_leader = keel_can_be_leader;
    hb.can_vote = keel_can_vote;
    hb.nnodes = kc_node_count();
    // The spare entry keeps the array from being empty when no nodes are configured.
    hb.nodes = static_cast<KcpNodeInfo *>(palloc0(sizeof(KcpNodeInfo) * (hb.nnodes + 1)));
    // The kc_node_ calls take no index and read the node under a shared cursor, so kc_next must
    // advance in step with i.
    kc_first();
    for (int i = 0; i < hb.nnodes; i++, kc_next()) {
        hb.nodes[i].id = kc_node_id();
        // The host string is borrowed from the configuration; the pfree below releases the array
        // alone.
        hb.nodes[i].host = const_cast<char *>(kc_node_host());
        hb.nodes[i].keel_port = static_cast<uint16>(kc_node_keel_port());
        hb.nodes[i].pg_port = static_cast<uint16>(kc_node_pg_port());
        hb.nodes[i].mode = kc_node_mode();
    }
    hb.system_id = GetSystemIdentifier();
    hb.sync_standbys_min = keel_sync_standbys_min;
    hb.wendrel_status = keel_wendrel_status;
    kcp_send_heartbeat(nc->kt, hb, false);
    pfree(hb.nodes);
}

}  // namespace

NodeController *nc_create() {
    auto *nc = static_cast<NodeController *>(
        MemoryContextAllocZero(TopMemoryContext, sizeof(NodeController)));
    // Due at once: the first nc_process sends without waiting a period.
    nc->next_hb_ms = wall_ms();
    nc->deadline_sec = -1;
    nc->deadline_nsec = -1;
    // Zero cannot mean "none" here, because NO_ERROR is 0 and is itself a request.
    nc->requested_node_error = -1;
    return nc;
}

void nc_set_transport(NodeController *nc, KcpTransport *kt) { nc->kt = kt; }

void nc_handle_message(NodeController *, int32 node_id, uint32 type, void *body) {
    // ereport(ERROR) does not return, so this type never reaches the logging below.
    if (type == KCP_BOOL)
        ereport(ERROR, (errmsg_internal("received unknown message: '%u'", type),
                        errhidestmt(true), errhidecontext(true)));
    if (type == KCP_HEARTBEAT) {
        auto *hb = static_cast<KcpHeartbeat *>(body);
        KEEL_CAT(NodeControllerDebug, "heartbeat %d from node %d: term %d leader %d", hb->hb_number,
                 node_id, hb->term, hb->leader_id);
        return;
    }
    KEEL_CAT(NodeControllerDebug, "message %u from node %d", type, node_id);
}

void nc_handle_wal_message(NodeController *, KcpHeartbeat *hb) {
    KEEL_CAT(NodeControllerDebug, "WAL heartbeat %d from node %d: term %d leader %d",
             hb->hb_number, hb->node_id, hb->term, hb->leader_id);
}

void nc_process(NodeController *nc) {
    int64 now = wall_ms();
    if (now < nc->next_hb_ms)
        return;
    // Counted from now, not from the missed due time, so a late call sends one heartbeat and no
    // burst. Due at 1000 with a period of 200 and called at 1750, it sends once and is next due at
    // 1950.
    nc->next_hb_ms = now + keel_heartbeat_send_period;
    send_heartbeat(nc);
}

long nc_wait_time_ms(const NodeController *nc) {
    int64 now = wall_ms();
    int64 wait = nc->next_hb_ms > now ? nc->next_hb_ms - now : 0;
    // The earlier of heartbeat and deadline wins, and one already past gives 0. At 5000, with a
    // heartbeat due at 5800 and a deadline of 5 s and 300000000 ns, the wait is min(800, 300) =
    // 300.
    if (nc->deadline_sec != -1 || nc->deadline_nsec != -1) {
        int64 deadline = nc->deadline_sec * 1000 + nc->deadline_nsec / 1000000;
        wait = Min(wait, deadline > now ? deadline - now : 0);
    }
    return static_cast<long>(wait);
}

const char *nc_node_error_name(int32 kind) {
    static const char *const names[] = {"NO_ERROR", "TIMELINE_ERROR", "WALRCV_TIMELINE_ERROR",
                                        "KEEL_CHECKS_ERROR", "WAL_IS_MISSING"};
    // The table is indexed by KeelNodeErrorKind, so a new kind needs its name at the same position
    // and the upper bound moved.
    return kind >= 0 && kind <= WAL_IS_MISSING ? names[kind] : "UNKNOWN_ERROR";
}

// The node controller acts on the request at its next step, once it has
// states; until then the request is only kept.
bool nc_request_node_error(NodeController *nc, int32 kind) {
    // Compared before the overwrite. From -1, asking for 1 gives true, 1 again gives false, and 0
    // gives true and replaces the waiting 1.
    bool fresh = nc->requested_node_error != kind;
    nc->requested_node_error = kind;
    return fresh;
}

bool nc_add_node(NodeController *, int32 id, const char *, int32, int32, int32) {
    KEEL_MSG(LOG, "adding node %d needs the node controller, which is not available", id);
    return false;
}

bool nc_remove_node(NodeController *, int32 id) {
    KEEL_MSG(LOG, "removing node %d needs the node controller, which is not available", id);
    return false;
}

bool nc_offer_leader(NodeController *, int32 id) {
    KEEL_MSG(LOG, "offering the leadership to node %d needs the node controller, which is not "
                  "available", id);
    return false;
}

bool nc_set_value(NodeController *, int kind, int32, int32) {
    KEEL_MSG(LOG, "cluster setting request %d needs the node controller, which is not available",
             kind);
    return false;
}

}  // namespace keel
