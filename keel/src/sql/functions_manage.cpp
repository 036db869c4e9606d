// SQL functions that change the cluster: each checks the caller's right and
// its arguments, posts a request to the keel worker and returns its answer;
// the node error reset and details.
#include "host/pg.hpp"

// The functions that change the cluster run in the caller's backend but leave the change to the
// keel worker. They check the caller's right, then the arguments, and pass keel_slot_request a
// callback that writes the arguments into a shared slot; its result becomes the SQL answer.
// Single-value settings share bounded_request, which also checks both bounds and that this node
// leads. The error reset posts its record directly and wakes the worker. The readers copy shared
// state to local memory and return it as rows, or as one text.
CRV_PG_BEGIN
#include "access/htup_details.h"
#include "catalog/pg_authid.h"
#include "commands/user.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/pg_lsn.h"
#include "postmaster/postmaster.h"
#include "utils/tuplestore.h"

PGDLLEXPORT Datum keel_add_node(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_remove_node(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_offer_leader(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_set_nquorum_and_minnodes(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_set_nquorum(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_set_minnodes(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_set_hb_send_period(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_set_hb_max_lost(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_set_lsn_unchanged_timeout(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_set_sync_standbys_min(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_set_sync_standbys_count(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_reset_node_error(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_enable_wendrel(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_disable_wendrel(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_error_details(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_nc_config(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum keel_get_magic_string(PG_FUNCTION_ARGS);
// The name here must equal the C symbol that the extension script gives for the function.
PG_FUNCTION_INFO_V1(keel_add_node);
PG_FUNCTION_INFO_V1(keel_remove_node);
PG_FUNCTION_INFO_V1(keel_offer_leader);
PG_FUNCTION_INFO_V1(keel_set_nquorum_and_minnodes);
PG_FUNCTION_INFO_V1(keel_set_nquorum);
PG_FUNCTION_INFO_V1(keel_set_minnodes);
PG_FUNCTION_INFO_V1(keel_set_hb_send_period);
PG_FUNCTION_INFO_V1(keel_set_hb_max_lost);
PG_FUNCTION_INFO_V1(keel_set_lsn_unchanged_timeout);
PG_FUNCTION_INFO_V1(keel_set_sync_standbys_min);
PG_FUNCTION_INFO_V1(keel_set_sync_standbys_count);
PG_FUNCTION_INFO_V1(keel_reset_node_error);
PG_FUNCTION_INFO_V1(keel_enable_wendrel);
PG_FUNCTION_INFO_V1(keel_disable_wendrel);
PG_FUNCTION_INFO_V1(keel_error_details);
PG_FUNCTION_INFO_V1(keel_nc_config);
PG_FUNCTION_INFO_V1(keel_get_magic_string);
CRV_PG_END

#include <cstring>

#include "config/keel_conf.hpp"
#include "core/bounds.hpp"
#include "core/conninfo.hpp"
#include "basics/settings.hpp"
#include "core/magic.hpp"
#include "basics/requests.hpp"
#include "basics/rights.hpp"
#include "basics/shmem.hpp"
#include "core/node_states.hpp"
#include "server/slots.hpp"

using namespace keel;

namespace {

// Raises an ERROR and so never returns, which lets callers go on without an else branch.
[[noreturn]] void argument_error(const char *text) {
    // The text goes through "%s" because it may hold caller input, such as a host name with a
    // percent sign, which must not be read as a format.
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg_internal("%s", text)));
    pg_unreachable();
}

// The worker refuses these requests too, but its reasons reach only the
// server log: what can be judged here is refused with its reason first.
// The worker still judges at the time it acts (the cluster may change
// meanwhile).

bool leads(uint32 state) { return state == LEADER_RO || state == LEADER_RW; }

// Node `id`'s entry in this node's view; false when the view lacks it.
bool view_entry(int32 id, KeelNodeViewEntry *out) {
    // Allocated rather than put on the stack, as the view has room for kKeelMaxNodes entries.
    auto *view = static_cast<KeelNodeView *>(palloc(sizeof(KeelNodeView)));
    keel_seq_read(&keel_shared->node_view.seq, view, &keel_shared->node_view, sizeof(KeelNodeView));
    bool found = false;
    // The count is capped at the array's size, and the scan stops at the first match. When nothing
    // matches, *out keeps what the caller put there.
    for (int i = 0; i < Min(view->count, kKeelMaxNodes) && !found; i++)
        if (view->entries[i].node_id == id) {
            *out = view->entries[i];
            found = true;
        }
    pfree(view);
    return found;
}

// Raises an ERROR unless this node's state is one of the two leader states. The hint names the
// leader when the node's own view entry knows one.
void refuse_unless_leader(const char *what) {
    uint32 state = pg_atomic_read_u32(&keel_shared->node_state);
    if (leads(state))
        return;
    KeelNodeViewEntry self{};
    // With -1, 0 or this node's own id as leader, the general hint is given. For example, on node
    // 2 a leader_id of 3 gives "node 3", while a leader_id of 2 points to keel.status_v instead,
    // since sending the caller back to the same node would not help.
    int32 leader = view_entry(keel_id, &self) ? self.leader_id : -1;
    ereport(ERROR,
            (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
             errmsg_internal("[Keel] %s is done on the leader only: this node (%d) is in state %s",
                             what, keel_id, node_state_name(static_cast<int32>(state))),
             leader > 0 && leader != keel_id
                 ? errhint("Call it in keel_db on the leader, node %d.", leader)
                 : errhint("Call it in keel_db on the leader (keel.status_v names it).")));
}

// Raises an ERROR with the first reason that forbids the removal, or returns. The order matters
// for the message: an unknown id is reported before leadership, and the self check comes after the
// leader check, so "it is the leader" is true when it is said.
void refuse_removal(int32 id) {
    auto *nodes = static_cast<KcNodeViewEntry *>(palloc(sizeof(KcNodeViewEntry) * kKeelMaxNodes));
    int n = kc_nodes_read(nodes, kKeelMaxNodes);
    const KcNodeViewEntry *self = nullptr;
    bool listed = false;
    for (int i = 0; i < n; i++) {
        listed = listed || nodes[i].node_id == id;
        if (nodes[i].node_id == keel_id)
            self = &nodes[i];
    }
    // The lambda does not return, since ereport(ERROR) jumps out; the checks below rely on that
    // and have no else branches. Without a hint the last argument is 0, which adds nothing to the
    // report.
    auto refuse = [id](const char *why, const char *hint) {
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg_internal("[Keel] cannot remove node %d: %s", id, why),
                        hint != nullptr ? errhint("%s", hint) : 0));
    };
    // Membership is judged by the configured nodes, not by the live view, so a node that was never
    // heard can still be removed.
    if (!listed)
        refuse("the cluster has no such node", "keel.nodes_v lists the nodes.");
    refuse_unless_leader("removing a node");
    if (id == keel_id)
        refuse("it is the leader",
               "Hand the leadership to another node first (keel.offer_leader), then remove this "
               "one on the new leader.");
    KeelNodeViewEntry seen{};
    // Both signs are needed to refuse: the view reports the node online and its WAL sender is
    // active. A node missing from the view or seen offline passes.
    if (view_entry(id, &seen) && seen.online && keel_is_wal_sender_active(id))
        refuse("it is online and streaming from this leader",
               "Stop the node's server first; keel removes only a node that is gone.");
    // Both limits must still be reachable after the removal. With 3 nodes, 2 remain: nquorum 2 and
    // minnodes 2 pass, while minnodes 3 is refused. The limits are taken from this node's own row,
    // and without that row the check is skipped.
    int remaining = n - 1;
    if (self != nullptr && (self->nquorum > remaining || self->minnodes > remaining))
        refuse(psprintf("keel.nquorum (%d) and keel.minnodes (%d) must not exceed the %d "
                        "node(s) that would remain",
                        self->nquorum, self->minnodes, remaining),
               "Lower them first (keel.set_nquorum_and_minnodes).");
    pfree(nodes);
}

// Posts up to two integers in the slot that kind selects. Kinds with a single value pass 0 as b.
bool post_value(int kind, int32 a, int32 b) {
    KeelValueSlot *slot = &keel_shared->values[kind];
    // Lives in this stack frame, so the callback may use it only until keel_slot_request returns.
    struct Args {
        KeelValueSlot *slot;
        int32 a, b;
    } args{slot, a, b};
    // Captures nothing, so that it converts to a plain function pointer; its data comes through p.
    // Writing the slot is left to the callback and not done here, so that the request code decides
    // when the shared fields change.
    auto fill = [](void *p) {
        auto *x = static_cast<Args *>(p);
        x->slot->arg1 = x->a;
        x->slot->arg2 = x->b;
    };
    return keel_slot_request(&slot->s, fill, &args, false);
}

// The same pattern as post_value, for requests whose only argument is a node id.
bool post_id(KeelIdSlot *slot, int32 id) {
    struct Args {
        KeelIdSlot *slot;
        int32 id;
    } args{slot, id};
    auto fill = [](void *p) {
        auto *x = static_cast<Args *>(p);
        x->slot->node_id = x->id;
    };
    return keel_slot_request(&slot->s, fill, &args, false);
}

// Gathers what the upper bounds depend on: the number of configured nodes and the two heartbeat
// settings.
KeelBoundsContext bounds_context() {
    auto *entries = static_cast<KcNodeViewEntry *>(palloc(sizeof(KcNodeViewEntry) * kKeelMaxNodes));
    // Only the count is wanted; the entries are read because the call fills an array, and are
    // freed at once.
    int n = kc_nodes_read(entries, kKeelMaxNodes);
    pfree(entries);
    return {n, keel_heartbeat_send_period, keel_heartbeat_max_lost};
}

// Values above what the cluster can live with are refused before anything
// is posted; the lower bound keeps its own long-standing message.
void check_upper_bound(KeelSetting setting, const char *function, const char *name, int32 value) {
    // The limit is worked out at each call from the current cluster, so a value refused today may
    // pass after a node is added.
    KeelBoundsContext ctx = bounds_context();
    KeelBound b = keel_setting_bound(setting, ctx);
    // The limit itself is allowed. Everything below only builds the error.
    if (value <= b.max)
        return;
    const char *why = "";
    switch (setting) {
    case KeelSetting::kNquorum:
    case KeelSetting::kMinnodes:
    case KeelSetting::kSyncStandbysMin:
    case KeelSetting::kSyncStandbysCount:
        // Max keeps the text sensible when no node is listed: it then speaks of 1 node, not 0.
        why = psprintf("the cluster has %d node(s)", Max(ctx.node_count, 1));
        break;
    case KeelSetting::kHbSendPeriod:
    case KeelSetting::kHbMaxLost:
        // The two settings limit each other, because their product is the time until a node counts
        // as lost: a period of 1000 ms with 10 lost heartbeats gives 10000 ms. Raising one may
        // therefore require lowering the other first.
        why = psprintf(
            "a node must count as lost within %d ms (heartbeat_send_period x "
            "heartbeat_max_lost), and the period may be at most %d ms",
            kMaxLossDetectionMs, kMaxHeartbeatSendPeriodMs);
        break;
    case KeelSetting::kNoWalOnFollower:
        why =
            psprintf("a follower without WAL must count as lost within %d ms", kMaxLossDetectionMs);
        break;
    }
    // The detail format adds the full stop, so the reasons above are written without one.
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                    errmsg_internal("[Keel] function %s() failed: %s must be at most %d, but "
                                    "passed value is %d",
                                    function, name, b.max, value),
                    errdetail_internal("%s.", why)));
}

// A value request whose argument has a lower bound and an upper one.
Datum bounded_request(FunctionCallInfo fcinfo, int kind, KeelSetting setting, int32 min,
                      const char *fmt, const char *function, const char *name) {
    // The right is checked before the argument is looked at. Then come the lower bound, the upper
    // bound and the leader check, so a value that is out of range is reported as such on a
    // follower too. Nothing is posted until all have passed.
    keel_require_cluster_manager();
    int32 n = PG_GETARG_INT32(0);
    // The caller's fmt must take exactly two integers, the minimum and then the passed value.
    // keel_set_nquorum(0) thus reports "at least 1, but passed value is 0".
    if (n < min)
        argument_error(psprintf(fmt, min, n));
    check_upper_bound(setting, function, name, n);
    // On a follower this raises an ERROR that names the setting, instead of a bare false from the
    // worker.
    refuse_unless_leader(psprintf("changing %s", name));
    PG_RETURN_BOOL(post_value(kind, n, 0));
}

// Returns the port unchanged, so that it can wrap the argument where it is read; 0 and 65536 are
// refused. The text in what tells the caller which of two ports was wrong.
int32 valid_port(int32 port, const char *what) {
    if (port < 1 || port > 65535)
        argument_error(psprintf("[Keel] %s %d is not a port number (1 to 65535)", what, port));
    return port;
}

Datum lsn_or_null(uint64 lsn, bool *isnull) {
    *isnull = false;
    return LSNGetDatum(lsn);
}

}  // namespace

// Checks every argument before the slot is touched, then posts the new node to the worker. Whether
// the id is already in use is not checked here.
Datum keel_add_node(PG_FUNCTION_ARGS) {
    keel_require_cluster_manager();
    int32 id = PG_GETARG_INT32(0);
    char *host = text_to_cstring(PG_GETARG_TEXT_PP(1));
    int32 keel_port = valid_port(PG_GETARG_INT32(2), "keel port");
    int32 pg_port = valid_port(PG_GETARG_INT32(3), "postgres port");
    // The length must stay below kKeelHostSize, which leaves a byte for the terminating zero in a
    // buffer of that size.
    if (strlen(host) >= kKeelHostSize)
        argument_error(
            psprintf("[Keel] hostname too long (max length of %d allowed)", kKeelHostSize));
    if (!keel_host_acceptable(host))
        argument_error(
            psprintf("[Keel] host name \"%s\" is not usable: it must not be empty "
                     "nor hold blanks, control characters or ':'",
                     host));
    // Only negative ids are refused here; 0 goes through to the worker.
    if (id < 0)
        argument_error(psprintf("[Keel] node id %d is negative", id));
    // A call without the fifth argument adds a regular node.
    int32 mode = kModeRegular;
    // The argument count is tested first because one C function can serve a four- and a
    // five-argument SQL signature; reading argument 4 of a four-argument call would go past the
    // passed values.
    if (PG_NARGS() == 5) {
        char *m = text_to_cstring(PG_GETARG_TEXT_PP(4));
        if (strcmp(m, "referee") == 0)
            mode = kModeReferee;
        else if (strcmp(m, "referee_with_wal") == 0)
            mode = kModeRefereeWithWal;
        else if (strcmp(m, "regular") != 0)
            argument_error(
                psprintf("[Keel] unknown node mode \"%s\": the modes are \"regular\", "
                         "\"referee\" and \"referee_with_wal\"",
                         m));
    }
    struct Args {
        int32 id, keel_port, pg_port, mode;
        const char *host;
    } args{id, keel_port, pg_port, mode, host};
    // Copies the host's characters into the slot, since a pointer into this backend's memory means
    // nothing to the worker process.
    auto fill = [](void *p) {
        auto *x = static_cast<Args *>(p);
        KeelAddNodeSlot &s = keel_shared->add_node;
        s.node_id = x->id;
        s.keel_port = x->keel_port;
        s.pg_port = x->pg_port;
        s.mode = x->mode;
        // Bounded by the slot's own array and always zero-terminated.
        strlcpy(s.host, x->host, sizeof s.host);
    };
    // A null latch means there is no worker to wake, so the call fails with a clear error before
    // it posts anything.
    if (keel_shared->worker_latch == nullptr)
        ereport(ERROR, (errmsg_internal("[Keel] cannot signal keel worker to add node")));
    PG_RETURN_BOOL(keel_slot_request(&keel_shared->add_node.s, fill, &args, true));
}

// Answers true or raises an ERROR, never false, so a script that ignores the result still notices
// a refusal.
Datum keel_remove_node(PG_FUNCTION_ARGS) {
    keel_require_cluster_manager();
    int32 id = PG_GETARG_INT32(0);
    // Local reasons come first, as they can be told to the caller; the worker's own refusal
    // reaches the caller only as the general error below.
    refuse_removal(id);
    if (!post_id(&keel_shared->remove_node, id))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg_internal("[Keel] cannot remove node %d: the keel worker refused it", id),
                 errdetail_internal("Its reason is in this server's log: the synchronous "
                                    "standby count must stay below the nodes that would "
                                    "stream, and the node must still be a follower of this "
                                    "leader.")));
    PG_RETURN_BOOL(true);
}

Datum keel_offer_leader(PG_FUNCTION_ARGS) {
    keel_require_cluster_manager();
    // Only the right is checked here. The id goes to the worker as given, and its answer is
    // returned as a boolean.
    PG_RETURN_BOOL(post_id(&keel_shared->offer_leader, PG_GETARG_INT32(0)));
}

Datum keel_set_nquorum_and_minnodes(PG_FUNCTION_ARGS) {
    keel_require_cluster_manager();
    int32 nquorum = PG_GETARG_INT32(0);
    int32 minnodes = PG_GETARG_INT32(1);
    // One message covers both values, so it prints both minimums and both passed values even when
    // just one is too low.
    if (nquorum < 1 || minnodes < 1)
        argument_error(psprintf(
            "[Keel] function keel_set_nquorum_and_minnodes() failed: nquorum and minnodes must "
            "be at least %d and %d, but passed values are %d and %d, respectively",
            1, 1, nquorum, minnodes));
    // Both values are checked before the single post below, so a bad minnodes cannot leave a
    // changed nquorum behind.
    check_upper_bound(KeelSetting::kNquorum, "keel_set_nquorum_and_minnodes", "nquorum", nquorum);
    check_upper_bound(KeelSetting::kMinnodes, "keel_set_nquorum_and_minnodes", "minnodes",
                      minnodes);
    refuse_unless_leader("changing nquorum and minnodes");
    // The pair travels in one request, nquorum as arg1 and minnodes as arg2, so the worker gets
    // both together.
    PG_RETURN_BOOL(post_value(kSlotSetNquorumAndMinnodes, nquorum, minnodes));
}

// At least 1; the upper limit follows the number of configured nodes.
Datum keel_set_nquorum(PG_FUNCTION_ARGS) {
    return bounded_request(fcinfo, kSlotSetNquorum, KeelSetting::kNquorum, 1,
                           "[Keel] function keel_set_nquorum() failed: nquorum must be at least "
                           "%d, but passed value is %d",
                           "keel_set_nquorum", "nquorum");
}

Datum keel_set_minnodes(PG_FUNCTION_ARGS) {
    return bounded_request(fcinfo, kSlotSetMinnodes, KeelSetting::kMinnodes, 1,
                           "[Keel] function keel_set_minnodes() failed: minnodes must be at "
                           "least %d, but passed value is %d",
                           "keel_set_minnodes", "minnodes");
}

// The minimum is 500 ms: 499 is refused, 500 goes on to the upper check. Messages use the longer
// name keel_set_heartbeat_send_period, so search the logs for that one.
Datum keel_set_hb_send_period(PG_FUNCTION_ARGS) {
    return bounded_request(fcinfo, kSlotSetHbSendPeriod, KeelSetting::kHbSendPeriod, 500,
                           "[Keel] function keel_set_heartbeat_send_period() failed: "
                           "heartbeat_send_period must be at least %d ms, but passed value is "
                           "%d ms",
                           "keel_set_heartbeat_send_period", "heartbeat_send_period");
}

// At least 3 heartbeats must be missed. The upper limit comes from the product with the current
// send period, so a long period leaves less room here.
Datum keel_set_hb_max_lost(PG_FUNCTION_ARGS) {
    return bounded_request(fcinfo, kSlotSetHbMaxLost, KeelSetting::kHbMaxLost, 3,
                           "[Keel] function keel_set_heartbeat_max_lost() failed: "
                           "heartbeat_max_lost must be at least %d, but passed value is %d",
                           "keel_set_heartbeat_max_lost", "heartbeat_max_lost");
}

// The slot kind and the function speak of an unchanged LSN, while the bound and the messages say
// no_wal_on_follower; both mean this one setting, in milliseconds, with 5000 as its minimum.
Datum keel_set_lsn_unchanged_timeout(PG_FUNCTION_ARGS) {
    return bounded_request(fcinfo, kSlotSetLsnUnchangedTimeout, KeelSetting::kNoWalOnFollower, 5000,
                           "[Keel] function keel_set_no_wal_on_follower() failed: "
                           "no_wal_on_follower must be at least %d ms, but passed value is %d "
                           "ms",
                           "keel_set_no_wal_on_follower", "no_wal_on_follower");
}

// Zero is allowed here, unlike for the count below. That the minimum must stay under the
// synchronous standby count is not checked here; keel_alter_sync_standbys_list refuses a list that
// breaks it.
Datum keel_set_sync_standbys_min(PG_FUNCTION_ARGS) {
    return bounded_request(fcinfo, kSlotSetSyncStandbysMin, KeelSetting::kSyncStandbysMin, 0,
                           "[Keel] function keel_set_sync_standbys_min failed: sync_standbys_min "
                           "must be at least %d, but passed value is %d",
                           "keel_set_sync_standbys_min", "sync_standbys_min");
}

// The minimum of 1 agrees with keel_alter_sync_standbys_list, which refuses a list asking for
// fewer than one synchronous standby.
Datum keel_set_sync_standbys_count(PG_FUNCTION_ARGS) {
    return bounded_request(fcinfo, kSlotSetSyncStandbysCount, KeelSetting::kSyncStandbysCount, 1,
                           "[Keel] function keel_set_sync_standbys_count failed: sync_standbys "
                           "must be at least %d, but passed value is %d",
                           "keel_set_sync_standbys_count", "sync_standbys");
}

// Enabling and disabling post to the same slot kind and differ only in the value, 1 or 0. There is
// no range to check, and leadership is not tested here.
Datum keel_enable_wendrel(PG_FUNCTION_ARGS) {
    (void)fcinfo;
    keel_require_cluster_manager();
    PG_RETURN_BOOL(post_value(kSlotSetWendrel, 1, 0));
}

Datum keel_disable_wendrel(PG_FUNCTION_ARGS) {
    (void)fcinfo;
    keel_require_cluster_manager();
    PG_RETURN_BOOL(post_value(kSlotSetWendrel, 0, 0));
}

Datum keel_reset_node_error(PG_FUNCTION_ARGS) {
    (void)fcinfo;
    keel_require_cluster_manager();
    // A value-initialised record takes the place of the posted error, so no old timeline or
    // position stays behind.
    KsNodeError none{};
    keel_post_node_error(none);
    // The latch is set after the record is posted, so the woken worker finds the new one. Without
    // a worker the record is still posted and only the wake-up is left out.
    if (keel_shared->worker_latch != nullptr)
        SetLatch(keel_shared->worker_latch);
    PG_RETURN_VOID();
}

// Returns exactly one row: the error's name and description, then up to seven detail columns whose
// meaning depends on the kind.
Datum keel_error_details(PG_FUNCTION_ARGS) {
    InitMaterializedSRF(fcinfo, 0);
    auto *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);
    KsNodeError e;
    // Kind and details come from one local copy, so the branches below cannot mix an old kind with
    // newer positions.
    keel_seq_read(&keel_shared->node_error.seq, &e, &keel_shared->node_error.error, sizeof e);
    Datum values[9] = {};
    bool nulls[9];
    // Columns start as null and each branch opens those it fills, so a branch that sets a value
    // must clear its flag as well.
    for (bool &n : nulls)
        n = true;
    nulls[0] = nulls[1] = false;
    values[0] = CStringGetTextDatum(nc_node_error_name(e.kind));
    values[1] = CStringGetTextDatum(nc_node_error_description(e.kind));
    // The two groups of fields change places between the branches. Here cur_* fills the A columns
    // and next_* the B columns; in the other branch column 2 takes next_tli and columns 5 to 7
    // take cur_*.
    if (e.kind == WALRCV_TIMELINE_ERROR) {
        // A: the local history entry, B: the primary's.
        values[2] = Int32GetDatum(static_cast<int32>(e.cur_tli));
        nulls[2] = false;
        values[3] = lsn_or_null(e.cur_begin, &nulls[3]);
        values[4] = lsn_or_null(e.cur_end, &nulls[4]);
        values[5] = Int32GetDatum(static_cast<int32>(e.next_tli));
        nulls[5] = false;
        values[6] = lsn_or_null(e.next_begin, &nulls[6]);
        values[7] = lsn_or_null(e.next_end, &nulls[7]);
    } else if (e.kind != NO_ERROR) {
        // A: the reported timeline, B: the reported history entry.
        values[2] = Int32GetDatum(static_cast<int32>(e.next_tli));
        nulls[2] = false;
        values[5] = Int32GetDatum(static_cast<int32>(e.cur_tli));
        nulls[5] = false;
        values[6] = lsn_or_null(e.cur_begin, &nulls[6]);
        values[7] = lsn_or_null(e.cur_end, &nulls[7]);
        // The last column is used for this kind alone and takes next_begin, which the other kinds
        // in this branch do not show.
        if (e.kind == TIMELINE_ERROR)
            values[8] = lsn_or_null(e.next_begin, &nulls[8]);
    }
    tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    return (Datum)0;
}

// Returns one row per configured node from a local copy of the configuration, without asking for a
// right itself.
Datum keel_nc_config(PG_FUNCTION_ARGS) {
    InitMaterializedSRF(fcinfo, 0);
    auto *rsinfo = reinterpret_cast<ReturnSetInfo *>(fcinfo->resultinfo);
    auto *entries = static_cast<KcNodeViewEntry *>(palloc(sizeof(KcNodeViewEntry) * kKeelMaxNodes));
    int n = kc_nodes_read(entries, kKeelMaxNodes);
    for (int i = 0; i < n; i++) {
        const KcNodeViewEntry &e = entries[i];
        Datum values[13];
        // No column is null, so a new column needs only its value, a larger size for both arrays
        // and the matching change in the SQL declaration.
        bool nulls[13] = {};
        values[0] = Int32GetDatum(e.node_id);
        values[1] = Int32GetDatum(e.term);
        values[2] = Int32GetDatum(e.nquorum);
        values[3] = Int32GetDatum(e.minnodes);
        values[4] = Int32GetDatum(e.hb_send_period);
        values[5] = Int32GetDatum(e.hb_max_lost);
        values[6] = Int32GetDatum(e.no_wal_on_follower);
        values[7] = Int32GetDatum(e.sync_standbys_min);
        values[8] = Int32GetDatum(e.node_priority);
        values[9] = BoolGetDatum(e.can_be_leader);
        values[10] = BoolGetDatum(e.can_vote);
        values[11] = CStringGetTextDatum(kc_mode_name(e.mode));
        values[12] = Int32GetDatum(e.wendrel_status);
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    return (Datum)0;
}

// Encodes this node's host and its two ports into one text value.
Datum keel_get_magic_string(PG_FUNCTION_ARGS) {
    (void)fcinfo;
    char *buffer = static_cast<char *>(palloc0(1024));
    // PostPortNumber is the port this server was started with, and keel_port is keel's own.
    KeelMagicRecord record{1, keel_host, 0, PostPortNumber, keel_port};
    // The null test comes first, so the encoder never sees a missing host. The size passed to it
    // must match the allocation above.
    if (keel_host == nullptr || keel_magic_encode(record, buffer, 1024) != 0)
        ereport(ERROR, (errmsg_internal("[Keel] cannot create magic string")));
    PG_RETURN_TEXT_P(cstring_to_text(buffer));
}
