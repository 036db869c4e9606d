// The pooler's process-wide record, made by the first start-up step and
// released by its undo.  Fields are written by the steps on the system
// thread; other threads only read them while the pooler runs.
#pragma once

#include <atomic>
#include <stdint.h>

#include "coroutines/wd_condvar.hpp"
#include "extension/wd_client_port.hpp"

struct wd_io;
struct wd_thread;
struct wd_coroutine;
struct wd_worker_pool;
class wd_i_cluster_manager;

struct wd_global {
    wd_i_cluster_manager *cluster_manager;
    wd_client_port p2l;
    wd_client_port p2f;
    char *postgres_address;
    wd_io *cachedb_listener;
    wd_coroutine *cachedb_accept_coroutine;
    std::atomic<bool> cachedb_accept_running;
    void *redis_main;
    wd_thread *system_thread;
    wd_coroutine *system_coroutine;
    // Keel mode: the puller found its callbacks registered with keel; a full
    // rebuild of the cluster configuration is asked for (puller, poller).
    // Both only touched by coroutines of the system thread.
    bool keel_callbacks_registered;
    bool keel_full_reload_requested;
    wd_worker_pool *worker_pool;
    void *address_resolver;
    void *local_backend_pool;
    void *remote_backend_pool;
    void *load_balancer_ctx;
    void *load_balancer;
    void *keel_shmem;
    // The keel updater waits here; SIGHUP with keel events pending wakes it.
    wd_condvar *cluster_config_event_condvar;
    void *lfrontend_registry;
    std::atomic<uint32_t> live_frontends;
};

extern wd_global *global;
