// The router: which node serves a session's request (the read-write node,
// a follower chosen by the load balancer, or this node), and a backend from
// the matching pool; also the initial session parameters of a (database,
// user) pair, always from this node's server.
#pragma once

#include "pool/wd_backend_pool.hpp"

class wd_i_cluster_manager;
struct wd_load_balancer;
class wd_base_frontend;
struct wd_base_backend;
struct wd_varcache;

// What the router works with, made by the pooler's start-up before any
// session exists; set again whenever one of them changes.
struct wd_router_parts {
    wd_i_cluster_manager *cluster_manager;
    wd_load_balancer *load_balancer;
    wd_base_backend_pool *local_pool;
    wd_base_backend_pool *remote_pool;
};

void wd_router_set_parts(const wd_router_parts *parts);

// Fills the request's type and node and takes a backend that is still
// connected; NULL when the acquisition failed or the session's coroutine
// was cancelled.  May sleep (waiting for a pool or for a read-write node).
wd_base_backend *wd_router_route(wd_backend_pool_request *request, wd_base_frontend *frontend);
// Closes the idle backends of a login in both pools (a client of a login
// with a connection limit left).
void wd_router_close_idle_of(const char *user, const char *database);
// The bucket's initial session parameters, filled by a first local backend
// when empty; NULL on failure.
wd_varcache *wd_router_get_initial_varcache(wd_backend_pool_request *request,
                                            wd_base_frontend *frontend);
// The same, from a local backend started for this login (login event
// triggers run as a server session starts); `own` takes that session's
// parameters as its start left them, and it then goes back to the pool.
// NULL when it could not start: the server's refusal is the frontend's.
wd_varcache *wd_router_start_login_session(wd_backend_pool_request *request,
                                           wd_base_frontend *frontend, wd_varcache *own);
