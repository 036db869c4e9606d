// The pooler's start-up steps and their undo, run by the system thread.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "storage/pmsignal.h"
#include "utils/guc.h"
CRV_PG_END

#include <signal.h>
#include <string.h>

#include "cachedb/wd_redis_frontend.hpp"
#include "cachedb/wd_redis_main.hpp"
#include "cluster/wd_i_cluster_manager.hpp"
#include "coroutines/wd_io.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "extension/wd_accept.hpp"
#include "extension/wd_auth_steps.hpp"
#include "extension/wd_defaults_catalog.hpp"
#include "extension/wd_login_start_steps.hpp"
#include "extension/wd_limits_catalog.hpp"
#include "extension/wd_client_port.hpp"
#include "extension/wd_cachedb_test_driver.hpp"
#include "extension/wd_global.hpp"
#include "extension/wd_host_call.hpp"
#include "extension/wd_crons.hpp"
#include "extension/wd_keel_shmem.hpp"
#include "extension/wd_keel_source.hpp"
#include "extension/wd_pool_steps.hpp"
#include "extension/wd_router_steps.hpp"
#include "extension/wd_pooler_secret.hpp"
#include "extension/wd_startup_steps.hpp"
#include "frontend/wd_lfrontend_registry.hpp"
#include "frontend/wd_local_frontend.hpp"
#include "guc/wd_guc.hpp"
#include "interconnect/wd_address_resolver.hpp"
#include "interconnect/wd_interconnector.hpp"
#include "interconnect/wd_interconnector_thread.hpp"
#include "interconnect/wd_channel.hpp"
#include "frontend/wd_remote_frontend.hpp"
#include "cluster/wd_guc_cluster_config_updater.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "services/wd_metrics_registry.hpp"
#include "services/wd_services.hpp"
#include "utils/wd_code_transaction.hpp"
#include "utils/wd_time.hpp"
#include "netid/wd_netid.hpp"
#include "services/wd_services_link.hpp"
#include "utils/wd_string.hpp"
#include "worker_pool/wd_worker_pool.hpp"

wd_global *global = nullptr;

