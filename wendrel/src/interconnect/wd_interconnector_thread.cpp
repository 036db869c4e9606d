// The "interconnector" thread: it builds the server and one client per
// remote node from its own copy of the cluster configuration, serves the
// control queue (stop, reload) and tears everything down at the end.  A
// reload adjusts clients, workers and channel indexes to the new
// configuration while untouched links and their channels keep running.
//
// Links are taken out of the arrays under the configuration lock held
// exclusively and only then stopped and freed, without the lock: a send on
// another thread picks its link under the lock shared, so it either queues
// before the link leaves the arrays or finds no link; and no coroutine that
// a teardown waits for can be parked on the lock.
#include "interconnect/wd_interconnector_thread.hpp"

#include <string.h>

#include "cluster/wd_cluster_config.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "guc/wd_guc.hpp"
#include "interconnect/wd_channel.hpp"
#include "interconnect/wd_interconnector.hpp"
#include "interconnect/wd_wendrel_client.hpp"
#include "interconnect/wd_wendrel_server.hpp"
#include "logger/wd_log.hpp"
#include "memory/wd_allocator.hpp"
#include "netid/wd_netid.hpp"
#include "services/wd_testpoint.hpp"
#include "utils/wd_assert.hpp"

namespace {

wd_wendrel_client **internal__clients(wd_wendrel_interconnector *state) {
    return reinterpret_cast<wd_wendrel_client **>(state->clients);
}

wd_wendrel_server *internal__server(wd_wendrel_interconnector *state) {
    return static_cast<wd_wendrel_server *>(state->server);
}

wd_link *internal__resolve_link(uint32_t kind, uint64_t worker_index) {
    wd_wendrel_interconnector *state = wd_wendrel_interconnector_get();
    if (!state)
        return nullptr;
    if (kind == WD_CHANNEL_KIND_CLIENT) {
        if (worker_index >= state->clients_count) {
            wd_log_warning("failed to send message, channel node id (value = %llu) out of a range",
                           (unsigned long long)worker_index);
            return nullptr;
        }
        wd_wendrel_client *client = internal__clients(state)[worker_index];
        return client ? &client->link : nullptr;
    }
    wd_wendrel_server *server = internal__server(state);
    if (!server || worker_index >= server->workers_count) {
        wd_log_warning("failed to send message, channel worker_index (value = %llu) out of a range",
                       (unsigned long long)worker_index);
        return nullptr;
    }
    wd_wendrel_server_worker *worker = server->workers[worker_index];
    return worker ? &worker->link : nullptr;
}

bool internal__creates_client(const wd_node_config *node) {
    return !node->is_me && node->role != WD_NODE_ROLE_REFEREE;
}

// A standalone pooler's configuration never changes: with no other node
// in it there is nothing to accept, and no port is taken (it may well be
// one of the pooler's own client ports).
bool internal__has_peers(const wd_cluster_config *config) {
    if (!wd_guc_s_equals(wd_gucs.cluster_mode, "standalone"))
        return true;
    for (uint32_t i = 0; i < config->nodes_count; ++i)
        if (!config->nodes[i].is_me)
            return true;
    return false;
}

// Start steps -----------------------------------------------------------------

bool internal__start_steps(wd_wendrel_interconnector *state) {
    wd_cluster_config *config =
        wd_wendrel_interconnector_copy_cluster_config(state->cluster_manager);
    if (!config) {
        wd_log_error("failed to copy cluster configuration");
        return false;
    }
    wd_mutex_lock_ex(&state->config_lock);
    wd_wendrel_interconnector_install_config(config);
    wd_mutex_unlock_ex(&state->config_lock);
    wd_wendrel_server *server = nullptr;
    if (internal__has_peers(config) && !(server = wd_wendrel_server_create())) {
        wd_log_error("failed to start interconnector server");
        return false;
    }
    uint32_t count = config->nodes_count;
    auto **clients = static_cast<wd_wendrel_client **>(
        wd_calloc(sizeof(wd_wendrel_client *) * (count ? count : 1)));
    if (!clients) {
        wd_log_error("failed to start interconnector clients, out of memory");
        if (server)
            wd_wendrel_server_destroy(server);
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!internal__creates_client(&config->nodes[i]))
            continue;
        clients[i] = wd_wendrel_client_create(i, &config->nodes[i]);
        if (!clients[i]) {
            for (uint32_t j = 0; j < i; ++j)
                if (clients[j])
                    wd_wendrel_client_destroy(clients[j]);
            wd_free(clients);
            if (server)
                wd_wendrel_server_destroy(server);
            return false;
        }
    }
    wd_mutex_lock_ex(&state->config_lock);
    state->server = server;
    state->clients = reinterpret_cast<void **>(clients);
    state->clients_count = count;
    wd_mutex_unlock_ex(&state->config_lock);
    return true;
}

