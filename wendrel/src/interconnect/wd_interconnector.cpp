// The interconnector state's life and its node look-ups.  The look-ups read
// the configuration copy, so they run on the interconnector thread or under
// the configuration lock.
#include "interconnect/wd_interconnector.hpp"

#include <new>
#include <string.h>

#include "cluster/wd_i_cluster_manager.hpp"
#include "interconnect/wd_channel.hpp"
#include "cluster/wd_cluster_config.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "netid/wd_netid.hpp"

namespace {

// Published as the last step of init, so the getter does not hand out a half-built state.
wd_wendrel_interconnector *g_interconnector = nullptr;
// Set by the thread itself and not cleared again; in other threads it stays false.
thread_local bool t_on_interconnector_thread = false;

}  // namespace

wd_wendrel_interconnector *wd_wendrel_interconnector_get() { return g_interconnector; }

// Each failure undoes just the steps before it and leaves the global null, so a later call can try
// again.
bool wd_wendrel_interconnector_init() {
    if (g_interconnector)
        return true;
    void *memory = wd_calloc(sizeof(wd_wendrel_interconnector));
    if (!memory) {
        wd_log_error("failed to initialize interconnector, out of memory");
        return false;
    }
    auto *state = new (memory) wd_wendrel_interconnector();
    wd_recursive_mutex_init(&state->control_mutex);
    if (!wd_queue_thread_init(&state->control)) {
        wd_log_error("failed to initialize interconnector, cannot create control queue");
        state->~wd_wendrel_interconnector();
        wd_free(memory);
        return false;
    }
    // Ids are taken by adding first, so the first channel gets 2. Zero is not given out at the
    // start, which the opens rely on: they return it as "no channel".
    state->channel_id_counter = 1;
    if (!wd_channel_map_create()) {
        wd_log_error("failed to initialize interconnector, out of memory");
        wd_queue_thread_deinit(&state->control);
        state->~wd_wendrel_interconnector();
        wd_free(memory);
        return false;
    }
    g_interconnector = state;
    return true;
}

void wd_wendrel_interconnector_deinit() {
    wd_wendrel_interconnector *state = g_interconnector;
    if (!state)
        return;
    // The interconnector thread works on everything freed below, so it must have ended first.
    wd_assert(state->control.thread == nullptr);
    g_interconnector = nullptr;
    wd_channel_map_destroy();
    wd_cluster_config_destroy(state->configuration);
    // Frees the slot array alone; the clients its slots point to have to be gone by now.
    wd_free(state->clients);
    wd_queue_thread_deinit(&state->control);
    state->~wd_wendrel_interconnector();
    wd_free(state);
}

bool wd_wendrel_interconnector_on_thread() { return t_on_interconnector_thread; }

void wd_wendrel_interconnector_mark_thread() { t_on_interconnector_thread = true; }

// Callers keep the result and hand it to the unlock, so the same code works on either kind of
// thread. False also covers a state that does not exist yet.
bool wd_wendrel_interconnector_config_lock_shared() {
    if (!g_interconnector || wd_wendrel_interconnector_on_thread())
        return false;
    wd_mutex_lock_sh(&g_interconnector->config_lock);
    return true;
}

// A lock that was taken is released through the global, so the state must outlive each holder.
void wd_wendrel_interconnector_config_unlock_shared(bool taken) {
    if (taken)
        wd_mutex_unlock_sh(&g_interconnector->config_lock);
}

// Takes no lock itself: the caller holds `config_lock` exclusively. The old copy is freed at once,
// so node pointers into it die here and worker indexes found in it may name other nodes. Passing
// the copy already installed would free it and then keep it.
void wd_wendrel_interconnector_install_config(wd_cluster_config *config) {
    wd_assert(g_interconnector != nullptr);
    wd_cluster_config_destroy(g_interconnector->configuration);
    g_interconnector->configuration = config;
}

// The manager's configuration is only read and not freed here; the caller gets a separate copy
// that it may keep after the manager's one changes.
wd_cluster_config *wd_wendrel_interconnector_copy_cluster_config(wd_i_cluster_manager *manager) {
    wd_assert(manager != nullptr);
    wd_cluster_config *mine = nullptr;
    if (manager->get_cluster_config(&mine) != WD_OBJECT_OK || !mine) {
        wd_log_error("failed to get cluster configuration");
        return nullptr;
    }
    if (!mine->my_node) {
        wd_log_error("failed to get cluster configuration, self node configuration not found");
        return nullptr;
    }
    return wd_cluster_config_copy(mine);
}

// Texts are compared, not parsed addresses: "::1" does not match "0:0:0:0:0:0:0:1". Entries
// without a text are skipped, and a node without a netid matches nothing.
bool wd_node_config_has_address(const wd_node_config *node, const char *address) {
    const wd_netid *netid = node->netid;
    if (!netid || !address)
        return false;
    for (uint64_t i = 0; i < netid->ipv4_count; ++i)
        if (netid->ipv4[i].text && strcmp(netid->ipv4[i].text, address) == 0)
            return true;
    for (uint64_t i = 0; i < netid->ipv6_count; ++i)
        if (netid->ipv6[i].text && strcmp(netid->ipv6[i].text, address) == 0)
            return true;
    return false;
}

// The port tells apart nodes that share a host: with ports 5432 and 5433 at positions 0 and 1, a
// node on 5433 gets index 1. When false is returned `index` is left as it was, so callers must
// check the result. The caller keeps the configuration from changing during the search and for as
// long as it uses the index.
bool wd_wendrel_interconnector_client_find_worker_index(const wd_node_config *node,
                                                        uint64_t *index) {
    wd_assert(node != nullptr && index != nullptr);
    const wd_cluster_config *config = g_interconnector ? g_interconnector->configuration : nullptr;
    if (!config || !node->netid)
        return false;
    for (uint32_t i = 0; i < config->nodes_count; ++i) {
        const wd_node_config *candidate = &config->nodes[i];
        if (candidate->port == node->port && candidate->netid &&
            wd_netid_compare(candidate->netid, node->netid)) {
            *index = i;
            return true;
        }
    }
    return false;
}

// `port` is compared with the node's configured port, so the ephemeral source port of an accepted
// connection would not do. The index is valid only for the configuration it was found in.
bool wd_wendrel_interconnector_server_find_worker_index(const char *peer_address, uint16_t port,
                                                        uint64_t *worker_index) {
    wd_assert(peer_address != nullptr && worker_index != nullptr);
    const wd_cluster_config *config = g_interconnector ? g_interconnector->configuration : nullptr;
    if (!config)
        return false;
    for (uint32_t i = 0; i < config->nodes_count; ++i) {
        if (config->nodes[i].port == port &&
            wd_node_config_has_address(&config->nodes[i], peer_address)) {
            *worker_index = i;
            return true;
        }
    }
    return false;
}

// Ignores the port, so it tells that the host is configured but not which of its nodes is calling;
// server_find_worker_index needs the port for that. The own node's addresses count as well.
// Without a configuration each peer is turned down.
bool wd_wendrel_interconnector_server_check_client(const char *peer_address) {
    wd_assert(peer_address != nullptr);
    const wd_cluster_config *config = g_interconnector ? g_interconnector->configuration : nullptr;
    if (!config)
        return false;
    for (uint32_t i = 0; i < config->nodes_count; ++i)
        if (wd_node_config_has_address(&config->nodes[i], peer_address))
            return true;
    return false;
}
