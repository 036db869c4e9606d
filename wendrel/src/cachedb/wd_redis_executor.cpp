// The CacheDB SQL connection pool: its sessions, the choice of one for each
// statement, and the closing of statements no longer used.
#include "cachedb/wd_redis_executor.hpp"

#include <stdint.h>
#include <stdio.h>

#include "cachedb/wd_redis_frontend.hpp"
#include "collections/wd_vector.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_thread.hpp"
#include "guc/wd_guc.hpp"
#include "logger/wd_log.hpp"
#include "memory/wd_allocator.hpp"

namespace {

struct executor {
    bool initialized;
    wd_vec frontend_pool;  // wd_redis_frontend *, one reference each
    uint32_t next_front_for_query;
};

executor g_executor{};

wd_redis_frontend *internal__at(size_t index) {
    return reinterpret_cast<wd_redis_frontend *>(g_executor.frontend_pool.span.ptr[index]);
}

// A started frontend is woken so that it ends; one that never ran is
// freed with its last reference.
void internal__cancel(wd_redis_frontend *frontend) {
    if (__atomic_load_n(&frontend->state, __ATOMIC_ACQUIRE) == WD_FRONTEND_RUNNING)
        wd_coroutine_cancel(frontend->main_coroutine);
}

void internal__frontend_invalidation_cb(wd_redis_frontend *frontend) {
    wd_log_debug("%s: called", "internal__frontend_invalidation_cb");
    wd_vec *pool = &g_executor.frontend_pool;
    // A frontend of a pool creation that failed and was cleared is no
    // longer held here: nothing to drop for it.
    for (size_t i = 0; i < pool->span.size; ++i) {
        if (internal__at(i) == frontend) {
            (void)wd_vec_erase(pool, i, 1);
            wd_base_frontend_unref(frontend);
            return;
        }
    }
}

}  // namespace

// A statement waiting for a lock or running long holds its session, and
// every request queued behind it waits: CacheDB's sessions wait at most
// wendrel.cachedb_lock_timeout for a lock and run a statement at most
// wendrel.cachedb_statement_timeout, then the request fails.  The work done
// at commit (deferred triggers) is no part of the statement: the whole
// transaction is bounded too, a second later, so that a statement that runs
// long is cancelled by its own bound first and keeps its session (the
// server ends the session of a transaction past its bound, and arms no
// statement bound that is not shorter than the transaction's).
// Triggers, checks and policies of the tables run as CacheDB's role in its
// session, and what they set for the session (set_config(..., false), SET
// ROLE) would outlive their statement: a float read with fewer digits, a
// time in another zone, text in another encoding, no bound, another role.
// So each statement is preceded by a return to the session as it started
// (RESET ALL leaves the role as it is, hence RESET ROLE first).
bool wd_redis_to_postgres_session_reset(wd_redis_frontend *frontend) {
    constexpr int64_t k_commit_slack_ms = 1000;
    int statement = wd_guc_get_i(wd_gucs.cachedb_statement_timeout);
    int64_t transaction = statement == 0 ? 0 : statement + k_commit_slack_ms;
    if (transaction > INT32_MAX)
        transaction = INT32_MAX;
    char sql[256];
    snprintf(sql, sizeof sql,
             "RESET ROLE; RESET ALL; SET client_encoding = 'UTF8'; "
             "SET lock_timeout = %d; SET statement_timeout = %d; SET transaction_timeout = %lld",
             wd_guc_get_i(wd_gucs.cachedb_lock_timeout), statement,
             static_cast<long long>(transaction));
    return wd_redis_frontend_put_simple(frontend, sql);
}

