// CacheDB's main object and thread: creation, the queue loop, stop and
// delete, the hand-off of client operations and their completion.
#include "cachedb/wd_redis_main.hpp"

#include <new>

#include "cachedb/wd_rc_cache.hpp"
#include "cachedb/wd_redis_executor.hpp"
#include "cachedb/wd_redis_metric.hpp"
#include "cachedb/wd_redis_req_parser.hpp"
#include "cachedb/wd_ro_refcnt.hpp"
#include "cachedb/wd_ro_string.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "guc/wd_guc.hpp"
#include "logger/wd_log.hpp"
#include "memory/wd_allocator.hpp"
#include "utils/wd_assert.hpp"

namespace {

// Builds the main object with its two stores, runs the thread that serves queued calls, and takes
// both down again. A client coroutine puts a call on its own stack, queues it and waits; the main
// thread runs it, and the finish step stamps the result with a store version that the client then
// waits to see on its own thread. Creation comes before start, and delete after the thread has
// ended, since delete frees what the thread uses. The pointer below is how hand-offs find the
// object; null means they are refused.
std::atomic<wd_redis_main_t *> g_main{nullptr};

// Leaves both stores alone, so a caller must have released them before.
void internal__free(wd_redis_main_t *main) {
    wd_queue_thread_deinit(&main->served);
    wd_vec_deinit(&main->meta_in_flight);
    wd_vec_deinit(&main->crud_in_flight);
    if (main->metric) {
        wd_redis_metric_unregister(main->metric);
        wd_delete(main->metric);
    }
    // The object was placed into wd_calloc memory, so its destructor is called by hand before the
    // memory goes back.
    main->~wd_redis_main_t();
    wd_free(main);
}

// Steps 3 to 6 of the creation: registry, cache and the two stores.
bool internal__create_stores(wd_redis_main_t *main) {
    wd_rt_tabregistry *registry = nullptr;
    if (wd_rt_tabregistry_new(&registry) != 0) {
        wd_log_error("failed to create redis table registry");
        return false;
    }
    // The setting is in MiB. Widening it before the multiplication matters: 4096 gives 4294967296
    // bytes, which no longer fits 32 bits.
    uint64_t limit = static_cast<uint64_t>(wd_guc_get_i(wd_gucs.cachedb_memory_limit)) * 1048576u;
    wd_rc_cache *cache = nullptr;
    int status = wd_rc_cache_new(limit, &cache);
    if (status == 0)
        status = wd_rs_store_new(cache, registry, &main->working);
    // The store holds its own references.
    wd_ro_release(cache ? &cache->hdr : nullptr);
    wd_ro_release(&registry->hdr);
    if (status != 0) {
        wd_log_error("failed to create redis cache %d", status);
        return false;
    }
    if ((status = wd_rs_store_clone(main->working, &main->published)) != 0) {
        wd_log_error("failed to clone redis cache %d", status);
        // internal__free does not touch the stores, so the working one has to be released here.
        wd_ro_release(&main->working->hdr);
        main->working = nullptr;
        return false;
    }
    return true;
}

void internal__body(void *argument) {
    auto *main = static_cast<wd_redis_main_t *>(argument);
    // The stores were made on the thread that ran wd_redis_main_new; this thread takes them over
    // before it signals its start.
    wd_ro_adopt(&main->working->hdr);
    wd_ro_adopt(&main->published->hdr);
    wd_completion_start_set(&main->started);
    wd_completion_finish_set(&main->started);
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = "wd_redis_main_publisher";
    params.main = wd_redis_main_publisher;
    params.argument = main;
    // Set before the coroutine exists: a publisher that ended at once and cleared the flag would
    // otherwise be overwritten by a late true, and the last loop here would never end.
    main->publisher_running = true;
    if (!wd_coroutine_new(&params)) {
        wd_mpsc_queue_close(&main->served.queue);
        wd_panic("Could not start worker coroutine");
    }
    wd_queue_serve_calls(&main->served.queue);
    // The SQL connections end with the thread; what they still hold is
    // answered by them as they go.
    wd_redis_to_postgres_executor_deinit();
    // Waiters ignore cancellation until their call is completed, so a call left in a vector would
    // hold its client forever.
    wd_redis_main_cancel_in_flight(main, WD_OBJECT_CANCELED);
    wd_rs_store *working = main->working;
    main->working = nullptr;
    wd_ro_release(&working->hdr);
    // Waiters wake to a null published store. The release comes after the unlock, so that tearing
    // down the store does not happen under the lock.
    wd_mutex_lock_ex(&main->lock);
    wd_rs_store *published = main->published;
    main->published = nullptr;
    wd_condvar_notify(&main->published_changed, WD_FUTEX_WAKE_ALL);
    wd_mutex_unlock_ex(&main->lock);
    wd_ro_release(&published->hdr);
    // The publisher holds the main object as its argument, so the thread must outlive it.
    while (main->publisher_running)
        wd_coroutine_yield_notified();
}

void internal__complete_run(wd_vec *vec, uint32_t status) {
    while (vec->span.size > 0) {
        // The entry is erased before the call is finished, because finishing lets the waiter
        // return and its stack frame, which holds the call, disappear.
        auto *call = reinterpret_cast<wd_redis_crud_call *>(vec->span.ptr[0]);
        (void)wd_vec_erase(vec, 0, 1);
        wd_redis_crud_finish(call, status, nullptr);
    }
}

}  // namespace

