// Cluster-wide changes of the synchronous standbys: the quorum count of
// synchronous_standby_names and the relaxed minimum keel.sync_standbys_min,
// changed on the leader and taken over by the others with the term.
#include "host/pg.hpp"

#include <algorithm>

#include "config/keel_conf.hpp"
#include "core/sync_names.hpp"
#include "basics/settings.hpp"
#include "basics/log.hpp"
#include "controller/internal.hpp"
#include "server/sync_standbys.hpp"

namespace keel {

namespace {

// Changes the quorum count or the relaxed minimum in two layers. The nc_set_ functions first pass
// nc_leader_frame and the limits, then run the matching nc_do_set_ function inside
// nc_apply_change. That one rebuilds the list text from the keywords in force and the configured
// nodes, hands it to the server, and moves the recorded value only once the server took the list.
// Both layers keep the minimum strictly below the count.
constexpr const char *kMinName = "keel.sync_standbys_min";
constexpr const char *kCountName = "synchronous_standby_names";

// A negative count is taken as 0. Count 2 allows minimum 1 but not 2, and count 0 allows only a
// negative minimum.
bool count_above_min(int32 count, int32 min) {
    if (min < std::max(count, 0))
        return true;
    KEEL_MSG(WARNING,
             "number of synchronous standbys (%d) should be more than minimal number of "
             "synchronous standbys (%d)",
             count, min);
    return false;
}

// Walks the configuration with its shared cursor, so it must not be called from inside another
// kc_first/kc_next loop.
int streaming_node_count() {
    int n = 0;
    kc_first();
    for (int i = 0; i < kc_node_count(); i++, kc_next())
        n += kc_node_mode() != kModeReferee;
    return n;
}

// The list's keywords before "MIN", or, for a list without a minimum yet,
// all its keywords: the new minimum goes after them.
char *prefix_before_min() {
    char *prefix = kc_get_sync_prefix();
    int min = 0;
    size_t cut = 0;
    if (kc_sync_min(prefix, &min, &cut))
        prefix[cut] = '\0';
    return prefix;
}

// Takes over text and frees it whether or not the server accepted the list, so callers must not
// use it afterwards.
bool alter_list(char *text) {
    bool ok = keel_alter_sync_standbys_list(text);
    pfree(text);
    return ok;
}

}  // namespace

bool nc_log_check_sync_prereqs(int32 count, int32 min) {
    if (!kc_is_sync_mode_on()) {
        KEEL_MSG(WARNING, "cannot change %s: the cluster is async", kMinName);
        return false;
    }
    return count_above_min(count, min);
}

bool nc_do_set_sync_standbys_min(NodeController *nc, int32 value) {
    if (!nc_log_check_sync_prereqs(nc->self->sync_standbys_count, value))
        return false;
    // Asking for the value already in force succeeds without touching the server; the count's
    // setter below returns false in that case.
    if (value == nc->self->sync_standbys_min)
        return true;
    // The list is built before the setting moves, so that a list the server
    // refuses leaves both as they were.
    char *prefix = prefix_before_min();
    char *list = compose_ssn_list(nc, false);
    // With the keywords "ANY 2 MIN 0 " the prefix is cut before MIN, and minimum 1 gives "ANY 2
    // MIN 1 (keel_node_1,keel_node_2,keel_node_3)".
    char *text = psprintf("%sMIN %d %s", prefix, value, list);
    pfree(prefix);
    pfree(list);
    if (!alter_list(text))
        return false;
    return nc_do_set_cluster_param(nc, kMinName, value, &nc->self->sync_standbys_min,
                                   &keel_sync_standbys_min);
}

bool nc_set_sync_standbys_min(NodeController *nc, int32 value) {
    // Checked here as well as in the nc_do_ function, so that a request that cannot succeed never
    // enters nc_apply_change.
    if (!nc_leader_frame(nc, kMinName) ||
        !nc_log_check_sync_prereqs(nc->self->sync_standbys_count, value))
        return false;
    return nc_apply_change(nc, [&] { return nc_do_set_sync_standbys_min(nc, value); });
}

bool nc_do_set_sync_standbys_count(NodeController *nc, int32 count) {
    if (!count_above_min(count, keel_sync_standbys_min))
        return false;
    // An equal count is refused only in sync mode: while the cluster is async the list still has
    // to be written to switch it on.
    if (count == nc->self->sync_standbys_count && kc_is_sync_mode_on())
        return false;
    char *list = compose_ssn_list(nc, false);
    char *text;
    if (!kc_is_sync_mode_on()) {
        text = psprintf("ANY %d %s", count, list);
    } else {
        int old = 0;
        size_t rest = 0;
        // Only the offset just past the old count is needed; the returned text merely tells
        // whether a count could be read, and is freed unused.
        char *any = keel_get_sync_standbys_count(&old, &rest);
        if (any == nullptr) {
            pfree(list);
            return false;
        }
        pfree(any);
        char *prefix = kc_get_sync_prefix();
        const char *tail = prefix + rest;
        while (*tail == ' ')
            tail++;
        // Everything after the old count is kept, a minimum included: "ANY 1 MIN 0 " with count 2
        // becomes "ANY 2 MIN 0 " and the fresh node list. The tail points into prefix, which is
        // therefore freed only after this.
        text = psprintf("ANY %d %s%s", count, tail, list);
        pfree(prefix);
    }
    pfree(list);
    if (!alter_list(text))
        return false;
    nc->self->sync_standbys_count = count;
    return true;
}

bool nc_sync_count_allows_removal(NodeController *nc, const KeelNode *rec) {
    int32 count = nc->self->sync_standbys_count;
    // The node must still be configured when this is asked, since its share is subtracted here.
    // With three streaming nodes and count 1, removing one leaves 2 and is allowed; with count 2
    // it is refused. A referee's removal leaves the number unchanged.
    int left = streaming_node_count() - (rec->mode != kModeReferee ? 1 : 0);
    if (!kc_is_sync_mode_on() || count < left)
        return true;
    NC_MSG(WARNING, nc,
           "cannot remove node %d: keel.sync_standbys_count (%d) must stay below the %d nodes "
           "that would stream; lower it first",
           rec->id, count, left);
    return false;
}

bool nc_set_sync_standbys_count(NodeController *nc, int32 count) {
    if (!nc_leader_frame(nc, kCountName))
        return false;
    int n = streaming_node_count();
    // The leader is no standby of its own, so n streaming nodes offer at most n - 1 standbys; a
    // count of n could never be met and commits would wait.
    if (count >= n) {
        KEEL_MSG(WARNING,
                 "number of synchronous standbys (%d) should be less than the number "
                 "of nodes",
                 count);
        return false;
    }
    if (!count_above_min(count, keel_sync_standbys_min))
        return false;
    return nc_apply_change(nc, [&] {
        if (!kc_is_sync_mode_on())
            NC_MSG(LOG, nc, "trying to switch the cluster to synchronous mode.");
        return nc_do_set_sync_standbys_count(nc, count);
    });
}

// Reads the count back from the list itself rather than from the node's record; 0 stands for async
// and for a list whose count cannot be read.
int32 nc_own_sync_standbys_count() {
    if (!kc_is_sync_mode_on())
        return 0;
    int count = 0;
    char *prefix = keel_get_sync_standbys_count(&count, nullptr);
    if (prefix == nullptr)
        return 0;
    pfree(prefix);
    return count;
}

}  // namespace keel
