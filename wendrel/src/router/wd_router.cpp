/*
 * Chooses the node for a session's request, writes that choice into the request, and takes a
 * backend from the pool that matches it. The manager, balancer and pools are read from atomics
 * that wd_router_set_parts has to fill first, because reading the configuration without a manager
 * panics. Routing is a loop: a stale balancer index, a missing read-write node or a dead backend
 * leads to another pass, which reads the configuration again. The initial-parameter functions skip
 * the choice of node and use the local pool, sharing one helper.
 */
#include "router/wd_router.hpp"

#include <atomic>

#include "backend/wd_base_backend.hpp"
#include "frontend/wd_base_frontend.hpp"
#include "cluster/wd_i_cluster_manager.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "logger/wd_log.hpp"
#include "router/wd_load_balancer.hpp"
#include "utils/wd_assert.hpp"

namespace {

// Written by the system thread before the accept loops run and after they
// stop; read by the workers' sessions.
std::atomic<wd_i_cluster_manager *> g_cluster_manager{nullptr};
std::atomic<wd_load_balancer *> g_load_balancer{nullptr};
std::atomic<wd_base_backend_pool *> g_local_pool{nullptr};
std::atomic<wd_base_backend_pool *> g_remote_pool{nullptr};

// How long one try for a read-write node waits, and how often the wait is
// reported (every 1000 tries: every 10 s).
constexpr double k_leader_retry_pause = 0.01;
// Counted in tries, not in measured time, so the seconds reported are the sum of the pauses.
constexpr unsigned k_leader_report_every = 1000;

// Panics when there is no manager, the call fails or the configuration is null, so callers use the
// result without a check.
wd_cluster_config *internal__config() {
    wd_i_cluster_manager *manager = g_cluster_manager.load();
    wd_cluster_config *config = nullptr;
    if (!manager || manager->get_cluster_config(&config) != WD_OBJECT_OK || !config)
        wd_panic("router: cannot get cluster configuration");
    return config;
}

// Without a frontend only the coroutine's cancellation counts.
bool internal__session_gone(wd_base_frontend *frontend) {
    return wd_coroutine_is_canceled() ||
           (frontend && frontend->get_connection_state() == WD_OBJECT_CLOSED);
}

// Sets both fields on each pass, so a retry overwrites the earlier choice. A chosen follower or
// leader may be this very node: with my_id 2, node 2 becomes a local request and node 3 a remote
// one.
void internal__route_to(wd_backend_pool_request *request, const wd_node_config *node,
                        uint32_t my_id) {
    bool local = node->id == my_id;
    request->type = local ? WD_BACKEND_POOL_REQUEST_LOCAL : WD_BACKEND_POOL_REQUEST_REMOTE;
    request->node_id = node->id;
}

}  // namespace

// A null argument clears all four pointers; a route attempted after that panics in
// internal__config for lack of a manager.
void wd_router_set_parts(const wd_router_parts *parts) {
    g_cluster_manager.store(parts ? parts->cluster_manager : nullptr);
    g_load_balancer.store(parts ? parts->load_balancer : nullptr);
    g_local_pool.store(parts ? parts->local_pool : nullptr);
    g_remote_pool.store(parts ? parts->remote_pool : nullptr);
}

// Either pool pointer is null before the parts are set or after they are cleared, hence the test
// in the loop.
void wd_router_close_idle_of(const char *user, const char *database) {
    for (wd_base_backend_pool *pool : {g_local_pool.load(), g_remote_pool.load()})
        if (pool)
            wd_base_backend_pool_close_idle_of(pool, user, database);
}

