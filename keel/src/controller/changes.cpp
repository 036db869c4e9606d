// Cluster change requests: nodes added and removed and the cluster-wide
// settings changed, on the leader, which raises its term by one so that
// every other node takes the change over with the term; and that take-over
// on the other nodes.
#include "host/pg.hpp"

#include <initializer_list>

// Applies cluster changes in two roles that share the same nc_do_ functions. On the leader,
// nc_set_value, nc_add_node and nc_remove_node check a request first, then apply it under a term
// raised by one. On a node that adopted a higher term, nc_take_over_cluster compares the sender's
// membership and settings with its own and applies the differences, without raising the term. Each
// change has to reach several places together: the configuration, the peer records, the transport
// and the node view for membership, and the variable, own record and server configuration for
// settings.
CRV_PG_BEGIN
#include "utils/memutils.h"
CRV_PG_END

#include "config/keel_conf.hpp"
#include "core/bounds.hpp"
#include "callbacks/callbacks.hpp"
#include "basics/settings.hpp"
#include "basics/log.hpp"
#include "basics/shmem.hpp"
#include "config/keel_state.hpp"
#include "transport/transport.hpp"
#include "controller/internal.hpp"
#include "core/conninfo.hpp"
#include "server/alter_system.hpp"
#include "core/slot_plan.hpp"
#include "server/slots.hpp"