void wd_redis_register_types() {
    wd_string_register_type();
    wd_rs_store_register_types();
}

wd_redis_main_t *wd_redis_main_get() { return g_main.load(); }

wd_redis_main_t *wd_redis_main_new() {
    auto *main = static_cast<wd_redis_main_t *>(wd_calloc(sizeof(wd_redis_main_t)));
    if (!main)
        return nullptr;
    new (main) wd_redis_main_t();
    if (!(main->metric = wd_redis_metric_new())) {
        wd_log_error("failed to create redis metrics");
        wd_free(main);
        return nullptr;
    }
    if (!wd_queue_thread_init(&main->served)) {
        wd_log_error("failed to create redis queue");
        wd_delete(main->metric);
        wd_free(main);
        return nullptr;
    }
    if (!wd_vec_init(&main->meta_in_flight, 128) || !wd_vec_init(&main->crud_in_flight, 128) ||
        !internal__create_stores(main)) {
        internal__free(main);
        return nullptr;
    }
    wd_redis_metric_register(main->metric);
    // Every client's parser refuses a request larger than this.
    (void)wd_redis_req_parser_max_length(
        static_cast<uint32_t>(wd_guc_get_i(wd_gucs.cachedb_max_request_size)));
    // Made visible last, when no step can fail any more, so nobody finds a half-built object.
    g_main.store(main);
    return main;
}

// After a normal run the thread has already cleared both stores, and the loop finds something only
// if the thread never ran its body.
void wd_redis_main_delete(wd_redis_main_t *main) {
    g_main.store(nullptr);
    for (wd_rs_store **store : {&main->working, &main->published}) {
        if (*store) {
            wd_ro_adopt(&(*store)->hdr);
            wd_ro_release(&(*store)->hdr);
            *store = nullptr;
        }
    }
    internal__free(main);
    // Every thread of this run has ended by now (the worker pool is freed
    // before this step is undone): what they left is for this run's objects.
    wd_ro_refcnt_discard_ended_tables();
}

bool wd_redis_main_start(wd_redis_main_t *main) {
    return wd_queue_thread_start(&main->served, "wd_redis_main", internal__body, main);
}

bool wd_redis_main_stop(wd_redis_main_t *main) { return wd_queue_thread_stop(&main->served); }