namespace {

// From the round-robin position on, the first session with nothing to do;
// when all are busy (one may wait on a row lock), the least busy one.
size_t internal__pick(uint32_t start) {
    size_t size = g_executor.frontend_pool.span.size;
    size_t best = start % size;
    size_t best_pending = SIZE_MAX;
    for (size_t n = 0; n < size; ++n) {
        size_t i = (start + n) % size;
        size_t pending = wd_redis_frontend_pending(internal__at(i));
        if (pending < best_pending) {
            best = i;
            best_pending = pending;
            if (pending == 0)
                break;
        }
    }
    return best;
}

bool internal__create_pool() {
    wd_assert(g_executor.frontend_pool.span.size == 0);
    g_executor.next_front_for_query = 0;
    int count = wd_guc_get_i(wd_gucs.cachedb_connections_to_pg);
    // Copies, so that no setting lock is held while the connections start
    // (starting yields to other coroutines).
    char *dbname = wd_guc_dup_s(wd_gucs.cachedb_dbname);
    char *username = wd_guc_dup_s(wd_gucs.cachedb_username);
    bool ok = dbname && username;
    uint64_t mode = (static_cast<uint64_t>(UINT32_MAX) << 32) | WD_SESSION_MODE_LOCAL;
    for (int i = 0; ok && i < count; ++i) {
        wd_redis_frontend *frontend =
            wd_redis_frontend_new(dbname, username, internal__frontend_invalidation_cb, mode);
        if (!frontend) {
            ok = false;
            break;
        }
        // The new frontend's own reference is its main coroutine's; the
        // pool takes one of its own.
        wd_base_frontend_ref(frontend);
        if (!wd_redis_to_postgres_session_reset(frontend)) {
            wd_base_frontend_unref(frontend);
            wd_base_frontend_unref(frontend);
            ok = false;
            break;
        }
        if (frontend->start(wd_thread_current()) != WD_OBJECT_OK) {
            wd_log_error("%s: faled to call frontend_start", "internal__create_pool");
            wd_base_frontend_unref(frontend);
            wd_base_frontend_unref(frontend);
            ok = false;
            break;
        }
        // One that already ended (no server session for it) was never in
        // the pool to be removed: it must not go in now.
        if (__atomic_load_n(&frontend->state, __ATOMIC_ACQUIRE) == WD_FRONTEND_ENDED) {
            wd_base_frontend_unref(frontend);
            ok = false;
            break;
        }
        wd_span gap;
        if (!wd_vec_normalize_insert_pos(&g_executor.frontend_pool, WD_IX_END, 1, &gap)) {
            wd_log_error("%s: faled to push to frontend_pull", "internal__create_pool");
            internal__cancel(frontend);
            wd_base_frontend_unref(frontend);
            ok = false;
            break;
        }
        gap.ptr[0] = reinterpret_cast<wd_item>(frontend);
    }
    wd_free(dbname);
    wd_free(username);
    if (!ok)
        wd_redis_to_postgres_pool_clear();
    return ok;
}

}  // namespace

wd_redis_frontend *wd_redis_to_postgres_pool_get() {
    if (!g_executor.initialized) {
        int count = wd_guc_get_i(wd_gucs.cachedb_connections_to_pg);
        if (!wd_vec_init(&g_executor.frontend_pool, static_cast<size_t>(count)))
            return nullptr;
        g_executor.initialized = true;
        if (!internal__create_pool())
            return nullptr;
        g_executor.next_front_for_query += 1;
    } else if (g_executor.frontend_pool.span.size == 0) {
        if (!internal__create_pool()) {
            wd_log_error("%s: failed to choose next redis frontend",
                         "wd_redis_to_postgres_pool_get");
            return nullptr;
        }
    } else {
        g_executor.next_front_for_query += 1;
    }
    size_t size = g_executor.frontend_pool.span.size;
    if (size == 0)
        return nullptr;
    wd_redis_frontend *frontend = internal__at(internal__pick(g_executor.next_front_for_query));
    wd_base_frontend_ref(frontend);
    return frontend;
}

void wd_redis_to_postgres_pool_close_statements(const uint64_t *ids, size_t count) {
    for (size_t i = 0; i < g_executor.frontend_pool.span.size; ++i)
        if (!wd_redis_frontend_close_statements(internal__at(i), ids, count))
            wd_log_error("%s: failed to queue the closing of statements",
                         "wd_redis_to_postgres_pool_close_statements");
}

void wd_redis_to_postgres_pool_clear() {
    wd_vec *pool = &g_executor.frontend_pool;
    while (pool->span.size > 0) {
        wd_redis_frontend *frontend = internal__at(pool->span.size - 1);
        (void)wd_vec_erase(pool, pool->span.size - 1, 1);
        internal__cancel(frontend);
        wd_base_frontend_unref(frontend);
    }
}

void wd_redis_to_postgres_executor_deinit() {
    if (g_executor.initialized) {
        wd_redis_to_postgres_pool_clear();
        wd_vec_deinit(&g_executor.frontend_pool);
    }
    g_executor = executor{};
}

uint32_t wd_redis_to_postgres_pool_size() {
    return static_cast<uint32_t>(g_executor.frontend_pool.span.size);
}
