// Validation, equality and printing of cluster configurations.
#include "cluster/wd_cluster_config.hpp"

#include "logger/wd_log.hpp"
#include "netid/wd_netid.hpp"

namespace {

// Judges, compares and logs configurations without changing them. Validation reads the nodes
// together with the derived pointers, so wd_cluster_config_fill_derived must have run first.
// Equality looks only at the nodes and pairs them by id, while printing walks them in array order
// at the log level the caller chose.
constexpr char k_validate[] = "wd_cluster_config_validate";

}  // namespace

bool wd_cluster_config_validate(const wd_cluster_config *config, bool require_rw) {
    if (config->nodes_count == 0) {
        wd_log_error("%s: got invalid nodes count", k_validate);
        return false;
    }
    bool rw_seen = false, me_seen = false;
    for (uint32_t i = 0; i < config->nodes_count; ++i) {
        const wd_node_config *node = &config->nodes[i];
        if (node->id == WD_INVALID_NODE_ID) {
            wd_log_error("%s: got WD_INVALID_NODE_ID", k_validate);
            return false;
        }
        // Several RW entries are a passing state of keel elections; only a
        // configuration written by hand must name exactly one.
        if (require_rw && node->role == WD_NODE_ROLE_RW) {
            // rw_node is the last RW entry, so with RW at nodes 0 and 2 the check already fails at
            // node 0, whose address differs from rw_node. The same test rejects an rw_node that
            // was never filled in.
            if (rw_seen || config->rw_node != node) {
                wd_log_error("%s: rw node is doubled", k_validate);
                return false;
            }
            rw_seen = true;
        }
        if (node->is_me) {
            // Unlike the RW check, this one does not depend on require_rw: each configuration
            // needs exactly one own entry, and my_node must point to it.
            if (me_seen || config->my_node != node) {
                wd_log_error("%s: my node is doubled", k_validate);
                return false;
            }
            if (node->role == WD_NODE_ROLE_REFEREE) {
                wd_log_error("%s: running Wendrel on a referee node is not permitted", k_validate);
                return false;
            }
            me_seen = true;
        }
    }
    if (!me_seen) {
        wd_log_error("%s: current node is not present in the cluster configuration", k_validate);
        return false;
    }
    // The calling manager reports a missing RW node in its own words.
    return !require_rw || rw_seen;
}

bool wd_node_config_equals(const wd_node_config *a, const wd_node_config *b) {
    return a->port == b->port && wd_netid_compare(a->netid, b->netid);
}

// Nodes are matched by id, so ids 1, 2 and 2, 1 can compare equal. Looking in one direction is
// enough when the ids in a are distinct: with equal counts, b then has no node left over.
bool wd_cluster_config_equals(const wd_cluster_config *a, const wd_cluster_config *b) {
    if (a->nodes_count != b->nodes_count)
        return false;
    for (uint32_t i = 0; i < a->nodes_count; ++i) {
        const wd_node_config *other =
            wd_cluster_config_find_node_by_id(b, static_cast<int32_t>(a->nodes[i].id));
        if (!other || !wd_node_config_equals(&a->nodes[i], other))
            return false;
    }
    return true;
}

void wd_cluster_config_print(const wd_cluster_config *config, int level) {
    // The cast makes the argument fit %llu on platforms where uint64_t is unsigned long.
    WD_LOG_AT(level, "   === CLUSTER CONFIG, EPOCH %llu ===", (unsigned long long)config->epoch);
    WD_LOG_AT(level, "     COUNT: %u", config->nodes_count);
    WD_LOG_AT(level, "     Has MY_NODE: %d", config->my_node != nullptr);
    WD_LOG_AT(level, "     Has RW_NODE: %d", config->rw_node != nullptr);
    for (uint32_t i = 0; i < config->nodes_count; ++i)
        wd_node_config_print(&config->nodes[i], level);
    WD_LOG_AT(level, "   ======");
}

void wd_node_config_print(const wd_node_config *node, int level) {
    WD_LOG_AT(level, "   === NODE CONFIG ===");
    WD_LOG_AT(level, "     id: %u", node->id);
    // A node without a netid prints an empty string, because passing null to %s is undefined.
    WD_LOG_AT(level, "     hostname: %s", node->netid ? wd_netid_get_hostname(node->netid) : "");
    WD_LOG_AT(level, "     address: %s", node->netid ? wd_netid_get_address(node->netid) : "");
    WD_LOG_AT(level, "     port: %u", node->port);
    WD_LOG_AT(level, "     is_rw: %d", node->role == WD_NODE_ROLE_RW);
    WD_LOG_AT(level, "     is_ro: %d", node->role == WD_NODE_ROLE_RO);
    WD_LOG_AT(level, "     is_me: %d", node->is_me);
}