// Each pass picks a node by session mode, fills the request, then acquires and checks a backend.
// Failures of the balancer or of the acquisition end the call with NULL; the other setbacks go
// round the loop again.
wd_base_backend *wd_router_route(wd_backend_pool_request *request, wd_base_frontend *frontend) {
    wd_log_debug("route request: db_name=%s, db_user=%s", request->database, request->user);
    unsigned leader_tries = 0;
    for (;;) {
        // Read inside the loop, so that a retry works with the topology as it is now and not with
        // the one that caused the retry.
        wd_cluster_config *config = internal__config();
        uint32_t my_id = wd_cluster_config_get_my_node(config)->id;
        // A null frontend gives local mode, which is why the follower branch can read
        // frontend->balancer_algorithm without a test.
        uint32_t mode = frontend ? frontend->session_mode : WD_SESSION_MODE_LOCAL;
        uint64_t followers = config->ro_nodes_count;
        if (mode == WD_SESSION_MODE_LOCAL) {
            request->type = WD_BACKEND_POOL_REQUEST_LOCAL;
            request->node_id = my_id;
        } else if (mode == WD_SESSION_MODE_P2F && followers > 0) {
            uint32_t index = 0;
            if (wd_load_balancer_node_id_get(g_load_balancer.load(), frontend->balancer_algorithm,
                                             &index) != WD_OBJECT_OK) {
                wd_log_error("router: cannot get next Follower id (load balancer error)");
                return nullptr;
            }
            // The count the balancer used may be older than this configuration.
            if (index >= followers) {
                // For example, the balancer still counts 3 followers and returns index 2 while
                // this configuration has 2: ro_nodes[2] would lie past the end.
                wd_log_warning("router: cluster configuration maybe changed, retry");
                continue;
            }
            internal__route_to(request, config->ro_nodes[index], my_id);
        } else if (mode == WD_SESSION_MODE_P2L || mode == WD_SESSION_MODE_P2F) {
            // Follower sessions land here too when the configuration has no followers, so they
            // fall back to the read-write node.
            wd_node_config *leader = wd_cluster_config_find_rw_node(config);
            if (!leader) {
                // Try 0 reports at once with 0.0 secs, try 1000 with 1000 * 0.01 = 10.0 secs; the
                // tries between stay silent.
                if (leader_tries % k_leader_report_every == 0)
                    wd_log_warning(
                        "router: cannot find Leader node configuration (already waiting for %.1lf "
                        "secs)",
                        leader_tries * k_leader_retry_pause);
                ++leader_tries;
                // A session that ends (client gone, pooler stopping) stops
                // waiting for a leader.
                if (!wd_coroutine_sleep(k_leader_retry_pause) || internal__session_gone(frontend))
                    return nullptr;
                continue;
            }
            internal__route_to(request, leader, my_id);
        } else {
            wd_panic("router: unexpected");
        }

        // The pool follows the type just written to the request, so a follower or leader that is
        // this node is served locally.
        wd_base_backend_pool *pool = request->type == WD_BACKEND_POOL_REQUEST_LOCAL
                                         ? g_local_pool.load()
                                         : g_remote_pool.load();
        wd_base_backend *backend = nullptr;
        if (!pool ||
            wd_base_backend_pool_acquire(pool, request, frontend, &backend) != WD_OBJECT_OK)
            return nullptr;
        if (backend->get_connection_state() == WD_OBJECT_OK)
            return backend;
        // A server session that died while idle is never handed on.
        wd_base_backend_pool_unlink(pool, backend);
        // The unlink has to come first: once this reference is dropped, the pool must not still
        // list the dead backend.
        wd_base_backend_unref(backend);
        wd_log_warning("router: taken backend is broken, retry...");
    }
}

namespace {

// Serves both entry points. With a null `own`, a filled bucket is enough and no backend is
// touched; with a non-null one, a new server session is requested even if the bucket is filled,
// and its parameters are copied out.
wd_varcache *internal__initial_varcache(wd_backend_pool_request *request,
                                        wd_base_frontend *frontend, wd_varcache *own) {
    bool new_session = own != nullptr;
    wd_log_debug("router: get initial varcache request (db_name=%s, db_user=%s)", request->database,
                 request->user);
    wd_cluster_config *config = internal__config();
    request->type = WD_BACKEND_POOL_REQUEST_LOCAL;
    request->node_id = wd_cluster_config_get_my_node(config)->id;
    wd_base_backend_pool *pool = g_local_pool.load();
    wd_varcache *cache = nullptr;
    if (!pool || wd_base_backend_pool_get_initial_varcache(pool, request, &cache) != WD_OBJECT_OK)
        return nullptr;
    if (!new_session && !wd_varcache_is_empty(cache))
        return cache;
    wd_base_backend *backend = nullptr;
    // Raised just around the acquire and cleared before the result is looked at, so that a later
    // acquire for this frontend, after success or failure, does not ask for a new session again.
    frontend->wants_new_session = new_session ? 1 : 0;
    int acquired = wd_base_backend_pool_acquire(pool, request, frontend, &backend);
    frontend->wants_new_session = 0;
    if (acquired != WD_OBJECT_OK) {
        wd_log_error("cannot acquire backend for initialize varcache (db_name=%s, db_user=%s)",
                     request->database, request->user);
        return nullptr;
    }
    // Its start-up filled the bucket's parameters.
    if (wd_varcache_is_empty(cache)) {
        wd_base_backend_unref(backend);
        wd_log_error("initial varcache is empty after backend startup");
        return nullptr;
    }
    // The copy must precede the release below: once back in the pool, the backend can be taken by
    // another session, which may change its parameters.
    if (own && !wd_varcache_deep_copy(own, backend->varcache)) {
        wd_base_backend_unref(backend);
        wd_log_error("router: failed to copy the login session's parameters");
        return nullptr;
    }
    // The session goes back to the pool for the client's first query:
    // closed, its process would still count against a connection limit of
    // the role or database when the next session of the same login starts.
    wd_base_backend_pool_release(pool, backend);
    // Returns the bucket's cache in both cases; `own` is filled on the side and is not what the
    // caller gets back.
    return cache;
}

}  // namespace

wd_varcache *wd_router_get_initial_varcache(wd_backend_pool_request *request,
                                            wd_base_frontend *frontend) {
    return internal__initial_varcache(request, frontend, nullptr);
}

// `own` must not be null here, since null is what selects the cached path in the helper.
wd_varcache *wd_router_start_login_session(wd_backend_pool_request *request,
                                           wd_base_frontend *frontend, wd_varcache *own) {
    return internal__initial_varcache(request, frontend, own);
}