void internal__teardown(wd_wendrel_interconnector *state) {
    wd_mutex_lock_ex(&state->config_lock);
    wd_wendrel_client **clients = internal__clients(state);
    uint64_t count = state->clients_count;
    wd_wendrel_server *server = internal__server(state);
    state->clients = nullptr;
    state->clients_count = 0;
    state->server = nullptr;
    wd_mutex_unlock_ex(&state->config_lock);
    for (uint64_t i = 0; i < count; ++i)
        if (clients[i])
            wd_wendrel_client_destroy(clients[i]);
    wd_free(clients);
    if (server)
        wd_wendrel_server_destroy(server);
    // Indexes mean nothing once the links are gone (a restart may number
    // the nodes differently): every channel goes with them.
    wd_wendrel_interconnector_channel_detach_every();
}

// Reload ------------------------------------------------------------------------

// The index in `config` of the node with that id other than the own node,
// or -1.
int64_t internal__index_of(const wd_cluster_config *config, uint32_t id) {
    for (uint32_t i = 0; i < config->nodes_count; ++i)
        if (config->nodes[i].id == id && !config->nodes[i].is_me)
            return i;
    return -1;
}

void internal__reload(wd_wendrel_interconnector *state) {
    wd_log_verbose("wendrel interconnector reload config message received");
    wd_cluster_config *fresh =
        wd_wendrel_interconnector_copy_cluster_config(state->cluster_manager);
    if (!fresh) {
        wd_log_error("failed to reload interconnector configuration, cannot get configuration");
        return;
    }
    wd_cluster_config *old = state->configuration;
    if (wd_cluster_config_equals(old, fresh)) {
        wd_log_verbose("interconnector configuration reloaded: no changes has found");
        wd_cluster_config_destroy(fresh);
        return;
    }
    uint32_t old_count = old->nodes_count, new_count = fresh->nodes_count;
    auto **new_clients = static_cast<wd_wendrel_client **>(
        wd_calloc(sizeof(wd_wendrel_client *) * (new_count ? new_count : 1)));
    auto **new_workers = static_cast<wd_wendrel_server_worker **>(
        wd_calloc(sizeof(wd_wendrel_server_worker *) * (new_count ? new_count : 1)));
    auto *index_map =
        static_cast<int64_t *>(wd_calloc(sizeof(int64_t) * (old_count ? old_count : 1)));
    auto *dropped = static_cast<bool *>(wd_calloc(sizeof(bool) * (old_count ? old_count : 1)));
    auto **doomed_clients = static_cast<wd_wendrel_client **>(
        wd_calloc(sizeof(wd_wendrel_client *) * (old_count ? old_count : 1)));
    auto **doomed_workers = static_cast<wd_wendrel_server_worker **>(
        wd_calloc(sizeof(wd_wendrel_server_worker *) * (old_count ? old_count : 1)));
    if (!new_clients || !new_workers || !index_map || !dropped || !doomed_clients ||
        !doomed_workers) {
        wd_log_error("failed to reload interconnector configuration, (1) out of memory");
        wd_free(new_clients);
        wd_free(new_workers);
        wd_free(index_map);
        wd_free(dropped);
        wd_free(doomed_clients);
        wd_free(doomed_workers);
        wd_cluster_config_destroy(fresh);
        return;
    }
    wd_wendrel_server *server = internal__server(state);
    wd_wendrel_client **clients = internal__clients(state);
    // Classify: removed and changed nodes lose their links; kept ones move.
    for (uint32_t i = 0; i < old_count; ++i) {
        const wd_node_config *node = &old->nodes[i];
        index_map[i] = -1;
        if (node->is_me)
            continue;
        int64_t j = internal__index_of(fresh, node->id);
        if (j < 0 || !wd_node_config_equals(node, &fresh->nodes[j]))
            dropped[i] = true;
        else
            index_map[i] = j;
    }
    // Phase 1: take the dropped links out of the arrays, then stop them and
    // drop their channels (still under the old numbering).
    uint32_t doomed_client_count = 0, doomed_worker_count = 0;
    // The teardowns below yield: a hand-shake ending meanwhile must not fill
    // a slot of the array being rearranged.
    if (server) {
        server->reloading = true;
        ++server->reloads;
    }
    wd_mutex_lock_ex(&state->config_lock);
    for (uint32_t i = 0; i < old_count; ++i) {
        if (!dropped[i])
            continue;
        if (i < state->clients_count && clients[i]) {
            doomed_clients[doomed_client_count++] = clients[i];
            clients[i] = nullptr;
        }
        if (server && i < server->workers_count && server->workers[i]) {
            doomed_workers[doomed_worker_count++] = server->workers[i];
            server->workers[i] = nullptr;
        }
    }
    wd_mutex_unlock_ex(&state->config_lock);
    for (uint32_t k = 0; k < doomed_client_count; ++k)
        wd_wendrel_client_destroy(doomed_clients[k]);
    for (uint32_t k = 0; k < doomed_worker_count; ++k)
        wd_wendrel_server_worker_stop_and_free(doomed_workers[k]);
    // Also channels whose link never existed (a node never connected): no
    // channel may keep an index that a new node can take.
    for (uint32_t i = 0; i < old_count; ++i) {
        if (!dropped[i])
            continue;
        wd_wendrel_interconnector_channel_detach_all(WD_CHANNEL_KIND_CLIENT, i);
        wd_wendrel_interconnector_channel_detach_all(WD_CHANNEL_KIND_SERVER, i);
    }
    // Phase 2: move the surviving links, renumber the channels, install.
    wd_mutex_lock_ex(&state->config_lock);
    for (uint32_t i = 0; i < old_count; ++i) {
        int64_t j = index_map[i];
        if (j < 0)
            continue;
        if (i < state->clients_count && clients[i]) {
            new_clients[j] = clients[i];
            new_clients[j]->worker_index = (uint64_t)j;
        }
        if (server && i < server->workers_count && server->workers[i]) {
            new_workers[j] = server->workers[i];
            new_workers[j]->worker_index = (uint64_t)j;
        }
    }
    wd_channel_map_renumber(index_map, old_count);
    wd_free(state->clients);
    state->clients = reinterpret_cast<void **>(new_clients);
    state->clients_count = new_count;
    if (server) {
        wd_free(server->workers);
        server->workers = new_workers;
        server->workers_count = new_count;
    } else {
        wd_free(new_workers);
    }
    state->configuration = fresh;  // the old copy is still read below
    wd_mutex_unlock_ex(&state->config_lock);
    if (server)
        server->reloading = false;
    // Phase 3: clients for changed and added nodes, made under the new
    // numbering (a first synchronisation may drop the channels of its index).
    for (uint32_t j = 0; j < new_count; ++j) {
        const wd_node_config *node = &fresh->nodes[j];
        if (!internal__creates_client(node) || new_clients[j])
            continue;
        bool changed = false;
        for (uint32_t i = 0; i < old_count; ++i)
            if (old->nodes[i].id == node->id && !old->nodes[i].is_me)
                changed = true;
        wd_wendrel_client *client = wd_wendrel_client_create(j, node);
        if (!client) {
            wd_log_error(changed ? "failed to start interconnector client for changed node %u "
                                   "(address %s:%u)"
                                 : "failed to start interconnector client for added node %u "
                                   "(address %s:%u)",
                         node->id, node->netid ? wd_netid_get_hostname(node->netid) : "",
                         (unsigned)node->port);
            continue;
        }
        wd_mutex_lock_ex(&state->config_lock);
        new_clients[j] = client;
        wd_mutex_unlock_ex(&state->config_lock);
    }
    wd_cluster_config_destroy(old);
    wd_free(doomed_clients);
    wd_free(doomed_workers);
    wd_free(index_map);
    wd_free(dropped);
}

