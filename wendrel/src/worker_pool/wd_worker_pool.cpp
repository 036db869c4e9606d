// Worker threads, their command loop and the round-robin hand-out of
// connections.
#include "worker_pool/wd_worker_pool.hpp"

#include <new>

#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_assert.hpp"

namespace {

// Set once by internal__worker_main at the start of each worker thread and never cleared. Threads
// that are not workers keep the null they start with.
thread_local wd_worker *t_worker = nullptr;

// Writes the slot of the calling thread, so it must run on the worker's own thread and not on the
// one that starts it.
__attribute__((noinline)) void internal__set_worker(wd_worker *worker) { t_worker = worker; }

// One heap block per connection, made by wd_worker_pool_add_connection and freed by
// internal__attach_command on the worker's thread.
struct internal__attach {
    wd_connection_handler handler;
    void *connection;
    void *value;
};

void internal__attach_command(void *argument) {
    auto *attach = static_cast<internal__attach *>(argument);
    wd_worker *worker = wd_worker_current();
    wd_log_info("wd_worker=%d (coroutine) CMD_CONNECTION_ATTACH", worker ? (int)worker->index : -1);
    // Copied out and freed before the handler is called, so the block does not stay allocated for
    // as long as the handler runs.
    internal__attach copy = *attach;
    wd_free(attach);
    // A false result is only logged. The caller of wd_worker_pool_add_connection has long had its
    // answer, and nothing here touches the connection afterwards.
    if (!copy.handler(copy.connection, copy.value))
        wd_log_error("rejected new connection due to failure");
}

void internal__worker_main(void *argument) {
    auto *worker = static_cast<wd_worker *>(argument);
    // Must come before the first command is served, since commands such as
    // internal__attach_command ask wd_worker_current who they run on.
    internal__set_worker(worker);
    wd_log_info("wd_worker=%d (coroutine) started and waiting commands", (int)worker->index);
    // Commands queued before the stop still run.
    wd_queue_serve_calls(&worker->commands.queue);
    wd_log_info("wd_worker=%d (coroutine) exit", (int)worker->index);
}

void internal__worker_free(wd_worker *worker) {
    wd_queue_thread_deinit(&worker->commands);
    // The worker was built by placement new in wd_calloc memory, so its destructor is called by
    // hand before the memory goes back.
    worker->~wd_worker();
    wd_free(worker);
}

}  // namespace

wd_worker *wd_worker_current() { return t_worker; }

wd_worker_pool *wd_worker_pool_new(size_t count) {
    wd_assert(count >= 1 && count <= WD_WORKER_POOL_MAX);
    auto *pool = static_cast<wd_worker_pool *>(wd_calloc(sizeof(wd_worker_pool)));
    if (!pool)
        return nullptr;
    new (pool) wd_worker_pool();
    pool->workers = static_cast<wd_worker **>(wd_calloc(count * sizeof(wd_worker *)));
    if (!pool->workers) {
        wd_free(pool);
        return nullptr;
    }
    // Counts finished workers only and grows with each one, so wd_worker_pool_free can undo a
    // half-built pool. If worker 2 fails, count is 2 and workers 0 and 1 are released.
    pool->count = 0;
    pool->capacity = count;
    pool->next = 0;
    for (size_t i = 0; i < count; ++i) {
        auto *worker = static_cast<wd_worker *>(wd_calloc(sizeof(wd_worker)));
        if (!worker) {
            wd_worker_pool_free(pool);
            return nullptr;
        }
        new (worker) wd_worker();
        worker->index = (uint32_t)i;
        if (!wd_queue_thread_init(&worker->commands)) {
            wd_log_error("command pipe open fail");
            // This worker is not in the array yet, so wd_worker_pool_free would miss it and it is
            // released on its own.
            internal__worker_free(worker);
            wd_worker_pool_free(pool);
            return nullptr;
        }
        pool->workers[i] = worker;
        ++pool->count;
    }
    return pool;
}

