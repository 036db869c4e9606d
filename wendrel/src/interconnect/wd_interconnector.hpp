// The interconnector state: the one process-wide record that the
// interconnect's clients, server, channels and thread share, and the
// look-ups that map a node or a peer address to its worker index (the
// node's position in the interconnector's own configuration copy).
//
// Locks: the configuration copy, the client array and the server's workers
// change only on the interconnector thread, under `config_lock` held
// exclusively; a channel open holds it shared while it maps a node to its
// index.  `channel_map_lock` guards the channel map and is never held
// together with a link's send mutex.  `control_mutex` is taken only by
// start, stop and the reload request.
#pragma once

#include <stdint.h>

#include "coroutines/wd_mutex.hpp"
#include "coroutines/wd_queue_thread.hpp"

struct wd_cluster_config;
struct wd_coroutine;
struct wd_node_config;
class wd_i_cluster_manager;

enum : uint64_t {
    WD_INTERCONNECTOR_CONTROL_STOP = 1,
    WD_INTERCONNECTOR_CONTROL_RELOAD = 2,
};

struct wd_wendrel_interconnector {
    wd_recursive_mutex control_mutex;
    wd_queue_thread control;           // the interconnector thread and its control queue
    wd_cluster_config *configuration;  // owned; every worker index refers to it
    wd_coroutine *main_coroutine;
    void *server;
    uint64_t clients_count;
    void **clients;  // one slot per configured node
    uint64_t channel_id_counter;
    wd_mutex channel_map_lock;
    wd_mutex config_lock;
    wd_i_cluster_manager *cluster_manager;  // the source of every configuration copy
};

// The state, or NULL before wd_wendrel_interconnector_init.
wd_wendrel_interconnector *wd_wendrel_interconnector_get();

// True when initialised (also when it already was; the first state stays).
bool wd_wendrel_interconnector_init();
// Frees the state and the configuration copy; the thread must be stopped.
void wd_wendrel_interconnector_deinit();

// Takes the configuration lock shared, except on the interconnector thread,
// whose coroutines see the configuration only between their own yields and
// must never wait for a reload that waits for them; returns whether taken.
bool wd_wendrel_interconnector_config_lock_shared();
void wd_wendrel_interconnector_config_unlock_shared(bool taken);
// True on the interconnector thread (the thread marks itself first thing).
bool wd_wendrel_interconnector_on_thread();
void wd_wendrel_interconnector_mark_thread();

// Installs a configuration copy (ownership passes) in place of the current
// one; done on the interconnector thread by its start and reload.
void wd_wendrel_interconnector_install_config(wd_cluster_config *config);
// A deep copy of the calling thread's configuration from the manager (the
// caller owns it); NULL, logged, when there is none or no own node.
wd_cluster_config *wd_wendrel_interconnector_copy_cluster_config(wd_i_cluster_manager *manager);

// The index of the first configured node with the same port and the same
// host (the same non-empty host name or a shared address).
bool wd_wendrel_interconnector_client_find_worker_index(const wd_node_config *node,
                                                        uint64_t *index);
// The index of the first configured node with that port one of whose
// address texts equals the peer's address text exactly.
bool wd_wendrel_interconnector_server_find_worker_index(const char *peer_address, uint16_t port,
                                                        uint64_t *worker_index);
// Whether some configured node has an address text equal to the peer's.
bool wd_wendrel_interconnector_server_check_client(const char *peer_address);

// Whether one of the node's IPv4 or IPv6 address texts equals `address`.
bool wd_node_config_has_address(const wd_node_config *node, const char *address);