void internal__main(void *argument) {
    auto *state = static_cast<wd_wendrel_interconnector *>(argument);
    wd_wendrel_interconnector_mark_thread();
    state->main_coroutine = wd_coroutine_current();
    if (!internal__start_steps(state)) {
        state->main_coroutine = nullptr;
        return;
    }
    wd_log_info("wendrel interconnector started");
    wd_queue_serve(
        &state->control.queue,
        [state](const wd_mpsc_item &item) {
            if (item.value == WD_INTERCONNECTOR_CONTROL_STOP) {
                wd_log_info("wendrel interconnector stop message received");
                return false;
            }
            if (item.value == WD_INTERCONNECTOR_CONTROL_RELOAD)
                internal__reload(state);
            else
                wd_log_warning("unexpected interconnector control message received (%i)",
                               (int)item.value);
            return true;
        },
        // A reload after the stop has nothing left to reload.
        [](const wd_mpsc_item &) {});
    internal__teardown(state);
    wd_log_info("wendrel interconnector stopped");
    state->main_coroutine = nullptr;
}

bool internal__no_fill(wd_buffer *, void *) { return true; }

}  // namespace

bool wd_wendrel_interconnector_start(wd_i_cluster_manager *manager) {
    wd_log_info("starting interconnector");
    wd_wendrel_interconnector *state = wd_wendrel_interconnector_get();
    if (!state) {
        wd_log_error("failed to start interconnector, initialization had not been completed");
        return false;
    }
    wd_recursive_mutex_lock(&state->control_mutex);
    if (state->control.thread) {
        wd_recursive_mutex_unlock(&state->control_mutex);
        return true;
    }
    if (manager)
        state->cluster_manager = manager;
    wd_wendrel_interconnector_set_link_resolver(internal__resolve_link);
    bool ok = wd_queue_thread_start(&state->control, "interconnector", internal__main, state);
    wd_recursive_mutex_unlock(&state->control_mutex);
    if (!ok) {
        wd_log_error("failed to start interconnector thread");
        return false;
    }
    wd_testpoint("interconnector-started", internal__no_fill, nullptr);
    return true;
}