// Stops at the first thread that fails to start. The workers before it keep running, so a false
// result still leaves threads to stop.
bool wd_worker_pool_start(wd_worker_pool *pool) {
    wd_assert(pool != NULL);
    for (size_t i = 0; i < pool->count; ++i) {
        wd_worker *worker = pool->workers[i];
        if (!wd_queue_thread_start(&worker->commands, "wd_worker", internal__worker_main, worker))
            return false;
    }
    return true;
}

bool wd_worker_pool_stop(wd_worker_pool *pool) {
    wd_assert(pool != NULL);
    // Every worker is told first, then each is joined: a session of one
    // worker may wait in a lock held by a session of another (the pool's
    // one creation at a time, held for as long as a login trigger runs),
    // and would hold its worker's stop until a worker still running let go.
    for (size_t i = 0; i < pool->count; ++i)
        if (wd_thread *thread = pool->workers[i]->commands.thread)
            wd_thread_stop(thread);
    // A failed join ends the loop, so after false the later workers have been told to stop but not
    // waited for.
    for (size_t i = 0; i < pool->count; ++i)
        if (!wd_queue_thread_stop(&pool->workers[i]->commands))
            return false;
    return true;
}

void wd_worker_pool_free(wd_worker_pool *pool) {
    wd_assert(pool != NULL);
    for (size_t i = 0; i < pool->count; ++i)
        internal__worker_free(pool->workers[i]);
    wd_free(pool->workers);
    pool->~wd_worker_pool();
    wd_free(pool);
}

// The caller holds the pool's mutex. With three workers the turns go 0, 1, 2, 0; the remainder
// needs count to be at least 1, which wd_worker_pool_new asserts.
static wd_worker *internal__take_next(wd_worker_pool *pool) {
    wd_worker *worker = pool->workers[pool->next];
    pool->next = (pool->next + 1) % pool->count;
    return worker;
}

wd_worker *wd_worker_pool_next_worker(wd_worker_pool *pool) {
    wd_assert(pool != NULL);
    wd_mutex_lock_ex(&pool->mutex);
    wd_worker *worker = internal__take_next(pool);
    wd_mutex_unlock_ex(&pool->mutex);
    return worker;
}

// True means only that the handler will be called later on the chosen worker's thread. False means
// it will not be called for this connection; the turn is used up either way.
bool wd_worker_pool_add_connection(wd_worker_pool *pool, void *connection, void *value,
                                   wd_connection_handler handler) {
    wd_assert(pool != NULL);
    wd_mutex_lock_ex(&pool->mutex);
    size_t index = pool->next;
    wd_worker *worker = internal__take_next(pool);
    wd_log_info("sending connection to worker=%zu", index);
    bool queued = false;
    auto *attach = static_cast<internal__attach *>(wd_calloc(sizeof(internal__attach)));
    if (attach) {
        *attach = internal__attach{handler, connection, value};
        // Once pushed, the block belongs to the command and may already be freed, so it is
        // released here only when the push failed.
        queued = wd_worker_push_command(worker, internal__attach_command, attach);
        if (!queued)
            wd_free(attach);
    }
    // Held across the push, so connections are queued in the order in which their turns were
    // taken.
    wd_mutex_unlock_ex(&pool->mutex);
    return queued;
}

// Every worker gets the same argument pointer, so it must bear use from several threads at once.
// After false, the workers before the failing one still have the command.
bool wd_worker_pool_broadcast(wd_worker_pool *pool, wd_worker_command function, void *argument) {
    wd_assert(pool != NULL);
    for (size_t i = 0; i < pool->count; ++i)
        if (!wd_worker_push_command(pool->workers[i], function, argument))
            return false;
    return true;
}

bool wd_worker_push_command(wd_worker *worker, wd_worker_command function, void *argument) {
    return wd_queue_push_call(&worker->commands.queue, function, argument) == WD_MPSC_OK;
}
