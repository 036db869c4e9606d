// CacheDB's own SQL connections: a small pool of CacheDB SQL frontends
// (wendrel.cachedb_connections_to_pg of them, as wendrel.cachedb_username in
// wendrel.cachedb_dbname), each statement going to the next idle one in
// round-robin order (a session whose statement waits on a lock is passed
// over) or, when none is idle, to the least busy.  A connection that dies leaves
// the pool; once all have died the next request builds a new pool.  Used only
// on the CacheDB main thread, where the connections run.
#pragma once

#include <stddef.h>
#include <stdint.h>

class wd_redis_frontend;

// A started frontend with a reference for the caller (drop it with
// wd_base_frontend_unref), or null.
wd_redis_frontend *wd_redis_to_postgres_pool_get();
void wd_redis_to_postgres_pool_clear();
// Queues, on the frontend, the return of its session to its settings as it
// started (the role, every setting, CacheDB's bounds); false when it cannot.
bool wd_redis_to_postgres_session_reset(wd_redis_frontend *frontend);
// Closes the statements of these ids on every live session that prepared
// them (at most 8 ids).
void wd_redis_to_postgres_pool_close_statements(const uint64_t *ids, size_t count);
void wd_redis_to_postgres_executor_deinit();

// The number of live connections in the pool (tests).
uint32_t wd_redis_to_postgres_pool_size();
