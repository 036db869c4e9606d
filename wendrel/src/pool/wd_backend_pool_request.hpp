// What a client session asks a backend pool for: backend type, node, user,
// database, the startup variables passed through to the server and the
// epoch and version of role and database defaults the client logged in at.  Equal
// requests share a bucket of server sessions.
#pragma once

#include <stdint.h>

#include "coroutines/wd_coroutine.hpp"  // the ownership values
#include "protocol/wd_variables.hpp"

// type
constexpr uint32_t WD_BACKEND_POOL_REQUEST_UNROUTED = 0;
constexpr uint32_t WD_BACKEND_POOL_REQUEST_LOCAL = 1;
constexpr uint32_t WD_BACKEND_POOL_REQUEST_REMOTE = 2;
constexpr uint32_t WD_BACKEND_POOL_NODE_UNROUTED = 0xffffffffu;

struct wd_backend_pool_request {
    uint32_t type;
    uint32_t node_id;
    const char *user;
    uint32_t user_ownership;
    const char *database;
    uint32_t database_ownership;
    wd_variables *vars;  // never NULL once initialised, possibly empty
    uint32_t vars_ownership;
    uint64_t defaults_epoch;  // 0 unless set
    // The version of the login's defaults in this node's catalog (a change
    // replayed from the leader moves no epoch here); 0 unless set.
    uint64_t defaults_version;
    uint32_t hash;
};

// Fills a caller-owned request and computes its hash.  Copies (ownership 2)
// become owned (1).  False (nothing owned, taken-over arguments released)
// when a copy cannot be made.
bool wd_backend_pool_request_init(wd_backend_pool_request *request, uint32_t type, uint32_t node_id,
                                  const char *user, uint32_t user_ownership, const char *database,
                                  uint32_t database_ownership, wd_variables *vars,
                                  uint32_t vars_ownership);
// Sets the epoch of role and database defaults and the hash again.
void wd_backend_pool_request_set_defaults_epoch(wd_backend_pool_request *request, uint64_t epoch);
// Sets the version of the login's defaults and the hash again.
void wd_backend_pool_request_set_defaults_version(wd_backend_pool_request *request,
                                                  uint64_t version);
// Whether `old` is for the same backend type, node, user and database as
// `now` with defaults changed since (a newer epoch, or another version at
// the same epoch): its server sessions run with defaults no later login
// gets.
bool wd_backend_pool_request_superseded(const wd_backend_pool_request *old,
                                        const wd_backend_pool_request *now);
// A private deep copy; the hash is copied, not recomputed.
wd_backend_pool_request *wd_backend_pool_request_copy(const wd_backend_pool_request *request);
// The same into caller-owned storage; false (nothing owned) when out of memory.
bool wd_backend_pool_request_copy_into(wd_backend_pool_request *copy,
                                       const wd_backend_pool_request *request);
void wd_backend_pool_request_deinit(wd_backend_pool_request *request);
void wd_backend_pool_request_destroy(wd_backend_pool_request *request);
bool wd_backend_pool_request_equals(const wd_backend_pool_request *l,
                                    const wd_backend_pool_request *r);
// The 32-bit mixer of the request hash.
uint32_t wd_backend_pool_request_mix(uint32_t x);
// The hash of a request's fields (what init stores in `hash`).
uint32_t wd_backend_pool_request_hash(const wd_backend_pool_request *request);