namespace keel {

namespace {

// The integer settings a leader changes for the whole cluster.
struct ClusterParam {
    const char *name;
    // A member pointer lets one row read the setting from any record: this node's own or that of
    // the peer whose term was adopted.
    int32 KeelNode::*field;
    int *setting;
    KeelSetting bound;
};

// param_request indexes these rows with the enumerators below, so both must keep the same order.
const ClusterParam kParams[] = {
    {"keel.nquorum", &KeelNode::nquorum, &keel_nquorum, KeelSetting::kNquorum},
    {"keel.minnodes", &KeelNode::minnodes, &keel_minnodes, KeelSetting::kMinnodes},
    {"keel.heartbeat_send_period", &KeelNode::hb_send_period, &keel_heartbeat_send_period,
     KeelSetting::kHbSendPeriod},
    {"keel.heartbeat_max_lost", &KeelNode::hb_max_lost, &keel_heartbeat_max_lost,
     KeelSetting::kHbMaxLost},
    {"keel.no_wal_on_follower", &KeelNode::no_wal_on_follower, &keel_no_wal_on_follower,
     KeelSetting::kNoWalOnFollower},
};
// Row numbers in kParams: kHbMaxLost is 3 and picks the fourth row, keel.heartbeat_max_lost. A row
// inserted in the middle needs its enumerator at the same place.
enum { kNquorum, kMinnodes, kHbSendPeriod, kHbMaxLost, kNoWalOnFollower };

bool is_leader_state(NodeController *nc) {
    return nc->state->number == LEADER_RO || nc->state->number == LEADER_RW;
}

}  // namespace

// Steps 1 and 2 of every settings request.
bool nc_leader_frame(NodeController *nc, const char *what) {
    // Being leader is the only hard condition; offline peers cause a warning and the request goes
    // on.
    if (!is_leader_state(nc)) {
        NC_MSG(WARNING, nc,
               "cannot change %s: such parameters are changeable from Leader node only.", what);
        return false;
    }
    bool offline = false;
    foreach_ptr(KeelNode, p, nc->peers) offline = offline || !p->online;
    if (offline)
        NC_MSG(WARNING, nc,
               "Changing %s in a cluster with offline nodes is not recommended. When nodes are "
               "turned on they will receive new values for these parameters. In case of "
               "network split, manual operations may be required.",
               what);
    return true;
}

// Moves to the next term in memory and on disk. Callers that announce the change broadcast
// afterwards, so a restart cannot bring this node back with a term lower than one it has already
// sent.
void nc_raise_term(NodeController *nc) {
    // The followers' answers to its heartbeats of the old term still count.
    int32 old_term = nc->self->term;
    nc->sent_hbs->carry_over(old_term, old_term + 1);
    // Only peers that had answered the current term move along: going from 7 to 8, a peer at 7
    // becomes 8, while one at 5 stays at 5 and does not count as having answered.
    foreach_ptr(KeelNode, p, nc->peers) {
        if (p->answered_term == old_term)
            p->answered_term = old_term + 1;
    }
    nc_set_term(nc, nc->self->term + 1);
    ks_set_term(nc->self->term);
    ks_save();
}

namespace {

// The heartbeat bounds are judged with the heartbeat settings the change
// leads to: a peer's pair is taken over as a pair.
bool set_param(NodeController *nc, const ClusterParam &p, int32 value, const KeelNode *settings) {
    // `settings` is this node's own record for a request and the adopted peer's for a take-over,
    // while the node count comes from the local configuration in both cases.
    KeelBoundsContext ctx{kc_node_count(), settings->hb_send_period, settings->hb_max_lost};
    if (!keel_setting_in_bounds(p.bound, value, ctx)) {
        KeelBound b = keel_setting_bound(p.bound, ctx);
        NC_MSG(WARNING, nc, "%s = %d is refused: the cluster can live with %d to %d", p.name, value,
               b.min, b.max);
        return false;
    }
    // Passing the field's address lets the shared setter update this node's own record together
    // with the variable.
    return nc_do_set_cluster_param(nc, p.name, value, &(nc->self->*p.field), p.setting);
}

// A settings request: the common frame, the change when the value differs,
// and the term raised when it succeeded.
bool param_request(NodeController *nc, const char *what, std::initializer_list<int> which,
                   std::initializer_list<int32> values) {
    if (!nc_leader_frame(nc, what))
        return false;
    // All values of one request go through a single nc_apply_change call, so a pair such as
    // nquorum and minnodes is one change.
    return nc_apply_change(nc, [&] {
        bool done = true;
        auto v = values.begin();
        // `v` advances with `which` even when a value is skipped. With nquorum 2 and minnodes 1 in
        // force, a request for 2 and 2 skips the first and sets the second. If nothing differs,
        // the result is true without any setting being written.
        for (int i : which) {
            const ClusterParam &p = kParams[i];
            if (nc->self->*p.field != *v)
                done = set_param(nc, p, *v, nc->self) && done;
            ++v;
        }
        return done;
    });
}

}  // namespace

// Changes the variable and the record at once, then stores the value through ALTER SYSTEM; the
// configuration is reloaded only if that worked. The result speaks for these last two steps. No
// bounds are checked here, so callers check them first.
bool nc_do_set_cluster_param(NodeController *nc, const char *name, int32 value, int32 *field,
                             int *setting) {
    NC_MSG(LOG, nc, "Setting %s to %d (previous value is %d)", name, value, *field);
    *setting = value;
    *field = value;
    // Enough for the longest int32, "-2147483648", with its terminator.
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return keel_perform_alter_system_set(name, text, false) && keel_reload_postgres_conf();
}

// Only the combined nquorum and minnodes request uses arg2. An unknown kind warns and returns
// false.
bool nc_set_value(NodeController *nc, int kind, int32 arg1, int32 arg2) {
    switch (kind) {
    case kSlotSetNquorumAndMinnodes:
        return param_request(nc, "keel.nquorum and keel.minnodes", {kNquorum, kMinnodes},
                             {arg1, arg2});
    case kSlotSetNquorum: return param_request(nc, "keel.nquorum", {kNquorum}, {arg1});
    case kSlotSetMinnodes: return param_request(nc, "keel.minnodes", {kMinnodes}, {arg1});
    case kSlotSetHbSendPeriod:
        return param_request(nc, "keel.heartbeat_send_period", {kHbSendPeriod}, {arg1});
    case kSlotSetHbMaxLost:
        return param_request(nc, "keel.heartbeat_max_lost", {kHbMaxLost}, {arg1});
    case kSlotSetLsnUnchangedTimeout:
        return param_request(nc, "keel.no_wal_on_follower", {kNoWalOnFollower}, {arg1});
    case kSlotSetSyncStandbysMin: return nc_set_sync_standbys_min(nc, arg1);
    case kSlotSetSyncStandbysCount: return nc_set_sync_standbys_count(nc, arg1);
    case kSlotSetWendrel: return nc_set_wendrel(nc, arg1 != 0);
    default: NC_MSG(WARNING, nc, "cluster setting request %d is not available", kind); return false;
    }
}

// Runs on the leader for a request and on other nodes during a take-over. It does not check for
// duplicates or for the node limit; nc_add_node and kc_diff_nodes do that beforehand.
void nc_do_add_node(NodeController *nc, int32 id, const char *host, int32 keel_port, int32 pg_port,
                    int32 mode) {
    NC_MSG(LOG, nc, "%s(%d, \"%s\", %d, %d, %d) called", "nc_do_add_node", id, host, keel_port,
           pg_port, mode);
    kc_add_node(id, host, keel_port, pg_port, mode);
    KeelNode *rec = nc_make_record(id, host, pg_port, mode);
    // The new record starts from this node's own view of term and leader. nc_add_node raises the
    // term first, so a node added at term 4 gets a record with term 5.
    rec->term = nc->self->term;
    rec->leader_id = nc->self->leader_id;
    rec->leader_alive = nc->self->leader_alive;
    // Can hold during a take-over, when the leader itself is new to this node's configuration: it
    // starts as online with a fresh heartbeat time, so that it does not look silent from the
    // start.
    if (id == nc->self->leader_id) {
        rec->online = true;
        rec->last_hb = nc_now();
    }
    // Appending to an empty list allocates it in the current context, and the peer list must
    // outlive the request being handled.
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    nc->peers = lappend(nc->peers, rec);
    MemoryContextSwitchTo(old);
    // The postgres controller makes the slot once the server is consistent.
    if (nc_node_needs_slot(nc, rec))
        pgc_request_slot_creation(id, kSlotExistsOk);
    nc_membership_changed(nc);
    kt_add_node(nc->kt, id, host, keel_port);
    KeelNodeViewEntry e{};
    e.node_id = id;
    e.leader_id = rec->leader_id;
    e.term = rec->term;
    e.online = rec->online;
    e.state = rec->state;
    e.hb_sec = e.hb_nsec = -1;
    keel_node_view_append(e);
    keel_event_node_added(nc->callbacks, id, host, pg_port, kc_mode_name(mode));
}

void nc_do_remove_node(NodeController *nc, int32 id) {
    // A take-over can find this node missing from the adopted membership. It then stops
    // replication but keeps its own configuration entry; a node already in NODE_ERROR does nothing
    // more.
    if (id == nc->self->id) {
        if (nc->state->number != NODE_ERROR) {
            NC_MSG(WARNING, nc, "this node has been removed from the cluster");
            nc_stop_replication(nc);
        }
        return;
    }
    NC_MSG(LOG, nc, "%s(%d) called", "nc_do_remove_node", id);
    // May be null; the slot, configuration, transport and node view are cleaned up all the same.
    KeelNode *rec = nc_find_peer(nc, id);
    // Dropped by the postgres controller; a slot still streamed through is
    // dropped at a later pass.
    pgc_request_slot_removal(id);
    kc_remove_node(id);
    nc_membership_changed(nc);
    if (rec != nullptr) {
        // Cleared before the record is freed, or tracked_leader would point at freed memory.
        if (nc->tracked_leader == rec) {
            nc->tracked_leader = nullptr;
            nc->tracked_leader_id = -1;
        }
        nc->peers = list_delete_ptr(nc->peers, rec);
        nc_free_record(rec);
    }
    kt_remove_node(nc->kt, id);
    keel_node_view_remove(id);
    keel_event_node_removed(nc->callbacks, id);
}

bool nc_add_node(NodeController *nc, int32 id, const char *host, int32 keel_port, int32 pg_port,
                 int32 mode) {
    if (!is_leader_state(nc)) {
        NC_MSG(LOG, nc, "cannot add node %d to cluster", id);
        return false;
    }
    // The checks run in order and the first that applies supplies the detail text. The limit is
    // tested before the node is counted, so a cluster already at kKeelMaxNodes is full.
    const char *refusal = nullptr;
    if (id == 0)
        refusal = "the node id cannot be zero";
    else if (id == nc->self->id || nc_find_peer(nc, id) != nullptr)
        refusal = "node with the id already exists";
    else if (kc_node_count() >= kKeelMaxNodes)
        refusal = "the cluster has the largest number of nodes it can have";
    if (refusal != nullptr) {
        ereport(WARNING,
                (errmsg_internal("[Keel] couldn't add node with id %d", id),
                 errdetail_internal("%s", refusal), errhidestmt(true), errhidecontext(true)));
        return false;
    }
    // The heartbeat goes out last, when the new term and the complete membership can travel
    // together.
    return nc_trapped([&] {
        nc_raise_term(nc);
        nc_do_add_node(nc, id, host, keel_port, pg_port, mode);
        ks_save();
        nc_broadcast_heartbeat(nc);
        return true;
    });
}

bool nc_remove_node(NodeController *nc, int32 id) {
    KeelNode *rec = nc_find_peer(nc, id);
    // An unknown id fails on any node, but only the leader explains why. The own id has no peer
    // record and passes on to the later checks.
    if (rec == nullptr && id != nc->self->id) {
        if (is_leader_state(nc))
            ereport(WARNING, (errmsg_internal("[Keel] cannot remove node with id %d", id),
                              errdetail_internal("node with the id does not exist"),
                              errhidestmt(true), errhidecontext(true)));
        else
            NC_MSG(WARNING, nc, "cannot remove node %d from cluster", id);
        return false;
    }
    if (!is_leader_state(nc)) {
        NC_MSG(WARNING, nc, "cannot remove node %d from cluster", id);
        return false;
    }
    if (id == nc->self->id) {
        NC_MSG(LOG, nc, "cannot remove leader from cluster");
        return false;
    }
    // `rec` cannot be null here: unknown ids and the own id have returned above. Both conditions
    // are needed to refuse, so an online node without an active WAL sender can be removed.
    if (rec->online && keel_is_wal_sender_active(id)) {
        NC_MSG(LOG, nc, "cannot remove node with id %d because it is alive", id);
        return false;
    }
    // A quorum larger than the cluster would never elect a leader again.
    int remaining = kc_node_count() - 1;
    // With 3 nodes, 2 would remain: nquorum 2 and minnodes 2 pass, while a 3 in either is refused.
    if (nc->self->nquorum > remaining || nc->self->minnodes > remaining) {
        NC_MSG(WARNING, nc,
               "cannot remove node %d: keel.nquorum (%d) and keel.minnodes (%d) must not exceed "
               "the %d nodes that would remain; lower them first",
               id, nc->self->nquorum, nc->self->minnodes, remaining);
        return false;
    }
    if (!nc_sync_count_allows_removal(nc, rec))
        return false;
    return nc_trapped([&] {
        nc_raise_term(nc);
        nc_do_remove_node(nc, id);
        ks_save();
        nc_broadcast_heartbeat(nc);
        return true;
    });
}

// Term adoption: the membership and the cluster settings of the node whose
// higher term was adopted.  No heartbeat leaves while this runs: it would
// carry the new term with half the change, and a peer that adopted the term
// from it would never take the rest.
void nc_take_over_cluster(NodeController *nc, KeelNode *best) {
    // An empty list means the peer's membership is not known, not that the cluster is empty;
    // comparing against it would remove every configured node.
    if (best->config != NIL) {
        List *nodes = NIL;
        foreach_ptr(KcpNodeInfo, n, best->config) {
            auto *k = static_cast<KcNode *>(palloc0(sizeof(KcNode)));
            k->id = n->id;
            k->host = pstrdup(n->host);
            k->keel_port = n->keel_port;
            k->pg_port = n->pg_port;
            k->mode = static_cast<int32>(n->mode);
            nodes = lappend(nodes, k);
        }
        List *added = NIL, *removed = NIL;
        // With nodes 1, 2 and 3 configured and 1, 2 and 4 adopted, this yields 4 as added and 3 as
        // removed.
        kc_diff_nodes(nodes, &added, &removed);
        foreach_ptr(KcNode, k, added) {
            // The name came from another node, so it is checked before it enters the
            // configuration; a refused node is skipped and the others are still added.
            if (!keel_host_acceptable(k->host)) {
                NC_MSG(WARNING, nc, "node %d from node %d has an unusable host name; not added",
                       k->id, best->id);
                continue;
            }
            (void)nc_trapped([&] {
                // Each node has its own nc_trapped call and the result is dropped, so one failed
                // addition does not end the loop.
                nc_do_add_node(nc, k->id, k->host, k->keel_port, k->pg_port, k->mode);
                return true;
            });
        }
        foreach_int(id, removed) {
            (void)nc_trapped([&] {
                nc_do_remove_node(nc, id);
                return true;
            });
        }
        // list_free releases the cells only; the node entries go with kc_free_nodes afterwards.
        list_free(added);
        list_free(removed);
        kc_free_nodes(nodes);
    }
    // The removals above may have included this node; once it is in NODE_ERROR the settings no
    // longer matter.
    if (nc->state->number == NODE_ERROR)
        return;
    // Comes after the membership because set_param judges with the node count: growing from 3 to 5
    // nodes, the adopted nquorum is checked against 5. Values of 0 or below are not taken over.
    for (const ClusterParam &p : kParams) {
        if (best->*p.field > 0 && best->*p.field != nc->self->*p.field)
            (void)nc_trapped([&] { return set_param(nc, p, best->*p.field, best); });
    }
    // A minimum of -1 (none) or a count of 0 (asynchronous) says nothing to
    // take over.
    if (kc_is_sync_mode_on() && best->sync_standbys_min >= 0 &&
        best->sync_standbys_min != nc->self->sync_standbys_min)
        (void)nc_trapped([&] { return nc_do_set_sync_standbys_min(nc, best->sync_standbys_min); });
    if (best->wendrel_status != nc->self->wendrel_status) {
        if (i_am_referee(nc)) {
            NC_LOG(NodeControllerDebug, nc, "%s can not be configured on referee", "wendrel");
        } else {
            // Starts as false so that a failed switch is not reported to the pooler as a change.
            bool changed = false;
            (void)nc_trapped(
                [&] { return nc_do_set_wendrel(nc, best->wendrel_status != 0, &changed); });
            if (changed)
                nc_note_pooler_changed(nc);
        }
    }
    if (best->sync_standbys_count > 0 && best->sync_standbys_count != nc->self->sync_standbys_count)
        (void)nc_trapped(
            [&] { return nc_do_set_sync_standbys_count(nc, best->sync_standbys_count); });
}

}  // namespace keel
