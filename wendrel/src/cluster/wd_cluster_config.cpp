// Storage, copies, derived pointers, epochs and lookups of the cluster
// configuration.
#include "cluster/wd_cluster_config.hpp"

#include <atomic>
#include <string.h>

#include "memory/wd_allocator.hpp"
#include "utils/wd_assert.hpp"
#include "netid/wd_netid.hpp"

namespace {

// Grows only by fetch-and-add, so epochs are unique and follow the order in
// which configurations were published, whichever manager published them.
std::atomic<uint64_t> g_epoch_counter{0};

}  // namespace

// Sets nodes_count only once both arrays exist, so a failed call leaves the record all zero, the
// same as an empty one. Whatever config held before is overwritten without being freed. Zero nodes
// is a success with both array pointers null.
bool wd_cluster_config_init(wd_cluster_config *config, uint32_t nodes_count) {
    memset(config, 0, sizeof *config);
    if (nodes_count == 0)
        return true;
    config->nodes = static_cast<wd_node_config *>(wd_calloc(sizeof(wd_node_config) * nodes_count));
    config->ro_nodes =
        static_cast<wd_node_config **>(wd_calloc(sizeof(wd_node_config *) * nodes_count));
    if (!config->nodes || !config->ro_nodes) {
        wd_free(config->nodes);
        wd_free(config->ro_nodes);
        memset(config, 0, sizeof *config);
        return false;
    }
    config->nodes_count = nodes_count;
    return true;
}

wd_cluster_config *wd_cluster_config_create(uint32_t nodes_count) {
    auto *config = static_cast<wd_cluster_config *>(wd_calloc(sizeof(wd_cluster_config)));
    if (!config)
        return nullptr;
    if (!wd_cluster_config_init(config, nodes_count)) {
        wd_free(config);
        return nullptr;
    }
    return config;
}

// Releases what the record owns but not the record itself, which may be embedded or on the stack.
// The closing memset leaves an empty configuration, so a second call finds no nodes to release.
void wd_cluster_config_deinit(wd_cluster_config *config) {
    for (uint32_t i = 0; i < config->nodes_count; ++i)
        wd_node_config_deinit(&config->nodes[i]);
    wd_free(config->nodes);
    wd_free(config->ro_nodes);
    memset(config, 0, sizeof *config);
}

void wd_cluster_config_destroy(wd_cluster_config *config) {
    if (!config)
        return;
    wd_cluster_config_deinit(config);
    wd_free(config);
}

// The netid is copied first, so a failure leaves destination untouched. On success its old netid
// pointer is overwritten without being destroyed, so destination must not own one.
bool wd_node_config_copy(wd_node_config *destination, const wd_node_config *source) {
    wd_netid *netid = nullptr;
    if (source->netid && !(netid = wd_netid_copy(source->netid)))
        return false;
    destination->netid = netid;
    destination->id = source->id;
    destination->port = source->port;
    destination->role = source->role;
    destination->is_me = source->is_me;
    return true;
}

void wd_node_config_deinit(wd_node_config *node) {
    if (node->netid)
        wd_netid_destroy(node->netid);
    node->netid = nullptr;
}

wd_cluster_config *wd_cluster_config_copy(const wd_cluster_config *config) {
    wd_cluster_config *copy = wd_cluster_config_create(config->nodes_count);
    if (!copy)
        return nullptr;
    copy->epoch = config->epoch;
    for (uint32_t i = 0; i < config->nodes_count; ++i) {
        // When node i fails, it and the later nodes still have null netids, which
        // wd_node_config_deinit skips, so the partly filled copy can be destroyed whole.
        if (!wd_node_config_copy(&copy->nodes[i], &config->nodes[i])) {
            wd_cluster_config_destroy(copy);
            return nullptr;
        }
    }
    // The source's derived pointers refer to its own nodes array, so they are rebuilt here and not
    // copied.
    wd_cluster_config_fill_derived(copy);
    return copy;
}

// Starts from cleared results, so it can run again, and must after a role or is_me changes. Each
// node is appended at most once, so ro_nodes cannot outgrow its nodes_count slots. Roles RW, RO,
// RO give rw_node = &nodes[0], ro_nodes = {&nodes[1], &nodes[2]} and a count of 2.
void wd_cluster_config_fill_derived(wd_cluster_config *config) {
    config->rw_node = nullptr;
    config->my_node = nullptr;
    config->ro_nodes_count = 0;
    for (uint32_t i = 0; i < config->nodes_count; ++i) {
        wd_node_config *node = &config->nodes[i];
        if (node->is_me)
            config->my_node = node;
        if (node->role == WD_NODE_ROLE_RW)
            config->rw_node = node;
        else if (node->role == WD_NODE_ROLE_RO)
            config->ro_nodes[config->ro_nodes_count++] = node;
    }
}

void wd_cluster_config_stamp_epoch(wd_cluster_config *config) {
    // fetch_add returns the value before the addition, so the first stamp is 1 and 0 stays free
    // for the standalone configuration.
    config->epoch = g_epoch_counter.fetch_add(1) + 1;
}

uint64_t wd_cluster_config_current_epoch() { return g_epoch_counter.load(); }

uint32_t wd_cluster_config_get_nodes_count(const wd_cluster_config *config) {
    return config->nodes_count;
}

bool wd_cluster_config_rw_exists(const wd_cluster_config *config) {
    return config->rw_node != nullptr;
}

wd_node_config *wd_cluster_config_find_rw_node(const wd_cluster_config *config) {
    return config->rw_node;
}

// Leaves *id untouched when there is no read-write node.
bool wd_cluster_config_find_rw_node_id(const wd_cluster_config *config, uint32_t *id) {
    if (!config->rw_node)
        return false;
    *id = config->rw_node->id;
    return true;
}

wd_node_config *wd_cluster_config_get_my_node(const wd_cluster_config *config) {
    if (!config->my_node)
        wd_panic("Couldn't find my node in the config");
    return config->my_node;
}

uint32_t wd_cluster_config_get_my_node_id(const wd_cluster_config *config) {
    return wd_cluster_config_get_my_node(config)->id;
}

wd_node_config *wd_cluster_config_get_node_at(const wd_cluster_config *config, uint64_t index) {
    return &config->nodes[index];
}

// A linear search where the first match wins. The id is compared as unsigned, so -1 looks for
// WD_INVALID_NODE_ID, which no validated configuration contains.
wd_node_config *wd_cluster_config_find_node_by_id(const wd_cluster_config *config, int32_t id) {
    for (uint32_t i = 0; i < config->nodes_count; ++i)
        if (config->nodes[i].id == static_cast<uint32_t>(id))
            return &config->nodes[i];
    return nullptr;
}
