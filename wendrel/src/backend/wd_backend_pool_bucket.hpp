// The part of a backend pool's bucket that a backend reads: the request it
// serves (user, database, pass-through startup variables) and the bucket's
// initial session parameters, which the first backend of the bucket fills.
#pragma once

#include <stdint.h>

#include "coroutines/wd_mutex.hpp"
#include "protocol/wd_varcache.hpp"
#include "protocol/wd_variables.hpp"

struct wd_backend_pool;

struct wd_backend_pool_request {
    uint32_t type;
    int32_t node_id;
    const char *user;
    const char *database;
    const wd_variables *vars;   // unique startup variables; may be NULL
};

struct wd_backend_pool_bucket {
    wd_backend_pool *pool;
    wd_backend_pool_request request;
    wd_varcache initial_varcache;
    wd_mutex initial_varcache_lock;
};