namespace {

constexpr int k_listen_backlog = 1024;

bool internal__keel_mode() { return wd_guc_s_equals(wd_gucs.cluster_mode, "keel"); }

bool internal__cachedb_on() { return wd_guc_get_b(wd_gucs.cachedb_enabled); }

// Step 1.
bool internal__create_global(void *) {
    global = static_cast<wd_global *>(wd_calloc(sizeof(wd_global)));
    if (!global) {
        wd_log_error("failed to allocate memory for global context");
        return false;
    }
    new (global) wd_global();
    global->system_thread = wd_thread_current();
    global->system_coroutine = wd_coroutine_current();
    // Client authentication runs its server look-ups on this thread.
    if (!wd_auth_steps_install(global->system_thread->scheduler)) {
        global->~wd_global();
        wd_free(global);
        global = nullptr;
        return false;
    }
    // So do the versions of logins' defaults, and what else a login's start
    // asks of the server.
    wd_defaults_catalog_install(global->system_thread->scheduler);
    wd_login_start_steps_install(global->system_thread->scheduler);
    // And the connection limits the purge closes idle sessions under.
    wd_limits_catalog_install();
    return true;
}

void internal__free_global(void *) {
    wd_limits_catalog_uninstall();
    wd_login_start_steps_uninstall();
    wd_defaults_catalog_uninstall();
    wd_auth_steps_uninstall();
    global->~wd_global();
    wd_free(global);
    global = nullptr;
}

// Step 2: the coroutine that writes queued log lines to the server log.
void internal__flusher_main(void *) { wd_log_flusher(); }

wd_coroutine *g_flusher = nullptr;

bool internal__log_flusher_start(void *) {
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = "cron-logger-flusher";
    params.main = internal__flusher_main;
    wd_crons().logger_started.store(true);
    if (!(g_flusher = wd_coroutine_new(&params))) {
        wd_crons().logger_started.store(false);
        wd_log_error("failed to start the log flusher");
        return false;
    }
    return true;
}

void internal__log_flusher_stop(void *) {
    wd_crons().logger_stopping.store(true);
    wd_coroutine_cancel(g_flusher);
    wd_wait_until_clear(&wd_crons().logger_started);
    g_flusher = nullptr;
}

// Step 5: the local server's address, from the first entry of
// listen_addresses.
struct internal__listen_addresses {
    char *copy;
    bool missing;
};

void internal__read_listen_addresses(void *argument) {
    auto *out = static_cast<internal__listen_addresses *>(argument);
    const char *value = GetConfigOption("listen_addresses", true, false);
    out->missing = value == NULL;
    out->copy = value ? wd_strdup(value) : NULL;
}

// Local backends connect over the server's UNIX socket with the pooler
// secret; without either they cannot be opened (logged when one is tried).
struct internal__local_target {
    wd_local_backend_target target;
    bool ok;
};

void internal__read_local_target(void *argument) {
    auto *out = static_cast<internal__local_target *>(argument);
    out->ok = wd_pooler_secret_fill_target(&out->target);
}

void internal__set_local_backend_target() {
    internal__local_target read;
    memset(&read, 0, sizeof read);
    if (wd_host_call(internal__read_local_target, &read) && read.ok)
        wd_local_backend_set_target(&read.target);
    else
        wd_log_warning("no UNIX socket or pooler secret: local backends cannot be opened");
    explicit_bzero(&read, sizeof read);
}

bool internal__resolve_postgres_address() {
    internal__listen_addresses read = {nullptr, false};
    if (!wd_host_call(internal__read_listen_addresses, &read) || read.missing) {
        wd_log_error("failed to get listen_addresses");
        return false;
    }
    if (!read.copy) {
        wd_log_error("failed to dup listen_addresses");
        return false;
    }
    char *comma = strchr(read.copy, ',');
    if (comma)
        *comma = '\0';
    if (read.copy[0] == '\0') {
        wd_free(read.copy);
        wd_log_error("postgres tcp/ip address must be provided (listen_addresses)");
        return false;
    }
    if (strchr(read.copy, '*')) {
        wd_free(read.copy);
        read.copy = wd_strdup("localhost");
        if (!read.copy) {
            wd_log_error("failed to dup addr");
            return false;
        }
    }
    if (wd_netid_is_ipv4_literal(read.copy) || wd_netid_is_ipv6_literal(read.copy)) {
        global->postgres_address = read.copy;
        return true;
    }
    wd_netid *resolved = wd_netid_resolve(read.copy);
    if (!resolved) {
        wd_log_error("failed to resolve address: %s", read.copy);
        wd_free(read.copy);
        return false;
    }
    wd_free(read.copy);
    const char *address = wd_netid_get_address(resolved);
    bool ok = address && address[0] != '\0';
    if (!ok)
        wd_log_error("resolved address doesn't contain ip?");
    else if (!(global->postgres_address = wd_strdup(address))) {
        wd_log_error("failed to ip resolved address");
        ok = false;
    }
    wd_netid_destroy(resolved);
    return ok;
}

bool internal__create_postgres_address(void *) {
    if (!internal__resolve_postgres_address())
        return false;
    internal__set_local_backend_target();
    return true;
}

void internal__free_postgres_address(void *) {
    wd_local_backend_clear_target();
    wd_free(global->postgres_address);
    global->postgres_address = nullptr;
}

// Steps 6 and 21: callbacks that come while the pooler starts find its pid
// at once; the second reset drops what came before the manager's first
// build, which covers it.
bool internal__keel_shmem_init(void *) {
    if (!internal__keel_mode())
        return true;
    wd_keel_source_install();
    return wd_keel_init_shmem();
}

void internal__keel_shmem_deinit(void *) { wd_keel_deinit_shmem(); }

// Step 7.
bool internal__create_cluster_config_event_condvar(void *) {
    void *word = wd_calloc(sizeof(wd_condvar));
    if (!word) {
        wd_log_error("failed to create cluster_config_event_condvar");
        return false;
    }
    global->cluster_config_event_condvar = new (word) wd_condvar();
    return true;
}

void internal__free_cluster_config_event_condvar(void *) {
    wd_free(global->cluster_config_event_condvar);
    global->cluster_config_event_condvar = nullptr;
}

// Steps 14, 15 and 17.
bool internal__open_listener(wd_io **listener, wd_guc *address_guc, wd_guc *port,
                             const char *failure) {
    char *address = wd_guc_dup_s(address_guc);
    *listener = address
                    ? wd_coroutine_listen(address, (uint16_t)wd_guc_get_i(port), k_listen_backlog)
                    : nullptr;
    wd_free(address);
    if (!*listener) {
        wd_log_error("%s", failure);
        return false;
    }
    return true;
}

void internal__close_listener(wd_io **listener) {
    wd_io_free(*listener);
    *listener = nullptr;
}

void internal__describe_port(wd_client_port *port, const char *name, wd_guc *const *number,
                             wd_accept_port kind) {
    port->name = name;
    port->address = &wd_gucs.address;
    port->port = number;
    port->kind = kind;
}

bool internal__create_p2l_listener(void *) {
    internal__describe_port(&global->p2l, "p2l", &wd_gucs.port, WD_ACCEPT_P2L);
    return wd_client_port_open(&global->p2l, "failed to create postgres p2l connection listener");
}

void internal__close_p2l_listener(void *) { wd_client_port_close(&global->p2l); }

bool internal__create_p2f_listener(void *) {
    internal__describe_port(&global->p2f, "p2f", &wd_gucs.p2f_port, WD_ACCEPT_P2F);
    return wd_client_port_open(&global->p2f, "failed to create postgres p2f connection listener");
}

void internal__close_p2f_listener(void *) { wd_client_port_close(&global->p2f); }

// Steps 17 and 31: CacheDB's client port.  CacheDB stays off in a normal
// server (its settings are never offered to the server); its port listens
// only on wendrel.cachedb_address.
bool internal__create_redis_listener(void *) {
    if (!internal__cachedb_on())
        return true;
    return internal__open_listener(&global->cachedb_listener, wd_gucs.cachedb_address,
                                   wd_gucs.cachedb_port,
                                   "[WENDREL:E] failed to create redis connection listener");
}

void internal__close_redis_listener(void *) {
    if (global->cachedb_listener)
        internal__close_listener(&global->cachedb_listener);
}

bool internal__start_redis_accept(void *) {
    if (!internal__cachedb_on() || !global->cachedb_listener)
        return true;
    if (!wd_accept_start(global->cachedb_listener, WD_ACCEPT_REDIS,
                         &global->cachedb_accept_coroutine, &global->cachedb_accept_running)) {
        wd_log_error("failed to start redis connection accepting coroutine");
        return false;
    }
    return true;
}

void internal__stop_redis_accept(void *) {
    wd_accept_stop(&global->cachedb_accept_coroutine, &global->cachedb_accept_running);
}

wd_redis_main_t *internal__redis_main() {
    return static_cast<wd_redis_main_t *>(global->redis_main);
}

// Step 16.
bool internal__create_redis_thread(void *) {
    if (!internal__cachedb_on())
        return true;
    wd_redis_register_types();
    wd_redis_frontend_set_live_counter(&global->live_frontends);
    global->redis_main = wd_redis_main_new();
    if (!global->redis_main) {
        wd_log_error("failed to create main redis thread");
        return false;
    }
    return true;
}

void internal__delete_redis_thread(void *) {
    if (global->redis_main)
        wd_redis_main_delete(internal__redis_main());
    global->redis_main = nullptr;
    wd_redis_frontend_set_live_counter(nullptr);
}

// Step 29.
bool internal__start_redis_thread(void *) {
    if (global->redis_main && !wd_redis_main_start(internal__redis_main())) {
        wd_log_error("failed to start redis main");
        return false;
    }
    return true;
}

void internal__stop_redis_thread(void *) {
    wd_cachedb_test_driver_install(false);
    if (global->redis_main)
        (void)wd_redis_main_stop(internal__redis_main());
}

void internal__start_listener_on_worker(void *) { wd_redis_start_version_listener(); }

void internal__start_snapshotter_on_worker(void *) { wd_redis_start_refcnt_snapshotter(); }

// Step 30: the worker threads adopt store versions once the main thread
// runs.
bool internal__start_redis_version_listeners(void *) {
    wd_redis_main_t *main = internal__redis_main();
    if (!main)
        return true;
    if (wd_completion_wait(&main->started, WDSW_CANCELLABLE, 0) != 0)
        return false;
    if (!wd_worker_pool_broadcast(global->worker_pool, internal__start_listener_on_worker,
                                  nullptr)) {
        wd_log_error("failed to start redis version listeners");
        return false;
    }
    if (!wd_worker_pool_broadcast(global->worker_pool, internal__start_snapshotter_on_worker,
                                  nullptr)) {
        wd_log_error("failed to start redis refcnt snapshotter");
        return false;
    }
    wd_cachedb_test_driver_install(true);
    return true;
}

// Steps 19 and 24.
bool internal__create_worker_pool(void *) {
    int size = wd_guc_get_i(wd_gucs.workers);
    global->worker_pool = wd_worker_pool_new((size_t)size);
    if (!global->worker_pool) {
        wd_log_error("failed to create worker pool (size = %i)", size);
        return false;
    }
    return true;
}

void internal__free_worker_pool(void *) {
    wd_worker_pool_free(global->worker_pool);
    global->worker_pool = nullptr;
}

// The session of a channel that another node opens runs on a worker thread.
// Each peer's remote pool holds at most backend_pool_remote_total_limit
// sessions (the nodes of a cluster share their settings): more than that
// from all peers together is a peer gone wrong.
wd_channel_owner *internal__remote_frontend_factory(const char *user, const char *database,
                                                    uint64_t channel_id) {
    const wd_cluster_config *config = wd_wendrel_interconnector_get()->configuration;
    uint64_t peers = config && config->nodes_count > 1 ? config->nodes_count - 1 : 1;
    uint64_t limit = (uint64_t)wd_guc_get_i(wd_gucs.backend_pool_remote_total_limit) * peers;
    wd_worker *worker = wd_worker_pool_next_worker(global->worker_pool);
    return wd_remote_frontend_open(user, database, channel_id,
                                   worker ? worker->commands.thread : nullptr, limit);
}

bool internal__start_worker_pool(void *) {
    if (!wd_worker_pool_start(global->worker_pool)) {
        wd_log_error("failed to start worker pool");
        return false;
    }
    wd_wendrel_interconnector_set_frontend_factory(internal__remote_frontend_factory);
    return true;
}

// A session that was making a call on this thread when its worker ended
// comes back cancelled and ends here; what it still uses goes in the steps
// after this one, so it is given the time to end (the bound keeps a session
// that never ends from holding the stop; its registry then stays).
constexpr double k_stranded_sessions_seconds = 10.0;

void internal__stop_worker_pool(void *) {
    // No new remote session once the threads that would run it stop.
    wd_wendrel_interconnector_set_frontend_factory(nullptr);
    wd_worker_pool_stop(global->worker_pool);
    double deadline = wd_time_deadline(k_stranded_sessions_seconds);
    while (global->live_frontends.load() != 0 && wd_time_now() < deadline)
        if (!wd_coroutine_sleep(0.001))
            wd_coroutine_yield_notified();
    if (uint32_t left = global->live_frontends.load())
        wd_log_warning("%u client sessions still open after their workers stopped", left);
}

// Steps 27 and 28.
bool internal__start_p2l_accept(void *) {
    return wd_client_port_start_accept(
        &global->p2l, "failed to start postgres p2l connection accepting coroutine");
}

void internal__stop_p2l_accept(void *) { wd_client_port_stop_accept(&global->p2l); }

bool internal__start_p2f_accept(void *) {
    return wd_client_port_start_accept(
        &global->p2f, "failed to start postgres p2f connection accepting coroutine");
}

void internal__stop_p2f_accept(void *) { wd_client_port_stop_accept(&global->p2f); }

// Step 32: in guc mode, follow wendrel.cluster_config at reloads.
bool internal__cluster_config_updater_start(void *) {
    return wd_guc_cluster_config_updater_start(
        global->cluster_manager, static_cast<wd_load_balancer *>(global->load_balancer));
}

void internal__cluster_config_updater_stop(void *) { wd_guc_cluster_config_updater_stop(); }

bool internal__start_keel_config_puller(void *) {
    if (internal__keel_mode() && !wd_keel_config_puller_create_and_start()) {
        wd_log_error("failed to create keel config puller");
        return false;
    }
    return true;
}

void internal__clear_keel_callbacks(void *) {
    wd_keel_config_puller_stop();
    global->keel_callbacks_registered = false;
}

// Step 8: name look-ups for every pooler thread.
bool internal__create_address_resolver(void *) {
    auto *resolver = wd_address_resolver_create();
    if (!resolver) {
        wd_log_error("failed to create address resolver");
        return false;
    }
    global->address_resolver = resolver;
    wd_address_resolver_set_process(resolver);
    return true;
}

void internal__destroy_address_resolver(void *) {
    wd_address_resolver_set_process(nullptr);
    wd_address_resolver_destroy(static_cast<wd_address_resolver *>(global->address_resolver));
    global->address_resolver = nullptr;
}

// Step 20: the interconnect's shared state (its thread starts later).
bool internal__interconnector_init(void *) { return wd_wendrel_interconnector_init(); }

void internal__interconnector_deinit(void *) { wd_wendrel_interconnector_deinit(); }

// Step 23: the thread that connects this pooler to the others' and serves
// their connections.
bool internal__interconnector_start(void *) {
    return wd_wendrel_interconnector_start(global->cluster_manager);
}

void internal__interconnector_stop(void *) { wd_wendrel_interconnector_stop(); }

// A stop the system thread has been asked for while a step waits.
bool internal__stop_asked() {
    const wd_coroutine *self = wd_coroutine_current();
    return wd_coroutine_is_canceled() || self->pending_signals[SIGTERM] > 0 ||
           self->pending_signals[SIGINT] > 0 || self->pending_signals[SIGQUIT] > 0;
}

bool g_postmaster_alive = true;

void internal__read_postmaster_alive() { g_postmaster_alive = PostmasterIsAlive(); }

// Step 9: the owner of the cluster configuration, which everything from
// the load balancer on reads.  In keel mode keel may list no node yet (the
// first start after keelctl init): the start waits for it, with a growing
// delay, until keel lists a node or the server stops.
bool internal__create_cluster_manager(void *) {
    for (int attempt = 1;; ++attempt) {
        global->cluster_manager = wd_cluster_manager_create();
        if (global->cluster_manager)
            break;
        if (!internal__keel_mode()) {
            wd_log_error("failed to create cluster manager");
            return false;
        }
        double delay = wd_client_port_retry_delay(attempt);
        if ((attempt & (attempt - 1)) == 0)  // the 1st, 2nd, 4th, 8th ... attempt
            wd_log_warning(
                "waiting for keel to list this cluster's nodes before the pooler "
                "starts (attempt %d, next in %.1f s)",
                attempt, delay);
        (void)wd_coroutine_sleep(delay);
        (void)wd_host_call0(internal__read_postmaster_alive);
        if (internal__stop_asked() || !g_postmaster_alive) {
            wd_log_error("failed to create cluster manager: the server stops");
            return false;
        }
    }
    return true;
}

void internal__delete_cluster_manager(void *) {
    wd_delete(global->cluster_manager);
    global->cluster_manager = nullptr;
}

// Step 18: cancel keys of the client sessions.
bool internal__create_lfrontend_registry(void *) {
    wd_lfrontend_registry *registry = wd_lfrontend_registry_new();
    if (!registry) {
        wd_log_error("failed to create local frontend registry");
        return false;
    }
    global->lfrontend_registry = registry;
    wd_local_frontend_set_registry(registry);
    wd_local_frontend_set_live_counter(&global->live_frontends);
    return true;
}

void internal__destroy_lfrontend_registry(void *) {
    wd_local_frontend_set_registry(nullptr);
    wd_local_frontend_set_live_counter(nullptr);
    auto *registry = static_cast<wd_lfrontend_registry *>(global->lfrontend_registry);
    // A session its worker never ended still holds its entry: the registry
    // is then left to the process's end rather than freed under it.
    if (registry && registry->map->members != 0)
        wd_log_warning("local frontend registry: %u sessions still registered at stop",
                       static_cast<unsigned>(registry->map->members));
    else
        wd_lfrontend_registry_destroy(registry);
    global->lfrontend_registry = nullptr;
}

// Steps 3, 4 and 34.  The services' settings are never offered to the
// server, so in a normal server the endpoint stays closed; the service
// objects and the metrics exist all the same.
bool internal__services_init(void *) { return wd_services_init(); }

void internal__services_deinit(void *) { wd_services_deinit(); }

bool internal__metrics_init(void *) { return wd_metrics_init(); }

void internal__metrics_deinit(void *) { wd_metrics_deinit(); }

bool internal__services_start(void *) { return wd_services_start(); }

void internal__services_stop(void *) { wd_services_stop(); }

const wd_code_transaction_step k_steps[] = {
    {internal__create_global, internal__free_global},                      // 1
    {internal__log_flusher_start, internal__log_flusher_stop},             // 2
    {internal__services_init, internal__services_deinit},                  // 3
    {internal__metrics_init, internal__metrics_deinit},                    // 4
    {internal__create_postgres_address, internal__free_postgres_address},  // 5
    {internal__keel_shmem_init, internal__keel_shmem_deinit},              // 6
    {internal__create_cluster_config_event_condvar,
     internal__free_cluster_config_event_condvar},                                    // 7
    {internal__create_address_resolver, internal__destroy_address_resolver},          // 8
    {internal__create_cluster_manager, internal__delete_cluster_manager},             // 9
    {wd_step_create_load_balancer_ctx, wd_step_free_load_balancer_ctx},               // 10
    {wd_step_create_load_balancer, wd_step_delete_load_balancer},                     // 11
    {wd_step_create_local_backend_pool, wd_step_delete_local_backend_pool},           // 12
    {wd_step_create_remote_backend_pool, wd_step_delete_remote_backend_pool},         // 13
    {internal__create_p2l_listener, internal__close_p2l_listener},                    // 14
    {internal__create_p2f_listener, internal__close_p2f_listener},                    // 15
    {internal__create_redis_thread, internal__delete_redis_thread},                   // 16
    {internal__create_redis_listener, internal__close_redis_listener},                // 17
    {internal__create_lfrontend_registry, internal__destroy_lfrontend_registry},      // 18
    {internal__create_worker_pool, internal__free_worker_pool},                       // 19
    {internal__interconnector_init, internal__interconnector_deinit},                 // 20
    {internal__keel_shmem_init, internal__keel_shmem_deinit},                         // 21
    {wd_crons_start, wd_crons_stop},                                                  // 22
    {internal__interconnector_start, internal__interconnector_stop},                  // 23
    {internal__start_worker_pool, internal__stop_worker_pool},                        // 24
    {wd_step_start_local_backend_pool, nullptr},                                      // 25
    {wd_step_start_remote_backend_pool, nullptr},                                     // 26
    {internal__start_p2l_accept, internal__stop_p2l_accept},                          // 27
    {internal__start_p2f_accept, internal__stop_p2f_accept},                          // 28
    {internal__start_redis_thread, internal__stop_redis_thread},                      // 29
    {internal__start_redis_version_listeners, nullptr},                               // 30
    {internal__start_redis_accept, internal__stop_redis_accept},                      // 31
    {internal__cluster_config_updater_start, internal__cluster_config_updater_stop},  // 32
    {internal__start_keel_config_puller, internal__clear_keel_callbacks},             // 33
    {internal__services_start, internal__services_stop},                              // 34
    {nullptr, nullptr},
};

}  // namespace

bool wd_startup_steps_execute() { return wd_code_transaction_execute(k_steps, nullptr); }

void wd_startup_steps_undo_all() { wd_code_transaction_rollback(k_steps, nullptr); }

void wd_wait_until_clear(std::atomic<bool> *flag) {
    while (flag->load())
        if (!wd_coroutine_sleep(0.001))
            wd_coroutine_yield_notified();
}