void wd_wendrel_interconnector_stop() {
    wd_wendrel_interconnector *state = wd_wendrel_interconnector_get();
    if (!state)
        return;
    wd_recursive_mutex_lock(&state->control_mutex);
    if (state->control.thread) {
        wd_mpsc_item stop = {WD_INTERCONNECTOR_CONTROL_STOP, nullptr};
        if (!wd_queue_thread_stop(&state->control, &stop))
            wd_log_error("failed to join the interconnector thread");
        state->control.thread = nullptr;  // a later start makes a new one either way
        state->main_coroutine = nullptr;
        wd_testpoint("interconnector-stopped", internal__no_fill, nullptr);
    }
    wd_recursive_mutex_unlock(&state->control_mutex);
}

void wd_wendrel_interconnector_reload_config() {
    wd_wendrel_interconnector *state = wd_wendrel_interconnector_get();
    if (!state || !state->cluster_manager)
        return;
    wd_cluster_config *fresh =
        wd_wendrel_interconnector_copy_cluster_config(state->cluster_manager);
    if (!fresh)
        return;
    wd_recursive_mutex_lock(&state->control_mutex);
    // The own node is compared under the configuration lock: the thread
    // replaces the copy at a reload.
    wd_mutex_lock_sh(&state->config_lock);
    bool restart = state->configuration && state->configuration->my_node &&
                   !wd_node_config_equals(state->configuration->my_node, fresh->my_node);
    wd_mutex_unlock_sh(&state->config_lock);
    wd_cluster_config_destroy(fresh);
    if (restart) {
        wd_log_info(
            "interconnector configuration reloaded: full restart required due to current node "
            "configuration has changed");
        wd_wendrel_interconnector_stop();
        wd_wendrel_interconnector_start(nullptr);
    } else if (state->control.thread &&
               wd_mpsc_queue_push(&state->control.queue, WD_INTERCONNECTOR_CONTROL_RELOAD,
                                  nullptr) != WD_MPSC_OK) {
        wd_panic("failed to reload interconnector config due to sending request error");
    }
    wd_recursive_mutex_unlock(&state->control_mutex);
}
