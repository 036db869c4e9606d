// Store versions between CacheDB's main thread and the worker threads: the
// publisher clones the working store after every change, each worker's
// version listener adopts the published clone, and each worker's snapshotter
// ships the reference-count changes it made to the main thread.
#include <atomic>

#include "cachedb/wd_rc_cache.hpp"
#include "cachedb/wd_redis_main.hpp"
#include "cachedb/wd_redis_metric.hpp"
#include "cachedb/wd_ro_refcnt.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "logger/wd_log.hpp"
#include "memory/wd_allocator.hpp"
#include "utils/wd_assert.hpp"

namespace {

thread_local wd_rs_local_version t_version{};

// Waits on a condition variable that only this thread's coroutines notify.
int internal__wait(wd_condvar *condvar) {
    wd_mutex unshared{};
    wd_mutex_lock_ex(&unshared);
    int result = wd_condvar_wait_mutex(condvar, &unshared, true, 0);
    wd_mutex_unlock_ex(&unshared);
    return result;
}

void internal__publish_once(wd_redis_main_t *main, wd_rs_store *w) {
    wd_rs_store *c = nullptr;
    int status = wd_rs_store_clone(w, &c);
    if (status != 0) {
        wd_log_error("Could not clone store: %d", status);
        return;
    }
    wd_rc_cache_mark_shared(c->cache);
    wd_mutex_lock_ex(&main->lock);
    wd_rs_store *old = main->published;
    main->published = c;
    wd_condvar_notify(&main->published_changed, WD_FUTEX_WAKE_ALL);
    wd_mutex_unlock_ex(&main->lock);
    wd_ro_release(old ? &old->hdr : nullptr);
    uint64_t before = wd_rc_cache_count(w->cache);
    if ((status = wd_rc_cache_evict(w->cache)) != 0)
        wd_log_error("Could not evict store: %d", status);
    uint64_t after = wd_rc_cache_count(w->cache);
    if (after < before)
        wd_redis_metric_add(main->metric, WD_REDIS_CACHE_EVICT, before - after);
    wd_redis_metric_set(main->metric, WD_REDIS_STORE_SIZE, after);
    wd_redis_metric_set(main->metric, WD_REDIS_STORE_MEMORY, wd_rc_cache_memory(w->cache));
}

void internal__publisher(void *argument) {
    auto *main = static_cast<wd_redis_main_t *>(argument);
    while (!wd_coroutine_is_canceled()) {
        wd_rs_store *w = main->working;
        if (!w)
            break;
        wd_ro_addref(&w->hdr);
        while (!wd_coroutine_is_canceled() && main->published &&
               main->published->version == w->version)
            (void)internal__wait(&w->changed);
        if (!wd_coroutine_is_canceled())
            internal__publish_once(main, w);
        wd_ro_release(&w->hdr);
        wd_coroutine_yield();
    }
    main->publisher_running = false;
}

void internal__set_local(wd_rs_store *store) {
    wd_rs_store *previous = t_version.lv_store;
    t_version.lv_store = store;
    wd_ro_release(previous ? &previous->hdr : nullptr);
    wd_condvar_notify(&t_version.changed, WD_FUTEX_WAKE_ALL);
}

void internal__version_listener(void *) {
    wd_redis_main_t *main = wd_redis_main_get();
    wd_assert(t_version.lv_store == nullptr);
    uint64_t seen = UINT64_MAX;
    while (main && !wd_coroutine_is_canceled()) {
        wd_mutex_lock_sh(&main->lock);
        bool cancelled = false;
        while (main->published && main->published->version == seen)
            if (wd_condvar_wait_mutex(&main->published_changed, &main->lock, false, 0) == 2) {
                cancelled = true;
                break;
            }
        wd_rs_store *store = main->published;
        if (!store || cancelled) {
            wd_mutex_unlock_sh(&main->lock);
            if (!store)
                break;
            continue;
        }
        // The main thread owns the store and drops its own reference only
        // after replacing it under the exclusive lock: this increment, made
        // under the shared lock, is never lost to that decrement.
        std::atomic_ref<uint32_t>(store->hdr.ro_refcnt).fetch_add(1);
        seen = store->version;
        wd_mutex_unlock_sh(&main->lock);
        internal__set_local(store);
    }
    internal__set_local(nullptr);
}

constexpr double k_push_retry_pause = 0.01;

void internal__refcnt_snapshotter(void *) {
    while (!wd_coroutine_is_canceled()) {
        wd_ro_refcnt_entry *snapshot = nullptr;
        int status = wd_ro_steal_refcnts_snapshot(&snapshot);
        if (status != 0) {
            if (!wd_coroutine_is_canceled())
                wd_log_error("Could not collect redis refcnt snapshot: %d", status);
            continue;
        }
        // A push that fails for want of memory (a flood of connections has
        // used it up) is tried again once memory is back: the snapshot's
        // changes must reach the main thread, and stopping the pooler for a
        // passing shortage would take every client down.
        bool logged = false;
        for (;;) {
            wd_redis_main_t *main = wd_redis_main_get();
            status = main ? wd_redis_main_push(
                                main,
                                [](void *array) {
                                    wd_ro_apply_refcnts_snapshot(
                                        static_cast<wd_ro_refcnt_entry *>(array));
                                },
                                snapshot)
                          : WD_MPSC_CLOSED;
            if (status == WD_MPSC_OK || status == WD_MPSC_CLOSED || wd_coroutine_is_canceled())
                break;
            if (!logged)
                wd_log_error("Could not send refcnt snapshot: %d", status);
            logged = true;
            (void)wd_coroutine_sleep(k_push_retry_pause);
        }
        if (status != WD_MPSC_OK) {
            if (status == WD_MPSC_CLOSED)
                wd_log_error("Could not send refcnt snapshot: %d", status);
            wd_free(snapshot);
        }
    }
}

void internal__start(const char *name, void (*body)(void *), const char *failure) {
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = name;
    params.main = body;
    if (!wd_coroutine_new(&params))
        wd_panic(failure);
}

}  // namespace

wd_rs_local_version *wd_rs_local_version_get() { return &t_version; }

void wd_redis_start_version_listener() {
    internal__start("wd_redis_version_listener", internal__version_listener,
                    "Could not start redis version listener");
}

void wd_redis_start_refcnt_snapshotter() {
    internal__start("wd_redis_refcnt_snapshotter", internal__refcnt_snapshotter,
                    "Could not start redis refcnt snapshotter");
}

// Named in the main thread's body.
void wd_redis_main_publisher(void *argument) { internal__publisher(argument); }