int wd_redis_main_push(wd_redis_main_t *main, wd_redis_main_op op, void *argument) {
    return wd_queue_push_call(&main->served.queue, op, argument);
}

int wd_redis_main_push_with_node(wd_redis_main_t *main, wd_redis_main_op op, void *argument,
                                 wd_mpsc_node *node) {
    return wd_mpsc_queue_push_with_node(&main->served.queue, reinterpret_cast<uint64_t>(op),
                                        argument, node);
}

void wd_redis_main_bump_version(wd_redis_main_t *main) {
    // The version rises before the wake-up, so a woken coroutine already reads the new number.
    main->working->version += 1;
    wd_condvar_notify(&main->working->changed, WD_FUTEX_WAKE_ALL);
}

void wd_redis_main_cancel_in_flight(wd_redis_main_t *main, uint32_t status) {
    internal__complete_run(&main->meta_in_flight, status);
    internal__complete_run(&main->crud_in_flight, status);
}

void wd_redis_crud_run(wd_redis_crud_call *call) {
    // A cancelled call is still finished, as its client waits for the completion and not for the
    // function.
    if (wd_coroutine_is_canceled()) {
        wd_redis_crud_finish(call, WD_OBJECT_CANCELED, nullptr);
        return;
    }
    call->fn(call);
}

namespace {
void internal__run_call(void *argument) {
    wd_redis_crud_run(static_cast<wd_redis_crud_call *>(argument));
}
}  // namespace

void wd_redis_crud_finish(wd_redis_crud_call *call, uint32_t status, wd_ro_hdr *value) {
    // Only the first finisher passes. The fields are written between the start and the finish
    // mark, and after the finish mark the call may be gone and must not be touched.
    if (!wd_completion_start_set(&call->done))
        return;
    call->status = status;
    wd_ro_addref(value);
    call->cr_value = value;
    wd_redis_main_t *main = g_main.load();
    // An operation that changes the store must bump the version before it finishes. If the bump
    // made it 8, the client waits for 8; a failure gives 0, which means no wait.
    call->version = status != 0 || !main || !main->working ? 0 : main->working->version;
    wd_completion_finish_set(&call->done);
}

int wd_redis_crud_pass_to_main(wd_redis_crud_req *request, wd_redis_crud_fn fn, wd_ro_hdr **out) {
    wd_redis_main_t *main = g_main.load();
    if (!main)
        return WD_OBJECT_CLOSED;
    wd_redis_crud_call call{};
    call.fn = fn;
    call.cr_request = request;
    int status = wd_redis_main_push(main, internal__run_call, &call);
    if (status != WD_MPSC_OK)
        return status;
    // Counted only once the queue has accepted the call.
    wd_redis_metric_add(main->metric, WD_REDIS_PASS_TO_MAIN, 1);
    // The call lives on this stack: it must not go before the main thread
    // has completed it, so a cancelled wait waits on.
    while (wd_completion_wait(&call.done, 0, 0) != 0) {
    }
    if (call.status != 0) {
        *out = call.cr_value;
        return static_cast<int>(call.status);
    }
    wd_rs_local_version *local = wd_rs_local_version_get();
    // Shared with nobody: it is there because the condition wait takes a mutex, while the version
    // waited on belongs to this thread.
    wd_mutex unshared{};
    wd_mutex_lock_ex(&unshared);
    // A thread whose listener has ended holds no version to wait for: the
    // result itself is the answer.
    while (call.version != 0 && !wd_coroutine_is_canceled() && local->lv_store &&
           local->lv_store->version < call.version) {
        // With call.version 8 and a local store at 7 this sleeps; if the listener then adopts 9,
        // the test 9 < 8 fails and the client goes on.
        if (wd_condvar_wait_mutex(&local->changed, &unshared, true, 0) == 2)
            break;
    }
    wd_mutex_unlock_ex(&unshared);
    *out = call.cr_value;
    // Also reached when the version wait was cut short, since the operation itself has succeeded.
    return 0;
}
