// The log queue between the pooler's threads and the flusher coroutine on
// the system thread, and the periodic memory statistics line.  The logger
// (logger/wd_log.hpp) declares them; they run as coroutines of the system
// thread, so they live above the coroutines, with the other services.
#include <atomic>
#include <stdlib.h>
#include <string.h>

#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_queue_thread.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "guc/wd_guc.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_host_sink.hpp"

static wd_mpsc_queue g_queue;
static std::atomic<bool> g_queue_open{false};
static wd_cron_marks g_crons;

wd_cron_marks &wd_crons() { return g_crons; }

bool wd_log_queue_line(const char *line) {
    if (!g_queue_open.load(std::memory_order_acquire))
        return false;
    size_t len = strlen(line);
    char *copy = static_cast<char *>(wd_malloc(len + 1));
    if (!copy)
        abort();  // the line cannot be kept
    memcpy(copy, line, len + 1);
    int rc = wd_mpsc_queue_push(&g_queue, 0, copy);
    if (rc != WD_MPSC_OK) {
        wd_free(copy);
        if (rc == WD_MPSC_NO_MEMORY)
            abort();
        // A closed queue drops the line.
    }
    return true;
}

// Subscriber of wendrel.log_level.
static void internal__log_level_changed(wd_guc *mirror, void *) {
    wd_guc_get_s_lock(mirror);
    wd_log_level_changed(wd_guc_get_s(mirror));
    wd_guc_get_s_unlock(mirror);
}

void wd_log_init() {
    if (wd_mpsc_queue_init(&g_queue) != WD_MPSC_OK)
        abort();  // nothing could be logged
    // The mirror exists only in the pooler worker (not in the unit tests).
    if (wd_guc_init_stage() == 2 &&
        !wd_guc_changed_subscribe(wd_gucs.log_level, nullptr, internal__log_level_changed, true))
        abort();
    g_queue_open.store(true, std::memory_order_release);
}

void wd_log_deinit() {
    if (wd_guc_init_stage() == 2)
        wd_guc_changed_unsubscribe(wd_gucs.log_level, nullptr, internal__log_level_changed);
    g_queue_open.store(false, std::memory_order_release);
    // The flusher closes and drains the queue when it stops; only then can
    // the queue's last node go.
    if (wd_mpsc_queue_is_closed(&g_queue) && !wd_mpsc_queue_has_items(&g_queue))
        wd_mpsc_queue_deinit(&g_queue);
}

static bool internal__flush(const wd_mpsc_item &item) {
    char *line = static_cast<char *>(item.data);
    wd_host_sink_get().log_line(line);
    wd_free(line);
    return true;
}

void wd_log_flusher() {
    wd_mpsc_item item;
    for (;;) {
        while (wd_mpsc_queue_pop(&g_queue, &item) == WD_MPSC_OK)
            internal__flush(item);
        if (g_crons.logger_stopping.load())
            break;
        // Cancelled with the rest of the thread: the stop's own lines are
        // still to come.
        wd_coroutine_current()->canceled.store(false);
    }
    // Refuse further lines, then write out what was queued.
    wd_mpsc_queue_close(&g_queue);
    while (wd_mpsc_queue_try_pop(&g_queue, &item))
        internal__flush(item);
    g_crons.logger_stopping.store(false);
    g_crons.logger_started.store(false);
}

void wd_allocator_statistic_main() {
    wd_log_warning("[memory-stat] started");
    wd_allocator_counts *m = wd_allocator_counts_get();
    while (!wd_coroutine_is_canceled()) {
        unsigned long long c[WD_ALLOCATOR_SIZE_CLASSES];
        for (unsigned k = 0; k < WD_ALLOCATOR_SIZE_CLASSES; ++k)
            c[k] = m->blocks_by_class[k].load(std::memory_order_relaxed);
        unsigned long long small = c[0] + c[1] + c[2] + c[3], large = 0;
        for (unsigned k = 12; k < WD_ALLOCATOR_SIZE_CLASSES; ++k)
            large += c[k];
        wd_log_warning(
            "[memory-stat] (<16) %llu, (<32) %llu, (<64) %llu, (<128) %llu, "
            "(<256) %llu, (<512) %llu, (<1024) %llu, (<2048) %llu, (<4096) %llu, "
            "(>4096) %llu",
            small, c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], large);
        wd_coroutine_sleep(5.0);
    }
    wd_crons().allocator_statistic_started.store(false);
    wd_log_warning("[memory-stat] stopped");
}
