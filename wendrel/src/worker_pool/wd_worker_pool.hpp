// The worker pool: worker threads each running one coroutine that executes
// commands from its own queue; new connections go to the workers in turn.
// A start-up step creates and starts the pool; the accept loops of the
// client ports hand it each new connection.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "coroutines/wd_mutex.hpp"
#include "coroutines/wd_queue_thread.hpp"

using wd_worker_command = wd_queue_call;
using wd_connection_handler = bool (*)(void *connection, void *value);

struct wd_worker {
    uint32_t index;
    wd_queue_thread commands;  // the thread and its queue of commands
};

struct wd_worker_pool {
    wd_mutex mutex;  // guards `next`
    wd_worker **workers;
    size_t count;
    size_t capacity;
    size_t next;
};

constexpr size_t WD_WORKER_POOL_MAX = 1024;

wd_worker_pool *wd_worker_pool_new(size_t count);
bool wd_worker_pool_start(wd_worker_pool *pool);
bool wd_worker_pool_stop(wd_worker_pool *pool);
void wd_worker_pool_free(wd_worker_pool *pool);
bool wd_worker_pool_add_connection(wd_worker_pool *pool, void *connection, void *value,
                                   wd_connection_handler handler);
wd_worker *wd_worker_pool_next_worker(wd_worker_pool *pool);
// Runs the command once on every worker thread.  CacheDB's start-up uses it to
// start its version listeners and snapshotters on each worker.
bool wd_worker_pool_broadcast(wd_worker_pool *pool, wd_worker_command function, void *argument);
bool wd_worker_push_command(wd_worker *worker, wd_worker_command function, void *argument);

// The worker whose thread calls this, NULL elsewhere.
wd_worker *wd_worker_current();
